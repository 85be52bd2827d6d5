#!/usr/bin/python3
"""Plans the lanes of the floor of a picture folder: two, or N.

usage: floor.py [--width W] [--lanes N] [--reuse-costs] [--djpeg] [--encode PIXELS_DIR]
                <decode_floor> <plan_dir> <picture_dir>

The floor is every file under <picture_dir> decoded once by <decode_floor>
(bench/decode_floor.c: JPEG at the batch's DCT scale, PNG as its IDAT
inflate only), in two lanes that run side by side as two processes, one per
core (bench/peers/floor.sh runs them; bench/compare.sh times that like any
other side). This script makes the lanes, untimed:

  1. Two one-lane passes over all files (the first warms the page cache);
     each file's cost is the smaller of its two times, the one-lane figure
     the smaller of the two pass times.
  2. Lanes: longest file first, each into the lane with less cost so far.
  3. <plan_dir>/lane0.txt, lane1.txt ... list the files by their path under
     <picture_dir>, so that the lanes read whichever copy of the folder they
     are started in.
  --lanes N plans N lanes rather than two (bench/scaling.sh: one a core).
  --reuse-costs takes the files' costs from <plan_dir>/costs.txt, written by
  an earlier plan of the same folder, instead of the two passes.
  --djpeg also times `djpeg -scale 1/N` once per JPEG, one lane, in one shell
  loop, beside the sum of the JPEGs' own costs from step 1, to show what a
  process per file would add.
  --encode adds the encode of every output to the floor (decode_floor -e):
  PIXELS_DIR holds each picture's final pixels as <relative path>.ppm or
  .pgm (bench/final_pixels.py), encoded after the picture's decode as the
  batch encodes a scaled picture (from a JPEG q100 4:4:4, from a PNG q75
  4:2:0, optimised Huffman tables). The lane lines are then
  "<picture><TAB><pixels>", and <plan_dir>/encode says so.

The last line printed is "plan: key=value ..." for scripts.
"""
import os
import subprocess
import sys
import time


def list_files(root):
    """Every file under root, by its path under root, in a fixed order."""
    found = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            found.append(os.path.relpath(os.path.join(d, name), root))
    return found


def write_list(path, files, pixels=None):
    """One picture a line; with pixels (picture -> pixel file), "picture<TAB>pixels"."""
    with open(path, "w") as f:
        for name in files:
            if "\n" in name or "\t" in name:
                sys.exit("floor.py: file names with line breaks or tabs are not supported: %r" % name)
            f.write(name + ("\t" + pixels[name] if pixels else "") + "\n")


def one_lane(tool, width, list_path, flags, cwd):
    """Runs one verbose lane; returns (wall_s, {path: (seconds, kind, n)}, stderr)."""
    t0 = time.monotonic()
    res = subprocess.run([tool, "-v", "-w", str(width)] + flags + ["-l", list_path], cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wall = time.monotonic() - t0
    if res.returncode != 0:
        sys.exit("floor.py: %s failed:\n%s" % (tool, res.stderr))
    costs = {}
    for line in res.stdout.splitlines():
        secs, kind, n, _out, path = line.split(" ", 4)
        costs[path] = (float(secs), kind, int(n))
    return wall, costs, res.stderr


def summary_field(stderr_text, key):
    """The value of key=... in decode_floor's summary line, or "?"."""
    for line in stderr_text.splitlines():
        if line.startswith("decode_floor:"):
            for field in line.split():
                if field.startswith(key + "="):
                    return field[len(key) + 1:]
    return "?"


def main():
    args = sys.argv[1:]
    width, djpeg, pixels_dir, lane_count, reuse = 780, False, None, 2, False
    while args and args[0].startswith("--"):
        opt = args.pop(0)
        if opt == "--width":
            width = int(args.pop(0))
        elif opt == "--lanes":
            lane_count = int(args.pop(0))
        elif opt == "--reuse-costs":
            reuse = True
        elif opt == "--djpeg":
            djpeg = True
        elif opt == "--encode":
            pixels_dir = os.path.abspath(args.pop(0))
        else:
            sys.exit("floor.py: unknown option " + opt)
    if len(args) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    tool, plan, pictures = os.path.abspath(args[0]), os.path.abspath(args[1]), args[2]
    os.makedirs(plan, exist_ok=True)

    files = list_files(pictures)
    pixels = None
    flags = []
    encode_mark = os.path.join(plan, "encode")
    if os.path.exists(encode_mark):
        os.remove(encode_mark)
    if pixels_dir:
        flags = ["-e"]
        pixels = {}
        for path in files:
            base = os.path.join(pixels_dir, path)
            found = [base + ext for ext in (".ppm", ".pgm") if os.path.exists(base + ext)]
            if not found:
                sys.exit("floor.py: no final pixels for %s in %s (bench/final_pixels.py makes them)" % (path, pixels_dir))
            pixels[path] = found[0]
    all_list = os.path.join(plan, "all.txt")
    write_list(all_list, files, pixels)

    costs_file = os.path.join(plan, "costs.txt")
    if reuse and os.path.exists(costs_file):
        walls, costs, kinds, logs = [0.0], {}, {}, [""]
        with open(costs_file) as f:
            for line in f:
                secs, kind, n, path = line.rstrip("\n").split(" ", 3)
                costs[path] = float(secs)
                kinds[path] = (float(secs), kind, int(n))
        if set(costs) != set(files):
            sys.exit("floor.py: %s does not list the files of %s" % (costs_file, pictures))
    else:
        walls, passes, logs = zip(*(one_lane(tool, width, all_list, flags, pictures) for _ in range(2)))
        costs = {p: min(c[p][0] for c in passes) for p in passes[0]}
        kinds = passes[0]
        with open(costs_file, "w") as f:
            for path in files:
                f.write("%.6f %s %d %s\n" % (costs[path], kinds[path][1], kinds[path][2], path))
    for old in os.listdir(plan):
        if old.startswith("lane") and old.endswith(".txt"):
            os.remove(os.path.join(plan, old))

    lanes = [[] for _ in range(lane_count)]
    sums = [0.0] * lane_count
    for path in sorted(files, key=lambda p: -costs[p]):
        i = min(range(lane_count), key=lambda k: sums[k])
        lanes[i].append(path)
        sums[i] += costs[path]
    for i, lane in enumerate(lanes):
        write_list(os.path.join(plan, "lane%d.txt" % i), lane, pixels)
    if pixels_dir:
        open(encode_mark, "w").close()

    djpeg_s = None
    if djpeg:
        plan_list = os.path.join(plan, "djpeg_plan.txt")
        with open(plan_list, "w") as f:
            for path in files:
                _secs, kind, n = kinds[path]
                if kind == "jpeg":
                    f.write("%d %s\n" % (n, path))
        t0 = time.monotonic()
        subprocess.run(["bash", "-c", 'while read -r n f; do djpeg -scale "1/$n" "$f" > /dev/null || exit 1; done < "$1"',
                        "_", plan_list], check=True, cwd=pictures)
        djpeg_s = time.monotonic() - t0

    count = {"jpeg": 0, "png": 0, "skip": 0}
    scales = {}
    for path in files:
        _secs, kind, n = kinds[path]
        count[kind] += 1
        if kind == "jpeg":
            scales[n] = scales.get(n, 0) + 1
    scale_text = ",".join("1/%d:%d" % (n, scales[n]) for n in sorted(scales)) or "-"

    print("lanes: %s/lane0.txt .. lane%d.txt (%s files, predicted %s s)"
          % (plan, lane_count - 1, "/".join(str(len(l)) for l in lanes), "/".join("%.3f" % x for x in sums)))
    fields = [
        "one_lane_s=%.3f" % (min(walls) if not reuse else sum(costs.values())),
        "predicted_lane_s=%s" % "/".join("%.3f" % x for x in sums),
        "jpeg=%d" % count["jpeg"],
        "scales=%s" % scale_text,
        "png=%d" % count["png"],
        "skipped=%d" % count["skip"],
        "encode=%d" % (1 if pixels_dir else 0),
    ]
    if pixels_dir:
        fields.append("encoded_bytes=%s" % summary_field(logs[0], "encoded_bytes"))
    if djpeg_s is not None:
        jpeg_s = sum(costs[p] for p in files if kinds[p][1] == "jpeg")
        fields.append("jpeg_one_lane_s=%.3f" % jpeg_s)
        fields.append("djpeg_one_lane_s=%.3f" % djpeg_s)
    print("plan: " + " ".join(fields))


if __name__ == "__main__":
    main()
