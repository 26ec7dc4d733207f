"""traceroute and traceroute6 over a client, two forwarding routers and a server, against the
traceroute package where they agree."""
import re
import shutil
import subprocess

import pytest

SERVER4, SERVER6 = "10.38.3.2", "fd38:3::2"
HOP_LINE = re.compile(r"(?P<hop>[ \d]\d)(?P<rest>.*)")


def trace(chain, korvane_path, *args, applet="traceroute", user=False, timeout=60):
    return chain.client.run(korvane_path, applet, *args, user=user, timeout=timeout)


def hops(out):
    """[(hop, [(name, address)...], stars)] of each hop line."""
    result = []
    for line in out.splitlines()[1:]:
        m = HOP_LINE.fullmatch(line)
        assert m, line
        rest = m["rest"]
        result.append((int(m["hop"]), re.findall(r"  (\S+) \((\S+)\)", rest), rest.count("  *")))
    return result


def need_peer():
    if not shutil.which("traceroute") or "Butskoy" not in subprocess.run(
            ["traceroute", "-V"], capture_output=True, text=True).stderr:
        pytest.skip("the traceroute package is not installed")


PEER_CASES = [
    ([SERVER4], ["-w", "1"]),
    (["-n", SERVER4], ["-n", "-w", "1"]),
    (["-q", "1", "-f", "2", SERVER4], ["-q", "1", "-f", "2", "-w", "1"]),
    (["-m", "2", SERVER4], ["-m", "2", "-w", "1"]),
    (["server"], ["-w", "1"]),
    (["-6", SERVER6], ["-6", "-w", "1"]),
    (["-n", "-6", SERVER6], ["-6", "-n", "-w", "1"]),
]


@pytest.mark.parametrize("mine,theirs", PEER_CASES, ids=[" ".join(c[0]) for c in PEER_CASES])
def test_hops_agree_with_the_traceroute_package(net_chain, korvane_path, mine, theirs):
    need_peer()
    r = trace(net_chain, korvane_path, *mine)
    assert r.status == 0, r.err
    peer = net_chain.client.run("traceroute", *theirs, mine[-1])
    assert peer.status == 0, peer.err
    assert hops(r.out) == hops(peer.out)


def test_line_layout_and_the_stop_at_the_destination(net_chain, korvane_path):
    r = trace(net_chain, korvane_path, SERVER4)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == f"traceroute to {SERVER4} ({SERVER4}), 30 hops max, 38 byte packets"
    names = ["r1 \\(10\\.38\\.1\\.2\\)", "r2 \\(10\\.38\\.2\\.2\\)", "server \\(10\\.38\\.3\\.2\\)"]
    assert len(lines) == 4
    for n, (line, name) in enumerate(zip(lines[1:], names), 1):
        assert re.fullmatch(rf" {n}  {name}(  \d+\.\d\d\d ms){{3}}", line), line
    r = trace(net_chain, korvane_path, SERVER6, applet="traceroute6")
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == f"traceroute to {SERVER6} ({SERVER6}), 30 hops max, 16 byte packets"
    assert re.fullmatch(r" 3  server-6 \(fd38:3::2\)(  \d+\.\d\d\d ms){3}", lines[-1]) and len(lines) == 4


def test_answer_ttls_with_l(net_chain, korvane_path):
    r = trace(net_chain, korvane_path, "-l", "-n", "-q", "1", SERVER4)
    assert r.status == 0, r.err
    ttls = [re.search(r" ms \((\d+)\)$", line).group(1) for line in r.out.splitlines()[1:]]
    assert ttls == ["64", "63", "62"]


# (route set on r2, target, IPv6, the annotation ending hop 2)
UNREACHABLE_CASES = [
    ("unreachable 10.38.5.0/24", "10.38.5.1", False, "!H"),
    ("prohibit 10.38.6.0/24", "10.38.6.1", False, "!A"),
    (None, "10.38.4.1", False, "!N"),
    ("unreachable fd38:5::/64", "fd38:5::1", True, "!N"),
    ("prohibit fd38:6::/64", "fd38:6::1", True, "!S"),
]


@pytest.mark.parametrize("route,target,ipv6,mark", UNREACHABLE_CASES, ids=[c[1] + c[3] for c in UNREACHABLE_CASES])
def test_unreachable_answers_are_annotated_and_end_the_trace(net_chain, korvane_path, route, target, ipv6, mark):
    family = ["-6"] if ipv6 else []
    prefix = target.rsplit(":" if ipv6 else ".", 1)[0] + (":/64" if ipv6 else ".0/24")
    net_chain.r1.ip(*family, "route", "add", prefix, "via", "fd38:2::2" if ipv6 else "10.38.2.2")
    if route:
        net_chain.r2.ip(*family, "route", "add", *route.split())
    r = trace(net_chain, korvane_path, *family, "-n", "-w", "2", target)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert len(lines) == 3, r.out
    assert re.fullmatch(rf" 2  {'fd38:2::2' if ipv6 else '10.38.2.2'}(  \d+\.\d\d\d ms {mark}){{3}}", lines[2])


def test_blackhole_and_silence_print_stars(net_chain, korvane_path):
    net_chain.r2.ip("route", "add", "blackhole", f"{SERVER4}/32")
    r = trace(net_chain, korvane_path, "-n", "-q", "2", "-w", "1", "-m", "3", SERVER4)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert re.fullmatch(r" 1  10\.38\.1\.2(  \d+\.\d\d\d ms){2}", lines[1])
    assert lines[2:] == [" 2  *  *", " 3  *  *"]


def test_a_smaller_mtu_behind_a_router(net_chain, korvane_path):
    net_chain.r2.ip("link", "set", "kvb", "mtu", "1280")
    net_chain.server.ip("link", "set", "kvs", "mtu", "1280")
    r = trace(net_chain, korvane_path, "-n", "-q", "1", SERVER4, "1400")
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0].endswith(", 30 hops max, 1400 byte packets")
    # r2 answers hop 2 itself and refuses to forward the third probe
    assert re.fullmatch(r" 2  10\.38\.2\.2  \d+\.\d\d\d ms", lines[2]), r.out
    assert re.fullmatch(r" 3  10\.38\.2\.2  \d+\.\d\d\d ms !F-1280", lines[3]), r.out
    assert len(lines) == 4


DONT_FRAGMENT_CASES = [
    # (target, packet length, hop lines after the header): r2 and the server have an MTU of 1280
    (SERVER4, "1400", [r" 1  10\.38\.1\.2( +\d+\.\d\d\d ms){3}", r" 2  10\.38\.2\.2( +\d+\.\d\d\d ms){3}",
                       r" 3  10\.38\.2\.2( +\d+\.\d\d\d ms !F-1280){3}"]),
    ("fd38:3::2", "1400", [r" 1  fd38:1::2( +\d+\.\d\d\d ms){3}", r" 2  fd38:2::2( +\d+\.\d\d\d ms){3}",
                           r" 3  fd38:2::2( +\d+\.\d\d\d ms !F-1280){3}"]),
    # larger than the client's own link: refused before it leaves
    (SERVER4, "2000", [r" 1( +\d+\.\d\d\d ms !F-1500){3}"]),
]


@pytest.mark.parametrize("target,length,lines", DONT_FRAGMENT_CASES, ids=["router", "router6", "local"])
def test_dont_fragment(net_chain, korvane_path, target, length, lines):
    net_chain.r2.ip("link", "set", "kvb", "mtu", "1280")
    net_chain.server.ip("link", "set", "kvs", "mtu", "1280")
    args = ["-n", "-F", "-q", "3", "-w", "2", "-m", "4", target, length]
    r = trace(net_chain, korvane_path, *args)
    assert (r.status, r.err) == (0, "")
    got = r.out.splitlines()[1:]
    assert len(got) == len(lines) and all(re.fullmatch(w, g) for w, g in zip(lines, got)), r.out
    if length != "2000":
        # the peer marks each refused probe the same way, hop for hop
        need_peer()
        peer = net_chain.client.run("traceroute", *args)

        def marks(out):
            return [(line.split()[:2], re.findall(r"!F-\d+", line)) for line in out.splitlines()[1:]]
        assert marks(r.out) == marks(peer.out), peer.out


LISTENER = """
import socket, sys
s = socket.socket(socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(20)
print("ready", flush=True)
data = s.recv(65536)
print(data.hex(), flush=True)
"""


# (options, listening address and port, payload that must arrive)
PROBE_CASES = [
    (["-q", "1", "-f", "3", "-p", "40000"], SERVER4, 40001, "0103" + "00" * 8),
    (["-q", "1", "-f", "3", "-p", "40000", "-m", "3", "-w", "1", SERVER4, "40"], SERVER4, 40001,
     "0103" + "00" * 10),
]


@pytest.mark.parametrize("args,address,port,payload", PROBE_CASES, ids=["default", "length 40"])
def test_probe_port_and_payload(net_chain, korvane_path, args, address, port, payload):
    listener = net_chain.server.popen("python3", "-c", LISTENER, address, str(port), text=True)
    assert listener.stdout.readline() == "ready\n", listener.stderr.read()
    if args[-1] != "40":
        args = args + ["-m", "3", "-w", "1", address]
    r = trace(net_chain, korvane_path, "-n", *args)
    assert r.status == 0, r.err
    # the listener takes the probe, so no port-unreachable answer comes
    assert r.out.splitlines()[1] == " 3  *"
    assert listener.stdout.readline().strip() == payload


def test_ipv6_probe_carries_identifier_and_sequence(net_chain, korvane_path):
    listener = net_chain.server.popen("python3", "-c", LISTENER, SERVER6, "40000", text=True)
    assert listener.stdout.readline() == "ready\n", listener.stderr.read()
    r = trace(net_chain, korvane_path, "-n", "-q", "1", "-f", "3", "-m", "3", "-w", "1", "-p", "40000", SERVER6,
              "24", applet="traceroute6")
    assert r.status == 0, r.err
    data = bytes.fromhex(listener.stdout.readline().strip())
    assert len(data) == 24 and data[4:8] == b"\0\0\0\1" and data[8:] == bytes(16)
    assert int.from_bytes(data[:4], "big") != 0


def test_source_address_needs_the_real_root(net_chain, korvane_path, suid_korvane):
    r = trace(net_chain, korvane_path, "-n", "-q", "1", "-s", "10.38.1.1", SERVER4)
    assert r.status == 0, r.err
    assert r.out.startswith(f"traceroute to {SERVER4} ({SERVER4}) from 10.38.1.1, 30 hops max")
    assert len(r.out.splitlines()) == 4
    r = net_chain.client.run(suid_korvane, "traceroute", "-s", "10.38.1.1", SERVER4, user=True)
    assert (r.status, r.out, r.err) == (1, "", "traceroute: you must be root\n")
    r = net_chain.client.run(suid_korvane, "traceroute", "-n", "-q", "1", SERVER4, user=True)
    assert r.status == 0 and len(r.out.splitlines()) == 4, r.err
    r = net_chain.client.run(korvane_path, "traceroute", "-n", SERVER4, user=True)
    assert r.status == 1 and "permission denied (are you root?)" in r.err


RANGE_CASES = [
    (["-f", "5", "-m", "3", SERVER4], "number 5 is not in 1..3 range"),
    ([SERVER4, "20"], "number 20 is not in 38..32768 range"),
    ([SERVER4, "32769"], "number 32769 is not in 38..32768 range"),
    (["-q", "0", SERVER4], "number 0 is not in 1..2147483647 range"),
    (["-w", "0", SERVER4], "number 0 is not in 1..86400 range"),
    (["-m", "256", SERVER4], "number 256 is not in 1..255 range"),
    (["-t", "256", SERVER4], "number 256 is not in 0..255 range"),
    (["-z", "3600001", SERVER4], "number 3600001 is not in 0..3600000 range"),
    (["-6", SERVER6, "15"], "number 15 is not in 16..32768 range"),
]


@pytest.mark.parametrize("args,message", RANGE_CASES, ids=[" ".join(c[0]) for c in RANGE_CASES])
def test_range_errors(net_chain, korvane_path, args, message):
    r = trace(net_chain, korvane_path, *args)
    assert (r.status, r.out) == (1, "")
    assert r.err == f"traceroute: {message}\n"


def test_usage_and_unknown_host(net_chain, korvane_path):
    r = trace(net_chain, korvane_path)
    assert r.status == 1 and "Usage: traceroute" in r.err
    r = trace(net_chain, korvane_path, "no-such-host.invalid")
    assert r.status == 1 and r.out == "" and "no-such-host.invalid" in r.err


FAKE_ERROR = """
import socket, struct, sys
keep = int(sys.argv[1])
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("fd38:3::2", 40000))
raw = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
s.settimeout(20)
print("ready", flush=True)
data, peer = s.recvfrom(65536)
ip6 = struct.pack("!IHBB", 6 << 28, 8 + len(data), 17, 3) + socket.inet_pton(socket.AF_INET6, peer[0]) \\
    + socket.inet_pton(socket.AF_INET6, "fd38:3::2")
udp = struct.pack("!HHHH", peer[1], 40000, 8 + len(data), 0)
# port unreachable quoting the probe cut after `keep` payload bytes
raw.sendto(bytes([1, 4, 0, 0, 0, 0, 0, 0]) + ip6 + udp + data[:keep], (peer[0], 0))
print("sent", flush=True)
"""


@pytest.mark.parametrize("keep,line", [(8, r" 3  fd38:3::2  \d+\.\d\d\d ms"), (7, r" 3  \*"), (0, r" 3  \*")],
                         ids=["whole", "7 bytes", "no payload"])
def test_ipv6_answers_match_only_on_bytes_that_arrived(net_chain, korvane_path, keep, line):
    fake = net_chain.server.popen("python3", "-c", FAKE_ERROR, str(keep), text=True)
    assert fake.stdout.readline() == "ready\n", fake.stderr.read()
    r = trace(net_chain, korvane_path, "-n", "-q", "1", "-f", "3", "-m", "3", "-w", "2", "-p", "40000", SERVER6,
              applet="traceroute6")
    assert fake.stdout.readline() == "sent\n", fake.stderr.read()
    assert r.status == 0, r.err
    assert re.fullmatch(line, r.out.splitlines()[1]), r.out


def test_a_set_user_id_run_drops_every_id_before_probing(net_chain, korvane_path, suid_korvane):
    # a silent address keeps it waiting; the header is printed only after the drop
    proc = net_chain.client.popen(suid_korvane, "traceroute", "-n", "-q", "1", "-w", "10", "-m", "1", "10.38.1.9",
                                  user=True, text=True)
    try:
        assert proc.stdout.readline().startswith("traceroute to 10.38.1.9"), proc.stderr.read()
        status = open(f"/proc/{proc.pid}/status", errors="replace").read()
        ids = {line.split(":")[0]: line.split()[1:] for line in status.splitlines() if line[:4] in ("Uid:", "Gid:")}
        assert "traceroute" in open(f"/proc/{proc.pid}/cmdline", errors="replace").read()
        assert ids == {"Uid": ["65534"] * 4, "Gid": ["65534"] * 4}
    finally:
        proc.kill()
        proc.wait(timeout=30)


def test_tos_reaches_the_destination(net_chain, korvane_path):
    listener = net_chain.server.popen("python3", "-c", LISTENER.replace(
        "s.settimeout(20)", "s.settimeout(20)\ns.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)").replace(
        "data = s.recv(65536)", "data, anc, _, _ = s.recvmsg(65536, 64)\ndata = anc[0][2]"), SERVER4, "40001",
        text=True)
    assert listener.stdout.readline() == "ready\n", listener.stderr.read()
    r = trace(net_chain, korvane_path, "-n", "-q", "1", "-f", "3", "-m", "3", "-w", "1", "-p", "40000", "-t", "40",
              SERVER4)
    assert r.status == 0, r.err
    assert listener.stdout.readline().strip() == "28"


# (arguments, the hop lines after the header)
OPTION_CASES = [
    (["-r", "10.38.1.2"], [r" 1  10\.38\.1\.2(  \d+\.\d\d\d ms){3}"]),
    (["-i", "kvc", SERVER4], [r" 1  10\.38\.1\.2.*", r" 2  10\.38\.2\.2.*", r" 3  10\.38\.3\.2.*"]),
    (["-6", "-i", "kvc", SERVER6], [r" 1  fd38:1::2.*", r" 2  fd38:2::2.*", r" 3  fd38:3::2.*"]),
    (["-z", "20", "-F", "-I", "-d", "-v", "-x", "10.38.1.2"], [r" 1  10\.38\.1\.2(  \d+\.\d\d\d ms){3}"]),
    (["-4", "-s", "10.38.1.1", "-i", "kvc", "10.38.2.2"], [r" 1  10\.38\.1\.2.*", r" 2  10\.38\.2\.2.*"]),
]


@pytest.mark.parametrize("args,lines", OPTION_CASES, ids=[" ".join(c[0]) for c in OPTION_CASES])
def test_options(net_chain, korvane_path, args, lines):
    r = trace(net_chain, korvane_path, "-n", "-w", "2", *args)
    assert r.status == 0, r.err
    hop_lines = r.out.splitlines()[1:]
    assert len(hop_lines) == len(lines), r.out
    for line, pattern in zip(hop_lines, lines):
        assert re.fullmatch(pattern, line), r.out


def test_a_send_the_kernel_refuses_is_reported(net_chain, korvane_path):
    # -r: no gateway may be used, so the far host cannot be reached at all
    r = trace(net_chain, korvane_path, "-r", "-n", "-q", "2", "-m", "1", "-w", "1", SERVER4)
    assert (r.status, r.err) == (0, "")
    # the report is an informational line of the output, between the hop number and its star
    assert r.out.splitlines()[1:] == [" 1sent 10 octets, ret=-1", "  *sent 10 octets, ret=-1", "  *"]


FAKE_ERROR4 = """
import socket, struct, sys
keep = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.38.3.2", 40001))
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(20)
print("ready", flush=True)
data, peer = s.recvfrom(65536)
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(data), 0, 0, 3, 17, 0, socket.inet_aton(peer[0]),
                 socket.inet_aton("10.38.3.2"))
udp = struct.pack("!HHHH", peer[1], 40001, 8 + len(data), 0) + data
body = bytes([3, 3, 0, 0, 0, 0, 0, 0]) + ip + udp[:keep]
words = sum(struct.unpack("!%dH" % (len(body) // 2), body[:len(body) // 2 * 2])) + (body[-1] << 8 if len(body) % 2 else 0)
while words >> 16:
    words = (words & 0xffff) + (words >> 16)
body = body[:2] + struct.pack("!H", ~words & 0xffff) + body[4:]
# port unreachable quoting the probe's IP header and `keep` bytes after it
raw.sendto(body, (peer[0], 0))
print("sent", flush=True)
"""


@pytest.mark.parametrize("keep,line", [(8, r" 3  10\.38\.3\.2  \d+\.\d\d\d ms"), (4, r" 3  10\.38\.3\.2  \d+\.\d\d\d ms"),
                                       (3, r" 3  \*"), (0, r" 3  \*")],
                         ids=["whole", "up to the port", "port cut", "no UDP header"])
def test_ipv4_answers_match_only_on_bytes_that_arrived(net_chain, korvane_path, keep, line):
    fake = net_chain.server.popen("python3", "-c", FAKE_ERROR4, str(keep), text=True)
    assert fake.stdout.readline() == "ready\n", fake.stderr.read()
    r = trace(net_chain, korvane_path, "-n", "-q", "1", "-f", "3", "-m", "3", "-w", "2", "-p", "40000", SERVER4)
    assert fake.stdout.readline() == "sent\n", fake.stderr.read()
    assert r.status == 0, r.err
    assert re.fullmatch(line, r.out.splitlines()[1]), r.out
