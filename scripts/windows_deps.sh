# Sourced by windows.sh: Qt 5 and libvips for 64-bit Windows, fetched, checked
# and built once per machine into a cache outside the clone.
#
#   Qt      Debian's own qtbase source package of Qt 5.15.8, built as static
#           libraries with Debian's MinGW-w64 (the posix thread model, as the
#           rest of the program). The upstream tarball is the same for every
#           Debian revision of 5.15.8 and is pinned below by its SHA-256; the
#           revision is the newest one the machine's archive offers, fetched
#           by apt-get source, which checks it against the archive's signed
#           index. Static, so that the program is quorvel.exe and libvips'
#           DLL: no Qt DLLs, no plugins folder a user could lose by copying
#           the program alone, and only the parts of Qt the window uses.
#   libvips the DLL and the headers that the npm registry ships for sharp,
#           fetched with the npm client from the registry the machine is set
#           up with, pinned to one version and checked against their
#           SHA-256. The DLL holds libvips with its whole stack (GLib,
#           libjpeg, libpng, zlib ...), built against Windows' UCRT.
#
# Each build is kept under $WINDOWS_CACHE keyed by what went into it, so a
# second run only checks the stamps. Sets QT_PREFIX, QT_DEB_VERSION and
# VIPS_DIR.

WINDOWS_CACHE="${QUORVEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel}"

QT_SOURCE=qtbase-opensource-src
QT_UPSTREAM_VERSION=5.15.8+dfsg
QT_ORIG_SHA256=d1c61b777850c2953862a8d52c7afb56350a99b23af763beb44c51c6fe8c0e38
# The deb-src entries apt-get source reads, and the index they bring, kept
# apart from the machine's own (see debian_deb_src).
QT_APT_DIR="$WINDOWS_CACHE/apt-deb-src"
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
    echo "$2  $1" | sha256sum --quiet -c - 2>/dev/null && return 0
    local found
    found=$(sha256sum "$1" 2>/dev/null | cut -d' ' -f1)
    echo "checksum mismatch: $PWD/$1 has SHA-256 ${found:-(none: it cannot be read)}, not the $2 pinned" \
        "in scripts/windows_deps.sh: it is not the file this build was checked with." >&2
    return 1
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

# The folder a build of the given Debian revision is kept in. The key is the
# hash of these very lines: changing them would leave every machine's build
# behind, and a new one takes a quarter of an hour.
qt_cache_dir() {  # <Debian revision>
    local key
    key=$(printf '%s\n' "$1" "${QT_CONFIGURE[@]}" "${QT_TARGETS[@]}" \
        "$(x86_64-w64-mingw32-g++-posix --version | head -1)" | sha256sum | cut -c1-12)
    echo "$WINDOWS_CACHE/qt-$1-$key"
}

ensure_windows_qt() {
    QT_DEB_VERSION=$(qt_debian_revision) || return 1
    echo "Qt for Windows: Debian's $QT_SOURCE $QT_DEB_VERSION"
    local dir
    dir=$(qt_cache_dir "$QT_DEB_VERSION")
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
        cd "$dir" || exit 1
        local dsc="${QT_SOURCE}_$QT_DEB_VERSION.dsc"
        local orig="${QT_SOURCE}_$QT_UPSTREAM_VERSION.orig.tar.xz"
        if [ ! -f "$dsc" ]; then
            echo "Fetching Debian's $QT_SOURCE $QT_DEB_VERSION source"
            # apt-get checks every file against the signed index it came with.
            qt_apt apt-get source --download-only -q "$QT_SOURCE=$QT_DEB_VERSION" >/dev/null \
                || { echo "apt-get source $QT_SOURCE=$QT_DEB_VERSION failed (above): check this" \
                         "machine's network and apt sources, then run again." >&2; exit 1; }
        fi
        # The upstream tarball, however it came (from the archive now, or left
        # by an earlier run), is the one pinned, or nothing is built from it.
        if ! sha256_is "$orig" "$QT_ORIG_SHA256"; then
            rm -f "$dsc" "$orig"
            echo "It is removed, and the next run fetches it again; if that one differs too, the" \
                "archive's $orig is not the one pinned: do not build from it." >&2
            exit 1
        fi
        rm -rf src build && mkdir build
        dpkg-source --no-check -x "$dsc" src >/dev/null \
            || { echo "dpkg-source could not unpack $dir/$dsc (above)." >&2; exit 1; }
        cd build || exit 1
        echo "Building Qt for Windows in $dir (about 15 minutes on two idle cores, the first time)"
        local failed="Building Qt for Windows failed; its log is kept"
        PATH="$path" ../src/configure -prefix "$PWD" "${QT_CONFIGURE[@]}" > configure.log 2>&1 \
            || { tail -40 configure.log >&2; echo "$failed: $PWD/configure.log" >&2; exit 1; }
        # The makefiles below src/ are made first; then only what is needed.
        PATH="$path" make sub-src-qmake_all > make.log 2>&1 \
            || { tail -40 make.log >&2; echo "$failed: $PWD/make.log" >&2; exit 1; }
        PATH="$path" make -C src -j"$(nproc)" "${QT_TARGETS[@]}" >> make.log 2>&1 \
            || { grep -m20 -B5 -E 'error|Error' make.log >&2; tail -20 make.log >&2
                 echo "$failed: $PWD/make.log" >&2; exit 1; }
        PATH="$path" make -C src/plugins/platforms -j"$(nproc)" sub-windows >> make.log 2>&1 \
            || { tail -40 make.log >&2; echo "$failed: $PWD/make.log" >&2; exit 1; }
        PATH="$path" make -C src/plugins/styles -j"$(nproc)" sub-windowsvista >> make.log 2>&1 \
            || { tail -40 make.log >&2; echo "$failed: $PWD/make.log" >&2; exit 1; }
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

# ---------------------------------------------------------------- Debian's source index
#
# apt-get source needs deb-src entries. They are made from the machine's own
# deb entries for Debian's suites (the release, its -updates and -security,
# component main, where qtbase is), with their addresses and keys as they
# stand, and read through an apt state of our own under $QT_APT_DIR: the
# machine's sources and lists are left as they are, and no root is needed.

debian_codename() {
    (. /etc/os-release && echo "$VERSION_CODENAME")
}

# Writes <out>/deb-src.list (from one-line entries) and
# <out>/parts/deb-src.sources (from deb822 stanzas); fails when the machine
# has no deb entry for the release's suites.
debian_deb_src() {  # <codename> <out folder>
    local codename=$1 out=$2 list="" parts="" file
    eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
    local one_line=(/dev/null) deb822=(/dev/null)
    [ -f "$list" ] && one_line+=("$list")
    for file in "$parts"*.list; do [ -f "$file" ] && one_line+=("$file"); done
    for file in "$parts"*.sources; do [ -f "$file" ] && deb822+=("$file"); done
    mkdir -p "$out/parts"
    # deb [options] uri suite component...; '#' starts a comment anywhere.
    awk -v codename="$codename" '
        function ours(suite) {
            return suite == codename || suite == codename "-updates" || suite == codename "-security"
        }
        { sub(/#.*/, "") }
        $1 != "deb" { next }
        {
            line = $0
            sub(/^[ \t]*deb[ \t]+/, "", line)
            options = ""
            if (substr(line, 1, 1) == "[") {
                end = index(line, "]")
                if (!end) next
                options = substr(line, 1, end) " "
                line = substr(line, end + 1)
            }
            n = split(line, field, /[ \t]+/)
            first = field[1] == "" ? 2 : 1
            if (!ours(field[first + 1])) next
            for (i = first + 2; i <= n; i++)
                if (field[i] == "main") {
                    print "deb-src " options field[first] " " field[first + 1] " main"
                    next
                }
        }' "${one_line[@]}" > "$out/deb-src.list"
    # Stanzas of fields, continued on indented lines; every field but the
    # type, the suites and the components is kept as it stands.
    awk -v codename="$codename" '
        function ours(suite) {
            return suite == codename || suite == codename "-updates" || suite == codename "-security"
        }
        function flush(    i, n, s, suites, main) {
            n = split(value["suites"], s, /[ \t]+/)
            for (i = 1; i <= n; i++)
                if (ours(s[i])) suites = suites (suites == "" ? "" : " ") s[i]
            n = split(value["components"], s, /[ \t]+/)
            for (i = 1; i <= n; i++)
                if (s[i] == "main") main = 1
            if (fields && (" " value["types"] " ") ~ /[ \t]deb[ \t]/ && tolower(value["enabled"]) != "no" \
                && suites != "" && main) {
                if (stanzas++) print ""
                print "Types: deb-src"
                for (i = 1; i <= fields; i++) {
                    if (key[i] == "suites") print name[i] ": " suites
                    else if (key[i] == "components") print name[i] ": main"
                    else if (key[i] != "types") print text[i]
                }
            }
            fields = 0
            split("", value)
        }
        FNR == 1 { flush() }
        /^#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (fields) text[fields] = text[fields] "\n" $0; next }
        {
            colon = index($0, ":")
            if (!colon) next
            fields++
            name[fields] = substr($0, 1, colon - 1)
            key[fields] = tolower(name[fields])
            text[fields] = $0
            v = substr($0, colon + 1)
            gsub(/^[ \t]+|[ \t]+$/, "", v)
            value[key[fields]] = v
        }
        END { flush() }' "${deb822[@]}" > "$out/parts/deb-src.sources"
    [ -s "$out/deb-src.list" ] || [ -s "$out/parts/deb-src.sources" ]
}

# Earlier versions of this script wrote deb-src entries of their own, with
# the archive's address written in, into the machine's sources; they go.
forget_old_deb_src() {
    local parts=""
    eval "$(apt-config shell parts Dir::Etc::sourceparts/d)"
    local old="${parts}quorvel-src.sources"
    [ -f "$old" ] || return 0
    local sudo=""
    [ -w "$parts" ] || sudo="sudo"
    echo "Removing $old, written by an earlier version of scripts/windows_deps.sh" >&2
    $sudo rm -f "$old"
}

# apt-get or apt-cache with the deb-src entries and the index under $QT_APT_DIR.
qt_apt() {  # <apt-get | apt-cache> <arguments...>
    local tool=$1
    shift
    local sandbox=()
    # The index lies in the user's cache, which apt's own user may not reach.
    [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
    "$tool" -o "Dir::Etc::SourceList=$QT_APT_DIR/deb-src.list" \
        -o "Dir::Etc::SourceParts=$QT_APT_DIR/parts" \
        -o "Dir::State::Lists=$QT_APT_DIR/lists" -o "Dir::Cache=$QT_APT_DIR/cache" \
        "${sandbox[@]}" "$@"
}

# Prints the newest Debian revision of qtbase $QT_UPSTREAM_VERSION that the
# archive offers, after refreshing the source index; fails, saying what to
# change, when it offers none.
qt_debian_revision() {
    local codename
    codename=$(debian_codename)
    mkdir -p "$QT_APT_DIR/lists/partial" "$QT_APT_DIR/cache"
    (
        flock 8
        forget_old_deb_src
        if ! debian_deb_src "$codename" "$QT_APT_DIR"; then
            echo "No deb entry in this machine's apt sources names Debian's suite $codename," \
                "$codename-updates or $codename-security with the component main, so there is" \
                "nowhere to fetch qtbase's source from: add Debian's entries (as apt-config dump" \
                "shows, Dir::Etc::sourcelist and Dir::Etc::sourceparts)." >&2
            exit 1
        fi
        local log refreshed=1
        # Offline, the index of the last run still names what it offered.
        if ! log=$(qt_apt apt-get update -q 2>&1); then
            refreshed=0
            echo "warning: Debian's source index could not be refreshed:" >&2
            grep -E '^(E|W|Err):' <<<"$log" >&2 || tail -5 <<<"$log" >&2
        fi
        local offered newest="" version
        offered=$(qt_apt apt-cache showsrc --only-source "$QT_SOURCE" 2>/dev/null \
            | awk -v package="$QT_SOURCE" '/^Package:/ { p = $2 } /^Version:/ && p == package { print $2 }' \
            | paste -sd ' ')
        for version in $offered; do
            case "$version" in "$QT_UPSTREAM_VERSION"-*) ;; *) continue ;; esac
            if [ -z "$newest" ] || dpkg --compare-versions "$version" gt "$newest"; then
                newest=$version
            fi
        done
        if [ -z "$newest" ] && [ $refreshed = 0 ] && [ -z "$offered" ]; then
            echo "Debian's source index could not be fetched (above), and no earlier copy of it is" \
                "kept: check this machine's network and apt sources, then run again." >&2
            exit 1
        fi
        if [ -z "$newest" ]; then
            echo "Debian's archive offers no revision of $QT_SOURCE $QT_UPSTREAM_VERSION" \
                "(it offers: ${offered:-nothing}). Set QT_UPSTREAM_VERSION and" \
                "QT_ORIG_SHA256 in scripts/windows_deps.sh to a version it offers (the SHA-256" \
                "of its ${QT_SOURCE}_<version>.orig.tar.xz), and check that QT_CONFIGURE and" \
                "QT_TARGETS still build with it." >&2
            exit 1
        fi
        echo "$newest"
    ) 8>"$QT_APT_DIR/lock"
}

# The npm client, from Debian unless the machine has one (a Node.js from
# elsewhere brings its own, which Debian's npm would conflict with).
ensure_npm() {
    command -v npm >/dev/null || ensure_packages npm
}

# The system's CA store, as apt and the rest of the system trust it. npm
# trusts only Node's own list unless told: behind a proxy with a CA of its
# own (offices, schools), which the system's store holds, it reached nothing.
SYSTEM_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt

# npm pack <package> in the current folder, the system's CAs trusted besides
# Node's own (unless NODE_EXTRA_CA_CERTS already names some); npm's messages
# go to <log>. Prints the tarball's name.
npm_pack() {  # <package> <log>
    local cas=()
    if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$SYSTEM_CA_BUNDLE" ]; then
        cas=("NODE_EXTRA_CA_CERTS=$SYSTEM_CA_BUNDLE")
    fi
    env "${cas[@]}" npm pack --ignore-scripts "$1" 2> "$2" | tail -1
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
        cd "$VIPS_DIR" || exit 1
        local name sum
        for pair in "win32-x64 $VIPS_WIN_SHA256" "dev $VIPS_DEV_SHA256"; do
            read -r name sum <<<"$pair"
            local tgz="sharp-libvips-$name-$VIPS_NPM_VERSION.tgz"
            if [ ! -f "$tgz" ]; then
                local package="@img/sharp-libvips-$name@$VIPS_NPM_VERSION" packed="" tmp status=0
                echo "Fetching libvips for Windows: $package"
                ensure_npm || { echo "There is no npm to fetch $package with (above)." >&2; exit 1; }
                tmp=$(mktemp -d "$VIPS_DIR/npm-pack.XXXXXX") || exit 1
                packed=$(cd "$tmp" && npm_pack "$package" "$VIPS_DIR/npm-pack.log") || status=$?
                if [ $status -ne 0 ] || [ -z "$packed" ] || [ ! -f "$tmp/$packed" ]; then
                    rm -rf "$tmp"
                    echo "npm could not fetch $package (npm pack, exit $status); npm said:" >&2
                    { grep -v -i -E '^npm (notice|timing|http)' "$VIPS_DIR/npm-pack.log" || true; } \
                        | tail -20 | sed 's/^/    /' >&2
                    echo "Check that npm reaches its registry here (npm ping). Behind a proxy, npm takes it" \
                        "from https_proxy or from 'npm config set https-proxy'; where the proxy has a CA of" \
                        "its own, add it to the system's store (a .crt file in /usr/local/share/ca-certificates," \
                        "then update-ca-certificates), which npm is given here through NODE_EXTRA_CA_CERTS." \
                        "Or put $tgz, made elsewhere by 'npm pack $package', into $VIPS_DIR: it is checked" \
                        "by its SHA-256 before it is used." >&2
                    exit 1
                fi
                # Only a tarball that passed its check takes the name.
                (cd "$tmp" && sha256_is "$packed" "$sum") || { rm -rf "$tmp"; exit 1; }
                mv "$tmp/$packed" "$tgz"
                rm -rf "$tmp"
            fi
            sha256_is "$tgz" "$sum" \
                || { echo "Remove it to fetch it again, or put the right one in its place." >&2; exit 1; }
            local into=${name%-x64}; into=${into#win32}; into=${into:-win}
            rm -rf "$into" && mkdir "$into"
            tar -xzf "$tgz" -C "$into" --strip-components=1 \
                || { echo "tar could not unpack $VIPS_DIR/$tgz (above)." >&2; exit 1; }
        done
        touch complete
    ) 9>"$VIPS_DIR/lock"
}
