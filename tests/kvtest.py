"""Helpers shared by the test suites (import as `kvtest`; conftest modules share one name)."""
import fcntl
import os
import struct
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", ROOT / "build")).resolve()
KORVANE = BUILD_DIR / "korvane"

ORDINARY_UID = 65534  # nobody / nogroup


def as_ordinary_user(argv, groups=()):
    """argv run through setpriv as uid and gid ORDINARY_UID with no supplementary groups but
    `groups`; the build tree's korvane, or a link to it, anywhere in argv becomes reachable()'s."""
    ids = [f"--reuid={ORDINARY_UID}", f"--regid={ORDINARY_UID}"]
    ids.append("--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups")
    return ["setpriv", *ids, *map(reachable, argv)]


def open_directory(prefix="korvane-"):
    """A new directory under the temporary directory that every user can enter."""
    import tempfile
    d = Path(tempfile.mkdtemp(prefix=prefix))
    d.chmod(0o755)
    return d


_shared = []  # the directory of this process's copy of korvane, once made


def reachable(path):
    """path for a program run under another uid: the build tree may lie below a directory only
    its owner can enter (a clone in /root or in a mktemp -d directory), so the build tree's
    korvane, or a link to it, becomes a copy in an open directory, made once per test process
    and reused (a link of the same name beside it for a link). Anything else comes back as given."""
    text = os.fspath(path)
    if not os.path.isabs(text) or os.path.realpath(text) != os.path.realpath(KORVANE):
        return path
    if not _shared:
        import shutil
        d = open_directory("korvane-shared-")
        _shared.append(d)
        shutil.copy(KORVANE, d / "korvane")
        os.chmod(d / "korvane", 0o755)
    name = os.path.basename(text)
    if name != "korvane" and not os.path.lexists(_shared[0] / name):
        os.symlink("korvane", _shared[0] / name)
    found = _shared[0] / name
    return found if isinstance(path, Path) else str(found)


def remove_reachable_copies():
    """Removes what reachable() made (at the end of a test session: each xdist worker has its own)."""
    import shutil
    while _shared:
        shutil.rmtree(_shared.pop(), ignore_errors=True)


@dataclass
class Result:
    status: int
    out_bytes: bytes
    err_bytes: bytes

    @property
    def out(self) -> str:
        return self.out_bytes.decode("utf-8", "surrogateescape")

    @property
    def err(self) -> str:
        return self.err_bytes.decode("utf-8", "surrogateescape")


def run_process(argv, *, stdin=b"", env=None, cwd=None, timeout=30, executable=None, preexec_fn=None):
    if isinstance(stdin, str):
        stdin = stdin.encode()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [str(a) for a in argv], input=stdin, capture_output=True, env=full_env, cwd=cwd,
        timeout=timeout, executable=executable, preexec_fn=preexec_fn,
    )
    return Result(proc.returncode, proc.stdout, proc.stderr)

def cpu_seconds(argv, *, stdin_path=None, preexec_fn=None, timeout=120):
    """User and system CPU time of one run, output dropped: for checks of how a cost grows with
    the input, which the load of a busy machine bends less than elapsed time."""
    import resource
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(stdin_path or os.devnull, "rb") as src:
        proc = subprocess.run([str(a) for a in argv], stdin=src, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=timeout)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert proc.returncode == 0, f"{argv} ended with status {proc.returncode}: {proc.stderr[-300:]!r}"
    return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime


# The support library's system readers as a command (tests/unit/tools/kvprobe.cpp).
PROBE = BUILD_DIR / "tests" / "unit" / "kvprobe"


def has_interpreter(path):
    """True for an ELF file that names a program interpreter (a dynamic executable)."""
    import struct
    data = open(path, "rb").read(1 << 16)
    is64 = data[4] == 2
    phoff, = struct.unpack_from("<Q" if is64 else "<I", data, 32 if is64 else 28)
    entsize, count = struct.unpack_from("<HH", data, 54 if is64 else 42)
    return any(struct.unpack_from("<I", data, phoff + i * entsize)[0] == 3 for i in range(count))


def is_32_bit(path):
    """True for a 32-bit ELF file."""
    with open(path, "rb") as f:
        return f.read(5)[4] == 1


# System calls a blocked process may sit in, by the word size of the program: numbers are the
# kernel's ABI, unlike the names of its internal functions, which change between versions.
_BLOCKING_CALLS = {
    64: {0: "read", 7: "poll", 23: "poll", 270: "poll", 271: "poll", 35: "sleep", 230: "sleep", 61: "wait",
         247: "wait", 130: "suspend"},
    32: {3: "read", 82: "poll", 142: "poll", 168: "poll", 308: "poll", 309: "poll", 413: "poll",
         414: "poll", 162: "sleep", 267: "sleep", 407: "sleep", 7: "wait", 114: "wait", 284: "wait",
         72: "suspend", 179: "suspend"},
}


def blocked_in(pid, program=None):
    """What process pid waits in: "sleep" (nanosleep), "poll" (poll or select), "read", "wait" (for
    a child), "suspend" (sigsuspend), another system call's number as text, "running", or None
    once it is gone."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return None
    if not fields:  # an empty read: it ended between open and read
        return None
    if not fields[0].lstrip("-").isdigit():
        return "running"
    try:  # the numbers are those of the process's own word size (a 64-bit shell runs a 32-bit korvane)
        word = 32 if is_32_bit(program or f"/proc/{pid}/exe") else 64
    except OSError:
        word = 32 if is_32_bit(KORVANE) else 64
    table = _BLOCKING_CALLS[word]
    return table.get(int(fields[0]), fields[0])


def polls_without_limit(pid):
    """True while process pid waits in poll(2) with no time limit (a reader between keys, past
    any wait of its own for a key sequence to go on)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
        word = 32 if is_32_bit(f"/proc/{pid}/exe") else 64
    except OSError:
        return False
    if len(fields) < 4 or not fields[0].isdigit():
        return False
    return int(fields[0]) == {64: 7, 32: 168}[word] and int(fields[3], 16) in (0xFFFFFFFF, 2**64 - 1)


def signal_at_first(call, sig, nth=1):
    """An argv prefix that runs a program under strace, which sends it sig as it enters its first
    (or nth) call of that system call: the test of a window no timing can hit for sure."""
    import shutil
    import signal as signals
    import pytest
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    name = signals.Signals(sig).name[3:]
    # The leak checker of a sanitizer build cannot work under ptrace.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return ["strace", "-qq", "-o", "/dev/null", "-E", f"ASAN_OPTIONS={asan}",
            "-e", f"inject={call}:signal={name}:when={nth}"]


def read_to_end(proc, timeout=20):
    """(out, err): what proc's stdout and stderr pipes still hold until it ends, read through the
    pipe objects themselves, then awaited. communicate() reads the descriptors beneath them and so
    loses what an earlier readline() took into their buffers with the line it returned."""
    import threading
    got = {}

    def drain(name, stream):
        got[name] = stream.read()
    threads = [threading.Thread(target=drain, args=(name, stream), daemon=True)
               for name, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream]
    import time
    deadline = time.monotonic() + timeout
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        proc.kill()
        proc.wait()
        raise AssertionError(f"{proc.args} did not end within {timeout} s: {got}")
    proc.wait(max(1, deadline - time.monotonic()))
    return got.get("out"), got.get("err")


def pid_in(path):
    """The pid a pid file holds, or None while it is missing or being written: a daemon going to
    the background empties it and writes its new pid."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    return int(text) if text.endswith("\n") and text.strip().isdigit() else None


def await_until(check, timeout=30, what="the condition"):
    """Polls check() until it gives a true value and returns that: for states that have no event to
    block on (/proc, a socket table, a counter). Fails naming what (a text, or a function giving
    one as things stand then) after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not (result := check()):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what() if callable(what) else what}")
        time.sleep(0.005)
    return result


def process_state(pid):
    """The state letter of process pid (R, S, D, T, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


# Plain helpers, not fixtures: test modules import them from here (a "conftest" module name
# is ambiguous once several directories have one).
def in_mount_namespace(script, timeout=60):
    """Runs a bash -e script in a private mount namespace of its own."""
    return run_process(["unshare", "--mount", "--propagation", "private", "bash", "-ec", script],
                       timeout=timeout)


def korvane_in_mount_namespace(script, tmp_path, env=None, timeout=60):
    """in_mount_namespace with $KV set to korvane and $T to tmp_path, the working directory."""
    full = {"KV": str(KORVANE), "T": str(tmp_path)}
    full.update(env or {})
    exports = "".join(f"export {k}='{v}'\n" for k, v in full.items())
    return in_mount_namespace(exports + f"cd {tmp_path}\n" + script, timeout=timeout)


def loop_holding(dev):
    """The identity of the file loop device dev holds, (device, inode, offset), or None when it
    holds none. The kernel's name of the file may be one no one else can open (a file of another
    mount namespace is "/img"), so the file is known by its numbers."""
    try:
        fd = os.open(dev, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        info = fcntl.ioctl(fd, 0x4C05, bytes(232))  # LOOP_GET_STATUS64, struct loop_info64
    except OSError:
        return None
    finally:
        os.close(fd)
    device, inode, _, offset = struct.unpack_from("<4Q", info)
    return device, inode, offset


class AttachedLoops(list):
    """A list of the devices a test attached that notes, as each is appended, what it holds."""

    def __init__(self):
        super().__init__()
        self.holding = {}

    def append(self, dev):
        super().append(dev)
        self.holding[dev] = loop_holding(dev)

    def detach(self):
        for dev in self:
            held = self.holding.get(dev)
            if held is not None and loop_holding(dev) == held:
                run_process(["losetup", "-d", dev])


def in_namespace(script, stop_on_error=True, **kw):
    return run_process(["unshare", "--mount", "--propagation", "private", "sh",
                        "-ec" if stop_on_error else "-c", script], **kw)
