#!/usr/bin/env bash
# Write benchmark: writing a title and a comment into 100 small files and
# into one large MP4 and one large MKV (about 1 GB each, made with ffmpeg),
# one file at a time as the window does. Prints the time per file, what
# the media check alone costs of it (with backups kept, it compares each
# backup with its written file) and the extra disk space used at the
# peak, with backups kept and without, on the
# file system of BENCH_DIR and, when run as root with xfsprogs at hand, on
# an XFS image where copies are reflinks. It installs ffmpeg, mkvtoolnix
# and xfsprogs for itself.
#   bench/write.sh
# Environment: BENCH_DIR (default /tmp/clipvane-write-bench), LARGE_MB
# (default 1000), BUILD_DIR (default build).
# It asserts nothing and is not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=${BENCH_DIR:-/tmp/clipvane-write-bench}
large_mb=${LARGE_MB:-1000}
build_dir=${BUILD_DIR:-build}

# The benchmark's own tools: ffmpeg makes the large files, mkvtoolnix
# writes MKV files, xfsprogs makes the file system with reflinks.
bench/install_missing.sh ffmpeg:ffmpeg mkvpropedit:mkvtoolnix mkfs.xfs:xfsprogs

./dev.sh build >/dev/null
bench="$build_dir/bench/write_bench"
reader="$build_dir/clipvane-reader"
writer="$build_dir/clipvane-writer"
check="$build_dir/clipvane-check"

# The corpus, made once: the small files are the test fixtures, copied;
# the large ones are raw video, so that ffmpeg makes them fast.
corpus="$bench_dir/corpus"
if [ ! -f "$corpus/done-$large_mb" ]; then
    rm -rf "$corpus"
    mkdir -p "$corpus/small" "$corpus/large"
    fixtures=(tests/data/write/no_tags.mp4 tests/data/write/old_tags.mov tests/data/write/old_tags.mkv
              tests/data/write/faststart.mp4 tests/data/write/no_tags.mkv)
    for i in $(seq -w 1 100); do
        f=${fixtures[$((10#$i % ${#fixtures[@]}))]}
        cp "$f" "$corpus/small/clip$i.${f##*.}"
    done
    # 1280x720 yuv420p: 1.32 MiB a frame.
    frames=$(( large_mb * 1024 * 1024 / (1280 * 720 * 3 / 2) ))
    for ext in mp4 mkv; do
        codec=rawvideo; [ "$ext" = mp4 ] && codec=mpeg4
        extra=(); [ "$ext" = mp4 ] && extra=(-q:v 1 -b:v 270M -minrate 270M -maxrate 270M -bufsize 40M)
        ffmpeg -v error -y -f lavfi -i "testsrc2=s=1280x720:r=25" -frames:v "$frames" \
            -pix_fmt yuv420p -c:v "$codec" "${extra[@]}" "$corpus/large/big.$ext"
    done
    touch "$corpus/done-$large_mb"
fi
ls -l "$corpus/large" | awk 'NR > 1 { printf "  %s: %.0f MB\n", $9, $5 / 1048576 }'

# run TARGET: copies the corpus into TARGET and writes every file, with
# backups and without.
run() {
    local target=$1
    for backup in "" --no-backup; do
        for set in small large; do
            rm -rf "$target/$set"
            cp -r "$corpus/$set" "$target/$set"
            # Let the file system settle (XFS frees the blocks of deleted
            # files in the background) before the first figure is taken.
            sync -f "$target"
            sleep 2
            printf '  %-5s %-12s ' "$set" "${backup:-backups}"
            "$bench" "$reader" "$writer" "$check" "$target/$set" $backup
        done
    done
    rm -rf "$target/small" "$target/large"
}

echo
echo "On $(df -T "$bench_dir" | awk 'NR == 2 { print $2 }') (no reflinks: each write copies the file):"
run "$bench_dir"

if [ "$(id -u)" -eq 0 ] && command -v mkfs.xfs >/dev/null; then
    image="$bench_dir/xfs.img"
    mount_point="$bench_dir/xfs"
    truncate -s $(( large_mb * 5 + 1024 ))M "$image"
    mkfs.xfs -q -f -m reflink=1 "$image"
    mkdir -p "$mount_point"
    mount -o loop "$image" "$mount_point"
    trap 'umount "$mount_point"; rm -f "$image"' EXIT
    echo
    echo "On XFS with reflinks (the copy shares the original's blocks):"
    run "$mount_point"
else
    echo
    echo "(no reflink run: it needs root and xfsprogs to make an XFS image)"
fi
