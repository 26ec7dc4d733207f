"""hostname and dnsdomainname against the hostname package, in a UTS namespace of the test's own."""
import shutil

import pytest

HOSTS = ("127.0.0.1\tlocalhost\n"
         "10.1.2.3\tbox.example.org box\n"
         "10.1.2.4\tbox\n"
         "10.9.9.9\tplain\n"
         "fd00::7\tsix.example.net six\n")


@pytest.fixture
def uts(utsns):
    utsns.path("/etc/hosts").write_text(HOSTS)
    utsns.run("hostname", "box")
    return utsns


def kv(ns, korvane_path, *args, applet="hostname"):
    return ns.run(korvane_path, applet, *args)


def peer(ns, *args, applet="hostname"):
    if not shutil.which(applet):
        pytest.skip(f"the hostname package's {applet} is not installed")
    return ns.run(applet, *args)


def current_name(ns):
    return ns.run("uname", "-n").out.strip()


SHOW_CASES = [
    ("box", []), ("box", ["-f"]), ("box", ["--fqdn"]), ("box", ["-s"]), ("box", ["-d"]),
    ("box", ["--domain"]), ("box", ["-i"]), ("box", ["-s", "-f"]),
    ("box.example.org", ["-s"]), ("box.example.org", ["-d"]), ("plain", ["-d"]), ("plain", ["-f"]),
    ("plain", ["-i"]),
]


@pytest.mark.parametrize("name,args", SHOW_CASES, ids=[f"{c[0]} {' '.join(c[1])}" for c in SHOW_CASES])
def test_show_matches_the_hostname_package(uts, korvane_path, name, args):
    uts.run("hostname", name)
    mine = kv(uts, korvane_path, *args)
    theirs = peer(uts, *args)
    assert (mine.status, mine.out) == (theirs.status, theirs.out), mine.err
    assert mine.err == ""


def test_addresses_are_every_ipv4_result_on_one_line(uts, korvane_path):
    # glibc merges both lines that name "box" (host.conf "multi on") or gives the first only
    r = kv(uts, korvane_path, "-i")
    assert r.status == 0, r.err
    assert r.out in ("10.1.2.3 10.1.2.4\n", "10.1.2.3\n"), r.out


def test_ipv6_only_name_prints_an_empty_address_line(uts, korvane_path):
    uts.path("/etc/hosts").write_text("127.0.0.1\tlocalhost\nfd00::7\tsix6\n")
    uts.run("hostname", "six6")
    r = kv(uts, korvane_path, "-i")
    assert (r.status, r.out) == (0, "\n") or r.out.strip() == "", r.out


@pytest.mark.parametrize("args", [[], ["-F", "/nonexistent"], ["-f"]])
def test_dnsdomainname_is_hostname_d(uts, korvane_path, args):
    uts.run("hostname", "box")
    mine = kv(uts, korvane_path, *args, applet="dnsdomainname")
    assert (mine.status, mine.out) == (0, "example.org\n"), mine.err
    theirs = peer(uts, applet="dnsdomainname")
    assert theirs.out == mine.out


def test_unknown_name_is_fatal_for_every_lookup_option(uts, korvane_path):
    uts.run("hostname", "nosuch")
    for opt in ("-f", "-s", "-d", "-i"):
        r = kv(uts, korvane_path, opt)
        assert r.status == 1 and r.out == "", (opt, r.out)
        assert "nosuch" in r.err
        # the package's -s cuts the name without a lookup
        if opt != "-s":
            assert peer(uts, opt).status == 1


@pytest.mark.parametrize("opt", ["-f", "-d", "-s"])
def test_lookup_is_ipv4_only(uts, korvane_path, opt):
    # a name with only an IPv6 address is unknown to the IPv4 lookup (the package asks getaddrinfo)
    uts.run("hostname", "six")
    r = kv(uts, korvane_path, opt)
    assert (r.status, r.out) == (1, "")
    assert r.err == "hostname: six: Unknown host\n"


SET_CASES = ["newname", "a.b.c", "x" * 64]


@pytest.mark.parametrize("name", SET_CASES, ids=["plain", "dotted", "64 bytes"])
def test_set_by_operand(uts, korvane_path, name):
    r = kv(uts, korvane_path, name)
    assert (r.status, r.out, r.err) == (0, "", "")
    assert current_name(uts) == name
    assert kv(uts, korvane_path).out == name + "\n"


def test_set_too_long_is_fatal_and_keeps_the_name(uts, korvane_path):
    r = kv(uts, korvane_path, "x" * 65)
    assert r.status == 1
    assert r.err.startswith("hostname: sethostname: ")
    assert current_name(uts) == "box"
    assert peer(uts, "x" * 65).status != 0


FILE_CASES = [
    ("one\n", "one"),
    ("# comment\n\n  spaced  \n", "spaced"),
    ("first\nsecond # trailing comment\n", "second"),
    ("tabbed\tmore words\n", "tabbed"),
]


@pytest.mark.parametrize("text,expected", FILE_CASES, ids=["one line", "comments and blanks", "last wins",
                                                           "first token"])
def test_set_from_file(uts, korvane_path, tmp_path, text, expected):
    f = tmp_path / "name"
    f.write_text(text)
    for flag in ("-F", "--file"):
        uts.run("hostname", "box")
        r = kv(uts, korvane_path, flag, f)
        assert (r.status, r.out, r.err) == (0, "", ""), r.err
        assert current_name(uts) == expected


def test_file_agrees_with_the_hostname_package_on_the_simple_file(uts, korvane_path, tmp_path):
    f = tmp_path / "name"
    f.write_text("# comment\npeername\n")
    assert peer(uts, "-F", f).status == 0
    theirs = current_name(uts)
    uts.run("hostname", "box")
    assert kv(uts, korvane_path, "-F", f).status == 0
    assert current_name(uts) == theirs == "peername"


def test_file_errors(uts, korvane_path, tmp_path):
    r = kv(uts, korvane_path, "-F", tmp_path / "missing")
    assert r.status == 1 and "missing" in r.err
    assert current_name(uts) == "box"
    r = kv(uts, korvane_path, "-F")
    assert r.status == 1 and "Usage" in r.err


def test_file_beats_an_operand_and_lookups_beat_the_file(uts, korvane_path, tmp_path):
    f = tmp_path / "name"
    f.write_text("fromfile\n")
    assert kv(uts, korvane_path, "-F", f, "operand").status == 0
    assert current_name(uts) == "fromfile"
    uts.run("hostname", "box")
    r = kv(uts, korvane_path, "-f", "-F", f)
    assert (r.status, r.out) == (0, "box.example.org\n")
    assert current_name(uts) == "box"


def test_ordinary_user_cannot_set(uts, korvane_path):
    r = uts.run(korvane_path, "hostname", "other", user=True)
    assert r.status == 1
    assert r.err.startswith("hostname: sethostname: ")
    assert current_name(uts) == "box"


def test_bad_option_shows_usage(uts, korvane_path):
    r = kv(uts, korvane_path, "-z")
    assert r.status == 1 and "Usage: hostname" in r.err
    assert current_name(uts) == "box"
