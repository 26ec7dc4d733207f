"""Console font and keymap files built byte by byte, for the host tests and the guest's."""
import struct


def glyphs(count, size, seed=1):
    """count glyphs of size bytes, each different, none all zero."""
    return bytes((seed * 7 + g * 31 + i * 13 + 1) & 0xFF or 1 for g in range(count) for i in range(size))


def psf1(height=16, mode=0, table=None, data=None):
    """table: one list of 16-bit values per glyph (the 0xFFFF ends are added)."""
    count = 512 if mode & 1 else 256
    body = bytes([0x36, 0x04, mode, height]) + (data if data is not None else glyphs(count, height))
    if table is not None:
        body += b"".join(struct.pack(f"<{len(v)}H", *v) + b"\xff\xff" for v in table)
    return body


def psf2(width=8, height=16, count=256, version=0, header=32, charsize=None, table=None, data=None,
         flags=None):
    """table: one list of UTF-8 byte strings per glyph (the 0xFF ends are added)."""
    charsize = height * ((width + 7) // 8) if charsize is None else charsize
    flags = (1 if table is not None else 0) if flags is None else flags
    head = struct.pack("<8I", 0x864ab572, version, header, flags, count, charsize, height, width)
    body = head + b"\0" * max(header - 32, 0)
    body += data if data is not None else glyphs(count, charsize, seed=3)
    if table is not None:
        body += b"".join(b"".join(v) + b"\xff" for v in table)
    return body


def bkeymap(tables):
    """tables: {table number: 128 16-bit values}."""
    flags = bytes(1 if t in tables else 0 for t in range(256))
    return b"bkeymap" + flags + b"".join(struct.pack("<128H", *tables[t]) for t in sorted(tables))
