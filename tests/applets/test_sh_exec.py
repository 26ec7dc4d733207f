"""The shell's executor: compound commands, pipelines, redirections, here-documents, builtins run
in-process, descriptor restoring and prefix assignments."""
import os
import re
import subprocess
import sys

import pytest

from kvtest import run_process
from shell_harness import DASH, dash_c, same_as_dash, sh_c

# Cases where korvane's sh and dash agree: (snippet, ...) grouped by behaviour.
COMPOUND = [
    "if true; then echo a; fi",
    "if false; then echo a; fi; echo $?",
    "if false; then echo a; else echo b; fi",
    "if false; then echo a; elif true; then echo c; else echo b; fi",
    "if false; then echo a; elif false; then echo c; else echo b; fi",
    "if true && false; then echo a; else echo b; fi",
    "if false || true; then echo a; fi",
    "if ! false; then echo inv; fi",
    "if true; then false; fi; echo $?",
    "if (exit 3); then :; else echo $?; fi",
    "if (exit 2); then :; elif [ $? = 2 ]; then echo two; fi",
    "x=$(if false; then :; fi); echo $?",
    "f() { if false; then :; fi; }; false; f; echo $?",
    "while true; do while true; do break 2; done; echo no; done; echo out",
    "for i in 1; do break 5; done; echo $?",
    "for i in a b; do case $i in a) continue;; esac; echo $i; done",
    "case a in b) ;; a) false;; esac; echo $?",
    "until false; do echo once; break; done",
    "x=0; while [ $x -lt 3 ]; do echo $x; x=$((x+1)); done",
    "x=0; until [ $x -ge 3 ]; do echo $x; x=$((x+1)); done",
    "while false; do echo never; done; echo $?",
    "for i in a b c; do echo $i; done",
    "for i in; do echo $i; done; echo $?",
    "set -- p q; for i; do echo $i; done",
    "for i in 1 2 3; do for j in a b; do echo $i$j; done; done",
    "for i in 1 2 3; do if [ $i = 2 ]; then break; fi; echo $i; done",
    "for i in 1 2 3; do if [ $i = 2 ]; then continue; fi; echo $i; done",
    "for i in 1 2; do for j in a b c; do [ $j = b ] && break 2; echo $i$j; done; done; echo end",
    "for i in 1 2; do for j in a b c; do [ $j = b ] && continue 2; echo $i$j; done; done",
    "for i in 1 2 3; do { echo $i; continue; echo no; }; done",
    "for i in 1 2; do eval break; echo no; done; echo $i",
    "f() { break; }; for i in 1 2; do f; echo no; done; echo $i",
    "i=0; while i=$((i+1)); [ $i -le 3 ]; do echo $i; done",
    "printf '%s\\n' 1 2 3 | while read n; do [ $n = 2 ] && break; echo $n; done",
    "x=0; while :; do x=$((x+1)); [ $x = 3 ] && break; done; echo $x",
    "case abc in a*) echo m;; *) echo n;; esac",
    "case abc in x) echo x;; b|abc) echo alt;; esac",
    "case abc in x) echo x;; esac; echo $?",
    "false; case abc in x) echo x;; esac; echo $?",
    "case a in a) echo 1; echo 2;; b) echo 3;; esac",
    "case a in (a) echo paren;; esac",
    "case '*' in '*') echo star;; esac",
    "case x in *) ;; esac; echo $?",
    "{ echo a; echo b; } | tr a-z A-Z",
    "{ echo g; }; echo $?",
    "(echo sub; exit 3); echo $?",
    "x=1; (x=2); echo $x",
    "! true; echo $?",
    "! false; echo $?",
    "true && echo a || echo b",
    "false && echo a || echo b",
    "false || false || echo c",
    "true || echo no && echo yes",
]

FUNCTIONS = [
    "f() { echo f:$1:$#; }; f a b",
    "f() { return 7; }; f; echo $?",
    "f() { echo $1; shift; echo $1; }; f a b; echo $#",
    "f() { local x=in; echo $x; }; x=out; f; echo $x",
    "f() { x=changed; }; x=1; f; echo $x",
    "f() { echo body; }; f | tr a-z A-Z",
    "g() { return $1; }; g 3 || echo failed $?",
    "f() { for i in 1 2 3; do [ $i = 2 ] && return 5; done; }; f; echo $?",
]

PIPELINES = [
    "echo a | cat",
    "printf 'b\\na\\n' | sort | head -n 1",
    "false | true; echo $?",
    "true | false; echo $?",
    "! true | false; echo $?",
    "echo err 1>&2 2>&1 | cat",
    "{ echo out; echo err >&2; } 2>&1 | sort",
    "x=5; echo $x | (read y; echo got $y)",
    "echo a | { read v; echo $v; }",
    "exit 3 | true; echo $?",
    "{ exit 4; } | true; echo $?",
    "(exit 5) | (exit 6); echo $?",
    "echo hi | read v; echo \"[$v]\"",
    "printf 'a\\nb\\n' | { read x; read y; echo $y$x; }",
    "seq 1 20000 | head -n 1",
]

REDIRECTIONS = [
    "echo hi >f; cat f",
    "echo a >f; echo b >>f; cat f",
    "echo a >f; cat <f",
    "echo x > f; exec 3<f; read v <&3; echo $v",
    "exec 4>f; echo four >&4; exec 4>&-; cat f",
    "echo data >f; exec 5<>f; read v <&5; echo $v",
    "{ echo a; echo b; } >f; cat f",
    "for i in 1 2; do echo $i; done >f; cat f",
    "if true; then echo c; fi >f; cat f",
    "while read l; do echo got:$l; done <f",
    "echo hi 2>&1 >/dev/null",
    ": >f; wc -c <f",
    ">f; wc -c <f",
    "echo q >f 2>&1; cat f",
    "echo 1 >f 3>&1; cat f",
    "echo a >&2 2>/dev/null",
    "exec >f; echo redirected; exec >&2; cat f",
    "x=1 >f; echo $x; ls f",
    "cat <<EOF\nline $((1+1))\nEOF",
    "cat <<'EOF'\nno $expansion\nEOF",
    "cat <<-EOF\n\tstripped\n\tEOF",
    "x=val; cat <<EOF\n$x \\$x `echo bq`\nEOF",
    "cat <<A; cat <<B\na\nA\nb\nB",
    "cat <<EOF | tr a-z A-Z\npiped\nEOF",
    "read a <<EOF\nfrom heredoc\nEOF\necho $a",
    "f() { cat; }; f <<EOF\nfunc\nEOF",
    "exec 3<<EOF\nthree\nEOF\nread v <&3; echo $v",
    "cat <<\\EOF\n$(echo no)\nEOF",
    "x=1; cat <<EOF\n${x:+set} ${y:-def} $(echo sub)\nEOF",
    "f() { cat <<EOF\n$1\nEOF\n}; f arg",
    "echo x | cat <<EOF\nheredoc wins\nEOF",
    "x=$(cat <<EOF\ninside\nEOF\n); echo $x",
    "cat <<'E' | od -c\na\003b\004c\377\nE",
    "cat <<E | od -c\na\003b\004c\377$((1))\nE",
    "exec 3>&2 2>/dev/null; nonexistentcmd; exec 2>&3; echo back",
    "echo x >f; exec 4<f; cat <&4; exec 4<&-; echo closed",
    "f() { echo in; } >f; f; cat f",
]

BUILTINS_IN_PROCESS = [
    "echo -n a; echo b",
    "printf '%s=%d\\n' a 1 b 2",
    "test 1 -lt 2 && echo lt",
    "[ a = b ]; echo $?",
    "[ -z '' ] && echo empty",
    "cd /; pwd",
    "x=1; x=2 true; echo $x",
    "unset x; x=2 true; echo ${x-unset}",
    "false; x=1; echo $?",
    "[ -n \"$v\" ] || v=def; echo $? $v",
    "x=$(false); echo $?",
    "x=$(exit 3); echo $?",
    "$(exit 4); echo $?",
    "empty=; $empty; echo $?",
    "false; $empty; echo $?",
    "exec; echo still",
    "x=1 exec; echo $x",
    "exec 3>/dev/null; echo to3 >&3; echo $?",
    "exit 3",
    "exit",
    "false; exit",
    "exit 256",
    "(exit 300); echo $?",
]

BACKGROUND = [
    "sleep 0.1 & wait; echo done",
    "(exit 5) & wait $!; echo $?",
    "(exit 6) & sleep 0.2; wait $!; echo $?",
    "(exit 7) & sleep 0.1; true; true; wait $!; echo $?",
    "cat & wait",
    "x=1; { x=2; } & wait; echo $x",
    "sleep 0.2 & sleep 0.1 & wait; echo all",
    "echo a; false & wait $!; echo $?",
    "{ sleep 0.1; exit 3; } & wait $!; echo $?",
    "for i in 1 2; do (exit $i) & done; wait; echo $?",
]


@pytest.mark.parametrize("snippet", COMPOUND + FUNCTIONS, ids=range(len(COMPOUND + FUNCTIONS)))
def test_compound_and_functions_like_dash(run, snippet, tmp_path):
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", PIPELINES, ids=range(len(PIPELINES)))
def test_pipelines_like_dash(run, snippet, tmp_path):
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", REDIRECTIONS, ids=range(len(REDIRECTIONS)))
def test_redirections_and_heredocs_like_dash(run, snippet, tmp_path):
    (tmp_path / "f").write_text("one\ntwo\n")
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", BUILTINS_IN_PROCESS, ids=range(len(BUILTINS_IN_PROCESS)))
def test_builtins_and_status_like_dash(run, snippet, tmp_path):
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("snippet", BACKGROUND, ids=range(len(BACKGROUND)))
def test_background_like_dash(run, snippet, tmp_path):
    same_as_dash(run, snippet, tmp_path=tmp_path)


# Deliberate differences from dash, checked against this shell's own values: (snippet, out, status).
DIFFERENCES = [
    # builtins come before functions of the same name
    ("echo() { printf 'mine\\n'; }; echo hi", "hi\n", 0),
    # a redirection that cannot be opened gives 1 (dash: 2)
    ("cat </nonexistent; echo $?", "1\n", 0),
    ("echo x >/nonexistent/dir/f; echo $?", "1\n", 0),
    ("{ echo no; } </nonexistent; echo $?", "1\n", 0),
    # a loop whose body never ran gives 0
    ("until true; do :; done; echo $?", "0\n", 0),
    # prefix assignments are restored after eval and the special builtin ':' too
    ("x=1; x=2 eval 'echo $x'; echo $x", "2\n1\n", 0),
    ("x=1; x=2 :; echo $x", "1\n", 0),
    # a duplication from a descriptor that is not open is reported, status 1, the shell goes on
    ("echo x >&9; echo $?", "1\n", 0),
    ("{ echo x; } >&9; echo $?", "1\n", 0),
    # exit with a bad number ends the shell with 255
    ("exit abc; echo no", "", 255),
    # [[ runs in-process
    ("[[ a = a ]] && echo yes", "yes\n", 0),
]


@pytest.mark.parametrize("snippet,out,status", DIFFERENCES, ids=range(len(DIFFERENCES)))
def test_deliberate_differences(run, snippet, out, status):
    r = sh_c(run, snippet)
    assert (r.out, r.status) == (out, status), r


def test_bad_descriptor_and_unopenable_file_messages(run, tmp_path):
    r = sh_c(run, "echo x >&9; cat </nonexistent")
    assert r.err == ("sh: 9: Bad file descriptor\n"
                     "sh: can't open '/nonexistent': No such file or directory\n")


def test_exec_failure_message_and_status(run):
    r = sh_c(run, "no-such-command-xyz; echo $?")
    assert r.out == "127\n"
    assert r.err == "sh: can't execute 'no-such-command-xyz': No such file or directory\n"
    r = sh_c(run, "exec no-such-command-xyz; echo never")
    assert (r.out, r.status) == ("", 127)


# ---------------------------------------------------------------------------------------------
# Status of commands without a command word

@pytest.mark.parametrize("snippet,out", [
    ("false; x=1; echo $?", "0\n"),
    ("false; >/dev/null; echo $?", "0\n"),
    ("[ -n \"$v\" ] || v=def; echo $? $v", "0 def\n"),
    ("false; $nothing; echo $?", "0\n"),
    ("x=$(exit 5); echo $?", "5\n"),
    ("x=$(exit 5) y=1; echo $?", "5\n"),
    ("$(exit 6); echo $?", "6\n"),
    ("false; case a in b) ;; esac; echo $?", "0\n"),
])
def test_status_without_command_word(run, snippet, out):
    assert sh_c(run, snippet).out == out


# ---------------------------------------------------------------------------------------------
# Descriptors of in-process commands

def shell_fds(run, tmp_path, snippet):
    """Runs snippet, then lists the shell's own descriptors below 10 and its saved copies."""
    r = sh_c(run, snippet + "; ls /proc/$$/fd", cwd=tmp_path)
    assert r.status == 0, r
    return r.out.split()


@pytest.mark.parametrize("snippet,out,file_text", [
    ("echo hi >/dev/null 4>f; echo after", "after\n", ""),
    ("echo hi 2>&1 3>f; echo after; echo err >&2", "hi\nafter\n", ""),
    ("echo hi >/dev/null 10>f; echo after", "after\n", ""),
    ("echo hi >/dev/null 10>f 11>g 12>h; echo after", "after\n", ""),
    ("exec 5>f; echo x 5>g; echo y >&5", "x\n", "y\n"),
    ("exec 5>f; echo x 5>&-; echo y >&5", "x\n", "y\n"),
    ("exec 3>f; { echo in; } 3>g; echo out >&3", "in\n", "out\n"),
    ("exec 3>f; f() { echo fn >&3; }; f 3>g; echo after >&3", "", "after\n"),
])
def test_descriptors_come_back(run, tmp_path, snippet, out, file_text):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.status) == (out, 0), r
    assert (tmp_path / "f").read_text() == file_text


@pytest.mark.parametrize("snippet", [
    "echo hi >/dev/null 4>f",
    "echo hi 2>&1 3>f 4<f",
    "echo hi >/dev/null 10>f 11>f",
    "read x <f 6<f",
    "{ :; } 7>f 8>&7",
    "cat >/dev/null 9>f <<EOF\nx\nEOF\n:",
    "read v 9>f <<EOF\nx\nEOF\n:",
])
def test_no_descriptor_left_open(run, tmp_path, snippet):
    (tmp_path / "f").write_text("data\n")
    before = shell_fds(run, tmp_path, ":")
    after = shell_fds(run, tmp_path, snippet + " >/dev/null")
    assert after == before


def test_long_script_keeps_reading_itself_after_taking_descriptors(run, tmp_path):
    pad = "".join(f"x=$((x+1)) # padding {'.' * 40}\n" for _ in range(400))
    script = ("x=0\n" + pad + "exec 3>log3; exec 10>log10; exec 11>log11\necho mid\n"
              "echo three >&3; echo ten >&10\n" + pad + "echo end $x\n")
    assert len(script) > 16 * 1024
    (tmp_path / "s.sh").write_text(script)
    r = run("sh", "s.sh", cwd=tmp_path)
    assert (r.out, r.status) == ("mid\nend 800\n", 0), r
    assert (tmp_path / "log3").read_text() == "three\n"
    assert (tmp_path / "log10").read_text() == "ten\n"


def test_sourced_file_keeps_reading_itself(run, tmp_path):
    pad = "".join(f": padding {'.' * 60}\n" for _ in range(300))
    (tmp_path / "lib.sh").write_text("exec 10>log\n" + pad + "echo sourced end\n")
    r = sh_c(run, ". ./lib.sh; echo back", cwd=tmp_path)
    assert r.out == "sourced end\nback\n"


# ---------------------------------------------------------------------------------------------
# Here-documents over the pipe's buffer

def big_body(lines=3000):
    return "".join(f"line {i} {'x' * 40}\n" for i in range(lines))


def sh_script(run, tmp_path, text):
    (tmp_path / "script.sh").write_text(text)
    return run("sh", "script.sh", cwd=tmp_path)


def test_big_heredoc_read_by_external_command(run, tmp_path):
    body = big_body()
    assert len(body) > 64 * 1024
    r = sh_script(run, tmp_path, f"cat <<EOF | wc -c\n{body}EOF\necho $?\n")
    assert r.out.split() == [str(len(body)), "0"]


def test_big_heredoc_read_by_in_process_loop(run, tmp_path):
    body = big_body()
    r = sh_script(run, tmp_path, f"n=0; while read l; do n=$((n+1)); done <<EOF\n{body}EOF\necho $n\n")
    assert r.out == "3000\n"


def test_big_heredoc_expanded(run, tmp_path):
    body = "".join(f"$v {i} $(({i}*2))\n" for i in range(6000))
    r = sh_script(run, tmp_path, f"v=value; cat <<EOF >out\n{body}EOF\nwc -l <out; tail -n 1 out\n")
    assert r.out == "6000\nvalue 5999 11998\n"
    assert len((tmp_path / "out").read_bytes()) > 64 * 1024


def test_big_heredoc_on_closed_descriptor_and_in_pipeline(run, tmp_path):
    body = big_body()
    r = sh_script(run, tmp_path, f"exec 0<&-; cat <<EOF | tail -n 1\n{body}EOF\n")
    assert r.out == body.splitlines(True)[-1]
    r = sh_script(run, tmp_path, f"exec 3<&-; read first <<EOF\n{body}EOF\necho $first; cat <<EOF | wc -l\n{body}EOF\n")
    assert r.out.split() == ["line", "0", "x" * 40, "3000"]


def test_heredoc_writer_does_not_outlive_reader_unread(run, tmp_path):
    body = big_body()
    r = sh_script(run, tmp_path, f"head -n 1 <<EOF\n{body}EOF\necho done\n")
    assert r.out == "line 0 " + "x" * 40 + "\ndone\n"


# ---------------------------------------------------------------------------------------------
# Prefix assignments of builtins and functions

@pytest.mark.parametrize("snippet,out", [
    ("x=old; x=new eval 'printenv x'; echo $x", "new\nold\n"),
    ("x=old; f() { printenv x; echo in:$x; }; x=fn f; echo $x", "fn\nin:fn\nold\n"),
    ("unset x; x=t true; echo ${x-unset}; printenv x || echo gone", "unset\ngone\n"),
    ("unset x; f() { :; }; x=t f; echo ${x-unset}", "unset\n"),
    ("y=1 z=$y eval 'echo $z'", "1\n"),
    ("x=1; export x; x=2 true; printenv x", "1\n"),
    ("x=ext printenv x; echo ${x-unset}", "ext\nunset\n"),
    ("f() { local x=loc; g; }; g() { echo g:$x; }; x=pre f; echo ${x-unset}", "g:loc\nunset\n"),
])
def test_prefix_assignments(run, snippet, out):
    r = sh_c(run, snippet)
    assert r.out == out, r


# ---------------------------------------------------------------------------------------------
# Background processes and wait

@pytest.mark.parametrize("snippet,out", [
    ("(exit 7) & sleep 0.2; true; true; wait $!; echo $?", "7\n"),
    ("sh -c 'kill -9 $$' & sleep 0.2; :; wait $!; echo $?", "137\n"),
    ("wait 999999; echo $?", "127\n"),
    ("wait abc; echo $?", "1\n"),
    ("sleep 0.1 & sleep 0.1 & wait; echo $?", "0\n"),
    ("echo bg-in </dev/null & wait", "bg-in\n"),
    ("cat & wait; echo empty-stdin", "empty-stdin\n"),
])
def test_wait(run, snippet, out):
    assert sh_c(run, snippet, stdin=b"not for background\n").out == out


def test_wait_bad_pid_messages(run):
    r = sh_c(run, "wait abc")
    assert r.err == "sh: wait: 'abc': not a pid or valid job spec\n"
    r = sh_c(run, "wait 999999")
    assert r.err == "sh: wait 999999: No child processes\n"


def test_pipefail_and_inversion(run):
    assert sh_c(run, "set -o pipefail; false | true; echo $?").out == "1\n"
    assert sh_c(run, "false | true; echo $?").out == "0\n"
    assert sh_c(run, "set -o pipefail; ! false | true; echo $?").out == "0\n"
    assert sh_c(run, "set -o pipefail; (exit 3) | (exit 4) | true; echo $?").out == "4\n"


def test_killed_last_command_names_signal_on_stderr(run):
    r = sh_c(run, "sh -c 'kill -SEGV $$'; echo $?")
    assert (r.out, r.err) == ("139\n", "SEGV\n")
    r = sh_c(run, "sh -c 'kill -SEGV $$' | true; echo $?")
    assert (r.out, r.err) == ("0\n", "")
    r = sh_c(run, "sh -c 'kill -PIPE $$'; echo $?")
    assert (r.out, r.err) == ("141\n", "\n")


def test_jobs_fg_bg_non_interactive(run):
    r = sh_c(run, "sleep 1 & jobs; fg; echo fg=$?; bg; echo bg=$?; kill $!")
    assert r.out == "[1] Running                sleep 1\nfg=1\nbg=1\n"


@pytest.mark.parametrize("prefix", ["", "x=1 ", "</dev/null "])
def test_file_without_interpreter_line_runs_with_bin_sh(run, tmp_path, prefix):
    script = tmp_path / "plain"
    script.write_text("echo plain script $0 $1\nexit 3\n")
    script.chmod(0o755)
    r = sh_c(run, prefix + "./plain arg; echo $?", cwd=tmp_path)
    assert r.out == "plain script ./plain arg\n3\n"


def test_program_errors(run, tmp_path):
    (tmp_path / "noexec").write_text("echo no\n")
    r = sh_c(run, "./noexec; echo $?; /; echo $?; ! ./missing; echo $?", cwd=tmp_path)
    # found but not runnable: 126, as in dash
    assert r.out == "126\n126\n0\n"
    assert r.err == ("sh: can't execute './noexec': Permission denied\n"
                     "sh: can't execute '/': Permission denied\n"
                     "sh: can't execute './missing': No such file or directory\n")



def test_saved_copies_are_not_inherited(run, tmp_path):
    # the group runs in-process: its saved copies of 1 and 2 must not reach ls
    r = sh_c(run, "{ ls /proc/self/fd; } >out 2>err 5>f; tr '\\n' ' ' <out", cwd=tmp_path)
    assert r.out == "0 1 2 3 5 "


# ---------------------------------------------------------------------------------------------
# Programs started without a fork (a lone command): they must find and start exactly what the
# forking path (a pipeline stage or a redirected command, through execvp) finds and starts.

def make_program(path, text="#!/bin/sh\necho \"ran $0\"\n", mode=0o755):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(mode)


# (setup: files to make, relative to the test directory, with their modes; PATH; command)
PATH_SEARCHES = [
    ({"b/prog": 0o755}, "$PWD/a:$PWD/b", "prog"),
    ({"a/prog": 0o644, "b/prog": 0o755}, "$PWD/a:$PWD/b", "prog"),
    ({"a/prog": 0o644}, "$PWD/a:$PWD/b", "prog"),
    ({"a/prog/x": 0o644, "b/prog": 0o755}, "$PWD/a:$PWD/b", "prog"),
    ({"prog": 0o755}, ":/nonexistent", "prog"),
    ({"prog": 0o755}, "/nonexistent::", "prog"),
    ({"b/plain": 0o755}, "$PWD/b", "plain"),
    ({}, "$PWD/a", "prog"),
    ({"b/prog": 0o755}, "$PWD/a/not-a-dir/x:$PWD/b", "prog"),
]


@pytest.mark.parametrize("files,path,command", PATH_SEARCHES)
def test_lone_program_found_as_execvp_finds_it(run, tmp_path, files, path, command):
    for name, mode in files.items():
        make_program(tmp_path / name, "echo plain $0\n" if "plain" in name else
                     "#!/bin/sh\necho \"ran $0\"\n", mode)
    (tmp_path / "a").mkdir(exist_ok=True)
    (tmp_path / "a" / "not-a-dir").write_text("")
    lone = sh_c(run, f'PATH={path}; {command} x; echo "status $?"', cwd=tmp_path)
    forked = sh_c(run, f'PATH={path}; {command} x </dev/null; echo "status $?"', cwd=tmp_path)
    assert (lone.out, lone.err) == (forked.out, forked.err)
    assert lone.out.startswith(("ran", "plain", "status 127")), lone


def test_lone_program_without_path_variable_uses_the_default(run, tmp_path):
    r = sh_c(run, "unset PATH; cat /dev/null; echo $?; ls -d /; echo $?", cwd=tmp_path)
    assert (r.out, r.err) == ("0\n/\n0\n", "")


SIGUSR1, SIGUSR2, SIGTERM = 10, 12, 15


def with_blocked(signals, argv):
    """argv started with the signals blocked, as a parent may leave them."""
    code = ("import os, signal, sys\n"
            f"signal.pthread_sigmask(signal.SIG_BLOCK, {list(signals)})\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n")
    return [sys.executable, "-c", code, *argv]


def status_masks(text, field):
    return [int(m, 16) for m in re.findall(field + r":?\s+([0-9a-f]+)$", text, re.M)]


# The started program gets the mask the shell was started with (dash clears it at its start, this
# shell keeps it) and no handler of the shell's; afterwards the shell's own mask and traps are
# as before the start.
@pytest.mark.parametrize("blocked", [(), (SIGUSR1,), (SIGUSR2, SIGTERM, 40)])
def test_lone_program_gets_the_inherited_mask_and_no_handlers(link_dir, tmp_path, blocked):
    shell_mask = "while read -r k v; do case $k in SigBlk:) echo \"shell $v\";; esac; done </proc/$$/status"
    snippet = (f"trap 'echo usr1' USR1; trap 'echo hup' HUP; /bin/cat /proc/self/status; {shell_mask}; "
               "/bin/kill -USR1 $$; echo after")
    r = run_process(with_blocked(blocked, [str(link_dir / "sh"), "-c", snippet]), cwd=tmp_path, timeout=30)
    expected = sum(1 << (s - 1) for s in blocked)
    assert status_masks(r.out, "SigBlk") == [expected] and status_masks(r.out, "SigCgt") == [0], r
    assert status_masks(r.out, "shell") == [expected], r
    tail = ["after"] if SIGUSR1 in blocked else ["usr1", "after"]
    assert r.out.splitlines()[-len(tail):] == tail, r
    if not blocked:
        theirs = dash_c(snippet, cwd=tmp_path)
        assert theirs.out.splitlines()[-2:] == tail
