#!/usr/bin/env bash
# Builds the benchmark's picture sets into build/bench-corpora/ and checks
# every file of them against bench/corpus.sha256, which is committed, so
# that every run measures exactly the same files.
#
# usage: bench/corpus.sh [--record] [SET...]
#   SET  one or more of (default: all four)
#     real        the JPEGs and PNGs of two Debian wallpaper packages, as shipped
#     phone       each JPEG of those at phone size: 4032x3024 (3024x4032 when
#                 upright), Q92, 4:2:0, baseline
#     huge        one 11500x8625 JPEG and one RGBA PNG, stretched from a phone
#                 picture (takes a minute)
#     interlaced  4 copies of one 13000x13000 16-bit RGBA Adam7 PNG of ~2 MB
#   A set already built is checked: every file the manifest lists for it,
#   with its checksum, and no other file. A set that does not match is built
#   again, and the new one checked in turn; when that one does not match
#   either (made from other package versions or another libvips, most
#   likely: the manifest names the ones it was made with), it is set aside as
#   build/bench-corpora/SET.rejected and the script fails, since figures from
#   it would not compare with bench/README.md's.
#   --record   instead of refusing, write the new checksums and versions of
#              the named sets into bench/corpus.sha256, to be committed with
#              new figures
#
# The generated sets are made by libvips from the package pictures alone,
# with no metadata kept: the same versions make the same bytes.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ALL_SETS=(real phone huge interlaced)
PACKAGES=(mate-backgrounds lomiri-wallpapers-16.04)
RECORD=0
SETS=()
while (($#)); do
    case "$1" in
        --record) RECORD=1 ;;
        -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "corpus.sh: unknown option '$1'" >&2; exit 2 ;;
        *) [[ " ${ALL_SETS[*]} " == *" $1 "* ]] \
               || { echo "corpus.sh: unknown set '$1' (known: ${ALL_SETS[*]})" >&2; exit 2; }
           SETS+=("$1") ;;
    esac
    shift
done
((${#SETS[@]})) || SETS=("${ALL_SETS[@]}")

command -v vips > /dev/null && dpkg-query -W "${PACKAGES[@]}" > /dev/null 2>&1 \
    || { echo "corpus.sh: libvips-tools or the wallpaper packages are missing; run bench/setup.sh" >&2; exit 2; }
mkdir -p "$CORP"

# ---------------------------------------------------------------- the manifest
# "<sha256>  <set>/<path in the set>" lines, sorted by path, below comment
# lines; "# <set> made with: ..." names the versions each set was made from.

made_with() {   # <set>: the versions the set is made from, here
    local pkgs vips_version
    pkgs=$(dpkg-query -W -f='${Package} ${Version}, ' "${PACKAGES[@]}")
    vips_version=$(vips --version)
    case "$1" in
        real) echo "${pkgs%, }" ;;
        phone|huge) echo "$pkgs$vips_version" ;;
        interlaced) echo "$vips_version" ;;
    esac
}

manifest_lines() {   # <set>: its checksum lines in the manifest
    [ -f "$MANIFEST" ] || return 0
    grep -E "^[0-9a-f]{64}  $1/" "$MANIFEST" || true
}

hash_set() {   # <set> <dir>: checksum lines of every file under dir, as the manifest has them
    (cd "$2" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' '\0' \
        | xargs -0 -r sha256sum -- | sed "s|^\([0-9a-f]\{64\}\)  |\1  $1/|")
}

# check_set <set> <dir>: prints what differs from the manifest, one line a
# file; fails when anything does
check_set() {
    local want
    want=$(manifest_lines "$1")
    if [ -z "$want" ]; then
        echo "bench/corpus.sha256 has no checksums for '$1'"
        return 1
    fi
    awk 'NR == FNR { want[substr($0, 67)] = substr($0, 1, 64); next }
         { have[substr($0, 67)] = substr($0, 1, 64) }
         END {
             for (f in want)
                 if (!(f in have)) { print "missing: " f; bad = 1 }
                 else if (want[f] != have[f]) { print "differs: " f; bad = 1 }
             for (f in have) if (!(f in want)) { print "not listed: " f; bad = 1 }
             exit bad }' <(printf '%s\n' "$want") <(hash_set "$1" "$2")
}

# record <set> <dir>: the set's checksums and versions into the manifest
record() {
    local tmp=$MANIFEST.tmp
    {
        echo "# Checksums of the benchmark's picture sets, in build/bench-corpora/: bench/corpus.sh"
        echo "# builds them and checks them against this list (--record rewrites a set's lines)."
        local s
        for s in "${ALL_SETS[@]}"; do
            if [ "$s" = "$1" ]; then
                echo "# $s made with: $(made_with "$s")"
            elif [ -f "$MANIFEST" ]; then
                grep "^# $s made with: " "$MANIFEST" || true
            fi
        done
        {
            [ -f "$MANIFEST" ] && grep -E '^[0-9a-f]{64}  ' "$MANIFEST" | grep -vE "^[0-9a-f]{64}  $1/" || true
            hash_set "$1" "$2"
        } | LC_ALL=C sort -k2
    } > "$tmp"
    mv "$tmp" "$MANIFEST"
    log "recorded the checksums of '$1' in ${MANIFEST#"$ROOT"/}: commit it"
}

# ---------------------------------------------------------------- the sets
package_pictures() {
    dpkg -L "${PACKAGES[@]}" | grep -Ei '\.(jpe?g|png)$' | LC_ALL=C sort -u \
        | while read -r f; do [ -f "$f" ] && echo "$f"; done
}

fill_real() {   # <dir>: the package pictures as they are
    package_pictures | while read -r f; do cp -L "$f" "$1/"; done
}

fill_phone() {   # <dir>: phone-size photos, 4032x3024 Q92 4:2:0 baseline
    local f w h tw th
    package_pictures | grep -Ei '\.jpe?g$' | while read -r f; do
        w=$(vipsheader -f width "$f")
        h=$(vipsheader -f height "$f")
        if ((h > w)); then tw=3024; th=4032; else tw=4032; th=3024; fi
        vips thumbnail "$f" "$1/$(basename "$f")[Q=92,strip,subsample-mode=on,interlace=false]" \
            "$tw" --height "$th" --size force
    done
}

fill_huge() {   # <dir>: 11500x8625 JPEG and RGBA PNG
    local d=$1
    # a landscape photo from the phone set, stretched to ~99 MP
    local src=$CORP/phone/Dragonfly_by_Bolly.jpg
    [ -f "$src" ] || src=$(list_pictures "$CORP/phone" | head -n1)
    vips thumbnail "$src" "$d/base.v" 11500 --height 8625 --size force
    # alpha: fully transparent 200 px border, inside a left-to-right ramp 64..255
    vips grey "$d/ramp.v" 11100 8225 --uchar
    vips linear "$d/ramp.v" "$d/ramp2.v" 0.75 64 --uchar
    vips embed "$d/ramp2.v" "$d/alpha.v" 200 200 11500 8625
    vips bandjoin "$d/base.v $d/alpha.v" "$d/rgba.v"
    mkdir -p "$d/jpeg" "$d/png"
    vips jpegsave "$d/base.v" "$d/jpeg/huge_99mp.jpg" --Q 90 --strip --subsample-mode on
    vips pngsave "$d/rgba.v" "$d/png/huge_99mp_rgba.png" --compression 3 --strip
    rm -f "$d"/*.v
}

fill_interlaced() {   # <dir>: 4 copies of a 13000x13000 16-bit RGBA Adam7 PNG
    local d=$1 i
    # every row one colour, a top-to-bottom gradient in each band (alpha
    # 65535 down to 35535), so that deflate packs the 1.35 GB of samples
    # into about 2 MB
    vips grey "$d/row.v" 13000 1
    vips rot "$d/row.v" "$d/col.v" d90
    vips linear "$d/col.v" "$d/r.v" 60000 2000
    vips linear "$d/col.v" "$d/g.v" -- -50000 60000
    vips linear "$d/col.v" "$d/b.v" 0 40000
    vips linear "$d/col.v" "$d/a.v" -- -30000 65535
    vips bandjoin "$d/r.v $d/g.v $d/b.v $d/a.v" "$d/rgba.v"
    vips cast "$d/rgba.v" "$d/rgba16.v" ushort
    vips copy "$d/rgba16.v" "$d/column.v" --interpretation rgb16
    vips replicate "$d/column.v" "$d/big_1.png[interlace,compression=9,filter=up,strip]" 13000 1
    rm -f "$d"/*.v
    # IHDR: 13000 x 13000, bit depth 16, colour type 6 (RGBA), interlace 1 (Adam7)
    "$PY" "$BENCH/png_header.py" "$d/big_1.png" 13000 13000 16 6 1
    for i in 2 3 4; do cp "$d/big_1.png" "$d/big_$i.png"; done
}

# ensure <set>: the set in place and matching the manifest, or the script fails
ensure() {
    local name=$1 dst=$CORP/$1 tmp=$CORP/$1.tmp problems
    if [ -d "$dst" ]; then
        if problems=$(check_set "$name" "$dst"); then
            log "'$name' matches ${MANIFEST#"$ROOT"/} ($(manifest_lines "$name" | wc -l) files)"
            return 0
        fi
        log "'$name' does not match ${MANIFEST#"$ROOT"/}, building it again:"
        head -n5 <<< "$problems" | sed 's/^/    /' >&2
        rm -rf "$dst"
    fi
    log "building '$name'"
    rm -rf "$tmp"
    mkdir -p "$tmp"
    "fill_$name" "$tmp"
    if problems=$(check_set "$name" "$tmp"); then
        mv "$tmp" "$dst"
        log "'$name' built and matches ${MANIFEST#"$ROOT"/}"
        return 0
    fi
    if ((RECORD)); then
        record "$name" "$tmp"
        mv "$tmp" "$dst"
        return 0
    fi
    rm -rf "$dst.rejected"
    mv "$tmp" "$dst.rejected"
    {
        echo "corpus.sh: '$name' as built here does not match ${MANIFEST#"$ROOT"/}:"
        head -n10 <<< "$problems" | sed 's/^/    /'
        echo "  the manifest's was made with: $(grep "^# $name made with: " "$MANIFEST" 2>/dev/null \
            | sed 's/^# [a-z]* made with: //' || true)"
        echo "  this machine has:             $(made_with "$name")"
        echo "  It is kept in ${dst#"$ROOT"/}.rejected. Figures from it would not compare with the"
        echo "  ones in bench/README.md; bench/corpus.sh --record $name records its checksums, to commit with new figures."
    } >&2
    exit 1
}

# (ensure runs inside if, not after &&: a function called in an && list runs without set -e)
want() { [[ " ${SETS[*]} " == *" $1 "* ]]; }
if want real; then ensure real; fi
# huge is made from the phone pictures
if want phone || want huge; then ensure phone; fi
if want huge; then ensure huge; fi
if want interlaced; then ensure interlaced; fi
