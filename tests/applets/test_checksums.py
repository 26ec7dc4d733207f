"""md5sum, sha1sum, sha256sum, sha512sum, cksum, sum and base64 against coreutils; the -c lists.

Where these applets differ from coreutils on purpose, the tests check the values below instead:
- sum (BSD) with one operand prints no name: the line ends in a blank after the block count;
  sum -s names standard input "-".
- md5sum -c: FAILED lines, the WARNING text "WARNING: N of M computed checksums did NOT match" (M is
  every line read, malformed ones too), "invalid format" under -w.
- base64 -d skips characters outside the alphabet instead of refusing the input.
"""
import os
import random
import subprocess

import pytest

from kvtest import Result

LENGTHS = [0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000000]
PEERS = ["md5sum", "sha1sum", "sha256sum", "sha512sum", "cksum"]


@pytest.fixture(scope="module")
def data_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("data")
    rng = random.Random(1113)
    files = {}
    for n in LENGTHS:
        p = d / f"f{n}"
        p.write_bytes(rng.randbytes(n))
        files[n] = p
    return files


def run_stdin_file(argv, path, cwd):
    """Standard input is the file itself (not a pipe)."""
    with open(path, "rb") as f:
        proc = subprocess.run([str(a) for a in argv], stdin=f, capture_output=True, cwd=cwd,
                              env={"PATH": os.environ["PATH"], "LC_ALL": "C"}, timeout=60)
    return Result(proc.returncode, proc.stdout, proc.stderr)


def peer(argv, **kw):
    return subprocess.run(argv, capture_output=True, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C"}, **kw)


@pytest.mark.parametrize("name", PEERS + ["base64"])
def test_operands_match_coreutils(run, link_dir, data_files, name):
    files = [str(data_files[n]) for n in LENGTHS]
    if name == "base64":
        for f in files:
            mine = run(name, f)
            assert mine.status == 0 and mine.err == ""
            assert mine.out_bytes == peer(["/usr/bin/base64", f]).stdout, f
        return
    mine = run(name, *files)
    expected = peer([f"/usr/bin/{name}", *files])
    assert (mine.status, mine.err) == (0, "")
    assert mine.out == expected.stdout.decode()


@pytest.mark.parametrize("name", PEERS + ["base64"])
@pytest.mark.parametrize("length", [0, 1, 64, 129, 1000000])
def test_standard_input_file_and_pipe(run, link_dir, data_files, tmp_path, name, length):
    path = data_files[length]
    expected = peer([f"/usr/bin/{name}"], stdin=open(path, "rb")).stdout
    from_file = run_stdin_file([link_dir / name], path, tmp_path)
    from_pipe = run(name, stdin=path.read_bytes())
    assert from_file.status == 0 and from_file.out_bytes == expected
    assert from_pipe.status == 0 and from_pipe.out_bytes == expected
    if name != "cksum" and name != "base64":
        assert run(name, "-", stdin=path.read_bytes()).out_bytes == expected


def test_sum_against_coreutils_and_its_name_rules(run, data_files, tmp_path):
    two = [str(data_files[1000000]), str(data_files[129])]
    for opts in ([], ["-r"], ["-s"], ["-s", "-r"]):
        mine = run("sum", *opts, *two)
        assert mine.status == 0
        assert mine.out == peer(["/usr/bin/sum", *opts, *two]).stdout.decode(), opts
    for n in LENGTHS:
        f = str(data_files[n])
        bsd = peer(["/usr/bin/sum", f]).stdout.decode().split()
        assert run("sum", f).out == f"{bsd[0]} {int(bsd[1]):5d} \n"
        sysv = peer(["/usr/bin/sum", "-s", f]).stdout.decode()
        assert run("sum", "-s", f).out == sysv
        assert run("sum", "-s", stdin=data_files[n].read_bytes()).out == sysv.replace(f, "-")
    # -r wins over -s.
    assert run("sum", "-s", "-r", str(data_files[129])).out == run("sum", str(data_files[129])).out


def test_sysv_sum_folds_a_32_bit_sum(run, tmp_path):
    # 17 MiB of 0xff: the 32-bit byte sum wraps once, as coreutils computes it.
    big = tmp_path / "ff"
    big.write_bytes(b"\xff" * (17 << 20))
    assert run("sum", "-s", big).out == peer(["/usr/bin/sum", "-s", str(big)]).stdout.decode()


EMPTY = {
    "md5sum": "d41d8cd98f00b204e9800998ecf8427e",
    "sha1sum": "da39a3ee5e6b4b0d3255bfef95601890afd80709",
}


def test_empty_input_and_small_values(run):
    assert run("md5sum").out == "d41d8cd98f00b204e9800998ecf8427e  -\n"
    assert run("cksum").out == "4294967295 0\n"
    assert run("base64", stdin=b"abc").out == "YWJj\n"
    assert run("base64", "-d", stdin=b"YWJj\n").out == "abc"
    assert run("md5sum", "--", "-").out == "d41d8cd98f00b204e9800998ecf8427e  -\n"


def test_base64_decode_tolerates_garbage(run):
    r = run("base64", "-d", stdin=b"Y*W!J\xffj\n YQ\n==\n")
    assert (r.status, r.out_bytes, r.err) == (0, b"abca", "")
    r = run("base64", "-d", stdin=b"YW")
    assert (r.status, r.err) == (1, "base64: truncated base64 input\n")


def test_base64_long_lines_and_round_trip(run, data_files):
    data = data_files[1000000].read_bytes()
    encoded = run("base64", data_files[1000000]).out_bytes
    assert all(len(line) == 76 for line in encoded.split(b"\n")[:-2])
    joined = encoded.replace(b"\n", b"")
    assert run("base64", "-d", stdin=joined).out_bytes == data


@pytest.mark.parametrize("args, message", [
    (["-s"], "md5sum: -s is meaningful only with -c\n"),
    (["-w"], "md5sum: -w is meaningful only with -c\n"),
    (["-s", "-w"], "md5sum: -s is meaningful only with -c\n"),
])
def test_status_and_warn_need_check(run, args, message):
    r = run("md5sum", *args)
    assert (r.status, r.out, r.err) == (1, "", message)


def test_read_errors_are_reported(run, tmp_path):
    (tmp_path / "dir").mkdir()
    for name in ["cksum", "md5sum", "sha256sum", "sum"]:
        r = run(name, "dir")
        assert r.status == 1 and r.out == "", name
        assert r.err == f"{name}: dir: Is a directory\n", name
        r = run(name, "missing")
        assert r.status == 1 and r.out == ""
        assert r.err == f"{name}: can't open 'missing': No such file or directory\n"
    # The other operands still count.
    (tmp_path / "e").write_bytes(b"")
    r = run("cksum", "dir", "e")
    assert (r.status, r.out) == (1, "4294967295 0 e\n")


@pytest.fixture
def check_dir(tmp_path):
    (tmp_path / "a").write_bytes(b"hello\n")
    (tmp_path / "b").write_bytes(b"world\n")
    return tmp_path


def digest_of(name, path):
    return peer([f"/usr/bin/{name}", str(path)]).stdout.decode().split()[0]


CHECK_CASES = [
    # (list text (with {a} {b} digests), options, stdout, stderr, status)
    ("{a}  a\n{b}  b\n", [], "a: OK\nb: OK\n", "", 0),
    ("{a} *a\n", [], "a: OK\n", "", 0),
    ("{b}  a\n{b}  b\n", [], "a: FAILED\nb: OK\n",
     "{n}: WARNING: 1 of 2 computed checksums did NOT match\n", 1),
    ("{A}  a\n", [], "a: FAILED\n", "{n}: WARNING: 1 of 1 computed checksums did NOT match\n", 1),
    ("{a}  a\nrubbish\n\n", [], "a: OK\n", "{n}: WARNING: 2 of 3 computed checksums did NOT match\n", 1),
    ("{a}  a\nrubbish\n", ["-w"], "a: OK\n",
     "{n}: invalid format\n{n}: WARNING: 1 of 2 computed checksums did NOT match\n", 1),
    ("{a}  missing\n", [], "missing: FAILED\n",
     "{n}: can't open 'missing': No such file or directory\n"
     "{n}: WARNING: 1 of 1 computed checksums did NOT match\n", 1),
    ("{b}  a\n{a}  a\n", ["-s"], "", "", 1),
    ("{a}  a\n", ["-s"], "", "", 0),
    ("{a}  a\nrubbish\n", ["-s", "-w"], "", "{n}: invalid format\n", 1),
]


@pytest.mark.parametrize("name", ["md5sum", "sha1sum", "sha256sum", "sha512sum"])
@pytest.mark.parametrize("text, opts, out, err, status", CHECK_CASES)
def test_check_lists(run, check_dir, name, text, opts, out, err, status):
    a, b = digest_of(name, check_dir / "a"), digest_of(name, check_dir / "b")
    (check_dir / "list").write_text(text.format(a=a, b=b, A=a.upper()))
    r = run(name, "-c", *opts, "list", cwd=check_dir)
    assert (r.out, r.err, r.status) == (out, err.format(n=name), status)


def test_check_list_on_stdin_and_two_lists(run, check_dir):
    a, b = digest_of("md5sum", check_dir / "a"), digest_of("md5sum", check_dir / "b")
    r = run("md5sum", "-c", cwd=check_dir, stdin=f"{a}  a\n")
    assert (r.status, r.out) == (0, "a: OK\n")
    (check_dir / "l1").write_text(f"{b}  a\n{b}  b\n")
    (check_dir / "l2").write_text(f"{a}  b\n{a}  a\n{a}  a\n")
    r = run("md5sum", "-c", "l1", "l2", cwd=check_dir)
    assert r.status == 1
    assert r.out == "a: FAILED\nb: OK\nb: FAILED\na: OK\na: OK\n"
    assert r.err == ("md5sum: WARNING: 1 of 2 computed checksums did NOT match\n"
                     "md5sum: WARNING: 1 of 3 computed checksums did NOT match\n")
    # A coreutils list checks here too.
    (check_dir / "l3").write_bytes(peer(["/usr/bin/md5sum", "a", "b"], cwd=check_dir).stdout)
    assert run("md5sum", "-c", "l3", cwd=check_dir).out == "a: OK\nb: OK\n"
    r = run("md5sum", "-c", "nolist", cwd=check_dir)
    assert (r.status, r.err) == (1, "md5sum: nolist: No such file or directory\n")


def test_write_error_is_reported(run, stdout_preexec):
    r = run("md5sum", preexec_fn=stdout_preexec("full"))
    assert r.status == 1 and "standard output" in r.err
