#!/usr/bin/python3
"""HARQ timing checker written from TS 38.213 9.2.3 (PDSCH-to-HARQ_feedback
timing, dl-DataToUL-ACK), 11.1 (slot format of tdd-UL-DL-ConfigurationCommon)
and TS 38.214 5.1.2.1 / 6.1.2.1 (PDSCH/PUSCH time-domain allocations).

Input file (one case):
  mu k_min pdsch_start pdcch_need pucch_need
  pattern: "fdd" or groups "period,dl_slots,dl_symbols,ul_slots,ul_symbols" (slots)
  auto: 0/1
  ack: the dl-DataToUL-ACK values
  then one line per DL slot of 20 ms:
  k1 outside pdsch_start pdsch_len n_pusch [k2 start len]...
Prints "OK" and exits 0, or prints the faults and exits 1.
"""
import sys


def slot_symbols(pats, n):
    """DL and UL symbol counts per slot: DL symbols first in the period, UL
    symbols last (TS 38.213 11.1.1)."""
    dl, ul = [], []
    for p, ds, dsym, us, usym in pats:
        for s in range(p):
            d = 14 if s < ds else (dsym if s == ds else 0)
            u = 14 if s >= p - us else (usym if s == p - us - 1 else 0)
            dl.append(d)
            ul.append(u)
    return [dl[i % len(dl)] for i in range(n)], [ul[i % len(ul)] for i in range(n)]


def main():
    lines = open(sys.argv[1]).read().split("\n")
    mu, k_min, pdsch_start, pdcch_need, pucch_need = map(int, lines[0].split())
    n = 20 << mu
    if lines[1].strip() == "fdd":
        dl, ul = [14] * n, [14] * n
    else:
        pats = [tuple(map(int, g.split(","))) for g in lines[1].split()]
        dl, ul = slot_symbols(pats, n)
    every = lines[2].strip() == "1" or lines[1].strip() == "fdd"
    ack = [int(v) for v in lines[3].split()]
    rows = [list(map(int, l.split())) for l in lines[4:4 + n]]
    bad = []
    # dl-DataToUL-ACK: SEQUENCE (SIZE (1..8)) OF INTEGER (0..15), distinct.
    if not 1 <= len(ack) <= 8 or len(set(ack)) != len(ack) or any(not 0 <= v <= 15 for v in ack):
        bad.append("dl-DataToUL-ACK %s" % ack)
    reached = [0] * n
    for d, r in enumerate(rows):
        k1, outside, ps, pl, npu = r[:5]
        pdsch_slot = dl[d] >= pdsch_start + 3
        if pdsch_slot and every and k1 < 0:
            bad.append("DL slot %d: no HARQ-ACK timing" % d)
        if k1 >= 0:
            if k1 < k_min:
                bad.append("DL slot %d: k1 %d below the processing time" % (d, k1))
            if ul[(d + k1) % n] < pucch_need:
                bad.append("DL slot %d: HARQ-ACK in slot %d without PUCCH symbols" % (d, d + k1))
            # DCI 1_1 uses dl-DataToUL-ACK; DCI 1_0 the fixed set 1..8.
            if k1 not in ack and not (outside and 1 <= k1 <= 8):
                bad.append("DL slot %d: k1 %d reachable by no DCI" % (d, k1))
        if ps >= 0:
            # Type A: S 0..3, L 3..14, S + L <= 14; within the slot's DL symbols.
            if not (0 <= ps <= 3 and 3 <= pl <= 14 and ps + pl <= 14) or ps + pl > dl[d]:
                bad.append("DL slot %d: PDSCH %d+%d outside the DL symbols %d" % (d, ps, pl, dl[d]))
        if npu and dl[d] < pdcch_need:
            bad.append("DL slot %d schedules PUSCH without PDCCH symbols" % d)
        for j in range(npu):
            k2, s, l = r[5 + 3 * j:8 + 3 * j]
            u = (d + k2) % n
            reached[u] += 1
            ok_sliv = (s == 0 and 4 <= l <= 14) or (0 <= s <= 13 and 1 <= l <= 14 - s)
            if not ok_sliv or s < 14 - ul[u] or s + l > 14 or k2 < k_min or k2 > 32:
                bad.append("PUSCH k2=%d %d+%d in UL slot %d with %d UL symbols" % (k2, s, l, u, ul[u]))
    for u in range(n):
        if ul[u] == 14 and reached[u] != 1:
            bad.append("UL slot %d reached by %d PUSCH" % (u, reached[u]))
    for b in bad[:20]:
        print(b)
    print("OK" if not bad else "FAULTS %d" % len(bad))
    return 1 if bad else 0


sys.exit(main())
