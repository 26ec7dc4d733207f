"""date, env, id, nice, nohup, chroot, sleep, usleep, who, uname, tty, pwd, printenv, logname,
whoami and hostid, against coreutils where both agree (LC_ALL=C, fixed TZ).

Deliberate differences from coreutils, checked against our own rules below:
- messages ("date: invalid date '...'", "can't execute '...'") and chroot's status 1 on failure;
- date -I with a time and -R under -u print the zone as "+0000"/"UTC" forms of strftime
  (%z, or %Z with -u), not GNU's "+00:00" / "+0000";
- date's 2-, 4-, 6-, 8-, 10- and 12-digit and dotted input forms (MM.DD-hh:mm,
  YYYY.MM.DD-hh:mm) are read as [[CC]YY]MMDDhhmm and friends, which GNU date reads otherwise;
- id without options lists only the group list of the process, not the effective group too.
"""
import calendar
import os
import shutil
import struct
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path
from zoneinfo import ZoneInfo

import pytest

from kvtest import KORVANE, ORDINARY_UID, as_ordinary_user, has_interpreter, reachable, run_process

C_ENV = {"LC_ALL": "C"}
ZONES = ["UTC0", "EST5EDT", "Europe/Berlin"]
REFERENCE_EPOCH = 1434371696  # 2015-06-15 12:34:56 UTC

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces, setpriv)")


def peer(name, *args, env=None, stdin=b"", cwd=None):
    return run_process([shutil.which(name), *args], env={**C_ENV, **(env or {})}, stdin=stdin, cwd=cwd)


def same(ours, theirs):
    assert (ours.status, ours.out) == (theirs.status, theirs.out), (ours.err, theirs.err)


# --- date: output formats, differential --------------------------------------------------------

FORMATS = ["+%s", "+%Y-%m-%d %H:%M:%S %Z %z", "+%a %A %b %B %e %j %u %w", "+%%literal%n%t|",
           "-R", "-Idate", "-I", ""]


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("fmt", FORMATS)
def test_date_formats_match_coreutils(run, zone, fmt):
    args = ["-d", "@1434371696"] + ([fmt] if fmt else [])
    same(run("date", *args, env={"TZ": zone}), peer("date", *args, env={"TZ": zone}))


@pytest.mark.parametrize("args, expected", [
    (["-u", "-R"], "Mon, 15 Jun 2015 12:34:56 UTC"),
    (["-R"], "Mon, 15 Jun 2015 08:34:56 -0400"),
    (["-Ih"], "2015-06-15T08-0400"),
    (["-Iminutes"], "2015-06-15T08:34-0400"),
    (["-Iseconds"], "2015-06-15T08:34:56-0400"),
    (["-u", "-Is"], "2015-06-15T12:34:56UTC"),
    (["-Id"], "2015-06-15"),
    (["+%f"], "2015.06.15-08:34:56"),
    (["+%fignored"], "2015.06.15-08:34:56"),
    (["+"], ""),
    (["-D", "%d/%m/%Y %H.%M", "-d", "03/02/2001 04.05", "+%F %T"], "2001-02-03 04:05:00"),
])
def test_date_own_formats(run, args, expected):
    r = run("date", "-d", "@1434371696", *args, env={"TZ": "EST5EDT"}) if "-d" not in args \
        else run("date", *args, env={"TZ": "EST5EDT"})
    assert (r.status, r.out, r.err) == (0, expected + "\n", "")


@pytest.mark.parametrize("args", [["-Ifoo"], ["-I", "-R"], ["-d", "1", "-s", "1"], ["+%s", "+%s", "x"]])
def test_date_usage_errors(run, args):
    r = run("date", *args)
    assert r.status == 1 and "Usage" in r.err


def test_date_reference_file(run, tmp_path):
    f = tmp_path / "f"
    f.write_text("")
    os.utime(f, (REFERENCE_EPOCH, REFERENCE_EPOCH))
    same(run("date", "-r", f, "+%s %T"), peer("date", "-r", str(f), "+%s %T"))
    r = run("date", "-r", tmp_path / "missing")
    assert r.status == 1 and "missing" in r.err


# --- date: input forms through -d ---------------------------------------------------------------

# (text, fields given: year, month, day, hour, minute, second; None keeps the reference's
# date; hour/minute/second not given are 0).
INPUT_FORMS = [
    ("13:14", (None, None, None, 13, 14, 0)),
    ("13:14:15", (None, None, None, 13, 14, 15)),
    ("02.03-13:14", (None, 2, 3, 13, 14, 0)),
    ("02.03-13:14:15", (None, 2, 3, 13, 14, 15)),
    ("2001.02.03-13:14", (2001, 2, 3, 13, 14, 0)),
    ("2001.02.03-13:14:15", (2001, 2, 3, 13, 14, 15)),
    ("2001-02-03 13:14", (2001, 2, 3, 13, 14, 0)),
    ("2001-02-03 13:14:15", (2001, 2, 3, 13, 14, 15)),
    ("Feb 03 13:14:15 2001", (2001, 2, 3, 13, 14, 15)),
    ("14", (None, None, None, 0, 14, 0)),
    ("1314", (None, None, None, 13, 14, 0)),
    ("031314", (None, None, 3, 13, 14, 0)),
    ("02031314", (None, 2, 3, 13, 14, 0)),
    ("0102031314", (2001, 2, 3, 13, 14, 0)),
    ("9902031314", (1999, 2, 3, 13, 14, 0)),
    ("200102031314", (2001, 2, 3, 13, 14, 0)),
    ("200102031314.15", (2001, 2, 3, 13, 14, 15)),
    ("1314.15", (None, None, None, 13, 14, 15)),
]


def expected_epoch(fields, zone):
    tz = timezone.utc if zone == "UTC0" else ZoneInfo(zone)
    base = datetime.fromtimestamp(REFERENCE_EPOCH, tz)
    y, mo, d, h, mi, s = fields
    local = datetime(y or base.year, mo or base.month, d or base.day, h, mi, s, tzinfo=tz)
    return int(local.timestamp())


@pytest.mark.parametrize("utc", [False, True], ids=["local", "utc"])
@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("text, fields", INPUT_FORMS, ids=[f[0] for f in INPUT_FORMS])
def test_date_input_forms(run, tmp_path, text, fields, zone, utc):
    ref = tmp_path / "ref"
    ref.write_text("")
    os.utime(ref, (REFERENCE_EPOCH, REFERENCE_EPOCH))
    args = ["-u"] if utc else []
    r = run("date", *args, "-r", ref, "-d", text, "+%s", env={"TZ": zone})
    assert r.status == 0, r.err
    assert int(r.out) == expected_epoch(fields, "UTC0" if utc else zone)


@pytest.mark.parametrize("zone", ZONES)
def test_date_at_seconds_and_iso_match_coreutils(run, zone):
    texts = ["@0", "@1000000000", "@-86400", "2001-02-03 13:14:15", "2038-01-19 03:14:08", "@4102444800"]
    for text in texts:
        for fmt in ["+%s", "+%F %T %Z"]:
            for utc in ([], ["-u"]):
                same(run("date", *utc, "-d", text, fmt, env={"TZ": zone}),
                     peer("date", *utc, "-d", text, fmt, env={"TZ": zone}))


@pytest.mark.parametrize("text", ["0102030", "1", "123", "12345678901", "2001-02-03 13:14x",
                                  "13:14:1x", "junk", "@12x", "Feb 30 x"])
def test_date_bad_input_is_fatal(run, text):
    r = run("date", "-d", text)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"date: invalid date '{text}'\n"


@pytest.mark.parametrize("operand", ["0102030", "010203", "0102030405067"])
def test_date_set_operand_odd_digits_fatal(run, operand):
    r = run("date", operand)
    assert (r.status, r.err) == (1, f"date: invalid date '{operand}'\n")


@needs_root
@pytest.mark.parametrize("args, shown", [
    (["-s", "2005-01-02 03:04:05"], "2005-01-02 03:04:05"),
    (["010203042005"], "2005-01-02 03:04:00"),
    (["010203042005.06"], "2005-01-02 03:04:06"),
    (["0102030405"], "2005-01-02 03:04:00"),
    (["-u", "01020304"], None),
])
def test_date_set_as_ordinary_user_fails_but_prints(args, shown):
    r = run_process(as_ordinary_user([KORVANE, "date", *args, "+%F %T"]), env={"TZ": "UTC0"})
    assert r.status == 1
    assert r.err == "date: can't set date: Operation not permitted\n"
    if shown:
        assert r.out == shown + "\n"
    else:
        assert r.out.endswith("-01-02 03:04:00\n")


# --- env, printenv, exit codes of the runners -------------------------------------------------

@pytest.mark.parametrize("args", [
    ["-i", "A=1", "B=2", "env"],
    ["-", "A=1", "env"],
    ["-u", "HOME", "env"],
    ["--unset=HOME", "-u", "X", "env"],
    ["-i", "env"],
    ["-i", "A=1", "printenv", "A"],
])
def test_env_matches_coreutils(run, link_dir, args):
    env = {"HOME": "/h", "X": "x", "PATH": f"{link_dir}:/usr/bin:/bin"}
    # The command runs from our links in both cases, so only env itself differs.
    ours = run("env", *args, env=env)
    theirs = peer("env", *args, env=env)
    same(ours, theirs)


def test_env_prints_environment(run):
    r = run("env", env={"ZZ": "1"})
    assert r.status == 0 and "ZZ=1\n" in r.out and "LC_ALL=C\n" in r.out


@pytest.mark.parametrize("args, status", [
    ([], 0), (["PATH"], 0), (["NOPE"], 1), (["PATH", "NOPE", "ZZ"], 1), (["A=B"], 1),
])
def test_printenv_matches_coreutils(run, args, status):
    ours = run("printenv", *args, env={"ZZ": "zz"})
    same(ours, peer("printenv", *args, env={"ZZ": "zz"}))
    assert ours.status == status


@pytest.fixture
def not_executable(tmp_path):
    p = tmp_path / "plain"
    p.write_text("#!/bin/sh\n")
    p.chmod(0o644)
    return p


@pytest.mark.parametrize("applet, args", [
    ("env", []), ("env", ["A=1"]), ("nice", []), ("nice", ["-n", "1"]), ("nohup", []),
])
def test_runners_exit_codes(run, not_executable, applet, args):
    r = run(applet, *args, "no-such-command-kv")
    assert r.status == 127
    assert r.err == f"{applet}: can't execute 'no-such-command-kv': No such file or directory\n"
    r = run(applet, *args, not_executable)
    assert r.status == 126
    assert "Permission denied" in r.err


def test_runners_pass_status_and_args(run):
    for applet, args in [("env", []), ("nice", ["-n", "2"]), ("nohup", [])]:
        r = run(applet, *args, "sh", "-c", 'echo "$0 $1"; exit 7', "a", "b c")
        assert (r.status, r.out) == (7, "a b c\n"), applet


# --- nice ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, delta", [([], 10), (["-n", "5"], 5), (["-n5"], 5), (["-5"], 5),
                                         (["-n", "0"], 0), (["-n", "100"], 100)])
def test_nice_adjusts(run, link_dir, args, delta):
    base = int(run("nice").out)
    r = run("nice", *args, link_dir / "nice")
    theirs = peer("nice", *args, "nice")
    assert r.status == 0
    assert int(r.out) == min(base + delta, 19) == int(theirs.out)


@pytest.mark.parametrize("args", [["-n"], ["-n", "5"], ["-5"], ["-n", "x", "true"],
                                  ["-n", "2000000000", "true"]])
def test_nice_bad_arguments(run, args):
    r = run("nice", *args)
    assert r.status == 1 and r.out == ""


@needs_root
def test_nice_negative_as_ordinary_user():
    r = run_process(as_ordinary_user([KORVANE, "nice", "-n", "-5", "true"]))
    assert r.status == 1
    assert r.err.startswith("nice: setpriority(") and "Permission denied" in r.err


# --- sleep, usleep --------------------------------------------------------------------------------

@pytest.mark.parametrize("args, status", [
    (["0"], 0), (["0.01"], 0), (["0s", "0m", "0h", "0d"], 0), ([".001m"], 0), (["0", ".0s"], 0),
    ([], 1), (["x"], 1), (["1x"], 1), (["0.5x"], 1), (["1.2.3"], 1), (["-1"], 1),
])
def test_sleep_arguments(run, args, status):
    r = run("sleep", *args)
    assert r.status == status, r.err
    if status:
        assert r.out == ""


def test_sleep_adds_up_and_survives_signals(link_dir):
    # A stopped and continued sleep resumes with the time left.
    start = time.monotonic()
    p = subprocess.Popen([link_dir / "sleep", "0.1", ".005m"])
    p.send_signal(19)
    p.send_signal(18)
    assert p.wait(30) == 0
    assert time.monotonic() - start >= 0.4


@pytest.mark.parametrize("args, status", [(["1"], 0), (["0"], 0), ([], 1), (["x"], 1), (["1", "2"], 1)])
def test_usleep_arguments(run, args, status):
    assert run("usleep", *args).status == status


# --- uname, pwd, whoami, tty ----------------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["-a"], ["-s"], ["-n"], ["-r"], ["-v"], ["-m"], ["-o"],
                                  ["-p"], ["-i"], ["-snrvmo"], ["--kernel-name", "--machine"],
                                  ["--all"], ["-rs"]])
def test_uname_matches_coreutils(run, args):
    same(run("uname", *args), peer("uname", *args))


def test_uname_operand_is_usage(run):
    r = run("uname", "x")
    assert r.status == 1 and "Usage" in r.err


@pytest.mark.parametrize("pwd_env, how", [
    ("link", "logical"), ("real", "physical"), ("dotdot", "physical"), ("dot", "physical"),
    ("other", "physical"), ("relative", "physical"), (None, "physical"),
])
@pytest.mark.parametrize("opt", ["-L", "-P", None])
def test_pwd_logical_and_physical(run, tmp_path, pwd_env, how, opt):
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    (tmp_path / "link").symlink_to(real)
    (tmp_path / "other").mkdir()
    values = {"link": tmp_path / "link", "real": real, "dotdot": f"{tmp_path}/link/sub/..",
              "dot": f"{tmp_path}/link/.", "other": tmp_path / "other", "relative": "link"}
    env = {"PWD": str(values[pwd_env])} if pwd_env else {}
    r = run("pwd", *([opt] if opt else []), env=env, cwd=real)
    expected = str(values[pwd_env]) if (opt == "-L" and how == "logical") else str(real.resolve())
    assert (r.status, r.out) == (0, expected + "\n")
    if opt:
        same(r, peer("pwd", opt, env=env, cwd=real))


def test_whoami_and_id_u_as_root(run):
    same(run("whoami"), peer("whoami"))
    assert run("whoami", "x").status == 1


@needs_root
def test_whoami_as_ordinary_user():
    r = run_process(as_ordinary_user([KORVANE, "whoami"]))
    assert (r.status, r.out) == (0, "nobody\n")


@pytest.mark.parametrize("args, status, out, err", [
    ([], 1, "not a tty\n", ""),
    (["-s"], 1, "", ""),
    (["x"], 1, "not a tty\n", "tty: ignoring all arguments\n"),
    (["-x"], 2, "", None),
])
def test_tty_without_terminal(run, args, status, out, err):
    r = run("tty", *args)
    assert (r.status, r.out) == (status, out)
    if err is not None:
        assert r.err == err


def test_tty_on_terminal(run_on_pty):
    import pty
    ours = run_on_pty("tty")
    assert ours.status == 0 and ours.out_bytes.startswith(b"/dev/pts/")
    quiet = run_on_pty("tty", "-s")
    assert (quiet.status, quiet.out_bytes) == (0, b"")


# --- id -------------------------------------------------------------------------------------------

ID_ARGS = [["-u"], ["-g"], ["-G"], ["-un"], ["-gn"], ["-Gn"], ["-ur"], ["-gr"], ["-urn"], ["root"],
           ["-u", "nobody"], ["-Gn", "root"], ["-G", "nobody"], ["nobody"]]


@needs_root
@pytest.mark.parametrize("args", ID_ARGS)
@pytest.mark.parametrize("who", ["root", "user"])
def test_id_matches_coreutils(args, who):
    wrap = (lambda a: as_ordinary_user(a, groups=[0, 65534])) if who == "user" else \
        (lambda a: ["setpriv", "--groups=0,65534", *a])
    ours = run_process(wrap([KORVANE, "id", *args]))
    theirs = run_process(wrap([shutil.which("id"), *args]))
    same(ours, theirs)


@needs_root
def test_id_full_form_and_effective_ids(tmp_path):
    r = run_process(["setpriv", "--groups=0,65534", KORVANE, "id"])
    assert r.out == "uid=0(root) gid=0(root) groups=0(root),65534(nogroup)\n"
    # Effective ids that differ from the real ones.
    r = run_process(["setpriv", "--ruid=0", "--euid=65534", "--rgid=0", "--egid=65534",
                     "--groups=0,65534,4321", reachable(KORVANE), "id"])
    assert r.out == ("uid=0(root) gid=0(root) euid=65534(nobody) egid=65534(nogroup) "
                     "groups=0(root),4321,65534(nogroup)\n")
    r = run_process(["setpriv", "--ruid=0", "--euid=65534", "--rgid=0", "--egid=65534",
                     "--groups=0,65534,4321", reachable(KORVANE), "id", "-G"])
    assert r.out == "0 65534 4321\n"  # the other groups without repeating the two
    r = run_process(["setpriv", "--groups=4321", KORVANE, "id", "-Gn"])
    assert (r.status, r.out, r.err) == (1, "root 4321\n", "id: unknown ID 4321\n")


@pytest.mark.parametrize("args", [["-n"], ["-r"], ["-u", "-g"], ["-G", "-u"], ["a", "b"]])
def test_id_usage(run, args):
    r = run("id", *args)
    assert r.status == 1 and "Usage" in r.err


def test_id_unknown_user(run):
    r = run("id", "no-such-user-kv")
    assert r.status == 1 and "no-such-user-kv" in r.err


# --- fixtures in a private mount namespace: /etc through an overlay, a utmp file -------------------

def in_mount_namespace(tmp_path, script, files=None, env=None):
    """Runs script in a private mount namespace where /etc is an overlay with files written
    into its upper layer and /run is tmp_path/run."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")
    upper, work, run_dir = tmp_path / "upper", tmp_path / "work", tmp_path / "run"
    for d in (upper, work, run_dir):
        d.mkdir(exist_ok=True)
    for name, data in (files or {}).items():
        (upper / name).write_bytes(data)
    setup = (f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && "
             f"mount --bind {run_dir} /run && ")
    return run_process(["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        setup + script], env=env, cwd=tmp_path)


@pytest.mark.parametrize("value", [0x87654321, 0x12345678, 0, 0xFFFFFFFF])
def test_hostid_from_file(tmp_path, value):
    r = in_mount_namespace(tmp_path, f"{KORVANE} hostid; hostid",
                           {"hostid": struct.pack("=I", value)})
    assert r.status == 0, r.err
    assert r.out == f"{value:08x}\n" * 2


def test_hostid_operand_is_usage(run):
    assert run("hostid", "x").status == 1


def test_id_supplementary_groups_from_group_file(tmp_path):
    group = Path("/etc/group").read_text() + "kvone:x:4401:nobody,root\nkvtwo:x:4402:nobody\n"
    script = "; ".join(f"{KORVANE} id {a}; id {a}" for a in
                       ["nobody", "-G nobody", "-Gn nobody", "-u nobody", "-gn nobody"])
    r = in_mount_namespace(tmp_path, script, {"group": group.encode()})
    lines = r.out.splitlines()
    assert r.status == 0 and len(lines) == 10, r.err
    for ours, theirs in zip(lines[0::2], lines[1::2]):
        assert ours == theirs
    assert lines[2].split() == ["65534", "4401", "4402"]


UT_FORMAT = "hi32s4s32s256shhiii4i20x"
USER_PROCESS, LOGIN_PROCESS, BOOT_TIME = 7, 6, 2


def utmp_record(kind, user, line, host, when, pid=100):
    return struct.pack(UT_FORMAT, kind, pid, line.encode(), line[-4:].encode(), user.encode(),
                       host.encode(), 0, 0, 0, when, 0, 0, 0, 0, 0)


def test_who_reads_utmp(tmp_path):
    assert struct.calcsize(UT_FORMAT) == 384
    # Line names are at most 32 bytes: the terminals live in the namespace's /run.
    dev = tmp_path / "run"
    dev.mkdir()
    now = int(time.time())
    ttys = {"fresh": now - 2 * 3600 - 5 * 60 - 7, "old": now - 86400 - 10}
    for name, atime in ttys.items():
        (dev / name).write_text("")
        os.utime(dev / name, (atime, atime))
    login = 1434371696
    records = [
        utmp_record(BOOT_TIME, "reboot", "~", "6.1", login),
        utmp_record(USER_PROCESS, "alice", "/run/fresh", "host.example", login),
        utmp_record(USER_PROCESS, "bob", "/run/old", "", login),
        utmp_record(USER_PROCESS, "carol", "no-such-tty-kv", "h", login),
        utmp_record(LOGIN_PROCESS, "LOGIN", "tty9", "", login),
        utmp_record(USER_PROCESS, "", "tty8", "", login),
    ]
    (dev / "utmp").write_bytes(b"".join(records))
    r = in_mount_namespace(tmp_path, f"{KORVANE} who && echo -- && "
                           f"{KORVANE} who -H && echo -- && {KORVANE} who -a", env={"TZ": "UTC0"})
    assert r.status == 0, r.err
    plain, heading, every = r.out.split("--\n")
    stamp = "Jun 15 12:34:56 2"[:16]
    expect = [
        f"{'alice':<15} {'/run/fresh':<15} {'02:05':<7} {stamp:<16} host.example",
        f"{'bob':<15} {'/run/old':<15} {'old':<7} {stamp:<16} ",
        f"{'carol':<15} {'no-such-tty-kv':<15} {'?':<7} {stamp:<16} h",
    ]
    assert plain.splitlines() == expect
    assert heading.splitlines() == ["USER\t\tTTY\t\tIDLE\tTIME\t\t HOST", *expect]
    every_lines = every.splitlines()
    assert len(every_lines) == 5
    assert every_lines[0].startswith("reboot          ~               ?")
    assert every_lines[4].startswith("LOGIN           tty9")
    assert run_process([KORVANE, "who", "x"]).status == 1


# --- logname --------------------------------------------------------------------------------------

@needs_root
def test_logname_with_and_without_login_uid(tmp_path):
    r = run_process([KORVANE, "logname"]) if Path("/proc/self/loginuid").read_text().strip() == \
        "4294967295" else None
    if r is not None:
        assert (r.status, r.out) == (1, "")
        assert r.err == "logname: getlogin: No such device or address\n"
    # A child whose login uid is set: the C library reads the name from it.
    r = run_process(["/bin/sh", "-c", f"echo 65534 > /proc/self/loginuid || exit 99; "
                     f"{KORVANE} logname; logname"])
    if r.status == 99:
        pytest.skip("the login uid cannot be set here")
    assert (r.status, r.out) == (0, "nobody\nnobody\n")
    assert run_process([KORVANE, "logname", "x"]).status == 1


# --- nohup ----------------------------------------------------------------------------------------

def pty_run(argv, cwd, env):
    from ptyterm import PtyTerm
    term = PtyTerm(argv, env={"HOME": None, **env}, cwd=cwd, results=False)
    try:
        status, shown = term.finish()
    finally:
        term.close()
    return status, shown.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("who", ["root", "user"])
def test_nohup_on_terminal(open_tmp_path, who):
    if who == "user" and os.geteuid() != 0:
        pytest.skip("needs root to switch ids")
    argv = [KORVANE, "nohup", "sh", "-c", "echo out; echo err >&2; [ -t 0 ] || echo stdin-not-tty"]
    if who == "user":
        argv = as_ordinary_user(argv)
        os.chown(open_tmp_path, ORDINARY_UID, ORDINARY_UID)
    status, shown = pty_run(argv, open_tmp_path, {})
    assert status == 0
    assert shown == "nohup: appending output to nohup.out\n"
    out = open_tmp_path / "nohup.out"
    assert out.read_text() == "out\nerr\nstdin-not-tty\n"
    assert out.stat().st_mode & 0o777 == 0o600
    # Appends on a second run.
    pty_run(argv, open_tmp_path, {})
    assert out.read_text().count("out\n") == 2


@needs_root
def test_nohup_unwritable_directory(open_tmp_path):
    home = open_tmp_path / "home"
    home.mkdir()
    os.chown(home, ORDINARY_UID, ORDINARY_UID)
    work = open_tmp_path / "work"
    work.mkdir(mode=0o755)
    marker = home / "ran-marker"
    argv = as_ordinary_user([KORVANE, "nohup", "sh", "-c", f"echo ran; touch {marker}"])
    status, shown = pty_run(argv, work, {"HOME": str(home)})
    assert (status, shown) == (0, f"nohup: appending output to {home}/nohup.out\n")
    assert (home / "nohup.out").read_text() == "ran\n"
    marker.unlink()
    # No HOME: nothing to write to, the command does not run.
    status, shown = pty_run(argv, work, {})
    assert status == 127
    assert shown == "nohup: can't open 'nohup.out': Permission denied\n"
    # HOME unwritable too.
    status, shown = pty_run(argv, work, {"HOME": str(work)})
    assert (status, shown) == (127, "nohup: can't open 'nohup.out': Permission denied\n")
    assert not marker.exists()


def test_nohup_not_a_terminal_leaves_output(run, tmp_path):
    r = run("nohup", "sh", "-c", "echo out; echo err >&2")
    assert (r.status, r.out, r.err) == (0, "out\n", "err\n")
    assert not (tmp_path / "nohup.out").exists()
    assert run("nohup").status == 127


# --- chroot ---------------------------------------------------------------------------------------

PROGRAM = r"""
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv) {
    char cwd[256];
    printf("uid=%d cwd=%s", (int)getuid(), getcwd(cwd, sizeof cwd));
    for (int i = 0; i < argc; i++) printf(" [%s]", argv[i]);
    printf(" root=%s\n", access("/marker", F_OK) == 0 ? "new" : "old");
    return 3;
}
"""


@pytest.fixture(scope="module")
def new_root():
    import tempfile
    if has_interpreter(KORVANE):
        pytest.skip("this build is not static: it cannot run alone in a chroot")
    if not shutil.which("gcc"):
        pytest.skip("needs gcc for a small static program")
    # Reachable by an ordinary user too.
    d = Path(tempfile.mkdtemp(prefix="kvroot-"))
    d.chmod(0o755)
    yield from _build_root(d)
    shutil.rmtree(d, ignore_errors=True)


def _build_root(d):
    (d / "bin").mkdir()
    (d / "prog.c").write_text(PROGRAM)
    r = subprocess.run(["gcc", "-static", "-O", "-o", d / "bin" / "prog", d / "prog.c"],
                       capture_output=True)
    if r.returncode:
        pytest.skip(f"no static C library to link a test program: {r.stderr.decode()[:200]}")
    (d / "marker").write_text("")
    (d / "bin" / "plain").write_text("x")
    yield d


@needs_root
def test_chroot_runs_command_and_shell(new_root):
    r = run_process([KORVANE, "chroot", new_root, "/bin/prog", "a b"], cwd="/tmp")
    assert (r.status, r.out) == (3, "uid=0 cwd=/ [/bin/prog] [a b] root=new\n")
    r = run_process([KORVANE, "chroot", new_root], env={"SHELL": "/bin/prog"})
    assert (r.status, r.out) == (3, "uid=0 cwd=/ [/bin/prog] [-i] root=new\n")
    r = run_process([KORVANE, "chroot", new_root, "/bin/nothing"])
    assert (r.status, r.err) == (127, "chroot: can't execute '/bin/nothing': No such file or directory\n")
    r = run_process([KORVANE, "chroot", new_root, "/bin/plain"])
    assert r.status == 126
    r = run_process([KORVANE, "chroot", new_root / "missing", "/bin/prog"])
    assert r.status == 1 and r.err.startswith(f"chroot: can't change root directory to {new_root}/missing")
    assert run_process([KORVANE, "chroot"]).status == 1


@needs_root
def test_chroot_as_ordinary_user_is_refused(new_root):
    r = run_process(as_ordinary_user([KORVANE, "chroot", new_root, "/bin/prog"]))
    assert (r.status, r.out) == (1, "")
    assert r.err == f"chroot: can't change root directory to {new_root}: Operation not permitted\n"
    theirs = run_process(as_ordinary_user([shutil.which("chroot"), new_root, "/bin/prog"]))
    assert theirs.status != 0 and theirs.out == ""
