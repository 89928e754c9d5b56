#!/usr/bin/python3
"""Independent enumeration of the SI-window rule of TS 36.331 5.2.1.2.

For entry n (1-based) of schedulingInfoList with periodicity T (radio frames)
and window length w (ms): x = (n - 1) * w; the window starts in the radio
frame where SFN mod T = floor(x / 10), in subframe a = x mod 10, and lasts w
subframes. A message is sent in its window at the transmission offsets (ms
from the window start) of the cell.

usage: si_window_due.py w offsets periods_rf due_file
  w         window length in ms
  offsets   comma-separated offsets (ms)
  periods   comma-separated si-Periodicity of each entry, radio frames
  due_file  lines "t k j" (t = 10 SFN + subframe over 1024 frames, k the
            0-based entry, j the offset index) written by the code under test
Prints "OK <count>" and exits 0 when both sets are equal.
"""
import sys


def expected(w, offsets, periods):
    due = set()
    for sfn in range(1024):
        for sf in range(10):
            t = 10 * sfn + sf
            for k, T in enumerate(periods):
                x = k * w
                # window start: frame with SFN mod T == x // 10, subframe x % 10
                start_in_period = 10 * (x // 10) + x % 10
                period_ms = 10 * T
                pos = (10 * (sfn % T) + sf) - start_in_period
                if not 0 <= pos < w:
                    continue
                for j, off in enumerate(offsets):
                    if pos == off:
                        due.add((t, k, j))
                assert period_ms > 0
    return due


def main():
    w = int(sys.argv[1])
    offsets = [int(v) for v in sys.argv[2].split(",")]
    periods = [int(v) for v in sys.argv[3].split(",")]
    got = set()
    with open(sys.argv[4]) as f:
        for line in f:
            if line.strip():
                t, k, j = (int(v) for v in line.split())
                got.add((t, k, j))
    exp = expected(w, offsets, periods)
    if got != exp:
        missing = sorted(exp - got)[:5]
        extra = sorted(got - exp)[:5]
        print("MISMATCH missing=%s extra=%s" % (missing, extra))
        return 1
    print("OK %d" % len(got))
    return 0


if __name__ == "__main__":
    sys.exit(main())
