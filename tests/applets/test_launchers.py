"""time, setsid and chrt: against GNU time where they agree, else the values these tools are
made to give."""
import os
import re
import signal
import subprocess

import pytest

from archive_trees import korvane_sanitized
from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- time ----------------------------------------------------------------------------------------

def test_time_portable_and_status():
    r = kv("time", "-p", "sh", "-c", "exit 3")
    assert r.status == 3
    lines = r.err.splitlines()
    assert lines[0] == "Command exited with non-zero status 3"
    assert [re.fullmatch(r"(real|user|sys) \d+\.\d\d", line) is not None for line in lines[1:]] == [True] * 3


def test_time_default_layout_and_signal():
    r = kv("time", "sh", "-c", "kill -TERM $$")
    assert r.status == signal.SIGTERM
    lines = r.err.splitlines()
    assert lines[0] == f"Command terminated by signal {int(signal.SIGTERM)}"
    assert [line.split("\t")[0] for line in lines[1:]] == ["real", "user", "sys"]
    assert all(re.fullmatch(r"\d+m \d+\.\d\ds", line.split("\t")[1]) for line in lines[1:])


@pytest.mark.skipif(not os.path.exists("/usr/bin/time"), reason="GNU time is not installed")
def test_time_verbose_labels_same_as_gnu_time():
    ours = kv("time", "-v", "true")
    theirs = run_process(["/usr/bin/time", "-v", "true"])
    labels = lambda text: [line.rsplit(": ", 1)[0] for line in text.splitlines()]
    assert ours.status == 0 and labels(ours.err) == labels(theirs.err)
    fields = dict(line.strip().rsplit(": ", 1) for line in ours.err.splitlines())
    assert fields["Command being timed"] == '"true"' and fields["Exit status"] == "0"
    assert fields["Page size (bytes)"] == str(os.sysconf("SC_PAGE_SIZE"))
    if korvane_sanitized():
        return  # the sanitizer's runtime makes any size plausible
    # In KiB, as the kernel counts it, not multiplied by the page size.
    theirs_rss = int(dict(line.strip().rsplit(": ", 1) for line in theirs.err.splitlines())
                     ["Maximum resident set size (kbytes)"])
    assert 0 < int(fields["Maximum resident set size (kbytes)"]) < 4 * max(theirs_rss, 1024)


@pytest.mark.parametrize("args, status", [(["nonexistent-program"], 127), (["/etc"], 126)])
def test_time_of_what_cannot_run(args, status):
    r = kv("time", *args)
    assert r.status == status
    assert r.err.startswith(f"time: can't execute '{args[0]}'")
    assert f"Command exited with non-zero status {status}" in r.err


# --- setsid --------------------------------------------------------------------------------------

def test_setsid_from_a_group_leader_forks():
    # Started as a session (and group) leader: setsid fails, so a child runs the command.
    proc = subprocess.Popen([str(KORVANE), "setsid", "sh", "-c", 'echo "$$ $(ps -o sid= -p $$)"; sleep 0.2'],
                            stdout=subprocess.PIPE, start_new_session=True)
    status = proc.wait(timeout=30)
    assert status == 0
    pid, sid = proc.stdout.read().decode().split()
    assert pid == sid and int(pid) != proc.pid


def test_setsid_runs_in_a_new_session_and_needs_a_program():
    r = run_process(["sh", "-c", f'{KORVANE} setsid sh -c \'echo "$$ $(ps -o sid= -p $$)"\''])
    pid, sid = r.out.split()
    assert pid == sid
    r = kv("setsid")
    assert r.status == 1 and "Usage: setsid" in r.err
    r = kv("setsid", "nonexistent-program")
    assert r.status == 127 and r.err == "setsid: can't execute 'nonexistent-program': No such file or directory\n"


# --- chrt ----------------------------------------------------------------------------------------

def test_chrt_ranges():
    r = kv("chrt", "-m")
    assert r.out == ("SCHED_FIFO min/max priority\t: 1/99\nSCHED_RR min/max priority\t: 1/99\n"
                     "SCHED_OTHER min/max priority\t: 0/0\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="real-time policies need root")
def test_chrt_on_a_process():
    proc = subprocess.Popen(["sleep", "30"])
    try:
        pid = proc.pid
        r = kv("chrt", "-p", pid)
        assert r.out == (f"pid {pid}'s current scheduling policy: SCHED_OTHER\n"
                         f"pid {pid}'s current scheduling priority: 0\n")
        r = kv("chrt", "-p", "5", pid)
        assert r.out.splitlines()[2:] == [f"pid {pid}'s new scheduling policy: SCHED_RR",
                                          f"pid {pid}'s new scheduling priority: 5"]
        assert os.sched_getscheduler(pid) == os.SCHED_RR and os.sched_getparam(pid).sched_priority == 5
        r = kv("chrt", "-f", "-p", "0x10", pid)
        assert os.sched_getscheduler(pid) == os.SCHED_FIFO and os.sched_getparam(pid).sched_priority == 16
        for policy, name in ((os.SCHED_BATCH, "SCHED_BATCH"), (os.SCHED_IDLE, "SCHED_IDLE")):
            os.sched_setscheduler(pid, policy, os.sched_param(0))
            assert kv("chrt", "-p", pid).out.splitlines()[0].endswith(f"policy: {name}")
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("args, status, out, err", [
    (["-o", "0", "sh", "-c", "echo ran"], 0, "ran\n", ""),
    (["-f", "0", "sh", "-c", "echo ran"], 1, "", "chrt: number 0 is not in 1..99 range\n"),
    (["5"], 1, "", "Usage: chrt"),
    ([], 1, "", "Usage: chrt"),
    (["-r", "-f", "5", "true"], 1, "", "Usage: chrt"),
    (["-p", "1", "999999999"], 1, "", "chrt: can't get pid 999999999's policy: No such process\n"),
])
def test_chrt_running_and_refusals(args, status, out, err):
    r = kv("chrt", *args)
    assert (r.status, r.out) == (status, out)
    assert err in r.err and (err or not r.err)
