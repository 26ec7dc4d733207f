"""A scripted FTP server: `ftp_peer.py SCRIPT` reads JSON {"port": N, "log": FILE, "body": TEXT,
"replies": {"COMMAND": "REPLY LINE", ...}, "pasv_host": "10,99,99,99"}; every command is logged
as a line; PASV names pasv_host (never where the data listener is) and RETR sends the body
there. Prints "ready" once listening."""
import json
import socket
import sys

script = json.load(open(sys.argv[1]))
listen = socket.socket()
listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listen.bind(("0.0.0.0", script["port"]))
listen.listen(4)
print("ready", flush=True)
log = open(script["log"], "w", buffering=1)
conn, _ = listen.accept()
control = conn.makefile("rwb", buffering=0)
replies = {"USER": "331 password please", "PASS": "230 logged in", **script["replies"]}


def say(line):
    control.write(line.encode() + b"\r\n")


say(replies.get("greeting", "220 ready"))
data_listener = None
while True:
    line = control.readline()
    if not line:
        break
    line = line.rstrip(b"\r\n").decode("latin-1")
    log.write(line + "\n")
    verb = line.split(" ")[0]
    if verb == "PASV" and "PASV" not in replies:
        data_listener = socket.socket()
        data_listener.bind(("0.0.0.0", 0))
        data_listener.listen(1)
        port = data_listener.getsockname()[1]
        say(f"227 Entering Passive Mode ({script.get('pasv_host', '10,99,99,99')},{port >> 8},{port & 255})")
    elif verb == "RETR" and "RETR" not in replies:
        say("150 here it comes")
        data, _ = data_listener.accept()
        data.sendall(script["body"].encode("latin-1"))
        data.close()
        say(replies.get("done", "226 done"))
    else:
        say(replies.get(verb, "200 ok"))
