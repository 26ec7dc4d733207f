#!/usr/bin/env python3
"""ip benchmarks against iproute2's ip, each tool in a fresh network namespace of its own (the
machine's network is never touched):

  10,000 `ip route add` processes, one route each
  `ip route show` of 100,000 routes (loaded with iproute2's -batch), median of RUNS
  `ip route flush` of 10,000 routes, of a table of their own and of the main table chosen by
  gateway (beside the 10,000 added), each loaded afresh, median of RUNS

Usage: bench/ip_bench.py [KORVANE] [RUNS] [--flush-only]   (default build/korvane, 5 runs)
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
FLUSHED = 10000
FLUSH_KINDS = {
    "table": ("table 100", ["table", "100"]),
    "gateway": ("", ["via", "10.0.0.253"]),
}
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


def flushes(ip, runs, kind):
    where, args = FLUSH_KINDS[kind]
    gateway = "10.0.0.253" if kind == "gateway" else "10.0.0.254"
    batch = "".join(f"route add 10.{i // 65536 + 50}.{i // 256 % 256}.{i % 256}/32 via {gateway} {where}\n"
                    for i in range(FLUSHED)).encode()
    times = []
    for _ in range(runs):
        subprocess.run([PEER, "-batch", "-"], input=batch, check=True)
        start = time.perf_counter()
        r = subprocess.run([*ip, "route", "flush", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if r.returncode:
            sys.exit(f"{ip} route flush failed: {r.stderr.decode().strip()}")
        left = subprocess.run([PEER, "route", "show", *args], capture_output=True, check=True).stdout
        if left.strip():
            sys.exit(f"{ip} route flush left {len(left.splitlines())} routes")
    return statistics.median(times)


def inside(which, korvane, runs, flush_only):
    prepare()
    ip = [PEER]
    if which == "korvane":
        # The link lets the applet start under its own name, as installed.
        link = Path(tempfile.mkdtemp(prefix="kvbench-ip-")) / "ip"
        link.symlink_to(korvane)
        ip = [str(link)]
    try:
        added = 0.0 if flush_only else adds(ip)
        flushed = [flushes(ip, runs, kind) for kind in FLUSH_KINDS]
        if flush_only:
            print(added, 0.0, *flushed)
            return
        batch = "".join(f"route add 10.{i // 65536 + 200}.{i // 256 % 256}.{i % 256}/32 via 10.0.0.254\n"
                        for i in range(SHOWN)).encode()
        subprocess.run([PEER, "-batch", "-"], input=batch, check=True)
        shown = 0.0 if flush_only else shows(ip, runs)
    finally:
        if which == "korvane":
            link.unlink()
            link.parent.rmdir()
    print(added, shown, *flushed)


def fresh(which, korvane, runs, flush_only):
    out = subprocess.run(["unshare", "--net", sys.executable, str(Path(__file__).resolve()), "--inside", which,
                          korvane, str(runs), str(int(flush_only))], capture_output=True, check=True,
                         text=True).stdout.split()
    return [float(v) for v in out]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1")
        return
    flush_only = "--flush-only" in sys.argv
    sys.argv = [a for a in sys.argv if a != "--flush-only"]
    korvane = str(Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve())
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    ours_add, ours_show, *ours_flush = fresh("korvane", korvane, runs, flush_only)
    peer_add, peer_show, *peer_flush = fresh("iproute2", korvane, runs, flush_only)
    for kind, mine, theirs in zip(FLUSH_KINDS, ours_flush, peer_flush):
        print(f"route flush, {FLUSHED} routes ({kind:7})  korvane {mine:7.3f} s   iproute2 {theirs:7.3f} s   "
              f"ratio {mine / theirs:.2f}")
    if flush_only:
        return
    print(f"{ADDS} route add processes  korvane {ours_add:7.2f} s  ({ours_add / ADDS * 1000:.2f} ms each)   "
          f"iproute2 {peer_add:7.2f} s  ({peer_add / ADDS * 1000:.2f} ms each)   ratio {ours_add / peer_add:.2f}")
    print(f"route show, {SHOWN} routes    korvane {ours_show:7.3f} s   iproute2 {peer_show:7.3f} s   "
          f"ratio {ours_show / peer_show:.2f}")


if __name__ == "__main__":
    main()
