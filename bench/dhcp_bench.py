#!/usr/bin/env python3
"""Start to lease: vexnac against ISC dhclient, over a veth pair into a network namespace where
dnsmasq (--no-ping) serves one address (the machine's network is never touched):

  vexnac -f -q -s /bin/true            exits once the lease is bound
  dhclient -1 -sf /bin/true            returns once the lease is bound (its daemon is then ended)

Usage: bench/dhcp_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 20 rounds, at least 5)
dhclient gets an empty lease file every run, so that both sides go through DISCOVER, OFFER,
REQUEST and ACK. Before timing each side must show the lease (vexnac's "Lease of" line,
dhclient's lease file). The sides take turns (bench/turns.py); prints min and median of each and
the ratio of the medians (korvane / dhclient).
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))
import turns  # noqa: E402

ADDRESS = "10.78.0.50"


def inside(korvane, rounds):
    tmp = Path(tempfile.mkdtemp(prefix="kvdhcp"))
    holder = subprocess.Popen(["unshare", "--net", "sleep", "3600"])
    server = ["nsenter", f"--target={holder.pid}", "--net", "--"]
    dnsmasq = None
    try:
        time.sleep(0.2)
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "link", "add", "kvc", "type", "veth", "peer", "name", "kvs"], check=True)
        subprocess.run(["ip", "link", "set", "kvs", "netns", str(holder.pid)], check=True)
        subprocess.run([*server, "ip", "addr", "add", "10.78.0.1/24", "dev", "kvs"], check=True)
        subprocess.run([*server, "ip", "link", "set", "kvs", "up"], check=True)
        subprocess.run(["ip", "link", "set", "kvc", "up"], check=True)
        dnsmasq = subprocess.Popen([*server, "dnsmasq", "--conf-file=/dev/null", "--port=0", "--no-resolv",
                                    "--no-hosts", "--user=root", "--keep-in-foreground", "--interface=kvs",
                                    "--bind-interfaces", "--no-ping",
                                    f"--dhcp-range={ADDRESS},{ADDRESS},255.255.255.0,1h",
                                    f"--dhcp-leasefile={tmp / 'dnsmasq.leases'}", f"--pid-file={tmp / 'dnsmasq.pid'}"])
        time.sleep(0.5)
        vexnac = [korvane, "vexnac", "-i", "kvc", "-f", "-q", "-s", "/bin/true"]
        leases, pidfile = tmp / "dhclient.leases", tmp / "dhclient.pid"
        dhclient = ["dhclient", "-1", "-sf", "/bin/true", "-lf", leases, "-pf", pidfile, "kvc"]

        def end_dhclient():
            # The daemon may write its pid file a moment after its parent has returned.
            deadline = time.monotonic() + 10
            while not pidfile.exists() or not pidfile.read_text().strip():
                if time.monotonic() > deadline:
                    sys.exit("dhclient left no pid file")
                time.sleep(0.01)
            try:
                os.kill(int(pidfile.read_text()), signal.SIGTERM)
            except ProcessLookupError:
                pass
            pidfile.unlink()

        def run_vexnac():
            return turns.run(vexnac)

        def run_dhclient():
            leases.write_text("")
            seconds = turns.run(dhclient)
            end_dhclient()
            return seconds

        out = subprocess.run(vexnac, capture_output=True, text=True, timeout=60)
        if out.returncode or f"Lease of {ADDRESS} obtained" not in out.stdout + out.stderr:
            sys.exit(f"vexnac got no lease: {out.stdout}{out.stderr}")
        leases.write_text("")
        subprocess.run(dhclient, check=True, timeout=60)
        end_dhclient()
        if f"fixed-address {ADDRESS};" not in leases.read_text():
            sys.exit("dhclient got no lease; nothing timed")
        results = turns.take_turns({"vexnac": run_vexnac, "dhclient": run_dhclient}, rounds)
        turns.line("start to lease", results, unit="ms")
    finally:
        if dnsmasq:
            dnsmasq.terminate()
            dnsmasq.wait()
        holder.kill()
        holder.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    korvane = str(Path(sys.argv[1]).resolve()) if len(sys.argv) > 1 and not sys.argv[1].isdigit() \
        else str(ROOT / "build" / "korvane")
    rounds = turns.rounds_from(sys.argv, 20, 2 if len(sys.argv) > 1 and not sys.argv[1].isdigit() else 1)
    if os.environ.get("KV_DHCP_BENCH_INSIDE"):
        return inside(korvane, rounds)
    for tool in ("dnsmasq", "dhclient", "unshare", "nsenter", "ip"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/deps)")
    env = dict(os.environ, KV_DHCP_BENCH_INSIDE="1")
    sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                             __file__, korvane, str(rounds)], env=env).returncode)


if __name__ == "__main__":
    main()
