"""`telnet_peer.py PORT LOG HEX [close]`: accepts one connection, sends the bytes HEX, and appends
everything it receives to LOG as it comes; with "close" it closes half a second after sending.
Prints "ready" once listening."""
import socket
import sys
import time

port, log, data = int(sys.argv[1]), sys.argv[2], bytes.fromhex(sys.argv[3])
close = len(sys.argv) > 4 and sys.argv[4] == "close"
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(1)
print("ready", flush=True)
conn, _ = s.accept()
conn.sendall(data)
if close:
    time.sleep(0.5)
    conn.close()
    sys.exit(0)
with open(log, "ab", buffering=0) as f:
    while True:
        got = conn.recv(4096)
        if not got:
            break
        f.write(got)
