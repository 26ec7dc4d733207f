"""Shared fixtures: run korvane applets as a user would, in a fresh directory each."""
import os
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BUILD_DIR = Path(os.environ.get("KORVANE_BUILD_DIR", ROOT / "build")).resolve()
KORVANE = BUILD_DIR / "korvane"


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


@pytest.fixture(scope="session")
def korvane_path():
    if not KORVANE.exists():
        pytest.fail(f"{KORVANE} is not built (set KORVANE_BUILD_DIR)")
    return KORVANE


@pytest.fixture(scope="session")
def applet_names(korvane_path):
    out = subprocess.run([str(korvane_path), "--list"], capture_output=True, check=True).stdout
    return out.decode().split()


@pytest.fixture(scope="session")
def link_dir(tmp_path_factory, korvane_path, applet_names):
    """A directory with one symbolic link per applet, made by the test itself."""
    d = tmp_path_factory.mktemp("links")
    for name in [*applet_names, "korvane"]:
        (d / name).symlink_to(korvane_path)
    return d


@pytest.fixture
def run(link_dir, tmp_path):
    """run(name, *args, stdin=, env=, cwd=) runs the applet through a link of its name."""
    def _run(name, *args, stdin=b"", env=None, cwd=None, timeout=30, **kw):
        return run_process([link_dir / name, *args], stdin=stdin, env=env,
                           cwd=cwd or tmp_path, timeout=timeout, **kw)
    return _run


@pytest.fixture
def run_kv(korvane_path, tmp_path):
    """run_kv(name, *args, ...) runs `korvane NAME ARGS...`."""
    def _run(*args, stdin=b"", env=None, cwd=None, timeout=30, **kw):
        return run_process([korvane_path, *args], stdin=stdin, env=env,
                           cwd=cwd or tmp_path, timeout=timeout, **kw)
    return _run


@pytest.fixture(params=["link", "korvane"])
def applet(request, run, run_kv):
    """Runs an applet both ways: through its link and as `korvane NAME`."""
    if request.param == "link":
        return run
    return lambda name, *args, **kw: run_kv(name, *args, **kw)
