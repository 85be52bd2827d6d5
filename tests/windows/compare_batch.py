#!/usr/bin/env python3
"""Compares a batch of the Windows build with the Linux build's batch on the
same pictures: the log, record for record, and every file afterwards.

  compare_batch.py <picture_tool> <linux_workdir> <linux_log>
                   <windows_workdir> <windows_workdir_as_shown> <windows_log>

The Windows log is standard output as a file in text mode, where the C
runtime writes each "\\n" as "\\r\\n"; that is undone before comparing. Paths
are compared with the working folder taken out and '\\' read as '/'.
Prints what differs and exits 1, or prints one summary line."""

import os
import subprocess
import sys

BANNER = ("\r\n          **********\r\n*********图片处理完毕*********\r\n"
          "          **********\r\n")


def records(text):
    """Framed log lines as their text, bare lines as 'ERROR ' + the line."""
    out = []
    pos = 0
    while pos < len(text):
        if text.startswith("---- ", pos):
            end = text.find("----\r\n\n", pos + 5)
            if end < 0:
                raise ValueError("unterminated log line at %d" % pos)
            out.append(text[pos + 5:end])
            pos = end + 7
        else:
            end = text.find("\n", pos)
            end = len(text) if end < 0 else end
            out.append("ERROR " + text[pos:end])
            pos = end + 1
    return out


def blocks(recs):
    """The records cut where a folder or file begins: listing order aside,
    the same batch gives the same blocks."""
    cut = []
    for r in recs:
        if r.startswith("处理目录: ") or r.startswith("文件目录: ") or not cut:
            cut.append([])
        cut[-1].append(r)
    return cut


def files_under(root):
    """Every file in the two working folders."""
    found = {}
    for top in ("imgs", "output_imgs"):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, root)] = path
    return found


def main():
    tool, linux_root, linux_log, win_root, win_shown, win_log = sys.argv[1:7]
    problems = []

    linux_text = open(linux_log, "rb").read().decode("utf-8")
    raw = open(win_log, "rb").read()
    try:
        win_text = raw.replace(b"\r\n", b"\n").decode("utf-8")
    except UnicodeDecodeError as e:
        print("the Windows log is not UTF-8: %s" % e)
        return 1
    linux = [r.replace(linux_root, "{root}") for r in records(linux_text)]
    win = [r.replace(win_shown, "{root}").replace("\\", "/") for r in records(win_text)]

    if not win or win[-1] != BANNER:
        problems.append("the Windows log does not end with the banner: %r" % (win[-1:] or ""))
    same_order = linux == win
    if not same_order and sorted(map(tuple, blocks(linux))) != sorted(map(tuple, blocks(win))):
        only_linux = [r for r in linux if r not in win]
        only_win = [r for r in win if r not in linux]
        problems.append("the logs differ:\n  Linux only: %r\n  Windows only: %r" % (only_linux, only_win))

    linux_files = files_under(linux_root)
    win_files = files_under(win_root)
    if sorted(linux_files) != sorted(win_files):
        problems.append("other files: Linux %s, Windows %s" % (sorted(linux_files), sorted(win_files)))
    lowest = None
    for name in sorted(set(linux_files) & set(win_files)):
        facts = subprocess.run([tool, "facts", linux_files[name], win_files[name]], check=True,
                               capture_output=True, text=True).stdout.splitlines()
        if facts[0] != facts[1]:
            problems.append("%s: %s on Linux, %s on Windows" % (name, facts[0], facts[1]))
            continue
        if name.startswith("output_imgs") or name.endswith(".jpg"):
            psnr = float(subprocess.run([tool, "psnr", linux_files[name], win_files[name]], check=True,
                                        capture_output=True, text=True).stdout)
            lowest = psnr if lowest is None else min(lowest, psnr)
            if psnr < 45:
                problems.append("%s: PSNR %.2f dB against the Linux build's, below 45" % (name, psnr))

    if problems:
        print("\n".join(problems))
        return 1
    print("batch under Wine: %d log records as on Linux (%s order), banner last, %d files of the same "
          "sizes, PSNR at least %.1f dB" % (len(win), "same" if same_order else "another listing",
                                             len(win_files), lowest if lowest is not None else float("inf")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
