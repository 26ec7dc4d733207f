#!/usr/bin/env python3
"""tar against GNU tar on du's 20,000-file tree (200 directories of 100 files, a hard link and a
symbolic link for every tenth file) under /dev/shm, in one run:
  tar cf -                  korvane tar       against GNU tar
  tar xf                    korvane tar       against GNU tar
  tar cf - | gzip -9 -c     korvane tar       against GNU tar (the same gzip on both sides)
  zcat | tar xf -           korvane zcat+tar  against gzip -dc | GNU tar

Usage: bench/archive_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 7 rounds, at least 5)
The answers are compared first: every archive made is unpacked by GNU tar, and every unpacked
tree is listed (ls -lR, times to the second: the archive holds no more) and must equal the source;
symbolic links whose times were not restored are named in the printed line. Then the two sides
take turns (bench/turns.py); prints min and median of each and the ratio of the medians
(korvane / GNU); the target is at most 1.0.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
from diskusage_bench import make_tree  # noqa: E402  the same tree as du's benchmark
import turns  # noqa: E402


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 7, index=2)
    gnu = shutil.which("tar")
    base = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        src = f"{base}/src"
        os.mkdir(src)
        make_tree(src)
        subprocess.run(f"{gnu} cf {base}/a.tar -C {src} . && gzip -9 -c {base}/a.tar > {base}/a.tgz",
                       shell=True, check=True)
        out = f"{base}/out"

        def fresh():
            shutil.rmtree(out, ignore_errors=True)
            os.mkdir(out)

        rows = [
            # Into a file: GNU tar reads no data at all when its archive is /dev/null.
            ("tar cf -", f"{korvane} tar cf - . > {base}/c.tar", f"{gnu} cf - . > {base}/c.tar", src, None),
            ("tar xf", f"{korvane} tar xf {base}/a.tar", f"{gnu} xf {base}/a.tar", out, fresh),
            ("tar cf - | gzip -9 -c", f"{korvane} tar cf - . | gzip -9 -c", f"{gnu} cf - . | gzip -9 -c", src, None),
            ("zcat | tar xf -", f"{korvane} zcat {base}/a.tgz | {korvane} tar xf -",
             f"gzip -dc {base}/a.tgz | {gnu} xf -", out, fresh),
        ]
        os.mkdir(out)
        for name, ours_cmd, theirs_cmd, cwd, before in rows:
            notes = []
            for side, cmd in (("korvane", ours_cmd), ("GNU", theirs_cmd)):
                if before:
                    before()
                made = turns.output(cmd, cwd=cwd, shell=True)
                if name.startswith("tar cf"):
                    fresh()
                    packed = turns.output(["gzip", "-dc"], data=made) if "gzip" in name else \
                        open(f"{base}/c.tar", "rb").read()
                    turns.output([gnu, "xf", "-"], cwd=out, data=packed)
                # The archive holds times to the second only.
                notes.append(turns.tree_difference(side, out, src, full_times=False))

            def once(cmd, cwd=cwd, before=before):
                if before:
                    before()
                return turns.run(cmd, cwd=cwd, shell=True)

            results = turns.take_turns({"korvane": lambda: once(ours_cmd), "GNU tar": lambda: once(theirs_cmd)}, rounds)
            turns.line(name, results, note=", ".join(filter(None, notes)))
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
