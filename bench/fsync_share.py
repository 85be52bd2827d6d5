#!/usr/bin/python3
"""The time a batch's own thread spends syncing files, from an strace log.

usage: fsync_share.py <strace_log> <batch_wall_s>

The log is what `strace -f -T -e trace=execve,fsync,fdatasync,syncfs,sync_file_range
-o <log> quorvel_bench ...` writes: one line per call, "<tid> <call>(...) = <result>
<seconds>". The batch runs run_batch() on the process's first thread, the
one that called execve; every other thread is counted apart.

Prints the batch thread's sync calls, their total, mean and longest time,
and their share of the batch's wall time (as quorvel_bench timed run_batch());
the last line is "sync: key=value ..." for scripts.
"""
import re
import sys

CALL = re.compile(r"^(\d+)\s+(fsync|fdatasync|syncfs|sync_file_range)\(.*<([0-9.]+)>\s*$")
EXEC = re.compile(r"^(\d+)\s+execve\(")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    log, wall = sys.argv[1], float(sys.argv[2])
    main_tid = None
    own, other = [], []
    with open(log) as f:
        for line in f:
            m = EXEC.match(line)
            if m and main_tid is None:
                main_tid = m.group(1)
                continue
            m = CALL.match(line)
            if m:
                (own if m.group(1) == main_tid else other).append(float(m.group(3)))
    if main_tid is None:
        sys.exit("fsync_share.py: no execve line in %s (trace execve too)" % log)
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
