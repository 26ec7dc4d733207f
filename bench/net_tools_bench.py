#!/usr/bin/env python3
"""netstat, route and ifconfig against net-tools on one state, in a network namespace of the
benchmark's own (the machine's network is never touched):

  `netstat -tan` over 20,000 TCP sockets (held by two processes: the hard descriptor limit)
  `route -n` over 10,000 routes
  `ifconfig -a` over 1,000 interfaces (bridges)

Usage: bench/net_tools_bench.py [KORVANE] [RUNS]   (default build/korvane, 7 runs)
The two tools take turns on the same state; prints each median and the ratio (korvane / net-tools).
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ROUTES = 10000
LINKS = 1000
PAIRS_PER_HOLDER = 5000  # two sockets a pair, two holders: 20,000 sockets

HOLDER = """
import resource, socket, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port = int(sys.argv[1])
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", port)); l.listen(4096)
keep = []
for _ in range(int(sys.argv[2])):
    keep.append(socket.create_connection(("127.0.0.1", port)))
    keep.append(l.accept()[0])
print("ready", flush=True)
sys.stdin.read()
"""


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def prepare():
    run(["ip", "link", "set", "lo", "up"])
    links = "".join(f"link add kvbr{i} type bridge\n" for i in range(LINKS))
    run(["ip", "-batch", "-"], input=links.encode())
    run(["ip", "addr", "add", "10.0.0.1/16", "dev", "kvbr0"])
    run(["ip", "link", "set", "kvbr0", "up"])
    routes = "".join(f"route add 10.{100 + i // 256}.{i % 256}.0/24 via 10.0.0.254\n" for i in range(ROUTES))
    run(["ip", "-batch", "-"], input=routes.encode())
    holders = []
    for n in range(2):
        p = subprocess.Popen([sys.executable, "-c", HOLDER, str(4000 + n), str(PAIRS_PER_HOLDER)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if p.stdout.readline() != b"ready\n":
            sys.exit("a socket holder failed")
        holders.append(p)
    return holders


def timed(argv, min_lines):
    start = time.perf_counter()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    lines = r.stdout.count(b"\n")
    if r.returncode or lines < min_lines:
        sys.exit(f"{argv}: status {r.returncode}, {lines} lines: {r.stderr.decode().strip()}")
    return took


def inside(korvane, runs):
    holders = prepare()
    links = Path(tempfile.mkdtemp(prefix="kvbench-net-"))
    try:
        cases = []
        for name, args, peer, lines in (("netstat", ["-tan"], "/usr/bin/netstat", 2 * PAIRS_PER_HOLDER * 2),
                                        ("route", ["-n"], "/usr/sbin/route", ROUTES),
                                        ("ifconfig", ["-a"], "/usr/sbin/ifconfig", LINKS * 4)):
            # the link lets the applet start under its own name, as installed
            (links / name).symlink_to(korvane)
            ours, theirs = [], []
            for _ in range(runs):
                ours.append(timed([str(links / name), *args], lines))
                theirs.append(timed([peer, *args], lines))
            cases.append((f"{name} {' '.join(args)}", statistics.median(ours), statistics.median(theirs)))
        for label, ours, theirs in cases:
            print(f"{label:14} korvane {ours * 1000:8.1f} ms   net-tools {theirs * 1000:8.1f} ms   "
                  f"ratio {ours / theirs:.2f}")
    finally:
        for p in holders:
            p.stdin.close()
            p.wait()
        for f in links.iterdir():
            f.unlink()
        links.rmdir()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], int(sys.argv[3]))
        return
    korvane = str(Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve())
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < PAIRS_PER_HOLDER * 2 + 16:
        sys.exit("the hard descriptor limit is too low for the socket holders")
    subprocess.run(["unshare", "--net", sys.executable, str(Path(__file__).resolve()), "--inside", korvane,
                    str(runs)], check=True)


if __name__ == "__main__":
    main()
