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
