"""Kernel modules loaded and removed for real, in one boot: insmod's failures, lsmod, modprobe
with dependencies, aliases of the configuration and of modules.alias, options from the
configuration, the kernel command line and the arguments, removal in order, rmmod -a. The guest
has an IDE disk and CD-ROM and an e1000 card; its results go to the second serial port."""
import re
import shutil
import subprocess

import pytest

import qemu
from qemu import kernel, section  # noqa: F401 (the fixture)

SUBSET = ["fat", "vfat", "msdos", "nls_cp437", "loop", "e1000", "watchdog", "softdog", "ata_piix",
          "libata", "scsi_mod", "scsi_common", "sd_mod", "t10-pi", "crc-t10dif", "crc64-rocksoft",
          "crc64", "crct10dif_generic", "crct10dif_common", "cdrom", "sr_mod"]

CONF = """\
alias mydisk ata_piix
options loop max_loop=4
options e1000 copybreak=100
"""

INIT = qemu.GUEST_INIT_START + r"""M=/lib/modules/$(uname -r)
wait_for() { n=0; while [ ! -e "$1" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done; }
r insmod /nosuch.ko
r insmod $M/kernel/fs/fat/vfat.ko
r insmod $M/kernel/fs/fat/fat.ko
r insmod $M/kernel/fs/fat/fat.ko
r insmod /lib/nls_cp437.ko.xz
r insmod $M/kernel/drivers/block/loop.ko max_loop=abc
r insmod $M/kernel/fs/nls/nls_cp437.ko nosuchparameter=1
echo "== lsmod"; lsmod; echo "== /proc/modules"; cat /proc/modules; echo "== end"
r modprobe vfat
r modprobe loop
echo "param max_loop $(cat /sys/module/loop/parameters/max_loop)"
echo "param max_part $(cat /sys/module/loop/parameters/max_part)"
r modprobe mydisk
r modprobe -a sd_mod sr_mod
wait_for /dev/sda; wait_for /dev/sr0
for f in /dev/sda /dev/sr0; do [ -b $f ] && echo "block $f"; done
for d in /sys/bus/pci/devices/*; do
    [ "$(cat $d/vendor):$(cat $d/device)" = 0x8086:0x100e ] && r modprobe "$(cat $d/modalias)" copybreak=300
done
wait_for /sys/class/net/eth0
echo "net $(ls /sys/class/net | tr '\n' ' ')"
echo "param copybreak $(cat /sys/module/e1000/parameters/copybreak)"
echo "loaded $(cut -d' ' -f1 /proc/modules | sort | tr '\n' ' ')"
r modprobe -r vfat
r modprobe -r sd_mod
r rmmod libata
r rmmod nosuch
mkdir -p /tmp/p; cp $M/kernel/fs/nls/nls_cp437.ko /tmp/p/nls-cp437.ko
r rmmod /tmp/p/nls-cp437.ko
echo "loaded $(cut -d' ' -f1 /proc/modules | sort | tr '\n' ' ')"
r rmmod -a
echo "left $(cat /proc/modules | wc -l)"
r modprobe -a vfat loop
echo "loaded $(cut -d' ' -f1 /proc/modules | sort | tr '\n' ' ')"
r modprobe -r
echo "left $(cat /proc/modules | wc -l)"
echo "== done"
poweroff -f
"""


def loaded_line(text, n):
    return [line for line in text.splitlines() if line.startswith("loaded ")][n].split()[1:]


def test_modules_for_real(kernel, tmp_path):
    modules, err = qemu.kernel_modules(SUBSET)
    if not modules:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    depmod = shutil.which("depmod") or "/sbin/depmod"
    if not shutil.which("xz") or not shutil.which(depmod):
        pytest.skip("needs xz and kmod's depmod")
    stage = tmp_path / "stage"
    release = qemu.stage_modules(modules, stage)
    nls = stage / "lib" / "modules" / release / "kernel" / "fs" / "nls" / "nls_cp437.ko"
    subprocess.run(["xz", "-k", "-c", nls], stdout=open(tmp_path / "nls_cp437.ko.xz", "wb"), check=True)
    (tmp_path / "kv.conf").write_text(CONF)
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    disk = tmp_path / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(8 << 20)
    cd = tmp_path / "cd.img"
    with open(cd, "wb") as f:
        f.truncate(2 << 20)
    extra = [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (empty, "/tmp"),
             (stage / "lib" / "modules", "/lib/modules"), (tmp_path / "kv.conf", "/etc/modprobe.d/kv.conf"),
             (tmp_path / "nls_cp437.ko.xz", "/lib/nls_cp437.ko.xz")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    status, console, qemu_out = qemu.boot(
        kernel, initramfs, tmp_path / "console.log", timeout=240, memory=384,
        append="rdinit=/init loop.max_part=5",
        extra=["-serial", f"file:{results}",
               "-drive", f"file={disk},if=ide,format=raw",
               "-drive", f"file={cd},if=ide,index=2,media=cdrom,format=raw",
               "-netdev", "user,id=n0", "-device", "e1000,netdev=n0"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console}\n{text}"

    # insmod: the error number is the status
    for command, rc, message in [
        ("insmod /nosuch.ko", 254, "insmod: can't insert '/nosuch.ko': No such file or directory"),
        ("insmod $M/kernel/fs/fat/vfat.ko", 2, "unknown symbol in module, or unknown parameter"),
        ("insmod $M/kernel/fs/fat/fat.ko", 0, None),
        ("insmod /lib/nls_cp437.ko.xz", 8, "insmod: can't insert '/lib/nls_cp437.ko.xz': invalid module format"),
        ("insmod $M/kernel/drivers/block/loop.ko max_loop=abc", 22, "Invalid argument"),
        ("insmod $M/kernel/fs/nls/nls_cp437.ko nosuchparameter=1", 0, None),
    ]:
        command = command.replace("$M", f"/lib/modules/{release}")
        out, got = section(text, command)
        assert got == rc, (command, out)
        if message:
            assert message in out, (command, out)
        else:
            assert "can't" not in out, (command, out)
    out, rc = section(text, f"insmod /lib/modules/{release}/kernel/fs/fat/fat.ko")
    assert rc == 0
    second = text.split(f"== insmod /lib/modules/{release}/kernel/fs/fat/fat.ko\n")[2]
    assert second.startswith(f"insmod: can't insert '/lib/modules/{release}/kernel/fs/fat/fat.ko': File exists\nrc 17\n")

    # lsmod against /proc/modules
    listing = text.split("== lsmod\n", 1)[1].split("== /proc/modules\n")
    shown, proc = listing[0].splitlines(), listing[1].split("== end")[0].splitlines()
    assert shown[0].startswith("Module                  Size  Used by")
    assert [line.split()[:3] for line in shown[1:]] == [line.split()[:3] for line in proc]
    assert {line.split()[0] for line in proc} == {"fat", "nls_cp437"}

    assert section(text, "modprobe vfat") == ("", 0)
    assert section(text, "modprobe loop") == ("", 0)
    # loop rounds max_part up to a power of two less one: 5 gives 7, its default 0 stays 0
    assert "param max_loop 4\n" in text and "param max_part 7\n" in text
    assert section(text, "modprobe mydisk") == ("", 0)
    assert section(text, "modprobe -a sd_mod sr_mod") == ("", 0)
    assert "block /dev/sda\nblock /dev/sr0\n" in text
    assert re.search(r"^== modprobe pci:v00008086d0000100E\S* copybreak=300\nrc 0$", text, re.M), text
    assert "eth0" in text.split("\nnet ", 1)[1].split("\n")[0]
    assert "param copybreak 300\n" in text
    assert loaded_line(text, 0) == sorted(
        "ata_piix cdrom crc64 crc64_rocksoft crc_t10dif crct10dif_common crct10dif_generic e1000 fat libata loop "
        "nls_cp437 scsi_common scsi_mod sd_mod sr_mod t10_pi vfat".split())

    # crc_t10dif asked the kernel for its algorithm, and the kernel asked modprobe
    # removal: the module first, then what it used; a dependency still in use fails quietly
    assert section(text, "modprobe -r vfat") == ("", 0)
    assert section(text, "modprobe -r sd_mod") == ("", 1)
    out, rc = section(text, "rmmod libata")
    assert rc == 1 and out.startswith("rmmod: can't unload 'libata': "), out
    assert section(text, "rmmod nosuch") == ("rmmod: can't unload 'nosuch': No such file or directory\n", 1)
    assert section(text, "rmmod /tmp/p/nls-cp437.ko") == ("", 0)
    assert loaded_line(text, 1) == sorted(
        "ata_piix cdrom crct10dif_common crct10dif_generic e1000 libata loop scsi_common scsi_mod sr_mod".split())
    assert section(text, "rmmod -a") == ("", 0)
    # without operands modprobe -r removes every unused module as rmmod -a does
    assert section(text, "modprobe -a vfat loop") == ("", 0)
    assert loaded_line(text, 2) == ["fat", "loop", "vfat"]
    assert section(text, "modprobe -r") == ("", 0)
    assert text.count("left 0\n") == 2
