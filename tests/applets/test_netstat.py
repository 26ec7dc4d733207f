"""netstat's socket lists against net-tools, on sockets the test opens in its own namespace."""
import re
import select
import shutil
import subprocess
import textwrap

import pytest

SOCKETS = textwrap.dedent("""
    import socket, sys, os
    d = sys.argv[1]
    keep = []
    def add(s):
        keep.append(s)
        return s
    l = add(socket.socket()); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.1", 22)); l.listen()
    c = add(socket.create_connection(("127.0.0.1", 22))); add(l.accept()[0])
    add(socket.socket(socket.AF_INET6)).bind(("::", 8080)); keep[-1].listen()
    u = add(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)); u.bind(("127.0.0.1", 5353))
    u.connect(("127.0.0.1", 53))
    add(socket.socket(socket.AF_INET, socket.SOCK_DGRAM)).bind(("0.0.0.0", 6000))
    add(socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
    x = add(socket.socket(socket.AF_UNIX)); x.bind(d + "/srv.sock"); x.listen()
    y = add(socket.socket(socket.AF_UNIX)); y.bind("\\0kvabstract"); y.listen()
    add(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)).bind(d + "/ctl\\x01x")
    add(socket.socket(socket.AF_UNIX)).connect(d + "/srv.sock")
    add(x.accept()[0])
    print(c.getsockname()[1], flush=True)
    sys.stdin.read()
""")


@pytest.fixture
def sockets(netns, tmp_path):
    script = tmp_path / "sockets.py"
    script.write_text(SOCKETS)
    proc = netns.popen("python3", script, tmp_path, stdin=subprocess.PIPE)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    assert ready, "the socket holder never got ready"
    port = proc.stdout.readline().strip().decode()
    assert port.isdigit(), proc.stderr.read().decode()
    return {"dir": str(tmp_path), "port": port}


def kvnetstat(netns, korvane_path, *args):
    return netns.run(korvane_path, "netstat", *args)


def normalized_peer(netns, *args):
    """net-tools' listing as words (the columns are checked on their own): its tcp6/udp6 rows are
    tcp/udp here, IPv6 hosts unbracketed, path bytes visible."""
    if not shutil.which("netstat"):
        pytest.skip("net-tools' netstat is not installed")
    r = netns.run("netstat", *args)
    assert r.status == 0, r.err
    out = []
    for line in r.out.splitlines():
        line = re.sub(r"^(tcp|udp|raw)6 ", r"\1 ", line)
        line = line.replace("[::]", "::").replace("\x01", "^A")
        out.append(line.split())
    return out


CASES = [["-tan"], ["-tn"], ["-tln"], ["-t"], ["-ta"], ["-tl"], ["-uan"], ["-un"], ["-uln"], ["-wan"],
         ["-wln"], ["-xa"], ["-xl"], ["-x"], ["-an"], ["-ln"], ["-n"], ["-tua", "-n"]]


@pytest.mark.parametrize("args", CASES, ids=[" ".join(c) for c in CASES])
def test_listing_agrees_with_net_tools(netns, korvane_path, sockets, args):
    mine = kvnetstat(netns, korvane_path, *args)
    assert mine.status == 0 and mine.err == "", mine.err
    lines = mine.out.splitlines()
    theirs = normalized_peer(netns, *args)
    assert [ln.split() for ln in lines] == theirs
    assert len(lines) > 2


def test_own_layout_values(netns, korvane_path, sockets):
    out = kvnetstat(netns, korvane_path, "-an").out.splitlines()
    assert out[0] == "Active Internet connections (servers and established)"
    assert out[1] == "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "
    assert "tcp        0      0 127.0.0.1:22            0.0.0.0:*               LISTEN      " in out
    # IPv6 rows keep the protocol name of IPv4
    assert "tcp        0      0 :::8080                 :::*                    LISTEN      " in out
    assert "udp        0      0 127.0.0.1:5353          127.0.0.1:53            ESTABLISHED " in out
    assert "raw        0      0 0.0.0.0:1               0.0.0.0:*               7           " in out
    assert "Proto RefCnt Flags       Type       State         I-Node Path" in out
    d = sockets["dir"]
    unix = {}
    for ln in out:
        if ln.startswith("unix "):
            unix.setdefault(ln.split()[-1], []).append(ln)
    # the listener and the accepted end both name the path
    assert any(re.fullmatch(r"unix  2      \[ ACC \]     STREAM     LISTENING     +\d+ " + re.escape(d + "/srv.sock"),
                            ln) for ln in unix[d + "/srv.sock"])
    assert any(re.fullmatch(r"unix  3      \[ \]         STREAM     CONNECTED     +\d+ " + re.escape(d + "/srv.sock"),
                            ln) for ln in unix[d + "/srv.sock"])
    assert re.match(r"unix  2      \[ ACC \]     STREAM     LISTENING ", unix["@kvabstract"][0])
    assert re.match(r"unix  2      \[ \]         DGRAM                    +\d+ ", unix[d + "/ctl^Ax"][0])
    assert any(re.match(r"unix  3      \[ \]         STREAM     CONNECTED     +\d+ ", ln) for ln in out)


def test_modes_and_headings(netns, korvane_path, sockets):
    cases = {(): "(w/o servers)", ("-l",): "(only servers)", ("-a",): "(servers and established)",
             ("-l", "-a"): "(servers and established)"}
    for args, text in cases.items():
        out = kvnetstat(netns, korvane_path, *args, "-n").out
        heads = [ln for ln in out.splitlines() if ln.startswith("Active")]
        assert heads == [f"Active Internet connections {text}", f"Active UNIX domain sockets {text}"], args
    out = kvnetstat(netns, korvane_path, "-ln").out
    assert "ESTABLISHED" not in out and "CONNECTED" not in out
    out = kvnetstat(netns, korvane_path, "-n").out
    assert "LISTEN" not in out
    out = kvnetstat(netns, korvane_path, "-x").out
    assert "Active Internet" not in out


def test_names_and_services_without_n(netns, korvane_path, sockets):
    out = kvnetstat(netns, korvane_path, "-ta").out
    assert re.search(r"^tcp +0 +0 localhost:ssh +0\.0\.0\.0:\* +LISTEN", out, re.M)
    assert re.search(r"^tcp +0 +0 :::http-alt +:::\* +LISTEN", out, re.M)


def test_bad_option(netns, korvane_path):
    r = kvnetstat(netns, korvane_path, "-z")
    assert r.status == 1 and "Usage: netstat" in r.err
