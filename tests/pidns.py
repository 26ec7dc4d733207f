"""A command as process 1 of new PID and mount namespaces, for init and the process tools.

Inside: /etc is an overlay whose upper layer the test fills (inittab, scripts), /run and
/var/log are the test's own directories, /dev is a small private tmpfs (null, zero, tty, the
host's pts, /dev/log bound to a socket the test reads), and every tool that could reach this
machine's state (umount, swapoff, reboot, ...) is replaced by a stand-in that only logs its
arguments to /var/log/standins. The namespace dies with the unshare process, which is killed
on every path out of the fixture.
"""
import os
import re
import select
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

# Tools that must never run for real from a test's init; "mount" goes last of all because
# the set-up script needs it.
STAND_IN_NAMES = ["umount", "swapoff", "swapon", "reboot", "halt", "poweroff", "shutdown",
                  "init", "telinit", "mount"]

SETUP = r"""#!/bin/sh
set -e
b=$1; shift
mount -t overlay overlay -o lowerdir=/etc,upperdir=$b/etc,workdir=$b/etc-work /etc
mount --bind $b/run /run
mount --bind $b/log /var/log
mount -t tmpfs -o mode=755 devroot $b/devroot
cd $b/devroot
mknod -m 666 null c 1 3; mknod -m 666 zero c 1 5; mknod -m 666 full c 1 7
mknod -m 666 tty c 5 0; mknod -m 666 urandom c 1 9; mknod -m 666 random c 1 8
mkdir pts shm; mount --bind /dev/pts pts; ln -s pts/ptmx ptmx
touch log; mount --bind $b/syslog.sock log
for link in $b/devlinks/*; do [ -L "$link" ] && cp -P "$link" .; done
cd /
mount --rbind $b/devroot /dev
done_list=" "
for tool in __STAND_INS__; do
    for dir in /usr/bin /usr/sbin /bin /sbin; do
        [ -e $dir/$tool ] || continue
        real=$(readlink -f $dir/$tool)
        case "$done_list" in *" $real "*) continue ;; esac
        done_list="$done_list$real "
        mount --bind $b/standin "$real"
    done
done
exec "$@"
""".replace("__STAND_INS__", " ".join(STAND_IN_NAMES))

STAND_IN = """#!/bin/sh
echo "${0##*/} $*" >> /var/log/standins
"""


class Namespace:
    def __init__(self, base: Path):
        self.base = base
        self.etc = base / "etc"
        self.run_dir = base / "run"
        self.log_dir = base / "log"
        for d in ["etc", "etc-work", "run", "log", "devroot", "devlinks"]:
            (base / d).mkdir()
        (base / "setup").write_text(SETUP)
        (base / "setup").chmod(0o755)
        (base / "standin").write_text(STAND_IN)
        (base / "standin").chmod(0o755)
        self.syslog = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.syslog.bind(str(base / "syslog.sock"))
        self.syslog.setblocking(False)
        self.syslog_lines = []
        # Read all the time: a full datagram queue blocks the sender's syslog() call, and
        # an init stuck there acts on no signal while the test looks elsewhere.
        self.syslog_changed = threading.Condition()
        self.syslog_stop = False
        self.syslog_reader = threading.Thread(target=self._read_syslog, daemon=True)
        self.syslog_reader.start()
        self.proc = None
        self.master = None
        self.console_file = None
        self.output = b""
        self.ptys = []  # (master, slave path) of extra terminals
        self.extra_output = {}
        self.terminal_paths = {}

    # --- set-up -----------------------------------------------------------------------

    def write_etc(self, name, text, mode=0o644):
        path = self.etc / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(mode)
        return path

    def add_terminal(self, name):
        """A pty that appears as /dev/NAME inside; returns its master descriptor."""
        master, slave = os.openpty()
        slave_path = os.ttyname(slave)
        os.close(slave)
        (self.base / "devlinks" / name).symlink_to(slave_path)
        self.ptys.append(master)
        self.extra_output[name] = [master, b""]
        self.terminal_paths[name] = slave_path
        return master

    def start(self, argv, *, console="pty", env=None, cwd="/"):
        """Runs argv as process 1. console: "pty" (CONSOLE is a pty the test drives),
        "file" (CONSOLE is base/console), or None (no CONSOLE: descriptors from /dev/null)."""
        full_env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        slave = None
        if console == "pty":
            self.master, slave = os.openpty()
            full_env["CONSOLE"] = os.ttyname(slave)
        elif console == "file":
            self.console_file = self.base / "console"
            self.console_file.write_bytes(b"")
            full_env["CONSOLE"] = str(self.console_file)
        full_env.update(env or {})
        self.setup_err = open(self.base / "setup.err", "wb")
        self.proc = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGKILL",
             str(self.base / "setup"), str(self.base), *map(str, argv)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.setup_err,
            env=full_env, cwd=cwd, start_new_session=True)
        if slave is not None:
            os.close(slave)
        self.host_pid = self._await_child()
        return self

    def _await_child(self, timeout=30):
        deadline = time.monotonic() + timeout
        children = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        while time.monotonic() < deadline:
            try:
                text = children.read_text().split()
            except OSError:
                text = []
            if text:
                return int(text[0])
            if self.proc.poll() is not None:
                raise AssertionError(f"namespace did not start: {self.setup_error()}")
            time.sleep(0.01)
        raise AssertionError("namespace did not start in time")

    def setup_error(self):
        return (self.base / "setup.err").read_text(errors="replace")

    # --- looking and poking -----------------------------------------------------------

    def signal(self, sig):
        os.kill(self.host_pid, sig)

    def _read_console(self, timeout):
        if self.master is None:
            time.sleep(min(timeout, 0.02))
            self.output = self.console_file.read_bytes() if self.console_file else b""
            return
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.output += os.read(self.master, 65536)
            except OSError:  # EIO: nobody holds the terminal at the moment
                time.sleep(min(timeout, 0.02))

    def expect(self, pattern, timeout=30, start=0):
        """Waits until the console output (from offset start) matches the regex."""
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None and self.master is None:
                raise AssertionError(f"console never showed {rx.pattern!r}:\n"
                                     f"{self.output.decode(errors='replace')}\n"
                                     f"setup: {self.setup_error()}")
            self._read_console(min(left, 0.5))

    def expect_on(self, name, pattern, timeout=30):
        """Like expect, on the extra terminal NAME."""
        rx = re.compile(pattern.encode())
        entry = self.extra_output[name]
        deadline = time.monotonic() + timeout
        while not rx.search(entry[1]):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{name} never showed {pattern!r}: {entry[1]!r}")
            ready, _, _ = select.select([entry[0]], [], [], min(left, 0.5))
            if ready:
                try:
                    entry[1] += os.read(entry[0], 65536)
                except OSError:
                    time.sleep(0.02)
        return rx.search(entry[1])

    def send(self, data, fd=None):
        os.write(self.master if fd is None else fd, data.encode() if isinstance(data, str) else data)

    def _read_syslog(self):
        while not self.syslog_stop:
            select.select([self.syslog], [], [], 0.1)
            self.drain_syslog()

    def await_syslog(self, pattern, timeout=30, count=1):
        """Waits until count system-log lines match; returns the matching lines."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.syslog_changed:
            while True:
                found = [line for line in self.syslog_lines if rx.search(line)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"system log never showed {count} x {pattern!r}:\n"
                                         + "\n".join(self.syslog_lines))
                self.syslog_changed.wait(left)

    def drain_syslog(self):
        """The lines so far, with every one already queued on the socket."""
        with self.syslog_changed:
            try:
                while True:
                    self.syslog_lines.append(self.syslog.recv(4096).decode(errors="replace"))
                    self.syslog_changed.notify_all()
            except BlockingIOError:
                pass
            return self.syslog_lines

    def host_pid_of(self, nspid):
        """This machine's pid of the namespace's process nspid."""
        ns = os.readlink(f"/proc/{self.host_pid}/ns/pid")
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/pid") == ns:
                    status = Path(f"/proc/{entry}/status").read_text(errors="replace")
                    found = re.search(r"^NSpid:.*\s(\d+)$", status, re.M)
                    if found and found.group(1) == str(nspid):
                        return int(entry)
            except OSError:  # it ended meanwhile (ENOENT or ESRCH)
                continue
        raise LookupError(nspid)

    def pending_signals(self):
        """The signals the kernel still holds for process 1, not yet taken by a handler."""
        status = Path(f"/proc/{self.host_pid}/status").read_text(errors="replace")
        bits = 0
        for field in ("SigPnd", "ShdPnd"):
            bits |= int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        return {sig for sig in range(1, 65) if bits >> (sig - 1) & 1}

    def processes(self):
        """{pid inside the namespace: (comm, cmdline)} of every process in it."""
        try:
            ns = os.readlink(f"/proc/{self.host_pid}/ns/pid")
        except OSError:
            return {}
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{entry}/ns/pid") != ns:
                    continue
                status = Path(f"/proc/{entry}/status").read_text(errors="replace")
                cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
            except OSError:  # it ended meanwhile (ENOENT or ESRCH)
                continue
            nspid = re.search(r"^NSpid:\s+(.*)$", status, re.M)
            comm = re.search(r"^Name:\s+(.*)$", status, re.M)
            if nspid and comm:  # an empty read: it ended between open and read
                found[int(nspid.group(1).split()[-1])] = (comm.group(1), cmdline)
        return found

    def await_processes(self, predicate, timeout=30, what="processes"):
        deadline = time.monotonic() + timeout
        while True:
            procs = self.processes()
            if predicate(procs):
                return procs
            if time.monotonic() > deadline:
                raise AssertionError(f"{what} never appeared: {procs}")
            time.sleep(0.02)

    def standins(self):
        path = self.log_dir / "standins"
        return path.read_text().splitlines() if path.exists() else []

    def wait(self, timeout=60):
        """Waits for the namespace to end; returns unshare's status (-N: killed by signal N,
        which unshare passes on from process 1)."""
        status = self.proc.wait(timeout=timeout)
        self.read_available()
        return status

    def read_available(self):
        """Takes in whatever the console holds now."""
        if self.master is None:
            self._read_console(0)
            return
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.output += chunk

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # Process 1 goes with unshare (--kill-child); its descendants go with it.
        if self.proc is not None:
            deadline = time.monotonic() + 30
            while self.processes() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.setup_err.close()
        for fd in [self.master, *self.ptys]:
            if fd is not None:
                os.close(fd)
        self.syslog_stop = True
        self.syslog_reader.join()
        self.syslog.close()
