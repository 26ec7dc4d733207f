"""A scripted TCP server for client tests: `http_peer.py SCRIPT` reads a JSON script
{"port": N, "family": "inet"|"inet6", "log": DIR, "replies": [{"send": TEXT, "then": "close"|"hang"}, ...]},
answers the i-th connection with the i-th reply (the last one repeats) after reading its request
(headers and a Content-Length body), records each request as DIR/N.req and prints "ready"."""
import json
import socket
import sys
import time


def read_request(conn):
    conn.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        return head + b"\r\n\r\n" + body
    except (socket.timeout, ConnectionError):
        return data


def main():
    script = json.load(open(sys.argv[1]))
    family = socket.AF_INET6 if script.get("family") == "inet6" else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", script["port"]))
    s.listen(16)
    print("ready", flush=True)
    replies = script["replies"]
    n = 0
    held = []
    while True:
        conn, _ = s.accept()
        reply = replies[min(n, len(replies) - 1)]
        request = read_request(conn)
        with open(f"{script['log']}/{n}.req", "wb") as f:
            f.write(request)
        n += 1
        conn.sendall(reply["send"].encode("latin-1"))
        if reply.get("then") == "hang":
            held.append(conn)
        else:
            time.sleep(0.05)
            conn.close()


main()
