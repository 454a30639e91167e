#!/usr/bin/env bash
# Tries the README's commands as a newcomer would, on a fresh minimal
# Debian made with debootstrap:
#
#   sudo scripts/fresh-root.sh bookworm     # Debian 12
#   sudo scripts/fresh-root.sh trixie       # Debian 13
#
# With the current commit (committed changes only), in fresh copies of a
# minimal root:
#   1. root         debootstrap --variant=minbase (kept between runs)
#   2. test-root    as root, from a clone in /root: ./dev.sh test
#   3. test-user    as a user with sudo, from a clone in their home:
#                   ./dev.sh test (sudo installs what is missing)
#   4. package      that user: ./dev.sh package
#   5. install      in another fresh root, apt installs the package; a
#                   normal user runs clipvane-scan --version and a scan
# and prints one summary line per step, with the tests passed and skipped.
#
# A root is a chroot: it tests Debian's userland (compiler, libraries,
# tools) on this machine's kernel, not the release's own kernel.
#
# Needs root (debootstrap, chroot, mounts), debootstrap and git, and
# network access to the Debian mirror ($DEBIAN_MIRROR, default
# deb.debian.org). The roots, the downloaded packages and each step's log
# stay in $CLIPVANE_FRESH_ROOT_CACHE (default /var/cache/clipvane-fresh-root).
set -euo pipefail

release=${1:-}
case "$release" in
    bookworm | trixie) ;;
    *)
        sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-root.sh: needs root (it runs debootstrap and chroot and mounts /proc, /sys and /dev)" >&2
    exit 2
fi
for tool in debootstrap git chroot findmnt; do
    command -v "$tool" >/dev/null || { echo "fresh-root.sh: $tool is missing" >&2; exit 2; }
done

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${CLIPVANE_FRESH_ROOT_CACHE:-/var/cache/clipvane-fresh-root}/$release
base=$cache/base
archives=$cache/apt-archives
logs=$cache/logs
mkdir -p "$cache" "$archives" "$logs"
path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

summary=()
roots=("$cache/build-as-root" "$cache/build-as-user" "$cache/install")

# Prints a line and keeps it for the summary at the end.
report() {
    echo "== $*"
    summary+=("$*")
}

# "1 min 05 s" for a number of seconds.
duration() {
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}

unmount_root() {
    local root=$1 target
    # Deepest first; a busy one is detached lazily rather than left.
    for target in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
        umount "$target" 2>/dev/null || umount -l "$target"
    done
}

cleanup() {
    local root
    for root in "${roots[@]}"; do
        unmount_root "$root"
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh copy of the minimal root at `root`, with the system's file
# systems mounted in it and the downloaded packages shared between roots.
fresh_root() {
    local root=$1
    unmount_root "$root"
    if [ -n "$(findmnt -rn -o TARGET | grep -F "$root/" || true)" ]; then
        echo "fresh-root.sh: something is still mounted in $root" >&2
        exit 1
    fi
    rm -rf --one-file-system "$root"
    cp -a "$base" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
    mount --bind "$archives" "$root/var/cache/apt/archives"
}

# Runs a shell command in `root` as `user` with a clean environment, its
# output to the step's log.
in_root() {
    local root=$1 user=$2 command=$3 home=/root
    [ "$user" = root ] || home=/home/$user
    chroot "$root" /usr/bin/env -i HOME="$home" PATH="$path" TERM=dumb \
        /usr/sbin/runuser -u "$user" -- /bin/bash -c "$command"
}

# A clone of the current commit at `dir` in `root`, owned by `user`.
clone_into() {
    local root=$1 user=$2 dir=$3
    git clone -q --no-hardlinks "$repo" "$root$dir"
    git -C "$root$dir" checkout -q --detach "$commit"
    chroot "$root" chown -R "$user:" "$dir"
}

# "354 tests, 350 passed, 4 skipped" from a ctest log, and the skipped
# tests' names.
test_figures() {
    local log=$1 total failed skipped
    total=$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
    failed=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of.*/\1/p' "$log" | tail -1)
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    [ -n "$total" ] || { echo "no test summary"; return; }
    echo "$total tests, $((total - failed - skipped)) passed, $skipped skipped, $failed failed"
}

skipped_names() {
    grep '(Skipped)$' "$1" | sed 's/^ *[0-9]* - //; s/ (Skipped)$//' | sed 's/^/     skipped: /' || true
}

# Runs step NAME (a function) with its output in its log; reports its time
# and result. Returns the step's status.
step() {
    local name=$1 detail start status
    shift
    start=$(date +%s)
    set +e
    ("$@") >"$logs/$name.log" 2>&1
    status=$?
    set -e
    detail=$(cat "$logs/$name.detail" 2>/dev/null || true)
    rm -f "$logs/$name.detail"
    if [ "$status" -eq 0 ]; then
        report "$release $name: passed in $(duration $(($(date +%s) - start)))${detail:+ ($detail)}"
    else
        report "$release $name: FAILED (status $status) after $(duration $(($(date +%s) - start)))${detail:+ ($detail)}; log: $logs/$name.log"
        tail -n 30 "$logs/$name.log" | sed 's/^/   | /'
    fi
    return "$status"
}

make_base() {
    if [ -f "$base/.complete" ]; then
        echo "kept from an earlier run" >"$logs/root.detail"
        return 0
    fi
    rm -rf --one-file-system "$base.partial"
    debootstrap --variant=minbase "$release" "$base.partial" "$mirror"
    rm -rf --one-file-system "$base"
    mv "$base.partial" "$base"
    touch "$base/.complete"
    echo "debootstrap --variant=minbase, $(du -sh --exclude=proc "$base" | cut -f1)" >"$logs/root.detail"
}

test_as_root() {
    local root=$cache/build-as-root
    fresh_root "$root"
    clone_into "$root" root /root/clipvane
    set +e
    in_root "$root" root 'cd ~/clipvane && ./dev.sh test'
    local status=$?
    set -e
    test_figures "$logs/test-root.log" >"$logs/test-root.detail"
    return $status
}

test_as_user() {
    local root=$cache/build-as-user
    fresh_root "$root"
    chroot "$root" /usr/bin/env -i PATH="$path" DEBIAN_FRONTEND=noninteractive /bin/bash -c \
        'apt-get update -qq && apt-get install -y -qq --no-install-recommends sudo >/dev/null &&
         useradd -m -s /bin/bash newcomer &&
         echo "newcomer ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/newcomer'
    clone_into "$root" newcomer /home/newcomer/clipvane
    set +e
    in_root "$root" newcomer 'cd ~/clipvane && ./dev.sh test'
    local status=$?
    set -e
    test_figures "$logs/test-user.log" >"$logs/test-user.detail"
    return $status
}

package_as_user() {
    local root=$cache/build-as-user deb
    in_root "$root" newcomer 'cd ~/clipvane && ./dev.sh package'
    deb=$(ls "$root"/home/newcomer/clipvane/build/clipvane_*.deb)
    rm -f "$cache"/clipvane_*.deb
    cp "$deb" "$cache/"
    deb=$cache/$(basename "$deb")
    local detail checks="" unpacked
    detail="$(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
    # This machine's tools, where it has them, look at the package too.
    if command -v hardening-check >/dev/null; then
        unpacked=$(mktemp -d)
        dpkg-deb -x "$deb" "$unpacked"
        # Debian's C start files (crt1.o, 12 and 13 on amd64) carry no
        # IBT/SHSTK marks, and the linker keeps a mark only when every
        # object has it: no program linked there can pass the control-flow
        # check, whatever -fcf-protection gave the rest.
        local cf=() start
        start=$(ls "$cache"/build-as-user/usr/lib/*/crt1.o 2>/dev/null | head -1)
        if [ -z "$start" ] || ! readelf -nW "$start" | grep -q 'IBT'; then
            cf=(--nocfprotection)
        fi
        if hardening-check "${cf[@]}" "$unpacked"/usr/bin/* "$unpacked"/usr/libexec/clipvane/* >"$logs/hardening-check.log" 2>&1; then
            checks="hardening-check${cf:+ ${cf[*]}}: all pass"
        else
            checks="hardening-check: FAILED (see $logs/hardening-check.log)"
        fi
        rm -rf "$unpacked"
    fi
    if command -v lintian >/dev/null; then
        lintian --pedantic --info "$deb" >"$logs/lintian.log" 2>&1 || true
        checks="${checks:+$checks, }lintian: $(grep -c '^E:' "$logs/lintian.log") errors, $(grep -c '^W:' "$logs/lintian.log") warnings, $(grep -c '^[IP]:' "$logs/lintian.log") notes"
    fi
    echo "$detail${checks:+; $checks}" >"$logs/package.detail"
    case "$checks" in *FAILED*) return 1 ;; esac
}

install_and_scan() {
    local root=$cache/install deb
    deb=$(ls "$cache"/clipvane_*.deb | tail -1)
    fresh_root "$root"
    cp "$deb" "$root/tmp/"
    chroot "$root" /usr/bin/env -i PATH="$path" DEBIAN_FRONTEND=noninteractive /bin/bash -c \
        "apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/$(basename "$deb") >/dev/null &&
         useradd -m -s /bin/bash viewer"
    mkdir -p "$root/home/viewer/clips"
    cp "$repo/tests/data/scan/"*.mp4 "$root/home/viewer/clips/"
    chroot "$root" chown -R viewer: /home/viewer/clips
    in_root "$root" viewer 'clipvane-scan --version && cd ~ && clipvane-scan clips'
    echo "$(in_root "$root" viewer 'clipvane-scan --version' | head -1); $(du -sh --exclude=proc --exclude=sys --exclude=dev "$root" | cut -f1) installed root" >"$logs/install.detail"
}

echo "Clipvane $commit on Debian $release in a chroot: Debian's userland on this machine's kernel ($(uname -r)), not the release's own."
if [ -n "$(git -C "$repo" status --porcelain --untracked-files=no)" ]; then
    echo "(uncommitted changes are not part of the test)"
fi
failed=0
step root make_base || exit 1
step test-root test_as_root || failed=1
skipped_names "$logs/test-root.log"
if step test-user test_as_user; then
    skipped_names "$logs/test-user.log"
    step package package_as_user && step install install_and_scan || failed=1
else
    failed=1
fi

echo
echo "Summary ($release, kernel $(uname -r)):"
printf '  %s\n' "${summary[@]}"
exit $failed
