"""losetup against sysfs, mkswap's header and a blkid round trip, swapon and swapoff on areas the
test made (switched off in a finally and in teardown: swap is machine-wide)."""
import os
import re
import struct
import time
import uuid as uuidlib
from pathlib import Path

import pytest

from kvtest import in_mount_namespace
from kvtest import KORVANE, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="loop devices and swap need root")
PAGE = os.sysconf("SC_PAGE_SIZE")


def sysfs(dev, name):
    path = Path("/sys/block") / Path(dev).name / name
    try:
        return path.read_text().strip()
    except OSError:
        return None


def await_release(dev, image, timeout=30):
    """udev may still hold a detached device: the kernel clears it on the last close."""
    deadline = time.monotonic() + timeout
    while sysfs(dev, "loop/backing_file") == str(image):
        assert time.monotonic() < deadline, f"{dev} still shows {image}"
        time.sleep(0.05)


def attach_with(run, loops, image, *opts):
    """korvane losetup [opts] DEV IMAGE on a device util-linux names free; another user may
    take it first, so a few tries."""
    for _ in range(10):
        dev = run_process(["losetup", "-f"]).out.strip()
        r = run("losetup", *opts, dev, image)
        if r.status == 0:
            loops.append(dev)
            return dev
    pytest.fail(f"no loop device could be bound: {r.err}")


def util_attach(image, loops):
    r = run_process(["losetup", "-f", "--show", image])
    assert r.status == 0, r.err
    loops.append(r.out.strip())
    return loops[-1]


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "img"
    path.write_bytes(b"\0" * (1 << 20))
    return path


def test_losetup_attach_show_detach(run, loops, image):
    dev = attach_with(run, loops, image)
    assert sysfs(dev, "loop/backing_file") == str(image)
    assert sysfs(dev, "loop/offset") == "0" and sysfs(dev, "ro") == "0"
    # the name as the kernel keeps it for LOOP_GET_STATUS64: 63 bytes
    assert run("losetup", dev).out == f"{dev}: 0 {str(image)[:63]}\n"
    listing = run("losetup")
    assert listing.status == 0 and f"{dev}: 0 {str(image)[:63]}\n" in listing.out
    for line in listing.out.splitlines():
        assert re.fullmatch(r"/dev/loop\d+: \d+ .*", line), line
    r = run("losetup", "-d", dev)
    assert (r.status, r.out, r.err) == (0, "", "")
    await_release(dev, image)


def test_losetup_read_only_at_an_offset(run, loops, image):
    dev = attach_with(run, loops, image, "-r", "-o", "4096")
    assert sysfs(dev, "loop/offset") == "4096" and sysfs(dev, "ro") == "1"
    assert sysfs(dev, "size") == str(((1 << 20) - 4096) // 512)
    assert run("losetup", dev).out == f"{dev}: 4096 {str(image)[:63]}\n"


def test_losetup_find_names_an_unbound_device(run):
    r = run("losetup", "-f")
    assert r.status == 0 and re.fullmatch(r"/dev/loop\d+\n", r.out)
    st = os.stat(r.out.strip())
    assert os.major(st.st_rdev) == 7


def test_losetup_read_only_mount(run, loops, tmp_path):
    img = tmp_path / "fs.img"
    img.write_bytes(b"")
    os.truncate(img, 8 << 20)
    assert run_process(["mkfs.ext4", "-q", "-F", img]).status == 0
    dev = attach_with(run, loops, img, "-r")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = in_mount_namespace(f"mount -t ext4 {dev} {mnt} 2>/dev/null; grep ' {mnt} ' /proc/self/mounts; "
                           f"touch {mnt}/x 2>/dev/null && echo writable || echo refused")
    assert r.status == 0, r.err
    fields = r.out.splitlines()[0].split()
    assert fields[0] == dev and "ro" in fields[3].split(",")
    assert r.out.splitlines()[1] == "refused"


@pytest.mark.parametrize("args,message", [
    (["-o", "12x", "/dev/loop0", "f"], "invalid number '12x'"),
    (["-o", "-1", "/dev/loop0", "f"], "invalid number '-1'"),
    (["-d"], "Usage:"),
    (["-d", "/dev/loop0", "/dev/loop1"], "Usage:"),
    (["-f", "/dev/loop0"], "Usage:"),
    (["-d", "-o", "0", "/dev/loop0"], "Usage:"),
    (["a", "b", "c"], "Usage:"),
    (["-d", "/nonexistent/loop"], "losetup: /nonexistent/loop: No such file or directory"),
    (["/nonexistent/loop"], "losetup: /nonexistent/loop: No such file or directory"),
    (["/dev/null"], "losetup: /dev/null: "),
])
def test_losetup_bad_input(run, args, message):
    r = run("losetup", *args)
    assert r.status == 1 and r.out == "" and message in r.err


def test_losetup_refuses_a_device_bound_elsewhere_and_a_missing_file(run, loops, image, tmp_path):
    dev = util_attach(image, loops)
    other = tmp_path / "other"
    other.write_bytes(b"\0" * 65536)
    r = run("losetup", dev, other)
    assert r.status == 1 and r.err == f"losetup: {dev}: Device or resource busy\n"
    assert sysfs(dev, "loop/backing_file") == str(image)
    r = run("losetup", dev, tmp_path / "missing")
    assert r.status == 1 and r.err == f"losetup: {dev}: No such file or directory\n"
    r = run("losetup", "-d", "/dev/null")
    assert r.status == 1 and r.err.startswith("losetup: /dev/null: ")


def test_losetup_unbound_device(run):
    free = run_process(["losetup", "-f"]).out.strip()
    r = run("losetup", free)
    # another user may bind it meanwhile; unbound, it says so
    if r.status:
        assert r.err == f"losetup: {free}: No such device or address\n"


# --- mkswap -----------------------------------------------------------------------------------

def header(path):
    data = Path(path).read_bytes()[:PAGE]
    version, last, bad = struct.unpack_from("<III", data, 1024)
    return {"boot": data[:1024], "version": version, "last": last, "bad": bad,
            "uuid": str(uuidlib.UUID(bytes=data[1036:1052])), "label": data[1052:1068],
            "rest": data[1068:1540], "sig": data[PAGE - 10:PAGE]}


def test_mkswap_header(run, tmp_path):
    area = tmp_path / "area"
    area.write_bytes(b"\xff" * (1 << 20))
    r = run("mkswap", "-L", "kvswap", area)
    assert r.status == 0 and r.err == ""
    lines = r.out.splitlines()
    assert lines[0] == f"Setting up swapspace version 1, size = {(1 << 20) - PAGE} bytes"
    h = header(area)
    assert lines[1] == f"UUID={h['uuid']}"
    assert h["boot"] == b"\0" * 1024 and h["rest"] == b"\0" * 472
    assert (h["version"], h["last"], h["bad"]) == (1, (1 << 20) // PAGE - 1, 0)
    assert h["label"] == b"kvswap".ljust(16, b"\0") and h["sig"] == b"SWAPSPACE2"
    assert uuidlib.UUID(h["uuid"]).version == 4
    # blkid round trip, both ways
    got = run("blkid", area).out
    assert got == f'{area}: LABEL="kvswap" UUID="{h["uuid"]}" TYPE="swap"\n'
    peer = run_process(["blkid", "-c", "/dev/null", "-p", "-o", "export", area]).out
    assert f"UUID={h['uuid']}\n" in peer and "LABEL=kvswap\n" in peer and "TYPE=swap\n" in peer


def test_mkswap_kbytes_grows_a_file_and_cuts_a_long_label(run, tmp_path):
    area = tmp_path / "area"
    area.write_bytes(b"")
    r = run("mkswap", "-L", "a-label-of-twenty-ch", area, "2048")
    assert r.status == 0, r.err
    assert area.stat().st_size == 2 << 20
    h = header(area)
    assert h["last"] == (2 << 20) // PAGE - 1
    assert h["label"] == b"a-label-of-twen\0"


@pytest.mark.parametrize("size,args,message", [
    (10000, [], "mkswap: image is too small"),
    (1 << 20, ["8"], "mkswap: image is too small"),
    (1 << 20, ["x"], "mkswap: invalid number 'x'"),
    (None, [], "mkswap: can't open"),
])
def test_mkswap_errors(run, tmp_path, size, args, message):
    area = tmp_path / "area"
    if size is not None:
        area.write_bytes(b"\1" * size)
    r = run("mkswap", area, *args)
    assert r.status == 1 and message in r.err
    if size is not None:
        assert area.read_bytes() == b"\1" * size  # nothing written


def test_mkswap_needs_an_operand(run):
    r = run("mkswap")
    assert r.status == 1 and "Usage:" in r.err


# --- swapon and swapoff -----------------------------------------------------------------------

def active_swaps():
    """{device: priority} from /proc/swaps."""
    lines = Path("/proc/swaps").read_text().splitlines()[1:]
    return {f.split()[0]: int(f.split()[4]) for f in lines}


@pytest.fixture
def swaps():
    """Devices the test may have switched on: each switched off in teardown."""
    made = []
    yield made
    for dev in made:
        if dev in active_swaps():
            run_process(["swapoff", dev])


@pytest.fixture
def swap_area(tmp_path, loops, swaps):
    """swap_area(label=None, format=True): a 1 MiB loop device the test made, with a swap
    header when format is set; remembered for swapoff and detaching."""
    count = [0]

    def make(label=None, format=True):
        count[0] += 1
        path = tmp_path / f"swap{count[0]}"
        path.write_bytes(b"\0" * (1 << 20))
        if format:
            args = ["-L", label] if label else []
            assert run_process(["mkswap", *args, path]).status == 0
        dev = util_attach(path, loops)
        swaps.append(dev)
        return dev
    return make


def test_swapon_priority_and_swapoff(run, swap_area):
    dev = swap_area()
    try:
        r = run("swapon", "-p", "7", dev)
        assert (r.status, r.out, r.err) == (0, "", "")
        assert active_swaps()[dev] == 7
        r = run("swapoff", dev)
        assert (r.status, r.err) == (0, "")
        assert dev not in active_swaps()
    finally:
        run_process(["swapoff", dev])


def test_swapon_by_label(run, swap_area):
    label = "kv" + uuidlib.uuid4().hex[:10]
    dev = swap_area(label)
    try:
        r = run("swapon", f"LABEL={label}")
        assert r.status == 0, r.err
        assert dev in active_swaps()
        assert run("swapoff", f"LABEL={label}").status == 0
        assert dev not in active_swaps()
    finally:
        run_process(["swapoff", dev])


def test_swapon_counts_failures(run, swap_area):
    bare, bare2, good = swap_area(format=False), swap_area(format=False), swap_area()
    try:
        r = run("swapon", bare, good, bare2)
        assert r.status == 2
        assert r.err.count(": Invalid argument\n") == 2 and f"swapon: {bare}: " in r.err
        assert good in active_swaps() and bare not in active_swaps()
        r = run("swapoff", good, bare)
        assert r.status == 1 and f"swapoff: {bare}: " in r.err
    finally:
        run_process(["swapoff", good])


@pytest.mark.parametrize("name,args,message", [
    ("swapon", [], "Usage:"),
    ("swapoff", [], "Usage:"),
    ("swapon", ["-p", "x", "/dev/null"], "invalid number 'x'"),
    ("swapon", ["/nonexistent"], "swapon: /nonexistent: No such file or directory"),
    ("swapoff", ["-p", "1", "/dev/null"], "Usage:"),
])
def test_swapon_usage_and_missing_devices(run, name, args, message):
    r = run(name, *args)
    assert r.status == 1 and message in r.err


def test_swap_file_with_holes_is_warned_about(run, tmp_path, swaps):
    area = tmp_path / "holes"
    area.write_bytes(b"")
    os.truncate(area, 1 << 20)
    assert run("mkswap", area).status == 0  # writes the first page only: the rest is a hole
    swaps.append(str(area))
    try:
        r = run("swapon", area)
        assert "swapon: warning: swap file has holes\n" in r.err
        assert r.status == (0 if str(area) in active_swaps() else 1)
    finally:
        run_process(["swapoff", area])


def test_swapon_all_from_fstab(run, private_etc, swap_area):
    on, noauto, bare = swap_area(), swap_area(), swap_area(format=False)
    fstab = private_etc.path("/etc/fstab")
    fstab.write_text(f"# swap areas of the test\n{on} none swap sw 0 0\n{noauto} none swap noauto 0 0\n"
                     f"{bare} none swap defaults 0 0\n/dev/kv-no-such none ext4 defaults 0 0\n")
    try:
        r = private_etc.run(KORVANE, "swapon", "-a")
        assert r.status == 1 and f"swapon: {bare}: " in r.err
        swaps_now = active_swaps()
        assert on in swaps_now and noauto not in swaps_now and bare not in swaps_now
        assert run("swapon", noauto).status == 0
        r = private_etc.run(KORVANE, "swapoff", "-a")
        assert r.status == 1 and f"swapoff: {bare}: " in r.err
        swaps_now = active_swaps()
        assert on not in swaps_now and noauto not in swaps_now
    finally:
        for dev in (on, noauto):
            run_process(["swapoff", dev])


def test_swapon_all_without_fstab(run, private_etc):
    private_etc.path("/etc/fstab").unlink(missing_ok=True)
    r = private_etc.run(KORVANE, "swapon", "-a")
    assert r.status == 1 and r.err == "swapon: /etc/fstab: No such file or directory\n"
