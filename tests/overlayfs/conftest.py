"""Fixtures of the vantreel suite: real FUSE mounts of the built daemon.

`vantreel_mount(source, *daemon_args, fuse_opts=())` mounts the daemon over a
source directory and returns the mount point; `vantreel_mount.remount(mnt)`
takes it down and mounts the same source with the same arguments again;
`vantreel_mount.log(mnt)` is what the daemon wrote to standard error;
`vantreel_mount.unmount(mnt)` takes it down and returns the daemon's status.
"""
import os
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from sources import *  # noqa: F401,F403
from sources import is_mounted, need_mount_rights, unmount_bounded, wait_for_mount

_REPO = Path(__file__).resolve().parent.parent.parent
BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", _REPO / "build")).resolve()
VANTREEL = BUILD_DIR / "overlayfs" / "vantreel"
MOUNT_TIMEOUT = 30.0  # a sanitizer build on a busy machine starts slowly


@pytest.fixture(scope="session")
def vantreel_path():
    if not VANTREEL.exists():
        pytest.fail(f"{VANTREEL} is not built (set KORVANE_BUILD_DIR)")
    return VANTREEL


class _Mount:
    def __init__(self, argv, mnt, log_path):
        self.argv = argv
        self.mnt = mnt
        self.log_path = log_path
        self.proc = None


class MountManager:
    def __init__(self, binary, tmp_path_factory):
        self.binary = binary
        self.tmp = tmp_path_factory
        self.mounts = {}
        self.made_dirs = []

    def __call__(self, source, *daemon_args, fuse_opts=(), mountpoint=None, env=None):
        """source None: no -S, the view goes over the mount point itself."""
        need_mount_rights()
        base = self.tmp.mktemp("vantreel")
        if mountpoint is not None:
            mnt = Path(mountpoint)
        else:
            # Outside pytest's private (0700) tree, so other users reach the view.
            mnt = Path(tempfile.mkdtemp(prefix="vantreel-mnt-", dir="/tmp"))
            os.chmod(mnt, 0o755)
            self.made_dirs.append(mnt)
        argv = [str(self.binary)]
        if source is not None:
            argv += ["-S", str(source)]
        argv += [str(a) for a in daemon_args]
        argv += [str(mnt), "--", "-f", *[str(o) for o in fuse_opts]]
        m = _Mount(argv, mnt, base / "daemon.log")
        m.env = env
        self.mounts[str(mnt)] = m
        self._start(m)
        return mnt

    def _start(self, m):
        log = open(m.log_path, "ab")
        m.proc = subprocess.Popen(m.argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                  env=m.env)
        log.close()
        if not wait_for_mount(m.mnt, m.proc, MOUNT_TIMEOUT):
            unmount_bounded(str(m.mnt), m.proc)
            pytest.fail(f"vantreel did not mount {m.mnt}: {m.log_path.read_text(errors='replace')}")
        # The mount shows in mountinfo before the init operation has run.
        deadline = time.monotonic() + MOUNT_TIMEOUT
        while time.monotonic() < deadline:
            try:
                os.stat(m.mnt)
                break
            except OSError:
                time.sleep(0.02)

    def unmount(self, mnt):
        m = self.mounts[str(mnt)]
        gone = unmount_bounded(str(m.mnt), m.proc)
        assert gone, f"{m.mnt} could not be unmounted"
        try:
            return m.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            m.proc.kill()
            return m.proc.wait(timeout=5)

    def remount(self, mnt):
        m = self.mounts[str(mnt)]
        self.unmount(mnt)
        self._start(m)
        return m.mnt

    def log(self, mnt):
        return self.mounts[str(mnt)].log_path.read_text(errors="replace")

    def teardown(self):
        errors = []
        for m in reversed(list(self.mounts.values())):
            if m.proc is None:
                continue
            if not unmount_bounded(str(m.mnt), m.proc):
                errors.append(str(m.mnt))
            # The sanitizer build reports into the daemon's log and serves on.
            log = m.log_path.read_text(errors="replace") if m.log_path.exists() else ""
            for marker in (": runtime error:", "ERROR: AddressSanitizer"):
                if marker in log:
                    line = next(ln for ln in log.splitlines() if marker in ln)
                    errors.append(f"{m.mnt}: sanitizer: {line}")
        for d in self.made_dirs:
            if not is_mounted(d):
                try:
                    d.rmdir()
                except OSError:
                    pass
        return errors


@pytest.fixture
def vantreel_mount(source_factory, vantreel_path, tmp_path_factory):
    # Requesting source_factory first makes its teardown run after ours.
    manager = MountManager(vantreel_path, tmp_path_factory)
    try:
        yield manager
    finally:
        errors = manager.teardown()
    if errors:
        pytest.fail("mount teardown: " + ", ".join(errors))


@pytest.fixture
def mounted(source_factory, vantreel_mount):
    """mounted(kind, *daemon_args, fuse_opts=()) -> (source, view)."""
    def make(kind, *daemon_args, **kw):
        source = source_factory(kind)
        return source, vantreel_mount(source, *daemon_args, **kw)
    return make


def still_mounted(path):
    return is_mounted(path)


class View:
    """A mounted view: kind, daemon arguments, source dir, mount point."""

    def __init__(self, kind, args, source, mnt, manager):
        self.kind, self.args, self.source, self.mnt, self.manager = kind, args, source, mnt, manager

    @property
    def records(self):
        """True when modes and owners go to records (no native support or -F)."""
        return self.kind != "native" or "-F" in self.args

    def log(self):
        return self.manager.log(self.mnt)

    def remount(self):
        return self.manager.remount(self.mnt)

    def record_text(self, rel):
        return (self.source / rel).read_bytes().decode()


# Every kind of source, natively where the source allows it, and native with -F.
ALL_SETUPS = [("native", ()), ("native", ("-F",)), ("vfatlike", ()), ("exfat", ())]
# The setups where modes, owners and emulated objects live in records.
RECORD_SETUPS = [("native", ("-F",)), ("vfatlike", ()), ("exfat", ())]


def _setup_id(p):
    return p[0] + ("-F" if "-F" in p[1] else "")


def _make_view(request, source_factory, vantreel_mount):
    kind, args = request.param
    source = source_factory(kind)
    mnt = vantreel_mount(source, *args, fuse_opts=("-o", "allow_other"))
    return View(kind, args, source, mnt, vantreel_mount)


@pytest.fixture(params=ALL_SETUPS, ids=_setup_id)
def view(request, source_factory, vantreel_mount):
    return _make_view(request, source_factory, vantreel_mount)


@pytest.fixture(params=RECORD_SETUPS, ids=_setup_id)
def rview(request, source_factory, vantreel_mount):
    return _make_view(request, source_factory, vantreel_mount)


@pytest.fixture
def forced(source_factory, vantreel_mount):
    """A native source with -F: the record path, fast."""
    source = source_factory("native")
    mnt = vantreel_mount(source, "-F", fuse_opts=("-o", "allow_other"))
    return View("native", ("-F",), source, mnt, vantreel_mount)


@pytest.fixture
def native(source_factory, vantreel_mount):
    """A native source without -F: probes find modes and owners kept natively."""
    source = source_factory("native")
    mnt = vantreel_mount(source, fuse_opts=("-o", "allow_other"))
    return View("native", (), source, mnt, vantreel_mount)


def run_as(uid, gid, code, timeout=30):
    """Run python code as another user (the view must be mounted allow_other)."""
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    proc = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=drop)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.fixture
def as_user():
    return run_as
