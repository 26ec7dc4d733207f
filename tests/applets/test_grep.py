"""grep, egrep and fgrep, against GNU grep -a under LC_ALL=C where they agree.

Deliberate differences from GNU grep (checked below against our own values):
- -r without FILE reads standard input (GNU searches ".").
- With -m, a further selected line inside the trailing context ends the file (GNU prints it
  and goes on with the context).
- -o keeps context lines: they are printed whole (GNU prints only the "--" separators).
- Binary files are searched and printed as text, with or without -a (GNU's default says
  "binary file matches"); -a and -I have no effect.
- Option errors print our usage text; the status is 2 as in GNU grep.
"""
import os
import shutil
import socket
import stat
import subprocess

import pytest

from textpeer import peer, words_text

GNU_GREP = shutil.which("grep", path="/usr/bin:/bin")
needs_gnu = pytest.mark.skipif(GNU_GREP is None, reason="GNU grep is not installed")

# Lines with words, a NUL byte, a carriage return, an overlong repeat and no final newline.
FIXTURE = (b"foo\nfoobar foo\nbar\nFOO x\n\nbaz\x00foo\nfoo_bar\n(foo)\nx foo\r\n"
           b"a.b a+b\n" + b"ab" * 3000 + b"foo\nlast foo")
OTHER = b"nothing\nfoo here\n\nbar\n"


@pytest.fixture
def files(tmp_path):
    (tmp_path / "t").write_bytes(FIXTURE)
    (tmp_path / "o").write_bytes(OTHER)
    (tmp_path / "w").write_bytes(words_text(7))
    (tmp_path / "pats").write_bytes(b"bar\nx$\n")
    (tmp_path / "empty").write_bytes(b"")
    return tmp_path


def gnu(args, cwd, stdin=b""):
    return peer([GNU_GREP, "-a", *args], stdin=stdin, cwd=cwd)


DIFFERENTIAL = [
    ["foo", "t"], ["-v", "foo", "t"], ["-c", "foo", "t", "o"], ["-c", "zzz", "t"], ["-n", "foo", "t"],
    ["-i", "foo", "t"], ["-w", "foo", "t"], ["-x", "foo", "t"], ["-wx", "foo", "t"], ["-o", "fo*", "t"],
    ["-on", "o", "t"], ["-oi", "FOO", "t"], ["-l", "foo", "t", "o", "empty"], ["-L", "foo", "t", "o", "empty"],
    ["-lv", "foo", "t", "o"], ["-H", "bar", "t"], ["-h", "bar", "t", "o"], ["-q", "foo", "t"], ["-q", "zz", "t"],
    ["-m", "2", "foo", "t"], ["-m", "2", "-c", "foo", "t"], ["-m", "0", "foo", "t"],
    ["-A", "1", "bar", "t"], ["-B", "2", "baz", "t"], ["-C", "1", "-n", "x", "t", "o"], ["-A", "1", "-B", "3", "a", "w"],
    ["-C", "5", "-A", "0", "bar", "t"], ["-B", "1", "-C", "0", "bar", "t"], ["-nA2", "-B1", "gamma", "w"],
    ["-E", "fo+|ba[rz]", "t"], ["-E", "^(foo|bar)$", "t"], ["-E", "a\\.b|a\\+b", "t"], ["a\\.b", "t"],
    ["-E", "a+b", "t"], ["a+b", "t"], ["\\(foo\\)", "t"], ["-E", "\\(foo\\)", "t"], ["-F", "(foo)", "t"],
    ["-F", "a.b", "t"], ["-Fi", "FOO", "t"], ["-Fw", "foo", "t"], ["-Fx", "foo", "t"], ["-Fo", "o", "t"],
    ["-Fc", "-e", "foo", "-e", "bar", "t"], ["-e", "x", "-e", "baz", "t"], ["-f", "pats", "t"],
    ["-f", "pats", "-e", "last", "t"], ["-f", "empty", "t"], ["-vf", "empty", "t"], ["-f", "empty", "-e", "bar", "t"],
    ["-w", "x", "t"], ["-w", "o*", "t"], ["-x", "", "t"], ["-c", "", "t"], ["-ow", "foo", "t"],
    ["-c", "alpha", "w"], ["-ni", "beta", "w"], ["-vn", "a", "w"], ["-E", "[0-9]+", "w"], ["-ow", "[a-z]*", "w"],
    ["-E", "x{2}|(ab){2}foo", "t"], ["-e", "baz.foo", "t"], ["^foo", "t"], ["foo$", "t"], ["-v", "-e", "", "t"],
    ["-i", "-E", "^[A-Z]+", "w"], ["\\<foo\\>", "t"], ["-c", "\\bfoo", "t"], ["-i", "-w", "FOO", "t"],
    ["foo", "-", "t"], ["-e", "-foo", "t"], ["--", "-x", "t"], ["-H", "-h", "bar", "t", "o"], ["-h", "-H", "bar", "t"],
    ["-c", "-v", "-m", "3", "foo", "t"], ["-l", "-c", "foo", "t", "o"], ["-L", "-v", "", "t", "empty"],
]


@needs_gnu
@pytest.mark.parametrize("args", DIFFERENTIAL, ids=" ".join)
def test_agrees_with_gnu_grep_a(run, files, args):
    mine = run("grep", *args, stdin=b"foo from stdin\n")
    theirs = gnu(args, files, stdin=b"foo from stdin\n")
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)


# A pattern text holding newlines is a list of patterns, one per line, as an -f file is.
LISTS = b"foo\nbar\nbaz\n\nfoo bar\nqux\n"
NEWLINE_PATTERNS = [
    ["foo\nbaz"], ["-F", "foo\nbaz"], ["-c", "foo\nbaz"], ["-v", "-x", "foo\nbaz"], ["-e", "foo\nbaz"],
    ["-v", "-e", "bar\nqux"], ["-F", "-x", "-e", "foo\n\nbar"], ["-e", "\nzzz"], ["-c", "-e", "zzz\n"],
    ["-c", "-E", "^f\nz$"], ["-o", "-e", "qu\nzz"], ["-w", "foo\nba"], ["-v", "-x", "-e", "qux\n"], ["-x", "-e", "\n"],
    ["-e", "qux", "-e", "baz\nfoo"], ["-f", "pats", "-e", "baz\nfoo"], ["-F", "-i", "BAZ\nQUX"],
    ["-l", "zzz\nqux"], ["-n", "-F", "-w", "bar\nfoo"],
]


@needs_gnu
@pytest.mark.parametrize("args", NEWLINE_PATTERNS, ids=lambda a: " ".join(a).replace("\n", "\\n"))
def test_patterns_split_at_newlines(run, files, args):
    mine = run("grep", *args, stdin=LISTS)
    theirs = gnu(args, files, stdin=LISTS)
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)


@needs_gnu
@pytest.mark.parametrize("name, args, gnu_args", [
    ("egrep", ["fo+|bar$", "t"], ["-E", "fo+|bar$", "t"]),
    ("fgrep", ["a.b", "t"], ["-F", "a.b", "t"]),
    ("fgrep", ["-x", "-e", "foo", "-e", "bar", "t"], ["-F", "-x", "-e", "foo", "-e", "bar", "t"]),
    ("grep", ["-F", "-E", "a+b", "t"], ["-F", "a+b", "t"]),
])
def test_applet_name_chooses_syntax(run, files, name, args, gnu_args):
    mine = run(name, *args)
    theirs = gnu(gnu_args, files)
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)


@pytest.mark.parametrize("args, stdin, expected", [
    # ":" for selected lines, "-" for context, "--" between groups that do not touch.
    (["-n", "-A1", "m"], b"m\na\nb\nm\nc\n", "1:m\n2-a\n--\n4:m\n5-c\n"),
    (["-n", "-B1", "m"], b"a\nm\nm\nb\nc\nm\n", "1-a\n2:m\n3:m\n--\n5-c\n6:m\n"),
    # Adjacent groups join without a separator.
    (["-A1", "m"], b"m\na\nm\na\n", "m\na\nm\na\n"),
    (["-c", "q"], b"a\nb\n", "0\n"),
    (["-H", "a"], b"a\n", "(standard input):a\n"),
    (["-Hc", "a"], b"a\na\n", "(standard input):2\n"),
    (["-Hn", "-o", "b", "-"], b"abab\n", "(standard input):1:b\n(standard input):1:b\n"),
    (["-l", "a"], b"a\n", "(standard input)\n"),
    # -l, -L, -q and -c turn off -n and context.
    (["-c", "-n", "-A3", "a"], b"a\nb\na\n", "2\n"),
    # A NUL byte ends neither the text matched nor the line printed.
    (["-e", "b.c"], b"xa\x00b\x00c\n", "xa\x00b\x00c\n"),
    (["-F", "c"], b"a\x00c\n", "a\x00c\n"),
    (["-Fi", "C"], b"a\x00c\n", "a\x00c\n"),
    (["-o", "c.*"], b"a\x00cd\x00e\n", "cd\x00e\n"),
    (["-c", "^$"], b"\x00\n\n", "1\n"),
    # The last line without a newline gets one.
    (["x"], b"a\nx", "x\n"),
])
def test_output_format(run, args, stdin, expected):
    r = run("grep", *args, stdin=stdin)
    assert (r.status, r.out) == (1 if expected == "0\n" else 0, expected)


def test_names_under_r_and_across_files(run, tmp_path):
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "a").write_text("hit\n")
    (tmp_path / "d" / "sub" / "b").write_text("miss\nhit\n")
    (tmp_path / "f").write_text("hit\n")
    r = run("grep", "-rn", "hit", "d", "f")
    assert r.status == 0
    assert sorted(r.out.splitlines()) == ["d/a:1:hit", "d/sub/b:2:hit", "f:1:hit"]
    # A single plain file under -r shows no name; -h hides names found under -r.
    assert run("grep", "-r", "hit", "f").out == "hit\n"
    assert run("grep", "-rh", "hit", "d").out == "hit\nhit\n"
    assert sorted(run("grep", "-rc", "hit", "d").out.splitlines()) == ["d/a:1", "d/sub/b:1"]


def test_separator_between_files_with_context(run, tmp_path):
    (tmp_path / "a").write_text("m\nx\n")
    (tmp_path / "b").write_text("y\nz\nm\n")
    # b's first printed line (3) follows a's last (2) by number, but it is another file.
    r = run("grep", "-A1", "m", "a", "b")
    assert r.out == "a:m\na-x\n--\nb:m\n"


@pytest.mark.parametrize("args, status, err", [
    (["zz", "t"], 1, ""),
    (["foo", "t"], 0, ""),
    (["foo", "t", "missing"], 2, "grep: missing: No such file or directory\n"),
    (["-s", "foo", "t", "missing"], 2, ""),
    (["-q", "foo", "missing", "t"], 0, "grep: missing: No such file or directory\n"),
    (["-qs", "foo", "missing", "t"], 0, ""),
    (["-q", "zz", "t", "missing"], 2, "grep: missing: No such file or directory\n"),
    (["-qs", "zz", "t"], 1, ""),
    (["-s", "zz", "missing"], 2, ""),
    (["foo", "d"], 2, "grep: d: Is a directory\n"),
    (["-s", "foo", "d"], 2, ""),
    # Failures of the set-up: exit 2, also for -s.
    (["-s", "a\\(", "t"], 2, "grep: bad regex 'a\\(': Unmatched ( or \\(\n"),
    (["-E", "a{1", "t"], 2, None),
    (["-f", "nope", "t"], 2, "grep: can't read 'nope': No such file or directory\n"),
    (["-sf", "nope", "t"], 2, "grep: can't read 'nope': No such file or directory\n"),
    (["-m", "x", "foo", "t"], 2, None),
    (["-A", "-1", "foo", "t"], 2, None),
    (["--no-such-option", "foo", "t"], 2, None),
    ([], 2, None),
])
def test_exit_status(run, files, args, status, err):
    (files / "d").mkdir()
    r = run("grep", *args)
    assert r.status == status
    if err is not None:
        assert r.err == err
    else:
        assert r.err != ""


@pytest.mark.parametrize("args, stdin, expected", [
    # -w: a match that is not a whole word lets the search go on after its start.
    (["-w", "foo"], b"foobar foo\n", "foobar foo\n"),
    (["-ow", "foo"], b"foobar foo _foo foo_\n", "foo\n"),
    (["-w", "ab*"], b"abbbx ab\n", "abbbx ab\n"),
    # -w and -x hold for fixed strings too; -o -F prints the bytes that matched.
    (["-Fx", "foo"], b"foobar\nfoo\n", "foo\n"),
    (["-Fw", "foo"], b"foobar\nafoo foo\n", "afoo foo\n"),
    (["-Fxi", "foo"], b"FOO\nFOOD\n", "FOO\n"),
    (["-oiF", "foo"], b"xFOOyfOo\n", "FOO\nfOo\n"),
    # An empty -f file selects nothing only when it is all there is.
    (["-f", "empty", "-e", "foo"], b"foo\nbar\n", "foo\n"),
    (["-f", "empty"], b"foo\n", ""),
    (["-v", "-f", "empty"], b"foo\nbar\n", "foo\nbar\n"),
    (["-f", "nl"], b"foo\nbar\n", "foo\nbar\n"),
    # With -m a selected line inside the trailing context ends the file.
    (["-m1", "-A2", "m"], b"m\na\nm\nb\n", "m\na\n"),
    (["-m2", "-A1", "m"], b"m\nm\na\nb\n", "m\nm\na\n"),
    # -r without FILE reads standard input.
    (["-r", "foo"], b"foo\nbar\n", "foo\n"),
    # -o: context lines stay.
    (["-o", "-A1", "m"], b"am\nb\n", "m\nb\n"),
])
def test_decisions(run, tmp_path, args, stdin, expected):
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "nl").write_bytes(b"\n")
    r = run("grep", *args, stdin=stdin)
    assert r.out == expected
    assert r.status == (0 if expected else 1)


# Several patterns under -o: the leftmost match of any, the longest of those starting there.
# -w: a match that is no whole word gives way to a shorter one from the same start, then to later ones.
MATCH_TEXT = (b"abab\neb ba\nfoo bar foobar\nabcabc abc\nAbAB aB\nxx-yy xxyy\n"
              b"ba bab b\na.b a+b\nfood foo_ fo\nab12 ab 12\n\nbb\n")
MATCHES = [
    ["-o", "-e", "b", "-e", "a"], ["-o", "-e", "bar", "-e", "foo"], ["-o", "-e", "ab", "-e", "abc"],
    ["-o", "-e", "abc", "-e", "ab"], ["-o", "-E", "-e", "a+", "-e", "b+"], ["-on", "-e", "o", "-e", "fo"],
    ["-on", "-e", "b", "-e", "a"], ["-oi", "-e", "B", "-e", "a"], ["-oF", "-e", "b", "-e", "a"],
    ["-oF", "-e", "ab", "-e", "abc"], ["-oiF", "-e", "AB", "-e", "b"], ["-ow", "-e", "ab", "-e", "b"],
    ["-ox", "-e", "bb", "-e", "b"], ["-c", "-o", "-e", "x", "-e", "b"], ["-o", "-e", "zz", "-e", "b*"],
    ["-c", "-w", "-E", ".+b"], ["-o", "-w", "-E", ".+b"], ["-n", "-w", "-E", "[a-z]+"], ["-o", "-w", "[a-z]*"],
    ["-ow", "-E", "x+|x+-y+"], ["-c", "-w", "a.*b"], ["-ow", "-E", "(ab)+"], ["-wi", "-E", "a.*B"],
    ["-cw", "-E", "b.*"], ["-ow", "-E", "foo.*"], ["-w", "-E", "a[b+.]*"], ["-cwx", "-E", "a.*b"],
    ["-no", "-w", "-E", "[a-z]+b"], ["-ow", "-E", "ab|ab12"], ["-wF", "-e", "fo", "-e", "foo"],
]


# Lines decided without regexec where the expression allows it (and by regexec where it does not):
# alternations, groups, repetitions, brackets and classes, case folding, NUL bytes and high bytes.
DECIDED_TEXT = (b"chair\ncheer up\nchr\nlimb7\nlimd7\nCHAIR\nxx lima7 yy\na.b\na+b\naab\n[x]\n"
                b"tab\there\n9 lives\n\xe9t\xe9\n\x00\x01\nnul\x00byte\n\nab]c\na-b\nabababc\n")
DECIDED = [
    ["-c", "-E", "ch[aeiou]+r|lim[a-c]7"], ["-E", "ch[aeiou]+r|lim[a-c]7"], ["-v", "-E", "ch[aeiou]+r|lim[a-c]7"],
    ["-ci", "-E", "ch[aeiou]+r"], ["-i", "-E", "chai?r|LIMB"], ["-E", "(ab)+c"], ["-E", "a.b"], ["a.b"],
    ["-E", "a\\+b"], ["a+b"], ["a\\+b"], ["-E", "[]x]"], ["-E", "[^a-z]"], ["-c", "-E", "[[:digit:]] [[:alpha:]]+"],
    ["-E", "[[:space:]]"], ["-E", "\xe9."], ["-E", "nul.byte"], ["-c", "."], ["-E", "x*"], ["-c", "-E", "(a|b)*c"],
    ["ch\\(ai\\|ee\\)r"], ["-E", "[[:punct:]]"], ["-n", "-E", "[a-]b"], ["-c", "-E", "[[:cntrl:]]"],
    ["-e", "lim.7", "-e", "chr"], ["-ic", "a.B"], ["-E", "l?i+m*b"], ["-E", "^ch|7$"], ["-m", "2", "-E", "ch.*r|7"],
    ["-l", "-E", "b+y"], ["-L", "-E", "b+y"], ["-c", "-m", "3", "-E", "[a-c]"], ["-i", "-E", "[A-C]+[^a-z]"],
    ["-ci", "-E", "[[:alpha:]]+ [LU]"], ["-c", "-E", "x*|q"], ["-E", "b\\]c"], ["-c", "-E", "[^\\x00]"],
]


@needs_gnu
@pytest.mark.parametrize("text,args", [(MATCH_TEXT, a) for a in MATCHES] + [(DECIDED_TEXT, a) for a in DECIDED],
                         ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_matches_and_lines_agree_with_gnu_grep(run, tmp_path, text, args):
    mine = run("grep", *args, stdin=text)
    theirs = gnu(args, tmp_path, stdin=text)
    assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout)


@needs_gnu
def test_many_blocks_of_dense_matches(run, tmp_path):
    # Lines decided block by block: matches at block ends, lines across reads, most lines matching.
    words = [b"chair", b"limb7", b"x", b"cheer", b"the", b"ab" * 50, b"char"]
    lines = [b" ".join(words[(i * 7 + k * 3) % len(words)] for k in range(i % 9)) for i in range(120000)]
    data = b"\n".join(lines) + b"\nlast chair"
    (tmp_path / "big").write_bytes(data)
    for args in (["-c", "-E", "ch[aeiou]+r|lim[a-c]7"], ["-E", "ch(ai|ee)r"], ["-ic", "-E", "CH[A-E]"],
                 ["-m", "5000", "-E", "b7|r$"], ["-c", "e+r"]):
        mine = run("grep", *args, "big")
        theirs = gnu([*args, "big"], tmp_path)
        assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout), args


def test_binary_file_is_text(run, tmp_path):
    data = bytes(range(256)) * 4 + b"\nfoo\x00\xff\n"
    (tmp_path / "bin").write_bytes(data)
    r = run("grep", "-c", "foo", "bin")
    assert r.out == "1\n"
    r = run("grep", "-I", "foo", "bin")
    assert r.out_bytes == b"foo\x00\xff\n"
    if GNU_GREP:
        for args in (["-n", "\x7f"], ["-o", "[\x01-\x08]\\+"], ["-v", "foo"], ["-c", "."]):
            assert run("grep", *args, "bin").out_bytes == gnu(args + ["bin"], tmp_path).stdout


def test_before_context_ring_grows(run, tmp_path):
    # The largest -B would hold a quarter of a billion lines if made at once.
    text = b"".join(b"%d\n" % i for i in range(2000)) + b"hit\n"
    r = run("grep", "-B", "268435455", "-c", "hit", stdin=text)
    assert r.out == "1\n"
    r = run("grep", "-B", "999999999", "hit", stdin=text)
    assert r.status == 0
    assert r.out_bytes == text


def make_hostile_tree(d):
    (d / "sub").mkdir(parents=True)
    (d / "plain").write_text("hit\n")
    (d / "sub" / "deep").write_text("hit\n")
    os.mkfifo(d / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(d / "sock"))
    sock.close()
    (d / "link").symlink_to("plain")
    (d / "loop").symlink_to("loop")
    (d / "up").symlink_to("..")
    (d / "dangling").symlink_to("nowhere")
    os.symlink("/dev/zero", d / "dev")
    try:
        # A real device node: reading /dev/zero would never end.
        os.mknod(d / "zero", 0o666 | stat.S_IFCHR, os.makedev(1, 5))
    except PermissionError:
        pass


def test_recursion_passes_over_links_fifos_sockets_devices(run, tmp_path):
    make_hostile_tree(tmp_path / "d")
    r = run("grep", "-r", "hit", "d", timeout=20)
    assert (r.status, r.err) == (0, "")
    assert sorted(r.out.splitlines()) == ["d/plain:hit", "d/sub/deep:hit"]
    # Operands are opened as named: a link to a file, a link to a directory.
    (tmp_path / "top").symlink_to("d")
    r = run("grep", "-r", "hit", "d/link", "top")
    assert sorted(r.out.splitlines()) == ["d/link:hit", "top/plain:hit", "top/sub/deep:hit"]


def test_fifo_operand_is_read(run, tmp_path):
    os.mkfifo(tmp_path / "p")
    writer = subprocess.Popen(["sh", "-c", "echo hit > p"], cwd=tmp_path)
    r = run("grep", "hit", "p")
    writer.wait(timeout=20)
    assert (r.status, r.out) == (0, "hit\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="an unreadable file needs an ordinary user")
def test_unreadable_entries_as_ordinary_user(run_as_user, open_tmp_path):
    d = open_tmp_path / "tree"
    (d / "closed").mkdir(parents=True)
    (d / "closed" / "inside").write_text("hit\n")
    (d / "open").mkdir()
    (d / "open" / "a").write_text("hit\n")
    (d / "secret").write_text("hit\n")
    (d / "z").write_text("hit\n")
    os.chmod(d / "closed", 0o300)
    os.chmod(d / "secret", 0o200)
    r = run_as_user("grep", "-r", "hit", "tree")
    assert r.status == 2
    assert sorted(r.out.splitlines()) == ["tree/open/a:hit", "tree/z:hit"]
    assert sorted(r.err.splitlines()) == ["grep: tree/closed: Permission denied",
                                          "grep: tree/secret: Permission denied"]
    r = run_as_user("grep", "-rs", "hit", "tree")
    assert (r.status, r.err) == (2, "")
    assert len(r.out.splitlines()) == 2
    r = run_as_user("grep", "hit", "tree/secret", "tree/z")
    assert (r.status, r.out, r.err) == (2, "tree/z:hit\n", "grep: tree/secret: Permission denied\n")
    r = run_as_user("grep", "-q", "hit", "tree/secret", "tree/z")
    assert r.status == 0


# Patterns whose literal prefilter must not lose a line: each is run over lines made to hold
# near misses, and compared with GNU grep.
PREFILTER = [
    ["-E", "ab*c"], ["ab*c"], ["-E", "a(bc)?d"], ["a\\(bc\\)*d"], ["-E", "x{0,2}yz"], ["x\\{0,2\\}yz"],
    ["-E", "(a|b)cd"], ["a\\|bcd"], ["a\\?bc"], ["a\\+bc"], ["-E", "a+bc"], ["[abc]de"], ["[]x]yz"],
    ["[[:digit:]]x"], ["-E", "^ab|cd$"], ["-i", "AbC"], ["-iE", "A.?bC"], ["\\(ab\\)\\1"], ["\\.x"],
    ["-E", "\\.x+"], ["a*"], ["-E", "(ab)+c"], ["-w", "ab"], ["-x", "abc"], ["-E", "a{2}"], ["-E", "a{1,2}b"],
    ["[[:alpha:]]yz"], ["[[.a.]]b"], ["-E", "(ab|x)(cd|yz)"], ["-E", "(ab|)cd"], ["-E", "(a(b|c)d)+"],
    ["-E", "x(ab|c)?yz"], ["\\(ab\\|xy\\)z"], ["-E", "ab|[]]yz"], ["-E", "(ab){0}c"], ["-E", "(ab){1,}c"],
    # Patterns without a string: a bracket expression every match needs.
    ["-E", "[a-c]+[0-9]"], ["-i", "[x-z][b-b]"], ["-E", "[^a-z]+"], ["-E", "([0-9]|x)a"], ["[]a][b]"], ["[a-][z]"],
    ["-E", "[0-9]?[A-Z]"], ["-E", "^[[:digit:][:upper:]]"], ["-E", "[[:punct:]]{2}"], ["-iE", "[[:upper:]]c"],
    ["-i", "[+-A]x"], ["-E", "[z-a]x|1x"],
]


@needs_gnu
@pytest.mark.parametrize("args", PREFILTER, ids=" ".join)
def test_prefilter_keeps_every_match(run, tmp_path, args):
    text = b"abc\nac\nabbbc\nad\nabcd\nbcd\ncd\nacd\nyz\nxyz\nxxyz\nxxxyz\nabd\nbc\nABC\naBxc\nAbbC\n" \
           b"ab\nabab\n.x\n.xx\nde\nxyz\n]yz\n1x\naa\n{a\nac\n9a\nZb\n-z\nb7\n..\n_x\n" * 3
    (tmp_path / "f").write_bytes(text)
    for extra in ([], ["-c"], ["-v"], ["-n", "-B1"]):
        mine = run("grep", *extra, *args, "f")
        theirs = gnu([*extra, *args, "f"], tmp_path)
        assert (mine.status, mine.out_bytes) == (theirs.returncode, theirs.stdout), extra


def test_long_lines_across_blocks(run, tmp_path):
    # Lines longer than the read block, and a hit at the seam of two blocks.
    long_line = b"x" * 700000 + b"needle" + b"y" * 300000
    text = b"a\n" * 100000 + long_line + b"\n" + b"b" * 262140 + b"needle\n" + b"tail"
    (tmp_path / "f").write_bytes(text)
    r = run("grep", "-n", "-c", "needle", "f")
    assert r.out == "2\n"
    r = run("grep", "-n", "-B1", "-F", "needle", "f")
    assert r.out_bytes == b"100000-a\n100001:" + long_line + b"\n100002:" + b"b" * 262140 + b"needle\n"
    assert run("grep", "-n", "ta.l", "f").out == "100003:tail\n"
