"""The network-namespace fixture: what later network tests stand on."""
import subprocess


def test_namespace_is_private_and_ready(netns):
    links = netns.state("link", "show")
    assert [l["ifname"] for l in links] == ["lo"]
    assert "UP" in links[0]["flags"]
    assert netns.run("cat", "/proc/sys/net/ipv6/conf/default/accept_dad").out.strip() == "0"
    assert netns.run("cat", "/etc/nsswitch.conf").out.splitlines()[3] == "hosts: files"
    assert list(netns.path("/etc/iproute2").iterdir()) == []
    netns.ip("link", "add", "kvfixture0", "type", "bridge")
    assert netns.state("link", "show", "kvfixture0")[0]["linkinfo"]["info_kind"] == "bridge"
    host = subprocess.run(["ip", "-j", "link", "show"], capture_output=True, text=True).stdout
    assert "kvfixture0" not in host


def test_namespaces_are_apart_and_servers_end(netns_factory):
    a, b = netns_factory(), netns_factory()
    a.ip("link", "add", "kvonly", "type", "bridge")
    assert [l["ifname"] for l in b.state("link", "show")] == ["lo"]
    server = a.popen("sleep", "600")
    a.close()
    assert server.poll() is not None
    assert a.holder.poll() is not None


def test_kinds_probe(netns):
    assert netns.has_kind("bridge")
    assert not netns.has_kind("no-such-kind")
    assert netns.has_kind("no-such-kind") is False
    assert [l["ifname"] for l in netns.state("link", "show")] == ["lo"]
