#!/usr/bin/env bash
# Installs what the benchmark needs and is missing; running it again does
# nothing more. bench/compare.sh runs it first.
#
# usage: bench/setup.sh [--ours-only | --peers-only]
#   Debian packages  the command-line peers (libvips-tools, imagemagick),
#                    Pillow and NumPy (the Pillow peer, the output checks),
#                    djpeg (libjpeg-turbo-progs), the two wallpaper packages
#                    the picture sets come from, GNU time, gcc with the
#                    libjpeg and zlib headers (the floor tool), linux-perf
#                    (the sync workload), Matplotlib (bench/scaling.sh's plot);
#                    Node.js and npm for sharp
#   sharp            npm install into build/bench-tools/sharp: a yardstick
#                    only, never part of the program
#   decode_floor     build/bench-tools/decode_floor from bench/decode_floor.c
#                    (again whenever the source is newer)
#   quorvel_bench    build/quorvel_bench, configured and built when missing
#   --ours-only      no Node.js, npm or sharp
#   --peers-only     no build of our program
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SHARP=1
BUILD_OURS=1
while (($#)); do
    case "$1" in
        --ours-only) SHARP=0 ;;
        --peers-only) BUILD_OURS=0 ;;
        -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "setup.sh: unknown option '$1'" >&2; exit 2 ;;
    esac
    shift
done

# ---------------------------------------------------------------- packages
need=()
for p in libvips-tools python3-pil python3-numpy imagemagick libjpeg-turbo-progs \
         mate-backgrounds lomiri-wallpapers-16.04 time gcc libjpeg-dev zlib1g-dev linux-perf python3-matplotlib; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        need+=("$p")
    fi
done
# Node.js and npm, unless some other package already brings them
if ((SHARP)); then
    command -v node > /dev/null || need+=(nodejs)
    command -v npm > /dev/null || need+=(npm)
fi
if ((${#need[@]})); then
    log "installing: ${need[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need[@]}" >&2
fi

# ---------------------------------------------------------------- sharp
if ((SHARP)) && [ ! -d "$SHARP_MODULES/sharp" ]; then
    log "installing sharp with npm into ${SHARP_MODULES%/node_modules}"
    mkdir -p "${SHARP_MODULES%/node_modules}"
    (cd "${SHARP_MODULES%/node_modules}" && npm init -y > /dev/null && npm install --no-audit --no-fund sharp) >&2
fi

# ---------------------------------------------------------------- decode_floor
# linked with the system's libjpeg-turbo and zlib
if [ ! -x "$FLOOR_TOOL" ] || [ "$BENCH/decode_floor.c" -nt "$FLOOR_TOOL" ]; then
    log "building ${FLOOR_TOOL#"$ROOT"/}"
    mkdir -p "$TOOLS_DIR"
    gcc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -o "$FLOOR_TOOL" \
        "$BENCH/decode_floor.c" -ljpeg -lz
fi

# ---------------------------------------------------------------- our program
if ((BUILD_OURS)) && [ ! -x "$OURS" ]; then
    log "${OURS#"$ROOT"/} missing, building it"
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=ON >&2
    cmake --build "$BUILD" -j2 --target quorvel_bench >&2
fi
