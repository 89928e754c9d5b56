#!/usr/bin/python3
# DL and UL symbols of every slot over 20 ms for a TDD-UL-DL-ConfigCommon
# (TS 38.213 clause 11.1), and the N_TA,offset in samples (TS 38.211 4.1,
# Tc = 1 / (480 kHz x 4096); values of TS 38.133 Table 7.1.2-2).
#
# Each input line: "tdd mu ul_mu ref_mu P1 d_slots d_sym u_slots u_sym [P2 ...]"
# (periods in ms) prints "dl: ..." and "ul: ..." lines; "ta N fs" prints
# the offset in samples.
import sys
from fractions import Fraction


def symbols_20ms(ref_mu, patterns):
    """The pattern as one letter per reference-numerology symbol over 20 ms."""
    seq = []
    for period_ms, d_slots, d_sym, u_slots, u_sym in patterns:
        n_slots = Fraction(period_ms) * 2 ** ref_mu
        assert n_slots.denominator == 1
        n = int(n_slots) * 14
        sym = ['F'] * n
        for i in range(d_slots * 14 + d_sym):
            sym[i] = 'D'
        for i in range(u_slots * 14 + u_sym):
            sym[n - 1 - i] = 'U'
        seq += sym
    total = 20 * 2 ** ref_mu * 14
    assert total % len(seq) == 0
    return seq * (total // len(seq))


def per_slot(seq, ref_mu, mu, letter, leading):
    # a reference symbol lasts 2^(mu - ref_mu) symbols of numerology mu
    k = 2 ** (mu - ref_mu)
    fine = [c for c in seq for _ in range(k)]
    out = []
    for s in range(20 * 2 ** mu):
        slot = fine[s * 14:(s + 1) * 14]
        if not leading:
            slot = slot[::-1]
        n = 0
        while n < 14 and slot[n] == letter:
            n += 1
        out.append(n)
    return out


for line in sys.stdin:
    w = line.split()
    if not w:
        continue
    if w[0] == 'ta':
        n, fs = int(w[1]), int(w[2])
        v = Fraction(n * fs, 480000 * 4096)
        print('ta: %d' % int(v + Fraction(1, 2)))
        continue
    mu, ul_mu, ref_mu = int(w[1]), int(w[2]), int(w[3])
    rest = w[4:]
    pats = []
    while rest:
        pats.append((rest[0], int(rest[1]), int(rest[2]), int(rest[3]), int(rest[4])))
        rest = rest[5:]
    seq = symbols_20ms(ref_mu, pats)
    print('dl: ' + ' '.join(map(str, per_slot(seq, ref_mu, mu, 'D', True))))
    print('ul: ' + ' '.join(map(str, per_slot(seq, ref_mu, ul_mu, 'U', False))))
