"""adduser on a private copy of /etc and /home: the lines it writes, the group it makes or
joins, the home directory from /etc/skel, the passwd run at its end, refusals that leave the
files as they were, and concurrent runs of the account tools."""
import os
import warnings

import pytest

from test_accounts import BASE, FILES, Accounts, accounts, fill_filesystem, today  # noqa: F401

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def skeleton(accounts):
    skel = accounts.ns.path("/etc/skel")
    if skel.exists():
        import shutil
        shutil.rmtree(skel)
    (skel / "sub").mkdir(parents=True)
    (skel / ".profile").write_text("profile\n")
    (skel / "sub" / "note").write_text("note\n")
    (skel / "sub" / "note").chmod(0o600)
    (skel / "link").symlink_to(".profile")


# (options, the passwd line, the group line (None: no new group))
CREATE = [
    (["-D"], "alice:x:1001:1001:Linux User,,,:/home/alice:/bin/sh", "alice:x:1001:"),
    (["-D", "-u", "2000"], "alice:x:2000:2000:Linux User,,,:/home/alice:/bin/sh", "alice:x:2000:"),
    (["-D", "-u", "70000"], "alice:x:70000:70000:Linux User,,,:/home/alice:/bin/sh",
     "alice:x:70000:"),
    (["-S"], "alice:x:100:65534:Linux User,,,:/home/alice:/bin/false", None),
    (["-S", "-G", "bob"], "alice:x:100:1000:Linux User,,,:/home/alice:/bin/false", None),
    (["-D", "-G", "bob"], "alice:x:1001:1000:Linux User,,,:/home/alice:/bin/sh", None),
    (["-D", "-s", "/bin/bash", "-g", "Alice A,1,2,3", "-h", "/home/al"],
     "alice:x:1001:1001:Alice A,1,2,3:/home/al:/bin/bash", "alice:x:1001:"),
]


@pytest.mark.parametrize("args,line,group", CREATE)
def test_adduser_creates_an_account(accounts, args, line, group):
    skeleton(accounts)
    r = accounts.run("adduser", *args, "alice")
    assert (r.status, r.err) == (0, "")
    assert accounts.entry("passwd", "alice") == line
    assert accounts.entry("shadow", "alice") == f"alice:!:{today()}:0:99999:7:::"
    uid, gid, home = line.split(":")[2], line.split(":")[3], line.split(":")[5]
    if group:
        assert accounts.entry("group", "alice") == group
        assert accounts.entry("gshadow", "alice") == "alice:!::"
    else:
        assert accounts.entry("group", "alice") is None
        # the account joined its primary group's members
        primary = [g for g in accounts.read("group").splitlines() if g.split(":")[2] == gid][0]
        assert "alice" in primary.split(":")[3].split(",")
    # home made, filled from the skeleton and given to the user, 02755
    h = accounts.ns.path(home)
    st = os.stat(h)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (int(uid), int(gid), 0o2755)
    assert (h / ".profile").read_text() == "profile\n"
    assert os.stat(h / "sub" / "note").st_mode & 0o777 == 0o600
    assert os.readlink(h / "link") == ".profile"
    for p in [h / ".profile", h / "sub", h / "sub" / "note", h / "link"]:
        assert (os.lstat(p).st_uid, os.lstat(p).st_gid) == (int(uid), int(gid)), p
    r = accounts.ns.run("getent", "passwd", "alice")
    assert (r.status, r.out) == (0, line + "\n")
    accounts.assert_clean()


def test_adduser_takes_a_number_free_as_uid_and_gid(accounts):
    # 1001 is a uid, 1002 a gid: the first number free as both is 1003
    accounts.write(passwd=BASE["passwd"] + "u1:x:1001:1000::/:/bin/sh\n",
                   shadow=BASE["shadow"] + "u1:!:19000:0:99999:7:::\n",
                   group=BASE["group"] + "g2:x:1002:\n", gshadow=BASE["gshadow"] + "g2:!::\n")
    r = accounts.run("adduser", "-D", "-H", "alice")
    assert (r.status, r.err) == (0, "")
    assert accounts.entry("passwd", "alice").split(":")[2:4] == ["1003", "1003"]
    assert accounts.entry("group", "alice") == "alice:x:1003:"
    assert not accounts.ns.path("/home/alice").exists()       # -H: no home
    assert accounts.ns.run("grpck", "-r").status == 0
    assert accounts.leftovers() == []


def test_adduser_without_a_skeleton(accounts):
    import shutil
    shutil.rmtree(accounts.ns.path("/etc/skel"), ignore_errors=True)
    r = accounts.run("adduser", "-D", "alice")
    assert (r.status, r.err) == (0, "")
    assert os.listdir(accounts.ns.path("/home/alice")) == []


def existing_home(accounts, kind):
    """/home/carol made beforehand as kind, mode 0700 (01777 when sticky)."""
    home = accounts.ns.home / "carol"
    home.mkdir()
    os.chmod(home, 0o1777 if kind == "sticky" else 0o700)
    if kind == "non-empty":
        (home / "mine").write_text("kept")
    if kind == "mount point":
        r = accounts.ns.run("mount", "-t", "tmpfs", "-o", "mode=0700", "kv-home", "/home/carol")
        assert r.status == 0, r.err
    return home


# (what /home/carol is, the message, or None when it is handed over)
EXISTING_HOMES = [
    ("empty", None),
    ("non-empty", "is not empty"),
    ("sticky", "is sticky"),
    ("mount point", "is a mount point"),
]


@pytest.mark.parametrize("kind,reason", EXISTING_HOMES)
def test_adduser_hands_over_only_an_empty_existing_home(accounts, kind, reason):
    skeleton(accounts)
    home = existing_home(accounts, kind)
    seen = accounts.ns.path("/home/carol")
    before = os.stat(seen)
    r = accounts.run("adduser", "-D", "carol")
    assert r.status == 0
    st = os.stat(seen)
    if reason is None:
        assert r.err == ""
        assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1001, 1001, 0o2755)
    else:
        assert r.err == (f"adduser: home directory '/home/carol' already exists and {reason}, "
                         "not changing its owner\n")
        assert (st.st_uid, st.st_gid, st.st_mode) == (before.st_uid, before.st_gid, before.st_mode)
    # never filled from the skeleton; what was there stays its owner's
    assert sorted(os.listdir(seen)) == (["mine"] if kind == "non-empty" else [])
    if kind == "non-empty":
        assert os.stat(home / "mine").st_uid == 0
    assert accounts.entry("passwd", "carol") == "carol:x:1001:1001:Linux User,,,:/home/carol:/bin/sh"


@pytest.mark.parametrize("kind", ["symlink", "file"])
def test_adduser_leaves_a_home_that_is_no_directory_alone(accounts, kind):
    victim = accounts.ns.path("/etc/victim")
    victim.mkdir()
    os.chmod(victim, 0o700)
    home = accounts.ns.home / "alice"
    if kind == "symlink":
        home.symlink_to("/etc/victim")
    else:
        home.write_text("a file")
    r = accounts.run("adduser", "-D", "alice")
    assert r.status == 0
    assert r.err == "adduser: '/home/alice' is not a directory, left alone\n"
    st = os.stat(victim)
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o700)
    assert os.lstat(home).st_uid == 0
    assert accounts.entry("passwd", "alice") is not None


def test_adduser_runs_passwd_at_its_end(accounts):
    r = accounts.run("adduser", "alice", stdin="Zq7.wpXk\nZq7.wpXk\n")
    assert (r.status, r.err) == (0, "")
    assert "Password for alice changed by root" in r.out
    stored = accounts.entry("shadow", "alice").split(":")[1]
    assert crypt.crypt("Zq7.wpXk", stored) == stored
    accounts.assert_clean()


# (how the password is set): each stores SHA-512 crypt with 5000 rounds and 16 salt characters
STORE = [
    ("chpasswd", [], "alice:Long.password-1\n", "$6$"),
    ("chpasswd", ["-m"], "alice:Long.password-1\n", "$1$"),
    ("passwd", ["alice"], "Long.password-1\nLong.password-1\n", "$6$"),
    ("passwd", ["-a", "des", "alice"], "Long.password-1\nLong.password-1\n", ""),
    ("adduser", ["carol"], "Long.password-1\nLong.password-1\n", "$6$"),
]


@pytest.mark.parametrize("applet,args,stdin,prefix", STORE)
def test_passwords_are_stored_as_sha512_by_default(accounts, applet, args, stdin, prefix):
    accounts.write(passwd=BASE["passwd"] + "alice:x:1001:1001::/home/alice:/bin/sh\n",
                   shadow=BASE["shadow"] + "alice:!:19000:0:99999:7:::\n",
                   group=BASE["group"] + "alice:x:1001:\n", gshadow=BASE["gshadow"] + "alice:!::\n")
    r = accounts.run(applet, *args, stdin=stdin)
    assert r.status == 0, r.err
    user = "carol" if applet == "adduser" else "alice"
    stored = accounts.entry("shadow", user).split(":")[1]
    assert crypt.crypt("Long.password-1", stored) == stored
    if prefix == "$6$":
        salt = stored.split("$")[2]
        assert stored.startswith("$6$") and "rounds=" not in stored
        assert len(salt) == 16 and len(stored) == 3 + 16 + 1 + 86
        assert crypt.crypt("Long.password-2", stored) != stored  # the ninth character on counts
    elif prefix == "$1$":
        assert stored.startswith("$1$") and len(stored.split("$")[2]) == 8
    else:
        assert len(stored) == 13
    accounts.assert_clean()


BAD = ["", "-x", "a:b", "a,b", "a/b", "a b", "a\tb", "a\nb", "a\x7fb"]

# (arguments, message): status 1, the four files byte-identical, no "+"
REFUSE = [
    *[(["-D", name], f"adduser: invalid name '{name.translate({9: 63, 10: 63, 127: 63})}'\n")
      for name in BAD if name != "-x"],
    (["-D", "--", "-x"], "adduser: invalid name '-x'\n"),
    (["-D", "-G", "a:b", "alice"], "adduser: invalid name 'a:b'\n"),
    (["-D", "-g", "x:0:0", "alice"], "adduser: invalid character in 'x:0:0'\n"),
    (["-D", "-g", "Al\nroot::0:0::/:/bin/sh", "alice"],
     "adduser: invalid character in 'Al?root::0:0::/:/bin/sh'\n"),
    (["-D", "-h", "/home/a:b", "alice"], "adduser: invalid character in '/home/a:b'\n"),
    (["-D", "-s", "/bin/sh\x1b", "alice"], "adduser: invalid character in '/bin/sh?'\n"),
    (["-D", "bob"], "adduser: user 'bob' in use\n"),
    (["-D", "-u", "1000", "alice"], "adduser: uid '1000' in use\n"),
    (["-D", "-u", "x", "alice"], "adduser: invalid number 'x'\n"),
    (["-D", "-G", "nosuch", "alice"], "adduser: unknown group nosuch\n"),
    (["-D", "nogroup"], "adduser: group 'nogroup' in use\n"),
]


@pytest.mark.parametrize("args,message", REFUSE)
def test_adduser_refusals_change_nothing(accounts, args, message):
    before = accounts.snapshot()
    r = accounts.run("adduser", *args)
    assert (r.status, r.err) == (1, message)
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []
    assert os.listdir(accounts.ns.home) == ["bob"]


def test_adduser_system_range_exhausted(accounts):
    accounts.write(passwd=BASE["passwd"] + "".join(f"s{i}:x:{i}:65534::/:/bin/false\n"
                                                   for i in range(100, 1000)))
    before = accounts.snapshot()
    r = accounts.run("adduser", "-S", "alice")
    assert (r.status, r.err) == (1, "adduser: no uids left\n")
    assert accounts.snapshot() == before


def test_adduser_needs_root_and_one_operand(accounts):
    before = accounts.snapshot()
    r = accounts.run("adduser", "-D", "alice", user=True)
    assert (r.status, r.err) == (1, "adduser: permission denied (are you root?)\n")
    for args in ([], ["a", "b"]):
        r = accounts.run("adduser", "-D", *args)
        assert r.status == 1 and "Usage:" in r.err
    assert accounts.snapshot() == before


# ---- concurrent runs ----

def finish_all(procs, inputs=None):
    results = []
    for n, p in enumerate(procs):
        out, err = p.communicate(input=inputs[n] if inputs else None, timeout=120)
        results.append((p.returncode, err.decode()))
    return results


def test_concurrent_adduser_takes_distinct_ids(accounts):
    procs = [accounts.popen("adduser", "-D", f"user{i}") for i in range(30)]
    procs += [accounts.popen("adduser", "-D", "-u", str(3000 + i), f"fixed{i}")
              for i in range(10)]
    assert finish_all(procs) == [(0, "")] * 40
    lines = [accounts.entry("passwd", f"user{i}") for i in range(30)]
    uids = [line.split(":")[2] for line in lines]
    assert len(set(uids)) == 30
    assert all(line.split(":")[2] == line.split(":")[3] for line in lines)
    for i in range(30):
        assert accounts.entry("group", f"user{i}") == f"user{i}:x:{uids[i]}:"
    for i in range(10):
        assert accounts.entry("passwd", f"fixed{i}").split(":")[2:4] == [str(3000 + i)] * 2
    for name in FILES:
        names = [line.split(":")[0] for line in accounts.read(name).splitlines()]
        assert len(names) == len(set(names)), name   # every change there once
    accounts.assert_clean()


def test_concurrent_chpasswd_and_passwd_lock(accounts):
    users = [f"m{i:02}" for i in range(40)]
    accounts.write(passwd=BASE["passwd"] + "".join(f"{u}:x:{4000 + i}:65534::/:/bin/sh\n"
                                                   for i, u in enumerate(users)),
                   shadow=BASE["shadow"] + "".join(f"{u}:old{i}:19000:0:99999:7:::\n"
                                                   for i, u in enumerate(users)))
    procs, inputs = [], []
    for i, u in enumerate(users):
        if i % 2:
            procs.append(accounts.popen("passwd", "-l", u, stdin=b""))
            inputs.append(b"")
        else:
            procs.append(accounts.popen("chpasswd", "-m", stdin=b""))
            inputs.append(f"{u}:pw{i}\n".encode())
    assert [r[0] for r in finish_all(procs, inputs)] == [0] * 40
    for i, u in enumerate(users):
        stored = accounts.entry("shadow", u).split(":")[1]
        if i % 2:
            assert stored == f"!old{i}", u
        else:
            assert crypt.crypt(f"pw{i}", stored) == stored, u
    assert len(accounts.read("shadow").splitlines()) == 43
    accounts.assert_clean()


def test_full_etc_adduser_changes_nothing(private_etc_factory, link_dir, korvane_path):
    ns = private_etc_factory(etc_size="8m")
    a = Accounts(ns, link_dir, korvane_path)
    a.write(group=BASE["group"] + "".join(f"filler{i}:x:{2000 + i}:\n" for i in range(300)))
    for name in FILES:
        ns.path(f"/etc/{name}-").unlink(missing_ok=True)
    before = a.snapshot()
    fill_filesystem(ns.path("/etc/filler"))
    for args in (["-D", "-H", "alice"], ["-S", "-H", "daemon2"]):
        r = a.run("adduser", *args)
        assert r.status == 1, r.err
        assert "No space left on device" in r.err
        assert a.snapshot() == before
        assert a.leftovers() == []
