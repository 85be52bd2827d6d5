#!/usr/bin/env bash
# Makes the program for 64-bit Windows: dist/quorvel-windows-x64.zip, with
# quorvel.exe and libvips' DLL at its root, cross-built here with Debian's
# MinGW-w64. Qt and libvips are fetched, checked and (Qt) built once per
# machine into a cache outside the clone (see windows_deps.sh); later runs
# take minutes.
#
#   scripts/windows.sh           the zip
#   scripts/windows.sh --tests   the zip, and the test programs beside it in
#                                build-windows/ (scripts/test.sh runs them)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
source "$ROOT/scripts/windows_deps.sh"

tests=OFF
[ "${1:-}" = "--tests" ] && tests=ON

# dpkg-dev: apt-get source unpacks with dpkg-source. googletest: its
# sources, built for Windows with the tests. libxxhash-dev: the header of
# the file layer's content hash, compiled in.
ensure_packages cmake make g++ python3 perl dpkg-dev xz-utils zip \
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest libxxhash-dev
ensure_windows_qt
ensure_windows_vips

build="$ROOT/build-windows"
build_tree "$build" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DQt5_DIR="$QT_PREFIX/lib/cmake/Qt5" -DQUORVEL_VIPS_NPM_DIR="$VIPS_DIR" \
    -DQUORVEL_BUILD_TESTS=$tests -DQUORVEL_BUILD_BENCH=OFF

# The zip: the program, the one DLL it needs, and the licences of what is
# linked into either (Qt's LGPL: the program can be built again from this
# repository, against another Qt, with this script).
stage="$build/dist/quorvel-windows-x64"
rm -rf "$stage" && mkdir -p "$stage/licences"
x86_64-w64-mingw32-strip -o "$stage/quorvel.exe" "$build/quorvel.exe"
cp "$VIPS_DIR/win/lib/libvips-42.dll" "$stage/"
cp "$VIPS_DIR/win/README.md" "$stage/licences/libvips-and-its-libraries.md"
for licence in LICENSE.LGPL3 LICENSE.GPL3; do
    cp "$QT_PREFIX/../src/$licence" "$stage/licences/qt-$licence.txt"
done
mkdir -p "$ROOT/dist"
zip="$ROOT/dist/quorvel-windows-x64.zip"
rm -f "$zip"
(cd "$stage" && zip -q -X -r "$zip" .)
echo "Made $zip ($(du -k "$zip" | cut -f1) KB)"
