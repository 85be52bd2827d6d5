#!/usr/bin/python3
"""Total output bytes of a batch, and how its JPEGs were written.

usage: jpeg_bytes.py [-v] <output_dir>

Counts every regular file under <output_dir> (any depth) and reads the
headers of the JPEGs among them (by leading bytes):
  frame     baseline (SOF0/SOF1) or progressive (SOF2), or other;
  sampling  chroma subsampling of the first frame: 4:4:4, 4:2:2, 4:2:0, grey;
  quant     qNN when the luminance table is the JPEG standard's example
            table scaled to quality NN the way libjpeg does it (q100: every
            entry 1), else "other";
  huffman   standard when the code-length counts of every Huffman table
            equal one of the four example tables of the JPEG standard
            (Annex K.3), which encoders write unless asked to optimise;
            optimised otherwise.
-v prints one line per JPEG. The last line is "bytes: key=value ..." for
scripts; a key with mixed values lists each value with its count.
"""
import os
import sys

# Luminance quantisation table of the JPEG standard's example (K.1); only its
# values matter here, not their order.
STANDARD_LUMA = [
    16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
    14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
    18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
]


def libjpeg_quality(values):
    """The quality whose scaled example table has these values, or None."""
    want = sorted(values)
    for q in range(100, 0, -1):
        scale = 5000 // q if q < 50 else 200 - 2 * q
        table = sorted(min(max((v * scale + 50) // 100, 1), 255) for v in STANDARD_LUMA)
        if table == want:
            return q
    return None


# Code-length counts (BITS) of the JPEG standard's example tables, K.3.
STANDARD_BITS = {
    (0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0),             # DC luminance
    (0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0),             # DC chrominance
    (0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d),          # AC luminance
    (0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77),          # AC chrominance
}


def segments(data):
    """Yields (marker, payload) for the marker segments of a JPEG."""
    pos = 2
    n = len(data)
    while pos + 4 <= n:
        if data[pos] != 0xFF:
            # inside entropy-coded data: find the next marker that is not a
            # stuffed zero or a restart marker
            pos = data.find(b"\xff", pos)
            if pos < 0:
                return
            continue
        marker = data[pos + 1]
        if marker == 0xFF:
            pos += 1
            continue
        if marker == 0x00 or 0xD0 <= marker <= 0xD7 or marker == 0x01:
            pos += 2
            continue
        if marker == 0xD9:
            return
        length = (data[pos + 2] << 8) | data[pos + 3]
        yield marker, data[pos + 4:pos + 2 + length]
        pos += 2 + length


def describe(data):
    frame = sampling = None
    quality = None
    huffman_standard = True
    for marker, seg in segments(data):
        if marker in (0xC0, 0xC1, 0xC2) or (0xC3 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC)):
            if frame is None:
                frame = {0xC0: "baseline", 0xC1: "baseline", 0xC2: "progressive"}.get(marker, "other")
                comps = seg[5]
                factors = [(seg[6 + 3 * i + 1] >> 4, seg[6 + 3 * i + 1] & 15) for i in range(comps)]
                if comps == 1:
                    sampling = "grey"
                elif comps == 3 and factors[1] == factors[2] == (1, 1):
                    sampling = {(1, 1): "4:4:4", (2, 1): "4:2:2", (2, 2): "4:2:0"}.get(
                        factors[0], "%dx%d" % factors[0])
                else:
                    sampling = "/".join("%dx%d" % f for f in factors)
        elif marker == 0xDB:  # DQT: precision/id byte, then 64 entries of 1 or 2 bytes
            p = 0
            while p < len(seg):
                wide = seg[p] >> 4
                size = 128 if wide else 64
                table = seg[p + 1:p + 1 + size]
                values = ([(table[i] << 8) | table[i + 1] for i in range(0, size, 2)]
                          if wide else list(table))
                if seg[p] & 15 == 0:  # table 0: luminance
                    quality = libjpeg_quality(values)
                p += 1 + size
        elif marker == 0xC4:  # DHT: class/id byte, 16 counts, then the symbols
            p = 0
            while p + 17 <= len(seg):
                bits = tuple(seg[p + 1:p + 17])
                if bits not in STANDARD_BITS:
                    huffman_standard = False
                p += 17 + sum(bits)
    return {
        "frame": frame or "none",
        "sampling": sampling or "-",
        "quant": "q%d" % quality if quality else "other",
        "huffman": "standard" if huffman_standard else "optimised",
    }


def summary(values):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    if len(counts) == 1:
        return next(iter(counts))
    return ",".join("%s:%d" % (k, counts[k]) for k in sorted(counts))


def main():
    args = sys.argv[1:]
    verbose = bool(args) and args[0] == "-v"
    if verbose:
        args.pop(0)
    if len(args) != 1:
        sys.exit("usage: jpeg_bytes.py [-v] <output_dir>")
    root = args[0]
    files = total = 0
    info = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = os.path.join(d, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            files += 1
            total += len(data)
            if data[:3] == b"\xff\xd8\xff":
                desc = describe(data)
                info.append(desc)
                if verbose:
                    print("%10d %-11s %-5s %-5s %-9s %s" % (len(data), desc["frame"], desc["sampling"],
                                                           desc["quant"], desc["huffman"], path))
    fields = ["files=%d" % files, "jpeg=%d" % len(info), "total_bytes=%d" % total]
    for key in ("frame", "sampling", "quant", "huffman"):
        fields.append("%s=%s" % (key, summary(d[key] for d in info) if info else "-"))
    print("bytes: " + " ".join(fields))


if __name__ == "__main__":
    main()
