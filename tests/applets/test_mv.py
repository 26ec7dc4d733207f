"""mv differential against coreutils on the removers' fixture, and across filesystems (two
tmpfs mounts in a private mount namespace): the source goes only when its copy is whole."""
import os
import shutil
import subprocess

import pytest

from test_removers import differential

CASES = [
    ["f", "h"],
    ["f", "g"],
    ["f", "d"],
    ["f", "g", "d"],
    ["d", "x"],
    ["d", "full"],
    ["dlink", "dangling", "full"],
    ["-n", "f", "g"],
    ["-f", "f", "g"],
    ["-i", "f", "g"],          # "n" answered on stdin
    ["missing", "h"],
]


@pytest.mark.parametrize("args", CASES, ids=[" ".join(a) for a in CASES])
def test_mv_matches_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "mv", args, stdin=b"n\n")


def test_mv_asks(run, tmp_path):
    (tmp_path / "f").write_text("f")
    (tmp_path / "g").write_text("g")
    r = run("mv", "-i", "f", "g", stdin=b"n\n")
    assert (r.status, r.err) == (0, "mv: overwrite 'g'? ")
    assert (tmp_path / "g").read_text() == "g"


@pytest.fixture
def two_mounts(korvane_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")

    def run_in(script):
        full = f"""
            mount -t tmpfs -o size=4m none {tmp_path}/a || exit 99
            mount -t tmpfs -o size=64k none {tmp_path}/b || exit 99
            cd {tmp_path}
            {script}
        """
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", full],
                           capture_output=True, env={"PATH": os.environ["PATH"], "K": str(korvane_path)})
        if r.returncode == 99:
            pytest.skip("no tmpfs mount here")
        return r
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    return run_in


def test_mv_across_filesystems(two_mounts):
    r = two_mounts("""
        mkdir -p a/t/s && echo one > a/t/s/f && ln a/t/s/f a/t/h && ln -s s a/t/l && echo x > a/file
        mkdir b/dir && echo y > b/plain
        $K mv a/t b/; echo "tree $?"
        $K mv a/file b/dir; echo "onto dir $?"
        echo z > a/file; $K mv a/file b/plain; echo "file $?"; cat b/plain
        mkdir a/d2; $K mv a/d2 b/plain; echo "dir onto file $?"
        find a b -printf '%y %n %l %p\\n' | sort
    """)
    out = r.stdout.decode()
    assert "tree 0" in out and "file 0" in out and "z\n" in out
    assert "onto dir 1" not in out  # a file into a directory: mv a/file b/dir/file
    assert "dir onto file 1" in out
    assert b"mv: can't overwrite non-directory with directory" in r.stderr
    assert "f 2  b/t/s/f" in out and "f 2  b/t/h" in out and "l 1 s b/t/l" in out
    assert "a/t" not in out and "d 2  a/d2" in out


def test_mv_into_a_full_filesystem_keeps_the_source(two_mounts):
    r = two_mounts("""
        mkdir a/t && head -c 200000 /dev/urandom > a/t/big && echo small > a/t/small
        sum=$(cat a/t/big a/t/small | md5sum)
        $K mv a/t b/t; echo "status $?"
        [ "$(cat a/t/big a/t/small | md5sum)" = "$sum" ] && echo intact
    """)
    out = r.stdout.decode()
    assert "status 1" in out and "intact" in out, (out, r.stderr)
    assert r.stderr


def test_mv_across_filesystems_keeps_both_times_whole(two_mounts):
    # The access time lies ahead of now, so that reading the file does not move it.
    r = two_mounts("""
        echo one > a/f && touch -m -d '2024-01-02 03:04:05.123456789' a/f && touch -a -d '2100-01-01 00:00:00.5' a/f
        mkdir a/d && touch -m -d '2001-02-03 04:05:06.75' a/d && touch -a -d '2100-01-01 00:00:00.25' a/d
        $K mv a/f a/d b/; echo "mv $?"
        stat -c '%n %x %y' b/f b/d
    """)
    assert r.stdout.decode() == ("mv 0\n"
                                 "b/f 2100-01-01 00:00:00.500000000 +0000 2024-01-02 03:04:05.123456789 +0000\n"
                                 "b/d 2100-01-01 00:00:00.250000000 +0000 2001-02-03 04:05:06.750000000 +0000\n"), r.stderr
