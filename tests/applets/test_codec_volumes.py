"""The decoders on large inputs: more than 4 GiB through pipes (the 32-bit build's counts), and a
100 MB mixed corpus from the distribution's compressors (the main build)."""
import fcntl
import hashlib
import random
import shutil
import struct
import subprocess
import threading
import zlib

import pytest

from xz_format import read_varint, varint

from kvtest import BUILD_DIR, KORVANE

PEER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
PIECE = 64 << 20
PIECES = 65  # 4160 MiB: past 4 GiB


def elf_is_32_bit():
    with open(KORVANE, "rb") as f:
        return f.read(5)[4] == 1


def sanitized():
    try:
        return "KORVANE_SANITIZE:BOOL=ON" in (BUILD_DIR / "CMakeCache.txt").read_text()
    except OSError:
        return False


def gzip_of_zeros():
    """One gzip member of PIECES * PIECE zero bytes: the same fully flushed deflate piece repeated."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    piece = c.compress(bytes(PIECE)) + c.flush(zlib.Z_FULL_FLUSH)
    crc = 0
    zeros = bytes(PIECE)
    for _ in range(PIECES):
        crc = zlib.crc32(zeros, crc)
    total = PIECES * PIECE
    header = b"\x1f\x8b\x08\0\0\0\0\0\0\3"
    return header + piece * PIECES + b"\x03\x00" + struct.pack("<II", crc, total & 0xffffffff)


def xz_of_zeros():
    """One XZ stream of PIECES identical blocks of PIECE zero bytes, with its index rebuilt."""
    one = subprocess.run(["xz", "-0", "-T1", "--check=crc32", "-c"], input=bytes(PIECE), capture_output=True,
                         env=PEER_ENV, check=True).stdout
    footer = one[-12:]
    index_size = (struct.unpack("<I", footer[4:8])[0] + 1) * 4
    index = one[-12 - index_size:-12]
    block = one[12:-12 - index_size]
    count, p = read_varint(index, 1)
    assert count == 1
    unpadded, p = read_varint(index, p)
    uncompressed, p = read_varint(index, p)
    new_index = b"\0" + varint(PIECES) + (varint(unpadded) + varint(uncompressed)) * PIECES
    new_index += b"\0" * (-len(new_index) % 4)
    new_index += struct.pack("<I", zlib.crc32(new_index))
    tail = struct.pack("<I", len(new_index) // 4 - 1) + footer[8:10]
    return one[:12] + block * PIECES + new_index + struct.pack("<I", zlib.crc32(tail)) + tail + b"YZ"


def count_zeros_through_pipes(argv, stream):
    proc = subprocess.Popen([str(a) for a in argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0)
    try:
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)  # fewer, larger reads
    except OSError:
        pass

    def feed():
        try:
            proc.stdin.write(stream)
        except BrokenPipeError:
            pass
        proc.stdin.close()

    writer = threading.Thread(target=feed)
    writer.start()
    total = 0
    nonzero = False
    zeros = memoryview(bytes(1 << 20))
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = proc.stdout.readinto(buf)
        if not n:
            break
        if view[:n] != zeros[:n]:
            nonzero = True
        total += n
    err = proc.stderr.read()
    writer.join()
    return proc.wait(), total, nonzero, err


@pytest.mark.skipif(not elf_is_32_bit(), reason="the 4 GiB counts are the 32-bit build's case")
@pytest.mark.parametrize("applet", ["zcat", "xzcat"])
def test_more_than_4_gib_through_pipes(applet):
    if applet == "xzcat" and not shutil.which("xz", path="/usr/bin:/bin"):
        pytest.skip("xz is not installed")
    stream = gzip_of_zeros() if applet == "zcat" else xz_of_zeros()
    status, total, nonzero, err = count_zeros_through_pipes([KORVANE, applet], stream)
    assert (status, err, total, nonzero) == (0, b"", PIECES * PIECE, False)


def mixed_corpus(path):
    rng = random.Random(100)
    text = "".join(f"{i}: line of a mixed corpus {i * 7919 % 1000}\n" for i in range(30000)).encode()
    binary = KORVANE.read_bytes()[:3 << 20]
    pieces = [text, binary, b"\0" * (2 << 20), rng.randbytes(1 << 20), b"\1\2\3" * 200000]
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        written = i = 0
        while written < 100_000_000:
            piece = pieces[i % len(pieces)][: 100_000_000 - written]
            f.write(piece)
            digest.update(piece)
            written += len(piece)
            i += 1
    return digest.hexdigest()


@pytest.mark.skipif(elf_is_32_bit() or sanitized(), reason="the 100 MB corpus runs in the main build only")
@pytest.mark.parametrize("peer,applet", [
    (["gzip", "-1"], "zcat"), (["bzip2", "-1"], "bzcat"), (["xz", "-0", "-T1"], "xzcat"),
    (["xz", "--format=lzma", "-0"], "lzcat")], ids=["gzip", "bzip2", "xz", "lzma"])
def test_100_mb_mixed_corpus(tmp_path, peer, applet):
    if not shutil.which(peer[0], path="/usr/bin:/bin"):
        pytest.skip(f"{peer[0]} is not installed")
    data = tmp_path / "data"
    want = mixed_corpus(data)
    packed = tmp_path / "packed"
    with open(data, "rb") as src, open(packed, "wb") as out:
        subprocess.run([*peer, "-c"], stdin=src, stdout=out, env=PEER_ENV, check=True)
    data.unlink()
    with open(packed, "rb") as src:
        proc = subprocess.Popen([str(KORVANE), applet], stdin=src, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        digest = hashlib.sha256()
        size = 0
        for chunk in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(chunk)
            size += len(chunk)
        err = proc.stderr.read()
    assert (proc.wait(), err, size, digest.hexdigest()) == (0, b"", 100_000_000, want)
