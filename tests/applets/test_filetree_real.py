"""The file tools on real filesystems and as an ordinary user.

- A full 64 KiB tmpfs in a private mount namespace: cp and mv report, exit 1 and keep the source.
- A loop-mounted ext4 image: cp -a and mv from another filesystem give the tree coreutils gives.
- As uid 65534 through setpriv: chown refused, chgrp to the user's own group, rm of a
  write-protected file from a pipe (no question) and on a terminal (asked), an unreadable
  directory for rm and du (du leaves such a directory's line out, as decided; coreutils
  prints it).
"""
import os
import shutil
import subprocess
import time

import pytest

from kvtest import as_ordinary_user
from test_filetree_rich import ENV, listing, make_rich


def need_root_and_unshare():
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter")):
        pytest.skip("a private mount namespace needs root, unshare and nsenter")


class Mounts:
    """A private mount namespace held by a process while the test runs; `script` mounts
    what the test needs. path(p) is p as seen inside, from outside (through the holder's
    /proc/PID/root); run(argv) runs a command inside."""

    def __init__(self, cwd, script):
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
             script + "\necho ready\nexec cat >/dev/null\n"],
            cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.holder.stdout.readline() != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.wait()
            pytest.skip(f"cannot mount here: {err.strip()}")

    def path(self, p):
        return type(p)(f"/proc/{self.holder.pid}/root/{str(p).lstrip('/')}")

    def run(self, *argv, cwd):
        proc = subprocess.run(["nsenter", f"--target={self.holder.pid}", "--mount",
                               f"--wdns={cwd}", "--", *map(str, argv)], capture_output=True,
                              env=ENV, timeout=60)
        return proc.returncode, proc.stderr.decode("utf-8", "surrogateescape")

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=30)
        self.holder.stdout.close()
        self.holder.stderr.close()


@pytest.fixture
def mounts():
    need_root_and_unshare()
    made = []

    def make(cwd, script):
        made.append(Mounts(cwd, script))
        return made[-1]
    yield make
    for m in made:
        m.close()


def digest_of(paths):
    import hashlib
    h = hashlib.sha256()
    for p in paths:
        h.update(open(p, "rb").read())
    return h.hexdigest()


# (command, sources): each must fail on the full filesystem and keep every source whole
FULL_CASES = [
    (["cp", "a/big", "full/big"], ["a/big"]),
    (["cp", "-a", "a/t", "full/t"], ["a/t/big", "a/t/small"]),
    (["cp", "-R", "a/big", "a/t", "full"], ["a/big", "a/t/big"]),
    (["mv", "a/big", "full/big"], ["a/big"]),
    (["mv", "a/big", "a/t", "full"], ["a/big", "a/t/big", "a/t/small"]),
]


@pytest.mark.parametrize("argv,sources", FULL_CASES, ids=[" ".join(c[0]) for c in FULL_CASES])
def test_full_filesystem_keeps_the_source(mounts, korvane_path, tmp_path, argv, sources):
    (tmp_path / "a").mkdir()
    (tmp_path / "full").mkdir()
    m = mounts(tmp_path, "mount -t tmpfs -o size=4m none a\n"
                         "mount -t tmpfs -o size=64k none full\n")
    a = m.path(tmp_path / "a")
    (a / "t").mkdir()
    for name, size in [("big", 200000), ("t/big", 100000), ("t/small", 10)]:
        (a / name).write_bytes(os.urandom(size))
    before = digest_of([m.path(tmp_path / s) for s in sources])
    status, err = m.run(korvane_path, *argv, cwd=tmp_path)
    assert status == 1 and err.startswith(f"{argv[0]}: "), err
    assert "No space left on device" in err
    assert digest_of([m.path(tmp_path / s) for s in sources]) == before


def ext4_image(tmp_path):
    if not shutil.which("mkfs.ext4") or not os.path.exists("/dev/loop-control"):
        pytest.skip("needs mkfs.ext4 (e2fsprogs) and loop devices")
    image = tmp_path / "img"
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], check=True, capture_output=True)
    (tmp_path / "e").mkdir()
    return "mount -o loop img e || { echo no loop mount >&2; exit 1; }\n"


@pytest.mark.parametrize("tool,args", [
    ("cp", ["-a"]),
    ("cp", ["-RP"]),
    ("mv", []),     # across filesystems: a copy with everything kept, then the removal
])
def test_onto_a_loop_mounted_ext4(mounts, korvane_path, tmp_path, tool, args):
    """From the test's directory to another filesystem, korvane and coreutils side by side."""
    m = mounts(tmp_path, ext4_image(tmp_path))
    since = time.time() - 1
    for side in ("ours", "theirs"):
        t = make_rich(tmp_path / side)
        if "-p" not in args and "-a" not in args:
            # set-id bits without -p differ on purpose (test_filetree_rich)
            os.chmod(t / "sgid", 0o775)
            os.chmod(t / "sgidfile", 0o755)
    ours = m.run(korvane_path, tool, *args, "ours/t", "e/ours", cwd=tmp_path)
    theirs = m.run(f"/usr/bin/{tool}", *args, *(["--preserve=links"] if args == ["-RP"] else []),
                   "theirs/t", "e/theirs", cwd=tmp_path)
    assert ours == (0, "") and theirs[0] == 0, (ours, theirs)
    e = m.path(tmp_path / "e")
    assert listing(e / "ours", since, link_times=False) == listing(e / "theirs", since,
                                                                   link_times=False)
    assert os.path.exists(tmp_path / "ours/t") == (tool == "cp")


# ---- as an ordinary user ----

def owned_by_user(path):
    os.chown(path, 65534, 65534)
    return path


@pytest.fixture
def user_tree(open_tmp_path):
    """open_tmp_path/{mine, theirs (root's, 0644), ro (mine, 0444), closed/{f} (mine, 0300)}."""
    d = open_tmp_path
    (d / "mine").write_text("m")
    (d / "theirs").write_text("t")
    (d / "ro").write_text("r")
    (d / "closed").mkdir()
    (d / "closed" / "f").write_text("f")
    for p in ["mine", "ro", "closed/f", "closed"]:
        owned_by_user(d / p)
    os.chmod(d / "ro", 0o444)
    os.chmod(d / "closed", 0o300)
    owned_by_user(d)     # the user may remove names here
    return d


def test_user_chown_and_chgrp(run_as_user, user_tree):
    r = run_as_user("chown", "0", "mine")
    assert (r.status, r.err) == (1, "chown: mine: Operation not permitted\n")
    r = run_as_user("chown", "65534:65534", "theirs")
    assert (r.status, r.err) == (1, "chown: theirs: Operation not permitted\n")
    assert os.stat(user_tree / "theirs").st_uid == 0
    os.chown(user_tree / "mine", 65534, 0)
    r = run_as_user("chgrp", "65534", "mine")                 # the user's own group
    assert (r.status, r.err) == (0, "")
    assert (os.stat(user_tree / "mine").st_uid, os.stat(user_tree / "mine").st_gid) == (65534, 65534)
    r = run_as_user("chgrp", "0", "mine")                     # a group the user is not in
    assert r.status == 1 and os.stat(user_tree / "mine").st_gid == 65534


def test_user_rm_of_a_write_protected_file_from_a_pipe(run_as_user, user_tree):
    r = run_as_user("rm", "ro", stdin=b"n\n")
    assert (r.status, r.out, r.err) == (0, "", "")
    assert not (user_tree / "ro").exists()
    os.mkdir(user_tree / "dir")
    (user_tree / "dir" / "ro").write_text("r")
    for p in ["dir", "dir/ro"]:
        owned_by_user(user_tree / p)
    os.chmod(user_tree / "dir" / "ro", 0o444)
    r = run_as_user("rm", "-r", "dir", stdin=b"n\n")
    assert (r.status, r.out, r.err) == (0, "", "")
    assert not (user_tree / "dir").exists()


def test_user_rm_of_a_write_protected_file_on_a_terminal(korvane_path, pty_term, user_tree):
    if os.geteuid() != 0:
        pytest.skip("running as an ordinary user needs root to switch ids")
    os.mkdir(user_tree / "dir")
    shutil.copy(user_tree / "ro", user_tree / "dir" / "ro")
    os.chmod(user_tree / "dir" / "ro", 0o444)
    owned_by_user(user_tree / "dir")
    owned_by_user(user_tree / "dir" / "ro")
    term = pty_term(as_ordinary_user([str(korvane_path), "rm", "ro"]), cwd=user_tree)
    term.expect("rm: remove 'ro'? ")
    term.send("n\n")
    assert term.finish()[0] == 0
    assert (user_tree / "ro").exists()
    # the same question for an entry met in a walk, which takes the quick way otherwise
    term = pty_term(as_ordinary_user([str(korvane_path), "rm", "-r", "dir"]), cwd=user_tree)
    term.expect("rm: remove 'dir/ro'? ")
    term.send("y\n")
    assert term.finish()[0] == 0
    assert not (user_tree / "dir").exists()


def test_user_unreadable_directory(run_as_user, user_tree):
    r = run_as_user("rm", "-r", "closed")
    assert (r.status, r.err) == (1, "rm: can't open 'closed': Permission denied\n")
    assert os.path.isdir(user_tree / "closed")
    # its own size counts in the parent's, but the directory that could not be read is not
    # printed (coreutils prints it)
    r = run_as_user("du", ".")
    peer = subprocess.run(as_ordinary_user(["du", "."]), cwd=user_tree, capture_output=True,
                          env=ENV)
    assert (r.status, r.err) == (1, "du: can't open './closed': Permission denied\n")
    theirs = peer.stdout.decode().splitlines()
    assert peer.returncode == 1 and f"{os.lstat(user_tree / 'closed').st_blocks // 2}\t./closed" in theirs
    assert r.out.splitlines() == [line for line in theirs if not line.endswith("\t./closed")]
    assert (user_tree / "closed" / "f").stat().st_uid == 65534
