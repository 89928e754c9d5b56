#!/usr/bin/python3
# Writes hash_vectors.txt: keys (hex) and their hash under the rule "starting
# from 1, each little-endian 32-bit word is added and the sum multiplied by
# 0x9E370001; a tail of 1 to 3 bytes is added as one value before the last
# multiplication", with the bucket index for 6 and 10 bits. Random keys use
# seed 4242.
import random

M = 0xFFFFFFFF

def h(key):
    v = 1
    n = len(key) - len(key) % 4
    for i in range(0, n, 4):
        v = ((v + int.from_bytes(key[i:i + 4], "little")) * 0x9E370001) & M
    t = key[n:]
    if len(t) == 1:
        v = ((v + t[0]) * 0x9E370001) & M
    elif len(t) == 2:
        v = ((v + t[0] + 256 * t[1]) * 0x9E370001) & M
    elif len(t) == 3:
        v = ((v + 256 * (t[0] + 256 * t[1]) + t[2]) * 0x9E370001) & M
    return v

keys = [b"", b"a", b"ab", b"abc", b"abcd", b"abcde", b"\x00", b"\xff\xff",
        (0x4601).to_bytes(2, "little"), (0x12345678).to_bytes(4, "little")]
rng = random.Random(4242)
for n in range(1, 24):
    keys.append(bytes(rng.randrange(256) for _ in range(n)))
with open("hash_vectors.txt", "w") as f:
    for k in keys:
        v = h(k)
        f.write("%s %08x %d %d\n" % (k.hex() or "-", v, v >> 26, v >> 22))
