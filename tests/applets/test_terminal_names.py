"""Names taken from archives and disks (tar, cpio, unzip, blkid, fdisk) reach a terminal only in
a visible form: no C0 or C1 control (raw or UTF-8-encoded) of the file is sent to it. A pipe gets
the exact bytes. The archives and images are made by the distribution's tools."""
import os
import re
import shutil
import subprocess

import pytest

from kvtest import run_process

# Sets the window title, then a CSI that would swallow what follows.
NAME = b"a\x1b]2;PWNED\x07b\xc2\x9bc"
SHOWN = b"a?]2;PWNED?b?c"
# Any control but the terminal's own line ends; a C1 control raw or UTF-8-encoded.
CONTROL = re.compile(rb"[\x00-\x09\x0b\x0c\x0e-\x1f\x7f]|\xc2[\x80-\x9f]|(?<![\xc0-\xf4])[\x80-\x9f]")


def need(*tools):
    for tool in tools:
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed")


def tool(argv, **kw):
    r = subprocess.run(argv, capture_output=True, timeout=60, **kw)
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def member_tree(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    path = os.path.join(os.fsencode(src), NAME)
    with open(path, "wb") as f:
        f.write(b"data\n")
    os.symlink(NAME, os.path.join(os.fsencode(src), b"link"))
    return src


def tar_archive(tmp_path):
    need("tar")
    src = member_tree(tmp_path)
    tool(["tar", "-cf", tmp_path / "a.tar", "-C", src, "."])
    return tmp_path / "a.tar"


def make_tar_tv(tmp_path):
    return ["tar", "-tvf", tar_archive(tmp_path)]


def make_tar_t(tmp_path):
    return ["tar", "-tf", tar_archive(tmp_path)]


def make_cpio_tv(tmp_path):
    need("cpio")
    src = member_tree(tmp_path)
    names = b"".join(n + b"\n" for n in os.listdir(os.fsencode(src)))
    r = tool(["cpio", "-o", "-H", "newc"], input=names, cwd=src)
    (tmp_path / "a.cpio").write_bytes(r.stdout)
    return ["cpio", "-tv", "-F", tmp_path / "a.cpio"]


def make_unzip_l(tmp_path):
    need("zip")
    src = member_tree(tmp_path)
    tool(["zip", "-q", "-y", tmp_path / "a.zip", NAME, b"link"], cwd=src)
    return ["unzip", "-l", tmp_path / "a.zip"]


def make_unzip_lv(tmp_path):
    argv = make_unzip_l(tmp_path)
    return ["unzip", "-lv", argv[2]]


def make_unzip_x(tmp_path):
    # "creating:" for the directory, "inflating:" for the file inside it
    need("zip")
    src = tmp_path / "src"
    inner = os.path.join(os.fsencode(src), NAME)
    os.makedirs(inner)
    with open(os.path.join(inner, NAME), "wb") as f:
        f.write(b"data\n")
    tool(["zip", "-q", "-r", tmp_path / "a.zip", NAME], cwd=src)
    return ["unzip", tmp_path / "a.zip"]


def make_blkid(tmp_path):
    need("mkfs.ext2")
    image = tmp_path / "ext2.img"
    with open(image, "wb") as f:
        f.truncate(4 << 20)
    tool(["mkfs.ext2", "-q", "-F", "-L", NAME, image])
    return ["blkid", image]


def make_fdisk_l(tmp_path):
    need("sgdisk")
    image = tmp_path / "gpt.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    tool(["sgdisk", "-n1:2048:+1M", b"-c1:" + NAME + "\xc3\xa9".encode("latin-1"), image],
         env={**os.environ, "LC_ALL": "C.UTF-8"})
    return ["fdisk", "-l", image]


LISTINGS = [make_tar_tv, make_tar_t, make_cpio_tv, make_unzip_l, make_unzip_lv, make_unzip_x, make_blkid,
            make_fdisk_l]
IDS = ["tar -tv", "tar -t", "cpio -tv", "unzip -l", "unzip -lv", "unzip", "blkid", "fdisk -l"]


@pytest.mark.parametrize("make", LISTINGS, ids=IDS)
def test_terminal_shows_controls_visibly(run_on_pty, tmp_path, make):
    argv = make(tmp_path)
    r = run_on_pty(*argv)
    assert r.status == 0, r.out_bytes
    shown = r.out_bytes.replace(b"\r\n", b"\n")
    assert SHOWN in shown, shown
    assert not CONTROL.search(shown), shown
    if make is make_fdisk_l:
        assert SHOWN + "é".encode() + b"\n" in shown


@pytest.mark.parametrize("make", LISTINGS, ids=IDS)
def test_pipe_keeps_exact_bytes(run, tmp_path, make):
    argv = make(tmp_path)
    r = run(*argv)
    assert r.status == 0, r.err
    assert NAME in r.out_bytes and SHOWN not in r.out_bytes
    if make is make_fdisk_l:
        # UTF-16 decoded: é is two bytes of UTF-8, U+009B is \xc2\x9b, never a raw 0x9b
        assert NAME + "é".encode() + b"\n" in r.out_bytes


def test_gpt_names_decoded_from_utf16(run, tmp_path):
    need("sgdisk")
    image = tmp_path / "gpt.img"
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    names = ["plain", "Ünïcødé", "日本語", "x" * 36]
    args = []
    for i, name in enumerate(names, 1):
        args += [f"-n{i}:0:+64K", f"-c{i}:{name}"]
    tool(["sgdisk", *args, image], env={**os.environ, "LC_ALL": "C.UTF-8"})
    r = run("fdisk", "-l", image)
    assert r.status == 0, r.err
    rows = re.findall(r"^ +\d+ +\d+ +\d+ +\S+ +0700  (.*)$", r.out_bytes.decode(), re.M)
    assert rows == names


@pytest.mark.parametrize("applet, args", [
    ("cpio", ["-i", "-F"]),                                    # an existing newer file is kept
    ("tar", ["-x", "-f"]),                                     # a directory is in the member's place
], ids=["cpio newer file", "tar directory in the way"])
def test_messages_quote_member_names_visibly(run, tmp_path, applet, args):
    # Through a pipe as well: a message is read on the terminal later.
    need("tar", "cpio")
    src = tmp_path / "src"
    (src / "d").mkdir(parents=True)
    name = os.path.join(b"d", NAME)
    with open(os.path.join(os.fsencode(src), name), "wb") as f:
        f.write(b"new\n")
    if applet == "cpio":
        r = tool(["cpio", "-o", "-H", "newc"], input=name + b"\n", cwd=src)
        (tmp_path / "archive").write_bytes(r.stdout)
    else:
        tool(["tar", "-cf", tmp_path / "archive", "-C", src, name])
    out = tmp_path / "out"
    (out / "d").mkdir(parents=True)
    in_the_way = os.path.join(os.fsencode(out), name)
    if applet == "cpio":
        with open(in_the_way, "wb") as f:
            f.write(b"old\n")
        os.utime(in_the_way, (2e9, 2e9))  # later than the member, within 32-bit time
    else:
        os.mkdir(in_the_way)
        open(os.path.join(in_the_way, b"inner"), "wb").close()
    r = run(applet, *args, tmp_path / "archive", cwd=out)
    assert SHOWN in r.err_bytes, r.err_bytes
    assert not CONTROL.search(r.err_bytes.replace(b"\n", b"")), r.err_bytes


@pytest.mark.parametrize("applet", ["tar", "cpio"])
def test_messages_quote_names_being_archived_visibly(run, tmp_path, applet):
    # tar passes over a socket; cpio is given a name that is not there.
    import socket
    src = tmp_path / "src"
    src.mkdir()
    if applet == "tar":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(os.fsencode(src), NAME))
        sock.close()
        r = run("tar", "-cf", tmp_path / "a.tar", ".", cwd=src)
    else:
        r = run("cpio", "-o", "-H", "newc", stdin=NAME + b"\n", cwd=src)
    assert r.status != 0 or applet == "tar"
    assert SHOWN in r.err_bytes, r.err_bytes
    assert not CONTROL.search(r.err_bytes.replace(b"\n", b"")), r.err_bytes
