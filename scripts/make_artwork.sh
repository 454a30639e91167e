#!/usr/bin/env bash
# Draws the two header images into resources/ with ImageMagick and the
# DejaVu fonts (Debian: imagemagick fonts-dejavu-core). The PNGs are
# committed; run this only to change them.
#   scripts/make_artwork.sh
set -euo pipefail
cd "$(dirname "$0")/../resources"
font_dir=$(dirname "$(fc-match -f '%{file}' 'DejaVu Sans:bold')")
bold="$font_dir/DejaVuSans-Bold.ttf"
regular="$font_dir/DejaVuSans.ttf"

# The header shows the images with alpha dropped, so the icon's transparent
# corners carry the header's own grey.
# The icon: a vane (arrow over a film frame) on a deep blue rounded tile.
convert -size 512x512 gradient:'#2f80ed-#123a6b' \
    \( -size 512x512 xc:black -fill white -draw 'roundrectangle 16,16 495,495 96,96' \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill none -stroke white -strokewidth 22 \
    -draw 'roundrectangle 112,196 400,404 28,28' \
    -stroke none -fill white \
    -draw 'rectangle 138,222 164,248' -draw 'rectangle 138,352 164,378' \
    -draw 'rectangle 348,222 374,248' -draw 'rectangle 348,352 374,378' \
    -draw 'polygon 226,252 226,348 306,300' \
    -draw 'rectangle 246,96 266,196' \
    -draw 'polygon 256,58 316,104 256,104' \
    -draw 'polygon 256,104 196,104 226,80' \
    -fill '#f2c94c' -draw 'circle 256,104 256,120' \
    -depth 8 Clipvane_app_icon_512x512.png
convert Clipvane_app_icon_512x512.png -background '#f0f0f0' -alpha background \
    -define png:exclude-chunks=date,time -strip Clipvane_app_icon_512x512.png

# The banner: the icon, the product name and what it does, on a band in
# the icon's blues that reads well at 720x80.
convert -size 720x80 gradient:'#123a6b-#2f80ed' -rotate -90 -resize '720x80!' \
    \( Clipvane_app_icon_512x512.png -resize 64x64 \) -geometry +10+8 -composite \
    -font "$bold" -pointsize 34 -fill white -annotate +88+44 'Clipvane' \
    -font "$regular" -pointsize 15 -fill '#dbe9ff' \
    -annotate +90+66 'Video metadata scanner  •  MP4 · MOV · MKV  •  titles, comments, CSV' \
    -alpha off -depth 8 -define png:exclude-chunks=date,time -strip \
    Clipvane-Banner.png
