#!/usr/bin/python3
"""Checks an NR cell's automatic CSI-RS, TRS, ZP CSI-RS and CSI-IM resources
against a numpy resource-element model of the downlink slots.

Usage: nr_csi_re_check.py DUMP

DUMP lines (written by the test from the cell's configuration):
  cell MU N_RB SSB_CASE L PCI FR2 SSB_PERIOD_SLOTS SSB_OFFSET_SLOTS TYPE_A_POS PDCCH_THRESHOLD
  ssb INDEX...            transmitted SSB indices
  ssbrb FIRST COUNT       RBs of the SSB
  coreset START DURATION RB_START RB_LEN [RB_START RB_LEN ...]
  slot T DL_SYMBOLS PDSCH_START PDSCH_LEN   (20 ms; PDSCH_LEN 0 = no PDSCH)
  rsc KIND PERIOD OFFSET FREQ_ALLOC BITMAP PORTS CDM DENSITY L0 L1 RB_START L_CRB
  im PERIOD OFFSET PATTERN SUBCARRIER SYMBOL
  first_nzp EXCLUDED_SLOTS...   (the slots of 20 ms the automatic search skips)

The model (independent of the cell code): SS/PBCH symbols of TS 38.213 4.1,
CORESET symbols, PDSCH DMRS of TS 38.211 Table 7.4.1.1.2-3 (mapping type A,
dmrs-AdditionalPosition pos2, single symbol), uplink symbols, and CSI-RS REs
of TS 38.211 Table 7.4.1.5.3-1. Verified: no CSI-RS RE on SSB, PDCCH, DMRS
or uplink REs and no two CSI-RS resources on one RE; the CSI-IM REs equal the
ZP CSI-RS REs; the TRS come in groups of four one-port density-3 resources,
two per slot in two consecutive slots, on symbols l and l + 4 with l in
{4, 5, 6} (TS 38.214 5.1.6.1.1, FR1); the first NZP CSI-RS resource is the
first free position of the search order (slot, then first symbol).
Prints "ok" or the faults found.
"""
import math
import sys

import numpy as np

EMPTY, UL, SSB, PDCCH, DMRS = 0, 1, 2, 3, 4

# TS 38.211 Table 7.4.1.1.2-3, type A, pos2: l_d -> added DMRS symbols.
DMRS_POS2 = {8: [7], 9: [7], 10: [6, 9], 11: [6, 9], 12: [6, 9], 13: [7, 11], 14: [7, 11]}


def ssb_first_symbols(case, lmax):
    if case == 'A':
        n = [0, 1] if lmax == 4 else [0, 1, 2, 3]
        return [s + 14 * k for k in n for s in (2, 8)]
    if case == 'B':
        n = [0] if lmax == 4 else [0, 1]
        return [s + 28 * k for k in n for s in (4, 8, 16, 20)]
    if case == 'C':
        n = [0, 1] if lmax == 4 else [0, 1, 2, 3]
        return [s + 14 * k for k in n for s in (2, 8)]
    raise ValueError(case)


def csi_res(freq_alloc, bitmap, ports, cdm, density, l0, l1):
    """(k, l) list of one RB of a CSI-RS resource, TS 38.211 Table 7.4.1.5.3-1."""
    nbits = [4, 12, 3, 6][freq_alloc]
    step = [1, 1, 4, 2][freq_alloc]
    ks = [i * step for i in range(nbits) if (bitmap >> i) & 1]
    fd = 1 if cdm == 0 else 2
    td = [1, 1, 2, 4][cdm]
    groups = []  # (k, l) of each CDM group
    if ports == 1 and density == 2:           # row 1
        groups = [(ks[0] + d, l0) for d in (0, 4, 8)]
    elif ports == 1:                          # row 2
        groups = [(ks[0], l0)]
    elif ports == 2:                          # row 3
        groups = [(ks[0], l0)]
    elif ports == 4 and freq_alloc == 2:      # row 4
        groups = [(ks[0], l0), (ks[0] + 2, l0)]
    elif ports == 4:                          # row 5
        groups = [(ks[0], l0), (ks[0], l0 + 1)]
    elif ports == 8 and cdm == 1 and len(ks) == 2:   # row 7
        groups = [(ks[0], l0), (ks[1], l0), (ks[0], l0 + 1), (ks[1], l0 + 1)]
    elif ports in (12, 16) and cdm == 2:      # rows 10, 12
        groups = [(k, l0) for k in ks]
    elif ports in (24, 32) and cdm == 2:      # rows 14, 17
        groups = [(k, l0) for k in ks] + [(k, l1) for k in ks]
    else:
        raise ValueError('no row for %s' % ((freq_alloc, bitmap, ports, cdm, density),))
    out = []
    for (k, l) in groups:
        for dk in range(fd):
            for dl in range(td):
                out.append((k + dk, l + dl))
    return out


def main():
    lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
    cell = next(l for l in lines if l[0] == 'cell')
    mu, n_rb, case, lmax, pci, fr2 = int(cell[1]), int(cell[2]), cell[3], int(cell[4]), \
        int(cell[5]), int(cell[6])
    ssb_period, ssb_offset, type_a_pos, pdcch_thr = int(cell[7]), int(cell[8]), int(cell[9]), \
        int(cell[10])
    slots20 = 20 << mu
    ssb_idx = [int(x) for x in next(l for l in lines if l[0] == 'ssb')[1:]]
    ssbrb = next(l for l in lines if l[0] == 'ssbrb')
    ssb_rb0, ssb_nrb = int(ssbrb[1]), int(ssbrb[2])
    coresets = [[int(x) for x in l[1:]] for l in lines if l[0] == 'coreset']
    slots = {int(l[1]): (int(l[2]), int(l[3]), int(l[4])) for l in lines if l[0] == 'slot'}
    rscs = [l[1:] for l in lines if l[0] == 'rsc']
    ims = [[int(x) for x in l[1:]] for l in lines if l[0] == 'im']
    excl_line = [l for l in lines if l[0] == 'first_nzp']
    periods = [int(r[1]) for r in rscs] + [i[0] for i in ims] + [slots20, ssb_period]
    span = 1
    for p in periods:
        span = span * p // math.gcd(span, p)
    n_sc = 12 * n_rb
    grid = np.zeros((span, 14, n_sc), dtype=np.int8)
    # Uplink symbols.
    for t in range(span):
        dl = slots[t % slots20][0]
        grid[t, dl:, :] = UL
    # SS/PBCH blocks.
    first = ssb_first_symbols(case, lmax)
    ssb_slot_rb = set()
    for t0 in range(ssb_offset, span, ssb_period):
        for i in ssb_idx:
            for s in range(first[i], first[i] + 4):
                t = t0 + s // 14
                if t < span:
                    grid[t, s % 14, 12 * ssb_rb0:12 * (ssb_rb0 + ssb_nrb)] = SSB
                    ssb_slot_rb.add(t)
    # CORESETs.
    for t in range(span):
        dl = slots[t % slots20][0]
        if dl == 0 or dl < pdcch_thr:
            continue
        for c in coresets:
            start, dur, ranges = c[0], c[1], c[2:]
            for j in range(0, len(ranges), 2):
                grid[t, start:start + dur, 12 * ranges[j]:12 * (ranges[j] + ranges[j + 1])] = PDCCH
    # PDSCH DMRS (mapping type A, pos2), not on the SSB RBs of an SSB slot.
    for t in range(span):
        _, ps, pl = slots[t % slots20]
        if pl == 0:
            continue
        ld = ps + pl
        for l in [type_a_pos] + DMRS_POS2.get(ld, []):
            row = grid[t, l]
            for rb in range(n_rb):
                if t in ssb_slot_rb and ssb_rb0 <= rb < ssb_rb0 + ssb_nrb:
                    continue
                seg = row[12 * rb:12 * rb + 12]
                seg[seg == EMPTY] = DMRS
    errors = []

    def res_mask(r, slot_filter=None):
        kind, period, offset = r[0], int(r[1]), int(r[2])
        fa, bm, ports, cdm, dens, l0, l1, rb0, lcrb = [int(x) for x in r[3:12]]
        m = np.zeros((span, 14, n_sc), dtype=bool)
        kl = csi_res(fa, bm, ports, cdm, dens, l0, l1)
        for t in range(offset, span, period):
            for rb in range(rb0, min(rb0 + lcrb, n_rb)):
                if dens == 0 and (rb & 1) != 0:
                    continue
                for (k, l) in kl:
                    m[t, l, 12 * rb + k] = True
        return m

    masks = [res_mask(r) for r in rscs]
    union = np.zeros((span, 14, n_sc), dtype=np.int16)
    for r, m in zip(rscs, masks):
        busy = grid[m]
        if (busy != EMPTY).any():
            kinds = sorted(set(busy[busy != EMPTY].tolist()))
            errors.append('%s resource %s on REs of kinds %s' % (r[0], r[1:], kinds))
        union += m
    if (union > 1).any():
        errors.append('two CSI-RS resources share %d REs' % int((union > 1).sum()))
    # CSI-IM equals the ZP CSI-RS REs.
    zps = [m for r, m in zip(rscs, masks) if r[0] == 'zp']
    for im in ims:
        period, offset, pattern, sc, symb = im
        m = np.zeros((span, 14, n_sc), dtype=bool)
        for t in range(offset, span, period):
            for rb in range(n_rb):
                if pattern == 1:
                    m[t, symb, 12 * rb + sc:12 * rb + sc + 4] = True
                else:
                    m[t, symb:symb + 2, 12 * rb + sc:12 * rb + sc + 2] = True
        if not any((m == z).all() for z in zps):
            errors.append('CSI-IM %s does not match a ZP CSI-RS resource' % im)
    # TRS groups.
    trs = [r for r in rscs if r[0] == 'trs']
    if len(trs) % 4:
        errors.append('%d TRS resources, not groups of 4' % len(trs))
    for g in range(0, len(trs) - 3, 4):
        grp = trs[g:g + 4]
        offs = sorted(int(r[2]) for r in grp)
        syms = {}
        for r in grp:
            fa, bm, ports, cdm, dens = [int(x) for x in r[3:8]]
            if (fa, ports, cdm, dens) != (0, 1, 0, 2):
                errors.append('TRS resource %s is not a one-port density-3 row 1' % r)
            syms.setdefault(int(r[2]), []).append(int(r[8]))
        if offs[0] + 1 != offs[2] or offs[0] != offs[1] or offs[2] != offs[3]:
            errors.append('TRS slots %s are not two consecutive slots' % offs)
        allowed = [(4, 8), (5, 9), (6, 10)] if not fr2 else [(l, l + 4) for l in range(10)]
        pairs = [tuple(sorted(v)) for v in syms.values()]
        if len(set(pairs)) != 1 or pairs[0] not in allowed:
            errors.append('TRS symbols %s not one of %s in both slots' % (pairs, allowed))
        for o in offs:
            if slots[o % slots20][0] < 8:
                errors.append('TRS slot %d has fewer than 8 DL symbols' % o)
    # The first NZP resource is the first free position of the search.
    nzp = [(r, m) for r, m in zip(rscs, masks) if r[0] == 'nzp']
    if excl_line and nzp:
        excl = set(int(x) for x in excl_line[0][1:])
        r = nzp[0][0]
        period = int(r[1])
        fa, bm, ports, cdm, dens, l0, l1, rb0, lcrb = [int(x) for x in r[3:12]]
        two = ports >= 24
        per_group = 1 if ports <= 2 else 2
        want = None
        for s in range(period):
            if s % slots20 in excl or slots[s % slots20][0] < 3:
                continue
            for a in range(3, 12 - (2 if two else 1) * per_group + 1):
                for b in (range(a + per_group, 12 - per_group + 2) if two else [0]):
                    kl = csi_res(fa, bm, ports, cdm, dens, a, b)
                    ok = True
                    for t in range(s, span, period):
                        for (k, l) in kl:
                            if l > 13 or (grid[t, l, k::12][:n_rb] != EMPTY).any():
                                ok = False
                    if ok:
                        want = (s, a, b)
                        break
                if want:
                    break
            if want:
                break
        got = (int(r[2]), l0, l1 if two else 0)
        if want != got:
            errors.append('first NZP CSI-RS at %s, the model finds %s' % (got, want))
    if errors:
        print('\n'.join(errors[:20]))
        sys.exit(1)
    print('ok (%d resources over %d slots)' % (len(rscs), span))


main()
