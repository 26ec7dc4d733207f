"""Inputs and peers shared by the text-filter tests."""
import os
import random
import signal
import subprocess

PEER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


def peer(argv, stdin=b"", cwd=None):
    if isinstance(stdin, str):
        stdin = stdin.encode()
    return subprocess.run([str(a) for a in argv], input=stdin, capture_output=True, env=PEER_ENV,
                          cwd=cwd, timeout=60)


def words_text(seed, lines=300):
    """Lines of words, tabs, numbers, repeats and blank lines, as the filters meet them."""
    rng = random.Random(seed)
    words = ["alpha", "Beta", "gamma", "delta", "x", "10", "9", "-3", "2.5", "1e3", "Jan", "feb", "",
             "  lead", "trail  ", "a:b:c", "z"]
    out = []
    for _ in range(lines):
        n = rng.randint(0, 6)
        seps = [" ", "\t", "  ", ":"]
        line = "".join(rng.choice(words) + rng.choice(seps) for _ in range(n)).rstrip(":")
        out.append(line)
        if rng.random() < 0.2:
            out.append(line)
    return ("\n".join(out) + "\n").encode()


def control_bytes():
    """Every byte value, in lines."""
    data = bytes(range(256))
    return data[:10] + b"\n" + data[11:128] + b"\n" + data[128:] + b"\n"


CORPUS = {
    "words": words_text(1),
    "no_final_newline": b"one two\nthree\tfour\nlast line without newline",
    "empty": b"",
    "blank_lines": b"\n\n\n",
    "controls": control_bytes(),
    "long_line": b"x" * 70000 + b" y\n" + b"short\n",
}


def closed_pipe_preexec():
    """Descriptor 1 is a pipe whose reader has gone, SIGPIPE ignored: writes fail with EPIPE."""
    def preexec():
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 1)
        os.close(w)
    return preexec
