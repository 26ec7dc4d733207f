"""The dispatcher: names, links, --list, --install, --help and the applet-not-found path."""
import os
import resource
import shutil

import pytest

from kvtest import ORDINARY_UID, as_ordinary_user, run_process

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


def links_made(dest, target, names, symbolic):
    """Asserts that every name in dest is the kind of link --install makes to target."""
    for name in names:
        link = dest / name
        if symbolic:
            assert os.readlink(link) == str(target), name
        else:
            assert link.lstat().st_ino == target.stat().st_ino, name


def failed_per_name(path, names, text):
    return [f"korvane: {path}/{name}: {text}" for name in names]


def pre_install(symbolic):
    def setup(tmp, target, dest, names):
        dest.mkdir()
        for name in names:
            (os.symlink if symbolic else os.link)(target, dest / name)
    return setup


def foreign_true(tmp, target, dest, names):
    dest.mkdir()
    (dest / "true").write_text("already here")


def made_file(tmp, target, dest, names):
    dest.write_text("")


def no_setup(tmp, target, dest, names):
    pass


# (case, how DIR is prepared, DIR as given, shell commands run first in a private mount namespace
#  (None: none needed), status by mode (hard, symbolic), diagnostics by mode: "" for none, an error
#  text for one line per applet, or a list of whole lines).
INSTALL_CASES = [
    ("fresh", lambda t, x, d, n: d.mkdir(), "{dest}", None, (0, 0), ("", "")),
    ("over-hard-install", pre_install(False), "{dest}", None, (0, 0), ("", "")),
    ("over-symbolic-install", pre_install(True), "{dest}", None, (0, 0), ("", "")),
    ("foreign-file", foreign_true, "{dest}", None, (1, 1),
     (["korvane: {dest}/true: File exists"],) * 2),
    ("missing", no_setup, "{dest}/no/such", None, (1, 1), ("No such file or directory",) * 2),
    ("file-as-dir", made_file, "{dest}", None, (1, 1), ("Not a directory",) * 2),
    ("read-only-bind", lambda t, x, d, n: d.mkdir(), "{dest}", "mount --bind -o ro {tmp} {tmp}",
     (1, 1), ("Read-only file system",) * 2),
    ("another-filesystem", lambda t, x, d, n: d.mkdir(), "{dest}", "mount -t tmpfs none {dest}",
     (1, 0), ("Invalid cross-device link", "")),
    # Were the empty name taken as "/", the read-only root keeps the machine's / untouched.
    ("empty", no_setup, "", "mount -o remount,bind,ro /", (1, 1),
     (["korvane: empty directory name"],) * 2),
]


@pytest.mark.parametrize("symbolic", [False, True], ids=["hard", "symbolic"])
@pytest.mark.parametrize("case,setup,dir_arg,namespace,statuses,errors", INSTALL_CASES,
                         ids=[c[0] for c in INSTALL_CASES])
def test_install_outcomes(korvane_path, tmp_path, applet_names, symbolic, case, setup, dir_arg,
                          namespace, statuses, errors):
    if namespace and (os.geteuid() != 0 or not shutil.which("unshare")):
        pytest.skip("needs root and unshare for a private mount namespace")
    target = tmp_path / "korvane"  # beside DIR, so hard links stay on one filesystem
    shutil.copy(korvane_path, target)
    dest = tmp_path / "links"
    setup(tmp_path, target, dest, applet_names)
    before = sorted(os.listdir(dest)) if dest.is_dir() else None
    directory = dir_arg.format(dest=dest)
    argv = [target, "--install", *(["-s"] if symbolic else []), directory]
    if namespace:
        argv = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                namespace.format(tmp=tmp_path, dest=dest) + ' && exec "$@"', "sh", *argv]
    r = run_process(argv, cwd=tmp_path)
    expected = errors[symbolic]
    if isinstance(expected, list):
        lines = [line.format(dest=dest) for line in expected]
    else:
        lines = failed_per_name(directory, applet_names, expected) if expected else []
    # A sanitizer build may add its own notes; the diagnostics are the lines in the system's format.
    assert [line for line in r.err.splitlines() if line.startswith("korvane: ")] == lines
    assert r.status == statuses[symbolic], r.err
    if r.status == 0:
        if namespace is None:  # a namespace's mounts vanish with it
            # An earlier install stays as it was, of whichever kind.
            kind = {"over-hard-install": False, "over-symbolic-install": True}.get(case, symbolic)
            links_made(dest, target, applet_names, kind)
            assert run_process([dest / "false"]).status == 1
    elif case == "foreign-file":
        assert (dest / "true").read_text() == "already here"
        links_made(dest, target, [n for n in applet_names if n != "true"], symbolic)
    elif before is not None:
        assert sorted(os.listdir(dest)) == before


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


def test_set_user_id_copy_drops_ids(suid_korvane, applet_names):
    if "test" not in applet_names:
        pytest.skip("needs the test applet to look at the effective uid")
    owned = suid_korvane.parent / "root-owned"
    owned.write_text("")
    # test -O: owned by the effective uid. Dropped ids make root's file foreign.
    r = run_process(as_ordinary_user([suid_korvane, "test", "-O", owned]))
    assert r.status == 1, r.err
    # The same copy run by root itself owns the file.
    assert run_process([suid_korvane, "test", "-O", owned]).status == 0


def protected_hardlinks():
    try:
        with open("/proc/sys/fs/protected_hardlinks") as f:
            return f.read().strip() != "0"
    except OSError:
        return False


@pytest.mark.parametrize("symbolic", [False, True], ids=["hard", "symbolic"])
def test_set_user_id_install_acts_with_the_callers_rights(suid_korvane, applet_names, symbolic):
    base = suid_korvane.parent
    root_only = base / "root-only"
    root_only.mkdir(mode=0o755)
    own = base / "own"
    own.mkdir()
    os.chown(own, ORDINARY_UID, ORDINARY_UID)
    mode = ["-s"] if symbolic else []

    # The kernel lets no user hard-link another owner's set-user-id file, and checks that first.
    link_refused = not symbolic and protected_hardlinks()
    r = run_process(as_ordinary_user([suid_korvane, "--install", *mode, root_only]), cwd=base)
    assert r.status == 1
    text = "Operation not permitted" if link_refused else "Permission denied"
    assert r.err.splitlines() == failed_per_name(root_only, applet_names, text)
    assert os.listdir(root_only) == []

    r = run_process(as_ordinary_user([suid_korvane, "--install", *mode, own]), cwd=base)
    if link_refused:
        assert r.status == 1
        assert r.err.splitlines() == failed_per_name(own, applet_names, "Operation not permitted")
        assert os.listdir(own) == []
        return
    assert (r.status, r.err) == (0, "")
    links_made(own, suid_korvane, applet_names, symbolic)
    if symbolic:
        for name in applet_names:
            assert (own / name).lstat().st_uid == ORDINARY_UID, name


@pytest.mark.parametrize("args", [["--list"], ["--list-full"], ["--help"], []])
def test_set_user_id_copy_serves_its_own_name(suid_korvane, run_kv, args):
    r = run_process(as_ordinary_user([suid_korvane, *args]), cwd=suid_korvane.parent)
    assert (r.status, r.err) == (0, "")
    assert r.out == run_kv(*args).out


def test_deep_self_dispatch(korvane_path, tmp_path):
    """Repeats of the program's name are consumed without a stack frame each."""
    argv = [korvane_path, *["korvane"] * 100_000, "true"]
    env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    # The kernel's limit covers the strings and a pointer to each; it is a quarter of the stack limit.
    strings = [*map(str, argv), *(f"{k}={v}" for k, v in env.items()), "PATH=" + os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL=C"]
    need = sum(len(a) + 1 for a in strings) + (len(strings) + 4) * 8 + 4096
    soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
    stack = 4 * need
    if soft == resource.RLIM_INFINITY or soft >= stack:
        stack = soft
    elif hard != resource.RLIM_INFINITY and hard < stack:
        pytest.skip(f"the stack limit ({hard} bytes) leaves no room for {need} bytes of arguments")
    r = run_process(argv, env=env, cwd=tmp_path, timeout=60,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (stack, hard)))
    assert (r.status, r.out, r.err) == (0, "", "")


def test_readme_lists_exactly_the_built_applets(korvane_path):
    from kvtest import ROOT
    readme = (ROOT / "README.md").read_text()
    listed = readme.split("<!-- applets -->", 1)[1].split("<!-- /applets -->", 1)[0].split()
    built = run_process([korvane_path, "--list"]).out.split()
    assert sorted(listed) == listed, "keep the README's applet list sorted"
    assert listed == built, (f"README lists {sorted(set(listed) - set(built))} that are not built "
                             f"and misses {sorted(set(built) - set(listed))}")
