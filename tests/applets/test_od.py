"""od against coreutils od, LC_ALL=C, status and exact output.

Floating items are compared as numbers (we print them with %e, coreutils with the fewest digits);
lines of several types per item are left out of the byte-exact tables because coreutils widens
its columns to line them up; long and long double items are left out (their sizes are the
platform's). Deliberate differences, checked against our own values:
- -i is d2 (coreutils: d4);
- the message texts are our own;
- --traditional accepts "10." as a decimal offset;
- with -A n a label prints as the parenthesised label in octal;
- with -S a run still open at the end of the input (or of -N) is not printed.
"""
import math
import random
import struct

import pytest

from textpeer import peer


def inputs():
    rng = random.Random(134)
    return {
        "abc": b"ab\n",
        "text": b"The quick brown fox jumps over the lazy dog.\n\tTabs\x7f and \x00 NULs\x01\xc8\x8a\n" * 5,
        "controls": bytes(range(256)),
        "random": bytes(rng.randrange(256) for _ in range(1001)),
        "repeats": bytes(32) + b"x" * 16 + b"y" * 48 + b"z",
        "empty": b"",
        "strings": b"ab\0abcd\0\x01xyz\0long enough string\0tail",
    }


INTEGRAL = [f"{k}{s}" for k in "doux" for s in ("C", "S", "I", "1", "2", "4", "8", "")]
CASES = [["-t", t] for t in INTEGRAL] + [
    [], ["-t", "a"], ["-t", "c"], ["-t", "x1z"], ["-t", "d2z"], ["-t", "o1", "-v"], ["-a"], ["-b"], ["-c"],
    ["-d"], ["-h"], ["-o"], ["-x"], ["-s"],
    ["-A", "d"], ["-A", "o"], ["-A", "x"], ["-A", "n"], ["-A", "x", "-t", "x1z"], ["-A", "n", "-c"],
    ["-j", "4", "-N", "2"], ["-j", "0x10"], ["-j", "020", "-N", "0x8"], ["-j", "1b"], ["-N", "3", "-c"],
    ["-N", "1k", "-j", "10"], ["-j", "017", "-N", "011", "-t", "x1"], ["-j", "1000"],
    ["-w", "-t", "x1"], ["-w8", "-t", "x2"], ["-w3", "-t", "x1"], ["-w1", "-c"], ["-w24", "-t", "d8"],
    ["-v"], ["-v", "-w4", "-t", "u1"], ["-S", "3"], ["-S", "4"], ["-S", "10", "-A", "x"], ["--strings=2"],
    ["--format=x1", "--address-radix=d", "--read-bytes=9", "--skip-bytes=1"], ["--output-duplicates"],
    ["--width=8", "-c"], ["-ta", "-Ad"], ["-tx4", "-j1"],
]


def run_both(run, tmp_path, args):
    mine = run("od", *args)
    theirs = peer(["od", *args], cwd=tmp_path)
    return mine, theirs


@pytest.mark.parametrize("args", CASES, ids=" ".join)
def test_od_matches_coreutils(run, tmp_path, args):
    for name, data in inputs().items():
        (tmp_path / name).write_bytes(data)
        if "-S" in args or "--strings=2" in args:
            if name == "strings" and data.endswith(b"tail"):
                # an open run at the end is a deliberate difference: end it
                (tmp_path / name).write_bytes(data + b"\0")
        mine, theirs = run_both(run, tmp_path, [*args, name])
        if name == "abc" and "-j" in args and theirs.returncode:
            assert mine.status == 1 and mine.err == "od: can't skip past end of combined input\n"
            continue
        assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout), name
        assert bool(mine.err) == bool(theirs.stderr), name


def test_od_several_files_missing_files_and_standard_input(run, tmp_path):
    data = inputs()
    for name in ("abc", "text", "random"):
        (tmp_path / name).write_bytes(data[name])
    for args in (["abc", "text", "random"], ["-c", "abc", "abc", "abc"], ["-j", "5", "abc", "text"],
                 ["-j", "3", "-N", "20", "-t", "x1z", "abc", "text"], ["-t", "x1", "abc", "missing", "text"]):
        mine, theirs = run_both(run, tmp_path, args)
        assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout), args
    mine = run("od", "-t", "x2", stdin=data["random"])
    assert mine.out_bytes == peer(["od", "-t", "x2"], data["random"]).stdout
    for args in (["-j", "3", "-c"], ["-j", "3", "-N", "2", "-c"], ["-S", "2", "-j", "1"]):
        # skipping through a pipe reads and drops
        mine = run("od", *args, stdin=b"ab\0cdefgh\0")
        assert mine.out_bytes == peer(["od", *args], b"ab\0cdefgh\0").stdout, args
    mine = run("od", "-c", "-", "abc", stdin=b"in")
    assert mine.out_bytes == peer(["od", "-c", "-", "abc"], b"in", cwd=tmp_path).stdout
    r = run("od", "missing")
    assert (r.status, r.out, r.err) == (1, "", "od: missing: No such file or directory\n")


def test_od_reads_no_further_than_n_bytes(run, tmp_path, link_dir):
    # the rest of standard input is left for the next reader
    (tmp_path / "in").write_bytes(b"abcdefgh")
    r = run("sh", "-c", f"{{ {link_dir}/od -N 3 -c; cat; }} < in")
    assert r.out == "0000000   a   b   c\n0000003\ndefgh"


TRADITIONAL = [
    ["text", "10"], ["text", "+10"], ["text", "0x10"], ["text", "1b"], ["text", "10", "20"],
    ["text", "+10", "+20"], ["-t", "x1", "text", "17", "100"], ["-A", "d", "text", "10", "0"],
    ["-A", "x", "-c", "text", "20", "4"], ["-c", "text", "3"], ["text"],
]


@pytest.mark.parametrize("args", TRADITIONAL, ids=" ".join)
def test_od_traditional_matches_coreutils(run, tmp_path, args):
    (tmp_path / "text").write_bytes(inputs()["text"])
    mine, theirs = run_both(run, tmp_path, ["--traditional", *args])
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)
    stdin_args = [a for a in args if a != "text"]
    mine = run("od", "--traditional", *stdin_args, stdin=inputs()["text"])
    theirs = peer(["od", "--traditional", *stdin_args], inputs()["text"])
    if len([a for a in stdin_args if not a.startswith("-") and a not in ("x1", "d", "x")]) <= 2:
        assert mine.out_bytes == theirs.stdout


def parse_float_lines(text):
    rows = []
    for line in text.splitlines():
        words = line.split()
        rows.append((words[0], [float(w) for w in words[1:]]))
    return rows


@pytest.mark.parametrize("args", [["-f"], ["-t", "fF"], ["-t", "f4"], ["-t", "fD"], ["-t", "f8"], ["-t", "f"],
                                  ["-t", "f4", "-A", "x"], ["-t", "f8", "-w32", "-v"]], ids=" ".join)
def test_od_floating_items_as_numbers(run, tmp_path, args):
    values = [0.0, -1.5, 3.25e10, 1e-30, math.pi, -2.0 ** 100, 7.0, 1.0 / 3]
    data = b"".join(struct.pack("<d", v) for v in values) + b"".join(struct.pack("<f", v) for v in values[:6])
    (tmp_path / "in").write_bytes(data)
    mine, theirs = run_both(run, tmp_path, [*args, "in"])
    assert mine.status == theirs.returncode == 0
    ours, peers = parse_float_lines(mine.out), parse_float_lines(theirs.stdout.decode())
    assert [a for a, _ in ours] == [a for a, _ in peers]
    for (_, a), (_, b) in zip(ours, peers):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert x == pytest.approx(y, rel=1e-6, abs=1e-300)
    # the %e forms themselves
    assert run("od", "-t", "f4", "-A", "n", stdin=struct.pack("<f", 1.5)).out == "   1.5000000e+00\n"
    assert run("od", "-t", "f8", "-A", "n", stdin=struct.pack("<d", -0.25)).out == \
        "  -2.500000000000000e-01\n"


def test_od_several_types_per_item(run, tmp_path):
    (tmp_path / "in").write_bytes(b"ab\n\x00\xff")
    r = run("od", "-t", "x2", "-c", "in")
    assert r.out == "0000000   a   b  \\n  \\0 377\n        6261 000a 00ff\n0000005\n"
    r = run("od", "-b", "-c", "-a", "in")
    assert r.out == ("0000000   a   b  nl nul del\n        141 142 012 000 377\n"
                     "          a   b  \\n  \\0 377\n0000005\n")
    # the letters go in their fixed order whatever the command line says
    assert run("od", "-x", "-a", "in").out == run("od", "-a", "-x", "in").out
    # and the numbers of the mixed lines agree with coreutils once the widths are ignored
    for args in (["-t", "x1", "-t", "o1", "-t", "d1"], ["-t", "u2", "-t", "x2"], ["-c", "-t", "x1z"]):
        mine, theirs = run_both(run, tmp_path, [*args, "in"])
        assert [ln.split() for ln in mine.out.splitlines()] == \
            [ln.split() for ln in theirs.stdout.decode().splitlines()]


# several types over a short last block: each shows the items its real bytes begin
SHORT_BLOCK_TYPES = [
    ["-t", "x1", "-t", "o4"], ["-t", "x1", "-t", "d4"], ["-t", "x1", "-t", "o4", "-t", "d4"],
    ["-t", "x1", "-t", "x8"], ["-t", "o2", "-t", "x4"], ["-t", "c", "-t", "x4"], ["-t", "x2z", "-t", "x1"],
    ["-t", "d1", "-t", "u2", "-t", "x8"], ["-A", "n", "-t", "x1", "-t", "o2"],
    ["-a", "-t", "x2"], ["-t", "x1", "-t", "o4", "-w8"], ["-t", "x1", "-t", "d4", "-N", "7"],
]
SHORT_BLOCK_INPUTS = [b"abcdef", b"abc", b"a", b"abcdefghijklmnopq", b"\xff" * 21, b"0123456789abcdef" * 2 + b"01"]


@pytest.mark.parametrize("args", SHORT_BLOCK_TYPES, ids=" ".join)
def test_od_short_last_block_with_several_types(run, tmp_path, args):
    for data in SHORT_BLOCK_INPUTS:
        (tmp_path / "in").write_bytes(data)
        mine, theirs = run_both(run, tmp_path, [*args, "in"])
        assert mine.status == theirs.returncode == 0
        # coreutils lines up the columns of the types; the items must be the same
        assert [ln.split() for ln in mine.out.splitlines()] == \
            [ln.split() for ln in theirs.stdout.decode().splitlines()], data
    (tmp_path / "in").write_bytes(b"abcdef")
    # where the columns line up by themselves the lines are the same
    mine, theirs = run_both(run, tmp_path, ["-t", "x1", "-t", "o4", "in"])
    assert mine.out_bytes == theirs.stdout == b"0000000 61 62 63 64 65 66\n        14430661141 00000063145\n0000006\n"


def test_od_deliberate_differences(run, tmp_path):
    (tmp_path / "in").write_bytes(b"abcdefghijklmnop" + b"0123456789")
    assert run("od", "-i", "-N", "4", "in").out == "0000000  25185  25699\n0000004\n"
    assert run("od", "--traditional", "in", "10.").out == \
        "0000012 066153 067155 070157 030460 031462 032464 033466 034470\n0000032\n"
    assert run("od", "--traditional", "-A", "n", "-c", "in", "10", "4").out.splitlines()[0] == \
        "(0000004)   i   j   k   l   m   n   o   p   0   1   2   3   4   5   6   7"
    (tmp_path / "s").write_bytes(b"ab\0abcd\0open run")
    assert run("od", "-S", "2", "s").out == "0000000 ab\n0000003 abcd\n"
    assert run("od", "-S", "2", "-N", "6", "s").out == "0000000 ab\n"


ERRORS = [
    (["-t", "d3"], "od: invalid type string 'd3'; 3-byte integral type is not supported\n"),
    (["-t", "x16"], "od: invalid type string 'x16'; 16-byte integral type is not supported\n"),
    (["-t", "f2"], "od: invalid type string 'f2'; 2-byte floating point type is not supported\n"),
    (["-t", "y"], "od: invalid character 'y' in type string 'y'\n"),
    (["-t", "x1q"], "od: invalid character 'q' in type string 'x1q'\n"),
    (["-A", "y"], "od: bad output address radix 'y' (must be [doxn])\n"),
    (["-j", "100"], "od: can't skip past end of combined input\n"),
    (["-j", "0xffffffffffffffff", "-N", "2"], "od: SKIP + SIZE is too large\n"),
    (["--traditional", "in", "x", "1"], "od: the last two arguments must be offsets\n"),
    (["--traditional", "in", "y"], "od: invalid second argument 'y'\n"),
    (["--traditional", "in", "1", "2", "3"], "od: too many arguments\n"),
]


@pytest.mark.parametrize("args,message", ERRORS, ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_od_errors(run, tmp_path, args, message):
    (tmp_path / "in").write_bytes(b"abc")
    r = run("od", *args, *([] if "--traditional" in args else ["in"]))
    assert (r.status, r.out, r.err) == (1, "", message)
    assert peer(["od", *args, *([] if "--traditional" in args else ["in"])], cwd=tmp_path).returncode != 0


def test_od_width_warning_and_the_write_error(run, tmp_path, link_dir):
    (tmp_path / "in").write_bytes(b"abc")
    r = run("od", "-w3", "-t", "x2", "in")
    assert r.status == 0 and r.err == "od: warning: invalid width 3; using 2 instead\n"
    assert r.out == "0000000 6261\n0000002 0063\n0000003\n"
    r = run("sh", "-c", f"{link_dir}/od in > /dev/full")
    assert r.status == 1 and r.err == "od: write error\n"


def test_od_long_and_long_double_follow_the_platform(run, tmp_path, korvane_path):
    with open(korvane_path, "rb") as f:
        elf32 = f.read(5)[4] == 1
    (tmp_path / "in").write_bytes(b"\x01" + bytes(7) + b"\xff" * 8)
    expected = "".join(" %11d" % v for v in (1, 0, -1, -1)) if elf32 else \
        "".join(" %20d" % v for v in (1, -1))
    assert run("od", "-l", "-A", "n", "in").out == expected + "\n"
    assert run("od", "-t", "dL", "-A", "n", "in").out == expected + "\n"
    size = 12 if elf32 else 16
    one_and_a_half = (0xC000000000000000).to_bytes(8, "little") + (0x3FFF).to_bytes(2, "little")
    (tmp_path / "ld").write_bytes((one_and_a_half + b"\xee" * (size - 10)) * 2)
    for t in ("fL", f"f{size}"):
        r = run("od", "-v", "-t", t, "-A", "n", "ld")
        assert (r.status, r.out) == (0, "   1.500000000000000e+00\n" * 2), t
    other = 16 if elf32 else 12
    r = run("od", "-t", f"f{other}", "ld")
    assert r.status == 1 and f"{other}-byte floating point type is not supported" in r.err
