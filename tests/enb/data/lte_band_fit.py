#!/usr/bin/python3
"""Band-fit decisions of LTE cells near the band edges, from TS 36.101.

Carrier frequency (TS 36.101 5.7.3): F = F_low + 0.1 (N - N_Offs) MHz. A cell
of channel bandwidth B fits its band when [F - B/2, F + B/2] lies within the
band's range, the top being the last channel's frequency plus 100 kHz.

Prints one case a line:
  dl <dl_earfcn> <n_rb> <fit 0/1>
  ul <dl_earfcn> <ul_earfcn> <n_rb_ul> <fit 0/1>
"""
import sys
from fractions import Fraction

BW_MHZ = {6: Fraction(14, 10), 15: 3, 25: 5, 50: 10, 75: 15, 100: 20}


def rows(path):
    for line in open(path):
        line = line.split('#')[0].split()
        if line:
            yield [int(x) for x in line]


def freq(f_low, n_offs, n):
    return Fraction(f_low) + Fraction(n - n_offs, 10)


def fits(f_low, n_offs, n_min, n_max, n, n_rb):
    lo = freq(f_low, n_offs, n_min)
    hi = freq(f_low, n_offs, n_max) + Fraction(1, 10)
    f = freq(f_low, n_offs, n)
    half = Fraction(BW_MHZ[n_rb]) / 2
    return int(f - half >= lo and f + half <= hi)


def edge_channels(n_min, n_max, n_rb):
    # Half the bandwidth in 100 kHz channels, rounded up: the channels just
    # inside and just outside the fitting range, at both ends.
    h = -((-Fraction(BW_MHZ[n_rb]) * 5) // 1)
    return [n_min + h - 1, n_min + h, n_max - h + 1, n_max - h + 2]


def main():
    for b, fdl, odl, dmin, dmax, ful, oul, umin, umax in rows(sys.argv[1]):
        tdd = (dmin, dmax) == (umin, umax)
        for n_rb in sorted(BW_MHZ):
            for n in edge_channels(dmin, dmax, n_rb):
                if not dmin <= n <= dmax:
                    continue
                print("dl %d %d %d" % (n, n_rb, fits(fdl, odl, dmin, dmax, n, n_rb)))
            if tdd:
                continue
            dl_mid = (dmin + dmax) // 2
            for n in edge_channels(umin, umax, n_rb):
                if not umin <= n <= umax:
                    continue
                print("ul %d %d %d %d" % (dl_mid, n, n_rb, fits(ful, oul, umin, umax, n, n_rb)))


main()
