"""Access and modification times set through the view with touch (utimensat):
one side alone (the other UTIME_OMIT), UTIME_NOW for one side, -d and -r, on a
plain file, a directory, emulated or native special objects (their placeholder
holds the times) and both names of a hard-linked file (the link node's data);
kept on every source and across a remount."""
import os
import subprocess
import time

import pytest

# Even seconds: exFAT keeps access times in 2-second steps.
T1, T2, T3 = "2001-02-03 04:05:06", "2010-06-07 08:09:10", "1999-12-31 22:00:00"
E1, E2, E3 = (int(subprocess.run(["date", "-u", "-d", t, "+%s"], capture_output=True,
                                 text=True, check=True).stdout) for t in (T1, T2, T3))


def touch(*args):
    subprocess.run(["touch", *[str(a) for a in args]], check=True, env={**os.environ, "TZ": "UTC"})


def times(path):
    st = os.lstat(path)
    return st.st_atime_ns, st.st_mtime_ns


def make_objects(m):
    (m / "f").write_bytes(b"file")
    (m / "d").mkdir()
    os.mkfifo(m / "p")
    os.symlink("f", m / "l")
    (m / "h1").write_bytes(b"linked")
    os.link(m / "h1", m / "h2")
    (m / "ref").write_bytes(b"")
    touch("-d", T3, m / "ref")
    return {"f": (), "d": (), "p": (), "l": ("-h",), "h1": (), "h2": ()}


S = 10 ** 9


@pytest.mark.parametrize("kind", ["native", "vfatlike", "exfat"])
def test_time_table(source_factory, vantreel_mount, kind):
    m = vantreel_mount(source_factory(kind))
    objects = make_objects(m)
    ref = times(m / "ref")
    assert ref == (E3 * S, E3 * S)
    want = {}
    for name, flags in objects.items():
        path = m / name
        touch(*flags, "-d", T1, path)
        assert times(path) == (E1 * S, E1 * S), name
        touch(*flags, "-a", "-d", T2, path)
        assert times(path) == (E2 * S, E1 * S), f"{name}: touch -a changed the wrong time"
        touch(*flags, "-m", "-d", T3, path)
        assert times(path) == (E2 * S, E3 * S), f"{name}: touch -m changed the wrong time"
        # UTIME_NOW for one side, UTIME_OMIT for the other.
        before = time.time_ns()
        touch(*flags, "-a", path)
        after = time.time_ns()
        a, mt = times(path)
        assert before - 2 * S <= a <= after + S and mt == E3 * S, f"{name}: touch -a (now)"
        touch(*flags, "-a", "-d", T2, path)
        touch(*flags, "-m", path)
        a, mt = times(path)
        assert a == E2 * S and before - 2 * S <= mt <= time.time_ns() + S, f"{name}: touch -m (now)"
        touch(*flags, "-m", "-r", m / "ref", path)
        assert times(path) == (E2 * S, E3 * S), f"{name}: touch -m -r"
        want[name] = times(path)
    # Every name of a hard-linked file shows the node's times, nanoseconds too.
    assert times(m / "h1") == times(m / "h2")
    if kind != "exfat":
        touch("-d", "2005-05-05 05:05:05.123456789", m / "h1")
        assert times(m / "h2") == times(m / "h1") == (1115269505123456789,) * 2
        want["h1"] = want["h2"] = times(m / "h1")
    vantreel_mount.remount(m)
    assert {name: times(m / name) for name in objects} == want
