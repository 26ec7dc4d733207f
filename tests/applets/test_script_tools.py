"""mktemp, which, pipe_progress and run-parts, against coreutils and debianutils where both
agree.

Deliberate differences: mktemp's templates need six trailing X's (coreutils takes three) and
-u names the file from the template itself; run-parts reports "NAME exited with code N"
(debianutils: "... exited with return code N")."""
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from kvtest import run_process


def peer(name, *args, env=None, cwd=None, stdin=b""):
    return run_process([shutil.which(name), *args], env=env, cwd=cwd, stdin=stdin)


# --- mktemp -------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, where, kind", [
    ([], "tmpdir", "file"),
    (["-d"], "tmpdir", "dir"),
    (["-q"], "tmpdir", "file"),
    (["fooXXXXXX"], "cwd", "file"),
    (["-d", "fooXXXXXX"], "cwd", "dir"),
    (["-t", "fooXXXXXX"], "tmpdir", "file"),
    (["-p", "{pdir}", "fooXXXXXX"], "pdir", "file"),
    (["-d", "-p", "{pdir}"], "pdir", "dir"),
    (["-t", "-p", "{pdir}", "barXXXXXX"], "pdir", "file"),
])
def test_mktemp_creates(run, tmp_path, args, where, kind):
    tmpdir, pdir, cwd = tmp_path / "t", tmp_path / "p", tmp_path / "c"
    for d in (tmpdir, pdir, cwd):
        d.mkdir()
    args = [a.replace("{pdir}", str(pdir)) for a in args]
    r = run("mktemp", *args, env={"TMPDIR": str(tmpdir)}, cwd=cwd)
    assert r.status == 0, r.err
    name = r.out.rstrip("\n")
    base = {"tmpdir": tmpdir, "pdir": pdir, "cwd": cwd}[where]
    path = Path(name) if name.startswith("/") else cwd / name
    assert path.parent == base
    assert re.fullmatch(r"(tmp\.|foo|bar)[A-Za-z0-9]{6}", path.name)
    st = path.lstat()
    assert stat.S_ISDIR(st.st_mode) if kind == "dir" else stat.S_ISREG(st.st_mode)
    assert st.st_mode & 0o777 == (0o700 if kind == "dir" else 0o600)
    if "-t" in args and "-p" in args:
        return  # coreutils prefers TMPDIR over -p here
    # The same directory coreutils picks.
    theirs = peer("mktemp", *args, env={"TMPDIR": str(tmpdir)}, cwd=cwd)
    tp = Path(theirs.out.strip())
    assert (tp if tp.is_absolute() else cwd / tp).parent == base


def test_mktemp_default_tmp_and_empty_tmpdir(run):
    for env in ({}, {"TMPDIR": ""}):
        r = run("mktemp", env=env)
        p = Path(r.out.strip())
        try:
            assert r.status == 0 and p.parent == Path("/tmp") and p.is_file()
        finally:
            p.unlink()


@pytest.mark.parametrize("args, parent", [
    (["-u"], "tmpdir"), (["-u", "fooXXXXXX"], "cwd"), (["-u", "-t", "fooXXXXXX"], "tmpdir"),
    (["-u", "-p", "{pdir}", "fooXXXXXX"], "pdir"), (["-u", "-d"], "tmpdir"),
    (["-u", "fooXXXXXXXXXX"], "cwd"),
])
def test_mktemp_u_only_prints(run, tmp_path, args, parent):
    tmpdir, pdir, cwd = tmp_path / "t", tmp_path / "p", tmp_path / "c"
    for d in (tmpdir, pdir, cwd):
        d.mkdir()
    args = [a.replace("{pdir}", str(pdir)) for a in args]
    names = set()
    for _ in range(3):
        r = run("mktemp", *args, env={"TMPDIR": str(tmpdir)}, cwd=cwd)
        assert r.status == 0, r.err
        name = r.out.rstrip("\n")
        path = Path(name) if name.startswith("/") else cwd / name
        assert path.parent == {"tmpdir": tmpdir, "pdir": pdir, "cwd": cwd}[parent]
        x_count = 10 if "fooXXXXXXXXXX" in args else 6
        assert re.fullmatch(r"(tmp\.|foo)[A-Za-z0-9]{%d}" % x_count, path.name)
        names.add(name)
    assert len(names) == 3
    assert list(tmpdir.iterdir()) == list(pdir.iterdir()) == list(cwd.iterdir()) == []


@pytest.mark.parametrize("args", [["fooXXXXX"], ["foo"], ["-p", "/nonexistent-kv"],
                                  ["-d", "missing-dir/fooXXXXXX"], ["a", "b"]])
def test_mktemp_failures(run, tmp_path, args):
    r = run("mktemp", *args)
    assert r.status == 1 and r.out == ""
    assert list(tmp_path.iterdir()) == []


# --- which --------------------------------------------------------------------------------------

@pytest.fixture
def path_dirs(tmp_path):
    dirs = [tmp_path / n for n in ("a", "b", "c")]
    for d in dirs:
        d.mkdir()
    for d in dirs[:2]:
        (d / "prog").write_text("#!/bin/sh\n")
        (d / "prog").chmod(0o755)
    (dirs[2] / "prog").write_text("")
    (dirs[2] / "plain").write_text("")
    (dirs[2] / "sub").mkdir()
    (dirs[0] / "sub").mkdir()
    return dirs


@pytest.mark.parametrize("args", [
    ["prog"], ["-a", "prog"], ["plain"], ["sub"], ["prog", "missing"], ["-a", "missing", "prog"],
    ["{a}/prog"], ["{c}/prog"], ["{a}"], ["./a/prog"],
])
def test_which_matches_debianutils(run, tmp_path, path_dirs, args):
    env = {"PATH": ":".join(map(str, [path_dirs[2], path_dirs[0], path_dirs[1]]))}
    args = [a.replace("{a}", str(path_dirs[0])).replace("{c}", str(path_dirs[2])) for a in args]
    ours = run("which", *args, env=env)
    theirs = peer("which", *args, env=env, cwd=tmp_path)
    assert (ours.status, ours.out) == (theirs.status, theirs.out)


def test_which_without_path_uses_default(link_dir, tmp_path):
    env = {"LC_ALL": "C"}
    r = subprocess.run([link_dir / "which", "sh"], capture_output=True, env=env, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.decode().strip() in {"/bin/sh", "/usr/bin/sh", "/sbin/sh", "/usr/sbin/sh"}


def test_which_needs_a_name(run):
    r = run("which")
    assert r.status == 1 and "Usage" in r.err


# --- pipe_progress --------------------------------------------------------------------------------

def test_pipe_progress_copies(run):
    data = os.urandom(300000)
    r = run("pipe_progress", stdin=data)
    assert (r.status, r.out_bytes) == (0, data)
    assert re.fullmatch(r"\.*\n", r.err)


def test_pipe_progress_dots_per_second(link_dir):
    p = subprocess.Popen([link_dir / "pipe_progress"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    import time
    for _ in range(2):
        p.stdin.write(b"x" * 10)
        p.stdin.flush()
        time.sleep(1.05)  # blocks in different seconds of the clock are the behaviour itself
    out, err = p.communicate(timeout=30)
    assert out == b"x" * 20
    assert re.fullmatch(rb"\.{1,2}\n", err)


def test_pipe_progress_write_error(link_dir):
    r = subprocess.run([link_dir / "pipe_progress"], input=b"data", stdout=open("/dev/full", "wb"),
                       stderr=subprocess.PIPE)
    assert r.returncode == 1
    assert r.stderr.endswith(b"pipe_progress: write error: No space left on device\n")


# --- run-parts ------------------------------------------------------------------------------------

@pytest.fixture
def parts(tmp_path):
    d = tmp_path / "parts.d"
    d.mkdir()
    log = tmp_path / "log"
    script = f'#!/bin/sh\necho "$(basename "$0") $# $* $(umask)" >> {log}\n'
    for name in ["10-first", "20_second", "30third", "Zed", "a.sh", "b~", "c.dpkg-old", ".hidden",
                 "9-last"]:
        (d / name).write_text(script)
        (d / name).chmod(0o755)
    (d / "15-plain").write_text(script)
    (d / "15-plain").chmod(0o644)
    (d / "40-fails").write_text(script + "exit 3\n")
    (d / "40-fails").chmod(0o755)
    (d / "50-dir").mkdir()
    (d / "50-dir" / "inner").write_text(script)
    (d / "50-dir" / "inner").chmod(0o755)
    (d / "60-link").symlink_to(d / "10-first")
    (d / "61-dirlink").symlink_to(d / "50-dir")
    return d, log


RUN_ORDER = ["10-first", "20_second", "30third", "40-fails", "60-link", "9-last", "Zed"]


@pytest.mark.parametrize("args", [["--test"], ["-t"], ["--test", "--reverse"], ["-t", "-r"]])
def test_run_parts_test_lists_matches_debianutils(run, parts, args):
    d, log = parts
    ours = run("run-parts", *args, d)
    # debianutils has only the long forms.
    long_forms = [{"-t": "--test", "-r": "--reverse"}.get(a, a) for a in args]
    theirs = peer("run-parts", *long_forms, str(d))
    assert (ours.status, ours.out) == (theirs.status, theirs.out)
    names = [Path(p).name for p in ours.out.split()]
    assert names == (RUN_ORDER[::-1] if "-r" in args or "--reverse" in args else RUN_ORDER)
    assert not log.exists()


@pytest.mark.parametrize("args, shown_args, mask", [
    ([], "0 ", "0022"),
    (["-a", "x", "--arg=y z"], "2 x y z", "0022"),
    (["-u", "077"], "0 ", "0077"),
    (["--umask=0"], "0 ", "0000"),
])
def test_run_parts_runs_in_order(run, parts, args, shown_args, mask):
    d, log = parts
    r = run("run-parts", *args, d)
    assert r.status == 1
    assert r.err == f"run-parts: {d}/40-fails exited with code 3\n"
    lines = log.read_text().splitlines()
    assert lines == [f"{n} {shown_args} {mask}" for n in RUN_ORDER]
    log.unlink()
    theirs = peer("run-parts", *args, str(d))
    assert theirs.status == 1
    assert log.read_text().splitlines() == lines


def test_run_parts_skips_special_entries_silently(run, tmp_path):
    # debianutils reports these; here anything but a regular file or a link to one is skipped.
    d = tmp_path / "d"
    d.mkdir()
    (d / "62-dangling").symlink_to(d / "missing")
    os.mkfifo(d / "63-fifo")
    (d / "64-ok").write_text("#!/bin/sh\necho ran\n")
    (d / "64-ok").chmod(0o755)
    (d / "65-dir").mkdir(mode=0o000)
    r = run("run-parts", d)
    assert (r.status, r.out, r.err) == (0, "ran\n", "")


def test_run_parts_all_good_is_zero(run, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "ok").write_text("#!/bin/sh\necho ok\n")
    (d / "ok").chmod(0o755)
    assert (run("run-parts", d).status, run("run-parts", d).out) == (0, "ok\n")


@pytest.mark.parametrize("args", [[], ["a", "b"], ["-u", "8", "."], ["-u", "x", "."]])
def test_run_parts_usage_and_bad_umask(run, args):
    assert run("run-parts", *args).status == 1


def test_run_parts_missing_directory_fails(run, tmp_path):
    r = run("run-parts", tmp_path / "missing")
    assert r.status == 1 and "missing" in r.err
