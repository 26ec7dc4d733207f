"""ifconfig: the display against iproute2 and sysfs, and every keyword read back, in namespaces."""
import re
import textwrap

import pytest

FRAME_SENDER = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((sys.argv[1], 0))
    for size in map(int, sys.argv[2:]):
        # to a unicast address nobody has, from a locally administered one: nothing answers
        s.send(bytes.fromhex("020000000099" "020000000098" "88b5") + bytes(size - 14))
""")


@pytest.fixture
def kvif(netns, korvane_path):
    def run(*args, user=False):
        return netns.run(korvane_path, "ifconfig", *args, user=user)
    return run


def veth(netns, a="kva", b="kvb", up=True, quiet=False, mac="02:11:22:33:44:55"):
    netns.ip("link", "add", a, "type", "veth", "peer", "name", b)
    netns.ip("link", "set", a, "address", mac)
    if quiet:
        for dev in (a, b):
            netns.run("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1")
            netns.ip("link", "set", dev, "arp", "off", "multicast", "off", "mtu", "4000")
    if up:
        netns.ip("link", "set", a, "up")
        netns.ip("link", "set", b, "up")


def blocks(text):
    """{name: [lines]} of a listing, and the names in the order shown."""
    assert text.endswith("\n\n") or text == "", text
    out, order = {}, []
    for block in text.split("\n\n"):
        if block:
            lines = block.split("\n")
            name = lines[0][:9].rstrip()
            order.append(name)
            out[name] = lines
    return out, order


def sysfs(netns, tmp_path, dev, *names):
    """Values from the namespace's own sysfs (the machine's /sys shows the machine's devices)."""
    mnt = tmp_path / "sys"
    if not mnt.exists():
        mnt.mkdir()
        netns.run("mount", "-t", "sysfs", "kvsys", mnt)
    r = netns.run("sh", "-c", 'for n; do cat "$n"; done', "sh", *[mnt / "class/net" / dev / n for n in names])
    assert r.status == 0, r.err
    return [int(v) if v.isdigit() else v for v in r.out.split()]


def link(netns, dev):
    return netns.state("addr", "show", "dev", dev)[0]


def shown(kvif, dev):
    r = kvif(dev)
    assert r.status == 0, r.err
    return blocks(r.out)[0][dev]


def test_display_agrees_with_iproute2_and_sysfs(netns, kvif, tmp_path):
    veth(netns)
    netns.ip("addr", "add", "10.4.0.5/22", "brd", "10.4.3.255", "dev", "kva")
    netns.ip("addr", "add", "fd00:1::5/64", "nodad", "dev", "kva")
    netns.ip("link", "set", "kva", "mtu", "1400", "txqueuelen", "321")
    lines = shown(kvif, "kva")
    state = link(netns, "kva")
    mac, = sysfs(netns, tmp_path, "kva", "address")
    assert lines[0] == f"kva       Link encap:Ethernet  HWaddr {mac.upper()}  "
    assert state["address"] == mac == "02:11:22:33:44:55"
    assert lines[1] == "          inet addr:10.4.0.5  Bcast:10.4.3.255  Mask:255.255.252.0"
    six = [ln for ln in lines if "inet6" in ln]
    expect6 = []
    for a in state["addr_info"]:
        if a["family"] == "inet6":
            scope = {"global": "Global", "link": "Link", "host": "Host"}[a["scope"]]
            expect6.append(f"          inet6 addr: {a['local']}/{a['prefixlen']} Scope:{scope}")
    assert sorted(six) == sorted(expect6) and len(six) >= 1
    flag_line = [ln for ln in lines if "MTU:" in ln][0]
    flags = flag_line.split("  MTU:")[0].split()
    want = [f for f in ("UP", "BROADCAST", "LOOPBACK", "RUNNING", "NOARP", "PROMISC", "MULTICAST")
            if f in state["flags"] or (f == "RUNNING" and state["operstate"] == "UP")]
    assert flags == want
    assert flag_line.endswith(f"  MTU:{state['mtu']}  Metric:1")
    assert f"txqueuelen:{state['txqlen']} " in "\n".join(lines)


def test_counters_and_byte_units_on_a_quiet_pair(netns, kvif, tmp_path):
    veth(netns, quiet=True)
    sender = tmp_path / "send.py"
    sender.write_text(FRAME_SENDER)
    r = netns.run("python3", sender, "kvb", "1536")
    assert r.status == 0, r.err
    r = netns.run("python3", sender, "kva", "300", "200")
    assert r.status == 0, r.err
    stats = {d: netns.state("-s", "link", "show", "dev", d)[0]["stats64"] for d in ("kva", "kvb")}
    assert stats["kva"]["rx"]["bytes"] == 1536 and stats["kva"]["tx"]["bytes"] == 500
    a = shown(kvif, "kva")
    rx = sysfs(netns, tmp_path, "kva", *[f"statistics/rx_{n}" for n in
                                         ("packets", "errors", "dropped", "fifo_errors", "frame_errors")])
    tx = sysfs(netns, tmp_path, "kva", *[f"statistics/tx_{n}" for n in
                                         ("packets", "errors", "dropped", "fifo_errors", "carrier_errors")])
    collisions, = sysfs(netns, tmp_path, "kva", "statistics/collisions")
    assert rx[0] == stats["kva"]["rx"]["packets"] == 1 and tx[0] == stats["kva"]["tx"]["packets"] == 2
    assert a[-4] == "          RX packets:%d errors:%d dropped:%d overruns:%d frame:%d" % tuple(rx)
    assert a[-3] == "          TX packets:%d errors:%d dropped:%d overruns:%d carrier:%d" % tuple(tx)
    assert a[-2] == f"          collisions:{collisions} txqueuelen:1000 "
    assert a[-1] == "          RX bytes:1536 (1.5 KiB)  TX bytes:500 (500.0 B)"
    assert shown(kvif, "kvb")[-1] == "          RX bytes:500 (500.0 B)  TX bytes:1536 (1.5 KiB)"
    flags = [ln for ln in a if "MTU:" in ln][0]
    assert flags == "          UP BROADCAST RUNNING NOARP  MTU:4000  Metric:1"


def test_loopback_has_no_hardware_address(netns, kvif):
    lines = shown(kvif, "lo")
    assert lines[0] == "lo        Link encap:Local Loopback  "
    assert lines[1] == "          inet addr:127.0.0.1  Mask:255.0.0.0"
    assert lines[2] == "          inet6 addr: ::1/128 Scope:Host"
    assert lines[3] == "          UP LOOPBACK RUNNING  MTU:65536  Metric:1"


def test_listing_up_only_in_name_order_all_and_alias(netns, kvif):
    veth(netns, "kvz", "kvm", up=False)
    netns.ip("link", "set", "kvz", "up")
    netns.ip("link", "add", "kvbr", "type", "bridge")
    netns.ip("addr", "add", "10.9.0.1/24", "dev", "kvz")
    netns.ip("addr", "add", "10.9.1.1/24", "brd", "+", "dev", "kvz", "label", "kvz:1")
    r = kvif()
    assert r.status == 0, r.err
    got, order = blocks(r.out)
    assert order == ["kvz", "kvz:1", "lo"]
    assert got["kvz:1"][1] == "          inet addr:10.9.1.1  Bcast:10.9.1.255  Mask:255.255.255.0"
    # an alias has no statistics line of its own
    assert not any("RX packets" in ln for ln in got["kvz:1"])
    r = kvif("-a")
    assert r.status == 0, r.err
    assert blocks(r.out)[1] == ["kvbr", "kvm", "kvz", "kvz:1", "lo"]
    assert "BROADCAST MULTICAST  MTU:1500" in blocks(r.out)[0]["kvm"][1]
    alone = shown(kvif, "kvz:1")
    assert alone[1] == got["kvz:1"][1]


def test_missing_interface(netns, kvif):
    r = kvif("nosuch")
    assert (r.status, r.out) == (1, "")
    assert r.err == "ifconfig: nosuch: error fetching interface information: Device not found\n"


def addr4(state):
    return [(a["local"], a["prefixlen"], a.get("broadcast")) for a in state["addr_info"] if a["family"] == "inet"]


def addr6(state):
    return sorted((a["local"], a["prefixlen"]) for a in state["addr_info"]
                  if a["family"] == "inet6" and a["scope"] == "global")


SET_CASES = [
    (["10.1.2.3", "netmask", "255.255.255.0"], lambda s: addr4(s) == [("10.1.2.3", 24, "10.1.2.255")]),
    (["inet", "10.1.2.3"], lambda s: addr4(s) == [("10.1.2.3", 8, "10.255.255.255")]),
    (["10.1.2.3", "broadcast", "10.1.2.7"], lambda s: addr4(s)[0][2] == "10.1.2.7" and "BROADCAST" in s["flags"]),
    (["10.1.2.3", "netmask", "255.255.0.0", "broadcast", "10.1.255.255"],
     lambda s: addr4(s) == [("10.1.2.3", 16, "10.1.255.255")]),
    (["mtu", "1280"], lambda s: s["mtu"] == 1280),
    (["mtu", "0x500"], lambda s: s["mtu"] == 1280),
    (["txqueuelen", "77"], lambda s: s["txqlen"] == 77),
    (["hw", "ether", "0:1:2:3:4:5"], lambda s: s["address"] == "00:01:02:03:04:05"),
    (["hw", "ether", "02aabbccddee"], lambda s: s["address"] == "02:aa:bb:cc:dd:ee"),
    (["hw", "eth", "02:aa:bb:cc:dd:0f"], lambda s: s["address"] == "02:aa:bb:cc:dd:0f"),
    (["promisc"], lambda s: "PROMISC" in s["flags"]),
    (["allmulti"], lambda s: "ALLMULTI" in s["flags"]),
    (["-multicast"], lambda s: "MULTICAST" not in s["flags"]),
    (["-arp"], lambda s: "NOARP" in s["flags"]),
    (["-trailers"], lambda s: "NOTRAILERS" in s["flags"]),
    (["dynamic"], lambda s: "DYNAMIC" in s["flags"]),
    (["down"], lambda s: "UP" not in s["flags"]),
    (["add", "fd00:5::1/64"], lambda s: ("fd00:5::1", 64) in addr6(s)),
    (["add", "fd00:5::2"], lambda s: ("fd00:5::2", 128) in addr6(s)),
    (["add"], lambda s: addr6(s) == []),
    (["fd00:6::1/80"], lambda s: addr6(s) == [("fd00:6::1", 80)] and "UP" in s["flags"]),
]


@pytest.mark.parametrize("args,check", SET_CASES, ids=[" ".join(c[0]) for c in SET_CASES])
def test_keyword_effect_read_back(netns, kvif, args, check):
    veth(netns, up=False)
    r = kvif("kva", *args)
    assert (r.status, r.out, r.err) == (0, "", "")
    state = link(netns, "kva")
    assert check(state), state


def test_address_sets_up_and_del_of_ipv6(netns, kvif):
    veth(netns, up=False)
    assert kvif("kva", "10.1.2.3").status == 0
    assert "UP" in link(netns, "kva")["flags"]
    assert kvif("kva", "up", "-promisc", "promisc", "-promisc").status == 0
    assert "PROMISC" not in link(netns, "kva")["flags"]
    assert kvif("kva", "add", "fd00:7::1/64").status == 0
    r = kvif("kva", "del", "fd00:7::1/64")
    assert r.status == 0, r.err
    assert addr6(link(netns, "kva")) == []


def test_infiniband_class_is_refused_by_an_ethernet_device(netns, kvif):
    veth(netns, up=False)
    before = link(netns, "kva")
    r = kvif("kva", "hw", "infiniband", ":".join(["0a"] * 20))
    assert r.status == 1
    assert r.err.startswith("ifconfig: SIOCSIFHWADDR: ")
    assert link(netns, "kva") == before


FATAL_CASES = [
    (["-up"], "ifconfig: bad: '-up'\n"),
    (["-down"], "ifconfig: bad: '-down'\n"),
    (["-mtu", "1000"], "ifconfig: bad: '-mtu'\n"),
    (["10.1.2.3", "netmask", "255.0.0.0", "netmask", "255.255.0.0"], None),
    (["mtu"], None),
    (["hw", "ether"], None),
    (["hw", "token", "00:11:22:33:44:55"], None),
    (["hw", "ether", "00:11:22:33:44:55:66"], "ifconfig: invalid hw-addr 00:11:22:33:44:55:66\n"),
    (["hw", "ether", "00:11:22:33:44:5g"], "ifconfig: invalid hw-addr 00:11:22:33:44:5g\n"),
    (["hw", "infiniband", "zz"], "ifconfig: invalid hw-addr zz\n"),
    (["hw", "infiniband", ":".join(["01"] * 21)], "ifconfig: invalid hw-addr " + ":".join(["01"] * 21) + "\n"),
    (["txqueuelen", "1OOO"], "ifconfig: invalid number '1OOO'\n"),
    (["mtu", "-5"], "ifconfig: invalid number '-5'\n"),
    (["mtu", ""], "ifconfig: invalid number ''\n"),
    (["mtu", "4294967297"], "ifconfig: invalid number '4294967297'\n"),
    (["irq", "256"], "ifconfig: invalid number '256'\n"),
    (["metric", "3"], "ifconfig: SIOCSIFMETRIC: Operation not supported\n"),
    (["keepalive", "3"], "ifconfig: SIOCSKEEPALIVE: Operation not supported\n"),
    (["irq", "3"], "ifconfig: SIOCSIFMAP: Operation not supported\n"),
    (["del", "10.0.0.1"], "ifconfig: SIOCDIFADDR: Inappropriate ioctl for device\n"),
    (["add", "fd00::1/129"], None),
    (["netmask", "fd00::1"], None),
    (["no.such.host.invalid"], None),
]


@pytest.mark.parametrize("args,message", FATAL_CASES, ids=[" ".join(c[0]) or "empty" for c in FATAL_CASES])
def test_fatal_paths_set_nothing(netns, kvif, args, message):
    veth(netns, up=False)
    netns.ip("addr", "add", "10.0.0.1/8", "dev", "kva")
    if "10.1.2.3" in args:
        netns.ip("addr", "flush", "dev", "kva")
    before = link(netns, "kva")
    r = kvif("kva", *args)
    assert r.status == 1 and r.out == ""
    if message:
        assert r.err == message
    elif args[-1] in ("mtu", "ether") or args[1:2] == ["token"] or args.count("netmask") == 2:
        assert "Usage: ifconfig" in r.err
    else:
        assert r.err.startswith("ifconfig: ")
    after = link(netns, "kva")
    if args.count("netmask") == 2:
        # the words before the second netmask took effect, left to right
        assert addr4(after) == [("10.1.2.3", 8, "10.255.255.255")]
    else:
        assert after == before


def test_ordinary_user_can_show_not_set(netns, kvif):
    veth(netns, up=False)
    r = kvif("kva", user=True)
    assert r.status == 0 and r.out.startswith("kva ")
    r = kvif("kva", "mtu", "1300", user=True)
    assert r.status == 1
    assert r.err == "ifconfig: SIOCSIFMTU: Operation not permitted\n"
    assert link(netns, "kva")["mtu"] == 1500


def test_interface_name_too_long(netns, kvif):
    r = kvif("x" * 16, "up")
    assert r.status == 1
    assert re.search("too long", r.err)
