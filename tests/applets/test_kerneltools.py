"""dmesg (reading only: clearing and the console level are for a guest), setarch, linux32 and
linux64, and readprofile on profile and map files of the test's own."""
import os
import shutil
import struct
import sys
import time

import pytest

from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


@pytest.mark.skipif(not shutil.which("dmesg"), reason="util-linux dmesg is not installed")
def test_dmesg_reads_what_util_linux_reads():
    ours = kv("dmesg")
    if ours.status:
        pytest.skip(f"the kernel log is closed here: {ours.err.strip()}")
    theirs = run_process(["dmesg", "-S"])
    assert ours.out.endswith("\n") and "<" not in ours.out[:1]
    mine = ours.out.splitlines()
    # Messages may come and go between the two reads: the last lines we saw stand in theirs
    # in the same order (the same message may stand there more than once).
    tail = mine[-20:]
    lines = theirs.out.splitlines()
    assert any(lines[start:start + len(tail)] == tail for start in range(len(lines))), tail


def test_dmesg_small_size_still_reads():
    r = kv("dmesg", "-s", "100")
    if r.status:
        pytest.skip(f"the kernel log is closed here: {r.err.strip()}")
    assert len(r.out) > 100 or r.out.count("\n") == len(r.out.splitlines())


@pytest.mark.parametrize("args, out", [
    (["linux32", "uname", "-m"], "i686\n"),
    (["linux64", "uname", "-m"], "x86_64\n"),
    (["setarch", "linux32", "uname", "-m"], "i686\n"),
    (["setarch", "linux64", "uname", "-m"], "x86_64\n"),
    (["setarch", "LINUX32", "uname", "-m"], "i686\n"),  # only the sixth character counts
])
def test_setarch_personalities(args, out):
    if os.uname().machine != "x86_64":
        pytest.skip("the personalities are those of an x86-64 kernel")
    r = kv(*args)
    assert (r.status, r.out, r.err) == (0, out, "")


@pytest.mark.parametrize("args, status, err", [
    (["setarch"], 1, "Usage: setarch"),
    (["setarch", "linux32"], 1, "Usage: setarch"),
    (["setarch", "linux", "true"], 1, "Usage: setarch"),
    (["setarch", "linux99", "true"], 1, "Usage: setarch"),
    (["linux32"], 1, "No help available"),
    (["linux32", "nonexistent-program"], 127, "linux32: can't execute 'nonexistent-program': No such file or directory\n"),
    (["setarch", "linux64", "/etc"], 126, "linux64: can't execute '/etc': Permission denied\n"),
])
def test_setarch_refusals(args, status, err):
    r = kv(*args)
    assert (r.status, r.out) == (status, "")
    assert err in r.err


# --- readprofile ---------------------------------------------------------------------------------

MAP = """ffffffff81000000 T _stext
ffffffff81000000 T startup_64
ffffffff81000040 T secondary
ffffffff81000080 t helper
ffffffff810000c0 W weak_one
ffffffff81000100 D data_start
ffffffff81000140 T after_data
"""


def profile_bytes(step, counters, swap=False):
    words = [step, *counters]
    return struct.pack((">" if swap else "<") + f"{len(words)}I", *words)


@pytest.fixture
def profile_files(tmp_path):
    def make(counters, step=16, swap=False, map_text=MAP):
        (tmp_path / "profile").write_bytes(profile_bytes(step, counters, swap))
        (tmp_path / "map").write_text(map_text)
        return ["-p", tmp_path / "profile", "-m", tmp_path / "map"]
    return make


# 16 counters of 16 bytes from _stext: startup_64 has 4, secondary 4, helper 4, weak_one 4. The
# data symbol ends the walk before weak_one is summed: a symbol is summed when the next is read.
COUNTERS = [1, 0, 2, 0, 0, 0, 0, 0, 3, 3, 0, 0, 5, 0, 0, 0, 9]


def test_readprofile_sums_per_symbol(profile_files):
    r = kv("readprofile", *profile_files(COUNTERS))
    assert r.status == 0, r.err
    assert r.out.splitlines() == [
        f"{3:6} {'startup_64':<40} {3 / 64:8.4f}",
        f"{6:6} {'helper':<40} {6 / 64:8.4f}",
        f"{9:6} *unknown*",
        f"{9:6} {'total':<40} {9 / 256:8.4f}",
    ]


def test_readprofile_all_verbose_bins_and_steps(profile_files):
    args = profile_files(COUNTERS)
    r = kv("readprofile", "-a", *args)
    # Every symbol with a size, also those without a count; _stext has none.
    assert [line.split()[1] for line in r.out.splitlines()] == ["startup_64", "secondary", "helper", "*unknown*",
                                                               "total"]
    r = kv("readprofile", "-v", *args)
    assert r.out.splitlines()[0] == f"{0xffffffff81000000:016x} {'startup_64':<40} {3:6} {3 / 64:8.4f}"
    assert r.out.splitlines()[-1] == f"{0:016x} {'total':<40} {9:6} {9 / 256:8.4f}"
    r = kv("readprofile", "-b", *args)
    assert r.out.splitlines()[:5] == ["startup_64:", "\tffffffff81000000\t1", "\tffffffff81000020\t2",
                                      "  total\t\t\t\t3", "helper:"]
    r = kv("readprofile", "-s", *args)
    assert r.out.splitlines()[1:3] == ["\t0xffffffff81000000\tstartup_64+0\t1",
                                       "\t0xffffffff81000020\tstartup_64+0x20\t2"]


def test_readprofile_byte_order(profile_files):
    swapped = kv("readprofile", *profile_files(COUNTERS, swap=True))
    assert swapped.err == "readprofile: assuming reversed byte order, use -n to force native byte order\n"
    assert swapped.out == kv("readprofile", *profile_files(COUNTERS)).out
    r = kv("readprofile", "-i", *profile_files(COUNTERS))
    assert r.out == "Sampling_step: 16\n"
    r = kv("readprofile", "-i", "-n", *profile_files(COUNTERS, swap=True))
    assert r.out == f"Sampling_step: {struct.unpack('<i', struct.pack('>I', 16))[0]}\n"


@pytest.mark.parametrize("kind, err", [
    ("no _stext", "readprofile: can't find \"_stext\" in {map}\n"),
    ("bad line", "readprofile: {map}(2): wrong map line\n"),
    ("out of range", "readprofile: profile address out of range. Wrong map file?\n"),
    ("step 0", "readprofile: {profile}: sampling step is 0\n"),
])
def test_readprofile_refusals(profile_files, tmp_path, kind, err):
    counters, step, map_text = COUNTERS, 16, MAP
    if kind == "no _stext":
        map_text = MAP.replace("_stext", "_start")
    elif kind == "bad line":
        map_text = MAP.replace("startup_64", "")
    elif kind == "out of range":
        counters = COUNTERS[:6]
    else:
        step = 0
    r = kv("readprofile", *profile_files(counters, step=step, map_text=map_text))
    assert r.status == 1
    assert r.err == err.format(map=tmp_path / "map", profile=tmp_path / "profile")


# --- hwclock and rtcwake: this machine has no clock device, so only the refusals run here --------

@pytest.fixture
def not_a_clock(tmp_path):
    path = tmp_path / "rtc"
    path.write_bytes(b"\0" * 64)
    return path


@pytest.mark.parametrize("args, err", [
    (["hwclock", "-r", "-w"], "Usage: hwclock"),
    (["hwclock", "-s", "-t"], "Usage: hwclock"),
    (["hwclock", "-l", "-u"], "Usage: hwclock"),
    (["hwclock", "--rtc"], "Usage: hwclock"),
    (["hwclock", "-f", "{dir}/missing"], "hwclock: can't open '{dir}/missing': No such file or directory\n"),
    # A file that is not a clock: every action stops at its first request, the system clock untouched.
    (["hwclock", "--rtc", "{rtc}"], "hwclock: RTC_RD_TIME: Inappropriate ioctl for device\n"),
    (["hwclock", "-s", "-f", "{rtc}"], "hwclock: RTC_RD_TIME: Inappropriate ioctl for device\n"),
    (["hwclock", "--systohc", "-u", "-f", "{rtc}"], "hwclock: RTC_SET_TIME: Inappropriate ioctl for device\n"),
    (["rtcwake"], "rtcwake: must provide wake time\n"),
    (["rtcwake", "-s", "0", "-t", "0"], "rtcwake: must provide wake time\n"),
    (["rtcwake", "-s", "x"], "rtcwake: invalid number 'x'\n"),
    (["rtcwake", "-s", "5", "-d", "{dir}/missing"], "rtcwake: can't open '{dir}/missing': No such file or directory\n"),
    (["rtcwake", "-m", "on", "-s", "5", "-d", "{rtc}"], "rtcwake: RTC_RD_TIME: Inappropriate ioctl for device\n"),
    (["rtcwake", "-m", "mem", "-s", "5", "-d", "{rtc}"], "rtcwake: {rtcname} not enabled for wakeup events\n"),
])
def test_clock_refusals(args, err, not_a_clock):
    fill = {"dir": not_a_clock.parent, "rtc": not_a_clock, "rtcname": str(not_a_clock)}
    before = time.time()
    r = kv(*[a.format(**fill) for a in args])
    assert (r.status, r.out) == (1, "")
    assert err.format(**fill) in r.err
    assert abs(time.time() - before) < 30


# --- rdate against time servers of the test's own -----------------------------------------------

TIME_SERVER = r"""
import socket, sys, time
mode = sys.argv[1]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 37))
s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    if mode == "full":
        c.sendall(((int(sys.argv[2]) + 2208988800) % 2**32).to_bytes(4, "big"))
    elif mode == "now":
        c.sendall((int(time.time()) + 2208988800).to_bytes(4, "big"))
    elif mode == "two":
        c.sendall(b"\xe9\x1a")
    elif mode == "silent":
        time.sleep(60)
    c.close()
"""


def time_server(netns, mode, *args):
    proc = netns.popen(sys.executable, "-c", TIME_SERVER, mode, *map(str, args))
    assert proc.stdout.readline() == b"ready\n", proc.stderr.read().decode()
    return proc


@pytest.mark.parametrize("when", [0, 1700000000, 2147483647, 4000000000])
def test_rdate_prints_the_remote_time(netns, when):
    time_server(netns, "full", when)
    r = netns.run(KORVANE, "rdate", "-p", "127.0.0.1", env={"TZ": "UTC0"})
    expect = time.strftime("%a %b %e %H:%M:%S %Y\n", time.gmtime(when))
    assert (r.status, r.out, r.err) == (0, expect, "")


def test_rdate_short_answer_and_no_server(netns):
    r = netns.run(KORVANE, "rdate", "-p", "127.0.0.1")
    assert r.status == 1 and r.out == "" and "127.0.0.1" in r.err
    time_server(netns, "two")
    r = netns.run(KORVANE, "rdate", "-p", "127.0.0.1")
    assert (r.status, r.out, r.err) == (1, "", "rdate: 127.0.0.1 did not send the complete time\n")


@pytest.mark.slow
def test_rdate_gives_up_on_a_silent_server(netns):
    time_server(netns, "silent")
    start = time.monotonic()
    r = netns.run(KORVANE, "rdate", "-p", "127.0.0.1", timeout=40)
    assert (r.status, r.out, r.err) == (1, "", "rdate: timeout connecting to time server\n")
    assert 9 <= time.monotonic() - start < 30


def test_rdate_sets_the_clock_only_when_it_differs(netns):
    # As an ordinary user the kernel refuses the change: the path is taken, the clock stays.
    time_server(netns, "full", 1700000000)
    for args in (["-s"], []):
        r = netns.run(KORVANE, "rdate", *args, "127.0.0.1", user=True)
        assert (r.status, r.out, r.err) == (1, "", "rdate: can't set time of day: Operation not permitted\n")


def test_rdate_leaves_a_matching_clock_alone(netns):
    time_server(netns, "now")
    for _ in range(5):  # the second may turn between the server's answer and the comparison
        r = netns.run(KORVANE, "rdate", "-s", "127.0.0.1", user=True)
        if r.status == 0:
            break
    assert (r.status, r.out, r.err) == (0, "", "rdate: current time matches remote time\n")


def test_rdate_needs_a_host():
    r = kv("rdate", "-p")
    assert r.status == 1 and "Usage: rdate" in r.err
