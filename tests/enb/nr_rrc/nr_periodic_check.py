#!/usr/bin/python3
"""Independent check of the periodic resources of the UEs of one NR cell.

Input (one record per line):
  cell <mu> <pucch_alloc_period> <simultaneous_sr_csi>
  ul <UL symbols of each slot of 20 ms ...>
  pflag <per slot of the PUCCH grid: 1 when it holds the PUCCH region ...>
  prsc <owner> <format> <period> <offset> <hopping> <prb0> <prb1> <start> <n_symb> <n_prb> <mux> <cs>
       (owner -1: a resource of the cell's pools)
  sr <ue> <period> <offset>
  srmark <ue> <slot>            slots of two frames whose UL schedule entry has the SR mark
  csi <ue> <period> <offset>
  csiq <ue> <slot>              slots of two frames where the periodic CSI query answers
  srs <ue> <slot> <period> <symb_from_end> <n_symb> <comb_size> <comb> <freq_pos> <n_groups>

Checks:
  - no two PUCCH resources share a (slot, PRB, symbol) of the PUCCH grid
    period, unless both are formats 1/4 on the same symbols with different
    multiplexing indices; every PUCCH symbol is an UL symbol;
  - the SR occasions of TS 38.213 9.2.4, (n_f * N_slot + n_s - offset) mod
    period = 0, over two frames are exactly the SR-marked slots;
  - the CSI report occasions of TS 38.214 5.2.1.4, (N_slot * n_f + n_s -
    T_offset) mod T_CSI = 0, over two frames are exactly the slots the query
    answers, and never an SR slot of the same UE unless SR and CSI may share;
  - no two SRS of the cell overlap in slot, symbols, comb offset and RBs.
Prints "ok" or the faults found (exit status 1).
"""
import math
import sys
from collections import defaultdict


def main(path):
    mu = apc = 0
    sim = 0
    ul = []
    pflag = []
    prsc, sr, srmark, csi, csiq, srs = [], {}, defaultdict(set), defaultdict(list), defaultdict(set), []
    for line in open(path):
        f = line.split()
        if not f:
            continue
        k, v = f[0], [int(x) for x in f[1:]]
        if k == "cell":
            mu, apc, sim = v
        elif k == "ul":
            ul = v
        elif k == "pflag":
            pflag = v
        elif k == "prsc":
            prsc.append(v)
        elif k == "sr":
            sr[v[0]] = (v[1], v[2])
        elif k == "srmark":
            srmark[v[0]].add(v[1])
        elif k == "csi":
            csi[v[0]].append((v[1], v[2]))
        elif k == "csiq":
            csiq[v[0]].add(v[1])
        elif k == "srs":
            srs.append(v)
    faults = []
    n20 = len(ul)

    # PUCCH grid.
    cells = defaultdict(list)
    for i, (owner, fmt, period, off, hop, p0, p1, start, ns, nprb, mux, cs) in enumerate(prsc):
        hops = [(p0, start, ns // 2), (p1, start + ns // 2, ns - ns // 2)] if hop else [(p0, start, ns)]
        width = nprb if fmt in (2, 3) else 1
        for t in range(off, apc, period):
            if period == 1 and not pflag[t]:
                continue  # a one-slot period only repeats in the PUCCH slots
            u = ul[t % n20]
            for prb, hs, hl in hops:
                for s in range(hs, hs + hl):
                    if s < 14 - u:
                        faults.append("resource %d (owner %d) symbol %d of slot %d is not UL" % (i, owner, s, t))
                    for p in range(prb, prb + width):
                        cells[(t, p, s)].append((i, fmt, hs, hl, mux, cs, owner))
    for key, users in cells.items():
        if len(users) < 2:
            continue
        same_symbols = len({(u[2], u[3]) for u in users}) == 1
        # Formats 1 and 4 share by their multiplexing index, format 0 by
        # its initial cyclic shift.
        muxed = same_symbols and (
            (all(u[1] in (1, 4) for u in users) and len({u[4] for u in users}) == len(users)) or
            (all(u[1] == 0 for u in users) and len({u[5] for u in users}) == len(users)))
        if not muxed:
            faults.append("PUCCH overlap at slot %d PRB %d symbol %d: resources %s owners %s" %
                          (key[0], key[1], key[2], [u[0] for u in users], [u[6] for u in users]))

    # SR occasions over two frames.
    n_slot = 10 << mu
    for ue, (period, off) in sr.items():
        occ = {n_f * n_slot + n_s for n_f in range(2) for n_s in range(n_slot)
               if (n_f * n_slot + n_s - off) % period == 0}
        if occ != srmark[ue]:
            faults.append("UE %d SR occasions %s, marked %s" % (ue, sorted(occ), sorted(srmark[ue])))

    # CSI occasions over two frames.
    for ue, reps in csi.items():
        occ = set()
        for period, off in reps:
            occ |= {n_f * n_slot + n_s for n_f in range(2) for n_s in range(n_slot)
                    if (n_slot * n_f + n_s - off) % period == 0}
        if occ != csiq[ue]:
            faults.append("UE %d CSI occasions %s, query %s" % (ue, sorted(occ), sorted(csiq[ue])))
        if not sim and ue in sr and sr[ue][0] > 1 and occ & srmark[ue]:
            faults.append("UE %d CSI on its SR slots %s" % (ue, sorted(occ & srmark[ue])))

    # SRS: compare every pair over the common period.
    def expand(r):
        ue, slot, period, symb, nsymb, comb_size, comb, fpos, ngrp = r
        return ue, slot, period, set(range(symb - nsymb + 1, symb + 1)), comb_size, comb, \
            set(range(fpos, fpos + ngrp))
    ex = [expand(r) for r in srs]
    for i in range(len(ex)):
        for j in range(i + 1, len(ex)):
            a, b = ex[i], ex[j]
            g = math.gcd(a[2], b[2])
            if (a[1] - b[1]) % g:
                continue
            if a[3] & b[3] and a[4] == b[4] and a[5] == b[5] and a[6] & b[6]:
                faults.append("SRS of UE %d and UE %d collide at slot %d" % (a[0], b[0], a[1]))
    if faults:
        print("\n".join(faults[:20]))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
