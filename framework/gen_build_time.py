#!/usr/bin/env python3
"""Writes the unit that holds the build time of the banner. SOURCE_DATE_EPOCH, when set, gives the
time, so that two builds of one commit can be byte-identical; the file is left alone when its text
would not change, so nothing that depends on it is rebuilt."""
import os
import sys
import time

out = sys.argv[1]
stamp = os.environ.get("SOURCE_DATE_EPOCH")
seconds = int(stamp) if stamp and stamp.isdigit() else int(time.time())
when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))
text = f'extern const char korvane_build_time[];\nconst char korvane_build_time[] = "{when}";\n'
try:
    with open(out) as f:
        if f.read() == text:
            sys.exit(0)
except OSError:
    pass
os.makedirs(os.path.dirname(out), exist_ok=True)
with open(out + ".tmp", "w") as f:
    f.write(text)
os.replace(out + ".tmp", out)
