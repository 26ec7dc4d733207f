"""lsmod, modinfo and modprobe on the build machine, which must never load or unload a module:
a chroot holds /lib/modules/<release>/ with real modules of the distribution's kernel package
and the indexes of kmod's depmod, /etc/modprobe.d, and plain files where /proc entries would
be. kmod's modprobe --show-depends and modinfo are the peers. Loading is tested in the guest
(tests/boot/test_boot_modules.py)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "boot"))
import qemu  # noqa: E402

from kvtest import KORVANE, Result, cpu_seconds, run_process  # noqa: E402

RELEASE = os.uname().release
# The subset: filesystems, a disk and a CD-ROM driver chain, a NIC, a watchdog.
SUBSET = ["fat", "vfat", "msdos", "nls_cp437", "loop", "e1000", "watchdog", "softdog", "ata_piix",
          "libata", "scsi_mod", "scsi_common", "sd_mod", "t10-pi", "crc-t10dif", "crc64-rocksoft",
          "crc64", "cdrom", "sr_mod"]
CONF = """\
# test configuration
alias mydisk ata_piix
alias net-* e1000
options fat codepage=850
options vfat shortname=mixed  utf8=1
include /etc/more.conf
"""
MORE_CONF = "options e1000 debug=2\n"
# A name that sets the window title, then a CSI that would swallow what follows.
HOSTILE = b"a\x1b]2;PWNED\x07b\xc2\x9bc"
HOSTILE_SHOWN = b"a?]2;PWNED?b?c"
DEPMOD = shutil.which("depmod") or "/sbin/depmod"
KMOD_MODPROBE = shutil.which("modprobe") or "/sbin/modprobe"
KMOD_MODINFO = shutil.which("modinfo") or "/sbin/modinfo"


def need_kmod():
    if not os.path.exists(DEPMOD) or not os.path.exists(KMOD_MODINFO):
        pytest.skip("kmod (depmod, modprobe, modinfo) is not installed: scripts/deps")


@pytest.fixture(scope="module")
def modules():
    paths, err = qemu.kernel_modules(SUBSET)
    if not paths:
        pytest.skip(f"the kernel's modules cannot be had: {err}")
    return dict(zip(SUBSET, map(Path, paths)))


def copy_korvane(root):
    """korvane and, for a dynamic build, the libraries ldd names."""
    (root / "bin").mkdir(parents=True)
    shutil.copy(KORVANE, root / "bin" / "korvane")
    out = subprocess.run(["ldd", str(KORVANE)], capture_output=True, text=True).stdout
    for word in out.split():
        if word.startswith("/") and os.path.exists(word):
            dest = root / word.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(word, dest)


@pytest.fixture(scope="module")
def tree(tmp_path_factory, modules):
    """The chroot; its /proc files are rewritten by the tests that need other contents."""
    need_kmod()
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root = tmp_path_factory.mktemp("modroot")
    copy_korvane(root)
    base = root / "lib" / "modules" / RELEASE
    for path in modules.values():
        rel = path.as_posix().split("/lib/modules/", 1)[1].split("/", 1)[1]
        (base / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(path, base / rel)
    subprocess.run([DEPMOD, "-b", str(root), RELEASE], check=True)
    (root / "etc" / "modprobe.d").mkdir(parents=True)
    (root / "etc" / "modprobe.d" / "test.conf").write_text(CONF)
    (root / "etc" / "modprobe.d" / ".hidden.conf").write_text("options fat hidden=1\n")
    (root / "etc" / "more.conf").write_text(MORE_CONF)
    make_proc(root)
    return root


def make_proc(root):
    (root / "proc" / "sys" / "kernel").mkdir(parents=True)
    # The sanitizer build's runtime reads its options from here, not from the C library.
    (root / "proc" / "self").mkdir()
    (root / "proc" / "self" / "environ").write_bytes(b"ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1\0")
    (root / "proc" / "self" / "exe").symlink_to("/bin/korvane")
    set_proc(root)


def set_proc(root, modules_text="", cmdline="BOOT_IMAGE=/vmlinuz ro quiet\n", tainted="0\n"):
    (root / "proc" / "modules").write_text(modules_text)
    (root / "proc" / "cmdline").write_text(cmdline)
    (root / "proc" / "sys" / "kernel" / "tainted").write_text(tainted)


SANITIZER_NOISE = re.compile(r"^(==\d+==WARNING: .*|False positive error reports may follow|"
                             r"For details see https://github.com/google/sanitizers/issues/189)\n", re.M)


def chrooted(root, *args):
    def enter():
        os.chroot(root)
        os.chdir("/")
    # The sanitizer build's runtime misses the real /proc here: its warnings are dropped.
    r = run_process(["/bin/korvane", *args], preexec_fn=enter)
    return Result(r.status, r.out_bytes, SANITIZER_NOISE.sub("", r.err).encode())


def kmod_show_depends(root, *args):
    r = subprocess.run([KMOD_MODPROBE, "-q", "--show-depends", "-d", str(root), "-S", RELEASE,
                        "-C", str(root / "etc" / "modprobe.d"), *args],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    # kmod names a module shared by two dependencies twice; the second load would be a no-op
    out = []
    for line in r.stdout.splitlines():
        line = line.replace(str(root) + "/.", "").replace(str(root), "").rstrip()
        if line not in out:
            out.append(line)
    return out


def lines(text):
    return [line.rstrip() for line in text.splitlines()]


# ---- modprobe -D against kmod ----

@pytest.mark.parametrize("args", [
    ["vfat"],                      # one dependency, options from the configuration
    ["sd_mod"],                    # a chain four deep
    ["sr_mod"],
    ["ata_piix"],
    ["msdos"],
    ["mydisk"],                    # alias of the configuration
    ["fs-vfat"],                   # modules.alias
    ["symbol:fat_add_entries"],    # modules.symbols
    ["nls-cp437"],                 # asked for with '-'
], ids=lambda a: " ".join(a))
def test_show_depends_agrees_with_kmod(tree, args):
    set_proc(tree)
    r = chrooted(tree, "modprobe", "-D", *args)
    assert r.status == 0, r.err
    assert lines(r.out) == kmod_show_depends(tree, *args)
    assert r.out and r.err == ""


def test_show_depends_long_option_and_several_dependencies(tree):
    set_proc(tree)
    r = chrooted(tree, "modprobe", "--show-depends", "sd_mod")
    want = kmod_show_depends(tree, "sd_mod")
    assert lines(r.out) == want
    # dependencies before their users
    order = [line.rsplit("/", 1)[1].split(".")[0] for line in want]
    assert order.index("crc64") < order.index("crc64-rocksoft") < order.index("t10-pi") < order.index("sd_mod")


def test_options_from_an_included_file(tree):
    # kmod no longer reads "include"
    set_proc(tree)
    r = chrooted(tree, "modprobe", "-D", "net-pf-1")  # alias pattern of the configuration
    want = f"insmod /lib/modules/{RELEASE}/kernel/drivers/net/ethernet/intel/e1000/e1000.ko debug=2"
    assert (r.status, lines(r.out)) == (0, [want])


def test_options_from_kernel_command_line_and_arguments(tree):
    set_proc(tree, cmdline="ro fat.debug=2 vfat.x fat.tz=UTC vfatx.y=1\n")
    r = chrooted(tree, "modprobe", "-D", "vfat", "a=1", "name=a b", "flag")
    assert r.status == 0, r.err
    base = f"insmod /lib/modules/{RELEASE}/kernel/fs/fat"
    assert lines(r.out) == [f"{base}/fat.ko codepage=850 debug=2 tz=UTC",
                            f'{base}/vfat.ko shortname=mixed  utf8=1 a=1 name="a b" flag']


def test_already_loaded_and_remove_not_loaded_do_nothing(tree):
    set_proc(tree, modules_text="vfat 24576 0 - Live 0x0000000000000000\n"
                                "fat 90112 1 vfat, Live 0x0000000000000000\n")
    r = chrooted(tree, "modprobe", "vfat")
    assert (r.status, r.out, r.err) == (0, "", "")
    set_proc(tree)
    for name in ["vfat", "sd_mod"]:
        r = chrooted(tree, "modprobe", "-r", name)
        assert (r.status, r.out, r.err) == (0, "", "")


@pytest.mark.parametrize("args, status, err", [
    (["nosuch"], 1, "modprobe: module nosuch not found in modules.dep\n"),
    (["-q", "nosuch"], 1, ""),
    (["-a", "-q", "nosuch", "other"], 1, ""),
    (["-D", "-a", "nosuch", "vfat"], 1, "modprobe: module nosuch not found in modules.dep\n"),
    (["-l", "-r", "vfat"], 1, None),
    (["-D", "-r", "vfat"], 1, None),
])
def test_missing_modules_and_option_conflicts(tree, args, status, err):
    set_proc(tree)
    r = chrooted(tree, "modprobe", *args)
    assert r.status == status
    if err is not None:
        assert r.err == err
    else:
        assert "Usage" in r.err or r.err


def test_missing_modules_dep_is_fatal(tree, tmp_path):
    set_proc(tree)
    dep = tree / "lib" / "modules" / RELEASE / "modules.dep"
    saved = tmp_path / "modules.dep"
    shutil.move(dep, saved)
    try:
        r = chrooted(tree, "modprobe", "-D", "vfat")
        assert r.status == 1 and "modules.dep" in r.err and r.out == ""
    finally:
        shutil.move(saved, dep)


def test_list(tree):
    set_proc(tree)
    dep = (tree / "lib" / "modules" / RELEASE / "modules.dep").read_text()
    every = [line.split(":")[0] for line in dep.splitlines()]
    r = chrooted(tree, "modprobe", "-l")
    assert lines(r.out) == every and r.status == 0
    r = chrooted(tree, "modprobe", "-l", "crc64*", "nls-cp437")
    assert sorted(lines(r.out)) == sorted(p for p in every if "/crc64" in p or "nls_cp437" in p)


# ---- lsmod ----

@pytest.mark.parametrize("tainted, header", [
    ("0\n", "Module                  Size  Used by    Not tainted"),
    ("1\n", "Module                  Size  Used by    Tainted: P  "),
    ("6\n", "Module                  Size  Used by    Tainted: GFS"),
    ("4096\n", "Module                  Size  Used by    Tainted: G  "),
])
def test_lsmod(tree, tainted, header):
    set_proc(tree, tainted=tainted, modules_text=(
        "vfat 24576 0 - Live 0xffffffffc0a00000\n"
        "fat 90112 1 vfat, Live 0xffffffffc0900000\n"
        "libata 417792 2 ata_piix,ata_generic, Live 0xffffffffc0800000\n"
        "nls_cp437 16384 1 [permanent], Live 0xffffffffc0700000 (E)\n"))
    r = chrooted(tree, "lsmod")
    assert r.status == 0, r.err
    assert r.out.split("\n") == [
        header,
        "vfat                   24576  0 ",
        "fat                    90112  1 vfat",
        "libata                417792  2 ata_piix,ata_generic",
        "nls_cp437              16384  1 [permanent]",
        ""]


# ---- modinfo ----

TAGS = ["description", "author", "license", "vermagic", "firmware", "depends", "alias", "srcversion",
        "intree", "retpoline", "parmtype"]


def kmod_field(path, tag):
    r = subprocess.run([KMOD_MODINFO, "-0", "-F", tag, str(path)], capture_output=True, timeout=30)
    return r.stdout.decode()


@pytest.mark.parametrize("name", ["fat", "e1000", "libata", "sd_mod", "softdog", "nls_cp437"])
def test_modinfo_field_agrees_with_kmod(tmp_path, modules, name):
    need_kmod()
    path = modules[name]
    for tag in TAGS:
        r = run_process([KORVANE, "modinfo", "-0", "-F", tag, path], cwd=tmp_path)
        assert r.status == 0, r.err
        assert r.out == kmod_field(path, tag), tag
    # parm: kmod appends the type and orders by name
    r = run_process([KORVANE, "modinfo", "-F", "parm", path], cwd=tmp_path)
    want = sorted(kmod_field(path, "parm").split("\0")[:-1])
    got = sorted(lines(r.out))
    assert len(got) == len(want) and all(w.startswith(g) for g, w in zip(got, want))


def test_modinfo_full_and_single_tag_output(tmp_path, modules):
    need_kmod()
    path = modules["e1000"]
    r = run_process([KORVANE, "modinfo", path], cwd=tmp_path)
    want = [f"{'filename:':16}{path}"]
    for tag in ["description", "author", "license", "vermagic", "parm", "firmware", "depends"]:
        for value in kmod_field(path, tag).split("\0")[:-1]:
            if tag == "parm":
                value = value.rsplit(" (", 1)[0]
            want.append(f"{tag + ':':16}{value}".rstrip())
    assert sorted(lines(r.out)) == sorted(want)
    # tags in bit order
    tags = [line.split(":")[0] for line in lines(r.out)]
    assert tags == sorted(tags, key=["filename", "description", "author", "license", "vermagic", "parm",
                                     "firmware", "depends"].index)
    r = run_process([KORVANE, "modinfo", "-l", path], cwd=tmp_path)
    assert r.out == kmod_field(path, "license").replace("\0", "\n")
    r = run_process([KORVANE, "modinfo", "-a", "-d", path], cwd=tmp_path)
    assert lines(r.out) == [f"{'description:':16}" + kmod_field(path, "description")[:-1],
                            f"{'author:':16}" + kmod_field(path, "author")[:-1]]
    r = run_process([KORVANE, "modinfo", "-0", "-l", "-d", path], cwd=tmp_path)
    assert r.out == (f"{'description:':16}" + kmod_field(path, "description") +
                     f"{'license:':16}" + kmod_field(path, "license"))
    r = run_process([KORVANE, "modinfo", "-n", path], cwd=tmp_path)
    assert r.status != 0


def test_modinfo_names_and_patterns_through_modules_dep(tree):
    set_proc(tree)
    r = chrooted(tree, "modinfo", "-F", "depends", "vfat", "crc64_*", "nls_cp437")
    assert r.status == 0, r.err
    assert sorted(lines(r.out)) == ["", "crc64", "fat"]
    r = chrooted(tree, "modinfo", "-f", "sd_mod")
    assert lines(r.out) == ["kernel/drivers/scsi/sd_mod.ko"]
    # a relative path found below the module directory, an absolute one as it stands
    r = chrooted(tree, "modinfo", "-l", "kernel/fs/fat/fat.ko", f"/lib/modules/{RELEASE}/kernel/fs/fat/msdos.ko")
    assert lines(r.out) == ["GPL", "GPL"]
    r = chrooted(tree, "modinfo", "-l", "nosuch", "vfat")
    assert r.status == 1 and r.err == "modinfo: module 'nosuch' not found\n" and lines(r.out) == ["GPL"]


@pytest.mark.parametrize("content", [
    b"",
    b"\0" * 100,
    os.urandom(4096),
    b"license=",
    b"xlicense=BSD\0license=GPL",
    b"license=GPL-no-end",
    b"license=GPL\0firmware=a.bin\0depends=fat\0license=MIT\0",
], ids=["empty", "zeros", "random", "empty-value", "prefixed", "unterminated", "no-firmware-or-depends"])
def test_modinfo_odd_files(tmp_path, content):
    f = tmp_path / "odd.ko"
    f.write_bytes(content)
    r = run_process([KORVANE, "modinfo", "-0", "-F", "license", f], cwd=tmp_path)
    assert r.status == 0 and r.err == ""
    # every "license=" counts, also inside a longer name: the file is not parsed as ELF
    want = b"".join(p.split(b"\0")[0] + b"\0" for p in content.split(b"license=")[1:])
    assert r.out_bytes == want


@pytest.mark.parametrize("args", [["-F", "description"], []], ids=["-F", "all tags"])
def test_modinfo_values_show_controls_visibly_on_a_terminal_only(tmp_path, run_on_pty, args):
    f = tmp_path / "odd.ko"
    f.write_bytes(b"description=" + HOSTILE + b"\0license=GPL\0")
    r = run_on_pty("modinfo", *args, f)
    shown = r.out_bytes.replace(b"\r\n", b"\n")
    assert r.status == 0 and HOSTILE_SHOWN + b"\n" in shown and HOSTILE not in shown, shown
    r = run_process([KORVANE, "modinfo", *args, f], cwd=tmp_path)
    assert r.status == 0 and HOSTILE + b"\n" in r.out_bytes


def test_modinfo_truncated_module(tmp_path, modules):
    data = modules["fat"].read_bytes()
    f = tmp_path / "cut.ko"
    f.write_bytes(data[: len(data) // 2])
    r = run_process([KORVANE, "modinfo", f], cwd=tmp_path)
    assert r.status == 0 and r.out.startswith(f"{'filename:':16}{f}\n")
    r = run_process([KORVANE, "modinfo", tmp_path / "missing.ko"], cwd=tmp_path)
    assert (r.status, r.out) == (1, "") and "module '" in r.err and "not found" in r.err


# ---- modprobe's configuration: includes and size (a chroot without kernel modules) ----

@pytest.fixture
def small_tree(tmp_path):
    """A chroot whose modules.dep names one module, dummy; nothing is loaded (-D)."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root = tmp_path / "root"
    copy_korvane(root)
    base = root / "lib" / "modules" / RELEASE
    base.mkdir(parents=True)
    (base / "modules.dep").write_text("kernel/drivers/net/dummy.ko:\n")
    (root / "etc" / "modprobe.d").mkdir(parents=True)
    make_proc(root)
    return root


DUMMY = f"insmod /lib/modules/{RELEASE}/kernel/drivers/net/dummy.ko"
LOOP = "included while it is being read, not read again"


def chain(n):
    """n files beside /etc/modprobe.d, each including the next: c0 ... c<n-1>."""
    files = {f"c{i}.conf": f"options dummy c{i}=1\ninclude /etc/chain/c{i + 1}.conf\n"
             for i in range(n - 1)}
    files[f"c{n - 1}.conf"] = f"options dummy c{n - 1}=1\n"
    return {f"../chain/{name}": text for name, text in files.items()}


@pytest.mark.parametrize("files, options, errors", [
    ({"self.conf": "options dummy a=1\ninclude /etc/modprobe.d/self.conf\noptions dummy b=2\n"},
     "a=1 b=2", [f"modprobe: /etc/modprobe.d/self.conf: {LOOP}"]),
    ({"a.conf": "options dummy a=1\ninclude /etc/chain/b.conf\n",
      "../chain/b.conf": "options dummy b=1\ninclude /etc/modprobe.d/a.conf\n"},
     "a=1 b=1", [f"modprobe: /etc/modprobe.d/a.conf: {LOOP}"]),
    # a file of the directory that another one includes is read once, whichever comes first
    ({"a.conf": "options dummy a=1\ninclude /etc/modprobe.d/b.conf\n", "b.conf": "options dummy b=1\n"},
     "a=1 b=1", []),
    ({"dir.conf": "options dummy d=1\ninclude /etc/modprobe.d\n"},
     "d=1", [f"modprobe: /etc/modprobe.d/dir.conf: {LOOP}"]),
    ({"link.conf": "options dummy l=1\ninclude /etc/modprobe.d/other\n", "other": "@link.conf"},
     "l=1", [f"modprobe: /etc/modprobe.d/other: {LOOP}"]),
    # a chain of 32 open files is read whole; the 33rd is one too many
    ({"top.conf": "include /etc/chain/c0.conf\n", **chain(31)},
     " ".join(f"c{i}=1" for i in range(31)), []),
    ({"top.conf": "include /etc/chain/c0.conf\n", **chain(40)},
     " ".join(f"c{i}=1" for i in range(31)),
     ["modprobe: /etc/chain/c31.conf: includes nested more than 32 deep, not read"]),
], ids=["itself", "two-file cycle", "walked and included", "its own directory", "through a link", "31 deep",
        "40 deep"])
def test_include_loops_and_depth(small_tree, files, options, errors):
    confd = small_tree / "etc" / "modprobe.d"
    for name, text in files.items():
        path = confd / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text.startswith("@"):
            path.symlink_to(text[1:])
        else:
            path.write_text(text)
    r = chrooted(small_tree, "modprobe", "-D", "dummy")
    # The directory is walked in the order its entries come.
    assert r.status == 0 and r.out.startswith(DUMMY + " ") and r.out.endswith("\n")
    assert sorted(r.out[len(DUMMY):].split()) == sorted(options.split())
    assert sorted(r.err.splitlines()) == sorted(errors)


def modprobe_cpu_seconds(root, lines):
    (root / "etc" / "modprobe.d" / "big.conf").write_text(
        "".join(f"options dummy o{i}=1\nalias a{i} dummy\n" for i in range(lines)))

    def enter():
        os.chroot(root)
        os.chdir("/")
    return cpu_seconds(["/bin/korvane", "modprobe", "-D", "dummy"], preexec_fn=enter)


def test_configuration_costs_what_its_size_costs(small_tree):
    # CPU time, least of three: 4N options and alias lines for one module against N. Reading them
    # in time that grows with the square of the size gives a ratio of 16.
    n = 10000
    small = min(modprobe_cpu_seconds(small_tree, n) for _ in range(3))
    large = min(modprobe_cpu_seconds(small_tree, 4 * n) for _ in range(3))
    assert large < 8 * max(small, 0.01), (small, large)



@pytest.mark.parametrize("args", [["-l"], ["-D", "hostile"]], ids=["-l", "-D"])
def test_paths_show_controls_visibly_on_a_terminal_only(small_tree, run_on_pty, args):
    dep = small_tree / "lib" / "modules" / RELEASE / "modules.dep"
    dep.write_bytes(b"kernel/drivers/net/dummy.ko:\nkernel/hostile/" + HOSTILE + b".ko:\n")
    (small_tree / "etc" / "modprobe.d" / "x.conf").write_bytes(b"alias hostile " + HOSTILE + b"\n")
    want = b"kernel/drivers/net/dummy.ko\n" if args == ["-l"] else f"insmod /lib/modules/{RELEASE}/".encode()
    r = run_on_pty("chroot", small_tree, "/bin/korvane", "modprobe", *args)
    shown = SANITIZER_NOISE.sub("", r.out.replace("\r\n", "\n")).encode("utf-8", "surrogateescape")
    assert (r.status, shown) == (0, want + b"kernel/hostile/" + HOSTILE_SHOWN + b".ko\n")
    r = chrooted(small_tree, "modprobe", *args)
    assert (r.status, r.out_bytes) == (0, want + b"kernel/hostile/" + HOSTILE + b".ko\n")


def test_messages_show_names_visibly(small_tree):
    r = chrooted(small_tree, "modprobe", "-D", os.fsdecode(HOSTILE))
    assert r.status == 1
    assert r.err_bytes == b"modprobe: module " + HOSTILE_SHOWN + b" not found in modules.dep\n"


def write_config(root, files):
    for name, text in files.items():
        path = root / "etc" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            os.mkfifo(path)
        else:
            path.write_text(text)


def test_a_file_included_many_times_is_read_once(small_tree):
    # each file includes the next twice: read once per path to it, c15 would be read 32768 times
    n = 16
    files = {f"chain/c{i}.conf": f"options dummy c{i}=1\ninclude /etc/chain/c{i + 1}.conf\n"
             f"include /etc/chain/c{i + 1}.conf\n" for i in range(n - 1)}
    files[f"chain/c{n - 1}.conf"] = f"options dummy c{n - 1}=1\n"
    files["modprobe.d/top.conf"] = "include /etc/chain/c0.conf\n"
    write_config(small_tree, files)
    r = chrooted(small_tree, "modprobe", "-D", "dummy")
    assert (r.status, r.err) == (0, "")
    assert r.out == DUMMY + " " + " ".join(f"c{i}=1" for i in range(n)) + "\n"


def test_include_of_a_directory_reads_its_regular_files_only(small_tree):
    write_config(small_tree, {
        "modprobe.d/top.conf": "include /etc/inc\n",
        "inc/one.conf": "options dummy one=1\n",
        "inc/sub/deeper.conf": "options dummy deeper=1\n",
        "inc/fifo": None,  # opening it would wait for a writer for ever
        "inc/.hidden": "options dummy hidden=1\n",
    })
    (small_tree / "etc" / "modprobe.d" / "sub").mkdir()
    (small_tree / "etc" / "modprobe.d" / "sub" / "x.conf").write_text("options dummy sub=1\n")
    r = chrooted(small_tree, "modprobe", "-D", "dummy")
    assert (r.status, r.err, r.out) == (0, "", DUMMY + " one=1\n")


@pytest.mark.parametrize("dep, config, args, want", [
    ("kernel/a.ko: kernel/a.ko\n", "", ["a"], ["a"]),
    ("kernel/a.ko: kernel/b.ko kernel/a.ko\nkernel/b.ko: kernel/a.ko kernel/b.ko\n", "", ["a"], ["b", "a"]),
    ("kernel/a.ko: kernel/b.ko kernel/a.ko\nkernel/b.ko: kernel/a.ko kernel/b.ko\n", "", ["-a", "a", "b"],
     ["b", "a"]),
    ("kernel/a.ko: kernel/b.ko\nkernel/b.ko:\n", "alias foo a\n" * 16, ["foo"], ["b", "a"]),
    ("kernel/a.ko: kernel/b.ko kernel/c.ko\nkernel/b.ko: kernel/c.ko\nkernel/c.ko:\n", "", ["-a", "a", "b", "a"],
     ["c", "b", "a"]),
], ids=["itself", "ring", "ring asked twice", "16 alias lines", "shared dependency"])
def test_each_module_is_planned_once(small_tree, dep, config, args, want):
    (small_tree / "lib" / "modules" / RELEASE / "modules.dep").write_text(dep)
    write_config(small_tree, {"modprobe.d/x.conf": config})
    r = chrooted(small_tree, "modprobe", "-D", *args)
    assert (r.status, r.err) == (0, "")
    assert r.out.splitlines() == [f"insmod /lib/modules/{RELEASE}/kernel/{m}.ko" for m in want]


def cpu_of_modprobe(root, dep=None, config=None):
    if dep is not None:
        (root / "lib" / "modules" / RELEASE / "modules.dep").write_text(dep)
    if config is not None:
        (root / "etc" / "modprobe.d" / "big.conf").write_text(config)

    def enter():
        os.chroot(root)
        os.chdir("/")
    return min(cpu_seconds(["/bin/korvane", "modprobe", "-D", "dummy"], preexec_fn=enter) for _ in range(3))


@pytest.mark.parametrize("make", [
    lambda n: {"config": "".join(f"options m{i} o=1\n" for i in range(n))},
    lambda n: {"dep": "kernel/drivers/net/dummy.ko: " + " ".join(f"kernel/d{i}.ko" for i in range(n)) + "\n"},
], ids=["options of distinct modules", "one module with many dependencies"])
def test_large_configurations_cost_what_their_size_costs(small_tree, make):
    # CPU time, least of three, for 8N lines or dependencies against N: a cost that grows with the
    # square of the size gives a ratio of 64, one that grows with the size 8.
    n = 40000
    small = cpu_of_modprobe(small_tree, **make(n))
    large = cpu_of_modprobe(small_tree, **make(8 * n))
    assert large < 12 * max(small, 0.01), (small, large)
