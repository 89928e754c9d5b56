#!/usr/bin/python3
"""EAP-AKA keys of RFC 4187 7, written from the RFC and FIPS 186-2 change
notice 1 (3.1 and 3.3, no XSEED): MK = SHA-1(Identity|IK|CK), then the PRF
from XKEY = MK gives K_encr (16), K_aut (16), MSK (64), EMSK (64).

usage: eap_aka_keys.py IDENTITY_HEX IK_HEX CK_HEX   -> MK K_encr K_aut MSK EMSK (hex)
       eap_aka_keys.py --prf XKEY_HEX N              -> N octets of the PRF (hex)
       eap_aka_keys.py --hmac DIGEST KEY_HEX DATA_HEX -> HMAC (python hmac)
"""
import hashlib
import hmac
import struct
import sys


def sha1_g(c):
    """G(t, c): the SHA-1 compression function from the initial value over
    c padded with zeros to 512 bits (FIPS 186-2 3.3), FIPS 180 6.1.2."""
    block = c + bytes(64 - len(c))
    h = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0]
    w = list(struct.unpack(">16I", block))
    rotl = lambda x, n: ((x << n) | (x >> (32 - n))) & 0xFFFFFFFF
    for t in range(16, 80):
        w.append(rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1))
    a, b, c_, d, e = h
    for t in range(80):
        if t < 20:
            f, k = (b & c_) | (~b & d), 0x5A827999
        elif t < 40:
            f, k = b ^ c_ ^ d, 0x6ED9EBA1
        elif t < 60:
            f, k = (b & c_) | (b & d) | (c_ & d), 0x8F1BBCDC
        else:
            f, k = b ^ c_ ^ d, 0xCA62C1D6
        a, b, c_, d, e = (rotl(a, 5) + f + e + k + w[t]) & 0xFFFFFFFF, a, rotl(b, 30), c_, d
    return struct.pack(">5I", *[(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c_, d, e])])


def fips186_2_prf(xkey, n):
    out = b""
    x = int.from_bytes(xkey, "big")
    while len(out) < n:
        for _ in range(2):
            w = sha1_g(x.to_bytes(20, "big"))
            out += w
            x = (1 + x + int.from_bytes(w, "big")) % (1 << 160)
    return out[:n]


def main():
    a = sys.argv[1:]
    if a[0] == "--prf":
        print(fips186_2_prf(bytes.fromhex(a[1]), int(a[2])).hex())
        return
    if a[0] == "--hmac":
        print(hmac.new(bytes.fromhex(a[2]), bytes.fromhex(a[3]), a[1]).hexdigest())
        return
    identity, ik, ck = (bytes.fromhex(x) for x in a[:3])
    mk = hashlib.sha1(identity + ik + ck).digest()
    k = fips186_2_prf(mk, 160)
    print(mk.hex(), k[0:16].hex(), k[16:32].hex(), k[32:96].hex(), k[96:160].hex())


main()
