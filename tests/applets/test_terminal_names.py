"""Names taken from archives and disks (tar, cpio, unzip, blkid, fdisk) reach a terminal only in
a visible form: no C0 or C1 control (raw or UTF-8-encoded) of the file is sent to it. A pipe gets
the exact bytes. The archives and images are made by the distribution's tools."""
import os
import re
import shutil
import struct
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


# --- listings of names that other programs wrote, and messages quoting operands ------------------

SHORT = b"a\x1bc\x07\xc2\x9bd"  # fits an ar member name
SHORT_SHOWN = b"a?c??d"
NAMESPACE = r"""set -e
mkdir -p "$T/run" "$T/log" "$T/mnt"
mount --bind "$T/run" /run
mount --bind "$T/log" /var/log
mount -t tmpfs -o size=1m "$(cat "$T/source")" "$T/mnt"
exec "$@"
"""


def utmp_record(kind, line, user, host, pid=4242, when=1700000000):
    """One 384-byte struct utmp of x86-64 and of 32-bit builds with 64-bit time."""
    return struct.pack("<hxxi32s4s32s256shhiii16s20x", kind, pid, line, b"t1", user, host, 0, 0, 0,
                       when, 0, b"")


def run_tool(tmp_path, argv, on_pty):
    """argv in a mount namespace of its own (utmp and wtmp of the test, a tmpfs whose source is
    NAME at $T/mnt), its output on a new pseudo-terminal or a pipe."""
    (tmp_path / "source").write_bytes(NAME)
    env = {"PATH": os.environ["PATH"], "LC_ALL": "C", "T": str(tmp_path)}
    full = ["unshare", "--mount", "--propagation", "private", "sh", "-c", NAMESPACE, "sh", *map(os.fsdecode, argv)]
    if not on_pty:
        r = subprocess.run(full, env=env, capture_output=True, timeout=60)
        return r.stdout + r.stderr
    from ptyterm import PtyTerm
    term = PtyTerm(full, env=env, results=False, timeout=60)
    term.finish(60)
    return term.output.replace(b"\r\n", b"\n")


def fill_records(tmp_path):
    (tmp_path / "run").mkdir(exist_ok=True)
    (tmp_path / "log").mkdir(exist_ok=True)
    rec = utmp_record(7, NAME, NAME, NAME)  # USER_PROCESS
    (tmp_path / "run" / "utmp").write_bytes(rec + utmp_record(6, b"tty9", b"LOGIN\x1b[2J", b""))
    (tmp_path / "log" / "wtmp").write_bytes(rec)


def case_find(tmp_path, k):
    (tmp_path / "tree").mkdir()
    open(os.path.join(os.fsencode(tmp_path / "tree"), NAME), "wb").close()
    return [k / "find", tmp_path / "tree"], NAME


def case_ar(tmp_path, k):
    need("ar")
    member = os.path.join(os.fsencode(tmp_path), SHORT)
    with open(member, "wb") as f:
        f.write(b"x")
    tool(["ar", "rcU", tmp_path / "a.a", member], cwd=tmp_path)
    return [k / "ar", "tv", tmp_path / "a.a"], SHORT


def case_df(tmp_path, k):
    return [k / "df", tmp_path / "mnt"], NAME


def case_who(tmp_path, k):
    fill_records(tmp_path)
    return [k / "who"], NAME


def case_who_a(tmp_path, k):
    fill_records(tmp_path)
    return [k / "who", "-a"], NAME


def case_last(tmp_path, k):
    fill_records(tmp_path)
    return [k / "last"], NAME


def case_lsof(tmp_path, k):
    path = os.path.join(os.fsencode(tmp_path), NAME)
    open(path, "wb").close()
    script = 'exec 7<"$1"; "$2"/lsof; exit $?'  # the shell, not lsof, holds it
    return ["sh", "-c", script, "sh", path, k], NAME


def message_case(applet, *args):
    def make(tmp_path, k):
        missing = os.path.join(os.fsencode(tmp_path), b"no", NAME)
        return [k / applet, *args, missing], NAME
    return make


TOOL_CASES = {
    "find": case_find, "ar tv": case_ar, "df": case_df, "who": case_who, "who -a": case_who_a,
    "last": case_last, "lsof": case_lsof,
    "cat message": message_case("cat"), "ls message": message_case("ls"), "rm message": message_case("rm"),
    "tar message": message_case("tar", "-cf", "/dev/null"),
}


def shown_form(name):
    return SHORT_SHOWN if name == SHORT else SHOWN


@pytest.mark.skipif(os.geteuid() != 0, reason="mount namespaces need root")
@pytest.mark.parametrize("case", TOOL_CASES, ids=list(TOOL_CASES))
@pytest.mark.parametrize("on_pty", [True, False], ids=["pty", "pipe"])
def test_names_from_files_and_peers(tmp_path, link_dir, case, on_pty):
    argv, name = TOOL_CASES[case](tmp_path, link_dir)
    out = run_tool(tmp_path, argv, on_pty)
    if on_pty:
        assert shown_form(name) in out, out
        assert not CONTROL.search(out.replace(b"\n", b"").replace(b"\t", b"")), out  # lsof's own tabs
    else:
        assert name in out and shown_form(name) not in out, out
