"""sort, uniq, comm and tac against coreutils under LC_ALL=C.

Where these applets differ on purpose, the tests check our own values instead:
- sort -c writes "Check line N" (N the earlier line of the pair); -c -u also rejects equal lines.
- sort -n converts with atof: exponents and hexadecimal count, text counts as 0, and ties fall back
  to the whole line.
- sort -u keeps the first line of each run of equal keys in sorted order (whole-line fallback
  decides which comes first).
- uniq refuses an OUTPUT that is its INPUT.
"""
import os
import random
import subprocess

import pytest

from textpeer import CORPUS, peer, words_text

SORT_TEXT = words_text(7, 400) + b"B\nb\na\nA\n10\n9\n-1\n  3\n\t2\nJan\nFeb\nxx\n"
SORT_CASES = [
    [], ["-r"], ["-n"], ["-rn"], ["-u"], ["-k", "2"], ["-k", "2,2"], ["-s", "-k", "2,2", "-k", "1,1r"],
    ["-t", ":", "-k", "3"], ["-f"], ["-d"], ["-i"], ["-b", "-k", "2,2"],
    ["-k", "1.2,1.3"], ["-k", "2.2b,2.4"], ["-s", "-k", "1,1"], ["-r", "-s", "-k", "2,2"],
    ["-M"], ["-g"], ["-k", "1.1,1.1"], ["-t", " ", "-k", "2n"], ["-z"], ["-f", "-u"],
]


@pytest.mark.parametrize("args", SORT_CASES)
def test_sort_matches_coreutils(run, args):
    data = SORT_TEXT.replace(b"\n", b"\0") if "-z" in args else SORT_TEXT
    if args in (["-n"], ["-rn"], ["-g"], ["-t", " ", "-k", "2n"], ["-f", "-u"]):
        # atof and the whole-line fallback: only texts where both agree.
        data = b"10\n9\n-1\n3.5\n0\n100\n-20\n2\n7\n"
    if args == ["-M"]:
        # strptime skips no leading blanks: month names at the line start only.
        data = b"Feb x\nJan\nmar\nxyz\nDec 1\nDecember\nfebruary\n"
    mine = run("sort", *args, stdin=data)
    expected = peer(["sort", *args], data)
    assert (mine.status, mine.err) == (0, "")
    assert mine.out_bytes == expected.stdout


# Keys that share their first eight bytes, end within them, are prefixes of each other or hold
# bytes above 0x7f; numbers that tie: each order is decided partly by a key's first bytes,
# partly by the rest, a later key or the whole line.
PREFIX_TEXT = (b"x abcdefgh1 3\nx abcdefgh 2\nx abcdefg 1\ny abcdefgh1 1\nz \xe9t\xe9 0\nz abcdefghij 5\n"
               b"w abc 2\nw\nv abcdefgh2 -1\nu abcdefgh1 3\nt abcdefgh\xff 2\ns abc 10\n"
               b"w\nabcdefghij\nabcdefghi\n\nw abc 2\nx abcdefgh 2\n")
PREFIX_CASES = [["-k2"], ["-k2,2", "-k3,3n"], ["-k2,2r", "-k1,1"], ["-k3,3n", "-k2,2"], ["-k3n"], ["-s", "-k2,2"],
                ["-s", "-k3,3n"], ["-k3,3nr", "-k2,2"], ["-c", "-k1,1r"], ["-r", "-k2"], ["-k2,2n"], ["-k1,1"]]


@pytest.mark.parametrize("args", PREFIX_CASES)
def test_sort_keys_decided_by_first_bytes_or_beyond(run, args):
    mine = run("sort", *args, stdin=PREFIX_TEXT)
    expected = peer(["sort", *args], PREFIX_TEXT)
    assert (mine.status, mine.out_bytes) == (expected.returncode, expected.stdout)


def test_sort_orders_and_keys(run):
    assert run("sort", "-n", stdin=b"10\n9\n").out == "9\n10\n"
    assert run("sort", "-g", stdin=b"-inf\nword\n").out == "word\n-inf\n"
    assert run("sort", "-g", stdin=b"inf\n1\nnan\n-inf\nx\n").out == "x\nnan\n-inf\n1\ninf\n"
    assert run("sort", "-M", stdin=b"Feb\nJan\nnone\n").out == "none\nJan\nFeb\n"
    assert run("sort", "-t", ":", "-k", "2,2", stdin=b"a:2:x\nb:1:y\n").out == "b:1:y\na:2:x\n"
    # A field ends before its separator: both keys are "1", -s keeps the input order.
    assert run("sort", "-s", "-t", ":", "-k", "2,2", stdin=b"a:1:z\nb:1\n").out == "a:1:z\nb:1\n"
    assert run("sort", "-t", ":", "-k", "1,1", stdin=b"root:x:0\nroot-x:y:1\n").out == "root:x:0\nroot-x:y:1\n"
    assert run("sort", "-u", "-k", "1,1", stdin=b"x 2\ny 1\nx 1\n").out == "x 1\ny 1\n"
    assert run("sort", "-n", stdin=b"1e3\n0x10\n5\n").out == "5\n0x10\n1e3\n"


def test_sort_deliberate_key_rules(run):
    # Global -b also drops the key's trailing blanks; key r also reverses the fallback.
    assert run("sort", "-b", "-k", "2", stdin=b"x b  \ny b\n").out == "x b  \ny b\n"
    assert run("sort", "-k", "1,1r", stdin=b"a 1\na 2\n").out == "a 2\na 1\n"
    assert peer(["sort", "-k", "1,1r"], b"a 1\na 2\n").stdout == b"a 1\na 2\n"
    assert run("sort", "-M", stdin=b" Feb\nJan\n").out == " Feb\nJan\n"


# Separated fields end before their separator: keys that are prefixes of one another across ':'
# and '-', empty fields, blanks before a field, numbers and character offsets.
SEPARATOR_TEXT = (b"root:x:0\nroot-x:y:1\nroot:x:10\nroo:z:2\nroot:\n:a:b\n::\nb: 2:x\nb:2 :y\n"
                  b"b:10:z\nb: 1:w\na:b:c:d\na:b-:c\na:b:c-:d\nz:-3:q\nz:30:r\n")
SEPARATOR_CASES = [["-k1,1"], ["-k2,2"], ["-k1,2"], ["-k2,3"], ["-k2"], ["-k3,3"], ["-k2,2n"], ["-k2,2rn"],
                   ["-k2b,2"], ["-b", "-k2,2"], ["-k2,2", "-k1,1r"], ["-k1,1r"], ["-k1.2,1"], ["-k1.3,2.1"],
                   ["-k2.2,2"], ["-k1,1.3"], ["-k2,2f"], ["-u", "-k1,1"], ["-r", "-k2,2"], ["-k4,4"]]


@pytest.mark.parametrize("args", SEPARATOR_CASES)
def test_sort_separated_fields_match_coreutils(run, args):
    for sep in (":", "-"):
        data = SEPARATOR_TEXT if sep == ":" else SEPARATOR_TEXT.replace(b":", b"#").replace(b"-", b":").replace(b"#", b"-")
        mine = run("sort", "-s", "-t", sep, *args, stdin=data)
        expected = peer(["sort", "-s", "-t", sep, *args], data)
        assert (mine.status, mine.out_bytes) == (0, expected.stdout), (sep, args)
        if "-u" not in args and not any("r" in a for a in args if a.startswith("-k")):
            # The whole-line fallback as well (a key's r reverses it here, not in coreutils).
            assert run("sort", "-t", sep, *args, stdin=data).out_bytes == peer(["sort", "-t", sep, *args], data).stdout


def test_sort_stable_keeps_input_order(run):
    data = b"".join(b"%d k%d\n" % (i % 3, i) for i in range(30))
    mine = run("sort", "-s", "-k", "1,1", stdin=data)
    assert mine.out_bytes == peer(["sort", "-s", "-k", "1,1"], data).stdout


def test_sort_end_character_counts_from_field_start(run):
    data = b"b x\na z\na y\n"
    assert run("sort", "-s", "-k", "1.1,1.1", stdin=data).out == "a z\na y\nb x\n"
    # Without -b field 2 starts with its blank; with it the key is the letter.
    assert run("sort", "-s", "-k", "2.1,2.1", stdin=b"1 b\n2 a\n").out == "1 b\n2 a\n"
    assert run("sort", "-s", "-b", "-k", "2.1,2.1", stdin=b"1 b\n2 a\n").out == "2 a\n1 b\n"
    for args in (["-s", "-b", "-k", "2.1,2.1"], ["-s", "-k", "1.1,1.1"], ["-s", "-k", "1.2,2.1"]):
        data = b"1 b\n2 a\nab cd\naa  c\n"
        assert run("sort", *args, stdin=data).out_bytes == peer(["sort", *args], data).stdout, args


def test_sort_keeps_nul_bytes_and_long_lines(run):
    data = b"b\0tail\na\0z\n" + b"q" * 300000 + b"\n"
    assert run("sort", stdin=data).out_bytes == b"a\0z\nb\0tail\n" + b"q" * 300000 + b"\n"


def test_sort_check(run):
    r = run("sort", "-c", stdin=b"b\na\n")
    assert (r.status, r.out, r.err) == (1, "", "Check line 1\n")
    r = run("sort", "-c", stdin=b"a\nb\nc\nb\n")
    assert (r.status, r.err) == (1, "Check line 3\n")
    assert run("sort", "-c", stdin=b"a\na\nb\n").status == 0
    assert run("sort", "-c", "-u", stdin=b"a\na\n").err == "Check line 1\n"


def test_sort_output_file(run, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"c\nb\na\n")
    assert run("sort", "-o", "f", "f").status == 0
    assert f.read_bytes() == b"a\nb\nc\n"
    (tmp_path / "g").write_bytes(b"z\n")
    r = run("sort", "-o", "f", "g", "missing")
    assert r.status == 2 and "missing" in r.err
    assert f.read_bytes() == b"a\nb\nc\n"
    r = run("sort", "-o", "f", "/proc/self/mem")
    assert r.status == 2 and "Input/output error" in r.err
    assert f.read_bytes() == b"a\nb\nc\n"


SORT_ERRORS = [
    (["-k", "0"], "sort: bad field specification\n"),
    (["-k", "1.0"], "sort: bad field specification\n"),
    (["-k", "x"], "sort: bad field specification\n"),
    (["-k", "1x"], "sort: unknown key option\n"),
    (["-k", "1,2,3"], "sort: unknown key option\n"),
    (["-k", "1u"], "sort: unknown sort type\n"),
    (["-k", "1ng"], "sort: unknown sort type\n"),
    (["-t", "ab"], "sort: bad -t parameter\n"),
    (["-t", ""], "sort: bad -t parameter\n"),
]


@pytest.mark.parametrize("args,message", SORT_ERRORS)
def test_sort_key_errors(run, args, message):
    r = run("sort", *args, stdin=b"a 1\nb 2\n")
    assert (r.status, r.out, r.err) == (2, "", message)


def test_sort_option_errors_exit_2(run):
    assert run("sort", "-o", "a", "-o", "b", stdin=b"").status == 2
    assert run("sort", "-Q", stdin=b"").status == 2


UNIQ_TEXT = b"a\na\nb\nc c\nc c\nc c\nx a\ny a\nabcd\nabce\n\n\nlast"
UNIQ_CASES = [[], ["-c"], ["-d"], ["-u"], ["-f", "1"], ["-s", "2"], ["-w", "3"], ["-c", "-f", "1"],
              ["-d", "-w", "1"], ["-s", "1", "-w", "2"]]


@pytest.mark.parametrize("args", UNIQ_CASES)
def test_uniq_matches_coreutils(run, args):
    mine = run("uniq", *args, stdin=UNIQ_TEXT)
    expected = peer(["uniq", *args], UNIQ_TEXT)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_uniq_files(run, tmp_path):
    (tmp_path / "in").write_bytes(UNIQ_TEXT)
    assert run("uniq", "in", "out").status == 0
    assert (tmp_path / "out").read_bytes() == peer(["uniq"], UNIQ_TEXT).stdout
    assert run("uniq", "in", "-").out_bytes == peer(["uniq"], UNIQ_TEXT).stdout
    assert run("uniq", "a", "b", "c").status == 1
    r = run("uniq", "missing")
    assert r.status == 1 and "missing" in r.err


def test_uniq_refuses_its_input_as_output(run, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"a\na\n")
    os.link(f, tmp_path / "g")
    for out in ("f", "g"):
        r = run("uniq", "f", out)
        assert r.status == 1 and "same file" in r.err
        assert f.read_bytes() == b"a\na\n"


COMM_A = b"apple\nbanana\ncherry\ndate\n"
COMM_B = b"banana\ncarrot\ndate\negg\nfig"


@pytest.mark.parametrize("opts", [[], ["-1"], ["-2"], ["-3"], ["-12"], ["-13"], ["-23"], ["-123"]])
def test_comm_matches_coreutils(run, tmp_path, opts):
    (tmp_path / "a").write_bytes(COMM_A)
    (tmp_path / "b").write_bytes(COMM_B)
    mine = run("comm", *opts, "a", "b")
    expected = peer(["comm", *opts, "a", "b"], cwd=tmp_path)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)
    assert run("comm", *opts, "-", "b", stdin=COMM_A).out_bytes == expected.stdout


def test_comm_operands(run, tmp_path):
    assert run("comm", "a").status == 1
    r = run("comm", "missing", "-")
    assert r.status == 1 and "missing" in r.err


TAC_CASES = [b"a\nb\nc\n", b"a\nb", b"", b"\n\n", b"single", CORPUS["words"], CORPUS["long_line"]]


@pytest.mark.parametrize("data", TAC_CASES)
def test_tac_matches_coreutils(run, tmp_path, data):
    (tmp_path / "f").write_bytes(data)
    (tmp_path / "g").write_bytes(b"x\ny\n")
    assert run("tac", "f").out_bytes == peer(["tac", "f"], cwd=tmp_path).stdout
    assert run("tac", stdin=data).out_bytes == peer(["tac"], data).stdout
    assert run("tac", "f", "g").out_bytes == peer(["tac", "f", "g"], cwd=tmp_path).stdout


def test_tac_missing_file(run, tmp_path):
    (tmp_path / "g").write_bytes(b"x\ny\n")
    r = run("tac", "missing", "g")
    assert (r.status, r.out) == (1, "y\nx\n") and "missing" in r.err


def random_key_cases(seed, separator):
    """Seeded key specifications and inputs where our rules and coreutils agree (-s: no fallback;
    no b on an end position)."""
    rng = random.Random(seed)
    words = ["a", "B", "c1", "10", "9", "-2", "x y", "Zz", "", "3.5", "  q", "07"]
    for _ in range(60):
        join = ":" if separator else " "
        lines = [join.join(rng.choice(words) for _ in range(rng.randint(1, 3) if not separator else 3))
                 for _ in range(25)]
        f1, c1 = rng.randint(1, 3), rng.choice([None, 1, 2])
        letters = rng.choice(["", "r", "f", "d", "i", "n", "nr"] + ([] if separator else ["b", "br", "bf"]))
        spec = f"{f1}" + (f".{c1}" if c1 else "") + letters
        if separator:
            f2 = rng.choice([None, f1, f1 + 1, 3])
            if f2:
                spec += f",{f2}" + rng.choice(["", ".1", ".2"])
        else:
            f2 = rng.choice([None, f1, f1 + 1])
            if f2:
                spec += f",{f2}" + rng.choice(["", ".1", ".2"])
        args = ["-s", *(["-t", ":"] if separator else []), "-k", spec]
        yield args, ("\n".join(lines) + "\n").encode()


@pytest.mark.parametrize("separator", [False, True])
def test_sort_random_keys_match_coreutils(run, separator):
    for args, data in random_key_cases(15 + separator, separator):
        if "n" in args[-1] and not separator:
            continue  # atof reads "x y" fields and exponents where coreutils does not
        assert run("sort", *args, stdin=data).out_bytes == peer(["sort", *args], data).stdout, args
