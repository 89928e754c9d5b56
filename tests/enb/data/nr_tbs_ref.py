#!/usr/bin/python3
"""Transport block size of TS 38.214 5.1.3.2 (with the LDPC base graph of
TS 38.212 7.2.2 and the code-block segmentation of TS 38.212 5.2.2), written
from the standard with exact fractions.

argv[1]: the TBS table file (TS 38.214 Table 5.1.3.2-1).
stdin: lines "N_RE R Qm v" with R in units of 1/2048.
stdout: lines "TBS bg total_bytes" (bg 1 or 2; bytes of the transport block
with its CRC and the code-block CRCs).
"""
import math
import sys
from fractions import Fraction

table = []
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith('#') or not line.strip():
            continue
        table.append(int(line.split()[1]))


def floor_log2(x):
    return math.floor(x).bit_length() - 1


def tbs_of(n_re, r2048, qm, v):
    R = Fraction(r2048, 2048)
    n_info = n_re * R * qm * v
    if n_info <= 3824:
        n = max(3, floor_log2(n_info) - 6) if n_info >= 1 else 3
        np = max(24, 2 ** n * math.floor(n_info / 2 ** n))
        return min(t for t in table if t >= np)
    n = floor_log2(n_info - 24) - 5
    q = (n_info - 24) / 2 ** n
    rq = math.floor(q + Fraction(1, 2))
    np = max(3840, 2 ** n * rq)
    if R <= Fraction(1, 4):
        c = math.ceil(Fraction(np + 24, 3816))
        return 8 * c * math.ceil(Fraction(np + 24, 8 * c)) - 24
    if np > 8424:
        c = math.ceil(Fraction(np + 24, 8424))
        return 8 * c * math.ceil(Fraction(np + 24, 8 * c)) - 24
    return 8 * math.ceil(Fraction(np + 24, 8)) - 24


for line in sys.stdin:
    if not line.strip():
        continue
    n_re, r, qm, v = map(int, line.split())
    a = tbs_of(n_re, r, qm, v)
    R = Fraction(r, 2048)
    bg2 = a <= 292 or (a <= 3824 and R <= Fraction(67, 100)) or R <= Fraction(1, 4)
    crc = 24 if a > 3824 else 16
    b = a + crc
    kcb = 3840 if bg2 else 8448
    c = 1 if b <= kcb else math.ceil(Fraction(b, kcb - 24))
    total = b // 8 + (3 * c if c > 1 else 0)
    print(a, 2 if bg2 else 1, total)
