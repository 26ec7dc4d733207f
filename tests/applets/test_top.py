"""top: batch screens against ps and /proc/meminfo in a PID namespace with a prepared process set;
the keys, the waiting on a small terminal and the terminal's settings on a real pseudo-terminal."""
import os
import re
import signal
import subprocess
import termios
import time
from pathlib import Path

import pytest

from kvtest import KORVANE, blocked_in, run_process, signal_at_first
from ptyterm import PtyTerm
from test_procs import START_SET, UNSHARE, expected_args, run_prepared_set

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="PID namespaces need root")

HEADER = "  PID  PPID USER     STAT   VSZ %VSZ %CPU COMMAND"
CPU_LINE = r"CPU(\d*):(?: *\d+% (?:usr|sys|nic|idle|io|irq|sirq)){7}"
# The size may overrun its column (a sanitizer build's shadow memory): the share then follows at once.
ROW = re.compile(r"\s*(\d+)\s+(\d+) (.{8}) (.{3})( *\d+m?) *(\d+)% +(\d+)% (.*)")

BATCH_SET = START_SET + r"""
mkdir out proc
"$L/top" -b -n 1 > out/top </dev/null
ps -e -o pid=,ppid=,user:20=,vsz=,stat= > out/ps
cat /proc/meminfo > out/meminfo
for d in /proc/[0-9]*; do
    p=${d#/proc/}
    cat $d/cmdline > proc/$p.cmdline 2>/dev/null && cat $d/comm > proc/$p.comm 2>/dev/null || true
done
"""


def meminfo(text, key):
    return int(re.search(rf"^{key}:\s+(\d+) kB", text, re.M).group(1))


def size_text(kib):
    return f"{kib:7d}" if kib < 100000 else f"{kib // 1024:6d}m"


@pytest.fixture(scope="module")
def batch(tmp_path_factory, link_dir):
    work = tmp_path_factory.mktemp("top")
    run_prepared_set(work, BATCH_SET, link_dir)
    return work


def test_top_batch_screen_against_ps_and_meminfo(batch):
    text = (batch / "out" / "top").read_text()
    assert "\033" not in text and text.endswith("\n\n")
    lines = text.rstrip("\n").split("\n")
    info = (batch / "out" / "meminfo").read_text()
    m = re.fullmatch(r"Mem: (\d+)K used, (\d+)K free, (\d+)K shrd, (\d+)K buff, (\d+)K cached", lines[0])
    assert m, lines[0]
    used, free, shared, buffers, cached = map(int, m.groups())
    total = meminfo(info, "MemTotal")
    assert used + free == total
    slack = 256 << 10  # KiB that may move between the two readings
    assert abs(free - meminfo(info, "MemFree")) <= slack
    # Parsed by key: on this kernel MemAvailable sits between MemFree and Buffers.
    assert buffers > 0 and abs(buffers - meminfo(info, "Buffers")) <= slack
    assert cached > 0 and abs(cached - meminfo(info, "Cached")) <= slack
    assert shared == 0  # the kernel has no MemShared line any more
    assert re.fullmatch(CPU_LINE, lines[1]) and not re.fullmatch(CPU_LINE, lines[1]).group(1)
    assert re.fullmatch(r"Load average: \d+\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+", lines[2])
    assert lines[3] == HEADER
    rows = {}
    for line in lines[4:]:
        r = ROW.fullmatch(line)
        assert r, line
        rows[int(r.group(1))] = r.groups()[1:]
    theirs = {}
    for line in (batch / "out" / "ps").read_text().splitlines():
        pid, ppid, user, vsz, stat = line.split()
        theirs[int(pid)] = (int(ppid), user, int(vsz), stat)
    shown = 0
    for pid, (ppid, user, vsz, stat) in theirs.items():
        comm_file = batch / "proc" / f"{pid}.comm"
        if pid not in rows or not comm_file.exists() or comm_file.read_text().strip() in ("ps", "cat", "top"):
            continue
        shown += 1
        r_ppid, r_user, r_state, r_size, r_vsz_share, _, r_command = rows[pid]
        assert int(r_ppid) == ppid and r_user == f"{user[:8]:<8}", pid
        assert r_state[0] == stat[0] and ("N" in r_state) == ("N" in stat) and ("<" in r_state) == ("<" in stat)
        assert r_size == size_text(vsz), (pid, r_size, vsz)
        assert abs(int(r_vsz_share) - vsz * 100 / total) <= 1
        want = expected_args((batch / "proc" / f"{pid}.cmdline").read_bytes(), comm_file.read_text().strip())
        assert r_command == want
    # The whole set in batch mode, not cut to a screen: the wide pid, the zombie, nobody's sleep, ...
    assert shown >= 15
    assert 123456 in rows and rows[123456][6] == "sleep 1003"
    assert any(r[6] == "[sleep]" and r[2].startswith("Z") for r in rows.values())
    assert any(r[1].strip() == "nobody" for r in rows.values())


def top_in_namespace(link_dir, tmp_path, *args, script=""):
    prog = f'{script}\n"{link_dir}/top" "$@" </dev/null'
    return run_process([*UNSHARE, "bash", "-c", prog, "top", *args], cwd=tmp_path, timeout=60)


BURNER = "sh -c 'while :; do :; done' & until grep -q R /proc/$!/stat; do :; done"


def screens_of(out):
    return [s for s in out.split("  PID  PPID USER") if s]


@pytest.mark.parametrize("args", [["-b", "-n", "2", "-d", "1"], ["b", "n", "2", "d", "1"], ["-bn2", "-d-1"]])
def test_top_two_batch_screens_and_bare_word_options(link_dir, tmp_path, args):
    r = top_in_namespace(link_dir, tmp_path, *args, script=BURNER)
    assert r.status == 0, r.err
    assert r.out.count(HEADER) == 2 and r.out.count("\nMem: ") == 1 and r.out.startswith("Mem: ")
    for screen in r.out.split(HEADER)[1:]:
        first = ROW.fullmatch(screen.strip("\n").split("\n")[0])
        # Sorted by CPU share: the loop leads with a share above 0.
        assert first.group(8) == "sh -c while :; do :; done" and int(first.group(7)) > 0, screen


@pytest.mark.parametrize("args", [["-x"], ["-d", "65536"], ["-n", "x"], ["-d"]])
def test_top_bad_options(run, args):
    r = run("top", "-b", *args)
    assert r.status == 1 and r.out == ""


# --- on a pseudo-terminal -----------------------------------------------------------------

LOCAL_FLAGS = termios.ISIG | termios.ICANON | termios.ECHO | termios.ECHONL
SCREEN_START = b"\033[H\033[J"


class TopTerm:
    """top -d 1 run by a shell as process 1 of a PID namespace, on a pty; the shell reports top's
    status and waits for a line, so that the terminal's settings can be looked at afterwards."""

    def __init__(self, link_dir, *args, rows=24, cols=80, stdin="", prefix=()):
        script = (f"{BURNER}\nsleep 1000 & sleep 1001 & sleep 1002 &\n"
                  f'{" ".join(prefix)} "{link_dir}/top" -d 1 "$@" {stdin}; echo "status=$?"; read line')
        self.term = PtyTerm([*UNSHARE, "sh", "-c", script, "sh", *args], rows=rows, cols=cols, timeout=30)
        self.before = None

    def top_pid(self):
        """This machine's pid of top: the child of the namespace's shell."""
        def children(pid):
            try:
                return [int(p) for p in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
            except OSError:
                return []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for shell in children(self.term.pid):
                for child in children(shell):
                    try:
                        if Path(f"/proc/{child}/comm").read_text(errors="replace").strip() == "top":
                            return child
                    except OSError:
                        pass
            time.sleep(0.01)
        raise AssertionError("top did not start")

    def screen(self):
        """The text of the next complete screen (the one after the next screen start)."""
        self.term.expect(SCREEN_START)
        self.term.expect(SCREEN_START)
        text = self.term.before.decode(errors="replace")
        return re.sub(r"\033\[[0-9;]*m", "", text).split("\r\n")

    def pids_of(self, lines):
        return [int(ROW.fullmatch(line.rstrip("\r")).group(1)) for line in lines[4:] if line.strip()]

    def in_raw_mode(self):
        return not self.term.attributes()[3] & LOCAL_FLAGS

    def finish(self):
        m = self.term.expect(re.compile(rb"status=(\d+)"))
        restored = self.term.attributes()[3] & LOCAL_FLAGS
        self.term.send("\n")
        self.term.finish()
        return int(m.group(1)), restored

    def close(self):
        self.term.close()


@pytest.fixture
def top_term(link_dir):
    made = []

    def make(*args, **kw):
        made.append(TopTerm(link_dir, *args, **kw))
        return made[-1]
    yield make
    for t in made:
        t.close()


ORIGINAL = termios.ISIG | termios.ICANON | termios.ECHO  # a new pty's local modes, without ECHONL


def test_top_keys_on_a_terminal(top_term):
    t = top_term()
    lines = t.screen()
    assert t.in_raw_mode()
    assert re.fullmatch(r"Mem: .*", lines[0]) and re.fullmatch(CPU_LINE, lines[1].rstrip())
    assert lines[3] == HEADER and len(lines) <= 24
    t.term.send("n")  # by pid, largest first
    t.screen()
    pids = t.pids_of(t.screen())
    assert pids == sorted(pids, reverse=True) and len(pids) >= 5
    t.term.send("r")  # reversed
    t.screen()
    pids = t.pids_of(t.screen())
    assert pids == sorted(pids) and pids[0] == 1
    t.term.send("1")  # a line per CPU, numbered from 0, as many as fit
    t.screen()
    lines = t.screen()
    cpus = min(os.cpu_count(), 23)
    assert [re.fullmatch(CPU_LINE, line.rstrip()).group(1) for line in lines[1:1 + cpus]] == \
           [str(i) for i in range(cpus)]
    assert lines[1 + cpus].startswith("Load average: ")
    t.term.send("q")
    status, restored = t.finish()
    assert status == 0 and restored == ORIGINAL


@pytest.mark.parametrize("how, status", [("interrupt", 0), ("end-of-file character", 0), ("SIGTERM", 1),
                                         ("SIGHUP", 1)])
def test_top_restores_the_terminal_on_every_way_out(top_term, how, status):
    t = top_term()
    t.screen()
    assert t.in_raw_mode()
    if how == "interrupt":
        t.term.send("\x03")
    elif how == "end-of-file character":
        t.term.send("\x04")
    else:
        os.kill(t.top_pid(), getattr(signal, how))
    assert t.finish() == (status, ORIGINAL)


# The signal comes as top makes the terminal raw (its third ioctl, after two reads of the settings).
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_top_restores_the_terminal_on_a_signal_as_it_goes_raw(top_term, sig):
    t = top_term(prefix=signal_at_first("ioctl", sig, nth=3))
    assert t.finish() == (1, ORIGINAL)


def test_top_waits_on_a_four_line_terminal(top_term):
    t = top_term(rows=4)
    pid = t.top_pid()
    # Asleep in the interval without having drawn anything.
    t.term.wait_for(lambda: blocked_in(pid) == "sleep", what="top asleep in its interval")
    t.term.drain()
    assert SCREEN_START not in t.term.output
    t.term.set_size(8, 60)
    lines = t.screen()
    assert len(lines) == 8 and lines[3] == HEADER[:60]
    assert len(t.pids_of(lines)) == 8 - 1 - 1 - 2
    t.term.send("q")
    assert t.finish() == (0, ORIGINAL)


def test_top_at_end_of_input_sleeps_instead_of_reading(top_term):
    t = top_term("-n", "3", stdin="</dev/null")
    pid = t.top_pid()
    t.screen()
    # Keys are no longer read: the interval is slept, not polled.
    t.term.wait_for(lambda: blocked_in(pid) == "sleep", what="top asleep in its interval")
    assert blocked_in(pid) != "poll"
    status, _ = t.finish()
    assert status == 0
    assert t.term.output.count(SCREEN_START) == 3


# --- on a /proc of the test's own making (bound over /proc in a private mount namespace) -------

def fake_proc(tmp_path, stat_text, meminfo_text, with_process=True):
    root = tmp_path / "proc"
    root.mkdir()
    (root / "stat").write_text(stat_text)
    (root / "meminfo").write_text(meminfo_text)
    (root / "loadavg").write_text("0.50 0.25 0.10 1/1 7\n")
    if with_process:
        (root / "7").mkdir()
        (root / "7" / "stat").write_text("7 (worker) S 1 7 7 0 -1 4194304 0 0 0 0 30 20 0 0 20 0 1 0 5 "
                                         "104857600 100 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n")
        (root / "7" / "cmdline").write_bytes(b"worker\0--fast\0")
    return ["unshare", "--mount", "sh", "-c", f'mount --bind {root} /proc && exec "$@"', "top"]


@pytest.mark.skipif(b"libasan" in KORVANE.read_bytes(), reason="the sanitizer runtime needs the real /proc")
@pytest.mark.parametrize("case, stat_text, meminfo_text, with_process, status, out, err", [
    # No division by a total of 0: the share is 0.
    ("no memory total", "cpu  1 2 3 4 5 6 7 8\n", "MemTotal: 0 kB\nMemFree: 0 kB\n", True, 0,
     "Mem: 0K used, 0K free, 0K shrd, 0K buff, 0K cached\n"
     "CPU:   0% usr   0% sys   0% nic   0% idle   0% io   0% irq   0% sirq\n"
     "Load average: 0.50 0.25 0.10 1/1 7\n" + HEADER + "\n"
     "    7     1 root     S     100m   0%   0% worker --fast\n\n", ""),
    ("old Mem line", "cpu  1 2 3 4\n",
     "        total:    used:    free:  shared: buffers:  cached:\nMem: 209715200 0 104857600 1024 2048 4096\n",
     True, 0, "Mem: 102400K used, 102400K free, 1K shrd, 2K buff, 4K cached\n", ""),
    ("short stat line", "cpu  1 2 3\n", "MemTotal: 10 kB\n", True, 1, "", "top: can't read /proc/stat\n"),
    ("no processes", "cpu  1 2 3 4\n", "MemTotal: 10 kB\n", False, 0, "\n", "top: no process info in /proc\n"),
])
def test_top_on_kernel_files_of_our_own(tmp_path, link_dir, case, stat_text, meminfo_text, with_process,
                                        status, out, err):
    prefix = fake_proc(tmp_path, stat_text, meminfo_text, with_process)
    r = run_process([*prefix, link_dir / "top", "-b", "-n", "1"])
    assert (r.status, r.err) == (status, err)
    if case == "old Mem line":
        assert r.out.startswith(out)
        assert "    7     1 root     S     100m  50%" in r.out  # 102400 KiB of 204800
    else:
        assert r.out == out


@pytest.mark.parametrize("stdin, screens", [
    (b"\0\0", 2),   # not a terminal: no byte is the interrupt or end-of-file character
    (b"n", 2),      # a key, then end of input: the interval is slept
    (b"q", 0),      # read before the first screen
    (b"\x03", 2),
])
def test_top_keys_from_a_file(link_dir, tmp_path, stdin, screens):
    keys = tmp_path / "keys"
    keys.write_bytes(stdin)  # a file, not a pipe: every byte is there at the first look
    with open(keys) as f:
        r = subprocess.run([link_dir / "top", "-b", "-n", "2", "-d", "0"], stdin=f, capture_output=True,
                           text=True, timeout=30)
    assert r.returncode == 0 and r.stdout.count(HEADER) == screens
