#!/usr/bin/env bash
# What scripts/windows_deps.sh decides before it fetches anything, without the
# network: which Debian revision of qtbase it takes, the folder its build is
# kept in, and the deb-src entries it makes from the machine's deb entries.
# A fake apt-get and apt-cache on PATH stand for the archive, a fake compiler
# for MinGW-w64, and an apt configuration of the test's own (APT_CONFIG) for
# the machine's sources.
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
# apt-get update marks the index folder it was given; nothing else is needed.
cat > "$work/bin/apt-get" <<'EOF'
#!/bin/bash
lists=""
for arg; do
    case "$arg" in Dir::State::Lists=*) lists=${arg#*=} ;; esac
done
for arg; do
    [ "$arg" = update ] && [ -n "$lists" ] && touch "$lists/updated"
done
exit 0
EOF
# apt-cache showsrc offers $FAKE_OFFERED, as apt does: only through deb-src
# entries it was given, and only once their index was fetched.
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
for version in $FAKE_OFFERED; do
    printf 'Package: qtbase-opensource-src\nBinary: libqt5core5a\nVersion: %s\n\n' "$version"
done
EOF
cat > "$work/bin/x86_64-w64-mingw32-g++-posix" <<'EOF'
#!/bin/sh
echo "x86_64-w64-mingw32-g++-posix (GCC) 12-posix"
EOF
chmod +x "$work/bin"/*

# A machine's apt sources, under $1: etc/sources.list, etc/sources.list.d/.
machine() {  # <folder>
    mkdir -p "$1/etc/sources.list.d"
    printf 'Dir::Etc::sourcelist "%s";\nDir::Etc::sourceparts "%s";\n' \
        "$1/etc/sources.list" "$1/etc/sources.list.d" > "$1/apt.conf"
}

# Runs windows_deps.sh's function in a shell of its own, on the machine
# under <folder>, with the fakes first on PATH.
deps() {  # <folder> <function> [arguments...]
    local folder=$1
    shift
    (
        export PATH="$work/bin:$PATH" APT_CONFIG="$folder/apt.conf" QUORVEL_CACHE="$folder/cache"
        source "$root/scripts/windows_deps.sh"
        # shellcheck disable=SC2317  # called by the functions sourced above
        debian_codename() { echo bookworm; }
        "$@"
    )
}

# ---------------------------------------------------------------- the revision
# A machine with Debian's entries, as a fresh Debian 12 has them.
plain="$work/plain"
machine "$plain"
cat > "$plain/etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: http://mirror.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF

# offered (in the archive's order) | taken, or "fails" when none may be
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
EOF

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

if [ $failures -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "windows_deps.sh: revisions, cache folders and deb-src entries as expected"
