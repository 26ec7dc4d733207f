#!/usr/bin/env python3
"""blkid and mount against util-linux, one run each (the same input for both, turns taken):

- blkid over 200 read-only loop devices of five kinds (ext4, vfat, swap, jfs, iso9660), named on
  the command line, against `blkid -c /dev/null`;
- 500 bind mounts and then their 500 umounts, one command each, in a private mount namespace.

Usage: bench/volume_bench.py [KORVANE] (default build/korvane; needs root). Prints the times and
the ratios (korvane / util-linux). The loop devices it bound are detached, and those it made are
removed again.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOOP_CTL_REMOVE = 0x4C81


def make_images(top):
    tree = Path(top) / "tree"
    tree.mkdir()
    (tree / "file").write_text("x\n")
    images = []
    for kind, size, argv in (("ext4", 8 << 20, ["mkfs.ext4", "-q", "-F", "-L", "bext4"]),
                             ("vfat", 16 << 20, ["mkfs.vfat", "-F", "16", "-n", "BVFAT"]),
                             ("swap", 1 << 20, ["mkswap", "-L", "bswap"]),
                             ("jfs", 16 << 20, ["mkfs.jfs", "-q", "-L", "bjfs"])):
        path = Path(top) / f"{kind}.img"
        with open(path, "wb") as f:
            f.truncate(size)
        subprocess.run([*argv, path], check=True, capture_output=True)
        images.append(path)
    iso = Path(top) / "iso.img"
    subprocess.run(["genisoimage", "-quiet", "-V", "BISO", "-o", iso, tree], check=True)
    images.append(iso)
    return images


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def bench_blkid(korvane, top):
    existing = set(os.listdir("/dev"))
    devices = []
    try:
        for image in make_images(top):
            for _ in range(40):
                r = subprocess.run(["losetup", "-f", "--show", "-r", image], capture_output=True, text=True,
                                   check=True)
                devices.append(r.stdout.strip())
        # a first pass of each warms the page cache for both
        timed(["blkid", "-c", "/dev/null", *devices])
        timed([korvane, "blkid", *devices])
        ours = timed([korvane, "blkid", *devices])
        theirs = timed(["blkid", "-c", "/dev/null", *devices])
        print(f"blkid, 200 loop devices: korvane {ours:.4f}s util-linux {theirs:.4f}s ratio {ours / theirs:.2f}")
    finally:
        for dev in devices:
            subprocess.run(["losetup", "-d", dev], capture_output=True)
        made = [d for d in devices if Path(d).name not in existing]
        if made:
            control = os.open("/dev/loop-control", os.O_RDWR)
            try:
                for dev in made:
                    number = int(Path(dev).name[len("loop"):])
                    for _ in range(50):  # udev may still hold it a moment
                        try:
                            fcntl.ioctl(control, LOOP_CTL_REMOVE, number)
                            break
                        except OSError:
                            time.sleep(0.02)
            finally:
                os.close(control)


BIND_SCRIPT = """set -e
cd "$1"; mount="$2"; umount="$3"
mkdir -p src; for i in $(seq 500); do mkdir -p "d$i"; done
start=$(date +%s%N)
for i in $(seq 500); do $mount --bind src "d$i"; done
middle=$(date +%s%N)
for i in $(seq 500); do $umount "d$i"; done
end=$(date +%s%N)
echo $(( middle - start )) $(( end - middle ))
"""


def bench_binds(korvane, top):
    results = {}
    for name, mount, umount in (("korvane", f"{korvane} mount", f"{korvane} umount"),
                                ("util-linux", shutil.which("mount"), shutil.which("umount"))):
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", BIND_SCRIPT, "bench",
                            top, mount, umount], capture_output=True, text=True, check=True)
        results[name] = [int(x) / 1e9 for x in r.stdout.split()]
    for i, what in enumerate(("500 bind mounts", "500 umounts")):
        ours, theirs = results["korvane"][i], results["util-linux"][i]
        print(f"{what}: korvane {ours:.4f}s util-linux {theirs:.4f}s ratio {ours / theirs:.2f}")


def main():
    if os.geteuid() != 0:
        sys.exit("volume_bench: needs root (loop devices, mount namespaces)")
    korvane = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "korvane")
    top = tempfile.mkdtemp()
    try:
        bench_blkid(korvane, top)
        bench_binds(korvane, top)
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
