#!/usr/bin/env python3
"""Benchmark: korvane less against the distribution's less on one 1 GiB file of 150-159
character lines (about 6.9 million), on a 160x48 pseudo-terminal.

Usage: bench/less_bench.py [RUNS] [BUILD_DIR] [DIR]
The file is made once in DIR (default /tmp/less_bench). Each pager is started RUNS times
(default 3), taking turns; measured are the time to the first screen (the file name in
standout on the status row), the time from G to "(END)", and the resident memory at both
points. The first screen, a few milliseconds, is timed over 10 x RUNS more starts that quit
at once. Prints the medians and the ratios to the distribution's less.
"""
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from ptyterm import PtyTerm  # noqa: E402

SIZE = 1 << 30
PEER = "/usr/bin/less"


def make_file(path):
    if path.exists() and path.stat().st_size == SIZE:
        return
    words = b"lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor " * 4
    written = 0
    number = 0
    with open(path, "wb") as f:
        while written < SIZE:
            chunk = []
            for _ in range(10000):
                number += 1
                head = b"%09d " % number
                length = 150 + number % 10
                chunk.append(head + words[number % 61:number % 61 + length - len(head)] + b"\n")
            data = b"".join(chunk)[:SIZE - written]
            f.write(data)
            written += len(data)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start(argv, cwd):
    return PtyTerm(argv, rows=48, cols=160, cwd=cwd, results=False,
                   env={"LESS": "", "LESSHISTFILE": "-"}, timeout=120)


def first_screen(argv, name, cwd):
    began = time.perf_counter()
    term = start(argv, cwd)
    try:
        term.expect(b"\x1b[7m" + name.encode())
        return time.perf_counter() - began
    finally:
        term.close()


def one_run(argv, name, cwd):
    began = time.perf_counter()
    term = start(argv, cwd)
    try:
        term.expect(b"\x1b[7m" + name.encode())
        first = time.perf_counter() - began
        rss_first = resident_kib(term.pid)
        term.drain(0.2)
        began = time.perf_counter()
        term.send("G")
        term.expect(b"(END)", timeout=300)
        to_end = time.perf_counter() - began
        rss_end = resident_kib(term.pid)
        term.send("q")
        term.finish()
        return first, to_end, rss_first, rss_end
    finally:
        term.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    build = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build").resolve()
    folder = Path(sys.argv[3] if len(sys.argv) > 3 else "/tmp/less_bench")
    folder.mkdir(parents=True, exist_ok=True)
    name = "lines1g"
    make_file(folder / name)
    pagers = {"korvane less": [str(build / "korvane"), "less", name]}
    if os.path.exists(PEER):
        pagers["less"] = [PEER, name]
    results = {p: [] for p in pagers}
    for _ in range(runs):
        for pager, argv in pagers.items():
            results[pager].append(one_run(argv, name, folder))
    starts = {p: [] for p in pagers}
    for _ in range(10 * runs):
        for pager, argv in pagers.items():
            starts[pager].append(first_screen(argv, name, folder))
    medians = {p: [statistics.median(r[i] for r in rows) for i in range(4)] for p, rows in results.items()}
    for pager in pagers:
        medians[pager][0] = statistics.median(starts[pager])
    for pager, (first, to_end, rss_first, rss_end) in medians.items():
        print(f"{pager:13s} first screen {first * 1000:8.1f} ms {rss_first / 1024:8.1f} MiB   "
              f"G to (END) {to_end:6.2f} s {rss_end / 1024:8.1f} MiB")
    if "less" in medians:
        ours, peer = medians["korvane less"], medians["less"]
        print(f"ratios to less: first screen {ours[0] / peer[0]:.2f}x, G {ours[1] / peer[1]:.2f}x")
    ours = medians["korvane less"]
    print(f"resident: {ours[2] / 1024:.1f} MiB at the first screen (target 16 MiB), "
          f"{ours[3] * 1024 / SIZE:.3f}x the file after G (target 1.15x)")


if __name__ == "__main__":
    main()
