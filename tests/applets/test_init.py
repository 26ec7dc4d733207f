"""init, linuxrc, halt, poweroff and reboot, run only as process 1 of a PID namespace of the
test's own (pid_namespace fixture): passes, respawns, askfirst, the built-in table, reloads,
signals, login records and the shutdown, which ends the namespace as Linux defines it (killed by
SIGHUP for a restart, by SIGINT for halt and power-off)."""
import os
import re
import signal
import time

import pytest

from kvtest import PROBE, as_ordinary_user, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="PID namespaces need root")

BOOT_END = {"halt": -signal.SIGINT, "poweroff": -signal.SIGINT, "reboot": -signal.SIGHUP}


@pytest.fixture
def boot(pid_namespace, link_dir):
    """boot(inittab, *args, console=, script=...) starts init in a fresh namespace; inittab text
    may use {k} for the directory of applet links."""
    def start(inittab=None, *args, console="pty", env=None, scripts=None, before=None):
        ns = pid_namespace()
        ns.k = link_dir
        for name, text in (scripts or {}).items():
            ns.write_etc(name, text.format(k=link_dir, probe=PROBE), 0o755)
        if inittab is not None:
            ns.write_etc("inittab", inittab.format(k=link_dir, probe=PROBE))
        if before:
            before(ns)
        return ns.start([link_dir / "init", *args], console=console, env=env)
    return start


def console_lines(ns):
    return [line.strip("\r") for line in ns.output.decode(errors="replace").split("\n")]


def test_passes_run_in_order_and_wait(boot):
    ns = boot("""
::once:{k}/echo fourth-once
::sysinit:{k}/echo first
::wait:{k}/echo third-wait
::sysinit:/etc/slow.sh
""", scripts={"slow.sh": "#!/bin/sh\nsleep 0.3\necho second-after-sleep\n"})
    ns.expect("fourth-once")
    assert [l for l in console_lines(ns) if l] == ["first", "second-after-sleep", "third-wait", "fourth-once"]


def test_environment_and_shell_characters(boot):
    ns = boot("""
::sysinit:env > /var/log/env
::sysinit:{k}/echo "quoted $HOME" > /var/log/shell-out
::once:{k}/echo done
""", "5")
    ns.expect("done")
    env = dict(line.split("=", 1) for line in (ns.log_dir / "env").read_text().splitlines())
    assert {k: env.get(k) for k in ["HOME", "PATH", "SHELL", "USER", "TERM", "RUNLEVEL"]} == {
        "HOME": "/", "PATH": "/sbin:/usr/sbin:/bin:/usr/bin", "SHELL": "/bin/sh", "USER": "root",
        "TERM": "vt102", "RUNLEVEL": "5"}  # a pty is no virtual console
    assert (ns.log_dir / "shell-out").read_text() == "quoted /\n"
    starts = ns.await_syslog(r"starting pid \d+, tty '': '.*shell-out'")
    assert starts[0].startswith("<30>")  # daemon.info, under the applet's name
    assert re.search(r" init: starting pid", starts[0])


def test_programs_get_their_own_session_and_a_blocking_console(boot):
    ns = boot("::once:python3 /etc/flags.py\n", scripts={"flags.py": """
import fcntl, os
print("nonblock", bool(fcntl.fcntl(0, fcntl.F_GETFL) & os.O_NONBLOCK), "leader", os.getsid(0) == os.getpid())
"""})
    ns.expect(r"nonblock \w+ leader \w+")
    assert "nonblock False leader True" in ns.output.decode()


def test_bad_lines_are_reported_with_their_numbers(boot):
    ns = boot("""# a comment
::sysinit:{k}/echo good-one
tty9:abc:sysinit

::bogus:{k}/echo never
::once:
::once:{k}/echo good-two
""")
    ns.expect("good-two")
    bad = [l for l in console_lines(ns) if l.startswith("Bad")]
    assert bad == ["Bad inittab entry at line 3", "Bad inittab entry at line 5", "Bad inittab entry at line 6"]
    assert "never" not in ns.output.decode()
    ns.await_syslog("Bad inittab entry at line 6")


def test_hash_nul_and_crlf_in_lines(boot):
    # '#' in a command is part of it; a NUL byte spoils the whole line; CRLF ends are line ends
    ns = boot("# comment\r\n"
              "::sysinit:{k}/rm -rf /var/log/d/keep#old\r\n"
              "\r\n"
              "::sysinit:/bin/sh -c 'echo a#b > /var/log/f'\r\n"
              "::sysinit:{k}/touch /var/log/crlf\r\n"
              "::wait:{k}/echo nul\0-hidden\n"
              "::once:{k}/echo after\r\n",
              before=lambda ns: (ns.log_dir / "d" / "keep").mkdir(parents=True))
    ns.expect("after")
    lines = console_lines(ns)
    assert [l for l in lines if l.startswith("Bad")] == ["Bad inittab entry at line 6"]
    assert "nul" not in lines
    assert (ns.log_dir / "d" / "keep").is_dir()
    assert (ns.log_dir / "f").read_text() == "a#b\n"
    assert sorted(p.name for p in ns.log_dir.iterdir() if p.name.startswith("crlf")) == ["crlf"]
    assert "after" in lines  # not "after\r"


@pytest.mark.parametrize("ident", ["../var/log/victim", "/dev/../var/log/victim", "pts/../../var/log/victim",
                                   "..", "."])
def test_terminal_id_stays_below_dev(boot, ident):
    ns = boot(ident + "::once:{k}/echo X\n::once:{k}/echo after\n",
              before=lambda ns: (ns.log_dir / "victim").write_text("kept\n"))
    ns.expect("after")
    assert "Bad inittab entry at line 1" in console_lines(ns)
    assert (ns.log_dir / "victim").read_text() == "kept\n"
    assert "X" not in console_lines(ns)


def test_duplicate_lines_give_one_entry_at_the_later_place(boot):
    ns = boot("""
::once:{k}/echo dup
::sysinit:{k}/echo first
tty5::once:{k}/echo dup
::sysinit:{k}/echo dup
::once:{k}/echo end
""", before=lambda ns: ns.add_terminal("tty5"))
    ns.expect("end")
    assert [l for l in console_lines(ns) if l] == ["first", "dup", "end"]
    ns.expect_on("tty5", "dup")  # another terminal is another entry


def test_respawn_about_once_a_second(boot):
    ns = boot("::respawn:{k}/true\n")
    arrivals = []
    for n in range(1, 5):
        ns.await_syslog(r"exited\. Scheduling for restart\.", count=n)
        arrivals.append(time.monotonic())
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    assert all(0.6 < g < 1.6 for g in gaps), gaps
    lines = ns.await_syslog(r"process '.*/true' \(pid \d+\) exited\. Scheduling for restart\.", count=4)
    pids = [int(re.search(r"pid (\d+)", l).group(1)) for l in lines]
    assert len(set(pids)) == 4


def test_terminal_that_cannot_be_opened(boot):
    ns = boot("ttyNOPE::respawn:{k}/echo never\n")
    ns.expect("can't open /dev/ttyNOPE: No such file or directory")
    ns.expect("can't open /dev/ttyNOPE", start=ns.expect("can't open").end())  # tried again


@pytest.mark.parametrize("words,message", [
    (128, "can't run 'x': Argument list too long"),
    (127, "can't run 'x': No such file or directory"),
])
def test_command_word_limit(boot, words, message):
    # a wait entry ends before any once entry starts, so its message comes before "after"
    ns = boot("::wait:" + " ".join(["x"] * words) + "\n::once:{k}/echo after\n")
    ns.expect("after")
    assert message in console_lines(ns)


def test_command_names_reach_the_console_visibly(boot):
    # ESC c resets a terminal, BEL rings it; a raw C1 CSI would swallow what follows
    ns = boot("::wait:/no\x1bcwhere\x07\x9bx\n::once:{k}/echo after\n")
    ns.expect("after")
    assert "can't run '/no?cwhere??x': No such file or directory" in console_lines(ns)
    assert b"\x1b" not in ns.output and b"\x07" not in ns.output and b"\x9b" not in ns.output


@pytest.mark.parametrize("length, runs", [(255, True), (256, False), (300, False)])
def test_long_command_runs_whole_or_not_at_all(boot, link_dir, length, runs):
    # A command cut to fit would be another command (here: one without its -END).
    head = f"{link_dir}/echo LONG-"
    command = head + "x" * (length - len(head) - 4) + "-END"
    assert len(command) == length
    ns = boot(f"::wait:{command}\n::once:{{k}}/echo after\n")
    ns.expect("after")
    lines = console_lines(ns)
    assert ("LONG-" + "x" * (length - len(head) - 4) + "-END" in lines) == runs
    assert not [l for l in lines if l.startswith("LONG-") and not l.endswith("-END")]
    assert ("Bad inittab entry at line 1" in lines) != runs


def test_terminal_name_too_long_is_a_bad_entry(boot):
    ns = boot("tty" + "9" * 40 + "::once:{k}/echo never\n::once:{k}/echo after\n")
    ns.expect("after")
    lines = console_lines(ns)
    assert "Bad inittab entry at line 1" in lines and "never" not in lines


def test_askfirst_on_the_console(boot):
    ns = boot("::askfirst:-/bin/sh\n")
    ns.expect(r"\r\nPlease press Enter to activate this console\. $")
    ns.send("\n")
    ns.send('echo "zero=$0"; exec 3</dev/tty && echo "ctty-$((1+1))"; tty\n')
    ns.expect(r"ctty-2\r\n/dev/pts/\d+")
    assert "zero=-/bin/sh\r\n" in ns.output.decode()


def test_builtin_table_without_inittab(boot):
    def terminals(ns):
        if os.path.exists("/etc/inittab"):
            os.mknod(ns.etc / "inittab", 0o600 | 0o020000, os.makedev(0, 0))  # overlay whiteout
        ns.ttys = {n: ns.add_terminal(n) for n in ["tty2", "tty3", "tty4"]}
    ns = boot(None, scripts={"init.d/rcS": "#!/bin/sh\necho rcS-ran\n"}, before=terminals)
    prompt = r"Please press Enter to activate this console\. "
    first = ns.expect(prompt)
    assert ns.output.index(b"rcS-ran") < first.start()
    for name in ns.ttys:
        ns.expect_on(name, prompt)
    ns.send("\n", ns.ttys["tty3"])
    ns.send('echo "zero=$0 $(tty)"\n', ns.ttys["tty3"])
    ns.expect_on("tty3", r"zero=-/bin/sh " + re.escape(ns.terminal_paths["tty3"]))
    # The shutdown entries reach stand-ins only, in their order.
    ns.signal(signal.SIGTERM)
    assert ns.wait() == BOOT_END["reboot"]
    assert ns.standins() == ["umount -a -r", "swapoff -a"]


@pytest.mark.parametrize("sig,name", [(signal.SIGUSR1, "halt"), (signal.SIGUSR2, "poweroff"),
                                      (signal.SIGTERM, "reboot")])
def test_shutdown_sequence(boot, sig, name):
    ns = boot("""
::shutdown:{k}/echo shut-one
::respawn:sleep 1000
::shutdown:/etc/slow-shut.sh
::once:{k}/echo up
""", scripts={"slow-shut.sh": "#!/bin/sh\nsleep 0.2\necho shut-two\n"})
    ns.expect("up")
    ns.await_processes(lambda p: any(c[1] == b"sleep\x001000\x00" for c in p.values()))
    ns.signal(sig)
    assert ns.wait() == BOOT_END[name]
    lines = [l for l in console_lines(ns) if l and l != "up"]
    assert lines == ["shut-one", "shut-two", "The system is going down NOW!",
                     "Sent SIGTERM to all processes", "Sent SIGKILL to all processes",
                     f"Requesting system {name}"]
    log = ns.drain_syslog()
    assert any(l.endswith("init: The system is going down NOW!") for l in log)
    assert any(l.endswith("init: Sent SIGTERM to all processes") for l in log)
    assert not any("SIGKILL" in l or "Requesting" in l for l in log)


def test_reload(boot):
    ns = boot("""
::sysinit:{k}/echo sysinit-ran
::respawn:sleep 1001
::respawn:sleep 1002
::respawn:{k}/true
""")
    def cmd_pids(procs):
        return {c[1].decode().replace("\0", " ").strip(): pid for pid, c in procs.items()}
    before = cmd_pids(ns.await_processes(lambda p: {"sleep 1001", "sleep 1002"} <= set(cmd_pids(p))))
    ns.write_etc("inittab", """
::sysinit:{k}/echo sysinit-ran
::respawn:sleep 1001
::respawn:sleep 1003
::respawn:{k}/true
""".format(k=ns.k))
    ns.expect("sysinit-ran")
    ns.signal(signal.SIGHUP)
    ns.await_syslog("reloading /etc/inittab")
    after = cmd_pids(ns.await_processes(lambda p: "sleep 1003" in cmd_pids(p) and "sleep 1002" not in cmd_pids(p)))
    assert after["sleep 1001"] == before["sleep 1001"]
    # Two more passes of the loop: the removed entry stays gone, sysinit never ran again.
    seen = len(ns.await_syslog(r"starting pid \d+, tty '': '.*/true'"))
    ns.await_syslog(r"starting pid \d+, tty '': '.*/true'", count=seen + 2)
    assert "sleep 1002" not in cmd_pids(ns.processes())
    ns.read_available()
    assert ns.output.decode().count("sysinit-ran") == 1
    assert not any("sleep 1002' (pid" in l for l in ns.drain_syslog())


def test_ctrl_alt_del_and_quit_without_a_restart_entry(boot):
    ns = boot("::ctrlaltdel:{k}/echo cad-ran\n::once:{k}/echo up\n")
    ns.expect("up")
    ns.signal(signal.SIGQUIT)  # no restart entry: nothing happens
    ns.signal(signal.SIGINT)
    ns.expect("cad-ran")
    assert b"going down" not in ns.output
    ns.signal(signal.SIGINT)
    ns.expect("cad-ran", start=ns.expect("cad-ran").end())


def test_quit_restarts_init(boot):
    ns = boot("::sysinit:{k}/echo boot-marker\n::restart:{k}/init\n::shutdown:{k}/echo shut\n")
    ns.expect("boot-marker")
    ns.signal(signal.SIGQUIT)
    ns.expect("Sent SIGKILL to all processes")
    ns.expect("boot-marker", start=ns.output.index(b"SIGKILL"))
    ns.signal(signal.SIGUSR2)  # the new process 1 is init again
    assert ns.wait() == BOOT_END["poweroff"]
    assert ns.output.decode().count("boot-marker") == 2


def test_stop_pauses_respawns(boot):
    ns = boot("::respawn:{k}/true\n")
    ns.await_syslog(r"starting pid", count=2)
    ns.signal(signal.SIGTSTP)
    # Let a started child end: once stopped, no new one starts for as long as the stop lasts.
    ns.await_processes(lambda p: len(p) == 1, what="init alone")
    before = len(ns.drain_syslog())
    deadline = time.monotonic() + 2.5
    while time.monotonic() < deadline:
        assert ns.processes().keys() == {1}
        time.sleep(0.05)
    assert not [l for l in ns.drain_syslog()[before:] if "starting pid" in l]
    ns.signal(signal.SIGCONT)
    ns.await_syslog(r"starting pid", count=len([l for l in ns.syslog_lines if "starting pid" in l]) + 1)


def test_reaped_child_gets_a_dead_record(boot):
    ns = boot("::once:/etc/session.sh\n", scripts={
        "session.sh": "#!/bin/sh\n{probe} utmp-new $$ 6 tty1 LOGIN -\nexec sleep 1000\n"})
    utmp = ns.run_dir / "utmp"

    def records():
        r = run_process(["utmpdump", utmp]) if utmp.exists() else None
        return [re.findall(r"\[(.*?)\]", l) for l in r.out.splitlines()] if r else []
    deadline = time.monotonic() + 30
    while not records():
        assert time.monotonic() < deadline, f"the session wrote no record to {utmp}"
        time.sleep(0.02)
    [rec] = records()
    assert rec[0] == "6"
    procs = ns.await_processes(lambda p: any(c[1].startswith(b"sleep\x001000") for c in p.values()))
    [pid] = [p for p, c in procs.items() if c[1].startswith(b"sleep\x001000")]
    assert int(rec[1]) == pid
    os.kill(ns.host_pid_of(pid), signal.SIGKILL)
    while records()[0][0] != "8":
        assert time.monotonic() < deadline + 10, f"no dead record after the session's end: {records()}"
        time.sleep(0.02)
    assert records()[0][:2] == ["8", rec[1]]


@pytest.mark.parametrize("arg", ["single", "-s", "1"])
def test_single_user(boot, arg):
    ns = boot("::sysinit:{k}/echo should-not-run\n", arg)
    ns.send('echo "rl=$RUNLEVEL zero=$0"\n')
    ns.expect(f"rl={re.escape(arg)} zero=-/bin/sh")
    assert b"should-not-run" not in ns.output


def test_q_signals_process_one(boot, link_dir):
    as_user = " ".join(map(str, as_ordinary_user([link_dir / "init", "-q"])))
    ns = boot("::once:/etc/q.sh\n", scripts={"q.sh": f"""#!/bin/sh
{{k}}/init -q; echo "root-q=$?"
{as_user}; echo "user-q=$?"
"""})
    ns.expect(r"user-q=\d+")
    assert "root-q=0" in ns.output.decode() and "user-q=255" in ns.output.decode()
    ns.await_syslog("reloading /etc/inittab")


def test_only_as_process_one_unless_linuxrc(boot):
    ns = boot("::once:{k}/init\n::once:/etc/after.sh\n", scripts={"after.sh": "#!/bin/sh\necho \"status=$?\"\n"})
    ns.expect("init: must be run as PID 1")


def test_linuxrc_receives_the_signal(pid_namespace, link_dir):
    ns = pid_namespace()
    ns.write_etc("inittab", f"::sysinit:{link_dir}/echo linuxrc-up\n::shutdown:{link_dir}/echo linuxrc-shutdown\n")
    ns.write_etc("pid1.sh", f"""#!/bin/bash
{link_dir}/linuxrc &
until grep -qs linuxrc-up "$CONSOLE"; do sleep 0.02; done
{link_dir}/halt -n
wait
""", 0o755)
    ns.start(["/etc/pid1.sh"], console="file")
    assert ns.wait() == BOOT_END["halt"]
    lines = [l for l in console_lines(ns) if l]
    assert lines[0] == "linuxrc-up" and lines[1] == "linuxrc-shutdown"
    assert lines[-1] == "Requesting system halt"


def wtmp_records(ns):
    r = run_process(["utmpdump", ns.log_dir / "wtmp"])
    return [[f.strip() for f in re.findall(r"\[(.*?)\]", l)] for l in r.out.splitlines()]


def test_record_only(boot):
    ns = boot("::once:/etc/w.sh\n", scripts={"w.sh": "#!/bin/sh\n{k}/reboot -w; echo \"w=$?\"\n"},
              before=lambda ns: (ns.log_dir / "wtmp").touch())
    ns.expect(r"w=0")
    [rec] = wtmp_records(ns)
    assert rec[:6] == ["1", "00000", "~~", "shutdown", "~~", os.uname().release]
    assert b"going down" not in ns.output


def test_delay_then_halt(boot):
    ns = boot("::once:{k}/halt -d 1 -n\n::once:{k}/echo up\n", before=lambda ns: (ns.log_dir / "wtmp").touch())
    started = time.monotonic()
    ns.expect("up")
    assert ns.wait() == BOOT_END["halt"]
    assert time.monotonic() - started >= 1
    assert "Requesting system halt" in console_lines(ns)
    assert [r[3] for r in wtmp_records(ns)] == ["shutdown"]


@pytest.mark.parametrize("name", ["poweroff", "reboot", "halt"])
def test_force_makes_the_call_itself(boot, name):
    ns = boot(f"::shutdown:{{k}}/echo shut\n::once:{{k}}/{name} -f\n")
    assert ns.wait() == BOOT_END[name]
    assert b"shut" not in ns.output and b"going down" not in ns.output


def test_no_proc_means_no_linuxrc(boot, tmp_path):
    korvane = PROBE.parent.parent.parent / "korvane"
    if b"/ld-linux" in korvane.read_bytes()[:4096]:
        pytest.skip("the chroot holds korvane alone: it must be linked statically")
    root = tmp_path / "root"
    root.mkdir()
    os.link(os.path.realpath(korvane), root / "poweroff")
    ns = boot("::once:python3 /etc/chrooted.py\n", scripts={"chrooted.py": f"""
import os
os.chroot({str(root)!r}); os.chdir("/")
os.execv("/poweroff", ["poweroff"])
"""})
    assert ns.wait() == BOOT_END["poweroff"]
    assert "Requesting system poweroff" in console_lines(ns)
    assert b"can't" not in ns.output


def test_usage_texts(boot):
    ns = boot("::once:/etc/help.sh\n", scripts={"help.sh": "#!/bin/sh\n{k}/init --help; {k}/linuxrc --help; {k}/poweroff --help; echo help-done\n"})
    ns.expect("help-done")
    text = ns.output.decode().replace("\r", "")
    assert "\nUsage: init \n" in text and "\nNo help available.\n" in text
    assert "\nUsage: poweroff [-d DELAY] [-nfw]\n" in text


def test_option_errors_show_the_usage(boot):
    ns = boot("::once:/etc/bad.sh\n", scripts={"bad.sh": "#!/bin/sh\n{k}/halt -x; echo \"x=$?\"\n{k}/halt -d abc; echo \"d=$?\"\n"})
    ns.expect(r"d=\d")
    text = ns.output.decode()
    assert "Usage: halt [-d DELAY] [-nfw]" in text and "x=1" in text and "d=1" in text
    assert "going down" not in text


def test_signal_storm_during_reloads_and_respawns(boot):
    """Reloads, stops and Ctrl-Alt-Del while children come and go: the handlers that fork, log
    and write utmp themselves must never cut into the main flow's own such work."""
    ns = boot("::respawn:{k}/true\n::respawn:sleep 1000\n::ctrlaltdel:{k}/echo cad\n")
    ns.await_syslog("starting pid", count=3)
    for round_ in range(3):
        for _ in range(30):
            ns.signal(signal.SIGHUP)
            ns.signal(signal.SIGINT)
        ns.signal(signal.SIGTSTP)
        ns.signal(signal.SIGCONT)
    ns.await_syslog("reloading /etc/inittab")
    # Signals that arrive together coalesce (one is recorded; of a SIGHUP and a SIGINT taken
    # at once the SIGHUP, whose handler runs last); a lone one afterwards is acted on, so init
    # came through in working order. Lone means after the storm's last SIGHUP was taken.
    deadline = time.monotonic() + 30
    while ns.pending_signals() & {signal.SIGHUP, signal.SIGINT}:
        assert time.monotonic() < deadline, f"init never took {ns.pending_signals()}"
        time.sleep(0.01)
    seen = ns.output.count(b"cad")
    ns.signal(signal.SIGINT)
    pos = 0
    for _ in range(seen + 1):  # one match at a time: a regex of seen + 1 wildcards backtracks
        pos = ns.expect(b"cad", start=pos, timeout=30).end()
    ns.signal(signal.SIGUSR2)
    assert ns.wait(timeout=30) == BOOT_END["poweroff"]
    assert ns.output.decode().replace("\r", "").rstrip().endswith(
        "Sent SIGKILL to all processes\nRequesting system poweroff")
