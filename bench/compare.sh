#!/usr/bin/env bash
# Speed / memory / output-quality comparison of quorvel_bench against a few
# common command-line resizers, on fixed picture sets built from Debian
# wallpaper packages.
#
# usage: bench/compare.sh [--quick] [--peers-only]
#   --quick       phone and real workloads only (no 99 MP files, no 500-file batch)
#   --peers-only  skip our program (handy while it does not build yet)
#
# Run from anywhere; paths are taken relative to the repository root.
# Corpora are cached in build/bench-corpora/ (delete it to rebuild them),
# scratch runs go to build/bench-run/, the table to build/bench-results.txt.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

QUICK=0
PEERS_ONLY=0
for arg in "$@"; do
    case "$arg" in
        --quick) QUICK=1 ;;
        --peers-only) PEERS_ONLY=1 ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown option '$arg'" >&2; exit 2 ;;
    esac
done

WIDTH=780
BUILD=$ROOT/build
OURS=$BUILD/quorvel_bench
CORP=$BUILD/bench-corpora
RUN=$BUILD/bench-run
RESULTS=$BUILD/bench-results.txt
PY=/usr/bin/python3          # the distro interpreter (python3-pil, python3-numpy)
BENCH=$ROOT/bench

log() { echo "[compare] $*" >&2; }

# ---------------------------------------------------------------- packages
need=()
for p in libvips-tools python3-pil python3-numpy imagemagick libjpeg-turbo-progs \
         mate-backgrounds lomiri-wallpapers-16.04 time; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        need+=("$p")
    fi
done
if ((${#need[@]})); then
    log "installing: ${need[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get install -y "${need[@]}" >&2
fi

# ---------------------------------------------------------------- our binary
if ((!PEERS_ONLY)) && [ ! -x "$OURS" ]; then
    log "build/quorvel_bench missing, building it"
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >&2
    cmake --build "$BUILD" -j2 --target quorvel_bench >&2
fi

# ---------------------------------------------------------------- corpora
mkdir -p "$CORP"

package_pictures() {
    dpkg -L mate-backgrounds lomiri-wallpapers-16.04 \
        | grep -Ei '\.(jpe?g|png)$' | sort -u \
        | while read -r f; do [ -f "$f" ] && echo "$f"; done
}

# list the pictures under a folder, sorted, NUL-free (corpus names have no newlines)
list_pictures() {
    find "$1" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort
}

# Builds corpus NAME once with fill_NAME into a scratch folder, then moves it
# into place; a corpus without its .complete mark is built again.
build_corpus() {   # <name>
    local dst=$CORP/$1 tmp=$CORP/$1.tmp
    [ -f "$dst/.complete" ] && return 0
    log "building corpus '$1'"
    rm -rf "$tmp" "$dst"
    mkdir -p "$tmp"
    "fill_$1" "$tmp"
    touch "$tmp/.complete"
    mv "$tmp" "$dst"
}

fill_real() {   # <tmp>: the package pictures as they are
    local tmp=$1
    package_pictures | while read -r f; do cp -L "$f" "$tmp/"; done
}

fill_phone() {   # <tmp>: phone-size photos, 4032x3024 Q92 4:2:0 baseline
    local tmp=$1
    package_pictures | grep -Ei '\.jpe?g$' | while read -r f; do
        local w h tw th
        w=$(vipsheader -f width "$f")
        h=$(vipsheader -f height "$f")
        if ((h > w)); then tw=3024; th=4032; else tw=4032; th=3024; fi
        vips thumbnail "$f" "$tmp/$(basename "$f")[Q=92,strip,subsample-mode=on,interlace=false]" \
            "$tw" --height "$th" --size force
    done
}

fill_huge() {   # <tmp>: 11500x8625 JPEG and RGBA PNG (takes a minute)
    local tmp=$1
    # a landscape photo from the phone set, stretched to ~99 MP
    local src=$CORP/phone/Dragonfly_by_Bolly.jpg
    [ -f "$src" ] || src=$(list_pictures "$CORP/phone" | head -n1)
    vips thumbnail "$src" "$tmp/base.v" 11500 --height 8625 --size force
    vips jpegsave "$tmp/base.v" "$tmp/huge_99mp.jpg" --Q 90 --strip --subsample-mode on
    # alpha: fully transparent 200 px border, inside a left-to-right ramp 64..255
    vips grey "$tmp/ramp.v" 11100 8225 --uchar
    vips linear "$tmp/ramp.v" "$tmp/ramp2.v" 0.75 64 --uchar
    vips embed "$tmp/ramp2.v" "$tmp/alpha.v" 200 200 11500 8625
    vips bandjoin "$tmp/base.v $tmp/alpha.v" "$tmp/rgba.v"
    vips pngsave "$tmp/rgba.v" "$tmp/huge_99mp_rgba.png" --compression 3
    rm -f "$tmp"/*.v
    mkdir -p "$tmp/jpeg" "$tmp/png"
    mv "$tmp/huge_99mp.jpg" "$tmp/jpeg/"
    mv "$tmp/huge_99mp_rgba.png" "$tmp/png/"
}

build_corpus real
build_corpus phone
((QUICK)) || build_corpus huge

N_PHONE=$(list_pictures "$CORP/phone" | wc -l)
N_REAL=$(list_pictures "$CORP/real" | wc -l)
N_REAL_PNG=$(list_pictures "$CORP/real" | grep -ci '\.png$' || true)

# ---------------------------------------------------------------- output
: > "$RESULTS"
say() { printf '%s\n' "$*" | tee -a "$RESULTS"; }

# results: WALL[wl/tool] (s, from /usr/bin/time), RSS[wl/tool] (MB), NOTE[wl/tool]
declare -A WALL RSS NOTE

# parse_time <file>: sets T_WALL (s) and T_RSS (MB) from `/usr/bin/time -v` output
parse_time() {
    T_WALL=$(awk '/Elapsed \(wall clock\)/ { n = split($NF, a, ":"); s = 0;
                  for (i = 1; i <= n; i++) s = s * 60 + a[i]; printf "%.2f", s }' "$1")
    T_RSS=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1")
}

# fresh_imgs <workload> <tool> <corpus dir>: prints the run dir with a new imgs/ copy
fresh_imgs() {
    local d=$RUN/$1/$2
    rm -rf "$d"
    mkdir -p "$d/imgs"
    cp -r "$3/." "$d/imgs/"
    rm -f "$d/imgs/.complete"
    echo "$d"
}

# timed <wl> <tool> <dir> <cmd...>: runs cmd under /usr/bin/time -v, records results
timed() {
    local wl=$1 tool=$2 dir=$3
    shift 3
    local tf=$dir/time.txt
    local status=0
    /usr/bin/time -v -o "$tf" "$@" > "$dir/stdout.txt" 2> "$dir/stderr.txt" || status=$?
    parse_time "$tf"
    WALL[$wl/$tool]=$T_WALL
    RSS[$wl/$tool]=$T_RSS
    if ((status)); then
        NOTE[$wl/$tool]="FAILED (exit $status, see ${dir#"$ROOT"/}/stderr.txt)"
        log "$wl/$tool failed with exit $status"
    fi
}

run_ours() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" ours "$2")
    timed "$1" ours "$d" "$OURS" "$d" "$WIDTH"
    local line
    line=$(grep -o 'quorvel_bench: wall_s=.*' "$d/stderr.txt" | tail -n1 || true)
    if [ -n "$line" ]; then
        NOTE[$1/ours]="${NOTE[$1/ours]:-}batch ${line#quorvel_bench: }"
    fi
}

run_vipsthumbnail() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" vipsthumbnail "$2")
    mkdir -p "$d/out"
    local files=()
    mapfile -t files < <(list_pictures "$d/imgs")
    timed "$1" vipsthumbnail "$d" vipsthumbnail --size "${WIDTH}x" \
        -o "$d/out/%s.jpg[Q=100,strip,background=255]" "${files[@]}"
}

run_pillow() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" pillow "$2")
    local files=()
    mapfile -t files < <(list_pictures "$d/imgs")
    timed "$1" pillow "$d" "$PY" "$BENCH/pillow_peer.py" "$d/out" "$WIDTH" "${files[@]}"
}

run_imagemagick() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" imagemagick "$2")
    mkdir -p "$d/out"
    local files=()
    mapfile -t files < <(list_pictures "$d/imgs")
    timed "$1" imagemagick "$d" mogrify -path "$d/out" -resize "${WIDTH}x" -quality 100 \
        -background white -alpha remove -format jpg "${files[@]}"
}

run_floor() {   # <wl> <corpus>: libjpeg-turbo decode at 1/2 scale, nothing else
    local d
    d=$(fresh_imgs "$1" floor "$2")
    local files=()
    mapfile -t files < <(list_pictures "$d/imgs" | grep -Ei '\.jpe?g$')
    timed "$1" floor "$d" bash -c 'for f in "$@"; do djpeg -scale 1/2 "$f" > /dev/null; done' \
        _ "${files[@]}"
}

# print_table <wl> <title> <tools...>
print_table() {
    local wl=$1 title=$2
    shift 2
    local base=${WALL[$wl/ours]:-}
    [ -n "${NOTE[$wl/ours]:-}" ] && [[ ${NOTE[$wl/ours]} == FAILED* ]] && base=""
    say ""
    say "== $wl: $title"
    say "$(printf '%-14s %9s  %-24s %12s  %s' tool wall_s 'vs ours' peak_rss_mb notes)"
    local t ratio
    for t in "$@"; do
        [ -n "${WALL[$wl/$t]:-}" ] || continue
        if [ "$t" = ours ]; then
            ratio="-"
        elif [ -n "$base" ] && awk -v b="$base" 'BEGIN { exit !(b > 0) }'; then
            ratio=$(awk -v a="${WALL[$wl/$t]}" -v b="$base" -v n="$t" \
                'BEGIN { printf "%s/ours %.2fx", n, a / b }')
        else
            ratio="n/a"
        fi
        say "$(printf '%-14s %9s  %-24s %12s  %s' "$t" "${WALL[$wl/$t]}" "$ratio" \
            "${RSS[$wl/$t]}" "${NOTE[$wl/$t]:-}")"
    done
}

# quality_line <imgs> <outdir> : prints the summary of bench/quality.py
quality_line() {
    local q
    if [ ! -d "$2" ]; then
        echo "no output folder"
        return 0
    fi
    q=$("$PY" "$BENCH/quality.py" "$1" "$2" "$WIDTH" 2>&1 | tee "$2.quality.txt" | tail -n1) || true
    q=${q#quality: }
    echo "$q"
}

print_quality() {   # <wl> <corpus>
    local wl=$1 corpus=$2 t dir out
    say "   quality vs full-decode LANCZOS reference (exact = size matches w x (h*$WIDTH/w)):"
    for t in ours vipsthumbnail pillow imagemagick; do
        [ -n "${WALL[$wl/$t]:-}" ] || continue
        dir=$RUN/$wl/$t
        if [ "$t" = ours ]; then out=$dir/output_imgs; else out=$dir/out; fi
        say "$(printf '   %-14s %s' "$t" "$(quality_line "$corpus" "$out")")"
    done
}

# ---------------------------------------------------------------- header
say "quorvel bench  $(date -u '+%Y-%m-%d %H:%M UTC')  width=$WIDTH  $( ((QUICK)) && echo quick || echo full )"
say "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
say "peers: $(vips --version), Pillow $("$PY" -c 'import PIL; print(PIL.__version__)'), $(convert -version | head -n1 | awk '{print $2, $3, $4}'), djpeg $(djpeg -version 2>&1 | head -n1 | awk '{print $3}')"
say "corpora: phone=$N_PHONE JPEGs (4032x3024 / 3024x4032 Q92), real=$N_REAL files ($N_REAL_PNG PNG)"
say "wall_s and peak_rss_mb are /usr/bin/time -v figures for the whole process (one run each);"
say "'batch' notes are quorvel_bench's own timing of run_batch()."

TOOLS=(ours vipsthumbnail pillow imagemagick)
((PEERS_ONLY)) && TOOLS=(vipsthumbnail pillow imagemagick)

run_tools() {   # <wl> <corpus> <tools...>
    local wl=$1 corpus=$2 t
    shift 2
    for t in "$@"; do
        log "$wl: $t"
        "run_$t" "$wl" "$corpus"
    done
}

# ---------------------------------------------------------------- speed
run_tools phone "$CORP/phone" "${TOOLS[@]}" floor
print_table phone "$N_PHONE phone-size JPEGs -> ${WIDTH}px" "${TOOLS[@]}" floor
say "   (floor = djpeg -scale 1/2 of every file to /dev/null, one process per file)"
print_quality phone "$CORP/phone"

run_tools real "$CORP/real" "${TOOLS[@]}"
print_table real "$N_REAL wallpapers as shipped (JPEG + PNG) -> ${WIDTH}px" "${TOOLS[@]}"
print_quality real "$CORP/real"

# ---------------------------------------------------------------- memory
if ((!QUICK)); then
    MEM_TOOLS=(ours vipsthumbnail pillow)
    ((PEERS_ONLY)) && MEM_TOOLS=(vipsthumbnail pillow)

    run_tools huge_jpeg "$CORP/huge/jpeg" "${MEM_TOOLS[@]}"
    print_table huge_jpeg "one 11500x8625 JPEG (99 MP, Q90)" "${MEM_TOOLS[@]}"

    run_tools huge_png "$CORP/huge/png" "${MEM_TOOLS[@]}"
    print_table huge_png "one 11500x8625 RGBA PNG (99 MP, alpha ramp + transparent border)" "${MEM_TOOLS[@]}"

    if ((!PEERS_ONLY)); then
        # batches of phone pictures spread over copy1..copyN sub-folders
        mapfile -t PHONE_FILES < <(list_pictures "$CORP/phone")
        make_batch() {   # <wl> <count>
            local d=$RUN/$1/ours i c
            rm -rf "$d"
            mkdir -p "$d/imgs"
            for ((i = 0; i < $2; i++)); do
                c=$((i / ${#PHONE_FILES[@]} + 1))
                mkdir -p "$d/imgs/copy$c"
                cp "${PHONE_FILES[i % ${#PHONE_FILES[@]}]}" "$d/imgs/copy$c/"
            done
            echo "$d"
        }
        for n in 50 500; do
            wl=batch$n
            log "$wl: ours"
            d=$(make_batch "$wl" "$n")
            timed "$wl" ours "$d" "$OURS" "$d" "$WIDTH"
            line=$(grep -o 'quorvel_bench: wall_s=.*' "$d/stderr.txt" | tail -n1 || true)
            [ -n "$line" ] && NOTE[$wl/ours]="${NOTE[$wl/ours]:-}batch ${line#quorvel_bench: }"
            outs=$(find "$d/output_imgs" -type f 2>/dev/null | wc -l)
            NOTE[$wl/ours]="${NOTE[$wl/ours]:-} outputs=$outs"
        done
        say ""
        say "== batch size: phone pictures in copy1..copyN sub-folders (ours only)"
        say "$(printf '%-14s %9s  %12s  %s' files wall_s peak_rss_mb notes)"
        for n in 50 500; do
            say "$(printf '%-14s %9s  %12s  %s' "$n" "${WALL[batch$n/ours]}" \
                "${RSS[batch$n/ours]}" "${NOTE[batch$n/ours]:-}")"
        done
        say "$(awk -v a="${RSS[batch500/ours]}" -v b="${RSS[batch50/ours]}" \
            'BEGIN { if (b > 0) printf "peak RSS 500-file / 50-file: %.2fx", a / b;
                     else print "peak RSS ratio: n/a" }')"
    fi
fi

say ""
say "results written to ${RESULTS#"$ROOT"/}"
