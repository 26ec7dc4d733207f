"""The rich tree the archiver tests pack and unpack, and a walk that describes a tree exactly."""
import hashlib
import os
import socket
import stat
from pathlib import Path

from kvtest import KORVANE


def _elf_64bit(path):
    try:
        with open(path, "rb") as f:
            return f.read(5)[4:5] == b"\x02"
    except OSError:
        return True


def korvane_sanitized():
    """A sanitizer build maps terabytes of shadow memory: an address-space limit kills it first."""
    try:
        return b"__asan_init" in KORVANE.read_bytes()
    except OSError:
        return False


BIG_UID = 2**24 + 7      # needs base-256 in a tar header
MID_UID = 2**21          # all eight octal digits
OLD = 0
# Above 2^31; a 32-bit build has a 32-bit time_t and cannot stat such a file at all.
NEW = 2**31 + 12345 if _elf_64bit(KORVANE) else 2**31 - 12345


def build_tree(root: Path, *, long_names=True, big_ids=True, devices=True, socket_file=True, sparse=True):
    """Makes the tree under root (root itself is the tree's top directory); root privileges for ids and nodes."""
    root.mkdir()
    (root / "plain").write_bytes(b"hello\n")
    (root / "empty").write_bytes(b"")
    (root / "sub").mkdir()
    (root / "sub" / "deeper").mkdir()
    (root / "sub" / "deeper" / "data").write_bytes(os.urandom(70000))
    (root / "other").mkdir()
    os.link(root / "sub" / "deeper" / "data", root / "other" / "hardlink")
    os.link(root / "plain", root / "sub" / "plain2")
    os.symlink("../plain", root / "sub" / "rel")
    os.symlink("/etc/hostname", root / "abs")
    os.symlink("nowhere/at/all", root / "dangling")
    if long_names:
        top = root.name + "/"
        (root / ("a" * (100 - len(top)))).write_bytes(b"exactly 100\n")
        (root / ("b" * (150 - len(top)))).write_bytes(b"exactly 150\n")
        (root / ("c" * 200)).write_bytes(b"component of 200\n")
        os.symlink("t" * 150, root / "longlink")
    split = root / ("p" * 80)
    split.mkdir()
    (split / ("q" * 60)).write_bytes(b"prefix split\n")
    if devices:
        os.mknod(root / "chr", 0o620 | stat.S_IFCHR, os.makedev(4, 65))
        os.mknod(root / "blk", 0o660 | stat.S_IFBLK, os.makedev(259, 3))
    os.mkfifo(root / "fifo", 0o640)
    if socket_file:
        s = socket.socket(socket.AF_UNIX)
        s.bind(str(root / "sock"))
        s.close()
    if sparse:
        with open(root / "sparse", "wb") as f:
            f.truncate(16 << 20)
            f.seek(8 << 20)
            f.write(b"middle")
    (root / "setuid").write_bytes(b"#!/bin/sh\n")
    os.chmod(root / "setuid", 0o4755)
    (root / "setgid").write_bytes(b"x")
    os.chmod(root / "setgid", 0o2711)
    (root / "sticky").mkdir()
    os.chmod(root / "sticky", 0o1777)
    (root / "nothing").write_bytes(b"no access")
    os.chmod(root / "nothing", 0)
    ro = root / "readonly"
    ro.mkdir()
    (ro / "inside").write_bytes(b"in a read-only directory\n")
    os.chmod(ro / "inside", 0o444)
    if big_ids:
        os.lchown(root / "plain", BIG_UID, MID_UID)
        os.lchown(root / "sub" / "deeper", MID_UID, BIG_UID)
        os.lchown(root / "fifo", 12345, 54321)
    os.utime(root / "empty", (OLD, OLD))
    os.utime(root / "sub" / "deeper" / "data", (NEW, NEW))
    os.utime(root / "sub", (NEW - 5, NEW - 5))
    os.chmod(ro, 0o555)
    os.utime(ro, (1000000, 1000000))
    os.utime(root, (2000000, 2000000))


def describe(root: Path, *, skip_sockets=True, ordinary=False):
    """Path -> tuple of what an exact copy must keep; hard links share the name of their first path."""
    seen = {}
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            p = Path(dirpath) / name
            rel = str(p.relative_to(root))
            st = os.lstat(p)
            kind = stat.S_IFMT(st.st_mode)
            if skip_sockets and kind == stat.S_IFSOCK:
                continue
            entry = {"type": kind, "mode": stat.S_IMODE(st.st_mode)}
            if kind != stat.S_IFLNK:
                entry.update(uid=st.st_uid, gid=st.st_gid, mtime=st.st_mtime_ns // 10**9)
            if kind == stat.S_IFREG:
                entry["size"] = st.st_size
                try:
                    entry["digest"] = hashlib.sha256(p.read_bytes()).hexdigest()
                except PermissionError:
                    entry["digest"] = "unreadable"

                key = (st.st_dev, st.st_ino)
                entry["link"] = seen.setdefault(key, rel) if st.st_nlink > 1 else None
            elif kind == stat.S_IFLNK:
                entry["target"] = os.readlink(p)
            elif kind in (stat.S_IFCHR, stat.S_IFBLK):
                entry["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
            out[rel] = entry
    return out


def hard_link_groups(desc):
    groups = {}
    for rel, e in desc.items():
        if e.get("link"):
            groups.setdefault(e["link"], set()).add(rel)
    return sorted(sorted(g) for g in groups.values())


def assert_same_tree(got, want, allowed=()):
    """Every path the same, except those in allowed (compared by presence only)."""
    assert sorted(got) == sorted(want)
    diffs = []
    for rel in want:
        if rel in allowed:
            continue
        g, w = dict(got[rel]), dict(want[rel])
        # Which of a hard-linked group's names comes first depends on the walk order.
        g.pop("link", None), w.pop("link", None)
        if g != w:
            diffs.append((rel, g, w))
    assert not diffs, diffs
    assert hard_link_groups({k: v for k, v in got.items() if k not in allowed}) == \
        hard_link_groups({k: v for k, v in want.items() if k not in allowed})


def snapshot(path: Path):
    """A directory's full description, for checking that nothing outside a target changed."""
    return describe(path, skip_sockets=False) if path.exists() else None
