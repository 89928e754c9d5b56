#!/usr/bin/env python3
"""Transport block size of TS 38.214 5.1.3.2, written from the standard.

Usage: nr_tbs_model.py N_RE RATE_X2048 QM LAYERS ... (groups of four)
prints one TBS in bytes per group.
"""
import sys
from fractions import Fraction
from math import ceil, floor, log2

# Table 5.1.3.2-1: TBS for N_info <= 3824.
TABLE = [24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152, 160, 168,
         176, 184, 192, 208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368, 384, 408, 432,
         456, 480, 504, 528, 552, 576, 608, 640, 672, 704, 736, 768, 808, 848, 888, 928, 984,
         1032, 1064, 1128, 1160, 1192, 1224, 1256, 1288, 1320, 1352, 1416, 1480, 1544, 1608,
         1672, 1736, 1800, 1864, 1928, 2024, 2088, 2152, 2216, 2280, 2408, 2472, 2536, 2600,
         2664, 2728, 2792, 2856, 2976, 3104, 3240, 3368, 3496, 3624, 3752, 3824]


def tbs_bits(n_re, rate, qm, v):
    r = Fraction(rate, 2048)
    n_info = n_re * r * qm * v
    if n_info <= 3824:
        n = max(3, floor(log2(n_info)) - 6)
        n_p = max(24, 2 ** n * floor(n_info / 2 ** n))
        return next(t for t in TABLE if t >= n_p)
    n = floor(log2(n_info - 24)) - 5
    q = (n_info - 24) / 2 ** n
    n_p = max(3840, 2 ** n * floor(q + Fraction(1, 2)))
    if r <= Fraction(1, 4):
        c = ceil(Fraction(n_p + 24, 3816))
        return 8 * c * ceil(Fraction(n_p + 24, 8 * c)) - 24
    if n_p > 8424:
        c = ceil(Fraction(n_p + 24, 8424))
        return 8 * c * ceil(Fraction(n_p + 24, 8 * c)) - 24
    return 8 * ceil(Fraction(n_p + 24, 8)) - 24


if __name__ == "__main__":
    a = [int(x) for x in sys.argv[1:]]
    print(" ".join(str(tbs_bits(*a[i:i + 4]) // 8) for i in range(0, len(a), 4)))
