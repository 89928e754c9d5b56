#!/usr/bin/python3
"""CCE-to-REG mapping of a CORESET, written from TS 38.211 7.3.2.2.

Usage: nr_reg_bundle.py CASES

CASES holds a python list of (ranges, duration, interleaved, L, R, n_shift,
mapping): the CORESET's RB ranges [(first RB, RB count), ...], its duration
in symbols, the interleaving flag, the REG bundle size L, the interleaver
size R, the shift index and the stored mapping (entry x: first RB of REG
bundle f(x)). Prints each mismatch and exits 1, or prints "ok".
"""
import ast
import sys


def expected(ranges, duration, interleaved, L, R, n_shift):
    rbs = [s + k for s, n in sorted(ranges) for k in range(n)]
    n_reg = len(rbs) * duration
    n_bundle = n_reg // L
    # REGs are numbered time first: REG r lies in the CORESET's RB r // duration.
    first_rb = [rbs[(i * L) // duration] for i in range(n_bundle)]
    if interleaved:
        C = n_reg // (L * R)
        assert C * L * R == n_reg

        def f(x):
            c, r = divmod(x, R)
            return (r * C + c + n_shift) % n_bundle
    else:
        def f(x):
            return x
    return [first_rb[f(x)] for x in range(n_bundle)]


def main():
    with open(sys.argv[1]) as fh:
        cases = ast.literal_eval(fh.read())
    bad = 0
    for ranges, duration, interleaved, L, R, n_shift, mapping in cases:
        if not interleaved:
            L = 6
        want = expected(ranges, duration, interleaved, L, R, n_shift)
        if list(mapping) != want:
            print('CORESET %r: stored %r, expected %r' % (ranges, mapping, want))
            bad += 1
    if not bad:
        print('ok')
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
