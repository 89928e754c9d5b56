#!/usr/bin/python3
"""Test UE PUCCH transmitter written with numpy from the text of TS 38.211
6.3.2 (formats 0 to 4: sequence and cyclic-shift hopping, orthogonal covers,
scrambling, modulation, block-wise spreading, transform precoding, mapping)
and 6.4.1.3 (DMRS of formats 1 to 4), TS 38.213 9.2.3 and 9.2.5 (cyclic
shifts of HARQ-ACK and SR on format 0) and TS 38.212 6.3.1 (UCI coding:
Reed-Muller (32, K) with 6.3.1.4.2 rate matching for 3 to 11 bits, the
polar coder of uci_ref.py for 12 bits and more).

Usage: pucch_ref.py <low-PAPR phi dir> <RM basis file> <polar table dir> < cases
Each input line: key=value tokens (see CASE_KEYS) and bits=<0/1 string>.
Each output line: the 14 x 12 n_rb grid of the slot, symbol after symbol,
as real and imaginary parts.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uci_ref  # noqa: E402

CASE_KEYS = ('fmt', 'n_rb', 'n_s', 'start', 'n_symb', 'hop', 'prb0', 'prb1', 'hop_id',
             'hop_mode', 'm0', 'sr', 'occ', 'n_prb', 'rnti', 'n_id', 'dmrs_id', 'pi2',
             'type2', 'add_dmrs', 'n_sf')


GOLD = {}


def gold(c_init, n):
    """c(0) .. c(n - 1) of TS 38.211 5.2.1 (x1 and x2 advanced 28 outputs at
    a time: no tap lies closer than 28 positions)."""
    if c_init in GOLD and len(GOLD[c_init]) >= n:
        return GOLD[c_init][:n]
    nc = 1600
    m = max(n, 2048)
    tot = m + nc + 31 + 28
    x1 = np.zeros(tot, dtype=np.uint8)
    x2 = np.zeros(tot, dtype=np.uint8)
    x1[0] = 1
    for i in range(31):
        x2[i] = (c_init >> i) & 1
    for i in range(0, tot - 31 - 28 + 1, 28):
        x1[i + 31:i + 59] = x1[i + 3:i + 31] ^ x1[i:i + 28]
        x2[i + 31:i + 59] = x2[i + 3:i + 31] ^ x2[i + 2:i + 30] ^ x2[i + 1:i + 29] ^ x2[i:i + 28]
    GOLD[c_init] = (x1[nc:nc + m] ^ x2[nc:nc + m]).astype(int)
    return GOLD[c_init][:n]


def read_phi(folder, m):
    rows = []
    with open(os.path.join(folder, 'nr_low_papr_phi_%d.txt' % m)) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            rows.append([int(v) for v in line.split()[1:]])
    return rows


PHI = {}


def base_seq(folder, m, u, v):
    """r_u,v(n) of length m (5.2.2, low-PAPR type 1)."""
    if m in (12, 24):
        if m not in PHI:
            PHI[m] = read_phi(folder, m)
        return np.exp(1j * np.array(PHI[m][u]) * np.pi / 4)
    nzc = max(p for p in range(2, m) if all(p % d for d in range(2, int(p ** 0.5) + 1)))
    qbar = nzc * (u + 1) / 31.0
    q = int(np.floor(qbar + 0.5)) + v * (-1) ** int(np.floor(2 * qbar))
    k = np.arange(m) % nzc
    return np.exp(-1j * np.pi * ((q * k * (k + 1)) % (2 * nzc)) / nzc)


def type2_seq(m, c_init):
    """Low-PAPR type 2 of length m >= 30 (5.2.3): pi/2-BPSK of the Gold
    sequence, transform precoded."""
    c = gold(c_init, m)
    i = np.arange(m)
    x = np.exp(1j * np.pi / 2 * (i % 2)) / np.sqrt(2) * ((1 - 2 * c) + 1j * (1 - 2 * c))
    return np.fft.fft(x) / np.sqrt(m)


def hopping(n_s, n_hop, n_id, mode):
    """(u, v) of 6.3.2.2.1."""
    f_gh, v = 0, 0
    if mode == 1:
        c = gold(n_id // 30, 8 * (2 * n_s + n_hop) + 8)
        f_gh = sum(int(c[8 * (2 * n_s + n_hop) + m]) << m for m in range(8)) % 30
    elif mode == 2:
        v = int(gold(32 * (n_id // 30) + n_id % 30, 2 * n_s + n_hop + 1)[2 * n_s + n_hop])
    return (f_gh + n_id % 30) % 30, v


def n_cs(n_s, l, n_id):
    """n_cs(n_s, l) of 6.3.2.2.2 (14 symbols per slot)."""
    c = gold(n_id, 8 * 14 * n_s + 8 * l + 8)
    return sum(int(c[8 * 14 * n_s + 8 * l + m]) << m for m in range(8))


def shifted(r, alpha_idx):
    n = np.arange(len(r))
    return np.exp(1j * 2 * np.pi * alpha_idx * n / 12) * r


def occ(n_sf, i):
    """w_i(m) of Table 6.3.2.4.1-2."""
    if n_sf == 4:
        phi = [[0, 0, 0, 0], [0, 2, 0, 2], [0, 0, 2, 2], [0, 2, 2, 0]][i]
    else:
        phi = [(i * m) % n_sf for m in range(n_sf)]
    return np.exp(1j * 2 * np.pi * np.array(phi) / n_sf)


# Table 6.3.2.4.1-1 (UCI) and Table 6.4.1.3.1.1-1 (DMRS): N_SF for PUCCH
# lengths 4..14, (no hopping, first hop, second hop).
UCI_SF = {4: (2, 1, 1), 5: (2, 1, 1), 6: (3, 1, 2), 7: (3, 1, 2), 8: (4, 2, 2), 9: (4, 2, 2),
          10: (5, 2, 3), 11: (5, 2, 3), 12: (6, 3, 3), 13: (6, 3, 3), 14: (7, 3, 4)}
DMRS_SF = {4: (2, 1, 1), 5: (3, 1, 2), 6: (3, 2, 1), 7: (4, 2, 2), 8: (4, 2, 2), 9: (5, 2, 3),
           10: (5, 3, 2), 11: (6, 3, 3), 12: (6, 3, 3), 13: (7, 3, 4), 14: (7, 4, 3)}

# Table 6.4.1.3.3.2-1: DMRS symbols of formats 3 and 4 by length:
# (no additional DMRS without hopping, with hopping, additional DMRS ...).
DMRS34 = {4: ([1], [0, 2], [1], [0, 2]), 5: ([0, 3],) * 4, 6: ([1, 4],) * 4,
          7: ([1, 4],) * 4, 8: ([1, 5],) * 4, 9: ([1, 6],) * 4,
          10: ([2, 7], [2, 7], [1, 3, 6, 8], [1, 3, 6, 8]),
          11: ([2, 7], [2, 7], [1, 3, 6, 9], [1, 3, 6, 9]),
          12: ([2, 8], [2, 8], [1, 4, 7, 10], [1, 4, 7, 10]),
          13: ([2, 9], [2, 9], [1, 4, 7, 11], [1, 4, 7, 11]),
          14: ([3, 10], [3, 10], [1, 5, 8, 12], [1, 5, 8, 12])}


def f0_mcs(bits, sr):
    """TS 38.213 Tables 9.2.3-3, 9.2.3-4, 9.2.5-1, 9.2.5-2."""
    if sr:
        ack, pos = bits[:-1], bits[-1]
    else:
        ack, pos = bits, 0
    if len(ack) == 1:
        return ([3, 9] if pos else [0, 6])[ack[0]]
    key = (ack[0], ack[1])
    if pos:
        return {(0, 0): 1, (0, 1): 4, (1, 1): 7, (1, 0): 10}[key]
    return {(0, 0): 0, (0, 1): 3, (1, 1): 6, (1, 0): 9}[key]


def rm_code(path, a, e):
    basis = []
    with open(path) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            basis.append([int(v) for v in line.split()[1:]])
    d = [sum(a[n] * basis[i][n] for n in range(len(a))) % 2 for i in range(32)]
    return [d[k % 32] for k in range(e)]


TABLES = None


def uci_encode(dirs, a, e):
    global TABLES
    folder = dirs[2]
    if len(a) <= 11:
        return rm_code(dirs[1], a, e)
    if TABLES is None:
        TABLES = (uci_ref.polar_ref.load_table(folder + '/nr_polar_reliability_q1024.txt'),
                  uci_ref.polar_ref.load_table(folder + '/nr_polar_input_interleaver_164.txt'),
                  uci_ref.polar_ref.load_table(folder + '/nr_polar_subblock_interleaver_32.txt'))
    return uci_ref.encode(len(a), e, a, TABLES)


def qpsk(b):
    b = np.array(b).reshape(-1, 2)
    return ((1 - 2 * b[:, 0]) + 1j * (1 - 2 * b[:, 1])) / np.sqrt(2)


def pi2bpsk(b):
    b = np.array(b)
    i = np.arange(len(b))
    return np.exp(1j * np.pi / 2 * (i % 2)) / np.sqrt(2) * ((1 - 2 * b) + 1j * (1 - 2 * b))


def transmit(dirs, p, bits):
    folder = dirs[0]
    n_rb, n_s, start, n = p['n_rb'], p['n_s'], p['start'], p['n_symb']
    hop, prb = p['hop'], (p['prb0'], p['prb1'])
    hid, hmode = p['hop_id'], p['hop_mode']
    g = np.zeros((14, 12 * n_rb), dtype=complex)
    fmt = p['fmt']

    def uv(h):
        return hopping(n_s, h, hid, hmode)

    if fmt == 0:
        m_cs = f0_mcs(bits, p['sr'])
        for i in range(n):
            h = 1 if (hop and i == 1) else 0
            l = start + i
            u, v = uv(h)
            a = (p['m0'] + m_cs + n_cs(n_s, l, hid)) % 12
            g[l, 12 * prb[h]:12 * prb[h] + 12] = shifted(base_seq(folder, 12, u, v), a)
    elif fmt == 1:
        if len(bits) == 0:
            d0 = (1 + 1j) / np.sqrt(2)
        elif len(bits) == 1:
            d0 = (1 - 2 * bits[0]) * (1 + 1j) / np.sqrt(2)
        else:
            d0 = qpsk(bits)[0]
        n1 = n // 2 if hop else n
        hops = [(0, n1), (n1, n - n1)] if hop else [(0, n)]
        for h, (o, ln) in enumerate(hops):
            u, v = uv(h)
            r = base_seq(folder, 12, u, v)
            dm = [k for k in range(o, o + ln) if k % 2 == 0]
            uc = [k for k in range(o, o + ln) if k % 2 == 1]
            col = (1 + h) if hop else 0
            assert len(uc) == UCI_SF[n][col] and len(dm) == DMRS_SF[n][col]
            for kind, offs in (('d', dm), ('u', uc)):
                w = occ(len(offs), p['occ'])
                for m, off in enumerate(offs):
                    l = start + off
                    a = (p['m0'] + n_cs(n_s, l, hid)) % 12
                    x = w[m] * shifted(r, a)
                    if kind == 'u':
                        x = x * d0
                    g[l, 12 * prb[h]:12 * prb[h] + 12] = x
    elif fmt == 2:
        n_prb = p['n_prb']
        e = 16 * n * n_prb
        c = uci_encode(dirs, bits, e)
        s = gold(p['rnti'] * 2 ** 15 + p['n_id'], e)
        d = qpsk([(c[i] + s[i]) % 2 for i in range(e)])
        pos = 0
        for i in range(n):
            h = 1 if (hop and i == 1) else 0
            l = start + i
            nid0 = p['dmrs_id']
            ci = (2 ** 17 * (14 * n_s + l + 1) * (2 * nid0 + 1) + 2 * nid0) % 2 ** 31
            cc = gold(ci, 8 * (prb[h] + n_prb))
            for q in range(n_prb):
                pp = prb[h] + q
                for k in range(12):
                    if k % 3 == 1:
                        m = 4 * pp + k // 3
                        g[l, 12 * pp + k] = ((1 - 2 * cc[2 * m]) + 1j * (1 - 2 * cc[2 * m + 1])) / np.sqrt(2)
                    else:
                        g[l, 12 * pp + k] = d[pos]
                        pos += 1
        assert pos == len(d)
    else:
        n_prb = p['n_prb'] if fmt == 3 else 1
        n_sf = p['n_sf'] if fmt == 4 else 1
        dpos = DMRS34[n][2 * p['add_dmrs'] + hop]
        n_d = n - len(dpos)
        m_sc = 12 * n_prb
        qm = 1 if p['pi2'] else 2
        e = n_d * m_sc // n_sf * qm
        c = uci_encode(dirs, bits, e)
        s = gold(p['rnti'] * 2 ** 15 + p['n_id'], e)
        b = [(c[i] + s[i]) % 2 for i in range(e)]
        d = pi2bpsk(b) if p['pi2'] else qpsk(b)
        if fmt == 4:
            # Tables 6.3.2.6.3-1 and 6.3.2.6.3-2.
            if n_sf == 2:
                w = [1] * 12 if p['occ'] == 0 else [1] * 6 + [-1] * 6
            else:
                w = {0: [1] * 12,
                     1: [1] * 3 + [-1j] * 3 + [-1] * 3 + [1j] * 3,
                     2: [1] * 3 + [-1] * 3 + [1] * 3 + [-1] * 3,
                     3: [1] * 3 + [1j] * 3 + [-1] * 3 + [-1j] * 3}[p['occ']]
            mm = 12 // n_sf
            y = np.array([w[k] * d[l * mm + k % mm] for l in range(n_d) for k in range(12)])
        else:
            y = d
        n1 = n // 2 if hop else n
        m0 = [0, 6, 3, 9][p['occ']] if fmt == 4 else 0
        li = 0
        for i in range(n):
            h = 1 if (hop and i >= n1) else 0
            l = start + i
            lo = 12 * prb[h]
            if i in dpos:
                u, v = uv(h)
                if p['type2']:
                    nid0 = p['dmrs_id']
                    ci = (2 ** 17 * (14 * n_s + l + 1) * (2 * nid0 + 1) + 2 * nid0) % 2 ** 31
                    r = type2_seq(m_sc, ci)
                else:
                    r = shifted(base_seq(folder, m_sc, u, v), (m0 + n_cs(n_s, l, hid)) % 12)
                g[l, lo:lo + m_sc] = r
            else:
                blk = y[li * m_sc:(li + 1) * m_sc]
                g[l, lo:lo + m_sc] = np.fft.fft(blk) / np.sqrt(m_sc)
                li += 1
        assert li == n_d
    return g


def main():
    dirs = sys.argv[1:4]
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        p = {}
        bits = []
        for tok in f:
            k, v = tok.split('=')
            if k == 'bits':
                bits = [int(ch) for ch in v if ch in '01']
            else:
                p[k] = int(v)
        for k in CASE_KEYS:
            p.setdefault(k, 0)
        g = transmit(dirs, p, bits)
        out.append(' '.join('%.6f %.6f' % (z.real, z.imag) for z in g.reshape(-1)))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
