"""find: primaries, operators and their precedence, the implicit print, depth limits, -prune,
-depth order, -delete and -exec, every error message, and hostile trees (link loops, dangling
links, FIFOs, sockets, unreadable directories, other file systems, 64-bit inode numbers).

Where GNU find agrees, the same expression runs under both and the listed paths are compared as
sets (the walk order may differ). The deliberate differences are in DIFFERENT below, each checked
against this find's own values."""
import os
import shutil
import socket
import stat
import subprocess
import time

import pytest

from kvtest import as_ordinary_user, run_process

GNU_FIND = shutil.which("find", path="/usr/bin:/bin")


def make_tree(top):
    """t/ with files of chosen sizes, modes and ages, a subtree, a link and an odd name."""
    t = top / "t"
    (t / "sub" / "deep").mkdir(parents=True)
    files = {
        "a.txt": (0, 0o644, 0),
        "b.txt": (512, 0o600, 84 * 3600),
        "c.log": (1, 0o644, 30 * 60),
        "BIG.TXT": (100, 0o640, 0),
        "x+y": (3, 0o644, 0),
        "sub/d.txt": (2048, 0o755, 0),
        "sub/deep/e.c": (1025, 0o644, 50 * 3600),
    }
    now = time.time()  # at the test, not when the module was loaded: ages are counted from here
    for name, (size, mode, age) in files.items():
        p = t / name
        p.write_bytes(b"x" * size)
        p.chmod(mode)
        os.utime(p, (now - age, now - age))
    (t / "link").symlink_to("sub")
    return t


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path)


def lines(result):
    return result.out.splitlines()


def sorted_lines(result):
    return sorted(lines(result))


# Expressions on which this find and GNU find agree; each also has its expected answer so
# that a wrong peer cannot hide a wrong find.
AGREED = [
    ([], None),
    (["-name", "*.txt"], ["t/a.txt", "t/b.txt", "t/sub/d.txt"]),
    (["-iname", "*.txt"], ["t/BIG.TXT", "t/a.txt", "t/b.txt", "t/sub/d.txt"]),
    (["-type", "d"], ["t", "t/sub", "t/sub/deep"]),
    (["-type", "l"], ["t/link"]),
    (["-type", "f", "-name", "[ab]*"], ["t/a.txt", "t/b.txt"]),
    (["-name", "a.txt", "-o", "-name", "c.log"], ["t/a.txt", "t/c.log"]),
    # once -print is given the implicit print is off: only the second alternative prints
    (["-name", "a.txt", "-o", "-name", "c.log", "-print"], ["t/c.log"]),
    # -a binds tighter than -o
    (["-type", "d", "-o", "-type", "f", "-name", "e*"], ["t", "t/sub", "t/sub/deep", "t/sub/deep/e.c"]),
    (["!", "-name", "*.*", "!", "-type", "d"], ["t/link", "t/x+y"]),
    (["-not", "-type", "f", "-not", "-type", "d"], ["t/link"]),
    (["!", "!", "-name", "a.txt"], ["t/a.txt"]),
    (["(", "-type", "f", "-o", "-type", "l", ")", "-name", "[lx]*"], ["t/link", "t/x+y"]),
    (["(", "(", "-name", "a.txt", ")", ")"], ["t/a.txt"]),
    (["-maxdepth", "0"], ["t"]),
    (["-maxdepth", "1", "-type", "d"], ["t", "t/sub"]),
    (["-mindepth", "2"], ["t/sub/d.txt", "t/sub/deep", "t/sub/deep/e.c"]),
    (["-mindepth", "1", "-maxdepth", "1", "-name", "s*"], ["t/sub"]),
    (["-mindepth", "3", "-maxdepth", "3"], ["t/sub/deep/e.c"]),
    (["-path", "*sub*", "-type", "f"], ["t/sub/d.txt", "t/sub/deep/e.c"]),
    (["-wholename", "t/sub/*"], ["t/sub/d.txt", "t/sub/deep", "t/sub/deep/e.c"]),
    (["-ipath", "T/BIG*"], ["t/BIG.TXT"]),
    (["-name", "sub", "-prune", "-o", "-type", "f", "-print"],
     ["t/BIG.TXT", "t/a.txt", "t/b.txt", "t/c.log", "t/x+y"]),
    (["-name", "sub", "-prune"], ["t/sub"]),
    (["-perm", "600"], ["t/b.txt"]),
    (["-perm", "-u=rwx", "-type", "f"], ["t/sub/d.txt"]),
    (["-perm", "-044", "-type", "f"], ["t/a.txt", "t/c.log", "t/sub/d.txt", "t/sub/deep/e.c", "t/x+y"]),
    (["-size", "1c"], ["t/c.log"]),
    (["-size", "-1c"], ["t/a.txt"]),
    (["-size", "+1024c", "-type", "f"], ["t/sub/d.txt", "t/sub/deep/e.c"]),
    (["-size", "+1k", "-type", "f"], ["t/sub/d.txt", "t/sub/deep/e.c"]),
    (["-size", "512c"], ["t/b.txt"]),
    (["-size", "1024w"], ["t/sub/d.txt"]),
    (["-mtime", "0", "-type", "f", "-name", "[bce]*"], ["t/c.log"]),
    (["-mtime", "+1", "-type", "f"], ["t/b.txt", "t/sub/deep/e.c"]),
    (["-mtime", "3"], ["t/b.txt"]),
    (["-mtime", "-3", "-name", "[bce]*"], ["t/c.log", "t/sub/deep/e.c"]),
    (["-mtime", "2", "-type", "f"], ["t/sub/deep/e.c"]),
    (["-mmin", "+20", "-mmin", "-40"], ["t/c.log"]),
    (["-newer", "t/b.txt", "-name", "[bce]*"], ["t/c.log", "t/sub/deep/e.c"]),
    (["-links", "+2"], ["t", "t/sub"]),
    (["-links", "1", "-name", "a*"], ["t/a.txt"]),
    (["-user", "0", "-name", "a.txt"], ["t/a.txt"]),
    (["-group", "0", "-name", "a.txt"], ["t/a.txt"]),
    (["-regex", "t/s[^/]*/d\\..*"], ["t/sub/d.txt"]),
    (["-regex", "t/s[^/]*/d.*"], ["t/sub/d.txt", "t/sub/deep", "t/sub/deep/e.c"]),
    (["-regex", "t/sub"], ["t/sub"]),
    # a partial match is no match
    (["-regex", "t/su"], []),
    (["-follow", "-type", "f", "-name", "d*"], ["t/link/d.txt", "t/sub/d.txt"]),
    (["-follow", "-type", "d", "-name", "link"], ["t/link"]),
    (["-xdev", "-name", "e.c"], ["t/sub/deep/e.c"]),
    (["-depth", "-name", "deep"], ["t/sub/deep"]),
    # the depth limit also holds when directories come after their contents
    (["-depth", "-maxdepth", "1", "-type", "d"], ["t", "t/sub"]),
    (["-exec", "echo", "[{}]", ";"], None),
    (["-type", "f", "-exec", "test", "-s", "{}", ";", "-name", "[ab]*", "-print"], ["t/b.txt"]),
    (["-name", "*.txt", "-exec", "false", ";", "-o", "-name", "c.log", "-print"], ["t/c.log"]),
    # -exec turns the implicit print off
    (["-name", "*.txt", "-exec", "true", ";", "-o", "-name", "c.log"], []),
]


@pytest.mark.parametrize("expr,expected", AGREED, ids=[" ".join(e) or "(none)" for e, _ in AGREED])
def test_agrees_with_gnu_find(run, tree, expr, expected):
    if os.geteuid() != 0 and ("-user" in expr or "-group" in expr):
        pytest.skip("owner 0 only when the tests run as root")
    mine = run("find", "t", *expr, cwd=tree.parent)
    assert mine.status == 0, mine.err
    assert mine.err == ""
    if expected is not None:
        assert sorted_lines(mine) == sorted(expected)
    if not GNU_FIND:
        pytest.skip("no GNU find to compare with")
    peer = run_process([GNU_FIND, "t", *expr], cwd=tree.parent)
    assert sorted_lines(mine) == sorted_lines(peer)


def test_no_arguments_lists_dot_and_below(run, tree):
    r = run("find", cwd=tree)
    assert r.status == 0
    assert sorted_lines(r) == sorted([".", "./BIG.TXT", "./a.txt", "./b.txt", "./c.log", "./x+y",
                                      "./link", "./sub", "./sub/d.txt", "./sub/deep", "./sub/deep/e.c"])


def test_several_paths_and_print0(run, tree):
    r = run("find", "t/sub/deep", "t/a.txt", "-print0", cwd=tree.parent)
    assert r.out_bytes == b"t/sub/deep\0t/sub/deep/e.c\0t/a.txt\0"


def test_depth_visits_contents_before_their_directory(run, tree):
    order = lines(run("find", "t", "-depth", cwd=tree.parent))
    assert sorted(order) == sorted(lines(run("find", "t", cwd=tree.parent)))
    for path in order:
        for other in order:
            if other.startswith(path + "/"):
                assert order.index(other) < order.index(path), (other, path)
    plain = lines(run("find", "t", cwd=tree.parent))
    assert plain[0] == "t" and order[-1] == "t"


def test_inum_matches_the_inode(run, tree):
    ino = (tree / "c.log").stat().st_ino
    r = run("find", "t", "-inum", str(ino), cwd=tree.parent)
    assert lines(r) == ["t/c.log"]
    # 64-bit: a number above 2^32 is parsed, and matches nothing here
    r = run("find", "t", "-inum", str(2**40 + ino), cwd=tree.parent)
    assert (r.status, r.out, r.err) == (0, "", "")


# Kept as written although GNU find answers otherwise: (expression, this find's answer).
DIFFERENT = [
    # -size without unit is exactly N x 512 bytes (GNU rounds up to blocks: 1..512 bytes)
    (["-size", "1"], ["t/b.txt"]),
    # -size 2k is exactly 2048 bytes (GNU: 1025..2048)
    (["-size", "2k"], ["t/sub/d.txt"]),
    # "+" in -perm means any of the bits
    (["-perm", "+100", "-type", "f"], ["t/sub/d.txt"]),
    (["-perm", "+060", "-name", "[bB]*"], ["t/BIG.TXT"]),
    # -regex is a basic regular expression: "+" is an ordinary character
    (["-regex", ".*/x+y"], ["t/x+y"]),
    (["-regex", "t/x\\{1\\}+y"], ["t/x+y"]),
]


@pytest.mark.parametrize("expr,expected", DIFFERENT, ids=[" ".join(e) for e, _ in DIFFERENT])
def test_kept_as_written(run, tree, expr, expected):
    r = run("find", "t", *expr, cwd=tree.parent)
    assert (r.status, r.err) == (0, "")
    assert sorted_lines(r) == sorted(expected)
    if GNU_FIND:
        peer = run_process([GNU_FIND, "t", *expr], cwd=tree.parent)
        # documents that the difference is real on this machine's GNU find
        assert peer.status != 0 or sorted_lines(peer) != sorted(expected)


def test_name_sees_the_trailing_slash(run, tree):
    assert lines(run("find", "t/", "-maxdepth", "0", "-name", "t", cwd=tree.parent)) == []
    assert lines(run("find", "t/", "-maxdepth", "0", "-name", "t/", cwd=tree.parent)) == ["t/"]
    assert lines(run("find", "t/", "-maxdepth", "1", "-name", "a.txt", cwd=tree.parent)) == ["t/a.txt"]


def test_exec_plus_runs_once_per_file_and_fails_the_status(run, tree):
    r = run("find", "t", "-name", "*.txt", "-exec", "echo", "got", "{}", "+", cwd=tree.parent)
    assert r.status == 0
    assert sorted_lines(r) == ["got t/a.txt", "got t/b.txt", "got t/sub/d.txt"]
    # a failing run makes the status 1; the truth value stays (the second -name still runs)
    r = run("find", "t", "-name", "*.log", "-exec", "false", "{}", "+", "-o", "-name", "x+y", "-print",
            cwd=tree.parent)
    assert r.status == 1
    assert lines(r) == ["t/x+y"]
    # with ";" a failure is only false
    r = run("find", "t", "-name", "*.log", "-exec", "false", "{}", ";", cwd=tree.parent)
    assert (r.status, r.out) == (0, "")


def test_exec_replaces_braces_inside_words_and_reports_a_missing_command(run, tree):
    r = run("find", "t/a.txt", "-exec", "echo", "<{}>", "{}{}", ";", cwd=tree.parent)
    assert lines(r) == ["<t/a.txt> t/a.txtt/a.txt"]
    r = run("find", "t/a.txt", "-exec", "no-such-command-kv", "{}", ";", "-o", "-print", cwd=tree.parent)
    assert "no-such-command-kv: No such file or directory" in r.err
    assert lines(r) == ["t/a.txt"]


def test_exec_output_keeps_its_place(run, tree):
    r = run("find", "t/sub/deep", "-print", "-exec", "echo", "after", "{}", ";", cwd=tree.parent)
    assert lines(r) == ["t/sub/deep", "after t/sub/deep", "t/sub/deep/e.c", "after t/sub/deep/e.c"]


def test_delete_removes_contents_before_directories(run, tree):
    r = run("find", "t/sub", "-delete", cwd=tree.parent)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert not (tree / "sub").exists()
    assert (tree / "a.txt").exists()
    r = run("find", "t", "-name", "*.txt", "-delete", cwd=tree.parent)
    assert r.status == 0
    assert sorted(p.name for p in tree.iterdir()) == ["BIG.TXT", "c.log", "link", "x+y"]


def test_delete_failure_is_reported_and_fails(run, tree):
    (tree / "sub" / "deep").chmod(0o555)
    try:
        r = run("find", "t/sub", "-name", "e.c", "-delete", cwd=tree.parent)
    finally:
        (tree / "sub" / "deep").chmod(0o755)
    if os.geteuid() == 0:
        assert r.status == 0 and not (tree / "sub/deep/e.c").exists()
    else:
        assert r.status == 1
        assert "find: t/sub/deep/e.c: Permission denied" in r.err


def test_delete_of_a_nonempty_directory_is_reported(run, tree):
    # -depth off through -prune does not matter: -delete always goes contents-first; a
    # directory with a file left in it fails with the system's text
    r = run("find", "t/sub", "-type", "d", "-delete", cwd=tree.parent)
    assert r.status == 1
    assert "find: t/sub/deep: Directory not empty" in r.err
    assert (tree / "sub/deep/e.c").exists()


ERRORS = [
    (["-type", "q"], "find: invalid argument 'q' to '-type'"),
    (["-type", "fd"], "find: invalid argument 'fd' to '-type'"),
    (["-type", ""], "find: invalid argument '' to '-type'"),
    (["-perm", "u+q"], "find: invalid mode 'u+q'"),
    (["-perm", "-9"], "find: invalid mode '-9'"),
    (["-name"], "find: -name requires an argument"),
    (["-newer"], "find: -newer requires an argument"),
    (["-maxdepth"], "find: -maxdepth requires an argument"),
    (["-exec", "echo", "{}"], "find: -exec requires an argument"),
    (["-exec", ";"], "find: -exec requires an argument"),
    (["-exec", "+"], "find: -exec requires an argument"),
    (["(", "-name", "a"], "find: unpaired '('"),
    (["(", "(", "-name", "a", ")"], "find: unpaired '('"),
    (["-newer", "missing"], "find: can't stat 'missing': No such file or directory"),
    (["-user", "no-such-user-kv"], "find: unknown user no-such-user-kv"),
    (["-group", "no-such-group-kv"], "find: unknown group no-such-group-kv"),
    (["-mtime", "x"], "find: invalid number 'x'"),
    (["-links", "4294967296"], "find: invalid number '4294967296'"),
    (["-inum", "18446744073709551616"], "find: invalid number '18446744073709551616'"),
    (["-maxdepth", "2147483648"], "find: number 2147483648 is not in 0..2147483647 range"),
    (["-regex", "a\\{"], "find: bad regex 'a\\{'"),
]


@pytest.mark.parametrize("expr,message", ERRORS, ids=[" ".join(e) for e, _ in ERRORS])
def test_errors(run, tree, expr, message):
    r = run("find", "t", *expr, cwd=tree.parent)
    assert r.status == 1
    assert r.out == ""
    assert r.err.startswith(message), r.err


@pytest.mark.parametrize("word", ["-bogus", ")", "-ok", "-L"])
def test_unrecognized_word_shows_usage(run, tree, word):
    r = run("find", "t", "-name", "a", word, cwd=tree.parent)
    assert r.status == 1
    assert r.err.startswith(f"find: unrecognized: {word}\n")
    assert "Usage: find" in r.err


def test_missing_path_fails_and_the_rest_is_listed(run, tree):
    r = run("find", "nothing", "t/sub/deep", cwd=tree.parent)
    assert r.status == 1
    assert r.err == "find: nothing: No such file or directory\n"
    assert lines(r) == ["t/sub/deep", "t/sub/deep/e.c"]


# ---- hostile trees ----

@pytest.fixture
def loop_tree(tmp_path):
    t = tmp_path / "t"
    (t / "a" / "b").mkdir(parents=True)
    (t / "a" / "b" / "f").write_text("")
    (t / "a" / "b" / "up").symlink_to("../..")     # back to t
    (t / "a" / "self").symlink_to(".")             # to a itself
    (t / "dangling").symlink_to("nowhere")
    os.mkfifo(t / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(t / "sock"))
    s.close()
    return t


def test_link_loops_are_plain_links_without_follow(run, loop_tree):
    r = run("find", "t", cwd=loop_tree.parent)
    assert (r.status, r.err) == (0, "")
    assert sorted_lines(r) == sorted(["t", "t/a", "t/a/b", "t/a/b/f", "t/a/b/up", "t/a/self",
                                      "t/dangling", "t/fifo", "t/sock"])
    assert lines(run("find", "t", "-type", "l", cwd=loop_tree.parent)) != []
    assert lines(run("find", "t", "-type", "p", cwd=loop_tree.parent)) == ["t/fifo"]
    assert lines(run("find", "t", "-type", "s", cwd=loop_tree.parent)) == ["t/sock"]


def test_follow_reports_loops_and_lists_the_rest(run, loop_tree):
    r = run("find", "t", "-follow", cwd=loop_tree.parent)
    assert r.status == 1
    assert sorted(r.err.splitlines()) == ["find: 't/a/b/up': file system loop",
                                          "find: 't/a/self': file system loop"]
    # the dangling link is still visited, as a link
    assert sorted_lines(r) == sorted(["t", "t/a", "t/a/b", "t/a/b/f", "t/dangling", "t/fifo", "t/sock"])
    assert lines(run("find", "t", "-follow", "-type", "l", cwd=loop_tree.parent)) == ["t/dangling"]
    if GNU_FIND:
        peer = run_process([GNU_FIND, "t", "-follow"], cwd=loop_tree.parent)
        assert peer.status == 1
        assert sorted_lines(peer) == sorted_lines(r)


def test_unreadable_directory_as_an_ordinary_user(run_as_user, open_tmp_path):
    t = open_tmp_path / "t"
    (t / "locked" / "inner").mkdir(parents=True)
    (t / "open").mkdir()
    (t / "open" / "f").write_text("")
    (t / "z").write_text("")
    (t / "locked").chmod(0o300)
    r = run_as_user("find", "t")
    assert r.status == 1
    assert r.err == "find: t/locked: Permission denied\n"
    assert sorted_lines(r) == sorted(["t", "t/locked", "t/open", "t/open/f", "t/z"])
    if GNU_FIND:
        peer = run_process(as_ordinary_user([GNU_FIND, "t"]),
                           cwd=open_tmp_path)
        assert peer.status == 1 and sorted_lines(peer) == sorted_lines(r)


def test_names_with_newlines_and_blanks_through_print0_and_xargs(run, tmp_path, link_dir):
    t = tmp_path / "t"
    t.mkdir()
    names = ["plain", "two words", "new\nline", " lead", "tab\there", "'quote\"", "back\\slash"]
    for n in names:
        (t / n).write_text("")
    find = subprocess.Popen([str(link_dir / "find"), "t", "-type", "f", "-print0"], cwd=tmp_path,
                            stdout=subprocess.PIPE)
    xargs = subprocess.run([str(link_dir / "xargs"), "-0", "printf", "%s\\0"], stdin=find.stdout,
                           capture_output=True, cwd=tmp_path)
    find.stdout.close()
    assert find.wait() == 0 and xargs.returncode == 0
    got = xargs.stdout.split(b"\0")[:-1]
    assert sorted(got) == sorted(f"t/{n}".encode() for n in names)


def test_exec_plus_over_names_near_path_max(run, tmp_path):
    # a chain of directories whose deepest file name is just under PATH_MAX (made step by
    # step: the absolute name is longer than the system takes)
    rel, parts = "t", ["t"]
    while len(rel) + 251 < 4084:
        parts.append("d" * 250)
        rel += "/" + parts[-1]
    parts.append("f" * (4094 - len(rel) - 1))
    leaf = rel + "/" + parts[-1]
    assert len(leaf) == 4094
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        for part in parts[:-1]:
            os.mkdir(part, dir_fd=fd)
            nfd = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        os.close(os.open(parts[-1], os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
    finally:
        os.close(fd)
    r = run("find", "t", "-type", "f", "-exec", "printf", "%s\\n", "{}", "+", cwd=tmp_path)
    assert (r.status, r.err) == (0, "")
    assert lines(r) == [leaf]
    r = run("find", "t", "-name", "f*", "-exec", "test", "-e", "{}", ";", "-print", cwd=tmp_path)
    assert lines(r) == [leaf]
    subprocess.run(["rm", "-rf", "t"], cwd=tmp_path, check=True)


def in_mount_namespace(script, cwd):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")
    return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-ec", script],
                          cwd=cwd, capture_output=True, text=True, timeout=60)


def test_xdev_stays_on_the_starting_file_system(korvane_path, tmp_path):
    (tmp_path / "t" / "mnt").mkdir(parents=True)
    (tmp_path / "t" / "f").write_text("")
    script = f"""
mount -t tmpfs kvfind t/mnt
mkdir t/mnt/inside; touch t/mnt/inside/g
{korvane_path} find t -xdev | sort; echo status $?
echo ---
{korvane_path} find t -xdev -depth | sort
echo ---
{korvane_path} find t -xdev -mindepth 1 | sort
echo ---
{korvane_path} find t | sort
"""
    r = in_mount_namespace(script, tmp_path)
    if r.returncode != 0 and "mount" in r.stderr:
        pytest.skip(f"cannot mount a tmpfs here: {r.stderr.strip()}")
    xdev, depth, below, everything = r.stdout.split("---\n")
    # the mount point itself is listed, nothing below it
    assert xdev == "t\nt/f\nt/mnt\nstatus 0\n"
    assert depth == "t\nt/f\nt/mnt\n"
    # not acting on the top does not mean crossing into other file systems below it
    assert below == "t/f\nt/mnt\n"
    assert everything == "t\nt/f\nt/mnt\nt/mnt/inside\nt/mnt/inside/g\n"


def test_inum_above_2_to_the_32(korvane_path, tmp_path):
    for d in ("lower", "upper", "merged"):
        (tmp_path / d).mkdir()
    script = f"""
mount -t tmpfs kvlower lower
echo hi > lower/file
mount -t tmpfs kvupper upper
mkdir upper/u upper/w
mount -t overlay overlay -o lowerdir=lower,upperdir=upper/u,workdir=upper/w,xino=on merged
ino=$(stat -c %i merged/file)
echo "$ino"
{korvane_path} find merged -inum "$ino"
"""
    r = in_mount_namespace(script, tmp_path)
    if r.returncode != 0:
        pytest.skip(f"no overlay mount with xino=on here: {r.stderr.strip()}")
    ino, *found = r.stdout.splitlines()
    if int(ino) < 2**32:
        pytest.skip(f"the kernel gave the overlay file inode {ino}, not above 2^32")
    assert found == ["merged/file"]
