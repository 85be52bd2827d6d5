#!/usr/bin/python3
"""Two-core decode floor of a picture folder.

usage: floor.py [--width W] [--runs N] [--djpeg] [--encode PIXELS_DIR] <decode_floor> <work_dir> <picture_dir>

Every file under <picture_dir> is decoded once by <decode_floor> (bench/
decode_floor.c: JPEG at the batch's DCT scale, PNG as its IDAT inflate only).
The files are split into two lanes, and the two lanes run side by side as two
processes, one per core; the floor is the wall time until both have finished.

  1. Two one-lane passes over all files (the first warms the page cache);
     each file's cost is the smaller of its two times, the one-lane figure
     the smaller of the two pass times.
  2. Lanes: longest file first, each into the lane with less cost so far.
  3. The two lanes run side by side N times (default 3); the floor is the
     fastest wall time, from just before the two processes are started to
     just after both have exited. Noise from the rest of the machine only
     ever adds time, so the fastest run is the truest lower bound; each
     run's other_cpu_s (CPU time the rest of the machine used meanwhile,
     from /proc/stat) shows how much noise there was.
  --djpeg also times `djpeg -scale 1/N` once per JPEG, one lane, in one shell
  loop, beside the sum of the JPEGs' own costs from step 1, to show what a
  process per file would add.
  --encode adds the encode of every output to the floor (decode_floor -e):
  PIXELS_DIR holds each picture's final pixels as <relative path>.ppm or
  .pgm (bench/final_pixels.py), encoded after the picture's decode as the
  batch encodes a scaled picture (from a JPEG q100 4:4:4, from a PNG q75
  4:2:0, optimised Huffman tables).

Lane lists and logs go to <work_dir>. The last line printed is
"floor: key=value ..." for scripts.
"""
import os
import resource
import subprocess
import sys
import time


def list_files(root):
    found = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name != ".complete":
                found.append(os.path.join(d, name))
    return found


def write_list(path, files, pixels=None):
    """One picture a line; with pixels (picture -> pixel file), "picture<TAB>pixels"."""
    with open(path, "w") as f:
        for name in files:
            if "\n" in name or "\t" in name:
                sys.exit("floor.py: file names with line breaks or tabs are not supported: %r" % name)
            f.write(name + ("\t" + pixels[name] if pixels else "") + "\n")


def one_lane(tool, width, list_path, flags):
    """Runs one verbose lane; returns (wall_s, {path: (seconds, kind, n)}, stderr)."""
    t0 = time.monotonic()
    res = subprocess.run([tool, "-v", "-w", str(width)] + flags + ["-l", list_path],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - t0
    if res.returncode != 0:
        sys.exit("floor.py: %s failed:\n%s" % (tool, res.stderr))
    costs = {}
    for line in res.stdout.splitlines():
        secs, kind, n, _out, path = line.split(" ", 4)
        costs[path] = (float(secs), kind, int(n))
    return wall, costs, res.stderr


def lane_seconds(stderr_text):
    value = summary_field(stderr_text, "wall_s")
    return float("nan") if value == "?" else float(value)


def summary_field(stderr_text, key):
    """The value of key=... in decode_floor's summary line, or "?"."""
    for line in stderr_text.splitlines():
        if line.startswith("decode_floor:"):
            for field in line.split():
                if field.startswith(key + "="):
                    return field[len(key) + 1:]
    return "?"


def busy_seconds():
    """CPU seconds all cores have spent on anything but idling so far."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in fields[1:9])
    return (user + nice + system + irq + softirq + steal) / os.sysconf("SC_CLK_TCK")


def two_lanes(tool, width, flags, lists, log_dir, run):
    """Returns (wall_s, [lane seconds], other_cpu_s)."""
    logs = [open(os.path.join(log_dir, "lane%d.run%d.txt" % (i, run)), "w+") for i in range(2)]
    b0 = busy_seconds()
    t0 = time.monotonic()
    procs = [subprocess.Popen([tool, "-w", str(width)] + flags + ["-l", lst], stdout=subprocess.DEVNULL,
                              stderr=logs[i]) for i, lst in enumerate(lists)]
    codes = []
    own = 0.0
    for p in procs:
        _pid, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        codes.append(p.returncode)
        own += usage.ru_utime + usage.ru_stime
    wall = time.monotonic() - t0
    other = max(0.0, busy_seconds() - b0 - own)
    lanes = []
    for log in logs:
        log.seek(0)
        lanes.append(lane_seconds(log.read()))
        log.close()
    if any(codes):
        sys.exit("floor.py: a lane failed, see %s" % log_dir)
    return wall, lanes, other


def main():
    args = sys.argv[1:]
    width, runs, djpeg, pixels_dir = 780, 3, False, None
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--width":
            width = int(args.pop(0))
        elif opt == "--runs":
            runs = int(args.pop(0))
        elif opt == "--djpeg":
            djpeg = True
        elif opt == "--encode":
            pixels_dir = args.pop(0)
        else:
            sys.exit("floor.py: unknown option " + opt)
    if len(args) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    tool, work, pictures = args
    os.makedirs(work, exist_ok=True)

    files = list_files(pictures)
    pixels = None
    flags = []
    if pixels_dir:
        flags = ["-e"]
        pixels = {}
        for path in files:
            base = os.path.join(pixels_dir, os.path.relpath(path, pictures))
            found = [base + ext for ext in (".ppm", ".pgm") if os.path.exists(base + ext)]
            if not found:
                sys.exit("floor.py: no final pixels for %s in %s (bench/final_pixels.py makes them)" % (path, pixels_dir))
            pixels[path] = found[0]
    all_list = os.path.join(work, "all.txt")
    write_list(all_list, files, pixels)

    walls, passes, logs = zip(*(one_lane(tool, width, all_list, flags) for _ in range(2)))
    costs = {p: min(c[p][0] for c in passes) for p in passes[0]}
    kinds = passes[0]

    lanes = [[], []]
    sums = [0.0, 0.0]
    for path in sorted(files, key=lambda p: -costs[p]):
        i = 0 if sums[0] <= sums[1] else 1
        lanes[i].append(path)
        sums[i] += costs[path]
    lists = []
    for i, lane in enumerate(lanes):
        lists.append(os.path.join(work, "lane%d.txt" % i))
        write_list(lists[-1], lane, pixels)

    results = [two_lanes(tool, width, flags, lists, work, r) for r in range(runs)]
    best = min(results, key=lambda r: r[0])
    floor = best[0]

    djpeg_s = None
    if djpeg:
        plan = os.path.join(work, "djpeg_plan.txt")
        with open(plan, "w") as f:
            for path in files:
                _secs, kind, n = kinds[path]
                if kind == "jpeg":
                    f.write("%d %s\n" % (n, path))
        t0 = time.monotonic()
        subprocess.run(["bash", "-c", 'while read -r n f; do djpeg -scale "1/$n" "$f" > /dev/null || exit 1; done < "$1"',
                        "_", plan], check=True)
        djpeg_s = time.monotonic() - t0

    count = {"jpeg": 0, "png": 0, "skip": 0}
    scales = {}
    for path in files:
        _secs, kind, n = kinds[path]
        count[kind] += 1
        if kind == "jpeg":
            scales[n] = scales.get(n, 0) + 1
    scale_text = ",".join("1/%d:%d" % (n, scales[n]) for n in sorted(scales)) or "-"
    rss_mb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0

    print("runs (two lanes side by side): " + " ".join(
        "%.3f s (other_cpu_s %.2f)" % (w, o) for w, _, o in results))
    print("lane lists: %s (%d files, predicted %.3f s), %s (%d files, predicted %.3f s)"
          % (lists[0], len(lanes[0]), sums[0], lists[1], len(lanes[1]), sums[1]))
    fields = [
        "wall_s=%.3f" % floor,
        "runs=%d" % runs,
        "all_runs_s=%s" % "/".join("%.3f" % r[0] for r in results),
        "lane_s=%.3f/%.3f" % tuple(best[1]),
        "other_cpu_s=%.2f" % best[2],
        "one_lane_s=%.3f" % min(walls),
        "speedup=%.2f" % (min(walls) / floor if floor > 0 else float("nan")),
        "jpeg=%d" % count["jpeg"],
        "scales=%s" % scale_text,
        "png=%d" % count["png"],
        "skipped=%d" % count["skip"],
        "peak_rss_mb=%.1f" % rss_mb,  # the largest single child process
        "encode=%d" % (1 if pixels_dir else 0),
    ]
    if pixels_dir:
        fields.append("encoded_bytes=%s" % summary_field(logs[0], "encoded_bytes"))
    if djpeg_s is not None:
        jpeg_s = sum(costs[p] for p in files if kinds[p][1] == "jpeg")
        fields.append("jpeg_one_lane_s=%.3f" % jpeg_s)
        fields.append("djpeg_one_lane_s=%.3f" % djpeg_s)
    print("floor: " + " ".join(fields))


if __name__ == "__main__":
    main()
