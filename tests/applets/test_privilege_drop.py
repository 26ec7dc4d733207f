"""A set-id copy of korvane run by an ordinary user: an applet that drops its privilege keeps
no way back to it (real, effective, saved and file-system ids all the caller's)."""
import os
import shutil

import pytest

from kvtest import ORDINARY_UID, as_ordinary_user, run_process

OWNER = 4242  # neither root nor the caller


def ids(status, key):
    line = next(l for l in status.splitlines() if l.startswith(key + ":"))
    return [int(x) for x in line.split()[1:]]


# (mode, owner uid, owner gid)
COPIES = [
    pytest.param(0o2755, 0, OWNER, id="set-group-id"),
    pytest.param(0o4755, OWNER, 0, id="set-user-id-non-root"),
    pytest.param(0o4755, 0, 0, id="set-user-id-root"),
    pytest.param(0o6755, OWNER, OWNER, id="both"),
]


@pytest.fixture
def setid_copy(korvane_path, open_tmp_path):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root to make set-id copies and setpriv to run them as a user")
    r = run_process(["findmnt", "-no", "OPTIONS", "-T", str(open_tmp_path)])
    if "nosuid" in r.out.strip().split(","):
        pytest.skip(f"{open_tmp_path} is mounted nosuid: set-id bits would prove nothing")
    copy = open_tmp_path / "korvane"
    shutil.copy(korvane_path, copy)

    def make(mode, uid, gid):
        os.chown(copy, uid, gid)
        os.chmod(copy, mode)
        return copy
    yield make
    os.chmod(copy, 0o755)
    copy.unlink()


@pytest.mark.parametrize("mode,uid,gid", COPIES)
def test_dropping_sets_every_id(setid_copy, open_tmp_path, mode, uid, gid):
    copy = setid_copy(mode, uid, gid)
    probe = run_process(as_ordinary_user([copy, "cat", "/proc/self/status"]), cwd=open_tmp_path)
    if probe.status != 0:
        pytest.skip(f"the copy cannot run as uid {ORDINARY_UID}: {probe.err.strip()}")
    assert ids(probe.out, "Uid") == [ORDINARY_UID] * 4
    assert ids(probe.out, "Gid") == [ORDINARY_UID] * 4
    # the same through the program's own name and an in-process shell applet
    r = run_process(as_ordinary_user([copy, "sh", "-c", "cat /proc/self/status; cat </proc/$$/status"]),
                    cwd=open_tmp_path)
    assert r.status == 0, r.err
    assert ids(r.out, "Uid") == [ORDINARY_UID] * 4
    assert ids(r.out, "Gid") == [ORDINARY_UID] * 4

