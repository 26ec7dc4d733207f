#!/usr/bin/env python3
"""wget benchmark: a 1 GiB file from lighttpd over the loopback of a network namespace of its own,
written to a file, by korvane wget and by GNU wget in turns on the same input.

Usage: bench/wget_bench.py [KORVANE] [RUNS]   (default build/korvane, 3 runs)
Prints the median time of each and the ratio (korvane / GNU wget)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SIZE = 1 << 30
PORT = 8090


def main():
    korvane = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "korvane").resolve()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    if os.environ.get("KV_WGET_BENCH_INSIDE") != "1":
        if not shutil.which("lighttpd"):
            sys.exit("lighttpd is not installed (scripts/deps)")
        env = dict(os.environ, KV_WGET_BENCH_INSIDE="1")
        sys.exit(subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", sys.executable,
                                 __file__, str(korvane), str(runs)], env=env).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = Path(tempfile.mkdtemp(prefix="kv-wget-bench-"))
    try:
        www = work / "www"
        www.mkdir()
        with open(www / "big", "wb") as f:
            block = bytes(range(256)) * 4096
            for _ in range(SIZE // len(block)):
                f.write(block)
        conf = work / "lighttpd.conf"
        conf.write_text(f'server.document-root = "{www}"\nserver.port = {PORT}\n'
                        f'server.bind = "127.0.0.1"\nserver.errorlog = "{work}/error.log"\n')
        server = subprocess.Popen(["lighttpd", "-D", "-f", str(conf)])
        try:
            time.sleep(0.5)
            url = f"http://127.0.0.1:{PORT}/big"
            out = work / "out"
            tools = {"korvane": [str(korvane), "wget", "-q", "-O", str(out), url],
                     "GNU wget": ["wget", "-q", "-O", str(out), url]}
            times = {name: [] for name in tools}
            for _ in range(runs):
                for name, argv in tools.items():
                    start = time.perf_counter()
                    subprocess.run(argv, check=True)
                    times[name].append(time.perf_counter() - start)
                    assert out.stat().st_size == SIZE, name
                    out.unlink()
            medians = {name: statistics.median(t) for name, t in times.items()}
            for name, m in medians.items():
                print(f"{name:10} {m:.3f} s")
            print(f"ratio {medians['korvane'] / medians['GNU wget']:.2f}")
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(work)


main()
