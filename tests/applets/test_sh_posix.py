"""The rules of the POSIX shell that real scripts lean on: set -e, -u and -f, loop statuses, field
splitting, traps and signals, command search statuses and the grammar's corners. Each table runs
under korvane's sh and under dash, as a -c text and as a script file."""
import pytest

from shell_harness import DASH, grouped, run_peer, same_both_ways, sh_c


# set -e: a failure stops the shell, except where its status is being tested.
ERREXIT = [
    'set -e; false; echo no',
    'set -e; /bin/false; echo no',
    'set -e; (exit 3); echo no',
    'set -e; (false; echo in); echo no',
    'set -e; x=$(false); echo no',
    'set -e; x=$(false) y=1; echo no',
    'set -e; x=1 false; echo no',
    'set -e; false | true; echo yes; true | false; echo no',
    'set -e; f() { false; echo in; }; f; echo no',
    'set -e; f() { return 3; }; f; echo no',
    'set -e; f() { false && true; }; f; echo no',
    'set -e; eval "false && true"; echo no',
    'set -e; false || false; echo no',
    'set -e; true && false; echo no',
    'set -e; trap "echo trap \\$?" EXIT; false; echo no',
    'set -e; for i in 1 2; do echo $i; false; done; echo no',
    'set -e; if true; then false; fi; echo no',
    'set -o errexit; false; echo no',
    # exempt: conditions, the left of && and ||, "!" pipes, and all that runs inside them
    'set -e; if false; then :; fi; echo 1; while false; do :; done; echo 2; until true; do :; done; echo 3',
    'set -e; if false || false; then :; elif false; then :; fi; echo yes',
    'set -e; false && true; echo 1; false || true; echo 2; ! true; echo 3; ! false; echo 4',
    'set -e; { false && true; }; echo 1; if true; then false && true; fi; echo 2',
    'set -e; case a in a) false && true;; esac; echo 1; for i in 1; do false && true; done; echo 2',
    'set -e; f() { false; echo in; }; if f; then echo then; fi; f || echo or; ! f; echo end',
    'set -e; { false; echo in; } || echo or; echo end',
    'set -e; echo $(false) yes; x=$(false; true); echo $x ok',
    'set -e; set +e; false; echo yes',
    'set -e; while true; do false && true; break; done; echo yes',
]

# set -u: expanding an unset parameter is an error; defaults, $@ and $* are not.
NOUNSET = [
    'set -u; echo $undefined; echo no',
    'set -u; echo "${undefined}"; echo no',
    'set -u; echo ${#undefined}; echo no',
    'set -u; echo $1; echo no',
    'set -u; echo $!; echo no',
    'set -u; echo x | cat; echo $!; echo no',
    'set -u; rm_target="$PREFIX/"x; echo would remove "$rm_target"',
    'set -u; echo ${u-d} ${u+e} ${u:-f} ${u:+g} "$@$*" end',
    'set -u; y=${u=5}; echo $y $u; e=; echo "[$e]"',
    'set -u; echo "${u?gone}"; echo no',
    'set -u; echo $((u + 1))',
    'set -o nounset; f() { echo "$1"; }; f a; f; echo no',
    'set -u; set +u; echo "[$u]"',
]

# set -f and $-.
NOGLOB_AND_FLAGS = [
    'touch a b; set -f; echo * [ab]; set +f; echo *',
    'touch a; set -o noglob; echo *; set +o noglob; echo *',
    'echo "[$-]"; set -e; echo $-; set -u; echo $-; set -f; echo $- ${-}; set +euf; echo "[$-]"',
    'set -e; case $- in *e*) echo on;; esac; echo ${#-}',
]


@pytest.mark.parametrize("snippet", grouped(errexit=ERREXIT, nounset=NOUNSET, noglob=NOGLOB_AND_FLAGS))
def test_options_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


@pytest.mark.parametrize("flags,snippet", [
    (["-e"], "false; echo no"),
    (["-u"], "echo $u; echo no"),
    (["-f"], "touch a; echo *"),
    (["-eu"], "echo $-; false"),
    (["-o", "errexit"], "echo $-; false; echo no"),
    (["-o", "nounset", "-o", "noglob"], "echo $-"),
])
def test_command_line_options(run, tmp_path, flags, snippet):
    ours = run("sh", *flags, "-c", snippet, cwd=tmp_path)
    theirs = run_peer(DASH, [*flags, "-c", snippet], cwd=tmp_path)
    assert (ours.out, ours.status) == (theirs.out, theirs.status)
    script = tmp_path / "s.sh"
    script.write_text(snippet + "\n")
    ours = run("sh", *flags, str(script), cwd=tmp_path)
    theirs = run_peer(DASH, [*flags, str(script)], cwd=tmp_path)
    assert (ours.out, ours.status) == (theirs.out, theirs.status)


def test_errexit_keeps_the_files_a_failed_cd_would_expose(run, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "precious").write_text("data")
    r = sh_c(run, 'd=/nonexistent; set -e; cd "$d"; rm -rf ./*; echo removed', cwd=work)
    assert r.status != 0 and r.out == "" and (work / "precious").read_text() == "data"
    assert "cd: /nonexistent" in r.err


def test_nounset_stops_before_the_command_runs(run, tmp_path):
    (tmp_path / "keep").write_text("x")
    r = sh_c(run, 'set -u; rm -f "$PREFIX/"keep; echo ran', cwd=tmp_path,
             env={"PATH": "/usr/bin:/bin"})
    assert (r.out, r.status, r.err) == ("", 2, "sh: PREFIX: parameter not set\n")
    assert (tmp_path / "keep").exists()


SHOW = 'show() { for a in "$@"; do printf "[%s]" "$a"; done; echo; }; '

# A loop's status is its body's last; 0 when the body never ran.
LOOP_STATUS = [
    'x(){ return $1;}; i=0; while [ $((i=i+1)) -le 2 ]; do x $i; done; echo $?',
    'x(){ return $1;}; i=0; until [ $((i=i+1)) -gt 3 ]; do x $i; done; echo $?',
    'x(){ return $1;}; for i in 1 3; do x $i; done; echo $?',
    'false; while false; do :; done; echo $?; false; until :; do :; done; echo $?',
    'i=0; while [ $((i=i+1)) -le 2 ]; do false; continue; done; echo $?',
    'i=0; while [ $((i=i+1)) -le 2 ]; do (exit 4) || :; false && :; done; echo $?',
    'i=0; while [ $((i=i+1)) -le 2 ]; do if [ $i = 2 ]; then (exit 5); fi; done; echo $?',
]

# Field splitting: a separator other than IFS white space ends a field, even an empty one.
FIELD_SPLITTING = [
    "IFS=:; x='a::b'; set -- $x; echo $#",
    "IFS=:; for x in 'a::b:' ':a' 'a: :b' ':' '::' 'a'; do set -- $x; echo $#; done",
    "IFS=' :'; for x in 'a : b' 'a  ::b' ' : ' ' a '; do set -- $x; echo $#; done",
    "IFS=:; x=a:; y=:b; set -- $x$y; echo $#; x=a::; set -- ${x}b; echo $#; x=:; set -- ${x}b a$x; echo $#",
    'IFS=:; set -- ":" ":" "a::" b; set -- $@; echo $#; set -- $*; echo $#',
    "IFS=:; x=a::b; echo $x; passwd='root::0:0::/root:/bin/sh'; set -- $passwd; echo $# \"$5\" \"$6\"",
    "IFS=,; x='a,b,'; for i in $x; do echo \"[$i]\"; done",
    SHOW + 'set -- a b; show "=$@="; set -- a; show "=$@="; set --; show "=$@=" "$@"',
    SHOW + 'IFS=0; set -- $((1230456)); echo $#; show $((100)) "$((100))" x$((2*50))y',
    SHOW + 'IFS=:; x=$((1)):$((2)); show $x $((3))',
]

# Traps, statuses of commands that cannot run, export, local and small expansions.
SMALL_FAULTS = [
    "trap 'echo hi; exit' EXIT; exit 9",
    "trap 'echo hi; exit' EXIT; false",
    "trap 'echo hi; (exit 4); exit' EXIT; (exit 3)",
    "trap 'echo usr1; exit' USR1; (exit 6); kill -USR1 $$; echo no",
    ': > f; chmod 644 f; ./f; echo $?; mkdir d; ./d; echo $?; ./missing; echo $?',
    ': > f; chmod 644 f; PATH=.; f; echo $?',
    ": > f; chmod 644 f; ./f | cat; echo $?; (./f); echo $?",
    "export NAME; env | grep -c '^NAME='; echo ${NAME-unset}; NAME=1; env | grep '^NAME='",
    "export N; unset N; N=2; env | grep -c '^N='",
    'f() { local a=1; local a; echo "[$a]"; local a=2 a; echo "[$a]"; }; f',
    'set -- 1 2 3 4 5 6 7 8 9 10; echo ${##} ${#?} ${#} ${#-} ${##x}; (exit 100); echo ${#?}',
    'foo=x; echo "${foo%d\'}"',
    'umask 027; umask -S; umask 0; umask -S; umask 777; umask -S; umask -S 022; umask',
    'export X=1; export -p | grep "^export X="',
    'mkdir -p d; cd d; cd ..; cd - >/dev/null; pwd | grep -c /d$; echo "${OLDPWD##*/}" "$(cd -)"; '
    'cd -; cd -; echo $?',
    # true and false are builtins: no program is looked for
    'PATH=/nonexistent; true; echo $?; false; echo $?; true x; type true false; i=0; '
    'while true; do i=$((i+1)); [ $i = 3 ] && break; done; until false; do break; done; echo $i',
]


# A backslash-newline is removed wherever it stands, also between an operator's characters.
JOINED_LINES = [
    'true &\\\n& echo and; false |\\\n| echo or',
    ': > f; cat <\\\n<E\nhere\nE\necho a >\\\n> f; echo b >\\\n> f; cat f',
    'x=abc; echo ${x%\\\nc} $((1 +\\\n2)) "${x#\\\na}" $((\\\n3))',
    'case x in x) echo one;\\\n; esac',
    'echo a 2>\\\n&1; echo b >\\\n| f; cat f',
    # not in single quotes, not after an escaped backslash
    "echo 'a\\\nb'; echo \\\\\necho next",
]

# Braces are words after "case" and in patterns; a function's body is any compound command.
GRAMMAR = [
    'case { in {) echo brace;; esac; case } in {|}) echo close;; esac',
    "x='{'; case $x in {) echo b;; *) echo other;; esac",
    'f() ( echo sub; x=1 ); x=0; f; echo $x; g () ( exit 3 ); g; echo $?',
    'f() if [ "$1" = a ]; then echo A; else echo other; fi; f a; f b',
    'f() while [ $# -gt 0 ]; do echo "$1"; shift; done; f 1 2',
    'f() for i in "$@"; do echo "i=$i"; done; f x y',
    'f() case $1 in a) echo isa;; *) echo nota;; esac; f a; f c',
    'f()\nuntil true; do :; done\nf; echo $?',
    'f() if true; then echo in; fi > out; f; cat out',
]


@pytest.mark.parametrize("snippet", grouped(loop=LOOP_STATUS, split=FIELD_SPLITTING, small=SMALL_FAULTS,
                                             joined=JOINED_LINES, grammar=GRAMMAR))
def test_results_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


# Signals: a trapped one ends "wait" at once (were it not, the 30-second child would outlast the
# run's time limit); a background list without job control starts with SIGINT and SIGQUIT ignored.
# The sender waits until the shell sleeps in its wait.
AWAIT_WAIT = 'until grep -q "^State:.*S" /proc/$$/status; do :; done; '
SIGNALS = [
    'trap \'echo trapped; kill $p\' TERM; sleep 30 & p=$!; (' + AWAIT_WAIT + 'kill -TERM $$) & wait $p; '
    'echo "status $?"',
    'trap \'echo trapped\' USR1; sleep 30 & p=$!; (' + AWAIT_WAIT + 'kill -USR1 $$) & wait $p; echo "status $?"; '
    'kill $p',
    'grep SigIgn /proc/self/status & wait',
    "trap 'echo got' INT; grep SigIgn /proc/self/status & wait; (grep SigIgn /proc/self/status)",
    '{ grep SigIgn /proc/self/status; } & wait; true && grep SigIgn /proc/self/status & wait',
]


@pytest.mark.parametrize("snippet", grouped(signal=SIGNALS))
def test_signals_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


@pytest.mark.parametrize("snippet", [
    "trap - TERM; kill -s TERM $$; echo reset; trap 'echo caught' TERM; kill -s TERM $$; echo trapped",
    "trap; sh -c 'grep SigIgn /proc/self/status'",
])
def test_signal_ignored_at_start_cannot_be_trapped_or_reset(link_dir, tmp_path, snippet):
    import signal
    import subprocess
    env = {"PATH": f"{link_dir}:/usr/bin:/bin"}
    results = []
    for shell in (str(link_dir / "sh"), DASH):
        r = subprocess.run([shell, "-c", snippet], env=env, capture_output=True, cwd=tmp_path, timeout=30,
                           preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
        results.append((r.stdout, r.returncode))
    assert results[0] == results[1]
    assert results[0][1] == 0
