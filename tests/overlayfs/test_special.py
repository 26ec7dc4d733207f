"""Symbolic links, device nodes, FIFOs: native where the source holds them,
else emulated as a placeholder plus record."""
import errno
import os
import stat
import threading

import pytest
from sources import settled_listing


def emulated(v):
    return v.records


@pytest.mark.parametrize("target", ["plain", "../lib", "x", "with blank  two", "a" * 300])
def test_symlink_target_and_size(view, target):
    link = view.mnt / "l"
    os.symlink(target, link)
    assert os.readlink(link) == target
    st = os.lstat(link)
    assert stat.S_ISLNK(st.st_mode)
    # POSIX: the size of a symbolic link is the length of its target.
    assert st.st_size == len(target)
    if emulated(view):
        assert view.record_text(".vtrxl.l") == f"120777 1 0 0 0:0 {target}"
        assert os.lstat(view.source / "l").st_size == 0
    else:
        assert os.readlink(view.source / "l") == target
    os.unlink(link)
    assert settled_listing(view.source) == []


def test_symlink_resolves_through_the_view(view):
    m = view.mnt
    (m / "t:x").write_bytes(b"through")
    os.symlink("t:x", m / "l")
    # The target reads back as given and resolves in the view; its escaped
    # spelling names nothing there.
    assert os.readlink(m / "l") == "t:x"
    assert (m / "l").read_bytes() == b"through"
    os.symlink("t%(3A)x", m / "l3")
    assert os.readlink(m / "l3") == "t%(3A)x"
    assert not (m / "l3").exists()
    (m / "sub").mkdir()
    os.symlink("../l", m / "sub" / "l2")
    assert os.path.islink(m / "sub" / "l2")


def test_symlink_over_existing_name(view):
    m = view.mnt
    (m / "f").write_bytes(b"keep")
    with pytest.raises(OSError) as exc:
        os.symlink("x", m / "f")
    assert exc.value.errno == errno.EEXIST
    assert (m / "f").read_bytes() == b"keep"
    assert sorted(settled_listing(view.source)) == ["f"]


def test_fifo(view):
    m = view.mnt
    os.mkfifo(m / "p", 0o640)
    st = os.lstat(m / "p")
    assert stat.S_ISFIFO(st.st_mode)
    # FIFOs, sockets and devices have no size, whatever their record's length.
    assert st.st_size == 0
    if emulated(view):
        assert stat.S_IMODE(st.st_mode) == 0o640
        assert view.record_text(".vtrxl.p") == "10640 1 0 0 0:0 "
    got = []
    reader = threading.Thread(target=lambda: got.append(open(m / "p", "rb").read()))
    reader.start()
    with open(m / "p", "wb") as w:
        w.write(b"through the pipe")
    reader.join(10)
    assert got == [b"through the pipe"]


@pytest.mark.parametrize("major,minor", [(1, 3), (8, 1), (300, 70000), (4095, 1048575)])
def test_device_numbers(view, major, minor):
    m = view.mnt
    old = os.umask(0)
    try:
        os.mknod(m / "dev", stat.S_IFCHR | 0o660, os.makedev(major, minor))
        os.mknod(m / "blk", stat.S_IFBLK | 0o600, os.makedev(major, minor))
    finally:
        os.umask(old)
    for name, kind, bits in (("dev", stat.S_IFCHR, 0o660), ("blk", stat.S_IFBLK, 0o600)):
        st = os.lstat(m / name)
        assert stat.S_IFMT(st.st_mode) == kind and st.st_size == 0
        assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (major, minor)
        if emulated(view):
            assert stat.S_IMODE(st.st_mode) == bits
            assert view.record_text(f".vtrxl.{name}") == f"{kind | bits:o} 1 0 0 {major}:{minor} "
    if emulated(view):
        view.remount()
        st = os.lstat(m / "dev")
        assert (os.major(st.st_rdev), os.minor(st.st_rdev)) == (major, minor)


def test_emulated_null_device_works(rview):
    os.mknod(rview.mnt / "null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    try:
        with open(rview.mnt / "null", "wb") as f:
            f.write(b"gone")
        assert open(rview.mnt / "null", "rb").read() == b""
    except PermissionError:
        pytest.skip("device nodes cannot be opened here (device cgroup)")


def test_socket_node(rview):
    os.mknod(rview.mnt / "s", stat.S_IFSOCK | 0o644)
    st = os.lstat(rview.mnt / "s")
    assert stat.S_ISSOCK(st.st_mode) and st.st_size == 0


def test_unlink_of_emulated_objects_removes_placeholder_and_record(rview):
    m = rview.mnt
    os.symlink("t", m / "l")
    os.mkfifo(m / "p")
    assert sorted(os.listdir(rview.source)) == [".vtrxl.l", ".vtrxl.p", "l", "p"]
    os.unlink(m / "l")
    os.unlink(m / "p")
    assert os.listdir(rview.source) == []
