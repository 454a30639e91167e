#!/usr/bin/env bash
# Makes the tiny videos under tests/data/write/ that the write tests copy
# and write into. The files are committed, so the tests need no fixture
# tools; run this only to change them (needs ffmpeg and mkvtoolnix).
#   tests/data/make_write_fixtures.sh          all of them, anew
#   tests/data/make_write_fixtures.sh --check  only the media check's ones
#   tests/data/make_write_fixtures.sh --layouts only write/layouts/
#   tests/data/make_write_fixtures.sh --places  only write/places/
set -euo pipefail
cd "$(dirname "$0")"

# For the media check (clipvane-check): five seconds with a keyframe each
# second, so that its seeks land on different keyframes (one cluster per
# second in the MKV, so that its Cues point at different clusters); and
# an MP4 in four fragments with their index (mfra), whose data offsets
# count from each fragment's start, so that only the index holds absolute
# offsets.
check_fixtures() {
    seconds() { # seconds N OPTIONS... OUTPUT: N seconds of picture and silence
        local n=$1
        shift
        ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=32x18:r=5:d="$n" \
            -f lavfi -i anullsrc=r=8000:cl=mono:d="$n" -fflags +bitexact -flags +bitexact -threads 1 \
            -c:v mpeg4 -q:v 31 -g 5 -map_metadata -1 "$@"
    }
    seconds 5 -c:a aac -b:a 8k seekable.mp4
    seconds 5 -c:a libopus -b:a 8k -ar 48000 -cluster_time_limit 1000 seekable.mkv
    seconds 4 -c:a aac -b:a 8k -movflags frag_keyframe+empty_moov+default_base_moof fragmented.mp4
}

ff() { # ff OPTIONS... OUTPUT: one second of picture and sound
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=32x18:r=5:d=1 \
        -f lavfi -i sine=f=440:d=1:r=8000 -fflags +bitexact -flags +bitexact -threads 1 \
        -c:v mpeg4 -map_metadata -1 "$@"
}

# How cameras, phones and editors lay out their tags, approximated with
# ffmpeg and, where ffmpeg cannot, quicktime_boxes.py (write/layouts/).
layout_fixtures() {
    local boxes=../../quicktime_boxes.py
    local keys=(-movflags +use_metadata_tags -metadata com.apple.quicktime.make=Apple
        -metadata 'com.apple.quicktime.model=iPhone 12' -metadata com.apple.quicktime.software=17.1)
    # A phone's QuickTime keys (handler mdta) in moov/meta, without and
    # with a title and comment of their own.
    ff -c:a aac -b:a 16k "${keys[@]}" keys.mov
    "$boxes" keys-to-moov keys.mov iphone.mov
    ff -c:a aac -b:a 16k "${keys[@]}" -metadata 'com.apple.quicktime.title=Old title' \
        -metadata 'com.apple.quicktime.comment=Old comment' keys.mov
    "$boxes" keys-to-moov keys.mov iphone_title.mov
    # A phone's MP4: its place in moov/udta/\xa9xyz.
    ff -c:a aac -b:a 16k plain.mp4
    "$boxes" add-udta plain.mp4 android.mp4 '\xa9xyz' '+37.7858-122.4064/'
    # An action camera's MP4: a timecode track and its own boxes in udta.
    ff -c:a aac -b:a 16k -write_tmcd 1 -timecode 10:00:00:00 plain.mp4
    "$boxes" add-udta plain.mp4 gopro.mp4 FIRM HD9.01.01.60.00 GPMF 'DEVC STRM GoPro'
    # A camera's MOV: a timecode track, a title, the index first with free
    # space after it.
    ff -c:a pcm_s16le -timecode 10:00:00:00 -moov_size 8192 -metadata 'title=Old title' camera.mov
    # An editor's MOV: QuickTime keys in moov/udta/meta, the index first,
    # once right before the media and once with free space after it.
    local editor=(-movflags +use_metadata_tags -metadata 'title=Old title'
        -metadata com.apple.finalcutstudio.media.uuid=3F2504E0-4F89-11D3-9A0C-0305E82C3301)
    ff -c:a pcm_s16le "${editor[@]}" -movflags +faststart+use_metadata_tags finalcut.mov
    ff -c:a pcm_s16le "${editor[@]}" -moov_size 8192 finalcut_padded.mov
    # Not written yet: QuickTime keys beside an item list (udta/meta/ilst).
    ff -c:a aac -b:a 16k -metadata 'title=Old title' plain.mp4
    "$boxes" graft-keys plain.mp4 keys.mov keys_and_items.mp4
    rm keys.mov plain.mp4
}
# Every other place a title and a comment live in, each holding a value
# of its own ("Orig T", "Moov T", "XMP Orig T", "Tags T"), so that a value
# left stale shows (write/places/).
place_fixtures() {
    local boxes=../../quicktime_boxes.py elements=../../matroska_elements.py
    local orig=(-metadata 'title=Orig T' -metadata 'comment=Orig C')
    # The item list in moov/meta, as some encoders and editors write it;
    # and in both moov/meta and moov/udta/meta, each its own values.
    ff -c:a aac -b:a 16k "${orig[@]}" orig.mp4
    ff -c:a aac -b:a 16k -metadata 'title=Moov T' -metadata 'comment=Moov C' moov.mp4
    "$boxes" items-to-moov orig.mp4 moov_meta.mp4
    "$boxes" graft-items orig.mp4 moov.mp4 both_metas.mp4
    # An XMP packet with its own title and description: with padding to
    # rewrite them in, and with none.
    "$boxes" add-xmp orig.mp4 xmp.mp4 'XMP Orig T' 'XMP Orig C' 2048
    "$boxes" add-xmp orig.mp4 xmp_no_padding.mp4 'XMP Orig T' 'XMP Orig C' 0
    # A TITLE tag beside the segment's title, as GStreamer and many
    # remuxers write them.
    ff -c:a libopus -b:a 8k -ar 48000 plain.mkv
    printf '%s\n' '<?xml version="1.0"?>' '<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>' \
        '<Simple><Name>TITLE</Name><String>Tags T</String></Simple>' \
        '<Simple><Name>COMMENT</Name><String>Tags C</String></Simple></Tag></Tags>' > tags.xml
    mkvmerge -q --no-date --disable-track-statistics-tags --title 'Info T' --global-tags tags.xml \
        -o title_tag.mkv plain.mkv
    # ffmpeg's tags with no room after them before the first cluster.
    ff -c:a libopus -b:a 8k -ar 48000 "${orig[@]}" no_room.mkv
    # A live recording: the segment's and the clusters' sizes unknown.
    "$elements" unknown-size-clusters no_room.mkv live.mkv
    rm orig.mp4 moov.mp4 plain.mkv tags.xml
}
if [ "${1:-}" = --places ]; then
    rm -rf write/places && mkdir -p write/places && cd write/places && place_fixtures
    exit 0
fi
if [ "${1:-}" = --layouts ]; then
    rm -rf write/layouts && mkdir -p write/layouts && cd write/layouts && layout_fixtures
    exit 0
fi
if [ "${1:-}" = --check ]; then
    cd write && check_fixtures
    exit 0
fi

rm -rf write && mkdir -p write && cd write
old=(-metadata title='Old title' -metadata comment='Old comment')

ff -c:a aac -b:a 16k no_tags.mp4
ff -c:a aac -b:a 16k "${old[@]}" old_tags.mp4
# The index before the media: a longer tag moves every sample's offset.
ff -c:a aac -b:a 16k -movflags +faststart "${old[@]}" faststart.mp4
# ffmpeg keeps a MOV's title and comment in moov/udta, outside the item list.
ff -c:a pcm_s16le no_tags.mov
ff -c:a pcm_s16le "${old[@]}" old_tags.mov
ff -c:a libopus -b:a 8k -ar 48000 no_tags.mkv
# Other global tags (ARTIST) and a track's tag that a write must keep.
ff -c:a libopus -b:a 8k -ar 48000 "${old[@]}" -metadata artist='Kept artist' \
    -metadata:s:v:0 handler_name='Kept track tag' old_tags.mkv
# Flat raw picture, 18 MB (a few KiB in git), so that its tags lie beyond
# 16 MiB: the seek index at its start has no room for their position.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=black:s=1280x720:r=25 -frames:v 13 \
    -fflags +bitexact -flags +bitexact -threads 1 -pix_fmt yuv420p -c:v rawvideo -map_metadata -1 \
    "${old[@]}" far_tags.mkv

# Damaged: an MP4 cut off before its index; an MKV whose header is
# followed by nothing but 0xFF bytes.
head -c 700 old_tags.mp4 > damaged.mp4
{ head -c 48 old_tags.mkv; head -c 3000 /dev/zero | tr '\0' '\377'; } > damaged.mkv

check_fixtures
(mkdir layouts && cd layouts && layout_fixtures)
(mkdir places && cd places && place_fixtures)
