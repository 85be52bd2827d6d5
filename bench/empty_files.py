#!/usr/bin/python3
"""Makes <count> empty files f000001.txt ... in <folder>, for the walk workload.

usage: empty_files.py <folder> <count>
"""
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    folder, count = sys.argv[1], int(sys.argv[2])
    for i in range(1, count + 1):
        os.close(os.open(os.path.join(folder, "f%06d.txt" % i), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


if __name__ == "__main__":
    main()
