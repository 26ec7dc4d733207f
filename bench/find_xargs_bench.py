#!/usr/bin/env python3
"""find and xargs against GNU findutils, the same number of runs for each tool:

  find over a generated 50,000-entry tree (500 directories of 99 files) with -name and with
  -newer, in a temporary directory under /dev/shm;
  xargs -n 1000 over a million words (reported only).

Usage: bench/find_xargs_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 10 rounds, at least 5)
The outputs are compared first (sorted: the walk orders differ); then the two take turns
(bench/turns.py). Prints min and median of each and the ratio of the medians (korvane / GNU).
"""
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402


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


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 10, index=2)
    gnu_find = shutil.which("find", path="/usr/bin:/bin")
    gnu_xargs = shutil.which("xargs", path="/usr/bin:/bin")
    top = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        make_tree(top)
        for expr in (["-name", "*.h"], ["-newer", "ref"]):
            mine, peer = [korvane, "find", ".", *expr], [gnu_find, ".", *expr]
            name = f"find . {' '.join(expr)}"
            turns.agree(name, {"korvane": sorted(turns.output(mine, cwd=top).splitlines()),
                               "GNU": sorted(turns.output(peer, cwd=top).splitlines())})
            results = turns.take_turns({"korvane": lambda: turns.run(mine, cwd=top),
                                        "GNU": lambda: turns.run(peer, cwd=top)}, rounds)
            turns.line(name, results)
        words = b"".join(b"w%d\n" % i for i in range(1_000_000))
        mine, peer = [korvane, "xargs", "-n", "1000", "echo"], [gnu_xargs, "-n", "1000", "echo"]
        turns.agree("xargs", {"korvane": turns.output(mine, data=words), "GNU": turns.output(peer, data=words)})
        mine, peer = [korvane, "xargs", "-n", "1000", "true"], [gnu_xargs, "-n", "1000", "true"]
        results = turns.take_turns({"korvane": lambda: turns.run(mine, cwd=top, data=words),
                                    "GNU": lambda: turns.run(peer, cwd=top, data=words)}, rounds)
        turns.line("xargs -n 1000 true (1e6 words)", results, note="reported only")
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
