"""A scripted TFTP server: `tftp_peer.py SCRIPT` reads JSON {"listen": [ADDR, PORT], "alt": ADDR,
"log": FILE, "steps": [...]}; it waits for the request on the listening socket, then runs the steps:
{"send": HEX, "via": "transfer"|"alt"} sends from a fresh transfer socket on the listening address or
from a socket on the alt address; {"recv": true} waits for one packet to the transfer socket. Every
packet received is logged as "TIME HEX" lines; it prints "ready" once listening."""
import json
import select
import socket
import sys
import time

script = json.load(open(sys.argv[1]))
host, port = script["listen"]
listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listen.bind((host, port))
transfer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
transfer.bind((host, 0))
alt = None
if script.get("alt"):
    alt = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    alt.bind((script["alt"], 0))
log = open(script["log"], "w", buffering=1)
print("ready", flush=True)
start = None


def note(data):
    global start
    now = time.monotonic()
    start = start or now
    log.write(f"{now - start:.3f} {data.hex()}\n")


data, client = listen.recvfrom(70000)
note(data)
if script.get("silent"):
    while True:
        data, _ = listen.recvfrom(70000)
        note(data)
for step in script["steps"]:
    if "send" in step:
        sock = alt if step.get("via") == "alt" else transfer
        sock.sendto(bytes.fromhex(step["send"]), client)
    else:
        ready, _, _ = select.select([transfer], [], [], 10)
        if not ready:
            log.write("nothing\n")
            break
        data, _ = transfer.recvfrom(70000)
        note(data)
log.write("end\n")
time.sleep(30)
