#!/usr/bin/env python3
"""cp -a, rm -r, ls -lR and du -s against coreutils on one generated 20,000-file tree on tmpfs
(/dev/shm): 200 directories of 100 files of 0 to 99 bytes; every tenth file has a hard link in
its own directory and another in the next directory, every tenth a symbolic link.

Usage: bench/filetree_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 7 rounds, at least 5)
The answers are compared first: the outputs of ls -lR (field by field) and du -s, and the tree
cp -a made, listed by coreutils ls (bench/turns.py tree_difference: times that were not kept
are named in the printed line). Then each round runs both tools on the same input in turn;
prints min and median of each and the ratio of the medians korvane / coreutils (target: at
most 1.0). LC_ALL=C for both.
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

import diskusage_bench
import turns

ROOT = Path(__file__).resolve().parent.parent


def make_tree(top):
    diskusage_bench.make_tree(top)
    for d in range(200):
        for f in range(0, 100, 10):
            os.link(f"{top}/d{d}/f{f}", f"{top}/d{(d + 1) % 200}/x{d}_{f}")


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 7, index=2)
    base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    tools = {"korvane": lambda name: [korvane, name], "coreutils": lambda name: [shutil.which(name)]}
    try:
        src = f"{base}/src"
        os.mkdir(src)
        make_tree(src)
        # ls pads its columns to other widths: the listings are compared field by field.
        for op, args in (("ls -lR", ["-lR", src]), ("du -s", ["-s", src])):
            turns.agree(op, {who: [tuple(line.split()) for line in
                                   turns.output([*tool(op.split()[0]), *args], cwd=base).splitlines()]
                             for who, tool in tools.items()})
        notes = []
        for who, tool in tools.items():
            turns.run([*tool("cp"), "-a", src, f"{base}/copy"], cwd=base)
            notes.append(turns.tree_difference(who, f"{base}/copy", src))
            turns.run([*tool("rm"), "-r", f"{base}/copy"], cwd=base)
            if os.path.exists(f"{base}/copy"):
                sys.exit(f"rm -r of {who} left the tree")
        notes = {"cp -a": ", ".join(filter(None, notes))}

        def round_of(tool):
            # cp -a makes the copy that rm -r then removes: each rm gets a fresh tree.
            return (turns.run([*tool("cp"), "-a", src, f"{base}/copy"], cwd=base),
                    turns.run([*tool("rm"), "-r", f"{base}/copy"], cwd=base),
                    turns.run([*tool("ls"), "-lR", src], cwd=base),
                    turns.run([*tool("du"), "-s", src], cwd=base))

        results = turns.take_turns({who: (lambda tool=tool: round_of(tool)) for who, tool in tools.items()}, rounds)
        worst = 0.0
        for index, op in enumerate(("cp -a", "rm -r", "ls -lR", "du -s")):
            times = {who: [r[index] for r in values] for who, values in results.items()}
            worst = max(worst, turns.ratio(times, "korvane", "coreutils"))
            turns.line(f"{op:7}", times, note=notes.get(op, ""))
        print(f"worst ratio of medians {worst:.2f} (target 1.00)")
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
