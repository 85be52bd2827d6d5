#!/usr/bin/env bash
# Runs the Windows build (scripts/windows.sh --tests) under Wine, in a fresh
# prefix, on a virtual X server at 96 dpi, and prints a summary line for each:
#
#  1. the file layer's contract table and the engine's tables;
#  2. the window tests, and the window of quorvel.exe from the zip, unpacked
#     in a fresh folder and started there as Explorer starts it on a
#     double-click: its title and client area, its picture on the screen
#     against the picture of window_reference.exe, which shows the same
#     window in-process and prints its controls and texts as the widgets
#     give them, its console's code page, and the working folders a click on
#     生成目录 makes beside it; a screenshot is kept as
#     build-windows/window-under-wine-96dpi.png;
#  3. a batch started by a click on 处理图片, against the Linux build's batch
#     (build/, which scripts/test.sh builds first) on the same pictures: the
#     same log records, the banner last, UTF-8, outputs of the same sizes;
#  4. the window of 2. again at 120, 144 and 192 dpi (125 % to 200 %), set
#     in the prefix as Windows' display settings set it, each on a virtual X
#     server at that dpi: the window grows by exactly that factor, and every
#     text fits its control; a screenshot of each is kept beside the first.
#
# The Chinese texts need a CJK font: Wine sees the system's fonts through
# fontconfig, fonts-noto-cjk among them, and Qt falls back to it for the Han
# script, as it falls back to Microsoft YaHei on Windows.
#
# QUORVEL_WINE_ONLY="window scaled" (any of tables, window, batch, scaled)
# runs only those sections.
#
# What Wine cannot show is listed where it is skipped (the contract table
# prints its own reasons) and in docs/windows.md.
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
wineserver=/usr/lib/wine/wineserver
# The platform is Windows' own here, whatever the Linux tests chose.
unset QT_QPA_PLATFORM
build="$ROOT/build-windows"
zip="$ROOT/dist/quorvel-windows-x64.zip"
picture_tool="$ROOT/build/tests/picture_tool"
# Wine reads arguments and file names in the locale's encoding: UTF-8.
export LC_ALL=C.UTF-8
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$QUORVEL_WINE_STAGE" = 1 ]; then
    work=$(mktemp -d)
    export QUORVEL_WINE_WORK="$work" WINEPREFIX="$work/prefix" WINEDEBUG=-all
    trap 'status=$?; "$wineserver" -k 2>/dev/null || true; rm -rf "$work"; say_where_stopped $status' EXIT
    "$wine" wineboot -i >/dev/null 2>&1
    "$wineserver" -w
    # libvips' DLL imports ProcessPrng, which Wine 8 lacks: a stand-in for the
    # test runs goes where Windows keeps its own.
    cp "$build/tests/windows/bcryptprimitives.dll" "$WINEPREFIX/drive_c/windows/system32/"
else
    # The window at another dpi (section 4), in the prefix made above.
    work="$QUORVEL_WINE_WORK"
fi

failed=0      # anywhere
section=0     # in the section under way
fail() {
    echo "FAILED: $*"
    failed=1
    section=1
}

wanted() {  # <section>: whether QUORVEL_WINE_ONLY leaves it in
    [ -z "${QUORVEL_WINE_ONLY:-}" ] || [[ " $QUORVEL_WINE_ONLY " == *" $1 "* ]]
}

windows_path() {
    "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'
}

wait_for() {  # <seconds> <test...>
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 10))); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# ------------------------------------------------- the window, at one dpi

# The window as its widgets describe it, at the prefix's dpi: read by
# reference_at into $work/reference-<dpi>, whose lines window_reference.cpp
# describes. Qt answers Windows' accessibility clients through UI
# Automation, which Wine 8 cannot carry between processes, so the program's
# own window is checked against this picture instead.
reference_at() {  # <dpi>
    local picture="$build/window-reference-$1dpi.png"
    rm -f "$picture"
    "$wine" "$build/tests/windows/window_reference.exe" "$(windows_path "$picture")" | tr -d '\r' > "$work/reference-$1"
}
reference_lines() {  # <dpi> <key>: the rest of each line that starts with the key
    sed -n "s/^$2 //p" "$work/reference-$1"
}
reference() {  # <dpi> <key>: the rest of the first such line
    reference_lines "$1" "$2" | head -1
}
# Where a control is, in device pixels: its centre in the window.
centre() {  # <dpi> <text>
    awk -v text="$2" '$1 == "control" { t = $0; for (i = 0; i < 6; i++) sub(/^[^ ]+ /, "", t) }
        $1 == "control" && t == text { printf "%d %d\n", $3 + $5 / 2, $4 + $6 / 2; exit }' "$work/reference-$1"
}

# The program's window on the X server, found by its title.
program_window() {
    local title
    title=$(reference 96 title | sed 's/[][\\.*^$(){}+?|]/\\&/g')
    xdotool search --onlyvisible --name "^$title" | head -1
}
click() {  # <x y>
    # shellcheck disable=SC2086
    xdotool mousemove --window "$(program_window)" $1 click 1 || fail "no click at '$1' in the program's window"
}

# Whether the program's window shows what the widgets describe. Both are
# brought to one state: the pointer outside either window, from before the
# first appears, and the program's window painted since; a style still draws
# hover, focus and its animations in the frames of the buttons, the width
# control and the help text, and a pixel that differs there is told apart
# rather than counted. Whatever else differs (a control in another place or
# of another size, another text, font or style) counts.
shows_reference() {  # <dpi>
    local dpi=$1 scale frames=()
    scale=$(reference "$dpi" scale)
    while read -r x y w h; do
        frames+=(--frame "$x" "$y" "$w" "$h" "$(awk -v s="$scale" 'BEGIN { printf "%d", s * 2 + 0.999 }')")
    done < <(awk '$1 == "control" && $2 != "QLabel" { print $3, $4, $5, $6 }' "$work/reference-$dpi")
    import -window "$(program_window)" "$build/window-under-wine-${dpi}dpi.png" 2>/dev/null || return 1
    "$picture_tool" differing "$build/window-reference-${dpi}dpi.png" "$build/window-under-wine-${dpi}dpi.png" \
        "${frames[@]}" --side-by-side "$build/window-differs-${dpi}dpi.png" > "$work/differing-$dpi"
    grep -q '^0 pixels differ' "$work/differing-$dpi"
}

# The zip unpacked in a fresh folder, started as Explorer starts a program on
# a double-click (in its own folder, with a console of its own), checked at
# the prefix's dpi against the window its widgets describe: its title, its
# client area (the window at 100 % grown by exactly dpi / 96), its console's
# code page and its picture; every text of the widgets fits its control.
# Leaves the program running; its folder is $app.
window_at() {  # <dpi>
    local dpi=$1 probe size expected scale shot
    rm -f "$build/window-under-wine-${dpi}dpi.png" "$build/window-differs-${dpi}dpi.png"
    # No pointer over either window, ever: nothing is drawn hovered.
    xdotool mousemove 0 0
    if ! reference_at "$dpi"; then
        fail "$dpi dpi: window_reference.exe failed: $(cat "$work/reference-$dpi")"
        return
    fi
    scale=$(reference "$dpi" scale)
    size=$(reference "$dpi" client)
    expected=$(echo "$size" | awk -v dpi="$dpi" '{ printf "%d %d", $1 * dpi / 96 + 0.5, $2 * dpi / 96 + 0.5 }')
    [ "$(awk -v s="$scale" -v dpi="$dpi" 'BEGIN { print (s == dpi / 96) }')" = 1 ] \
        || fail "$dpi dpi: the widgets are drawn at a scale of $scale, not $dpi / 96"
    [ "$("$picture_tool" facts "$build/window-reference-${dpi}dpi.png" | cut -d' ' -f2-)" = "$expected" ] \
        || fail "$dpi dpi: the widgets' picture is not $expected: $("$picture_tool" facts "$build/window-reference-${dpi}dpi.png")"
    while read -r line; do
        if [[ "$line" == "$(reference "$dpi" title) is cut off" ]]; then
            # The credit label reaches past the window's edge by design.
            echo "skipped at $dpi dpi: whether the credit label's text is whole: under Wine its Latin" \
                "letters are drawn in a wider serif face, Windows' are not (see docs/windows.md)"
        else
            fail "$dpi dpi: a text does not fit: $line"
        fi
    done < <(reference_lines "$dpi" cut_off)
    [ "$(reference "$dpi" at_rest)" = yes ] || fail "$dpi dpi: the widgets' picture kept changing for 10 s"
    [ "$(reference "$dpi" texts_checked)" = "$(grep -cE '^control (QPushButton|QLabel|QSpinBox) ' "$work/reference-$dpi")" ] \
        || fail "$dpi dpi: texts_cut_off looked at $(reference "$dpi" texts_checked) texts"
    if [ "$(reference "$dpi" help_text_scrolls)" != no ]; then
        echo "skipped at $dpi dpi: whether the help text is whole without a scroll bar: under Wine Qt falls" \
            "back to Noto Sans CJK, taller than Windows' Microsoft YaHei (see docs/windows.md)"
    fi

    app="$work/下载-$dpi/quorvel"
    mkdir -p "$app"
    unzip -q "$zip" -d "$app"
    "$wine" start /d "$(windows_path "$app")" quorvel.exe
    probe=$("$wine" "$build/tests/windows/window_probe.exe" "$(reference "$dpi" title)" --wait 60 --console | tr -d '\r')
    [ "$(echo "$probe" | sed -n 's/^title //p')" = "$(reference "$dpi" title)" ] \
        || fail "$dpi dpi: window title: $(echo "$probe" | grep -E '^(title|no window)')"
    [ "$(echo "$probe" | sed -n 's/^client //p')" = "$expected" ] \
        || fail "$dpi dpi: client area not $expected: $(echo "$probe" | grep '^client')"
    [ "$(echo "$probe" | sed -n 's/^console_code_page //p')" = 65001 ] \
        || fail "$dpi dpi: console code page: $(echo "$probe" | grep -E '^(console|no console)')"
    shot="build-windows/window-under-wine-${dpi}dpi.png"
    if ! wait_for 30 shows_reference "$dpi"; then
        fail "$dpi dpi: the window differs from its widgets' picture:" \
            "$(cat "$work/differing-$dpi" 2>/dev/null || echo "no screenshot of it");" \
            "the screenshot is $shot, beside the widgets' in build-windows/window-differs-${dpi}dpi.png"
    fi
    [ "$("$picture_tool" facts "$ROOT/$shot" | cut -d' ' -f2-)" = "$expected" ] \
        || fail "$dpi dpi: the screenshot is not $expected: $("$picture_tool" facts "$ROOT/$shot")"
}

# Section 4 runs here, one dpi per X server: see the end.
if [ "$QUORVEL_WINE_STAGE" = dpi ]; then
    "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$QUORVEL_WINE_DPI" /f >/dev/null 2>&1
    window_at "$QUORVEL_WINE_DPI"
    "$wine" "$build/tests/windows/window_probe.exe" "$(reference "$QUORVEL_WINE_DPI" title)" --close >/dev/null
    "$wineserver" -k 2>/dev/null || true
    exit $failed
fi

# ---------------------------------------------------------------- 1. tables

if wanted tables; then
    # No file of the layer calls into a file that calls it, in the Windows
    # half too (tests/files/calls_one_way.py; ctest checks the Linux half).
    if calls=$(python3 "$ROOT/tests/files/calls_one_way.py" --nm x86_64-w64-mingw32-nm \
        "$build/engine/libquorvel_files.a"); then
        echo "file layer's calls (Windows): $(tail -1 <<<"$calls")"
    else
        echo "$calls"
        fail "file layer's calls (Windows)"
    fi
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
fi

# ---------------------------------------------------------------- 2. the window

if wanted window; then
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
    window_at 96
    click "$(centre 96 生成目录)"
    wait_for 30 test -d "$app/imgs" -a -d "$app/output_imgs" \
        || fail "生成目录 made no imgs/ and output_imgs/ beside quorvel.exe"
    "$wine" "$build/tests/windows/window_probe.exe" "$(reference 96 title)" --close >/dev/null
    [ $section = 0 ] && echo "window under Wine: title, client area $(reference 96 client | tr ' ' x)," \
        "its picture against the widgets' ($(cat "$work/differing-96")), the texts of its" \
        "$(reference 96 texts_checked) buttons and labels whole (but where skipped above), console code page 65001, folders made beside the program" \
        "(build-windows/window-under-wine-96dpi.png)"
fi

# ---------------------------------------------------------------- 3. a batch by a click

if wanted batch; then
    # The buttons' places, from the widgets.
    [ -f "$work/reference-96" ] || reference_at 96
    linux="$work/linux"
    batch="$work/批处理/quorvel"
    mkdir -p "$linux" "$batch"
    "$picture_tool" fixture "$linux"
    "$ROOT/build/tests/engine/batch_runner" "$linux" > "$work/linux.log"
    unzip -q "$zip" -d "$batch"
    "$picture_tool" fixture "$batch"
    (cd "$batch" && exec "$wine" quorvel.exe > "$work/windows.log" 2> "$work/windows.err") &
    program=$!
    "$wine" "$build/tests/windows/window_probe.exe" "$(reference 96 title)" --wait 60 >/dev/null
    click "$(centre 96 处理图片)"
    banner_logged() {
        grep -q '图片处理完毕' "$work/windows.log"
    }
    wait_for 300 banner_logged || fail "the batch gave no banner within 300 s"
    "$wine" "$build/tests/windows/window_probe.exe" "$(reference 96 title)" --close >/dev/null
    wait "$program" || true
    cp "$work/windows.log" "$build/batch-under-wine.log"
    python3 "$ROOT/tests/windows/compare_batch.py" "$picture_tool" "$linux" "$work/linux.log" \
        "$batch" "$(windows_path "$batch")" "$work/windows.log" || fail "batch under Wine"
fi

# ---------------------------------------------------------------- 4. the window at 125 % to 200 %

if wanted scaled; then
    # Windows' display settings keep the scale as LogPixels; Wine reads it when
    # its session starts, so each dpi gets a session of its own, on an X server
    # at that dpi, large enough for the window at 200 % where Qt places it.
    # The session of the sections above ends here, whatever still runs in it.
    "$wineserver" -k 2>/dev/null || true
    for dpi in 120 144 192; do
        section=0
        QUORVEL_WINE_STAGE=dpi QUORVEL_WINE_DPI=$dpi \
            xvfb-run -a -s "-screen 0 2560x1600x24 -dpi $dpi" bash "$0" > "$work/window-$dpi.out" 2>&1 || section=1
        cat "$work/window-$dpi.out"
        if [ $section = 0 ]; then
            echo "window under Wine at $dpi dpi: client area $(sed -n 's/^client //p' "$work/reference-$dpi" | \
                awk -v dpi="$dpi" '{ printf "%dx%d", $1 * dpi / 96 + 0.5, $2 * dpi / 96 + 0.5 }'), the texts whole" \
                "(but where skipped above)," \
                "its picture against the widgets' ($(cat "$work/differing-$dpi")) (build-windows/window-under-wine-${dpi}dpi.png)"
        else
            failed=1
        fi
    done
fi

exit $failed
