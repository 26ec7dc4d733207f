"""No record for an object whose attributes are what it shows without one: a
change that only repeats them writes none, and one that brings an object back
to them removes its record."""
import os
import stat
import subprocess
import tarfile

import pytest


def make_file(m, mode=0o644):
    fd = os.open(m / "f", os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    os.write(fd, b"data")
    os.close(fd)


def chmod_defaults(m):
    make_file(m)
    os.chmod(m / "f", 0o644)


def chown_there_and_back(m):
    make_file(m)
    os.chown(m / "f", 1000, 1000)
    os.chown(m / "f", 0, 0)


def chmod_there_and_back(m):
    make_file(m, 0o600)
    os.chmod(m / "f", 0o751)
    os.chmod(m / "f", 0o644)


def dir_there_and_back(m):
    (m / "d").mkdir(mode=0o700)
    os.chown(m / "d", 5, 5)
    os.chmod(m / "d", 0o755)
    os.chown(m / "d", 0, 0)


def demoted_last_name(m):
    make_file(m)
    os.link(m / "f", m / "g")
    os.unlink(m / "g")
    with open(m / "f", "ab") as f:
        f.write(b"+")


def kept_mode(m):
    make_file(m)
    os.chmod(m / "f", 0o600)


def kept_owner(m):
    (m / "d").mkdir()
    os.chown(m / "d", 0, 100)


# (id, change, the record files left on the source, the mode shown)
CASES = [
    ("chmod to the mode shown", chmod_defaults, [], ("f", 0o100644)),
    ("chown there and back", chown_there_and_back, [], ("f", 0o100644)),
    ("chmod there and back", chmod_there_and_back, [], ("f", 0o100644)),
    ("directory there and back", dir_there_and_back, [], ("d", 0o40755)),
    ("last link name demoted", demoted_last_name, [], ("f", 0o100644)),
    ("mode kept", kept_mode, [".vtrxl.f"], ("f", 0o100600)),
    ("group kept", kept_owner, ["d/.vtrxl."], ("d", 0o40755)),
]


def record_files(src):
    return sorted(os.path.relpath(os.path.join(d, f), src)
                  for d, _, files in os.walk(src) for f in files if f.startswith(".vtrx"))


@pytest.mark.parametrize("change,left,shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_records_only_for_what_differs(rview, change, left, shown):
    change(rview.mnt)
    assert record_files(rview.source) == left
    name, mode = shown
    assert os.lstat(rview.mnt / name).st_mode == mode
    rview.remount()
    assert os.lstat(rview.mnt / name).st_mode == mode


def test_untar_of_default_attributes_writes_no_record(rview, tmp_path):
    tree = tmp_path / "tree"
    for i in range(20):
        d = tree / f"d{i % 4}" / f"s{i % 3}"
        d.mkdir(parents=True, exist_ok=True)
        (d / f"f{i}").write_bytes(b"x" * i)
    for d, dirs, files in os.walk(tree):
        os.chmod(d, 0o755)
        for f in files:
            os.chmod(os.path.join(d, f), 0o644)
    archive = tmp_path / "t.tar"
    subprocess.run(["tar", "-cf", archive, "-C", tree, "."], check=True)
    subprocess.run(["tar", "-xf", archive, "-C", rview.mnt], check=True)
    assert record_files(rview.source) == []
    with tarfile.open(archive) as t:
        members = [mb for mb in t.getmembers() if mb.name != "."]
    for mb in members:
        st = os.lstat(rview.mnt / mb.name)
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mb.mode, 0, 0), mb.name
        if mb.isfile():
            assert st.st_size == mb.size
