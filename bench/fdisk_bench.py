#!/usr/bin/env python3
"""fdisk -l over 200 images in one process against util-linux fdisk -l on the same images:
100 DOS images with an extended partition and four logicals, 100 GPT images with three
partitions (sparse files of 64 MiB, made by sfdisk and sgdisk).

Usage: bench/fdisk_bench.py [ROUNDS] [KORVANE] (default 7 rounds, build/korvane). Both sides
list in sectors; the partitions both report (image, number, start, end) are compared before
anything is timed. Prints each side's min and median and the ratio of the medians.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import turns  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent


def make_images(top):
    images = []
    for i in range(100):
        path = Path(top) / f"dos{i:03d}.img"
        with open(path, "wb") as f:
            f.truncate(64 << 20)
        script = ("label: dos\nstart=2048,size=8192,type=83\nstart=10240,size=120832,type=5\n" +
                  "".join(f"start={12288 + k * 12288},size=8192,type=83\n" for k in range(4)))
        subprocess.run(["sfdisk", "-q", path], input=script.encode(), check=True)
        images.append(path)
    for i in range(100):
        path = Path(top) / f"gpt{i:03d}.img"
        with open(path, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run(["sgdisk", "-n1:2048:+8M", "-n2:0:+8M", "-n3:0:+8M", path], check=True,
                       capture_output=True)
        images.append(path)
    return images


def ours(text):
    rows = set()
    disk = None
    for line in text.splitlines():
        d = re.match(r"^Disk (\S+): \d+(?:\.\d+)? (?:MB|GB|sectors)", line)
        if d:
            disk = d[1]
        m = re.match(r"^(\S+?)(\d+)\s+\*?\s*(\d+)\s+(\d+)\s+\d+\+?\s+[0-9a-f]+ ", line)
        if m and disk and m[1].startswith(disk):
            rows.add((disk, int(m[2]), int(m[3]), int(m[4])))
        m = re.match(r"^\s+(\d+)\s+(\d+)\s+(\d+)\s+\S+\s+0700 ", line)
        if m and disk:
            rows.add((disk, int(m[1]), int(m[2]), int(m[3])))
    return rows


def theirs(text):
    rows = set()
    for line in text.splitlines():
        m = re.match(r"^(\S+\.img)(\d+)\s+\*?\s*(\d+)\s+(\d+)\s+\d+ ", line)
        if m:
            rows.add((m[1], int(m[2]), int(m[3]), int(m[4])))
    return rows


def main():
    rounds = turns.rounds_from(sys.argv, 7)
    korvane = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build" / "korvane"
    with tempfile.TemporaryDirectory() as top:
        images = make_images(top)
        mine = [korvane, "fdisk", "-lu", *images]
        peer = ["fdisk", "-l", *images]
        a = ours(turns.output(mine).decode())
        b = theirs(turns.output(peer).decode())
        if a != b or len(a) != 100 * 6 + 100 * 3:
            sys.exit(f"the listings differ: {len(a)} and {len(b)} partitions; nothing timed")
        results = turns.take_turns({"korvane": lambda: turns.run(mine),
                                    "util-linux": lambda: turns.run(peer)}, rounds)
        turns.line("fdisk -l, 200 images", results, unit="ms")


if __name__ == "__main__":
    main()
