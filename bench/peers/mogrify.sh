#!/usr/bin/env bash
# ImageMagick's mogrify, one process for all files, quality 100, alpha laid
# on white.
#
# usage: bench/peers/mogrify.sh <run_dir> <width>   (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/mogrify.sh --version
set -eu
if [ "${1:-}" = --version ]; then
    convert -version | head -n1 | awk '{ print $2, $3, $4 }'
    exit 0
fi
mapfile -t files < <(find "$1/imgs" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort)
mkdir -p "$1/output_imgs"
exec mogrify -path "$1/output_imgs" -resize "${2}x" -quality 100 -background white -alpha remove \
    -format jpg "${files[@]}"
