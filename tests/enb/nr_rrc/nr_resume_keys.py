#!/usr/bin/python3
"""Keys of an NR RRC resume, written from the standards alone:

- resumeMAC-I (TS 38.331 5.3.13.3): the 16 least significant bits of the
  128-NIA2 MAC-I over the UPER encoding, as a whole message (a multiple of
  8 bits), of VarResumeMAC-Input {sourcePhysCellId (10 bits),
  targetCellIdentity (36 bits), source-c-RNTI (16 bits)}: 62 bits and 2
  padding bits. The key is K_RRCint of the suspended K_gNB (TS 33.501 A.8),
  COUNT, BEARER and DIRECTION all ones. 128-NIA2 is AES-CMAC over
  COUNT | BEARER | DIRECTION | 0^26 | message taken bit by bit (TS 33.401
  B.2.3, NIST SP 800-38B).
- K_gNB* (TS 33.501 A.11): HMAC-SHA-256 with FC 0x70, the target PCI
  (2 bytes) and its ARFCN-DL (3 bytes).

Usage: nr_resume_keys.py KGNB_HEX SOURCE_PCI TARGET_CELL_ID SOURCE_CRNTI TARGET_PCI ARFCN
Prints the resumeMAC-I (4 hex digits) and K_gNB* (64 hex digits).
"""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def kdf(key, fc, *params):
    s = bytes([fc])
    for p in params:
        s += p + len(p).to_bytes(2, "big")
    return hmac.new(key, s, hashlib.sha256).digest()


def aes(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def shl(b):
    v = (int.from_bytes(b, "big") << 1) & ((1 << 128) - 1)
    return v.to_bytes(16, "big")


def cmac_bits(key, bits):
    """AES-CMAC of a message given as a string of '0'/'1'."""
    l = aes(key, bytes(16))
    k1 = shl(l)
    if l[0] & 0x80:
        k1 = k1[:15] + bytes([k1[15] ^ 0x87])
    k2 = shl(k1)
    if k1[0] & 0x80:
        k2 = k2[:15] + bytes([k2[15] ^ 0x87])
    n = max(1, (len(bits) + 127) // 128)
    complete = len(bits) > 0 and len(bits) % 128 == 0
    last = bits[(n - 1) * 128:]
    if complete:
        sub = k1
    else:
        last = (last + "1").ljust(128, "0")
        sub = k2
    blocks = [bits[i * 128:(i + 1) * 128] for i in range(n - 1)] + [last]
    x = bytes(16)
    for i, blk in enumerate(blocks):
        b = int(blk, 2).to_bytes(16, "big")
        if i == n - 1:
            b = bytes(p ^ q for p, q in zip(b, sub))
        x = aes(key, bytes(p ^ q for p, q in zip(x, b)))
    return x


def main():
    kgnb = bytes.fromhex(sys.argv[1])
    src_pci, cell_id, crnti, dst_pci, arfcn = (int(a, 0) for a in sys.argv[2:7])
    k_rrc_int = kdf(kgnb, 0x69, b"\x04", b"\x02")[16:]
    msg = format(src_pci, "010b") + format(cell_id, "036b") + format(crnti, "016b")
    msg = msg.ljust((len(msg) + 7) // 8 * 8, "0")
    head = format(0xFFFFFFFF, "032b") + "11111" + "1" + "0" * 26
    mac_i = cmac_bits(k_rrc_int, head + msg)[:4]
    star = kdf(kgnb, 0x70, dst_pci.to_bytes(2, "big"), arfcn.to_bytes(3, "big"))
    print("%04x %s" % (int.from_bytes(mac_i[2:4], "big"), star.hex()))


if __name__ == "__main__":
    main()
