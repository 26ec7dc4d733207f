"""An ordinary user's namespace operations through the view give the same answers,
owners, groups and modes as on a tmpfs used directly.

Root prepares the same tree in a tmpfs and in a view (world-writable, set-group-ID
and sticky directories, root's files, FIFOs and devices); then the same script
runs through setpriv as uid 65534 under umask 022 in both and writes a table of
outcomes: "ok" or the errno name, and owner, group and mode of what it made.
"""
import json
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

USER = 65534
GROUP = 4242

USER_SCRIPT = r"""
import errno, json, os, stat, sys
base = sys.argv[1]
os.umask(0o022)
out = {}

def P(name):
    return os.path.join(base, name)

def attrs(name):
    st = os.lstat(P(name))
    return [st.st_uid, st.st_gid, oct(st.st_mode), st.st_size if not stat.S_ISDIR(st.st_mode) else 0]

def step(key, fn, show=None):
    try:
        got = fn()
        out[key] = "ok" if show is None else ["ok", attrs(show)]
        if got is not None and show is None:
            out[key] = ["ok", got]
    except OSError as exc:
        out[key] = errno.errorcode.get(exc.errno, str(exc.errno))

def create(name, mode, data=b""):
    fd = os.open(P(name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    os.write(fd, data)
    os.close(fd)

def opened(name, flags):
    def fn():
        fd = os.open(P(name), flags)
        os.close(fd)
    return fn

def read(name):
    with open(P(name), "rb") as f:
        return f.read().decode()

step("mkfifo", lambda: os.mkfifo(P("w/p"), 0o666), "w/p")
step("mknod socket", lambda: os.mknod(P("w/s"), stat.S_IFSOCK | 0o666), "w/s")
step("mknod char device", lambda: os.mknod(P("w/c"), stat.S_IFCHR | 0o666, os.makedev(1, 3)))
step("mkdir", lambda: os.mkdir(P("w/d"), 0o777), "w/d")
step("create 0666", lambda: create("w/f", 0o666, b"mine"), "w/f")
step("create 0600", lambda: create("w/f600", 0o600), "w/f600")
step("create 04755", lambda: create("w/suid", 0o4755), "w/suid")
step("symlink", lambda: os.symlink("f", P("w/l")), "w/l")
step("readlink", lambda: os.readlink(P("w/l")))
step("link own", lambda: os.link(P("w/f"), P("w/f.hl")), "w/f.hl")
step("link root's secret", lambda: os.link(P("w/rootsecret"), P("w/x.hl")))
step("rename own", lambda: os.rename(P("w/f600"), P("w/f600b")), "w/f600b")
step("rename over root's file", lambda: os.rename(P("w/f600b"), P("w/rootfile")), "w/rootfile")
step("chmod own fifo", lambda: os.chmod(P("w/p"), 0o600), "w/p")
step("chmod own socket", lambda: os.chmod(P("w/s"), 0o600), "w/s")
step("chmod own dir", lambda: os.chmod(P("w/d"), 0o700), "w/d")
step("chmod own file", lambda: os.chmod(P("w/f"), 0o640), "w/f")
step("chmod root's file", lambda: os.chmod(P("w/rootsecret"), 0o644))
step("chmod root's fifo", lambda: os.chmod(P("w/rootfifo"), 0o666))
step("chmod root's dir", lambda: os.chmod(P("w/rootdir"), 0o777))
step("chown own to own group", lambda: os.chown(P("w/f"), -1, %(user)d), "w/f")
step("chown own to root", lambda: os.chown(P("w/f"), 0, -1))
step("chown own to group 0", lambda: os.chown(P("w/p"), -1, 0))
step("chown root's file", lambda: os.chown(P("w/rootfile2"), %(user)d, -1))
step("chown root's dir", lambda: os.chown(P("w/rootdir"), %(user)d, -1))
for name, flags in [("f", os.O_RDONLY), ("f", os.O_WRONLY), ("f.hl", os.O_RDWR),
                    ("rootfile2", os.O_RDONLY), ("rootfile2", os.O_WRONLY),
                    ("rootsecret", os.O_RDONLY), ("rootdir", os.O_RDONLY | os.O_DIRECTORY),
                    ("rootdir", os.O_WRONLY), ("l", os.O_RDONLY),
                    ("p", os.O_RDONLY | os.O_NONBLOCK), ("p", os.O_WRONLY | os.O_NONBLOCK),
                    ("rootfifo", os.O_RDONLY | os.O_NONBLOCK),
                    ("openfifo", os.O_RDONLY | os.O_NONBLOCK),
                    ("openfifo", os.O_WRONLY | os.O_NONBLOCK),
                    ("s", os.O_RDONLY), ("null", os.O_RDWR), ("null600", os.O_RDONLY)]:
    step(f"open {name} {flags:o}", opened("w/" + name, flags))
def through_fifo():
    r = os.open(P("w/p"), os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(P("w/p"), os.O_WRONLY | os.O_NONBLOCK)
    os.write(w, b"piped")
    got = os.read(r, 100)
    os.close(w)
    os.close(r)
    return got.decode()
step("data through own fifo", through_fifo)
step("read replaced root's file", lambda: read("w/rootfile"))
step("create in set-group-ID dir", lambda: create("g/f", 0o666), "g/f")
step("mkdir in set-group-ID dir", lambda: os.mkdir(P("g/d"), 0o777), "g/d")
step("mkfifo in set-group-ID dir", lambda: os.mkfifo(P("g/p"), 0o666), "g/p")
step("symlink in set-group-ID dir", lambda: os.symlink("x", P("g/l")), "g/l")
step("rename root's file in sticky dir", lambda: os.rename(P("t/rootfile"), P("t/x")))
step("unlink root's file in sticky dir", lambda: os.unlink(P("t/rootfile")))
step("create in sticky dir", lambda: create("t/mine", 0o644), "t/mine")
step("rename own in sticky dir", lambda: os.rename(P("t/mine"), P("t/mine2")), "t/mine2")
step("create in root's dir", lambda: create("w/rootdir/x", 0o644))
step("unlink own link", lambda: os.unlink(P("w/f.hl")))
step("nlink after unlink", lambda: os.stat(P("w/f")).st_nlink)
step("rmdir own", lambda: os.rmdir(P("w/d")))
print(json.dumps(out))
""" % {"user": USER}


def prepare(base):
    """Root's part of the tree, made through the path given (view or tmpfs)."""
    old = os.umask(0)
    try:
        for d, mode, gid in (("w", 0o777, 0), ("w/rootdir", 0o755, 0), ("g", 0o2777, GROUP),
                             ("t", 0o1777, 0)):
            os.mkdir(base / d)
            os.chown(base / d, 0, gid)
            os.chmod(base / d, mode)
        for name, mode in (("w/rootfile", 0o644), ("w/rootfile2", 0o644), ("w/rootsecret", 0o600),
                           ("t/rootfile", 0o644)):
            (base / name).write_bytes(b"root")
            os.chmod(base / name, mode)
        os.mkfifo(base / "w/rootfifo", 0o600)
        os.mkfifo(base / "w/openfifo", 0o666)
        os.mknod(base / "w/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
        os.mknod(base / "w/null600", stat.S_IFCHR | 0o600, os.makedev(1, 3))
    finally:
        os.umask(old)


def user_table(base):
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is not installed")
    p = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                        "/usr/bin/python3", "-c", USER_SCRIPT, str(base)],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout)


@pytest.fixture(scope="module")
def tmpfs_table():
    """The same operations on a tmpfs used directly: what POSIX and Linux answer."""
    if os.geteuid() != 0:
        pytest.skip("needs root")
    # Outside pytest's private (0700) tree, so the user reaches it.
    base = Path(tempfile.mkdtemp(prefix="vantreel-direct-", dir="/tmp"))
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0755", "tmpfs", str(base)]).returncode:
        pytest.skip("cannot mount a tmpfs")
    try:
        prepare(base)
        table = user_table(base)
    finally:
        subprocess.run(["umount", "-l", str(base)])
        base.rmdir()
    return table


@pytest.mark.parametrize("kind", ["native", "vfatlike", "exfat"])
def test_ordinary_user_gets_what_tmpfs_gives(tmpfs_table, source_factory, vantreel_mount, kind):
    src = source_factory(kind)
    mnt = vantreel_mount(src, fuse_opts=("-o", "allow_other"))
    prepare(mnt)
    table = user_table(mnt)
    # The table must have exercised the user's own objects, not only refusals.
    assert tmpfs_table["mkfifo"] == ["ok", [USER, USER, oct(stat.S_IFIFO | 0o644), 0]]
    assert tmpfs_table["mkdir in set-group-ID dir"][1][:2] == [USER, GROUP]
    diff = {k: (tmpfs_table.get(k), table.get(k)) for k in set(tmpfs_table) | set(table)
            if tmpfs_table.get(k) != table.get(k)}
    assert not diff, "\n".join(f"{k}: tmpfs {a} view {b}" for k, (a, b) in sorted(diff.items()))
