#!/usr/bin/env bash
# Our program: build/quorvel_bench runs the batch of 处理图片 without the window.
#
# usage: bench/peers/ours.sh <run_dir> <width> [quorvel_bench options]
#                                       (<run_dir>/imgs -> <run_dir>/output_imgs)
#        bench/peers/ours.sh --version
# Its own timing line goes to stderr: "quorvel_bench: wall_s=... cpu_s=... batch_ms=...".
set -eu
bin=${BASH_SOURCE[0]%/*}/../../build/quorvel_bench
if [ "${1:-}" = --version ]; then
    echo "quorvel $(git -C "${BASH_SOURCE[0]%/*}" describe --always --dirty 2>/dev/null || echo '(no git)')"
    exit 0
fi
exec "$bin" "$@"
