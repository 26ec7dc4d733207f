"""POSIX behaviours of rename at the longest path and of chown, run as the same
steps over a tmpfs reference and over a view of a tmpfs source: each step's
answer in the view must be the reference's."""
import contextlib
import errno
import os
import socket
import stat
import time
from pathlib import Path

import pytest

from test_hostile import errno_of

PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
NAME_MAX = 255


@pytest.fixture
def pair(source_factory, vantreel_mount):
    """(reference, view): a tmpfs and a view of another tmpfs."""
    reference = source_factory("native")
    source = source_factory("native")
    view = vantreel_mount(source, fuse_opts=("-o", "allow_other"))
    return reference, view


def as_user(uid, gids, fn):
    """fn() in a child with that identity: its errno (0 on success)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            os.close(r)
            os.setgroups(gids)
            os.setgid(gids[0])
            os.setuid(uid)
            code = errno_of(fn)
        finally:
            os.write(w, bytes([code]))
            os._exit(0)
    os.close(w)
    got = os.read(r, 1)
    os.close(r)
    os.waitpid(pid, 0)
    assert got, "the child gave no answer"
    return got[0]


# --- rename at the longest path -----------------------------------------

def longest_path(base, name_max=NAME_MAX):
    """A relative path of PATH_MAX - 1 characters below base, of NAME_MAX-long
    components; its directories are made."""
    parts, length, i = [], 0, 0
    while True:
        left = PATH_MAX - 1 - length - (1 if parts else 0)
        if left <= name_max:
            parts.append("f" * left)
            break
        parts.append(chr(ord("a") + i % 26) * name_max)
        length += name_max + (1 if len(parts) > 1 else 0)
        i += 1
    fd = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for p in parts[:-1]:
            os.mkdir(p, dir_fd=fd)
            new = os.open(p, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = new
    finally:
        os.close(fd)
    path = "/".join(parts)
    assert len(path) == PATH_MAX - 1
    return path


def make(kind, path):
    if kind == "file":
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    elif kind == "dir":
        os.mkdir(path, 0o755)
    else:
        os.symlink("somewhere", path)


def remove(kind, path):
    (os.rmdir if kind == "dir" else os.unlink)(path)


@contextlib.contextmanager
def working_in(path):
    """Relative names: other users cannot pass the test's private directories."""
    cwd = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(cwd)


def rename_longest_steps(base, kind):
    """The answers of each step, relative to base."""
    with working_in(base):
        return run_rename_longest_steps(kind)


def run_rename_longest_steps(kind):
    nx = longest_path(".")
    nxx = nx + "x"
    steps = [
        ("make at the longest path", lambda: make(kind, nx)),
        ("rename from it", lambda: os.rename(nx, "n0")),
        ("rename onto it", lambda: os.rename("n0", nx)),
        ("lstat it", lambda: os.lstat(nx)),
        ("remove it", lambda: remove(kind, nx)),
        ("make a short name", lambda: make(kind, "n0")),
        ("rename onto a path too long", lambda: os.rename("n0", nxx)),
        ("remove the short name", lambda: remove(kind, "n0")),
        ("rename from a path too long", lambda: os.rename(nxx, "n0")),
    ]
    return [(what, errno_of(fn)) for what, fn in steps]


@pytest.mark.parametrize("kind", ["file", "dir", "symlink"])
def test_rename_at_the_longest_path(pair, kind):
    reference, view = pair
    want = rename_longest_steps(reference, kind)
    got = rename_longest_steps(view, kind)
    assert want[0][1] == 0 and want[-1][1] == errno.ENAMETOOLONG
    assert got == want


# --- chown --------------------------------------------------------------

KINDS = ["regular", "dir", "fifo", "block", "char", "socket", "symlink"]
U, G1, G2, G3 = 65534, 65533, 65532, 65531


def make_kind(kind, path):
    if kind == "regular":
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    elif kind == "dir":
        os.mkdir(path, 0o755)
    elif kind == "fifo":
        os.mkfifo(path, 0o644)
    elif kind == "block":
        os.mknod(path, stat.S_IFBLK | 0o644, os.makedev(1, 2))
    elif kind == "char":
        os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 2))
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX)
        try:
            s.bind(str(path))
        finally:
            s.close()
        os.chmod(path, 0o644)
    else:
        os.symlink("nowhere", path)


def owner(path, follow=False):
    st = os.stat(path) if follow else os.lstat(path)
    return st.st_uid, st.st_gid


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def ctime_moves(path, change):
    """Whether change() moves path's change time."""
    before = os.lstat(path).st_ctime_ns
    time.sleep(0.03)
    res = change()
    return res, os.lstat(path).st_ctime_ns > before


def chown_steps(base, kind):
    with working_in(base):
        return run_chown_steps(kind)


def run_chown_steps(kind):
    n0, n1 = Path(f"{kind}0"), Path(f"{kind}1")
    chown = os.lchown if kind == "symlink" else os.chown
    out = []

    def step(what, value):
        out.append((what, value))

    make_kind(kind, n0)
    step("root gives away", (errno_of(lambda: chown(n0, 123, 456)), owner(n0)))
    step("root takes back", (errno_of(lambda: chown(n0, 0, 0)), owner(n0)))
    if kind != "symlink":
        os.symlink(n0.name, n1)
        step("chown through a symlink", (errno_of(lambda: os.chown(n1, 123, 456)),
                                         owner(n1, True), owner(n1)))
        step("lchown of the symlink", (errno_of(lambda: os.lchown(n1, 135, 579)),
                                       owner(n1, True), owner(n1)))
        os.unlink(n1)
    chown(n0, U, G1)
    step("owner to a group of his", (as_user(U, [G2, G3], lambda: chown(n0, -1, G2)), owner(n0)))
    step("owner to his own user and a group of his",
         (as_user(U, [G2, G3], lambda: chown(n0, U, G3)), owner(n0)))
    step("owner to a group not his", (as_user(U, [G2], lambda: chown(n0, -1, G1)), owner(n0)))
    step("other user to another owner", (as_user(G1, [G1], lambda: chown(n0, G1, -1)), owner(n0)))
    step("other user, nothing asked", (as_user(G1, [G1], lambda: chown(n0, -1, -1)), owner(n0)))
    if kind != "symlink":
        # Set-id bits: root may keep them; the owner's change removes them
        # from a non-directory, except where nothing is changed.
        chown(n0, U, G1)
        os.chmod(n0, 0o6555)
        step("root's change, set-id bits", (errno_of(lambda: chown(n0, G2, G3)), mode(n0) in (0o6555, 0o555)))
        chown(n0, U, G1)
        os.chmod(n0, 0o6555)
        step("owner's change of both, set-id bits", (as_user(U, [G1, G2], lambda: chown(n0, U, G2)),
                                                     owner(n0), mode(n0)))
        os.chmod(n0, 0o6555)
        step("owner's change of the group, set-id bits",
             (as_user(U, [G1, G2], lambda: chown(n0, -1, G1)), owner(n0), mode(n0)))
        os.chmod(n0, 0o6555)
        step("owner's empty change, set-id bits", (as_user(U, [G1, G2], lambda: chown(n0, -1, -1)),
                                                   owner(n0), mode(n0) in (0o6555, 0o555)))
    # A successful change moves the change time, even to the same owner; a refused one does not.
    chown(n0, 0, 0)
    step("root's change, ctime", ctime_moves(n0, lambda: errno_of(lambda: chown(n0, U, U))))
    step("root's change to the same owner, ctime", ctime_moves(n0, lambda: errno_of(lambda: chown(n0, U, U))))
    step("owner's change to the same owner, ctime",
         ctime_moves(n0, lambda: as_user(U, [U], lambda: chown(n0, U, U))))
    step("owner's change of the group to his own, ctime",
         ctime_moves(n0, lambda: as_user(U, [U], lambda: chown(n0, -1, U))))
    # Both -1: the times need not move, and libfuse hands no such change on.
    step("owner's empty change", ctime_moves(n0, lambda: as_user(U, [U], lambda: chown(n0, -1, -1)))[0])
    step("refused change, ctime", ctime_moves(n0, lambda: as_user(G1, [G1], lambda: chown(n0, G1, G1))))
    return out


@pytest.mark.parametrize("kind", KINDS)
def test_chown_answers_as_the_reference(pair, kind):
    reference, view = pair
    want = chown_steps(reference, kind)
    got = chown_steps(view, kind)
    assert dict(want)["owner's change to the same owner, ctime"] == (0, True)
    assert dict(want)["refused change, ctime"] == (errno.EPERM, False)
    wrong = [f"{w[0]}: {g[1]} (reference {w[1]})" for w, g in zip(want, got) if w != g]
    assert not wrong, "\n".join(wrong)


def test_longest_path_below_the_view_root_is_refused_whole(pair):
    """Paths reach the source whole, with the directories above the caller's: below the view's
    root, the longest relative path is longer than the source takes. Refused, nothing made."""
    reference, view = pair
    (view / "sub").mkdir()
    with working_in(view / "sub"):
        nx = longest_path(".")
        assert errno_of(lambda: make("file", nx)) == errno.ENAMETOOLONG
        assert os.listdir(os.path.dirname(nx)) == []
        short = nx[:-(len("/sub") + 1)]   # fits again once the prefix is counted
        make("file", short)
        assert os.path.isfile(short)
