"""chmod, touch, mkfifo, mknod, readlink, realpath, fsync and sync.

Differential against the distribution's coreutils (LC_ALL=C, TZ=UTC): the same command on two
copies of one fixture tree must give the same status, output and resulting tree (a find
listing of type, mode, links, size, link target, owners, modification time, device numbers).

Where these tools deliberately differ from coreutils, the cases are checked on their own:
- chmod -v/-c print "mode of '%s' changed to %04o (%s)";
- chmod -R on a symbolic link operand changes the link's target and does not descend into it;
- touch -a/-m set both times, and -r takes both times from the reference's modification time;
- readlink -f and realpath of a missing name fail (coreutils accepts a missing last part);
- readlink -v words its message "cannot read link: not a symlink";
- sync ignores its operands;
- a mode's who-part limits every bit ("o+t" sets nothing) and empty clauses are skipped
  ("u=rw," and "" parse).
"""
import os
import stat
import subprocess
import time

import pytest

from kvtest import run_process

ENV = {"TZ": "UTC"}
COREUTILS = "/usr/bin"


def umask022():
    os.umask(0o022)


def make_tree(root):
    """f 0644, x 0755, s 4755, d/{sub/g, link -> ../f, dangling -> nowhere}, dlink -> d."""
    root.mkdir()
    (root / "f").write_text("file\n")
    (root / "x").write_text("#!/bin/sh\n")
    (root / "s").write_text("set-id\n")
    (root / "d" / "sub").mkdir(parents=True)
    (root / "d" / "sub" / "g").write_text("g\n")
    (root / "d" / "link").symlink_to("../f")
    (root / "d" / "dangling").symlink_to("nowhere")
    (root / "dlink").symlink_to("d")
    for name, mode in [("f", 0o644), ("x", 0o755), ("s", 0o4755), ("d", 0o755),
                       ("d/sub", 0o750), ("d/sub/g", 0o640)]:
        os.chmod(root / name, mode)
    for name in ["f", "x", "s", "d/sub/g"]:
        os.utime(root / name, (1000000000, 1000000000))
    return root


def listing(root):
    """One entry per name; a time of the last day shows as "now" (set by the run itself)."""
    out = subprocess.run(["find", ".", "-printf", "%p\\0%y %m %n %s %U %G\\0%l\\0"], cwd=root,
                         capture_output=True, check=True).stdout.split(b"\0")[:-1]
    recent = time.time() - 86400
    lines = []
    for i in range(0, len(out), 3):
        name, fields, target = out[i:i + 3]
        st = os.lstat(os.path.join(os.fsencode(root), name))
        line = [name, fields, target]
        for t in (st.st_mtime_ns, st.st_atime_ns):
            line.append("now" if t / 1e9 > recent else t)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            line.append((os.major(st.st_rdev), os.minor(st.st_rdev)))
        lines.append(line)
    return sorted(lines)


def peer(tool, *args, cwd):
    proc = subprocess.run([f"{COREUTILS}/{tool}", *map(str, args)], cwd=cwd, capture_output=True,
                          env={"PATH": "/usr/bin:/bin", "LC_ALL": "C", **ENV}, preexec_fn=umask022)
    return proc.returncode, proc.stdout.decode()


def differential(run, tmp_path, tool, args, compare_out=True):
    ours = make_tree(tmp_path / "ours")
    theirs = make_tree(tmp_path / "theirs")
    r = run(tool, *args, cwd=ours, env=ENV, preexec_fn=umask022)
    status, out = peer(tool, *args, cwd=theirs)
    assert r.status == status, r.err
    if compare_out:
        assert r.out == out
    assert listing(ours) == listing(theirs)
    return r


CHMOD_CASES = [
    ["644", "x"],
    ["-w", "f"],                      # a mode that looks like an option; the umask applies
    ["-x", "x", "s"],
    ["a-w", "f", "x"],
    ["u+s,g+x", "f"],
    ["u=rwx,g=u,o=", "f"],
    ["=r", "f"],
    ["+t", "d"],
    ["-R", "go-rx", "d"],             # links below the top are left alone, dangling too
    ["-R", "a+X", "d", "f"],
    ["-R", "-w", "d"],
    ["-f", "700", "f"],
    ["755", "d/link"],                # a link operand changes its target
    ["0", "f", "missing"],            # a missing name fails, the rest goes on
    ["--", "600", "f"],
]


@pytest.mark.parametrize("args", CHMOD_CASES, ids=lambda a: " ".join(a))
def test_chmod_against_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "chmod", args, compare_out=True)


def test_chmod_reports(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("chmod", "-v", "644", "f", cwd=root)
    assert (r.status, r.out) == (0, "mode of 'f' changed to 0644 (rw-r--r--)\n")
    r = run("chmod", "-c", "644", "f", cwd=root)
    assert (r.status, r.out) == (0, "")
    r = run("chmod", "-c", "-R", "u+s,o-r", "d", cwd=root)
    assert r.status == 0
    assert sorted(r.out.splitlines()) == [
        "mode of 'd' changed to 4751 (rwsr-x--x)",
        "mode of 'd/sub' changed to 4750 (rwsr-x---)",
        "mode of 'd/sub/g' changed to 4640 (rwSr-----)",
    ]
    r = run("chmod", "600", "missing", "f", cwd=root)
    assert (r.status, r.err) == (1, "chmod: missing: No such file or directory\n")
    assert stat.S_IMODE(os.stat(root / "f").st_mode) == 0o600
    r = run("chmod", "-f", "600", "missing", cwd=root)
    assert (r.status, r.err) == (1, "")


def test_chmod_mode_text_differences(run, tmp_path):
    # the who-part limits every bit, the sticky one too; empty clauses are skipped
    root = make_tree(tmp_path / "t")
    for mode, result in [("o+t", 0o755), ("a+t", 0o1755), ("u=rw,,", 0o1655)]:
        r = run("chmod", mode, "d", cwd=root)
        assert (r.status, r.err) == (0, "")
        assert stat.S_IMODE(os.stat(root / "d").st_mode) == result
    r = run("mkfifo", "-m", "", "p", cwd=root)
    assert (r.status, r.err) == (0, "")
    assert stat.S_IMODE(os.stat(root / "p").st_mode) == 0o666


def test_chmod_recursive_link_operand_is_not_descended(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("chmod", "-R", "700", "dlink", cwd=root)
    assert (r.status, r.err) == (0, "")
    assert stat.S_IMODE(os.stat(root / "d").st_mode) == 0o700
    assert stat.S_IMODE(os.stat(root / "d" / "sub").st_mode) == 0o750
    assert stat.S_IMODE(os.stat(root / "d" / "sub" / "g").st_mode) == 0o640


@pytest.mark.parametrize("mode", ["zz", "u+q", "8", "u", "07777777", "17777", "u+r,g"])
def test_chmod_invalid_mode_changes_nothing(run, tmp_path, mode):
    root = make_tree(tmp_path / "t")
    before = listing(root)
    r = run("chmod", "-R", mode, "f", "d", "missing", cwd=root)
    assert (r.status, r.out, r.err) == (1, "", f"chmod: invalid mode '{mode}'\n")
    assert listing(root) == before


TOUCH_CASES = [
    ["-t", "200501020304", "new"],            # no seconds: the start of the minute
    ["-t", "200501020304.05", "f"],
    ["-t", "0501020304", "f"],
    ["-t", "01020304", "f", "new"],
    ["-d", "2005-01-02 03:04", "f"],
    ["-d", "2005-01-02 03:04:59", "f"],
    ["-d", "@1104634440", "f"],
    ["-c", "missing"],
    ["-c", "-t", "200501020304", "f", "missing"],
    ["-r", "f", "new", "x"],
    ["--reference=f", "new"],
    ["--no-create", "missing"],
    ["--date=2005-01-02 03:04", "f"],
    ["-t", "200501020304", "d/nodir/new", "f"],   # one name fails, the others are still done
]


@pytest.mark.parametrize("args", TOUCH_CASES, ids=lambda a: " ".join(a))
def test_touch_against_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "touch", args, compare_out=True)


def times(path):
    st = os.stat(path)
    return st.st_atime_ns, st.st_mtime_ns


def test_touch_times(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("touch", "-m", "-t", "200501020304", "f", cwd=root, env=ENV)
    assert (r.status, r.err) == (0, "")
    assert times(root / "f") == (1104635040 * 10**9, 1104635040 * 10**9)  # atime too
    r = run("touch", "-a", "-d", "2005-01-02 03:04", "x", cwd=root, env=ENV)
    assert times(root / "x") == (1104635040 * 10**9, 1104635040 * 10**9)
    os.utime(root / "s", ns=(5 * 10**9 + 7, 1000000123456789))
    r = run("touch", "-r", "s", "new", cwd=root)
    assert r.status == 0
    assert times(root / "new") == (5 * 10**9 + 7, 1000000123456789)
    before = os.stat(root / "f").st_mtime
    r = run("touch", "f", cwd=root)
    assert r.status == 0 and os.stat(root / "f").st_mtime > before + 10**8
    # -d and -t write one place: the one given last counts
    r = run("touch", "-d", "2001-01-01 00:00", "-t", "200501020304", "f", cwd=root, env=ENV)
    assert times(root / "f")[1] == 1104635040 * 10**9


def test_touch_failures(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("touch", "-t", "2005x", "f", cwd=root)
    assert (r.status, r.err) == (1, "touch: invalid date '2005x'\n")
    r = run("touch", "-r", "missing", "new", cwd=root)
    assert r.status == 1 and r.err.startswith("touch: ") and "missing" in r.err
    assert not (root / "new").exists()
    r = run("touch", "d/nodir/new", "f", cwd=root)
    assert (r.status, r.err) == (1, "touch: d/nodir/new: No such file or directory\n")


MKFIFO_CASES = [
    ["p", "q"],
    ["-m", "600", "p"],
    ["-m", "u=rw,go=", "p"],
    ["-m", "a+x", "p"],          # applied to 0666, the umask no longer counts
    ["-m", "0640", "p"],
    ["f", "p"],                  # an existing name fails, the other is made
]


@pytest.mark.parametrize("args", MKFIFO_CASES, ids=lambda a: " ".join(a))
def test_mkfifo_against_coreutils(run, tmp_path, args):
    differential(run, tmp_path, "mkfifo", args, compare_out=True)


MKNOD_CASES = [
    ["n", "p"],
    ["-m", "600", "n", "c", "1", "3"],
    ["n", "b", "7", "0"],
    ["-m", "640", "n", "u", "1", "5"],
    ["n", "c", "4095", "1048575"],
    ["-m", "go-r", "n", "p"],
]


@pytest.mark.parametrize("args", MKNOD_CASES, ids=lambda a: " ".join(a))
def test_mknod_against_coreutils(run, tmp_path, args):
    if os.geteuid() != 0 and args[-1] != "p":
        pytest.skip("device nodes need root")
    differential(run, tmp_path, "mknod", args, compare_out=True)


@pytest.mark.parametrize("tool,args,err", [
    ("mkfifo", ["-m", "bad", "p", "q"], "mkfifo: invalid mode 'bad'\n"),
    ("mkfifo", ["-m", "0999", "p"], "mkfifo: invalid mode '0999'\n"),
    ("mknod", ["-m", "u+z", "n", "p"], "mknod: invalid mode 'u+z'\n"),
    ("mknod", ["-m", "9", "n", "c", "1", "3"], "mknod: invalid mode '9'\n"),
])
def test_special_files_invalid_mode_makes_nothing(run, tmp_path, tool, args, err):
    root = make_tree(tmp_path / "t")
    before = listing(root)
    r = run(tool, *args, cwd=root)
    assert (r.status, r.out, r.err) == (1, "", err)
    assert listing(root) == before


@pytest.mark.parametrize("args", [["n"], ["n", "c", "1"], ["n", "p", "1", "2"], ["n", "x"],
                                  ["n", "b", "1", "2", "3"]])
def test_mknod_usage(run, tmp_path, args):
    r = run("mknod", *args)
    assert r.status == 1 and "Usage: mknod" in r.err
    assert not (tmp_path / "n").exists()


def test_mknod_failures(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("mknod", "n", "c", "4096", "0", cwd=root)
    assert r.status == 1 and "4096" in r.err and not (root / "n").exists()
    r = run("mknod", "n", "c", "1", "1048576", cwd=root)
    assert r.status == 1 and not (root / "n").exists()
    r = run("mknod", "f", "p", cwd=root)
    assert (r.status, r.err) == (1, "mknod: f: File exists\n")


READLINK_CASES = [
    ["d/link"],
    ["dlink"],
    ["d/dangling"],
    ["f"],                       # not a link: nothing, status 1, silent
    ["missing"],
    ["-n", "d/link"],
    ["-f", "d/link"],
    ["-f", "dlink/sub/../sub/g"],
    ["-f", "."],
    ["-fn", "dlink"],
    ["-s", "d/link"],
    ["-q", "f"],
]


@pytest.mark.parametrize("args", READLINK_CASES, ids=lambda a: " ".join(a))
def test_readlink_against_coreutils(run, tmp_path, args):
    r = differential(run, tmp_path, "readlink", args, compare_out=False)
    _, out = peer("readlink", *args, cwd=tmp_path / "theirs")
    assert r.out == out.replace(str(tmp_path / "theirs"), str(tmp_path / "ours"))
    assert r.err == ""


def test_readlink_differences(run, tmp_path):
    root = make_tree(tmp_path / "t")
    for args in (["-f", "d/dangling"], ["-f", "missing"]):
        r = run("readlink", *args, cwd=root)
        assert (r.status, r.out, r.err) == (1, "", "")
    r = run("readlink", "-v", "f", cwd=root)
    assert (r.status, r.out, r.err) == (1, "", "readlink: f: cannot read link: not a symlink\n")
    r = run("readlink", "-v", "missing", cwd=root)
    assert (r.status, r.err) == (1, "readlink: missing: cannot read link: No such file or directory\n")
    r = run("readlink", "d/link", "f", cwd=root)
    assert r.status == 1 and "Usage:" in r.err


def test_realpath(run, tmp_path):
    root = make_tree(tmp_path / "t")
    args = ["d/link", "dlink", "dlink/sub/..", ".", "/", "//tmp/", str(root / "x")]
    r = run("realpath", *args, cwd=root)
    status, out = peer("realpath", *args, cwd=root)
    assert (r.status, r.out, r.err) == (status, out, "")
    # a missing name fails here (coreutils would print it); the others are still printed
    r = run("realpath", "missing", "f", "d/dangling", cwd=root)
    assert r.status == 1
    assert r.out == f"{root / 'f'}\n"
    assert r.err == ("realpath: missing: No such file or directory\n"
                     "realpath: d/dangling: No such file or directory\n")


def test_fsync(run, tmp_path):
    root = make_tree(tmp_path / "t")
    r = run("fsync", "f", "d", "-d", "x", cwd=root)
    assert (r.status, r.out, r.err) == (0, "", "")
    r = run("fsync", "missing", "f", cwd=root)
    assert (r.status, r.err) == (1, "fsync: can't open 'missing': No such file or directory\n")
    # a character device that cannot be flushed
    r = run("fsync", "/dev/null", cwd=root)
    assert (r.status, r.err) == (1, "fsync: /dev/null: Invalid argument\n")


def test_fsync_of_a_file_the_user_does_not_own(run_as_user, open_tmp_path):
    f = open_tmp_path / "rootfile"
    f.write_text("data\n")
    os.chmod(f, 0o644)
    assert os.stat(f).st_uid == 0
    r = run_as_user("fsync", "rootfile")
    assert (r.status, r.err) == (0, "")
    r = run_as_user("fsync", "-d", "rootfile")
    assert (r.status, r.err) == (0, "")
    os.chmod(f, 0o600)
    r = run_as_user("fsync", "rootfile")
    assert (r.status, r.err) == (1, "fsync: can't open 'rootfile': Permission denied\n")


def test_sync(run, tmp_path):
    r = run("sync")
    assert (r.status, r.out, r.err) == (0, "", "")
    r = run("sync", "a", "b")
    assert (r.status, r.out, r.err) == (0, "", "sync: ignoring all arguments\n")


def test_names_with_every_byte(run, tmp_path):
    """Names holding every byte 1 to 255 but '/', through chmod -R, touch, mkfifo and readlink."""
    low = bytes(b for b in range(1, 128) if b != ord("/"))
    high = bytes(range(128, 256))
    results = []
    for side in ("ours", "theirs"):
        root = tmp_path / side
        d = os.path.join(os.fsencode(root), b"d")
        os.makedirs(d)
        for name in (low, high):
            with open(os.path.join(d, name), "wb") as f:
                f.write(name)
            os.symlink(name, os.path.join(d, b"L" + name[:100]))
        fifo = os.fsdecode(b"d/P" + high[:50])
        steps = [("chmod", ["-R", "u=rwx,go=", "d"]),
                 ("touch", ["-t", "200501020304", os.fsdecode(b"d/" + low), os.fsdecode(b"d/N" + high)]),
                 ("mkfifo", [fifo]),
                 ("readlink", [os.fsdecode(b"d/L" + high[:100])]),
                 ("realpath", [os.fsdecode(b"d/L" + low[:100])])]
        outs = []
        for tool, args in steps:
            if side == "ours":
                r = run(tool, *args, cwd=root, env=ENV, preexec_fn=umask022)
                outs.append((r.status, r.out_bytes.replace(os.fsencode(root), b"ROOT"), r.err))
            else:
                p = subprocess.run([f"{COREUTILS}/{tool}", *args], cwd=root, capture_output=True,
                                   env={"LC_ALL": "C", **ENV}, preexec_fn=umask022)
                outs.append((p.returncode, p.stdout.replace(os.fsencode(root), b"ROOT"), ""))
        results.append((outs, listing(root)))
    assert results[0] == results[1]
    assert results[0][0][3][1] == high + b"\n"
    assert results[0][0][4][1] == b"ROOT/d/" + low + b"\n"
    assert all(status == 0 for status, _, _ in results[0][0])


# touch -d with a fraction of a second, as coreutils takes it
FRACTION_DATES = ["2024-01-02 03:04:05.123456789", "2024-01-02 03:04:05.5", "2024-01-02 03:04:05",
                  "2024-01-02 03:04:05.1234567891", "2024-01-02 03:04:05.", "2024-01-02 03:04:05.x",
                  "2024-01-02 03:04"]


@pytest.mark.parametrize("date", FRACTION_DATES)
def test_touch_date_with_a_fraction_as_coreutils(run, tmp_path, date):
    env = {"TZ": "UTC", "LC_ALL": "C"}
    r = run("touch", "-d", date, "ours", env=env)
    g = run_process(["/usr/bin/touch", "-d", date, "gnu"], cwd=tmp_path, env=env)
    assert r.status == g.status
    if r.status == 0:
        assert times(tmp_path / "ours") == times(tmp_path / "gnu")
    else:
        assert r.err == f"touch: invalid date '{date}'\n" and not (tmp_path / "ours").exists()
