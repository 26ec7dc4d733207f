"""ps, pidof, kill, killall and killall5 in PID namespaces of the tests' own, on a process set the
test starts: identical children, a changed argv[0], a name with ')' and a blank, another user's
process, niced, zombie and stopped ones, a long-named script, one on a pty and one whose pid is
above 99999. Compared with procps ps, sysvinit-utils pidof and psmisc killall."""
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
from pathlib import Path

import pytest

from kvtest import ORDINARY_UID, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="PID namespaces need root")

UNSHARE = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL"]

START_SET = r"""
cd "$W"
for i in 1 2 3; do ./twin 1000 & done
nice -n 5 sleep 1000 &
nice -n -5 sleep 1000 &
"./a) b" 1000 &
sh -c 'sleep 0 & exec sleep 1001' &
bash -c 'exec -a fancy-name sleep 1000' &
./a-very-long-script-name.sh &
setpriv --reuid=__UID__ --regid=__UID__ --clear-groups sleep 1004 &
sleep 1005 & stopped=$!
bash -c 'sleep 1000; true' &
setsid -c sleep 1002 < "$PTY" &
until [ "$(cat /proc/$stopped/cmdline)" = "sleep1005" ]; do sleep 0.01; done 2>/dev/null
kill -STOP $stopped
count() { pgrep -c "$@" || true; }
settled() {
    [ "$(count -f '^\./twin 1000$')" = 3 ] && [ "$(count -r Z)" = 1 ] && [ "$(count -r T)" = 1 ] &&
    for p in '^sleep 1000$' '^\./a\) b 1000$' '^sleep 1001$' '^fancy-name 1000$' \
             '^/bin/sh \./a-very-long-script-name\.sh$' '^sleep 1002$' '^sleep 1004$' '^bash -c sleep 1000; true$'; do
        [ "$(count -f "$p")" -ge 1 ] || return 1
    done
}
until settled; do sleep 0.01; done
# Started last, so that no other fork takes the pid.
echo 4194304 > /proc/sys/kernel/pid_max
echo 123455 > /proc/sys/kernel/ns_last_pid
sleep 1003 &
until [ "$(count -f '^sleep 1003$')" = 1 ]; do sleep 0.01; done
""".replace("__UID__", str(ORDINARY_UID))

PS_FIELDS = ["user", "group", "comm", "args", "pid", "ppid", "pgid", "tty", "vsz", "stat", "rss"]

LIST_SET = START_SET + r"""
mkdir out
for f in __FIELDS__; do
    "$L/ps" -o pid,$f > out/ours-$f
    ps -e -o pid=,$f= > out/theirs-$f
done
"$L/ps" > out/ours-default
mkdir proc
for d in /proc/[0-9]*; do
    p=${d#/proc/}
    cat $d/cmdline > proc/$p.cmdline 2>/dev/null && cat $d/comm > proc/$p.comm 2>/dev/null &&
        cat $d/stat > proc/$p.stat 2>/dev/null || true
done
# pidof: ours and sysvinit-utils', each with its status.
pidof_both() {
    name=$1; shift
    "$L/pidof" "$@" > "out/pidof-ours-$name" ; echo $? >> "out/pidof-ours-$name"
    /bin/pidof "$@" > "out/pidof-theirs-$name" ; echo $? >> "out/pidof-theirs-$name"
}
pidof_both twin twin
pidof_both single -s twin sleep
pidof_both omit -o "$(pgrep -f -n '^\./twin')" twin
pidof_both ppid -o %PPID bash
pidof_both none not-running-here
pidof_both several twin not-running-here 'a) b' 
for name in fancy-name a-very-long-script-name.sh sleep 'a) b'; do
    "$L/pidof" "$name" > "out/pidof-names-$name"
done
""".replace("__FIELDS__", " ".join(PS_FIELDS))


class NsPty:
    """A pty whose number is above 99, for a terminal column wider than its width."""

    def __init__(self):
        spare = []
        while True:
            master, slave = os.openpty()
            if os.minor(os.fstat(slave).st_rdev) >= 100 or len(spare) > 400:
                break
            spare.append((master, slave))
        for pair in spare:
            for fd in pair:
                os.close(fd)
        self.master, self.slave = master, slave
        self.path = os.ttyname(slave)
        self.rdev = os.fstat(slave).st_rdev

    def close(self):
        os.close(self.slave)
        os.close(self.master)


def run_in_namespace(work, script, link_dir, pty_path="/dev/null", timeout=60):
    """Runs the bash script as process 1 of new PID and mount namespaces."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "W": str(work),
           "L": str(link_dir), "PTY": pty_path}
    proc = subprocess.run([*UNSHARE, "bash", "-c", script], env=env, cwd=work,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                          start_new_session=True)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc


def make_programs(work):
    work.chmod(0o755)
    shutil.copy("/bin/sleep", work / "a) b")
    shutil.copy("/bin/sleep", work / "twin")
    script = work / "a-very-long-script-name.sh"
    script.write_text("#!/bin/sh\nsleep 1000\n")
    script.chmod(0o755)


def run_prepared_set(work, script, link_dir):
    """The programs made in work, the script run in a namespace with a pty numbered above 99;
    returns the pty's device number."""
    make_programs(work)
    tty = NsPty()
    try:
        run_in_namespace(work, script, link_dir, tty.path)
    finally:
        tty.close()
    return tty.rdev


@pytest.fixture(scope="module")
def listed(tmp_path_factory, link_dir):
    work = tmp_path_factory.mktemp("procs")
    return work, run_prepared_set(work, LIST_SET, link_dir)


def parse_ours(text):
    lines = text.splitlines()
    rows = {}
    for line in lines[1:]:
        pid, _, value = line.lstrip(" ").partition(" ")
        rows[int(pid)] = value.lstrip(" ")
    return lines[0], rows


def parse_theirs(text):
    rows = {}
    for line in text.splitlines():
        pid, _, value = line.strip().partition(" ")
        rows[int(pid)] = value.strip()
    return rows


def four_columns(kib):
    """The 4-column number format with the scale letters " mgtpezy"."""
    if kib <= 9999:
        return f"{kib:4d}"
    steps, v = 0, kib * 10
    while v >= 10000:
        v //= 1024
        steps += 1
    u, d = divmod(v, 10)
    return (f"{u:3d}" if u >= 10 else f"{u}.{d}") + " mgtpezy"[steps]


def stable_pids(work, field):
    """Processes both listings show: the set started, not the listers."""
    _, ours = parse_ours((work / "out" / f"ours-{field}").read_text())
    theirs = parse_theirs((work / "out" / f"theirs-{field}").read_text())
    comm = {int(p.name.split(".")[0]): p.read_text().strip()
            for p in (work / "proc").glob("*.comm")}
    return ours, theirs, [p for p in ours if p in theirs and p != 1 and comm.get(p) not in (None, "ps", "cat")]


def tty_text(name):
    if name == "?":
        return "?"
    number = int(name.removeprefix("pts/"))  # Unix 98 ptys: majors 136 to 143
    return f"{136 + number // 256},{number % 256}"


def expected_value(field, theirs):
    if field in ("vsz", "rss"):
        return four_columns(int(theirs)).strip()
    if field == "tty":
        return tty_text(theirs)
    if field == "comm":
        return theirs.removesuffix(" <defunct>")
    return theirs


@pytest.mark.parametrize("field", ["user", "group", "comm", "pid", "ppid", "pgid", "tty", "vsz"])
def test_ps_field_matches_procps(listed, field):
    work, _ = listed
    ours, theirs, pids = stable_pids(work, field)
    assert len(pids) >= 14
    for pid in pids:
        value = ours[pid].strip() if field != "pid" else str(pid)
        assert value == expected_value(field, theirs[pid]), (pid, field, ours[pid], theirs[pid])


def test_ps_rss_is_the_kernels_resident_count(listed):
    # procps shows the precise count of /proc/PID/status; the stat file's may lag behind it.
    work, _ = listed
    ours, theirs, pids = stable_pids(work, "rss")
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    for pid in pids:
        pages = int((work / "proc" / f"{pid}.stat").read_text().rpartition(")")[2].split()[21])
        assert ours[pid].strip() == four_columns(pages * page_kib).strip(), (pid, ours[pid])
        assert abs(pages * page_kib - int(theirs[pid])) <= 1024, (pid, ours[pid], theirs[pid])


def test_ps_stat_letters_match_procps(listed):
    work, _ = listed
    ours, theirs, pids = stable_pids(work, "stat")
    letters = set()
    for pid in pids:
        o, t = ours[pid], theirs[pid]
        assert o[0] == t[0], (pid, o, t)
        assert ("N" in o) == ("N" in t) and ("<" in o) == ("<" in t), (pid, o, t)
        letters.add(o[0])
    assert {"S", "Z", "T"} <= letters


def expected_args(cmdline, comm):
    """Arguments joined by blanks; "[comm]" when there are none; "{comm} " before them when the
    first argument's last component does not begin with the command name."""
    args = cmdline.rstrip(b"\0")
    if not args:
        return f"[{comm}]"
    first = os.path.basename(args.split(b"\0")[0].decode())
    text = re.sub(r"[\x00-\x1f]", " ", args.decode())
    return text if first.lstrip("-").startswith(comm) else f"{{{comm}}} {text}"


def test_ps_args_follow_the_command_line_rule(listed):
    work, _ = listed
    ours, _, pids = stable_pids(work, "args")
    seen = {}
    for pid in pids:
        comm = (work / "proc" / f"{pid}.comm").read_text().strip()
        want = expected_args((work / "proc" / f"{pid}.cmdline").read_bytes(), comm)
        assert ours[pid] == want, (pid, ours[pid], want)
        seen[want] = pid
    assert "[sleep]" in seen                              # the zombie
    assert "{sleep} fancy-name 1000" in seen              # a changed argv[0]
    assert "./a) b 1000" in seen
    assert "{a-very-long-scr} /bin/sh ./a-very-long-script-name.sh" in seen


def test_ps_wide_values_are_never_cut(listed):
    work, rdev = listed
    lines = (work / "out" / "ours-default").read_text().splitlines()
    assert lines[0] == "PID   USER     COMMAND"
    assert "123456 root     sleep 1003" in lines
    assert f"    1 root     bash -c " in "\n".join(lines)
    assert any(line.endswith(" nobody   sleep 1004") for line in lines)
    tty_lines = (work / "out" / "ours-tty").read_text().splitlines()
    term = f"{os.major(rdev)},{os.minor(rdev)}"
    assert len(term) > 6
    assert any(re.fullmatch(rf"\s*\d+ {term}", line) for line in tty_lines), tty_lines
    pid_lines = (work / "out" / "ours-ppid").read_text().splitlines()
    assert "123456     1" in pid_lines


# --- ps alone in a namespace: header rules and errors ------------------------------------

def ps_alone(link_dir, *args):
    return run_process([*UNSHARE, link_dir / "ps", *args])


@pytest.mark.parametrize("args, out", [
    (["-o", "pid,comm=HEAD,user"], "PID   HEAD,user\n    1 ps\n"),
    (["-o", "pid", "-o", "comm=HEAD,user"], "PID   HEAD,user\n    1 ps\n"),
    (["-o", "pid=", "-o", "comm="], "    1 ps\n"),
    (["-o", "pid=", "-o", "comm"], "      COMMAND\n    1 ps\n"),
    (["-o", "pid=P", "-o", "comm=C"], "P C\n1 p\n"),
    (["-o", "pid=,comm="], ",comm=\n     1\n"),
    (["-o", "comm,pid"], "COMMAND          PID\nps                   1\n"),
    (["-o", "user=U,group=G"], "U,group=G\nroot\n"),
    (["-o", "user=U", "-o", "group=G"], "U G\nr r\n"),
    (["-e", "-f", "-l", "-A", "-a", "-d", "-Z", "-o", "stat"], "STAT\nR  \n"),
])
def test_ps_header_rules(link_dir, args, out):
    r = ps_alone(link_dir, *args)
    assert (r.status, r.out, r.err) == (0, out, "")


def test_ps_unknown_field_lists_the_names(link_dir):
    r = ps_alone(link_dir, "-o", "pid,cpu")
    assert r.status == 1 and r.out == ""
    assert r.err == ("ps: bad -o argument 'cpu', supported arguments: "
                     "user,group,comm,args,pid,ppid,pgid,tty,vsz,stat,rss\n")


def test_ps_on_a_40_column_terminal(link_dir):
    long_arg = "x" * 100
    out = run_in_namespace_on_pty(f': {long_arg}; "$0" -o pid,user,args,pid; true', 40, link_dir, "ps")
    lines = out[:-1]
    assert lines[0] == "PID   USER     COMMAND"
    assert lines[1] == ("    1 root     bash -c : " + long_arg)[:39]
    assert lines[2] == f"    2 root     {link_dir}/ps -o pid,user,args,pid"[:39]
    assert len(lines) == 3


# --- pidof --------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["twin", "single", "omit", "ppid", "none", "several"])
def test_pidof_agrees_with_sysvinit(listed, case):
    work, _ = listed
    ours = (work / "out" / f"pidof-ours-{case}").read_text()
    theirs = (work / "out" / f"pidof-theirs-{case}").read_text()
    assert ours == theirs
    if case == "none":
        assert ours == "1\n"
    else:
        assert ours.endswith("\n0\n")


def pids_by_cmdline(work, pattern):
    found = []
    for path in (work / "proc").glob("*.cmdline"):
        if re.fullmatch(pattern, path.read_bytes().decode(errors="replace")):
            found.append(int(path.name.split(".")[0]))
    return found


def test_pidof_matches_by_command_name_and_script_name(listed):
    work, _ = listed
    out = {name: [int(p) for p in (work / "out" / f"pidof-names-{name}").read_text().split()]
           for name in ["fancy-name", "a-very-long-script-name.sh", "sleep", "a) b"]}
    fancy = pids_by_cmdline(work, "fancy-name\0001000\0")
    script = pids_by_cmdline(work, "/bin/sh\0./a-very-long-script-name.sh\0")
    zombie = pids_by_cmdline(work, "")
    assert len(fancy) == len(script) == 1 and zombie
    assert out["fancy-name"] == fancy
    assert out["a-very-long-script-name.sh"] == script
    assert out["a) b"] == pids_by_cmdline(work, "\\./a\\) b\0001000\0")
    # A changed argv[0] is still found by the command name, and so is the zombie.
    assert set(fancy) | set(zombie) <= set(out["sleep"])
    assert out["sleep"] == sorted(out["sleep"], reverse=True)


# --- kill, killall, killall5 ---------------------------------------------------------------

@pytest.mark.parametrize("args, out, err, status", [
    (["-l", "9"], "KILL\n", "", 0),
    (["-l", "KILL"], "9\n", "", 0),
    (["-l", "137"], "KILL\n", "", 0),
    (["-l", "SIGTERM", "2", "hup"], "15\nINT\n1\n", "", 0),
    (["-l", "FOO"], "", "kill: unknown signal 'FOO'\n", 1),
    (["-l", "9", "FOO", "2"], "KILL\n", "kill: unknown signal 'FOO'\n", 1),
])
def test_kill_l_forms(link_dir, args, out, err, status):
    r = run_process([*UNSHARE, link_dir / "kill", *args])
    assert (r.out, r.err, r.status) == (out, err, status)


def test_kill_l_lists_the_table(link_dir):
    r = run_process([*UNSHARE, link_dir / "kill", "-l"])
    assert r.status == 0
    assert r.out.startswith(" 1) HUP\n 2) INT\n")
    assert " 9) KILL\n" in r.out and "15) TERM\n" in r.out


# Each case runs as process 1 of its own namespace, so every pid but 1 is free.
@pytest.mark.parametrize("name, args, err, status", [
    ("kill", ["4000"], "kill: can't kill pid 4000: No such process\n", 1),
    ("kill", ["abc"], "kill: invalid number 'abc'\n", 1),
    ("kill", ["4000 1x 4001", "4002"],
     "kill: can't kill pid 4000: No such process\nkill: invalid number '1x 4001'\n"
     "kill: can't kill pid 4002: No such process\n", 3),
    ("kill", [], "kill: you need to specify whom to kill\n", 1),
    ("kill", ["-FOO", "1"], "kill: bad signal name 'FOO'\n", 1),
    ("kill", ["-s", "FOO", "1"], "kill: bad signal name 'FOO'\n", 1),
    ("kill", ["-0", "1"], "", 0),
    ("kill", ["-s", "0", "1 1"], "", 0),
    ("kill", [" ".join(str(p) for p in range(4000, 4255))], None, 255),
    ("kill", [" ".join(str(p) for p in range(4000, 4256))], None, 255),
    ("kill", ["x"] * 256, None, 255),
    ("killall", ["no-such-name"], "killall: no-such-name: no process killed\n", 1),
    ("killall", ["-q", "no-such-name", "other-name"], "", 2),
    ("killall", ["-q", "-HUP", "no-such-name"], "", 1),
    ("killall", ["-q"], None, 1),
    ("killall", [], "killall: you need to specify whom to kill\n", 1),
    ("killall", ["-BAD", "x"], "killall: bad signal name 'BAD'\n", 1),
    ("killall", ["-q"] + ["name"] * 300, "", 255),
    ("killall5", ["-15", "-o", "5", "bogus"], "killall5: bad option 'bogus'\n", 1),
    ("killall5", ["-o", "abc"], "killall5: invalid number 'abc'\n", 1),
    ("killall5", ["-o"], "killall5: bad option '-o'\n", 1),
    ("killall5", ["-0"], "", 0),
])
def test_kill_messages_and_statuses(link_dir, name, args, err, status):
    r = run_process([*UNSHARE, link_dir / name, *args])
    assert r.status == status, r.err
    if err is not None:
        assert (r.out, r.err) == ("", err)


# Jobs are labelled; after the signalling each gets SIGUSR2 and its wait status is recorded:
# 140 means it survived (a fatal signal's status is fixed when it is sent).
JOBS = r"""
cd "$W"
start() { label=$1; shift; "$@" & eval "pid_$label=$!"; labels="$labels $label"; }
start twin1 ./twin 1000
start twin2 ./twin 1000
start plain sleep 1000
start ab "./a) b" 1000
start fancy bash -c 'exec -a fancy-name sleep 1000'
start script ./a-very-long-script-name.sh
until [ "$(pgrep -c -f '^(\./twin|sleep|\./a\) b|fancy-name) 1000$')" = 6 ]; do sleep 0.01; done
report() {
    for label in $labels; do eval "p=\$pid_$label"; kill -USR2 $p 2>/dev/null; done
    for label in $labels; do eval "p=\$pid_$label"; wait $p; echo "$label $?"; done
}
"""


def job_statuses(text):
    return dict(line.split() for line in text.splitlines())


@pytest.mark.parametrize("args", [
    ["twin"],
    ["-9", "twin", "a) b"],
    ["-s", "HUP", "twin"],
    ["-USR1", "no-such", "twin"],
])
def test_killall_effects_match_psmisc(tmp_path, link_dir, args):
    make_programs(tmp_path)
    quoted = " ".join("'" + a + "'" for a in args)
    results = {}
    for which, tool in [("ours", link_dir / "killall"), ("psmisc", "/usr/bin/killall")]:
        script = JOBS + f"'{tool}' {quoted} 2>/dev/null\necho \"status $?\"\nreport\n"
        results[which] = job_statuses(run_in_namespace(tmp_path, script, link_dir).stdout.decode())
    assert results["ours"] == results["psmisc"]
    assert set(results["ours"].values()) - {"0", "1"} != {"140"}, results  # something was hit


def test_killall_matches_argv0_and_script_names(tmp_path, link_dir):
    make_programs(tmp_path)
    script = JOBS + '"$L/killall" fancy-name a-very-long-script-name.sh; echo "status $?"; report\n'
    got = job_statuses(run_in_namespace(tmp_path, script, link_dir).stdout.decode())
    # A changed argv[0] and a script are found by those names; psmisc finds neither.
    assert got == {"status": "0", "twin1": "140", "twin2": "140", "plain": "140", "ab": "140",
                   "fancy": "143", "script": "143"}


def test_kill_several_pids_in_one_argument_and_a_group(tmp_path, link_dir):
    make_programs(tmp_path)
    script = JOBS + r"""
"$L/kill" "$pid_twin1 $pid_twin2" "$pid_ab"; echo "status $?"
set -m; sleep 1000 & group=$!; set +m
"$L/kill" -9 -$group; wait $group; echo "group $?"
report
"""
    got = job_statuses(run_in_namespace(tmp_path, script, link_dir).stdout.decode())
    assert got == {"status": "0", "group": "137", "twin1": "143", "twin2": "143", "plain": "140",
                   "ab": "143", "fancy": "140", "script": "140"}


KILLALL5 = JOBS + r"""
state() { sed 's/.*) //; s/ .*//' /proc/$1/stat; }
"$L/killall5" -15 -o "$pid_twin2" bogus; echo "bad $?"
for label in $labels; do eval "p=\$pid_$label"; echo "state-$label $(state $p)"; done
kill -STOP $pid_plain
setsid bash -c '
    sleep 1000 & own=$!
    "$L/killall5" -15 -o "$0" -o"$1"; echo "good $?"
    for p in "$0" "$1"; do echo "after-$p $(cut -d" " -f3 /proc/$p/stat)"; done
    kill -USR2 $own; wait $own; echo "own $?"
' "$pid_twin2" "$pid_plain"
echo "after-stopped $(state $pid_plain)"
report
"""


def test_killall5_spares_its_session_process_1_and_the_omitted(tmp_path, link_dir):
    make_programs(tmp_path)
    got = job_statuses(run_in_namespace(tmp_path, KILLALL5, link_dir).stdout.decode())
    # A bad argument stops nothing: every job is still running or sleeping.
    assert got.pop("bad") == "1"
    for label in ["twin1", "twin2", "plain", "ab", "fancy", "script"]:
        assert got.pop(f"state-{label}") in ("S", "R"), label
    assert got.pop("good") == "0"
    # The omitted ones were resumed, even the one that was stopped before.
    assert set(v for k, v in got.items() if k.startswith("after-")) <= {"S", "R"}
    assert got["own"] == "140"
    assert {k: got[k] for k in ["twin1", "twin2", "plain", "ab", "fancy", "script"]} == {
        "twin1": "143", "twin2": "140", "plain": "140", "ab": "143", "fancy": "143", "script": "143"}


# --- pstree --------------------------------------------------------------------------------

TREE_SET = r"""
cd "$W"
cp /bin/sleep "t	ab"; cp /bin/sleep 'b\s'
for i in 1 2 3; do ./twin 1000 & done
for i in 1 2; do bash -c './twin 1000; true' & done
bash -c 'sleep 1000 & sleep 1000 & ./twin 1000; true' &
setpriv --reuid=__UID__ --regid=__UID__ --clear-groups bash -c 'sleep 1000 & sleep 1000; true' &
"./a) b" 1000 & "./t	ab" 1000 & './b\s' 1000 &
until [ "$(pgrep -c -f '^(\./twin|sleep|\./a\) b|\./t.ab|\./b\\s) 1000$')" = 13 ]; do sleep 0.01; done
sub=$(pgrep -f '^bash -c sleep 1000 & sleep 1000 & ')
mkdir out
n=0
for args in "" "-p" "1" "$sub" "-p $sub" "nobody" "9999" "daemon"; do
    n=$((n + 1))
    COLUMNS=300 "$L/pstree" $args > out/ours-$n 2> out/ours-err-$n; echo $? >> out/ours-$n
    COLUMNS=300 pstree -A $args > out/theirs-$n 2>/dev/null; echo $? >> out/theirs-$n
done
""".replace("__UID__", str(ORDINARY_UID))


@pytest.fixture(scope="module")
def trees(tmp_path_factory, link_dir):
    work = tmp_path_factory.mktemp("trees")
    make_programs(work)
    run_in_namespace(work, TREE_SET, link_dir)
    return work / "out"


def lister_named(text):
    # The listers differ in their own pid only.
    return re.sub(r"pstree\(\d+\)", "pstree(N)", text)


@pytest.mark.parametrize("case, what", [
    (1, "folded"), (2, "pids"), (3, "pid 1"), (4, "a subtree"), (5, "a subtree with pids"),
    (6, "a user"), (7, "an unknown pid")])
def test_pstree_matches_psmisc(trees, case, what):
    ours = lister_named((trees / f"ours-{case}").read_text())
    theirs = lister_named((trees / f"theirs-{case}").read_text())
    assert ours == theirs, what
    assert ours.endswith("\n0\n") or what == "an unknown pid"


def test_pstree_folds_and_escapes(trees):
    lines = (trees / "ours-1").read_text().splitlines()
    assert lines == ["bash-+-a) b", "     |-b\\\\s", "     |-2*[bash---twin]",
                     "     |-bash-+-2*[sleep]", "     |      `-twin", "     |-bash---2*[sleep]",
                     "     |-pstree", "     |-t\\011ab", "     `-3*[twin]", "0"]
    assert (trees / "ours-6").read_text() == "bash---2*[sleep]\n0\n"
    assert (trees / "ours-7").read_text() == "0\n"


def test_pstree_user_without_processes(trees):
    assert (trees / "ours-8").read_text() == "1\n"
    assert (trees / "ours-err-8").read_text() == "pstree: no processes found\n"


def run_in_namespace_on_pty(script, columns, link_dir, name, raw=False):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([*UNSHARE, "bash", "-c", script, str(link_dir / name)], stdin=slave,
                            stdout=slave, stderr=slave, start_new_session=True,
                            env={"PATH": "/usr/bin:/bin"})
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        assert ready, f"{name} on a pty did not finish"
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    assert proc.wait(timeout=30) == 0
    return out if raw else out.decode().split("\r\n")


# A process whose name (from the program's file name) and arguments hold terminal controls.
CONTROL_NAMED = r"""
d=$(mktemp -d)
name=$(printf 'z\302\2352;T\302\234\233J')
ln -s "$(command -v sleep)" "$d/$name"
(exec -a "$(printf 'a\2332J\177\302\235T\033]0;X\007')" "$d/$name" 1000) &
until [ "$(readlink /proc/$!/exe)" = "$(readlink -f "$(command -v sleep)")" ]; do sleep 0.01; done
"""


@pytest.mark.parametrize("program,command", [("ps", '"$0" -o comm,args'), ("top", '"$0" -b -n 1')])
def test_process_names_never_drive_the_terminal(link_dir, program, command):
    import ptyterm
    out = run_in_namespace_on_pty(CONTROL_NAMED + command + "; kill -9 -1 2>/dev/null; true", 200,
                                  link_dir, program, raw=True)
    assert b"2;T" in out and b"0;X" in out, out
    assert ptyterm.foreign_controls(out) == []


def test_ps_into_a_pipe_keeps_the_bytes_of_names(link_dir):
    r = subprocess.run([*UNSHARE, "bash", "-c", CONTROL_NAMED + '"$0" -o comm,args; kill -9 -1; true',
                        str(link_dir / "ps")], capture_output=True, timeout=60)
    assert b"z\xc2\x9d2;T\xc2\x9c" in r.stdout and b"a\x9b2J\x7f\xc2\x9dT" in r.stdout, r.stdout


def test_pstree_clips_at_the_terminal_width(link_dir):
    script = r"""
for i in 1 2 3; do sleep 1000 & done
for i in 1 2; do bash -c 'sleep 1000; true' & done
until [ "$(pgrep -c -x sleep)" = 5 ]; do sleep 0.01; done
"$0"; "$0" -p 1; kill -9 -1 2>/dev/null; true
"""
    lines = run_in_namespace_on_pty(script, 14, link_dir, "pstree")
    assert lines[:3] == ["bash-+-2*[bas+", "     |-pstree", "     `-3*[sle+"]
    assert lines[3] == "bash(1)-+-bas+"
    assert all(len(line) <= 14 for line in lines)


# --- lsof and fuser ------------------------------------------------------------------------

USERS_SET = r"""
cd "$W"
mkdir dir 1 8123; : > held; : > 8123/t-p; head -c 8192 /dev/zero > mapped
exec < /dev/null > /dev/null 2>&1
sleep 1000 3< held & held=$!
sleep 1000 3< 8123/t-p & oddname=$!
(cd dir && exec sleep 1000) & indir=$!
./twin 1000 & exe=$!
serve() { python3 -c "$1" & eval "$2=\$!"; }
serve "import mmap, time; f = open('mapped', 'rb'); m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ); f.close(); open('ready-map', 'w'); time.sleep(1000)" mapper
serve "import socket, time; s = socket.socket(); s.bind(('0.0.0.0', 8123)); s.listen(); open('ready-tcp', 'w'); time.sleep(1000)" tcp
serve "import socket, time; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(('0.0.0.0', 8124)); open('ready-udp', 'w'); time.sleep(1000)" udp
serve "import socket, time; s = socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); s.bind(('::', 8125)); s.listen(); open('ready-tcp6', 'w'); time.sleep(1000)" tcp6
until [ -e ready-map ] && [ -e ready-tcp ] && [ -e ready-udp ] && [ -e ready-tcp6 ] &&
      [ "$(pgrep -c -f '^(sleep|\./twin) 1000$')" = 4 ]; do sleep 0.01; done
mkdir out
echo "held=$held oddname=$oddname indir=$indir exe=$exe mapper=$mapper tcp=$tcp udp=$udp tcp6=$tcp6" > out/pids
n=0
both() {
    n=$((n + 1))
    mine=$1; shift; theirs=$1; shift
    "$L/fuser" $mine > out/ours-$n 2> out/ours-err-$n; echo "status $?" >> out/ours-$n
    { fuser $theirs 2>/dev/null; s=$?; echo; echo "status $s"; } > out/theirs-$n
}
both held held
both dir dir
both twin twin
both mapped mapped
both "-m held" "-m held"
both 8123/tcp 8123/tcp
both 8124/udp 8124/udp
both 8125/tcp6 "-6 8125/tcp"
both "-4 8125/tcp6" "-4 8125/tcp"
both "-6 8123/tcp" "-6 8123/tcp"
both "-4 8123/tcp" "-4 8123/tcp"
both 8126/tcp 8126/tcp
both "-s held" "-s held"
"$L/fuser" 8123/t-p > out/oddname
"$L/fuser" 1/.. > out/dotdot
"$L/fuser" no-such-file > out/missing 2>&1; echo "status $?" >> out/missing
"$L/fuser" -k -HUP held > out/killed; echo "status $?" >> out/killed
wait $held; echo "held $?" >> out/killed
"$L/lsof" > out/lsof
for p in $oddname $indir $exe $mapper $tcp; do
    for fd in /proc/$p/fd/*; do printf '%s\t%s\t%s\n' $p "$(readlink /proc/$p/exe)" "$(readlink $fd)"; done
done > out/readlink
lsof -w -a -p $oddname -d 0-99 -F n > out/lsof-theirs
""".replace("__UID__", str(ORDINARY_UID))


@pytest.fixture(scope="module")
def users(tmp_path_factory, link_dir):
    work = tmp_path_factory.mktemp("users")
    make_programs(work)
    env_unshare = UNSHARE
    script = "ip link set lo up\n" + USERS_SET
    proc = subprocess.run([*env_unshare, "--net", "bash", "-c", script],
                          env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "W": str(work),
                               "L": str(link_dir)},
                          cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          start_new_session=True)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = work / "out"
    pids = dict(item.split("=") for item in (out / "pids").read_text().split())
    return out, {k: int(v) for k, v in pids.items()}


def fuser_result(text):
    *pids, status = text.splitlines() or [""]
    return sorted(int(p) for p in " ".join(pids).split()), status


@pytest.mark.parametrize("case, what, expected", [
    (1, "a descriptor", ["held"]), (2, "a working directory", ["indir"]),
    (3, "an executable", ["exe"]), (4, "a mapping", ["mapper"]),
    (5, "the file system", None), (6, "tcp port", ["tcp"]), (7, "udp port", ["udp"]),
    (8, "tcp6 port", ["tcp6"]), (9, "-4 on tcp6", []), (10, "-6 on tcp", []),
    (11, "-4 on tcp", ["tcp"]), (12, "a free port", []), (13, "silent", [])])
def test_fuser_matches_psmisc(users, case, what, expected):
    out, pids = users
    ours = fuser_result((out / f"ours-{case}").read_text())
    theirs = fuser_result((out / f"theirs-{case}").read_text())
    assert ours == theirs, what
    if expected is not None:
        assert ours[0] == sorted(pids[name] for name in expected), what
        assert ours[1] == ("status 0" if expected or what == "silent" else "status 1"), what
    else:
        assert set(pids.values()) | {1} <= set(ours[0])
    assert (out / f"ours-err-{case}").read_text() == ""


def test_fuser_operands_and_kill(users):
    out, pids = users
    # PROTO with other characters than letters and digits names a file.
    assert (out / "oddname").read_text() == f"{pids['oddname']} \n"
    assert "1" in (out / "dotdot").read_text().split()
    assert (out / "missing").read_text() == (
        "fuser: can't stat 'no-such-file': No such file or directory\nstatus 1\n")
    assert (out / "killed").read_text() == f"{pids['held']} \nstatus 0\nheld 129\n"


def test_lsof_lines_are_the_descriptor_links(users):
    out, pids = users
    ours = (out / "lsof").read_text().splitlines()
    for line in (out / "readlink").read_text().splitlines():
        assert line in ours, line
    want = {pids[name] for name in ["oddname", "indir", "exe", "mapper", "tcp"]}
    got = {}
    for line in ours:
        pid, exe, target = line.split("\t")
        if int(pid) in want:
            got.setdefault(int(pid), []).append(target)
    readlink = {}
    for line in (out / "readlink").read_text().splitlines():
        pid, exe, target = line.split("\t")
        readlink.setdefault(int(pid), []).append(target)
    assert got == readlink
    theirs = [line[1:] for line in (out / "lsof-theirs").read_text().splitlines() if line.startswith("n")]
    assert got[pids["oddname"]] == theirs
    assert theirs[-1].endswith("/8123/t-p")
