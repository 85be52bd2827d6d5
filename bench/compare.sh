#!/usr/bin/env bash
# Speed / memory / output-quality comparison of our program against a few
# common resizers and against two-core floors, on the picture sets of
# bench/corpus.sh.
#
# usage: bench/compare.sh [--quick] [--rounds N] [--only LIST] [--peers-only | --ours-only] [--wait-quiet S]
#   --rounds N    rounds of each workload (default 5, or 3 with --quick)
#   --quick       the phone and real workloads only, in 3 rounds
#   --only LIST   comma-separated workloads, from: phone real huge batch walk interlaced sync lanes
#                 (phone and real include their floors and output bytes; sync is
#                 the time the batch thread spends in fsync, on the phone set;
#                 lanes is ours on the phone set at 1, 2 and the machine's lanes,
#                 the batch thread's share of the work and the speed-up it
#                 allows on 4 to 16 cores (a projection); where the machine
#                 has more than 2 cores, ours at 1, 2, 4, 8 and its own lane
#                 count on the phone set copied 5 times (155 pictures), the
#                 measured speed-up beside the projected one; and renders
#                 that idle standing in for 16 cores)
#   --peers-only  skip our program
#   --ours-only   our program and the floors, no other tools
#   --wait-quiet S  before each timed run, wait up to S seconds for the rest of
#                 the machine to fall below a tenth of a core (shared machines)
#
# First bench/setup.sh installs what is missing and bench/corpus.sh builds
# the picture sets or checks them against bench/corpus.sha256. Then each
# workload runs in rounds: every round runs every side once, each round in
# an order rotated by one, each run on a fresh copy of imgs/ written to the
# disk before the clock starts. A side is one file under bench/peers/,
# started as `bench/peers/<side>.sh <run_dir> <width>` under /usr/bin/time.
# Per side the report gives the median wall time of the rounds and their
# spread (fastest-slowest), the median peak RSS, and the most CPU time the
# rest of the machine used during any one of its runs (from /proc/stat);
# ours/side is the median of ours over the median of that side. Then it
# checks what the last round wrote: every output's size and its PSNR against
# a full decode resampled with Lanczos 3 (bench/quality.py), and the output
# bytes (bench/jpeg_bytes.py).
#
# Run from anywhere; paths are taken relative to the repository root.
# Every run's figures go to build/bench-run/rounds.txt (the last run of
# each side stays in build/bench-run/<workload>/<side>/), the report to
# build/bench-results.txt.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

ALL_WORKLOADS=(phone real huge batch walk interlaced sync lanes)
WORKLOADS=("${ALL_WORKLOADS[@]}")
ROUNDS=""
QUICK=0
PEERS_ONLY=0
OURS_ONLY=0
QUIET_WAIT=0
set_only() {   # <comma-separated list>
    local w
    IFS=, read -r -a WORKLOADS <<< "$1"
    for w in "${WORKLOADS[@]}"; do
        [[ " ${ALL_WORKLOADS[*]} " == *" $w "* ]] && continue
        echo "compare.sh: unknown workload '$w' (known: ${ALL_WORKLOADS[*]})" >&2
        exit 2
    done
}
while (($#)); do
    case "$1" in
        --quick) QUICK=1; WORKLOADS=(phone real) ;;
        --rounds) [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: --rounds needs a count" >&2; exit 2; }
                  ROUNDS=$2; shift ;;
        --only) [ $# -ge 2 ] || { echo "compare.sh: --only needs a list" >&2; exit 2; }
                set_only "$2"; shift ;;
        --only=*) set_only "${1#--only=}" ;;
        --peers-only) PEERS_ONLY=1 ;;
        --ours-only) OURS_ONLY=1 ;;
        --wait-quiet) [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "compare.sh: --wait-quiet needs seconds" >&2; exit 2; }
                      QUIET_WAIT=$2; shift ;;
        -h|--help) sed -n '2,41p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "compare.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
    shift
done
if ((PEERS_ONLY && OURS_ONLY)); then
    echo "compare.sh: --peers-only and --ours-only exclude each other" >&2
    exit 2
fi
if [ -z "$ROUNDS" ]; then
    ROUNDS=5
    ((QUICK)) && ROUNDS=3
fi

# want <workload>: whether this run includes it
want() { [[ " ${WORKLOADS[*]} " == *" $1 "* ]]; }

WIDTH=780
RUN=$BUILD/bench-run
RESULTS=$BUILD/bench-results.txt
ROUNDS_LOG=$RUN/rounds.txt
WALK_TIMEOUT=${WALK_TIMEOUT:-600}   # seconds allowed for each walk run

# ---------------------------------------------------------------- tools, picture sets
setup_args=()
((OURS_ONLY)) && setup_args+=(--ours-only)
((PEERS_ONLY)) && setup_args+=(--peers-only)
"$BENCH/setup.sh" "${setup_args[@]}"

# huge and batch are made from the phone pictures
sets=()
want real && sets+=(real)
{ want phone || want huge || want batch || want sync || want lanes; } && sets+=(phone)
want huge && sets+=(huge)
want interlaced && sets+=(interlaced)
((${#sets[@]} == 0)) || "$BENCH/corpus.sh" "${sets[@]}"

count_in() {   # <dir> [<grep -E pattern>]: pictures under dir (0 when missing)
    [ -d "$1" ] || { echo 0; return; }
    list_pictures "$1" | grep -cEi "${2:-.}" || true
}
N_PHONE=$(count_in "$CORP/phone")
N_REAL=$(count_in "$CORP/real")
N_REAL_PNG=$(count_in "$CORP/real" '\.png$')

# ---------------------------------------------------------------- rounds
# Figures per entry "<workload>/<side>", one number a round, space-separated
declare -A WALLS RSSS OTHERS BATCHES NOTE FAILED CPUS RENDER_MS BATCH_MS

mkdir -p "$RUN"
: > "$ROUNDS_LOG"
settle() {
    wait_quiet || log "the machine is still busy after ${QUIET_WAIT} s; measuring anyway"
}

# run_entry <workload> <side> <run_dir> <round>: one timed run of one side
run_entry() {
    local wl=$1 side=$2 d=$3 r=$4 e=$1/$2 line
    local cmd=("$BENCH/peers/$side.sh" "$d" "$WIDTH")
    case "$side" in
        floor|floor_enc)
            cmd=("$BENCH/peers/floor.sh" "$d" "$WIDTH")
            local -x FLOOR_LANES=$RUN/$wl/$side.plan ;;
        ours_lanes*) cmd=("$BENCH/peers/ours.sh" "$d" "$WIDTH" --lanes "${side#ours_lanes}") ;;
        # small pictures made smaller still: each render's own work is
        # slight beside its idle 100 ms
        ours_idle*) cmd=("$BENCH/peers/ours.sh" "$d" 100 --lanes "${side#ours_idle}" --idle-render-ms 100) ;;
    esac
    [[ $wl == walk* ]] && cmd=(timeout "$WALK_TIMEOUT" "${cmd[@]}")
    timed_run "$d" "${cmd[@]}"
    printf '%s %s round=%d wall_s=%s peak_rss_mb=%s cpu_s=%s other_cpu_s=%s status=%d\n' \
        "$wl" "$side" "$r" "$T_WALL" "$T_RSS" "$T_CPU" "$T_OTHER" "$T_STATUS" >> "$ROUNDS_LOG"
    log "$wl round $r/$ROUNDS $side: ${T_WALL} s, ${T_RSS} MB, other_cpu_s ${T_OTHER}$( ((T_STATUS)) && echo ", exit $T_STATUS")"
    if ((T_STATUS)); then
        # no more rounds for this side: its figures would not be of the same work
        if [[ $wl == walk* ]] && ((T_STATUS == 124)); then
            FAILED[$e]="TIMED OUT after ${WALK_TIMEOUT} s (its time is a lower bound)"
            WALLS[$e]+=" $T_WALL"
        else
            FAILED[$e]="FAILED in round $r (exit $T_STATUS, see ${d#"$ROOT"/}/stderr.txt)"
        fi
        return 0
    fi
    WALLS[$e]+=" $T_WALL"
    RSSS[$e]+=" $T_RSS"
    OTHERS[$e]+=" $T_OTHER"
    CPUS[$e]+=" $T_CPU"
    if [[ $side == ours* ]]; then
        line=$(grep -o 'quorvel_bench: wall_s=.*' "$d/stderr.txt" | tail -n1 || true)
        if [ -n "$line" ]; then
            BATCHES[$e]+=" $(kv wall_s "$line")"
            RENDER_MS[$e]+=" $(kv render_ms "$line")"
            BATCH_MS[$e]+=" $(kv batch_ms "$line")"
        fi
    fi
}

# run_rounds <entry>...: ROUNDS rounds of every entry ("<workload>/<side>"),
# the order rotated by one each round; prep_<workload> <run_dir> makes the
# run's fresh imgs/ before each run
run_rounds() {
    local entries=("$@") n=$# r i e d
    for ((r = 1; r <= ROUNDS; r++)); do
        for ((i = 0; i < n; i++)); do
            e=${entries[(i + r - 1) % n]}
            [ -z "${FAILED[$e]:-}" ] || continue
            d=$RUN/$e
            "prep_${e%%/*}" "$d"
            settle
            run_entry "${e%%/*}" "${e#*/}" "$d" "$r"
        done
    done
}

# ---------------------------------------------------------------- report
: > "$RESULTS"
say() { printf '%s\n' "$*" | tee -a "$RESULTS"; }

# largest <numbers...>
largest() { if (($#)); then printf '%s\n' "$@" | sort -g | tail -n1; fi; }

# fmt <decimals> <number>: the number rounded, nothing when there is none
fmt() { if [ -n "$2" ]; then printf "%.${1}f" "$2"; fi; }

# row <label> <entry> <ratio text>: one line of a table
row() {
    local e=$2 med="" lo="" hi="" spread="" note
    # shellcheck disable=SC2086  # space-separated numbers
    read -r med lo hi < <(stats ${WALLS[$e]:-}) || true
    if [ -n "$med" ]; then
        med=$(printf '%.3f' "$med")
        spread="$lo-$hi"
    fi
    note=${NOTE[$e]:-}
    [ -z "${FAILED[$e]:-}" ] || note="${FAILED[$e]} $note"
    # shellcheck disable=SC2086
    printf '%-16s %8s  %-15s %-10s %11s %12s  %s\n' "$1" "${med:--}" \
        "$spread" "$3" "$(fmt 1 "$(median ${RSSS[$e]:-})")" "$(largest ${OTHERS[$e]:-})" "$note"
}

# med <entry>: the median wall time of an entry (empty when it has none);
# med_batch <entry>: the median of our program's own run_batch() times
# shellcheck disable=SC2086  # space-separated numbers
med() { fmt 3 "$(median ${WALLS[$1]:-})"; }
# shellcheck disable=SC2086
med_batch() { fmt 3 "$(median ${BATCHES[$1]:-})"; }

# batch_note <entry> [more]: "run_batch() <median> s" when our program timed
# its batch, then ", more"
batch_note() {
    local n=""
    [ -z "${BATCHES[$1]:-}" ] || n="run_batch() $(med_batch "$1") s"
    echo "$n${n:+${2:+, }}${2:-}"
}

# print_table <workload> <title> <sides...>
print_table() {
    local wl=$1 title=$2 s r ours
    shift 2
    ours=$(med "$wl/ours")
    say ""
    say "== $wl: $title; $ROUNDS rounds"
    say "$(printf '%-16s %8s  %-15s %-10s %11s %12s  %s' side wall_s min-max ours/side peak_rss_mb other_cpu_s notes)"
    for s in "$@"; do
        [ -n "${WALLS[$wl/$s]:-}${FAILED[$wl/$s]:-}" ] || continue
        r=-
        [ "$s" = ours ] || r=$(ratio "$ours" "$(med "$wl/$s")")
        [ "$s" != ours ] || NOTE[$wl/ours]=$(batch_note "$wl/ours")
        say "$(row "$s" "$wl/$s" "$r")"
    done
}

# plan_of <workload> <floor side>: floor.py's key=value line for it
plan_of() { grep '^plan: ' "$RUN/$1/$2.plan.txt" 2>/dev/null | tail -n1 || true; }

# print_floor <workload> <floor side> <title> [goal]: the floor's details and our ratios to it
print_floor() {
    local wl=$1 side=$2 title=$3 goal=${4:-} p l0 l1
    p=$(plan_of "$wl" "$side")
    if [ -z "$(med "$wl/$side")" ] || [ -z "$p" ]; then
        say "   $title: ${FAILED[$wl/$side]:-not run}"
        return 0
    fi
    l0=$(kv wall_s "$(cat "$RUN/$wl/$side/lane0.log" 2>/dev/null)")
    l1=$(kv wall_s "$(cat "$RUN/$wl/$side/lane1.log" 2>/dev/null)")
    say "   $title: $(med "$wl/$side") s, two lanes side by side, median of the rounds" \
        "(last round's lanes $l0 / $l1 s; all files in one lane: $(kv one_lane_s "$p") s)"
    say "      decodes $(kv jpeg "$p") JPEGs at DCT scale $(kv scales "$p" | sed 's/:/ x/g; s/,/, /g')" \
        "and inflates the IDAT of $(kv png "$p") PNGs; lanes balanced by measured per-file cost"
    if [ "$(kv encode "$p")" = 1 ]; then
        say "      then encodes every output at ${WIDTH} px wide as the batch does (from a JPEG q100 4:4:4, from a PNG" \
            "q75 4:2:0; optimised tables): $(kv encoded_bytes "$p") B, from final pixels made beforehand"
    fi
    if [ -n "$(kv djpeg_one_lane_s "$p")" ]; then
        say "      djpeg -scale 1/N, one process per JPEG, one lane: $(kv djpeg_one_lane_s "$p") s;" \
            "the same JPEGs in one decode_floor process: $(kv jpeg_one_lane_s "$p") s"
    fi
    if [ -n "$(med "$wl/ours")" ]; then
        say "   ours / $side, ratio of medians: $(ratio "$(med "$wl/ours")" "$(med "$wl/$side")") whole process," \
            "$(ratio "$(med_batch "$wl/ours")" "$(med "$wl/$side")") run_batch() only${goal:+   (goal: <= $goal)}"
    fi
}

# print_sharp <workload> [goal]: our time against sharp's, with its defaults and without shrink-on-load
print_sharp() {
    local wl=$1 goal=${2:-}
    [ -n "$(med "$wl/ours")" ] && [ -n "$(med "$wl/sharp")" ] || return 0
    say "   ours / sharp (defaults), ratio of medians: $(ratio "$(med "$wl/ours")" "$(med "$wl/sharp")")${goal:+ (goal: <= $goal)};" \
        "ours / sharp (fastShrinkOnLoad off): $(ratio "$(med "$wl/ours")" "$(med "$wl/sharp_noshrink")")"
}

out_dir() { echo "$RUN/$1/$2/output_imgs"; }   # <workload> <side>: its last run's outputs

# print_quality <workload> <picture set> <sides...>: bench/quality.py on each side's last outputs
print_quality() {
    local wl=$1 set=$2 s q out
    shift 2
    say "   quality of the last round's outputs vs a full-decode LANCZOS reference" \
        "(exact = size matches w x (h*$WIDTH/w)):"
    for s in "$@"; do
        [ -n "${WALLS[$wl/$s]:-}" ] || continue
        out=$(out_dir "$wl" "$s")
        if [ -d "$out" ]; then
            q=$("$PY" "$BENCH/quality.py" "$set" "$out" "$WIDTH" 2>&1 | tee "$out.quality.txt" | tail -n1) || true
            q=${q#quality: }
        else
            q="no output folder"
        fi
        say "$(printf '   %-14s %s' "$s" "$q")"
    done
}

# print_bytes <workload> <sides...>: total output bytes per side, and how the JPEGs were written
print_bytes() {
    local wl=$1 s out line bytes base=""
    shift
    say "   output bytes (all files in the output folder; JPEG facts read from the files:" \
        "frame, chroma sampling, libjpeg quality of the luminance table, Huffman tables standard or optimised):"
    for s in "$@"; do
        [ -n "${WALLS[$wl/$s]:-}" ] || continue
        out=$(out_dir "$wl" "$s")
        if [ ! -d "$out" ]; then
            say "$(printf '   %-14s no output folder' "$s")"
            continue
        fi
        line=$("$PY" "$BENCH/jpeg_bytes.py" "$out" 2>&1 | tail -n1)
        line=${line#bytes: }
        bytes=$(kv total_bytes "$line")
        [ "$s" = ours ] && base=$bytes
        say "$(printf '   %-14s %11s B  %-20s %3s files  %s %s %s, Huffman tables %s' "$s" "$bytes" \
            "$( [ "$s" = ours ] && echo - || echo "$s/ours $(ratio "$bytes" "$base")")" \
            "$(kv files "$line")" "$(kv frame "$line")" "$(kv sampling "$line")" \
            "$(kv quant "$line")" "$(kv huffman "$line")")"
    done
}

declare -A TOOK   # seconds each workload took, picture sets excluded
workload_start() { WL_T0=$SECONDS; log "== $1"; }
workload_end() { TOOK[$1]=$((SECONDS - WL_T0)); say "   (workload took ${TOOK[$1]} s)"; }

# ---------------------------------------------------------------- sides
PEERS=(vipsthumbnail sharp sharp_noshrink pillow mogrify)
MEM_PEERS=(vipsthumbnail pillow)
IL_PEERS=(vipsthumbnail)
sides() {   # <peers...>: ours and those peers, as the options allow
    ((PEERS_ONLY)) || echo ours
    ((OURS_ONLY)) || printf '%s\n' "$@"
}
mapfile -t TOOLS < <(sides "${PEERS[@]}")

# ---------------------------------------------------------------- header
versions=()
for s in $( ((PEERS_ONLY)) || echo ours) $( ((OURS_ONLY)) || echo vipsthumbnail sharp pillow mogrify) floor; do
    versions+=("$("$BENCH/peers/$s.sh" --version 2>/dev/null || echo "$s: no version")")
done
say "quorvel bench  $(date -u '+%Y-%m-%d %H:%M UTC')  width=$WIDTH  rounds=$ROUNDS  workloads: ${WORKLOADS[*]}"
say "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
say "sides: $(printf '%s; ' "${versions[@]}" | sed 's/; $//'); djpeg $(djpeg -version 2>&1 | head -n1 | awk '{print $3}')"
say "picture sets (checked against bench/corpus.sha256): phone=$N_PHONE JPEGs (4032x3024 / 3024x4032 Q92), real=$N_REAL files ($N_REAL_PNG PNG)"
say "Every side runs once a round ($ROUNDS rounds), in an order rotated each round, each run on a fresh copy."
say "wall_s is the median of the rounds, min-max their spread, ours/side the ratio of the medians;"
say "peak_rss_mb (median) is the largest process's; other_cpu_s is the most CPU time the rest of the machine"
say "used during any one run of that side (from /proc/stat): well above 0 means a run shared its cores."

# ---------------------------------------------------------------- phone, real
# Two-core floors (bench/peers/floor.sh): "floor" decodes every file once,
# JPEGs at the batch's DCT scale, PNGs as their IDAT inflate only;
# "floor_enc" also encodes each output at its final size as the batch does,
# from final pixels that bench/final_pixels.py makes once per picture set.
# bench/floor.py plans both's lanes before the rounds, untimed.
plan_floors() {   # <workload> <picture set>
    local wl=$1 set=$2 pixels=$CORP/$1.pixels$WIDTH digest
    digest=$(grep -E "^[0-9a-f]{64}  $wl/" "$MANIFEST" | sha256sum | cut -c1-64)
    if [ "$(cat "$pixels/.complete" 2>/dev/null)" != "$digest" ]; then
        log "making the final pixels of ${set#"$ROOT"/} (once, untimed)"
        rm -rf "$pixels"
        "$PY" "$BENCH/final_pixels.py" "$set" "$pixels" "$WIDTH" >&2
        echo "$digest" > "$pixels/.complete"
    fi
    mkdir -p "$RUN/$wl"
    log "$wl: planning the floors' lanes (untimed)"
    "$PY" "$BENCH/floor.py" --width "$WIDTH" --djpeg "$FLOOR_TOOL" "$RUN/$wl/floor.plan" "$set" \
        > "$RUN/$wl/floor.plan.txt"
    "$PY" "$BENCH/floor.py" --width "$WIDTH" --encode "$pixels" "$FLOOR_TOOL" "$RUN/$wl/floor_enc.plan" "$set" \
        > "$RUN/$wl/floor_enc.plan.txt"
}

prep_phone() { fresh_copy "$CORP/phone" "$1"; }
prep_real() { fresh_copy "$CORP/real" "$1"; }

speed_workload() {   # <workload> <title> <floor_enc goal> [sharp goal]
    local wl=$1 set=$CORP/$1 s entries=()
    workload_start "$wl"
    plan_floors "$wl" "$set"
    for s in "${TOOLS[@]}" floor floor_enc; do entries+=("$wl/$s"); done
    run_rounds "${entries[@]}"
    print_table "$wl" "$2" "${TOOLS[@]}" floor floor_enc
    print_floor "$wl" floor "two-core decode floor"
    print_floor "$wl" floor_enc "two-core decode+encode floor" "$3"
    print_sharp "$wl" "${4:-}"
    print_quality "$wl" "$set" "${TOOLS[@]}"
    print_bytes "$wl" "${TOOLS[@]}"
    workload_end "$wl"
}

# (inside if, not after &&: a function called in an && list runs without set -e)
if want phone; then
    speed_workload phone "$N_PHONE phone-size JPEGs -> ${WIDTH}px" 1.25x 0.8x
fi
if want real; then
    speed_workload real "$N_REAL wallpapers as shipped (JPEG + PNG) -> ${WIDTH}px" 1.1x
fi

# ---------------------------------------------------------------- huge
# One 99 MP JPEG and one 99 MP PNG, each its own workload, in the same rounds
prep_huge_jpeg() { fresh_copy "$CORP/huge/jpeg" "$1"; }
prep_huge_png() { fresh_copy "$CORP/huge/png" "$1"; }
if want huge; then
    workload_start huge
    mapfile -t MEM_TOOLS < <(sides "${MEM_PEERS[@]}")
    entries=()
    for s in "${MEM_TOOLS[@]}"; do entries+=("huge_jpeg/$s" "huge_png/$s"); done
    run_rounds "${entries[@]}"
    print_table huge_jpeg "one 11500x8625 JPEG (99 MP, Q90)" "${MEM_TOOLS[@]}"
    print_bytes huge_jpeg "${MEM_TOOLS[@]}"
    print_table huge_png "one 11500x8625 RGBA PNG (99 MP, alpha ramp + transparent border)" "${MEM_TOOLS[@]}"
    print_bytes huge_png "${MEM_TOOLS[@]}"
    workload_end huge
fi

# ---------------------------------------------------------------- batch
# batches of phone pictures spread over copy1..copyN sub-folders (ours only)
make_batch() {   # <count> <run_dir>
    local i c files=()
    mapfile -t files < <(list_pictures "$CORP/phone")
    rm -rf "$2"
    mkdir -p "$2/imgs"
    for ((i = 0; i < $1; i++)); do
        c=$((i / ${#files[@]} + 1))
        mkdir -p "$2/imgs/copy$c"
        cp "${files[i % ${#files[@]}]}" "$2/imgs/copy$c/"
    done
    sync
}
prep_batch50() { make_batch 50 "$1"; }
prep_batch500() { make_batch 500 "$1"; }
if want batch && ((!PEERS_ONLY)); then
    workload_start batch
    run_rounds batch50/ours batch500/ours
    say ""
    say "== batch size: phone pictures in copy1..copyN sub-folders (ours only)"
    say "$(printf '%-16s %8s  %-15s %-10s %11s %12s  %s' files wall_s min-max '' peak_rss_mb other_cpu_s notes)"
    for n in 50 500; do
        outs=$(find "$RUN/batch$n/ours/output_imgs" -type f 2>/dev/null | wc -l)
        NOTE[batch$n/ours]=$(batch_note "batch$n/ours" "outputs=$outs (last round)")
        say "$(row "$n" "batch$n/ours" "")"
    done
    # shellcheck disable=SC2086  # space-separated numbers
    say "peak RSS 500-file / 50-file, ratio of medians: $(ratio "$(median ${RSSS[batch500/ours]:-})" "$(median ${RSSS[batch50/ours]:-})")"
    workload_end batch
fi

# ---------------------------------------------------------------- walk
# One folder of empty non-picture files, 10,000 and 100,000 of them, made
# anew for each run; a linear walk takes ten times as long for the larger
# one. The 100,000-file time has been seen to vary by a factor of four from
# one run to the next: hence the spread beside each median.
make_empty() {   # <count> <run_dir>
    rm -rf "$2"
    mkdir -p "$2/imgs"
    "$PY" "$BENCH/empty_files.py" "$2/imgs" "$1"
    sync
}
prep_walk10000() { make_empty 10000 "$1"; }
prep_walk100000() { make_empty 100000 "$1"; }
if want walk && ((!PEERS_ONLY)); then
    workload_start walk
    run_rounds walk10000/ours walk100000/ours
    say ""
    say "== walk: one folder of N empty non-picture files (f000001.txt ...), timeout ${WALK_TIMEOUT} s (ours only)"
    say "$(printf '%-16s %8s  %-15s %-10s %11s %12s  %s' files wall_s min-max '' peak_rss_mb other_cpu_s notes)"
    for n in 10000 100000; do
        logged=$(grep -c '文件目录' "$RUN/walk$n/ours/stdout.txt" 2>/dev/null || true)
        NOTE[walk$n/ours]=$(batch_note "walk$n/ours" "files_logged=$logged (last round)")
        say "$(row "$n" "walk$n/ours" "")"
    done
    lower=""
    [ -n "${FAILED[walk100000/ours]:-}${FAILED[walk10000/ours]:-}" ] \
        && lower="  (a run failed or timed out: see the notes; a timed-out run's time is a lower bound)"
    say "wall 100k / 10k, ratio of medians: $(ratio "$(med walk100000/ours)" "$(med walk10000/ours)")" \
        "(run_batch() only $(ratio "$(med_batch walk100000/ours)" "$(med_batch walk10000/ours)"))" \
        "  (goal: <= 13x; linear = 10x)$lower"
    workload_end walk
fi

# ---------------------------------------------------------------- interlaced
# Four huge interlaced PNGs in one folder: a libpng-style decode of an Adam7
# picture holds the whole 16-bit RGBA raster, 13000 * 13000 * 8 bytes.
prep_interlaced() { fresh_copy "$CORP/interlaced" "$1"; }
if want interlaced; then
    workload_start interlaced
    mapfile -t IL_TOOLS < <(sides "${IL_PEERS[@]}")
    entries=()
    for s in "${IL_TOOLS[@]}"; do entries+=("interlaced/$s"); done
    run_rounds "${entries[@]}"
    il_size=$(stat -c %s "$CORP/interlaced/big_1.png")
    print_table interlaced "4 copies of one 13000x13000 16-bit RGBA Adam7 PNG ($il_size bytes each)" "${IL_TOOLS[@]}"
    one_decode=$(awk 'BEGIN { printf "%.1f", 13000 * 13000 * 8 / 1048576 }')
    say "   one decoded picture: 13000 * 13000 * 8 bytes = $one_decode MB (MB here = 2^20 bytes, as peak_rss_mb)"
    for s in "${IL_TOOLS[@]}"; do
        [ -n "${RSSS[interlaced/$s]:-}" ] || continue
        # shellcheck disable=SC2086  # space-separated numbers
        say "$(printf '   %-14s median peak RSS / one decoded picture: %s' "$s" \
            "$(ratio "$(median ${RSSS[interlaced/$s]})" "$one_decode")")"
    done
    say "   (goal for ours: one picture in memory at once, about 1x)"
    for s in "${IL_TOOLS[@]}"; do
        sizes=$(find "$(out_dir interlaced "$s")" -type f -name '*.jpg' -exec vipsheader {} + 2>/dev/null \
            | awk '{ print $2 }' | sort | uniq -c | awk '{ printf "%s%d x %s", sep, $1, $2; sep = ", " }')
        say "$(printf '   %-14s outputs of the last round: %s' "$s" "${sizes:-none}")"
    done
    print_bytes interlaced "${IL_TOOLS[@]}"
    workload_end interlaced
fi

# ---------------------------------------------------------------- sync
# The time the batch's own thread spends waiting for the disk: our program
# on the phone set under perf trace, which times every sync call with its
# thread (and exit_group, to tell the process's first thread, the one that
# runs run_batch()); bench/fsync_share.py adds them up against the batch's
# wall time; quorvel_bench's own sync_wait_s is the same wait as the program
# clocks it. ROUNDS runs, each on a fresh copy. perf trace needs root (or
# kernel.perf_event_paranoid at -1).
if want sync && ((!PEERS_ONLY)); then
    workload_start sync
    SYNC_SHARES=()
    WAIT_SHARES=()
    say ""
    say "== sync: time the batch thread spends in fsync and the like, phone set, $ROUNDS runs under perf trace"
    for ((r = 1; r <= ROUNDS; r++)); do
        d=$RUN/sync/ours
        prep_phone "$d"
        settle
        status=0
        perf trace -e fsync,fdatasync,syncfs,sync_file_range,exit_group -o "$d/trace.txt" -- \
            "$BENCH/peers/ours.sh" "$d" "$WIDTH" > "$d/stdout.txt" 2> "$d/stderr.txt" || status=$?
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
        read -r sm slo shi < <(stats "${SYNC_SHARES[@]}")
        read -r wm wlo whi < <(stats "${WAIT_SHARES[@]}")
        say "   batch thread in sync calls: median $sm % of the batch ($slo-$shi);" \
            "waiting for the disk in all: median $wm % ($wlo-$whi) (goal: < 2 %)"
    fi
    workload_end sync
fi

# ---------------------------------------------------------------- lanes
# Our program alone on the phone set, at 1 lane (the batch's thread alone), 2
# and as many as the machine gives it (one per core it may run on), in the
# same rounds. From the default run's own figures: the batch thread's own
# time per picture (its processor time less the renders it did itself, plus
# its waits for the disk) against one render's processor time, and the
# speed-up that allows on more cores than this machine has. Then a stand-in
# for those cores: 64 small JPEGs whose every render also idles 100 ms
# without using the processor, at 2 and 16 lanes.
MACHINE_LANES=$(( $(nproc) > 2 ? $(nproc) : 2 ))
prep_lanes() { fresh_copy "$CORP/phone" "$1"; }
prep_idle() {
    local first i
    rm -rf "$1"
    mkdir -p "$1/imgs"
    first=$(list_pictures "$CORP/phone" | head -n1)
    for ((i = 0; i < 64; i++)); do
        vips thumbnail "$first" "$1/imgs/p$(printf %02d "$i").jpg" 160
    done
    sync
    sleep 0.2   # older than a tick of the file clock, as a user's pictures are
}
# Where the machine has more than two cores: ours at real lane counts, 1, 2,
# 4, 8 and the machine's own, on the phone set copied LANES_SET_COPIES times
# under distinct names (c1_..., c2_...), enough pictures to keep every lane
# busy; the measured speed-up over one lane beside the projection for the
# same count, from that set's own r and b at the machine's lanes.
LANES_SET_COPIES=5
LANES_SET_SRC=$RUN/lanes_set_src
LANE_COUNTS=(1 2 4 8)
[[ " ${LANE_COUNTS[*]} " == *" $MACHINE_LANES "* ]] || LANE_COUNTS+=("$MACHINE_LANES")
make_lanes_set() {
    local c f
    rm -rf "$LANES_SET_SRC"
    mkdir -p "$LANES_SET_SRC"
    for ((c = 1; c <= LANES_SET_COPIES; c++)); do
        while IFS= read -r f; do
            cp "$f" "$LANES_SET_SRC/c${c}_${f##*/}"
        done < <(list_pictures "$CORP/phone")
    done
}
prep_lanes_set() {
    fresh_copy "$LANES_SET_SRC" "$1"
    sleep 0.2   # older than a tick of the file clock, as a user's pictures are
}
# projected <r_ms> <b_ms> <N>: the projected speed-up over one lane on N cores
projected() {
    awk -v r="$1" -v b="$2" -v n="$3" 'BEGIN { if (r == "" || b == "") { print "n/a"; exit }
        t = (r + b) / n; if (b > t) t = b; printf "%.1fx", (r + b) / t }'
}
lanes_set_table() {
    local n s e entries=() one r_ms b_ms cpu
    make_lanes_set
    local count
    count=$(count_in "$LANES_SET_SRC")
    for n in "${LANE_COUNTS[@]}"; do entries+=("lanes_set/ours_lanes$n"); done
    run_rounds "${entries[@]}"
    e=lanes_set/ours_lanes$MACHINE_LANES
    # shellcheck disable=SC2086  # space-separated numbers
    r_ms=$(median ${RENDER_MS[$e]:-}) b_ms=$(median ${BATCH_MS[$e]:-})
    one=$(med lanes_set/ours_lanes1)
    say ""
    say "== lanes, measured: ours on $count pictures (the $N_PHONE phone pictures copied $LANES_SET_COPIES times" \
        "under distinct names) at ${LANE_COUNTS[*]} lanes; $ROUNDS rounds, medians"
    say "$(printf '%-6s %8s  %-15s %9s %9s %12s %11s %8s %8s %11s %12s' lanes wall_s min-max measured projected \
        run_batch_s measured_rb cpu_s b_ms peak_rss_mb other_cpu_s)"
    for n in "${LANE_COUNTS[@]}"; do
        s=lanes_set/ours_lanes$n
        local med_w="" lo="" hi=""
        # shellcheck disable=SC2086  # space-separated numbers
        read -r med_w lo hi < <(stats ${WALLS[$s]:-}) || true
        # shellcheck disable=SC2086
        cpu=$(fmt 2 "$(median ${CPUS[$s]:-})")
        # shellcheck disable=SC2086
        say "$(printf '%-6s %8s  %-15s %9s %9s %12s %11s %8s %8s %11s %12s  %s' "$n" "$(fmt 3 "$med_w")" "${lo:+$lo-$hi}" \
            "$(ratio "$one" "$(med "$s")")" "$(projected "$r_ms" "$b_ms" "$n")" "$(med_batch "$s")" \
            "$(ratio "$(med_batch lanes_set/ours_lanes1)" "$(med_batch "$s")")" "${cpu:--}" \
            "$(fmt 2 "$(median ${BATCH_MS[$s]:-})")" "$(fmt 1 "$(median ${RSSS[$s]:-})")" "$(largest ${OTHERS[$s]:-})" \
            "${FAILED[$s]:-}")"
    done
    say "   measured = median wall at 1 lane / median wall at N lanes (whole process; measured_rb: the same of" \
        "quorvel_bench's own run_batch() time); b_ms = the batch thread's own time per picture at N lanes;" \
        "projected, not a measurement = (r + b) / max(b, (r + b) / N), with r = one render's processor time" \
        "(${r_ms:-n/a} ms) and b = the batch thread's own time per picture (${b_ms:-n/a} ms), medians of the" \
        "rounds at $MACHINE_LANES lanes on this set"
}
if want lanes && ((!PEERS_ONLY)); then
    workload_start lanes
    lane_sides=(ours_lanes1 ours_lanes2)
    ((MACHINE_LANES > 2)) && lane_sides+=("ours_lanes$MACHINE_LANES")
    entries=()
    for s in "${lane_sides[@]}"; do entries+=("lanes/$s"); done
    run_rounds "${entries[@]}"
    say ""
    say "== lanes: ours on the $N_PHONE phone pictures at 1, 2 and the machine's $MACHINE_LANES lanes; $ROUNDS rounds"
    say "$(printf '%-16s %8s  %-15s %-10s %11s %12s  %s' lanes wall_s min-max /1_lane peak_rss_mb other_cpu_s 'cpu_s (median)')"
    one=$(med lanes/ours_lanes1)
    for s in "${lane_sides[@]}"; do
        # shellcheck disable=SC2086  # space-separated numbers
        NOTE[lanes/$s]="cpu $(fmt 2 "$(median ${CPUS[lanes/$s]:-})") s"
        say "$(row "${s#ours_lanes}" "lanes/$s" "$(ratio "$(med "lanes/$s")" "$one")")"
    done
    e=lanes/ours_lanes$MACHINE_LANES
    # shellcheck disable=SC2086  # space-separated numbers
    r_ms=$(median ${RENDER_MS[$e]:-}) b_ms=$(median ${BATCH_MS[$e]:-})
    if [ -n "$r_ms" ] && [ -n "$b_ms" ]; then
        say "   one render: $r_ms ms of processor time (median of the rounds at $MACHINE_LANES lanes);" \
            "the batch thread's own time per picture: $b_ms ms = $(awk -v b="$b_ms" -v r="$r_ms" \
            'BEGIN { printf "1/%.0f", r / b }') of a render (goal: <= 1/16)"
        say "   projection, not a measurement: with r = one render and b = the batch thread's own time per" \
            "picture, N cores finish a picture every max(b, (r + b) / N), so the speed-up over one lane is" \
            "(r + b) / max(b, (r + b) / N):" \
            "$(awk -v b="$b_ms" -v r="$r_ms" 'BEGIN { for (n = 4; n <= 16; n *= 2) {
                t = (r + b) / n; if (b > t) t = b; printf "%s%d cores %.1fx", sep, n, (r + b) / t; sep = ", " } }')" \
            "(memory bandwidth and the one malloc arena are not in it)"
    fi
    if ((MACHINE_LANES > 2)); then
        lanes_set_table
    else
        say "   (the machine has $MACHINE_LANES lanes: no measured scaling beyond them; see the projection above)"
    fi
    run_rounds idle/ours_idle2 idle/ours_idle16
    say "   stand-in for 16 cores: 64 JPEGs of 160 px to 100 px, every render idling 100 ms: 2 lanes $(med idle/ours_idle2) s," \
        "16 lanes $(med idle/ours_idle16) s, 16 / 2 lanes: $(ratio "$(med idle/ours_idle16)" "$(med idle/ours_idle2)")" \
        "whole process, $(ratio "$(med_batch idle/ours_idle16)" "$(med_batch idle/ours_idle2)") run_batch() only" \
        "($(med_batch idle/ours_idle16) s and $(med_batch idle/ours_idle2) s) (goal: <= 0.25x; ideal 0.125x)"
    workload_end lanes
fi

say ""
say "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
say "results written to ${RESULTS#"$ROOT"/}, every run's figures to ${ROUNDS_LOG#"$ROOT"/}"
