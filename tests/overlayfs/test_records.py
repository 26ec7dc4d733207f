"""The metadata records seen from outside: damaged and crafted records,
reserved names, listing decode, readers racing a rewriting thread, and the
record of a file unlinked while open."""
import errno
import inspect
import os
import stat
import threading

import pytest
from sources import await_fakevfat_holding, fakevfat_holding, run_racers, settled_listing


@pytest.mark.parametrize("text", [
    "100600 1 0 0 0 0 ",      # a blank where the ':' belongs
    "100600 1 0 0 0:0",       # only four blanks
    "garbage",
    "",                       # cut off before it was written
    "121000 1 0 0 0:0 /etc/passwd",  # a redirect that names no node of ours
    "1100644 1 0 0 0:0 ",     # mode beyond the type and permission bits
    "100644 -1 0 0 0:0 ",     # negative count
    "100644 1 -5 0 0:0 ",     # negative owner
    "100644  1 0 0:0 ",       # empty count
    "100644 4294967296 0 0 0:0 ",  # count beyond 32 bits
    "100644 1 0 4294967296 0:0 ",  # group beyond 32 bits
    "100644 1 0 0 4096:0 ",   # major beyond its 12 bits
    "100644 1 0 0 0x:0 ",     # a prefix without digits
    "10064x 1 0 0 0:0 ",      # not octal
])
def test_damaged_record_is_busted_and_nothing_else_lost(forced, text):
    m, src = forced.mnt, forced.source
    (m / "f").write_bytes(b"keep me")
    (m / "g").write_bytes(b"other")
    os.chmod(m / "g", 0o600)
    os.chmod(m / "f", 0o600)
    (src / ".vtrxl.f").write_text(text)
    # Reported and deleted; the object shows its default attributes at once.
    assert os.stat(m / "f").st_mode == stat.S_IFREG | 0o644
    assert "HCB /.vtrxl.f got busted\n" in forced.log()
    assert not (src / ".vtrxl.f").exists()
    # From now on the defaults; data and the other record are untouched.
    assert os.stat(m / "f").st_mode == stat.S_IFREG | 0o644
    assert (m / "f").read_bytes() == b"keep me"
    assert os.stat(m / "g").st_mode == stat.S_IFREG | 0o600


def test_damaged_node_record_leaves_names_and_listing(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"shared")
    os.link(m / "a", m / "b")
    (m / "other").write_bytes(b"o")
    node = [n for n in os.listdir(src) if n.startswith(".vtrxn.")]
    assert len(node) == 1
    (src / node[0]).write_text("garbage")
    assert stat.S_IMODE(os.stat(m / "a").st_mode) == 0o644
    assert f"HCB /{node[0]} got busted\n" in rview.log()
    # Both names stay, with default attributes, and so does the listing.
    assert sorted(os.listdir(m)) == ["a", "b", "other"]
    for name in ("a", "b"):
        st = os.stat(m / name)
        assert (stat.S_IFMT(st.st_mode), st.st_nlink) == (stat.S_IFREG, 1)
        assert (m / name).read_bytes() == b"shared"
    # The count is unknown now: a write keeps the data shared, and nothing
    # that would have to guess the count writes a new node record.
    (m / "b").write_bytes(b"changed")
    assert (m / "a").read_bytes() == b"changed"
    for call in (lambda: os.chmod(m / "a", 0o600), lambda: os.link(m / "a", m / "c")):
        with pytest.raises(OSError) as exc:
            call()
        assert exc.value.errno == errno.EIO
    assert not (src / node[0]).exists()
    assert "bad error value" not in rview.log()


@pytest.mark.parametrize("target", [
    "/../outside/.vtrxd.1", "/.vtrxd.1/../../outside/.vtrxd.1", "/sub/.vtrxd.1", "/.vtrxd.",
    "/.vtrxd.1 "])
def test_crafted_redirect_cannot_leave_the_source(source_factory, vantreel_mount, target):
    base = source_factory("native")
    src = base / "src"
    outside = base / "outside"
    (base / "src" / "sub").mkdir(parents=True)
    outside.mkdir()
    (outside / ".vtrxd.1").write_bytes(b"SECRET")
    (outside / ".vtrxn.1").write_text("100644 1 0 0 0:0 ")
    (src / "sub" / ".vtrxd.1").write_bytes(b"SECRET")
    (src / "sub" / ".vtrxn.1").write_text("100644 1 0 0 0:0 ")
    (src / "name").write_bytes(b"")
    (src / ".vtrxl.name").write_text(f"121000 1 0 0 0:0 {target}")
    m = vantreel_mount(src, "-F")
    # Busted at once: the name is its (empty) placeholder.
    assert (m / "name").read_bytes() == b""
    assert "HCB /.vtrxl.name got busted" in vantreel_mount.log(m)
    assert (outside / ".vtrxd.1").read_bytes() == b"SECRET"


def test_record_texts_read_back_exactly(forced):
    m, src = forced.mnt, forced.source
    (m / "f").write_bytes(b"")
    # Hand-written records: base-0 numbers, a mode without type bits, a
    # target with blanks, bytes beyond 4095 ignored.
    for text, want in [("100640 3 0x10 010 0:0 ", (0o100640, 3, 16, 8)),
                       ("100600 1 1000 100 0:0 ", (0o100600, 1, 1000, 100))]:
        (src / ".vtrxl.f").write_text(text)
        st = os.lstat(m / "f")
        assert (st.st_mode, st.st_nlink, st.st_uid, st.st_gid) == want
    (m / "g").write_bytes(b"")
    os.symlink("x", m / "l")
    (src / ".vtrxl.l").write_text("120777 1 0 0 0:0 " + "t" * 5000)
    assert os.readlink(m / "l") == "t" * (4095 - 17)
    (src / ".vtrxl.l").write_text("120777 1 0 0 0:0 two  blanks ")
    assert os.readlink(m / "l") == "two  blanks "
    assert os.lstat(m / "l").st_size == len("two  blanks ")


@pytest.mark.parametrize("name,shown", [
    ("x%(3A)y", "x:y"), ("x%(7C)y%(5C)", "x|y\\"), ("x%(zz)y", "x%(zz)y"),
    ("x%(3a)y", "x%(3a)y"),     # not an escape the daemon writes
    ("x%(2F)y", "x%(2F)y"),     # would be '/'
    ("x%(00)y", "x%(00)y"),     # would be NUL
    ("x%(41)y", "x%(41)y"),     # 'A' is never escaped
    ("%(3A", "%(3A"), ("%(", "%("),
])
def test_listing_decodes_only_own_escapes(forced, name, shown):
    (forced.source / name).write_bytes(b"v")
    assert os.listdir(forced.mnt) == [shown]
    assert (forced.mnt / shown).read_bytes() == b"v"


def test_reserved_names_are_hidden_case_insensitively(forced):
    src, m = forced.source, forced.mnt
    hidden = [".vtrxl.a", ".VTRXL.b", ".Vtrxd.1", ".vtrxN.2", ".vtrxl", ".VTRXL"]
    shown = [".vtrxlx", "vtrxl.", ".vtrx", "a.vtrxl."]
    for n in hidden + shown:
        (src / n).write_bytes(b"")
    assert sorted(os.listdir(m)) == sorted(shown)
    for n in hidden:
        with pytest.raises(FileNotFoundError):
            os.lstat(m / n)


@pytest.mark.parametrize("op,err", [
    ("create", errno.EPERM), ("mkdir", errno.EPERM), ("symlink", errno.EPERM),
    ("mknod", errno.EPERM), ("rename_to", errno.EPERM), ("rename_from", errno.ENOENT),
    ("unlink", errno.ENOENT), ("rmdir", errno.ENOENT)])
@pytest.mark.parametrize("name", [".vtrxl.x", ".VTRXN.7", ".vtrxl"])
def test_reserved_names_in_operations(forced, op, err, name):
    m = forced.mnt
    (m / "f").write_bytes(b"")
    target = m / name
    calls = {
        "create": lambda: os.close(os.open(target, os.O_CREAT | os.O_WRONLY, 0o644)),
        "mkdir": lambda: os.mkdir(target),
        "symlink": lambda: os.symlink("f", target),
        "mknod": lambda: os.mkfifo(target),
        "rename_to": lambda: os.rename(m / "f", target),
        "rename_from": lambda: os.rename(target, m / "g"),
        "unlink": lambda: os.unlink(target),
        "rmdir": lambda: os.rmdir(target),
    }
    with pytest.raises(OSError) as exc:
        calls[op]()
    assert exc.value.errno == err
    assert (m / "f").exists()


def test_readers_never_see_a_half_written_record(forced):
    # One thread rewrites a record as fast as it can; the others stat the
    # object. A reader that met the record truncated but not yet written
    # would see ENOENT, or judge it damaged and delete it.
    m = forced.mnt
    dirs = [m / f"d{i}" for i in range(4)]
    for d in dirs:
        d.mkdir()
        (d / "f").write_bytes(b"")
        os.chmod(d / "f", 0o600)
    stop = threading.Event()
    failures = []

    def writer(d):
        modes = (0o600, 0o640)
        for i in range(1500):
            os.chmod(d / "f", modes[i % 2])
        stop.set()

    def reader(d):
        while not stop.is_set():
            try:
                mode = stat.S_IMODE(os.stat(d / "f").st_mode)
                if mode not in (0o600, 0o640):
                    failures.append(oct(mode))
            except OSError as exc:
                failures.append(exc)

    threads = [threading.Thread(target=writer, args=(d,)) for d in dirs]
    threads += [threading.Thread(target=reader, args=(d,)) for d in dirs for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert failures == []
    assert "busted" not in forced.log()
    for d in dirs:
        assert (forced.source / d.name / ".vtrxl.f").exists()


def test_record_of_a_missing_object_is_not_read(forced):
    # A record without its object describes nothing.
    (forced.source / ".vtrxl.ghost").write_text("100600 1 0 0 0:0 ")
    with pytest.raises(FileNotFoundError):
        os.stat(forced.mnt / "ghost")


# A file unlinked while open lives on under a hidden name until its release
# removes it; a chmod through /proc reaches it there. The source holds writes
# back, so the release comes while the chmod is between looking for the
# record and writing it: the record must go with the file all the same.
CHMOD_WHILE_RELEASED = """
import threading
f = os.path.join(MNT, "f")
fd = os.open(f, os.O_RDWR | os.O_CREAT, 0o644)
os.unlink(f)
result = {}

def chmod():
    try:
        os.chmod(f"/proc/self/fd/{fd}", 0o600)
        result["chmod"] = "done"
    except OSError as exc:
        result["chmod"] = str(exc)

t = threading.Thread(target=chmod)
t.start()
# Close only once the chmod's record write is inside the source, which holds it back for 3 s. A
# close before that would test nothing: the racer then fails, once the chmod is let go.
deadline = time.monotonic() + 20
while not fakevfat_holding(SOURCE):
    if time.monotonic() > deadline:
        os.close(fd)
        t.join()
        sys.exit(f"fakevfat never held the chmod's record write back within 20 s ({result})")
    time.sleep(0.01)
os.close(fd)
t.join()
OUT(result)
"""


def test_release_of_a_hidden_file_takes_its_new_record(source_factory, vantreel_mount):
    source = source_factory("vfatlike", options=("write_delay_ms=3000",))
    mnt = vantreel_mount(source)
    code = inspect.getsource(fakevfat_holding) + f"SOURCE = {str(source)!r}\n" + CHMOD_WHILE_RELEASED
    [result] = run_racers(mnt, [code], 25.0)
    # Whoever wins, no record may outlive the file. The chmod itself fails only when the release
    # overtook it before it reached the daemon, as the name it had is gone then.
    assert result["chmod"] == "done" or "No such file or directory" in result["chmod"], result
    assert (os.listdir(mnt), settled_listing(source)) == ([], [])
    assert "WARNING" not in vantreel_mount.log(mnt)


@pytest.mark.parametrize("how", ["removed", "replaced"])
def test_record_gone_while_it_is_opened(source_factory, vantreel_mount, how):
    # A FUSE source answers the read of a file whose name went between its open and the read with
    # ENOENT. The record was removed or replaced then: the object shows what it is now, never EIO.
    source = source_factory("vfatlike", options=("open_delay_ms=2000",))
    mnt = vantreel_mount(source)
    (mnt / "f").write_bytes(b"data")
    os.chmod(mnt / "f", 0o600)
    result = {}

    def look():
        try:
            result["mode"] = oct(stat.S_IMODE(os.stat(mnt / "f").st_mode))
        except OSError as exc:
            result["mode"] = str(exc)

    t = threading.Thread(target=look)
    t.start()
    await_fakevfat_holding(source, "the open of the record")
    record = source / ".vtrxl.f"
    if how == "removed":
        record.unlink()
    else:
        (source / "new").write_text("100640 1 0 0 0:0 ")
        os.rename(source / "new", record)
    t.join(30)
    assert not t.is_alive(), "the stat never came back"
    assert result["mode"] == {"removed": "0o644", "replaced": "0o640"}[how]
    assert "WARNING" not in vantreel_mount.log(mnt)
