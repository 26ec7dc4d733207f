"""The virtual-console tools on this machine, where no console may change: operands, and fonts,
keymaps and key codes read and judged before the console is opened. They run as an ordinary user
without a controlling terminal, so a good input ends at "can't open console" (and nothing on the
machine's own console could ever change). The consoles themselves are tested in the qemu guest."""
import random

import pytest

from consolefonts import bkeymap, glyphs, psf1, psf2
from kvtest import KORVANE, as_ordinary_user, run_process

NO_CONSOLE = "can't open console"


def run_without_console(args, stdin=b""):
    return run_process(as_ordinary_user(["setsid", "-w", KORVANE, *args]), stdin=stdin)


def expect_failure(r, applet, message):
    assert r.status == 1, r.err
    assert r.err == f"{applet}: {message}\n"
    assert r.out == ""


def table_lists(count, value=lambda g: [0x20 + g]):
    return [value(g) for g in range(count)]


GOOD_FONTS = [
    ("raw 8x16", bytes(glyphs(256, 16))),
    ("raw 8x1", bytes(glyphs(256, 1))),
    ("raw 8x32", bytes(glyphs(256, 32))),
    ("psf1", psf1()),
    ("psf1 512", psf1(mode=1, height=14)),
    ("psf1 table", psf1(mode=2, table=table_lists(256))),
    ("psf1 table, empty lists", psf1(mode=2, table=[[]] * 256)),
    ("psf2", psf2()),
    ("psf2 12x22", psf2(width=12, height=22)),
    ("psf2 32x32", psf2(width=32, height=32, count=8)),
    ("psf2 long header", psf2(header=48)),
    ("psf2 utf-8 table", psf2(table=[[chr(0x20 + g).encode(), "é".encode(), "€".encode(), "𝄞".encode()]
                                     for g in range(256)])),
    ("9780 bytes", b"\0" * 40 + glyphs(256, 16) + b"\x55" * (9780 - 40 - 4096)),
]


@pytest.mark.parametrize("font", [f for _, f in GOOD_FONTS], ids=[n for n, _ in GOOD_FONTS])
def test_loadfont_good_fonts_pass_the_reader(font):
    expect_failure(run_without_console(["loadfont"], font), "loadfont", NO_CONSOLE)


BAD_LENGTH = "input file: bad length"
UNSUPPORTED = "input file: bad length or unsupported font type"
BAD_FONTS = [
    ("empty", b"", "bad character size 0x8"),
    ("4097 bytes", b"\1" * 4097, UNSUPPORTED),
    ("raw height 33", glyphs(256, 33), "bad character size 33x8"),
    ("psf1 header only", bytes([0x36, 0x04, 0, 16]), BAD_LENGTH),
    ("psf1 truncated", psf1()[:-1], BAD_LENGTH),
    ("psf1 trailing bytes", psf1() + b"x", BAD_LENGTH),
    ("psf1 mode 6", psf1(mode=6), "unsupported psf file mode"),
    ("psf1 height 0", psf1(height=0), "bad character size 0x8"),
    ("psf1 height 33", psf1(height=33), "bad character size 33x8"),
    ("psf1 table cut short", psf1(mode=2, table=table_lists(255)), BAD_LENGTH),
    ("psf1 table odd byte", psf1(mode=2, table=table_lists(255)) + b"\x41", BAD_LENGTH),
    ("psf2 version 1", psf2(version=1), "unsupported psf file version"),
    ("psf2 header 31", psf2(header=31), BAD_LENGTH),
    ("psf2 header past the end", psf2()[:32].replace(b"\x20\0\0\0", b"\x00\x10\0\0", 1), BAD_LENGTH),
    ("psf2 no glyphs", psf2(count=0), BAD_LENGTH),
    ("psf2 513 glyphs", psf2(count=513, width=4, height=4), BAD_LENGTH),
    ("psf2 huge count", psf2(count=0xFFFFFFFF, data=b""), BAD_LENGTH),
    ("psf2 huge glyphs", psf2(count=256, charsize=0xFFFFFFFF, data=b""), BAD_LENGTH),
    ("psf2 truncated", psf2()[:-1], BAD_LENGTH),
    ("psf2 trailing bytes", psf2() + b"x", BAD_LENGTH),
    ("psf2 glyph size", psf2(charsize=15, data=glyphs(256, 15)), "bad character size 16x8"),
    ("psf2 width 33", psf2(width=33, height=2, count=2), "bad character size 2x33"),
    ("psf2 width 0", psf2(width=0, height=16, count=2, charsize=0), "bad character size 16x0"),
    ("psf2 sequences", psf2(table=[[b"\xfe"]] + [[]] * 255), "unicode sequences not implemented"),
    ("psf2 continuation as lead", psf2(table=[[b"\x80"]] + [[]] * 255), "illegal UTF-8 character"),
    ("psf2 missing continuation", psf2(table=[[b"\xc3A"]] + [[]] * 255), "illegal UTF-8 character"),
    ("psf2 utf-8 at the end", psf2(table=[[]] * 256)[:-1] + b"\xe2\x82", "illegal UTF-8 character"),
    ("psf2 table cut short", psf2(table=[[b"A"]] * 255), BAD_LENGTH),
]


@pytest.mark.parametrize("font,message", [(f, m) for _, f, m in BAD_FONTS], ids=[n for n, _, _ in BAD_FONTS])
def test_loadfont_refuses_bad_fonts(font, message):
    expect_failure(run_without_console(["loadfont"], font), "loadfont", message)


def test_loadfont_reads_at_most_32_kib():
    # 128 lines of 256 glyphs once cut at 32768 bytes, whatever follows.
    expect_failure(run_without_console(["loadfont"], b"\1" * 40000), "loadfont", "bad character size 128x8")


def test_random_fonts_are_refused_with_a_message():
    rng = random.Random(42)
    for n in range(60):
        head = rng.choice([b"", b"\x36\x04", b"\x72\xb5\x4a\x86"])
        blob = head + rng.randbytes(rng.randrange(0, 3000))
        if len(blob) % 256 == 0:
            blob += b"\0"
        r = run_without_console(["loadfont"], blob)
        assert r.status == 1 and r.err.startswith("loadfont: ") and r.err.count("\n") == 1, (n, r.err)


def full_keymap():
    return bkeymap({t: [(t << 8 | k) for k in range(128)] for t in (0, 1, 2, 4, 5, 6, 8, 9, 10, 12)})


@pytest.mark.parametrize("data,message", [
    (b"", "short read"),
    (b"bkeym", "short read"),
    (b"bkeymaq" + b"\0" * 256, "not a valid binary keymap"),
    (b"BKEYMAP" + b"\0" * 256, "not a valid binary keymap"),
    (b"bkeymap" + b"\0" * 255, "short read"),
    (full_keymap()[:-1], "short read"),
    (full_keymap()[:7 + 256 + 256 * 5], "short read"),
    (full_keymap(), NO_CONSOLE),
    (full_keymap() + b"trailing", NO_CONSOLE),
    (bkeymap({}), NO_CONSOLE),
    (bkeymap({255: list(range(128))}), NO_CONSOLE),
], ids=["empty", "short magic", "wrong magic", "upper case", "short flags", "last byte missing",
        "tables missing", "whole", "trailing bytes", "no tables", "last table"])
def test_loadkmap_reads_the_whole_map_first(data, message):
    expect_failure(run_without_console(["loadkmap"], data), "loadkmap", message)


def test_random_keymaps_are_refused_with_a_message():
    rng = random.Random(7)
    for n in range(30):
        blob = rng.choice([b"", b"bkeymap"]) + rng.randbytes(rng.randrange(0, 2000))
        r = run_without_console(["loadkmap"], blob)
        assert r.status == 1 and r.err in ("loadkmap: short read\n", "loadkmap: not a valid binary keymap\n",
                                           f"loadkmap: {NO_CONSOLE}\n"), (n, r.err)


USAGE = "Usage:"
OPERANDS = [
    (["chvt"], USAGE),
    (["chvt", "1", "2"], USAGE),
    (["chvt", "0"], "chvt: number 0 is not in 1..63 range"),
    (["chvt", "64"], "chvt: number 64 is not in 1..63 range"),
    (["chvt", "2x"], "chvt: invalid number '2x'"),
    (["chvt", "2"], f"chvt: {NO_CONSOLE}"),
    (["fgconsole"], f"fgconsole: {NO_CONSOLE}"),
    (["deallocvt", "1", "2"], USAGE),
    (["deallocvt", "64"], "deallocvt: number 64 is not in 1..63 range"),
    (["deallocvt"], f"deallocvt: {NO_CONSOLE}"),
    (["openvt", "-c", "0"], "openvt: number 0 is not in 1..63 range"),
    (["openvt", "-c", "64", "true"], "openvt: number 64 is not in 1..63 range"),
    (["openvt", "true"], "openvt: can't find open VT"),
    (["dumpkmap", "x"], USAGE),
    (["dumpkmap"], f"dumpkmap: {NO_CONSOLE}"),
    (["loadkmap", "x"], USAGE),
    (["loadfont", "x"], USAGE),
    (["setkeycodes"], USAGE),
    (["setkeycodes", "e001"], USAGE),
    (["setkeycodes", "1", "2", "3"], USAGE),
    (["setkeycodes", "e080", "1"], "setkeycodes: number e080 is not in 0..57471 range"),
    (["setkeycodes", "xyz", "1"], "setkeycodes: invalid number 'xyz'"),
    (["setkeycodes", "e001", "256"], "setkeycodes: number 256 is not in 0..255 range"),
    # the last pair is wrong: the first is never set
    (["setkeycodes", "e001", "130", "1", "-1"], "setkeycodes: invalid number '-1'"),
    (["setkeycodes", "e001", "130", "e07f", "255"], f"setkeycodes: {NO_CONSOLE}"),
    (["setconsole", "a", "b"], USAGE),
    (["setlogcons", "1", "2"], USAGE),
    (["setlogcons", "64"], "setlogcons: number 64 is not in 0..63 range"),
]


@pytest.mark.parametrize("args,message", OPERANDS, ids=[" ".join(a) for a, _ in OPERANDS])
def test_operands_are_checked_before_the_console(args, message):
    r = run_without_console(args)
    assert r.status == 1 and r.out == ""
    assert (message in r.err) if message == USAGE else r.err == message + "\n"


def test_setconsole_and_setlogcons_report_their_device(tmp_path):
    missing = tmp_path / "no-such-tty"
    r = run_process([KORVANE, "setconsole", missing])
    assert r.status == 1 and r.err.startswith(f"setconsole: can't open '{missing}'")
    # A device that is no terminal: the redirection itself is refused.
    r = run_process([KORVANE, "setconsole", "/dev/null"])
    assert r.status == 1 and r.err.startswith("setconsole: TIOCCONS: ")
    r = run_without_console(["setlogcons", "3"])
    assert r.status == 1 and r.err.startswith("setlogcons: can't open '/dev/tty1'")
