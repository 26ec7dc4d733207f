"""Shared fixtures: run korvane applets as a user would, in a fresh directory each."""
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from kvtest import BUILD_DIR, KORVANE, ORDINARY_UID, ROOT, Result, as_ordinary_user, run_process  # noqa: F401
from kvtest import in_mount_namespace, korvane_in_mount_namespace  # noqa: F401
from kvtest import AttachedLoops, await_until, open_directory, remove_reachable_copies

# The process tools' tables expect the base priority (STAT without "N", renice's start value);
# a suite started under nice would differ only by that.
if os.geteuid() == 0 and os.getpriority(os.PRIO_PROCESS, 0) != 0:
    os.setpriority(os.PRIO_PROCESS, 0, 0)

# A suite started in the background of a shell without job control inherits SIGINT and SIGQUIT
# ignored, and under nohup SIGHUP, and every program under test with it (a shell then lists them
# as empty traps, a ^C on a terminal does nothing, a hang-up kills no one): the programs start
# from the defaults, as at a terminal.
for _sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.SIG_DFL)


@pytest.fixture(scope="session")
def korvane_path():
    if not KORVANE.exists():
        pytest.fail(f"{KORVANE} is not built (set KORVANE_BUILD_DIR)")
    return KORVANE


@pytest.fixture(scope="session")
def applet_names(korvane_path):
    out = subprocess.run([str(korvane_path), "--list"], capture_output=True, check=True).stdout
    return out.decode().split()


@pytest.fixture(scope="session")
def link_dir(tmp_path_factory, korvane_path, applet_names):
    """A directory with one symbolic link per applet, made by the test itself."""
    d = tmp_path_factory.mktemp("links")
    for name in [*applet_names, "korvane"]:
        (d / name).symlink_to(korvane_path)
    return d


@pytest.fixture
def run(link_dir, tmp_path):
    """run(name, *args, stdin=, env=, cwd=) runs the applet through a link of its name."""
    def _run(name, *args, stdin=b"", env=None, cwd=None, timeout=30, **kw):
        return run_process([link_dir / name, *args], stdin=stdin, env=env,
                           cwd=cwd or tmp_path, timeout=timeout, **kw)
    return _run


@pytest.fixture
def run_kv(korvane_path, tmp_path):
    """run_kv(name, *args, ...) runs `korvane NAME ARGS...`."""
    def _run(*args, stdin=b"", env=None, cwd=None, timeout=30, **kw):
        return run_process([korvane_path, *args], stdin=stdin, env=env,
                           cwd=cwd or tmp_path, timeout=timeout, **kw)
    return _run


@pytest.fixture(params=["link", "korvane"])
def applet(request, run, run_kv):
    """Runs an applet both ways: through its link and as `korvane NAME`."""
    if request.param == "link":
        return run
    return lambda name, *args, **kw: run_kv(name, *args, **kw)


@pytest.fixture
def open_tmp_path():
    """A fresh directory that an ordinary user can enter too (tmp_path's parents are private)."""
    d = open_directory()
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def run_as_user(korvane_path, open_tmp_path):
    """run_as_user(name, *args, groups=(), ...) runs `korvane NAME ARGS...` as uid and gid
    65534 with no supplementary groups but `groups`, in open_tmp_path by default."""
    if os.geteuid() != 0:
        pytest.skip("running as an ordinary user needs root to switch ids")

    def _run(name, *args, groups=(), stdin=b"", env=None, cwd=None, timeout=30):
        return run_process(as_ordinary_user([korvane_path, name, *args], groups), stdin=stdin,
                           env=env, cwd=cwd or open_tmp_path, timeout=timeout)

    probe = _run("true")
    if probe.status != 0:
        pytest.skip(f"{korvane_path} cannot be run as uid {ORDINARY_UID}: {probe.err.strip()}")
    return _run


@pytest.fixture
def suid_korvane(korvane_path, open_tmp_path):
    """A set-user-id root copy of korvane in open_tmp_path, which an ordinary user can reach.
    Teardown clears the set-user-id bit before removing it, so no hard link made to the copy
    keeps the privilege either."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to make a set-user-id root copy and setpriv to run it as a user")
    copy = open_tmp_path / "korvane"
    try:
        shutil.copy(korvane_path, copy)
        os.chmod(copy, 0o4755)
        yield copy
    finally:
        if copy.exists():
            os.chmod(copy, 0o755)
            copy.unlink()


@pytest.fixture
def run_on_pty(link_dir, tmp_path):
    """run_on_pty(name, *args, env=, cwd=) runs the applet with descriptors 0, 1 and 2 on a
    new pseudo-terminal; Result.out_bytes is what the terminal showed (with "\\r\\n").
    interact(master), when given, talks to the applet first and returns what it read.
    window=(rows, columns) sets the terminal's size before the applet starts."""
    import fcntl
    import pty
    import select
    import struct
    import termios

    def _run(name, *args, env=None, cwd=None, timeout=30, interact=None, window=None):
        master, slave = pty.openpty()
        if window:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", *window, 0, 0))
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
        full_env.update(env or {})
        try:
            proc = subprocess.Popen([str(link_dir / name), *map(str, args)], stdin=slave,
                                    stdout=slave, stderr=slave, env=full_env,
                                    cwd=cwd or tmp_path, start_new_session=True)
        finally:
            os.close(slave)
        out = b""
        try:
            if interact:
                out = interact(master)
            while True:
                ready, _, _ = select.select([master], [], [], timeout)
                if not ready:
                    proc.kill()
                    raise TimeoutError(f"{name} on a pty did not finish")
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the last slave descriptor was closed
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            os.close(master)
        return Result(proc.wait(timeout=timeout), out, b"")
    return _run


@pytest.fixture
def pid_namespace():
    """pid_namespace() gives a pidns.Namespace to fill and start: a command as process 1 of new
    PID and mount namespaces with private /etc, /run, /var/log and /dev; killed on every path."""
    import shutil
    import tempfile
    import pidns
    if os.geteuid() != 0:
        pytest.skip("PID and mount namespaces need root")
    made = []

    def make():
        # A short path: the system-log socket's name must fit a sockaddr_un.
        made.append(pidns.Namespace(Path(tempfile.mkdtemp(prefix="kvns-"))))
        return made[-1]
    yield make
    for ns in made:
        ns.close()
        shutil.rmtree(ns.base, ignore_errors=True)


@pytest.fixture
def stdout_preexec():
    """stdout_preexec("full") or ("closed"): a preexec_fn for run(..., preexec_fn=) that puts
    /dev/full on descriptor 1 of the applet, or closes it."""
    def make(kind):
        def full():
            fd = os.open("/dev/full", os.O_WRONLY)
            os.dup2(fd, 1)
            os.close(fd)

        def closed():
            os.close(1)
        return {"full": full, "closed": closed}[kind]
    return make


class NamespaceHolder:
    """A holder process (started by the subclass) whose namespaces, named by nsenter_flags,
    commands enter; it ends when its standard input closes."""
    nsenter_flags = ("--mount",)

    def path(self, name):
        return Path(f"/proc/{self.holder.pid}/root") / str(name).lstrip("/")

    def argv(self, argv, user=False):
        argv = [str(a) for a in argv]
        if user:
            argv = as_ordinary_user(argv)
        return ["nsenter", f"--target={self.holder.pid}", *self.nsenter_flags, "--", *argv]

    def run(self, *argv, stdin=b"", env=None, user=False, timeout=30, cwd="/"):
        return run_process(self.argv(argv, user), stdin=stdin, env=env, cwd=cwd, timeout=timeout)

    def close(self):
        if self.holder.poll() is None:
            self.holder.stdin.close()
            self.holder.wait(timeout=30)
        self.holder.stdout.close()
        self.holder.stderr.close()


class PrivateEtc(NamespaceHolder):
    """A mount namespace of the test's own: a copy of /etc on a tmpfs bound over /etc, /home on
    a temporary directory, tmpfs on /run and /var/log. The machine's own files are never touched.

    run(*argv, stdin=, env=, user=False) runs a command inside (with user set, as uid and gid
    65534 through setpriv); path("/etc/passwd") is that file as the test sees it from outside,
    through the holder process's /proc/PID/root."""

    def __init__(self, tmp_path, etc_size=None):
        self.home = tmp_path / "home"
        self.home.mkdir()
        stage = tmp_path / "etc-stage"
        stage.mkdir()
        size = f",size={etc_size}" if etc_size else ""
        script = (
            "set -e\n"
            f'mount -t tmpfs -o mode=0755{size} kv-etc "{stage}"\n'
            f'cp -a /etc/. "{stage}/"\n'
            f'mount --bind "{stage}" /etc\n'
            f'umount "{stage}"\n'
            f'mount --bind "{self.home}" /home\n'
            "mount -t tmpfs -o mode=0755 kv-run /run\n"
            "mount -t tmpfs -o mode=0755 kv-log /var/log\n"
            "echo ready\n"
            "exec cat >/dev/null\n"
        )
        # unshare execs the shell in its own process: that pid holds the namespace.
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.wait()
            pytest.skip(f"cannot make a private mount namespace: {err.strip()}")



@pytest.fixture
def private_etc_factory(tmp_path):
    """private_etc_factory(etc_size=None): a PrivateEtc; etc_size ("256k") makes /etc small,
    for tests of a full filesystem. Namespaces end with the test."""
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter")):
        pytest.skip("a private mount namespace needs root, unshare and nsenter")
    made = []

    def make(etc_size=None):
        sub = tmp_path / f"ns{len(made)}"
        sub.mkdir()
        ns = PrivateEtc(sub, etc_size)
        made.append(ns)
        return ns
    yield make
    for ns in made:
        ns.close()


@pytest.fixture
def private_etc(private_etc_factory):
    """A PrivateEtc with a full-size /etc."""
    return private_etc_factory()


@pytest.fixture
def ext4_image(tmp_path):
    image = tmp_path / "fs.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    r = run_process(["mkfs.ext4", "-q", "-F", image])
    if r.status:
        pytest.skip(f"mkfs.ext4 failed: {r.err}")
    return image


@pytest.fixture
def loops():
    """Devices the test attached (appended by it as it attaches each), detached on every path.
    A device is detached only while it holds what it held when appended: one the test let go may
    be another test's by now."""
    made = AttachedLoops()
    yield made
    made.detach()


class NetNamespace(NamespaceHolder):
    """Network and mount namespaces of the test's own: only lo, brought up, IPv6 duplicate
    address detection off; /etc a tmpfs copy with a private /etc/iproute2 (empty), /etc/hosts,
    /etc/services and an /etc/nsswitch.conf that names files only (no DNS).

    run(*argv, user=False) runs a command inside (user: as nobody); ip(*args) runs the machine's
    iproute2 and fails the test when it fails; state(*args) is `ip -j -d ARGS` parsed; popen()
    starts a server inside that close() stops; has_kind("bridge") probes a link kind and
    need_kind() skips with the reason; path("/etc/hosts") is that file seen from outside."""

    hosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
    nsenter_flags = ("--net", "--mount")
    nsswitch = "passwd: files\ngroup: files\nshadow: files\nhosts: files\nnetworks: files\n" \
               "protocols: files\nservices: files\n"

    def __init__(self, tmp_path, uts=False):
        stage = tmp_path / "etc-stage"
        stage.mkdir()
        if uts:
            self.nsenter_flags = self.nsenter_flags + ("--uts",)
        script = (
            "set -e\n"
            f'mount -t tmpfs -o mode=0755 kv-etc "{stage}"\n'
            f'cp -a /etc/. "{stage}/"\n'
            f'mount --bind "{stage}" /etc\n'
            f'umount "{stage}"\n'
            "rm -rf /etc/iproute2 && mkdir /etc/iproute2\n"
            f"printf '{self.hosts}' >/etc/hosts\n"
            f"printf '{self.nsswitch}' >/etc/nsswitch.conf\n"
            "[ -e /etc/services ] || : >/etc/services\n"
            "ip link set lo up\n"
            "for c in all default lo; do\n"
            "  [ ! -w /proc/sys/net/ipv6/conf/$c/accept_dad ] || echo 0 >/proc/sys/net/ipv6/conf/$c/accept_dad\n"
            "done\n"
            "echo ready\n"
            "exec cat >/dev/null\n"
        )
        self.servers = []
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", *(["--uts"] if uts else []), "--propagation", "private",
             "sh", "-c", script],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            self.holder.wait()
            pytest.skip(f"cannot make network and mount namespaces: {err.strip()}")
        self._kinds = {}

    def ip(self, *args, stdin=b""):
        r = self.run("ip", *args, stdin=stdin)
        assert r.status == 0, f"ip {' '.join(map(str, args))}: {r.err.strip()}"
        return r.out

    def state(self, *args):
        import json
        out = self.ip("-j", "-d", *args)
        return json.loads(out) if out.strip() else []

    def popen(self, *argv, user=False, **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(self.argv(argv, user), **kw)
        self.servers.append(proc)
        return proc

    def await_listening(self, proto, port, proc=None, families=("", "6")):
        """Waits until a socket of this namespace serves local port: proto "tcp" (listening) or
        "udp", of the families ("" IPv4, "6" IPv6) named; proc, the server, must not end first."""
        def bound():
            if proc is not None and proc.poll() is not None:
                err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
                raise AssertionError(f"the server ended before it served {proto} port {port}: {err}")
            for line in self.run("cat", *(f"/proc/net/{proto}{f}" for f in families)).out.splitlines():
                fields = line.split()
                if len(fields) > 3 and fields[1].endswith(f":{port:04X}") and (proto == "udp" or fields[3] == "0A"):
                    return True
            return False
        await_until(bound, what=f"a server on {proto} port {port}")

    def has_kind(self, kind):
        if kind not in self._kinds:
            extra = {"veth": ["peer", "name", "kvprobe1"], "vlan": ["id", "2"]}.get(kind, [])
            lower = kind in ("macvlan", "macvtap", "ipvlan", "vlan")
            if lower:
                self.run("ip", "link", "add", "kvprobebase", "type", "bridge")
            r = self.run("ip", "link", "add", *(["link", "kvprobebase"] if lower else []), "kvprobe0", "type",
                         kind, *extra)
            self._kinds[kind] = r.status == 0
            if r.status == 0:
                self.run("ip", "link", "del", "kvprobe0")
            if lower:
                self.run("ip", "link", "del", "kvprobebase")
        return self._kinds[kind]

    def need_kind(self, kind):
        if not self.has_kind(kind):
            pytest.skip(f"this kernel makes no {kind} links (it loads no modules)")

    def close(self):
        for proc in self.servers:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=30)
            for stream in (proc.stdout, proc.stderr, proc.stdin):
                if stream:
                    stream.close()
        super().close()


@pytest.fixture
def netns_factory(tmp_path):
    """netns_factory() makes a NetNamespace; as many as a test needs, all gone with the test."""
    if os.geteuid() != 0 or not (shutil.which("unshare") and shutil.which("nsenter") and shutil.which("ip")):
        pytest.skip("network namespaces need root, unshare, nsenter and iproute2's ip")
    made = []

    def make(uts=False):
        sub = tmp_path / f"netns{len(made)}"
        sub.mkdir()
        made.append(NetNamespace(sub, uts))
        return made[-1]
    try:
        yield make
    finally:
        for ns in made:
            ns.close()


@pytest.fixture
def netns(netns_factory):
    """A NetNamespace."""
    return netns_factory()


@pytest.fixture
def utsns(netns_factory):
    """A NetNamespace with a UTS namespace of its own: the host name can be set inside."""
    return netns_factory(uts=True)


class NetChain:
    """client - r1 - r2 - server, each a NetNamespace, joined by veth pairs; r1 and r2 forward
    IPv4 and IPv6, every namespace answers with ICMP errors unthrottled. Links n = 1, 2, 3 are
    10.38.n.0/24 and fd38:n::/64, the left end .1 (::1), the right end .2 (::2):
    client kvc (10.38.1.1), r1 kva (10.38.1.2) and kvb (10.38.2.1), r2 kva (10.38.2.2) and
    kvb (10.38.3.1), server kvs (10.38.3.2). The client's /etc/hosts names every address
    (r1, r1-b, r2, r2-b, server and their -6 forms)."""

    names = {"10.38.1.2": "r1", "10.38.2.1": "r1-b", "10.38.2.2": "r2", "10.38.3.1": "r2-b",
             "10.38.3.2": "server", "fd38:1::2": "r1-6", "fd38:2::1": "r1-b-6", "fd38:2::2": "r2-6",
             "fd38:3::1": "r2-b-6", "fd38:3::2": "server-6"}

    def __init__(self, make):
        self.client, self.r1, self.r2, self.server = make(), make(), make(), make()
        nodes = [self.client, self.r1, self.r2, self.server]
        for ns in nodes:
            ns.run("sysctl", "-qw", "net.ipv4.icmp_ratemask=0", "net.ipv6.icmp.ratelimit=0",
                   "net.ipv4.icmp_ratelimit=0")
        for ns in (self.r1, self.r2):
            ns.run("sysctl", "-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        ends = [("kvc", "kva"), ("kvb", "kva"), ("kvb", "kvs")]
        for n, (left, right) in enumerate(ends, 1):
            a, b = nodes[n - 1], nodes[n]
            a.ip("link", "add", left, "type", "veth", "peer", "name", "kvpeer")
            a.ip("link", "set", "kvpeer", "netns", str(b.holder.pid))
            b.ip("link", "set", "kvpeer", "name", right)
            for ns, dev, end in ((a, left, 1), (b, right, 2)):
                ns.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.accept_dad=0")
                ns.ip("addr", "add", f"10.38.{n}.{end}/24", "dev", dev)
                ns.ip("addr", "add", f"fd38:{n}::{end}/64", "nodad", "dev", dev)
                ns.ip("link", "set", dev, "up")
        self.client.ip("route", "add", "default", "via", "10.38.1.2")
        self.client.ip("-6", "route", "add", "default", "via", "fd38:1::2")
        self.r1.ip("route", "add", "10.38.3.0/24", "via", "10.38.2.2")
        self.r1.ip("-6", "route", "add", "fd38:3::/64", "via", "fd38:2::2")
        self.r2.ip("route", "add", "10.38.1.0/24", "via", "10.38.2.1")
        self.r2.ip("-6", "route", "add", "fd38:1::/64", "via", "fd38:2::1")
        self.server.ip("route", "add", "default", "via", "10.38.3.1")
        self.server.ip("-6", "route", "add", "default", "via", "fd38:3::1")
        with open(self.client.path("/etc/hosts"), "a") as f:
            f.writelines(f"{addr}\t{name}\n" for addr, name in self.names.items())


@pytest.fixture
def net_chain(netns_factory):
    """A NetChain of four namespaces, gone with the test."""
    return NetChain(netns_factory)


def pytest_sessionfinish(session):
    remove_reachable_copies()


def pytest_configure(config):
    # Long waits that a test cannot shorten (a fixed time-out of the program under test);
    # they run with the rest, in parallel.
    config.addinivalue_line("markers", "slow: waits for a long fixed time-out of the program")


@pytest.fixture
def pty_term(tmp_path):
    """pty_term(argv, rows=, cols=, env=, cwd=, background=) starts a program on a new
    pseudo-terminal as a session leader (see tests/ptyterm.py); each is closed at teardown."""
    from ptyterm import PtyTerm
    made = []

    def _start(argv, **kw):
        kw.setdefault("cwd", tmp_path)
        term = PtyTerm(argv, **kw)
        made.append(term)
        return term
    yield _start
    for term in made:
        term.close()
