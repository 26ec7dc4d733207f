"""The shell at a terminal: line editing end to end, job control, the terminal's foreground
group and signals, on real pseudo-terminals (tests/ptyterm.py)."""
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

import pytest

from kvtest import KORVANE, await_until, blocked_in
from ptyterm import keys

PROMPT = b"$ "


@pytest.fixture
def shell(pty_term, applet_names):
    """shell(*args, env=, background=, cols=) starts `korvane sh -i` on a new terminal."""
    if "sh" not in applet_names:
        pytest.skip("no sh applet")

    def _start(*args, env=None, **kw):
        full_env = {"PS1": "$ ", "PS2": "> ", "ENV": None}
        full_env.update(env or {})
        return pty_term([str(KORVANE), "sh", "-i", *args], env=full_env, results=False, **kw)
    return _start



def state_of(pid):
    try:
        with open(f"/proc/{pid}/stat", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):  # gone, or going as we read
        return None


def foreground_job(term, shell_pid, name="sleep"):
    """Waits until a job holds the terminal and has started its program (before its exec it
    still ignores the keyboard's stop, as the shell does); returns its group."""
    await_until(lambda: term.foreground_group() != shell_pid
               and comm_of(term.foreground_group()) == name, what="the job in the foreground")
    return term.foreground_group()


def comm_of(pid):
    try:
        with open(f"/proc/{pid}/comm", errors="replace") as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):  # gone, or going as we read
        return None


def waiting_in_poll(pid):
    return blocked_in(pid) == "poll"


def run_line(term, line, expect=PROMPT):
    term.send(line + "\n")
    return term.expect(expect)


def test_editing_history_completion_and_continuation(shell, tmp_path):
    (tmp_path / "unique-file.txt").write_text("data\n")
    term = shell(cwd=tmp_path)
    term.expect(PROMPT)
    term.send(b"echo hello wrld" + keys("left", "left", "left") + b"o\n")
    term.expect(b"hello world\r\n")
    term.expect(PROMPT)
    term.send(keys("up", "ctrl-a", "ctrl-right", "ctrl-k") + b" again\n")
    term.expect(b"again\r\n")
    term.expect(PROMPT)
    term.send("cat uniq\t\n")
    term.expect(b"data\r\n")
    term.expect(PROMPT)
    term.send("for i in 1 2\n")
    term.expect(b"> ")
    term.send("do echo n$i; done\n")
    term.expect(b"n1\r\nn2\r\n")
    term.expect(PROMPT)
    term.send("exit 3\n")
    assert term.wait() == 3


def test_ctrl_c_at_the_prompt_shows_a_new_prompt(shell):
    term = shell()
    term.expect(PROMPT)
    term.send(b"echo never" + keys("ctrl-c"))
    term.expect(PROMPT)
    run_line(term, "echo $?", b"0\r\n")
    term.expect(PROMPT)  # typed ahead, Ctrl-D would meet the terminal's own line mode
    term.send(keys("ctrl-d"))
    assert term.wait() == 0
    assert b"\r\nnever\r\n" not in term.output  # only the typed text showed it


def test_started_in_a_background_group_it_stops_until_foreground(shell):
    term = shell(background=True)
    await_until(lambda: term.process_state() == "T", what="SIGTTIN stop")
    assert PROMPT not in term.output
    term.make_foreground()
    term.expect(PROMPT)
    # Now it leads its own group, which holds the terminal.
    assert term.foreground_group() == os.getpgid(term.program_pid) == term.program_pid
    term.send("exit\n")
    assert term.wait() == 0


def shell_pid_of(term):
    run_line(term, "echo pid=$$", re.compile(rb"pid=(\d+)"))
    pid = int(re.search(rb"pid=(\d+)", term.output).group(1))
    term.expect(PROMPT)
    return pid


def test_ctrl_z_jobs_fg_and_bg(shell):
    term = shell()
    term.expect(PROMPT)
    me = shell_pid_of(term)
    term.send("sleep 30\n")
    job = foreground_job(term, me)
    term.send(keys("ctrl-z"))
    m = term.expect(re.compile(rb"\[1\] (\d+) sleep 30\r\n"))
    assert int(m.group(1)) == job
    term.expect(PROMPT)
    assert term.foreground_group() == me
    assert state_of(job)[0] == "T"
    # A two-stage pipeline: one group, both stages stopped.
    term.send("sleep 31 | sleep 32\n")
    await_until(lambda: term.foreground_group() not in (me, job), what="the pipeline")
    group = term.foreground_group()

    def stages():
        return [p for p in map(int, filter(str.isdigit, os.listdir("/proc")))
                if (st := state_of(p)) and st[2] == str(group) and comm_of(p) == "sleep"]
    # Both stages started (the keyboard's stop reaches only the terminal's group).
    await_until(lambda: len(stages()) == 2, what="both stages in the group")
    stages = stages()
    term.send(keys("ctrl-z"))
    term.expect(re.compile(rb"\[2\] %d sleep 31" % group))
    term.expect(PROMPT)
    assert all(state_of(p)[0] == "T" for p in stages)
    run_line(term, "jobs", re.compile(rb"\[1\] Stopped +sleep 30\r\n\[2\] Stopped +sleep 31"))
    term.expect(PROMPT)
    run_line(term, "bg %1")
    await_until(lambda: state_of(job)[0] == "S", what="the job continued")
    assert term.foreground_group() == me
    run_line(term, "jobs", re.compile(rb"\[1\] Running +sleep 30"))
    term.expect(PROMPT)
    term.send("fg %2\n")
    await_until(lambda: term.foreground_group() == group, what="fg")
    await_until(lambda: all(state_of(p)[0] == "S" for p in stages), what="the stages continued")
    term.send(keys("ctrl-c"))
    term.expect(PROMPT)
    run_line(term, "echo status=$?", b"status=130")
    term.expect(PROMPT)
    os.kill(job, signal.SIGKILL)
    term.send("exit\n")
    assert term.wait() == 0


FG_BG_ERRORS = [
    ("fg", b"sh: fg: no current job"),
    ("bg", b"sh: bg: no current job"),
    ("fg %x", b"sh: fg: bad argument '%x'"),
    ("fg 1", b"sh: fg: bad argument '1'"),
    ("bg %3", b"sh: bg: 3: no such job"),
]


def test_fg_and_bg_errors(shell):
    term = shell()
    term.expect(PROMPT)
    for line, message in FG_BG_ERRORS:
        run_line(term, line, message)
        term.expect(PROMPT)
        run_line(term, "echo status=$?", b"status=1")
        term.expect(PROMPT)
    term.send("exit\n")
    assert term.wait() == 0


def test_finished_background_job_is_done_at_the_next_command(shell):
    term = shell()
    term.expect(PROMPT)
    m = run_line(term, "sleep 0.1 &", re.compile(rb"\[1\] (\d+) sleep 0\.1\r\n"))
    pid = int(m.group(1))
    term.expect(PROMPT)
    await_until(lambda: state_of(pid) is None or state_of(pid)[0] == "Z", what="the job's end")
    run_line(term, "echo next", re.compile(rb"next\r\n\[1\] Done +sleep 0\.1\r\n"))
    term.expect(PROMPT)
    term.send("jobs\n")
    term.expect(PROMPT)
    assert b"Done" not in term.output.split(b"jobs\r\n")[-1]
    term.send("exit\n")
    assert term.wait() == 0


def test_hang_up_forwards_hup_and_cont_to_running_and_stopped_jobs(shell, tmp_path):
    term = shell(cwd=tmp_path)
    term.expect(PROMPT)
    # No fork once ready: a ^Z that lands between dash's vfork and the child's exec stops the
    # child alone, dash waits on in vfork, and the job never shows as stopped.
    waiter = "trap 'echo hup > {0}; exit' HUP; sleep 1000 & touch {0}.ready; wait"
    run_line(term, f"dash -c \"{waiter.format('running')}\" &")
    await_until(lambda: (tmp_path / "running.ready").exists(), what="running job")
    term.send(f"dash -c \"{waiter.format('stopped')}\"\n")
    await_until(lambda: (tmp_path / "stopped.ready").exists(), what="foreground job")
    term.send(keys("ctrl-z"))
    term.expect(re.compile(rb"\[2\] \d+"))
    term.expect(PROMPT)
    term.hang_up()  # the kernel sends SIGHUP; the editor reads the end of input
    assert term.wait() == -signal.SIGHUP
    await_until(lambda: (tmp_path / "running").exists(), what="HUP in the running job")
    await_until(lambda: (tmp_path / "stopped").exists(), what="HUP and CONT in the stopped job")


def test_hang_up_that_brings_no_signal_still_reaches_the_jobs(applet_names, tmp_path):
    # The terminal is not the shell's controlling one, so its hang-up sends no SIGHUP: the shell
    # sees only the end of input, as it may when the kernel's signal comes after it.
    if "sh" not in applet_names:
        pytest.skip("no sh applet")
    master, slave = pty.openpty()
    name = os.ttyname(slave)
    os.close(slave)

    def on_the_terminal():
        os.setsid()
        fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
        for target in (0, 1, 2):
            os.dup2(fd, target)

    proc = subprocess.Popen([str(KORVANE), "sh", "-i"], preexec_fn=on_the_terminal, cwd=tmp_path,
                            env={"PS1": "$ ", "PATH": os.environ["PATH"]})
    seen = b""

    def read_until(text):
        nonlocal seen
        deadline = time.monotonic() + 30
        while text not in seen:
            assert time.monotonic() < deadline, f"{text!r} never came; the terminal showed {seen!r}"
            if select.select([master], [], [], 0.5)[0]:
                seen += os.read(master, 4096)
        seen = seen.split(text, 1)[1]

    try:
        read_until(PROMPT)
        os.write(master, b"dash -c \"trap 'echo hup > running; exit' HUP; sleep 1000 & touch running.ready; wait\" &\n")
        read_until(b"[1] ")
        read_until(PROMPT)
        await_until(lambda: (tmp_path / "running.ready").exists(), what="running job")
    finally:
        os.close(master)
    assert proc.wait(timeout=30) == -signal.SIGHUP
    await_until(lambda: (tmp_path / "running").exists(), what="HUP in the running job")


def tpgid_after(pty_term, applet_names, tmp_path, typed):
    """Runs `korvane sh -i` under a non-interactive dash (same group as dash) and reports the
    terminal's foreground group after the shell has gone, with dash's own group."""
    if "sh" not in applet_names:
        pytest.skip("no sh applet")
    script = (f"{KORVANE} sh -i; echo \"after=$(cut -d' ' -f8 /proc/self/stat) "
              f"dash=$(cut -d' ' -f5 /proc/$$/stat)\"")
    term = pty_term(["/bin/dash", "-c", script], env={"PS1": "$ ", "ENV": None},
                    results=False, cwd=tmp_path)
    term.expect(PROMPT)
    term.send(typed)
    m = term.expect(re.compile(rb"after=(\d+) dash=(\d+)"))
    assert term.wait() == 0
    return int(m.group(1)), int(m.group(2))


@pytest.mark.parametrize("typed", ["exit\n", "exec true\n", "\x04", "printf\n",
                                   "/bin/kill -ALRM $$\n"],
                         ids=["exit", "exec", "end of input", "fatal error", "fatal signal"])
def test_terminal_group_is_given_back(pty_term, applet_names, tmp_path, typed):
    after, dash_group = tpgid_after(pty_term, applet_names, tmp_path, typed)
    assert after == dash_group


def test_killed_foreground_job_status(shell):
    term = shell()
    term.expect(PROMPT)
    me = shell_pid_of(term)
    term.send("sleep 30\n")
    foreground_job(term, me)
    os.kill(term.foreground_group(), signal.SIGTERM)
    term.expect(b"TERM\r\n")  # the signal's name on its own line
    term.expect(PROMPT)
    run_line(term, "echo status=$?", b"status=143")
    term.expect(PROMPT)
    term.send("sleep 30\n")
    foreground_job(term, me)
    term.send(keys("ctrl-c"))
    term.expect(PROMPT)
    run_line(term, "echo status=$?", b"status=130")
    term.expect(PROMPT)
    term.send("exit\n")
    assert term.wait() == 0


def test_ignored_interrupt_stays_ignored_for_children(shell):
    term = shell()
    term.expect(PROMPT)
    run_line(term, "trap '' INT")
    run_line(term, "grep SigIgn /proc/self/status", re.compile(rb"SigIgn:\s+([0-9a-f]+)"))
    ignored = int(re.findall(rb"SigIgn:\s+([0-9a-f]+)", term.output)[-1], 16)
    assert ignored & (1 << (signal.SIGINT - 1))
    term.expect(PROMPT)
    term.send("exit\n")
    assert term.wait() == 0


def test_read_on_the_terminal(shell):
    term = shell()
    term.expect(PROMPT)
    # -p shows the prompt on a terminal; -s reads without echo and puts it back.
    term.send("read -s -p 'pw: ' v; echo \"[$v]\"\n")
    term.expect(b"pw: ")
    await_until(lambda: not term.attributes()[3] & termios.ECHO and waiting_in_poll(term.pid),
               what="echo off while reading")
    term.send("secret\n")
    term.expect(b"[secret]")
    term.expect(PROMPT)
    assert b"secret\r\n" not in term.output.split(b"pw: ")[-1].split(b"[secret]")[0]
    # -n: the count ends the read without Enter.
    run_line(term, "read -n 2 v; echo \"<$v>\"", b"\r\n")
    await_until(lambda: not term.attributes()[3] & termios.ICANON and waiting_in_poll(term.pid),
               what="read without canonical mode")
    term.send("ab")
    term.expect(b"<ab>")
    term.expect(PROMPT)
    # -t: a time-out assigns nothing, status 1.
    run_line(term, "v=old; read -t 1 v; echo \"$?<$v>\"", b"1<old>")
    term.expect(PROMPT)
    # Ctrl-C during read -s: echo comes back.
    term.send("read -s v\n")
    term.expect(b"read -s v\r\n")  # the editor is done with the line (its raw mode has no echo)
    await_until(lambda: not term.attributes()[3] & termios.ECHO and waiting_in_poll(term.pid),
               what="read waiting without echo")
    term.send(keys("ctrl-c"))
    term.expect(PROMPT)
    # At the prompt the editor has its own mode: ask a command what it finds.
    run_line(term, "stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo",
             re.compile(rb"\r\n(-?echo)\r\n"))
    assert re.findall(rb"\r\n(-?echo)\r\n", term.output)[-1] == b"echo"
    term.send("exit\n")
    assert term.wait() == 0


def test_interactive_descriptor_is_high_and_not_inherited(shell):
    term = shell()
    term.expect(PROMPT)
    me = shell_pid_of(term)
    fds = os.listdir(f"/proc/{me}/fd")
    assert any(int(fd) >= 255 for fd in fds)
    high = max(int(fd) for fd in fds)
    with open(f"/proc/{me}/fdinfo/{high}") as f:
        flags = int(re.search(r"flags:\s+(\d+)", f.read()).group(1), 8)
    assert flags & os.O_CLOEXEC
    run_line(term, "ls /proc/self/fd | sort -n | tail -1", re.compile(rb"\r\n(\d+)\r\n"))
    assert int(re.findall(rb"\r\n(\d+)\r\n", term.output)[-1]) < 255
    term.send("exit\n")
    assert term.wait() == 0


def test_interrupted_foreground_job_stops_the_list(shell):
    term = shell()
    term.expect(PROMPT)
    me = shell_pid_of(term)
    # As in dash: untrapped, the rest of the list goes; a trap runs and the list goes on.
    for trap, rest in (("", False), ("trap 'echo caught' INT; ", True)):
        term.send(trap + "sleep 30; echo after\n")
        foreground_job(term, me)
        term.send(keys("ctrl-c"))
        term.expect(PROMPT)
        run_line(term, "echo marker", b"marker\r\n")
        term.expect(PROMPT)
        seen = term.output.rsplit(b"sleep 30; echo after", 1)[1]
        assert (b"after\r\n" in seen) == rest
        assert (b"caught\r\nafter\r\n" in seen) == rest
    term.send("exit\n")
    assert term.wait() == 0


JOB_TEXTS = [
    ("t=5; sleep $t &", b"sleep $t"),
    ("sleep \"$t\" '1'\\1 &", b"sleep \"$t\" '1'\\1"),
    ("sleep 6 | cat &", b"sleep 6 | cat"),
    ("{ sleep 7; } &", b"{ sleep 7; }"),
    ("sleep 8 & # note", b"sleep 8"),
    ("sleep 9 && sleep 10 || true &", b"sleep 9 && sleep 10 || true"),
]


def test_job_texts_are_the_words_as_written(shell):
    term = shell()
    term.expect(PROMPT)
    for number, (line, text) in enumerate(JOB_TEXTS, 1):
        m = run_line(term, line, re.compile(rb"\[%d\] \d+ ([^\r]*)\r\n" % number))
        assert m.group(1) == text
        term.expect(PROMPT)
    run_line(term, "jobs", re.compile(rb"\[%d\] [^\r]*\r\n" % len(JOB_TEXTS)))
    listing = term.output.rsplit(b"jobs\r\n", 1)[1]
    for number, (_, text) in enumerate(JOB_TEXTS, 1):
        assert re.search(rb"\[%d\] Running +%s\r\n" % (number, re.escape(text)), listing)
    assert b"\x03" not in term.output
    term.expect(PROMPT)
    run_line(term, "kill %s" % " ".join(
        re.findall(r"\[\d\] (\d+) ", term.output.decode("latin-1"))))
    term.send("exit\n")
    assert term.wait() == 0


def test_signals_ignored_at_start_stay_ignored_for_children(pty_term, applet_names, tmp_path):
    if "sh" not in applet_names:
        pytest.skip("no sh applet")
    term = pty_term(["/bin/dash", "-c", f"trap '' QUIT; exec {KORVANE} sh -i"],
                    env={"PS1": "$ ", "ENV": None}, results=False, cwd=tmp_path)
    term.expect(PROMPT)
    run_line(term, "trap", b"trap -- '' QUIT")
    term.expect(PROMPT)
    run_line(term, "grep SigIgn /proc/self/status", re.compile(rb"SigIgn:\s+([0-9a-f]+)"))
    ignored = int(re.findall(rb"SigIgn:\s+([0-9a-f]+)", term.output)[-1], 16)
    assert ignored & (1 << (signal.SIGQUIT - 1))
    term.expect(PROMPT)
    term.send("exit\n")
    assert term.wait() == 0


COMPLETION_LINES = ["echo a\t", "echo sub/o\t", "echo src.\t", "echo 'a\t", "echo x; echo sub/d\t",
                    "echo s\t", "echo src\t"]


@pytest.mark.skipif(not os.path.exists("/bin/bash"), reason="needs bash")
def test_completions_like_bash(shell, pty_term, tmp_path):
    """The same lines typed into bash --norc --noprofile -i and into the shell print the same."""
    (tmp_path / "sub" / "deep").mkdir(parents=True)
    for name in ("a file", "src.txt", "sub/one", "sub/two"):
        (tmp_path / name).write_text("")
    (tmp_path / "src").mkdir()
    inputrc = tmp_path / "inputrc"
    inputrc.write_text("set enable-bracketed-paste off\n")
    outputs = []
    for start in (lambda: shell(cwd=tmp_path),
                  lambda: pty_term(["/bin/bash", "--norc", "--noprofile", "-i"],
                                   env={"PS1": "$ ", "INPUTRC": str(inputrc)}, results=False,
                                   cwd=tmp_path)):
        term = start()
        term.expect(PROMPT)
        seen = []
        for line in COMPLETION_LINES:
            term.send(line + "\n")
            m = term.expect(re.compile(rb"\r\n([^\r\n]*)\r\n\$ "))
            seen.append(m.group(1))
        term.send("exit\n")
        term.wait()
        outputs.append(seen)
    assert outputs[0] == outputs[1]
    assert outputs[0][:3] == [b"a file", b"sub/one", b"src.txt"]


def test_background_start_stops_even_with_sigttin_ignored(pty_term, applet_names, tmp_path):
    if "sh" not in applet_names:
        pytest.skip("no sh applet")
    term = pty_term(["/bin/dash", "-c", f"trap '' TTIN; exec {KORVANE} sh -i"],
                    env={"PS1": "$ ", "ENV": None}, results=False, cwd=tmp_path,
                    background=True)
    await_until(lambda: term.process_state() == "T", what="the stop")
    term.make_foreground()
    term.expect(PROMPT)
    # The job-control shell takes SIGTTIN over: what it runs gets the default disposition.
    m = run_line(term, "trap; grep SigIgn /proc/self/status", re.compile(rb"SigIgn:\s+([0-9a-f]+)\r\n"))
    assert int(m.group(1), 16) & (1 << (signal.SIGTTIN - 1)) == 0
    assert b"'' TTIN" not in term.output
    term.expect(PROMPT)
    term.send("exit\n")
    assert term.wait() == 0
