"""telnet on a pseudo-terminal against a scripted server that records the bytes it gets, in a
network namespace of the test's own."""
import signal
import sys
import time
from pathlib import Path

import pytest

from kvtest import blocked_in, signal_at_first

PEER = Path(__file__).with_name("telnet_peer.py")
IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240


class Session:
    def __init__(self, netns, korvane, pty_term, tmp_path):
        self.ns, self.korvane, self.pty_term = netns, korvane, pty_term
        self.log = tmp_path / "got.bin"
        self.log.write_bytes(b"")

    def start(self, send=b"", close=False, args=(), rows=24, cols=80, env=None, prefix=()):
        argv = [sys.executable, PEER, "2323", self.log, send.hex()] + (["close"] if close else [])
        peer = self.ns.popen(*argv)
        assert peer.stdout.readline() == b"ready\n"
        self.term = self.pty_term(self.ns.argv([*prefix, self.korvane, "telnet", *args, "127.0.0.1", "2323"]),
                                  rows=rows, cols=cols, env=env, results=False)
        return self.term

    def received(self, length, timeout=30):
        """What the server got, once it has length bytes and the client waits for input again
        or has ended (so that an answer sent in more than one write is there whole)."""
        deadline = time.monotonic() + timeout
        while len(self.log.read_bytes()) < length or blocked_in(self.term.program_pid) not in ("poll", None):
            assert time.monotonic() < deadline, \
                f"server got only {self.log.read_bytes()!r}; client in {blocked_in(self.term.program_pid)}"
            time.sleep(0.02)
        return self.log.read_bytes()


@pytest.fixture
def session(netns, korvane_path, pty_term, tmp_path):
    return Session(netns, korvane_path, pty_term, tmp_path)


def b(*values):
    return bytes(values)


NEGOTIATION = [
    # (server sends, client answers)
    (b(IAC, DO, 99), b(IAC, WONT, 99)),
    (b(IAC, WILL, 99), b(IAC, DONT, 99)),
    (b(IAC, WONT, 99, IAC, DONT, 98, IAC, DO, 97), b(IAC, WONT, 97)),
    (b(IAC, DO, 1), b(IAC, WONT, 1)),
    (b(IAC, WILL, 1, IAC, WILL, 1), b(IAC, DO, 1)),
    (b(IAC, WILL, 3), b(IAC, DO, 3)),
    (b(IAC, WILL, 3, IAC, WONT, 3), b(IAC, DO, 3, IAC, DONT, 3)),
    (b(IAC, DO, 24), b(IAC, WILL, 24)),
    (b(IAC, DO, 39), b(IAC, WONT, 39)),
    (b(IAC, DO, 31), b(IAC, WILL, 31, IAC, SB, 31, 0, 80, 0, 24, IAC, SE)),
    (b(IAC, SB, 24, 1, IAC, SE), b(IAC, SB, 24, 0) + b"vt100" + b(IAC, SE)),
]


@pytest.mark.parametrize("send,answer", NEGOTIATION)
def test_negotiation(session, send, answer):
    session.start(send)
    assert session.received(len(answer)) == answer


def test_character_mode_and_data(session):
    term = session.start(b(IAC, WILL, 1) + b"a\r\0b" + b(IAC, IAC) + b"c")
    # the terminal's own output processing turns each "\n" into "\r\n" before raw mode is on
    term.expect("Entering character mode\r\r\nEscape character is '^]'.\r")
    term.expect(b"a\rb\xffc")
    assert session.received(3) == b(IAC, DO, 1)
    # raw mode: keys go out one by one, CR as CR NUL, 255 doubled
    term.send(b"x\r\xff")
    assert session.received(8) == b(IAC, DO, 1) + b"x\r\0\xff\xff"


def test_wide_terminal_long_term_and_user(session):
    term_name = "t" * 300
    session.start(b(IAC, DO, 31, IAC, SB, 24, 1, IAC, SE, IAC, SB, 39, 1, IAC, SE), cols=255,
                  args=("-a", "-l", "root"), env={"TERM": term_name, "USER": "ann"})
    expected = (b(IAC, WILL, 31, IAC, SB, 31, 0, 255, 255, 0, 24, IAC, SE)
                + b(IAC, SB, 24, 0) + term_name.encode() + b(IAC, SE)
                + b(IAC, SB, 39, 0, 0) + b"USER" + b(1) + b"ann" + b(IAC, SE))
    assert session.received(len(expected)) == expected


def test_escape_menu_and_close(session):
    term = session.start()
    # line mode: the terminal hands the line over at its end
    term.send(b"\x1d\n")
    term.expect("Console escape. Commands are:")
    term.expect("e\texit telnet")
    term.send("e\n")
    assert term.wait() == 0
    assert session.log.read_bytes() == b""


def test_connection_closed(session):
    term = session.start(b"bye\r\n", close=True)
    term.expect("bye\r")
    term.expect("Connection closed by foreign host\r")
    assert term.wait() == 1


def test_keyboard_end_of_file_and_usage(session, run):
    term = session.start()
    term.send(b"hi\n\x04")
    assert term.wait() == 0
    assert session.received(3).startswith(b"hi")
    assert run("telnet").status == 1
    assert run("telnet", "a", "b", "c").status == 1


@pytest.mark.parametrize("key,sent,message", [
    ("c", b(IAC, DO, 1, IAC, DO, 3), "Entering character mode"),
    ("l", b(), "continuing..."),  # l is offered only from ^]
])
def test_interrupt_menu(session, key, sent, message):
    term = session.start(b"hello\r\n")
    term.expect("hello")  # connected: ^C now reaches the handler
    term.send(b"\x03")
    term.expect("Console escape. Commands are:")
    term.expect("e\texit telnet")
    term.send(key)
    term.expect(message)
    typed = b"z\n" if key == "l" else b"z"  # line mode again after "continuing..."
    term.send(typed)
    assert session.received(len(sent) + len(typed)) == sent + typed


def test_interrupt_while_output_is_written_opens_the_menu(session):
    # ^C arrives as telnet writes the server's text, not while it waits.
    term = session.start(b"hello\r\n", prefix=signal_at_first("write", signal.SIGINT))
    term.expect("hello")
    term.expect("Console escape. Commands are:")
    term.expect("e\texit telnet")
    term.send("e")
    assert term.wait() == 0
