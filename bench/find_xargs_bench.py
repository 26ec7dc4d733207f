#!/usr/bin/env python3
"""find and xargs against GNU findutils, the same number of runs for each tool:

  find over a generated 50,000-entry tree (500 directories of 99 files) with -name and with
  -newer, in a temporary directory under /dev/shm;
  xargs -n 1000 over a million words (reported only).

Usage: bench/find_xargs_bench.py [KORVANE] [RUNS]   (default build/korvane, 10 runs)
Prints the best time of each and the ratio (korvane / GNU).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def make_tree(top):
    now = time.time()
    for d in range(500):
        os.mkdir(f"{top}/d{d}")
        for f in range(99):
            p = f"{top}/d{d}/f{f}.{'c' if f % 3 else 'h'}"
            open(p, "w").close()
            age = 3600 if f % 2 else 0
            os.utime(p, (now - age, now - age))
    ref = f"{top}/ref"
    open(ref, "w").close()
    os.utime(ref, (now - 1800, now - 1800))


def best(argv, cwd, runs, stdin=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    gnu_find = shutil.which("find", path="/usr/bin:/bin")
    gnu_xargs = shutil.which("xargs", path="/usr/bin:/bin")
    top = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        make_tree(top)
        for expr in (["-name", "*.h"], ["-newer", "ref"]):
            a = subprocess.run([korvane, "find", ".", *expr], cwd=top, capture_output=True).stdout
            b = subprocess.run([gnu_find, ".", *expr], cwd=top, capture_output=True).stdout
            if sorted(a.splitlines()) != sorted(b.splitlines()):
                sys.exit(f"find {' '.join(expr)}: the outputs differ")
            ours = best([korvane, "find", ".", *expr], top, runs)
            theirs = best([gnu_find, ".", *expr], top, runs)
            print(f"find . {' '.join(expr)}: korvane {ours:.4f}s GNU {theirs:.4f}s "
                  f"ratio {ours / theirs:.2f}")
        words = b"".join(b"w%d\n" % i for i in range(1_000_000))
        ours = best([korvane, "xargs", "-n", "1000", "true"], top, runs, words)
        theirs = best([gnu_xargs, "-n", "1000", "true"], top, runs, words)
        print(f"xargs -n 1000 true (1e6 words): korvane {ours:.4f}s GNU {theirs:.4f}s "
              f"ratio {ours / theirs:.2f} (reported only)")
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
