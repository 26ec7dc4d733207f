"""fdisk: listings checked against sfdisk and sgdisk, piped command scripts read back with
sfdisk --json and raw bytes, damaged tables, and what w may touch."""
import os
import re
import struct
import subprocess

import pytest

from fdisk_images import (MiB, dos_with_logicals, entry, gpt_header_fix, gpt_image, sfdisk,
                          sfdisk_json, sparse, write_sector)
from kvtest import KORVANE, in_mount_namespace, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="loop devices and namespaces need root")


def listed(out):
    """The rows of a DOS listing: {name: (flag, start, end, blocks, id)}."""
    rows = {}
    body = out.split(" Boot      Start         End      Blocks  Id System\n", 1)[1]
    for line in body.splitlines():
        m = re.match(r"^(\S+)\s+([*?]?)\s+(\d+)\s+(\d+)\s+(\d+\+?)\s+([0-9a-f]+) (.*)$", line)
        if m:
            rows[m[1]] = (m[2], int(m[3]), int(m[4]), m[5], int(m[6], 16))
    return rows


def fdisk_script(run, image, script, *options):
    return run("fdisk", *options, image, stdin=script)


# ---- listing ----

LAYOUTS = {
    "primaries": "label: dos\nstart=2048,size=4096,type=83,bootable\nstart=6144,size=1001,type=82\n"
                 "start=8192,size=2048,type=c\nstart=12288,size=2048,type=da\n",
    "logicals": "label: dos\nstart=2048,size=4096,type=83\nstart=8192,size=100000,type=5\n"
                "start=10240,size=4096,type=83\nstart=16384,size=5,type=82\n"
                "start=20480,size=2048,type=8e\n",
    "out of order": "label: dos\nstart=40000,size=4096,type=83\nstart=2048,size=4096,type=7\n",
    "ext 0f": "label: dos\nstart=2048,size=60000,type=f\nstart=4096,size=4096,type=83\n"
              "start=10240,size=4096,type=83\n",
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_listing_in_sectors_agrees_with_sfdisk(run, tmp_path, layout):
    img = sparse(tmp_path / "disk", 64 * MiB)
    sfdisk(img, LAYOUTS[layout])
    r = run("fdisk", "-lu", img)
    assert r.status == 0, r.err
    rows = listed(r.out)
    want = sfdisk_json(img)
    assert set(rows) == set(want)
    for node, (start, size, ptype, boot) in want.items():
        flag, s, e, blocks, pid = rows[node]
        assert (s, e, pid, flag == "*") == (start, start + size - 1, int(ptype, 16), boot)
        assert blocks == f"{size // 2}{'+' if size % 2 else ''}"
    assert f"Disk {img}: 67 MB, 67108864 bytes\n" in r.out
    assert re.search(r"^\d+ heads, \d+ sectors/track, \d+ cylinders, total 131072 sectors$", r.out, re.M)
    assert ("Partition table entries are not in disk order" in r.out) == (layout == "out of order")


def test_listing_in_cylinders_and_user_geometry(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk")
    r = run("fdisk", "-l", img)
    assert "Units = cylinders of 16065 * 512 = 8225280 bytes" in r.out
    rows = listed(r.out)
    for node, (start, size, _, _) in sfdisk_json(img).items():
        assert rows[node][1:3] == (start // 16065 + 1, (start + size - 1) // 16065 + 1)
    r = run("fdisk", "-l", "-H", "16", "-S", "32", img)
    assert "16 heads, 32 sectors/track, 256 cylinders\n" in r.out
    assert "Units = cylinders of 512 * 512 = 262144 bytes" in r.out
    assert listed(r.out)[f"{img}5"][1:3] == (12288 // 512 + 1, (12288 + 8191) // 512 + 1)
    # Out of range heads and sectors are ignored.
    r = run("fdisk", "-l", "-H", "300", "-S", "64", img)
    assert "255 heads, 63 sectors/track, 8 cylinders\n" in r.out
    # -C counts only where the size gives no cylinders (a disk smaller than one of them).
    small = sparse(tmp_path / "small", 2 * MiB)
    sfdisk(small, "label: dos\nstart=63,size=1000,type=83\n")
    assert "0 cylinders" in run("fdisk", "-l", "-H", "255", "-S", "63", small).out
    r = run("fdisk", "-l", "-H", "255", "-S", "63", "-C", "7", small)
    assert "255 heads, 63 sectors/track, 7 cylinders" in r.out


def test_geometry_from_the_table_and_disagreeing_entries(run, tmp_path):
    img = sparse(tmp_path / "disk", 32 * MiB)
    write_sector(img, 0, [entry(32, 1000, 0x83, chs_end=(15, 32, 10)),
                          entry(2048, 1000, 0x83, chs_end=(15, 32, 20))])
    assert "16 heads, 32 sectors/track, 128 cylinders\n" in run("fdisk", "-l", img).out
    write_sector(img, 0, [entry(32, 1000, 0x83, chs_end=(15, 32, 10)),
                          entry(2048, 1000, 0x83, chs_end=(7, 32, 20))])
    assert "255 heads, 63 sectors/track, 4 cylinders\n" in run("fdisk", "-l", img).out
    # Heads 256 (end head 255) is no geometry of a DOS table.
    write_sector(img, 0, [entry(32, 1000, 0x83, chs_end=(255, 63, 10))])
    assert "255 heads, 63 sectors/track" in run("fdisk", "-l", img).out


@pytest.mark.parametrize("name, shown", [
    ("mmcblk0", "mmcblk0p1"), ("sdb", "  sdb1"), ("a", "    a1"), ("lun0/disc", "lun0/part1"),
])
def test_partition_names(run, tmp_path, name, shown):
    (tmp_path / "lun0").mkdir()
    img = sparse(tmp_path / name, 8 * MiB)
    sfdisk(img, "label: dos\nstart=2048,size=4096,type=83\n")
    r = run("fdisk", "-lu", name, cwd=tmp_path)
    assert re.search(rf"^{re.escape(shown)} +2048 +6143 +2048  83 Linux$", r.out, re.M), r.out


def test_boot_flag_question_mark_and_unknown_type(run, tmp_path):
    img = sparse(tmp_path / "disk", 8 * MiB)
    write_sector(img, 0, [entry(2048, 2048, 0xda, boot=0x01), entry(4096, 5, 0x83, boot=0x80)])
    rows = listed(run("fdisk", "-lu", img).out)
    assert rows[f"{img}1"] == ("?", 2048, 4095, "1024", 0xda)
    assert rows[f"{img}2"] == ("*", 4096, 4100, "2+", 0x83)
    assert re.search(r" da Unknown$", run("fdisk", "-lu", img).out, re.M)


def test_no_table_and_missing_disks(run, tmp_path):
    blank = sparse(tmp_path / "blank", 8 * MiB)
    good = dos_with_logicals(tmp_path / "good")
    r = run("fdisk", "-l", blank, good)
    assert r.status == 0
    assert f"Disk {blank} doesn't contain a valid partition table" in r.out
    assert f"{good}5" in r.out
    r = run("fdisk", "-l", tmp_path / "missing", good)
    assert r.status == 1
    assert f"can't open '{tmp_path}/missing'" in r.err
    assert f"{good}5" in r.out
    short = tmp_path / "short"
    short.write_bytes(b"\0" * 100)
    r = run("fdisk", "-l", short)
    assert r.status == 1 and "can't read from" in r.err


def test_listing_all_disks_from_proc_partitions(tmp_path):
    img = dos_with_logicals(tmp_path / "vdz")
    gpt = gpt_image(tmp_path / "vdy")
    parts = tmp_path / "partitions"
    parts.write_text("major minor  #blocks  name\n\n 253 0 65536 vdz\n 253 1 4096 vdz1\n"
                     " 253 16 102400 vdy\n")
    r = in_mount_namespace(f"""
        mount -t tmpfs none /dev
        cp --sparse=always {img} {gpt} /dev/
        echo junk > /dev/vdz1
        mount --bind {parts} /proc/partitions
        {KORVANE} fdisk -l
    """)
    assert r.status == 0, r.err
    assert "/dev/vdz5" in r.out and "/dev/vdz6" in r.out
    assert "Disk /dev/vdy: 204800 sectors,  100M" in r.out
    assert "Disk /dev/vdz1" not in r.out


# ---- damaged DOS tables ----

def chain_image(tmp_path, links):
    """An extended partition at 2048 and hand-written EBRs: links maps EBR sector to its
    entries; each list is written as given."""
    img = sparse(tmp_path / "disk", 64 * MiB)
    write_sector(img, 0, [entry(2048, 100000, 0x05)])
    for sector, (entries, signature) in links.items():
        write_sector(img, sector, entries, signature)
    return img


DAMAGED = [
    ("self link", {2048: ([entry(63, 100, 0x83), entry(0, 1000, 0x05)], True)},
     ["Warning: deleting partitions after 60"], 0),
    ("two data", {2048: ([entry(63, 100, 0x83), entry(200, 100, 0x82)], True)},
     ["Warning: ignoring extra data in partition table 5"], 0),
    ("two links", {2048: ([entry(63, 100, 0x83), entry(1000, 500, 0x05), entry(2000, 500, 0x05)], True),
                   3048: ([entry(63, 100, 0x83)], True)},
     ["Warning: extra link pointer in partition table 5"], 0),
    ("no signature", {2048: ([entry(63, 100, 0x83)], False)},
     ["Warning: invalid flag 0x00,0x00 of partition table 5 will be corrected by w(rite)"], 0),
    ("past the end", {2048: ([entry(63, 100, 0x83), entry(10 ** 9, 1000, 0x05)], True)},
     ["can't read from"], 1),
    ("empty logical", {2048: ([entry(63, 0, 0x83), entry(1000, 500, 0x05)], True),
                       3048: ([entry(63, 100, 0x83)], True)},
     ["Omitting empty partition (5)"], 0),
]


@pytest.mark.parametrize("name, links, messages, status", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_chains_warn_and_never_hang(run, tmp_path, name, links, messages, status):
    img = chain_image(tmp_path, links)
    before = img.read_bytes()
    r = run("fdisk", "-lu", img, timeout=30)
    assert r.status == status, r.out + r.err
    for m in messages:
        assert m in r.out + r.err
    assert img.read_bytes() == before
    if name == "self link":
        assert len([k for k in listed(r.out) if re.search(r"disk\d+$", k)]) == 57
    if name == "two data":
        assert listed(r.out)[f"{img}5"][1:3] == (2048 + 63, 2048 + 162)
    if name == "empty logical":
        assert listed(r.out)[f"{img}5"][1] == 3048 + 63


def test_bad_offset_and_second_extended(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    write_sector(img, 0, [entry(0, 1000, 0x05)])
    assert "Bad offset in primary extended partition" in run("fdisk", "-l", img).out
    # n refuses to put the first EBR on the boot sector.
    r = fdisk_script(run, img, "n\nl\nq\n", "-u")
    assert r.status == 0 and "Bad offset in primary extended partition" in r.out
    write_sector(img, 0, [entry(2048, 10000, 0x05), entry(20000, 10000, 0x85)])
    write_sector(img, 2048, [entry(63, 100, 0x83)])
    r = run("fdisk", "-lu", img)
    assert "Ignoring extra extended partition 2" in r.out
    assert listed(r.out)[f"{img}5"][1] == 2048 + 63


# ---- GPT ----

def test_gpt_listing_agrees_with_sgdisk(run, tmp_path):
    img = gpt_image(tmp_path / "disk")
    r = run("fdisk", "-l", img)
    assert r.status == 0, r.err
    p = subprocess.run(["sgdisk", "-p", img], capture_output=True, text=True).stdout
    guid = re.search(r"Disk identifier \(GUID\): (\S+)", p)[1].lower()
    usable = re.search(r"First usable sector is (\d+), last usable sector is (\d+)", p).groups()
    assert "Found valid GPT with protective MBR; using GPT\n" in r.out
    assert f"Disk {img}: 204800 sectors,  100M\n" in r.out
    assert f"Disk identifier (GUID): {guid}\n" in r.out
    assert "Partition table holds up to 128 entries\n" in r.out
    assert f"First usable sector is {usable[0]}, last usable sector is {usable[1]}\n" in r.out
    rows = re.findall(r"^ +(\d+) +(\d+) +(\d+) +(\S+) +0700  (.*)$", r.out, re.M)
    theirs = re.findall(r"^ +(\d+) +(\d+) +(\d+) +[\d.]+ \S+ +\S+  (.*)$", p, re.M)
    assert [(a, b, c, n) for a, b, c, _, n in rows] == theirs
    assert [row[3] for row in rows] == ["10.0M", "20.0M", " 1024K"[1:]]


def test_gpt_from_parted(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    subprocess.run(["parted", "-s", img, "mklabel", "gpt", "mkpart", "data7", "1MiB", "9MiB",
                    "mkpart", "x", "9MiB", "100%"], check=True)
    r = run("fdisk", "-l", img)
    assert re.search(r"^   1            2048           18431       8192K   0700  data7$", r.out, re.M), r.out
    assert re.search(r"^   2           18432          \d+ +\S+   0700  x$", r.out, re.M)


GPT_DAMAGE = [
    ("header crc", {"header_crc": 1}, ["warning: GPT header CRC is invalid", "using GPT"]),
    ("array crc", {"array_crc": 1}, ["warning: GPT array CRC is invalid", "using GPT"]),
    ("512 entries", {"entry_count": 512}, ["warning: unable to parse GPT disklabel", " ee EFI GPT"]),
    ("header size", {"header_size": 4096}, ["warning: unable to parse GPT disklabel"]),
    ("small header", {"header_size": 20}, ["warning: unable to parse GPT disklabel"]),
    ("entry size", {"entry_size": 64}, ["warning: unable to parse GPT disklabel"]),
    ("huge entry", {"entry_size": 8192}, ["warning: unable to parse GPT disklabel"]),
]


@pytest.mark.parametrize("name, fields, messages", GPT_DAMAGE, ids=[g[0] for g in GPT_DAMAGE])
def test_damaged_gpt(run, tmp_path, name, fields, messages):
    img = gpt_image(tmp_path / "disk")
    gpt_header_fix(img, **fields)
    r = run("fdisk", "-lu", img)
    assert r.status == 0, r.err
    for m in messages:
        assert m in r.out


def test_damaged_backup_header_does_not_matter(run, tmp_path):
    img = gpt_image(tmp_path / "disk")
    with open(img, "r+b") as f:
        f.seek(-512, 2)
        f.write(b"\xff" * 512)
    r = run("fdisk", "-l", img)
    assert "warning" not in r.out and "rootfs2" in r.out


def test_gpt_menu_and_w_changes_nothing(run, tmp_path):
    img = gpt_image(tmp_path / "disk")
    before = img.read_bytes()
    r = fdisk_script(run, img, "m\na\nw\n")
    assert r.status == 0
    assert "a: unknown command" in r.out
    menu = r.out.split("Command Action\n", 1)[1].split("\n\n", 1)[0]
    assert [line.split("\t")[0] for line in menu.splitlines()] == ["o", "p", "q", "s"]
    assert img.read_bytes() == before


# ---- sizes ----

def test_huge_sparse_images(run, tmp_path):
    img = sparse(tmp_path / "huge", (2 ** 32 - 1) * 512)
    sfdisk(img, "label: dos\nstart=2048,size=4294965000,type=83\n")
    r = run("fdisk", "-lu", img)
    assert "more than 2^32" not in r.err
    assert listed(r.out)[f"{img}1"][1:3] == (2048, 2048 + 4294965000 - 1)
    big = sparse(tmp_path / "bigger", 2 ** 32 * 512 + MiB)
    sfdisk(big, "label: dos\nstart=2048,size=10000,type=83\n")
    r = run("fdisk", "-lu", big)
    assert "device has more than 2^32 sectors, can't use all of them" in r.err
    assert listed(r.out)[f"{big}1"][1] == 2048
    tib = sparse(tmp_path / "tera", 3 << 40)
    subprocess.run(["sgdisk", "-n1:2048:+2600G", "-n2:0:0", tib], check=True, capture_output=True)
    r = run("fdisk", "-l", tib)
    assert f"Disk {tib}: 6442450944 sectors, 3072G\n" in r.out
    assert re.search(r"^   1            2048      5452597247       2600G   0700  $", r.out, re.M)


def losetup(loops, *args):
    r = run_process(["losetup", "-f", "--show", *map(str, args)])
    if r.status:
        pytest.skip(f"losetup failed: {r.err.strip()}")
    dev = r.out.strip()
    loops.append(dev)
    return dev


def test_4096_byte_sectors_on_a_loop_device(run, tmp_path, loops):
    img = sparse(tmp_path / "disk", 64 * MiB)
    dev = losetup(loops, "-b", "4096", img)
    sfdisk(dev, "label: dos\nstart=256,size=2048,type=83\nstart=4096,size=8192,type=5\n"
           "start=4352,size=1024,type=82\n")
    r = run("fdisk", "-lu", dev)
    assert r.status == 0, r.err
    assert "Note: sector size is 4096 (not 512)" in r.out
    assert "total 16384 sectors" in r.out
    rows = listed(r.out)
    for node, (start, size, ptype, _) in sfdisk_json(dev).items():
        name = node if node in rows else dev + node[len(dev):].lstrip("p")
        assert rows[name][1:5] == (start, start + size - 1, str(size * 4), int(ptype, 16))
    # The last sector offered is the disk's own, and a new partition lands in 4096-byte units.
    before = open(dev, "rb").read()
    r = fdisk_script(run, dev, "n\np\n4\n12352\n\nw\n", "-u", "-H", "255", "-S", "63")
    assert "Last sector or +size or +sizeM or +sizeK (12352-16383, default 16383)" in r.out, r.out
    after = open(dev, "rb").read()
    assert sfdisk_json(dev)[f"{dev}p4" if f"{dev}p4" in sfdisk_json(dev) else f"{dev}4"][:2] == (12352, 16383 - 12352 + 1)
    assert before[446:510] != after[446:510] and before[512:] == after[512:]


# ---- the answer reader ----

NUMBERS = [  # answer to "Last sector", size of partition 1 (start 63), shown messages
    ("", 131071 - 63 + 1, []),
    ("+100K", 201, []),
    ("+1M", 1954, []),
    ("+1m", 1954, []),
    ("+1k", 3, []),
    ("+2C", 2 * 16065 + 1, []),
    ("+0", 1, []),
    ("5000", 5000 - 63 + 1, []),
    ("  5000", 5000 - 63 + 1, []),
    ("-5", 131071 - 63 + 1, ["Value is out of range"]),
    ("+1G", 131071 - 63 + 1, ["Value is out of range"]),
    ("+4294972296", 131071 - 63 + 1, ["Value is out of range"]),
    ("+5000000M", 131071 - 63 + 1, ["Value is out of range"]),
    ("99999999999999999999999", 131071 - 63 + 1, ["Value is out of range"]),
    ("abc", 131071 - 63 + 1, []),
    ("+", 131071 - 63 + 1, ["Using default value 131071"]),
]


@pytest.mark.parametrize("answer, size, messages", NUMBERS, ids=[repr(n[0]) for n in NUMBERS])
def test_read_number(run, tmp_path, answer, size, messages):
    img = sparse(tmp_path / "disk", 64 * MiB)
    r = fdisk_script(run, img, f"n\np\n1\n\n{answer}\n\nw\n", "-u")
    assert r.status == 0, r.err
    assert "First sector (63-131071, default 63): Using default value 63\n" in r.out
    assert sfdisk_json(img)[f"{img}1"][:2] == (63, size)
    for m in messages:
        assert m in r.out


def test_first_cylinder_and_cylinder_sizes(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    r = fdisk_script(run, img, "n\np\n1\n2\n+2\nw\n")
    assert "First cylinder (1-8, default 1): " in r.out
    assert "Last cylinder or +size or +sizeM or +sizeK (2-8, default 8): " in r.out
    assert sfdisk_json(img)[f"{img}1"][:2] == (16065, 4 * 16065 - 16065)


def test_new_primary_extended_and_logicals(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    script = ("c\nn\np\n1\n\n+8M\nn\ne\n2\n\n\n"
              "n\nl\n\n+4M\nn\nl\n\n+4M\nn\nl\n\n\n"
              "n\nl\np\n3\nn\np\n3\n\n+1M\nw\n")
    r = fdisk_script(run, img, script, "-u")
    assert r.status == 0, r.out
    assert "DOS Compatibility flag is not set" in r.out
    assert "No free sectors available" in r.out
    t = sfdisk_json(img)
    assert t[f"{img}1"] == (1, 15626, "83", False)
    assert t[f"{img}2"] == (15627, 131072 - 15627, "5", False)
    assert t[f"{img}5"][:2] == (15628, 7814)
    assert t[f"{img}6"][:2] == (15628 + 7814 + 1, 7814)
    assert t[f"{img}7"][0] == 15628 + 2 * 7815
    assert t[f"{img}7"][0] + t[f"{img}7"][1] == 131072
    assert f"{img}3" not in t
    # The kernel's reader of the same table (partx) sees the same chain.
    p = subprocess.run(["partx", "-g", "-o", "NR,START,SECTORS", img], capture_output=True, text=True)
    assert [tuple(map(int, l.split())) for l in p.stdout.splitlines()] == [
        (1, 1, 15626), (2, 15627, 131072 - 15627), (5, 15628, 7814), (6, 15628 + 7815, 7814),
        (7, t[f"{img}7"][0], t[f"{img}7"][1])]


def test_sector_already_allocated_and_full_disk(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    sfdisk(img, "label: dos\nstart=2048,size=4096,type=83\n")
    r = fdisk_script(run, img, "n\np\n2\n3000\n\n\nw\n", "-u", "-H", "255", "-S", "63")
    assert "Sector 3000 is already allocated" in r.out
    assert sfdisk_json(img)[f"{img}2"][:2] == (63, 2048 - 63)
    full = sparse(tmp_path / "full", 64 * MiB)
    sfdisk(full, "label: dos\nstart=63,size=131009,type=83\n")
    r = fdisk_script(run, full, "n\np\n2\nq\n", "-u", "-H", "255", "-S", "63")
    assert "No free sectors available" in r.out
    r = fdisk_script(run, full, "n\ne\n2\nq\n", "-u", "-H", "255", "-S", "63")
    assert "No free sectors available" in r.out


def test_maximum_and_no_free_primary(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    sfdisk(img, "label: dos\nsize=8000\nsize=8000\nsize=8000\nsize=8000\n")
    r = fdisk_script(run, img, "n\nq\n", "-u")
    assert "You must delete some partition and add an extended partition first" in r.out
    # A chain cut at 60 slots takes no further logical partition.
    full = chain_image(tmp_path, {2048: ([entry(63, 100, 0x83), entry(0, 1000, 0x05)], True)})
    r = fdisk_script(run, full, "n\nl\nq\n", "-u")
    assert "Warning: deleting partitions after 60" in r.out
    assert "The maximum number of partitions has been created" in r.out


@pytest.mark.parametrize("number, left", [
    (5, [6, 7, 8]), (6, [5, 7, 8]), (8, [5, 6, 7]), (2, []),
])
def test_delete_at_each_place_of_a_chain(run, tmp_path, number, left):
    img = dos_with_logicals(tmp_path / "disk", logicals=4)
    before = sfdisk_json(img)
    r = fdisk_script(run, img, f"d\n{number}\nw\n", "-u")
    assert r.status == 0, r.out
    after = sfdisk_json(img)
    logicals = [v[:3] for k, v in sorted(after.items(), key=lambda kv: int(kv[0][len(str(img)):]))
                if int(k[len(str(img)):]) >= 5]
    assert logicals == [before[f"{img}{n}"][:3] for n in left]
    assert (f"{img}2" in after) == (number != 2)


def test_delete_only_logical_and_re_add(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    r = fdisk_script(run, img, "d\n5\nn\nl\n\n+1M\nw\n", "-u")
    assert r.status == 0, r.out
    assert sfdisk_json(img)[f"{img}5"][:2] == (10240 + 63, 1954)


def test_change_type(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    r = fdisk_script(run, img, "t\n1\nL\n5\nt\n1\nzz\n0\nt\n5\n82\nt\n2\n83\nw\n", "-u")
    assert r.status == 0
    assert " 8e Linux LVM " in r.out and "fd Linux raid autodetect" in r.out
    assert "You cannot change a partition into an extended one or vice versa" in r.out
    assert "Type 0 means free space to many systems" in r.out
    assert "Changed system type of partition 5 to 82 (Linux swap)" in r.out
    t = sfdisk_json(img)
    assert t[f"{img}5"][2] == "82" and t[f"{img}2"][2] == "5" and t[f"{img}1"][2] == "0"


def test_toggles_units_new_label_and_unknown(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    r = fdisk_script(run, img, "a\n1\na\n2\ni\nu\nu\nb\ns\nw\n")
    assert "WARNING: Partition 2 is an extended partition" in r.out
    assert "i: unknown command" in r.out
    assert "Changing display/entry units to sectors" in r.out
    assert "Changing display/entry units to cylinders" in r.out
    t = sfdisk_json(img)
    assert t[f"{img}1"][3] and t[f"{img}2"][3]
    with open(img, "r+b") as f:
        f.write(b"\xeb\x63BOOTCODE")
    r = fdisk_script(run, img, "o\nw\n")
    assert "Building a new DOS disklabel." in r.out
    assert sfdisk_json(img) == {}
    assert img.read_bytes()[:10] == b"\xeb\x63BOOTCODE"


def test_verify(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    sfdisk(img, "label: dos\nstart=63,size=16002,type=83\n")
    r = fdisk_script(run, img, "v\nq\n")
    assert f"{8 * 16065 - 16002 - 1} unallocated sectors" in r.out
    write_sector(img, 0, [entry(63, 20000, 0x83), entry(16065, 16065, 0x83)])
    r = fdisk_script(run, img, "v\nq\n")
    assert "Warning: partition 1 overlaps partition 2" in r.out


# ---- expert menu ----

def test_expert_geometry_and_raw_listing(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk", logicals=2)
    raw = img.read_bytes()
    r = fdisk_script(run, img, "x\nh\n16\ns\n32\nc\n300\np\ne\nd\nm\nr\np\nx\nq\n")
    assert r.status == 0, r.out
    assert "Warning: setting sector offset for DOS compatiblity" in r.out
    assert "Disk %s: 16 heads, 32 sectors, 300 cylinders" % img in r.out
    assert re.search(r"^ 5 00 +\d+ +\d+ +\d+ +\d+ +\d+ +\d+ +2048 +8192 83$", r.out, re.M)
    assert re.search(r"^ 5 00 +\d+ +\d+ +\d+ +\d+ +\d+ +\d+ +10240 +10240 05$", r.out, re.M)
    dump = r.out.split(f"Device: {img}\n", 1)[1]
    first = bytes(int(b, 16) for line in dump.split("\n\n")[0].splitlines() for b in line.split()[1:])
    assert first == raw[:512]
    ebr = bytes(int(b, 16) for line in dump.split("\n\n")[1].splitlines() for b in line.split()[1:])
    assert ebr == raw[10240 * 512:10241 * 512]
    assert "f\tfix partition order" in r.out
    assert "Units = cylinders of 512 * 512 = 262144 bytes" in r.out
    assert img.read_bytes() == raw


def test_expert_move_beginning_and_fix_order(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    sfdisk(img, "label: dos\nstart=40000,size=4096,type=83\nstart=2048,size=4096,type=7\n")
    r = fdisk_script(run, img, "x\nb\n1\n40100\ny\nf\nf\nw\n", "-u")
    assert r.status == 0, r.out
    assert "Ordering is already correct" in r.out and "Done." in r.out
    t = sfdisk_json(img)
    assert t[f"{img}1"][:3] == (2048, 4096, "7")
    assert t[f"{img}2"][:3] == (40100, 3996, "83")


def test_expert_fix_logical_order(run, tmp_path):
    img = sparse(tmp_path / "disk", 64 * MiB)
    write_sector(img, 0, [entry(2048, 100000, 0x05)])
    write_sector(img, 2048, [entry(40000, 1000, 0x83), entry(10000, 1000, 0x05)])
    write_sector(img, 12048, [entry(63, 1000, 0x82)])
    r = fdisk_script(run, img, "x\nf\nw\n", "-u")
    assert "Done." in r.out
    t = sfdisk_json(img)
    assert [t[f"{img}5"][:3], t[f"{img}6"][:3]] == [(12111, 1000, "82"), (42048, 1000, "83")]


# ---- data safety ----

def random_image(path, size):
    path.write_bytes(os.urandom(size))
    return path


@pytest.mark.parametrize("sector_size, options", [(512, []), (4096, ["-b", "4096"])])
def test_w_touches_only_table_bytes(run, tmp_path, sector_size, options):
    img = random_image(tmp_path / "disk", 16 * MiB)
    before = img.read_bytes()
    with open(img, "r+b") as f:
        f.seek(446)
        f.write(b"\0" * 64)
    zeroed = img.read_bytes()
    r = fdisk_script(run, img, "n\np\n1\n\n+1M\nn\ne\n2\n\n\nn\nl\n\n+1M\nn\nl\n\n+1M\nw\n",
                     "-u", *options)
    assert r.status == 0, r.out + r.err
    after = img.read_bytes()
    assert after[:446] == before[:446]
    assert after[510:512] == b"\x55\xaa"
    t = sfdisk_json(img) if sector_size == 512 else None
    ext = struct.unpack_from("<I", after, 446 + 16 + 8)[0]
    ebrs = [ext]
    second = struct.unpack_from("<I", after, ext * sector_size + 446 + 16 + 8)[0]
    ebrs.append(ext + second)
    allowed = {0} | set(ebrs)
    for s in range(len(after) // sector_size):
        a = after[s * sector_size:(s + 1) * sector_size]
        if s not in allowed:
            assert a == zeroed[s * sector_size:(s + 1) * sector_size], f"sector {s} changed"
    # Sector 0 keeps everything but its table: the whole sector was read and written back.
    assert after[512:sector_size] == before[512:sector_size]
    if t:
        assert len([k for k in t if int(k[len(str(img)):]) >= 5]) == 2


@pytest.mark.parametrize("script", ["n\np\n1\n\n\nq\n", "n\np\n1\n\n\nx\nq\n", "n\np\n1\n\n\n", "d\n1\n"])
def test_quit_and_end_of_input_leave_the_image(run, tmp_path, script):
    img = random_image(tmp_path / "disk", 8 * MiB)
    write_sector(img, 0, [entry(63, 2000, 0x83)])
    before = img.read_bytes()
    r = fdisk_script(run, img, script, "-u")
    assert r.status == 0
    assert img.read_bytes() == before


def test_read_only_loop_device_and_immutable_image_refuse_w(run, tmp_path, loops):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    before = img.read_bytes()
    dev = losetup(loops, "-r", img)
    r = fdisk_script(run, dev, "d\n5\nw\n", "-u")
    assert r.status == 1 and f"can't write to {dev}" in r.err
    assert img.read_bytes() == before
    if run_process(["chattr", "+i", img]).status:
        pytest.skip("this filesystem has no immutable flag")
    try:
        r = fdisk_script(run, img, "d\n5\nw\n", "-u")
        assert f"'{img}' is opened for read only" in r.out
        assert r.status == 1
    finally:
        run_process(["chattr", "-i", img])
    assert img.read_bytes() == before


@pytest.mark.parametrize("partscan", [True, False])
def test_w_on_a_loop_device(run, tmp_path, loops, partscan):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    dev = losetup(loops, *(["-P"] if partscan else []), img)
    r = fdisk_script(run, dev, "n\nl\n\n+1M\nw\n", "-u")
    assert "The partition table has been altered." in r.out
    assert "Calling ioctl() to re-read partition table" in r.out
    if partscan:
        assert r.status == 0, r.err
    else:
        assert r.status == 1 and "WARNING: rereading partition table failed" in r.err
    assert len([k for k in sfdisk_json(img) if int(k[len(str(img)):]) >= 5]) == 2


def test_plain_file_w_needs_no_reread(run, tmp_path):
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    r = fdisk_script(run, img, "w\n")
    assert r.status == 0 and "The partition table has been altered." in r.out
    assert "Calling ioctl" not in r.out


def test_usage_errors(run, tmp_path):
    img = sparse(tmp_path / "disk", 8 * MiB)
    for args in (["-b", "1000", img], ["-b", "256", img], [], [img, img]):
        r = run("fdisk", *args)
        assert r.status == 1 and "Usage" in r.err + r.out
    r = fdisk_script(run, tmp_path / "nothing", "q\n")
    assert r.status == 1 and "can't open" in r.err
    r = fdisk_script(run, img, "q\n")
    assert "Device contains neither a valid DOS partition table, nor Sun, SGI, OSF or GPT disklabel" in r.out


# ---- on a terminal ----

def test_on_a_terminal_prompt_edit_and_ctrl_d(pty_term, tmp_path):
    from ptyterm import keys
    img = dos_with_logicals(tmp_path / "disk", logicals=1)
    before = img.read_bytes()
    term = pty_term([str(KORVANE), "fdisk", "-u", str(img)], results=False)
    term.expect("Command (m for help): ")
    # "vp", Left, Backspace: the v goes, p prints the table.
    term.send(keys("v", "p", "left", "bs", "enter"))
    term.expect(f"{img}5 ")
    assert "unallocated sectors" not in term.before.decode()
    term.expect("Command (m for help): ")
    term.send(keys("d", "enter"))
    term.expect("Partition number (1-5): ")
    term.send(keys("5", "enter"))
    term.expect("Command (m for help): ")
    term.send(keys("ctrl-d"))
    status, _ = term.finish()
    assert status == 0
    assert img.read_bytes() == before


PLACEMENT = {  # scripts whose dialogue util-linux fdisk -c=dos shares, no size suffixes
    "cylinders": ([], ["-u=cylinders"], "n\np\n1\n\n3\nn\ne\n2\n\n\nn\nl\n\n5\nn\nl\n\n\nw\n"),
    "sectors": (["-u"], ["-u=sectors"],
                "n\np\n1\n\n20000\nn\ne\n2\n\n100000\nn\nl\n\n30000\nn\nl\n\n40000\nn\nl\n\n\n"
                "n\np\n3\n\n\nw\n"),
}


@pytest.mark.parametrize("units", sorted(PLACEMENT))
def test_placement_agrees_with_util_linux_dos_mode(run, tmp_path, units):
    ours_opts, their_opts, script = PLACEMENT[units]
    mine, theirs = sparse(tmp_path / "mine", 64 * MiB), sparse(tmp_path / "theirs", 64 * MiB)
    assert fdisk_script(run, mine, script, *ours_opts).status == 0
    r = run_process(["fdisk", "-c=dos", *their_opts, theirs], stdin=script)
    assert r.status == 0, r.err
    strip = lambda t, img: {k[len(str(img)):]: v for k, v in t.items()}  # noqa: E731
    assert strip(sfdisk_json(mine), mine) == strip(sfdisk_json(theirs), theirs)
    assert len(sfdisk_json(mine)) >= 4


@pytest.mark.parametrize("typed, then, start", [
    (30730, "30783", 30783),   # its EBR would fall into partition 6
    (20543, "20600", 20600),   # its EBR would be partition 6's EBR at 20480
])
def test_a_new_logical_keeps_its_ebr_off_others(run, tmp_path, typed, then, start):
    img = dos_with_logicals(tmp_path / "disk", logicals=2)
    with open(img, "r+b") as f:
        f.seek(22528 * 512)
        f.write(os.urandom(8192 * 512))
    before = img.read_bytes()
    r = fdisk_script(run, img, f"n\nl\n{typed}\n{then}\n+100\nw\n", "-u", "-H", "255", "-S", "63")
    assert r.status == 0, r.out
    assert f"Sector {typed} is already allocated" in r.out
    after = img.read_bytes()
    assert after[22528 * 512:30720 * 512] == before[22528 * 512:30720 * 512]
    t = sfdisk_json(img)
    assert t[f"{img}6"][:2] == (22528, 8192)
    assert t[f"{img}7"][:2] == (start, 101)
    changed = {i // 512 for i in range(0, len(after), 512) if after[i:i + 512] != before[i:i + 512]}
    # The new EBR and the link in the EBR before it, nothing else.
    assert changed == {start - 63, 20480}


def test_gpt_with_4096_byte_sectors(run, tmp_path, loops):
    img = sparse(tmp_path / "disk", 64 * MiB)
    dev = losetup(loops, "-b", "4096", img)
    r = run_process(["sgdisk", "-n1:256:+4M", "-c1:esp", dev])
    assert r.status == 0, r.err
    r = run("fdisk", "-l", dev)
    assert r.status == 0, r.err
    assert f"Disk {dev}: 16384 sectors, 64.0M\n" in r.out
    assert "Logical sector size: 4096\n" in r.out
    assert re.search(r"^   1             256            1279       4096K   0700  esp$", r.out, re.M), r.out


@pytest.mark.parametrize("depth", [1, 3, 12])
def test_long_device_paths_keep_whole_partition_names(run, tmp_path, depth):
    deep = tmp_path.joinpath(*["d" * 100] * depth)
    deep.mkdir(parents=True)
    img = chain_image(deep, DAMAGED[0][1])
    r = run("fdisk", "-lu", img, timeout=30)
    assert r.status == 0, r.err
    assert sorted(listed(r.out)) == sorted(f"{img}{n}" for n in [1, *range(5, 61)])
