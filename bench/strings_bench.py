#!/usr/bin/env python3
"""strings over 64 MB of this machine's programs against binutils `strings -a`.

Usage: bench/strings_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 5 rounds, at least 5)
The input is /usr/bin's regular files concatenated until 64 MiB, made once; the two take turns
(bench/turns.py) after a warm-up run of each, on the default form and on `-n 8` with offsets
(ours -o, binutils -t o); outputs are compared first. Prints min and median of each and the ratio
of the medians (korvane / binutils).
"""
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402

SIZE = 64 << 20


def make_input(path):
    left = SIZE
    with open(path, "wb") as out:
        while left:
            for entry in sorted(Path("/usr/bin").iterdir()):
                if not entry.is_file() or entry.is_symlink():
                    continue
                data = entry.read_bytes()[:left]
                out.write(data)
                left -= len(data)
                if not left:
                    break


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 5, index=2)
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "input")
        make_input(data)
        forms = [("strings", [], []), ("strings -n 8 offsets", ["-n", "8", "-o"], ["-n", "8", "-t", "o"])]
        for name, ours, theirs in forms:
            mine = [korvane, "strings", *ours, data]
            peer = ["/usr/bin/strings", "-a", *theirs, data]
            turns.agree(name, {"korvane": turns.output(mine), "binutils": turns.output(peer)})
            results = turns.take_turns({"korvane": lambda: turns.run(mine), "binutils": lambda: turns.run(peer)},
                                       rounds)
            turns.line(f"{name} over {SIZE >> 20} MiB", results)


if __name__ == "__main__":
    main()
