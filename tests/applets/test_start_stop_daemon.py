"""start-stop-daemon against real processes (a private copy of sleep) in a PID namespace of the
test's own, where it finds them through /proc; dpkg's start-stop-daemon is the peer for the
statuses and for which processes are found. Its messages differ (ours: "stopped NAME (pid N)",
"no NAME found; none killed", "PATH is already running" and the pid).

Each scenario runs as a small Python program that is process 1 of the namespace: every
orphaned daemon is its child, and it reaps them, so that no zombie keeps a name that -n
matches. Leaving the namespace kills whatever is left."""
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from kvtest import KORVANE, as_ordinary_user

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare"),
                                reason="a PID namespace of our own needs root and unshare")

PEER = shutil.which("start-stop-daemon") or "/usr/sbin/start-stop-daemon"

PRELUDE = r'''
import json, os, signal, subprocess, sys, time
KV, D, PEER = sys.argv[1], sys.argv[2], sys.argv[3]
KV_AS_USER = json.loads(sys.argv[4])  # korvane as an ordinary user
PROG = D + "/kvdaemon"

def reap():
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        statuses[pid] = status

statuses = {}

def spawn(*args, argv0=None, exe=PROG, user=False):
    argv, path = [argv0 or exe, *args], exe
    if user:
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, *args]
        path = "/usr/bin/setpriv"
    return wait_exec(os.posix_spawn(path, argv, {"PATH": "/usr/bin:/bin"}), exe)

def wait_exec(pid, exe=PROG):
    # Running the program itself, its arguments in place (the exe link changes before the
    # new command line is set up), before anyone looks for it.
    want = os.path.realpath(exe)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if os.readlink(f"/proc/{pid}/exe") == want and open(f"/proc/{pid}/cmdline", errors="replace").read():
                return pid
        except OSError:
            pass
        time.sleep(0.005)
    raise SystemExit(f"process {pid} did not start {exe}")

def ssd(*args, peer=False, env=None):
    reap()
    argv = [PEER] if peer else [KV, "start-stop-daemon"]
    r = subprocess.run(argv + [str(a) for a in args], capture_output=True,
                       env={"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL": "C", **(env or {})})
    reap()
    return [r.returncode, r.stdout.decode(), r.stderr.decode()]

def alive(pid):
    reap()
    try:
        with open(f"/proc/{pid}/stat", errors="replace") as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False

def wait_gone(pid):
    # Every process here ends as a child of ours: gone means reaped.
    deadline = time.monotonic() + 30
    while (reap(), pid not in statuses)[1]:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True

def wait_pidfile(path):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            text = open(path).read()
            if text.endswith("\n"):
                return wait_exec(int(text))
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    raise SystemExit(f"no pid file {path}")

def status_line(pid, key):
    for line in open(f"/proc/{pid}/status", errors="replace"):
        if line.startswith(key + ":"):
            return line.split()[1:]

def nice_of(pid):
    return int(open(f"/proc/{pid}/stat", errors="replace").read().rsplit(") ", 1)[1].split()[16])

out = {}
'''


@pytest.fixture
def scenario():
    """scenario(code) runs code after PRELUDE as process 1 of new PID and mount namespaces;
    code fills the dict `out`, which comes back."""
    d = Path(tempfile.mkdtemp(prefix="kvssd-"))
    d.chmod(0o755)
    shutil.copy("/bin/sleep", d / "kvdaemon")
    (d / "kvlink").symlink_to(d / "kvdaemon")

    def _run(code):
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                            "/usr/bin/python3", "-c", PRELUDE + code, str(KORVANE), str(d), PEER,
                            json.dumps(as_ordinary_user([str(KORVANE)]))],
                           capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr.decode()
        return json.loads(r.stdout.decode().splitlines()[-1])
    yield _run, d
    shutil.rmtree(d, ignore_errors=True)


END = "\nprint(json.dumps(out))\n"


def test_start_background_pidfile_and_already_running(scenario):
    run, d = scenario
    out = run('''
pf = D + "/run.pid"
out["start"] = ssd("-S", "-b", "-m", "-p", pf, "-x", PROG, "--", "1000")
pid = wait_pidfile(pf)
out["pid"] = pid
out["exe"] = os.readlink(f"/proc/{pid}/exe")
out["stdin"] = os.readlink(f"/proc/{pid}/fd/0")
out["leader"] = os.getsid(pid) == pid
out["cmdline"] = open(f"/proc/{pid}/cmdline", errors="replace").read()
for name, args in [("again", ["-S", "-x", PROG]), ("again_o", ["-S", "-o", "-x", PROG]),
                   ("via_link", ["-S", "-x", D + "/kvlink"]), ("by_pidfile", ["-S", "-p", pf, "-x", PROG]),
                   ("quiet", ["-S", "-q", "-x", PROG])]:
    out[name] = ssd(*args)
    out[name + "_peer"] = ssd(*args, peer=True)[0]
out["stop"] = ssd("-K", "-p", pf)
out["gone"] = wait_gone(pid)
out["stop_again"] = ssd("-K", "-p", pf)
out["stop_again_peer"] = ssd("-K", "-p", pf, peer=True)[0]
''' + END)
    pid = out["pid"]
    assert out["start"] == [0, "", ""]
    assert out["exe"] == f"{d}/kvdaemon" and out["stdin"] == "/dev/null" and not out["leader"]
    assert out["cmdline"] == f"{d}/kvdaemon\x001000\x00"
    running = f"{d}/kvdaemon is already running\n{pid}\n"
    assert out["again"] == [1, running, ""] and out["again_peer"] == 1
    assert out["again_o"] == [0, running, ""] and out["again_o_peer"] == 0
    assert out["via_link"] == [1, f"{d}/kvlink is already running\n{pid}\n", ""]
    assert out["via_link_peer"] == 1
    assert out["by_pidfile"][0] == 1 and out["by_pidfile_peer"] == 1
    assert out["quiet"] == [1, "", ""]
    assert out["stop"] == [0, f"stopped process in pidfile '{d}/run.pid' (pid {pid})\n", ""]
    assert out["gone"]
    assert out["stop_again"] == [1, f"no process in pidfile '{d}/run.pid' found; none killed\n", ""]
    assert out["stop_again_peer"] == 1


def test_stop_by_name_exe_and_user(scenario):
    run, d = scenario
    out = run('''
a, b = spawn("1000"), spawn("1000")
other = spawn("1000", exe="/bin/sleep")
out["ab"] = [a, b]
out["test"] = ssd("-K", "-t", "-n", "kvdaemon")
out["still"] = alive(a) and alive(b)
out["by_name"] = ssd("-K", "-n", "kvdaemon")
out["gone"] = wait_gone(a) and wait_gone(b)
out["other_alive"] = alive(other)
out["none"] = ssd("-K", "-n", "kvdaemon")
out["none_o"] = ssd("-K", "-o", "-n", "kvdaemon")
out["none_peer"] = [ssd("-K", "-n", "kvdaemon", peer=True)[0], ssd("-K", "-o", "-n", "kvdaemon", peer=True)[0]]
c = spawn("1000")
out["c"] = c
out["by_exe_link"] = ssd("-K", "-x", D + "/kvlink")
out["c_gone"] = wait_gone(c)
mine, theirs = spawn("1000"), spawn("1000", user=True)
out["mine_theirs"] = [mine, theirs]
out["by_user"] = ssd("-K", "-u", "nobody", "-x", PROG)
out["theirs_gone"] = wait_gone(theirs)
out["mine_alive"] = alive(mine)
out["by_uid"] = ssd("-K", "-u", "0", "-n", "kvdaemon")
out["mine_gone"] = wait_gone(mine)
''' + END)
    a, b = out["ab"]
    assert out["test"] == [0, f"stopped kvdaemon (pid {b} {a})\n", ""] and out["still"]
    assert out["by_name"] == [0, f"stopped kvdaemon (pid {b} {a})\n", ""]
    assert out["gone"] and out["other_alive"]
    assert out["none"] == [1, "no kvdaemon found; none killed\n", ""]
    assert out["none_o"] == [0, "no kvdaemon found; none killed\n", ""]
    assert out["none_peer"] == [1, 0]
    assert out["by_exe_link"] == [0, f"stopped {d}/kvlink (pid {out['c']})\n", ""] and out["c_gone"]
    mine, theirs = out["mine_theirs"]
    assert out["by_user"] == [0, f"stopped {d}/kvdaemon (pid {theirs})\n", ""]
    assert out["theirs_gone"] and out["mine_alive"]
    assert out["by_uid"] == [0, f"stopped kvdaemon (pid {mine})\n", ""] and out["mine_gone"]


def test_signals(scenario):
    run, d = scenario
    out = run('''
results = []
for spec in ["INT", "SIGHUP", "10", "usr2"]:
    pid = spawn("1000")
    r = ssd("-K", "-s", spec, "-x", PROG)
    wait_gone(pid)
    results.append([r[0], os.WTERMSIG(statuses[pid])])
out["signals"] = results
out["bad"] = ssd("-K", "-s", "NOSUCH", "-x", PROG)
''' + END)
    assert out["signals"] == [[0, 2], [0, 1], [0, 10], [0, 12]]
    assert out["bad"][0] == 1 and "Usage" in out["bad"][2]


def test_argv0_alone_does_not_match(scenario):
    run, d = scenario
    out = run('''
fake = spawn("1000", argv0=PROG, exe="/bin/sleep")
out["cmdline0"] = open(f"/proc/{fake}/cmdline", errors="replace").read().split("\\0")[0]
out["stop"] = ssd("-K", "-t", "-x", PROG)
out["stop_peer"] = ssd("-K", "-t", "-x", PROG, peer=True)[0]
out["alive"] = alive(fake)
pf = D + "/p.pid"
out["start"] = ssd("-S", "-b", "-m", "-p", pf, "-x", PROG, "--", "1000")
pid = wait_pidfile(pf)
out["new"] = pid != fake
# A program replaced or removed while it runs is still found.
os.unlink(PROG)
out["deleted"] = ssd("-K", "-x", PROG)
out["gone"] = wait_gone(pid)
''' + END)
    assert out["cmdline0"] == f"{d}/kvdaemon"
    assert out["stop"] == [1, f"no {d}/kvdaemon found; none killed\n", ""] and out["stop_peer"] == 1
    assert out["alive"]
    assert out["start"] == [0, "", ""] and out["new"]
    assert out["deleted"][0] == 0 and out["gone"]


def test_chuid_and_nicelevel(scenario):
    run, d = scenario
    out = run('''
def started(*args):
    pf = D + "/c.pid"
    try:
        os.unlink(pf)
    except FileNotFoundError:
        pass
    r = ssd("-S", "-b", "-m", "-p", pf, *args, "-x", PROG, "--", "1000")
    if r[0]:
        return r
    pid = wait_pidfile(pf)
    info = [status_line(pid, "Uid")[0], status_line(pid, "Gid")[0], status_line(pid, "Groups"), nice_of(pid)]
    os.kill(pid, 9)
    wait_gone(pid)
    return info
out["user_nice"] = started("-c", "nobody", "-N", "5")
out["negative_then_user"] = started("-N", "-5", "-c", "nobody")
out["user_group"] = started("-c", "nobody:root")
out["group_only"] = started("-c", ":nogroup")
out["numeric"] = started("--chuid=65534", "--nicelevel=3")
out["bad_user"] = ssd("-S", "-c", "no-such-user-kv", "-x", PROG, "--", "1000")
''' + END)
    assert out["user_nice"] == ["65534", "65534", ["65534"], 5]
    assert out["negative_then_user"] == ["65534", "65534", ["65534"], -5]
    assert out["user_group"] == ["65534", "0", ["0"], 0]
    assert out["group_only"] == ["0", "65534", ["65534"], 0]
    assert out["numeric"] == ["65534", "65534", ["65534"], 3]
    assert out["bad_user"][0] == 1 and "no-such-user-kv" in out["bad_user"][2]


def test_start_failures(scenario):
    run, d = scenario
    open(d / "plain", "w").write("x")
    out = run('''
out["missing_b"] = ssd("-S", "-b", "-x", D + "/missing")
out["missing"] = ssd("-S", "-x", D + "/missing")
out["plain_b"] = ssd("-S", "-b", "-x", D + "/plain")
out["not_on_path"] = ssd("-S", "-b", "-a", "no-such-prog-kv", "-n", "x")
out["runs"] = ssd("-S", "-a", "/bin/sh", "-x", "/bin/sh", "--", "-c", "echo ran $0 $1; exit 4", "zero", "one")
out["negative_as_user"] = subprocess.run(
    KV_AS_USER + ["start-stop-daemon", "-S", "-N", "-5", "-x", "/bin/true"],
    capture_output=True, text=True).stderr
out["pidfile_dir"] = ssd("-K", "-p", D + "/plain/x")
''' + END)
    msg = "start-stop-daemon: can't execute '{}': {}\n"
    assert out["missing_b"] == [1, "", msg.format(f"{d}/missing", "No such file or directory")]
    assert out["missing"] == [1, "", msg.format(f"{d}/missing", "No such file or directory")]
    assert out["plain_b"] == [1, "", msg.format(f"{d}/plain", "Permission denied")]
    assert out["not_on_path"] == [1, "", msg.format("no-such-prog-kv", "No such file or directory")]
    assert out["runs"] == [4, "ran zero one\n", ""]
    assert out["negative_as_user"].startswith("start-stop-daemon: setpriority(")
    assert "Permission denied" in out["negative_as_user"]
    assert out["pidfile_dir"][0] == 1
    assert out["pidfile_dir"][2] == f"start-stop-daemon: open pidfile {d}/plain/x: Not a directory\n"


@pytest.mark.parametrize("args", [
    [], ["-K", "-S", "-x", "/bin/sleep"], ["-m", "-S", "-x", "/bin/sleep"], ["-K"], ["-S"],
    ["-S", "-n", "x"], ["-K", "-N", "x", "-n", "x"],
])
def test_option_rules(run, args):
    r = run("start-stop-daemon", *args)
    assert r.status == 1 and r.out == ""
    assert "Usage" in r.err or "invalid number" in r.err
