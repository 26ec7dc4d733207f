"""inetd with real services in a network namespace of the test's own (its private /etc), clients
over a veth address; openbsd-inetd as the peer for what both do alike."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from kvtest import await_until, process_state

CLIENT = Path(__file__).with_name("inetd_client.py")
V4 = "10.7.0.1"
V6 = "fd07::1"
PY = sys.executable
TIME_OFFSET = 2208988800

# Servers the configurations start; each gets its socket on 0 and 1.
SERVERS = {
    # argv as exec gave it, then the ids it runs with.
    "ids.py": "import os\n"
              "argv = open('/proc/self/cmdline', 'rb').read().split(b'\\0')[:-1]\n"
              "print('argv:' + '|'.join(a.decode() for a in argv))\n"
              "print('ids:%d %d %s' % (os.getuid(), os.getgid(), ','.join(map(str, sorted(os.getgroups())))))\n"
              "print('fd2:' + os.readlink('/proc/self/fd/2').split(':')[0], flush=True)\n",
    # wait over tcp: the listening socket itself, one connection, then the given exit status.
    "accept.py": "import os, socket, sys\n"
                 "s = socket.socket(fileno=0)\n"
                 "c, _ = s.accept()\n"
                 "c.sendall(b'pid=%d' % os.getpid())\n"
                 "c.close()\n"
                 "sys.exit(int(sys.argv[1]))\n",
    # wait over udp: the service socket, one datagram.
    "udpwait.py": "import os, socket\n"
                  "s = socket.socket(fileno=0)\n"
                  "data, peer = s.recvfrom(100)\n"
                  "fd2 = os.readlink('/proc/self/fd/2').split(':')[0].encode()\n"
                  "s.sendto(b'wait:%d:%s:' % (os.getpid(), fd2) + data, peer)\n",
    # nowait over udp: a socket connected to the sender.
    "udpnowait.py": "import socket\n"
                    "s = socket.socket(fileno=0)\n"
                    "peer = s.getpeername()\n"
                    "data = s.recv(100)\n"
                    "s.send(b'peer=%s:%d:' % (peer[0].encode(), peer[1]) + data)\n",
    # wait over udp, staying busy until a file shows up.
    "holdudp.py": "import os, socket, sys, time\n"
                  "s = socket.socket(fileno=0)\n"
                  "data, peer = s.recvfrom(100)\n"
                  "s.sendto(b'%d' % os.getpid(), peer)\n"
                  "while not os.path.exists(sys.argv[1]):\n"
                  "    time.sleep(0.02)\n",
    "marker.sh": "#!/bin/sh\n: >\"$1\"\necho ran\n",
    # A Unix-domain datagram server that takes its time before it reads.
    "slowread.py": "import os, socket, sys, time\n"
                   "open(sys.argv[1], 'a').write('%d start\\n' % os.getpid())\n"
                   "time.sleep(0.3)\n"
                   "data = socket.socket(fileno=0).recv(100)\n"
                   "open(sys.argv[1], 'a').write('%d %s\\n' % (os.getpid(), data.decode()))\n",
}


class Inetd:
    def __init__(self, netns, korvane, base):
        self.ns, self.korvane, self.dir = netns, korvane, base
        netns.need_kind("veth")
        netns.ip("link", "add", "kvi0", "type", "veth", "peer", "name", "kvi1")
        netns.ip("addr", "add", f"{V4}/24", "dev", "kvi0")
        netns.ip("addr", "add", f"{V6}/64", "dev", "kvi0", "nodad")
        netns.ip("link", "set", "kvi0", "up")
        netns.ip("link", "set", "kvi1", "up")
        for name, text in SERVERS.items():
            (base / name).write_text(text)
            (base / name).chmod(0o755)
        self.lines = []
        self.proc = None

    def script(self, name):
        return str(self.dir / name)

    def start(self, conf, *options, user=False, listen=(), program=None, name="inetd.conf"):
        path = self.dir / name
        path.write_text(conf)
        path.chmod(0o644)
        self.conf = path
        argv = program or [self.korvane, "inetd", "-f", "-e"]
        self.proc = self.ns.popen(*argv, *options, path, user=user)
        self.lines = []
        threading.Thread(target=self._collect, args=(self.proc, self.lines), daemon=True).start()
        for kind, port in listen:
            self.wait_listen(kind, port)
        return self.proc

    @staticmethod
    def _collect(proc, lines):
        for line in proc.stderr:
            lines.append(line.decode(errors="replace").rstrip("\n"))

    def sockets(self):
        """(kind, local address, port, inode) of every bound socket; unix ones as (kind, path, 0, inode)."""
        found = []
        base = Path(f"/proc/{self.ns.holder.pid}/net")
        for kind in ("tcp", "tcp6", "udp", "udp6"):
            for line in (base / kind).read_text().splitlines()[1:]:
                f = line.split()
                addr, port = f[1].split(":")
                if kind.startswith("tcp") and f[3] != "0A":
                    continue
                raw = bytes.fromhex(addr)
                raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                import ipaddress
                found.append((kind, str(ipaddress.ip_address(raw)), int(port, 16), int(f[9])))
        for line in (base / "unix").read_text().splitlines()[1:]:
            f = line.split()
            if len(f) >= 8:
                found.append(("unix", f[7], 0, int(f[6])))
        return found

    def bound(self, kind, port):
        return [s for s in self.sockets() if s[0] == kind and (s[2] == port or s[1] == port)]

    def wait_listen(self, kind, port, present=True, timeout=30):
        deadline = time.monotonic() + timeout
        while bool(self.bound(kind, port)) != present:
            assert self.proc.poll() is None, f"inetd ended: {self.lines}"
            assert time.monotonic() < deadline, \
                f"{kind} {port} {'never bound' if present else 'still bound'}; inetd said {self.lines}"
            time.sleep(0.02)

    def wait_message(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.lines):
            assert time.monotonic() < deadline, f"inetd never said {text!r}; it said {self.lines}"
            time.sleep(0.02)

    def wait_count(self, text, count, timeout=30):
        """Waits for count lines holding text, then makes sure no more follow."""
        deadline = time.monotonic() + timeout
        while sum(text in line for line in self.lines) < count:
            assert time.monotonic() < deadline, f"inetd said {text!r} fewer than {count} times: {self.lines}"
            time.sleep(0.02)
        time.sleep(0.3)
        assert sum(text in line for line in self.lines) == count, self.lines

    def talk(self, *exchanges):
        r = self.ns.run(PY, CLIENT, json.dumps(exchanges), timeout=180)
        assert r.status == 0, r.err
        return json.loads(r.out)

    def one(self, **exchange):
        return self.talk(exchange)[0]

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        return self.proc.wait(timeout=30)


@pytest.fixture
def inetd(netns, korvane_path, open_tmp_path):
    return Inetd(netns, korvane_path, open_tmp_path)


def tcp(port, host=V4, **kw):
    return dict(kind="tcp", host=host, port=port, **kw)


def udp(port, host=V4, **kw):
    return dict(kind="udp", host=host, port=port, **kw)


def chargen_line(position):
    return "".join(chr(32 + (position + i) % 95) for i in range(72)) + "\r\n"


def check_time(data):
    assert len(data) == 4
    value = struct.unpack(">I", data.encode("latin-1"))[0]
    # Sent a moment ago: a busy machine may make that moment long, never one to come.
    assert -30 < value - TIME_OFFSET - time.time() < 2
    return True


def check_daytime(data):
    assert data.endswith("\r\n") and len(data) == 26
    parsed = time.mktime(time.strptime(data[:24], "%a %b %d %H:%M:%S %Y"))
    assert -30 < parsed - time.time() < 2
    return True


BUILTINS = (
    "echo stream tcp nowait root internal\n"
    "echo dgram udp wait root internal\n"
    "discard stream tcp nowait root internal\n"
    "discard dgram udp wait root internal\n"
    "chargen stream tcp nowait root internal\n"
    "chargen dgram udp wait root internal\n"
    "time stream tcp nowait root internal\n"
    "time dgram udp wait root internal\n"
    "daytime stream tcp nowait root internal\n"
    "daytime dgram udp wait root internal\n"
    "echo stream tcp6 nowait root internal\n"
    "daytime dgram udp6 wait root internal\n"
)
BUILTIN_READY = [("tcp", 7), ("udp", 7), ("tcp", 9), ("udp", 9), ("tcp", 19), ("udp", 19), ("tcp", 37),
                 ("udp", 37), ("tcp", 13), ("udp", 13), ("tcp6", 7), ("udp6", 13)]

BUILTIN_CASES = [
    # (exchange, check of the data)
    (tcp(7, send="hello\r\nworld", shut=True), lambda d: d == "hello\r\nworld"),
    (tcp(7, send="x" * 20000, shut=True), lambda d: d == "x" * 20000),
    (udp(7, send="ping"), lambda d: d == "ping"),
    (tcp(9, send="gone", shut=True), lambda d: d == ""),
    (tcp(19, read=74 * 3), lambda d: d[:74 * 3] == chargen_line(0) + chargen_line(1) + chargen_line(2)),
    (tcp(37), check_time),
    (udp(37, send="?"), check_time),
    (tcp(13), check_daytime),
    (udp(13, send="?"), check_daytime),
    (tcp(7, host=V6, send="over six", shut=True), lambda d: d == "over six"),
    (udp(13, host=V6, send="?"), check_daytime),
]


@pytest.mark.parametrize("exchange,check", BUILTIN_CASES, ids=lambda v: str(v) if isinstance(v, dict) else "")
def test_builtin_services(inetd, exchange, check):
    inetd.start(BUILTINS, listen=BUILTIN_READY)
    r = inetd.one(**exchange)
    assert r["error"] is None, r
    assert check(r["data"]), r["data"][:200]


def test_builtin_datagrams_discard_and_chargen_ring(inetd):
    inetd.start(BUILTINS, listen=BUILTIN_READY)
    r = inetd.talk(udp(9, send="drop me", timeout=1), udp(19, send="a"), udp(19, send="b"), udp(7, send=""))
    assert r[0]["error"] == "timeout"
    # One process: the ring goes on from line to line and from datagram to datagram.
    first = r[1]["data"]
    start = ord(first[0]) - 32
    assert first == chargen_line(start) and r[2]["data"] == chargen_line(start + 1)
    assert r[3]["error"] is None and r[3]["data"] == ""


def test_server_over_unix_socket(inetd):
    sock = inetd.dir / "ids.sock"
    inetd.start(f"{sock} stream unix nowait root {PY} py {inetd.script('ids.py')}\n", listen=[("unix", str(sock))])
    r = inetd.one(kind="unix", path=str(sock))
    assert r["error"] is None and r["data"].splitlines()[:2] == [f"argv:py|{inetd.script('ids.py')}", "ids:0 0 0"]
    assert inetd.stop() == 0
    assert not sock.exists(), "SIGTERM leaves the socket's path behind"


SEND_UNIX_DGRAM = "import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(sys.argv[2].encode(), sys.argv[1])"


def test_unix_datagram_nowait_starts_one_server_per_datagram(inetd):
    sock, log = inetd.dir / "dgram.sock", inetd.dir / "served"
    inetd.start(f"{sock} dgram unix nowait root {PY} py {inetd.script('slowread.py')} {log}\n",
                listen=[("unix", str(sock))])
    for text in ("one", "two"):
        assert inetd.ns.run(PY, "-c", SEND_UNIX_DGRAM, sock, text).status == 0
        deadline = time.monotonic() + 30
        while not log.exists() or not log.read_text().endswith(f" {text}\n"):
            assert time.monotonic() < deadline, "no server read the datagram"
            time.sleep(0.02)
    time.sleep(0.5)
    served = log.read_text().splitlines()
    assert [line.split()[1] for line in served] == ["start", "one", "start", "two"], \
        "a server started with nothing to read"
    assert inetd.lines == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_termination_closes_everything(inetd, sig):
    inetd.start(BUILTINS, listen=BUILTIN_READY)
    assert inetd.stop(sig) == 0
    assert inetd.sockets() == [], inetd.sockets()


HOLD_OPEN = ("import socket, sys\n"
             "c = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
             "print('connected', flush=True)\n"
             "sys.stdin.read()\n")


def test_builtin_children_hold_no_listening_socket(inetd):
    inetd.start(BUILTINS, listen=BUILTIN_READY)
    listening = {s[3] for s in inetd.sockets()}
    client = inetd.ns.popen(PY, "-c", HOLD_OPEN, V4, "9", stdin=subprocess.PIPE)
    assert client.stdout.readline() == b"connected\n", client.stderr.read()
    # the child ends with its connection: else it would hold inetd's standard error open
    try:
        children = Path(f"/proc/{inetd.proc.pid}/task/{inetd.proc.pid}/children")
        child = await_until(lambda: children.read_text().split(),
                            what=lambda: f"inetd to start a discard child; it said {inetd.lines}")[0]

        def held():
            sockets = set()
            for fd in Path(f"/proc/{child}/fd").iterdir():
                try:
                    m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink(fd))
                except FileNotFoundError:  # closed while we look
                    continue
                if m:
                    sockets.add(int(m.group(1)))
            return sockets
        # the fork shares every socket until the child has closed the other services' ones
        await_until(lambda: (sockets := held()) and not sockets & listening,
                    what=lambda: f"the child to close the listening sockets: it holds {held()} of {listening}")
        # with inetd gone nothing stays bound, though the child still serves its connection
        assert inetd.stop() == 0
        assert inetd.sockets() == [], inetd.sockets()
        assert Path(f"/proc/{child}").exists()
    finally:
        client.kill()
        client.wait(timeout=30)


def external_conf(s):
    return (f"2001 stream tcp nowait root {PY} kvargv0 {s('ids.py')} one two\n"
            f"2002 stream tcp nowait root {PY}\n"
            f"2003 stream tcp wait root {PY} py {s('accept.py')} 0\n"
            f"2004 dgram udp wait root {PY} py {s('udpwait.py')}\n"
            f"2005 dgram udp nowait root {PY} py {s('udpnowait.py')}\n"
            f"2006 stream tcp wait root {PY} py {s('accept.py')} 3\n"
            f"2005 dgram udp6 nowait root {PY} py {s('udpnowait.py')}\n"
            f"2003 stream tcp6 wait root {PY} py {s('accept.py')} 0\n")


EXTERNAL_READY = [("tcp", 2001), ("tcp", 2002), ("tcp", 2003), ("udp", 2004), ("udp", 2005), ("tcp", 2006),
                  ("udp6", 2005), ("tcp6", 2003)]


def test_nowait_tcp_server_argv_and_descriptors(inetd):
    inetd.start(external_conf(inetd.script), listen=EXTERNAL_READY)
    r = inetd.one(**tcp(2001))
    lines = r["data"].splitlines()
    assert lines[0] == f"argv:kvargv0|{inetd.script('ids.py')}|one|two"
    assert lines[1] == "ids:0 0 0"
    assert lines[2] == "fd2:socket", "a nowait server has the connection on descriptor 2 too"
    # Without ARG the vector is the server alone: python reads its program from the socket.
    r = inetd.one(**tcp(2002, send="import sys; print(open('/proc/self/cmdline').read().split(chr(0)))",
                        shut=True))
    assert r["data"] == f"['{PY}', '']\n"


def test_wait_tcp_server_gets_the_listening_socket(inetd):
    inetd.start(external_conf(inetd.script), listen=EXTERNAL_READY)
    first = inetd.one(**tcp(2003))["data"]
    assert first.startswith("pid=")
    # The next connection waits in the queue until the first server is reaped.
    second = inetd.one(**tcp(2003))["data"]
    assert second.startswith("pid=") and second != first
    inetd.one(**tcp(2006))
    inetd.wait_message(f"inetd: {PY}: exit status 3")
    assert inetd.one(**tcp(2006))["data"].startswith("pid="), "a failed wait server is watched again"
    assert inetd.one(**tcp(2003, host=V6))["data"].startswith("pid=")


def test_udp_wait_and_nowait_servers(inetd):
    inetd.start(external_conf(inetd.script), listen=EXTERNAL_READY)
    r = inetd.talk(udp(2004, send="one"), udp(2004, send="two"))
    assert [x["data"].split(":")[0] for x in r] == ["wait", "wait"]
    # A wait server keeps inetd's descriptor 2 (here the test's pipe).
    assert [x["data"].split(":")[2:] for x in r] == [["pipe", "one"], ["pipe", "two"]]
    r = inetd.talk(udp(2005, send="first", bind=["10.7.0.1", 40001]),
                   udp(2005, send="second", bind=["10.7.0.1", 40002]))
    # The server's socket is connected to the sender of its datagram.
    assert [x["data"] for x in r] == ["peer=10.7.0.1:40001:first", "peer=10.7.0.1:40002:second"]
    # Its own socket replaced the service's: the service stays bound and answers again.
    assert inetd.one(**udp(2005, send="third", bind=["10.7.0.1", 40003]))["data"] == "peer=10.7.0.1:40003:third"
    r = inetd.talk(udp(2005, host=V6, send="six", bind=[V6, 40004]), udp(2005, host=V6, send="again"))
    assert r[0]["data"] == f"peer={V6}:40004:six"
    assert r[1]["data"] == f"peer={V6}:{r[1]['local'][1]}:again"


def test_exec_failure_is_reported_to_inetd_not_the_client(inetd):
    inetd.start("2007 stream tcp nowait root /nonexistent/kvserver\n"
                "2008 dgram udp wait root /nonexistent/kvserver\n", listen=[("tcp", 2007), ("udp", 2008)])
    r = inetd.one(**tcp(2007))
    assert (r["data"], r["error"]) == ("", None)
    inetd.wait_message("inetd: can't execute '/nonexistent/kvserver': No such file or directory")
    inetd.one(**udp(2008, send="x", timeout=1))
    inetd.wait_message("inetd: /nonexistent/kvserver: exit status 1")
    inetd.wait_count("can't execute", 2)


def test_host_lists_and_default_host(inetd):
    conf = (f"127.0.0.1,{V4}:echo stream tcp nowait root internal\n"
            "127.0.0.1:\n"
            "daytime stream tcp nowait root internal\n"
            f"[{V6}]:\n"
            "time stream tcp6 nowait root internal\n"
            f"{V6}:chargen stream tcp6 nowait root internal\n")
    inetd.start(conf, listen=[("tcp", 7), ("tcp", 13), ("tcp6", 37), ("tcp6", 19)])
    assert sorted(s[1] for s in inetd.bound("tcp", 7)) == sorted(["127.0.0.1", V4])
    assert [s[1] for s in inetd.bound("tcp", 13)] == ["127.0.0.1"]
    assert [s[1] for s in inetd.bound("tcp6", 37)] == [V6]
    assert [s[1] for s in inetd.bound("tcp6", 19)] == [V6], "the first field splits at its last ':'"
    assert inetd.one(**tcp(13))["error"] == "ConnectionRefusedError"
    check_daytime(inetd.one(**tcp(13, host="127.0.0.1"))["data"])


ACCOUNTS = "kvsvc:x:4242:4242::/:/bin/sh\n"
GROUPS = "kvsvc:x:4242:\nkvother:x:4343:kvsvc\n"

ACCOUNT_CASES = [
    # (USER field, ids seen by the server)
    ("kvsvc", "ids:4242 4242 4242,4343"),
    ("kvsvc.kvother", "ids:4242 4343 4343"),
    ("kvsvc:kvother", "ids:4242 4343 4343"),
    ("root", "ids:0 0 0"),
    ("root.kvother", "ids:0 4343 4343"),
]


def add_accounts(netns):
    with open(netns.path("/etc/passwd"), "a") as f:
        f.write(ACCOUNTS)
    with open(netns.path("/etc/group"), "a") as f:
        f.write(GROUPS)


@pytest.mark.parametrize("user,ids", ACCOUNT_CASES)
def test_server_runs_as_user_and_group(inetd, user, ids):
    add_accounts(inetd.ns)
    inetd.start(f"2010 stream tcp nowait {user} {PY} py {inetd.script('ids.py')}\n", listen=[("tcp", 2010)])
    assert inetd.one(**tcp(2010))["data"].splitlines()[1] == ids


MISSING_CASES = [
    # (USER field, message)
    ("kvnobody", "inetd: kvnobody: no such user"),
    ("kvsvc.kvnogroup", "inetd: kvnogroup: no such group"),
]


@pytest.mark.parametrize("user,message", MISSING_CASES)
def test_missing_accounts_never_execute(inetd, user, message):
    add_accounts(inetd.ns)
    marker = inetd.dir / "ran"
    inetd.start(f"2011 stream tcp nowait {user} {inetd.script('marker.sh')} m {marker}\n"
                f"2012 dgram udp wait {user} {inetd.script('marker.sh')} m {marker}\n",
                listen=[("tcp", 2011), ("udp", 2012)])
    r = inetd.one(**tcp(2011))
    assert r["data"] == "" and r["error"] is None
    inetd.wait_message(message)
    # The datagram is dropped by the failing child: one message per datagram, no loop.
    inetd.one(**udp(2012, send="x", timeout=1))
    inetd.wait_count(message, 2)
    assert not marker.exists()


def test_non_root_inetd(inetd, korvane_path):
    r = inetd.ns.run(korvane_path, "inetd", "-f", "-e", user=True)
    assert (r.status, r.err) == (1, "inetd: non-root must specify config file\n")
    marker = inetd.dir / "ran"
    inetd.start(f"2020 stream tcp nowait nobody {PY} py {inetd.script('ids.py')}\n"
                f"2021 stream tcp nowait nobody.nogroup {PY} py {inetd.script('ids.py')}\n"
                f"2022 stream tcp nowait root {inetd.script('marker.sh')} m {marker}\n"
                f"2023 stream tcp nowait nobody.root {inetd.script('marker.sh')} m {marker}\n",
                user=True, listen=[("tcp", p) for p in (2020, 2021, 2022, 2023)])
    # It changes no ids: the server is what it is, without the supplementary groups it could not set.
    assert inetd.one(**tcp(2020))["data"].splitlines()[1] == "ids:65534 65534 "
    assert inetd.one(**tcp(2021))["data"].splitlines()[1] == "ids:65534 65534 "
    for port in (2022, 2023):
        assert inetd.one(**tcp(port))["data"] == ""
    inetd.wait_count("inetd: non-root must run services as himself", 2)
    assert not marker.exists()


BAD_LINES = [
    # (line, message)
    ("echo stream tcp nowait root", "parse error on line {n}, line is ignored"),
    ("echo stream tcp wait root internal", "parse error on line {n}, line is ignored"),
    ("echo dgram udp nowait root internal", "parse error on line {n}, line is ignored"),
    ("3001 stream udp nowait root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 dgram tcp wait root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 stream tcp7 nowait root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 stream tcp sometimes root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 stream tcp nowait.x root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 stream tcp nowait root. /bin/true", "parse error on line {n}, line is ignored"),
    (",127.0.0.1:3001 stream tcp nowait root /bin/true", "parse error on line {n}, line is ignored"),
    ("3001 stream tcp nowait root /bin/true " + " ".join(["a"] * 21), "parse error on line {n}, line is ignored"),
    ("kvecho stream tcp nowait root internal", "unknown internal service kvecho"),
    ("3001 stream rpc/tcp nowait root /bin/true", "no support for rpc services"),
    ("kvnosuch stream tcp nowait root /bin/true", "kvnosuch/tcp: unknown service"),
    ("kvnohost:3001 stream tcp nowait root /bin/true", "3001/tcp: unknown host 'kvnohost'"),
]


def test_configuration_errors(inetd):
    lines = ["# services", ""]
    expected = []
    for line, message in BAD_LINES:
        lines.append(line)
        expected.append("inetd: " + message.format(n=len(lines)))
    lines.append("echo stream tcp nowait root internal   # the rest still loads")
    inetd.start("\n".join(lines) + "\n", listen=[("tcp", 7)])
    inetd.wait_message(expected[-1])
    assert inetd.lines == expected
    assert [s[0] for s in inetd.sockets()] == ["tcp"]
    assert inetd.one(**tcp(7, send="ok", shut=True))["data"] == "ok"


def test_twenty_arguments_are_the_limit(inetd):
    args = " ".join(f"a{i}" for i in range(18))
    inetd.start(f"2030 stream tcp nowait root {PY} py {inetd.script('ids.py')} {args}\n", listen=[("tcp", 2030)])
    argv = inetd.one(**tcp(2030))["data"].splitlines()[0]
    assert argv == "argv:py|" + inetd.script("ids.py") + "|" + args.replace(" ", "|")


def inodes(inetd):
    return {(s[0], s[1], s[2]): s[3] for s in inetd.sockets()}


def test_sighup_keeps_rebinds_closes_and_opens(inetd):
    inetd.start(f"{V4}:2040 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n"
                f"{V4}:2041 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n"
                f"{V4}:2042 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n"
                f"{V4}:2043 dgram udp wait root {PY} py {inetd.script('udpwait.py')}\n",
                listen=[("tcp", 2040), ("tcp", 2041), ("tcp", 2042), ("udp", 2043)])
    before = inodes(inetd)
    # 2040 unchanged but its user; 2041 on another host; 2042 gone; 2043 wait to nowait; 2044 new.
    add_accounts(inetd.ns)
    inetd.conf.write_text(f"{V4}:2040 stream tcp nowait kvsvc {PY} py {inetd.script('ids.py')}\n"
                          f"127.0.0.1:2041 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n"
                          f"{V4}:2043 dgram udp nowait root {PY} py {inetd.script('udpnowait.py')}\n"
                          f"{V4}:2044 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n")
    inetd.proc.send_signal(signal.SIGHUP)
    inetd.wait_listen("tcp", 2044)
    inetd.wait_listen("tcp", 2042, present=False)
    after = inodes(inetd)
    assert after[("tcp", V4, 2040)] == before[("tcp", V4, 2040)], "an unchanged socket was reopened"
    assert after[("udp", V4, 2043)] == before[("udp", V4, 2043)]
    assert ("tcp", V4, 2041) not in after and ("tcp", "127.0.0.1", 2041) in after
    assert inetd.one(**tcp(2040))["data"].splitlines()[1] == "ids:4242 4242 4242,4343"
    assert inetd.one(**tcp(2041, host="127.0.0.1"))["data"].startswith("argv:")
    assert inetd.one(**tcp(2042))["error"] == "ConnectionRefusedError"
    assert inetd.one(**udp(2043, send="n", bind=[V4, 40010]))["data"] == f"peer={V4}:40010:n"
    assert inetd.one(**tcp(2044))["data"].startswith("argv:")
    assert inetd.lines == []


def test_sighup_while_a_wait_server_runs(inetd):
    done = inetd.dir / "done"
    line = f"2045 dgram udp wait root {PY} py {inetd.script('holdudp.py')} {done}\n"
    inetd.start(line, listen=[("udp", 2045)])
    first = inetd.one(**udp(2045, send="a"))["data"]
    assert first.isdigit()
    inetd.conf.write_text(line + "echo stream tcp nowait root internal\n")
    inetd.proc.send_signal(signal.SIGHUP)
    inetd.wait_listen("tcp", 7)
    done.write_text("")
    # Reaped after the reload, the server's socket is watched again.
    second = inetd.one(**udp(2045, send="b"))["data"]
    assert second.isdigit() and second != first
    assert inetd.lines == []


def test_sighup_with_unreadable_file_changes_nothing(inetd):
    inetd.start("echo stream tcp nowait root internal\n", listen=[("tcp", 7)])
    before = inodes(inetd)
    inetd.conf.unlink()
    inetd.proc.send_signal(signal.SIGHUP)
    inetd.wait_message(f"inetd: {inetd.conf}: No such file or directory")
    assert inodes(inetd) == before
    assert inetd.one(**tcp(7, send="still", shut=True))["data"] == "still"


def test_bind_failure_is_reported_and_others_serve(inetd):
    inetd.start("9.9.9.9:echo stream tcp nowait root internal\n"
                "daytime stream tcp nowait root internal\n", listen=[("tcp", 13)])
    inetd.wait_message("inetd: echo/tcp: bind: Cannot assign requested address")
    check_daytime(inetd.one(**tcp(13))["data"])


@pytest.mark.slow
def test_rate_limit_pauses_and_reopens(inetd):
    inetd.start("echo stream tcp nowait.3 root internal\n", listen=[("tcp", 7)])
    for text in ("one", "two"):
        assert inetd.one(**tcp(7, send=text, shut=True))["data"] == text
    paused_at = time.monotonic()
    r = inetd.one(**tcp(7, send="three", shut=True))
    assert r["data"] == ""
    inetd.wait_message("inetd: echo/tcp: too many connections, pausing")
    inetd.wait_listen("tcp", 7, present=False)
    assert inetd.one(**tcp(7))["error"] == "ConnectionRefusedError"
    inetd.wait_listen("tcp", 7, timeout=75)
    assert time.monotonic() - paused_at > 55
    assert inetd.one(**tcp(7, send="back", shut=True))["data"] == "back"


@pytest.mark.slow
def test_bind_failure_is_retried_after_a_minute(inetd):
    holder = inetd.ns.popen(PY, "-c", "import socket, sys, time\n"
                            "s = socket.socket(); s.bind(('0.0.0.0', 2060)); s.listen()\n"
                            "print('held', flush=True); sys.stdin.read()", stdin=subprocess.PIPE)
    assert holder.stdout.readline() == b"held\n"
    inetd.start(f"2060 stream tcp nowait root {PY} py {inetd.script('ids.py')}\n")
    inetd.wait_message("inetd: 2060/tcp: bind: Address already in use")
    freed_at = time.monotonic()
    holder.stdin.close()
    holder.wait(timeout=30)
    inetd.wait_listen("tcp", 2060, timeout=75)
    assert inetd.bound("tcp", 2060)[0][3] != 0 and time.monotonic() - freed_at > 50
    assert inetd.one(**tcp(2060))["data"].startswith("argv:")


def test_default_rate_option(inetd):
    inetd.start("echo stream tcp nowait root internal\n", "-R", "2", listen=[("tcp", 7)])
    assert inetd.one(**tcp(7, send="a", shut=True))["data"] == "a"
    assert inetd.one(**tcp(7, send="b", shut=True))["data"] == ""
    inetd.wait_message("inetd: echo/tcp: too many connections, pausing")


PEER_CONF = (f"echo stream tcp nowait root internal\n"
             f"chargen stream tcp nowait root internal\n"
             f"daytime stream tcp nowait root internal\n"
             f"time dgram udp wait root internal\n"
             f"echo dgram udp wait root internal\n"
             f"2001 stream tcp nowait root {PY} kvargv0 {{ids}} one two\n"
             f"2004 dgram udp wait root {PY} py {{udp}}\n")
PEER_EXCHANGES = [tcp(7, send="same", shut=True), tcp(19, read=74 * 2), tcp(13), udp(37, send="?"),
                  udp(7, send="dgram"), tcp(2001), udp(2004, send="d", bind=[V4, 40020])]


def test_against_openbsd_inetd(inetd, netns_factory, korvane_path, tmp_path):
    peer = Path("/usr/sbin/inetd")
    if not peer.exists():
        pytest.skip("openbsd-inetd is not installed")
    conf = PEER_CONF.format(ids=inetd.script("ids.py"), udp=inetd.script("udpwait.py"))
    ready = [("tcp", 7), ("tcp", 19), ("tcp", 13), ("udp", 37), ("udp", 7), ("tcp", 2001), ("udp", 2004)]
    seen = []
    for program in ([peer, "-i"], None):
        inetd.start(conf, program=program, listen=ready)
        r = inetd.talk(*PEER_EXCHANGES)
        assert all(x["error"] is None for x in r), [(x["error"], x["data"][:40]) for x in r]
        check_daytime(r[2]["data"])
        check_time(r[3]["data"])
        seen.append([r[0]["data"], r[1]["data"][:74 * 2], r[4]["data"], r[5]["data"],
                     r[6]["data"].split(":")[3]])
        assert inetd.stop() == 0 or program
    assert seen[0] == seen[1]


CROWD = """
import os, resource, sys
# Descriptors 3-1023 taken but 900: the first socket gets it, the second one 1024.
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
null = os.open("/dev/null", os.O_RDONLY)
for fd in range(3, 1024):
    if fd not in (900, null):
        os.dup2(null, fd)
if null == 900:
    os.dup2(3, null)
else:
    os.close(null)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_descriptor_beyond_select_limit_is_left_closed(inetd):
    conf = "echo stream tcp nowait root internal\ndaytime stream tcp nowait root internal\n"
    inetd.start(conf, program=[PY, "-c", CROWD, inetd.korvane, "inetd", "-f", "-e"], listen=[("tcp", 7)])
    inetd.wait_message("inetd: daytime/tcp: too many open sockets")
    assert inetd.bound("tcp", 13) == []
    assert inetd.one(**tcp(7, send="low", shut=True))["data"] == "low"


def test_reload_keeps_type_family_and_builtin(inetd):
    inetd.start("echo stream tcp nowait root internal\n", listen=[("tcp", 7)])
    inetd.conf.write_text(f"echo stream tcp nowait root {PY} py {inetd.script('ids.py')}\n"
                          "time stream tcp nowait root internal\n")
    inetd.proc.send_signal(signal.SIGHUP)
    inetd.wait_listen("tcp", 37)
    assert inetd.one(**tcp(7, send="still internal", shut=True))["data"] == "still internal"


def children(pid):
    """(pid, state) of the processes whose parent is pid."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text(errors="replace")
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == pid:
                found.append((int(entry.name), fields[0]))
    return found


def test_children_are_reaped(inetd):
    proc = inetd.start(external_conf(inetd.script) + "echo stream tcp nowait root internal\n",
                       listen=EXTERNAL_READY + [("tcp", 7)])
    assert os.readlink(f"/proc/{proc.pid}/exe") == str(inetd.korvane)
    for _ in range(3):
        inetd.talk(tcp(7, send="z", shut=True), tcp(2001), udp(2005, send="z"))
    deadline = time.monotonic() + 30
    while children(proc.pid):
        assert time.monotonic() < deadline, f"children left: {children(proc.pid)}"
        time.sleep(0.05)
    assert inetd.lines == []


def owner_of(inode):
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                for fd in (entry / "fd").iterdir():
                    if os.readlink(fd) == f"socket:[{inode}]":
                        return int(entry.name)
            except OSError:
                continue
    return None


def test_daemon_mode_and_backlog(inetd, korvane_path):
    conf = inetd.dir / "daemon.conf"
    conf.write_text("echo stream tcp nowait root internal\n")
    r = inetd.ns.run(korvane_path, "inetd", "-q", "7", conf)
    assert (r.status, r.out, r.err) == (0, "", "")
    deadline = time.monotonic() + 30
    while not [s for s in inetd.sockets() if s[:1] == ("tcp",) and s[2] == 7]:
        assert time.monotonic() < deadline, "the daemon never listened"
        time.sleep(0.02)
    inode = [s for s in inetd.sockets() if s[0] == "tcp" and s[2] == 7][0][3]
    pid = owner_of(inode)
    assert pid, "no process holds the socket"
    try:
        assert Path(f"/proc/{pid}/stat").read_text(errors="replace").split(") ")[1].split()[3] == str(pid), "not a session leader"
        ss = inetd.ns.run("ss", "-ltnH", "sport", "= :7")
        if ss.status == 0:
            assert ss.out.split()[2] == "7", ss.out
        inetd.proc = None
        assert inetd.one(**tcp(7, send="daemon", shut=True))["data"] == "daemon"
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while process_state(pid) not in (None, "Z"):  # gone or a zombie: it ended
        assert time.monotonic() < deadline, "the daemon did not end on SIGTERM"
        time.sleep(0.02)


def test_reloads_under_load(inetd):
    proc = inetd.start(external_conf(inetd.script) + "echo stream tcp nowait root internal\n",
                       listen=EXTERNAL_READY + [("tcp", 7)])
    stop = threading.Event()

    def hangups():
        while not stop.is_set():
            proc.send_signal(signal.SIGHUP)
            time.sleep(0.005)
    t = threading.Thread(target=hangups)
    t.start()
    try:
        exchanges = []
        for i in range(60):
            exchanges += [tcp(7, send=f"n{i}", shut=True), udp(2004, send=f"u{i}"), tcp(2001)]
        r = inetd.talk(*exchanges)
    finally:
        stop.set()
        t.join()
    for i in range(60):
        echo, dgram, server = r[3 * i:3 * i + 3]
        assert echo["data"] == f"n{i}", echo
        assert dgram["data"].endswith(f":u{i}"), dgram
        assert server["data"].startswith("argv:"), server
    assert proc.poll() is None
    assert inetd.lines == []


SPOOF = Path(__file__).with_name("udp_spoof.py")
FLOOD = Path(__file__).with_name("udp_flood.py")

SPOOF_CASES = [
    # (source port of the forged datagram, service port, answered)
    (19, 7, False),     # chargen to echo: the two would answer each other for ever
    (7, 19, False),
    (0, 7, False),
    (13, 37, False),    # a built-in's own port, though this inetd does not serve it
    (40000, 7, True),
    (40000, 19, True),
]


@pytest.mark.parametrize("sport,dport,answered", SPOOF_CASES)
def test_datagram_services_answer_no_service_port(inetd, sport, dport, answered):
    inetd.start("echo dgram udp wait root internal\nchargen dgram udp wait root internal\n"
                "time dgram udp wait root internal\n", listen=[("udp", 7), ("udp", 19), ("udp", 37)])
    r = inetd.ns.run(PY, SPOOF, sport, dport, timeout=180)
    assert r.status == 0, r.err
    assert json.loads(r.out) == ([[dport, sport]] if answered else []), r.out


def udp_queue(inetd, port):
    for line in Path(f"/proc/{inetd.ns.holder.pid}/net/udp").read_text().splitlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == port:
            return int(f[4].split(":")[1], 16)
    return 0


def test_signals_are_seen_while_sockets_stay_readable(inetd):
    marker = inetd.dir / "ran"
    inetd.start("discard dgram udp wait root internal\n"
                f"2020 stream tcp nowait root {inetd.script('marker.sh')} m {marker}\n",
                listen=[("udp", 9), ("tcp", 2020)])
    # Two senders of a thousand datagrams a call outpace inetd's one a round: the socket stays
    # readable at every round.
    for _ in range(2):
        inetd.ns.popen(PY, FLOOD, "127.0.0.1", 9)
    deadline = time.monotonic() + 30
    while udp_queue(inetd, 9) == 0:
        assert time.monotonic() < deadline, "the flood never queued a datagram"
        time.sleep(0.01)
    assert inetd.one(**tcp(2020, timeout=20))["data"] == "ran\n"
    deadline = time.monotonic() + 30
    while children(inetd.proc.pid) or not marker.exists():
        assert time.monotonic() < deadline, f"a server's end went unseen: children {children(inetd.proc.pid)}"
        time.sleep(0.02)
    deadline = time.monotonic() + 30
    while udp_queue(inetd, 9) == 0:
        assert time.monotonic() < deadline, "the flood stopped: the test would show nothing"
        time.sleep(0.01)
    inetd.proc.send_signal(signal.SIGTERM)
    try:
        assert inetd.proc.wait(timeout=30) == 0
    except subprocess.TimeoutExpired:
        pytest.fail("inetd did not end on SIGTERM while its socket stayed readable")
