# shellcheck shell=bash disable=SC2034  # the variables are for the scripts that source this
# Shared by the benchmark scripts (sourced): where things live, one timed
# run, and the statistics of several. Sources machine.sh for how busy the
# machine is (QUIET_WAIT, seconds, is the caller's).

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=${BENCH%/*}
BUILD=$ROOT/build
OURS=$BUILD/quorvel_bench
CORP=$BUILD/bench-corpora             # the picture sets (bench/corpus.sh)
MANIFEST=$BENCH/corpus.sha256         # their checksums, committed
TOOLS_DIR=$BUILD/bench-tools          # sharp and decode_floor (bench/setup.sh)
FLOOR_TOOL=$TOOLS_DIR/decode_floor
SHARP_MODULES=$TOOLS_DIR/sharp/node_modules
PY=/usr/bin/python3                   # the distro interpreter (python3-pil, python3-numpy)

# shellcheck source=bench/machine.sh
. "$BENCH/machine.sh"

log() { echo "[${0##*/}] $*" >&2; }

# list_pictures <dir>: the pictures under dir, sorted (names have no newlines)
list_pictures() {
    find "$1" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort
}

# fresh_copy <src dir> <run dir>: run dir anew, with a copy of src as its
# imgs/, written back to the disk before anything is timed
fresh_copy() {
    rm -rf "$2"
    mkdir -p "$2/imgs"
    cp -r "$1/." "$2/imgs/"
    sync
}

# timed_run <dir> <cmd...>: runs cmd once under /usr/bin/time, its output in
# dir/stdout.txt and dir/stderr.txt. Sets T_STATUS (exit status), T_WALL
# (s, wall clock from just before to just after), T_RSS (MB, peak resident
# size of the largest process), T_CPU (s, user + system of cmd and its
# children) and T_OTHER (s, the CPU time the rest of the machine used
# meanwhile: well above 0 means the run shared its cores).
timed_run() {
    local dir=$1 b0 b1 t0 t1 rss_kb user sys
    shift
    T_STATUS=0
    b0=$(busy_ticks)
    t0=$EPOCHREALTIME
    /usr/bin/time -f '%M %U %S' -o "$dir/time.txt" "$@" > "$dir/stdout.txt" 2> "$dir/stderr.txt" \
        || T_STATUS=$?
    t1=$EPOCHREALTIME
    b1=$(busy_ticks)
    # the last line; a failed command's comes after "Command exited with ..."
    rss_kb=0 user=0 sys=0
    read -r rss_kb user sys < <(tail -n1 "$dir/time.txt" 2>/dev/null) || true
    read -r T_WALL T_RSS T_CPU T_OTHER < <(awk -v t0="${t0/,/.}" -v t1="${t1/,/.}" -v kb="$rss_kb" \
        -v u="$user" -v s="$sys" -v b0="$b0" -v b1="$b1" -v tick="$TICK" 'BEGIN {
            o = (b1 - b0) / tick - (u + s); if (o < 0) o = 0
            printf "%.3f %.1f %.2f %.2f\n", t1 - t0, kb / 1024, u + s, o }')
}

# kv <key> <line>: the value of key=value in a line of such fields
kv() {
    awk -v k="$1" '{ for (i = 1; i <= NF; i++) if (index($i, k "=") == 1) {
                         print substr($i, length(k) + 2); exit } }' <<< "$2"
}

# stats <numbers...>: "median min max" (the median of an even count is the
# mean of the middle two); nothing when there are no numbers
stats() {
    (($#)) || return 0
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print m, v[1], v[NR] }'
}

# median <numbers...>
median() { local m="" _; read -r m _ < <(stats "$@") || true; echo "$m"; }

# ratio <a> <b>: a / b with two decimals, n/a when either is missing or b is 0
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b + 0 > 0) printf "%.2fx", a / b; else print "n/a" }'
}
