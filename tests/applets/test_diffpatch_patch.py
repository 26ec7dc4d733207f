"""patch: applying unified diffs, creation and removal, the options, hostile names, failed hunks,
and round trips with GNU diff and GNU patch in both directions.

Kept where GNU patch differs (checked against fixed values here): a hunk whose lines are not
found fails (no fuzz); a failed hunk goes to standard error (no reject file); -N on an applied patch exits 0; without -E a file whose patch empties it is kept,
empty; directories emptied by a patch stay.
"""
import os
import random
import shutil
import subprocess

import pytest

GNU_DIFF = shutil.which("diff", path="/usr/bin:/bin")
GNU_PATCH = shutil.which("patch", path="/usr/bin:/bin")
need_gnu = pytest.mark.skipif(not (GNU_DIFF and GNU_PATCH), reason="GNU diff and patch are not installed")

EPOCH = "\t1970-01-01 00:00:00.000000000 +0000"
STAMP = "\t2024-05-01 10:00:00.000000000 +0000"
CHANGE = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n"
ONE_TWO_THREE = "1\n2\n3\n"


def files_of(d):
    out = {}
    for root, dirs, names in os.walk(d):
        for n in names + [x for x in dirs if os.path.islink(os.path.join(root, x))]:
            p = os.path.join(root, n)
            rel = os.path.relpath(p, d)
            out[rel] = ("link:" + os.readlink(p)) if os.path.islink(p) else open(p, "rb").read().decode()
    return out


def write_files(d, files):
    for name, text in files.items():
        p = d / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)


CASES = [
    # id, files before, patch, args, status, stdout, files after
    ("change", {"f": ONE_TWO_THREE}, CHANGE, [], 0, "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("file operand", {"g": ONE_TWO_THREE}, CHANGE, ["g"], 0, "patching file g\n", {"g": "1\ntwo\n3\n"}),
    ("reverse", {"f": "1\ntwo\n3\n"}, CHANGE, ["-R"], 0, "patching file f\n", {"f": ONE_TWO_THREE}),
    ("strip", {"s/f": ONE_TWO_THREE}, "--- a/s/f\n+++ b/s/f\n@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n", ["-p1"], 0,
     "patching file s/f\n", {"s/f": "1\ntwo\n3\n"}),
    ("strip too far keeps last", {"f": ONE_TWO_THREE}, "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n",
     ["-p", "5"], 0, "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("create dev null", {}, "--- /dev/null\n+++ d/e/new\n@@ -0,0 +1,2 @@\n+a\n+b\n", [], 0,
     "creating d/e/new\n", {"d/e/new": "a\nb\n"}),
    ("create epoch", {}, f"--- new{EPOCH}\n+++ new{STAMP}\n@@ -0,0 +1 @@\n+a\n", [], 0,
     "creating new\n", {"new": "a\n"}),
    ("remove E", {"f": "x\ny\n", "k": "k\n"}, "--- f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n", ["-E"], 0,
     "removing f\n", {"k": "k\n"}),
    ("remove epoch E", {"f": "x\n"}, f"--- f{STAMP}\n+++ f{EPOCH}\n@@ -1 +0,0 @@\n-x\n", ["-E"], 0,
     "removing f\n", {}),
    ("empty without E", {"f": "x\n"}, "--- f\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", [], 0,
     "patching file f\n", {"f": ""}),
    ("removal must see all", {"f": "x\nmore\n"}, "--- f\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n", ["-E"], 1,
     "removing f\n", {"f": "x\nmore\n"}),
    ("reversed removal refused", {"f": "x\n"}, "--- /dev/null\n+++ f\n@@ -0,0 +1 @@\n+x\n", ["-R", "-E"], 0,
     "removing f\n", {}),
    ("applied again", {"f": "1\ntwo\n3\n"}, CHANGE, [], 1, "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("N applied", {"f": "1\ntwo\n3\n"}, CHANGE, ["-N"], 0, "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("create existing N", {"f": "a\n"}, "--- /dev/null\n+++ f\n@@ -0,0 +1 @@\n+a\n", ["-N"], 0,
     "creating f\n", {"f": "a\n"}),
    ("create existing", {"f": "other\n"}, "--- /dev/null\n+++ f\n@@ -0,0 +1 @@\n+a\n", [], 1,
     "creating f\n", {"f": "other\n"}),
    ("empty line is context", {"f": "1\n\n3\n"}, "--- f\n+++ f\n@@ -1,3 +1,3 @@\n 1\n\n-3\n+4\n", [], 0,
     "patching file f\n", {"f": "1\n\n4\n"}),
    ("no newline old", {"f": "a\nb"}, "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", [],
     0, "patching file f\n", {"f": "a\nb\n"}),
    ("no newline new", {"f": "a\nb\n"}, "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n",
     [], 0, "patching file f\n", {"f": "a\nc"}),
    ("no newline must match", {"f": "a\nb\n"},
     "--- f\n+++ f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n", [], 1, "patching file f\n",
     {"f": "a\nb\n"}),
    ("two hunks", {"f": "".join(f"{n}\n" for n in range(1, 21))},
     "--- f\n+++ f\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-20\n+twenty\n", [], 0,
     "patching file f\n", {"f": "one\n" + "".join(f"{n}\n" for n in range(2, 20)) + "twenty\n"}),
    # trailing context shorter than leading: the hunk belongs at the end
    ("end anchored", {"f": "x\ny\nx\ny\n"}, "--- f\n+++ f\n@@ -3,2 +3,2 @@\n x\n-y\n+Y\n", [], 0, "patching file f\n",
     {"f": "x\ny\nx\nY\n"}),
    ("U0 insert", {"f": "1\n2\n3\n"}, "--- f\n+++ f\n@@ -2,0 +3 @@\n+x\n", [], 0, "patching file f\n",
     {"f": "1\n2\nx\n3\n"}),
    ("junk around", {"f": ONE_TWO_THREE}, "Index: f\nsome words\n" + CHANGE + "trailer\n", [], 0,
     "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("huge header numbers", {"f": ONE_TWO_THREE},
     "--- f\n+++ f\n@@ -99999999999999999999,3 +99999999999999999999,3 @@\n 1\n-2\n+two\n 3\n", [], 0,
     "patching file f\n", {"f": "1\ntwo\n3\n"}),
    ("negative strip", {"f": ONE_TWO_THREE}, CHANGE, ["-p", "-1"], 1, "", {"f": ONE_TWO_THREE}),
    # placement: the stated line first, moved by the offset of the hunks before, then outward
    ("U0 at stated line", {"f": "x\nx\nx\nx\n"}, "--- f\n+++ f\n@@ -4 +4 @@\n-x\n+Q\n", [], 0, "patching file f\n",
     {"f": "x\nx\nx\nQ\n"}),
    ("U1 at stated line", {"f": "x\nx\nx\nx\nx\n"}, "--- f\n+++ f\n@@ -2,3 +2,3 @@\n x\n-x\n+Q\n x\n", [], 0,
     "patching file f\n", {"f": "x\nx\nQ\nx\nx\n"}),
    ("U0 insert at top", {"f": "a\nb\n"}, "--- f\n+++ f\n@@ -0,0 +1 @@\n+top\n", [], 0, "patching file f\n",
     {"f": "top\na\nb\n"}),
    ("U0 delete first line", {"f": "a\nb\nc\n"}, "--- f\n+++ f\n@@ -1 +0,0 @@\n-a\n", [], 0, "patching file f\n",
     {"f": "b\nc\n"}),
    ("offset carried", {"f": "n\nn\nx\nx\nx\nx\nx\nx\n"},
     "--- f\n+++ f\n@@ -1 +1 @@\n-x\n+A\n@@ -3 +3 @@\n-x\n+B\n", [], 0, "patching file f\n",
     {"f": "n\nn\nA\nx\nB\nx\nx\nx\n"}),
    ("nearest before", {"f": "x\ny\nz\nz\nz\nz\n"}, "--- f\n+++ f\n@@ -5 +5 @@\n-y\n+Y\n", [], 0,
     "patching file f\n", {"f": "x\nY\nz\nz\nz\nz\n"}),
    ("nearest after wins a tie", {"f": "y\nz\ny\n"}, "--- f\n+++ f\n@@ -2 +2 @@\n-y\n+Y\n", [], 0,
     "patching file f\n", {"f": "y\nz\nY\n"}),
]


@pytest.mark.parametrize("before,patch,args,status,out,after", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_patch(run, tmp_path, before, patch, args, status, out, after):
    work = tmp_path / "w"
    work.mkdir()
    write_files(work, before)
    r = run("patch", *args, stdin=patch, cwd=work)
    assert (r.status, r.out) == (status, out), r.err
    assert files_of(work) == after
    assert (r.err == "") == (status == 0), r.err


def test_patch_messages_of_failures(run, tmp_path):
    (tmp_path / "f").write_text("1\ntwo\n3\n")
    r = run("patch", stdin=CHANGE)
    assert r.err == "Possibly reversed hunk 1 at 1\nHunk 1 FAILED 1/1.\n@@ -1,3 +1,3 @@\n 1\n-2\n+two\n 3\n"
    r = run("patch", stdin="--- f\n+++ f\n@@ -0,0 +0,0 @@\n")
    assert r.status == 1 and r.err == "patch: Really? @@ -0,0 +0,0 @@\n"
    r = run("patch", "-i", "missing")
    assert r.status == 1 and r.err == "patch: can't open 'missing': No such file or directory\n"


def test_patch_file_operands(run, tmp_path):
    (tmp_path / "target").write_text(ONE_TWO_THREE)
    (tmp_path / "p").write_text(CHANGE)
    r = run("patch", "target", "p")
    assert (r.status, r.out) == (0, "patching file target\n")
    assert (tmp_path / "target").read_text() == "1\ntwo\n3\n"
    (tmp_path / "f").write_text(ONE_TWO_THREE)
    r = run("patch", "-i", "p")
    assert (r.status, (tmp_path / "f").read_text()) == (0, "1\ntwo\n3\n")


def test_patch_keeps_mode(run, tmp_path):
    (tmp_path / "f").write_text(ONE_TWO_THREE)
    os.chmod(tmp_path / "f", 0o750)
    run("patch", stdin=CHANGE)
    assert os.stat(tmp_path / "f").st_mode & 0o7777 == 0o750


def test_patch_failed_hunk_leaves_file_and_next_file_applies(run, tmp_path):
    body = "".join(f"{n}\n" for n in range(1, 21))
    (tmp_path / "bad").write_text(body)
    (tmp_path / "good").write_text(ONE_TWO_THREE)
    before = (tmp_path / "bad").read_bytes()
    patch = ("--- bad\n+++ bad\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"
             "@@ -10,3 +10,3 @@\n 10\n-not there\n+x\n 12\n"
             "@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-20\n+twenty\n" + CHANGE.replace(" f\n", " good\n"))
    r = run("patch", stdin=patch)
    assert r.status == 1
    assert r.err == "Hunk 2 FAILED 10/10.\n@@ -10,3 +10,3 @@\n 10\n-not there\n+x\n 12\n"
    assert r.out == "patching file bad\npatching file good\n"
    assert (tmp_path / "bad").read_bytes() == before
    assert (tmp_path / "good").read_text() == "1\ntwo\n3\n"
    assert sorted(os.listdir(tmp_path)) == ["bad", "good"]


def hostile_setup(root):
    """outside/ holds files a patch must not touch; work/ is where patch runs."""
    outside, work = root / "outside", root / "work"
    write_files(outside, {"victim": "1\n2\n3\n", "sub/victim": "1\n2\n3\n"})
    write_files(work, {"safe": ONE_TWO_THREE})
    (work / "linkdir").symlink_to(outside)
    (work / "linkfile").symlink_to(outside / "victim")
    (work / "dangling").symlink_to(outside / "created")
    return outside, work


HOSTILE_NAMES = ["/OUTSIDE/victim", "../outside/victim", "linkdir/victim", "linkfile", "sub/../../outside/victim",
                 "linkdir/sub/victim"]
KINDS = {
    "change": lambda n: f"--- {n}\n+++ {n}\n@@ -1,3 +1,3 @@\n 1\n-2\n+evil\n 3\n",
    "create": lambda n: f"--- /dev/null\n+++ {n}\n@@ -0,0 +1 @@\n+evil\n",
    "remove": lambda n: f"--- {n}\n+++ /dev/null\n@@ -1,3 +0,0 @@\n-1\n-2\n-3\n",
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("name", HOSTILE_NAMES + ["dangling", "linkdir/created", "../outside/created"])
def test_patch_hostile_names(run, tmp_path, kind, name):
    outside, work = hostile_setup(tmp_path)
    name = name.replace("/OUTSIDE", str(outside))
    before_outside = files_of(outside)
    patch = KINDS[kind](name) + CHANGE.replace(" f\n", " safe\n")
    r = run("patch", "-E", stdin=patch, cwd=work)
    assert r.status == 1, r.out + r.err
    assert files_of(outside) == before_outside
    assert (work / "safe").read_text() == "1\ntwo\n3\n"
    assert "refusing" in r.err
    assert sorted(os.listdir(work)) == ["dangling", "linkdir", "linkfile", "safe"]


def random_text(rng):
    n = rng.choice([0, 1, 3, 10, 40, 120])
    text = "".join(rng.choice(["a\n", "b\n", "c\n", "\n", "d d\n", f"{rng.randint(0, 9)}\n"])
                   for _ in range(rng.randint(0, n)))
    if text and rng.random() < 0.3:
        text = text[:-1]
    return text


@need_gnu
@pytest.mark.parametrize("maker", ["gnu", "korvane"])
@pytest.mark.parametrize("seed", range(4))
def test_patch_random_pairs(run, tmp_path, maker, seed):
    rng = random.Random(seed * 31 + len(maker))
    for _ in range(50):
        old, new = random_text(rng), random_text(rng)
        (tmp_path / "a").write_text(old)
        (tmp_path / "b").write_text(new)
        if maker == "gnu":
            diff = subprocess.run([GNU_DIFF, "-u", "a", "b"], capture_output=True, cwd=tmp_path).stdout
        else:
            diff = run("diff", "-u", "a", "b").out_bytes
        r = run("patch", "a", stdin=diff)
        assert r.status == 0, (diff, r.err)
        assert (tmp_path / "a").read_text() == new
        r = run("patch", "-R", "a", stdin=diff)
        assert r.status == 0 and (tmp_path / "a").read_text() == old


def random_tree(rng, root):
    root.mkdir(parents=True)
    files = {}
    for _ in range(rng.randint(0, 8)):
        d = rng.choice(["", "x/", "x/y/", "z/", "w/v/"])
        # an empty file cannot be told from a missing one by -N
        files[d + rng.choice("pqrs")] = random_text(rng) or "only\n"
    write_files(root, files)
    for d in rng.sample(["x", "z", "e"], rng.randint(0, 2)):
        (root / d).mkdir(exist_ok=True)
    return files


@need_gnu
@pytest.mark.parametrize("maker,applier", [("korvane", "gnu"), ("gnu", "korvane"), ("korvane", "korvane")])
def test_patch_trees(run, tmp_path, maker, applier):
    rng = random.Random(len(maker) * 7 + len(applier))
    for k in range(12):
        base = tmp_path / str(k)
        old = random_tree(rng, base / "old")
        new = random_tree(rng, base / "new")
        if maker == "gnu":
            diff = subprocess.run([GNU_DIFF, "-ruN", "old", "new"], capture_output=True, cwd=base).stdout
        else:
            diff = run("diff", "-ruN", "old", "new", cwd=base).out_bytes
        shutil.copytree(base / "old", base / "work", symlinks=True, dirs_exist_ok=True)
        if applier == "gnu":
            r = subprocess.run([GNU_PATCH, "-s", "-p1", "-E"], input=diff, capture_output=True, cwd=base / "work")
            status, err = r.returncode, r.stderr
        else:
            r = run("patch", "-p1", "-E", stdin=diff, cwd=base / "work")
            status, err = r.status, r.err
        assert status == 0, (diff, err)
        assert files_of(base / "work") == new, diff
        assert files_of(base / "old") == old


def limit_file_size():
    import resource
    import signal
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))


def test_patch_fatal_write_error_removes_temporary_file(run, tmp_path):
    body = "".join(f"line {n}\n" for n in range(1, 200))
    (tmp_path / "f").write_text(body)
    patch = "--- f\n+++ f\n@@ -1,3 +1,3 @@\n line 1\n-line 2\n+two\n line 3\n"
    r = run("patch", stdin=patch, preexec_fn=limit_file_size)
    assert r.status == 1 and "write" in r.err
    assert (tmp_path / "f").read_text() == body
    assert os.listdir(tmp_path) == ["f"]


def repetitive_text(rng):
    """Few distinct lines, so that a hunk without context matches in many places."""
    n = rng.choice([0, 1, 2, 5, 12, 30])
    return "".join(rng.choice(["x\n", "x\n", "x\n", "y\n", "\n"]) for _ in range(n))


def mutated(rng, text):
    lines = text.splitlines(keepends=True)
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(lines))
        what = rng.random()
        if what < 0.35 and at < len(lines):
            del lines[at]
        elif what < 0.7:
            lines.insert(at, rng.choice(["x\n", "Q\n", "y\n"]))
        elif at < len(lines):
            lines[at] = rng.choice(["Q\n", "x\n"])
    return "".join(lines)


@need_gnu
@pytest.mark.parametrize("context", [0, 1, 3])
def test_patch_places_hunks_as_gnu_patch(run, tmp_path, context):
    rng = random.Random(context)
    ours, gnus = tmp_path / "ours", tmp_path / "gnu"
    ours.mkdir()
    gnus.mkdir()
    for i in range(150):
        old = repetitive_text(rng)
        new = mutated(rng, old)
        if old == new:
            continue
        (tmp_path / "a").write_text(old)
        (tmp_path / "b").write_text(new)
        diff = subprocess.run([GNU_DIFF, f"-U{context}", "a", "b"], capture_output=True, cwd=tmp_path).stdout
        (ours / "a").write_text(old)
        (gnus / "a").write_text(old)
        r = run("patch", "a", stdin=diff, cwd=ours)
        g = subprocess.run([GNU_PATCH, "-s", "--no-backup-if-mismatch", "-r", "-", "a"], input=diff,
                           capture_output=True, cwd=gnus)
        case = (i, old, new, diff.decode())
        assert (r.status, (ours / "a").read_text()) == (g.returncode, (gnus / "a").read_text()), case
        assert r.status == 0, case
