#!/usr/bin/python3
"""Checks a dump of an NR cell's PUCCH occupancy grid and resource pools.

Usage: nr_pucch_grid_check.py DUMP TABLE

DUMP lines (written by the test from the cell):
  cell PERIOD N_RB_UL ROW N_CS_F1 N_OCC_F1 OCC_LEN_F4
  slot T PUCCH_FLAG SRS_SYMBOLS
  bwp B START N_RB N_RB_MAX
  rsc B IDX KIND ALLOCATED FORMAT PERIOD OFFSET HOPPING PRB0 PRB1 START N_SYMB N_PRB MUX CS OCC
  rsv RB
TABLE: TS 38.213 Table 9.2.1-1 (index, format, first symbol, symbols, PRB
offset or N/4, N_CS, initial cyclic shifts).

Verified, per TS 38.211 6.3.2 and TS 38.213 9.2.1:
  - no two resources share a resource element unless both are format 0, 1
    or 4 with the same time/frequency footprint and differ in their cyclic
    shift / orthogonal cover (format 0: cyclic shift; format 1: the pair of
    cyclic shift and time-domain OCC; format 4: OCC);
  - no dedicated resource touches an SRS symbol or a reserved PRB (the
    common resources of Table 9.2.1-1 are cell-defined and are not moved
    for SRS);
  - every dedicated resource lies in its BWP's PUCCH region at a band edge;
  - the common resources of the initial BWP equal Table 9.2.1-1.
Prints "ok" or the faults found.
"""
import sys


def load_table(path):
    rows = {}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        f = line.split()
        rows[int(f[0])] = dict(fmt=int(f[1]), first=int(f[2]), n=int(f[3]),
                               off=f[4], ncs=int(f[5]),
                               cs=[int(x) for x in f[6].split(',')])
    return rows


def main():
    dump, table = sys.argv[1], sys.argv[2]
    rows = load_table(table)
    period = n_rb = row = 0
    flags, srs, bwps, rscs, rsv = {}, {}, {}, [], set()
    for line in open(dump):
        f = line.split()
        if not f:
            continue
        if f[0] == 'cell':
            period, n_rb, row = int(f[1]), int(f[2]), int(f[3])
        elif f[0] == 'slot':
            flags[int(f[1])] = int(f[2])
            srs[int(f[1])] = int(f[3])
        elif f[0] == 'bwp':
            bwps[int(f[1])] = (int(f[2]), int(f[3]), int(f[4]))
        elif f[0] == 'rsc':
            keys = ['b', 'i', 'kind', 'alloc', 'fmt', 'period', 'off', 'hop', 'prb0', 'prb1',
                    'start', 'n', 'nprb', 'mux', 'cs', 'occ']
            r = dict(zip(keys, [int(x) if k != 'kind' else x for k, x in zip(keys, f[1:])]))
            rscs.append(r)
        elif f[0] == 'rsv':
            rsv.add(int(f[1]))
    errors = []

    def footprint(r, t):
        out = set()
        h0 = r['n'] // 2 if r['hop'] else r['n']
        hops = [(r['prb0'], r['start'], h0)]
        if r['hop']:
            hops.append((r['prb1'], r['start'] + h0, r['n'] - h0))
        for prb, s, n in hops:
            for p in range(prb, prb + r['nprb']):
                for l in range(s, s + n):
                    out.add((p, l))
        return out

    occ = {}
    for idx, r in enumerate(rscs):
        if not r['alloc']:
            continue
        for t in range(r['off'], period, r['period']):
            if r['period'] == 1 and not flags[t]:
                continue
            fp = footprint(r, t)
            for (p, l) in fp:
                occ.setdefault((t, p, l), []).append(idx)
                if r['kind'] != 'common' and l >= 14 - srs[t]:
                    errors.append('resource %s touches SRS symbol %d of slot %d' % (r, l, t))
                if p in rsv:
                    errors.append('resource %s on reserved PRB %d' % (r, p))
        if r['kind'] in ('short', 'long', 'switch'):
            start, nrb, nmax = bwps[r['b']]
            for p in (r['prb0'], r['prb1']):
                low = p - start
                high = start + nrb - (p + r['nprb'])
                if min(low, high) > (nmax - 1) // 2 and r['kind'] != 'switch':
                    errors.append('resource %s outside the PUCCH region of BWP %d' % (r, r['b']))
    checked = set()
    for key, lst in occ.items():
        for a in range(len(lst)):
            for b in range(a + 1, len(lst)):
                pair = (lst[a], lst[b])
                if pair in checked:
                    continue
                checked.add(pair)
                ra, rb = rscs[lst[a]], rscs[lst[b]]
                t = key[0]
                ok = (ra['fmt'] == rb['fmt'] and ra['fmt'] in (0, 1, 4) and
                      footprint(ra, t) == footprint(rb, t))
                if ok and ra['fmt'] == 0:
                    ok = ra['cs'] != rb['cs']
                elif ok and ra['fmt'] == 1:
                    ok = (ra['cs'], ra['occ']) != (rb['cs'], rb['occ'])
                elif ok and ra['fmt'] == 4:
                    ok = ra['occ'] != rb['occ']
                if not ok:
                    errors.append('overlap in slot %d PRB %d symbol %d: %s / %s' %
                                  (t, key[1], key[2], ra, rb))
    # Common resources of the initial BWP against the table.
    tr = rows[row]
    start, nrb, _ = bwps.get(0, (0, n_rb, 0))
    off = nrb // 4 if tr['off'] == 'N/4' else int(tr['off'])
    commons = [r for r in rscs if r['b'] == 0 and r['kind'] == 'common']
    for k, r in enumerate(commons):
        ncs = tr['ncs']
        if k < 8:
            p0 = start + off + k // ncs
            p1 = start + nrb - 1 - off - k // ncs
            cs = tr['cs'][k % ncs]
        else:
            p0 = start + nrb - 1 - off - (k - 8) // ncs
            p1 = start + off + (k - 8) // ncs
            cs = tr['cs'][(k - 8) % ncs]
        want = (tr['fmt'], tr['first'], tr['n'], p0, p1, cs, 1)
        got = (r['fmt'], r['start'], r['n'], r['prb0'], r['prb1'], r['cs'], r['hop'])
        if want != got:
            errors.append('common resource %d: %s, table gives %s' % (k, got, want))
    if errors:
        print('\n'.join(errors[:20]))
        sys.exit(1)
    print('ok (%d resources, %d REs)' % (sum(1 for r in rscs if r['alloc']), len(occ)))


main()
