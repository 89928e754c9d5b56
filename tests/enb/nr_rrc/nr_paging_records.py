#!/usr/bin/python3
"""Independent model of the paging records of an NR cell (TS 38.304 7.1 and
7.5): the paging cycle T of a UE, UE_ID, the paging frame, the paging
occasion i_s and the UE_ID based PEI subgroup, and the per-frame load of
the cell's counting window, checked against what the base station queued.

Input (standard input): a Python literal, a list of cells
  {'T': default cycle, 'N': paging frames per default cycle, 'Ns': POs per PF,
   'edrx': cell allows eDRX, 'pei': None or (subgroups, POs per PEI occasion),
   'ues': [(5G-TMSI, UE paging cycle in frames or -1, eDRX cycle in frames or 0,
            (T, PF, i_s, subgroup) as queued)],
   'load': {(frame, k): count} as the cell keeps it (non-zero entries)}
Prints "ok <cells>" or the differences; exit status 1 then.
"""
import ast
import sys


def expected(cell, tmsi, ue_cycle, edrx):
    t0, n0, ns = cell['T'], cell['N'], cell['Ns']
    # T: a UE-specific eDRX cycle of up to 1024 frames replaces the DRX
    # cycle; otherwise the shortest of the UE's cycle and the default one.
    if 1 <= edrx <= 1024:
        t = edrx
    else:
        t = t0 if ue_cycle < 0 else min(t0, ue_cycle)
    # UE_ID: 5G-S-TMSI mod 1024, mod 4096 with eDRX.
    ue_id = tmsi % (4096 if edrx else 1024)
    # N keeps its ratio to T (oneT, halfT, ... of nAndPagingFrameOffset).
    n = t * n0 // t0
    pf = (t // n) * (ue_id % n)  # (SFN + PF_offset) mod T
    i_s = (ue_id // n) % ns
    sg = 0
    if cell['pei']:
        sg = (ue_id // (n * ns)) % cell['pei'][0]
    return (t, pf, i_s, sg)


def main():
    cells = ast.literal_eval(sys.stdin.read())
    errors = []
    for c, cell in enumerate(cells):
        w = 1023 if cell['edrx'] else cell['T'] - 1
        load = {}
        for tmsi, ue_cycle, edrx, got in cell['ues']:
            want = expected(cell, tmsi, ue_cycle, edrx)
            if tuple(got) != want:
                errors.append('cell %d 5G-TMSI %#x cycle %d eDRX %d: (T, PF, i_s, subgroup) %s, '
                              'expected %s' % (c, tmsi, ue_cycle, edrx, tuple(got), want))
                continue
            t, pf, i_s, _ = want
            k = i_s >> (cell['pei'][1].bit_length() - 1) if cell['pei'] else i_s
            f = pf
            while f <= w:
                load[(f, k)] = load.get((f, k), 0) + 1
                f += t
        if load != cell['load']:
            diff = sorted(set(load.items()) ^ set(cell['load'].items()))
            errors.append('cell %d: load differs at %s' % (c, diff[:8]))
    if errors:
        print('\n'.join(errors[:20]))
        sys.exit(1)
    print('ok %d' % len(cells))


main()
