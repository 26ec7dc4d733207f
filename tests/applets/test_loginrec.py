"""utmp and wtmp records on a private /var/run and /var/log, read back with util-linux utmpdump
and last."""
import os
import re
import stat

import pytest

from kvtest import PROBE, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="private /run and /var/log need root")

INIT, LOGIN, USER, DEAD = 5, 6, 7, 8


@pytest.fixture
def records(tmp_path):
    """records(*probe_calls, umask=, wtmp=True, run_mode=) runs each kvprobe call (a list of
    arguments) with /run and /var/log bound to the test's directories; returns the runs."""
    run_dir, log_dir = tmp_path / "run", tmp_path / "log"
    run_dir.mkdir()
    log_dir.mkdir()

    def call(*calls, umask="022", wtmp=True, read_only=False):
        if wtmp:
            (log_dir / "wtmp").touch()
        lines = [f"umask {umask}", f"mount --bind {run_dir} /run", f"mount --bind {log_dir} /var/log"]
        if read_only:
            lines += ["mount -o remount,bind,ro /run", "mount -o remount,bind,ro /var/log"]
        lines += [f"{PROBE} " + " ".join(f"'{a}'" for a in c) for c in calls]
        r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-ec", "\n".join(lines)])
        assert r.status == 0 and r.err == "" and r.out == "", r.err
        return r
    call.utmp = run_dir / "utmp"
    call.wtmp = log_dir / "wtmp"
    return call


def dump(path):
    """utmpdump's view: one list of fields per record."""
    if not path.exists():
        return []
    r = run_process(["utmpdump", path])
    assert r.status == 0, r.err
    recs = [[f.strip() for f in re.findall(r"\[(.*?)\]", line)] for line in r.out.splitlines()]
    for rec in recs:
        rec[1] = str(int(rec[1]))  # the pid comes zero-padded
    return recs


def new(pid, kind, tty="-", user="-", host="-"):
    return ["utmp-new", pid, kind, tty, user, host]


def update(pid, kind, tty="-", user="-", host="-"):
    return ["utmp-update", pid, kind, tty, user, host]


@pytest.mark.parametrize("tty,line,ident", [
    ("pts/5", "pts/5", "p/5"),
    ("/dev/pts/12", "pts/12", "p/12"),
    ("tty1", "tty1", "1"),
    ("/dev/tty1", "tty1", "1"),
    ("ttyS0", "ttyS0", "S0"),
    ("ttyUSB10", "ttyUSB10", "USB1"),
    ("hvc", "hvc", "hvc"),      # under 4 characters: the line itself
    ("pq", "pq", "pq"),
])
def test_id_from_the_line(records, tty, line, ident):
    records(new(100, LOGIN, tty, "LOGIN", "somehost"))
    [rec] = dump(records.utmp)
    assert rec[:6] == [str(LOGIN), "100", ident, "LOGIN", line, "somehost"]
    assert dump(records.wtmp) == [rec]


def test_first_login_creates_utmp_0664_whatever_the_umask(records):
    records(new(7, LOGIN, "tty1", "LOGIN"), umask="077")
    mode = stat.S_IMODE(os.stat(records.utmp).st_mode)
    assert mode == 0o664
    [rec] = dump(records.utmp)
    assert rec[2] == "1" and rec[4] == "tty1"


def test_touch_keeps_an_existing_files_mode(records):
    records.utmp.touch(mode=0o600)
    os.chmod(records.utmp, 0o600)
    records(["touch-utmp"])
    assert stat.S_IMODE(os.stat(records.utmp).st_mode) == 0o600


def test_update_in_place_then_dead(records):
    records(new(200, LOGIN, "tty2", "LOGIN"), new(201, LOGIN, "tty3", "LOGIN"),
            update(200, USER, "tty2", "root", "remote"), update(200, DEAD))
    recs = dump(records.utmp)
    assert len(recs) == 2  # one record per process, updated where it stands
    assert recs[0][:6] == [str(DEAD), "200", "2", "root", "tty2", "remote"]
    assert recs[1][:2] == [str(LOGIN), "201"]
    history = [r[:2] for r in dump(records.wtmp)]
    assert history == [["6", "200"], ["6", "201"], ["7", "200"], ["8", "200"]]


def test_update_without_a_record_writes_a_new_one(records):
    records(update(300, USER, "pts/1", "alice", "h1"))
    [rec] = dump(records.utmp)
    assert rec[:6] == [str(USER), "300", "p/1", "alice", "pts/1", "h1"]


def test_dead_for_an_unknown_pid_writes_nothing(records):
    records(new(400, LOGIN, "tty4", "LOGIN"))
    before_utmp, before_wtmp = records.utmp.read_bytes(), records.wtmp.read_bytes()
    records(update(401, DEAD, "tty9"))
    assert records.utmp.read_bytes() == before_utmp
    assert records.wtmp.read_bytes() == before_wtmp


def test_a_second_dead_update_clears_the_host(records):
    records(new(500, USER, "tty5", "bob", "far.example"), update(500, DEAD))
    assert dump(records.utmp)[0][5] == "far.example"  # a later type keeps it
    records(update(500, DEAD))
    [rec] = dump(records.utmp)
    assert rec[:6] == [str(DEAD), "500", "5", "bob", "tty5", ""]
    # An update that names a host sets it after the clearing.
    records(update(500, DEAD, "-", "-", "new.host"))
    assert dump(records.utmp)[0][5] == "new.host"


def test_wtmp_is_appended_only_when_it_exists(records):
    records(new(600, LOGIN, "tty6", "LOGIN"), wtmp=False)
    assert not records.wtmp.exists()
    assert len(dump(records.utmp)) == 1


def test_failures_are_silent(records):
    records(new(700, LOGIN, "tty7", "LOGIN"), update(700, DEAD), read_only=True)
    assert not records.utmp.exists()
    assert records.wtmp.read_bytes() == b""


def test_last_reads_the_sessions(records):
    records(new(800, LOGIN, "pts/3", "LOGIN"), update(800, USER, "pts/3", "carol", "10.1.2.3"),
            update(800, DEAD))
    r = run_process(["last", "-f", records.wtmp, "-w"])
    assert r.status == 0, r.err
    session = [line for line in r.out.splitlines() if line.startswith("carol")]
    assert len(session) == 1
    assert session[0].split()[1:3] == ["pts/3", "10.1.2.3"]
