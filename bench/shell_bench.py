#!/usr/bin/env python3
"""Shell benchmarks: korvane's sh against dash and bash in one run.

Usage: bench/shell_bench.py [RUNS] [WORKLOAD...]
Builds build-bench (Release, stripped copy, as bench/run does) and times these workloads (all, or
the ones named) with each shell: the script mix bench/shell_bench_mix.sh (loops, arithmetic, test,
$(...), functions, case, ${#v}, ${v%...}, ${v#...}, subshells, pipelines; about one second under
dash), `sh -c :`, the interpreter alone: a loop of 200,000 rounds of builtins and arithmetic that
starts no process, and two loops that start programs: 600 rounds of /bin/true and two command
substitutions ("fork loop"), and 2,000 rounds of /bin/true alone ("true loop").
The outputs of the shells are compared first; then they run in turn, round after round (at
least 5), under LC_ALL=C; prints min and median wall and CPU time (user + system with the
waited-for children) of each and the ratios of the medians korvane/dash and korvane/bash (target:
at most 1.0x dash).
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
LOOP = "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); case $i in *7) x=${i%7};; esac; done\n"
FORK_LOOP = "i=0; while [ $i -lt 600 ]; do /bin/true; x=$(echo a); y=`printf b`; i=$((i+1)); done; echo $x$y\n"
TRUE_LOOP = "i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done\n"
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKORVANE_TESTS=OFF", "-DKORVANE_VANTREEL=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", BUILD, "-j6", "korvane"], check=True, stdout=subprocess.DEVNULL)
    stripped = BUILD / "korvane.stripped"
    shutil.copy(BUILD / "korvane", stripped)
    subprocess.run(["strip", stripped], check=True)
    return stripped


def run_once(argv):
    """Wall and CPU seconds (user + system, the shell and the children it waited for) of one run."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdout=null, stderr=null)
        _, _, usage = os.wait4(proc.pid, 0)
        return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def measure(shells, args, runs):
    """Runs the shells in turn, round after round (so that machine load hits all alike), and
    returns each one's list of (wall, CPU) times."""
    return turns.take_turns({label: (lambda path=path: run_once([path, *args])) for label, path in shells}, runs)


def main():
    runs = turns.rounds_from(sys.argv, 9)
    korvane = build()
    with tempfile.TemporaryDirectory() as tmp:
        sh = Path(tmp) / "sh"          # korvane runs as sh through a link of that name
        sh.symlink_to(korvane)
        shells = [("korvane sh", str(sh)), ("dash", shutil.which("dash")), ("bash", shutil.which("bash"))]
        scripts = {}
        for name, text in (("loop", LOOP), ("fork loop", FORK_LOOP), ("true loop", TRUE_LOOP)):
            scripts[name] = Path(tmp) / (name.replace(" ", "_") + ".sh")
            scripts[name].write_text(text)
        workloads = [("script mix", [str(MIX)], runs), ("sh -c :", ["-c", ":"], 100 * runs)]
        workloads += [(name, [str(path)], runs) for name, path in scripts.items()]
        chosen = [a for a in sys.argv[1:] if not a.isdigit()]
        unknown = set(chosen) - {name for name, _, _ in workloads}
        if unknown:
            sys.exit(f"no such workload: {', '.join(sorted(unknown))}")
        for name, args, count in workloads:
            if chosen and name not in chosen:
                continue
            present = [(label, path) for label, path in shells if path]
            turns.agree(name, {label: turns.output([path, *args]) for label, path in present})
            times = measure(present, args, count)
            for index, kind in ((0, "wall"), (1, "cpu ")):
                turns.line(f"{name:12s} {kind}", {label: [t[index] for t in values] for label, values in times.items()},
                           mine="korvane sh", unit="ms")


if __name__ == "__main__":
    main()
