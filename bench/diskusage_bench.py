#!/usr/bin/env python3
"""du against coreutils du on one 20,000-file tree (200 directories of 100 files, a hard link
and a symbolic link for every tenth file) made in a temporary directory under /dev/shm.

Usage: bench/diskusage_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 15 rounds, at least 5)
The outputs are compared first; then the two take turns (bench/turns.py). Prints min and median
of each and the ratio of the medians (korvane / coreutils).
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402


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


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 15, index=2)
    top = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        make_tree(top)
        env_du = shutil.which("du")
        for args in (["-s", "."], ["-a", "."]):
            mine, peer = [korvane, "du", *args], [env_du, *args]
            turns.agree(f"du {' '.join(args)}", {"korvane": sorted(turns.output(mine, cwd=top).splitlines()),
                                                 "coreutils": sorted(turns.output(peer, cwd=top).splitlines())})
            results = turns.take_turns({"korvane": lambda: turns.run(mine, cwd=top),
                                        "coreutils": lambda: turns.run(peer, cwd=top)}, rounds)
            turns.line(f"du {' '.join(args)}", results)
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
