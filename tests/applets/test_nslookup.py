"""nslookup against dnsd and dnsmasq in a network namespace whose /etc names them."""
import shutil

import pytest

TABLE = "host.example.com 10.0.0.1\nother.example.com 10.0.0.2\n"


@pytest.fixture
def resolver(netns, korvane_path, tmp_path):
    """dnsd on 127.0.0.1:53 with TABLE; the namespace's resolver asks the server named (dead by default)."""
    def configure(nameserver="127.0.0.9"):
        netns.path("/etc/nsswitch.conf").write_text(netns.nsswitch.replace("hosts: files", "hosts: files dns"))
        netns.path("/etc/resolv.conf").write_text(f"nameserver {nameserver}\noptions timeout:5 attempts:2\n")
    conf = tmp_path / "dnsd.conf"
    conf.write_text(TABLE)
    proc = netns.popen(korvane_path, "dnsd", "-c", conf, "-i", "127.0.0.1")
    assert b"accepting UDP packets on 127.0.0.1:53" in proc.stderr.readline()
    configure.run = lambda *args: netns.run(korvane_path, "nslookup", *args)
    return configure


LOCAL_SERVER = "Server:    127.0.0.1\nAddress 1: 127.0.0.1 localhost\n\n"

CASES = [
    (["host.example.com"], 0, LOCAL_SERVER + "Name:      host.example.com\nAddress 1: 10.0.0.1 host.example.com\n"),
    (["10.0.0.2"], 0, LOCAL_SERVER + "Name:      10.0.0.2\nAddress 1: 10.0.0.2 other.example.com\n"),
    (["10.0.0.7"], 0, LOCAL_SERVER + "Name:      10.0.0.7\nAddress 1: 10.0.0.7\n"),
    (["nothing.example.com"], 1, LOCAL_SERVER),
]


@pytest.mark.parametrize("args,status,out", CASES)
def test_through_resolv_conf(resolver, args, status, out):
    resolver("127.0.0.1")
    r = resolver.run(*args)
    assert r.status == status, r.err
    assert r.out == out
    assert (r.err == "nslookup: can't resolve 'nothing.example.com'\n") == (status == 1)


def test_server_operand_replaces_resolv_conf(resolver):
    resolver("127.0.0.9")
    r = resolver.run("host.example.com", "127.0.0.1")
    assert r.status == 0, r.err
    assert r.out.endswith("Name:      host.example.com\nAddress 1: 10.0.0.1 host.example.com\n")


def test_ipv6_server(resolver, netns, tmp_path):
    if not shutil.which("dnsmasq"):
        pytest.skip("dnsmasq is not installed")
    hosts = tmp_path / "hosts"
    hosts.write_text("10.2.3.4 six.example\n")
    proc = netns.popen("dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", f"--addn-hosts={hosts}",
                       "--listen-address=::1", "--bind-interfaces", "--port=53", "--user=root", "--pid-file=",
                       "--log-facility=-", "--log-queries")
    resolver("127.0.0.9")
    netns.await_listening("udp", 53, proc, families=("6",))  # dnsd holds 127.0.0.1:53
    r = resolver.run("six.example", "::1")
    assert r.status == 0, r.err
    assert r.out.startswith("Server:    ::1\nAddress 1: ::1")
    assert r.out.endswith("Name:      six.example\nAddress 1: 10.2.3.4 six.example\n")


@pytest.mark.parametrize("args", [[], ["-x"], ["a", "b", "c"]])
def test_usage(run, args):
    r = run("nslookup", *args)
    assert r.status == 1 and "Usage: nslookup HOST [DNS_SERVER]" in r.err
