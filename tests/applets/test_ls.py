"""ls on one rich fixture tree, differential against the distribution's ls (LC_ALL=C, TZ=UTC):
names one per line exactly, the long forms field by field. ls on a real pseudo-terminal with a
set window size: columns, colour, and -w.

Where this ls deliberately differs from the distribution's, the cases below check our own
behaviour instead:
- errors: "ls: NAME: <error text>" and status 1 (the peer says "cannot access" and exits 2);
- -X takes the extension from the first '.', not the last;
- -u and -c decide the sort also in the long form without -t;
- -s, like -l and -F, does not follow a symbolic link operand to a directory;
- non-printable bytes of names show as '?' also in a pipe;
- a directory that cannot be opened still gets its "total 0" line in the long form;
- -h rounds to the nearest tenth (3000 bytes are 2.9K; the peer rounds up to 3.0K);
- -R -L reports a link back to a directory being listed ("not listing already-listed directory")
  and does not descend: the loop would never end;
- columns: at most (width + 2) / (column width + 1) columns of the widest name plus one.
"""
import os
import re
import socket
import stat
import subprocess
import time

import pytest

PEER = "/bin/ls"
ENV = {"LC_ALL": "C", "TZ": "UTC"}
OLD = 1104548645   # 2005-01-01 03:04:05 UTC: shown with the year
is_root = os.geteuid() == 0


@pytest.fixture
def tree(tmp_path):
    t = tmp_path / "t"
    (t / "dir" / "sub").mkdir(parents=True)
    (t / "empty").mkdir()
    files = {"a": b"x" * 10, "bb": b"y" * 3000, "file2": b"", "file10": b"12", "exe": b"#!/bin/sh\n",
             "dir/inner": b"in", "dir/sub/deep": b"d" * 5000, ".hidden": b"h", "with space": b"s"}
    for i, (name, data) in enumerate(sorted(files.items())):
        (t / name).write_bytes(data)
    os.chmod(t / "exe", 0o755)
    os.chmod(t / "a", 0o4755)
    os.chmod(t / "empty", 0o1777)
    os.link(t / "bb", t / "dir" / "hardlink")
    (t / "rel").symlink_to("a")
    (t / "abs").symlink_to(t / "bb")
    (t / "dangling").symlink_to("nowhere")
    (t / "ldir").symlink_to("dir")
    os.mkfifo(t / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(t / "sock"))
    s.close()
    if is_root:
        os.mknod(t / "chr", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(t / "blk", 0o600 | stat.S_IFBLK, os.makedev(7, 200))
        os.chown(t / "file10", 1234, 4321)
    # Distinct times, old ones shown with the year and one recent one with the time of day.
    names = sorted(p for p in os.listdir(t))
    for i, name in enumerate(names):
        when = OLD + 86400 * 37 * i + i
        os.utime(t / name, (when + 7 * (len(names) - i), when), follow_symlinks=False)
    recent = time.time() - 3600
    os.utime(t / "bb", (recent, recent))
    for d in ["dir/sub", "dir"]:
        os.utime(t / d, (OLD + 5, OLD + 5))
    os.utime(t / "dir" / "inner", (OLD + 9, OLD + 9))
    return t


def peer(*args, cwd):
    p = subprocess.run([PEER, *args], capture_output=True, env={**ENV, "PATH": "/usr/bin:/bin"}, cwd=cwd)
    return p.returncode, p.stdout


EXACT = [
    ["-1"], ["-1a"], ["-1A"], ["-1r"], ["-1t"], ["-1tr"], ["-1S"], ["-1Sr"], ["-1u"], ["-1v"],
    ["-1F"], ["-1p"], ["-1Q"], ["-1d", "dir", "ldir", "a"], ["-1", "ldir"], ["-1R"],
    ["-1", "a", "dir", "bb", "empty"], ["-1L", "rel", "abs"], ["-1ad", "."], ["-1R", "dir"],
    ["-x", "-w", "20", "dir"], ["-C", "-w", "20", "dir"],
]


@pytest.mark.parametrize("args", EXACT, ids=lambda a: " ".join(a))
def test_names_match_the_distribution_ls(run, tree, args):
    status, out = peer(*args, cwd=tree)
    r = run("ls", *args, cwd=tree, env=ENV)
    assert (r.status, r.err, r.out_bytes) == (status, "", out)


LONG = [
    ["-l"], ["-n"], ["-la"], ["-lR"], ["-li"], ["-ls"], ["-lF"], ["-lt"], ["-ltr"], ["-lS"],
    ["-g"], ["-l", "ldir", "rel", "dangling"], ["-lH", "ldir"], ["-lL", "ldir", "rel"],
    ["-ld", "dir", "empty"], ["-lp", "dir"], ["-ln", "dir"], ["-lQ"],
]


@pytest.mark.parametrize("args", LONG, ids=lambda a: " ".join(a))
def test_long_forms_match_field_by_field(run, tree, args):
    status, out = peer(*args, cwd=tree)
    r = run("ls", *args, cwd=tree, env=ENV)
    assert (r.status, r.err) == (status, "")
    ours = [line.split() for line in r.out_bytes.decode("latin-1").splitlines()]
    theirs = [line.split() for line in out.decode("latin-1").splitlines()]
    assert ours == theirs


def test_long_form_fields_have_the_fixed_widths(run, tree):
    r = run("ls", "-l", "a", "chr" if is_root else "a", cwd=tree, env=ENV)
    first = r.out.splitlines()[0]
    day = time.strftime("%b %e  %Y", time.gmtime(os.stat(tree / "a").st_mtime))
    assert first == f"-rwsr-xr-x    1 root     root            10 {day} a"
    if is_root:
        assert r.out.splitlines()[1].startswith("crw-------    1 root     root        1,   3 ")
    r = run("ls", "-n", "-e", "file10", cwd=tree, env=ENV)
    if is_root:
        assert r.out.startswith("-rw-r--r--    1 1234     4321             2 ")
    # The full date: weekday, month, day, time and year in one field.
    full = time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(os.stat(tree / "file10").st_mtime))
    assert r.out.split()[5:10] == full.split()


def test_recent_files_show_the_time_and_old_ones_the_year(run, tree):
    lines = run("ls", "-l", "bb", "dir", "-d", cwd=tree, env=ENV).out.splitlines()
    assert lines[0].split()[7].count(":") == 1
    assert lines[1].split()[7] == "2005"
    future = time.time() + 3600
    os.utime(tree / "a", (future, future))
    assert run("ls", "-l", "a", cwd=tree, env=ENV).out.split()[7] == time.strftime("%Y", time.gmtime(future))


def test_long_one_per_line_drops_owners_and_total(run, tree):
    r = run("ls", "-l1", "dir", cwd=tree, env=ENV)
    assert "total" not in r.out and "root" not in r.out
    assert r.out.splitlines()[0].split()[:3] == ["-rw-r--r--", "2", "3000"]


def test_extension_sort_uses_the_first_dot(run, tmp_path):
    for name in ["a.tar.gz", "b.zip", "c.gz", "plain"]:
        (tmp_path / name).write_text("")
    assert run("ls", "-1X", env=ENV).out.split() == ["plain", "c.gz", "a.tar.gz", "b.zip"]


def test_access_and_change_time_decide_the_sort_in_long_form(run, tree):
    # Reading a link's target touches its access time: take the order first.
    by_atime = run("ls", "-1ut", cwd=tree, env=ENV).out.splitlines()
    ours = [re.search(r"[A-Z][a-z]{2} [ \d]\d +(\d\d:\d\d|\d{4}) (.*?)( -> .*)?$", line).group(2)
            for line in run("ls", "-lu", cwd=tree, env=ENV).out.splitlines()[1:]]
    assert ours == by_atime and ours != sorted(ours)
    # -c wins over -t and -S; a later -t does not undo it.
    assert run("ls", "-1cS", cwd=tree, env=ENV).out == run("ls", "-1c", cwd=tree, env=ENV).out


def test_blocks_do_not_follow_a_link_operand(run, tree):
    assert run("ls", "-1s", "ldir", cwd=tree, env=ENV).out.split()[-1] == "ldir"
    assert run("ls", "-1F", "ldir", cwd=tree, env=ENV).out == "ldir@\n"
    assert "inner" in run("ls", "-1sH", "ldir", cwd=tree, env=ENV).out


def test_missing_names_are_reported_and_listing_goes_on(run, tree):
    r = run("ls", "-1", "missing", "a", cwd=tree, env=ENV)
    assert (r.status, r.out, r.err) == (1, "a\n", "ls: missing: No such file or directory\n")


def test_non_printable_bytes_show_as_question_marks(run, tmp_path):
    (tmp_path / os.fsdecode(b"x\x01y\xe9")).write_text("")
    (tmp_path / 'q"b\\').write_text("")
    assert run("ls", "-1", env=ENV).out_bytes == b'q"b\\\nx?y?\n'
    assert run("ls", "-1Q", env=ENV).out_bytes == b'"q\\"b\\\\"\n"x?y?"\n'


def test_every_byte_name_is_listed(run, tmp_path):
    names = [bytes([b]) for b in range(1, 256) if b != ord("/") and b != ord(".")]
    for n in names:
        open(os.path.join(os.fsencode(tmp_path), n), "w").close()
    out = run("ls", "-1", env=ENV).out_bytes.split(b"\n")[:-1]
    expected = sorted(names)
    assert out == [n if 32 <= n[0] <= 126 else b"?" for n in expected]


@pytest.mark.skipif(not is_root, reason="an unreadable directory needs an ordinary user")
def test_unreadable_directory_shows_total_zero(run_as_user, open_tmp_path):
    d = open_tmp_path / "closed"
    d.mkdir()
    (d / "f").write_text("")
    os.chmod(d, 0o300)
    r = run_as_user("ls", "-l", "closed")
    assert r.status == 1
    assert r.out == "total 0\n"
    assert r.err == "ls: can't open 'closed': Permission denied\n"


@pytest.fixture
def on_pty(run_on_pty):
    def _run(cwd, *args, columns=40, env=None):
        r = run_on_pty("ls", *args, cwd=cwd, env={**ENV, **(env or {})}, window=(24, columns))
        assert r.status == 0
        return r.out_bytes.replace(b"\r\n", b"\n").decode()
    return _run


@pytest.fixture
def names(tmp_path):
    for i in range(12):
        (tmp_path / f"n{i:02}").write_text("")
    return tmp_path


@pytest.mark.parametrize("columns, args, expected", [
    # 40 columns: width 39, 8 columns of 3-character names, two rows, down the columns.
    (40, [], "n00  n02  n04  n06  n08  n10\nn01  n03  n05  n07  n09  n11\n"),
    (40, ["-x"], "n00  n01  n02  n03  n04  n05  n06  n07\nn08  n09  n10  n11\n"),
    # The width of -w is used as given, also on a terminal.
    (40, ["-w", "20"], "n00  n03  n06  n09\nn01  n04  n07  n10\nn02  n05  n08  n11\n"),
    (12, [], "".join(f"n{i:02}  n{i + 6:02}\n" for i in range(6))),
    (4, [], "".join(f"n{i:02}\n" for i in range(12))),
    (40, ["-1"], "".join(f"n{i:02}\n" for i in range(12))),
    (40, ["-i", "-w", "30", "n00"], None),
])
def test_columns_on_a_terminal(on_pty, names, columns, args, expected):
    out = on_pty(names, *args, columns=columns, env={"LS_COLORS": "none"})
    if expected is None:
        assert out == f"{os.stat(names / 'n00').st_ino:7} n00\n"
        return
    assert out == expected
    width = int(args[args.index("-w") + 1]) if "-w" in args else columns - 1
    assert all(len(line) <= width for line in out.splitlines())


def test_columns_keep_rows_within_the_width(on_pty, tmp_path):
    for i in range(40):
        (tmp_path / f"{i:03}").write_text("")
    out = on_pty(tmp_path, columns=80, env={"LS_COLORS": "none"})
    lines = out.splitlines()
    assert max(len(line) for line in lines) <= 79
    assert len(lines) == 3 and lines[0].startswith("000  003  006")


@pytest.fixture
def kinds(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_text("")
    (tmp_path / "x").write_text("")
    os.chmod(tmp_path / "x", 0o755)
    (tmp_path / "l").symlink_to("d")
    os.mkfifo(tmp_path / "p")
    return tmp_path


COLOURED = ("\x1b[1;34md\x1b[0m  \x1b[0;0mf\x1b[0m  \x1b[1;36ml\x1b[0m  \x1b[0;35mp\x1b[0m  "
            "\x1b[1;32mx\x1b[0m\n")


@pytest.mark.parametrize("env, args, coloured", [
    ({}, [], True),
    ({"LS_COLORS": "di=01;34"}, [], True),
    ({"LS_COLORS": "none"}, [], False),
    ({"LS_COLORS": ""}, [], False),
    ({"LS_COLORS": "none"}, ["--color"], True),
    ({"LS_COLORS": "none"}, ["--color=always"], True),
    ({}, ["--color=never"], False),
    ({}, ["--color=none"], False),
    ({"LS_COLORS": "none"}, ["--color=auto"], True),
    ({"LS_COLORS": "none"}, ["--color=a"], False),     # ambiguous: the earlier decision stands
    ({}, ["--color=bogus"], True),
])
def test_colour_on_a_terminal(on_pty, kinds, env, args, coloured):
    out = on_pty(kinds, *args, "-w", "79", env=env)
    assert out == (COLOURED if coloured else "d  f  l  p  x\n")


@pytest.mark.parametrize("env, args, coloured", [
    ({}, [], False),
    ({"LS_COLORS": "di=01;34"}, [], False),
    ({}, ["--color=tty"], False),
    ({}, ["--color=force"], True),
    ({}, ["--color=yes"], True),
])
def test_colour_in_a_pipe(run, kinds, env, args, coloured):
    out = run("ls", *args, env={**ENV, **env}, cwd=kinds).out
    assert ("\x1b[" in out) == coloured
    assert out.replace("\x1b[0m", "").count("\n") == 5


def test_long_colour_gives_the_link_target_its_own_type(run, kinds):
    out = run("ls", "-lF", "--color=always", "l", cwd=kinds).out
    assert out.endswith("\x1b[1;36ml\x1b[0m -> \x1b[1;34md\x1b[0m/\n")


@pytest.mark.skipif(not os.path.exists("/usr/bin/strace"), reason="needs strace to count stat calls")
@pytest.mark.parametrize("args, extra", [(["-l"], []), (["-lF", "--color=always"], ["./l"]), (["-1"], [])])
def test_one_lstat_per_entry(link_dir, kinds, args, extra):
    p = subprocess.run(["strace", "-qq", "-e", "trace=newfstatat,statx,lstat,stat,fstatat64",
                        str(link_dir / "ls"), *args, "."], cwd=kinds, capture_output=True,
                       env={**ENV, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")})
    assert p.returncode == 0
    paths = re.findall(r'^\w+\(AT_FDCWD, "(\./[^"]*)"', p.stderr.decode(), re.M)
    assert sorted(paths) == sorted(["./d", "./f", "./x", "./l", "./p", *extra])


def test_following_links_never_lists_a_directory_inside_itself(run, tmp_path):
    (tmp_path / "top" / "sub").mkdir(parents=True)
    (tmp_path / "top" / "sub" / "up").symlink_to("..")
    r = run("ls", "-1RL", "top", env=ENV)
    assert r.status == 1
    assert r.out == "top:\nsub\n\ntop/sub:\nup\n"
    assert r.err == "ls: top/sub/up: not listing already-listed directory\n"


def test_human_readable_sizes_round_to_nearest(run, tmp_path):
    for name, size in [("a", 100), ("b", 3000), ("c", 5000000)]:
        (tmp_path / name).write_bytes(b"\0" * size)
    sizes = [line[34:42] for line in run("ls", "-lh", env=ENV).out.splitlines()[1:]]
    assert sizes == ["    100 ", "   2.9K ", "   4.8M "]
