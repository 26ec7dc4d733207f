"""Every text filter reports read and write errors with a non-zero status and never takes a
read error for the end of its input; and the 64-bit counts on a 5 GiB sparse file."""
import os
import subprocess

import pytest

from textpeer import closed_pipe_preexec

# applet argv with "IN" where the unreadable input goes; status expected on a read error.
READERS = [
    (["cat", "IN"], 1), (["catv", "IN"], 1), (["wc", "IN"], 1), (["wc", "-l", "IN"], 1),
    (["rev", "IN"], 1), (["cut", "-c", "1", "IN"], 1), (["fold", "IN"], 1), (["expand", "IN"], 1),
    (["unexpand", "IN"], 1), (["sort", "IN"], 2), (["uniq", "IN"], 1), (["comm", "IN", "IN"], 1),
    (["tac", "IN"], 1), (["head", "IN"], 1), (["head", "-c", "5", "IN"], 1), (["tail", "IN"], 1),
    (["tail", "-c", "5", "IN"], 1), (["tail", "-n", "+1", "IN"], 1), (["dd", "if=IN"], 1),
    (["split", "IN"], 1),
]
STDIN_READERS = [(["tr", "a", "b"], 1), (["tee"], 1), (["dos2unix"], 1), (["cat"], 1), (["sort"], 2),
                 (["uniq"], 1), (["wc"], 1), (["head"], 1), (["tail"], 1), (["cut", "-f", "1"], 1)]


@pytest.mark.parametrize("argv,status", READERS)
def test_read_error_from_proc_self_mem(run, argv, status):
    r = run(*[a.replace("IN", "/proc/self/mem") for a in argv])
    assert r.status == status
    assert "Input/output error" in r.err


@pytest.mark.parametrize("argv,status", STDIN_READERS)
def test_read_error_from_a_directory_on_standard_input(tmp_path, link_dir, argv, status):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        p = subprocess.run([str(link_dir / argv[0]), *argv[1:]], stdin=fd, capture_output=True,
                           cwd=tmp_path, timeout=30)
    finally:
        os.close(fd)
    assert p.returncode == status
    assert b"Is a directory" in p.stderr


# Applets given some input and expected to write it out.
WRITERS = [
    ["cat"], ["catv"], ["tr", "a", "b"], ["wc"], ["rev"], ["dos2unix"], ["unix2dos"], ["yes"],
    ["seq", "20000"], ["basename", "x"], ["dirname", "a/b"], ["cut", "-c", "1-"], ["fold"], ["expand"],
    ["unexpand"], ["sort"], ["uniq"], ["comm", "-", "/dev/null"], ["tac"], ["dd"], ["head"], ["tail"],
    ["tee"], ["tail", "-n", "+1"], ["uniq", "-c"],
]


@pytest.mark.parametrize("kind", ["full", "closed", "epipe"])
@pytest.mark.parametrize("argv", WRITERS)
def test_write_errors_on_standard_output(run, stdout_preexec, argv, kind):
    preexec = closed_pipe_preexec() if kind == "epipe" else stdout_preexec(kind)
    r = run(*argv, stdin=b"some line\n" * 5000, preexec_fn=preexec)
    assert r.status != 0, r.err
    assert r.err.startswith(argv[0] + ": "), r.err


GIB = 1024 ** 3


@pytest.fixture
def sparse_5g(tmp_path):
    f = tmp_path / "big"
    with open(f, "wb") as w:
        w.truncate(5 * GIB)
        w.seek(5 * GIB - 6)
        w.write(b"\nlast\n")
    return f


def test_64_bit_counts_on_a_sparse_file(run, tmp_path, sparse_5g):
    assert run("tail", "-c", "6", "big").out_bytes == b"\nlast\n"
    assert run("tail", "-n", "1", "big").out_bytes == b"last\n"
    r = run("dd", "if=big", "bs=1", "skip=5368709114", "count=4")
    assert r.out_bytes == b"\nlas" and "4+0 records in" in r.err
    r = run("dd", "of=out", "bs=1", "seek=5000000000", stdin=b"end")
    assert r.status == 0 and os.path.getsize(tmp_path / "out") == 5000000003
    with open(tmp_path / "out", "rb") as f:
        f.seek(5000000000)
        assert f.read() == b"end"


def test_head_counts_past_4_gib(link_dir, tmp_path, sparse_5g):
    # Counted without keeping the output: only its length and its end matter.
    p = subprocess.run(f"{link_dir / 'head'} -c 4294967301 big | wc -c", shell=True, cwd=tmp_path,
                       capture_output=True, text=True, timeout=300)
    assert p.stdout.split() == ["4294967301"]
