"""clear, reset and resize on pseudo-terminals: what they write, the settings they leave, and
resize answered by the test (as a terminal would) or left without an answer."""
import termios

import pytest

from kvtest import KORVANE, run_process


def test_clear_writes_home_and_erase(tmp_path):
    r = run_process([KORVANE, "clear"])
    assert (r.status, r.out_bytes) == (0, b"\033[H\033[J")
    r = run_process(["sh", "-c", f"{KORVANE} clear > /dev/full"])
    assert r.status == 1


def test_reset_only_on_a_terminal_and_sane_after(pty_term):
    r = run_process([KORVANE, "reset"])
    assert (r.status, r.out_bytes, r.err) == (0, b"", "")

    def spoil(master):
        attrs = termios.tcgetattr(master)
        attrs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(master, termios.TCSANOW, attrs)

    term = pty_term([str(KORVANE), "reset"], setup=spoil)
    status, shown = term.finish()
    assert status == 0
    assert term.output.startswith(b"\033c\033(B\033[0m\033[J\033[?25h")
    lflag = term.attributes()[3]
    assert lflag & termios.ECHO and lflag & termios.ICANON


def test_resize_takes_the_terminal_answer(pty_term):
    term = pty_term([str(KORVANE), "resize"], rows=24, cols=80)
    term.expect(b"\0337\033[r\033[999;999H\033[6n")
    term.send("\033[31;97R")
    status, shown = term.finish()
    assert status == 0
    assert b"\0338" in term.output
    assert term.output.endswith(b"COLUMNS=97;LINES=31;export COLUMNS LINES;\r\n")
    import fcntl
    import struct
    rows, cols = struct.unpack("HHHH", fcntl.ioctl(term.master, termios.TIOCGWINSZ, b"\0" * 8))[:2]
    assert (rows, cols) == (31, 97)
    assert term.attributes()[3] & termios.ICANON


@pytest.mark.slow
def test_resize_without_an_answer_gives_up(pty_term):
    term = pty_term([str(KORVANE), "resize"])
    term.expect(b"\033[6n")
    status, _ = term.finish(timeout=20)
    assert status == 1
    assert term.attributes()[3] & termios.ICANON and term.attributes()[3] & termios.ECHO
