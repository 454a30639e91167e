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

# A varied folder: codecs, audio, index placement, fragments, chapters,
# subtitles and tags, each as small as the container allows.
cd .. && rm -rf varied && mkdir -p varied && cd varied
ff() { # ff INPUTS_AND_OPTIONS... OUTPUT
    ffmpeg -hide_banner -loglevel error -y "${@:1:$#-1}" -fflags +bitexact -flags +bitexact -threads 1 "${@: -1}"
}
video() { echo -f lavfi -i "testsrc=s=${1}:r=${2}:d=${3}"; }
audio() { echo -f lavfi -i "sine=f=440:d=${1}:r=8000"; }
ff $(video 32x18 5 2) -c:v libx264 -preset ultrafast -metadata title='H.264 clip' -metadata comment='plain' h264.mp4
ff $(video 32x18 5 3) $(audio 3) -c:v libx264 -preset ultrafast -c:a aac -b:a 16k -movflags +faststart -metadata title='Faststart' faststart.mp4
ff $(video 32x18 5 1.5) $(audio 1.5) -c:v mpeg4 -c:a aac -b:a 16k -movflags frag_keyframe+empty_moov -metadata comment='fragmented' fragmented.mp4
ff $(video 16x16 2 12) -c:v mpeg4 -metadata title='Long, "quoted"' -metadata comment=$'two\nlines' long.mp4
ff $(video 32x18 5 1) $(audio 1) -c:v mjpeg -q:v 31 -c:a pcm_u8 -metadata title='QuickTime' -metadata comment='pcm' mjpeg.mov
ff $(video 16x16 5 0.4) -c:v mpeg4 short.mov
ff $(video 32x18 5 2) $(audio 2) -c:v libx264 -preset ultrafast -c:a libopus -b:a 8k -ar 48000 -metadata title='Matroska' -metadata comment='opus' opus.mkv
ff $(video 32x18 5 2) $(audio 2) -c:v mpeg4 -c:a libmp3lame -b:a 8k -ar 8000 -metadata title='Ünïcödé 東京 🎬' mp3.mkv
printf '1\n00:00:00,000 --> 00:00:01,000\nhello\n' > subs.srt
ff $(video 32x18 5 2) -i subs.srt -c:v mpeg4 -c:s srt -metadata title='Subtitled' -metadata comment='srt' subtitled.mkv
ff $(video 32x18 5 2) -c:v mpeg4 -live 1 -metadata title='Live' live.mkv
printf ';FFMETADATA1\ntitle=Chapters\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n' > chapters.txt
ff $(video 32x18 5 2) -i chapters.txt -map 0 -map_metadata 1 -map_chapters 1 -c:v mpeg4 chapters.mkv
ff $(video 32x18 5 2) -i chapters.txt -map 0 -map_metadata 1 -map_chapters 1 -c:v mpeg4 chapters.mp4
rm -f subs.srt chapters.txt
