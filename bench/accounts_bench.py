#!/usr/bin/env python3
"""Account-tool benchmarks, in a private mount namespace whose /etc is a tmpfs copy holding
20,000 extra accounts (the machine's own files are never written):

  chpasswd -m of 100, 10,000 and 20,000 lines  against the distribution's chpasswd -c MD5
  chpasswd -e of 10,000 and 20,000 lines       against the distribution's chpasswd -e
  su USER -c true run by root                  against util-linux su

Usage: bench/accounts_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 5 rounds, at least 5)
Before timing, each chpasswd's new hashes are checked against the passwords, and each su must
run the command. The two sides take turns (bench/turns.py); prints min and median of each and
the ratio of the medians (korvane / peer). The peer su runs its PAM stack on top (said in its line).
"""
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402
ACCOUNTS = 20000


def setup_etc():
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kvbench", "/mnt"], check=True)
    subprocess.run(["cp", "-a", "/etc/.", "/mnt/"], check=True)
    subprocess.run(["mount", "--bind", "/mnt", "/etc"], check=True)
    subprocess.run(["umount", "-l", "/mnt"], check=True)
    with open("/etc/passwd", "a") as p, open("/etc/shadow", "a") as s, \
            open("/etc/group", "a") as g, open("/etc/gshadow", "a") as gs:
        for i in range(ACCOUNTS):
            name = f"bench{i:05}"
            p.write(f"{name}:x:{20000 + i}:{20000 + i}::/:/bin/sh\n")
            s.write(f"{name}:!:19000:0:99999:7:::\n")
            g.write(f"{name}:x:{20000 + i}:\n")
            gs.write(f"{name}:!::\n")


def once(argv, stdin):
    return turns.run(argv, data=stdin)


def check_hashes(title, passwords):
    """Every account chpasswd was given has a hash of its password now."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt  # only here: deprecated, and only this check needs it
    hashes = dict(line.split(":")[:2] for line in open("/etc/shadow"))
    for name, password in passwords:
        stored = hashes[name]
        if (password.startswith("$") and stored != password) or \
                (not password.startswith("$") and crypt.crypt(password, stored) != stored):
            sys.exit(f"{title}: the hash of {name} does not match its password; nothing timed")


def inside(korvane, runs):
    setup_etc()
    links = Path("/run/kvbench-links")
    links.mkdir(exist_ok=True)
    for name in ("chpasswd", "su"):
        (links / name).unlink(missing_ok=True)
        (links / name).symlink_to(korvane)
    def given(count, encrypted=False):
        """count accounts spread over the file, each with its own password (or given hash)."""
        step = ACCOUNTS // count
        return [(f"bench{i * step:05}", f"$1$s{i % 1000:03}$h{i}" if encrypted else f"pw{i}")
                for i in range(count)]

    rows = []
    for count in (100, 10000, 20000):
        rows.append((f"chpasswd -m, {count} lines", [str(links / "chpasswd"), "-m"],
                     ["/usr/sbin/chpasswd", "-c", "MD5"], given(count), ""))
    for count in (10000, 20000):
        rows.append((f"chpasswd -e, {count} lines", [str(links / "chpasswd"), "-e"],
                     ["/usr/sbin/chpasswd", "-e"], given(count, True), ""))
    rows.append(("su USER -c true", [str(links / "su"), "bench00001", "-c", "true"],
                 ["/usr/bin/su", "bench00001", "-c", "true"], [], "the peer runs its PAM stack too"))
    for title, ours, peer, passwords, note in rows:
        stdin = "".join(f"{name}:{password}\n" for name, password in passwords).encode()
        for argv in (ours, peer):
            once(argv, stdin)
            if stdin:
                check_hashes(title, passwords)
        results = turns.take_turns({"korvane": lambda: once(ours, stdin), "peer": lambda: once(peer, stdin)}, runs)
        turns.line(f"{title:28}", results, unit="ms", note=note)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], max(turns.MIN_ROUNDS, int(sys.argv[3])))
        return
    korvane = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve()
    runs = sys.argv[2] if len(sys.argv) > 2 else "5"
    if os.geteuid() != 0:
        sys.exit("needs root for a private mount namespace")
    # /run is made private too, for the links
    script = ("mount -t tmpfs kvrun /run && exec " +
              " ".join(["python3", str(Path(__file__).resolve()), "--inside", str(korvane), runs]))
    sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]).returncode)


if __name__ == "__main__":
    main()
