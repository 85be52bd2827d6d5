#!/usr/bin/python3
"""The pixels each picture ends up as, for the encode part of the floor.

usage: final_pixels.py <picture_dir> <out_dir> [width]

For every JPEG/PNG under <picture_dir> (any depth, kind told by the leading
bytes), writes <out_dir>/<relative path>.ppm (.pgm for grey JPEGs, which the
batch writes grey; PNGs come out in colour): the picture upright (EXIF
orientation), alpha laid on white, resampled with Lanczos to <width> x
(h * width // w), as the batch's output has it. These are made once,
outside any timing; the floor then encodes them as the batch encodes its
output, so that the encoder sees real picture content at the final size.
Files already there are kept.
"""
import os
import sys

from PIL import Image, ImageOps

from pillow_peer import to_rgb_on_white

Image.MAX_IMAGE_PIXELS = None


def pictures(root):
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(d, name)
            with open(path, "rb") as f:
                head = f.read(8)
            if head[:3] == b"\xff\xd8\xff" or head == b"\x89PNG\r\n\x1a\n":
                yield path


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.split("\n\n")[1])
    root, out = sys.argv[1], sys.argv[2]
    width = int(sys.argv[3]) if len(sys.argv) == 4 else 780
    made = kept = 0
    for path in pictures(root):
        rel = os.path.relpath(path, root)
        with Image.open(path) as src:
            grey = src.format == "JPEG" and src.mode == "L"
            dest = os.path.join(out, rel + (".pgm" if grey else ".ppm"))
            if os.path.exists(dest):
                kept += 1
                continue
            im = ImageOps.exif_transpose(src)
            im = im.convert("L") if grey else to_rgb_on_white(im)
        w, h = im.size
        im = im.resize((width, max(1, h * width // w)), Image.LANCZOS)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        im.save(dest + ".tmp", "PPM")
        os.replace(dest + ".tmp", dest)
        made += 1
    print("final_pixels: made=%d kept=%d width=%d" % (made, kept, width))


if __name__ == "__main__":
    main()
