"""mountpoint in a mount namespace: mounts, binds inside one filesystem, devices."""
import os

import pytest

from kvtest import KORVANE, in_namespace, run_process

root_only = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (mount namespaces, device nodes)")


def kv(*args, **kw):
    return run_process([KORVANE, *map(str, args)], **kw)


# --- mountpoint ----------------------------------------------------------------------------------

@root_only
def test_mountpoint_cases(tmp_path):
    for d in ("tmpfs", "plain", "bind", "inner", "inner/sub"):
        (tmp_path / d).mkdir()
    (tmp_path / "file").write_text("")
    r = in_namespace(f"""
        cd {tmp_path}
        mount -t tmpfs none tmpfs; mount --bind plain bind; mount --bind inner/sub inner/sub
        K={KORVANE}
        for d in / tmpfs plain bind inner/sub; do $K mountpoint $d; echo "st=$?"; done
        $K mountpoint -q tmpfs; echo "q=$?"; $K mountpoint -q plain; echo "q=$?"
        $K mountpoint -d tmpfs | grep -qx "$(stat -c '%Hd:%Ld' tmpfs)" && echo "d=ok"
        $K mountpoint -n tmpfs
        $K mountpoint file; echo "st=$?"
        $K mountpoint -q missing; echo "st=$?"
        $K mountpoint -x file; echo "st=$?"
    """, stop_on_error=False)
    assert r.status == 0, r.err
    assert r.out.splitlines() == [
        "/ is a mountpoint", "st=0", "tmpfs is a mountpoint", "st=0", "plain is not a mountpoint", "st=1",
        "bind is a mountpoint", "st=0", "inner/sub is a mountpoint", "st=0", "q=0", "q=1", "d=ok",
        "UNKNOWN tmpfs", "st=1", "st=1", "st=1"]
    assert r.err == "mountpoint: file: Not a directory\nmountpoint: file: not a block device\n"


@root_only
def test_mountpoint_of_a_block_device(tmp_path):
    (tmp_path / "img").write_bytes(bytes(1 << 20))
    dev = run_process(["losetup", "-f", "--show", str(tmp_path / "img")]).out.strip()
    if not dev:
        pytest.skip("no loop device")
    try:
        st = os.stat(dev)
        r = kv("mountpoint", "-x", dev)
        assert (r.status, r.out) == (0, f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}\n")
    finally:
        run_process(["losetup", "-d", dev])
