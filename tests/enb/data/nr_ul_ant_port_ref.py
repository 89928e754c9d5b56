#!/usr/bin/python3
"""Reference answers for the DCI 0_1 antenna-ports lookup and for the
lowest-MCS choice of `pmax_min_coderate`, computed from the published
tables (TS 38.212 Tables 7.3.1.1.2-6..-23, TS 38.214 Tables 5.1.3.1-1..-3
and 6.1.4.1-1..-2).

usage: nr_ul_ant_port_ref.py ports <antenna-port table file>
       nr_ul_ant_port_ref.py pmax <table file> <tp 0|1> <coderate>...

ports: one line per query "tp type max_len rank cdm len p,p,... value":
every row of every table, its near misses (other CDM count, other length,
one port moved) and every ordered set of distinct ports of the DMRS type
with every CDM count and length, answered by a search of the table of that
(tp, type, max_len, rank) for the first non-reserved row with the same CDM
count, front-load symbols and ports; -1 when there is none.
pmax: one line per code rate, the MCS answer.
"""
import itertools
import sys


def load_ports(path):
    tables = {}
    for line in open(path):
        if line.startswith('#') or not line.strip():
            continue
        f = line.split()
        key = tuple(int(x) for x in f[1:5])  # tp, type, max_len, rank
        val, cdm, front = int(f[5]), int(f[6]), int(f[7])
        ports = None if f[8] == '-' else tuple(int(x) for x in f[8].split(','))
        tables.setdefault(key, []).append((val, cdm, front, ports))
    for k in tables:
        tables[k].sort()
    return tables


def search(tables, key, cdm, length, ports):
    for val, c, fr, p in tables.get(key, []):
        if p is not None and c == cdm and fr == length and p == ports:
            return val
    return -1


def ports_main(path):
    tables = load_ports(path)
    queries = set()
    for key, rows in tables.items():
        for _, cdm, front, ports in rows:
            if ports is None:
                continue
            queries.add((key, cdm, front, ports))
            for c in (1, 2, 3):
                queries.add((key, c, front, ports))
            queries.add((key, cdm, 3 - front, ports))
            for i in range(len(ports)):
                for d in (-1, 1):
                    q = list(ports)
                    q[i] += d
                    if q[i] >= 0:
                        queries.add((key, cdm, front, tuple(q)))
    # Every ordered set of distinct ports of the DMRS type (8 ports of type
    # 1, 12 of type 2) for every table, CDM group count and length.
    for key in tables:
        n_ports = 8 if key[1] == 1 else 12
        for ports in itertools.permutations(range(n_ports), key[3]):
            for c in (1, 2, 3):
                for length in (1, 2):
                    queries.add((key, c, length, ports))
    # Combinations without a table: type 2 with transform precoding, rank 2
    # with transform precoding.
    queries.add(((1, 2, 1, 1), 2, 1, (0,)))
    queries.add(((1, 1, 1, 2), 2, 1, (0, 1)))
    for key, cdm, length, ports in sorted(queries):
        tp, ty, ml, rank = key
        print(tp, ty, ml, rank, cdm, length, ','.join(map(str, ports)),
              search(tables, key, cdm, length, ports))


def pmax_main(path, tp, rates):
    rows = []
    for line in open(path):
        if line.startswith('#') or not line.strip():
            continue
        f = line.split()
        if '-' in f[1:4]:
            continue
        # Without transform precoding: I_MCS Qm R*1024 R*2048; with it the
        # q = 1 columns come first the same way.
        rows.append((int(f[0]), int(f[1]), int(f[3])))
    rows.sort()
    for r in rates:
        lim = round(float(r) * 2048)
        best = 0
        for mcs, qm, rate in rows:
            if qm > 2 or rate > lim:
                break
            best = mcs
        print(best)


if __name__ == '__main__':
    if sys.argv[1] == 'ports':
        ports_main(sys.argv[2])
    else:
        pmax_main(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
