"""Volume images for the identification tests: made by the distribution's mkfs tools where they
exist, by hand (struct) for the formats no tool of this machine writes, and hostile variants."""
import fcntl
import os
import shutil
import struct
import subprocess
import uuid as uuidlib
from pathlib import Path

from kvtest import run_process

CACHE = Path(os.environ.get("KORVANE_CACHE", Path.home() / ".cache" / "korvane"))

# mkntfs and mkfs.ocfs2 come from packages that must not be installed here (ntfs-3g replaces
# libfuse 2, ocfs2-tools starts services): they are downloaded and unpacked into the cache.
UNPACKED_PACKAGES = ["ntfs-3g", "libntfs-3g89", "ocfs2-tools", "libcmap4", "libdlm3",
                     "libcorosync-common4", "libqb100"]


def unpacked_tools():
    """The root of the unpacked packages, or None when they cannot be had."""
    root = CACHE / "mkfs-tools"
    done = root / ".unpacked"
    root.mkdir(parents=True, exist_ok=True)
    with open(root / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not done.exists():
            download = root / "download"
            shutil.rmtree(download, ignore_errors=True)
            download.mkdir()
            r = run_process(["apt-get", "download", *UNPACKED_PACKAGES], cwd=download, timeout=300)
            if r.status:
                return None
            for deb in sorted(download.glob("*.deb")):
                if run_process(["dpkg-deb", "-x", deb, root], timeout=120).status:
                    return None
            shutil.rmtree(download, ignore_errors=True)
            done.touch()
    return root


def run_unpacked(tool, *args):
    root = unpacked_tools()
    if root is None:
        return None
    libs = ":".join(str(root / d) for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"))
    return run_process([root / "sbin" / tool, *args], env={"LD_LIBRARY_PATH": libs}, timeout=120)


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def mkfs(path, size, *argv):
    """Makes an image of size bytes with argv (the image path appended); a missing tool or a
    failure returns the reason."""
    if size:
        sparse(path, size)
    if not shutil.which(argv[0]):
        return f"{argv[0]} is not installed"
    r = run_process([*argv, path], timeout=120)
    return None if r.status == 0 else f"{argv[0]} failed: {r.err.strip()}"


def put(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def utf16be(text):
    return text.encode("utf-16-be")


# Hand-made formats.

def make_raid090(path, set_uuid):
    """A 0.90 md superblock at the last 64 KiB boundary but one: its UUID is the 4 bytes at +20
    and the 12 at +52, as stored."""
    size = 1 << 20
    sparse(path, size)
    sb = bytearray(4096)
    struct.pack_into("<III", sb, 0, 0xa92b4efc, 0, 90)
    sb[20:24] = set_uuid[:4]
    sb[52:64] = set_uuid[4:]
    put(path, (size & ~0xFFFF) - 0x10000, sb)


def make_sysv(path, label, block=1024, swapped=False):
    sparse(path, 64 << 10)
    sb = bytearray(512)
    sb[440:446] = label.encode().ljust(6, b"\0")
    struct.pack_into(">I" if swapped else "<I", sb, 504, 0xfd187e20)
    put(path, block, sb)


def make_xenix(path, label, block=512):
    sparse(path, 64 << 10)
    put(path, block + 656, label.encode().ljust(6, b"\0"))
    put(path, block + 1040, struct.pack("<I", 0x002b5544))


def hfsplus_header(volume_id, block_size, catalog_start, catalog_blocks):
    h = bytearray(512)
    h[0:2] = b"H+"
    struct.pack_into(">H", h, 2, 4)
    struct.pack_into(">I", h, 40, block_size)
    h[104:112] = volume_id
    struct.pack_into(">II", h, 288, catalog_start, catalog_blocks)
    return h


def put_catalog(path, base, block_size, catalog_start, name, node_size=4096, leaf=1,
                name_units=None):
    """The catalog B-tree's header node and its first leaf, whose first record is the root
    folder's thread holding the volume name."""
    header = bytearray(node_size)
    header[8] = 1  # header node
    struct.pack_into(">IIIH", header, 20, 1, leaf, leaf, node_size)
    put(path, base + catalog_start * block_size, header)
    node = bytearray(node_size)
    node[8] = 0xFF
    struct.pack_into(">H", node, 10, 1)
    encoded = utf16be(name)
    struct.pack_into(">HIH", node, 14, 6 + len(encoded), 1,
                     len(name) if name_units is None else name_units)
    node[22:22 + len(encoded)] = encoded
    put(path, base + catalog_start * block_size + leaf * node_size, node)


def make_hfsplus(path, name, volume_id, block_size=4096, node_size=4096):
    sparse(path, 1 << 20)
    put(path, 1024, hfsplus_header(volume_id, block_size, 4, 16))
    put_catalog(path, 0, max(block_size, 512), 4, name, node_size=max(node_size, 512))


def make_hfs_wrapper(path, name, volume_id):
    """An HFS master directory block whose embedded HFS+ volume starts at
    drAlBlSt * 512 + drAlBlkSiz * embed start block."""
    sparse(path, 2 << 20)
    mdb = bytearray(512)
    mdb[0:2] = b"BD"
    struct.pack_into(">I", mdb, 20, 4096)   # allocation block size
    struct.pack_into(">H", mdb, 28, 4)      # first allocation block, in 512-byte sectors
    mdb[36] = 7
    mdb[37:44] = b"Wrapper"
    mdb[124:126] = b"H+"
    struct.pack_into(">HH", mdb, 126, 3, 200)
    put(path, 1024, mdb)
    embedded = 4 * 512 + 4096 * 3
    put(path, embedded + 1024, hfsplus_header(volume_id, 4096, 4, 16))
    put_catalog(path, embedded, 4096, 4, name)


def make_old_swap(path):
    sparse(path, 64 << 10)
    put(path, 4096 - 10, b"SWAP-SPACE")


def fat_boot_sector(fat32=False):
    """A FAT boot sector with its signature; fields left for the caller to set."""
    b = bytearray(512)
    b[0:3] = b"\xeb\x3c\x90"
    struct.pack_into("<HBHBHHBHHH", b, 11, 512, 1, 1, 2, 16, 2048, 0xF8, 1, 32, 2)
    if fat32:
        b[82:90] = b"FAT32   "
    else:
        b[54:62] = b"FAT16   "
    b[510:512] = b"\x55\xaa"
    return b


def random_label(prefix):
    return prefix + uuidlib.uuid4().hex[:8]


def losetup_read_only(image):
    r = subprocess.run(["losetup", "-f", "--show", "-r", str(image)], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None
