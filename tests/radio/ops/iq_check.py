# Reads IQ dump files with numpy and compares them with the test signal
# that the loopback radio carried:
#   I = ((t mod 4096) - 2048) / 2048, Q = (ch + 1) / 8 + ((t div 4096) mod 8) / 64
# Usage:
#   iq_check.py raw FILE CH T0 N          N samples from timestamp T0
#   iq_check.py blocks FILE CH START N    headed blocks inside [START, START + N),
#                                         START -1: the first block's timestamp
#   iq_check.py positioned FILE CH T0 N HOLE LEN   as raw, but samples HOLE ..
#                                         HOLE + LEN - 1 of the file are zeros
# Prints "ok ..." and exits 0, or prints the mismatch and exits 1.
import sys

import numpy as np


def signal(ch, t):
    t = np.asarray(t, dtype=np.int64)
    i = ((t % 4096) - 2048) / 2048.0
    q = (ch + 1) / 8.0 + ((t // 4096) % 8) / 64.0
    return (i + 1j * q).astype(np.complex64)


def fail(msg):
    print("FAIL", msg)
    sys.exit(1)


mode, path, ch = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "raw":
    t0, n = int(sys.argv[4]), int(sys.argv[5])
    x = np.fromfile(path, dtype=np.complex64)
    if x.size != n:
        fail("%d samples, expected %d" % (x.size, n))
    want = signal(ch, t0 + np.arange(n))
    bad = np.nonzero(np.abs(x - want) > 1e-6)[0]
    if bad.size:
        fail("sample %d: %r, expected %r" % (bad[0], x[bad[0]], want[bad[0]]))
    print("ok raw", n)
elif mode == "positioned":
    t0, n, hole, hlen = (int(a) for a in sys.argv[4:8])
    x = np.fromfile(path, dtype=np.complex64)
    if x.size != n:
        fail("%d samples, expected %d" % (x.size, n))
    want = signal(ch, t0 + np.arange(n))
    want[hole:hole + hlen] = 0
    bad = np.nonzero(np.abs(x - want) > 1e-6)[0]
    if bad.size:
        fail("sample %d: %r, expected %r" % (bad[0], x[bad[0]], want[bad[0]]))
    print("ok positioned", n)
elif mode == "blocks":
    start, n = int(sys.argv[4]), int(sys.argv[5])
    raw = np.fromfile(path, dtype=np.uint8)
    pos, blocks, total, covered = 0, 0, 0, set()
    while pos < raw.size:
        ts = int(raw[pos:pos + 8].view(np.int64)[0])
        cnt = int(raw[pos + 8:pos + 12].view(np.int32)[0])
        pos += 12
        if start < 0:
            start = ts
        x = raw[pos:pos + 8 * cnt].view(np.complex64)
        pos += 8 * cnt
        if x.size != cnt:
            fail("block at %d cut short" % ts)
        if ts < start or ts + cnt > start + n:
            fail("block %d+%d outside [%d, %d)" % (ts, cnt, start, start + n))
        want = signal(ch, ts + np.arange(cnt))
        if np.any(np.abs(x - want) > 1e-6):
            fail("block at %d differs" % ts)
        blocks += 1
        total += cnt
    print("ok blocks", blocks, total)
else:
    fail("mode " + mode)
