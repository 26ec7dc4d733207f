#!/usr/bin/env python3
"""Shell benchmarks: korvane's sh against dash and bash in one run.

Usage: bench/shell_bench.py [RUNS]
Builds build-bench (Release, stripped copy, as bench/run does) and times two workloads with each
shell: the script mix bench/shell_bench_mix.sh (loops, arithmetic, test, $(...), functions, case,
${#v}, ${v%...}, ${v#...}, subshells, pipelines; about one second under dash) and `sh -c :`.
Prints the mean times and the ratios korvane/dash and korvane/bash (target: at most 1.0x dash).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
MIX = ROOT / "bench" / "shell_bench_mix.sh"


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF", "-DKORVANE_VANTREEL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "korvane"], check=True, stdout=subprocess.DEVNULL)
    stripped = BUILD / "korvane.stripped"
    shutil.copy(BUILD / "korvane", stripped)
    subprocess.run(["strip", stripped], check=True)
    return stripped


def mean_seconds(argv, runs):
    """Mean wall time of argv over runs, after one warm-up run; output goes to /dev/null."""
    with open(os.devnull, "wb") as null:
        subprocess.run(argv, stdout=null, stderr=null, check=False)
        start = time.perf_counter()
        for _ in range(runs):
            subprocess.run(argv, stdout=null, stderr=null, check=False)
    return (time.perf_counter() - start) / runs


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    korvane = build()
    with tempfile.TemporaryDirectory() as tmp:
        sh = Path(tmp) / "sh"          # korvane runs as sh through a link of that name
        sh.symlink_to(korvane)
        shells = [("korvane sh", str(sh)), ("dash", shutil.which("dash")), ("bash", shutil.which("bash"))]
        workloads = [("script mix", [str(MIX)], runs), ("sh -c :", ["-c", ":"], 200 * runs)]
        for name, args, count in workloads:
            times = {label: mean_seconds([path, *args], count) for label, path in shells if path}
            mine = times["korvane sh"]
            line = "  ".join(f"{label} {t * 1e3:9.3f} ms" for label, t in times.items())
            ratios = "  ".join(f"/{label} {mine / t:5.2f}x" for label, t in times.items() if label != "korvane sh")
            print(f"{name:12s} {line}   ratio {ratios}")


if __name__ == "__main__":
    main()
