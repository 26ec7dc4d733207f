"""blockdev on loop devices against util-linux's; fdformat, fdflush and freeramdisk where this
machine has no floppy or RAM disk; rdev; lspci against /sys and pciutils, and lspci and lsusb
on a device tree of the test's own bound over /sys/bus in a private mount namespace."""
import os
import re
import shutil
import subprocess

import pytest

from kvtest import KORVANE, is_32_bit, run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="loop devices and mount namespaces need root")


@pytest.fixture
def loop_device(tmp_path):
    """A loop device over a 3 MiB file of the test's own, detached on every path."""
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(3 << 20)
    r = run_process(["losetup", "-f", "--show", str(image)])
    if r.status:
        pytest.skip(f"no loop device: {r.err}")
    dev = r.out.strip()
    yield dev
    run_process(["losetup", "-d", dev])


GETS = ["getro", "getss", "getbsz", "getsz", "getsize", "getsize64"]


# The kernel's 32-bit compatibility path answers the soft block size differently (512 on a 7.3
# kernel where the native call gives 4096): the request is the same, the answer is the kernel's.
COMPAT_BLOCK_SIZE = is_32_bit(KORVANE)


@root_only
@pytest.mark.parametrize("command", GETS)
def test_blockdev_gets_against_util_linux(loop_device, command):
    if command == "getbsz" and COMPAT_BLOCK_SIZE:
        pytest.skip("a 32-bit program gets the kernel's compatibility answer for the block size")
    ours = run_process([KORVANE, "blockdev", f"--{command}", loop_device])
    theirs = run_process(["blockdev", f"--{command}", loop_device])
    assert (ours.status, ours.out, ours.err) == (0, theirs.out, "")


@root_only
def test_blockdev_sets(loop_device):
    def ours(*args):
        r = run_process([KORVANE, "blockdev", *args, loop_device])
        assert (r.status, r.err) == (0, ""), r.err
        return r.out

    assert ours("--setro") == ""
    assert run_process(["blockdev", "--getro", loop_device]).out == "1\n"
    # A read-only device refuses a write.
    r = run_process(["dd", "if=/dev/zero", f"of={loop_device}", "bs=512", "count=1", "oflag=direct"])
    assert r.status != 0
    assert ours("--setrw") == ""
    assert run_process(["blockdev", "--getro", loop_device]).out == "0\n"
    assert ours("--flushbufs") == ""
    # The block size of an open: util-linux's answer is ours too.
    assert ours("--setbsz", "1024") == ""
    if not COMPAT_BLOCK_SIZE:
        assert ours("--getbsz") == run_process(["blockdev", "--getbsz", loop_device]).out


@root_only
def test_blockdev_rereadpt_needs_a_partitioned_loop(tmp_path):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(4 << 20)
    plain = run_process(["losetup", "-f", "--show", str(image)]).out.strip()
    scanned = run_process(["losetup", "-f", "--show", "-P", str(image)]).out.strip()
    try:
        r = run_process([KORVANE, "blockdev", "--rereadpt", plain])
        assert (r.status, r.err) == (1, f"blockdev: {plain}: Invalid argument\n")
        r = run_process([KORVANE, "blockdev", "--rereadpt", scanned])
        assert (r.status, r.out, r.err) == (0, "", "")
    finally:
        for dev in (plain, scanned):
            run_process(["losetup", "-d", dev])


@pytest.mark.parametrize("args, err", [
    ([], "Usage: blockdev"),
    (["getsz", "/dev/null"], "Usage: blockdev"),
    (["--getnothing", "/dev/null"], "Usage: blockdev"),
    (["--getsz"], "Usage: blockdev"),
    (["--getsz", "/dev/null", "/dev/null"], "Usage: blockdev"),
    (["--setbsz", "/dev/null"], "blockdev: invalid number '/dev/null'\n"),  # the number comes first
    (["--setbsz", "x", "/dev/null"], "blockdev: invalid number 'x'\n"),
    (["--getsz", "/nonexistent"], "blockdev: can't open '/nonexistent': No such file or directory\n"),
])
def test_blockdev_usage_errors(args, err):
    r = run_process([KORVANE, "blockdev", *args])
    assert r.status == 1 and r.out == ""
    assert err in r.err


def test_blockdev_on_a_plain_file_gives_the_request_error(tmp_path):
    (tmp_path / "f").write_bytes(b"x" * 4096)
    r = run_process([KORVANE, "blockdev", "--getsize64", str(tmp_path / "f")])
    assert (r.status, r.err) == (1, f"blockdev: {tmp_path / 'f'}: Inappropriate ioctl for device\n")


@root_only
def test_floppy_and_ramdisk_tools_without_the_devices(tmp_path, loop_device):
    plain = tmp_path / "f"
    plain.write_bytes(b"")
    cases = [
        (["fdformat", str(plain)], 1, f"fdformat: {plain}: not a block device\n"),
        # The floppy request is refused: EINVAL natively, ENOTTY through the 32-bit path.
        (["fdformat", "-n", loop_device], 1, "fdformat: FDGETPRM: "),
        (["fdformat"], 1, "Usage: fdformat"),
        (["fdflush", loop_device], 1, f"fdflush: {loop_device}: "),
        (["freeramdisk", str(tmp_path / "ram0")], 1,
         f"freeramdisk: can't open '{tmp_path / 'ram0'}': No such file or directory\n"),
        # A loop device takes the buffer flush a RAM disk takes.
        (["freeramdisk", loop_device], 0, ""),
    ]
    for args, status, err in cases:
        r = run_process([KORVANE, *args])
        assert (r.status, r.out) == (status, ""), args
        assert err in r.err and (err or not r.err), (args, r.err)


def test_rdev_names_the_root_device():
    r = run_process([KORVANE, "rdev"])
    root = run_process(["findmnt", "-n", "-o", "SOURCE", "/"]).out.strip()
    if not root.startswith("/dev/"):
        assert (r.status, r.out) == (1, "")
    else:
        assert (r.status, r.out) == (0, f"{root} /\n")


@root_only
def test_rdev_in_an_empty_and_a_nested_dev(tmp_path):
    dev = os.stat("/").st_dev
    r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-c", f"""
        mount -t tmpfs none /dev
        {KORVANE} rdev; echo "empty=$?"
        mkdir /dev/disks
        mknod /dev/disks/rootdisk b {os.major(dev)} {os.minor(dev)}
        {KORVANE} rdev; echo "nested=$?"
        rm /dev/disks/rootdisk; mknod {tmp_path}/node b {os.major(dev)} {os.minor(dev)}
        ln -s {tmp_path}/node /dev/rootlink
        {KORVANE} rdev; echo "link=$?"
    """])
    assert r.out.splitlines() == ["empty=1", "/dev/disks/rootdisk /", "nested=0", "link=1"], r.err


@pytest.mark.skipif(not shutil.which("lspci"), reason="pciutils is not installed")
def test_lspci_against_pciutils():
    devices = "/sys/bus/pci/devices"
    if not os.path.isdir(devices) or not os.listdir(devices):
        pytest.skip("this machine lists no PCI devices")
    theirs = {}
    for line in run_process(["lspci", "-mn"]).out.splitlines():
        fields = re.findall(r'"([^"]*)"', line)
        theirs[line.split()[0]] = fields[:3] + [f or "0000" for f in fields[3:5]]
    ours = run_process([KORVANE, "lspci", "-m"])
    assert ours.status == 0
    mine = {}
    for line in ours.out.splitlines():
        fields = re.findall(r'"([^"]*)"', line)
        mine[line.split()[0]] = [fields[0].replace("Class ", "")] + fields[1:]
    assert mine == theirs
    drivers = run_process([KORVANE, "lspci", "-k"]).out.splitlines()
    for line in drivers:
        slot = line.split()[0]
        link = f"{devices}/0000:{slot}/driver"
        driver = os.path.basename(os.readlink(link)) if os.path.islink(link) else None
        assert line.split()[4:] == ([driver] if driver else []), line


FAKE_PCI = {
    "0000:00:00.0": "PCI_CLASS=60000\nPCI_ID=8086:1237\nPCI_SUBSYS_ID=1AF4:1100\nPCI_SLOT_NAME=0000:00:00.0\n",
    "0000:00:1f.2": ("DRIVER=ahci\nPCI_CLASS=10601\nPCI_ID=8086:2922\nPCI_SUBSYS_ID=1AF4:1100\n"
                     "PCI_SLOT_NAME=0000:00:1f.2\nMODALIAS=pci:v00008086d00002922\n"),
    "0001:02:00.0": "PCI_CLASS=20000\nPCI_ID=10EC:8168\nPCI_SLOT_NAME=0001:02:00.0\n",
}
FAKE_USB = {
    "usb1": "MAJOR=189\nDEVTYPE=usb_device\nPRODUCT=1d6b/2/606\nBUSNUM=001\nDEVNUM=001\n",
    "1-1": "PRODUCT=627/1/0\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=002\n",
    "1-1:1.0": "DEVTYPE=usb_interface\nPRODUCT=627/1/0\nINTERFACE=3/0/0\n",
    "2-1": "PRODUCT=46d/c52b/1211\n",
}


@root_only
def test_lists_of_a_fabricated_tree(tmp_path):
    bus = tmp_path / "bus"
    for kind, devices in (("pci", FAKE_PCI), ("usb", FAKE_USB)):
        store = tmp_path / "devices" / kind
        (bus / kind / "devices").mkdir(parents=True)
        for name, text in devices.items():
            (store / name).mkdir(parents=True)
            (store / name / "uevent").write_text(text)
            # As sysfs lists them: links into the device tree.
            (bus / kind / "devices" / name).symlink_to(store / name)
    order = {kind: os.listdir(bus / kind / "devices") for kind in ("pci", "usb")}
    r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-c", f"""
        mount --bind {bus} /sys/bus
        echo "== plain"; {KORVANE} lspci
        echo "== mk"; {KORVANE} lspci -mk
        echo "== usb"; {KORVANE} lsusb
        rm -r {bus}/usb
        echo "== none"; {KORVANE} lsusb; echo "status=$?"
    """])
    assert r.status == 0 and r.err == "", r.err
    sections = dict(re.findall(r"== (\w+)\n(.*?)(?=== |\Z)", r.out, re.S))
    plain = {"0000:00:00.0": "00:00.0 Class 0600: 8086:1237",
             "0000:00:1f.2": "00:1f.2 Class 0106: 8086:2922",
             "0001:02:00.0": "02:00.0 Class 0200: 10ec:8168"}
    assert sections["plain"].splitlines() == [plain[n] for n in order["pci"]]
    mk = {"0000:00:00.0": '00:00.0 "Class 0600" "8086" "1237" "1af4" "1100"',
          "0000:00:1f.2": '00:1f.2 "Class 0106" "8086" "2922" "1af4" "1100" "ahci"',
          "0001:02:00.0": '02:00.0 "Class 0200" "10ec" "8168" "0000" "0000"'}
    assert sections["mk"].splitlines() == [mk[n] for n in order["pci"]]
    # Interfaces and entries without a bus number give no line.
    usb = {"usb1": "Bus 001 Device 001: ID 1d6b:0002", "1-1": "Bus 001 Device 002: ID 0627:0001"}
    assert sections["usb"].splitlines() == [usb[n] for n in order["usb"] if n in usb]
    assert sections["none"] == "status=0\n"


@pytest.mark.parametrize("args, err", [
    (["-fb", "/nonexistent"], "fbset: can't open '/nonexistent': No such file or directory\n"),
    (["-fb", "/dev/null"], "fbset: FBIOGET_VSCREENINFO: Inappropriate ioctl for device\n"),
    # The command line is read whole before the device is opened.
    (["-fb", "/dev/null", "-xres", "abc"], "fbset: invalid number 'abc'\n"),
    (["-fb", "/dev/null", "-g", "800", "600", "800", "-600", "8"], "fbset: invalid number '-600'\n"),
    (["-nosuch"], "Usage: fbset"),
    (["-g", "800", "600", "800", "600"], "Usage: fbset"),
    (["-t", "1", "2", "3", "4", "5", "6"], "Usage: fbset"),
    (["-fb"], "Usage: fbset"),
    (["-rgba"], "Usage: fbset"),
    (["800x600", "-s"], "Usage: fbset"),
    (["800x600", "640x480"], "Usage: fbset"),
])
def test_fbset_errors_without_a_framebuffer(args, err):
    r = run_process([KORVANE, "fbset", *args])
    assert (r.status, r.out) == (1, "") and err in r.err, r.err


@root_only
def test_fbset_without_dev_fb0(tmp_path):
    r = run_process(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     f"mount -t tmpfs none /dev && {KORVANE} fbset -s; echo status=$?"])
    assert r.out == "status=1\n"
    assert r.err == "fbset: can't open '/dev/fb0': No such file or directory\n"
