"""expr: every operator level, regular-expression matches, keywords and the exit statuses."""
import subprocess

import pytest

MAX = "9223372036854775807"
MIN = "-9223372036854775808"

# (arguments, standard output, status). Standard error is empty in all of these.
ARITHMETIC = [
    (["1", "+", "2"], "3\n", 0),
    (["2", "-", "2"], "0\n", 1),
    (["2", "*", "3"], "6\n", 0),
    (["7", "/", "2"], "3\n", 0),
    (["-7", "/", "2"], "-3\n", 0),       # truncates toward zero
    (["7", "%", "3"], "1\n", 0),
    (["-7", "%", "2"], "-1\n", 0),       # the sign of the left operand
    (["7", "%", "-2"], "1\n", 0),
    (["1", "+", "2", "*", "3"], "7\n", 0),
    (["(", "1", "+", "2", ")", "*", "3"], "9\n", 0),
    (["10", "-", "2", "-", "3"], "5\n", 0),      # left-associative
    (["100", "/", "10", "/", "2"], "5\n", 0),
    (["2", "*", "3", "%", "4"], "2\n", 0),
    ([" 5", "+", "1"], "6\n", 0),                # strtoll's leading blanks and sign
    (["+5", "+", "1"], "6\n", 0),
    (["-0", "+", "0"], "0\n", 1),
    (["007", "+", "1"], "8\n", 0),               # decimal, not octal
    ([MAX, "-", "1"], "9223372036854775806\n", 0),
    (["99999999999999999999", "=", "99999999999999999998"], "0\n", 1),  # too big: strings
]

# Decisions of this implementation where the result leaves the 64-bit range: wrap.
WRAPPING = [
    ([MAX, "+", "1"], MIN + "\n", 0),
    ([MIN, "-", "1"], MAX + "\n", 0),
    ([MAX, "*", "2"], "-2\n", 0),
    ([MIN, "/", "-1"], MIN + "\n", 0),
    ([MIN, "%", "-1"], "0\n", 1),
    ([MIN, "*", "-1"], MIN + "\n", 0),
]

COMPARISON = [
    (["01", "=", "1"], "1\n", 0),        # both integers: numeric
    (["01", "<", "a"], "1\n", 0),        # strings "1" and "a"
    (["2", "<", "10"], "1\n", 0),
    (["2", "<", "10a"], "0\n", 1),       # strings: "2" sorts after "10a"
    (["a", "<", "b"], "1\n", 0),
    (["b", "<", "a"], "0\n", 1),
    (["b", "<=", "b"], "1\n", 0),
    (["a", "==", "a"], "1\n", 0),
    (["a", "!=", "a"], "0\n", 1),
    (["-1", ">", "-2"], "1\n", 0),
    (["-1", ">=", "-1"], "1\n", 0),
    (["10", ">", "9"], "1\n", 0),
    (["5 ", "=", "5"], "0\n", 1),        # a trailing blank keeps it a string
    (["1", "+", "1", "=", "2"], "1\n", 0),
    (["1", "<", "2", "=", "1"], "1\n", 0),   # (1 < 2) = 1
]

LOGIC = [
    (["", "|", "0"], "0\n", 1),
    (["a", "|", "b"], "a\n", 0),
    (["0", "|", "b"], "b\n", 0),
    (["", "|", ""], "\n", 1),
    (["3", "&", "0"], "0\n", 1),
    (["3", "&", "4"], "3\n", 0),
    (["", "&", "4"], "0\n", 1),
    (["a", "&", "b"], "a\n", 0),
    (["1", "|", "0", "&", "0"], "1\n", 0),   # & binds tighter than |
    (["0", "&", "1", "|", "2"], "2\n", 0),
    (["0", "|", "0", "|", "c"], "c\n", 0),
]

MATCHES = [
    (["abc", ":", "a\\(.\\)"], "b\n", 0),
    (["abc", ":", "b"], "0\n", 1),            # only a match at the start counts
    (["abc", ":", "a."], "2\n", 0),
    (["abc", ":", ".*"], "3\n", 0),
    (["abc", ":", "\\(x\\)"], "\n", 1),
    (["abc", ":", "\\(b\\)"], "\n", 1),
    (["abcabc", ":", "\\(a..\\)*"], "abc\n", 0),
    (["ab", ":", "a\\(x\\)*b"], "2\n", 0),    # the group took no part: the whole length
    (["a.b", ":", "a\\.b"], "3\n", 0),
    (["12", "+", "1", ":", "1"], "13\n", 0),    # : binds tighter than +
    (["match", "abc", "a\\(.\\)"], "b\n", 0),
    (["match", "abc", "b"], "0\n", 1),
    (["x", ":", "x", ":", "1"], "1\n", 0),      # left-associative: (x : x) : 1
]

KEYWORDS = [
    (["substr", "hello", "2", "3"], "ell\n", 0),
    (["substr", "hello", "0", "3"], "\n", 1),
    (["substr", "hello", "2", "100"], "ello\n", 0),
    (["substr", "hello", "5", "1"], "o\n", 0),
    (["substr", "hello", "6", "1"], "\n", 1),
    (["substr", "hello", "1", "0"], "\n", 1),
    (["substr", "hello", "x", "1"], "\n", 1),
    (["index", "hello", "lo"], "3\n", 0),
    (["index", "hello", "ol"], "3\n", 0),
    (["index", "hello", "z"], "0\n", 1),
    (["index", "abc", ""], "0\n", 1),
    (["length", "hello"], "5\n", 0),
    (["length", ""], "0\n", 1),
    (["length", "quote", "quote"], "5\n", 0),
    (["length", "length", "ab"], "1\n", 0),
    (["length", "12", "+", "1"], "3\n", 0),     # length takes one primary
    (["quote", "+"], "+\n", 0),
    (["quote", "length"], "length\n", 0),
    (["quote", "("], "(\n", 0),
    (["(", "quote", ")", ")"], ")\n", 0),
    (["substr", "(", "hello", ")", "2", "2"], "el\n", 0),
]

NULL_VALUES = [
    (["0"], "0\n", 1),
    ([""], "\n", 1),
    (["00"], "00\n", 0),        # only the integer 0, "" and "0" are null
    (["-0"], "-0\n", 0),
    (["x"], "x\n", 0),
    (["+"], "+\n", 0),          # a lone operator word is an operand
]

CASES = ARITHMETIC + WRAPPING + COMPARISON + LOGIC + MATCHES + KEYWORDS + NULL_VALUES


@pytest.mark.parametrize("args,out,status", CASES)
def test_expression(run, args, out, status):
    r = run("expr", *args)
    assert (r.status, r.out, r.err) == (status, out, "")


ERRORS = [
    ([], "too few arguments"),
    (["1", "2"], "syntax error"),
    (["(", "1"], "syntax error"),
    ([")"], "syntax error"),
    (["(", ")"], "syntax error"),
    (["1", "+"], "syntax error"),
    (["length"], "syntax error"),
    (["length", "quote"], "syntax error"),
    (["quote"], "syntax error"),
    (["substr", "a", "1"], "syntax error"),
    (["--", "1"], "syntax error"),            # no option handling: "--" is an operand
    (["a", "+", "1"], "non-numeric argument"),
    (["1", "*", ""], "non-numeric argument"),
    (["99999999999999999999", "+", "1"], "non-numeric argument"),
    (["5", "/", "0"], "division by zero"),
    (["5", "%", "0"], "division by zero"),
    (["abc", ":", "\\("], "bad regex '\\(': Unmatched ( or \\("),
]


@pytest.mark.parametrize("args,message", ERRORS)
def test_errors(applet, args, message):
    r = applet("expr", *args)
    assert (r.status, r.out, r.err) == (2, "", f"expr: {message}\n")


# Nesting is limited, so that a long argument list ends in an error rather than a crash.
DEEP = [
    pytest.param(["("] * 999 + ["7"] + [")"] * 999, 0, "7\n", "", id="999-parens"),
    pytest.param(["length"] * 999 + ["x"], 0, "1\n", "", id="999-lengths"),
    pytest.param(["("] * 1000 + ["7"] + [")"] * 1000, 2, "",
                 "expr: expression too deeply nested\n", id="1000-parens"),
    pytest.param(["("] * 100000 + ["7"], 2, "", "expr: expression too deeply nested\n",
                 id="100000-parens"),
    pytest.param(["length"] * 100000 + ["x"], 2, "", "expr: expression too deeply nested\n",
                 id="100000-lengths"),
]


@pytest.mark.parametrize("args,status,out,err", DEEP)
def test_nesting(run, args, status, out, err):
    r = run("expr", *args)
    assert (r.status, r.out, r.err) == (status, out, err)


def test_caret_warning_is_not_fatal(run):
    r = run("expr", "abc", ":", "^a")
    assert (r.status, r.out) == (0, "1\n")
    assert r.err == ("expr: warning: '^a': using '^' as the first character\n"
                     "of a basic regular expression is not portable; it is ignored\n")


def test_full_standard_output(run, stdout_preexec):
    r = run("expr", "1", "+", "1", preexec_fn=stdout_preexec("full"))
    assert r.status == 2
    assert r.err == "expr: standard output: No space left on device\n"


# Where GNU expr answers otherwise on purpose; these stay out of the comparison.
NOT_LIKE_GNU = [
    ["00"], ["-0"],            # null for GNU
    ["+"], ["quote", "+"], ["quote", "length"], ["quote", "("], ["(", "quote", ")", ")"],
    ["length", "quote", "quote"],   # GNU has no quote keyword; "+" is its quoting word
    ["ab", ":", "a\\(x\\)*b"],      # GNU: the empty group text
    [" 5", "+", "1"], ["+5", "+", "1"],   # GNU refuses blanks and '+' before a number
    ["", "|", ""],                   # GNU: 0 when both sides are null
] + [w[0] for w in WRAPPING]        # GNU computes beyond 64 bits


@pytest.mark.parametrize("args", [c[0] for c in CASES if c[0] not in NOT_LIKE_GNU])
def test_differential_against_gnu_expr(run, args):
    gnu = subprocess.run(["/usr/bin/expr", *args], capture_output=True, env={"LC_ALL": "C"})
    r = run("expr", *args)
    assert (gnu.returncode, gnu.stdout) == (r.status, r.out_bytes)


# Errors where GNU expr agrees on the status (its wording differs).
@pytest.mark.parametrize("args", [e[0] for e in ERRORS if e[1] != "syntax error" and e[0]
                                  and e[0][0] != "99999999999999999999"])
def test_error_status_against_gnu_expr(run, args):
    gnu = subprocess.run(["/usr/bin/expr", *args], capture_output=True, env={"LC_ALL": "C"})
    assert gnu.returncode == run("expr", *args).status == 2
