#!/usr/bin/env bash
# sharp with its defaults (JPEG shrink-on-load as far as it goes), as a web
# developer would use it: bench/sharp_peer.js, with sharp from
# build/bench-tools/sharp (bench/setup.sh installs it there).
#
# usage: bench/peers/sharp.sh <run_dir> <width>   (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/sharp.sh --version
set -eu
export NODE_PATH=${BASH_SOURCE[0]%/*}/../../build/bench-tools/sharp/node_modules
if [ "${1:-}" = --version ]; then
    exec node -e "const s = require('sharp'); console.log('sharp ' + s.versions.sharp + ' (libvips ' + s.versions.vips + ')')"
fi
exec node "${BASH_SOURCE[0]%/*}/../sharp_peer.js" "$1/imgs" "$1/output_imgs" "$2"
