#!/usr/bin/python3
"""Independent model of NR paging frames and occasions (TS 38.304 7.1), the
Type0-PDCCH (SIB1) monitoring slots (TS 38.213 13, Tables 13-11) and the SI
window PDCCH occasions (TS 38.331 5.2.2.3.2 with the SSB association of
TS 38.213 13), checked against what the base station computed.

usage: nr_paging_model.py table_13-11.txt cases.txt
Prints "ok <number of cases>" or the first differences; exit status 1 then.
"""
import ast
import sys
from fractions import Fraction


def read_table(path):
    rows = {}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        f = line.split()
        if f[1] == '-':
            continue
        # index, O (ms), 2 O, sets per slot, M, first symbols
        rows[int(f[0])] = (Fraction(f[1]), Fraction(f[4]))
    return rows


def type0_slot(rows, ss0, mu, i):
    """n0 of SSB index i and the frame parity (0 even, 1 odd)."""
    o, m = rows[ss0]
    v = int(o * (2 ** mu)) + int(i * m)
    nf = 10 << mu
    return v % nf, (v // nf) % 2, m


def check_paging(c, rows, errors):
    T, N, off, Ns = c['T'], c['N'], c['offset'], c['Ns']
    for ue, i_s, frames in c['pf']:
        want = [sfn for sfn in range(1024) if (sfn + off) % T == (T // N) * (ue % N)]
        if frames != want:
            errors.append('ue %d: PF %s, expected %s' % (ue, frames[:4], want[:4]))
            return
        if i_s != (ue // N) % Ns:
            errors.append('ue %d: i_s %d, expected %d' % (ue, i_s, (ue // N) % Ns))
            return
    mu = c['mu']
    nf = 10 << mu
    S = len(c['ssb_index'])
    if c['on_ss0']:
        # The RMSI occasions; with two POs per frame, one per half frame.
        for i in range(Ns):
            sf_first, _, _ = type0_slot(rows, c['ss0'], mu, c['ssb_index'][0])
            sf_last, _, _ = type0_slot(rows, c['ss0'], mu, c['ssb_index'][-1])
            if Ns == 1:
                want = (sf_first, (sf_last + 1) % nf)
            else:
                h = nf // 2
                want = (sf_first % h + i * h, (sf_last + 1) % h + i * h)
            if tuple(c['po'][i]) != want:
                errors.append('PO %d on SS#0: %s, expected %s' % (i, c['po'][i], want))
    else:
        # PDCCH occasions that do not overlap UL symbols, numbered from the
        # paging frame start (one occasion per slot).
        n20 = len(c['dl_symbs'])
        occ = [k for k in range(40 * n20) if c['dl_symbs'][k % n20] >= c['pdcch_symbs']]
        for i in range(Ns):
            start = c['first_mo'][i] if c['first_mo'] else i * S
            want = (occ[start], occ[start + S - 1])
            if tuple(c['po'][i]) != want:
                errors.append('PO %d: %s, expected %s' % (i, c['po'][i], want))


def sib1_slots(c, rows):
    mu = c['mu']
    nf = 10 << mu
    table = [255] * (2 * len(c['dl_symbs']))
    for i in c['ssb_index']:
        sf, parity, m = type0_slot(rows, c['ss0'], mu, i)
        slot = parity * nf + sf
        table[2 * slot + (i & 1 if m == Fraction(1, 2) else 0)] = i
    return table


def check_sib1(c, rows, errors):
    want = sib1_slots(c, rows)
    if c['table'] != want:
        diff = [k // 2 for k in range(len(want)) if want[k] != c['table'][k]]
        errors.append('SIB1 slots differ at slots %s' % diff[:8])


def check_si(c, errors):
    n20 = len(c['dl_symbs'])
    L = c['len']
    N = len(c['ssb_index'])
    sib1 = c['sib1']
    count = [0] * N
    k = 0
    first = -1
    for j in range(L):
        s = j % n20
        got = (c['map'][2 * j], c['map'][2 * j + 1])
        if 14 - c['ul_symbs'][s] < c['pdcch_symbs']:
            want = (255, 0)
        else:
            rank = k % N  # the (x N + K)-th occasion belongs to the K-th SSB
            k += 1
            usable = c['dl_symbs'][s] == 14 and not c['ssb_slots'][s]
            usable = usable and all(sib1[2 * q] == 255 and sib1[2 * q + 1] == 255
                                    for q in range(s % L, n20, L))
            if usable and count[rank] < 4:
                want = (rank, count[rank])
                count[rank] += 1
                if first < 0:
                    first = j
            else:
                want = (255, 0)
        if got != want:
            errors.append('SI window %d slot %d: %s, expected %s' % (L, j, got, want))
            return
    if first >= 0 and c['first'] != first:
        errors.append('SI window %d: first %d, expected %d' % (L, c['first'], first))


def main():
    rows = read_table(sys.argv[1])
    cases = ast.literal_eval(open(sys.argv[2]).read())
    errors = []
    for c in cases:
        if c['kind'] == 'paging':
            check_paging(c, rows, errors)
        elif c['kind'] == 'sib1':
            check_sib1(c, rows, errors)
        else:
            check_si(c, errors)
    if errors:
        print('\n'.join(errors[:20]))
        sys.exit(1)
    print('ok %d' % len(cases))


main()
