#!/usr/bin/env python3
"""cp -a, rm -r, ls -lR and du -s against coreutils on one generated 20,000-file tree on tmpfs
(/dev/shm): 200 directories of 100 files of 0 to 99 bytes; every tenth file has a hard link in
its own directory and another in the next directory, every tenth a symbolic link.

Usage: bench/filetree_bench.py [KORVANE] [RUNS]   (default build/korvane, 7 runs)
Each round runs both tools on the same input, alternating which goes first; prints the best
time of each and the ratio korvane / coreutils (target: at most 1.0).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import diskusage_bench

ROOT = Path(__file__).resolve().parent.parent


def make_tree(top):
    diskusage_bench.make_tree(top)
    for d in range(200):
        for f in range(0, 100, 10):
            os.link(f"{top}/d{d}/f{f}", f"{top}/d{(d + 1) % 200}/x{d}_{f}")


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    tools = {"korvane": lambda name: [korvane, name], "coreutils": lambda name: [shutil.which(name)]}
    try:
        src = f"{base}/src"
        os.mkdir(src)
        make_tree(src)
        best = {}

        def note(op, who, t):
            best[op, who] = min(best.get((op, who), t), t)

        for i in range(runs):
            order = list(tools) if i % 2 == 0 else list(tools)[::-1]
            for who in order:
                tool = tools[who]
                # cp -a makes the copy that rm -r then removes: each rm gets a fresh tree.
                note("cp -a", who, timed([*tool("cp"), "-a", src, f"{base}/copy"], base))
                note("rm -r", who, timed([*tool("rm"), "-r", f"{base}/copy"], base))
                note("ls -lR", who, timed([*tool("ls"), "-lR", src], base))
                note("du -s", who, timed([*tool("du"), "-s", src], base))
        worst = 0.0
        for op in ("cp -a", "rm -r", "ls -lR", "du -s"):
            ours, theirs = best[op, "korvane"], best[op, "coreutils"]
            worst = max(worst, ours / theirs)
            print(f"{op:7} korvane {ours:.4f}s coreutils {theirs:.4f}s ratio {ours / theirs:.2f}")
        print(f"worst ratio {worst:.2f} (target 1.00)")
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
