"""dd, head, tail, tee and split: against coreutils where they agree, and on real files,
pipes, pseudo-terminals and /proc/self/mem (every read of it at offset 0 fails with EIO).

Where these applets differ on purpose, the tests check our own values instead:
- dd's report: "%llu bytes (%sB) copied, %f seconds, %sB/s"; conv=noerror counts a failed read as
  a partial input block of 0 bytes (so count= ends the copy), and with sync as a block of zeros.
- tee writes "-" to standard output again (coreutils makes a file of that name).
- split keeps its suffix length (coreutils lengthens it when it runs out); -l 0 and -b 0 are
  refused.
- tail -F reports "%s has been replaced; following end of new file", "%s has appeared; ...", and
  "%s has become inaccessible: ...".
"""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from textpeer import CORPUS, peer

DD_REPORT = re.compile(r"(\d+)\+(\d+) records in\n(\d+)\+(\d+) records out\n(\d+) bytes \(\S+B\) copied, "
                       r"\d+\.\d{6} seconds, \S+B/s\n")


def dd_counts(err):
    m = DD_REPORT.search(err)
    assert m, err
    return tuple(int(x) for x in m.groups())


DD_CASES = [
    (["bs=1k", "count=2"], 5000, (2, 0, 2, 0, 2048)),
    (["bs=512"], 1000, (1, 1, 1, 1, 1000)),
    (["bs=512", "conv=sync"], 1000, (1, 1, 2, 0, 1024)),
    (["ibs=100", "obs=300"], 1000, (10, 0, 3, 1, 1000)),
    (["ibs=300", "obs=100"], 1000, (3, 1, 10, 0, 1000)),
    (["bs=1", "skip=990"], 1000, (10, 0, 10, 0, 10)),
    (["bs=10", "count=0"], 1000, (0, 0, 0, 0, 0)),
    (["bs=2w", "count=3"], 1000, (3, 0, 3, 0, 12)),
    (["bs=1kD", "count=1"], 5000, (1, 0, 1, 0, 1000)),
]


@pytest.mark.parametrize("args,size,counts", DD_CASES)
def test_dd_records_and_data(run, tmp_path, args, size, counts):
    data = bytes(i * 7 % 251 for i in range(size))
    (tmp_path / "in").write_bytes(data)
    mine = run("dd", "if=in", "of=out", *args)
    assert mine.status == 0
    assert dd_counts(mine.err) == counts
    expected = peer(["dd", "if=in", "of=theirs", "status=none", *args], cwd=tmp_path)
    assert expected.returncode == 0
    assert (tmp_path / "out").read_bytes() == (tmp_path / "theirs").read_bytes()


def test_dd_seek_notrunc_and_pipes(run, tmp_path):
    out = tmp_path / "out"
    out.write_bytes(b"X" * 100)
    assert run("dd", "of=out", "bs=10", "seek=2", "conv=notrunc", stdin=b"abc").status == 0
    assert out.read_bytes() == b"X" * 20 + b"abc" + b"X" * 77
    assert run("dd", "of=out", "bs=10", "seek=2", stdin=b"abc").status == 0
    assert out.read_bytes() == b"X" * 20 + b"abc"
    r = run("dd", "bs=3", "skip=2", stdin=b"0123456789")
    assert r.out == "6789" and dd_counts(r.err) == (1, 1, 1, 1, 4)


DD_ERRORS = [
    (["bs"], "Usage"), (["bogus=1"], "Usage"), (["conv=bogus"], "dd: invalid argument 'bogus' to 'conv'\n"),
    (["conv=sync,nosuch"], "dd: invalid argument 'nosuch' to 'conv'\n"), (["bs=0"], "dd: "),
    (["bs=1x"], "dd: "), (["if=missing"], "missing"),
]


@pytest.mark.parametrize("args,message", DD_ERRORS)
def test_dd_bad_operands(run, args, message):
    r = run("dd", *args, stdin=b"")
    assert r.status == 1 and message in r.err


@pytest.mark.parametrize("conv,counts,length", [
    ("noerror", (0, 3, 0, 0, 0), 0), ("noerror,sync", (0, 3, 3, 0, 1536), 1536)])
def test_dd_noerror_on_proc_self_mem(run, tmp_path, conv, counts, length):
    r = run("dd", "if=/proc/self/mem", "of=out", "bs=512", "count=3", f"conv={conv}")
    assert r.status == 0
    assert r.err.count("dd: /proc/self/mem: Input/output error\n") == 3
    assert dd_counts(r.err) == counts
    assert (tmp_path / "out").read_bytes() == b"\0" * length


def test_dd_read_error_without_noerror(run):
    r = run("dd", "if=/proc/self/mem", "bs=512", "count=3")
    assert r.status == 1 and "Input/output error" in r.err


def test_dd_reports_on_sigusr1_and_goes_on(korvane_path):
    p = subprocess.Popen([str(korvane_path), "dd", "bs=1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(b"abc")
    p.stdin.flush()
    assert p.stdout.read(3) == b"abc"
    os.set_blocking(p.stderr.fileno(), False)
    deadline = time.monotonic() + 30
    # The counters move just after each write: ask again until the report shows all three.
    counts = None
    while counts != (3, 0, 3, 0, 3) and time.monotonic() < deadline:
        p.send_signal(signal.SIGUSR1)
        report = b""
        while b"B/s\n" not in report and time.monotonic() < deadline:
            report += p.stderr.read() or b""
            time.sleep(0.01)
        counts = dd_counts(report.decode())
    assert counts == (3, 0, 3, 0, 3)
    p.stdin.write(b"de")
    p.stdin.close()
    assert p.stdout.read() == b"de"
    assert p.wait(timeout=30) == 0
    os.set_blocking(p.stderr.fileno(), True)
    assert dd_counts(p.stderr.read().decode()) == (5, 0, 5, 0, 5)


def test_dd_on_a_terminal_takes_a_typed_line_as_a_partial_record(run_on_pty):
    def interact(master):
        os.write(master, b"hello\n")
        got = b""
        deadline = time.monotonic() + 30
        while got.count(b"hello") < 2 and time.monotonic() < deadline:
            got += os.read(master, 1024)
        os.write(master, b"\x04")
        return got
    r = run_on_pty("dd", "bs=512", "count=1", interact=interact)
    assert r.status == 0
    assert b"0+1 records in" in r.out_bytes and b"6 bytes" in r.out_bytes


HEAD_CASES = [["-n", "3"], ["-5"], ["-c", "1k"], ["-c", "7"], ["-n", "0"], [], ["-n", "1b"], ["-c", "0"]]


@pytest.mark.parametrize("args", HEAD_CASES)
@pytest.mark.parametrize("name", ["words", "no_final_newline", "empty", "long_line"])
def test_head_matches_coreutils(run, args, name):
    data = CORPUS[name]
    mine = run("head", *args, stdin=data)
    expected = peer(["head", *(["-n", "5"] if args == ["-5"] else ["-n", "512"] if args == ["-n", "1b"] else args)], data)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_head_headers_and_missing_files(run, tmp_path):
    (tmp_path / "a").write_bytes(b"1\n2\n")
    (tmp_path / "b").write_bytes(b"3\n")
    for opts in ([], ["-v"], ["-q"], ["-n", "1"]):
        mine = run("head", *opts, "a", "b")
        assert mine.out_bytes == peer(["head", *opts, "a", "b"], cwd=tmp_path).stdout, opts
    assert run("head", "-v", stdin=b"x\n").out == "==> standard input <==\nx\n"
    r = run("head", "a", "missing", "b")
    assert r.status == 1 and "missing" in r.err and "==> b <==" in r.out
    # The later of -n and -c counts.
    assert run("head", "-n", "1", "-c", "3", "a").out == "1\n2"
    assert run("head", "-c", "3", "-n", "1", "a").out == "1\n"


def test_head_leaves_the_rest_of_a_seekable_input(tmp_path, korvane_path):
    f = tmp_path / "f"
    f.write_bytes(b"1\n2\n3\n")
    with open(f, "rb") as src:
        out = subprocess.run(["sh", "-c", f"{korvane_path} head -n 1; cat"], stdin=src,
                             capture_output=True).stdout
    assert out == b"1\n2\n3\n"


def test_head_returns_after_one_typed_line(run_on_pty):
    def interact(master):
        os.write(master, b"first\n")
        return b""
    r = run_on_pty("head", "-n", "1", interact=interact, timeout=30)
    assert r.status == 0 and r.out_bytes.count(b"first") == 2


TAIL_CASES = [["-n", "+2"], ["-c", "5"], ["-n", "0"], ["-n", "3"], ["-3"], ["+3"], ["-c", "+4"], [],
              ["-n", "1000"], ["-c", "0"], ["-c", "100000"], ["-n", "+1"]]


@pytest.mark.parametrize("args", TAIL_CASES)
@pytest.mark.parametrize("name", ["words", "no_final_newline", "empty", "long_line", "blank_lines"])
def test_tail_matches_coreutils_on_files_and_pipes(run, tmp_path, args, name):
    data = CORPUS[name]
    (tmp_path / "f").write_bytes(data)
    peer_args = {"-3": ["-n", "3"], "+3": ["-n", "+3"]}.get(args[0], args) if args else []
    expected = peer(["tail", *peer_args, "f"], cwd=tmp_path).stdout
    assert run("tail", *args, "f").out_bytes == expected
    assert run("tail", *args, stdin=data).out_bytes == expected


def test_tail_headers_and_missing(run, tmp_path):
    (tmp_path / "a").write_bytes(b"1\n2\n")
    (tmp_path / "b").write_bytes(b"3\n")
    for opts in ([], ["-q"], ["-v"]):
        assert run("tail", *opts, "a", "b").out_bytes == peer(["tail", *opts, "a", "b"], cwd=tmp_path).stdout
    r = run("tail", "missing", "a")
    assert r.status == 1 and r.out == "1\n2\n"
    r = run("tail", "missing")
    assert r.status == 1 and r.err.endswith("tail: no files\n")


@pytest.mark.parametrize("line_length", [3 * 1024 * 1024, 700 * 1024])
def test_tail_finds_whole_long_lines(run, tmp_path, line_length):
    lines = [bytes([65 + i]) * line_length + b"\n" for i in range(5)]
    (tmp_path / "f").write_bytes(b"".join(lines))
    for n in (1, 2, 4, 5, 7):
        assert run("tail", "-n", str(n), "f").out_bytes == b"".join(lines[-n:]), n


def wait_for(predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


class Follower:
    """A running tail whose standard output and error are read into buffers as they come."""

    def __init__(self, korvane_path, args, cwd):
        self.proc = subprocess.Popen([str(korvane_path), "tail", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=cwd)
        for f in (self.proc.stdout, self.proc.stderr):
            os.set_blocking(f.fileno(), False)
        self.out = b""
        self.err = b""

    def poll(self):
        self.out += self.proc.stdout.read() or b""
        self.err += self.proc.stderr.read() or b""

    def has(self, out=b"", err=b""):
        self.poll()
        return out in self.out and err in self.err

    def close(self):
        self.proc.kill()
        self.proc.wait()


def test_tail_f_follows_truncation_and_growth(korvane_path, tmp_path):
    f = tmp_path / "log"
    f.write_bytes(b"one\ntwo\n")
    t = Follower(korvane_path, ["-f", "log"], tmp_path)
    try:
        assert wait_for(lambda: t.has(b"one\ntwo\n"))
        with open(f, "ab") as w:
            w.write(b"three\n")
        assert wait_for(lambda: t.has(b"two\nthree\n"))
        f.write_bytes(b"new\n")  # truncated, then shorter than before
        assert wait_for(lambda: t.has(b"three\nnew\n"))
    finally:
        t.close()


def test_tail_F_follows_rename_removal_and_recreation(korvane_path, tmp_path):
    f = tmp_path / "log"
    f.write_bytes(b"old\n")
    t = Follower(korvane_path, ["-F", "log"], tmp_path)
    try:
        assert wait_for(lambda: t.has(b"old\n"))
        (tmp_path / "next").write_bytes(b"replacement\n")
        os.rename(tmp_path / "next", f)
        assert wait_for(lambda: t.has(b"replacement\n", b"tail: log has been replaced; following end of new file\n"))
        f.unlink()
        assert wait_for(lambda: t.has(err=b"tail: log has become inaccessible: No such file or directory\n"))
        f.write_bytes(b"again\n")
        assert wait_for(lambda: t.has(b"again\n", b"tail: log has appeared; following end of new file\n"))
        assert t.out == b"old\nreplacement\nagain\n"
    finally:
        t.close()


def test_tail_f_on_a_pipe_ends_with_it(korvane_path):
    p = subprocess.run([str(korvane_path), "tail", "-f", "-n", "1"], input=b"a\nb\n", capture_output=True,
                       timeout=30)
    assert (p.returncode, p.stdout) == (0, b"b\n")


def test_tee_writes_every_output(run, tmp_path):
    data = CORPUS["words"]
    (tmp_path / "old").write_bytes(b"keep\n")
    r = run("tee", "a", "b", stdin=data)
    assert (r.status, r.out_bytes) == (0, data)
    assert (tmp_path / "a").read_bytes() == data == (tmp_path / "b").read_bytes()
    assert run("tee", "-a", "old", stdin=b"more\n").status == 0
    assert (tmp_path / "old").read_bytes() == b"keep\nmore\n"
    r = run("tee", "-", stdin=b"x\n")
    assert (r.status, r.out) == (0, "x\nx\n")
    r = run("tee", "nodir/f", "c", stdin=b"y\n")
    assert r.status == 1 and "nodir/f" in r.err and r.out == "y\n"
    assert (tmp_path / "c").read_bytes() == b"y\n"


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
@pytest.mark.parametrize("argv,block", [(["tee", "copy"], 4097), (["tr", "a", "b"], 65536)])
def test_one_write_per_block(korvane_path, tmp_path, argv, block):
    size = 2 * block + 1808
    (tmp_path / "in").write_bytes(b"a" * size)
    with open(tmp_path / "in", "rb") as src:
        p = subprocess.run(["strace", "-o", "trace", "-e", "trace=write", str(korvane_path), *argv],
                           stdin=src, stdout=subprocess.DEVNULL, cwd=tmp_path, timeout=30)
    assert p.returncode == 0
    sizes = [int(line.rsplit("= ", 1)[1]) for line in open(tmp_path / "trace") if line.startswith("write(1,")]
    assert sizes == [block, block, size - 2 * block]
    if argv[0] == "tee":
        writes = [line for line in open(tmp_path / "trace") if line.startswith("write(3,")]
        assert len(writes) == 3


@pytest.mark.parametrize("name,args", [("tr", ["a-z", "A-Z"]), ("cut", ["-c", "1-3"]), ("tee", [])])
def test_filters_answer_each_typed_line(run_on_pty, name, args):
    def interact(master):
        seen = b""
        for word in (b"abcdef", b"ghijkl"):
            os.write(master, word + b"\n")
            expected = {"tr": word.upper(), "cut": word[:3], "tee": word}[name]
            deadline = time.monotonic() + 30
            while seen.count(expected) < 1 + (name == "tee") and time.monotonic() < deadline:
                seen += os.read(master, 1024)
            assert seen.count(expected) >= 1, seen
        os.write(master, b"\x04")
        return seen
    r = run_on_pty(name, *args, interact=interact, timeout=30)
    assert r.status == 0


def test_split_lines_bytes_and_names(run, tmp_path):
    data = b"1\n2\n3\n4\n5\n"
    assert run("split", "-l", "2", stdin=data).status == 0
    assert [(tmp_path / n).read_bytes() for n in ("xaa", "xab", "xac")] == [b"1\n2\n", b"3\n4\n", b"5\n"]
    (tmp_path / "in").write_bytes(bytes(3000))
    assert run("split", "-b", "1k", "in", "p-").status == 0
    assert sorted(n for n in os.listdir(tmp_path) if n.startswith("p-")) == ["p-aa", "p-ab", "p-ac"]
    assert [len((tmp_path / n).read_bytes()) for n in ("p-aa", "p-ab", "p-ac")] == [1024, 1024, 952]
    peer(["split", "-b", "1k", "in", "q-"], cwd=tmp_path)
    for s in ("aa", "ab", "ac"):
        assert (tmp_path / f"p-{s}").read_bytes() == (tmp_path / f"q-{s}").read_bytes()
    assert run("split", "-a", "3", "-l", "1", "-", "z", stdin=b"a\nb\n").status == 0
    assert (tmp_path / "zaab").read_bytes() == b"b\n"


def test_split_errors(run, tmp_path):
    r = run("split", "-a", "1", "-l", "1", stdin=b"x\n" * 30)
    assert (r.status, r.err) == (1, "split: suffixes exhausted\n")
    assert len([n for n in os.listdir(tmp_path) if n.startswith("x")]) == 26
    assert (tmp_path / "xz").read_bytes() == b"x\n"
    for opt in ("-l", "-b"):
        d = tmp_path / opt
        d.mkdir()
        r = run("split", opt, "0", stdin=b"data\n", cwd=d)
        assert r.status == 1 and os.listdir(d) == []
    assert run("split", "a", "b", "c").status == 1
    # The suffix keeps its two letters: 676 pieces, then the names run out.
    d = tmp_path / "many"
    d.mkdir()
    r = run("split", "-l", "1", stdin=b"l\n" * 677, cwd=d)
    assert (r.status, r.err) == (1, "split: suffixes exhausted\n")
    assert len(os.listdir(d)) == 676 and (d / "xzz").read_bytes() == b"l\n"
    assert run("split", "-a", "250", "-", "p" * 10, stdin=b"x").err == "split: suffix too long\n"
