#!/usr/bin/env python3
"""Account-tool benchmarks, in a private mount namespace whose /etc is a tmpfs copy holding
1000 extra accounts (the machine's own files are never written):

  chpasswd -m of 100 lines     against the distribution's chpasswd -c MD5 on the same files
  su USER -c true run by root  against util-linux su

Usage: bench/accounts_bench.py [KORVANE] [RUNS]   (default build/korvane, 30 runs)
Prints the median time of each and the ratio (korvane / peer).
"""
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ACCOUNTS = 1000
LINES = 100


def setup_etc():
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kvbench", "/mnt"], check=True)
    subprocess.run(["cp", "-a", "/etc/.", "/mnt/"], check=True)
    subprocess.run(["mount", "--bind", "/mnt", "/etc"], check=True)
    subprocess.run(["umount", "-l", "/mnt"], check=True)
    with open("/etc/passwd", "a") as p, open("/etc/shadow", "a") as s, \
            open("/etc/group", "a") as g, open("/etc/gshadow", "a") as gs:
        for i in range(ACCOUNTS):
            name = f"bench{i:04}"
            p.write(f"{name}:x:{20000 + i}:{20000 + i}::/:/bin/sh\n")
            s.write(f"{name}:!:19000:0:99999:7:::\n")
            g.write(f"{name}:x:{20000 + i}:\n")
            gs.write(f"{name}:!::\n")


def median_seconds(argv, stdin=b"", runs=30):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run(argv, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if r.returncode:
            sys.exit(f"{argv[0]} failed: {r.stderr.decode().strip()}")
    return statistics.median(times)


def inside(korvane, runs):
    setup_etc()
    links = Path("/run/kvbench-links")
    links.mkdir(exist_ok=True)
    for name in ("chpasswd", "su"):
        (links / name).unlink(missing_ok=True)
        (links / name).symlink_to(korvane)
    lines = "".join(f"bench{i * 7:04}:pw{i}\n" for i in range(LINES)).encode()
    rows = [
        ("chpasswd -m, 100 lines", [str(links / "chpasswd"), "-m"],
         ["/usr/sbin/chpasswd", "-c", "MD5"], lines),
        ("su USER -c true", [str(links / "su"), "bench0001", "-c", "true"],
         ["/usr/bin/su", "bench0001", "-c", "true"], b""),
    ]
    for title, ours, peer, stdin in rows:
        a = median_seconds(ours, stdin, runs)
        b = median_seconds(peer, stdin, runs)
        print(f"{title:24} korvane {a * 1000:7.2f} ms   peer {b * 1000:7.2f} ms   ratio {a / b:.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], int(sys.argv[3]))
        return
    korvane = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve()
    runs = sys.argv[2] if len(sys.argv) > 2 else "30"
    if os.geteuid() != 0:
        sys.exit("needs root for a private mount namespace")
    # /run is made private too, for the links
    script = ("mount -t tmpfs kvrun /run && exec " +
              " ".join(["python3", str(Path(__file__).resolve()), "--inside", str(korvane), runs]))
    sys.exit(subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script]).returncode)


if __name__ == "__main__":
    main()
