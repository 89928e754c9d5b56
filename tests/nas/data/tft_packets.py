#!/usr/bin/python3
"""Packets for the packet-filter classifier, built with struct, and the
filter each must match, computed here from the packet filter semantics of
TS 24.008 10.5.6.12 (remote/local addresses and ports seen from the UE: in
the uplink the remote end is the destination, in the downlink the source;
ports only for the transports that start with a source and a destination
port (TCP, UDP, DCCP, SCTP, UDP-Lite), with those 4 octets present; the SPI of ESP
and AH; the type of service under its mask; the IPv6 flow label) and TS
24.501 9.11.4.13 for the Ethernet components (802.1Q tags walked, the
64-octet frame minimum, the FCS at the end). Filters are tried in
precedence order; no match is 256.

Output: "filters <json>" then one "case <name> <is_ip> <dl> <precedence>
<hex>" line per packet. Deterministic (random cases from seed 7).
"""
import ipaddress
import json
import random
import struct

FILTERS = [
    {"id": 1, "precedence": 10, "direction": "ul",
     "components": [{"remote_port": 53}, {"proto_id": 17}]},
    {"id": 2, "precedence": 20, "direction": "dl",
     "components": [{"ipv4_remote_addr": "198.51.100.0", "mask": "255.255.255.0"}]},
    {"id": 3, "precedence": 30, "direction": "both",
     "components": [{"ipv6_local_addr_prefix": "2001:db8:1::", "prefix_len": 48},
                    {"local_port_range": [5000, 5100]}]},
    {"id": 4, "precedence": 40, "direction": "ul",
     "components": [{"type_of_service": 0xB8, "mask": 0xFC}]},
    {"id": 5, "precedence": 50, "direction": "both", "components": [{"flow_label": 0x12345}]},
    {"id": 6, "precedence": 60, "direction": "ul",
     "components": [{"security_parameter_index": 0x12345678}]},
    {"id": 7, "precedence": 70, "direction": "ul",
     "components": [{"802.1q_ctag_vid": 100}, {"802.1q_stag_pcp_dei": 5}]},
    {"id": 8, "precedence": 85, "direction": "dl",
     "components": [{"ipv4_local_addr": "10.45.0.0", "mask": "255.255.0.0"},
                    {"remote_port_range": [8000, 8099]}, {"proto_id": 6}]},
    {"id": 9, "precedence": 90, "direction": "dl",
     "components": [{"destination_mac_addr": "020000000001"}]},
]


class Pkt:
    """What the filters look at, parsed from the octets built below."""

    def __init__(self, data, is_ip):
        self.v = 0
        self.ctag = self.stag = None
        self.frame = None
        self.ethertype = None
        ip = data
        if not is_ip:
            if len(data) < 64:
                self.bad = True
                return
            self.frame = data
            et, off = struct.unpack_from(">H", data, 12)[0], 14
            while et in (0x8100, 0x88A8):
                tci, nxt = struct.unpack_from(">HH", data, off)
                if et == 0x8100 and self.ctag is None:
                    self.ctag = tci
                if et == 0x88A8 and self.stag is None:
                    self.stag = tci
                et, off = nxt, off + 4
            self.ethertype = et
            ip = data[off:len(data) - 4] if et in (0x0800, 0x86DD) else b""
        self.bad = False
        if len(ip) >= 20 and ip[0] >> 4 == 4 and (ip[0] & 15) >= 5 and len(ip) >= (ip[0] & 15) * 4:
            self.v, hl = 4, (ip[0] & 15) * 4
            self.tos, self.proto = ip[1], ip[9]
            self.src, self.dst = ip[12:16], ip[16:20]
        elif len(ip) >= 40 and ip[0] >> 4 == 6:
            self.v, hl = 6, 40
            self.tos = (struct.unpack_from(">I", ip, 0)[0] >> 20) & 0xFF
            self.flow = struct.unpack_from(">I", ip, 0)[0] & 0xFFFFF
            self.proto = ip[6]
            self.src, self.dst = ip[8:24], ip[24:40]
        elif is_ip or ip:
            self.bad = True
            return
        self.l4 = ip[hl:] if self.v else b""


def addr_in(addr, net, mask):
    return all((a & m) == (n & m) for a, n, m in zip(addr, net, mask))


def comp_match(c, p, dl, direction):
    (k, val), = [(k, v) for k, v in c.items() if k not in ("mask", "prefix_len")]
    remote_addr = lambda: p.src if dl else p.dst
    local_addr = lambda: p.dst if dl else p.src
    if k in ("ipv4_remote_addr", "ipv4_local_addr"):
        if p.v != 4:
            return False
        a = remote_addr() if k == "ipv4_remote_addr" else local_addr()
        return addr_in(a, ipaddress.IPv4Address(val).packed, ipaddress.IPv4Address(c["mask"]).packed)
    if k == "ipv6_local_addr_prefix":
        if p.v != 6:
            return False
        net = ipaddress.IPv6Network((val, c["prefix_len"]))
        return ipaddress.IPv6Address(local_addr()) in net
    if k == "proto_id":
        return p.v != 0 and p.proto == val
    if k in ("remote_port", "local_port_range", "remote_port_range"):
        if p.v == 0 or p.proto not in (6, 17, 33, 132, 136) or len(p.l4) < 4:
            return False
        sport, dport = struct.unpack_from(">HH", p.l4, 0)
        remote = k.startswith("remote")
        port = (sport if dl else dport) if remote else (dport if dl else sport)
        if k == "remote_port":
            return port == val
        return val[0] <= port <= val[1]
    if k == "type_of_service":
        return p.v != 0 and (p.tos & c["mask"]) == val
    if k == "flow_label":
        return p.v == 6 and p.flow == val
    if k == "security_parameter_index":
        if p.v and p.proto == 50 and len(p.l4) >= 4:
            return struct.unpack_from(">I", p.l4, 0)[0] == val
        if p.v and p.proto == 51 and len(p.l4) >= 8:
            return struct.unpack_from(">I", p.l4, 4)[0] == val
        return False
    if k == "802.1q_ctag_vid":
        return p.ctag is not None and (p.ctag & 0xFFF) == val
    if k == "802.1q_stag_pcp_dei":
        return p.stag is not None and (p.stag >> 12) == val
    if k == "destination_mac_addr":
        return p.frame is not None and p.frame[0:6] == bytes.fromhex(val)
    raise ValueError(k)


def expected(data, is_ip, dl):
    p = Pkt(data, is_ip)
    if p.bad:
        return 256
    for f in sorted(FILTERS, key=lambda f: f["precedence"]):
        if f["direction"] != "both" and f["direction"] != ("dl" if dl else "ul"):
            continue
        if all(comp_match(c, p, dl, f["direction"]) for c in f["components"]):
            return f["precedence"]
    return 256


def ipv4(proto, src, dst, l4, tos=0, ihl=5):
    opts = bytes(4 * (ihl - 5))
    total = 4 * ihl + len(l4)
    hdr = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, tos, total, 0, 0, 64, proto, 0,
                      ipaddress.IPv4Address(src).packed, ipaddress.IPv4Address(dst).packed)
    return hdr + opts + l4


def ipv6(nh, src, dst, l4, tc=0, flow=0):
    return struct.pack(">IHBB16s16s", 6 << 28 | tc << 20 | flow, len(l4), nh, 64,
                       ipaddress.IPv6Address(src).packed, ipaddress.IPv6Address(dst).packed) + l4


def ports(sport, dport, rest=4):
    return struct.pack(">HH", sport, dport) + bytes(rest)


def frame(tags, ethertype, payload, dst="020000000001", src="020000000002"):
    f = bytes.fromhex(dst) + bytes.fromhex(src)
    for tpid, tci in tags:
        f += struct.pack(">HH", tpid, tci)
    f += struct.pack(">H", ethertype) + payload
    f += bytes(max(0, 60 - len(f)))
    return f + struct.pack(">I", 0xDEADBEEF)


CASES = [
    ("udp-53-up", ipv4(17, "10.0.0.1", "192.0.2.53", ports(4000, 53)), 1, 0),
    ("udp-53-up-ports-cut", ipv4(17, "10.0.0.1", "192.0.2.53", ports(4000, 53)[:2]), 1, 0),
    ("tcp-53-up", ipv4(6, "10.0.0.1", "192.0.2.53", ports(4000, 53)), 1, 0),
    ("icmp-up", ipv4(1, "10.0.0.1", "192.0.2.53", ports(4000, 53)), 1, 0),
    ("udp-53-down", ipv4(17, "192.0.2.53", "10.0.0.1", ports(53, 4000)), 1, 1),
    ("from-198.51.100.7-down", ipv4(6, "198.51.100.7", "10.0.0.1", ports(1, 2)), 1, 1),
    ("to-198.51.100.7-up", ipv4(6, "10.0.0.1", "198.51.100.7", ports(1, 2)), 1, 0),
    ("v6-local-up", ipv6(17, "2001:db8:1:5::1", "2001:db8:9::1", ports(5050, 9)), 1, 0),
    ("v6-local-down", ipv6(17, "2001:db8:9::1", "2001:db8:1:5::1", ports(9, 5100)), 1, 1),
    ("v6-port-outside", ipv6(17, "2001:db8:1:5::1", "2001:db8:9::1", ports(5101, 9)), 1, 0),
    ("tos-b9", ipv4(6, "10.0.0.1", "10.0.0.2", ports(1, 2), tos=0xB9), 1, 0),
    ("tos-b9-options", ipv4(6, "10.0.0.1", "10.0.0.2", ports(1, 2), tos=0xB9, ihl=6), 1, 0),
    ("v6-tc-b8", ipv6(59, "::1", "::2", b"", tc=0xB8), 1, 0),
    ("flow-label", ipv6(59, "::1", "::2", b"", flow=0x12345), 1, 1),
    ("esp-spi", ipv4(50, "10.0.0.1", "10.0.0.2", struct.pack(">II", 0x12345678, 1)), 1, 0),
    ("ah-spi", ipv4(51, "10.0.0.1", "10.0.0.2", struct.pack(">III", 0x04000000, 0x12345678, 1)), 1, 0),
    ("ah-spi-cut", ipv4(51, "10.0.0.1", "10.0.0.2", struct.pack(">I", 0x04000000)), 1, 0),
    ("tcp-8050-down", ipv4(6, "203.0.113.9", "10.45.3.4", ports(8050, 443)), 1, 1),
    ("udp-8050-down", ipv4(17, "203.0.113.9", "10.45.3.4", ports(8050, 443)), 1, 1),
    ("bad-version", bytes([0x50]) + bytes(39), 1, 0),
    ("short-ipv4", bytes([0x46, 0, 0, 0]), 1, 0),
    ("frame-tags", frame([(0x88A8, 0x5000 | 7), (0x8100, 100)], 0x0800,
                         ipv4(1, "10.0.0.1", "10.0.0.2", b"")), 0, 0),
    ("frame-udp-53", frame([(0x8100, 5)], 0x0800, ipv4(17, "10.0.0.1", "10.0.0.2", ports(1, 53))), 0, 0),
    ("frame-dst-mac", frame([], 0x88B5, b""), 0, 1),
    ("frame-other-mac", frame([], 0x88B5, b"", dst="020000000009"), 0, 1),
    ("frame-63", bytes(63), 0, 0),
]


def random_cases(n):
    rnd = random.Random(7)
    out = []
    v4 = ["10.0.0.1", "198.51.100.7", "198.51.101.7", "192.0.2.53", "10.45.0.9", "10.46.0.9"]
    v6 = ["2001:db8:1::5", "2001:db8:1:ffff::1", "2001:db8:2::5", "::1"]
    for i in range(n):
        dl = rnd.randint(0, 1)
        kind = rnd.choice(["v4", "v4", "v6", "frame"])
        proto = rnd.choice([6, 17, 1, 50, 51, 132])
        sp = rnd.choice([53, 4000, 5000, 5100, 5101, 8000, 8099, 8100])
        dp = rnd.choice([53, 443, 5050, 8050])
        l4 = ports(sp, dp) if proto not in (50, 51) else struct.pack(">III", 0x04000000, 0x12345678, 0x12345678)
        if rnd.random() < 0.2:
            l4 = l4[:rnd.randint(0, 3)]
        if kind == "v6":
            pkt = ipv6(proto, rnd.choice(v6), rnd.choice(v6), l4, tc=rnd.choice([0, 0xB8, 0xBB, 0xB4]),
                       flow=rnd.choice([0, 0x12345, 0x12344]))
        else:
            pkt = ipv4(proto, rnd.choice(v4), rnd.choice(v4), l4, tos=rnd.choice([0, 0xB8, 0xBB, 0xB4]),
                       ihl=rnd.choice([5, 5, 6]))
        if kind == "frame":
            tags = rnd.choice([[], [(0x8100, 100)], [(0x88A8, 0x5000), (0x8100, 100)], [(0x88A8, 0xB000 | 100)]])
            pkt = frame(tags, 0x0800, pkt, dst=rnd.choice(["020000000001", "020000000003"]))
            out.append(("random-%d" % i, pkt, 0, dl))
        else:
            out.append(("random-%d" % i, pkt, 1, dl))
    return out


print("filters " + json.dumps({"filters": FILTERS}))
for name, pkt, is_ip, dl in CASES + random_cases(300):
    print("case %s %d %d %d %s" % (name, is_ip, dl, expected(pkt, is_ip, dl), pkt.hex()))
