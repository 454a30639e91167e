#!/usr/bin/env bash
# Builds a benchmark corpus: N small real videos (MP4/MOV/MKV mixed, copies
# of a few varied seeds under their own names) plus a few large files.
#   bench/make_corpus.sh DIR [N] [LARGE_MB]
# DIR/files holds the N small files and hard links to the large ones;
# DIR/seeds the seeds and DIR/large the large files, which also serve to
# compare the library's parsing options (options_check).
set -euo pipefail
dir=${1:?usage: bench/make_corpus.sh DIR [N] [LARGE_MB]}
count=${2:-2000}
large_mb=${3:-300}
mkdir -p "$dir/seeds" "$dir/files" "$dir/large"
dir=$(cd "$dir" && pwd)

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
video() { echo -f lavfi -i "testsrc=s=${1}:r=${2}:d=${3}"; }
audio() { echo -f lavfi -i "sine=f=440:d=${1}"; }

cd "$dir/seeds"
if [ ! -f .done ]; then
    # Each seed varies what the library has to look at: codecs, audio,
    # where the index sits, fragments, chapters, subtitles, tags.
    ff $(video 64x36 10 2) -c:v libx264 -preset ultrafast -metadata title='H.264 clip' -metadata comment='plain' h264.mp4
    ff $(video 64x36 10 3) $(audio 3) -c:v libx264 -preset ultrafast -c:a aac -movflags +faststart -metadata title='Faststart' faststart.mp4
    ff $(video 64x36 25 1.5) $(audio 1.5) -c:v mpeg4 -c:a aac -movflags frag_keyframe+empty_moov -metadata comment='fragmented' fragmented.mp4
    ff $(video 32x32 5 12) -c:v mpeg4 -metadata title='Long, "quoted"' -metadata comment=$'two\nlines' long.mp4
    ff $(video 64x36 10 2) $(audio 2) -c:v mjpeg -c:a pcm_s16le -metadata title='QuickTime' -metadata comment='pcm' mjpeg.mov
    ff $(video 16x16 5 0.4) -c:v mpeg4 short.mov
    ff $(video 64x36 10 2) $(audio 2) -c:v libx264 -preset ultrafast -c:a libopus -metadata title='Matroska' -metadata comment='opus' opus.mkv
    ff $(video 64x36 10 2) $(audio 2) -c:v mpeg4 -c:a libmp3lame -metadata title='Ünïcödé 東京 🎬' mp3.mkv
    printf '1\n00:00:00,000 --> 00:00:01,000\nhello\n' > subs.srt
    ff $(video 64x36 10 2) -i subs.srt -c:v mpeg4 -c:s srt -metadata title='Subtitled' -metadata comment='srt' subtitled.mkv
    ff $(video 64x36 10 2) -c:v mpeg4 -live 1 -metadata title='Live' live.mkv
    printf ';FFMETADATA1\ntitle=Chapters\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n' > chapters.txt
    ff $(video 64x36 10 2) -i chapters.txt -map 0 -map_metadata 1 -map_chapters 1 -c:v mpeg4 chapters.mkv
    ff $(video 64x36 10 2) -i chapters.txt -map 0 -map_metadata 1 -map_chapters 1 -c:v mpeg4 chapters.mp4
    rm -f subs.srt chapters.txt
    touch .done
fi
seeds=(*.mp4 *.mov *.mkv)


cd ../large
if [ ! -f .done ] || [ "$(cat .done)" != "$large_mb" ]; then
    rm -f ./*
    frames=$((large_mb * 1024 * 1024 / 345600)) # raw 640x360 4:2:0 frames
    ff -f lavfi -i testsrc=s=640x360:r=25 -frames:v "$frames" -c:v rawvideo -pix_fmt yuv420p -metadata title='Large raw' large_raw.mkv
    ff -f lavfi -i testsrc=s=640x360:r=25 -frames:v $((frames * 3 / 4)) -c:v rawvideo -pix_fmt uyvy422 -metadata title='Large raw' -metadata comment='mov' large_raw.mov
    ff -f lavfi -i testsrc=s=1280x720:r=25 -frames:v $((large_mb / 2 * 25 / 5)) -c:v mpeg4 -b:v 80M -minrate 80M -maxrate 80M -bufsize 4M -metadata comment='mp4' large.mp4
    echo "$large_mb" > .done
fi
cd ../files
have=$(find . -maxdepth 1 -type f -name 'clip*' | wc -l)
if [ "$have" -ne "$count" ]; then
    find . -maxdepth 1 -type f -delete
    for ((i = 0; i < count; i++)); do
        seed=${seeds[i % ${#seeds[@]}]}
        cp "../seeds/$seed" "$(printf 'clip%05d_%s' "$i" "$seed")"
    done
fi
for f in ../large/*.*; do ln -f "$f" .; done
echo "corpus: $(find . -type f | wc -l) files, $(du -sh --apparent-size . | cut -f1) in $dir/files"
