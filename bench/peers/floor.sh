#!/usr/bin/env bash
# shellcheck disable=SC2154  # tool, lanes and run are set by abs, below
# A floor: the least work the batch cannot avoid, in lanes side by side, one
# process a lane (two, or as many as bench/floor.py --lanes planned). Each
# lane is build/bench-tools/decode_floor (bench/decode_floor.c) over one list
# that bench/floor.py planned, untimed, from one-lane passes; the lists name
# the files by their path under imgs/.
# A plan made with --encode gives the decode+encode floor: each output is
# then also encoded as the batch encodes it, from its final pixels.
#
# usage: FLOOR_LANES=<plan_dir> bench/peers/floor.sh <run_dir> <width>
#            (reads <run_dir>/imgs; decode_floor's summary lines go to <run_dir>/lane0.log, lane1.log, ...)
#        bench/peers/floor.sh --version
set -eu
# abs <var> <path>: var = path made absolute (no subshell: this runs timed)
abs() { case $2 in /*) printf -v "$1" '%s' "$2" ;; *) printf -v "$1" '%s' "$PWD/$2" ;; esac; }
abs tool "${BASH_SOURCE[0]%/*}/../../build/bench-tools/decode_floor"
if [ "${1:-}" = --version ]; then
    dpkg-query -W -f='decode_floor (libjpeg-turbo ${Version}, ' libjpeg62-turbo
    dpkg-query -W -f='zlib ${Version})\n' zlib1g
    exit 0
fi
abs lanes "${FLOOR_LANES:?FLOOR_LANES names the folder with lane0.txt, lane1.txt ... (bench/floor.py)}"
abs run "$1"
flags=(-w "$2")
[ -e "$lanes/encode" ] && flags+=(-e)
cd "$run/imgs"
pids=()
for list in "$lanes"/lane*.txt; do
    name=${list##*/}
    "$tool" "${flags[@]}" -l "$list" > /dev/null 2> "$run/${name%.txt}.log" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit "$status"
