"""Booting korvane for real: the distribution's kernel, an initramfs of scripts/initramfs, and
qemu with the serial console in a file. Later suites add their own inittab lines and files."""
import os
import shutil
import subprocess
import time
from pathlib import Path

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


def boot(kernel, initramfs, console, *, timeout=60, memory=256, append=""):
    """Boots and waits for qemu to exit by itself; returns (exit status, console text).
    qemu is killed when it outlives the time limit (status None then)."""
    cmd = ["qemu-system-x86_64", "-accel", "kvm" if kvm_usable() else "tcg", "-m", str(memory),
           "-nodefaults", "-display", "none", "-no-reboot", "-serial", f"file:{console}",
           "-kernel", str(kernel), "-initrd", str(initramfs),
           "-append", f"console=ttyS0 rdinit=/sbin/init panic=-1 {append}".strip()]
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
