"""Forged UDP datagrams on lo, run inside the test's namespace.

udp_spoof.py SOURCE_PORT DEST_PORT [PAYLOAD_HEX]: sends one IPv4 datagram (PAYLOAD or "forged")
from 127.0.0.1:SOURCE_PORT to 127.0.0.1:DEST_PORT through a raw socket, then an ordinary one
(PAYLOAD or "marker") from a socket of its own to the same port, and watches lo until that one's answer comes back. Prints a JSON list of the
[source port, destination port] of every other datagram the destination port sent meanwhile; a
service handles its datagrams in order, so an answer to the forged one comes first."""
import json
import socket
import struct
import sys
import time

from dhcp_peer import ip_udp

ETH_P_ALL = 3
PACKET_OUTGOING = 4


def main():
    sport, dport = int(sys.argv[1]), int(sys.argv[2])
    payload = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else None
    sniff = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sniff.bind(("lo", 0))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.sendto(ip_udp(payload or b"forged", "127.0.0.1", "127.0.0.1", sport, dport), ("127.0.0.1", 0))
    marker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    marker.bind(("127.0.0.1", 0))
    mport = marker.getsockname()[1]
    marker.sendto(payload or b"marker", ("127.0.0.1", dport))
    seen = []
    deadline = time.monotonic() + 20
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            sys.exit(f"no answer to the ordinary datagram from port {dport}; saw {seen}")
        sniff.settimeout(left)
        frame, address = sniff.recvfrom(65535)
        if address[2] == PACKET_OUTGOING:
            continue
        ip = frame[14:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
            continue
        at = (ip[0] & 15) * 4
        src, dst = struct.unpack("!HH", ip[at:at + 4])
        if src != dport:
            continue
        if dst == mport:
            break
        seen.append([src, dst])
    print(json.dumps(seen))


main()
