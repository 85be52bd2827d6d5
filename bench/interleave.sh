#!/usr/bin/env bash
# Our batch, sharp and the decode+encode floor in interleaved rounds, for
# ratios on a shared machine where one run of each (compare.sh) is too noisy.
#
# usage: bench/interleave.sh [--rounds N] [--width W] [--wait-quiet S] <workload>
#
# <workload> is a corpus that bench/compare.sh has built (phone or real, in
# build/bench-corpora/); compare.sh must also have installed sharp and made
# the corpus's final pixels (run it once with --only <workload>). Each round
# runs, in a rotating order, quorvel_bench on a fresh copy, bench/sharp_peer.js
# with its defaults and with --no-fast-shrink on fresh copies, and one
# two-lane run of the decode+encode floor (floor.py --runs 1 --encode). Per
# side it prints every wall time with the CPU time the rest of the machine
# used meanwhile, then the medians and ours/sharp, ours/floor. --wait-quiet S
# waits before each run, up to S seconds, for the rest of the machine to
# fall below a tenth of a core.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROUNDS=5
WIDTH=780
QUIET_WAIT=0
while (($#)); do
    case "$1" in
        --rounds) ROUNDS=$2; shift ;;
        --width) WIDTH=$2; shift ;;
        --wait-quiet) QUIET_WAIT=$2; shift ;;
        -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) break ;;
    esac
    shift
done
(($# == 1)) || { echo "usage: bench/interleave.sh [--rounds N] [--width W] [--wait-quiet S] <workload>" >&2; exit 2; }
CORPUS=$ROOT/build/bench-corpora/$1
PIXELS=$ROOT/build/bench-corpora/$1.pixels$WIDTH
SHARP=$ROOT/build/bench-tools/sharp/node_modules
FLOOR_TOOL=$ROOT/build/bench-tools/decode_floor
for need in "$CORPUS/.complete" "$PIXELS/.complete" "$SHARP/sharp" "$FLOOR_TOOL" "$ROOT/build/quorvel_bench"; do
    [ -e "$need" ] || { echo "interleave.sh: $need is missing; run bench/compare.sh --only $1 first" >&2; exit 2; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=bench/machine.sh
. "$ROOT/bench/machine.sh"

fresh() {   # prints a run folder with a fresh imgs/ copy
    rm -rf "$WORK/run"
    mkdir -p "$WORK/run/imgs"
    cp -r "$CORPUS/." "$WORK/run/imgs/"
    rm -f "$WORK/run/imgs/.complete"
    sync
    echo "$WORK/run"
}

declare -A WALLS
measure() {   # <side> <cmd...>: one timed run; wall_s and other_cpu_s appended to the side
    local side=$1 b0 b1 t0 t1 wall own other
    shift
    b0=$(busy_ticks)
    t0=$(date +%s.%N)
    /usr/bin/time -f '%U %S' -o "$WORK/time.txt" "$@" > /dev/null 2> "$WORK/stderr.txt" \
        || { echo "interleave.sh: $side failed:" >&2; cat "$WORK/stderr.txt" >&2; exit 1; }
    t1=$(date +%s.%N)
    b1=$(busy_ticks)
    own=$(awk '{ print $1 + $2 }' "$WORK/time.txt")
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    other=$(awk -v b0="$b0" -v b1="$b1" -v t="$TICK" -v own="$own" \
        'BEGIN { o = (b1 - b0) / t - own; if (o < 0) o = 0; printf "%.2f", o }')
    WALLS[$side]="${WALLS[$side]:-} $wall"
    printf '  %-15s %7s s  (other_cpu_s %s)\n' "$side" "$wall" "$other"
}


run_side() {   # <side>
    local d
    wait_quiet || true  # measured anyway
    case "$1" in
        ours) d=$(fresh); measure ours "$ROOT/build/quorvel_bench" "$d" "$WIDTH" ;;
        sharp) d=$(fresh); measure sharp env NODE_PATH="$SHARP" node "$ROOT/bench/sharp_peer.js" \
                   "$d/imgs" "$d/out" "$WIDTH" ;;
        sharp_noshrink) d=$(fresh); measure sharp_noshrink env NODE_PATH="$SHARP" node "$ROOT/bench/sharp_peer.js" \
                            --no-fast-shrink "$d/imgs" "$d/out" "$WIDTH" ;;
        floor_enc)
            # floor.py's own two-lane wall time, without its one-lane balancing passes
            /usr/bin/python3 "$ROOT/bench/floor.py" --width "$WIDTH" --runs 1 --encode "$PIXELS" \
                "$FLOOR_TOOL" "$WORK/floor" "$CORPUS" > "$WORK/floor.txt" 2>&1
            local line wall other
            line=$(grep '^floor: ' "$WORK/floor.txt" | tail -n1)
            wall=$(sed 's/.*wall_s=\([0-9.]*\).*/\1/' <<< "$line")
            other=$(sed 's/.*other_cpu_s=\([0-9.]*\).*/\1/' <<< "$line")
            WALLS[floor_enc]="${WALLS[floor_enc]:-} $wall"
            printf '  %-15s %7s s  (other_cpu_s %s)\n' floor_enc "$wall" "$other" ;;
    esac
}

SIDES=(ours sharp sharp_noshrink floor_enc)
for ((r = 0; r < ROUNDS; r++)); do
    echo "round $((r + 1))"
    for ((i = 0; i < ${#SIDES[@]}; i++)); do
        run_side "${SIDES[(i + r) % ${#SIDES[@]}]}"
    done
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
declare -A MED
for side in "${SIDES[@]}"; do
    # shellcheck disable=SC2086  # space-separated numbers
    MED[$side]=$(median ${WALLS[$side]})
done
echo "medians over $ROUNDS rounds: ours ${MED[ours]} s, sharp ${MED[sharp]} s, sharp_noshrink ${MED[sharp_noshrink]} s," \
    "decode+encode floor ${MED[floor_enc]} s"
awk -v o="${MED[ours]}" -v s="${MED[sharp]}" -v n="${MED[sharp_noshrink]}" -v f="${MED[floor_enc]}" -v r="$ROUNDS" 'BEGIN {
    printf "interleave: rounds=%d ours_s=%s sharp_s=%s sharp_noshrink_s=%s floor_enc_s=%s ours_over_sharp=%.2f ours_over_sharp_noshrink=%.2f ours_over_floor_enc=%.2f\n",
        r, o, s, n, f, o / s, o / n, o / f }'
