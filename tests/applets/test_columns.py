"""cut, fold, expand and unexpand against coreutils under LC_ALL=C.

Where these applets differ on purpose, the tests check our own values instead:
- cut: position 0 counts as position 1 and empty list items are skipped (coreutils refuses both);
  the messages are our own texts.
- unexpand turns a single blank that reaches a tab stop into a tab (coreutils keeps the blank).
"""
import random

import pytest

from textpeer import CORPUS, peer

CUT_TEXT = b"abcd\na:b:c:d\n:lead\ntrail:\nno delimiter here\n\nx::y\n" + CORPUS["words"]

CUT_CASES = [
    ["-c", "2-3"], ["-c", "3,1"], ["-c", "1-2,2-3"], ["-b", "5-"], ["-c", "-3"], ["-b", "2,4-5,9-"],
    ["-d", ":", "-f", "2"], ["-d", ":", "-f", "2", "-s"], ["-d", ":", "-f", "2-"], ["-d", ":", "-f", "-2"],
    ["-d", ":", "-f", "3,1"], ["-d", ":", "-f", "1,1,4"], ["-f", "1"], ["-f", "2", "-s"],
    ["-d", " ", "-f", "2"], ["-d", " ", "-f", "1-3"], ["-c", "1000-"], ["-n", "-b", "1-2"],
]


@pytest.mark.parametrize("args", CUT_CASES)
def test_cut_matches_coreutils(run, args):
    mine = run("cut", *args, stdin=CUT_TEXT)
    expected = peer(["cut", *args], CUT_TEXT)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_cut_files_newline_delimiter_and_long_lines(run, tmp_path):
    (tmp_path / "a").write_bytes(b"1\n2\n3\n4")
    (tmp_path / "b").write_bytes(CORPUS["long_line"])
    assert run("cut", "-d", "\n", "-f", "2,4", "a", "a").out == "2\n4\n2\n4\n"
    mine = run("cut", "-c", "69999-70003", "b", "-")
    assert mine.out_bytes == peer(["cut", "-c", "69999-70003", str(tmp_path / "b")]).stdout
    r = run("cut", "-c", "1", "missing", "a")
    assert r.status == 1 and r.out == "1\n2\n3\n4\n" and "missing" in r.err


def test_cut_deliberate_positions(run):
    assert run("cut", "-c", "0", stdin=b"abc\n").out == "a\n"
    assert run("cut", "-c", "0-2", stdin=b"abc\n").out == "ab\n"
    assert run("cut", "-c", "1,,3", stdin=b"abc\n").out == "ac\n"
    assert run("cut", "-d", "", "-f", "2", stdin=b"a\0b\0c\n").out_bytes == b"b\n"
    assert peer(["cut", "-c", "0"], b"abc\n").returncode != 0


CUT_ERRORS = [
    ([], "cut: expected a list of bytes, characters, or fields\n"),
    (["-d", "ab", "-f", "1"], "cut: the delimiter must be a single character\n"),
    (["-s", "-c", "1"], "cut: suppressing non-delimited lines makes sense only when operating on fields\n"),
    (["-d", ":", "-c", "1"], "cut: a delimiter may be specified only when operating on fields\n"),
    (["-c", ","], "cut: missing list of positions\n"),
]


@pytest.mark.parametrize("args,message", CUT_ERRORS)
def test_cut_fixed_messages(run, args, message):
    r = run("cut", *args, stdin=b"x\n")
    assert (r.status, r.out, r.err) == (1, "", message)


def test_cut_list_options_exclude_each_other(run):
    for args in (["-b", "1", "-c", "1"], ["-f", "1", "-f", "2"], ["-c", "x"]):
        assert run("cut", *args, stdin=b"x\n").status == 1, args


FOLD_TEXT = (b"abcdefgh\naa bb cc\n" + b"word " * 40 + b"\n\ttab\tin\tline here\n"
             + b"back\bspace\rreturn and more text to fold here\n" + CORPUS["words"] + b"tail no newline")
FOLD_CASES = [[], ["-w", "5"], ["-s", "-w", "5"], ["-w", "7", "-b"], ["-s", "-w", "10"], ["-b", "-s", "-w", "9"],
              ["-w", "1"], ["-20"], ["-s", "-w", "3"]]


@pytest.mark.parametrize("args", FOLD_CASES)
def test_fold_matches_coreutils(run, args):
    mine = run("fold", *args, stdin=FOLD_TEXT)
    expected = peer(["fold", *(["-w", args[0][1:]] if args == ["-20"] else args)], FOLD_TEXT)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_fold_width_limits(run):
    assert run("fold", "-w", "0", stdin=b"x").status == 1
    assert run("fold", "-w", "10001", stdin=b"x").status == 1
    assert run("fold", "-w", "5", stdin=b"abcdefgh").out == "abcde\nfgh"


EXPAND_TEXT = (b"\tx\n12\tab\tc\n  \t  lead\tafter\nno tabs\n1234567\t8\n12345678\t9\n"
               + b" " * 8 + b"eight\n" + b" " * 9 + b"nine\na" + b" " * 7 + b"b\n" + CORPUS["words"])
EXPAND_CASES = [[], ["-t", "4"], ["-i"], ["-t", "1"], ["--tabs=3"], ["--initial", "-t", "2"]]


@pytest.mark.parametrize("args", EXPAND_CASES)
def test_expand_matches_coreutils(run, args):
    mine = run("expand", *args, stdin=EXPAND_TEXT)
    expected = peer(["expand", *args], EXPAND_TEXT)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_expand_tab_at_column_three(run):
    assert run("expand", stdin=b"abc\td\n").out == "abc     d\n"


UNEXPAND_CASES = [[], ["-t", "4"], ["--first-only"], ["--tabs=8"]]


@pytest.mark.parametrize("args", UNEXPAND_CASES)
def test_unexpand_leading_blanks_match_coreutils(run, args):
    text = b" " * 8 + b"x\n" + b" " * 10 + b"y  z\n\t  \tq\nplain\n" + b" " * 3 + b"\tr\n"
    mine = run("unexpand", *args, stdin=text)
    expected = peer(["unexpand", *args], text)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)


def test_unexpand_all_and_deliberate_single_blank(run):
    text = b"abcd    efgh    x\n"
    assert run("unexpand", "-a", stdin=text).out == peer(["unexpand", "-a"], text).stdout.decode()
    assert run("unexpand", "-t", "4", stdin=b"ab  cd\n").out == "ab\tcd\n"
    assert run("unexpand", "-a", "-f", stdin=text).out_bytes == text
    assert run("unexpand", stdin=b"        x        y\n").out == "\tx        y\n"
    # Seven letters and one blank reach the stop at 8: our tab, coreutils' blank.
    assert run("unexpand", "-a", stdin=b"abcdefg x\n").out == "abcdefg\tx\n"
    assert peer(["unexpand", "-a"], b"abcdefg x\n").stdout == b"abcdefg x\n"


def test_cut_random_lists_match_coreutils(run):
    rng = random.Random(15)
    for _ in range(80):
        items = []
        for _ in range(rng.randint(1, 4)):
            a, b = rng.randint(1, 12), rng.randint(1, 12)
            items.append(rng.choice([f"{a}", f"{a}-", f"-{b}", f"{min(a, b)}-{max(a, b)}"]))
        mode = rng.choice([["-b"], ["-c"], ["-f"], ["-f", "-d", ":"], ["-s", "-f", "-d", ":"]])
        # The list follows the letter that takes it: -b, -c or -f.
        at = max(i for i, a in enumerate(mode) if a in ("-b", "-c", "-f")) + 1
        args = [*mode[:at], ",".join(items), *mode[at:]]
        assert run("cut", *args, stdin=CUT_TEXT).out_bytes == peer(["cut", *args], CUT_TEXT).stdout, args
