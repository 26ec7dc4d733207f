"""vconfig: the request record checked at the ioctl itself (the tracer reads it from the
process's memory at the SIOCSIFVLAN entry), in a network namespace of its own, where no 802.1Q
support answers."""
import ctypes
import os
import platform
import shutil
import signal
import struct
import threading

import pytest

SIOCSIFVLAN = 0x8983
RECORD_SIZE = 56  # int, 24 name bytes, the 24-byte union, the 16-bit QoS, padding

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_TRACEME, PTRACE_GETREGS, PTRACE_SYSCALL, PTRACE_SETOPTIONS = 0, 12, 24, 0x4200
PTRACE_O_TRACESYSGOOD, PTRACE_O_EXITKILL = 1, 0x100000
# user_regs_struct of x86-64, as a 64-bit tracer sees both 64- and 32-bit tracees
RBX, RCX, RDX, RSI, ORIG_RAX = 5, 11, 12, 13, 15


def traced_ioctls(argv, timeout=20):
    """Runs argv under ptrace: (status, stderr, [the 56 bytes at each SIOCSIFVLAN entry])."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(write_end, 2)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            libc.ptrace(PTRACE_TRACEME, 0, None, None)
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    os.close(write_end)
    # a lost tracee is killed: the test fails instead of hanging
    killer = threading.Timer(timeout, os.kill, (pid, signal.SIGKILL))
    killer.start()
    records = []
    try:
        _, status = os.waitpid(pid, 0)
        libc.ptrace(PTRACE_SETOPTIONS, pid, None, ctypes.c_void_p(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL))
        entering = True
        regs = (ctypes.c_ulonglong * 27)()
        deliver = 0
        while True:
            libc.ptrace(PTRACE_SYSCALL, pid, None, ctypes.c_void_p(deliver))
            _, status = os.waitpid(pid, 0)
            deliver = 0
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                break
            sig = os.WSTOPSIG(status)
            if sig != signal.SIGTRAP | 0x80:
                deliver = sig if sig != signal.SIGTRAP else 0
                continue
            if entering:
                libc.ptrace(PTRACE_GETREGS, pid, None, ctypes.byref(regs))
                is_64 = regs[ORIG_RAX] == 16 and regs[RSI] & 0xffffffff == SIOCSIFVLAN
                is_32 = regs[ORIG_RAX] == 54 and regs[RCX] & 0xffffffff == SIOCSIFVLAN
                if is_64 or is_32:
                    with open(f"/proc/{pid}/mem", "rb") as mem:
                        mem.seek(regs[RDX] & (0xffffffff if is_32 else 0xffffffffffffffff))
                        records.append(mem.read(RECORD_SIZE))
            entering = not entering
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    finally:
        killer.cancel()
    err = os.read(read_end, 65536).decode()
    os.close(read_end)
    assert os.WIFEXITED(status), f"{argv} ended by signal {os.WTERMSIG(status)}: {err}"
    code = os.WEXITSTATUS(status)
    return code, err, records


@pytest.fixture
def vconfig(korvane_path):
    if os.geteuid() != 0 or platform.machine() != "x86_64" or not shutil.which("unshare"):
        pytest.skip("needs root, x86-64 registers for the tracer and unshare")

    def run(*args):
        return traced_ioctls(["unshare", "--net", str(korvane_path), "vconfig", *args])
    return run


def record(cmd, device=b"", union=0, qos=0):
    return struct.pack("<i24sIxxxxxxxxxxxxxxxxxxxxhxx", cmd, device, union, qos)


# (arguments, the record sent)
REQUEST_CASES = [
    (["add", "kvc", "5"], record(0, b"kvc", 5)),
    (["ADD", "kvc", "4095"], record(0, b"kvc", 4095)),
    (["rem", "kvc.5"], record(1, b"kvc.5")),
    (["set_ingress_map", "kvc.5", "4294967295", "7"], record(2, b"kvc.5", 0xffffffff, 7)),
    (["Set_Egress_Map", "kvc.5", "3", "1"], record(3, b"kvc.5", 3, 1)),
    (["set_name_type", "DEV_PLUS_VID_NO_PAD"], record(6, b"", 3)),
    (["set_name_type", "vlan_plus_vid"], record(6, b"", 0)),
    (["set_flag", "kvc.5", "1", "6"], record(7, b"kvc.5", 1, 6)),
    (["add", "abcdefghijklmnopqrstuvw", "1"], record(0, b"abcdefghijklmnop", 1)),
]


@pytest.mark.parametrize("args,expected", REQUEST_CASES, ids=[" ".join(c[0]) for c in REQUEST_CASES])
def test_request_bytes_and_the_refusal(vconfig, args, expected):
    status, err, records = vconfig(*args)
    assert records == [expected]
    # QoS at offset 52: where the kernel reads it
    assert expected[52:54] == records[0][52:54]
    assert status == 1
    assert err.startswith(f"vconfig: ioctl error for {args[0]}: "), err


# (arguments, message or None for the usage): no request is sent
REFUSED_CASES = [
    (["add", "kvc", "4096"], "vconfig: number 4096 is not in 0..4095 range\n"),
    (["add", "kvc", "5x"], "vconfig: invalid number '5x'\n"),
    (["set_flag", "kvc.5", "2", "1"], "vconfig: number 2 is not in 0..1 range\n"),
    (["set_egress_map", "kvc.5", "1", "8"], "vconfig: number 8 is not in 0..7 range\n"),
    (["set_egress_map", "kvc.5", "4294967296", "1"], "vconfig: invalid number '4294967296'\n"),
    (["add", "kvc"], None),
    (["rem", "kvc", "5"], None),
    (["frobnicate", "kvc"], None),
    (["set_name_type", "PLUS_VID"], None),
    ([], None),
]


@pytest.mark.parametrize("args,message", REFUSED_CASES, ids=[" ".join(c[0]) or "none" for c in REFUSED_CASES])
def test_bad_words_send_nothing(vconfig, args, message):
    status, err, records = vconfig(*args)
    assert (status, records) == (1, [])
    if message:
        assert err == message
    else:
        assert "Usage: vconfig" in err
