#!/usr/bin/python3
"""NB-IoT anchor carriers on the PRBs of an LTE cell (in-band and guard-band).

The LTE downlink subcarriers of an N-RB cell lie at k x 15 kHz from the
carrier, k = -6N..-1 and 1..6N (the DC subcarrier is not used); PRB j holds 12
consecutive subcarriers, counted from the lowest, and the grid is extended
past the cell's edges for the guard bands. An NB-IoT anchor carrier sits on
the centre of one PRB, and that centre must lie within +-7.5 kHz of the
100 kHz channel raster: TS 36.101 5.7.3 gives the offsets -7.5, -2.5, 2.5 and
7.5 kHz (M_DL = -2, -1, 0, 1 in 0.0025 x (2 M_DL + 1) MHz). The carrier itself
lies on the raster, and the PRB holding the DC subcarrier (odd N) has no
centre on the subcarrier grid. The PRBs that overlap the 72 central
subcarriers carry PSS, SSS and PBCH (TS 36.211 6.6.4, 6.11) and take no
NB-IoT carrier.

Prints "<N> <PRB> <valid 0/1> <centre Hz> <raster channels> <offset Hz>" for
the PRBs -6 .. N+5 of N = 15, 25, 50, 75 and 100.
"""
from fractions import Fraction


def subcarrier_hz(k_index, n_rb):
    # k_index counts from the lowest subcarrier (0) upward.
    k = k_index - 6 * n_rb
    if k >= 0:
        k += 1
    return k * 15000


for n_rb in (15, 25, 50, 75, 100):
    for prb in range(-6, n_rb + 6):
        sc = [subcarrier_hz(12 * prb + i, n_rb) for i in range(12)]
        crosses_dc = sc[0] < 0 < sc[-1]
        centre = Fraction(sc[0] + sc[-1], 2)
        channels = round(centre / 100000)
        offset = centre - channels * 100000
        central = any(-36 <= (k // 15000 if k < 0 else k // 15000 - 1) < 36 for k in sc)
        valid = int(not crosses_dc and not central and offset in (-7500, -2500, 2500, 7500))
        print(n_rb, prb, valid, int(centre), channels, int(offset))
