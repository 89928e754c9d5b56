#!/usr/bin/python3
"""Independent model of NR paging on air: the paging frame, paging occasion
and PEI subgroup of a UE (TS 38.304 7.1, 7.5), the PDCCH monitoring
occasions of a PO on search space #0 (the Type0-PDCCH occasions of TS 38.213
13, Table 13-11: two slots from n0 = O 2^mu + floor(i M), the first symbol
of the row; with two POs a frame, one per half frame) and the bit of a UE in
the paging early indication of DCI format 2_7 (TS 38.212 7.3.1.3.8: N_PO
segments of N_SG bits, the first PO of the PEI occasion first).

On a common search space instead (TS 38.304 7.1), the PDCCH monitoring
occasions of paging are the slots whose DL symbols hold the CORESET,
numbered from the paging frame's start; PO i starts at occasion
firstPDCCH-MonitoringOccasionOfPO[i] (i S without it) and its K-th occasion
belongs to the K-th transmitted SSB.

usage: nr_paging_air.py table_13-11.txt < case
The case is a Python literal {'mu', 'ss0', 'coreset0_symbols', 'ssb': [SSB
indices], 'T', 'N', 'offset', 'Ns', 'pei': None or (N_SG, POs per PEI-O),
'css': None or {'dl_symbs': [DL symbols of the slots of 20 ms],
'pdcch_symbs': symbols the CORESET needs, 'first_mo': [...] or []},
'ues': [5G-TMSI]}. Prints
  ue <5G-TMSI> pf <(SFN + PF_offset) mod T> is <i_s> pei_bit <bit or -1>
  occ <PO> <SSB> <first slot> <second slot> <first symbol, -1 any>
"""
import ast
import sys
from fractions import Fraction


def read_table(path):
    rows = {}
    for line in open(path):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        f = line.split()
        if f[1] == '-':
            continue
        rows[int(f[0])] = (Fraction(f[1]), Fraction(f[4]), f[5], f[6])
    return rows


def main():
    rows = read_table(sys.argv[1])
    c = ast.literal_eval(sys.stdin.read())
    T, N, Ns = c['T'], c['N'], c['Ns']
    for tmsi in c['ues']:
        ue_id = tmsi % 1024
        pf = (T // N) * (ue_id % N)
        i_s = (ue_id // N) % Ns
        bit = -1
        if c['pei']:
            n_sg, n_po = c['pei']
            sg = (ue_id // (N * Ns)) % n_sg
            bit = (i_s % n_po) * n_sg + sg
        print('ue %d pf %d is %d pei_bit %d' % (tmsi, pf, i_s, bit))
    if c['css']:
        css = c['css']
        n20 = len(css['dl_symbs'])
        occ = [k for k in range(40 * n20) if css['dl_symbs'][k % n20] >= css['pdcch_symbs']]
        S = len(c['ssb'])
        for po in range(Ns):
            start = css['first_mo'][po] if css['first_mo'] else po * S
            for k, i in enumerate(c['ssb']):
                print('occ %d %d %d %d -1' % (po, i, occ[start + k], occ[start + k]))
        return
    o, m, even, odd = rows[c['ss0']]
    nf = 10 << c['mu']
    half = nf // 2
    for po in range(Ns):
        for i in c['ssb']:
            n0 = (int(o * 2 ** c['mu']) + int(i * m)) % nf
            if Ns > 1:
                n0 = n0 % half + po * half
            sym = even if i % 2 == 0 else odd
            sym = c['coreset0_symbols'] if sym == 'N' else int(sym)
            print('occ %d %d %d %d %d' % (po, i, n0, n0 + 1, sym))


main()
