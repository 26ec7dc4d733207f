#!/usr/bin/env python3
"""Benchmark: the time from starting an interactive shell on a new pseudo-terminal to its first
prompt, for korvane sh, dash -i and bash --norc --noprofile -i in one run.

Usage: bench/shell_prompt.py [RUNS] [BUILD_DIR]
Each shell is started RUNS times (default 100), alternating, as the leader of a new session
whose controlling terminal is the pty; the clock stops when the prompt (PS1 from the
environment) has arrived. Prints min and median of each and the ratios of the medians to dash;
LC_ALL=C for every shell. korvane is taken
from BUILD_DIR (default build); a shell that is not there is left out.
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from ptyterm import PtyTerm  # noqa: E402
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402

PROMPT = "kvprompt> "


def first_prompt(argv):
    start = time.perf_counter()
    term = PtyTerm(argv, env={"PS1": PROMPT, "ENV": None}, results=False)
    try:
        term.expect(PROMPT.encode(), timeout=10)
        return time.perf_counter() - start
    finally:
        term.close()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    build = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build").resolve()
    korvane = build / "korvane"
    shells = {}
    if korvane.exists():
        listed = subprocess.run([str(korvane), "--list"], capture_output=True).stdout.split()
        if b"sh" in listed:
            shells["korvane sh"] = [str(korvane), "sh", "-i"]
    for name, argv in (("dash", ["/bin/dash", "-i"]),
                       ("bash", ["/bin/bash", "--norc", "--noprofile", "-i"])):
        if os.path.exists(argv[0]):
            shells[name] = argv
    times = turns.take_turns({name: (lambda argv=argv: first_prompt(argv)) for name, argv in shells.items()}, runs)
    base = statistics.median(times["dash"]) if "dash" in times else None
    for name, values in times.items():
        low, median = turns.figures(values)
        ratio = f"  {median / base:.2f}x dash (medians)" if base else ""
        print(f"{name:12s} min {low * 1000:7.2f} ms  median {median * 1000:7.2f} ms{ratio}")
    if "korvane sh" not in shells:
        print("korvane sh: not built (no sh applet in", korvane, ")")


if __name__ == "__main__":
    main()
