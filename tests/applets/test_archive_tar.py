"""tar: interoperation with GNU tar over a rich tree, extraction rules, options and damaged archives."""
import io
import os
import shutil
import stat
import subprocess
import tarfile

import pytest

from archive_trees import BIG_UID, MID_UID, assert_same_tree, build_tree, describe, korvane_sanitized
from kvtest import ORDINARY_UID, as_ordinary_user, run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="owners and device nodes need root")
gnu_tar = shutil.which("tar")
needs_gnu_tar = pytest.mark.skipif(not gnu_tar, reason="GNU tar is not installed")


def gnu(*args, cwd):
    r = run_process([gnu_tar, *args], cwd=cwd)
    assert r.status == 0, r.err
    return r


def make_tree(tmp_path, **kw):
    src = tmp_path / "src"
    src.mkdir()
    build_tree(src / "tree", **kw)
    return src


@root_only
@needs_gnu_tar
@pytest.mark.parametrize("fmt", ["gnu", "posix", "ustar"])
def test_gnu_archive_extracts_exactly(run, tmp_path, fmt):
    ustar = fmt == "ustar"
    src = make_tree(tmp_path, long_names=not ustar, big_ids=not ustar)
    gnu(f"--format={fmt}", "-cf", tmp_path / "a.tar", "tree", cwd=src)
    out = tmp_path / "out"
    out.mkdir()
    r = run("tar", "xf", tmp_path / "a.tar", cwd=out)
    assert r.status == 0, r.err
    assert_same_tree(describe(out), describe(src))


@root_only
@needs_gnu_tar
def test_korvane_archive_extracts_exactly_with_gnu_tar(run, tmp_path):
    src = make_tree(tmp_path)
    r = run("tar", "cf", tmp_path / "a.tar", "tree", cwd=src)
    assert r.status == 0, r.err
    assert "tree/sock: socket ignored" in r.err
    out = tmp_path / "out"
    out.mkdir()
    gnu("--numeric-owner", "-xpf", tmp_path / "a.tar", cwd=out)
    assert_same_tree(describe(out), describe(src))
    # And through a pipe into korvane itself, which then skips by reading.
    out2 = tmp_path / "out2"
    out2.mkdir()
    archive = (tmp_path / "a.tar").read_bytes()
    r = run("tar", "xf", "-", stdin=archive, cwd=out2)
    assert r.status == 0, r.err
    assert_same_tree(describe(out2), describe(src))


@root_only
def test_ordinary_user_gets_own_ids_and_umask_modes(run, tmp_path, link_dir):
    src = make_tree(tmp_path, devices=False, socket_file=False, sparse=False)
    r = run("tar", "cf", tmp_path / "a.tar", "tree", cwd=src)
    assert r.status == 0, r.err
    out = tmp_path / "out"
    out.mkdir()
    os.chown(out, ORDINARY_UID, ORDINARY_UID)
    r = run_process(as_ordinary_user([link_dir / "tar", "xf", "-"]), cwd=out,
                    stdin=(tmp_path / "a.tar").read_bytes(), preexec_fn=lambda: os.umask(0o027))
    assert r.status == 0, r.err
    got = describe(out)
    want = describe(src)
    assert sorted(got) == sorted(want)
    for rel, w in want.items():
        g = got[rel]
        if w["type"] == stat.S_IFLNK:
            assert g["target"] == w["target"]
            continue
        assert (g["uid"], g["gid"]) == (ORDINARY_UID, ORDINARY_UID), rel
        assert g["mode"] == w["mode"] & 0o777 & ~0o027, rel
        if w["type"] == stat.S_IFREG and w["mode"] & 0o400:
            assert g["digest"] == w["digest"], rel
    assert (out / "tree/readonly/inside").read_bytes() == b"in a read-only directory\n"


def tar_bytes(members):
    """members: (TarInfo, data or None); a GNU-format archive made by python's tarfile."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def info(name, kind=tarfile.REGTYPE, data=b"", **kw):
    ti = tarfile.TarInfo(name)
    ti.type = kind
    ti.size = len(data) if kind == tarfile.REGTYPE else 0
    ti.mtime = 1000000
    ti.mode = kw.pop("mode", 0o644)
    for k, v in kw.items():
        setattr(ti, k, v)
    return ti, (data if kind == tarfile.REGTYPE else None)


def test_list_formats(run, tmp_path):
    archive = tar_bytes([
        info("d/", tarfile.DIRTYPE, mode=0o755, uid=BIG_UID, gid=MID_UID),
        info("d/f", data=b"12345", mode=0o4755, uid=7, gid=8),
        info("d/l", tarfile.SYMTYPE, linkname="f", mode=0o777),
        info("d/h", tarfile.LNKTYPE, linkname="d/f"),
    ])
    r = run("tar", "tf", "-", stdin=archive)
    assert (r.status, r.out) == (0, "d/\nd/f\nd/l\nd/h\n")
    r = run("tar", "tvf", "-", stdin=archive, env={"TZ": "UTC"})
    assert r.out.splitlines() == [
        f"drwxr-xr-x {BIG_UID}/{MID_UID}         0 1970-01-12 13:46:40 d/",
        "-rwsr-xr-x 7/8         5 1970-01-12 13:46:40 d/f",
        "lrwxrwxrwx 0/0         0 1970-01-12 13:46:40 d/l -> f",
        "-rw-r--r-- 0/0         0 1970-01-12 13:46:40 d/h -> d/f",
    ]
    r = run("tar", "-x", "-v", "-v", "-f", "-", stdin=archive, env={"TZ": "UTC"})
    assert r.status == 0 and r.out.count("\n") == 4 and "d/h -> d/f" in r.out
    assert (tmp_path / "d/h").read_bytes() == b"12345"


@pytest.mark.parametrize("args,names,status,message", [
    (["a/b"], {"a", "a/b", "a/b/c"}, 0, ""),
    (["a/b", "zz"], {"a", "a/b", "a/b/c"}, 1, "zz: not found in archive"),
    (["--exclude", "a/b/c", "a"], {"a", "a/b", "a/bc"}, 0, ""),
    (["--exclude", "c", "a"], {"a", "a/b", "a/b/c", "a/bc"}, 0, ""),  # leading components only
    (["--exclude=a/b*"], {"a", "x"}, 0, ""),
])
def test_extract_operands_and_excludes(run, tmp_path, args, names, status, message):
    archive = tar_bytes([info("a/", tarfile.DIRTYPE), info("a/b/", tarfile.DIRTYPE), info("a/b/c"),
                         info("a/bc"), info("x")])
    (tmp_path / "in.tar").write_bytes(archive)
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", tmp_path / "in.tar", *args, cwd=out)
    assert r.status == status
    assert message in r.err
    got = {str(p.relative_to(out)) for p in out.rglob("*")}
    assert got == names


def test_files_from_and_exclude_from(run, tmp_path):
    archive = tar_bytes([info("one"), info("two"), info("three")])
    (tmp_path / "a.tar").write_bytes(archive)
    (tmp_path / "list").write_text("one\nthree\n")
    (tmp_path / "skip").write_text("thr*\n")
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "-x", "-f", "../a.tar", "-T", "../list", "-X", "../skip", cwd=out)
    assert r.status == 0, r.err
    assert sorted(os.listdir(out)) == ["one"]


def test_create_options(run, tmp_path):
    (tmp_path / "d/sub").mkdir(parents=True)
    (tmp_path / "d/keep").write_text("k")
    (tmp_path / "d/sub/drop.o").write_text("o")
    (tmp_path / "d/sub/x").write_text("x")
    (tmp_path / "names").write_text("d/\n")
    r = run("tar", "c", "--exclude=*.o", "-f", "a.tar", "-T", "names")
    assert r.status == 0, r.err
    r = run("tar", "tf", "a.tar")
    assert r.out.splitlines() == sorted(["d/", "d/keep", "d/sub/", "d/sub/x"], key=r.out.index)
    # -C after the archive is opened: the archive name stays relative to where tar started.
    r = run("tar", "cvf", "b.tar", "-C", "d", ".")
    assert r.status == 0, r.err
    assert "./keep" in r.out.splitlines() and "./" in r.out.splitlines()
    r = run("tar", "tf", "b.tar")
    assert "./sub/drop.o" in r.out.splitlines()
    r = run("tar", "cf", "-", "d")
    assert "d/keep" in run("tar", "tf", "-", stdin=r.out_bytes).out
    r = run("tar", "cf", "c.tar")
    assert (r.status, r.err.strip()) == (1, "tar: empty archive")
    r = run("tar", "cf", "e.tar", "d", "missing")
    assert r.status == 1 and "error exit delayed from previous errors" in r.err
    assert "d/keep" in run("tar", "tf", "e.tar").out
    # The archive inside the tree it is made from.
    r = run("tar", "cf", "d/self.tar", "d")
    assert r.status == 0 and "d/self.tar: file is the archive; skipping" in r.err
    r = run("tar", "-cf", "old.tar", "-h", "d")
    assert r.status == 0


def test_dereference_follows_links(run, tmp_path):
    (tmp_path / "t").write_text("target")
    (tmp_path / "d").mkdir()
    os.symlink("../t", tmp_path / "d/l")
    run("tar", "chf", "a.tar", "d")
    r = run("tar", "tvf", "a.tar")
    assert "-rw" in r.out.splitlines()[1] and "->" not in r.out


def test_to_command_environment_and_status(run, tmp_path):
    archive = tar_bytes([info("d/", tarfile.DIRTYPE), info("d/f", data=b"payload", mode=0o640, uid=5, gid=6)])
    (tmp_path / "a.tar").write_bytes(archive)
    cmd = 'echo "$TAR_FILETYPE $TAR_MODE $TAR_FILENAME $TAR_REALNAME $TAR_SIZE $TAR_UID $TAR_GID $(cat)"'
    r = run("tar", "xf", "a.tar", f"--to-command={cmd}", env={"SHELL": "/bin/sh"})
    assert (r.status, r.out) == (0, "f 100640 d/f d/f 7 5 6 payload\n")
    assert not (tmp_path / "d").exists()
    r = run("tar", "xf", "a.tar", "--to-command=exit 3", env={"SHELL": "/bin/sh"})
    assert (r.status, r.err.strip()) == (1, "tar: 'exit 3' returned status 3")
    r = run("tar", "xf", "a.tar", "--to-command=true", env={"SHELL": "/bin/sh"})
    assert r.status == 0
    r = run("tar", "xOf", "a.tar")
    assert r.out == "payload"


def test_existing_files_default_keep_old_and_overwrite(run, tmp_path):
    archive = tar_bytes([info("f", data=b"new")])
    (tmp_path / "a.tar").write_bytes(archive)
    (tmp_path / "f").write_text("old")
    r = run("tar", "xkf", "a.tar")
    assert r.status == 1 and "can't open 'f'" in r.err
    assert (tmp_path / "f").read_text() == "old"
    os.link(tmp_path / "f", tmp_path / "g")
    r = run("tar", "xf", "a.tar", "--overwrite")
    assert r.status == 0 and (tmp_path / "g").read_text() == "new"  # truncated in place
    (tmp_path / "g").write_text("old")
    r = run("tar", "xf", "a.tar")
    assert r.status == 0 and (tmp_path / "g").read_text() == "old"  # replaced: a new inode


def corrupt(block, offset, data):
    b = bytearray(block)
    b[offset:offset + len(data)] = data
    return bytes(b)


def fix_checksum(archive, header_offset=0):
    b = bytearray(archive)
    h = b[header_offset:header_offset + 512]
    h[148:156] = b" " * 8
    b[header_offset + 148:header_offset + 156] = b"%06o\0 " % sum(h)
    return bytes(b)


GOOD = tar_bytes([info("f", data=b"x" * 600), info("g", data=b"y")])


DAMAGED = [
    (GOOD, 0, "", "f\ng\n"),
    (GOOD[:512 * 6], 0, "short read", "f\ng\n"),        # one end block, then the end
    (GOOD[:512 * 5], 0, "short read", "f\ng\n"),              # no end blocks
    (GOOD[:700], 1, "short read", "f\n"),                     # data cut short
    (GOOD[:300], 1, "short read", ""),                        # header cut short
    (b"", 0, "short read", ""),
    (corrupt(GOOD, 0, b"F"), 1, "invalid tar header checksum", ""),
    (corrupt(GOOD, 257, b"xxxxx"), 1, "invalid tar magic", ""),
    (fix_checksum(corrupt(GOOD, 100, b"08x")), 1, "corrupted octal value in tar header", ""),
    (fix_checksum(corrupt(GOOD, 156, b"Z")), 1, "unknown typeflag: 0x5a", ""),
    (fix_checksum(corrupt(GOOD, 124, b"77777777777")), 1, "short read", "f\n"),  # data past the end
]


@pytest.mark.parametrize("archive,status,message,listed", DAMAGED, ids=[f"{i}-{c[2] or 'good'}" for i, c in enumerate(DAMAGED)])
def test_damaged_archives(run, tmp_path, archive, status, message, listed):
    (tmp_path / "a.tar").write_bytes(archive)
    for source in ("a.tar", "-"):
        r = run("tar", "tf", source, stdin=archive if source == "-" else b"")
        assert r.status == status, (source, r.err)
        assert message in r.err
        assert r.out == listed


def test_short_archive_still_reports_missing_operands(run, tmp_path):
    (tmp_path / "a.tar").write_bytes(GOOD[:512 * 5])
    r = run("tar", "xf", "a.tar", "f", "nothere")
    assert r.status == 1 and "short read" in r.err and "nothere: not found in archive" in r.err


@needs_gnu_tar
def test_gnu_sparse_member_is_reported_and_skipped(run, tmp_path):
    with open(tmp_path / "holes", "wb") as f:
        f.truncate(1 << 20)
        f.seek(1000)
        f.write(b"data")
    (tmp_path / "after").write_text("after")
    gnu("--format=gnu", "-S", "-cf", "a.tar", "holes", "after", cwd=tmp_path)
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert r.status == 1 and "holes: sparse member not supported" in r.err
    assert os.listdir(out) == ["after"]


@pytest.mark.skipif(korvane_sanitized(), reason="the sanitizers cannot run under an address-space limit")
@pytest.mark.parametrize("kind,size", [(b"L", 2**40), (b"K", 2**40), (b"x", 2**40), (b"L", 0x100000)])
def test_huge_extended_records_under_memory_limit(run, tmp_path, kind, size):
    import resource
    header = bytearray(tar_bytes([info("f", data=b"z")])[:512])
    header[0:100] = b"././@LongLink".ljust(100, b"\0")
    header[156:157] = kind
    size_field = b"%011o\0" % size if size < 8**11 else b"\x80" + size.to_bytes(11, "big")
    header[124:136] = size_field
    archive = fix_checksum(bytes(header)) + bytes(512 * 4)

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
    (tmp_path / "a.tar").write_bytes(archive)
    r = run("tar", "tf", "a.tar", preexec_fn=limit)
    assert f"warning: skipping header '{kind.decode()}'" in r.err
    assert r.status == 1 and "short read" in r.err


def test_directory_change_comes_after_the_archive_is_opened(run, tmp_path):
    (tmp_path / "a.tar").write_bytes(tar_bytes([info("d/", tarfile.DIRTYPE), info("d/f", data=b"in out")]))
    (tmp_path / "out").mkdir()
    r = run("tar", "-x", "-f", "a.tar", "-C", "out")
    assert r.status == 0, r.err
    assert (tmp_path / "out/d/f").read_bytes() == b"in out"
    r = run("tar", "-x", "-f", "a.tar", "-C", "missing")
    assert r.status == 1 and "missing" in r.err


def tar_bytes_in(fmt, members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for ti, data in members:
            t.addfile(ti, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


# (format, members, name and message of the failed member): the members after it are still
# made, and the status tells of the loss
FAILED_MEMBERS = [
    pytest.param(tarfile.USTAR_FORMAT, [info("s", tarfile.SYMTYPE, linkname="")],
                 "tar: s: symlink without a target, skipped", id="ustar-symlink-without-target"),
    pytest.param(tarfile.PAX_FORMAT, [info("d" * 120, tarfile.SYMTYPE, linkname="")],
                 f"tar: {'d' * 120}: symlink without a target, skipped", id="pax-path-only-symlink"),
    pytest.param(tarfile.GNU_FORMAT, [info("h", tarfile.LNKTYPE, linkname="missing")],
                 "tar: can't create hardlink from h to missing: No such file or directory",
                 id="hardlink-to-nothing"),
    pytest.param(tarfile.GNU_FORMAT, [info("dir/", tarfile.DIRTYPE), info("dir/x", tarfile.SYMTYPE, linkname="t"),
                                      info("dir/x/y", tarfile.SYMTYPE, linkname="t")],
                 "tar: dir/x/y: symlink in path, skipped", id="symlink-in-path"),
]


@pytest.mark.parametrize("fmt,members,message", FAILED_MEMBERS)
def test_a_member_that_could_not_be_made_fails_the_run(run, tmp_path, fmt, members, message):
    archive = tar_bytes_in(fmt, [*members, info("after", data=b"after")])
    (tmp_path / "a.tar").write_bytes(archive)
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert (r.status, r.err) == (1, message + "\n")
    assert (out / "after").read_bytes() == b"after"


@needs_gnu_tar
def test_pax_link_targets_from_gnu_tar_arrive_whole(run, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    targets = {"l150": "/" + "a" * 149, "l4000": "/" + "/".join(["b" * 99] * 40)}
    for name, target in targets.items():
        os.symlink(target, src / name)
    long_name = "d" * 90 + "/" + "f" * 90
    (src / long_name).parent.mkdir()
    (src / long_name).write_bytes(b"linked")
    os.link(src / long_name, src / "hard")
    gnu("--format=posix", "-cf", tmp_path / "a.tar", "d" * 90, "hard", *targets, cwd=src)
    out = tmp_path / "out"
    out.mkdir()
    r = run("tar", "xf", tmp_path / "a.tar", cwd=out)
    assert (r.status, r.err) == (0, "")
    assert {name: os.readlink(out / name) for name in targets} == targets
    assert os.path.samefile(out / long_name, out / "hard") or os.path.samefile(out / "hard", out / long_name)
    assert (out / "hard").read_bytes() == b"linked"


def ustar_block(name, typeflag, size, linkname=b""):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"00000000000\0"
    h[156:157] = typeflag
    h[157:157 + len(linkname)] = linkname
    h[257:265] = b"ustar\x0000"
    return fix_checksum(bytes(h))


def pax_record(text):
    """One "LEN key=value\\n" record, its length counting itself."""
    body = b" " + text + b"\n"
    n = len(body) + 1
    while len(b"%d" % n) + len(body) != n:
        n += 1
    return b"%d" % n + body


def padded(data):
    return data + bytes(-len(data) % 512)


def pax_member(records, name, typeflag, size, data=b"", linkname=b""):
    x = b"".join(records)
    return (ustar_block(b"PaxHeaders/" + name, b"x", len(x)) + padded(x)
            + ustar_block(name, typeflag, size, linkname) + padded(data))


# (members before "after", status, diagnostics, what the first member became)
PAX_RECORDS = [
    pytest.param(pax_member([pax_record(b"size=600")], b"f", b"0", 0, b"z" * 600), 0, "", ("f", b"z" * 600),
                 id="size-beyond-the-header-field"),
    pytest.param(pax_member([pax_record(b"linkpath=" + b"t" * 300), pax_record(b"mtime=1.5")], b"s", b"2", 0,
                            linkname=b"t" * 100), 0, "", ("s", "t" * 300), id="linkpath"),
    pytest.param(pax_member([pax_record(b"path=" + b"p" * 40), pax_record(b"linkpath=q")], b"s", b"2", 0, linkname=b"x"),
                 0, "", ("p" * 40, "q"), id="path-and-linkpath"),
    pytest.param(pax_member([b"2 ", pax_record(b"size=600")], b"f", b"0", 0, b"z" * 600), 0, "", ("f", b"z" * 600),
                 id="empty-record"),
    pytest.param(pax_member([pax_record(b"size=6x")], b"f", b"0", 3, b"abc"), 1,
                 "tar: invalid size in extended header: 6x\n", ("f", b"abc"), id="size-not-a-number"),
    pytest.param(pax_member([b"99 size=3\n"], b"f", b"0", 3, b"abc"), 1,
                 "tar: malformed extended header, skipped\n", ("f", b"abc"), id="record-length-wrong"),
]


@pytest.mark.parametrize("members,status,err,made", PAX_RECORDS)
def test_pax_records_are_honoured_or_reported(run, tmp_path, members, status, err, made):
    archive = members + tar_bytes([info("after", data=b"after")])
    (tmp_path / "a.tar").write_bytes(archive)
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert (r.status, r.err) == (status, err)
    name, content = made
    assert os.readlink(out / name) == content if isinstance(content, str) else (out / name).read_bytes() == content
    assert (out / "after").read_bytes() == b"after"


def owner_and_times(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode), st.st_mtime_ns


# (ids of the file, its mode, GNU tar's options when packing, korvane's when unpacking): GNU tar
# unpacks each the same way
GNU_OWNERS = [
    pytest.param(3000000, 3000001, 0o4755, [], [], id="pax-ids-setuid"),
    pytest.param(3000000, 3000001, 0o2755, [], [], id="pax-ids-setgid"),
    pytest.param(3000000, 5, 0o6711, [], [], id="pax-uid-only"),
    pytest.param(4242, 4243, 0o4755, ["--owner=nobody:4242", "--group=nogroup:4243"], [], id="name-over-id"),
    pytest.param(4242, 4243, 0o4755, ["--owner=nobody:4242", "--group=nogroup:4243"], ["--numeric-owner"],
                 id="numeric-owner"),
    pytest.param(3000000, 3000001, 0o6755, ["--owner=nobody:3000000", "--group=nogroup:3000001"], [],
                 id="pax-id-over-name"),
    pytest.param(3000000, 3000001, 0o4755, ["--owner=no-such-user-here"], [], id="unknown-name"),
]


@root_only
@needs_gnu_tar
@pytest.mark.parametrize("uid,gid,mode,pack,unpack", GNU_OWNERS)
def test_pax_owners_modes_and_times_as_gnu_tar(run, tmp_path, uid, gid, mode, pack, unpack):
    src = tmp_path / "src"
    src.mkdir()
    f = src / "f"
    f.write_bytes(b"#!/bin/sh\n")
    os.chown(f, uid, gid)
    os.chmod(f, mode)
    os.utime(f, ns=(1700000000_987654321, 1704164645_123456789))
    (src / "d").mkdir()
    os.chown(src / "d", uid, gid)
    os.chmod(src / "d", 0o2750)
    os.utime(src / "d", ns=(0, 1500000000_5))
    gnu("--format=pax", *pack, "-cf", tmp_path / "p.tar", "f", "d", cwd=src)
    theirs, ours = tmp_path / "gnu", tmp_path / "ours"
    theirs.mkdir()
    ours.mkdir()
    gnu(*unpack, "-xf", tmp_path / "p.tar", cwd=theirs)
    r = run("tar", *unpack, "-xf", tmp_path / "p.tar", cwd=ours)
    assert (r.status, r.err) == (0, "")
    for name in ("f", "d"):
        assert owner_and_times(ours / name) == owner_and_times(theirs / name), name
    # The access time the archive holds.
    assert os.lstat(ours / "f").st_atime_ns == 1700000000_987654321


@root_only
@needs_gnu_tar
def test_no_same_owner_drops_set_id_bits(run, tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x")
    os.chown(f, 3000000, 3000001)
    os.chmod(f, 0o6755)
    gnu("--format=pax", "-cf", "p.tar", "f", cwd=tmp_path)
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "-xof", "../p.tar", cwd=out)
    assert (r.status, r.err) == (0, "")
    # GNU tar keeps 6755 here: a set-user-id root file the archive never held.
    assert owner_and_times(out / "f")[:3] == (0, 0, 0o755)


def global_header(records):
    x = b"".join(records)
    return ustar_block(b"GlobalHead.0", b"g", len(x)) + padded(x)


def ustar_with_ids(name, uid_field, gid_field=b"0000000\0", mode=b"0004755\0", data=b"x"):
    h = bytearray(ustar_block(name, b"0", len(data)))
    h[100:108] = mode
    h[108:116] = uid_field
    h[116:124] = gid_field
    return fix_checksum(bytes(h)) + padded(data)


def setuid_pax(records):
    x = b"".join(records)
    return ustar_block(b"PaxHeaders/f", b"x", len(x)) + padded(x) + ustar_with_ids(b"f", b"0000000\0")


# (archive members, {name: (uid, gid, mode)} after a root extraction): an owner that cannot be
# set as the archive says leaves no set-id bit
ODD_OWNERS = [
    pytest.param(setuid_pax([pax_record(b"uid=4294967295")]), {"f": (0, 0, 0o755)},
                 id="uid-that-means-no-change"),
    pytest.param(setuid_pax([pax_record(b"gid=99999999999")]), {"f": (0, 0, 0o755)},
                 id="gid-beyond-32-bits"),
    pytest.param(setuid_pax([pax_record(b"uid=99999999999"), pax_record(b"uname=nobody")]),
                 {"f": (0, 0, 0o755)}, id="pax-id-unusable-name-ignored"),
    pytest.param(ustar_with_ids(b"f", b"\x80\0\0\x01\0\0\0\x05"), {"f": (0, 0, 0o755)}, id="base-256-uid-beyond-32-bits"),
    pytest.param(global_header([pax_record(b"uid=3000000"), pax_record(b"gid=3000001")])
                 + pax_member([pax_record(b"mtime=1.5")], b"f", b"0", 1, b"x") + ustar_with_ids(b"g", b"0000000\0"),
                 {"f": (3000000, 3000001, 0o644), "g": (3000000, 3000001, 0o4755)}, id="global-ids"),
    pytest.param(global_header([pax_record(b"uid=3000000")]) + pax_member([pax_record(b"uid=7")], b"f", b"0", 1, b"x"),
                 {"f": (7, 0, 0o644)}, id="member-over-global"),
]


@root_only
@pytest.mark.parametrize("members,want", ODD_OWNERS)
def test_owners_that_cannot_be_set_lose_set_id_bits(run, tmp_path, members, want):
    (tmp_path / "a.tar").write_bytes(members + bytes(1024))
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert (r.status, r.err) == (0, "")
    assert {name: owner_and_times(out / name)[:3] for name in want} == want


# pax times: (record, mtime in ns)
PAX_TIMES = [
    pytest.param(b"mtime=1704164645.123456789", 1704164645_123456789, id="nanoseconds"),
    pytest.param(b"mtime=1704164645.5", 1704164645_500000000, id="short-fraction"),
    pytest.param(b"mtime=1704164645.1234567891", 1704164645_123456789, id="beyond-nanoseconds"),
    pytest.param(b"mtime=-1.25", -1_250000000, id="negative-fraction"),
    pytest.param(b"mtime=-1000", -1000_000000000, id="negative"),
]


@root_only
@pytest.mark.parametrize("record,ns", PAX_TIMES)
def test_pax_times(run, tmp_path, record, ns):
    (tmp_path / "a.tar").write_bytes(pax_member([pax_record(record)], b"f", b"0", 1, b"x") + bytes(1024))
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert (r.status, r.err) == (0, "")
    st = os.lstat(out / "f")
    assert (st.st_mtime_ns, st.st_atime_ns) == (ns, ns)


def test_pax_ids_and_times_that_are_not_numbers(run, tmp_path):
    recs = [pax_record(b"uid=x1"), pax_record(b"mtime=1.2.3"), pax_record(b"gid=-4")]
    (tmp_path / "a.tar").write_bytes(pax_member(recs, b"f", b"0", 1, b"x") + bytes(1024))
    r = run("tar", "xf", "a.tar")
    assert r.status == 1
    assert r.err == ("tar: invalid uid in extended header: x1\ntar: invalid mtime in extended header: 1.2.3\n"
                     "tar: invalid gid in extended header: -4\n")
    assert (tmp_path / "f").read_bytes() == b"x"


# mtimes that need base-256 in a GNU header; a 32-bit build keeps a 64-bit time_t
BASE_256_TIMES = [-1000, -1, 15032385535, 2**33]


@needs_gnu_tar
@pytest.mark.parametrize("mtime", BASE_256_TIMES)
def test_base_256_times_both_ways_with_gnu_tar(run, tmp_path, mtime):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"t")
    os.utime(src / "f", (mtime, mtime))
    # Ours, read by GNU tar and compared byte for byte with GNU tar's own header field.
    r = run("tar", "cf", tmp_path / "ours.tar", "f", cwd=src)
    assert (r.status, r.err) == (0, "")
    gnu("--format=gnu", "-cf", tmp_path / "gnu.tar", "f", cwd=src)
    ours, theirs = (tmp_path / "ours.tar").read_bytes(), (tmp_path / "gnu.tar").read_bytes()
    assert ours[136:148] == theirs[136:148]
    for archive in ("ours.tar", "gnu.tar"):
        for extractor in ("gnu", "ours"):
            out = tmp_path / f"{archive}-{extractor}"
            out.mkdir()
            if extractor == "gnu":
                gnu("-xf", tmp_path / archive, cwd=out)
            else:
                r = run("tar", "xf", tmp_path / archive, cwd=out)
                assert (r.status, r.err) == (0, "")
            assert os.lstat(out / "f").st_mtime == mtime, (archive, extractor)
    listed = run("tar", "tvf", tmp_path / "gnu.tar", env={"TZ": "UTC"})
    shown = gnu("--list", "-v", "--full-time", "--utc", "-f", tmp_path / "gnu.tar", cwd=tmp_path).out
    assert listed.out.split()[3:5] == shown.split()[3:5]


def sparse_file(path, size, pieces):
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


# (size, pieces): files GNU tar -S stores with a map
SPARSE_FILES = [
    pytest.param(1 << 20, [(1000, b"data"), (600000, b"more" * 2000)], id="two-pieces"),
    pytest.param(3 << 20, [], id="all-hole"),
    pytest.param(1 << 20, [(0, b"start" * 1000)], id="data-then-hole"),
    pytest.param(1 << 20, [((1 << 20) - 5, b"tail!")], id="hole-then-data"),
    pytest.param(8 << 20, [(n << 16, b"%d" % n * 100) for n in range(0, 128, 3)], id="many-pieces"),
    pytest.param(70000, [(0, os.urandom(70000))], id="no-hole"),
]


@needs_gnu_tar
@pytest.mark.parametrize("version", ["0.0", "0.1", "1.0"])
@pytest.mark.parametrize("size,pieces", SPARSE_FILES)
def test_gnu_pax_sparse_members_extract_as_the_file(run, tmp_path, version, size, pieces):
    src = tmp_path / "src"
    (src / "dir").mkdir(parents=True)
    name = "dir/" + "s" * 120
    sparse_file(src / name, size, pieces)
    (src / "after").write_bytes(b"after")
    gnu("--format=pax", "-S", f"--sparse-version={version}", "-cf", tmp_path / "a.tar", name, "after", cwd=src)
    theirs, ours = tmp_path / "gnu", tmp_path / "ours"
    theirs.mkdir()
    ours.mkdir()
    gnu("-xf", tmp_path / "a.tar", cwd=theirs)
    r = run("tar", "xf", tmp_path / "a.tar", cwd=ours)
    assert (r.status, r.err) == (0, "")
    assert sorted(os.listdir(ours / "dir")) == ["s" * 120]
    want = (src / name).read_bytes()
    assert (ours / name).read_bytes() == want
    # holes stay holes
    assert os.lstat(ours / name).st_blocks <= os.lstat(theirs / name).st_blocks
    assert (ours / "after").read_bytes() == b"after"
    r = run("tar", "xOf", tmp_path / "a.tar", name)
    assert r.status == 0 and r.out_bytes == want
    r = run("tar", "tvf", tmp_path / "a.tar")
    assert r.status == 0 and r.out.splitlines()[0].split()[2] == str(size)
    assert r.out.splitlines()[0].endswith(" " + name)


def sparse_pax(records, stored, data=b""):
    x = b"".join(pax_record(r) for r in records)
    return (ustar_block(b"PaxHeaders/s", b"x", len(x)) + padded(x)
            + ustar_block(b"GNUSparseFile.1/s", b"0", stored) + padded(data))


# damaged maps: reported, the member left out, the next one still made
BAD_SPARSE = [
    pytest.param(sparse_pax([b"GNU.sparse.size=100", b"GNU.sparse.map=0,5,50,5", b"GNU.sparse.name=s"], 8, b"x" * 8),
                 id="pieces-hold-other-than-stored"),
    pytest.param(sparse_pax([b"GNU.sparse.size=100", b"GNU.sparse.map=50,5,0,5", b"GNU.sparse.name=s"], 10,
                            b"x" * 10), id="pieces-out-of-order"),
    pytest.param(sparse_pax([b"GNU.sparse.size=10", b"GNU.sparse.map=8,5", b"GNU.sparse.name=s"], 5, b"x" * 5),
                 id="piece-past-the-end"),
    pytest.param(sparse_pax([b"GNU.sparse.size=10", b"GNU.sparse.map=0,x", b"GNU.sparse.name=s"], 5, b"x" * 5),
                 id="map-not-numbers"),
    pytest.param(sparse_pax([b"GNU.sparse.size=10", b"GNU.sparse.numbytes=5", b"GNU.sparse.name=s"], 5, b"x" * 5),
                 id="length-before-offset"),
    pytest.param(sparse_pax([b"GNU.sparse.major=1", b"GNU.sparse.minor=0", b"GNU.sparse.realsize=10",
                             b"GNU.sparse.name=s"], 512 + 5, padded(b"1\n0\n5") + b"x" * 5), id="map-1.0-unended"),
    pytest.param(sparse_pax([b"GNU.sparse.major=1", b"GNU.sparse.minor=0", b"GNU.sparse.realsize=10",
                             b"GNU.sparse.name=s"], 512 + 5, padded(b"99999\n0\n5\n") + b"x" * 5),
                 id="map-1.0-count-too-big"),
    pytest.param(sparse_pax([b"GNU.sparse.major=2", b"GNU.sparse.realsize=10", b"GNU.sparse.name=s"], 5, b"x" * 5),
                 id="unknown-version"),
]


@pytest.mark.parametrize("members", BAD_SPARSE)
def test_damaged_sparse_maps_are_refused(run, tmp_path, members):
    (tmp_path / "a.tar").write_bytes(members + tar_bytes([info("after", data=b"after")]))
    out = tmp_path / "o"
    out.mkdir()
    r = run("tar", "xf", "../a.tar", cwd=out)
    assert (r.status, r.err) == (1, "tar: s: invalid sparse map\n")
    assert os.listdir(out) == ["after"]
