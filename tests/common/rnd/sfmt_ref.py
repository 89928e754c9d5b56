#!/usr/bin/python3
"""Reference outputs of SFMT-19937, written from the generator's definition
on whole 128-bit integers (independent of the word-level C++ code).

usage: sfmt_ref.py seed count   -> count 32-bit outputs, one per line
"""
import sys

N, POS1, SL1, SR1 = 156, 122, 18, 11
MASK = [0xdfffffef, 0xddfecb7f, 0xbffaffff, 0xbffffff6]
PARITY = [0x00000001, 0, 0, 0x13c9e684]
M128 = (1 << 128) - 1


def lanes(w):
    return [(w >> (32 * k)) & 0xffffffff for k in range(4)]


def join(ls):
    return sum(v << (32 * k) for k, v in enumerate(ls))


def step(a, b, c, d):
    A = a ^ ((a << 8) & M128)
    B = join([(x >> SR1) & m for x, m in zip(lanes(b), MASK)])
    C = c >> 8
    D = join([(x << SL1) & 0xffffffff for x in lanes(d)])
    return A ^ B ^ C ^ D


def seed_words(seed):
    s = [seed & 0xffffffff]
    for i in range(1, 4 * N):
        s.append((1812433253 * (s[-1] ^ (s[-1] >> 30)) + i) & 0xffffffff)
    inner = 0
    for i in range(4):
        inner ^= s[i] & PARITY[i]
    if bin(inner).count("1") % 2 == 0:
        s[0] ^= 1
    return s


def outputs(seed, count):
    s = seed_words(seed)
    # The state as a growing sequence of 128-bit blocks w[0], w[1], ...:
    # w[n + N] = step(w[n], w[n + POS1], w[n + N - 2], w[n + N - 1]).
    w = [join(s[4 * i:4 * i + 4]) for i in range(N)]
    out = []
    n = 0
    while len(out) < count:
        for _ in range(N):
            w.append(step(w[n], w[n + POS1], w[n + N - 2], w[n + N - 1]))
            n += 1
        for blk in w[-N:]:
            out.extend(lanes(blk))
        w = w[-N:]
        n = 0
    return out[:count]


if __name__ == "__main__":
    for v in outputs(int(sys.argv[1]), int(sys.argv[2])):
        print(v)
