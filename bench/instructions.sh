#!/usr/bin/env bash
# Instruction counts: clipvane-scan reading 100 small files, counted with
# valgrind's callgrind in the caller and in every reader it starts, for the
# build of an earlier commit (the baseline) and for this checkout's build.
# Prints each run's total, the median of each build and their ratio.
# Wall-clock figures move from run to run on a shared machine; instruction
# counts barely do, so a change that makes the scan slower shows here.
#   bench/instructions.sh [BASE_COMMIT] [ROUNDS]   (defaults: 84749bd, 5)
# Environment: BENCH_DIR (default /tmp/clipvane-instructions; holds the
# baseline's git worktree and build, kept for the next run), BUILD_DIR
# (this checkout's build, default build), JOBS (readers, default 1).
# It asserts nothing and is not part of the test suite. To drop the
# baseline's worktree: git worktree remove --force "$BENCH_DIR/base".
set -euo pipefail
cd "$(dirname "$0")/.."
base_commit=${1:-84749bd}
rounds=${2:-5}
bench_dir=${BENCH_DIR:-/tmp/clipvane-instructions}
build_dir=${BUILD_DIR:-build}
jobs=${JOBS:-1}

bench/install_missing.sh valgrind:valgrind

# build SOURCE BUILD: the scan and the programs it starts, built the way
# dev.sh builds (tests and benchmark tools left out of the baseline's).
build() {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}" >/dev/null
    cmake --build "$2" --target clipvane-scan --parallel "$(nproc)" >/dev/null
}
mkdir -p "$bench_dir"
bench_dir=$(cd "$bench_dir" && pwd)
base_src="$bench_dir/base"
base_commit=$(git rev-parse --verify "$base_commit^{commit}")
if [ "$(git -C "$base_src" rev-parse HEAD 2>/dev/null)" != "$base_commit" ]; then
    git worktree remove --force "$base_src" 2>/dev/null || rm -rf "$base_src"
    git worktree prune
    git worktree add --detach "$base_src" "$base_commit" >/dev/null
    rm -rf "$bench_dir/base-build"
fi
echo "Building the baseline ($(git log -1 --format='%h %s' "$base_commit"))"
build "$base_src" "$bench_dir/base-build" -DBUILD_TESTING=OFF -DCLIPVANE_BUILD_BENCH=OFF
echo "Building this checkout in $build_dir"
build . "$build_dir"

# The corpus: 100 copies of the scan fixtures' videos under their own names.
files="$bench_dir/files"
if [ "$(find "$files" -maxdepth 1 -type f 2>/dev/null | wc -l)" -ne 100 ]; then
    rm -rf "$files"
    mkdir -p "$files"
    seeds=(A.MKV b.Mp4 clip.MOV complete.mp4 no_metadata.mp4 "Café ☕.mov")
    for i in $(seq -w 1 100); do
        seed=${seeds[$((10#$i % ${#seeds[@]}))]}
        cp "tests/data/scan/$seed" "$files/clip$i-$seed"
    done
fi
reports="$bench_dir/reports"

# count SCAN: the instructions of one scan, the caller's and every
# reader's, summed over the callgrind files of its processes. A scan ends
# its readers with SIGKILL, so callgrind never writes their counts at
# exit; it writes them instead each time a process enters read(), which a
# reader does just before it waits for its next file, so that nothing a
# reader ran is left uncounted.
# Each scan starts with an empty read cache of its own: a first scan, as a
# commit before the cache made every scan.
count() {
    local out="$bench_dir/callgrind"
    rm -rf "$out" "$reports" "$bench_dir/cache-home" && mkdir -p "$out" "$reports"
    local status=0
    XDG_CACHE_HOME="$bench_dir/cache-home" valgrind --tool=callgrind --trace-children=yes --dump-before=read --dump-instr=no --dump-line=no \
        --callgrind-out-file="$out/callgrind.out.%p" \
        "$1" --jobs "$jobs" --file-timeout 3600 --export-dir "$reports" "$files" \
        >/dev/null 2>"$bench_dir/valgrind.log" || status=$?
    # 0 and 1 are results (files without a title or comment).
    if [ "$status" -gt 1 ]; then
        echo "$1: exit status $status; see $bench_dir/valgrind.log" >&2
        return 1
    fi
    local processes
    processes=$(find "$out" -name 'callgrind.out.*' -printf '%f\n' | cut -d. -f3 | sort -u | wc -l)
    awk -v p="$processes" '/^summary:/ { total += $2 } END { printf "%d %d\n", total, p }' "$out"/callgrind.out.*
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "clipvane-scan --jobs $jobs over 100 small files under callgrind, caller plus readers:"
: > "$bench_dir/base.counts"
: > "$bench_dir/current.counts"
# Alternate, so that both see the same machine.
for round in $(seq 1 "$rounds"); do
    for which in base current; do
        if [ "$which" = base ]; then scan="$bench_dir/base-build/clipvane-scan"; else scan="$build_dir/clipvane-scan"; fi
        result=$(count "$scan")
        read -r total processes <<< "$result"
        echo "$total" >> "$bench_dir/$which.counts"
        awk -v w="$which" -v r="$round" -v t="$total" -v p="$processes" \
            'BEGIN { printf "  round %d  %-8s %14d instructions in %d processes\n", r, w, t, p }'
    done
done
base=$(median < "$bench_dir/base.counts")
current=$(median < "$bench_dir/current.counts")
awk -v b="$base" -v c="$current" -v h="$(git rev-parse --short "$base_commit")" 'BEGIN {
    printf "  median   baseline %s: %.3f G   this checkout: %.3f G   ratio %.4f (%+.2f %%)\n",
           h, b / 1e9, c / 1e9, c / b, (c / b - 1) * 100 }'
rm -rf "$bench_dir/callgrind" "$reports"
