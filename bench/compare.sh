#!/usr/bin/env bash
# Speed / memory / output-quality comparison of quorvel_bench against a few
# common resizers (command-line tools, a Pillow script, a sharp script), on
# fixed picture sets built from Debian wallpaper packages, beside two-core
# floors: decode only, and decode plus the output's encode.
#
# usage: bench/compare.sh [--quick] [--only LIST] [--peers-only | --ours-only] [--wait-quiet S]
#   --quick       phone and real workloads only (same as --only phone,real)
#   --only LIST   comma-separated workloads, from: phone real huge batch walk interlaced sync
#                 (phone and real include their floors and output bytes; sync is
#                 the time the batch thread spends in fsync, on the phone set)
#   --peers-only  skip our program (handy while it does not build yet)
#   --ours-only   our program and the floors, no other tools
#   --wait-quiet S  before each timed run, wait up to S seconds for the rest of
#                 the machine to fall below a tenth of a core (shared machines)
#
# Run from anywhere; paths are taken relative to the repository root.
# Corpora are cached in build/bench-corpora/ (delete it to rebuild them),
# scratch runs go to build/bench-run/, the table to build/bench-results.txt.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

ALL_WORKLOADS=(phone real huge batch walk interlaced sync)
WORKLOADS=("${ALL_WORKLOADS[@]}")
PEERS_ONLY=0
OURS_ONLY=0
QUIET_WAIT=0
set_only() {   # <comma-separated list>
    local w k ok
    IFS=, read -r -a WORKLOADS <<< "$1"
    for w in "${WORKLOADS[@]}"; do
        ok=0
        for k in "${ALL_WORKLOADS[@]}"; do [ "$w" = "$k" ] && ok=1; done
        if ((!ok)); then
            echo "compare.sh: unknown workload '$w' (known: ${ALL_WORKLOADS[*]})" >&2
            exit 2
        fi
    done
}
while (($#)); do
    case "$1" in
        --quick) WORKLOADS=(phone real) ;;
        --only) [ $# -ge 2 ] || { echo "compare.sh: --only needs a list" >&2; exit 2; }
                set_only "$2"; shift ;;
        --only=*) set_only "${1#--only=}" ;;
        --peers-only) PEERS_ONLY=1 ;;
        --ours-only) OURS_ONLY=1 ;;
        --wait-quiet) [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "compare.sh: --wait-quiet needs seconds" >&2; exit 2; }
                      QUIET_WAIT=$2; shift ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
    shift
done
if ((PEERS_ONLY && OURS_ONLY)); then
    echo "compare.sh: --peers-only and --ours-only exclude each other" >&2
    exit 2
fi

# want <workload>: whether this run includes it
want() {
    local w
    for w in "${WORKLOADS[@]}"; do [ "$w" = "$1" ] && return 0; done
    return 1
}

WIDTH=780
BUILD=$ROOT/build
OURS=$BUILD/quorvel_bench
CORP=$BUILD/bench-corpora
RUN=$BUILD/bench-run
RESULTS=$BUILD/bench-results.txt
PY=/usr/bin/python3          # the distro interpreter (python3-pil, python3-numpy)
BENCH=$ROOT/bench
FLOOR_TOOL=$BUILD/bench-tools/decode_floor
FLOOR_RUNS=3                 # side-by-side runs of the two lanes; the fastest counts
SHARP_DIR=$BUILD/bench-tools/sharp   # npm install sharp goes here, never into the program
SYNC_RUNS=3                  # runs of the phone set under perf trace for the sync workload
WALK_TIMEOUT=${WALK_TIMEOUT:-600}   # seconds allowed for each walk run
WALK_RUNS=3                  # runs of each walk size

log() { echo "[compare] $*" >&2; }

# ---------------------------------------------------------------- tools
setup_args=()
((OURS_ONLY)) && setup_args+=(--ours-only)
((PEERS_ONLY)) && setup_args+=(--peers-only)
"$BENCH/setup.sh" "${setup_args[@]}"
SHARP_VERSION=""
if ((!OURS_ONLY)) && [ -d "$SHARP_DIR/node_modules/sharp" ]; then
    SHARP_VERSION=$(NODE_PATH="$SHARP_DIR/node_modules" node -e \
        "const s = require('sharp'); console.log('sharp ' + s.versions.sharp + ' (libvips ' + s.versions.vips + ')')")
fi

# ---------------------------------------------------------------- corpora
# built once into build/bench-corpora/ and checked against bench/corpus.sha256
# every time; huge and batch are made from the phone pictures
sets=()
want real && sets+=(real)
{ want phone || want huge || want batch || want sync; } && sets+=(phone)
want huge && sets+=(huge)
want interlaced && sets+=(interlaced)
((${#sets[@]} == 0)) || "$BENCH/corpus.sh" "${sets[@]}"

list_pictures() {
    find "$1" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort
}

count_in() {   # <dir> [<grep -E pattern>]: pictures under dir (0 when missing)
    [ -d "$1" ] || { echo 0; return; }
    list_pictures "$1" | grep -cEi "${2:-.}" || true
}
N_PHONE=$(count_in "$CORP/phone")
N_REAL=$(count_in "$CORP/real")
N_REAL_PNG=$(count_in "$CORP/real" '\.png$')

# ---------------------------------------------------------------- output
: > "$RESULTS"
say() { printf '%s\n' "$*" | tee -a "$RESULTS"; }

# results: WALL[wl/tool] (s, from /usr/bin/time), RSS[wl/tool] (MB), NOTE[wl/tool],
# BATCH[wl] (quorvel_bench's own run_batch() seconds), FLOOR[wl] (floor.py's key=value line)
# OTHER[wl/tool] (CPU seconds the rest of the machine used during that run)
declare -A WALL RSS NOTE BATCH FLOOR OTHER

# kv <key> <line>: the value of key=value in a line of such fields
kv() {
    awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) {
                         print substr($i, length(k) + 2); exit } }' <<< "$2"
}

# ratio <a> <b>: a / b with two decimals, n/a when b is missing or 0
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b + 0 > 0) printf "%.2fx", a / b; else print "n/a" }'
}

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

# shellcheck source=bench/machine.sh
. "$ROOT/bench/machine.sh"

# other_cpu <ticks before> <ticks after> <time file>: CPU seconds the rest of
# the machine used meanwhile (all busy time minus the timed command's own)
other_cpu() {
    awk -v b0="$1" -v b1="$2" -v tick="$TICK" -F': ' '
        /User time \(seconds\)|System time \(seconds\)/ { own += $2 }
        END { o = (b1 - b0) / tick - own; if (o < 0) o = 0; printf "%.2f", o }' "$3"
}

# settle: with --wait-quiet, waits for a quiet machine (see machine.sh)
settle() {
    wait_quiet || log "the machine is still busy after ${QUIET_WAIT} s; measuring anyway"
}

# timed <wl> <tool> <dir> <cmd...>: runs cmd under /usr/bin/time -v, records results
timed() {
    local wl=$1 tool=$2 dir=$3
    shift 3
    local tf=$dir/time.txt
    local status=0 b0 b1
    settle
    b0=$(busy_ticks)
    /usr/bin/time -v -o "$tf" "$@" > "$dir/stdout.txt" 2> "$dir/stderr.txt" || status=$?
    b1=$(busy_ticks)
    parse_time "$tf"
    WALL[$wl/$tool]=$T_WALL
    RSS[$wl/$tool]=$T_RSS
    OTHER[$wl/$tool]=$(other_cpu "$b0" "$b1" "$tf")
    if ((status)); then
        NOTE[$wl/$tool]="FAILED (exit $status, see ${dir#"$ROOT"/}/stderr.txt)"
        log "$wl/$tool failed with exit $status"
    fi
}

# batch_note <wl> <dir>: notes quorvel_bench's own timing line
batch_note() {
    local line
    line=$(grep -o 'quorvel_bench: wall_s=.*' "$2/stderr.txt" | tail -n1 || true)
    if [ -n "$line" ]; then
        NOTE[$1/ours]="${NOTE[$1/ours]:-}batch ${line#quorvel_bench: }"
        BATCH[$1]=$(kv wall_s "$line")
    fi
}

run_ours() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" ours "$2")
    timed "$1" ours "$d" "$OURS" "$d" "$WIDTH"
    batch_note "$1" "$d"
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

# sharp as a web developer would use it (bench/sharp_peer.js), with its
# defaults (JPEG shrink-on-load as far as it goes) and with fastShrinkOnLoad off
run_sharp() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" sharp "$2")
    timed "$1" sharp "$d" env NODE_PATH="$SHARP_DIR/node_modules" node "$BENCH/sharp_peer.js" \
        "$d/imgs" "$d/out" "$WIDTH"
}

run_sharp_noshrink() {   # <wl> <corpus>
    local d
    d=$(fresh_imgs "$1" sharp_noshrink "$2")
    timed "$1" sharp_noshrink "$d" env NODE_PATH="$SHARP_DIR/node_modules" node "$BENCH/sharp_peer.js" \
        --no-fast-shrink "$d/imgs" "$d/out" "$WIDTH"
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

# Two-core floors (bench/floor.py, bench/decode_floor.c): every file
# decoded once, JPEGs at the batch's DCT scale, PNGs as their IDAT inflate
# only, in two balanced lanes side by side; fastest of FLOOR_RUNS runs.
# "floor" decodes only; "floor_enc" also encodes each output at its final
# size as the batch does (from a JPEG q100 4:4:4, from a PNG q75 4:2:0,
# optimised tables), from final pixels that bench/final_pixels.py makes once
# per corpus, untimed.
run_floor() {   # <wl> <corpus>
    floor_run "$1" "$2" floor --djpeg
}

run_floor_enc() {   # <wl> <corpus>
    local pixels=$CORP/$(basename "$2").pixels$WIDTH
    if [ ! -f "$pixels/.complete" ]; then
        log "making the final pixels of ${2#"$ROOT"/} (once, untimed)"
        rm -rf "$pixels"
        "$PY" "$BENCH/final_pixels.py" "$2" "$pixels" "$WIDTH" >&2 && touch "$pixels/.complete"
    fi
    floor_run "$1" "$2" floor_enc --encode "$pixels"
}

floor_run() {   # <wl> <corpus> <name> <floor.py options...>
    local wl=$1 corpus=$2 name=$3
    shift 3
    local d=$RUN/$wl/$name status=0 line
    rm -rf "$d"
    mkdir -p "$d"
    settle
    "$PY" "$BENCH/floor.py" --width "$WIDTH" --runs "$FLOOR_RUNS" "$@" \
        "$FLOOR_TOOL" "$d" "$corpus" > "$d/floor.txt" 2> "$d/stderr.txt" || status=$?
    line=$(grep '^floor: ' "$d/floor.txt" | tail -n1 || true)
    if ((status)) || [ -z "$line" ]; then
        NOTE[$wl/$name]="FAILED (exit $status, see ${d#"$ROOT"/}/stderr.txt)"
        log "$wl/$name failed with exit $status"
        return 0
    fi
    FLOOR[$wl/$name]=${line#floor: }
    WALL[$wl/$name]=$(kv wall_s "$line")
    RSS[$wl/$name]=$(kv peak_rss_mb "$line")
    OTHER[$wl/$name]=$(kv other_cpu_s "$line")
    NOTE[$wl/$name]="two lanes side by side, fastest of $(kv runs "$line")"
}

# print_table <wl> <title> <tools...>
print_table() {
    local wl=$1 title=$2
    shift 2
    local base=${WALL[$wl/ours]:-}
    [ -n "${NOTE[$wl/ours]:-}" ] && [[ ${NOTE[$wl/ours]} == FAILED* ]] && base=""
    say ""
    say "== $wl: $title"
    say "$(printf '%-14s %9s  %-24s %12s %12s  %s' tool wall_s 'vs ours' peak_rss_mb other_cpu_s notes)"
    local t r
    for t in "$@"; do
        [ -n "${WALL[$wl/$t]:-}${NOTE[$wl/$t]:-}" ] || continue
        if [ "$t" = ours ]; then
            r="-"
        elif [ "$t" = floor ] || [ "$t" = floor_enc ]; then
            r="ours/$t $(ratio "$base" "${WALL[$wl/$t]:-}")"
        else
            r="$t/ours $(ratio "${WALL[$wl/$t]:-}" "$base")"
        fi
        say "$(printf '%-14s %9s  %-24s %12s %12s  %s' "$t" "${WALL[$wl/$t]:-}" "$r" \
            "${RSS[$wl/$t]:-}" "${OTHER[$wl/$t]:-}" "${NOTE[$wl/$t]:-}")"
    done
}

# print_floor <wl> <name> <title> [goal]: a floor's details and our ratios to it
print_floor() {
    local wl=$1 name=$2 title=$3 goal=${4:-} f=${FLOOR[$1/$2]:-}
    if [ -z "$f" ]; then
        say "   $title: ${NOTE[$wl/$name]:-not run}"
        return 0
    fi
    say "   $title: $(kv wall_s "$f") s = fastest of $(kv runs "$f") runs of two lanes side by side ($(kv all_runs_s "$f" | sed 's#/# / #g') s)" \
        "(lanes $(kv lane_s "$f" | sed 's#/# / #') s; all files in one lane: $(kv one_lane_s "$f") s)"
    say "      decodes $(kv jpeg "$f") JPEGs at DCT scale $(kv scales "$f" | sed 's/:/ x/g; s/,/, /g')" \
        "and inflates the IDAT of $(kv png "$f") PNGs; lanes balanced by measured per-file cost"
    if [ "$(kv encode "$f")" = 1 ]; then
        say "      then encodes every output at ${WIDTH} px wide as the batch does (from a JPEG q100 4:4:4, from a PNG" \
            "q75 4:2:0; optimised tables):" \
            "$(kv encoded_bytes "$f") B, from final pixels made beforehand"
    fi
    if [ -n "$(kv djpeg_one_lane_s "$f")" ]; then
        say "      djpeg -scale 1/N, one process per JPEG, one lane: $(kv djpeg_one_lane_s "$f") s;" \
            "the same JPEGs in one decode_floor process: $(kv jpeg_one_lane_s "$f") s"
    fi
    if [ -n "${WALL[$wl/ours]:-}" ]; then
        say "   ours / $name: $(ratio "${WALL[$wl/ours]}" "$(kv wall_s "$f")") whole process," \
            "$(ratio "${BATCH[$wl]:-}" "$(kv wall_s "$f")") run_batch() only${goal:+   (goal: <= $goal)}"
    fi
}

# print_sharp <wl> [goal]: our time against sharp's, with its defaults and without shrink-on-load
print_sharp() {
    local wl=$1 goal=${2:-}
    [ -n "${WALL[$wl/ours]:-}" ] && [ -n "${WALL[$wl/sharp]:-}" ] || return 0
    say "   ours / sharp (defaults): $(ratio "${WALL[$wl/ours]}" "${WALL[$wl/sharp]}")${goal:+ (goal: <= $goal)};" \
        "ours / sharp (fastShrinkOnLoad off): $(ratio "${WALL[$wl/ours]}" "${WALL[$wl/sharp_noshrink]:-}")"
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

out_dir() {   # <wl> <tool>: where that tool's outputs are
    if [ "$2" = ours ]; then echo "$RUN/$1/ours/output_imgs"; else echo "$RUN/$1/$2/out"; fi
}

print_quality() {   # <wl> <corpus>
    local wl=$1 corpus=$2 t
    say "   quality vs full-decode LANCZOS reference (exact = size matches w x (h*$WIDTH/w)):"
    for t in ours vipsthumbnail sharp sharp_noshrink pillow imagemagick; do
        [ -n "${WALL[$wl/$t]:-}" ] || continue
        say "$(printf '   %-14s %s' "$t" "$(quality_line "$corpus" "$(out_dir "$wl" "$t")")")"
    done
}

# print_bytes <wl>: total output bytes per tool, and how the JPEGs were written
print_bytes() {
    local wl=$1 t out line base=""
    say "   output bytes (all files in the output folder; JPEG facts read from the files:" \
        "frame, chroma sampling, libjpeg quality of the luminance table, Huffman tables standard or optimised):"
    for t in ours vipsthumbnail sharp sharp_noshrink pillow imagemagick; do
        [ -n "${WALL[$wl/$t]:-}" ] || continue
        out=$(out_dir "$wl" "$t")
        if [ ! -d "$out" ]; then
            say "$(printf '   %-14s no output folder' "$t")"
            continue
        fi
        line=$("$PY" "$BENCH/jpeg_bytes.py" "$out" 2>&1 | tail -n1)
        line=${line#bytes: }
        local bytes
        bytes=$(kv total_bytes "$line")
        [ "$t" = ours ] && base=$bytes
        say "$(printf '   %-14s %11s B  %-20s %3s files  %s %s %s, Huffman tables %s' "$t" "$bytes" \
            "$( [ "$t" = ours ] && echo - || echo "$t/ours $(ratio "$bytes" "$base")")" \
            "$(kv files "$line")" "$(kv frame "$line")" "$(kv sampling "$line")" \
            "$(kv quant "$line")" "$(kv huffman "$line")")"
    done
}

# ---------------------------------------------------------------- header
say "quorvel bench  $(date -u '+%Y-%m-%d %H:%M UTC')  width=$WIDTH  workloads: ${WORKLOADS[*]}"
say "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
say "peers: $(vips --version), ${SHARP_VERSION:-sharp not installed}, Pillow $("$PY" -c 'import PIL; print(PIL.__version__)'), $(convert -version | head -n1 | awk '{print $2, $3, $4}'), djpeg $(djpeg -version 2>&1 | head -n1 | awk '{print $3}')"
say "corpora: phone=$N_PHONE JPEGs (4032x3024 / 3024x4032 Q92), real=$N_REAL files ($N_REAL_PNG PNG)"
say "wall_s and peak_rss_mb are /usr/bin/time -v figures for the whole process (one run each);"
say "'batch' notes are quorvel_bench's own timing of run_batch(); other_cpu_s is the CPU time"
say "the rest of the machine used during a run (from /proc/stat): well above 0 means the run shared its cores."

TOOLS=(ours vipsthumbnail sharp sharp_noshrink pillow imagemagick)
((PEERS_ONLY)) && TOOLS=(vipsthumbnail sharp sharp_noshrink pillow imagemagick)
((OURS_ONLY)) && TOOLS=(ours)

run_tools() {   # <wl> <corpus> <tools...>
    local wl=$1 corpus=$2 t
    shift 2
    for t in "$@"; do
        log "$wl: $t"
        "run_$t" "$wl" "$corpus"
    done
}

declare -A TOOK   # seconds each workload took, corpus building excluded
workload_start() { WL_T0=$SECONDS; log "== $1"; }
workload_end() { TOOK[$1]=$((SECONDS - WL_T0)); say "   (workload took ${TOOK[$1]} s)"; }

# ---------------------------------------------------------------- speed
if want phone; then
    workload_start phone
    run_tools phone "$CORP/phone" "${TOOLS[@]}" floor floor_enc
    print_table phone "$N_PHONE phone-size JPEGs -> ${WIDTH}px" "${TOOLS[@]}" floor floor_enc
    print_floor phone floor "two-core decode floor"
    print_floor phone floor_enc "two-core decode+encode floor" 1.25x
    print_sharp phone 0.8x
    print_quality phone "$CORP/phone"
    print_bytes phone
    workload_end phone
fi

if want real; then
    workload_start real
    run_tools real "$CORP/real" "${TOOLS[@]}" floor floor_enc
    print_table real "$N_REAL wallpapers as shipped (JPEG + PNG) -> ${WIDTH}px" "${TOOLS[@]}" floor floor_enc
    print_floor real floor "two-core decode floor"
    print_floor real floor_enc "two-core decode+encode floor" 1.1x
    print_sharp real
    print_quality real "$CORP/real"
    print_bytes real
    workload_end real
fi

# ---------------------------------------------------------------- memory
MEM_TOOLS=(ours vipsthumbnail pillow)
((PEERS_ONLY)) && MEM_TOOLS=(vipsthumbnail pillow)
((OURS_ONLY)) && MEM_TOOLS=(ours)

if want huge; then
    workload_start huge
    run_tools huge_jpeg "$CORP/huge/jpeg" "${MEM_TOOLS[@]}"
    print_table huge_jpeg "one 11500x8625 JPEG (99 MP, Q90)" "${MEM_TOOLS[@]}"
    print_bytes huge_jpeg

    run_tools huge_png "$CORP/huge/png" "${MEM_TOOLS[@]}"
    print_table huge_png "one 11500x8625 RGBA PNG (99 MP, alpha ramp + transparent border)" "${MEM_TOOLS[@]}"
    print_bytes huge_png
    workload_end huge
fi

if want batch && ((!PEERS_ONLY)); then
    workload_start batch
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
        batch_note "$wl" "$d"
        outs=$(find "$d/output_imgs" -type f 2>/dev/null | wc -l)
        NOTE[$wl/ours]="${NOTE[$wl/ours]:-} outputs=$outs"
    done
    say ""
    say "== batch size: phone pictures in copy1..copyN sub-folders (ours only)"
    say "$(printf '%-14s %9s  %12s %12s  %s' files wall_s peak_rss_mb other_cpu_s notes)"
    for n in 50 500; do
        say "$(printf '%-14s %9s  %12s %12s  %s' "$n" "${WALL[batch$n/ours]}" \
            "${RSS[batch$n/ours]}" "${OTHER[batch$n/ours]}" "${NOTE[batch$n/ours]:-}")"
    done
    say "peak RSS 500-file / 50-file: $(ratio "${RSS[batch500/ours]}" "${RSS[batch50/ours]}")"
    workload_end batch
fi

# ---------------------------------------------------------------- walk
# One folder of empty non-picture files, 10,000 and 100,000 of them; a
# linear walk takes ten times as long for the larger one. Each size runs
# WALK_RUNS times on freshly made files: the 100,000-file time has been seen
# to vary by a factor of four from one run to the next, so the ratio is given
# for the median, fastest and slowest runs.
if want walk && ((!PEERS_ONLY)); then
    workload_start walk
    WALK_SIZES=(10000 100000)
    declare -A WALK_WALLS WALK_BATCHES   # per size: the runs' figures, space-separated
    for n in "${WALK_SIZES[@]}"; do
        for ((r = 1; r <= WALK_RUNS; r++)); do
            wl=walk$n.$r
            d=$RUN/walk/$n
            log "$wl: creating $n empty files"
            rm -rf "$d"
            mkdir -p "$d/imgs"
            "$PY" - "$d/imgs" "$n" <<'PYEOF'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(1, count + 1):
    os.close(os.open(os.path.join(folder, "f%06d.txt" % i), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))
PYEOF
            log "$wl: ours (timeout ${WALK_TIMEOUT} s)"
            timed "$wl" ours "$d" timeout "$WALK_TIMEOUT" "$OURS" "$d" "$WIDTH"
            if [[ ${NOTE[$wl/ours]:-} == "FAILED (exit 124"* ]]; then
                NOTE[$wl/ours]="TIMED OUT after ${WALK_TIMEOUT} s "
            fi
            batch_note "$wl" "$d"
            logged=$(grep -c '文件目录' "$d/stdout.txt" || true)
            NOTE[$wl/ours]="${NOTE[$wl/ours]:-} files_logged=$logged"
            WALK_WALLS[$n]="${WALK_WALLS[$n]:-} ${WALL[$wl/ours]}"
            WALK_BATCHES[$n]="${WALK_BATCHES[$n]:-} ${BATCH[$wl]:-}"
        done
    done
    say ""
    say "== walk: one folder of N empty non-picture files (f000001.txt ...), $WALK_RUNS runs each (ours only)"
    say "$(printf '%-14s %9s  %12s %12s  %s' files wall_s peak_rss_mb other_cpu_s notes)"
    for n in "${WALK_SIZES[@]}"; do
        for ((r = 1; r <= WALK_RUNS; r++)); do
            wl=walk$n.$r
            say "$(printf '%-14s %9s  %12s %12s  %s' "$n #$r" "${WALL[$wl/ours]}" \
                "${RSS[$wl/ours]}" "${OTHER[$wl/ours]}" "${NOTE[$wl/ours]:-}")"
        done
    done
    timed_out=""
    grep -q 'TIMED OUT' <<< "$(for k in "${!NOTE[@]}"; do [[ $k == walk* ]] && echo "${NOTE[$k]}"; done)" \
        && timed_out="  (a run timed out: its time is that of the ${WALK_TIMEOUT} s limit, so the ratio is a lower bound)"
    # pick <min|median|max> <numbers...>
    pick() { local how=$1; shift; printf '%s\n' "$@" | sort -g | awk -v how="$how" '
        { v[NR] = $1 } END { if (!NR) exit; print how == "min" ? v[1] : how == "max" ? v[NR] : v[int((NR + 1) / 2)] }'; }
    for how in median min max; do
        # shellcheck disable=SC2086  # the lists are space-separated numbers
        r_wall=$(ratio "$(pick "$how" ${WALK_WALLS[100000]})" "$(pick "$how" ${WALK_WALLS[10000]})")
        # shellcheck disable=SC2086
        r_batch=$(ratio "$(pick "$how" ${WALK_BATCHES[100000]})" "$(pick "$how" ${WALK_BATCHES[10000]})")
        declare "R_$how=$r_wall (run_batch() only $r_batch)"
    done
    say "wall 100k / 10k: $R_median median runs; $R_min fastest; $R_max slowest" \
        "  (goal: <= 13x; linear = 10x)$timed_out"
    workload_end walk
fi

# ---------------------------------------------------------------- interlaced
# Four huge interlaced PNGs in one folder: a libpng-style decode of an Adam7
# picture holds the whole 16-bit RGBA raster, 13000 * 13000 * 8 bytes.
if want interlaced; then
    workload_start interlaced
    IL_TOOLS=(ours vipsthumbnail)
    ((PEERS_ONLY)) && IL_TOOLS=(vipsthumbnail)
    ((OURS_ONLY)) && IL_TOOLS=(ours)
    run_tools interlaced "$CORP/interlaced" "${IL_TOOLS[@]}"
    il_size=$(stat -c %s "$CORP/interlaced/big_1.png")
    print_table interlaced "4 copies of one 13000x13000 16-bit RGBA Adam7 PNG ($il_size bytes each)" "${IL_TOOLS[@]}"
    one_decode=$(awk 'BEGIN { printf "%.1f", 13000 * 13000 * 8 / 1048576 }')
    say "   one decoded picture: 13000 * 13000 * 8 bytes = $one_decode MB (MB here = 2^20 bytes, as peak_rss_mb)"
    for t in "${IL_TOOLS[@]}"; do
        [ -n "${RSS[interlaced/$t]:-}" ] || continue
        say "$(printf '   %-14s peak RSS / one decoded picture: %s' "$t" "$(ratio "${RSS[interlaced/$t]}" "$one_decode")")"
    done
    say "   (goal for ours: one picture in memory at once, about 1x)"
    for t in "${IL_TOOLS[@]}"; do
        out=$(out_dir interlaced "$t")
        sizes=$(find "$out" -type f -name '*.jpg' -exec vipsheader {} + 2>/dev/null \
            | awk '{ print $2 }' | sort | uniq -c | awk '{ printf "%s%d x %s", sep, $1, $2; sep = ", " }')
        say "$(printf '   %-14s outputs: %s' "$t" "${sizes:-none}")"
    done
    print_bytes interlaced
    workload_end interlaced
fi

# ---------------------------------------------------------------- sync
# The time the batch's own thread spends waiting for the disk: quorvel_bench
# on the phone set under perf trace, which times every sync call with its
# thread (and exit_group, to tell the process's first thread, the one that
# runs run_batch()); bench/fsync_share.py adds them up against the batch's
# wall time; quorvel_bench's own sync_wait_s is the same wait as the program
# clocks it. SYNC_RUNS runs, each on a
# fresh copy. perf trace needs root (or kernel.perf_event_paranoid at -1).
if want sync && ((!PEERS_ONLY)); then
    workload_start sync
    SYNC_SHARES=()
    WAIT_SHARES=()
    say ""
    say "== sync: time the batch thread spends in fsync and the like, phone set, $SYNC_RUNS runs under perf trace"
    for ((r = 1; r <= SYNC_RUNS; r++)); do
        d=$(fresh_imgs sync "ours$r" "$CORP/phone")
        settle
        status=0
        perf trace -e fsync,fdatasync,syncfs,sync_file_range,exit_group -o "$d/trace.txt" -- \
            "$OURS" "$d" "$WIDTH" > "$d/stdout.txt" 2> "$d/stderr.txt" || status=$?
        line=$(grep -o 'quorvel_bench: wall_s=.*' "$d/stderr.txt" | tail -n1 || true)
        if ((status)) || [ -z "$line" ]; then
            say "   run $r: FAILED (exit $status, see ${d#"$ROOT"/}/stderr.txt)"
            continue
        fi
        summary=$("$PY" "$BENCH/fsync_share.py" "$d/trace.txt" "$(kv wall_s "$line")" | tail -n1)
        summary=${summary#sync: }
        SYNC_SHARES+=("$(kv share_pct "$summary")")
        waited=$(kv sync_wait_s "$line")
        wait_pct=$(awk -v w="$waited" -v t="$(kv wall_s "$line")" 'BEGIN { printf "%.2f", 100 * w / t }')
        WAIT_SHARES+=("$wait_pct")
        say "   run $r: batch $(kv batch_wall_s "$summary") s, $(kv batch_calls "$summary") syncs on its thread" \
            "taking $(kv batch_sync_s "$summary") s (mean $(kv batch_mean_ms "$summary") ms, longest" \
            "$(kv batch_max_ms "$summary") ms) = $(kv share_pct "$summary") %;" \
            "other threads: $(kv other_calls "$summary") syncs, $(kv other_sync_s "$summary") s;" \
            "the batch thread waited for the disk $waited s in all = $wait_pct %"
    done
    if ((${#SYNC_SHARES[@]})); then
        median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
        say "   batch thread in sync calls, median of the runs: $(median "${SYNC_SHARES[@]}") % of the batch;" \
            "waiting for the disk in all: $(median "${WAIT_SHARES[@]}") % (goal: < 2 %)"
    fi
    workload_end sync
fi

say ""
say "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
say "results written to ${RESULTS#"$ROOT"/}"
