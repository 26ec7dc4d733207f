"""The shell on the shapes real scripts use (configure scripts, zgrep, gzexe, boot scripts): each
case runs under korvane's sh and under dash, as a -c text and as a script file."""
import os
import re
import shutil
import sys
import time

import pytest

from kvtest import run_process
from shell_harness import DASH, dash_c, grouped, run_peer, same_both_ways, sh_c

SHOW = 'show() { for a in "$@"; do printf "[%s]" "$a"; done; echo; }; '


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


@pytest.mark.parametrize("snippet", grouped(operand=OPERANDS, pattern=OPERAND_PATTERNS))
def test_operands_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, SHOW + snippet)


# Names of any length that begin with underscores expand like any other name.
UNDERSCORE_NAMES = [
    '__s=ab; n=0; while [ -n "$__s" ] && [ $n -lt 5 ]; do __s=${__s#?}; n=$((n+1)); done; echo "$n[$__s]"',
    '___name=x; echo $___name "$___name" ${___name}',
    'VAR_cflags=-O2; ___name=cflags; eval echo \\$VAR_$___name',
    '_a1=x; __1=y; echo $_a1 $__1 "$__1"z $__x. ${__1#y}e',
    '__n=2; echo $((__n + 1)) $(( __n * __n ))',
]

# In a double-quoted pattern operand single quotes quote; elsewhere in double quotes they are
# ordinary characters.
QUOTED_PATTERNS = [
    'x=/a/b; echo "[${x#\'/\'}]" "[${x%\'/b\'}]" "[${x##\'/\'*}]"',
    "y='a*b'; echo \"${y#'a*'}\" \"${y%%'*b'}\" \"${y#a*}\"",
    "x='}a'; echo \"${x#'}'}\"",
    "y=; echo \"${y:-'a*'}\" \"${y:-'a}'}\"",
    "x=abc; echo \"${x#\"'a\"}\" \"${x#'a'\"b\"}\"",
    'x=ab; echo "${x#"$(echo "\'a")"}" "${x%"$(echo "b")"}"',
    'unset x; echo ${x-"$(echo "a  b")"} "${x-"$(echo ")")"}" "${x-"`echo "}"`"}"',
    'unset x; y=; echo ${x-"${y:-"in  side"}"} ${x-"$((1+2))"}',
]

# A fatal error in a child ends the child only: each later line of the script runs once.
CHILD_FATAL_ERRORS = [
    'n=0\n(exit abc)\necho "n=$n"; n=$((n+1))',
    'n=0\n(: ${u?boom})\necho "n=$n"; n=$((n+1))',
    'n=0\nx=$(echo ${a?x})\necho "n=$n"; n=$((n+1))',
    'n=0\n(echo $((1/0)))\necho "n=$n"; n=$((n+1))',
    'n=0\necho "${u?a}" | cat\necho "n=$n"; n=$((n+1))',
    "printf '(exit abc)\\necho in-lib\\n' > lib.sh\nn=0\n. ./lib.sh\necho \"n=$n\"; n=$((n+1))",
]

# Between a function's "()" and its body: blanks, newlines, joined lines and comments.
FUNCTION_BODY_GAPS = [
    'f () \\\n{ echo f; }; f',
    'f() # the body follows\n{ echo f; }; f',
    'f ()\n\n  \\\n  # x\n\t{ echo f; }\nf',
    'result_count () \\\n{\n  if test x"$1" = x"--color"; then echo c; else echo n; fi\n}\nresult_count; result_count --color',
]

# "&" puts the whole and-or list in one child: its first command does not hold the shell up and
# its assignments stay there.
BACKGROUND_LISTS = [
    'mkfifo p; cat p && echo done & echo started; echo go > p; wait',
    'mkfifo p; cat p || echo no & echo started; echo go > p; wait; echo $?',
    'a=1; a=2 && : & wait; echo $a',
    'a=1; a=0 || a=3 & wait; echo $a',
    'a=1; ! a=2 && a=4 & wait; echo $a $?',
    'mkfifo p; if true; then cat p && echo t & fi; echo started; echo go >p; wait',
    'mkfifo p; for i in 1; do cat p && echo $i & done; echo started; echo go >p; wait',
]


@pytest.mark.parametrize("snippet", grouped(
    underscore=UNDERSCORE_NAMES, quoted_pattern=QUOTED_PATTERNS, child_fatal=CHILD_FATAL_ERRORS,
    function_gap=FUNCTION_BODY_GAPS, background=BACKGROUND_LISTS))
def test_script_faults_like_dash(run, tmp_path, snippet):
    for leftover in ("p", "lib.sh"):
        (tmp_path / leftover).unlink(missing_ok=True)
    same_both_ways(run, tmp_path, snippet)


# An unterminated single quote in a double-quoted pattern operand is a syntax error.
@pytest.mark.parametrize("snippet", ["foo=x; echo \"${foo%d'}\"", "foo=x; echo start; echo \"${foo#'a}\""])
def test_unterminated_quote_in_quoted_pattern(run, tmp_path, snippet):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("", "sh: syntax error: unterminated '\n", 2)
    theirs = dash_c(snippet, cwd=tmp_path)
    assert (theirs.out, theirs.status) == ("", 2)


def test_child_fatal_error_leaves_the_script_stream_alone(run, tmp_path):
    """Side effects after a child's fatal error happen once, however long the script is."""
    body = "".join(f"echo line{i} >> log\n(exit abc)\nx=$(echo ${{u?x}})\n" for i in range(300))
    script = tmp_path / "long.sh"
    script.write_text(body + "echo end\n")
    r = run("sh", str(script), cwd=tmp_path, timeout=60)
    assert (r.out, r.status) == ("end\n", 0), r
    assert (tmp_path / "log").read_text() == "".join(f"line{i}\n" for i in range(300))


# After ">&" and "<&" comes one word, expanded: "-" closes, digits duplicate.
DESCRIPTOR_WORDS = [
    'fd=1; echo hi >&$fd',
    'echo a >& 2 2>&1',
    'fd=0; echo line | { read l <&$fd; echo "[$l]"; }',
    'exec 3>out; fd=3; echo x >&$fd; exec 3>&-; cat out',
    'fd=-; { echo a >&$fd; } 2>/dev/null; echo $?',
    'echo a 1>& "1"; echo b >&"$((1))"',
    'f() { echo "$1" >&"$2"; }; f x 1',
]

# Anything else after ">&" is a descriptor that is not open: status 1, the script goes on.
BAD_DESCRIPTOR_WORDS = [
    ("echo a >&x; echo $?", "sh: x: Bad file descriptor\n"),
    ("v=a.b; echo a >&$v; echo $?", "sh: a.b: Bad file descriptor\n"),
    ("e=; cat <&$e; echo $?", "sh: Bad file descriptor\n"),
    ("echo a >&7; echo $?", "sh: 7: Bad file descriptor\n"),
]


@pytest.mark.parametrize("snippet", DESCRIPTOR_WORDS)
def test_descriptor_words_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


@pytest.mark.parametrize("snippet,message", BAD_DESCRIPTOR_WORDS)
def test_descriptor_word_naming_nothing_open(run, tmp_path, snippet, message):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("1\n", message, 0)


# A redirection operator without its word is a syntax error, wherever the text comes from.
MISSING_TARGETS = [
    ("echo >", "unexpected EOF"),
    ("echo a >\necho b", "unexpected newline"),
    ("echo a > ; echo b", "unexpected ;"),
    ("echo a > | cat", "unexpected |"),
    ("echo a >& && echo b", "unexpected &"),
    ("cat <", "unexpected EOF"),
    ("{ echo a 2>; }", "unexpected ;"),
]


@pytest.mark.parametrize("snippet,message", MISSING_TARGETS)
def test_redirection_without_word(run, tmp_path, snippet, message):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("", f"sh: syntax error: {message}\n", 2)
    assert dash_c(snippet, cwd=tmp_path).status == 2
    r = sh_c(run, f"eval '{snippet}'; echo $?", cwd=tmp_path)
    assert (r.out, r.err) == ("2\n", f"sh: syntax error: {message}\n")
    (tmp_path / "lib.sh").write_text(snippet)
    r = sh_c(run, ". ./lib.sh; echo $?", cwd=tmp_path)
    assert r.err == f"sh: syntax error: {message}\n" and r.out in ("", "2\n")


# The newline that ends a line with here-documents reads their bodies, whether or not the list
# goes on; a group closed on that line takes its bodies from the lines after it.
HEREDOCS = [
    'cat <<EOF &&\nbody\nEOF\necho second',
    'cat <<A | tr a-z A-Z ||\nabc\nA\necho no\necho after',
    'false ||\ncat <<A &&\nx\nA\necho y',
    '{ cat <<A; }\nx\nA\necho y',
    '( cat <<A; cat <<B )\na\nA\nb\nB\necho z',
    'f() { cat <<A; }\nin f\nA\nf; f',
    'if cat <<A; then echo t; fi\nhd\nA',
    'while cat <<A && false; do :; done\nw\nA\necho end',
    'cat <<A && { cat <<B; } &&\none\nA\ntwo\nB\necho three',
]


@pytest.mark.parametrize("snippet", HEREDOCS)
def test_here_documents_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


# The whole and-or list is the condition of if, elif, while and until.
CONDITIONS = [
    'if false; then :; elif echo c1 && echo c2; then echo B; fi',
    'if false; then :; elif false || echo x; then echo B; else echo C; fi',
    'if false; then :; elif false && echo x; then echo B; else echo C $?; fi',
    'if true; then echo a; elif echo no && echo no2; then echo c; fi',
    'if false; then :; elif false; then :; elif true && echo d; then echo D; fi',
    'i=0; while [ $i -lt 3 ] && true; do i=$((i+1)); done; echo $i',
    'i=0; while [ $i -lt 3 ] || false; do i=$((i+1)); done; echo $i',
    'i=0; until [ $i -ge 3 ] || false; do i=$((i+1)); done; echo $i',
    'i=0; until [ $i -ge 2 ] && echo stop; do i=$((i+1)); done; echo $i',
    'i=0; while i=$((i+1)); [ $i -lt 3 ] && echo $i; do :; done',
    'i=0; while [ $i -lt 5 ] && [ $i -ne 2 ]; do i=$((i+1)); done; echo $i $?',
]


@pytest.mark.parametrize("snippet", CONDITIONS)
def test_and_or_conditions_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


# Line continuation and "!" keep a word's chance to be an assignment.
ASSIGNMENTS = [
    "a=1 \\\nb=2 sh -c 'echo \"$a$b\"'",
    'a\\\nb=3; echo $ab',
    'x=1 \\\n\\\ny=2; echo $x$y',
    '! x=1; echo $? $x',
    'if ! out=$(echo z); then echo no; else echo "$out"; fi',
    'if ! out=$(false); then echo failed "[$out]"; fi',
    '! a=1 b=2 true; echo $?',
]

# A here-document's delimiter is the word as written, quotes removed.
DELIMITERS = [
    'a=X; cat <<${a}\nhi $a\n${a}\necho ok',
    'a=X; cat <<"${a}"\nhi $a\n${a}\necho ok',
    'cat <<$a\nx\n$a',
    'v=1; cat <<E$\nx $v\nE$',
    'cat <<\\$x\n$HOME\n$x',
    "cat <<'$(x)'\nbody\n$(x)",
]


@pytest.mark.parametrize("snippet", grouped(assign=ASSIGNMENTS, delimiter=DELIMITERS))
def test_words_like_dash(run, tmp_path, snippet):
    same_both_ways(run, tmp_path, snippet)


# Bad names: a function name is a syntax error; export and local report the word and fail.
BAD_NAMES = [
    ("f-x() { :; }; echo $?", "", "sh: syntax error at 'f-x'\n", 2),
    ("1f() { :; }", "", "sh: syntax error at '1f'\n", 2),
    ("export FOO-BAR=foo; echo $?; env | grep -c ^FOO", "1\n0\n",
     "sh: export: 'FOO-BAR=foo': not a valid identifier\n", 1),
    ("export A=1 B-C; echo $? $A", "1 1\n", "sh: export: 'B-C': not a valid identifier\n", 0),
    ("f() { local A-B=1 c=2; echo $? $c; }; f", "1 2\n", "sh: local: 'A-B=1': not a valid identifier\n", 0),
    ("f() { local =x; echo $?; }; f", "1\n", "sh: local: '=x': not a valid identifier\n", 0),
]


@pytest.mark.parametrize("snippet,out,err,status", BAD_NAMES)
def test_bad_names(run, tmp_path, snippet, out, err, status):
    r = sh_c(run, snippet, cwd=tmp_path)
    assert (r.out, r.err, r.status) == (out, err, status)
    assert dash_c(snippet, cwd=tmp_path).status == 2


# A printing builtin whose output cannot be written fails, as echo and printf do.
PRINTING_BUILTINS = ["pwd", "type ls", "trap 'echo x' INT; trap", "export", "set", "umask",
                     "ulimit -n", "echo a"]


@pytest.mark.parametrize("snippet", PRINTING_BUILTINS)
def test_printing_builtin_to_a_full_device(run, tmp_path, snippet):
    r = sh_c(run, f"{snippet} >/dev/full; echo $?", cwd=tmp_path)
    assert (r.out, r.err) == ("1\n", "sh: write error: No space left on device\n")
    assert dash_c(f"{snippet} >/dev/full; echo $?", cwd=tmp_path).out == "1\n"
    assert sh_c(run, f"{snippet} >/dev/null; echo $?", cwd=tmp_path).out == "0\n"


# Signal dispositions of the programs the shell starts: what the shell inherited plus the traps'
# own; the job control signals of a job-control shell are the shell's and go back to default.
SIGTSTP, SIGTTIN, SIGTTOU = 20, 21, 22
JOB_SIGNALS = (1 << (SIGTSTP - 1)) | (1 << (SIGTTIN - 1)) | (1 << (SIGTTOU - 1))
GLIBC_INTERNAL = (1 << 31) | (1 << 32)   # signals 32 and 33
SHOW_IGNORED = "grep SigIgn /proc/self/status; (grep SigIgn /proc/self/status); " \
               "grep SigIgn /proc/self/status | cat; x=$(grep SigIgn /proc/self/status); echo \"$x\""


def ignored_masks(text):
    return [int(m, 16) for m in re.findall(r"SigIgn:\s+([0-9a-f]+)", text)]


def with_ignored(signals, argv):
    """argv started with the signals ignored, as a parent may leave them."""
    code = ("import os, signal, sys\n"
            f"for s in {list(signals)}: signal.signal(s, signal.SIG_IGN)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n")
    return [sys.executable, "-c", code, *argv]


@pytest.mark.parametrize("ignored", [(), (SIGTSTP, SIGTTIN, SIGTTOU), (SIGTTIN, 10)])
@pytest.mark.parametrize("trap", ["", "trap '' USR2; ", "trap '' TTOU; "])
def test_child_signal_dispositions_like_dash(link_dir, tmp_path, ignored, trap):
    results = []
    for shell in (str(link_dir / "sh"), DASH):
        r = run_process(with_ignored(ignored, [shell, "-c", trap + SHOW_IGNORED]), cwd=tmp_path)
        masks = ignored_masks(r.out)
        assert len(masks) == 4, r
        results.append(masks)
    assert results[0] == results[1]
    assert not any(m & GLIBC_INTERNAL for m in results[0])


@pytest.mark.parametrize("ignored", [(), (SIGTSTP, SIGTTIN, SIGTTOU)])
def test_children_of_a_terminal_shell_get_job_signals_back(pty_term, link_dir, tmp_path, ignored):
    term = pty_term(with_ignored(ignored, [str(link_dir / "sh"), "-i"]),
                    env={"PS1": "$ ", "PS2": "> ", "ENV": None}, results=False)
    term.expect(b"$ ")
    term.send("trap '' USR2; " + SHOW_IGNORED + "; echo en\"\"d\n")
    term.expect(b"end\r\n")
    masks = ignored_masks(term.output.decode())
    assert len(masks) == 4
    usr2 = 1 << 11
    for m in masks:
        assert m & (JOB_SIGNALS | GLIBC_INTERNAL) == 0 and m & usr2, hex(m)
    # A background job that reads the terminal stops instead of failing at once.
    term.expect(b"$ ")
    term.send("cat; echo status=$?\n")
    term.await_foreground("cat")
    term.send(b"\x1a")
    cat = int(term.expect(re.compile(rb"\[1\] (\d+) cat")).group(1))
    term.expect(b"$ ")
    term.send("bg\n")
    term.expect(b"$ ")
    # Continued in the background, it stops again at its read of the terminal.
    term.wait_for(lambda: term.process_state(cat) == "T", what="cat stopped by its read")
    term.send("jobs\n")
    term.expect(b"Stopped")
    term.send("exit\n")


@pytest.mark.parametrize("line", ["", "   ", "# a comment", " \t# x"])
def test_terminal_empty_line_gives_a_fresh_prompt(pty_term, link_dir, tmp_path, line):
    term = pty_term([str(link_dir / "sh"), "-i"], env={"PS1": "P1$ ", "PS2": "P2> ", "ENV": None},
                    results=False)
    term.expect(b"P1$ ")
    term.send(line + "\n")
    term.expect(b"P1$ ")
    term.send("echo done\n")
    term.expect(b"done\r\nP1$ ")
    assert b"P2> " not in term.output
    term.send("exit\n")


CONFIGURE_AC = """AC_INIT([probe], [1.0])
AC_CONFIG_HEADERS([config.h])
AC_PROG_CC
AC_PROG_AWK
AC_PROG_GREP
AC_PROG_SED
AC_CHECK_HEADERS([stdio.h unistd.h no_such_header_here.h])
AC_CONFIG_FILES([out.txt])
AC_OUTPUT
"""


def test_autoconf_configure_runs_as_under_dash(link_dir, tmp_path):
    """A configure script from the distribution's autoconf, run by korvane's sh with korvane's
    applets first on PATH, writes the config.h and substituted files that dash's run writes."""
    if not shutil.which("autoreconf") or not shutil.which("cc"):
        pytest.skip("autoconf or a C compiler is not installed (scripts/deps adds autoconf)")
    source = tmp_path / "src"
    source.mkdir()
    (source / "configure.ac").write_text(CONFIGURE_AC)
    (source / "out.txt.in").write_text("grep=@GREP@ have_unistd=@ac_cv_header_unistd_h@\n")
    made = run_process(["autoreconf", "-i"], cwd=source, timeout=300)
    assert made.status == 0, made
    outputs = {}
    for label, shell in (("korvane", str(link_dir / "sh")), ("dash", DASH)):
        tree = tmp_path / label
        shutil.copytree(source, tree)
        env = dict(os.environ, CONFIG_SHELL=shell, PATH=f"{link_dir}:{os.environ['PATH']}")
        r = run_process([shell, "./configure"], cwd=tree, env=env, timeout=300)
        assert r.status == 0, (label, r.out[-2000:], r.err[-2000:])
        assert "config.status: creating config.h" in r.out, (label, r.out[-2000:])
        outputs[label] = ((tree / "config.h").read_text(), (tree / "out.txt").read_text())
    assert outputs["korvane"] == outputs["dash"]
    assert "#define HAVE_UNISTD_H 1" in outputs["korvane"][0]
    assert "HAVE_NO_SUCH_HEADER_HERE_H 1" not in outputs["korvane"][0]


AUTOMAKE_TESTS = {
    "passes.sh": "#!/bin/sh\ntest \"$(./probe)\" = 'probe 1.0'\n",
    "skips.sh": "#!/bin/sh\nexit 77\n",
    "fails.sh": "#!/bin/sh\necho expected to fail >&2; exit 1\n",
}
MAKEFILE_AM = """bin_PROGRAMS = probe
probe_SOURCES = probe.c
TESTS = passes.sh skips.sh fails.sh
XFAIL_TESTS = fails.sh
EXTRA_DIST = $(TESTS)
"""


def test_automake_check_runs_under_the_shell(link_dir, tmp_path):
    """make check of an automake project whose recipes and configure script run in korvane's sh:
    its test driver's summary counts each result."""
    if not all(shutil.which(t) for t in ("autoreconf", "automake", "make", "cc")):
        pytest.skip("autoconf, automake, make or a C compiler is not installed (scripts/deps adds them)")
    sh = str(link_dir / "sh")
    (tmp_path / "configure.ac").write_text(
        "AC_INIT([probe], [1.0])\nAM_INIT_AUTOMAKE([foreign])\nAC_PROG_CC\n"
        "AC_CONFIG_FILES([Makefile])\nAC_OUTPUT\n")
    (tmp_path / "Makefile.am").write_text(MAKEFILE_AM)
    (tmp_path / "probe.c").write_text(
        '#include <stdio.h>\nint main(void) { puts(PACKAGE_STRING); return 0; }\n')
    for name, text in AUTOMAKE_TESTS.items():
        (tmp_path / name).write_text(text)
        (tmp_path / name).chmod(0o755)
    made = run_process(["autoreconf", "-i"], cwd=tmp_path, timeout=300)
    assert made.status == 0, made
    # The recipes' result_count () function: its body follows a joined line.
    assert re.search(r"result_count \(\) \\\n\s*\{", (tmp_path / "Makefile.in").read_text())
    env = dict(os.environ, CONFIG_SHELL=sh)
    r = run_process([sh, "./configure"], cwd=tmp_path, env=env, timeout=300)
    assert r.status == 0, (r.out[-2000:], r.err[-2000:])
    r = run_process(["make", f"SHELL={sh}", "check"], cwd=tmp_path, env=env, timeout=300)
    assert r.status == 0, (r.out[-3000:], r.err[-3000:])
    summary = dict(re.findall(r"^# (TOTAL|PASS|SKIP|XFAIL|FAIL|XPASS|ERROR): *(\d+)$", r.out, re.M))
    assert summary == {"TOTAL": "3", "PASS": "1", "SKIP": "1", "XFAIL": "1", "FAIL": "0",
                       "XPASS": "0", "ERROR": "0"}, r.out
    assert (tmp_path / "test-suite.log").exists()
    # A real failure makes the same run fail.
    (tmp_path / "passes.sh").write_text("#!/bin/sh\nexit 1\n")
    r = run_process(["make", f"SHELL={sh}", "check"], cwd=tmp_path, env=env, timeout=300)
    assert r.status != 0 and re.search(r"^# FAIL: *1$", r.out, re.M), r.out[-3000:]


ZGREP_CASES = [
    ["-n", "beta", "t.txt.gz", "t.txt"],
    ["-c", "a", "t.txt.gz"],
    ["-i", "-e", "ALPHA", "-e", "gam", "t.txt.gz"],
    ["-h", "a b", "t.txt.gz", "s.txt.gz"],
    ["-l", "it's", "t.txt.gz", "s.txt.gz"],
    ["-v", "a", "t.txt.gz"],
    ["nothing", "t.txt.gz"],
]


@pytest.mark.parametrize("argv", ZGREP_CASES, ids=range(len(ZGREP_CASES)))
def test_distribution_zgrep_finds_what_dash_finds(run, tmp_path, argv):
    zgrep = shutil.which("zgrep")
    if not zgrep or not shutil.which("gzip"):
        pytest.skip("the distribution's gzip package is not installed")
    (tmp_path / "t.txt").write_text("alpha\nbeta\ngamma\n")
    (tmp_path / "s.txt").write_text("a b c\nit's here\n")
    for name in ("t.txt", "s.txt"):
        assert run_process(["gzip", "-k", name], cwd=tmp_path).status == 0
    ours = run("sh", zgrep, *argv, cwd=tmp_path)
    theirs = run_peer(DASH, [zgrep, *argv], cwd=tmp_path)
    assert (ours.out, ours.err, ours.status) == (theirs.out, theirs.err, theirs.status)


# Scripts of the distribution's own packages, run by each shell: the same output and status.
DISTRIBUTION_SCRIPTS = [
    ("bzgrep", ["-n", "gam", "t.txt.bz2"]),
    ("xzgrep", ["-h", "alp", "t.txt.xz", "t.txt"]),
    ("dpkg-realpath", ["/usr/bin/../lib/./x/.."]),
    ("c99", ["-DMSG=\"a b\"", "-o", "prog", "it's here.c"]),
    ("c89", ["-c", "a  b.c"]),
    ("lsb_release", ["-a"]),
]


@pytest.mark.parametrize("name,argv", DISTRIBUTION_SCRIPTS, ids=[n for n, _ in DISTRIBUTION_SCRIPTS])
def test_distribution_scripts_like_dash(run, tmp_path, name, argv):
    path = shutil.which(name)
    if not path:
        pytest.skip(f"{name} is not installed")
    with open(path, "rb") as f:
        if not f.read(64).startswith((b"#!/bin/sh", b"#! /bin/sh")):
            pytest.skip(f"{name} is not a shell script here")
    (tmp_path / "t.txt").write_text("alpha\nbeta\ngamma\n")
    for tool, suffix in (("bzip2", ".bz2"), ("xz", ".xz")):
        if shutil.which(tool):
            run_process([tool, "-k", "t.txt"], cwd=tmp_path)
    # The compiler drivers hand their words to a stand-in that shows them one per line.
    stub = tmp_path / "bin"
    stub.mkdir()
    (stub / "gcc").write_text('#!/bin/sh\nfor a in "$@"; do printf "[%s]\\n" "$a"; done\n')
    (stub / "gcc").chmod(0o755)
    env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}")
    ours = run("sh", path, *argv, cwd=tmp_path, env=env)
    theirs = run_peer(DASH, [path, *argv], cwd=tmp_path, env=env)
    assert (ours.out, ours.status) == (theirs.out, theirs.status)
    assert ours.err == theirs.err.replace("dash: ", "sh: ")


def test_distribution_gzexe_makes_a_working_program(run, tmp_path):
    gzexe = shutil.which("gzexe")
    if not gzexe:
        pytest.skip("the distribution's gzip package is not installed")
    program = tmp_path / "hello"
    program.write_text("#!/bin/sh\necho \"hello $*\"\n")
    program.chmod(0o755)
    r = run("sh", gzexe, str(program), cwd=tmp_path)
    assert r.status == 0, r
    assert (tmp_path / "hello~").exists()
    done = run_process([str(program), "a b", "c"], cwd=tmp_path)
    assert (done.out, done.status) == ("hello a b c\n", 0)
    r = run("sh", str(program), "x", cwd=tmp_path)
    assert (r.out, r.status) == ("hello x\n", 0)
