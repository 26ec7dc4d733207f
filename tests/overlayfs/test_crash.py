"""kill -9 of the daemon in the middle of a storm of link, unlink, rename and
chmod from 16 processes, then a remount: every name still reads its data,
every record on the source parses, and every link node counts exactly the
names it has. The repair at mount leaves nothing over (a node no name uses,
a count too high, a record copy never renamed): what is found is counted,
printed and fails the round; with VANTREEL_STORM_REPORT set to a file each
round appends its counts there as one JSON line, and VANTREEL_STORM_ROUNDS
runs more rounds per source."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

WORKERS = 16
FILES = 12
RECORD_RE = re.compile(r"([0-7]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+):([0-9]+) (.*)\Z", re.S)
REDIRECT_MODE = 0o121000

WORKER = r"""
import errno, os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
names = [f"f{i}" for i in range(%(files)d)] + [f"l{i}" for i in range(%(files)d * 2)] + \
        [f"d/l{i}" for i in range(%(files)d)] + ["c:1", "d/q?2", 'e"3', "g<4>", "h|5*", "dot.", "blank "]
P = lambda: os.path.join(root, rng.choice(names))
ops = [lambda: os.link(P(), P()), lambda: os.link(P(), P()), lambda: os.link(P(), P()), lambda: os.unlink(P()),
       lambda: os.rename(P(), P()), lambda: os.chmod(P(), rng.choice((0o600, 0o640, 0o644, 0o755))),
       lambda: os.chown(P(), rng.choice((0, 1000)), rng.choice((0, 100)))]
done = 0
while True:
    try:
        rng.choice(ops)()
        done += 1
    except OSError as exc:
        if exc.errno in (errno.ENOTCONN, errno.ECONNABORTED):
            break   # the daemon is gone
        if exc.errno not in (errno.ENOENT, errno.EEXIST):
            sys.exit(f"unexpected: {exc}")
print(done)
""" % {"files": FILES}


def content(i):
    return b"data of f%d " % i * (i + 1)


def parse_record(text):
    m = RECORD_RE.match(text)
    return None if m is None else (int(m[1], 8), int(m[2]), m[7])


def storm_round(source, mnt, manager, seen):
    """One storm, kill and remount. Leftovers are counted once, in the round
    that made them (seen: what earlier rounds left)."""
    (mnt / "d").mkdir(exist_ok=True)
    for i in range(FILES):
        (mnt / f"f{i}").write_bytes(content(i))
    daemon = manager.mounts[str(mnt)].proc
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, str(mnt), str(w)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for w in range(WORKERS)]
    # Wait until the storm is under way (every worker has done something).
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and len(os.listdir(mnt)) < FILES + 4:
        time.sleep(0.01)
    time.sleep(0.3 + (os.getpid() % 7) / 10)
    os.kill(daemon.pid, signal.SIGKILL)
    daemon.wait(timeout=30)
    done = 0
    for w in workers:
        out, err = w.communicate(timeout=30)
        assert w.returncode == 0, err
        done += int(out)
    manager.remount(mnt)

    # Through the view: every name reads the data of one of the files made.
    wanted = {content(i) for i in range(FILES)}
    problems, names = [], 0
    for rel in ("", "d"):
        for name in os.listdir(mnt / rel):
            path = mnt / rel / name
            if name == "d" and rel == "":
                continue
            names += 1
            try:
                data = path.read_bytes()
            except OSError as exc:
                problems.append(f"{rel}/{name}: {exc}")
                continue
            if data not in wanted:
                problems.append(f"{rel}/{name}: data {data[:40]!r} is no file's")

    # On the source: every record parses; nodes and their counts.
    redirects, nodes, bad, copies = {}, {}, [], []
    for dirpath, _, files in os.walk(source):
        for f in files:
            if not f.startswith((".vtrxl.", ".vtrxn.")):
                continue
            full = os.path.join(dirpath, f)
            if f.startswith(".vtrxn.t"):
                copies.append(os.path.relpath(full, source))   # a new copy never renamed
                continue
            rec = parse_record(open(full).read())
            if rec is None:
                bad.append(os.path.relpath(full, source))
            elif rec[0] == REDIRECT_MODE:
                redirects[rec[2]] = redirects.get(rec[2], 0) + 1
            elif dirpath == str(source) and f.startswith(".vtrxn."):
                nodes["/.vtrxd." + f[7:]] = rec[1]
    data_nodes = {"/" + f for f in os.listdir(source) if f.startswith(".vtrxd.")}
    leftovers = {"orphaned nodes": 0, "counts one too high": 0, "counts more than one too high": 0,
                 "node data without record": 0, "record without node data": 0}
    new_copies = set(copies) - seen
    seen |= new_copies
    leftovers["unrenamed record copies"] = len(new_copies)
    for node in data_nodes | set(nodes):
        users, count = redirects.get(node, 0), nodes.get(node)
        if node in seen:
            continue    # reported in the round that left it
        seen.add(node)
        if node not in data_nodes:
            if users:
                problems.append(f"{users} names redirect to {node}, whose data is gone")
            else:
                leftovers["record without node data"] += 1
            continue
        if count is None:
            leftovers["node data without record"] += 1
        elif users == 0:
            leftovers["orphaned nodes"] += 1
        elif count < users:
            problems.append(f"{node} counts {count} names but has {users}: an unlink would free shared data")
        elif count == users + 1:
            leftovers["counts one too high"] += 1
        elif count > users:
            leftovers["counts more than one too high"] += 1
    for node, users in redirects.items():
        if node not in data_nodes:
            problems.append(f"{users} names redirect to {node}, which does not exist")
    problems += [f"record does not parse: {b}" for b in bad]
    return names, done, leftovers, problems


@pytest.mark.parametrize("kind,args", [("vfatlike", ()), ("native", ("-F",))], ids=["vfatlike", "native-F"])
def test_kill_during_a_storm_loses_no_data(source_factory, vantreel_mount, kind, args):
    source = source_factory(kind)
    mnt = vantreel_mount(source, *args)
    rounds = int(os.environ.get("VANTREEL_STORM_ROUNDS", "1"))
    seen = set()
    for r in range(rounds):
        if r:
            for rel in ("d", ""):
                for name in os.listdir(mnt / rel):
                    if name != "d":
                        os.unlink(mnt / rel / name)
        names, done, leftovers, problems = storm_round(source, mnt, vantreel_mount, seen)
        print(f"{kind}{''.join(args)} round {r}: {done} operations, {names} names left; "
              f"leftovers {leftovers}")
        if os.environ.get("VANTREEL_STORM_REPORT"):
            with open(os.environ["VANTREEL_STORM_REPORT"], "a") as f:
                f.write(json.dumps({"setup": kind + "".join(args), "names": names, "done": done, **leftovers,
                                    "problems": problems}) + "\n")
        assert done > 0
        assert not problems, "\n".join(problems[:30])
        assert not any(leftovers.values()), leftovers
