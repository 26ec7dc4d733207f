"""dc: against the distribution's dc where they agree, else the values it is made to give."""
import shutil

import pytest

from kvtest import KORVANE, run_process


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- dc ------------------------------------------------------------------------------------------

SAME_AS_DC = ["2 3 + p", "10 3 - p", "6 7 * p", "7 3 % p", "1 2 3 f", "5 2 o p", "0 2 o p", "8 8 o p",
              "100 10 o p"]


@pytest.mark.skipif(not shutil.which("dc"), reason="the distribution's dc is not installed")
@pytest.mark.parametrize("program", SAME_AS_DC)
def test_dc_same_as_gnu_dc(program):
    theirs = run_process(["dc"], stdin=(program + "\n").encode())
    ours = kv("dc", stdin=(program + "\n").encode())
    assert (ours.status, ours.out, ours.err) == (0, theirs.out, "")


DC_CASES = [
    # (operands or None for standard input, input, status, output, error)
    (["2", "3", "+", "p"], "", 0, "5\n", ""),
    (["2 3 +"], "", 1, "", "dc: syntax error at '2 3 +'\n"),
    (None, "1 0 / p", 0, "inf\n", ""),
    (None, "-1 p", 0, "-1\n", ""),
    (None, "255 16 o p", 0, "ff\n", ""),
    (None, "7 o 1.5 p", 0, "1.5\n", "dc: error, base 7 is not supported\n"),
    (None, "266 o 3 p", 0, "3\n", "dc: error, base 266 is not supported\n"),
    (None, "12 10 and p 12 10 or p 12 10 xor p 12 10 eor p", 0, "8\n14\n6\n6\n", ""),
    (None, "0 not 16 o p", 0, "ffffffffffffffff\n", ""),
    (None, "-1 16 o p", 0, "ffffffffffffffff\n", ""),
    (None, "1 0 / 16 o p", 0, "ffffffffffffffff\n", ""),        # +inf saturates
    (None, "0 0 / 16 o p", 0, "0\n", ""),                        # NaN is 0
    (None, "-1e30 16 o p", 0, "8000000000000000\n", ""),
    (None, "5 0 %", 1, "", "dc: divide by zero\n"),
    (None, "p", 1, "", "dc: stack underflow\n"),
    (None, "1 +", 1, "", "dc: stack underflow\n"),
    (None, "1 x", 1, "", "dc: syntax error at 'x'\n"),
    (None, "1 " * 511 + "f", 0, "1\n" * 511, ""),
    (None, "1 " * 512, 1, "", "dc: stack overflow\n"),
]


@pytest.mark.parametrize("operands, text, status, out, err", DC_CASES,
                         ids=[c[1][:20] or " ".join(c[0]) for c in DC_CASES])
def test_dc_values(operands, text, status, out, err):
    r = kv("dc", *(operands or []), stdin=(text + "\n").encode())
    assert (r.status, r.out, r.err) == (status, out, err)
