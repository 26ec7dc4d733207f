"""Modes, set-id bits and owners: through the view, and in the records and
source objects seen from outside."""
import ctypes
import errno
import os
import shutil
import stat
import struct
import subprocess

import pytest


def record_fields(text):
    mode, nlink, uid, gid, dev, target = text.split(" ", 5)
    major, minor = dev.split(":")
    return int(mode, 8), int(nlink), int(uid), int(gid), int(major), int(minor), target


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o751, 0o4755, 0o2711, 0o6700, 0o7777, 0o000])
def test_chmod_of_a_file_goes_to_a_record(rview, mode):
    f = rview.mnt / "f"
    f.write_bytes(b"data")
    os.chmod(f, mode)
    assert os.stat(f).st_mode == stat.S_IFREG | mode
    fields = record_fields(rview.record_text(".vtrxl.f"))
    assert fields[0] == stat.S_IFREG | mode and fields[2:6] == (0, 0, 0, 0)
    assert f.read_bytes() == b"data"


@pytest.mark.parametrize("mode", [0o700, 0o1777, 0o2755, 0o555])
def test_chmod_of_a_directory_record_lies_inside_it(rview, mode):
    d = rview.mnt / "d"
    d.mkdir()
    os.chmod(d, mode)
    assert os.stat(d).st_mode == stat.S_IFDIR | mode
    assert record_fields(rview.record_text("d/.vtrxl."))[0] == stat.S_IFDIR | mode
    assert os.listdir(d) == []
    os.chmod(d, 0o755)
    os.rmdir(d)
    assert not (rview.source / "d").exists()


@pytest.mark.parametrize("mode", [0o777, 0o700, 0o1777, 0o751])
def test_mkdir_keeps_its_mode_through_a_rename(rview, mode):
    # exfat-fuse shows the mode a mkdir asked for, yet keeps none: whatever the
    # source shows, the view shows the mode asked for, after a rename and a remount.
    old = os.umask(0)
    try:
        os.mkdir(rview.mnt / "d", mode)
    finally:
        os.umask(old)
    assert os.stat(rview.mnt / "d").st_mode == stat.S_IFDIR | mode
    os.rename(rview.mnt / "d", rview.mnt / "e")
    assert os.stat(rview.mnt / "e").st_mode == stat.S_IFDIR | mode
    rview.remount()
    assert os.stat(rview.mnt / "e").st_mode == stat.S_IFDIR | mode


def test_chmod_of_the_root(rview):
    os.chmod(rview.mnt, 0o711)
    assert os.stat(rview.mnt).st_mode == stat.S_IFDIR | 0o711
    assert record_fields(rview.record_text(".vtrxl."))[0] == stat.S_IFDIR | 0o711


@pytest.mark.parametrize("mode,record", [
    (0o644, False), (0o444, True), (0o600, True), (0o755, True), (0o4644, True)])
def test_create_needs_a_record_only_for_a_foreign_mode(rview, mode, record):
    old = os.umask(0)
    try:
        os.close(os.open(rview.mnt / "c", os.O_CREAT | os.O_WRONLY, mode))
    finally:
        os.umask(old)
    # Without a record the view shows the default bits.
    assert stat.S_IMODE(os.stat(rview.mnt / "c").st_mode) == (mode if record else 0o644)
    assert (rview.source / ".vtrxl.c").exists() == record
    if record:
        assert record_fields(rview.record_text(".vtrxl.c"))[:4] == (stat.S_IFREG | mode, 1, 0, 0)


def test_create_by_another_user_records_owner(rview, as_user):
    os.chmod(rview.mnt, 0o777)
    as_user(1000, 100, f"""
import os
fd = os.open({str(rview.mnt / 'mine')!r}, os.O_CREAT | os.O_WRONLY, 0o644)
os.write(fd, b"by 1000")
os.close(fd)
os.mkdir({str(rview.mnt / 'mydir')!r}, 0o755)
""")
    st = os.stat(rview.mnt / "mine")
    assert (st.st_uid, st.st_gid, st.st_mode) == (1000, 100, stat.S_IFREG | 0o644)
    assert record_fields(rview.record_text(".vtrxl.mine"))[:4] == (0o100644, 1, 1000, 100)
    st = os.stat(rview.mnt / "mydir")
    assert (st.st_uid, st.st_gid, st.st_mode) == (1000, 100, stat.S_IFDIR | 0o755)
    # The kernel checks access against what the view shows.
    os.chmod(rview.mnt / "mine", 0o600)
    out = as_user(1001, 100, f"""
try:
    open({str(rview.mnt / 'mine')!r}).read()
    print("read")
except PermissionError:
    print("denied")
""")
    assert out.strip() == "denied"
    assert as_user(1000, 100, f"print(open({str(rview.mnt / 'mine')!r}).read())").strip() == "by 1000"


@pytest.mark.parametrize("uid,gid", [(1234, 5678), (0, 0), (4000000000, 7)])
def test_chown_goes_to_a_record(rview, uid, gid):
    f = rview.mnt / "o"
    f.write_bytes(b"")
    os.chown(f, uid, gid)
    st = os.stat(f)
    assert (st.st_uid, st.st_gid) == (uid, gid)
    if (uid, gid) != (0, 0):
        assert record_fields(rview.record_text(".vtrxl.o"))[2:4] == (uid, gid)
    os.chown(f, -1, 99)
    assert (os.stat(f).st_uid, os.stat(f).st_gid) == (uid, 99)


def test_chown_minus_one_rewrites_the_record_unchanged(rview):
    f = rview.mnt / "o"
    f.write_bytes(b"")
    os.chmod(f, 0o640)
    before = rview.record_text(".vtrxl.o")
    os.chown(f, -1, -1)
    assert rview.record_text(".vtrxl.o") == before


def test_native_source_keeps_mode_and_owner_natively(native, as_user):
    # A native source holds modes and owners itself: no record; the view shows
    # the source's own bits and owner.
    m, src = native.mnt, native.source
    (m / "f").write_bytes(b"x")
    os.chmod(m / "f", 0o600)
    assert stat.S_IMODE(os.lstat(src / "f").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(m / "f").st_mode) == 0o600
    os.chown(m / "f", 1000, 100)
    assert (os.lstat(src / "f").st_uid, os.lstat(src / "f").st_gid) == (1000, 100)
    assert os.stat(m / "f").st_uid == 1000
    assert stat.S_IMODE(os.stat(m / "f").st_mode) == 0o600
    # The root (0755 on the source) must be the user's for it to create there.
    os.chown(src, 1000, 100)
    # Created by another user: after the probes the requested mode and owner
    # are set on the source object itself.
    as_user(1000, 100, f"""
import os
os.close(os.open({str(m / 'u')!r}, os.O_CREAT | os.O_WRONLY, 0o600))
os.mkdir({str(m / 'ud')!r}, 0o700)
""")
    for name, mode in (("u", 0o600), ("ud", 0o700)):
        for st in (os.lstat(src / name), os.lstat(m / name)):
            assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mode, 1000, 100)
    assert not [n for n in os.listdir(src) if n.startswith(".vtrx")]
    assert not (src / "ud" / ".vtrxl.").exists()


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def nobody_can(*argv):
    """True when an ordinary user runs argv through; False when it is denied."""
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is not installed")
    p = subprocess.run(NOBODY + [str(a) for a in argv], capture_output=True, timeout=30,
                       env={**os.environ, "LC_ALL": "C"})
    if p.returncode != 0:
        assert b"Permission denied" in p.stderr, p.stderr
    return p.returncode == 0


def test_native_chmod_is_shown_and_enforced(native):
    m = native.mnt
    (m / "secret").write_bytes(b"s3cret")
    (m / "d").mkdir()
    (m / "d" / "inner").write_bytes(b"")
    assert nobody_can("cat", m / "secret") and nobody_can("ls", m / "d")
    os.chmod(m / "secret", 0o600)
    os.chmod(m / "d", 0o700)
    assert os.stat(m / "secret").st_mode == stat.S_IFREG | 0o600
    assert os.stat(m / "d").st_mode == stat.S_IFDIR | 0o700
    # default_permissions: the kernel checks other users against these bits.
    assert not nobody_can("cat", m / "secret")
    assert not nobody_can("ls", m / "d")
    assert not nobody_can("stat", m / "d" / "inner")
    os.chmod(m / "secret", 0o604)
    assert nobody_can("cat", m / "secret")
    assert not [n for n in os.listdir(native.source) if n.startswith(".vtrx")]


@pytest.mark.parametrize("kind,mode", [
    ("file", 0o600), ("file", 0o640), ("file", 0o755), ("file", 0o444),
    ("dir", 0o700), ("dir", 0o750), ("dir", 0o555), ("dir", 0o1777)],
    ids=lambda v: v if isinstance(v, str) else f"{v:04o}")
def test_native_create_shows_the_requested_mode(native, kind, mode):
    m, src = native.mnt, native.source
    old = os.umask(0)
    try:
        if kind == "file":
            os.close(os.open(m / "new", os.O_CREAT | os.O_WRONLY, mode))
        else:
            os.mkdir(m / "new", mode)
    finally:
        os.umask(old)
    ftype = stat.S_IFREG if kind == "file" else stat.S_IFDIR
    assert os.lstat(src / "new").st_mode == ftype | mode
    assert os.stat(m / "new").st_mode == ftype | mode
    assert not (src / ".vtrxl.new").exists() and not (src / "new" / ".vtrxl.").exists()
    # Kept by the source, so still shown by the next mount.
    native.remount()
    assert os.stat(m / "new").st_mode == ftype | mode


class _Inotify:
    """Names created and deleted in one directory (inotify through libc)."""
    IN_CREATE, IN_DELETE, IN_MOVED_TO, IN_NONBLOCK = 0x100, 0x200, 0x80, 0o4000

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        if self.fd < 0:
            pytest.skip("inotify is not available")
        mask = self.IN_CREATE | self.IN_DELETE | self.IN_MOVED_TO
        if self.libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            os.close(self.fd)
            pytest.skip("inotify cannot watch the source")

    def events(self):
        out = []
        while True:
            try:
                buf = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            i = 0
            while i < len(buf):
                _, mask, _, length = struct.unpack_from("iIII", buf, i)
                name = buf[i + 16:i + 16 + length].rstrip(b"\0").decode()
                out.append(("delete" if mask & self.IN_DELETE else "create", name))
                i += 16 + length
        os.close(self.fd)
        return out


def test_mode_probe_object_is_hidden_and_removed(source_factory, vantreel_mount):
    src = source_factory("native")
    (src / "kept").write_bytes(b"")
    watch = _Inotify(src)
    mnt = vantreel_mount(src)
    # Serving starts only after the probe: its object is gone already.
    assert os.listdir(mnt) == ["kept"] and os.listdir(src) == ["kept"]
    assert vantreel_mount.unmount(mnt) == 0
    assert os.listdir(src) == ["kept"]
    events = watch.events()
    created = [n for what, n in events if what == "create"]
    # One object of the daemon's own, under a reserved name, made and removed.
    assert len(created) == 1 and created[0].lower().startswith(".vtrxd.")
    assert ("delete", created[0]) in events


def _vfatlike_masked(source_factory):
    src = source_factory("vfatlike", options=("fmask=0137", "dmask=0027"))
    return src, ()


def _native_forced(source_factory):
    src = source_factory("native")
    return src, ("-F",)


def _native_read_only(source_factory):
    src = source_factory("native")
    if not os.path.ismount(src):
        pytest.skip("the native source is no tmpfs that could be made read-only")
    return src, ()


@pytest.mark.parametrize("setup", [_vfatlike_masked, _native_forced, _native_read_only],
                         ids=["vfatlike", "native-F", "native-readonly"])
def test_default_bits_where_the_source_does_not_keep_modes(source_factory, vantreel_mount, setup):
    src, args = setup(source_factory)
    (src / "f").write_bytes(b"")
    (src / "d").mkdir()
    if setup is not _vfatlike_masked:
        os.chmod(src / "f", 0o600)
        os.chmod(src / "d", 0o700)
    if setup is _native_read_only:
        assert subprocess.run(["mount", "-o", "remount,ro", str(src)]).returncode == 0
    assert stat.S_IMODE(os.lstat(src / "f").st_mode) != 0o644
    mnt = vantreel_mount(src, *args)
    assert os.stat(mnt / "f").st_mode == stat.S_IFREG | 0o644
    assert os.stat(mnt / "d").st_mode == stat.S_IFDIR | 0o755
    if setup is _native_read_only:
        return
    # A mode set through the view lives in a record, and the record wins.
    os.chmod(mnt / "f", 0o640)
    os.mkdir(mnt / "n", 0o700)
    assert os.stat(mnt / "f").st_mode == stat.S_IFREG | 0o640
    assert record_fields((src / ".vtrxl.f").read_text())[0] == stat.S_IFREG | 0o640
    assert os.stat(mnt / "n").st_mode == stat.S_IFDIR | 0o700
    assert record_fields((src / "n" / ".vtrxl.").read_text())[0] == stat.S_IFDIR | 0o700


def test_owner_kept_natively_when_the_user_is_already_the_owner(native):
    m = native.mnt
    (m / "f").write_bytes(b"")
    os.chown(m / "f", 1000, 100)
    assert not (native.source / ".vtrxl.f").exists()
    # The same user with another group, then no change at all: both stay on
    # the source (a record would stop the change time moving).
    os.chown(m / "f", 1000, 200)
    assert not (native.source / ".vtrxl.f").exists()
    st = os.lstat(native.source / "f")
    assert (st.st_uid, st.st_gid) == (1000, 200)
    os.chown(m / "f", 1000, 200)
    assert not (native.source / ".vtrxl.f").exists()
    st = os.stat(m / "f")
    assert (st.st_uid, st.st_gid) == (1000, 200)
    assert "WARNING" not in native.log()


def test_forced_records_on_a_native_source(forced):
    m, src = forced.mnt, forced.source
    (m / "f").write_bytes(b"x")
    os.chmod(m / "f", 0o600)
    assert stat.S_IMODE(os.lstat(src / "f").st_mode) == 0o644
    assert record_fields(forced.record_text(".vtrxl.f"))[0] == 0o100600
    (m / "d").mkdir(0o700)
    assert record_fields(forced.record_text("d/.vtrxl."))[0] == 0o40700


def test_reserved_names_cannot_be_changed(rview):
    with pytest.raises(OSError) as exc:
        os.chmod(rview.mnt / ".vtrxl.f", 0o600)
    assert exc.value.errno == errno.ENOENT


def _forced_make(kind, path, mode):
    old = os.umask(0)
    try:
        if kind == "file":
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, mode))
        elif kind == "dir":
            os.mkdir(path, mode)
        elif kind == "fifo":
            os.mkfifo(path, mode)
        else:
            os.symlink("t", path)
    finally:
        os.umask(old)


# -F: no probes and no native special objects. A new object whose mode the
# defaults show right (0644 files, 0755 directories) and whose source object
# belongs to the caller needs no record; anything else has one.
@pytest.mark.parametrize("kind,mode,caller,record", [
    ("file", 0o644, (0, 0), False), ("file", 0o444, (0, 0), True), ("file", 0o600, (0, 0), True),
    ("dir", 0o755, (0, 0), False), ("dir", 0o555, (0, 0), True), ("dir", 0o700, (0, 0), True),
    ("file", 0o644, (1000, 100), True), ("dir", 0o755, (1000, 100), True),
    ("file", 0o644, (0, 100), True), ("dir", 0o755, (0, 100), True),
    ("fifo", 0o644, (0, 0), True), ("symlink", 0o777, (0, 0), True),
], ids=lambda v: v if isinstance(v, str) else None)
def test_forced_records_table(forced, kind, mode, caller, record):
    m, src = forced.mnt, forced.source
    os.chmod(m, 0o777)
    code = f"_forced_make({kind!r}, {str(m / 'new')!r}, {mode})"
    if caller == (0, 0):
        _forced_make(kind, m / "new", mode)
    else:
        p = subprocess.run(["setpriv", f"--reuid={caller[0]}", f"--regid={caller[1]}", "--clear-groups",
                            "/usr/bin/python3", "-c",
                            "import os\n" + inspect_source(_forced_make) + code],
                           capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stderr
    rec = src / ("new/.vtrxl." if kind == "dir" else ".vtrxl.new")
    assert rec.exists() == record
    st = os.lstat(m / "new")
    assert (st.st_uid, st.st_gid) == caller
    if kind != "symlink":
        assert stat.S_IMODE(st.st_mode) == mode
    # A chmod to the mode shown already keeps a record only for what it holds beyond the defaults.
    if kind == "file":
        os.chmod(m / "new", mode)
        assert rec.exists() == record


def inspect_source(fn):
    import inspect
    return inspect.getsource(fn)
