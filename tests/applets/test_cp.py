"""cp differential against coreutils on the removers' fixture (status and the resulting
tree), and what cp keeps whole: the source copied onto itself, a source given twice.
Deliberately different: messages are this system's own, and a directory copied into itself
is copied until the copy meets itself ("recursion detected"), where coreutils copies nothing."""
import os

import pytest

from test_removers import differential, listing, make_fixture

CASES = [
    ["f", "h"],
    ["f", "d"],
    ["f", "g", "d"],
    ["d", "x"],
    ["-R", "d", "x"],
    ["-r", "d", "full"],
    ["-a", "d", "x"],
    ["-a", "f", "g", "dlink", "dangling", "fifo", "full"],
    ["dlink", "x"],
    ["dangling", "x"],
    ["-R", "dangling", "x"],
    ["-RL", "dlink", "x"],
    ["-RH", "dlink", "x"],
    ["-P", "dlink", "x"],
    ["-l", "f", "h"],
    ["-s", "f", "h"],
    ["-R", "fifo", "x"],
    ["f", "f"],
    ["-a", "f", "f", "d"],
    ["missing", "h"],
    ["--parents", "d/sub/a", "full"],
    ["--parents", "d/sub/a", "f"],
]


@pytest.mark.parametrize("args", CASES, ids=[" ".join(a) for a in CASES])
def test_cp_matches_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "cp", args)


@pytest.mark.parametrize("args", [["f", "f"], ["-a", "f", "f", "d"], ["-a", "f", "d/../f"]])
def test_cp_keeps_the_source_whole(run, tmp_path, args):
    make_fixture(tmp_path)
    run("cp", *args)
    assert (tmp_path / "f").read_text() == "f"
    if "d" in args:
        assert (tmp_path / "d" / "f").read_text() == "f"


def test_cp_messages(run, tmp_path):
    make_fixture(tmp_path)
    assert run("cp", "f", "f").err == "cp: 'f' and 'f' are the same file\n"
    assert run("cp", "d", "x").err == "cp: omitting directory 'd'\n"
    r = run("cp", "-R", "d", "d/sub")
    assert r.status == 1 and "recursion detected, omitting directory 'd/sub/d'" in r.err
    r = run("cp", "--parents", "f", "g")
    assert (r.status, r.err) == (1, "cp: with --parents, the destination must be a directory\n")


def test_cp_p_keeps_times_and_modes(run, tmp_path):
    make_fixture(tmp_path)
    os.chmod(tmp_path / "f", 0o4751)
    os.utime(tmp_path / "f", (1000000000, 1100000000))
    assert run("cp", "-p", "f", "h").status == 0
    st = os.stat(tmp_path / "h")
    assert (st.st_mode & 0o7777, st.st_mtime, st.st_atime) == (0o4751, 1100000000, 1100000000)
