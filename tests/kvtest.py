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
