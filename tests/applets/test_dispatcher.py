"""The dispatcher: names, links, --list, --install, --help and the applet-not-found path."""
import os
import shutil
import stat
import subprocess

import pytest

from kvtest import run_process

INSTALL_DIRS = {"/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"}


def general_help_names(width, names):
    """The wrapping the general help promises, for comparison with the real output."""
    width -= 1
    out, column = "", 0
    for name in names:
        n = len(name)
        if column >= width - (n + 2):
            out += ",\n\t"
            column = 6
        elif column == 0:
            out += "\t"
            column = 6
        else:
            out += ", "
        out += name
        column += n + 2
    return out + "\n\n"


@pytest.mark.parametrize("columns", ["80", "40", "12", "200"])
def test_general_help_on_stdout(run_kv, applet_names, columns):
    r = run_kv(env={"COLUMNS": columns})
    assert r.status == 0
    assert r.err == ""
    assert r.out.startswith("Korvane v") and " multi-call binary.\n" in r.out.splitlines(True)[0]
    assert "Usage: korvane [function] [arguments]...\n   or: korvane --list[-full]\n" in r.out
    head, sep, names = r.out.partition("Currently defined functions:\n")
    assert sep
    assert names == general_help_names(int(columns), applet_names)
    for line in names.splitlines():
        if line:
            assert line.startswith("\t")


def test_help_alone_is_the_general_help(run_kv):
    assert run_kv("--help").out == run_kv().out


def test_list_forms(run_kv, applet_names):
    bare = run_kv("--list")
    assert bare.status == 0 and bare.err == ""
    names = bare.out.split("\n")[:-1]
    assert names == sorted(names, key=lambda s: s.encode())
    assert "true" in names and "false" in names
    for arg in ["--list-full", "--listx"]:
        full = run_kv(arg)
        assert full.status == 0
        lines = full.out.split("\n")[:-1]
        assert [line.rpartition("/")[2] for line in lines] == names
        for line in lines:
            directory = "/" + line[: len(line) - len(line.rpartition("/")[2])]
            assert directory in INSTALL_DIRS, line
        assert "bin/true" in lines and "bin/false" in lines


@pytest.mark.parametrize("symbolic", [False, True])
def test_install_links_every_applet(korvane_path, tmp_path, applet_names, symbolic):
    target = tmp_path / "korvane"
    shutil.copy(korvane_path, target)
    dest = tmp_path / "links"
    dest.mkdir()
    (dest / "true").write_text("already here")  # EEXIST is left alone silently
    args = ["--install", "-s", dest] if symbolic else ["--install", dest]
    r = run_process([target, *args])
    assert (r.status, r.err) == (0, "")
    for name in applet_names:
        link = dest / name
        if name == "true":
            assert link.read_text() == "already here"
            continue
        if symbolic:
            assert os.readlink(link) == str(target)
        else:
            assert link.stat().st_ino == target.stat().st_ino
    r = run_process([dest / "false"])
    assert r.status == 1


def test_install_reports_failures_and_still_exits_zero(run_kv, tmp_path, applet_names):
    missing = tmp_path / "no" / "such"
    r = run_kv("--install", "-s", missing)
    assert r.status == 0
    lines = r.err.splitlines()
    assert len(lines) == len(applet_names)
    assert lines[0] == f"korvane: {missing}/{applet_names[0]}: No such file or directory"


def test_install_needs_an_absolute_name_without_proc(korvane_path, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare to hide /proc in a mount namespace")
    shutil.copy(korvane_path, tmp_path / "korvane")
    script = ("import os; os.system('umount -l /proc'); os.chdir(%r); "
              "os.execv('./korvane', ['korvane', '--install', 'x'])" % str(tmp_path))
    r = run_process(["unshare", "-m", "--propagation", "private", "/usr/bin/python3", "-c", script])
    assert r.status == 1
    # A sanitizer build adds its own complaints about the missing /proc; the diagnostic stands alone.
    assert "korvane: 'korvane' is not an absolute path" in r.err.splitlines()


@pytest.mark.parametrize("argv0,status", [
    ("-false", 1), ("-true", 0), ("/usr/bin/false", 1), ("./false", 1), ("false", 1),
    ("korvanexyz", 0),  # a longer name that begins with the program's name
])
def test_names_from_argv0(korvane_path, argv0, status):
    r = run_process([argv0], executable=str(korvane_path))
    assert r.status == status
    if argv0 == "korvanexyz":
        assert "Currently defined functions:" in r.out


@pytest.mark.parametrize("args,status", [
    (["false"], 1), (["true"], 0), (["korvane", "false"], 1), (["korvane", "korvane", "true"], 0),
    (["/bin/false", "x"], 1), (["/usr/local/true/"], 1),
])
def test_names_from_the_first_argument(run_kv, args, status):
    assert run_kv(*args).status == status


@pytest.mark.parametrize("args,err", [
    (["nope"], "nope: applet not found\n"),
    (["/some/dir/nope"], "nope: applet not found\n"),
    (["--help", "nope"], "nope: applet not found\n"),
    (["/usr/local/true/"], ": applet not found\n"),
])
def test_unknown_applet(run_kv, args, err):
    r = run_kv(*args)
    assert (r.status, r.out, r.err) == (1, "", err)


def test_unknown_name_through_a_link(korvane_path, tmp_path):
    link = tmp_path / "frobnicate"
    link.symlink_to(korvane_path)
    r = run_process([link])
    assert (r.status, r.err) == (1, "frobnicate: applet not found\n")


@pytest.mark.parametrize("args,name", [
    (["false", "--help"], "false"), (["true", "--help"], "true"),
    (["korvane", "--help", "false"], "false"), (["korvane", "--help", "true"], "true"),
])
def test_applet_usage_on_stderr(applet, args, name):
    r = applet(*args)
    assert (r.status, r.out) == (1, "")
    assert r.err.startswith("Korvane v")
    assert r.err.endswith(f" multi-call binary.\n\nUsage: {name} \n\n")


@pytest.mark.parametrize("args", [["true", "--help", "x"], ["true", "-h"], ["false", "--help", "--help"]])
def test_help_only_when_it_is_the_single_argument(applet, args):
    r = applet(*args)
    assert r.err == ""
    assert r.status == (0 if args[0] == "true" else 1)


def test_set_user_id_copy_drops_ids(korvane_path, tmp_path, applet_names):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv")
    if "test" not in applet_names:
        pytest.skip("needs the test applet to look at the effective uid")
    suid = tmp_path / "korvane"
    shutil.copy(korvane_path, suid)
    os.chmod(suid, 0o4755)
    os.chmod(tmp_path, 0o755)
    owned = tmp_path / "root-owned"
    owned.write_text("")
    user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # test -O: owned by the effective uid. Dropped ids make root's file foreign.
    r = run_process([*user, suid, "test", "-O", owned])
    assert r.status == 1, r.err
    # The same copy run by root itself owns the file.
    assert run_process([suid, "test", "-O", owned]).status == 0
