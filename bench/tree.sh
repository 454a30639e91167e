#!/usr/bin/env bash
# Tree benchmark: the same small files scanned as one flat folder and as a
# tree of folders with --recursive; the time per file should not differ.
#   bench/tree.sh [FILES] [FOLDERS] [ROUNDS]   (defaults: 20000 files, 400 folders, 3 rounds)
# Environment: BENCH_DIR (default /tmp/clipvane-tree-bench), BUILD_DIR
# (default build). FOLDERS is made of sqrt(FOLDERS) top folders of as many
# subfolders each, holding the files evenly (hard links to the corpus's
# seeds). Prints medians, files per second and tree/flat. Asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-20000}
folders=${2:-400}
rounds=${3:-3}
bench_dir=${BENCH_DIR:-/tmp/clipvane-tree-bench}
build_dir=${BUILD_DIR:-build}

bench/install_missing.sh ffmpeg:ffmpeg python3:python3
./dev.sh build >/dev/null
scan="$build_dir/clipvane-scan"
# Only the varied small seeds are used; the large files are kept tiny.
bench/make_corpus.sh "$bench_dir" 12 1 >/dev/null

flat="$bench_dir/flat"
tree="$bench_dir/tree"
if [ ! -f "$bench_dir/.shape" ] || [ "$(cat "$bench_dir/.shape")" != "$count $folders" ]; then
    rm -rf "$flat" "$tree"
    python3 - "$bench_dir/seeds" "$flat" "$tree" "$count" "$folders" <<'PY'
import math, os, sys
seeds, flat, tree, count, folders = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
names = sorted(n for n in os.listdir(seeds) if n.rsplit('.', 1)[-1] in ('mp4', 'mov', 'mkv'))
side = max(1, math.isqrt(folders))
leaves = [os.path.join(tree, 'Day %02d' % (i // side), 'Cam %02d' % (i % side)) for i in range(side * side)]
os.makedirs(flat)
for leaf in leaves:
    os.makedirs(leaf)
for i in range(count):
    seed = os.path.join(seeds, names[i % len(names)])
    name = 'clip%06d_%s' % (i, names[i % len(names)])
    os.link(seed, os.path.join(flat, name))
    os.link(seed, os.path.join(leaves[i % len(leaves)], name))
PY
    echo "$count $folders" > "$bench_dir/.shape"
fi
reports="$bench_dir/reports"
mkdir -p "$reports"

# run NAME COMMAND...: one timed run; appends microseconds to $bench_dir/NAME.times
run() {
    local name=$1; shift
    local start end status=0
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || status=$?
    end=$(date +%s%N)
    [ "$status" -le 1 ] || { echo "$name: exit status $status" >&2; return 1; }
    echo "$(( (end - start) / 1000 ))" >> "$bench_dir/$name.times"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rm -f "$bench_dir"/*.times
# One warm-up of each, then alternate so that each sees the same cache.
for round in $(seq 0 "$rounds"); do
    run flat "$scan" --no-cache --export-dir "$reports" "$flat"
    run tree "$scan" --no-cache --recursive --export-dir "$reports" "$tree"
    [ "$round" -eq 0 ] && rm -f "$bench_dir"/*.times
    rm -f "$reports"/*.csv
done
rm -rf "$reports"

flat_us=$(median < "$bench_dir/flat.times")
tree_us=$(median < "$bench_dir/tree.times")
side=$(python3 -c "import math; print(max(1, math.isqrt($folders)))")
printf 'A tree against the same files flat: %d files, %d cores, %d rounds, medians\n' "$count" "$(nproc)" "$rounds"
awk -v f="$flat_us" -v t="$tree_us" -v n="$count" -v d="$((side * side + side))" '
    BEGIN {
        printf "  %-44s %8.3f s  %6.0f files/s  %6.1f us/file\n", "flat: one folder", f / 1e6, n / (f / 1e6), f / n;
        printf "  %-44s %8.3f s  %6.0f files/s  %6.1f us/file\n", "tree: --recursive, " d " folders", t / 1e6, n / (t / 1e6), t / n;
        printf "  tree/flat: %.3f (1.000: a file costs the same in a tree)\n", t / f }'
