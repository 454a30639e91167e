#!/bin/sh
# Takes docs/screenshot.png: the window after a scan, with an edited cell,
# on a virtual display (Xvfb), photographed with ImageMagick's import.
#   scripts/screenshot.sh [BUILD_DIR]       (default: build)
# Needs xvfb and imagemagick; the test program must be built
# (cmake --build build --target test_main_window).
set -eu
build=${1:-build}
display=:57
work=$(mktemp -d)
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
while ! DISPLAY=$display xdpyinfo >/dev/null 2>&1; do sleep 0.2; done
DISPLAY=$display QT_QPA_PLATFORM=xcb CLIPVANE_POSE_SECONDS=10 CLIPVANE_POSE_READY="$work/ready" \
    "$build/tests/test_main_window" --gtest_also_run_disabled_tests \
    --gtest_filter='MainWindow.DISABLED_PoseForTheReadmeScreenshot' >"$work/log" 2>&1 &
pose=$!
while [ ! -e "$work/ready" ]; do
    kill -0 "$pose" 2>/dev/null || { cat "$work/log"; exit 1; }
    sleep 0.2
done
DISPLAY=$display import -window root "$work/shot.png"
# The window opens at the top left corner of the empty display.
convert "$work/shot.png" -crop 1100x650+0+0 +repage docs/screenshot.png
wait "$pose"
echo "docs/screenshot.png written"
