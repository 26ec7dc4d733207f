#!/usr/bin/env python3
"""vi against vim (-u NONE -C -n -i NONE) on a pseudo-terminal, the same 100 MB of seeded text
("foo" about one word in 18):

  open and :q
  -c '%s/foo/bar/g' then :wq      (the two files written must be equal)
  typing at the top of the file: each key awaited on the screen (the time per key)
  typing at the start of the middle line of the file, the same way

and the bytes written to the terminal per key typed (each key's output awaited), on an 80x24
screen: at the end of a short line, at the end of a 300-column line, and at the end of a
300-column line among others as long (the target: a few hundred bytes per key at most).

Usage: bench/vi_bench.py [KORVANE] [RUNS] [MEGABYTES]   (default build/korvane, 3 runs, 100;
0 megabytes measures only the bytes per key)
Prints the median time of each and the ratio (korvane / vim); the target is <= 1.0.
"""
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from ptyterm import PtyTerm  # noqa: E402

WORDS = ["alpha", "beta", "gamma", "delta", "lorem", "ipsum", "dolor", "sit", "amet", "consectetur",
         "adipiscing", "elit", "sed", "do", "eiusmod", "tempor", "incididunt"]


def make_text(size):
    rng = random.Random(18)
    out = []
    length = 0
    line = []
    while length < size:
        word = "foo" if rng.randrange(18) == 0 else rng.choice(WORDS)
        line.append(word)
        if len(line) >= rng.randrange(6, 14):
            text = " ".join(line) + "\n"
            out.append(text)
            length += len(text)
            line = []
    return "".join(out).encode()[:size].rsplit(b"\n", 1)[0] + b"\n"


def run_editor(argv, keys, cwd):
    start = time.monotonic()
    term = PtyTerm(argv, cwd=cwd, results=False, timeout=300,
                   env={"HOME": str(cwd)})
    term.send(keys)
    status, _ = term.finish(timeout=300)
    elapsed = time.monotonic() - start
    term.close()
    if status != 0:
        raise SystemExit(f"{argv[0]} ended with {status}")
    return elapsed


def typing_cost(argv, cwd, keys=60, line=None):
    """Seconds per key typed into the first line, or the start of the line given (short of the
    screen width), each echo awaited."""
    term = PtyTerm(argv + ["big.txt"], cwd=cwd, results=False, timeout=300, env={"HOME": str(cwd)})
    term.expect("big.txt")
    term.wait_for(lambda: term.screen.text(0).startswith(FIRST_WORD), what="the first screen")
    row = 0
    if line:
        number, text = line
        term.send(f":{number}\r")
        term.wait_for(lambda: term.screen.text(term.screen.cursor[0]).startswith(text[:30]) and
                      term.screen.cursor[1] == 0, timeout=60, what=f"line {number}")
        row = term.screen.cursor[0]
    term.send("i")
    start = time.monotonic()
    for k in range(1, keys + 1):
        term.send("x")
        term.wait_for(lambda: term.screen.text(row).startswith("x" * k), timeout=60, what=f"key {k} on the screen")
    elapsed = time.monotonic() - start
    term.send("\x1b")
    term.drain(0.1)  # a lone ESC: vim waits for more of a sequence
    term.send(":q!\r")
    term.finish(timeout=300)
    term.close()
    return elapsed / keys


def bytes_per_key(argv, cwd, text, keys=200):
    """Bytes written per key typed at the end of the first line, each key's output awaited."""
    (cwd / "keys.txt").write_bytes(text)
    term = PtyTerm(argv + ["keys.txt"], cwd=cwd, results=False, timeout=120, env={"HOME": str(cwd)})
    term.expect("keys.txt")
    term.await_idle()
    term.send("A")
    term.await_idle()
    before = len(term.output)
    for _ in range(keys):
        term.send("x")
        term.await_idle()
    written = len(term.output) - before
    term.send("\x1b")
    term.drain(0.1)
    term.send(":q!\r")
    term.finish(timeout=60)
    term.close()
    return written / keys


OUTPUT_INPUTS = [
    ("short line", b"short line\n" + b"other line of text\n" * 40),
    ("long line", b"w" * 300 + b"\n" + b"other line of text\n" * 40),
    ("long lines", (b"v" * 300 + b"\n") * 40),
]


def output_costs(korvane, vim, work):
    for label, text in OUTPUT_INPUTS:
        got = {}
        for name, argv in (("korvane", [str(korvane), "vi"]), ("vim", [vim, "-u", "NONE", "-N", "-n", "-i", "NONE"])):
            d = work / ("bytes-" + name)
            d.mkdir(exist_ok=True)
            got[name] = bytes_per_key(argv, d, text)
        print(f"bytes per key, {label:10}  korvane {got['korvane']:.0f}  vim {got['vim']:.0f}")


FIRST_WORD = ""
MIDDLE_LINE = None


def main():
    global FIRST_WORD, MIDDLE_LINE
    korvane = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    vim = shutil.which("vim")
    if not vim:
        raise SystemExit("vim is not installed (scripts/deps)")
    if megabytes == 0:
        work = Path(tempfile.mkdtemp(prefix="vi-bench-"))
        try:
            output_costs(korvane, vim, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return
    text = make_text(megabytes * 1000 * 1000)
    FIRST_WORD = text.split(b" ", 1)[0].decode()
    lines = text.split(b"\n")
    MIDDLE_LINE = (len(lines) // 2, lines[len(lines) // 2 - 1].decode())
    work = Path(tempfile.mkdtemp(prefix="vi-bench-"))
    try:
        editors = {"korvane": [str(korvane), "vi"], "vim": [vim, "-u", "NONE", "-C", "-n", "-i", "NONE"]}
        results = {}
        for name, argv in editors.items():
            d = work / name
            d.mkdir()
            path = d / "big.txt"
            path.write_bytes(text)
            opens, subs, typing, middle = [], [], [], []
            for _ in range(runs):
                opens.append(run_editor(argv + ["big.txt"], b":q\r", d))
            path.write_bytes(text)
            for _ in range(runs):
                typing.append(typing_cost(argv, d))
            for _ in range(runs):
                middle.append(typing_cost(argv, d, line=MIDDLE_LINE))
            path.write_bytes(text)
            for _ in range(runs):
                subs.append(run_editor(argv + ["-c", "%s/foo/bar/g", "big.txt"], b":wq\r", d))
            results[name] = (statistics.median(opens), statistics.median(subs), statistics.median(typing),
                             statistics.median(middle))
        a = (work / "korvane" / "big.txt").read_bytes()
        b = (work / "vim" / "big.txt").read_bytes()
        if a != b:
            raise SystemExit("the files written differ")
        k, v = results["korvane"], results["vim"]
        print(f"open and :q        korvane {k[0]:.3f} s  vim {v[0]:.3f} s  ratio {k[0] / v[0]:.2f}")
        print(f"%s/foo/bar/g, :wq  korvane {k[1]:.3f} s  vim {v[1]:.3f} s  ratio {k[1] / v[1]:.2f}")
        print(f"typing, per key    korvane {k[2] * 1000:.2f} ms  vim {v[2] * 1000:.2f} ms  ratio {k[2] / v[2]:.2f}")
        print(f"typing mid-file    korvane {k[3] * 1000:.2f} ms  vim {v[3] * 1000:.2f} ms  ratio {k[3] / v[3]:.2f}")
        output_costs(korvane, vim, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
