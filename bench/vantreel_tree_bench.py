#!/usr/bin/python3
"""Benchmark of whole-tree work through vantreel against the bare source and bindfs.

The distribution's tar unpacks --files small files (in directories of 200) into
each contender, find -ls walks them and rm -r removes them; the contenders take
turns round by round and the min and median of --repeat rounds are printed with
the ratios vantreel/direct and vantreel/bindfs. bindfs runs with
attr_timeout=0 on several threads, as vantreel does (equal caching, equal
threading). --vantreel names another build of the daemon, to compare two.

Source (--source): "tmpfs" (default) or "vfatlike" (fakevfat -o quiet over a
tmpfs, where vantreel keeps modes and owners in records).

Usage, as root:
    /usr/bin/python3 bench/vantreel_tree_bench.py [--source tmpfs|vfatlike]
        [--files 20000] [--repeat 3] [--build-dir build] [--vantreel PATH]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vantreel_bench import REPO, run_bounded, start_fuse, undo_mounts  # noqa: E402

CONTENDERS = ("direct", "vantreel", "bindfs")


def make_archive(work, files):
    tree = os.path.join(work, "tree")
    for i in range(files):
        d = os.path.join(tree, f"d{i // 200:03d}")
        if i % 200 == 0:
            os.makedirs(d, mode=0o755)
        with open(os.path.join(d, f"f{i:05d}"), "wb") as f:
            f.write(b"small file %d\n" % i)
    archive = os.path.join(work, "tree.tar")
    subprocess.run(["tar", "-cf", archive, "-C", tree, "."], check=True)
    shutil.rmtree(tree)
    return archive


def timed(argv):
    t = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv)}: {proc.stderr.decode(errors='replace')[-500:]}")
    return time.perf_counter() - t


def one_round(top, archive, times):
    d = os.path.join(top, "t")
    os.mkdir(d)
    for name, argv in (("untar", ["tar", "-xf", archive, "-C", d]), ("find -ls", ["find", d, "-ls"]),
                       ("rm -r", ["rm", "-r", d])):
        times.setdefault(name, []).append(timed(argv))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default="tmpfs")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", REPO / "build"))
    ap.add_argument("--vantreel")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("vantreel_tree_bench: run as root (it mounts tmpfs and FUSE filesystems)")
    build = Path(args.build_dir).resolve()
    vantreel = Path(args.vantreel) if args.vantreel else build / "overlayfs" / "vantreel"
    fakevfat = build / "tests" / "overlayfs" / "fakevfat" / "fakevfat"
    if not shutil.which("bindfs"):
        sys.exit("vantreel_tree_bench: bindfs is not installed "
                 "(apt-get install --no-install-recommends bindfs)")
    work = tempfile.mkdtemp(prefix="vantreel-tree-bench-")
    undo = []
    try:
        archive = make_archive(work, args.files)
        tmpfs = os.path.join(work, "tmpfs")
        os.mkdir(tmpfs)
        if run_bounded(["mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", tmpfs]) != 0:
            sys.exit("vantreel_tree_bench: cannot mount a tmpfs")
        undo.append((tmpfs, None))
        source = tmpfs
        if args.source == "vfatlike":
            source = os.path.join(work, "vfat")
            os.mkdir(source)
            undo.append((source, start_fuse([str(fakevfat), tmpfs, source, "-f", "-oquiet"], source, "fakevfat")))
        elif args.source != "tmpfs":
            sys.exit(f"vantreel_tree_bench: unknown source {args.source!r}")
        tops = {"direct": os.path.join(source, "bench-direct")}
        os.mkdir(tops["direct"])
        for what, argv in (("vantreel", [str(vantreel), "-S", source]),
                           ("bindfs", ["bindfs", "--no-allow-other", "--multithreaded", source])):
            mnt = os.path.join(work, what)
            os.mkdir(mnt)
            argv = argv + [mnt] + (["--", "-f"] if what == "vantreel" else ["-f", "-o", "attr_timeout=0"])
            undo.append((mnt, start_fuse(argv, mnt, what)))
            tops[what] = os.path.join(mnt, f"bench-{what}")
            os.mkdir(tops[what])
        results = {w: {} for w in CONTENDERS}
        for _ in range(args.repeat):
            for w in CONTENDERS:
                one_round(tops[w], archive, results[w])
    finally:
        undo_mounts(undo, work)

    print(f"source: {args.source}; {args.files} files; {args.repeat} alternating rounds; daemon {vantreel}")
    for label, pick in (("min", min), ("median", statistics.median)):
        print(f"{label} of the rounds")
        print(f"{'phase':<10}" + "".join(f"{w + ' s':>14}" for w in CONTENDERS) + f"{'vt/direct':>11}{'vt/bindfs':>11}")
        for name in results["direct"]:
            t = {w: pick(results[w][name]) for w in CONTENDERS}
            print(f"{name:<10}" + "".join(f"{t[w]:>14.3f}" for w in CONTENDERS)
                  + f"{t['vantreel'] / t['direct']:>11.2f}{t['vantreel'] / t['bindfs']:>11.2f}")


if __name__ == "__main__":
    main()
