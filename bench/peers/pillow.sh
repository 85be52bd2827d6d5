#!/usr/bin/env bash
# A plain Pillow script (bench/pillow_peer.py): full decode, LANCZOS, quality
# 100, one process for all files.
#
# usage: bench/peers/pillow.sh <run_dir> <width>   (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/pillow.sh --version
set -eu
if [ "${1:-}" = --version ]; then
    exec /usr/bin/python3 -c 'import PIL, sys; print("Pillow %s (Python %d.%d)" % ((PIL.__version__,) + sys.version_info[:2]))'
fi
mapfile -t files < <(find "$1/imgs" -type f \( -iname '*.jpg' -o -iname '*.jpeg' -o -iname '*.png' \) | LC_ALL=C sort)
exec /usr/bin/python3 "${BASH_SOURCE[0]%/*}/../pillow_peer.py" "$1/output_imgs" "$2" "${files[@]}"
