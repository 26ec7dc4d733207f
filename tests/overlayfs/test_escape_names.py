"""A name spelling the daemon's own escape of another name (a%(3A)b for a:b)
names nothing: every operation that takes it answers ENOENT, those that would
make it EINVAL, and the stored object it spells is left as it was."""
import errno
import os
import stat

from test_hostile import errno_of

ENOENT, EINVAL = errno.ENOENT, errno.EINVAL
FILE, DIR, LINK, OTHER = "a:b", "d:e", "s:t", "other"
E_FILE, E_DIR, E_LINK = "a%(3A)b", "d%(3A)e", "s%(3A)t"


def xattr_set(p):
    os.setxattr(p, "user.k", b"v", follow_symlinks=False)


# (operation, call on the directory n, errno wanted)
CASES = [
    ("lookup", lambda n: os.lstat(n / E_FILE), ENOENT),
    ("getattr", lambda n: os.stat(n / E_FILE), ENOENT),
    ("open for reading", lambda n: os.open(n / E_FILE, os.O_RDONLY), ENOENT),
    ("open for writing", lambda n: os.open(n / E_FILE, os.O_WRONLY | os.O_TRUNC), ENOENT),
    ("create", lambda n: os.open(n / E_FILE, os.O_WRONLY | os.O_CREAT, 0o600), EINVAL),
    ("exclusive create", lambda n: os.open(n / E_FILE, os.O_WRONLY | os.O_CREAT | os.O_EXCL), EINVAL),
    ("unlink", lambda n: os.unlink(n / E_FILE), ENOENT),
    ("unlink of a link", lambda n: os.unlink(n / E_LINK), ENOENT),
    ("rmdir", lambda n: os.rmdir(n / E_DIR), ENOENT),
    ("readdir", lambda n: os.listdir(n / E_DIR), ENOENT),
    ("name below", lambda n: os.stat(n / E_DIR / "x"), ENOENT),
    ("create below", lambda n: os.open(n / E_DIR / "x", os.O_WRONLY | os.O_CREAT, 0o600), ENOENT),
    ("rename from", lambda n: os.rename(n / E_FILE, n / "zz"), ENOENT),
    ("rename of a directory from", lambda n: os.rename(n / E_DIR, n / "zz"), ENOENT),
    ("rename onto", lambda n: os.rename(n / OTHER, n / E_FILE), EINVAL),
    ("rename of a directory onto", lambda n: os.rename(n / DIR, n / E_FILE), EINVAL),
    ("link from", lambda n: os.link(n / E_FILE, n / "zz"), ENOENT),
    ("link onto", lambda n: os.link(n / OTHER, n / E_FILE), EINVAL),
    ("symlink name", lambda n: os.symlink("x", n / E_FILE), EINVAL),
    ("mkdir", lambda n: os.mkdir(n / E_DIR), EINVAL),
    ("mknod", lambda n: os.mkfifo(n / E_FILE), EINVAL),
    ("truncate", lambda n: os.truncate(n / E_FILE, 0), ENOENT),
    ("chmod", lambda n: os.chmod(n / E_FILE, 0o777), ENOENT),
    ("chmod of a directory", lambda n: os.chmod(n / E_DIR, 0o777), ENOENT),
    ("chown", lambda n: os.chown(n / E_FILE, 0, 0), ENOENT),
    ("lchown", lambda n: os.lchown(n / E_LINK, 4321, 4321), ENOENT),
    ("utimens", lambda n: os.utime(n / E_FILE, (0, 0)), ENOENT),
    ("setxattr", lambda n: xattr_set(n / E_FILE), ENOENT),
    ("getxattr", lambda n: os.getxattr(n / E_FILE, "user.k"), ENOENT),
    ("listxattr", lambda n: os.listxattr(n / E_FILE), ENOENT),
    ("removexattr", lambda n: os.removexattr(n / E_FILE, "user.k"), ENOENT),
    ("readlink", lambda n: os.readlink(n / E_LINK), ENOENT),
]


def state(n):
    """Everything about the stored objects that an operation could change."""
    def attrs(name):
        st = os.lstat(n / name)
        return (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                st.st_nlink, st.st_size, int(st.st_mtime))

    def get(fn):
        try:
            return fn()
        except OSError as exc:
            return f"errno {exc.errno}"
    return {"names": get(lambda: sorted(os.listdir(n))), "file": get((n / FILE).read_bytes),
            "link": get(lambda: os.readlink(n / LINK)), "dir": get(lambda: os.listdir(n / DIR)),
            **{name: get(lambda: attrs(name)) for name in (FILE, DIR, LINK, OTHER)}}


def populate(n):
    n.mkdir()
    (n / FILE).write_bytes(b"two")
    os.chmod(n / FILE, 0o640)
    os.chown(n / FILE, 1234, 5678)
    (n / DIR).mkdir(0o750)
    os.chown(n / DIR, 1234, 5678)
    os.symlink(FILE, n / LINK)
    (n / OTHER).write_bytes(b"other")


def test_escape_names_name_nothing(view):
    wrong = []
    for i, (what, call, want) in enumerate(CASES):
        n = view.mnt / f"n{i}"
        populate(n)
        before = state(n)
        assert before["names"] == sorted([FILE, DIR, LINK, OTHER])
        assert before[FILE][1:4] == (0o640, 1234, 5678) and before["file"] == b"two"
        assert before["link"] == FILE
        got = errno_of(lambda: call(n))
        after = state(n)
        if got != want or after != before:
            changed = {k: (before[k], after[k]) for k in before if before[k] != after[k]}
            wrong.append(f"{what}: errno {got} (wanted {want}), changed {changed}")
    assert not wrong, "\n".join(wrong)
    # The stored names themselves still answer.
    n = view.mnt / "n0"
    os.rename(n / FILE, n / "c:d")
    assert (n / "c:d").read_bytes() == b"two"
    assert sorted(os.listdir(n)) == sorted(["c:d", DIR, LINK, OTHER])
