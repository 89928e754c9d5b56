#!/usr/bin/python3
# RACH occasions, SSB-to-RO mapping and association periods computed from
# the TS 38.211 Table 6.3.3.2-2 / 6.3.3.2-3 data files and the rules of
# TS 38.211 5.3.2 / 6.3.3.2 and TS 38.213 8.1, for the cases of a file.
#
# usage: nr_prach_ro.py <table dir> <cases file>
# A case line: id paired(1/0) index prach_mu ul_mu fdm ssb_per_ro_idx n_ssb
#              total_preambles tdd_pattern(- or slot UL symbol counts, comma list)
# Output per case: "<id> n_occ=<n> occ=<frame>/<start>,... assoc=<frames>
#                   map=<ssb first>+<count>|- ..." (one map entry per RO of the
#                   association period)
import sys

FORMAT_CODES = {'0', '1', '2', '3'}


def read_table(path):
    rows = {}
    for line in open(path):
        if line.startswith('#') or not line.strip():
            continue
        f = line.split()
        idx = int(f[0])
        ys = [int(v) for v in f[3].split(',')]
        sfs = [int(v) for v in f[4].split(',')]
        rows[idx] = dict(fmt=f[1], x=int(f[2]), y=ys, sf=sfs, start=int(f[5]),
                         n_slots=None if f[6] == '-' else int(f[6]),
                         n_occ=None if f[7] == '-' else int(f[7]), dur=int(f[8]))
    return rows


def occasions(row, prach_mu, ul_mu, ul_symbs):
    """Start (in PRACH-numerology symbols from the frame start) and frame of
    every RACH occasion of one configuration period that lies on UL symbols."""
    out = []
    short = row['fmt'] not in FORMAT_CODES
    for y in row['y']:
        for sf in row['sf']:
            if short:
                # PRACH slots in a subframe at 15 kHz: one; at 30 kHz: the
                # row's count, a single one being the second slot.
                if prach_mu == 0:
                    slots = [0]
                elif row['n_slots'] == 1:
                    slots = [1]
                else:
                    slots = [0, 1]
                per_sf = 1 << prach_mu
                for s in slots:
                    for t in range(row['n_occ']):
                        start = row['start'] + t * row['dur'] + 14 * (sf * per_sf + s)
                        end = start + row['dur']
                        if ul_symbs is not None and not on_ul(start, end, prach_mu, ul_mu, y,
                                                              ul_symbs):
                            continue
                        out.append((y, start))
            else:
                out.append((y, 14 * sf + row['start']))
    return out


def on_ul(start, end, prach_mu, ul_mu, frame, ul_symbs):
    # Symbols of the UL numerology covered by [start, end) (PRACH symbols):
    # every one must be an UL symbol of its slot (the last ones of a slot).
    k = ul_mu - prach_mu
    if k >= 0:
        a, b = start << k, end << k
    else:
        a, b = start >> -k, -((-end) >> -k)
    n = len(ul_symbs)
    for sym in range(a, b):
        slot = (sym // 14 + (10 << ul_mu) * frame) % n
        if sym % 14 < 14 - ul_symbs[slot]:
            return False
    return True


def assoc_period(x, n_ro, p, r, n_ssb):
    allowed = {1: [1, 2, 4, 8, 16], 2: [1, 2, 4, 8], 4: [1, 2, 4], 8: [1, 2], 16: [1]}[x]
    need = -(-n_ssb // p) if p > 1 else n_ssb * r
    for q in allowed:
        if q * n_ro >= need:
            return q
    return allowed[-1]


def main():
    tables = {1: read_table(sys.argv[1] + '/nr_prach_config_fr1_paired.txt'),
              0: read_table(sys.argv[1] + '/nr_prach_config_fr1_unpaired.txt')}
    for line in open(sys.argv[2]):
        f = line.split()
        if not f:
            continue
        cid, paired, idx, prach_mu, ul_mu, fdm, z, n_ssb, total = (int(v) for v in f[:9])
        ul = None if f[9] == '-' else [int(v) for v in f[9].split(',')]
        row = tables[paired][idx]
        occ = occasions(row, prach_mu, ul_mu, ul)
        # SSBs per RO (P) and ROs per SSB (R): TS 38.213 8.1, N = 1/8 .. 16.
        p = 1 << (z - 3) if z >= 3 else 1
        r = 1 << (3 - z) if z < 3 else 1
        n_ro = len(occ) * fdm
        q = assoc_period(row['x'], n_ro, p, r, n_ssb) if occ else 1
        # ROs of the association period: frequency first, then time.
        total_ro = n_ro * q
        cycle = -(-n_ssb // p) if p > 1 else n_ssb * r
        used = (total_ro // cycle) * cycle if cycle else 0
        m = []
        for ro in range(total_ro):
            if ro >= used:
                m.append('-')
                continue
            pos = ro % cycle
            if r > 1:
                m.append('%d+1' % (pos // r))
            else:
                first = pos * p
                m.append('%d+%d' % (first, min(p, n_ssb - first)))
        print('%d n_occ=%d occ=%s assoc=%d map=%s' %
              (cid, len(occ), ','.join('%d/%d' % o for o in occ), row['x'] * q, ' '.join(m)))


if __name__ == '__main__':
    main()
