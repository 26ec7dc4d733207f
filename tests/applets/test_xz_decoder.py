"""unxz, xz -d and xzcat against the distribution's xz.

Where korvane differs from xz on purpose: BCJ and other filters before LZMA2 are refused; a block
dictionary over 64 MiB is refused, and so is the dictionary byte 40 (4 GiB) that xz accepts; after a stream, bytes that are neither zero padding in groups of
four nor another stream end the input with status 0 (xz reports an error).
"""
import os
import random
import shutil
import struct
import subprocess
import zlib

import pytest

from xz_format import read_varint

PEER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
HAVE_XZ = bool(shutil.which("xz", path="/usr/bin:/bin"))
needs_xz = pytest.mark.skipif(not HAVE_XZ, reason="xz is not installed")


def sample():
    rng = random.Random(21)
    text = "".join(f"record {i}: {i * 7919 % 10007} and more text\n" for i in range(3000)).encode()
    return text + rng.randbytes(20000) + b"\0" * 30000 + text[:5000]


SAMPLE = sample()
CORPUS = {
    "empty": b"",
    "one": b"x",
    "text": SAMPLE[:90000],
    "random": random.Random(5).randbytes(70000),
    "repetitive": b"abc" * 100000,
}


def xz(data, *args):
    if not HAVE_XZ:
        return b""
    r = subprocess.run(["xz", "-c", *args], input=data, capture_output=True, env=PEER_ENV)
    assert r.returncode == 0, r.stderr
    return r.stdout


def peer_decodes(stream):
    r = subprocess.run(["xz", "-dc"], input=stream, capture_output=True, env=PEER_ENV)
    return r.returncode == 0


def layout(stream):
    """Offsets in a one-stream file: first block header, its dictionary byte, the index and footer."""
    block = 12
    size = (stream[block] + 1) * 4
    flags = stream[block + 1]
    p = block + 2
    if flags & 0x40:
        _, p = read_varint(stream, p)
    if flags & 0x80:
        _, p = read_varint(stream, p)
    footer = len(stream) - 12
    index = footer - (struct.unpack("<I", stream[footer + 4:footer + 8])[0] + 1) * 4
    return {"block": block, "block_size": size, "filter": p, "data": block + size, "index": index,
            "footer": footer}


def with_block_crc(stream, at):
    size = (stream[at] + 1) * 4
    s = bytearray(stream)
    s[at + size - 4:at + size] = struct.pack("<I", zlib.crc32(bytes(s[at:at + size - 4])))
    return bytes(s)


def patched(stream, offset, value, block_crc=False):
    s = bytearray(stream)
    s[offset] = value
    s = bytes(s)
    return with_block_crc(s, 12) if block_crc else s


def flip(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x40]) + data[offset + 1:]


@needs_xz
@pytest.mark.parametrize("level", [f"-{n}" for n in range(10)] + ["-0e", "-6e", "-9e"])
@pytest.mark.parametrize("check", ["none", "crc32", "crc64", "sha256"])
def test_xzcat_reads_every_level_and_check(run, level, check):
    r = run("xzcat", stdin=xz(SAMPLE, level, f"--check={check}"))
    assert (r.status, r.err) == (0, "")
    assert r.out_bytes == SAMPLE


@needs_xz
@pytest.mark.parametrize("name", sorted(CORPUS))
def test_corpus_round_trip(run, name):
    data = CORPUS[name]
    r = run("xzcat", stdin=xz(data))
    assert (r.status, r.err, r.out_bytes) == (0, "", data)


@needs_xz
@pytest.mark.parametrize("args", [["-T2", "--block-size=10000"], ["-T1", "--block-size=1"],
                                  ["--block-list=100,1,5000"]])
def test_multi_block(run, args):
    data = SAMPLE[:3000] if "--block-size=1" in args else SAMPLE  # xz is slow at 1-byte blocks
    r = run("xzcat", stdin=xz(data, *args))
    assert (r.status, r.err, r.out_bytes) == (0, "", data)


@needs_xz
def test_stored_chunks_and_chunk_boundaries(run):
    # Random data makes xz store chunks; a 3 MiB block spans many LZMA2 chunks of both kinds.
    data = random.Random(9).randbytes(300000) + SAMPLE * 30
    stream = xz(data, "-1")
    assert peer_decodes(stream)
    r = run("xzcat", stdin=stream)
    assert (r.status, r.out_bytes == data) == (0, True)


@needs_xz
@pytest.mark.parametrize("padding", [b"", b"\0" * 4, b"\0" * 12])
def test_concatenated_streams(run, padding):
    a, b = SAMPLE[:50000], CORPUS["repetitive"]
    stream = xz(a, "--check=crc32") + padding + xz(b, "-9", "--check=sha256") + padding + xz(b"", "-0")
    assert peer_decodes(stream)
    r = run("xzcat", stdin=stream)
    assert (r.status, r.err, r.out_bytes) == (0, "", a + b)


@needs_xz
@pytest.mark.parametrize("tail", [b"garbage", b"\0\0\0", b"\0\0\0\0\1", b"\xfd7zXY"])
def test_other_bytes_after_a_stream_end_the_input(run, tail):
    stream = xz(b"first\n") + tail
    assert not peer_decodes(stream)  # xz differs here on purpose
    r = run("xzcat", stdin=stream)
    assert (r.status, r.err, r.out_bytes) == (0, "", b"first\n")


def corruptions():
    if not HAVE_XZ:
        return []
    s = xz(SAMPLE[:30000])
    lay = layout(s)
    crc32 = xz(SAMPLE[:30000], "--check=crc32")
    sha = xz(SAMPLE[:30000], "--check=sha256")
    multi = xz(SAMPLE, "-T2", "--block-size=20000")
    bcj = xz(SAMPLE[:30000], "--x86", "--lzma2")
    header_check = bytearray(s)
    header_check[7] = 0x14  # reserved bits of the check type, with a valid header CRC
    header_check[8:12] = struct.pack("<I", zlib.crc32(bytes(header_check[6:8])))
    # (name, stream, whether xz also refuses it)
    return [
        ("empty", b"", True),
        ("bad magic", b"\xfd7zXY\0" + s[6:], True),
        ("stream flags", flip(s, 6), True),
        ("check type reserved bits", bytes(header_check), True),
        ("stream header crc", flip(s, 9), True),
        ("block header size", flip(s, lay["block"]), True),
        ("block header crc", flip(s, lay["data"] - 2), True),
        ("reserved block flag", patched(s, lay["block"] + 1, 0x04, block_crc=True), True),
        ("filter id", patched(s, lay["filter"], 0x22, block_crc=True), True),
        ("bcj filter", bcj, False),
        ("dictionary byte 40", patched(s, lay["filter"] + 2, 40, block_crc=True), False),
        ("dictionary byte 41", patched(s, lay["filter"] + 2, 41, block_crc=True), True),
        ("dictionary 96 MiB", patched(s, lay["filter"] + 2, 29, block_crc=True), False),
        ("lzma2 control", flip(s, lay["data"]), True),
        ("data", flip(s, lay["data"] + 40), True),
        ("data late", flip(s, lay["index"] - 30), True),
        ("crc64 check", flip(s, lay["index"] - 3), True),
        ("crc32 check", flip(crc32, layout(crc32)["index"] - 1), True),
        ("sha256 check", flip(sha, layout(sha)["index"] - 20), True),
        ("index indicator", flip(s, lay["index"]), True),
        ("index count", flip(s, lay["index"] + 1), True),
        ("index record", flip(s, lay["index"] + 2), True),
        ("index crc", flip(s, lay["footer"] - 1), True),
        ("footer crc", flip(s, lay["footer"]), True),
        ("backward size", flip(s, lay["footer"] + 4), True),
        ("footer flags", flip(s, lay["footer"] + 9), True),
        ("footer magic", flip(s, len(s) - 1), True),
        ("second block data", flip(multi, len(multi) // 2), True),
        ("block missing", multi[:layout(multi)["data"] - 12 + 12] + multi[layout(multi)["index"]:], True),
        ("truncated in header", s[:10], True),
        ("truncated in data", s[:len(s) // 2], True),
        ("truncated before footer", s[:-12], True),
        ("truncated second stream", s + s[:len(s) - 5], True),
    ]


CORRUPT = corruptions()


@needs_xz
@pytest.mark.parametrize("case", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_streams(run, tmp_path, case):
    name, stream, peer_refuses = case
    assert (not peer_decodes(stream)) == peer_refuses
    r = run("xzcat", stdin=stream, timeout=20)
    assert (r.status, r.err.splitlines()[-1]) == (1, "xzcat: corrupted data")
    (tmp_path / "a.xz").write_bytes(stream)
    r = run("unxz", "a.xz", timeout=20)
    assert (r.status, r.err.splitlines()[-1]) == (1, "unxz: corrupted data")
    assert not (tmp_path / "a").exists() and (tmp_path / "a.xz").read_bytes() == stream


FLIP_STREAM = xz(SAMPLE[:20000], "--check=crc32")


@needs_xz
@pytest.mark.parametrize("start", range(7))
def test_truncations_and_flips_never_crash(run, start):
    for offset in range(start, len(FLIP_STREAM), 7 * 23):
        for stream in (FLIP_STREAM[:offset], flip(FLIP_STREAM, offset)):
            r = run("xzcat", stdin=stream, timeout=20)
            assert r.status in (0, 1), offset
            if r.status == 0:
                assert r.out_bytes == SAMPLE[:20000]
            else:
                assert r.err.splitlines()[-1] == "xzcat: corrupted data"


def test_read_error(run, tmp_path):
    # A directory as standard input: every read fails with EISDIR.
    (tmp_path / "d").mkdir()
    r = run("xzcat", "-f", preexec_fn=lambda: os.dup2(os.open(tmp_path / "d", os.O_RDONLY), 0))
    assert (r.status, r.err) == (1, "xzcat: read error\n")


# The applets and the driver.

@needs_xz
def test_unxz_replaces_the_file(run, tmp_path):
    (tmp_path / "a.xz").write_bytes(xz(SAMPLE))
    (tmp_path / "a.xz").chmod(0o640)
    r = run("unxz", "a.xz")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "a").read_bytes() == SAMPLE and not (tmp_path / "a.xz").exists()
    assert (tmp_path / "a").stat().st_mode & 0o777 == 0o640


@needs_xz
@pytest.mark.parametrize("argv,usage,out", [
    (["xz", "a.xz"], True, b""),
    (["xz", "-d", "a.xz"], False, b""),
    (["xz", "-dc", "a.xz"], False, b"data\n"),
    (["xz", "-t", "a.xz"], False, b""),
    (["unxz", "-c", "a.xz"], False, b"data\n"),
    (["xzcat", "a.xz"], False, b"data\n"),
    (["unxz", "-t", "a.xz"], False, b""),
])
def test_xz_needs_d_or_t(run, tmp_path, argv, usage, out):
    (tmp_path / "a.xz").write_bytes(xz(b"data\n"))
    r = run(*argv)
    if usage:
        assert r.status == 1 and "Usage: xz -d" in r.err
        assert (tmp_path / "a.xz").exists()
        return
    assert (r.status, r.err, r.out_bytes) == (0, "", out)
    decompressed = argv[1:2] == ["-d"]
    assert (tmp_path / "a").exists() == decompressed and (tmp_path / "a.xz").exists() != decompressed


@needs_xz
def test_several_operands_one_failing(run, tmp_path):
    (tmp_path / "good.xz").write_bytes(xz(b"good\n"))
    (tmp_path / "bad.xz").write_bytes(xz(b"bad\n")[:-3])
    (tmp_path / "also.xz").write_bytes(xz(b"also\n"))
    r = run("unxz", "good.xz", "bad.xz", "plain", "also.xz")
    assert r.status == 1
    assert r.err.splitlines()[0] == "unxz: corrupted data"
    assert (tmp_path / "good").read_bytes() == b"good\n" and (tmp_path / "also").read_bytes() == b"also\n"
    assert (tmp_path / "bad.xz").exists() and not (tmp_path / "bad").exists()


def test_terminal_input_is_refused(run_on_pty):
    r = run_on_pty("xzcat")
    assert r.status == 1
    assert b"xzcat: compressed data not read from terminal, use -f to force it" in r.out_bytes
