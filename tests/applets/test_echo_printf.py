"""echo and printf: escapes, \\c, %b, reuse of the format, bad arguments and output errors."""
import subprocess

import pytest

# (arguments, standard output bytes)
ECHO = [
    ([], b"\n"),
    (["-n"], b""),
    (["a", "b"], b"a b\n"),
    (["a", "", "b"], b"a  b\n"),
    (["-n", "a"], b"a"),
    (["-x"], b"-x\n"),
    (["-"], b"-\n"),
    (["--"], b"--\n"),
    (["-nx"], b"-nx\n"),
    (["a", "-n"], b"a -n\n"),        # options only before the first operand
    (["-n", "-n", "a"], b"a"),
    (["a\\tb"], b"a\\tb\n"),          # no escapes without -e
    (["-e", "a\\tb"], b"a\tb\n"),
    (["-e", "-E", "a\\tb"], b"a\tb\n"),   # E does not undo e
    (["-eE", "a\\nb"], b"a\nb\n"),
    (["-E", "a\\tb"], b"a\\tb\n"),
    (["-ne", "a\\nb"], b"a\nb"),
    (["-e", "a\\cb"], b"a"),
    (["-e", "x\\cy", "z"], b"x"),
    (["-e", "a", "\\c", "b"], b"a "),
    (["-e", "\\0101"], b"A\n"),
    (["-e", "\\101"], b"A\n"),
    (["-e", "\\01"], b"\x01\n"),
    (["-e", "\\0"], b"\x00\n"),
    (["-e", "\\08"], b"\x008\n"),
    (["-e", "\\0400"], b" 0\n"),      # a digit that would pass 255 is not taken
    (["-e", "\\x41\\x4a"], b"AJ\n"),
    (["-e", "\\x4"], b"\x04\n"),
    (["-e", "\\xZ"], b"\\xZ\n"),
    (["-e", "\\q"], b"\\q\n"),
    (["-e", "a\\"], b"a\\\n"),
    (["-e", "\\\\"], b"\\\n"),
    (["-e", "\\a\\b\\e\\f\\n\\r\\t\\v"], b"\a\b\x1b\f\n\r\t\v\n"),
]


@pytest.mark.parametrize("args,out", ECHO)
def test_echo(run, args, out):
    r = run("echo", *args)
    assert (r.status, r.out_bytes, r.err) == (0, out, "")


def test_echo_both_ways(applet):
    r = applet("echo", "-e", "1\\t2")
    assert (r.status, r.out_bytes) == (0, b"1\t2\n")


def test_echo_long_operands(run):
    words = ["x" * 5000, "y" * 70000, "\\t"]
    r = run("echo", "-e", *words)
    assert r.out_bytes == ("x" * 5000 + " " + "y" * 70000 + " \t\n").encode()


# echo writes with one write call; each failure is reported with the system's text.
@pytest.mark.parametrize("kind,message", [
    ("closed", "echo: write error: Bad file descriptor\n"),
    ("full", "echo: write error: No space left on device\n"),
])
def test_echo_output_errors(run, stdout_preexec, kind, message):
    r = run("echo", "hello", preexec_fn=stdout_preexec(kind))
    assert (r.status, r.err) == (1, message)


def test_echo_nothing_to_write_cannot_fail(run, stdout_preexec):
    assert run("echo", "-n", preexec_fn=stdout_preexec("full")).status == 0


# Where coreutils echo answers otherwise: the last of -e and -E wins, and \0 takes
# three more digits even past 255.
ECHO_NOT_LIKE_COREUTILS = [["-e", "-E", "a\\tb"], ["-eE", "a\\nb"], ["-e", "\\0400"]]


@pytest.mark.parametrize("args", [c[0] for c in ECHO if c[0] not in ECHO_NOT_LIKE_COREUTILS])
def test_echo_against_coreutils(run, args):
    peer = subprocess.run(["/usr/bin/echo", *args], capture_output=True)
    assert peer.stdout == run("echo", *args).out_bytes


# (arguments, standard output bytes, status, standard error)
PRINTF = [
    (["%d %d\n", "1", "2", "3"], b"1 2\n3 0\n", 1, "printf: invalid number ''\n"),
    (["%s\n"], b"\n", 0, ""),
    (["x", "a", "b"], b"x", 0, ""),                 # nothing consumed: no repetition
    (["%s", "a", "b", "c"], b"abc", 0, ""),
    (["%s-", "a", "b"], b"a-b-", 0, ""),
    (["[%s %s]", "a", "b", "c"], b"[a b][c ]", 0, ""),
    (["%5.2f", "3.14159"], b" 3.14", 0, ""),
    (["%x", "255"], b"ff", 0, ""),
    (["%X", "255"], b"FF", 0, ""),
    (["%o", "8"], b"10", 0, ""),
    (["%#o", "8"], b"010", 0, ""),
    (["%#x", "255"], b"0xff", 0, ""),
    (["%d", "'A"], b"65", 0, ""),
    (["%d", '"A'], b"65", 0, ""),
    (["%d", "'"], b"0", 0, ""),
    (["%x", "'\udcff"], b"ff", 0, ""),   # the byte 0xff
    (["%f", "'A"], b"65.000000", 0, ""),
    (["%u", "-1"], b"18446744073709551615", 0, ""),
    (["%u", "18446744073709551615"], b"18446744073709551615", 0, ""),
    (["%x", "-1"], b"ffffffffffffffff", 0, ""),
    (["%d", "-9223372036854775808"], b"-9223372036854775808", 0, ""),
    (["%i", "0x10"], b"16", 0, ""),
    (["%d", "010"], b"8", 0, ""),
    (["%ld", "5"], b"5", 0, ""),
    (["%lld", "5"], b"5", 0, ""),
    (["%hd", "5"], b"5", 0, ""),
    (["%zu", "5"], b"5", 0, ""),
    (["%Lf", "1"], b"1.000000", 0, ""),
    (["%05d", "42"], b"00042", 0, ""),
    (["%-5s|", "ab"], b"ab   |", 0, ""),
    (["%+d", "5"], b"+5", 0, ""),
    (["% d", "5"], b" 5", 0, ""),
    (["%.3s", "abcdef"], b"abc", 0, ""),
    (["%.s", "abc"], b"", 0, ""),
    (["%e", "1"], b"1.000000e+00", 0, ""),
    (["%E", "1"], b"1.000000E+00", 0, ""),
    (["%g", "0.5"], b"0.5", 0, ""),
    (["%G", "1e-10"], b"1E-10", 0, ""),
    (["%f", ""], b"0.000000", 0, ""),
    (["%f", " 2.5"], b"2.500000", 0, ""),
    (["%*c", "3", "x"], b"  x", 0, ""),
    (["%*d|", "-4", "7"], b"7   |", 0, ""),
    (["%*.*f", "8", "2", "3.14159"], b"    3.14", 0, ""),
    (["%.*s", "2", "abc"], b"ab", 0, ""),
    (["%*s|"], b"|", 0, ""),                    # no argument: width 0, empty text
    (["%c", "abc"], b"a", 0, ""),
    (["%c", ""], b"\x00", 0, ""),
    (["%c%c", "a"], b"a\x00", 0, ""),
    (["%s"], b"", 0, ""),
    (["%b", "a\\nb"], b"a\nb", 0, ""),
    (["%b", "\\0101\\101"], b"AA", 0, ""),
    (["%b", "a\\cb"], b"a\\cb", 0, ""),        # \c is not special inside %b
    (["x%by"], b"xy", 0, ""),
    (["%b%s", "1", "2", "3"], b"123", 0, ""),
    (["%%"], b"%", 0, ""),
    (["100%%\n"], b"100%\n", 0, ""),
    (["a\\cb", "x"], b"a", 0, ""),
    (["\\101\\x41\\t|"], b"AA\t|", 0, ""),
    (["\\0101"], b"\x081", 0, ""),             # no \0 rule outside %b
    (["\\q\\"], b"\\q\\", 0, ""),
    (["--", "%s", "a"], b"a", 0, ""),
    (["--", "--"], b"--", 0, ""),
    # Invalid numbers: reported, printed as 0, printing goes on, status 1.
    (["%d|", "abc"], b"0|", 1, "printf: invalid number 'abc'\n"),
    (["%d|", "1.5"], b"0|", 1, "printf: invalid number '1.5'\n"),
    (["%d|", " 5"], b"0|", 1, "printf: invalid number ' 5'\n"),
    (["%d|", "+5"], b"0|", 1, "printf: invalid number '+5'\n"),
    (["%d|", "5 "], b"0|", 1, "printf: invalid number '5 '\n"),
    (["%d|", "99999999999999999999"], b"0|", 1,
     "printf: invalid number '99999999999999999999'\n"),
    (["%u|", "abc"], b"0|", 1, "printf: invalid number 'abc'\n"),
    (["%x|", "0x"], b"0|", 1, "printf: invalid number '0x'\n"),
    (["%f|", "1x"], b"0.000000|", 1, "printf: invalid number '1x'\n"),
    (["%*d|", "x", "5"], b"5|", 1, "printf: invalid number 'x'\n"),
    (["%d %d|", "x", "7"], b"0 7|", 1, "printf: invalid number 'x'\n"),
    (["%d\\c", "x", "7"], b"0", 1, "printf: invalid number 'x'\n"),
    # Invalid conversion specifications end printf; what came before stays.
    (["%jd", "5"], b"", 1, "printf: %jd: invalid format\n"),
    (["%y"], b"", 1, "printf: %y: invalid format\n"),
    (["abc%"], b"abc", 1, "printf: %: invalid format\n"),
    (["a%5"], b"a", 1, "printf: %5: invalid format\n"),
    (["%s %q rest", "x"], b"x ", 1, "printf: %q rest: invalid format\n"),
    (["%n", "x"], b"", 1, "printf: %n: invalid format\n"),
    (["%s%n", "x"], b"x", 1, "printf: %n: invalid format\n"),
    (["%2$s", "x", "y"], b"", 1, "printf: %2$s: invalid format\n"),
    (["%+-5d", "1"], b"", 1, "printf: %+-5d: invalid format\n"),   # one flag at most
    (["%5b", "x"], b"", 1, "printf: %5b: invalid format\n"),
    (["%s|%d|%z", "a", "b"], b"a|0|", 1,
     "printf: invalid number 'b'\nprintf: %z: invalid format\n"),
]


@pytest.mark.parametrize("args,out,status,err", PRINTF)
def test_printf(run, args, out, status, err):
    r = run("printf", *args)
    assert (r.status, r.out_bytes, r.err) == (status, out, err)


def test_printf_both_ways(applet):
    r = applet("printf", "%s=%d\n", "a", "1", "b", "2")
    assert (r.status, r.out) == (0, "a=1\nb=2\n")


@pytest.mark.parametrize("args", [[], ["--"]])
def test_printf_without_format_shows_usage(applet, args):
    r = applet("printf", *args)
    assert (r.status, r.out) == (1, "")
    assert "\nUsage: printf FORMAT" in r.err


def test_printf_closed_output_is_silent(run, stdout_preexec):
    r = run("printf", "hello\n", preexec_fn=stdout_preexec("closed"))
    assert (r.status, r.err) == (1, "")


def test_printf_full_output_fails(run, stdout_preexec):
    r = run("printf", "%s\n", "hello", preexec_fn=stdout_preexec("full"))
    assert (r.status, r.err) == (1, "printf: standard output: No space left on device\n")


def test_printf_large_output(run):
    r = run("printf", "%s\n", *[str(i) for i in range(20000)])
    assert r.status == 0
    assert r.out == "".join(f"{i}\n" for i in range(20000))


# The cases of the table on which a peer answers otherwise on purpose, and why.
PRINTF_NOT_LIKE_COREUTILS = [
    ["%d %d\n", "1", "2", "3"],    # a missing argument is 0 without a complaint there
    ["%d", "'"],                   # complains about the missing character
    ["%b", "a\\cb"],               # \c inside %b ends all output there
    # Numbers: leading blanks and '+' accepted, a partial number printed as far as it went.
    ["%d|", "1.5"], ["%d|", " 5"], ["%d|", "+5"], ["%d|", "5 "], ["%d|", "99999999999999999999"],
    ["%f|", "1x"], ["%d\\c", "x", "7"],
    # Wider conversion syntax: %j, several flags, unknown conversions printed as text.
    ["%jd", "5"], ["%+-5d", "1"], ["%s %q rest", "x"],
]
PRINTF_NOT_LIKE_DASH = [
    ["%d %d\n", "1", "2", "3"], ["%b", "a\\cb"],
    ["%d|", "1.5"], ["%d|", " 5"], ["%d|", "+5"], ["%d|", "5 "], ["%d|", "99999999999999999999"],
    ["%f|", "1x"],
    ["%d\\c", "x", "7"], ["a\\cb", "x"], ["\\101\\x41\\t|"],   # no \c and no \x in the format
    # No length modifiers; invalid formats give status 2; several flags and %5b accepted.
    ["%ld", "5"], ["%lld", "5"], ["%hd", "5"], ["%zu", "5"], ["%Lf", "1"], ["%jd", "5"],
    ["%y"], ["abc%"], ["a%5"], ["%s %q rest", "x"], ["%n", "x"], ["%s%n", "x"], ["%2$s", "x", "y"],
    ["%s|%d|%z", "a", "b"], ["%+-5d", "1"], ["%5b", "x"],
]
PRINTF_NOT_LIKE_PEERS = {"coreutils": PRINTF_NOT_LIKE_COREUTILS, "dash": PRINTF_NOT_LIKE_DASH}


def peer_printf(peer, args):
    argv = ["/usr/bin/printf", *args] if peer == "coreutils" else \
        ["dash", "-c", 'printf "$@"', "sh", *args]
    return subprocess.run(argv, capture_output=True, env={"LC_ALL": "C"})


@pytest.mark.parametrize("peer,args", [(peer, c[0]) for peer in ("coreutils", "dash")
                                       for c in PRINTF if c[0] not in PRINTF_NOT_LIKE_PEERS[peer]])
def test_printf_against_peers(run, peer, args):
    theirs = peer_printf(peer, args)
    mine = run("printf", *args)
    assert (theirs.returncode, theirs.stdout) == (mine.status, mine.out_bytes)
