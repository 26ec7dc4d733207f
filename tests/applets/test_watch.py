"""watch on a pseudo-terminal: the title with the time at width - 20, -t, the re-runs."""
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import termios
import time


def watch_on_pty(link_dir, tmp_path, args, columns, until, count):
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([link_dir / "watch", *args], stdin=slave, stdout=slave, stderr=slave,
                            cwd=tmp_path, start_new_session=True, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 20
    try:
        while out.count(until) < count:
            left = deadline - time.monotonic()
            assert left > 0, out
            if select.select([master], [], [], left)[0]:
                out += os.read(master, 4096)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        os.close(master)
    return out.decode()


def test_watch_title_and_reruns(link_dir, tmp_path):
    out = watch_on_pty(link_dir, tmp_path, ["-n", "1", "echo", "run", "$$"], 60, b"\033[H\033[J", 3)
    screens = out.split("\033[H\033[J")[1:]
    assert len(screens) >= 2
    for screen in screens[:2]:
        title, blank, body = screen.split("\r\n")[:3]
        assert len(title) == 59
        assert title.startswith("Every 1s: echo run $$" + " ")
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", title[40:])
        assert blank == "" and re.fullmatch(r"run \d+", body)
    # The command runs anew each interval: another shell each time.
    assert screens[0].split("\r\n")[2] != screens[1].split("\r\n")[2]


def test_watch_without_title(link_dir, tmp_path):
    out = watch_on_pty(link_dir, tmp_path, ["-t", "-n", "1", "echo", "bare"], 60, b"bare", 2)
    assert out.startswith("\033[H\033[Jbare\r\n\033[H\033[Jbare")


def test_watch_narrow_terminal_keeps_the_title(link_dir, tmp_path):
    out = watch_on_pty(link_dir, tmp_path, ["echo", "x"], 20, b"x\r\n", 1)
    assert out.startswith("\033[H\033[JEvery 2s: " + "echo x".ljust(20) + "\r\n\r\nx\r\n")


def test_watch_needs_a_command(run):
    r = run("watch")
    assert r.status == 1 and "Usage: watch" in r.err
