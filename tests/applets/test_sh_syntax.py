"""The shell's parser as a user meets it: quoting, compound commands, here-documents, comments and
line continuation against dash; every syntax error message; where a syntax error stops the input."""
import os

import pytest

from shell_harness import dash_c, same_as_dash, sh_c

QUOTING = [
    r"""echo 'a  b' "c  d" e\ \ f""",
    r"""echo "a'b" 'c"d' \"\'""",
    r"""x=5; printf '%s|' "\$x \`y\` \\ \a \"q\"" "$x" '$x' \$x "${x}y"; echo""",
    r"""printf '%s|' a\\b 'a\\b' "a\\b" "\\\\" '\' \a; echo""",
    "echo \"a\nb\" 'c\nd'",
    r"""touch a1 a2; echo "a*" 'a*' a\* a* "a"*""",
    r"""v="x  y"; for i in $v "$v"; do echo "[$i]"; done""",
    r"""echo $(echo "a  b") "$(echo "a  b")" "$(echo ")")" '$(no)'""",
    r"""echo `echo \`echo nested\`` "`echo "in quotes"`" """,
    r"""echo $((1 + 2 * 3)) "$((7 / 2))" $(( (1+2) * 3 ))""",
    r"""set -- a b; echo $10 ${1}0 "$#" "$@" $* "$*" """,
    r"""x=1 y=2; z=$x$y; echo $z "$x$y" $x$y""",
    r"""a=x; echo "$a" "${a}" "$a$a" $a-$a "$a"_ $a_ ${a}_""",
    r"""echo $ "$" a$ "$ x" $. $/""",
    r"""printf '%s|' "" '' a""b "a" 'b'c; echo""",
    r"""x='a b'; y=$x; echo "$y" """,
    r"""x="a b"; set -- $x; echo $#""",
    r"""echo "{a,b}" '{a,b}' \{a,b\} {x}""",
    r"""echo "$(printf 'a\nb')" end""",
    "x=$(case a in a) echo pat;; esac); echo \"$x\"",
    "echo \"$(case a in (a) echo q;; esac)\" $(echo ')' \")\" # )\n)",
    "echo $(cat <<E\nparen ) inside\nE\n)",
    "echo $(echo a; (echo b)) $( (echo c) )",
    r"""echo \# \; \& \| \< \> \( \)""",
]

COMPOUND = [
    "if true; then echo yes; fi",
    "if false; then echo yes; else echo no; fi",
    "if false; then echo a; elif true; then echo b; else echo c; fi",
    "if false; then echo a; elif false; then echo b; else echo c; fi",
    "if false; then echo a; fi; echo $?",
    "if true\nthen\n  echo y\nfi",
    "if true; then if false; then echo x; else echo inner; fi; fi",
    "i=0; while [ $i -lt 3 ]; do echo $i; i=$((i+1)); done",
    "i=0; until [ $i -ge 2 ]; do echo $i; i=$((i+1)); done",
    "while false; do :; done; echo $?",
    "for i in 1 2 3; do echo $i; done",
    "set -- a 'b c'; for i; do echo \"$i\"; done",
    "set -- p q; for i do echo $i; done",
    "for i in; do echo x; done; echo $?",
    "for i in 1 2\ndo\n  echo $i\ndone",
    "for i in 1 2; do for j in a b; do echo $i$j; done; done",
    "for i in 1 2 3; do if [ $i = 2 ]; then continue; fi; echo $i; done",
    "case abc in a*) echo star;; b) echo b;; esac",
    "case b in a|b) echo alt;; *) echo other;; esac",
    "case zz in a) echo a;; esac; echo $?",
    "case x in (x) echo paren;; esac",
    "case x in\n  x)\n    echo one\n    ;;\n  y) echo two;;\nesac",
    "case x in x) echo last; esac",
    "case '*' in \\*) echo lit;; esac",
    "case x in esac; echo empty",
    "x=b; case $x in a) echo 1;; $x) echo 2;; esac",
    "(case x in x) echo sub;; esac)",
    "{ echo a; echo b; } | cat",
    "{ echo a; } > f; cat f",
    "{ { echo nested; } }",
    "if true; then { echo g; } fi",
    "(x=1); echo ${x-unset}",
    "(exit 3); echo $?",
    "( (echo deep) )",
    "f() { echo f$1; }; f 1; f 2",
    "f ()\n{\n  echo multi\n}\nf",
    "f() { return 4; }; f; echo $?",
    "f() { echo body; echo err >&2; } >out 2>&1; f; f; cat out",
    "! true; echo $?",
    "! false; echo $?",
    "! true | false; echo $?",
    "true && echo a || echo b",
    "false && echo a || echo b",
    "false || false || echo c",
    "echo a; echo b",
    "true &\nwait; echo done",
    "echo a | tr a b | tr b c",
    "echo if then else fi do done case esac in",
    "x=1; if [ $x = 1 ]; then y=2; fi; echo $y",
    "while true; do break; done; echo out",
    "[[ a = a ]] 2>/dev/null; echo ok",
]

HEREDOC = [
    "cat <<E\nplain\nE",
    "x=1; cat <<E\nx=$x $(echo c) `echo d` $((1+1))\nE",
    "x=1; cat <<E\n\\$x \\\\ \\a \"q\" 'q'\nE",
    "x=1; cat <<'E'\n$x `no` \\$x\nE",
    "x=1; cat <<\"E\"\n$x\nE",
    "x=1; cat <<\\E\n$x\nE",
    "cat <<-E\n\tone\n\t\ttwo\n\tE",
    "cat <<A; cat <<B\na\nA\nb\nB",
    "cat <<A <<B\na\nA\nb\nB",
    "f() { cat <<E\nin $1\nE\n}; f x; f y",
    "for i in 1 2; do cat <<E\nloop $i\nE\ndone",
    "cat <<E | tr a b\naaa\nE",
    "cat <<E\njoined \\\nline\nE",
    "cat <<'E'\nnot \\\njoined\nE",
    "cat <<E\nE\necho after",
    "cat <<E >f\ninto file\nE\ncat f",
    "cat 3<<E <&3\nthree\nE",
    "cat <<E\nlast line without newline\nE",
    "cat <<E; echo same line\nbody\nE",
    "if true; then cat <<E\nin if\nE\nfi",
    "cat <<E\n  E\n E\nE",
    "cat <<E\n$(echo sub\n)\nE",
    "x='a b'; cat <<E\n\"$x\" '$x'\nE",
    "cat <<E\n# not a comment\nE",
    "while read l; do echo \"[$l]\"; done <<E\none\ntwo\nE",
]

COMMENTS = [
    "echo a # comment",
    "# whole line\necho b",
    "echo a#b #c",
    "echo '#x' \"#y\" \\#z",
    "echo x #; echo y",
    "echo a # \\\necho b",
    "#!/bin/sh\necho shebang",
    "f() { # c\n  echo f # c\n} # c\nf",
    "case x in # c\n x) echo m;; # c\nesac",
    "echo ${x-#}",
]

CONTINUATION = [
    "echo a\\\nb",
    "ec\\\nho x",
    "echo \"a\\\nb\"",
    "echo 'a\\\nb'",
    "x=1\\\n2; echo $x",
    "echo a |\\\n cat",
    "echo a &&\n echo b",
    "echo a &&\n\n echo b",
    "echo a |\n cat",
    "false ||\n echo b",
    "echo $((1 +\\\n 2))",
    "if true; \\\nthen echo y; fi",
    "echo a\\\n\\\nb",
    "echo `echo a\\\nb`",
]


DASH_TABLES = {"quoting": QUOTING, "compound": COMPOUND, "heredoc": HEREDOC, "comments": COMMENTS,
               "continuation": CONTINUATION}


@pytest.mark.parametrize("snippet", [pytest.param(snippet, id=f"{group}-{i}")
                                     for group, table in DASH_TABLES.items()
                                     for i, snippet in enumerate(table)])
def test_parsing_like_dash(run, tmp_path, snippet):
    same_as_dash(run, snippet, tmp_path=tmp_path)


@pytest.mark.parametrize("reader", ["cat", "while IFS= read -r l; do echo \"$l\"; done"])
@pytest.mark.parametrize("quoted", [False, True])
def test_long_here_document(run, tmp_path, reader, quoted):
    body = "".join(f"line {i} $x\n" for i in range(8000))
    assert len(body) > 64 * 1024
    delim = "'E'" if quoted else "E"
    snippet = f"x=v; {reader} <<{delim}\n{body}E\n"
    ours = same_as_dash(run, snippet, tmp_path=tmp_path)
    assert ours.out.count("\n") == 8000
    assert ours.out.endswith("line 7999 $x\n" if quoted else "line 7999 v\n")


# Every syntax error message, exactly; nothing of a -c string runs after one.
MESSAGES = [
    ("echo 'a", "syntax error: unterminated '"),
    ('echo "a', 'syntax error: unterminated "'),
    ("echo `a", "syntax error: unterminated `"),
    ("echo $(a", "syntax error: unterminated )"),
    ("echo $((1+2)", "syntax error: unterminated )"),
    ("echo ${a:-b", "syntax error: unterminated }"),
    ("echo ${&}", "syntax error: unterminated ${name}"),
    ("echo ${a&b}", "syntax error: unterminated ${name}"),
    ("(echo a", "syntax error: unterminated ("),
    ("cat <<E", "syntax error: unterminated here document"),
    ("{ cat <<E; }", "syntax error: unterminated here document"),
    ("cat <<E\nno end", "syntax error: unexpected EOF in here document"),
    ("! ! true", "syntax error: ! ! command"),
    ("for 1x in a; do :; done", "syntax error: not a valid identifier in for"),
    ("fi", "syntax error at 'fi'"),
    ("if true; do :; done", "syntax error at 'do'"),
    ("{ :; } x", "syntax error at 'x'"),
    ("echo a)", "syntax error: unexpected )"),
    ("}", "syntax error: unexpected }"),
    ("a b() { :; }", "syntax error: unexpected ("),
    ("f() x", "syntax error at 'x'"),
    ("f() ;", "syntax error: unexpected ;"),
    ("{;}", "syntax error: unexpected ;"),
    ("if true; then echo b", "syntax error: unexpected EOF"),
    ("while :; do :", "syntax error: unexpected EOF"),
    ("case x in x) echo a;;", "syntax error: unexpected EOF"),
    ("{ echo a", "syntax error: unexpected EOF"),
    ("echo a &&", "syntax error: unexpected EOF"),
    ("echo b && ; echo c", "syntax error: unexpected ;"),
    ("echo a | & echo b", "syntax error: unexpected &"),
]


@pytest.mark.parametrize("snippet,message", MESSAGES)
def test_syntax_error_messages(run, snippet, message):
    r = sh_c(run, "echo ran; " + snippet)
    assert (r.out, r.err, r.status) == ("", f"sh: {message}\n", 2)


def test_message_carries_the_applet_name(run):
    r = run("bash", "-c", "fi")
    assert (r.err, r.status) == ("bash: syntax error at 'fi'\n", 2)


def test_backslash_at_end_of_input_is_fatal(run):
    r = sh_c(run, "echo ran; echo a\\")
    assert (r.out, r.err, r.status) == ("", "sh: syntax error: \\<eof>\n", 1)


# A syntax error ends the input it came from, and only that input.
def test_script_stops_at_syntax_error(run, tmp_path):
    (tmp_path / "s").write_text("echo one\nfi\necho two\n")
    r = run("sh", "s")
    assert (r.out, r.err, r.status) == ("one\n", "sh: syntax error at 'fi'\n", 2)


def test_standard_input_stops_at_syntax_error(run):
    r = run("sh", stdin="echo one\nif true; then\n  echo never\n")
    assert (r.out, r.err, r.status) == ("one\n", "sh: syntax error: unexpected EOF\n", 2)
    r = run("sh", stdin="echo one\n)\necho two\n")
    assert (r.out, r.status) == ("one\n", 2)


def test_sourced_file_stops_with_status_2(run, tmp_path):
    (tmp_path / "bad").write_text("echo in\nfi\necho never\n")
    r = sh_c(run, ". ./bad; echo after $?", cwd=tmp_path)
    assert (r.out, r.err, r.status) == ("in\nafter 2\n", "sh: syntax error at 'fi'\n", 0)


def test_eval_syntax_error_returns_2(run):
    r = sh_c(run, "eval 'echo no; if'; echo after $?")
    assert (r.out, r.status) == ("after 2\n", 0)


def test_open_construct_in_script_runs_nothing_of_it(run, tmp_path):
    (tmp_path / "s").write_text("echo one\nwhile true; do\n  echo never\n  break\n")
    r = run("sh", "s")
    assert (r.out, r.status) == ("one\n", 2)
    assert r.err == "sh: syntax error: unexpected EOF\n"


# <> without a descriptor opens standard input.
def test_read_write_redirection_defaults_to_input(run, tmp_path):
    r = sh_c(run, "echo data > f; cat <>f; cat f", cwd=tmp_path)
    assert (r.out, r.status) == ("data\ndata\n", 0)
    r = sh_c(run, "echo x 3<>g >&3; cat g", cwd=tmp_path)
    assert r.out == "x\n"


# Bytes the shell uses inside its word encoding are ordinary in its input.
CONTROL_BYTES = [
    b"echo a\x03b \"\x03\" '\x03' \x04 \xff",
    b"x=\x03y; echo \"$x\" $x ${#x}",
    b"echo \"$(echo a\x03b)\" `echo \x04`",
    b"cat <<E\n\x03 \x04 \xff $(echo \x03)\nE",
    b"cat <<'E'\n\x03 \x04 \xff\nE",
    b"case \x03 in \x03) echo match;; esac",
    b"f() { echo \"$1\"; }; f \x03\xff",
]


@pytest.mark.parametrize("snippet", CONTROL_BYTES)
def test_control_bytes_are_ordinary(run, tmp_path, snippet):
    text = os.fsdecode(snippet)
    ours = run("sh", "-c", text)
    theirs = dash_c(text)
    assert (ours.out_bytes, ours.status) == (theirs.out_bytes, theirs.status)


def test_nul_bytes_in_a_script_are_skipped(run, tmp_path):
    (tmp_path / "s").write_bytes(b"ec\0ho o\0k\ncat <<E\na\0b\nE\n")
    r = run("sh", "s")
    assert (r.out, r.status) == ("ok\nab\n", 0)


def test_here_document_ends_at_last_line_without_newline(run, tmp_path):
    (tmp_path / "s").write_bytes(b"cat <<E\nbody\nE")
    r = run("sh", "s")
    assert (r.out, r.err, r.status) == ("body\n", "", 0)
    r = run("sh", stdin=b"cat <<-E\n\tx\n\tE")
    assert (r.out, r.status) == ("x\n", 0)


def test_each_script_line_runs_before_the_next_is_parsed(run, tmp_path):
    # A function defined on one line is called on the next; a syntax error further down
    # comes only after the earlier lines ran.
    (tmp_path / "s").write_text("f() { echo f; }\nf\necho 'open\n")
    r = run("sh", "s")
    assert (r.out, r.err, r.status) == ("f\n", "sh: syntax error: unterminated '\n", 2)


def test_terminal_reads_lines_with_prompts(link_dir, tmp_path):
    """On a terminal: PS1 before each list, PS2 inside one, a syntax error skips only its line,
    Ctrl-C abandons the line being typed."""
    import pty
    import select
    import time

    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(tmp_path)
        os.execve(str(link_dir / "sh"), ["sh"], {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                                   "PS1": "P1> ", "PS2": "P2> "})
    seen = b""

    def until(text):
        nonlocal seen
        deadline = time.monotonic() + 30
        while text not in seen and time.monotonic() < deadline:
            if select.select([fd], [], [], 0.2)[0]:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen = (seen + chunk).replace(b"\r\n", b"\n")
        assert text in seen, seen
        before, seen = seen.split(text, 1)
        return before + text

    try:
        assert until(b"P1> ") == b"P1> "
        os.write(fd, b"echo one; if true\n")
        assert until(b"P2> ") == b"echo one; if true\none\nP2> "
        os.write(fd, b"then echo two; fi\n")
        assert until(b"P1> ") == b"then echo two; fi\ntwo\nP1> "
        os.write(fd, b"fi; echo skipped\n")
        assert until(b"P1> ") == b"fi; echo skipped\nsh: syntax error at 'fi'\nP1> "
        # Ctrl-C abandons the line being typed and shows PS1 again.
        os.write(fd, b"echo 'never")
        # ^C flushes the terminal's output queue: the echo of the typed text must be read first.
        until(b"echo 'never")
        os.write(fd, b"\x03")
        until(b"P1> ")
        os.write(fd, b"echo after\n")
        assert until(b"P1> ") == b"echo after\nafter\nP1> "
        os.write(fd, b"echo 'a\n")
        assert until(b"P2> ") == b"echo 'a\nP2> "
        os.write(fd, b"b'; exit 3\n")
        assert until(b"a\nb\n").endswith(b"a\nb\n")
    finally:
        # The shell should have left by itself; a failed step must not leave it waiting.
        deadline = time.monotonic() + 30
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if done[0] == 0:
            os.kill(pid, 9)
            done = os.waitpid(pid, 0)
        status = done[1]
        os.close(fd)
    assert os.waitstatus_to_exitcode(status) == 3


def test_noexec_parses_without_running(run, tmp_path):
    (tmp_path / "good").write_text("echo never\nif true; then echo no; fi\n")
    (tmp_path / "bad").write_text("echo never\nfi\n")
    r = run("sh", "-n", "good")
    assert (r.out, r.err, r.status) == ("", "", 0)
    r = run("sh", "-n", "bad")
    assert (r.out, r.err, r.status) == ("", "sh: syntax error at 'fi'\n", 2)


@pytest.mark.parametrize("opening,closing", [("(", ")"), ("{ ", "; }"), ("echo $(", ")")])
def test_runaway_nesting_ends_with_a_message(run, tmp_path, opening, closing):
    depth = 300000
    (tmp_path / "s").write_text(opening * depth + "echo a" + closing * depth + "\n")
    r = run("sh", "s")
    assert (r.out, r.err, r.status) == ("", "sh: too many nested calls\n", 1)
