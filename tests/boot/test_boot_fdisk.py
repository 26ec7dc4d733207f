"""fdisk's table as the kernel reads it: the distribution's kernel has the DOS and GPT parsers
built in (this machine's has none), so a guest partitions a loop device with partition scan,
and /proc/partitions must show the primaries and the logicals with their sizes."""
import re

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)

INIT = r"""#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
exec >/dev/ttyS1 2>&1
echo "== insmod"; insmod /lib/loop.ko max_part=15; echo "rc $?"
n=0; while [ ! -e /dev/loop0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
dd if=/dev/zero of=/tmp/disk.img bs=1048576 count=64 2>/dev/null
losetup /dev/loop0 /tmp/disk.img; echo "losetup rc $?"
printf 'n\np\n1\n\n+8M\nn\ne\n2\n\n\nn\nl\n\n+4M\nn\nl\n\n+2M\nw\n' | fdisk -u /dev/loop0 >/tmp/fdisk.out
echo "fdisk rc $?"
grep -c altered /tmp/fdisk.out
n=0; while ! grep -q loop0p6 /proc/partitions && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
echo "== partitions"; cat /proc/partitions; echo "== listing"; fdisk -lu /dev/loop0
echo "== done"
poweroff -f
"""


def test_kernel_reads_the_written_table(kernel, tmp_path):
    modules, err = qemu.kernel_modules(["loop"])
    if not modules:
        pytest.skip(f"the kernel's loop module cannot be had: {err}")
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    extra = [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (empty, "/tmp"),
             (modules[0], "/lib/loop.ko")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=240,
                                          memory=384, append="rdinit=/init",
                                          extra=["-serial", f"file:{results}"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console}\n{text}"
    assert "== insmod\nrc 0\n" in text and "losetup rc 0\n" in text, text
    assert "fdisk rc 0\n1\n" in text, text
    parts = text.split("== partitions\n", 1)[1].split("== listing\n", 1)[0]
    sizes = {m[1]: int(m[0]) for m in re.findall(r"^\s*\d+\s+\d+\s+(\d+) (loop0\S*)$", parts, re.M)}
    # Sizes in KiB: +8M ends at 63 + 15625 (15626 sectors); the logicals likewise.
    assert sizes.get("loop0p1") == 15626 // 2, parts
    assert "loop0p2" in sizes, parts
    assert sizes.get("loop0p5") == 7814 // 2, parts
    assert sizes.get("loop0p6") == 3907 // 2, parts
    assert set(sizes) == {"loop0", "loop0p1", "loop0p2", "loop0p5", "loop0p6"}, parts
    listing = text.split("== listing\n", 1)[1]
    assert re.search(r"^/dev/loop0p6 ", listing, re.M), listing
