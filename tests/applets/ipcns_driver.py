"""Run inside `unshare --ipc`: make a known set of IPC objects, run commands, print the results as JSON.

stdin: {"objects": bool, "commands": [[argv...], ...]}; stdout: {"ids": {...}, "results": [...]}.
Objects are kept (segments attached) until every command has run.
"""
import json
import subprocess
import sys

import sysv_ipc


def make_objects():
    ids = {}
    queue = sysv_ipc.MessageQueue(0x4444, sysv_ipc.IPC_CREX, mode=0o600)
    queue.send(b"hello")
    queue.send(b"world!")
    ids["queue"] = queue.id
    nameless = sysv_ipc.MessageQueue(0x4545, sysv_ipc.IPC_CREX, mode=0o620)
    nameless.uid = 4242  # an owner without a name: shown as the number
    ids["nameless_queue"] = nameless.id
    segment = sysv_ipc.SharedMemory(0x1111, sysv_ipc.IPC_CREX, mode=0o640, size=4096)
    ids["segment"] = segment.id
    doomed = sysv_ipc.SharedMemory(0x2222, sysv_ipc.IPC_CREX, mode=0o600, size=8192)
    doomed.remove()  # attached (sysv_ipc attaches on creation) and removed: key 0 and the "dest" status
    ids["doomed"] = doomed.id
    semaphore = sysv_ipc.Semaphore(0x3333, sysv_ipc.IPC_CREX, mode=0o600, initial_value=2)
    semaphore.release()
    ids["semaphore"] = semaphore.id
    made = subprocess.run(["ipcmk", "-S", "3", "-p", "0604"], capture_output=True, text=True, check=True)
    ids["array"] = int(made.stdout.split(":")[1])
    return ids, [segment, doomed]


def main():
    request = json.load(sys.stdin)
    ids, keep = make_objects() if request["objects"] else ({}, [])
    results = []
    for argv in request["commands"]:
        argv = [a.format(**ids) for a in argv]
        proc = subprocess.run(argv, capture_output=True, text=True, env={"LC_ALL": "C", "TZ": "UTC"})
        results.append({"status": proc.returncode, "out": proc.stdout, "err": proc.stderr})
    json.dump({"ids": ids, "results": results}, sys.stdout)
    del keep


main()
