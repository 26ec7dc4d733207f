"""gzip and bzip2: korvane's output read by the distribution's tools, and the driver's file handling.

Where korvane differs from the peers on purpose: gzip's levels tune its own match finder (a
13-bit hash), so the bytes differ from gzip's at every level; no digit is level 9, of several
digits the highest counts; `gzip -d -q` and `bzip2 -d -s` show the usage.
"""
import os
import random
import shutil
import subprocess

import pytest

PEER_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}


def corpus():
    rng = random.Random(21)
    text = "".join(f"{i}: the {['quick', 'slow', 'lazy'][i % 3]} fox, {i * i % 1009}\n" for i in range(30000))
    words = bytes(rng.choice(b"abcdefgh \n") for _ in range(50000))
    return {
        "empty": b"",
        "one": b"a",
        "text": text.encode(),
        "binary": bytes(rng.randrange(256) for _ in range(4000)) * 30 + words,
        "repetitive": b"\0" * 300000 + b"abc" * 50000 + b"\xff" * 1000,
        "random": rng.randbytes(200000),
    }


CORPUS = corpus()
LEVELS = [f"-{n}" for n in range(1, 10)]
# applet, peer decompressing argv, suffix
CODECS = {
    "gzip": (["gzip", "-dc"], "gz"),
    "bzip2": (["bzip2", "-dc"], "bz2"),
}


def needs(tool):
    return pytest.mark.skipif(not shutil.which(tool, path="/usr/bin:/bin"), reason=f"{tool} is not installed")


def peer_decode(applet, packed):
    r = subprocess.run(CODECS[applet][0], input=packed, capture_output=True, env=PEER_ENV)
    assert (r.returncode, r.stderr) == (0, b"")
    return r.stdout


@needs("gzip")
@pytest.mark.parametrize("name", sorted(CORPUS))
def test_gzip_output_is_read_by_gzip_at_every_level(run, tmp_path, name):
    data = CORPUS[name]
    (tmp_path / "f").write_bytes(data)
    outputs = {}
    for level in [*LEVELS, "-1 -9"]:
        r = run("gzip", *level.split(), "-c", "f")
        assert (r.status, r.err) == (0, "")
        assert peer_decode("gzip", r.out_bytes) == data
        back = run("zcat", stdin=r.out_bytes)
        assert back.status == 0 and back.out_bytes == data
        outputs[level] = r.out_bytes
    assert outputs["-1 -9"] == outputs["-9"] == run("gzip", "-c", "f").out_bytes
    if name == "text":
        # the level reaches the match finder: a short walk finds less
        assert len(outputs["-1"]) > len(outputs["-6"]) > len(outputs["-9"])
    packed = outputs["-9"]
    if name == "empty":
        assert len(packed) == 20
    if name == "random":
        assert len(packed) < len(data) * 1.01
    if name == "repetitive":
        assert len(packed) < 3000


@needs("bzip2")
@pytest.mark.parametrize("name", sorted(CORPUS))
def test_bzip2_output_equals_bzip2s_at_every_level(run, tmp_path, name):
    data = CORPUS[name]
    (tmp_path / "f").write_bytes(data)
    for level in LEVELS:
        r = run("bzip2", level, "-c", "f")
        assert (r.status, r.err) == (0, "")
        assert r.out_bytes[:4] == b"BZh" + level[1].encode()
        assert peer_decode("bzip2", r.out_bytes) == data
        back = run("bzcat", stdin=r.out_bytes)
        assert back.status == 0 and back.out_bytes == data
        theirs = subprocess.run(["bzip2", level, "-c"], input=data, capture_output=True, env=PEER_ENV).stdout
        assert r.out_bytes == theirs, level


@needs("bzip2")
@pytest.mark.parametrize("case", [
    # A run open when a block fills carries into the next one.
    ("run across blocks", random.Random(5).randbytes(99981 - 3) + b"z" * 700 + b"tail"),
    ("runs of every length", b"".join(bytes([n % 256]) * n for n in range(1, 300))),
    ("period without runs", b"abcdefghijk" * 3000),
    ("small periodic block", b"ab" * 3000),
])
def test_bzip2_pre_stage_and_sort_edges(run, case):
    r = run("bzip2", "-1", stdin=case[1])
    assert r.status == 0 and peer_decode("bzip2", r.out_bytes) == case[1]
    theirs = subprocess.run(["bzip2", "-1", "-c"], input=case[1], capture_output=True, env=PEER_ENV).stdout
    assert r.out_bytes == theirs


def test_bzip2_periodic_block_differs_from_bzip2_only_in_origin(run):
    # Identical rotations may be sorted in either order: the stream still decodes, but the
    # origin pointer need not be bzip2's.
    data = (b"a" * 10 + b"b") * 3000
    r = run("bzip2", "-c", stdin=data)
    assert r.status == 0 and peer_decode("bzip2", r.out_bytes) == data


@pytest.mark.parametrize("argv,level", [
    ([], b"9"), (["-1"], b"1"), (["-s"], b"2"), (["-s", "-1"], b"1"), (["-9"], b"9"),
    (["-5", "-3"], b"3"), (["-8", "-9"], b"8"), (["-q", "-z", "-v"], b"9")])
def test_bzip2_level_choice(run, tmp_path, argv, level):
    (tmp_path / "a").write_bytes(b"level\n")
    r = run("bzip2", *argv, "a")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "a.bz2").read_bytes()[:4] == b"BZh" + level


def test_empty_bzip2_stream_is_fourteen_bytes(run):
    r = run("bzip2", stdin=b"")
    assert r.status == 0
    assert r.out_bytes == b"BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0"


def test_gzip_header_carries_the_source_time(run, tmp_path):
    (tmp_path / "a").write_bytes(CORPUS["text"])
    os.utime(tmp_path / "a", (1000000000, 1234567890))
    os.chmod(tmp_path / "a", 0o640)
    r = run("gzip", "a")
    assert (r.status, r.err) == (0, "")
    assert not (tmp_path / "a").exists()
    packed = (tmp_path / "a.gz").read_bytes()
    assert packed[:4] == b"\x1f\x8b\x08\x00" and packed[8:10] == b"\x02\x03"
    assert int.from_bytes(packed[4:8], "little") == 1234567890
    assert os.stat(tmp_path / "a.gz").st_mode & 0o777 == 0o640
    r = run("gunzip", "a.gz")
    assert r.status == 0 and (tmp_path / "a").read_bytes() == CORPUS["text"]
    assert int(os.stat(tmp_path / "a").st_mtime) == 1234567890


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_file_is_replaced_by_its_compressed_form(run, tmp_path, applet):
    suffix = CODECS[applet][1]
    (tmp_path / "a").write_bytes(CORPUS["binary"])
    (tmp_path / "b.c").write_bytes(b"second\n")
    os.chmod(tmp_path / "b.c", 0o604)
    r = run(applet, "a", "b.c", preexec_fn=lambda: os.umask(0))
    assert (r.status, r.err) == (0, "")
    assert not (tmp_path / "a").exists() and not (tmp_path / "b.c").exists()
    assert os.stat(tmp_path / f"b.c.{suffix}").st_mode & 0o777 == 0o604
    assert peer_decode(applet, (tmp_path / f"a.{suffix}").read_bytes()) == CORPUS["binary"]
    assert peer_decode(applet, (tmp_path / f"b.c.{suffix}").read_bytes()) == b"second\n"


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_stdout_keeps_the_source(run, tmp_path, applet):
    (tmp_path / "a").write_bytes(b"kept\n")
    (tmp_path / "b").write_bytes(b"also\n")
    r = run(applet, "-c", "a", "b")
    assert r.status == 0
    assert (tmp_path / "a").exists() and not list(tmp_path.glob("*." + CODECS[applet][1]))
    # Two members or streams back to back.
    assert peer_decode(applet, r.out_bytes) == b"kept\nalso\n"
    r = run(applet, stdin=b"piped\n")
    assert r.status == 0 and peer_decode(applet, r.out_bytes) == b"piped\n"


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_existing_output_needs_f(run, tmp_path, applet):
    suffix = CODECS[applet][1]
    (tmp_path / "a").write_bytes(b"new")
    (tmp_path / f"a.{suffix}").write_bytes(b"old")
    r = run(applet, "a")
    assert (r.status, r.err) == (1, f"{applet}: can't open 'a.{suffix}': File exists\n")
    assert (tmp_path / f"a.{suffix}").read_bytes() == b"old" and (tmp_path / "a").exists()
    r = run(applet, "-f", "a")
    assert (r.status, r.err) == (0, "")
    assert peer_decode(applet, (tmp_path / f"a.{suffix}").read_bytes()) == b"new"


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_failing_operands_do_not_stop_the_others(run, tmp_path, applet):
    suffix = CODECS[applet][1]
    (tmp_path / "a").write_bytes(b"first")
    (tmp_path / "dir").mkdir()
    (tmp_path / "c").write_bytes(b"third")
    r = run(applet, "a", "missing", "dir", "c")
    assert r.status == 1
    lines = r.err.splitlines()
    assert f"{applet}: missing: No such file or directory" in lines
    # A read error fails the stream: its output goes, the source stays.
    assert f"{applet}: read error: Is a directory" in lines
    assert not (tmp_path / f"dir.{suffix}").exists() and (tmp_path / "dir").is_dir()
    assert peer_decode(applet, (tmp_path / f"a.{suffix}").read_bytes()) == b"first"
    assert peer_decode(applet, (tmp_path / f"c.{suffix}").read_bytes()) == b"third"


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_d_and_t_hand_over_to_the_decoder(run, tmp_path, applet):
    suffix = CODECS[applet][1]
    (tmp_path / "a").write_bytes(CORPUS["text"])
    assert run(applet, "a").status == 0
    packed = (tmp_path / f"a.{suffix}").read_bytes()
    r = run(applet, "-t", f"a.{suffix}")
    assert (r.status, r.err) == (0, "") and (tmp_path / f"a.{suffix}").exists()
    r = run(applet, "-d", f"a.{suffix}")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "a").read_bytes() == CORPUS["text"] and not (tmp_path / f"a.{suffix}").exists()
    (tmp_path / f"a.{suffix}").write_bytes(packed)
    # The decoder parses again with its own letters and refuses the compressor's.
    refused = {"gzip": ["-q", "-9", "-1"], "bzip2": ["-s", "-1", "-q", "-z"]}[applet]
    for letter in refused:
        r = run(applet, "-d", letter, f"a.{suffix}")
        assert r.status == 1 and f"invalid option -- '{letter[1]}'" in r.err and "Usage: " in r.err, letter
    assert (tmp_path / f"a.{suffix}").read_bytes() == packed


@pytest.mark.parametrize("applet", sorted(CODECS))
def test_terminal_input_is_refused(run_on_pty, applet):
    r = run_on_pty(applet)
    assert r.status == 1
    assert f"{applet}: compressed data not read from terminal, use -f to force it".encode() in r.out_bytes
