"""The shell's expansions as a user meets them: quoting, the ${} operators, field splitting,
globbing on fixtures, command substitution and arithmetic against dash; the deliberate differences
from dash checked against their own values; the messages of expansion errors, fatal in a script."""

import shutil

import pytest

from kvtest import KORVANE
from shell_harness import run_peer, same_as_dash, sh_c

# Several fields made visible: each argument in brackets.
SHOW = 'show() { for a in "$@"; do printf "[%s]" "$a"; done; echo; }; '

QUOTING = [
    'show a "b c" \'d  e\' f\\ g',
    'show "" \'\' a"" ""b',
    'v=; show $v "$v" x$v',
    'show "a\'b" \'c"d\' \\"\\\'',
    'x=5; show "\\$x \\`y\\` \\\\ \\a" "$x" \'$x\' \\$x "${x}y"',
    'show a\\\\b \'a\\\\b\' "a\\\\b" "\\\\\\\\"',
    'v=\'*\'; show "$v" \'$v\'',
    'show $ "$" a$ "$ x"',
    'a=x; show "$a" "${a}" "$a$a" $a-$a "$a"_ $a_ ${a}_',
    'show "\\x" "\\"" "a\\\nb"',
    'show "a"b\'c\'d "$(echo a)"b',
    'v=\'a\\b\'; show $v "$v"',
    'v=\'a\\*\'; show $v "$v"',
    "v='[a]'; show $v",
    'show "${e}" ${e} "${e}x"',
    'show \'\' """" x\'\'y',
    'v=\'$HOME\'; show $v "$v"',
    # The input bytes 0x03 and 0x04 are ordinary characters everywhere.
    'v="a\x03b\x04"; show "$v" $v x\x03y \'\x04\' ${u:-\x03} "${v#a\x03}" "$(echo \x03\x04)" ${#v}',
]

POSITIONAL = [
    'set -- a "b c" ""; show "$@"',
    'set -- a "b c" ""; show $@',
    'set -- a "b c" ""; show "$*"',
    'set -- a "b c" ""; show $*',
    'set -- a "b c"; show x"$@"y',
    'set -- a "b c"; show x$@y',
    'set --; show "$@"',
    'set --; show "$*"',
    'set --; show $@ $*',
    'set -- a b; IFS=:; show "$*"',
    'set -- a b; IFS=; show "$*" $*',
    'set -- 1 2 3 4 5 6 7 8 9 10 11; show $10 ${10} ${11} $#',
    'set -- a; show "$#" "$1" "${1}" "$2" "${2}"',
    'f() { show "$@"; show "$#"; }; f a "b c"',
]

PARAMETERS = [
    'show "${u-def}" "${e-def}" "${v-def}"',
    'show "${u:-def}" "${e:-def}" "${v:-def}"',
    'show "${u+alt}" "${e+alt}" "${v+alt}"',
    'show "${u:+alt}" "${e:+alt}" "${v:+alt}"',
    'show "${u=new}" "$u"',
    'show "${e:=new}" "$e"',
    'show "${v=new}" "$v"',
    'show ${u:-a b}',
    'show "${#v}" "${#u}" "${#e}" ${#}',
    'show ${v-$v$v}',
    'p=a/b/c.d; show ${p#*/} ${p##*/} ${p%/*} ${p%%/*} ${p%.*} ${p#a}',
    'p=a/b/c.d; show "${p#x}" "${p%x}" "${p#}" "${p##*}" "${p%%*}"',
    'p=aaa; show ${p#a} ${p##a} ${p#a*} ${p##a*} ${p%a*} ${p%%a*}',
    'p=abc; q="b*"; show ${p#a$q} ${p%$q}',
    'p=abcabc; show ${p#?} ${p%?} ${p#[ab]} ${p%[!a]}',
    'show ${u#x} "${u%x}" "${e#x}"',
    'x=5; show $((${x}+1)) ${x:+$x}',
    'show "${?}" "${$}" >/dev/null; echo ok',
    'set -- a b; show "${@}" "${*}" ${#@} ${#*}',
    "v='a b'; show ${v#a }",
    'show "${u:-$(echo sub)}" ${u:-`echo bq`}',
    'show "${e:-a}${e:+b}" "${v:+b}${v:-c}"',
    'set -- x; show ${1+set} ${2+set} ${2-unset}',
    'show ${w:=a b}; show "$w"',
    'show ${w=} "${w}"',
    'v=/usr/local/bin; show ${v##*/} ${v%/*} ${v#/} ${v%%/*}',
    'v=file.tar.gz; show ${v%.*} ${v%%.*} ${v#*.} ${v##*.}',
    'v=aXbXc; show ${v%X*} ${v%%X*} ${v#*X} ${v##*X}',
    'v=abc; show ${v#abc} ${v%abc} "${v#abcd}"',
    'v="xx"; show ${v#x} ${v##x}',
    'show "${#v}${#e}" ${#v}x',
    "v='\\abc'; show \"${v#\\\\}\" \"${v#\\\\a}\" ${v%c}",
]

SPLITTING = [
    'v="  a  b  "; show $v',
    "v='a\tb\nc'; show $v",
    'IFS=:; v=a:b; show $v "$v"',
    'IFS=; v="a b"; show $v',
    'IFS=" :"; v="a : b"; show $v',
    'v="a "; w=" b"; show $v$w $v"x" x$w',
    'v=" "; show a${v}b',
    'v="a b"; for i in $v; do echo "<$i>"; done',
    'v="x y"; set -- $v; echo $#',
    'unset IFS; v="a:b c"; show $v',
    'v="a  b"; show "$v"$v',
    'IFS=,; v="a,b c"; show $v',
    'IFS=" "; v=" a  b "; show $v',
    'set -- "a b" c; IFS=; show $@ "$@"',
    'IFS=:; set -- "a:b" c; show $@ "$@" $*',
    'v="a b"; show x${v}y "x${v}y"',
    'v="1 2 3"; set -- $v; echo $# $2',
    'v="  "; show $v; show "$v"',
    'IFS=-; v=a-b; show $v; IFS=" "; show $v',
    # Text after a value that ended in IFS characters starts a new field.
    'v="a "; e=; show $v""; show $v$e; show $v"$e"; set -- p q; show $v"$@"',
    'v=" "; show ""$v""; show x${v}"" ""${v}x',
    'v="a b"; show ${v}"c d" "$v"$v',
]

GLOBBING = [
    'show *.c',
    'show *.[ch]',
    'show ?.c',
    'show [ab].c',
    'show [!a].c',
    'show *.none',
    'show "*.c" \'*.c\' \\*.c',
    'show sub/*',
    'show */*.c',
    'show .*.c',
    'p="*.c"; show $p "$p"',
    'p="[ab]"; show $p.c',
    'show x*y',
    'show x\\*y',
    'for f in *.h; do echo $f; done',
    'case a.c in *.c) echo match;; esac',
    # A case pattern: quoted text literal, an unquoted expansion keeps its pattern characters.
    "p='a*'; case abc in $p) echo unquoted;; esac; case abc in \"$p\") echo quoted;; esac",
    "p='a*'; case 'a*' in \"$p\") echo literal;; esac; case 'a*' in a\\*) echo escaped;; esac",
    "v='x*'; case $v in 'x*') echo plain-word;; esac; case \"$v\" in x\\*) echo again;; esac",
    "p='[ab]'; case b in $p) echo class;; esac; case '[ab]' in \"$p\") echo lit;; esac",
    'show [a-b].c',
    'show *.*',
    'show *',
    'show sub/../*.c',
    'show *c',
    'show "s"*',
    'show \\[a].c',
    'show [[:alpha:]].c',
    'echo * | wc -w',
    'show "sub"/*.c',
]

COMMAND_SUBSTITUTION = [
    'show $(echo a b) "$(echo a b)"',
    'show "$(printf "a\\n\\n\\n")" end',
    'show "$(printf "a\\nb\\n")"',
    'show $(printf "a\\nb\\n")',
    'show `echo x` "`echo y z`"',
    'show $(echo $(echo nested))',
    'x=$(false); echo $?',
    'x=$(exit 3); echo $?',
    'x=$(true); echo $?',
    'false; x=1; echo $?',
    'v=$(echo "a  b"); show "$v" $v',
    'show "$(echo "a)b")"',
    'show $(echo "*.c")',
    'x=$(echo out; echo err >&2); show "$x"',
    'show "$(x=inner; echo $x)" "$x"',
    'show "$(cd / && pwd)"; pwd >/dev/null',
    'show $(printf "")x',
    'echo $(trap "echo t" EXIT; echo body)',
    'show "$(echo a; echo b)"',
    'x=$(printf "a\\nb\\n\\n"); show "$x"',
    'echo "$(echo "$(echo deep)")"',
    'f() { echo fn; }; show "$(f)"',
    '[ "$(echo $$)" = "$$" ] && echo same',
    'x=$(cat <<EOF\nhello\nEOF\n); show "$x"',
    'show $(echo a | tr a b)',
    'v=$(echo "*"); show "$v"',
    'show $(echo; echo; echo x)',
    'x=$(echo a; exit 4) && echo no || echo "status $?"',
    'x=$(kill -9 $(exec sh -c \'echo $PPID\')); echo $?',
    'show "$(echo "a \\"b\\" c")"',
    'x=$(echo "$(echo \'q\')"); show $x',
    'show "$( (echo sub) )"',
    'set -- $(echo a b c); show $# $2',
    'show $(echo a\\ \\ b) "$(echo a\\ \\ b)"',
    'v=$(printf "%s" "a b"); IFS=; show $v',
    'show `echo \\$HOME | wc -c`',
    'show "$(for i in 1 2; do echo $i; done)"',
    'show "$(if true; then echo t; fi)" "$(while false; do :; done; echo w)"',
    'x=$(printf "a\\0b\\0"); show "$x" ${#x}',
]

ARITHMETIC = [
    'echo $((1 + 2 * 3)) $(((1 + 2) * 3)) $((7 / 2)) $((-7 / 2)) $((-7 % 3))',
    'echo $((0x10 + 010)) $((0X1f)) $((017))',
    'echo $((1 < 2)) $((2 <= 1)) $((3 >= 3)) $((1 == 1)) $((1 != 1)) $((2 > 1))',
    'echo $((6 & 3)) $((6 | 3)) $((6 ^ 3)) $((~0)) $((!0)) $((!5))',
    'echo $((1 << 4)) $((-16 >> 2)) $((256 >> 4))',
    'echo $((1 && 2)) $((0 && 2)) $((0 || 3)) $((0 || 0))',
    'echo $((1 ? 2 : 3)) $((0 ? 2 : 3)) $((0 ? 1 : 0 ? 2 : 3))',
    'x=4; echo $((x * 2)) $(($x * 2)) $((x += 3)) $x',
    'x=4; echo $((x -= 1)) $((x *= 3)) $((x /= 2)) $((x %= 4)) $((x <<= 3)) $((x >>= 1))',
    'x=12; echo $((x &= 10)) $((x |= 5)) $((x ^= 3))',
    'echo $((u + 1)) $((e + 1))',
    'a=1; echo $((a = a + 1)) $a $((b = c = 5)) $b $c',
    'x=0; echo $((x ? 10 / x : 0)) $((x && 1 / x)) $((!x || 1 / x))',
    'x=0; echo $((x && (y = 5))) ${y:-unset}',
    'echo $(( 1 +\n2 ))',
    'n=3; echo $((n > 2 ? n - 2 : n + 2))',
    'i=0; while [ $i -lt 5 ]; do i=$((i + 1)); done; echo $i',
    'echo $(( - -5 )) $(( +5 )) $(( -(3) ))',
    'echo $((-5 / 2)) $((-5 % 2)) $((5 % -2))',
    'echo $(( (2+3) * (4-1) ))',
    'x=3; y=4; echo $(( x * x + y * y ))',
    'echo $((1 == 1 && 2 == 2)) $((1 == 2 || 0))',
    'echo $((0x7fffffff)) $((-2147483648))',
    'i=10; echo $((i%3)) $((i/3)) $((i-=3)) $i',
    'n=1; n=$((n << 2 | 1)); echo $n',
    'echo $(( (1 + (2 * (3 + 4))) ))',
    'a=3; b=a; echo $(( $b + 1 ))',
    'x=7; echo $(( x % 4 == 3 ? 1 : 0 )) $(( (x & 1) && (x > 5) ))',
    'echo $(( $(echo 3) * 2 )) "$(( 1 << 10 ))"',
]


@pytest.fixture
def glob_fixtures(tmp_path):
    for name in ["a.c", "b.c", "c.h", ".hidden.c", "x*y", "xay"]:
        (tmp_path / name).write_text("")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "z.c").write_text("")
    return tmp_path


def expand_env():
    return {"v": "val", "e": ""}


@pytest.mark.parametrize("snippet", QUOTING + POSITIONAL, ids=range(len(QUOTING + POSITIONAL)))
def test_quoting_like_dash(run, tmp_path, snippet):
    same_as_dash(run, SHOW + snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", PARAMETERS, ids=range(len(PARAMETERS)))
def test_parameter_operators_like_dash(run, tmp_path, snippet):
    same_as_dash(run, SHOW + 'v=val; e=; unset u; ' + snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", SPLITTING, ids=range(len(SPLITTING)))
def test_splitting_like_dash(run, tmp_path, snippet):
    same_as_dash(run, SHOW + snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", GLOBBING, ids=range(len(GLOBBING)))
def test_globbing_like_dash(run, glob_fixtures, snippet):
    same_as_dash(run, SHOW + snippet, tmp_path=glob_fixtures)


@pytest.mark.parametrize("snippet", COMMAND_SUBSTITUTION, ids=range(len(COMMAND_SUBSTITUTION)))
def test_command_substitution_like_dash(run, glob_fixtures, snippet):
    same_as_dash(run, SHOW + snippet, tmp_path=glob_fixtures)


# A lone echo or printf with literal operands runs without a child; the same body behind a ':'
# always gets one. Each pair must give the same output, messages and status, in each setting
# below ({} is the substitution). Rows: (body, dash agrees on stdout and status).
LONE_OUTPUT_BODIES = [
    ("echo a", True),
    ("echo -n a", True),
    ("echo 'a  b' '' c", True),
    ("echo -- -n x", True),
    ("printf b", True),
    (r"printf '%s-%s\n' a b c", True),
    (r"printf '\n\n\n'", True),
    (r"printf 'a\nb\n\n'", True),
    (r"printf '%s\0%s' a b", True),
    (r"printf 'a\cb'", False),      # stops at \c (dash prints it as it stands)
    (r"printf '%b' 'x\ny\n'", True),
    ("printf -- %s x", True),
    ("printf %100000d 7", True),     # more than a pipe holds
    ("printf %d abc", False),        # message and status 1 (dash: other wording)
    ("printf %z", False),            # invalid format: status 1 (dash: 2)
    ("printf %d 1 2x", False),
    ("printf", False),               # usage: must end the child, not the shell
    ("echo 'a", False),              # unterminated: a syntax error in the child
]

LONE_OUTPUT_SETTINGS = [
    'x={}; s=$?; echo "[$x] $s ${{#x}}"',
    'show {} $?; echo after',
    'printf pending; x={}; echo "<$x>"',
    'exec >&-; x={}; echo "[$x] $?" >&2; echo still closed; echo $? >&2',
    'exec 3>&1 4>&2 <&- >&- 2>&-; x={}; echo "[$x] $?" >&3; echo out 2>&4; echo $? >&3',
    'exec >/dev/full; x={}; echo "[$x] $?" >&2',
    'ulimit -f 1; x={}; echo "${{#x}} $?"',
    'trap "echo trapped" EXIT; x={}; echo "[$x]"',
    'set -x; x={}; echo "[$x]"',
    'y=`{}`; echo "[$y]"',
]


def lone_output_cases():
    for b, (body, like_dash) in enumerate(LONE_OUTPUT_BODIES):
        for s, setting in enumerate(LONE_OUTPUT_SETTINGS):
            if setting.startswith("y=`"):
                sub = setting.replace("{}", body)
                forked = setting.replace("{}", ": ; " + body)
            else:
                sub = setting.format("$(" + body + ")")
                forked = setting.format("$(: ; " + body + ")")
            yield pytest.param(sub, forked, like_dash, id=f"{b}-{s}")


@pytest.mark.parametrize("snippet,forked,like_dash", list(lone_output_cases()))
def test_lone_output_substitution_as_in_a_child(run, tmp_path, snippet, forked, like_dash):
    ours = sh_c(run, SHOW + snippet, cwd=tmp_path)
    child = sh_c(run, SHOW + forked, cwd=tmp_path)
    strip = (lambda err: err.replace("+ : ; ", "+ ").replace("+ :\n", ""))
    assert (ours.out, ours.err, ours.status) == (child.out, strip(child.err), child.status), snippet
    if like_dash:
        same_as_dash(run, SHOW + snippet, tmp_path=tmp_path)


@pytest.mark.skipif(not shutil.which("strace"), reason="strace is not installed")
@pytest.mark.parametrize("snippet,children", [
    ("x=$(echo a); y=`printf '%s' b`; echo $x$y", 0),
    # Anything beyond literal words keeps its child.
    ("v=a; x=$(echo $v); echo $x", 1),
    ("x=$(echo a >&2); echo $x", 1),
    ("x=$(echo a; echo b); echo $x", 1),
    ("x=$(echo *); echo $x", 1),
    ("x=$(echo {a,b}); echo $x", 1),
    ("x=$(printf); echo $x", 1),
])
def test_lone_output_substitution_starts_no_child(run, tmp_path, snippet, children):
    log = tmp_path / "trace"
    r = run_peer(shutil.which("strace"), ["-f", "-qq", "-o", str(log), "-e", "trace=fork,vfork,clone,clone3",
                            str(KORVANE), "sh", "-c", snippet], cwd=tmp_path)
    assert r.status == 0, r
    started = [line for line in log.read_text().splitlines() if "clone" in line or "fork" in line]
    assert len(started) == children, started


@pytest.mark.parametrize("snippet", ARITHMETIC, ids=range(len(ARITHMETIC)))
def test_arithmetic_like_dash(run, tmp_path, snippet):
    same_as_dash(run, 'e=; ' + snippet, tmp_path=tmp_path)


# ---------------------------------------------------------------------------------------------
# Deliberate differences from dash: each checked against the shell's own value.

def long_bits():
    """The width of long in the build under test (the ELF class of the binary)."""
    with open(KORVANE, "rb") as f:
        return 64 if f.read(5)[4] == 2 else 32


DIFFERENCES = [
    # Braces expand; a single alternative or an open brace stays.
    ('show x{a,b}y {1,2}{3,4} {a} {} {a,b "{a,b}"', '[xay][xby][13][14][23][24][{a}][{}][{a,b][{a,b}]\n'),
    ('show {a,b{c,d}}e {a,}x', '[ae][bce][bde][ax][x]\n'),
    ('v="{a,b}"; show $v', '[{a,b}]\n'),
    # An expansion that sets IFS splits the rest of the command with the new value.
    # (the ":" and the "1" themselves are separators then, each ending an empty field)
    ('IFS=; v="a:b c"; show ${IFS:=:} $v; show $((IFS=1)) $v', '[][a][b c]\n[][a:b c]\n'),
    # No tilde expansion.
    ('HOME=/h; show ~ ~/x', '[~][~/x]\n'),
    # Substrings: offset and length are arithmetic; a negative offset counts as 0.
    ('v=abcdef; show "${v:1:2}" "${v:4}" "${v:9}" "${v:0:0}" "${v: -3:2}" "${v:1+1:1*3}"',
     '[bc][ef][][][ab][cde]\n'),
    ('n=2; v=abcdef; show "${v:n}" "${v:$n:n}" "${u:0:2}"', '[cdef][cd][]\n'),
    # Replacement: first or every match, longest at each place, never twice at one place.
    ('v=abcabc; show "${v/b/X}" "${v//b/X}" "${v//bc}" "${v/x/X}" "${v//?/.}"',
     '[aXcabc][aXcaXc][aa][abcabc][......]\n'),
    ('v=abc; show "${v//*/x}" "${v///x}" "${v//[ac]/-}" "${v/a*/Z}"', '[x][abc][-b-][Z]\n'),
    # The replacement is a word of its own: its quotes are removed, an unquoted result splits.
    ('v=abc; r=R; show "${v/b/$r}" ${v/b/"q q"} "${v/b/"q q"}"', '[aRc][aq][qc][aq qc]\n'),
    (r'v="a b"; show ${v/"a b"/x} ${v/a\ /y}', '[x][yb]\n'),
    ('v="a*c"; show "${v/\\*/-}"', '[a-c]\n'),
    # Arithmetic: power, comma, nested ?: in either branch.
    ('echo $((2**10)) $((2**3**2)) $((0**0)) $((-2**2))', '1024 512 1 4\n'),
    ('echo $((a=5, a+1)) $a $((1,2,3))', '6 5 3\n'),
    ('echo $((1?0?4:5:6)) $((0?1:0?2:3))', '5 3\n'),
    ('x=0; echo $((0 ? (x = 9) : 1)) $x', '1 0\n'),
    # Increments, and a variable's text is evaluated as an expression.
    ('x=4; echo $((x++)) $x $((x--)) $x $((++x)) $((--x))', '4 5 5 4 5 4\n'),
    ('x=2+3; echo $((x * 2)) $((x))', '10 5\n'),
    ('x="(x=5)+y"; y=1; echo $((x)) $x', '6 5\n'),
    ('echo $((   )) $(()) x', '0 0 x\n'),
    # A command substitution's status is $? at once, also later in the same command.
    ('show $(exit 1) $?', '[1]\n'),
    # $(trap) lists the shell's own traps; the child's EXIT trap runs in the child only.
    ('trap "echo bye" EXIT; show "$(trap)"', "[trap -- 'echo bye' EXIT]\nbye\n"),
    ('trap "echo parent" EXIT; x=$(trap "echo child" EXIT; echo v); show "$x"', '[v\nchild]\nparent\n'),
]


@pytest.mark.parametrize("snippet,expect", DIFFERENCES, ids=range(len(DIFFERENCES)))
def test_deliberate_differences(run, tmp_path, snippet, expect):
    r = sh_c(run, SHOW + snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (expect, "", 0)


def test_arithmetic_is_long_wide(run, tmp_path):
    bits = long_bits()
    top = (1 << (bits - 1)) - 1
    snippet = ('echo $((4294967295)) $((%d + 1)) $((-%d - 1 - 1)) $(((-%d - 1) / -1)) $(((-%d - 1) %% -1))'
               ' $((1 << %d)) $((99999999999999999999)) $((3**50))'
               % (top, top, top, top, bits + 1))
    r = sh_c(run, snippet, cwd=tmp_path)
    mask = (1 << bits) - 1

    def signed(n):
        n &= mask
        return n - (1 << bits) if n >> (bits - 1) else n
    expect = [signed(4294967295), -top - 1, top, -top - 1, 0, 2, 0, signed(3 ** 50)]
    assert (r.out.split(), r.status) == ([str(n) for n in expect], 0)


def test_random_values(run, tmp_path):
    r = sh_c(run, 'echo $RANDOM $RANDOM $RANDOM $RANDOM; '
             'echo $(echo $RANDOM) $(echo $RANDOM) $(echo $RANDOM) $(echo $RANDOM)', cwd=tmp_path)
    lines = r.out.split("\n")
    first = [int(n) for n in lines[0].split()]
    children = [int(n) for n in lines[1].split()]
    assert all(0 <= n <= 32767 for n in first + children)
    assert len(set(first)) > 1
    # Each child reseeds (its own pid and clock): the children do not all repeat one value.
    assert len(set(children)) > 1
    r = sh_c(run, 'RANDOM=7; echo $RANDOM $RANDOM; unset RANDOM; echo ${#RANDOM}', cwd=tmp_path)
    assert r.out.split("\n")[0] == "7 7"


# ---------------------------------------------------------------------------------------------
# Errors of expansions: the message, then in a script the shell leaves (status 2, as dash's,
# nothing after).

ERRORS = [
    ('echo $((7 / 0))', "divide by zero"),
    ('echo $((7 % 0))', "divide by zero"),
    ('x=0; echo $((x /= 0))', "divide by zero"),
    ('echo $((2 ** -1))', "exponent less than 0"),
    ('x=x; echo $((x + 1))', "expression recursion loop detected"),
    ('echo $((1 +))', "arithmetic syntax error"),
    ('echo $((1 ? 2))', "malformed ?: operator"),
    ('v=abc; echo ${v:1:-1}', "malformed ${v:...}"),
    ('echo ${1=x}', "$1: cannot assign in this way"),
    ('echo ${u?}', "u: parameter null or not set"),
    ('e=; echo ${e:?}', "e: parameter null or not set"),
    ('echo ${u?custom words}', "u: custom words"),
    ('v=abc; echo ${v:1/0}', "divide by zero"),
]


@pytest.mark.parametrize("snippet,message", ERRORS, ids=range(len(ERRORS)))
def test_expansion_errors_end_a_script(run, tmp_path, snippet, message):
    r = sh_c(run, snippet + '; echo after', cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("", "sh: %s\n" % message, 2)


def test_expansion_error_in_a_script_file(run, tmp_path):
    (tmp_path / "s").write_text('echo before\necho ${u?gone}\necho after\n')
    r = run("sh", "s", cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("before\n", "sh: u: gone\n", 2)


def test_unset_default_operand_and_status(run, tmp_path):
    # Not errors: "?" on a set value, ":?" on a non-empty one.
    same_as_dash(run, 'v=x; echo ${v?} ${v:?}; echo $?', tmp_path=tmp_path)
