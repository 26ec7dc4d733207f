"""Pieces of the XZ format that the tests take apart and put together."""


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7f | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def read_varint(data, p):
    """(value, offset after it)"""
    value = shift = 0
    while True:
        b = data[p]
        p += 1
        value |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            return value, p
