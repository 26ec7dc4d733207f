#!/usr/bin/env python3
"""du against coreutils du on one 20,000-file tree (200 directories of 100 files, a hard link
and a symbolic link for every tenth file) made in a temporary directory under /dev/shm.

Usage: bench/diskusage_bench.py [KORVANE] [RUNS]   (default build/korvane, 15 runs)
Prints the best time of each and the ratio (korvane / coreutils).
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
    for d in range(200):
        os.mkdir(f"{top}/d{d}")
        for f in range(100):
            p = f"{top}/d{d}/f{f}"
            with open(p, "w") as out:
                out.write("x" * f)
            if f % 10 == 0:
                os.link(p, f"{top}/d{d}/h{f}")
            if f % 10 == 1:
                os.symlink(f"f{f}", f"{top}/d{d}/l{f}")


def best(argv, cwd, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    korvane = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    top = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        make_tree(top)
        env_du = shutil.which("du")
        for args in (["-s", "."], ["-a", "."]):
            ours = best([korvane, "du", *args], top, runs)
            theirs = best([env_du, *args], top, runs)
            print(f"du {' '.join(args)}: korvane {ours:.4f}s coreutils {theirs:.4f}s "
                  f"ratio {ours / theirs:.2f}")
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
