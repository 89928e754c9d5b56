#!/usr/bin/env python3
"""K_NG-RAN* for a target gNB (TS 33.501 A.11) with the generic KDF of
TS 33.220 B.2: HMAC-SHA-256(key, FC || P0 || L0 || P1 || L1), FC = 0x70,
P0 the target PCI (2 bytes), P1 its ARFCN-DL (3 bytes).

Usage: nr_kgnb_star.py KEY_HEX PCI ARFCN_DL
Prints the 32-byte result in hex.
"""
import hashlib
import hmac
import sys


def kdf(key, fc, params):
    s = bytes([fc])
    for p in params:
        s += p + len(p).to_bytes(2, "big")
    return hmac.new(key, s, hashlib.sha256).digest()


def main():
    key = bytes.fromhex(sys.argv[1])
    pci = int(sys.argv[2])
    arfcn = int(sys.argv[3])
    out = kdf(key, 0x70, [pci.to_bytes(2, "big"), arfcn.to_bytes(3, "big")])
    print(out.hex())


if __name__ == "__main__":
    main()
