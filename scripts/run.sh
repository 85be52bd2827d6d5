#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorvel in the current
# directory: its working folders imgs/ and output_imgs/ are made here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages "${RUNTIME_PACKAGES[@]}"
# Build messages go to stderr: standard output is the program's log.
build_tree "$ROOT/build" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >&2
exec "$ROOT/build/quorvel" "$@"
