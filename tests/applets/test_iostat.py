"""iostat on kernel files of our own making (bound over /proc in a private mount namespace), and
against sysstat's iostat on a loop device with dd traffic."""
import os
import re
import shutil
import subprocess
import time

import pytest

from kvtest import read_to_end, run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="binding files over /proc needs root")

BANNER = re.compile(r"\S+ \S+ \(\S+\) \t\d\d/\d\d/\d\d \t_\S+_\t\((\d+) CPU\)")

STAT_1CPU = "cpu  100 20 30 800 40 5 5 0 7\ncpu0 100 20 30 800 40 5 5 0 7\nintr 1 2 3\n"
STAT_2CPU = ("cpu  100 20 30 800 40 5 5 0 7\ncpu0 50 10 15 400 20 3 2 0 7\n"
             "cpu1 50 10 15 400 20 2 3 0 0\nintr 1 2 3\n")
DISKSTATS = """\
   8       0 sda 5000000000 0 4000 0 1000 0 6000 0 0 0 0
   8       1 sda1 10 0 20 0 10 0 20 0 0 0 0
   8      16 sdb 0 0 0 0 0 0 0 0 0 0 0
   8      17 sdb1 3 0 2048 0 1 0 4096 0 0 0 0
   8      33 sdc1 7 14 3 6
   9       0 md0 0 0 0 0 0 0 0 0 0 0 0
"""
UPTIME = "500.00 900.00\n"
HEADER = {"": "Device:            tps   Blk_read/s   Blk_wrtn/s   Blk_read   Blk_wrtn",
          "-k": "Device:            tps    kB_read/s    kB_wrtn/s    kB_read    kB_wrtn",
          "-m": "Device:            tps    MB_read/s    MB_wrtn/s    MB_read    MB_wrtn"}
DIVISOR = {"": 1, "-k": 2, "-m": 2048}


def device_line(name, ios, sectors_read, sectors_written, itv, divisor):
    """The line for counts moved over itv ticks (the values since boot in a first report)."""
    return (f"{name:<13} {ios * 100 / itv:8.2f} {sectors_read * 100 / itv / divisor:12.2f} "
            f"{sectors_written * 100 / itv / divisor:12.2f} {sectors_read // divisor:10d} "
            f"{sectors_written // divisor:10d}")


def fake_proc(tmp_path, stat, diskstats=DISKSTATS, uptime=UPTIME):
    files = {}
    for name, text in [("stat", stat), ("diskstats", diskstats), ("uptime", uptime)]:
        files[name] = tmp_path / name
        files[name].write_text(text)
    binds = " && ".join(f"mount --bind {files[n]} /proc/{n}" for n in files)
    return files, ["unshare", "--mount", "sh", "-c", binds + ' && exec "$@"', "iostat"]


def reports(out):
    """The banner, then each report as its list of lines."""
    banner, rest = out.split("\n\n", 1)
    return banner, [block.split("\n") for block in rest.rstrip("\n").split("\n\n\n")]


@root_only
@pytest.mark.parametrize("unit", ["", "-k", "-m"])
@pytest.mark.parametrize("operands, shown", [
    # The partitions of the first disk are hidden, so are devices idle since boot.
    ([], ["sda", "sdb1", "sdc1"]),
    (["ALL"], ["sda", "sdb", "sdb1", "sdc1", "md0"]),
    # A list shows its devices, idle or not, partitions of sda too; /dev/ and repeats are dropped.
    (["/dev/sdb", "sda1", "sdb"], ["sda1", "sdb"]),
])
def test_iostat_first_report_from_kernel_files(tmp_path, link_dir, unit, operands, shown):
    _, prefix = fake_proc(tmp_path, STAT_1CPU)
    r = run_process([*prefix, link_dir / "iostat", *([unit] if unit else []), *operands])
    assert r.status == 0, r.err
    banner, (report,) = reports(r.out)
    assert BANNER.fullmatch(banner).group(1) == "1"
    # user 100, nice 20, system 30 + irq 5 + softirq 5, iowait 40, steal 0, idle 800 of 1000
    assert report[:3] == ["avg-cpu:  %user   %nice %system %iowait  %steal   %idle",
                          "          10.00    2.00    4.00    4.00    0.00   80.00", ""]
    assert report[3] == HEADER[unit]
    counts = {"sda": (5000001000, 4000, 6000), "sda1": (20, 20, 20), "sdb": (0, 0, 0), "sdb1": (4, 2048, 4096),
              "sdc1": (10, 14, 6), "md0": (0, 0, 0)}
    assert report[4:] == [device_line(n, *counts[n], 1000, DIVISOR[unit]) for n in shown]
    # Reads above 2^32 are not cut to 32 bits.
    if "sda" in shown:
        assert "500000100.00" in report[4 + shown.index("sda")]


@root_only
def test_iostat_with_several_cpus_takes_the_uptime_for_devices(tmp_path, link_dir):
    _, prefix = fake_proc(tmp_path, STAT_2CPU)
    r = run_process([*prefix, link_dir / "iostat", "-d", "sdb1"])
    banner, (report,) = reports(r.out)
    assert BANNER.fullmatch(banner).group(1) == "2"
    ticks = 500 * os.sysconf("SC_CLK_TCK")
    assert report == [HEADER[""], device_line("sdb1", 4, 2048, 4096, ticks, 1)]
    r = run_process([*prefix, link_dir / "iostat", "-c"])
    assert reports(r.out)[1][0][1] == "          10.00    2.00    4.00    4.00    0.00   80.00"


@root_only
def test_iostat_unreadable_uptime_is_fatal(tmp_path, link_dir):
    _, prefix = fake_proc(tmp_path, STAT_2CPU, uptime="garbage\n")
    r = run_process([*prefix, link_dir / "iostat", "-d"])
    assert r.status == 1 and r.err == "iostat: can't read '/proc/uptime'\n"


@root_only
@pytest.mark.parametrize("skip_idle", [False, True])
def test_iostat_interval_reports_show_what_moved_since_the_previous(tmp_path, link_dir, skip_idle):
    files, prefix = fake_proc(tmp_path, STAT_1CPU)
    argv = [*prefix, link_dir / "iostat", "-t", *(["-z"] if skip_idle else []), "sda", "sdb1", "2", "2"]
    proc = subprocess.Popen([str(a) for a in argv], stdout=subprocess.PIPE, text=True, env={"LC_ALL": "C"})
    seen_devices = False
    while True:  # the first report ends with the empty line after its devices
        line = proc.stdout.readline()
        assert line, "iostat ended early"
        seen_devices = seen_devices or line.startswith("Device:")
        if seen_devices and line == "\n":
            break
    # Move the counters while iostat sleeps: 200 more ticks, sda reads 10 requests of 100 sectors.
    files["stat"].write_text("cpu  150 20 30 950 40 5 5 0 7\ncpu0 150 20 30 950 40 5 5 0 7\n")
    files["diskstats"].write_text(DISKSTATS.replace("sda 5000000000 0 4000", "sda 5000000010 0 4100"))
    out, _ = read_to_end(proc, timeout=30)
    assert proc.returncode == 0
    second = out.split("\n")
    assert re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", second[0])
    assert second[1:4] == ["avg-cpu:  %user   %nice %system %iowait  %steal   %idle",
                           "          25.00    0.00    0.00    0.00    0.00   75.00", ""]
    expected = [HEADER[""], device_line("sda", 10, 100, 0, 200, 1)]
    if not skip_idle:
        expected.append(device_line("sdb1", 0, 0, 0, 200, 1))
    assert second[4:] == expected + ["", ""]


@pytest.mark.parametrize("args, err", [(["-k", "-m"], "Usage: iostat"), (["-x"], "Usage: iostat"),
                                       (["-d", "sda", "1x"], "iostat: invalid number '1x'\n")])
def test_iostat_bad_arguments(run, args, err):
    r = run("iostat", *args)
    assert r.status == 1 and r.out == "" and err in r.err


# --- against sysstat on a real loop device ----------------------------------------------------

def diskstats_of(name):
    for line in open("/proc/diskstats"):
        fields = line.split()
        if fields[2] == name:
            return fields


@pytest.fixture
def busy_loop_device(tmp_path):
    if os.geteuid() != 0 or not shutil.which("losetup"):
        pytest.skip("loop devices need root and losetup")
    image = tmp_path / "disk.img"
    image.write_bytes(b"\0" * (8 << 20))
    dev = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True, text=True)
    if dev.returncode:
        pytest.skip("no free loop device: " + dev.stderr.strip())
    dev = dev.stdout.strip()
    try:
        subprocess.run(["dd", "if=/dev/zero", f"of={dev}", "bs=64k", "count=32", "oflag=direct"], check=True,
                       capture_output=True)
        subprocess.run(["dd", f"if={dev}", "of=/dev/null", "bs=64k", "count=16", "iflag=direct"], check=True,
                       capture_output=True)
        # udev's probe of a new device may still be reading: wait until the counters stand still.
        before = None
        while diskstats_of(os.path.basename(dev)) != before:
            before = diskstats_of(os.path.basename(dev))
            time.sleep(0.2)
        yield os.path.basename(dev)
    finally:
        subprocess.run(["losetup", "-d", dev])


@pytest.mark.skipif(not shutil.which("iostat"), reason="sysstat is not installed")
@pytest.mark.parametrize("unit", ["-k", "-m"])
def test_iostat_against_sysstat_on_a_loop_device(run, busy_loop_device, unit):
    name = busy_loop_device
    # Another test may probe every block device (a label search) while the two run: compare only
    # a pair of reports that saw the same counters.
    for _ in range(50):
        fields = diskstats_of(name)
        ours = run("iostat", "-d", unit, name)
        theirs = run_process(["iostat", "-d", unit, name])
        if diskstats_of(name) == fields:
            break
    else:
        pytest.fail(f"{name}'s counters kept moving during 50 pairs of reports")
    assert ours.status == 0
    our_banner, (report,) = reports(ours.out)
    assert our_banner == theirs.out.split("\n")[0]
    assert len(report) == 2
    mine = report[1].split()
    peer = next(line for line in theirs.out.splitlines() if line.startswith(name + " ")).split()
    # tps, read/s, written/s | since boot: read, written (sysstat adds discards after each)
    assert mine[0] == name
    assert [mine[4], mine[5]] == [peer[5], peer[6]]
    for ours_value, their_value in zip(mine[1:4], peer[1:4]):
        assert abs(float(ours_value) - float(their_value)) <= max(0.02, float(their_value) * 0.01)
    divisor = DIVISOR[unit]
    assert [int(mine[4]), int(mine[5])] == [int(fields[5]) // divisor, int(fields[9]) // divisor]
    assert int(fields[9]) >= 4096  # the 2 MiB written


@pytest.mark.skipif(not shutil.which("iostat"), reason="sysstat is not installed")
def test_iostat_cpu_report_against_sysstat(run):
    ours = run("iostat", "-c")
    theirs = run_process(["iostat", "-c"])
    mine = reports(ours.out)[1][0]
    assert mine[0] == theirs.out.split("\n")[2]
    for a, b in zip(mine[1].split(), theirs.out.split("\n")[3].split()):
        assert abs(float(a) - float(b)) <= 0.5  # both since boot, read a moment apart
