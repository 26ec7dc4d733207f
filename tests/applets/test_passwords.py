"""chpasswd and passwd on a private copy of /etc: the hashes they store (checked by the
distribution's libcrypt), the dialogue of a change by root and by the user through a
set-user-id copy, the lock actions, and refusals that leave the files as they were."""
import os
import shutil
import time
import warnings

import pytest

from test_accounts import BASE, Accounts, accounts, fill_filesystem, hold_account_lock, today  # noqa: F401

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

NOSHADOW = "carol:x:1001:1001::/home/carol:/bin/sh\n"  # an account without a shadow line


def field(accounts, file, name, index=1):
    return accounts.entry(file, name).split(":")[index]


def assert_hash_of(stored, password, prefix, salt_length):
    assert crypt.crypt(password, stored) == stored
    if prefix:
        assert stored.startswith(prefix) and len(stored.split("$")[2]) == salt_length
    else:
        assert len(stored) == 13 and not stored.startswith("$")


# ---- chpasswd ----

# (options, input, name, file holding the hash, prefix, salt length)
CHPASSWD = [
    ([], "bob:pw1\n", "bob", "shadow", "$6$", 16),               # SHA-512 by default
    (["-m"], "bob:pw1\n", "bob", "shadow", "$1$", 8),
    (["--md5"], "bob:two:colons\n", "bob", "shadow", "$1$", 8),   # only the first ':' splits
    ([], "bob:\n", "bob", "shadow", "$6$", 16),                  # an empty password is hashed
    (["-m"], "carol:pw3\n", "carol", "passwd", "$1$", 8),         # no shadow entry
]


@pytest.mark.parametrize("args,text,name,file,prefix,salt", CHPASSWD)
def test_chpasswd_stores_a_hash(accounts, args, text, name, file, prefix, salt):
    if name == "carol":
        accounts.write(passwd=BASE["passwd"] + NOSHADOW, group=BASE["group"] + "carol:x:1001:\n")
    r = accounts.run("chpasswd", *args, stdin=text)
    assert (r.status, r.out, r.err) == (0, f"Password for '{name}' changed\n", "")
    password = text.rstrip("\n").split(":", 1)[1]
    assert_hash_of(field(accounts, file, name), password, prefix, salt)
    if file == "shadow":
        assert field(accounts, "passwd", name) == "x"
        assert field(accounts, "shadow", name, 2) == today()
        accounts.assert_clean()
    else:
        assert accounts.entry("shadow", name) is None
        assert accounts.leftovers() == []


def test_chpasswd_many_lines_and_encrypted(accounts):
    accounts.write(passwd=BASE["passwd"] + NOSHADOW, group=BASE["group"] + "carol:x:1001:\n")
    given = crypt.crypt("pw9", "$6$saltsalt")
    r = accounts.run("chpasswd", "-e", stdin=f"bob:{given}\nroot:\ncarol:{given}\n")
    assert (r.status, r.err) == (0, "")
    assert r.out == "".join(f"Password for '{n}' changed\n" for n in ("bob", "root", "carol"))
    assert field(accounts, "shadow", "bob") == given
    assert field(accounts, "shadow", "root") == ""      # -e stores an empty field as it is
    assert field(accounts, "passwd", "carol") == given
    assert accounts.leftovers() == []


# (options, input, message): status 1 and the four files as they were
CHPASSWD_REFUSALS = [
    ([], "bob\n", "chpasswd: missing new password\n"),
    ([], "ghost:pw\n", "chpasswd: unknown user ghost\n"),
    (["-e"], "bob:x:0:0::/:/bin/sh\n", "chpasswd: invalid character in 'x:0:0::/:/bin/sh'\n"),
    (["-e"], "bob:ab\x01cd\n", "chpasswd: invalid character in 'ab?cd'\n"),
]


@pytest.mark.parametrize("args,text,message", CHPASSWD_REFUSALS)
def test_chpasswd_refusals_change_nothing(accounts, args, text, message):
    before = accounts.snapshot()
    r = accounts.run("chpasswd", *args, stdin=text)
    assert (r.status, r.err) == (1, message)
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


def test_chpasswd_many_lines_in_one_rewrite(accounts):
    users = [f"u{i:04}" for i in range(2000)]
    accounts.write(passwd=BASE["passwd"] + "".join(f"{u}:x:{5000 + i}:65534::/:/bin/sh\n"
                                                   for i, u in enumerate(users)),
                   shadow=BASE["shadow"] + "".join(f"{u}:old:19000:0:99999:7:::\n" for u in users))
    passwd_ino = os.stat(accounts.ns.path("/etc/passwd")).st_ino
    # every other account changed; bob twice, the last line of a name wins
    lines = [f"{u}:$1$s${u}" for u in users[::2]] + ["bob:first", "bob:second"]
    r = accounts.run("chpasswd", "-e", stdin="".join(line + "\n" for line in lines))
    assert (r.status, r.err) == (0, "")
    assert r.out == "".join(f"Password for '{line.split(':')[0]}' changed\n" for line in lines)
    for i, u in enumerate(users):
        assert accounts.entry("shadow", u) == (f"{u}:$1$s${u}:{today()}:0:99999:7:::" if i % 2 == 0
                                               else f"{u}:old:19000:0:99999:7:::")
    assert field(accounts, "shadow", "bob") == "second"
    # every passwd field was "x" already: that file is not rewritten
    assert os.stat(accounts.ns.path("/etc/passwd")).st_ino == passwd_ino
    accounts.assert_clean()


# (input): a bad line anywhere stops chpasswd before it changes anything
CHPASSWD_BAD_LATER = [
    "root:pw1\nbob:pw2\nghost:pw3\n",
    "root:pw1\nbob:pw2\nnocolon\n",
    "root:pw1\nbob:" + "p" * 9000 + "\n",
]


@pytest.mark.parametrize("text", CHPASSWD_BAD_LATER, ids=["unknown", "no-colon", "too-long"])
def test_chpasswd_a_bad_later_line_changes_nothing(accounts, text):
    before = accounts.snapshot()
    r = accounts.run("chpasswd", stdin=text)
    assert r.status == 1 and r.out == "", r.err
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


def test_chpasswd_refuses_a_long_line_without_waiting_for_the_lock(accounts):
    before = accounts.snapshot()
    fd = hold_account_lock(accounts)
    try:
        # with the lock taken it would wait 15 s and then fail with "can't lock"
        r = accounts.run("chpasswd", stdin=b"bob:" + b"p" * (1 << 20) + b"\n", timeout=30)
    finally:
        os.close(fd)
    assert (r.status, r.err) == (1, "chpasswd: line 1: line too long\n")
    assert accounts.snapshot() == before


def test_chpasswd_takes_the_longest_line_allowed(accounts):
    password = "p" * (8190 - len("bob:"))
    r = accounts.run("chpasswd", stdin=f"bob:{password}\n")
    assert (r.status, r.err) == (0, "")
    assert hash_matches(accounts, password, field(accounts, "shadow", "bob"))


def test_chpasswd_options_exclude_each_other_and_need_root(accounts):
    before = accounts.snapshot()
    r = accounts.run("chpasswd", "-e", "-m", stdin="bob:pw\n")
    assert r.status == 1 and "Usage:" in r.err
    r = accounts.run("chpasswd", stdin="bob:pw\n", user=True)
    assert (r.status, r.err) == (1, "chpasswd: permission denied (are you root?)\n")
    assert accounts.snapshot() == before


# ---- passwd by root ----

# (arguments, shadow field of bob before, after (None: refused), message)
LOCKS = [
    (["-l", "bob"], "$1$abcdefgh$xyz", "!$1$abcdefgh$xyz", ""),
    (["-l", "bob"], "!$1$abcdefgh$xyz", None, "passwd: password for bob is already locked\n"),
    (["-u", "bob"], "!$1$abcdefgh$xyz", "$1$abcdefgh$xyz", ""),
    (["-u", "bob"], "$1$abcdefgh$xyz", None, "passwd: password for bob is already unlocked\n"),
    (["-u", "bob"], "!", None, "passwd: unlocking the password of bob would leave it empty\n"),
    (["-d", "bob"], "$1$abcdefgh$xyz", "", ""),
    (["-l", "ghost"], "x", None, "passwd: unknown user ghost\n"),
]


@pytest.mark.parametrize("args,old,new,message", LOCKS)
def test_passwd_lock_unlock_delete(accounts, args, old, new, message):
    accounts.write(shadow=BASE["shadow"].replace("bob:!:", f"bob:{old}:"))
    before = accounts.snapshot()
    r = accounts.run("passwd", *args)
    assert r.err == message
    if new is None:
        assert r.status == 1
        assert accounts.snapshot() == before
    else:
        assert (r.status, r.out) == (0, "Password for bob changed by root\n")
        assert field(accounts, "shadow", "bob") == new
        assert field(accounts, "shadow", "bob", 2) == today()
        assert field(accounts, "passwd", "bob") == "x"
        accounts.assert_clean()


# Shadow lines the readers cannot parse: the real hash is in them.
UNREADABLE = {
    "crlf": "bob:$1$abcdefgh$xyz:19000:0:99999:7:::\r",
    "bad-age": "bob:$1$abcdefgh$xyz:19000:x:99999:7:::",
    "huge-day": "bob:$1$abcdefgh$xyz:99999999999:0:99999:7:::",
}


@pytest.mark.parametrize("kind", UNREADABLE)
@pytest.mark.parametrize("args", [["-l"], ["-u"], ["-d"]], ids=["lock", "unlock", "delete"])
def test_passwd_never_rewrites_an_unreadable_shadow_line(accounts, kind, args):
    line = UNREADABLE[kind]
    accounts.write(shadow=BASE["shadow"].replace("bob:!:19000:0:99999:7:::", line))
    before = accounts.snapshot()
    r = accounts.run("passwd", *args, "bob")
    assert (r.status, r.out) == (1, "")
    assert r.err == "passwd: /etc/shadow: line 3: can't read the entry of 'bob', nothing changed\n"
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


@pytest.mark.parametrize("kind", UNREADABLE)
@pytest.mark.parametrize("args", [[], ["-e"]], ids=["plain", "encrypted"])
def test_chpasswd_never_rewrites_an_unreadable_shadow_line(accounts, kind, args):
    line = UNREADABLE[kind]
    accounts.write(shadow=BASE["shadow"].replace("bob:!:19000:0:99999:7:::", line))
    before = accounts.snapshot()
    r = accounts.run("chpasswd", *args, stdin="bob:NEWHASH\n")
    assert (r.status, r.out) == (1, "")
    assert r.err == "chpasswd: /etc/shadow: line 3: can't read the entry of 'bob', nothing changed\n"
    assert accounts.snapshot() == before
    assert accounts.leftovers() == []


def hash_matches(accounts, password, stored):
    """The distribution's libcrypt takes at most 512 characters; cryptpw checks longer ones."""
    if len(password) <= 512:
        return crypt.crypt(password, stored) == stored
    setting = stored[:stored.rindex("$")]
    return accounts.run("cryptpw", "-m", "sha512", password, setting[3:]).out == stored + "\n"


# (password typed twice on standard input): stored whole
LONG_PASSWORDS = [127, 128, 300, 4096]


@pytest.mark.parametrize("length", LONG_PASSWORDS)
def test_passwd_stores_a_long_password_whole(accounts, length):
    password = "".join(chr(ord("a") + i % 26) for i in range(length))
    r = accounts.run("passwd", "bob", stdin=f"{password}\n{password}\n")
    assert (r.status, r.err) == (0, "")
    stored = field(accounts, "shadow", "bob")
    assert hash_matches(accounts, password, stored)
    if length > 127:
        assert not hash_matches(accounts, password[:127], stored)


def test_passwd_refuses_a_password_longer_than_it_takes(accounts):
    before = accounts.snapshot()
    password = "p" * 4097
    r = accounts.run("passwd", "bob", stdin=f"{password}\n{password}\n")
    assert r.status == 1
    assert r.err == ("passwd: password longer than 4096 characters\n"
                     "passwd: password for bob is unchanged\n")
    assert accounts.snapshot() == before


def test_passwd_lock_without_shadow_entry(accounts):
    accounts.write(passwd=BASE["passwd"] + NOSHADOW, group=BASE["group"] + "carol:x:1001:\n")
    r = accounts.run("passwd", "-l", "carol")
    assert (r.status, r.err) == (0, "")
    assert field(accounts, "passwd", "carol") == "!x"
    assert accounts.entry("shadow", "carol") is None


@pytest.mark.parametrize("args,prefix,salt", [([], "$6$", 16), (["-a", "des"], "", 2), (["-a", "md5"], "$1$", 8),
                                              (["-a", "sha512"], "$6$", 16)])
def test_passwd_change_by_root(accounts, args, prefix, salt):
    r = accounts.run("passwd", *args, "bob", stdin="Zq7.wpXk\nZq7.wpXk\n")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("Changing password for bob\nNew password: \nRetype password: \n"
                     "Password for bob changed by root\n")
    assert_hash_of(field(accounts, "shadow", "bob"), "Zq7.wpXk", prefix, salt)
    accounts.assert_clean()


def test_passwd_root_is_warned_of_a_weak_password_and_goes_on(accounts):
    r = accounts.run("passwd", "bob", stdin="bob\nbob\n")
    assert r.status == 0
    assert "Bad password: too short\n" in r.out
    assert_hash_of(field(accounts, "shadow", "bob"), "bob", "$6$", 16)


def test_passwd_option_rules(accounts):
    before = accounts.snapshot()
    for args in (["-l"], ["-d"]):
        r = accounts.run("passwd", *args)
        assert r.status == 1 and "Usage:" in r.err
    assert accounts.snapshot() == before


# ---- passwd by the user, through a set-user-id copy ----

OLD = "Old.pass9"


@pytest.fixture
def user_accounts(accounts, suid_korvane):
    accounts.write(shadow=BASE["shadow"].replace("nobody:*:", f"nobody:{crypt.crypt(OLD, '$1$olderslt')}:"))
    return accounts


def passwd_as_nobody(accounts, copy, *args, stdin=""):
    return accounts.ns.run(copy, "passwd", *args, user=True, stdin=stdin)


def test_passwd_change_by_the_user(user_accounts, suid_korvane):
    new = "Fresh.9pw"
    r = passwd_as_nobody(user_accounts, suid_korvane, stdin=f"{OLD}\n{new}\n{new}\n")
    assert (r.status, r.err) == (0, "")
    assert r.out == ("Changing password for nobody\nOld password: \nNew password: \n"
                     "Retype password: \nPassword for nobody changed by nobody\n")
    assert_hash_of(field(user_accounts, "shadow", "nobody"), new, "$6$", 16)
    st = os.stat(user_accounts.ns.path("/etc/shadow"))
    assert (st.st_uid, st.st_mode & 0o777) == (0, 0o640)
    user_accounts.assert_clean()


# (what the user types, what stdout ends with, stderr)
USER_FAILURES = [
    (f"{OLD}\nab1\n", "Bad password: too short\n", "passwd: password for nobody is unchanged\n"),
    (f"{OLD}\nnobodyX12\n", "Bad password: similar to username\n",
     "passwd: password for nobody is unchanged\n"),
    (f"{OLD}\nFresh.9pw\nFresh.9pX\n", "Passwords don't match\n",
     "passwd: password for nobody is unchanged\n"),
]


@pytest.mark.parametrize("typed,out_end,err", USER_FAILURES)
def test_passwd_user_failures_change_nothing(user_accounts, suid_korvane, typed, out_end, err):
    before = user_accounts.snapshot()
    r = passwd_as_nobody(user_accounts, suid_korvane, stdin=typed)
    assert (r.status, r.err) == (1, err)
    assert r.out.endswith(out_end)
    assert user_accounts.snapshot() == before


def test_passwd_wrong_old_password_costs_three_seconds(user_accounts, suid_korvane):
    before = user_accounts.snapshot()
    start = time.monotonic()
    r = passwd_as_nobody(user_accounts, suid_korvane, stdin="wrong\nFresh.9pw\nFresh.9pw\n")
    assert time.monotonic() - start >= 3
    assert (r.status, r.err) == (1, "passwd: password for nobody is unchanged\n")
    assert r.out.endswith("Incorrect password\n")
    assert user_accounts.snapshot() == before


# (arguments, shadow field of nobody, message)
USER_REFUSALS = [
    (["bob"], None, "passwd: nobody can't change password for bob\n"),
    ([], "!locked", "passwd: can't change locked password for nobody\n"),
]


@pytest.mark.parametrize("args,shadow_field,message", USER_REFUSALS)
def test_passwd_user_refusals(user_accounts, suid_korvane, args, shadow_field, message):
    if shadow_field:
        user_accounts.write(shadow=BASE["shadow"].replace("nobody:*:", f"nobody:{shadow_field}:"))
    before = user_accounts.snapshot()
    r = passwd_as_nobody(user_accounts, suid_korvane, *args, stdin="x\nx\nx\n")
    assert (r.status, r.err) == (1, message)
    assert user_accounts.snapshot() == before
    r = passwd_as_nobody(user_accounts, suid_korvane, "-l", "nobody")
    assert r.status == 1 and "Usage:" in r.err


def test_passwd_without_the_set_user_id_bit(user_accounts, suid_korvane, open_tmp_path):
    plain = open_tmp_path / "korvane-plain"
    shutil.copy(suid_korvane, plain)
    os.chmod(plain, 0o755)
    before = user_accounts.snapshot()
    r = passwd_as_nobody(user_accounts, plain, stdin=f"{OLD}\nFresh.9pw\nFresh.9pw\n")
    assert (r.status, r.err) == (1, "passwd: must be suid to work properly\n")
    assert user_accounts.snapshot() == before


# ---- full /etc ----

def test_full_etc_chpasswd_and_passwd_change_nothing(private_etc_factory, link_dir, korvane_path):
    ns = private_etc_factory(etc_size="8m")
    a = Accounts(ns, link_dir, korvane_path)
    a.write(shadow=BASE["shadow"] + "".join(f"filler{i}:!:19000:0:99999:7:::\n" for i in range(300)))
    for name in ("passwd", "shadow", "group", "gshadow"):
        ns.path(f"/etc/{name}-").unlink(missing_ok=True)
    before = a.snapshot()
    fill_filesystem(ns.path("/etc/filler"))
    for applet, args, text in [("chpasswd", [], "bob:pw\n"), ("chpasswd", ["-m"], "root:pw\n"),
                               ("passwd", ["-l", "root"], ""), ("passwd", ["-d", "root"], ""),
                               ("passwd", ["bob"], "Zq7.wpXk\nZq7.wpXk\n")]:
        r = a.run(applet, *args, stdin=text)
        assert r.status == 1, (applet, args, r.err)
        assert "No space left on device" in r.err, (applet, r.err)
        assert a.snapshot() == before, (applet, args)
        assert a.leftovers() == []
