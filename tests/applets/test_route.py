"""route: the IPv4 table byte for byte against net-tools, changes read back from iproute2."""
import shutil

import pytest


@pytest.fixture
def kvroute(netns, korvane_path):
    def run(*args, applet="route"):
        return netns.run(korvane_path, applet, *args)
    return run


@pytest.fixture
def routed(netns):
    """A veth pair with IPv4 and IPv6 addresses, both ends up."""
    netns.ip("link", "add", "kva", "type", "veth", "peer", "name", "kvb")
    netns.ip("addr", "add", "10.0.0.2/24", "dev", "kva")
    netns.ip("addr", "add", "fd00::2/64", "nodad", "dev", "kva")
    netns.ip("link", "set", "kva", "up")
    netns.ip("link", "set", "kvb", "up")
    return netns


def rich_table(netns):
    """default, gateway, host, metric and mss/window/irtt routes."""
    netns.ip("route", "add", "default", "via", "10.0.0.1")
    netns.ip("route", "add", "10.5.0.0/16", "via", "10.0.0.9", "metric", "7")
    netns.ip("route", "add", "10.7.7.7", "dev", "kva")
    netns.ip("route", "add", "10.9.0.0/20", "via", "10.0.0.3", "advmss", "1000", "window", "4096", "rtt", "40ms")
    netns.ip("route", "add", "172.16.1.0/24", "dev", "kva", "metric", "3")


def peer_route(netns, *args, applet="route"):
    if not shutil.which(applet):
        pytest.skip(f"net-tools' {applet} is not installed")
    return netns.run(applet, *args)


PRINT_CASES = [("route", ["-n"]), ("route", ["-ne"]), ("netstat", ["-rn"]), ("netstat", ["-rne"])]


@pytest.mark.parametrize("applet,args", PRINT_CASES, ids=[f"{a} {' '.join(b)}" for a, b in PRINT_CASES])
def test_table_matches_net_tools(routed, kvroute, applet, args):
    rich_table(routed)
    mine = kvroute(*args, applet=applet)
    theirs = peer_route(routed, *args, applet=applet)
    assert mine.status == theirs.status == 0, mine.err
    assert mine.out == theirs.out
    assert "10.9.0.0        10.0.0.3" in mine.out


def test_names_star_default_and_reject_rows(routed, kvroute):
    rich_table(routed)
    routed.ip("route", "add", "unreachable", "10.8.0.0/16")
    r = kvroute()
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert lines[:2] == ["Kernel IP routing table",
                         "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface"]
    assert "default         10.0.0.1        0.0.0.0         UG    0      0        0 kva" in lines
    assert "10.0.0.0        *               255.255.255.0   U     0      0        0 kva" in lines
    assert "10.8.0.0        *               255.255.0.0     !     0      0        0 *" in lines
    r = kvroute("-e")
    assert r.out.splitlines()[1].endswith("Flags   MSS Window  irtt Iface")


def v4(netns):
    out = []
    for r in netns.state("route", "show"):
        if r.get("protocol") == "kernel":
            continue
        out.append({k: r[k] for k in ("type", "dst", "gateway", "dev", "metric", "metrics") if k in r})
    return out


ADD_CASES = [
    (["add", "-net", "10.5.0.0", "netmask", "255.255.0.0", "gw", "10.0.0.9"],
     [{"type": "unicast", "dst": "10.5.0.0/16", "gateway": "10.0.0.9", "dev": "kva"}]),
    (["add", "default", "gw", "10.0.0.1"], [{"type": "unicast", "dst": "default", "gateway": "10.0.0.1", "dev": "kva"}]),
    (["add", "10.7.7.7", "dev", "kva"], [{"type": "unicast", "dst": "10.7.7.7", "dev": "kva"}]),
    (["add", "-host", "10.7.7.8", "kva"], [{"type": "unicast", "dst": "10.7.7.8", "dev": "kva"}]),
    (["add", "-net", "10.6.0.0/15", "device", "kva", "metric", "4"],
     [{"type": "unicast", "dst": "10.6.0.0/15", "dev": "kva", "metric": 4}]),
    (["add", "-net", "10.8.0.0/16", "reject"], [{"type": "unreachable", "dst": "10.8.0.0/16", "dev": "lo"}]),
    (["add", "-net", "10.4.0.0/16", "gateway", "10.0.0.5", "mss", "1200", "window", "8192", "irtt", "50"],
     [{"type": "unicast", "dst": "10.4.0.0/16", "gateway": "10.0.0.5", "dev": "kva",
       # the kernel derives the advertised MSS from the value as an MTU (less 40 header bytes)
       "metrics": [{"window": 8192, "rtt": 400, "advmss": 1160}]}]),
]


@pytest.mark.parametrize("args,expected", ADD_CASES, ids=[" ".join(c[0]) for c in ADD_CASES])
def test_add_and_delete_reach_the_kernel(routed, kvroute, args, expected):
    r = kvroute(*args)
    assert (r.status, r.out, r.err) == (0, "", "")
    got = v4(routed)
    for g in got:
        # the kernel's rtt unit is internal; compare what the test controls
        for m in g.get("metrics", []):
            m.pop("rtt", None)
    for e in expected:
        for m in e.get("metrics", []):
            m.pop("rtt", None)
    if expected[0]["type"] == "unreachable":
        got = [{k: v for k, v in g.items() if k != "dev"} for g in got]
        expected = [{k: v for k, v in e.items() if k != "dev"} for e in expected]
    assert got == expected
    r = kvroute("del", *args[1:])
    assert (r.status, r.err) == (0, "")
    assert v4(routed) == []


def v6(netns):
    return [{k: r[k] for k in ("dst", "gateway", "dev", "metric") if k in r}
            for r in netns.state("-6", "route", "show") if r.get("protocol") != "kernel"]


def test_ipv6_add_with_gateway_and_device_then_delete(routed, kvroute):
    r = kvroute("-A", "inet6", "add", "2001:db8::/32", "gw", "fd00::1", "dev", "kva")
    assert (r.status, r.err) == (0, "")
    assert {"dst": "2001:db8::/32", "gateway": "fd00::1", "dev": "kva", "metric": 1} in v6(routed)
    r = kvroute("-A", "inet6", "add", "2001:db9::5", "kva", "metric", "9")
    assert r.status == 1 and "Usage" in r.err  # a bare device only as the last word
    r = kvroute("-A", "inet6", "add", "2001:db9::5", "metric", "9", "kva")
    assert (r.status, r.err) == (0, "")
    assert {"dst": "2001:db9::5", "dev": "kva", "metric": 9} in v6(routed)
    r = kvroute("-A", "inet6")
    assert r.status == 0
    lines = r.out.splitlines()
    assert lines[1] == "Destination                                 Next Hop                                " \
                       "Flags Metric Ref    Use Iface"
    row = [ln for ln in lines if ln.startswith("2001:db8::/32 ")][0]
    assert row.split() == ["2001:db8::/32", "fd00::1", "UG", "1", row.split()[4], "0", "kva"]
    assert row.index("fd00::1") == 44 and row.index("UG") == 84
    assert [ln for ln in lines if ln.startswith("2001:db9::5/128 ")][0].split()[2] == "UH"
    assert kvroute("-A", "inet6", "del", "2001:db8::/32", "gw", "fd00::1", "dev", "kva").status == 0
    # a delete names the metric of the route
    assert kvroute("-A", "inet6", "del", "2001:db9::5/128", "dev", "kva").status == 1
    assert kvroute("-A", "inet6", "del", "2001:db9::5/128", "metric", "9", "dev", "kva").status == 0
    assert not [r for r in v6(routed) if r["dst"].startswith("2001:")]


FATAL_CASES = [
    (["add", "10.0.0.0/8", "kva"], "route: netmask 00ffffff and host route conflict\n"),
    (["add", "-net", "10.0.0.1/8", "kva"], "route: netmask and route address conflict\n"),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.255.0", "kva"], "route: bogus netmask 255.0.255.0\n"),
    (["add", "default", "gw", "default"], "route: gateway default is a NETWORK\n"),
    (["add", "-net", "no.such.invalid/8", "kva"], "route: resolving no.such.invalid\n"),
    (["add", "-net", "10.0.0.0", "gw", "no.such.invalid"], "route: resolving no.such.invalid\n"),
    (["add", "-net", "10.0.0.0/8", "netmask", "255.0.0.0", "kva"], None),
    (["add", "-net", "10.0.0.0", "netmask", "255.0.0.0", "netmask", "255.0.0.0"], None),
    (["add", "default", "gw", "10.0.0.1", "gw", "10.0.0.3"], None),
    (["add", "default", "kva", "dev", "kva"], None),
    (["add", "default", "kva", "metric", "1"], None),
    (["add", "default", "gw"], None),
    (["add"], None),
    (["flush", "default"], None),
    (["-A", "inet6", "add", "2001:db8::/32", "reject"], None),
    (["-A", "ipx", "add", "default"], None),
    (["add", "-net", "10.0.0.0/33", "kva"], "route: number 33 is not in 0..32 range\n"),
    (["add", "-net", "10.5.0.0/16", "kva", "mss", "63"], None),
    (["add", "-net", "10.5.0.0/16", "window", "127", "kva"], "route: number 127 is not in 128..2147483647 range\n"),
    (["del", "-net", "10.99.0.0/16", "kva"], "route: SIOCDELRT: No such process\n"),
    (["-A", "inet6", "add", "2001:db8::/32", "dev", "nosuch"], "route: SIOGIFINDEX: No such device\n"),
]


@pytest.mark.parametrize("args,message", FATAL_CASES, ids=[" ".join(c[0]) for c in FATAL_CASES])
def test_fatal_cases_add_nothing(routed, kvroute, args, message):
    before = (v4(routed), v6(routed))
    r = kvroute(*args)
    assert r.status == 1 and r.out == ""
    if message:
        assert r.err == message
    else:
        assert "Usage: route" in r.err or r.err.startswith("route: ")
    assert (v4(routed), v6(routed)) == before
