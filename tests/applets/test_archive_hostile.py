"""Hostile archives: whatever they hold, nothing outside the target directory changes."""
import io
import os
import shutil
import tarfile

import pytest

from archive_trees import snapshot
from kvtest import run_process

OUTSIDE = "@OUTSIDE@"  # replaced by the absolute path of the outside directory


def member(name, kind=tarfile.REGTYPE, data=b"evil", link=""):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.linkname = link
    ti.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    ti.mtime = 1000000
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    return ti, data if kind == tarfile.REGTYPE else None


def make_tar(members, outside):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for ti, data in members:
            ti.linkname = ti.linkname.replace(OUTSIDE, str(outside))
            t.addfile(ti, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


SYM, LNK, DIR = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE
# (id, members, extra args, korvane status, message, files inside the target afterwards)
CASES = [
    ("dotdot", [member("../escape")], [], 0, "removing leading '../' from member names", {"escape"}),
    ("absolute", [member("/abs/x")], [], 0, "", {"abs", "abs/x"}),
    ("inner-dotdot", [member("a/../../x")], [], 0, "", {"x"}),
    ("bare-dotdot", [member("..", DIR), member("ok")], [], 0, "", {"ok"}),
    ("trailing-dotdot", [member("x/..", DIR), member("ok")], [], 0, "", {"ok"}),
    ("file-below-symlink", [member("l", SYM, link=OUTSIDE), member("l/sentinel")], [], 1,
     "l/sentinel: symlink in path, skipped", {"l"}),
    ("dir-below-symlink", [member("l", SYM, link=OUTSIDE), member("l/newdir", DIR), member("l/newdir/f")],
     [], 1, "l/newdir: symlink in path, skipped", {"l"}),
    ("hardlink-below-symlink", [member("x"), member("l", SYM, link=OUTSIDE), member("l/hl", LNK, link="x")],
     [], 1, "l/hl: symlink in path, skipped", {"x", "l"}),
    ("hardlink-target-through-symlink", [member("l", SYM, link=OUTSIDE), member("hl", LNK, link="l/sentinel")],
     [], 1, "l/sentinel: symlink in path, skipped", {"l"}),
    ("relative-symlink-then-file", [member("d", DIR), member("d/up", SYM, link="../../outside"),
                                    member("d/up/sentinel")], [], 1, "symlink in path, skipped", {"d", "d/up"}),
    ("symlink-replaced-default", [member("s", SYM, link=OUTSIDE + "/sentinel"), member("s")], [], 0, "", {"s"}),
    ("symlink-replaced-overwrite", [member("s", SYM, link=OUTSIDE + "/sentinel"), member("s")], ["--overwrite"],
     0, "", {"s"}),
    ("symlink-replaced-keep-old", [member("s", SYM, link=OUTSIDE + "/sentinel"), member("s")], ["-k"], 1,
     "can't open 's'", {"s"}),
    ("hardlink-absolute-overwrite", [member("h", LNK, link=OUTSIDE + "/sentinel"), member("h")], ["--overwrite"],
     1, "can't create hardlink from h to", {"h"}),
    ("hardlink-dotdot-overwrite", [member("h", LNK, link="../outside/sentinel"), member("h")], ["--overwrite"],
     1, "can't create hardlink from h to outside/sentinel", {"h"}),
    ("hardlink-to-made-symlink-overwrite", [member("l", SYM, link=OUTSIDE + "/sentinel"), member("h", LNK, link="l"),
                                            member("h")], ["--overwrite"], 0, "", {"l", "h"}),
]


@pytest.fixture
def arena(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel").write_bytes(b"sentinel\n")
    target = tmp_path / "target"
    target.mkdir()
    return outside, target


def files_in(target):
    return {str(p.relative_to(target)) for p in target.rglob("*")}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_tar_with_korvane(run, arena, case):
    _, members, args, status, message, files = case
    outside, target = arena
    before = snapshot(outside)
    archive = make_tar(members, outside)
    r = run("tar", "xf", "-", *args, stdin=archive, cwd=target)
    assert snapshot(outside) == before
    assert r.status == status, r.err
    assert message in r.err
    assert files_in(target) == files
    if "s" in files and not args:
        assert not os.path.islink(target / "s") and (target / "s").read_bytes() == b"evil"


@pytest.mark.skipif(not shutil.which("tar"), reason="GNU tar is not installed")
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_tar_with_gnu_tar(arena, case):
    """The same table through GNU tar: its statuses differ (it refuses ".." names outright), the outside stays."""
    _, members, args, _, _, _ = case
    outside, target = arena
    before = snapshot(outside)
    run_process(["tar", "xf", "-", *args], stdin=make_tar(members, outside), cwd=target)
    assert snapshot(outside) == before
