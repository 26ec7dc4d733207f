"""chattr and lsattr on ext2 and ext4 images mounted from loop devices in a private mount
namespace, read back with e2fsprogs' lsattr (bits, not text); tune2fs on ext2 and
metadata_csum ext4 images read back with dumpe2fs and checked clean by e2fsck."""
import os
import re
import shutil

import pytest

from kvtest import KORVANE, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("mkfs.ext4"),
                                reason="loop mounts need root and e2fsprogs")

# Our 13 letters; e2fsprogs shows more (e for extents, I for indexed directories, ...).
LETTERS = "IsuSDiadAcjtT"
LINKS = "chattr lsattr"


def make_image(path, kind):
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    r = run_process([f"mkfs.{kind}", "-q", "-F", str(path)])
    if r.status:
        pytest.skip(f"mkfs.{kind} failed: {r.err}")
    return path


def applet_links(tmp_path):
    links = tmp_path / "links"
    links.mkdir()
    for name in LINKS.split():
        (links / name).symlink_to(KORVANE)
    return links


def in_mounted(tmp_path, kind, script, timeout=60):
    """Runs script (bash, -e) in a private mount namespace with a fresh image of kind mounted
    on $M and korvane's chattr and lsattr as $K/chattr, $K/lsattr."""
    image = make_image(tmp_path / "fs.img", kind)
    links = applet_links(tmp_path)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    prelude = f"M={mnt}; K={links}; mount -o loop {image} $M; cd $M\n"
    return run_process(["unshare", "--mount", "--propagation", "private", "bash", "-ec",
                        prelude + script], timeout=timeout)


def e2fs_letters(line):
    """The letters (among ours) that e2fsprogs' `lsattr -d` shows set."""
    field = line.split()[0]
    return "".join(sorted(set(field) & set(LETTERS)))


@pytest.fixture(params=["ext2", "ext4"])
def kind(request):
    return request.param


CHANGES = [
    # (set-up chattr arguments, target, chattr arguments, letters e2fsprogs then shows)
    ("", "f", "+i", "i"),
    ("+i", "f", "-i", ""),
    ("+ad", "f", "=A", "A"),
    ("", "f", "+dAS", "ASd"),
    ("", "f", "+D", ""),          # D only for directories
    ("", "d", "+D", "D"),
    ("+d", "f", "+A -d", "A"),
    ("", "-x", "+d -- -x", "d"),  # "--" ends the modes
    ("", "link", "+d link", "d"),  # a named link is followed: the target changes
]


@pytest.mark.parametrize("setup, target, args, letters", CHANGES,
                         ids=[f"{s or '-'}|{a}" for s, _, a, _ in CHANGES])
def test_chattr_changes_against_e2fsprogs(tmp_path, kind, setup, target, args, letters):
    shown = "f" if target == "link" else target
    cmd_target = "" if target in args.split() else f" -- {target}" if target.startswith("-") else f" {target}"
    script = (f"touch f ./-x; mkdir d; ln -s f link\n"
              + (f"$K/chattr {setup} -- {target}\n" if setup else "")
              + f"$K/chattr {args}{cmd_target}\n"
              + f"lsattr -d -- {shown}\n$K/lsattr -d -- {shown}\n"
              + f"chattr -ia -- {shown}\n")
    r = in_mounted(tmp_path, kind, script)
    assert r.status == 0, r.err
    theirs, ours = r.out.splitlines()
    assert e2fs_letters(theirs) == letters
    # Our listing shows the same bits in its own 13-letter layout.
    expected = "".join(c if c in letters or (c == "I" and "I" in e2fs_letters(theirs)) else "-"
                       for c in LETTERS)
    assert ours == f"{expected} {shown}"


ERRORS = [
    ("+ai -a f", 1, "chattr: can't set and unset a flag\n"),
    ("= -i f", 1, "chattr: = is incompatible with - and +\n"),
    ("f", 1, "chattr: must use '-v', =, - or +\n"),
    ("+q f", 1, "Usage: chattr"),
    ("+i", 1, "Usage: chattr"),
    ("-v", 1, "Usage: chattr"),
    ("-v 1x f", 1, "Usage: chattr"),
    ("+d missing f", 1, "chattr: stat missing: No such file or directory\n"),
]


@pytest.mark.parametrize("args, status, err", ERRORS, ids=[e[0] for e in ERRORS])
def test_chattr_errors(tmp_path, args, status, err):
    r = in_mounted(tmp_path, "ext4", f"touch f\nst=0; $K/chattr {args} || st=$?\necho st=$st\nlsattr -d f\n")
    assert r.status == 0, r.err
    assert r.out.splitlines()[0] == f"st={status}"
    assert err in r.err
    # A refused command changed nothing; one bad operand does not stop the others.
    assert e2fs_letters(r.out.splitlines()[1]) == ("d" if "missing" in args else "")
    if "Usage" in err:
        assert not r.err.startswith("chattr:")


def test_chattr_recursive_skips_links_and_special_files(tmp_path, kind):
    r = in_mounted(tmp_path, kind, """
        mkdir -p d/sub; touch d/g d/.hidden d/sub/h outside; ln -s ../outside d/link; mkfifo d/fifo
        $K/chattr -R +d d
        for p in d d/g d/.hidden d/sub d/sub/h outside; do lsattr -d $p; done
        $K/lsattr -R -a d | sed -n '1,100p'
        chattr -R -d d 2>/dev/null || true
    """)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert [e2fs_letters(line) for line in lines[:6]] == ["d"] * 5 + [""]
    listing = "\n".join(lines[6:])
    # -R -a: hidden names and "." "..", each subdirectory's block after its line.
    for name in ("d/.", "d/..", "d/.hidden", "d/g", "d/sub", "d/sub/h", "d/sub/.", "d/sub/.."):
        assert re.search(rf"^[-{LETTERS}]{{13}} {re.escape(name)}$", listing, re.M), (name, listing)
    assert "\nd/sub:\n" in listing
    # The FIFO and the link are not regular files or directories: lsattr reports them.
    assert "lsattr: reading d/fifo: Operation not supported" in r.err


def test_lsattr_layouts(tmp_path):
    r = in_mounted(tmp_path, "ext2", """
        touch a .b; mkdir dir; touch dir/c
        chattr +i a; chattr +dA dir/c
        $K/chattr -v 42 a
        echo "== plain"; $K/lsattr
        echo "== long"; $K/lsattr -l a dir/c
        echo "== none"; $K/lsattr -l .b
        echo "== version"; $K/lsattr -v a
        echo "== dir"; $K/lsattr -d dir
        chattr -i a
    """)
    assert r.status == 0, r.err
    sections = dict(re.findall(r"== (\w+)\n(.*?)(?=\n== |\Z)", r.out, re.S))
    plain = sorted(sections["plain"].splitlines())
    assert plain == sorted(["-----i------- ./a", "------------- ./dir", "-------------" + " ./lost+found"])
    assert sections["long"].splitlines() == [f"{'a':<28} Immutable", f"{'dir/c':<28} No_Dump, No_Atime"]
    assert sections["none"].strip() == f"{'.b':<28} ---"
    assert sections["version"].rstrip("\n") == "   42 -----i------- a"
    assert sections["dir"].strip() == "------------- dir"


def test_version_refused_on_checksummed_ext4(tmp_path):
    r = in_mounted(tmp_path, "ext4", "touch a\nst=0; $K/chattr -v 7 a || st=$?; echo st=$st\n")
    assert r.status == 0, r.err
    assert r.out == "st=1\n"
    assert r.err.startswith("chattr: setting version on a: ")


def test_no_flag_ioctls_on_ramfs(tmp_path):
    links = applet_links(tmp_path)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = run_process(["unshare", "--mount", "--propagation", "private", "bash", "-c", f"""
        mount -t ramfs none {mnt}; cd {mnt}; touch f
        {links}/chattr +d f; echo "chattr=$?"
        {links}/lsattr f; echo "lsattr=$?"
    """])
    assert r.out == "chattr=1\nlsattr=1\n"
    assert r.err == ("chattr: reading flags on f: Inappropriate ioctl for device\n"
                     "lsattr: reading f: Inappropriate ioctl for device\n")


# --- tune2fs ----------------------------------------------------------------------------------

def dumpe2fs(image):
    r = run_process(["dumpe2fs", "-h", str(image)])
    assert r.status == 0, r.err
    return dict(re.findall(r"^([A-Za-z ]+):\s+(.*)$", r.out, re.M))


TUNES = [
    (["-c", "20"], {"Maximum mount count": "20"}),
    (["-c", "0"], {"Maximum mount count": "-1"}),
    (["-c", "-1"], {"Maximum mount count": "-1"}),
    (["-C", "7"], {"Mount count": "7"}),
    (["-i", "3"], {"Check interval": "259200 (3 days)"}),
    (["-i", "0"], {"Check interval": "0 (<none>)"}),
    (["-L", "root"], {"Filesystem volume name": "root"}),
    (["-L", "a-label-longer-than-15"], {"Filesystem volume name": "a-label-longer-"}),
    (["-c", "30", "-C", "2", "-i", "1", "-L", "all"],
     {"Maximum mount count": "30", "Mount count": "2", "Check interval": "86400 (1 day)",
      "Filesystem volume name": "all"}),
]


@pytest.mark.parametrize("args, fields", TUNES, ids=[" ".join(a) for a, _ in TUNES])
def test_tune2fs_fields_read_back(tmp_path, kind, args, fields):
    image = make_image(tmp_path / "fs.img", kind)
    before = image.read_bytes()
    r = run_process([KORVANE, "tune2fs", *args, str(image)])
    assert (r.status, r.out, r.err) == (0, "", "")
    shown = dumpe2fs(image)
    for key, value in fields.items():
        assert shown[key] == value, key
    check = run_process(["e2fsck", "-fn", str(image)])
    assert check.status == 0, check.out + check.err
    # Only the primary superblock's edited fields (and its checksum) changed.
    after = image.read_bytes()
    changed = {i - 1024 for i in range(len(before)) if before[i] != after[i]}
    allowed = set(range(52, 56)) | set(range(68, 72)) | set(range(120, 136)) | set(range(1020, 1024))
    assert changed <= allowed, sorted(changed - allowed)


@pytest.mark.parametrize("args", [["-c", "65535"], ["-c", "-2"], ["-C", "0"], ["-C", "65535"],
                                  ["-i", "49711"], ["-i", "x"], [], ["-c", "5"]],
                         ids=["c65535", "c-2", "C0", "C65535", "i49711", "ix", "no option", "no device"])
def test_tune2fs_refuses_bad_arguments(tmp_path, args):
    image = make_image(tmp_path / "fs.img", "ext4")
    before = image.read_bytes()
    operands = [] if args == ["-c", "5"] else [str(image)]
    r = run_process([KORVANE, "tune2fs", *(args or []), *operands])
    assert r.status == 1 and r.err
    assert image.read_bytes() == before


@pytest.mark.parametrize("content", ["zeros", "vfat", "truncated"])
def test_tune2fs_refuses_what_is_not_ext2(tmp_path, content):
    image = tmp_path / "img"
    if content == "zeros":
        image.write_bytes(bytes(1 << 20))
    elif content == "truncated":
        image.write_bytes(make_image(tmp_path / "fs.img", "ext4").read_bytes()[:1500])
    else:
        if not shutil.which("mkfs.vfat"):
            pytest.skip("mkfs.vfat is not installed")
        image.write_bytes(bytes(4 << 20))
        assert run_process(["mkfs.vfat", str(image)]).status == 0
    before = image.read_bytes()
    r = run_process([KORVANE, "tune2fs", "-L", "x", str(image)])
    assert r.status == 1
    assert r.err == ("tune2fs: short read\n" if content == "truncated" else "tune2fs: bad magic number\n")
    assert image.read_bytes() == before
