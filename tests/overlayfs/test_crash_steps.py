"""A daemon killed after each step of a multi-step change, then mounted again:
the view shows the tree as it was before the change or as the change leaves
it, every name with its data, owner, mode, link count and symbolic-link
target; the source holds nothing the repair at mount left over, and no
directory that shows empty refuses rmdir. The daemon is stopped dead at the
step by its test-build hook (VANTREEL_CRASH_AT)."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest
from leftovers import snapshot, source_leftovers

SETUPS = [("vfatlike", ()), ("native", ("-F",))]


def _write(m, name, data=b"hello\n"):
    (m / name).write_bytes(data)


def s_plain_a(m):
    _write(m, "a")


def s_private_a(m):
    _write(m, "a")
    os.chmod(m / "a", 0o600)


def s_owned_a(m):
    _write(m, "a")
    os.chmod(m / "a", 0o600)
    os.chown(m / "a", 1000, 1000)
    (m / "d").mkdir()


def s_linked(m):
    _write(m, "a")
    os.chmod(m / "a", 0o640)
    os.link(m / "a", m / "b")


def s_once_linked(m):
    s_linked(m)
    os.chown(m / "a", 1000, 100)
    os.unlink(m / "b")


def s_once_linked_plain(m):
    _write(m, "a")
    os.link(m / "a", m / "b")
    os.unlink(m / "b")


def s_once_linked_plain_and_b(m):
    s_once_linked_plain(m)
    _write(m, "b", b"plain b")


def s_symlink(m):
    os.symlink("some/target", m / "s")
    (m / "d").mkdir()


def s_onto_recorded(m):
    _write(m, "a", b"new one")
    _write(m, "b", b"old one")
    os.chmod(m / "b", 0o600)
    os.chown(m / "b", 7, 8)


def s_onto_link_name(m):
    s_private_a(m)
    _write(m, "x", b"shared")
    os.link(m / "x", m / "y")


def s_onto_last_link_name(m):
    s_onto_link_name(m)
    os.unlink(m / "x")


def s_dirs(m):
    (m / "d1").mkdir()
    os.chmod(m / "d1", 0o700)
    _write(m, "d1/f", b"in d1")
    (m / "d2").mkdir()
    os.chmod(m / "d2", 0o711)


def s_recorded_dir(m):
    (m / "e").mkdir()
    os.chmod(m / "e", 0o2750)
    os.chown(m / "e", 1000, 100)


def s_dirs_full(m):
    s_dirs(m)
    os.chown(m / "d2", 1000, 100)
    _write(m, "d2/keep", b"in d2")


# A change that fails as it should (the rename over a full directory) is
# still a change: its code checks the answer itself.
RENAME_ONTO_FULL = """
try:
    os.rename(M + '/d1', M + '/d2')
except OSError as e:
    assert e.errno == 39, e
else:
    sys.exit('renamed over a full directory')
"""

# (id, setup, the change as code run with M the mount point, the steps to be killed after)
CASES = [
    ("link", s_private_a, "os.link(M + '/a', M + '/b')",
     ["promote.node-record", "promote.redirect", "promote.moved", "link.count", "link.redirect"]),
    ("link-plain", s_plain_a, "os.link(M + '/a', M + '/b')",
     ["promote.node-record", "promote.redirect", "promote.moved", "link.count", "link.redirect"]),
    ("link-again", s_linked, "os.link(M + '/a', M + '/c')", ["link.count", "link.redirect"]),
    ("demote", s_once_linked, "open(M + '/a', 'ab').write(b'more')",
     ["demote.placeholder", "demote.data"]),
    ("demote-defaults", s_once_linked_plain, "open(M + '/a', 'ab').write(b'more')",
     ["demote.placeholder", "demote.data", "demote.redirect"]),
    ("rename-with-record", s_owned_a, "os.rename(M + '/a', M + '/d/b')",
     ["rename.journal", "rename.object", "rename.record"]),
    ("rename-symlink", s_symlink, "os.rename(M + '/s', M + '/d/s2')",
     ["rename.journal", "rename.object", "rename.record"]),
    ("rename-onto-recorded", s_onto_recorded, "os.rename(M + '/a', M + '/b')", ["rename.object"]),
    ("rename-onto-link-name", s_onto_link_name, "os.rename(M + '/a', M + '/y')",
     ["rename.journal", "rename.object", "rename.record"]),
    ("rename-onto-last-link-name", s_onto_last_link_name, "os.rename(M + '/a', M + '/y')",
     ["rename.object", "rename.record", "release.data"]),
    ("rename-plain-onto-last-link-name", s_once_linked_plain_and_b, "os.rename(M + '/b', M + '/a')",
     ["rename.object", "release.data"]),
    ("rename-dir-onto-dir", s_dirs, "os.rename(M + '/d1', M + '/d2')", ["rename.target-record", "rename.dir"]),
    ("rename-dir-onto-full-dir", s_dirs_full, RENAME_ONTO_FULL, ["rename.target-record"]),
    ("rmdir-recorded", s_recorded_dir, "os.rmdir(M + '/e')", ["rmdir.record", "rmdir.dir"]),
    ("mknod-device", s_plain_a, "os.mknod(M + '/c', 0o20620, os.makedev(1, 3))", ["emulate.record"]),
    ("unlink-link-name", s_linked, "os.unlink(M + '/b')", ["unlink.name", "unlink.released"]),
    ("unlink-last-name", s_once_linked, "os.unlink(M + '/a')",
     ["unlink.name", "release.data", "unlink.released"]),
    ("unlink-recorded", s_private_a, "os.unlink(M + '/a')", ["unlink.name"]),
    ("create-private", s_plain_a, "os.close(os.open(M + '/n', os.O_CREAT | os.O_WRONLY, 0o600))",
     ["create.record"]),
    ("symlink", s_plain_a, "os.symlink('t/u', M + '/s')", ["emulate.record"]),
    ("mkfifo", s_plain_a, "os.mkfifo(M + '/p', 0o640)", ["emulate.record"]),
]

STEP_CASES = [(c[0], step) for c in CASES for step in c[3]]
CASE = {c[0]: c for c in CASES}


def run_change(code, mnt):
    proc = subprocess.run([sys.executable, "-c", "import os, sys\nM = sys.argv[1]\n" + code, str(mnt)],
                          capture_output=True, text=True, timeout=30)
    return proc


def state_after(source_factory, vantreel_mount, kind, args, setup, code):
    src = source_factory(kind)
    m = vantreel_mount(src, *args)
    setup(m)
    proc = run_change(code, m)
    assert proc.returncode == 0, proc.stderr
    return snapshot(m)


# The changes whose order matters on exFAT too (whose exfat-fuse leaves a
# plain file behind a failed mknod).
EXFAT_STEP_CASES = [(c, s) for c, s in STEP_CASES
                    if c in ("rename-dir-onto-dir", "rename-dir-onto-full-dir", "rmdir-recorded", "mknod-device")]


@pytest.mark.parametrize("kind,args", SETUPS, ids=["vfatlike", "native-F"])
@pytest.mark.parametrize("case,step", STEP_CASES, ids=[f"{c}@{s}" for c, s in STEP_CASES])
def test_killed_after_a_step_comes_back_whole(source_factory, vantreel_mount, vantreel_path, kind, args,
                                              case, step):
    killed_after_a_step(source_factory, vantreel_mount, vantreel_path, kind, args, case, step)


@pytest.mark.parametrize("case,step", EXFAT_STEP_CASES, ids=[f"{c}@{s}" for c, s in EXFAT_STEP_CASES])
def test_killed_after_a_step_on_exfat(source_factory, vantreel_mount, vantreel_path, case, step):
    killed_after_a_step(source_factory, vantreel_mount, vantreel_path, "exfat", (), case, step)


def killed_after_a_step(source_factory, vantreel_mount, vantreel_path, kind, args, case, step):
    if b"VANTREEL_CRASH_AT" not in vantreel_path.read_bytes():
        pytest.skip("this build of the daemon has no crash steps (a release build)")
    _, setup, code, _ = CASE[case]
    after = state_after(source_factory, vantreel_mount, kind, args, setup, code)

    src = source_factory(kind)
    m = vantreel_mount(src, *args)
    setup(m)
    before = snapshot(m)
    vantreel_mount.unmount(m)

    m = vantreel_mount(src, *args, env={**os.environ, "VANTREEL_CRASH_AT": step})
    daemon = vantreel_mount.mounts[str(m)].proc
    proc = run_change(code, m)
    try:
        status = daemon.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the daemon was not stopped at {step} (the change answered {proc.returncode}: "
                    f"{proc.stderr.strip()[-300:]})")
    assert status == -signal.SIGKILL, vantreel_mount.log(m)
    assert f"killed after step {step}" in vantreel_mount.log(m)
    assert proc.returncode != 0, "the change reported success from a daemon killed inside it"
    vantreel_mount.unmount(m)

    m = vantreel_mount(src, *args)
    now = snapshot(m)
    assert now in (before, after), (f"after a kill at {step}:\n  now    {now}\n  before {before}\n"
                                    f"  after  {after}")
    assert source_leftovers(src) == []
    # A directory that shows empty goes; one that does not is not emptied.
    for rel, entry in now.items():
        if stat.S_ISDIR(entry[0]):
            if os.listdir(m / rel):
                continue
            os.rmdir(m / rel)
            assert not (src / rel).exists()
    # The view works on: the names left are renamed, linked and removed.
    for rel, entry in sorted(now.items(), reverse=True):
        if stat.S_ISREG(entry[0]) and os.path.lexists(m / rel):
            os.link(m / rel, m / (rel + ".2"))
            assert os.stat(m / rel).st_nlink == entry[3] + 1
            os.unlink(m / (rel + ".2"))
            assert os.stat(m / rel).st_nlink == entry[3]


def _traced_by(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("TracerPid:"))


def test_failed_mknod_leftover_never_shows(source_factory, vantreel_mount, tmp_path):
    # exfat-fuse's mknodat fails with EIO but leaves a plain file behind. The
    # daemon is killed as it enters its next removal (strace), which on a
    # daemon that cleans the leftover up after the fact is the clean-up itself.
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    code = "os.mkfifo(M + '/p', 0o640)"
    after = state_after(source_factory, vantreel_mount, "exfat", ("-1",), s_plain_a, code)
    src = source_factory("exfat")
    m = vantreel_mount(src, "-1")
    s_plain_a(m)
    before = snapshot(m)
    daemon = vantreel_mount.mounts[str(m)].proc
    # The first removal is that of a stale record of the new name.
    tracer = subprocess.Popen(["strace", "-qq", "-f", "-o", str(tmp_path / "strace.log"), "-p", str(daemon.pid),
                               "-e", "trace=unlinkat", "-e", "inject=unlinkat:signal=SIGKILL:when=2"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while _traced_by(daemon.pid) != tracer.pid:
            assert tracer.poll() is None, "strace could not attach to the daemon"
            assert time.monotonic() < deadline, "strace did not attach to the daemon within 60 s"
            time.sleep(0.02)
        run_change(code, m)
    finally:
        tracer.terminate()
        try:
            tracer.wait(timeout=30)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait(timeout=5)
    vantreel_mount.unmount(m)
    m = vantreel_mount(src, "-1")
    now = snapshot(m)
    assert now in (before, after), f"now {now}\n  before {before}\n  after  {after}"
    assert source_leftovers(src) == []
