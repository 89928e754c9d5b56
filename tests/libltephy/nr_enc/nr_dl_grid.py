#!/usr/bin/python3
"""Independent NR downlink grid generator for the modulator's tests, written
from TS 38.211 7.4.2 (PSS, SSS), 7.3.3 (PBCH scrambling, modulation), 7.4.1.4
(PBCH DMRS), 7.4.3.1 (SS/PBCH block mapping), 7.4.1.5 (CSI-RS), 7.4.1.7 (PRS)
and TS 38.212 7.1 (PBCH payload, interleaving, scrambling, CRC); the polar
code through the reference encoder of the polar tests (polar_ref.py).

Usage: nr_dl_grid.py <polar data dir> <PBCH interleaver table> < cases
Input lines (key=value fields):
  ssb pci= sfn= hf= ssb= L= m0= m1= m2= kssb=
      -> 4 lines of 240 values (SSB symbols 0..3)
  csirs ns= l= cdm= dens= parity= rb0= nrb= nid= nzp= amp= groups=k:l,k:l.. w=re:im,..
      -> 1 line of 12 (rb0 + nrb) values of symbol l (ZP REs as 0, untouched REs as 'x')
  prs ns= l= rb0= nrb= base= start= nsymb= comb= reoff= nid=
      -> 1 line of 12 (rb0 + nrb) values of symbol l
Values are written as 're,im' separated by spaces; then a line 'end'.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'polar'))
import polar_ref  # noqa: E402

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


def qpsk(b):
    b = np.asarray(b, dtype=float)
    return ((1 - 2 * b[0::2]) + 1j * (1 - 2 * b[1::2])) / np.sqrt(2)


def mseq(init, taps):
    x = list(init) + [0] * 120
    for i in range(120):
        x[i + 7] = sum(x[i + t] for t in taps) % 2
    return x


def pss(nid2):
    x = mseq([0, 1, 1, 0, 1, 1, 1], (4, 0))
    return np.array([1 - 2 * x[(n + 43 * nid2) % 127] for n in range(127)], dtype=float)


def sss(pci):
    nid1, nid2 = pci // 3, pci % 3
    x0 = mseq([1, 0, 0, 0, 0, 0, 0], (4, 0))
    x1 = mseq([1, 0, 0, 0, 0, 0, 0], (1, 0))
    m0 = 15 * (nid1 // 112) + 5 * nid2
    m1 = nid1 % 112
    return np.array([(1 - 2 * x0[(n + m0) % 127]) * (1 - 2 * x1[(n + m1) % 127])
                     for n in range(127)], dtype=float)


def crc24c(bits):
    poly = 0x1B2B117
    reg = 0
    for b in list(bits) + [0] * 24:
        reg = (reg << 1) | b
        if reg & (1 << 24):
            reg ^= poly
    return [(reg >> (23 - i)) & 1 for i in range(24)]


G = None


def pbch_bits(f, tables):
    pci, sfn, hf, issb, L = f['pci'], f['sfn'], f['hf'], f['ssb'], f['L']
    mib = [(f['m0'] >> (7 - i)) & 1 for i in range(8)] + \
          [(f['m1'] >> (7 - i)) & 1 for i in range(8)] + \
          [(f['m2'] >> (7 - i)) & 1 for i in range(8)]
    abar = mib + [(sfn >> 3) & 1, (sfn >> 2) & 1, (sfn >> 1) & 1, sfn & 1, hf]
    if L == 64:
        abar += [(issb >> 5) & 1, (issb >> 4) & 1, (issb >> 3) & 1]
    else:
        abar += [f['kssb'] & 1, 0, 0]
    A = 32
    # TS 38.212 7.1.1: interleaving by kind of bit.
    sfn_pos = [1, 2, 3, 4, 5, 6, 24, 25, 26, 27]
    a = [0] * A
    src = [None] * A
    j_sfn, j_hrf, j_ssb, j_other = 0, 10, 11, 14
    for i in range(A):
        if i in sfn_pos:
            d = G[j_sfn]
            j_sfn += 1
        elif i == 28:
            d = G[j_hrf]
        elif 29 <= i <= 31:
            d = G[j_ssb]
            j_ssb += 1
        else:
            d = G[j_other]
            j_other += 1
        a[d] = abar[i]
        src[d] = i
    # TS 38.212 7.1.2: scrambling.
    M = A - 3 if L != 64 else A - 6
    nu = ((sfn >> 1) & 1) + 2 * ((sfn >> 2) & 1)
    c = gold(pci, 4 * M + A)
    out = []
    j = 0
    for i in range(A):
        s = src[i]
        keep = s in (25, 26, 28) or (L == 64 and s in (29, 30, 31))
        if keep:
            out.append(a[i])
        else:
            out.append(a[i] ^ int(c[j + nu * M]))
            j += 1
    bits = out + crc24c(out)
    Q_max, pi_max, P = tables
    return polar_ref.encode(56, 864, 9, 1, 0, 0, 0, bits, Q_max, pi_max, P)


def ssb_grid(f, tables):
    pci, hf, issb, L = f['pci'], f['hf'], f['ssb'], f['L']
    e = np.array(pbch_bits(f, tables), dtype=np.uint8)
    v = issb % 4 if L == 4 else issb % 8
    c = gold(pci, 864 * (v + 1))
    d = qpsk(e ^ c[864 * v:864 * (v + 1)])
    ib = issb % 4 + 4 * hf if L == 4 else issb % 8
    cinit = (2 ** 11) * (ib + 1) * (pci // 4 + 1) + (2 ** 6) * (ib + 1) + pci % 4
    dm = qpsk(gold(cinit, 288))
    grid = np.zeros((4, 240), dtype=complex)
    grid[0, 56:183] = pss(pci % 3)
    grid[2, 56:183] = sss(pci)
    nu = pci % 4
    di = xi = 0
    for l in (1, 2, 3):
        ks = range(240) if l != 2 else list(range(48)) + list(range(192, 240))
        for k in ks:
            if k % 4 == nu:
                grid[l, k] = dm[di]
                di += 1
    for l in (1, 2, 3):
        ks = range(240) if l != 2 else list(range(48)) + list(range(192, 240))
        for k in ks:
            if k % 4 != nu:
                grid[l, k] = d[xi]
                xi += 1
    assert di == 144 and xi == 432
    return grid


# CSI-RS covers (TS 38.211 Tables 7.4.1.5.3-2 to -5): [w_f], [w_t] by index.
COVERS = {
    0: [([1], [1])],
    1: [([1, 1], [1]), ([1, -1], [1])],
    2: [([1, 1], [1, 1]), ([1, -1], [1, 1]), ([1, 1], [1, -1]), ([1, -1], [1, -1])],
    3: [([1, 1], [1, 1, 1, 1]), ([1, -1], [1, 1, 1, 1]), ([1, 1], [1, -1, 1, -1]),
        ([1, -1], [1, -1, 1, -1]), ([1, 1], [1, 1, -1, -1]), ([1, -1], [1, 1, -1, -1]),
        ([1, 1], [1, -1, -1, 1]), ([1, -1], [1, -1, -1, 1])],
}


def csirs_line(f):
    ns, l, cdm, dens = f['ns'], f['l'], f['cdm'], f['dens']
    rho = {0: 0.5, 1: 1, 2: 3}[dens]
    covers = COVERS[cdm]
    Lp = len(covers)
    # Density 3 is one port on three REs (CDM group index 0 for each).
    X = 1 if dens == 2 else Lp * len(f['groups'])
    nid = f['nid']
    n_end = f['rb0'] + f['nrb']
    grid = [None] * (12 * n_end)
    cinit = ((2 ** 10) * (14 * ns + l + 1) * (2 * nid + 1) + nid) % (2 ** 31)
    r = qpsk(gold(cinit, 2 * (3 * n_end + 64)))
    alpha = rho if X == 1 else 2 * rho
    for n in range(f['rb0'], n_end):
        if dens == 0 and n % 2 != f['parity']:
            continue
        for g, (kb, lb) in enumerate(f['groups']):
            for kp in range(len(covers[0][0])):
                for lp in range(len(covers[0][1])):
                    if lb + lp != l:
                        continue
                    k = 12 * n + kb + kp
                    if not f['nzp']:
                        grid[k] = 0j
                        continue
                    m = int(np.floor(n * alpha)) + kp + int(np.floor(kb * rho / 12))
                    val = 0j
                    for s, (wf, wt) in enumerate(covers):
                        port = s + (0 if dens == 2 else g) * Lp
                        val += f['amp'] * wf[kp] * wt[lp] * r[m] * f['w'][port]
                    grid[k] = val
    return grid


PRS_KP = {2: [0, 1] * 6, 4: [0, 2, 1, 3] * 3, 6: [0, 3, 1, 4, 2, 5] * 2,
          12: [0, 6, 3, 9, 1, 7, 4, 10, 2, 8, 5, 11]}


def prs_line(f):
    ns, l, K, nid = f['ns'], f['l'], f['comb'], f['nid']
    n_end = f['rb0'] + f['nrb']
    grid = [0j] * (12 * n_end)
    if not (f['start'] <= l < f['start'] + f['nsymb']):
        return grid
    cinit = ((2 ** 22) * (nid // 1024) + (2 ** 10) * (14 * ns + l + 1) * (2 * (nid % 1024) + 1)
             + nid % 1024) % (2 ** 31)
    base = 12 * f['base']
    r = qpsk(gold(cinit, 2 * (12 * n_end // K + 4)))
    kp = PRS_KP[K][l - f['start']]
    for m in range(12 * n_end // K + 2):
        k = m * K + (f['reoff'] + kp) % K
        if 12 * f['rb0'] <= base + k < 12 * n_end:
            grid[base + k] = r[m]
    return grid


def parse(tok):
    f = {}
    for t in tok:
        key, val = t.split('=')
        if key == 'groups':
            f[key] = [tuple(int(x) for x in g.split(':')) for g in val.split(',')]
        elif key == 'w':
            f[key] = [complex(float(g.split(':')[0]), float(g.split(':')[1]))
                      for g in val.split(',')]
        elif key == 'amp':
            f[key] = float(val)
        else:
            f[key] = int(val)
    return f


def fmt(vals):
    return ' '.join('x' if v is None else '%.7g,%.7g' % (v.real, v.imag) for v in vals)


def main():
    global G
    d = sys.argv[1]
    Q_max = polar_ref.load_table(d + '/nr_polar_reliability_q1024.txt')
    pi_max = polar_ref.load_table(d + '/nr_polar_input_interleaver_164.txt')
    P = polar_ref.load_table(d + '/nr_polar_subblock_interleaver_32.txt')
    G = polar_ref.load_table(sys.argv[2])
    tables = (Q_max, pi_max, P)
    out = []
    for line in sys.stdin:
        tok = line.split()
        if not tok:
            continue
        f = parse(tok[1:])
        if tok[0] == 'ssb':
            for row in ssb_grid(f, tables):
                out.append(fmt(row))
        elif tok[0] == 'csirs':
            out.append(fmt(csirs_line(f)))
        elif tok[0] == 'prs':
            out.append(fmt(prs_line(f)))
        out.append('end')
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
