#!/usr/bin/python3
"""Independent UCI channel coder of 12 to 1706 bits, written from the text of
TS 38.212 6.3.1.2.1 (CRC attachment and code-block segmentation, with 5.2.1),
5.1 (CRC6 = D^6 + D^5 + 1, CRC11 = D^11 + D^10 + D^9 + D^5 + 1), 6.3.1.3.1
(polar coding with n_max = 10 and parity-check bits), 6.3.1.4.1 (rate
matching with coded-bit interleaving) and 6.3.1.5 (code-block concatenation).
The polar encoder itself is the numpy one of the polar tests.

Usage: uci_ref.py <3gpp data dir> < cases
Each input line: A E bits (string of 0/1, A long)
Each output line: the E coded bits as a string of 0/1 (an odd E of a
segmented block ends with one 0 bit, which no code block fills).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'polar'))
import polar_ref  # noqa: E402


def crc(bits, poly, length):
    """Remainder of bits(D) D^L divided by g(D) (TS 38.212 5.1)."""
    reg = list(bits) + [0] * length
    g = [(poly >> (length - i)) & 1 for i in range(length + 1)]
    for i in range(len(bits)):
        if reg[i]:
            for j in range(length + 1):
                reg[i + j] ^= g[j]
    return reg[len(bits):]


CRC6 = (1 << 6) | (1 << 5) | 1
CRC11 = (1 << 11) | (1 << 10) | (1 << 9) | (1 << 5) | 1


def encode(A, E, a, tables):
    Q_max, pi_max, P = tables
    # 6.3.1.2.1: segmentation and the CRC length.
    if (A >= 360 and E >= 1088) or A >= 1013:
        C = 2
    else:
        C = 1
    L = 6 if A <= 19 else 11
    Ap = -(-A // C)
    # 5.2.1: A' C - A leading zeros.
    ap = [0] * (Ap * C - A) + list(a)
    E_r = E // C
    out = []
    for r in range(C):
        c = ap[r * Ap:(r + 1) * Ap]
        p = crc(c, CRC6 if L == 6 else CRC11, L)
        blk = c + p
        K = Ap + L
        # 6.3.1.3.1
        if 12 <= A <= 19:
            n_pc = 3
            n_pc_wm = 1 if E_r - K + 3 > 192 else 0
        else:
            n_pc = 0
            n_pc_wm = 0
        out += polar_ref.encode(K, E_r, 10, 0, n_pc, n_pc_wm, 1, blk, Q_max, pi_max, P)
    out += [0] * (E - len(out))
    return out


def main():
    d = sys.argv[1]
    tables = (polar_ref.load_table(d + '/nr_polar_reliability_q1024.txt'),
              polar_ref.load_table(d + '/nr_polar_input_interleaver_164.txt'),
              polar_ref.load_table(d + '/nr_polar_subblock_interleaver_32.txt'))
    lines = []
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        A, E = int(f[0]), int(f[1])
        bits = [int(ch) for ch in f[2]]
        lines.append(''.join(str(b) for b in encode(A, E, bits, tables)))
    sys.stdout.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
