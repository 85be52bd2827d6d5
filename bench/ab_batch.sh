#!/usr/bin/env bash
# A/B of two quorvel_bench builds on one picture folder, on a shared machine.
#
# usage: bench/ab_batch.sh [--rounds N] [--width W] <bench_a> <bench_b> <picture_dir>
#
# Runs A and B alternately, N rounds each (default 7; A first in odd rounds,
# B first in even ones), every run on a fresh copy of the pictures, and
# prints per run the process wall time, quorvel_bench's own
# run_batch() time, its user+system CPU time and the CPU time the rest of the
# machine used meanwhile; then the medians of each side and B/A (CPU time is
# the steadier figure when the machine is shared). The last line is
# "ab: key=value ..." for scripts.
set -euo pipefail

ROUNDS=7
WIDTH=780
while (($#)); do
    case "$1" in
        --rounds) ROUNDS=$2; shift ;;
        --width) WIDTH=$2; shift ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) break ;;
    esac
    shift
done
if (($# != 3)); then
    echo "usage: bench/ab_batch.sh [--rounds N] [--width W] <bench_a> <bench_b> <picture_dir>" >&2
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
run() {   # <side> <binary>: one run; appends to the side's lists and prints a line
    local side=$1 bin=$2 d=$WORK/run batch
    fresh_copy "$PICTURES" "$d"
    timed_run "$d" "$bin" "$d" "$WIDTH"
    if ((T_STATUS)); then
        echo "ab_batch.sh: $side ($bin) failed with exit $T_STATUS:" >&2
        cat "$d/stderr.txt" >&2
        exit 1
    fi
    batch=$(grep -o 'wall_s=[0-9.]*' "$d/stderr.txt" | tail -n1 | cut -d= -f2)
    if [ "$side" = A ]; then
        WALL_A+=("$T_WALL"); BATCH_A+=("$batch"); CPU_A+=("$T_CPU")
    else
        WALL_B+=("$T_WALL"); BATCH_B+=("$batch"); CPU_B+=("$T_CPU")
    fi
    printf '%s  wall_s %6s  run_batch_s %6s  cpu_s %6s  other_cpu_s %6s\n' "$side" "$T_WALL" "$batch" "$T_CPU" "$T_OTHER"
}

for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then run A "$A"; run B "$B"; else run B "$B"; run A "$A"; fi
done
wa=$(median "${WALL_A[@]}"); wb=$(median "${WALL_B[@]}")
ba=$(median "${BATCH_A[@]}"); bb=$(median "${BATCH_B[@]}")
ca=$(median "${CPU_A[@]}"); cb=$(median "${CPU_B[@]}")
echo "medians over $ROUNDS rounds: A wall $wa s, run_batch $ba s, cpu $ca s;  B wall $wb s, run_batch $bb s, cpu $cb s"
awk -v wa="$wa" -v wb="$wb" -v ba="$ba" -v bb="$bb" -v ca="$ca" -v cb="$cb" -v n="$ROUNDS" 'BEGIN {
    printf "ab: rounds=%d a_wall_s=%s b_wall_s=%s b_over_a_wall=%.3f a_batch_s=%s b_batch_s=%s b_over_a_batch=%.3f", \
        n, wa, wb, wb / wa, ba, bb, bb / ba
    printf " a_cpu_s=%s b_cpu_s=%s b_over_a_cpu=%.3f\n", ca, cb, cb / ca }'
