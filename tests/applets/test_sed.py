"""sed against the distribution's sed (LC_ALL=C), and its own rules where they differ on purpose.

Differential tables run each case through korvane's sed and through GNU sed in the same fresh
directory and compare standard output, the exit status and every file the script wrote. Cases
where GNU sed's extensions differ from POSIX run against `sed --posix`.

Deliberate differences from GNU sed, checked against fixed values in OWN_RULE_CASES:
- --version prints "This is not GNU sed version 4.0";
- an input file that cannot be opened gives status 1 (GNU: 2);
- w with two addresses is an error, as a and r are (GNU accepts it);
- after g the pattern space keeps the current line's end (only G and x assume a newline), so
  g on a last line without newline writes no newline;
- y keeps the pairs up to the shorter of its two strings (GNU: an error);
- a comment beginning "#n" anywhere acts like -n (GNU: only "#n" alone on the first line);
- l does nothing;
- address 0: alone it selects every line, as the start of a range none;
- an operand "-" ends a group of inputs: line numbers (and $) start again after it;
- the number and g flags are ignored when the pattern begins with "^";
- a number flag followed by g is g alone: every match is replaced;
- every backslash is dropped from a, i and c text (no \t escapes there);
- a NUL byte ends a line like a newline and is written back after it;
- the delimiter search skips bracket expressions: s/[/]/x/ is a valid command;
- "unterminated {", "can't find label for jump to '%s'" and "no previous regexp" are found
  at run time, when the command is reached, with their own texts;
- r text is written line by line, so a file without a final newline gets one;
- empty matches of s///g: after an empty match one character is copied before the next search
  and an empty match where the previous match ended does not count (as GNU sed).
"""
import hashlib
import os
import shutil
import stat
import subprocess
import threading

import pytest

from kvtest import KORVANE, cpu_seconds

GNU_SED = shutil.which("sed", path="/usr/bin:/bin")
pytestmark = pytest.mark.skipif(not GNU_SED, reason="the distribution's sed is not installed")

NUMS = "1\n2\n3\n4\n5\n"
WORDS = "one two\nthree four\nfive six\n"
FILES = {"rfile": "R1\nR2\n", "nonl": "x", "f1": "a\nb\n", "f2": "c\nd\n", "script.sed": "s/a/A/\n# c\n$a\\\nend\\\nhere\np\n"}


def setup_files(d):
    for name, text in FILES.items():
        (d / name).write_text(text)


def snapshot(d):
    return {p.name: p.read_bytes() for p in sorted(d.iterdir()) if p.is_file()}


def peer(argv, stdin, cwd):
    if isinstance(stdin, str):
        stdin = stdin.encode()
    r = subprocess.run([GNU_SED, *argv], input=stdin, capture_output=True, cwd=cwd,
                       env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"})
    return r.returncode, r.stdout


def compare(run, tmp_path, stdin, args, posix=False):
    mine_dir, peer_dir = tmp_path / "mine", tmp_path / "peer"
    for d in (mine_dir, peer_dir):
        d.mkdir()
        setup_files(d)
    mine = run("sed", *args, stdin=stdin, cwd=mine_dir)
    status, out = peer((["--posix"] if posix else []) + list(args), stdin, peer_dir)
    assert (mine.status, mine.out_bytes) == (status, out), mine.err
    assert snapshot(mine_dir) == snapshot(peer_dir)
    # Both fail or both succeed quietly on standard error.
    assert (mine.err == "") == (status == 0), mine.err


PLAIN_CASES = [
    # addresses and ranges
    (NUMS, ["-n", "3p"]),
    (NUMS, ["-n", "$p"]),
    (NUMS, ["-n", "2,4p"]),
    (NUMS, ["-n", "4,2p"]),
    (NUMS, ["-n", "2,$p"]),
    (NUMS, ["-n", "/2/,/4/p"]),
    (NUMS, ["-n", "/2/,4p"]),
    (NUMS, ["-n", "2,/[0-9]/p"]),
    (NUMS, ["-n", "$!p"]),
    (NUMS, ["-n", "2,3!p"]),
    (NUMS, ["2 ! d"]),
    (NUMS, ["-n", "2,  4p"]),
    ("ab\nc\nb\nd\nb\n", ["-n", "/a/,/b/p"]),
    ("1\n1\n2\n1\n3\n", ["-n", "/1/,/1/p"]),
    ("x\nay\nb\nac\n", ["-n", r"\,a,p"]),
    ("a/b\nc\n", ["-n", r"\|/|p"]),
    (NUMS, ["-n", "$!N;3,4p"]),
    (NUMS, ["-n", "N;N;2,3p"]),
    (NUMS, ["-n", "$!N;2p"]),
    ("a\nb\nab\n", ["/a/s//X/"]),
    ("a\nb\nab\n", ["s/b/X/;//d"]),
    ("xaa\nbaa\n", ["-r", "-n", "/^(x|y)a+$/p"]),
    # every command
    ("a\nb\n", ["="]),
    (NUMS, ["-n", "$="]),
    ("a\nb\n", ["1a foo"]),
    ("a\nb\n", ["1i foo"]),
    ("a\nb\n", ["1c foo"]),
    ("a\nb\n", ["$a\\", "-e", "foo"]),
    ("a\nb\n", ["-e", "1a\\", "-e", "  two\\", "-e", "lines"]),
    ("a\nb\n", ["1i\\\nfoo\\\nbar"]),
    ("a\nb\n", ["a\\  lead"]),
    (NUMS, ["2,3c X"]),
    (NUMS, ["2,10c X"]),
    (NUMS, ["$!N;2c X"]),
    ("a\nb\nc\n", ["b end; s/a/X/; :end"]),
    ("a\nb\n", [":top;s/^.\\{1,3\\}$/ &/;t top"]),
    ("a\nb\n", ["s/a/X/;T;s/$/!/"]),
    ("a\nb\n", ["s/a/X/;t;s/$/!/"]),
    ("a\nb\n", ["s/a/X/;ta;s/$/!/;:a"]),
    ("a b c d\n", [":a;s/ /_/;ta"]),
    (NUMS, ["2d"]),
    (NUMS, ["$!N;P;D"]),
    (NUMS, ["N;N;D"]),
    (NUMS, ["1{N;N;s/^/>/;D}"]),
    ("1\n2\n3\n", ["-n", "-e", "1{N;a X", "-e", "};P;D"]),
    ("1\n2\n3\n", ["-e", "$!N;a X", "-e", "P;D"]),
    (NUMS, ["1!G;h;$!d"]),
    (NUMS, ["H;$!d;x;s/\\n/,/g"]),
    (NUMS, ["1g"]),
    (NUMS, ["G"]),
    (NUMS, ["x"]),
    (NUMS, ["h;s/./X/;G;x;g"]),
    (NUMS, ["n;d"]),
    (NUMS, ["-n", "n;p"]),
    ("a\n", ["n;s/a/X/"]),
    (NUMS, ["$!n;s/^/>/"]),
    (NUMS, ["N;s/\\n/-/"]),
    (NUMS, ["$!N;s/\\n/-/"]),
    (NUMS, ["-n", "N;P"]),
    (NUMS, ["-n", "p"]),
    (NUMS, ["p"]),
    (NUMS, ["2q"]),
    ("", ["q"]),
    (NUMS, ["2{p;q}"]),
    (NUMS, ["2r rfile"]),
    (NUMS, ["$r rfile"]),
    (NUMS, ["r nothere"]),
    (NUMS, ["-n", "/[24]/w out"]),
    (NUMS, ["-e", "1w out", "-e", "3w out"]),
    (NUMS, ["2{w out\np}"]),
    (NUMS, ["-e", "1{r rfile\n=}"]),
    ("abc\n", ["y/abc/xyz/"]),
    ("a/b\n", ["y/\\//|/"]),
    ("a\tb\n", ["y/\\t/T/"]),
    (NUMS, ["2,3{s/^/>/;p}"]),
    (NUMS, ["1,3{/2/{s/2/X/}}"]),
    (NUMS, ["/3/!{s/$/!/}"]),
    # s and its flags
    ("aaa\n", ["s/a/b/"]),
    ("aaa\n", ["s/a/b/g"]),
    ("aaa\n", ["s/a/b/2"]),
    ("aaa aaa\n", ["s/a/b/5"]),
    ("aaa\n", ["-n", "s/a/b/gp"]),
    ("aaa\nccc\n", ["-n", "s/a/b/p"]),
    ("AaA\n", ["s/a/x/Ig"]),
    ("AaA\n", ["s/a/x/I"]),
    ("abc\n", ["s/b/[&]/"]),
    ("abab\n", ["s/\\(a\\)\\(b\\)/\\2\\1/g"]),
    ("abcdefghij\n", ["s/\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)/\\9\\8\\7\\6\\5\\4\\3\\2\\1/"]),
    ("abc\n", ["-r", "s/(a)|(x)/[\\1\\2]/"]),
    ("a,b,c\n", ["s/,/\\t/g"]),
    ("a,b\n", ["s/,/\\n/"]),
    ("a,b\n", ["s/,/\\\n/"]),
    ("x\n", ["s/x/a\\&b/"]),
    ("x\n", ["s/x/\\\\/"]),
    ("a\tb\n", ["s/\\t/T/"]),
    ("abc\n", ["s/x*/-/g"]),
    ("abc\n", ["s/b*/-/g"]),
    ("abc\n", ["s/x*/-/2"]),
    ("baaac\n", ["s/a*/x/g"]),
    ("baaac\n", ["s/a*/x/2"]),
    ("aaa\n", ["s/a*/x/g"]),
    ("hello\n", ["s/l*/<&>/g"]),
    ("aaa\n", ["s/\\<a/x/g"]),
    ("one two\n", ["s/\\b/|/g"]),
    ("", ["s/a/b/"]),
    ("abab\n", ["s/b/x/;s//y/"]),
    ("aaa\n", ["s/a/b/w out"]),
    ("aaa\nbbb\n", ["-n", "s/a/x/gw out\np"]),
    ("aaa\n", ["s/a/b/ # comment"]),
    ("aaa\n", ["s/a/b/ ; s/a/c/"]),
    ("x|y\n", ["s|x\\|y|Z|"]),
    ("a/b\n", ["s/\\//_/"]),
    ("a.b axb\n", ["s.a\\.b.Q.g"]),
    ("aab\n", ["s/a\\+/X/"]),
    ("ab\n", ["s/a\\|b/X/g"]),
    ("a+b\n", ["-r", "s/a\\+b/X/"]),
    ("aXbXc\n", ["-r", "s/(a|b)X/<\\1>/g"]),
    ("a{2}\n", ["s/a{2}/X/"]),
    ("aa\n", ["-r", "s/a{2}/X/"]),
    ("a\nb\n", ["N;s/^b/X/"]),
    ("a\nb\n", ["N;s/a.b/X/"]),
    ("a\nb\n", ["N;s/a$/X/"]),
    ("x[y]z\n", ["s/[][]/_/g"]),
    ("x^y\n", ["s/[\\^]/_/g"]),
    ("hello world\n", ["s/[[:space:]]/_/"]),
    # -n, -e, -f, comments, continuation lines
    (NUMS, ["-n", "-n", "2p"]),
    (NUMS, ["-e", "2d", "-e", "4d"]),
    (NUMS, ["-e", "2{", "-e", "s/2/X/", "-e", "}"]),
    (NUMS, ["-f", "script.sed"]),
    (NUMS, ["-e", "1d", "-f", "script.sed", "-e", "3d"]),
    (NUMS, ["# just a comment\n2d"]),
    (NUMS, ["#n\n2p"]),
    (NUMS, ["2d # gone"]),
    (NUMS, ["2d;;;4d"]),
    (NUMS, ["  \t2d"]),
    # line-end kinds
    ("a\nb", ["p"]),
    ("a\nb", ["G"]),
    ("a\nb", ["$a foo"]),
    ("a", ["i foo"]),
    ("a", ["a foo"]),
    ("a", ["x"]),
    ("a", ["="]),
    ("a\nb", ["$!d"]),
    ("a\nb", ["N;P;D"]),
    ("a", ["r rfile"]),
    ("a", ["-n", "w out"]),
    ("a\nb", ["-n", "$p;$p"]),
    ("", ["p"]),
    ("\n\n", ["s/^$/E/"]),
    ("a", ["s/a//;a foo"]),
    ("", ["p", "nonl", "f1"]),
    ("", ["p", "f1", "nonl"]),
    ("", ["$!d", "nonl", "nonl"]),
    ("a\n", ["y/aa/xy/"]),
]


# Patterns around the plain-string test that runs before regexec: an optional or repeated
# character, alternation, groups, brackets and escapes must not be taken for required text.
REGEX_LINES = "ac\nabc\nabbc\nd\ncd\nbc\nxabab\na.c\n*a\na\nab\naab\nc\nbx\nABC\na\\c\n"
PLAIN_CASES += [(REGEX_LINES, ["-n", script]) for script in [
    "/abc/p", "/ab*c/p", "/a\\{0,1\\}bc/p", "/ab\\?c/p", "/ab\\+c/p", "/ab\\|cd/p", "/a.c/p",
    "/[abc]x/p", "/^abc$/p", "/\\(ab\\)*c/p", "/x\\(ab\\)\\{2\\}/p", "/a\\.c/p", "/\\*a/p",
    "/*a/p", "/[[:alpha:]]b/p", "/a\\\\c/p", "/\\(a\\|x\\)b/p", "/a[]]*c/p", "/c$/p",
]] + [(REGEX_LINES, ["-r", "-n", script]) for script in [
    "/(abc)?d/p", "/ab|cd/p", "/ab?c/p", "/a+b/p", "/a{2}b/p", "/a{,2}b/p", "/x(ab){2}/p",
    "/(a|x)b/p", "/a\\.c/p", "/b+c/p",
]] + [
    (REGEX_LINES, ["s/ab*c/<&>/g"]),
    (REGEX_LINES, ["-r", "s/(ab|c)+/<&>/g"]),
    (REGEX_LINES, ["s/abc/X/Ig"]),
    ("a\nb\nab\n", ["N;/a\\nb/d"]),
] + [
    # An address sees the pattern space whole: ^ and $ only at its ends, . and [^x] match a newline.
    ("a\nb\nab\nc\n", ["-n", script]) for script in [
        "N;/a$/p", "N;/^b/p", "N;/b$/p", "N;/^a/p", "N;/a.b/p", "N;/a[^x]b/p", "N;/^a$/p", "$!N;/^ab$/p",
        "N;N;/b.a/p", "N;/a$/!p", "N;\\,^b,p", "N;/a$/=", "N;/a$/s/b/B/p", "N;/a\\nb$/p", "N;/^a$/,/c/p",
        "N;/^b/s//B/p", "N;/a$/{s/a/A/;p}",
    ]] + [("a\nb\nab\nc\n", ["-r", "-n", script]) for script in ["N;/(a|b)$/p", "N;/^(b|a)/p", "N;/a(.)b/p"]
]


@pytest.mark.parametrize("stdin, args", PLAIN_CASES, ids=[" ".join(c[1])[:40] for c in PLAIN_CASES])
def test_like_gnu_sed(run, tmp_path, stdin, args):
    compare(run, tmp_path, stdin, args)


POSIX_CASES = [
    (NUMS, ["1,2a\\\nfoo"]),
    (NUMS, ["1,2i\\\nfoo"]),
    (NUMS, ["1,2r rfile"]),
    (NUMS, ["2a\\\nfoo"]),
    (NUMS, ["2,3c\\\nfoo"]),
    (NUMS, ["s/[0-9]/<&>/"]),
    (NUMS, ["-n", "/2/,/4/{p;p;}"]),
    (WORDS, ["s/\\([a-z]*\\) \\([a-z]*\\)/\\2 \\1/"]),
    (WORDS, ["-n", "/f/p"]),
]


@pytest.mark.parametrize("stdin, args", POSIX_CASES, ids=[" ".join(c[1])[:40] for c in POSIX_CASES])
def test_like_posix_sed(run, tmp_path, stdin, args):
    compare(run, tmp_path, stdin, args, posix=True)


OWN_RULE_CASES = [
    ("", ["--version"], "This is not GNU sed version 4.0\n", 0),
    ("abc\n", ["y/abc/xy/"], "xyc\n", 0),
    ("abc\n", ["y/ab/xyz/"], "xyc\n", 0),
    ("a\n", ["p;#n"], "a\n", 0),
    ("a\n", ["#nothing here\np"], "a\n", 0),
    ("a\n", ["-e", "p", "-e", "#n"], "a\n", 0),
    ("a\tb\n", ["l"], "a\tb\n", 0),
    ("a\tb\n", ["-n", "l"], "", 0),
    ("a\nb\n", ["-n", "0p"], "a\nb\n", 0),
    ("a\nb\n", ["-n", "0,2p"], "", 0),
    ("a\nb\n", ["-n", "0,/b/p"], "", 0),
    ("aa\n", ["s/^a/x/2"], "xa\n", 0),
    ("aa\n", ["s/^a*/x/g"], "x\n", 0),
    ("aaa\n", ["s/a/b/2g"], "bbb\n", 0),
    ("a\n", ["a foo\\tbar"], "a\nfootbar\n", 0),
    ("a\n", ["i\\\n\\ lead\\\\"], " lead\\\na\n", 0),
    ("a\0b\0c", ["s/^/>/"], ">a\0>b\0>c", 0),
    ("a\0b\nc\0", ["="], "1\0a\0" "2\nb\n" "3\0c\0", 0),
    ("a\0b\0", ["-n", "$p"], "b\0", 0),
    ("a\0b\0", ["N;s/\\n/+/"], "a+b\0", 0),
    ("a\nb", ["g"], "\n", 0),
    ("a/b\n", ["s/[/]/x/"], "axb\n", 0),
    ("a|b\n", ["s|[|]|x|"], "axb\n", 0),
    ("a\n", ["a foo", "rfile"], "R1\nfoo\nR2\nfoo\n", 0),
    ("a", ["r norm"], "a\nno newline\n", 0),
]


@pytest.mark.parametrize("stdin, args, out, status", OWN_RULE_CASES, ids=[" ".join(c[1])[:40] for c in OWN_RULE_CASES])
def test_own_rules(run, tmp_path, stdin, args, out, status):
    setup_files(tmp_path)
    (tmp_path / "norm").write_text("no newline")
    r = run("sed", *args, stdin=stdin)
    assert (r.out, r.status) == (out, status), r.err


def test_dash_starts_a_new_group_of_line_numbers(run, tmp_path):
    setup_files(tmp_path)
    r = run("sed", "=", "f1", "-", "f2", stdin="x\n")
    assert (r.status, r.out) == (0, "1\na\n2\nb\n3\nx\n1\nc\n2\nd\n")
    assert run("sed", "-n", "$p", "f1", "-", "f2", stdin="x\ny\n").out == "y\nd\n"
    # A numeric start that has matched stays used in the next group.
    assert run("sed", "-n", "1p", "f1", "-", "f2", stdin="x\n").out == "a\n"
    # Without "-", all operands are one stream.
    assert run("sed", "-n", "$=", "f1", "f2").out == "4\n"


def test_unreadable_input_is_passed_over_with_status_1(run, tmp_path):
    setup_files(tmp_path)
    r = run("sed", "p", "f1", "missing", "f2")
    assert r.status == 1
    assert r.out == "a\na\nb\nb\nc\nc\nd\nd\n"
    assert r.err == "sed: missing: No such file or directory\n"


@pytest.mark.parametrize("args, message", [
    (["s/a/b"], "unmatched '/'"),
    (["/a"], "unmatched '/'"),
    (["y/abc/"], "unmatched '/'"),
    (["s/[/]x/"], "unmatched '/'"),
    (["s"], "bad format in substitution expression"),
    (["s/a/b/q"], "bad option in substitution expression"),
    (["s/a/b/0"], "bad option in substitution expression"),
    (["1,p"], "no address after comma"),
    (["1"], "missing command"),
    (["1!"], "missing command"),
    (["k"], "unsupported command k"),
    (["1,2a foo"], "only a beginning address can be specified for edit commands"),
    (["1,2i foo"], "only a beginning address can be specified for edit commands"),
    (["1,2r rfile"], "command only uses one address"),
    (["1,2w out"], "command only uses one address"),
    (["r"], "empty filename"),
    (["w  "], "empty filename"),
    (["s/a/b/w"], "empty filename"),
    (["s/\\(/x/"], "bad regex '\\(': Unmatched ( or \\("),
    (["-r", "/a{1/p"], "bad regex 'a{1': "),
    (["w /nonexistent/x"], "can't open '/nonexistent/x': No such file or directory"),
    (["-f", "missing"], "can't open 'missing': No such file or directory"),
    (["-i", "p"], "-i requires an argument"),
    (["2{p"], "unterminated {"),
    (["}"], "unexpected }"),
    (["-n", "2{p;}}"], "unexpected }"),
    (["-n", "/a/{p"], "unterminated {"),
    (["-e", "/a/{", "-e", "s/a/A/"], "unterminated {"),
    (["-e", "1{", "-e", "2{p;}", "-e", "}", "-e", "}"], "unexpected }"),
    (["b nowhere"], "can't find label for jump to 'nowhere'"),
    (["s//x/"], "no previous regexp"),
    (["//p"], "no previous regexp"),
])
def test_script_errors(run, tmp_path, args, message):
    setup_files(tmp_path)
    r = run("sed", *args, stdin="a\nb\n")
    assert r.status == 1
    assert r.err.startswith("sed: " + message) and r.err.endswith("\n") and r.err.count("\n") == 1, r.err
    assert r.out == ""


# Braces are counted while the script is compiled: a bad count stops sed before it reads input
# or writes anything, as GNU sed does; a balanced block spread over -e pieces runs.
BRACE_CASES = [
    ("a\nb\n", ["}"]),
    ("a\nb\n", ["-n", "2{p;}}"]),
    ("x\nx\n", ["-n", "/x/{p"]),
    ("a\nb\n", ["-e", "/a/{", "-e", "s/a/A/"]),
    ("a\nb\n", ["p;{"]),
    ("a\nb\n", ["-n", "1{p;};}"]),
    ("", ["2{p"]),
    ("a\nb\n", ["-e", "/a/{", "-e", "s/a/A/", "-e", "}"]),
    ("a\nb\nc\n", ["-n", "1,2{/b/{p;};p;}"]),
    ("a\nb\n", ["-n", "-f", "script.sed", "-e", "}"]),
]


@pytest.mark.parametrize("stdin, args", BRACE_CASES, ids=[" ".join(c[1])[:40] for c in BRACE_CASES])
def test_braces_counted_before_input(run, tmp_path, stdin, args):
    compare(run, tmp_path, stdin, args)


def test_run_time_errors_wait_for_their_command(run):
    # Nothing reaches them without input.
    for script in ["b nowhere", "s//x/"]:
        assert run("sed", script, stdin="").status == 0


def test_usage_without_script(run):
    r = run("sed")
    assert r.status == 1 and "Usage: sed" in r.err


@pytest.mark.parametrize("kind", ["full", "closed"])
def test_write_error_on_standard_output(run, stdout_preexec, kind):
    r = run("sed", "p", stdin="a\n" * 5000, preexec_fn=stdout_preexec(kind))
    assert r.status == 4
    assert r.err.startswith("sed: write error")


def test_nothing_written_to_closed_output_is_no_error(run, stdout_preexec):
    assert run("sed", "-n", "s/a/b/", stdin="a\n", preexec_fn=stdout_preexec("closed")).status == 0


def test_write_error_on_a_w_file(run):
    r = run("sed", "w /dev/full", stdin="a\n")
    assert r.status == 4 and r.err.startswith("sed: write error"), r.err
    r = run("sed", "-n", "s/a/b/w /dev/full", stdin="a\n" * 10000)
    assert r.status == 4 and r.err.startswith("sed: write error"), r.err


def test_read_error_on_a_directory_as_standard_input(run, tmp_path):
    def directory_on_stdin():
        fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
        os.dup2(fd, 0)
        os.close(fd)
    r = run("sed", "p", preexec_fn=directory_on_stdin)
    assert r.status == 4
    assert r.err == "sed: read error on stdin: Is a directory\n"


def test_read_error_is_not_the_end_of_the_input(run, tmp_path):
    setup_files(tmp_path)
    r = run("sed", "-n", "$p", "f1", "/proc/self/mem", "f2")
    assert r.status == 4
    assert r.err == "sed: read error on /proc/self/mem: Input/output error\n"
    # The last line of f1 was not taken for the last line of the input.
    assert r.out == ""


# Long lines, many matches, deep hold growth: the substitution buffer and regexec's window.
# (The sanitizers' regexec and memmem check the whole rest of the line on every call, so the
# matches are spread out on the longest line.)
def double_second_a(line):
    i = line.index("a", line.index("a") + 1)
    return line[:i] + "aa" + line[i + 1:]


@pytest.mark.parametrize("script, expect", [
    ("s/a/XY/g", lambda line: line.replace("a", "XY")),
    ("s/[a]/X/g", lambda line: line.replace("a", "X")),
    ("s/a/&&/2", lambda line: double_second_a(line)),
])
def test_long_line_many_matches(run, script, expect):
    for line in ["a" + "b" * 1023] * 4096, ["ab"] * 50000:
        line = "".join(line)
        r = run("sed", script, stdin=line + "\n", timeout=120)
        assert r.status == 0
        assert r.out == expect(line) + "\n"


def test_long_line_empty_matches(run):
    text = "ab" * 50000 + "\n"
    r = run("sed", "s/b*/-/g", stdin=text, timeout=60)
    assert r.out_bytes == peer(["s/b*/-/g"], text, None)[1]


def test_deep_hold_space(run):
    text = "".join(f"line {i}\n" for i in range(100000))
    r = run("sed", "H;$!d;x;s/\\n/,/g", stdin=text, timeout=60)
    assert r.out == "," + text.rstrip("\n").replace("\n", ",") + "\n"
    r = run("sed", "-n", "1!G;h;$p", stdin=text[:200000], timeout=60)
    assert r.out_bytes == peer(["-n", "1!G;h;$p"], text[:200000], None)[1]


# ---- in-place editing ----

def no_temporary_files(d, names):
    assert sorted(p.name for p in d.iterdir()) == sorted(names)


def test_in_place_keeps_mode_and_owner(run, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a file to another owner needs root")
    f = tmp_path / "f"
    f.write_text("a\nb\n")
    os.chown(f, 1234, 5678)
    f.chmod(0o640)
    r = run("sed", "-i", "s/a/X/", "f")
    assert (r.status, r.out, r.err) == (0, "", "")
    st = f.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (1234, 5678, 0o640)
    assert f.read_text() == "X\nb\n"
    no_temporary_files(tmp_path, ["f"])


def test_in_place_numbers_each_file(run, tmp_path):
    setup_files(tmp_path)
    r = run("sed", "-i", "1s/^/>/;$s/$/</;=", "f1", "f2")
    assert (r.status, r.out) == (0, "")
    assert (tmp_path / "f1").read_text() == "1\n>a\n2\nb<\n"
    assert (tmp_path / "f2").read_text() == "1\n>c\n2\nd<\n"


@pytest.mark.parametrize("args, f1, f2, out_file", [
    (["-n", "2p"], "b\n", "d\n", None),
    (["2q"], "a\nb\n", "c\nd\n", None),
    (["1q"], "a\n", "c\nd\n", None),
    (["-n", "/[bd]/w out"], "", "", "b\nd\n"),
    (["$!d"], "b\n", "d\n", None),
])
def test_in_place_quiet_quit_and_w(run, tmp_path, args, f1, f2, out_file):
    setup_files(tmp_path)
    (tmp_path / "f1").write_text("a\nb\n")
    r = run("sed", "-i", *args, "f1", "f2")
    assert (r.status, r.out, r.err) == (0, "", "")
    assert (tmp_path / "f1").read_text() == f1
    assert (tmp_path / "f2").read_text() == f2
    if out_file is not None:
        assert (tmp_path / "out").read_text() == out_file


def test_in_place_replaces_a_symbolic_link(run, tmp_path):
    target = tmp_path / "target"
    target.write_text("a\n")
    (tmp_path / "link").symlink_to("target")
    r = run("sed", "-i", "s/a/X/", "link")
    assert r.status == 0
    assert not (tmp_path / "link").is_symlink()
    assert (tmp_path / "link").read_text() == "X\n"
    assert target.read_text() == "a\n"


def test_in_place_link_swapped_in_while_editing(run, tmp_path):
    # The r command reads a FIFO in the middle of the edit; while sed waits there the file
    # is swapped for a symbolic link to a victim.
    f, victim, fifo = tmp_path / "f", tmp_path / "victim", tmp_path / "fifo"
    f.write_text("a\nb\n")
    victim.write_text("precious\n")
    os.mkfifo(fifo)

    def swap():
        with open(fifo, "w") as w:  # opens once sed opened it for reading
            os.rename(f, tmp_path / "old")
            f.symlink_to("victim")
            w.write("from fifo\n")
    t = threading.Thread(target=swap)
    t.start()
    r = run("sed", "-i", "1r fifo", "f")
    t.join()
    assert r.status == 0, r.err
    assert victim.read_text() == "precious\n"
    assert not f.is_symlink()
    assert f.read_text() == "a\nfrom fifo\nb\n"


def test_in_place_missing_file_among_others(run, tmp_path):
    setup_files(tmp_path)
    r = run("sed", "-i", "s/^/>/", "f1", "missing", "f2")
    assert r.status == 1
    assert r.err == "sed: missing: No such file or directory\n"
    assert (tmp_path / "f1").read_text() == ">a\n>b\n"
    assert (tmp_path / "f2").read_text() == ">c\n>d\n"


def test_in_place_directory_operand(run, tmp_path):
    (tmp_path / "dir").mkdir()
    r = run("sed", "-i", "s/a/b/", "dir")
    assert r.status != 0 and r.err
    no_temporary_files(tmp_path, ["dir"])
    assert list((tmp_path / "dir").iterdir()) == []


def test_in_place_fatal_error_leaves_the_file(run, tmp_path):
    f = tmp_path / "f"
    f.write_text("a\nb\n")
    r = run("sed", "-i", "2b nowhere", "f")
    assert r.status == 1 and "can't find label" in r.err
    assert f.read_text() == "a\nb\n"
    no_temporary_files(tmp_path, ["f"])


def test_in_place_on_a_full_filesystem(korvane_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private tmpfs needs root and unshare")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    data = "".join(f"line {i:05d} aaaa\n" for i in range(2500))  # 40 KiB
    (tmp_path / "orig").write_text(data)
    script = f"""
        mount -t tmpfs -o size=64k kvtmp {mnt} || exit 99
        cp {tmp_path}/orig {mnt}/f
        {korvane_path} sed -i 's/a/aaaa/g' {mnt}/f
        echo "status $?"
        sha256sum {mnt}/f | cut -d' ' -f1
        ls -A {mnt}
    """
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, text=True, timeout=60)
    if "status" not in r.stdout:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    lines = r.stdout.split()
    assert lines[0:2] == ["status", "4"], r.stderr
    assert lines[2] == hashlib.sha256(data.encode()).hexdigest()
    assert lines[3:] == ["f"]
    assert r.stderr.startswith("sed: write error"), r.stderr


@pytest.mark.parametrize("via_file", [False, True])
def test_file_name_ends_at_a_newline_in_a_continued_command(run, tmp_path, via_file):
    setup_files(tmp_path)
    lines = ["2{w out\\", "s/2/X/w sout\\", "r rfile\\", "p\\", "}"]
    if via_file:
        (tmp_path / "s.sed").write_text("\n".join(lines) + "\n")
        args = ["-f", "s.sed"]
    else:
        args = ["\n".join(lines)]
    r = run("sed", "-n", *args, stdin=NUMS)
    assert (r.status, r.out, r.err) == (0, "X\nR1\nR2\n", "")
    assert (tmp_path / "out").read_text() == "2\n"
    assert (tmp_path / "sout").read_text() == "X\n"


def test_one_w_file_named_twice_is_one_stream(run, tmp_path):
    r = run("sed", "-n", "-e", "/[135]/w out", "-e", "/[24]/s/^/>/w out", stdin=NUMS)
    assert r.status == 0
    assert (tmp_path / "out").read_text() == "1\n>2\n3\n>4\n5\n"


def test_many_queued_texts_cost_what_they_cost(run, tmp_path):
    # A script of N "a" commands queues N texts for one line: like GNU sed, and CPU time for 4N
    # about four times N (a queue walked per text gives sixteen).
    (tmp_path / "in").write_text("line\n")

    def cost(n):
        (tmp_path / "script").write_text("".join(f"a z{i}\n" for i in range(n)))
        args = ["-f", tmp_path / "script", tmp_path / "in"]
        if n == 1000:
            r = run("sed", *args)
            want = subprocess.run([GNU_SED, *args], capture_output=True).stdout
            assert (r.status, r.out_bytes) == (0, want)
        return min(cpu_seconds([KORVANE, "sed", *args]) for _ in range(3))
    cost(1000)
    small, large = cost(20000), cost(80000)
    assert large < 8 * max(small, 0.01), (small, large)
