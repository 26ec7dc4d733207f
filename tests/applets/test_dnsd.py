"""dnsd queried by dig and by raw packets, in a network namespace of the test's own."""
import shutil
import struct
import sys
from pathlib import Path

import pytest

PROBE = Path(__file__).with_name("dns_probe.py")
TABLE = "host.example.com 10.0.0.1\nother.example.com 10.0.0.2  # comment\n"


class Dnsd:
    def __init__(self, netns, korvane, tmp_path):
        self.ns, self.korvane, self.dir = netns, korvane, tmp_path

    def start(self, table=TABLE, *options, port=5300):
        conf = self.dir / f"dnsd{port}.conf"
        conf.write_text(table)
        proc = self.ns.popen(self.korvane, "dnsd", "-c", conf, "-p", port, *options)
        self.messages = []
        while True:
            line = proc.stderr.readline().decode()
            assert line, "dnsd ended before it was ready"
            self.messages.append(line)
            if "accepting UDP packets on" in line:
                return proc

    def dig(self, *args, port=5300, server="127.0.0.1"):
        if not shutil.which("dig"):
            pytest.skip("bind9-dnsutils' dig is not installed")
        return self.ns.run("dig", f"@{server}", "-p", str(port), "+tries=1", "+time=10", "+noadflag", *args)

    def probe(self, *packets, port=5300, server="127.0.0.1"):
        r = self.ns.run(sys.executable, PROBE, server, str(port), *[p.hex() for p in packets])
        assert r.status == 0, r.err
        return [line.split() for line in r.out.splitlines()]


@pytest.fixture
def dnsd(netns, korvane_path, tmp_path):
    return Dnsd(netns, korvane_path, tmp_path)


def query(name, qtype=1, flags=0x0100, qd=1, qclass=1, ident=0x1234):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"
    return struct.pack(">HHHHHH", ident, flags, qd, 0, 0, 0) + labels + struct.pack(">HH", qtype, qclass)


DIG_CASES = [
    # (dig arguments, status, flags, answer line)
    (["Host.Example.COM", "A"], "NOERROR", "qr aa rd", "Host.Example.COM. 120 IN A 10.0.0.1"),
    (["other.example.com"], "NOERROR", "qr aa rd", "other.example.com. 120 IN A 10.0.0.2"),
    (["-x", "10.0.0.2"], "NOERROR", "qr aa rd", "2.0.0.10.in-addr.arpa. 120 IN PTR other.example.com."),
    (["nothing.example.com"], "NXDOMAIN", "qr aa rd", None),
    (["-x", "10.0.0.9"], "NXDOMAIN", "qr aa rd", None),
    (["2.0.0.10.IN-ADDR.Arpa.", "PTR"], "NOERROR", "qr aa rd", "2.0.0.10.IN-ADDR.Arpa. 120 IN PTR other.example.com."),
    # A reverse name matches only as the whole query name.
    (["2.0.0.10.in-addr.arpa.evil.example.", "PTR"], "NXDOMAIN", "qr aa rd", None),
    (["2.0.0.10.evil.example.", "PTR"], "NXDOMAIN", "qr aa rd", None),
    (["2.0.0.10.", "PTR"], "NXDOMAIN", "qr aa rd", None),
    (["2.0.0.10.in-addr.", "PTR"], "NXDOMAIN", "qr aa rd", None),
    (["host.example.com", "AAAA"], "NOTIMP", "qr rd", None),
    (["host.example.com", "MX", "+norecurse"], "NOTIMP", "qr", None),
    (["host.example.com", "A", "-c", "CH"], "NOTIMP", "qr rd", None),
]


@pytest.mark.parametrize("args,status,flags,answer", DIG_CASES)
def test_dig(dnsd, args, status, flags, answer):
    dnsd.start()
    r = dnsd.dig(*args, "+noall", "+comments", "+answer", "+question")
    assert r.status == 0, r.err
    assert f"status: {status}" in r.out
    assert f"flags: {flags};" in r.out
    assert "QUERY: 1, ANSWER: %d, AUTHORITY: 0, ADDITIONAL: 0" % (1 if answer else 0) in r.out
    answers = [" ".join(l.split()) for l in r.out.splitlines() if l and not l.startswith(";")]
    assert answers == ([answer] if answer else [])


def test_wildcard_ttl_and_silence(dnsd):
    dnsd.start("exact.example.com 10.1.1.1\n* 10.9.9.9\n", "-t", "3600", "-s")
    r = dnsd.dig("anything.at.all", "+short")
    assert r.out.split() == ["10.9.9.9"]
    r = dnsd.dig("EXACT.example.com", "+noall", "+answer")
    assert r.out.split() == ["EXACT.example.com.", "3600", "IN", "A", "10.1.1.1"]
    # the wildcard answers no reverse query; -s sends no error replies
    assert dnsd.probe(query("9.9.9.10.in-addr.arpa", 12), query("x.example", 28)) == [["none"], ["none"]]
    assert dnsd.dig("-x", "10.1.1.1", "+short").out.split() == ["exact.example.com."]


def test_reply_comes_from_the_queried_address(dnsd):
    dnsd.start()
    for server in ("127.0.0.5", "127.0.0.1"):
        (source, reply), = dnsd.probe(query("host.example.com"), server=server)
        assert source == server
        assert bytes.fromhex(reply)[-4:] == bytes([10, 0, 0, 1])


def test_answer_bytes(dnsd):
    dnsd.start()
    q = query("host.example.com", ident=0xbeef)
    (_, reply), = dnsd.probe(q)
    assert bytes.fromhex(reply) == (struct.pack(">HHHHHH", 0xbeef, 0x8500, 1, 1, 0, 0) + q[12:] + q[12:]
                                    + struct.pack(">IH", 120, 4) + bytes([10, 0, 0, 1]))


FLAG_CASES = [
    # (query flags, name, type, reply flags): QR, AA and the query's RD and opcode; TC, RA, Z, AD and
    # CD never come back
    (0x0100, "host.example.com", 1, 0x8500),
    (0x0000, "host.example.com", 1, 0x8400),
    (0x03f0, "host.example.com", 1, 0x8500),     # TC RD RA Z AD CD
    (0x02b0, "host.example.com", 1, 0x8400),     # TC RA AD CD, no RD
    (0x0160, "nothing.example.com", 1, 0x8503),  # RD Z AD, a name that is not there
    (0x0220, "host.example.com", 28, 0x8004),    # TC AD, a type not served
    (0x0920, "host.example.com", 1, 0x8904),     # opcode 1 with RD and AD
]


@pytest.mark.parametrize("flags,name,qtype,want", FLAG_CASES, ids=[f"{c[0]:04x}-{c[2]}" for c in FLAG_CASES])
def test_reply_flags(dnsd, flags, name, qtype, want):
    dnsd.start()
    (_, reply), = dnsd.probe(query(name, qtype, flags=flags))
    assert struct.unpack(">H", bytes.fromhex(reply)[2:4])[0] == want, reply


def test_dig_sees_no_echoed_flags(dnsd):
    dnsd.start()
    r = dnsd.dig("host.example.com", "+adflag", "+cdflag", "+noall", "+comments")
    assert r.status == 0, r.err
    assert "flags: qr aa rd;" in r.out


MALFORMED = [
    b"\x12\x34\x01\x00\x00",                                      # shorter than a header
    query("host.example.com") + b"\0" * 600,                        # longer than 512
    query("host.example.com", qd=0),                                # no question
    query("host.example.com", flags=0x8100),                        # a response
    query("host.example.com")[:-6],                                 # labels past the end
    query("host.example.com")[:-2],                                 # class past the end
    struct.pack(">HHHHHH", 1, 0x100, 1, 0, 0, 0) + b"\xc0\x0c\0\1\0\1",  # compression loop
    struct.pack(">HHHHHH", 1, 0x100, 1, 0, 0, 0) + b"\x40" + b"a" * 64 + b"\0\0\1\0\1",  # label of 64
]


@pytest.mark.parametrize("packet", MALFORMED, ids=["short", "long", "noquestion", "response", "labels", "class",
                                                   "loop", "label64"])
def test_malformed_packets_get_nothing(dnsd, packet):
    proc = dnsd.start()
    replies = dnsd.probe(packet, query("host.example.com"))
    assert replies[0] == ["none"]
    assert bytes.fromhex(replies[1][1])[-4:] == bytes([10, 0, 0, 1])
    assert proc.poll() is None


def test_table_errors(dnsd):
    table = ("good.example 10.0.0.1\nbad.example 10.0.0.300\n" + "a" * 64 + ".example 10.0.0.3\n"
             + ".".join(["abcdefghi"] * 26) + " 10.0.0.4\nempty..label 10.0.0.5\nlast.example 10.0.0.6\n")
    dnsd.start(table, "-v")
    errors = [m.strip() for m in dnsd.messages if "error at line" in m]
    assert errors == [f"dnsd: error at line {n}, skipping" for n in (2, 3, 4, 5)]
    assert "dnsd: name:last.example, ip:10.0.0.6\n" in dnsd.messages
    assert dnsd.dig("last.example", "+short").out.split() == ["10.0.0.6"]


SPOOF = Path(__file__).with_name("udp_spoof.py")


@pytest.mark.parametrize("sport,answered", [(19, False), (7, False), (13, False), (37, False), (0, False),
                                            (53, True), (40000, True)])
def test_no_answer_to_senders_that_answer_everything(dnsd, sport, answered):
    dnsd.start()
    r = dnsd.ns.run(sys.executable, SPOOF, sport, 5300, query("host.example.com").hex(), timeout=60)
    assert r.status == 0, r.err
    assert __import__("json").loads(r.out) == ([[5300, sport]] if answered else []), r.out
