#!/usr/bin/env bash
# What scripts/windows_deps.sh decides and checks, without the network: which
# Debian revision of qtbase it takes, the folder its build is kept in, the
# deb-src entries it makes from the machine's deb entries, that nothing is
# built from an upstream tarball that is not the pinned one, and how it
# fetches libvips with npm: the system's CAs trusted, a failure said with
# npm's own words and what to do, a tarball used only once checked.
# A fake apt-get, apt-cache, dpkg-source and npm on PATH stand for the
# archive and the registry, a fake compiler for MinGW-w64, and an apt
# configuration of the test's own (APT_CONFIG) for the machine's sources.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# ---------------------------------------------------------------- the fakes
mkdir -p "$work/bin"
# Every fake notes its call here: its name, then what it was given.
export FAKE_CALLS="$work/calls"
# apt-get update marks the index folder it was given (or fails, with
# $FAKE_UPDATE_FAILS); apt-get source writes the source package of the
# version asked for into the current folder, its upstream tarball holding
# $FAKE_ORIG.
cat > "$work/bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >> "$FAKE_CALLS"
lists="" verb=""
for arg; do
    case "$arg" in
        Dir::State::Lists=*) lists=${arg#*=} ;;
        update | source) verb=$arg ;;
    esac
done
case "$verb" in
    update)
        if [ -n "${FAKE_UPDATE_FAILS:-}" ]; then
            echo "E: Failed to fetch http://mirror.invalid/debian/dists/bookworm/InRelease" >&2
            exit 100
        fi
        [ -n "$lists" ] && touch "$lists/updated" ;;
    source)
        version=${*: -1}; version=${version#*=}
        echo "Format: 3.0 (quilt)" > "qtbase-opensource-src_$version.dsc"
        printf '%s' "$FAKE_ORIG" > "qtbase-opensource-src_${version%-*}.orig.tar.xz"
        echo debian > "qtbase-opensource-src_$version.debian.tar.xz" ;;
esac
exit 0
EOF
# apt-cache showsrc offers $FAKE_OFFERED, as apt does: only through deb-src
# entries it was given, and only once their index was fetched. A version
# written suite:version comes only from that suite.
cat > "$work/bin/apt-cache" <<'EOF'
#!/bin/bash
list="" parts="" lists=""
for arg; do
    case "$arg" in
        Dir::Etc::SourceList=*) list=${arg#*=} ;;
        Dir::Etc::SourceParts=*) parts=${arg#*=} ;;
        Dir::State::Lists=*) lists=${arg#*=} ;;
    esac
done
if ! cat "$list" "$parts"/*.sources 2>/dev/null | grep -q '^\(deb-src \|Types: deb-src\)'; then
    echo "E: You must put some 'deb-src' URIs in your sources.list" >&2
    exit 100
fi
[ -f "$lists/updated" ] || exit 0
suites=" $(sed -n 's/^deb-src \(\[[^]]*\] \)\{0,1\}[^ ]* \([^ ]*\) .*/\2/p' "$list" 2>/dev/null | xargs)"
suites+=" $(cat "$parts"/*.sources 2>/dev/null | sed -n 's/^Suites: *//p' | xargs) "
for version in $FAKE_OFFERED; do
    case "$version" in
        *:*) [[ "$suites" == *" ${version%%:*} "* ]] || continue; version=${version#*:} ;;
    esac
    printf 'Package: qtbase-opensource-src\nBinary: libqt5core5a\nVersion: %s\n\n' "$version"
done
EOF
cat > "$work/bin/x86_64-w64-mingw32-g++-posix" <<'EOF'
#!/bin/sh
echo "x86_64-w64-mingw32-g++-posix (GCC) 12-posix"
EOF
# Nothing is built here: the fake unpacks nothing and fails, once noted.
cat > "$work/bin/dpkg-source" <<'EOF'
#!/bin/sh
echo "dpkg-source $*" >> "$FAKE_CALLS"
echo "dpkg-source: error: the fake unpacks nothing" >&2
exit 2
EOF
# npm pack, as the registry answers: with $FAKE_NPM=fails, as behind a proxy
# whose CA it does not trust; else the package's tarball from
# $FAKE_PACKAGES, under the name npm gives it, printed last.
cat > "$work/bin/npm" <<'EOF'
#!/bin/bash
echo "npm $* NODE_EXTRA_CA_CERTS=${NODE_EXTRA_CA_CERTS-(unset)}" >> "$FAKE_CALLS"
package=${*: -1}
if [ "${FAKE_NPM:-}" = fails ]; then
    echo "npm ERR! code SELF_SIGNED_CERT_IN_CHAIN" >&2
    echo "npm ERR! errno SELF_SIGNED_CERT_IN_CHAIN" >&2
    echo "npm ERR! request to https://registry.invalid/$package failed, reason: self-signed certificate in certificate chain" >&2
    exit 1
fi
name=${package#@}; name=${name//\//-}; name="${name%@*}-${name##*@}.tgz"
echo "npm notice package: $package" >&2
cp "$FAKE_PACKAGES/$name" . && echo "$name"
EOF
chmod +x "$work/bin"/*

# The two npm packages' tarballs, and their SHA-256.
export FAKE_PACKAGES="$work/packages"
mkdir -p "$FAKE_PACKAGES"
for name in win32-x64 dev; do
    mkdir -p "$work/make/$name/package/lib"
    echo "libvips $name" > "$work/make/$name/package/lib/README"
    tar -czf "$FAKE_PACKAGES/img-sharp-libvips-$name-1.3.3.tgz" -C "$work/make/$name" package
done
fake_win_sum=$(sha256sum < "$FAKE_PACKAGES/img-sharp-libvips-win32-x64-1.3.3.tgz" | cut -d' ' -f1)
fake_dev_sum=$(sha256sum < "$FAKE_PACKAGES/img-sharp-libvips-dev-1.3.3.tgz" | cut -d' ' -f1)
pinned_win_sum=$(sed -n 's/^VIPS_WIN_SHA256=//p' "$root/scripts/windows_deps.sh")

trim() {  # <text>: without the blanks around it
    sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$1"
}

# A machine's apt sources, under $1: etc/sources.list, etc/sources.list.d/.
machine() {  # <folder>
    mkdir -p "$1/etc/sources.list.d"
    printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' \
        "$1/etc/sources.list" "$1/etc/sources.list.d" > "$1/apt.conf"
}

# Runs windows_deps.sh's function in a shell of its own, as windows.sh runs
# it (set -euo pipefail), on the machine under <folder>, with the fakes
# first on PATH. Before the function, NAME=value sets a variable once the
# script is sourced (exported, as the user would have it), and -NAME unsets one.
deps() {  # <folder> [NAME=value | -NAME ...] <function> [arguments...]
    local folder=$1
    shift
    (
        set -euo pipefail
        export PATH="$work/bin:$PATH" APT_CONFIG="$folder/apt.conf" QUORVEL_CACHE="$folder/cache"
        source "$root/scripts/windows_deps.sh"
        # shellcheck disable=SC2317  # called by the functions sourced above
        debian_codename() { echo bookworm; }
        while [[ "$1" == [A-Z_]*=* || "$1" == -[A-Z_]* ]]; do
            if [[ "$1" == -* ]]; then unset "${1#-}"; else export "${1?}"; fi
            shift
        done
        "$@"
    )
}

# ---------------------------------------------------------------- the revision
# A machine with Debian's entries, as a fresh Debian 12 has them: the
# security suite in a stanza of its own.
plain="$work/plain"
machine "$plain"
cat > "$plain/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# offered (in the archive's order; suite:version comes from that suite
# alone) | taken, or "fails" when none may be
while IFS='|' read -r offered taken; do
    offered=$(xargs <<<"$offered") taken=$(xargs <<<"$taken")
    rm -rf "$plain/cache"
    out=$(FAKE_OFFERED="$offered" deps "$plain" qt_debian_revision 2>"$work/stderr")
    status=$?
    if [ "$taken" = fails ]; then
        if [ $status -eq 0 ]; then
            fail "offered '$offered': took '$out', expected a failure"
        elif ! grep -q "QT_UPSTREAM_VERSION and QT_ORIG_SHA256" "$work/stderr" \
            || ! grep -qF "(it offers: ${offered:-nothing})" "$work/stderr"; then
            fail "offered '$offered': the error does not say what is offered and what to change: $(cat "$work/stderr")"
        fi
    elif [ $status -ne 0 ] || [ "$out" != "$taken" ]; then
        fail "offered '$offered': took '$out' (status $status), expected '$taken': $(cat "$work/stderr")"
    fi
done <<'EOF'
5.15.8+dfsg-11+deb12u3                                                 | 5.15.8+dfsg-11+deb12u3
5.15.8+dfsg-11+deb12u4                                                 | 5.15.8+dfsg-11+deb12u4
5.15.8+dfsg-11+deb12u4 5.15.8+dfsg-11+deb12u10 5.15.8+dfsg-11+deb12u3  | 5.15.8+dfsg-11+deb12u10
5.15.9+dfsg-1 5.15.8+dfsg-11+deb12u3 5.15.8~rc1+dfsg-1                 | 5.15.8+dfsg-11+deb12u3
5.15.15+dfsg-2                                                         | fails
                                                                       | fails
bookworm:5.15.8+dfsg-11+deb12u2 bookworm-security:5.15.8+dfsg-11+deb12u3 | 5.15.8+dfsg-11+deb12u3
bookworm:5.15.8+dfsg-11+deb12u2 bookworm-updates:5.15.8+dfsg-11+deb12u4 bookworm-security:5.15.8+dfsg-11+deb12u3 | 5.15.8+dfsg-11+deb12u4
EOF

# The deb-src entries made on it: both stanzas, as deb-src, each as it stands.
expected_plain='Types: deb-src
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://mirror.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
made_plain=$(cat "$plain/cache/apt-deb-src/parts/deb-src.sources" 2>/dev/null)
[ "$made_plain" = "$expected_plain" ] \
    || fail "a fresh Debian's deb822 entries made:"$'\n'"$made_plain"$'\n'"expected:"$'\n'"$expected_plain"

# Offline, with no index kept from an earlier run: the error says so, and
# does not send the user to change the pinned version.
rm -rf "$plain/cache"
if FAKE_UPDATE_FAILS=1 FAKE_OFFERED=5.15.8+dfsg-11+deb12u3 deps "$plain" qt_debian_revision >/dev/null 2>"$work/stderr"; then
    fail "offline, with no index: a revision was taken"
elif ! grep -q "could not be fetched .* network" "$work/stderr" || grep -q QT_UPSTREAM_VERSION "$work/stderr"; then
    fail "offline, with no index: the error does not say that the index could not be fetched: $(cat "$work/stderr")"
fi

# A machine with no Debian entry has nowhere to fetch from, and says so.
bare="$work/bare"
machine "$bare"
echo 'deb http://mirror.invalid/other nodistro main' > "$bare/etc/sources.list"
if FAKE_OFFERED=5.15.8+dfsg-11+deb12u3 deps "$bare" qt_debian_revision >/dev/null 2>"$work/stderr"; then
    fail "a machine without Debian's entries: a revision was taken"
elif ! grep -q "No deb entry .* bookworm" "$work/stderr"; then
    fail "a machine without Debian's entries: the error does not say why: $(cat "$work/stderr")"
fi

# ---------------------------------------------------------------- the cache folder
# The folder of 5.15.8+dfsg-11+deb12u3 is the one machines already hold a
# build in (its key as computed before the revision was chosen); another
# revision gets a folder of its own.
while IFS='|' read -r revision folder; do
    revision=$(xargs <<<"$revision") folder=$(xargs <<<"$folder")
    out=$(deps "$plain" qt_cache_dir "$revision")
    # The folder column is a pattern.
    # shellcheck disable=SC2254
    case "$out" in
        "$plain/cache/"$folder) ;;
        *) fail "revision $revision is kept in '$out', expected '$plain/cache/$folder'" ;;
    esac
done <<'EOF'
5.15.8+dfsg-11+deb12u3 | qt-5.15.8+dfsg-11+deb12u3-68b40fc88cde
5.15.8+dfsg-11+deb12u4 | qt-5.15.8+dfsg-11+deb12u4-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]
EOF
if [ "$(deps "$plain" qt_cache_dir 5.15.8+dfsg-11+deb12u4 | sed 's/.*-//')" = 68b40fc88cde ]; then
    fail "two revisions share a key"
fi

# ---------------------------------------------------------------- the deb-src entries
# Every form the machine's entries take: one-line entries with options and
# comments, deb822 stanzas with comments, several suites, a key written
# inline, a disabled stanza; other archives' entries, and the deb-src
# entries an earlier version of the script wrote, which are removed.
mixed="$work/mixed"
machine "$mixed"
cat > "$mixed/etc/sources.list" <<'EOF'
# Debian
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian bookworm main contrib # the mirror
deb-src http://mirror.invalid/debian bookworm main
deb http://mirror.invalid/debian bookworm-backports main
deb http://mirror.invalid/other bookworm stable
deb http://mirror.invalid/pg bookworm-pgdg main
EOF
cat > "$mixed/etc/sources.list.d/security.list" <<'EOF'
  deb   http://mirror.invalid/debian-security   bookworm-security   non-free   main
EOF
cat > "$mixed/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
# a snapshot
URIs: http://mirror.invalid/debian
Suites: bookworm-updates bookworm-proposed-updates
Components: contrib main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7UxgWvHuQ
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://mirror.invalid/node
Suites: nodistro
Components: main

Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm
Components: main
Enabled: no
EOF
cat > "$mixed/etc/sources.list.d/quorvel-src.sources" <<'EOF'
Types: deb-src
URIs: http://mirror.invalid/old
Suites: bookworm bookworm-updates
Components: main
EOF
echo 'deb http://mirror.invalid/debian bookworm main' > "$mixed/etc/sources.list.d/ignored.list.save"

FAKE_OFFERED=5.15.8+dfsg-11+deb12u3 deps "$mixed" qt_debian_revision >/dev/null 2>"$work/stderr" \
    || fail "the mixed machine: no revision taken: $(cat "$work/stderr")"
expected_list='deb-src [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian bookworm main
deb-src http://mirror.invalid/debian-security bookworm-security main'
expected_sources='Types: deb-src
URIs: http://mirror.invalid/debian
Suites: bookworm-updates
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7UxgWvHuQ
 -----END PGP PUBLIC KEY BLOCK-----'
made_list=$(cat "$mixed/cache/apt-deb-src/deb-src.list" 2>/dev/null)
made_sources=$(cat "$mixed/cache/apt-deb-src/parts/deb-src.sources" 2>/dev/null)
[ "$made_list" = "$expected_list" ] \
    || fail "one-line entries made:"$'\n'"$made_list"$'\n'"expected:"$'\n'"$expected_list"
[ "$made_sources" = "$expected_sources" ] \
    || fail "deb822 entries made:"$'\n'"$made_sources"$'\n'"expected:"$'\n'"$expected_sources"
[ ! -e "$mixed/etc/sources.list.d/quorvel-src.sources" ] \
    || fail "the deb-src entries an earlier version wrote are still there"
[ -f "$mixed/etc/sources.list.d/debian.sources" ] && [ -f "$mixed/etc/sources.list" ] \
    || fail "the machine's own sources were touched"

# ---------------------------------------------------------------- the upstream tarball
# Nothing is unpacked, let alone built, from an upstream tarball whose
# SHA-256 is not the pinned one, whether the archive gave it now or an
# earlier run left it; it is removed, so that the next run fetches it anew.
# The pinned one reaches dpkg-source (which, faked, unpacks nothing).
qt_dir=$(deps "$plain" qt_cache_dir 5.15.8+dfsg-11+deb12u3)
orig="$qt_dir/qtbase-opensource-src_5.15.8+dfsg.orig.tar.xz"
good_orig_sum=$(printf 'the pinned tarball' | sha256sum | cut -d' ' -f1)
# label | what the archive gives | what an earlier run left ("-": nothing) | unpacked?
while IFS='|' read -r label given left unpacked; do
    label=$(trim "$label") given=$(trim "$given") left=$(trim "$left") unpacked=$(trim "$unpacked")
    rm -rf "$plain/cache" && : > "$FAKE_CALLS"
    if [ "$left" != - ]; then
        mkdir -p "$qt_dir"
        echo "Format: 3.0 (quilt)" > "$qt_dir/qtbase-opensource-src_5.15.8+dfsg-11+deb12u3.dsc"
        printf '%s' "$left" > "$orig"
    fi
    FAKE_ORIG="$given" FAKE_OFFERED=5.15.8+dfsg-11+deb12u3 \
        deps "$plain" QT_ORIG_SHA256="$good_orig_sum" ensure_windows_qt >/dev/null 2>"$work/stderr"
    status=$?
    [ $status -ne 0 ] || fail "$label: Qt was taken as built"
    [ ! -f "$qt_dir/complete" ] || fail "$label: the build was marked complete"
    if [ "$unpacked" = yes ]; then
        grep -q "^dpkg-source" "$FAKE_CALLS" || fail "$label: the pinned tarball was not unpacked: $(cat "$work/stderr")"
        grep -q "dpkg-source could not unpack" "$work/stderr" \
            || fail "$label: the failure to unpack is not said: $(cat "$work/stderr")"
    else
        ! grep -q "^dpkg-source" "$FAKE_CALLS" || fail "$label: a tarball that is not the pinned one was unpacked"
        grep -qF "checksum mismatch: $orig has SHA-256 " "$work/stderr" \
            && grep -qF ", not the $good_orig_sum pinned" "$work/stderr" \
            || fail "$label: the mismatch is not said: $(cat "$work/stderr")"
        [ ! -e "$orig" ] || fail "$label: the tarball that is not the pinned one is kept"
    fi
done <<'EOF'
the archive gives the pinned one    | the pinned tarball | -                  | yes
the archive gives another           | another tarball    | -                  | no
an earlier run left another         | the pinned tarball | another tarball    | no
an earlier run left the pinned one  | another tarball    | the pinned tarball | yes
EOF

# ---------------------------------------------------------------- libvips from npm
# npm is given the system's CA store besides Node's own, unless the user
# named CAs of their own; the tarballs it packs take their names only once
# checked, and are unpacked side by side.
vips="$work/vips"
machine "$vips"
echo "-----BEGIN CERTIFICATE-----" > "$work/system-cas.crt"
vips_dir="$vips/cache/libvips-npm-1.3.3"
# label | NODE_EXTRA_CA_CERTS as the user has it ("-": unset) | what npm is given
while IFS='|' read -r label theirs given; do
    label=$(trim "$label") theirs=$(trim "$theirs") given=$(trim "$given")
    rm -rf "$vips/cache" && : > "$FAKE_CALLS"
    given=${given//@system@/$work/system-cas.crt}
    theirs_arg=(NODE_EXTRA_CA_CERTS="$theirs")
    [ "$theirs" = - ] && theirs_arg=(-NODE_EXTRA_CA_CERTS)
    deps "$vips" "${theirs_arg[@]}" SYSTEM_CA_BUNDLE="$work/system-cas.crt" VIPS_WIN_SHA256="$fake_win_sum" \
        VIPS_DEV_SHA256="$fake_dev_sum" ensure_windows_vips >/dev/null 2>"$work/stderr"
    status=$?
    [ $status -eq 0 ] || fail "$label: libvips not fetched (status $status): $(cat "$work/stderr")"
    [ -f "$vips_dir/complete" ] && [ -f "$vips_dir/win/lib/README" ] && [ -f "$vips_dir/dev/lib/README" ] \
        || fail "$label: the two packages are not unpacked side by side: $(ls -R "$vips_dir" 2>&1 | tr '\n' ' ')"
    [ "$(grep -c "^npm pack" "$FAKE_CALLS")" = 2 ] \
        && [ "$(grep "^npm pack" "$FAKE_CALLS" | grep -c -F " NODE_EXTRA_CA_CERTS=$given")" = 2 ] \
        || fail "$label: npm was not given $given: $(cat "$FAKE_CALLS")"
done <<'EOF'
the system's CAs    | -                  | @system@
the user's own CAs  | /their/own-cas.pem | /their/own-cas.pem
EOF

# npm fails (a proxy whose CA npm does not trust): the script stops with a
# line that says which package, npm's own words, and what to do; nothing
# takes a tarball's name. So does a tarball that is not the pinned one.
for case in "npm fails" "npm packs a tarball that is not the pinned one"; do
    rm -rf "$vips/cache" && : > "$FAKE_CALLS"
    if [ "$case" = "npm fails" ]; then
        FAKE_NPM=fails deps "$vips" ensure_windows_vips >/dev/null 2>"$work/stderr"
    else
        deps "$vips" VIPS_DEV_SHA256="$fake_dev_sum" ensure_windows_vips >/dev/null 2>"$work/stderr"
    fi
    status=$?
    [ $status -ne 0 ] || fail "$case: libvips was taken as fetched"
    [ ! -f "$vips_dir/complete" ] || fail "$case: marked complete"
    ! ls "$vips_dir"/sharp-libvips-*.tgz >/dev/null 2>&1 || fail "$case: a tarball took its name: $(ls "$vips_dir")"
    if [ "$case" = "npm fails" ]; then
        grep -q "npm could not fetch @img/sharp-libvips-win32-x64@1.3.3" "$work/stderr" \
            && grep -q "SELF_SIGNED_CERT_IN_CHAIN" "$work/stderr" \
            && grep -q "/usr/local/share/ca-certificates" "$work/stderr" \
            || fail "$case: the failure does not say what failed, npm's reason and what to do: $(cat "$work/stderr")"
    else
        grep -qF ", not the $pinned_win_sum pinned" "$work/stderr" \
            || fail "$case: the mismatch is not said: $(cat "$work/stderr")"
    fi
done

if [ $failures -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "windows_deps.sh: revisions, cache folders, deb-src entries, the tarball's pin and npm as expected"
