"""cat, catv, tr, wc, rev, dos2unix/unix2dos, yes, seq, basename and dirname.

Against coreutils, util-linux rev and the dos2unix package under LC_ALL=C. Where these applets
differ on purpose, the tests check our own values instead:
- catv is not cat -v: without options control bytes show as ^X and bytes above 127 as M- plus the
  form of the low seven bits, so 0x89 is "M-" and a tab and 0x8a is "M-" and a newline (with -e
  "M-$" and a newline); -t shows tabs, also those after M-, as ^I; -v passes bytes 127 and above
  and other control bytes through unchanged.
- tr: a backward range such as z-a is empty instead of an error.
- wc: every count is "%9llu", one blank apart, except a lone count of one file ("%llu").
- dos2unix drops lone carriage returns too, and converts the file a symbolic link points to,
  keeping the link.
- dirname takes exactly one operand.
- seq with an increment of 0 prints for ever; texts: the usage text for a bad number.
"""
import os
import shutil
import subprocess

import pytest

from textpeer import CORPUS, peer

CAT_CASES = [[], ["-u"], ["-"]]


@pytest.mark.parametrize("opts", CAT_CASES)
@pytest.mark.parametrize("name", sorted(CORPUS))
def test_cat_copies_like_coreutils(run, opts, name):
    mine = run("cat", *opts, stdin=CORPUS[name])
    assert (mine.status, mine.out_bytes, mine.err) == (0, CORPUS[name], "")


def test_cat_operands_missing_file_and_dash(run, tmp_path):
    (tmp_path / "a").write_bytes(b"A\n")
    (tmp_path / "b").write_bytes(b"B")
    mine = run("cat", "a", "missing", "-", "b", stdin=b"in\n")
    assert mine.out_bytes == b"A\nin\nB"
    assert mine.status == 1
    assert mine.err == "cat: can't open 'missing': No such file or directory\n"


def test_cat_refuses_its_output_as_input(tmp_path, link_dir):
    f = tmp_path / "f"
    f.write_bytes(b"data\n")
    (tmp_path / "g").write_bytes(b"more\n")
    with open(f, "ab") as out:
        p = subprocess.run([str(link_dir / "cat"), "g", "f"], stdout=out, stderr=subprocess.PIPE,
                           cwd=tmp_path, timeout=30)
    assert p.returncode == 1 and p.stderr == b"cat: f: input file is output file\n"
    assert f.read_bytes() == b"data\nmore\n"


def catv_expected(data, flags):
    """catv's rules, written out independently of the applet."""
    out = bytearray()

    def low(c):
        if c >= 32 and c <= 126:
            out.append(c)
        elif c == 10:
            out.extend(b"$\n" if "e" in flags else b"\n")
        elif c == 9 and "t" not in flags:
            out.append(9)
        elif c == 9 or "v" not in flags:
            out.extend(b"^" + bytes([c + 64]))
        else:
            out.append(c)

    for c in data:
        if c > 126:
            if "v" in flags:
                out.append(c)
            elif c == 127:
                out.extend(b"^?")
            else:
                out.extend(b"M-")
                if c - 128 == 127:
                    out.extend(b"^?")
                else:
                    low(c - 128)
        else:
            low(c)
    return bytes(out)


@pytest.mark.parametrize("flags", ["", "e", "t", "v", "et", "etv"])
def test_catv_rules(run, flags):
    data = CORPUS["controls"]
    mine = run("catv", *(["-" + flags] if flags else []), stdin=data)
    assert mine.status == 0
    assert mine.out_bytes == catv_expected(data, flags)


@pytest.mark.parametrize("catv_opts,cat_opts", [([], ["-v"]), (["-e"], ["-v", "-E"]), (["-t"], ["-v", "-T"]),
                                                 (["-e", "-t"], ["-v", "-E", "-T"])])
def test_catv_against_cat_v(run, catv_opts, cat_opts):
    # Every byte value; cat -v shows 0x8a (and 0x89 without -T) as M-^J and M-^I, catv as M- and
    # the newline or tab rule.
    data = bytes(range(256)) + b"\n"
    expected = peer(["cat", *cat_opts], data).stdout
    expected = expected.replace(b"M-^J", b"M-$\n" if "-E" in cat_opts else b"M-\n")
    if "-T" not in cat_opts:
        expected = expected.replace(b"M-^I", b"M-\t")
    assert run("catv", *catv_opts, stdin=data).out_bytes == expected


def test_catv_deliberate_high_byte_forms(run):
    assert run("catv", stdin=b"\x81\x89\x8a").out_bytes == b"M-^AM-\tM-\n"
    assert peer(["cat", "-v"], b"\x89\x8a").stdout == b"M-^IM-^J"
    assert run("catv", "-v", stdin=b"\x81\x01").out_bytes == b"\x81\x01"


TR_CASES = [
    ["a-z", "A-Z"], ["-d", "[:digit:]"], ["-s", " "], ["-c", "a", "x"], ["abc", "x"],
    ["-d", "a-c"], ["-cd", "[:alnum:]\n"], ["-s", "a-z", "A-Z"], ["[:lower:]", "[:upper:]"],
    ["-d", "[:space:]"], ["-d", "[:punct:]"], ["-d", "[:cntrl:]"], ["-s", "[:blank:]"],
    ["\\t", "_"], ["\\n", "|"], ["[=a=]", "Q"], ["-ds", "a", "b"], ["a-", "xy"],
    ["-d", "[:xdigit:]"], ["-C", "[:alpha:]", "?"],
    # One run of bytes moved by a constant, every byte value, across whole and partial 16-byte steps.
    ["A-Z", "a-z"], ["b-y", "c-z"], ["\\001-\\177", "\\002-\\200"], ["\\200-\\377", "\\000-\\177"],
    ["\\001-\\377", "\\000-\\376"], ["\\377", "\\000"], ["z", "a"], ["a-z", "n-za-m"], ["a-zA-Z", "A-Za-z"],
]


@pytest.mark.parametrize("args", TR_CASES)
def test_tr_matches_coreutils(run, args):
    data = CORPUS["words"] + b"aaabbb   ccc\t\tdd\n" + bytes(range(256)) * 3 + b"tail"
    mine = run("tr", *args, stdin=data)
    expected = peer(["tr", *args], data)
    assert (mine.status, mine.out_bytes) == (expected.returncode, expected.stdout)


def test_tr_deliberate_and_errors(run):
    assert run("tr", "z-a", "x", stdin=b"abc").out == "abc"
    assert peer(["tr", "z-a", "x"], b"abc").returncode != 0
    r = run("tr", "a", "", stdin=b"a")
    assert (r.status, r.err) == (1, "tr: STRING2 cannot be empty\n")
    r = run("tr", stdin=b"")
    assert r.status == 1 and "Usage" in r.err
    r = run("tr", "[=a", "b", stdin=b"")
    assert r.status == 1 and "Usage" in r.err


WC_OPTS = [[], ["-l"], ["-w"], ["-c"], ["-m"], ["-L"], ["-lwc"], ["-lwmcL"]]


@pytest.mark.parametrize("opts", WC_OPTS)
@pytest.mark.parametrize("name", sorted(CORPUS))
def test_wc_counts_match_coreutils(run, tmp_path, opts, name):
    data = CORPUS[name]
    if name == "controls" and set("wL") & set("".join(opts) or "w"):
        pytest.skip("coreutils counts control bytes in words and widths differently")
    (tmp_path / "f").write_bytes(data)
    mine = run("wc", *opts, "f")
    expected = peer(["wc", *opts, "f"], cwd=tmp_path)
    assert mine.status == 0
    assert mine.out.split() == expected.stdout.decode().split()


def test_wc_layout_and_byte_rules(run, tmp_path):
    (tmp_path / "f").write_bytes(b"a b\n")
    (tmp_path / "g").write_bytes(b"x\xe9y\tz\n\x01\x7f w\r\n")
    assert run("wc", "f").out == "        1         2         4 f\n"
    assert run("wc", "-l", "f").out == "1 f\n"
    assert run("wc", "-c", stdin=b"abc").out == "3\n"
    assert run("wc", stdin=b"abc").out == "        0         1         3\n"
    # 0xe9 does not split a word, 0x01 and 0x7f neither start nor end one; the tab goes to 8.
    assert run("wc", "-w", "g").out == "3 g\n"
    assert run("wc", "-L", "g").out == "9 g\n"
    two = run("wc", "-l", "f", "g")
    assert two.out == "        1 f\n        2 g\n        3 total\n"
    r = run("wc", "f", "missing")
    assert r.status == 1 and "missing" in r.err and "total" in r.out


# util-linux rev reads wide characters: the control-byte input is ours alone.
@pytest.mark.parametrize("name", sorted(set(CORPUS) - {"controls"}))
def test_rev_matches_util_linux(run, tmp_path, name):
    (tmp_path / "f").write_bytes(CORPUS[name])
    mine = run("rev", "f")
    expected = peer(["rev", "f"], cwd=tmp_path)
    assert (mine.status, mine.out_bytes) == (0, expected.stdout)
    assert run("rev", stdin=CORPUS[name]).out_bytes == expected.stdout


def test_rev_keeps_bytes_after_nul_and_reports_missing(run):
    assert run("rev", stdin=b"ab\0cd\nxy").out_bytes == b"ba\0cd\nyx"
    r = run("rev", "nope")
    assert r.status == 1 and "nope" in r.err


DOS_INPUTS = [b"a\r\nb\r\n", b"a\nb\n", b"no newline", b"", b"\r\n\r\n\n", b"mixed\r\nends\n"]  # lone CRs: below
has_dos2unix = pytest.mark.skipif(not shutil.which("dos2unix", path="/usr/bin"),
                                  reason="the dos2unix package is not installed")


@has_dos2unix
@pytest.mark.parametrize("data", DOS_INPUTS)
@pytest.mark.parametrize("tool", ["dos2unix", "unix2dos"])
def test_dos2unix_files_match_the_package(run, tmp_path, data, tool):
    mine, theirs = tmp_path / "mine", tmp_path / "theirs"
    mine.write_bytes(data)
    theirs.write_bytes(data)
    mine.chmod(0o640)
    r = run(tool, "mine")
    assert (r.status, r.out) == (0, "")
    subprocess.run([f"/usr/bin/{tool}", "-q", str(theirs)], check=True, env={"LC_ALL": "C"})
    assert mine.read_bytes() == theirs.read_bytes()
    assert os.stat(mine).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["mine", "theirs"]


def test_dos2unix_deliberate_lone_cr_symlink_and_options(run, tmp_path):
    (tmp_path / "t").write_bytes(b"a\rb\r\n")
    (tmp_path / "link").symlink_to("t")
    assert run("dos2unix", "link").status == 0
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "t").read_bytes() == b"ab\n"
    assert run("dos2unix", "-d", stdin=b"a\nb").out_bytes == b"a\r\nb"
    assert run("unix2dos", "-u", stdin=b"a\r\nb\r").out_bytes == b"a\nb"
    assert run("dos2unix", "-u", "-d", stdin=b"").status == 1
    r = run("dos2unix", "missing")
    assert r.status == 1 and "missing" in r.err


def test_dos2unix_keeps_owner_group_and_mode(run, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    f = tmp_path / "f"
    f.write_bytes(b"a\r\n")
    os.chown(f, 65534, 65534)
    f.chmod(0o604)
    assert run("dos2unix", "f").status == 0
    st = os.stat(f)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (65534, 65534, 0o604)
    assert f.read_bytes() == b"a\n"


def test_dos2unix_on_a_full_filesystem_keeps_the_original(run, tmp_path, korvane_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private tmpfs mount needs root and unshare")
    script = f"""
set -e
mount -t tmpfs -o size=64k tmpfs {tmp_path}
cd {tmp_path}
head -c 40000 /dev/zero | tr '\\0' '\\n' > f
{korvane_path} unix2dos f && exit 9
status=$?
ls -a
echo ==
md5sum f
"""
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                       capture_output=True, text=True, timeout=30)
    assert "unix2dos" in r.stderr and "No space left on device" in r.stderr, r.stderr
    listing = r.stdout.split("==")[0].split()
    assert listing == [".", "..", "f"]
    expected = subprocess.run("head -c 40000 /dev/zero | tr '\\0' '\\n' | md5sum", shell=True,
                              capture_output=True, text=True).stdout.split()[0]
    assert expected in r.stdout


def test_yes_repeats_and_fails_on_write_error(run, korvane_path, stdout_preexec):
    p = subprocess.Popen([str(korvane_path), "yes", "a", "b"], stdout=subprocess.PIPE)
    data = p.stdout.read(100000)
    p.kill()
    p.wait()
    assert data == (b"a b\n" * 25000)
    p = subprocess.Popen([str(korvane_path), "yes"], stdout=subprocess.PIPE)
    assert p.stdout.read(10) == b"y\n" * 5
    p.kill()
    p.wait()
    r = run("yes", preexec_fn=stdout_preexec("full"))
    assert r.status == 1 and r.err == "yes: No space left on device\n"


SEQ_CASES = [["3"], ["-w", "8", "10"], ["1", "0.5", "2"], ["-s", ",", "1", "3"], ["5", "-1", "1"],
             ["2", "1"], ["-1", "2"], ["0.1", "0.1", "0.5"], ["-w", "-s", ":", "1", "3", "12"],
             ["1", "3", "10"], ["10", "-3", "-5"]]


@pytest.mark.parametrize("args", SEQ_CASES)
def test_seq_matches_coreutils(run, args):
    mine = run("seq", *args)
    expected = peer(["seq", *args])
    assert (mine.status, mine.out) == (expected.returncode, expected.stdout.decode())


def test_seq_zero_increment_bad_numbers_and_write_errors(run, korvane_path, stdout_preexec):
    p = subprocess.Popen([str(korvane_path), "seq", "1", "0", "2"], stdout=subprocess.PIPE)
    assert p.stdout.read(2000) == b"1\n" * 1000
    p.kill()
    p.wait()
    assert run("seq", "2", "0", "1").out == ""
    for bad in (["x"], ["1", "2x"], ["1e999"], [], ["1", "2", "3", "4"]):
        r = run("seq", *bad)
        assert r.status == 1 and "Usage" in r.err, bad
    r = run("seq", "100000", preexec_fn=stdout_preexec("full"))
    assert r.status == 255 and "No space left" in r.err


@pytest.mark.parametrize("args,bad", [(["nan"], "nan"), (["nan", "1"], "nan"), (["1", "nan", "5"], "nan"),
                                      (["1", "5", "-NaN"], "-NaN"), (["-w", "NAN(1)"], "NAN(1)")])
def test_seq_refuses_a_number_that_is_not_one(run, args, bad):
    r = run("seq", *args, timeout=30)
    assert (r.status, r.out, r.err) == (1, "", f"seq: invalid number '{bad}'\n")


BASENAME_CASES = [["/usr/lib/"], ["file.txt", ".txt"], [".c", ".c"], ["/"], ["//"], ["a/b/c"],
                  ["--", "x.y", ".y"], ["x.y", "x.y"], ["/a/b.c/", ".c"]]


@pytest.mark.parametrize("args", BASENAME_CASES)
def test_basename_matches_coreutils(run, args):
    mine = run("basename", *args)
    assert (mine.status, mine.out) == (0, peer(["basename", *args]).stdout.decode())


@pytest.mark.parametrize("arg", ["a", "/a/b/", "/", "a/b", "/a", "a//b//", "."])
def test_dirname_matches_coreutils(run, arg):
    mine = run("dirname", arg)
    assert (mine.status, mine.out) == (0, peer(["dirname", arg]).stdout.decode())


def test_dirname_and_basename_operand_counts(run):
    # The C library's dirname keeps a leading "//" (coreutils prints "/").
    assert run("dirname", "//").out == "//\n"
    assert run("dirname", "a", "b").status == 1
    assert run("dirname").status == 1
    assert run("basename").status == 1
    assert run("basename", "a", "b", "c").status == 1
