"""ip route and ip rule against iproute2, each in a network namespace of its own."""
import pytest

from iphelp import assert_unchanged, bridge, kvip, ok, snapshot  # noqa: F401


@pytest.fixture
def net(netns):
    bridge(netns, "kvb", "10.0.0.1/24", "fd00::1/64")
    bridge(netns, "kvc", "10.5.0.1/24")
    netns.path("/etc/iproute2/rt_tables").write_text("100 kvtab\n0x65 hextab\n")
    netns.path("/etc/iproute2/rt_protos").write_text("199 kvproto\n")
    return netns


def routes(netns, *args):
    return netns.state("route", "show", *args)


def only(netns, dst, *args):
    found = [r for r in routes(netns, *args) if r["dst"] == dst]
    assert len(found) == 1, found
    return found[0]


MODIFY_CASES = [
    (["add", "10.1.0.0/16", "dev", "kvb"], "10.1.0.0/16", [],
     {"dev": "kvb", "scope": "link", "protocol": "boot", "type": "unicast"}),
    (["add", "10.1.0.0/16", "via", "10.0.0.254"], "10.1.0.0/16", [],
     {"gateway": "10.0.0.254", "dev": "kvb", "scope": "global"}),
    (["add", "to", "10.1.2.3", "dev", "kvb", "src", "10.0.0.1"], "10.1.2.3", [], {"prefsrc": "10.0.0.1"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "metric", "7"], "10.1.0.0/16", [], {"metric": 7}),
    (["add", "10.1.0.0/16", "dev", "kvb", "prio", "8"], "10.1.0.0/16", [], {"metric": 8}),
    (["add", "10.1.0.0/16", "dev", "kvb", "preference", "9"], "10.1.0.0/16", [], {"metric": 9}),
    (["add", "10.1.0.0/16", "dev", "kvb", "proto", "static"], "10.1.0.0/16", [], {"protocol": "static"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "protocol", "kvproto"], "10.1.0.0/16", [], {"protocol": "kvproto"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "table", "100"], "10.1.0.0/16", ["table", "100"], {"dev": "kvb"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "table", "kvtab"], "10.1.0.0/16", ["table", "100"], {"dev": "kvb"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "table", "hextab"], "10.1.0.0/16", ["table", "101"], {"dev": "kvb"}),
    (["add", "10.1.0.0/16", "dev", "kvb", "mtu", "1300"], "10.1.0.0/16", [], {"metrics": [{"mtu": 1300}]}),
    (["add", "unreachable", "10.2.0.0/16"], "10.2.0.0/16", [], {"type": "unreachable"}),
    (["add", "blackhole", "10.2.0.0/16"], "10.2.0.0/16", [], {"type": "blackhole"}),
    (["add", "prohibit", "10.2.0.0/16"], "10.2.0.0/16", [], {"type": "prohibit"}),
    (["add", "default", "via", "10.0.0.254"], "default", [], {"gateway": "10.0.0.254"}),
    (["add", "fd01::/64", "dev", "kvb"], "fd01::/64", ["-6"], {"dev": "kvb", "protocol": "boot"}),
    (["add", "fd02::/64", "via", "fd00::fe", "metric", "5"], "fd02::/64", ["-6"], {"gateway": "fd00::fe", "metric": 5}),
    (["-6", "add", "default", "via", "fd00::fe"], "default", ["-6"], {"gateway": "fd00::fe"}),
]


@pytest.mark.parametrize("args,dst,where,fields", MODIFY_CASES, ids=[" ".join(c[0]) for c in MODIFY_CASES])
def test_route_add_reaches_the_kernel(net, kvip, args, dst, where, fields):
    opts = [a for a in args if a.startswith("-")]
    ok(kvip(*opts, "route", *[a for a in args if a not in opts]))
    opts6 = [w for w in where if w.startswith("-")]
    r = only(net, dst, *[w for w in where if w not in opts6]) if not opts6 else \
        [x for x in net.state("-6", "route", "show") if x["dst"] == dst][0]
    for key, value in fields.items():
        assert r.get(key) == value, (key, r)


def test_mtu_lock(net, kvip):
    ok(kvip("route", "add", "10.1.0.0/16", "dev", "kvb", "mtu", "lock", "1300"))
    assert "mtu lock 1300" in net.ip("route", "show", "10.1.0.0/16")


def test_route_commands_and_their_flags(net, kvip):
    ok(kvip("route", "add", "10.1.0.0/16", "dev", "kvb", "metric", "1"))
    r = kvip("route", "add", "10.1.0.0/16", "dev", "kvb", "metric", "1")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: File exists\n")
    ok(kvip("route", "append", "10.1.0.0/16", "dev", "kvc", "metric", "1"))
    assert sorted(x["dev"] for x in routes(net) if x["dst"] == "10.1.0.0/16") == ["kvb", "kvc"]
    ok(kvip("route", "replace", "10.1.0.0/16", "dev", "kvc", "metric", "1", "proto", "static"))
    ok(kvip("route", "change", "10.1.0.0/16", "via", "10.5.0.9", "metric", "1"))
    assert [x.get("gateway") for x in routes(net) if x["dst"] == "10.1.0.0/16"][0] == "10.5.0.9"
    ok(kvip("route", "prepend", "10.3.0.0/16", "dev", "kvb"))
    # test asks for exclusive creation without creating: the kernel finds nothing to refuse it.
    r = kvip("route", "test", "10.4.0.0/16", "dev", "kvb")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: No such file or directory\n")
    r = kvip("route", "change", "10.4.0.0/16", "dev", "kvb")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: No such file or directory\n")
    assert not [x for x in routes(net) if x["dst"] == "10.4.0.0/16"]
    r = kvip("route", "del", "10.9.0.0/16")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: No such process\n")
    ok(kvip("route", "del", "10.3.0.0/16"))
    assert not [x for x in routes(net) if x["dst"] == "10.3.0.0/16"]


@pytest.fixture
def table(net):
    for args in (["10.1.0.0/16", "via", "10.0.0.254", "metric", "5"],
                 ["10.1.2.0/24", "dev", "kvc", "proto", "static"],
                 ["10.1.2.3", "dev", "kvb", "src", "10.0.0.1"],
                 ["10.9.0.0/16", "via", "10.5.0.254"],
                 ["unreachable", "10.7.0.0/16"],
                 ["10.8.0.0/16", "dev", "kvb", "table", "100"],
                 ["default", "via", "10.0.0.254"]):
        net.ip("route", "add", *args)
    return net


LISTING = {
    "default": "default via 10.0.0.254 dev kvb ",
    "10.0.0.0/24": "10.0.0.0/24 dev kvb  src 10.0.0.1 ",
    "10.1.0.0/16": "10.1.0.0/16 via 10.0.0.254 dev kvb  metric 5 ",
    "10.1.2.0/24": "10.1.2.0/24 dev kvc ",
    "10.1.2.3": "10.1.2.3 dev kvb  src 10.0.0.1 ",
    "10.5.0.0/24": "10.5.0.0/24 dev kvc  src 10.5.0.1 ",
    "10.7.0.0/16": "unreachable 10.7.0.0/16 ",
    "10.9.0.0/16": "10.9.0.0/16 via 10.5.0.254 dev kvc ",
    "table100": "10.8.0.0/16 dev kvb ",
}

LIST_CASES = [
    ([], ["default", "10.0.0.0/24", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3", "10.5.0.0/24", "10.7.0.0/16",
          "10.9.0.0/16"]),
    (["10.1.0.0/16"], ["10.1.0.0/16"]),
    (["exact", "10.1.2.0/24"], ["10.1.2.0/24"]),
    (["root", "10.1.0.0/16"], ["10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"]),
    (["match", "10.1.2.3"], ["default", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"]),
    (["to", "match", "10.9.1.1"], ["default", "10.9.0.0/16"]),
    (["dev", "kvc"], ["10.1.2.0/24", "10.5.0.0/24", "10.9.0.0/16"]),
    (["proto", "static"], ["10.1.2.0/24"]),
    (["protocol", "all", "root", "10.1.2.0/24"], ["10.1.2.0/24", "10.1.2.3"]),
    (["via", "10.5.0.0/24"], ["10.9.0.0/16"]),
    (["table", "100"], ["table100"]),
    (["table", "kvtab"], ["table100"]),
    (["all"], ["default", "10.0.0.0/24", "10.1.0.0/16", "10.1.2.0/24", "10.1.2.3", "10.5.0.0/24", "10.7.0.0/16",
               "10.9.0.0/16"]),
    (["main", "default"], ["default"]),
]


@pytest.mark.parametrize("args,keys", LIST_CASES, ids=[" ".join(c[0]) or "plain" for c in LIST_CASES])
def test_route_listing(table, kvip, args, keys):
    assert ok(kvip("route", "show", *args)).splitlines() == [LISTING[k] for k in keys]


def test_listing_other_tables_and_families(table, kvip):
    local = ok(kvip("route", "show", "table", "local")).splitlines()
    assert "local 10.0.0.1 dev kvb  src 10.0.0.1 " in local
    assert "broadcast 10.0.0.255 dev kvb  src 10.0.0.1 " in local
    assert not [l for l in local if l.startswith("fd00") or l.startswith("10.1.")]
    everything = ok(kvip("route", "show", "table", "all")).splitlines()
    assert LISTING["table100"] in everything and "local 10.0.0.1 dev kvb  src 10.0.0.1 " in everything
    assert "fd00::/64 dev kvb  metric 256 " in everything
    six = ok(kvip("-6", "route")).splitlines()
    assert six == ["fd00::/64 dev kvb  metric 256 ", "fe80::/64 dev kvb  metric 256 ",
                   "fe80::/64 dev kvc  metric 256 "]
    six_local = ok(kvip("-6", "route", "show", "table", "local")).splitlines()
    assert "local fd00::1 dev kvb  metric 0 " in six_local and all("fd00::/64" not in l for l in six_local)


def main_routes(netns):
    return sorted(r["dst"] for r in routes(netns))


FLUSH_CASES = [
    (["proto", "static"], ["10.1.2.0/24"]),
    (["via", "10.5.0.0/24"], ["10.9.0.0/16"]),
    (["via", "10.0.0.254"], ["10.1.0.0/16", "default"]),
    (["iif", "kvb"], []),
    (["dev", "kvc"], ["10.1.2.0/24", "10.5.0.0/24", "10.9.0.0/16"]),
    (["root", "10.1.0.0/16"], ["10.1.0.0/16", "10.1.2.0/24", "10.1.2.3"]),
    (["10.7.0.0/16"], ["10.7.0.0/16"]),
]


@pytest.mark.parametrize("args,gone", FLUSH_CASES, ids=[" ".join(c[0]) for c in FLUSH_CASES])
def test_flush_takes_only_what_the_filter_names(table, kvip, args, gone):
    before = main_routes(table)
    local = table.state("route", "show", "table", "local")
    ok(kvip("route", "flush", *args))
    assert main_routes(table) == sorted(set(before) - set(gone))
    assert table.state("route", "show", "table", "local") == local


def test_flush_all_and_tables(table, kvip):
    local = table.state("route", "show", "table", "local")
    ok(kvip("route", "flush", "table", "100"))
    assert routes(table, "table", "100") == []
    assert len(routes(table)) == 8
    ok(kvip("route", "flush", "all"))
    assert routes(table) == []
    assert table.state("route", "show", "table", "local") == local
    ok(kvip("route", "flush", "cache"))
    ok(kvip("-6", "route", "flush", "all"))
    assert table.state("-6", "route", "show") == []


def test_flush_as_nobody_leaves_everything(table, kvip):
    before = snapshot(table)
    r = kvip("route", "flush", "all", user=True)
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: Operation not permitted\n")
    r = kvip("route", "add", "10.44.0.0/16", "dev", "kvb", user=True)
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: Operation not permitted\n")
    assert_unchanged(table, before)


def test_get(table, kvip):
    assert ok(kvip("route", "get", "10.1.3.4")) == "10.1.3.4 via 10.0.0.254 dev kvb  src 10.0.0.1 \n"
    assert ok(kvip("route", "get", "10.0.0.1")).startswith("local 10.0.0.1 dev lo  src 10.0.0.1 ")
    assert ok(kvip("route", "get", "to", "10.5.0.7", "from", "10.0.0.1")).startswith("10.5.0.7 from 10.0.0.1 dev kvc")
    r = kvip("route", "get", "10.7.1.1")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: No route to host\n")


ERRORS = [
    (["route", "bogus"], "unknown command bogus"),
    (["route", "flush"], '"ip route flush" requires an argument'),
    (["route", "get"], "need at least destination address"),
    (["route", "add", "10.1.0.0/16", "dev", "kvb", "10.2.0.0/16"], 'either "to" is duplicate, or "10.2.0.0/16" is garbage'),
    (["route", "add", "10.1.0.300/16", "dev", "kvb"], 'an inet prefix is expected rather than "10.1.0.300/16"'),
    (["route", "add", "10.1.0.0/16", "via", "10.0.0.256"], 'an inet address is expected rather than "10.0.0.256"'),
    (["route", "add", "10.1.0.0/16", "dev", "kvb", "table", "300"], "invalid argument '300' to 'table'"),
    (["route", "add", "10.1.0.0/16", "dev", "kvb", "proto", "nosuch"], "invalid argument 'nosuch' to 'protocol'"),
    (["route", "add", "10.1.0.0/16", "dev", "kvb", "metric", "x"], "invalid argument 'x' to 'metric'"),
    (["route", "add", "10.1.0.0/16", "dev"], 'command line is not complete, try option "help"'),
    (["route", "add", "10.1.0.0/16", "dev", "nosuch0"], "can't find device 'nosuch0'"),
    (["route", "show", "table", "nosuch"], "invalid argument 'nosuch' to 'table'"),
    (["route", "show", "proto", "nosuch"], "invalid argument 'nosuch' to 'protocol'"),
    (["rule", "add", "bogus"], "invalid argument 'bogus' to 'ip'"),
    (["rule", "add", "from", "10.0.0.0/8", "lookup", "nosuch"], "invalid argument 'nosuch' to 'table ID'"),
    (["rule", "add", "prio", "x"], "invalid argument 'x' to 'preference'"),
    (["rule", "add", "tos", "zz"], "invalid argument 'zz' to 'TOS'"),
    (["rule", "add", "fwmark", "x"], "invalid argument 'x' to 'fwmark'"),
    (["rule", "add", "type", "nosuch"], "invalid argument 'nosuch' to 'type'"),
    (["rule", "add", "from"], 'command line is not complete, try option "help"'),
    (["rule", "bogus"], "invalid argument 'bogus' to 'ip'"),
    # A rule for one interface is never sent as a rule for all.
    (["rule", "add", "iif", "x" * 1100, "prio", "5"], "message exceeded bound of 1052"),
]


@pytest.mark.parametrize("args,message", ERRORS, ids=[" ".join(c[0]) for c in ERRORS])
def test_bad_input_is_refused_and_changes_nothing(net, kvip, args, message):
    before = snapshot(net)
    r = kvip(*args)
    assert (r.status, r.err) == (1, f"ip: {message}\n")
    assert_unchanged(net, before)


def rules(netns, *args):
    return [r for r in netns.state(*args, "rule", "show") if r["priority"] not in (0, 32766, 32767)]


RULE_CASES = [
    (["from", "10.0.0.0/8", "lookup", "100", "prio", "10"], {"priority": 10, "src": "10.0.0.0", "srclen": 8,
                                                             "table": "kvtab"}),
    (["to", "10.2.0.0/16", "table", "kvtab", "pref", "11"], {"dst": "10.2.0.0", "dstlen": 16, "table": "kvtab"}),
    (["from", "10.3.3.3", "order", "12"], {"src": "10.3.3.3", "table": "main"}),
    (["tos", "0x10", "priority", "13"], {"tos": "0x10"}),
    (["fwmark", "0x20", "preference", "14"], {"fwmark": "0x20"}),
    (["iif", "kvb", "prio", "15"], {"iif": "kvb"}),
    (["dev", "kvc", "prio", "16"], {"iif": "kvc"}),
    (["realms", "3/4", "prio", "17"], {"flow_from": "3", "flow_to": "4"}),
    (["type", "blackhole", "prio", "18"], {"action": "blackhole"}),
    (["type", "unreachable", "prio", "19"], {"action": "unreachable"}),
    (["type", "prohibit", "prio", "20"], {"action": "prohibit"}),
]


@pytest.mark.parametrize("args,fields", RULE_CASES, ids=[" ".join(c[0]) for c in RULE_CASES])
def test_rule_add_reaches_the_kernel(net, kvip, args, fields):
    ok(kvip("rule", "add", *args))
    got = rules(net)
    assert len(got) == 1, got
    for key, value in fields.items():
        assert got[0].get(key) == value, (key, got[0])
    ok(kvip("rule", "del", *args))
    assert rules(net) == []


def test_rule_listing_lines(net, kvip):
    for args in (["from", "10.0.0.0/8", "lookup", "100", "prio", "10"],
                 ["from", "10.1.1.1", "to", "10.2.0.0/16", "tos", "0x10", "fwmark", "0x7", "table", "kvtab",
                  "prio", "20"],
                 ["iif", "kvb", "realms", "3/4", "prio", "30"],
                 ["type", "blackhole", "prio", "40"]):
        net.ip("rule", "add", *args)
    expected = [
        "0:\tfrom all lookup local ",
        "10:\tfrom 10.0.0.0/8 lookup kvtab ",
        "20:\tfrom 10.1.1.1 to 10.2.0.0/16 tos 0x10 fwmark 0x7 lookup kvtab ",
        "30:\tfrom all iif kvb lookup main realms 3/4 ",
        "40:\tfrom all blackhole",
        "32766:\tfrom all lookup main ",
        "32767:\tfrom all lookup default ",
    ]
    assert ok(kvip("rule")).splitlines() == expected
    r = kvip("rule", "list", "extra")
    assert r.status == 0 and r.err == "ip: ignoring all arguments\n"
    assert r.out.splitlines() == expected
    r = kvip("rule", "add", "from", "10.0.0.0/8", "lookup", "100", "prio", "10")
    assert (r.status, r.err) == (2, "ip: RTNETLINK answers: File exists\n")
    ok(kvip("-6", "rule", "add", "from", "fd00::/16", "table", "100", "prio", "5"))
    # Without a family the first address chooses it.
    ok(kvip("rule", "add", "to", "fd01::/32", "table", "100", "prio", "6"))
    six = ok(kvip("-6", "rule")).splitlines()
    assert "5:\tfrom fd00::/16 lookup kvtab " in six and "6:\tfrom all to fd01::/32 lookup kvtab " in six
    # The kernel keeps no map-to address (the nat action lost it long ago): the line says so.
    ok(kvip("rule", "add", "nat", "1.2.3.4", "prio", "50"))
    assert "50:\tfrom all lookup main masquerade" in ok(kvip("rule")).splitlines()


def test_object_applets(net, kvip):
    ok(kvip("add", "10.1.0.0/16", "dev", "kvb", applet="iproute"))
    assert only(net, "10.1.0.0/16")["dev"] == "kvb"
    assert "10.1.0.0/16 dev kvb " in ok(kvip("-4", applet="iproute")).splitlines()
    ok(kvip("add", "from", "10.0.0.0/8", "lookup", "100", "prio", "10", applet="iprule"))
    assert "10:\tfrom 10.0.0.0/8 lookup kvtab " in ok(kvip(applet="iprule")).splitlines()
    assert ok(kvip("r", "show", "10.1.0.0/16")) == "10.1.0.0/16 dev kvb \n"
    assert ok(kvip("ru")).splitlines()[1] == "10:\tfrom 10.0.0.0/8 lookup kvtab "


def test_ifup_method_lines(netns, kvip):
    """The command lines that ifup's methods write, run through korvane's ip."""
    netns.ip("link", "add", "eth9", "type", "bridge")
    static = [
        "addr add 10.20.0.5/255.255.255.0 broadcast 10.20.0.255 peer 10.20.0.1 label eth9:0 dev eth9",
        "link set dev eth9 mtu 1400 address 02:00:00:00:00:09 up",
        "route add default via 10.20.0.1 prio 20 dev eth9",
        "addr add 10.21.0.5/24 broadcast + dev eth9",
    ]
    loopback = ["link set lo up", "addr add 127.0.0.2/8 dev lo label lo"]
    six = ["addr add fd09::5/64 dev eth9", "link set dev eth9 mtu 1400 up", "-6 route add ::/0 via fd09::1"]
    for line in static + loopback + six:
        ok(kvip(*line.split()))
    addrs = {a["local"]: a for a in netns.state("addr", "show", "dev", "eth9")[0]["addr_info"]}
    assert addrs["10.20.0.5"]["address"] == "10.20.0.1" and addrs["10.20.0.5"]["label"] == "eth9:0"
    # The peer's length (32 here) is the prefix length.
    assert addrs["10.20.0.5"]["broadcast"] == "10.20.0.255" and addrs["10.20.0.5"]["prefixlen"] == 32
    assert addrs["10.21.0.5"]["broadcast"] == "10.21.0.255"
    assert addrs["fd09::5"]["prefixlen"] == 64
    link = netns.state("link", "show", "eth9")[0]
    assert link["mtu"] == 1400 and link["address"] == "02:00:00:00:00:09" and "UP" in link["flags"]
    default = [r for r in routes(netns) if r["dst"] == "default"][0]
    assert default["gateway"] == "10.20.0.1" and default["metric"] == 20
    assert [r for r in netns.state("-6", "route", "show") if r["dst"] == "default"][0]["gateway"] == "fd09::1"
    lo = {a["local"]: a for a in netns.state("addr", "show", "dev", "lo")[0]["addr_info"]}
    assert lo["127.0.0.2"]["scope"] == "host"
