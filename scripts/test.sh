#!/usr/bin/env bash
# Checks that every test row docs/guarantees.md names exists; installs what
# is missing, builds, and runs every test; compiles the engine
# with clang's thread-safety analysis; builds the whole program for Windows
# with MinGW-w64 (scripts/windows.sh: the first run on a machine builds Qt for
# Windows, about 15 minutes on two idle cores) and runs its tests, its window and a batch under
# Wine (scripts/windows_tests.sh; skip both with QUORVEL_NO_WINDOWS=1); then
# builds the engine tests with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs them too (skip that with QUORVEL_NO_SANITIZE=1). Exits non-zero on
# any failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Every test row that docs/guarantees.md names is in its file; needs nothing built.
bash "$ROOT/scripts/check_guarantees.sh"

# xvfb, xauth and xrdb (x11-xserver-utils): the high-DPI tests run the window on a virtual X server.
# clang: the thread-safety build below.
# fusefat and dosfstools: the FAT tests mount an image of their own (as root);
# exfat-fuse and exfatprogs: the exFAT tests likewise.
# sshfs and openssh-server: the sshfs tests mount a folder through a sshd of
# their own on 127.0.0.1 (as root).
ensure_packages "${RUNTIME_PACKAGES[@]}" googletest libgtest-dev xvfb xauth x11-xserver-utils clang fusefat dosfstools \
    exfat-fuse exfatprogs sshfs openssh-server btrfs-progs python3
export QT_QPA_PLATFORM=offscreen

build_tree "$ROOT/build" -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=ON
# Every test but the file layer's contract table, which runs once, below,
# on its own: its summary line is gtest's.
ctest --test-dir "$ROOT/build" --output-on-failure -j"$(nproc)" -E '^files\.'

# The file layer's contract table, natively, once: gtest's own summary line.
"$ROOT/build/tests/files/files_contract_tests" > "$ROOT/build/contract-linux.log" 2>&1 \
    || { cat "$ROOT/build/contract-linux.log"; exit 1; }
gtest_summary "contract table, Linux" "$ROOT/build/contract-linux.log"

# The engine compiled once more with clang, whose thread-safety analysis
# fails the build when a field marked GUARDED_BY is used without its lock.
cmake -S "$ROOT" -B "$ROOT/build-clang" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
cmake --build "$ROOT/build-clang" -j"$(nproc)" --target quorvel_engine

# The whole program for Windows, its zip and its tests, run under Wine.
if [ "${QUORVEL_NO_WINDOWS:-0}" != 1 ]; then
    bash "$ROOT/scripts/windows.sh" --tests
    bash "$ROOT/scripts/windows_tests.sh"
fi

if [ "${QUORVEL_NO_SANITIZE:-0}" != 1 ]; then
    cmake -S "$ROOT" -B "$ROOT/build-sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=OFF
    cmake --build "$ROOT/build-sanitize" -j"$(nproc)" --target engine_tests files_contract_tests
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ctest --test-dir "$ROOT/build-sanitize" --output-on-failure -j"$(nproc)" -R '^(engine|files)\.'
fi
