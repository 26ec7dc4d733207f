"""addgroup, deluser and delgroup on a private copy of /etc: the lines they write, what the
distribution's pwck, grpck and getent make of them, refusals that leave the files as they were,
the account lock and concurrent runs."""
import fcntl
import os
import shutil
import signal
import subprocess
import time

import pytest

FILES = ("passwd", "shadow", "group", "gshadow")
BASE = {
    "passwd": "root:x:0:0:root:/root:/bin/sh\n"
              "nobody:x:65534:65534:nobody:/:/usr/sbin/nologin\n"
              "bob:x:1000:1000:Bob:/home/bob:/bin/sh\n",
    "shadow": "root:*:19000:0:99999:7:::\n"
              "nobody:*:19000:0:99999:7:::\n"
              "bob:!:19000:0:99999:7:::\n",
    "group": "root:x:0:\nnogroup:x:65534:\nbob:x:1000:\n",
    "gshadow": "root:*::\nnogroup:*::\nbob:!::\n",
}
WIDE = ",".join(f"member{i:02}" for i in range(40))  # a group line far over 256 bytes
WIDE_USERS = {  # accounts for the members, so that pwck and grpck accept the line
    "passwd": "".join(f"member{i:02}:x:{5000 + i}:65534::/:/bin/sh\n" for i in range(40)),
    "shadow": "".join(f"member{i:02}:!:19000:0:99999:7:::\n" for i in range(40)),
}


class Accounts:
    """The four account files of a PrivateEtc, and the applets run inside it."""

    def __init__(self, ns, link_dir, korvane):
        self.ns, self.link_dir, self.korvane = ns, link_dir, korvane

    def write(self, **files):
        for name, text in {**BASE, **files}.items():
            path = self.ns.path(f"/etc/{name}")
            path.write_text(text)
            path.chmod(0o640 if "shadow" in name else 0o644)
        for line in self.read("passwd").splitlines():
            home = line.split(":")[5]
            if home.startswith("/home/"):
                (self.ns.home / home[len("/home/"):]).mkdir(exist_ok=True)

    def read(self, name):
        return self.ns.path(f"/etc/{name}").read_text()

    def snapshot(self):
        return {name: self.ns.path(f"/etc/{name}").read_bytes() for name in FILES}

    def entry(self, file, name):
        for line in self.read(file).splitlines():
            if line.split(":")[0] == name:
                return line
        return None

    def append(self, **lines):
        for name, text in lines.items():
            with open(self.ns.path(f"/etc/{name}"), "a") as f:
                f.write(text)

    def env(self):
        """adduser finds addgroup and passwd through PATH."""
        return {"PATH": f"{self.link_dir}:/usr/sbin:/usr/bin:/sbin:/bin"}

    def run(self, applet, *args, user=False, timeout=30, stdin=b""):
        if user:
            return self.ns.run(self.korvane, applet, *args, user=True, timeout=timeout,
                               stdin=stdin, env=self.env())
        return self.ns.run(self.link_dir / applet, *args, timeout=timeout, stdin=stdin,
                           env=self.env())

    def popen(self, applet, *args, stdin=None):
        return subprocess.Popen(self.ns.argv([self.link_dir / applet, *args]),
                                stdin=subprocess.PIPE if stdin is not None else None,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env={**os.environ, **self.env()})

    def leftovers(self):
        return sorted(p.name for p in self.ns.path("/etc").iterdir() if p.name.endswith("+"))

    def assert_clean(self):
        """The distribution's checkers find nothing wrong, and no new copy is left behind."""
        for checker in ("pwck", "grpck"):
            r = self.ns.run(checker, "-r")
            assert r.status == 0, (checker, r.out, r.err)
        assert self.leftovers() == []


@pytest.fixture
def accounts(private_etc, link_dir, korvane_path):
    a = Accounts(private_etc, link_dir, korvane_path)
    a.write()
    return a


def today():
    """The day number a password change made now records (taken when the check is made: a test
    module is loaded long before its tests run, maybe on the day before)."""
    import time
    return str(int(time.time()) // 86400)


def fill_filesystem(path):
    """Writes path until its filesystem has no room left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


# ---- addgroup ----

# (arguments, extra /etc/group lines, the new group line)
CREATE = [
    (["staff"], "", "staff:x:1001:"),
    (["staff"], "a:x:1001:\nb:x:1002:\n", "staff:x:1003:"),     # the first free gid from 1000
    (["-g", "5000", "staff"], "", "staff:x:5000:"),
    (["-g", "70000", "staff"], "", "staff:x:70000:"),          # -g has no upper bound
    (["-S", "daemons"], "", "daemons:x:100:"),
    (["-S", "daemons"], "a:x:100:\nb:x:101:\n", "daemons:x:102:"),
    (["--", "staff"], "", "staff:x:1001:"),
]


@pytest.mark.parametrize("args,extra,line", CREATE)
def test_addgroup_creates_a_group(accounts, args, extra, line):
    accounts.write(group=BASE["group"] + extra)
    before = accounts.snapshot()
    r = accounts.run("addgroup", *args)
    assert (r.status, r.err) == (0, "")
    name = line.split(":")[0]
    assert accounts.read("group") == before["group"].decode() + line + "\n"
    assert accounts.read("gshadow") == before["gshadow"].decode() + f"{name}:!::\n"
    assert accounts.snapshot()["passwd"] == before["passwd"]
    got = accounts.ns.run("getent", "group", name)
    assert got.out == line + "\n"
    if not extra:
        accounts.assert_clean()


def test_addgroup_uses_the_system_range_to_its_end(accounts):
    taken = "".join(f"g{gid}:x:{gid}:\n" for gid in range(100, 999))
    accounts.write(group=BASE["group"] + taken)
    r = accounts.run("addgroup", "-S", "last")
    assert (r.status, r.err) == (0, "")
    assert accounts.entry("group", "last") == "last:x:999:"


def names_refused():
    return ["", "-x", "a:b", "a,b", "a/b", "a b", "a\tb", "a\nroot", "a\x7f"]


# (extra group lines, arguments, diagnostic)
REFUSE = [
    ("", ["bob"], "addgroup: group 'bob' in use\n"),
    ("", ["-g", "1000", "staff"], "addgroup: gid '1000' in use\n"),
    ("".join(f"g{gid}:x:{gid}:\n" for gid in range(100, 1000)), ["-S", "staff"],
     "addgroup: no gids left\n"),
    ("", ["-g", "12x", "staff"], "addgroup: invalid number '12x'\n"),
    ("", ["nosuch", "bob"], "addgroup: unknown user nosuch\n"),
    ("", ["bob", "nosuch"], "addgroup: unknown group nosuch\n"),
    (f"wide:x:3000:{WIDE}\n", ["wide"], "addgroup: group 'wide' in use\n"),
    (f"wide:x:3000:{WIDE}\n", ["-g", "3000", "other"], "addgroup: gid '3000' in use\n"),
] + [("", ["--", name], "addgroup: invalid name '%s'\n" % "".join(
    c if " " <= c < "\x7f" else "?" for c in name)) for name in names_refused()] + [
    ("", ["bob", "a,b"], "addgroup: invalid name 'a,b'\n"),
]


@pytest.mark.parametrize("extra,args,message", REFUSE)
def test_addgroup_refusals_change_nothing(accounts, extra, args, message):
    accounts.write(group=BASE["group"] + extra)
    before = accounts.snapshot()
    r = accounts.run("addgroup", *args)
    assert (r.status, r.err) == (1, message)
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


@pytest.mark.parametrize("args", [[], ["a", "b", "c"]])
def test_addgroup_operand_count(accounts, args):
    before = accounts.snapshot()
    r = accounts.run("addgroup", *args)
    assert r.status == 1 and "Usage: addgroup" in r.err
    assert accounts.snapshot() == before


def test_addgroup_adds_a_user_to_a_group(accounts):
    accounts.write(group=BASE["group"] + "staff:x:50:carol\nlast:x:60:\ncarol:x:1001:\n",
                   gshadow=BASE["gshadow"] + "staff:!::carol\nlast:!::\ncarol:!::\n",
                   passwd=BASE["passwd"] + "carol:x:1001:1001::/home/carol:/bin/sh\n",
                   shadow=BASE["shadow"] + "carol:!:19000:0:99999:7:::\n")
    r = accounts.run("addgroup", "bob", "staff")
    assert (r.status, r.err) == (0, "")
    # Changed in place: the line keeps its gid, its members and its position.
    assert accounts.read("group").splitlines()[3:5] == ["staff:x:50:carol,bob", "last:x:60:"]
    assert accounts.entry("gshadow", "staff") == "staff:!::carol,bob"
    assert accounts.ns.run("getent", "group", "staff").out == "staff:x:50:carol,bob\n"
    accounts.assert_clean()

    before = accounts.snapshot()
    r = accounts.run("addgroup", "--", "bob", "staff")
    assert (r.status, r.err) == (0, "")
    assert accounts.snapshot() == before, "a member already: nothing rewritten"

    # A group without a gshadow entry changes in /etc/group only.
    accounts.append(group="plain:x:70:\n")
    gshadow = accounts.read("gshadow")
    assert accounts.run("addgroup", "carol", "plain").status == 0
    assert accounts.entry("group", "plain") == "plain:x:70:carol"
    assert accounts.read("gshadow") == gshadow


def test_addgroup_keeps_a_long_group_line(accounts):
    accounts.write(group=BASE["group"] + f"wide:x:3000:{WIDE}\n",
                   gshadow=BASE["gshadow"] + f"wide:!::{WIDE}\n")
    accounts.append(**WIDE_USERS)
    r = accounts.run("addgroup", "bob", "wide")
    assert (r.status, r.err) == (0, "")
    assert accounts.entry("group", "wide") == f"wide:x:3000:{WIDE},bob"
    assert accounts.entry("gshadow", "wide") == f"wide:!::{WIDE},bob"
    assert accounts.ns.run("getent", "group", "3000").out == f"wide:x:3000:{WIDE},bob\n"
    accounts.assert_clean()


def test_account_tools_need_root(accounts):
    before = accounts.snapshot()
    for applet, args in [("addgroup", ["staff"]), ("deluser", ["bob"]), ("delgroup", ["bob"])]:
        r = accounts.run(applet, *args, user=True)
        assert (r.status, r.err) == (1, f"{applet}: permission denied (are you root?)\n")
    assert accounts.snapshot() == before


# ---- the account lock ----

def hold_account_lock(accounts):
    fd = os.open(accounts.ns.path("/etc/.pwd.lock"), os.O_WRONLY | os.O_CREAT, 0o600)
    fcntl.lockf(fd, fcntl.LOCK_EX)
    return fd


def wait_until_blocked_on_a_lock(path, timeout=30):
    """Until /proc/locks shows someone waiting for a lock on path (a line with '->'; the
    account tools' locks belong to open files, not processes, so no pid is shown)."""
    st = os.stat(path)
    file_id = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if len(fields) > 6 and fields[1] == "->" and fields[6] == file_id:
                    return
        time.sleep(0.005)
    raise AssertionError(f"nobody waited for the lock on {path}")


def test_addgroup_waits_for_the_account_lock(accounts):
    fd = hold_account_lock(accounts)
    try:
        proc = accounts.popen("addgroup", "staff")
        wait_until_blocked_on_a_lock(accounts.ns.path("/etc/.pwd.lock"))
        assert accounts.entry("group", "staff") is None
    finally:
        os.close(fd)
    out, err = proc.communicate(timeout=20)
    assert (proc.returncode, err) == (0, b"")
    assert accounts.entry("group", "staff") == "staff:x:1001:"
    assert oct(os.stat(accounts.ns.path("/etc/.pwd.lock")).st_mode & 0o777) == "0o600"


def test_a_held_account_lock_fails_after_15_seconds(accounts):
    before = accounts.snapshot()
    fd = hold_account_lock(accounts)
    try:
        start = time.monotonic()
        # Even with SIGALRM blocked by whoever started it.
        r = subprocess.run(accounts.ns.argv([accounts.link_dir / "addgroup", "staff"]), capture_output=True,
                           timeout=60, preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM}))
        elapsed = time.monotonic() - start
    finally:
        os.close(fd)
    assert (r.returncode, r.stderr) == (1, b"addgroup: can't lock '/etc/.pwd.lock'\n")
    assert elapsed >= 14
    assert accounts.snapshot() == before


def test_concurrent_addgroup_takes_distinct_gids(accounts):
    procs = [accounts.popen("addgroup", f"grp{i}") for i in range(40)]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (0, b"")
    lines = accounts.read("group").splitlines()
    gids = [line.split(":")[2] for line in lines]
    assert len(set(gids)) == len(gids)
    for i in range(40):
        assert sum(line.startswith(f"grp{i}:") for line in lines) == 1
        assert sum(line == f"grp{i}:!::" for line in accounts.read("gshadow").splitlines()) == 1
    assert sorted(int(line.split(":")[2]) for line in lines if line.startswith("grp")) == \
        list(range(1001, 1041))
    accounts.assert_clean()


def test_concurrent_additions_and_deletions(accounts):
    old = [f"old{i}" for i in range(20)]
    accounts.write(group=BASE["group"] + "".join(f"{name}:x:{2000 + i}:bob\n" for i, name in enumerate(old)),
                   gshadow=BASE["gshadow"] + "".join(f"{name}:!::bob\n" for name in old))
    procs = [accounts.popen("addgroup", f"new{i}") for i in range(20)]
    procs += [accounts.popen("delgroup", name) for name in old]
    procs += [accounts.popen("addgroup", "bob", name) for name in ("root", "nogroup")]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, err) == (0, b"")
    names = [line.split(":")[0] for line in accounts.read("group").splitlines()]
    assert sorted(names) == sorted(["root", "nogroup", "bob"] + [f"new{i}" for i in range(20)])
    assert accounts.entry("group", "root") == "root:x:0:bob"
    assert accounts.entry("gshadow", "nogroup") == "nogroup:*::bob"
    accounts.assert_clean()


# ---- deluser and delgroup ----

def test_deluser_removes_the_account_its_group_and_its_memberships(accounts):
    accounts.write(
        passwd=BASE["passwd"] + "carol:x:1001:1001::/home/carol:/bin/sh\n",
        shadow=BASE["shadow"] + "carol:!:19000:0:99999:7:::\n",
        group=BASE["group"] + f"carol:x:1001:\nstaff:x:50:carol,bob\nwide:x:51:{WIDE},bob\n"
                              "solo:x:52:bob\n",
        gshadow=BASE["gshadow"] + f"carol:!::\nstaff:!:bob:carol,bob\nwide:!::{WIDE},bob\n"
                                  "solo:!:bob:bob\n")
    accounts.append(**WIDE_USERS)
    r = accounts.run("deluser", "bob")
    assert (r.status, r.err, r.out) == (0, "", "")
    assert accounts.read("passwd") == BASE["passwd"].replace("bob:x:1000:1000:Bob:/home/bob:/bin/sh\n", "") + \
        "carol:x:1001:1001::/home/carol:/bin/sh\n" + WIDE_USERS["passwd"]
    assert accounts.entry("shadow", "bob") is None
    assert accounts.entry("group", "bob") is None and accounts.entry("gshadow", "bob") is None
    assert accounts.entry("group", "staff") == "staff:x:50:carol"
    assert accounts.entry("group", "wide") == f"wide:x:51:{WIDE}"
    assert accounts.entry("group", "solo") == "solo:x:52:"
    assert accounts.entry("gshadow", "staff") == "staff:!::carol"
    assert accounts.entry("gshadow", "solo") == "solo:!::"
    assert accounts.ns.run("getent", "passwd", "bob").status == 2
    assert accounts.ns.run("getent", "group", "bob").status == 2
    assert "bob" not in accounts.ns.run("getent", "group").out
    accounts.assert_clean()


def test_deluser_keeps_a_same_named_group_that_is_another_users_primary(accounts):
    accounts.write(passwd=BASE["passwd"] + "eve:x:1001:1000::/home/eve:/bin/sh\n",
                   shadow=BASE["shadow"] + "eve:!:19000:0:99999:7:::\n")
    r = accounts.run("deluser", "bob")
    assert (r.status, r.err) == (1, "deluser: 'eve' still has 'bob' as their primary group!\n")
    assert accounts.entry("passwd", "bob") is None and accounts.entry("shadow", "bob") is None
    assert accounts.entry("group", "bob") == "bob:x:1000:"
    assert accounts.entry("gshadow", "bob") == "bob:!::"


def test_deluser_without_a_same_named_group(accounts):
    accounts.write(passwd=BASE["passwd"] + "dan:x:1002:1000::/home/dan:/bin/sh\n",
                   shadow=BASE["shadow"] + "dan:!:19000:0:99999:7:::\n")
    groups = accounts.snapshot()["group"]
    r = accounts.run("deluser", "dan")
    assert (r.status, r.err) == (0, "")
    assert accounts.entry("passwd", "dan") is None and accounts.entry("shadow", "dan") is None
    assert accounts.snapshot()["group"] == groups
    accounts.assert_clean()


def test_delgroup_removes_a_group(accounts):
    accounts.write(group=BASE["group"] + "staff:x:50:bob\n", gshadow=BASE["gshadow"] + "staff:!::bob\n")
    r = accounts.run("delgroup", "staff")
    assert (r.status, r.err) == (0, "")
    assert accounts.snapshot()["group"].decode() == BASE["group"]
    assert accounts.snapshot()["gshadow"].decode() == BASE["gshadow"]
    assert accounts.entry("passwd", "bob") == "bob:x:1000:1000:Bob:/home/bob:/bin/sh"
    accounts.assert_clean()


# (applet, arguments, diagnostic, or None for the usage text)
DELETE_REFUSALS = [
    ("delgroup", ["bob"], "delgroup: 'bob' still has 'bob' as their primary group!\n"),
    ("delgroup", ["nosuch"], "delgroup: unknown group nosuch\n"),
    ("deluser", ["nosuch"], "deluser: unknown user nosuch\n"),
    ("deluser", ["bob:x"], "deluser: invalid name 'bob:x'\n"),
    ("delgroup", ["-bob"], "delgroup: invalid name '-bob'\n"),
    ("deluser", ["a\nb"], "deluser: invalid name 'a?b'\n"),
    ("deluser", [], None),
    ("delgroup", ["a", "b"], None),
]


@pytest.mark.parametrize("applet,args,message", DELETE_REFUSALS)
def test_delete_refusals_change_nothing(accounts, applet, args, message):
    before = accounts.snapshot()
    r = accounts.run(applet, *args)
    assert r.status == 1
    if message is None:
        assert f"Usage: {applet}" in r.err
    else:
        assert r.err == message
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


# ---- filesystems that refuse the change ----

def test_full_etc_changes_nothing(private_etc_factory, link_dir, korvane_path):
    ns = private_etc_factory(etc_size="8m")
    accounts = Accounts(ns, link_dir, korvane_path)
    accounts.write(group=BASE["group"] + "".join(f"filler{i}:x:{2000 + i}:\n" for i in range(300)))
    # No old backups: removing one would make room for the new copy.
    for name in FILES:
        ns.path(f"/etc/{name}-").unlink(missing_ok=True)
    before = accounts.snapshot()
    fill_filesystem(ns.path("/etc/filler"))
    for applet, args in [("addgroup", ["staff"]), ("addgroup", ["bob", "root"]),
                         ("deluser", ["bob"]), ("delgroup", ["filler7"])]:
        r = accounts.run(applet, *args)
        assert r.status == 1, (applet, r.err)
        assert "No space left on device" in r.err
        assert accounts.snapshot() == before, applet
        assert accounts.leftovers() == []


def test_read_only_etc_changes_nothing(accounts):
    before = accounts.snapshot()
    assert accounts.ns.run("mount", "-o", "remount,ro,bind", "/etc").status == 0
    r = accounts.run("addgroup", "staff")
    assert (r.status, r.err) == (1, "addgroup: can't lock '/etc/.pwd.lock': Read-only file system\n")
    assert accounts.snapshot() == before


# ---- every fill level of a small /etc ----

FILL_BASE = {  # bob is a member of staff; many groups make the group files several pages long
    "group": BASE["group"] + "staff:x:50:bob\n" + "".join(f"filler{i}:x:{2000 + i}:\n" for i in range(300)),
    "gshadow": BASE["gshadow"] + "staff:!::bob\n" + "".join(f"filler{i}:!::\n" for i in range(300)),
}

# (applet, arguments, standard input, files it must never rewrite)
FILL_RUNS = [
    ("deluser", ["bob"], b"", ()),
    ("delgroup", ["staff"], b"", ("passwd", "shadow")),
    ("addgroup", ["newgrp"], b"", ("passwd", "shadow")),
    ("addgroup", ["root", "staff"], b"", ("passwd", "shadow")),
    ("adduser", ["-D", "-H", "alice"], b"", ()),
    ("passwd", ["-l", "root"], b"", ("passwd", "group", "gshadow")),
    ("chpasswd", ["-e"], b"bob:$1$s$h\nroot:$1$s$r\n", ("passwd", "group", "gshadow")),
]


@pytest.mark.parametrize("applet,args,stdin,kept", FILL_RUNS, ids=lambda v: v if isinstance(v, str) else None)
def test_every_fill_level_changes_all_or_nothing(private_etc_factory, link_dir, korvane_path,
                                                 applet, args, stdin, kept):
    ns = private_etc_factory(etc_size="8m")
    a = Accounts(ns, link_dir, korvane_path)
    filler = ns.path("/etc/filler")

    def reset():
        filler.unlink(missing_ok=True)
        a.write(**FILL_BASE)
        for name in FILES:  # no old backups: removing one would make room
            ns.path(f"/etc/{name}-").unlink(missing_ok=True)
        return a.snapshot(), {name: os.stat(ns.path(f"/etc/{name}")).st_ino for name in kept}

    def inodes():
        return {name: os.stat(ns.path(f"/etc/{name}")).st_ino for name in kept}

    before, ino = reset()
    r = a.run(applet, *args, stdin=stdin)
    assert r.status == 0, r.err
    done = a.snapshot()
    assert done != before and inodes() == ino
    statuses = set()
    for pages in range(24):
        before, ino = reset()
        fill_filesystem(filler)
        os.truncate(filler, max(0, os.stat(filler).st_size - pages * 4096))
        r = a.run(applet, *args, stdin=stdin)
        statuses.add(r.status)
        assert a.leftovers() == [], pages
        assert inodes() == ino, pages
        if r.status == 0:
            assert a.snapshot() == done, pages
            continue
        assert r.status == 1 and "No space left on device" in r.err, (pages, r.err)
        assert a.snapshot() == before, pages
        # with room again the same command does the whole change
        filler.unlink()
        r = a.run(applet, *args, stdin=stdin)
        assert r.status == 0, (pages, r.err)
        assert a.snapshot() == done, pages
    assert statuses == {0, 1}, "the fill levels tried never reached both outcomes"


def test_deluser_finishes_what_a_killed_run_left(accounts):
    accounts.write(**FILL_BASE)
    before = accounts.snapshot()
    assert accounts.run("deluser", "bob").status == 0
    done = accounts.snapshot()
    # a kill between two of the renames, which go in this order
    order = ["gshadow", "group", "shadow"]
    for count in range(1, len(order) + 1):
        for name in FILES:
            accounts.ns.path(f"/etc/{name}").write_bytes(
                done[name] if name in order[:count] else before[name])
        r = accounts.run("deluser", "bob")
        assert (r.status, r.err) == (0, ""), count
        assert accounts.snapshot() == done, count
    accounts.assert_clean()


# (applet, arguments, name, files that hold the name once the run is done)
KILLED_RUNS = [
    ("deluser", ["bob"], "bob", ()),
    ("delgroup", ["staff"], "staff", ()),
    ("addgroup", ["newg"], "newg", ("group", "gshadow")),
    ("adduser", ["-D", "alice"], "alice", FILES),
]


@pytest.mark.parametrize("when", [1, 2, 3, 4])
@pytest.mark.parametrize("applet,args,name,holding", KILLED_RUNS, ids=[r[0] for r in KILLED_RUNS])
def test_a_run_killed_at_any_rename_is_finished_by_running_it_again(accounts, applet, args, name, holding, when):
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    accounts.append(group="staff:x:50:bob\n", gshadow="staff:!::bob\n")
    # (a sanitizer's leak check cannot run under strace)
    env = {**accounts.env(), **{k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}}
    first = accounts.ns.run("strace", "-f", "-o", "/dev/null", "-e", f"inject=rename:signal=KILL:when={when}",
                            accounts.link_dir / applet, *args, env=env)
    if first.status != 0:  # killed, or its addgroup was: the run again finishes the work
        r = accounts.run(applet, *args)
        assert (r.status, r.err) == (0, "")
    assert {f for f in FILES if accounts.entry(f, name) is not None} == set(holding)
    if applet == "deluser":
        assert (accounts.entry("group", "staff"), accounts.entry("gshadow", "staff")) == ("staff:x:50:", "staff:!::")
    assert accounts.ns.run("grpck", "-r").status == 0
