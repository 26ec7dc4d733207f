"""diff: unified hunks, the ignore options, binary files, trees, and trouble.

Kept where GNU diff differs (checked against fixed values here): no time stamps in the
header lines and no "diff -r ..." lines; a binary pair is "Files A and B differ"; under -r
without -N a directory on one side only is not reported but gives status 1; two operands
that are the same file give status 0 with no output even under -s. Where several longest
common subsequences exist the hunks may differ from GNU's, so the random pairs compare
the number of changed lines with GNU `diff -d` and apply the output with GNU patch.
"""
import os
import random
import shutil
import subprocess

import pytest

from kvtest import as_ordinary_user

GNU_DIFF = shutil.which("diff", path="/usr/bin:/bin")
GNU_PATCH = shutil.which("patch", path="/usr/bin:/bin")
need_gnu = pytest.mark.skipif(not (GNU_DIFF and GNU_PATCH), reason="GNU diff and patch are not installed")

TEN = "".join(f"{n}\n" for n in range(1, 11))
TWENTY = "".join(f"{n}\n" for n in range(1, 21))


def lines_changed(text, **edits):
    rows = text.splitlines(keepends=True)
    for k, v in edits.items():
        rows[int(k[1:]) - 1] = v
    return "".join(rows)


CASES = [
    # id, old, new, args, status, stdout
    ("identical", TEN, TEN, [], 0, ""),
    ("middle", TEN, lines_changed(TEN, l5="five\n"), [], 1,
     "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"),
    ("first line", TEN, lines_changed(TEN, l1="one\n"), [], 1,
     "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"),
    ("last line", TEN, lines_changed(TEN, l10="ten\n"), [], 1,
     "--- a\n+++ b\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n"),
    ("into empty", "", "x\ny\n", [], 1, "--- a\n+++ b\n@@ -0,0 +1,2 @@\n+x\n+y\n"),
    ("one into empty", "", "x\n", [], 1, "--- a\n+++ b\n@@ -0,0 +1 @@\n+x\n"),
    ("to empty", "x\ny\n", "", [], 1, "--- a\n+++ b\n@@ -1,2 +0,0 @@\n-x\n-y\n"),
    ("no newline", "x\n", "x", [], 1,
     "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+x\n\\ No newline at end of file\n"),
    ("both no newline", "a\nx", "b\nx", [], 1,
     "--- a\n+++ b\n@@ -1,2 +1,2 @@\n-a\n+b\n x\n\\ No newline at end of file\n"),
    # changes 6 lines apart (gap 5 < 7) join; 8 apart (gap 7) do not
    ("join", TWENTY, lines_changed(TWENTY, l5="x\n", l11="y\n"), [], 1,
     "--- a\n+++ b\n@@ -2,13 +2,13 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n 9\n 10\n-11\n+y\n 12\n 13\n 14\n"),
    ("no join", TWENTY, lines_changed(TWENTY, l5="x\n", l13="y\n"), [], 1,
     "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n"
     "@@ -10,7 +10,7 @@\n 10\n 11\n 12\n-13\n+y\n 14\n 15\n 16\n"),
    ("U1", TEN, lines_changed(TEN, l5="five\n"), ["-U", "1"], 1, "--- a\n+++ b\n@@ -4,3 +4,3 @@\n 4\n-5\n+five\n 6\n"),
    ("U0 insert", "1\n2\n", "1\nx\n2\n", ["-U0"], 1, "--- a\n+++ b\n@@ -1,0 +2 @@\n+x\n"),
    ("U0 delete", "1\nx\n2\n", "1\n2\n", ["--unified=0"], 1, "--- a\n+++ b\n@@ -2 +1,0 @@\n-x\n"),
    ("w equal", "a b\tc\n", "abc\n", ["-w"], 0, ""),
    ("b equal", "a  b\t\n", "a b\n", ["-b"], 0, ""),
    ("b not w", "a b\n", "ab\n", ["-b"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-a b\n+ab\n"),
    ("i equal", "Hello World\n", "hello world\n", ["-i"], 0, ""),
    ("i shows old", "X\nHello\n", "y\nhello\n", ["-i"], 1, "--- a\n+++ b\n@@ -1,2 +1,2 @@\n-X\n+y\n Hello\n"),
    ("B hides blank", "a\nb\n", "a\n\nb\n", ["-B"], 0, ""),
    ("B keeps other", "a\nb\n", "a\n\nc\n", ["-B"], 1, "--- a\n+++ b\n@@ -1,2 +1,3 @@\n a\n-b\n+\n+c\n"),
    ("t", "\tx\n", "a\tx\n", ["-t"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-        x\n+a       x\n"),
    ("T", "x\n", "y\n", ["-T"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-\tx\n+\ty\n"),
    ("labels", "x\n", "y\n", ["-L", "old", "-L", "new"], 1, "--- old\n+++ new\n@@ -1 +1 @@\n-x\n+y\n"),
    ("one label", "x\n", "y\n", ["--label=old"], 1, "--- old\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"),
    ("q", "x\n", "y\n", ["-q"], 1, "Files a and b differ\n"),
    ("q ignored", "x \n", "x\n", ["-q", "-b"], 0, ""),
    ("s", "x\n", "x\n", ["-s"], 0, "Files a and b are identical\n"),
    ("s differ", "x\n", "y\n", ["-s", "-U", "0"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"),
    ("binary", "a\0b\n", "a\0c\n", [], 1, "Files a and b differ\n"),
    ("binary same", "a\0b\n", "a\0b\n", [], 0, ""),
    ("a", "a\0b\n", "a\0c\n", ["-a"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-a\0b\n+a\0c\n"),
    ("accepted", "x\n", "y\n", ["-u", "-p", "-E", "-d"], 1, "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"),
]


@pytest.mark.parametrize("old,new,args,status,out", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_diff_files(run, tmp_path, old, new, args, status, out):
    (tmp_path / "a").write_text(old)
    (tmp_path / "b").write_text(new)
    r = run("diff", *args, "a", "b")
    assert (r.status, r.out, r.err) == (status, out, "")


def test_diff_standard_input_and_pipes(run, tmp_path, korvane_path):
    (tmp_path / "b").write_text("1\n2\n3\n")
    r = run("diff", "-", "b", stdin="1\nx\n3\n")
    assert (r.status, r.out) == (1, "--- -\n+++ b\n@@ -1,3 +1,3 @@\n 1\n-x\n+2\n 3\n")
    # A pipe cannot seek: it is copied and read twice like a file.
    r = run("sh", "-c", f"printf '1\\n2\\n4\\n' | {korvane_path} diff b -")
    assert (r.status, r.out) == (1, "--- b\n+++ -\n@@ -1,3 +1,3 @@\n 1\n 2\n-3\n+4\n")
    r = run("diff", "-", "-", stdin="anything\n")
    assert (r.status, r.out) == (0, "")


def test_diff_file_against_directory(run, tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_text("x\n")
    (tmp_path / "d" / "f").write_text("y\n")
    r = run("diff", "f", "d")
    assert (r.status, r.out) == (1, "--- f\n+++ d/f\n@@ -1 +1 @@\n-x\n+y\n")
    r = run("diff", "d", "f")
    assert (r.status, r.out) == (1, "--- d/f\n+++ f\n@@ -1 +1 @@\n-y\n+x\n")
    (tmp_path / "g").write_text("x\n")
    r = run("diff", "g", "d")
    assert (r.status, r.err) == (2, "diff: can't stat 'd/g': No such file or directory\n")
    r = run("diff", "-", "d")
    assert (r.status, r.err) == (2, "diff: can't compare stdin to a directory\n")


@pytest.mark.parametrize("args,message", [
    (["a", "missing"], "diff: can't stat 'missing': No such file or directory\n"),
    (["a"], None),
    (["a", "a", "a"], None),
    (["-U", "x", "a", "a"], None),
])
def test_diff_trouble(run, tmp_path, args, message):
    (tmp_path / "a").write_text("x\n")
    r = run("diff", *args)
    assert r.status == 2 and r.out == ""
    assert r.err == message if message else r.err


def test_diff_same_file_is_silent(run, tmp_path):
    (tmp_path / "a").write_text("x\n")
    r = run("diff", "-s", "a", "a")
    assert (r.status, r.out) == (0, "")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as an ordinary user")
def test_diff_unreadable_file_is_trouble(tmp_path, korvane_path):
    os.chmod(tmp_path, 0o755)
    (tmp_path / "a").write_text("x\n")
    (tmp_path / "b").write_text("y\n")
    os.chmod(tmp_path / "b", 0)
    for args in (["a", "b"], ["-q", "a", "b"]):
        r = subprocess.run(as_ordinary_user([str(korvane_path), "diff", *args]), capture_output=True, cwd=tmp_path)
        assert r.returncode == 2 and r.stdout == b""
        assert b"'b': Permission denied" in r.stderr
    # inside a tree as well
    for d in ("t1", "t2"):
        (tmp_path / d).mkdir()
        (tmp_path / d / "f").write_text(d)
    os.chmod(tmp_path / "t2" / "f", 0)
    r = subprocess.run(as_ordinary_user([str(korvane_path), "diff", "-r", "t1", "t2"]), capture_output=True, cwd=tmp_path)
    assert r.returncode == 2 and b"t2/f': Permission denied" in r.stderr


def make_tree(root, layout):
    """layout: name -> text, or None for a directory."""
    root.mkdir(parents=True, exist_ok=True)
    for name, text in layout.items():
        p = root / name
        if text is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text)


TREE1 = {"same": "s\n", "changed": "1\n", "only1": "o\n", "sub/f": "a\n", "sub/deep/g": "g\n",
         "dir1only/x": "x\n", "fileordir": "f\n", "emptydir": None}
TREE2 = {"same": "s\n", "changed": "2\n", "only2": "o\n", "sub/f": "b\n", "sub/deep/g": "g\n",
         "dir2only/y": "y\n", "fileordir/z": "z\n", "emptydir": None}

TREE_CASES = [
    ([], 1,
     "--- t1/changed\n+++ t2/changed\n@@ -1 +1 @@\n-1\n+2\n"
     "Only in t1: dir1only\nOnly in t2: dir2only\n"
     "Common subdirectories: t1/emptydir and t2/emptydir\n"
     "File t1/fileordir is a regular file while file t2/fileordir is a directory\n"
     "Only in t1: only1\nOnly in t2: only2\n"
     "Common subdirectories: t1/sub and t2/sub\n"),
    (["-r"], 1,
     "--- t1/changed\n+++ t2/changed\n@@ -1 +1 @@\n-1\n+2\n"
     "File t1/fileordir is a regular file while file t2/fileordir is a directory\n"
     "Only in t1: only1\nOnly in t2: only2\n"
     "--- t1/sub/f\n+++ t2/sub/f\n@@ -1 +1 @@\n-a\n+b\n"),
    (["-rq", "-s"], 1,
     "Files t1/changed and t2/changed differ\n"
     "File t1/fileordir is a regular file while file t2/fileordir is a directory\n"
     "Only in t1: only1\nOnly in t2: only2\n"
     "Files t1/same and t2/same are identical\n"
     "Files t1/sub/deep/g and t2/sub/deep/g are identical\n"
     "Files t1/sub/f and t2/sub/f differ\n"),
    (["-rN"], 1,
     "--- t1/changed\n+++ t2/changed\n@@ -1 +1 @@\n-1\n+2\n"
     "--- t1/dir1only/x\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
     "--- /dev/null\n+++ t2/dir2only/y\n@@ -0,0 +1 @@\n+y\n"
     "File t1/fileordir is a regular file while file t2/fileordir is a directory\n"
     "--- t1/only1\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n"
     "--- /dev/null\n+++ t2/only2\n@@ -0,0 +1 @@\n+o\n"
     "--- t1/sub/f\n+++ t2/sub/f\n@@ -1 +1 @@\n-a\n+b\n"),
    (["-r", "-S", "only2"], 1,
     "Only in t2: only2\n--- t1/sub/f\n+++ t2/sub/f\n@@ -1 +1 @@\n-a\n+b\n"),
    (["-rq", "--starting-file=sub/f"], 1, "Files t1/sub/f and t2/sub/f differ\n"),
]


@pytest.mark.parametrize("args,status,out", TREE_CASES)
def test_diff_trees(run, tmp_path, args, status, out):
    make_tree(tmp_path / "t1", TREE1)
    make_tree(tmp_path / "t2", TREE2)
    r = run("diff", *args, "t1", "t2")
    assert (r.status, r.out, r.err) == (status, out, "")


def test_diff_tree_only_directory_differs_gives_status_1(run, tmp_path):
    make_tree(tmp_path / "t1", {"f": "x\n", "extra": None})
    make_tree(tmp_path / "t2", {"f": "x\n"})
    r = run("diff", "-r", "t1", "t2")
    assert (r.status, r.out) == (1, "")
    r = run("diff", "-r", "t1", "t1")
    assert (r.status, r.out) == (0, "")


def test_diff_tree_special_file_is_skipped(run, tmp_path):
    make_tree(tmp_path / "t1", {})
    make_tree(tmp_path / "t2", {})
    os.mkfifo(tmp_path / "t1" / "p")
    os.mkfifo(tmp_path / "t2" / "p")
    r = run("diff", "-r", "t1", "t2")
    assert r.out == "File t1/p is not a regular file or directory and was skipped\n"


# Passes once walk_tree has its file-system loop check; without it the walk goes on until
# descriptors run out, which also ends in status 2.
def test_diff_symlink_loop_is_trouble(run, tmp_path):
    make_tree(tmp_path / "t1", {"f": "x\n", "d": None})
    make_tree(tmp_path / "t2", {"f": "x\n", "d": None})
    (tmp_path / "t1" / "d" / "loop").symlink_to("..")
    (tmp_path / "t2" / "d" / "loop").symlink_to("..")
    r = run("diff", "-r", "t1", "t2", timeout=120)
    assert r.status == 2 and r.err


def random_text(rng):
    n = rng.choice([0, 1, 3, 10, 40, 120, 250])
    text = "".join(rng.choice(["a\n", "b\n", "c\n", "\n", "d d\n", "e\n", f"{rng.randint(0, 9)}\n"])
                   for _ in range(rng.randint(0, n)))
    if text and rng.random() < 0.3:
        text = text[:-1]
    return text


def changed_lines_gnu(a, b, cwd):
    out = subprocess.run([GNU_DIFF, "-d", a, b], capture_output=True, cwd=cwd).stdout.decode()
    return sum(1 for line in out.splitlines() if line[:2] in ("< ", "> "))


@need_gnu
@pytest.mark.parametrize("seed", range(8))
def test_diff_random_pairs_apply_with_gnu_patch(run, tmp_path, seed):
    rng = random.Random(seed)
    for _ in range(40):
        old, new = random_text(rng), random_text(rng)
        (tmp_path / "a").write_text(old)
        (tmp_path / "b").write_text(new)
        r = run("diff", "-u", "a", "b")
        assert r.status == (old != new)
        changed = sum(1 for line in r.out.splitlines()[2:] if line[:1] in "+-")
        assert changed == changed_lines_gnu("a", "b", tmp_path)
        (tmp_path / "p").write_bytes(r.out_bytes)
        g = subprocess.run([GNU_PATCH, "-s", "a", "p"], capture_output=True, cwd=tmp_path)
        assert g.returncode == 0, g.stdout + g.stderr
        assert (tmp_path / "a").read_text() == new


@need_gnu
def test_diff_ignore_options_agree_with_gnu(run, tmp_path):
    rng = random.Random(7)
    words = ["a", "A", "b", " ", "  ", "\t", "B c", "b  C"]
    for _ in range(200):
        old = "".join(rng.choice(words) + "\n" for _ in range(rng.randint(0, 6)))
        new = "".join(rng.choice(words) + "\n" for _ in range(rng.randint(0, 6)))
        (tmp_path / "a").write_text(old)
        (tmp_path / "b").write_text(new)
        for opt in ("-i", "-w", "-b", "-iw"):
            mine = run("diff", opt, "a", "b")
            gnu = subprocess.run([GNU_DIFF, opt, "a", "b"], capture_output=True, cwd=tmp_path)
            assert mine.status == gnu.returncode, (opt, old, new)


def test_diff_tree_operands_with_trailing_slash(run, tmp_path):
    make_tree(tmp_path / "t1", {"sub/f": "a\n", "sub/only": "o\n"})
    make_tree(tmp_path / "t2", {"sub/f": "b\n"})
    r = run("diff", "-r", "t1/", "t2/")
    assert (r.status, r.out) == (1, "--- t1/sub/f\n+++ t2/sub/f\n@@ -1 +1 @@\n-a\n+b\nOnly in t1/sub: only\n")


def crowded_pair(rng, lines):
    """Files where blank and brace lines form classes far larger than the candidate bound."""
    old = [rng.choice(["\n", "\n", "}\n", "    }\n", f"x{rng.randrange(lines)}\n"]) for _ in range(lines)]
    new = list(old)
    for _ in range(lines // 50):
        at = rng.randrange(len(new))
        kind = rng.random()
        if kind < 0.3:
            del new[at]
        elif kind < 0.6:
            new.insert(at, rng.choice(["\n", "}\n", "new\n"]))
        else:
            new[at] = "changed\n"
    return "".join(old), "".join(new)


@need_gnu
@pytest.mark.parametrize("args", [["-u"], ["-u", "-d"], ["-U0", "-d"]])
@pytest.mark.parametrize("lines", [800, 3000])
def test_diff_large_classes_of_equal_lines(run, tmp_path, args, lines):
    rng = random.Random(lines)
    old, new = crowded_pair(rng, lines)
    (tmp_path / "a").write_text(old)
    (tmp_path / "b").write_text(new)
    r = run("diff", *args, "a", "b")
    assert r.status == 1
    changed = sum(1 for line in r.out.splitlines()[2:] if line[:1] in "+-" and not line.startswith("@@"))
    # Unbounded, the search finds a longest common subsequence; bounded, it still does here.
    assert changed == changed_lines_gnu("a", "b", tmp_path)
    (tmp_path / "p").write_bytes(r.out_bytes)
    g = subprocess.run([GNU_PATCH, "-s", "a", "p"], capture_output=True, cwd=tmp_path)
    assert g.returncode == 0, g.stdout + g.stderr
    assert (tmp_path / "a").read_text() == new
