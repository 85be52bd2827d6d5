#!/usr/bin/python3
"""The time a batch's own thread spends syncing files, from a perf trace log.

usage: fsync_share.py <trace_log> <batch_wall_s>

The log is what `perf trace -e fsync,fdatasync,syncfs,sync_file_range,exit_group
-o <log> -- quorvel_bench ...` writes: one line per call, "<ms> (<duration> ms):
<command>/<tid> <call>(...) = <result>". The batch runs run_batch() on the
process's first thread, which also ends the process (exit_group); every
other thread is counted apart. (perf trace rather than strace -f: under
strace the batch took twice as long, which would understate the share.)

Prints the batch thread's sync calls, their total, mean and longest time,
and their share of the batch's wall time (as quorvel_bench timed run_batch());
the last line is "sync: key=value ..." for scripts.
"""
import re
import sys

CALL = re.compile(r"^\s*[0-9.]+ \(\s*([0-9.]+) ms\): \S*/(\d+) (fsync|fdatasync|syncfs|sync_file_range)\(")
EXIT = re.compile(r"^\s*[0-9.]+ \(\s*\): \S*/(\d+) exit_group\(")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    log, wall = sys.argv[1], float(sys.argv[2])
    main_tid = None
    calls = []
    with open(log) as f:
        for line in f:
            m = EXIT.match(line)
            if m:
                main_tid = m.group(1)
                continue
            m = CALL.match(line)
            if m:
                calls.append((m.group(2), float(m.group(1)) / 1e3))
    if main_tid is None:
        sys.exit("fsync_share.py: no exit_group line in %s (trace exit_group too)" % log)
    own = [secs for tid, secs in calls if tid == main_tid]
    other = [secs for tid, secs in calls if tid != main_tid]
    total = sum(own)
    print("batch thread: %d sync calls, %.3f s in all (mean %.1f ms, longest %.1f ms) of %.3f s: %.1f %%"
          % (len(own), total, 1e3 * total / len(own) if own else 0.0, 1e3 * max(own, default=0.0), wall,
             100.0 * total / wall if wall > 0 else float("nan")))
    print("other threads: %d sync calls, %.3f s in all" % (len(other), sum(other)))
    print("sync: batch_calls=%d batch_sync_s=%.3f batch_mean_ms=%.2f batch_max_ms=%.2f batch_wall_s=%.3f "
          "share_pct=%.2f other_calls=%d other_sync_s=%.3f"
          % (len(own), total, 1e3 * total / len(own) if own else 0.0, 1e3 * max(own, default=0.0), wall,
             100.0 * total / wall if wall > 0 else float("nan"), len(other), sum(other)))


if __name__ == "__main__":
    main()
