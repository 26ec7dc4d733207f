#!/usr/bin/env python3
"""Benchmark: ps, pstree, pidof, fuser and top over 2000 processes against procps, psmisc and sysvinit-utils.

Usage: bench/procs.py [PROCESSES] [RUNS]
Builds korvane (Release) in build-bench-procs, then in one new PID namespace starts PROCESSES
sleeping processes (default 2000), each holding a file open, and times, alternating, each applet
and its peer (RUNS rounds taking turns, default 20, at least 5): `ps` / `ps -e`, `pstree` /
`pstree -A`, `pidof sleep` / sysvinit's pidof, `fuser FILE` / psmisc's fuser; then the CPU time
(user + system, which leaves out the sampling pause of either top) of `top -b -n 1` / procps
`top -b -n 1`. Before timing, pidof's and fuser's process lists must be equal and ps, pstree and
top must show the same number of processes (their columns differ: the printed line says what
the peer shows more). Prints min and median of each and the ratio of the medians (applet / peer;
the target is at most 1.0). LC_ALL=C for both. Needs root.
"""
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench-procs"

INSIDE = r"""
import os, re, subprocess, sys, time
count, runs, links, held = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, sys.argv[5])
import turns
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
def pids(argv):
    return sorted(re.findall(rb"\\d+", subprocess.run(argv, capture_output=True).stdout))
def count_of(argv, pattern):
    return len(re.findall(pattern, subprocess.run(argv, capture_output=True).stdout, re.M))
# (name, applet, peer, measure, what the answers must share, note)
pairs = [
    ("ps", [f"{links}/ps"], ["ps", "-e"], once, lambda a: count_of(a, rb"[ /]sleep( 1000)?$"),
     "the peer prints TTY and TIME columns too"),
    ("pstree", [f"{links}/pstree"], ["pstree", "-A"], once, lambda a: re.findall(rb"(\\d+)\\*\\[sleep\\]", subprocess.run(a, capture_output=True).stdout), ""),
    ("pidof", [f"{links}/pidof", "sleep"], ["/bin/pidof", "sleep"], once, pids, ""),
    ("fuser", [f"{links}/fuser", held], ["/usr/bin/fuser", held], once, pids, ""),
    ("top", [f"{links}/top", "-b", "-n", "1"], ["/usr/bin/top", "-b", "-n", "1"], cpu_once,
     lambda a: count_of(a, rb" sleep( 1000)?\\s*$"), "CPU time; the peer prints more columns"),
]
for name, mine_argv, their_argv, measure, answer, note in pairs:
    turns.agree(name, {"korvane": answer(mine_argv), "peer": answer(their_argv)})
    results = turns.take_turns({"korvane": lambda: measure(mine_argv), "peer": lambda: measure(their_argv)}, runs, warm=2)
    turns.line(f"{name:7} over {count} processes", results, unit="ms", note=note)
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
                        str(count), str(runs), str(links), str(held), str(ROOT / "bench")], check=True)


if __name__ == "__main__":
    main()
