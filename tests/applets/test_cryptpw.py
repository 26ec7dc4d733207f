"""cryptpw and mkpasswd against the distribution's libcrypt and openssl passwd.

libcrypt refuses SHA-crypt rounds below 1000 where these applets raise them to 1000: there
openssl passwd, which agrees, is the peer. Where neither peer takes the setting ('rounds=x',
'rounds=1000' without its '$', DES salts outside the alphabet), the expected values are the
applets' own rules: the text up to the next '$' is salt, and characters outside the alphabet
count as '.'.
"""
import os
import re
import select
import subprocess
import termios
import time
import warnings

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

KEYS = ["", "1", "8chars!!", "9chars!!!", "x" * 100, "\u00e9t\u00e9 \u00fc"]
ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def openssl(flag, salt, key):
    r = subprocess.run(["openssl", "passwd", flag, "-salt", salt, "-stdin"], input=key + "\n",
                       capture_output=True, text=True)
    return r.stdout.strip()


def raised_rounds(flag, salt):
    """openssl for rounds below 1000; it takes no empty key, where libcrypt with the raised
    rounds gives the same value."""
    rest = salt.split("$", 1)[1]
    return lambda k: openssl(flag, salt, k) if k else crypt.crypt(k, f"${flag[1]}$rounds=1000${rest}")


# (method, given salt, reference: callable(key) -> expected hash)
SETTINGS = [
    ("des", "ab", lambda k: crypt.crypt(k, "ab")),
    ("des", "a", lambda k: crypt.crypt(k, "aa")),
    ("des", "", lambda k: crypt.crypt(k, "..")),
    ("des", "!!", lambda k: "!!" + crypt.crypt(k, "..")[2:]),
    ("md5", "", lambda k: crypt.crypt(k, "$1$")),
    ("md5", "abcdefgh", lambda k: crypt.crypt(k, "$1$abcdefgh")),
    ("md5", "abcdefghij", lambda k: crypt.crypt(k, "$1$abcdefgh")),
    ("sha256", "saltsalt", lambda k: crypt.crypt(k, "$5$saltsalt")),
    ("sha512", "saltsalt", lambda k: crypt.crypt(k, "$6$saltsalt")),
    ("sha256", "rounds=1$salt", raised_rounds("-5", "rounds=1$salt")),
    ("sha256", "rounds=10$salt", raised_rounds("-5", "rounds=10$salt")),
    ("sha512", "rounds=999$salt", raised_rounds("-6", "rounds=999$salt")),
    ("sha256", "rounds=1000$salt", lambda k: crypt.crypt(k, "$5$rounds=1000$salt")),
    ("sha512", "rounds=1001$salt", lambda k: crypt.crypt(k, "$6$rounds=1001$salt")),
    ("sha256", "rounds=5000$salt", lambda k: crypt.crypt(k, "$5$rounds=5000$salt")),
    ("sha256", "0123456789abcdef", lambda k: crypt.crypt(k, "$5$0123456789abcdef")),
    ("sha512", "0123456789abcdefghij", lambda k: crypt.crypt(k, "$6$0123456789abcdef")),
]


@pytest.mark.parametrize("method, salt, reference", SETTINGS,
                         ids=[f"{m}-{s or 'empty'}" for m, s, _ in SETTINGS])
def test_hashes_match_libcrypt_and_openssl(run, method, salt, reference):
    for key in KEYS:
        expected = reference(key)
        assert expected and not expected.startswith("*"), (method, salt, key)
        for name in ("cryptpw", "mkpasswd"):
            r = run(name, "-m", method, "-S", salt, key)
            assert (r.status, r.out, r.err) == (0, expected + "\n", ""), (name, method, salt, key)


def test_openssl_agrees_on_md5_and_sha(run):
    for key in ["pw", "x" * 100]:
        assert run("cryptpw", "-m", "md5", "-S", "abcdefgh", key).out.strip() == openssl("-1", "abcdefgh", key)
        assert run("cryptpw", "-m", "sha256", "-S", "abc", key).out.strip() == openssl("-5", "abc", key)
        assert run("cryptpw", "-m", "sha512", "-S", "abc", key).out.strip() == openssl("-6", "abc", key)


def test_settings_no_peer_takes(run):
    r = run("cryptpw", "-m", "sha256", "-S", "rounds=x$salt", "pw")
    assert re.fullmatch(r"\$5\$rounds=x\$[./0-9A-Za-z]{43}\n", r.out)
    no_dollar = run("cryptpw", "-m", "sha256", "-S", "rounds=1000", "pw").out
    assert re.fullmatch(r"\$5\$rounds=1000\$[./0-9A-Za-z]{43}\n", no_dollar)
    assert no_dollar != run("cryptpw", "-m", "sha256", "-S", "rounds=1000$", "pw").out


@pytest.mark.parametrize("method, prefix, salt_length, total", [
    ("des", "", 2, 13), ("md5", "$1$", 8, 34), ("sha256", "$5$", 16, 63), ("sha512", "$6$", 16, 106),
])
def test_random_salts(run, method, prefix, salt_length, total):
    seen = set()
    for _ in range(3):
        h = run("mkpasswd", "-m", method, "secret").out.strip()
        assert len(h) == total and h.startswith(prefix)
        salt = h[len(prefix):len(prefix) + salt_length]
        assert all(c in ALPHABET for c in salt)
        assert crypt.crypt("secret", h) == h
        seen.add(h)
    assert len(seen) == 3
    # The default method is DES.
    assert len(run("cryptpw", "secret").out.strip()) == 13


def test_password_sources(run, link_dir, tmp_path):
    expected = crypt.crypt("from stdin", "ab") + "\n"
    assert run("cryptpw", "-S", "ab", stdin=b"from stdin\nsecond line\n").out == expected
    assert run("mkpasswd", "-s", "-S", "ab", stdin=b"from stdin\n").out == expected
    assert run("cryptpw", "from stdin", "ab").out == expected          # second operand as salt
    assert run("cryptpw", "-S", "ab", "from stdin", "zz").out == expected  # -S wins
    (tmp_path / "pw").write_text("from stdin\n")
    for args in (["-P", "7", "-S", "ab"], ["--password-fd=7", "--salt=ab", "--method=des", "--stdin"]):
        # The shell opens descriptor 7 for the applet; standard input is empty.
        r = subprocess.run(["sh", "-c", 'exec "$0" "$@" 7<pw </dev/null', link_dir / "cryptpw", *args],
                           capture_output=True, text=True, cwd=tmp_path)
        assert (r.returncode, r.stdout) == (0, expected), args
    r = run("mkpasswd", "--method", "sha512", "--salt", "abc", "pw")
    assert r.out == crypt.crypt("pw", "$6$abc") + "\n"
    r = run("cryptpw", "-S", "ab")
    assert (r.status, r.out, r.err) == (1, "", "cryptpw: no password\n")
    r = run("cryptpw", "a", "b", "c")
    assert r.status == 1 and "Usage" in r.err
    r = run("cryptpw", "-P", "x", "pw")
    assert r.status == 1


def typing(text, prompt):
    """An interact function for run_on_pty: waits for the prompt (when one is expected) and for
    echo to go off, then types; records in seen["echo_off"] what the terminal said."""
    seen = {"echo_off": None}

    def interact(master):
        out = b""
        if prompt:
            while prompt not in out:
                ready, _, _ = select.select([master], [], [], 30)
                assert ready, f"no prompt: {out!r}"
                out += os.read(master, 4096)
            # The prompt comes before echo is turned off; wait for the terminal to follow.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                seen["echo_off"] = not termios.tcgetattr(master)[3] & termios.ECHO
                if seen["echo_off"]:
                    break
                select.select([], [], [], 0.01)
        os.write(master, text)
        return out
    return interact, seen


def test_mkpasswd_prompts_on_a_terminal(run_on_pty):
    interact, seen = typing(b"hidden\n", b"Password: ")
    r = run_on_pty("mkpasswd", "-m", "sha256", interact=interact)
    assert r.status == 0
    assert seen["echo_off"] is True
    assert r.out_bytes.startswith(b"Password: ")
    assert b"hidden" not in r.out_bytes
    h = r.out.split("\r\n")[1]
    assert crypt.crypt("hidden", h) == h


def test_cryptpw_reads_a_line_on_a_terminal(run_on_pty):
    interact, _ = typing(b"typed\n", None)
    r = run_on_pty("cryptpw", interact=interact)
    assert r.status == 0
    assert b"Password" not in r.out_bytes
    h = r.out.split("\r\n")[1]
    assert crypt.crypt("typed", h) == h


MD5_SALTS = ["", "a", "abcdefgh"]


def test_md5_key_lengths_across_block_edges(run):
    """Every key length where a round's text crosses the one-block limit (55/56 bytes),
    a block edge, or outgrows the round buffer (over 256 bytes)."""
    lengths = list(range(0, 72)) + list(range(110, 125)) + [200]
    for n in lengths:
        key = "".join(chr(0x30 + (n * 7 + i) % 75) for i in range(n))  # no leading "-"
        for salt in MD5_SALTS:
            expected = crypt.crypt(key, "$1$" + salt)
            r = run("cryptpw", "-m", "md5", "-S", salt, key)
            assert (r.status, r.out) == (0, expected + "\n"), (n, salt, key)
