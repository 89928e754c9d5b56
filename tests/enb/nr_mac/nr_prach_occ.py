#!/usr/bin/python3
# The PRACH occasions an NR cell searches in each UL slot, from the TS 38.211
# Table 6.3.3.2-2 / 6.3.3.2-3 data files (the occasion model of
# tests/enb/nr_cell/nr_prach_ro.py): per occasion and frequency index, its
# UL slot, its start in the slot, its first RB, its RA-RNTI
# (TS 38.321 5.1.3: 1 + s_id + 14 t_id + 14 x 80 f_id) and the first SSB
# mapped to it over the association period (TS 38.213 8.1). Occasions that
# no SSB maps to are not listed.
#
# usage: nr_prach_occ.py <table dir> <cases file>
# A case line: id paired(1/0) index prach_mu ul_mu fdm ssb_per_ro_idx n_ssb
#              n_frames msg1_first_rb prach_rbs tdd_pattern(- or the UL symbol
#              counts of 20 ms of slots, comma list)
# Output, one line per occasion: "<id> <frame> <ul slot> <start in slot>
#                                  <first rb> <ra-rnti> <first ssb>"
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'nr_cell'))
import nr_prach_ro as ro  # noqa: E402


def main():
    tables = {1: ro.read_table(sys.argv[1] + '/nr_prach_config_fr1_paired.txt'),
              0: ro.read_table(sys.argv[1] + '/nr_prach_config_fr1_unpaired.txt')}
    for line in open(sys.argv[2]):
        f = line.split()
        if not f:
            continue
        cid, paired, idx, prach_mu, ul_mu, fdm, z, n_ssb, n_frames, first_rb, n_rb = \
            (int(v) for v in f[:11])
        ul = None if f[11] == '-' else [int(v) for v in f[11].split(',')]
        row = tables[paired][idx]
        occ = ro.occasions(row, prach_mu, ul_mu, ul)
        if not occ:
            continue
        p = 1 << (z - 3) if z >= 3 else 1
        r = 1 << (3 - z) if z < 3 else 1
        n_ro = len(occ) * fdm
        q = ro.assoc_period(row['x'], n_ro, p, r, n_ssb)
        cycle = -(-n_ssb // p) if p > 1 else n_ssb * r
        used = (n_ro * q // cycle) * cycle
        short = row['fmt'] not in ro.FORMAT_CODES
        pm = prach_mu if short else 0
        for frame in range(n_frames):
            x = row['x']
            if frame % x not in row['y']:
                continue
            period = (frame // x) % q
            for o, (y, start) in enumerate(occ):
                if y != frame % x and x > 1:
                    continue
                sym = start << (ul_mu - pm)
                slot = sym // 14
                in_slot = start - ((slot * 14) >> (ul_mu - pm))
                for k in range(fdm):
                    n = period * n_ro + o * fdm + k
                    if n >= used:
                        continue
                    pos = n % cycle
                    ssb = pos // r if r > 1 else pos * p
                    s_id, t_id = start % 14, start // 14
                    rnti = 1 + s_id + 14 * t_id + 14 * 80 * k
                    print('%d %d %d %d %d %d %d' % (cid, frame, slot, in_slot, first_rb + k * n_rb,
                                                    rnti, ssb))


main()
