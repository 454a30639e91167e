#!/usr/bin/env bash
# Set-up, build, run, test and package in one place.
#   ./dev.sh run      install what is missing, build, start the window
#   ./dev.sh test     install what is missing, build, run the whole test suite
#   ./dev.sh build    install what is missing and build
#   ./dev.sh package  install what is missing, build, make clipvane_<version>_<arch>.deb
# Builds in build/, or in $BUILD_DIR when set. On Debian and Ubuntu missing
# packages are installed with apt-get (through sudo when not root); elsewhere
# install them yourself (see README.md).
set -euo pipefail
cd "$(dirname "$0")"

build_dir=${BUILD_DIR:-build}
# What building needs (libsqlite3-dev: the read cache; dpkg-dev:
# dpkg-buildflags, the hardening flags every build takes).
build_packages=(build-essential cmake pkg-config qt6-base-dev libmediainfo-dev libtag1-dev libavformat-dev libseccomp-dev libsqlite3-dev libgtest-dev fonts-dejavu-core dpkg-dev)
# What the window needs at run time besides its libraries: xdg-open for
# View CSV and the banner, an emoji font for the Notes markers.
# mkvtoolnix writes titles and comments into MKV files (and the tests
# use it).
run_packages=(xdg-utils fonts-noto-color-emoji mkvtoolnix)
# What making the package needs (CPack runs dpkg-shlibdeps and file);
# the test suite makes and unpacks it.
package_packages=(file) # and dpkg-dev, which every build has
# What only the tests need: ffprobe, ffmpeg and exiftool (the reader
# users compare with) check written files, a report is edited with
# Python's csv module as a script would, and an exFAT drive (a FUSE mount
# of an image) stands for an SD card.
test_packages=(ffmpeg python3 exfatprogs exfat-fuse libimage-exiftool-perl)

# Installs the named packages that are missing. Without root and without
# sudo, prints the command to run as root and exits 2 before doing anything.
install_missing() {
    command -v dpkg-query >/dev/null || return 0
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            {
                echo "dev.sh: these packages are missing: ${missing[*]}"
                echo "Installing them needs root, and sudo is not available. As root (for example after su -), run:"
                echo
                echo "    apt-get update && apt-get install --no-install-recommends ${missing[*]}"
                echo
                echo "then run ./dev.sh ${command} again."
            } >&2
            exit 2
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The flags a Debian package is built with, all hardening on (fortify,
# stack protector, read-only relocations, bind now): the programs parse
# untrusted files, and the tests run what is shipped. Given on every
# configure, so that an older build folder takes them too. Elsewhere
# (no dpkg-buildflags) the compiler's own defaults.
hardening_flags() {
    command -v dpkg-buildflags >/dev/null || return 0
    f() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
    printf '%s\n' \
        "-DCMAKE_C_FLAGS=$(f CPPFLAGS) $(f CFLAGS)" \
        "-DCMAKE_CXX_FLAGS=$(f CPPFLAGS) $(f CXXFLAGS)" \
        "-DCMAKE_EXE_LINKER_FLAGS=$(f LDFLAGS)" \
        "-DCMAKE_SHARED_LINKER_FLAGS=$(f LDFLAGS)" \
        "-DCMAKE_MODULE_LINKER_FLAGS=$(f LDFLAGS)"
}

# How many processors the machine has: as many compilers, or tests, at once.
processors() {
    (command -v nproc >/dev/null && nproc) || sysctl -n hw.ncpu 2>/dev/null || echo 2
}

build() {
    local flags
    mapfile -t flags < <(hardening_flags)
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}"
    cmake --build "$build_dir" --parallel "$(processors)"
}

command=${1:-}
case "$command" in
    run)
        install_missing "${build_packages[@]}" "${run_packages[@]}"
        build
        if [ -d "$build_dir/clipvane.app" ]; then
            open "$build_dir/clipvane.app"
        else
            exec "$build_dir/clipvane"
        fi
        ;;
    test)
        install_missing "${build_packages[@]}" "${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}"
        build
        cd "$build_dir"
        # The tests wait for conditions, never for a time, so they run side
        # by side; what must run alone says so in tests/CMakeLists.txt.
        QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 300 -j "$(processors)"
        ;;
    build)
        install_missing "${build_packages[@]}"
        build
        ;;
    package)
        install_missing "${build_packages[@]}" "${package_packages[@]}"
        build
        cmake --build "$build_dir" --target package
        ;;
    *)
        sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
