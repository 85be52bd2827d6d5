#!/usr/bin/env bash
# The program started where there is no desktop session: it says so on
# standard error, and how to start it on a virtual X server, and exits 1,
# without a word on standard output (the log) and without Qt's abort. Where a
# platform is chosen (QT_QPA_PLATFORM=offscreen, as the tests run it, or
# -platform), it starts as before.
#   no_display_test.sh <quorvel>
set -uo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
bare=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)

# ---------------------------------------------------------------- no display
# No display, no platform chosen; a display variable set but empty counts as none.
for label in "nothing set" "DISPLAY empty"; do
    extra=()
    [ "$label" = "DISPLAY empty" ] && extra=(DISPLAY= WAYLAND_DISPLAY=)
    "${bare[@]}" "${extra[@]}" timeout 60 "$program" > out 2> err
    status=$?
    [ $status -eq 1 ] || fail "$label: exit $status, expected 1: $(cat err)"
    grep -q "needs a desktop session" err && grep -qF "xvfb-run -a $program" err \
        || fail "$label: the message does not say what is missing and how to start it: $(cat err)"
    ! grep -q "Reinstalling" err || fail "$label: Qt's abort was reached: $(cat err)"
    [ ! -s out ] || fail "$label: standard output, the log, is not empty: $(cat out)"
    [ ! -e imgs ] && [ ! -e output_imgs ] || fail "$label: working folders were made"
done

# ---------------------------------------------------------------- a platform chosen
# A platform chosen: the window starts, and is still up when stopped after a
# few seconds (a slower start only leaves it longer to come up).
for label in "QT_QPA_PLATFORM=offscreen" "-platform offscreen"; do
    if [ "$label" = "QT_QPA_PLATFORM=offscreen" ]; then
        "${bare[@]}" QT_QPA_PLATFORM=offscreen timeout 5 "$program" > out 2> err
    else
        "${bare[@]}" timeout 5 "$program" -platform offscreen > out 2> err
    fi
    status=$?
    [ $status -eq 124 ] || fail "$label: exit $status, expected it to be running until stopped (124): $(cat err)"
    ! grep -q "needs a desktop session" err || fail "$label: refused: $(cat err)"
done

if [ $failures -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "no display: the message and exit 1; with a platform chosen, the window starts"
