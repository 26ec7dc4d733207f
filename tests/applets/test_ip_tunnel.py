"""ip tunnel in a network namespace of its own: real tunnels where the kernel makes them."""
import pytest

from iphelp import bridge, kvip, ok  # noqa: F401


def test_without_tunnel_drivers(netns, kvip):
    if netns.has_kind("gre"):
        pytest.skip("this kernel makes gre tunnels: the missing-driver path cannot be seen")
    bridge(netns, "kvb", "10.0.0.2/24")
    r = kvip("tunnel", "add", "tun0", "mode", "gre", "remote", "10.0.0.1", "local", "10.0.0.2", "ttl", "64")
    assert (r.status, r.err) == (1, "ip: SIOCADDTUNNEL: No such device\n")
    r = kvip("tunnel", "show", "tun0", "mode", "gre")
    assert (r.status, r.out, r.err) == (255, "", "ip: SIOCGETTUNNEL: No such device\n")
    r = kvip("tunl", "del", "tun0", "mode", "ipip")
    assert (r.status, r.err) == (1, "ip: SIOCDELTUNNEL: No such device\n")
    # The full listing reads /proc/net/dev and finds no tunnel among these devices.
    assert ok(kvip("tunnel")) == ""
    assert ok(kvip("show", applet="iptunnel")) == ""
    assert [l["ifname"] for l in netns.state("link", "show")] == ["lo", "kvb"]
    r = kvip("t")
    assert r.status == 1 and "Usage: ip " in r.err


def test_gre_tunnels(netns, kvip):
    netns.need_kind("gre")
    bridge(netns, "kvb", "10.0.0.2/24")
    ok(kvip("tunnel", "add", "kvt0", "mode", "gre", "remote", "10.0.0.1", "local", "10.0.0.2", "ttl", "64",
            "ikey", "1.2.3.4", "okey", "9", "dev", "kvb"))
    info = netns.state("link", "show", "kvt0")[0]["linkinfo"]["info_data"]
    assert (info["remote"], info["local"], info["ttl"]) == ("10.0.0.1", "10.0.0.2", 64)
    assert (info["ikey"], info["okey"], info["link"]) == ("1.2.3.4", "0.0.0.9", "kvb")
    assert ok(kvip("tunnel", "show", "kvt0")) == \
        "kvt0: gre/ip  remote 10.0.0.1  local 10.0.0.2  dev kvb  ttl 64  ikey 1.2.3.4  okey 0.0.0.9 \n"
    ok(kvip("tunnel", "change", "kvt0", "ttl", "32"))
    info = netns.state("link", "show", "kvt0")[0]["linkinfo"]["info_data"]
    assert (info["remote"], info["ttl"], info["ikey"]) == ("10.0.0.1", 32, "1.2.3.4")
    assert "kvt0: gre/ip  remote 10.0.0.1" in ok(kvip("tunnel"))
    ok(kvip("tunnel", "del", "kvt0"))
    assert "kvt0" not in [l["ifname"] for l in netns.state("link", "show")]


def test_ifup_v4tunnel_lines(netns, kvip):
    netns.need_kind("sit")
    bridge(netns, "kvb", "10.0.0.2/24")
    for line in ["tunnel add he0 mode sit remote 10.0.0.1 local 10.0.0.2 ttl 255",
                 "link set he0 up",
                 "addr add 2001:db8::2/64 dev he0",
                 "-6 route add default dev he0"]:
        ok(kvip(*line.split()))
    info = netns.state("link", "show", "he0")[0]["linkinfo"]["info_data"]
    assert (info["remote"], info["local"], info["ttl"]) == ("10.0.0.1", "10.0.0.2", 255)
