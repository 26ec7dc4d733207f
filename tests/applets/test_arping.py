"""arping between the chain's client (kvc, 10.38.1.1) and its first router (kva, 10.38.1.2),
against iputils-arping, with the frames captured on the router."""
import os
import re
import shutil
import signal
import subprocess

import pytest

from kvtest import read_to_end, run_process, signal_at_first

PEER, SILENT = "10.38.1.2", "10.38.1.9"

CAPTURE = """
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0806))
s.bind(("kva", 0))
s.settimeout(30)
print("ready", flush=True)
wanted = int(sys.argv[1])
while wanted:
    frame, address = s.recvfrom(2048)
    if address[2] != socket.PACKET_OUTGOING:  # only what arrives from the client
        print(frame[:42].hex(), flush=True)
        wanted -= 1
"""


def arping(chain, korvane_path, *args, timeout=30):
    return chain.client.run(korvane_path, "arping", *args, timeout=timeout)


def mac(ns, dev):
    return ns.state("link", "show", "dev", dev)[0]["address"]


def unpadded(address):
    return ":".join(f"{int(b, 16):x}" for b in address.split(":"))


def counts(out):
    sent = re.search(r"Sent (\d+) probe", out)
    received = re.search(r"Received (\d+) re", out)
    assert sent and received, out
    return int(sent.group(1)), int(received.group(1))


def need_peer():
    if not shutil.which("arping") or "iputils" not in subprocess.run(
            ["arping", "-V"], capture_output=True, text=True).stdout:
        pytest.skip("iputils-arping is not installed")


PEER_CASES = [
    ["-c", "2", PEER],
    ["-c", "1", PEER],
    ["-f", PEER],
    ["-c", "2", "-b", PEER],
    ["-c", "2", SILENT],
    ["-D", "-c", "2", PEER],
    ["-D", "-c", "2", SILENT],
    ["-q", "-c", "1", PEER],
    ["-c", "1", "-s", "10.38.1.1", PEER],
    ["-U", "-c", "1", "10.38.1.1"],
    # a deadline of S seconds from the start: probes at 0 .. S seconds, the last one ending the run
    ["-w", "1", SILENT],
    ["-w", "3", SILENT],
    ["-w", "2", PEER],
    ["-c", "5", "-w", "2", SILENT],
]


@pytest.mark.parametrize("args", PEER_CASES, ids=[" ".join(c) for c in PEER_CASES])
def test_counts_and_status_agree_with_iputils(net_chain, korvane_path, args):
    need_peer()
    mine = arping(net_chain, korvane_path, "-I", "kvc", *args)
    theirs = net_chain.client.run("arping", "-I", "kvc", *args, timeout=30)
    assert mine.status == theirs.status, (mine.out, mine.err)
    if "-q" in args:
        assert mine.out == ""
    else:
        assert counts(mine.out) == counts(theirs.out)


def test_reply_lines_and_summary(net_chain, korvane_path):
    r = arping(net_chain, korvane_path, "-I", "kvc", "-c", "2", PEER)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == f"ARPING to {PEER} from 10.38.1.1 via kvc"
    hw = re.escape(unpadded(mac(net_chain.r1, "kva")))
    for line in lines[1:3]:
        assert re.fullmatch(rf"Unicast reply from {PEER} \[{hw}\] \d+\.\d\d\dms", line), line
    assert lines[3:] == ["Sent 2 probe(s) (1 broadcast(s))", "Received 2 replies (0 request(s), 0 broadcast(s))"]
    r = arping(net_chain, korvane_path, "-I", "kvc", "-c", "1", PEER)
    assert r.status == 0 and r.out.endswith("Received 1 reply (0 request(s), 0 broadcast(s))\n")


def test_a_silent_address_ends_with_the_deadline(net_chain, korvane_path):
    r = arping(net_chain, korvane_path, "-I", "kvc", "-w", "1", SILENT)
    assert r.status == 1
    assert r.out.splitlines()[1:] == ["Sent 2 probe(s) (2 broadcast(s))",
                                      "Received 0 replies (0 request(s), 0 broadcast(s))"]


def capture(chain, frames):
    proc = chain.r1.popen("python3", "-c", CAPTURE, str(frames), text=True)
    assert proc.stdout.readline() == "ready\n", proc.stderr.read()
    return proc


def frames_of(proc, n):
    out = [bytes.fromhex(proc.stdout.readline().strip()) for _ in range(n)]
    assert all(len(f) == 42 for f in out), out
    return out


def test_unicast_after_the_first_reply_and_broadcast_with_b(net_chain, korvane_path):
    client_mac = bytes.fromhex(mac(net_chain.client, "kvc").replace(":", ""))
    router_mac = bytes.fromhex(mac(net_chain.r1, "kva").replace(":", ""))
    for extra, second in (([], router_mac), (["-b"], b"\xff" * 6)):
        proc = capture(net_chain, 2)
        r = arping(net_chain, korvane_path, "-I", "kvc", "-c", "2", *extra, PEER)
        assert r.status == 0, r.err
        requests = frames_of(proc, 2)
        assert all(f[6:12] == client_mac for f in requests)
        assert [f[:6] for f in requests] == [b"\xff" * 6, second]
        assert requests[1][32:38] == second
        assert r.out.splitlines()[-2] == f"Sent 2 probe(s) ({1 if not extra else 2} broadcast(s))"


@pytest.mark.parametrize("mode", ["-U", "-A"])
def test_announcements_match_iputils_frames(net_chain, korvane_path, mode):
    need_peer()
    client_mac = bytes.fromhex(mac(net_chain.client, "kvc").replace(":", ""))
    seen = []
    for argv in ([korvane_path, "arping"], ["arping"]):
        proc = capture(net_chain, 1)
        r = net_chain.client.run(*argv, "-I", "kvc", mode, "-c", "1", "10.38.1.1")
        assert r.status == 0, r.err
        seen.append(frames_of(proc, 1)[0])
    mine, theirs = seen
    assert mine == theirs
    op = 2 if mode == "-A" else 1
    assert mine[12:14] == b"\x08\x06" and mine[20:22] == bytes([0, op]) and mine[22:28] == client_mac
    assert mine[28:32] == mine[38:42] == bytes([10, 38, 1, 1])
    assert mine[32:38] == (client_mac if mode == "-A" else b"\xff" * 6)


def test_unsolicited_ends_after_its_last_probe(net_chain, korvane_path):
    r = arping(net_chain, korvane_path, "-I", "kvc", "-U", "-c", "2", "10.38.1.1", timeout=30)
    assert r.status == 0
    assert r.out.splitlines()[-2] == "Sent 2 probe(s) (2 broadcast(s))"


# (interface set-up in the client, arguments, message, status)
INTERFACE_CASES = [
    ([], ["-I", "lo", "127.0.0.1"], "interface lo is not ARPable", 2),
    ([], ["-D", "-I", "lo", "127.0.0.1"], "interface lo is not ARPable", 0),
    ([["link", "add", "kvd", "type", "veth", "peer", "name", "kvd2"]], ["-I", "kvd", PEER], "interface kvd is down", 2),
    ([], ["-I", "nosuch", PEER], "interface nosuch not found", 2),
    ([], ["-I", "x%s%n", PEER], "interface x%s%n not found", 2),
    ([], ["-I", "kvc", "-s", "nonsense", PEER], "invalid source address nonsense", 2),
]


@pytest.mark.parametrize("setup,args,message,status", INTERFACE_CASES, ids=[" ".join(c[1]) for c in INTERFACE_CASES])
def test_interfaces_that_cannot_arp(net_chain, korvane_path, setup, args, message, status):
    for cmd in setup:
        net_chain.client.ip(*cmd)
    r = arping(net_chain, korvane_path, *args)
    assert (r.status, r.out, r.err) == (status, "", f"arping: {message}\n")


def test_a_source_that_is_not_local_and_usage(net_chain, korvane_path):
    r = arping(net_chain, korvane_path, "-I", "kvc", "-s", "10.99.0.1", PEER)
    assert r.status == 2 and r.out == "" and "arping: bind" in r.err
    r = arping(net_chain, korvane_path, "-I", "kvc")
    assert r.status == 2 and "Usage: arping" in r.err


def assert_summary(status, out, err, least_sent):
    assert status == 1, err
    lines = out.splitlines()
    assert lines[:1] == [f"ARPING to {SILENT} from 10.38.1.1 via kvc"], (out, err)
    assert len(lines) == 3 and re.fullmatch(r"Sent (\d+) probe\(s\) \(\1 broadcast\(s\)\)", lines[1]), (out, err)
    assert int(lines[1].split()[1]) >= least_sent
    assert lines[2] == "Received 0 replies (0 request(s), 0 broadcast(s))", (out, err)


def test_interrupt_after_the_first_line_prints_the_summary(net_chain, korvane_path):
    proc = net_chain.client.popen(korvane_path, "arping", "-I", "kvc", SILENT, text=True)
    try:
        first = proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        out, err = read_to_end(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert_summary(proc.returncode, first + out, err, 1)


# A Ctrl-C that strace delivers as arping enters a call: the first line's write, the first probe's
# send, the first wait. Each round is a new run; KORVANE_INTERRUPT_ROUNDS sets how many
# (scripts/arping-interrupt-rounds runs many under load).
ROUNDS = int(os.environ.get("KORVANE_INTERRUPT_ROUNDS", "20"))


# ppoll is ppoll_time64 in a 32-bit build with 64-bit times.
@pytest.mark.parametrize("call", ["write", "sendto", "/^ppoll"], ids=["write", "sendto", "ppoll"])
def test_interrupt_at_any_call_prints_the_summary(net_chain, korvane_path, call):
    argv = net_chain.client.argv([*signal_at_first(call, signal.SIGINT), korvane_path, "arping", "-I", "kvc",
                                  SILENT])
    failed = []
    for _ in range(ROUNDS):
        r = run_process(argv, timeout=30)
        try:
            assert_summary(r.status, r.out, r.err, 0 if call == "write" else 1)
        except AssertionError as e:
            failed.append(str(e))
    assert not failed, f"{len(failed)} of {ROUNDS} rounds lost the summary; the first: {failed[0]}"
