"""The boot grows a login: account files for root and a test user, korvane set-user-id root as
such images are built, getty on the serial console. The test logs in as the user on ttyS0,
runs a command, and powers the machine off through su with root's password."""
import os
import select
import shutil
import subprocess
import time

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)
from kvtest import KORVANE

USER_PW = "Tester.pw1"
ROOT_PW = "Root.pw22"

INITTAB = """::sysinit:/bin/echo boot-marker-sysinit
ttyS0::respawn:/sbin/getty -L 115200 ttyS0 vt100
"""


def cryptpw(password):
    r = subprocess.run([str(KORVANE), "cryptpw", "-m", "sha512", password], capture_output=True,
                       text=True, check=True)
    return r.stdout.strip()


def image_files(tmp_path):
    etc = tmp_path / "etc"
    etc.mkdir()
    (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n"
                                "tester:x:1000:1000:Tester:/home/tester:/bin/sh\n")
    (etc / "shadow").write_text(f"root:{cryptpw(ROOT_PW)}:19000:0:99999:7:::\n"
                                f"tester:{cryptpw(USER_PW)}:19000:0:99999:7:::\n")
    (etc / "group").write_text("root:x:0:\ntester:x:1000:\n")
    (etc / "shells").write_text("/bin/sh\n")
    (etc / "securetty").write_text("ttyS0\n")
    os.chmod(etc / "shadow", 0o600)
    dev = tmp_path / "dev"
    dev.mkdir()
    os.mknod(dev / "ttyS0", 0o620 | 0o020000, os.makedev(4, 64))
    os.mknod(dev / "tty", 0o666 | 0o020000, os.makedev(5, 0))
    home = tmp_path / "home" / "tester"
    home.mkdir(parents=True)
    os.chown(home, 1000, 1000)
    suid = tmp_path / "korvane"
    shutil.copy(KORVANE, suid)
    os.chmod(suid, 0o4755)
    return [(suid, "/bin/korvane"), (etc / "passwd", "/etc/passwd"), (etc / "shadow", "/etc/shadow"),
            (etc / "group", "/etc/group"), (etc / "shells", "/etc/shells"),
            (etc / "securetty", "/etc/securetty"), (dev / "ttyS0", "/dev/ttyS0"),
            (dev / "tty", "/dev/tty"), (home, "/home/tester")]


def test_login_on_the_serial_console_and_su_poweroff(kernel, tmp_path):
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", INITTAB, image_files(tmp_path))
    cmd = ["qemu-system-x86_64", "-accel", "kvm" if qemu.kvm_usable() else "tcg", "-m", "256",
           "-nodefaults", "-display", "none", "-no-reboot", "-serial", "stdio",
           "-kernel", str(kernel), "-initrd", str(initramfs),
           "-append", "console=ttyS0 rdinit=/sbin/init panic=-1"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    serial = qemu.Serial(proc)
    try:
        serial.expect("boot-marker-sysinit")
        for _ in range(5):
            serial.expect(" login: ")
            serial.send("tester\r")
            serial.expect("Password: ")
            if serial.type_password(USER_PW, "$ ", "Login incorrect"):
                break
        else:
            raise AssertionError(f"no login in 5 attempts: {serial.text[-3000:]!r}")
        serial.send("echo marker-$((6 * 7)) $USER $HOME\r")
        serial.expect("marker-42 tester /home/tester")
        # "-": root's PATH; without it the user's /bin:/usr/bin stays and /sbin is not searched
        for _ in range(5):
            serial.send("su - -c poweroff\r")
            serial.expect("Password: ")
            if serial.type_password(ROOT_PW, "Requesting system poweroff", "incorrect password"):
                break
            serial.expect("$ ")
        else:
            raise AssertionError(f"su refused 5 times: {serial.text[-3000:]!r}")
        status = proc.wait(timeout=60)
    finally:
        serial.stop()
    assert status == 0, serial.text.decode(errors="replace")[-3000:]
    text = serial.text.decode(errors="replace")
    assert "Kernel panic" not in text


def test_vlock_on_a_virtual_console(kernel, tmp_path):
    """A static helper runs vlock on tty1, asks for switches to tty2 while it is locked and
    types root's password with TIOCSTI: refused under -a, granted without."""
    if not shutil.which("gcc"):
        pytest.skip("gcc is needed to build the console helper")
    helper = tmp_path / "vt_helper"
    source = os.path.join(os.path.dirname(__file__), "vt_helper.c")
    subprocess.run(["gcc", "-static", "-O2", "-o", str(helper), source], check=True)
    files = image_files(tmp_path)
    for n in range(3):
        os.mknod(tmp_path / "dev" / f"tty{n}", 0o620 | 0o020000, os.makedev(4, n))
        files.append((tmp_path / "dev" / f"tty{n}", f"/dev/tty{n}"))
    files.append((helper, "/bin/vt_helper"))
    inittab = f"::sysinit:/bin/echo boot-marker-sysinit\n::once:/bin/vt_helper {ROOT_PW}\n"
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", inittab, files)
    status, console, qemu_out = qemu.boot(kernel, initramfs, tmp_path / "console.log", timeout=120)
    text = console.replace("\r", "")
    assert status == 0, f"qemu: {status} {qemu_out}\n{text[-3000:]}"
    assert "vt--a: switch refused" in text, text[-3000:]
    assert "vt--a: vlock exit 0, mode auto" in text, text[-3000:]
    assert "vt-plain: switch granted" in text, text[-3000:]
    assert "vt-plain: vlock exit 0, mode auto" in text, text[-3000:]
