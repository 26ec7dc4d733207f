"""Source directories for the vantreel tests, on three kinds of filesystem.

`source_factory(kind)` returns a pathlib.Path of an empty directory:

- "native":   a fresh tmpfs (a plain temporary directory when tmpfs cannot be
              mounted): owners, modes, links and symbolic links all work.
- "vfatlike": a fakevfat mount (tests/overlayfs/fakevfat) over a temporary
              backing directory: no owners or modes, no links, no forbidden
              characters in names, no xattrs.
- "exfat":    the distribution's exfat-fuse on an exFAT image made by
              mkfs.exfat and attached to a loop device.

Keyword arguments: size_mb (tmpfs and exfat size) and options (extra -o
options for fakevfat, e.g. ("quiet",) or ("uid=1000",)).

Everything mounted is taken down at teardown on every path, each step bounded
in time (fusermount -u, umount, umount -l, abort of the FUSE connection, kill
of the daemon), so a hung filesystem cannot hang the run. A kind the machine
cannot give is skipped with the reason.

Tear-down order matters: a vantreel mount over a source must go first, so
request `source_factory` before the fixture that mounts vantreel over it.
"""
import atexit
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

__all__ = [
    "SOURCE_KINDS", "FAKEVFAT", "source_factory", "is_mounted", "wait_for_mount",
    "unmount_bounded", "stop_process", "fuse_connection", "run_racers", "fakevfat_holding",
    "await_fakevfat_holding",
]

SOURCE_KINDS = ("native", "vfatlike", "exfat")
_REPO = Path(__file__).resolve().parent.parent.parent
_BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", _REPO / "build")).resolve()
FAKEVFAT = _BUILD_DIR / "tests" / "overlayfs" / "fakevfat" / "fakevfat"

MOUNT_TIMEOUT = 30.0  # a sanitizer build on a busy machine starts slowly
STEP_TIMEOUT = 10.0
EXIT_TIMEOUT = 30.0  # for a daemon's own exit after its unmount, on a busy machine


def unescape_mountinfo(field):
    # mountinfo writes blank, tab, newline and backslash as \ooo.
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and len(field[i + 1:i + 4]) == 3 and field[i + 1:i + 4].isdigit():
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def _mount_entry(path):
    """The last mountinfo line for path as (dev "major:minor", fstype), or None.

    Read from /proc so that a hung filesystem is never touched."""
    target = os.path.abspath(str(path))
    found = None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or unescape_mountinfo(fields[4]) != target:
                continue
            sep = fields.index("-")
            found = (fields[2], fields[sep + 1])
    return found


def is_mounted(path):
    return _mount_entry(path) is not None


def _run_bounded(argv, timeout=STEP_TIMEOUT):
    """Run argv; return its exit status, or None when it had to be killed."""
    try:
        proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass  # stuck in the kernel: leave it rather than hang
        return None


def _abort_fuse_connection(dev):
    major, minor = (int(x) for x in dev.split(":"))
    conn = Path("/sys/fs/fuse/connections") / str((major << 20) | minor) / "abort"
    try:
        conn.write_text("1")
    except OSError:
        pass


FUSECTL = Path("/sys/fs/fuse/connections")


def fuse_connection(dev):
    """The control directory of the FUSE connection behind st_dev dev, or None
    (not a FUSE mount). Mounts the control filesystem where it is missing."""
    with open("/proc/mounts") as f:
        if not any(line.split()[2] == "fusectl" for line in f):
            _run_bounded(["mount", "-t", "fusectl", "fusectl", FUSECTL])
    conn = FUSECTL / str((os.major(dev) << 20) | os.minor(dev))
    return conn if (conn / "abort").exists() else None


def kernel_frames(pid):
    """Where a process waits in the kernel, read from /proc (never the mount)."""
    try:
        with open(f"/proc/{pid}/stack") as f:
            frames = [line.split()[1].split("+")[0] for line in f]
        return " < ".join(frames[:3]) or "running"
    except (OSError, IndexError):
        try:
            with open(f"/proc/{pid}/wchan") as f:
                return f.read() or "running"
        except OSError:
            return "gone"


def stop_hung(procs, conns):
    """Frees processes stuck on a hung mount: aborts the FUSE connections in
    turn until they have exited, then kills what is left. Returns the names
    of the connections aborted."""
    aborted = []
    for conn in conns:
        if conn is None or all(p.poll() is not None for p in procs):
            continue
        try:
            (conn / "abort").write_text("1")
            aborted.append(conn.name)
        except OSError:
            continue
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    for p in procs:
        if p.poll() is None:
            p.kill()
        try:
            p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pass
    return aborted


def run_racers(mnt, codes, seconds, grace=15.0):
    """Runs each python code in a process of its own, all at once, for about
    `seconds` (each sees MNT, SECONDS and OUT(value)); returns the value each
    gave OUT, None for one that gave none. A mount that stops answering is cut off and fails the test."""
    conn = fuse_connection(os.stat(mnt).st_dev)
    prelude = ("import json, os, sys, time\n"
               "MNT, SECONDS = sys.argv[1], float(sys.argv[2])\n"
               "def OUT(v):\n    print(json.dumps(v))\n")
    procs = [subprocess.Popen([sys.executable, "-c", prelude + code, str(mnt), str(seconds)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) for code in codes]
    deadline = time.monotonic() + seconds + grace
    outputs, stuck = [], []
    for i, p in enumerate(procs):
        try:
            outputs.append(p.communicate(timeout=max(0.1, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            stuck.append(i)
    if stuck:
        where = "; ".join(f"racer {i} in {kernel_frames(procs[i].pid)}" for i in stuck)
        aborted = stop_hung([procs[i] for i in stuck], [conn])
        pytest.fail(f"the mount stopped answering ({where}); aborted FUSE connection(s) "
                    f"{', '.join(aborted) or 'none'}")
    values = []
    for p, (out, err) in zip(procs, outputs):
        if p.returncode != 0:
            pytest.fail(f"racer failed: {err.decode(errors='replace')[-2000:]}")
        values.append(json.loads(out) if out.strip() else None)
    return values


def fakevfat_holding(source):
    """Whether a thread of the fakevfat process serving `source` sleeps in one of its *_delay_ms
    holds. By the system call's number (nanosleep, clock_nanosleep on x86-64), not the kernel's
    own function names, which change between versions. Self-contained: racers take its source."""
    import os
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as c:
                args = c.read().split(b"\0")
            if not args[0].endswith(b"fakevfat") or str(source).encode() not in args:
                continue
            for task in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{task}/syscall") as w:
                    if w.read().split()[0] in ("35", "230"):
                        return True
        except (OSError, ValueError, IndexError):
            pass
    return False


def await_fakevfat_holding(source, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not fakevfat_holding(source):
        if time.monotonic() > deadline:
            pytest.fail(f"fakevfat never held {what} back within {timeout} s")
        time.sleep(0.01)


def wait_for_mount(path, proc=None, timeout=MOUNT_TIMEOUT):
    """Wait until path is a mount point; False if proc died or time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if is_mounted(path):
            return True
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.02)
    return is_mounted(path)


def _process_stopped(pid):
    try:
        with open(f"/proc/{pid}/stat", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")
    except (OSError, IndexError):
        return False


def stop_process(proc, timeout=EXIT_TIMEOUT):
    if proc is None or proc.poll() is not None:
        return
    if _process_stopped(proc.pid):
        # A stopped daemon cannot exit, not even on SIGTERM, until continued.
        try:
            proc.send_signal(signal.SIGCONT)
        except OSError:
            pass
    try:
        proc.wait(timeout=timeout)
        return
    except subprocess.TimeoutExpired:
        pass
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            proc.send_signal(sig)
            proc.wait(timeout=3)
            return
        except subprocess.TimeoutExpired:
            continue
        except OSError:
            return


def unmount_bounded(path, proc=None):
    """Take the mount at path down, whatever state it is in; then end proc.

    Returns True when path is no longer a mount point."""
    entry = _mount_entry(path)
    lazy = False
    if entry is not None:
        fuse = entry[1].startswith("fuse")
        if fuse and shutil.which("fusermount"):
            _run_bounded(["fusermount", "-u", path])
        if is_mounted(path):
            _run_bounded(["umount", path])
        if is_mounted(path):
            if fuse:
                _abort_fuse_connection(entry[0])
            _run_bounded(["umount", "-l", path])
            lazy = True
    gone = not is_mounted(path)
    # After a clean unmount a FUSE daemon exits by itself; give it the time.
    # After a lazy one it serves on while anything holds the mount open.
    stop_process(proc, timeout=EXIT_TIMEOUT if gone and not lazy else 1)
    return gone


class _Cleanup:
    """Undo steps, run newest first; also at interpreter exit as a last resort."""

    def __init__(self):
        self.steps = []

    def push(self, fn, *args):
        self.steps.append((fn, args))

    def run(self):
        errors = []
        while self.steps:
            fn, args = self.steps.pop()
            try:
                fn(*args)
            except Exception as exc:  # every step runs, whatever one did
                errors.append(f"{fn.__name__}{args}: {exc!r}")
        return errors


_live = []


@atexit.register
def _cleanup_leftovers():
    for c in list(_live):
        c.run()


def _need(cond, reason):
    if not cond:
        pytest.skip(reason)


def _need_fuse():
    _need(os.path.exists("/dev/fuse") and os.access("/dev/fuse", os.R_OK | os.W_OK),
          "/dev/fuse is not usable")


def _check_unmounted(path):
    if is_mounted(path):
        raise RuntimeError(f"{path} still mounted after teardown")


def _make_native(base, cleanup, size_mb, options):
    mnt = base / "native"
    mnt.mkdir()
    if os.geteuid() == 0 and shutil.which("mount"):
        rc = _run_bounded(["mount", "-t", "tmpfs", "-o", f"size={size_mb}m,mode=0755",
                           "tmpfs", mnt])
        if rc == 0 and is_mounted(mnt):
            cleanup.push(_check_unmounted, str(mnt))
            cleanup.push(unmount_bounded, str(mnt))
            return mnt
    # No tmpfs to be had: a plain directory of the temporary filesystem.
    return mnt


def _make_vfatlike(base, cleanup, size_mb, options):
    _need_fuse()
    _need(FAKEVFAT.exists(), f"fakevfat is not built ({FAKEVFAT}; set KORVANE_BUILD_DIR)")
    backing = base / "backing"
    mnt = base / "vfat"
    backing.mkdir()
    mnt.mkdir()
    argv = [str(FAKEVFAT), str(backing), str(mnt), "-f"]
    for opt in options:
        argv += ["-o", opt]
    log = open(base / "fakevfat.log", "wb")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    log.close()
    cleanup.push(_check_unmounted, str(mnt))
    cleanup.push(unmount_bounded, str(mnt), proc)
    if not wait_for_mount(mnt, proc):
        text = (base / "fakevfat.log").read_text(errors="replace")
        pytest.fail(f"fakevfat did not mount {mnt}: {text}")
    return mnt


def _make_exfat(base, cleanup, size_mb, options):
    _need(os.geteuid() == 0, "an exFAT source needs root (loop device, mount)")
    _need_fuse()
    for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup"):
        _need(shutil.which(tool), f"{tool} is not installed")
    _need(os.path.exists("/dev/loop-control"), "no loop devices (/dev/loop-control)")
    image = base / "exfat.img"
    mnt = base / "exfat"
    mnt.mkdir()
    with open(image, "wb") as f:
        f.truncate(size_mb * 1024 * 1024)
    rc = subprocess.run(["mkfs.exfat", str(image)], capture_output=True, timeout=60)
    if rc.returncode != 0:
        pytest.fail(f"mkfs.exfat failed: {rc.stderr.decode(errors='replace')}")
    attach = subprocess.run(["losetup", "--find", "--show", str(image)],
                            capture_output=True, text=True, timeout=30)
    _need(attach.returncode == 0 and attach.stdout.strip(),
          f"no loop device could be attached: {attach.stderr.strip()}")
    loop = attach.stdout.strip()
    cleanup.push(_run_bounded, ["losetup", "-d", loop])
    # -d keeps it in the foreground, so the fixture owns the process.
    proc = subprocess.Popen(["mount.exfat-fuse", "-d", loop, str(mnt)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    cleanup.push(_check_unmounted, str(mnt))
    cleanup.push(unmount_bounded, str(mnt), proc)
    if not wait_for_mount(mnt, proc):
        pytest.fail(f"mount.exfat-fuse did not mount {loop} on {mnt}")
    return mnt


_MAKERS = {"native": _make_native, "vfatlike": _make_vfatlike, "exfat": _make_exfat}


@pytest.fixture
def source_factory(tmp_path_factory):
    """source_factory(kind, size_mb=256, options=()) -> Path of an empty directory."""
    cleanup = _Cleanup()
    _live.append(cleanup)

    def make(kind, size_mb=256, options=()):
        if kind not in _MAKERS:
            raise ValueError(f"unknown source kind {kind!r}; one of {SOURCE_KINDS}")
        base = tmp_path_factory.mktemp(f"src-{kind}")
        return _MAKERS[kind](base, cleanup, size_mb, tuple(options))

    try:
        yield make
    finally:
        errors = cleanup.run()
        _live.remove(cleanup)
    if errors:
        pytest.fail("source teardown: " + "; ".join(errors))


def need_mount_rights():
    if not os.path.exists("/dev/fuse") or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        pytest.skip("/dev/fuse is missing or not usable")
    if os.geteuid() != 0:
        pytest.skip("the vantreel tests mount filesystems and need root")


def settled_listing(path, timeout=30):
    """os.listdir(path) once the releases of files closed just before have been handled: FUSE sends
    them after close() returns, and a file unlinked while open keeps a .fuse_hidden name until then."""
    deadline = time.monotonic() + timeout
    while True:
        names = os.listdir(path)
        if not any(".fuse_hidden" in n for n in names) or time.monotonic() > deadline:
            return names
        time.sleep(0.02)
