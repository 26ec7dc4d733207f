"""A real boot: the distribution's kernel starts korvane's init from an initramfs in qemu; init
runs its passes and respawns until poweroff asks it to end the system."""
import os
import re
import shutil
import subprocess

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)
from kvtest import KORVANE, ROOT

INITTAB = """::sysinit:/bin/echo boot-marker-sysinit
::respawn:/bin/echo respawn-tick
::once:/bin/echo once-ran
::once:/sbin/poweroff -d 3
::shutdown:/bin/echo shutdown-ran
"""


def test_boot_and_power_off(kernel, tmp_path):
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", INITTAB)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=60)
    assert status == 0, f"qemu: {status} {qemu_out}\n{console}"
    text = console.replace("\r", "")
    order = ["boot-marker-sysinit", "once-ran", "shutdown-ran", "The system is going down NOW!",
             "Sent SIGTERM to all processes", "Sent SIGKILL to all processes",
             "Requesting system poweroff"]
    positions = [text.find(marker) for marker in order]
    assert -1 not in positions, dict(zip(order, positions))
    assert positions == sorted(positions), text
    # Respawned about once a second while poweroff waited its three seconds.
    ticks = text[:positions[2]].count("respawn-tick")
    assert ticks >= 2, text
    assert "Kernel panic" not in text
    assert not re.search(r"can't (open|run|fork)|Bad inittab", text), text


# /proc as a real system has it: the built-in table's shutdown entries (umount -a -r) read it.
RC_SCRIPT = "#!/bin/sh\necho rcS-marker\nmkdir -p /proc; mount -t proc proc /proc\n(sleep 4; poweroff) &\n"


def test_built_in_table_has_its_terminals(kernel, tmp_path):
    # The built-in table runs shells on the console and tty2-tty4: each must open.
    rcs = tmp_path / "rcS"
    rcs.write_text(RC_SCRIPT)
    rcs.chmod(0o755)
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, [(rcs, "/etc/init.d/rcS")])
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=60)
    assert status == 0, f"qemu: {status} {qemu_out}\n{console}"
    text = console.replace("\r", "")
    assert "rcS-marker" in text and "Please press Enter to activate this console." in text, text
    assert "Requesting system poweroff" in text, text
    assert "can't open" not in text, text


def test_own_table_has_the_terminals_it_names(kernel, tmp_path):
    inittab = "ttyS0::once:/bin/echo on-the-serial-line\n::once:/sbin/poweroff -d 2\n"
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", inittab)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=60)
    assert status == 0, f"qemu: {status} {qemu_out}\n{console}"
    text = console.replace("\r", "")
    assert "on-the-serial-line" in text and "Requesting system poweroff" in text, text
    assert "can't open" not in text, text


def device_nodes(archive):
    """{path: (major, minor)} of the character devices in a newc archive."""
    listing = subprocess.run(["cpio", "-itv", "--quiet"], stdin=open(archive, "rb"), check=True,
                             capture_output=True, text=True).stdout
    nodes = {}
    for line in listing.splitlines():
        m = re.match(r"c\S+\s+\d+\s+\S+\s+\S+\s+(\d+),\s+(\d+)\s+.*\s(\S+)$", line)
        if m:
            nodes[m.group(3)] = (int(m.group(1)), int(m.group(2)))
    return nodes


@pytest.mark.parametrize("inittab, expected", [
    (None, {"dev/console": (5, 1), "dev/null": (1, 3), "dev/tty1": (4, 1), "dev/tty2": (4, 2),
            "dev/tty3": (4, 3), "dev/tty4": (4, 4)}),
    ("ttyS1::respawn:/sbin/getty -L 115200 ttyS2 vt100\n"
     "/dev/tty5::askfirst:-/bin/sh\n"
     "#tty7::askfirst:-/bin/sh\n"
     "::once:/bin/sh -c 'echo x > /dev/hvc0'\n"
     "console::sysinit:/bin/echo up\n",
     {"dev/console": (5, 1), "dev/null": (1, 3), "dev/ttyS1": (4, 65), "dev/ttyS2": (4, 66),
      "dev/tty5": (4, 5)}),
], ids=["built-in table", "own table"])
def test_initramfs_terminal_nodes(tmp_path, inittab, expected):
    if os.geteuid() != 0 or not shutil.which("cpio"):
        pytest.skip("device nodes need root, the archive the distribution's cpio")
    archive = qemu.build_initramfs(tmp_path / "initramfs.cpio", inittab)
    assert device_nodes(archive) == expected


def test_readme_boot_example(kernel, tmp_path):
    # The example as a newcomer pastes it: from the clone, with the build's korvane.
    if KORVANE != ROOT / "build" / "korvane":
        pytest.skip("the README's example boots build/korvane")
    readme = (ROOT / "README.md").read_text()
    example = readme.split("## Booting", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
    proc = subprocess.Popen(["sh", "-euc", example], cwd=ROOT, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env={**os.environ, "TMPDIR": str(tmp_path)})
    serial = qemu.Serial(proc)
    try:
        serial.expect("korvane is up", timeout=120)
        serial.expect("Please press Enter to activate this console.")
        serial.send("\r")
        serial.send("echo marker-$((6 * 7))\r")
        serial.expect("marker-42")
        serial.send("poweroff\r")
        status = proc.wait(timeout=60)
    finally:
        serial.stop()
    assert status == 0, serial.text.decode(errors="replace")[-3000:]
    assert "can't open" not in serial.text.decode(errors="replace")
