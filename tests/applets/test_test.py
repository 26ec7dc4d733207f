"""test, [ and [[: conditions, operator precedence, file tests and the status-2 errors."""
import os
import socket
import stat
import subprocess

import pytest

# (arguments, status, exact standard error). test never writes to standard output.
STRING_AND_LOGIC = [
    ([], 1, ""),
    ([""], 1, ""),
    (["a"], 0, ""),
    (["-f"], 0, ""),             # a lone operator is a non-empty string
    (["-a"], 0, ""),
    (["-o"], 0, ""),
    ([")"], 0, ""),
    (["--help"], 0, ""),         # test has no --help: a one-word string test
    (["!"], 0, ""),
    (["!", ""], 0, ""),
    (["!", "a"], 1, ""),
    (["!", "!", "a"], 0, ""),
    (["!", "!", ""], 1, ""),
    (["-n", ""], 1, ""),
    (["-n", "x"], 0, ""),
    (["-z", ""], 0, ""),
    (["-z", "x"], 1, ""),
    (["a", "=", "a"], 0, ""),
    (["a", "==", "a"], 0, ""),
    (["a", "=", "b"], 1, ""),
    (["a", "!=", "b"], 0, ""),
    (["a", "!=", "a"], 1, ""),
    (["a", "<", "b"], 0, ""),
    (["b", "<", "a"], 1, ""),
    (["b", ">", "a"], 0, ""),
    (["a", ">", "a"], 1, ""),
    (["-f", "=", "-f"], 0, ""),   # the middle binary operator wins
    (["-n", "=", "-z"], 1, ""),
    (["!", "a", "=", "a"], 1, ""),  # ! negates the whole comparison
    (["!", "a", "=", "b"], 0, ""),
    (["(", "a", ")"], 0, ""),
    (["(", "", ")"], 1, ""),
    (["(", "a", "=", "b", ")"], 1, ""),
    (["(", "(", "x", ")", ")"], 0, ""),
    # -a binds tighter than -o; both group to the right.
    (["a", "-o", "", "-a", ""], 0, ""),
    (["", "-a", "a", "-o", "a"], 0, ""),
    (["", "-o", "", "-o", "a"], 0, ""),
    (["a", "-a", "a", "-a", ""], 1, ""),
    (["!", "", "-a", ""], 1, ""),    # ! takes a primary, not the whole and
    (["(", "a", "-o", "", ")", "-a", ""], 1, ""),
    (["a", "-a", "!", ""], 0, ""),
    # Status-2 errors and their messages.
    (["a", "="], 2, "test: =: argument expected\n"),
    (["a", "b"], 2, "test: b: unknown operand\n"),
    (["a", "b", "c", "d"], 2, "test: b: unknown operand\n"),
    (["(", "a"], 2, "test: closing paren expected\n"),
    (["(", "a", "b"], 2, "test: closing paren expected\n"),
    (["a", "-a"], 2, "test: argument expected\n"),
    (["a", "-o", "!", "!"], 0, ""),
    (["a", "-o", "("], 2, "test: argument expected\n"),  # right side runs though the left is true
    (["a", "-o", "b", "c"], 2, "test: c: unknown operand\n"),
    (["!", "a", "b"], 2, "test: b: unknown operand\n"),
    (["-z", "-a", "-z"], 2, "test: -z: unknown operand\n"),  # -z takes "-a" as its operand
    (["x", "-eq"], 2, "test: -eq: argument expected\n"),
]

INTEGERS = [
    (["1", "-eq", " 1 "], 0, ""),          # blanks around the number are accepted
    (["1", "-eq", "\t1\n"], 0, ""),
    (["1", "-eq", "2"], 1, ""),
    (["1", "-ne", "2"], 0, ""),
    (["2", "-ne", "2"], 1, ""),
    (["-5", "-lt", "3"], 0, ""),
    (["3", "-lt", "3"], 1, ""),
    (["3", "-le", "3"], 0, ""),
    (["4", "-le", "3"], 1, ""),
    (["4", "-gt", "3"], 0, ""),
    (["3", "-gt", "3"], 1, ""),
    (["3", "-ge", "3"], 0, ""),
    (["2", "-ge", "3"], 1, ""),
    (["+7", "-eq", "7"], 0, ""),
    (["007", "-eq", "7"], 0, ""),          # base 10, not octal
    (["9223372036854775807", "-gt", "-9223372036854775808"], 0, ""),
    (["1", "-eq", "1x"], 2, "test: 1x: bad number\n"),
    (["1x", "-eq", "1"], 2, "test: 1x: bad number\n"),
    (["1", "-eq", "1 x"], 2, "test: 1 x: bad number\n"),
    (["1", "-eq", "0x10"], 2, "test: 0x10: bad number\n"),
    (["1", "-eq", "-"], 2, "test: -: bad number\n"),
    (["", "-eq", "0"], 2, "test: bad number\n"),       # an empty word: the message alone
    (["1", "-eq", "9" * 20], 2, f"test: {'9' * 20}: out of range\n"),
    (["1", "-lt", "-" + "9" * 20], 2, f"test: -{'9' * 20}: out of range\n"),
]


@pytest.mark.parametrize("args,status,err", STRING_AND_LOGIC + INTEGERS)
def test_expression(run, args, status, err):
    r = run("test", *args)
    assert (r.status, r.out, r.err) == (status, "", err)


@pytest.mark.parametrize("args,status,err", STRING_AND_LOGIC + INTEGERS)
def test_bracket_form_agrees(run, args, status, err):
    r = run("[", *args, "]")
    assert (r.status, r.out, r.err) == (status, "", err.replace("test: ", "[: "))


# Long argument lists (the shell's builtin has no limit on them) must not exhaust the stack:
# runs of ! and chains of -a and -o take none, parentheses nest up to a limit.
DEEP = [
    pytest.param(["!"] * 100001 + ["x"], 1, "", id="100001-negations"),
    pytest.param(["!"] * 100000 + ["x"], 0, "", id="100000-negations"),
    pytest.param(["x", "-a"] * 60000 + [""], 1, "", id="and-chain"),
    pytest.param(["", "-o"] * 60000 + ["x"], 0, "", id="or-chain"),
    pytest.param(["("] * 1000 + ["x"] + [")"] * 1000, 0, "", id="1000-parens"),
    pytest.param(["("] * 1001 + ["x"] + [")"] * 1001, 2,
                 "test: expression too deeply nested\n", id="1001-parens"),
    pytest.param(["("] * 100000 + ["x"], 2, "test: expression too deeply nested\n",
                 id="100000-parens"),
]


@pytest.mark.parametrize("args,status,err", DEEP)
def test_long_expressions(run, args, status, err):
    r = run("test", *args)
    assert (r.status, r.out, r.err) == (status, "", err)


BRACKETS = [
    ("[", [], 2, "[: missing ]\n"),          # the check sees the name itself
    ("[", ["a"], 2, "[: missing ]\n"),
    ("[", ["a", "]]"], 2, "[: missing ]\n"),
    ("[", ["]"], 1, ""),
    ("[", ["a", "]"], 0, ""),
    ("[", ["]", "]"], 0, ""),                # the first ] is an operand
    ("[", ["--help", "]"], 0, ""),
    ("[[", ["a", "]]"], 0, ""),
    ("[[", ["]]"], 1, ""),
    ("[[", ["a", "]"], 2, "[[: missing ]]\n"),
    ("[[", [], 2, "[[: missing ]]\n"),
    ("test", ["a", "]"], 2, "test: ]: unknown operand\n"),
]


@pytest.mark.parametrize("name,args,status,err", BRACKETS)
def test_brackets(applet, name, args, status, err):
    r = applet(name, *args)
    assert (r.status, r.out, r.err) == (status, "", err)


def test_bracket_help_shows_usage(applet):
    r = applet("[", "--help")
    assert r.status == 1 and r.out == ""
    assert "\nUsage: [ EXPRESSION ]\n" in r.err


def test_called_through_a_path(link_dir):
    r = subprocess.run(["/nonexistent/dir/[", "a"], executable=str(link_dir / "["),
                       capture_output=True)
    assert (r.returncode, r.stderr) == (2, b"[: missing ]\n")


@pytest.fixture
def files(tmp_path):
    """One object of each kind in tmp_path."""
    (tmp_path / "empty").touch()
    (tmp_path / "full").write_text("x")
    (tmp_path / "dir").mkdir()
    os.mkfifo(tmp_path / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock"))
    os.symlink("full", tmp_path / "link")
    os.symlink("dir", tmp_path / "dirlink")
    os.symlink("missing", tmp_path / "dangling")
    for name, mode in [("suid", 0o4755), ("sgid", 0o2755), ("sticky", 0o1777)]:
        (tmp_path / name).touch()
        os.chmod(tmp_path / name, mode)
    yield tmp_path
    sock.close()


# (operator, object, status)
FILE_TESTS = [
    ("-e", "full", 0), ("-e", "missing", 1), ("-e", "dangling", 1), ("-e", "dir", 0),
    ("-f", "full", 0), ("-f", "dir", 1), ("-f", "link", 0), ("-f", "dangling", 1),
    ("-f", "fifo", 1),
    ("-d", "dir", 0), ("-d", "dirlink", 0), ("-d", "full", 1),
    ("-c", "/dev/null", 0), ("-c", "full", 1),
    ("-b", "/dev/null", 1),
    ("-p", "fifo", 0), ("-p", "full", 1),
    ("-S", "sock", 0), ("-S", "full", 1),
    ("-h", "link", 0), ("-h", "dangling", 0), ("-h", "full", 1), ("-h", "missing", 1),
    ("-L", "link", 0), ("-L", "dirlink", 0), ("-L", "dir", 1),
    ("-s", "full", 0), ("-s", "empty", 1), ("-s", "missing", 1),
    ("-u", "suid", 0), ("-u", "sgid", 1), ("-g", "sgid", 0), ("-g", "suid", 1),
    ("-k", "sticky", 0), ("-k", "full", 1),
    ("-O", "full", 0), ("-G", "full", 0), ("-O", "missing", 1),
]


@pytest.mark.parametrize("op,name,status", FILE_TESTS)
def test_file_kinds(run, files, op, name, status):
    assert run("test", op, name).status == status


def test_block_device(run, tmp_path):
    try:
        os.mknod(tmp_path / "blk", stat.S_IFBLK | 0o600, os.makedev(7, 0))
    except OSError as e:
        pytest.skip(f"cannot make a block device here: {e}")
    assert run("test", "-b", "blk").status == 0
    assert run("test", "-c", "blk").status == 1


def test_owner_and_group_of_another_user(run, tmp_path):
    (tmp_path / "f").touch()
    os.chown(tmp_path / "f", 65534, 65534)
    assert run("test", "-O", "f").status == 1
    assert run("test", "-G", "f").status == 1


# As the super-user: -r and -w hold for any existing file, -x needs some execute bit.
ROOT_ACCESS = [
    (0o000, "-r", 0), (0o000, "-w", 0), (0o000, "-x", 1),
    (0o100, "-x", 0), (0o010, "-x", 0), (0o001, "-x", 0), (0o644, "-x", 1),
]


@pytest.mark.parametrize("mode,op,status", ROOT_ACCESS)
def test_access_as_root(run, tmp_path, mode, op, status):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    (tmp_path / "f").touch()
    os.chmod(tmp_path / "f", mode)
    assert run("test", op, "f").status == status
    assert run("test", op, "missing").status == 1


def test_access_of_a_directory_as_root(run, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root")
    (tmp_path / "d").mkdir(mode=0o000)
    assert [run("test", op, "d").status for op in ("-r", "-w", "-x")] == [0, 0, 1]


U = 65534
# (owner uid, owner gid, mode, supplementary groups, operator, status) for uid/gid 65534.
USER_ACCESS = [
    (0, 0, 0o644, (), "-r", 0),
    (0, 0, 0o644, (), "-w", 1),
    (0, 0, 0o644, (), "-x", 1),
    (0, 0, 0o755, (), "-x", 0),
    (0, 0, 0o640, (), "-r", 1),
    (U, 0, 0o400, (), "-r", 0),
    (U, 0, 0o400, (), "-w", 1),
    (U, 0, 0o200, (), "-w", 0),
    (U, 0, 0o100, (), "-x", 0),
    (U, 0, 0o044, (), "-r", 1),   # the owner is judged by the owner bits alone
    (0, U, 0o040, (), "-r", 0),   # group of the file is the user's group
    (0, U, 0o004, (), "-r", 1),   # a group member is judged by the group bits alone
    (0, 100, 0o040, (100,), "-r", 0),   # a supplementary group counts
    (0, 100, 0o040, (), "-r", 1),
    (0, 100, 0o020, (7, 100), "-w", 0),
    (0, 100, 0o004, (100,), "-r", 1),
]


@pytest.mark.parametrize("uid,gid,mode,groups,op,status", USER_ACCESS)
def test_access_as_ordinary_user(run_as_user, open_tmp_path, uid, gid, mode, groups, op, status):
    f = open_tmp_path / "f"
    f.touch()
    os.chown(f, uid, gid)
    os.chmod(f, mode)
    r = run_as_user("test", op, "f", groups=groups)
    assert (r.status, r.err) == (status, "")


def test_owner_tests_as_ordinary_user(run_as_user, open_tmp_path):
    mine, theirs = open_tmp_path / "mine", open_tmp_path / "theirs"
    mine.touch()
    theirs.touch()
    os.chown(mine, U, U)
    assert [run_as_user("test", op, f.name).status
            for op in ("-O", "-G") for f in (mine, theirs)] == [0, 1, 0, 1]


def test_many_supplementary_groups(run_as_user, open_tmp_path):
    """The group list grows past its first 32 entries."""
    f = open_tmp_path / "f"
    f.touch()
    os.chown(f, 0, 1040)
    os.chmod(f, 0o040)
    groups = list(range(1000, 1041))
    assert run_as_user("test", "-r", "f", groups=groups).status == 0
    assert run_as_user("test", "-r", "f", groups=groups[:-1]).status == 1


def test_modification_times(run, tmp_path):
    for name, mtime in [("old", 1000.2), ("new", 2000.1), ("same", 1000.9)]:
        (tmp_path / name).touch()
        os.utime(tmp_path / name, (mtime, mtime))
    os.link(tmp_path / "old", tmp_path / "hard")
    os.symlink("old", tmp_path / "soft")
    cases = [
        ("new", "-nt", "old", 0), ("old", "-nt", "new", 1),
        ("old", "-ot", "new", 0), ("new", "-ot", "old", 1),
        ("old", "-nt", "same", 1), ("same", "-nt", "old", 1),   # whole seconds only
        ("old", "-ot", "same", 1),
        ("new", "-nt", "missing", 1), ("missing", "-ot", "new", 1),
        ("old", "-ef", "hard", 0), ("old", "-ef", "soft", 0), ("old", "-ef", "same", 1),
        ("old", "-ef", "missing", 1),
    ]
    got = [(a, op, b, run("test", a, op, b).status) for a, op, b, _ in cases]
    assert got == cases


def test_terminal_descriptor(run, run_on_pty):
    assert run_on_pty("test", "-t", "0").status == 0
    assert run_on_pty("test", "-t", "2").status == 0
    assert run_on_pty("test", "-t", "99").status == 1
    assert run_on_pty("test", "-t", str(2**32)).status == 0   # truncated to 32 bits: 0
    assert run("test", "-t", "0").status == 1                  # a pipe
    assert run("test", "-t").status == 0                       # the operator alone
    r = run("test", "-t", "x")
    assert (r.status, r.err) == (2, "test: x: bad number\n")


# Our grammar does not use POSIX's argument-count rules (which coreutils test and dash's
# builtin both apply); here the answers differ on purpose: (arguments, status, error).
TEXT_DIFFERS = [
    (["("], 2, "test: argument expected\n"),                   # peers: non-empty word, 0
    (["!", "=", "x"], 2, "test: x: unknown operand\n"),        # peers: "!" = "x", 1
    (["(", "=", "("], 2, "test: closing paren expected\n"),    # peers: "(" = "(", 0
    (["!", "", "-a", ""], 1, ""),     # peers: ! of the three-word and, 0
]


@pytest.mark.parametrize("args,status,err", TEXT_DIFFERS)
def test_text_differs_from_posix_rules(run, args, status, err):
    r = run("test", *args)
    assert (r.status, r.out, r.err) == (status, "", err)


# Cases of the tables above where one peer answers otherwise by a rule of its own.
NOT_LIKE_COREUTILS = [
    ["--help"],                    # prints coreutils' help
    ["a", "<", "b"], ["b", "<", "a"], ["b", ">", "a"], ["a", ">", "a"],  # not supported
    ["(", "(", "x", ")", ")"],     # five words with nested parentheses: an error there
    ["a", "-o", "!", "!"],
    ["1", "-eq", "\t1\n"],        # trailing blanks refused
    ["1", "-eq", "9" * 20], ["1", "-lt", "-" + "9" * 20],  # compares beyond 64 bits
]
NOT_LIKE_DASH = [
    ["a", "==", "a"],              # no ==
    ["a", "-a"],                   # two words: a string test of "a" there
    ["a", "-o", "("],              # the right side of -o is not evaluated
]
DIFFERENTIAL = [(peer, c[0]) for peer, unlike in (("coreutils", NOT_LIKE_COREUTILS), ("dash", NOT_LIKE_DASH))
                for c in STRING_AND_LOGIC + INTEGERS
                if c[0] not in unlike and c[0] not in [t[0] for t in TEXT_DIFFERS]]


def peer_status(peer, args, cwd=None):
    argv = ["/usr/bin/test", *args] if peer == "coreutils" else ["dash", "-c", 'test "$@"', "sh", *args]
    return subprocess.run(argv, capture_output=True, cwd=cwd).returncode


@pytest.mark.parametrize("peer,args", DIFFERENTIAL)
def test_differential_against_peers(run, peer, args):
    assert peer_status(peer, args) == run("test", *args).status


@pytest.mark.parametrize("op,name,status", FILE_TESTS)
def test_file_kinds_differential(run, files, op, name, status):
    assert [peer_status(p, [op, name], cwd=files) for p in ("coreutils", "dash")] == [status] * 2
