"""`dns_probe.py ADDR PORT HEX...` sends each packet from one socket and prints, per packet,
"SOURCE HEX" of the reply that came within five seconds (a sanitizer build on a busy machine
answers slowly), or "none"."""
import socket
import sys

addr, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
for packet in sys.argv[3:]:
    s.sendto(bytes.fromhex(packet), (addr, port))
    try:
        data, src = s.recvfrom(2048)
        print(src[0], data.hex())
    except socket.timeout:
        print("none")
