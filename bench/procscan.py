#!/usr/bin/env python3
"""Benchmark: the /proc scanner, through ps, over 2000 processes against procps ps on the same set.

Usage: bench/procscan.py [PROCESSES] [RUNS]
Builds korvane (Release) in build-bench-procscan, then in one new PID namespace starts PROCESSES
sleeping processes (default 2000) and times, alternating, `ps -o pid,ppid,stat,comm,args` and procps
`ps -e -o pid,ppid,stat,comm,args` (RUNS rounds taking turns, default 30, at least 5); both print
the same columns for every process, and the two outputs must be equal but for the column widths
before anything is timed. Prints min and median of each and the ratio of the medians
(korvane / procps). LC_ALL=C for both. Needs root.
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
sys.path.insert(0, sys.argv[4])
import turns
sleepers = [subprocess.Popen(["sleep", "1000"]) for _ in range(count)]
while sum(1 for e in os.listdir("/proc") if e.isdigit()) < count + 1:
    time.sleep(0.01)
ours = [ps, "-o", "pid,ppid,stat,comm,args"]
theirs_argv = ["ps", "-e", "-o", "pid,ppid,stat,comm,args"]
def rows(argv):
    # Each ps sees itself: its own row and the header are left out.
    lines = [line.split() for line in turns.output(argv).splitlines()[1:]]
    return sorted(tuple(f) for f in lines if f[3] != b"ps")
turns.agree("ps", {"korvane": rows(ours), "procps": rows(theirs_argv)})
results = turns.take_turns({"korvane": lambda: turns.run(ours), "procps ps": lambda: turns.run(theirs_argv)},
                           runs, warm=3)
turns.line(f"scanner (ps) over {count} processes", results, unit="ms")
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
                        str(count), str(runs), str(ps), str(ROOT / "bench")], check=True)


if __name__ == "__main__":
    main()
