#!/usr/bin/python3
"""Check a batch's JPEG outputs against its inputs.

usage: quality.py [-v] <imgs_dir> <output_dir> [width]

For every JPEG/PNG under <imgs_dir> (any depth):
  * expected output size: <width> x (h * width // w), integer product then
    truncated, w/h taken after EXIF orientation;
  * the output is looked up by name: same name for JPEGs, stem + ".jpg" for
    PNGs; first in the mirrored sub-folder, then at the top of <output_dir>;
  * PSNR (RGB, 8-bit) of the output against a reference made from a full
    decode (no draft mode), alpha flattened on white, LANCZOS-resampled to
    the output's own size.

Prints min / mean PSNR and the share of outputs with the exact size; outputs
equal to their reference (infinite PSNR) are counted separately and left out of
the mean. The last line is "quality: key=value ..." for scripts.
"""
import math
import os
import sys

import numpy as np
from PIL import Image, ImageOps

from pillow_peer import to_rgb_on_white  # the same flattening as the Pillow peer

Image.MAX_IMAGE_PIXELS = None

EXTS = {".jpg": "jpeg", ".jpeg": "jpeg", ".png": "png"}


def list_inputs(root):
    found = []
    for d, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            ext = os.path.splitext(name)[1].lower()
            if ext in EXTS:
                found.append(os.path.relpath(os.path.join(d, name), root))
    return found


def output_for(rel, out_root):
    d, name = os.path.split(rel)
    stem, ext = os.path.splitext(name)
    names = [name] if EXTS[ext.lower()] == "jpeg" else [stem + ".jpg"]
    if stem + ".jpg" not in names:
        names.append(stem + ".jpg")
    for n in names:
        for cand in (os.path.join(out_root, d, n), os.path.join(out_root, n)):
            if os.path.isfile(cand):
                return cand
    return None


def psnr(a, b):
    diff = a.astype(np.float64) - b.astype(np.float64)
    mse = float(np.mean(diff * diff))
    if mse == 0.0:
        return float("inf")
    return 10.0 * math.log10(255.0 * 255.0 / mse)


def main(argv):
    verbose = False
    if argv and argv[0] == "-v":
        verbose = True
        argv = argv[1:]
    if len(argv) not in (2, 3):
        sys.exit("usage: quality.py [-v] <imgs_dir> <output_dir> [width]")
    imgs, outs = argv[0], argv[1]
    width = int(argv[2]) if len(argv) == 3 else 780

    inputs = list_inputs(imgs)
    missing, exact, scores = [], 0, []
    bad_sizes = []
    for rel in inputs:
        out_path = output_for(rel, outs)
        if out_path is None:
            missing.append(rel)
            continue
        with Image.open(os.path.join(imgs, rel)) as src:
            src.load()  # full decode
            ref = to_rgb_on_white(ImageOps.exif_transpose(src))
        w, h = ref.size
        expected = (width, h * width // w)
        with Image.open(out_path) as o:
            got_img = o.convert("RGB")
        got = got_img.size
        if got == expected:
            exact += 1
        else:
            bad_sizes.append((rel, expected, got))
        ref = ref.resize(got, Image.LANCZOS)
        score = psnr(np.asarray(ref), np.asarray(got_img))
        scores.append((score, rel))
        if verbose:
            print(f"  {rel}: expected {expected[0]}x{expected[1]} "
                  f"got {got[0]}x{got[1]} psnr={score:.2f} dB")

    n_in, n_out = len(inputs), len(scores)
    for rel in missing:
        print(f"  missing output for {rel}")
    for rel, exp, got in bad_sizes:
        print(f"  size mismatch {rel}: expected {exp[0]}x{exp[1]} "
              f"got {got[0]}x{got[1]}")
    pct = 100.0 * exact / n_in if n_in else 0.0
    if scores:
        finite = [s for s, _ in scores if math.isfinite(s)]
        identical = len(scores) - len(finite)
        worst = min(scores)
        mean = sum(finite) / len(finite) if finite else float("inf")
        print(f"inputs {n_in}, outputs found {n_out}, exact size {exact}/{n_in} "
              f"({pct:.1f}%)")
        print(f"PSNR min {worst[0]:.2f} dB ({worst[1]}), mean {mean:.2f} dB "
              f"over {len(finite)} files, {identical} identical to the reference")
        print(f"quality: inputs={n_in} found={n_out} exact={exact} "
              f"exact_pct={pct:.1f} psnr_min={worst[0]:.2f} psnr_mean={mean:.2f} "
              f"identical={identical}")
    else:
        print(f"inputs {n_in}, outputs found 0")
        print(f"quality: inputs={n_in} found=0 exact=0 exact_pct=0.0 "
              f"psnr_min=nan psnr_mean=nan")


if __name__ == "__main__":
    main(sys.argv[1:])
