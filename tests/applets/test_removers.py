"""rm, rmdir, mkdir and ln on a small fixture tree, differential against coreutils (status and
the resulting tree), and the cases where they deliberately differ:
- messages are this system's own ("can't remove ...", "'x' and 'x' are the same file");
- rm refuses an operand that is the root directory (same device and inode as "/");
- ln with a link name that already is the target fails and changes nothing, even with -f;
- rm -r descends through directory descriptors: a directory swapped for a link at the
  question is never followed.
"""
import os
import shutil
import subprocess

import pytest

from kvtest import has_interpreter

LC = {"LC_ALL": "C", "TZ": "UTC", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def make_fixture(root):
    """f, g (hard link pair g/g2), d/{sub/{a}, e/}, dlink -> d, dangling -> nowhere, fifo."""
    os.makedirs(root / "d" / "sub")
    os.makedirs(root / "d" / "e")
    (root / "d" / "sub" / "a").write_text("a")
    (root / "f").write_text("f")
    (root / "g").write_text("g")
    os.link(root / "g", root / "d" / "g2")
    (root / "dlink").symlink_to("d")
    (root / "dangling").symlink_to("nowhere")
    os.mkfifo(root / "fifo")
    os.makedirs(root / "full" / "x")


def listing(root):
    out = subprocess.run(["find", ".", "-printf", r"%y %m %n %s %l %P\n"], cwd=root,
                         capture_output=True, check=True, env=LC).stdout.decode()
    return sorted(line for line in out.splitlines() if not line.endswith(" "))


def differential(run, tmp_path, name, args, stdin=b""):
    ours, theirs = tmp_path / "ours", tmp_path / "theirs"
    for d in (ours, theirs):
        d.mkdir()
        make_fixture(d)
    r = run(name, *args, cwd=ours, stdin=stdin, env=LC)
    peer = subprocess.run([shutil.which(name), *args], cwd=theirs, input=stdin,
                          capture_output=True, env=LC)
    assert r.status == peer.returncode, (r.err, peer.stderr)
    assert listing(ours) == listing(theirs)
    return r


CASES = [
    ("rm", ["f"]),
    ("rm", ["-r", "d"]),
    ("rm", ["-R", "d/", "f"]),
    ("rm", ["d"]),
    ("rm", ["missing", "f"]),
    ("rm", ["-f", "missing", "f"]),
    ("rm", ["-f"]),
    ("rm", ["-rf", "dlink", "dangling", "fifo"]),
    ("rm", ["-r", "d/sub/.", "d/.."]),
    ("rm", ["-ri", "d"]),          # answers come from stdin below
    ("rmdir", ["d/e"]),
    ("rmdir", ["d"]),
    ("rmdir", ["--ignore-fail-on-non-empty", "d", "d/e"]),
    ("rmdir", ["-p", "full/x"]),
    ("rmdir", ["-p", "d/sub"]),
    ("mkdir", ["n"]),
    ("mkdir", ["d", "n"]),
    ("mkdir", ["-p", "d", "p/q/r/"]),
    ("mkdir", ["-m", "700", "m"]),
    ("mkdir", ["-m", "u=rwx,g=rx,o=,+t", "m"]),
    ("mkdir", ["-pm", "a-w", "p/q"]),
    ("mkdir", ["-p", "f/x"]),
    ("mkdir", ["missing/x"]),
    ("ln", ["f", "h"]),
    ("ln", ["-s", "f", "l"]),
    ("ln", ["-s", "/nonexistent/x", "l"]),
    ("ln", ["f", "g", "d"]),
    ("ln", ["f", "dlink"]),
    ("ln", ["-sfn", "g", "dlink"]),
    ("ln", ["-f", "g", "f"]),
    ("ln", ["g", "f"]),
    ("ln", ["missing", "h"]),
    ("ln", ["dangling", "h"]),
    ("ln", ["-s", "d/sub/a"]),
    ("ln", ["-b", "g", "f"]),
    ("ln", ["-b", "-S", ".old", "g", "f"]),
]


@pytest.mark.parametrize("name,args", CASES, ids=[" ".join([n, *a]) for n, a in CASES])
def test_matches_coreutils(run, tmp_path, name, args):
    differential(run, tmp_path, name, args, stdin=b"y\nn\ny\ny\ny\ny\n")


@pytest.mark.parametrize("args,message", [
    (["missing"], "rm: can't remove 'missing': No such file or directory\n"),
    (["d"], "rm: d: is a directory\n"),
    (["d/.."], "rm: can't remove '.' or '..'\n"),
])
def test_rm_messages(run, tmp_path, args, message):
    make_fixture(tmp_path)
    r = run("rm", *args)
    assert (r.status, r.err) == (1, message)


def test_mkdir_invalid_mode_makes_nothing(run, tmp_path):
    for text in ["u+q", "8", "17777", "u"]:
        r = run("mkdir", "-m", text, "a", "b")
        assert (r.status, r.err) == (1, f"mkdir: invalid mode '{text}'\n")
        assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args,names", [
    (["-f", "f", "f"], ("f", "f")),
    (["-sf", "f", "f"], ("f", "f")),
    (["-f", "d/g2", "d"], ("d/g2", "d/g2")),
    (["-sf", "a", "d/sub/a"], ("a", "d/sub/a")),  # the target as seen from d/sub
    (["-bf", "f", "f"], ("f", "f")),
])
def test_ln_onto_itself_changes_nothing(run, tmp_path, args, names):
    make_fixture(tmp_path)
    before = listing(tmp_path)
    r = run("ln", *args)
    assert r.status == 1
    assert r.err == "ln: '%s' and '%s' are the same file\n" % names
    assert listing(tmp_path) == before
    assert (tmp_path / "f").read_text() == "f"


def test_ln_force_keeps_the_name_when_the_link_is_refused(run, tmp_path):
    """A hard link to a directory is refused (EPERM), not for the name in the way: it stays."""
    make_fixture(tmp_path)
    r = run("ln", "-f", "d", "f")
    assert r.status == 1
    assert (tmp_path / "f").read_text() == "f"


def test_rm_refuses_the_root_in_a_chroot(korvane_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace and chroot need root and unshare")
    if has_interpreter(korvane_path):
        pytest.skip("this build is not static: it cannot run alone in an empty chroot")
    root = tmp_path / "root"
    root.mkdir()
    script = f"""
        mount -t tmpfs none {root} || exit 99
        cp {korvane_path} {root}/korvane
        mkdir -p {root}/keep/deep && echo x > {root}/keep/deep/file
        for op in / // /// /./; do chroot {root} /korvane rm -rf $op; echo "status $?"; done
        find {root} -printf '%P\\n' | sort
    """
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       capture_output=True)
    if r.returncode == 99:
        pytest.skip("no tmpfs mount here")
    out = r.stdout.decode().split("\n")
    assert out[:4] == ["status 1"] * 4, r.stderr
    assert {"keep/deep/file", "korvane"} <= set(out)
    assert b"rm: can't remove '/'" in r.stderr
    assert b"rm: can't remove '.' or '..'" in r.stderr   # "/./" ends in "."


def read_until(fd, text):
    got = b""
    while text not in got:
        chunk = os.read(fd, 4096)
        assert chunk, got
        got += chunk
    return got


def test_rm_never_follows_a_directory_swapped_at_the_question(korvane_path, tmp_path):
    (tmp_path / "d" / "sub").mkdir(parents=True)
    (tmp_path / "d" / "sub" / "a").write_text("a")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "precious").write_text("p")
    p = subprocess.Popen([korvane_path, "rm", "-ri", "d"], cwd=tmp_path, stdin=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    err = p.stderr.fileno()
    read_until(err, b"rm: descend into directory 'd'? ")
    p.stdin.write(b"y\n")
    p.stdin.flush()
    read_until(err, b"rm: descend into directory 'd/sub'? ")
    shutil.rmtree(tmp_path / "d" / "sub")
    (tmp_path / "d" / "sub").symlink_to("../outside")
    p.stdin.write(b"y\n" * 10)
    p.stdin.close()
    rest = p.stderr.read()
    assert p.wait(timeout=30) == 1
    assert b"rm: can't open 'd/sub': " in rest
    assert (tmp_path / "outside" / "precious").read_text() == "p"
    assert os.path.islink(tmp_path / "d" / "sub")
