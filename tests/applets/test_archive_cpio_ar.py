"""cpio and ar: interoperation with GNU cpio and binutils ar, extraction rules and damaged archives."""
import os
import shutil
import stat
import subprocess

import pytest

from archive_trees import assert_same_tree, build_tree, describe, snapshot
from kvtest import run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="owners and device nodes need root")
needs_cpio = pytest.mark.skipif(not shutil.which("cpio"), reason="GNU cpio is not installed")
needs_ar = pytest.mark.skipif(not shutil.which("ar"), reason="binutils ar is not installed")


def sh(cmd, cwd, stdin=b""):
    r = subprocess.run(cmd, shell=True, cwd=cwd, input=stdin, capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout


def newc(name, mode=0o100644, data=b"", ino=1, nlink=1, uid=0, gid=0, mtime=1000000, rdev=(0, 0),
         namesize=None, magic=b"070701"):
    """One newc entry, padded as the format wants (entries are concatenated from offset 0)."""
    n = name.encode() + b"\0"
    fields = [ino, mode, uid, gid, nlink, mtime, len(data), 0, 0, rdev[0], rdev[1],
              namesize if namesize is not None else len(n), 0]
    head = magic + b"".join(b"%08X" % f for f in fields) + n
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


TRAILER = newc("TRAILER!!!", mode=0, ino=0)


# ---- cpio ----

@root_only
@needs_cpio
@pytest.mark.parametrize("fmt", ["newc", "crc"])
def test_gnu_cpio_archive_extracts_exactly(run, tmp_path, fmt):
    src = tmp_path / "src"
    src.mkdir()
    build_tree(src / "tree")
    archive = sh(f"find tree | cpio --quiet -o -H {fmt}", src)
    out = tmp_path / "out"
    out.mkdir()
    r = run("cpio", "-idm", stdin=archive, cwd=out)
    assert r.status == 0, r.err
    assert r.err.endswith(" blocks\n")
    assert_same_tree(describe(out, skip_sockets=False), describe(src, skip_sockets=False))


@root_only
@needs_cpio
def test_korvane_cpio_archive_extracts_exactly_with_gnu_cpio(run, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    build_tree(src / "tree")
    names = sh("find ./tree", src)
    r = run("cpio", "-o", "-H", "newc", stdin=names, cwd=src)
    assert r.status == 0, r.err
    assert b"./tree" not in r.out_bytes  # leading ./ dropped
    out = tmp_path / "out"
    out.mkdir()
    sh("cpio --quiet -idm", out, r.out_bytes)
    # GNU cpio sets a directory's time when it makes it, and the hard-linked files that come
    # at the end then change it (its own archives fare the same): directory times left out.
    def no_dir_times(desc):
        for e in desc.values():
            if e["type"] == stat.S_IFDIR:
                e.pop("mtime")
        return desc
    assert_same_tree(no_dir_times(describe(out, skip_sockets=False)), no_dir_times(describe(src, skip_sockets=False)))
    # And the pass-through copy.
    r = run("cpio", "-pdm", str(tmp_path / "copy"), stdin=names, cwd=src)
    assert r.status == 0, r.err
    assert_same_tree(describe(tmp_path / "copy", skip_sockets=False), describe(src, skip_sockets=False))


# (uid, gid, mode of the member, what a root extraction makes of it): set-id bits stay only with
# the owner the archive names
CPIO_OWNERS = [
    (3000000, 3000001, 0o106755, (3000000, 3000001, 0o6755)),
    (0xFFFFFFFF, 5, 0o104755, (0, 5, 0o755)),    # uid -1 would leave the owner as it is
    (5, 0xFFFFFFFF, 0o102755, (5, 0, 0o755)),
    (0xFFFFFFFF, 0, 0o42775, (0, 0, 0o775)),     # a set-group-id directory
]


@root_only
@pytest.mark.parametrize("uid,gid,mode,want", CPIO_OWNERS)
def test_set_id_bits_only_with_the_owner_the_archive_names(run, tmp_path, uid, gid, mode, want):
    archive = newc("x", mode=mode, uid=uid, gid=gid, data=b"" if mode & 0o40000 else b"#!") + TRAILER
    r = run("cpio", "-i", stdin=archive)
    assert r.status == 0, r.err
    st = os.lstat(tmp_path / "x")
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == want


def test_list_hides_data_less_links_and_links_them_at_the_end(run, tmp_path):
    archive = (newc("a", data=b"") + newc("dir", mode=0o40755) + newc("first", ino=7, nlink=3) +
               newc("dir/second", ino=7, nlink=3) + newc("third", ino=7, nlink=3, data=b"shared") +
               newc("lonely", ino=9, nlink=2) + TRAILER)
    r = run("cpio", "-t", stdin=archive)
    assert (r.status, r.out) == (0, "a\ndir\nthird\n")
    r = run("cpio", "-id", stdin=archive)
    assert r.status == 0, r.err
    ino = {os.stat(tmp_path / p).st_ino for p in ("first", "dir/second", "third")}
    assert len(ino) == 1 and (tmp_path / "first").read_bytes() == b"shared"
    assert (tmp_path / "lonely").read_bytes() == b""
    r = run("cpio", "-tv", stdin=archive, env={"TZ": "UTC"})
    assert "-rw-r--r-- 0/0         6 1970-01-12 13:46:40 third" in r.out


def test_existing_files_newer_kept_and_u_replaces(run, tmp_path):
    archive = newc("f", data=b"archived", mtime=1000) + TRAILER
    (tmp_path / "f").write_text("local")
    r = run("cpio", "-i", stdin=archive)
    assert r.status == 0 and "f not created: newer or same age file exists" in r.err
    assert (tmp_path / "f").read_text() == "local"
    os.utime(tmp_path / "f", (1000, 1000))
    r = run("cpio", "-i", stdin=archive)
    assert "not created" in r.err and (tmp_path / "f").read_text() == "local"
    os.utime(tmp_path / "f", (999, 999))
    r = run("cpio", "-i", stdin=archive)
    assert r.status == 0 and (tmp_path / "f").read_text() == "archived"
    (tmp_path / "f").write_text("local")
    r = run("cpio", "-iu", "--quiet", stdin=archive)
    assert (r.status, r.err) == (0, "") and (tmp_path / "f").read_text() == "archived"


def test_patterns_to_stdout_and_usage(run, tmp_path):
    archive = newc("a.txt", data=b"A") + newc("b.txt", data=b"B") + newc("c.bin", data=b"C") + TRAILER
    r = run("cpio", "-i", "--to-stdout", "*.txt", stdin=archive)
    assert (r.status, r.out) == (0, "AB")
    (tmp_path / "x").write_text("x")
    assert run("cpio", "-o", stdin="x\n").status == 1  # no default format
    assert run("cpio", stdin=archive).status == 1
    r = run("cpio", "-o", "-H", "newc", "-F", "out.cpio", stdin="./x\n")
    assert r.status == 0 and b"\0x\0" not in (tmp_path / "out.cpio").read_bytes()[:110]
    r = run("cpio", "-it", "-F", "out.cpio")
    assert r.out == "x\n"
    r = run("cpio", "-o0", "-H", "newc", stdin="x\0")
    assert run("cpio", "-t", stdin=r.out_bytes).out == "x\n"


@pytest.mark.parametrize("archive,message", [
    (b"\xc7\x71" + bytes(200), "unsupported cpio format, use newc or crc"),   # old binary
    (b"070707" + b"0" * 200, "unsupported cpio format, use newc or crc"),     # odc
    (newc("f", namesize=8192) + TRAILER, "damaged cpio file"),
    (newc("f", namesize=2**31) + TRAILER, "damaged cpio file"),
    (newc("l", mode=0o120777, data=b"t" * 8192) + TRAILER, "damaged cpio file"),
    (b"070701" + b"zz" * 52, "damaged cpio file"),
    (newc("f", data=b"12345678")[:-4], "short read"),
    (newc("f", data=b"x")[:50], "short read"),
], ids=["binary", "odc", "name-8192", "name-2^31", "target-8192", "not-hex", "data-cut", "header-cut"])
def test_damaged_cpio(run, tmp_path, archive, message):
    r = run("cpio", "-i", stdin=archive)
    assert (r.status, r.err.strip().splitlines()[-1]) == (1, f"cpio: {message}")


# (id, archive, status, files in the target, whether GNU cpio --no-absolute-filenames writes outside)
HOSTILE_CPIO = [
    ("dotdot", newc("../escape"), 0, {"escape"}, False),
    ("absolute", newc("/abs", mode=0o40755) + newc("/abs/x"), 0, {"abs", "abs/x"}, False),
    ("inner-dotdot", newc("a/../../x"), 0, {"x"}, False),
    ("symlink-then-file", newc("l", mode=0o120777, data=b"@OUT@") + newc("l/sentinel"), 1, {"l"}, False),
    ("symlink-then-dir", newc("l", mode=0o120777, data=b"@OUT@") + newc("l/d", mode=0o40755), 1, {"l"}, True),
    ("symlink-then-link", newc("l", mode=0o120777, data=b"@OUT@") + newc("l/h", ino=5, nlink=2) +
     newc("x", ino=5, nlink=2, data=b"d"), 1, {"l", "x"}, True),
]


@pytest.mark.parametrize("case", HOSTILE_CPIO, ids=[c[0] for c in HOSTILE_CPIO])
def test_hostile_cpio(run, tmp_path, case):
    _, archive, status, files, peer_writes_outside = case
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel").write_text("sentinel")
    target = tmp_path / "target"
    target.mkdir()
    # The symlink's data changes size: rebuild the entry with the real path.
    archive = archive.replace(newc("l", mode=0o120777, data=b"@OUT@"),
                              newc("l", mode=0o120777, data=str(outside).encode())) + TRAILER
    before = snapshot(outside)
    r = run("cpio", "-id", stdin=archive, cwd=target)
    assert snapshot(outside) == before
    assert r.status == status, r.err
    assert {str(p.relative_to(target)) for p in target.rglob("*")} == files
    if shutil.which("cpio"):
        peer = tmp_path / "peer"
        peer.mkdir()
        run_process(["cpio", "-id", "--no-absolute-filenames"], stdin=archive, cwd=peer)
        assert (snapshot(outside) != before) == peer_writes_outside


# ---- ar ----

def ar_member(name, data, mode=b"100644", size=None):
    head = b"%-16s%-12d%-6d%-6d%-8s%-10d`\n" % (name, 1000000, 5, 6, mode, len(data) if size is None else size)
    return head + data + (b"\n" if len(data) % 2 else b"")


@needs_ar
def test_binutils_archive_lists_prints_and_extracts(run, tmp_path):
    for name, data in [("a.o", b"alpha\n"), ("odd.o", b"x"), ("b.o", b"bravo!")]:
        (tmp_path / name).write_bytes(data)
    os.utime(tmp_path / "odd.o", (1500000000, 1500000000))
    sh("ar rcU lib.a a.o odd.o b.o && ar s lib.a", tmp_path)  # real times and a symbol table
    r = run("ar", "t", "lib.a")
    assert (r.status, r.out) == (0, "a.o\nodd.o\nb.o\n")
    r = run("ar", "tv", "lib.a", "odd.o", env={"TZ": "UTC"})
    assert r.out == f"rw-r--r-- 0/0      1 Jul 14 02:40 2017 odd.o\n"
    r = run("ar", "p", "lib.a", "b.o")
    assert r.out == "bravo!"
    out = tmp_path / "out"
    out.mkdir()
    r = run("ar", "xo", "../lib.a", cwd=out)
    assert r.status == 0, r.err
    for name in ("a.o", "odd.o", "b.o"):
        assert (out / name).read_bytes() == (tmp_path / name).read_bytes()
    assert os.stat(out / "odd.o").st_mtime == 1500000000


@needs_ar
def test_replace_writes_what_binutils_reads(run, tmp_path):
    (tmp_path / "a.o").write_bytes(b"old a")
    (tmp_path / "b.o").write_bytes(b"b")
    sh("ar rc lib.a a.o b.o", tmp_path)
    os.chmod(tmp_path / "lib.a", 0o640)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub/a.o").write_bytes(b"new a!")
    (tmp_path / "c.o").write_bytes(b"c")
    r = run("ar", "r", "lib.a", "sub/a.o", "c.o")
    assert r.status == 0, r.err
    # Replaced members move to the end (binutils would keep their place).
    assert sh("ar t lib.a", tmp_path) == b"b.o\na.o\nc.o\n"
    assert sh("ar p lib.a a.o", tmp_path) == b"new a!"
    assert stat.S_IMODE(os.stat(tmp_path / "lib.a").st_mode) == 0o640
    r = run("ar", "r", "new.a", "b.o")
    assert r.status == 0 and sh("ar p new.a b.o", tmp_path) == b"b"


def test_replace_failure_leaves_the_old_archive_whole(run, tmp_path):
    (tmp_path / "x.o").write_bytes(b"x")
    run("ar", "r", "lib.a", "x.o")
    before = (tmp_path / "lib.a").read_bytes()
    r = run("ar", "r", "lib.a", "x.o", "missing.o")
    assert (r.status, r.err.strip()) == (1, "ar: can't stat 'missing.o': No such file or directory")
    assert (tmp_path / "lib.a").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["lib.a", "x.o"]


@needs_ar
def test_long_name_table_is_refused(run, tmp_path):
    (tmp_path / "a_very_long_member_name.o").write_bytes(b"z")
    sh("ar rc lib.a a_very_long_member_name.o", tmp_path)
    r = run("ar", "t", "lib.a")
    assert (r.status, r.err.strip()) == (1, "ar: long filenames not supported")


def test_member_modes_give_plain_files(run, tmp_path):
    archive = (b"!<arch>\n" + ar_member(b"link/", b"/etc/passwd", mode=b"120777") +
               ar_member(b"dev/", b"", mode=b"20666") + ar_member(b"dir/", b"", mode=b"40755"))
    (tmp_path / "a.a").write_bytes(archive)
    out = tmp_path / "o"
    out.mkdir()
    r = run("ar", "x", "../a.a", cwd=out)
    assert r.status == 0, r.err
    for name in ("link", "dev", "dir"):
        assert stat.S_ISREG(os.lstat(out / name).st_mode), name
    assert (out / "link").read_bytes() == b"/etc/passwd"
    if shutil.which("ar"):
        peer = tmp_path / "peer"
        peer.mkdir()
        sh("ar x ../a.a", peer)
        assert all(stat.S_ISREG(os.lstat(peer / n).st_mode) for n in ("link", "dev", "dir"))


@pytest.mark.parametrize("archive,message", [
    (b"!<arch>\n" + ar_member(b"a/", b"abc")[:40], "short read"),
    (b"!<arch>\n" + ar_member(b"a/", b"abc", size=300), "short read"),
    (b"!<arch>\n" + ar_member(b"a/", b"abc").replace(b"`\n", b"xx"), "invalid ar header"),
    (b"!<arch>\n" + ar_member(b"a/", b"abc").replace(b"100644", b"x00644"), "invalid ar header"),
    (b"!<arch>\n" + ar_member(b"/123", b"abc"), "long filenames not supported"),
    (b"<arch>!\n", "invalid ar magic"),
], ids=["header-cut", "data-past-end", "no-end-mark", "bad-number", "name-reference", "magic"])
def test_damaged_ar(run, tmp_path, archive, message):
    (tmp_path / "a.a").write_bytes(archive)
    r = run("ar", "t", "a.a")
    assert (r.status, r.err.strip()) == (1, f"ar: {message}")


def test_odd_member_padding_and_final_newline(run, tmp_path):
    archive = b"!<arch>\n" + ar_member(b"odd/", b"123") + ar_member(b"next/", b"45")
    (tmp_path / "a.a").write_bytes(archive)
    assert run("ar", "p", "a.a", "next").out == "45"
    (tmp_path / "b.a").write_bytes(b"!<arch>\n" + ar_member(b"odd/", b"123"))
    r = run("ar", "t", "b.a")
    assert (r.status, r.out) == (0, "odd\n")


def test_create_refuses_files_of_4_gib(run, tmp_path):
    with open(tmp_path / "big", "wb") as f:
        f.truncate(4 << 30)  # sparse: nothing is read before the refusal
    (tmp_path / "small").write_bytes(b"s")
    r = run("cpio", "-o", "-H", "newc", stdin="small\nbig\n")
    assert (r.status, r.err.strip()) == (1, "cpio: 'big' is bigger than cpio can handle")
