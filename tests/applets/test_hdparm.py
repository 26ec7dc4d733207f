"""hdparm: the identification report from hexadecimal text on standard input (hand-made IDENTIFY
blocks, against the distribution's hdparm --Istdin where both print the same thing), and the
requests on /dev/null and loop devices: settings and readings, drive commands as sent (strace),
the read timings, and that every failure is reported while later steps and devices still run."""
import os
import re
import shutil

import pytest

from kvtest import KORVANE, run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="loop devices need root")
PEER = shutil.which("hdparm") or ("/usr/sbin/hdparm" if os.path.exists("/usr/sbin/hdparm") else None)


# ---- IDENTIFY blocks ----

def text_words(text, n):
    """An ATA text field: two characters a word, the first in the high byte, padded with blanks."""
    raw = text.ljust(2 * n)[:2 * n].encode()
    return [raw[2 * i] << 8 | raw[2 * i + 1] for i in range(n)]


def block(fields):
    w = [0] * 256
    for key, value in fields.items():
        if key.startswith("w"):
            w[int(key[1:])] = value
    for first, n, key in [(27, 20, "model"), (10, 10, "serial"), (23, 4, "firmware"),
                          (176, 20, "media_serial"), (196, 10, "media_maker")]:
        if key in fields:
            w[first:first + n] = text_words(fields[key], n)
    if "checksum" in fields:
        # Word 255: signature 0xA5 and the byte that makes all 512 bytes sum to 0 (or not).
        w[255] = 0xa5
        total = sum((x & 0xff) + (x >> 8) for x in w)
        w[255] = ((-total + (fields["checksum"] == "bad")) % 256) << 8 | 0xa5
    return w


def hex_text(words, per_line=8):
    """The layout of /sys/class/ata_device/*/id: four digits and a blank, 8 words a line."""
    return "".join("%04x%s" % (x, "\n" if i % per_line == per_line - 1 else " ") for i, x in enumerate(words))


# A 48-bit disk (ATA/ATAPI-5 used, 7..4 supported, LBA48 features), UDMA5 and MDMA2 active,
# security, HW reset by jumper, a correct checksum.
DISK48 = dict(w0=0x0040, w1=16383, w3=16, w6=63, w47=0x8010, w49=0x0b00, w50=0x4000, w53=7, w54=16383,
              w55=16, w56=63, w57=0xfc10, w58=0x00fb, w59=0x0110, w60=0xffff, w61=0x0fff, w63=0x0407,
              w64=3, w65=120, w66=120, w67=120, w68=120, w75=31, w80=0x00f0, w81=0x0016, w82=0x7469,
              w83=0x7c09, w84=0x4023, w85=0x7469, w86=0x3c09, w87=0x4023, w88=0x203f, w93=0x6b0b, w102=1,
              w91=0x4080, w128=0x0021, w89=30, w90=255, w92=0xfffe,
              model="KV TEST DISK 48", serial="SN0001", firmware="1.0", checksum="good")
# No CHS: word 1 is 0 and 2^25 LBA sectors; minor 28 with 8..4 supported.
NOCHS = dict(w0=0x0040, w47=0x8001, w49=0x0300, w53=6, w59=0x0101, w61=0x0200, w63=0x0007, w64=3,
             w80=0x01f0, w81=28, w82=0x0020, w83=0x4000, w85=0x0020, w88=0x0407,
             model="NO CHS DISK", serial="  SN2")
CF = dict(w0=0x848a, w1=980, w3=16, w6=32, w49=0x0200, w53=3, w54=980, w55=16, w56=32, w57=0xf400,
          w58=0x0007, w60=0xf400, w61=0x0007, w64=3, w160=0xb0c8, w83=0x5004, w84=0x4000,
          model="CF CARD", firmware="CF1")
# An old drive: no version words, so the first standard; its current sectors in swapped halves.
OLD = dict(w0=0x045a, w1=1024, w3=16, w4=20480, w5=512, w6=63, w20=3, w21=256, w22=4, w48=1, w49=0x0200,
           w51=0x0200, w53=1, w54=1024, w55=16, w56=63, w57=0x000f, w58=0xc000, w60=0xc000, w61=0x000f,
           model="OLD DRIVE")
CDROM = dict(w0=0x85c0, w49=0x0f00, w53=6, w62=0x0007, w63=0x0407, w64=3, w65=120, w66=120, w67=120,
             w68=120, w71=200, w72=300, w73=0x001e, w74=9, w88=0x0407, w93=0x4a2b,
             model="KV CD-ROM", serial="CD1", firmware="2.5+")
TAPE = dict(w0=0x8121, w49=0xf300, w53=2, w51=0x0200, w71=5, w72=6, w80=0x0010, w81=0x0012, w83=0x4000,
            w82=0x4011, w85=0x4001, model="KV TAPE")
BADSUM = dict(DISK48, checksum="bad")
SPINUP = dict(w0=0x0044, w2=0x37c8, w49=0x0200, w60=100, model="SPINUP")

FIXTURES = {"disk48": DISK48, "nochs": NOCHS, "cf": CF, "old": OLD, "cdrom": CDROM, "tape": TAPE,
            "badsum": BADSUM, "spinup": SPINUP}


def report(fields, **kw):
    return run_process([KORVANE, "hdparm"], stdin=hex_text(block(fields), **kw))


# Lines each report must hold, in this order (other lines may come between).
EXPECTED = {
    "disk48": [
        "", "ATA device, with non-removable media",
        "\tModel Number:       KV TEST DISK 48" + " " * 25, "\tSerial Number:      SN0001" + " " * 14,
        "\tFirmware Revision:  1.0     ",
        "Standards:", "\tUsed: ATA/ATAPI-5 published, ANSI INCITS 340-2000 ", "\tSupported: 7 6 5 4 & some of 6",
        "Configuration:", "\tLogical\t\tmax\tcurrent", "\tcylinders\t16383\t16383", "\theads\t\t16\t16",
        "\tsectors/track\t63\t63", "\t--",
        "\tCHS current addressable sectors:   16514064", "\tLBA    user addressable sectors:  268435455",
        "\tLBA48  user addressable sectors: 4294967296",
        "\tdevice size with M = 1024*1024:     2097152 MBytes",
        "\tdevice size with M = 1000*1000:     2199023 MBytes (2199 GB)",
        "Capabilities:", "\tLBA, IORDY(cannot be disabled)", "\tQueue depth: 32",
        "\tStandby timer values: spec'd by vendor, no device specific minimum",
        "\tR/W multiple sector transfer: Max = 16\tCurrent = 16", "\tAdvancedPM level: 128 (0x80)",
        "\tDMA: mdma0 mdma1 *mdma2 udma0 udma1 udma2 udma3 udma4 *udma5 (?)",
        "\t\tCycle time: min=120ns recommended=120ns", "\tPIO: pio0 pio1 pio2 pio3 pio4 ",
        "\t\tCycle time: no flow control=120ns  IORDY flow control=120ns",
        "Commands/features:", "\tEnabled\tSupported:", "\t   *\tNOP cmd", "\t   *\tSMART feature set",
        "\t   *\t48-bit Address feature set ", "\t   *\tGeneral Purpose Logging feature set",
        "\t   *\tSMART error logging ",
        "Security:", "\tMaster password revision code = 65534", "\t\tsupported", "\tnot\tenabled",
        "\tnot\tfrozen", "\t\tsupported: enhanced erase",
        "\t60min for SECURITY ERASE UNIT. 508min for ENHANCED SECURITY ERASE UNIT. ",
        "HW reset results:", "\tCBLID- above Vih", "\tDevice num = 0 determined by the jumper",
        "Checksum: correct"],
    "nochs": [
        "\tSerial Number:      SN2" + " " * 15, "\tUsed: ATA/ATAPI-6 T13 1410D rev.1 ",
        "\tSupported: 8 7 6 5 & some of 8", "Configuration:", "\tCHS addressing not supported",
        "\tLBA    user addressable sectors:   33554432", "\tdevice size with M = 1024*1024:       16384 MBytes",
        "\tLBA, IORDY(may be)(cannot be disabled)", "\tStandby timer values: spec'd by vendor",
        "\tR/W multiple sector transfer: Max = 1\tCurrent = 1",
        "\tDMA: mdma0 mdma1 mdma2 udma0 udma1 *udma2 ", "Commands/features:", "\t   *\tWrite cache"],
    "cf": [
        "CompactFlash ATA device, with removable media", "\tLikely used: 6",
        "\tCHS current addressable sectors:     521216", "\tdevice size with M = 1000*1000:         266 MBytes ",
        "\tDMA: not supported", "\tPIO: pio0 pio1 pio2 pio3 pio4 ", "\t\tCFA feature set",
        "CFA power mode 1:", "\tdisabled and required by some commands", "\tMaximum current = 200ma"],
    "old": [
        "ATA device, with non-removable media", "Standards:", "\tLikely used: 1", "Configuration:",
        "\thard sectored", "\tnot MFM encoded ", "\thead switch time > 15us", "\tfixed drive",
        "\tdisk xfer rate > 5Mbs", "\tLogical\t\tmax\tcurrent", "\tbytes/track: 20480\tbytes/sector: 512",
        "\tCHS current addressable sectors:    1032192", "\tLBA    user addressable sectors:    1032192",
        "Capabilities:", "\tLBA, no IORDY", "\tBuffer type: 0003: dual port, multi-sector with read caching ability",
        "\tBuffer size: 128.0kB", "\tbytes avail on r/w long: 4", "\tCan perform double-word IO",
        "\tR/W multiple sector transfer: not supported", "\tDMA: not supported", "\tPIO: pio0 pio1 pio2 "],
    "cdrom": [
        "ATAPI CD-ROM, with removable media", "\tModel Number:       KV CD-ROM" + " " * 31,
        "Standards:", "\tUsed: ATAPI for CD-ROMs, SFF-8020i, r2.5", "\tSupported: CD-ROM ATAPI-1 -2 -3 -4 ",
        "Configuration:", "\tDRQ response: 50us", "\tPacket size: 12 bytes", "Capabilities:",
        "\tLBA, IORDY(can be disabled)",
        "\tOverlap support: 200us to release bus. 300us to clear BSY after SERVICE cmd.",
        "\tDMA: sdma0 sdma1 sdma2 mdma0 mdma1 *mdma2 udma0 udma1 *udma2 (?)",
        "\tPIO: pio0 pio1 pio2 pio3 pio4 ", "HW reset results:", "\tCBLID- below Vih",
        "\tDevice num = 0 determined by the jumper"],
    "tape": [
        "ATAPI Sequential-access device, with non-removable media", "\tUsed: ATA/ATAPI-4 published, ANSI INCITS 317-1998 ",
        "\tSupported: 4 ", "\tDRQ response: <=10ms with INTRQ", "\tPacket size: 16 bytes",
        "\tCmd queuing, Cmd overlap, LBA, IORDY(may be)(cannot be disabled)", "\tQueue depth: 1", "\tATA sw reset required",
        "\tOverlap support: 5us to release bus. 6us to clear BSY after SERVICE cmd.", "\tDMA: (?)",
        "\t\tInterleaved DMA support", "\tPIO: pio0 pio1 pio2 ", "\t   *\tNOP cmd", "\t\tPACKET command feature set"],
    "badsum": ["HW reset results:", "Checksum: incorrect"],
    "spinup": [
        "ATA device, with non-removable media", "powers-up in standby; SET FEATURES subcmd spins-up.", "",
        "\tWARNING: ID response incomplete.", "\tFollowing data may be incorrect.", "\tModel Number:       SPINUP" + " " * 34,
        "Standards:", "\tLikely used: 5"],
}


def in_order(lines, expected):
    """The first expected line not found (in order) after the previous one, else None."""
    at = 0
    for want in expected:
        try:
            at = lines.index(want, at) + 1
        except ValueError:
            return want
    return None


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_stdin_report(name):
    r = report(FIXTURES[name])
    assert (r.status, r.err) == (0, ""), r.err
    lines = r.out.split("\n")
    assert r.out.endswith("\n") and not r.out.endswith("\n\n")
    missing = in_order(lines, EXPECTED[name])
    assert missing is None, f"{missing!r} missing or out of order in:\n{r.out}"


@pytest.mark.parametrize("name, absent", [
    ("disk48", ["\tCHS addressing not supported", "Likely used", "Checksum: incorrect"]),
    ("nochs", ["\tLogical\t\tmax\tcurrent", "LBA48", "Security:", "HW reset results:", "Checksum"]),
    ("cdrom", ["Queue depth", "Standby timer", "Security:", "Commands/features:", "Likely used"]),
    ("old", ["Commands/features:", "Standby timer", "Queue depth", "HW reset results:"]),
])
def test_stdin_report_leaves_out(name, absent):
    out = report(FIXTURES[name]).out
    for text in absent:
        assert text not in out, (text, out)


def test_stdin_report_takes_any_separator_and_ignores_what_follows():
    words = block(DISK48)
    one_line = "".join("%04x\t" % x for x in words) + "trailing text"
    r = run_process([KORVANE, "hdparm"], stdin=one_line)
    assert r.status == 0
    assert r.out == report(DISK48).out


def test_the_seven_of_words_80_and_81_as_decided():
    # A drive that lists 7 6 5 4, uses ATA/ATAPI-5 and has 48-bit features: the 48-bit rule sets
    # the standard to 6, below the 7 found before.
    fields = dict(w0=0x0040, w60=1000, w80=0x00f0, w81=0x0013, w83=0x4400)
    assert "\tSupported: 7 6 5 4 & some of 6\n" in report(fields).out
    # Used alone on its line when nothing more is supported.
    fields = dict(w0=0x0040, w60=1000, w81=0x0013, w83=0x4400)
    assert "\tUsed: ATA/ATAPI-5 T13 1321D rev.3 & some of 6\n" in report(fields).out
    # Nothing above the standard used: the line just ends.
    fields = dict(w0=0x0040, w60=1000, w81=0x0013, w80=0x0020)
    assert "\tUsed: ATA/ATAPI-5 T13 1321D rev.3 \n\tSupported: 5 \nConfiguration:\n" in report(fields).out


@pytest.mark.parametrize("text, err", [
    ("", "hdparm: short read\n"),
    (hex_text(block(DISK48))[:1279], "hdparm: short read\n"),
    (hex_text(block(DISK48)).replace("0040", "004G", 1), "hdparm: bad char: 'G' 0x47\n"),
    (hex_text(block(DISK48)).replace("ffff", "FFFF", 1), "hdparm: bad char: 'F' 0x46\n"),
    (hex_text(block(dict(DISK48, w0=0xc000))), "hdparm: unknown device type\n"),
])
def test_stdin_report_refuses(text, err):
    r = run_process([KORVANE, "hdparm"], stdin=text)
    assert (r.status, r.err) == (1, err)
    if "unknown" not in err:
        assert r.out == ""


# ---- against the distribution's hdparm ----

def comparable(out):
    """The lines both reports print alike: text fields without their blanks, CHS, LBA and size
    numbers, the DMA and PIO modes and the HW reset results."""
    keep = []
    for line in out.split("\n"):
        s = " ".join(line.split())
        if re.match(r"(Model Number|Serial Number|Firmware Revision|Media Serial Num|Media Manufacturer):", s):
            keep.append(s)
        elif re.match(r"(cylinders|heads|sectors/track) \d+ \d+$", s):
            keep.append(s)
        elif re.match(r"(CHS current|LBA|LBA48) +user addressable sectors: \d+$|CHS current addressable", s):
            keep.append(s)
        elif s.startswith("device size with M = 1024*1024:"):
            keep.append(s)
        elif s.startswith("device size with M = 1000*1000:"):
            keep.append(s.replace(" (0 GB)", ""))  # the peer adds a zero size below 1000
        elif re.match(r"(DMA|PIO): ", s) or s.startswith(("CBLID-", "Device num =", "HW reset results")):
            keep.append(s)
    return keep


@pytest.mark.skipif(not PEER, reason="the distribution's hdparm is not installed")
@pytest.mark.parametrize("name", ["disk48", "nochs", "cf", "old", "cdrom", "tape"])
def test_stdin_report_against_the_distribution(name):
    text = hex_text(block(FIXTURES[name]))
    ours = run_process([KORVANE, "hdparm"], stdin=text)
    theirs = run_process([PEER, "--Istdin"], stdin=text)
    assert ours.status == 0 and theirs.status == 0, theirs.err
    mine = comparable(ours.out)
    assert len(mine) >= 3
    assert mine == comparable(theirs.out)


# ---- requests on /dev/null and loop devices ----

@pytest.fixture
def loop_device(tmp_path):
    """A loop device over an 8 MiB file of the test's own (with -P when asked), detached on every path."""
    made = []

    def make(*flags):
        image = tmp_path / f"disk{len(made)}.img"
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        r = run_process(["losetup", "-f", "--show", *flags, str(image)])
        if r.status:
            pytest.skip(f"no loop device: {r.err}")
        made.append(r.out.strip())
        return made[-1]

    yield make
    for dev in made:
        run_process(["losetup", "-d", dev])


def hdparm(*args, **kw):
    return run_process([KORVANE, "hdparm", *args], **kw)


def test_defaults_on_dev_null_report_every_failure():
    r = hdparm("/dev/null")
    assert r.status == 1
    assert r.out == "\n/dev/null:\n"
    names = [line.split(":")[1].strip() for line in r.err.splitlines()]
    assert names == ["HDIO_GET_MULTCOUNT", "HDIO_GET_32BIT", "HDIO_GET_UNMASKINTR", "HDIO_GET_KEEPSETTINGS",
                     "BLKROGET", "BLKRAGET", "BLKGETSIZE", "HDIO_GETGEO"]
    assert all(line.startswith("hdparm: ") for line in r.err.splitlines())


@root_only
def test_defaults_on_a_loop_device(loop_device):
    dev = loop_device()
    r = hdparm(dev)
    got = run_process(["blockdev", "--getro", "--getra", dev]).out.split()
    assert r.status == 1
    assert r.out == f"\n{dev}:\n readonly\t=  {got[0]} (off)\n readahead\t= {got[1]} (on)\n"
    # The loop driver answers no HDIO request; the sectors come but no geometry.
    assert "HDIO_GET_MULTCOUNT" in r.err and "HDIO_GETGEO" in r.err and "BLKGETSIZE" not in r.err


@root_only
def test_read_only_and_read_ahead_set_and_shown(loop_device):
    dev = loop_device()
    r = hdparm("-r1", "-a128", dev)
    assert (r.status, r.out, r.err) == (0, f"\n{dev}:\n setting fs readahead to 128\n setting readonly to 1 (on)\n", "")
    assert run_process(["blockdev", "--getro", "--getra", dev]).out.split() == ["1", "128"]
    r = hdparm("-r", "-a", dev)
    assert r.out == f"\n{dev}:\n readonly\t=  1 (on)\n readahead\t= 128 (on)\n"
    # A value may also come as the next word.
    r = hdparm("-r", "0", "-a", "256", dev)
    assert (r.status, r.out) == (0, f"\n{dev}:\n setting fs readahead to 256\n setting readonly to 0 (off)\n")
    assert run_process(["blockdev", "--getro", "--getra", dev]).out.split() == ["0", "256"]


@pytest.mark.parametrize("args, err", [
    (["-r2", "/dev/null"], "hdparm: number 2 is not in 0..1 range\n"),
    (["-S256", "/dev/null"], "hdparm: number 256 is not in 0..255 range\n"),
    (["-B0", "/dev/null"], "hdparm: number 0 is not in 1..255 range\n"),
    (["-ax", "/dev/null"], "hdparm: invalid number 'x'\n"),
])
def test_values_out_of_range_are_fatal(args, err):
    r = hdparm(*args)
    assert r.status == 1 and r.out == ""
    assert r.err.endswith(err), r.err


@root_only
def test_reread_partitions(loop_device):
    plain, scanned = loop_device(), loop_device("-P")
    r = hdparm("-z", plain)
    assert (r.status, r.out, r.err) == (1, f"\n{plain}:\n", "hdparm: BLKRRPART: Invalid argument\n")
    r = hdparm("-z", scanned)
    assert (r.status, r.out, r.err) == (0, f"\n{scanned}:\n", "")


@root_only
def test_flush_on_a_loop_device(loop_device):
    dev = loop_device()
    r = hdparm("-f", dev)
    assert (r.status, r.out, r.err) == (0, f"\n{dev}:\n", "")
    # A device without drive commands has nothing to wait for: only the flush itself is reported.
    r = hdparm("-f", "/dev/null")
    assert (r.status, r.err) == (1, "hdparm: BLKFLSBUF: Inappropriate ioctl for device\n")


TIMING = r"%s *(\d+) MB in +(\d+)\.(\d\d) seconds = (\d+) kB/s\n"


@root_only
def test_timings_cache_first_then_disk(loop_device):
    dev = loop_device()
    r = hdparm("-tT", dev, timeout=60)
    assert (r.status, r.err) == (0, ""), r.err
    m = re.fullmatch(f"\n{dev}:\n" + TIMING % "Timing buffer-cache reads: " + TIMING % "Timing buffered disk reads:",
                     r.out)
    assert m, r.out
    cache_mb, disk_mb = int(m.group(1)), int(m.group(5))
    assert cache_mb >= 1
    # The disk timing reads the device once at most, from its start.
    assert 1 <= disk_mb <= 8
    seconds = int(m.group(6)) + int(m.group(7)) / 100
    assert seconds <= 3.1
    if seconds >= 0.05:
        assert abs(int(m.group(8)) - disk_mb * 1024 / seconds) / int(m.group(8)) < 0.2


def test_timing_on_dev_null_fails_after_the_header():
    r = hdparm("-T", "/dev/null", timeout=60)
    assert r.status == 1 and r.out == "\n/dev/null:\n"
    assert r.err == "hdparm: short read\n"


# The leak checker of a sanitizer build cannot run under ptrace.
TRACED_ENV = {"ASAN_OPTIONS": "detect_leaks=0"}


def strace_drive_commands(args):
    """hdparm run under strace: its output and the HDIO_DRIVE_CMD blocks it sent."""
    if not shutil.which("strace"):
        pytest.skip("needs strace")
    r = run_process(["strace", "-f", "-X", "raw", "-e", "trace=ioctl", KORVANE, "hdparm", *args], env=TRACED_ENV)
    sent = re.findall(r"ioctl\(3, 0x31f, \{command=(0x[0-9a-f]+), sector_number=(\d+), feature=(\d+), "
                      r"sector_count=(\d+)\}", r.err)
    if "0x31f" in r.err and not sent:
        pytest.skip("this strace shows the drive command blocks differently")
    return r, [(int(c, 16), int(s), int(f), int(n)) for c, s, f, n in sent]


@pytest.mark.parametrize("args, line, blocks", [
    (["-S242"], " setting standby to 242 (1.0 hours)", [(0xe3, 242, 0, 0)]),
    (["-S12"], " setting standby to 12 (1 minutes 0 seconds)", [(0xe3, 12, 0, 0)]),
    (["-S0"], " setting standby to 0 (off)", [(0xe3, 0, 0, 0)]),
    (["-S253"], " setting standby to 253 (vendor-specific)", [(0xe3, 253, 0, 0)]),
    (["-X", "udma5"], " setting xfermode to 69 (UltraDMA mode5)", [(0xef, 69, 3, 0)]),
    (["-X", "mdma2"], " setting xfermode to 34 (multiword DMA mode2)", [(0xef, 34, 3, 0)]),
    (["-X", "1"], " setting xfermode to 1 (default PIO mode, disable IORDY)", [(0xef, 1, 3, 0)]),
    (["-B", "255"], " setting APM level to disabled 0xFF (255)", [(0xef, 0, 0x85, 0)]),
    (["-B", "128"], " setting APM level to  0x80 (128)", [(0xef, 128, 0x05, 0)]),
    (["-W0"], " setting drive write-caching to 0 (off)", [(0xef, 0, 0x82, 0)]),
    (["-W1"], " setting drive write-caching to 1 (on)", [(0xef, 0, 0x02, 0)]),
    (["-A1"], " setting drive read-lookahead to 1 (on)", [(0xef, 0, 0xaa, 0)]),
    (["-K0"], " setting drive keep features to 0 (off)", [(0xef, 0, 0xcc, 0)]),
    (["-D1"], " setting drive defect-mgmt to 1", [(0xef, 0, 0x04, 0)]),
    (["-P7"], " setting drive prefetch to 7", [(0xef, 7, 0xab, 0)]),
    (["-L1"], " setting drive doorlock to 1 (on)", [(0xde, 0, 0, 0)]),
    (["-y"], " issuing standby command", [(0xe0, 0, 0, 0), (0x94, 0, 0, 0)]),
    (["-Y"], " issuing sleep command", [(0xe6, 0, 0, 0), (0x99, 0, 0, 0)]),
    (["-Z"], " disabling Seagate auto powersaving mode", [(0xfb, 0, 0, 0)]),
    (["-C"], " drive state is:  unknown", [(0xe5, 0, 0, 0), (0x98, 0, 0, 0)]),
    (["-I"], None, [(0xec, 0, 0, 1), (0xa1, 0, 0, 1)]),
])
def test_drive_commands_as_sent(args, line, blocks):
    r, sent = strace_drive_commands([*args, "/dev/null"])
    assert sent == blocks, r.err
    if line:
        assert f"\n/dev/null:\n{line}\n" in r.out
    assert r.err.count("hdparm: HDIO_DRIVE_CMD: Inappropriate ioctl for device\n") == 1
    assert r.status == 1


@pytest.mark.parametrize("mode", ["fast", "udma55", "-3"])
def test_invalid_transfer_mode_sends_nothing(mode):
    r, sent = strace_drive_commands(["-X", mode, "/dev/null"])
    assert sent == [] and r.status == 0
    assert r.out == "\n/dev/null:\n"


def test_pio_mode_announced_and_requested():
    if not shutil.which("strace"):
        pytest.skip("needs strace")
    for mode, text, value in [("255", "auto-tune PIO mode", 255), ("4", "set PIO mode to 4", 4),
                              ("102", "set MDMA mode to 2", 102), ("205", "set UDMA mode to 5", 205)]:
        r = run_process(["strace", "-X", "raw", "-e", "trace=ioctl", KORVANE, "hdparm", "-p", mode, "/dev/null"],
                        env=TRACED_ENV)
        assert f" attempting to {text}\n" in r.out
        assert re.search(r"ioctl\(3, 0x327, %s\)" % hex(value), r.err) or \
            re.search(r"ioctl\(3, 0x327, %d\)" % value, r.err), r.err


@root_only
def test_failures_do_not_stop_later_steps_or_devices(loop_device):
    dev = loop_device("-P")
    r = hdparm("-I", "-i", "-z", "-r", "/dev/null", dev)
    assert r.status == 1
    assert r.out == f"\n/dev/null:\n\n{dev}:\n readonly\t=  0 (off)\n"
    # The loop driver refuses the HDIO requests with EINVAL, or ENOTTY through the 32-bit path.
    loop_error = "(Invalid argument|Inappropriate ioctl for device)"
    expected = [
        "hdparm: ioctl 0x304 failed: Inappropriate ioctl for device",
        "hdparm: BLKROGET: Inappropriate ioctl for device",
        "hdparm: HDIO_GET_IDENTITY: Inappropriate ioctl for device",
        "hdparm: HDIO_DRIVE_CMD: Inappropriate ioctl for device",
        "hdparm: BLKRRPART: Inappropriate ioctl for device",
        f"hdparm: ioctl 0x304 failed: {loop_error}",
        f"hdparm: HDIO_GET_IDENTITY: {loop_error}",
        f"hdparm: HDIO_DRIVE_CMD: {loop_error}",
    ]
    lines = r.err.splitlines()
    assert len(lines) == len(expected) and all(re.fullmatch(e, line) for e, line in zip(expected, lines)), r.err


def test_device_that_cannot_be_opened_is_fatal():
    r = hdparm("-r", "/nonexistent", "/dev/null")
    assert (r.status, r.out) == (1, "")
    assert r.err == "hdparm: can't open '/nonexistent': No such file or directory\n"


def test_unknown_option_skips_the_defaults_without_usage():
    r = hdparm("-x", "/dev/null")
    assert r.status == 1 and r.out == "\n/dev/null:\n"
    assert r.err == "hdparm: invalid option -- 'x'\n"
    # A value left out counts the same way; the other options still work.
    r = hdparm("/dev/null", "-f", "-S")
    assert r.status == 1 and r.out == "\n/dev/null:\n"
    assert r.err == "hdparm: option requires an argument -- 'S'\nhdparm: BLKFLSBUF: Inappropriate ioctl for device\n"


def test_usage_when_standard_input_is_a_terminal():
    import pty
    import subprocess
    master, slave = pty.openpty()
    try:
        proc = subprocess.run([str(KORVANE), "hdparm"], stdin=slave, capture_output=True, timeout=30)
    finally:
        os.close(slave)
        os.close(master)
    assert proc.returncode == 1 and proc.stdout == b""
    assert b"Usage: hdparm" in proc.stderr


@root_only
def test_timings_count_what_they_read(loop_device):
    # Each megabyte shown is one 1 MiB read of the device; the cache timing fills the cache first.
    if not shutil.which("strace"):
        pytest.skip("needs strace")
    dev = loop_device()
    for option, header, extra in [("-T", "Timing buffer-cache reads: ", 1), ("-t", "Timing buffered disk reads:", 0)]:
        r = run_process(["strace", "-e", "trace=read", "-e", "signal=none", KORVANE, "hdparm", option, dev],
                        env=TRACED_ENV, timeout=120)
        m = re.search(TIMING % header, r.out)
        assert r.status == 0 and m, (r.out, r.err[-2000:])
        reads = len(re.findall(r"^read\(3, .*, 1048576\) = 1048576$", r.err, re.M))
        assert reads == int(m.group(1)) + extra, (option, reads, r.out)
