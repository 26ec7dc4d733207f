"""ping and ping6 between two namespaces joined by a veth pair, against iputils-ping."""
import os
import re
import select
import shutil
import signal
import subprocess
import time

import pytest

from kvtest import await_until, process_state, read_to_end, run_process, signal_at_first


@pytest.fixture
def link(netns_factory):
    """client (10.1.0.1, fd01::1 on kvc) and server (10.1.0.2, fd01::2 on kvs)."""
    client, server = netns_factory(), netns_factory()
    client.ip("link", "add", "kvc", "type", "veth", "peer", "name", "kvs")
    client.ip("link", "set", "kvs", "netns", str(server.holder.pid))
    for ns, dev, n in ((client, "kvc", 1), (server, "kvs", 2)):
        ns.run("sysctl", "-qw", "net.ipv4.icmp_ratemask=0", "net.ipv6.icmp.ratelimit=0")
        ns.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.accept_dad=0")
        ns.ip("addr", "add", f"10.1.0.{n}/24", "dev", dev)
        ns.ip("addr", "add", f"fd01::{n}/64", "nodad", "dev", dev)
        ns.ip("link", "set", dev, "up")
    deadline = time.monotonic() + 30
    while not any(a["local"].startswith("fe80") and not a.get("tentative")
                  for a in server.state("addr", "show", "dev", "kvs")[0]["addr_info"]):
        assert time.monotonic() < deadline, "the server's link-local address never came"
        time.sleep(0.05)
    server.lladdr = [a["local"] for a in server.state("addr", "show", "dev", "kvs")[0]["addr_info"]
                     if a["local"].startswith("fe80")][0]
    client.server = server
    return client


def kvping(ns, korvane_path, *args, applet="ping", timeout=30, user=False):
    return ns.run(korvane_path, applet, *args, timeout=timeout, user=user)


def summary(out):
    m = re.search(r"(\d+) packets transmitted, (\d+) (?:packets )?received", out)
    assert m, out
    return int(m.group(1)), int(m.group(2))


PEER_CASES = [
    ["-c", "2", "10.1.0.2"],
    ["-c", "2", "-s", "1000", "10.1.0.2"],
    ["-c", "1", "-t", "3", "10.1.0.2"],
    ["-c", "1", "-W", "1", "10.1.0.9"],
    ["-c", "2", "-I", "kvc", "10.1.0.2"],
    ["-c", "1", "-6", "fd01::2"],
]


@pytest.mark.parametrize("args", PEER_CASES, ids=[" ".join(c) for c in PEER_CASES])
def test_counts_and_status_agree_with_iputils(link, korvane_path, args):
    if not shutil.which("ping") or "iputils" not in link.run("ping", "-V").out:
        pytest.skip("iputils-ping is not installed")
    mine = kvping(link, korvane_path, *args)
    theirs = link.run("ping", *args, timeout=30)
    assert mine.status == theirs.status, (mine.out, mine.err)
    assert summary(mine.out) == summary(theirs.out)


def test_reply_lines_and_round_trip(link, korvane_path):
    r = kvping(link, korvane_path, "-c", "3", "10.1.0.2")
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == "PING 10.1.0.2 (10.1.0.2): 56 data bytes"
    for seq in range(3):
        assert re.fullmatch(rf"64 bytes from 10\.1\.0\.2: seq={seq} ttl=64 time=\d+\.\d\d\d ms", lines[1 + seq])
    assert lines[4:7] == ["", "--- 10.1.0.2 ping statistics ---",
                          "3 packets transmitted, 3 packets received, 0% packet loss"]
    m = re.fullmatch(r"round-trip min/avg/max = (\d+\.\d+)/(\d+\.\d+)/(\d+\.\d+) ms", lines[7])
    lo, avg, hi = map(float, m.groups())
    assert lo <= avg <= hi
    assert len(lines) == 8


def test_tiny_packets_have_no_times(link, korvane_path):
    r = kvping(link, korvane_path, "-c", "2", "-s", "2", "10.1.0.2")
    assert r.status == 0, r.err
    assert "PING 10.1.0.2 (10.1.0.2): 2 data bytes" in r.out
    assert r.out.count("10 bytes from 10.1.0.2: seq=") == 2
    assert "time=" not in r.out and "round-trip" not in r.out
    r = kvping(link, korvane_path, "-c", "1", "-s", "0", "10.1.0.2")
    assert r.status == 0 and "8 bytes from 10.1.0.2: seq=0 ttl=64\n" in r.out


def test_quiet_prints_only_the_summary(link, korvane_path):
    r = kvping(link, korvane_path, "-q", "-c", "2", "10.1.0.2")
    assert r.status == 0
    assert "bytes from" not in r.out and "2 packets received" in r.out


def test_silent_host_waits_the_timeout_and_fails(link, korvane_path):
    start = time.monotonic()
    r = kvping(link, korvane_path, "-c", "1", "-W", "2", "10.1.0.9")
    took = time.monotonic() - start
    assert r.status == 1
    assert "1 packets transmitted, 0 packets received, 100% packet loss" in r.out
    assert "round-trip" not in r.out
    assert took >= 1.9


def test_deadline_with_count_keeps_sending_while_replies_are_dropped(link, korvane_path):
    if not shutil.which("nft"):
        pytest.skip("nftables' nft is not installed")
    server = link.server
    r = server.run("nft", "-f", "-", stdin="table ip kvt {\n chain kvin {\n  type filter hook input priority 0;\n"
                   "  icmp type echo-request drop\n }\n}\n")
    assert r.status == 0, r.err
    r = kvping(link, korvane_path, "-c", "2", "-w", "3", "10.1.0.2")
    assert r.status == 1
    sent, got = summary(r.out)
    assert got == 0 and sent == 3
    assert "100% packet loss" in r.out


def test_deadline_ends_with_the_replies_counted(link, korvane_path):
    r = kvping(link, korvane_path, "-w", "2", "10.1.0.2")
    assert r.status == 0
    sent, got = summary(r.out)
    assert sent == 2 and got == 2


def test_interrupt_prints_the_summary(link, korvane_path):
    proc = link.popen(korvane_path, "ping", "10.1.0.2")
    seen = b""
    deadline = time.monotonic() + 30
    while b"seq=1 " not in seen:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.1, deadline - time.monotonic()))
        assert ready and time.monotonic() < deadline, f"no second reply: {seen!r}"
        seen += os.read(proc.stdout.fileno(), 4096)  # nothing left in a buffer for communicate()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    text = (seen + out).decode()
    assert proc.returncode == 0, err
    sent, got = summary(text)
    assert got >= 2 and sent >= got
    assert "--- 10.1.0.2 ping statistics ---" in text and "round-trip" in text


# A Ctrl-C that strace delivers as ping enters a call: the first line's write, the first echo's
# send, the first wait; each round a new run (KORVANE_INTERRUPT_ROUNDS of them).
ROUNDS = int(os.environ.get("KORVANE_INTERRUPT_ROUNDS", "20"))


@pytest.mark.parametrize("applet,host", [("ping", "10.1.0.2"), ("ping6", "fd01::2")])
@pytest.mark.parametrize("call", ["write", "sendto", "/^ppoll"], ids=["write", "sendto", "ppoll"])
def test_interrupt_at_any_call_prints_the_summary(link, korvane_path, call, applet, host):
    argv = link.argv([*signal_at_first(call, signal.SIGINT), korvane_path, applet, host])
    failed = []
    for _ in range(ROUNDS):
        r = run_process(argv, timeout=30)
        try:
            assert r.out.startswith(f"PING {host} ({host}): 56 data bytes\n"), (r.out, r.err)
            assert f"--- {host} ping statistics ---" in r.out, (r.out, r.err)
            sent, got = summary(r.out)
            assert sent == 1 and got <= sent, r.out
            assert r.status == (0 if got else 1), r.err
        except AssertionError as e:
            failed.append(str(e))
    assert not failed, f"{len(failed)} of {ROUNDS} rounds lost the summary; the first: {failed[0]}"



def test_source_by_interface_and_address(link, korvane_path):
    r = kvping(link, korvane_path, "-c", "1", "-I", "10.1.0.1", "10.1.0.2")
    assert r.status == 0
    assert r.out.startswith("PING 10.1.0.2 (10.1.0.2) from 10.1.0.1: 56 data bytes\n")
    r = kvping(link, korvane_path, "-c", "1", "-I", "lo", "-W", "1", "10.1.0.2")
    assert r.status == 1  # bound to lo, the request never leaves


def test_ping6_global_and_link_local(link, korvane_path):
    r = kvping(link, korvane_path, "-c", "1", "fd01::2", applet="ping6")
    assert r.status == 0, r.err
    assert re.search(r"^64 bytes from fd01::2: seq=0 ttl=64 time=", r.out, re.M)
    ll = link.server.lladdr
    for args in (["-c", "1", f"{ll}%kvc"], ["-c", "1", "-I", "kvc", ll]):
        r = kvping(link, korvane_path, *args, applet="ping6")
        assert r.status == 0, (args, r.err)
        assert f"64 bytes from {ll}: seq=0" in r.out


ERROR_CASES = [
    (["-q", "-v", "10.1.0.2"], "Usage: ping"),
    ([], "Usage: ping"),
    (["10.1.0.2", "10.1.0.3"], "Usage: ping"),
    (["-t", "0", "10.1.0.2"], "ping: number 0 is not in 1..255 range"),
    (["-t", "300", "10.1.0.2"], "ping: number 300 is not in 1..255 range"),
    (["-c", "x", "10.1.0.2"], "ping: "),
    (["-s", "70000", "10.1.0.2"], "ping: "),
    (["-I", "nosuch", "10.1.0.2"], "ping: "),
    (["no.such.host.invalid"], "ping: "),
]


@pytest.mark.parametrize("args,message", ERROR_CASES, ids=[" ".join(c[0]) or "none" for c in ERROR_CASES])
def test_usage_and_resolution_errors(link, korvane_path, args, message):
    r = kvping(link, korvane_path, *args)
    assert r.status == 1 and "bytes from" not in r.out
    assert message in r.err


def test_ordinary_user_needs_the_set_user_id_copy(link, korvane_path, suid_korvane):
    r = kvping(link, korvane_path, "-c", "1", "10.1.0.2", user=True)
    assert r.status == 1
    assert r.err == "ping: permission denied (are you root?)\n"
    proc = link.popen(suid_korvane, "ping", "-c", "3", "10.1.0.2", user=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    assert ready, "ping printed nothing"
    first = proc.stdout.readline()
    assert first.startswith(b"PING "), proc.stderr.read()
    # nsenter and setpriv exec: the pid is ping's; the socket is open before the first line
    ids = [ln.split()[1:] for ln in open(f"/proc/{proc.pid}/status", errors="replace").read().splitlines()
           if ln.startswith(("Uid:", "Gid:"))]
    assert ids == [["65534"] * 4, ["65534"] * 4]
    out, err = read_to_end(proc)
    assert proc.returncode == 0, err
    assert b"3 packets received" in first + out


CHECKSUM = """
def checksum(b):
    if len(b) % 2:
        b += b"\\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
"""

FAKE_HOST = CHECKSUM + """
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
print("ready", flush=True)
while True:
    pkt, addr = s.recvfrom(70000)
    icmp = pkt[(pkt[0] & 15) * 4:]
    if icmp[0] != 8:
        continue
    # short: the reply without its data (the kernel passes no ICMP message under 8 bytes)
    reply = bytearray(icmp if sys.argv[1] == "dup" else icmp[:8])
    reply[0] = 0
    reply[2:4] = b"\\0\\0"
    reply[2:4] = struct.pack("!H", checksum(bytes(reply)))
    s.sendto(reply, addr)
    if sys.argv[1] == "dup":
        s.sendto(reply, addr)
"""


@pytest.fixture
def fake_host(link, tmp_path):
    """The server's kernel stops answering; a raw socket answers as the test's mode says."""
    server = link.server
    r = server.run("sysctl", "-w", "net.ipv4.icmp_echo_ignore_all=1")
    assert r.status == 0, r.err
    script = tmp_path / "fake.py"
    script.write_text(FAKE_HOST)

    def start(mode):
        proc = server.popen("python3", script, mode)
        ready, _, _ = select.select([proc.stdout], [], [], 30)
        assert ready and proc.stdout.readline() == b"ready\n", "the fake host never started"
    return start


def test_duplicates_are_marked_and_counted_apart(link, korvane_path, fake_host):
    fake_host("dup")
    r = kvping(link, korvane_path, "-c", "2", "10.1.0.2")
    assert r.status == 0, r.err
    lines = [ln for ln in r.out.splitlines() if "bytes from" in ln]
    assert re.fullmatch(r"64 bytes from 10\.1\.0\.2: seq=0 ttl=64 time=\S+ ms", lines[0])
    assert re.fullmatch(r"64 bytes from 10\.1\.0\.2: seq=0 ttl=64 time=\S+ ms \(DUP!\)", lines[1])
    assert lines[2].startswith("64 bytes from 10.1.0.2: seq=1 ") and "DUP" not in lines[2]
    assert "2 packets transmitted, 2 packets received, 1 duplicates, 0% packet loss" in r.out
    times = [float(re.search(r"time=(\S+) ms", ln).group(1)) for ln in lines]
    avg = float(re.search(r"min/avg/max = [\d.]+/([\d.]+)/", r.out).group(1))
    # the average divides by replies and duplicates together
    assert abs(avg - sum(times) / len(times)) < 0.002


def test_reply_without_its_stamp_is_not_timed(link, korvane_path, fake_host):
    fake_host("short")
    # requests carry a stamp (4 data bytes); the replies stop after the sequence number
    r = kvping(link, korvane_path, "-c", "2", "-s", "4", "10.1.0.2")
    assert r.status == 0, r.err
    lines = [ln for ln in r.out.splitlines() if "bytes from" in ln]
    assert lines == ["8 bytes from 10.1.0.2: seq=0 ttl=64", "8 bytes from 10.1.0.2: seq=1 ttl=64"]
    assert "2 packets transmitted, 2 packets received, 0% packet loss" in r.out
    assert "round-trip" not in r.out


def test_ttl_reaches_the_wire(link, korvane_path):
    if not shutil.which("nft"):
        pytest.skip("nftables' nft is not installed")
    # the server answers only requests that arrive with TTL 3
    r = link.server.run("nft", "-f", "-", stdin="table ip kvt {\n chain kvin {\n  type filter hook input priority 0;\n"
                        "  icmp type echo-request ip ttl != 3 drop\n }\n}\n")
    assert r.status == 0, r.err
    r = kvping(link, korvane_path, "-c", "1", "-t", "3", "10.1.0.2")
    assert r.status == 0 and "1 packets received" in r.out
    r = kvping(link, korvane_path, "-c", "1", "-W", "1", "10.1.0.2")
    assert r.status == 1 and "0 packets received" in r.out


FLOOD_HOST = CHECKSUM + """
import socket, struct, sys
v6 = sys.argv[1] == "6"
if v6:
    s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    request, reply = 128, 129
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    request, reply = 8, 0
print("ready", flush=True)
while True:
    pkt, addr = s.recvfrom(70000)
    icmp = bytearray(pkt if v6 else pkt[(pkt[0] & 15) * 4:])
    if icmp[0] == request:
        break
print("request", flush=True)
sys.stdin.readline()
def send(msg):
    msg[0] = reply
    msg[2:4] = b"\\0\\0"
    if not v6:
        msg[2:4] = struct.pack("!H", checksum(bytes(msg)))
    s.sendto(bytes(msg), addr)
ident = icmp[4:6]
# other instances' replies, far more than a small queue holds, then ours
for n in range(400):
    other = bytearray(icmp)
    other[4:6] = struct.pack("!H", (struct.unpack("!H", ident)[0] + 1 + n % 1000) & 0xffff)
    send(other)
send(bytearray(icmp))
print("sent", flush=True)
"""


def echo_replies_in(ns, v6):
    """Echo replies the namespace's stack has taken in: each has passed the raw sockets first."""
    if v6:
        text = ns.run("cat", "/proc/net/snmp6").out
        return int(re.search(r"^Icmp6InEchoReplies\s+(\d+)", text, re.M).group(1))
    lines = [ln.split() for ln in ns.run("cat", "/proc/net/snmp").out.splitlines() if ln.startswith("Icmp:")]
    return int(lines[1][lines[0].index("InEchoReps")])


@pytest.mark.parametrize("v6", [False, True], ids=["ping", "ping6"])
def test_other_instances_replies_never_crowd_out_ours(link, korvane_path, tmp_path, v6):
    server = link.server
    r = server.run("sysctl", "-w", "net.ipv6.icmp.echo_ignore_all=1" if v6 else "net.ipv4.icmp_echo_ignore_all=1")
    assert r.status == 0, r.err
    script = tmp_path / "flood.py"
    script.write_text(FLOOD_HOST)
    flood = server.popen("python3", script, "6" if v6 else "4", stdin=subprocess.PIPE)

    def await_line(want):
        ready, _, _ = select.select([flood.stdout], [], [], 20)
        assert ready, f"the flooding host never said {want!r}"
        assert flood.stdout.readline() == want, flood.stderr.read()
    await_line(b"ready\n")
    before = echo_replies_in(link, v6)
    proc = link.popen(korvane_path, "ping6" if v6 else "ping", "-c", "1", "-W", "20", "-s", "1000",
                      "fd01::2" if v6 else "10.1.0.2")
    await_line(b"request\n")
    # ping holds still while the replies queue up, as one that is not scheduled would
    proc.send_signal(signal.SIGSTOP)
    def stopped():
        state = process_state(proc.pid)
        assert state not in (None, "Z"), f"ping ended before it was stopped: {proc.communicate()}"
        return state == "T"
    await_until(stopped, what="ping to stop")
    flood.stdin.write(b"go\n")
    flood.stdin.flush()
    await_line(b"sent\n")
    await_until(lambda: echo_replies_in(link, v6) >= before + 401, what="all the replies to arrive")
    proc.send_signal(signal.SIGCONT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, (out, err)
    assert b"1 packets transmitted, 1 packets received, 0% packet loss" in out
    assert out.count(b"bytes from") == 1
