"""Records travel with their objects through rename and rmdir, and a new
object whose record cannot be kept is not left behind."""
import errno
import os
import stat

import pytest
from sources import settled_listing


def test_rename_moves_the_record(rview):
    m, src = rview.mnt, rview.source
    (m / "f").write_bytes(b"f")
    os.chmod(m / "f", 0o600)
    (m / "d").mkdir(0o700)
    os.rename(m / "f", m / "d" / "g:h")
    os.rename(m / "d", m / "e")
    assert os.stat(m / "e").st_mode == stat.S_IFDIR | 0o700
    assert os.stat(m / "e" / "g:h").st_mode == stat.S_IFREG | 0o600
    assert sorted(os.listdir(src / "e")) == [".vtrxl.", ".vtrxl.g%(3A)h", "g%(3A)h"]
    assert sorted(os.listdir(src)) == ["e"]


def test_rename_onto_a_name_with_a_record_drops_that_record(rview):
    m, src = rview.mnt, rview.source
    (m / "plain").write_bytes(b"plain")
    (m / "target").write_bytes(b"t")
    os.chmod(m / "target", 0o4700)
    os.rename(m / "plain", m / "target")
    # The renamed object shows its own (default) attributes, not the old record's.
    assert os.stat(m / "target").st_mode == stat.S_IFREG | 0o644
    assert sorted(settled_listing(src)) == ["target"]


def test_rename_with_records_on_both_sides(rview):
    m = rview.mnt
    (m / "a").write_bytes(b"a")
    os.chmod(m / "a", 0o640)
    (m / "b").write_bytes(b"b")
    os.chmod(m / "b", 0o600)
    os.rename(m / "a", m / "b")
    assert os.stat(m / "b").st_mode == stat.S_IFREG | 0o640
    assert sorted(os.listdir(rview.source)) == [".vtrxl.b", "b"]


def test_rename_onto_a_hard_link_name_releases_its_link(rview):
    m, src = rview.mnt, rview.source
    (m / "a").write_bytes(b"a")
    os.link(m / "a", m / "b")
    (m / "x").write_bytes(b"x")
    os.rename(m / "x", m / "b")
    assert (m / "b").read_bytes() == b"x"
    assert os.stat(m / "a").st_nlink == 1
    assert os.stat(m / "b").st_nlink == 1
    os.unlink(m / "a")
    assert sorted(settled_listing(src)) == ["b"]


def test_rename_between_two_names_of_one_file(view):
    m = view.mnt
    (m / "a").write_bytes(b"a")
    os.link(m / "a", m / "b")
    os.rename(m / "a", m / "b")
    # POSIX: nothing happens.
    assert sorted(os.listdir(m)) == ["a", "b"]
    assert os.stat(m / "b").st_nlink == 2


def test_rename_of_an_empty_directory_onto_one_with_a_record(rview):
    m = rview.mnt
    (m / "d1").mkdir(0o700)
    (m / "d2").mkdir(0o750)
    os.rename(m / "d1", m / "d2")
    assert os.stat(m / "d2").st_mode == stat.S_IFDIR | 0o700
    (m / "d3").mkdir(0o711)
    (m / "d4").mkdir(0o751)
    (m / "d4" / "x").write_bytes(b"")
    with pytest.raises(OSError) as exc:
        os.rename(m / "d3", m / "d4")
    assert exc.value.errno in (errno.ENOTEMPTY, errno.EEXIST)
    assert os.stat(m / "d4").st_mode == stat.S_IFDIR | 0o751


def test_failed_rmdir_keeps_the_record(rview):
    m = rview.mnt
    (m / "d").mkdir(0o700)
    (m / "d" / "f").write_bytes(b"")
    with pytest.raises(OSError) as exc:
        os.rmdir(m / "d")
    assert exc.value.errno == errno.ENOTEMPTY
    assert os.stat(m / "d").st_mode == stat.S_IFDIR | 0o700
    assert (rview.source / "d" / ".vtrxl.").exists()
    os.unlink(m / "d" / "f")
    os.rmdir(m / "d")
    assert settled_listing(rview.source) == []


def test_unlink_removes_the_record(rview):
    m = rview.mnt
    (m / "f").write_bytes(b"")
    os.chmod(m / "f", 0o600)
    os.unlink(m / "f")
    assert settled_listing(rview.source) == []


def test_new_object_whose_record_cannot_be_stored_is_removed(rview):
    # ".vtrxl." and a 250-character name make a name of 257 bytes: too long
    # for the source, so the record of a non-default mode cannot be written.
    m = rview.mnt
    name = "c" * 250
    old = os.umask(0)
    try:
        with pytest.raises(OSError) as exc:
            os.close(os.open(m / name, os.O_CREAT | os.O_WRONLY, 0o600))
        assert exc.value.errno == errno.ENAMETOOLONG
        assert os.listdir(rview.source) == []
        # With the default mode no record is needed, so the name works.
        os.close(os.open(m / name, os.O_CREAT | os.O_WRONLY, 0o644))
        assert os.listdir(m) == [name]
    finally:
        os.umask(old)
