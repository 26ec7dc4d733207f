"""The account tools on what other runs leave behind: names no terminal shows safely, shadow
lines that do not parse, a full disk under the new home, a home spelled through a link, and
every half-done account a kill can leave, each built directly and finished or undone later."""
import os
import signal
import subprocess

import pytest

from kvtest import signal_at_first
from test_account_safety import Chroot, chroot  # noqa: F401  (the fixture)
from test_accounts import BASE


# ---- names ----

# Controls in every encoding, and bytes that are no UTF-8 at all.
BAD_NAME_BYTES = [b"s7\xc2\x9b", b"\xc2\x85", b"a\x9bb", b"a\xffb", b"a\xc3", b"\xe0\x80\xaf",
                  b"a\xed\xa0\x80b", b"\xc2\x80x"]


@pytest.mark.parametrize("name", BAD_NAME_BYTES, ids=repr)
@pytest.mark.parametrize("argv", [["adduser", "-D"], ["addgroup"]], ids=["adduser", "addgroup"])
def test_names_with_controls_or_no_utf8_are_refused(chroot, argv, name):
    before = chroot.snapshot()
    r = chroot.run(*argv, "--", os.fsdecode(name))
    assert r.status == 1 and r.err.startswith(f"{argv[0]}: invalid name '"), r.err
    assert not any(0x80 <= ord(c) <= 0x9f or ord(c) < 32 and c != "\n" for c in r.err), repr(r.err)
    assert chroot.snapshot() == before
    assert sorted(os.listdir(chroot.root / "home")) == ["bob"]


@pytest.mark.parametrize("name", ["j\u00f6rg", "\u5f20\u4f1f", "x\u00a0y"], ids=repr)
def test_printable_utf8_names_are_taken(chroot, name):
    r = chroot.run("adduser", "-D", name)
    assert (r.status, r.err) == (0, "")
    assert name in [e[0] for e in chroot.entries("passwd")]
    chroot.check()


# ---- chpasswd on lines it cannot read ----

BAD_SHADOW_LINES = [
    pytest.param("bob:!:19000:0:99999:7:::\r", id="crlf"),
    pytest.param("bob:!", id="two-fields"),
    pytest.param("bob:!:19000:0:99999", id="five-fields"),
]


@pytest.mark.parametrize("line", BAD_SHADOW_LINES)
def test_chpasswd_refuses_a_shadow_line_it_cannot_read(chroot, line):
    shadow = BASE["shadow"].replace("bob:!:19000:0:99999:7:::", line)
    (chroot.root / "etc" / "shadow").write_text(shadow)
    before = chroot.snapshot()
    for tool, stdin in (("chpasswd", b"root:x\nbob:secret\n"), ("passwd", b"")):
        argv = [tool] if tool == "chpasswd" else ["passwd", "-d", "bob"]
        r = chroot.run(*argv, stdin=stdin)
        assert (r.status, r.err) == (
            1, f"{tool}: /etc/shadow: line 3: can't read the entry of 'bob', nothing changed\n")
        assert chroot.snapshot() == before
    # the other accounts' lines are no obstacle
    r = chroot.run("chpasswd", stdin=b"root:secret\n")
    assert (r.status, r.err) == (0, "")
    assert chroot.entries("shadow")[0][1].startswith("$6$")


def test_chpasswd_refuses_a_passwd_line_it_cannot_read(chroot):
    passwd = BASE["passwd"] + "carol:x:1001:1001::/home/carol\n"
    (chroot.root / "etc" / "passwd").write_text(passwd)
    before = chroot.snapshot()
    r = chroot.run("chpasswd", stdin=b"carol:secret\n")
    assert (r.status, r.err) == (
        1, "chpasswd: /etc/passwd: line 4: can't read the entry of 'carol', nothing changed\n")
    assert chroot.snapshot() == before


# ---- the home directory ----

UNSHARE = "/usr/bin/unshare"


def run_with_small_home(chroot, *argv, size="48k"):
    """Runs argv in the chroot with a tmpfs of size over /home, in a mount namespace of its own."""
    script = (f'mount -t proc proc "$0/proc" && mount -t tmpfs -o size={size},mode=0755 kv "$0/home" '
              '&& exec /usr/sbin/chroot "$0" "$@"')
    return subprocess.run([UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                           str(chroot.root), *argv], env=chroot.env(), capture_output=True,
                          text=True, timeout=60)


def skeleton(chroot, profile_size):
    skel = chroot.root / "etc" / "skel"
    skel.mkdir()
    (skel / ".profile").write_bytes(b"# profile\n" * (profile_size // 10))
    (skel / ".bash_logout").write_text("clear\n")


def test_a_skeleton_that_cannot_be_copied_fails_adduser(chroot):
    skeleton(chroot, 400_000)
    r = run_with_small_home(chroot, "adduser", "-D", "alice")
    assert r.returncode == 1, r.stderr
    assert "No space left on device" in r.stderr, r.stderr
    assert r.stderr.endswith("adduser: can't copy '/etc/skel' into '/home/alice'\n"), r.stderr
    # the account stays, as after any other trouble with the home
    assert "alice" in [e[0] for e in chroot.entries("passwd")]
    chroot.check(killed=["alice"])  # the home was on the namespace's own /home


def test_a_skeleton_that_fits_is_copied(chroot):
    skeleton(chroot, 4_000)
    script = 'adduser -D alice && cat /home/alice/.bash_logout && /bin/korvane stat -c %u:%g /home/alice/.profile'
    r = run_with_small_home(chroot, "/bin/sh", "-c", script)
    assert (r.returncode, r.stderr, r.stdout) == (0, "", "clear\n1001:1001\n")


def test_no_skeleton_is_no_error(chroot):
    r = chroot.run("adduser", "-D", "alice")
    assert (r.status, r.err) == (0, "")
    assert os.listdir(chroot.root / "home" / "alice") == []


@pytest.mark.parametrize("spelling", ["/home/link", "/home/link/", "/home/link//", "/home//link/."],
                         ids=repr)
def test_a_home_through_a_link_is_never_handed_over(chroot, spelling):
    target = chroot.root / "tmp" / "target"
    target.mkdir()
    target.chmod(0o700)
    (chroot.root / "home" / "link").symlink_to("/tmp/target")
    r = chroot.run("adduser", "-D", "-h", spelling, "alice")
    assert r.status == 0
    assert r.err in (f"adduser: '{spelling}' is not a directory, left alone\n",
                     f"adduser: {spelling}: Not a directory\n"), r.err
    st = os.stat(target)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 0, 0o700)
    assert os.listdir(target) == []


@pytest.mark.parametrize("home", ["..", "/home/..", "/home/../x", "/home/x/..", "/home/x/../"])
def test_a_home_with_a_parent_component_is_refused(chroot, home):
    before = chroot.snapshot()
    r = chroot.run("adduser", "-D", "-h", home, "alice")
    assert (r.status, r.err) == (1, f"adduser: invalid home directory '{home}'\n")
    assert chroot.snapshot() == before


def test_a_home_with_a_trailing_slash_is_made(chroot):
    r = chroot.run("adduser", "-D", "-h", "/home/alice/", "alice")
    assert (r.status, r.err) == (0, "")
    st = os.stat(chroot.root / "home" / "alice")
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1001, 1001, 0o2755)


# ---- what a kill leaves, and the run that finishes it ----

CHROOT = "/usr/sbin/chroot"
SKEL = {".profile": "# profile\n", ".bash_logout": "clear\n"}
STAFF = {"group": "staff:x:1500:bob\n", "gshadow": "staff:!::bob\n"}


def with_skeleton(chroot):
    (chroot.root / "etc" / "skel").mkdir()
    for name, text in SKEL.items():
        (chroot.root / "etc" / "skel" / name).write_text(text)


def append(chroot, **lines):
    for name, text in lines.items():
        with open(chroot.root / "etc" / name, "a") as f:
            f.write(text)


def run_killed(chroot, prefix, *argv):
    """argv in the chroot under the strace prefix, which kills it at the chosen call."""
    if chroot.sanitized:
        cmd = [UNSHARE, "--mount", "--propagation", "private", "/bin/sh", "-c",
               'mount -t proc proc "$0/proc" && exec "$@"', str(chroot.root), *prefix, CHROOT,
               str(chroot.root), *argv]
    else:
        cmd = [*prefix, CHROOT, str(chroot.root), *argv]
    r = subprocess.run(cmd, env=chroot.env(), capture_output=True, text=True, timeout=60)
    chroot.wait_for_writers()  # an orphaned addgroup finishes first
    return r


def members(chroot, file, group):
    line = [e for e in chroot.entries(file) if e[0] == group]
    return line[0][3].split(",") if line and line[0][3] else []


def names(chroot, file):
    return [e[0] for e in chroot.entries(file)]


def assert_complete_user(chroot, name, uid, gid, group=None):
    e = [e for e in chroot.entries("passwd") if e[0] == name]
    assert len(e) == 1 and e[0][2:4] == [str(uid), str(gid)], e
    assert names(chroot, "shadow").count(name) == 1
    if group:
        assert name in members(chroot, "group", group) and name in members(chroot, "gshadow", group)
    home = chroot.root / "home" / name
    for path in [home, *(home / f for f in SKEL)]:
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid) == (uid, gid), path
    assert (home / ".bash_logout").read_text() == "clear\n"
    assert not [p for p in os.listdir(chroot.root / "home") if ":" in p]
    chroot.check()


def assert_gone(chroot, name, files=("passwd", "shadow", "group", "gshadow")):
    for file in files:
        assert name not in names(chroot, file), file
        assert not any(name in e[3].split(",") for e in chroot.entries(file) if len(e) > 3
                       and file in ("group", "gshadow")), file
    chroot.check()


# (the run, the call it is killed at, the files before it, the run that must finish the work, a check)
def finished_user_alice(chroot):
    assert_complete_user(chroot, "alice", 1001, 1001)


def finished_member_alice(chroot):
    assert_complete_user(chroot, "alice", 1001, 1000, group="bob")


def bob_in_nogroup(chroot):
    assert members(chroot, "group", "nogroup") == ["bob"] == members(chroot, "gshadow", "nogroup")
    chroot.check()


def staff_added(chroot):
    assert names(chroot, "group").count("staff") == 1 == names(chroot, "gshadow").count("staff")
    chroot.check()


LCHOWN = "/^lchown(32)?$"  # as 32-bit programs call it too

KILLS = [
    # addgroup USER GROUP: /etc/group, then /etc/gshadow
    (["addgroup", "bob", "nogroup"], ("rename", 2), {}, None, bob_in_nogroup),
    # addgroup GROUP: /etc/gshadow, then /etc/group
    (["addgroup", "staff"], ("rename", 2), {}, None, staff_added),
    # adduser: the home's owner, the home renamed in, shadow, passwd
    (["adduser", "-D", "alice"], (LCHOWN, 1), {}, None, finished_user_alice),
    (["adduser", "-D", "alice"], (LCHOWN, 3), {}, None, finished_user_alice),
    (["adduser", "-D", "alice"], ("renameat2", 1), {}, None, finished_user_alice),
    (["adduser", "-D", "alice"], ("rename", 1), {}, None, finished_user_alice),
    (["adduser", "-D", "alice"], ("rename", 2), {}, None, finished_user_alice),
    # adduser -G: the membership goes in with the account
    (["adduser", "-D", "-G", "bob", "alice"], (LCHOWN, 1), {}, None, finished_member_alice),
    (["adduser", "-D", "-G", "bob", "alice"], ("rename", 1), {}, None, finished_member_alice),
    (["adduser", "-D", "-G", "bob", "alice"], ("rename", 3), {}, None, finished_member_alice),
    (["adduser", "-D", "-G", "bob", "alice"], ("rename", 4), {}, None, finished_member_alice),
    (["adduser", "-D", "-G", "bob", "alice"], ("vfork", 1), {}, ["true"], finished_member_alice),
    # deluser: gshadow, group, shadow, passwd; delgroup: gshadow, group
    (["deluser", "bob"], ("rename", 2), STAFF, None, lambda c: assert_gone(c, "bob")),
    (["deluser", "bob"], ("rename", 4), STAFF, None, lambda c: assert_gone(c, "bob")),
    (["delgroup", "staff"], ("rename", 2), STAFF, None, lambda c: assert_gone(c, "staff")),
]


@pytest.mark.parametrize("argv,kill,files,rerun,check", KILLS,
                         ids=[f"{' '.join(k[0])}-{k[1][0].strip('/^?$()32')}{k[1][1]}" for k in KILLS])
def test_a_run_again_finishes_what_a_kill_left(chroot, argv, kill, files, rerun, check):
    with_skeleton(chroot)
    append(chroot, **files)
    r = run_killed(chroot, signal_at_first(kill[0], signal.SIGKILL, kill[1]), *argv)
    assert r.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL), (r.returncode, r.stderr)
    r = chroot.run(*(rerun or argv))
    assert (r.status, r.err) == (0, ""), r.err
    assert not [p for p in os.listdir(chroot.root / "etc") if p.endswith("+")]
    check(chroot)


def half_home(_, owner):
    """The home a killed adduser was filling: under its building name, or renamed in whole."""
    def build(chroot):
        home = chroot.root / "home" / ("alice:new" if owner == 0 else "alice")
        home.mkdir()
        (home / ".profile").write_text("# profile\n")  # .bash_logout not yet copied
        for path in (home, home / ".profile"):
            os.chown(path, owner, owner)
        if owner:
            (home / ".bash_logout").write_text("clear\n")
            os.chown(home / ".bash_logout", owner, owner)
    return build


LEFT_GROUP = {"group": "alice:x:1001:\n", "gshadow": "alice:!::\n"}
LEFT_SHADOW = {"shadow": "alice:!:19000:0:99999:7:::\n"}


def without(chroot, file, line):
    path = chroot.root / "etc" / file
    path.write_text(path.read_text().replace(line, ""))


# (what a killed run left: lines to add, a change of the files, the run again, the check)
LEFT_STATES = [
    pytest.param({"group": ""}, lambda c: (c.root / "etc" / "group").write_text(
        BASE["group"].replace("nogroup:x:65534:", "nogroup:x:65534:bob")),
        ["addgroup", "bob", "nogroup"], bob_in_nogroup, id="member-in-group-only"),
    pytest.param({"gshadow": "staff:!::\n"}, None, ["addgroup", "staff"], staff_added,
                 id="group-in-gshadow-only"),
    pytest.param({"group": "staff:x:1500:\n"}, None, ["delgroup", "staff"],
                 lambda c: assert_gone(c, "staff"), id="group-in-group-only"),
    pytest.param({}, lambda c: without(c, "shadow", "bob:!:19000:0:99999:7:::\n"), ["deluser", "bob"],
                 lambda c: assert_gone(c, "bob"), id="user-without-shadow-line"),
    pytest.param({"group": "staff:x:1500:bob\n", "gshadow": "staff:!::\n"}, None, ["deluser", "bob"],
                 lambda c: assert_gone(c, "bob"), id="user-left-gshadow-lists-only"),
    pytest.param({**LEFT_GROUP, **LEFT_SHADOW}, None, ["adduser", "-D", "alice"],
                 finished_user_alice, id="shadow-line-without-passwd-line"),
    pytest.param(LEFT_GROUP, half_home(None, 0), ["adduser", "-D", "alice"], finished_user_alice,
                 id="home-being-filled"),
    pytest.param({**LEFT_GROUP, **LEFT_SHADOW}, half_home(None, 1001), ["adduser", "-D", "alice"],
                 finished_user_alice, id="home-renamed-in"),
    pytest.param({**LEFT_SHADOW}, lambda c: [(c.root / "etc" / f).write_text(
        BASE[f].replace("bob:x:1000:", "bob:x:1000:alice").replace("bob:!::", "bob:!::alice"))
        for f in ("group", "gshadow")], ["adduser", "-D", "-G", "bob", "alice"],
        finished_member_alice, id="membership-without-account"),
]


@pytest.mark.parametrize("lines,change,rerun,check", LEFT_STATES)
def test_every_state_a_kill_leaves_is_finished_by_a_run_again(chroot, lines, change, rerun, check):
    with_skeleton(chroot)
    append(chroot, **lines)
    if change:
        change(chroot)
    r = chroot.run(*rerun)
    assert (r.status, r.err) == (0, ""), r.err
    check(chroot)
