#!/usr/bin/env bash
# Makes the tiny videos under tests/data/ that the tests read. The files
# are committed, so the tests need no ffmpeg; run this only to change them.
#   tests/data/make_test_videos.sh
set -euo pipefail
cd "$(dirname "$0")"

# One second of a 16x16 picture at 5 frames per second: a few hundred bytes.
make() { # make OUTPUT [ffmpeg output options...]
    local out=$1; shift
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=steelblue:s=16x16:r=5:d=1 \
        -c:v mpeg4 -fflags +bitexact -flags:v +bitexact -map_metadata -1 "$@" "$out"
}

rm -rf scan && mkdir -p scan && cd scan

# Values with commas and double quotes; nothing missing.
make complete.mp4 -metadata title='Harbour at dawn, take 2' -metadata comment='Shot on "Lens B"'
# Neither title nor comment.
make no_metadata.mp4
# Upper-case extension; title only.
make A.MKV -metadata title='Matroska upper'
# Mixed-case extension; a title of one space counts as present.
make b.Mp4 -metadata title=' ' -metadata comment='naïve – ünïcödé'
# Non-ASCII and emoji in the name and the values.
make 'Café ☕.mov' -metadata title='Café 東京 🎬' -metadata comment='espresso'
# A comment over two lines.
make clip.MOV -metadata title='Clip' -metadata comment=$'first line\nsecond line'
# A hidden entry whose whole name is the extension.
make .mov -metadata title='Hidden' -metadata comment='dot file'
# The companion file some file systems keep beside A.MKV: not a video at all.
printf '\0\5\26\7\0\2\0\0Mac OS X        \0\0' > ._A.MKV
# A sub-folder named like a video.
mkdir folder.mp4 && : > folder.mp4/.keep
# Names that must not match.
make c.avi
make d.m4v -f mp4
cp no_metadata.mp4 e.mp4.part
printf 'not a video\n' > notes.txt
