"""A program on a new pseudo-terminal, talked to as a user would: wait for a text, type,
wait until echo is off (a password prompt), and collect what the terminal showed."""
import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time


class Terminal:
    def __init__(self, argv, env=None, cwd="/"):
        self.master, slave = os.openpty()
        self.tty_name = os.ttyname(slave)  # "/dev/pts/N"
        full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "TERM": "vt100"}
        full_env.update(env or {})

        def make_controlling():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        try:
            self.proc = subprocess.Popen([str(a) for a in argv], stdin=slave, stdout=slave,
                                         stderr=slave, env=full_env, cwd=cwd,
                                         preexec_fn=make_controlling)
        finally:
            os.close(slave)
        self.output = b""   # everything shown so far
        self.seen = 0       # how far expect() has looked
        self.closed = False

    def _read(self, timeout):
        if self.closed:
            return False
        ready, _, _ = select.select([self.master], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: no slave descriptor is open any more
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.output += chunk
        return True

    def expect(self, pattern, timeout=15):
        """Waits for pattern (bytes regex) after the last match; returns the text before it."""
        regex = re.compile(pattern if isinstance(pattern, bytes) else re.escape(pattern.encode()))
        end = time.monotonic() + timeout
        while True:
            m = regex.search(self.output, self.seen)
            if m:
                before = self.output[self.seen:m.start()]
                self.seen = m.end()
                return before
            left = end - time.monotonic()
            if left <= 0 or (not self._read(left) and self.closed):
                raise AssertionError(f"{pattern!r} not shown; the terminal showed "
                                     f"{self.output[self.seen:]!r}")

    def send(self, data):
        os.write(self.master, data.encode() if isinstance(data, str) else data)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.master)[3] & termios.ECHO)

    def wait_for(self, condition, timeout=15):
        """Polls condition (a terminal attribute has no event of its own), reading output."""
        end = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > end:
                raise AssertionError("the terminal did not reach the state awaited")
            self._read(0.02)

    def type_password(self, text, timeout=15):
        """Types text once the reader has turned echo off (after it flushed pending input)."""
        self.wait_for(lambda: not self.echo_is_on(), timeout)
        self.send(text + "\n")

    def finish(self, timeout=30):
        """Reads to the end; the exit status (or -signal) and the rest of the output."""
        end = time.monotonic() + timeout
        while not self.closed and time.monotonic() < end:
            self._read(end - time.monotonic())
        try:
            status = self.proc.wait(timeout=max(end - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"still running; the terminal showed {self.output[self.seen:]!r}")
        rest = self.output[self.seen:]
        self.seen = len(self.output)
        return status, rest

    def close(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        os.close(self.master)
