"""uuencode and uudecode against sharutils, their bad input and hostile header names.

Where uudecode differs from sharutils on purpose: the header's mode is applied with the umask
masked out (sharutils ignores the umask), names from the header that are absolute or climb with
".." are refused, and the output must be a regular file (or new) when the header names it.
"""
import os
import random
import shutil
import stat
import subprocess

import pytest

LENGTHS = [0, 1, 2, 3, 44, 45, 46, 1000]

pytestmark = pytest.mark.skipif(not shutil.which("uuencode", path="/usr/bin"),
                                reason="sharutils (uuencode, uudecode) is not installed")


def umask_preexec(mask):
    return lambda: os.umask(mask)


def peer(argv, **kw):
    return subprocess.run(argv, capture_output=True, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kw)


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("base64", [False, True])
def test_uuencode_matches_sharutils(run, tmp_path, length, base64):
    data = random.Random(length).randbytes(length)
    src = tmp_path / "src"
    src.write_bytes(data)
    src.chmod(0o640)
    m = ["-m"] if base64 else []
    mine = run("uuencode", *m, "src", "stored")
    assert mine.status == 0 and mine.err == ""
    assert mine.out_bytes == peer(["/usr/bin/uuencode", *m, "src", "stored"], cwd=tmp_path).stdout
    assert mine.out.splitlines()[0] == ("begin-base64" if base64 else "begin") + " 640 stored"
    for mask in (0o022, 0o077):
        mine = run("uuencode", *m, "stored", stdin=data, preexec_fn=umask_preexec(mask))
        theirs = peer(["/usr/bin/uuencode", *m, "stored"], input=data, preexec_fn=umask_preexec(mask))
        assert mine.out_bytes == theirs.stdout
        assert mine.out.splitlines()[0].split()[1] == f"{0o666 & ~mask:o}"


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("base64", [False, True])
def test_uudecode_both_ways(run, tmp_path, length, base64):
    data = random.Random(length + 1).randbytes(length)
    (tmp_path / "src").write_bytes(data)
    m = ["-m"] if base64 else []
    theirs = peer(["/usr/bin/uuencode", *m, "src", "out1"], cwd=tmp_path).stdout
    r = run("uudecode", stdin=theirs)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "out1").read_bytes() == data
    mine = run("uuencode", *m, "src", "out2").out_bytes
    peer(["/usr/bin/uudecode"], input=mine, cwd=tmp_path, check=True)
    assert (tmp_path / "out2").read_bytes() == data
    # To standard output, by -o - and by the name "-".
    assert run("uudecode", "-o", "-", stdin=theirs).out_bytes == data
    assert run("uudecode", stdin=mine.replace(b" out2\n", b" -\n", 1)).out_bytes == data


@pytest.mark.parametrize("mask", [0o022, 0o077])
def test_uudecode_mode_without_the_umask(run, tmp_path, mask):
    text = b"begin 777 out\n#86)C\n`\nend\n"
    r = run("uudecode", stdin=text, preexec_fn=umask_preexec(mask))
    assert r.status == 0
    assert stat.S_IMODE((tmp_path / "out").stat().st_mode) == 0o777 & ~mask
    # An existing file gets the mode too, with -o as well.
    (tmp_path / "other").write_bytes(b"old contents, longer than the new")
    (tmp_path / "other").chmod(0o600)
    run("uudecode", "-o", "other", stdin=text.replace(b"777", b"751"), preexec_fn=umask_preexec(mask))
    assert (tmp_path / "other").read_bytes() == b"abc"
    assert stat.S_IMODE((tmp_path / "other").stat().st_mode) == 0o751 & ~mask


@pytest.mark.parametrize("text, message", [
    (b"", "no 'begin' line"),
    (b"hello\nworld\n", "no 'begin' line"),
    (b"begin 644\n#86)C\n`\nend\n", "no 'begin' line"),
    (b"begin 644 \n#86)C\n`\nend\n", "no 'begin' line"),
    (b"begin 644 out\n#86)C\n`\n", "short file"),
    (b"begin 644 out\n#86)C\n", "short file"),
    (b"begin 644 out\nN" + b"!" * 70 + b"\n`\nend\n", "line too long"),
    (b"begin 644 out\nM!!!!!!!!!!\n`\nend\n", "short file"),          # count past a short line
    (b"begin 644 out\n#86\n`\nend\n", "short file"),
    (b"begin-base64 644 out\nYWJjZ\n====\n", "truncated base64 input"),
    (b"begin-base64 644 out\nYW", "truncated base64 input"),
])
def test_uudecode_bad_input(run, text, message):
    r = run("uudecode", stdin=text)
    assert (r.status, r.err) == (1, f"uudecode: {message}\n")


def test_uudecode_short_lines_complete_their_last_group(run, tmp_path):
    # A 44-byte line whose trailing characters a mailer stripped (value 0 written as a blank).
    data = bytes(range(1, 43)) + b"\x05\0"
    enc = peer(["/usr/bin/uuencode", "x"], input=data).stdout.decode().splitlines()
    line = enc[1].replace("`", " ").rstrip(" ")
    assert len(line) == len(enc[1]) - 2
    text = "\n".join([enc[0], line, "`", "end", ""]).encode()
    r = run("uudecode", "-o", "-", stdin=text)
    assert (r.status, r.out_bytes) == (0, data)
    # A full 61-character line passes.
    r = run("uudecode", "-o", "-", stdin=b"begin 644 x\nM" + b"!" * 60 + b"\n`\nend\n")
    assert (r.status, r.out_bytes) == (0, b"\x04\x10\x41" * 15)


@pytest.mark.parametrize("name", ["/tmp/korvane-uudecode-abs", "../up", "a/../../up", ".."])
def test_uudecode_refuses_unsafe_names(run, tmp_path, name):
    work = tmp_path / "work"
    work.mkdir()
    (work / "a").mkdir()
    r = run("uudecode", stdin=f"begin 644 {name}\n#86)C\n`\nend\n", cwd=work)
    assert (r.status, r.err) == (1, f"uudecode: unsafe file name '{name}'\n")
    assert not os.path.exists("/tmp/korvane-uudecode-abs")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work"]


def test_uudecode_refuses_link_fifo_and_directory(run, tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"keep me")
    target.chmod(0o600)
    (tmp_path / "link").symlink_to(target)
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "dir").mkdir()
    for name in ["link", "fifo", "dir"]:
        r = run("uudecode", stdin=f"begin 777 {name}\n#86)C\n`\nend\n", timeout=30)
        assert (r.status, r.err) == (1, f"uudecode: '{name}' is not a regular file\n"), name
    assert target.read_bytes() == b"keep me"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600
    assert stat.S_ISFIFO((tmp_path / "fifo").lstat().st_mode)


def test_uudecode_dev_null_keeps_its_mode(korvane_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private mount namespace")
    node = tmp_path / "null"
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    node.chmod(0o666)
    (tmp_path / "in").write_bytes(b"begin 700 x\n#86)C\n`\nend\n")
    script = f"mount --bind {node} /dev/null && {korvane_path} uudecode -o /dev/null {tmp_path}/in"
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], capture_output=True, timeout=30)
    if r.returncode != 0 and b"mount" in r.stderr:
        pytest.skip(f"cannot bind-mount in a new mount namespace: {r.stderr.decode().strip()}")
    assert r.returncode == 0, r.stderr
    assert stat.S_IMODE(node.stat().st_mode) == 0o666


def test_uuencode_texts(run, tmp_path):
    assert run("uuencode", "x").out == "begin 644 x\n`\nend\n"
    r = run("uuencode", "missing", "x")
    assert (r.status, r.err) == (1, "uuencode: can't open 'missing': No such file or directory\n")
    r = run("uuencode")
    assert r.status == 1 and "Usage" in r.err
