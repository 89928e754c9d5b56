#!/usr/bin/python3
"""MAC-I of an NR PDCP PDU under 128-NIA2 with the RRC integrity key of a
K_gNB, written from TS 33.501 A.8 (key derivation) and TS 33.401 B.2.3
(128-EIA2/NIA2 = AES-CMAC over COUNT | BEARER | DIRECTION | 0^26 | message).

Usage: nr_nia2.py KGNB_HEX COUNT BEARER DIRECTION MESSAGE_HEX
Prints the 4-byte MAC-I in hex.
"""
import hmac
import hashlib
import sys

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms


def k_rrc_int(kgnb, alg):
    # FC 0x69, P0 = algorithm type distinguisher N-RRC-int-alg (0x04),
    # P1 = algorithm identity; the key is the 128 low bits of the output.
    s = bytes([0x69, 0x04, 0x00, 0x01, alg, 0x00, 0x01])
    return hmac.new(kgnb, s, hashlib.sha256).digest()[16:]


def nia2(key, count, bearer, direction, msg):
    m = count.to_bytes(4, "big") + bytes([(bearer << 3) | (direction << 2), 0, 0, 0]) + msg
    c = cmac.CMAC(algorithms.AES(key))
    c.update(m)
    return c.finalize()[:4]


def main():
    kgnb = bytes.fromhex(sys.argv[1])
    count, bearer, direction = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    msg = bytes.fromhex(sys.argv[5])
    print(nia2(k_rrc_int(kgnb, 2), count, bearer, direction, msg).hex())


if __name__ == "__main__":
    main()
