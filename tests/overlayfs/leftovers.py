"""What a view shows, and what a repaired source must not hold, for the tests
that kill the daemon or leave its half-done changes on a source."""
import os
import stat

REDIRECT_MODE = 0o121000


def snapshot(m):
    """What the view shows: per name its kind, mode, owner, link count, size,
    data or target, and the names it shares its node with."""
    shown, by_ino = {}, {}
    for dirpath, dirs, files in os.walk(m):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, m)
            st = os.lstat(path)
            if stat.S_ISREG(st.st_mode):
                body = open(path, "rb").read()
                by_ino.setdefault(st.st_ino, []).append(rel)
            elif stat.S_ISLNK(st.st_mode):
                body = os.readlink(path)
            else:
                body = None
            shown[rel] = [st.st_mode, st.st_uid, st.st_gid, st.st_nlink if not stat.S_ISDIR(st.st_mode) else 0,
                          st.st_size if not stat.S_ISDIR(st.st_mode) else 0, body, st.st_ino]
    for rel, entry in shown.items():
        ino = entry.pop()
        entry.append(sorted(by_ino.get(ino, [rel])))
    return {rel: tuple(e) for rel, e in shown.items()}


def parse_record(text):
    fields = text.split(" ", 5)
    return int(fields[0], 8), int(fields[1]), fields[5] if len(fields) > 5 else ""


def source_leftovers(source):
    """What the repair should have left on the source: nothing half done."""
    found, redirects, nodes = [], {}, {}
    for dirpath, dirs, files in os.walk(source):
        rel = os.path.relpath(dirpath, source)
        for f in files:
            full = os.path.join(dirpath, f)
            if f.startswith((".vtrxn.t", ".vtrxn.j")):
                found.append(f"{rel}/{f}: an unfinished copy or journal")
            elif f.startswith(".vtrxl.") and f != ".vtrxl.":
                mode, _, target = parse_record(open(full).read())
                obj = os.path.join(dirpath, f[7:])
                if not os.path.lexists(obj):
                    found.append(f"{rel}/{f}: a record without its object")
                if mode == REDIRECT_MODE:
                    redirects[target] = redirects.get(target, 0) + 1
            elif rel == "." and f.startswith(".vtrxn."):
                nodes["/.vtrxd." + f[7:]] = parse_record(open(full).read())[1]
    data = {"/" + f for f in os.listdir(source) if f.startswith(".vtrxd.")}
    for node in data | set(nodes) | set(redirects):
        if node not in data:
            found.append(f"{node}: a node record or redirect without data")
        elif redirects.get(node, 0) != nodes.get(node):
            found.append(f"{node}: counts {nodes.get(node)} names, has {redirects.get(node, 0)}")
    return found
