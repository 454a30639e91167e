#!/usr/bin/env bash
# The reader's peak memory against the size of a file's index: synthetic
# long recordings (bench/make_long_mp4.py: H.264 and AAC, a real `moov`,
# the media box sparse) read by clipvane-reader --print, its peak address
# space (VmPeak, what the allowance caps) and resident memory (VmHWM)
# taken as it exits, without the sandbox (which would not let it look).
#   bench/index_memory.sh [mp4|mov] [FPS] [MINUTES...]
#       (defaults: mp4, 25, 1 16 160 400 600 800 1000 1200 1440 2000 2800 4000 6400)
# Environment: BENCH_DIR (default /tmp/clipvane-index-memory), BUILD_DIR
# (default build). Prints one line per file; the first (one minute) is the
# reader's own baseline. It asserts nothing and is not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-mp4}
fps=${2:-25}
shift $(( $# > 2 ? 2 : $# ))
minutes=("$@")
[ ${#minutes[@]} -gt 0 ] || minutes=(1 16 160 400 600 800 1000 1200 1440 2000 2800 4000 6400)
bench_dir=${BENCH_DIR:-/tmp/clipvane-index-memory}
reader=${BUILD_DIR:-build}/clipvane-reader
mkdir -p "$bench_dir"
cat > "$bench_dir/peak.c" <<'C'
#include <stdio.h>
#include <string.h>
__attribute__((destructor)) static void report(void)
{
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (!strncmp(line, "VmPeak", 6) || !strncmp(line, "VmHWM", 5))
            fputs(line, stderr);
}
C
cc -shared -fPIC -O2 -o "$bench_dir/peak.so" "$bench_dir/peak.c"
printf '%-5s %4s %8s %12s %12s %12s\n' kind fps minutes index_MiB vmpeak_MiB vmhwm_MiB
for m in "${minutes[@]}"; do
    file="$bench_dir/long-$fps-$m.$kind"
    index=$(python3 bench/make_long_mp4.py "$file" $((m * 60)) "$fps" "$kind")
    out=$(CLIPVANE_SANDBOX=off LD_PRELOAD="$bench_dir/peak.so" "$reader" --memory-limit $((64 << 30)) --print "$file" 2>&1)
    rm -f "$file"
    echo "$out" | grep -q '^  Duration' || { echo "$file: not read: $out" >&2; continue; }
    peak=$(echo "$out" | awk '/VmPeak/{print $2}')
    hwm=$(echo "$out" | awk '/VmHWM/{print $2}')
    printf '%-5s %4s %8s %12.1f %12.1f %12.1f\n' "$kind" "$fps" "$m" "$(echo "$index / 1048576" | bc -l)" \
        "$(echo "$peak / 1024" | bc -l)" "$(echo "$hwm / 1024" | bc -l)"
done
