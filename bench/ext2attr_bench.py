#!/usr/bin/env python3
"""lsattr -R and chattr -R +d (then -d) against e2fsprogs over 20,000 files (200 directories of
100) on an ext4 image mounted from a loop device in a private mount namespace (run as root).

Usage: bench/ext2attr_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 7 rounds)
The two take turns (korvane, e2fsprogs, korvane, ...) on the same tree after a warm-up run of
each; outputs are compared first (lsattr by the flag bits both show). Prints min and median of
each and the ratio of the medians (korvane / e2fsprogs). LC_ALL=C for both.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LETTERS = "IsuSDiadAcjtT"


def timed(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, check=True, env={**os.environ, "LC_ALL": "C"})
    return time.perf_counter() - start


def flag_listing(argv, cwd):
    """{path: letters among ours} of an lsattr -R run, whichever tool printed it."""
    out = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, check=True).stdout
    seen = {}
    for line in out.splitlines():
        if not line or line.endswith(":"):
            continue
        flags, path = line.split(" ", 1)
        seen[path] = "".join(sorted(set(flags) & set(LETTERS)))
    return seen


def main():
    if os.geteuid() != 0:
        sys.exit("ext2attr_bench: needs root (a loop mount in a mount namespace)")
    if "KVBENCH_INSIDE" not in os.environ:
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env", "KVBENCH_INSIDE=1",
                              sys.executable, *sys.argv])
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory() as work:
        image, mnt = f"{work}/fs.img", f"{work}/mnt"
        with open(image, "wb") as f:
            f.truncate(256 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-N", "30000", image], check=True)
        os.mkdir(mnt)
        subprocess.run(["mount", "-o", "loop", image, mnt], check=True)
        try:
            tree = f"{mnt}/t"
            for d in range(200):
                os.makedirs(f"{tree}/d{d}")
                for i in range(100):
                    open(f"{tree}/d{d}/f{i}", "w").close()
            subprocess.run(["chattr", "+A", f"{tree}/d7/f7"], check=True)
            pairs = {
                "lsattr -R": ([korvane, "lsattr", "-R", "t"], ["lsattr", "-R", "t"]),
                "chattr -R +d/-d": ([korvane, "chattr", "-R", "+d", "t"], ["chattr", "-R", "+d", "t"]),
            }
            if flag_listing(pairs["lsattr -R"][0], mnt) != flag_listing(pairs["lsattr -R"][1], mnt):
                sys.exit("ext2attr_bench: the two lsattr listings differ")
            results = []
            for ours_first in (True, False):
                subprocess.run(pairs["chattr -R +d/-d"][0 if ours_first else 1], cwd=mnt, check=True)
                results.append(flag_listing(["lsattr", "-R", "t"], mnt))
                subprocess.run(["chattr", "-R", "-d", "t"], cwd=mnt, check=True)
            if results[0] != results[1]:
                sys.exit("ext2attr_bench: the two chattr runs leave different flags")
            for name, (ours, theirs) in pairs.items():
                undo = [[korvane, "chattr", "-R", "-d", "t"], ["chattr", "-R", "-d", "t"]] if "chattr" in name else None
                samples = {"korvane": [], "e2fsprogs": []}
                for r in range(rounds + 1):
                    for who, argv in (("korvane", ours), ("e2fsprogs", theirs)):
                        t = timed(argv, mnt)
                        if undo:
                            t += timed(undo[0] if who == "korvane" else undo[1], mnt)
                        if r:  # the first round warms the caches
                            samples[who].append(t)
                k, e = samples["korvane"], samples["e2fsprogs"]
                print(f"{name}: korvane min {min(k):.4f}s median {statistics.median(k):.4f}s, "
                      f"e2fsprogs min {min(e):.4f}s median {statistics.median(e):.4f}s, "
                      f"ratio of medians {statistics.median(k) / statistics.median(e):.2f}")
        finally:
            subprocess.run(["umount", mnt])


if __name__ == "__main__":
    main()
