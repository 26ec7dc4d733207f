"""sysctl against procps sysctl, in network, UTS and IPC namespaces of the test's own, and the
keys that try to leave /proc/sys."""
import os
import re
import subprocess

import pytest

from kvtest import run_process

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces need root")

NS = ["unshare", "--net", "--uts", "--ipc", "--mount"]


def in_ns(script, link_dir, tmp_path):
    r = run_process([*NS, "bash", "-c", script], env={"K": str(link_dir / "sysctl"), "W": str(tmp_path)},
                    cwd=tmp_path)
    return r


@pytest.mark.parametrize("args", [
    ["kernel.hostname", "kernel.ostype"],
    ["-n", "kernel.hostname", "kernel.ostype"],
    ["-w", "kernel.hostname=kvtest", "kernel.domainname=example"],
    ["-n", "-w", "kernel.hostname=kvtest"],
    ["kernel/ostype"],
    ["net.ipv4.conf.lo.forwarding", "net.ipv4.ip_forward"],
])
def test_sysctl_agrees_with_procps(link_dir, tmp_path, args):
    quoted = " ".join(args)
    script = f'"$K" {quoted}; echo "status $?"; hostname; sysctl {quoted}; echo "status $?"; hostname'
    r = in_ns(script, link_dir, tmp_path)
    lines = r.out.splitlines()
    half = len(lines) // 2
    assert lines[:half] == lines[half:] and "status 0" in lines and r.err == ""


def test_sysctl_directory_key_and_all(link_dir, tmp_path):
    r = in_ns('"$K" net.ipv4.conf.lo > ours; sysctl net.ipv4.conf.lo > theirs;'
              '"$K" -a > ours-all 2>/dev/null; sysctl -a > theirs-all 2>/dev/null', link_dir, tmp_path)
    assert r.status == 0, r.err
    ours = (tmp_path / "ours").read_text().splitlines()
    assert sorted(ours) == sorted((tmp_path / "theirs").read_text().splitlines()) and len(ours) > 20
    ours_all = dict(line.split(" = ", 1) for line in (tmp_path / "ours-all").read_text().splitlines()
                    if " = " in line)
    theirs_all = dict(line.split(" = ", 1) for line in (tmp_path / "theirs-all").read_text().splitlines()
                      if " = " in line)
    # procps hides a few deprecated keys; everything it shows is here too.
    assert set(theirs_all) <= set(ours_all)
    assert len(set(ours_all) - set(theirs_all)) < 50
    for key, value in theirs_all.items():
        if key.startswith("net.ipv4.conf.lo.") or key in ("kernel.ostype", "kernel.hostname"):
            assert ours_all[key] == value, key


def test_sysctl_interface_with_a_dot(link_dir, tmp_path):
    script = ('ip link add a.b type veth peer name c.d || exit 99\n'
              '"$K" net.ipv4.conf.a.b.forwarding; "$K" -w net.ipv4.conf.a.b.forwarding=1\n'
              'cat /proc/sys/net/ipv4/conf/a.b/forwarding; sysctl net.ipv4.conf.a/b.forwarding')
    r = in_ns(script, link_dir, tmp_path)
    if r.status == 99:
        pytest.skip("no veth in a network namespace")
    assert r.out.splitlines() == ["net.ipv4.conf.a.b.forwarding = 0", "net.ipv4.conf.a.b.forwarding = 1",
                                  "1", "net.ipv4.conf.a/b.forwarding = 1"]  # procps keeps the slash


@pytest.mark.parametrize("args, err", [
    (["no.such.key"], "sysctl: error: 'no.such.key' is an unknown key\n"),
    (["-e", "no.such.key"], ""),
    (["-w", "kernel.hostname"], "sysctl: error: 'kernel.hostname' must be of the form name=value\n"),
    (["-w", "kernel.hostname="], "sysctl: error: malformed setting 'kernel.hostname='\n"),
    (["-w", "=x"], "sysctl: error: malformed setting '=x'\n"),
    (["-w", "kernel.random.uuid=1"], "sysctl: error setting key 'kernel.random.uuid': Permission denied\n"),
    (["-w", "kernel=1"], "sysctl: error setting key 'kernel': Is a directory\n"),
])
def test_sysctl_errors(link_dir, tmp_path, args, err):
    r = run_process([*NS, link_dir / "sysctl", *args], cwd=tmp_path)
    assert (r.status, r.out, r.err) == (1, "", err)


def test_sysctl_p_applies_the_good_lines_and_fails(link_dir, tmp_path):
    (tmp_path / "conf").write_text("# comment\nkernel.hostname = fromfile\n\nbadline\n"
                                   "kernel.domainname=dom   # trailing\n")
    r = in_ns('"$K" -p conf; echo "status $?"; hostname; cat /proc/sys/kernel/domainname',
              link_dir, tmp_path)
    assert r.out == "kernel.hostname = fromfile\nkernel.domainname = dom\nstatus 1\nfromfile\ndom\n"
    assert r.err == "sysctl: error: malformed setting 'badline='\n"


def test_sysctl_keys_never_leave_proc_sys(link_dir, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    rel = "../.." + str(tmp_path)
    keys = [f"{rel}/victim", str(victim), f"{rel}/made", str(tmp_path / "made"), "..", "kernel/../../self/environ"]
    conf = "".join(f"{k} = 1\n" for k in keys)
    (tmp_path / "conf").write_text(conf)
    for args in [["-w", *[k + "=1" for k in keys]], keys, ["-p", "conf"]]:
        r = run_process([*NS, link_dir / "sysctl", *args], cwd=tmp_path)
        assert r.status == 1 and r.out == "", args
        assert r.err.count("is an unknown key") == len(keys), r.err
    assert victim.read_text() == "precious\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["conf", "victim"]
