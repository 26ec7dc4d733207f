"""The account tools against hostile names, failing helpers, leftover copies and kill -9, in a
chroot of the test's own: "/home/.." there is the chroot's root, never the machine's."""
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import time

import pytest

from kvtest import has_interpreter, run_process
from test_accounts import BASE, FILES

CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"
UNSHARE = shutil.which("unshare") or "/usr/bin/unshare"
MOUNT = shutil.which("mount") or "/usr/bin/mount"
TOOLS = ("adduser", "addgroup", "deluser", "delgroup", "chpasswd", "passwd", "sh", "cat", "true", "kill")


class Chroot:
    def __init__(self, root, korvane):
        self.root = root
        (root / "bin").mkdir(parents=True)
        shutil.copy(korvane, root / "bin" / "korvane")
        self.sanitized = has_interpreter(korvane)
        if self.sanitized:  # its libraries go in too
            out = subprocess.run(["ldd", str(korvane)], capture_output=True, text=True).stdout
            for lib in re.findall(r"(/\S+)", out):
                (root / lib.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(lib, root / lib.lstrip("/"))
        for name in TOOLS:
            (root / "bin" / name).symlink_to("korvane")
        for d in ("etc", "home", "root", "tmp", "proc"):
            (root / d).mkdir()
            (root / d).chmod(0o755)
        for name, text in BASE.items():
            (root / "etc" / name).write_text(text)
            (root / "etc" / name).chmod(0o640 if "shadow" in name else 0o644)
        (root / "home" / "bob").mkdir()
        (root / "usr" / "sbin").mkdir(parents=True)
        (root / "usr" / "sbin" / "nologin").symlink_to("/bin/true")  # nobody's shell, for pwck

    def argv(self, argv):
        if not self.sanitized:
            return [CHROOT, self.root, *argv]
        # The sanitizers read /proc/self: a mount namespace gives the chroot one of its own.
        return [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c",
                f'{MOUNT} -t proc proc "$0/proc" && c=$1 && shift && exec "$c" "$0" "$@"',
                self.root, CHROOT, *argv]

    def env(self, path="/bin"):
        env = {"PATH": path, "LC_ALL": "C"}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        return env

    def run(self, *argv, path="/bin", stdin=b"", timeout=30):
        return run_process(self.argv(argv), env=self.env(path), stdin=stdin, timeout=timeout)

    def popen(self, *argv):
        return subprocess.Popen(self.argv(argv), env=self.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def snapshot(self):
        return {name: (self.root / "etc" / name).read_bytes() for name in FILES}

    def owners(self):
        """Owner and mode of the directories a bad home would hand away."""
        return {d: (os.lstat(self.root / d).st_uid, os.lstat(self.root / d).st_gid,
                    os.lstat(self.root / d).st_mode) for d in (".", "home", "etc")}

    def entries(self, name):
        return [line.split(":") for line in (self.root / "etc" / name).read_text().splitlines()]

    def wait_for_writers(self):
        """Takes and drops the account lock: no writer (an orphaned addgroup) is left."""
        fd = os.open(self.root / "etc" / ".pwd.lock", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    return
                except OSError:
                    if time.monotonic() > deadline:
                        raise AssertionError("the account lock is still held after 60 s")
                    time.sleep(0.01)
        finally:
            os.close(fd)

    def check(self, killed=()):
        """pwck and grpck may report only lines that name no account or group (what a killed
        run leaves by design); every account has its shadow line and its group. An account of
        a run in killed may lack its home directory (killed after its passwd line)."""
        harmless = ("no matching password file entry in /etc/passwd",
                    "no matching group file entry in /etc/group", "delete line ",
                    "pwck: no changes", "grpck: no changes")
        harmless += tuple(f"user '{name}': directory '/home/{name}' does not exist" for name in killed)
        for checker in ("pwck", "grpck"):
            r = run_process([checker, "-r", "-R", self.root])
            bad = [line for line in r.out.splitlines() + r.err.splitlines()
                   if line and not line.startswith(harmless)]
            assert r.status in (0, 2) and bad == [], (checker, r.out, r.err)
        shadow = {e[0] for e in self.entries("shadow")}
        gids = {e[2] for e in self.entries("group")}
        gshadow = {e[0] for e in self.entries("gshadow")}
        for e in self.entries("passwd"):
            assert e[0] in shadow and e[3] in gids, e
        for e in self.entries("group"):
            assert e[0] in gshadow, e


@pytest.fixture
def chroot(tmp_path, korvane_path):
    if os.geteuid() != 0 or not os.path.exists(CHROOT):
        pytest.skip("needs root and chroot")
    return Chroot(tmp_path / "root", korvane_path)


# ---- names ----

BAD_NAMES = ["", ".", "..", "a" * 33, "a" * 5000, "-x", "a/b", "a:b", "a b", "a\tb", "a\nb",
             "a\x01b", "a\x7fb", "a,b", "#h", "#"]


@pytest.mark.parametrize("name", BAD_NAMES, ids=lambda n: repr(n) if len(n) < 40 else f"{len(n)}-chars")
@pytest.mark.parametrize("argv", [["adduser", "-D"], ["addgroup"], ["adduser", "-D", "-G"]],
                         ids=["adduser", "addgroup", "adduser-group"])
def test_bad_names_change_nothing(chroot, argv, name):
    before, owners = chroot.snapshot(), chroot.owners()
    operands = [name, "alice"] if argv[-1] == "-G" else ["--", name]
    r = chroot.run(*argv, *operands)
    shown = name.replace("\n", "?").replace("\t", "?").replace("\x01", "?").replace("\x7f", "?")
    assert (r.status, r.err) == (1, f"{argv[0]}: invalid name '{shown}'\n")
    assert chroot.snapshot() == before
    assert chroot.owners() == owners
    assert sorted(os.listdir(chroot.root / "home")) == ["bob"]


def test_a_name_of_32_characters_is_taken(chroot):
    name = "a" * 32
    r = chroot.run("adduser", "-D", name)
    assert (r.status, r.err) == (0, "")
    assert [e for e in chroot.entries("passwd") if e[0] == name][0][5] == f"/home/{name}"
    assert os.stat(chroot.root / "home" / name).st_uid == 1001
    chroot.check()


# ---- a failing addgroup ----

FAILING = [
    pytest.param("/fail:/bin", ["-D"], id="failing-addgroup"),
    pytest.param("/nonexistent", ["-D"], id="no-addgroup"),
    pytest.param("/fail:/bin", ["-D", "-G", "bob"], id="failing-addgroup-joining"),
]


@pytest.mark.parametrize("path,args", FAILING)
def test_a_failed_addgroup_fails_adduser(chroot, path, args):
    (chroot.root / "fail").mkdir()
    (chroot.root / "fail" / "addgroup").write_text("#!/bin/sh\nexit 1\n")
    (chroot.root / "fail" / "addgroup").chmod(0o755)
    before, owners = chroot.snapshot(), chroot.owners()
    r = chroot.run("/bin/adduser", *args, "alice", path=path)
    assert (r.status, r.err) == (1, "adduser: addgroup failed, user 'alice' not added\n")
    assert chroot.snapshot() == before
    assert chroot.owners() == owners
    assert sorted(os.listdir(chroot.root / "home")) == ["bob"]
    assert not [p for p in os.listdir(chroot.root / "etc") if p.endswith("+")]


# ---- leftover new copies ----

# (the tool's arguments, its standard input, the file whose copy is left over)
LEFTOVER_RUNS = [
    (["adduser", "-D", "alice"], b"", "passwd"),
    (["adduser", "-D", "alice"], b"", "shadow"),
    (["adduser", "-D", "alice"], b"", "group"),
    (["adduser", "-D", "alice"], b"", "gshadow"),
    (["addgroup", "staff"], b"", "group"),
    (["chpasswd"], b"bob:secret\n", "shadow"),
    (["passwd", "-d", "bob"], b"", "shadow"),
    (["deluser", "bob"], b"", "passwd"),
]


@pytest.mark.parametrize("argv,stdin,file", LEFTOVER_RUNS)
def test_a_leftover_copy_is_made_anew(chroot, argv, stdin, file):
    leftover = chroot.root / "etc" / f"{file}+"
    leftover.write_text("half a copy\n")
    r = chroot.run(*argv, stdin=stdin)
    assert r.status == 0, r.err
    assert not leftover.exists()
    assert "half a copy" not in (chroot.root / "etc" / file).read_text()
    chroot.check()


@pytest.mark.parametrize("kind", ["symlink", "directory", "fifo"])
def test_a_copy_that_is_no_regular_file_stays_an_error(chroot, kind):
    copy = chroot.root / "etc" / "shadow+"
    target = chroot.root / "tmp" / "target"
    target.write_text("kept\n")
    {"symlink": lambda: copy.symlink_to("/tmp/target"), "directory": copy.mkdir,
     "fifo": lambda: os.mkfifo(copy)}[kind]()
    before = chroot.snapshot()
    r = chroot.run("passwd", "-d", "bob")
    assert r.status == 1
    assert "can't create '/etc/shadow+': File exists" in r.err
    assert chroot.snapshot() == before
    assert os.path.lexists(copy) and target.read_text() == "kept\n"


# ---- kill -9 ----

def killing_addgroup(chroot):
    """An addgroup that finishes its work and then kills its caller: adduser dies between its
    group step and its user step, every time."""
    (chroot.root / "kill").mkdir()
    (chroot.root / "kill" / "addgroup").write_text(
        "#!/bin/sh\n/bin/addgroup \"$@\" || exit 1\nkill -9 $PPID\nexit 0\n")
    (chroot.root / "kill" / "addgroup").chmod(0o755)


def test_adduser_killed_after_its_group_is_finished_by_a_rerun(chroot):
    killing_addgroup(chroot)
    r = chroot.run("/bin/adduser", "-D", "alice", path="/kill:/bin")
    assert r.status == -signal.SIGKILL, r.err
    assert chroot.entries("group")[-1] == ["alice", "x", "1001", ""]
    assert "alice" not in [e[0] for e in chroot.entries("passwd")]
    chroot.check()
    # the run again takes the group it left over, with the same number as uid
    r = chroot.run("adduser", "-D", "alice")
    assert (r.status, r.err) == (0, "")
    assert [e for e in chroot.entries("passwd") if e[0] == "alice"][0][2:4] == ["1001", "1001"]
    assert [e[0] for e in chroot.entries("group")].count("alice") == 1
    assert [e[0] for e in chroot.entries("gshadow")].count("alice") == 1
    assert os.stat(chroot.root / "home" / "alice").st_uid == 1001
    chroot.check()
    # and deluser removes all of it
    r = chroot.run("deluser", "alice")
    assert (r.status, r.err) == (0, "")
    assert "alice" not in {e[0] for f in ("passwd", "shadow", "group", "gshadow") for e in chroot.entries(f)}


# (group line, extra passwd line): a group of the name that no killed run can have left
NOT_LEFT_OVER = [
    ("alice:x:1001:bob\n", ""),                                   # it has a member
    ("alice:x:1001:\n", "carol:x:1002:1001::/:/bin/sh\n"),        # someone's primary group
    ("alice:secret:1001:\n", ""),                                 # a password of its own
]


@pytest.mark.parametrize("group,user", NOT_LEFT_OVER)
def test_adduser_keeps_refusing_a_group_in_use(chroot, group, user):
    with open(chroot.root / "etc" / "group", "a") as f:
        f.write(group)
    with open(chroot.root / "etc" / "passwd", "a") as f:
        f.write(user)
    before = chroot.snapshot()
    r = chroot.run("adduser", "-D", "alice")
    assert (r.status, r.err) == (1, "adduser: group 'alice' in use\n")
    assert chroot.snapshot() == before


def test_kill_storm_leaves_only_harmless_entries(chroot):
    rng = random.Random(31)
    for rnd in range(50):
        procs = [chroot.popen("adduser", "-D", f"u{rnd}x{i}") for i in range(20)]
        victims = procs[::2]
        rng.shuffle(victims)
        for p in victims:
            time.sleep(rng.uniform(0, 0.004))
            p.send_signal(signal.SIGKILL)
        for p in procs:
            p.wait(timeout=120)
    chroot.wait_for_writers()
    # a later run clears whatever copy a killed rewrite left
    r = chroot.run("adduser", "-D", "last")
    assert (r.status, r.err) == (0, "")
    assert not [p for p in os.listdir(chroot.root / "etc") if p.endswith("+")]
    chroot.check(killed=[f"u{rnd}x{i}" for rnd in range(50) for i in range(0, 20, 2)])
    # the survivors are complete accounts
    users = {e[0]: e for e in chroot.entries("passwd")}
    for rnd in range(50):
        for i in range(1, 20, 2):
            assert f"u{rnd}x{i}" in users
