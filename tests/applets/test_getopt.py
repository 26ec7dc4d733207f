"""getopt against util-linux getopt, status and exact output.

Deliberate differences, checked against our own values:
- fatal errors (no option string, an empty long option) exit with 1 (util-linux: 2) and print
  no "Try 'getopt --help'" line;
- "-s" with an unknown shell only warns ("unknown shell '%s', assuming bash") and quotes for bash.
"""
import shutil
import subprocess

import pytest

from textpeer import PEER_ENV, peer

PEER = "/usr/bin/getopt"
pytestmark = pytest.mark.skipif(not shutil.which(PEER), reason="util-linux getopt is not installed")

NL = "n\nl"
CASES = [
    # new syntax
    ["-o", "ab:", "--", "-a", "-b", "x", "y"],
    ["-o", "ab:", "--", "-ab", "x", "-bz", "--", "-a"],
    ["-o", "ab:c::", "--", "-c", "-cv", "-b", "", "q"],
    ["-o", "+a", "--", "-a", "x", "-a"],
    ["-o", "-a", "--", "x", "-a", "y"],
    ["-o", "a", "--", "x", "-a", "y"],
    ["ab:", "-a", "-b", "x", "y"],
    ["-o", "ab:", "-l", "foo::,bar:", "--", "--foo", "--bar=1", "--fo=2", "-a", "z"],
    ["-o", "", "-l", "foo::", "--", "--foo", "--foo=x", "--foo", "y"],
    ["-o", "", "-l", "req:", "--", "--req", "a b", "--re=c"],
    ["-o", "", "-l", "a,b:", "-l", "c::", "--", "--a", "--b", "2", "--c=3"],
    ["-o", "", "-l", "one two\tthree\nfour:", "--", "--one", "--two", "--three", "--four=4"],
    ["-a", "-o", "x", "-l", "long:,other", "--", "-long", "v", "-lon=y", "-oth", "-x"],
    ["-o", "a", "-l", "ab,ac", "--", "--ab", "--ac"],
    ["--options=a", "--longoptions=xx", "--name=me", "--", "--x", "-a"],
    # errors while parsing: status 1, parsing goes on
    ["-n", "me", "-o", "a", "--", "-x", "-a"],
    ["-n", "me", "-o", "a:", "--", "-a"],
    ["-n", "me", "-o", "a", "-l", "ab,ac", "--", "--a", "-a"],
    ["-n", "me", "-o", "", "-l", "need:", "--", "--need"],
    ["-n", "me", "-o", "", "-l", "none", "--", "--none=1", "--zzz"],
    ["-q", "-o", "a", "--", "-x", "y"],
    ["-Q", "-o", "a", "--", "-a", "y"],
    ["-Q", "-n", "me", "-o", "a", "--", "-b"],
    # quoting
    ["-u", "-o", "a:", "--", "-a", "x y", "it's"],
    ["-o", "a:", "--", "-a", "it's", "x!y", "p q", NL, "t\tb", "\x0b"],
    ["-s", "sh", "-o", "a:", "--", "-a", "it's", "x!y", "p q"],
    ["-s", "bash", "-o", "a:", "--", "-a", "it's", NL],
    ["-s", "csh", "-o", "a:", "--", "-a", "x!y", "p q", NL, "it's", "t\tb\x0bc\rd\x0ce"],
    ["-s", "tcsh", "-o", "", "-l", "v:", "--", "--v", "a'b! c", "''"],
    ["-s", "csh", "-u", "-o", "a", "--", "x!y"],
    ["--shell=tcsh", "-o", "a", "--", "!"],
    # -T
    ["-T"], ["-o", "a", "-T", "--", "-a"],
]


def run_both(run, args, env=None):
    mine = run("getopt", *args, env=env)
    theirs = subprocess.run([PEER, *args], capture_output=True, env={**PEER_ENV, **(env or {})}, timeout=30)
    return mine, theirs


@pytest.mark.parametrize("args", CASES, ids=lambda a: " ".join(a).replace("\n", "\\n"))
def test_getopt_matches_util_linux(run, args):
    mine, theirs = run_both(run, args)
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)
    if "-n" in args:
        assert mine.err_bytes == theirs.stderr


OLD_SYNTAX = [
    ["ab:", "-a", "-b", "x", "y"],
    ["ab", "-c", "x"],
    ["+ab:", "-b", "1", "x", "-a"],
    ["a", "it's", "p q"],
]


@pytest.mark.parametrize("args", OLD_SYNTAX, ids=" ".join)
def test_getopt_old_syntax_and_compatible_mode(run, args):
    mine, theirs = run_both(run, args)
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)
    compat = {"GETOPT_COMPATIBLE": "1"}
    for words in (args, ["-" + args[0], *args[1:]], ["--" + args[0], *args[1:]]):
        mine, theirs = run_both(run, words, env=compat)
        assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout), words
    mine, theirs = run_both(run, [], env=compat)
    assert (mine.status, mine.out) == (theirs.returncode, " --\n")


def test_getopt_deliberate_differences(run):
    r = run("getopt")
    assert (r.status, r.out, r.err) == (1, "", "getopt: missing optstring argument\n")
    assert peer([PEER]).returncode == 2
    r = run("getopt", "-q")
    assert (r.status, r.err) == (1, "getopt: missing optstring argument\n")
    r = run("getopt", "-l", "::", "-o", "a", "--", "-a")
    assert (r.status, r.out, r.err) == (1, "", "getopt: empty long option specified\n")
    assert peer([PEER, "-l", "::", "-o", "a", "--", "-a"]).returncode == 2
    r = run("getopt", "-s", "fish", "-o", "a:", "--", "-a", "it's")
    assert (r.status, r.out, r.err) == (0, " -a 'it'\\''s' --\n", "getopt: unknown shell 'fish', assuming bash\n")
    assert peer([PEER, "-s", "fish", "-o", "a", "--", "-a"]).returncode == 2


def test_getopt_output_evaluates_back_to_the_words(run, tmp_path):
    words = ["-a", "it's", "x!y", "p q", NL, "t\tb", "", "$HOME", "back\\slash"]
    r = run("getopt", "-o", "a:", "--", *words)
    assert r.status == 0
    script = 'eval set -- "$1"; for w; do printf "[%s]" "$w"; done'
    got = peer(["dash", "-c", script, "sh", r.out]).stdout.decode()
    assert got == "[-a][it's][--][x!y][p q][n\nl][t\tb][][$HOME][back\\slash]"
