"""chown and chgrp on a small tree: which objects change (links themselves or their targets,
directories after their contents), the -v/-c reports, and failures that do not stop the run."""
import os

import pytest

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="giving files away needs root")


@pytest.fixture
def tree(tmp_path):
    """d/{f, sub/g, link -> ../target}, target outside d; everything owned by 0:0."""
    d = tmp_path / "d"
    (d / "sub").mkdir(parents=True)
    (d / "f").write_text("f")
    (d / "sub" / "g").write_text("g")
    (tmp_path / "target").write_text("t")
    (d / "link").symlink_to("../target")
    for p in [d, d / "sub", d / "f", d / "sub" / "g", tmp_path / "target"]:
        os.chown(p, 0, 0)
    os.lchown(d / "link", 0, 0)
    return tmp_path


def owners(root):
    names = ["d", "d/f", "d/sub", "d/sub/g", "d/link", "target"]
    return {n: (os.lstat(root / n).st_uid, os.lstat(root / n).st_gid) for n in names}


ALL = {"d": (0, 0), "d/f": (0, 0), "d/sub": (0, 0), "d/sub/g": (0, 0), "d/link": (0, 0),
       "target": (0, 0)}

# (arguments, objects that end as 1234:5678 or the given pair)
CASES = [
    (["1234:5678", "d"], {"d": (1234, 5678)}),
    (["-R", "1234:5678", "d"], {"d": (1234, 5678), "d/f": (1234, 5678), "d/sub": (1234, 5678),
                                "d/sub/g": (1234, 5678), "d/link": (1234, 5678)}),
    (["-R", "-L", "1234:5678", "d"], {"d": (1234, 5678), "d/f": (1234, 5678),
                                      "d/sub": (1234, 5678), "d/sub/g": (1234, 5678),
                                      "target": (1234, 5678)}),
    (["1234:5678", "d/link"], {"target": (1234, 5678)}),          # follows the link
    (["-h", "1234:5678", "d/link"], {"d/link": (1234, 5678)}),
    (["1234", "d/f"], {"d/f": (1234, 0)}),                       # the group stays
    ([":5678", "d/f"], {"d/f": (0, 5678)}),
    (["1234.5678", "d/f"], {"d/f": (1234, 5678)}),
    (["nobody:nogroup", "d/f"], {"d/f": (65534, 65534)}),
]


@pytest.mark.parametrize("args,changed", CASES)
def test_chown_changes_what_it_should(run, tree, args, changed):
    r = run("chown", *args, cwd=tree)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert owners(tree) == {**ALL, **changed}


def test_chgrp_is_chown_with_a_group(run, tree):
    r = run("chgrp", "-R", "5678", "d", cwd=tree)
    assert (r.status, r.err) == (0, "")
    assert owners(tree) == {**ALL, **{n: (0, 5678) for n in ["d", "d/f", "d/sub", "d/sub/g", "d/link"]}}


def test_chown_reports_directories_after_their_contents(run, tree):
    r = run("chown", "-Rv", "0:0", "d", cwd=tree)
    lines = r.out.splitlines()
    assert r.status == 0
    assert sorted(lines) == sorted(f"changed ownership of '{n}' to 0:0"
                                   for n in ["d", "d/f", "d/sub", "d/sub/g", "d/link"])
    assert lines.index("changed ownership of 'd/sub' to 0:0") > lines.index(
        "changed ownership of 'd/sub/g' to 0:0")
    assert lines[-1] == "changed ownership of 'd' to 0:0"
    r = run("chown", "-Rc", "0:7", "d/sub", "d/f", cwd=tree)
    assert r.out == ("changed ownership of 'd/sub/g' to 0:7\nchanged ownership of 'd/sub' to 0:7\n"
                     "changed ownership of 'd/f' to 0:7\n")
    r = run("chown", "-c", "0:7", "d/f", cwd=tree)
    assert (r.status, r.out) == (0, "")


def test_chown_failures(run, tree):
    r = run("chown", "1:1", "missing", "d/f", cwd=tree)
    assert (r.status, r.err) == (1, "chown: missing: No such file or directory\n")
    assert owners(tree)["d/f"] == (1, 1)
    r = run("chown", "-f", "2:2", "missing", "d/f", cwd=tree)
    assert (r.status, r.err) == (1, "")
    assert owners(tree)["d/f"] == (2, 2)
    r = run("chown", "kvnosuchuser", "d/f", cwd=tree)
    assert (r.status, r.err) == (1, "chown: unknown user kvnosuchuser\n")
    r = run("chgrp", "kvnosuchgroup", "d/f", cwd=tree)
    assert (r.status, r.err) == (1, "chgrp: unknown group kvnosuchgroup\n")
    r = run("chown", "1:1", cwd=tree)
    assert r.status == 1 and "Usage:" in r.err
