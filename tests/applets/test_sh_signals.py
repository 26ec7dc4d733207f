"""Signals and traps: when trap actions run, what children inherit, the EXIT trap and the fatal
path that skips it."""
import signal
import subprocess

import pytest

from kvtest import await_until, blocked_in

from shell_harness import same_as_dash, sh_c


def test_trapped_usr1_runs_after_the_command_that_sent_it(run):
    r = sh_c(run, "trap 'echo got' USR1; echo before; kill -USR1 $$; echo after")
    assert r.out == "before\ngot\nafter\n"


def test_trap_keeps_last_status(run):
    r = sh_c(run, "trap 'false' USR1; (exit 4); kill -USR1 $$; echo $?")
    # kill succeeded; the action's status does not replace it
    assert r.out == "0\n"


def test_wait_returns_128_plus_signal_after_trap(link_dir, tmp_path):
    proc = subprocess.Popen([str(link_dir / "sh"), "-c", "trap 'echo t' USR1; sleep 30 & p=$!; wait; "
                             "echo $?; kill $p"], stdout=subprocess.PIPE, cwd=tmp_path)
    try:
        # The signal goes once the shell waits in the builtin: earlier, the trap would run
        # before the wait, which then waits for the sleep to end.
        def waiting():
            assert proc.poll() is None, proc.stdout.read()
            return blocked_in(proc.pid) == "suspend"
        await_until(waiting, what=lambda: f"the shell to wait; it is in {blocked_in(proc.pid)}")
        proc.send_signal(signal.SIGUSR1)
        out, _ = proc.communicate(timeout=60)  # past the sleep: a wait the signal missed shows "0"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == b"t\n138\n"


def test_empty_trap_is_inherited_as_ignored(run):
    r = sh_c(run, "trap '' INT; sh -c 'kill -INT $$; echo survived'; "
                  "(kill -INT $$ 2>/dev/null; echo sub survived)")
    assert r.out == "survived\nsub survived\n"


def test_trap_removed_with_dash_restores_default(run):
    r = sh_c(run, "trap '' INT; trap - INT; sh -c 'kill -INT $$; echo survived'; echo $?")
    assert r.out == "130\n"


def test_action_trap_is_not_inherited_by_exec(run):
    r = sh_c(run, "trap 'echo caught' USR1; sh -c 'kill -USR1 $$; echo survived'; echo $?")
    assert r.out == "138\n"


def test_exit_trap_runs_once(run):
    r = sh_c(run, "trap 'echo bye; exit 7' EXIT; echo main; exit 3")
    assert (r.out, r.status) == ("main\nbye\n", 7)
    r = sh_c(run, "trap 'echo bye $?' EXIT; (exit 5)")
    assert (r.out, r.status) == ("bye 5\n", 5)
    r = sh_c(run, "trap 'echo bye' EXIT; false")
    assert (r.out, r.status) == ("bye\n", 1)


def test_subshell_exit_trap_runs_parents_does_not(run):
    r = sh_c(run, "trap 'echo parent' EXIT; (trap 'echo child' EXIT; echo in); echo out")
    assert r.out == "in\nchild\nout\nparent\n"
    r = sh_c(run, "trap 'echo parent' EXIT; (echo in); x=$(echo sub); echo $x")
    assert r.out == "in\nsub\nparent\n"
    r = sh_c(run, "trap 'echo parent' EXIT; { trap 'echo grp' EXIT; echo g; } | cat; echo end")
    assert r.out == "g\ngrp\nend\nparent\n"


@pytest.mark.parametrize("snippet", [
    # before any fork: the shell exits directly
    "trap 'echo trap ran' EXIT; printf",
    # after a fork: the fatal error long-jumps back to the shell's return point
    "trap 'echo trap ran' EXIT; /bin/true; printf",
    "trap 'echo trap ran' EXIT; f() { printf; }; /bin/true; f; echo never",
])
def test_fatal_error_skips_exit_trap(run, snippet):
    r = sh_c(run, snippet)
    assert (r.out, r.status) == ("", 1), r
    # the in-process applet runs as the shell: the usage shown is the shell's
    assert "Usage: sh" in r.err


def test_trap_listing_and_command_substitution(run):
    r = sh_c(run, "trap 'echo a b' INT; trap '' QUIT; trap 'x' EXIT; trap; echo ---; echo \"$(trap)\"")
    listing = "trap -- 'x' EXIT\ntrap -- 'echo a b' INT\ntrap -- '' QUIT\n"
    assert r.out == listing + "---\n" + listing


def test_trap_errors(run):
    r = sh_c(run, "trap 'x'; echo $?")
    assert (r.out, r.err) == ("1\n", "sh: trap: invalid arguments\n")
    r = sh_c(run, "trap 'x' NOSUCH; echo $?")
    assert r.out == "1\n"
    assert r.err.startswith("sh: trap: NOSUCH: invalid signal specification")


@pytest.mark.parametrize("snippet", [
    "trap 'echo usr1' USR1; kill -USR1 $$; trap - USR1; trap",
    "trap 'echo x' 0; trap 0; trap",
    "trap 'echo hup' HUP; kill -HUP $$; echo after",
    "trap 'echo $?' EXIT; (exit 3)",
])
def test_traps_like_dash(run, snippet, tmp_path):
    same_as_dash(run, snippet, tmp_path=tmp_path)


def test_signal_ignored_at_start_stays_ignored(link_dir, tmp_path):
    import signal
    import subprocess
    r = subprocess.run([str(link_dir / "sh"), "-c", "trap; kill -QUIT $$; sh -c 'kill -QUIT $$; echo child'; "
                        "echo alive"], preexec_fn=lambda: signal.signal(signal.SIGQUIT, signal.SIG_IGN),
                       capture_output=True, cwd=tmp_path, timeout=30)
    assert (r.stdout, r.returncode) == (b"trap -- '' QUIT\nchild\nalive\n", 0)


def test_usr1_during_foreground_wait_runs_after_it(run):
    # The foreground command lasts until the signal has been sent, however slow the machine.
    r = sh_c(run, "trap 'echo trapped' USR1; (sleep 0.2; kill -USR1 $$; : >sent) & "
                  "sh -c 'until [ -e sent ]; do sleep 0.01; done'; echo after; wait")
    assert r.out == "trapped\nafter\n"
