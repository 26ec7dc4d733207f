"""Helpers shared by the test suites (import as `kvtest`; conftest modules share one name)."""
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", ROOT / "build")).resolve()
KORVANE = BUILD_DIR / "korvane"

ORDINARY_UID = 65534  # nobody / nogroup


def as_ordinary_user(argv, groups=()):
    """argv run through setpriv as uid and gid ORDINARY_UID with no supplementary groups but `groups`."""
    ids = [f"--reuid={ORDINARY_UID}", f"--regid={ORDINARY_UID}"]
    ids.append("--groups=" + ",".join(map(str, groups)) if groups else "--clear-groups")
    return ["setpriv", *ids, *argv]


@dataclass
class Result:
    status: int
    out_bytes: bytes
    err_bytes: bytes

    @property
    def out(self) -> str:
        return self.out_bytes.decode("utf-8", "surrogateescape")

    @property
    def err(self) -> str:
        return self.err_bytes.decode("utf-8", "surrogateescape")


def run_process(argv, *, stdin=b"", env=None, cwd=None, timeout=30, executable=None, preexec_fn=None):
    if isinstance(stdin, str):
        stdin = stdin.encode()
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [str(a) for a in argv], input=stdin, capture_output=True, env=full_env, cwd=cwd,
        timeout=timeout, executable=executable, preexec_fn=preexec_fn,
    )
    return Result(proc.returncode, proc.stdout, proc.stderr)

# The support library's system readers as a command (tests/unit/tools/kvprobe.cpp).
PROBE = BUILD_DIR / "tests" / "unit" / "kvprobe"


def has_interpreter(path):
    """True for an ELF file that names a program interpreter (a dynamic executable)."""
    import struct
    data = open(path, "rb").read(1 << 16)
    is64 = data[4] == 2
    phoff, = struct.unpack_from("<Q" if is64 else "<I", data, 32 if is64 else 28)
    entsize, count = struct.unpack_from("<HH", data, 54 if is64 else 42)
    return any(struct.unpack_from("<I", data, phoff + i * entsize)[0] == 3 for i in range(count))


def is_32_bit(path):
    """True for a 32-bit ELF file."""
    with open(path, "rb") as f:
        return f.read(5)[4] == 1
