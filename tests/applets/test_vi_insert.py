"""vi insert mode on texts longer than a few screens: while keys are typed, the text some screens
past the cursor is set aside, so these cases type above it, below it and across it, and check
the file written, the marks and the screen."""
import os
import signal

import pytest

from test_vi import PLAIN, VIM, screen_of, send_keys, vi_session, vim_session


def numbered(count):
    out = []
    for i in range(1, count + 1):
        if i % 11 == 0:
            out.append(b"\n")
        elif i % 7 == 0:
            out.append(b"    %03d indented (alpha) beta\n" % i)
        else:
            out.append(b"%03d alpha (beta) gamma delta\n" % i)
    return b"".join(out)


LONG = numbered(300)
# More than the free room kept while typing, so that the room is made again, twice.
PASTE = ("abcdefghij" * 7 + "\r") * 2000
# The screen is 24 rows: typing on line 10 sets aside what starts 32 lines further on (line 42).
INSERTS = [
    ("top", "ihello world\x1b"),
    ("top-enters", "i" + "x\r" * 40 + "\x1b"),
    ("middle", "150Gwiabc\x1b"),
    ("middle-enters", "150G" + "Ay\rz" * 30 + "\x1b"),
    ("near-end", "Gkkiabc\x1b"),
    ("end-A", "GAend\x1b"),
    ("end-o", "Golast\x1b"),
    ("start-I", "ggI>\x1b"),
    ("backspace", "10Giabcdef\x7f\x7f\x7fXY\x1b"),
    ("backspace-enters", "10Giab\rcd\x7f\x7fe\x1b"),
    ("ctrl-v", "5Gi\x16\x01z\x16\x1b\x1b"),
    ("a-then-type", "20Gwwahi\x1b"),
    ("O-above", "40GOabove\x1b"),
    ("o-below", "40Gobelow\x1b"),
    ("dot-insert", "20Giabc\x1bj."),
    ("dot-o", "3Goxyz\x1b5j."),
    ("dot-far", "10GAtail\x1b100Gj."),
    ("U", "30Giabc\x1bU"),
    ("U-after-enter-free", "30GAabc\x1bU"),
    ("replace", "10GRabcdef\x1b"),
    ("replace-past-end", "10G$Rabcdef\x1b"),
    ("replace-erase", "10GRab\x7fc\x1b"),
    ("mark-before", "5Gma100Giabc\x1b'ax"),
    ("mark-after-on-screen", "12Gma10Giabc\x1b'ax"),
    ("mark-at-boundary", "41Gmb42Gma43Gmc10Giabc\rdef\x1b'ax'bx'cx"),
    ("mark-far-after", "200Gma10Gi" + "a\r" * 5 + "\x1b'ax"),
    ("mark-far-after-backspace", "200Gma10Giabcd\x7f\x7f\x7f\x7f\x7f\x1b'ax"),
    ("mark-in-view-backspace", "20Gma10Giabcd\x7f\x7f\x7f\x7f\x1b'ax"),
    ("mark-same-line", "10G$ma0iabc\x1b'ax"),
    ("mark-range", "10Gma60Gmb20Gi" + "q\r" * 3 + "\x1b:'a,'bd\r"),
    ("mark-yank", "250Gma5Gixyz\x1by'aGp"),
    ("search-after", "10Gixyz\x1b/250\rx"),
    ("ex-after", "10Gixyz\x1b:200,210d\r"),
    ("count-G-after", "10Gi" + "n\r" * 3 + "\x1b200Gx"),
    ("paste", "10Gi" + PASTE + "\x1b"),
    ("paste-marks", "300Gma10Gmb20Gi" + PASTE + "\x1b'ax'bx"),
    ("paste-backspace", "10Gi" + PASTE + "\x7f\x7fend\x1b"),
    ("paste-top", "i" + PASTE + "\x1b"),
]


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("keys", [c[1] for c in INSERTS], ids=[c[0] for c in INSERTS])
def test_insert_in_a_long_text_gives_what_vim_gives(pty_term, tmp_path, keys):
    ours = vi_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r", text=LONG)
    theirs = vim_session(pty_term, tmp_path, PLAIN + keys + "\x1b:wq\r", text=LONG)
    assert ours == theirs


# Autoindent copies the line's blanks; with text typed after them both editors keep them.
AUTOINDENT = [
    ("indented-line", "7GAx\rnext\x1b"),
    ("indented-enters", "14GA" + "\rw" * 40 + "\x1b"),
    ("dot", "7GAx\rnext\x1b14G."),
]


@pytest.mark.skipif(not VIM, reason="vim is not installed (scripts/deps)")
@pytest.mark.parametrize("keys", [c[1] for c in AUTOINDENT], ids=[c[0] for c in AUTOINDENT])
def test_autoindent_in_a_long_text_gives_what_vim_gives(pty_term, tmp_path, keys):
    setting = ":set ai noic nosm\r"
    ours = vi_session(pty_term, tmp_path, setting + keys + "\x1b:wq\r", text=LONG)
    theirs = vim_session(pty_term, tmp_path, setting + keys + "\x1b:wq\r", text=LONG)
    assert ours == theirs


def lines_of(text):
    return text.split(b"\n")[:-1]


def with_lines(changes):
    lines = lines_of(LONG)
    for number, line in changes.items():
        lines[number - 1] = line
    return b"\n".join(lines) + b"\n"


# This editor's own keys: arrows in insert mode move (keeping the column) and typing goes on; a
# count before i repeats the text at ESC; ^W and ^U are typed as themselves. The keys go in one write, so that each
# arrow's sequence is read whole.
OWN_INSERTS = [
    ("arrow-up", "10Giab\x1b[Acd", {9: b"00cd9 alpha (beta) gamma delta",
                                      10: b"ab010 alpha (beta) gamma delta"}),
    ("arrow-down-far", "10Giab" + "\x1b[B" * 60 + "cd", {10: b"ab010 alpha (beta) gamma delta",
                                                          70: b"  cd  070 indented (alpha) beta"}),
    ("page-down", "ia\x1b[6~b", {1: b"a001 alpha (beta) gamma delta",
                                   23: b"b023 alpha (beta) gamma delta"}),
    ("count-i", "10G3ix", {10: b"xxx010 alpha (beta) gamma delta"}),
    ("ctrl-w-ctrl-u", "10Gia\x17\x15", {10: b"a\x17\x15010 alpha (beta) gamma delta"}),
]


@pytest.mark.parametrize("keys,changes", [c[1:] for c in OWN_INSERTS], ids=[c[0] for c in OWN_INSERTS])
def test_own_insert_keys_in_a_long_text(pty_term, tmp_path, keys, changes):
    term = screen_of(pty_term, tmp_path, LONG, PLAIN)
    term.send(keys)
    term.expect("I f.txt [Modified]")
    send_keys(term, "\x1b:wq\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == with_lines(changes)


def test_empty_file_typed(pty_term, tmp_path):
    typed = "".join("line %d\r" % i for i in range(60))
    got = vi_session(pty_term, tmp_path, PLAIN + "i" + typed + "\x1b:wq\r", text=b"")
    assert got == "".join("line %d\n" % i for i in range(60)).encode() + b"\n"


@pytest.mark.parametrize("line", [1, 150])
def test_status_counts_the_whole_text_while_typing(pty_term, tmp_path, line):
    term = screen_of(pty_term, tmp_path, LONG)
    term.send(f"{line}G")
    term.await_screen(lambda s: f" {line}/300 " in s.text(23), what=f"line {line} in the status")
    term.send("iab\r")
    term.expect(f"I f.txt [Modified] {line + 1}/301 ")
    term.send("cd\r\x7f")
    term.expect(f"I f.txt [Modified] {line + 2}/302 ")
    # a literal newline is counted afresh, with what lies past the screen
    term.send("\x16\n")
    term.expect(f"I f.txt [Modified] {line + 3}/303 ")
    term.send("\x1b:wq\r")
    assert term.finish()[0] == 0
    lines = lines_of(LONG)
    lines[line - 1:line] = [b"ab", b"cd", b"", lines[line - 1]]
    assert (tmp_path / "f.txt").read_bytes() == b"\n".join(lines) + b"\n"


# The cursor's line in the status after changes above it, at it and below it, on lines of
# many lengths; the status is shown before the change, so that the line it counted is known.
VARIED = b"".join(b"%d %s\n" % (i, b"w" * ((i * 37) % 90)) for i in range(1, 301))
STATUS_AFTER = [
    ("dk", "150G", "dk\x0c", "149/298"), ("dj", "150G", "dj\x0c", "150/298"),
    ("dd", "150Gw", "dd\x0c", "150/299"), ("P", "150Gw", "yyP\x0c", "150/301"),
    ("p", "150Gw", "yyp\x0c", "151/301"), ("O", "150Gw", "Ox\x1b", "150/301"),
    ("o", "150Gw", "ox\x1b", "151/301"), ("J", "149G", "J", "149/299"), ("x-then-k", "150G", "xk", "149/300"),
    ("enters-then-k", "150Gw", "ia\rb\rc\x1bk", "151/302"),
    ("ex-d-above", "150Gw", ":140,145d\r", "140/294"), ("ex-y-P", "150Gw", ":140,145y\rP\x0c", "150/306"),
    ("shift", "150Gw", ">>\x0c", "150/300"), ("U", "150Gw", "xxU", "150/300"),
]


@pytest.mark.parametrize("before,keys,shown", [c[1:] for c in STATUS_AFTER], ids=[c[0] for c in STATUS_AFTER])
def test_status_line_number_after_changes(pty_term, tmp_path, before, keys, shown):
    term = screen_of(pty_term, tmp_path, VARIED, PLAIN)
    send_keys(term, before)
    line = before.split("G")[0]
    term.await_screen(lambda s: f" {line}/300 " in s.text(23), what=f"line {line}")
    send_keys(term, keys)
    term.await_screen(lambda s: f" {shown} " in s.text(23), what=shown)


def test_taller_screen_while_typing_shows_the_text_below(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, LONG)
    term.send("ixy")
    term.expect("I f.txt [Modified] 1/300")
    term.await_rows({0: "xy001 alpha (beta) gamma delta"})
    term.set_size(70, 80)
    rows = {r: lines_of(LONG)[r].decode() for r in range(1, 69)}
    term.await_rows({0: "xy001 alpha (beta) gamma delta", **rows})
    term.send("z")
    term.await_rows({0: "xyz001 alpha (beta) gamma delta", **rows})
    term.send("\x1b:wq\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == b"xyz" + LONG


def test_interrupt_while_typing_keeps_the_text(pty_term, tmp_path):
    term = screen_of(pty_term, tmp_path, LONG)
    term.send("100Gma10Giabc")
    term.expect("I f.txt [Modified] 10/300")
    os.killpg(term.pid, signal.SIGINT)
    term.expect("- f.txt [Modified] 1/300")
    term.send("'ax:wq\r")
    assert term.finish()[0] == 0
    assert (tmp_path / "f.txt").read_bytes() == with_lines({
        10: b"abc010 alpha (beta) gamma delta", 100: b"00 alpha (beta) gamma delta"})
