#!/usr/bin/env bash
# Scan benchmark: how fast clipvane-scan reads a folder against the mediainfo
# command-line program reading the same five General fields in one process;
# then how fast it re-scans a folder whose reads it remembers.
#   bench/run.sh [N] [ROUNDS]      (defaults: 2000 small files, 5 rounds)
#   bench/run.sh rescan [N] [ROUNDS]   only the re-scans (20000 files, 3 rounds)
# Environment: BENCH_DIR (corpus, default /tmp/clipvane-bench), LARGE_MB
# (size of each large file, default 300), BUILD_DIR (default build),
# RESCAN_N and RESCAN_ROUNDS (the re-scans' folder and rounds).
# Prints medians, files per second, peak memory and the ratios a/c, b/a,
# b/d and a/e, what the sandbox costs (a against f, the same scan with
# CLIPVANE_SANDBOX=off), then the same folder with hanging files added,
# then first scans against re-scans. Every run but the re-scans reads every
# file (--no-cache). It asserts nothing and is not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
only_rescan=false
if [ "${1:-}" = rescan ]; then
    only_rescan=true
    shift
    RESCAN_N=${1:-${RESCAN_N:-20000}}
    RESCAN_ROUNDS=${2:-${RESCAN_ROUNDS:-3}}
    set -- 12 1
    LARGE_MB=${LARGE_MB:-1}
fi
count=${1:-2000}
rounds=${2:-5}
bench_dir=${BENCH_DIR:-/tmp/clipvane-bench}
build_dir=${BUILD_DIR:-build}

# The benchmark's own tools: mediainfo to compare with, GNU time for memory.
if $only_rescan; then
    bench/install_missing.sh /usr/bin/time:time ffmpeg:ffmpeg
else
    bench/install_missing.sh mediainfo:mediainfo /usr/bin/time:time ffmpeg:ffmpeg python3:python3
fi

./dev.sh build >/dev/null
scan="$build_dir/clipvane-scan"
bench/make_corpus.sh "$bench_dir" "$count" "${LARGE_MB:-300}"
files="$bench_dir/files"
reports="$bench_dir/reports"
mkdir -p "$reports"
total=$(find "$files" -maxdepth 1 -type f | wc -l)

# run NAME COMMAND...: one timed run; appends "microseconds peak_kb
# user_s system_s" to $bench_dir/NAME.times (processor time with that of
# the readers, which the scan waits for)
run() {
    local name=$1; shift
    local start end
    start=$(date +%s%N)
    # 0 and 1 are results; 4 (files skipped) is expected with hanging files.
    local status=0
    /usr/bin/time -f '%M %U %S' -o "$bench_dir/$name.mem" "$@" >/dev/null 2>&1 || status=$?
    [ "$status" -le 1 ] || [ "$status" -eq 4 ] || { echo "$name: exit status $status" >&2; return 1; }
    end=$(date +%s%N)
    # GNU time puts "Command exited with non-zero status 1" before the figure.
    echo "$(( (end - start) / 1000 )) $(tail -n 1 "$bench_dir/$name.mem")" >> "$bench_dir/$name.times"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The re-scans: a first scan with an empty cache, against a re-scan of the
# unchanged folder and one with 1 % of its files changed; the caller's peak
# memory in each; the cache's size.
rescans() {
    local n=${RESCAN_N:-20000} r=${RESCAN_ROUNDS:-3}
    local folder="$bench_dir/rescan" cache="$bench_dir/reads.sqlite"
    local seeds=("$bench_dir"/seeds/*.mp4 "$bench_dir"/seeds/*.mov "$bench_dir"/seeds/*.mkv)
    if [ "$(find "$folder" -maxdepth 1 -type f 2>/dev/null | wc -l)" -ne "$n" ]; then
        rm -rf "$folder" && mkdir -p "$folder"
        for ((i = 0; i < n; i++)); do
            seed=${seeds[i % ${#seeds[@]}]}
            cp "$seed" "$folder/$(printf 'clip%05d_%s' "$i" "${seed##*/}")"
        done
    fi
    # Reads are remembered once a file's times are 2 s older than the scan.
    sleep 3
    rm -f "$bench_dir"/{first,none,again,changed}.times
    mapfile -t names < <(find "$folder" -maxdepth 1 -type f | sort)
    local step=$((n / 100))
    for round in $(seq 1 "$r"); do
        run none "$scan" --no-cache --export-dir "$reports" "$folder"
        rm -f "$cache"*
        run first "$scan" --cache "$cache" --export-dir "$reports" "$folder"
        size=$(stat -c %s "$cache")
        run again "$scan" --cache "$cache" --export-dir "$reports" "$folder"
        # 1 %: every hundredth file, another one each round, rewritten.
        for ((i = round; i < n; i += 100)); do touch "${names[i]}"; done
        sleep 3
        run changed "$scan" --cache "$cache" --export-dir "$reports" "$folder"
        rm -f "$reports"/*.csv
    done
    echo
    printf 'Re-scans: %d small files, %s cores, %d rounds, medians\n' "$n" "$(nproc)" "$r"
    declare -A m
    for name in none first again changed; do
        m[$name]=$(cut -d' ' -f1 "$bench_dir/$name.times" | median)
        mem=$(cut -d' ' -f2 "$bench_dir/$name.times" | sort -n | tail -1)
        case $name in
            none) label="--no-cache" ;;
            first) label="first scan, empty cache" ;;
            again) label="re-scan, unchanged" ;;
            changed) label="re-scan, $step files changed" ;;
        esac
        awk -v l="$label" -v us="${m[$name]}" -v kb="$mem" \
            'BEGIN { printf "  %-32s %8.3f s  peak %6.1f MB\n", l, us / 1e6, kb / 1024 }'
    done
    awk -v f="${m[first]}" -v a="${m[again]}" -v c="${m[changed]}" -v s="$size" -v n="$n" \
        'BEGIN { printf "  first/re-scan: %.1fx   first/1 %% changed: %.1fx   cache %.1f MB, %.2f MB per 10,000 files\n",
                 f / a, f / c, s / 1048576, s / n * 10000 / 1048576 }'
    rm -f "$cache"* "$reports"/*.csv
}

if $only_rescan; then
    rescans
    rm -rf "$reports"
    exit 0
fi

echo
echo "Same values with the fast options as with the library's defaults:"
"$build_dir/bench/options_check" "$build_dir/clipvane-reader" "$bench_dir/seeds" "$bench_dir/large" tests/data/scan | sed 's/^/  /'


# (d): two independent single-reader scans, each on half of the folder, at
# once: what two fully separate processes reach on this machine.
halves=(bash -c '"$0" --no-cache --jobs 1 --export-dir "$1" "$2" & "$0" --no-cache --jobs 1 --export-dir "$1" "$3"; s=$?; wait $!; t=$?; [ $s -le 1 ] && [ $t -le 1 ]'
        "$scan" "$reports" "$bench_dir/half1" "$bench_dir/half2")
if [ ! -d "$bench_dir/half1" ] || [ "$(find "$bench_dir/half1" "$bench_dir/half2" -type f | wc -l)" -ne "$total" ]; then
    rm -rf "$bench_dir/half1" "$bench_dir/half2"
    mkdir -p "$bench_dir/half1" "$bench_dir/half2"
    i=0
    for f in "$files"/*; do
        ln "$f" "$bench_dir/half$((i % 2 + 1))/"
        i=$((i + 1))
    done
fi

rm -f "$bench_dir"/*.times
template='General;%Title%,%Comment%,%Duration%,%FileSize%,%Format%\n'
# One warm-up of each, then alternate so that each sees the same cache.
for round in $(seq 0 "$rounds"); do
    for tool in a b c d e f; do
        case $tool in
            a) run a env -u CLIPVANE_SANDBOX "$scan" --no-cache --jobs 1 --export-dir "$reports" "$files" ;;
            b) run b "$scan" --no-cache --export-dir "$reports" "$files" ;;
            c) run c mediainfo --Inform="$template" "$files" ;;
            d) run d "${halves[@]}" ;;
            e) run e "$build_dir/clipvane-reader" --print "$files"/* ;;
            f) run f env CLIPVANE_SANDBOX=off "$scan" --no-cache --jobs 1 --export-dir "$reports" "$files" ;;
        esac
        [ "$round" -eq 0 ] && rm -f "$bench_dir/$tool.times"
    done
    rm -f "$reports"/*.csv
done

echo
printf 'Corpus: %d files (%d small, the rest large), %s cores, %d rounds, medians\n' \
    "$total" "$count" "$(nproc)" "$rounds"
declare -A med
for tool in a b c d e f; do
    med[$tool]=$(cut -d' ' -f1 "$bench_dir/$tool.times" | median)
    mem=$(cut -d' ' -f2 "$bench_dir/$tool.times" | sort -n | tail -1)
    case $tool in
        a) label="(a) clipvane-scan --jobs 1" ;;
        b) label="(b) clipvane-scan, $(nproc) jobs" ;;
        c) label="(c) mediainfo --Inform" ;;
        d) label="(d) 2 x clipvane-scan --jobs 1, halves" ;;
        e) label="(e) clipvane-reader --print" ;;
        f) label="(f) (a) without the sandbox" ;;
    esac
    awk -v l="$label" -v us="${med[$tool]}" -v n="$total" -v kb="$mem" \
        'BEGIN { printf "  %-32s %8.3f s  %8.0f files/s  peak %6.1f MB\n", l, us / 1e6, n / (us / 1e6), kb / 1024 }'
done
awk -v a="${med[a]}" -v b="${med[b]}" -v c="${med[c]}" -v d="${med[d]}" -v e="${med[e]}" \
    'BEGIN { printf "  a/c speed-up: %.2fx   b/a speed-up: %.2fx   b/d: %.3f (1.000: as fast as two separate processes)\n", c / a, a / b, b / d;
             printf "  a/e: %.3f (the speed of one reader in the scan against the same reader alone; 1.000: it never waits)\n", e / a }'
# The sandbox's cost, by the clock and by processor time (scan and
# readers): the second moves less when others share the machine.
echo "  sandbox: $("$build_dir/clipvane-reader" --sandbox)"
cpu_a=$(awk '{ print $3 + $4 }' "$bench_dir/a.times" | median)
cpu_f=$(awk '{ print $3 + $4 }' "$bench_dir/f.times" | median)
awk -v a="${med[a]}" -v f="${med[f]}" -v ca="$cpu_a" -v cf="$cpu_f" \
    'BEGIN { printf "  a/f: %.3f by the clock, %.3f by processor time (%.2f s against %.2f s): the sandbox costs %+.1f %% of (a)\n",
                    a / f, ca / cf, ca, cf, (ca / cf - 1) * 100 }'

echo
hanging=(tests/data/damaged/loops_*)
echo "With ${#hanging[@]} hanging files copied 10 times into the folder, budget 5 s:"
hung="$bench_dir/hung"
rm -rf "$hung" && mkdir -p "$hung"
for f in "$files"/*; do ln "$f" "$hung/"; done
for i in $(seq 1 10); do
    src=${hanging[$(( (i - 1) % ${#hanging[@]} ))]}
    cp "$src" "$hung/hang$i.${src##*.}"
done
rm -f "$bench_dir/hung.times"
run hung "$scan" --no-cache --file-timeout 5 --export-dir "$reports" "$hung"
readers=$(nproc)
awk -v h="$(cut -d' ' -f1 "$bench_dir/hung.times")" -v b="${med[b]}" -v r="$readers" \
    'BEGIN { bound = (b / 1e6 + 5 * 10 / r) * 1.2;
             printf "  %.3f s with hanging files; bound (b + 5 s x 10 / %d readers) x 1.2 = %.3f s\n", h / 1e6, r, bound }'
rm -rf "$hung"

echo
echo "Peak memory of (a) as the folder grows:"
for n in $((count / 4)) $((count / 2)) "$count"; do
    sub="$bench_dir/n$n"
    if [ ! -d "$sub" ]; then
        mkdir -p "$sub"
        find "$files" -maxdepth 1 -name 'clip*' | sort > "$bench_dir/names"
        head -n "$n" "$bench_dir/names" | xargs -I{} ln {} "$sub/"
    fi
    rm -f "$bench_dir/mem.times"
    run mem "$scan" --no-cache --jobs 1 --export-dir "$reports" "$sub"
    printf '  %6d files  peak %6.1f MB\n' "$n" "$(awk '{ print $2 / 1024 }' "$bench_dir/mem.times")"
done
rm -rf "$reports"

# At archive size: ARCHIVE_FILES names (default 100,000) in one folder, hard
# links to the small files. The caller's own peak is sampled from
# /proc while it runs (GNU time would report its largest reader instead).
archive_count=${ARCHIVE_FILES:-100000}
echo
echo "At archive size: $archive_count files, $(nproc) jobs, one run:"
archive="$bench_dir/archive"
if [ ! -d "$archive" ] || [ "$(find "$archive" -maxdepth 1 -type f | wc -l)" -ne "$archive_count" ]; then
    rm -rf "$archive" && mkdir -p "$archive"
    python3 - "$files" "$archive" "$archive_count" <<'PY'
import os, sys
files, archive, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
small = sorted(n for n in os.listdir(files) if n.startswith('clip'))
for i in range(count):
    name = small[i % len(small)]
    os.link(os.path.join(files, name), os.path.join(archive, '%06d_%s' % (i, name)))
PY
fi
mkdir -p "$reports"
start=$(date +%s%N)
"$scan" --no-cache --export-dir "$reports" "$archive" >/dev/null 2>&1 &
pid=$!
hwm=0
while kill -0 "$pid" 2>/dev/null; do
    kb=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$kb" ] && [ "$kb" -gt "$hwm" ] && hwm=$kb
    sleep 0.05
done
status=0
wait "$pid" || status=$?
end=$(date +%s%N)
awk -v us="$(( (end - start) / 1000 ))" -v n="$archive_count" -v kb="$hwm" -v s="$status" \
    'BEGIN { printf "  clipvane-scan: %.1f s  %.0f files/s  caller peak %.1f MB  (exit %d)\n", us / 1e6, n / (us / 1e6), kb / 1024, s }'
rm -rf "$reports"

echo
echo "The window's table at archive size (processor time per step):"
QT_QPA_PLATFORM=offscreen "$build_dir/bench/table_bench" 20000 "$archive_count" 2>/dev/null | sed 's/^/  /'

echo
# A tree against the same files flat (bench/tree.sh: 20,000 files in 400 folders).
BENCH_DIR="$bench_dir/tree" bench/tree.sh "${TREE_FILES:-20000}" "${TREE_FOLDERS:-400}"

mkdir -p "$reports"
rescans
rm -rf "$reports"
