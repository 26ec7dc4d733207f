"""Hard links: through the view on every source, and the emulation's link
nodes and redirect records seen from outside."""
import errno
import os
import re
import stat
import threading

import pytest
from sources import run_racers, settled_listing


def node_files(source):
    return sorted(n for n in os.listdir(source) if n.startswith((".vtrxd.", ".vtrxn.")))


def node_number(v, name):
    text = v.record_text(f".vtrxl.{name}")
    m = re.fullmatch(r"121000 1 0 0 0:0 /\.vtrxd\.(\d+)", text)
    assert m, text
    return m.group(1)


def test_links_share_data_and_count(view):
    m = view.mnt
    (m / "a").write_bytes(b"shared")
    os.link(m / "a", m / "b")
    sa, sb = os.stat(m / "a"), os.stat(m / "b")
    assert sa.st_nlink == sb.st_nlink == 2
    assert sa.st_ino == sb.st_ino and sa.st_size == sb.st_size == 6
    with open(m / "b", "ab") as f:
        f.write(b" more")
    assert (m / "a").read_bytes() == b"shared more"
    os.link(m / "b", m / "c")
    assert os.stat(m / "a").st_nlink == 3
    os.unlink(m / "a")
    assert os.stat(m / "b").st_nlink == 2
    assert (m / "c").read_bytes() == b"shared more"
    os.unlink(m / "b")
    assert os.stat(m / "c").st_nlink == 1
    assert (m / "c").read_bytes() == b"shared more"
    os.unlink(m / "c")
    assert settled_listing(m) == []
    # The last unlink frees the node.
    assert settled_listing(view.source) == []


def test_emulation_layout(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"payload")
    os.chmod(m / "a", 0o640)
    ino = os.lstat(src / "a").st_ino & 0xFFFFFFFF
    os.link(m / "a", m / "b")
    n = node_number(rview, "a")
    assert node_number(rview, "b") == n == str(ino)
    assert (src / f".vtrxd.{n}").read_bytes() == b"payload"
    assert rview.record_text(f".vtrxn.{n}") == "100640 2 0 0 0:0 "
    assert os.lstat(src / "a").st_size == os.lstat(src / "b").st_size == 0
    for name in ("a", "b"):
        st = os.stat(m / name)
        assert (st.st_mode, st.st_nlink, st.st_size) == (0o100640, 2, 7)
        assert st.st_ino == os.lstat(src / f".vtrxd.{n}").st_ino
    # Reserved names stay hidden from the listing.
    assert sorted(os.listdir(m)) == ["a", "b"]
    # A mode change of one name changes them all.
    os.chmod(m / "b", 0o600)
    assert os.stat(m / "a").st_mode == 0o100600
    os.link(m / "b", m / "c")
    assert rview.record_text(f".vtrxn.{n}") == "100600 3 0 0 0:0 "
    assert node_files(src) == [f".vtrxd.{n}", f".vtrxn.{n}"]


def test_taken_node_name_gives_another_number(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"x")
    ino = os.lstat(src / "a").st_ino & 0xFFFFFFFF
    (src / f".vtrxd.{ino}").write_bytes(b"someone else's")
    os.link(m / "a", m / "b")
    n = node_number(rview, "a")
    assert n != str(ino)
    assert (src / f".vtrxd.{ino}").read_bytes() == b"someone else's"
    assert (m / "b").read_bytes() == b"x"


def test_write_open_demotes_the_last_name(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"data")
    os.chown(m / "a", 1000, 100)
    os.link(m / "a", m / "b")
    n = node_number(rview, "a")
    os.unlink(m / "b")
    assert rview.record_text(f".vtrxn.{n}").startswith("100644 1 1000 100 ")
    # Reading leaves the redirect; writing turns it back into a plain file.
    assert (m / "a").read_bytes() == b"data"
    assert node_files(src) == [f".vtrxd.{n}", f".vtrxn.{n}"]
    with open(m / "a", "ab") as f:
        f.write(b"+")
    assert node_files(src) == []
    assert (src / "a").read_bytes() == b"data+"
    assert rview.record_text(".vtrxl.a") == "100644 1 1000 100 0:0 "
    st = os.stat(m / "a")
    assert (st.st_nlink, st.st_uid, st.st_size) == (1, 1000, 5)


def test_truncate_of_a_shared_file(rview):
    m = rview.mnt
    (m / "a").write_bytes(b"0123456789")
    os.link(m / "a", m / "b")
    os.truncate(m / "b", 3)
    assert (m / "a").read_bytes() == b"012"
    assert os.stat(m / "a").st_nlink == 2


def test_link_onto_an_existing_name(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"a")
    (m / "b").write_bytes(b"b")
    with pytest.raises(OSError) as exc:
        os.link(m / "a", m / "b")
    assert exc.value.errno == errno.EEXIST
    assert (m / "b").read_bytes() == b"b"
    assert not (src / ".vtrxl.b").exists()
    assert os.stat(m / "a").st_nlink == 1
    os.link(m / "a", m / "c")
    with pytest.raises(OSError) as exc:
        os.link(m / "c", m / "b")
    assert exc.value.errno == errno.EEXIST
    assert os.stat(m / "a").st_nlink == 2


@pytest.mark.parametrize("old,new,err", [
    ("a", ".vtrxl.x", errno.EPERM), ("a", ".VTRXD.5", errno.EPERM), ("a", ".vtrxl", errno.EPERM),
    (".vtrxn.1", "b", errno.ENOENT)])
def test_link_with_reserved_names(rview, old, new, err):
    (rview.mnt / "a").write_bytes(b"a")
    (rview.source / ".vtrxn.1").write_bytes(b"hidden")
    with pytest.raises(OSError) as exc:
        os.link(rview.mnt / old, rview.mnt / new)
    assert exc.value.errno == err


def test_unlinking_a_node_with_count_zero_frees_it(forced):
    m, src = forced.mnt, forced.source
    (m / "a").write_bytes(b"a")
    os.link(m / "a", m / "b")
    n = node_number(forced, "a")
    os.unlink(m / "b")
    (src / f".vtrxn.{n}").write_text("100644 0 0 0 0:0 ")
    assert os.stat(m / "a").st_nlink == 1
    os.unlink(m / "a")
    assert "WARNING: Should not happen! vantreel:1235" in forced.log()
    # Counted as the last link: the node is gone, not wrapped to 4294967295.
    assert settled_listing(src) == []


def test_failed_redirect_store_is_undone(forced):
    # ".vtrxl." plus a 250-character name exceeds the 255 bytes of a name, so
    # the redirect record of the old name cannot be written.
    m, src = forced.mnt, forced.source
    long_name = "n" * 250
    (m / long_name).write_bytes(b"precious")
    with pytest.raises(OSError) as exc:
        os.link(m / long_name, m / "short")
    assert exc.value.errno == errno.ENAMETOOLONG
    assert (m / long_name).read_bytes() == b"precious"
    assert sorted(os.listdir(src)) == [long_name]
    # The same for a new name whose record cannot be written: the count is released.
    (m / "a").write_bytes(b"a")
    with pytest.raises(OSError):
        os.link(m / "a", m / (long_name[:-1] + "x"))
    n = node_number(forced, "a")
    assert forced.record_text(f".vtrxn.{n}").split()[1] == "1"
    assert os.stat(m / "a").st_nlink == 1


def test_concurrent_links_count_exactly(forced):
    # One directory per thread: the kernel serialises changes within one
    # directory, so only this lets the daemon's count updates race.
    m = forced.mnt
    (m / "a").write_bytes(b"a")
    os.link(m / "a", m / "first")
    errors = []

    def work(t):
        d = m / f"d{t}"
        try:
            for j in range(25):
                os.link(m / "a", d / f"n{j}")
            for j in range(0, 25, 2):
                os.unlink(d / f"n{j}")
        except OSError as exc:
            errors.append(exc)

    for t in range(8):
        (m / f"d{t}").mkdir()
    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    names = 2 + sum(len(os.listdir(m / f"d{t}")) for t in range(8))
    assert names == 2 + 8 * 12
    assert os.stat(m / "a").st_nlink == names
    n = node_number(forced, "a")
    assert forced.record_text(f".vtrxn.{n}").split()[1] == str(names)


def test_native_links_on_a_native_source(native):
    m = native.mnt
    (m / "a").write_bytes(b"a")
    os.link(m / "a", m / "b")
    assert os.lstat(native.source / "a").st_nlink == 2
    assert node_files(native.source) == []
    assert stat.S_ISREG(os.stat(m / "b").st_mode)


# The source holds each create back, so while a link node is made (the file
# moved aside, the name's placeholder being made) the name is missing
# from the source for a while. It must still be found through the view: a
# lookup that answered "gone" would make the kernel send a rename of the name
# onto itself, which libfuse never answers.
LINKER = "os.link(os.path.join(MNT, 'a'), os.path.join(MNT, 'd', 'b'))"
LOOKER = """
a = os.path.join(MNT, "a")
end = time.monotonic() + SECONDS
while os.path.exists(os.path.join(BACKING, "a")) and time.monotonic() < end:
    time.sleep(0.002)
if time.monotonic() >= end:
    OUT("the file never left its name")
else:
    try:
        LOOK
        OUT("found")
    except OSError as exc:
        OUT(str(exc))
"""


@pytest.mark.parametrize("look", ["os.stat(a)", "os.rename(a, a)"], ids=["stat", "rename-onto-itself"])
def test_name_stays_while_its_link_node_is_made(source_factory, vantreel_mount, look):
    source = source_factory("vfatlike", options=("create_delay_ms=300",))
    mnt = vantreel_mount(source)
    (mnt / "a").write_bytes(b"data")
    (mnt / "d").mkdir()
    backing = source.parent / "backing"
    looker = f"BACKING = {str(backing)!r}\n" + LOOKER.replace("LOOK\n", look + "\n")
    done, seen = run_racers(mnt, [LINKER, looker], 5.0)
    assert (done, seen) == (None, "found")
    assert os.stat(mnt / "a").st_nlink == 2
    assert (mnt / "a").read_bytes() == (mnt / "d" / "b").read_bytes() == b"data"
    assert "WARNING" not in vantreel_mount.log(mnt)


# The same moment seen by a listing: the name must be listed throughout.
LISTER = """
end = time.monotonic() + SECONDS
runs, misses = 0, 0
while time.monotonic() < end:
    try:
        names = os.listdir(MNT)
    except OSError as exc:
        OUT(str(exc))
        break
    runs += 1
    misses += "a" not in names
else:
    OUT({"runs": runs, "misses": misses})
"""


def test_name_is_listed_while_its_link_node_is_made(source_factory, vantreel_mount):
    source = source_factory("vfatlike", options=("create_delay_ms=300",))
    mnt = vantreel_mount(source)
    (mnt / "a").write_bytes(b"data")
    (mnt / "d").mkdir()
    done, seen = run_racers(mnt, [LINKER, LISTER], 3.0)
    assert done is None
    assert isinstance(seen, dict) and seen["runs"] > 0, seen
    assert seen["misses"] == 0, seen
    assert sorted(os.listdir(mnt)) == ["a", "d"]
    assert os.stat(mnt / "a").st_nlink == 2
    assert "WARNING" not in vantreel_mount.log(mnt)


def test_counts_stay_right_on_a_full_source(source_factory, vantreel_mount):
    # No room for a new record copy: the count is rewritten where it stands.
    src = source_factory("native", size_mb=1)
    m = vantreel_mount(src, "-F")
    (m / "a").write_bytes(b"shared")
    os.link(m / "a", m / "b")
    os.link(m / "a", m / "c")
    with open(m / "fill", "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
        except OSError as exc:
            assert exc.errno == errno.ENOSPC, exc
    os.unlink(m / "a")
    assert (os.stat(m / "b").st_nlink, os.stat(m / "c").st_nlink) == (2, 2)
    os.unlink(m / "b")
    assert os.stat(m / "c").st_nlink == 1
    assert (m / "c").read_bytes() == b"shared"
    os.unlink(m / "fill")
    vantreel_mount.remount(m)
    assert os.stat(m / "c").st_nlink == 1 and sorted(os.listdir(m)) == ["c"]
