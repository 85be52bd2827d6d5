#!/usr/bin/env bash
# A/B of two quorvel_bench runs on one picture folder, on a shared machine:
# two builds, or one build with two sets of options.
#
# usage: bench/ab_batch.sh [--rounds N] [--width W] [--a-args ARGS] [--b-args ARGS]
#                          [--prefix CMD] [--wait-quiet S] <bench_a> <bench_b> <picture_dir>
#   --a-args ARGS   more quorvel_bench options for A (split at spaces), e.g. '--lanes 2'
#   --b-args ARGS   the same for B; A and B may then be the same binary
#   --prefix CMD    a command both sides run under (split at spaces), e.g.
#                   'taskset -c 0,1': two cores of a larger machine
#   --wait-quiet S  before each run, wait up to S seconds for the rest of the
#                   machine to fall below a tenth of a core
#
# Runs A and B alternately, N rounds each (default 7; A first in odd rounds,
# B first in even ones), every run on a fresh copy of the pictures, and
# prints per run the process wall time, quorvel_bench's own
# run_batch() time, its user+system CPU time, its lanes and the CPU time the
# rest of the machine used meanwhile; then the medians of each side, B/A of
# the medians and the median of the rounds' own B/A (each round's B against
# that round's A; CPU time is the steadier figure when the machine is
# shared). The last line is "ab: key=value ..." for scripts.
set -euo pipefail

ROUNDS=7
WIDTH=780
A_ARGS=()
B_ARGS=()
PREFIX=()
QUIET_WAIT=0
while (($#)); do
    case "$1" in
        --rounds) ROUNDS=$2; shift ;;
        --width) WIDTH=$2; shift ;;
        --a-args) read -r -a A_ARGS <<< "$2"; shift ;;
        --b-args) read -r -a B_ARGS <<< "$2"; shift ;;
        --prefix) read -r -a PREFIX <<< "$2"; shift ;;
        --wait-quiet) [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "ab_batch.sh: --wait-quiet needs seconds" >&2; exit 2; }
                      QUIET_WAIT=$2; shift ;;
        -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) break ;;
    esac
    shift
done
if (($# != 3)); then
    echo "usage: bench/ab_batch.sh [--rounds N] [--width W] [--a-args ARGS] [--b-args ARGS] [--prefix CMD] [--wait-quiet S] <bench_a> <bench_b> <picture_dir>" >&2
    exit 2
fi
A=$(realpath "$1")
B=$(realpath "$2")
PICTURES=$(realpath "$3")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

declare -a WALL_A WALL_B BATCH_A BATCH_B CPU_A CPU_B
run() {   # <side> <binary> [options]: one run; appends to the side's lists and prints a line
    local side=$1 bin=$2 d=$WORK/run batch lanes
    shift 2
    fresh_copy "$PICTURES" "$d"
    wait_quiet || echo "ab_batch.sh: the machine is still busy after $QUIET_WAIT s; measuring anyway" >&2
    timed_run "$d" ${PREFIX[@]+"${PREFIX[@]}"} "$bin" "$d" "$WIDTH" "$@"
    if ((T_STATUS)); then
        echo "ab_batch.sh: $side ($bin) failed with exit $T_STATUS:" >&2
        cat "$d/stderr.txt" >&2
        exit 1
    fi
    batch=$(grep -o 'wall_s=[0-9.]*' "$d/stderr.txt" | tail -n1 | cut -d= -f2)
    lanes=$(grep -o 'lanes=[0-9]*' "$d/stderr.txt" | tail -n1 | cut -d= -f2)
    if [ "$side" = A ]; then
        WALL_A+=("$T_WALL"); BATCH_A+=("$batch"); CPU_A+=("$T_CPU")
    else
        WALL_B+=("$T_WALL"); BATCH_B+=("$batch"); CPU_B+=("$T_CPU")
    fi
    printf '%s  wall_s %6s  run_batch_s %6s  cpu_s %6s  lanes %3s  other_cpu_s %6s\n' "$side" "$T_WALL" "$batch" "$T_CPU" \
        "${lanes:-?}" "$T_OTHER"
}

echo "A: ${PREFIX[*]+${PREFIX[*]} }$A <dir> $WIDTH ${A_ARGS[*]+${A_ARGS[*]}}"
echo "B: ${PREFIX[*]+${PREFIX[*]} }$B <dir> $WIDTH ${B_ARGS[*]+${B_ARGS[*]}}"
for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
        run A "$A" ${A_ARGS[@]+"${A_ARGS[@]}"}; run B "$B" ${B_ARGS[@]+"${B_ARGS[@]}"}
    else
        run B "$B" ${B_ARGS[@]+"${B_ARGS[@]}"}; run A "$A" ${A_ARGS[@]+"${A_ARGS[@]}"}
    fi
done
# paired <a values> -- <b values>: the median of the rounds' own b / a
paired() {
    local a=() b=() ratios=() i
    while [ "$1" != -- ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    for i in "${!a[@]}"; do ratios+=("$(awk -v x="${a[i]}" -v y="${b[i]}" 'BEGIN { printf "%.4f", y / x }')"); done
    median "${ratios[@]}"
}
wa=$(median "${WALL_A[@]}"); wb=$(median "${WALL_B[@]}")
ba=$(median "${BATCH_A[@]}"); bb=$(median "${BATCH_B[@]}")
ca=$(median "${CPU_A[@]}"); cb=$(median "${CPU_B[@]}")
pw=$(paired "${WALL_A[@]}" -- "${WALL_B[@]}")
pb=$(paired "${BATCH_A[@]}" -- "${BATCH_B[@]}")
pc=$(paired "${CPU_A[@]}" -- "${CPU_B[@]}")
echo "medians over $ROUNDS rounds: A wall $wa s, run_batch $ba s, cpu $ca s;  B wall $wb s, run_batch $bb s, cpu $cb s"
awk -v wa="$wa" -v wb="$wb" -v ba="$ba" -v bb="$bb" -v ca="$ca" -v cb="$cb" -v pw="$pw" -v pb="$pb" -v pc="$pc" 'BEGIN {
    printf "B/A: of the medians wall %.3f, run_batch %.3f, cpu %.3f;  median of the rounds'"'"' own B/A wall %.3f, run_batch %.3f, cpu %.3f\n", \
        wb / wa, bb / ba, cb / ca, pw, pb, pc }'
awk -v wa="$wa" -v wb="$wb" -v ba="$ba" -v bb="$bb" -v ca="$ca" -v cb="$cb" -v n="$ROUNDS" \
    -v pw="$pw" -v pb="$pb" -v pc="$pc" 'BEGIN {
    printf "ab: rounds=%d a_wall_s=%s b_wall_s=%s b_over_a_wall=%.3f a_batch_s=%s b_batch_s=%s b_over_a_batch=%.3f", \
        n, wa, wb, wb / wa, ba, bb, bb / ba
    printf " a_cpu_s=%s b_cpu_s=%s b_over_a_cpu=%.3f", ca, cb, cb / ca
    printf " paired_wall=%.3f paired_batch=%.3f paired_cpu=%.3f\n", pw, pb, pc }'
