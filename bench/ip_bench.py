#!/usr/bin/env python3
"""ip benchmarks against iproute2's ip, each tool in a fresh network namespace of its own (the
machine's network is never touched):

  10,000 `ip route add` processes, one route each
  `ip route show` of 100,000 routes (loaded with iproute2's -batch), median of RUNS

Usage: bench/ip_bench.py [KORVANE] [RUNS]   (default build/korvane, 5 runs)
Prints each time and the ratio (korvane / iproute2).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
ADDS = 10000
SHOWN = 100000
PEER = "/usr/sbin/ip"


def prepare():
    for args in (["link", "set", "lo", "up"], ["link", "add", "kvb", "type", "bridge"],
                 ["addr", "add", "10.0.0.1/16", "dev", "kvb"], ["link", "set", "kvb", "up"]):
        subprocess.run([PEER, *args], check=True)


def route(i):
    return f"10.{100 + i // 256}.{i % 256}.0/24"


def adds(ip):
    start = time.perf_counter()
    for i in range(ADDS):
        r = subprocess.run([*ip, "route", "add", route(i), "via", "10.0.0.254"], stderr=subprocess.PIPE)
        if r.returncode:
            sys.exit(f"{ip} route add failed: {r.stderr.decode().strip()}")
    return time.perf_counter() - start


def shows(ip, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        r = subprocess.run([*ip, "route", "show"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if r.returncode:
            sys.exit(f"{ip} route show failed: {r.stderr.decode().strip()}")
        lines = r.stdout.count(b"\n")
        if lines < SHOWN:
            sys.exit(f"{ip} route show printed {lines} routes")
    return statistics.median(times)


def inside(which, korvane, runs):
    prepare()
    ip = [PEER]
    if which == "korvane":
        # The link lets the applet start under its own name, as installed.
        link = Path(tempfile.mkdtemp(prefix="kvbench-ip-")) / "ip"
        link.symlink_to(korvane)
        ip = [str(link)]
    try:
        added = adds(ip)
        batch = "".join(f"route add 10.{i // 65536 + 200}.{i // 256 % 256}.{i % 256}/32 via 10.0.0.254\n"
                        for i in range(SHOWN)).encode()
        subprocess.run([PEER, "-batch", "-"], input=batch, check=True)
        shown = shows(ip, runs)
    finally:
        if which == "korvane":
            link.unlink()
            link.parent.rmdir()
    print(f"{added} {shown}")


def fresh(which, korvane, runs):
    out = subprocess.run(["unshare", "--net", sys.executable, str(Path(__file__).resolve()), "--inside", which,
                          korvane, str(runs)], capture_output=True, check=True, text=True).stdout.split()
    return float(out[0]), float(out[1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    korvane = str(Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve())
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    ours_add, ours_show = fresh("korvane", korvane, runs)
    peer_add, peer_show = fresh("iproute2", korvane, runs)
    print(f"{ADDS} route add processes  korvane {ours_add:7.2f} s  ({ours_add / ADDS * 1000:.2f} ms each)   "
          f"iproute2 {peer_add:7.2f} s  ({peer_add / ADDS * 1000:.2f} ms each)   ratio {ours_add / peer_add:.2f}")
    print(f"route show, {SHOWN} routes    korvane {ours_show:7.3f} s   iproute2 {peer_show:7.3f} s   "
          f"ratio {ours_show / peer_show:.2f}")


if __name__ == "__main__":
    main()
