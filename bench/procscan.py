#!/usr/bin/env python3
"""Benchmark: the /proc scanner, through ps, over 2000 processes against procps ps on the same set.

Usage: bench/procscan.py [PROCESSES] [RUNS]
Builds korvane (Release) in build-bench-procscan, then in one new PID namespace starts PROCESSES
sleeping processes (default 2000) and times, alternating, `ps -o pid,ppid,stat,comm,args` and procps
`ps -e -o pid,ppid,stat,comm,args` (RUNS each, default 30); both print the same columns for every
process. Prints the mean times and their ratio (korvane / procps). Needs root.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench-procscan"

INSIDE = r"""
import os, subprocess, sys, time
count, runs, ps = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
sleepers = [subprocess.Popen(["sleep", "1000"]) for _ in range(count)]
while sum(1 for e in os.listdir("/proc") if e.isdigit()) < count + 1:
    time.sleep(0.01)
ours = [ps, "-o", "pid,ppid,stat,comm,args"]
theirs_argv = ["ps", "-e", "-o", "pid,ppid,stat,comm,args"]
def once(argv):
    start = time.perf_counter()
    out = subprocess.run(argv, stdout=subprocess.PIPE, check=True).stdout
    return time.perf_counter() - start, out.count(b"\n")
mine, theirs = [], []
for _ in range(3):
    once(ours); once(theirs_argv)
for _ in range(runs):
    t, a = once(ours); mine.append(t)
    t, b = once(theirs_argv); theirs.append(t)
assert abs(a - b) <= 2, (a, b)
m, p = sum(mine) / runs, sum(theirs) / runs
print(f"scanner (ps) over {a - 1} processes: korvane {m * 1e3:.2f} ms  procps ps {p * 1e3:.2f} ms  "
      f"ratio {m / p:.2f}")
for s in sleepers:
    s.kill()
"""


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF", "-DKORVANE_VANTREEL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "korvane"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as work:
        ps = Path(work) / "ps"
        ps.symlink_to(BUILD / "korvane")
        subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", INSIDE,
                        str(count), str(runs), str(ps)], check=True)


if __name__ == "__main__":
    main()
