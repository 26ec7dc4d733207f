"""hdparm on real (emulated) ATA devices, in one boot: an IDE disk and an IDE CD-ROM behind
ata_piix, loaded with korvane modprobe. The fresh IDENTIFY answers against the stdin report of
the kernel's copies in /sys/class/ata_device, the kernel's saved identification, the default
readings, settings and drive commands, the timings. Results go to the second serial port."""
import re
import shutil

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)

SUBSET = ["ata_piix", "libata", "scsi_mod", "scsi_common", "sd_mod", "t10-pi", "crc-t10dif", "crc64-rocksoft",
          "crc64", "crct10dif_generic", "crct10dif_common", "cdrom", "sr_mod"]

INIT = qemu.GUEST_INIT_START + r"""wait_for() { n=0; while [ ! -e "$1" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done; }
modprobe -a ata_piix sd_mod sr_mod
wait_for /dev/sda; wait_for /dev/sr0
r hdparm /dev/sda
r hdparm -i /dev/sda
r hdparm -I /dev/sda
r hdparm -I /dev/sr0
for id in /sys/class/ata_device/*/id; do echo "== id $id"; hdparm < $id; echo "rc $?"; done
r hdparm -r1 /dev/sda
r hdparm -r /dev/sda
r hdparm -r0 -a64 /dev/sda
r hdparm -a /dev/sda
r hdparm -C /dev/sda
r hdparm -W0 /dev/sda
r hdparm -I /dev/sda
r hdparm -W1 /dev/sda
r hdparm -S 12 /dev/sda
r hdparm -X udma5 /dev/sda
r hdparm -tT /dev/sda
r hdparm -I -T /dev/sr0 /dev/sda
echo "== done"
poweroff -f
"""


def section(text, command):
    """The output and status of the step '== command'."""
    m = re.search(r"^== " + re.escape(command) + r"\n(.*?)^rc (\d+)$", text, re.S | re.M)
    assert m, f"no step {command!r} in:\n{text}"
    return m.group(1), int(m.group(2))


def all_sections(text, prefix):
    return re.findall(r"^== " + re.escape(prefix) + r"\S*\n(.*?)^rc (\d+)$", text, re.S | re.M)


@pytest.fixture(scope="module")
def guest(kernel, tmp_path_factory):
    modules, err = qemu.kernel_modules(SUBSET)
    if not modules:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    depmod = shutil.which("depmod") or "/sbin/depmod"
    if not shutil.which(depmod):
        pytest.skip("needs kmod's depmod")
    tmp_path = tmp_path_factory.mktemp("hdparm")
    stage = tmp_path / "stage"
    qemu.stage_modules(modules, stage)
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    disk = tmp_path / "disk.img"
    with open(disk, "wb") as f:
        f.write(b"korvane" * 100000)
        f.truncate(8 << 20)
    cd = tmp_path / "cd.img"
    with open(cd, "wb") as f:
        f.truncate(2 << 20)
    extra = [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (empty, "/tmp"),
             (stage / "lib" / "modules", "/lib/modules")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    status, console, qemu_out = qemu.boot(
        kernel, initramfs, tmp_path / "console.log", timeout=300, memory=384, append="rdinit=/init",
        extra=["-serial", f"file:{results}",
               "-drive", f"file={disk},if=ide,format=raw",
               "-drive", f"file={cd},if=ide,index=2,media=cdrom,format=raw"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console}\n{text}"
    return text


def identify_reports(text):
    """The stdin reports of the two devices (the empty places of the channels answer zeros)."""
    reports = [(out, rc) for out, rc in all_sections(text, "id ") if "Model Number:" in out]
    assert len(reports) == 2 and all(rc == "0" for _, rc in reports), reports
    return [out for out, _ in reports]


def test_identify_equals_the_report_of_the_kernels_copy(guest):
    disk, rc = section(guest, "hdparm -I /dev/sda")
    assert rc == 0 and disk.startswith("\n/dev/sda:\n")
    cdrom, rc = section(guest, "hdparm -I /dev/sr0")
    assert rc == 0 and cdrom.startswith("\n/dev/sr0:\n")
    reports = identify_reports(guest)
    assert disk[len("\n/dev/sda:\n"):] in reports
    assert cdrom[len("\n/dev/sr0:\n"):] in reports
    assert "\nATA device, with non-removable media\n" in disk
    assert re.search(r"\tModel Number: +QEMU HARDDISK", disk)
    assert "\tLBA    user addressable sectors:      16384\n" in disk
    assert "\tdevice size with M = 1024*1024:           8 MBytes\n" in disk
    assert "\t   *\tWrite cache\n" in disk
    # IDENTIFY DEVICE is refused by the CD-ROM; IDENTIFY PACKET DEVICE answers without a message.
    assert "\nATAPI CD-ROM, with removable media\n" in cdrom and "HDIO_DRIVE_CMD" not in cdrom
    assert re.search(r"\tModel Number: +QEMU DVD-ROM", cdrom)


def test_default_readings(guest):
    out, rc = section(guest, "hdparm /dev/sda")
    # libata keeps no multiple-sector count, unmask or keep setting: each is reported, the rest shown.
    lines = out.split("\n")
    assert lines[:2] == ["", "/dev/sda:"]
    assert rc == 1
    assert lines[2].startswith("hdparm: HDIO_GET_MULTCOUNT: ")
    assert any(re.fullmatch(r" IO_support\t= *\d+ \(.*\)", line) for line in lines), out
    assert any(line.startswith("hdparm: HDIO_GET_UNMASKINTR: ") for line in lines)
    assert any(line.startswith("hdparm: HDIO_GET_KEEPSETTINGS: ") for line in lines)
    order = [i for i, line in enumerate(lines) if line.startswith((" IO_support", " readonly", " readahead", " geometry"))]
    assert [lines[i].split()[0] for i in order] == ["IO_support", "readonly", "readahead", "geometry"]
    assert re.search(r"^ geometry\t= \d+/\d+/\d+, sectors = 16384, start = 0$", out, re.M), out


def test_saved_identification(guest):
    out, rc = section(guest, "hdparm -i /dev/sda")
    assert rc == 1
    assert "hdparm: ioctl 0x304 failed: " in out
    assert "\n Model=QEMU HARDDISK" in out
    # Without the count the word is marked unknown: ?N?
    assert re.search(r", MaxMultSect=\d+, MultSect=\?\d+\?\n", out), out
    assert " Config={ Fixed }\n" in out
    assert re.search(r"\n (DMA|UDMA) modes: .*\*[mu]dma\d ", out), out
    assert out.endswith("\n\n * current active mode\n\n")


def test_settings_and_commands(guest):
    assert section(guest, "hdparm -r1 /dev/sda") == ("\n/dev/sda:\n setting readonly to 1 (on)\n", 0)
    assert section(guest, "hdparm -r /dev/sda") == ("\n/dev/sda:\n readonly\t=  1 (on)\n", 0)
    assert section(guest, "hdparm -r0 -a64 /dev/sda") == (
        "\n/dev/sda:\n setting fs readahead to 64\n setting readonly to 0 (off)\n", 0)
    assert section(guest, "hdparm -a /dev/sda") == ("\n/dev/sda:\n readahead\t= 64 (on)\n", 0)
    assert section(guest, "hdparm -C /dev/sda") == ("\n/dev/sda:\n drive state is:  active/idle\n", 0)
    assert section(guest, "hdparm -W0 /dev/sda") == ("\n/dev/sda:\n setting drive write-caching to 0 (off)\n", 0)
    after = [out for out, _ in all_sections(guest, "hdparm -I /dev/sda")][1]
    assert "\t\tWrite cache\n" in after and "\t   *\tWrite cache\n" not in after
    assert section(guest, "hdparm -W1 /dev/sda")[1] == 0
    assert section(guest, "hdparm -S 12 /dev/sda") == ("\n/dev/sda:\n setting standby to 12 (1 minutes 0 seconds)\n", 0)
    # libata keeps transfer modes to itself.
    out, rc = section(guest, "hdparm -X udma5 /dev/sda")
    assert rc == 1
    assert out.startswith("\n/dev/sda:\n setting xfermode to 69 (UltraDMA mode5)\nhdparm: HDIO_DRIVE_CMD: "), out


def test_identify_returns_so_later_steps_and_devices_run(guest):
    out, rc = section(guest, "hdparm -I -T /dev/sr0 /dev/sda")
    assert rc == 0, out
    timing = r"Timing buffer-cache reads: +\d+ MB in +\d+\.\d\d seconds = \d+ kB/s\n"
    m = re.fullmatch(r"\n/dev/sr0:\n(.*)" + timing + r"\n/dev/sda:\n(.*)" + timing, out, re.S)
    assert m, out
    assert {m.group(1), m.group(2)} == set(identify_reports(guest))
    assert "ATAPI CD-ROM" in m.group(1)


def test_timings(guest):
    out, rc = section(guest, "hdparm -tT /dev/sda")
    assert rc == 0, out
    assert re.fullmatch(r"\n/dev/sda:\nTiming buffer-cache reads: +\d+ MB in +\d+\.\d\d seconds = \d+ kB/s\n"
                        r"Timing buffered disk reads: +[1-8] MB in +\d+\.\d\d seconds = \d+ kB/s\n", out), out
