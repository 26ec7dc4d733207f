#!/usr/bin/env python3
"""Benchmark: ps, pstree, pidof, fuser and top over 2000 processes against procps, psmisc and sysvinit-utils.

Usage: bench/procs.py [PROCESSES] [RUNS]
Builds korvane (Release) in build-bench-procs, then in one new PID namespace starts PROCESSES
sleeping processes (default 2000), each holding a file open, and times, alternating, each applet
and its peer (RUNS each, default 20): `ps` / `ps -e`, `pstree` / `pstree -A`, `pidof sleep` /
sysvinit's pidof, `fuser FILE` / psmisc's fuser; then the CPU time (user + system, which leaves
out the sampling pause of either top) of `top -b -n 1` / procps `top -b -n 1`. Prints the means and
the ratios (applet / peer; the target is at most 1.0). Needs root.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench-procs"

INSIDE = r"""
import os, subprocess, sys, time
count, runs, links, held = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
with open(held) as f:
    sleepers = [subprocess.Popen(["sleep", "1000"], stdin=f) for _ in range(count)]
while sum(1 for e in os.listdir("/proc") if e.isdigit()) < count + 1:
    time.sleep(0.01)
def once(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
def cpu_once(argv):
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return usage.ru_utime + usage.ru_stime
pairs = [
    ("ps", [f"{links}/ps"], ["ps", "-e"], once, ""),
    ("pstree", [f"{links}/pstree"], ["pstree", "-A"], once, ""),
    ("pidof", [f"{links}/pidof", "sleep"], ["/bin/pidof", "sleep"], once, ""),
    ("fuser", [f"{links}/fuser", held], ["/usr/bin/fuser", held], once, ""),
    ("top", [f"{links}/top", "-b", "-n", "1"], ["/usr/bin/top", "-b", "-n", "1"], cpu_once, "  (CPU time)"),
]
for name, mine_argv, their_argv, measure, note in pairs:
    for _ in range(2):
        measure(mine_argv); measure(their_argv)
    mine = theirs = 0.0
    for _ in range(runs):
        mine += measure(mine_argv)
        theirs += measure(their_argv)
    m, t = mine / runs, theirs / runs
    print(f"{name:7} over {count} processes: korvane {m * 1e3:7.2f} ms  peer {t * 1e3:7.2f} ms  "
          f"ratio {m / t:.2f}{note}", flush=True)
for s in sleepers:
    s.kill()
"""


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF", "-DKORVANE_VANTREEL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "korvane"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as work:
        links = Path(work)
        for name in ["ps", "pstree", "pidof", "fuser", "top"]:
            (links / name).symlink_to(BUILD / "korvane")
        held = links / "held"
        held.write_text("")
        subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", sys.executable, "-c", INSIDE,
                        str(count), str(runs), str(links), str(held)], check=True)


if __name__ == "__main__":
    main()
