"""xargs: word reading (quotes, backslashes, -0), the -n and -s limits and the default one,
the end word, -t, -r, -p on a terminal, and the exit codes of the commands it runs.

Cases on which GNU xargs agrees also run under it; the deliberate differences (no -I, a newline
inside quotes belongs to the word, the default size limit) are checked against this xargs's
own values."""
import os
import shutil
import sys

import pytest

from kvtest import run_process

GNU_XARGS = shutil.which("xargs", path="/usr/bin:/bin")
SHOW = ["printf", "[%s]"]   # one bracketed item per word of a command line


def peer(args, stdin):
    if not GNU_XARGS:
        pytest.skip("no GNU xargs to compare with")
    return run_process([GNU_XARGS, *args], stdin=stdin)


WORDS = [
    ("a b  c\n", "[a][b][c]"),
    ("  \t\n a\n\n\tb \v\f\r", "[a][b]"),
    ("'a b' \"c  d\"\n", "[a b][c  d]"),
    ("x'y z'w\n", "[xy zw]"),
    ("it\\'s a\\ b\n", "[it's][a b]"),
    ("'\\' \"\\\\\"\n", "[\\][\\\\]"),
    ("\"'\" '\"'\n", "['][\"]"),
    ("end\\", "[end]"),
    ("tail", "[tail]"),
    ("", "[]"),
]


@pytest.mark.parametrize("stdin,shown", WORDS, ids=[repr(s) for s, _ in WORDS])
def test_words_and_quoting(run, stdin, shown):
    r = run("xargs", *SHOW, stdin=stdin)
    assert (r.status, r.err) == (0, "")
    assert r.out == shown
    if stdin and not stdin.endswith("\\"):
        assert peer(SHOW, stdin).out == shown


def test_newline_inside_quotes_belongs_to_the_word(run):
    r = run("xargs", *SHOW, stdin="'one\ntwo' \"x\ny\"\n")
    assert (r.status, r.out) == (0, "[one\ntwo][x\ny]")


@pytest.mark.parametrize("stdin,kind", [("a 'b c\n", "single"), ('a "b\n', "double"), ("'", "single")])
def test_unmatched_quote(run, stdin, kind):
    r = run("xargs", "echo", stdin=stdin)
    assert r.status == 1
    assert r.err == f"xargs: unmatched {kind} quote\n"
    assert r.out == ""


NUL_WORDS = [
    (b"a\0b c\0", "[a][b c]"),
    (b"a\0\0b\0", "[a][][b]"),
    (b"\0", "[]"),
    (b"x\0y", "[x][y]"),
    (b"'q' \\\n\0", "['q' \\\n]"),
]


@pytest.mark.parametrize("stdin,shown", NUL_WORDS, ids=[repr(s) for s, _ in NUL_WORDS])
def test_nul_separated_words(run, stdin, shown):
    r = run("xargs", "-0", *SHOW, stdin=stdin)
    assert (r.status, r.out) == (0, shown)
    assert peer(["-0", *SHOW], stdin).out == shown


def test_word_limit(run):
    r = run("xargs", "-n", "2", "echo", stdin="1 2 3 4 5\n")
    assert r.out == "1 2\n3 4\n5\n"
    assert peer(["-n", "2", "echo"], "1 2 3 4 5\n").out == r.out
    r = run("xargs", "-n", "1", "echo", "w", stdin="a b\n")
    assert r.out == "w a\nw b\n"


def test_size_limit_counts_command_and_words_with_terminators(run):
    # "echo" takes 5 bytes of 20; each 4-letter word 5: three per line
    r = run("xargs", "-s", "20", "echo", stdin="aaaa bbbb cccc dddd eeee\n")
    assert (r.status, r.out) == (0, "aaaa bbbb cccc\ndddd eeee\n")
    # -n and -s together: the smaller one decides
    r = run("xargs", "-s", "20", "-n", "2", "echo", stdin="aaaa bbbb cccc\n")
    assert r.out == "aaaa bbbb\ncccc\n"


def test_word_that_cannot_fit(run):
    r = run("xargs", "-s", "10", "echo", stdin="ab abcdefgh\n")
    assert r.status == 1
    assert r.out == "ab\n"
    assert r.err == "xargs: argument line too long\n"


def test_command_that_cannot_fit(run):
    r = run("xargs", "-s", "5", "echo", stdin="a\n")
    assert r.status == 1
    assert r.err == "xargs: can't fit single argument within argument list size limit\n"


@pytest.mark.parametrize("args", [["-n", "0"], ["-s", "0"], ["-n", "x"], ["-s", "2147483648"]])
def test_bad_limits(run, args):
    r = run("xargs", *args, "echo", stdin="a\n")
    assert r.status == 1
    assert r.out == ""
    assert r.err.startswith("xargs: ")


def test_default_limit_is_32768(run):
    # sh -c 'echo $#' sh takes 17 bytes; each word "a" 2: 16375 words per command line
    words = 40000
    r = run("xargs", "sh", "-c", "echo $#", "sh", stdin="a " * words)
    assert r.status == 0
    counts = [int(n) for n in r.out.split()]
    assert counts == [16375, 16375, words - 2 * 16375]


END = [
    (["-E", "STOP"], "a b STOP c\n", "[a][b]"),
    (["-eSTOP"], "a STOP b\n", "[a]"),
    (["-E", "STOP"], "STOP\n", "[]"),
    (["-E", ""], "a STOP b\n", "[a][STOP][b]"),
    (["-e"], "a STOP b\n", "[a][STOP][b]"),
    # quoted words are compared after the quotes are taken off
    (["-E", "STOP"], "a 'STOP' b\n", "[a]"),
    ([], "a _ b\n", "[a][_][b]"),
]


@pytest.mark.parametrize("args,stdin,shown", END, ids=[" ".join(a) + repr(s) for a, s, _ in END])
def test_end_word(run, args, stdin, shown):
    r = run("xargs", *args, *SHOW, stdin=stdin)
    assert (r.status, r.out) == (0, shown)
    assert peer([*args, *SHOW], stdin).out == shown


def test_end_word_discards_the_rest_of_the_input(run):
    # one command line only: nothing after the end word is read as words
    r = run("xargs", "-E", "END", "-n", "1", "echo", stdin="a END " + "b " * 50000)
    assert (r.status, r.out) == (0, "a\n")


def test_trace_and_no_run_if_empty(run):
    r = run("xargs", "-t", "-n", "2", "echo", "x", stdin="a b c\n")
    assert r.out == "x a b\nx c\n"
    assert r.err == "echo x a b\necho x c\n"
    r = run("xargs", "-r", "echo", "ran", stdin="  \n")
    assert (r.status, r.out) == (0, "")
    r = run("xargs", "--no-run-if-empty", "echo", "ran", stdin="")
    assert (r.status, r.out) == (0, "")
    r = run("xargs", "echo", "ran", stdin="")
    assert (r.status, r.out) == (0, "ran\n")
    r = run("xargs", stdin="a\n")
    assert r.out == "a\n"


def test_options_stop_at_the_command(run):
    r = run("xargs", *SHOW, "-n", "1", stdin="a b\n")
    assert r.out == "[-n][1][a][b]"
    r = run("xargs", "-x", "echo", stdin="a\n")
    assert (r.status, r.out) == (0, "a\n")


def test_no_replace_option(run):
    r = run("xargs", "-I", "{}", "echo", "{}", stdin="a\n")
    assert r.status == 1
    assert r.out == ""
    assert "Usage: xargs" in r.err


STATUS = [
    (["true"], 0, ""),
    (["false"], 123, ""),
    (["sh", "-c", "exit 254"], 123, ""),
    (["sh", "-c", "exit 255"], 124, "xargs: sh: exited with status 255; aborting\n"),
    (["sh", "-c", "kill -TERM $$"], 125, "xargs: sh: terminated by signal 15\n"),
    (["/etc/passwd"], 126, "xargs: /etc/passwd: Permission denied\n"),
    (["no-such-command-kv"], 127, "xargs: no-such-command-kv: No such file or directory\n"),
]


@pytest.mark.parametrize("command,status,err", STATUS, ids=[" ".join(c) for c, _, _ in STATUS])
def test_exit_codes(run, command, status, err):
    r = run("xargs", *command, stdin="a\n")
    assert (r.status, r.err) == (status, err)
    assert peer(command, "a\n").status == status


def test_failure_ends_the_loop_except_after_123(run, tmp_path):
    log = tmp_path / "log"
    script = f'echo "$1" >> {log}; exit "$1"'
    # 1 gives 123 and goes on; the later success does not hide it
    r = run("xargs", "-n", "1", "sh", "-c", script, "sh", stdin="1 0 0\n")
    assert r.status == 123
    assert log.read_text() == "1\n0\n0\n"
    log.unlink()
    r = run("xargs", "-n", "1", "sh", "-c", script, "sh", stdin="0 255 0\n")
    assert r.status == 124
    assert log.read_text() == "0\n255\n"


def test_prompt_answered_on_the_terminal(pty_term, korvane_path, tmp_path):
    script = f"printf 'a\\nb\\nc\\n' | {korvane_path} xargs -p -n 1 echo got; echo status $?"
    term = pty_term(["sh", "-c", script])
    term.expect("echo got a ?...")
    term.send("y\n")
    term.expect("got a")
    term.expect("echo got b ?...")
    term.send("no\n")
    term.expect("echo got c ?...")
    term.send("Yes\n")
    term.expect("got c")
    term.expect("status 0")
    assert b"got b\r\n" not in term.output
