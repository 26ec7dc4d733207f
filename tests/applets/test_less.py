"""less on real pseudo-terminals (tests/ptyterm.py), and through pipes.

The text rows after a table of key sequences are compared with the distribution's less (LESS
empty, no history file). Where ours is meant to differ, it is checked against its own values:
the status row's forms, -N numbers on every row of a wrapped line, control bytes shown as one
reverse-video letter, the messages, the count echo, brackets, the log file and the files
commands.
"""
import errno
import os
import signal
import termios
import time

import pytest

PEER = "/usr/bin/less"
ENV = {"LESS": "", "LESSHISTFILE": "-"}
ROWS = 24
TEXT_ROWS = ROWS - 1
LINES = b"".join(b"line %03d\n" % i for i in range(1, 101))


def numbered(first, last, fmt="line %03d"):
    return [fmt % i for i in range(first, last + 1)]


@pytest.fixture
def pager(pty_term, link_dir, tmp_path):
    """pager(*args, argv=, rows=, cols=, stdin=FIFO): less on a new terminal; the settings
    found at the start are kept in term.before_settings."""
    def _start(*args, argv=None, rows=ROWS, cols=80, stdin=None, program=None, utf8=False, locale=None):
        before = []
        program = program or str(link_dir / "less")
        if argv is None:
            argv = [program, *args]
            if stdin:
                argv = ["dash", "-c", 'exec "$0" "$@" < "$STDIN_FIFO"', *argv]
        env = dict(ENV, STDIN_FIFO=str(stdin) if stdin else None)
        if locale:
            env["LC_ALL"] = locale
        term = pty_term([str(a) for a in argv], rows=rows, cols=cols, results=False, env=env, utf8=utf8,
                        setup=lambda master: before.append(termios.tcgetattr(master)))
        term.before_settings = before[0]
        return term
    (tmp_path / "lines").write_bytes(LINES)
    return _start


def settle(term):
    """Waits for a redraw to end: each ends with a line clear and its status text."""
    term.expect(b"\x1b[K")
    term.await_idle()


def text_rows(term, rows=TEXT_ROWS):
    return [term.screen.text(r) for r in range(rows)]


def status(term):
    return term.screen.text(term.screen.rows - 1)


def status_mask(term):
    return term.screen.standout(term.screen.rows - 1)


def press(term, *keys):
    for key in keys:
        term.send(key)
        settle(term)


def quit_and_check(term):
    term.send("q")
    code, _ = term.finish()
    assert code == 0
    assert term.attributes() == term.before_settings


def open_writer(path, timeout=30):
    """The write end of a FIFO, once the program under test has opened it for reading."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise AssertionError(f"nobody opened {path} for reading") from e
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return fd


# --- compared with the distribution's less -----------------------------------------------

WIDE = (b"a\tb\tc\n" + b"x" * 200 + b"\n" + b"\tindented\n" + b"12345678\tnine\n" + b"y" * 80 + b"\n" +
        b"z" * 79 + b"\tT\n" + b"".join(b"w%02d\n" % i for i in range(40)))
# 300 lines of 200 columns: two rows each; a line's number and its last words sit on different rows
LONG_LINES = b"".join(b"%03d " % i + b"x" * 190 + b" x %02d.\n" % (i % 100) for i in range(1, 301))
HITS = b"".join(b"foo %d\n" % i if i % 20 == 0 else b"row %d\n" % i for i in range(1, 101))
# 40 wide characters take 80 columns; a combining accent after the 79th column stays with its letter
WIDE_CHARS = ("\u4e2d" * 40 + "\n" + "\u4e2d" * 39 + "e\u0301f\n" + "x" * 79 + "e\u0301\u0302g\n" +
              "".join("w%02d\n" % i for i in range(30))).encode()
CASES = [
    ("space f z b", [], LINES, [" ", "f", "z", "b"]),
    ("line down", [], LINES, ["j", "e", "\r", "\x1bOB"]),
    ("line up", [], LINES, [" ", "k", "y", "\x1bOA"]),
    ("counts down", [], LINES, ["5 ", "5e", "5\r"]),
    ("counts up", [], LINES, ["G", "4b", "3y"]),
    ("line number", [], LINES, ["50g", "7g", "40G"]),
    ("last line and first", [], LINES, ["G", "<", ">", "p", "G", "g"]),
    ("numbers", ["-N"], LINES, [" ", "G"]),
    ("wrapping and tabs", [], WIDE, [" ", "b", "j", "j"]),
    ("search forward", [], LINES, ["/line 0[45]\r", "n", "n", "N"]),
    ("search backward", [], LINES, ["G", "?line 05\r"]),
    ("search ignoring case", ["-I"], LINES, ["/LINE 06\r", "n"]),
    ("search near the end", [], LINES, ["/line 09[05]\r", "n", "N"]),
    ("overstrikes", [], b"b\bbo\bol\bld and _\bu_\bn_\bd_\be_\br\n" + LINES, []),
    ("counts on j and k", [], LINES, ["5j", "3j", "5k"]),
    ("percent of every line", [], LINES, ["50p", "25%", "g", "90p"]),
    ("line numbers over wrapped lines", [], LONG_LINES, ["263g", "10g", "G", "1g"]),
    ("search over wrapped lines", [], LONG_LINES, ["/^150 \r", "n", "/x 12\r"]),
    ("next match from the screen", [], HITS, ["/foo\r", "50g", "n", "N"]),
    ("backward search from the first screen", [], HITS, ["?foo\r", "N", "?foo\r"]),
    ("search keeps a match on the top line", [], HITS, ["20g", "/foo\r", "n"]),
    ("search from a later top line", [], HITS, ["30g", "?foo\r", "45g", "/foo\r"]),
]


def screens_after(pager, tmp_path, args, data, keys, program=None, utf8=False):
    (tmp_path / "data").write_bytes(data)
    term = pager(*args, "data", program=program, utf8=utf8, locale="C.UTF-8" if utf8 else None)
    settle(term)
    seen = [text_rows(term)]
    masks = [[term.screen.standout(r) for r in range(TEXT_ROWS)]]
    for key in keys:
        press(term, key)
        seen.append(text_rows(term))
        masks.append([term.screen.standout(r) for r in range(TEXT_ROWS)])
    term.send("q")
    code, _ = term.finish()
    term.close()
    return seen, masks, code


@pytest.mark.skipif(not os.path.exists(PEER), reason="the distribution's less is not installed")
@pytest.mark.parametrize("name,args,data,keys", CASES, ids=[c[0] for c in CASES])
def test_less_text_rows_match_the_distributions_less(pager, tmp_path, name, args, data, keys):
    ours = screens_after(pager, tmp_path, args, data, keys)
    peers = screens_after(pager, tmp_path, args, data, keys, program=PEER)
    assert ours[0] == peers[0]
    assert ours[2] == peers[2] == 0
    if name.startswith("search"):
        # the matches on the screen stand out as the peer's do
        assert ours[1] == peers[1]


@pytest.mark.skipif(not os.path.exists(PEER), reason="the distribution's less is not installed")
@pytest.mark.parametrize("data,keys", [
    (WIDE_CHARS, [" ", "b"]),
    (WIDE_CHARS, ["/" + "\u4e2de".encode().decode("latin-1") + "\r"]),
], ids=["paging", "search"])
def test_less_wide_characters_wrap_by_columns_as_the_distributions_less(pager, tmp_path, data, keys):
    ours = screens_after(pager, tmp_path, [], data, keys, utf8=True)
    peers = screens_after(pager, tmp_path, [], data, keys, program=PEER, utf8=True)
    assert ours[0] == peers[0]
    assert ours[2] == peers[2] == 0


@pytest.mark.skipif(not os.path.exists(PEER), reason="the distribution's less is not installed")
def test_less_files_commands_match_the_distributions_less(pager, tmp_path):
    for name in "abc":
        (tmp_path / name).write_bytes(b"".join(b"%s %02d\n" % (name.encode(), i) for i in range(1, 31)))
    keys = [":n", ":n", ":n", ":p", ":x", "E" "c\r"]
    seen = []
    for program in (None, PEER):
        term = pager("a", "b", "c", program=program)
        settle(term)
        rows = []
        for key in keys:
            press(term, key)
            rows.append(text_rows(term))
        seen.append(rows)
        quit_and_check(term)
        term.close()
    assert seen[0] == seen[1]


# --- our own values ----------------------------------------------------------------------

STATUS_CASES = [
    # keys, status text, standout mask
    ([], "lines", "^^^^^"),
    ([" "], ":", ""),
    (["G"], "(END)", "^^^^^"),
    (["500g"], "(END)", "^^^^^"),
    # only the lines read count: the first screen and no more
    (["="], "lines lines 1-23/23 100%", "^" * 24),
    (["j", "="], "lines lines 2-24/24 100%", "^" * 24),
    (["G", "="], "lines lines 78-100/100 (END)", "^" * 28),
    (["12"], ":12", ""),
]


@pytest.mark.parametrize("keys,text,mask", STATUS_CASES, ids=lambda v: repr(v))
def test_less_status_row(pager, keys, text, mask):
    term = pager("lines")
    settle(term)
    press(term, *keys)
    assert (status(term), status_mask(term)) == (text, mask)
    quit_and_check(term)


@pytest.mark.parametrize("option", ["-M", "-m"])
def test_less_long_status_option_and_next_file(pager, tmp_path, option):
    (tmp_path / "short").write_bytes(b"one\ntwo\n")
    term = pager(option, "lines", "short")
    settle(term)
    assert status(term) == "lines (file 1 of 2) lines 1-23/23 100%"
    press(term, "50g")
    assert status(term) == "lines (file 1 of 2) lines 50-72/72 100%"
    press(term, "g")
    assert status(term) == "lines (file 1 of 2) lines 1-23/72 32%"
    press(term, "G")
    assert status(term) == "lines (file 1 of 2) lines 78-100/100 (END) - next: short"
    assert status_mask(term) == "^" * len(status(term))
    quit_and_check(term)


MOVES = [
    # keys, top row after them
    (["d"], "line 012"),
    (["d", "d", "u"], "line 012"),
    (["5j"], "line 006"),
    (["7\x1b[B"], "line 008"),
    (["9\x1b[B", "2\x1b[A"], "line 008"),
    (["j", "j", "5k"], "line 001"),
    (["9j", "4k"], "line 006"),
    (["12g"], "line 012"),
    (["500g"], "line 078"),
    (["\x1b[F"], "line 078"),
    (["\x1b[F", "\x1b[H"], "line 001"),
    (["90 "], "line 078"),
    (["G", " "], "line 078"),
    (["30b"], "line 001"),
    (["0g"], "line 001"),
    (["10000000 "], "line 001"),
]


@pytest.mark.parametrize("keys,top", MOVES, ids=lambda v: repr(v))
def test_less_moves(pager, keys, top):
    term = pager("lines")
    settle(term)
    press(term, *keys)
    assert term.screen.text(0) == top
    quit_and_check(term)


@pytest.mark.parametrize("program", ["ours", PEER])
def test_less_percent_goes_to_the_share_of_every_line(pager, tmp_path, program):
    if program != "ours" and not os.path.exists(program):
        pytest.skip("the distribution's less is not installed")
    (tmp_path / "thousand").write_bytes(b"".join(b"%d\n" % i for i in range(1, 1001)))
    term = pager("thousand", program=None if program == "ours" else program)
    settle(term)
    # a share of the whole input's bytes, read to its end first, not of the lines on the
    # first screen: the line holding byte 1946 of 3893 is 514
    press(term, "50%")
    assert term.screen.text(0) == "514"
    press(term, "G", "50%")
    assert term.screen.text(0) == "514"
    press(term, "25p")
    assert term.screen.text(0) == "271"
    press(term, "99p")
    assert term.screen.text(0) == "991" and term.screen.text(10) == "~"
    quit_and_check(term)


@pytest.mark.parametrize("args,past_end", [([], "~"), (["-~"], ""), (["-N"], "        ~"), (["-N", "-~"], "")])
def test_less_rows_past_the_end(pager, tmp_path, args, past_end):
    (tmp_path / "short").write_bytes(b"short\nfile\n")
    term = pager(*args, "short")
    settle(term)
    first = ["      1 short", "      2 file"] if "-N" in args else ["short", "file"]
    assert text_rows(term) == first + [past_end] * (TEXT_ROWS - 2)
    quit_and_check(term)


def test_less_page_keys(pager):
    term = pager("lines")
    settle(term)
    press(term, "\x1b[6~", "\x1b[6~")
    assert term.screen.text(0) == "line 047"
    press(term, "\x1b[5~")
    assert term.screen.text(0) == "line 024"
    quit_and_check(term)


def test_less_numbers_every_row_of_a_wrapped_line(pager, tmp_path):
    (tmp_path / "long").write_bytes(b"a" * 100 + b"\nb\n")
    term = pager("-N", "long")
    settle(term)
    assert text_rows(term)[:4] == ["      1 " + "a" * 72, "      1 " + "a" * 28, "      2 b", "        ~"]
    quit_and_check(term)


def test_less_control_bytes_in_reverse_video(pager, tmp_path):
    (tmp_path / "bin").write_bytes(b"x\x01\x02\x1b[2J\x7f\x00\x9by\nnext\n")
    term = pager("bin")
    settle(term)
    # ESC [ 2 J shows as text: the screen is not cleared
    assert text_rows(term)[:3] == ["xAB[[2J?@{y", "next", "~"]
    assert term.screen.standout(0) == " ^^^   ^^^"
    # under a pattern they show as dots and the match stands out
    press(term, "?\r")
    press(term, "/y\r")
    assert term.screen.text(0) == "x...[2J...y"
    assert term.screen.standout(0) == "          ^"
    quit_and_check(term)


# C1 controls, raw or UTF-8-encoded, show as the lower-case form of their letter in reverse
# video (0x9b as "{"); UTF-8 letters whose bytes lie in 0x80-0x9f stay letters.
CONTROL_FORMS = [
    ("raw-c1", b"x\x9by\x9dz\x85\x9f\n", "x{y}ze?", " ^ ^ ^^"),
    ("encoded-c1", b"x\xc2\x9by\xc2\x9d2;T\xc2\x9c\n", "x{y}2;T|", " ^ ^   ^"),
    ("letters-kept", "āĀ€x\n".encode(), "āĀ€x", ""),
    ("control-after-a-cut-sequence", b"\xc2\x1b]0;T\x07\n", "\ufffd[]0;TG", " ^    ^"),
]


@pytest.mark.parametrize("data,row,mask", [c[1:] for c in CONTROL_FORMS], ids=[c[0] for c in CONTROL_FORMS])
def test_less_c1_controls_shown(pager, tmp_path, data, row, mask):
    (tmp_path / "bin").write_bytes(data)
    term = pager("bin", utf8=True)
    settle(term)
    assert term.screen.text(0) == row
    assert term.screen.standout(0) == mask
    quit_and_check(term)


def test_less_file_controls_never_reach_the_terminal(pager, tmp_path):
    import ptyterm
    controls = (bytes(c for c in range(32) if c != 10) + b"\x7f\n" + bytes(range(0x80, 0xa0)) + b"\n" +
                "".join(chr(c) for c in range(0x80, 0xa0)).encode() + b"\n" +
                b"\xc2\x9d2;PWNED\xc2\x9c\n\xc2\x9b2J\nend\n")
    name = os.fsdecode(b"c\xc2\x9d2;T\xc2\x9c")
    (tmp_path / name).write_bytes(controls)
    (tmp_path / "second").write_bytes(b"two\n")
    term = pager("-M", name, "second", utf8=True)
    settle(term)
    # the plain screen, the screen under a pattern, and the long status naming the next file
    press(term, "/end\r", "G", "=")
    quit_and_check(term)
    assert "c?2;T?" in term.output.decode("utf-8", "replace")
    assert ptyterm.foreign_controls(term.output) == []


def test_less_search_puts_the_match_on_top(pager, tmp_path):
    (tmp_path / "short").write_bytes(b"first\na\001b match mat\nlast\n")
    term = pager("short")
    settle(term)
    press(term, "/mat\r")
    assert text_rows(term)[:3] == ["a.b match mat", "last", "~"]
    quit_and_check(term)


def test_less_search_messages_and_the_last_match(pager, tmp_path):
    data = b"".join(b"hit\n" if i in (3, 50) else b"row %d\n" % i for i in range(1, 101))
    (tmp_path / "hits").write_bytes(data)
    term = pager("hits")
    settle(term)
    press(term, "/nothing here\r")
    assert status(term) == "No matches found" and term.screen.text(0) == "row 1"
    press(term, "/hit\r")
    assert term.screen.text(0) == "hit" and term.screen.text(1) == "row 4"
    press(term, "n")
    assert term.screen.text(0) == "hit" and term.screen.text(1) == "row 51"
    press(term, "n")
    assert term.screen.text(0) == "hit" and term.screen.text(1) == "row 51"
    press(term, "N")
    assert term.screen.text(0) == "hit" and term.screen.text(1) == "row 4"
    press(term, "G", "?hit\r")
    assert term.screen.text(0) == "hit" and term.screen.text(1) == "row 51"
    press(term, "/a\\(\r")
    assert "parenthes" in status(term).lower() or "(" in status(term)
    quit_and_check(term)


BRACKETS = b"".join([b"{ open\n", b"  ( { inner }\n", b"  )\n", b"} close\n"] +
                    [b"filler %02d\n" % i for i in range(4, 18)] +
                    [b"[ from here\n"] + [b"mid %02d\n" % i for i in range(19, 22)] + [b"] bottom\n"] +
                    [b"tail %02d\n" % i for i in range(23, 60)])


@pytest.mark.parametrize("keys,top,message", [
    (["{"], "} close", None),
    (["("], None, "No bracket in top line"),
    (["]"], "[ from here", None),
    (["}"], None, "No bracket in bottom line"),
    (["j", "("], "  )", None),
], ids=lambda v: repr(v))
def test_less_brackets(pager, tmp_path, keys, top, message):
    (tmp_path / "brackets").write_bytes(BRACKETS)
    term = pager("brackets")
    settle(term)
    first = term.screen.text(0)
    press(term, *keys)
    if message:
        assert status(term) == message and term.screen.text(0) == first
    else:
        assert term.screen.text(0) == top
    quit_and_check(term)


def test_less_unmatched_bracket(pager, tmp_path):
    (tmp_path / "open").write_bytes(b"( never closed\n" + LINES)
    term = pager("open")
    settle(term)
    press(term, "(")
    assert status(term) == "No matching bracket found"
    quit_and_check(term)


def test_less_several_files(pager, tmp_path):
    for name in "abc":
        (tmp_path / name).write_bytes(b"".join(b"%s %02d\n" % (name.encode(), i) for i in range(1, 31)))
    term = pager("a", "b", "c")
    settle(term)
    assert (status(term), status_mask(term)) == ("a (file 1 of 3)", "^" * 15)
    press(term, "j")
    assert status(term) == "a (file 1 of 3)"
    press(term, " ")
    assert status(term) == "(END)"
    steps = [(":n", "b 01", "b (file 2 of 3)"), (":n", "c 01", "c (file 3 of 3)"),
             (":n", "c 01", "No next file"), (":x", "a 01", "a (file 1 of 3)"),
             (":p", "a 01", "No previous file"), (":n", "b 01", "b (file 2 of 3)"),
             (":d", "a 01", "a (file 1 of 2)"), (":n", "c 01", "c (file 2 of 2)"),
             (":d", "a 01", "a"), (":n", "a 01", "No next file"),
             ("Emissing\r", "a 01", "Cannot read this file"), ("Eb\r", "b 01", "b")]
    for keys, top, text in steps:
        press(term, keys)
        assert (term.screen.text(0), status(term)) == (top, text), keys
    quit_and_check(term)


def test_less_next_file_gone_ends_the_pager(pager, tmp_path):
    (tmp_path / "a").write_bytes(b"a\n")
    (tmp_path / "b").write_bytes(b"b\n")
    term = pager("a", "b")
    settle(term)
    (tmp_path / "b").unlink()
    term.send(":n")
    code, rest = term.finish()
    assert code == 1 and b"can't open 'b'" in term.output
    assert term.attributes() == term.before_settings


def test_less_log_file_holds_the_input(pager, tmp_path):
    data = b"a\tb\n" + b"L" * 200 + b"\n" + b"nul\x00byte\n" + b"\n" + b"last, no newline"
    (tmp_path / "in").write_bytes(data)
    term = pager("in")
    settle(term)
    press(term, "s", "log\r")
    assert status(term) == "Done"
    assert (tmp_path / "log").read_bytes() == data
    press(term, "s", "no/such/dir/log\r")
    assert status(term) == "Error opening log file"
    quit_and_check(term)


def test_less_terminal_settings_while_paging_and_after(pager):
    term = pager("lines")
    settle(term)
    settings = term.attributes()
    assert not settings[3] & (termios.ICANON | termios.ECHO)
    assert not settings[0] & (termios.IXON | termios.ICRNL)
    quit_and_check(term)
    assert term.screen.text(ROWS - 1) == ""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_less_signal_restores_the_terminal(pager, link_dir, sig):
    less = link_dir / "less"
    term = pager(argv=["dash", "-c", f"trap '' {sig.name[3:]}; {less} lines; echo status $?"])
    settle(term)
    assert term.attributes() != term.before_settings
    os.killpg(term.pid, sig)
    term.expect(f"status {128 + sig}")
    assert term.finish()[0] == 0
    assert term.attributes() == term.before_settings


def test_less_ctrl_c_restores_the_terminal(pager):
    term = pager("lines")
    settle(term)
    term.send("\x03")
    assert term.finish()[0] == -signal.SIGINT
    assert term.attributes() == term.before_settings


class PipeWriter:
    def __init__(self, fd):
        self.fd = fd

    def write(self, data):
        os.write(self.fd, data)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


@pytest.fixture
def piped(pager, tmp_path):
    """piped(first, shown): less reading a FIFO that the test writes, started with first
    written and shown awaited; returns (term, writer); writer.close() ends the input."""
    writers = []

    def _start(first, shown, utf8=False):
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        term = pager(stdin=fifo, utf8=utf8)
        writer = PipeWriter(open_writer(fifo))
        writers.append(writer)
        writer.write(first)
        term.expect(shown)
        settle(term)
        return term, writer
    yield _start
    for writer in writers:
        writer.close()


def test_less_a_pipe_that_grows(piped):
    term, writer = piped(b"first\n", "first")
    # no key: new lines are shown as they come
    writer.write(b"second\nthi")
    term.expect("thi")
    writer.write(b"rd\n")
    term.expect("rd")
    settle(term)
    assert text_rows(term)[:4] == ["first", "second", "third", "~"]
    assert status(term) == ":"
    writer.close()
    settle(term)
    assert status(term) == "(END)"
    quit_and_check(term)


def test_less_a_character_cut_by_a_read_is_held_whole(piped):
    term, writer = piped(b"x" * 78 + b"\xe4", "x" * 78, utf8=True)
    # the rest of the wide character comes later: it still takes the row's last two columns
    writer.write(b"\xb8\xady\n")
    term.expect("y")
    writer.close()
    term.await_rows({0: "x" * 78 + "\u4e2d", 1: "y", 2: "~"})
    quit_and_check(term)


def test_less_long_status_before_any_input(pager, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    term = pager("-M", stdin=fifo)
    writer = PipeWriter(open_writer(fifo))
    try:
        term.expect("0%")
        term.await_idle()
        assert text_rows(term) == ["~"] * TEXT_ROWS
        assert status(term) == "standard input lines 1-0/0 0%"
        writer.write(b"late\n")
        term.expect("late")
        settle(term)
        assert status(term) == "standard input lines 1-1/1 100%"
    finally:
        writer.close()
    quit_and_check(term)


def test_less_g_waits_for_the_pipe_to_end(piped):
    term, writer = piped(LINES[:9 * 30], "line 023")
    press(term, "G")
    assert status(term) == ":"
    writer.write(LINES[9 * 30:9 * 60])
    term.expect("line 060")
    writer.write(LINES[9 * 60:])
    writer.close()
    term.expect("(END)")
    term.await_idle()
    assert text_rows(term) == numbered(78, 100)
    quit_and_check(term)


def test_less_search_waits_for_a_match_still_coming(piped):
    term, writer = piped(LINES[:9 * 30], "line 023")
    term.send("/line 04[05]\r")
    settle(term)  # the search has read all there is and waits for more
    writer.write(LINES[9 * 30:])
    term.expect("\x1b[7mline 040\x1b[0m")
    settle(term)
    assert term.screen.text(0) == "line 040"
    quit_and_check(term)


def test_less_leaves_standard_input_blocking(pager, link_dir, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    probe = "/usr/bin/python3 -c 'import os; print(\"blocking\", os.get_blocking(0))'"
    term = pager(argv=["dash", "-c", f"{{ {link_dir}/less; {probe}; cat; echo status $?; }} < {fifo}"])
    writer = PipeWriter(open_writer(fifo))
    try:
        writer.write(b"for less\n")
        term.expect("for less")
        settle(term)
        term.send("q")
        term.expect("blocking True")
        writer.write(b"for cat\n")
        term.expect("for cat")
    finally:
        writer.close()
    term.expect("status 0")
    assert term.finish()[0] == 0


def test_less_missing_filename_on_a_terminal(pager):
    term = pager()
    code, _ = term.finish()
    assert code == 1 and b"missing filename" in term.output and b"Usage: less" in term.output


def test_less_unopenable_file(pager):
    term = pager("missing")
    code, _ = term.finish()
    assert code == 1 and b"can't open 'missing'" in term.output
    assert term.attributes() == term.before_settings


@pytest.mark.parametrize("rows,cols", [(24, 19), (2, 80)])
def test_less_copies_on_a_tiny_terminal(pager, tmp_path, rows, cols):
    (tmp_path / "few").write_bytes(b"one\ntwo\n")
    term = pager("few", rows=rows, cols=cols)
    code, _ = term.finish()
    assert code == 0 and term.output.replace(b"\r\n", b"\n") == b"one\ntwo\n"


def test_less_into_a_pipe_copies_like_cat(run, tmp_path):
    (tmp_path / "a").write_bytes(b"first\n")
    (tmp_path / "b").write_bytes(LINES)
    r = run("less", "a", "b")
    assert (r.status, r.out_bytes) == (0, b"first\n" + LINES)
    r = run("less", "-N", stdin=b"from stdin\n")
    assert (r.status, r.out) == (0, "from stdin\n")
    r = run("less", "a", "missing", "b")
    assert r.status == 1 and r.out_bytes == b"first\n" + LINES and "missing" in r.err


def test_less_dash_is_standard_input_among_files(pager, link_dir):
    term = pager(argv=["dash", "-c", f"printf 'from the pipe\\n' | {link_dir}/less - lines"])
    settle(term)
    assert text_rows(term)[:2] == ["from the pipe", "~"] and status(term) == "- (file 1 of 2)"
    press(term, ":n")
    assert term.screen.text(0) == "line 001" and status(term) == "lines (file 2 of 2)"
    quit_and_check(term)


def test_less_a_huge_file_opens_without_being_read(pager, tmp_path):
    with open(tmp_path / "huge", "wb") as f:
        f.write(LINES)
        f.truncate(1 << 32)  # sparse: 4 GiB, nearly all of it NUL bytes
    term = pager("huge")
    settle(term)
    assert term.screen.text(0) == "line 001"
    with open(f"/proc/{term.pid}/io") as f:
        read = int(next(line for line in f if line.startswith("rchar:")).split()[1])
    assert read < 1 << 20
    quit_and_check(term)


def test_less_a_hang_up_ends_it(pager):
    term = pager("lines")
    settle(term)
    term.hang_up()
    assert term.wait() == -signal.SIGHUP


def test_less_stopped_gives_the_terminal_back_and_takes_it_again(pager, pty_term, link_dir):
    # pager only for its file; less runs in a group of its own, so ^Z can stop it
    before = []
    term = pty_term([str(link_dir / "less"), "lines"], results=False, env=ENV, background=True,
                    setup=lambda master: before.append(termios.tcgetattr(master)))
    term.make_foreground()
    settle(term)
    paging = term.attributes()
    assert paging != before[0]
    term.send("\x1a")
    term.wait_for(lambda: term.process_state() == "T")
    assert term.attributes() == before[0]
    term.send(" ")  # typed while stopped: it waits in the terminal
    os.kill(term.program_pid, signal.SIGCONT)
    term.wait_for(lambda: term.attributes() == paging)
    term.expect("line 024")
    settle(term)
    assert term.screen.text(0) == "line 024"
    term.send("q")
    assert term.finish()[0] == 0
    assert term.attributes() == before[0]
