"""free against procps free and /proc/meminfo; uptime against procps uptime in time namespaces."""
import os
import re
import subprocess

import pytest

from kvtest import run_process

SHIFTS = {"-b": 0, "-k": 10, "-m": 20, "-g": 30}


def meminfo_bytes(key):
    text = open("/proc/meminfo").read()
    return int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1)) * 1024


@pytest.mark.parametrize("unit", [None, "-b", "-k", "-m", "-g"])
def test_free_against_procps_and_meminfo(run, unit):
    args = [unit] if unit else []
    r = run("free", *args)
    theirs = subprocess.run(["free", *(args or ["-k"])], capture_output=True, text=True).stdout
    assert r.status == 0
    lines = r.out.splitlines()
    assert lines[0] == "     " + "".join(f"{h:>13}" for h in ["total", "used", "free", "shared", "buffers"])
    assert re.fullmatch(r"Mem: (\s*\d+){5}", lines[1]) and len(lines[1]) == 5 + 5 * 13
    assert re.fullmatch(r"-/\+ buffers:      (\s*\d+){2}", lines[2]) and len(lines[2]) == 18 + 2 * 13
    assert re.fullmatch(r"Swap:(\s*\d+){3}", lines[3]) and len(lines[3]) == 5 + 3 * 13
    assert len(lines) == 4
    total, used, free, shared, buffers = map(int, lines[1].split()[1:])
    minus, plus = map(int, lines[2].split()[2:])
    swap, swap_used, swap_free = map(int, lines[3].split()[1:])
    their = {row.split()[0]: list(map(int, row.split()[1:])) for row in theirs.splitlines()[1:]}
    shift = SHIFTS[unit or "-k"]
    slack = max(1, (256 << 20) >> shift)  # memory moves between the two readings
    assert total == their["Mem:"][0]
    assert abs(free - their["Mem:"][2]) <= slack
    assert abs(shared - their["Mem:"][3]) <= slack
    assert [swap, swap_free] == [their["Swap:"][0], their["Swap:"][2]]
    assert used == total - free and swap_used == swap - swap_free
    assert minus == total - free - buffers and plus == free + buffers
    # The buffers column is the kernel's buffer memory, not procps' buff/cache.
    assert abs(buffers - (meminfo_bytes("Buffers") >> shift)) <= slack
    if shift <= 20:
        assert buffers > 0


def test_free_bad_option_shows_usage(run):
    r = run("free", "-x")
    assert r.status == 1 and r.out == "" and "Usage: free" in r.err


def uptime_in(offset, link_dir):
    host = float(open("/proc/uptime").read().split()[0])
    shift = int(offset - host)
    cmd = ["unshare", "--time", "--boottime", str(shift), "sh", "-c", '"$0"; uptime', str(link_dir / "uptime")]
    return run_process(cmd)


@pytest.mark.skipif(os.geteuid() != 0, reason="time namespaces need root")
@pytest.mark.parametrize("seconds, text", [
    (86400 + 5 * 60 + 20, "1 day, 5 min"),
    (2 * 86400 + 3 * 3600 + 7 * 60 + 20, "2 days,  3:07"),
    (45 * 60 + 20, "45 min"),
    (5 * 3600 + 20, " 5:00"),
])
def test_uptime_in_a_time_namespace(link_dir, seconds, text):
    r = uptime_in(seconds, link_dir)
    assert r.status == 0, r.err
    ours, theirs = r.out.splitlines()
    m = re.fullmatch(r" (\d\d):(\d\d):(\d\d) up (.*),  load average: (\d+\.\d\d), (\d+\.\d\d), (\d+\.\d\d)", ours)
    assert m, ours
    assert m.group(4) == text
    # procps adds the count of users, which this uptime leaves out.
    theirs = re.sub(r",\s+\d+ users?,", ",", theirs)
    assert ours.split(" up ")[1].split(",  load")[0] == theirs.split(" up ")[1].split(",  load")[0]
    # The clock's minute may turn between the two runs.
    ours_at, theirs_at = (int(t[1:3]) * 60 + int(t[4:6]) for t in (ours, theirs))
    assert (theirs_at - ours_at) % (24 * 60) in (0, 1), (ours, theirs)


# --- renice, in a PID namespace; the user is one of its own, made in the mount namespace ----

RENICE_UID = 61234

RENICE_SET = r"""
cd "$W"
cp /etc/passwd passwd; echo "kvrenice:x:__UID__:__UID__::/:/bin/sh" >> passwd
mount --bind passwd /etc/passwd
sleep 1000 & A=$!
sleep 1000 & B=$!
setsid sleep 1000 & G=$!
setpriv --reuid=__UID__ --regid=__UID__ --clear-groups sleep 1000 & U1=$!
setpriv --reuid=__UID__ --regid=__UID__ --clear-groups sleep 1000 & U2=$!
until [ "$(pgrep -c -x sleep)" = 5 ]; do sleep 0.01; done
nices() { for p in $A $B $G $U1 $U2; do sed 's/.*) //' /proc/$p/stat | cut -d' ' -f17; done | tr '\n' ' '; echo; }
while read -r line; do
    eval "set -- $line"
    "$R" "$@" 2>&1; echo "status $?"
    nices
done < steps
"""

RENICE_COMMON = """-n 5 -p $A
7 -p $B
4 -g $G
6 -u kvrenice
2 -p $B -g $G
3 -p $A -u kvrenice
"""


def renice_run(tmp_path, link_dir, tool, steps):
    (tmp_path / "steps").write_text(steps)
    script = RENICE_SET.replace("__UID__", str(RENICE_UID))
    proc = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL",
                           "bash", "-c", script],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "W": str(tmp_path),
                               "R": str(tool)},
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          start_new_session=True)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout.decode()


renice_needs = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")


@renice_needs
def test_renice_effects_match_util_linux(tmp_path, link_dir):
    ours = renice_run(tmp_path, link_dir, link_dir / "renice", RENICE_COMMON)
    theirs = renice_run(tmp_path, link_dir, "/usr/bin/renice", RENICE_COMMON)
    def nice_lines(text):
        return [line for line in text.splitlines() if re.fullmatch(r"(-?\d+ ){5}", line)]
    assert nice_lines(ours) == nice_lines(theirs) and len(nice_lines(ours)) == 6
    assert ours.splitlines()[-1] == "3 2 2 3 3 "
    assert ours.count("status 0") == 6


@renice_needs
def test_renice_n_is_an_increment(tmp_path, link_dir):
    ours = renice_run(tmp_path, link_dir, link_dir / "renice", "-n 5 -p $A\n-n 3 -p $A $B\n-n -2 -u kvrenice\n-n2 -g$G\n")
    assert ours.splitlines() == ["status 0", "5 0 0 0 0 ", "status 0", "8 3 0 0 0 ",
                                 "status 0", "8 3 0 -2 -2 ", "status 0", "8 3 2 -2 -2 "]


@renice_needs
@pytest.mark.parametrize("step, out, status", [
    ("5 -p 99999", "renice: setpriority: No such process", 1),
    ("-n 1 -p 99999", "renice: getpriority: No such process", 1),
    ("5 -p abc $A", "renice: invalid number 'abc'", 1),
    ("5 -u no-such-user -p $A", "renice: unknown user no-such-user", 1),
])
def test_renice_errors_go_on(tmp_path, link_dir, step, out, status):
    lines = renice_run(tmp_path, link_dir, link_dir / "renice", step + "\n").splitlines()
    assert lines[0] == out and lines[1] == f"status {status}"
    if "$A" in step:
        assert lines[2].startswith("5 ")


def test_renice_usage(run):
    r = run("renice")
    assert r.status == 1 and "Usage: renice" in r.err
    r = run("renice", "-n")
    assert r.status == 1 and "Usage: renice" in r.err
