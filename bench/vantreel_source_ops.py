#!/usr/bin/python3
"""Requests that reach the VFAT-like source per file, through vantreel and bindfs.

The distribution's tar unpacks --files small files (in directories of 200), find -ls
walks them and rm -r removes them, each contender over its own fakevfat, which
logs every request it serves (-d); the requests of each phase are counted by
kind and divided by the number of files. Every request is a round trip through
the kernel to the source's daemon, so this is the cost a slow or busy source
multiplies. --vantreel names another build of the daemon, to compare two
(given twice, both are counted).

Usage, as root:
    /usr/bin/python3 bench/vantreel_source_ops.py [--files 1000] [--build-dir build]
        [--vantreel PATH]... [--phase untar|find|rm]...
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vantreel_bench import REPO, mounted, run_bounded, start_fuse, undo_mounts, unmount  # noqa: E402
from vantreel_tree_bench import make_archive  # noqa: E402

OPCODE = re.compile(rb"opcode: ([A-Z_0-9]+)")
PHASES = {"untar": lambda d, archive: ["tar", "-xf", archive, "-C", d],
          "find": lambda d, archive: ["find", d, "-ls"],
          "rm": lambda d, archive: ["rm", "-r", d]}


def start_logged_source(fakevfat, lower, mnt, log_path):
    log = open(log_path, "wb")
    proc = subprocess.Popen([str(fakevfat), lower, mnt, "-d", "-oquiet"], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log)
    log.close()
    deadline = time.monotonic() + 10
    while not mounted(mnt):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit(f"fakevfat did not mount on {mnt}")
        time.sleep(0.02)
    return proc


def count_since(log_path, offset):
    with open(log_path, "rb") as f:
        f.seek(offset)
        data = f.read()
    return collections.Counter(m.decode() for m in OPCODE.findall(data)), offset + len(data)


def one_contender(name, argv_of, work, archive, fakevfat, phases):
    base = os.path.join(work, name.replace("/", "_"))
    lower, source, view = (os.path.join(base, d) for d in ("lower", "source", "view"))
    for d in (lower, source, view):
        os.makedirs(d)
    undo = []
    try:
        if run_bounded(["mount", "-t", "tmpfs", "-o", "size=1g", "tmpfs", lower]) != 0:
            sys.exit("vantreel_source_ops: cannot mount a tmpfs")
        undo.append((lower, None))
        log_path = os.path.join(work, f"{name.replace('/', '_')}.log")
        undo.append((source, start_logged_source(fakevfat, lower, source, log_path)))
        undo.append((view, start_fuse(argv_of(source, view), view, name)))
        top = os.path.join(view, "t")
        os.mkdir(top)
        counts = {}
        _, offset = count_since(log_path, 0)
        for phase in PHASES:
            argv = PHASES[phase](top, archive)
            proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            if proc.returncode != 0:
                sys.exit(f"{name}: {' '.join(argv)}: {proc.stderr.decode(errors='replace')[-300:]}")
            # The source logs a request before it answers: whatever the phase caused is in.
            counts[phase], offset = count_since(log_path, offset)
        return {p: c for p, c in counts.items() if p in phases}
    finally:
        for mnt, proc in reversed(undo):
            unmount(mnt, proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", REPO / "build"))
    ap.add_argument("--vantreel", action="append")
    ap.add_argument("--phase", action="append", choices=list(PHASES))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("vantreel_source_ops: run as root (it mounts tmpfs and FUSE filesystems)")
    build = Path(args.build_dir).resolve()
    daemons = [Path(v) for v in args.vantreel] if args.vantreel else [build / "overlayfs" / "vantreel"]
    fakevfat = build / "tests" / "overlayfs" / "fakevfat" / "fakevfat"
    if not shutil.which("bindfs"):
        sys.exit("vantreel_source_ops: bindfs is not installed "
                 "(apt-get install --no-install-recommends bindfs)")
    phases = args.phase or list(PHASES)
    contenders = [(f"vantreel:{d}", lambda s, v, d=d: [str(d), "-S", s, v, "--", "-f"]) for d in daemons]
    contenders.append(("bindfs", lambda s, v: ["bindfs", "--no-allow-other", "--multithreaded", s, v, "-f",
                                               "-o", "attr_timeout=0"]))
    work = tempfile.mkdtemp(prefix="vantreel-source-ops-")
    try:
        archive = make_archive(work, args.files)
        results = [(name, one_contender(name, argv_of, work, archive, fakevfat, phases))
                   for name, argv_of in contenders]
    finally:
        undo_mounts([], work)
    print(f"{args.files} files; source requests per file")
    for phase in phases:
        kinds = sorted({k for _, counts in results for k in counts[phase]},
                       key=lambda k: -max(c[phase][k] for _, c in results))
        print(f"{phase}")
        print(f"  {'request':<12}" + "".join(f"{'#' + str(i + 1):>14}" for i in range(len(results))))
        for k in kinds + ["total"]:
            row = [sum(c[phase].values()) if k == "total" else c[phase][k] for _, c in results]
            print(f"  {k:<12}" + "".join(f"{v / args.files:>14.2f}" for v in row))
    for i, (name, _) in enumerate(results):
        print(f"#{i + 1}: {name}")


if __name__ == "__main__":
    main()
