"""An initramfs that finds its root by label: the kernel's virtio and ext4 modules loaded, /dev
filled by mdev, findfs and mount LABEL= on a labelled ext4 disk, then switch_root to the
disk's /sbin/init as process 1."""
import shutil
import subprocess

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)
from kvtest import KORVANE

MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci",
           "virtio_blk", "crc16", "mbcache", "jbd2", "crc32c_generic", "ext4"]
LABEL = "kvbootroot"

INIT = f"""#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs -o mode=755 dev /dev
/bin/module_loader {' '.join(f'/lib/modules/kv/{m}.ko' for m in MODULES)}
mdev -s
echo "initramfs: findfs $(findfs LABEL={LABEL})"
mount LABEL={LABEL} /newroot
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init one two
"""

REAL_INIT = """#!/bin/korvane sh
echo "real-root: pid $$ args $*"
/bin/korvane mount -t proc proc /proc
echo "real-root: $(/bin/korvane grep ' / ' /proc/mounts)"
/bin/korvane ls / | /bin/korvane tr '\\n' ' ' | /bin/korvane sed 's/^/real-root: top /'; echo
/bin/korvane poweroff -f
"""


def test_boot_from_a_labelled_ext4_disk(kernel, tmp_path):
    modules, err = qemu.kernel_modules(MODULES)
    if not modules:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    if not shutil.which("gcc") or not shutil.which("mkfs.ext4"):
        pytest.skip("needs gcc and mkfs.ext4")
    loader = tmp_path / "module_loader"
    source = qemu.ROOT / "tests" / "boot" / "module_loader.c"
    r = subprocess.run(["gcc", "-static", "-O2", "-o", loader, source], capture_output=True, text=True)
    if r.returncode:
        pytest.skip(f"no static module loader: {r.stderr}")
    root = tmp_path / "rootdir"
    for d in ("bin", "sbin", "proc", "dev", "sys"):
        (root / d).mkdir(parents=True)
    shutil.copy(KORVANE, root / "bin" / "korvane")
    (root / "sbin" / "init").write_text(REAL_INIT)
    (root / "sbin" / "init").chmod(0o755)
    disk = tmp_path / "disk.img"
    with open(disk, "wb") as f:
        f.truncate(64 << 20)
    r = subprocess.run(["mkfs.ext4", "-q", "-F", "-L", LABEL, "-d", root, disk], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    extra = [(init, "/init"), (loader, "/bin/module_loader"), (empty, "/newroot"), (empty, "/proc"),
             (empty, "/sys")]
    extra += [(path, f"/lib/modules/kv/{name}.ko") for path, name in zip(modules, MODULES)]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=180,
                                          append="rdinit=/init",
                                          extra=["-drive", f"file={disk},if=virtio,format=raw"])
    text = console.replace("\r", "")
    assert status == 0, f"qemu: {status} {qemu_out}\n{text}"
    lines = [line for line in text.splitlines() if line.startswith(("initramfs:", "real-root:"))]
    assert "initramfs: findfs /dev/vda" in lines, text
    assert "real-root: pid 1 args one two" in lines, text
    assert any(line.startswith("real-root: /dev/vda / ext4 rw") for line in lines), text
    top = next(line for line in lines if line.startswith("real-root: top "))
    assert top.split()[2:] == ["bin", "dev", "lost+found", "proc", "sbin", "sys"], text
    assert "Kernel panic" not in text
