"""A new regular file: the attributes its create answers (what the kernel keeps
for it until it asks again), those it shows once changed while still open,
and the record it takes over one its free name still had."""
import ctypes
import os
import signal
import stat
import subprocess
import sys

import pytest
from conftest import ALL_SETUPS, View, _setup_id
from leftovers import source_leftovers

AT_EMPTY_PATH = 0x1000
AT_STATX_DONT_SYNC = 0x4000
STATX_BASIC_STATS = 0x7FF


def kept_attributes(fd):
    """(mode, nlink, uid, gid) as the kernel holds them, without asking the daemon."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)
    if libc.statx(fd, b"", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_BASIC_STATS, buf) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))
    nlink, uid, gid = (int.from_bytes(buf.raw[o:o + 4], "little") for o in (16, 20, 24))
    return int.from_bytes(buf.raw[28:30], "little"), nlink, uid, gid


# (mode given to the create, the mode it is changed to while open)
MODES = [(0o600, 0o644), (0o644, 0o600), (0o755, 0o640), (0o640, 0o755)]


@pytest.fixture(params=ALL_SETUPS, ids=_setup_id)
def keeping_view(request, source_factory, vantreel_mount):
    """A view whose kernel keeps attributes: what a create answered is what it shows."""
    kind, args = request.param
    source = source_factory(kind)
    mnt = vantreel_mount(source, *args, fuse_opts=("-o", "attr_timeout=60"))
    return View(kind, args, source, mnt, vantreel_mount)


@pytest.mark.parametrize("mode,changed", MODES, ids=lambda m: oct(m))
def test_create_answers_the_new_files_attributes(keeping_view, mode, changed):
    view = keeping_view
    fd = os.open(view.mnt / "n", os.O_CREAT | os.O_EXCL | os.O_WRONLY, mode)
    try:
        assert kept_attributes(fd) == (stat.S_IFREG | mode, 1, os.getuid(), os.getgid())
        os.write(fd, b"data")
        os.fchmod(fd, changed)
        st = os.fstat(fd)
        assert (st.st_mode, st.st_size) == (stat.S_IFREG | changed, 4)
        os.fchmod(fd, mode)
        assert os.fstat(fd).st_mode == stat.S_IFREG | mode
    finally:
        os.close(fd)
    # A second file made on the same thread of the daemon answers its own.
    fd = os.open(view.mnt / "m", os.O_CREAT | os.O_EXCL | os.O_WRONLY, changed)
    try:
        assert kept_attributes(fd)[0] == stat.S_IFREG | changed
    finally:
        os.close(fd)
    view.remount()
    assert os.lstat(view.mnt / "n").st_mode == stat.S_IFREG | mode
    assert os.lstat(view.mnt / "m").st_mode == stat.S_IFREG | changed


def test_create_of_an_existing_name_answers_the_files_own(rview):
    (rview.mnt / "f").write_bytes(b"old")
    os.chmod(rview.mnt / "f", 0o640)
    fd = os.open(rview.mnt / "f", os.O_CREAT | os.O_WRONLY, 0o600)
    try:
        assert kept_attributes(fd)[0] == stat.S_IFREG | 0o640
    finally:
        os.close(fd)
    assert (rview.mnt / "f").read_bytes() == b"old"


def record_files(src):
    return sorted(os.path.relpath(os.path.join(d, f), src)
                  for d, _, files in os.walk(src) for f in files if f.startswith(".vtrx"))


# (mode of the create, the record files left, the text of the name's record)
STALE_CASES = [
    (0o600, [".vtrxl.n"], "100600 1 {uid} {gid} 0:0 "),
    (0o644, [], None),
]


@pytest.mark.parametrize("mode,left,text", STALE_CASES, ids=lambda v: oct(v) if isinstance(v, int) else None)
def test_create_replaces_a_stale_record_of_its_free_name(rview, mode, left, text):
    # A record whose object is gone (put there by hand, or left by a kill) is
    # never the new file's.
    (rview.source / ".vtrxl.n").write_text("100755 1 1000 1000 0:0 ")
    os.close(os.open(rview.mnt / "n", os.O_CREAT | os.O_EXCL | os.O_WRONLY, mode))
    ids = (os.getuid(), os.getgid())
    for _ in range(2):
        st = os.lstat(rview.mnt / "n")
        assert (st.st_mode, st.st_uid, st.st_gid) == (stat.S_IFREG | mode, *ids)
        assert record_files(rview.source) == left
        if text:
            assert rview.record_text(".vtrxl.n") == text.format(uid=ids[0], gid=ids[1])
        rview.remount()
    assert "busted" not in rview.log()


def test_killed_once_the_record_replaced_a_stale_one(source_factory, vantreel_mount, vantreel_path):
    if b"VANTREEL_CRASH_AT" not in vantreel_path.read_bytes():
        pytest.skip("this build of the daemon has no crash steps (a release build)")
    src = source_factory("vfatlike")
    m = vantreel_mount(src, env={**os.environ, "VANTREEL_CRASH_AT": "create.record"})
    # Put there after the repair at mount, which would have dropped it.
    (src / ".vtrxl.n").write_text("100644 1 1000 1000 0:0 ")
    daemon = vantreel_mount.mounts[str(m)].proc
    code = "import os, sys\nos.close(os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o600))"
    proc = subprocess.run([sys.executable, "-c", code, str(m / "n")], capture_output=True, text=True,
                          timeout=30)
    try:
        status = daemon.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the daemon was not stopped at create.record ({proc.returncode}: {proc.stderr[-300:]})")
    assert status == -signal.SIGKILL, vantreel_mount.log(m)
    assert proc.returncode != 0
    # The stale record was replaced by the new file's, made before the file was.
    assert (src / ".vtrxl.n").read_text() == "100600 1 {} {} 0:0 ".format(os.getuid(), os.getgid())
    vantreel_mount.unmount(m)
    # The file was never made: the repair drops the record and the name is free.
    m = vantreel_mount(src)
    assert os.listdir(m) == []
    assert source_leftovers(src) == []
    os.close(os.open(m / "n", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    st = os.lstat(m / "n")
    assert (st.st_mode, st.st_uid, st.st_gid) == (stat.S_IFREG | 0o600, os.getuid(), os.getgid())
