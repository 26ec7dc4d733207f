"""Devices this machine lacks, in a qemu guest: the virtual framebuffer (fbset), two floppy
drives and a RAM disk (fdformat, fdflush, freeramdisk), a USB tablet on a UHCI controller (lsusb)
and the guest's PCI devices (lspci), rdev on the initramfs root, and fbsplash on the virtual
framebuffer panned inside a larger virtual screen (its whole memory read back). The modules come
from the kernel's package and are loaded by korvane insmod; the results go to the second serial
port."""
import gzip
import re
import shutil
import subprocess

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)

MODULES = ["vfb", "brd", "floppy", "usb-common", "usbcore", "uhci-hcd"]
FLOPPY = 1474560
CYLINDER = 18 * 2 * 512
BAD_CYLINDER = 37

MODES = """\
# modes of the test's own
mode "800x600-60"
    # D: 40.000 MHz
    geometry 800 600 800 600 16
    timings 25000 88 40 23 1 128 4
    hsync high
    vsync high
endmode

mode plain 1024x768
    geometry 1024 768 1024 768 8
    timings 15384 160 24 29 3 136 6
endmode

mode "huge"
    geometry 1600 1200 1600 1200 32
    timings 6172 304 64 46 1 192 3
endmode

mode "open"
    geometry 320 240 320 240 8
"""

INIT = qemu.GUEST_INIT_START + r"""wait_for() { n=0; while [ ! -e "$1" ] && [ $n -lt 150 ]; do sleep 0.1; n=$((n + 1)); done; }
for m in /lib/kv/*.ko; do
    case $m in */*-vfb.ko) set -- vfb_enable=1 ;; */*-brd.ko) set -- rd_nr=1 rd_size=1024 ;; *) set -- ;; esac
    r insmod $m "$@"
done
wait_for /dev/fb0; wait_for /dev/ram0; wait_for /dev/fd0; wait_for /dev/fd1
wait_for /sys/bus/usb/devices/1-1
show_fb() { echo "sysfs $(cat /sys/class/graphics/fb0/virtual_size) $(cat /sys/class/graphics/fb0/bits_per_pixel)"; }

r fbset
show_fb
r fbset -xres 800
show_fb
r fbset
r fbset -s -g 800 600 800 600 16
show_fb
r fbset -db /etc/kv.modes 800x600-60
r fbset
r fbset -s -db /etc/kv.modes -a 1024x768
show_fb
r fbset -s -vyres 1000 -pixclock 30000 -hslen 100
show_fb
r fbset -accel true -rgba 1/2,3/4,5/6,7/8 -hsync low -laced true -i -match
r fbset -db /etc/kv.modes 800x600
r fbset -db /etc/kv.modes 768
r fbset -db /etc/kv.modes open
r fbset -db /etc/kv.modes huge
r fbset -db /nonexistent 800x600-60
r fbset -s
show_fb

r fdformat /dev/fd0
r fdformat /dev/fd1
r fdformat -n /dev/fd1
r fdformat /dev/ram0
r freeramdisk /dev/ram0
r freeramdisk /dev/fd0
r fdflush /dev/fd0
r fdflush /dev/ram0

for bus in pci usb; do
    for d in $(find /sys/bus/$bus/devices -mindepth 1 -maxdepth 1); do
        echo "-- $bus ${d##*/}"; cat $d/uevent
        [ $bus = pci ] && echo "ids $(cat $d/vendor) $(cat $d/device) $(cat $d/class)"
    done
done
r lspci -mk
r lspci
r lsusb
r rdev
PAN
echo "== done"
poweroff -f
"""


# The panned screens: 64x48 visible inside 96x128 at 16 bits per pixel, a picture and a bar that
# runs off the visible screen's right and bottom edges (into memory the virtual screen still has).
VISIBLE, VIRTUAL = (64, 48), (96, 128)
PAN_CASES = {
    # name: (xoffset, yoffset, picture size, bar left, top, width, height, rgb, percent)
    "inner": (7, 19, (5, 4), (40, 36, 40, 16), (255, 0, 0), 60),
    # the largest offsets: the picture's last row is the last row of the mapping
    "farthest": (32, 80, (64, 48), (2, 30, 20, 15), (0, 200, 40), 35),
}
# The framebuffer console would blink its cursor into the memory: it lets go of the screen first.
PAN_SCRIPT = """echo "== pan"
for c in /sys/class/vtconsole/vtcon*; do grep -q "frame buffer" $c/name && echo 0 >$c/bind; done
r fbset -g 64 48 64 48 16
r fbset -vxres 96 -vyres 128
show_fb
"""
PAN_CASE = """r $H pan X Y
r $H fbinfo
$H fbpattern
r fbsplash -s /pics/NAME.ppm -i /pics/NAME.ini -f - </pics/NAME.in
dd if=/dev/fb0 of=/tmp/fb bs=4096 2>/dev/null
echo "== dump NAME"; gzip -c /tmp/fb | od -An -v -tx1 | tr -d ' \\n'; echo; echo "rc $?"
"""


def pan_command(name):
    x, y = PAN_CASES[name][:2]
    return f"clock_helper pan {x} {y}"


def pan_pixel(x, y):
    return (x * 37 + 5) & 255, (y * 53 + 9) & 255, (x * y + 1) & 255


def pan_files(directory):
    """The guest script's panned cases and their pictures and bar settings under directory."""
    script = PAN_SCRIPT
    for name, (x, y, (width, height), bar, rgb, percent) in PAN_CASES.items():
        body = b"".join(bytes(pan_pixel(i, j)) for j in range(height) for i in range(width))
        (directory / f"{name}.ppm").write_bytes(b"P6\n%d %d\n255\n" % (width, height) + body)
        keys = ("BAR_LEFT", "BAR_TOP", "BAR_WIDTH", "BAR_HEIGHT", "BAR_R", "BAR_G", "BAR_B")
        (directory / f"{name}.in").write_text(f"{percent}\nexit\n")
        (directory / f"{name}.ini").write_text("".join(f"{k}={v}\n" for k, v in zip(keys, (*bar, *rgb))))
        script += PAN_CASE.replace("NAME", name).replace("X", str(x)).replace("Y", str(y))
    return script.replace("$H", "clock_helper")


def pack565(r, g, b):
    return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)


def expected_memory(size, line_length, name):
    """The framebuffer's memory after the case: the pattern, with the picture and the final bar
    on the visible screen at the panned origin, clipped to it."""
    xoffset, yoffset, (width, height), (left, top, bar_w, bar_h), rgb, percent = PAN_CASES[name]
    memory = bytearray((i * 7 + 3) % 251 for i in range(size))
    pixels = {}
    for y in range(height):
        for x in range(width):
            pixels[x, y] = pack565(*pan_pixel(x, y))

    def fill(x0, y0, x1, y1, value):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                pixels[x, y] = value

    frame = pack565(*(c // 2 for c in rgb))
    right, bottom = left + bar_w - 1, top + bar_h - 1
    for x0, y0, x1, y1 in ((left, top, right, top), (left, bottom, right, bottom),
                           (left, top, left, bottom), (right, top, right, bottom)):
        fill(x0, y0, x1, y1, frame)
    x0, y0, w, h = left + 1, top + 1, bar_w - 3, bar_h - 3
    pos = x0 + w * percent // 100
    for k in range(h + 1):
        grey = 100 + (h - k) * 100 // h
        fill(x0, y0 + k, pos, y0 + k, pack565(grey, grey, grey))
    fill(pos, y0, x0 + w, y0 + h, pack565(*rgb))
    for (x, y), value in pixels.items():
        if x < VISIBLE[0] and y < VISIBLE[1]:
            at = (yoffset + y) * line_length + (xoffset + x) * 2
            memory[at:at + 2] = value.to_bytes(2, "little")
    return bytes(memory)


def section(text, command):
    """The output and status of the step '== command'."""
    m = re.search(r"^== " + re.escape(command) + r"\n(.*?)^rc (\d+)$", text, re.S | re.M)
    assert m, f"no step {command!r} in:\n{text}"
    return m.group(1), int(m.group(2))


# The modules each group of cases needs, in the order insmod must load them.
GROUPS = {"fb": ["vfb"], "floppy": ["floppy", "brd"], "usb": ["usb-common", "usbcore", "uhci-hcd"]}


def available_modules():
    """{name: path} of the modules the kernel's package has, and why the others are missing."""
    modules, err = qemu.kernel_modules(MODULES)
    if modules:
        return dict(zip(MODULES, modules)), {}
    found, missing = {}, {}
    for name in MODULES:
        one, why = qemu.kernel_modules([name])
        if one:
            found[name] = one[0]
        else:
            missing[name] = (why or err or "not found").splitlines()[-1]
    return found, missing


@pytest.fixture(scope="module")
def guest(kernel, tmp_path_factory):
    """One boot for every case: (results text, {missing module: reason})."""
    tmp_path = tmp_path_factory.mktemp("devices")
    found, missing = available_modules()
    stage = tmp_path / "kv"
    stage.mkdir()
    # insmod resolves nothing: the names sort into the order of their dependencies.
    for n, name in enumerate(MODULES):
        if name in found:
            (stage / f"{n}-{found[name].name}").write_bytes(found[name].read_bytes())
    (tmp_path / "kv.modes").write_text(MODES)
    pics = tmp_path / "pics"
    pics.mkdir()
    extra = []
    pan, reason = "", "gcc is needed to build the guest's helper"
    if "vfb" in found and shutil.which("gcc"):
        helper = tmp_path / "clock_helper"
        subprocess.run(["gcc", "-static", "-O2", "-o", helper, qemu.ROOT / "tests" / "boot" / "clock_helper.c"],
                       check=True)
        extra, pan, reason = [(helper, "/bin/clock_helper"), (pics, "/pics")], pan_files(pics), None
    init = tmp_path / "init"
    init.write_text(INIT.replace("PAN", pan))
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    clean, bad = tmp_path / "fd0.img", tmp_path / "fd1.img"
    clean.write_bytes(b"\xf6" * FLOPPY)
    image = bytearray(b"\xf6" * FLOPPY)
    image[BAD_CYLINDER * CYLINDER + 100] = 0
    image[BAD_CYLINDER * CYLINDER + 9000] = 0
    bad.write_bytes(bytes(image))
    extra += [(init, "/init"), (empty, "/proc"), (empty, "/sys"), (empty, "/tmp"), (stage, "/lib/kv"),
              (tmp_path / "kv.modes", "/etc/kv.modes")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    status, console, qemu_out = qemu.boot(
        kernel, initramfs, tmp_path / "console.log", timeout=300, memory=256, append="rdinit=/init",
        extra=["-serial", f"file:{results}",
               "-drive", f"file={clean},if=floppy,index=0,format=raw",
               "-drive", f"file={bad},if=floppy,index=1,format=raw",
               "-usb", "-device", "usb-tablet"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console}\n{text}"
    loaded = re.findall(r"^== insmod (\S+).*\n(?:.*\n)*?rc (\d+)$", text, re.M)
    assert len(loaded) == len(found) and all(rc == "0" for _, rc in loaded), text
    return text, missing, reason


def needs(guest, group):
    text, missing, _ = guest
    absent = [f"{name} ({missing[name]})" for name in GROUPS[group] if name in missing]
    if absent:
        pytest.skip(f"the kernel's package lacks {', '.join(absent)}")
    return text


def test_fbset_on_the_virtual_framebuffer(guest):
    check_fbset(needs(guest, "fb"))


def test_floppy_and_ram_disk_tools(guest):
    check_floppies(needs(guest, "floppy"))


def test_lspci_and_lsusb_against_the_uevent_files(guest):
    text, missing, _ = guest
    check_lspci(text, usb="usb-common" not in missing and "uhci-hcd" not in missing)
    check_lsusb(needs(guest, "usb"))


@pytest.mark.parametrize("name", PAN_CASES)
def test_fbsplash_draws_at_the_panned_origin(guest, name):
    text = needs(guest, "fb")
    if guest[2]:
        pytest.skip(guest[2])
    tail = text.split("== pan\n", 1)[1]
    assert section(tail, "fbset -g 64 48 64 48 16") == ("", 0)
    assert section(tail, "fbset -vxres 96 -vyres 128") == ("", 0)
    assert sysfs_lines(tail)[0] == (*VIRTUAL, 16)
    out, rc = section(tail, pan_command(name))
    if rc != 0:
        pytest.skip(f"vfb refuses the pan: {out.strip()}")
    tail = tail.split(f"== {pan_command(name)}\n", 1)[1]
    out, rc = section(tail, "clock_helper fbinfo")
    xres, yres, bpp, line_length, xoffset, yoffset = map(int, out.split())
    assert rc == 0 and (xres, yres, bpp, xoffset, yoffset) == (*VISIBLE, 16, *PAN_CASES[name][:2]), out
    assert line_length == VIRTUAL[0] * 2
    assert section(tail, f"fbsplash -s /pics/{name}.ppm -i /pics/{name}.ini -f -") == ("", 0)
    m = re.search(rf"^== dump {name}\n([0-9a-f]*)\nrc 0$", tail, re.M)
    assert m, tail[:2000]
    memory = gzip.decompress(bytes.fromhex(m.group(1)))
    assert len(memory) >= line_length * VIRTUAL[1]
    expected = expected_memory(len(memory), line_length, name)
    wrong = [i for i in range(0, len(memory), 2) if memory[i:i + 2] != expected[i:i + 2]]
    where = [(i % line_length // 2, i // line_length, memory[i:i + 2].hex(), expected[i:i + 2].hex())
             for i in wrong[:12]]
    assert not wrong, f"{len(wrong)} pixels differ (virtual x, y, found, expected): {where}"


def test_rdev_on_the_initramfs_root(guest):
    assert section(guest[0], "rdev") == ("", 1)  # a RAM filesystem has no block device


MODE_BLOCK = re.compile(
    r'\nmode "(\d+)x(\d+)-(\d+)"\n\t# D: ([\d.]+) MHz, H: ([\d.]+) kHz, V: ([\d.]+) Hz\n'
    r'\tgeometry ((?:\d+ ){4}\d+)\n\ttimings ((?:\d+ ){6}\d+)\n\taccel (true|false)\n'
    r'\trgba (\d+/\d+,\d+/\d+,\d+/\d+,\d+/\d+)\nendmode\n\n')


def printed_mode(text, command):
    """(geometry, timings) of the mode a step printed, its rates checked against them."""
    out, rc = section(text, command)
    m = MODE_BLOCK.fullmatch(out)
    assert rc == 0 and m, (command, out)
    geometry = [int(v) for v in m.group(7).split()]
    timings = [int(v) for v in m.group(8).split()]
    xres, yres = geometry[:2]
    pixclock, left, right, upper, lower, hslen, vslen = timings
    dot = 1e12 / pixclock
    line = dot / (xres + left + right + hslen)
    frame = line / (yres + upper + lower + vslen)
    assert [int(m.group(1)), int(m.group(2)), int(m.group(3))] == [xres, yres, int(frame + 0.5)], out
    assert m.group(4, 5, 6) == (f"{dot / 1e6:.3f}", f"{line / 1e3:.3f}", f"{frame:.3f}"), out
    return geometry, timings


def sysfs_lines(text):
    """What the driver reported after each change: [(virtual x, virtual y, depth)]."""
    return [tuple(map(int, m)) for m in re.findall(r"^sysfs (\d+),(\d+) (\d+)$", text, re.M)]


def check_fbset(text):
    sysfs = sysfs_lines(text)
    first, timings = printed_mode(text, "fbset")
    assert tuple(first[2:]) == sysfs[0]
    # One value set, the rest as the driver had it.
    assert section(text, "fbset -xres 800") == ("", 0)
    text_after = text.split("== fbset -xres 800\n", 1)[1]
    geometry, now = printed_mode(text_after, "fbset")
    assert geometry[:2] == [800, first[1]] and geometry[4] == first[4] and now == timings
    assert sysfs[1] == tuple(geometry[2:])
    geometry, now = printed_mode(text, "fbset -s -g 800 600 800 600 16")
    assert (geometry, now) == ([800, 600, 800, 600, 16], timings)
    assert sysfs[2] == (800, 600, 16)
    # The database: a quoted name, a second word of an unquoted line, -a.
    assert section(text, "fbset -db /etc/kv.modes 800x600-60") == ("", 0)
    text_after = text.split("== fbset -db /etc/kv.modes 800x600-60\n", 1)[1]
    assert printed_mode(text_after, "fbset") == ([800, 600, 800, 600, 16], [25000, 88, 40, 23, 1, 128, 4])
    mode = printed_mode(text, "fbset -s -db /etc/kv.modes -a 1024x768")
    assert mode == ([1024, 768, 1024, 768, 8], [15384, 160, 24, 29, 3, 136, 6])
    assert sysfs[3] == (1024, 768, 8)
    # The one-value forms of -g and -t.
    mode = printed_mode(text, "fbset -s -vyres 1000 -pixclock 30000 -hslen 100")
    assert mode == ([1024, 768, 1024, 1000, 8], [30000, 160, 24, 29, 3, 100, 6])
    assert sysfs[4] == (1024, 1000, 8)
    # Accepted, nothing changed: the mode is written back as it was.
    assert section(text, "fbset -accel true -rgba 1/2,3/4,5/6,7/8 -hsync low -laced true -i -match") == ("", 0)
    for command, message in [
        ("fbset -db /etc/kv.modes 800x600", "fbset: unknown video mode '800x600'\n"),  # a prefix
        ("fbset -db /etc/kv.modes 768", "fbset: unknown video mode '768'\n"),  # part of a word
        ("fbset -db /etc/kv.modes open", "fbset: unknown video mode 'open'\n"),  # no endmode
        ("fbset -db /nonexistent 800x600-60",
         "fbset: /nonexistent: No such file or directory\nfbset: unknown video mode '800x600-60'\n"),
    ]:
        assert section(text, command) == (message, 1)
    out, rc = section(text, "fbset -db /etc/kv.modes huge")  # more than the driver's memory
    assert rc == 1 and out.startswith("fbset: FBIOPUT_VSCREENINFO: ") and out.count("\n") == 1, out
    # The failures changed nothing.
    assert printed_mode(text, "fbset -s") == ([1024, 768, 1024, 1000, 8], [30000, 160, 24, 29, 3, 100, 6])
    assert sysfs[5] == (1024, 1000, 8)


def progress(tracks, bad=()):
    return "".join(f"{t:3d}\b\b\b" + ("bad data in cyl %d\nContinuing... " % t if t in bad else "")
                   for t in range(tracks))


def check_floppies(text):
    geometry = "Double-sided, 80 tracks, 18 sec/track. Total capacity 1440 kB\n"
    formatting = f"Formatting... {progress(80)}done\n"
    # qemu formats a track without touching its data: the 0xF6 image verifies clean, the byte
    # changed in one cylinder is reported once for the cylinder.
    assert section(text, "fdformat /dev/fd0") == (geometry + formatting + f"Verifying... {progress(80)}done\n", 0)
    assert section(text, "fdformat /dev/fd1") == (
        geometry + formatting + f"Verifying... {progress(80, {BAD_CYLINDER})}done\n", 1)
    assert section(text, "fdformat -n /dev/fd1") == (geometry + formatting, 0)
    out, rc = section(text, "fdformat /dev/ram0")
    assert rc == 1 and out.startswith("fdformat: FDGETPRM: ") and out.count("\n") == 1, out
    for command in ("freeramdisk /dev/ram0", "freeramdisk /dev/fd0", "fdflush /dev/fd0"):
        assert section(text, command) == ("", 0), command
    # A RAM disk has no floppy requests.
    out, rc = section(text, "fdflush /dev/ram0")
    assert rc == 1 and out.startswith("fdflush: /dev/ram0: ") and out.count("\n") == 1, out


def uevents(text, bus):
    """The guest's devices of a bus in directory order: [(name, {field: value}, first field, ids)]."""
    found = []
    for name, body in re.findall(r"^-- " + bus + r" (\S+)\n(.*?)(?=^-- |^== )", text, re.S | re.M):
        lines = [line for line in body.splitlines() if not line.startswith("ids ")]
        ids = [line.split()[1:] for line in body.splitlines() if line.startswith("ids ")]
        found.append((name, dict(line.split("=", 1) for line in lines), lines[0].split("=")[0], ids))
    assert found, f"no {bus} devices listed"
    return found


def check_lspci(text, usb):
    expected_mk, expected_plain, drivers = [], [], {}
    for name, fields, _, ids in uevents(text, "pci"):
        vendor, device = (int(v, 16) for v in fields["PCI_ID"].split(":"))
        sub = [int(v, 16) for v in fields.get("PCI_SUBSYS_ID", "0:0").split(":")]
        device_class = int(fields["PCI_CLASS"], 16) >> 8
        # The uevent file and the attribute files agree.
        attributes = [int(v, 16) for v in ids[0]]
        assert attributes[:2] + [attributes[2] >> 8] == [vendor, device, device_class], name
        slot = fields["PCI_SLOT_NAME"].split(":", 1)[1]
        line = f'{slot} "Class {device_class:04x}" "{vendor:04x}" "{device:04x}" "{sub[0]:04x}" "{sub[1]:04x}"'
        expected_mk.append(line + (f' "{fields["DRIVER"]}"' if "DRIVER" in fields else ""))
        expected_plain.append(f"{slot} Class {device_class:04x}: {vendor:04x}:{device:04x}")
        drivers[f"{vendor:04x}:{device:04x}"] = fields.get("DRIVER")
    if usb:
        assert drivers.get("8086:7020") == "uhci_hcd"  # the controller of -usb
    assert section(text, "lspci -mk") == ("".join(f"{line}\n" for line in expected_mk), 0)
    assert section(text, "lspci") == ("".join(f"{line}\n" for line in expected_plain), 0)


def check_lsusb(text):
    expected = []
    for _, fields, first, _ in uevents(text, "usb"):
        if first == "DEVTYPE" or "BUSNUM" not in fields:
            continue
        vendor, product = (int(v, 16) for v in fields["PRODUCT"].split("/")[:2])
        expected.append(f"Bus {fields['BUSNUM']} Device {fields['DEVNUM']}: ID {vendor:04x}:{product:04x}\n")
    out, rc = section(text, "lsusb")
    assert (out, rc) == ("".join(expected), 0)
    # The root hub and qemu's tablet.
    assert "ID 1d6b:0001\n" in out and "ID 0627:0001\n" in out, out
