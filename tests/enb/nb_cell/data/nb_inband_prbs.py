# In-band NB-IoT carriers of LTE cells of 3 to 20 MHz, computed from the
# channel raster of TS 36.101 5.7.3 and the PRB ordering of TS 36.213
# Table 16.8-1 (eutra-CRS-SequenceInfo).
#
# For each PRB whose centre lies within 7.5 kHz of the 100 kHz raster and
# outside the central 72 subcarriers, prints:
#   n_rb  offset_hz  prb  crs_sequence_info
# with offset_hz the carrier centre minus the LTE DC frequency, in Hz.

def prb_centre_hz(n_rb, i):
    # LTE DL subcarriers sit at k x 15 kHz, k = -6N..6N without k = 0.
    first = -6 * n_rb + 12 * i
    ks = [k if k < 0 else k + 1 for k in range(first, first + 12)]
    return sum(ks) * 15000 / 12.0


def in_band_prbs(n_rb):
    out = []
    for i in range(n_rb):
        c = prb_centre_hz(n_rb, i)
        r = round(c / 100000.0) * 100000.0
        if abs(c - r) > 7500:
            continue
        # PSS, SSS and PBCH: the 72 subcarriers around DC.
        if abs(c) < 36 * 15000 + 90000:
            continue
        out.append((i, c))
    return out


# Table 16.8-1 lists the valid PRBs of the 15 MHz cell (odd counts, values
# 0..13) and of the 20 MHz cell (even counts, values 14..31) from the lower
# edge up; smaller cells use the row of the PRB at the same distance from
# the centre.
def crs_table(ref_rb, base):
    tab = {}
    for n, (i, c) in enumerate(in_band_prbs(ref_rb)):
        tab[round(c)] = base + n
    return tab


odd = crs_table(75, 0)
even = crs_table(100, 14)
for n_rb in (15, 25, 50, 75, 100):
    tab = odd if n_rb % 2 else even
    for i, c in in_band_prbs(n_rb):
        print(n_rb, int(round(c)), i, tab[round(c)])
