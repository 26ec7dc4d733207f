"""ipcs and ipcrm in an IPC namespace of their own, on objects made by python3-sysv-ipc and ipcmk;
ipcs against util-linux ipcs where they agree."""
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from kvtest import as_ordinary_user

DRIVER = Path(__file__).with_name("ipcns_driver.py")


def kernel_limit(text, name, link_dir):
    """A limit as the kernel hands it to the build: a 32-bit caller gets shmmax capped at INT_MAX and
    the other long values cut to 32 bits."""
    value = int(text)
    if (link_dir / "ipcs").read_bytes()[4] != 1:  # ELF class 2: 64 bits
        return value
    return min(value, 2**31 - 1) if name == "shmmax" else value % 2**32

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="IPC namespaces need root"),
    pytest.mark.skipif(subprocess.run(["/usr/bin/python3", "-c", "import sysv_ipc"]).returncode != 0,
                       reason="python3-sysv-ipc is not installed"),
    pytest.mark.skipif(not shutil.which("ipcmk"), reason="util-linux ipcmk is missing"),
]


def in_ipc_namespace(*commands, objects=True):
    request = json.dumps({"objects": objects, "commands": [[str(a) for a in c] for c in commands]})
    proc = subprocess.run(["unshare", "--ipc", "/usr/bin/python3", str(DRIVER)], input=request,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    answer = json.loads(proc.stdout)
    return answer["ids"], answer["results"]


def blocks(text):
    """{kind: (title, body lines)} of an ipcs report."""
    found = {}
    current = None
    for line in text.split("\n"):
        m = re.fullmatch(r"------ (.*) --------", line)
        if m:
            kind = {"Sha": "shm", "Sem": "sem", "Mes": "msg"}[m.group(1)[:3]]
            current = found.setdefault(kind, (m.group(1), []))
        elif line == "":
            current = None
        elif current is not None:
            current[1].append(line)
    return found


# Our titles where util-linux words them otherwise.
OUR_TITLES = {
    "": {"shm": "Shared Memory Segments", "sem": "Semaphore Arrays", "msg": "Message Queues"},
    "-t": {"shm": "Shared Memory Attach/Detach/Change Times", "sem": "Semaphore Operation/Change Times",
           "msg": "Message Queues Send/Recv/Change Times"},
    "-c": {"shm": "Shared Memory Segment Creators/Owners", "sem": "Semaphore Arrays Creators/Owners",
           "msg": "Message Queues: Creators/Owners"},
    "-p": {"shm": "Shared Memory Creator/Last-op", "msg": "Message Queues PIDs"},
    "-l": {"shm": "Shared Memory Limits", "sem": "Semaphore Limits", "msg": "Messages: Limits"},
    "-u": {"shm": "Shared Memory Status", "sem": "Semaphore Status", "msg": "Messages: Status"},
}


@pytest.mark.parametrize("view", list(OUR_TITLES))
def test_ipcs_views_against_util_linux(link_dir, view):
    args = [view] if view else []
    ids, (ours, theirs, shmall) = in_ipc_namespace([link_dir / "ipcs", *args], ["ipcs", *args],
                                                   ["cat", "/proc/sys/kernel/shmall"])
    assert ours["status"] == 0 and ours["err"] == ""
    mine, peer = blocks(ours["out"]), blocks(theirs["out"])
    assert {k: t for k, (t, _) in mine.items()} == OUR_TITLES[view]
    for kind, (_, body) in mine.items():
        expected = peer[kind][1]
        if view == "-l" and kind == "shm":
            # util-linux gives the total in kbytes; here it stays in pages.
            assert body[2] == f"max total shared memory (pages) = {kernel_limit(shmall['out'], 'shmall', link_dir)}"
            # The segment size limit is checked against the kernel below (a 32-bit build gets it capped).
            body, expected = body[:1] + body[3:], expected[:1] + expected[3:]
        if view == "-u" and kind == "shm":
            assert re.fullmatch(r"Swap performance: \d+ attempts\t\d+ successes", body[-1])
            body, expected = body[:-1], expected[:-1]
        assert body == expected, kind
    if view == "":
        rows = "\n".join(mine["shm"][1] + mine["msg"][1])
        assert re.search(rf"^0x00000000 {ids['doomed']:<10} root       600        8192       1 +dest *$", rows, re.M)
        assert re.search(rf"^0x00004545 {ids['nameless_queue']:<10} 4242       620        0            0 ", rows,
                         re.M)
        assert re.search(rf"^0x00004444 {ids['queue']:<10} root       600        11           2 ", rows, re.M)


def test_ipcs_report_order_and_blank_lines(link_dir):
    _, (r,) = in_ipc_namespace([link_dir / "ipcs"], objects=False)
    assert r["out"] == (
        "\n------ Shared Memory Segments --------\n"
        "key        shmid      owner      perms      bytes      nattch     status      \n\n"
        "------ Semaphore Arrays --------\n"
        "key        semid      owner      perms      nsems     \n\n"
        "------ Message Queues --------\n"
        "key        msqid      owner      perms      used-bytes   messages    \n\n")


@pytest.mark.parametrize("args, titles", [
    (["-s", "-p"], []),                             # no process-id view for arrays
    (["-m", "-u", "-l"], ["Shared Memory Status"]),  # -u wins over -l
    (["-q", "-c", "-t"], ["Message Queues: Creators/Owners"]),
    (["-m", "-s", "-l", "-p"], ["Shared Memory Limits", "Semaphore Limits"]),
    (["-a", "-t"], list(OUR_TITLES["-t"].values())),
])
def test_ipcs_kind_selection_and_view_precedence(link_dir, args, titles):
    _, (r,) = in_ipc_namespace([link_dir / "ipcs", *args])
    assert r["status"] == 0
    assert re.findall(r"^------ (.*) --------$", r["out"], re.M) == titles
    if not titles:
        assert r["out"] == "\n\n"


def test_ipcs_limits_against_the_kernel(link_dir):
    keys = ["shmmni", "shmmax", "shmall", "sem", "msgmni", "msgmax", "msgmnb"]
    _, results = in_ipc_namespace([link_dir / "ipcs", "-l"], *[["cat", f"/proc/sys/kernel/{k}"] for k in keys],
                                  objects=False)
    k = dict(zip(keys, (r["out"].split() for r in results[1:])))
    semmsl, semmns, semopm, semmni = k["sem"]
    shmmax, shmall = (kernel_limit(k[n][0], n, link_dir) for n in ("shmmax", "shmall"))
    assert re.findall(r"= (\d+)", results[0]["out"]) == [
        k["shmmni"][0], str(shmmax // 1024), str(shmall), "1",
        semmni, semmsl, semmns, semopm, "32767",
        k["msgmni"][0], k["msgmax"][0], k["msgmnb"][0]]


@pytest.mark.parametrize("kind, name", [("-m", "segment"), ("-s", "semaphore"), ("-s", "array"),
                                        ("-q", "queue"), ("-a", "segment")])
def test_ipcs_details_against_util_linux(link_dir, kind, name):
    _, (ours, theirs) = in_ipc_namespace([link_dir / "ipcs", kind, "-i", f"{{{name}}}"],
                                         ["ipcs", kind.replace("-a", "-m"), "-i", f"{{{name}}}"])
    assert ours["status"] == 0 and ours["err"] == ""
    assert ours["out"] == theirs["out"]
    assert "Not set" in ours["out"] or name == "semaphore"


@pytest.mark.parametrize("kind, call", [("-m", "shmctl"), ("-s", "semctl"), ("-q", "msgctl")])
def test_ipcs_details_of_a_missing_object_exit_0(link_dir, kind, call):
    _, (r,) = in_ipc_namespace([link_dir / "ipcs", kind, "-i", "77777"], objects=False)
    assert (r["status"], r["out"], r["err"]) == (0, "", f"ipcs: {call}: Invalid argument\n")


def test_ipcs_details_need_a_kind(link_dir):
    _, (r,) = in_ipc_namespace([link_dir / "ipcs", "-i", "5"], objects=False)
    assert r["status"] == 1 and r["out"] == "" and "Usage: ipcs" in r["err"]


def remaining(out):
    """(kind, id) of every object an ipcs report lists; removed segments still attached do not count."""
    found = set()
    for kind, (_, body) in blocks(out).items():
        found |= {(kind, int(line.split()[1])) for line in body[1:] if not line.rstrip().endswith("dest")}
    return found


ALL = {("shm", "segment"), ("sem", "semaphore"), ("sem", "array"), ("msg", "queue"),
       ("msg", "nameless_queue")}


@pytest.mark.parametrize("args, gone, status, out, err", [
    (["shm", "{segment}", "{doomed}"], {("shm", "segment")}, 0, "resource(s) deleted\n", ""),
    (["sem", "{array}"], {("sem", "array")}, 0, "resource(s) deleted\n", ""),
    (["msg", "{queue}", "x1", "-1", "77777", "{nameless_queue}"], {("msg", "queue"), ("msg", "nameless_queue")},
     1, "", "ipcrm: invalid id: x1\nipcrm: invalid id: -1\nipcrm: can't remove id 77777: Invalid argument\n"),
    (["-m", "{segment}", "-q", "{queue}", "-s", "{semaphore}"],
     {("shm", "segment"), ("msg", "queue"), ("sem", "semaphore")}, 0, "", ""),
    (["-M", "0x1111", "-Q", "17476", "-S", "0x3333"],
     {("shm", "segment"), ("msg", "queue"), ("sem", "semaphore")}, 0, "", ""),
    (["-M", "0", "-Q", "0x9999", "-m", "77777", "-s", "{array}"], {("sem", "array")}, 3, "",
     "ipcrm: illegal key (0)\nipcrm: invalid key (0x9999)\nipcrm: invalid id (77777)\n"),
    (["-q", "{queue}", "-q", "{queue}"], {("msg", "queue")}, 1, "", "ipcrm: invalid id ({queue})\n"),
])
def test_ipcrm_forms_messages_and_statuses(link_dir, args, gone, status, out, err):
    ids, (r, after) = in_ipc_namespace([link_dir / "ipcrm", *args], ["ipcs"])
    assert (r["status"], r["out"], r["err"]) == (status, out, err.format(**ids))
    assert remaining(after["out"]) == {(kind, ids[name]) for kind, name in ALL - gone}


def test_ipcrm_without_permission(link_dir):
    ids, (by_id, by_key, after) = in_ipc_namespace(as_ordinary_user([link_dir / "ipcrm", "-m", "{segment}"]),
                                                   as_ordinary_user([link_dir / "ipcrm", "-Q", "0x4444"]),
                                                   ["ipcs"])
    assert (by_id["status"], by_id["err"]) == (1, f"ipcrm: permission denied for id ({ids['segment']})\n")
    assert (by_key["status"], by_key["err"]) == (1, "ipcrm: permission denied for key (0x4444)\n")
    assert remaining(after["out"]) == {(kind, ids[name]) for kind, name in ALL}


def test_ipcrm_failure_count_is_capped_at_255(link_dir):
    many = [a for i in range(256) for a in ("-m", str(70000 + i))]
    _, (capped, few) = in_ipc_namespace([link_dir / "ipcrm", *many], [link_dir / "ipcrm", *many[:6]],
                                        objects=False)
    assert capped["status"] == 255 and capped["err"].count("invalid id") == 256
    assert few["status"] == 3


@pytest.mark.parametrize("args, status", [
    ([], 0), (["shm"], 1), (["-h"], 1), (["-x", "1"], 1), (["-m", "1", "extra"], 1), (["-m", "abc"], 1),
])
def test_ipcrm_usage_and_bad_arguments(link_dir, args, status):
    _, (r,) = in_ipc_namespace([link_dir / "ipcrm", *args], objects=False)
    assert r["status"] == status and r["out"] == ""
    if args and args[-1] != "abc":
        assert "Usage: ipcrm" in r["err"]
    elif args:
        assert r["err"] == "ipcrm: invalid number 'abc'\n"
