#!/usr/bin/env python3
"""tar against GNU tar on du's 20,000-file tree (200 directories of 100 files, a hard link and a
symbolic link for every tenth file) under /dev/shm, in one run:
  tar cf -                  korvane tar       against GNU tar
  tar xf                    korvane tar       against GNU tar
  tar cf - | gzip -9 -c     korvane tar       against GNU tar (the same gzip on both sides)
  zcat | tar xf -           korvane zcat+tar  against gzip -dc | GNU tar

Usage: bench/archive_bench.py [KORVANE] [RUNS]   (default build/korvane, 7 runs)
Prints the best time of each and the ratio (korvane / GNU); the target is at most 1.0.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from diskusage_bench import make_tree  # noqa: E402  the same tree as du's benchmark


def best(command, cwd, runs, before=None):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        subprocess.run(command, shell=True, cwd=cwd, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    gnu = shutil.which("tar")
    base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        src = f"{base}/src"
        os.mkdir(src)
        make_tree(src)
        subprocess.run(f"{gnu} cf {base}/a.tar -C {src} . && gzip -9 -c {base}/a.tar > {base}/a.tgz",
                       shell=True, check=True)
        out = f"{base}/out"

        def fresh():
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)

        rows = [
            # Into a file: GNU tar reads no data at all when its archive is /dev/null.
            ("tar cf -", f"{korvane} tar cf - . > {base}/c.tar", f"{gnu} cf - . > {base}/c.tar", src, None),
            ("tar xf", f"{korvane} tar xf {base}/a.tar", f"{gnu} xf {base}/a.tar", out, fresh),
            ("tar cf - | gzip -9 -c", f"{korvane} tar cf - . | gzip -9 -c", f"{gnu} cf - . | gzip -9 -c", src, None),
            ("zcat | tar xf -", f"{korvane} zcat {base}/a.tgz | {korvane} tar xf -",
             f"gzip -dc {base}/a.tgz | {gnu} xf -", out, fresh),
        ]
        os.mkdir(out)
        for name, ours_cmd, theirs_cmd, cwd, before in rows:
            ours = best(ours_cmd, cwd, runs, before)
            theirs = best(theirs_cmd, cwd, runs, before)
            print(f"{name}: korvane {ours:.4f}s GNU tar {theirs:.4f}s ratio {ours / theirs:.2f}")
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
