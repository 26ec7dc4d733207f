"""stty on real pseudo-terminals, with the distribution's stty as the peer for the saved (-g)
form, which both read and write, and for the effect of settings on the terminal.

Deliberate differences from coreutils: the display (our names and the Part's choice of modes:
"flush" for discard, no cmspar/flusho/extproc), "speed" with differing speeds, and messages."""
import fcntl
import os
import pty
import shutil
import struct
import subprocess
import termios

import pytest

from kvtest import KORVANE

PEER = shutil.which("stty")

# The Part's sane values of the control characters, by termios index.
SANE_CC = {termios.VINTR: 3, termios.VQUIT: 28, termios.VERASE: 127, termios.VKILL: 21,
           termios.VEOF: 4, termios.VEOL: 0, termios.VEOL2: 0, termios.VSWTC: 0,
           termios.VSTART: 17, termios.VSTOP: 19, termios.VSUSP: 26, termios.VREPRINT: 18,
           termios.VWERASE: 23, termios.VLNEXT: 22, termios.VDISCARD: 15, termios.VMIN: 1,
           termios.VTIME: 0}
T = termios
IUTF8 = 0o40000  # not in the termios module
SANE_SET = {"i": T.BRKINT | T.ICRNL | T.IMAXBEL, "o": T.OPOST | T.ONLCR, "c": T.CREAD,
            "l": T.ISIG | T.ICANON | T.IEXTEN | T.ECHO | T.ECHOE | T.ECHOK | T.ECHOCTL | T.ECHOKE}
SANE_CLEAR = {"i": T.IGNBRK | T.INLCR | T.IGNCR | T.IXOFF | T.IUCLC | T.IXANY | IUTF8,
              "o": T.OLCUC | T.OCRNL | T.ONOCR | T.ONLRET | T.OFILL | T.OFDEL | T.NLDLY | T.CRDLY
              | T.TABDLY | T.BSDLY | T.VTDLY | T.FFDLY,
              "c": 0, "l": T.ECHONL | T.NOFLSH | T.XCASE | T.TOSTOP | T.ECHOPRT}
FIELDS = {"i": 0, "o": 1, "c": 2, "l": 3}


@pytest.fixture
def term():
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    yield master, slave
    os.close(slave)
    os.close(master)


def stty(term, *args, peer=False, stdin=None, env=None):
    argv = [PEER] if peer else [KORVANE, "stty"]
    r = subprocess.run([*argv, *map(str, args)], stdin=term[1] if stdin is None else stdin,
                       capture_output=True, text=True, env={"LC_ALL": "C", **(env or {})})
    return r.returncode, r.stdout, r.stderr


def attrs(term):
    return termios.tcgetattr(term[1])


def scramble(term):
    a = attrs(term)
    a[0] = T.IGNBRK | T.INLCR | T.IXANY | IUTF8
    a[1] = T.OPOST | T.OCRNL | T.TAB3 | T.NL1
    a[3] = T.ECHONL | T.TOSTOP | T.NOFLSH
    a[6] = list(a[6])
    for i in range(len(a[6])):
        a[6][i] = bytes([(7 * i + 5) & 0x7f])
    a[6][T.VMIN] = 9
    a[6][T.VTIME] = 3
    termios.tcsetattr(term[1], termios.TCSANOW, a)
    return attrs(term)


# --- the saved form -------------------------------------------------------------------------------

@pytest.mark.parametrize("state", ["default", "scrambled", "raw"])
def test_saved_form_matches_peer_and_round_trips(term, state):
    if state == "scrambled":
        scramble(term)
    elif state == "raw":
        stty(term, "raw", "-echo")
    before = attrs(term)
    status, ours, _ = stty(term, "-g")
    assert status == 0
    assert ours == stty(term, "-g", peer=True)[1]
    assert ours.count(":") == 3 + 32 and ours.endswith("\n")
    # Back from another state, by our stty and by the peer reading our form.
    for reader in (False, True):
        stty(term, "sane")
        assert stty(term, ours.strip(), peer=reader)[0] == 0
        after = attrs(term)
        assert after[:4] == before[:4] and after[6] == before[6]


def test_we_read_the_peers_saved_form(term):
    scramble(term)
    theirs = stty(term, "-g", peer=True)[1].strip()
    wanted = attrs(term)
    stty(term, "sane", peer=True)
    assert stty(term, theirs) == (0, "", "")
    got = attrs(term)
    assert got[:4] == wanted[:4] and got[6] == wanted[6]


@pytest.mark.parametrize("text", ["500:5:bf", "500:5:bf:8a3b:3", "500:5:bf:8a3b" + ":0" * 33,
                                  "500:5:bf:8a3b" + ":0" * 31 + ":zz"])
def test_bad_saved_forms(term, text):
    status, _, err = stty(term, text)
    assert status == 1 and err


# --- sane, raw, cooked ----------------------------------------------------------------------------

def test_sane_from_scrambled(term):
    scramble(term)
    assert stty(term, "sane") == (0, "", "")
    a = attrs(term)
    for key, field in FIELDS.items():
        assert a[field] & SANE_SET[key] == SANE_SET[key], key
        assert a[field] & SANE_CLEAR[key] == 0, key
    for index, value in SANE_CC.items():
        assert a[6][index] in (bytes([value]), value), index
    # Only the modes that differ from sane are shown: none now.
    status, out, _ = stty(term)
    assert status == 0 and out.splitlines()[-1].startswith("werase = ^W;")


def test_raw_then_cooked(term):
    assert stty(term, "raw")[0] == 0
    a = attrs(term)
    assert a[0] == 0
    assert not a[1] & T.OPOST
    assert not a[3] & (T.ISIG | T.ICANON | T.XCASE)
    assert a[6][T.VMIN] in (1, b"\x01") and a[6][T.VTIME] in (0, b"\x00")
    assert stty(term, "cooked")[0] == 0
    a = attrs(term)
    cooked_in = T.BRKINT | T.IGNPAR | T.ISTRIP | T.ICRNL | T.IXON
    assert a[0] & cooked_in == cooked_in and a[1] & T.OPOST and a[3] & (T.ISIG | T.ICANON)
    assert stty(term, "-cooked")[0] == 0 and attrs(term)[0] == 0
    assert stty(term, "-raw")[0] == 0 and attrs(term)[0] & cooked_in == cooked_in


@pytest.mark.parametrize("args, field, on, off", [
    (["-echo"], 3, 0, T.ECHO), (["echo"], 3, T.ECHO, 0), (["nl"], 0, 0, T.ICRNL),
    (["-nl"], 0, T.ICRNL, T.INLCR | T.IGNCR), (["cbreak"], 3, 0, T.ICANON),
    (["-cbreak"], 3, T.ICANON, 0), (["crt"], 3, T.ECHOE | T.ECHOCTL | T.ECHOKE, 0),
    (["tabs"], 1, 0, T.TABDLY), (["-tabs"], 1, T.TAB3, 0), (["tab2"], 1, T.TAB2, T.TAB1),
    (["decctlq"], 0, 0, T.IXANY), (["-decctlq"], 0, T.IXANY, 0),
    (["lcase"], 0, T.IUCLC, 0), (["-LCASE"], 0, 0, T.IUCLC), (["dec"], 0, 0, T.IXANY),
    (["-ixon", "ixoff"], 0, T.IXOFF, T.IXON), (["tandem"], 0, T.IXOFF, 0),
    (["ctlecho"], 3, T.ECHOCTL, 0), (["-crtkill"], 3, 0, T.ECHOKE), (["iutf8"], 0, IUTF8, 0),
    (["onlret", "-onlcr"], 1, T.ONLRET, T.ONLCR), (["pass8"], 0, 0, T.ISTRIP),
    (["litout"], 1, 0, T.OPOST),
])
def test_modes_match_peer(term, args, field, on, off):
    stty(term, "sane")
    assert stty(term, *args)[0] == 0
    ours = attrs(term)
    assert ours[field] & on == on and ours[field] & off == 0
    stty(term, "sane")
    peer_status = stty(term, *args, peer=True)[0]
    if peer_status == 0:
        assert attrs(term)[:4] == ours[:4]


@pytest.mark.parametrize("args", [["parenb"], ["cs7"], ["evenp"], ["oddp"], ["-pass8"], ["cs5"],
                                  ["-litout"]])
def test_parity_and_size_refused_by_pty(term, args):
    status, out, err = stty(term, *args)
    peer_status = stty(term, *args, peer=True)[0]
    assert (status, out) == (1, "") and peer_status == 1
    assert err in ("stty: standard input: Invalid argument\n",
                   "stty: standard input: cannot perform all requested operations\n")
    assert stty(term, "-parenb", "cs8") == (0, "", "")


# --- control characters, speeds, line, window size ------------------------------------------------

@pytest.mark.parametrize("name, value, index, expected", [
    ("intr", "^c", T.VINTR, 3), ("intr", "^C", T.VINTR, 3), ("erase", "^?", T.VERASE, 127),
    ("eof", "undef", T.VEOF, 0), ("kill", "^-", T.VKILL, 0), ("quit", "x", T.VQUIT, ord("x")),
    ("eol", "", T.VEOL, 0), ("susp", "200", T.VSUSP, 200), ("werase", "7", T.VWERASE, ord("7")),
    ("lnext", "22", T.VLNEXT, 22), ("min", "5", T.VMIN, 5), ("time", "0", T.VTIME, 0),
    ("flush", "^o", T.VDISCARD, 15), ("eol2", "1b", T.VEOL2, None),
])
def test_control_characters(term, name, value, index, expected):
    status, _, err = stty(term, name, value)
    if expected is None:
        assert status == 1  # 512, out of range
        return
    assert status == 0, err
    got = attrs(term)[6][index]
    assert (got if isinstance(got, int) else got[0]) == expected


@pytest.mark.parametrize("value, shown", [("^c", "^C"), ("^?", "^?"), ("undef", "<undef>"),
                                          ("x", "x"), ("3", "3"), ("200", "M-H"), ("255", "M-^?"),
                                          ("129", "M-^A")])
def test_control_character_display(term, value, shown):
    assert stty(term, "intr", value)[0] == 0
    out = stty(term)[1]
    assert f"intr = {shown};" in out
    assert f"intr = {shown};" in stty(term, "-a")[1]


def test_speeds(term):
    assert stty(term, "9600") == (0, "", "")
    assert stty(term, "speed") == (0, "9600\n", "")
    assert stty(term, "speed", peer=True)[1] == "9600\n"
    assert stty(term)[1].startswith("speed 9600 baud; line = 0;\n")
    # A pty keeps one speed for both directions: the input speed that was not asked for
    # changes too, and the read-back check says so.
    assert stty(term, "ospeed", "38400") == (
        1, "", "stty: standard input: cannot perform all requested operations\n")
    assert stty(term, "speed")[1] == "38400\n"
    assert stty(term, "ispeed", "38400", "ospeed", "38400") == (0, "", "")
    for bad in ["12345", "99x", "ispeed"]:
        status, _, err = stty(term, bad)
        assert status == 1 and err


def test_line_discipline(term):
    assert stty(term, "line", "0") == (0, "", "")
    for bad in ["256", "-1", "x"]:
        assert stty(term, "line", bad)[0] == 1


def test_window_size(term):
    assert stty(term, "rows", "30", "cols", "100") == (0, "", "")
    rows, cols = struct.unpack("HHHH", fcntl.ioctl(term[1], termios.TIOCGWINSZ, b"\0" * 8))[:2]
    assert (rows, cols) == (30, 100)
    assert stty(term, "size") == (0, "30 100\n", "")
    assert stty(term, "size", peer=True)[1] == "30 100\n"
    assert stty(term, "columns", "1k")[0] == 0
    assert stty(term, "size")[1] == "30 1024\n"
    assert "rows 30; columns 1024;" in stty(term, "-a")[1]
    for bad in [["rows", "0"], ["cols", "65536"], ["rows", "x"], ["rows", "70000"]]:
        status, _, err = stty(term, *bad)
        assert status == 1 and err
    assert stty(term, "size")[1] == "30 1024\n"


def test_size_on_a_terminal_without_a_window(tmp_path):
    # /dev/tty is not ours here; a file shows the not-a-terminal path instead.
    status, _, err = stty(None, "size", stdin=open("/dev/null"))
    assert status == 1 and err == "stty: standard input: Inappropriate ioctl for device\n"


# --- the display ----------------------------------------------------------------------------------

def test_display_default_and_all(term):
    stty(term, "sane")
    stty(term, "-echo", "tostop")
    out = stty(term)[1].splitlines()
    assert out[0] == "speed 38400 baud; line = 0;"
    assert out[1].startswith("intr = ^C; quit = ^\\; erase = ^?; kill = ^U; eof = ^D;")
    assert "min = 1; time = 0;" in out[3]
    assert out[4:] == ["-echo tostop"]
    full = stty(term, "-a", env={"COLUMNS": "80"})[1].splitlines()
    assert full[0] == "speed 38400 baud; rows 24; columns 80; line = 0;"
    assert full[4] == "-parenb -parodd cs8 -hupcl -cstopb cread -clocal -crtscts"
    assert "-echo" in full[-2] + full[-1] and "tostop" in " ".join(full[-2:])
    assert all(len(line) <= 80 for line in full)
    for hidden in ["crterase", "hup ", "tandem", "ctlecho", "prterase", "crtkill", "evenp"]:
        assert hidden not in " ".join(full) + " "
    # A narrow output wraps the items (the width comes from COLUMNS when 1 is no terminal).
    narrow = stty(term, "-a", env={"COLUMNS": "30"})[1].splitlines()
    assert all(len(line) <= 30 for line in narrow) and len(narrow) > len(full)
    assert " ".join(narrow).split() == " ".join(full).split()


# --- -F and the fatal messages --------------------------------------------------------------------

def test_device_option(term):
    name = os.ttyname(term[1])
    devnull = open("/dev/null")
    assert stty(term, "-F", name, "raw", stdin=devnull)[0] == 0
    assert attrs(term)[0] == 0
    assert stty(term, f"-F{name}", "sane", stdin=devnull)[0] == 0
    assert attrs(term)[0] & T.ICRNL
    assert stty(term, "-gF", name, stdin=devnull)[1] == stty(term, "-g")[1]
    status, _, err = stty(term, "-F", "/nonexistent-kv", stdin=devnull)
    assert status == 1 and err.startswith("stty: can't open '/nonexistent-kv'")
    status, _, err = stty(term, "-F", "/dev/null")
    assert (status, err) == (1, "stty: /dev/null: Inappropriate ioctl for device\n")


@pytest.mark.parametrize("args, message", [
    (["-cs8"], "invalid argument '-cs8'"),
    (["-sane"], "invalid argument '-sane'"),
    (["-x"], "invalid argument '-x'"),
    (["intr"], "intr requires an argument"),
    (["rows"], "rows requires an argument"),
    (["ispeed"], "ispeed requires an argument"),
    (["-F"], "-F requires an argument"),
    (["-F", "/dev/tty", "-F", "/dev/tty"], "only one device may be specified"),
    (["-a", "-g"], "-a and -g are mutually exclusive"),
    (["-ag"], "-a and -g are mutually exclusive"),
    (["-a", "sane"], "modes may not be set when -a or -g is used"),
    (["-g", "9600"], "modes may not be set when -a or -g is used"),
    (["12345"], "invalid argument '12345'"),
    (["rows", "0"], None),
    (["nosuchmode"], None),
    (["min", "x"], None),
])
def test_fatal_messages(term, args, message):
    before = attrs(term)
    status, out, err = stty(term, *args)
    assert (status, out) == (1, "")
    if message:
        assert err == f"stty: {message}\n"
    else:
        assert err.startswith("stty: ") and err.count("\n") == 1
    assert attrs(term) == before


def test_not_a_terminal():
    status, _, err = stty(None, stdin=open("/dev/null"))
    assert (status, err) == (1, "stty: standard input: Inappropriate ioctl for device\n")
