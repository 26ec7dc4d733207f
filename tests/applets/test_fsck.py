"""fsck with stand-in checkers (scripts that log their arguments and who else was running when
they started) and a table of our own in FSTAB_FILE; then the real e2fsck on images."""
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from kvtest import KORVANE, run_process

CHECKER = r"""#!/bin/sh
# A stand-in checker: logs its start (and the checkers running then), waits until as many have
# started as EXPECT_<name> says (30 s at most), exits with CODE_<name> or kills itself with
# KILL_<name>.
for last; do :; done
name=${last##*/}; name=$(echo "$name" | tr -c 'A-Za-z0-9_\n' _)
others=$(ls "$D/run" | tr '\n' ' ')
echo "start $name [$others] $0 $*" >> "$D/log"
: > "$D/run/$name"
: > "$D/seen/$name"
eval "want=\${EXPECT_$name:-1} code=\${CODE_$name:-0} sig=\${KILL_$name:-}"
n=0
while [ "$(ls "$D/seen" | wc -l)" -lt "$want" ]; do
    n=$((n + 1)); [ $n -lt 600 ] || { echo "timeout $name" >> "$D/log"; break; }
    sleep 0.05
done
echo "end $name" >> "$D/log"
rm -f "$D/run/$name"
[ -z "$sig" ] || kill -"$sig" $$
exit $code
"""


class Fsck:
    def __init__(self, tmp_path):
        self.dir = tmp_path
        (tmp_path / "run").mkdir()
        (tmp_path / "seen").mkdir()
        (tmp_path / "bin").mkdir()
        for kind in ("ext2", "ext4", "vfat", "xfs", "auto"):
            path = tmp_path / "bin" / f"fsck.{kind}"
            path.write_text(CHECKER)
            path.chmod(0o755)

    def __call__(self, *args, table="", env=None, timeout=60):
        (self.dir / "fstab").write_text(table)
        (self.dir / "log").write_text("")
        for seen in (self.dir / "seen").iterdir():
            seen.unlink()
        environ = {"PATH": f"{self.dir / 'bin'}:{os.environ['PATH']}", "D": str(self.dir),
                   "FSTAB_FILE": str(self.dir / "fstab"), **(env or {})}
        r = run_process([KORVANE, "fsck", *args], env=environ, timeout=timeout)
        r.log = (self.dir / "log").read_text().splitlines()
        return r

    @staticmethod
    def started(r):
        """[(device name, the names running when it started, arguments)] in start order."""
        return [(m.group(1), m.group(2).split(), m.group(3).split()[1:])
                for m in (re.match(r"start (\S+) \[(.*?)\] (.*)", line) for line in r.log) if m]


@pytest.fixture
def fsck(tmp_path):
    return Fsck(tmp_path)


TABLE = """# device mount type options dump pass
/dev/sda1 / ext2 defaults 0 1
/dev/sdb1 /b ext4 defaults 0 2
/dev/sda2 /c ext4 ro 0 2
/dev/sdc1 /d vfat noauto 0 3
none /proc proc defaults 0 0
/dev/sda9 none swap sw 0 0
/dev/sdd1 /never ext4 defaults 0 0
"""


def test_all_root_alone_then_passes_in_parallel_across_disks(fsck):
    r = fsck("-A", "-T", table=TABLE, env={"EXPECT_sdb1": "2", "EXPECT_sda2": "2"})
    assert (r.status, r.out, r.err) == (0, "", ""), r.log
    started = Fsck.started(r)
    names = [name for name, _, _ in started]
    assert names[0] == "sda1" and started[0][1] == []
    assert sorted(names[1:3]) == ["sda2", "sdb1"] and names[3] == "sdc1"
    assert "timeout" not in " ".join(r.log)
    # Pass 3 starts only when pass 2 has ended.
    assert r.log.index(next(line for line in r.log if line.startswith("start sdc1"))) > max(
        r.log.index("end sdb1"), r.log.index("end sda2"))


@pytest.mark.parametrize("table, env, args", [
    ("/dev/sda1 /a ext4 defaults 0 1\n/dev/sda2 /b ext4 defaults 0 1\n", {}, ["-A"]),
    ("/dev/sdb1 /a ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {}, ["-A", "-s"]),
    ("/dev/sdb1 /a ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {"FSCK_MAX_INST": "1"}, ["-A"]),
    ("/dev/md0 /a ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {}, ["-A"]),
    ("/dev/sdb1 /a ext4 defaults 0 1\n/dev/md1 /b ext4 defaults 0 1\n", {}, ["-A"]),
    ("/dev/loop0 /a ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {}, ["-A"]),
    ("/dev/sdb1 /a ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {}, []),
    ("", {}, ["/dev/sdb1", "/dev/sdc1", "-s"]),
], ids=["one disk", "-s", "FSCK_MAX_INST=1", "md first", "md second", "unknown disk", "no operands",
        "operands -s"])
def test_one_at_a_time(fsck, table, env, args):
    r = fsck("-T", *args, table=table, env=env)
    assert r.status == 0, (r.err, r.log)
    started = Fsck.started(r)
    assert len(started) == 2 and all(others == [] for _, others, _ in started), r.log


@pytest.mark.parametrize("table, env, args", [
    ("/dev/sda1 /a ext4 defaults 0 1\n/dev/sda2 /b ext4 defaults 0 1\n", {"FSCK_FORCE_ALL_PARALLEL": "1"},
     ["-A"]),
    ("/dev/sdb1 / ext4 defaults 0 1\n/dev/sdc1 /b ext4 defaults 0 1\n", {}, ["-A", "-P"]),
    ("", {}, ["/dev/sdb1", "/dev/sdc1"]),
], ids=["forced", "-P root", "operands"])
def test_two_at_once(fsck, table, env, args):
    r = fsck("-T", *args, table=table, env={"EXPECT_sdb1": "2", "EXPECT_sdc1": "2", **env})
    assert r.status == 0, (r.err, r.log)
    assert len(Fsck.started(r)) == 2 and not any("timeout" in line for line in r.log), r.log


def test_skip_root_and_a_failing_root(fsck):
    table = "/dev/sda1 / ext4 defaults 0 1\n/dev/sdb1 /b ext4 defaults 0 2\n"
    r = fsck("-A", "-T", "-R", table=table)
    assert [name for name, _, _ in Fsck.started(r)] == ["sdb1"]
    r = fsck("-A", "-T", table=table, env={"CODE_sda1": "4"})
    assert r.status == 4 and [name for name, _, _ in Fsck.started(r)] == ["sda1"]
    r = fsck("-A", "-T", table=table, env={"CODE_sda1": "1"})
    assert r.status == 1 and [name for name, _, _ in Fsck.started(r)] == ["sda1", "sdb1"]


FILTERS = [
    ("ext4", ["sdb1", "sda2"]),
    ("noext4", ["sda1", "sdc1"]),
    ("!ext4,!vfat", ["sda1"]),
    ("ext2,vfat", ["sda1", "sdc1"]),
    ("opts=ro", ["sda2"]),
    ("noopts=ro", ["sda1", "sdb1", "sdc1"]),
    ("ext4,noopts=ro", ["sdb1"]),
    ("swap", []),
]


@pytest.mark.parametrize("types, expected", FILTERS, ids=[f for f, _ in FILTERS])
def test_type_filters(fsck, types, expected):
    r = fsck("-A", "-T", "-t", types, table=TABLE)
    assert r.status == 0, r.err
    assert sorted(name for name, _, _ in Fsck.started(r)) == sorted(expected)


def test_mixed_negation_is_fatal(fsck):
    r = fsck("-A", "-t", "ext2,novfat", table=TABLE)
    assert r.status == 1 and r.log == []
    assert r.err == ("fsck: either all or none of the filesystem types passed to -t must be prefixed "
                     "with 'no' or '!'\n")


@pytest.mark.parametrize("args, checker, expected", [
    (["-fy", "/dev/sdb1"], "ext4", ["-fy", "/dev/sdb1"]),
    (["-T", "-fy", "-C", "0", "-V", "/dev/sdb1"], "ext4", ["-fy", "-C", "0", "/dev/sdb1"]),
    (["-TfVy", "/dev/sdb1"], "ext4", ["-fy", "/dev/sdb1"]),
    (["-n", "/dev/sdb1", "--", "-x", "/y"], "ext4", ["-n", "-x", "/y", "/dev/sdb1"]),
    (["-t", "vfat", "LABEL=x"], "vfat", ["LABEL=x"]),
    (["-tvfat", "/dev/zz"], "vfat", ["/dev/zz"]),
    (["/dev/zz"], "auto", ["/dev/zz"]),
], ids=["cluster", "-C FD", "mixed cluster", "--", "= device", "-tTYPE", "auto"])
def test_arguments_reach_the_checker(fsck, args, checker, expected):
    table = "/dev/sdb1 /b ext4 defaults 0 2\n"
    r = fsck(*args, table=table)
    assert r.status == 0, r.err
    [(_, _, argv)] = Fsck.started(r)
    assert argv == expected
    assert r.log[0].split()[3].endswith(f"fsck.{checker}")


def test_no_execute_and_verbose_lines(fsck):
    table = "/dev/sda1 / ext2 defaults 0 1\n/dev/sdb1 /b ext4 defaults 0 2\n"
    r = fsck("-N", "/dev/sda1", "/dev/sdz", table=table)
    assert (r.status, r.log) == (0, [])
    assert r.out == ("fsck (korvane 1.20.2, 2012-09-23 14:58:58 CDT)\n"
                     "[fsck.ext2 (1) -- /] fsck.ext2 /dev/sda1\n"
                     "[fsck.auto (2) -- /dev/sdz] fsck.auto /dev/sdz\n")
    r = fsck("-A", "-T", "-V", "-V", table=table)
    assert r.out.startswith("Checking all filesystems\n[fsck.ext2 (1) -- /] fsck.ext2 /dev/sda1\n"
                            "Finished with /dev/sda1 (exit status 0)\n")
    assert "[fsck.ext4 (1) -- /b] fsck.ext4 /dev/sdb1\n" in r.out and "--waiting-- (pass 2)\n" in r.out
    assert "Finished with /dev/sdb1 (exit status 0)\n" + "-" * 34 + "\n" in r.out


@pytest.mark.parametrize("passes", [[2147483647], [3, 2147483647, 1000000000], [5, 2]],
                         ids=["largest", "far apart", "out of order"])
def test_pass_numbers_far_apart_are_taken_in_order(fsck, passes):
    # Each pass number of the table once, in order, however far apart: no walk through the gaps.
    table = "".join(f"/dev/sd{chr(ord('b') + i)}1 /m{i} ext2 defaults 0 {p}\n" for i, p in enumerate(passes))
    r = fsck("-A", "-N", "-V", "-V", table=table, timeout=60)
    assert r.status == 0, r.err
    order = sorted(range(len(passes)), key=lambda i: passes[i])
    assert re.findall(r"-- (/m\d+)\]", r.out) == [f"/m{i}" for i in order]
    assert re.findall(r"--waiting-- \(pass (\d+)\)", r.out) == ["1"] + [str(passes[i]) for i in order]


def test_statuses_are_ored_and_abnormal_ends_counted(fsck):
    table = "/dev/sdb1 /b ext4 defaults 0 1\n/dev/sdc1 /c ext4 defaults 0 1\n/dev/sdd1 /d ext4 defaults 0 1\n"
    r = fsck("-A", "-T", table=table, env={"CODE_sdb1": "1", "CODE_sdc1": "2"})
    assert r.status == 3
    r = fsck("-A", "-T", table=table, env={"KILL_sdc1": "KILL", "KILL_sdd1": "INT"})
    assert r.status == 8 | 4
    assert re.search(r"^Warning: \S*fsck.ext4 /dev/sdc1 terminated by signal 9$", r.out, re.M), r.out


def test_missing_checker_and_missing_table(fsck, tmp_path):
    r = fsck("-T", "-t", "zzfs", "/dev/sdb1", table="")
    assert r.status == 8
    assert r.err == "fsck: fsck.zzfs: No such file or directory\n"
    (tmp_path / "bin" / "fsck.kvplain").write_text(CHECKER)  # not executable
    r = fsck("-T", "-t", "kvplain", "/dev/sdb1", table="")
    assert r.status == 8 and r.err == "fsck: fsck.kvplain: No such file or directory\n"
    r = fsck("-T", "/dev/sdb1", table="", env={"FSTAB_FILE": str(tmp_path / "none")})
    assert r.status == 0 and len(Fsck.started(r)) == 1
    assert r.err == f"fsck: can't read '{tmp_path / 'none'}': No such file or directory\n"


def test_signal_stops_new_checkers(fsck, tmp_path):
    (tmp_path / "fstab").write_text("/dev/sdb1 /b ext4 defaults 0 1\n/dev/sdc1 /c ext4 defaults 0 2\n")
    env = {"PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}", "D": str(tmp_path),
           "FSTAB_FILE": str(tmp_path / "fstab"), "EXPECT_sdb1": "9"}
    (tmp_path / "log").write_text("")
    proc = subprocess.Popen([KORVANE, "fsck", "-A", "-T"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while "start sdb1" not in (tmp_path / "log").read_text():
        assert time.monotonic() < deadline, "the first checker never started"
        time.sleep(0.02)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    log = (tmp_path / "log").read_text()
    # The running checker got SIGTERM (its shell dies of it: 8), the second never started.
    assert "start sdc1" not in log
    assert proc.returncode == 8


# --- the distribution's checkers on real images -------------------------------------------------

@pytest.mark.skipif(not shutil.which("mkfs.ext4"), reason="e2fsprogs is not installed")
def test_real_e2fsck_clean_and_damaged(tmp_path):
    # After "--" a path is the checkers' argument, not a device: the image comes first.
    image = tmp_path / "fs.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    assert run_process(["mkfs.ext4", "-q", "-F", str(image)]).status == 0
    env = {"PATH": os.environ["PATH"], "FSTAB_FILE": "/dev/null"}
    r = run_process([KORVANE, "fsck", "-T", "-t", "ext4", str(image), "--", "-n"], env=env)
    assert r.status == 0, r.out + r.err
    # A wrong free-blocks count in the group descriptors: found (-n: 4), mended (-y: 1).
    assert run_process(["debugfs", "-w", "-R", "set_bg 0 free_blocks_count 1", str(image)]).status == 0
    r = run_process([KORVANE, "fsck", "-T", "-t", "ext4", str(image), "--", "-fn"], env=env)
    assert r.status == 4, r.out + r.err
    r = run_process([KORVANE, "fsck", "-T", "-t", "ext4", str(image), "--", "-fy"], env=env)
    assert r.status == 1, r.out + r.err
    r = run_process([KORVANE, "fsck", "-T", "-t", "ext4", str(image), "--", "-fn"], env=env)
    assert r.status == 0, r.out + r.err
