"""cp differential against coreutils on the removers' fixture (status and the resulting
tree), and what cp keeps whole: the source copied onto itself, a source given twice.
Deliberately different: messages are this system's own, and a directory copied into itself
is copied until the copy meets itself ("recursion detected"), where coreutils copies nothing."""
import os

from kvtest import run_process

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
    assert (st.st_mode & 0o7777, st.st_mtime, st.st_atime) == (0o4751, 1100000000, 1000000000)


# Times that a read does not move: the access time lies ahead of the modification time and of now.
SOURCE_TIMES = (4102444800_123456789, 1704164645_987654321)


def times_ns(path):
    st = os.lstat(path)
    return st.st_atime_ns, st.st_mtime_ns


# (command, the path whose times it sets): korvane and coreutils give the same times
TIME_KEEPERS = [
    (["cp", "-p", "s", "d"], "d"),
    (["cp", "-a", "s", "d"], "d"),
    (["cp", "-pR", "tree", "d"], "d"),
    (["cp", "-a", "tree", "d"], "d/inner"),
    (["cp", "-a", "link", "d"], "d"),
    (["cp", "-a", "tree", "d"], "d/link"),
    (["touch", "-r", "s", "d"], "d"),
    (["touch", "-r", "s", "s2"], "s2"),
    (["install", "-p", "s", "d"], "d"),
    (["install", "-p", "-m", "600", "s", "d"], "d"),
]


@pytest.mark.parametrize("argv,dest", TIME_KEEPERS, ids=[" ".join(a) for a, _ in TIME_KEEPERS])
def test_times_are_kept_whole_as_coreutils_does(run, tmp_path, argv, dest):
    results = []
    for side in ("ours", "gnu"):
        top = tmp_path / side
        top.mkdir()
        (top / "s").write_bytes(b"source\n")
        (top / "s2").write_bytes(b"")
        (top / "tree").mkdir()
        (top / "tree/inner").write_bytes(b"in")
        os.utime(top / "tree/inner", ns=SOURCE_TIMES)
        for link in (top / "link", top / "tree/link"):
            os.symlink("s", link)
            os.utime(link, ns=SOURCE_TIMES, follow_symlinks=False)
        for p in ("s", "tree"):
            os.utime(top / p, ns=SOURCE_TIMES)
        if side == "ours":
            r = run(argv[0], *argv[1:], cwd=top)
        else:
            r = run_process([f"/usr/bin/{argv[0]}", *argv[1:]], cwd=top)
        assert (r.status, r.err) == (0, ""), side
        results.append(times_ns(top / dest))
    assert results[0] == results[1] == SOURCE_TIMES
