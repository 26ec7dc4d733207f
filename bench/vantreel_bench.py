#!/usr/bin/python3
"""Benchmark of the vantreel overlay daemon against the bare source and bindfs.

The same workload runs over one source filesystem, directly and through each view:
  direct    on the source directory itself,
  vantreel  through a vantreel mount over it (build/overlayfs/vantreel),
  bindfs    through the distribution's bindfs over it (a plain FUSE pass-through,
            so vantreel/bindfs shows the cost of vantreel's own work), once with
            its default caching and once with -o attr_timeout=0, vantreel's own
            setting, so that the second ratio compares equal kernel caching.
vantreel also runs on one thread (-1), bindfs also on several
(--multithreaded): the ratios vt/at0-mt and vt-1/at0 compare equal caching and
equal threading. Phases: create (small files with a little data), stat, chmod and unlink of
--files files, then a sequential write and a sequential read of one --mib MiB
file in 1 MiB pieces. Each phase is timed --repeat times, the contenders taking
turns round by round; the min and the median of the rounds are printed, each
with the ratios vantreel/direct, vantreel/bindfs, vt/at0-mt and vt-1/at0.

Source (--source): "tmpfs" (default; a fresh tmpfs, so the FUSE cost is not
hidden behind a disk), "vfatlike" (fakevfat -o quiet over a tmpfs: vantreel
must keep modes in metadata records, its real use) or "dir:PATH" (an existing
directory).

Usage, as root (it mounts and unmounts by itself):
    /usr/bin/python3 bench/vantreel_bench.py [--source tmpfs|vfatlike|dir:PATH]
        [--files 2000] [--mib 256] [--repeat 7] [--build-dir build]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CHUNK = 1 << 20
# vantreel-1: one thread (-1). bindfs serves on one thread unless told
# otherwise; bindfs-at0: with vantreel's attr_timeout=0; bindfs-at0-mt: that,
# on several threads as vantreel does by default.
VIEWS = ("vantreel", "vantreel-1", "bindfs", "bindfs-at0", "bindfs-at0-mt")
# (label, vantreel contender, bindfs contender): equal caching, equal threads.
RATIOS = (("vt/bindfs", "vantreel", "bindfs"), ("vt/at0-mt", "vantreel", "bindfs-at0-mt"),
          ("vt-1/at0", "vantreel-1", "bindfs-at0"))


def mounted(path):
    target = os.path.abspath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == target for line in f)


def run_bounded(argv, timeout=10):
    try:
        return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=timeout).returncode
    except (subprocess.TimeoutExpired, OSError):
        return None


def unmount(path, proc=None):
    for argv in (["fusermount", "-u", path], ["umount", path], ["umount", "-l", path]):
        if not mounted(path):
            break
        run_bounded(argv)
    if proc is not None and proc.poll() is None:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=5)


def start_fuse(argv, mnt, what):
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not mounted(mnt):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            err = proc.stderr.read().decode(errors="replace")
            sys.exit(f"{what} did not mount on {mnt}: {err}")
        time.sleep(0.02)
    return proc


def undo_mounts(undo, work):
    """Takes down the (mount point, process) pairs newest first; the work
    directory goes only when nothing is left mounted in it."""
    for mnt, proc in reversed(undo):
        unmount(mnt, proc)
    if not any(mounted(m) for m, _ in undo):
        shutil.rmtree(work, ignore_errors=True)


# --- the workload ---------------------------------------------------------

def phase_create(d, n):
    for i in range(n):
        fd = os.open(f"{d}/f{i}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"small file %d\n" % i)
        os.close(fd)


def phase_stat(d, n):
    for i in range(n):
        os.stat(f"{d}/f{i}")


def phase_chmod(d, n):
    for i in range(n):
        os.chmod(f"{d}/f{i}", 0o600 if i % 2 else 0o755)


def phase_unlink(d, n):
    for i in range(n):
        os.unlink(f"{d}/f{i}")


BIG = os.urandom(CHUNK)


def phase_write(d, mib):
    buf = BIG
    fd = os.open(f"{d}/big", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for _ in range(mib):
        os.write(fd, buf)
    os.close(fd)


def phase_read(d, mib):
    fd = os.open(f"{d}/big", os.O_RDONLY)
    total = 0
    while True:
        got = os.read(fd, CHUNK)
        if not got:
            break
        at = total % CHUNK
        expected = BIG[at:at + len(got)]
        if got != expected + BIG[:len(got) - len(expected)]:
            sys.exit(f"{d}/big does not read back what was written")
        total += len(got)
    os.close(fd)
    if total != mib * CHUNK:
        sys.exit(f"read {total} bytes of {mib * CHUNK} in {d}")


PHASES = [("create", phase_create, "files"), ("stat", phase_stat, "files"),
          ("chmod", phase_chmod, "files"), ("unlink", phase_unlink, "files"),
          ("write", phase_write, "mib"), ("read", phase_read, "mib")]


def run_workload(top, r, args, times):
    """One round of every phase in top; adds each phase's time to its list."""
    d = os.path.join(top, f"run{r}")
    os.mkdir(d)
    for name, fn, size in PHASES:
        t = time.perf_counter()
        fn(d, getattr(args, size))
        times.setdefault(name, []).append(time.perf_counter() - t)
    os.unlink(f"{d}/big")
    os.rmdir(d)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", default="tmpfs")
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--build-dir", default=os.environ.get("KORVANE_BUILD_DIR", REPO / "build"))
    args = ap.parse_args()
    args.repeat = max(5, args.repeat)
    if os.geteuid() != 0:
        sys.exit("vantreel_bench: run as root (it mounts tmpfs and FUSE filesystems)")
    build = Path(args.build_dir).resolve()
    vantreel = build / "overlayfs" / "vantreel"
    fakevfat = build / "tests" / "overlayfs" / "fakevfat" / "fakevfat"
    if not vantreel.exists():
        sys.exit(f"vantreel_bench: {vantreel} is not built")
    if not shutil.which("bindfs"):
        sys.exit("vantreel_bench: bindfs is not installed "
                 "(apt-get install --no-install-recommends bindfs)")

    work = tempfile.mkdtemp(prefix="vantreel-bench-")
    undo = []  # (mount point, process), undone newest first
    try:
        if args.source.startswith("dir:"):
            source = os.path.abspath(args.source[4:])
        else:
            tmpfs = os.path.join(work, "tmpfs")
            os.mkdir(tmpfs)
            size = 4 * args.mib + 512
            if run_bounded(["mount", "-t", "tmpfs", "-o", f"size={size}m", "tmpfs", tmpfs]) != 0:
                sys.exit("vantreel_bench: cannot mount a tmpfs")
            undo.append((tmpfs, None))
            source = tmpfs
            if args.source == "vfatlike":
                if not fakevfat.exists():
                    sys.exit(f"vantreel_bench: {fakevfat} is not built")
                backing, source = source, os.path.join(work, "vfat")
                os.mkdir(source)
                # quiet: chmod on the bare source succeeds without effect instead
                # of EPERM, so the direct run can do the same phases.
                undo.append((source, start_fuse([str(fakevfat), backing, source, "-f", "-oquiet"],
                                                source, "fakevfat")))
            elif args.source != "tmpfs":
                sys.exit(f"vantreel_bench: unknown source {args.source!r}")
        views = {}
        for what in VIEWS:
            mnt = os.path.join(work, what)
            os.mkdir(mnt)
            # vantreel hands what follows "--" to libfuse.
            if what.startswith("vantreel"):
                argv = [str(vantreel)] + (["-1"] if what == "vantreel-1" else [])
                argv += ["-S", source, mnt, "--", "-f"]
            else:
                argv = ["bindfs", "--no-allow-other", source, mnt, "-f"]
                if what != "bindfs":
                    argv += ["-o", "attr_timeout=0"]
                if what == "bindfs-at0-mt":
                    argv += ["--multithreaded"]
            undo.append((mnt, start_fuse(argv, mnt, what)))
            views[what] = mnt

        # Rounds take turns, so a machine whose load changes meanwhile weighs
        # on every contender alike.
        tops = [("direct", source)] + [(v, views[v]) for v in VIEWS]
        results = {what: {} for what, _ in tops}
        for what, top in tops:
            os.mkdir(os.path.join(top, f"bench-{what}"))
        for r in range(args.repeat):
            for what, top in tops:
                run_workload(os.path.join(top, f"bench-{what}"), r, args, results[what])
        for what, top in tops:
            os.rmdir(os.path.join(top, f"bench-{what}"))
    finally:
        undo_mounts(undo, work)

    print(f"source: {args.source}; {args.files} files, {args.mib} MiB, {args.repeat} alternating rounds")
    runs = ["direct"] + list(VIEWS)
    for label, pick in (("min", min), ("median", statistics.median)):
        print(f"{label} of the rounds")
        print(f"{'phase':<8}" + "".join(f"{w + ' s':>17}" for w in runs)
              + f"{'vt/direct':>11}" + "".join(f"{r[0]:>11}" for r in RATIOS))
        for name, _, size in PHASES:
            t = {w: pick(results[w][name]) for w in runs}
            print(f"{name:<8}" + "".join(f"{t[w]:>17.3f}" for w in runs)
                  + f"{t['vantreel'] / t['direct']:>11.2f}"
                  + "".join(f"{t[a] / t[b]:>11.2f}" for _, a, b in RATIOS))
    for name in ("write", "read"):
        print(f"{name} MiB/s (min): "
              + ", ".join(f"{w} {args.mib / min(results[w][name]):.0f}" for w in runs))

if __name__ == "__main__":
    main()
