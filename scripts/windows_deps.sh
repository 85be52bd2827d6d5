# Sourced by windows.sh: Qt 5 and libvips for 64-bit Windows, fetched, checked
# and built once per machine into a cache outside the clone.
#
#   Qt      Debian's own qtbase source package, pinned below and checked
#           against its SHA-256, built as static libraries with Debian's
#           MinGW-w64 (the posix thread model, as the rest of the program).
#           Static, so that the program is quorvel.exe and libvips' DLL:
#           no Qt DLLs, no plugins folder a user could lose by copying the
#           program alone, and only the parts of Qt the window uses.
#   libvips the DLL and the headers that the npm registry ships for sharp,
#           pinned to one version and checked against their SHA-256. The
#           DLL holds libvips with its whole stack (GLib, libjpeg, libpng,
#           zlib ...), built against Windows' UCRT.
#
# Each build is kept under $WINDOWS_CACHE keyed by what went into it, so a
# second run only checks the stamps. Sets QT_PREFIX and VIPS_DIR.

WINDOWS_CACHE="${QUORVEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel}"

QT_DEB_VERSION=5.15.8+dfsg-11+deb12u3
QT_ORIG_SHA256=d1c61b777850c2953862a8d52c7afb56350a99b23af763beb44c51c6fe8c0e38
QT_DEBIAN_SHA256=07c7f0f7df5336ebbf3a7121dcd30c9b83112af6c76454c78b5ef3f02c7067d0
# Only what the window needs: no OpenGL, D-Bus, ICU, SSL, SQL or JPEG (the
# icon is a PNG; pictures are libvips' affair). Debian's +dfsg source leaves
# out Wacom's wintab.h, so tablet events go too.
QT_CONFIGURE=(-xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -static -static-runtime -release -opensource -confirm-license
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl -no-libjpeg
    -qt-zlib -qt-libpng -qt-pcre -qt-freetype -qt-harfbuzz
    -no-feature-tabletevent -no-sql-sqlite -no-feature-sql)
# Built in src/: the libraries, then the one platform plugin and the one style.
QT_TARGETS=(sub-widgets sub-testlib sub-platformsupport sub-winmain)

VIPS_NPM_VERSION=1.3.3
VIPS_WIN_SHA256=ae360c56bb0ffd8dce48b74624e1ffe1d71867b892629c21cc16dd3ab8084f60
VIPS_DEV_SHA256=ead52f737a2eb37b932d9c99e87af8189fdea94ee2960fac133284b81b24fe3a

sha256_is() {  # <file> <sha256>
    echo "$2  $1" | sha256sum --quiet -c - || { echo "checksum mismatch: $1" >&2; return 1; }
}

# Debian's MinGW-w64 defaults to the win32 thread model; Qt is built with the
# posix compilers through a folder of links that comes first on PATH.
mingw_posix_path() {
    local bin="$WINDOWS_CACHE/mingw-posix"
    mkdir -p "$bin"
    for tool in gcc g++; do
        ln -sfn "/usr/bin/x86_64-w64-mingw32-$tool-posix" "$bin/x86_64-w64-mingw32-$tool"
    done
    echo "$bin"
}

ensure_windows_qt() {
    local key
    key=$(printf '%s\n' "$QT_DEB_VERSION" "${QT_CONFIGURE[@]}" "${QT_TARGETS[@]}" \
        "$(x86_64-w64-mingw32-g++-posix --version | head -1)" | sha256sum | cut -c1-12)
    local dir="$WINDOWS_CACHE/qt-$QT_DEB_VERSION-$key"
    # Built in place (the prefix is the build folder), so nothing is installed.
    QT_PREFIX="$dir/build"
    [ -f "$dir/complete" ] && return 0

    mkdir -p "$dir"
    (
        # One build at a time per machine; a second run waits, then finds it done.
        flock 9
        [ -f "$dir/complete" ] && exit 0
        local path
        path="$(mingw_posix_path):$PATH"
        cd "$dir"
        local dsc="qtbase-opensource-src_$QT_DEB_VERSION.dsc"
        if [ ! -f "$dsc" ]; then
            echo "Fetching Debian's qtbase $QT_DEB_VERSION source"
            debian_sources_list
            apt-get source --download-only -q "qtbase-opensource-src=$QT_DEB_VERSION" >/dev/null
        fi
        sha256_is qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz "$QT_ORIG_SHA256"
        sha256_is "qtbase-opensource-src_$QT_DEB_VERSION.debian.tar.xz" "$QT_DEBIAN_SHA256"
        rm -rf src build && mkdir build
        dpkg-source --no-check -x "$dsc" src >/dev/null
        cd build
        echo "Building Qt for Windows in $dir (about 15 minutes on two idle cores, the first time)"
        PATH="$path" ../src/configure -prefix "$PWD" "${QT_CONFIGURE[@]}" > configure.log 2>&1 \
            || { tail -40 configure.log; exit 1; }
        # The makefiles below src/ are made first; then only what is needed.
        PATH="$path" make sub-src-qmake_all > make.log 2>&1 || { tail -40 make.log; exit 1; }
        PATH="$path" make -C src -j"$(nproc)" "${QT_TARGETS[@]}" >> make.log 2>&1 \
            || { grep -m20 -B5 -E 'error|Error' make.log; tail -20 make.log; exit 1; }
        PATH="$path" make -C src/plugins/platforms -j"$(nproc)" sub-windows >> make.log 2>&1 \
            || { tail -40 make.log; exit 1; }
        PATH="$path" make -C src/plugins/styles -j"$(nproc)" sub-windowsvista >> make.log 2>&1 \
            || { tail -40 make.log; exit 1; }
        drop_unbuilt_plugins "$PWD"
        touch "$dir/complete"
    ) 9>"$dir/lock"
}

# Every plugin got a CMake description when its makefile was made; those not
# built would be linked into every program, and fail to.
drop_unbuilt_plugins() {  # <qt build folder>
    local description library
    for description in "$1"/lib/cmake/Qt5*/Qt5*_*.cmake; do
        library=$(sed -n 's/^_populate_[A-Za-z]*_plugin_properties([A-Za-z0-9]* RELEASE "\(.*\)" .*/\1/p' "$description")
        if [ -n "$library" ] && [ ! -f "$1/plugins/$library" ]; then
            rm "$description" "${description%.cmake}_Import.cpp"
        fi
    done
}

# apt-get source needs deb-src lines; they are added for the suites the
# machine already uses, once.
debian_sources_list() {
    local list=/etc/apt/sources.list.d/quorvel-src.sources
    [ -f "$list" ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    local suite
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    $sudo tee "$list" >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $suite $suite-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $suite-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    $sudo apt-get update -q >/dev/null
}

# The two npm packages, unpacked side by side: win/ (lib/libvips-42.dll,
# lib/glib-2.0/include/glibconfig.h) and dev/ (include/, cplusplus/).
ensure_windows_vips() {
    VIPS_DIR="$WINDOWS_CACHE/libvips-npm-$VIPS_NPM_VERSION"
    [ -f "$VIPS_DIR/complete" ] && return 0
    mkdir -p "$VIPS_DIR"
    (
        flock 9
        [ -f "$VIPS_DIR/complete" ] && exit 0
        cd "$VIPS_DIR"
        local name sum
        for pair in "win32-x64 $VIPS_WIN_SHA256" "dev $VIPS_DEV_SHA256"; do
            read -r name sum <<<"$pair"
            local tgz="sharp-libvips-$name-$VIPS_NPM_VERSION.tgz"
            if [ ! -f "$tgz" ]; then
                echo "Fetching libvips for Windows: @img/sharp-libvips-$name@$VIPS_NPM_VERSION"
                curl -fsSL --retry 3 -o "$tgz.part" \
                    "https://registry.npmjs.org/@img/sharp-libvips-$name/-/$tgz"
                mv "$tgz.part" "$tgz"
            fi
            sha256_is "$tgz" "$sum"
            local into=${name%-x64}; into=${into#win32}; into=${into:-win}
            rm -rf "$into" && mkdir "$into"
            tar -xzf "$tgz" -C "$into" --strip-components=1
        done
        touch complete
    ) 9>"$VIPS_DIR/lock"
}
