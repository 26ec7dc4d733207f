#!/usr/bin/env python3
"""modprobe -D over a large configuration: N and 4N "options" and "alias" lines for one module,
in a chroot whose modules.dep names that module. Reading them costs what their size costs when
the 4N run takes about four times the N run.

Usage (root): bench/modprobe_config_bench.py [KORVANE] [ROUNDS] [OTHER_KORVANE]
Default build/korvane, 7 rounds, N = 10000. With OTHER_KORVANE (another build, e.g. an older
one) the two take turns on the same inputs. Prints min and median of each size and the ratio of
the medians (4N / N).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import turns  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
N = 10000


def make_root(base, korvane, lines):
    root = Path(base)
    (root / "bin").mkdir(parents=True)
    shutil.copy(korvane, root / "bin" / "korvane")
    release = os.uname().release
    modules = root / "lib" / "modules" / release
    modules.mkdir(parents=True)
    (modules / "modules.dep").write_text("kernel/drivers/net/dummy.ko:\n")
    (root / "proc").mkdir()
    (root / "proc" / "cmdline").write_text("ro quiet\n")
    (root / "proc" / "modules").write_text("")
    (root / "etc" / "modprobe.d").mkdir(parents=True)
    (root / "etc" / "modprobe.d" / "big.conf").write_text(
        "".join(f"options dummy o{i}=1\nalias a{i} dummy\n" for i in range(lines)))
    return root


def main():
    if os.geteuid() != 0:
        sys.exit("modprobe_config_bench: chroot needs root")
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 7, 2)
    binaries = [korvane] + ([os.path.abspath(sys.argv[3])] if len(sys.argv) > 3 else [])
    with tempfile.TemporaryDirectory() as tmp:
        sides = {}
        for b, binary in enumerate(binaries):
            for lines in (N, 4 * N):
                root = make_root(Path(tmp) / f"{b}-{lines}", binary, lines)
                argv = ["chroot", str(root), "/bin/korvane", "modprobe", "-D", "dummy"]
                out = subprocess.run(argv, capture_output=True, check=True).stdout
                if out.count(b"=1") != lines:
                    sys.exit(f"modprobe_config_bench: {binary} did not gather {lines} options")
                sides[(binary, lines)] = argv
        times = {key: [] for key in sides}
        for argv in sides.values():
            turns.run(argv)
        for _ in range(rounds):
            for key, argv in sides.items():
                times[key].append(turns.run(argv))
    for binary in binaries:
        small, large = times[(binary, N)], times[(binary, 4 * N)]
        print(binary)
        print(f"  {N} lines each:  min {min(small):.3f} s, median {statistics.median(small):.3f} s")
        print(f"  {4 * N} lines each: min {min(large):.3f} s, median {statistics.median(large):.3f} s")
        print(f"  ratio {statistics.median(large) / statistics.median(small):.2f}x")


if __name__ == "__main__":
    main()
