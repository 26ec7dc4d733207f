"""mdev in private mount namespaces: -s into a private tmpfs /dev over the real /sys against the
kernel's devtmpfs, and over a fabricated /sys with every kind of rule; hotplug events from the
environment (slash expressions, $VAR, FIRMWARE, @maj,min on remove, SEQNUM)."""
import os
import stat
import time

import pytest

from kvtest import korvane_in_mount_namespace as ns

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mount namespaces and device nodes need root")

LISTING = r"""cd /dev; find . -mindepth 1 | sort | while read -r n; do
    if [ -L "$n" ]; then echo "$n link $(readlink "$n")"
    else echo "$n $(stat -c '%F %t:%T %a %u:%g' "$n" | sed 's/character special file/char/; s/block special file/block/; s/regular empty file/file/')"
    fi; done"""


def listing(text):
    """{name: fields} from LISTING's lines."""
    rows = {}
    for line in text.splitlines():
        name, *fields = line.split()
        rows[name[2:]] = fields
    return rows


def test_scan_of_the_real_sys_against_devtmpfs(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    r = ns(f"""mount --bind /dev {real}; mount -t tmpfs -o mode=755 kvdev /dev
        $KV mdev -s
        {LISTING}
        echo "== real"; cd {real}; find . \\( -type c -o -type b \\) -printf '%f %Y\\n' | while read -r n t; do
            echo "$n $(stat -c '%F %t:%T' "$(find . -name "$n" \\( -type c -o -type b \\) | head -1)" |
              sed 's/character special file/char/; s/block special file/block/')"; done
        echo "== root $(stat -c '%d' /)" """, tmp_path, timeout=120)
    assert r.status == 0, r.err
    ours_text, rest = r.out.split("== real\n")
    real_text, root_line = rest.split("== root ")
    ours = listing(ours_text)
    theirs = {}
    for line in real_text.splitlines():
        name, kind, number = line.split()
        theirs[name] = (kind, number)
    # Loop devices come and go with the tests running beside this one: they are left out.
    def settled(name):
        return not name.startswith("loop")
    theirs = {n: t for n, t in theirs.items() if settled(n)}
    nodes = {n: f for n, f in ours.items() if f[0] != "link" and settled(n)}
    assert len(nodes) >= 10
    by_number = {t: n for n, t in theirs.items()}
    for name, (kind, number, mode, owner) in nodes.items():
        assert (kind, number) in by_number, name
        # the kernel may name a node otherwise than its device (hw_random is hwrng)
        if kind == "block" or name.startswith("tty") or name.startswith("loop"):
            assert by_number[(kind, number)] == name
        assert (mode, owner) == ("660", "0:0"), name
    # every device node the kernel made for a device of /sys is there too (some nodes, such
    # as mapper/control, stand for modules to load and have none)
    made = {(f[0], f[1]) for f in nodes.values()}

    def in_sys(kind, number):
        major, minor = (int(x, 16) for x in number.split(":"))
        return os.path.exists(f"/sys/dev/{kind}/{major}:{minor}")
    missing = [n for n, t in theirs.items() if t not in made and in_sys(*t)]
    assert not missing, missing
    root_dev = int(root_line)
    major, minor = os.major(root_dev), os.minor(root_dev)
    if any(f[1] == f"{major:x}:{minor:x}" for f in nodes.values() if f[0] == "block"):
        target = ours["root"][1]
        assert nodes[target][1] == f"{major:x}:{minor:x}"


def fake_sys(devices):
    """Shell lines that mount a tmpfs over /sys holding class/SUBSYSTEM/NAME/dev files."""
    lines = ["mount -t tmpfs kvsys /sys"]
    for path, number in devices.items():
        lines.append(f"mkdir -p /sys/{path}; echo {number} > /sys/{path}/dev")
    return "\n".join(lines)


DEVICES = {
    "class/tty/ttyS0": "4:64", "class/tty/ttyS1": "4:65", "class/block/sda": "8:0",
    "class/block/sda1": "8:1", "class/block/sda1p": "8:2", "class/sound/pcm": "116:16",
    "class/input/event3": "13:67", "class/misc/rtc": "10:135", "class/mem/null": "1:3",
    "class/kvplain/kvthing": "250:7", "devices/kvcard/pcm": "116:16",
}

RULES = """# rules of the test
sound/.* 0:29 0664 =snd/
event[0-9]+ 0:0 0640 =input/
rtc 0:0 u=rw,go=r >misc/rtc
null 0:0 0666 ! @echo created $MDEV $SUBSYSTEM >> {log}
-.* 1:2 0600
tty.* 0:5 0620
@8,0-0 0:6 0400 *echo at $MDEV >> {log}
sd[a-z][0-9]* 3:3 0640
$MODALIAS=usb:.* 0:0 0600 @echo modalias $MDEV >> {log}
bad
@x,y 0:0 0600
$NOEQ 0:0 0600
kvplain 0:0 0600 %bad
kvplain kvnosuchuser:0 0600
"""

BAD_LINES = ["mdev: bad line 11: 1 tokens found, 3 needed", "mdev: bad @maj,min on line 12",
             "mdev: bad $envvar=regex on line 13", "mdev: bad line 14",
             "mdev: unknown user/group 'kvnosuchuser:0' on line 15"]


def fabricated(tmp_path, rules=RULES):
    """A fabricated /sys, private /etc with the rules and a private /dev: shell lines."""
    etc = tmp_path / "etc"
    etc.mkdir()
    for name in ("passwd", "group"):
        (etc / name).write_bytes(open(f"/etc/{name}", "rb").read())
    (etc / "mdev.conf").write_text(rules.format(log=tmp_path / "log"))
    victim = tmp_path / "victim"
    victim.write_text("must keep its mode\n")
    victim.chmod(0o644)
    return f"""{fake_sys(DEVICES)}
        mount --bind {etc} /etc; mount -t tmpfs -o mode=755 kvdev /dev
        ln -s {victim} /dev/ttyS1"""


def test_scan_with_every_kind_of_rule(tmp_path):
    r = ns(fabricated(tmp_path) + f"\n$KV mdev -s\n{LISTING}", tmp_path)
    assert r.status == 0
    assert r.err.splitlines() == BAD_LINES
    got = listing(r.out)
    assert got["ttyS0"] == ["char", "4:40", "620", "0:5"]      # the '-' rule, then the tty rule
    assert got["sda"] == ["block", "8:0", "400", "0:6"]         # @8,0-0
    assert got["sda1"] == ["block", "8:1", "640", "3:3"]        # the expression covers all of sda1
    assert got["sda1p"] == ["block", "8:2", "660", "0:0"]       # no rule but the default one
    assert got["snd/pcm"] == ["char", "74:10", "664", "0:29"]   # a slash: sound/pcm
    assert got["input/event3"] == ["char", "d:43", "640", "0:0"]
    assert got["misc/rtc"] == ["char", "a:87", "644", "0:0"] and got["rtc"] == ["link", "misc/rtc"]
    assert "null" not in got and got["kvthing"] == ["char", "fa:7", "660", "0:0"]
    # a link of a device's name is left alone, and so is what it points to
    assert got["ttyS1"] == ["link", str(tmp_path / "victim")]
    assert stat.S_IMODE((tmp_path / "victim").stat().st_mode) == 0o644
    log = (tmp_path / "log").read_text().splitlines()
    assert sorted(log) == ["at sda", "created null mem"]


def hotplug(env):
    exports = " ".join(f"{k}='{v}'" for k, v in env.items())
    return f"env -i PATH=\"$PATH\" {exports} $KV mdev"


@pytest.mark.parametrize("events,present,absent,log", [
    ([{"ACTION": "add", "DEVPATH": "/class/tty/ttyS0", "SUBSYSTEM": "tty"}],
     {"ttyS0": ["char", "4:40", "620", "0:5"]}, [], []),
    # SUBSYSTEM/NAME is the subject of a slash expression outside /class and /block
    ([{"ACTION": "add", "DEVPATH": "/devices/kvcard/pcm", "SUBSYSTEM": "sound"}],
     {"snd/pcm": ["char", "74:10", "664", "0:29"]}, [], []),
    ([{"ACTION": "add", "DEVPATH": "/class/kvplain/kvthing", "SUBSYSTEM": "kvplain", "MODALIAS": "usb:v1"}],
     {"kvthing": ["char", "fa:7", "600", "0:0"]}, [], ["modalias kvthing"]),
    ([{"ACTION": "add", "DEVPATH": "/class/kvplain/kvthing", "SUBSYSTEM": "kvplain"}],
     {"kvthing": ["char", "fa:7", "660", "0:0"]}, [], []),
    ([{"ACTION": "add", "DEVPATH": "/class/block/sda", "SUBSYSTEM": "block"},
      {"ACTION": "remove", "DEVPATH": "/class/block/sda", "SUBSYSTEM": "block"}], {}, ["sda"], ["at sda"]),
    ([{"ACTION": "add", "DEVPATH": "/class/misc/rtc", "SUBSYSTEM": "misc"},
      {"ACTION": "remove", "DEVPATH": "/class/misc/rtc", "SUBSYSTEM": "misc", "FIRMWARE": "fw.bin"}],
     {"misc/rtc": ["char", "a:87", "644", "0:0"], "rtc": ["link", "misc/rtc"]}, [], []),
    ([{"ACTION": "add", "DEVPATH": "/class/misc/rtc", "SUBSYSTEM": "misc"},
      {"ACTION": "remove", "DEVPATH": "/class/misc/rtc", "SUBSYSTEM": "misc"}], {}, ["misc/rtc", "rtc"], []),
    ([{"ACTION": "change", "DEVPATH": "/class/tty/ttyS0", "SUBSYSTEM": "tty"}], {}, ["ttyS0"], []),
    ([{"ACTION": "add", "DEVPATH": "/class/" + "x" * 4100, "SUBSYSTEM": "tty"}], {}, ["ttyS0"], []),
])
def test_hotplug_events(tmp_path, events, present, absent, log):
    script = fabricated(tmp_path) + "\n" + "\n".join(hotplug(e) + f" 2>>{tmp_path}/err" for e in events) + f"\n{LISTING}"
    r = ns(script, tmp_path)
    assert r.status == 0, r.err
    got = listing(r.out)
    for name, fields in present.items():
        assert got.get(name) == fields, (name, got)
    for name in absent:
        assert name not in got
    logged = (tmp_path / "log").read_text().splitlines() if (tmp_path / "log").exists() else []
    assert logged == log


@pytest.mark.parametrize("before,seqnum,after,waits", [
    ("\n", "41", "42", False),
    ("41", "41", "42", False),
    ("\nleft over from before", "7", "8", False),
    ("40", "41", "42", True),
])
def test_hotplug_sequence_file(tmp_path, before, seqnum, after, waits):
    event = {"ACTION": "add", "DEVPATH": "/class/tty/ttyS0", "SUBSYSTEM": "tty", "SEQNUM": seqnum}
    seq = tmp_path / "seq"
    seq.write_text(before)
    script = fabricated(tmp_path) + f"\ncp {seq} /dev/mdev.seq\n{hotplug(event)}\ncat /dev/mdev.seq"
    start = time.monotonic()
    r = ns(script, tmp_path)
    elapsed = time.monotonic() - start
    assert r.status == 0 and r.out == after, r.err
    if waits:
        assert elapsed >= 1.5  # 62 polls 32 ms apart
    # (no upper bound on a run that need not wait: a loaded machine may be slow)


def test_hotplug_without_action_shows_the_usage(tmp_path):
    r = ns(fabricated(tmp_path) + "\nenv -i DEVPATH=/class/tty/ttyS0 $KV mdev", tmp_path)
    assert r.status == 1 and "Usage: mdev" in r.err


def test_scan_without_rules_file(tmp_path):
    r = ns(fabricated(tmp_path) + f"\nrm /etc/mdev.conf\n$KV mdev -s\n{LISTING}", tmp_path)
    assert r.status == 0 and r.err == ""
    got = listing(r.out)
    assert got["ttyS0"] == ["char", "4:40", "660", "0:0"] and got["sda"] == ["block", "8:0", "660", "0:0"]
    assert got["null"] == ["char", "1:3", "660", "0:0"] and got["ttyS1"][0] == "link"


def test_bad_regular_expression_is_fatal(tmp_path):
    r = ns(fabricated(tmp_path, rules="tty( 0:0 0600\n") + "\n$KV mdev -s", tmp_path)
    assert r.status == 1 and r.err.startswith("mdev: bad regex 'tty(': ")


LOOP_CTL_ADD, LOOP_CTL_REMOVE, NETLINK_KOBJECT_UEVENT = 0x4C80, 0x4C81, 15


def await_uevent(sock, action, devpath, timeout=30):
    """The environment of the kernel's uevent ACTION@DEVPATH."""
    import socket
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"no {action} uevent for {devpath}"
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        head, *fields = data.split(b"\0")
        if head == f"{action}@{devpath}".encode():
            return dict(f.decode().split("=", 1) for f in fields if b"=" in f)


def test_hotplug_from_real_uevents_of_a_loop_device(private_etc):
    import fcntl
    import socket
    from kvtest import KORVANE
    try:
        sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
        sock.bind((0, 1))
    except OSError as e:
        pytest.skip(f"no uevent socket: {e}")
    control = os.open("/dev/loop-control", os.O_RDWR)
    number = next(n for n in range(700, 1000) if not os.path.exists(f"/sys/block/loop{n}"))
    devpath = f"/devices/virtual/block/loop{number}"
    added = False
    try:
        assert private_etc.run("mount", "-t", "tmpfs", "-o", "mode=755", "kvdev", "/dev").status == 0
        fcntl.ioctl(control, LOOP_CTL_ADD, number)
        added = True
        env = await_uevent(sock, "add", devpath)
        assert env["SUBSYSTEM"] == "block"
        r = private_etc.run("env", "-i", *(f"{k}={v}" for k, v in env.items()), KORVANE, "mdev")
        assert r.status == 0 and r.err == ""
        node = private_etc.run("stat", "-c", "%F|%t:%T|%a", f"/dev/loop{number}").out
        assert node == f"block special file|7:{number:x}|660\n"
        fcntl.ioctl(control, LOOP_CTL_REMOVE, number)
        added = False
        env = await_uevent(sock, "remove", devpath)
        r = private_etc.run("env", "-i", *(f"{k}={v}" for k, v in env.items()), KORVANE, "mdev")
        assert r.status == 0 and r.err == ""
        assert private_etc.run("test", "-e", f"/dev/loop{number}").status == 1
    finally:
        if added:
            fcntl.ioctl(control, LOOP_CTL_REMOVE, number)
        os.close(control)
        sock.close()
