#!/usr/bin/python3
"""A UE's initial access on one NR carrier, written from TS 38.104 5.4.2 and
5.4.3 (global and synchronisation rasters), TS 38.211 7.4.3.1 (SS/PBCH block
and k_SSB) and TS 38.213 4.1 and 13 (CORESET#0 and the Type0-PDCCH monitoring
occasions), with the CORESET#0 and search space #0 tables read from the 3GPP
data files.

Usage: nr_initial_access.py DATA_DIR CELL.json

CELL.json holds the carrier (DL centre frequency, RB count, numerologies,
FR2 flag, minimum-bandwidth-40 MHz flag, transmitted SSB indices), what the
base station broadcasts (SSB frequency and GSCN, k_SSB, controlResourceSetZero,
searchSpaceZero) and what it stored (CORESET#0 first RB, RB count and symbol
count, per SSB index the slot and first symbol of its search space #0
occasion, SSB RB range). The UE recovers the CORESET#0 and the occasions from
the broadcast values alone; each difference with the stored values is
printed and the exit status is 1. "ok" and status 0 otherwise.
"""
import json
import os
import sys
from fractions import Fraction


def gscn_to_freq(gscn):
    """TS 38.104 Table 5.4.3.1-1: SS_REF of a GSCN, Hz (None: off raster)."""
    if 2 <= gscn <= 7498:
        n, r = divmod(gscn - 2, 3)
        n += 1
        m = {0: 1, 1: 3, 2: 5}[r]
        # GSCN = 3N + (M - 3) / 2
        assert 3 * n + (m - 3) // 2 == gscn
        return n * 1200000 + m * 50000
    if 7499 <= gscn <= 22255:
        return 3000000000 + (gscn - 7499) * 1440000
    if 22256 <= gscn <= 26639:
        return 24250080000 + (gscn - 22256) * 17280000
    return None


def read_table(path):
    rows = {}
    with open(path) as f:
        for line in f:
            if line.startswith('#') or not line.strip():
                continue
            rows[int(line.split()[0])] = line.split()[1:]
    return rows


def coreset0_file(data, ssb_khz, pdcch_khz, min_bw_40):
    """Which TS 38.213 table of clause 13 the UE reads (13-1 .. 13-10)."""
    names = {
        (15, 15, 0): 'nr_coreset0_13-1_ssb15_pdcch15.txt',
        (15, 30, 0): 'nr_coreset0_13-2_ssb15_pdcch30.txt',
        (30, 15, 0): 'nr_coreset0_13-3_ssb30_pdcch15.txt',
        (30, 30, 0): 'nr_coreset0_13-4_ssb30_pdcch30.txt',
        (30, 15, 1): 'nr_coreset0_13-5_ssb30_pdcch15_40mhz.txt',
        (30, 30, 1): 'nr_coreset0_13-6_ssb30_pdcch30_40mhz.txt',
        (120, 60, 0): 'nr_coreset0_13-7_ssb120_pdcch60.txt',
        (120, 120, 0): 'nr_coreset0_13-8_ssb120_pdcch120.txt',
        (240, 60, 0): 'nr_coreset0_13-9_ssb240_pdcch60.txt',
        (240, 120, 0): 'nr_coreset0_13-10_ssb240_pdcch120.txt',
    }
    fr2 = ssb_khz >= 120
    return os.path.join(data, names[(ssb_khz, pdcch_khz, 0 if fr2 else min_bw_40)])


def main():
    data, cell_path = sys.argv[1], sys.argv[2]
    with open(cell_path) as f:
        c = json.load(f)
    errors = []

    def check(what, got, want):
        if got != want:
            errors.append('%s: stored %r, UE finds %r' % (what, got, want))

    scs_c = 15000 << c['mu']          # subCarrierSpacingCommon = carrier SCS
    scs_ssb = 15000 << c['ssb_mu']
    rb_c = 12 * scs_c
    # Point A (TS 38.104 5.4.2.2): the carrier's reference frequency is the
    # centre of subcarrier N_RB * 12 / 2 counted from point A.
    point_a = c['dl_freq'] - c['n_rb'] * 6 * scs_c
    top = point_a + c['n_rb'] * rb_c

    # Synchronisation raster: the SSB sits on a GSCN.
    f_ssb = c['ssb_freq']
    if c['gscn']:
        check('SSB frequency of GSCN %d' % c['gscn'], f_ssb, gscn_to_freq(c['gscn']))
    # TS 38.211 7.4.3.1: SSB subcarriers k = 0..239, the reference at k = 120.
    n_sc = 12 * c['n_ssb_rb']
    ssb_lo = f_ssb - (n_sc // 2) * scs_ssb
    ssb_hi = ssb_lo + n_sc * scs_ssb
    if ssb_lo < point_a or ssb_hi > top:
        errors.append('SSB %d..%d outside the carrier %d..%d' % (ssb_lo, ssb_hi, point_a, top))

    # SSB RB range on the carrier grid.
    first = (ssb_lo - point_a) // rb_c
    last = -((point_a - ssb_hi) // rb_c)
    check('SSB RB range', c['ssb_prb'], [first, last - first])

    if c.get('coreset0_index') is not None:
        # The UE knows the SSB and k_SSB only: the common RB grid starts
        # k_SSB units below SSB subcarrier 0 (units 15 kHz in FR1, the common
        # spacing in FR2; TS 38.211 7.4.3.1, TS 38.213 13).
        unit = scs_c if c['fr2'] else 15000
        k = c['k_ssb']
        if not (0 <= k < (12 if c['fr2'] else 24)):
            errors.append('k_SSB %d out of range' % k)
        crb_edge = ssb_lo - k * unit
        if (crb_edge - point_a) % rb_c:
            errors.append('k_SSB %d does not put the common RB grid on point A' % k)
        rows = read_table(coreset0_file(data, scs_ssb // 1000, scs_c // 1000, c['min_bw_40']))
        row = rows[c['coreset0_index']]
        if row[0] == '-':
            errors.append('controlResourceSetZero %d is reserved' % c['coreset0_index'])
        else:
            pattern, n_rb, n_symb = int(row[0]), int(row[1]), int(row[2])
            offset = int(row[3]) if k == 0 else int(row[4])
            check('multiplexing pattern', pattern, 1)
            # Offset from the smallest RB of CORESET#0 to the smallest common
            # RB overlapping the first RB of the SSB.
            crb_ssb = (crb_edge - point_a) // rb_c
            c0 = crb_ssb - offset
            check('CORESET#0 first RB', c['coreset0_prb'], c0)
            check('CORESET#0 RBs', c['coreset0_n_rb'], n_rb)
            check('CORESET#0 symbols', c['coreset0_n_symb'], n_symb)
            if c0 < 0 or c0 + n_rb > c['n_rb']:
                errors.append('CORESET#0 %d:%d outside the carrier' % (c0, n_rb))
            # Type0-PDCCH monitoring occasions (TS 38.213 13, Tables 13-11
            # and 13-12): n0 = (O 2^mu + floor(i M)) mod N_slot^frame.
            ss = read_table(os.path.join(
                data, 'nr_ss0_13-12_fr2.txt' if c['fr2'] else 'nr_ss0_13-11_fr1.txt'))
            srow = ss[c['ss0_index']]
            o = Fraction(srow[0])
            m = Fraction(srow[3])
            slots = 10 << c['mu']
            for i in c['ssb_indices']:
                n0 = int(o * (1 << c['mu']) + int(i * m)) % slots
                sym = srow[4] if i % 2 == 0 else srow[5]
                sym = n_symb if sym == 'N' else int(sym)
                check('SS#0 slot of SSB %d' % i, c['ss0_slots'][str(i)], n0)
                check('SS#0 first symbol of SSB %d' % i, c['ss0_symbs'][str(i)], sym)

    for e in errors:
        print(e)
    if not errors:
        print('ok')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
