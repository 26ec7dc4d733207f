"""The clock, splash and serial tools on a guest's real devices, in one boot: hwclock and rtcwake
on the CMOS clock (read back from sysfs and the alarm registers), rdate -s against time servers
in the guest, fbsplash on an 800x600x16 VESA framebuffer (pixels read back from /dev/fb0) and
setserial on a third serial port (read back with TIOCGSERIAL); then fbsplash alone at 8, 24 and
32 bits per pixel. Results go to the second serial port."""
import calendar
import re
import shutil
import subprocess
import time

import pytest

import qemu
from qemu import kernel  # noqa: F401 (the fixture)

E1 = 1900000000  # 2030-03-17 17:46:40 UTC

INIT = qemu.GUEST_INIT_START + r"""# A step that may wait for an alarm: killed after 20 s, so that a wrong alarm cannot hang the boot.
guard() { echo "== $*"; "$@" & p=$!; (sleep 20; kill $p) 2>/dev/null & g=$!; wait $p; echo "rc $?"; kill $g 2>/dev/null; }
epoch() { echo "epoch $1 $(cat /sys/class/rtc/rtc0/since_epoch)"; }
now() { echo "now $1 $(date +%s)"; }
H=clock_helper
ifconfig lo 127.0.0.1 up

echo "== clock"
epoch read; r hwclock -r -u
r env TZ=EST5 hwclock -r -u
r env TZ=EST5 hwclock --show --localtime
mkdir -p /var/lib/hwclock
printf '0.0 0 0.0\n0\nUTC\n' >/var/lib/hwclock/adjtime
r env TZ=EST5 hwclock -r
printf '0.0 0 0.0\n0\nLOCAL\n' >/var/lib/hwclock/adjtime
r env TZ=EST5 hwclock -r
rm /var/lib/hwclock/adjtime
$H timeserver 127.0.0.1 E1
$H timeserver 127.0.0.3 now
r rdate -s 127.0.0.1; now rdate-s
r hwclock -w -u; epoch w-u
r env TZ=EST5 hwclock --systohc -l; epoch w-l
r hwclock -s -u; now s-u; $H zone
r env TZ=EST5 hwclock --hctosys --localtime; now s-l; $H zone
r env TZ=EST5 hwclock --systz -u; now t-u; $H zone
r env TZ=EST5 hwclock -t -l; now t-l
r env TZ=UTC0 hwclock -t; now t-utc; $H zone
r hwclock -s -u
r rdate -p 127.0.0.1; now rdate-p
r rdate 127.0.0.9
i=0; while [ $i -lt 5 ]; do i=$((i + 1)); rdate -s 127.0.0.3 2>/tmp/match; grep -q matches /tmp/match && break; done
echo "match $(cat /tmp/match)"
r hwclock -w -u

echo "== wake"
guard rtcwake -m on -u -s 2; $H alarm; epoch after-s
guard env TZ=EST5 rtcwake -m on -u -s 1; $H alarm; epoch after-est
rtc=$(cat /sys/class/rtc/rtc0/since_epoch)
$H timeserver 127.0.0.2 $((rtc - 1000))
rdate -s 127.0.0.2; now behind; epoch behind
t=$(($(date +%s) + 3))
echo "target $t"
guard rtcwake -m on -u -t $t; $H alarm; epoch after-t; now after-t
hwclock -s -u
r rtcwake -m on -u -t 1000000000
r rtcwake -m on -u -s 90000
guard rtcwake -m on -d rtc0 -u -s 1
W=/sys/class/rtc/rtc0/device/power/wakeup
echo disabled >$W; r rtcwake -m mem -u -s 5; echo enabled >$W
r rtcwake -m bogus -u -s 60; $H alarm

echo "== serial"
S=/dev/ttyS2
g=$(setserial -G $S)
r setserial -g $S
r setserial -a $S
r setserial -G $S
r setserial -b $S
r setserial $S spd_hi low_latency close_delay 100 closing_wait none; $H serial $S
r setserial -a $S
r setserial $S ^low_latency SPD_VHI closing_wait infinite; $H serial $S
r setserial -a $S
r setserial -v $S spd_normal uart 16450 divisor 7 irq 0x4
r setserial -z $S spd_normal; $H serial $S
r setserial $g; $H serial $S
r setserial -G $S
r setserial $S bogus
r setserial $S irq
r setserial $S ^irq 3
r setserial $S uart 16999
r setserial $S port 12z

echo "== splash"
"""

# fbsplash on a screen of X by Y pixels: each placeholder is replaced by the test.
SPLASH = r"""r $H fbinfo
$H fbfill BACKGROUND; r fbsplash -s /pics/small.ppm
r $H fbpeek 0 0 1 0 2 0 3 0 0 1 3 2 4 0 0 3 4 3
$H fbfill BACKGROUND; r fbsplash -s - </pics/small.ppm
r $H fbpeek 3 2 4 0
$H fbfill BACKGROUND; r fbsplash -s /pics/big.ppm
r $H fbpeek BIGPOINTS
r $H fbcmap 0 1 37 182 255
mkfifo /tmp/fifo
$H fbfill BACKGROUND
echo "== bar"
fbsplash -c -s /pics/small.ppm -i /pics/bar.ini -f /tmp/fifo >/tmp/cursor & p=$!
for line in 50 101 x7 99999999999999999999 exit; do echo $line >/tmp/fifo; done &
wait $p; echo "rc $?"
od -An -c /tmp/cursor
r $H fbpeek BARPOINTS
r $H fbcount 0 BARAROUND BACKGROUND
$H fbfill BACKGROUND
echo "== clip"
fbsplash -s /pics/small.ppm -i /pics/clip.ini -f /tmp/fifo & p=$!
(echo 100; echo exit) >/tmp/fifo
wait $p; echo "rc $?"
r $H fbpeek CLIPPOINTS
echo "== tall"
fbsplash -s /pics/small.ppm -i /pics/tall.ini -f /tmp/fifo & p=$!
(sleep 10; kill $p) 2>/dev/null & g=$!
(echo 50; echo exit) >/tmp/fifo
wait $p; echo "rc $?"; kill $g
r $H fbpeek TALLPOINTS
for bad in BAD; do r fbsplash -s /pics/$bad; done
echo "== done"
poweroff -f
"""

SMALL = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255),
         (1, 2, 3), (100, 150, 200), (250, 7, 129), (8, 4, 252),
         (17, 34, 51), (68, 85, 102), (119, 136, 153), (170, 187, 204)]

# Pictures that must be refused without drawing: name -> contents.
BAD = {
    "wide.ppm": b"P6 70000 1 255\n" + bytes(210000),
    "tall.ppm": b"P6 1 65536 255\n" + bytes(3 * 600),  # enough for the rows a screen shows
    "huge.ppm": b"P6 4294967295 4294967295 255\n" + bytes(64),
    "short.ppm": b"P6 4 3 255\n" + bytes(35),
    "deep.ppm": b"P6 2 2 65535\n" + bytes(24),
    "grey.ppm": b"P5 2 2 255\n" + bytes(4),
    "empty.ppm": b"",
    "endless.ppm": bytes((i * 7 + 1) % 255 + 1 for i in range(6000)).replace(b"\n", b"x").replace(b"#", b"y"),
}


class Screen:
    """A VESA mode of qemu's standard VGA: its size, depth and pixel packing, where the test puts
    the bar, and the points it reads back."""

    def __init__(self, mode, xres, yres, bpp):
        self.mode, self.xres, self.yres, self.bpp = mode, xres, yres, bpp
        self.background = {8: 0x34, 16: 0x1234}.get(bpp, 0x123456)
        self.bar = (10, yres - 100, 200, 20)           # left, top, width, height
        self.clip = (xres - 20, yres - 10, 100, 40)    # reaches past the right and bottom edges
        self.tall = (300, 20, 30, 2000000000)
        x, y = xres - 1, yres - 1
        self.big_points = [(0, 0), (x, 0), (0, y), (x, y), (xres // 2, yres // 2), (123, yres - 144)]

    def pack(self, r, g, b):
        if self.bpp == 8:
            return (r & 0xE0) | ((g >> 3) & 0x1C) | (b >> 6)
        if self.bpp == 16:
            return ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)
        return r << 16 | g << 8 | b

    def grey(self, k, h):
        level = 100 + (h - k) * 100 // h
        return self.pack(level, level, level)

    def bar_expect(self):
        """Pixels after 50 %: frame, grey ramp up to the position, colour after it, untouched around."""
        left, top, width, height = self.bar
        x0, y0, w, h = left + 1, top + 1, width - 3, height - 3
        pos = x0 + w * 50 // 100
        red, frame, bg = self.pack(255, 0, 0), self.pack(127, 0, 0), self.background
        right, bottom = left + width - 1, top + height - 1
        return {(left, top): frame, (right, top): frame, (left, bottom): frame, (right, bottom): frame,
                (x0, y0): self.grey(0, h), (pos - 1, y0): self.grey(0, h), (pos - 1, y0 + h): self.grey(h, h),
                (pos, y0): red, (pos + 40, y0 + 4): red, (x0 + w, y0 + h): red,
                (right + 1, top): bg, (x0, bottom + 1): bg, (left - 1, top + 5): bg}

    def clip_expect(self):
        left, top, _, height = self.clip
        h = height - 3
        x, y = self.xres - 1, self.yres - 1
        frame = self.pack(0, 0, 127)
        return {(left, top): frame, (x, top): frame, (left + 1, top + 1): self.grey(0, h),
                (x, y): self.grey(y - top - 1, h), (left - 1, y): self.background}

    def tall_expect(self):
        """A bar of two billion rows: only those on the screen are drawn, at their grey."""
        left, top, width, height = self.tall
        h = height - 3
        return {(left + 1, top + 1): self.grey(0, h), (left + 1, self.yres - 1): self.grey(self.yres - 2 - top, h),
                (left + width, top + 1): self.background}

    def script(self):
        points = lambda pts: " ".join(f"{x} {y}" for x, y in pts)
        _, top, _, height = self.bar
        return (SPLASH.replace("BIGPOINTS", points(self.big_points))
                .replace("BARPOINTS", points(self.bar_expect()))
                .replace("BARAROUND", f"{top - 10} {self.xres - 1} {top + height + 10}")
                .replace("CLIPPOINTS", points(self.clip_expect()))
                .replace("TALLPOINTS", points(self.tall_expect()))
                .replace("BACKGROUND", hex(self.background)).replace("BAD", " ".join(BAD)))

    def ini(self, geometry, rgb):
        keys = ("BAR_LEFT", "BAR_TOP", "BAR_WIDTH", "BAR_HEIGHT", "BAR_R", "BAR_G", "BAR_B")
        return "# the bar\n" + "".join(f"{k}={v}\n" for k, v in zip(keys, (*geometry, *rgb)))


SCREENS = {16: Screen(0x314, 800, 600, 16), 8: Screen(0x301, 640, 480, 8), 24: Screen(0x315, 800, 600, 24),
           32: Screen(0x343, 800, 600, 32)}


def big_pixel(x, y):
    return (x * 7) & 255, (y * 3) & 255, (x + y) & 255


def ppm(width, height, pixel):
    body = bytearray()
    for y in range(height):
        for x in range(width):
            body += bytes(pixel(x, y))
    return b"P6\n# made by the test\n%d %d\n255\n" % (width, height) + bytes(body)


step = qemu.section


def value(text, kind, name):
    m = re.search(rf"^{kind} {re.escape(name)} (-?\d+)$", text, re.M)
    assert m, f"no {kind} {name} in:\n{text}"
    return int(m.group(1))


def ctime_epoch(line, offset=0):
    """Epoch seconds of a ctime text read as UTC, minus the zone's offset."""
    return calendar.timegm(time.strptime(line.strip()[:24], "%a %b %d %H:%M:%S %Y")) + offset


def peeks(out):
    return {(int(x), int(y)): int(v, 16) for x, y, v in (line.split() for line in out.splitlines())}


def alarms(text):
    return [calendar.timegm(time.strptime(m, "%Y-%m-%d %H:%M:%S"))
            for m in re.findall(r"^alarm (\S+ \S+) enabled \d$", text, re.M)]


def boot_guest(kernel, tmp_path, screen, script):
    if not shutil.which("gcc"):
        pytest.skip("gcc is needed to build the guest's helper")
    helper = tmp_path / "clock_helper"
    subprocess.run(["gcc", "-static", "-O2", "-o", helper, qemu.ROOT / "tests" / "boot" / "clock_helper.c"],
                   check=True)
    pics = tmp_path / "pics"
    pics.mkdir()
    (pics / "small.ppm").write_bytes(ppm(4, 3, lambda x, y: SMALL[y * 4 + x]))
    (pics / "big.ppm").write_bytes(ppm(900, 700, big_pixel))
    (pics / "bar.ini").write_text(screen.ini(screen.bar, (255, 0, 0)))
    (pics / "clip.ini").write_text(screen.ini(screen.clip, (0, 0, 255)))
    (pics / "tall.ini").write_text(screen.ini(screen.tall, (0, 255, 0)))
    for name, data in BAD.items():
        (pics / name).write_bytes(data)
    init = tmp_path / "init"
    init.write_text(script + screen.script())
    init.chmod(0o755)
    empty = tmp_path / "empty"
    empty.mkdir()
    extra = [(init, "/init"), (helper, "/bin/clock_helper"), (pics, "/pics"), (empty, "/proc"), (empty, "/sys"),
             (empty, "/tmp")]
    initramfs = qemu.build_initramfs(tmp_path / "initramfs.cpio", None, extra)
    results = tmp_path / "results.txt"
    # The clock starts years away from the host's, so nothing can pass by reading the host's time.
    status, console, qemu_out = qemu.boot(
        kernel, initramfs, tmp_path / "console.log", timeout=400, memory=384,
        append=f"rdinit=/init vga={screen.mode:#x} vt.global_cursor_default=0",
        extra=["-vga", "std", "-rtc", "base=2021-06-15T12:00:00",
               "-serial", f"file:{results}", "-serial", "null"])
    text = results.read_text(errors="replace").replace("\r", "") if results.exists() else ""
    assert status == 0 and "== done" in text, f"qemu: {status} {qemu_out}\n{console[-3000:]}\n{text}"
    return text


def test_clock_splash_and_serial_in_a_guest(kernel, tmp_path):
    screen = SCREENS[16]
    text = boot_guest(kernel, tmp_path, screen, INIT.replace("E1", str(E1)))
    clock_checks(text.split("== clock\n", 1)[1].split("== wake\n", 1)[0])
    wake_checks(text.split("== wake\n", 1)[1].split("== serial\n", 1)[0])
    serial_checks(text.split("== serial\n", 1)[1].split("== splash\n", 1)[0])
    splash_checks(text.split("== splash\n", 1)[1], screen)


@pytest.mark.parametrize("bpp", [8, 24, 32])
def test_splash_at_other_depths(kernel, tmp_path, bpp):
    """The picture, the bar and the clipping in the packings of the other depths (and the 3-3-2
    palette at 8 bits per pixel)."""
    screen = SCREENS[bpp]
    text = boot_guest(kernel, tmp_path, screen, qemu.GUEST_INIT_START + 'H=clock_helper\necho "== splash"\n')
    splash_checks(text.split("== splash\n", 1)[1], screen)


def clock_checks(text):
    rtc = value(text, "epoch", "read")
    assert rtc < 1700000000, "the guest's clock does not start where qemu was told"
    for command, offset in [("hwclock -r -u", 0), ("env TZ=EST5 hwclock -r -u", -18000),
                            ("env TZ=EST5 hwclock --show --localtime", 0)]:
        out, rc = step(text, command)
        assert rc == 0 and out.endswith("  0.000000 seconds\n"), (command, out)
        assert abs(ctime_epoch(out) - (rtc + offset)) <= 3, (command, out, rtc)
    # Without -u or -l the adjtime file decides: first UTC, then local time.
    shown = [step(text, "env TZ=EST5 hwclock -r")[0]]
    shown.append(text.split("== env TZ=EST5 hwclock -r\n")[2].split("rc ")[0])
    assert abs(ctime_epoch(shown[0]) - (rtc - 18000)) <= 5 and abs(ctime_epoch(shown[1]) - rtc) <= 5, shown

    # rdate -s set the system clock from the first server, silently
    assert step(text, "rdate -s 127.0.0.1") == ("", 0)
    assert 0 <= value(text, "now", "rdate-s") - E1 <= 3
    # -w: the clock holds UTC, or with -l the local time (EST is five hours behind)
    assert step(text, "hwclock -w -u") == ("", 0)
    assert 0 <= value(text, "epoch", "w-u") - E1 <= 4
    assert step(text, "env TZ=EST5 hwclock --systohc -l") == ("", 0)
    assert 0 <= value(text, "epoch", "w-l") - (E1 - 18000) <= 5
    # -s: the system clock from it, read as UTC (five hours behind now) and as local time
    assert step(text, "hwclock -s -u") == ("", 0)
    assert 0 <= value(text, "now", "s-u") - (E1 - 18000) <= 6
    assert step(text, "env TZ=EST5 hwclock --hctosys --localtime") == ("", 0)
    assert 0 <= value(text, "now", "s-l") - E1 <= 7
    # -t: the kernel's zone from TZ; in local mode the system clock moves by it, in UTC mode not
    for command in ("env TZ=EST5 hwclock --systz -u", "env TZ=EST5 hwclock -t -l", "env TZ=UTC0 hwclock -t"):
        assert step(text, command) == ("", 0)
    assert 0 <= value(text, "now", "t-u") - value(text, "now", "s-l") <= 2
    assert 0 <= value(text, "now", "t-l") - value(text, "now", "t-u") - 18000 <= 2
    assert 0 <= value(text, "now", "t-utc") - value(text, "now", "t-l") <= 2
    # -s set the zone too (TZ unset is UTC)
    assert re.findall(r"^zone (-?\d+)$", text, re.M) == ["0", "300", "300", "0"]
    # -p prints the server's time and leaves the system clock alone
    out, rc = step(text, "rdate -p 127.0.0.1")
    assert rc == 0 and ctime_epoch(out) == E1
    out, rc = step(text, "rdate 127.0.0.9")
    assert rc == 1 and "Connection refused" in out
    assert "match rdate: current time matches remote time\n" in text


def wake_checks(text):
    # -s: the alarm is the clock's time plus the seconds plus one, and it went off
    out, rc = step(text, "rtcwake -m on -u -s 2")
    assert rc == 0 and out.startswith('wakeup from "on" at '), out
    first, est, behind, refused = alarms(text)
    assert ctime_epoch(out.split(" at ", 1)[1]) == first
    assert 0 <= value(text, "epoch", "after-s") - first <= 2
    # In UTC mode the alarm is UTC, whatever the zone; the message shows it in local time.
    out, rc = step(text, "env TZ=EST5 rtcwake -m on -u -s 1")
    assert rc == 0 and ctime_epoch(out.split(" at ", 1)[1], 18000) == est, out
    assert 0 <= value(text, "epoch", "after-est") - est <= 2
    # -t with the system clock 1000 s behind the RTC: the alarm moves with the RTC
    lag = value(text, "epoch", "behind") - value(text, "now", "behind")
    assert 999 <= lag <= 1001
    target = int(re.search(r"^target (\d+)$", text, re.M).group(1))
    out, rc = step(text, f"rtcwake -m on -u -t {target}")
    assert rc == 0, out
    assert abs(behind - (target + lag)) <= 1
    assert 0 <= value(text, "epoch", "after-t") - behind <= 2
    out, rc = step(text, "rtcwake -m on -u -t 1000000000")
    assert (rc, out) == (1, "rtcwake: time doesn't go backward to Sun Sep  9 01:46:40 2001\n")
    # a day or more ahead needs the wake alarm, which this clock refuses
    out, rc = step(text, "rtcwake -m on -u -s 90000")
    assert (rc, out) == (1, "rtcwake: RTC_WKALM_SET: Invalid argument\n")
    # the device named relative to /dev
    out, rc = step(text, "rtcwake -m on -d rtc0 -u -s 1")
    assert rc == 0 and out.startswith('wakeup from "on" at '), out
    assert step(text, "rtcwake -m mem -u -s 5") == ("rtcwake: rtc0 not enabled for wakeup events\n", 1)
    # a sleep state the kernel refuses: reported, and the alarm is turned off again
    out, rc = step(text, "rtcwake -m bogus -u -s 60")
    assert rc == 1 and out.endswith("\nrtcwake: /sys/power/state: Invalid argument\n"), out
    assert ctime_epoch(out.split(" at ", 1)[1].split("\n")[0]) == refused
    assert re.findall(r"^alarm .* enabled (\d)$", text, re.M)[-1] == "0"


def serial_fields(text, after):
    """TIOCGSERIAL's fields printed right after the step."""
    block = text.split(f"== {after}\n", 1)[1]
    line = re.search(r"^type .*$", block, re.M).group(0).split()
    return dict(zip(line[::2], line[1::2]))


def serial_checks(text):
    assert step(text, "setserial -g /dev/ttyS2") == ("/dev/ttyS2, UART: 16550A, Port: 0x03e8, IRQ: 4\n", 0)
    assert step(text, "setserial -a /dev/ttyS2")[0].startswith(
        "/dev/ttyS2, Line 2, UART: 16550A, Port: 0x03e8, IRQ: 4\n\tBaud_base: 115200, close_delay: 50, divisor: 0\n"
        "\tclosing_wait: 3000\n\tFlags: spd_normal skip_test\n\n")
    assert step(text, "setserial -G /dev/ttyS2") == (
        "/dev/ttyS2 uart 16550A port 0x03e8 irq 4 baud_base 115200 spd_normal skip_test\n", 0)
    assert step(text, "setserial -b /dev/ttyS2") == ("/dev/ttyS2 at 0x03e8 (irq = 4) is a 16550A\n", 0)

    command = "setserial /dev/ttyS2 spd_hi low_latency close_delay 100 closing_wait none"
    assert step(text, command) == ("", 0)
    f = serial_fields(text, command)
    assert int(f["flags"], 16) & 0x3070 == 0x2050 and f["close_delay"] == "100" and f["closing_wait"] == "65535"
    out = text.split("== setserial -a /dev/ttyS2\n")[2].split("\nrc ")[0]
    assert "\tclosing_wait: none\n\tFlags: spd_hi skip_test low_latency\n" in out

    command = "setserial /dev/ttyS2 ^low_latency SPD_VHI closing_wait infinite"
    assert step(text, command) == ("", 0)
    f = serial_fields(text, command)
    assert int(f["flags"], 16) & 0x3070 == 0x0060 and f["closing_wait"] == "0"
    out = text.split("== setserial -a /dev/ttyS2\n")[3].split("\nrc ")[0]
    assert "\tclosing_wait: infinite\n\tFlags: spd_vhi skip_test\n" in out

    # -v shows the device after setting it
    assert step(text, "setserial -v /dev/ttyS2 spd_normal uart 16450 divisor 7 irq 0x4") == (
        "/dev/ttyS2, UART: 16450, Port: 0x03e8, IRQ: 4\n", 0)
    assert step(text, "setserial -z /dev/ttyS2 spd_normal") == ("", 0)
    f = serial_fields(text, "setserial -z /dev/ttyS2 spd_normal")
    assert int(f["flags"], 16) & 0xffff == 0 and f["type"] == "2"
    # what -G printed at the start sets everything back
    g = "/dev/ttyS2 uart 16550A port 0x03e8 irq 4 baud_base 115200 spd_normal skip_test"
    assert step(text, f"setserial {g}") == ("", 0)
    f = serial_fields(text, f"setserial {g}")
    assert (f["type"], int(f["flags"], 16) & 0xffff, f["baud_base"]) == ("4", 0x40, "115200")
    assert text.count(f"== setserial -G /dev/ttyS2\n{g}\nrc 0\n") == 2

    for command, message in [("bogus", "invalid flag: bogus"), ("irq", "irq requires an argument"),
                             ("^irq 3", "can't invert irq"), ("uart 16999", "illegal UART type: 16999"),
                             ("port 12z", "invalid number '12z'")]:
        assert step(text, f"setserial /dev/ttyS2 {command}") == (f"setserial: {message}\n", 1)


def splash_checks(text, screen):
    bytes_per_pixel = (screen.bpp + 7) // 8
    assert step(text, "clock_helper fbinfo") == (
        f"{screen.xres} {screen.yres} {screen.bpp} {screen.xres * bytes_per_pixel} 0 0\n", 0), "not the mode asked for"
    pack, bg = screen.pack, screen.background
    assert step(text, "fbsplash -s /pics/small.ppm") == ("", 0)
    got = peeks(step(text, "clock_helper fbpeek 0 0 1 0 2 0 3 0 0 1 3 2 4 0 0 3 4 3")[0])
    for (x, y), v in got.items():
        expect = pack(*SMALL[y * 4 + x]) if x < 4 and y < 3 else bg
        assert v == expect, (x, y, hex(v))
    assert step(text, "fbsplash -s -") == ("", 0)
    assert peeks(step(text, "clock_helper fbpeek 3 2 4 0")[0]) == {(3, 2): pack(*SMALL[11]), (4, 0): bg}
    # larger than the screen: its top-left part
    assert step(text, "fbsplash -s /pics/big.ppm") == ("", 0)
    command = "clock_helper fbpeek " + " ".join(f"{x} {y}" for x, y in screen.big_points)
    assert peeks(step(text, command)[0]) == {p: pack(*big_pixel(*p)) for p in screen.big_points}
    cmap, rc = step(text, "clock_helper fbcmap 0 1 37 182 255")
    if screen.bpp == 8:
        # the 3-3-2 palette fbsplash loads
        for line in cmap.splitlines():
            i, r, g, b = map(int, line.split()[1:])
            assert (r, g, b) == ((i >> 5) * 37449 >> 2, ((i >> 2) & 7) * 37449 >> 2, (i & 3) * 21845), line

    bar = text.split("== bar\n", 1)[1]
    assert bar.startswith("rc 0\n"), bar
    # -c hides the cursor while the bar runs, and shows it again
    assert re.search(r"033\s+\[\s+\?\s+2\s+5\s+l\s+033\s+\[\s+\?\s+2\s+5\s+h", bar), bar
    # only 50 counted: 101, a line without a leading digit and a number too large were passed over
    expect = screen.bar_expect()
    command = "clock_helper fbpeek " + " ".join(f"{x} {y}" for x, y in expect)
    got = peeks(step(bar, command)[0])
    assert got == expect, {p: (hex(got[p]), hex(v)) for p, v in expect.items() if got.get(p) != v}
    # nothing else changed around the bar: 41 rows of the screen less the bar's 200 x 20
    _, top, width, height = screen.bar
    command = f"clock_helper fbcount 0 {top - 10} {screen.xres - 1} {top + height + 10} {bg:#x}"
    assert step(bar, command) == (f"{(height + 21) * screen.xres - width * height}\n", 0)

    clip = text.split("== clip\n", 1)[1]
    assert clip.startswith("rc 0\n"), clip
    # the bar reaches past the screen's edges: what is visible is drawn, the rest left out
    expect = screen.clip_expect()
    command = "clock_helper fbpeek " + " ".join(f"{x} {y}" for x, y in expect)
    assert peeks(step(clip, command)[0]) == expect

    tall = text.split("== tall\n", 1)[1]
    assert tall.startswith("rc 0\n"), "a bar of two billion rows took more than 10 s"
    expect = screen.tall_expect()
    command = "clock_helper fbpeek " + " ".join(f"{x} {y}" for x, y in expect)
    assert peeks(step(tall, command)[0]) == expect

    for name in BAD:
        assert step(text, f"fbsplash -s /pics/{name}") == (f"fbsplash: bad PPM file '/pics/{name}'\n", 1), name
