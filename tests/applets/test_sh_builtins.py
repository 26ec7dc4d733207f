"""The shell's variable, parameter, function and directory builtins, run as a user would: a table
per builtin against dash where dash agrees, and the shell's own values where it deliberately
differs."""
import os

import pytest

from shell_harness import dash_c, same_as_dash, sh_c

# ---------------------------------------------------------------------------------------------
# Differential tables: the same output and status as dash.

SET_SHIFT = [
    'set a "b c"; echo $#; echo "$2"',
    'set a b; set --; echo $#',
    'set -- -x y; echo "$1 $2"',
    'set a b; set -x; set +x; echo "$#:$*"',
    'set a b c; shift; echo "$@"',
    'set a b c; shift 2; echo "$#:$1"',
    'set a b; shift 2; echo "$#"',
    'set a b; shift 0; echo "$*"',
    'f() { shift; echo "$@"; }; f 1 2 3',
    'set x; f() { set y z; echo "$*"; }; f a; echo "$*"',
]

READ_IFS = [
    "echo 'x y z' | { read a b; echo \"[$a][$b]\"; }",
    "echo '  lead  trail  ' | { read r; echo \"[$r]\"; }",
    "echo '  one  ' | { read a b; echo \"[$a][$b]\"; }",
    "printf 'a:b::c\\n' | { IFS=: read w x y z; echo \"[$w][$x][$y][$z]\"; }",
    "printf ':a\\n' | { IFS=: read x y; echo \"[$x][$y]\"; }",
    "printf 'a : b\\n' | { IFS=' :' read x y; echo \"[$x][$y]\"; }",
    "printf 'a\\\\\\nb\\n' | { read x; printf '%s\\n' \"$x\"; }",
    "printf 'a\\\\b c\\n' | { read x y; printf '%s|%s\\n' \"$x\" \"$y\"; }",
    "printf 'a\\\\b\\n' | { read -r x; printf '%s\\n' \"$x\"; }",
    "printf 'x y z' | { read a b; echo \"$? [$a][$b]\"; }",
    "printf '' | { read a; echo \"$? [$a]\"; }",
    "printf 'one\\ntwo\\n' | while read l; do echo \"<$l>\"; done",
    "echo hi > f; exec 4<f; read x <&4; echo $x",
    "printf 'a\\nb c\\n' > f; while read x y; do echo \"$x|$y\"; done < f",
    "printf 'one\\ntwo\\nthree\\n' > f; { read a; cat; } < f",
]

CD_PWD = [
    'cd /tmp && pwd && echo $PWD',
    'cd /tmp; cd ..; pwd; echo $PWD',
    'mkdir -p d/e; cd d/e; pwd | sed "s|.*/||"; cd ../..; ls -d d',
    'cd /; cd tmp; pwd',
    'cd -- /; pwd',
    'HOME=/tmp; cd; pwd',
    'cd /tmp; sh -c pwd',
]

EVAL = [
    'eval "x=1; echo \\$x"',
    "eval 'for i in 1 2; do echo $i; done'",
    'eval echo a b',
    "x='$y'; y=5; eval echo $x",
    'eval "exit 3"; echo no',
    'eval; echo $?',
    "eval 'f() { echo in f; }'; f",
    "eval 'false'; echo $?",
    "x=ok; eval 'echo $x'",
    # the words are expanded once, before eval: their backslashes and quotes reach the parser
    "eval 'printf \"%s\\n\" a\\\\\\\\b'",
    "eval 'printf \"%s\\n\" \"q\\\"x\"'",
    "x='a\\b'; eval 'printf \"%s\\n\" \"$x\"'",
    "eval printf '%s\\\\n' 'a*'",
    "touch a1 a2; eval echo 'a*'",
    "x='$(echo no)'; eval 'printf \"%s\\n\" \"$x\"'",
]

UNSET = [
    'x=1; unset x; echo "[${x-unset}]"',
    'x=1; y=2; unset x y; echo "[${x-u}${y-u}]"',
    'unset never_set; echo $?',
    'f() { echo f; }; unset -f f; f 2>/dev/null; echo $?',
    'f() { echo f; }; unset f; f',
    'x=1; f() { :; }; unset -v x; f; echo "[${x-u}]"',
    'export E=1; unset E; env | grep -c "^E=" ',
]

TYPE = [
    'type cd',
    'type ls',
    'type /bin/sh',
]

UMASK = [
    'umask 022; umask',
    'umask 077; umask',
    'umask 0; umask',
    'umask u=rwx,g=rx,o=; umask',
    'umask 0; umask g-w,o-w; umask',
    'umask a=rx; umask',
    'umask 022; umask g+w; umask',
    'umask 777; umask u+rwx; umask',
    'umask -- 027; umask',
    'umask 022; touch f; ls -l f | cut -c1-10',
    'umask u=rwx,g=,o=; mkdir d; ls -ld d | cut -c1-10',
]

ULIMIT = [
    'ulimit -n 64; ulimit -n; ulimit -H -n; ulimit -S -n',
    'ulimit -c 4; ulimit -c; ulimit -H -c',
    'ulimit -S -c 0; ulimit -S -c',
    'ulimit -S -n 32; ulimit -n; ulimit -H -n 48; ulimit -H -n',
    'ulimit -f unlimited 2>/dev/null; ulimit -f',
    'ulimit -t 100; ulimit -t',
    'ulimit 2048; ulimit -f; ulimit -H -f',
    'ulimit -St 50; ulimit -t',
]

LOCAL = [
    'x=1; f() { local x=2; echo $x; }; f; echo $x',
    'f() { local y=3; echo $y; }; f; echo "[${y-unset}]"',
    'x=g; f() { local x=f; g; }; g() { echo $x; }; f; echo $x',
    'f() { local v=$1; [ $1 -gt 0 ] && f $(($1-1)); echo $v; }; f 2',
    'export X=outer; f() { local X=inner; env | grep "^X="; }; f; env | grep "^X="',
    'f() { local a=1 b=2; echo $a$b; }; f; echo "[${a-u}${b-u}]"',
]

BREAK_CONTINUE = [
    'for i in 1 2 3; do for j in a b; do [ $j = b ] && continue 2; echo $i$j; done; done',
    'for i in 1 2; do for j in 1 2; do break 2; done; echo no; done; echo end',
    'for i in 1 2; do for j in 1 2; do break 5; done; echo no; done; echo end',
    'for i in 1 2 3; do [ $i = 2 ] && continue; echo $i; done',
    'while :; do break; done; echo $?',
    'i=0; while [ $i -lt 5 ]; do i=$((i+1)); [ $i = 3 ] && break; done; echo $i',
    'for i in a b; do until false; do continue 2; done; done; echo $i',
    'f() { break; }; for i in 1 2; do f 2>/dev/null; echo $i; done',
]

EXPORT = [
    'A=1; export A; env | grep "^A="',
    'export C=x D=y; env | grep -E "^(C|D)="',
    'export E=1; E=2; env | grep "^E="',
    'F=1; env | grep -c "^F="',
    'export G="a b"; sh -c "echo \\$G"',
]

FUNCTIONS = [
    'f() { return 3; echo no; }; f; echo $?',
    'f() { false; return; }; f; echo $?',
    'g() { echo "$# $*"; }; set -- a b; g 1 2 3; echo "$# $*"',
    'f() { [ $1 -gt 0 ] && f $(($1-1)); echo $1; }; f 3',
    'f() { f() { echo new; }; echo old; }; f; f',
    'f() { unset -f f; echo still; }; f; f 2>/dev/null || echo gone',
    'f() { echo one; }; f() { echo two; }; f',
    'for i in 1 2 3; do f() { echo def$i; }; f; done',
    'x=1; f() { echo "in $x"; sh -c "echo child \\$x"; }; x=2 f; echo "after $x"',
    'f() { echo "$@"; }; f "a b" c',
    'f() { :; }; f; echo $?',
    'f() { echo $1; }; f; f x',
    ': ; echo $?',
    'false; : ignored words; echo $?',
]

SOURCE = [
    "echo 'echo sourced; x=1' > s; . ./s; echo $x",
    "echo 'return 4; echo no' > s; . ./s; echo $?",
    "echo 'f() { echo from file; }' > s; . ./s; f",
    "printf 'a=1\\nb=2\\n' > s; source ./s 2>/dev/null || . ./s; echo $a$b",
]


@pytest.mark.parametrize("snippet", SET_SHIFT + READ_IFS + CD_PWD + EVAL + UNSET + TYPE + UMASK
                         + LOCAL + BREAK_CONTINUE + EXPORT + FUNCTIONS + SOURCE)
def test_same_as_dash(run, tmp_path, snippet):
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", ULIMIT)
def test_ulimit_same_as_dash(run, tmp_path, snippet):
    same_as_dash(run, snippet, tmp_path=tmp_path)


def test_source_searches_path(run, tmp_path):
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "lib.sh").write_text("echo found in path\n")
    same_as_dash(run, f"PATH={tmp_path}/bin:$PATH; . lib.sh", tmp_path=tmp_path)


# ---------------------------------------------------------------------------------------------
# The shell's own values where it deliberately differs from dash, each next to dash's.

# (snippet, our stdout, our status, dash's stdout or None when dash stops with an error)
DELIBERATE = [
    # shift too far returns 1 and changes nothing
    ('set -- a b; shift 3; echo $? $#', "1 2\n", 0, None),
    ('set -- a b; shift 2; echo $#; shift 3; echo $?', "0\n1\n", 0, None),
    # local NAME starts empty
    ('x=outer; f() { local x; echo "[$x]"; }; f; echo $x', "[]\nouter\n", 0, "[outer]\nouter\n"),
    # prefix assignments are restored after every builtin, ":" and eval too
    ('x=1; x=2 :; echo $x', "1\n", 0, "2\n"),
    ('x=1; x=2 eval "echo \\$x"; echo $x', "2\n1\n", 0, "2\n2\n"),
    ('unset x; x=5 export x; echo "[${x-unset}]"', "[unset]\n", 0, "[5]\n"),
    ('x=1; f() { echo "f$x"; }; x=2 eval \'f; echo $x\'; echo $x', "f2\n2\n1\n", 0, "f2\n2\n2\n"),
    # a syntax error in eval gives 2 and the shell goes on
    ('eval "if"; echo $?', "2\n", 0, None),
    ('eval "echo a; fi"; echo $?', "2\n", 0, None),
    # "." gives the file the words after its name
    ('echo \'echo "$# $1"\' > s; set -- x y; . ./s a b; echo "$# $1"', "2 a\n2 x\n", 0, "2 x\n2 x\n"),
    ('echo \'echo "$#"\' > s; set -- x y; . ./s; echo "$#"', "0\n2\n", 0, "2\n2\n"),
    # a read's last name keeps the separators of the rest of the line
    ("printf 'a:b:\\n' | { IFS=: read x y; echo \"[$x][$y]\"; }", "[a][b:]\n", 0, "[a][b]\n"),
    # "--" before eval's words is dropped
    ('eval -- echo dashes', "dashes\n", 0, ""),
    # a builtin's status, a function's return value too, is 8 bits
    ('f() { return 300; }; f; echo $?', "44\n", 0, "300\n"),
    # ulimit takes a value attached to its letter, and several letters in one call
    ('ulimit -c0; ulimit -c', "0\n", 0, "0\n"),
    ('ulimit -n 100 -c 3; ulimit -n; ulimit -c', "100\n3\n", 0, None),
    # set lists variables unquoted
    ('x="a b"; set | grep "^x="', "x=a b\n", 0, "x='a b'\n"),
]


@pytest.mark.parametrize("snippet,out,status,dash_out", DELIBERATE)
def test_deliberate_differences(run, tmp_path, snippet, out, status, dash_out):
    ours = sh_c(run, snippet, cwd=tmp_path)
    assert (ours.out, ours.status) == (out, status), ours
    theirs = dash_c(snippet, cwd=tmp_path)
    if dash_out is None:
        assert theirs.status != 0 or theirs.out != out, theirs
    else:
        assert theirs.out == dash_out, theirs


# ---------------------------------------------------------------------------------------------
# Messages and statuses of each builtin, exactly.

# (snippet, stdout, stderr, status)
MESSAGES = [
    ('break; echo $?', "0\n", "sh: break: only meaningful in a loop\n", 0),
    ('continue 2; echo $?', "0\n", "sh: continue: only meaningful in a loop\n", 0),
    ('for i in 1 2; do for j in 1 2; do break x; echo no; done; echo no2; done; echo "$? $i$j"',
     "0 11\n", "sh: break: bad arguments\n", 0),
    ('for i in 1 2; do for j in 1 2; do continue 0; echo no; done; echo no2; done; echo "$i$j"',
     "11\n", "sh: continue: bad arguments\n", 0),
    ('f() { break; }; for i in 1 2; do f; echo $i; done',
     "1\n2\n", "sh: break: only meaningful in a loop\n" * 2, 0),
    ('f() { continue 2; }; for i in 1 2; do f; echo $i; done',
     "1\n2\n", "sh: continue: only meaningful in a loop\n" * 2, 0),
    ('f() { for j in a b; do break; done; echo "in $j"; }; for i in 1 2; do f; done; echo "$i"',
     "in a\nin a\n2\n", "", 0),
    ('return; echo $?', "1\n", "sh: return: not in a function or sourced script\n", 0),
    ('f() { return x; }; f; echo $?', "255\n", "sh: return: bad arguments\n", 0),
    ('f() { return 1 2; }; f; echo $?', "255\n", "sh: return: bad arguments\n", 0),
    ('local x; echo $?', "1\n", "sh: local: not in a function\n", 0),
    ('cd /nonexistent-dir; echo $?', "1\n", "sh: cd: /nonexistent-dir: No such file or directory\n", 0),
    ('type /nonexistent/ls; echo $?', "1\n", "sh: type: /nonexistent/ls: not found\n", 0),
    ('f() { :; }; type f cd; type nosuch-cmd; echo $?',
     "f is a function\ncd is a shell builtin\n1\n", "sh: type: nosuch-cmd: not found\n", 0),
    ('umask 8; echo $?; umask', "1\n0022\n", "sh: umask: invalid mode '8'\n", 0),
    ('umask u; echo $?', "1\n", "sh: umask: invalid mode 'u'\n", 0),
    ('unset -v -f x; echo $?', "1\n", "sh: unset: -v and -f are exclusive\n", 0),
    ('set -k; echo $?', "1\n", "sh: set: -k: invalid option\n", 0),
    ('set -o nosuchopt; echo $?', "1\n", "sh: set: nosuchopt: invalid option\n", 0),
    ('set -o pipefail -f; set -o; set +o pipefail +f; set +o',
     "set +o errexit\nset -o noglob\nset +o noexec\nset +o xtrace\nset +o nounset\nset -o pipefail\n"
     "set +o errexit\nset +o noglob\nset +o noexec\nset +o xtrace\nset +o nounset\nset +o pipefail\n", "", 0),
    ('read 1x; echo $?', "1\n", "sh: read: '1x': not a valid identifier\n", 0),
    ('echo v | { read QISH_VERSION; echo $?; }', "1\n", "sh: QISH_VERSION=v: readonly variable\n", 0),
    ('read -n x v; echo $?', "1\n", "sh: invalid count\n", 0),
    ('read -t 2097152 v; echo $?', "1\n", "sh: invalid timeout\n", 0),
    ('read -u -3 v; echo $?', "1\n", "sh: invalid file descriptor\n", 0),
    ('. ./nofile; echo $?', "1\n", "sh: can't open './nofile': No such file or directory\n", 0),
    ('.; echo $?', "2\n", "", 0),
    ('QISH_VERSION=x; echo $?; echo $QISH_VERSION', "1\n1.20.2\n", "sh: QISH_VERSION=x: readonly variable\n", 0),
    ('unset QISH_VERSION; echo $?', "1\n", "sh: QISH_VERSION: readonly variable\n", 0),
    ('export QISH_VERSION=2; echo $?', "1\n", "sh: QISH_VERSION=2: readonly variable\n", 0),
    ('ulimit -f 12x; echo $?', "1\n", "sh: invalid number '12x'\n", 0),
    # an unknown letter ends ulimit's scan with status 0; the option scanner reports it
    ('ulimit -n 99; ulimit -z -n 5; echo $?; ulimit -n', "0\n99\n", "ulimit: invalid option -- 'z'\n", 0),
    ('export -z; echo $?; unset -z; echo $?; read -z; echo $?', "1\n1\n1\n",
     "export: invalid option -- 'z'\nunset: invalid option -- 'z'\nread: invalid option -- 'z'\n", 0),
    ('ulimit -H -c 0; ulimit -S -c 1; echo $?; ulimit -S -c', "1\n0\n", "sh: error setting limit: Invalid argument\n", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", MESSAGES)
def test_messages(run, tmp_path, snippet, out, err, status):
    r = sh_c(run, "umask 022; " + snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (out, err, status)


# ---------------------------------------------------------------------------------------------
# Edge cases of the variable store and the builtins.

def test_random_and_ppid_computed_until_set(run):
    r = sh_c(run, 'a=$RANDOM; b=$RANDOM; echo "$a $b"; RANDOM=5; echo $RANDOM $RANDOM; unset RANDOM; '
                  'echo $RANDOM; echo $PPID; PPID=3; echo $PPID; unset PPID; echo $PPID')
    lines = r.out.split("\n")
    a, b = lines[0].split()
    assert a.isdigit() and b.isdigit()
    assert lines[1] == "5 5"
    assert lines[2].isdigit()
    assert lines[3] == str(os.getpid())
    assert lines[4] == "3"
    assert lines[5] == str(os.getpid())


def test_qish_version_is_exported_and_readonly(run):
    r = sh_c(run, 'env | grep "^QISH_VERSION="; QISH_VERSION=x; echo "$QISH_VERSION"',
             env={"QISH_VERSION": "from-outside"})
    assert r.out == "QISH_VERSION=1.20.2\n1.20.2\n"
    assert r.err == "sh: QISH_VERSION=x: readonly variable\n"


def test_export_n_home_keeps_the_variable(run):
    r = sh_c(run, 'export -n HOME; echo "$HOME"; env | grep -c "^HOME="; export HOME; env | grep "^HOME="',
             env={"HOME": "/home/someone"})
    assert r.out == "/home/someone\n0\nHOME=/home/someone\n"


def test_export_listing_quoted_form(run):
    r = sh_c(run, 'export x="it\'s" e= q="a\'\'b"; export', env={"PLAIN": "a b"})
    lines = r.out.splitlines()
    assert "export x='it'\"'\"'s'" in lines
    assert "export e=''" in lines
    assert "export q='a'\"''\"'b'" in lines
    assert "export PLAIN='a b'" in lines
    assert "export QISH_VERSION='1.20.2'" in lines
    # every exported variable, and nothing else
    assert all(line.startswith("export ") for line in lines)
    # the listing reads back as the same values
    again = sh_c(run, 'line=$(export | grep "^export x="); x=other; eval "$line"; echo "$x"',
                 env={"x": "it's $a"})
    assert again.out == "it's $a\n"


def test_prefix_assignments_restored_after_builtins_and_functions(run):
    r = sh_c(run, 'x=1; x=2 cd /; echo $x; x=3 read y <<EOF\nv\nEOF\necho $x $y; '
                  'f() { echo "f:$x"; env | grep "^x="; }; x=4 f; echo $x; env | grep -c "^x="')
    assert r.out == "1\n1 v\nf:4\nx=4\n1\n0\n"


def test_read_options(run, tmp_path):
    r = sh_c(run, "printf 'abcdef' | { read -n 3 a; echo \"$? $a\"; }; "
                  "printf '  keep  \\n' | { read; echo \"[$REPLY]\"; }; "
                  "printf 'p\\n' | { read -p 'prompt> ' v; echo \"$v\"; }; "
                  "printf 'n\\000ul\\n' | { read v; echo \"$v\"; }", cwd=tmp_path)
    assert r.out == "0 abc\n[  keep  ]\np\nnul\n"  # no terminal: no prompt
    assert r.err == ""


def test_read_times_out_and_assigns_nothing(run, tmp_path):
    os.mkfifo(tmp_path / "fifo")
    r = sh_c(run, "exec 3<>fifo; v=kept; read -t 0 v <&3; echo \"$? $v\"", cwd=tmp_path)
    assert r.out == "1 kept\n"


def test_read_a_b_on_x_y_z(run):
    r = sh_c(run, 'read a b; echo "$a|$b"', stdin="x y z\n")
    assert r.out == "x|y z\n"


def test_umask_symbolic_and_octal(run, tmp_path):
    r = sh_c(run, 'umask 022; umask; umask u=rwx,g=rx,o=; umask; umask 7; umask', cwd=tmp_path)
    assert r.out == "0022\n0027\n0007\n"


def test_ulimit_listing_and_limits(run):
    r = sh_c(run, 'ulimit -n 64; ulimit -H -n; ulimit -S -c 2; ulimit -S -c; ulimit -a')
    lines = r.out.splitlines()
    assert lines[:2] == ["64", "2"]
    listing = lines[2:]
    letters = [line[1] for line in listing]
    assert letters == list("ftdscmlpnvwer")
    assert "-n: file descriptors               64" in listing
    assert "-c: core file size (blocks)        2" in listing
    assert all(line[2:4] == ": " and line[34] == " " for line in listing)


def test_ulimit_overflowing_value_keeps_limit(run):
    # 2^55 blocks of 512 bytes is 2^64 bytes: beyond a 64-bit limit.
    r = sh_c(run, 'ulimit -S -f 1000; ulimit -f 36028797018963968; echo $?; ulimit -S -f; '
                  'ulimit -t 18446744073709551616; echo $?')
    assert r.out == "1\n1000\n1\n"
    assert r.err == ("sh: invalid number '36028797018963968'\n"
                     "sh: invalid number '18446744073709551616'\n")


def test_memleak_reports_growth(run):
    r = sh_c(run, 'memleak; echo $?; i=0; while [ $i -lt 50 ]; do eval "v$i=$i"; i=$((i+1)); done; '
                  'memleak; echo $?')
    first, second = r.out.split()
    assert first == "0"
    assert 0 <= int(second) <= 127


def test_memleak_growth_does_not_follow_the_number_of_calls(run, tmp_path):
    # Calls with locals, set, shift, a definition, exported and unset variables: a leak of even
    # one byte per pass would show 9 KiB more in the longer run.
    (tmp_path / "s").write_text(
        'f() { local a=$1 b; b=x$a; set -- p q r; shift 2; g() { :; }; }\n'
        'memleak; i=0\n'
        'while [ $i -lt $1 ]; do f $i; x=$i; export y=$i; unset z; z=1; i=$((i+1)); done\n'
        'memleak; echo $?\n')
    short = int(run("sh", "s", "1000", cwd=tmp_path).out)
    long = int(run("sh", "s", "10000", cwd=tmp_path).out)
    assert long <= short + 1, (short, long)


def test_sourced_file_syntax_error_stops_it_with_status_2(run, tmp_path):
    (tmp_path / "s").write_text("echo before\nif then\necho after\n")
    r = sh_c(run, '. ./s; echo "status $?"; echo next', cwd=tmp_path)
    assert r.out == "before\nstatus 2\nnext\n"
    assert r.err != ""


def test_sourced_file_descriptor_is_high_and_close_on_exec(run, tmp_path):
    (tmp_path / "s").write_text(
        "ls /proc/$$/fd | sort -n | tail -1\n"
        "ls /proc/self/fd | sort -n | tail -1\n"
        "exec 10>log\n"
        "echo still reading >&10\n"
        "echo done\n")
    r = sh_c(run, '. ./s', cwd=tmp_path)
    shell_top, child_top, done = r.out.split()
    assert int(shell_top) >= 10
    assert int(child_top) < 10
    assert done == "done"
    assert (tmp_path / "log").read_text() == "still reading\n"


def test_local_in_nested_calls_and_recursion(run):
    r = sh_c(run, 'x=0; f() { local x=$1; [ $1 -lt 3 ] && f $(($1+1)); echo "f$1 x=$x"; }; f 1; echo "x=$x"; '
                  'g() { local y; y=set; }; g; echo "[${y-unset}]"')
    assert r.out == "f3 x=3\nf2 x=2\nf1 x=1\nx=0\n[unset]\n"


def test_function_redefined_and_unset_while_running(run):
    r = sh_c(run, 'f() { f() { echo inner; }; unset -f f; f() { echo third; }; echo first; }; f; f; '
                  'g() { unset -f g; g() { echo g2; }; g; echo g1; }; g; g')
    assert r.out == "first\nthird\ng2\ng1\ng2\n"


def test_running_function_redefined_after_its_definition_was_freed(run):
    # Read line by line: the tree that defined f is gone while f runs and replaces itself.
    r = run("sh", stdin="f() { f() { echo new; }; echo old; }\nf\nf\n"
                        "g() { unset -f g; echo once; }\ng\ng 2>/dev/null || echo gone\n")
    assert r.out == "old\nnew\nonce\ngone\n"


def test_read_runs_a_trap_and_goes_on_reading(run, tmp_path):
    os.mkfifo(tmp_path / "p")
    # The child signals once the shell sleeps (it has nothing else to wait for than the read), then
    # writes once the trap has left its mark and the shell sleeps again. Each wait gives up with a
    # message and writes the data anyway, so the shell never hangs.
    script = (
        "exec 3<>p\n"
        "trap 'echo got; : >trapped' USR1\n"
        "asleep() { case \"$(cat /proc/$1/stat)\" in *') S '*) true;; *) false;; esac; }\n"
        "await() { end=$(($(date +%s) + 15)); until \"$@\"; do\n"
        "    [ \"$(date +%s)\" -lt $end ] || { echo \"gave up waiting for: $*\" >&2; return 1; }; done; }\n"
        "(await asleep $$ && kill -USR1 $$ && await test -e trapped && await asleep $$; echo data >&3) &\n"
        "read x <&3\n"
        "echo \"st=$? x=$x\"\n")
    (tmp_path / "t.sh").write_text(script)
    r = run("sh", "t.sh", cwd=tmp_path, timeout=60)
    assert r.err == "" and r.out == "got\nst=0 x=data\n"


def test_export_listing_same_as_dash(run, tmp_path):
    # The order of the whole listing differs (dash sorts); the format of each line does not.
    same_as_dash(run, 'export | grep -E "^export (A|B|C|Q)="', tmp_path=tmp_path,
                 env={"A": "it's", "B": "x y", "C": "", "Q": "''a"})


def test_read_on_a_terminal_prompt_silent_and_count(link_dir, tmp_path):
    import pty
    import select
    import subprocess
    master, slave = pty.openpty()
    proc = subprocess.Popen(
        [str(link_dir / "sh"), "-c", 'read -s -p "pw: " x; echo "[$x]"; read -n 2 y; echo "<$y>"'],
        stdin=slave, stdout=slave, stderr=slave, cwd=tmp_path, start_new_session=True,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
    os.close(slave)
    seen = b""

    def wait_for(text):
        nonlocal seen
        while text not in seen:
            ready, _, _ = select.select([master], [], [], 30)
            assert ready, f"waiting for {text!r}, saw {seen!r}"
            seen += os.read(master, 4096)

    try:
        wait_for(b"pw: ")
        os.write(master, b"secret\n")
        wait_for(b"[secret]")
        os.write(master, b"ab")
        wait_for(b"<ab>")
    finally:
        proc.wait(timeout=30)
        os.close(master)
    assert seen.count(b"secret") == 1  # not echoed while typed
    assert b"ab<ab>" in seen.replace(b"\r\n", b"")  # echo is back, no newline needed


@pytest.mark.parametrize("snippet", [
    'f() { f; }; f; echo no',
    'x=\'eval "$x"\'; eval "$x"; echo no',
    'echo ". ./self" > self; . ./self; echo no',
    'f() { eval g; }; g() { . ./s; }; echo f > s; f; echo no',
])
def test_runaway_recursion_ends_with_a_message(run, tmp_path, snippet):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.status) == ("", 1)
    assert r.err.splitlines()[-1] == "sh: too many nested calls"


def test_deep_recursion_still_runs(run):
    r = sh_c(run, 'f() { local d=$1; [ $1 -gt 0 ] && f $(($1-1)); [ $d = 2000 ] && echo outermost-returned; }; '
                  'f 2000; echo ok')
    assert r.out == "outermost-returned\nok\n"
