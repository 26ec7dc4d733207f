"""pivot_root and switch_root as process 1 of a PID namespace over an old root on a tmpfs: the
wipe stays on the old root's filesystem, the new root is moved onto "/", -c, and every refusal
deletes nothing (tests/applets/rootswitch_driver.py builds the roots)."""
import json
import re
import sys
from pathlib import Path

import pytest

from kvtest import KORVANE

DRIVER = Path(__file__).with_name("rootswitch_driver.py")
NEW_INIT = ["/bin/korvane", "sh", "-c",
            'echo "pid=$$ args=$*" > /report/newinit; /bin/korvane ls -a / >> /report/newinit', "init", "one", "two"]
OLD_ROOT = sorted(["bin", "bin/korvane", "deep", "deep/a", "deep/a/b", "deep/a/b/c", "deep/a/b/c/file",
                   "deep/a/top", "etc", "etc/fstab", "fifo", "init", "new", "other", "outside-link", "report"])


def switch(pid_namespace, mode, *args):
    ns = pid_namespace()
    report = ns.base / "report"
    report.mkdir()
    # a sanitizer build cannot look for leaks where /proc is gone
    ns.start([sys.executable, DRIVER, mode, KORVANE, report, *args], console=None,
             env={"ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1"})
    status = ns.wait(timeout=60)
    result = report / "result"
    assert status == 0 and result.exists(), f"driver failed ({status}): {ns.setup_error()}"
    found = json.loads(result.read_text())
    # a sanitizer build's runtime warns once its /proc/self/exe is gone with the old root
    found["stderr"] = re.sub(r"==\d+==WARNING: .*\n|False positive error reports may follow\n|"
                             r"For details see https://github.com/google/sanitizers/issues/189\n", "",
                             found["stderr"])
    found["newinit"] = (report / "newinit").read_text() if (report / "newinit").exists() else None
    return found


def old_root_names(names):
    # libraries copied in for a dynamically linked build are not the test's concern
    return [n for n in names if n.split("/")[0] not in ("lib", "lib64", "usr")]


@pytest.mark.parametrize("console", [[], ["-c", "/dev/console"]])
def test_switch_root_wipes_the_old_root_and_runs_the_new_init(pid_namespace, console):
    r = switch(pid_namespace, "run", *console, "/new", *NEW_INIT)
    assert r["status"] == 0 and r["stderr"] == ""
    assert old_root_names(r["before"]) == OLD_ROOT
    # left: the mount points (other filesystems) and nothing of what was on the old root
    assert r["after"] == ["new", "other", "report"]
    assert r["other"] == ["stays"]
    first, *listing = r["newinit"].splitlines()
    assert first == "pid=1 args=one two"
    assert "report" in listing and "bin" in listing and "init" not in listing and "deep" not in listing


@pytest.mark.parametrize("mode,args,message", [
    ("notpid1", ["/new", *NEW_INIT], "Usage: switch_root"),
    ("run", ["/etc", *NEW_INIT], "Usage: switch_root"),           # the same filesystem as "/"
    ("noinit", ["/new", *NEW_INIT], "switch_root: /init is not a regular file\n"),
    ("notmpfs", ["/new", *NEW_INIT], "switch_root: root filesystem is not ramfs/tmpfs\n"),
    ("run", ["/new", "/bin/missing"], "switch_root: can't execute '/bin/missing': No such file or directory\n"),
    ("run", ["/new", "/report"], "switch_root: can't execute '/report': Permission denied\n"),
    ("run", ["-c", "/dev/kv-missing", "/new", *NEW_INIT], "switch_root: /dev/kv-missing: No such file or directory\n"),
    ("run", ["/kv-missing", *NEW_INIT], "switch_root: chdir(/kv-missing): No such file or directory\n"),
    ("run", ["/new"], "Usage: switch_root"),
])
def test_switch_root_refusals_delete_nothing(pid_namespace, mode, args, message):
    r = switch(pid_namespace, mode, *args)
    assert r["status"] == 1
    assert message in r["stderr"]
    assert r["after"] == r["before"]
    assert r["newinit"] is None


def test_pivot_root_errors(run):
    r = run("pivot_root", "/kv-missing", "/kv-missing/old")
    assert r.status == 1 and r.err == "pivot_root: No such file or directory\n"
    r = run("pivot_root", "/")
    assert r.status == 1 and "Usage: pivot_root" in r.err
