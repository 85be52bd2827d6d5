#!/usr/bin/env bash
# scripts/run.sh's standard output is the program's log and nothing else:
# what it installs (apt's lines) and builds goes to standard error. A step
# that fails stops it with a line that says what failed and what to do.
# Run on a copy of scripts/ beside a fake dpkg-query, apt-get and cmake (whose
# "build" is a program that writes one log line), so nothing is installed or
# built.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$work/bin" "$work/clone/scripts"
cp "$root/scripts/run.sh" "$root/scripts/setup.sh" "$work/clone/scripts/"
# Nothing is installed, so everything is missing.
cat > "$work/bin/dpkg-query" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat > "$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*: Reading package lists..."
echo "apt's progress on its standard error" >&2
[ "$1" = install ] && [ -n "${FAKE_INSTALL_FAILS:-}" ] && { echo "E: Unable to locate package qtbase5-dev" >&2; exit 100; }
exit 0
FAKE
cat > "$work/bin/sudo" <<'FAKE'
#!/bin/sh
exec "$@"
FAKE
# cmake -S <src> -B <dir> configures; cmake --build <dir> "builds" the program.
cat > "$work/bin/cmake" <<'FAKE'
#!/bin/sh
if [ "$1" = --build ]; then
    echo "[100%] Built target quorvel"
    printf '#!/bin/sh\necho "---- the log ----"\n' > "$2/quorvel" && chmod +x "$2/quorvel"
else
    echo "-- Configuring done"
    mkdir -p "$4"
fi
FAKE
chmod +x "$work/bin"/*

cd "$work" || exit 1

# ---------------------------------------------------------------- standard output
PATH="$work/bin:$PATH" bash "$work/clone/scripts/run.sh" > out 2> err
status=$?
[ $status -eq 0 ] || fail "run.sh: exit $status: $(cat err)"
[ "$(cat out)" = "---- the log ----" ] || fail "standard output holds more than the program's log:"$'\n'"$(cat out)"
grep -q "^Installing: " err && grep -q "Reading package lists" err && grep -q "Built target quorvel" err \
    || fail "what was installed and built is not on standard error:"$'\n'"$(cat err)"

# ---------------------------------------------------------------- a failed install
FAKE_INSTALL_FAILS=1 PATH="$work/bin:$PATH" bash "$work/clone/scripts/run.sh" > out 2> err
status=$?
[ $status -ne 0 ] || fail "apt-get install failed, and run.sh went on"
grep -q "apt-get could not install .*qtbase5-dev.* install them by hand" err \
    || fail "a failed install does not say what failed and what to do:"$'\n'"$(cat err)"
grep -q "run.sh stopped (exit $status)" err || fail "run.sh does not say where it stopped:"$'\n'"$(cat err)"
[ ! -s out ] || fail "a failed install wrote to standard output:"$'\n'"$(cat out)"

if [ $failures -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "run.sh: only the program's log on standard output; a failed install says what to do"
