"""gunzip, zcat and uncompress: the driver's file handling and the decoders against gzip and ncompress.

Where korvane differs from the peers on purpose: trailing bytes after a gzip member give status 0
(gzip warns and gives 2); unknown gzip flag bits are ignored; `gzip -d -q` shows the usage.
A .Z stream of at most 9 bits grows its codes to 10 bits once the table is full, as the classic
writer does and gzip's and ncompress's decoders read it. ncompress's own `compress -b9` instead
emits code 512 in 9 bits; those streams are refused as corrupt, as gzip -d and ncompress refuse them.
"""
import gzip as pygzip
import os
import random
import shutil
import struct
import subprocess
import zlib

import pytest

PEER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


def corpus():
    rng = random.Random(20)
    text = "".join(f"line {i} of some text, {i * i}\n" for i in range(4000)).encode()
    return {
        "empty": b"",
        "one": b"a",
        "text": text,
        "binary": bytes(rng.randrange(256) for _ in range(3000)) * 20,
        "repetitive": b"\0" * 200000 + b"ab" * 40000,
        "random": rng.randbytes(150000),
    }


CORPUS = corpus()


def peer(argv, data):
    # compress answers 2 when the output is not smaller; the stream is still written.
    r = subprocess.run(argv, input=data, capture_output=True, env=PEER_ENV)
    assert r.returncode in (0, 2) and r.stdout, r.stderr
    return r.stdout


def needs(tool):
    return pytest.mark.skipif(not shutil.which(tool, path="/usr/bin:/bin"), reason=f"{tool} is not installed")


@needs("gzip")
@pytest.mark.parametrize("name", sorted(CORPUS))
@pytest.mark.parametrize("level", ["-1", "-6", "-9"])
def test_zcat_reads_gzip(run, name, level):
    data = CORPUS[name]
    r = run("zcat", stdin=peer(["gzip", level, "-c"], data))
    assert (r.status, r.err) == (0, "")
    assert r.out_bytes == data


@pytest.mark.parametrize("fields", [
    dict(), dict(fname=b"name.txt"), dict(comment=b"a comment"), dict(extra=b"\1\2\3\4extra"),
    dict(fname=b"n", comment=b"c", extra=b"xx", hcrc=True), dict(unknown_flag=True)])
def test_header_fields_are_skipped(run, fields):
    data = CORPUS["text"]
    flags = 0
    tail = b""
    if "extra" in fields:
        flags |= 4
        tail += struct.pack("<H", len(fields["extra"])) + fields["extra"]
    if "fname" in fields:
        flags |= 8
        tail += fields["fname"] + b"\0"
    if "comment" in fields:
        flags |= 16
        tail += fields["comment"] + b"\0"
    if fields.get("unknown_flag"):
        flags |= 0x20
    header = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", 0) + b"\0\3" + tail
    if fields.get("hcrc"):
        header = bytes([header[0], header[1], header[2], header[3] | 2]) + header[4:]
        header += struct.pack("<H", zlib.crc32(header) & 0xffff)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    stream = header + body + struct.pack("<II", zlib.crc32(data), len(data))
    r = run("zcat", stdin=stream)
    assert (r.status, r.err, r.out_bytes) == (0, "", data)


def test_members_concatenate_and_trailing_bytes_are_ignored(run):
    a, b = b"first member\n", b"second member\n" * 100
    two = pygzip.compress(a) + pygzip.compress(b)
    for tail in [b"", b"\0" * 10, b"garbage", b"\x1f"]:
        r = run("zcat", stdin=two + tail)
        assert (r.status, r.err, r.out_bytes) == (0, "", a + b)


def flip(data, offset):
    return data[:offset] + bytes([data[offset] ^ 0x55]) + data[offset + 1:]


def gz_member(data, level=9):
    return pygzip.compress(data, level, mtime=0)


TEXT_GZ = gz_member(CORPUS["text"][:20000])


def raw_gzip(body, data_crc=0, length=0):
    return b"\x1f\x8b\x08\0\0\0\0\0\0\3" + body + struct.pack("<II", data_crc, length)


BAD_GZIP = [
    ("bad magic", b"\x1f\x8c" + TEXT_GZ[2:], "invalid magic"),
    ("empty input", b"", "invalid magic"),
    ("method 7", TEXT_GZ[:2] + b"\7" + TEXT_GZ[3:], "corrupted data"),
    ("ends in header", TEXT_GZ[:6], "corrupted data"),
    ("ends in name", b"\x1f\x8b\x08\x08\0\0\0\0\0\3name", "corrupted data"),
    ("crc error", TEXT_GZ[:-8] + bytes([TEXT_GZ[-8] ^ 1]) + TEXT_GZ[-7:], "crc error"),
    ("incorrect length", TEXT_GZ[:-4] + struct.pack("<I", 1), "incorrect length"),
    ("bad length, member follows", TEXT_GZ[:-4] + struct.pack("<I", 1) + TEXT_GZ, "incorrect length"),
    ("missing trailer", TEXT_GZ[:-8], "corrupted data"),
    ("short trailer", TEXT_GZ[:-3], "corrupted data"),
    ("truncated data", TEXT_GZ[:len(TEXT_GZ) // 2], "unexpected end of file"),
    ("stored bad nlen", raw_gzip(b"\x01\x05\x00\x00\x00hello"), "corrupted data"),
    ("block type 3", raw_gzip(b"\x07\0\0\0"), "corrupted data"),
    # Dynamic block, HLIT = 30 (287 codes).
    ("287 literal codes", raw_gzip(bytes([0x05 | 30 << 3, 0, 0, 0])), "corrupted data"),
    # Fixed block: literal 'a', then length 3 at distance 2 with one byte written so far.
    ("distance before start", raw_gzip(bytes([0x4b, 0x04, 0x42, 0x00])), "corrupted data"),
]


@needs("gzip")
@pytest.mark.parametrize("case", BAD_GZIP, ids=[c[0] for c in BAD_GZIP])
def test_corrupt_gzip_is_status_1(run, case):
    _, stream, message = case
    r = run("zcat", stdin=stream)
    assert r.status == 1, r.err
    assert r.err.splitlines()[-1] == f"zcat: {message}"
    # The peer refuses the same streams (except the bad-length member, which it also refuses).
    if case[0] not in ("empty input",):
        assert subprocess.run(["gzip", "-dc"], input=stream, capture_output=True).returncode != 0


def test_distance_check_is_per_member(run):
    # A second member whose first match reaches back into the first member's output.
    bad = raw_gzip(bytes([0x4b, 0x04, 0x42, 0x00]))
    r = run("zcat", stdin=gz_member(b"xyzxyz") + bad)
    assert r.status == 1 and r.err.splitlines()[-1] == "zcat: corrupted data"


@pytest.mark.parametrize("offset", list(range(0, len(TEXT_GZ), 97)))
def test_truncations_and_flips_never_crash(run, offset):
    for stream in (TEXT_GZ[:offset], flip(TEXT_GZ, offset)):
        r = run("zcat", stdin=stream, timeout=30)
        assert r.status in (0, 1)
        if r.status == 0:
            assert r.out_bytes == CORPUS["text"][:20000]
        else:
            assert r.err.count("\n") >= 1


# The driver.

def make_gz(path, data, mtime=0):
    path.write_bytes(pygzip.compress(data, mtime=mtime))


@pytest.mark.parametrize("name,output", [("a.gz", "a"), ("a.tgz", "a.tar"), ("dir.x.gz", "dir.x")])
def test_gunzip_names(run, tmp_path, name, output):
    make_gz(tmp_path / name, b"payload\n")
    r = run("gunzip", name)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / output).read_bytes() == b"payload\n"
    assert not (tmp_path / name).exists()


def test_unknown_suffix_and_other_operands(run, tmp_path):
    (tmp_path / "a.txt").write_bytes(b"x")
    make_gz(tmp_path / "b.gz", b"bee")
    r = run("gunzip", "a.txt", "missing.gz", "b.gz")
    assert r.status == 1
    assert "gunzip: a.txt: unknown suffix - ignored" in r.err.splitlines()
    assert any(line.startswith("gunzip: missing.gz: ") for line in r.err.splitlines())
    assert (tmp_path / "b").read_bytes() == b"bee" and (tmp_path / "a.txt").exists()


def test_existing_output_needs_f(run, tmp_path):
    make_gz(tmp_path / "a.gz", b"new")
    (tmp_path / "a").write_bytes(b"old")
    r = run("gunzip", "a.gz")
    assert r.status == 1 and r.err == "gunzip: can't open 'a': File exists\n"
    assert (tmp_path / "a").read_bytes() == b"old" and (tmp_path / "a.gz").exists()
    r = run("gunzip", "-f", "a.gz")
    assert r.status == 0 and (tmp_path / "a").read_bytes() == b"new"


@pytest.mark.parametrize("argv", [["zcat", "a.gz"], ["gunzip", "-c", "a.gz"], ["gunzip", "-t", "a.gz"],
                                  ["gunzip", "-ct", "a.gz"]])
def test_stdout_and_test_keep_the_source(run, tmp_path, argv):
    make_gz(tmp_path / "a.gz", b"kept")
    r = run(*argv)
    assert r.status == 0
    assert r.out_bytes == (b"" if "t" in argv[1] else b"kept")
    assert (tmp_path / "a.gz").exists() and not (tmp_path / "a").exists()


def test_mode_and_mtime_are_restored(run, tmp_path):
    make_gz(tmp_path / "a.gz", b"timed", mtime=1234567890)
    os.chmod(tmp_path / "a.gz", 0o640)
    r = run("gunzip", "a.gz", preexec_fn=lambda: os.umask(0o022))
    assert r.status == 0
    st = os.stat(tmp_path / "a")
    assert (st.st_mode & 0o777, int(st.st_mtime)) == (0o640, 1234567890)
    os.chmod(tmp_path / "a", 0o666)
    (tmp_path / "b.gz").write_bytes(pygzip.compress(b"x", mtime=0))
    os.chmod(tmp_path / "b.gz", 0o666)
    r = run("gunzip", "b.gz", preexec_fn=lambda: os.umask(0o027))
    assert os.stat(tmp_path / "b").st_mode & 0o777 == 0o640


FAILURES = [
    ("crc error", TEXT_GZ[:-8] + bytes([TEXT_GZ[-8] ^ 1]) + TEXT_GZ[-7:], "crc error"),
    ("truncated", TEXT_GZ[:len(TEXT_GZ) // 2], "unexpected end of file"),
    ("bad magic", b"PK\3\4", "invalid magic"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failure_removes_output_keeps_source(run, tmp_path, case):
    (tmp_path / "a.gz").write_bytes(case[1])
    r = run("gunzip", "a.gz")
    assert r.status == 1 and r.err.splitlines()[-1] == f"gunzip: {case[2]}"
    assert not (tmp_path / "a").exists() and (tmp_path / "a.gz").read_bytes() == case[1]


def test_fatal_path_removes_output(run, tmp_path):
    # A .Z stream whose first code is not a literal ends the process on the fatal path.
    (tmp_path / "a.Z").write_bytes(b"\x1f\x9d\x90" + b"\xff\xff\xff")
    r = run("uncompress", "a.Z")
    assert (r.status, r.err) == (1, "uncompress: corrupted data\n")
    assert not (tmp_path / "a").exists() and (tmp_path / "a.Z").exists()


def test_terminal_input_is_refused(run_on_pty):
    r = run_on_pty("gunzip")
    assert r.status == 1
    assert b"gunzip: compressed data not read from terminal, use -f to force it" in r.out_bytes


def test_unknown_option_shows_usage(run):
    r = run("gunzip", "-q", "x.gz")
    assert r.status == 1 and "Usage: gunzip" in r.err


# .Z

@needs("compress")
@pytest.mark.parametrize("name", sorted(CORPUS))
@pytest.mark.parametrize("bits", [10, 12, 13, 16])
def test_uncompress_reads_ncompress(run, name, bits):
    data = CORPUS[name]
    r = run("uncompress", "-c", stdin=peer(["compress", f"-b{bits}", "-c"], data))
    assert (r.status, r.err, r.out_bytes) == (0, "", data)


@needs("compress")
def test_uncompress_file_and_block_mode_header(run, tmp_path):
    data = CORPUS["text"]
    z = peer(["compress", "-b16", "-c"], data)
    assert z[2] == 0x90
    (tmp_path / "t.Z").write_bytes(z)
    r = run("uncompress", "t.Z")
    assert r.status == 0 and (tmp_path / "t").read_bytes() == data and not (tmp_path / "t.Z").exists()


Z_TEXT = subprocess.run(["compress", "-b16", "-c"], input=CORPUS["text"][:30000], capture_output=True,
                        env=PEER_ENV).stdout if shutil.which("compress", path="/usr/bin") else b"\x1f\x9d\x90"


def lzw_z(data, bits, clear_after=None):
    """data as a .Z stream of at most bits-wide codes, the width growing as the classic writer
    grows it (byte for byte ncompress's at 10 to 16 bits); clear_after: a clear code after that
    many codes with a full table."""
    codes, table = [], {}
    free, width, maxcode, in_width, full_codes = 257, 9, 511, 0, 0

    def pad():
        nonlocal in_width
        codes.extend([(0, width)] * ((8 - in_width % 8) % 8))
        in_width = 0

    def emit(code):
        nonlocal in_width
        codes.append((code, width))
        in_width += 1

    if data:
        prefix = data[0]
        for byte in data[1:]:
            if (prefix, byte) in table:
                prefix = table[prefix, byte]
                continue
            emit(prefix)
            if free > maxcode:
                pad()
                width += 1
                maxcode = 1 << bits if width == bits else (1 << width) - 1
            if free < 1 << bits:
                table[prefix, byte] = free
                free += 1
            elif clear_after is not None:
                full_codes += 1
                if full_codes == clear_after:
                    emit(256)
                    pad()
                    table.clear()
                    free, width, maxcode, full_codes = 257, 9, 511, 0
            prefix = byte
        emit(prefix)
    out, acc, used = bytearray(b"\x1f\x9d" + bytes([0x80 | bits])), 0, 0
    for code, w in codes:
        acc |= code << used
        used += w
        while used >= 8:
            out.append(acc & 255)
            acc >>= 8
            used -= 8
    return bytes(out + (bytes([acc]) if used else b""))


@needs("compress")
@pytest.mark.parametrize("bits", range(10, 17))
def test_fixture_writer_is_ncompress(bits):
    data = CORPUS["text"][:20000]
    assert lzw_z(data, bits) == peer(["compress", f"-b{bits}", "-c"], data)


@needs("gzip")
@pytest.mark.parametrize("name", ["text", "binary", "repetitive"])
@pytest.mark.parametrize("bits,clear_after", [(b, None) for b in range(9, 17)] + [(9, 40), (9, 1), (10, 40), (10, 1)])
def test_uncompress_every_width_and_clear_code(run, name, bits, clear_after):
    data = CORPUS[name]
    z = lzw_z(data, bits, clear_after)
    if clear_after:  # the table filled, so the stream holds clear codes
        assert z != lzw_z(data, bits)
    assert peer(["gzip", "-dc"], z) == data
    r = run("uncompress", "-c", stdin=z)
    assert (r.status, r.err, r.out_bytes) == (0, "", data)


@needs("compress")
def test_ncompress_9_bit_code_512_is_refused_in_one_line(run):
    z = peer(["compress", "-b9", "-c"], "".join(f"{i}\n" for i in range(1, 301)).encode())
    assert subprocess.run(["gzip", "-dc"], input=z, capture_output=True).returncode == 1
    r = run("uncompress", "-c", stdin=z)
    assert (r.status, r.err) == (1, "uncompress: corrupted data\n")


BAD_Z = [
    ("bad magic", b"\x1f\x8b\x90abc", "invalid magic"),
    ("no flags", b"\x1f\x9d", "short read"),
    ("17 bits", b"\x1f\x9d\x91abc", "compressed with 17 bits, can only handle 16 bits"),
    # 'a' (0x61), then code 300 while the next free entry is 257.
    ("code above next free", b"\x1f\x9d\x90" + (0x61 | 300 << 9).to_bytes(3, "little"), "corrupted data"),
]


@pytest.mark.parametrize("case", BAD_Z, ids=[c[0] for c in BAD_Z])
def test_corrupt_z(run, case):
    r = run("uncompress", "-c", stdin=case[1])
    assert (r.status, r.err) == (1, f"uncompress: {case[2]}\n")


@needs("compress")
@pytest.mark.parametrize("offset", list(range(3, len(Z_TEXT), 211)))
def test_z_flips_never_crash(run, offset):
    for stream in (Z_TEXT[:offset], flip(Z_TEXT, offset)):
        r = run("uncompress", "-c", stdin=stream, timeout=30)
        assert r.status in (0, 1)


# bzip2

@needs("bzip2")
@pytest.mark.parametrize("name", sorted(CORPUS))
@pytest.mark.parametrize("level", ["-1", "-5", "-9"])
def test_bzcat_reads_bzip2(run, name, level):
    data = CORPUS[name]
    r = run("bzcat", stdin=peer(["bzip2", level, "-c"], data))
    assert (r.status, r.err) == (0, "")
    assert r.out_bytes == data


@needs("bzip2")
def test_bzip2_streams_concatenate_and_trailing_bytes_are_ignored(run):
    a, b = CORPUS["text"], CORPUS["binary"]
    two = peer(["bzip2", "-1", "-c"], a) + peer(["bzip2", "-9", "-c"], b)
    for tail in [b"", b"\0\0\0", b"B", b"trailing"]:
        r = run("bzcat", stdin=two + tail)
        assert (r.status, r.err, r.out_bytes) == (0, "", a + b)


BZ_TEXT = (subprocess.run(["bzip2", "-9", "-c"], input=CORPUS["text"][:30000], capture_output=True).stdout
           if shutil.which("bzip2", path="/usr/bin:/bin") else b"BZh9")


def set_bit(data, bit):
    return data[:bit // 8] + bytes([data[bit // 8] | 0x80 >> bit % 8]) + data[bit // 8 + 1:]


BAD_BZIP2 = [
    ("bad magic", b"BX" + BZ_TEXT[2:], "invalid magic"),
    ("only BZh9", b"BZh9", "bunzip error -3"),
    ("BZh0", b"BZh0" + BZ_TEXT[4:], "bunzip error -2"),
    ("BZx9", b"BZx9" + BZ_TEXT[4:], "bunzip error -2"),
    ("bad block magic", BZ_TEXT[:4] + b"\x31\x41\x59\x26\x53\x58" + BZ_TEXT[10:], "bunzip error -2"),
    ("randomised", set_bit(BZ_TEXT, 14 * 8), "bunzip error -7"),
    ("truncated", BZ_TEXT[:len(BZ_TEXT) // 2], "bunzip error -3"),
    ("block crc", BZ_TEXT[:10] + bytes([BZ_TEXT[10] ^ 1]) + BZ_TEXT[11:], "CRC error"),
    ("stream crc", BZ_TEXT[:-3] + bytes([BZ_TEXT[-3] ^ 0x10]) + BZ_TEXT[-2:], "CRC error"),
]


@needs("bzip2")
@pytest.mark.parametrize("case", BAD_BZIP2, ids=[c[0] for c in BAD_BZIP2])
def test_corrupt_bzip2(run, case):
    r = run("bzcat", stdin=case[1])
    assert r.status == 1 and r.err.splitlines()[-1] == f"bzcat: {case[2]}"
    assert subprocess.run(["bzip2", "-dc"], input=case[1], capture_output=True).returncode != 0


@needs("bzip2")
@pytest.mark.parametrize("offset", list(range(4, len(BZ_TEXT), 53)))
def test_bzip2_flips_never_crash(run, offset):
    for stream in (BZ_TEXT[:offset], flip(BZ_TEXT, offset)):
        r = run("bzcat", stdin=stream, timeout=30)
        assert r.status in (0, 1)
        if r.status == 0:
            assert r.out_bytes == CORPUS["text"][:30000]
        else:
            msg = r.err.splitlines()[-1]
            assert msg in ("bzcat: CRC error", "bzcat: invalid magic") or msg.startswith("bzcat: bunzip error -")


@needs("bzip2")
def test_bunzip2_file_and_failure(run, tmp_path):
    (tmp_path / "a.bz2").write_bytes(peer(["bzip2", "-c"], b"bz data\n"))
    (tmp_path / "b.bz2").write_bytes(BZ_TEXT[:100])
    (tmp_path / "c.txt").write_bytes(b"x")
    r = run("bunzip2", "a.bz2", "b.bz2", "c.txt")
    assert r.status == 1
    assert r.err.splitlines() == ["bunzip2: bunzip error -3", "bunzip2: c.txt: unknown suffix - ignored"]
    assert (tmp_path / "a").read_bytes() == b"bz data\n" and not (tmp_path / "a.bz2").exists()
    assert not (tmp_path / "b").exists() and (tmp_path / "b.bz2").exists()


# lzma

def xz_lzma(data, level="-6"):
    return peer(["xz", "--format=lzma", level, "-c"], data)


def with_known_size(stream, size):
    return stream[:5] + struct.pack("<Q", size) + stream[13:]


@needs("xz")
@pytest.mark.parametrize("name", sorted(CORPUS))
@pytest.mark.parametrize("level", ["-0", "-6", "-9e"])
def test_lzcat_reads_xz_lzma(run, name, level):
    data = CORPUS[name]
    stream = xz_lzma(data, level)
    for s in (stream, with_known_size(stream, len(data))):
        r = run("lzcat", stdin=s)
        assert (r.status, r.err, r.out_bytes) == (0, "", data)


@needs("xz")
def test_known_size_stops_there(run):
    data = CORPUS["text"]
    stream = with_known_size(xz_lzma(data), 1000)
    assert stream[0] == 0x5d
    r = run("lzcat", stdin=stream)
    assert (r.status, r.out_bytes) == (0, data[:1000])


@needs("xz")
def test_large_dictionary_with_small_known_size(run):
    data = b"small known size\n" * 10
    stream = bytearray(with_known_size(xz_lzma(data), len(data)))
    stream[1:5] = struct.pack("<I", 0xffffffff)  # 4 GiB dictionary; the window is the size
    r = run("lzcat", stdin=bytes(stream))
    assert (r.status, r.out_bytes) == (0, data)
    stream = bytearray(xz_lzma(data))
    stream[1:5] = struct.pack("<I", 65 << 20)
    r = run("lzcat", stdin=bytes(stream))
    assert (r.status, r.err) == (1, "lzcat: dictionary too large\n")


LZMA_TEXT = (subprocess.run(["xz", "--format=lzma", "-c"], input=CORPUS["text"][:30000], capture_output=True).stdout
             if shutil.which("xz", path="/usr/bin:/bin") else b"]" + b"\0" * 12)

BAD_LZMA = [
    ("props 225", b"\xe1" + LZMA_TEXT[1:], "bad lzma header"),
    ("short header", LZMA_TEXT[:10], "bad lzma header"),
    ("truncated", LZMA_TEXT[:len(LZMA_TEXT) // 2], "unexpected EOF"),
    ("header only", LZMA_TEXT[:13], "unexpected EOF"),
]


@needs("xz")
@pytest.mark.parametrize("case", BAD_LZMA, ids=[c[0] for c in BAD_LZMA])
def test_corrupt_lzma(run, tmp_path, case):
    r = run("lzcat", stdin=case[1])
    assert r.status == 1 and r.err.splitlines()[-1] == f"lzcat: {case[2]}"
    (tmp_path / "a.lzma").write_bytes(case[1])
    r = run("unlzma", "a.lzma")
    assert r.status == 1 and not (tmp_path / "a").exists() and (tmp_path / "a.lzma").exists()


def test_far_distance_is_corrupt(run):
    # Hand-made: a range-coded stream whose first symbol is a match (is_match = 1) with no
    # byte written yet; known size 10.
    stream = b"\x5d\0\0\x01\0" + struct.pack("<Q", 10) + b"\0\xff\xff\xff\xff" + b"\0" * 16
    r = run("lzcat", stdin=stream)
    assert (r.status, r.err) == (1, "lzcat: corrupted data\n")


@needs("xz")
@pytest.mark.parametrize("offset", list(range(13, len(LZMA_TEXT), 97)))
def test_lzma_flips_never_crash(run, offset):
    r = run("lzcat", stdin=flip(LZMA_TEXT, offset), timeout=30)
    assert r.status in (0, 1)
    if r.status == 1:
        assert r.err.splitlines()[-1] in ("lzcat: corrupted data", "lzcat: unexpected EOF")


@pytest.mark.parametrize("argv,usage", [(["lzma", "x.lzma"], True), (["lzma", "-d", "-c"], False),
                                        (["lzma", "-t"], False), (["unlzma", "-c"], False)])
def test_lzma_needs_d_or_t(run, argv, usage):
    r = run(*argv, stdin=LZMA_TEXT)
    if usage:
        assert r.status == 1 and "Usage: lzma" in r.err
    else:
        assert r.status == 0
