"""Hostile media: damaged, stale and out-of-range records and names that would
read back as other names, over a native source, with -F and over a VFAT-like
source. Each case shows the other entries listed and no data file lost."""
import errno
import os
import stat
import time

import pytest
from sources import settled_listing

SETUPS = [("native", ()), ("native", ("-F",)), ("vfatlike", ())]


@pytest.fixture(params=SETUPS, ids=lambda p: p[0] + ("-F" if p[1] else ""))
def hview(request, source_factory, vantreel_mount):
    kind, args = request.param
    src = source_factory(kind)
    mnt = vantreel_mount(src, *args)
    (mnt / "n1").write_bytes(b"one")
    (mnt / "n2").write_bytes(b"two")
    (mnt / "f").write_bytes(b"keep me")
    return kind, args, src, mnt


def errno_of(fn):
    try:
        fn()
        return 0
    except OSError as exc:
        return exc.errno


def create(path, mode=0o644):
    old = os.umask(0)
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT, mode))
    finally:
        os.umask(old)


# Records a medium may hold beside the file f; every one shows f's data with
# default attributes, or (its data being elsewhere and gone) answers EIO.
DAMAGED = [
    ("empty", "", 0),
    ("garbage", "garbage", 0),
    ("mode beyond its bits", "1100644 1 0 0 0:0 ", 0),
    ("negative count", "100600 -1 0 0 0:0 ", 0),
    ("empty count", "100600  0 0 0:0 ", 0),
    ("count beyond 32 bits", "100600 4294967296 0 0 0:0 ", 0),
    ("owner beyond 32 bits", "100600 1 99999999999 0 0:0 ", 0),
    ("redirect to a missing node", "121000 1 0 0 0:0 /.vtrxd.999999", errno.EIO),
]


@pytest.mark.parametrize("text,answer", [c[1:] for c in DAMAGED], ids=[c[0] for c in DAMAGED])
def test_damaged_record_loses_nothing(hview, text, answer):
    kind, args, src, m = hview
    (src / ".vtrxl.f").write_text(text)
    # The listing comes first: it must list every entry, the damaged one too.
    assert sorted(os.listdir(m)) == ["f", "n1", "n2"]
    assert errno_of(lambda: os.stat(m / "f")) == answer
    if answer == 0:
        st = os.stat(m / "f")
        assert (st.st_mode, st.st_nlink, st.st_size) == (stat.S_IFREG | 0o644, 1, 7)
        assert (m / "f").read_bytes() == b"keep me"
    # A create of the name opens what is there or fails: it never replaces it.
    assert errno_of(lambda: create(m / "f", 0o640)) == answer
    assert errno_of(lambda: (m / "f").read_bytes()) == answer
    assert sorted(os.listdir(m)) == ["f", "n1", "n2"]
    assert (src / "f").read_bytes() == b"keep me"
    assert (m / "n1").read_bytes() == b"one" and (m / "n2").read_bytes() == b"two"


@pytest.mark.parametrize("mode", [0o640, 0o644, 0o600])
def test_stale_record_is_not_inherited(hview, mode):
    kind, args, src, m = hview
    (src / ".vtrxl.g").write_text("100751 1 1234 5678 0:0 ")
    (src / ".vtrxl.s").write_text("120777 1 1234 5678 0:0 target")
    assert sorted(os.listdir(m)) == ["f", "n1", "n2"]
    create(m / "g", mode)
    st = os.stat(m / "g")
    assert (st.st_mode, st.st_uid, st.st_gid) == (stat.S_IFREG | mode, 0, 0)
    os.mkfifo(m / "s", 0o600)
    st = os.lstat(m / "s")
    assert (st.st_mode, st.st_uid, st.st_size) == (stat.S_IFIFO | 0o600, 0, 0)
    os.rename(m / "n1", m / "g")
    assert os.stat(m / "g").st_mode == stat.S_IFREG | 0o644
    assert (m / "g").read_bytes() == b"one"
    assert sorted(settled_listing(m)) == ["f", "g", "n2", "s"]


ESCAPE_NAMES = ["a%(3A)b", "c%(5C)d", "%(7C)", "x%(22)%(2A)"]
MAKERS = {
    "create": lambda m, n: create(m / n),
    "mkdir": lambda m, n: os.mkdir(m / n),
    "mkfifo": lambda m, n: os.mkfifo(m / n),
    "symlink": lambda m, n: os.symlink("n1", m / n),
    "link": lambda m, n: os.link(m / "n1", m / n),
    "rename target": lambda m, n: os.rename(m / "n2", m / n),
}


@pytest.mark.parametrize("name", ESCAPE_NAMES)
def test_name_holding_an_escape_text_is_refused(hview, name):
    kind, args, src, m = hview
    for what, make in MAKERS.items():
        assert errno_of(lambda: make(m, name)) == errno.EINVAL, what
    decoded = name.replace("%(3A)", ":").replace("%(5C)", "\\").replace("%(7C)", "|")
    decoded = decoded.replace("%(22)", '"').replace("%(2A)", "*")
    # The name it would have listed as is a name of its own.
    (m / decoded).write_bytes(b"decoded")
    assert sorted(os.listdir(m)) == sorted(["f", "n1", "n2", decoded])
    assert (m / decoded).read_bytes() == b"decoded" and (m / "n2").read_bytes() == b"two"


@pytest.mark.parametrize("name", ["a%(3a)b", "a%(41)b", "a%(3A", "%()"])
def test_names_without_an_escape_text_are_made(hview, name):
    kind, args, src, m = hview
    (m / name).write_bytes(b"v")
    assert sorted(os.listdir(m)) == sorted(["f", "n1", "n2", name])
    assert (src / name).read_bytes() == b"v"


def test_failed_rename_leaves_both_names(hview):
    kind, args, src, m = hview
    (m / "mv").write_bytes(b"moving")
    (src / ".vtrxl.mv").write_text("100600 1 0 0 0:0 ")
    target = "t" * 250   # the object fits, its record name (".vtrxl." + 250) does not
    (m / target).write_bytes(b"target data")
    assert errno_of(lambda: os.rename(m / "mv", m / target)) == errno.ENAMETOOLONG
    assert (m / target).read_bytes() == b"target data"
    assert (m / "mv").read_bytes() == b"moving"
    assert os.stat(m / "mv").st_mode == stat.S_IFREG | 0o600
    assert sorted(os.listdir(m)) == sorted(["f", "mv", "n1", "n2", target])
    # A name that leaves room for the record is renamed with it.
    os.rename(m / "mv", m / ("t" * 248))
    assert os.stat(m / ("t" * 248)).st_mode == stat.S_IFREG | 0o600


def test_link_count_stops_at_its_largest_value(hview):
    kind, args, src, m = hview
    if not args and kind == "native":
        pytest.skip("the native source links natively")
    os.link(m / "f", m / "g")
    [node] = [n for n in os.listdir(src) if n.startswith(".vtrxn.")]
    (src / node).write_text("100644 4294967295 0 0 0:0 ")
    assert os.stat(m / "f").st_nlink == 4294967295
    assert errno_of(lambda: os.link(m / "f", m / "h")) == errno.EMLINK
    assert (src / node).read_text() == "100644 4294967295 0 0 0:0 "
    assert sorted(os.listdir(m)) == ["f", "g", "n1", "n2"]
    os.unlink(m / "g")
    assert (m / "f").read_bytes() == b"keep me"
    assert os.stat(m / "f").st_nlink == 4294967294


@pytest.mark.parametrize("args", [(), ("-1",)], ids=["threads", "one-thread"])
def test_record_made_behind_a_listed_directory_shows_at_once(source_factory, vantreel_mount, args):
    """The daemon answers "no record" from a listing of a settled directory; a record made
    in it afterwards, even with the directory's times set back, shows at the next request."""
    src = source_factory("native")
    m = vantreel_mount(src, *args)
    for d in ("d", "e"):
        (m / d).mkdir()
        (m / d / "f").write_bytes(b"x")
        (m / d / "sub").mkdir()
    time.sleep(0.2)     # settled
    for _ in range(20):   # listed, by every thread that serves
        for d in ("d", "e"):
            os.stat(m / d / "f")
            os.stat(m / d / "sub")
    (src / "d" / ".vtrxl.f").write_text("100600 1 7 8 0:0 ")
    st = os.stat(m / "d" / "f")
    assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (0o600, 7, 8)
    (src / "d" / "sub" / ".vtrxl.").write_text("40700 2 7 8 0:0 ")
    assert stat.S_IMODE(os.stat(m / "d" / "sub").st_mode) == 0o700
    before = os.stat(src / "e")
    (src / "e" / ".vtrxl.f").write_text("100640 1 7 8 0:0 ")
    os.utime(src / "e", ns=(before.st_atime_ns, before.st_mtime_ns))
    assert os.stat(src / "e").st_mtime_ns == before.st_mtime_ns
    assert stat.S_IMODE(os.stat(m / "e" / "f").st_mode) == 0o640
    # Nor does the listing move a directory's access time.
    os.utime(src / "e" / "sub", ns=(10 ** 9, 2 * 10 ** 9))
    time.sleep(0.05)
    for _ in range(5):
        os.stat(m / "e" / "sub")
    assert os.stat(src / "e" / "sub").st_atime_ns == 10 ** 9
