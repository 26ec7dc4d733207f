"""The shell's start-up: -c with operands, scripts, standard input, -n, -x, -s, the three names,
login shells reading /etc/profile, and the ways it leaves."""
import os
import shutil
import subprocess

import pytest

from kvtest import KORVANE, run_process
from shell_harness import sh_c


@pytest.mark.parametrize("name", ["sh", "bash", "qish"])
def test_every_name_runs_the_shell(run, name):
    r = run(name, "-c", 'echo "$0:$1:$#"; echo $QISH_VERSION', "zero", "one")
    assert (r.out, r.status) == ("zero:one:1\n1.20.2\n", 0)


@pytest.mark.parametrize("argv,out", [
    (["-c", "echo ${0##*/} $#"], "sh 0\n"),
    (["-c", 'echo "$0|$1|$2|$#"', "a", "b c"], "a|b c||1\n"),
    (["-c", 'echo "$@"', "zero", "-x", "--"], "-x --\n"),
    (["-xc", "echo x"], "x\n"),
    (["-c", "exit 5"], ""),
])
def test_c_string_and_operands(run, argv, out):
    r = run("sh", *argv)
    assert r.out == out
    if argv[-1] == "exit 5":
        assert r.status == 5


def test_script_with_operands(run, tmp_path):
    (tmp_path / "s.sh").write_text('echo "$0|$1|$2|$#"\nexit 3\n')
    r = run("sh", "s.sh", "a", "b c", cwd=tmp_path)
    assert (r.out, r.status) == ("s.sh|a|b c|2\n", 3)


def test_script_that_cannot_be_opened(run, tmp_path):
    r = run("sh", "missing.sh", cwd=tmp_path)
    assert r.status == 1
    assert r.err == "sh: can't open 'missing.sh': No such file or directory\n"


def test_script_descriptor_is_high_and_not_inherited(run, tmp_path):
    (tmp_path / "s.sh").write_text("ls /proc/self/fd | sort -n | tr '\\n' ' '; echo\n")
    r = run("sh", "s.sh", cwd=tmp_path)
    # ls sees 0-2 and its own directory descriptor only
    assert r.out == "0 1 2 3 \n"


def test_standard_input(run):
    r = run("sh", stdin=b'echo "from stdin ${0##*/} $#"; false\n')
    assert (r.out, r.status) == ("from stdin sh 0\n", 1)


def test_s_reads_standard_input_with_operands(run):
    r = run("sh", "-s", "a", "b", stdin=b'echo "$1 $2 $#"\n')
    assert r.out == "a b 2\n"


def test_n_parses_without_running(run, tmp_path):
    (tmp_path / "s.sh").write_text("echo ran >out\n")
    r = run("sh", "-n", "s.sh", cwd=tmp_path)
    assert (r.out, r.status) == ("", 0)
    assert not (tmp_path / "out").exists()
    r = run("sh", "-n", stdin=b"if true; then echo x\n")
    assert r.status == 2 and "syntax error" in r.err


def test_n_after_c_is_an_operand(run):
    # -c ends the option scan at once, so a later -n is $0
    assert run("sh", "-c", 'printf "%s\\n" "$0"', "-n").out == "-n\n"


def test_x_traces_to_stderr(run):
    r = run("sh", "-x", "-c", "x=1 echo a; y=2; echo b | cat")
    assert r.out == "a\nb\n"
    assert r.err.splitlines()[:2] == ["+ x=1 echo a", "+ y=2"]
    assert set(r.err.splitlines()[2:]) == {"+ echo b", "+ cat"}


def test_unknown_option_shows_usage(run):
    r = run("sh", "-q")
    assert r.status == 1
    assert "Usage: sh" in r.err or "Usage: sh" in r.out


def test_syntax_error_in_script_ends_it_with_2(run, tmp_path):
    (tmp_path / "s.sh").write_text("echo first\nif then\necho never\n")
    r = run("sh", "s.sh", cwd=tmp_path)
    assert (r.out, r.status) == ("first\n", 2)


@pytest.mark.parametrize("snippet,status", [
    ("exit 256", 0),
    ("exit 257", 1),
    ("exit -1", 255),
    ("exit abc", 255),
    ("false; exit", 1),
    ("(exit 9); exit", 9),
])
def test_exit_statuses(run, snippet, status):
    assert sh_c(run, snippet).status == status


def test_exit_bad_number_message(run):
    r = sh_c(run, "exit abc")
    assert r.err == "sh: invalid number 'abc'\n"


# ---------------------------------------------------------------------------------------------
# Login shells read /etc/profile: a fixture bound over it in a private mount namespace

def login_run(tmp_path, argv0, args, stdin=b"", profile_text="echo profile ran $0\nFROM_PROFILE=yes\n"):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private mount namespace needs root and unshare")
    profile = tmp_path / "profile"
    profile.write_text(profile_text)
    inner = ('mount --bind "$1" /etc/profile || exit 99; shift; exe=$1; shift; argv0=$1; shift; '
             'exec python3 -c "import os,sys; os.execv(sys.argv[1], sys.argv[2:])" "$exe" "$argv0" "$@"')
    r = run_process(["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh", profile,
                     KORVANE, argv0, *args], stdin=stdin, cwd=tmp_path)
    if r.status == 99:
        pytest.skip("cannot bind-mount over /etc/profile here")
    return r


def test_dash_sh_login_reads_profile(tmp_path):
    r = login_run(tmp_path, "-sh", [], stdin=b'echo "after $FROM_PROFILE"\n')
    assert r.out == "profile ran -sh\nafter yes\n"


def test_l_option_reads_profile_before_script(tmp_path):
    (tmp_path / "s.sh").write_text('echo "script $FROM_PROFILE"\n')
    r = login_run(tmp_path, "sh", ["-l", "s.sh"])
    assert r.out == "profile ran sh\nscript yes\n"


def test_c_login_shell_reads_no_profile(tmp_path):
    r = login_run(tmp_path, "-sh", ["-c", 'echo "c ${FROM_PROFILE-none}"'])
    assert r.out == "c none\n"
    r = login_run(tmp_path, "sh", ["-l", "-c", 'echo "c ${FROM_PROFILE-none}"'])
    assert r.out == "c none\n"


def test_profile_syntax_error_stops_only_the_profile(tmp_path):
    r = login_run(tmp_path, "-sh", [], stdin=b"echo main $?\n",
                  profile_text="echo p1\nif then\necho p2\n")
    assert r.out == "p1\nmain 2\n"
    assert "syntax error" in r.err


# ---------------------------------------------------------------------------------------------
# A terminal on both standard input and output: plain lines, PS1/PS2 on standard error

def test_terminal_lines_interrupt_and_exit(link_dir, tmp_path):
    import pty
    import select
    import time
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(tmp_path)
        os.execve(str(link_dir / "sh"), ["sh"], {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                                "PS1": "P1>", "PS2": "P2>"})

    def until(marker, timeout=30):
        out, end = b"", time.time() + timeout
        while marker not in out and time.time() < end:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    out += os.read(fd, 4096)
                except OSError:
                    break
        return out

    try:
        assert b"P1>" in until(b"P1>")
        os.write(fd, b"x=3; echo value $x\n")
        assert b"value 3" in until(b"P1>")
        os.write(fd, b"sleep 10; echo not-after-interrupt\n")
        # ^C once sleep has the terminal: before, it would only cut the line being read.
        end = time.monotonic() + 30
        while True:
            try:
                with open(f"/proc/{os.tcgetpgrp(fd)}/comm", errors="replace") as f:
                    if f.read().strip() == "sleep":
                        break
            except OSError:
                pass
            assert time.monotonic() < end, "sleep never took the terminal"
            until(b"\0", 0.02)
        os.write(fd, b"\x03")
        out = until(b"P1>")
        assert b"not-after-interrupt" not in out.replace(b"sleep 10; echo not-after-interrupt", b"")
        os.write(fd, b"echo next $x\n")
        assert b"next 3" in until(b"P1>")
        os.write(fd, b"if true\n")
        assert b"P2>" in until(b"P2>")
        os.write(fd, b"then echo multi; fi\n")
        assert b"multi" in until(b"P1>")
        os.write(fd, b"exit 4\n")
        _, status = os.waitpid(pid, 0)
        assert os.WEXITSTATUS(status) == 4
    finally:
        os.close(fd)


IFS_SCRIPT = ('x="a/b:c d"; set -- $x; echo $#; printf "[%s]" "$IFS"; echo; '
              'read -r one two <<EOF\np/q r\nEOF\necho "$one|$two"; env | grep "^IFS=" | od -c | head -1')


@pytest.mark.skipif(not shutil.which("dash"), reason="dash is not installed")
@pytest.mark.parametrize("ifs", ["/", ":", "", "/:", " ", "ab"])
def test_ifs_from_the_environment_is_not_taken(run, ifs):
    # What a privileged program's system() or popen() runs must split as its author wrote.
    mine = run("sh", "-c", IFS_SCRIPT, env={"IFS": ifs})
    dash = run_process(["dash", "-c", IFS_SCRIPT], env={"IFS": ifs})
    assert (mine.status, mine.out) == (0, dash.out)
    assert mine.out.startswith("2\n[ \t\n]\np/q|r\n")
