#!/usr/bin/python3
"""Where a standalone NR cell may send SIB1 and its SI messages, and what
the DCI format 1_0 with SI-RNTI that schedules them looks like.

Reads the cell's parameters on stdin, one "key value..." per line:

  mu 1                 numerology of the PDCCH / initial DL BWP
  ssb_mu 1             numerology of the SS/PBCH blocks
  band 78              first band (picks the CORESET#0 table family)
  n_rb 106             carrier RBs
  ssb_bitmap 10000000  ssb-PositionsInBurst, position 0 first
  ssb_crb 34           common RB overlapping the first SS/PBCH subcarrier
  k_ssb 6              k_SSB
  coreset0 12          controlResourceSetZero (MIB)
  ss0 0                searchSpaceZero (MIB)
  dmrs_pos 2           dmrs-TypeA-Position (2 or 3)
  w 20                 si-WindowLength, slots
  si 16 32             si-Periodicity of SI message 1, 2 ... (frames)
  tdra K0:TYPE:SLIV ...  pdsch-TimeDomainAllocationList of SIB1, if any
  tbs NPRB S L MCS     (any number) a PDSCH of mapping type A seen on air
  ul_symbs U0,U1,...   UL symbols (at the slot end) of each slot of 2 frames
  si_ss ID [K O DUR SYMBOLS CANDIDATES CORESET]
                       searchSpaceOtherSystemInformation and that search space
                       of SIB1 (monitoringSlotPeriodicityAndOffset K, O; its
                       duration; monitoringSymbolsWithinSlot as 14 bits;
                       nrofCandidates of AL 1, 2, 4, 8, 16 as "a,b,c,d,e")

and prints the model, one fact a line:

  coreset0 first_rb F n_rb N n_symb S
  dci fdra A tdra 4 vrb 1 mcs 5 rv 2 sii 1 reserved 15 size Z
  sib1 ssb I slots S0 S1 symb F          (S0, S1: slots of a 2-frame period)
  si N T start X len W                   (slots of the T-frame period)
  tdra_a ROW TYPE K0 S L                 (default table A, rows 1..16)
  tdra_list ROW TYPE K0 S L              (SIB1's list, rows 1..)
  riv START LEN VALUE                    (every allocation inside CORESET#0)
  tbs NPRB S L MCS BITS                  (transport block size of each "tbs")
  cce type0 L START...                   (first CCEs of the Type0 candidates)
  si_ss K O DUR SYMB...                  (other-SI monitoring: slots with
                                          (slot - O) mod K < DUR, first symbols)
  cce si L START...                      (its candidates in CORESET#0)
  si_occ N OFFSET SYMB SSB X             (search space on CORESET#0: the
                                          monitoring occasions of SI message
                                          N's window: slot OFFSET in it, first
                                          symbol, the SSB it follows, its
                                          round X)

A line "error ..." reports a parameter set the tables do not cover.

References: TS 38.213 clause 13 (Tables 13-1 .. 13-6 and 13-11), TS 38.331
5.2.2.3.2 (SI windows), TS 38.212 7.3.1.2.1 (DCI format 1_0 with SI-RNTI),
TS 38.214 5.1.2.1.1 (Table 5.1.2.1.1-2, SLIV), 5.1.2.2.2 (RIV), 5.1.3.1
(Table 5.1.3.1-1), 5.1.3.2 (TBS) and 5.1.6.2 with TS 38.211 Table
7.4.1.1.2-3 (DM-RS of a DCI format 1_0 PDSCH).
"""
import math
import sys

# TS 38.213 Tables 13-1 .. 13-6: (multiplexing pattern, RBs, symbols, offset)
# by controlResourceSetZero; None: reserved.
R = None
T13_1 = [(1, 24, 2, 0), (1, 24, 2, 2), (1, 24, 2, 4), (1, 24, 3, 0), (1, 24, 3, 2),
         (1, 24, 3, 4), (1, 48, 1, 12), (1, 48, 1, 16), (1, 48, 2, 12), (1, 48, 2, 16),
         (1, 48, 3, 12), (1, 48, 3, 16), (1, 96, 1, 38), (1, 96, 2, 38), (1, 96, 3, 38), R]
T13_2 = [(1, 24, 2, 5), (1, 24, 2, 6), (1, 24, 2, 7), (1, 24, 2, 8), (1, 24, 3, 5),
         (1, 24, 3, 6), (1, 24, 3, 7), (1, 24, 3, 8), (1, 48, 1, 18), (1, 48, 1, 20),
         (1, 48, 2, 18), (1, 48, 2, 20), (1, 48, 3, 18), (1, 48, 3, 20), R, R]
T13_3 = [(1, 48, 1, 2), (1, 48, 1, 6), (1, 48, 2, 2), (1, 48, 2, 6), (1, 48, 3, 2),
         (1, 48, 3, 6), (1, 96, 1, 28), (1, 96, 2, 28), (1, 96, 3, 28)] + [R] * 7
T13_4 = [(1, 24, 2, 0), (1, 24, 2, 1), (1, 24, 2, 2), (1, 24, 2, 3), (1, 24, 2, 4),
         (1, 24, 3, 0), (1, 24, 3, 1), (1, 24, 3, 2), (1, 24, 3, 3), (1, 24, 3, 4),
         (1, 48, 1, 12), (1, 48, 1, 14), (1, 48, 1, 16), (1, 48, 2, 12), (1, 48, 2, 14),
         (1, 48, 2, 16)]
T13_5 = [(1, 48, 1, 4), (1, 48, 2, 4), (1, 48, 3, 4), (1, 96, 1, 0), (1, 96, 1, 56),
         (1, 96, 2, 0), (1, 96, 2, 56), (1, 96, 3, 0), (1, 96, 3, 56)] + [R] * 7
T13_6 = [(1, 24, 2, 0), (1, 24, 2, 4), (1, 24, 3, 0), (1, 24, 3, 4), (1, 48, 1, 0),
         (1, 48, 1, 28), (1, 48, 2, 0), (1, 48, 2, 28), (1, 48, 3, 0), (1, 48, 3, 28)] + [R] * 6

# FR1 bands whose minimum channel bandwidth is 40 MHz.
MIN_BW_40_BANDS = {79}

# TS 38.213 Table 13-11: (O, search-space sets per slot, M, first symbol);
# first symbol "C" = 0 for even i, the CORESET#0 symbol count for odd i.
T13_11 = [(0, 1, 1.0, 0), (0, 2, 0.5, "C"), (2, 1, 1.0, 0), (2, 2, 0.5, "C"),
          (5, 1, 1.0, 0), (5, 2, 0.5, "C"), (7, 1, 1.0, 0), (7, 2, 0.5, "C"),
          (0, 1, 2.0, 0), (5, 1, 2.0, 0), (0, 1, 1.0, 1), (0, 1, 1.0, 2),
          (2, 1, 1.0, 1), (2, 1, 1.0, 2), (5, 1, 1.0, 1), (5, 1, 1.0, 2)]

# TS 38.214 Table 5.1.2.1.1-2 (normal CP): per row, (type, K0, S, L) for
# dmrs-TypeA-Position 2 and 3.
TDRA_A = [
    (("A", 0, 2, 12), ("A", 0, 3, 11)), (("A", 0, 2, 10), ("A", 0, 3, 9)),
    (("A", 0, 2, 9), ("A", 0, 3, 8)), (("A", 0, 2, 7), ("A", 0, 3, 6)),
    (("A", 0, 2, 5), ("A", 0, 3, 4)), (("B", 0, 9, 4), ("B", 0, 10, 4)),
    (("B", 0, 4, 4), ("B", 0, 6, 4)), (("B", 0, 5, 7),) * 2, (("B", 0, 5, 2),) * 2,
    (("B", 0, 9, 2),) * 2, (("B", 0, 12, 2),) * 2, (("A", 0, 1, 13),) * 2,
    (("A", 0, 1, 6),) * 2, (("A", 0, 2, 4),) * 2, (("B", 0, 4, 7),) * 2, (("B", 0, 8, 4),) * 2,
]


# TS 38.214 Table 5.1.3.1-1: (Qm, R x 1024) by MCS.
MCS64 = [(2, 120), (2, 157), (2, 193), (2, 251), (2, 308), (2, 379), (2, 449), (2, 526),
         (2, 602), (2, 679), (4, 340), (4, 378), (4, 434), (4, 490), (4, 553), (4, 616),
         (4, 658), (6, 438), (6, 466), (6, 517), (6, 567), (6, 616), (6, 666), (6, 719),
         (6, 772), (6, 822), (6, 873), (6, 910), (6, 948)]

# TS 38.214 Table 5.1.3.2-1.
TBS_TABLE = [24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152, 160,
             168, 176, 184, 192, 208, 224, 240, 256, 272, 288, 304, 320, 336, 352, 368, 384,
             408, 432, 456, 480, 504, 528, 552, 576, 608, 640, 672, 704, 736, 768, 808, 848,
             888, 928, 984, 1032, 1064, 1128, 1160, 1192, 1224, 1256, 1288, 1320, 1352, 1416,
             1480, 1544, 1608, 1672, 1736, 1800, 1864, 1928, 2024, 2088, 2152, 2216, 2280,
             2408, 2472, 2536, 2600, 2664, 2728, 2792, 2856, 2976, 3104, 3240, 3368, 3496,
             3624, 3752, 3824]


def dmrs_symbols_type_a_pos2(l_d):
    """TS 38.211 Table 7.4.1.1.2-3, mapping type A, single symbol,
    dmrs-AdditionalPosition pos2 (TS 38.214 5.1.6.2 for DCI format 1_0):
    the DM-RS symbols besides l0."""
    if l_d <= 7:
        return 1
    if l_d <= 9:
        return 2
    return 3


def tbs(n_prb, s, length, mcs):
    """TS 38.214 5.1.3.2 for a mapping type A PDSCH of DCI format 1_0 with
    SI-RNTI: one layer, no overhead, two CDM groups without data (one when
    the PDSCH has 2 symbols), so a DM-RS symbol takes 12 or 6 REs."""
    qm, r = MCS64[mcs]
    r = r / 1024.0
    per_dmrs = 6 if length == 2 else 12
    n_re1 = 12 * length - per_dmrs * dmrs_symbols_type_a_pos2(s + length)
    n_info = min(156, n_re1) * n_prb * r * qm
    if n_info <= 3824:
        n = max(3, int(math.floor(math.log2(n_info))) - 6)
        n1 = max(24, (1 << n) * int(math.floor(n_info / (1 << n))))
        return next(t for t in TBS_TABLE if t >= n1)
    n = int(math.floor(math.log2(n_info - 24))) - 5
    n1 = max(3840, (1 << n) * int(round((n_info - 24) / (1 << n))))
    if r <= 0.25:
        c = math.ceil((n1 + 24) / 3816)
    elif n1 > 8424:
        c = math.ceil((n1 + 24) / 8424)
    else:
        c = 1
    return 8 * c * math.ceil((n1 + 24) / (8 * c)) - 24


def css_cces(n_cce, al, n_cand):
    """TS 38.213 10.1: first CCE of each PDCCH candidate of aggregation
    level al in a common search space (Y = 0, n_CI = 0)."""
    if n_cand == 0 or al > n_cce:
        return []
    return sorted({al * ((m * n_cce // (al * n_cand)) % (n_cce // al)) for m in range(n_cand)})


def coreset0_table(ssb_mu, mu, min_bw_40):
    """TS 38.213 13: the table by {SS/PBCH, PDCCH} spacing (FR1)."""
    key = (15 << ssb_mu, 15 << mu)
    if min_bw_40:
        return {(30, 15): T13_5, (30, 30): T13_6}.get(key)
    return {(15, 15): T13_1, (15, 30): T13_2, (30, 15): T13_3, (30, 30): T13_4}.get(key)


def riv(n, start, length):
    """TS 38.214 5.1.2.2.2."""
    if length - 1 <= n // 2:
        return n * (length - 1) + start
    return n * (n - length + 1) + (n - 1 - start)


def sliv_decode(sliv):
    """TS 38.214 5.1.2.1: (S, L) of a start and length indicator."""
    for s in range(14):
        for length in range(1, 15 - s):
            v = 14 * (length - 1) + s if length - 1 <= 7 else 14 * (14 - length + 1) + (13 - s)
            if v == sliv:
                return s, length
    return None


def main():
    p = {}
    tbs_asked = []
    for line in sys.stdin:
        f = line.split()
        if f and f[0] == "tbs":
            tbs_asked.append(tuple(int(v) for v in f[1:5]))
        elif f:
            p[f[0]] = f[1:]
    out = []
    mu, ssb_mu = int(p["mu"][0]), int(p["ssb_mu"][0])
    n_slot = 10 << mu
    tab = coreset0_table(ssb_mu, mu, int(p["band"][0]) in MIN_BW_40_BANDS)
    idx = int(p["coreset0"][0])
    row = tab[idx] if tab else None
    if row is None or row[0] != 1:
        print("error no CORESET#0 row %d for SSB %d kHz / PDCCH %d kHz" %
              (idx, 15 << ssb_mu, 15 << mu))
        return 1
    _, n_rb0, n_symb0, offset = row
    k_ssb = int(p["k_ssb"][0])
    if not 0 <= k_ssb <= 23:
        out.append("error k_SSB %d announces no CORESET#0" % k_ssb)
    first_rb = int(p["ssb_crb"][0]) - offset
    if first_rb < 0 or first_rb + n_rb0 > int(p["n_rb"][0]):
        out.append("error CORESET#0 RBs %d..%d outside the carrier" % (first_rb, first_rb + n_rb0))
    out.append("coreset0 first_rb %d n_rb %d n_symb %d" % (first_rb, n_rb0, n_symb0))

    # TS 38.212 7.3.1.2.1, CRC scrambled by SI-RNTI.
    fdra = math.ceil(math.log2(n_rb0 * (n_rb0 + 1) // 2))
    out.append("dci fdra %d tdra 4 vrb 1 mcs 5 rv 2 sii 1 reserved 15 size %d" %
               (fdra, fdra + 4 + 1 + 5 + 2 + 1 + 15))

    # TS 38.213 13, Table 13-11: Type0-PDCCH CSS of SS/PBCH block i in
    # slots n0 and n0 + 1 of the frame whose SFN parity is
    # floor((O 2^mu + floor(i M)) / N) mod 2, i.e. slot (O 2^mu + floor(i M))
    # mod 2N of a two-frame period.
    o, _, m, first = T13_11[int(p["ss0"][0])]
    for i, bit in enumerate(p["ssb_bitmap"][0]):
        if bit != "1":
            continue
        s0 = (o * (1 << mu) + math.floor(i * m)) % (2 * n_slot)
        symb = first if first != "C" else (0 if i % 2 == 0 else n_symb0)
        out.append("sib1 ssb %d slots %d %d symb %d" % (i, s0, (s0 + 1) % (2 * n_slot), symb))

    # TS 38.331 5.2.2.3.2: x = (n - 1) w; the window starts at slot x mod N
    # of the frame with SFN mod T = floor(x / N).
    w = int(p["w"][0])
    for n, t in enumerate(p.get("si", []), start=1):
        t = int(t)
        x = (n - 1) * w
        if x + w > t * n_slot:
            out.append("error SI window %d beyond its period of %d frames" % (n, t))
        out.append("si %d %d start %d len %d" % (n, t, (x // n_slot) * n_slot + x % n_slot, w))

    pos = 0 if int(p["dmrs_pos"][0]) == 2 else 1
    for r, e in enumerate(TDRA_A, start=1):
        typ, k0, s, length = e[pos]
        out.append("tdra_a %d %s %d %d %d" % (r, typ, k0, s, length))
    for r, e in enumerate(p.get("tdra", []), start=1):
        k0, typ, sliv = e.split(":")
        sl = sliv_decode(int(sliv))
        if sl is None:
            out.append("error SLIV %s" % sliv)
            continue
        out.append("tdra_list %d %s %s %d %d" % (r, typ, k0, sl[0], sl[1]))

    # TS 38.213 10.1, Table 10.1-1: Type0-PDCCH CSS candidates of CORESET#0
    # (6 REGs a CCE).
    n_cce = n_rb0 * n_symb0 // 6
    for al, n_cand in ((4, 4), (8, 2), (16, 1)):
        out.append("cce type0 %d %s" % (al, " ".join(str(c) for c in css_cces(n_cce, al, n_cand))))
    ss = p.get("si_ss", ["0"])
    if ss[0] != "0" and len(ss) >= 7:
        k, off, dur = int(ss[1]), int(ss[2]), int(ss[3])
        symbols = [str(i) for i, b in enumerate(ss[4]) if b == "1"]
        out.append("si_ss %d %d %d %s" % (k, off, dur, " ".join(symbols)))
        # TS 38.331 5.2.2.3.2: the monitoring occasions of the window not
        # overlapping UL symbols are numbered from one; the (x N + K)-th
        # follows the K-th transmitted SSB (N SSBs sent).
        ul = [int(v) for v in p["ul_symbs"][0].split(",")] if "ul_symbs" in p else [0] * (2 * n_slot)
        sent = [i for i, b in enumerate(p["ssb_bitmap"][0]) if b == "1"]
        for n, t in enumerate(p.get("si", []) if ss[6] == "0" else [], start=1):
            t = int(t)
            if (t * n_slot) % k:
                out.append("error search-space period %d does not divide the SI period" % k)
                continue
            x = (n - 1) * w
            idx = 0
            for slot in range(x, x + w):
                if (slot - off) % k >= dur:
                    continue
                for sym in symbols:
                    if int(sym) + n_symb0 > 14 - ul[slot % (2 * n_slot)]:
                        continue
                    out.append("si_occ %d %d %s %d %d" %
                               (n, slot - x, sym, sent[idx % len(sent)], idx // len(sent)))
                    idx += 1
        if ss[6] == "0":
            cands = [int(v) for v in ss[5].split(",")]
            for al, n_cand in zip((1, 2, 4, 8, 16), cands):
                out.append("cce si %d %s" % (al, " ".join(str(c) for c in css_cces(n_cce, al, n_cand))))

    for start in range(n_rb0):
        for length in range(1, n_rb0 - start + 1):
            out.append("riv %d %d %d" % (start, length, riv(n_rb0, start, length)))
    for n_prb, s, length, mcs in tbs_asked:
        out.append("tbs %d %d %d %d %d" % (n_prb, s, length, mcs, tbs(n_prb, s, length, mcs)))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
