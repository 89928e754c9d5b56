#!/usr/bin/python3
"""PDSCH DM-RS and PT-RS resource grid of one slot, written from TS 38.211
7.4.1.1 (sequence, Tables 7.4.1.1.2-1 to 7.4.1.1.2-4) and 7.4.1.2 (PT-RS
symbols and sub-carriers, Table 7.4.1.2.2-1), independently of the code under
test. One antenna per layer (identity precoding).

Input: one case per line of standard input, as key=value pairs (see
case()). Prints, per case, one line per checked RE, "antenna symbol
subcarrier re im": the DM-RS or PT-RS value, or 0 for an RE that carries no
data and no reference signal of that antenna; then a line "end".
"""
import sys
import numpy as np

# Table 7.4.1.1.2-1 (type 1) and 7.4.1.1.2-2 (type 2): lambda, Delta, wf, wt.
PORTS1 = {0: (0, 0, (1, 1), (1, 1)), 1: (0, 0, (1, -1), (1, 1)),
          2: (1, 1, (1, 1), (1, 1)), 3: (1, 1, (1, -1), (1, 1)),
          4: (0, 0, (1, 1), (1, -1)), 5: (0, 0, (1, -1), (1, -1)),
          6: (1, 1, (1, 1), (1, -1)), 7: (1, 1, (1, -1), (1, -1))}
PORTS2 = {0: (0, 0, (1, 1), (1, 1)), 1: (0, 0, (1, -1), (1, 1)),
          2: (1, 2, (1, 1), (1, 1)), 3: (1, 2, (1, -1), (1, 1)),
          4: (2, 4, (1, 1), (1, 1)), 5: (2, 4, (1, -1), (1, 1)),
          6: (0, 0, (1, 1), (1, -1)), 7: (0, 0, (1, -1), (1, -1)),
          8: (1, 2, (1, 1), (1, -1)), 9: (1, 2, (1, -1), (1, -1)),
          10: (2, 4, (1, 1), (1, -1)), 11: (2, 4, (1, -1), (1, -1))}

# Table 7.4.1.1.2-3, single-symbol DM-RS: by l_d, the positions l-bar (as
# offsets; 'L0' stands for l0) for dmrs-AdditionalPosition 0..3.
L0 = 'L0'
SINGLE_A = {
    3: [[L0]] * 4, 4: [[L0]] * 4, 5: [[L0]] * 4, 6: [[L0]] * 4, 7: [[L0]] * 4,
    8: [[L0], [L0, 7], [L0, 7], [L0, 7]],
    9: [[L0], [L0, 7], [L0, 7], [L0, 7]],
    10: [[L0], [L0, 9], [L0, 6, 9], [L0, 6, 9]],
    11: [[L0], [L0, 9], [L0, 6, 9], [L0, 6, 9]],
    12: [[L0], [L0, 9], [L0, 6, 9], [L0, 5, 8, 11]],
    13: [[L0], [L0, 11], [L0, 7, 11], [L0, 5, 8, 11]],
    14: [[L0], [L0, 11], [L0, 7, 11], [L0, 5, 8, 11]],
}
SINGLE_B = {
    2: [[L0]] * 4, 3: [[L0]] * 4, 4: [[L0]] * 4,
    5: [[L0], [L0, 4], [L0, 4], [L0, 4]],
    6: [[L0], [L0, 4], [L0, 4], [L0, 4]],
    7: [[L0], [L0, 4], [L0, 4], [L0, 4]],
    8: [[L0], [L0, 6], [L0, 3, 6], [L0, 3, 6]],
    9: [[L0], [L0, 7], [L0, 4, 7], [L0, 4, 7]],
    10: [[L0], [L0, 7], [L0, 4, 7], [L0, 4, 7]],
    11: [[L0], [L0, 8], [L0, 4, 8], [L0, 3, 6, 9]],
    12: [[L0], [L0, 9], [L0, 5, 9], [L0, 3, 6, 9]],
    13: [[L0], [L0, 9], [L0, 5, 9], [L0, 3, 6, 9]],
}
# Table 7.4.1.1.2-4, double-symbol DM-RS, dmrs-AdditionalPosition 0..1.
DOUBLE_A = {
    4: [[L0], [L0]], 5: [[L0], [L0]], 6: [[L0], [L0]], 7: [[L0], [L0]],
    8: [[L0], [L0]], 9: [[L0], [L0]],
    10: [[L0], [L0, 8]], 11: [[L0], [L0, 8]], 12: [[L0], [L0, 8]],
    13: [[L0], [L0, 10]], 14: [[L0], [L0, 10]],
}
DOUBLE_B = {
    5: [[L0], [L0]], 6: [[L0], [L0]], 7: [[L0], [L0]],
    8: [[L0], [L0, 5]], 9: [[L0], [L0, 5]],
    10: [[L0], [L0, 7]], 11: [[L0], [L0, 7]],
    12: [[L0], [L0, 8]], 13: [[L0], [L0, 8]],
}

# Table 7.4.1.2.2-1: k_ref^RE by DM-RS port and resourceElementOffset 00..11.
KREF1 = {0: (0, 2, 6, 8), 1: (2, 4, 8, 10), 2: (1, 3, 7, 9), 3: (3, 5, 9, 11)}
KREF2 = {0: (0, 1, 6, 7), 1: (1, 6, 7, 0), 2: (2, 3, 8, 9), 3: (3, 8, 9, 2),
         4: (4, 5, 10, 11), 5: (5, 10, 11, 4)}


def gold(c_init, n):
    """c(0..n-1) of TS 38.211 5.2.1, Nc = 1600."""
    nc = 1600
    x1 = [0] * (n + nc + 31)
    x2 = [0] * (n + nc + 31)
    x1[0] = 1
    for i in range(31):
        x2[i] = (c_init >> i) & 1
    for i in range(n + nc):
        x1[i + 31] = x1[i + 3] ^ x1[i]
        x2[i + 31] = x2[i + 3] ^ x2[i + 2] ^ x2[i + 1] ^ x2[i]
    return np.array([x1[nc + i] ^ x2[nc + i] for i in range(n)], dtype=np.uint8)


def dmrs_seq(c_init, m_max):
    c = gold(c_init, 2 * m_max).astype(np.float64)
    return ((1 - 2 * c[0::2]) + 1j * (1 - 2 * c[1::2])) / np.sqrt(2)


def case(args):
    a = dict(kv.split('=') for kv in args)
    g = lambda k: int(a[k])
    typ = g('type')            # 1 or 2
    map_b = g('map_b')
    start, nsym = g('start'), g('nsym')
    typea = g('typea')         # l0 for type A: 2 or 3
    addpos, dlen = g('addpos'), g('len')
    nscid, nid = g('nscid'), [g('nid0'), g('nid1')]
    ns = g('slot')
    cdm = g('cdm')
    ports = [int(p) for p in a['ports'].split(',')]
    rbs = [int(x) for x in a['rbs'].split(',')]  # allocated CRBs, ascending
    ptrs = g('ptrs')
    rnti = g('rnti')
    percdm = int(a.get('percdm', '0'))  # per-CDM-group scrambling identities


    def c_init_of(l, lam):
        # TS 38.211 7.4.1.1.1; with per-CDM-group scrambling lambda-bar = lambda
        # and n-bar_SCID flips for CDM group 1.
        lb = lam if percdm else 0
        ns_bar = (1 - nscid) if (percdm and lam == 1) else nscid
        n_id = nid[ns_bar]
        return ((2 ** 17) * (14 * ns + l + 1) * (2 * n_id + 1) + (2 ** 17) * (lb // 2)
                + 2 * n_id + ns_bar) % 2 ** 31
    n_ant = len(ports)

    # DM-RS symbols (7.4.1.1.2).
    if map_b:
        ld, l0, base = nsym, 0, start
        tab = DOUBLE_B if dlen == 2 else SINGLE_B
    else:
        ld, l0, base = start + nsym, typea, 0
        tab = DOUBLE_A if dlen == 2 else SINGLE_A
    lbar = [l0 if x == L0 else x for x in tab[ld][addpos]]
    dmrs_syms = []
    for lb in lbar:
        for lp in range(dlen):
            dmrs_syms.append((base + lb + lp, lp))
    dmrs_set = {l for l, _ in dmrs_syms}

    ptab = PORTS1 if typ == 1 else PORTS2
    beta = {1: 1.0, 2: 10 ** (3 / 20), 3: 10 ** (4.77 / 20)}[cdm]
    out = {}
    m_max = 6 * (max(rbs) + 1) + 8
    for l, lp in dmrs_syms:
        seqs = {}
        for ant, p in enumerate(ports):
            lam, delta, wf, wt = ptab[p]
            cinit = c_init_of(l, lam)
            if cinit not in seqs:
                seqs[cinit] = dmrs_seq(cinit, m_max)
            r = seqs[cinit]
            # Every RE of the CDM groups without data is empty on this antenna first.
            for rb in rbs:
                for k in range(12):
                    sc = 12 * rb + k
                    grp = (k % 2) if typ == 1 else (k % 6) // 2
                    if grp < cdm:
                        out[(ant, l, sc)] = 0j
            for rb in rbs:
                for n in (range(3 * rb, 3 * rb + 3) if typ == 1 else range(2 * rb, 2 * rb + 2)):
                    for kp in (0, 1):
                        k = 4 * n + 2 * kp + delta if typ == 1 else 6 * n + kp + delta
                        out[(ant, l, k)] = beta * wf[kp] * wt[lp] * r[2 * n + kp]

    if ptrs:
        L, K, reoff = g('ptrs_l'), g('ptrs_k'), g('ptrs_reoff')
        # Symbols (7.4.1.2.2), relative to the PDSCH start.
        dm_rel = sorted(l - start for l in dmrs_set)
        syms = []
        i, lref = 0, 0
        while lref + i * L <= nsym - 1:
            lo = max(lref + (i - 1) * L + 1, lref)
            hit = [d for d in dm_rel if lo <= d <= lref + i * L]
            if hit:
                i, lref = 1, max(hit)
            else:
                syms.append(start + lref + i * L)
                i += 1
        nrb = len(rbs)
        krb = rnti % K if nrb % K == 0 else rnti % (nrb % K)
        p0 = ports[0]
        kre = (KREF1 if typ == 1 else KREF2)[p0][reoff]
        lam, delta, _, _ = ptab[p0]
        l_first = min(dmrs_set)
        cinit = c_init_of(l_first, lam)
        r = dmrs_seq(cinit, m_max)
        power = float(a.get('ptrs_power', '1'))
        for l in syms:
            for idx in range(krb, nrb, K):
                sc = 12 * rbs[idx] + kre
                if typ == 1:
                    n, kp = (sc - delta) // 4, ((sc - delta) % 4) // 2
                else:
                    n, kp = (sc - delta) // 6, (sc - delta) % 6
                out[(0, l, sc)] = power * r[2 * n + kp]
                for ant in range(1, n_ant):
                    out[(ant, l, sc)] = 0j
    for (ant, l, sc), v in sorted(out.items()):
        print(ant, l, sc, repr(float(v.real)), repr(float(v.imag)))
    print('end')


for line in sys.stdin:
    if line.strip():
        case(line.split())
