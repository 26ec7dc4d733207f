"""nameif in a network namespace: a veth pair kvx0 (02:11:22:33:44:55) and kvx1
(02:11:22:33:44:66) renamed from operands, a table given with -c and the default /etc/mactab."""
import pytest

A, B = "02:11:22:33:44:55", "02:11:22:33:44:66"


@pytest.fixture
def pair(netns):
    netns.ip("link", "add", "kvx0", "address", A, "type", "veth", "peer", "name", "kvx1", "address", B)
    netns.ip("link", "set", "kvx0", "up")
    return netns


def names(ns):
    return {link["address"]: link["ifname"] for link in ns.state("link", "show") if link["ifname"] != "lo"}


# (table text or None for operands only, arguments, expected names by address)
RENAME_CASES = [
    (None, ["kvn5", A], {A: "kvn5", B: "kvx1"}),
    (None, ["kvn5", A, "kvn6", "mac=" + B.upper()], {A: "kvn5", B: "kvn6"}),
    (None, ["kvx0", A], {A: "kvx0", B: "kvx1"}),
    (None, ["abcdefghijklmno", A], {A: "abcdefghijklmno", B: "kvx1"}),
    (None, ["kvn5", "02:99:99:99:99:99"], {A: "kvx0", B: "kvx1"}),
    ("# mactab\nkvt0 " + A + "\n\n  kvt1\tmac=" + B + "  # the other end\n", ["-c", "TABLE"],
     {A: "kvt0", B: "kvt1"}),
    ("kvfirst " + A + "\nkvlater " + A + "\n", ["-c", "TABLE"], {A: "kvlater", B: "kvx1"}),
    ("kvm0 " + B + "\n", [], {A: "kvx0", B: "kvm0"}),
]


@pytest.mark.parametrize("table,args,expected", RENAME_CASES, ids=[str(i) for i in range(len(RENAME_CASES))])
def test_renames(pair, korvane_path, tmp_path, table, args, expected):
    path = tmp_path / "mactab"
    if table is not None:
        if args:
            path.write_text(table)
        else:
            pair.path("/etc/mactab").write_text(table)
    args = [str(path) if a == "TABLE" else a for a in args]
    r = pair.run(korvane_path, "nameif", *args)
    assert (r.status, r.out, r.err) == (0, "", ""), r.err
    assert names(pair) == expected


# (arguments, message, status): each changes nothing
ERROR_CASES = [
    (["abcdefghijklmnop", A], "nameif: interface name 'abcdefghijklmnop' too long\n", 1),
    (["kvn5", "02:11:zz"], "nameif: can't parse 02:11:zz\n", 1),
    (["kvn5", A, "kvn6"], None, 1),
    (["-c", "/nonexistent/mactab"], "nameif: /nonexistent/mactab: No such file or directory\n", 0),
    (["kvx1", A], "nameif: can't change ifname kvx0 to kvx1: File exists\n", 1),
]


@pytest.mark.parametrize("args,message,status", ERROR_CASES, ids=[" ".join(c[0]) for c in ERROR_CASES])
def test_errors_change_nothing(pair, korvane_path, args, message, status):
    r = pair.run(korvane_path, "nameif", *args)
    assert r.status == status and r.out == ""
    if message:
        assert r.err == message
    else:
        assert "Usage: nameif" in r.err
    assert names(pair) == {A: "kvx0", B: "kvx1"}


def test_a_bad_table_line_ends_before_any_rename(pair, korvane_path, tmp_path):
    table = tmp_path / "mactab"
    table.write_text(f"kvgood {A}\nkvbad 1:2:3\n")
    r = pair.run(korvane_path, "nameif", "-c", table)
    assert (r.status, r.err) == (1, "nameif: can't parse 1:2:3\n")
    assert names(pair) == {A: "kvx0", B: "kvx1"}
