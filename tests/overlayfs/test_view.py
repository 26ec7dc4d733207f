"""The mounted view over every kind of source: data, listing, names, rename,
rmdir, truncate, times, statfs, and that a remount shows the same view."""
import errno
import os
import stat

import pytest
from sources import settled_listing

FORBIDDEN = '\\:*?"<>|'


def listing(path):
    return sorted(os.listdir(path))


def test_create_write_read_list(view):
    m = view.mnt
    (m / "hello.txt").write_bytes(b"hello world\n")
    with open(m / "hello.txt", "ab") as f:
        f.write(b"more\n")
    assert (m / "hello.txt").read_bytes() == b"hello world\nmore\n"
    st = os.stat(m / "hello.txt")
    assert stat.S_ISREG(st.st_mode) and st.st_size == 17
    (m / "d").mkdir()
    (m / "d" / "inner").write_bytes(b"x" * 70000)
    assert (m / "d" / "inner").read_bytes() == b"x" * 70000
    assert listing(m) == ["d", "hello.txt"]
    assert listing(m / "d") == ["inner"]
    # The data lies in the source under the same names.
    assert (view.source / "hello.txt").read_bytes() == b"hello world\nmore\n"
    # "." and ".." come through the listing too.
    with os.scandir(m) as it:
        names = {e.name for e in it}
    assert names == {"d", "hello.txt"}
    assert os.stat(m).st_ino == os.stat(m / ".").st_ino


def test_default_attributes_without_record(view):
    m = view.mnt
    (m / "f").write_bytes(b"abc")
    (m / "dir").mkdir(mode=0o755)
    src_f = os.lstat(view.source / "f")
    st = os.lstat(m / "f")
    assert stat.S_IMODE(st.st_mode) == 0o644 and stat.S_ISREG(st.st_mode)
    assert (st.st_uid, st.st_gid, st.st_size) == (src_f.st_uid, src_f.st_gid, 3)
    assert st.st_ino == src_f.st_ino
    assert int(st.st_mtime) == int(src_f.st_mtime)
    assert os.lstat(m / "dir").st_mode == stat.S_IFDIR | 0o755
    assert not [n for n in os.listdir(view.source) if n.startswith(".vtrx")]


@pytest.mark.parametrize("char", list(FORBIDDEN))
def test_forbidden_characters_are_escaped(view, char):
    m = view.mnt
    name = f"a{char}b"
    (m / name).write_bytes(b"data")
    escaped = "a%%(%02X)b" % ord(char)
    assert escaped in os.listdir(view.source)
    assert listing(m) == [name]
    assert (m / name).read_bytes() == b"data"
    (m / f"dir{char}").mkdir()
    (m / f"dir{char}" / f"in{char}").write_bytes(b"in")
    assert os.listdir(m / f"dir{char}") == [f"in{char}"]
    os.rename(m / name, m / f"c{char}d")
    assert (m / f"c{char}d").read_bytes() == b"data"
    os.unlink(m / f"c{char}d")
    assert not (m / f"c{char}d").exists()


def test_percent_is_not_escaped(view):
    (view.mnt / "100%").write_bytes(b"p")
    assert "100%" in os.listdir(view.source)
    assert listing(view.mnt) == ["100%"]


def test_rename_over_existing_file(view):
    m = view.mnt
    (m / "a").write_bytes(b"new")
    (m / "b").write_bytes(b"old contents")
    os.rename(m / "a", m / "b")
    assert sorted(settled_listing(m)) == ["b"]
    assert (m / "b").read_bytes() == b"new"
    (m / "d1").mkdir()
    (m / "d1" / "x").write_bytes(b"x")
    (m / "d2").mkdir()
    os.rename(m / "d1", m / "d2")
    assert listing(m) == ["b", "d2"]
    assert (m / "d2" / "x").read_bytes() == b"x"


def test_rmdir(view):
    m = view.mnt
    (m / "e").mkdir()
    os.rmdir(m / "e")
    assert not (m / "e").exists() and not (view.source / "e").exists()
    (m / "full").mkdir()
    (m / "full" / "f").write_bytes(b"")
    with pytest.raises(OSError) as exc:
        os.rmdir(m / "full")
    assert exc.value.errno == errno.ENOTEMPTY
    assert (m / "full" / "f").exists()


def test_truncate_and_ftruncate(view):
    m = view.mnt
    (m / "t").write_bytes(b"0123456789")
    os.truncate(m / "t", 4)
    assert (m / "t").read_bytes() == b"0123"
    with open(m / "t", "r+b") as f:
        f.truncate(8)
    assert (m / "t").read_bytes() == b"0123\0\0\0\0"
    assert os.stat(view.source / "t").st_size == 8


def test_utimens(view):
    m = view.mnt
    (m / "u").write_bytes(b"u")
    os.utime(m / "u", (1_500_000_000, 1_600_000_000))
    assert int(os.stat(m / "u").st_mtime) == 1_600_000_000
    assert int(os.stat(view.source / "u").st_mtime) == 1_600_000_000


def test_statfs(view):
    v, s = os.statvfs(view.mnt), os.statvfs(view.source)
    assert (v.f_bsize, v.f_blocks, v.f_files) == (s.f_bsize, s.f_blocks, s.f_files)
    assert v.f_fsid == 0


def snapshot(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            target = os.readlink(p) if stat.S_ISLNK(st.st_mode) else None
            size = st.st_size if not stat.S_ISDIR(st.st_mode) else None
            out[rel] = (st.st_mode, st.st_nlink if not stat.S_ISDIR(st.st_mode) else None,
                        st.st_uid, st.st_gid, size, st.st_rdev, target)
    return out


def test_remount_shows_the_same_view(view):
    m = view.mnt
    (m / "plain").write_bytes(b"plain")
    (m / "secret").write_bytes(b"s")
    os.chmod(m / "secret", 0o600)
    os.chown(m / "secret", 1234, 5678)
    (m / "dir:x").mkdir(mode=0o700)
    (m / "dir:x" / "f?").write_bytes(b"q")
    os.symlink("plain", m / "link")
    os.mkfifo(m / "fifo", 0o640)
    os.link(m / "plain", m / "hard")
    before = snapshot(m)
    assert before["hard"][1] == 2
    m = view.remount()
    assert snapshot(m) == before
    assert os.stat(m / "plain").st_ino == os.stat(m / "hard").st_ino
    assert (m / "link").read_bytes() == b"plain"
