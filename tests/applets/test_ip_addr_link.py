"""ip address and ip link against iproute2, each in a network namespace of its own."""
import re

import pytest

from iphelp import LINK_LINE, assert_unchanged, bridge, kvip, listed, ok, snapshot  # noqa: F401


def addresses_of(netns, dev):
    return netns.state("addr", "show", "dev", dev)[0]["addr_info"]


ADD_CASES = [
    (["10.0.0.1/24", "brd", "+"], {"family": "inet", "local": "10.0.0.1", "prefixlen": 24,
                                    "broadcast": "10.0.0.255", "scope": "global"}),
    (["10.0.0.9/24", "broadcast", "-"], {"local": "10.0.0.9", "broadcast": "10.0.0.0"}),
    (["10.0.0.1/31", "brd", "+"], {"local": "10.0.0.1", "prefixlen": 31, "broadcast": None}),
    (["10.0.0.1", "peer", "10.0.0.2/32"], {"local": "10.0.0.1", "address": "10.0.0.2", "prefixlen": 32}),
    (["local", "10.0.0.1/24", "label", "kvb0:web"], {"local": "10.0.0.1", "label": "kvb0:web"}),
    (["10.0.0.1/24", "label", "kvb0x"], {"label": "kvb0x"}),
    (["127.1.2.3/8"], {"local": "127.1.2.3", "scope": "host"}),
    (["10.0.0.1/24", "scope", "link"], {"scope": "link"}),
    (["10.0.0.1/24", "scope", "253"], {"scope": "link"}),
    (["192.168.1.10/255.255.255.0"], {"local": "192.168.1.10", "prefixlen": 24}),
    (["10.1/16"], {"local": "10.1.0.0", "prefixlen": 16}),
    (["10.0.0.1"], {"prefixlen": 32}),
    (["fd00::1/64"], {"family": "inet6", "local": "fd00::1", "prefixlen": 64, "scope": "global"}),
    (["-6", "fd00::2/80"], {"family": "inet6", "prefixlen": 80}),
]


@pytest.mark.parametrize("args,fields", ADD_CASES, ids=[" ".join(c[0]) for c in ADD_CASES])
def test_address_add_reaches_the_kernel(netns, kvip, args, fields):
    bridge(netns, "kvb0")
    opts = [a for a in args if a.startswith("-") and len(a) > 1]
    rest = [a for a in args if a not in opts]
    ok(kvip(*opts, "addr", "add", *rest, "dev", "kvb0"))
    mine = [a for a in addresses_of(netns, "kvb0") if a.get("scope") != "link" or fields.get("scope") == "link"]
    mine = [a for a in mine if not a["local"].startswith("fe80")]
    assert len(mine) == 1, mine
    for key, value in fields.items():
        assert mine[0].get(key) == value, (key, mine[0])


def test_address_delete_takes_only_the_named_one(netns, kvip):
    bridge(netns, "kvb0", "10.0.0.1/24", "10.0.1.1/24", "fd00::1/64")
    ok(kvip("addr", "del", "10.0.1.1/24", "dev", "kvb0"))
    ok(kvip("addr", "delete", "fd00::1/64", "dev", "kvb0"))
    left = [a["local"] for a in addresses_of(netns, "kvb0") if not a["local"].startswith("fe80")]
    assert left == ["10.0.0.1"]


@pytest.fixture
def listing_state(netns):
    bridge(netns, "kva", "10.1.0.1/24", "fd01::1/64")
    netns.ip("addr", "add", "10.1.0.2/24", "dev", "kva", "label", "kva:x")
    bridge(netns, "kvb", up=False)
    netns.ip("addr", "add", "10.2.0.1/16", "dev", "kvb", "scope", "link")
    return netns


LIST_CASES = [
    (["-4", "addr"], ["lo", "kva", "kvb"], ["127.0.0.1", "10.1.0.1", "10.1.0.2", "10.2.0.1"]),
    (["-6", "addr"], ["lo", "kva"], ["::1", "fd01::1", "fe80::*"]),
    (["-0", "addr"], ["lo", "kva", "kvb"], []),
    (["-family", "inet", "addr", "show", "dev", "kva"], ["kva"], ["10.1.0.1", "10.1.0.2"]),
    (["addr", "show", "kva"], ["kva"], ["10.1.0.1", "10.1.0.2", "fd01::1", "fe80::*"]),
    (["-4", "addr", "show", "up"], ["lo", "kva"], ["127.0.0.1", "10.1.0.1", "10.1.0.2"]),
    # Without a family the label filters link lines too.
    (["addr", "show", "label", "kva:*"], [], ["10.1.0.2"]),
    (["-4", "addr", "show", "label", "kva:*"], ["kva"], ["10.1.0.2"]),
    (["addr", "show", "to", "10.2.0.0/16"], ["kvb"], ["10.2.0.1"]),
    (["addr", "show", "to", "fd01::/16"], ["kva"], ["fd01::1"]),
    (["-4", "addr", "show", "scope", "link"], ["kvb"], ["10.2.0.1"]),
    (["-4", "addr", "show", "scope", "all"], ["lo", "kva", "kvb"], ["127.0.0.1", "10.1.0.1", "10.1.0.2", "10.2.0.1"]),
    (["link"], ["lo", "kva", "kvb"], []),
    (["link", "show", "kvb"], ["kvb"], []),
]


@pytest.mark.parametrize("args,links,addresses", LIST_CASES, ids=[" ".join(c[0]) for c in LIST_CASES])
def test_listing_filters(listing_state, kvip, args, links, addresses):
    got_links, got_addresses = listed(ok(kvip(*args)))
    assert got_links == links
    got = ["fe80::*" if a.startswith("fe80::") else a for a in got_addresses]
    assert got == addresses


def test_address_lines_match_iproute2(listing_state, kvip):
    mine = ok(kvip("addr", "show", "dev", "kva")).splitlines()
    theirs = listing_state.ip("addr", "show", "dev", "kva").splitlines()
    assert [l for l in mine if l.startswith("    inet ")] == [l for l in theirs if l.startswith("    inet ")]
    # iproute2 names the no-duplicate-detection flag; here unnamed flags show as a number.
    assert [l for l in mine if l.startswith("    inet6 ") and "fd01" in l] == [
        "    inet6 fd01::1/64 scope global flags 02 "]
    assert [l for l in mine if "valid_lft" in l] == [l for l in theirs if "valid_lft" in l]
    index = listing_state.state("link", "show", "kva")[0]["ifindex"]
    assert ok(kvip("-o", "-4", "addr", "show", "dev", "kva")).splitlines() == [
        f"{index}: kva    inet 10.1.0.1/24 scope global kva\\       valid_lft forever preferred_lft forever",
        f"{index}: kva    inet 10.1.0.2/24 scope global secondary kva:x\\       valid_lft forever preferred_lft forever",
    ]
    # Without a family, one-line mode keeps the link line (and its own record separator).
    first = ok(kvip("-o", "addr", "show", "dev", "kva")).splitlines()[0]
    assert re.match(rf"^{index}: kva: <.*\\    link/ether ", first)


def parse_link_line(text):
    first, second = text.splitlines()[:2]
    m = LINK_LINE.match(first)
    assert m, first
    rest = m.group(5).split()
    fields = dict(zip(rest[0::2], rest[1::2]))
    kind, *addr = second.split()
    return {"index": int(m.group(1)), "name": m.group(2), "lower": m.group(3), "flags": m.group(4).split(","),
            **fields, "kind": kind, "link": addr}


def test_link_lines_field_by_field(netns, kvip):
    bridge(netns, "kva")
    netns.ip("link", "set", "kva", "mtu", "1400", "txqueuelen", "77")
    ours = parse_link_line(ok(kvip("link", "show", "kva")))
    theirs = netns.state("link", "show", "kva")[0]
    assert ours["index"] == theirs["ifindex"]
    assert ours["name"] == "kva"
    assert ours["mtu"] == "1400" and ours["qdisc"] == theirs["qdisc"] and ours["qlen"] == "77"
    assert ours["flags"] == [f for f in theirs["flags"] if f in ("BROADCAST", "MULTICAST", "UP", "LOWER_UP")]
    assert ours["kind"] == "link/ether"
    assert ours["link"] == [theirs["address"], "brd", theirs["broadcast"]]
    lo = parse_link_line(ok(kvip("link", "show", "lo")))
    assert lo["flags"] == ["LOOPBACK", "UP", "LOWER_UP"] and lo["kind"] == "link/loopback"


def test_link_flags_unnamed_bits_and_lower_device(netns, kvip):
    netns.need_kind("veth")
    netns.ip("link", "add", "kv0", "type", "veth", "peer", "name", "kv1")
    netns.ip("link", "set", "kv0", "up", "promisc", "on")
    ours = parse_link_line(ok(kvip("link", "show", "kv0")))
    assert ours["lower"] == "kv1"
    assert ",".join(ours["flags"]) == "NO-CARRIER,BROADCAST,MULTICAST,UP,100,M-DOWN"
    netns.ip("link", "add", "br9", "type", "bridge")
    netns.ip("link", "set", "kv1", "master", "br9")
    peer = parse_link_line(ok(kvip("link", "show", "kv1")))
    assert peer["master"] == "br9" and peer["lower"] == "kv0"
    assert "M-DOWN" not in peer["flags"]


KINDS = [
    ("bridge", []),
    ("ifb", []),
    ("veth", []),
    ("macvlan", ["link", "kvbase"]),
]


@pytest.mark.parametrize("kind,extra", KINDS, ids=[k[0] for k in KINDS])
def test_link_add_and_delete(netns, kvip, kind, extra):
    netns.need_kind(kind)
    bridge(netns, "kvbase")
    ok(kvip("link", "add", *extra, "name", "kvnew", "type", kind))
    state = netns.state("link", "show", "kvnew")[0]
    assert state["linkinfo"]["info_kind"] == kind
    if extra:
        assert state["link"] == "kvbase"
    ok(kvip("link", "del", "kvnew"))
    assert "kvnew" not in [l["ifname"] for l in netns.state("link", "show")]
    ok(kvip("link", "add", "kvdev", *extra, "type", kind))
    assert netns.state("link", "show", "kvdev")[0]["linkinfo"]["info_kind"] == kind


SET_CASES = [
    (["up"], lambda s: "UP" in s["flags"]),
    (["mtu", "1280"], lambda s: s["mtu"] == 1280),
    (["qlen", "55"], lambda s: s["txqlen"] == 55),
    (["multicast", "off"], lambda s: "MULTICAST" not in s["flags"]),
    (["arp", "off"], lambda s: "NOARP" in s["flags"]),
    (["address", "02:11:22:33:44:55"], lambda s: s["address"] == "02:11:22:33:44:55"),
    (["addr", "2:a:b:c:d:e"], lambda s: s["address"] == "02:0a:0b:0c:0d:0e"),
    (["name", "kvren", "mtu", "1300", "up"], lambda s: s["ifname"] == "kvren" and s["mtu"] == 1300 and "UP" in s["flags"]),
]


@pytest.mark.parametrize("args,check", SET_CASES, ids=[" ".join(c[0]) for c in SET_CASES])
def test_link_set_keywords(netns, kvip, args, check):
    bridge(netns, "kvs", up=False)
    ok(kvip("link", "set", "dev", "kvs", *args))
    name = "kvren" if "name" in args else "kvs"
    assert check(netns.state("link", "show", name)[0])


def test_link_set_down_and_back_on(netns, kvip):
    bridge(netns, "kvs")
    netns.ip("link", "set", "kvs", "arp", "off", "multicast", "off")
    ok(kvip("link", "set", "kvs", "down", "arp", "on", "multicast", "on"))
    flags = netns.state("link", "show", "kvs")[0]["flags"]
    assert "UP" not in flags and "NOARP" not in flags and "MULTICAST" in flags


def test_flush_takes_every_address_of_the_device(netns, kvip):
    bridge(netns, "kva", "10.1.0.1/24", "10.1.0.2/24", "10.1.0.3/24", "10.3.0.1/16", "fd01::1/64")
    bridge(netns, "kvb", "10.2.0.1/24")
    ok(kvip("-4", "addr", "flush", "dev", "kva"))
    assert [a["family"] for a in addresses_of(netns, "kva") if not a["local"].startswith("fe80")] == ["inet6"]
    assert [a["local"] for a in addresses_of(netns, "kvb") if a["family"] == "inet"] == ["10.2.0.1"]
    bridge(netns, "kvc", *[f"10.4.{i // 250}.{i % 250 + 1}/16" for i in range(300)])
    ok(kvip("addr", "flush", "dev", "kvc"))
    assert [a for a in addresses_of(netns, "kvc") if a["family"] == "inet"] == []


@pytest.mark.parametrize("args,left", [
    (["to", "10.1.0.0/24"], ["10.3.0.1", "10.2.0.1"]),
    (["label", "kva:*"], ["10.1.0.1", "10.3.0.1", "10.2.0.1"]),
    (["scope", "link"], ["10.1.0.1", "10.1.0.2", "10.2.0.1"]),
])
def test_flush_filters(netns, kvip, args, left):
    bridge(netns, "kva", "10.1.0.1/24")
    netns.ip("addr", "add", "10.1.0.2/24", "dev", "kva", "label", "kva:1")
    netns.ip("addr", "add", "10.3.0.1/16", "dev", "kva", "scope", "link")
    bridge(netns, "kvb", "10.2.0.1/24")
    ok(kvip("-4", "addr", "flush", *args))
    got = [a["local"] for l in netns.state("-4", "addr", "show") for a in l["addr_info"] if l["ifname"] != "lo"]
    assert sorted(got) == sorted(left)


ERROR_CASES = [
    (["addr", "add", "10.0.0.1/24"], 'need "dev IFACE"'),
    (["addr", "add", "10.0.0.1/24", "dev", "kva", "label", "lo:1"], '"dev" (kva) must match "label" (lo:1)'),
    (["addr", "add", "10.0.0.300/24", "dev", "kva"], 'an inet prefix is expected rather than "10.0.0.300/24"'),
    (["addr", "add", "10.0.0.1/33", "dev", "kva"], 'an inet prefix is expected rather than "10.0.0.1/33"'),
    (["addr", "add", "10.0.0.1/255.0.255.0", "dev", "kva"],
     'an inet prefix is expected rather than "10.0.0.1/255.0.255.0"'),
    (["addr", "add", "fd00::1/64", "brd", "+", "dev", "kva"], "broadcast can be set only for IPv4 addresses"),
    (["addr", "add", "10.0.0.1/24", "brd", "+", "brd", "-", "dev", "kva"],
     'duplicate "broadcast": "-" is the second value'),
    (["addr", "add", "10.0.0.1/24", "10.0.0.2/24", "dev", "kva"],
     'either "local" is duplicate, or "10.0.0.2/24" is garbage'),
    (["addr", "add", "10.0.0.1/24", "dev"], 'command line is not complete, try option "help"'),
    (["addr", "add", "10.0.0.1/24", "scope", "bogus", "dev", "kva"], "invalid argument 'bogus' to 'scope'"),
    (["-6", "addr", "add", "10.0.0.1/24", "dev", "kva"], 'an inet prefix is expected rather than "10.0.0.1/24"'),
    (["-0", "addr", "add", "10.0.0.1/24", "dev", "kva"],
     '"10.0.0.1/24" may be inet prefix, but it is not allowed in this context'),
    # Never sent without what did not fit.
    (["addr", "add", "10.0.0.1/24", "dev", "kva", "label", "kva" + "x" * 300], "message exceeded bound of 280"),
    (["addr", "bogus"], "invalid argument 'bogus' to 'ip'"),
    (["addr", "flush"], "flush requires an argument"),
    (["-0", "addr", "flush", "dev", "kva"], "can't flush link addresses"),
    (["addr", "show", "scope", "bogus"], "invalid argument 'bogus' to 'scope'"),
    (["addr", "show", "kva", "kvb"], 'either "dev" is duplicate, or "kvb" is garbage'),
    (["addr", "add", "10.0.0.1/24", "dev", "nosuch0"], "can't find device 'nosuch0'"),
    (["addr", "add", "10.0.0.1/24", "dev", "abcdefghijklmnop"], "can't find device 'abcdefghijklmnop'"),
    (["addr", "show", "dev", "abcdefghijklmnop"], "can't find device 'abcdefghijklmnop'"),
    (["link", "set", "kva", "mtu", "1400", "mtu", "1500"], 'duplicate "mtu": "1500" is the second value'),
    (["link", "set", "kva", "qlen", "1", "qlen", "2"], 'duplicate "qlen": "2" is the second value'),
    (["link", "set", "kva", "mtu", "big"], "invalid argument 'big' to 'mtu'"),
    (["link", "set", "kva", "multicast", "maybe"], 'argument of "multicast" must be "on" or "off"'),
    (["link", "set", "kva", "arp", "ON"], 'argument of "arp" must be "on" or "off"'),
    (["link", "set", "up"], '"dev" requires an argument'),
    (["link", "set", "kva", "kvb"], 'either "dev" is duplicate, or "kvb" is garbage'),
    (["link", "set", "kva", "mtu"], 'command line is not complete, try option "help"'),
    (["link", "set", "kva", "name", "abcdefghijklmnop"], "invalid argument 'abcdefghijklmnop' to 'name'"),
    (["link", "set", "abcdefghijklmnop", "down"], "can't find device 'abcdefghijklmnop'"),
    (["link", "set", "kva", "address", "00:11:22:33:44"], "wrong address (00:11:22:33:44) length: expected 6 bytes"),
    (["link", "set", "kva", "address", "00:11:22:33:44:100"], '"00:11:22:33:44:100" is invalid lladdr'),
    (["link", "add", "abcdefghijklmnop", "type", "bridge"], "invalid argument 'abcdefghijklmnop' to 'name'"),
    (["link", "add", "dev", "kvx", "dev", "kvy"], 'duplicate "dev": "kvy" is the second value'),
    (["link", "del", "nosuch0"], "can't find device 'nosuch0'"),
    (["link", "bogus"], "invalid argument 'bogus' to 'ip'"),
    (["-family", "bogus", "addr"], "invalid argument 'bogus' to 'protocol family'"),
]


@pytest.fixture
def error_state(netns):
    bridge(netns, "kva", "10.1.0.1/24")
    bridge(netns, "kvb")
    # A 15-character device: a 16-character name must never be cut down to it.
    netns.ip("link", "add", "abcdefghijklmno", "type", "bridge")
    return netns


@pytest.mark.parametrize("args,message", ERROR_CASES, ids=[" ".join(c[0]) for c in ERROR_CASES])
def test_bad_input_is_refused_and_changes_nothing(error_state, kvip, args, message):
    before = snapshot(error_state)
    r = kvip(*args)
    assert (r.status, r.err) == (1, f"ip: {message}\n")
    assert_unchanged(error_state, before)


REFUSALS = [
    (["link", "add", "kva", "type", "bridge"], "File exists"),
    (["link", "add", "kvq", "type", "no-such-kind"], "Operation not supported"),
    (["addr", "add", "10.1.0.1/24", "dev", "kva"], "File exists"),
    (["addr", "del", "10.9.9.9/24", "dev", "kva"], "Cannot assign requested address"),
]


@pytest.mark.parametrize("args,text", REFUSALS, ids=[" ".join(c[0]) for c in REFUSALS])
def test_kernel_refusals_give_status_2(error_state, kvip, args, text):
    before = snapshot(error_state)
    r = kvip(*args)
    assert (r.status, r.err) == (2, f"ip: RTNETLINK answers: {text}\n")
    assert_unchanged(error_state, before)


def test_ordinary_user_changes_nothing(error_state, kvip):
    before = snapshot(error_state)
    r = kvip("addr", "add", "10.5.0.1/24", "dev", "kva", user=True)
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: Operation not permitted\n")
    r = kvip("addr", "flush", "dev", "kva", user=True)
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: Operation not permitted\n")
    r = kvip("link", "set", "kva", "down", user=True)
    assert (r.status, r.err) == (1, "ip: SIOCSIFFLAGS: Operation not permitted\n")
    r = kvip("link", "set", "kva", "mtu", "1000", user=True)
    assert (r.status, r.err) == (1, "ip: SIOCSIFMTU: Operation not permitted\n")
    assert_unchanged(error_state, before)
    # Listing needs no privilege.
    assert listed(ok(kvip("-4", "addr", user=True)))[1] == ["127.0.0.1", "10.1.0.1"]


def test_front_end_words(netns, kvip, korvane_path):
    bridge(netns, "kva", "10.1.0.1/24")
    assert listed(ok(kvip("-4", "a")))[1] == ["127.0.0.1", "10.1.0.1"]
    assert listed(ok(kvip("--4", "address", "lst")))[1] == ["127.0.0.1", "10.1.0.1"]
    assert listed(ok(kvip("-4", "--", "addr")))[1] == ["127.0.0.1", "10.1.0.1"]
    assert listed(ok(kvip("l")))[0] == ["lo", "kva"]
    assert listed(ok(kvip("-4", applet="ipaddr")))[1] == ["127.0.0.1", "10.1.0.1"]
    ok(kvip("set", "kva", "mtu", "1234", applet="iplink"))
    assert netns.state("link", "show", "kva")[0]["mtu"] == 1234
    for args in (["-x", "addr"], ["bogus"], [], ["-family"]):
        r = kvip(*args)
        assert r.status == 1 and "Usage: ip " in r.err, args
