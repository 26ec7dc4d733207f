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
