#!/usr/bin/env bash
# Runs the Windows build (scripts/windows.sh --tests) under Wine, in a fresh
# prefix, on a virtual X server at 96 dpi, and prints a summary line for each:
#
#  1. the file layer's contract table and the engine's tables;
#  2. the window tests, and the window of quorvel.exe from the zip, unpacked
#     in a fresh folder and started there as Explorer starts it on a
#     double-click: its title, client area and seven controls as Windows'
#     accessibility clients see them, its console's code page, and the
#     working folders a click on 生成目录 makes beside it; a screenshot is
#     kept as build-windows/window-under-wine.png;
#  3. a batch started by a click on 处理图片, against the Linux build's batch
#     (build/, which scripts/test.sh builds first) on the same pictures: the
#     same log records, the banner last, UTF-8, outputs of the same sizes.
#
# The Chinese texts need a CJK font: Wine sees the system's fonts through
# fontconfig, fonts-noto-cjk among them, and Qt falls back to it for the Han
# script, as it falls back to Microsoft YaHei on Windows.
#
# What Wine cannot show is listed where it is skipped (the contract table
# prints its own reasons) and in the README's Windows section.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# Wine looks at every mount point when it starts: a FUSE mount that no longer
# answers would hold it. It runs in a mount namespace of its own without
# them, where that can be made, on a virtual X server of its own.
if [ -z "${QUORVEL_WINE_STAGE:-}" ]; then
    ensure_packages wine64 fonts-wine xvfb xauth xdotool imagemagick fonts-noto-cjk unzip python3
    export QUORVEL_WINE_STAGE=1
    run='exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" bash "$0"'
    if unshare --mount true 2>/dev/null; then
        exec unshare --mount sh -c 'awk '\''$3 ~ /^fuse/ {print $2}'\'' /proc/mounts | xargs -r -n1 umount -l 2>/dev/null; '"$run" "$0"
    fi
    exec sh -c "$run" "$0"
fi

wine=/usr/lib/wine/wine64
# The platform is Windows' own here, whatever the Linux tests chose.
unset QT_QPA_PLATFORM
build="$ROOT/build-windows"
zip="$ROOT/dist/quorvel-windows-x64.zip"
picture_tool="$ROOT/build/tests/picture_tool"
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# Wine reads arguments and file names in the locale's encoding: UTF-8.
export LC_ALL=C.UTF-8
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

"$wine" wineboot -i >/dev/null 2>&1
/usr/lib/wine/wineserver -w
# libvips' DLL imports ProcessPrng, which Wine 8 lacks: a stand-in for the
# test runs goes where Windows keeps its own.
cp "$build/tests/windows/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/"

failed=0      # anywhere
section=0     # in the section under way
fail() {
    echo "FAILED: $*"
    failed=1
    section=1
}

windows_path() {
    "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'
}

# ---------------------------------------------------------------- 1. tables

for table in files/files_contract_tests engine/engine_tests; do
    name=${table#*/}
    log="$build/$name-wine.log"
    if "$wine" "$build/tests/$table.exe" > "$log" 2>&1; then
        grep -E '^\[  SKIPPED \] [^0-9]' "$log" | sort -u || true
        gtest_summary "$name under Wine" "$log"
    else
        cat "$log"
        fail "$name under Wine"
    fi
done

# ---------------------------------------------------------------- 2. the window

# QtTest on Windows writes to the debugger, not to a redirected output: it
# is given a file.
log="$build/tool_ui_tests-wine.log"
if "$wine" "$build/tests/app/tool_ui_tests.exe" -o "$(windows_path "$log"),txt" >/dev/null 2>&1; then
    echo "window tests under Wine: $(grep -E '^Totals:' "$log")"
else
    cat "$log"
    fail "window tests under Wine"
fi

section=0
title=$(sed -n 's/^const char \*const window_title = "\(.*\)";$/\1/p' "$ROOT/app/tool_ui.cpp")

# The window as its widgets describe it: each control with its text, and the
# picture it makes. Qt answers Windows' accessibility clients through UI
# Automation, which Wine 8 cannot carry between processes, so the program's
# own window is checked against this picture instead.
reference="$build/window-reference.png"
rm -f "$reference"
"$wine" "$build/tests/windows/window_reference.exe" "$(windows_path "$reference")" | tr -d '\r' > "$work/controls"
controls=$(sed 's/^\([^ ]*\) [^ ]* [^ ]* [^ ]* [^ ]* /\1 /' "$work/controls")
expected_controls="QPushButton 生成目录
QPushButton 清空目录
QLabel 输出图片宽度:
QSpinBox 780
QPushButton 处理图片
QTextBrowser 点击 生成目录 生成图片处理、输出目录文件夹(在应用程序同级目录)|点击 处理图片 批量修改图片格式、大小 生成的图片保存在output_img内|修改 输出图片宽度 可修改批量处理的图片宽度||点击 清空目录 清空 img 、output_img 文件夹下的内容
QLabel $title"
[ "$controls" = "$expected_controls" ] || fail "controls: $(echo; echo "$controls")"
# Where a control is: its centre in the window.
centre() {  # <text>
    awk -v text="$1" '{ t = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+ /, "", t) }
        t == text { printf "%d %d\n", $2 + $4 / 2, $3 + $5 / 2; exit }' "$work/controls"
}
at_create=$(centre 生成目录)
at_process=$(centre 处理图片)

wait_for() {  # <seconds> <test...>
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
program_window() {
    xdotool search --onlyvisible --name "^Quorvel V 1\.7" | head -1
}
click() {  # <x y>
    # shellcheck disable=SC2086
    xdotool mousemove --window "$(program_window)" $1 click 1
}
# The window shows what the widgets describe, once it has painted: the
# pointer is kept out of it, so that nothing is drawn hovered.
shows_reference() {
    xdotool mousemove 0 0
    import -window "$(program_window)" "$build/window-under-wine.png" 2>/dev/null \
        && [ "$("$picture_tool" differing "$reference" "$build/window-under-wine.png")" = 0 ]
}

# The zip unpacked in a fresh folder, started as Explorer starts a program on
# a double-click: in its own folder, with a console of its own.
app="$work/下载/quorvel"
mkdir -p "$app"
unzip -q "$zip" -d "$app"
"$wine" start /d "$(windows_path "$app")" quorvel.exe
probe=$("$wine" "$build/tests/windows/window_probe.exe" "$title" --wait 60 --console | tr -d '\r')
[ "$(echo "$probe" | sed -n 's/^title //p')" = "$title" ] || fail "window title: $(echo "$probe" | grep -E '^(title|no window)')"
[ "$(echo "$probe" | sed -n 's/^client //p')" = "510 280" ] || fail "client area: $(echo "$probe" | grep '^client')"
[ "$(echo "$probe" | sed -n 's/^console_code_page //p')" = 65001 ] \
    || fail "console code page: $(echo "$probe" | grep -E '^(console|no console)')"
wait_for 30 shows_reference || fail "the window differs from its widgets' picture: build-windows/window-under-wine.png"
click "$at_create"
wait_for 30 test -d "$app/imgs" -a -d "$app/output_imgs" \
    || fail "生成目录 made no imgs/ and output_imgs/ beside quorvel.exe"
"$wine" "$build/tests/windows/window_probe.exe" "$title" --close >/dev/null
[ $section = 0 ] && echo "window under Wine: title, client area 510 x 280, the seven controls and their texts" \
    "as the widgets describe them, console code page 65001, folders made beside the program" \
    "(build-windows/window-under-wine.png)"

# ---------------------------------------------------------------- 3. a batch by a click

linux="$work/linux"
batch="$work/批处理/quorvel"
mkdir -p "$linux" "$batch"
"$picture_tool" fixture "$linux"
"$ROOT/build/tests/engine/batch_runner" "$linux" > "$work/linux.log"
unzip -q "$zip" -d "$batch"
"$picture_tool" fixture "$batch"
(cd "$batch" && exec "$wine" quorvel.exe > "$work/windows.log" 2> "$work/windows.err") &
program=$!
"$wine" "$build/tests/windows/window_probe.exe" "$title" --wait 60 >/dev/null
click "$at_process"
banner_logged() {
    grep -q '图片处理完毕' "$work/windows.log"
}
wait_for 300 banner_logged || fail "the batch gave no banner within 300 s"
"$wine" "$build/tests/windows/window_probe.exe" "$title" --close >/dev/null
wait "$program" || true
cp "$work/windows.log" "$build/batch-under-wine.log"
python3 "$ROOT/tests/windows/compare_batch.py" "$picture_tool" "$linux" "$work/linux.log" \
    "$batch" "$(windows_path "$batch")" "$work/windows.log" || fail "batch under Wine"

exit $failed
