"""The network at boot, for real: e1000 loaded with insmod, `ifup -a` bringing up lo and eth0
through vexnac against qemu's user-mode DHCP server (10.0.2.15/24, router 10.0.2.2, DNS
10.0.2.3), the default script configuring address, route and resolv.conf, and `ifdown -a`
releasing them again."""
import re

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)

INTERFACES = """\
auto lo eth0
iface lo inet loopback
iface eth0 inet dhcp
"""

INIT = r"""#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /etc/network/if-pre-up.d /etc/network/if-up.d /etc/network/if-down.d /etc/network/if-post-down.d
insmod /lib/e1000.ko
n=0; while [ ! -e /sys/class/net/eth0 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "== ifup"
ifup -a
echo "rc $?"
echo "== state up"
ip addr show dev eth0
ip route
cat /etc/resolv.conf
cat /var/run/ifstate
echo "== ifdown"
ifdown -a
echo "rc $?"
echo "== state down"
ip addr show dev eth0
ip route
cat /var/run/ifstate
echo "== done"
poweroff -f
"""


def between(text, start, end):
    m = re.search(re.escape(start) + r"\n(.*?)" + re.escape(end), text, re.S)
    assert m, f"no {start!r} ... {end!r} in:\n{text}"
    return m.group(1)


def test_ifup_with_vexnac_at_boot(kernel, tmp_path):
    modules, err = qemu.kernel_modules(["e1000"])
    if not modules:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    interfaces = tmp_path / "interfaces"
    interfaces.write_text(INTERFACES)
    empty = tmp_path / "empty"
    empty.mkdir()
    extra = [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (modules[0], "/lib/e1000.ko"),
             (interfaces, "/etc/network/interfaces")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=240, memory=256,
                                          append="rdinit=/init", extra=["-nic", "user,model=e1000"])
    text = console.replace("\r", "")
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{text}"
    assert "rc 0" in between(text, "== ifup", "== state up")
    up = between(text, "== state up", "== ifdown")
    assert re.search(r"inet 10\.0\.2\.15/24 .*eth0", up), up
    assert re.search(r"^default via 10\.0\.2\.2 dev eth0", up, re.M), up
    assert "nameserver 10.0.2.3" in up
    assert "lo=lo\neth0=eth0\n" in up
    assert "rc 0" in between(text, "== ifdown", "== state down")
    down = between(text, "== state down", "== done")
    assert "10.0.2.15" not in down and "default via" not in down, down
    assert "eth0=" not in down
