#!/usr/bin/python3
"""Independent NR polar encoder and rate matcher, written from the text of
TS 38.212 5.3.1 (code construction, input-bit interleaving, parity checks,
encoding) and 5.4.1 (sub-block interleaving, bit selection, coded-bit
interleaving). The generator matrix is built as a Kronecker power with numpy.

Usage: polar_ref.py <3gpp data dir>  < cases
Each input line: K E n_max I_IL n_PC n_PC_wm I_BIL bits (string of 0/1, K long)
Each output line: the E rate-matched bits as a string of 0/1.
"""
import math
import sys
from fractions import Fraction

import numpy as np


def load_table(path):
    vals = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            vals.append(int(line.split()[1]))
    return vals


def ceil_log2(x):
    """ceil(log2 x) for a positive rational x."""
    x = Fraction(x)
    c = 0
    while Fraction(2) ** c < x:
        c += 1
    while c > 0 and Fraction(2) ** (c - 1) >= x:
        c -= 1
    return c


def mother_code_n(K, E, n_max):
    # TS 38.212 5.3.1
    c = ceil_log2(E)
    if E <= Fraction(9, 8) * 2 ** (c - 1) and Fraction(K, E) < Fraction(9, 16):
        n1 = c - 1
    else:
        n1 = c
    n2 = ceil_log2(Fraction(K) / Fraction(1, 8))
    return max(min(n1, n2, n_max), 5)


def input_interleaver(K, pi_max):
    # TS 38.212 5.3.1.1, K_IL_max = 164
    kmax = len(pi_max)
    pi = []
    for m in range(kmax):
        if pi_max[m] >= kmax - K:
            pi.append(pi_max[m] - (kmax - K))
    return pi


def subblock_J(N, P):
    # TS 38.212 5.4.1.1
    return [P[(32 * n) // N] * (N // 32) + n % (N // 32) for n in range(N)]


_G = {}


def generator(n):
    # G_N = F^(Kronecker n), F = [[1, 0], [1, 1]]
    if n not in _G:
        G = np.array([[1]], dtype=np.int64)
        F = np.array([[1, 0], [1, 1]], dtype=np.int64)
        for _ in range(n):
            G = np.kron(G, F)
        _G[n] = G
    return _G[n]


def encode(K, E, n_max, i_il, n_pc, n_pc_wm, i_bil, c, Q_max, pi_max, P):
    n = mother_code_n(K, E, n_max)
    N = 2 ** n
    if i_il:
        pi = input_interleaver(K, pi_max)
        c = [c[pi[k]] for k in range(K)]

    # Reliability sequence for N: Q_max restricted to indices below N.
    Q = [q for q in Q_max if q < N]
    J = subblock_J(N, P)

    # TS 38.212 5.3.1.2: frozen set including rate-matching pre-freezing.
    QF_tmp = set()
    if E < N:
        if Fraction(K, E) <= Fraction(7, 16):  # puncturing
            for m in range(N - E):
                QF_tmp.add(J[m])
            if E >= Fraction(3, 4) * N:
                t = math.ceil(Fraction(3, 4) * N - Fraction(E, 2))
            else:
                t = math.ceil(Fraction(9, 16) * N - Fraction(E, 4))
            QF_tmp.update(range(t))
        else:  # shortening
            for m in range(E, N):
                QF_tmp.add(J[m])
    QI_tmp = [q for q in Q if q not in QF_tmp]  # ascending reliability
    assert len(QI_tmp) >= K + n_pc
    QI = QI_tmp[len(QI_tmp) - (K + n_pc):]  # the K + n_PC most reliable

    QPC = []
    if n_pc > 0:
        QPC = list(QI[:n_pc - n_pc_wm])  # least reliable of Q_I
        if n_pc_wm > 0:
            Qt = QI[n_pc:]  # the |Q_I| - n_PC most reliable
            weights = [bin(q).count('1') for q in Qt]
            wmin = min(weights)
            cands = [q for q, w in zip(Qt, weights) if w == wmin]
            QPC.append(cands[-1])  # highest reliability
    QI_set, QPC_set = set(QI), set(QPC)

    # u with the parity-check shift register.
    u = [0] * N
    k = 0
    if n_pc > 0:
        y = [0] * 5
        for i in range(N):
            y = y[1:] + y[:1]  # ytmp = y0; y0 = y1; ... y4 = ytmp
            if i in QI_set:
                if i in QPC_set:
                    u[i] = y[0]
                else:
                    u[i] = c[k]
                    k += 1
                    y[0] ^= u[i]
    else:
        for i in range(N):
            if i in QI_set:
                u[i] = c[k]
                k += 1
    assert k == K

    d = (np.array(u, dtype=np.int64) @ generator(n)) % 2

    yv = [int(d[J[m]]) for m in range(N)]

    # TS 38.212 5.4.1.2 bit selection
    if E >= N:
        e = [yv[m % N] for m in range(E)]
    elif Fraction(K, E) <= Fraction(7, 16):
        e = [yv[m + N - E] for m in range(E)]
    else:
        e = [yv[m] for m in range(E)]

    if not i_bil:
        return e
    # TS 38.212 5.4.1.3 coded-bit interleaving
    T = 0
    while T * (T + 1) // 2 < E:
        T += 1
    v = [[None] * T for _ in range(T)]
    kk = 0
    for i in range(T):
        for j in range(T - i):
            if kk < E:
                v[i][j] = e[kk]
            kk += 1
    f = []
    for j in range(T):
        for i in range(T - j):
            if v[i][j] is not None:
                f.append(v[i][j])
    return f


def main():
    d = sys.argv[1]
    Q_max = load_table(d + '/nr_polar_reliability_q1024.txt')
    pi_max = load_table(d + '/nr_polar_input_interleaver_164.txt')
    P = load_table(d + '/nr_polar_subblock_interleaver_32.txt')
    out = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        K, E, n_max, i_il, n_pc, n_pc_wm, i_bil = (int(x) for x in f[:7])
        c = [int(ch) for ch in f[7]]
        bits = encode(K, E, n_max, i_il, n_pc, n_pc_wm, i_bil, c, Q_max, pi_max, P)
        out.append(''.join(str(b) for b in bits))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
