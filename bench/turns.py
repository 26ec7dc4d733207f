"""What every benchmark that compares programs shares, so that none favours a side:

- both sides run under LC_ALL=C (set here for this process and every child);
- the outputs are compared before anything is timed: a fast wrong answer is no answer;
- inputs are made once by the caller, outside the timing, and one untimed run of each side
  warms the caches;
- the sides take turns (A, B, A, B, ...) for at least 5 rounds, so that the load of a shared
  machine falls on both alike;
- each side's min and median are printed, and the ratio of the medians.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

os.environ["LC_ALL"] = "C"
MIN_ROUNDS = 5


def rounds_from(argv, default, index=1):
    """The rounds a script was asked for (argv[index] when it is a number), never fewer than 5."""
    value = int(argv[index]) if len(argv) > index and str(argv[index]).isdigit() else default
    return max(MIN_ROUNDS, value)


def run(argv, stdin=None, stdout=None, cwd=None, shell=False, ok=(0,), data=None, rss=False):
    """Seconds of one run (and its maximum resident KiB when rss). stdin: a path to read, data:
    bytes to feed instead; stdout: a path to write, else /dev/null. A status outside ok stops
    the benchmark."""
    report = tempfile.NamedTemporaryFile("r") if rss else None
    if rss:
        argv = ["/usr/bin/time", "-o", report.name, "-f", "%M", *map(str, argv)] if not shell else \
            ["/usr/bin/time", "-o", report.name, "-f", "%M", "sh", "-c", argv]
        shell = False
    src = open(stdin, "rb") if stdin else (subprocess.PIPE if data is not None else subprocess.DEVNULL)
    sink = open(stdout or os.devnull, "wb")
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(argv if shell else [str(a) for a in argv], stdin=src, stdout=sink,
                                stderr=subprocess.PIPE, cwd=cwd, shell=shell)
        _, err = proc.communicate(data)
        elapsed = time.perf_counter() - start
    finally:
        sink.close()
        if stdin:
            src.close()
    if proc.returncode not in ok:
        sys.exit(f"{argv} failed with status {proc.returncode}: {err.decode(errors='replace').strip()}")
    if rss:
        kib = int(report.read().split()[-1])
        report.close()
        return elapsed, kib
    return elapsed


def output(argv, stdin=None, cwd=None, shell=False, ok=(0,), data=None):
    """Standard output of one run, for the comparison before timing."""
    src = open(stdin, "rb") if stdin else None
    try:
        proc = subprocess.run(argv if shell else [str(a) for a in argv], stdin=src,
                              input=data if src is None and data is not None else None,
                              capture_output=True, cwd=cwd, shell=shell)
    finally:
        if src:
            src.close()
    if proc.returncode not in ok:
        sys.exit(f"{argv} failed with status {proc.returncode}: {proc.stderr.decode(errors='replace').strip()}")
    return proc.stdout


def agree(name, outputs):
    """Stops unless every side gave the same output (a dict side -> bytes, or a list of lines)."""
    if len({tuple(v) if isinstance(v, list) else v for v in outputs.values()}) != 1:
        sizes = ", ".join(f"{side} {len(out)} bytes" if isinstance(out, bytes) else f"{side} {str(out)[:60]}"
                          for side, out in outputs.items())
        sys.exit(f"{name}: the outputs differ ({sizes}); nothing timed")


def take_turns(sides, rounds, warm=1):
    """sides: a dict side -> function running it once and returning its seconds (or a tuple whose
    first item is the seconds). Each side runs warm times untimed, then the sides take turns for
    the rounds. Returns side -> list of results."""
    rounds = max(MIN_ROUNDS, rounds)
    for _ in range(warm):
        for once in sides.values():
            once()
    results = {side: [] for side in sides}
    for _ in range(rounds):
        for side, once in sides.items():
            results[side].append(once())
    return results


def seconds(values):
    return [v[0] if isinstance(v, tuple) else v for v in values]


def figures(values):
    """(min, median) of a side's seconds."""
    s = seconds(values)
    return min(s), statistics.median(s)


def ratio(results, mine, peer):
    return figures(results[mine])[1] / figures(results[peer])[1]


def line(name, results, mine=None, note="", unit="s"):
    """One printed line: every side's min and median, and the ratio of medians of mine (the
    first side unless named) to each other side."""
    mine = mine or next(iter(results))
    scale = 1e3 if unit == "ms" else 1.0
    parts = []
    for side, values in results.items():
        low, mid = figures(values)
        parts.append(f"{side} min {low * scale:.3f} med {mid * scale:.3f} {unit}")
    ratios = "  ".join(f"{mine}/{side} {ratio(results, mine, side):.2f}" for side in results if side != mine)
    text = f"{name}: {'  '.join(parts)}  ratio of medians {ratios}"
    rss = [f"{side} {max(v[1] for v in values)} KiB" for side, values in results.items()
           if values and isinstance(values[0], tuple) and len(values[0]) > 1]
    if rss:
        text += "  max RSS " + ", ".join(rss)
    if note:
        text += f"  ({note})"
    print(text, flush=True)


def tree_listing(path, link_times=True, full_times=False):
    """The lines of coreutils ls -lR in path, times to the second (or to the nanosecond with
    full_times); without link_times the times of symbolic links are left out."""
    style = "--time-style=full-iso" if full_times else "--time-style=+%s"
    lines = output(["/usr/bin/ls", "-lR", style], cwd=path).split(b"\n")
    if not link_times:
        skip = 3 if full_times else 1  # date, time and zone, or the seconds
        lines = [b" ".join(line.split()[:5] + line.split()[5 + skip:]) if line.startswith(b"l") else line
                 for line in lines]
    return lines


def tree_difference(side, path, reference, full_times=True):
    """Compares the tree in path with reference: stops when they differ beyond times; returns a
    note saying which times differ ("" when none), to print with the figures."""
    if tree_listing(path, link_times=False) != tree_listing(reference, link_times=False):
        sys.exit(f"the tree {side} made in {path} differs from {reference}; nothing timed")
    notes = []
    if tree_listing(path) != tree_listing(reference):
        notes.append(f"{side} leaves symbolic links the time they were made")
    if full_times and tree_listing(path, False, True) != tree_listing(reference, False, True):
        notes.append(f"{side} keeps times to the second")
    return ", ".join(notes)
