#!/usr/bin/python3
# Reference values of the Gold sequence of TS 36.211 7.2 / TS 38.211 5.2.1,
# computed directly from the definition with numpy (no jump-ahead). Prints, for
# each (c_init, n), the 32 bits c(n)..c(n+31) as a hex word, c(n) in the most
# significant bit. Used to fill the table of pn_test.cpp.
import numpy as np

NC = 1600


def gold(c_init, length):
    total = NC + length + 31
    x1 = np.zeros(total, dtype=np.uint8)
    x2 = np.zeros(total, dtype=np.uint8)
    x1[0] = 1
    for i in range(31):
        x2[i] = (c_init >> i) & 1
    for n in range(total - 31):
        x1[n + 31] = x1[n + 3] ^ x1[n]
        x2[n + 31] = x2[n + 3] ^ x2[n + 2] ^ x2[n + 1] ^ x2[n]
    return x1[NC:NC + length] ^ x2[NC:NC + length]


CASES = [(0, 0), (1, 0), (0x7FFFFFFF, 0), (0x12345678, 0), (4660, 15), (4660, 64),
         (503, 4095), (503, 4096), (0x5A5A5A5, 123457), (1, 1000000)]
for c_init, n in CASES:
    c = gold(c_init, n + 32)[n:]
    w = 0
    for b in c:
        w = (w << 1) | int(b)
    print("{0x%08X, %d, 0x%08X}," % (c_init, n, w))
