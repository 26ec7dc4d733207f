"""tftp against tftpd-hpa and a scripted server, over a veth pair in a namespace of the test's own."""
import json
import signal
import shutil
import struct
import sys
import time
from pathlib import Path

import pytest

PEER = Path(__file__).with_name("tftp_peer.py")
SERVER = "10.9.0.1"
ALT = "10.9.0.3"


class Tftp:
    def __init__(self, netns, korvane, tmp_path):
        self.ns, self.korvane, self.dir = netns, korvane, tmp_path
        if not netns.has_kind("veth"):
            pytest.skip("this kernel makes no veth links")
        netns.ip("link", "add", "kvt0", "type", "veth", "peer", "name", "kvt1")
        netns.ip("addr", "add", f"{SERVER}/24", "dev", "kvt0")
        netns.ip("addr", "add", f"{ALT}/24", "dev", "kvt0")
        netns.ip("link", "set", "kvt0", "up")
        netns.ip("link", "set", "kvt1", "up")
        self.root = tmp_path / "root"
        self.root.mkdir()
        self.out = tmp_path / "out"
        self.out.mkdir()
        self.log = tmp_path / "peer.log"

    def tftpd(self):
        if not Path("/usr/sbin/in.tftpd").exists():
            pytest.skip("tftpd-hpa is not installed")
        proc = self.ns.popen("/usr/sbin/in.tftpd", "-L", "-a", f"{SERVER}:69", "-s", self.root, "-c", "-p",
                             "-u", "root", "-B", "65464")
        self.ns.await_listening("udp", 69)
        return proc

    def script(self, steps, **extra):
        spec = self.dir / "peer.json"
        spec.write_text(json.dumps({"listen": [SERVER, 69], "alt": ALT, "log": str(self.log), "steps": steps,
                                    **extra}))
        proc = self.ns.popen(sys.executable, PEER, spec)
        assert proc.stdout.readline() == b"ready\n"

    def packets(self):
        deadline = time.monotonic() + 30
        while not any(w in self.log.read_text() for w in ("end\n", "nothing\n")):
            assert time.monotonic() < deadline, "the scripted server did not finish"
            time.sleep(0.05)
        lines = self.log.read_text().splitlines()
        return [(float(l.split()[0]), bytes.fromhex(l.split()[1])) for l in lines if l[0].isdigit()]

    def tftp(self, *args, timeout=30):
        return self.ns.run("sh", "-c", 'cd "$0" && exec "$@"', self.out, self.korvane, "tftp", *args,
                           timeout=timeout)


@pytest.fixture
def tf(netns, korvane_path, tmp_path):
    return Tftp(netns, korvane_path, tmp_path)


def data_of(size):
    return bytes((i * 31 + i // 256) & 255 for i in range(size))


@pytest.mark.parametrize("size", [0, 100, 2048, 100000])
@pytest.mark.parametrize("blksize", [None, "1428", "100", "24"])
def test_get_and_put_with_tftpd(tf, size, blksize):
    tf.tftpd()
    data = data_of(size)
    (tf.root / "f.bin").write_bytes(data)
    opt = ["-b", blksize] if blksize else []
    r = tf.tftp("-g", *opt, "-r", "f.bin", SERVER)
    assert r.status == 0, r.err
    assert (tf.out / "f.bin").read_bytes() == data
    (tf.out / "up.bin").write_bytes(data[::-1])
    r = tf.tftp("-p", *opt, "-l", "up.bin", SERVER)
    assert r.status == 0, r.err
    assert (tf.root / "up.bin").read_bytes() == data[::-1]


def test_block_numbers_wrap(tf):
    tf.tftpd()
    data = data_of(65537 * 512 + 7)
    (tf.root / "big").write_bytes(data)
    r = tf.tftp("-g", "-l", "big", SERVER, timeout=120)
    assert r.status == 0, r.err
    assert (tf.out / "big").read_bytes() == data


def test_names_stdout_and_errors(tf):
    tf.tftpd()
    (tf.root / "dir").mkdir()
    (tf.root / "dir" / "file").write_bytes(b"inside")
    r = tf.tftp("-g", "-r", "dir/file", SERVER, "69")
    assert r.status == 0 and (tf.out / "file").read_bytes() == b"inside"
    r = tf.tftp("-g", "-l", "-", "-r", "dir/file", SERVER)
    assert r.status == 0 and r.out_bytes == b"inside"
    r = tf.ns.run("sh", "-c", f'printf "from stdin" | "{tf.korvane}" tftp -p -l - -r piped {SERVER}')
    assert r.status == 0 and (tf.root / "piped").read_bytes() == b"from stdin", r.err
    r = tf.tftp("-g", "-l", "gone", "-r", "missing", SERVER)
    assert r.status == 1 and "server error: (1) File not found" in r.err
    assert not (tf.out / "gone").exists()
    for args in (["-g", SERVER], ["-g", "-p", "-l", "x", SERVER], ["-l", "x", SERVER], ["-g", "-l", "x"]):
        assert tf.tftp(*args).status == 1
    r = tf.tftp("-g", "-b", "23", "-l", "x", SERVER)
    assert r.status == 1 and "bad blocksize '23'" in r.err
    r = tf.tftp("-g", "-l", "long", "-r", "n" * 600, SERVER)
    assert r.status == 1 and "remote filename is too long" in r.err
    r = tf.tftp("-g", "-b", "65565", "-l", "x", SERVER)
    assert r.status == 1 and "bad blocksize '65565'" in r.err


def test_failed_get_keeps_a_fifo(tf):
    tf.tftpd()
    fifo = tf.out / "fifo"
    import os
    os.mkfifo(fifo)
    reader = tf.ns.popen("cat", fifo)
    r = tf.tftp("-g", "-l", "fifo", "-r", "missing", SERVER)
    assert r.status == 1
    assert fifo.exists()
    reader.wait(timeout=30)


def op(code, *parts):
    return struct.pack(">H", code) + b"".join(parts)


def data_packet(block, payload):
    return op(3, struct.pack(">H", block), payload).hex()


SCRIPT_CASES = [
    # (blksize, steps, status, file, message, packet the client must have sent last or None)
    ("1024", [{"send": op(6, b"tsize\0" b"612\0").hex()}, {"recv": True},
              {"send": data_packet(1, b"a" * 512)}, {"recv": True},
              {"send": data_packet(2, b"b" * 100)}, {"recv": True}],
     0, b"a" * 512 + b"b" * 100, None, op(4, b"\0\2")),
    ("1024", [{"send": data_packet(1, b"c" * 300)}, {"recv": True}],
     0, b"c" * 300, "falling back to blocksize 512", op(4, b"\0\1")),
    ("1024", [{"send": op(6, b"blksize\0" b"2000\0").hex()}, {"recv": True}],
     1, None, "bad blocksize '2000'", op(5, b"\0\x08", b"\0")),
    (None, [{"send": op(5, b"\0\2", b"no way").hex()}], 1, None, "server error: (2) no way", None),
    (None, [{"send": op(5, b"\0\1", b"\0").hex()}], 1, None, "server error: (1) file not found", None),
    (None, [{"send": op(5, b"\0\x09").hex()}], 1, None, "server error: (9) \n", None),
    (None, [{"send": op(5, b"\0\1", b"\x1b]2;PWNED\x07oops\x9b2J\0").hex()}], 1, None,
     "server error: (1) ?]2;PWNED?oops?2J\n", None),
    (None, [{"send": op(9, b"\0\1junk").hex()}, {"send": "0003"}, {"send": data_packet(1, b"ok")}, {"recv": True}],
     0, b"ok", None, op(4, b"\0\1")),
    (None, [{"send": data_packet(1, b"EVIL"), "via": "alt"}, {"send": data_packet(1, b"good")}, {"recv": True}],
     0, b"good", None, op(4, b"\0\1")),
]


@pytest.mark.parametrize("blksize,steps,status,content,message,last", SCRIPT_CASES)
def test_scripted_server(tf, blksize, steps, status, content, message, last):
    tf.script(steps)
    r = tf.tftp("-g", *(["-b", blksize] if blksize else []), "-l", "got", "-r", "f", SERVER)
    assert r.status == status, r.err
    if message:
        assert message in r.err
    assert "\x1b" not in r.err and "\x07" not in r.err
    if content is None:
        assert not (tf.out / "got").exists()
    else:
        assert (tf.out / "got").read_bytes() == content
    request = tf.packets()[0][1]
    assert request == op(1, b"f\0octet\0", b"blksize\0%s\0" % blksize.encode() if blksize else b"", b"tsize\0" b"0\0")
    if last:
        assert tf.packets()[-1][1] == last


FAILED_GET_CASES = [
    # (server steps, message)
    ([{"send": op(5, b"\0\1", b"File not found\0").hex()}], "server error: (1) File not found"),
    ([{"send": data_packet(1, b"n" * 512)}, {"recv": True}, {"send": op(5, b"\0\3", b"disk full\0").hex()}],
     "server error: (3) disk full"),
]


@pytest.mark.parametrize("existing", [True, False])
@pytest.mark.parametrize("steps,message", FAILED_GET_CASES)
def test_failed_get_leaves_the_local_file_as_it_was(tf, steps, message, existing):
    notes = tf.out / "notes.txt"
    if existing:
        notes.write_bytes(b"my notes\n")
        notes.chmod(0o640)
    tf.script(steps)
    r = tf.tftp("-g", "-l", "notes.txt", "-r", "missing", SERVER)
    assert r.status == 1 and message in r.err, r.err
    assert sorted(p.name for p in tf.out.iterdir()) == (["notes.txt"] if existing else []), "a new copy was left"
    if existing:
        assert notes.read_bytes() == b"my notes\n" and notes.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_during_get_removes_the_partial_file(tf, sig):
    notes = tf.out / "notes.txt"
    notes.write_bytes(b"my notes\n")
    # one block arrives and is acknowledged; then the server says nothing more
    tf.script([{"send": data_packet(1, b"p" * 512)}, {"recv": True}])
    proc = tf.ns.popen("sh", "-c", 'cd "$0" && exec "$@"', tf.out, tf.korvane, "tftp", "-g", "-l", "notes.txt",
                       "-r", "f", SERVER)
    assert tf.packets()[-1][1] == op(4, b"\0\1")
    hidden = [p for p in tf.out.iterdir() if p.name.startswith(".notes.txt.")]
    assert len(hidden) == 1 and hidden[0].read_bytes() == b"p" * 512, hidden
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == -sig, proc.stderr.read()
    assert sorted(p.name for p in tf.out.iterdir()) == ["notes.txt"]
    assert notes.read_bytes() == b"my notes\n"


def test_good_get_replaces_the_file_and_keeps_its_mode(tf):
    tf.tftpd()
    (tf.root / "notes.txt").write_bytes(b"new notes\n")
    notes = tf.out / "notes.txt"
    notes.write_bytes(b"old notes, longer than the new ones\n")
    notes.chmod(0o604)
    link = tf.out / "link"
    link.symlink_to("notes.txt")
    r = tf.tftp("-g", "-l", "link", "-r", "notes.txt", SERVER)
    assert r.status == 0, r.err
    assert link.is_symlink() and notes.read_bytes() == b"new notes\n"
    assert notes.stat().st_mode & 0o777 == 0o604
    assert sorted(p.name for p in tf.out.iterdir()) == ["link", "notes.txt"]
    r = tf.ns.run("sh", "-c", f'cd "{tf.out}" && umask 027 && exec "{tf.korvane}" tftp -g -r notes.txt {SERVER}'
                  ' -l fresh')
    assert r.status == 0 and (tf.out / "fresh").stat().st_mode & 0o777 == 0o640, r.err


@pytest.mark.slow
def test_silence_and_the_retry_schedule(tf):
    tf.script([], silent=True)
    r = tf.tftp("-g", "-l", "got", "-r", "f", SERVER)
    assert r.status == 1 and "timeout" in r.err
    # The last request may still be on its way to the server's log.
    deadline = time.monotonic() + 30
    while len(lines := [l for l in tf.log.read_text().splitlines() if l[:1].isdigit()]) < 12:
        assert time.monotonic() < deadline, f"the server logged {len(lines)} requests of 12"
        time.sleep(0.05)
    times = [float(l.split()[0]) for l in lines]
    assert len(times) == 12
    gaps = [b - a for a, b in zip(times, times[1:])]
    expected = [0.1, 0.15, 0.225, 0.337, 0.505, 0.757, 1.135, 1.702, 2, 2, 2]
    # A late wake-up on a busy machine only stretches a gap (each wait starts at its own send):
    # none may come early, one may come late by a scheduling delay, the whole schedule hardly.
    for got, want in zip(gaps, expected):
        assert want - 0.02 <= got <= want + 1.5, gaps
    assert sum(gaps) <= sum(expected) + 2, gaps


@pytest.mark.skipif(not shutil.which("tftp"), reason="tftp-hpa is not installed")
def test_same_file_as_tftp_hpa(tf):
    tf.tftpd()
    data = data_of(70000)
    (tf.root / "same").write_bytes(data)
    assert tf.tftp("-g", "-l", "mine", "-r", "same", SERVER).status == 0
    r = tf.ns.run("sh", "-c", f'cd "{tf.out}" && tftp -m binary {SERVER} -c get same theirs')
    assert r.status == 0, r.err
    assert (tf.out / "mine").read_bytes() == (tf.out / "theirs").read_bytes() == data
