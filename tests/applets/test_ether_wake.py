"""ether-wake frames sent by the chain's client on kvc and captured on the first router's kva,
against etherwake."""
import shutil

import pytest

TARGET = "02:aa:bb:cc:dd:ee"

CAPTURE = """
import socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0842))
s.bind(("kva", 0))
s.settimeout(30)
print("ready", flush=True)
print(s.recv(2048).hex(), flush=True)
"""


def send_and_capture(chain, *argv):
    proc = chain.r1.popen("python3", "-c", CAPTURE, text=True)
    assert proc.stdout.readline() == "ready\n", proc.stderr.read()
    r = chain.client.run(*argv)
    assert r.status == 0, r.err
    line = proc.stdout.readline().strip()
    assert line, proc.stderr.read()
    return r, bytes.fromhex(line)


def magic(dest, source, target, password=b""):
    return dest + source + b"\x08\x42" + b"\xff" * 6 + target * 16 + password


def hw(text):
    return bytes.fromhex(text.replace(":", ""))


# (ether-wake arguments, frame by destination and password, whether etherwake agrees)
FRAME_CASES = [
    ([TARGET], "target", b"", True),
    (["-b", TARGET], "broadcast", b"", True),
    (["-p", "1.2.3.4", TARGET], "target", bytes([1, 2, 3, 4]), True),
    (["-p", "00:11:22:33:44:55", TARGET], "target", bytes.fromhex("001122334455"), True),
    (["-p", "a1:b2:c3:d4", TARGET], "target", bytes.fromhex("a1b2c3d4"), False),
    (["-b", "-p", "255.0.7.9", TARGET], "broadcast", bytes([255, 0, 7, 9]), True),
    (["wolhost"], "target", b"", True),
]


@pytest.mark.parametrize("args,dest,password,agrees", FRAME_CASES, ids=[" ".join(c[0]) for c in FRAME_CASES])
def test_frames(net_chain, korvane_path, args, dest, password, agrees):
    with open(net_chain.client.path("/etc/ethers"), "w") as f:
        f.write(f"# the machine to wake\n{TARGET} wolhost\n")
    with open(net_chain.client.path("/etc/nsswitch.conf"), "a") as f:
        f.write("ethers: files\n")
    source = hw(net_chain.client.state("link", "show", "dev", "kvc")[0]["address"])
    r, frame = send_and_capture(net_chain, korvane_path, "ether-wake", "-i", "kvc", *args)
    assert (r.out, r.err) == ("", "")
    to = b"\xff" * 6 if dest == "broadcast" else hw(TARGET)
    assert frame == magic(to, source, hw(TARGET), password)
    assert len(frame) == 116 + len(password)
    if agrees and shutil.which("etherwake"):
        _, theirs = send_and_capture(net_chain, "etherwake", "-i", "kvc", *args)
        assert frame == theirs


def test_an_unreadable_password_still_sends_the_frame(net_chain, korvane_path):
    source = hw(net_chain.client.state("link", "show", "dev", "kvc")[0]["address"])
    r, frame = send_and_capture(net_chain, korvane_path, "ether-wake", "-i", "kvc", "-p", "1.2.3", TARGET)
    assert r.err == "ether-wake: can't read Wake-On-LAN pass\n"
    assert frame == magic(hw(TARGET), source, hw(TARGET))


ERROR_CASES = [
    (["-i", "nosuch", TARGET], "ether-wake: SIOCGIFHWADDR on nosuch failed: No such device\n"),
    (["-i", "kvc", "nosuchhost"], None),
    (["-i", "kvc"], None),
    (["-i", "kvc", TARGET, TARGET], None),
]


@pytest.mark.parametrize("args,message", ERROR_CASES, ids=[" ".join(c[0]) for c in ERROR_CASES])
def test_errors(net_chain, korvane_path, args, message):
    r = net_chain.client.run(korvane_path, "ether-wake", *args)
    assert r.status == 1 and r.out == ""
    if message:
        assert r.err == message
    else:
        assert "Usage: ether-wake" in r.err
