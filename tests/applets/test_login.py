"""getty, login, su and sulogin on pseudo-terminals, in a private mount namespace with its own
/etc, /run, /var/log and /dev (whose /dev/log is a socket the test reads): prompts, delays,
the environment of the started shell, login records, and su run by an ordinary user through
a set-user-id copy."""
import os
import re
import shutil
import signal
import socket
import tempfile
import time
import warnings

import pytest

from kvtest import as_ordinary_user
from ptyterm import login_term
from test_accounts import BASE, Accounts

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

ALICE_PW = "Alice.pw1"
ROOT_PW = "Root.pw22"

# The login shell of the test accounts: shows who and where it runs, then exits.
SHOW = r"""#!/bin/sh
echo "UID=$(id -u) GID=$(id -g) PWD=$(pwd)"
echo "TTY=$(stat -c %u:%a "$(tty)")"
env | sort | sed 's/^/ENV /'
echo "ARGS $*"
echo SHELL-END
"""

DEV_SETUP = r"""set -e
d=$(mktemp -d /run/kvdev.XXXXXX)
mount -t tmpfs -o mode=755 kvdev "$d"
cd "$d"
mknod -m 666 null c 1 3; mknod -m 666 zero c 1 5; mknod -m 666 tty c 5 0
mknod -m 666 urandom c 1 9; mknod -m 666 random c 1 8
mkdir pts; mount --bind /dev/pts pts; ln -s pts/ptmx ptmx
touch log; mount --bind "$1" log
cd /
mount --rbind "$d" /dev
"""


class LoginWorld:
    def __init__(self, ns, link_dir, korvane, bin_dir):
        self.ns, self.link_dir, self.korvane, self.bin = ns, link_dir, korvane, bin_dir
        self.accounts = Accounts(ns, link_dir, korvane)
        self.show = bin_dir / "show"
        self.show.write_text(SHOW)
        self.show.chmod(0o755)
        sock_dir = tempfile.mkdtemp(prefix="kvlog-")
        self.sock_path = os.path.join(sock_dir, "log")
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(self.sock_path)
        os.chmod(self.sock_path, 0o666)
        r = ns.run("sh", "-c", DEV_SETUP, "sh", self.sock_path)
        if r.status:
            pytest.skip(f"cannot make a private /dev: {r.err.strip()}")
        alice = crypt.crypt(ALICE_PW, "$1$alicesal")
        root = crypt.crypt(ROOT_PW, "$6$rootsalt")
        self.accounts.write(
            passwd=f"root:x:0:0:root:/root:{self.show}\n"
                   "nobody:x:65534:65534:nobody:/:/usr/sbin/nologin\n"
                   f"alice:x:1001:1001:Alice:/home/alice:{self.show}\n"
                   f"open:x:1002:1002::/home/open:{self.show}\n"
                   f"locked:*:1003:1003::/:{self.show}\n"
                   "dash:x:1004:1004::/home/dash:/bin/sh\n",
            shadow=f"root:{root}:19000:0:99999:7:::\n"
                   "nobody:*:19000:0:99999:7:::\n"
                   f"alice:{alice}:19000:0:99999:7:::\n"
                   "open::19000:0:99999:7:::\n"
                   f"locked:!{alice}:19000:0:99999:7:::\n"
                   f"dash:{alice}:19000:0:99999:7:::\n",
            group=BASE["group"] + "alice:x:1001:\nopen:x:1002:\nlocked:x:1003:\ndash:x:1004:\n",
            gshadow=BASE["gshadow"] + "alice:!::\nopen:!::\nlocked:!::\ndash:!::\n")
        os.chown(ns.home / "alice", 1001, 1001)
        self.ns.path("/etc/shells").write_text(f"/bin/sh\n{self.show}\n")
        for name in ("motd", "nologin", "securetty", "issue"):
            self.ns.path(f"/etc/{name}").unlink(missing_ok=True)
        self.ns.path("/var/log/wtmp").touch()  # the records are appended only to an existing file

    def write(self, name, text):
        self.ns.path(f"/etc/{name}").write_text(text)

    def terminal(self, *argv, user=False, env=None):
        return login_term(self.ns.argv(argv, user), env=env)

    def log_lines(self):
        """Datagrams the applets sent to /dev/log so far."""
        lines = []
        self.log.setblocking(False)
        while True:
            try:
                lines.append(self.log.recv(4096).decode(errors="replace"))
            except BlockingIOError:
                return lines

    def close(self):
        self.log.close()
        shutil.rmtree(os.path.dirname(self.sock_path), ignore_errors=True)


@pytest.fixture
def world(private_etc, link_dir, korvane_path, open_tmp_path):
    w = LoginWorld(private_etc, link_dir, korvane_path, open_tmp_path)
    yield w
    w.close()


def shell_report(text):
    """The shell's lines: ARGV0/UID/.. fields, TTY, the environment and its arguments."""
    text = text.decode().replace("\r\n", "\n")
    fields = dict(re.findall(r"(\w+)=(\S+)", text.split("ENV ")[0]))
    env = dict(line[4:].split("=", 1) for line in text.splitlines() if line.startswith("ENV "))
    return fields, env


def log_in(term, name, password):
    term.expect("login: ")
    term.send(name + "\n")
    term.expect("Password: ")
    term.type_password(password)


# ---- login ----

def test_login_right_password_starts_the_login_shell(world):
    world.write("motd", "Message of the day\n")
    term = world.terminal(world.link_dir / "login", env={"FOO": "dropped", "TERM": "vt220"})
    try:
        log_in(term, "alice", ALICE_PW)
        term.expect("SHELL-END")
        before = term.before
        status, _ = term.finish()
    finally:
        term.close()
    assert status == 0
    assert b"Message of the day" in before
    fields, env = shell_report(before)
    assert (fields["UID"], fields["GID"], fields["PWD"]) == ("1001", "1001", "/home/alice")
    assert fields["TTY"] == "1001:600"
    for key in ("PWD", "SHLVL", "_", "OLDPWD"):
        env.pop(key, None)
    assert env == {"HOME": "/home/alice", "LOGNAME": "alice", "USER": "alice", "TERM": "vt220",
                   "SHELL": str(world.show), "PATH": "/bin:/usr/bin"}
    # a USER_PROCESS record for the line, in utmp and in wtmp
    for path in ("/run/utmp", "/var/log/wtmp"):
        r = world.ns.run("utmpdump", path)
        assert re.search(r"^\[7\] \[\d+\s*\] \[[^]]*\] \[alice\s*\] \[pts/\d+\s*\]", r.out, re.M), (path, r.out)


def test_login_and_su_start_login_shells(world):
    term = world.terminal(world.link_dir / "login", "-f", "dash")
    try:
        term.expect("$ ")
        term.send("echo A${0}B; exit\n")
        term.expect("A-shB")
        assert term.finish()[0] == 0
    finally:
        term.close()
    for args, zero in [(["-", "dash"], "-sh"), (["-l", "dash"], "-sh"), (["dash"], "sh")]:
        term = world.terminal(world.link_dir / "su", *args, "-c", "echo A${0}B")
        try:
            term.expect(f"A{zero}B")
        finally:
            term.close()


def test_login_keeps_the_environment_with_p_and_f_needs_no_password(world):
    term = world.terminal(world.link_dir / "login", "-p", "-f", "alice", env={"FOO": "kept"})
    try:
        term.expect("SHELL-END")
        before = term.before
        term.finish()
    finally:
        term.close()
    assert b"Password" not in before
    fields, env = shell_report(before)
    assert env["FOO"] == "kept" and env["USER"] == "alice" and env["HOME"] == "/home/alice"


def test_login_empty_password_asks_nothing_and_locked_never_logs_in(world):
    term = world.terminal(world.link_dir / "login")
    try:
        term.expect("login: ")
        term.send("open\n")
        term.expect("SHELL-END")
        before = term.before
        assert b"Password" not in before
        term.finish()
    finally:
        term.close()
    start = time.monotonic()  # before login starts: its pause may begin before we look
    term = world.terminal(world.link_dir / "login", "locked")
    try:
        term.expect("Login incorrect")
        before = term.before
        assert time.monotonic() - start >= 3
        assert b"Password" not in before   # a '*' field fails without a prompt
    finally:
        term.close()


def test_login_three_failures_each_cost_three_seconds_and_are_logged(world):
    term = world.terminal(world.link_dir / "login")
    try:
        for name, password in [("alice", "wrong"), ("alice", ALICE_PW + "x"), ("ghost", "x")]:
            term.expect("login: ")
            term.send(name + "\n")
            term.expect("Password: ")      # an unknown user is still asked
            start = time.monotonic()       # the pause begins once the password is read
            term.type_password(password)
            term.expect("Login incorrect")
            assert time.monotonic() - start >= 3
        status, rest = term.finish()
    finally:
        term.close()
    assert status == 1
    lines = [line for line in world.log_lines() if "invalid password" in line]
    assert len(lines) == 1, world.log_lines()
    # LOG_AUTH | LOG_WARNING, the applet's name and pid
    assert re.match(r"<36>.*login\[\d+\]: invalid password for 'UNKNOWN' on 'pts/\d+'$", lines[0]), lines


def root_login(world, securetty):
    """What root's login shows up to its verdict: the prompt, or "Login incorrect"."""
    # login must not start before /etc/securetty, which names the terminal, is written
    term = world.terminal(world.link_dir / "sh", "-c", 'read go; exec "$0" root',
                          world.link_dir / "login")
    try:
        short = term.tty_name[len("/dev/"):]
        if securetty is not None:
            world.write("securetty", securetty.replace("LINE", short))
        term.send("go\n")
        return term.expect(re.compile(rb"Password: |Login incorrect")).group().decode(), term
    except BaseException:
        term.close()
        raise


@pytest.mark.parametrize("securetty,prompted", [
    (None, True),                                   # no file: every line
    ("", False),                                    # empty: none
    ("# consoles\nttyS0\n  tty1  # first\n", False),
    ("ttyS0\n  LINE   # this one\n", True),
])
def test_login_root_and_securetty(world, securetty, prompted):
    verdict, term = root_login(world, securetty)
    try:
        if not prompted:
            assert verdict == "Login incorrect"     # refused before any prompt
            return
        assert verdict == "Password: "
        term.type_password(ROOT_PW)
        term.expect("SHELL-END")
    finally:
        term.close()
    assert any(re.search(r"<38>.*login\[\d+\]: root login on 'pts/\d+'$", line)
               for line in world.log_lines()), world.log_lines()


def test_login_nologin_turns_users_away(world):
    world.write("nologin", "Down for maintenance\n")
    term = world.terminal(world.link_dir / "login", "alice")
    try:
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("Down for maintenance\r\r\n")
        status, rest = term.finish()
    finally:
        term.close()
    assert status == 1 and b"SHELL-END" not in rest
    world.write("nologin", "")
    term = world.terminal(world.link_dir / "login", "-f", "alice")
    try:
        term.expect("\r\nSystem closed for routine maintenance\r")
        assert term.finish()[0] == 1
    finally:
        term.close()
    # root still gets in
    term = world.terminal(world.link_dir / "login", "-f", "root")
    try:
        term.expect("SHELL-END")
    finally:
        term.close()


def test_login_f_is_for_root_only(world, suid_korvane):
    term = world.terminal(suid_korvane, "login", "-f", "alice", user=True)
    try:
        term.expect("login: -f is for root only")
        assert term.finish()[0] == 1
    finally:
        term.close()


def test_login_name_line_rules(world):
    term = world.terminal(world.link_dir / "login")
    try:
        term.expect("login: ")
        term.send("\n")                        # an empty line prompts again
        term.expect("login: ")
        term.send("   alice  trailing words\n")  # blanks skipped, the name ends at a blank
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("SHELL-END")
    finally:
        term.close()
    term = world.terminal(world.link_dir / "login")
    try:
        term.expect("login: ")
        term.send("a" * 40 + "\n")             # no line feed within 30 bytes: status 1
        assert term.finish()[0] == 1
    finally:
        term.close()


@pytest.mark.slow
def test_login_times_out_after_60_seconds(world):
    term = world.terminal(world.link_dir / "login")
    try:
        term.expect("login: ")
        start = time.monotonic()
        term.expect("\r\r\nLogin timed out after 60 seconds\r\r\n", timeout=75)
        assert time.monotonic() - start >= 55
        assert term.finish()[0] == 0
    finally:
        term.close()


# ---- getty with a stub login ----

STUB = r"""#!/bin/sh
printf 'ARGS:'; for a; do printf '%s|' "$a"; done; echo
stty -a | head -n 1 | cut -d';' -f1
stty -a | tr ' ' '\n' | grep -x -e icrnl -e -icrnl -e icanon -e echo
echo STUB-END
"""


@pytest.fixture
def stub(world):
    path = world.bin / "stub-login"
    path.write_text(STUB)
    path.chmod(0o755)
    return path


def stub_report(text):
    text = text.decode(errors="replace").replace("\r", "")
    args = re.search(r"ARGS:(.*)\n", text).group(1)
    speed = re.search(r"speed (\d+) baud", text).group(1)
    return args, speed, set(text.split("\n"))


@pytest.mark.parametrize("operands", [["38400", "-"], ["-", "38400"]])
def test_getty_reads_a_name_and_runs_login(world, stub, operands):
    world.write("issue", "Welcome to \\s on \\l\n")
    term = world.terminal(world.link_dir / "getty", "-l", stub, *operands, "vt102")
    try:
        term.expect("login: ")
        shown = term.before
        assert re.search(rb"Welcome to Linux on /dev/pts/\d+\r\n\r", shown), shown
        term.send("ab\x7fc\x08de\r")            # DEL and backspace erase one character each
        term.expect("STUB-END")
        before = term.before
    finally:
        term.close()
    assert b"ab\b \bc\b \bde" in before
    args, speed, lines = stub_report(before)
    assert (args, speed) == ("--|ade|", "38400")
    assert {"icrnl", "icanon", "echo"} <= lines   # the line is cooked again, CR mapped


def test_getty_kill_character_long_names_and_empty_lines(world, stub):
    term = world.terminal(world.link_dir / "getty", "-i", "-l", stub, "38400", "-")
    try:
        term.expect("login: ")
        term.send("\n")                          # an empty name: the prompt again
        term.expect("login: ")
        term.send("xyz\x15")
        term.expect("\b \b\b \b\b \b")
        term.send("-f" + "n" * 200 + "\n")       # 127 characters kept; a '-' is no option
        term.expect("STUB-END")
        before = term.before
    finally:
        term.close()
    args, _, lines = stub_report(before)
    assert args == "--|-f" + "n" * 125 + "|"
    assert "-icrnl" in lines                     # ended by a line feed: no CR mapping


@pytest.mark.parametrize("breaks,speed", [(0, "38400"), (1, "9600"), (2, "19200"), (3, "38400")])
def test_getty_break_cycles_the_speeds(world, stub, breaks, speed):
    term = world.terminal(world.link_dir / "getty", "-i", "-l", stub, "38400,9600,19200", "-")
    try:
        for _ in range(breaks):
            term.expect("login: ")
            term.send(b"\0")
        term.expect("login: ")
        term.send("bob\r")
        term.expect("STUB-END")
        before = term.before
    finally:
        term.close()
    assert stub_report(before)[:2] == ("--|bob|", speed)


def test_getty_without_a_name_control_d_and_time_out(world, stub):
    term = world.terminal(world.link_dir / "getty", "-n", "-l", stub, "38400", "-")
    try:
        term.expect("STUB-END")
        before = term.before
    finally:
        term.close()
    assert b"login: " not in before and stub_report(before)[0] == "--|"
    term = world.terminal(world.link_dir / "getty", "-l", stub, "38400", "-")
    try:
        term.expect("login: ")
        term.send("ab\x04")
        status, rest = term.finish()
    finally:
        term.close()
    assert status == 0 and b"STUB-END" not in rest
    start = time.monotonic()
    term = world.terminal(world.link_dir / "getty", "-t", "1", "-l", stub, "38400", "-")
    try:
        status, rest = term.finish()
    finally:
        term.close()
    assert status == 0 and time.monotonic() - start >= 0.9 and b"STUB-END" not in rest


def test_getty_operand_errors(world, stub):
    for args, message in [(["38400,x", "-"], "bad speed: x"), (["12345", "-"], "bad speed: 12345"),
                          ([",".join(["9600"] * 11), "-"], "too many alternate speeds")]:
        r = world.ns.run(world.link_dir / "getty", *args)
        assert r.status == 1 and message in r.err, (args, r.err)


def test_getty_records_the_line_in_utmp(world, stub):
    term = world.terminal(world.link_dir / "getty", "-l", stub, "-H", "remote.example", "38400", "-")
    try:
        term.expect("login: ")
        r = world.ns.run("utmpdump", "/run/utmp")
        term.send("bob\r")
        term.expect("STUB-END")
    finally:
        term.close()
    assert re.search(r"^\[6\] .*\[LOGIN\s*\] \[pts/\d+\s*\] \[remote.example", r.out, re.M), r.out


# ---- su ----

def su_as_nobody(world, copy, *args, env=None):
    return world.terminal(copy, "su", *args, user=True, env=env)


def test_su_by_an_ordinary_user(world, suid_korvane):
    term = su_as_nobody(world, suid_korvane, "dash", "-c",
                        "echo $0 $HOME $USER $SHELL $FOO; id -u; pwd", env={"FOO": "kept"})
    try:
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("sh /home/dash dash /bin/sh kept\r\n1004\r\n/home/dash\r\n")
        assert term.finish()[0] == 0
    finally:
        term.close()
    assert any(re.search(r"<37>.*su: \+ /dev/pts/\d+ nobody:dash$", line)
               for line in world.log_lines()), world.log_lines()


def test_su_login_shell_with_dash(world, suid_korvane):
    term = su_as_nobody(world, suid_korvane, "-", "alice", "one", "two", env={"FOO": "gone"})
    try:
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("SHELL-END")
        before = term.before
        term.finish()
    finally:
        term.close()
    fields, env = shell_report(before)
    assert fields["PWD"] == "/home/alice"
    assert "FOO" not in env and env["PATH"] == "/bin:/usr/bin" and env["USER"] == "alice"
    assert b"ARGS one two" in before


def test_su_wrong_password_and_unknown_user(world, suid_korvane):
    term = su_as_nobody(world, suid_korvane, "alice", "-c", "echo IN")
    try:
        term.expect("Password: ")
        term.type_password("wrong")
        term.expect("su: incorrect password")
        status, rest = term.finish()
    finally:
        term.close()
    assert status == 1 and b"IN" not in rest
    assert any(re.search(r"su: - /dev/pts/\d+ nobody:alice$", line) for line in world.log_lines())
    term = su_as_nobody(world, suid_korvane, "ghost")
    try:
        term.expect("su: unknown user ghost")
        assert term.finish()[0] == 1
    finally:
        term.close()


def test_su_stopped_at_its_prompt_leaves_echo_on(world, suid_korvane):
    # A group of its own under a waiting session leader, as a job-control shell runs it:
    # Ctrl-Z stops it for real.
    term = login_term(world.ns.argv([suid_korvane, "su", "alice"], True), background=True)
    try:
        term.make_foreground()
        term.expect("Password: ")
        term.wait_for(lambda: not term.echo_is_on(), what="echo off at the prompt")
        term.send("\x1a")
        term.wait_for(lambda: term.process_state() == "T", what="su stopped by Ctrl-Z")
        assert term.echo_is_on()
        os.kill(term.program_pid, signal.SIGCONT)
        # continued: the prompt's modes are back, and the password still counts
        term.type_password(ALICE_PW)
        term.expect("UID=1001 ")
        term.expect("SHELL-END")
        assert term.finish()[0] == 0
    finally:
        term.close()


@pytest.mark.slow
def test_su_waits_after_a_wrong_password(world, suid_korvane):
    term = su_as_nobody(world, suid_korvane, "alice", "-c", "echo IN")
    try:
        term.expect("Password: ")
        term.wait_for(lambda: not term.echo_is_on())
        start = time.monotonic()
        term.send("wrong\n")
        term.expect("su: incorrect password", timeout=20)
        waited = time.monotonic() - start
        status, _ = term.finish()
    finally:
        term.close()
    assert status == 1
    assert waited >= 3, waited


def test_su_shell_choice_and_the_etc_shells_rule(world, suid_korvane):
    # the target's shell is listed: -s is honoured
    term = su_as_nobody(world, suid_korvane, "-s", "/bin/sh", "alice", "-c", "echo via $0")
    try:
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("via sh")
    finally:
        term.close()
    # not listed: "using restricted shell" and the account's own shell
    world.write("shells", "/bin/sh\n")
    term = su_as_nobody(world, suid_korvane, "-s", "/bin/sh", "alice", "-c", "echo via $0")
    try:
        term.expect("Password: ")
        term.type_password(ALICE_PW)
        term.expect("su: using restricted shell")
        term.expect("SHELL-END")
        before = term.before
    finally:
        term.close()
    assert b"UID=1001" in before
    # root may choose any shell, and is asked nothing
    term = world.terminal(world.link_dir / "su", "-s", "/bin/sh", "alice", "-c", "echo via $0")
    try:
        term.expect("via sh")
        before = term.before
        assert b"Password" not in before
    finally:
        term.close()


def test_su_needs_the_set_user_id_bit(world, open_tmp_path, korvane_path):
    plain = open_tmp_path / "korvane-plain"
    shutil.copy(korvane_path, plain)
    r = world.ns.run(plain, "su", "alice", "-c", "true", user=True)
    assert (r.status, r.err) == (1, "su: must be suid to work properly\n")


# ---- sulogin ----

SULOGIN_PROMPT = "Give root password for system maintenance\r\n(or type Control-D for normal startup):"


@pytest.mark.parametrize("answer", ["\n", "\x04"])
def test_sulogin_empty_answer_is_normal_startup(world, answer):
    term = world.terminal(world.link_dir / "sulogin")
    try:
        term.expect(SULOGIN_PROMPT)
        term.wait_for(lambda: not term.echo_is_on())
        term.send(answer)
        term.expect("Normal startup")
        assert term.finish()[0] == 0
    finally:
        term.close()


def test_sulogin_root_password_after_a_wrong_one(world):
    term = world.terminal(world.link_dir / "sulogin", env={"SUSHELL": str(world.show)})
    try:
        term.expect(SULOGIN_PROMPT)
        term.type_password("wrong")
        start = time.monotonic()
        term.expect("Login incorrect")
        assert time.monotonic() - start >= 2.9
        term.expect(SULOGIN_PROMPT)
        term.type_password(ROOT_PW)
        term.expect("System Maintenance Mode")
        term.expect("SHELL-END")
        before = term.before
    finally:
        term.close()
    assert b"UID=0 GID=0" in before


def test_sulogin_time_out_and_empty_root_hash(world):
    term = world.terminal(world.link_dir / "sulogin", "-t", "1")
    try:
        term.expect(SULOGIN_PROMPT)
        start = time.monotonic()
        term.expect("Normal startup")
        assert time.monotonic() - start >= 0.5
        assert term.finish()[0] == 0
    finally:
        term.close()
    shadow = world.accounts.read("shadow").replace(world.accounts.entry("shadow", "root"),
                                                   "root::19000:0:99999:7:::")
    world.write("shadow", shadow)
    term = world.terminal(world.link_dir / "sulogin", env={"SUSHELL": str(world.show)})
    try:
        term.expect(SULOGIN_PROMPT)
        term.type_password("anything")
        term.expect("SHELL-END")
    finally:
        term.close()


def test_sulogin_without_a_terminal(world):
    r = world.ns.run(world.link_dir / "sulogin")
    assert (r.status, r.out, r.err) == (1, "", "")
    assert any("sulogin: not a tty" in line for line in world.log_lines())


# ---- with the distribution's tools ----

def su_dash_as_nobody(world, su_argv, password):
    """su to the dash account run by nobody; True when the command ran."""
    term = world.terminal(*su_argv, "dash", "-c", "echo SU-OK-$(id -u)", user=True)
    try:
        term.expect(re.compile(rb"[Pp]assword: ?"))
        term.type_password(password)
        try:
            term.expect("SU-OK-1004", timeout=30)
            return True
        except AssertionError:
            return False
    finally:
        term.close()


def login_dash(world, login_argv, password, shell_must_run=True):
    """The dash account's login through login_argv; True when the password was accepted.
    The distribution's login may sit in its PAM session modules for a long time before the
    shell starts: for it, what it shows after the password (its motd, or "Login incorrect")
    decides."""
    term = world.terminal(*login_argv)
    try:
        term.expect(re.compile(rb"login: ?"))
        term.send("dash\n")
        term.expect(re.compile(rb"[Pp]assword: ?"))
        term.type_password(password)
        shown = term.expect(re.compile(rb"Login incorrect|\$ |\nLinux \S+ |Last login"),
                            timeout=20).group()
        if shown.endswith(b"Login incorrect"):
            return False
        if shell_must_run or shown.endswith(b"$ "):
            if not shown.endswith(b"$ "):
                term.expect("$ ")
            term.send("echo LOGIN-OK-$(id -u); exit\n")
            term.expect("LOGIN-OK-1004", timeout=30)
        return True
    finally:
        term.close()


@pytest.mark.parametrize("method", ["SHA512", "SHA256", "MD5", "DES"])
def test_distribution_hashes_work_with_our_login_and_su(world, suid_korvane, method):
    password = "Dist.pw" + method[:1]
    r = world.ns.run("/usr/sbin/chpasswd", "-c", method, stdin=f"dash:{password}\n")
    assert r.status == 0, r.err
    stored = world.accounts.entry("shadow", "dash").split(":")[1]
    assert stored.startswith({"SHA512": "$6$", "SHA256": "$5$", "MD5": "$1$"}.get(method, ""))
    assert su_dash_as_nobody(world, [suid_korvane, "su"], password)
    assert not su_dash_as_nobody(world, [suid_korvane, "su"], "x" + password)  # DES reads 8 characters only
    assert login_dash(world, [world.link_dir / "login"], password)


@pytest.mark.parametrize("how", ["chpasswd", "chpasswd -m", "passwd", "passwd -a md5"])
def test_our_hashes_work_with_the_distribution_su_and_login(world, how):
    password = "Ours.pw9-long"
    applet, *args = how.split()
    if applet == "chpasswd":
        r = world.accounts.run("chpasswd", *args, stdin=f"dash:{password}\n")
    else:
        r = world.accounts.run("passwd", *args, "dash", stdin=f"{password}\n{password}\n")
    assert r.status == 0, r.err
    assert su_dash_as_nobody(world, ["/usr/bin/su"], password)
    # every character counts (DES would read the first 8 only)
    assert not su_dash_as_nobody(world, ["/usr/bin/su"], "Ours.pw9-lonG")
    assert login_dash(world, ["/bin/login"], password, shell_must_run=False)


# ---- vlock ----

def test_vlock_off_a_virtual_console_locks_nothing(world):
    # A pseudo-terminal has no console modes: nothing may claim that it is locked.
    term = world.terminal(world.link_dir / "vlock")
    try:
        status, rest = term.finish()
        assert term.echo_is_on()
    finally:
        term.close()
    assert status == 1
    assert rest.decode().strip() == "vlock: VT_GETMODE: Inappropriate ioctl for device"
    r = world.ns.run(world.link_dir / "vlock", "extra")
    assert r.status == 1 and "Usage:" in r.err


# ---- passwd by the user, on a terminal ----

@pytest.mark.parametrize("new,again,outcome", [
    ("Fresh.9pw", "Fresh.9pw", "Password for nobody changed by nobody"),
    ("abc", None, "Bad password: too short"),
    ("Fresh.9pw", "Fresh.9pX", "Passwords don't match"),
])
def test_passwd_dialogue_on_a_terminal(world, suid_korvane, new, again, outcome):
    old = "Old.pass9"
    shadow = world.accounts.read("shadow").replace("nobody:*:", f"nobody:{crypt.crypt(old, '$1$nobodyxx')}:")
    world.write("shadow", shadow)
    term = world.terminal(suid_korvane, "passwd", user=True)
    try:
        term.expect("Changing password for nobody\r\nOld password: ")
        term.type_password(old)
        term.expect("New password: ")
        term.type_password(new)
        if again:
            term.expect("Retype password: ")
            term.type_password(again)
        term.expect(outcome)
        status, _ = term.finish()
    finally:
        term.close()
    stored = world.accounts.entry("shadow", "nobody").split(":")[1]
    if outcome.startswith("Password for"):
        assert status == 0 and crypt.crypt(new, stored) == stored
    else:
        assert status == 1 and crypt.crypt(old, stored) == stored
