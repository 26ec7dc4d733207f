"""install differential against coreutils on the removers' fixture; owner before mode (set-id
bits survive), and an invalid -m that makes nothing (coreutils agrees; the text's 0755 does not)."""
import os

import pytest

from test_removers import differential, listing, make_fixture

CASES = [
    ["-d", "a", "b/c"],
    ["-d", "-m", "700", "a"],
    ["f", "g", "full"],
    ["f", "x"],
    ["-m", "644", "f", "x"],
    ["-m", "u=rwx,go=rx,u+s", "f", "x"],
    ["-D", "f", "p/q/r"],
    ["dlink", "x"],
    ["missing", "x"],
    ["-m", "640", "f", "g"],
]


@pytest.mark.parametrize("args", CASES, ids=[" ".join(a) for a in CASES])
def test_install_matches_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "install", args)


@pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")
@pytest.mark.parametrize("owner", ["0", "1"])
def test_install_owner_before_mode(run, tmp_path, owner):
    make_fixture(tmp_path)
    r = run("install", "-m", "4755", "-o", owner, "f", "x")
    assert r.status == 0, r.err
    st = os.stat(tmp_path / "x")
    assert (st.st_mode & 0o7777, st.st_uid) == (0o4755, int(owner))


@pytest.mark.parametrize("args", [["-m", "u+q", "f", "x"], ["-m", "9", "-d", "a"]])
def test_install_invalid_mode_makes_nothing(run, tmp_path, args):
    make_fixture(tmp_path)
    before = listing(tmp_path)
    r = run("install", *args)
    assert (r.status, r.err) == (1, f"install: invalid mode '{args[1]}'\n")
    assert listing(tmp_path) == before
