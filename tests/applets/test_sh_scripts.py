"""The shell on the shapes real scripts use (configure scripts, zgrep, gzexe, boot scripts): each
case runs under korvane's sh and under dash, as a -c text and as a script file."""
import pytest

from shell_harness import DASH, dash_c, run_peer, sh_c

SHOW = 'show() { for a in "$@"; do printf "[%s]" "$a"; done; echo; }; '


def same_both_ways(run, tmp_path, snippet):
    """Equal stdout and status under both shells, from -c and from a script file."""
    ours = sh_c(run, snippet, cwd=tmp_path, timeout=10)
    theirs = dash_c(snippet, cwd=tmp_path, timeout=10)
    assert (ours.out, ours.status) == (theirs.out, theirs.status), \
        f"-c {snippet!r}\nkorvane: {ours!r}\ndash:    {theirs!r}"
    script = tmp_path / "script.sh"
    script.write_text(snippet + "\n")
    ours = run("sh", str(script), cwd=tmp_path, timeout=10)
    theirs = run_peer(DASH, [str(script)], cwd=tmp_path, timeout=10)
    assert (ours.out, ours.status) == (theirs.out, theirs.status), \
        f"file {snippet!r}\nkorvane: {ours!r}\ndash:    {theirs!r}"
    return ours


# Quotes in ${...} operands quote and are removed; a quoted pattern character is literal.
OPERANDS = [
    'set -- a "b c"; show ${1+"$@"}',
    'set -- a "b c"; show "${1+"$@"}"',
    'set --; show ${1+"$@"} end',
    "g=${G-'grep'}; show \"$g\" ${G-'a  b'} \"${G-'a b'}\"",
    'show ${u-"a  b"} ${u-a  b} ${u-a\\ \\ b} "${u-a  b}"',
    'show ${u-""} ${u-} "${u-}" ${u-"a"b  c}',
    'IFS=:; show ${u-a:b} "${u-a:b}"',
    'v="a b"; show ${u-$v} ${u-"$v"} "${u-$v}"',
    'x=${u-a  b}; show "$x"; show ${y="c  d"} "$y"',
    "show \"${u-'}'}\" \"${u-a\\}b}\" \"${u-a\\\"b}\" \"${u-\\$x}\"",
    'touch f1 f2; show ${u-f*} ${u-"f*"} "${u-f*}"',
    'src=a/b/c; while [ -n "$src" ]; do p=${src%%/*}; src=${src#"$p"}; src=${src#/}; show "$p"; done',
    'v="a*c"; show "${v#"a*"}" "${v#a\\*}" ${v#a\\*} "${v#a*}" ${v%"*c"} ${v%*c}',
    'p="*"; v=abc; show "${v##$p}" "${v##"$p"}" ${v%%$p} x',
    'v=abc; show ${v%"c"} "${v%\\c}" ${v#"\'a\'"} ${v#\'a\'}',
    'show ${u-$(echo "}")} "${u-$(echo \')\')}" ${u-`echo x`}',
    'v=1; show ${v:+"a  b"} ${v:+a  b} "${v:+$v  $v}"',
]

# Only braces and quotes nest in an operand; a backslash before any character makes it literal.
OPERAND_PATTERNS = [
    'v="a(b"; show "${v#*(}" ${v%(*} "${u-(}"',
    'v="f()"; show ${v%\\(\\)} "${v%()}"',
    'v=a.tar.gz; show ${v%\\.gz} ${v#\\-} ${v%.\\g*} ${v#\\a}',
    'v=a-b; show ${v#\\-} ${v#a\\-} ${v%\\b}',
    'v="a\\b"; show "${v#a\\\\}" ${v%\\\\b}',
]


@pytest.mark.parametrize("snippet", [pytest.param(s, id=f"{group}-{i}")
                                     for group, table in (("operand", OPERANDS),
                                                          ("pattern", OPERAND_PATTERNS))
                                     for i, s in enumerate(table)])
def test_operands_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, SHOW + snippet)
