"""Files dated after January 2038 (where a 32-bit time_t ends) are read, shown, compared, set and
archived with their real dates, by the 32-bit build too. The archives cross with GNU tar and cpio."""
import os
import shutil

import pytest

WHEN = 4102444800  # 2100-01-01 00:00:00 UTC
LATER = 2524608000  # 2050-01-01, itself past 2038
UTC = {"TZ": "UTC0"}


@pytest.fixture
def dated(tmp_path):
    f = tmp_path / "f"
    f.write_text("data\n")
    os.utime(f, (WHEN, WHEN))
    ref = tmp_path / "ref"
    ref.write_text("")
    os.utime(ref, (LATER, LATER))
    return tmp_path


@pytest.mark.parametrize("argv, out", [
    (["stat", "-c", "%X %Y %y", "f"], "4102444800 4102444800 2100-01-01 00:00:00.000000000\n"),
    (["date", "-r", "f", "+%s %F"], "4102444800 2100-01-01\n"),
    (["find", "f", "-newer", "ref"], "f\n"),
    (["find", "ref", "-newer", "f"], ""),
    (["awk", 'BEGIN{t = mktime("2100 01 01 00 00 00"); print t, strftime("%F %T", t)}'],
     "4102444800 2100-01-01 00:00:00\n"),
], ids=["stat", "date -r", "find -newer", "find -newer older", "awk mktime"])
def test_dates_read_and_shown(run, dated, argv, out):
    r = run(*argv, env=UTC, cwd=dated)
    assert (r.status, r.out, r.err) == (0, out, "")


def test_ls_and_test_see_the_date(run, dated):
    r = run("ls", "-l", "f", env=UTC, cwd=dated)
    assert r.status == 0 and "Jan  1  2100 f\n" in r.out, r.out + r.err
    assert run("test", "f", "-nt", "ref", cwd=dated).status == 0
    assert run("test", "ref", "-nt", "f", cwd=dated).status == 1


@pytest.mark.parametrize("args", [["-d", "2100-01-01 00:00:00"], ["-t", "210001010000"],
                                  ["-r", "f"]])
def test_touch_sets_the_date(run, dated, args):
    r = run("touch", *args, "g", env=UTC, cwd=dated)
    assert r.status == 0, r.err
    assert os.stat(dated / "g").st_mtime == WHEN


def need(tool):
    if not shutil.which(tool):
        pytest.skip(f"{tool} is not installed")


def test_archives_keep_the_date_both_ways(run, dated):
    need("tar")
    need("cpio")
    r = run("tar", "-cf", "k.tar", "f", cwd=dated)
    assert r.status == 0, r.err
    listed = run_peer(["tar", "--full-time", "-tvf", "k.tar"], dated)
    assert "2100-01-01 00:00:00 f" in listed
    r = run("cpio", "-o", "-H", "newc", stdin=b"f\n", cwd=dated)
    assert r.status == 0, r.err
    (dated / "k.cpio").write_bytes(r.out_bytes)
    assert "Jan  1  2100 f" in run_peer(["cpio", "-tv", "-F", "k.cpio"], dated)

    run_peer(["tar", "-cf", "g.tar", "f"], dated)
    r = run("tar", "-tvf", "g.tar", env=UTC, cwd=dated)
    assert r.status == 0 and "2100-01-01 00:00:00 f\n" in r.out, r.out + r.err
    out = dated / "out"
    out.mkdir()
    assert run("tar", "-xf", "../g.tar", cwd=out).status == 0
    assert os.stat(out / "f").st_mtime == WHEN
    os.unlink(out / "f")
    (dated / "g.cpio").write_bytes(run_peer_bytes(["cpio", "-o", "-H", "newc"], dated, b"f\n"))
    r = run("cpio", "-i", "-m", "-F", "../g.cpio", cwd=out)
    assert r.status == 0, r.err
    assert os.stat(out / "f").st_mtime == WHEN


def run_peer_bytes(argv, cwd, stdin=b""):
    import subprocess
    r = subprocess.run(argv, input=stdin, capture_output=True, cwd=cwd, timeout=60, env={**os.environ, **UTC})
    assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r.stdout


def run_peer(argv, cwd):
    return run_peer_bytes(argv, cwd).decode()
