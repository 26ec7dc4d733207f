"""A program on a real pseudo-terminal, and a small screen model of what the terminal shows.

PtyTerm starts the program as the leader of a new session whose controlling terminal is the
pty (so the kernel delivers SIGWINCH and the terminal's signals to it), or with background=True
in a process group of its own that is not the terminal's foreground group. Output is read
until expected text appears, always with a deadline; descriptor 3 of the program can be a pipe
for results that are kept apart from the screen. login_term() starts a program the way a user
meets it at a login prompt."""
import errno
import fcntl
import os
import re
import select
import signal
import struct
import termios
import time


class Screen:
    """Enough of a VT100 to check the editor's output: printable bytes with automatic
    margins (a pending wrap after the last column), CR, LF, BS, TAB, BEL, ESC M (reverse
    index) and the CSI sequences A B C D H J K m; anything else in a CSI is ignored. Each cell
    keeps whether it was written in standout (reverse video, SGR 7 until SGR 0 or 27).
    With utf8, bytes of 0x80 and up are decoded as a UTF-8 terminal does: a wide character
    takes two cells (the second holds ""), a combining mark joins the cell before it, and a
    byte that is no character shows as U+FFFD."""

    def __init__(self, rows, cols, utf8=False):
        self.rows, self.cols = rows, cols
        self.utf8 = utf8
        self._pending = b""
        self.lines = [[" "] * cols for _ in range(rows)]
        self.marks = [[False] * cols for _ in range(rows)]
        self.standout_on = False
        self.row = self.col = 0
        self.pending_wrap = False
        self.bells = 0
        self._esc = b""

    def _scroll(self):
        self.lines.pop(0)
        self.lines.append([" "] * self.cols)
        self.marks.pop(0)
        self.marks.append([False] * self.cols)

    def _reverse_index(self):
        if self.row == 0:
            self.lines.pop()
            self.lines.insert(0, [" "] * self.cols)
            self.marks.pop()
            self.marks.insert(0, [False] * self.cols)
        else:
            self.row -= 1

    def _clear(self, row, start):
        self.lines[row][start:] = [" "] * (self.cols - start)
        self.marks[row][start:] = [False] * (self.cols - start)

    def _down(self):
        if self.row == self.rows - 1:
            self._scroll()
        else:
            self.row += 1

    def resize(self, rows, cols):
        # The kernel does not reflow; a real terminal may. Keep the text, cut or pad it.
        lines = [(line + [" "] * cols)[:cols] for line in self.lines]
        marks = [(line + [False] * cols)[:cols] for line in self.marks]
        while len(lines) < rows:
            lines.append([" "] * cols)
            marks.append([False] * cols)
        self.lines = lines[-rows:]
        self.marks = marks[-rows:]
        self.row = min(self.row, rows - 1)
        self.rows, self.cols = rows, cols
        self.col = min(self.col, cols - 1)
        self.pending_wrap = False

    def _put(self, ch, width=1):
        if width == 0:
            col = self.col - (0 if self.pending_wrap else 1)
            while col > 0 and self.lines[self.row][col] == "":
                col -= 1
            if col >= 0:
                self.lines[self.row][col] += ch
            return
        if self.pending_wrap or (width == 2 and self.col == self.cols - 1):
            self.col = 0
            self._down()
            self.pending_wrap = False
        for i in range(width):
            self.lines[self.row][self.col] = ch if i == 0 else ""
            self.marks[self.row][self.col] = self.standout_on
            if self.col == self.cols - 1:
                self.pending_wrap = True
            else:
                self.col += 1

    def _utf8_byte(self, byte):
        """Collects a UTF-8 sequence; returns the characters that are complete."""
        import unicodedata
        out = []
        if self._pending and (byte & 0xC0) != 0x80:
            out.append("\ufffd")  # cut short
            self._pending = b""
        if not self._pending and (byte & 0xC0) == 0x80:
            return out + ["\ufffd"]
        self._pending += bytes([byte])
        lead = self._pending[0]
        need = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
        if not need:
            self._pending = b""
            return out + ["\ufffd"]
        if len(self._pending) == need:
            try:
                out.append(self._pending.decode())
            except UnicodeDecodeError:
                out.append("\ufffd")
            self._pending = b""
        return out

    @staticmethod
    def _width(ch):
        import unicodedata
        if unicodedata.combining(ch) or unicodedata.category(ch) in ("Mn", "Me", "Cf"):
            return 0
        return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1

    def feed(self, data):
        for byte in data:
            if self.utf8 and not self._esc and (byte >= 0x80 or self._pending):
                for ch in self._utf8_byte(byte) if byte >= 0x80 else ["\ufffd"]:
                    self._put(ch, self._width(ch))
                if byte >= 0x80:
                    continue
                self._pending = b""
            if self._esc:
                self._esc += bytes([byte])
                if self._esc == b"\x1b[" or (len(self._esc) > 2 and not 0x40 <= byte <= 0x7e):
                    continue
                if len(self._esc) == 2 and byte != ord("["):
                    if byte == ord("M"):
                        self._reverse_index()
                        self.pending_wrap = False
                    self._esc = b""
                    continue
                self._csi(self._esc[2:-1].decode("latin-1"), chr(byte))
                self._esc = b""
                continue
            if byte == 0x1b:
                self._esc = b"\x1b"
            elif byte == 7:
                self.bells += 1
            elif byte == 13:
                self.col = 0
                self.pending_wrap = False
            elif byte == 10:
                self._down()
                self.pending_wrap = False
            elif byte == 8:
                if self.col > 0:
                    self.col -= 1
                self.pending_wrap = False
            elif byte == 9:
                self.col = min(self.cols - 1, (self.col // 8 + 1) * 8)
                self.pending_wrap = False
            elif byte >= 32:
                self._put(chr(byte))

    def _csi(self, params, final):
        n = int(params) if params.isdigit() else 1
        if final == "m":
            for p in params.split(";"):
                if p in ("", "0", "27"):
                    self.standout_on = False
                elif p == "7":
                    self.standout_on = True
            return
        self.pending_wrap = False
        if final == "A":
            self.row = max(0, self.row - n)
        elif final == "B":
            self.row = min(self.rows - 1, self.row + n)
        elif final == "C":
            self.col = min(self.cols - 1, self.col + n)
        elif final == "D":
            self.col = max(0, self.col - n)
        elif final == "H":
            parts = [int(p) if p else 1 for p in params.split(";")] if params else [1, 1]
            self.row = min(self.rows, max(parts[0], 1)) - 1
            self.col = min(self.cols, max(parts[1] if len(parts) > 1 else 1, 1)) - 1
        elif final == "J":
            for r in range(self.row, self.rows):
                self._clear(r, self.col if r == self.row else 0)
        elif final == "K":
            self._clear(self.row, self.col)

    def text(self, row):
        return "".join(self.lines[row]).rstrip()

    def standout(self, row):
        """A mask of row: "^" under each cell written in standout, blanks elsewhere."""
        return "".join("^" if mark else " " for mark in self.marks[row]).rstrip()

    def standout_text(self, row):
        """The text of the cells of row shown in standout."""
        return "".join(c for c, m in zip(self.lines[row], self.marks[row]) if m)

    def dump(self):
        return "\n".join(self.text(r) for r in range(self.rows)).rstrip("\n")

    @property
    def cursor(self):
        return (self.row, self.col)


class PtyTerm:
    def __init__(self, argv, env=None, cwd=None, rows=24, cols=80, background=False,
                 results=True, setup=None, timeout=30, utf8=False):
        self.master, slave = os.openpty()
        self.tty_name = os.ttyname(slave)  # "/dev/pts/N"
        # Default for each wait on the terminal: a sanitizer build on a busy machine runs many
        # times slower, and a wait that holds still fails with what the terminal showed.
        self.timeout = timeout
        self.set_size(rows, cols, signal_it=False)
        if setup:
            setup(self.master)  # e.g. terminal attributes the program must find at start
        self.screen = Screen(rows, cols, utf8)
        self.output = b""
        self._unread = 0
        self.before = b""  # what the last expect() skipped before its match
        self._results = b""
        rfd = wfd = None
        if results:
            rfd, wfd = os.pipe()
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C",
                    "TERM": "vt100", "HOME": "/"}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                full_env[name] = os.environ[name]
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        ready_r, ready_w = os.pipe()
        control_r, control_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(self.master)
                os.close(ready_r)
                os.close(control_w)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(slave, fd)
                if wfd is not None:
                    os.dup2(wfd, 3)
                    os.set_inheritable(3, True)
                if background:
                    # A group of its own that is not the terminal's foreground group: the
                    # session leader stays in the foreground and waits.
                    child = os.fork()
                    if child:
                        try:
                            os.setpgid(child, child)
                        except OSError:
                            pass  # it has set its group itself and gone on to exec (EACCES)
                        os.write(ready_w, b"%d\n" % child)
                        # make_foreground(): the terminal goes to the program's group,
                        # which is continued.
                        if os.read(control_r, 1) == b"f":
                            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                            os.tcsetpgrp(0, child)
                            os.killpg(child, signal.SIGCONT)
                        _, status = os.waitpid(child, 0)
                        os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
                    os.setpgid(0, 0)
                os.close(ready_w)
                os.close(control_r)
                os.closerange(4, 1024)
                if cwd:
                    os.chdir(cwd)
                os.execvpe(str(argv[0]), [str(a) for a in argv], full_env)
            finally:
                os._exit(127)
        os.close(slave)
        os.close(ready_w)
        os.close(control_r)
        self._control = control_w
        if wfd is not None:
            os.close(wfd)
        self.results_fd = rfd
        self.pid = pid
        self.program_pid = pid
        if background:
            line = b""
            while not line.endswith(b"\n"):
                chunk = os.read(ready_r, 32)
                if not chunk:
                    break
                line += chunk
            self.program_pid = int(line or b"0")
        os.close(ready_r)
        self.status = None

    def make_foreground(self):
        """background=True: gives the terminal to the program's group and continues it."""
        os.write(self._control, b"f")

    def process_state(self, pid=None):
        """The state letter of /proc/PID/stat (default: the program), None once it is gone."""
        from kvtest import process_state
        return process_state(pid or self.program_pid)

    def set_size(self, rows, cols, signal_it=True):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if signal_it:
            self.screen.resize(rows, cols)

    def hang_up(self):
        """Closes the terminal's master side: the program reads end of input (EIO)."""
        os.close(self.master)
        self.master = None

    def _deadline(self, timeout):
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def _read_some(self, deadline):
        if self.master is None:
            return None
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.master], [], [], left)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 65536)
        except OSError as e:
            if e.errno == errno.EIO:
                return None
            raise
        if not chunk:
            return None
        self.output += chunk
        self.screen.feed(chunk)
        return True

    def expect(self, pattern, timeout=None):
        """Reads until pattern (bytes or str, or a compiled bytes regex) appears in what was
        not yet matched; returns the match (bytes or re.Match), and keeps the text skipped
        before it in self.before."""
        if isinstance(pattern, str):
            pattern = pattern.encode("latin-1")
        deadline = self._deadline(timeout)
        while True:
            rest = self.output[self._unread:]
            if isinstance(pattern, bytes):
                at = rest.find(pattern)
                if at >= 0:
                    self.before = rest[:at]
                    self._unread += at + len(pattern)
                    return pattern
            else:
                m = pattern.search(rest)
                if m:
                    self.before = rest[:m.start()]
                    self._unread += m.end()
                    return m
            got = self._read_some(deadline)
            if not got:
                raise AssertionError(f"timed out waiting for {pattern!r}; terminal showed "
                                     f"{self.output[self._unread:]!r}")

    def drain(self, quiet=0.05):
        """Reads what the program writes until it has been quiet for a moment."""
        while self._read_some(time.monotonic() + quiet):
            pass
        self._unread = len(self.output)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.master, data)

    def result(self, timeout=None):
        """The next line the program wrote to descriptor 3 (the screen is read meanwhile so
        that the program never blocks on a full terminal)."""
        deadline = self._deadline(timeout)
        while b"\n" not in self._results:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no result line; terminal showed {self.output!r}")
            fds = [self.results_fd] + ([self.master] if self.master is not None else [])
            ready, _, _ = select.select(fds, [], [], left)
            if self.master is not None and self.master in ready:
                self._read_some(time.monotonic() + 0.001)
            if self.results_fd in ready:
                chunk = os.read(self.results_fd, 4096)
                if not chunk:
                    raise AssertionError(f"results closed; terminal showed {self.output!r}")
                self._results += chunk
        line, self._results = self._results.split(b"\n", 1)
        return line.decode("latin-1")

    def wait(self, timeout=None):
        deadline = self._deadline(timeout)
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                # What it wrote last reaches this side of the terminal after its exit may
                # already show: read on to the end (EIO once nobody holds the terminal).
                end = time.monotonic() + 2
                while self._read_some(end):
                    pass
                break
            if self._read_some(min(deadline, time.monotonic() + 0.05)) is None:
                _, status = os.waitpid(self.pid, 0)
                self.status = os.waitstatus_to_exitcode(status)
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"program did not end; terminal showed {self.output!r}")
        return self.status

    def finish(self, timeout=30):
        """Reads to the end of the output, then waits: the exit status (or -signal) and
        what was shown after the last match."""
        deadline = time.monotonic() + timeout
        while self._read_some(deadline):
            pass
        status = self.wait(max(deadline - time.monotonic(), 1))
        rest = self.output[self._unread:]
        self._unread = len(self.output)
        return status, rest

    def echo_is_on(self):
        return bool(self.attributes()[3] & termios.ECHO)

    def wait_for(self, condition, timeout=None, what="the state awaited"):
        """Polls condition (a terminal attribute has no event of its own), reading output."""
        deadline = self._deadline(timeout)
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"the terminal did not reach {what}; it showed "
                                     f"{self.output[self._unread:]!r}")
            if self._read_some(time.monotonic() + 0.02) is None:
                time.sleep(0.02)  # output ended: nothing left to wait on but the poll

    def await_screen(self, condition, timeout=None, what="the screen awaited"):
        """Reads output until condition(screen) holds; the failure shows the screen as it was."""
        deadline = self._deadline(timeout)
        while not condition(self.screen):
            if self._read_some(deadline) is not True:
                raise AssertionError(f"the screen never showed {what}; it showed:\n{self.screen.dump()}")
        self._unread = len(self.output)

    def await_rows(self, rows, timeout=None):
        """await_screen for rows {row number: text}."""
        self.await_screen(lambda s: all(s.text(r) == t for r, t in rows.items()), timeout, what=repr(rows))

    def await_idle(self, timeout=None):
        """Reads output until the program waits for input again with nothing left unread: all it
        had to write for what it was sent is on the screen."""
        from kvtest import blocked_in

        def tree(pid):
            try:
                children = open(f"/proc/{pid}/task/{pid}/children").read().split()
            except OSError:
                return [pid]
            return [pid] + [p for c in children for p in tree(int(c))]

        def states():
            return {pid: blocked_in(pid) for pid in tree(self.program_pid)}
        deadline = self._deadline(timeout)
        while True:
            # A shell that runs the program waits for it; the program waits for a key.
            waiting = all(state in ("poll", "read", "wait", None) for state in states().values())
            got = self._read_some(time.monotonic() + 0.01)
            if got is None or (waiting and got is False):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"the program never waited for input; it was in {states()} "
                                     f"and showed:\n{self.screen.dump()}")
        self._unread = len(self.output)

    def await_foreground(self, command, timeout=None):
        """Waits until the terminal's foreground group is led by a process running command (its
        comm): a job has taken the terminal and its keys go to it."""
        def led_by_command():
            try:
                with open(f"/proc/{self.foreground_group()}/comm", errors="replace") as f:
                    return f.read().strip() == command
            except OSError:
                return False
        self.wait_for(led_by_command, timeout, what=f"{command} in the foreground")

    def type_password(self, text, timeout=None):
        """Types text once the reader has turned echo off (after it flushed pending input)."""
        self.wait_for(lambda: not self.echo_is_on(), timeout)
        self.send(text + "\n")

    def foreground_group(self):
        return os.tcgetpgrp(self.master)

    def attributes(self):
        return termios.tcgetattr(self.master)

    def close(self):
        if self.status is None:
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass
        for fd in (self.master, self.results_fd, self._control):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass


def login_term(argv, env=None, **kw):
    """A program started from / with the system's sbin directories on PATH and no HOME, as
    getty, login or su find it; no results descriptor."""
    full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": None}
    full_env.update(env or {})
    kw.setdefault("cwd", "/")
    kw.setdefault("results", False)
    return PtyTerm(argv, env=full_env, **kw)


def keys(*names):
    """Bytes for named keys: keys("up", "x", "ctrl-a")."""
    table = {"up": b"\x1b[A", "down": b"\x1b[B", "right": b"\x1b[C", "left": b"\x1b[D",
             "home": b"\x1b[H", "end": b"\x1b[F", "delete": b"\x1b[3~",
             "ctrl-right": b"\x1b[1;5C", "ctrl-left": b"\x1b[1;5D",
             "alt-right": b"\x1b[1;3C", "alt-left": b"\x1b[1;3D", "enter": b"\r",
             "tab": b"\t", "bs": b"\x7f"}
    out = b""
    for name in names:
        if name in table:
            out += table[name]
        elif name.startswith("ctrl-") and len(name) == 6:
            out += bytes([ord(name[5].upper()) - 64])
        else:
            out += name.encode("latin-1")
    return out


# The sequences the editors and pagers write themselves: CSI with digits, ';' and '?', and the
# one-byte moves.
OWN_SEQUENCES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1bM|[\r\n\x07\x08]")


def foreign_controls(output):
    """The terminal controls in output that are not the program's own sequences: C0 and DEL
    bytes, raw C1 bytes and UTF-8-encoded U+0080-U+009F (with their offsets)."""
    text = OWN_SEQUENCES.sub(b"", output).decode("utf-8", "surrogateescape")
    bad = []
    for i, ch in enumerate(text):
        code = ord(ch)
        if code < 0x20 or 0x7F <= code <= 0x9F or 0xDC80 <= code <= 0xDC9F:
            bad.append((i, hex(code if code < 0xDC00 else code - 0xDC00)))
    return bad
