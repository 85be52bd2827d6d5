#!/usr/bin/env bash
# sharp with fastShrinkOnLoad: false (no JPEG shrink-on-load beyond what keeps
# the quality); otherwise as bench/peers/sharp.sh.
#
# usage: bench/peers/sharp_noshrink.sh <run_dir> <width>   (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/sharp_noshrink.sh --version
set -eu
export NODE_PATH=${BASH_SOURCE[0]%/*}/../../build/bench-tools/sharp/node_modules
if [ "${1:-}" = --version ]; then
    exec node -e "const s = require('sharp'); console.log('sharp ' + s.versions.sharp + ' (libvips ' + s.versions.vips + ')')"
fi
exec node "${BASH_SOURCE[0]%/*}/../sharp_peer.js" --no-fast-shrink "$1/imgs" "$1/output_imgs" "$2"
