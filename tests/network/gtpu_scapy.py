#!/usr/bin/python3
"""GTP-U datagrams built with scapy's contrib gtp layer, for the receive
check: one "D <hex>" line per datagram to send, then one "E <hex>" line per
payload the tunnel (TEID 0x77) must receive, in order."""
import sys

from scapy.contrib.gtp import (GTP_U_Header, GTPEchoRequest, GTPPDUSessionContainer)
from scapy.packet import Raw, bind_layers


def out(tag, b):
    print(tag, bytes(b).hex())


def main():
    teid = 0x77
    # Plain G-PDU.
    p1 = GTP_U_Header(teid=teid, gtp_type=255) / Raw(b"\x01\x02\x03")
    out("D", p1)
    # Sequence number set.
    p2 = GTP_U_Header(teid=teid, gtp_type=255, S=1, seq=4660) / Raw(b"\x04\x05")
    out("D", p2)
    # DL PDU Session Container (QFI 9, RQI).
    p3 = (GTP_U_Header(teid=teid, gtp_type=255, E=1, next_ex=0x85) /
          GTPPDUSessionContainer(type=0, QFI=9, R=1, NextExtHdr=0) / Raw(b"\x06"))
    out("D", p3)
    # UL PDU Session Container (QFI 3).
    p4 = (GTP_U_Header(teid=teid, gtp_type=255, E=1, next_ex=0x85) /
          GTPPDUSessionContainer(type=1, QFI=3, NextExtHdr=0) / Raw(b"\x07\x08"))
    out("D", p4)
    # Three packets in one datagram.
    multi = (bytes(GTP_U_Header(teid=teid, gtp_type=255) / Raw(b"\x0a" * 5)) +
             bytes(GTP_U_Header(teid=teid, gtp_type=255, S=1, seq=1) / Raw(b"\x0b" * 6)) +
             bytes(GTP_U_Header(teid=teid, gtp_type=255) / Raw(b"\x0c" * 7)))
    out("D", multi)
    # Bad lengths: longer than the datagram (refused), and shorter (the
    # bytes beyond are ignored).
    out("D", GTP_U_Header(teid=teid, gtp_type=255, length=40) / Raw(b"\x0d" * 4))
    out("D", GTP_U_Header(teid=teid, gtp_type=255, length=2) / Raw(b"\x0e" * 6))
    # A wrong version and an Echo Request (answered, never delivered).
    bad = bytearray(bytes(GTP_U_Header(teid=teid, gtp_type=255) / Raw(b"\x0f")))
    bad[0] = (bad[0] & 0x1F) | 0x40
    out("D", bad)
    out("D", GTP_U_Header(teid=0, gtp_type=1, S=1, seq=9) / GTPEchoRequest())
    for e in [b"\x01\x02\x03", b"\x04\x05", b"\x06", b"\x07\x08", b"\x0a" * 5, b"\x0b" * 6,
              b"\x0c" * 7, b"\x0e" * 2]:
        out("E", e)
    return 0


if __name__ == "__main__":
    sys.exit(main())
