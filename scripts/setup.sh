# Sourced by every script here: installs missing Debian packages, builds, and
# sums up a gtest run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Every script here stops at the first step that fails (set -e), and none
# stops unsaid: the last command that failed is kept as the script runs, and
# named on standard error as it stops, after what the command said itself.
set -E
QUORVEL_FAILED=""
trap 'QUORVEL_FAILED="${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND"' ERR
say_where_stopped() {  # <exit status>
    [ "$1" -ne 0 ] || return 0
    # A subshell's whole text is one command: its first line says where.
    local what=${QUORVEL_FAILED%%$'\n'*}
    [ ${#what} -le 160 ] || what="${what:0:157}..."
    if [ -n "$what" ]; then
        echo "${0##*/} stopped (exit $1) where this failed: $what (what it said, if anything, is above)" >&2
    else
        echo "${0##*/} stopped (exit $1): what failed is said above" >&2
    fi
}
trap 'say_where_stopped $?' EXIT

# Installs the given packages that are not installed yet; runs apt-get update
# once, and only when something is missing. Everything it prints goes to
# standard error: standard output is the program's log (scripts/run.sh).
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    if ! $sudo apt-get update -q >&2; then
        echo "apt-get update failed (above): check this machine's network and apt sources, then run again." >&2
        return 1
    fi
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2; then
        echo "apt-get could not install ${missing[*]} (above): install them by hand" \
            "(apt-get install ${missing[*]}), or mend what apt says, then run again." >&2
        return 1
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
