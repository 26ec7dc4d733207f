"""Running shell snippets under korvane's sh and under another shell, for differential tables."""
import shutil

import pytest

from kvtest import Result, run_process

DASH = shutil.which("dash")
BASH = shutil.which("bash")


def run_peer(shell, argv_tail, *, stdin=b"", env=None, cwd=None, timeout=30):
    """Runs /usr/bin/dash (or another peer shell path) with the given arguments."""
    if shell is None:
        pytest.skip("the peer shell is not installed")
    return run_process([shell, *argv_tail], stdin=stdin, env=env, cwd=cwd, timeout=timeout)


def sh_c(run, snippet, *operands, **kw) -> Result:
    """korvane's sh -c SNIPPET [OPERANDS...] through its link (run is the conftest fixture)."""
    return run("sh", "-c", snippet, *operands, **kw)


def dash_c(snippet, *operands, **kw) -> Result:
    return run_peer(DASH, ["-c", snippet, *operands], **kw)


def same_as_dash(run, snippet, *operands, tmp_path=None, check_err=False, **kw):
    """Runs the snippet under both shells in the same directory and asserts equal stdout and status
    (and stderr when asked). Returns korvane's result."""
    if tmp_path is not None:
        kw.setdefault("cwd", tmp_path)
    ours = sh_c(run, snippet, *operands, **kw)
    theirs = dash_c(snippet, *operands, **kw)
    assert (ours.out, ours.status) == (theirs.out, theirs.status), \
        f"snippet {snippet!r}\nkorvane: {ours!r}\ndash:    {theirs!r}"
    if check_err:
        assert ours.err == theirs.err.replace("dash: ", "sh: ", 1)
    return ours


def same_both_ways(run, tmp_path, snippet):
    """Equal stdout and status under both shells, from -c and from a script file."""
    ours = sh_c(run, snippet, cwd=tmp_path, timeout=30)
    theirs = dash_c(snippet, cwd=tmp_path, timeout=30)
    assert (ours.out, ours.status) == (theirs.out, theirs.status), \
        f"-c {snippet!r}\nkorvane: {ours!r}\ndash:    {theirs!r}"
    script = tmp_path / "script.sh"
    script.write_text(snippet + "\n")
    ours = run("sh", str(script), cwd=tmp_path, timeout=30)
    theirs = run_peer(DASH, [str(script)], cwd=tmp_path, timeout=30)
    assert (ours.out, ours.status) == (theirs.out, theirs.status), \
        f"file {snippet!r}\nkorvane: {ours!r}\ndash:    {theirs!r}"
    return ours


def grouped(**tables):
    """The cases of several tables, each named by its table and place."""
    return [pytest.param(s, id=f"{group.replace('_', '-')}-{i}")
            for group, table in tables.items() for i, s in enumerate(table)]
