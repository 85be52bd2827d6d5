# Sourced by every script here: installs missing Debian packages, builds, and
# sums up a gtest run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Installs the given packages that are not installed yet; runs apt-get update
# once, and only when something is missing.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo="sudo"
        echo "Installing: ${missing[*]}"
        $sudo apt-get update -q
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# libhwy-dev: Highway, for the engine's own Lanczos 3 passes (libvips before 8.15).
# libxxhash-dev: XXH3, the file layer's content hash, compiled in from its header.
RUNTIME_PACKAGES=(cmake make g++ pkg-config qtbase5-dev libvips-dev libhwy-dev libxxhash-dev fonts-noto-cjk)

# Configures and builds a build folder: build_tree DIR [cmake options...]
build_tree() {
    local dir="$1"
    shift
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
    cmake --build "$dir" -j"$(nproc)"
}

# gtest's own summary lines of a run, on one line: gtest_summary LABEL LOG
gtest_summary() {
    echo "$1: $(grep -E '^\[ +(PASSED|FAILED|SKIPPED) +\] [0-9]+ tests?' "$2" | sed 's/, listed below://' | tr '\n' ' ')"
}
