"""A real boot: the distribution's kernel starts korvane's init from an initramfs in qemu; init
runs its passes and respawns until poweroff asks it to end the system."""
import re

import pytest

import qemu

INITTAB = """::sysinit:/bin/echo boot-marker-sysinit
::respawn:/bin/echo respawn-tick
::once:/bin/echo once-ran
::once:/sbin/poweroff -d 3
::shutdown:/bin/echo shutdown-ran
"""


@pytest.fixture(scope="module")
def kernel():
    why = qemu.unavailable()
    if why:
        pytest.skip(why)
    image, err = qemu.kernel_image()
    if not image:
        pytest.skip(f"no kernel image to boot: {err}")
    return image


def test_boot_and_power_off(kernel, tmp_path):
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", INITTAB)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=60)
    assert status == 0, f"qemu: {status} {qemu_out}\n{console}"
    text = console.replace("\r", "")
    order = ["boot-marker-sysinit", "once-ran", "shutdown-ran", "The system is going down NOW!",
             "Sent SIGTERM to all processes", "Sent SIGKILL to all processes",
             "Requesting system poweroff", "reboot: Power down"]
    positions = [text.find(marker) for marker in order]
    assert -1 not in positions, dict(zip(order, positions))
    assert positions == sorted(positions), text
    # Respawned about once a second while poweroff waited its three seconds.
    ticks = text[:positions[2]].count("respawn-tick")
    assert ticks >= 2, text
    assert "Kernel panic" not in text
    assert not re.search(r"can't (open|run|fork)|Bad inittab", text), text
