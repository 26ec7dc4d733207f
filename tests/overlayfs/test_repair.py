"""Repair at mount of what a killed daemon (this one or an older one) leaves on
a source, written there by hand before the mount; and rmdir of a directory
that shows empty but still holds such leftovers."""
import os
import stat

import pytest
from leftovers import snapshot, source_leftovers

SETUPS = [("vfatlike", ()), ("native", ("-F",))]
F = stat.S_IFREG
REDIRECT = "121000 1 0 0 0:0 /.vtrxd."

# (id, files put on the source, what the view shows afterwards: name ->
# (mode, uid, gid, link count, data); names absent from it must not show)
CASES = [
    ("node without names is kept under lost+found",
     {".vtrxd.7": b"lost data", ".vtrxn.7": "100600 3 5 6 0:0 "},
     {"lost+found": None, "lost+found/node.7": (F | 0o600, 5, 6, 1, b"lost data")}),
    ("record without its object is dropped",
     {"keep": b"k", ".vtrxl.ghost": "100600 1 5 6 0:0 ", "d/.vtrxl.gone": "100600 1 5 6 0:0 "},
     {"keep": (F | 0o644, 0, 0, 1, b"k"), "d": None}),
    ("record beside a directory is dropped",
     {"sub/f": b"f", ".vtrxl.sub": "100600 1 5 6 0:0 "},
     {"sub": (stat.S_IFDIR | 0o755, 0, 0, None, None), "sub/f": (F | 0o644, 0, 0, 1, b"f")}),
    ("redirect without its node is dropped",
     {"x": b"", ".vtrxl.x": REDIRECT + "99"},
     {"x": (F | 0o644, 0, 0, 1, b"")}),
    ("redirect without its name gets it back",
     {".vtrxd.5": b"five", ".vtrxn.5": "100640 2 0 0 0:0 ", ".vtrxl.p": REDIRECT + "5",
      "q": b"", ".vtrxl.q": REDIRECT + "5"},
     {"p": (F | 0o640, 0, 0, 2, b"five"), "q": (F | 0o640, 0, 0, 2, b"five")}),
    ("count one too high is set to the names",
     {".vtrxd.6": b"six", ".vtrxn.6": "100644 3 1000 100 0:0 ", "r": b"", ".vtrxl.r": REDIRECT + "6",
      "d/s": b"", "d/.vtrxl.s": REDIRECT + "6"},
     {"r": (F | 0o644, 1000, 100, 2, b"six"), "d": None, "d/s": (F | 0o644, 1000, 100, 2, b"six")}),
    ("node without its record is counted",
     {".vtrxd.8": b"eight", "s": b"", ".vtrxl.s": REDIRECT + "8", "t": b"", ".vtrxl.t": REDIRECT + "8"},
     {"s": (F | 0o644, 0, 0, 2, b"eight"), "t": (F | 0o644, 0, 0, 2, b"eight")}),
    ("node being made gets its data",
     {"u": b"payload", ".vtrxl.u": REDIRECT + "9", ".vtrxn.9": "100600 1 7 8 0:0 "},
     {"u": (F | 0o600, 7, 8, 1, b"payload")}),
    ("unfinished record copy is removed",
     {"d/.vtrxn.t123": "100600 1 0 0 0:0 ", "e/f": b"e"},
     {"d": None, "e": None, "e/f": (F | 0o644, 0, 0, 1, b"e")}),
    ("journal moves the record after its object",
     {"d/b": b"moved", ".vtrxl.a": "100600 1 7 8 0:0 ",
      ".vtrxn.j1": b"m\0/a\0/d/b\0/.vtrxl.a\0/d/.vtrxl.b\0\0"},
     {"d": None, "d/b": (F | 0o600, 7, 8, 1, b"moved")}),
    ("journal of a rename not begun changes nothing",
     {"a": b"stays", ".vtrxl.a": "100600 1 7 8 0:0 ", "d/keep": b"",
      ".vtrxn.j1": b"m\0/a\0/d/b\0/.vtrxl.a\0/d/.vtrxl.b\0\0"},
     {"a": (F | 0o600, 7, 8, 1, b"stays"), "d": None, "d/keep": (F | 0o644, 0, 0, 1, b"")}),
    ("journal drops the replaced name's record",
     {"b": b"new", ".vtrxl.b": "100600 1 7 8 0:0 ", ".vtrxn.j2": b"d\0/a\0/b\0\0/.vtrxl.b\0\0"},
     {"b": (F | 0o644, 0, 0, 1, b"new")}),
    ("journal frees the node of a replaced last name",
     {"y": b"new", ".vtrxd.4": b"old", ".vtrxn.4": "100644 1 0 0 0:0 ",
      ".vtrxn.j3": b"d\0/a\0/y\0\0/.vtrxl.y\0/.vtrxd.4\0"},
     {"y": (F | 0o644, 0, 0, 1, b"new")}),
    ("damaged journal is removed",
     {"a": b"a", ".vtrxn.j4": b"m\0/a"},
     {"a": (F | 0o644, 0, 0, 1, b"a")}),
]


def put(src, files):
    for rel, body in files.items():
        path = src / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(body if isinstance(body, bytes) else body.encode())


@pytest.mark.parametrize("kind,args", SETUPS, ids=["vfatlike", "native-F"])
@pytest.mark.parametrize("files,shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_mount_repairs_what_a_kill_left(source_factory, vantreel_mount, kind, args, files, shown):
    src = source_factory(kind)
    put(src, files)
    m = vantreel_mount(src, *args)
    view = snapshot(m)
    assert sorted(view) == sorted(shown)
    for rel, want in shown.items():
        if want is None:
            continue
        mode, uid, gid, nlink, body = want
        got = view[rel]
        assert (got[0], got[1], got[2]) == (mode, uid, gid), rel
        if nlink is not None:
            assert (got[3], got[5]) == (nlink, body), rel
    assert source_leftovers(src) == []
    assert not [n for n in os.listdir(src) if n.startswith(".vtrxn.j")]
    # Every directory that shows empty goes.
    for rel in sorted(view, reverse=True):
        if stat.S_ISDIR(view[rel][0]) and not os.listdir(m / rel):
            os.rmdir(m / rel)
    # A second mount finds nothing more to do.
    repairs = vantreel_mount.log(m).count("vantreel: repair")
    vantreel_mount.remount(m)
    assert vantreel_mount.log(m).count("vantreel: repair") == repairs


# Leftovers a running daemon finds in a directory that shows empty.
LEFTOVERS = {
    "record copy": {".vtrxn.t77": "100600 1 0 0 0:0 "},
    "record of a gone object": {".vtrxl.gone": "100600 1 5 6 0:0 "},
    "redirect of a gone name": {".vtrxl.gone": REDIRECT + "NODE"},
    "all of them": {".vtrxn.t77": "100600 1 0 0 0:0 ", ".vtrxl.g1": "100600 1 5 6 0:0 ",
                    ".vtrxl.g2": REDIRECT + "NODE"},
}


@pytest.mark.parametrize("which", list(LEFTOVERS))
def test_rmdir_of_a_directory_holding_only_leftovers(forced, which):
    m, src = forced.mnt, forced.source
    (m / "d").mkdir()
    os.chmod(m / "d", 0o700)
    (m / "a").write_bytes(b"shared")
    os.link(m / "a", m / "b")
    node = (src / ".vtrxl.a").read_text().split()[-1]
    count = lambda: int((src / (".vtrxn." + node[8:])).read_text().split()[1])  # noqa: E731
    files = {k: v.replace("NODE", node[8:]) for k, v in LEFTOVERS[which].items()}
    redirects = sum(REDIRECT in v for v in files.values())
    put(src / "d", files)
    with open(src / (".vtrxn." + node[8:]), "r+") as f:
        text = f.read()
        fields = text.split(" ")
        fields[1] = str(int(fields[1]) + redirects)
        f.seek(0)
        f.write(" ".join(fields))
        f.truncate()
    assert os.listdir(m / "d") == []
    # With a name left beside them, the directory and its leftovers stay.
    (m / "d" / "kept").write_bytes(b"")
    with pytest.raises(OSError):
        os.rmdir(m / "d")
    assert sorted(os.listdir(src / "d")) == sorted([*files, "kept", ".vtrxl."])
    os.unlink(m / "d" / "kept")
    os.rmdir(m / "d")
    assert not (src / "d").exists()
    # A stale redirect gave up its count: the node counts its two names again.
    assert count() == 2
    assert os.stat(m / "a").st_nlink == 2
