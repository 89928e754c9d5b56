#!/usr/bin/python3
"""NR sequences written from TS 38.211 with numpy, as the reference of the
sequence tests. Commands (argv[1]):
  pss                 3 lines of 127 values d_PSS for N_ID2 = 0..2 (7.4.2.2)
  sss                 1008 lines of 127 values d_SSS for N_ID = 0..1007 (7.4.2.3)
  type1 <phi folder>  for each input line "n u v" (stdin): 12 n floats, the
                      real and imaginary parts of r_u,v of length 6 n (5.2.2)
  type2               for each input line "n c_init": 12 n floats, the DFT of
                      the pi/2-BPSK Gold sequence of length 6 n (5.2.3,
                      6.4.1.1.1.2), scaled by 1 / sqrt(6 n)
  hop                 for each input line "kind slot symb_or_hop n_id mode size":
                      "u v" (6.3.2.2, 6.4.1.1.1.2, 6.4.1.4.2)
"""
import math
import os
import sys

import numpy as np


def gold(c_init, n):
    nc = 1600
    tot = n + nc + 31
    x1 = np.zeros(tot, dtype=np.uint8)
    x2 = np.zeros(tot, dtype=np.uint8)
    x1[0] = 1
    for i in range(31):
        x2[i] = (c_init >> i) & 1
    for i in range(tot - 31):
        x1[i + 31] = x1[i + 3] ^ x1[i]
        x2[i + 31] = x2[i + 3] ^ x2[i + 2] ^ x2[i + 1] ^ x2[i]
    return (x1[nc:nc + n] ^ x2[nc:nc + n]).astype(int)


def mseq(init, taps):
    x = list(init) + [0] * 120
    for i in range(120):
        x[i + 7] = (sum(x[i + t] for t in taps)) % 2
    return x


def is_prime(x):
    if x < 2:
        return False
    return all(x % d for d in range(2, int(math.isqrt(x)) + 1))


def read_phi(folder, n):
    rows = []
    with open(os.path.join(folder, 'nr_low_papr_phi_%d.txt' % n)) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            rows.append([int(v) for v in line.split()[1:]])
    return rows


def type1(folder, n, u, v):
    m = 6 * n
    if m in (6, 12, 18, 24):
        phi = read_phi(folder, m)[u]
        return np.exp(1j * np.array(phi) * np.pi / 4)
    if m == 30:
        k = np.arange(30)
        return np.exp(-1j * np.pi * (u + 1) * (k + 1) * (k + 2) / 31)
    nzc = max(p for p in range(2, m) if is_prime(p))
    from fractions import Fraction
    qbar = Fraction(nzc * (u + 1), 31)
    q = math.floor(qbar + Fraction(1, 2)) + v * (-1) ** math.floor(2 * qbar)
    k = np.arange(m) % nzc
    # exact phase index: q k (k + 1) mod 2 nzc, in units of pi / nzc
    ph = (q * k * (k + 1)) % (2 * nzc)
    return np.exp(-1j * np.pi * ph / nzc)


def main():
    cmd = sys.argv[1]
    if cmd == 'pss':
        x = mseq([0, 1, 1, 0, 1, 1, 1], (4, 0))
        for nid2 in range(3):
            print(' '.join(str(1 - 2 * x[(n + 43 * nid2) % 127]) for n in range(127)))
    elif cmd == 'sss':
        x0 = mseq([1, 0, 0, 0, 0, 0, 0], (4, 0))
        x1 = mseq([1, 0, 0, 0, 0, 0, 0], (1, 0))
        for nid in range(1008):
            nid1, nid2 = nid // 3, nid % 3
            m0 = 15 * (nid1 // 112) + 5 * nid2
            m1 = nid1 % 112
            print(' '.join(str((1 - 2 * x0[(n + m0) % 127]) * (1 - 2 * x1[(n + m1) % 127]))
                           for n in range(127)))
    elif cmd == 'type1':
        for line in sys.stdin:
            n, u, v = map(int, line.split())
            r = type1(sys.argv[2], n, u, v)
            print(' '.join('%.7f %.7f' % (z.real, z.imag) for z in r))
    elif cmd == 'type2':
        for line in sys.stdin:
            n, c_init = map(int, line.split())
            m = 6 * n
            c = gold(c_init, m)
            i = np.arange(m)
            x = np.exp(1j * np.pi / 2 * (i % 2)) / np.sqrt(2) * ((1 - 2 * c) + 1j * (1 - 2 * c))
            y = np.fft.fft(x) / np.sqrt(m)
            print(' '.join('%.7f %.7f' % (z.real, z.imag) for z in y))
    elif cmd == 'hop':
        cache = {}

        def seq(ci, n):
            if ci not in cache or len(cache[ci]) < n:
                cache[ci] = gold(ci, max(n, 8 * 300))
            return cache[ci]
        for line in sys.stdin:
            kind, slot, sh, nid, mode, size = line.split()
            slot, sh, nid, mode, size = int(slot), int(sh), int(nid), int(mode), int(size)
            if kind == 'pucch':
                s = 2 * slot + sh
                c_gh, c_sh, seq_ok = nid // 30, 32 * (nid // 30) + nid % 30, True
            elif kind == 'pusch':
                s = 14 * slot + sh
                c_gh, c_sh, seq_ok = nid // 30, nid, size >= 12
            else:
                s = 14 * slot + sh
                c_gh, c_sh, seq_ok = nid, nid, size >= 72
            f_gh, v = 0, 0
            if mode == 1:
                c = seq(c_gh, 8 * s + 8)
                f_gh = sum(int(c[8 * s + m]) << m for m in range(8)) % 30
            elif mode == 2 and seq_ok:
                v = int(seq(c_sh, s + 1)[s])
            print((f_gh + nid) % 30, v)


main()
