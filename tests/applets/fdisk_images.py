"""Disk images for the fdisk tests: tables made by sfdisk and sgdisk, and by hand."""
import json
import struct
import subprocess
import zlib
from pathlib import Path

MiB = 1 << 20


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return Path(path)


def sfdisk(path, script, sector_size=None):
    argv = ["sfdisk", "-q", "--no-reread", "--no-tell-kernel"]
    if sector_size:
        argv += ["--sector-size", str(sector_size)]
    r = subprocess.run(argv + [str(path)], input=script.encode(), capture_output=True)
    assert r.returncode == 0, r.stderr.decode()


def sfdisk_json(path):
    """The partitions as sfdisk reads them: {node: (start, size, type, bootable)}."""
    r = subprocess.run(["sfdisk", "--json", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    table = json.loads(r.stdout)["partitiontable"]
    return {p["node"]: (p["start"], p["size"], p["type"], bool(p.get("bootable")))
            for p in table.get("partitions", [])}


def entry(start, size, ptype, boot=0, chs_end=(0xFE, 0xFF, 0xFF)):
    head, sector, cyl = chs_end
    return struct.pack("<B3sB3sII", boot, b"\0\0\0", ptype, bytes([head, sector, cyl]), start, size)


def write_sector(path, sector, entries, signature=True, sector_size=512):
    """Writes a table sector: four entries at 446, the signature at 510."""
    with open(path, "r+b") as f:
        f.seek(sector * sector_size + 446)
        f.write(b"".join(entries).ljust(64, b"\0"))
        f.seek(sector * sector_size + 510)
        f.write(b"\x55\xaa" if signature else b"\0\0")


def gpt_header_fix(path, sector_size=512, **fields):
    """Rewrites fields of the primary GPT header (entry_count, entry_size, header_size,
    header_crc, array_crc) and, unless given, recomputes the header CRC."""
    with open(path, "r+b") as f:
        f.seek(sector_size)
        h = bytearray(f.read(sector_size))
        if "entry_count" in fields:
            struct.pack_into("<I", h, 80, fields["entry_count"])
        if "entry_size" in fields:
            struct.pack_into("<I", h, 84, fields["entry_size"])
        if "header_size" in fields:
            struct.pack_into("<I", h, 12, fields["header_size"])
        if "array_crc" in fields:
            struct.pack_into("<I", h, 88, fields["array_crc"])
        if "header_crc" in fields:
            struct.pack_into("<I", h, 16, fields["header_crc"])
        else:
            size = struct.unpack_from("<I", h, 12)[0]
            struct.pack_into("<I", h, 16, 0)
            struct.pack_into("<I", h, 16, zlib.crc32(bytes(h[:min(size, sector_size)])))
        f.seek(sector_size)
        f.write(h)


def dos_with_logicals(path, size=64 * MiB, logicals=3):
    """Primary 1, an extended 2 and `logicals` logical partitions of 4 MiB each."""
    sparse(path, size)
    lines = ["label: dos", "start=2048, size=8192, type=83",
             f"start=10240, size={(size >> 9) - 10240}, type=5"]
    lines += [f"start={12288 + i * 10240}, size=8192, type=83" for i in range(logicals)]
    sfdisk(path, "\n".join(lines) + "\n")
    return Path(path)


def gpt_image(path, size=100 * MiB):
    sparse(path, size)
    r = subprocess.run(["sgdisk", "-n1:2048:+10M", "-c1:boot", "-n2:0:+20M", "-c2:rootfs2",
                        "-n3:0:+1M", str(path)], capture_output=True)
    assert r.returncode == 0, r.stderr.decode()
    return Path(path)
