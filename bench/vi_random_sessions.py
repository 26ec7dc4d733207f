#!/usr/bin/env python3
"""Random vi sessions beside vim -u NONE -N on pseudo-terminals: each session is a random text and a
few random commands, then :wq; the files the two editors write are compared byte for byte.

Two kinds of session: "listed" uses only the commands README lists for vi (motions, operators
with counts, registers, marks, searches, . and U, the text-changing ex commands), "all" also
draws from commands README does not list (u, ^A, *, &, visual mode, ...). Both editors start
with the same options (:set noai noic nosm), vim gets the one pattern whose extended syntax is not
its own as \\v(mu|nu), vim backspaces over what was there before the insert
as vi does (bs=indent,start) and takes a lone ESC after 20 ms; keys go one at a time, each awaited.

Usage: bench/vi_random_sessions.py [KORVANE] [SESSIONS] [SEED] [WORKERS] [-v]
  (default build/korvane, 200 sessions of each kind, seed 63, 4 workers)
Prints the share of sessions whose files differ, per kind; -v also prints each differing session
(its text, its keys and both files) to follow a fault up. The target for "listed" is <= 2%.
"""
import os
import random
import re
import shutil
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
args = [a for a in sys.argv[1:] if a != "-v"]
VERBOSE = "-v" in sys.argv[1:]
KORVANE = Path(args[0] if args else ROOT / "build" / "korvane").resolve()
os.environ.setdefault("KORVANE_BUILD_DIR", str(KORVANE.parent))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "applets"))
from ptyterm import PtyTerm  # noqa: E402
from test_vi import STATUS, send_keys  # noqa: E402

WORDS = ["alpha", "beta", "gamma", "(delta)", "eps.", "zeta,", "eta", "x", "theta!", "a", "caf\u00e9",
         "iota?", "[kappa]", "lambda", "mu", "nu", "\u00fcber", "12", "foo_bar"]
PLAIN = ":set noai noic nosm\r"
PEER_PLAIN = ":set noai noic nosm bs=indent,start ttimeout ttimeoutlen=20\r"


def random_text(rng):
    lines = []
    for _ in range(rng.randint(2, 9)):
        kind = rng.random()
        if kind < 0.12:
            lines.append("")
        else:
            indent = rng.choice(["", "", "", "  ", "\t", "    "])
            words = [rng.choice(WORDS) for _ in range(rng.randint(1, 7))]
            tail = rng.choice(["", "", "", " ", "  "])
            lines.append(indent + " ".join(words) + tail)
    return ("\n".join(lines) + "\n").encode()


def count(rng, p=0.3, top=4):
    return str(rng.randint(2, top)) if rng.random() < p else ""


def typed(rng):
    out = []
    for _ in range(rng.randint(1, 3)):
        r = rng.random()
        out.append(rng.choice(WORDS) if r < 0.7 else " " if r < 0.8 else "\r" if r < 0.9 else "\x7f")
    return "".join(out)


def find_char(rng):
    return rng.choice("aeiltx.( ")


MOTIONS = ["h", "j", "k", "l", "w", "W", "b", "B", "e", "E", "0", "^", "$", "G", "gg", "H", "L", "M",
           "f", "t", "F", "T", ";", ",", "%", "{", "}", "(", ")", "+", "-", "|", "\r", " "]


def motion(rng):
    m = rng.choice(MOTIONS)
    if m in "ftFT":
        m += find_char(rng)
    return m


def listed_command(rng):
    r = rng.randrange(22)
    if r < 5:
        return count(rng) + motion(rng)
    if r < 9:
        op = rng.choice("dcy<>")
        body = op if rng.random() < 0.25 else count(rng, 0.2) + motion(rng)
        keys = count(rng, 0.2) + op + body
        return keys + (typed(rng) + "\x1b" if op == "c" else "")
    if r < 11:
        c = rng.choice(["x", "X", "D", "J", "~", "p", "P", "r" + find_char(rng)])
        return count(rng, 0.25) + c
    if r < 13:
        c = rng.choice("CsSRiaAIoO")
        return count(rng, 0.2) + c + typed(rng) + "\x1b"
    if r < 14:
        reg = rng.choice("abAB")
        return '"' + reg + rng.choice(["yy", "dd", "yw", "dw", "p", "P"])
    if r < 15:
        mark = rng.choice("ab")
        return rng.choice(["m" + mark, "'" + mark, "d'" + mark, "y'" + mark])
    if r < 17:
        pat = rng.choice(["a", "eta", "[ae]", "^ ", "a$", "x*", "\\.", " ", "caf.", "(mu|nu)"])
        return rng.choice("/?") + pat + "\r" + rng.choice(["", "n", "N", "2n"])
    if r < 18:
        return "."
    if r < 19:
        return "U"
    rng_range = rng.choice(["", "%", "1,2", ".", "$", "2,$"])
    ex = rng.choice(["d", "y", "s/a/X/", "s/a/X/g", "s/e*/-/g", "s/^/> /", "s/ *$/;/", "s/[[:space:]]*$/!/"])
    return ":" + rng_range + ex + "\r"


def other_command(rng):
    return rng.choice(["u", "\x01", "*", "#", "&", "vjd", "Vd", "gJ", "ge", "xu", "~~u", "\x04", "\x15",
                       "zz", "yiw", "diw", "ciwX\x1b", "g~w", "gUw", ":g/a/d\r", ":2,3j\r", ":m0\r",
                       ":t.\r", ":>\r", ":normal x\r", "q", "@a"])


def session(rng, kind):
    text = random_text(rng)
    commands = []
    for _ in range(rng.randint(3, 7)):
        if kind == "all" and rng.random() < 0.25:
            commands.append(other_command(rng))
        else:
            commands.append(listed_command(rng))
    return text, "".join(commands)


def run(argv, cwd, text, keys, peer):
    if peer:
        # vi's patterns are extended ones; vim writes the same search in its very-magic syntax
        keys = keys.replace("(mu|nu)", "\\v(mu|nu)")
    cwd.mkdir(parents=True)
    (cwd / "f.txt").write_bytes(text)
    env = {"HOME": str(cwd)}
    if peer:
        env["LC_ALL"] = "C.UTF-8"
    term = PtyTerm(argv + ["f.txt"], cwd=cwd, results=False, env=env, timeout=30)
    try:
        if peer:
            term.expect("f.txt")
            term.await_idle()
        else:
            term.expect(STATUS)
        send_keys(term, (PEER_PLAIN if peer else PLAIN).encode(), peer=peer)
        # Key by key, each awaited: vim throws away keys typed ahead when a command fails, which
        # a person typing would not meet.
        for key in re.findall(r"\x1b\[[AB]|.", keys, re.S):
            term.await_idle()
            send_keys(term, key.encode(), peer=peer)
        term.await_idle()
        # q would start recording in vim: ended before the write
        send_keys(term, b"\x1b\x1b:wq\r", peer=peer)
        term.finish(timeout=30)
    except AssertionError:
        term.close()
        return None
    term.close()
    return (cwd / "f.txt").read_bytes()


def compare(job):
    index, kind, text, keys, work = job
    d = work / f"{kind}-{index}"
    ours = run([str(KORVANE), "vi"], d / "ours", text, keys, False)
    theirs = run([VIM, "-u", "NONE", "-N", "-n", "-i", "NONE"], d / "vim", text, keys, True)
    shutil.rmtree(d, ignore_errors=True)
    return kind, text, keys, ours, theirs


VIM = shutil.which("vim")


def main():
    sessions = int(args[1]) if len(args) > 1 else 200
    seed = int(args[2]) if len(args) > 2 else 63
    workers = int(args[3]) if len(args) > 3 else 4
    if not VIM:
        raise SystemExit("vim is not installed (scripts/deps)")
    rng = random.Random(seed)
    work = Path(tempfile.mkdtemp(prefix="vi-random-"))
    jobs = []
    for kind in ("listed", "all"):
        for i in range(sessions):
            text, keys = session(rng, kind)
            jobs.append((i, kind, text, keys, work))
    differing = {"listed": 0, "all": 0}
    try:
        with ThreadPoolExecutor(workers) as pool:
            for kind, text, keys, ours, theirs in pool.map(compare, jobs):
                if ours != theirs:
                    differing[kind] += 1
                    if VERBOSE:
                        print(f"--- {kind}: text {text!r}\n    keys {keys!r}\n    ours {ours!r}\n    vim  {theirs!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for kind in ("listed", "all"):
        print(f"{kind:7} {differing[kind]} of {sessions} sessions differ from vim: "
              f"{100.0 * differing[kind] / sessions:.1f}%")


if __name__ == "__main__":
    main()
