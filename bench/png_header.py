#!/usr/bin/python3
"""Checks a PNG's header (IHDR) against what a picture set needs.

usage: png_header.py <file> <width> <height> <bit depth> <colour type> <interlace>

Exits 1, naming the file and the header it has, when any field differs.
"""
import struct
import sys


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__.split("\n\n")[1])
    path = sys.argv[1]
    want = tuple(int(v) for v in sys.argv[2:])
    with open(path, "rb") as f:
        head = f.read(33)
    if len(head) < 29 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        sys.exit("png_header.py: %s: not a PNG" % path)
    width, height, depth, colour, _compression, _filter, interlace = struct.unpack(">IIBBBBB", head[16:29])
    have = (width, height, depth, colour, interlace)
    if have != want:
        sys.exit("png_header.py: %s: width, height, bit depth, colour type, interlace are %r, not %r"
                 % (path, have, want))


if __name__ == "__main__":
    main()
