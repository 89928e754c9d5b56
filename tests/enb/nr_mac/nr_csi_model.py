#!/usr/bin/python3
"""CSI report bit strings of TS 38.212 written out independently.

Usage: nr_csi_model.py SEED

Prints sets of CSI reports, each as 'R' lines (one per report) followed by
an 'S' line with the part-1 and part-2 bit strings ('-' when empty):

  R n1 n2 mode ri_restriction quantity periodic cri_bits ri_bits pmi_field
    rank cri li i1 i2 cqi rsrp part2_bits

Field widths: TS 38.212 Table 6.3.1.1.2-1 (PMI of the Type I single-panel
codebook; i1 packed as i1,1 i1,2 i1,3 MSB first) with the oversampling of
TS 38.214 Table 5.2.2.2.1-2, the two-port codebook (i2 of 2 bits for rank
1, 1 bit for rank 2), the RI and LI widths of Table 6.3.1.1.2-3. Field
order: on PUCCH (periodic, Table 6.3.1.1.2-3) CRI, RI, LI, zero padding,
PMI, wideband CQI; on PUSCH (aperiodic, Tables 6.3.2.1.2-3 and -4) part 1
CRI, RI, CQI and part 2 LI, PMI. CRI/SSBRI-RSRP reports: CRI then 7 bits
of RSRP (dBm + 157).
"""
import math
import sys

import numpy as np

Q_PMI_CQI, Q_I1, Q_I1_CQI, Q_RI_CQI, Q_RSRP, Q_SSB_RSRP, Q_LI = 1, 2, 3, 4, 5, 6, 7


def clog2(x):
    return 0 if x <= 1 else int(math.ceil(math.log2(x)))


def oversampling(n1, n2):
    return 4, (4 if n2 > 1 else 1)


def i13_values(n1, n2, rank):
    """Values of i1,3 (TS 38.214 Tables 5.2.2.2.1-3 and -4)."""
    if rank == 2:
        return 2 if (n1, n2) == (2, 1) else 4
    if rank in (3, 4) and 2 * n1 * n2 < 16:
        return {(2, 1): 1, (4, 1): 3, (6, 1): 4, (2, 2): 3, (3, 2): 4}[(n1, n2)]
    if rank in (3, 4):
        return 4
    return 1


def pmi_widths(n1, n2, mode, rank):
    """(i1 bits, i2 bits), i1 = i1,1 + i1,2 + i1,3."""
    if n1 * n2 == 1:  # two ports
        return 0, (2 if rank == 1 else 1)
    if rank > min(2 * n1 * n2, 8):
        return 0, 0
    o1, o2 = oversampling(n1, n2)
    p = 2 * n1 * n2
    w13 = clog2(i13_values(n1, n2, rank))
    if rank == 1:
        if mode == 1:
            return clog2(n1 * o1) + clog2(n2 * o2), 2
        return clog2(n1 * o1 // 2) + (clog2(n2 * o2 // 2) if n2 > 1 else 0), 4
    if rank == 2:
        if mode == 1:
            return clog2(n1 * o1) + clog2(n2 * o2) + w13, 1
        return clog2(n1 * o1 // 2) + (clog2(n2 * o2 // 2) if n2 > 1 else 0) + w13, 3
    if rank in (3, 4):
        if p < 16:
            return clog2(n1 * o1) + clog2(n2 * o2) + w13, 1
        return clog2(n1 * o1 // 2) + clog2(n2 * o2) + w13, 1
    if rank in (5, 6):
        return clog2(n1 * o1) + (clog2(n2 * o2) if n2 > 1 else 0), 1
    # ranks 7 and 8
    if (n1, n2) == (4, 1):
        return clog2(n1 * o1 // 2), 1
    if n2 == 1:
        return clog2(n1 * o1), 1
    if n1 > 2 and n2 == 2:
        return clog2(n1 * o1) + clog2(n2 * o2 // 2), 1
    return clog2(n1 * o1) + clog2(n2 * o2), 1


def allowed(n1, n2, restr):
    ports = 2 * n1 * n2
    return [v for v in range(1, 9) if v <= ports and (restr >> (v - 1)) & 1]


def li_bits(q, rank):
    return clog2(rank) if q == Q_LI and rank > 1 else 0


def pmi_bits(q, n1, n2, mode, rank):
    a, b = pmi_widths(n1, n2, mode, rank)
    return a, (0 if q in (Q_I1, Q_I1_CQI) else b)


def field(v, w):
    return [(v >> (w - 1 - k)) & 1 for k in range(w)]


def report(rng, n1, n2, mode, restr, q, periodic, cri_bits):
    """One random report: its line and its part-1 / part-2 bits."""
    ranks = allowed(n1, n2, restr)
    ri_w = clog2(len(ranks))
    field_w = 0
    for v in ranks:
        a, b = pmi_bits(q, n1, n2, mode, v)
        field_w = max(field_w, li_bits(q, v) + a + b)
    cri = int(rng.integers(0, 1 << cri_bits)) if cri_bits else 0
    p1 = field(cri, cri_bits)
    p2 = []
    rank = li = i1 = i2 = cqi = rsrp = 0
    if q in (Q_RSRP, Q_SSB_RSRP):
        rsrp = int(rng.integers(-140, -44))
        p1 += field(rsrp + 157, 7)
        return [0, field_w, 0, cri, 0, -1, -1, -1, rsrp, 0], p1, p2
    n = int(rng.integers(0, len(ranks)))
    rank = ranks[n]
    p1 += field(n, ri_w)
    cqi = int(rng.integers(0, 16)) if q != Q_I1 else -1
    has_pmi = q in (Q_PMI_CQI, Q_I1, Q_I1_CQI, Q_LI)
    i1 = i2 = -1
    n_p2 = 0
    if has_pmi:
        lw = li_bits(q, rank)
        a, b = pmi_bits(q, n1, n2, mode, rank)
        li = int(rng.integers(0, rank)) if lw else 0
        i1 = int(rng.integers(0, 1 << a)) if a else 0
        i2 = int(rng.integers(0, 1 << b)) if b else 0
        bits = field(li, lw)
        if periodic:
            bits += [0] * (field_w - lw - a - b)
        bits += field(i1, a) + field(i2, b)
        if periodic:
            p1 += bits
        else:
            p2 += bits
            n_p2 = len(bits)
    if q != Q_I1:
        p1 += field(cqi, 4)
    return [ri_w, field_w, rank, cri, li, i1, i2, cqi, rsrp, n_p2], p1, p2


def main():
    rng = np.random.default_rng(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
    # (n1, n2, mode, RI restriction): 2, 4 and 8 ports, one rank up to all
    # the ranks the ports allow, ranks 2 and 4 only.
    layouts = [(1, 1, 1, 0x3), (1, 1, 1, 0x1), (2, 1, 1, 0xF), (2, 1, 1, 0xA), (2, 1, 1, 0x2),
               (4, 1, 1, 0xFF), (4, 1, 2, 0xFF), (2, 2, 1, 0xFF), (2, 2, 2, 0x0F)]
    quantities = [Q_PMI_CQI, Q_LI, Q_I1_CQI, Q_I1]
    out = []
    for (n1, n2, mode, restr) in layouts:
        for q in quantities:
            # Two ports have no i1 to report.
            if n1 * n2 == 1 and q in (Q_I1, Q_I1_CQI):
                continue
            for periodic in (1, 0):
                for _ in range(4):
                    # A report without CQI keeps a CRI: its part 1 is never
                    # empty.
                    cri_bits = int(rng.integers(1 if q == Q_I1 else 0, 3))
                    v, p1, p2 = report(rng, n1, n2, mode, restr, q, periodic, cri_bits)
                    ri_w, field_w, rank, cri, li, i1, i2, cqi, rsrp, n_p2 = v
                    out.append("R %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d" %
                               (n1, n2, mode, restr, q, periodic, cri_bits, ri_w, field_w, rank,
                                cri, li, i1, i2, cqi, rsrp, n_p2))
                    out.append("S %s %s" % ("".join(map(str, p1)) or "-",
                                            "".join(map(str, p2)) or "-"))
    # Sets of several reports on one PUSCH: parts 1 one after the other,
    # parts 2 likewise.
    for _ in range(6):
        lines, a1, a2 = [], [], []
        for _ in range(int(rng.integers(2, 4))):
            n1, n2, mode, restr = layouts[int(rng.integers(0, len(layouts)))]
            q = [Q_PMI_CQI, Q_LI, Q_I1_CQI, Q_RSRP][int(rng.integers(0, 4))]
            cri_bits = int(rng.integers(0, 3))
            v, p1, p2 = report(rng, n1, n2, mode, restr, q, 0, cri_bits)
            ri_w, field_w, rank, cri, li, i1, i2, cqi, rsrp, n_p2 = v
            lines.append("R %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d" %
                         (n1, n2, mode, restr, q, 0, cri_bits, ri_w, field_w, rank, cri, li, i1,
                          i2, cqi, rsrp, n_p2))
            a1 += p1
            a2 += p2
        out += lines
        out.append("S %s %s" % ("".join(map(str, a1)) or "-", "".join(map(str, a2)) or "-"))
    print("\n".join(out))


if __name__ == "__main__":
    main()
