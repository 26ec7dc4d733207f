"""ifup and ifdown: -n output per method, the syntax messages, and real stanzas in a network
namespace of the test (private /etc, /run a tmpfs), judged by iproute2's `ip -j`."""
import json
import shutil
import signal
import time
from pathlib import Path

import pytest

from kvtest import pid_in

SCRIPT = Path(__file__).resolve().parents[2] / "netservices" / "default.script"
RUN_PARTS = "run-parts /etc/network/if-{}.d\n"


def pre(body):
    return RUN_PARTS.format("pre-up") + body + RUN_PARTS.format("up")


def down(body):
    return RUN_PARTS.format("down") + body + RUN_PARTS.format("post-down")


NOACT_CASES = [
    ("iface x inet manual\n", "x", pre(""), down("")),
    ("iface x inet wvdial\n provider isp\n", "x",
     pre("start-stop-daemon --start -x wvdial -p /var/run/wvdial.x -b -m -- isp\n"),
     down("start-stop-daemon --stop -x wvdial -p /var/run/wvdial.x -s 2\n")),
    ("iface x inet ppp\n", "x", pre("pon\n"), down("poff\n")),
    ("iface x inet static\n address 10.0.0.5\n netmask 255.255.255.0\n broadcast 10.0.0.255\n"
     " pointopoint 10.0.0.9\n mtu 1400\n hwaddress ether 02:00:00:00:00:01\n gateway 10.0.0.1\n metric 3\n", "x",
     pre("ip addr add 10.0.0.5/24 broadcast 10.0.0.255 dev x peer 10.0.0.9 label x\n"
         "ip link set mtu 1400 addr 02:00:00:00:00:01 x up\n"
         "ip route add default via 10.0.0.1 dev x prio 3\n"),
     down("ip addr flush dev x\nip link set x down\n")),
    ("iface x inet static\n address 10.0.0.5\n netmask 255.255.255.255\n", "x",
     pre("ip addr add 10.0.0.5/32 dev x label x\nip link set x up\n"),
     down("ip addr flush dev x\nip link set x down\n")),
    ("iface x inet static\n address 10.0.0.5\n netmask 255.255.0.0\n bnmask 8\n metric 3\n", "x",
     pre("ip addr add 10.0.0.5/8 dev x label x\nip link set x up\n"),
     down("ip addr flush dev x\nip link set x down\n")),
    ("iface x inet bootp\n server 10.0.0.1\n", "x",
     pre("bootpc --dev x --server 10.0.0.1 --returniffail --serverbcast\n"),
     down("ip addr flush dev x\nip link set x down\n")),
    ("iface x inet dhcp\n hostname box\n client 01:02\n script /s\n vexnac_opts -t 5 -A 1\n hwaddress 02:00:00:00:00:02\n",
     "x", pre("ip link set addr 02:00:00:00:00:02 x up\n"
              "vexnac -R -n -p /var/run/vexnac.x.pid -i x -H box -x 61:01:02 -s /s -t 5 -A 1\n"),
     down("test -f /var/run/vexnac.x.pid && kill `cat /var/run/vexnac.x.pid` 2>/dev/null\n"
          "ip addr flush dev x\nip link set x down\n")),
    ("iface x inet dhcp\n", "x", pre("ip link set x up\nvexnac -R -n -p /var/run/vexnac.x.pid -i x\n"),
     down("test -f /var/run/vexnac.x.pid && kill `cat /var/run/vexnac.x.pid` 2>/dev/null\n"
          "ip addr flush dev x\nip link set x down\n")),
    ("iface x inet loopback\n", "x", pre("ip addr add 127.0.0.1/8 dev x\nip link set x up\n"),
     down("ip addr flush dev x\nip link set x down\n")),
    ("iface x inet6 v4tunnel\n endpoint 192.0.2.1\n local 192.0.2.2\n ttl 64\n address fd00::1\n netmask 64\n"
     " gateway fd00::2\n", "x",
     pre("ip tunnel add x mode sit remote 192.0.2.1 local 192.0.2.2 ttl 64\nip link set x up\n"
         "ip addr add fd00::1/64 dev x\nip route add ::/0 via fd00::2\n"),
     down("ip tunnel del x\n")),
    ("iface x inet6 static\n address fd00::1\n netmask 64\n mtu 1300\n gateway fd00::2\n metric 7\n", "x",
     pre("ip addr add fd00::1/64 dev x label x\nip link set mtu 1300 x up\nip route add ::/0 via fd00::2 prio 7\n"),
     down("ip link set x down\n")),
    ("iface x inet6 static\n address fd00::1\n netmask 64\n metric 7\n", "x",
     pre("ip addr add fd00::1/64 dev x label x\nip link set x up\n"), down("ip link set x down\n")),
    ("iface x inet6 manual\n", "x", pre(""), down("")),
    ("iface x inet6 loopback\n", "x", pre("ip addr add ::1 dev x\nip link set x up\n"), down("ip link set x down\n")),
    ("iface home inet static\n address 10.0.0.5\n netmask 255.255.255.0\n pre-up echo 1\n up echo 2\n"
     " post-up echo 3\n pre-down echo 4\n down echo 5\n post-down echo 6\n", "eth0=home",
     "echo 1\n" + RUN_PARTS.format("pre-up") + "ip addr add 10.0.0.5/24 dev eth0 label eth0\nip link set eth0 up\n"
     "echo 2\necho 3\n" + RUN_PARTS.format("up"),
     "echo 4\necho 5\n" + RUN_PARTS.format("down") + "ip addr flush dev eth0\nip link set eth0 down\n"
     "echo 6\n" + RUN_PARTS.format("post-down")),
]


@pytest.fixture
def host(netns, link_dir):
    """The namespace with /run a tmpfs, the hook directories and korvane's applets first on PATH."""
    r = netns.run("sh", "-c", "mount -t tmpfs kv-run /run && mkdir -p /etc/network/if-pre-up.d "
                  "/etc/network/if-up.d /etc/network/if-down.d /etc/network/if-post-down.d")
    assert r.status == 0, r.err
    netns.env = {"PATH": f"{link_dir}:/usr/sbin:/usr/bin:/sbin:/bin", "SHELL": "/bin/sh"}
    netns.links = link_dir
    return netns


def ifupdown(ns, tmp_path, applet, *args, text=None, timeout=60):
    if text is not None:
        (tmp_path / "interfaces").write_text(text)
    return ns.run(ns.links / applet, "-i", tmp_path / "interfaces", *args, env=ns.env, timeout=timeout)


@pytest.mark.parametrize("text,name,up_out,down_out", NOACT_CASES, ids=[c[0].split("\n")[0] for c in NOACT_CASES])
def test_no_act_prints_every_command(host, tmp_path, text, name, up_out, down_out):
    r = ifupdown(host, tmp_path, "ifup", "-n", name, text=text)
    assert (r.status, r.out) == (0, up_out), r.err
    r = ifupdown(host, tmp_path, "ifdown", "-n", "-f", name)
    assert (r.status, r.out) == (0, down_out), r.err
    assert not host.path("/run/ifstate").exists()


def test_missing_variables_run_nothing(host, tmp_path):
    r = ifupdown(host, tmp_path, "ifup", "-n", "x", text="iface x inet static\n netmask 255.255.255.0\n")
    assert (r.status, r.out) == (1, "")
    assert "don't seem to have all the variables for x/inet" in r.err
    r = ifupdown(host, tmp_path, "ifup", "-n", "x", text="iface x inet static\n address 1.2.3.4\n")
    assert r.status == 1 and r.out == ""  # no netmask: no bnmask


SYNTAX_CASES = [
    ("iface x inet\n", 'too few parameters for line "iface x inet"'),
    ("iface x inet static extra\n", 'too many parameters "iface"'),
    ("iface x ipx static\n", 'unknown address type "ipx"'),
    ("iface x inet nosuch\n", 'unknown method "nosuch"'),
    ("iface x inet manual\niface x inet loopback\n", 'duplicate interface "x"'),
    ("auto a b\nauto c a\n", 'interface declared auto twice "a"'),
    ("iface x inet manual\n  mtu\n", 'option with empty value "mtu"'),
    ("iface x inet manual\n mtu 1\n mtu 2\n", 'duplicate option "mtu"'),
    ("mapping x\n script a\n script b\n", 'duplicate script in mapping "script"'),
    ("mapping x\n address 1\n", 'misplaced option "address"'),
    ("address 1\n", 'misplaced option "address"'),
    ("auto x\n mtu 1\n", 'misplaced option "mtu"'),
    ("  iface x inet\n", 'too few parameters for line "iface x inet"'),
    # A comment ends at its own line, a '\\' at its end or not.
    ("# note \\\niface x inet static\n\taddress\n", 'option with empty value "address"'),
    ("  # note \\\nauto x\n\tmtu 1\n", 'misplaced option "mtu"'),
]


@pytest.mark.parametrize("text,message", SYNTAX_CASES)
def test_syntax_messages(host, tmp_path, text, message):
    r = ifupdown(host, tmp_path, "ifup", "-n", "-a", text=text + "iface ok inet manual\n")
    assert r.status == 1 and r.out == ""
    assert r.err == f"ifup: {message}\n"


@pytest.mark.parametrize("mask", ["255.0.255.0", "255.255.255.0#x", "255.255.255", "0xffffff00", "24", "0.255.255.255"])
def test_bad_netmask_names_the_stanza(host, tmp_path, mask):
    text = f"iface x inet static\n address 10.0.0.5\n netmask {mask}\n"
    r = ifupdown(host, tmp_path, "ifup", "-n", "eth9=x", text=text)
    assert (r.status, r.out) == (1, ""), r.err
    assert r.err == f"ifup: bad netmask '{mask}' for x/inet\n"


def test_every_operand_in_order(host, tmp_path):
    text = "".join(f"iface {n} inet manual\n up echo {n}-up\n down echo {n}-down\n" for n in ("a", "b", "c"))
    r = ifupdown(host, tmp_path, "ifup", "c", "nosuch", "a", text=text)
    assert r.status == 1
    assert r.out == "c-up\na-up\n"
    assert "ignoring unknown interface nosuch" in r.err
    assert host.path("/run/ifstate").read_text() == "c=c\na=a\n"
    r = ifupdown(host, tmp_path, "ifup", "b", "eth7=b")
    assert (r.status, r.err) == (0, "")
    assert host.path("/run/ifstate").read_text() == "c=c\na=a\nb=b\neth7=b\n"
    r = ifupdown(host, tmp_path, "ifdown", "a", "eth7", "c")
    assert (r.status, r.err) == (0, "")
    assert r.out == "a-down\nb-down\nc-down\n"
    assert host.path("/run/ifstate").read_text() == "b=b\n"


def test_usage_continuations_same_name_in_both_families(host, tmp_path):
    r = ifupdown(host, tmp_path, "ifup", "-a", "x", text="iface x inet manual\n")
    assert r.status == 1 and "Usage" in r.err + r.out
    r = ifupdown(host, tmp_path, "ifup")
    assert r.status == 1 and "Usage" in r.err + r.out
    text = "# comment\niface x inet manual\n up echo a \\\nb\niface x inet6 manual\n"
    r = ifupdown(host, tmp_path, "ifup", "-n", "x", text=text)
    assert r.status == 0
    assert r.out == pre("echo a b\n") + pre("")
    r = ifupdown(host, tmp_path, "ifup", "-n", "nosuch")
    assert r.status == 1 and "ignoring unknown interface nosuch" in r.err


def test_environment_and_state(host, tmp_path):
    log = tmp_path / "env.log"
    text = (f"auto lo\niface lo inet manual\n dns-nameservers 10.0.0.1 10.0.0.2\n my.odd-Name x\n"
            f" up env | sort >{log}\n")
    r = ifupdown(host, tmp_path, "ifup", "-a", "-v", text=text)
    assert r.status == 0, r.err
    lines = [l for l in log.read_text().splitlines() if not l.startswith("PWD=")]
    assert lines == sorted(["IF_DNS_NAMESERVERS=10.0.0.1 10.0.0.2", "IF_MYODD_NAME=x", "IFACE=lo", "ADDRFAM=inet",
                            "METHOD=manual", "MODE=start", "PHASE=post-up", f"PATH={host.env['PATH']}"])
    assert r.out == pre(f"env | sort >{log}\n") + "\n"
    assert host.path("/run/ifstate").read_text() == "lo=lo\n"
    r = ifupdown(host, tmp_path, "ifup", "lo")
    assert r.status == 0 and r.err == "ifup: interface lo already configured\n"
    r = ifupdown(host, tmp_path, "ifup", "-f", "lo")
    assert r.status == 0 and r.err == ""
    assert host.path("/run/ifstate").read_text() == "lo=lo\n"
    r = ifupdown(host, tmp_path, "ifdown", "lo")
    assert r.status == 0, r.err
    assert host.path("/run/ifstate").read_text() == ""
    r = ifupdown(host, tmp_path, "ifdown", "lo")
    assert r.status == 0 and r.err == "ifdown: interface lo not configured\n"
    assert not list(host.path("/run").glob("ifstate.*"))


def test_each_record_follows_its_own_result(host, tmp_path):
    host.need_kind("veth")
    host.ip("link", "add", "kvc", "type", "veth", "peer", "name", "kvp")
    text = ("auto kvp kvc c\niface kvp inet manual\n pre-up false\n up echo never\n"
            "iface kvc inet static\n address 10.78.0.5\n netmask 255.255.255.0\n"
            "iface c inet manual\n up false\n")
    r = ifupdown(host, tmp_path, "ifup", "-a", text=text)
    assert r.status == 1
    assert "never" not in r.out
    assert host.path("/run/ifstate").read_text() == "kvc=kvc\n"
    assert ("inet", "10.78.0.5", 24) in addr_info(host, "kvc")
    r = ifupdown(host, tmp_path, "ifdown", "kvc")
    assert (r.status, r.err) == (0, ""), r.err
    assert host.path("/run/ifstate").read_text() == ""
    assert addr_info(host, "kvc") == []


def test_comment_ending_in_backslash_keeps_the_next_line(host, tmp_path):
    text = "# note \\\niface x inet manual\n up echo x-up\n"
    r = ifupdown(host, tmp_path, "ifup", "-n", "x", text=text)
    assert r.status == 0, r.err
    assert r.out == pre("echo x-up\n")


def test_failed_up_keeps_the_record_of_an_interface_that_is_up(host, tmp_path):
    text = "iface x inet manual\n up [ ! -e {0} ] && : >{0}\n".format(tmp_path / "up-once")
    assert ifupdown(host, tmp_path, "ifup", "x", text=text).status == 0
    assert host.path("/run/ifstate").read_text() == "x=x\n"
    r = ifupdown(host, tmp_path, "ifup", "-f", "x")
    assert r.status == 1
    assert host.path("/run/ifstate").read_text() == "x=x\n"
    r = ifupdown(host, tmp_path, "ifdown", "x")
    assert (r.status, r.err) == (0, "")
    assert host.path("/run/ifstate").read_text() == ""


def waits_for_lock(pid):
    """True when pid is queued for a file lock ("->" lines of /proc/locks)."""
    for line in Path("/proc/locks").read_text().splitlines():
        f = line.split()
        if len(f) > 5 and f[1] == "->" and f[5] == str(pid):
            return True
    return False


def test_two_runs_at_once_for_one_interface(host, tmp_path):
    # The first run holds in its up hook until the second is seen waiting; the second then
    # finds the interface configured and runs nothing.
    gate, runs = tmp_path / "gate", tmp_path / "runs"
    os_mkfifo = __import__("os").mkfifo
    os_mkfifo(gate)
    text = f"iface x inet manual\n up echo run >>{runs}; read line <{gate}\n"
    (tmp_path / "interfaces").write_text(text)
    first = host.popen(host.links / "ifup", "-i", tmp_path / "interfaces", "x", env=host.env)
    deadline = time.monotonic() + 20
    while not runs.exists():
        assert first.poll() is None and time.monotonic() < deadline, "the first run never reached its hook"
        time.sleep(0.02)
    second = host.popen(host.links / "ifup", "-i", tmp_path / "interfaces", "x", env=host.env)
    deadline = time.monotonic() + 20
    while not waits_for_lock(second.pid):
        assert second.poll() is None, f"the second run ended at once: {second.stderr.read()!r}"
        assert time.monotonic() < deadline, "the second run never waited"
        time.sleep(0.02)
    with open(gate, "w") as f:
        f.write("go\n")
    assert first.wait(timeout=20) == 0
    assert second.wait(timeout=20) == 0
    assert second.stderr.read() == b"ifup: interface x already configured\n"
    assert runs.read_text() == "run\n"
    assert host.path("/run/ifstate").read_text() == "x=x\n"


def test_mapping_chooses_the_stanza_and_ifdown_follows(host, tmp_path):
    script = tmp_path / "map.sh"
    script.write_text("#!/bin/sh\nread first\nread second\necho \"$1-$first-$second\" >" + str(tmp_path / "args")
                      + "\necho home '  '\n")
    script.chmod(0o755)
    text = (f"mapping eth*\n script {script}\n map one two\n map three\n"
            "iface home inet manual\n up echo home-up\n down echo home-down\n")
    r = ifupdown(host, tmp_path, "ifup", "-v", "eth7", text=text)
    assert r.status == 0, r.err
    assert f"Running mapping script {script} on eth7\n" in r.out and "home-up" in r.out
    assert (tmp_path / "args").read_text() == "eth7-one-three\n"
    assert host.path("/run/ifstate").read_text() == "eth7=home\n"
    r = ifupdown(host, tmp_path, "ifdown", "eth7")
    assert r.status == 0 and "home-down" in r.out, r.err
    assert host.path("/run/ifstate").read_text() == ""
    r = ifupdown(host, tmp_path, "ifup", "-m", "eth7")
    assert r.status == 1 and "ignoring unknown interface eth7" in r.err


def addr_info(ns, dev):
    return [(a["family"], a["local"], a["prefixlen"]) for link in ns.state("addr", "show", "dev", dev)
            for a in link.get("addr_info", []) if not a["local"].startswith("fe80")]


def test_real_loopback_and_static(host, tmp_path):
    host.ip("addr", "flush", "dev", "lo")
    host.ip("link", "set", "lo", "down")
    host.ip("link", "add", "kvc", "type", "veth", "peer", "name", "kvp")
    hooks = tmp_path / "hooks.log"
    text = ("auto lo kvc\niface lo inet loopback\n"
            "iface kvc inet static\n address 10.77.0.5\n netmask 255.255.255.0\n gateway 10.77.0.1\n mtu 1400\n"
            " hwaddress ether 02:00:00:00:aa:01\n"
            f" pre-up echo pre-up $PHASE >>{hooks}\n up echo up $PHASE >>{hooks}\n"
            f" down echo down $PHASE >>{hooks}\n post-down echo post-down $PHASE >>{hooks}\n"
            "iface kvc inet6 static\n address fd07::5\n netmask 64\n gateway fd07::1\n")
    r = ifupdown(host, tmp_path, "ifup", "-a", text=text)
    assert r.status == 0, r.err
    assert addr_info(host, "lo") == [("inet", "127.0.0.1", 8), ("inet6", "::1", 128)] or \
        ("inet", "127.0.0.1", 8) in addr_info(host, "lo")
    link = host.state("link", "show", "kvc")[0]
    assert link["mtu"] == 1400 and link["address"] == "02:00:00:00:aa:01" and "UP" in link["flags"]
    assert ("inet", "10.77.0.5", 24) in addr_info(host, "kvc")
    assert ("inet6", "fd07::5", 64) in addr_info(host, "kvc")
    assert [r["gateway"] for r in host.state("-4", "route", "show", "default")] == ["10.77.0.1"]
    assert [r["gateway"] for r in host.state("-6", "route", "show", "default")] == ["fd07::1"]
    assert host.path("/run/ifstate").read_text() == "lo=lo\nkvc=kvc\n"
    r = ifupdown(host, tmp_path, "ifdown", "-a")
    assert r.status == 0, r.err
    assert addr_info(host, "kvc") == [] and addr_info(host, "lo") == []
    assert "UP" not in host.state("link", "show", "kvc")[0]["flags"]
    assert hooks.read_text() == "pre-up pre-up\nup post-up\ndown pre-down\npost-down post-down\n"
    assert host.path("/run/ifstate").read_text() == ""


def test_real_dhcp_against_dnsmasq(netns_factory, host, tmp_path):
    if not shutil.which("dnsmasq"):
        pytest.skip("dnsmasq is not installed (scripts/deps adds dnsmasq-base)")
    server = netns_factory()
    host.ip("link", "add", "kvc", "type", "veth", "peer", "name", "kvs")
    host.ip("link", "set", "kvs", "netns", str(server.holder.pid))
    server.ip("addr", "add", "10.77.0.1/24", "dev", "kvs")
    server.ip("link", "set", "kvs", "up")
    leases = tmp_path / "leases"
    server.popen("dnsmasq", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts", "--user=root",
                 "--keep-in-foreground", "--interface=kvs", "--bind-interfaces",
                 "--dhcp-range=10.77.0.50,10.77.0.50,255.255.255.0,2m", f"--dhcp-leasefile={leases}",
                 f"--pid-file={tmp_path / 'dnsmasq.pid'}", "--dhcp-option=option:dns-server,10.77.0.1",
                 "--dhcp-option=option:domain-name,example.test")
    # the client's few tries must not go out before the server listens on the DHCP port
    server.await_listening("udp", 67)
    # A few seconds a try and several tries: a sanitizer build on a busy machine answers late.
    text = f"auto kvc\niface kvc inet dhcp\n script {SCRIPT}\n vexnac_opts -T 3 -t 8\n"
    r = ifupdown(host, tmp_path, "ifup", "-a", text=text)
    assert r.status == 0, r.err
    assert ("inet", "10.77.0.50", 24) in addr_info(host, "kvc")
    assert [r["gateway"] for r in host.state("-4", "route", "show", "default")] == ["10.77.0.1"]
    assert host.path("/etc/resolv.conf").read_text() == "search example.test\nnameserver 10.77.0.1\n"
    # The client has gone to the background: its pid file may still be being rewritten.
    deadline = time.monotonic() + 30
    while not pid_in(host.path("/run/vexnac.kvc.pid")):
        assert time.monotonic() < deadline, "the client wrote no pid"
        time.sleep(0.05)
    assert "10.77.0.50" in leases.read_text()
    r = ifupdown(host, tmp_path, "ifdown", "kvc")
    assert r.status == 0, r.err
    deadline = time.monotonic() + 30
    while "10.77.0.50" in leases.read_text():
        assert time.monotonic() < deadline, "the lease was not released"
        time.sleep(0.05)
    assert addr_info(host, "kvc") == []
    deadline = time.monotonic() + 30
    while host.path("/run/vexnac.kvc.pid").exists():
        assert time.monotonic() < deadline, "the client did not end"
        time.sleep(0.05)
