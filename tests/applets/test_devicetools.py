"""devmem on a file bound over /dev/mem, makedevs tables, microcom on a pseudo-terminal pair,
readahead read back with fincore, watchdog on a FIFO, and the error paths of mt and eject (this
machine has no tape or CD-ROM drive)."""
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import time

import pytest

from kvtest import KORVANE, in_namespace, run_process, signal_at_first

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mount namespaces, device nodes)")


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- devmem --------------------------------------------------------------------------------------

@root_only
def test_devmem_reads_and_writes_through_the_mapping(tmp_path):
    mem = tmp_path / "mem"
    data = bytearray(3 * 4096)
    data[0x10:0x18] = bytes.fromhex("0102030405060708")
    data[4094:4098] = bytes.fromhex("aabbccdd")
    mem.write_bytes(bytes(data))
    r = in_namespace(f"""
        mount -t tmpfs none /dev; : > /dev/mem; mount --bind {mem} /dev/mem
        K={KORVANE}
        $K devmem 0x10; $K devmem 0x10 b; $K devmem 0x10 h; $K devmem 0x10 w; $K devmem 0x10 l
        $K devmem 0x10 64; $K devmem 16 8
        $K devmem 4094 32                  # crosses into the second page
        $K devmem 0x20 16 0xbeef; $K devmem 0x20 h
        $K devmem 0x28 64 0x1122334455667788; $K devmem 0x28 64
        $K devmem 0x30 b 0777; $K devmem 0x30 8
    """)
    assert r.status == 0, r.err
    assert r.out.split() == ["0x04030201", "0x01", "0x0201", "0x04030201", "0x04030201",
                             "0x0807060504030201", "0x01", "0xDDCCBBAA", "0xBEEF", "0x1122334455667788", "0xFF"]
    written = mem.read_bytes()
    assert written[0x20:0x22] == bytes.fromhex("efbe") and written[0x30] == 0xFF


@pytest.mark.parametrize("args, err", [([], "Usage: devmem"), (["zz"], "Usage: devmem"),
                                       (["0x10", "q"], "devmem: bad width\n"), (["0x10", "12"], "devmem: bad width\n"),
                                       (["0x10", "w", "0xg"], "Usage: devmem")])
def test_devmem_refusals(args, err):
    r = kv("devmem", *args)
    assert r.status == 1 and err in r.err


# --- makedevs ------------------------------------------------------------------------------------

@root_only
def test_makedevs_table(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "etc").mkdir()
    (root / "etc" / "issue").write_text("")
    table = tmp_path / "table"
    table.write_text("""# name type mode uid gid major minor start inc count
/dev            d 755 0 0 - - - - -
/dev/tty        c 666 0 0 4 0 0 1 4
/dev/hda        b 640 0 6 3 0 0 0 -
/dev/hda        b 640 0 6 3 1 1 1 3
/dev/fifo       p 600 65534 65534 0 0 0 0 0
/etc/issue      f 600 65534 0
/etc/missing    f 600 0 0
/deep/er/dir    d 700
/x              z 600
/bad            c 600 0 0 256 0
lonely
""")
    r = kv("makedevs", "-d", table, root)
    assert r.status == 1
    assert r.out == f"rootdir={root}\ntable='{table}'\n"
    assert r.err.splitlines() == [
        "makedevs: line 8: regular file 'etc/missing' does not exist",
        "makedevs: line 10: unsupported file type z",
        "makedevs: invalid line 11: '/bad            c 600 0 0 256 0'",
        "makedevs: invalid line 12: 'lonely'",
    ]

    def node(path):
        st = os.lstat(root / path)
        return stat.filemode(st.st_mode), st.st_uid, st.st_gid, os.major(st.st_rdev), os.minor(st.st_rdev)

    assert [node(f"dev/tty{i}") for i in range(4)] == [("crw-rw-rw-", 0, 0, 4, i) for i in range(4)]
    assert not (root / "dev" / "tty").exists() and not (root / "dev" / "tty4").exists()
    assert node("dev/hda") == ("brw-r-----", 0, 6, 3, 0)
    assert [node(f"dev/hda{i}") for i in (1, 2, 3)] == [("brw-r-----", 0, 6, 3, m) for m in (1, 2, 3)]
    assert node("dev/fifo")[:3] == ("prw-------", 65534, 65534)
    assert node("etc/issue")[:3] == ("-rw-------", 65534, 0)
    assert stat.filemode(os.stat(root / "deep" / "er" / "dir").st_mode) == "drwx------"


@root_only
@pytest.mark.parametrize("line, made", [
    ("/" + "a" * 39 + " d 700", "a" * 39),
    ("/" + "a" * 39 + "dir d 700", None),          # cut to 40 bytes, the 41st would be the type
    ("/n c 600 " + "1" * 41 + " 0 1 3", None),     # a user name cut would be another user
    ("/n c 600 0 " + "0" * 41 + " 1 3", None),
], ids=["40 bytes", "name of 43", "user of 41", "group of 41"])
def test_makedevs_fields_too_long_are_refused(tmp_path, line, made):
    root = tmp_path / "root"
    root.mkdir()
    r = kv("makedevs", root, stdin=line.encode() + b"\n")
    if made:
        assert (r.status, r.err) == (0, "")
        assert os.listdir(root) == [made]
    else:
        assert (r.status, r.err) == (1, f"makedevs: invalid line 1: '{line}'\n")
        assert os.listdir(root) == []


@root_only
@pytest.mark.parametrize("line, err", [
    ("../out/file f 666", "invalid line 1: '../out/file f 666'"),
    ("/dev/../../out/file f 666", "invalid line 1: '/dev/../../out/file f 666'"),
    ("/a/../../out/new d 700", "invalid line 1: '/a/../../out/new d 700'"),
    ("/link/fifo p 600", "line 1: can't reach link/fifo: Not a directory"),
    ("/link/sub/deeper d 755", "line 1: can't reach link/sub/deeper: Not a directory"),
    ("/link d 700", "can't create directory 'link': File exists"),
    ("/flink f 666", "line 1: regular file 'flink' does not exist"),
    ("/flink c 666 0 0 1 3", "line 1: can't create node flink: File exists"),
    ("/dlink/x c 666 0 0 1 3 0 1 2", "line 1: can't reach dlink/x: Not a directory"),
], ids=["dotdot", "dev-dotdot", "inner-dotdot", "fifo-via-link", "dirs-via-link", "dir-link",
        "file-link", "node-over-link", "nodes-via-link"])
def test_makedevs_stays_in_its_root(tmp_path, line, err):
    # links inside the root lead out of it; nothing outside may change, nothing may appear there
    root, out = tmp_path / "root", tmp_path / "out"
    root.mkdir()
    out.mkdir(mode=0o755)
    (out / "file").write_text("kept\n")
    os.chmod(out / "file", 0o600)
    os.chmod(out, 0o755)
    (root / "link").symlink_to("../out")
    (root / "dlink").symlink_to(out)
    (root / "flink").symlink_to("../out/file")
    before = sorted((p.name, p.stat().st_mode, p.stat().st_uid) for p in [out, *out.iterdir()])
    r = kv("makedevs", root, stdin=line.encode() + b"\n")
    assert (r.status, r.err) == (1, f"makedevs: {err}\n")
    assert sorted((p.name, p.stat().st_mode, p.stat().st_uid) for p in [out, *out.iterdir()]) == before
    assert sorted(os.listdir(root)) == ["dlink", "flink", "link"]
    assert not (tmp_path / "new").exists()


@root_only
def test_makedevs_plain_paths_still_work_without_links(tmp_path):
    r = kv("makedevs", tmp_path, stdin=b"/./a//b/ d 750 1 2\n/a/b/n c 640 3 4 1 3\n/a/b/n f 644\n")
    assert (r.status, r.err) == (1, "makedevs: line 3: regular file 'a/b/n' does not exist\n")
    st = os.lstat(tmp_path / "a" / "b")
    assert (stat.filemode(st.st_mode), st.st_uid, st.st_gid) == ("drwxr-x---", 1, 2)
    st = os.lstat(tmp_path / "a" / "b" / "n")
    assert (stat.filemode(st.st_mode), st.st_uid, st.st_gid, st.st_rdev) == ("crw-r-----", 3, 4, os.makedev(1, 3))


@root_only
def test_makedevs_from_standard_input(tmp_path):
    r = kv("makedevs", tmp_path, stdin=b"/null c 666 0 0 1 3\n")
    assert (r.status, r.out) == (0, f"rootdir={tmp_path}\ntable='<stdin>'\n")
    st = os.stat(tmp_path / "null")
    assert stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 1 and os.minor(st.st_rdev) == 3


# --- microcom ------------------------------------------------------------------------------------

class Microcom:
    """microcom on the slave side of one pty pair (the "serial line", whose master the test
    holds), its standard input and output another pty (the user's terminal)."""

    def __init__(self, tmp_path, *options, lock_dir=True, prefix=()):
        self.line_master, line_slave = pty.openpty()
        self.line = os.ttyname(line_slave)
        self.user_master, user_slave = pty.openpty()
        self.lock = tmp_path / "lock"
        self.lock.mkdir(exist_ok=True)
        script = (f"mount --bind {self.lock} /var/lock; exec {' '.join(prefix)} {KORVANE} microcom {' '.join(options)} {self.line}")
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
                                     stdin=user_slave, stdout=user_slave, stderr=subprocess.PIPE,
                                     start_new_session=True)
        os.close(user_slave)
        os.close(line_slave)

    def lock_file(self):
        return self.lock / f"LCK..{os.path.basename(self.line)}"

    @staticmethod
    def read_until(fd, text, timeout=30):
        seen = b""
        end = time.monotonic() + timeout
        while text not in seen:
            left = end - time.monotonic()
            assert left > 0, f"{text!r} never came; got {seen!r}"
            if select.select([fd], [], [], left)[0]:
                seen += os.read(fd, 4096)
        return seen

    def await_start(self):
        # The lock is made first and its pid written after: wait for the whole line.
        end = time.monotonic() + 30
        while self.lock_text() != f"{self.proc.pid:4d}\n":
            assert time.monotonic() < end and self.proc.poll() is None, \
                f"no lock with the pid: {self.lock_text()!r} {self.proc.stderr.read()!r}"
            time.sleep(0.01)

    def lock_text(self):
        try:
            return self.lock_file().read_text()
        except FileNotFoundError:
            return None

    def finish(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        for fd in (self.line_master, self.user_master):
            os.close(fd)
        return status, self.proc.stderr.read().decode()


@root_only
def test_microcom_both_ways_and_ctrl_x(tmp_path):
    m = Microcom(tmp_path)
    m.await_start()
    assert m.lock_file().read_text() == f"{m.proc.pid:4d}\n"
    os.write(m.user_master, b"typed")
    assert Microcom.read_until(m.line_master, b"typed")
    os.write(m.line_master, b"from the line")
    assert Microcom.read_until(m.user_master, b"from the line")
    os.write(m.user_master, b"\x18")
    assert m.finish() == (0, "")
    assert not m.lock_file().exists()


@root_only
def test_microcom_without_escape_timeout_and_signal(tmp_path):
    m = Microcom(tmp_path, "-X", "-t", "300")
    m.await_start()
    os.write(m.user_master, b"a\x18b")
    assert Microcom.read_until(m.line_master, b"a\x18b")
    assert m.finish() == (0, "")  # 300 ms of silence
    m = Microcom(tmp_path)
    m.await_start()
    m.proc.send_signal(signal.SIGTERM)
    assert m.finish()[0] == signal.SIGTERM
    assert not m.lock_file().exists()


# Signals that come while microcom sets up: as the lock's pid is written (the first write) and as
# it looks at the terminals (the first ioctl); each ends the session with the signal's number.
@root_only
@pytest.mark.parametrize("call,sig", [("write", signal.SIGTERM), ("write", signal.SIGHUP),
                                      ("ioctl", signal.SIGTERM), ("ioctl", signal.SIGINT)])
def test_microcom_signal_during_setup_ends_the_session(tmp_path, call, sig):
    m = Microcom(tmp_path, prefix=signal_at_first(call, sig))
    status, err = m.finish()
    assert (status, err) == (sig, "")
    assert not m.lock_file().exists()


@root_only
def test_microcom_refuses_a_locked_line(tmp_path):
    master, slave = pty.openpty()
    line = os.ttyname(slave)
    (tmp_path / "lock").mkdir()
    lock = tmp_path / "lock" / f"LCK..{os.path.basename(line)}"
    lock.write_text("  42\n")
    r = in_namespace(f"mount --bind {tmp_path / 'lock'} /var/lock; exec {KORVANE} microcom {line}")
    os.close(master)
    os.close(slave)
    assert r.status == 1
    assert r.err == f"microcom: can't create '/var/lock/LCK..{os.path.basename(line)}': File exists\n"
    assert lock.read_text() == "  42\n"


# --- readahead -----------------------------------------------------------------------------------

@pytest.mark.skipif(not shutil.which("fincore"), reason="util-linux fincore is not installed")
def test_readahead_fills_the_page_cache(tmp_path):
    big = tmp_path / "big"
    big.write_bytes(os.urandom(1 << 20))
    fd = os.open(big, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    def resident():
        return int(run_process(["fincore", "-b", "-n", "-o", "RES", str(big)]).out.strip())
    before = resident()
    r = kv("readahead", big, tmp_path / "missing")
    assert r.status == 1 and "missing" in r.err
    # The reads it started may still be in flight when it ends. The kernel drops read-ahead pages
    # it cannot get without reclaim, so on a loaded machine a few may never come: most must.
    want = 3 << 18
    end = time.monotonic() + 20
    while resident() < want:
        assert time.monotonic() < end, f"only {resident()} bytes came into the cache ({before} before)"
        time.sleep(0.05)
    assert before < want


def test_readahead_names_a_file_it_cannot_read_ahead(tmp_path):
    (tmp_path / "f").write_bytes(b"x" * 4096)
    # A character device has no page cache to fill: the kernel refuses it.
    r = kv("readahead", "/dev/null", tmp_path / "f")
    assert r.status == 1
    assert r.err.startswith("readahead: /dev/null: ") and r.err.count("\n") == 1


# --- watchdog ------------------------------------------------------------------------------------

def test_watchdog_keeps_a_fifo_alive_and_closes_it_magically(tmp_path):
    fifo = tmp_path / "watchdog"
    os.mkfifo(fifo)
    proc = subprocess.Popen([str(KORVANE), "watchdog", "-F", "-T", "1500ms", "-t", "50ms", str(fifo)],
                            stderr=subprocess.PIPE)
    fd = os.open(fifo, os.O_RDONLY)
    seen = b""
    try:
        end = time.monotonic() + 30
        while seen.count(b"\0") < 3:
            assert time.monotonic() < end, f"only {seen!r} came"
            if select.select([fd], [], [], 1)[0]:
                seen += os.read(fd, 64)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        while chunk := os.read(fd, 64):
            seen += chunk
    finally:
        os.close(fd)
        if proc.poll() is None:
            proc.kill()
    assert set(seen[:-1]) == {0} and seen.endswith(b"V")
    err = proc.stderr.read().decode()
    assert err == ("watchdog: WDIOC_SETOPTIONS: Inappropriate ioctl for device\n"
                   "watchdog: WDIOC_SETTIMEOUT: Inappropriate ioctl for device\n")


# --- mt and eject --------------------------------------------------------------------------------

@pytest.mark.parametrize("args, err", [
    (["mt"], "Usage: mt"),
    (["mt", "-f", "/dev/null"], "Usage: mt"),
    (["mt", "-f", "/dev/null", "spin"], "mt: unrecognized opcode spin\n"),
    (["mt", "-f", "/dev/null", "fsf", "2"], "mt: /dev/null: Inappropriate ioctl for device\n"),
    (["mt", "-f", "/dev/null", "tell"], "mt: /dev/null: Inappropriate ioctl for device\n"),
    (["mt", "-f", "/nonexistent", "rewind"], "mt: can't open '/nonexistent': No such file or directory\n"),
    (["mt", "-f", "/dev/null", "fsf", "x"], "mt: invalid number 'x'\n"),
    (["eject", "/dev/null"], "eject: /dev/null: Inappropriate ioctl for device\n"),
    (["eject", "-T", "/dev/null"], "eject: /dev/null: Inappropriate ioctl for device\n"),
    (["eject", "-t", "-T", "/dev/null"], "Usage: eject"),
    (["eject", "/nonexistent"], "eject: can't open '/nonexistent': No such file or directory\n"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else None)
def test_tape_and_tray_errors(args, err):
    r = kv(*args)
    assert r.status == 1 and err in r.err


# --- setserial and fbsplash: no serial port or framebuffer here, so only their refusals ----------

@pytest.mark.parametrize("args, status, err", [
    ([], 1, "Usage: setserial"),
    (["/dev/null"], 1, "setserial: can't get serial info: Inappropriate ioctl for device\n"),
    (["-g", "/dev/null", "/dev/null"], 1, "setserial: can't get serial info: Inappropriate ioctl for device\n" * 2),
    (["/dev/null", "irq", "4"], 1, "setserial: can't get serial info: Inappropriate ioctl for device\n"),
    (["{dir}/missing", "irq", "4"], 201, "setserial: {dir}/missing: No such file or directory\n"),
    (["-g", "{dir}/missing"], 1, "setserial: {dir}/missing: No such file or directory\n"),
    # Brief mode passes over devices that are not there, as a scan of all ports wants.
    (["-b", "{dir}/missing"], 0, ""),
])
def test_setserial_refusals(args, status, err, tmp_path):
    r = kv("setserial", *[a.format(dir=tmp_path) for a in args])
    assert (r.status, r.out) == (status, "")
    if err.startswith("Usage"):
        assert err in r.err
    else:
        assert r.err == err.format(dir=tmp_path)


@pytest.mark.parametrize("config, err", [
    ("BAR_WIDTH=10\nBAR_COLOUR=3\n", "fbsplash: syntax error: BAR_COLOUR\n"),
    ("BAR_WIDTH\n", "fbsplash: bad line 1: 1 tokens found, 2 needed\n"),
    ("BAR_TOP=-4\n", "fbsplash: invalid number '-4'\n"),
    ("# only a comment\nBAR_LEFT=12x\n", "fbsplash: invalid number '12x'\n"),
])
def test_fbsplash_configuration_errors(config, err, tmp_path):
    (tmp_path / "splash.ini").write_text(config)
    r = kv("fbsplash", "-i", tmp_path / "splash.ini", "-s", "-", "-d", "/dev/null")
    assert (r.status, r.out, r.err) == (1, "", err)


@pytest.mark.parametrize("args, err", [
    ([], "Usage: fbsplash"),
    (["-d", "/dev/null"], "Usage: fbsplash"),
    (["-s", "-", "-d", "/dev/null"], "fbsplash: FBIOGET_VSCREENINFO: Inappropriate ioctl for device\n"),
    (["-s", "-", "-d", "{dir}/fb"], "fbsplash: can't open '{dir}/fb': No such file or directory\n"),
    (["-s", "-", "-i", "{dir}/ini"], "fbsplash: {dir}/ini: No such file or directory\n"),
])
def test_fbsplash_refusals(args, err, tmp_path):
    r = kv("fbsplash", *[a.format(dir=tmp_path) for a in args])
    assert (r.status, r.out) == (1, "")
    assert err.format(dir=tmp_path) in r.err
