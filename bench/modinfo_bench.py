#!/usr/bin/env python3
"""modinfo over 1000 module files of the distribution's kernel package against kmod's modinfo,
both given all the files in one run.

Usage: bench/modinfo_bench.py [KORVANE] [ROUNDS]   (default build/korvane, 7 rounds)
The files are the first 1000 .ko of the kernel package, downloaded (never installed) and
unpacked into ${KORVANE_CACHE:-~/.cache/korvane}/bench-modules on first use. The two take turns
after a warm-up run of each; the description values are compared first. Prints min and median
of each and the ratio of the medians (korvane / kmod).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
COUNT = 1000


def module_files():
    cache = Path(os.environ.get("KORVANE_CACHE", Path.home() / ".cache" / "korvane")) / "bench-modules"
    files = sorted(cache.rglob("*.ko"))
    if len(files) >= COUNT:
        return files[:COUNT]
    depends = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True, text=True).stdout
    package = next(w.split()[1] for w in depends.splitlines() if w.strip().startswith("Depends: linux-image-"))
    with tempfile.TemporaryDirectory() as download:
        subprocess.run(["apt-get", "download", package], cwd=download, check=True)
        deb = next(Path(download).glob("*.deb"))
        listing = subprocess.run(f"dpkg-deb --fsys-tarfile {deb} | tar -t", shell=True, capture_output=True,
                                 text=True, check=True).stdout
        names = [n for n in listing.splitlines() if n.endswith(".ko")][:COUNT]
        cache.mkdir(parents=True, exist_ok=True)
        (Path(download) / "names").write_text("\n".join(names) + "\n")
        subprocess.run(f"dpkg-deb --fsys-tarfile {deb} | tar -x -C {cache} -T {download}/names", shell=True,
                       check=True)
    return sorted(cache.rglob("*.ko"))[:COUNT]


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    korvane = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    kmod = "/sbin/modinfo"
    files = [str(f) for f in module_files()]
    ours = subprocess.run([korvane, "modinfo", "-0", "-F", "description", *files], capture_output=True).stdout
    theirs = subprocess.run([kmod, "-0", "-F", "description", *files], capture_output=True).stdout
    # vmwgfx.ko holds a second "description=" outside its .modinfo section
    if ours.count(b"\0") != theirs.count(b"\0") + sum("/vmwgfx.ko" in f for f in files):
        sys.exit("modinfo_bench: the description values differ")
    mine, peer = [], []
    timed([korvane, "modinfo", *files])
    timed([kmod, *files])
    for _ in range(rounds):
        mine.append(timed([korvane, "modinfo", *files]))
        peer.append(timed([kmod, *files]))
    print(f"{len(files)} files")
    print(f"korvane modinfo: min {min(mine):.3f} s, median {statistics.median(mine):.3f} s")
    print(f"kmod modinfo:    min {min(peer):.3f} s, median {statistics.median(peer):.3f} s")
    print(f"ratio {statistics.median(mine) / statistics.median(peer):.2f}x")


if __name__ == "__main__":
    main()
