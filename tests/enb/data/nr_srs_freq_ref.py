#!/usr/bin/python3
"""SRS frequency-domain starting position of TS 38.211 6.4.1.4.3, written
from the standard: k0 in resource blocks (the comb offset aside) is
n_shift + sum over b = 0..B_SRS of m_SRS,b x n_b, with n_b from n_RRC and,
for b above b_hop (when b_hop < B_SRS), the hopping term F_b(n_SRS), where
N_b_hop is taken as 1.

argv[1]: the SRS bandwidth configuration file (TS 38.211 Table 6.4.1.4.3-1).
stdin: lines "C_SRS B_SRS b_hop n_RRC n_shift".
stdout: per input line, the hopping cycle length followed by the start RB
and the width m_SRS,B_SRS of every n_SRS of one cycle.
"""
import sys

rows = {}
with open(sys.argv[1]) as f:
    for line in f:
        if line.startswith('#') or not line.strip():
            continue
        v = [int(x) for x in line.split()]
        rows[v[0]] = [(v[1 + 2 * b], v[2 + 2 * b]) for b in range(4)]


def n_of(row, b, b_hop):
    # N_b with N_b_hop = 1.
    return 1 if b == b_hop else row[b][1]


def prod(row, first, last, b_hop):
    p = 1
    for bb in range(first, last + 1):
        p *= n_of(row, bb, b_hop)
    return p


def f_b(row, b, b_hop, n_srs):
    nb = row[b][1]
    below = prod(row, b_hop, b - 1, b_hop)
    upto = prod(row, b_hop, b, b_hop)
    if nb % 2 == 0:
        return (nb // 2) * ((n_srs % upto) // below) + (n_srs % upto) // (2 * below)
    return (nb // 2) * (n_srs // below)


def start_rb(c, b_srs, b_hop, n_rrc, n_shift, n_srs):
    row = rows[c]
    k = n_shift
    for b in range(b_srs + 1):
        m_b, nb = row[b]
        base = (4 * n_rrc) // m_b
        if b_hop >= b_srs or b <= b_hop:
            n = base % nb
        else:
            n = (f_b(row, b, b_hop, n_srs) + base) % nb
        k += m_b * n
    return k


for line in sys.stdin:
    if not line.strip():
        continue
    c, b_srs, b_hop, n_rrc, n_shift = [int(x) for x in line.split()]
    row = rows[c]
    cycle = prod(row, b_hop + 1, b_srs, b_hop) if b_hop < b_srs else 1
    out = [str(cycle)]
    for n in range(cycle):
        out.append('%d:%d' % (start_rb(c, b_srs, b_hop, n_rrc, n_shift, n), row[b_srs][0]))
    print(' '.join(out))
