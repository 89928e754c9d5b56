#!/usr/bin/python3
# PLMN identities in the TBCD form of TS 24.008 10.5.1.13 (figure 10.5.13):
# octet 1: MCC digit 2 | MCC digit 1, octet 2: MNC digit 3 | MCC digit 3,
# octet 3: MNC digit 2 | MNC digit 1 (high nibble | low nibble), MNC digit 3
# = 0xF for a two-digit MNC; and the base station's own form: the digits in
# reading order, two per byte, high nibble first, 0xF after a two-digit MNC.
# Prints "<MCC digits> <MNC digits> <own form hex> <TBCD hex>"
# for every MCC with two sample MNCs and every two- and three-digit MNC with
# two sample MCCs.


def tbcd(mcc, mnc):
    d = [int(c) for c in mcc]
    n = [int(c) for c in mnc]
    n3 = n[2] if len(n) == 3 else 0xF
    return bytes([d[1] << 4 | d[0], n3 << 4 | d[2], n[1] << 4 | n[0]])


def own(mcc, mnc):
    s = mcc + mnc + ("F" if len(mnc) == 2 else "")
    return bytes.fromhex(s)


cases = []
for m in range(1000):
    cases += [("%03d" % m, "15"), ("%03d" % m, "123")]
for mcc in ("208", "310"):
    cases += [(mcc, "%02d" % n) for n in range(100)]
    cases += [(mcc, "%03d" % n) for n in range(1000)]
for mcc, mnc in cases:
    print(mcc, mnc, own(mcc, mnc).hex(), tbcd(mcc, mnc).hex())
