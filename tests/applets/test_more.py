"""more on a real pseudo-terminal (tests/ptyterm.py), and through a pipe.

The pages shown and the exit status are compared with util-linux more for Enter, space, q and Q.
Deliberate differences, checked against our own values: the prompt "--More-- " with
"(N% of SIZE bytes)" for a regular file; the help line for other keys; r showing the rest;
no headers between several files.
"""
import os
import re
import signal
import termios

import pytest

PEER = "/usr/bin/more"
LINES = b"".join(b"line %02d\n" % i for i in range(1, 51))  # 400 bytes
HELP = b"(Enter:next line Space:next page Q:quit R:show the rest)"
ERASE = re.compile(rb"\r *\r")


@pytest.fixture
def pager(pty_term, link_dir, tmp_path):
    """pager(*files, argv=, rows=, cols=): more on a new terminal; the settings found at the
    start are kept in term.before_settings."""
    def _start(*files, argv=None, rows=10, cols=40):
        before = []
        argv = argv or [link_dir / "more", *files]
        term = pty_term([str(a) for a in argv], rows=rows, cols=cols, results=False,
                        setup=lambda master: before.append(termios.tcgetattr(master)))
        term.before_settings = before[0]
        return term
    (tmp_path / "lines").write_bytes(LINES)
    return _start


def shown_lines(before):
    """The text lines a step printed, without the prompt's erasure."""
    text = ERASE.sub(b"", before).replace(b"\r\n", b"\n")
    return [ln.decode() for ln in text.split(b"\n") if ln]


def expected(first, last):
    return ["line %02d" % i for i in range(first, last + 1)]


def test_more_pages_lines_and_the_rest(pager):
    term = pager("lines")
    term.expect("--More-- (18% of 400 bytes)")
    assert shown_lines(term.before) == expected(1, 9)
    # the position is that of the byte after the page, read already: 145 / 4 is 36
    steps = [(" ", expected(10, 18), "(36% of 400 bytes)"), ("\r", expected(19, 19), "(38% of 400 bytes)"),
             ("\n", expected(20, 20), "(40% of 400 bytes)"), (" ", expected(21, 29), "(58% of 400 bytes)")]
    for key, lines, percent in steps:
        term.send(key)
        term.expect("--More-- " + percent)
        assert shown_lines(term.before) == lines, key
    term.send("r")
    status, rest = term.finish()
    assert status == 0
    assert shown_lines(rest) == expected(30, 50) and b"--More--" not in rest
    assert term.attributes() == term.before_settings


@pytest.mark.parametrize("key", ["q", "Q"])
def test_more_quits_and_gives_the_terminal_back(pager, key):
    term = pager("lines")
    term.expect("--More-- ")
    assert not term.echo_is_on()
    term.send(key)
    status, rest = term.finish()
    assert status == 0 and b"line 10" not in rest
    assert term.attributes() == term.before_settings


def test_more_help_line_once_per_prompt_and_keys_as_one(pager):
    term = pager("lines")
    term.expect("--More-- ")
    term.send("x")
    term.expect(HELP)
    # an escape sequence is one key: no second help line, no stray letters
    term.send("\x1b[A")
    term.send("z")
    term.send(" ")
    term.expect("--More-- ")
    assert term.output.count(HELP) == 1
    assert shown_lines(term.before.replace(HELP, b""))[-9:] == expected(10, 18)
    term.send("q")
    assert term.finish()[0] == 0


def test_more_expands_tabs_and_wraps_at_the_width(pager, tmp_path):
    (tmp_path / "wide").write_bytes(b"a\tb\tc\n" + b"x" * 100 + b"\n" + LINES)
    term = pager("wide", rows=5, cols=40)
    term.expect("--More-- ")
    assert [term.screen.text(r) for r in range(4)] == ["a       b       c", "x" * 40, "x" * 40, "x" * 20]
    term.send("q")
    assert term.finish()[0] == 0


# Controls of the file in their visible forms; UTF-8 letters stay (one column each).
SHOWN = [
    ("c0-and-del", b"a\x01b\x1b[2Jc\x7f\x08\r\n", "a^Ab^[[2Jc^?^H^M"),
    ("raw-c1", b"x\x9b2J\x9d0;T\x9c\n", "x.2J.0;T."),
    ("encoded-c1", b"x\xc2\x9b2J\xc2\x9d0;T\xc2\x9c\n", "x.2J.0;T."),
    ("letters-kept", "āĀ€é\n".encode(), "āĀ€é"),
    ("cut-sequence", b"\xe2\x82a\xc2\n", "..a."),
    ("wraps-by-columns", ("é" * 45 + "\n").encode(), "é" * 40),
]


@pytest.mark.parametrize("data,row", [c[1:] for c in SHOWN], ids=[c[0] for c in SHOWN])
def test_more_shows_controls_visibly(pty_term, link_dir, tmp_path, data, row):
    import ptyterm
    (tmp_path / "f").write_bytes(data + LINES)
    term = pty_term([str(link_dir / "more"), "f"], rows=10, cols=40, results=False, utf8=True)
    term.expect("--More-- ")
    assert term.screen.text(0) == row
    term.send("q")
    assert term.finish()[0] == 0
    assert ptyterm.foreign_controls(term.output) == []


def test_more_without_a_known_size_has_no_percentage(pager, link_dir, tmp_path):
    term = pager(argv=["dash", "-c", f"cat lines | {link_dir}/more"])
    term.expect("--More-- ")
    term.send(" ")
    m = term.expect(re.compile(rb"--More-- (\S*)"))
    assert m.group(1) == b""
    term.send("q")
    assert term.finish()[0] == 0


def test_more_several_files_and_a_missing_one(pager, tmp_path):
    (tmp_path / "short").write_bytes(b"short 1\nshort 2\n")
    term = pager("short", "missing", "lines")
    term.expect("--More-- ")
    assert b"missing" in term.before
    text = [ln for ln in shown_lines(term.before) if "missing" not in ln]
    assert text == ["short 1", "short 2"] + expected(1, 7)
    term.send("r")
    status, rest = term.finish()
    assert status == 0 and shown_lines(rest)[-1] == "line 50"


@pytest.mark.parametrize("how", ["SIGTERM", "ctrl-c", "ctrl-backslash"])
def test_more_signals_restore_the_terminal(pager, how):
    term = pager("lines")
    term.expect("--More-- ")
    assert term.attributes() != term.before_settings
    if how == "SIGTERM":
        os.kill(term.pid, signal.SIGTERM)
    else:
        term.send(b"\x03" if how == "ctrl-c" else b"\x1c")
    status, rest = term.finish()
    assert status == 1 and rest.endswith(b"\r\n")
    assert term.attributes() == term.before_settings


def test_more_a_hang_up_ends_it(pager, link_dir):
    term = pager(argv=["dash", "-c", f"trap '' HUP; exec {link_dir}/more lines"])
    term.expect("--More-- ")
    term.hang_up()
    assert term.wait() == 0


def test_more_into_a_pipe_copies_like_cat(run, tmp_path):
    (tmp_path / "a").write_bytes(b"first\n")
    (tmp_path / "b").write_bytes(LINES)
    r = run("more", "a", "b")
    assert (r.status, r.out_bytes) == (0, b"first\n" + LINES)
    r = run("more", stdin=b"from stdin\n")
    assert (r.status, r.out) == (0, "from stdin\n")
    r = run("more", "a", "missing", "b")
    assert r.status == 1 and r.out_bytes == b"first\n" + LINES and "missing" in r.err


def screen_text(term, rows):
    return [term.screen.text(r) for r in range(rows - 1)]


@pytest.mark.skipif(not os.path.exists(PEER), reason="util-linux more is not installed")
@pytest.mark.parametrize("keys", [[" ", " ", "q"], ["\r", "\r", " ", "q"], [" ", "\r", " ", "Q"], ["q"]],
                         ids=lambda k: repr("".join(k)))
def test_more_shows_the_pages_util_linux_more_shows(pager, keys):
    screens = []
    for argv in (None, [PEER, "lines"]):
        term = pager("lines", argv=argv)
        seen = []
        term.expect("--More--")
        term.await_idle()
        seen.append(screen_text(term, 10))
        for key in keys:
            term.send(key)
            if key in "qQr":
                break
            term.expect("--More--")
            term.await_idle()
            seen.append(screen_text(term, 10))
        status, _ = term.finish()
        seen.append(status)
        screens.append(seen)
        term.close()
    ours, peers = screens
    # the peer clears its prompt line differently; the text above it is what counts
    assert [s[:-1] if isinstance(s, list) else s for s in ours] == \
        [s[:-1] if isinstance(s, list) else s for s in peers]
