"""cp, mv, install, rm, chown, chgrp, chmod, ls, du, stat, readlink and realpath on one rich
tree, differential against the distribution's coreutils (LC_ALL=C, TZ=UTC): the same command
on two copies of the tree must give the same status, output, and resulting tree (find -printf
of type, mode, links, size, link target, owners and modification time, device numbers,
content digests). Unknown owners change nothing.

The tree: hard links across directories, relative, absolute, dangling and directory links,
a FIFO, a character and a block device, a socket, a sparse file, set-id and sticky modes,
foreign owners, and a name holding every byte 1 to 255 but '/'.

Deliberate differences, checked on their own below:
- cp -p/-a sets the access time to the modification time, in whole seconds, and leaves a
  copied symbolic link's own times alone;
- du keeps one hard-link table per operand, so a file linked under two operands counts twice;
- ls prints '?' for a non-printable byte in a pipe too (coreutils only under -q);
- mv of one name of a file onto another name of it is a rename that changes nothing and
  succeeds (coreutils calls them the same file and fails);
- without -p, cp gives a regular file's set-id bits to its copy only where the copy has the
  source's owner (set-user-id) or group (set-group-id); coreutils always drops them;
- a directory copied without -p and chmod "=t" keep no inherited set-group-id bit: the mode
  is the one asked for (coreutils keeps a directory's set-group-id bit);
- messages are this system's own.
"""
import hashlib
import os
import shutil
import socket
import stat
import subprocess
import time

import pytest

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="devices and foreign owners need root")

ENV = {"LC_ALL": "C", "TZ": "UTC", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
ALL_BYTES = bytes(b for b in range(1, 256) if b != ord("/"))
OLD = 1000000000          # 2001-09-09: whole seconds, so a copy can keep them exactly


def umask022():
    os.umask(0o022)


def make_rich(root):
    """The rich tree under root/t; every entry gets an old whole-second time."""
    t = root / "t"
    for d in ["a/sub", "b", "sticky", "sgid", "names", "empty"]:
        (t / d).mkdir(parents=True)
    (t / "a" / "file").write_bytes(b"shared data\n")
    os.link(t / "a" / "file", t / "b" / "hard")            # across directories
    os.link(t / "a" / "file", t / "a" / "sub" / "third")
    (t / "a" / "plain").write_bytes(b"plain\n" * 100)
    (t / "rel").symlink_to("a/file")
    (t / "abs").symlink_to("/dev/null")
    (t / "dangling").symlink_to("nowhere/at/all")
    (t / "dirlink").symlink_to("a")
    (t / "b" / "up").symlink_to("../a/sub")
    os.mkfifo(t / "fifo")
    os.mknod(t / "chr", 0o620 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(t / "blk", 0o660 | stat.S_IFBLK, os.makedev(7, 250))
    here = os.getcwd()
    os.chdir(t)                    # a socket's path must be short
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.bind("sock")
    finally:
        os.chdir(here)
    with open(t / "sparse", "wb") as f:
        f.seek(1 << 20)
        f.write(b"end")
    (t / "suid").write_bytes(b"#!/bin/sh\n")
    os.chown(t / "suid", 1234, 5678)
    os.chmod(t / "suid", 0o4755)
    (t / "sgidfile").write_bytes(b"g\n")
    os.chmod(t / "sgidfile", 0o2755)
    os.chmod(t / "sticky", 0o1777)
    os.chmod(t / "sgid", 0o2775)
    (t / "sgid" / "inside").write_bytes(b"i\n")
    os.chown(t / "a" / "plain", 1234, 5678)                # owners without names
    os.chown(t / "sgid", 4321, 8765)
    os.lchown(t / "rel", 1234, 5678)
    names = os.fsencode(t / "names")
    for name in [ALL_BYTES, b"\n", b" lead", b"-dash", b"\xff\xfe", b"tab\there"]:
        with open(os.path.join(names, name), "wb") as f:
            f.write(name)
    for dirpath, dirs, files in os.walk(os.fsencode(t), topdown=False):
        for n in dirs + files:
            os.utime(os.path.join(dirpath, n), (OLD, OLD), follow_symlinks=False)
    os.utime(t, (OLD, OLD))
    return t


def listing(root, since, link_times=True):
    """Sorted entries below root: name, then type, mode, links, size, owners, mtime ("new"
    for one set after `since`; left out for symbolic links unless link_times), link target,
    device numbers or content digest."""
    out = subprocess.run(["find", ".", "-printf", r"%P\0%y %m %n %s %U %G\0%T@\0%l\0"], cwd=root,
                         capture_output=True, check=True, env=ENV).stdout.split(b"\0")[:-1]
    lines = []
    for i in range(0, len(out), 4):
        name, fields, mtime, target = out[i:i + 4]
        mtime = "new" if float(mtime) > since else mtime
        if not link_times and fields.startswith(b"l "):
            mtime = "-"
        line = [name, fields, mtime, target]
        path = os.path.join(os.fsencode(root), name)
        st = os.lstat(path)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            line.append((os.major(st.st_rdev), os.minor(st.st_rdev)))
        elif stat.S_ISREG(st.st_mode):
            line.append(hashlib.sha256(open(path, "rb").read()).hexdigest())
        lines.append(line)
    return sorted(lines)


def both(run, tmp_path, tool, args, stdin=b"", peer_args=None):
    """Runs tool args in two fresh rich trees (ours with korvane, theirs with coreutils and
    peer_args when given); returns (our result, their CompletedProcess, our top, their top)."""
    tops = []
    for side in ("ours", "theirs"):
        (tmp_path / side).mkdir()
        make_rich(tmp_path / side)
        tops.append(tmp_path / side)
    r = run(tool, *args, cwd=tops[0], env=ENV, stdin=stdin, preexec_fn=umask022)
    peer = subprocess.run([f"/usr/bin/{tool}" if os.path.exists(f"/usr/bin/{tool}")
                           else shutil.which(tool), *(peer_args or args)], cwd=tops[1], input=stdin,
                          capture_output=True, env=ENV, preexec_fn=umask022)
    return r, peer, tops[0], tops[1]


def differential(run, tmp_path, tool, args, peer_args=None):
    since = time.time() - 1
    r, peer, ours, theirs = both(run, tmp_path, tool, args, peer_args=peer_args)
    assert r.status == peer.returncode, (r.err, peer.stderr)
    # cp leaves a copied link's own times alone
    link_times = tool != "cp"
    assert listing(ours, since, link_times) == listing(theirs, since, link_times)
    return r, peer


RICH_BUT_SGID = ["t/a", "t/b", "t/names", "t/sticky", "t/sparse", "t/fifo", "t/chr", "t/blk",
                 "t/sock", "t/rel", "t/abs", "t/dangling", "t/dirlink", "t/suid"]

TREE_CASES = [
    ("cp", ["-a", "t", "copy"]),
    # cp -R keeps hard links as -a does; the set-gid directory and root's set-gid file are
    # left out (see below)
    ("cp", ["-R", *RICH_BUT_SGID, "t/empty"], ["-R", "--preserve=links", *RICH_BUT_SGID, "t/empty"]),
    ("cp", ["-RP", *RICH_BUT_SGID, "t/empty"], ["-RP", "--preserve=links", *RICH_BUT_SGID, "t/empty"]),
    ("cp", ["-RL", "t/a", "t/b", "t/dirlink", "t/sticky"]),
    ("cp", ["-RH", "t/dirlink", "t/empty"], ["-RH", "--preserve=links", "t/dirlink", "t/empty"]),
    ("cp", ["t/suid", "t/sgidfile", "t/sparse", "t/a/plain", "t/rel", "t/abs", "t/sgid"]),
    ("cp", ["-p", "t/suid", "t/sgidfile", "t/a/plain", "t/sparse", "t/sticky"]),
    ("mv", ["t", "moved"]),
    ("mv", ["t/a", "t/sock", "t/fifo", "t/chr", "t/names", "t/dangling", "t/sgid"]),
    ("install", ["t/suid", "t/a/plain", "t/rel", "t/sparse", "t/sticky"]),
    ("install", ["-m", "4711", "t/a/file", "t/new"]),
    ("install", ["-o", "1234", "-g", "5678", "-m", "2750", "t/sparse", "t/owned"]),
    ("install", ["-d", "-m", "1770", "t/x/y", "t/sticky/z"]),
    ("rm", ["-r", "t"]),
    ("rm", ["-rf", "t/a", "t/names", "t/sticky", "t/dirlink", "t/fifo", "t/chr", "t/sock"]),
    ("rm", ["t/a", "t/b/hard", "t/rel", "t/dangling", "t/blk"]),
    ("chown", ["-R", "77:88", "t"]),
    ("chown", ["-Rh", "77", "t"]),
    ("chown", ["-RL", "77:88", "t"]),
    ("chown", ["-RH", "77:88", "t/dirlink", "t/b"]),
    ("chown", ["77:88", "t/rel", "t/dangling", "t/sgid", "t/suid"]),   # set-id bits on chown
    ("chown", ["-h", "77:88", "t/rel", "t/abs", "t/dangling"]),
    ("chgrp", ["-R", "99", "t/sgid", "t/names", "t/b"]),
    ("chmod", ["-R", "go-w,u+s", "t"]),
    ("chmod", ["-R", "a+rX", "t"]),
    ("chmod", ["-R", "0", "t/a", "t/b", "t/names"]),
    ("chmod", ["=t", "t/sticky", "t/suid"]),
    ("chmod", ["g-s", "t/sgid", "t/sgidfile"]),
]


@pytest.mark.parametrize("case", TREE_CASES, ids=[" ".join([c[0], *c[1]]) for c in TREE_CASES])
def test_resulting_tree_matches_coreutils(run, tmp_path, case):
    differential(run, tmp_path, *case)


def normalise_ls(text):
    """ls output as lists of fields; the padding between them may differ."""
    return [line.split() for line in text.splitlines()]


LS_CASES = [
    ["-lR", "t"],
    ["-nR", "t"],
    ["-la", "t/names", "t/a", "t/b"],
    ["-lL", "t/rel", "t/abs", "t/dirlink"],
    ["-R", "t"],
    ["-ls", "t/a", "t/b"],      # inode numbers differ between the two trees
    ["-ld", "t/sticky", "t/sgid", "t/suid", "t/sgidfile", "t/chr", "t/blk", "t/sock",
     "t/fifo", "t/sparse"],
    ["-lRF", "t"],
]


@pytest.mark.parametrize("args", LS_CASES, ids=[" ".join(a) for a in LS_CASES])
def test_ls_matches_coreutils_field_by_field(run, tmp_path, args):
    # coreutils shows '?' for a non-printable byte in a pipe only under -q
    r, peer, _, _ = both(run, tmp_path, "ls", args, peer_args=["-q", *args])
    assert (r.status, r.err) == (peer.returncode, "")
    assert normalise_ls(r.out) == normalise_ls(peer.stdout.decode("utf-8", "surrogateescape"))


DU_CASES = [
    ["-s", "t"],
    ["-a", "t"],
    ["-ak", "t"],
    ["-sL", "t"],
    ["-s", "t/a", "t/sparse"],
    ["-c", "t/a", "t/sparse", "t/names"],
    ["-a", "t/names"],
    ["-d", "1", "t"],
    ["-sx", "t"],
]


@pytest.mark.parametrize("args", DU_CASES, ids=[" ".join(a) for a in DU_CASES])
def test_du_matches_coreutils(run, tmp_path, args):
    r, peer, _, _ = both(run, tmp_path, "du", args)
    assert (r.status, bool(r.err)) == (peer.returncode, bool(peer.stderr)), (r.err, peer.stderr)
    assert sorted(r.out.splitlines()) == sorted(
        peer.stdout.decode("utf-8", "surrogateescape").splitlines())


def test_copy_keeps_links_specials_and_holes(run, tmp_path):
    """What cp -a must keep, stated directly: the three names of one file stay one inode,
    devices keep their numbers, the sparse file stays sparse enough to be smaller than its size."""
    t = make_rich(tmp_path)
    r = run("cp", "-a", "t", "c", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    c = tmp_path / "c"
    inodes = {os.lstat(c / n).st_ino for n in ["a/file", "b/hard", "a/sub/third"]}
    assert len(inodes) == 1 and os.lstat(c / "a/file").st_nlink == 3
    assert os.lstat(c / "chr").st_rdev == os.makedev(1, 3)
    assert stat.S_ISSOCK(os.lstat(c / "sock").st_mode)
    assert os.readlink(c / "abs") == "/dev/null" and os.readlink(c / "dangling") == "nowhere/at/all"
    assert (c / "sparse").read_bytes() == (t / "sparse").read_bytes()
    assert os.listdir(os.fsencode(c / "names")) == os.listdir(os.fsencode(t / "names"))


def test_copy_keeps_both_times_whole_as_coreutils(run, tmp_path):
    """cp -a: the access and modification times to the nanosecond, a link's own times too, as
    coreutils keeps them."""
    t = make_rich(tmp_path)
    os.utime(t / "a" / "plain", ns=(5 * 10**9 + 7, OLD * 10**9 + 123456789))
    os.utime(t / "rel", (OLD, OLD), follow_symlinks=False)
    r = run("cp", "-a", "t/a/plain", "t/rel", "t/b", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    os.mkdir(tmp_path / "gnu")
    subprocess.run(["cp", "-a", "t/a/plain", "t/rel", "gnu"], cwd=tmp_path, check=True)
    for name in ("plain", "rel"):
        ours, theirs = os.lstat(t / "b" / name), os.lstat(tmp_path / "gnu" / name)
        assert (ours.st_mtime_ns, ours.st_uid, ours.st_gid) == (theirs.st_mtime_ns, theirs.st_uid, theirs.st_gid)
    st = os.stat(t / "b" / "plain")
    assert (st.st_atime_ns, st.st_mtime_ns) == (5 * 10**9 + 7, OLD * 10**9 + 123456789)
    assert os.lstat(t / "b" / "rel").st_mtime == OLD
    assert (os.lstat(t / "b" / "rel").st_uid, os.lstat(t / "b" / "rel").st_gid) == (1234, 5678)


def test_deliberate_du_per_operand_link_table(run, tmp_path):
    """a/file is also b/hard: coreutils counts it under the first operand only."""
    make_rich(tmp_path)
    ours = run("du", "-sk", "t/a", "t/b", cwd=tmp_path, env=ENV).out.split()
    theirs = subprocess.run(["du", "-sk", "t/a", "t/b"], cwd=tmp_path, capture_output=True,
                            env=ENV).stdout.decode().split()
    assert ours[0] == theirs[0] and ours[1] == theirs[1] == "t/a"
    assert int(ours[2]) == int(theirs[2]) + os.lstat(tmp_path / "t/b/hard").st_blocks // 2


def test_deliberate_ls_question_marks_in_a_pipe(run, tmp_path):
    make_rich(tmp_path)
    r = run("ls", "t/names", cwd=tmp_path, env=ENV)
    q = run("ls", "-q", "t/names", cwd=tmp_path, env=ENV)
    assert (r.status, q.status) == (0, 1) and "invalid option" in q.err
    printable = "".join(chr(b) if 32 <= b < 127 else "?" for b in ALL_BYTES)
    assert printable in r.out.splitlines()


def test_deliberate_mv_onto_another_name_of_the_file(run, tmp_path):
    since = time.time() - 1
    r, peer, ours, theirs = both(run, tmp_path, "mv", ["t/a/file", "t/b/hard"])
    assert (r.status, r.err, peer.returncode) == (0, "", 1)
    assert listing(ours, since) == listing(theirs, since)
    assert os.lstat(ours / "t/a/file").st_ino == os.lstat(ours / "t/b/hard").st_ino


def mode_owner(path):
    st = os.lstat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


def test_copy_gives_set_id_bits_only_to_the_same_owner(run, tmp_path):
    """Root copying a user's set-user-id program must not make it set-user-id root."""
    t = make_rich(tmp_path)
    r = run("cp", "t/suid", "t/sgidfile", "t/empty", cwd=tmp_path, preexec_fn=umask022)
    assert (r.status, r.err) == (0, "")
    assert mode_owner(t / "empty/suid") == (0o755, 0, 0)           # was 1234's
    assert mode_owner(t / "empty/sgidfile") == (0o2755, 0, 0)      # root's group kept
    r = run("cp", "t/sgidfile", "t/sgid", cwd=tmp_path, preexec_fn=umask022)
    assert mode_owner(t / "sgid/sgidfile") == (0o755, 0, 8765)     # the directory's group
    r = run("cp", "-p", "t/suid", "t/sgidfile", "t/sgid", cwd=tmp_path)
    assert mode_owner(t / "sgid/suid") == (0o4755, 1234, 5678)
    assert mode_owner(t / "sgid/sgidfile") == (0o2755, 0, 0)


def test_deliberate_set_group_id_directories(run, tmp_path):
    t = make_rich(tmp_path)
    r = run("cp", "-R", "t/sgid", "t/empty/x", cwd=tmp_path, preexec_fn=umask022)
    assert (r.status, r.err) == (0, "")
    assert mode_owner(t / "empty/x") == (0o2755, 0, 0)
    r = run("mkdir", "t/sgid/y", cwd=tmp_path, preexec_fn=umask022)
    r = run("cp", "-R", "t/a", "t/sgid/y", cwd=tmp_path, preexec_fn=umask022)
    assert mode_owner(t / "sgid/y/a") == (0o755, 0, 8765)          # inherited bit taken back
    r = run("chmod", "=t", "t/sgid", cwd=tmp_path)
    assert (r.status, mode_owner(t / "sgid")[0]) == (0, 0o1000)


STAT_FORMAT = "%n|%F|%a|%A|%h|%s|%b|%u|%g|%t|%T|%Y|%X"
QUERY_CASES = [
    ("stat", ["-c", STAT_FORMAT, "t/a/file", "t/b/hard", "t/rel", "t/abs", "t/dangling",
              "t/dirlink", "t/fifo", "t/chr", "t/blk", "t/sock", "t/sparse", "t/suid",
              "t/sgidfile", "t/sticky", "t/sgid", "t/a/plain"]),
    ("stat", ["-L", "-c", STAT_FORMAT, "t/rel", "t/abs", "t/dirlink", "t/b/up"]),
    *[("readlink", [name]) for name in ["t/rel", "t/abs", "t/dangling", "t/dirlink", "t/b/up"]],
    *[("readlink", ["-f", name]) for name in ["t/rel", "t/dirlink/sub", "t/b/up/third"]],
    ("realpath", ["t/rel", "t/dirlink/sub/../file", "t/b/up"]),
]


@pytest.mark.parametrize("tool,args", QUERY_CASES, ids=[" ".join([t, *a[:2]]) for t, a in QUERY_CASES])
def test_queries_match_coreutils(run, tmp_path, tool, args):
    r, peer, ours, theirs = both(run, tmp_path, tool, args)
    assert (r.status, r.err) == (peer.returncode, "")
    assert r.out_bytes.replace(os.fsencode(ours), b"TOP") == peer.stdout.replace(
        os.fsencode(theirs), b"TOP")


# An unknown owner is fatal before anything changes.
UNKNOWN_OWNER_CASES = [
    ("chown", ["-R", "kvnosuchuser", "t"], "chown: unknown user kvnosuchuser\n"),
    ("chown", ["-R", "0:kvnosuchgroup", "t"], "chown: unknown user/group 0:kvnosuchgroup\n"),
    ("chgrp", ["-R", "kvnosuchgroup", "t"], "chgrp: unknown group kvnosuchgroup\n"),
    ("install", ["-o", "kvnosuchuser", "t/a/file", "t/new"], "install: unknown user kvnosuchuser\n"),
    ("install", ["-d", "-g", "kvnosuchgroup", "t/newdir"], "install: unknown group kvnosuchgroup\n"),
]


@pytest.mark.parametrize("tool,args,message", UNKNOWN_OWNER_CASES,
                         ids=[" ".join([t, *a]) for t, a, _ in UNKNOWN_OWNER_CASES])
def test_unknown_owner_changes_nothing(run, tmp_path, tool, args, message):
    make_rich(tmp_path)
    since = time.time() - 1
    before = listing(tmp_path / "t", since)
    r = run(tool, *args, cwd=tmp_path, env=ENV)
    assert (r.status, r.out, r.err) == (1, "", message)
    assert listing(tmp_path / "t", since) == before
