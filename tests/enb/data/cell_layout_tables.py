"""Checks an LTE cell's layout tables against the published 3GPP tables.

Usage: cell_layout_tables.py LTE_MORE_DIR OURS

LTE_MORE_DIR holds TS 36.211 Tables 4.2-1 (special subframe), 4.2-2 (UL/DL
configurations), 5.7.1-2 (FDD PRACH) and 5.7.1-4 (TDD PRACH mapping) and
TS 36.213 Table 10.1.3.1-1 (downlink association sets). OURS holds lines
  tdd UL/DL SP CP  (period count start0 len0 start1 len1) x {DL, UL}
  pucch UL/DL rb0 .. rb9       (2 CQI RBs, n1PUCCH-AN 36, 44 CCEs, R1 18)
  prach TDD UL/DL INDEX FORMAT map0 .. map19
Prints "OK" or the differences.
"""
import os
import sys

DIR, OURS = sys.argv[1:3]


def rows(name):
    for line in open(os.path.join(DIR, name)):
        line = line.split('#')[0].split()
        if line:
            yield [int(x) for x in line]


uldl = {r[0]: (r[1], r[2:12]) for r in rows('lte_tdd_uldl_configurations.txt')}
special = {}
for r in rows('lte_tdd_special_subframe.txt'):
    special[(r[0], 0)] = (r[3], r[5])   # DwPTS, UpPTS symbols, normal CP
    special[(r[0], 1)] = (r[8], r[10])  # extended CP (-1: not defined)
assoc = {(r[0], r[1]): r[2] for r in rows('lte_tdd_dl_association_set.txt')}
fdd_prach = {r[0]: r for r in rows('lte_prach_fs1_configurations.txt')}
tdd_prach = {(r[0], r[1]): r[2:] for r in rows('lte_prach_fs2_mapping.txt')}

D, U, S = 0, 1, 2
# Subframes a preamble of each format covers (TS 36.211 Table 5.7.1-1:
# format 0 one subframe, 1 and 2 two, 3 three, 4 inside UpPTS).
FORMAT_SF = {0: 1, 1: 2, 2: 2, 3: 3, 4: 1}


def tdd_bursts(cfg, dwpts, uppts, nd, nu):
    types = uldl[cfg][1]
    period = 5 if types[:5] == types[5:] else 10
    t = types[:period]
    dl, ul = [], []
    for s in range(period):
        if t[s] != S:
            continue
        n = 0
        while t[(s - 1 - n) % period] == D:
            n += 1
        dl.append((((s - n) % period) * nd, n * nd + dwpts))
        m = 0
        while t[(s + 1 + m) % period] == U:
            m += 1
        ul.append((((s + 1) * nu - uppts) % (period * nu), m * nu + uppts))
    return (period * nd, sorted(dl)), (period * nu, sorted(ul))


def expected_prach(tdd, cfg, idx):
    m = [0] * 20
    if not tdd:
        r = fdd_prach[idx]
        fmt, sfn, subframes = r[1], r[2], r[5:]
        if fmt < 0:
            return -1, m
        for f in (0, 1):
            if sfn == 0 or (sfn == 1 and f == 0):
                for s in subframes:
                    for d in range(FORMAT_SF[fmt]):
                        m[(10 * f + s + d) % 20] = 1
        return fmt, m
    fmt = 0 if idx < 20 else 1 if idx < 30 else 2 if idx < 40 else 3 if idx < 48 else 4
    q = tdd_prach.get((idx, cfg), [0])
    if idx >= 58 or q[0] == 0:
        return -1, m
    for k in range(q[0]):
        _, t0, t1, t2 = q[1 + 4 * k:5 + 4 * k]
        s = 5 * t1 + 1 if t2 < 0 else 5 * t1 + 2 + t2
        for f in (0, 1):
            if t0 == 0 or t0 == 1 + f:
                for d in range(FORMAT_SF[fmt]):
                    m[(10 * f + s + d) % 20] = 1
    return fmt, m


bad = []
n = {'tdd': 0, 'pucch': 0, 'prach': 0}
for line in open(OURS):
    f = line.split()
    kind, v = f[0], [int(x) for x in f[1:]]
    n[kind] += 1
    if kind == 'tdd':
        cfg, sp, cp = v[:3]
        dwpts, uppts = special[(sp, cp)]
        nd = nu = 14 - 2 * cp
        (pd, dl), (pu, ul) = tdd_bursts(cfg, dwpts, uppts, nd, nu)
        o = v[3:]
        our_dl = sorted((o[2 + 2 * b], o[3 + 2 * b]) for b in range(o[1]))
        our_ul = sorted((o[8 + 2 * b], o[9 + 2 * b]) for b in range(o[7]))
        if (o[0], our_dl, o[6], our_ul) != (pd, dl, pu, ul):
            bad.append("tdd %s: ours %s %s %s %s, expected %s %s %s %s"
                       % (v[:3], o[0], our_dl, o[6], our_ul, pd, dl, pu, ul))
    elif kind == 'pucch':
        cfg = v[0]
        types = uldl[cfg][1]
        want = [2 + -(-(36 + assoc[(cfg, sf)] * 44) // 18) if types[sf] == U else 0
                for sf in range(10)]
        if v[1:] != want:
            bad.append("pucch %d: ours %s, expected %s" % (cfg, v[1:], want))
    else:
        tdd, cfg, idx, fmt = v[:4]
        wfmt, wmap = expected_prach(tdd, cfg, idx)
        if fmt != wfmt or (wfmt >= 0 and v[4:] != wmap):
            bad.append("prach tdd=%d cfg=%d idx=%d: ours %d %s, expected %d %s"
                       % (tdd, cfg, idx, fmt, v[4:], wfmt, wmap))

if n['tdd'] != 7 * 18 or n['pucch'] != 7 or n['prach'] != 64 * 8:
    bad.append("unexpected line counts %s" % n)
if bad:
    print("\n".join(bad))
    sys.exit(1)
print("OK")
