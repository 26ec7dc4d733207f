"""hexdump against the distribution's hexdump (bsdextrautils), LC_ALL=C, status and exact output.

Deliberate differences, checked against our own values:
- a 1-byte %d prints the byte unsigned;
- 4/1 "%s" prints one byte per conversion (the peer reads on to the next NUL);
- -s takes the suffixes b, k and m; "\\t" in a format is a tab wherever it stands;
- when no file could be opened there is no extra "all input file arguments failed" line.
"""
import os
import random
import shutil

import pytest

from textpeer import peer

PEER = "/usr/bin/hexdump"
pytestmark = pytest.mark.skipif(not shutil.which(PEER) or os.path.islink(PEER),
                                reason="the distribution's hexdump (bsdextrautils) is not installed")


def inputs():
    rng = random.Random(23)
    return {
        "text": b"The quick brown fox jumps over the lazy dog.\n" * 7,
        "three": b"ab\n",
        "zeros_then_text": bytes(21) + b"tail\n",
        "runs": bytes(16) * 3 + b"x" * 16 + bytes(16) + b"x" * 16 * 2 + b"end",
        "controls": bytes(range(256)),
        "random": bytes(rng.randrange(256) for _ in range(1500)),
        "exact_block": b"0123456789abcdefghijklmnopqrstuv",
        "empty": b"",
        # a short last line that equals the start of the one before, after a "*" or not
        "zeros_20": bytes(20),
        "zeros_24": bytes(24),
        "zeros_40": bytes(40),
        "zeros_52": bytes(52),
        "repeat_tail": b"0123456789abcdef" * 2 + b"0123",
        "repeat_one": b"x" * 17,
    }


FORMAT_CASES = [
    [], ["-b"], ["-c"], ["-C"], ["-d"], ["-o"], ["-x"], ["-v"], ["-C", "-v"], ["-b", "-c"], ["-x", "-C"],
    ["-s", "3"], ["-s", "0x10"], ["-s", "020"], ["-s", "400"], ["-n", "7"], ["-n", "0"],
    ["-s", "40", "-n", "20", "-C"], ["-n", "1000000"],
    ["-e", '"%07.7_ax " 8/2 "%04x " "\\n"'],
    ["-e", '16/1 "%_c " "\\n"'], ["-e", '"%_u "'], ["-e", '16/1 "%3_u" "\\n"'],
    ["-e", '4/4 "%d " "\\n"'], ["-e", '4/4 "%10u|" "\\n"'], ["-e", '8/2 "%-6o|" "\\n"'],
    ["-e", '4/4 "%f " "\\n"'], ["-e", '2/8 "%e " "\\n"'], ["-e", '"%_ad: " 4/1 "%3u" "\\n"'],
    ["-e", '1/4 "%10.4s|" "\\n"'], ["-e", '"%_Ad\\n"'], ["-e", '"%x "', "-e", '"\\n"'],
    ["-e", '"%08.8_ax " 16/1 "%02X" "\\n"', "-e", '"%_Ax\\n"'],
    ["-e", '"%_ao " 4/2 "%#x " " |\\n"'], ["-e", '2/1 "%c" "\\n"'],
]


@pytest.mark.parametrize("args", FORMAT_CASES, ids=" ".join)
def test_hexdump_matches_the_peer(run, tmp_path, args):
    for name, data in inputs().items():
        (tmp_path / name).write_bytes(data)
        mine = run("hexdump", *args, name)
        theirs = peer([PEER, *args, name], cwd=tmp_path)
        assert (mine.status, mine.out_bytes, mine.err_bytes) == \
            (theirs.returncode, theirs.stdout, theirs.stderr), name


def test_hexdump_format_file_several_files_and_standard_input(run, tmp_path):
    data = inputs()
    (tmp_path / "fmt").write_text('  "%07.7_Ax\\n"\n\n# a comment\n\t"%07.7_ax " 8/2 "%04x " "\\n"\n')
    for name in ("text", "three", "random"):
        (tmp_path / name).write_bytes(data[name])
    for args in (["-f", "fmt", "three", "text", "random"], ["-C", "three", "text", "three"],
                 ["-s", "50", "-C", "three", "text"], ["-s", "3", "three", "three"],
                 ["-C", "three", "missing", "text"]):
        mine = run("hexdump", *args)
        theirs = peer([PEER, *args], cwd=tmp_path)
        assert (mine.status, mine.out_bytes, mine.err_bytes) == \
            (theirs.returncode, theirs.stdout, theirs.stderr), args
    mine = run("hexdump", "-C", stdin=data["random"])
    assert mine.out_bytes == peer([PEER, "-C"], data["random"]).stdout


ERROR_CASES = [
    ['"%s"'], ['2/3 "%x"'], ['"%y"'], ['"%_ay"'], ['1/1 "%x %x"'], ['4x "%x"'], ['"abc'], ["x"],
]


@pytest.mark.parametrize("fmt", ERROR_CASES, ids=str)
def test_hexdump_format_errors_match_the_peer(run, tmp_path, fmt):
    (tmp_path / "in").write_bytes(b"abcd")
    mine = run("hexdump", "-e", fmt[0], "in")
    theirs = peer([PEER, "-e", fmt[0], "in"], cwd=tmp_path)
    assert (mine.status, mine.out_bytes, mine.err_bytes) == (theirs.returncode, theirs.stdout, theirs.stderr)


def test_hexdump_deliberate_differences(run, tmp_path):
    (tmp_path / "in").write_bytes(b"\xff\x80ab\x00cd")
    assert run("hexdump", "-e", '4/1 "%d " "\\n"', "in").out == "255 128 97 98\n0 99 100 \n"
    assert run("hexdump", "-e", '4/1 "%s" "\\n"', "in").out_bytes == b"\xff\x80ab\ncd\n"
    assert run("hexdump", "-e", '"%_ao " 1/2 "%#x " "\\t|\\n"', "in").out == "0 0x80ff \t|\n2 0x6261 \t|\n" \
        "4 0x6300 \t|\n6 0x64 \t|\n"
    (tmp_path / "big").write_bytes(bytes(range(256)) * 5)
    assert run("hexdump", "-s", "1b", "-n", "2", "big").out == "0000200 0100" + " " * 35 + "\n0000202\n"
    assert run("hexdump", "-s", "1k", "-n", "2", "-C", "big").out == "00000400  00 01" + " " * 45 + "|..|\n00000402\n"
    assert run("hexdump", "-s", "1m", "big").out == "0000500\n"
    r = run("hexdump", "missing")
    assert (r.status, r.out, r.err) == (1, "", "hexdump: missing: No such file or directory\n")


def test_hexdump_sixty_four_bit_offsets_and_bad_options(run, tmp_path):
    sparse = tmp_path / "sparse"
    with open(sparse, "wb") as f:
        f.truncate(5 << 30)
        f.seek((5 << 30) - 4)
        f.write(b"wxyz")
    r = run("hexdump", "-C", "-s", str((5 << 30) - 4), "sparse")
    assert r.out == "13ffffffc  77 78 79 7a                                       |wxyz|\n140000000\n"
    r = run("hexdump", "-n", "2", "-s", "0x13ffffffd", "sparse")
    assert r.out == "13ffffffd 7978" + " " * 35 + "\n13fffffff\n"
    r = run("hexdump", "-k", "sparse")
    assert r.status == 1 and "Usage: hexdump" in r.err
    r = run("hexdump", "-s", "3", stdin=b"abcdef")
    assert r.status == 1 and r.err == "hexdump: stdin: Illegal seek\n"


# On a terminal the file's controls are shown; a pipe gets the bytes (the cases above).
@pytest.mark.parametrize("fmt", ['16/1 "%c"', '1/16 "%s"', '"%_c"', '"%_p"'], ids=["c", "s", "_c", "_p"])
def test_hexdump_controls_never_reach_a_terminal(pty_term, link_dir, tmp_path, fmt):
    import ptyterm
    data = bytes(range(1, 256)) + "ā€\xc2\x9d".encode() + b"\xc2\x9b2J\n"
    (tmp_path / "f").write_bytes(data)
    term = pty_term([str(link_dir / "hexdump"), "-v", "-e", fmt, "-e", '"\\n"', "f"], results=False)
    status, _ = term.finish()
    assert status == 0
    assert ptyterm.foreign_controls(term.output) == []
    assert b"~" in term.output
