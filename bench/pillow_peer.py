#!/usr/bin/python3
"""Plain Pillow batch resizer, used as a reference point in the benchmarks.

usage: pillow_peer.py <out_dir> <width> <file>...

One process for all files: full decode (no draft mode), alpha flattened
on white, LANCZOS resize to <width> x (h * width // w), JPEG quality 100.
"""
import os
import sys

from PIL import Image, ImageOps

Image.MAX_IMAGE_PIXELS = None  # the large test images are ~99 MP


def has_alpha(im):
    return im.mode in ("RGBA", "LA", "PA", "RGBa", "La") or (
        im.mode == "P" and "transparency" in im.info)


def to_rgb_on_white(im):
    if has_alpha(im):
        rgba = im.convert("RGBA")
        bg = Image.new("RGB", rgba.size, (255, 255, 255))
        bg.paste(rgba, mask=rgba.getchannel("A"))
        return bg
    return im.convert("RGB")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: pillow_peer.py <out_dir> <width> <file>...")
    out_dir = sys.argv[1]
    width = int(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    for path in sys.argv[3:]:
        with Image.open(path) as src:
            im = ImageOps.exif_transpose(src)
            im = to_rgb_on_white(im)
        w, h = im.size
        new_h = max(1, h * width // w)
        im = im.resize((width, new_h), Image.LANCZOS)
        stem = os.path.splitext(os.path.basename(path))[0]
        im.save(os.path.join(out_dir, stem + ".jpg"), "JPEG", quality=100)


if __name__ == "__main__":
    main()
