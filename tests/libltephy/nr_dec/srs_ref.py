#!/usr/bin/python3
"""Test UE SRS transmitter and codebook reference, written with numpy.

tx <data dir> < cases
    SRS of TS 38.211 6.4.1.4: low-PAPR sequences (5.2.2: the phi tables of
    lengths 12 and 24, Zadoff-Chu from 36 on), group and sequence hopping
    (6.4.1.4.2), cyclic shift per port, comb and comb offset per port
    (6.4.1.4.3, the second comb of 4 ports with large cyclic shifts), the
    frequency position from C_SRS, B_SRS, n_RRC and n_shift (Table
    6.4.1.4.3-1, no frequency hopping).
    Each input line: key=value tokens (see TX_KEYS).
    Output per case: a line "start_prb l_crb", then one line per port with
    the 14 x 12 n_rb grid of the slot (real and imaginary parts).

cb < channels
    Rank-1 uplink codebooks of TS 38.211 6.3.1.5 built from their structure
    (non-coherent: one port; partially coherent: a port pair (0, 2) or
    (1, 3) with a phase; fully coherent: (1, v, phi, phi v), the DFT-s
    table flipping the sign of the last entry where phi v is real), then for
    each input line "n_rx snr_lin n_layers n_cand  <H: n_rx x 4 re im>
    <candidates: n_cand x 4 x n_layers re im>": the index of the candidate
    of largest |H W|^2 and the Shannon capacity log2 det(I + snr/L W^H H^H H W)
    of every candidate with W normalised to unit Frobenius norm per layer.
    Output: first the tables (2-port, 4-port DFT-s, 4-port CP-OFDM: one line
    of entries per matrix, as integers 0, 1, -1, 2 for j, -2 for -j), then
    per channel line: "best_power_index cap_0 .. cap_n-1 power_0 .. power_n-1".
"""
import os
import sys

import numpy as np

TX_KEYS = ('n_rb', 'n_s', 'ports', 'comb', 'koff', 'ncs', 'l0', 'nsym', 'hop', 'nid', 'csrs',
           'bsrs', 'nrrc', 'nshift')


def pn(c_init, n):
    """Length-31 Gold sequence c(0..n-1) of TS 38.211 5.2.1, N_c = 1600."""
    tot = n + 1600
    x1 = np.zeros(tot + 31, dtype=np.uint8)
    x2 = np.zeros(tot + 31, dtype=np.uint8)
    x1[0] = 1
    for i in range(31):
        x2[i] = (c_init >> i) & 1
    for i in range(tot):
        x1[i + 31] = x1[i + 3] ^ x1[i]
        x2[i + 31] = x2[i + 3] ^ x2[i + 2] ^ x2[i + 1] ^ x2[i]
    return (x1[1600:1600 + n] ^ x2[1600:1600 + n]).astype(int)


def phi_table(folder, m):
    rows = {}
    with open(os.path.join(folder, 'nr_low_papr_phi_%d.txt' % m)) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            v = [int(x) for x in line.split()]
            rows[v[0]] = v[1:]
    return rows


def is_prime(n):
    if n < 2:
        return False
    d = 2
    while d * d <= n:
        if n % d == 0:
            return False
        d += 1
    return True


def low_papr(folder, m, u, v):
    """r_bar_{u,v}(n), n < m (TS 38.211 5.2.2.1 and 5.2.2.2)."""
    if m in (12, 24):
        phi = np.array(phi_table(folder, m)[u])
        return np.exp(1j * phi * np.pi / 4)
    n_zc = m - 1
    while not is_prime(n_zc):
        n_zc -= 1
    qb = n_zc * (u + 1) / 31.0
    q = int(np.floor(qb + 0.5)) + v * (-1) ** int(np.floor(2 * qb))
    k = np.arange(m) % n_zc
    return np.exp(-1j * np.pi * q * k * (k + 1) / n_zc)


def bw_config(folder, c_srs):
    with open(os.path.join(folder, 'nr_srs_bandwidth_config.txt')) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            v = [int(x) for x in line.split()]
            if v[0] == c_srs:
                return [v[1], v[3], v[5], v[7]], [v[2], v[4], v[6], v[8]]
    raise ValueError('C_SRS %d' % c_srs)


def srs_grid(folder, p):
    n_sc = 12 * p['n_rb']
    kt = p['comb']
    n_ap = p['ports']
    n_max = 8 if kt == 2 else 12
    m_srs, n_b = bw_config(folder, p['csrs'])
    b_srs = p['bsrs']
    m_rb = m_srs[b_srs]
    msc = m_rb * 12 // kt
    # Frequency position without hopping: n_b = floor(4 n_RRC / m_SRS,b) mod N_b.
    start_rb = p['nshift']
    for b in range(b_srs + 1):
        nb = (4 * p['nrrc'] // m_srs[b]) % n_b[b]
        start_rb += m_srs[b] * nb
    out = []
    for i in range(n_ap):
        g = np.zeros((14, n_sc), dtype=complex)
        ncs_i = (p['ncs'] + n_max * i // n_ap) % n_max
        koff = p['koff']
        if n_ap == 4 and p['ncs'] >= n_max // 2 and i in (1, 3):
            koff = (koff + kt // 2) % kt
        alpha = 2 * np.pi * ncs_i / n_max
        for lp in range(p['nsym']):
            l = p['l0'] + lp
            if p['hop'] == 1:
                c = pn(p['nid'], 8 * (14 * p['n_s'] + l) + 8)
                f_gh = sum(int(c[8 * (14 * p['n_s'] + l) + m]) << m for m in range(8)) % 30
                u, v = (f_gh + p['nid']) % 30, 0
            elif p['hop'] == 2:
                u = p['nid'] % 30
                v = int(pn(p['nid'], 14 * p['n_s'] + l + 1)[14 * p['n_s'] + l]) if msc >= 72 else 0
            else:
                u, v = p['nid'] % 30, 0
            r = low_papr(folder, msc, u, v) * np.exp(1j * alpha * np.arange(msc))
            k0 = 12 * start_rb + koff
            g[l, k0 + kt * np.arange(msc)] = r
        out.append(g)
    return start_rb, m_rb, out


def fmt(g):
    flat = g.reshape(-1)
    return ' '.join('%.9g %.9g' % (z.real, z.imag) for z in flat)


def tx(folder):
    for line in sys.stdin:
        if not line.strip():
            continue
        p = dict((k, int(v)) for k, v in (t.split('=') for t in line.split()))
        for k in TX_KEYS:
            p.setdefault(k, 0)
        start, l_crb, grids = srs_grid(folder, p)
        print(start, l_crb)
        for g in grids:
            print(fmt(g))


def rank1_tables():
    """The 2-port and 4-port rank-1 codebooks from their structure."""
    # Phases of a coherent pair in TPMI order, and of the DFT groups.
    pair = [1, -1, 1j, -1j]
    ph = [1, 1j, -1, -1j]
    t2 = [[1, 0], [0, 1]] + [[1, x] for x in pair]
    base = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    base += [[1, 0, x, 0] for x in pair] + [[0, 1, 0, x] for x in pair]
    cp, dft = list(base), list(base)
    for v in ph:
        for f in ph:
            cp.append([1, v, f, f * v])
            last = f * v
            dft.append([1, v, f, -last if np.isreal(last) else last])
    return t2, dft, cp


def code(x):
    x = complex(x)
    return {1: 1, -1: -1, 1j: 2, -1j: -2, 0: 0}[complex(round(x.real), round(x.imag))]


def cb():
    t2, dft, cp = rank1_tables()
    for tab in (t2, dft, cp):
        for w in tab:
            print(' '.join(str(code(x)) for x in w))
    for line in sys.stdin:
        v = line.split()
        if not v:
            continue
        n_rx, snr, n_l, n_c = int(v[0]), float(v[1]), int(v[2]), int(v[3])
        vals = np.array([float(x) for x in v[4:]])
        z = vals[0::2] + 1j * vals[1::2]
        h = z[:n_rx * 4].reshape(n_rx, 4)
        ws = z[n_rx * 4:].reshape(n_c, 4, n_l)
        power, caps = [], []
        for w in ws:
            hw = h @ w
            power.append(np.sum(np.abs(hw) ** 2))
            wn = w / np.sqrt(np.sum(np.abs(w) ** 2, axis=0, keepdims=True))
            hn = h @ wn
            g = np.eye(n_l) + (snr / n_l) * (hn.conj().T @ hn)
            caps.append(float(np.log2(np.abs(np.linalg.det(g)))))
        print(int(np.argmax(power)), ' '.join('%.6f' % c for c in caps),
              ' '.join('%.6f' % p for p in power))


def main():
    if sys.argv[1] == 'tx':
        tx(sys.argv[2])
    else:
        cb()


if __name__ == '__main__':
    main()
