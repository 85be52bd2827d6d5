#!/bin/sh
# Runs a program on a virtual X server of its own, set up as a desktop scaled
# to DPI dots per inch (96 is 100 %, 144 is 150 %), with Xft.dpi set as
# desktops set it: xvfb_dpi.sh DPI PROGRAM [ARGS...]
# The program finds DPI in QUORVEL_TEST_DPI.
set -eu
dpi=$1
shift
# -noreset: otherwise the server forgets Xft.dpi as soon as xrdb disconnects.
exec xvfb-run --auto-servernum --server-args="-screen 0 1920x1200x24 -dpi $dpi -noreset" \
    sh -c 'echo "Xft.dpi: $0" | xrdb -nocpp -merge && QUORVEL_TEST_DPI=$0 QT_QPA_PLATFORM=xcb exec "$@"' \
    "$dpi" "$@"
