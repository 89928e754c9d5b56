#!/usr/bin/python3
"""Reference candidate order of a scheduling-element snapshot.

Reads lines "index prio avg eff" (prio -1: not a candidate) and the metric
name as argv[1] ("pf", "rr" or "mt"). The metric of an eligible element is
u = 1/avg (1e30 when avg <= 0) for rr, eff for mt and eff * u for pf, with an
exact division. Candidates are ordered by class ascending, metric descending,
element index ascending. Prints "index metric" per candidate in that order.
"""
import sys

metric = sys.argv[1]
rows = []
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    idx, prio, avg, eff = int(f[0]), int(f[1]), float(f[2]), float(f[3])
    if prio < 0:
        continue
    u = 1e30 if avg <= 0 else 1.0 / avg
    m = {"rr": u, "mt": eff, "pf": eff * u}[metric]
    rows.append((prio, -m, idx, m))
rows.sort()
for prio, _, idx, m in rows:
    print(idx, repr(m))
