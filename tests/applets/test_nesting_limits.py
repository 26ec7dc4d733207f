"""Deeply nested input ends with a message, not a crash or an exhausted memory: regular
expressions before the C library's compiler (grep, sed, awk, expr, find -regex), find's
expression parser, and the shell's expansion of nested operands. Each case runs under an
address-space limit (not in a sanitizer build, whose shadow memory a limit would refuse)."""
import os
import shutil
import subprocess

import pytest

from archive_trees import korvane_sanitized

SANITIZED = korvane_sanitized()
TOO_COMPLEX = "regular expression too complex"


def ere(n):
    return "(" * n + "a" + ")" * n


def bre(n):
    return "\\(" * n + "a" + "\\)" * n


def limited(argv):
    if SANITIZED or not shutil.which("prlimit"):
        return [str(a) for a in argv]
    return ["prlimit", "--as=2000000000", *map(str, argv)]


def run_limited(link_dir, cwd, name, *args, stdin=b""):
    """(status, stderr, max rss in KiB) of the applet; it must end by itself."""
    proc = subprocess.Popen(limited([link_dir / name, *args]), cwd=cwd, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"})
    try:
        _, err = proc.communicate(stdin, timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError(f"{name} did not end within 120 s")
    return proc.returncode, err.decode(errors="replace")


# (name, files to write, arguments, status): the pattern comes from a file, or as an argument
# when it fits one (an argument holds at most 128 KiB)
REGEX_CASES = [
    pytest.param("grep", {"p": ere(100000)}, ["-E", "-f", "p", "/dev/null"], 2, id="grep-E-f"),
    pytest.param("grep", {"p": bre(100000)}, ["-f", "p", "/dev/null"], 2, id="grep-f"),
    pytest.param("grep", {"p": "x\0" + ere(100000)}, ["-E", "-f", "p", "/dev/null"], 2,
                 id="grep-past-a-nul"),
    pytest.param("grep", {"p": "a" + "*" * 100000}, ["-f", "p", "/dev/null"], 2, id="grep-stacked-stars"),
    pytest.param("grep", {"p": "a|" * 100000 + "b"}, ["-E", "-f", "p", "/dev/null"], 2,
                 id="grep-alternatives"),
    pytest.param("sed", {"s": "s/" + bre(100000) + "//\n"}, ["-f", "s", "/dev/null"], 1, id="sed-f"),
    pytest.param("sed", {"s": "s/" + ere(100000) + "//\n"}, ["-r", "-f", "s", "/dev/null"], 1, id="sed-r-f"),
    pytest.param("awk", {"p": "/" + ere(100000) + "/\n"}, ["-f", "p", "/dev/null"], 1, id="awk-literal"),
    pytest.param("awk", {"r": ere(60000) + "\n"},
                 ['BEGIN { getline s < "r"; if ("a" ~ s) print "matched" }'], 1, id="awk-dynamic"),
    pytest.param("expr", {}, ["a", ":", bre(30000)], 2, id="expr"),
    pytest.param("find", {}, [".", "-regex", bre(30000)], 1, id="find-regex"),
]


@pytest.mark.parametrize("name,files,args,status", REGEX_CASES)
def test_a_regex_too_deep_is_a_bad_pattern(link_dir, tmp_path, name, files, args, status):
    for file, text in files.items():
        (tmp_path / file).write_text(text)
    r_status, err = run_limited(link_dir, tmp_path, name, *args)
    assert r_status == status, err[-300:]
    assert err.startswith(f"{name}: bad regex '") and err.endswith(f"': {TOO_COMPLEX}\n"), err[-300:]


@pytest.mark.parametrize("name,args,stdin,out", [
    ("grep", ["-E", ere(256)], b"xa\n", b"xa\n"),
    ("sed", ["s/" + bre(256) + "/b/"], b"xa\n", b"xb\n"),
    ("expr", ["xa", ":", "x" + bre(200)], b"", b"a\n"),
])
def test_nesting_within_the_bound_still_works(run, name, args, stdin, out):
    r = run(name, *args, stdin=stdin)
    assert (r.status, r.out_bytes) == (0, out), r.err


def test_find_refuses_deep_parentheses(link_dir, tmp_path):
    words = ["("] * 30000 + ["-type", "d"] + [")"] * 30000
    status, err = run_limited(link_dir, tmp_path, "find", ".", *words)
    assert (status, err) == (1, "find: '(' nested deeper than 256\n")


def test_find_parentheses_within_the_bound(run, tmp_path):
    words = ["("] * 256 + ["-type", "d"] + [")"] * 256
    r = run("find", ".", "-maxdepth", "0", *words, cwd=tmp_path)
    assert (r.status, r.out, r.err) == (0, ".\n", "")


def nested_operands(n, quoted):
    q = '"' if quoted else ""
    return "x=" + (q + "${x:-") * n + "a" + ("}" + q) * n + '\necho "$x"\n'


@pytest.mark.parametrize("quoted", [False, True], ids=["plain", "quoted"])
def test_sh_refuses_deeply_nested_operands_in_little_memory(link_dir, tmp_path, quoted):
    (tmp_path / "s.sh").write_text("echo start\n" + nested_operands(20000, quoted))
    argv = limited([link_dir / "sh", "s.sh"])
    proc = subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise AssertionError("sh did not end within 120 s")
    # an expansion error ends a script with status 2, as dash's do
    assert (proc.returncode, out, err) == (2, b"start\n", b"sh: expansion nested deeper than 100\n"), err
    if not SANITIZED:
        # the peak of this child alone: measured through a wrapper that reports its rusage
        probe = subprocess.run(["python3", "-c", (
            "import os, resource, sys\n"
            "pid = os.fork()\n"
            "if pid == 0:\n"
            "    os.execv(sys.argv[1], sys.argv[1:])\n"
            "_, status, usage = os.wait4(pid, 0)\n"
            "print(usage.ru_maxrss)\n"), str(link_dir / "sh"), "s.sh"],
            cwd=tmp_path, capture_output=True, timeout=120)
        assert int(probe.stdout.split()[-1]) < 64 * 1024, probe.stdout


def test_sh_nested_operands_within_the_bound(run, tmp_path):
    (tmp_path / "s.sh").write_text(nested_operands(50, False))
    r = run("sh", "s.sh", cwd=tmp_path)
    assert (r.status, r.out) == (0, "a\n"), r.err


@pytest.mark.parametrize("script", [
    pytest.param("( " * 20000 + "true" + " )" * 20000, id="subshells"),
    pytest.param("{ " * 20000 + "true; " + "} " * 20000, id="groups"),
    pytest.param("echo " + "$(" * 20000 + "true" + ")" * 20000, id="substitutions"),
])
def test_sh_parser_refuses_deep_nesting(link_dir, tmp_path, script):
    (tmp_path / "s.sh").write_text(script + "\n")
    status, err = run_limited(link_dir, tmp_path, "sh", "s.sh")
    assert (status, err) == (1, "sh: too many nested calls\n")
