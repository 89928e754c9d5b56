#!/usr/bin/python3
"""Time samples of a donor cell that sends only SS/PBCH blocks, built from the
independent SSB grid generator (../nr_enc/nr_dl_grid.py, written from
TS 38.211 7.3.3, 7.4.1.4, 7.4.2, 7.4.3 and TS 38.212 7.1) and the OFDM
baseband of TS 38.211 5.3.1 (no up-conversion phase, f0 = 0).

Usage: nr_ssb_time.py <polar data dir> <PBCH interleaver table> <out file>
       key=value ...  (mu rate L casec pci off bitmap period sfn0 ms kssb m1 m2)
Writes complex64 samples (ms milliseconds at rate x 1.92 MHz).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'nr_enc'))
import nr_dl_grid  # noqa: E402
import polar_ref  # noqa: E402


def first_symbols(mu, L, case_c):
    r = []
    if mu == 0 or case_c:
        for n in range(L // 2):
            r += [2 + 14 * n, 8 + 14 * n]
    elif mu == 1:
        for n in range(L // 4):
            r += [4 + 28 * n, 8 + 28 * n, 16 + 28 * n, 20 + 28 * n]
    else:
        for n in (0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, 15, 16, 17, 18):
            r += [4 + 28 * n, 8 + 28 * n, 16 + 28 * n, 20 + 28 * n]
    return r


def main():
    d, gpath, out = sys.argv[1], sys.argv[2], sys.argv[3]
    p = {k: int(v, 0) for k, v in (a.split('=') for a in sys.argv[4:])}
    nr_dl_grid.G = polar_ref.load_table(gpath)
    tables = (polar_ref.load_table(d + '/nr_polar_reliability_q1024.txt'),
              polar_ref.load_table(d + '/nr_polar_input_interleaver_164.txt'),
              polar_ref.load_table(d + '/nr_polar_subblock_interleaver_32.txt'))
    mu, rate, L = p['mu'], p['rate'], p['L']
    N = 128 * rate >> mu
    cp, extra = 9 * rate >> mu, rate
    spsf = 1 << mu
    n_sf = p['ms']
    first = first_symbols(mu, L, p['casec'])
    x = np.zeros(n_sf * 1920 * rate, dtype=np.complex64)
    pos = 0
    for sf in range(n_sf):
        frame = (p['sfn0'] + sf // 10) % 1024
        sub = sf % 10
        hf = 1 if sub >= 5 else 0
        send = (2 * frame + hf) % p['period'] == 0
        for ls in range(14 * spsf):
            ln = ls + 14 * spsf * (sub % 5)  # symbol in the half frame
            c = cp + (extra if ls in (0, 7 * spsf) else 0)
            if send:
                for i, f in enumerate(first):
                    if not (p['bitmap'] >> i) & 1 or not f <= ln < f + 4:
                        continue
                    if ln == f:
                        grid = nr_dl_grid.ssb_grid(
                            {'pci': p['pci'], 'sfn': frame, 'hf': hf, 'ssb': i, 'L': L,
                             'm0': ((frame >> 4) & 0x3f) << 1 | 1, 'm1': p['m1'], 'm2': p['m2'],
                             'kssb': p['kssb']}, tables)
                    X = np.zeros(N, dtype=complex)
                    for k in range(240):
                        X[(p['off'] - 120 + k) % N] = grid[ln - f, k]
                    t = np.fft.ifft(X) * np.sqrt(N) * 0.05
                    x[pos:pos + c] = t[N - c:]
                    x[pos + c:pos + c + N] = t
            pos += c + N
    assert pos == len(x)
    x.astype(np.complex64).tofile(out)


if __name__ == '__main__':
    main()
