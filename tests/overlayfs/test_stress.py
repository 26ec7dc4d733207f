"""Several processes hammer shared names through a vantreel mount.

Each worker links, unlinks, renames, chmods, writes, truncates and stats a
small pool of names for a few seconds. Afterwards the view and the source tree
must agree: every name's link count is the number of names of its file, all
names of one file show the same mode, size and bytes, every block of data is
one that some worker wrote whole at that place, every metadata record parses,
and no link node or record is left without its owner.

Data blocks are self-checking: 64 bytes naming the block index they belong
at, with a CRC, so torn, misplaced or foreign data is caught.

A mount that stops answering cannot hang the run: workers still busy some
seconds after their deadline are freed by aborting the FUSE connections and
killed, and the test fails telling where in the kernel they waited.

Run as a script (`test_stress.py --worker ROOT SEED SECONDS`) it is a worker.
"""
import errno
import json
import os
import random
import re
import stat
import subprocess
import sys
import time
import zlib
from pathlib import Path

BLOCK = 64
MAX_BLOCKS = 16
WORKERS = 6
SECONDS = 5.0
NAMES = [f"n{i}" for i in range(10)] + [f"d/m{i}" for i in range(6)] + ["d/e:x", "q?%"]
# Races with other workers make these answers normal; anything else is a fault.
EXPECTED_ERRNOS = {errno.ENOENT, errno.EEXIST}
FORBIDDEN = '\\:*?"<>|'


def make_block(worker, seq, index):
    payload = f"w{worker:02d}s{seq:09d}i{index:04d}".encode().ljust(BLOCK - 8, b".")
    return payload + b"%08x" % zlib.crc32(payload)


def bad_blocks(data):
    """Indexes of blocks that are neither a hole nor a whole block written there."""
    bad = []
    for i in range(0, len(data), BLOCK):
        blk = data[i:i + BLOCK]
        if blk == bytes(len(blk)):
            continue
        idx = i // BLOCK
        ok = (len(blk) == BLOCK and b"%08x" % zlib.crc32(blk[:-8]) == blk[-8:]
              and blk[14:18] == b"%04d" % idx)
        if not ok:
            bad.append(idx)
    return bad


# --- the worker -----------------------------------------------------------

def worker_main(root, wid, seconds):
    rng = random.Random(wid * 7919 + 17)
    root = Path(root)
    counts, unexpected = {}, []
    seq = 0

    def pick():
        return root / rng.choice(NAMES)

    def op_write():
        nonlocal seq
        fd = os.open(pick(), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for _ in range(rng.randint(1, 3)):
                seq += 1
                idx = rng.randrange(MAX_BLOCKS)
                os.pwrite(fd, make_block(wid, seq, idx), idx * BLOCK)
        finally:
            os.close(fd)

    def op_read():
        with open(pick(), "rb") as f:
            f.read()

    def op_truncate():
        os.truncate(pick(), rng.randrange(MAX_BLOCKS) * BLOCK)

    def op_link():
        os.link(pick(), pick())

    def op_unlink():
        os.unlink(pick())

    def op_rename():
        os.rename(pick(), pick())

    def op_chmod():
        os.chmod(pick(), rng.choice((0o600, 0o640, 0o644, 0o700, 0o755, 0o444)))

    def op_stat():
        # A link count of 0 is a fair answer while another worker unlinks.
        st = os.lstat(pick())
        if not stat.S_ISREG(st.st_mode):
            unexpected.append(f"stat: mode {st.st_mode:o}")

    def op_list():
        for name in os.listdir(root / "d") if rng.random() < 0.5 else os.listdir(root):
            if name.startswith(".vtrx"):
                unexpected.append(f"reserved name listed: {name}")

    ops = [(op_write, 5), (op_read, 2), (op_truncate, 1), (op_link, 4), (op_unlink, 3),
           (op_rename, 3), (op_chmod, 2), (op_stat, 4), (op_list, 1)]
    table = [fn for fn, weight in ops for _ in range(weight)]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        fn = rng.choice(table)
        name = fn.__name__[3:]
        try:
            fn()
            counts[name] = counts.get(name, 0) + 1
        except OSError as exc:
            if exc.errno in EXPECTED_ERRNOS:
                counts[name + "-refused"] = counts.get(name + "-refused", 0) + 1
            else:
                unexpected.append(f"{name}: {exc}")
    print(json.dumps({"counts": counts, "unexpected": unexpected[:50]}))


# --- the checks -----------------------------------------------------------

RECORD_RE = re.compile(rb"([0-7]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+):([0-9]+) (.*)\Z", re.S)
REDIRECT_MODE = 0o121000


def check_view(view):
    """Problems seen through the mounted view; also the name -> inode map."""
    problems, groups = [], {}
    for rel in ("", "d"):
        for name in os.listdir(view / rel):
            path = view / rel / name
            st = os.lstat(path)
            if rel == "" and name == "d":
                continue
            if f"{rel}/{name}".lstrip("/") not in NAMES:
                problems.append(f"{rel}/{name}: a name that no worker made")
            if not stat.S_ISREG(st.st_mode):
                problems.append(f"{rel}/{name}: not a regular file (mode {st.st_mode:o})")
                continue
            data = path.read_bytes()
            groups.setdefault(st.st_ino, []).append((f"{rel}/{name}", st, data))
    for ino, members in groups.items():
        names = [m[0] for m in members]
        for name, st, data in members:
            if st.st_nlink != len(members):
                problems.append(f"{name}: st_nlink {st.st_nlink}, but the file has "
                                f"{len(members)} names {names}")
            if st.st_size != len(data):
                problems.append(f"{name}: st_size {st.st_size} but {len(data)} bytes read")
            if bad_blocks(data):
                problems.append(f"{name}: damaged blocks {bad_blocks(data)[:8]}")
        first = members[0]
        for name, st, data in members[1:]:
            if (st.st_mode, st.st_size, st.st_uid, st.st_gid) != \
                    (first[1].st_mode, first[1].st_size, first[1].st_uid, first[1].st_gid):
                problems.append(f"{name} and {first[0]} (inode {ino}) differ in attributes")
            if data != first[2]:
                problems.append(f"{name} and {first[0]} (inode {ino}) differ in content")
    return problems, groups


def parse_record(path):
    text = path.read_bytes()
    m = RECORD_RE.match(text)
    if len(text) > 4095 or m is None:
        return None
    return {"mode": int(m.group(1), 8), "nlink": int(m.group(2)), "target": m.group(7)}


def check_source(source, groups):
    """Problems seen from outside, in the source tree itself."""
    problems = []
    nodes, node_records, redirects = set(), {}, {}
    for rel in ("", "d"):
        entries = set(os.listdir(source / rel))
        for name in sorted(entries):
            path = source / rel / name
            if rel == "" and name.startswith(".vtrxd."):
                nodes.add(name[7:])
                continue
            if not name.startswith(".vtrx"):
                continue
            if name.startswith(".vtrxd."):
                problems.append(f"{rel}/{name}: link node data outside the root")
                continue
            rec = parse_record(path)
            if rec is None:
                problems.append(f"{rel}/{name}: record does not parse: {path.read_bytes()[:80]!r}")
                continue
            if name.startswith(".vtrxn."):
                if rel != "":
                    problems.append(f"{rel}/{name}: link node record outside the root")
                node_records[name[7:]] = rec
            elif name == ".vtrxl.":
                continue
            elif name.startswith(".vtrxl."):
                owner = name[7:]
                if owner not in entries:
                    problems.append(f"{rel}/{name}: record of a name that does not exist")
                    continue
                if rec["mode"] == REDIRECT_MODE:
                    redirects[f"{rel}/{owner}"] = rec["target"].decode(errors="replace")
                    if os.path.getsize(path.parent / owner) != 0:
                        problems.append(f"{rel}/{owner}: placeholder of a link is not empty")
            else:
                problems.append(f"{rel}/{name}: unexpected reserved name")
    for n in sorted(nodes - node_records.keys()):
        problems.append(f".vtrxd.{n}: link node without its record")
    for n in sorted(node_records.keys() - nodes):
        problems.append(f".vtrxn.{n}: link node record without its data")
    users = {}
    for name, target in redirects.items():
        m = re.fullmatch(r"/\.vtrxd\.([0-9]+)", target)
        if m is None or m.group(1) not in nodes:
            problems.append(f"{name}: redirect to a missing link node {target!r}")
            continue
        users.setdefault(m.group(1), []).append(name)
    for n in sorted(nodes):
        count = len(users.get(n, []))
        if count == 0:
            problems.append(f".vtrxd.{n}: orphan link node (no name refers to it)")
        elif n in node_records and node_records[n]["nlink"] != count:
            problems.append(f".vtrxn.{n}: link count {node_records[n]['nlink']}, "
                            f"but {count} names refer to it: {users[n]}")
    # On a source without hard links, the names that the view shows as one
    # file are exactly the names that redirect to one node.
    if nodes or redirects:
        seen = {frozenset(name.lstrip("/") for name in u) for u in users.values()}
        for members in groups.values():
            names = frozenset(escape(m[0].lstrip("/")) for m in members)
            if len(names) > 1 and names not in seen:
                problems.append(f"view shows {sorted(names)} as one file, the source does not")
    return problems


def escape(rel):
    return "".join(f"%({ord(c):02X})" if c in FORBIDDEN else c for c in rel)


# --- the watchdog ---------------------------------------------------------

# Time past the workers' deadline after which the mount counts as hung: their
# last operation has had ample time to finish by then, on a busy machine too
# (the deadline is counted from before their interpreters start).
HANG_GRACE = 30.0


def watchdog(procs, conns):
    """Collects the workers' (stdout, stderr). On a hang it aborts the FUSE
    connections (the view's first, then the source's), kills the workers and
    returns a message telling what hung; else the message is empty."""
    deadline = time.monotonic() + SECONDS + HANG_GRACE
    outputs, stuck = {}, []
    for w, p in enumerate(procs):
        try:
            outputs[w] = p.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            stuck.append(w)
    if not stuck:
        return outputs, ""
    where = "; ".join(f"worker {w} in {kernel_frames(procs[w].pid)}" for w in stuck)
    aborted = stop_hung([procs[w] for w in stuck], conns)
    return outputs, (f"the mount stopped answering: {len(stuck)} of {len(procs)} workers still "
                     f"running {HANG_GRACE:.0f} s after their deadline ({where}); aborted FUSE "
                     f"connection(s) {', '.join(aborted) or 'none'}")


# --- the test -------------------------------------------------------------

if __name__ != "__main__":
    import pytest
    from sources import fuse_connection, kernel_frames, stop_hung

    ROOT = Path(__file__).resolve().parent.parent.parent
    BUILD = Path(os.environ.get("KORVANE_BUILD_DIR", ROOT / "build")).resolve()
    VANTREEL = BUILD / "overlayfs" / "vantreel"

    pytestmark = pytest.mark.skipif(not VANTREEL.exists(), reason=f"vantreel is not built ({VANTREEL})")

    @pytest.mark.parametrize("kind,daemon_args", [
        ("native", ()),
        ("vfatlike", ()),
        ("vfatlike", ("-1",)),
    ], ids=["native", "vfatlike", "vfatlike-single-thread"])
    def test_stress_shared_names(source_factory, vantreel_mount, kind, daemon_args):
        source = source_factory(kind)
        view = vantreel_mount(source, *daemon_args)
        (view / "d").mkdir()
        # Taken now: once the mount hangs, even a stat of it would hang.
        conns = [fuse_connection(os.stat(view).st_dev), fuse_connection(os.stat(source).st_dev)]
        procs = [subprocess.Popen([sys.executable, __file__, "--worker", str(view), str(w),
                                   str(SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for w in range(WORKERS)]
        outputs, hang = watchdog(procs, conns)
        if hang:
            pytest.fail(hang)
        results = []
        for w, p in enumerate(procs):
            out, err = outputs[w]
            if p.returncode != 0:
                pytest.fail(f"worker {w} failed: {err.decode(errors='replace')[-2000:]}")
            results.append(json.loads(out))
        total = {}
        for r in results:
            for k, v in r["counts"].items():
                total[k] = total.get(k, 0) + v
        # The run must have really done the work, links included.
        for op in ("write", "link", "unlink", "rename", "chmod", "stat"):
            assert total.get(op, 0) > 0, f"no {op} ever succeeded: {total}"
        unexpected = [u for r in results for u in r["unexpected"]]
        view_problems, groups = check_view(view)
        source_problems = check_source(source, groups)
        # Damaged records, broken invariants and link counts gone wrong inside
        # the daemon all leave their line in its log.
        log_problems = [line for line in vantreel_mount.log(view).splitlines()
                        if line.startswith(("CRITICAL", "WARNING", "HCB "))]
        report = unexpected[:20] + view_problems[:30] + source_problems[:30] + log_problems[:20]
        assert not report, f"after {total}:\n" + "\n".join(report)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit("usage: test_stress.py --worker ROOT SEED SECONDS")
