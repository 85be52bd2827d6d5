#!/usr/bin/env bash
# libvips' own command-line resizer, one process for all files, outputs at
# quality 100 on white.
#
# usage: bench/peers/vipsthumbnail.sh <run_dir> <width>   (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/vipsthumbnail.sh --version
set -eu
if [ "${1:-}" = --version ]; then vips --version; exit 0; fi
mapfile -t files < <(find "$1/imgs" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort)
mkdir -p "$1/output_imgs"
exec vipsthumbnail --size "${2}x" -o "$1/output_imgs/%s.jpg[Q=100,strip,background=255]" "${files[@]}"
