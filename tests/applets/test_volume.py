"""blkid and findfs: the volume table on images made by the distribution's mkfs tools (and by
hand for the formats no tool here writes) on read-only loop devices, against util-linux blkid
where the two agree; findfs against util-linux findfs; hostile images that must only fail."""
import os
import random
import re
import shutil
import struct

import pytest

import volume_images as vi
from kvtest import as_ordinary_user, run_process

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="loop devices need root")


def parse_blkid(text):
    """{device: {field: value}} from the applet's lines."""
    rows = {}
    for line in text.splitlines():
        device, _, rest = line.partition(":")
        rows[device] = dict(re.findall(r' (LABEL|UUID|TYPE)="([^"]*)"', rest))
        assert line == device + ":" + "".join(f' {k}="{v}"' for k, v in rows[device].items()), line
    return rows


def peer_fields(device):
    r = run_process(["blkid", "-c", "/dev/null", "-p", "-o", "export", device])
    return dict(line.split("=", 1) for line in r.out.splitlines()
                if line.split("=", 1)[0] in ("LABEL", "UUID", "TYPE"))


def attach(image, loops):
    dev = vi.losetup_read_only(image)
    if not dev:
        pytest.skip("no free loop device")
    loops.append(dev)
    return dev


def mkfs_case(size, *argv):
    return lambda img, d: vi.mkfs(img, size, *argv)


def make_tree(d):
    tree = d / "tree"
    tree.mkdir(exist_ok=True)
    (tree / "file").write_text("hello\n")
    return tree


def make_cramfs(img, d):
    if not shutil.which("mkfs.cramfs"):
        return "mkfs.cramfs is not installed"
    r = run_process(["mkfs.cramfs", "-n", "cramlbl", make_tree(d), img])
    return None if r.status == 0 else r.err


def make_romfs(label):
    def make(img, d):
        if not shutil.which("genromfs"):
            return "genromfs is not installed"
        r = run_process(["genromfs", "-f", img, "-d", make_tree(d), "-V", label])
        return None if r.status == 0 else r.err
    return make


def make_iso_joliet(img, d):
    if not shutil.which("genisoimage"):
        return "genisoimage is not installed"
    tree = make_tree(d)
    (tree / "boot.img").write_bytes(b"\0" * 2048)
    r = run_process(["genisoimage", "-quiet", "-input-charset", "utf-8", "-V", "Données été", "-J",
                     "-b", "boot.img", "-no-emul-boot", "-o", img, tree])
    return None if r.status == 0 else r.err


def make_squashfs(img, d):
    if not shutil.which("mksquashfs"):
        return "mksquashfs is not installed"
    r = run_process(["mksquashfs", make_tree(d), img, "-quiet"])
    return None if r.status == 0 else r.err


def make_luks(kind):
    def make(img, d):
        if not shutil.which("cryptsetup"):
            return "cryptsetup is not installed"
        vi.sparse(img, 32 << 20)
        r = run_process(["cryptsetup", "luksFormat", "-q", "--type", kind, "--pbkdf", "pbkdf2",
                         "--iter-time", "1", "--key-file", "-", img], stdin=b"secret", timeout=120)
        return None if r.status == 0 else r.err
    return make


def make_unpacked(tool, size, *args):
    def make(img, d):
        vi.sparse(img, size)
        r = vi.run_unpacked(tool, *args, img)
        if r is None:
            return f"{tool} could not be downloaded and unpacked"
        return None if r.status == 0 else r.err
    return make


def make_vfat_no_name(img, d):
    """The root directory's label entry says "NO NAME": the boot sector's label counts."""
    why = vi.mkfs(img, 16 << 20, "mkfs.vfat", "-F", "16", "-n", "DATA")
    if why:
        return why
    b = img.read_bytes()[:512]
    sector, reserved, fats, fat_length = (struct.unpack_from("<H", b, 11)[0], struct.unpack_from("<H", b, 14)[0],
                                          b[16], struct.unpack_from("<H", b, 22)[0])
    root = (reserved + fats * fat_length) * sector
    data = img.read_bytes()
    assert data[root:root + 11] == b"DATA       " and data[root + 11] == 0x08
    vi.put(img, root, b"NO NAME    ")
    return None


def hand(fn, *args):
    def make(img, d):
        fn(img, *args)
    return make


RAID_UUID = bytes(range(0x10, 0x20))
HFS_ID = bytes([0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef])

# id, maker, fields util-linux must agree on, the fields this blkid prints by its own rules
# (None: no line at all), the text's values; "-" marks a field that must be absent.
VOLUMES = [
    ("ext2", mkfs_case(8 << 20, "mkfs.ext2", "-q", "-F", "-L", "e2lbl"), "LABEL UUID TYPE", {}),
    ("ext3", mkfs_case(8 << 20, "mkfs.ext3", "-q", "-F", "-L", "e3lbl"), "LABEL UUID TYPE", {}),
    ("ext4", mkfs_case(8 << 20, "mkfs.ext4", "-q", "-F", "-L", "e4lbl"), "LABEL UUID TYPE", {}),
    ("ext4-no-journal", mkfs_case(8 << 20, "mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-L", "nj"),
     "LABEL UUID", {"TYPE": "ext4"}),
    # util-linux calls this ext4; only the features the recogniser looks at count here
    ("ext3-metadata-csum", mkfs_case(8 << 20, "mkfs.ext3", "-q", "-F", "-O", "metadata_csum", "-L", "mc"),
     "LABEL UUID", {"TYPE": "ext3"}),
    ("vfat12", mkfs_case(8 << 20, "mkfs.vfat", "-F", "12", "-n", "F12LBL"), "LABEL UUID TYPE", {}),
    ("vfat16", mkfs_case(32 << 20, "mkfs.vfat", "-F", "16", "-n", "F16LBL"), "LABEL UUID TYPE", {}),
    ("vfat32", mkfs_case(64 << 20, "mkfs.vfat", "-F", "32", "-s", "1", "-n", "F32LBL"), "LABEL UUID TYPE", {}),
    ("vfat-no-name", make_vfat_no_name, "UUID TYPE", {"LABEL": "DATA"}),
    ("vfat-unlabelled", mkfs_case(16 << 20, "mkfs.vfat", "-F", "16"), "UUID TYPE", {"LABEL": "-"}),
    ("xfs", mkfs_case(300 << 20, "mkfs.xfs", "-q", "-L", "xfslbl"), "LABEL UUID TYPE", {}),
    ("swap-4k", mkfs_case(1 << 20, "mkswap", "-L", "swap4"), "LABEL UUID TYPE", {}),
    ("swap-8k", mkfs_case(1 << 20, "mkswap", "-p", "8192", "-L", "swap8"), "LABEL UUID TYPE", {}),
    ("swap-48k", mkfs_case(48 << 10, "mkswap", "-L", "swap48"), "LABEL UUID TYPE", {}),
    ("btrfs", mkfs_case(128 << 20, "mkfs.btrfs", "-q", "-L", "btrlbl"), "LABEL UUID", {"TYPE": "-"}),
    ("reiserfs", mkfs_case(64 << 20, "mkfs.reiserfs", "-q", "-f", "-l", "reilbl"), "LABEL UUID TYPE", {}),
    ("jfs", mkfs_case(16 << 20, "mkfs.jfs", "-q", "-L", "jfslbl"), "LABEL UUID TYPE", {}),
    ("udf", mkfs_case(16 << 20, "mkudffs", "-b", "2048", "--label=udflbl"), "LABEL TYPE", {"UUID": "-"}),
    ("iso9660-joliet", make_iso_joliet, "TYPE", {"LABEL": "Données été", "UUID": "-"}),
    ("hfs", mkfs_case(8 << 20, "hformat", "-l", "hfslbl"), "LABEL TYPE", {}),
    ("ntfs", make_unpacked("mkntfs", 16 << 20, "-q", "-F", "-f", "-L", "ntfslbl"), "LABEL UUID TYPE", {}),
    ("cramfs", make_cramfs, "LABEL TYPE", {}),
    ("romfs", make_romfs("romlbl"), "", {"LABEL": "romlbl", "TYPE": "romfs"}),
    ("romfs-long-name", make_romfs("r" * 70), "", {"LABEL": "r" * 64, "TYPE": "romfs"}),
    ("ocfs2", make_unpacked("mkfs.ocfs2", 64 << 20, "-q", "-F", "-b", "4096", "-L", "ocfslbl", "-M", "local"),
     "LABEL UUID TYPE", {}),
    ("luks1", make_luks("luks1"), "UUID TYPE", {}),
    ("luks2", make_luks("luks2"), "UUID TYPE", {}),
    ("raid-0.90", hand(vi.make_raid090, RAID_UUID), "",
     {"UUID": "10111213-1415-1617-1819-1a1b1c1d1e1f", "TYPE": "linux_raid_member"}),
    ("sysv", hand(vi.make_sysv, "sysvlb"), "", {"LABEL": "sysvlb", "TYPE": "sysv"}),
    ("sysv-swapped", hand(vi.make_sysv, "sw", 2048, True), "", {"LABEL": "sw", "TYPE": "sysv"}),
    ("xenix", hand(vi.make_xenix, "xenixl"), "", {"LABEL": "xenixl", "TYPE": "xenix"}),
    ("hfsplus", hand(vi.make_hfsplus, "Macintosh HD", HFS_ID), "",
     {"LABEL": "Macintosh HD", "UUID": "0123456789ABCDEF", "TYPE": "-"}),
    ("hfs-wrapper", hand(vi.make_hfs_wrapper, "Inner Volume", HFS_ID), "",
     {"LABEL": "Inner Volume", "UUID": "0123456789ABCDEF", "TYPE": "-"}),
    ("old-swap-space", hand(vi.make_old_swap), "", None),
    ("squashfs", make_squashfs, "", None),
    ("exfat", mkfs_case(8 << 20, "mkfs.exfat", "-L", "exlbl"), "", None),
]


@needs_root
@pytest.mark.parametrize("maker,peer,own", [v[1:] for v in VOLUMES], ids=[v[0] for v in VOLUMES])
def test_volume_table(run, tmp_path, loops, maker, peer, own):
    img = tmp_path / "img"
    why = maker(img, tmp_path)
    if why:
        pytest.skip(why)
    dev = attach(img, loops)
    r = run("blkid", dev)
    assert r.status == 0 and r.err == ""
    rows = parse_blkid(r.out)
    if own is None:
        assert rows == {}
        return
    assert list(rows) == [dev]
    got, want = rows[dev], peer_fields(dev)
    for field in peer.split():
        assert got.get(field) == want.get(field), (field, got, want)
    for field, value in own.items():
        assert got.get(field) == (None if value == "-" else value), (field, got)
    # the same bytes as a regular file, where the size is unknown
    if "linux_raid_member" not in own.values():
        assert run("blkid", img).out == r.out.replace(dev, str(img))


@needs_root
def test_scan_of_dev_lists_labelled_devices(run, tmp_path, loops):
    labelled, bare = tmp_path / "a", tmp_path / "b"
    label = vi.random_label("scan")
    assert not vi.mkfs(labelled, 1 << 20, "mkswap", "-L", label)
    vi.make_old_swap(bare)
    dev, bare_dev = attach(labelled, loops), attach(bare, loops)
    r = run("blkid")
    assert r.status == 0
    rows = parse_blkid(r.out)
    assert rows[dev]["LABEL"] == label and rows[dev]["TYPE"] == "swap"
    assert bare_dev not in rows
    assert all(k.startswith("/dev/") for k in rows)


@pytest.mark.parametrize("args", [["/nonexistent"], [os.devnull], ["/proc/self/mem"], ["/"]])
def test_blkid_skips_what_it_cannot_read(run, args):
    r = run("blkid", *args)
    assert (r.status, r.out, r.err) == (0, "", "")


# --- findfs -----------------------------------------------------------------------------------

@pytest.fixture
def labelled_fat(tmp_path, loops):
    """A FAT volume with a label of its own on a read-only loop device: (device, label, uuid)."""
    if os.geteuid() != 0:
        pytest.skip("loop devices need root")
    img = tmp_path / "fat.img"
    label = vi.random_label("F").upper()[:11]
    why = vi.mkfs(img, 16 << 20, "mkfs.vfat", "-F", "16", "-n", label)
    if why:
        pytest.skip(why)
    dev = attach(img, loops)
    uuid = peer_fields(dev)["UUID"]
    return dev, label, uuid


def test_findfs_against_util_linux(run, labelled_fat):
    dev, label, uuid = labelled_fat
    for spec in (f"LABEL={label}", f"UUID={uuid}"):
        r = run("findfs", spec)
        assert (r.status, r.out, r.err) == (0, dev + "\n", "")
        # no cache file: the peer probes afresh, as this findfs does
        assert run_process(["findfs", spec], env={"BLKID_FILE": "/dev/null"}).out == r.out
    # the serial's case does not matter; a label's does
    assert run("findfs", f"UUID={uuid.lower()}").out == dev + "\n"
    r = run("findfs", f"LABEL={label.lower()}")
    assert (r.status, r.out, r.err) == (1, "", "")


@pytest.mark.parametrize("args,status,out", [
    (["LABEL=kv-no-such-label"], 1, ""),
    (["UUID=0000-0000-kv"], 1, ""),
    (["/dev/sdb"], 0, "/dev/sdb\n"),
    (["/dev/"], 0, "/dev/\n"),
])
def test_findfs_answers(run, args, status, out):
    r = run("findfs", *args)
    assert (r.status, r.out, r.err) == (status, out, "")


@pytest.mark.parametrize("args", [[], ["kv-plain"], ["label=x"], ["uuid=x"]])
def test_findfs_usage(run, args):
    r = run("findfs", *args)
    assert r.status == 1 and r.out == "" and "LABEL=label or UUID=uuid" in r.err


def test_findfs_as_nobody_through_a_set_user_id_copy(suid_korvane, labelled_fat):
    dev, label, _ = labelled_fat
    r = run_process(as_ordinary_user([suid_korvane, "findfs", f"LABEL={label}"]))
    assert (r.status, r.out, r.err) == (0, dev + "\n", "")
    assert run_process(["findfs", f"LABEL={label}"], env={"BLKID_FILE": "/dev/null"}).out == r.out


# --- hostile images ---------------------------------------------------------------------------

def fat16_image(path, **fields):
    b = vi.fat_boot_sector()
    offsets = {"per_cluster": 13, "fats": 16}
    for name, value in fields.items():
        b[offsets[name]] = value
    vi.sparse(path, 1 << 20)
    vi.put(path, 0, b)


def fat32_image(path, chain, label_cluster=None):
    """FAT32 with 1 sector per cluster: the root chain given as {cluster: next}; a label entry
    in label_cluster, else none; boot label BOOTLBL."""
    b = vi.fat_boot_sector(fat32=True)
    struct.pack_into("<HBHBHHBHHH", b, 11, 512, 1, 32, 2, 0, 0, 0xF8, 0, 32, 2)
    struct.pack_into("<III", b, 32, 200000, 100, 0)  # total sectors, FAT length, flags
    struct.pack_into("<I", b, 44, 2)
    b[67:71] = b"\x78\x56\x34\x12"
    b[71:82] = b"BOOTLBL    "
    vi.sparse(path, 2 << 20)
    vi.put(path, 0, b)
    for cluster, nxt in chain.items():
        vi.put(path, 32 * 512 + cluster * 4, struct.pack("<I", nxt))
    data = 32 + 2 * 100
    for cluster in chain:
        entry = bytearray(32)
        entry[0:11] = b"FILE    TXT"
        entry[11] = 0x20
        entry[26] = 5
        vi.put(path, (data + cluster - 2) * 512, entry)
    if label_cluster is not None:
        entry = bytearray(32)
        entry[0:11] = b"DIRLABEL   "
        entry[11] = 0x08
        vi.put(path, (data + label_cluster - 2) * 512 + 32, entry)


def ntfs_image(path, record_code, attr=None, cluster_sectors=8):
    b = bytearray(512)
    b[3:11] = b"NTFS    "
    struct.pack_into("<HB", b, 11, 512, cluster_sectors)
    struct.pack_into("<Q", b, 48, 4)
    b[64] = record_code & 0xFF
    b[72:80] = bytes(range(1, 9))
    vi.sparse(path, 1 << 20)
    vi.put(path, 0, b)
    if attr is not None:
        record = bytearray(1024)
        record[0:4] = b"FILE"
        struct.pack_into("<H", record, 20, 56)
        record[56:56 + len(attr)] = attr
        vi.put(path, 4 * 512 * cluster_sectors + 3 * 1024, record)


def ntfs_name_attr(name, value_offset=24, value_length=None, length=None):
    value = name.encode("utf-16-le")
    a = bytearray(max(value_offset + len(value), 24))
    struct.pack_into("<II", a, 0, 0x60, length if length is not None else len(a))
    struct.pack_into("<IH", a, 16, len(value) if value_length is None else value_length, value_offset)
    a[value_offset:value_offset + len(value)] = value
    return bytes(a) + struct.pack("<I", 0xFFFFFFFF)


NTFS_SERIAL = "0807060504030201"

# id, maker, expected fields of the one line (None: no line)
HOSTILE = [
    ("fat-zero-sectors-per-cluster", lambda p: fat16_image(p, per_cluster=0), None),
    ("fat-three-sectors-per-cluster", lambda p: fat16_image(p, per_cluster=3), None),
    ("fat-no-fat", lambda p: fat16_image(p, fats=0), None),
    ("fat32-chain-loop", lambda p: fat32_image(p, {2: 3, 3: 2}), {"LABEL": "BOOTLBL", "UUID": "1234-5678", "TYPE": "vfat"}),
    ("fat32-chain-past-99", lambda p: fat32_image(p, {c: c + 1 for c in range(2, 130)}, label_cluster=120),
     {"LABEL": "BOOTLBL", "UUID": "1234-5678", "TYPE": "vfat"}),
    ("fat32-label-in-chain", lambda p: fat32_image(p, {2: 7, 7: 0x0FFFFFFF}, label_cluster=7),
     {"LABEL": "DIRLABEL", "UUID": "1234-5678", "TYPE": "vfat"}),
    ("ntfs-shift-minus-128", lambda p: ntfs_image(p, -128), {"UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-record-too-large", lambda p: ntfs_image(p, 127, cluster_sectors=128), {"UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-zero-cluster", lambda p: ntfs_image(p, 2, cluster_sectors=0), {"UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-label", lambda p: ntfs_image(p, -10, ntfs_name_attr("Vol")), {"LABEL": "Vol", "UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-value-past-record", lambda p: ntfs_image(p, -10, ntfs_name_attr("Vol", value_offset=0xFFF0)),
     {"UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-value-longer-than-attribute", lambda p: ntfs_image(p, -10, ntfs_name_attr("Vol", value_length=900)),
     {"UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("ntfs-attribute-past-record", lambda p: ntfs_image(p, -10, ntfs_name_attr("Vol", length=0x7FFFFFF0)),
     {"LABEL": "Vol", "UUID": NTFS_SERIAL, "TYPE": "ntfs"}),
    ("hfsplus-block-size-0", lambda p: vi.make_hfsplus(p, "Name", HFS_ID, block_size=0), {"UUID": "0123456789ABCDEF"}),
    ("hfsplus-node-size-0", lambda p: vi.make_hfsplus(p, "Name", HFS_ID, node_size=0), {"UUID": "0123456789ABCDEF"}),
    ("hfsplus-name-past-node", lambda p: (vi.make_hfsplus(p, "Name", HFS_ID),
                                          vi.put(p, 4 * 4096 + 4096 + 20, b"\xff\xff")),
     {"LABEL": "Name", "UUID": "0123456789ABCDEF"}),
]


@pytest.mark.parametrize("maker,want", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_images(run, tmp_path, maker, want):
    img = tmp_path / "img"
    maker(img)
    r = run("blkid", img)
    assert r.status == 0 and r.err == ""
    rows = parse_blkid(r.out)
    assert rows == ({} if want is None else {str(img): want})


@pytest.mark.parametrize("kind", ["ext4", "vfat32", "xfs", "ntfs", "hfsplus", "iso9660-joliet", "udf"])
def test_truncated_and_damaged_images_only_fail(run, tmp_path, kind):
    maker = next(v[1] for v in VOLUMES if v[0] == kind)
    img = tmp_path / "img"
    why = maker(img, tmp_path)
    if why:
        pytest.skip(why)
    head = img.read_bytes()[:(1 << 20)]
    rng = random.Random(kind)
    for cut in (0, 1, 511, 1100, 4000, 8192, 40000, 66000, 70000, len(head)):
        part = tmp_path / f"cut{cut}"
        part.write_bytes(head[:cut])
        r = run("blkid", part)
        assert r.status == 0 and r.err == "", (cut, r.err)
    for n in range(20):
        damaged = bytearray(head[:0x12000])
        for _ in range(64):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        part = tmp_path / f"damaged{n}"
        part.write_bytes(damaged)
        r = run("blkid", part)
        assert r.status == 0 and r.err == "", (n, r.err)


def test_eight_kib_ext4_head_is_identified(run, tmp_path):
    img = tmp_path / "img"
    why = vi.mkfs(img, 8 << 20, "mkfs.ext4", "-q", "-F", "-L", "headonly")
    if why:
        pytest.skip(why)
    head = tmp_path / "head"
    head.write_bytes(img.read_bytes()[:8192])
    rows = parse_blkid(run("blkid", head).out)
    assert rows[str(head)]["LABEL"] == "headonly" and rows[str(head)]["TYPE"] == "ext4"


def test_random_bytes_only_fail(run, tmp_path):
    rng = random.Random(33)
    for n in range(30):
        part = tmp_path / f"random{n}"
        part.write_bytes(bytes(rng.randrange(256) for _ in range(rng.choice([600, 5000, 70000]))))
        r = run("blkid", part)
        assert r.status == 0 and r.err == "", (n, r.err)


@pytest.mark.parametrize("label", ['a" UUID="0000', 'x\\y', '\\"', '"', 'q\\" X="1'])
@pytest.mark.parametrize("where", ["pipe", "pty"])
def test_quotes_and_backslashes_in_labels_cannot_forge_fields(run, run_on_pty, tmp_path, label, where):
    # escaped as util-linux does, so a shell that evaluates the line reads the real fields
    if not shutil.which("mkfs.ext2"):
        pytest.skip("mkfs.ext2 is not installed")
    image = tmp_path / "ext2.img"
    with open(image, "wb") as f:
        f.truncate(4 << 20)
    run_process(["mkfs.ext2", "-q", "-F", "-L", label, image])
    peer = peer_fields(image)
    assert peer["LABEL"].encode() and peer["TYPE"] == "ext2"
    r = (run if where == "pipe" else run_on_pty)("blkid", image)
    line = r.out_bytes.replace(b"\r\n", b"\n").decode()
    escaped = label.replace("\\", "\\\\").replace('"', '\\"')
    assert line == f'{image}: LABEL="{escaped}" UUID="{peer["UUID"]}" TYPE="ext2"\n'
    fields = line.partition(": ")[2]
    got = run_process(["sh", "-c", fields.strip() + ' && printf "%s|%s" "$LABEL" "$UUID"']).out
    assert got == f'{label}|{peer["UUID"]}'
