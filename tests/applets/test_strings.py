"""strings: against binutils strings, on files and on standard input."""
import pytest

from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- strings -------------------------------------------------------------------------------------

DATA = (b"\x00\x01abc\x00" + b"0123456789" + b"\xff" + b"tab\there" + b"\x7f" + b"x" * 3 + b"\n" +
        b"end of the file without a newline")


@pytest.mark.parametrize("args", [[], ["-n", "3"], ["-n", "10"], ["-f"], ["-o"], ["-f", "-o", "-n", "2"]],
                         ids=["plain", "-n3", "-n10", "-f", "-o", "-f -o -n2"])
def test_strings_same_as_binutils(tmp_path, args):
    (tmp_path / "data").write_bytes(DATA)
    (tmp_path / "two").write_bytes(b"\x00second file\x00")
    theirs_args = ["-to" if a == "-o" else a for a in args]
    files = [str(tmp_path / "data"), str(tmp_path / "two")]
    theirs = run_process(["strings", "-a", *theirs_args, *files])
    ours = kv("strings", *args, *files)
    assert (ours.status, ours.out) == (0, theirs.out)


def test_strings_standard_input_and_errors(tmp_path):
    ours = kv("strings", "-f", stdin=DATA)
    theirs = run_process(["strings", "-a", "-f"], stdin=DATA)
    assert ours.out == theirs.out
    assert ours.out.startswith("{standard input}: 0123456789\n")
    r = kv("strings", str(tmp_path / "missing"), "/dev/null")
    assert r.status == 1 and "missing" in r.err
    r = kv("strings", "-n", "0", "/dev/null")
    assert r.status == 1 and "not in 1..2147483647 range" in r.err
