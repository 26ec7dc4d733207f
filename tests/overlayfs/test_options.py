"""Start-up: usage, options, the source directory, the mount options and
/etc/fuse.conf (changed only inside a private mount namespace)."""
import os
import shutil
import signal
import subprocess
import time

import pytest

from sources import unescape_mountinfo, need_mount_rights

USAGE = "[-F] [-1] [-S source] mountpoint [-- fuseoptions]\n"


def run(binary, *args, timeout=20):
    return subprocess.run([str(binary), *[str(a) for a in args]], capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def mount_entry(mnt, pid=None):
    """(fstype, source, super options) of mnt, from our or pid's mount table."""
    table = f"/proc/{pid}/mountinfo" if pid else "/proc/self/mountinfo"
    found = None
    with open(table) as f:
        for line in f:
            fields = line.split()
            if unescape_mountinfo(fields[4]) == str(mnt):
                sep = fields.index("-")
                found = (fields[sep + 1], unescape_mountinfo(fields[sep + 2]), fields[sep + 3], fields[5])
    return found


@pytest.mark.parametrize("args", [(), ("-F",), ("-x", "mnt"), ("-S",), ("-1", "-S", "src")])
def test_usage(vantreel_path, args):
    r = run(vantreel_path, *args)
    assert r.returncode == 1
    assert r.stderr.endswith(f"Usage: {vantreel_path} {USAGE}")


def test_missing_source(vantreel_path, tmp_path):
    r = run(vantreel_path, "-S", tmp_path / "nope", tmp_path)
    assert r.returncode == 1
    assert r.stderr == f'Could not open("{tmp_path / "nope"}"): No such file or directory\n'
    (tmp_path / "file").write_text("")
    r = run(vantreel_path, tmp_path / "file")
    assert r.stderr == f'Could not open("{tmp_path / "file"}"): Not a directory\n'


def test_mount_options_and_clean_exit(source_factory, vantreel_mount):
    src = source_factory("native")
    m = vantreel_mount(src)
    fstype, source, opts, mopts = mount_entry(m)
    assert fstype == "fuse.vantreel"
    assert source == f"vantreel-fs({src})"
    assert "default_permissions" in opts and "rw" in opts.split(",")
    assert "nodev" not in mopts.split(",")
    assert vantreel_mount.unmount(m) == 0


def test_second_source_option_wins(source_factory, vantreel_mount):
    first, second = source_factory("native"), source_factory("native")
    (first / "in-first").write_text("")
    (second / "in-second").write_text("")
    m = vantreel_mount(first, "-S", second)
    assert os.listdir(m) == ["in-second"]


def test_view_over_its_own_source(source_factory, vantreel_mount):
    d = source_factory("native") / "both"
    d.mkdir()
    (d / "before").write_bytes(b"old")
    m = vantreel_mount(None, "-F", mountpoint=d)
    assert m == d
    assert os.listdir(d) == ["before"]
    (d / "new").write_bytes(b"new")
    os.chmod(d / "new", 0o600)
    assert os.stat(d / "new").st_mode & 0o777 == 0o600
    vantreel_mount.unmount(d)
    assert sorted(os.listdir(d)) == [".vtrxl.new", "before", "new"]


def test_comma_in_source_path_adds_no_mount_option(source_factory, vantreel_mount):
    src = source_factory("native") / "src,ro,x\\,y"
    src.mkdir()
    m = vantreel_mount(src)
    fstype, source, opts, mopts = mount_entry(m)
    assert source == f"vantreel-fs({src})"
    assert fstype == "fuse.vantreel"
    assert "ro" not in mopts.split(",")
    (m / "written").write_bytes(b"rw")
    assert (src / "written").read_bytes() == b"rw"


def test_long_source_path_cuts_the_option_text(source_factory, vantreel_mount):
    src = source_factory("native")
    for _ in range(4):
        src = src / ("s" * 60)
    src.mkdir(parents=True)
    m = vantreel_mount(src)
    fstype, source, opts, mopts = mount_entry(m)
    # 255 characters of option text: the tail with the subtype is lost.
    prefix = "attr_timeout=0,default_permissions,use_ino,nonempty,dev,fsname=vantreel-fs("
    assert fstype == "fuse"
    assert source == (prefix + str(src))[:253][len(prefix) - len("vantreel-fs("):]
    (m / "f").write_bytes(b"x")
    assert os.listdir(m) == ["f"]


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


@pytest.mark.parametrize("single", [True, False])
def test_single_threaded_option(source_factory, vantreel_mount, single):
    src = source_factory("native")
    args = ("-1",) if single else ()
    m = vantreel_mount(src, *args)
    (m / "f").write_bytes(b"x")
    pid = vantreel_mount.mounts[str(m)].proc.pid
    procs = [subprocess.Popen(["cat", str(m / "f")], stdout=subprocess.DEVNULL) for _ in range(8)]
    for p in procs:
        p.wait(30)
    os.chmod(m / "f", 0o600)  # -1 takes no record locks, but records still work
    # libfuse's multi-threaded loop keeps a main thread and its workers.
    if single:
        assert threads_of(pid) == 1
    else:
        assert threads_of(pid) >= 2


@pytest.mark.parametrize("conf,allowed", [
    ("user_allow_other\n", True),
    ("# comment\nmount_max = 5\nuser_allow_other\n", True),
    ("user_allow_others_too\n", True),
    ("#user_allow_other\n", False),
    ("  user_allow_other\n", False),
    ("x" * 100 + "user_allow_other\n", False),
    ("", False),
    (None, False),
])
def test_fuse_conf_allow_other(vantreel_path, source_factory, tmp_path, conf, allowed):
    need_mount_rights()
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    src = source_factory("native")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if conf is None:
        # No /etc/fuse.conf at all: an empty /etc inside the namespace.
        setup = "umount /etc/fuse.conf 2>/dev/null; mount -t tmpfs none /etc 2>/dev/null || exit 97"
    else:
        (tmp_path / "fuse.conf").write_text(conf)
        setup = f"mount --bind {tmp_path / 'fuse.conf'} /etc/fuse.conf || exit 97"
    script = f"{setup}; exec {vantreel_path} -S {src} {mnt} -- -f"
    log = open(tmp_path / "log", "wb")
    proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        entry = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                entry = mount_entry(mnt, proc.pid)
            except OSError:
                entry = None
            if entry:
                break
            time.sleep(0.05)
        if proc.poll() == 97:
            pytest.skip("cannot bind over /etc/fuse.conf in a mount namespace")
        assert entry, (tmp_path / "log").read_text()
        assert ("allow_other" in entry[2].split(",")) == allowed
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
    # The real file was never touched and the mount lived only in the namespace.
    assert mount_entry(mnt) is None
