"""cmp: positions, -l, -s, skips, EOF, standard input and trouble.

cmp keeps its own message texts where GNU cmp differs: "char N, line N" (GNU: "byte"),
"cmp: EOF on NAME" without the position, and -l offsets without padding. The status and the
first differing position are checked against GNU cmp as well.
"""
import shutil
import subprocess

import pytest

GNU_CMP = shutil.which("cmp", path="/usr/bin:/bin")

FILES = {
    "a": b"abc\nde\nf",
    "b": b"abc\ndX\nf",
    "same": b"abc\nde\nf",
    "prefix": b"abc\n",
    "l2": b"line one\nline twX\nzzzz\n",
    "l1": b"line one\nline two\nzzzz\n",
    "empty": b"",
}

CASES = [
    # args, stdin, status, stdout, stderr
    (["a", "same"], b"", 0, "", ""),
    (["a", "b"], b"", 1, "a b differ: char 6, line 2\n", ""),
    (["l1", "l2"], b"", 1, "l1 l2 differ: char 17, line 2\n", ""),
    (["-l", "a", "b"], b"", 1, "6 145 130\n", ""),
    (["-l", "l1", "l2"], b"", 1, "17 157 130\n", ""),
    (["-l", "a", "prefix"], b"", 1, "", "cmp: EOF on prefix\n"),
    (["a", "prefix"], b"", 1, "", "cmp: EOF on prefix\n"),
    (["prefix", "a"], b"", 1, "", "cmp: EOF on prefix\n"),
    (["empty", "a"], b"", 1, "", "cmp: EOF on empty\n"),
    (["-s", "a", "b"], b"", 1, "", ""),
    (["-s", "a", "prefix"], b"", 1, "", ""),
    (["-s", "a", "same"], b"", 0, "", ""),
    # skips: positions count from after the skipped bytes
    (["a", "b", "6", "6"], b"", 0, "", ""),
    (["a", "b", "4"], b"", 1, "a b differ: char 1, line 1\n", ""),
    (["prefix", "a", "0", "0"], b"", 1, "", "cmp: EOF on prefix\n"),
    (["a", "b", "99", "99"], b"", 0, "", ""),
    # FILE2 defaults to standard input; both "-" are the same stream
    (["a"], b"abc\nde\nf", 0, "", ""),
    (["a", "-"], b"abc\nXe", 1, "a - differ: char 5, line 2\n", ""),
    (["-", "-"], b"anything", 0, "", ""),
    (["-", "a"], b"abc", 1, "", "cmp: EOF on -\n"),
]


def make_files(d):
    for name, data in FILES.items():
        (d / name).write_bytes(data)


@pytest.mark.parametrize("args,stdin,status,out,err", CASES)
def test_cmp(run, tmp_path, args, stdin, status, out, err):
    make_files(tmp_path)
    r = run("cmp", *args, stdin=stdin)
    assert (r.status, r.out, r.err) == (status, out, err)


@pytest.mark.skipif(not GNU_CMP, reason="GNU cmp is not installed")
@pytest.mark.parametrize("args,stdin,status,out,err", CASES)
def test_cmp_status_and_position_agree_with_gnu(run, tmp_path, args, stdin, status, out, err):
    make_files(tmp_path)
    r = run("cmp", *args, stdin=stdin)
    g = subprocess.run([GNU_CMP, *args], input=stdin, capture_output=True, cwd=tmp_path)
    assert r.status == g.returncode
    if "differ" in r.out:
        assert g.stdout.decode().replace(" byte ", " char ") == r.out
    if "-l" in args:
        mine = [line.split() for line in r.out.splitlines()]
        gnu = [line.split() for line in g.stdout.decode().splitlines()]
        assert mine == gnu


@pytest.mark.parametrize("args,message", [
    (["a", "missing"], "cmp: missing: No such file or directory\n"),
    (["missing", "a"], "cmp: missing: No such file or directory\n"),
    (["-l", "-s", "a", "b"], None),
    (["a", "b", "x"], None),
    (["a", "b", "9223372036854775808"], None),
    ([], None),
    (["a", "b", "1", "1", "1"], None),
])
def test_cmp_trouble_is_status_2(run, tmp_path, args, message):
    make_files(tmp_path)
    r = run("cmp", *args)
    assert r.status == 2 and r.out == ""
    if message:
        assert r.err == message
    else:
        assert r.err


def test_cmp_silent_trouble_is_quiet(run, tmp_path):
    make_files(tmp_path)
    r = run("cmp", "-s", "a", "missing")
    assert (r.status, r.out, r.err) == (2, "", "")


def test_cmp_directory_read_error(run, tmp_path):
    make_files(tmp_path)
    (tmp_path / "dir").mkdir()
    r = run("cmp", "a", "dir")
    assert r.status == 2 and "dir" in r.err
