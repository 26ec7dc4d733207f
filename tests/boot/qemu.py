"""Booting korvane for real: the distribution's kernel, an initramfs of scripts/initramfs, and
qemu with the serial console in a file. Later suites add their own inittab lines and files."""
import os
import re
import select
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from kvtest import BUILD_DIR, KORVANE, ROOT

INITRAMFS = ROOT / "scripts" / "initramfs"


def unavailable():
    """Why this machine cannot boot korvane in qemu, or None when it can."""
    if not shutil.which("qemu-system-x86_64"):
        return "qemu-system-x86_64 is not installed"
    if not shutil.which("cpio"):
        return "cpio is not installed"
    if os.geteuid() != 0:
        return "the initramfs needs root for its device nodes"
    if not KORVANE.exists():
        return f"{KORVANE} is not built"
    if b"/ld-linux" in KORVANE.read_bytes()[:4096] or "KORVANE_SANITIZE:BOOL=ON" in cache_text():
        return "this korvane is not linked statically (sanitizer build)"
    return None


def cache_text():
    cache = BUILD_DIR / "CMakeCache.txt"
    return cache.read_text() if cache.exists() else ""


def kernel_image():
    """Path of a kernel image, or None (the reason on stderr of the helper)."""
    r = subprocess.run([INITRAMFS, "--kernel"], capture_output=True, text=True, timeout=600)
    path = r.stdout.strip().splitlines()[-1] if r.returncode == 0 and r.stdout.strip() else ""
    return (Path(path), "") if path else (None, r.stderr.strip())


def kernel_modules(names):
    """Paths of the cached kernel's modules of these names (unpacked on first use), or None
    (the reason on stderr of the helper)."""
    r = subprocess.run([INITRAMFS, "--modules", *names], capture_output=True, text=True, timeout=900)
    paths = r.stdout.split()
    return ([Path(p) for p in paths], "") if r.returncode == 0 and len(paths) == len(names) else (None, r.stderr.strip())


def build_initramfs(dest, inittab, extra=()):
    """dest: the archive; inittab: its text (None: the built-in table); extra: (source, path in
    the image) pairs."""
    dest = Path(dest)
    tab = dest.with_suffix(".inittab")
    if inittab is not None:
        tab.write_text(inittab)
    args = [INITRAMFS, dest, KORVANE, tab if inittab is not None else "-"]
    args += [f"{src}={dst}" for src, dst in extra]
    subprocess.run(list(map(str, args)), check=True, timeout=120)
    return dest


def kvm_usable():
    if not os.path.exists("/dev/kvm"):
        return False
    flags = Path("/proc/cpuinfo").read_text()
    return " vmx" in flags or " svm" in flags


def boot(kernel, initramfs, console, *, timeout=60, memory=256, append="", extra=()):
    """Boots and waits for qemu to exit by itself; returns (exit status, console text).
    qemu is killed when it outlives the time limit (status None then). extra: further qemu
    arguments (disks, network cards)."""
    cmd = ["qemu-system-x86_64", "-accel", "kvm" if kvm_usable() else "tcg", "-m", str(memory),
           "-nodefaults", "-display", "none", "-no-reboot", "-serial", f"file:{console}",
           "-kernel", str(kernel), "-initrd", str(initramfs),
           "-append", f"console=ttyS0 rdinit=/sbin/init panic=-1 {append}".strip(), *map(str, extra)]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        status = None
    text = Path(console).read_text(errors="replace") if Path(console).exists() else ""
    return status, text, out.decode(errors="replace")


class Serial:
    """qemu's serial line on its standard input and output."""

    def __init__(self, proc):
        self.proc, self.text, self.seen = proc, b"", 0
        self.started = time.monotonic()

    def expect(self, marker, timeout=60):
        marker = marker.encode()
        end = time.monotonic() + timeout
        while True:
            at = self.text.find(marker, self.seen)
            if at >= 0:
                self.seen = at + len(marker)
                return
            left = end - time.monotonic()
            ready = select.select([self.proc.stdout], [], [], max(left, 0))[0] if left > 0 else []
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                raise AssertionError(f"{marker!r} not shown; the console showed "
                                     f"{self.text[-2000:].decode(errors='replace')}")
            self.text += chunk

    def stop(self):
        """Kills qemu when it is still running (a test that failed half-way)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def first(self, markers, timeout=60):
        """Waits for whichever marker comes first; returns it (None after timeout)."""
        end = time.monotonic() + timeout
        while True:
            hits = [(at, m) for m in markers if (at := self.text.find(m.encode(), self.seen)) >= 0]
            if hits:
                at, marker = min(hits)
                self.seen = at + len(marker)
                return marker
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.text += chunk

    def type_password(self, password, answer, refused):
        """The reader flushes input after its prompt, before echo goes off: what arrives
        before the flush is lost, so the outcome decides, not the timing. The flush also drops
        the echo the line discipline has not yet written, so a refusal without an echo may be
        a password the flush cut into too. True when answer came; False when refused came
        (the caller tries again, a few times: a password that is really refused fails them all)."""
        typed = len(self.text)
        self.send(password + "\r")
        nudged = time.monotonic()
        while True:
            outcome = self.first([answer, refused], timeout=1)
            if outcome == answer:
                return True
            if outcome == refused:
                return False
            if self.proc.poll() is not None or time.monotonic() > self.started + 300:
                raise AssertionError(f"{answer!r} never came: {self.text[-2000:]!r}")
            if password.encode() in self.text[typed:]:
                # Echoed, so perhaps flushed: type it again (taken after all, it lands on
                # the next reader, a shell, as a harmless unknown command).
                typed, nudged = len(self.text), time.monotonic()
                self.send(password + "\r")
            elif time.monotonic() - nudged > 10:
                # A long silence may hide a flush too: a lone Enter ends such a read.
                nudged = time.monotonic()
                self.send("\r")


# Not in a conftest of this directory: the applet tests import their own conftest by name.
@pytest.fixture(scope="module")
def kernel():
    """The kernel every boot test starts, or a skip with the reason this machine cannot boot."""
    why = unavailable()
    if why:
        pytest.skip(why)
    image, err = kernel_image()
    if not image:
        pytest.skip(f"no kernel image to boot: {err}")
    return image


def steps(text, command, prefix=False):
    """The (output, status) of every step "== command" (or of every step whose command begins
    with it) that an init script's r() logged: its lines up to "rc N"."""
    tail = r"[^\n]*\n" if prefix else r"\n"
    return [(m.group(1), int(m.group(2))) for m in
            re.finditer(r"^== " + re.escape(command) + tail + r"(.*?)^rc (\d+)$", text, re.S | re.M)]


def section(text, command, prefix=False):
    """The output and status of the first such step."""
    found = steps(text, command, prefix)
    assert found, f"no step {command!r} in:\n{text}"
    return found[0]


# The start of a guest's /init that reports on the second serial port: r runs one step, which
# the host finds again with section().
GUEST_INIT_START = r"""#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
exec >/dev/ttyS1 2>&1
r() { echo "== $*"; "$@"; echo "rc $?"; }
"""


def stage_modules(modules, stage):
    """Copies module files of the cache under stage/lib/modules/RELEASE/ as the package lays them
    out and indexes them with kmod's depmod; returns RELEASE."""
    depmod = shutil.which("depmod") or "/sbin/depmod"
    release = kernel_image()[0].name.split("vmlinuz-", 1)[1]
    for path in modules:
        rel = path.as_posix().split("/lib/modules/", 1)[1].split("/", 1)[1]
        dest = stage / "lib" / "modules" / release / rel
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(path, dest)
    subprocess.run([depmod, "-b", stage, release], check=True)
    return release
