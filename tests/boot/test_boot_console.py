"""The console and device tools on a real kernel, in one boot: virtual terminals switched,
opened and freed (against kbd's own chvt, fgconsole, openvt, deallocvt), fonts loaded and read
back with KDFONTOP and GIO_UNIMAP (against kbd's setfont), keymaps dumped and loaded (against
kbd's loadkeys -b), key codes, the kernel-message console, console redirection onto a pty;
devmem on the BIOS area and the VGA text memory, eject on an IDE CD-ROM, watchdog on softdog,
dmesg -c and -n, readprofile with /proc/kallsyms. A small static helper (console_probe.c) reads
the state back; results go to the second serial port."""
import re
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import qemu
from consolefonts import glyphs, psf1, psf2
from qemu import kernel, section, steps  # noqa: F401 (the fixture)

MODULES = ["scsi_common", "scsi_mod", "cdrom", "sr_mod", "libata", "ata_piix", "watchdog", "softdog"]
KBD = ["chvt", "fgconsole", "deallocvt", "openvt", "setfont", "loadkeys", "setkeycodes", "setlogcons"]

TEST_MAP = """\
keymaps 0-2,4-6,8-10,12
keycode 16 = q Q
keycode 17 = w W at
keycode 30 = a A
\talt keycode 30 = Meta_a
\tcontrol keycode 30 = Control_a
keycode 57 = space
keycode 59 = F1 F11 Console_13
"""

# Fonts the guest loads: name, file, what the kernel should hold afterwards (None: unchanged).
def unicode_psf1(mode):
    count = 512 if mode & 1 else 256
    return psf1(height=16, mode=mode, table=[[0x100 + g] + ([0x2000 + g] if g % 3 == 0 else [])
                                             for g in range(count)])


def unicode_psf2():
    chars = [[chr(0x400 + g).encode(), chr(0x2500 + g).encode()] if g % 2 else [chr(0x21 + g).encode()]
             for g in range(256)]
    return psf2(width=8, height=14, table=chars)


FONTS = {
    "raw16": glyphs(256, 16, seed=5),
    "raw8": glyphs(256, 8, seed=6),
    "psf1": psf1(height=14),
    "psf1-table": unicode_psf1(2),
    "psf1-512": unicode_psf1(3),
    "psf2": psf2(width=8, height=16),
    "psf2-table": unicode_psf2(),
    "three": b"\0" * 40 + glyphs(256, 16, seed=9) + glyphs(9780 - 4136, 1, seed=2),
    "bad-size": psf2(charsize=15, data=glyphs(256, 15)),
    "wide": psf2(width=12, height=16),
}
# 8 columns only on the VGA text console: the kernel refuses the wide one
KBD_FONTS = ["raw16", "raw8", "psf1", "psf1-table", "psf1-512", "psf2", "psf2-table", "wide"]


def fnv(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def font_state(count, height, data, start, size):
    """The probe's line for a font of 8-column glyphs as the kernel holds it (32 rows a glyph)."""
    slots = b"".join(data[start + g * size:start + (g + 1) * size].ljust(32, b"\0") for g in range(count))
    return f"font 8x{height} {count} {fnv(slots):08x}"


def unimap_state(pairs):
    blob = b"".join(struct.pack("<HH", u, g) for u, g in sorted(pairs))
    return f"unimap {len(pairs)} {fnv(blob):08x}"


EXPECTED_FONT = {
    "raw16": font_state(256, 16, FONTS["raw16"], 0, 16),
    "raw8": font_state(256, 8, FONTS["raw8"], 0, 8),
    "psf1": font_state(256, 14, FONTS["psf1"], 4, 14),
    "psf1-table": font_state(256, 16, FONTS["psf1-table"], 4, 16),
    "psf1-512": font_state(512, 16, FONTS["psf1-512"], 4, 16),
    "psf2": font_state(256, 16, FONTS["psf2"], 32, 16),
    "psf2-table": font_state(256, 14, FONTS["psf2-table"], 32, 14),
    "three": font_state(256, 16, FONTS["three"], 40, 16),
}
EXPECTED_UNIMAP = {
    "psf1-table": unimap_state([(0x100 + g, g) for g in range(256)] + [(0x2000 + g, g) for g in range(0, 256, 3)]),
    "psf1-512": unimap_state([(0x100 + g, g) for g in range(512)] + [(0x2000 + g, g) for g in range(0, 512, 3)]),
    "psf2-table": unimap_state([(0x400 + g, g) for g in range(1, 256, 2)] + [(0x2500 + g, g) for g in range(1, 256, 2)]
                               + [(0x21 + g, g) for g in range(0, 256, 2)]),
}

INIT = r"""#!/bin/sh
export PATH=/sbin:/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
exec >/dev/ttyS1 2>&1
r() { echo "== $*"; "$@"; echo "rc $?"; }
wait_for() { n=0; while [ ! -e "$1" ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done; }
P=/bin/console_probe
K=/kbd

echo "== vt"
r fgconsole
r $K/fgconsole
r chvt 3
r $K/fgconsole
r fgconsole
r $K/chvt 2
r fgconsole
r chvt 1
r openvt -c 5 -w -- sh -c 'tty > /tmp/o5; cut -d" " -f1,6,7 /proc/$$/stat >> /tmp/o5'
echo "o5 $(cat /tmp/o5 | tr '\n' ' ')"
echo "o5 pid-check $(cut -d' ' -f1 /tmp/o5 | tail -1)"
$P alloc 5
r deallocvt 5
$P alloc 5
r $K/openvt -c 6 -w -- sh -c 'tty > /tmp/o6; cut -d" " -f1,6,7 /proc/$$/stat >> /tmp/o6'
echo "o6 $(cat /tmp/o6 | tr '\n' ' ')"
r $K/deallocvt 6
$P alloc 6
r openvt -w -- true
r openvt -w -- sh -c 'tty > /tmp/free' </dev/tty1
r $K/openvt -w -- sh -c 'tty > /tmp/kfree' </dev/tty1
echo "free $(cat /tmp/free) kbd $(cat /tmp/kfree)"
r openvt -c 7 -s -w -- sh -c 'fgconsole > /tmp/s7'
echo "s7 $(cat /tmp/s7)"
r fgconsole
$P alloc 7
mkfifo /tmp/f8
r openvt -c 8 -- sh -c 'read x < /tmp/f8; echo "$x" > /tmp/o8'
echo "o8 before $(cat /tmp/o8 2>&1)"
echo go > /tmp/f8
wait_for /tmp/o8; n=0; while [ ! -s /tmp/o8 ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "o8 after $(cat /tmp/o8)"
r openvt -c 9 -w -- /nosuch/program
r openvt -c 10 -w -- /dev/null
echo "vcs9 $(tr -s ' ' < /dev/vcs9)"
echo "vcs10 $(tr -s ' ' < /dev/vcs10)"
$P alloc 1 3 8
r deallocvt
$P alloc 1 3 8
r deallocvt 1
r $K/deallocvt 1

echo "== fonts"
$P font
for f in raw16 raw8 psf1 psf1-table psf1-512 psf2 psf2-table three bad-size wide; do
    r loadfont < /fonts/$f
    echo "korvane $f $($P font)"
    echo "korvane $f $($P unimap)"
    if [ -x $K/setfont ] && [ -e /fonts/kbd-$f ]; then
        r loadfont < /fonts/raw8
        r $K/setfont /fonts/kbd-$f
        echo "kbd $f $($P font)"
        echo "kbd $f $($P unimap)"
    fi
done

echo "== keymaps"
dumpkmap > /tmp/km0; echo "km0 rc $? size $(wc -c < /tmp/km0)"
$P kmap > /tmp/probe0
$K/loadkeys -b /etc/test.map > /tmp/kb; echo "loadkeys -b rc $?"
r loadkmap < /tmp/kb
$P kmap > /tmp/probe1
dumpkmap > /tmp/km1
head -c 300 /tmp/kb > /tmp/kb-cut
r loadkmap < /tmp/kb-cut
$P kmap > /tmp/probe2
r loadkmap < /tmp/km0
dumpkmap > /tmp/km2
for f in km0 km1 km2 kb probe0 probe1 probe2; do echo "== file $f"; od -An -v -tx1 /tmp/$f | tr -d '\n'; echo; echo "== end"; done

echo "== keycodes"
$P keycode 0x81 0x59 0x82
r setkeycodes e001 130 59 120
$P keycode 0x81 0x59
r $K/setkeycodes e002 131
$P keycode 0x82
r setkeycodes e001 130 e07f 300
$P keycode 0x81

echo "== logcons"
r setlogcons 3
$P logcons
r $K/setlogcons 5
$P logcons
r setlogcons
$P logcons

echo "== setconsole"
$P redirect /bin/korvane

echo "== devmem"
r devmem 0xffffc
echo "dd $(dd if=/dev/mem bs=4 skip=$((0xffffc / 4)) count=1 2>/dev/null | od -An -tx4)"
r devmem 0xffffe h
r devmem 0xfffff b
r devmem 0xffffc 64
r devmem 0xb8000 w 0x1f41
r devmem 0xb8002 h 0x2e42
r devmem 0xb8000
echo "dd $(dd if=/dev/mem bs=4 skip=$((0xb8000 / 4)) count=1 2>/dev/null | od -An -tx4)"

echo "== modules"
for m in scsi_common scsi_mod cdrom sr_mod libata ata_piix; do r insmod /lib/mods/$m.ko; done
wait_for /dev/sr0
echo "== eject"
$P cdstatus /dev/sr0
r eject /dev/sr0
$P cdstatus /dev/sr0
r eject -t /dev/sr0
$P cdstatus /dev/sr0
r eject -T /dev/sr0
$P cdstatus /dev/sr0
r eject -T /dev/sr0
$P cdstatus /dev/sr0
r eject /dev/nosuch

echo "== watchdog"
r insmod /lib/mods/watchdog.ko
r insmod /lib/mods/softdog.ko soft_noboot=1
wait_for /dev/watchdog
W=/sys/class/watchdog/watchdog0
r watchdog -T 7 -t 1 /dev/watchdog
n=0; while [ "$(cat $W/state)" != active ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "wd state $(cat $W/state) timeout $(cat $W/timeout) pids $(pidof watchdog | wc -w)"
kill $(pidof watchdog)
n=0; while [ "$(cat $W/state)" != inactive ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "wd after kill $(cat $W/state)"
watchdog -F -T 1500ms /dev/watchdog & wpid=$!
n=0; while [ "$(cat $W/state)" != active ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
echo "wd ms state $(cat $W/state) timeout $(cat $W/timeout)"
kill -TERM $wpid; wait $wpid; echo "wd foreground rc $?"
echo "wd after term $(cat $W/state)"

echo "== dmesg"
echo '<12>marker-twelve' > /dev/kmsg
dmesg > /tmp/d0; echo "d0 rc $?"
echo "d0 marker $(grep -c '^\[ *[0-9]*\.[0-9]*\] marker-twelve$' /tmp/d0) prefix $(grep -c '12>' /tmp/d0)"
r dmesg -c
dmesg > /tmp/d1; echo "d1 rc $? lines $(grep -c marker-twelve /tmp/d1)"
echo '<12>marker-after' > /dev/kmsg
echo "d2 $(dmesg | grep -c '\] marker-after$') $(dmesg | grep -c marker-twelve)"
r dmesg -n 1
echo "printk $(cut -f1 /proc/sys/kernel/printk)"
r dmesg -n 7
echo "printk $(cut -f1 /proc/sys/kernel/printk)"
r dmesg -n 9

echo "== readprofile"
r readprofile -i -m /proc/kallsyms
r readprofile -r
i=0; while [ $i -lt 300 ]; do echo busy > /tmp/busy; i=$((i + 1)); done
readprofile -m /proc/kallsyms > /tmp/rp; echo "rp rc $?"
echo "== file rp"; cat /tmp/rp; echo "== end"
echo "== done"
poweroff -f
"""


def line(text, prefix, n=0):
    found = [ln[len(prefix):] for ln in text.splitlines() if ln.startswith(prefix)]
    assert len(found) > n, f"no line {prefix!r} in:\n{text[-4000:]}"
    return found[n]


def file_bytes(text, name):
    m = re.search(r"^== file " + re.escape(name) + r"\n(.*?)\n== end$", text, re.S | re.M)
    assert m, f"no file {name}"
    return bytes.fromhex(m.group(1).replace(" ", ""))


def probe_tables(raw):
    """The probe's kmap lines: {table: [128 values or None]}."""
    tables = {}
    for ln in raw.decode().splitlines():
        words = ln.split()
        tables[int(words[1])] = [None if w == "----" else int(w, 16) for w in words[2:]]
    return tables


def keymap_tables(data):
    assert data[:7] == b"bkeymap"
    flags, at, tables = data[7:263], 263, {}
    for t in range(256):
        if flags[t]:
            tables[t] = list(struct.unpack_from("<128H", data, at))
            at += 256
    assert at == len(data)
    return tables


def kbd_files(tmp_path):
    """kbd's programs and the libraries they load, as (source, path in the image) pairs."""
    pairs, libraries = [], set()
    for name in KBD:
        path = shutil.which(name, path="/bin:/usr/bin:/sbin:/usr/sbin")
        if not path:
            return None
        pairs.append((Path(path).resolve(), f"/kbd/{name}"))
        out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
        libraries |= set(re.findall(r"(/\S+) \(0x", out))
    pairs += [(Path(lib).resolve(), lib) for lib in sorted(libraries)]
    return pairs


def test_console_and_devices_for_real(kernel, tmp_path):
    if not shutil.which("gcc"):
        pytest.skip("gcc is needed to build the console probe")
    kbd = kbd_files(tmp_path)
    if kbd is None:
        pytest.skip("kbd is not installed (scripts/deps installs it)")
    modules, err = qemu.kernel_modules(MODULES)
    if not modules:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    probe = tmp_path / "console_probe"
    subprocess.run(["gcc", "-static", "-O2", "-o", probe, Path(__file__).parent / "console_probe.c"], check=True)
    fonts = tmp_path / "fonts"
    fonts.mkdir()
    for name, data in FONTS.items():
        (fonts / name).write_bytes(data)
        if name in KBD_FONTS:
            (fonts / f"kbd-{name}").write_bytes(data)
    mods = tmp_path / "mods"
    mods.mkdir()
    for name, path in zip(MODULES, modules):
        shutil.copy(path, mods / f"{name}.ko")
    (tmp_path / "test.map").write_text(TEST_MAP)
    init = tmp_path / "init"
    init.write_text(INIT)
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    cd = tmp_path / "cd.img"
    cd.write_bytes(b"\0" * (2 << 20))
    extra = [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (empty, "/tmp"), (probe, "/bin/console_probe"),
             (fonts, "/fonts"), (mods, "/lib/mods"), (tmp_path / "test.map", "/etc/test.map"), *kbd]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    status, console, qemu_out = qemu.boot(
        kernel, initramfs, tmp_path / "console.log", timeout=400, memory=384,
        append="rdinit=/init profile=2",
        extra=["-serial", f"file:{results}", "-vga", "std",
               "-drive", f"file={cd},if=ide,index=2,media=cdrom,format=raw"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console[-3000:]}\n{text[-4000:]}"
    check_vt(text)
    check_fonts(text)
    check_keymaps(text)
    check_keys_and_messages(text, console)
    check_devices(text)
    check_kernel_tools(text)


def check_vt(text):
    # korvane and kbd agree on the active terminal, whoever switched
    for command, shown in [("fgconsole", "1\n"), ("/kbd/fgconsole", "1\n")]:
        assert steps(text, command)[0] == (shown, 0)
    assert section(text, "chvt 3") == ("", 0)
    assert steps(text, "/kbd/fgconsole")[1] == ("3\n", 0)
    assert steps(text, "fgconsole")[1:3] == [("3\n", 0), ("2\n", 0)]
    # openvt's child leads a session whose controlling terminal is the new one, as kbd's does
    assert section(text, "openvt -c 5 -w -- sh -c", prefix=True) == ("", 0)
    tty, pid, session, tty_nr = line(text, "o5 ").split()
    assert (tty, pid == session, tty_nr) == ("/dev/tty5", True, str(4 << 8 | 5))
    tty, pid, session, tty_nr = line(text, "o6 ").split()
    assert (tty, pid == session, tty_nr) == ("/dev/tty6", True, str(4 << 8 | 6))
    assert "alloc 5 yes\n== deallocvt 5\nrc 0\nalloc 5 no\n" in text
    assert "alloc 6 no\n" in text
    # a free terminal: none to be found from the serial line; from tty1 the one kbd finds
    assert section(text, "openvt -w -- true") == ("openvt: can't find open VT\n", 1)
    assert line(text, "free ") == "/dev/tty2 kbd /dev/tty2"
    # -s -w: the program ran on the new terminal, then the old one is back and the new one gone
    assert section(text, "openvt -c 7 -s -w -- sh -c", prefix=True) == ("", 0)
    assert line(text, "s7 ") == "7"
    assert steps(text, "fgconsole")[3] == ("1\n", 0)
    assert "alloc 7 no\n" in text
    # without -w openvt is gone while its program still waits
    assert line(text, "o8 before ").startswith("cat: can't open '/tmp/o8'")
    assert line(text, "o8 after ") == "go"
    # the program's failure shows on its own terminal; openvt itself exits 0
    assert section(text, "openvt -c 9 -w -- /nosuch/program") == ("", 0)
    assert "openvt: can't execute '/nosuch/program': No such file or directory" in line(text, "vcs9 ")
    assert "openvt: can't execute '/dev/null': Permission denied" in line(text, "vcs10 ")
    # deallocvt frees every unused terminal, never the active one
    assert "alloc 1 yes\nalloc 3 yes\nalloc 8 yes\n== deallocvt\nrc 0\nalloc 1 yes\nalloc 3 no\nalloc 8 no\n" in text
    assert section(text, "deallocvt 1") == ("deallocvt: VT_DISALLOCATE: Device or resource busy\n", 1)
    assert section(text, "/kbd/deallocvt 1")[1] == 1


def check_fonts(text):
    initial = text.split("== fonts\n", 1)[1].split("\n", 1)[0]
    assert re.fullmatch(r"font 8x16 256 [0-9a-f]{8}", initial), initial
    font_steps = steps(text.split("== fonts\n", 1)[1], "loadfont")
    before = {}
    for name in FONTS:
        before[name] = (line(text, f"korvane {name} font "), line(text, f"korvane {name} unimap "))
    for name, expected in EXPECTED_FONT.items():
        assert "font " + before[name][0] == expected, name
        if name in KBD_FONTS:
            assert line(text, f"kbd {name} font ") == before[name][0], name
    for name, expected in EXPECTED_UNIMAP.items():
        assert "unimap " + before[name][1] == expected, name
        assert line(text, f"kbd {name} unimap ") == before[name][1], name
    # a font without a table leaves the unicode map alone
    assert before["raw16"][1] == before["raw8"][1]
    assert before["three"][1] == before["psf2-table"][1]
    # refused: by loadfont itself, by the kernel (8 columns only here, for kbd's setfont too);
    # the font loaded before stays
    order = iter(font_steps)
    outcomes = {}
    for name in FONTS:
        outcomes[name] = next(order)
        if name in KBD_FONTS:
            next(order)
    assert outcomes["bad-size"] == ("loadfont: bad character size 16x8\n", 1)
    assert outcomes["wide"] == ("loadfont: KDFONTOP: Invalid argument\n", 1)
    assert all(outcomes[n] == ("", 0) for n in EXPECTED_FONT)
    assert before["bad-size"] == before["wide"] == before["three"]
    assert section(text, "/kbd/setfont /fonts/kbd-wide")[1] != 0


def check_keymaps(text):
    km0, km1, km2, kb = (file_bytes(text, n) for n in ("km0", "km1", "km2", "kb"))
    probe0, probe1, probe2 = (probe_tables(file_bytes(text, n)) for n in ("probe0", "probe1", "probe2"))
    present = [0, 1, 2, 4, 5, 6, 8, 9, 10, 12]
    assert line(text, "km0 rc ") == "0 size 2823" and len(km0) == 7 + 256 + 10 * 256
    assert km0[7:263] == bytes(1 if t in present else 0 for t in range(256))
    # dumpkmap holds what the kernel holds
    assert keymap_tables(km0) == probe0
    # kbd's binary keymap, loaded: the kernel holds its keys (key 0 of a table the kernel
    # allocates for it is the kernel's own mark)
    assert line(text, "loadkeys -b rc ") == "0"
    loaded = keymap_tables(kb)
    assert sorted(loaded) == present
    assert steps(text, "loadkmap")[0] == ("", 0)
    for t in present:
        assert probe1[t][1:] == loaded[t][1:], t
    assert probe1 != probe0
    assert keymap_tables(km1) == probe1
    # a truncated file changes nothing
    assert steps(text, "loadkmap")[1] == ("loadkmap: short read\n", 1)
    assert probe2 == probe1
    # and the first dump restores the first map
    assert steps(text, "loadkmap")[2] == ("", 0)
    assert {t: v[1:] for t, v in keymap_tables(km2).items()} == {t: v[1:] for t, v in keymap_tables(km0).items()}


def check_keys_and_messages(text, console):
    keys = text.split("== keycodes\n", 1)[1]
    assert keys.startswith("keycode 0x81 0\nkeycode 0x59 ")
    # e001 is the extended scancode 0x81
    assert section(keys, "setkeycodes e001 130 59 120") == ("", 0)
    assert "rc 0\nkeycode 0x81 130\nkeycode 0x59 120\n" in keys
    assert "keycode 0x82 131\n" in keys
    # a bad pair sets none of them
    assert section(keys, "setkeycodes e001 130 e07f 300") == ("setkeycodes: number 300 is not in 0..255 range\n", 1)
    log = text.split("== logcons\n", 1)[1]
    assert re.findall(r"^logcons (\S+)$", log, re.M)[:3] == ["3", "5", "0"]
    assert section(log, "setlogcons 3") == ("", 0) and section(log, "setlogcons") == ("", 0)
    # console output went to the pty, and after -r to the console again
    assert [line(text, p) for p in ("setconsole status ", "setconsole pty ", "setconsole -r status ",
                                     "setconsole after -r ")] == ["0", "got", "0", "missing"]
    assert "marker-back-on-the-console" in console and "marker-redirected" not in console


def check_devices(text):
    # The BIOS area: one page up to its very end; eight bytes there pass into the next page,
    # which is RAM the kernel does not map out to /dev/mem
    value = section(text, "devmem 0xffffc")[0].strip()
    assert re.fullmatch(r"0x[0-9A-F]{8}", value), value
    dd = line(text, "dd ").split()
    assert int(value, 16) == int(dd[0], 16)
    assert section(text, "devmem 0xffffe h")[0].strip() == f"0x{int(value, 16) >> 16:04X}"
    assert section(text, "devmem 0xfffff b")[0].strip() == f"0x{int(value, 16) >> 24:02X}"
    assert section(text, "devmem 0xffffc 64") == ("devmem: mmap: Operation not permitted\n", 1)
    # VGA text memory: writes of two widths read back, by devmem and through read(2)
    assert section(text, "devmem 0xb8000 w 0x1f41") == ("", 0)
    assert section(text, "devmem 0xb8002 h 0x2e42") == ("", 0)
    assert section(text, "devmem 0xb8000") == ("0x2E421F41\n", 0)
    assert int(line(text, "dd ", 1).split()[0], 16) == 0x2E421F41
    # eject on the IDE CD-ROM: 4 disc in, 2 tray open
    for m in MODULES[:6]:
        assert section(text, f"insmod /lib/mods/{m}.ko") == ("", 0), m
    cd = text.split("== eject\n", 1)[1]
    assert re.findall(r"^cdstatus (-?\d+)$", cd, re.M) == ["4", "2", "4", "2", "4"]
    for command in ("eject /dev/sr0", "eject -t /dev/sr0", "eject -T /dev/sr0"):
        assert section(cd, command) == ("", 0)
    assert section(cd, "eject /dev/nosuch") == ("eject: can't open '/dev/nosuch': No such file or directory\n", 1)
    # watchdog on softdog: timeout set, kept alive, closed with the magic character on a signal
    assert section(text, "watchdog -T 7 -t 1 /dev/watchdog") == ("", 0)
    assert line(text, "wd state ") == "active timeout 7 pids 1"
    assert line(text, "wd after kill ") == "inactive"
    assert line(text, "wd ms state ") == "active timeout 2"
    assert line(text, "wd foreground rc ") == "0"
    assert line(text, "wd after term ") == "inactive"


def check_kernel_tools(text):
    # dmesg: a "<12>" record shows without its prefix; -c empties the buffer; -n the console level
    assert line(text, "d0 marker ") == "1 prefix 0"
    cleared = section(text, "dmesg -c")
    assert cleared[1] == 0 and re.search(r"^\[ *\d+\.\d+\] marker-twelve$", cleared[0], re.M)
    assert line(text, "d1 rc ") == "0 lines 0"
    assert line(text, "d2 ") == "1 0"
    assert section(text, "dmesg -n 1") == ("", 0) and section(text, "dmesg -n 7") == ("", 0)
    assert re.findall(r"^printk (\d+)$", text, re.M) == ["1", "7"]
    assert section(text, "dmesg -n 9") == ("dmesg: klogctl: Invalid argument\n", 1)
    # readprofile: profile=2 samples every 4 bytes; the listing adds up to its total
    assert section(text, "readprofile -i -m /proc/kallsyms") == ("Sampling_step: 4\n", 0)
    assert section(text, "readprofile -r") == ("", 0)
    assert line(text, "rp rc ") == "0"
    listing = file_bytes_text(text, "rp").splitlines()
    rows = [re.fullmatch(r" *(\d+) (\S+)(?: +(\d+\.\d{4}))?", ln) for ln in listing]
    assert all(rows), [ln for ln, m in zip(listing, rows) if not m]
    assert rows[-1].group(2) == "total" and rows[-2].group(2) == "*unknown*" and rows[-2].group(3) is None
    assert all(m.group(3) for m in rows[:-2] + rows[-1:])
    counts = [int(m.group(1)) for m in rows[:-1]]
    assert int(rows[-1].group(1)) == sum(counts) > 0
    assert all(c > 0 for c in counts[:-1])


def file_bytes_text(text, name):
    m = re.search(r"^== file " + re.escape(name) + r"\n(.*?)^== end$", text, re.S | re.M)
    assert m, f"no file {name}"
    return m.group(1)
