#!/usr/bin/env python3
"""Turns framework/applets.tab into the five packed arrays of the applet table.

Each non-comment line: NAME ENTRY DIR MODE USAGE
  ENTRY  the suffix of the entry function applet_<ENTRY>
  DIR    one of / /bin/ /sbin/ /usr/bin/ /usr/sbin/
  MODE   drop, keep or root
  USAGE  a C string literal (adjacent literals allowed), or nohelp
The rows may come in any order; the table is emitted sorted by strcmp order of the names.
"""
import re
import sys

DIRS = ["/", "/bin/", "/sbin/", "/usr/bin/", "/usr/sbin/"]
MODES = {"drop": 0, "keep": 1, "root": 2}
ROW = re.compile(r'^(\S+)\s+(\w+)\s+(\S+)\s+(\w+)\s+(nohelp|".*")\s*$')


def fail(path, lineno, msg):
    sys.exit(f"{path}:{lineno}: {msg}")


def main(src, dst):
    rows = {}
    with open(src) as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = ROW.match(line)
            if not m:
                fail(src, lineno, "expected: NAME ENTRY DIR MODE USAGE")
            name, entry, directory, mode, usage = m.groups()
            if not re.fullmatch(r"[A-Za-z0-9_\[\-]+", name):
                fail(src, lineno, f"bad applet name {name!r}")
            if name in rows:
                fail(src, lineno, f"applet {name} listed twice")
            if directory not in DIRS:
                fail(src, lineno, f"bad install directory {directory!r}")
            if mode not in MODES:
                fail(src, lineno, f"bad privilege mode {mode!r}")
            rows[name] = (entry, DIRS.index(directory), MODES[mode], usage)
    names = sorted(rows, key=lambda n: n.encode())
    out = ['// Generated from framework/applets.tab; edit that file.',
           '#include "framework/applet.h"', '']
    for entry in sorted({rows[n][0] for n in names}):
        out.append(f"int applet_{entry}(int, char **);")
    out.append("")
    out.append("const char applet_names[] =")
    offsets, offset = [], 0
    for n in names:
        offsets.append(offset)
        out.append(f'    "{n}" "\\0"')
        offset += len(n) + 1
    if offset >= 4096:
        sys.exit("applet names do not fit in 12-bit offsets")
    out.append('    "";')
    out.append("const uint16_t applet_info[] = {")
    out += [f"    {off} | ({rows[n][2]} << 14), // {n}" for off, n in zip(offsets, names)]
    out.append("};")
    out.append("const uint8_t applet_install_dirs[] = {")
    dirs = [rows[n][1] for n in names] + [0]
    out += [f"    0x{dirs[i] | (dirs[i + 1] << 4):02x}," for i in range(0, len(names), 2)]
    out.append("};")
    out.append("int (*const applet_entries[])(int, char **) = {")
    out += [f"    applet_{rows[n][0]}," for n in names]
    out.append("};")
    out.append("const char applet_usages[] =")
    for n in names:
        usage = rows[n][3]
        out.append(f'    "\\b" "\\0" // {n}' if usage == "nohelp" else f'    {usage} "\\0" // {n}')
    out.append('    "";')
    out.append(f"const unsigned applet_count = {len(names)};")
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
