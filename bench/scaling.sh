#!/usr/bin/env bash
# Ours against its peers, each in its best parallel form, at 2, 4, 8 and all
# the cores this process may run on, every side pinned to the same cores;
# then the memory and output checks the lanes must keep. One command for the
# whole table and its plot.
#
# usage: bench/scaling.sh [--rounds N] [--cores LIST] [--sets LIST] [--skip-checks] [--wait-quiet S]
#   --rounds N    runs of every side in each cell (default 3), rounds
#                 interleaved, each round in an order rotated by one
#   --cores LIST  comma-separated core counts (default: 2, 4, 8 below the
#                 machine's, and the machine's own)
#   --sets LIST   phone,real (default both): phone ×10 (310 pictures) and
#                 real ×6 (270), copies in copy1..copyN sub-folders
#   --skip-checks only the table and the plot
#   --wait-quiet S  before each run, wait up to S s for the rest of the
#                 machine to fall below a tenth of a core
#
# Sides, each under `taskset -c 0-(N-1)`, on a fresh copy written to the
# disk first, timed as whole processes under /usr/bin/time:
#   ours        build/quorvel_bench (one lane a core it may run on)
#   sharp       bench/sharp_peer.js as scripts write it: libuv's 4 threads
#   sharp_tpc   the same with UV_THREADPOOL_SIZE=N and N files at once
#   vips        vipsthumbnail, one process for all files (libvips' own threads)
#   vips_xN     vipsthumbnail, N processes at once (xargs -P N, 8 files each,
#               VIPS_CONCURRENCY=1)
#   floor       the decode+encode floor on N lanes (bench/peers/floor.sh,
#               planned by bench/floor.py --lanes N, untimed)
# Per side: median wall, CPU (user+system), busy = CPU / (wall × N), peak
# RSS (the largest process), and the most CPU the rest of the machine used
# in one run. Checks (unless --skip-checks), ours only: the interlaced set
# (four 13000² 16-bit PNGs) at 16 lanes, 50 against 500 phone pictures,
# PSNR of the last outputs (bench/quality.py), and the lanes' log-and-bytes
# row of the tests where it is built.
#
# Writes build/bench-scaling/report.txt, rows.txt (every run) and
# scaling.png (wall and busy against cores, one line a side) beside it.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$ROOT"

ROUNDS=3
CORES_ARG=""
SETS=(phone real)
CHECKS=1
QUIET_WAIT=0
while (($#)); do
    case "$1" in
        --rounds) ROUNDS=$2; shift ;;
        --cores) CORES_ARG=$2; shift ;;
        --sets) IFS=, read -r -a SETS <<< "$2"; shift ;;
        --skip-checks) CHECKS=0 ;;
        --wait-quiet) QUIET_WAIT=$2; shift ;;
        -h|--help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "scaling.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
    shift
done

OUT=$BUILD/bench-scaling
RUN=$OUT/run
WIDTH=780
mkdir -p "$OUT" "$RUN"
REPORT=$OUT/report.txt
ROWS=$OUT/rows.txt
: > "$REPORT"
: > "$ROWS"
say() { echo "$*" | tee -a "$REPORT"; }

bash "$BENCH/setup.sh" >&2
bash "$BENCH/corpus.sh" phone real interlaced >&2

MACHINE_CORES=$(nproc)
if [ -n "$CORES_ARG" ]; then
    IFS=, read -r -a CORES <<< "$CORES_ARG"
else
    CORES=()
    for c in 2 4 8; do ((c < MACHINE_CORES)) && CORES+=("$c"); done
    CORES+=("$MACHINE_CORES")
fi
declare -A COPIES=([phone]=10 [real]=6)
SIDES=(ours sharp sharp_tpc vips vips_xN floor)

# ---------------------------------------------------------------- the sets, the floors' plans
make_copies() {   # <set> <copies> <dir>: the set copied into copy1..copyN
    local i
    rm -rf "$3"
    mkdir -p "$3"
    for ((i = 1; i <= $2; i++)); do cp -r "$CORP/$1" "$3/copy$i"; done
}
final_pixels() {   # <set>: bench/final_pixels.py once per set, as compare.sh keeps them
    local set=$1 pixels=$CORP/$1.pixels$WIDTH digest
    digest=$(grep -E "^[0-9a-f]{64}  $set/" "$MANIFEST" | sha256sum | cut -c1-64)
    if [ "$(cat "$pixels/.complete" 2>/dev/null)" != "$digest" ]; then
        log "making the final pixels of $set (once, untimed)"
        rm -rf "$pixels"
        "$PY" "$BENCH/final_pixels.py" "$CORP/$set" "$pixels" "$WIDTH" >&2
        echo "$digest" > "$pixels/.complete"
    fi
}
for set in "${SETS[@]}"; do
    n=${COPIES[$set]}
    make_copies "$set" "$n" "$RUN/$set.src"
    final_pixels "$set"
    # the copies' pixels are the set's own
    rm -rf "$RUN/$set.pixels"
    mkdir -p "$RUN/$set.pixels"
    for ((i = 1; i <= n; i++)); do ln -s "$CORP/$set.pixels$WIDTH" "$RUN/$set.pixels/copy$i"; done
done

# ---------------------------------------------------------------- one run
run_side() {   # <side> <cores> <set>: one timed run; appends a line to rows.txt
    local side=$1 n=$2 set=$3 d=$RUN/cell pin
    pin=(taskset -c "0-$((n - 1))")
    fresh_copy "$RUN/$set.src" "$d"
    mkdir -p "$d/output_imgs"
    wait_quiet || log "the machine is still busy after $QUIET_WAIT s; measuring anyway"
    case "$side" in
        ours) timed_run "$d" "${pin[@]}" "$OURS" "$d" "$WIDTH" ;;
        sharp) timed_run "$d" env NODE_PATH="$SHARP_MODULES" "${pin[@]}" node "$BENCH/sharp_peer.js" \
                   "$d/imgs" "$d/output_imgs" "$WIDTH" ;;
        sharp_tpc) timed_run "$d" env NODE_PATH="$SHARP_MODULES" UV_THREADPOOL_SIZE="$n" "${pin[@]}" node \
                       "$BENCH/sharp_peer.js" --files-at-once "$n" "$d/imgs" "$d/output_imgs" "$WIDTH" ;;
        vips) timed_run "$d" "${pin[@]}" bash -c 'cd "$1/imgs" && find . -type f | LC_ALL=C sort \
                  | xargs -d "\n" vipsthumbnail --size "$2x" -o "%s_thumb.jpg[Q=100,strip,background=255]"' \
                  _ "$d" "$WIDTH" ;;
        vips_xN) timed_run "$d" env VIPS_CONCURRENCY=1 "${pin[@]}" bash -c 'cd "$1/imgs" && find . -type f \
                     | LC_ALL=C sort | xargs -d "\n" -P "$3" -n 8 vipsthumbnail --size "$2x" \
                     -o "%s_thumb.jpg[Q=100,strip,background=255]"' _ "$d" "$WIDTH" "$n" ;;
        floor) timed_run "$d" env FLOOR_LANES="$RUN/$set.plan$n" "${pin[@]}" "$BENCH/peers/floor.sh" "$d" "$WIDTH" ;;
    esac
    if ((T_STATUS)); then
        log "$side on $n cores ($set) failed with exit $T_STATUS:"
        tail -n 20 "$d/stderr.txt" >&2
        exit 1
    fi
    echo "$set $n $side $T_WALL $T_CPU $T_RSS $T_OTHER" >> "$ROWS"
}

# ---------------------------------------------------------------- the rounds
say "== scaling: every side pinned to cores 0..N-1 with taskset, $ROUNDS rounds a cell, medians"
say "machine: $MACHINE_CORES cores ($(lscpu | sed -n 's/^Model name: *//p' | head -n1)), $(awk '/MemTotal/ { printf "%.1f GB", $2 / 1048576 }' /proc/meminfo)," \
    "$(nproc --all) online; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
say "versions: $("$BENCH/peers/ours.sh" --version); $("$BENCH/peers/sharp.sh" --version); vipsthumbnail $(vips --version)"
for set in "${SETS[@]}"; do
    for n in "${CORES[@]}"; do
        log "$set ×${COPIES[$set]} on $n cores: planning the floor's $n lanes (untimed)"
        reuse=()
        [ -e "$RUN/$set.costs/costs.txt" ] && reuse=(--reuse-costs)
        mkdir -p "$RUN/$set.costs"
        "$PY" "$BENCH/floor.py" --width "$WIDTH" --lanes "$n" ${reuse[@]+"${reuse[@]}"} --encode "$RUN/$set.pixels" \
            "$FLOOR_TOOL" "$RUN/$set.costs" "$RUN/$set.src" > "$RUN/$set.plan$n.txt"
        rm -rf "$RUN/$set.plan$n"
        cp -r "$RUN/$set.costs" "$RUN/$set.plan$n"
        for ((r = 0; r < ROUNDS; r++)); do
            log "$set on $n cores, round $((r + 1))"
            for ((k = 0; k < ${#SIDES[@]}; k++)); do
                run_side "${SIDES[(k + r) % ${#SIDES[@]}]}" "$n" "$set"
            done
        done
    done
done
say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---------------------------------------------------------------- the table
"$PY" - "$ROWS" "$OUT" <<'PYEOF' | tee -a "$REPORT"
import collections, statistics, sys
rows = collections.defaultdict(list)
for line in open(sys.argv[1]):
    s, n, side, wall, cpu, rss, other = line.split()
    rows[(s, int(n), side)].append((float(wall), float(cpu), float(rss), float(other)))
peers = ["sharp", "sharp_tpc", "vips", "vips_xN"]
sides = ["ours"] + peers + ["floor"]
med = {}
print()
print("%-6s %5s %-10s %8s %8s %7s %9s %9s" % ("set", "cores", "side", "wall_s", "cpu_s", "busy", "rss_mb", "other_cpu"))
for key in sorted(rows, key=lambda k: (k[0], k[1], sides.index(k[2]))):
    runs = rows[key]
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    rss = statistics.median(r[2] for r in runs)
    other = max(r[3] for r in runs)
    busy = cpu / (wall * key[1])
    med[key] = (wall, cpu, busy, rss)
    print("%-6s %5d %-10s %8.3f %8.2f %6.0f%% %9.1f %9.1f" % (key[0], key[1], key[2], wall, cpu, 100 * busy, rss, other))
print()
print("goals: ours <= 0.90x the best peer; <= 1.15x the floor on N lanes; busy >= 90 %")
for s, n in sorted({(k[0], k[1]) for k in med}):
    if (s, n, "ours") not in med:
        continue
    ours = med[(s, n, "ours")]
    best = min((med[(s, n, p)][0], p) for p in peers if (s, n, p) in med)
    floor = med.get((s, n, "floor"))
    r_best = ours[0] / best[0]
    line = "%-6s %2d cores: ours/best peer (%s) %.2fx %s" % (s, n, best[1], r_best, "met" if r_best <= 0.90 else "MISSED")
    if floor:
        r_floor = ours[0] / floor[0]
        line += "; ours/floor %.2fx %s" % (r_floor, "met" if r_floor <= 1.15 else "MISSED")
    line += "; busy %.0f%% %s" % (100 * ours[2], "met" if ours[2] >= 0.90 else "MISSED")
    print(line)
top = max(k[1] for k in med)
if ("real", top, "ours") in med and ("real", top, "sharp_tpc") in med:
    r = med[("real", top, "ours")][3] / med[("real", top, "sharp_tpc")][3]
    print("peak RSS, real on %d cores: ours %.0f MB, sharp with a thread per core %.0f MB: %.2fx %s (goal <= 0.5x)"
          % (top, med[("real", top, "ours")][3], med[("real", top, "sharp_tpc")][3], r, "met" if r <= 0.5 else "MISSED"))

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
sets = sorted({k[0] for k in med})
fig, axes = plt.subplots(2, len(sets), figsize=(6.5 * len(sets), 8), squeeze=False)
styles = {"ours": ("black", "o", 2.5), "sharp": ("tab:orange", "s", 1.2), "sharp_tpc": ("tab:red", "s", 1.5),
          "vips": ("tab:cyan", "^", 1.2), "vips_xN": ("tab:blue", "^", 1.5), "floor": ("grey", "x", 1.2)}
labels = {"ours": "ours", "sharp": "sharp as written (4 threads)", "sharp_tpc": "sharp, a thread per core",
          "vips": "vipsthumbnail, 1 process", "vips_xN": "vipsthumbnail, N processes", "floor": "floor on N lanes"}
for col, s in enumerate(sets):
    for side in sides:
        pts = sorted((k[1], med[k]) for k in med if k[0] == s and k[2] == side)
        if not pts:
            continue
        colour, marker, width = styles[side]
        xs = [p[0] for p in pts]
        axes[0][col].plot(xs, [p[1][0] for p in pts], color=colour, marker=marker, linewidth=width, label=labels[side],
                          linestyle="--" if side == "floor" else "-")
        axes[1][col].plot(xs, [100 * p[1][2] for p in pts], color=colour, marker=marker, linewidth=width,
                          label=labels[side], linestyle="--" if side == "floor" else "-")
    cores = sorted({k[1] for k in med if k[0] == s})
    for row in (0, 1):
        axes[row][col].set_xscale("log", base=2)
        axes[row][col].set_xticks(cores)
        axes[row][col].set_xticklabels([str(c) for c in cores])
        axes[row][col].set_xlabel("cores (taskset)")
        axes[row][col].grid(True, alpha=0.3)
    axes[0][col].set_title("%s ×%s: wall time" % (s, {"phone": 10, "real": 6}.get(s, "?")))
    axes[0][col].set_ylabel("seconds (lower is better)")
    axes[0][col].set_ylim(bottom=0)
    axes[1][col].set_title("%s: busy = CPU / (wall × cores)" % s)
    axes[1][col].set_ylabel("% of the cores")
    axes[1][col].set_ylim(0, 105)
    axes[1][col].axhline(90, color="green", linewidth=0.8, linestyle=":")
axes[0][0].legend(fontsize=8)
fig.tight_layout()
fig.savefig(sys.argv[2] + "/scaling.png", dpi=110)
print("plot: %s/scaling.png" % sys.argv[2])
PYEOF

((CHECKS)) || exit 0
# ---------------------------------------------------------------- checks (ours)
say ""
say "== checks, ours on all $MACHINE_CORES cores"
d=$RUN/check
fresh_copy "$CORP/interlaced" "$d"
timed_run "$d" "$OURS" "$d" "$WIDTH" --lanes 16
say "interlaced (four 13000² 16-bit RGBA Adam7 PNGs) at 16 lanes: wall $T_WALL s, peak RSS $T_RSS MB (goal <= 1700 MiB = 1782 MB)"
declare -A BATCH_RSS
for count in 50 500; do
    mapfile -t files < <(list_pictures "$CORP/phone")
    rm -rf "$d"
    mkdir -p "$d/imgs"
    for ((i = 0; i < count; i++)); do
        c=$((i / ${#files[@]} + 1))
        mkdir -p "$d/imgs/copy$c"
        cp "${files[i % ${#files[@]}]}" "$d/imgs/copy$c/"
    done
    sync
    best=""
    for r in 1 2 3; do
        rm -rf "$d/output_imgs"
        timed_run "$d" "$OURS" "$d" "$WIDTH"
        best+=" $T_RSS"
    done
    BATCH_RSS[$count]=$(median $best)
    say "$count phone pictures: peak RSS (median of 3) ${BATCH_RSS[$count]} MB, last wall $T_WALL s"
done
say "500 against 50: $(ratio "${BATCH_RSS[500]}" "${BATCH_RSS[50]}") (goal <= 1.10x)"
for set in phone real; do
    fresh_copy "$CORP/$set" "$d"
    timed_run "$d" "$OURS" "$d" "$WIDTH"
    q=$("$PY" "$BENCH/quality.py" "$d/imgs" "$d/output_imgs" "$WIDTH" 2>&1 | tail -n1)
    say "PSNR, $set: min $(kv psnr_min "$q") dB, mean $(kv psnr_mean "$q") dB ($q)"
done
tests=$BUILD/tests/engine/engine_tests
if [ -x "$tests" ]; then
    if "$tests" --gtest_filter='Pictures/LaneCountsOver.*' > "$RUN/lanes_test.txt" 2>&1; then
        say "the same log and bytes at 1, 2, 8 and 16 lanes (Pictures/LaneCountsOver): passed"
    else
        say "the same log and bytes at 1, 2, 8 and 16 lanes (Pictures/LaneCountsOver): FAILED (see $RUN/lanes_test.txt)"
    fi
fi
say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
say "report: $REPORT, plot: $OUT/scaling.png, every run: $ROWS"
