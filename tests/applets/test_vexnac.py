"""vexnac over a veth pair between two namespaces of the test: against dnsmasq, and against a
server of hand-built frames (dhcp_peer.py) for short leases, NAKs, ARP conflicts and bad replies."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from kvtest import pid_in, signal_at_first

PEER = Path(__file__).with_name("dhcp_peer.py")
SCRIPT = Path(__file__).resolve().parents[2] / "netservices" / "default.script"
STUB = """#!/usr/bin/python3
import json, os, sys, time
fds = []
for fd in range(64):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
with open("/proc/self/environ", "rb") as f:
    env = [e.decode() for e in f.read().split(b"\\0") if e]
rec = {"t": time.monotonic(), "argv": sys.argv[1:], "fds": fds,
       "env": [e for e in env if e.split("=")[0] not in ("PATH", "KV_CHAIN", "RESOLV_CONF")]}
with open(%r, "a") as f:
    f.write(json.dumps(rec) + "\\n")
if os.environ.get("KV_CHAIN"):
    os.execv(os.environ["KV_CHAIN"], [os.environ["KV_CHAIN"]] + sys.argv[1:])
"""
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}


def wait_for(what, predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def records(path):
    try:
        lines = Path(path).read_text().splitlines()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in lines if line.strip()]


def v4addrs(ns, dev="kvc"):
    return [a for link in ns.state("-4", "addr", "show", "dev", dev) for a in link.get("addr_info", [])]


def options_of(hexdata):
    sys.path.insert(0, str(PEER.parent))
    import dhcp_peer
    return dhcp_peer.options_of(bytes.fromhex(hexdata))


class Setup:
    """client namespace with kvc, server namespace with kvs (10.77.0.1/24), a stub event script
    logging to events.log and helpers to start peers and the client."""

    def __init__(self, netns_factory, tmp_path, korvane):
        self.tmp, self.korvane = tmp_path, korvane
        self.client, self.server = netns_factory(), netns_factory()
        self.client.ip("link", "add", "kvc", "type", "veth", "peer", "name", "kvs")
        self.client.ip("link", "set", "kvs", "netns", str(self.server.holder.pid))
        self.server.ip("addr", "add", "10.77.0.1/24", "dev", "kvs")
        self.server.ip("link", "set", "kvs", "up")
        self.client.ip("link", "set", "kvc", "up")
        self.mac = bytes.fromhex(self.client.state("link", "show", "kvc")[0]["address"].replace(":", ""))
        self.events = tmp_path / "events.log"
        self.stub = tmp_path / "stub.py"
        self.stub.write_text(STUB % str(self.events))
        self.stub.chmod(0o755)
        self.wire = tmp_path / "wire.log"

    def _peer(self, *args):
        proc = self.server.popen(sys.executable, PEER, *args, stdout=subprocess.DEVNULL)
        wait_for("the peer to start", lambda: any(r.get("ready") for r in records(self.wire)))
        return proc

    def sniff(self):
        return self._peer("sniff", "kvs", self.wire)

    def fake(self, **scenario):
        sc = {"iface": "kvs", "server": "10.77.0.1", "ip": "10.77.0.50", "lease": 60}
        sc.update(scenario)
        path = self.tmp / "scenario.json"
        path.write_text(json.dumps(sc))
        return self._peer("serve", path, self.wire)

    def dnsmasq(self, *options, lease="2m"):
        self.leases = self.tmp / "dnsmasq.leases"
        return self.server.popen("dnsmasq", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts",
                                 "--user=root", "--keep-in-foreground", "--interface=kvs", "--bind-interfaces",
                                 f"--dhcp-range=10.77.0.50,10.77.0.50,255.255.255.0,{lease}",
                                 f"--dhcp-leasefile={self.leases}", f"--pid-file={self.tmp / 'dnsmasq.pid'}",
                                 *options)

    def vexnac(self, *args, script=None, env=None, prefix=()):
        self.out = open(self.tmp / "vexnac.out", "wb")
        self.err_path = self.tmp / "vexnac.err"
        err = open(self.err_path, "wb")
        proc = self.client.popen(*prefix, self.korvane, "vexnac", "-i", "kvc", "-s", script or self.stub, *args,
                                 stdout=self.out, stderr=err, env=env or ENV)
        err.close()
        return proc

    def err(self):
        return self.err_path.read_text()

    def event_args(self):
        return [r["argv"][0] for r in records(self.events)]

    def wait_event(self, name, count=1, timeout=20):
        return wait_for(f"event {name} #{count} (got {self.event_args()})",
                        lambda: [r for r in records(self.events) if r["argv"][0] == name][count - 1:], timeout)[0]

    def sent(self, msg_type=None):
        out = []
        for r in records(self.wire):
            if "dhcp" in r:
                r["opts"] = options_of(r["dhcp"])
                if msg_type is None or r["opts"].get(53, b"\0")[0] == msg_type:
                    out.append(r)
        return out

    def wait_sent(self, msg_type, count=1, timeout=20):
        return wait_for(f"client message type {msg_type} #{count}", lambda: self.sent(msg_type)[count - 1:],
                        timeout)[0]


@pytest.fixture
def dhcp(netns_factory, tmp_path, korvane_path):
    s = Setup(netns_factory, tmp_path, korvane_path)
    yield s
    if hasattr(s, "out"):
        s.out.close()


def need_dnsmasq():
    if not shutil.which("dnsmasq"):
        pytest.skip("dnsmasq is not installed (scripts/deps adds dnsmasq-base)")


def stop(proc, sig=signal.SIGTERM):
    proc.send_signal(sig)
    return proc.wait(timeout=20)


# ---- against dnsmasq ----

def test_bound_environment_in_table_order_and_only_std_fds(dhcp):
    need_dnsmasq()
    dhcp.dnsmasq("--dhcp-option=option:dns-server,10.77.0.1,10.77.0.2", "--dhcp-option=option:domain-name,example.test",
                 "--dhcp-option=option:ntp-server,10.77.0.3", "--dhcp-option=option:router,10.77.0.1,10.77.0.4")
    proc = dhcp.vexnac("-f", "-q")
    assert proc.wait(timeout=30) == 0, dhcp.err()
    events = records(dhcp.events)
    assert [e["argv"] for e in events] == [["deconfig"], ["bound"]]
    assert events[0]["env"] == ["interface=kvc"]
    assert events[1]["env"] == [
        "interface=kvc", "ip=10.77.0.50", "siaddr=10.77.0.1", "subnet=255.255.255.0", "mask=24",
        "router=10.77.0.1 10.77.0.4", "dns=10.77.0.1 10.77.0.2", "domain=example.test", "broadcast=10.77.0.255",
        "ntpsrv=10.77.0.3", "lease=120", "serverid=10.77.0.1", "opt53=05", "opt58=0000003c", "opt59=00000069"]
    assert all(e["fds"] == [0, 1, 2] for e in events)
    out = (dhcp.tmp / "vexnac.out").read_text()
    assert "Sending discover...\nSending select for 10.77.0.50...\nLease of 10.77.0.50 obtained, lease time 120\n" \
        in out + dhcp.err()
    assert "10.77.0.50" in dhcp.leases.read_text()


def test_default_script_configures_and_release_deconfigures(dhcp, link_dir):
    need_dnsmasq()
    resolv = dhcp.tmp / "resolv.conf"
    resolv.write_text("nameserver 192.0.2.99\n")
    dhcp.dnsmasq("--dhcp-option=option:dns-server,10.77.0.1,10.77.0.2", "--dhcp-option=option:domain-name,example.test",
                 "--dhcp-option=option:router,10.77.0.1,10.77.0.4",
                 "--dhcp-option=option:classless-static-route,192.168.5.0/24,10.77.0.1")
    pidfile = dhcp.tmp / "vexnac.pid"
    # The script runs korvane's own ip, as on the systems it is made for.
    proc = dhcp.vexnac("-f", "-O", "staticroutes", "-p", pidfile, script=SCRIPT,
                       env={"PATH": f"{link_dir}:{ENV['PATH']}", "RESOLV_CONF": str(resolv)})
    wait_for("the address", lambda: v4addrs(dhcp.client))
    assert pid_in(pidfile) == proc.pid
    addr = v4addrs(dhcp.client)
    assert [(a["local"], a["prefixlen"], a.get("broadcast")) for a in addr] == [("10.77.0.50", 24, "10.77.0.255")]
    routes = wait_for("the routes", lambda: [r for r in dhcp.client.state("-4", "route", "show")
                                             if r["dst"] != "10.77.0.0/24"][2:] and
                      dhcp.client.state("-4", "route", "show"))
    got = sorted((r["dst"], r.get("gateway"), r.get("metric", 0)) for r in routes if r["dst"] != "10.77.0.0/24")
    assert got == [("192.168.5.0/24", "10.77.0.1", 0), ("default", "10.77.0.1", 0), ("default", "10.77.0.4", 1)]
    assert wait_for("resolv.conf", lambda: "search" in resolv.read_text() and resolv.read_text()) == \
        "search example.test\nnameserver 10.77.0.1\nnameserver 10.77.0.2\n"
    assert not list(dhcp.tmp.glob("resolv.conf.*"))
    proc.send_signal(signal.SIGUSR2)
    wait_for("the lease to go", lambda: "10.77.0.50" not in dhcp.leases.read_text())
    wait_for("the address to go", lambda: not v4addrs(dhcp.client))
    assert stop(proc) == 0
    assert not pidfile.exists()
    out = (dhcp.tmp / "vexnac.out").read_text()
    assert "Unicasting a release of 10.77.0.50 to 10.77.0.1\nSending release...\n" in out
    assert "Entering released state\n" in out


def hold_closes(pid):
    """strace on pid, each close(2) held back a second: a reply that comes meanwhile must not
    be lost with a socket the client closes."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    tracer = subprocess.Popen(["strace", "-qq", "-o", "/dev/null", "-e", "trace=close",
                               "-e", "inject=close:delay_enter=1000000", "-p", str(pid)])

    def traced():
        with open(f"/proc/{pid}/status", errors="replace") as f:
            return any(line.split() == ["TracerPid:", str(tracer.pid)] for line in f)
    wait_for("strace to attach", traced)
    return tracer


# -A 20 renews by broadcast at once, -A 100 by unicast first; no retry is needed for either, and
# the wait outlasts the client's own retry (half of 100 s), so a lost reply shows as a second try.
@pytest.mark.parametrize("tryagain,unicast", [(20, False), (100, True)])
def test_renew_on_sigusr1(dhcp, tryagain, unicast):
    need_dnsmasq()
    dhcp.dnsmasq(lease="10m")
    dhcp.sniff()
    proc = dhcp.vexnac("-f", "-A", str(tryagain))
    dhcp.wait_event("bound")
    dhcp.client.ip("addr", "add", "10.77.0.50/24", "dev", "kvc")  # as a script would
    tracer = hold_closes(proc.pid)
    try:
        proc.send_signal(signal.SIGUSR1)
        renew = dhcp.wait_event("renew", timeout=90)
    finally:
        tracer.terminate()
        tracer.wait(timeout=20)
    assert "ip=10.77.0.50" in renew["env"]
    renews = [r for r in dhcp.sent(3) if bytes.fromhex(r["dhcp"])[12:16] == bytes([10, 77, 0, 50])]  # ciaddr
    assert len(renews) == 1, [(r["src"], r["dst"]) for r in renews]
    assert 50 not in renews[0]["opts"] and 54 not in renews[0]["opts"]
    if unicast:
        assert (renews[0]["src"], renews[0]["dst"]) == ("10.77.0.50", "10.77.0.1")
    else:
        assert (renews[0]["src"], renews[0]["dst"]) == ("0.0.0.0", "255.255.255.255")
    assert stop(proc) == 0


def test_sigterm_as_the_pid_file_is_written(dhcp):
    pidfile = dhcp.tmp / "vexnac.pid"
    proc = dhcp.vexnac("-f", "-p", pidfile, prefix=signal_at_first("write", signal.SIGTERM))
    assert proc.wait(timeout=30) == 0, dhcp.err()
    assert "Received SIGTERM\n" in (dhcp.tmp / "vexnac.out").read_text() + dhcp.err()
    assert not pidfile.exists()


def test_release_at_exit_with_R(dhcp):
    need_dnsmasq()
    dhcp.dnsmasq()
    dhcp.sniff()
    proc = dhcp.vexnac("-f", "-R")
    dhcp.wait_event("bound")
    dhcp.client.ip("addr", "add", "10.77.0.50/24", "dev", "kvc")
    assert stop(proc) == 0
    release = dhcp.wait_sent(7)
    assert (release["src"], release["dst"]) == ("10.77.0.50", "10.77.0.1")
    assert release["opts"][54] == bytes([10, 77, 0, 1])
    assert dhcp.event_args() == ["deconfig", "bound", "deconfig"]
    wait_for("the lease to go", lambda: "10.77.0.50" not in dhcp.leases.read_text())


def test_quit_with_release_and_backgrounding_after_lease(dhcp):
    need_dnsmasq()
    dhcp.dnsmasq()
    dhcp.sniff()
    pidfile = dhcp.tmp / "vexnac.pid"
    proc = dhcp.vexnac("-p", pidfile)
    assert proc.wait(timeout=30) == 0  # went to the background after the lease
    dhcp.wait_event("bound")
    child = wait_for("the new pid", lambda: (pid := pid_in(pidfile)) not in (None, proc.pid) and pid)
    os.kill(child, signal.SIGTERM)
    wait_for("the pid file to go", lambda: not pidfile.exists())
    assert dhcp.sent(7) == []
    # The release goes out from the leased address: the real script configures it.
    proc = dhcp.vexnac("-f", "-q", "-R", env=dict(ENV, KV_CHAIN=str(SCRIPT), RESOLV_CONF=str(dhcp.tmp / "resolv")))
    assert proc.wait(timeout=30) == 0
    assert dhcp.event_args()[-3:] == ["deconfig", "bound", "deconfig"]
    release = dhcp.wait_sent(7)
    assert (release["src"], release["dst"]) == ("10.77.0.50", "10.77.0.1")
    assert v4addrs(dhcp.client) == []


# ---- no server ----

def test_now_gives_up_and_background_goes_on(dhcp):
    dhcp.sniff()
    pidfile = dhcp.tmp / "vexnac.pid"
    proc = dhcp.vexnac("-n", "-T", "1", "-t", "2", "-p", pidfile)
    assert proc.wait(timeout=30) == 1
    assert dhcp.event_args() == ["deconfig", "leasefail"]
    assert len(dhcp.sent(1)) == 2
    assert "No lease, failing" in (dhcp.tmp / "vexnac.out").read_text() + dhcp.err()
    assert not pidfile.exists()
    proc = dhcp.vexnac("-b", "-T", "1", "-t", "1", "-A", "1", "-p", pidfile)
    assert proc.wait(timeout=30) == 0
    child = wait_for("the new pid", lambda: (pid := pid_in(pidfile)) not in (None, proc.pid) and pid)
    dhcp.wait_event("leasefail", 3)  # one of -n's run, then two in the background
    os.kill(child, signal.SIGTERM)
    wait_for("the pid file to go", lambda: not pidfile.exists())
    # -b with -n: to the background at the first failure, gone at the second
    failures, discovers = dhcp.event_args().count("leasefail"), len(dhcp.sent(1))
    proc = dhcp.vexnac("-b", "-n", "-T", "1", "-t", "1", "-A", "1", "-p", pidfile)
    assert proc.wait(timeout=30) == 0
    wait_for("the new pid", lambda: pid_in(pidfile) not in (None, proc.pid))
    wait_for("the pid file to go", lambda: not pidfile.exists())
    assert dhcp.event_args().count("leasefail") == failures + 2
    assert len(dhcp.sent(1)) == discovers + 2


def default_discover(mac):
    options = (bytes([53, 1, 1, 61, 7, 1]) + mac + bytes([57, 2, 2, 0x40, 55, 7, 1, 3, 6, 12, 15, 28, 42, 60, 12])
               + b"vexna 1.20.2" + b"\xff")
    return bytes([1, 1, 6, 0]) + bytes(24) + mac + bytes(10) + bytes(192) + b"\x63\x82\x53\x63" + options


OPTION_CASES = [
    ([], {}),
    (["-C"], {61: None}),
    (["-x", "61:0102"], {61: b"\x01\x02"}),
    (["-x", "0x3d:01:02", "-C"], {61: b"\x01\x02"}),
    (["-V", ""], {60: None}),
    (["-V", "box"], {60: b"box"}),
    (["-F", "h.example"], {81: b"\x01\x00\x00h.example"}),
    (["-o"], {55: None}),
    (["-o", "-O", "dns"], {55: b"\x06"}),
    (["-O", "lease", "-O", "33", "-O", "250"], {55: bytes([1, 3, 6, 12, 15, 28, 33, 42, 51])}),
    (["-r", "10.77.0.9"], {50: bytes([10, 77, 0, 9])}),
    (["-x", "hostname:box", "-x", "mtu:1400", "-x", "dns:10.0.0.1,10.0.0.2"],
     {12: b"box", 26: b"\x05\x78", 6: bytes([10, 0, 0, 1, 10, 0, 0, 2])}),
    (["-H", "oldname"], {12: b"oldname"}),
]


def test_options_on_the_wire(dhcp):
    dhcp.sniff()
    for args, expect in OPTION_CASES:
        before = len(dhcp.sent(1))
        proc = dhcp.vexnac("-n", "-T", "1", "-t", "1", *args)
        assert proc.wait(timeout=30) == 1, args
        sent = dhcp.wait_sent(1, before + 1)
        msg = bytes.fromhex(sent["dhcp"])
        assert sent["ip_total"] == 28 + len(msg) and sent["udp_sum"] != 0
        assert (sent["src"], sent["dst"], sent["sport"]) == ("0.0.0.0", "255.255.255.255", 68)
        if not args:
            assert msg[:4] + msg[10:] == default_discover(dhcp.mac)[:4] + default_discover(dhcp.mac)[10:]
            assert msg[8:10] == b"\0\0"
            continue
        opts = options_of(sent["dhcp"])
        want = options_of(default_discover(dhcp.mac).hex())
        for code, value in expect.items():
            if value is None:
                want.pop(code, None)
            else:
                want[code] = value
        assert opts == want, args
        assert msg[10:12] == b"\0\0"
    err = dhcp.err()
    assert "option -h NAME is deprecated, use -x hostname:NAME" in err
    proc = dhcp.vexnac("-n", "-B", "-T", "1", "-t", "1")
    assert proc.wait(timeout=30) == 1
    assert bytes.fromhex(dhcp.sent(1)[-1]["dhcp"])[10:12] == b"\x80\x00"
    count = len(dhcp.sent())
    proc = dhcp.vexnac("-n", "-r", "nonsense")
    assert proc.wait(timeout=30) == 1
    assert "nonsense" in dhcp.err()
    assert len(dhcp.sent()) == count


# ---- against the fake server ----

def test_short_lease_renewed_near_half_time(dhcp):
    dhcp.fake(lease=10, renew=["ack"])
    proc = dhcp.vexnac("-f")
    bound = dhcp.wait_event("bound")
    renew = dhcp.wait_event("renew", timeout=20)
    assert 7 <= renew["t"] - bound["t"] <= 10
    assert "lease=16" not in renew["env"] and "lease=10" in renew["env"]
    assert "Lease of 10.77.0.50 obtained, lease time 16" in (dhcp.tmp / "vexnac.out").read_text() + dhcp.err()
    assert stop(proc) == 0


def test_short_lease_lost_after_rebinding(dhcp):
    dhcp.fake(lease=10)
    proc = dhcp.vexnac("-f")
    bound = dhcp.wait_event("bound")
    lost = dhcp.wait_event("deconfig", 2, timeout=25)
    assert 14 <= lost["t"] - bound["t"] <= 17.5
    renewals = [r for r in dhcp.sent(3) if 50 not in r["opts"]]
    assert [r["dst"] for r in renewals] == ["255.255.255.255"] * 4
    offsets = [round(r["t"] - bound["t"]) for r in renewals]
    assert all(abs(a - b) <= 1 for a, b in zip(offsets, [8, 12, 14, 15])), offsets
    dhcp.wait_sent(1, 2)  # a DISCOVER at once
    assert "Lease lost, entering init state" in (dhcp.tmp / "vexnac.out").read_text() + dhcp.err()
    assert stop(proc) == 0


def test_nak_while_requesting(dhcp):
    dhcp.fake(select="nak")
    proc = dhcp.vexnac("-f")
    nak = dhcp.wait_event("nak")
    assert "opt53=06" in nak["env"]
    second = dhcp.wait_sent(1, 2)
    assert second["t"] - nak["t"] >= 2.9
    assert dhcp.event_args()[:2] == ["deconfig", "nak"]
    assert "deconfig" not in dhcp.event_args()[1:]
    assert stop(proc) == 0


def test_nak_in_renewal(dhcp):
    dhcp.fake(lease=16, renew=["nak"])
    proc = dhcp.vexnac("-f")
    dhcp.wait_event("bound")
    nak = dhcp.wait_event("nak", timeout=20)
    dhcp.wait_event("bound", 2, timeout=20)
    assert dhcp.event_args() == ["deconfig", "bound", "nak", "deconfig", "bound"]
    discovers = dhcp.sent(1)
    assert discovers[1]["t"] - nak["t"] >= 2.9
    assert stop(proc) == 0


@pytest.mark.parametrize("conflict", [True, False])
def test_arp_probe_of_acknowledged_address(dhcp, conflict):
    dhcp.fake(arp=conflict)
    proc = dhcp.vexnac("-f", "-a", "-A", "1")
    if conflict:
        decline = dhcp.wait_sent(4)
        assert decline["opts"][50] == bytes([10, 77, 0, 50])
        assert decline["opts"][54] == bytes([10, 77, 0, 1])
        dhcp.wait_sent(1, 2)
        assert "bound" not in dhcp.event_args()
        assert "Offered address is in use (got ARP reply), declining" in \
            (dhcp.tmp / "vexnac.out").read_text() + dhcp.err()
    else:
        bound = dhcp.wait_event("bound")
        probes = [r for r in records(dhcp.wire) if r.get("arp") == "10.77.0.50"]
        assert probes and probes[0]["sender"] == "0.0.0.0"
        assert bound["t"] - probes[0]["t"] >= 1.9  # nobody answered within 2 s
        assert dhcp.sent(4) == []
    assert stop(proc) == 0


def test_bad_replies_are_ignored(dhcp):
    dhcp.fake(bad_first=True)
    proc = dhcp.vexnac("-f")
    bound = dhcp.wait_event("bound")
    assert "ip=10.77.0.50" in bound["env"]
    selects = [r for r in dhcp.sent(3) if 50 in r["opts"]]
    assert [r["opts"][50] for r in selects] == [bytes([10, 77, 0, 50])]
    assert proc.poll() is None
    err = dhcp.err() + (dhcp.tmp / "vexnac.out").read_text()
    for message in ("no message type option, ignoring packet", "no server ID, ignoring packet",
                    "Packet with bad magic, ignoring", "bad packet, malformed option field"):
        assert message in err
    assert stop(proc) == 0


@pytest.mark.parametrize("lease,seconds,message", [(None, 3600, "no lease time with ACK, using 1 hour lease"),
                                                   (5, 16, None), (0xffffffff, 0x0fffffff, None)])
def test_lease_time_bounds(dhcp, lease, seconds, message):
    dhcp.fake(lease=lease)
    proc = dhcp.vexnac("-f", "-q")
    assert proc.wait(timeout=30) == 0
    assert (message in dhcp.err()) if message else ("lease" not in dhcp.err())
    assert f"Lease of 10.77.0.50 obtained, lease time {seconds}\n" in (dhcp.tmp / "vexnac.out").read_text()


def test_unanswered_requests_wait_tryagain(dhcp):
    dhcp.fake(select="ignore")
    proc = dhcp.vexnac("-f", "-T", "1", "-t", "2", "-A", "3")
    fail = dhcp.wait_event("leasefail")
    selects = [r for r in dhcp.sent(3) if 50 in r["opts"]]
    assert len(selects) == 2
    discover = dhcp.wait_sent(1, 2)
    assert discover["t"] - fail["t"] >= 2.9
    assert stop(proc) == 0


def test_second_release_and_renew_after_it(dhcp):
    dhcp.fake()
    proc = dhcp.vexnac("-f")
    dhcp.wait_event("bound")
    dhcp.client.ip("addr", "add", "10.77.0.50/24", "dev", "kvc")
    proc.send_signal(signal.SIGUSR2)
    dhcp.wait_sent(7)
    dhcp.wait_event("deconfig", 2)
    out = dhcp.tmp / "vexnac.out"
    wait_for("the released state", lambda: "Entering released state" in out.read_text())
    proc.send_signal(signal.SIGUSR2)
    wait_for("the second released state", lambda: out.read_text().count("Entering released state") == 2)
    assert len(dhcp.sent(7)) == 1 and dhcp.event_args() == ["deconfig", "bound", "deconfig"]
    proc.send_signal(signal.SIGUSR1)
    dhcp.wait_event("bound", 2)
    assert len(dhcp.sent(1)) == 2
    assert stop(proc) == 0
