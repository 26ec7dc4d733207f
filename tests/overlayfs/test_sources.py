"""The test sources behave as the vantreel tests assume they do."""
import errno
import os
import signal
import stat
import subprocess
import time

import pytest

from sources import FAKEVFAT, _mount_entry, is_mounted, unmount_bounded, wait_for_mount

FORBIDDEN = '\\:*?"<>|'


def write(path, data=b"data"):
    with open(path, "wb") as f:
        f.write(data)


def expect_errno(code, fn, *args):
    with pytest.raises(OSError) as info:
        fn(*args)
    assert info.value.errno == code, f"{fn.__name__}{args}: {info.value}"


@pytest.mark.parametrize("kind", ["native", "vfatlike", "exfat"])
def test_source_is_empty_writable_directory(source_factory, kind):
    src = source_factory(kind)
    assert src.is_dir() and os.listdir(src) == []
    write(src / "f", b"x" * 100000)
    (src / "d").mkdir()
    os.rename(src / "f", src / "d" / "g")
    assert (src / "d" / "g").read_bytes() == b"x" * 100000
    os.truncate(src / "d" / "g", 10)
    assert os.stat(src / "d" / "g").st_size == 10
    os.utime(src / "d" / "g", (1000000000, 1000000000))
    assert os.stat(src / "d" / "g").st_mtime == 1000000000
    os.unlink(src / "d" / "g")
    os.rmdir(src / "d")
    assert os.listdir(src) == []
    assert os.statvfs(src).f_bavail > 0


def test_native_keeps_modes_and_links(source_factory):
    src = source_factory("native")
    write(src / "a")
    os.chmod(src / "a", 0o600)
    os.link(src / "a", src / "b")
    os.symlink("a", src / "c")
    st = os.stat(src / "a")
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_nlink == 2
    assert os.readlink(src / "c") == "a"


def test_exfat_is_a_fuse_block_mount(source_factory):
    src = source_factory("exfat")
    entry = _mount_entry(src)
    assert entry is not None and entry[1] == "fuseblk"


# --- fakevfat -------------------------------------------------------------

def test_vfatlike_is_a_fakevfat_mount_over_its_backing(source_factory):
    src = source_factory("vfatlike")
    assert _mount_entry(src)[1] == "fuse.fakevfat"
    write(src / "x", b"through the mount")
    assert (src.parent / "backing" / "x").read_bytes() == b"through the mount"


def test_vfatlike_fixed_owner_and_modes(source_factory):
    src = source_factory("vfatlike")
    write(src / "f")
    (src / "d").mkdir()
    f, d = os.stat(src / "f"), os.stat(src / "d")
    assert stat.S_ISREG(f.st_mode) and stat.S_IMODE(f.st_mode) == 0o644
    assert stat.S_ISDIR(d.st_mode) and stat.S_IMODE(d.st_mode) == 0o755
    assert (f.st_uid, f.st_gid) == (os.getuid(), os.getgid()) == (d.st_uid, d.st_gid)
    assert f.st_nlink == 1


def test_vfatlike_mount_options_set_owner_and_masks(source_factory):
    src = source_factory("vfatlike", options=("uid=1234,gid=5678", "fmask=0137", "dmask=0027"))
    write(src / "f")
    (src / "d").mkdir()
    f, d = os.stat(src / "f"), os.stat(src / "d")
    assert (f.st_uid, f.st_gid, d.st_uid, d.st_gid) == (1234, 5678, 1234, 5678)
    assert stat.S_IMODE(f.st_mode) == 0o640 and stat.S_IMODE(d.st_mode) == 0o750


@pytest.mark.parametrize("quiet", [False, True], ids=["strict", "quiet"])
def test_vfatlike_chmod_chown_keep_nothing(source_factory, quiet):
    src = source_factory("vfatlike", options=("quiet",) if quiet else ())
    write(src / "f")
    (src / "d").mkdir()
    for name, mode in (("f", 0o600), ("f", 0o4755), ("d", 0o700)):
        before = os.stat(src / name).st_mode
        if quiet:
            os.chmod(src / name, mode)
        else:
            expect_errno(errno.EPERM, os.chmod, src / name, mode)
        assert os.stat(src / name).st_mode == before
        os.chmod(src / name, stat.S_IMODE(before))  # no change: accepted
    for uid, gid in ((4242, -1), (-1, 4242), (4242, 4242)):
        if quiet:
            os.chown(src / "f", uid, gid)
        else:
            expect_errno(errno.EPERM, os.chown, src / "f", uid, gid)
        st = os.stat(src / "f")
        assert (st.st_uid, st.st_gid) == (os.getuid(), os.getgid())
    os.chown(src / "f", os.getuid(), os.getgid())


@pytest.mark.parametrize("op", [
    pytest.param(lambda s: os.link(s / "f", s / "g"), id="link"),
    pytest.param(lambda s: os.symlink("f", s / "g"), id="symlink"),
    pytest.param(lambda s: os.mkfifo(s / "g"), id="mkfifo"),
    pytest.param(lambda s: os.mknod(s / "g", stat.S_IFCHR | 0o600, os.makedev(1, 3)), id="mknod-chr"),
    pytest.param(lambda s: os.mknod(s / "g", stat.S_IFSOCK | 0o600), id="mknod-sock"),
])
def test_vfatlike_refuses_links_and_special_files(source_factory, op):
    src = source_factory("vfatlike")
    write(src / "f")
    expect_errno(errno.EPERM, op, src)
    assert sorted(os.listdir(src)) == ["f"]


def test_vfatlike_regular_mknod_creates_a_file(source_factory):
    src = source_factory("vfatlike")
    os.mknod(src / "g", stat.S_IFREG | 0o600)
    assert stat.S_ISREG(os.stat(src / "g").st_mode)


def test_vfatlike_readlink_of_a_file_is_einval(source_factory):
    src = source_factory("vfatlike")
    write(src / "f")
    expect_errno(errno.EINVAL, os.readlink, src / "f")


@pytest.mark.parametrize("ch", list(FORBIDDEN), ids=[f"0x{ord(c):02x}" for c in FORBIDDEN])
def test_vfatlike_forbidden_characters(source_factory, ch):
    src = source_factory("vfatlike")
    write(src / "ok")
    (src / "dir").mkdir()
    bad = f"a{ch}b"
    expect_errno(errno.EINVAL, os.open, src / bad, os.O_WRONLY | os.O_CREAT, 0o644)
    expect_errno(errno.EINVAL, os.mkdir, src / bad)
    expect_errno(errno.EINVAL, os.mkdir, src / "dir" / bad)
    expect_errno(errno.EINVAL, os.mknod, src / bad, stat.S_IFREG | 0o644)
    expect_errno(errno.EINVAL, os.rename, src / "ok", src / bad)
    expect_errno(errno.EINVAL, os.rename, src / "dir", src / bad)
    expect_errno(errno.ENOENT, os.stat, src / bad)
    assert sorted(os.listdir(src)) == ["dir", "ok"]
    assert sorted(os.listdir(src.parent / "backing")) == ["dir", "ok"]


def test_vfatlike_allows_other_odd_names(source_factory):
    src = source_factory("vfatlike")
    for name in ("100%", "%(3A)", "a b", "semi;colon", ".hidden", "ünï"):
        write(src / name, name.encode())
        assert (src / name).read_bytes() == name.encode()


@pytest.mark.parametrize("op", [
    pytest.param(lambda p: os.setxattr(p, "user.k", b"v"), id="setxattr"),
    pytest.param(lambda p: os.getxattr(p, "user.k"), id="getxattr"),
    pytest.param(lambda p: os.listxattr(p), id="listxattr"),
    pytest.param(lambda p: os.removexattr(p, "user.k"), id="removexattr"),
])
def test_vfatlike_has_no_xattrs(source_factory, op):
    src = source_factory("vfatlike")
    write(src / "f")
    expect_errno(errno.EOPNOTSUPP, op, src / "f")


def test_vfatlike_rename_over_and_errors(source_factory):
    src = source_factory("vfatlike")
    write(src / "a", b"A")
    write(src / "b", b"B")
    (src / "d").mkdir()
    write(src / "d" / "x")
    (src / "e").mkdir()
    os.rename(src / "a", src / "b")
    assert (src / "b").read_bytes() == b"A" and not (src / "a").exists()
    expect_errno(errno.ENOTEMPTY, os.rename, src / "e", src / "d")
    expect_errno(errno.ENOTEMPTY, os.rmdir, src / "d")
    expect_errno(errno.EISDIR, os.rename, src / "b", src / "d")
    os.rename(src / "d", src / "e")
    assert os.listdir(src / "e") == ["x"]


def test_vfatlike_posix_locks_work(source_factory):
    # The daemon keeps its records under POSIX record locks.
    import fcntl
    src = source_factory("vfatlike")
    write(src / "r")
    with open(src / "r", "r+b") as f:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        code = ("import fcntl,sys\nf=open(sys.argv[1],'r+b')\n"
                "try:\n fcntl.lockf(f, fcntl.LOCK_SH|fcntl.LOCK_NB)\nexcept OSError as e:\n"
                " sys.exit(3)\n")
        rc = subprocess.run(["/usr/bin/python3", "-c", code, str(src / "r")], timeout=30).returncode
        assert rc == 3


# --- teardown of mounts in bad states ---------------------------------------

@pytest.fixture
def bare_fakevfat(tmp_path):
    if not FAKEVFAT.exists() or not os.path.exists("/dev/fuse"):
        pytest.skip("fakevfat is not built or /dev/fuse is missing")
    backing, mnt = tmp_path / "b", tmp_path / "m"
    backing.mkdir()
    mnt.mkdir()
    proc = subprocess.Popen([str(FAKEVFAT), str(backing), str(mnt), "-f"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for_mount(mnt, proc)
    yield mnt, proc
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGCONT)
    unmount_bounded(str(mnt), proc)


def test_unmount_of_a_busy_mount_detaches_it(bare_fakevfat):
    mnt, proc = bare_fakevfat
    fd = os.open(mnt, os.O_RDONLY | os.O_DIRECTORY)
    try:
        start = time.monotonic()
        assert unmount_bounded(str(mnt), proc)
        assert time.monotonic() - start < 30
        assert not is_mounted(mnt)
    finally:
        os.close(fd)
    proc.wait(timeout=30)


def test_unmount_of_a_stopped_daemon_ends_it(bare_fakevfat):
    mnt, proc = bare_fakevfat
    os.kill(proc.pid, signal.SIGSTOP)
    start = time.monotonic()
    assert unmount_bounded(str(mnt), proc)
    assert time.monotonic() - start < 40
    assert not is_mounted(mnt) and proc.poll() is not None
