#!/usr/bin/env python3
"""wget against GNU wget on one download: a 1 GiB file from a sendfile server of this script's own
on loopback, in a network namespace of the benchmark's own.

Usage: bench/wget_bench.py [KORVANE] [RUNS] [MIB]   (default build/korvane, 5 runs, 1024 MiB)
The two take turns; prints each median time and peak memory, and the ratios (korvane / GNU wget).
The meter is on (standard error to a file), as a user sees it.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

SERVER = """
import os, socket, sys
path = sys.argv[1]
size = os.path.getsize(path)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080)); s.listen(16)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    data = b""
    while b"\\r\\n\\r\\n" not in data:
        chunk = c.recv(4096)
        if not chunk:
            break
        data += chunk
    c.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\nConnection: close\\r\\n\\r\\n" % size)
    with open(path, "rb") as f:
        sent = 0
        while sent < size:
            sent += os.sendfile(c.fileno(), f.fileno(), sent, size - sent)
    c.close()
"""


def main():
    korvane = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    if os.geteuid() != 0 or not shutil.which("unshare") or not Path("/usr/bin/time").exists():
        sys.exit("needs root, unshare (a network namespace of its own) and GNU time")
    if "KV_BENCH_INSIDE" not in os.environ:
        env = dict(os.environ, KV_BENCH_INSIDE="1")
        sys.exit(subprocess.call(["unshare", "--net", sys.executable, __file__, str(korvane), str(runs), str(mib)],
                                 env=env))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="kvwget-") as tmp:
        tmp = Path(tmp)
        data = tmp / "big.bin"
        with open(data, "wb") as f:
            block = bytes((i * 7) & 255 for i in range(1 << 20))
            for _ in range(mib):
                f.write(block)
        (tmp / "server.py").write_text(SERVER)
        server = subprocess.Popen([sys.executable, tmp / "server.py", data], stdout=subprocess.PIPE)
        assert server.stdout.readline() == b"ready\n"
        tools = {"korvane": [korvane, "wget"], "GNU wget": ["/usr/bin/wget"]}
        times = {name: [] for name in tools}
        peaks = {name: [] for name in tools}
        try:
            for _ in range(runs):
                for name, argv in tools.items():
                    out = tmp / "out.bin"
                    # GNU time forks the tool itself: a child of this Python would count its size.
                    with open(tmp / "meter.txt", "wb") as err:
                        started = time.monotonic()
                        status = subprocess.call(["/usr/bin/time", "-o", tmp / "rss", "-f", "%M", *argv, "-O", out,
                                                  "http://127.0.0.1:8080/big.bin"], stderr=err)
                        times[name].append(time.monotonic() - started)
                    assert status == 0, f"{name} failed"
                    assert out.stat().st_size == mib << 20
                    peaks[name].append(int((tmp / "rss").read_text().split()[-1]))
                    out.unlink()
        finally:
            server.kill()
    for name in tools:
        print(f"{name:9s} median {statistics.median(times[name]):.3f} s, peak {max(peaks[name])} KiB")
    t = statistics.median(times["korvane"]) / statistics.median(times["GNU wget"])
    m = max(peaks["korvane"]) / max(peaks["GNU wget"])
    print(f"ratio time {t:.2f}, memory {m:.2f} ({mib} MiB, {runs} runs)")


main()
