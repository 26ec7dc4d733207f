"""Process 1 of the switch_root tests' PID namespace (a private mount namespace too).

Builds an old root on a tmpfs (or, for "notmpfs", a bind of a directory of the machine's own
filesystem) with a new root mounted inside it, makes it the root with korvane pivot_root, then
runs korvane switch_root as process 1 of a nested PID namespace that shares the mount namespace:
this process stays to look at what is left of the old root, and writes its findings to
REPORT/result (a directory of the test's, bound in on another filesystem).

argv: MODE KORVANE REPORT [SWITCH_ROOT ARGS...]
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REC, MNT_DETACH, CLONE_NEWPID = 0x1000, 0x4000, 2, 0x20000000


def check(rc, what):
    if rc != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), what)


def mount(source, target, fstype=None, flags=0):
    check(libc.mount(source.encode(), target.encode(), fstype.encode() if fstype else None, flags, None),
          target)


def copy_program(binary, root):
    """The binary at /bin/korvane of root, with the libraries a dynamic build needs."""
    os.makedirs(f"{root}/bin", exist_ok=True)
    shutil.copy(binary, f"{root}/bin/korvane")
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        path = parts[2] if "=>" in parts and len(parts) > 2 else parts[0]
        if path.startswith("/"):
            os.makedirs(root + os.path.dirname(path), exist_ok=True)
            shutil.copy(path, root + path)


def tree(top):
    """Every name under top on top's own filesystem (mount points named, not entered)."""
    dev = os.lstat(top).st_dev
    found = []
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(d, name), top))
        # the report directory may share the old root's filesystem (the "notmpfs" root)
        dirs[:] = [n for n in dirs if os.lstat(os.path.join(d, n)).st_dev == dev and
                   not (d == top and n == "report")]
    return sorted(found)


def main():
    mode, korvane, report = sys.argv[1:4]
    switch_args = sys.argv[4:]
    base = os.path.dirname(report)
    root = f"{base}/root"
    os.makedirs(root, exist_ok=True)
    if mode == "notmpfs":
        mount(root, root, None, MS_BIND)
    else:
        mount("kv-oldroot", root, "tmpfs")
    with open(f"{root}/init", "w") as f:
        f.write("the initramfs init\n")
    for d in ("etc", "deep/a/b/c", "report", "other", "new"):
        os.makedirs(f"{root}/{d}")
    for name in ("etc/fstab", "deep/a/b/c/file", "deep/a/top"):
        with open(f"{root}/{name}", "w") as f:
            f.write("x\n")
    os.symlink(report, f"{root}/outside-link")  # a link out of the root is removed, not followed
    os.mkfifo(f"{root}/fifo")
    copy_program(korvane, root)
    mount(report, f"{root}/report", None, MS_BIND)
    mount("kv-other", f"{root}/other", "tmpfs")
    with open(f"{root}/other/stays", "w") as f:
        f.write("another filesystem\n")
    mount("kv-newroot", f"{root}/new", "tmpfs")
    copy_program(korvane, f"{root}/new")
    os.makedirs(f"{root}/new/report")
    os.makedirs(f"{root}/new/dev")
    mount(report, f"{root}/new/report", None, MS_BIND)
    # as an initramfs hands over /proc (a sanitizer build's runtime needs it)
    os.makedirs(f"{root}/new/proc")
    mount("proc", f"{root}/new/proc", "proc")
    if "-c" in switch_args:
        os.mknod(f"{root}/new/dev/console", 0o20666, os.makedev(1, 3))  # /dev/null will do
    if mode == "noinit":
        os.unlink(f"{root}/init")

    os.chdir(root)
    os.mkdir("old")
    r = subprocess.run(["./bin/korvane", "pivot_root", ".", "old"], capture_output=True)
    if r.returncode:
        raise SystemExit(f"pivot_root failed: {r.stderr!r}")
    os.chdir("/")
    check(libc.umount2(b"/old", MNT_DETACH), "/old")
    os.rmdir("/old")
    before = tree("/")

    if mode != "notpid1":
        check(libc.unshare(CLONE_NEWPID), "unshare")
    err_path = "/report/switch.err"
    pid = os.fork()
    if pid == 0:
        fd = os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(fd, 2)
        os.execv("/bin/korvane", ["switch_root", *switch_args])
    _, status = os.waitpid(pid, 0)
    result = {
        "status": os.waitstatus_to_exitcode(status),
        "stderr": open(err_path).read(),
        "before": before,
        "after": tree("/"),
        "other": sorted(os.listdir("/other")),
    }
    with open("/report/result", "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
