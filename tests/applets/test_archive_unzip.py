"""unzip: archives of Info-ZIP zip and python's zipfile, listings, prompts, hostile and damaged archives."""
import io
import os
import shutil
import stat
import struct
import subprocess
import zipfile
import zlib

import pytest

from archive_trees import snapshot
from kvtest import run_process

needs_zip = pytest.mark.skipif(not shutil.which("zip"), reason="Info-ZIP zip is not installed")


def zip_entry(name, data=b"", method=8, crc=None, usize=None, csize=None, flags=0, descriptor=False,
              mode=None, dos=(0x6021, 0x5a36), packed=None):
    """One member: (local part, central part without offset) with every field under the test's control."""
    if packed is not None:
        pass
    elif method != 8:
        packed = data
    else:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(data) + c.flush()
    crc = zlib.crc32(data) if crc is None else crc
    usize = len(data) if usize is None else usize
    csize = len(packed) if csize is None else csize
    if descriptor:
        flags |= 8
    n = name.encode()
    local_fields = (0, 0, 0) if descriptor else (crc, csize, usize)
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, method, dos[0], dos[1], *local_fields, len(n), 0) + n
    local += packed
    if descriptor:
        local += struct.pack("<IIII", 0x08074b50, crc, csize, usize)
    made_by = 0x0314 if mode is not None else 0x0014
    attr = (mode << 16) if mode is not None else 0
    central = (made_by, flags, method, dos, crc, csize, usize, n, attr)
    return local, central


def make_zip(entries):
    out = b""
    centrals = []
    for local, central in entries:
        centrals.append((len(out), central))
        out += local
    cd_start = len(out)
    for offset, (made_by, flags, method, dos, crc, csize, usize, n, attr) in centrals:
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, made_by, 20, flags, method, dos[0], dos[1], crc, csize,
                           usize, len(n), 0, 0, 0, 0, attr, offset) + n
    cd_size = len(out) - cd_start
    out += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(centrals), len(centrals), cd_size, cd_start, 0)
    return out


def tree(root):
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in root.rglob("*")}


def source_tree(tmp_path):
    src = tmp_path / "src"
    (src / "d" / "e").mkdir(parents=True)
    (src / "d" / "text").write_bytes(b"text " * 1000)
    (src / "random").write_bytes(os.urandom(50000))
    (src / "empty").write_bytes(b"")
    (src / "run.sh").write_bytes(b"#!/bin/sh\n")
    os.chmod(src / "run.sh", 0o750)
    return src


@needs_zip
@pytest.mark.parametrize("how", ["deflated", "stored", "streamed"])
def test_info_zip_archives_extract(run, tmp_path, how):
    src = source_tree(tmp_path)
    if how == "streamed":
        # Written to a pipe: zip cannot seek back and puts data descriptors after each member.
        data = subprocess.run("zip -qr - src | cat", shell=True, cwd=tmp_path, capture_output=True, check=True).stdout
        (tmp_path / "a.zip").write_bytes(data)
        assert b"PK\x07\x08" in data
    else:
        subprocess.run(["zip", "-qr", *(["-0"] if how == "stored" else []), "a.zip", "src"], cwd=tmp_path, check=True)
    out = tmp_path / "out"
    out.mkdir()
    r = run("unzip", "-q", "a.zip", "-d", "out")
    assert (r.status, r.err) == (0, "")
    assert tree(out / "src") == tree(src)
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(os.stat(out / "src/run.sh").st_mode) == 0o750 & ~mask


@pytest.mark.parametrize("seekable", [True, False])
def test_python_zipfile_archives_extract(run, tmp_path, seekable):
    buf = io.BytesIO()
    target = buf if seekable else _Unseekable(buf)
    with zipfile.ZipFile(target, "w") as z:
        z.writestr(zipfile.ZipInfo("dir/"), b"")
        z.writestr("dir/deflated", b"abc" * 5000, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("stored", b"plain", compress_type=zipfile.ZIP_STORED)
    (tmp_path / "p.zip").write_bytes(buf.getvalue())
    r = run("unzip", "p.zip")
    assert r.status == 0, r.err
    assert r.out == ("Archive:  p.zip\n   creating: dir/\n  inflating: dir/deflated\n  inflating: stored\n")
    assert (tmp_path / "dir/deflated").read_bytes() == b"abc" * 5000
    assert (tmp_path / "stored").read_bytes() == b"plain"


class _Unseekable(io.RawIOBase):
    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        return self.sink.write(b)


LISTED = make_zip([zip_entry("a.txt", b"x" * 1000), zip_entry("d/", b"", method=0),
                   zip_entry("b.bin", b"", method=0)])


def test_listings(run, tmp_path):
    (tmp_path / "l.zip").write_bytes(LISTED)
    r = run("unzip", "-l", "l.zip")
    assert r.out == ("Archive:  l.zip\n"
                     "  Length     Date   Time    Name\n"
                     " --------    ----   ----    ----\n"
                     "     1000  01-22-25 12:01   a.txt\n"
                     "        0  01-22-25 12:01   d/\n"
                     "        0  01-22-25 12:01   b.bin\n"
                     " --------                   -------\n"
                     "     1000                   3 files\n")
    csize = len(zip_entry("a.txt", b"x" * 1000)[0]) - 30 - 5
    r = run("unzip", "-v", "l.zip")
    crc = zlib.crc32(b"x" * 1000)
    ratio = (1000 - csize) * 100 // 1000
    assert r.out.splitlines()[3] == f"    1000  Defl:N{csize:9d}{ratio:4d}%  01-22-25 12:01  {crc:08x}  a.txt"
    assert r.out.splitlines()[-1] == f"    1000{csize:17d}{ratio:4d}%                            3 files"
    r = run("unzip", "-qq", "-l", "l.zip")
    assert r.out == "     1000  01-22-25 12:01   a.txt\n        0  01-22-25 12:01   d/\n        0  01-22-25 12:01   b.bin\n"


@pytest.mark.parametrize("stored,operand,shown", [
    ("foo", "foo", "foo"), ("foo.zip", "foo", "foo.zip"), ("foo.ZIP", "foo", "foo.ZIP"), ("foo.zip", "foo.zip", "foo.zip"),
])
def test_archive_name_suffixes(run, tmp_path, stored, operand, shown):
    (tmp_path / stored).write_bytes(LISTED)
    r = run("unzip", "-l", operand)
    assert r.status == 0 and r.out.startswith(f"Archive:  {shown}\n")


def test_missing_archive_and_usage(run, tmp_path):
    r = run("unzip", "nothing")
    assert (r.status, r.err.strip()) == (1, "unzip: can't open nothing, nothing.zip, nothing.ZIP")
    assert run("unzip").status == 1
    assert run("unzip", "-d", "x", "a.zip").status == 1
    (tmp_path / "a.zip").write_bytes(LISTED)
    assert run("unzip", "a.zip", "-d", "x", "more").status == 1
    r = run("unzip", "a.zip", "-d", "nowhere")
    assert r.status == 1 and "nowhere" in r.err  # the directory must exist


def test_include_exclude_and_directory(run, tmp_path):
    archive = make_zip([zip_entry(n, n.encode()) for n in ("a.txt", "b.txt", "sub/c.txt", "d.bin")])
    (tmp_path / "a.zip").write_bytes(archive)
    (tmp_path / "out").mkdir()
    r = run("unzip", "-q", "a.zip", "*.txt", "-x", "b*", "-d", "out")
    assert r.status == 0, r.err
    assert tree(tmp_path / "out") == {"a.txt": b"a.txt", "sub": None, "sub/c.txt": b"sub/c.txt"}
    r = run("unzip", "-p", "a.zip", "d.bin")
    assert (r.status, r.out) == (0, "d.bin")


@pytest.mark.parametrize("answers,result,shown", [
    ("y\n", {"f": b"new", "g": b"old"}, 2),            # the second question meets the end of input
    ("n\nn\n", {"f": b"old", "g": b"old"}, 2),
    ("A\n", {"f": b"new", "g": b"new"}, 1),
    ("N\n", {"f": b"old", "g": b"old"}, 1),
    ("r\nf2\nn\n", {"f": b"old", "g": b"old", "f2": b"new"}, 2),
    ("?\nA\n", {"f": b"new", "g": b"new"}, 2),
])
def test_prompt_answers(run, tmp_path, answers, result, shown):
    (tmp_path / "a.zip").write_bytes(make_zip([zip_entry("f", b"new"), zip_entry("g", b"new")]))
    (tmp_path / "f").write_bytes(b"old")
    (tmp_path / "g").write_bytes(b"old")
    r = run("unzip", "-q", "a.zip", stdin=answers)
    assert r.out.count("replace ") == shown
    if answers.startswith("?"):
        assert "error: invalid response [?]\n" in r.out
    if answers == "y\n":
        assert (r.status, r.err.strip()) == (1, "unzip: can't read input")
    else:
        assert r.status == 0, r.err
    got = {k: v for k, v in tree(tmp_path).items() if k != "a.zip"}
    assert got == result


def test_never_always_and_standard_input(run, tmp_path, link_dir):
    (tmp_path / "a.zip").write_bytes(make_zip([zip_entry("f", b"new")]))
    (tmp_path / "f").write_bytes(b"old")
    assert run("unzip", "-n", "-q", "a.zip").status == 0 and (tmp_path / "f").read_bytes() == b"old"
    r = run("unzip", "-q", "-", stdin=(tmp_path / "a.zip").read_bytes())  # a pipe cannot seek
    assert r.status == 1
    with open(tmp_path / "a.zip", "rb") as archive:   # a regular file can; and never overwrites
        r = subprocess.run([link_dir / "unzip", "-q", "-"], stdin=archive, cwd=tmp_path, capture_output=True)
    assert r.returncode == 0 and (tmp_path / "f").read_bytes() == b"old"
    assert run("unzip", "-o", "-q", "a.zip").status == 0 and (tmp_path / "f").read_bytes() == b"new"


def test_existing_non_regular_and_non_directory(run, tmp_path):
    (tmp_path / "a.zip").write_bytes(make_zip([zip_entry("d/", b"", method=0), zip_entry("f", b"x")]))
    (tmp_path / "d").write_bytes(b"file")
    r = run("unzip", "-q", "a.zip")
    assert (r.status, r.err.strip()) == (1, "unzip: 'd/' exists but is not directory")
    os.unlink(tmp_path / "d")
    (tmp_path / "f").mkdir()
    r = run("unzip", "-q", "-o", "a.zip")
    assert (r.status, r.err.strip()) == (1, "unzip: 'f' exists but is not regular file")


GOOD_DATA = b"good data " * 100
# (id, archive, status, last message, files afterwards): a member that failed leaves nothing
DAMAGED = [
    ("crc-stored", make_zip([zip_entry("f", b"abc", method=0, crc=1)]), 1, "crc error", set()),
    ("crc-deflated", make_zip([zip_entry("f", GOOD_DATA, crc=1)]), 1, "crc error", set()),
    ("wrong-size", make_zip([zip_entry("f", GOOD_DATA, usize=5), zip_entry("g", b"g")]), 1, "bad length", {"g"}),
    ("encrypted", make_zip([zip_entry("f", b"abc", flags=1)]), 1, "zip flag 1 (encryption) is not supported", set()),
    ("method-12", make_zip([zip_entry("f", b"abc", method=12)]), 1, "unsupported method 12", set()),
    ("bad-magic", b"PK\x09\x09" + bytes(100), 1, "invalid zip magic 09094B50", set()),
    ("no-table", make_zip([zip_entry("f", b"abc")]).replace(b"PK\x05\x06", b"PK\x05\x07"), 1,
     "can't find file table", set()),
    ("garbage-deflate", make_zip([zip_entry("f", b"abc", packed=b"\xff" * 40)]), 1, "inflate error", set()),
]


def truncations():
    whole = make_zip([zip_entry("a", GOOD_DATA), zip_entry("b", b"bee", method=0)])
    return [(f"cut-{n}", whole[:n], 1, None, None) for n in (0, 2, 20, 40, 120, len(whole) - 30, len(whole) - 10)]


@pytest.mark.parametrize("case", DAMAGED + truncations(), ids=[c[0] for c in DAMAGED + truncations()])
def test_damaged_zip(run, tmp_path, case):
    _, archive, status, message, files = case
    (tmp_path / "t").mkdir()
    (tmp_path / "a.zip").write_bytes(archive)
    r = run("unzip", "-q", "a.zip", "-d", "t")
    assert r.status == status, r.err
    assert r.err.startswith("unzip: ") and "\n" == r.err[-1]
    if message:
        assert r.err.strip().splitlines()[-1] == f"unzip: {message}"
    if files is not None:
        assert set(os.listdir(tmp_path / "t")) == files


@pytest.mark.parametrize("case", [c for c in DAMAGED if c[0] in ("crc-stored", "crc-deflated", "wrong-size",
                                                                  "garbage-deflate")], ids=lambda c: c[0])
def test_failed_member_keeps_the_file_it_would_replace(run, tmp_path, case):
    _, archive, status, message, _ = case
    (tmp_path / "a.zip").write_bytes(archive)
    (tmp_path / "t").mkdir()
    (tmp_path / "t/f").write_bytes(b"old")
    r = run("unzip", "-o", "-q", "../a.zip", cwd=tmp_path / "t")
    assert (r.status, r.err.splitlines()[-1]) == (1, f"unzip: {message}")
    assert (tmp_path / "t/f").read_bytes() == b"old"
    assert set(os.listdir(tmp_path / "t")) - {"g"} == {"f"}


@needs_zip
@pytest.mark.parametrize("sink", ["file", "pipe"])
def test_member_from_a_pipe_with_zip64_sizes(run, tmp_path, sink):
    # zip reading standard input cannot know the size: zip64 records, and from a pipe a data
    # descriptor with 64-bit sizes.
    data = b"".join(b"%d\n" % i for i in range(1, 20000))
    command = "zip -q - - > a.zip" if sink == "file" else "zip -q - - | cat > a.zip"
    subprocess.run(command, shell=True, cwd=tmp_path, input=data, check=True)
    archive = (tmp_path / "a.zip").read_bytes()
    assert archive[18:26] == b"\xff" * 8 and (b"PK\x07\x08" in archive) == (sink == "pipe")
    (tmp_path / "t").mkdir()
    r = run("unzip", "-q", "../a.zip", cwd=tmp_path / "t")
    assert (r.status, r.err) == (0, "")
    assert os.listdir(tmp_path / "t") == ["-"] and (tmp_path / "t/-").read_bytes() == data


HOSTILE = [
    ("dotdot", "../../escape", {"escape"}),
    ("absolute", "@OUT@/sentinel", None),
    ("inner", "a/../../../x", {"x"}),
    ("dot-dotdot", "./../y", {"y"}),
]


@pytest.mark.parametrize("case", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_zip_slip_names_stay_inside(run, tmp_path, case):
    _, name, files = case
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel").write_text("sentinel")
    target = tmp_path / "target"
    target.mkdir()
    archive = make_zip([zip_entry(name.replace("@OUT@", str(outside)), b"evil")])
    (tmp_path / "a.zip").write_bytes(archive)
    before = snapshot(outside)
    r = run("unzip", "-o", "-q", "../a.zip", cwd=target)
    assert r.status == 0, r.err
    assert snapshot(outside) == before
    if files:
        assert set(os.listdir(target)) == files
    if shutil.which("unzip"):
        peer = tmp_path / "peer"
        peer.mkdir()
        run_process(["unzip", "-o", "-q", "../a.zip"], cwd=peer)
        assert snapshot(outside) == before


def test_existing_symlink_is_never_written_through(run, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "sentinel").write_text("sentinel")
    target = tmp_path / "target"
    target.mkdir()
    os.symlink(outside / "sentinel", target / "f")
    (tmp_path / "a.zip").write_bytes(make_zip([zip_entry("f", b"evil")]))
    r = run("unzip", "-o", "-q", "../a.zip", cwd=target)
    assert (r.status, r.err.strip()) == (1, "unzip: 'f' exists but is not regular file")
    assert (outside / "sentinel").read_text() == "sentinel"
