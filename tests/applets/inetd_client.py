"""Clients of inetd's services, run inside the test's namespace.

argv[1] is a JSON list of exchanges; each one is
  {"kind": "tcp"|"udp"|"unix", "host": ..., "port": ..., "path": ..., "send": TEXT, "shut": bool,
   "read": "eof" | N (bytes; for udp one datagram), "timeout": seconds (20 unless given: a
   sanitizer build on a busy machine answers slowly), "bind": [host, port]}
and prints one JSON list of {"data": TEXT, "error": NAME or null, "local": [host, port]}; texts are
latin-1 so that any bytes pass."""
import json
import socket
import sys
import time


def exchange(x):
    kind = x["kind"]
    timeout = x.get("timeout", 20)
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        target = x["path"]
    else:
        family = socket.AF_INET6 if ":" in x["host"] else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
        target = (x["host"], x["port"])
    s.settimeout(timeout)
    result = {"data": "", "error": None, "local": None}
    data = b""
    try:
        if "bind" in x:
            s.bind(tuple(x["bind"]))
        if kind == "udp":
            s.sendto(x.get("send", "").encode("latin-1"), target)
            result["local"] = list(s.getsockname()[:2])
            if x.get("read", 1):
                data, _ = s.recvfrom(65536)
        else:
            s.connect(target)
            if kind == "tcp":
                result["local"] = list(s.getsockname()[:2])
            if x.get("send"):
                s.sendall(x["send"].encode("latin-1"))
            if x.get("shut"):
                s.shutdown(socket.SHUT_WR)
            want = x.get("read", "eof")
            deadline = time.monotonic() + timeout
            while want == "eof" or len(data) < want:
                s.settimeout(max(0.01, deadline - time.monotonic()))
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except socket.timeout:
        result["error"] = "timeout"
    except OSError as e:
        result["error"] = type(e).__name__
    finally:
        s.close()
    result["data"] = data.decode("latin-1")
    return result


print(json.dumps([exchange(x) for x in json.loads(sys.argv[1])]))
