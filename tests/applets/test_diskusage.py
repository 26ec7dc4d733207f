"""stat, df and du, differential against the distribution's coreutils (LC_ALL=C, TZ=UTC) where
they agree, and against their own rules where they deliberately differ:
- stat's %N quotes only a link ("'l' -> 'f'"), times carry zero nanoseconds and no zone, -t has
  no birth-time field and the default format no Birth line;
- df's columns are fixed printf widths, percent rounds to nearest, -m rounds to nearest;
- du -h keeps one decimal at every size; du keeps one hard-link table per operand."""
import os
import shutil
import socket
import subprocess
import time

import pytest

ENV = {"LC_ALL": "C", "TZ": "UTC", "PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}


def gnu(*args, cwd):
    return subprocess.run(list(args), capture_output=True, cwd=cwd, env=ENV)


@pytest.fixture
def tree(tmp_path):
    """d/{f (3 bytes), empty, big (64 KiB), sub/{g, hard (link of f)}, lf -> f, ld -> sub,
    dangling -> nowhere, fifo, sock}; top-level link dl -> d."""
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "f").write_text("abc")
    (d / "empty").write_text("")
    (d / "big").write_bytes(b"x" * 65536)
    (d / "sub" / "g").write_bytes(b"y" * 5000)
    os.link(d / "f", d / "sub" / "hard")
    (d / "lf").symlink_to("f")
    (d / "ld").symlink_to("sub")
    (d / "dangling").symlink_to("nowhere")
    os.mkfifo(d / "fifo")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(d / "sock"))
    s.close()
    os.chmod(d / "big", 0o4755)
    os.chmod(d / "sub", 0o1777)
    (tmp_path / "dl").symlink_to("d")
    return tmp_path


SAME_DIRECTIVES = "%n|%s|%b|%B|%f|%a|%A|%F|%u|%U|%g|%G|%h|%i|%d|%D|%o|%X|%Y|%Z|%t|%T"
NAMES = ["d/f", "d/empty", "d/big", "d/sub", "d/lf", "d/dangling", "d/fifo", "d/sock", "/dev/null",
         "/dev/loop-control"]


@pytest.mark.parametrize("opts", [[], ["-L"]])
def test_stat_directives_match_coreutils(run, tree, opts):
    names = [n for n in NAMES if os.path.lexists(n if n.startswith("/") else tree / n)]
    if opts == ["-L"]:
        names.remove("d/dangling")
    # Other tests write to /dev/null and make loop devices meanwhile: the devices' times move.
    files = [n for n in names if not n.startswith("/dev/")]
    devices = [n for n in names if n.startswith("/dev/")]
    timeless = SAME_DIRECTIVES.replace("|%X|%Y|%Z", "")
    for group, directives in ((files, SAME_DIRECTIVES), (devices, timeless)):
        ours = run("stat", *opts, "-c", directives, *group, env=ENV)
        theirs = gnu("stat", *opts, "-c", directives, *group, cwd=tree)
        assert ours.status == theirs.returncode == 0
        assert ours.out_bytes == theirs.stdout


@pytest.mark.parametrize("fmt, expected", [
    ("%s%%%n", "3%d/f\n"),
    ("x%", "x%"),  # a lone '%' at the end: no newline
    ("[%-6s][%6s][%06s]", "[3     ][     3][000003]"  "\n"),
    ("%N", "d/f\n"),
    ("%q%", "q%"),  # unknown directive letter prints itself
    ("%x|%y", None),
])
def test_stat_format_language(run, tree, fmt, expected):
    r = run("stat", "-c", fmt, "d/f", env=ENV)
    assert r.status == 0
    if expected is None:
        mtime = os.stat(tree / "d/f").st_mtime
        text = time.strftime("%Y-%m-%d %H:%M:%S.000000000", time.gmtime(int(mtime)))
        assert r.out.endswith("|" + text + "\n")
    else:
        assert r.out == expected


def test_stat_link_name_and_follow(run, tree):
    r = run("stat", "-c", "%N", "d/lf", env=ENV)
    assert r.out == "'d/lf' -> 'f'\n"
    r = run("stat", "d/lf", env=ENV)
    assert r.out.startswith("  File: 'd/lf' -> 'f'\n") and "symbolic link" in r.out
    r = run("stat", "-L", "d/lf", env=ENV)
    assert r.out.startswith("  File: d/lf\n") and "regular file" in r.out


def test_stat_default_and_terse_formats(run, tree):
    st = os.lstat(tree / "d/big")
    r = run("stat", "d/big", env=ENV)
    lines = r.out.split("\n")
    assert lines[1] == f"  Size: {st.st_size:<10}\tBlocks: {st.st_blocks:<10} IO Block: {st.st_blksize:<6} regular file"
    assert lines[2] == f"Device: {st.st_dev:x}h/{st.st_dev}d\tInode: {st.st_ino:<10}  Links: 1"
    assert lines[3] == "Access: (4755/-rwsr-xr-x)  Uid: (    0/    root)   Gid: (    0/    root)"
    assert lines[4].startswith("Access: ") and lines[4].endswith(".000000000")
    assert r.out.endswith(".000000000\n\n")  # the format's own newline, then puts'
    r = run("stat", "/dev/null", env=ENV)
    assert "  Links: 1     Device type: 1,3\n" in r.out and "character special file" in r.out
    # coreutils' terse line has a birth time before the I/O block size; ours has not.
    ours = run("stat", "-t", "d/f", "d/sub", env=ENV).out.splitlines()
    theirs = gnu("stat", "-t", "d/f", "d/sub", cwd=tree).stdout.decode().splitlines()
    assert [o.split() for o in ours] == [t.split()[:14] + t.split()[15:] for t in theirs]
    assert all(len(o.split()) == 15 for o in ours)


def test_stat_errors_continue(run, tree):
    r = run("stat", "-c", "%n", "missing", "d/f", env=ENV)
    assert r.status == 1 and r.out == "d/f\n"
    assert r.err == "stat: can't stat 'missing': No such file or directory\n"
    r = run("stat", "-f", "-c", "%n", "missing", env=ENV)
    assert r.status == 1
    assert r.err == "stat: can't read file system information for 'missing': No such file or directory\n"
    assert run("stat", env=ENV).status != 0


def test_stat_filesystem(run, tree):
    fmt = "%n %l %s %S %c %t %T"
    r = run("stat", "-f", "-c", fmt, "/proc", "/dev/shm", env=ENV)
    theirs = gnu("stat", "-f", "-c", fmt, "/proc", "/dev/shm", cwd=tree)
    assert r.status == 0 and r.out_bytes == theirs.stdout
    r = run("stat", "-f", "/dev/shm", env=ENV)
    assert r.out.startswith('  File: "/dev/shm"\n    ID: ')
    assert "Type: tmpfs\n" in r.out
    assert run("stat", "-f", "-c", "%T", "/sys", env=ENV).out == "sysfs\n"
    assert run("stat", "-f", "-c", "%T", "/sys/fs/cgroup", env=ENV).out in ("tmpfs\n", "UNKNOWN\n")
    r = run("stat", "-f", "-t", "/proc", env=ENV)
    assert r.out.startswith("/proc ") and r.out.endswith("\n\n") and len(r.out.split()) == 10


# ---- du ----

def du_lines(text):
    return sorted(text.splitlines())


@pytest.mark.parametrize("args", [
    [], ["-a"], ["-s"], ["-c"], ["-d", "1"], ["-d", "0"], ["-l"], ["-k"], ["-a", "-L"],
    ["-a", "-H"], ["-s", "-H"], ["-sc"], ["-a", "-l"],
])
@pytest.mark.parametrize("operands", [["d"], ["dl"], ["d/sub", "d/big"], []])
def test_du_matches_coreutils(run, tree, args, operands):
    cwd = tree / "d" if not operands else tree
    ours = run("du", *args, *operands, env=ENV, cwd=cwd)
    theirs = gnu("du", *args, *operands, cwd=cwd)
    assert ours.status == theirs.returncode  # -L meets the dangling link: 1 for both
    assert du_lines(ours.out) == du_lines(theirs.stdout.decode())


def test_du_per_operand_link_table_and_units(run, tree):
    f_kib = os.stat(tree / "d/f").st_blocks // 2
    # The hard link in d/sub is counted again for its own operand.
    r = run("du", "-s", "d/f", "d/sub/hard", env=ENV)
    assert r.out == f"{f_kib}\td/f\n{f_kib}\td/sub/hard\n"
    r = run("du", "-sc", "d/f", "d/f", env=ENV)
    assert r.out.splitlines()[-1] == f"{2 * f_kib}\ttotal"
    blocks = os.stat(tree / "d/big").st_blocks
    r = run("du", "-m", "d/big", env=ENV)
    assert r.out == f"{(blocks * 512 + 524288) // 1048576}\td/big\n"
    r = run("du", "-h", "d/big", env=ENV)
    kib = blocks * 512 / 1024
    assert r.out == f"{kib:.1f}K\td/big\n"  # "64.0K": one decimal at every size
    r = run("du", "d/big", env={**ENV, "POSIXLY_CORRECT": "1"})
    assert r.out == f"{blocks}\td/big\n"
    r = run("du", "-k", "d/big", env={**ENV, "POSIXLY_CORRECT": "1"})
    assert r.out == f"{blocks // 2}\td/big\n"


def test_du_errors_do_not_stop(run, tree):
    r = run("du", "-s", "missing", "d/f", env=ENV)
    assert r.status == 1
    assert r.err == "du: missing: No such file or directory\n"
    assert r.out.endswith("\td/f\n")


# ---- df and du -x on real mounts in a private mount namespace ----

def in_namespace(tmp_path, script):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private mount namespace")
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-euc", script],
                       capture_output=True, cwd=tmp_path, env=ENV, timeout=60)
    if r.returncode == 99:
        pytest.skip("cannot mount tmpfs here: " + r.stderr.decode())
    return r


@pytest.fixture
def df_runs(tmp_path, link_dir):
    k = link_dir / "df"
    script = f"""
mkdir -p m
mount -t tmpfs -o size=1m,nr_inodes=100 averyveryverylongdevicename m || exit 99
for i in 1 2 3; do head -c 65536 /dev/zero > m/f$i; done
run() {{ echo "== $*"; "$@" 2>&1 || echo "status $?"; }}
run {k} m
run {k} -i m
run {k} -P m
run {k} -B 4096 m
run {k} -P -B 4096 m/f1
run {k} -h m
run {k} -m m
run {k} -i -h m
run env POSIXLY_CORRECT=1 {k} m
run env POSIXLY_CORRECT=1 {k} -k m
run {k} m nowhere
run /usr/bin/df -k m
run /usr/bin/df -i m
echo "== all"; {k} | grep -c averyveryverylongdevicename || true
echo "== zero"; {k} | grep -c '^proc ' || true
echo "== zero -a"; {k} -a | grep -c '^proc ' || true
echo "== rootfs"; {k} -a | grep -c '^rootfs ' || true
"""
    r = in_namespace(tmp_path, script)
    assert r.returncode == 0, r.stderr
    runs = {}
    for block in r.stdout.decode().split("== ")[1:]:
        head, _, body = block.partition("\n")
        runs[head.replace(str(k), "df")] = body.replace(f"{tmp_path}/", "")
    return runs


HEAD = "Filesystem           {:<15}Used Available {} Mounted on\n"
DEV = "averyveryverylongdevicename"


def df_row(total, used, avail, pct, wrap=True):
    lead = DEV + ("\n" + " " * 20 if wrap else "")
    return f"{lead} {total:>9} {used:>9} {avail:>9} {pct:>3}% m\n"


@pytest.mark.parametrize("command, title, cap, row", [
    ("df m", "1K-blocks", "Use%", (1024, 192, 832, 19)),
    ("df -i m", "   Inodes", "Use%", (100, 4, 96, 4)),
    ("df -P m", "1024-blocks", "Capacity", (1024, 192, 832, 19)),
    ("df -B 4096 m", "4K-blocks", "Use%", (256, 48, 208, 19)),
    ("df -P -B 4096 m/f1", "4096-blocks", "Capacity", (256, 48, 208, 19)),
    ("df -h m", "     Size", "Use%", ("1.0M", "192.0K", "832.0K", 19)),
    ("df -m m", "1M-blocks", "Use%", (1, 0, 1, 19)),
    ("df -i -h m", "   Inodes", "Use%", (100, 4, 96, 4)),
    ("env POSIXLY_CORRECT=1 df m", "512-blocks", "Use%", (2048, 384, 1664, 19)),
    ("env POSIXLY_CORRECT=1 df -k m", "1K-blocks", "Use%", (1024, 192, 832, 19)),
])
def test_df_exact_numbers_on_tmpfs(df_runs, command, title, cap, row):
    wrap = "-P" not in command
    assert df_runs[command] == HEAD.format(title, cap) + df_row(*row, wrap=wrap)


def test_df_agrees_with_coreutils_and_reports(df_runs):
    for ours, theirs in (("df m", "/usr/bin/df -k m"), ("df -i m", "/usr/bin/df -i m")):
        row = df_runs[ours].split("\n", 1)[1].split()
        their_row = df_runs[theirs].split("\n", 1)[1].split()
        assert row == their_row and len(row) == 6
    out = df_runs["df m nowhere"]
    assert "df: nowhere: can't find mount point\n" in out and out.endswith("status 1\n")
    assert df_runs["all"].strip() == "1"
    # proc has 0 blocks: shown only with -a; a rootfs entry never.
    assert (df_runs["zero"].strip(), df_runs["zero -a"].strip()) == ("0", "1")
    assert df_runs["rootfs"].strip() == "0"


@pytest.mark.parametrize("args, message", [
    (["-B", "0", "/"], "df: number 0 is not in 1..4294967295 range\n"),
    (["-B", "x", "/"], None),
])
def test_df_bad_block_size(run, args, message):
    r = run("df", *args, env=ENV)
    assert r.status == 1 and r.out == ""
    if message:
        assert r.err == message


def test_du_one_filesystem(tmp_path, link_dir):
    k = link_dir / "du"
    script = f"""
mkdir -p t/inner t/other
head -c 8192 /dev/urandom > t/inner/a
mount -t tmpfs -o size=1m none t/other || exit 99
head -c 65536 /dev/urandom > t/other/big
echo "== x"; {k} -x t
echo "== all"; {k} t
echo "== gnu"; du -x t
"""
    r = in_namespace(tmp_path, script)
    assert r.returncode == 0, r.stderr
    parts = dict(b.partition("\n")[::2] for b in r.stdout.decode().split("== ")[1:])
    assert "t/other" not in parts["x"]
    assert "\tt/other\n" in parts["all"]
    assert sorted(parts["x"].splitlines()) == sorted(parts["gnu"].splitlines())
    total_x = int(parts["x"].splitlines()[-1].split()[0])
    total_all = int(parts["all"].splitlines()[-1].split()[0])
    assert total_all - total_x >= 64


def test_loop_mounted_ext4_image(tmp_path, link_dir):
    """An ext4 image mounted inside a tree: du -x leaves it out, stat -f and df read it."""
    if not shutil.which("mkfs.ext4") or not os.path.exists("/dev/loop-control"):
        pytest.skip("needs mkfs.ext4 (e2fsprogs) and loop devices")
    k = link_dir / "korvane"
    script = f"""
truncate -s 8M img
mkfs.ext4 -q -F img >/dev/null
mkdir -p t/img t/dir
head -c 12288 /dev/urandom > t/dir/a
mount -o loop img t/img || exit 99
head -c 65536 /dev/urandom > t/img/big
sync
echo "== dux"; {k} du -x t
echo "== gnudux"; du -x t
echo "== du"; {k} du -s t
echo "== statf"; {k} stat -f -c '%T|%t|%s|%b|%f|%a|%c|%d|%l' t/img/big
echo "== gnustatf"; stat -f -c '%t|%s|%b|%f|%a|%c|%d|%l' t/img/big
echo "== df"; {k} df -P t/img/big
echo "== gnudf"; df -P t/img
"""
    r = in_namespace(tmp_path, script)
    assert r.returncode == 0, r.stderr
    parts = dict(b.partition("\n")[::2] for b in r.stdout.decode().split("== ")[1:])
    assert sorted(parts["dux"].splitlines()) == sorted(parts["gnudux"].splitlines())
    assert "t/img" not in parts["dux"]  # the mount point itself is on the other device
    assert int(parts["du"].split()[0]) >= int(parts["dux"].splitlines()[-1].split()[0]) + 64
    kind, rest = parts["statf"].split("|", 1)
    assert kind == "ext2/ext3" and rest == parts["gnustatf"]
    ours = parts["df"].splitlines()
    theirs = parts["gnudf"].splitlines()
    assert ours[0] == "Filesystem           1024-blocks    Used Available Capacity Mounted on"
    assert ours[1].split()[1:4] == theirs[1].split()[1:4]
    assert ours[1].split()[5].endswith("/t/img")
