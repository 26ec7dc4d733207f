"""The support library's readers of kernel state, through tests/unit/tools/kvprobe.cpp: the process
scanner against procps in a PID namespace, mounts against findmnt, loop devices against losetup,
the console, the CPU count and the host name."""
import errno
import os
import re
import time
import shutil
import subprocess
from pathlib import Path

import pytest

from kvtest import in_mount_namespace
from kvtest import PROBE, AttachedLoops, loop_holding, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces and loop devices need root")


@pytest.fixture(scope="module")
def probe():
    if not PROBE.exists():
        pytest.fail(f"{PROBE} is not built")
    return str(PROBE)


def rows(text, fields):
    return [line.split("\t", fields - 1) for line in text.splitlines()]


# --- the process scanner ---------------------------------------------------------------------

SET_UP_PROCESSES = r"""#!/bin/bash
cd "$1"
nice -n 5 sleep 1000 &
nice -n -5 sleep 1000 &
"./a) b" 1000 &
sh -c 'sleep 0 & exec sleep 1001' &
bash -c 'exec -a fancy-name sleep 1000' &
./a-very-long-script-name.sh &
bash -c 'exec -a other ./exe-long-name-here-xyz 1000' &
setsid -c sleep 1002 < "$2" &
# Every background job past its exec, and the zombie there.
count() { pgrep -c "$@" || true; }
settled() {
    [ "$(count -f '^sleep 1000$')" = 3 ] && [ "$(count -r Z)" = 1 ] &&
    for p in '^\./a\) b 1000$' '^sleep 1001$' '^fancy-name 1000$' '^other 1000$' \
             '^/bin/sh \./a-very-long-script-name\.sh$' '^sleep 1002$'; do
        [ "$(count -f "$p")" = 1 ] || return 1
    done
}
until settled; do sleep 0.01; done
"$3" ps > scan
ps -e -o pid=,ppid=,pgid=,sid=,stat=,vsz=,rss=,tty=,comm= > ps-fields
ps -e -o pid=,args= > ps-args
mkdir stat; for f in /proc/[0-9]*/stat; do p=${f#/proc/}; cat "$f" > "stat/${p%/stat}" 2>/dev/null || true; done
for name in fancy-name a-very-long-script-name.sh exe-long-name-here-xyz sleep; do
    "$3" pidof "$name" > "pidof-$name"
done
"""


@pytest.fixture(scope="module")
def scanned(tmp_path_factory, probe):
    """One PID namespace with a known set of processes, scanned by kvprobe and by procps."""
    import pidns
    import tempfile
    work = tmp_path_factory.mktemp("scan")
    work.chmod(0o755)
    shutil.copy("/bin/sleep", work / "a) b")
    shutil.copy("/bin/sleep", work / "exe-long-name-here-xyz")
    script = work / "a-very-long-script-name.sh"
    script.write_text("#!/bin/sh\nsleep 1000\n")
    script.chmod(0o755)
    (work / "setup.sh").write_text(SET_UP_PROCESSES)
    master, slave = os.openpty()
    pty_path = os.ttyname(slave)
    pty_rdev = os.fstat(slave).st_rdev
    ns = pidns.Namespace(Path(tempfile.mkdtemp(prefix="kvns-")))
    try:
        ns.start(["bash", work / "setup.sh", work, pty_path, probe], console=None)
        assert ns.wait(timeout=30) == 0, ns.setup_error()
    finally:
        ns.close()
        shutil.rmtree(ns.base, ignore_errors=True)
        os.close(slave)
        os.close(master)
    ours = {int(r[0]): r for r in rows((work / "scan").read_text(), 11)}
    theirs = {}
    for line in (work / "ps-fields").read_text().splitlines():
        f = line.split(None, 8)
        theirs[int(f[0])] = f
    args = {}
    for line in (work / "ps-args").read_text().splitlines():
        pid, _, text = line.strip().partition(" ")
        args[int(pid)] = text
    pidof = {name: [int(p) for p in (work / f"pidof-{name}").read_text().split()]
             for name in ["fancy-name", "a-very-long-script-name.sh", "exe-long-name-here-xyz", "sleep"]}
    page_kib = os.sysconf("SC_PAGE_SIZE") // 1024
    for pid, row in theirs.items():
        stat = work / "stat" / str(pid)  # the listers themselves are gone by then
        row.append(int(stat.read_text().rpartition(")")[2].split()[21]) * page_kib
                   if stat.exists() else None)
    return ours, theirs, args, pidof, pty_rdev


def stable(scanned):
    """The background set: in both listings, neither the script (pid 1) nor the listers."""
    ours, theirs, args, _, _ = scanned
    return [pid for pid in ours if pid in theirs and pid != 1
            and theirs[pid][8] not in ("ps", "kvprobe")]


def by_args(scanned, pattern):
    _, _, args, _, _ = scanned
    found = [pid for pid, text in args.items() if re.fullmatch(pattern, text)]
    assert len(found) == 1, (pattern, args)
    return found[0]


def test_scanner_fields_match_procps(scanned):
    ours, theirs, _, _, _ = scanned
    pids = stable(scanned)
    assert len(pids) >= 9
    for pid in pids:
        o, t = ours[pid], theirs[pid]
        assert o[1:4] == t[1:4], (pid, "ppid pgid sid")
        assert o[4][0] == t[4][0], (pid, "state letter", o, t)
        assert (o[4][2] == "<") == ("<" in t[4]) and (o[4][2] == "N") == ("N" in t[4]), (o, t)
        assert o[5] == t[5], (pid, "vsz")
        # procps shows the precise resident size; the stat file's counter may lag behind it.
        assert int(o[6]) == t[9], (pid, "rss")
        assert o[9] == t[8], (pid, "comm")


def test_scanner_state_letters(scanned):
    ours = scanned[0]
    assert ours[by_args(scanned, r"\[sleep\] <defunct>")][4] == "Z  "
    niced = [p for p in stable(scanned) if ours[p][4][2] == "N"]
    raised = [p for p in stable(scanned) if ours[p][4][2] == "<"]
    assert len(niced) == 1 and len(raised) == 1
    # Only kernel threads have no memory at all: the host's kthreadd.
    line = run_process([PROBE, "ps"]).out.splitlines()
    kthreadd = [r for r in rows("\n".join(line), 11) if r[0] == "2"]
    if kthreadd and kthreadd[0][9] == "kthreadd":
        assert kthreadd[0][4][1] == "W" and kthreadd[0][10] == "[kthreadd]"


def test_scanner_splits_the_terminal(scanned):
    ours, theirs, _, _, rdev = scanned
    pid = by_args(scanned, "sleep 1002")
    assert (int(ours[pid][7]), int(ours[pid][8])) == (os.major(rdev), os.minor(rdev))
    assert theirs[pid][7] == f"pts/{os.minor(rdev) + (os.major(rdev) - 136) * 256}"
    others = [p for p in stable(scanned) if p != pid]
    assert all(ours[p][7:9] == ["0", "0"] for p in others)


def test_listing_command_lines(scanned):
    ours, _, args, _, _ = scanned
    name = by_args(scanned, r"\./a\) b 1000")
    assert ours[name][9] == "a) b" and ours[name][10] == "./a) b 1000"
    assert ours[by_args(scanned, r"\[sleep\] <defunct>")][10] == "[sleep]"
    assert ours[by_args(scanned, "fancy-name 1000")][10] == "{sleep} fancy-name 1000"
    script = by_args(scanned, r"/bin/sh \./a-very-long-script-name\.sh")
    assert ours[script][9] == "a-very-long-scr"
    assert ours[script][10] == "{a-very-long-scr} /bin/sh ./a-very-long-script-name.sh"
    for pid in stable(scanned):
        if not ours[pid][10].startswith(("{", "[")):
            assert ours[pid][10] == args[pid]


def test_pids_matching_name(scanned):
    ours, _, args, pidof, _ = scanned
    assert pidof["fancy-name"] == [by_args(scanned, "fancy-name 1000")]
    assert pidof["a-very-long-script-name.sh"] == [by_args(scanned, r"/bin/sh \./a-very-long-script-name\.sh")]
    assert pidof["exe-long-name-here-xyz"] == [by_args(scanned, "other 1000")]
    sleeps = sorted(p for p in ours if ours[p][9] == "sleep")
    # two niced, the zombie and its parent, fancy-name, the terminal's, the script's child
    assert len(sleeps) == 7
    assert sorted(pidof["sleep"]) == sleeps
    assert pidof["sleep"] == sorted(pidof["sleep"], key=list(ours).index)  # in scan order


def test_processes_vanishing_mid_scan(pid_namespace, probe):
    ns = pid_namespace()
    churn = ("(while :; do /bin/true; done) & for i in $(seq 40); do "
             f"{probe} ps > /dev/null || exit 3; {probe} pidof true > /dev/null || exit 4; done")
    ns.start(["bash", "-c", churn], console=None)
    assert ns.wait(timeout=60) == 0


# --- mounts, block and loop devices ----------------------------------------------------------

def test_mount_entries_against_findmnt(tmp_path, ext4_image, probe):
    mnt, bind = tmp_path / "mnt", tmp_path / "bind"
    mnt.mkdir()
    bind.mkdir()
    r = in_mount_namespace(f"""
        mount -o loop {ext4_image} {mnt}
        mkdir {mnt}/sub; touch {mnt}/sub/file
        mount --bind {mnt}/sub {bind}
        dev=$(findmnt -no SOURCE {mnt})
        echo "loop $dev"
        echo "path $({probe} mount {mnt})"
        echo "device $({probe} mount $dev)"
        echo "file $({probe} mount {mnt}/sub/file)"
        echo "filedev $({probe} mount {mnt}/sub/file dev)"
        echo "bind $({probe} mount {bind})"
        echo "blockdev $({probe} blockdev {mnt}/sub/file)"
        echo "blocknode $({probe} blockdev $dev)"
        echo "self $(grep -c " {mnt} " /proc/self/mountinfo)"
        echo "findmnt $(findmnt -no SOURCE,TARGET,FSTYPE {bind})"
        echo "findtarget $(findmnt -no TARGET -T {mnt}/sub/file)"
        umount {bind}; umount {mnt}
    """)
    assert r.status == 0, r.err
    got = dict(line.split(" ", 1) for line in r.out.splitlines())
    dev = got["loop"]
    assert re.fullmatch(r"/dev/loop\d+", dev)
    assert got["path"] == f"{dev} {mnt} ext4"
    assert got["device"] == f"{dev} {mnt} ext4"
    assert got["file"] == "none"  # neither a mount point nor asked by device
    assert got["filedev"] == f"{dev} {mnt} ext4"
    assert got["findtarget"] == str(mnt)
    # findmnt names a bind mount's source with its root in brackets; the table has the device.
    assert got["bind"] == f"{dev} {bind} ext4"
    assert got["findmnt"].split()[0].startswith(dev) and got["findmnt"].split()[1:] == [str(bind), "ext4"]
    assert got["blockdev"] == dev and got["blocknode"] == dev
    assert got["self"] == "1"


def test_block_device_for_a_path_without_one(probe, tmp_path):
    r = in_mount_namespace(f"mount -t tmpfs none {tmp_path}; {probe} blockdev {tmp_path}; {probe} blockdev /nonexistent")
    assert r.status == 0, r.err
    assert r.out == "none\nnone\n"


def losetup_rows():
    r = run_process(["losetup", "-l", "-n", "-O", "NAME,OFFSET,RO,BACK-FILE"])
    return [line.split(None, 3) for line in r.out.splitlines()]


def attach(probe, *args):
    r = run_process([probe, "loop-attach", *map(str, args)])
    assert r.status == 0, r.err
    code, dev = r.out.split()
    return int(code), dev


def test_loop_attach_info_detach(tmp_path, probe, loops):
    image = tmp_path / "img"
    image.write_bytes(b"\0" * (1 << 20))
    code, dev = attach(probe, image, 4096, "rw")
    loops.append(dev)
    assert code == 0 and re.fullmatch(r"/dev/loop\d+", dev)
    assert [dev, "4096", "0", str(image)] in losetup_rows()
    assert run_process([probe, "loop-info", dev]).out == f"4096 {str(image)[:63]}\n"  # the kernel keeps 63
    assert run_process([probe, "loop-detach", dev]).out == "0\n"
    # udev may still hold the device open, so the kernel clears it on the last close;
    # another test may take the freed device at once: it only must no longer show our image
    deadline = time.monotonic() + 30
    while any(r[0] == dev and r[3] == str(image) for r in losetup_rows()):
        assert time.monotonic() < deadline, "the detached device still shows the image"
        time.sleep(0.05)
    after = run_process([probe, "loop-info", dev]).out
    assert after == "none\n" or str(image)[:63] not in after
    assert run_process([probe, "loop-detach", "/nonexistent/loop"]).out == "1\n"
    assert attach(probe, tmp_path / "missing", 0, "rw") == (-2, "-")  # -ENOENT


def test_loop_read_only_medium_falls_back(tmp_path, probe, loops):
    ro = tmp_path / "ro"
    ro.mkdir()
    r = in_mount_namespace(f"""
        mount -t tmpfs none {ro}; head -c 65536 /dev/zero > {ro}/img; mount -o remount,ro {ro}
        {probe} loop-attach {ro}/img 0 rw
    """)
    assert r.status == 0, r.err
    code, dev = r.out.split()
    loops.append(dev)
    assert code == "1"
    row = next(x for x in losetup_rows() if x[0] == dev)
    assert row[1:3] == ["0", "1"]


# The loops fixture's rule: what the test attached goes, even a file the kernel names by a path
# of another namespace; a device that holds something else by then stays.
@pytest.mark.parametrize("since,detached", [(None, True), ((0, 0, 0), False)],
                         ids=["still holding the image", "holding another file"])
def test_attached_loops_detach_only_what_they_attached(tmp_path, probe, since, detached):
    ro = tmp_path / "ro"
    ro.mkdir()
    r = in_mount_namespace(f"mount -t tmpfs none {ro}; head -c 65536 /dev/zero > {ro}/img; {probe} loop-attach {ro}/img 0 ro")
    assert r.status == 0, r.err
    dev = r.out.split()[1]
    made = AttachedLoops()
    made.append(dev)
    held = loop_holding(dev)
    try:
        assert held is not None and made.holding[dev] == held
        if since:
            made.holding[dev] = since
        made.detach()
        # The kernel may clear a device still open elsewhere (udev) only at the last close.
        deadline = time.monotonic() + 30
        while detached and loop_holding(dev) == held:
            assert time.monotonic() < deadline, f"{dev} still holds the image"
            time.sleep(0.05)
        assert (loop_holding(dev) != held) == detached
    finally:
        if loop_holding(dev) == held:
            run_process(["losetup", "-d", dev])


def test_loop_same_file_rule(tmp_path, probe, loops):
    first = tmp_path / "one"
    first.write_bytes(b"\0" * 65536)
    os.link(first, tmp_path / "two")  # another path to the same file
    code, dev = attach(probe, first, 0, "rw")
    loops.append(dev)
    assert code == 0
    assert attach(probe, tmp_path / "two", 0, "rw", dev) == (0, dev)
    os.chdir(tmp_path)
    assert attach(probe, "one", 0, "rw", dev) == (0, dev)  # a relative name
    assert attach(probe, first, 512, "rw", dev)[0] == -errno.EBUSY  # another offset is another binding
    # Two files whose names share the 63 characters the kernel keeps.
    long_dir = tmp_path / ("d" * 70)
    long_dir.mkdir()
    a, b = long_dir / "a", long_dir / "b"
    a.write_bytes(b"\0" * 65536)
    b.write_bytes(b"\0" * 65536)
    code, dev2 = attach(probe, a, 0, "rw")
    loops.append(dev2)
    assert code == 0
    assert attach(probe, b, 0, "rw", dev2)[0] == -errno.EBUSY
    row = next(x for x in losetup_rows() if x[0] == dev2)
    assert row[3] == str(a)


@pytest.mark.parametrize("size,count,extend,expect", [
    (10000, "-", 0, "image is too small"),
    (100000, "10", 1, "image is too small"),        # 10 x 1024
    (100000, "9223372036854775807", 1, "image size is too big"),
    (100000, "x", 1, "invalid number 'x'"),
])
def test_volume_size_errors(tmp_path, probe, size, count, extend, expect):
    f = tmp_path / "img"
    f.write_bytes(b"\1" * size)
    r = run_process([probe, "volume-size", f, count, 1024, extend])
    assert r.status == 1 and r.err == f"kvprobe: {expect}\n"
    assert f.read_bytes() == b"\1" * size


@pytest.mark.parametrize("size,count,extend,result_size", [
    (20000, "-", 0, 20000),
    (1000, "32", 1, 32768),      # shorter: grows to the size
    (40000, "32", 1, 40000),     # longer: left as it is, last byte untouched
    (1000, "32", 0, 1000),       # no extend: only the size is computed
])
def test_volume_size(tmp_path, probe, size, count, extend, result_size):
    f = tmp_path / "img"
    f.write_bytes(b"\1" * size)
    r = run_process([probe, "volume-size", f, count, 1024, extend])
    assert r.status == 0, r.err
    assert r.out == f"{size if count == '-' else int(count) * 1024}\n"
    data = f.read_bytes()
    assert len(data) == result_size
    assert data[:size] == b"\1" * size and data[size:] == b"\0" * (result_size - size)


# --- console, CPUs, host name, clock ---------------------------------------------------------

def test_console_answers(probe):
    if not os.path.exists("/dev/tty0"):
        pytest.skip("no /dev/tty0 here")
    r = run_process([probe, "console"])
    assert r.status == 0, r.err
    fd, target = r.out.split()
    assert int(fd) > 2 and target in ("/dev/tty0", "/dev/console")


def test_no_console_in_an_empty_dev(probe):
    r = in_mount_namespace(f"mount -t tmpfs none /dev; exec {probe} console </proc/version")
    assert r.status == 1
    assert r.err == "kvprobe: can't open console\n"


def test_count_cpus_against_nproc(probe):
    assert run_process([probe, "cpus"]).out == run_process(["nproc", "--all"]).out


@pytest.mark.parametrize("name,expect", [("kv-uts-test", "kv-uts-test"), ("", "?")])
def test_hostname_in_a_uts_namespace(probe, name, expect):
    code = f"import socket, os; socket.sethostname({name!r}); os.execv({probe!r}, ['kvprobe', 'hostname'])"
    r = run_process(["unshare", "--uts", "python3", "-c", code])
    assert r.status == 0, r.err
    assert r.out == expect + "\n"


def test_rtc_missing_device(probe):
    if any(os.path.exists(p) for p in ["/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"]):
        pytest.skip("this machine has a real-time clock")
    r = run_process([probe, "rtc-open"])
    assert r.status == 1
    assert r.err == "kvprobe: can't open '/dev/misc/rtc': No such file or directory\n"
    r = run_process([probe, "rtc-open", "/dev/rtc7"])
    assert r.err == "kvprobe: can't open '/dev/rtc7': No such file or directory\n"
