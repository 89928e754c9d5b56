#!/usr/bin/python3
"""PRACH occasions of two frames from the TS 38.211 PRACH configuration
tables (6.3.3.2-2 to -4), walked independently of the code under test.

argv: table file, is_fr2, prach_mu (short formats), ul_mu, tdd (0/1).
With tdd = 1 the UL symbols of each slot come from a DDDSU pattern of one
slot per 0.5 ms at the UL numerology (S: 2 UL symbols, U: 14), repeated.
Long-format durations (symbols at 15 kHz): 0 -> 14, 1 -> 42, 2 -> 48, 3 -> 14.
stdout, per configuration index: "I index count" then one line per occasion
"start frame slot slot_symb bflag", then "S slot first count" for each slot
of two frames that holds occasions (the others hold {-1, 0}).
"""
import sys

path, is_fr2, prach_mu, ul_mu, tdd = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5])
long_dur = {'0': 14, '1': 42, '2': 48, '3': 14}
short_dur = {'A1': 2, 'A2': 4, 'A3': 6, 'B1': 2, 'B4': 12, 'C0': 2, 'C2': 6,
             'A1/B1': 2, 'A2/B2': 4, 'A3/B3': 6}

n_ul = 20 << ul_mu
ul_symbs = None
if tdd:
    pat = [0, 0, 0, 2, 14]
    ul_symbs = [pat[s % 5] for s in range(n_ul)]

with open(path) as f:
    rows = [l.split() for l in f if l.strip() and not l.startswith('#')]

for r in rows:
    idx, fmt, x = int(r[0]), r[1], int(r[2])
    ys = [1, 2] if r[3] == '1,2' else [int(r[3])]
    units = [int(s) for s in r[4].split(',')]
    start0 = int(r[5])
    if fmt in long_dur:
        mu_p, dur, slots, n_occ = 0, long_dur[fmt], [0], 1
    else:
        mu_p, dur = prach_mu, short_dur[fmt]
        if mu_p in (1, 3):
            slots = [1] if int(r[6]) == 1 else [0, 1]
        else:
            slots = [0]
        n_occ = int(r[7])
    per_unit = 2 ** (mu_p - 2) if is_fr2 else 2 ** mu_p
    occ = []
    for y in ys:
        for u in units:
            for s in slots:
                k = int(u * per_unit) + s
                for l in range(n_occ):
                    o = start0 + l * dur + 14 * k
                    e = o + dur
                    if ul_mu >= mu_p:
                        su, eu = o * 2 ** (ul_mu - mu_p), e * 2 ** (ul_mu - mu_p)
                    else:
                        d = 2 ** (mu_p - ul_mu)
                        su, eu = o // d, -(-e // d)
                    if ul_symbs is not None:
                        ok = True
                        for slot in range(su // 14, (eu - 1) // 14 + 1):
                            first = max(su, 14 * slot) - 14 * slot
                            n = ul_symbs[((10 << ul_mu) * y + slot) % n_ul]
                            if first < 14 - n:
                                ok = False
                        if not ok:
                            continue
                    slot = su // 14
                    if ul_mu >= mu_p:
                        slot_start = (slot * 14) // 2 ** (ul_mu - mu_p)
                    else:
                        slot_start = slot * 14 * 2 ** (mu_p - ul_mu)
                    bflag = 1 if '/' in fmt and l == n_occ - 1 else 0
                    occ.append((o, y, slot, o - slot_start, bflag))
    print('I', idx, len(occ))
    for o in occ:
        print(*o)
    half = 10 << ul_mu
    index = [[-1, 0] for _ in range(2 * half)]
    for i, o in enumerate(occ):
        e = index[(o[1] % 2) * half + o[2]]
        if e[1] == 0:
            e[0] = i
        e[1] += 1
    if x == 1:
        src = ys[0] % 2
        index[(1 - src) * half:(2 - src) * half] = [list(e) for e in index[src * half:(src + 1) * half]]
    for i, e in enumerate(index):
        if e[1]:
            print('S', i, e[0], e[1])
