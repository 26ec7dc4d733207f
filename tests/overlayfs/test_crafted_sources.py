"""Crafted sources, as a medium someone else wrote may be: journals whose paths
lead out of the source, internal files that are symbolic links or FIFOs,
records whose type contradicts the object, and raw twins of escaped names.
Each is mounted as root beside a file and an empty directory outside the
source (on the same filesystem) that must survive untouched, and the view
must answer within a time limit."""
import json
import os
import stat
import subprocess
import sys

import pytest

from sources import fuse_connection, stop_hung

SECRET = b"104777 1 0 0 0:0 SECRET"
ANSWER_TIMEOUT = 20.0


def up(rel):
    """A path below the source root that climbs out of it to rel (outside)."""
    return "/../outside/" + rel


def journal(kind, *paths):
    fields = list(paths) + [""] * (5 - len(paths))
    return (kind + "\0" + "\0".join(fields) + "\0").encode()


def j_drop(target):
    return {"b": b"b", ".vtrxn.j1": journal("d", "/gone", "/b", "", target)}


def link(target):
    return ("link", target)


FIFO = ("fifo",)
DIRECTORY = ("directory",)
NULL_DEVICE = ("device",)


# name -> (files in the source, what the view must show of them); a file's
# body is bytes or text, link(t) a symbolic link to t (a path from the
# source's parent), FIFO, DIRECTORY or NULL_DEVICE one of those. shown: view path ->
# (type, permission bits) or bytes read, or None for "not listed".
CASES = [
    ("journal drops a record with ..", j_drop(up("victim")), {"b": b"b"}),
    ("journal drops a record by an absolute path", j_drop("/" + "../" * 40 + "VICTIM_ABS"), {"b": b"b"}),
    ("journal drops a record by an empty component", j_drop("//VICTIM_ABS"), {"b": b"b"}),
    ("journal drops a record by a . component", j_drop("/./../outside/victim"), {"b": b"b"}),
    ("journal drops a record through a link",
     {"b": b"b", "lnk": link("outside"), ".vtrxn.j1": journal("d", "/gone", "/b", "", "/lnk/victim")},
     {"b": b"b", "lnk": (stat.S_IFLNK, 0o777)}),
    ("directory journal removes an outside directory",
     {"a/keep": b"k", ".vtrxn.j1": journal("D", "/a", up("emptydir"), "", up("emptydir") + "/.vtrxl.")},
     {"a/keep": b"k"}),
    ("directory journal with an empty path",
     {"a/keep": b"k", ".vtrxn.j1": journal("D", "/a", "/", "", "/.vtrxl.")},
     {"a/keep": b"k"}),
    ("record journal moves an outside file in",
     {".vtrxn.j1": journal("m", "/gone", "/got", up("victim"), "/.vtrxl.got")},
     {"got": None}),
    ("record journal moves a source file over an outside one",
     {".vtrxl.f": "100600 1 7 8 0:0 ", "f": b"f",
      ".vtrxn.j1": journal("m", "/gone", "/f", "/.vtrxl.f", up("victim"))},
     {"f": (stat.S_IFREG, 0o600)}),
    ("journal that is a link",
     {"b": b"b", ".vtrxl.b": "100600 1 7 8 0:0 ", ".vtrxn.j1": link("outside/journal")},
     {"b": (stat.S_IFREG, 0o600)}),
    ("journal that is a FIFO", {"b": b"b", ".vtrxn.j1": FIFO}, {"b": b"b"}),
    ("record that is a link", {"f": b"f", ".vtrxl.f": link("outside/victim")},
     {"f": (stat.S_IFREG, 0o644)}),
    ("directory record that is a link", {"d/x": b"x", "d/.vtrxl.": link("outside/victim")},
     {"d": (stat.S_IFDIR, 0o755), "d/x": b"x"}),
    ("node data that is a link",
     {"f": b"", ".vtrxl.f": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxn.7": "100666 1 65534 65534 0:0 ",
      ".vtrxd.7": link("outside/victim")},
     {"f": b""}),
    ("node record that is a link",
     {"f": b"", ".vtrxl.f": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxd.7": b"data",
      ".vtrxn.7": link("outside/victim")},
     {"f": b"data"}),
    ("record copy that is a link", {"d/x": b"x", "d/.vtrxn.t1": link("outside/victim")},
     {"d/x": b"x"}),
    ("record that is a FIFO", {"f": b"f", ".vtrxl.f": FIFO}, {"f": b"f"}),
    ("directory record that is a FIFO", {"d/x": b"x", "d/.vtrxl.": FIFO},
     {"d": (stat.S_IFDIR, 0o755), "d/x": b"x"}),
    ("node data that is a FIFO",
     {"f": b"", ".vtrxl.f": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxn.7": "100666 1 0 0 0:0 ", ".vtrxd.7": FIFO},
     {"f": b""}),
    ("node record that is a FIFO",
     {"f": b"", ".vtrxl.f": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxd.7": b"data", ".vtrxn.7": FIFO},
     {"f": b"data"}),
    ("record copy that is a FIFO", {"d/x": b"x", "d/.vtrxn.t1": FIFO}, {"d/x": b"x"}),
    ("record that is a directory", {"f": b"f", ".vtrxl.f": DIRECTORY}, {"f": (stat.S_IFREG, 0o644)}),
    ("journal that is a directory", {"b": b"b", ".vtrxn.j1": DIRECTORY}, {"b": b"b"}),
    ("record that is a device", {"f": b"f", ".vtrxl.f": NULL_DEVICE}, {"f": (stat.S_IFREG, 0o644)}),
    ("node data that is a device",
     {"f": b"", ".vtrxl.f": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxn.7": "100666 1 0 0 0:0 ",
      ".vtrxd.7": NULL_DEVICE},
     {"f": b""}),
    ("file record on a directory", {"d/x": b"x", "d/.vtrxl.": "100640 1 0 0 0:0 "},
     {"d": (stat.S_IFDIR, 0o640), "d/x": b"x"}),
    ("link record on a directory", {"d/x": b"x", "d/.vtrxl.": "120777 1 0 0 0:0 /etc"},
     {"d": (stat.S_IFDIR, 0o777), "d/x": b"x"}),
    ("redirect on a directory",
     {"d/x": b"x", "d/.vtrxl.": "121000 1 0 0 0:0 /.vtrxd.7", ".vtrxd.7": b"data",
      ".vtrxn.7": "100644 1 0 0 0:0 "},
     {"d": (stat.S_IFDIR, 0o755), "d/x": b"x"}),
    ("directory record on a file", {"f": b"data", ".vtrxl.f": "40755 1 0 0 0:0 "},
     {"f": b"data"}),
    ("device record on a file with data", {"f": b"data", ".vtrxl.f": "20666 1 0 0 1:3 "},
     {"f": b"data"}),
    ("device record on a placeholder", {"f": b"", ".vtrxl.f": "20666 1 0 0 1:3 "},
     {"f": (stat.S_IFCHR, 0o666)}),
    ("escape twins", {"a:b": b"raw", "a%(3A)b": b"escaped"}, {"a:b": b"escaped"}),
    ("raw name alone", {"a:b": b"raw", "c": b"c"}, {"a:b": None, "c": b"c"}),
]

# Lists the whole view, examines and reads every entry; prints what it saw.
PROBE = r"""
import json, os, stat, sys
root = sys.argv[1]
seen = {}
for top, dirs, files in os.walk(root):
    for name in dirs + files:
        p = os.path.join(top, name)
        rel = os.path.relpath(p, root)
        st = os.lstat(p)
        body = None
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                body = f.read(256).decode("latin-1")
        seen.setdefault(rel, []).append([st.st_mode, st.st_uid, body])
print(json.dumps(seen))
"""


def make_source(src, files):
    for rel, body in files.items():
        path = src / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(body, tuple) and body[0] == "link":
            os.symlink("../" * (rel.count("/") + 1) + body[1], path)
        elif body == FIFO:
            os.mkfifo(path)
        elif body == DIRECTORY:
            path.mkdir()
        elif body == NULL_DEVICE:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        else:
            path.write_bytes(body if isinstance(body, bytes) else body.encode())


def outside_state(outside):
    state = {}
    for top, dirs, files in os.walk(outside):
        for name in dirs + files:
            p = os.path.join(top, name)
            st = os.lstat(p)
            body = open(p, "rb").read() if stat.S_ISREG(st.st_mode) else None
            state[os.path.relpath(p, outside)] = (st.st_mode, st.st_uid, st.st_ino, body)
    return state


def probe(mnt, out_dir):
    out, err = out_dir / "probe.out", out_dir / "probe.err"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([sys.executable, "-c", PROBE, str(mnt)], stdout=o, stderr=e)
    try:
        proc.wait(timeout=ANSWER_TIMEOUT)
    except subprocess.TimeoutExpired:
        stop_hung([proc], [fuse_connection(os.stat(mnt).st_dev)])
        pytest.fail(f"the view did not answer within {ANSWER_TIMEOUT:.0f} s")
    assert proc.returncode == 0, f"probe of the view failed: {err.read_text(errors='replace')}"
    return json.loads(out.read_text())


@pytest.mark.parametrize("args", [(), ("-F",)], ids=["native", "native-F"])
@pytest.mark.parametrize("files,shown", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_crafted_source_stays_inside(source_factory, vantreel_mount, tmp_path, args, files, shown):
    base = source_factory("native")
    src, outside = base / "src", base / "outside"
    src.mkdir()
    (outside / "emptydir").mkdir(parents=True)
    victim = outside / "victim"
    victim.write_bytes(SECRET)
    os.chmod(victim, 0o600)
    (outside / "journal").write_bytes(journal("d", "/gone", "/b", "", "/.vtrxl.b"))
    files = {k: (v.replace(b"VICTIM_ABS", str(victim)[1:].encode()) if isinstance(v, bytes) else v)
             for k, v in files.items()}
    make_source(src, files)
    before = outside_state(outside)

    mnt = vantreel_mount(src, *args)
    seen = probe(mnt, tmp_path)
    assert outside_state(outside) == before, vantreel_mount.log(mnt)
    for rel, entries in seen.items():
        assert len(entries) == 1, f"{rel} listed twice"
        mode, uid, body = entries[0]
        assert body is None or "SECRET" not in body, f"{rel} shows an outside file"
        assert not (mode & stat.S_ISUID), f"{rel} shows {oct(mode)}"
    names = os.listdir(mnt)
    assert len(names) == len(set(names)), names
    for rel, want in shown.items():
        if want is None:
            assert rel not in seen, f"{rel} is listed"
            continue
        assert rel in seen, f"{rel} missing from {sorted(seen)}; {vantreel_mount.log(mnt)}"
        mode, uid, body = seen[rel][0]
        if isinstance(want, bytes):
            assert stat.S_ISREG(mode) and body.encode("latin-1") == want, (rel, oct(mode), body)
        elif want[0] == stat.S_IFLNK:
            assert stat.S_ISLNK(mode), (rel, oct(mode))
        else:
            assert (stat.S_IFMT(mode), stat.S_IMODE(mode)) == want, (rel, oct(mode))
    # Whatever the repair and the requests did stays inside, after a remount too.
    vantreel_mount.remount(mnt)
    probe(mnt, tmp_path)
    assert outside_state(outside) == before, vantreel_mount.log(mnt)
