"""DHCP peers for the client's tests, run inside the server's network namespace:

  dhcp_peer.py sniff IFACE LOG            log every datagram to UDP port 67 arriving on IFACE
  dhcp_peer.py serve SCENARIO.json LOG    a server of hand-built frames on AF_PACKET

The log holds one JSON object per line: {"t": monotonic seconds, "src", "dst", "dport", "dhcp": hex}
for a client message and {"t", "arp": target address} for an ARP request; the first line is
{"ready": true}. The scenario says how to answer, so that short leases, NAKs, ARP conflicts and
bad replies come from the test: see serve() for its keys."""
import json
import socket
import struct
import sys
import time

ETH_P_IP, ETH_P_ARP, ETH_P_ALL = 0x0800, 0x0806, 0x0003
COOKIE = b"\x63\x82\x53\x63"


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff


def ip_udp(payload, src, dst, sport=67, dport=68, frag=0, udp_sum=True):
    ulen = 8 + len(payload)
    pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 17, ulen)
    udp = struct.pack("!HHHH", sport, dport, ulen, 0) + payload
    csum = checksum(pseudo + udp) if udp_sum else 0
    if udp_sum and csum == 0:
        csum = 0xffff
    udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + ulen, 0, frag, 64, 17, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + udp


def options_of(dhcp):
    """{code: bytes} of the main options field (as a client writes it: no overload)."""
    out, i, opts = {}, 0, dhcp[240:]
    while i < len(opts):
        code = opts[i]
        if code == 0:
            i += 1
            continue
        if code == 255:
            break
        length = opts[i + 1]
        out.setdefault(code, opts[i + 2:i + 2 + length])
        i += 2 + length
    return out


def option_bytes(options):
    return b"".join(bytes([code, len(value)]) + value for code, value in options)


def reply(request, msg_type, yiaddr, server, lease, extra=()):
    """A reply to a client message: same xid and chaddr, the given type and options."""
    hdr = bytearray(240)
    hdr[0:4] = b"\x02\x01\x06\x00"
    hdr[4:8] = request[4:8]
    hdr[16:20] = socket.inet_aton(yiaddr)
    hdr[20:24] = socket.inet_aton(server)
    hdr[28:44] = request[28:44]
    hdr[236:240] = COOKIE
    opts = [(53, bytes([msg_type])), (54, socket.inet_aton(server))]
    if lease is not None:
        opts.append((51, struct.pack("!I", lease)))
    opts += [(1, socket.inet_aton("255.255.255.0")), (3, socket.inet_aton(server))]
    opts += [(code, bytes.fromhex(value)) for code, value in extra]
    return bytes(hdr) + option_bytes(opts) + b"\xff"


def bad_offers(request, server, ip):
    """Offers that must all be ignored, each for ip (the good offer is for another address)."""
    good = reply(request, 2, ip, server, 60)
    no_end = good[:-1]
    past_end = good[:240] + b"\x03\xff" + good[240:]  # swallows every option after it
    other_xid = good[:4] + bytes(b ^ 0xff for b in good[4:8]) + good[8:]
    other_mac = good[:28] + bytes(b ^ 0x01 for b in good[28:34]) + good[34:]
    bad_cookie = good[:236] + b"\x63\x82\x53\x00" + good[240:]
    no_53 = good[:240] + option_bytes([(54, socket.inet_aton(server))]) + b"\xff"
    no_54 = good[:240] + option_bytes([(53, b"\x02")]) + b"\xff"
    datagrams = [ip_udp(p, server, "255.255.255.255") for p in
                 (no_end, past_end, other_xid, other_mac, bad_cookie, no_53, no_54, good[:239])]
    d = bytearray(ip_udp(good, server, "255.255.255.255"))
    d[26] ^= 0x55  # UDP checksum
    datagrams.append(bytes(d))
    d = bytearray(ip_udp(good, server, "255.255.255.255"))
    d[10] ^= 0x55  # IP header checksum
    datagrams.append(bytes(d))
    datagrams.append(ip_udp(good, server, "255.255.255.255", dport=69))
    datagrams.append(ip_udp(good, server, "255.255.255.255")[:100])  # truncated
    datagrams.append(ip_udp(good, server, "255.255.255.255")[:27])   # shorter than the headers
    datagrams.append(ip_udp(good, server, "255.255.255.255", frag=0x2000))  # first of fragments
    tail = ip_udp(good, server, "255.255.255.255", frag=0x0010)
    datagrams.append(tail)  # a later fragment
    return datagrams


class Link:
    def __init__(self, iface):
        self.iface = iface
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((iface, ETH_P_ALL))
        self.mac = self.sock.getsockname()[4]

    def send_ip(self, datagram, dst_mac=b"\xff" * 6):
        self.sock.send(dst_mac + self.mac + struct.pack("!H", ETH_P_IP) + datagram)

    def receive(self, timeout):
        """(kind, record, frame) of a client message or ARP request, or None."""
        self.sock.settimeout(timeout)
        try:
            frame, addr = self.sock.recvfrom(2048)
        except socket.timeout:
            return None
        if addr[2] == socket.PACKET_OUTGOING:
            return "other", None, frame
        kind = struct.unpack("!H", frame[12:14])[0]
        if kind == ETH_P_ARP and len(frame) >= 42 and frame[20:22] == b"\x00\x01":
            return "arp", {"t": time.monotonic(), "arp": socket.inet_ntoa(frame[38:42]),
                           "sender": socket.inet_ntoa(frame[28:32])}, frame
        if kind != ETH_P_IP or frame[23] != 17:
            return "other", None, frame
        ihl = (frame[14] & 15) * 4
        udp = frame[14 + ihl:]
        dport = struct.unpack("!H", udp[2:4])[0]
        if dport != 67:
            return "other", None, frame
        total = struct.unpack("!H", frame[16:18])[0]
        dhcp = frame[14 + ihl + 8:14 + total]
        return "dhcp", {"t": time.monotonic(), "src": socket.inet_ntoa(frame[26:30]),
                        "dst": socket.inet_ntoa(frame[30:34]), "sport": struct.unpack("!H", udp[0:2])[0],
                        "dport": dport, "dhcp": dhcp.hex(), "ip_total": total,
                        "udp_sum": struct.unpack("!H", udp[6:8])[0]}, frame


def log_line(log, record):
    log.write(json.dumps(record) + "\n")
    log.flush()


def sniff(iface, log_path):
    link = Link(iface)
    with open(log_path, "a") as log:
        log_line(log, {"ready": True})
        while True:
            got = link.receive(None)
            if got and got[0] in ("dhcp", "arp"):
                log_line(log, got[1])


def serve(scenario_path, log_path):
    """Scenario keys: iface, server, ip (offered), lease (seconds or null: no option 51),
    offer (answer DISCOVERs), select ("ack", "nak" or "ignore" for REQUESTs with option 50),
    renew (answers to REQUESTs without it, consumed in order, then "ignore"), arp (answer ARP
    requests for ip from another MAC), bad_first (a burst of bad offers before the good one),
    extra ([code, hex] options of every reply)."""
    with open(scenario_path) as f:
        sc = json.load(f)
    link = Link(sc["iface"])
    renew_answers = list(sc.get("renew", []))
    server, ip, lease = sc["server"], sc["ip"], sc.get("lease", 60)
    extra = sc.get("extra", [])
    with open(log_path, "a") as log:
        log_line(log, {"ready": True})
        while True:
            got = link.receive(None)
            if not got or got[0] == "other":
                continue
            kind, record, frame = got
            log_line(log, record)
            if kind == "arp":
                if sc.get("arp") and record["arp"] == ip:
                    mac = b"\x02\x99\x99\x99\x99\x99"
                    arp = struct.pack("!HHBBH", 1, ETH_P_IP, 6, 4, 2) + mac + socket.inet_aton(ip) \
                        + frame[22:28] + frame[28:32]
                    link.sock.send(frame[6:12] + link.mac + struct.pack("!H", ETH_P_ARP) + arp + bytes(18))
                continue
            dhcp = bytes.fromhex(record["dhcp"])
            opts = options_of(dhcp)
            msg_type = opts.get(53, b"\0")[0]
            answer = None
            if msg_type == 1 and sc.get("offer", True):
                if sc.get("bad_first"):
                    for d in bad_offers(dhcp, server, sc.get("bad_ip", "10.77.0.66")):
                        link.send_ip(d)
                    time.sleep(0.2)
                answer = reply(dhcp, 2, ip, server, lease, extra)
            elif msg_type == 3 and 50 in opts:
                action = sc.get("select", "ack")
                if action != "ignore":
                    answer = reply(dhcp, 5 if action == "ack" else 6, ip if action == "ack" else "0.0.0.0",
                                   server, lease if action == "ack" else None, extra)
            elif msg_type == 3:
                action = renew_answers.pop(0) if renew_answers else "ignore"
                if action != "ignore":
                    answer = reply(dhcp, 5 if action == "ack" else 6, ip if action == "ack" else "0.0.0.0",
                                   server, lease if action == "ack" else None, extra)
            if answer:
                link.send_ip(ip_udp(answer, server, "255.255.255.255"))


if __name__ == "__main__":
    {"sniff": sniff, "serve": serve}[sys.argv[1]](*sys.argv[2:])
