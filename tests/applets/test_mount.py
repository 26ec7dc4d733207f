"""mount and umount in private mount namespaces: option folding and data words, remount,
bind/move/rbind/propagation, LABEL=, -t lists, loop images, fstab and -a, helpers and '#'
commands, the rules for callers that are not root, and umount's busy, -r, -l, -f, -D, by device
and -a -t (only with a type no one else mounts in the namespace)."""
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

import volume_images as vi
from kvtest import korvane_in_mount_namespace
from kvtest import KORVANE, run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounting needs root")


ns = korvane_in_mount_namespace


def mount_line(out, mnt):
    """The /proc/self/mounts fields of mnt from a script's output."""
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 4 and f[1] == str(mnt):
            return f
    return None


@pytest.mark.parametrize("args,present,absent,mode", [
    (["-o", "noexec,exec,nosuid"], ["nosuid"], ["noexec"], None),
    (["-o", "Noatime,NODEV"], ["noatime", "nodev"], [], None),
    (["-o", "size=1m,mode=0700"], ["size=1024k", "mode=700"], [], 0o700),
    (["-o", "mode=0750,ro"], ["ro"], ["rw"], 0o750),
    (["-r", "-w"], ["rw"], ["ro"], None),
    (["-o", "ro", "-w"], ["rw"], ["ro"], None),
    (["-r"], ["ro"], [], None),
    (["-o", "ro", "-o", "rw"], ["rw"], [], None),
    (["-o", "sync,dirsync"], ["sync", "dirsync"], [], None),
    (["-o", "defaults,,_netdev,loop"], ["rw"], [], None),
])
def test_option_folding_and_data_words(tmp_path, args, present, absent, mode):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    quoted = " ".join(f"'{a}'" for a in args)
    r = ns(f'$KV mount -t tmpfs {quoted} kvfold {mnt}; grep " {mnt} " /proc/self/mounts; stat -c %a {mnt}', tmp_path)
    assert r.status == 0 and r.err == "", r.err
    fields = mount_line(r.out, mnt)
    assert fields[0] == "kvfold" and fields[2] == "tmpfs"
    options = fields[3].split(",")
    assert all(p in options for p in present), options
    assert not any(a in options for a in absent), options
    if mode is not None:
        assert int(r.out.splitlines()[-1], 8) == mode


def test_remount_read_only_and_back(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"""$KV mount -t tmpfs kvre {mnt}; touch {mnt}/file
        $KV mount -o remount,ro {mnt}; grep " {mnt} " /proc/self/mounts
        touch {mnt}/new 2>/dev/null && echo writable || echo refused
        $KV mount -o remount,rw {mnt}; grep " {mnt} " /proc/self/mounts; ls {mnt}""", tmp_path)
    assert r.status == 0, r.err
    lines = r.out.splitlines()
    assert "ro" in lines[0].split()[3].split(",") and lines[1] == "refused"
    assert "rw" in lines[2].split()[3].split(",") and lines[3] == "file"


def test_bind_move_rbind_and_propagation(tmp_path):
    r = ns("""mkdir src src/sub a b c d
        $KV mount -t tmpfs kvsrc src; mkdir src/sub; echo hi > src/sub/f
        $KV mount -t tmpfs kvsub src/sub; echo inner > src/sub/g
        $KV mount --bind src a; echo "bind:$(ls a/sub)"
        $KV mount -o rbind src b; echo "rbind:$(ls b/sub)"
        $KV mount --move b c; echo "move:$(ls c/sub) $(ls b | wc -l)"
        $KV mount d d 2>/dev/null || true
        mkdir -p dir1; $KV mount dir1 d; echo "dirbind:$(grep -c " $T/d " /proc/self/mounts)"
        $KV mount --make-shared src; grep " $T/src " /proc/self/mountinfo | grep -o "shared:[0-9]*" | sed 's/:.*//'
        $KV mount --make-private src; grep " $T/src " /proc/self/mountinfo | grep -c shared || true
        $KV mount --make-rshared c; grep " $T/c/sub " /proc/self/mountinfo | grep -o "shared" | head -1""", tmp_path)
    assert r.status == 0, r.err
    assert r.out.splitlines() == ["bind:f", "rbind:g", "move:g 0", "dirbind:2", "shared", "0", "shared"]


@pytest.mark.parametrize("args", [["--make-private"], ["-a", "--make-shared"], ["-o", "make-slave"]])
def test_propagation_without_a_target_shows_the_usage(run, args):
    r = run("mount", *args)
    assert r.status == 1 and "Usage: mount" in r.err


def test_type_lists_and_a_propagation_failure(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"""$KV mount -i -t kvbogus,tmpfs kvlist {mnt}; grep " {mnt} " /proc/self/mounts | cut -d' ' -f1,3
        $KV mount --make-private {tmp_path}/missing || echo "status $?" """, tmp_path)
    assert r.out.splitlines()[0] == "kvlist tmpfs", r.err
    assert r.out.splitlines()[1] == "status 1"
    assert f"mount: {tmp_path}/missing: No such file or directory" in r.err


# Only the mounts the test makes are compared: the host's own (loop images above all, which
# util-linux names by their files from records of its own) are none of the test's business.
def test_listing_against_util_linux(tmp_path):
    r = ns("""mkdir -p "a dir" b c; mount -t tmpfs "kv src" "a dir"; mount -t ramfs kvram b
        mkdir "a dir/inner"; mount -t tmpfs -o ro,size=1m,mode=0700 kvinner "a dir/inner"; mount --bind b c
        ours() { $KV mount "$@" | grep -F " on $T/" || true; }
        theirs() { mount "$@" | grep -F " on $T/" || true; }
        ours > ours; theirs > theirs; ours -t ramfs > ours.t; theirs -t ramfs > theirs.t
        wc -l < ours; cat ours.t; diff ours theirs && diff ours.t theirs.t && echo same""", tmp_path)
    assert r.status == 0, r.out + r.err
    assert r.out.splitlines() == ["4", f"kvram on {tmp_path}/b type ramfs (rw,relatime)",
                                  f"kvram on {tmp_path}/c type ramfs (rw,relatime)", "same"]


@pytest.fixture
def ext4_loop(tmp_path, loops):
    """An ext4 image with a label of its own: (image, label)."""
    img = tmp_path / "fs.img"
    label = vi.random_label("kv")[:16]
    why = vi.mkfs(img, 8 << 20, "mkfs.ext4", "-q", "-F", "-L", label)
    if why:
        pytest.skip(why)
    return img, label


def loop_of(image):
    r = run_process(["losetup", "-n", "-O", "NAME", "-j", image])
    return r.out.split()


def await_no_loop(image, timeout=30):
    deadline = time.monotonic() + timeout
    while loop_of(image):
        assert time.monotonic() < deadline, f"{image} is still bound to {loop_of(image)}"
        time.sleep(0.05)


def test_image_file_without_type_and_umount_releases_the_loop(tmp_path, ext4_loop, loops):
    img, _ = ext4_loop
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"""$KV mount {img} {mnt}; grep " {mnt} " /proc/self/mounts | cut -d' ' -f1,3
        losetup -n -O NAME -j {img} | tee /dev/stderr > /dev/null
        $KV umount {mnt}; grep -c " {mnt} " /proc/self/mounts || true""", tmp_path)
    dev, fstype = r.out.splitlines()[0].split()
    loops.append(dev)
    assert re.fullmatch(r"/dev/loop\d+", dev) and fstype == "ext4", r.err
    assert r.out.splitlines()[1] == "0"
    await_no_loop(img)


def test_failed_mount_releases_the_loop_it_bound(tmp_path, loops):
    img = tmp_path / "fat.img"
    why = vi.mkfs(img, 16 << 20, "mkfs.vfat", "-F", "16")
    if why:
        pytest.skip(why)
    if "vfat" in open("/proc/filesystems").read():
        pytest.skip("this kernel has vfat: the failure cannot be shown with it")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"$KV mount -i -t vfat {img} {mnt}", tmp_path)
    assert r.status != 0
    assert re.search(rf"mount: mounting /dev/loop\d+ on {mnt} failed: No such device\n", r.err) or \
        f"mount: mounting {img} on {mnt} failed: No such device\n" in r.err, r.err
    await_no_loop(img)


def test_failed_mount_keeps_a_loop_bound_before(tmp_path, loops):
    img = tmp_path / "zero.img"
    img.write_bytes(b"\0" * (1 << 20))
    dev = run_process(["losetup", "-f", "--show", img]).out.strip()
    loops.append(dev)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"$KV mount -i -t ext4 {img} {mnt}", tmp_path)
    assert r.status != 0 and f"mount: mounting {img} on {mnt} failed" in r.err
    assert loop_of(img) == [dev]


def test_label_and_uuid_sources(tmp_path, ext4_loop, loops):
    img, label = ext4_loop
    dev = run_process(["losetup", "-f", "--show", img]).out.strip()
    loops.append(dev)
    uuid = run_process(["blkid", "-c", "/dev/null", "-s", "UUID", "-o", "value", dev]).out.strip()
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"""$KV mount LABEL={label} {mnt}; grep " {mnt} " /proc/self/mounts | cut -d' ' -f1; $KV umount -D {mnt}
        $KV mount -t ext4 UUID={uuid.upper()} {mnt}; grep " {mnt} " /proc/self/mounts | cut -d' ' -f1; $KV umount -D {mnt}
        $KV mount LABEL=kv-no-such-label {mnt} || echo "status $?" """, tmp_path)
    assert r.out.splitlines() == [dev, dev, "status 255"], r.err
    assert f"mount: mounting LABEL=kv-no-such-label on {mnt} failed: No such file or directory" in r.err
    assert loop_of(img) == [dev]  # -D kept it


def test_write_protected_device_is_mounted_read_only(tmp_path, ext4_loop, loops):
    img, _ = ext4_loop
    dev = vi.losetup_read_only(img)
    loops.append(dev)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    r = ns(f"""$KV mount -t ext4 {dev} {mnt}; grep " {mnt} " /proc/self/mounts | cut -d' ' -f4 | cut -d, -f1
        $KV umount -D {mnt}; $KV mount -t ext4 -o loud {dev} {mnt}""", tmp_path)
    assert r.status == 0 and r.out.splitlines() == ["ro"]
    assert r.err == f"mount: {dev} is write-protected, mounting read-only\n"


def fake_helpers(tmp_path, names):
    """Helpers in PATH that log their argv to tmp_path/helper.log and succeed."""
    bin_dir = tmp_path / "fakebin"
    bin_dir.mkdir()
    for name in names:
        helper = bin_dir / name
        helper.write_text(f'#!/bin/sh\nprintf "%s\\n" "{name} $*" >> {tmp_path}/helper.log\n')
        helper.chmod(0o755)
    return {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"}


def helper_log(tmp_path):
    log = tmp_path / "helper.log"
    return log.read_text() if log.exists() else None


@pytest.mark.parametrize("args,log,status", [
    (["-t", "ext4", "kvsource"], "mount.ext4 kvsource {mnt}", 0),
    (["-t", "ext4", "-o", "data=journal,ro", "kvsource"], "mount.ext4 kvsource {mnt} -o data=journal", 0),
    (["-i", "-t", "ext4", "kvsource"], None, 255),  # mount(2)'s -1
    (["kvcmd#one#two##three"], "kvcmd one two# three {mnt}", 0),
])
def test_helpers_and_command_sources(tmp_path, args, log, status):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    env = fake_helpers(tmp_path, ("mount.ext4", "kvcmd"))
    quoted = " ".join(f"'{a}'" for a in args)
    r = ns(f"$KV mount {quoted} {mnt}", tmp_path, env=env)
    assert r.status == status, r.err
    assert helper_log(tmp_path) == (None if log is None else log.format(mnt=mnt) + "\n")


# --- network sources --------------------------------------------------------------------------
# Names come from the namespace's own /etc/hosts (files only, no network to ask). The mount point
# does not exist, so mount(2) fails before any filesystem is looked up and the fake helper shows
# the data words the kernel would have been given.

SHARE_HOSTS = "10.9.8.7\tkvhost\nfd00::7\tkvhost6\n10.9.8.6\tkvserver\n"


@pytest.fixture
def share_netns(netns, tmp_path):
    with open(netns.path("/etc/hosts"), "a") as f:
        f.write(SHARE_HOSTS)
    env = fake_helpers(tmp_path, ("mount.nfs", "mount.nfs4", "mount.cifs", "mount.ext4"))
    if "ASAN_OPTIONS" in os.environ:  # leak checks cannot run under strace
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    return netns, env


def mount_in(share, *args, cwd="/"):
    """korvane mount inside; entering the mount namespace resets the working directory."""
    netns, env = share
    return netns.run("sh", "-c", 'cd "$0" && exec "$@"', cwd, KORVANE, "mount", *args, env=env)


@pytest.mark.parametrize("args,log,status", [
    (["kvhost:/export"], "mount.nfs kvhost:/export {mnt} -o addr=10.9.8.7", 0),
    (["-t", "nfs", "-o", "vers=3,ro,port=2049", "kvhost:/export"],
     "mount.nfs kvhost:/export {mnt} -o vers=3,port=2049,addr=10.9.8.7", 0),
    (["-t", "nfs4", "kvhost:/"], "mount.nfs4 kvhost:/ {mnt} -o addr=10.9.8.7", 0),
    (["kvhost6:/srv"], "mount.nfs kvhost6:/srv {mnt} -o addr=fd00::7", 0),
    (["[fd00::7]:/srv:x"], "mount.nfs [fd00::7]:/srv:x {mnt} -o addr=fd00::7", 0),
    (["-o", "ro", "10.1.2.3:/srv"], "mount.nfs 10.1.2.3:/srv {mnt} -o addr=10.1.2.3", 0),
    (["//kvserver/share"], "mount.cifs //kvserver/share {mnt} -o ip=10.9.8.6", 0),
    (["-t", "cifs", "-o", "username=kv,ro", "\\\\kvserver\\share"],
     "mount.cifs \\\\kvserver\\share {mnt} -o username=kv,ip=10.9.8.6", 0),
    (["//kvhost6/share/sub"], "mount.cifs //kvhost6/share/sub {mnt} -o ip=fd00::7", 0),
    # another type keeps the source as it is
    (["-t", "ext4", "kvhost:/export"], "mount.ext4 kvhost:/export {mnt}", 0),
    (["-t", "nfs", "//kvserver/share"], "mount.nfs //kvserver/share {mnt}", 0),
    (["-i", "kvhost:/export"], None, 255),
])
def test_network_sources_get_the_address_words(share_netns, tmp_path, args, log, status):
    mnt = tmp_path / "absent"
    r = mount_in(share_netns, *args, mnt)
    assert r.status == status, r.err
    assert helper_log(tmp_path) == (None if log is None else log.format(mnt=mnt) + "\n")
    if status:
        assert r.err.endswith(f"mount: mounting {args[-1]} on {mnt} failed: No such file or directory\n")


@pytest.mark.parametrize("source,status,message", [
    ("kvnohost:/export", 1, "mount: bad address 'kvnohost'\n"),
    (":/export", 1, "mount: bad address ''\n"),
    ("//kvnohost/share", 255, "mount: bad address 'kvnohost'\n"
                              "mount: mounting //kvnohost/share on {mnt} failed: Invalid argument\n"),
    ("//kvserver", 255, "mount: mounting //kvserver on {mnt} failed: Invalid argument\n"),
    ("///share", 255, "mount: mounting ///share on {mnt} failed: Invalid argument\n"),
])
def test_network_sources_that_name_no_server(share_netns, tmp_path, source, status, message):
    mnt = tmp_path / "absent"
    r = mount_in(share_netns, source, mnt)
    assert (r.status, r.err) == (status, message.format(mnt=mnt))
    assert helper_log(tmp_path) is None


@pytest.mark.parametrize("args,call", [
    (["//kvserver/share"], '"//kvserver/share", "{mnt}", "cifs", MS_MANDLOCK|MS_SILENT, "ip=10.9.8.6"'),
    (["-o", "ro,vers=3", "kvhost:/export"], '"kvhost:/export", "{mnt}", "nfs", MS_RDONLY|MS_SILENT, "vers=3,addr=10.9.8.7"'),
])
def test_mount_2_gets_the_type_flags_and_address_words(share_netns, tmp_path, args, call):
    """The kernel itself is given the type, the flags and the address words (-i: no helper)."""
    if not shutil.which("strace"):
        pytest.skip("strace is not installed")
    netns, env = share_netns
    mnt = tmp_path / "absent"
    trace = tmp_path / "trace"
    r = netns.run("strace", "-f", "-qq", "-s", "512", "-e", "trace=mount", "-o", trace,
                  KORVANE, "mount", "-i", *args, mnt, env=env)
    assert r.status == 255, r.err
    calls = [line for line in trace.read_text().splitlines() if "mount(" in line]
    assert len(calls) == 1 and calls[0].endswith(f"mount({call.format(mnt=mnt)}) = -1 ENOENT (No such file or directory)"), calls


def test_fstab_entries_with_network_sources(share_netns, tmp_path):
    netns, _ = share_netns
    netns.path("/etc/fstab").write_text(
        f"kvhost:/export {tmp_path}/a nfs vers=4.2,_netdev 0 0\n"
        f"//kvserver/music {tmp_path}/b cifs guest 0 0\n")
    r = mount_in(share_netns, "-a")
    assert r.status == 0, r.err
    assert helper_log(tmp_path) == (f"mount.nfs kvhost:/export {tmp_path}/a -o vers=4.2,addr=10.9.8.7\n"
                                    f"mount.cifs //kvserver/music {tmp_path}/b -o guest,ip=10.9.8.6\n")


def test_existing_paths_with_a_colon_are_not_exports(share_netns, tmp_path, ext4_loop, loops):
    """An image file named host:path is a loop image; a by-path style link with ':' in its name
    is the block device it points to. Neither goes to NFS, though kvhost resolves."""
    netns, _ = share_netns
    (tmp_path / "fakebin" / "mount.ext4").unlink()  # a failed ext4 mount(2) must show
    img, _ = ext4_loop
    (tmp_path / "kvhost:").mkdir()
    img.rename(tmp_path / "kvhost:" / "export")
    first, second = tmp_path / "m1", tmp_path / "m2"
    first.mkdir()
    second.mkdir()
    r = mount_in(share_netns, "kvhost:/export", first, cwd=tmp_path)
    assert r.status == 0, r.err
    line = mount_line(netns.run("cat", "/proc/self/mounts").out, first)
    assert line, "nothing mounted on the image"
    loops.append(line[0])
    assert re.fullmatch(r"/dev/loop\d+", line[0]) and line[2] == "ext4", line
    link = tmp_path / "pci-0000:00:1f.2-ata-1"
    link.symlink_to(line[0])
    r = mount_in(share_netns, link, second)
    assert r.status == 0, r.err
    line = mount_line(netns.run("cat", "/proc/self/mounts").out, second)
    assert line and line[:3:2] == [str(link), "ext4"], line
    assert helper_log(tmp_path) is None
    for mnt in (second, first):
        r = netns.run(KORVANE, "umount", mnt)
        assert r.status == 0, r.err


# --- fstab and -a -----------------------------------------------------------------------------

def run_in(private_etc, *args, user=False, korvane=KORVANE, env=None):
    return private_etc.run(korvane, *args, user=user, env=env)


def test_fstab_by_mount_point_or_source_last_line_wins(private_etc, tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    private_etc.path("/etc/fstab").write_text(
        f"kvfirst {mnt} tmpfs mode=0711 0 0\nkvlast {mnt} tmpfs mode=0700,size=2m 0 0\n")
    r = run_in(private_etc, "mount", mnt)
    assert r.status == 0, r.err
    line = private_etc.run("grep", f" {mnt} ", "/proc/self/mounts").out.split()
    assert line[0] == "kvlast" and "size=2048k" in line[3] and "mode=700" in line[3]
    r = run_in(private_etc, "mount", "-o", "remount,ro", str(mnt))
    assert r.status == 0, r.err
    line = private_etc.run("grep", f" {mnt} ", "/proc/self/mounts").out.split()
    assert line[3].startswith("ro,")
    r = run_in(private_etc, "mount", tmp_path / "elsewhere")
    assert r.status == 1 and r.err == f"mount: can't find {tmp_path}/elsewhere in /etc/fstab\n"


def test_mount_all(private_etc, tmp_path):
    dirs = {name: tmp_path / name for name in ("one", "two", "noauto", "swapdir", "mounted", "ram")}
    for d in dirs.values():
        d.mkdir()
    private_etc.run(KORVANE, "mount", "-t", "tmpfs", "kvalready", dirs["mounted"])
    private_etc.path("/etc/fstab").write_text(f"""# the test's table
kvone {dirs['one']} tmpfs defaults,_netdev 0 0
kvtwo {dirs['two']} tmpfs size=1m 0 0
kvnoauto {dirs['noauto']} tmpfs noauto 0 0
/dev/kv-swap none swap sw 0 0
kvswapword {dirs['swapdir']} tmpfs sw 0 0
kvmounted {dirs['mounted']} tmpfs defaults 0 0
kvmissing {tmp_path}/missing tmpfs defaults 0 0
kvram {dirs['ram']} ramfs defaults 0 0
this line is malformed
""")
    r = run_in(private_etc, "mount", "-a", "-O", "no_netdev", "-t", "tmpfs")
    mounts = private_etc.run("cat", "/proc/self/mounts").out
    assert r.status == 1, r.err  # the missing mount point
    assert f"mount: mounting kvmissing on {tmp_path}/missing failed: No such file or directory" in r.err
    sources = {line.split()[1]: line.split()[0] for line in mounts.splitlines()}
    assert sources.get(str(dirs["two"])) == "kvtwo" and str(dirs["one"]) not in sources
    assert str(dirs["noauto"]) not in sources and str(dirs["swapdir"]) not in sources
    assert sources[str(dirs["mounted"])] == "kvalready" and str(dirs["ram"]) not in sources
    # again without the filters: what is mounted now is skipped; the missing mount point and
    # the line of four words fail
    r = run_in(private_etc, "mount", "-a")
    mounts = private_etc.run("cat", "/proc/self/mounts").out
    sources = {line.split()[1]: line.split()[0] for line in mounts.splitlines()}
    assert r.status == 2 and sources[str(dirs["one"])] == "kvone" and sources[str(dirs["ram"])] == "kvram", r.err
    assert "mount: mounting this on line failed: No such file or directory\n" in r.err
    assert r.err.count("failed") == 2


def test_mount_all_counts_at_most_255(private_etc, tmp_path):
    lines = "".join(f"kv{i} {tmp_path}/missing{i} tmpfs defaults 0 0\n" for i in range(256))
    private_etc.path("/etc/fstab").write_text(lines)
    r = run_in(private_etc, "mount", "-a")
    assert r.status == 255 and r.err.count("failed") == 256


def test_mount_all_without_fstab(private_etc):
    private_etc.path("/etc/fstab").unlink(missing_ok=True)
    r = run_in(private_etc, "mount", "-a")
    assert r.status == 1 and r.err == "mount: can't read '/etc/fstab': No such file or directory\n"


# --- callers that are not root ----------------------------------------------------------------

@pytest.fixture
def user_table(private_etc, tmp_path, suid_korvane):
    dirs = {}
    for name in ("user", "users", "plain", "usersuid"):
        dirs[name] = tmp_path / name
        dirs[name].mkdir(mode=0o755)
    os.chmod(tmp_path, 0o755)
    private_etc.path("/etc/fstab").write_text(
        f"kvuser {dirs['user']} tmpfs user,mode=0755 0 0\n"
        f"kvusers {dirs['users']} tmpfs users 0 0\n"
        f"kvplain {dirs['plain']} tmpfs defaults 0 0\n"
        f"kvusersuid {dirs['usersuid']} tmpfs user,suid,dev 0 0\n")
    return dirs


def mounted_options(private_etc, path):
    for line in private_etc.run("cat", "/proc/self/mounts").out.splitlines():
        f = line.split()
        if f[1] == str(path):
            return f[3].split(",")
    return None


@pytest.mark.parametrize("args,status,message", [
    (["{user}"], 0, ""),
    (["{users}"], 0, ""),
    (["-o", "loud", "{user}"], 0, ""),
    (["{plain}"], 1, "mount: you must be root\n"),
    (["-o", "ro", "{user}"], 1, "mount: you must be root\n"),
    (["-o", "suid", "{user}"], 1, "mount: you must be root\n"),
    (["-o", "size=1m", "{user}"], 1, "mount: you must be root\n"),
    (["--bind", "{user}"], 1, "mount: you must be root\n"),
    (["-t", "tmpfs", "kvx", "{plain}"], 1, "mount: you must be root\n"),
    (["-a"], 1, "mount: you must be root\n"),
])
def test_rules_for_callers_that_are_not_root(private_etc, user_table, suid_korvane, args, status, message):
    argv = [a.format(**user_table) for a in args]
    r = private_etc.run(suid_korvane, "mount", *argv, user=True)
    assert (r.status, r.err) == (status, message)
    if status == 0:
        options = mounted_options(private_etc, argv[-1])
        assert "nosuid" in options and "nodev" in options
    else:
        assert all(mounted_options(private_etc, d) is None for d in user_table.values())


def test_a_later_suid_in_the_entry_counts(private_etc, user_table, suid_korvane):
    r = private_etc.run(suid_korvane, "mount", user_table["usersuid"], user=True)
    assert r.status == 0, r.err
    options = mounted_options(private_etc, user_table["usersuid"])
    assert "nosuid" not in options and "nodev" not in options


# --- umount -----------------------------------------------------------------------------------

def test_umount_busy_remount_lazy_and_force(tmp_path):
    r = ns("""mkdir a b c
        $KV mount -t tmpfs kvbusy a; $KV mount -t tmpfs kvbusyb b; $KV mount -t tmpfs kvbusyc c
        (cd a; cd ../b; cd ../c; exec sleep 30) &
        holder=$!
        ( cd a && exec sleep 30 ) & pa=$!
        ( cd b && exec sleep 30 ) & pb=$!
        ( cd c && exec sleep 30 ) & pc=$!
        for p in $pa $pb $pc; do while [ "$(readlink /proc/$p/cwd)" = "$T" ]; do sleep 0.01; done; done
        $KV umount a || echo "busy $?"
        $KV umount -r a && grep " $T/a " /proc/self/mounts | cut -d' ' -f4 | cut -d, -f1
        $KV umount -f b || echo "force $?"
        $KV umount -l -f c && echo "lazy $(grep -c " $T/c " /proc/self/mounts)"
        kill $holder $pa $pb $pc""", tmp_path)
    assert r.out.splitlines() == ["busy 1", "ro", "force 1", "lazy 0"], r.err
    assert f"umount: can't umount {tmp_path}/a: Device or resource busy\n" in r.err
    assert "umount: kvbusy busy - remounted read-only\n" in r.err
    assert f"umount: can't forcibly umount {tmp_path}/b: Device or resource busy\n" in r.err


def test_umount_by_device_takes_all_its_mounts(tmp_path, ext4_loop, loops):
    img, _ = ext4_loop
    dev = run_process(["losetup", "-f", "--show", img]).out.strip()
    loops.append(dev)
    r = ns(f"""mkdir a b; $KV mount -t ext4 {dev} a; $KV mount -t ext4 {dev} b
        $KV umount -D {dev}; grep -c "^{dev} " /proc/self/mounts || true""", tmp_path)
    assert r.status == 0 and r.out == "0\n", r.err
    assert loop_of(img) == [dev]


def test_umount_all_of_a_type(tmp_path):
    r = ns("""mkdir r1 r2 t1; $KV mount -t ramfs kvr1 r1; $KV mount -t ramfs kvr2 r2; $KV mount -t tmpfs kvt1 t1
        mkdir r1/inner; $KV mount -t ramfs kvinner r1/inner
        $KV umount -a -t ramfs; grep -c "^kv" /proc/self/mounts; grep "^kv" /proc/self/mounts | cut -d' ' -f1""",
           tmp_path)
    assert r.status == 0 and r.out.splitlines() == ["1", "kvt1"], r.err


def test_umount_never_opens_a_source_text(tmp_path):
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    os.mkfifo(tmp_path / "none")
    r = ns(f"$KV mount -t tmpfs none {mnt}; $KV umount {mnt}; grep -c ' {mnt} ' /proc/self/mounts || true",
           tmp_path, timeout=20)
    assert r.status == 0 and r.out == "0\n", r.err


@pytest.mark.parametrize("args,status,message", [
    ([], 1, "Usage: umount"),
    (["/kv/not/mounted"], 1, "umount: can't umount /kv/not/mounted: No such file or directory\n"),
])
def test_umount_errors(run, args, status, message):
    r = run("umount", *args)
    assert r.status == status and message in r.err
