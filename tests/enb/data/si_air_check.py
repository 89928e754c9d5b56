#!/usr/bin/python3
"""Checks the SI-RNTI PDUs of a capture against TS 36.331 5.2.1.2 and
TS 36.321 5.3.1.

SIB1: subframe 5 of every even frame, redundancy version [0, 2, 3, 1][k]
with k = (SFN / 2) mod 4. SystemInformation entry n (0-based) of
schedulingInfoList with periodicity T (radio frames): x = n * w; its window
starts in the frame where SFN mod T = floor(x / 10), subframe x mod 10, and
lasts w subframes; the message goes out at the given offsets of the window,
the j-th one with redundancy version [0, 2, 3, 1][j mod 4].

usage: si_air_check.py w offsets periods sibmap [partial] < rows
  w        window length, ms
  offsets  comma-separated transmission offsets, ms from the window start
  periods  comma-separated si-Periodicity of each entry, radio frames
  sibmap   comma-separated "first sib-TypeAndInfo choice:entry" pairs
  partial  only check the PDUs present (a program that skipped subframes)
  rows     tshark fields: sfn subframe rnti rv c1 [sib-TypeAndInfo items]
Prints "OK <sib1 count> <si count>" and exits 0 when every PDU is where and
as predicted and every predicted transmission inside the captured span is
present exactly once.
"""
import sys

RV = [0, 2, 3, 1]


def main():
    w = int(sys.argv[1])
    offsets = [int(v) for v in sys.argv[2].split(",")]
    periods = [int(v) for v in sys.argv[3].split(",")]
    sibmap = dict(tuple(int(x) for x in p.split(":")) for p in sys.argv[4].split(","))
    partial = len(sys.argv) > 5 and sys.argv[5] == "partial"

    rows = []
    wrap = 0
    last = None
    for line in sys.stdin:
        f = line.split()
        if len(f) < 5:
            continue
        sfn, sf, rnti, rv, c1 = (int(v) for v in f[:5])
        items = [int(v) for v in f[5].split(",")] if len(f) > 5 else []
        if last is not None and sfn < last - 512:
            wrap += 1024
        last = sfn
        rows.append((wrap + sfn, sfn, sf, rnti, rv, c1, items))
    if not rows:
        print("no SI-RNTI PDU")
        return 1

    errors = []
    seen = {}
    for a, sfn, sf, rnti, rv, c1, items in rows:
        t = 10 * a + sf
        if rnti != 0xFFFF:
            errors.append("RNTI %d at %d.%d" % (rnti, sfn, sf))
            continue
        if c1 == 1:
            if sf != 5 or sfn % 2:
                errors.append("SIB1 at %d.%d" % (sfn, sf))
            elif rv != RV[(sfn // 2) % 4]:
                errors.append("SIB1 at %d.%d with rv %d" % (sfn, sf, rv))
            key = ("sib1", t)
        else:
            if not items or items[0] not in sibmap:
                errors.append("unknown SI message at %d.%d" % (sfn, sf))
                continue
            n = sibmap[items[0]]
            period = periods[n]
            x = n * w
            pos = 10 * (sfn % period) + sf - (10 * (x // 10) + x % 10)
            if pos not in offsets:
                errors.append("SI entry %d at %d.%d (window position %d)" % (n, sfn, sf, pos))
                continue
            j = offsets.index(pos)
            if rv != RV[j % 4]:
                errors.append("SI entry %d at %d.%d with rv %d" % (n, sfn, sf, rv))
            key = ("si%d" % n, t)
        seen[key] = seen.get(key, 0) + 1

    first = 10 * rows[0][0] + rows[0][2]
    end = 10 * rows[-1][0] + rows[-1][2]
    n_sib1 = n_si = 0
    for t in range(first, end + 1):
        sfn, sf = (t // 10) % 1024, t % 10
        want = []
        if sf == 5 and sfn % 2 == 0:
            want.append("sib1")
        for n, period in enumerate(periods):
            x = n * w
            pos = 10 * (sfn % period) + sf - (10 * (x // 10) + x % 10)
            if 0 <= pos < w and pos in offsets:
                want.append("si%d" % n)
        for name in want:
            c = seen.get((name, t), 0)
            if c > 1 or (c == 0 and not partial):
                errors.append("%s at %d.%d seen %d times" % (name, sfn, sf, c))
            elif c == 0:
                pass
            elif name == "sib1":
                n_sib1 += 1
            else:
                n_si += 1
    if errors:
        print("\n".join(errors[:20]))
        return 1
    print("OK %d %d" % (n_sib1, n_si))
    return 0


if __name__ == "__main__":
    sys.exit(main())
