"""last and runlevel on records written here, mesg on a pseudo-terminal."""
import os
import struct
import time

import pytest

from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- last and runlevel ---------------------------------------------------------------------------

def login_record(kind, line, user, host="", when=0, pid=0):
    """One 384-byte record of the C library's login file layout."""
    record = bytearray(384)
    struct.pack_into("<hxxi", record, 0, kind, pid)
    record[8:8 + len(line)] = line.encode()
    record[44:44 + len(user)] = user.encode()
    record[76:76 + len(host)] = host.encode()
    struct.pack_into("<i", record, 340, when)
    return bytes(record)


def clock_text(when):
    return time.strftime("%b %e %H:%M", time.localtime(when))


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /var/log needs a mount namespace")
def test_last_newest_first(tmp_path):
    t = 1700000000
    records = [login_record(2, "~", "reboot", "6.1.0", t),
               login_record(1, "~", "runlevel", "6.1.0", t + 1),
               login_record(6, "tty1", "LOGIN", "", t + 2),
               login_record(7, "tty1", "alice", "", t + 3),
               login_record(7, "pts/0", "bob", "10.0.0.9", t + 4),
               login_record(8, "pts/0", "bob", "", t + 5),
               login_record(3, "{", "date", "", t + 6),
               login_record(1, "~", "shutdown", "6.1.0", t + 7)]
    (tmp_path / "log").mkdir()
    (tmp_path / "log" / "wtmp").write_bytes(b"".join(records) + b"torn record")
    r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount --bind {tmp_path / 'log'} /var/log && exec {KORVANE} last"],
                    env={"TZ": "UTC", "PATH": os.environ["PATH"]})
    assert r.status == 0, r.err
    header = f"{'USER':<10} {'TTY':<14} {'HOST':<18} {'LOGIN':<12} TIME"
    os.environ["TZ"] = "UTC"
    time.tzset()
    try:
        rows = [f"{'bob':<10} {'pts/0':<14} {'':<18} {clock_text(t + 5)}",
                f"{'bob':<10} {'pts/0':<14} {'10.0.0.9':<18} {clock_text(t + 4)}",
                f"{'alice':<10} {'tty1':<14} {'':<18} {clock_text(t + 3)}",
                f"{'reboot':<10} {'system boot':<14} {'6.1.0':<18} {clock_text(t)}"]
    finally:
        del os.environ["TZ"]
        time.tzset()
    assert r.out.splitlines() == [header] + rows


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /var/log needs a mount namespace")
@pytest.mark.parametrize("content, lines", [(b"", 1), (b"short", 1)])
def test_last_on_short_files(tmp_path, content, lines):
    (tmp_path / "log").mkdir()
    (tmp_path / "log" / "wtmp").write_bytes(content)
    r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount --bind {tmp_path / 'log'} /var/log && exec {KORVANE} last"])
    assert r.status == 0 and len(r.out.splitlines()) == lines


@pytest.mark.parametrize("records, status, out", [
    ([login_record(2, "~", "reboot"), login_record(1, "~", "runlevel", pid=ord("5"))], 0, "N 5\n"),
    ([login_record(1, "~", "runlevel", pid=ord("S") * 256 + ord("3"))], 0, "S 3\n"),
    ([login_record(2, "~", "reboot")], 1, "unknown\n"),
    ([], 1, "unknown\n"),
], ids=["N 5", "S 3", "no run level", "empty"])
def test_runlevel_from_a_file(tmp_path, records, status, out):
    (tmp_path / "utmp").write_bytes(b"".join(records))
    r = kv("runlevel", tmp_path / "utmp")
    assert (r.status, r.out) == (status, out)


# --- mesg ----------------------------------------------------------------------------------------

def test_mesg_on_a_terminal(run_on_pty):
    r = run_on_pty("sh", "-c", "mesg n; mesg; ls -lL /proc/self/fd/0 | cut -c1-10; mesg y; mesg")
    assert r.out_bytes.replace(b"\r\n", b"\n") == b"is n\ncrw-------\nis y\n"


@pytest.mark.parametrize("args, err", [([], "mesg: not a tty\n"), (["x"], "Usage: mesg"), (["y", "n"], "Usage: mesg")])
def test_mesg_refusals(tmp_path, args, err):
    (tmp_path / "f").write_text("")
    r = run_process(["sh", "-c", f'{KORVANE} mesg "$@" < {tmp_path / "f"}', "sh", *args])
    assert r.status == 1 and err in r.err
