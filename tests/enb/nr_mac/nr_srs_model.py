#!/usr/bin/env python3
"""Periodic SRS of one UE resource, written from the standards:

- TS 38.214 6.2.1: a periodic SRS resource is sent in the slots with
  (N_slot^frame * n_f + n_s,f - T_offset) mod T_SRS = 0;
- TS 38.211 6.4.1.4.1: it occupies N_symb^SRS symbols from
  l0 = N_symb^slot - 1 - l_offset, each group of R symbols (repetition
  factor) on one frequency position;
- TS 38.211 6.4.1.4.3: the frequency position of the group with counter
  n_SRS = ((N_slot^frame n_f + n_s,f - T_offset) / T_SRS) (N_symb^SRS / R)
  + floor(l' / R), k0 = n_shift + sum over b = 0..B_SRS of m_SRS,b n_b
  (in resource blocks), n_b with the hopping of F_b(n_SRS).

argv[1]: the SRS bandwidth table (C_SRS, then m_SRS,b and N_b for b = 0..3).
stdin: one line per resource: "first_slot n_slots t_srs t_offset n_symb rep
l_offset c_srs b_srs b_hop n_rrc n_shift". stdout: one line per symbol
group received: "slot l0 n_symb first_rb n_rb".
"""
import sys


def read_table(path):
    t = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            v = [int(x) for x in line.split()]
            t[v[0]] = [(v[1 + 2 * b], v[2 + 2 * b]) for b in range(4)]
    return t


def prod_n(row, b_hop, upto):
    """Product of N_b' for b' = b_hop .. upto, N_{b_hop} taken as 1."""
    p = 1
    for b in range(b_hop, upto + 1):
        p *= 1 if b == b_hop else row[b][1]
    return p


def n_b(row, b, b_hop, b_srs, n_rrc, n_srs):
    m, nb = row[b]
    base = (4 * n_rrc) // m
    if b_hop >= b_srs or b <= b_hop:
        return base % nb
    if nb % 2 == 0:
        p_b = prod_n(row, b_hop, b)
        p_b1 = prod_n(row, b_hop, b - 1)
        f = (nb // 2) * ((n_srs % p_b) // p_b1) + (n_srs % p_b) // (2 * p_b1)
    else:
        f = (nb // 2) * (n_srs // prod_n(row, b_hop, b - 1))
    return (f + base) % nb


def main():
    table = read_table(sys.argv[1])
    out = []
    for line in sys.stdin:
        if not line.strip():
            continue
        (first, n_slots, t_srs, t_off, n_symb, rep, l_off, c_srs, b_srs, b_hop, n_rrc,
         n_shift) = [int(x) for x in line.split()]
        row = table[c_srs]
        for slot in range(first, first + n_slots):
            if (slot - t_off) % t_srs:
                continue
            l0 = 14 - 1 - l_off
            for g in range(n_symb // rep):
                n_srs = ((slot - t_off) // t_srs) * (n_symb // rep) + g
                k0 = n_shift + sum(row[b][0] * n_b(row, b, b_hop, b_srs, n_rrc, n_srs)
                                   for b in range(b_srs + 1))
                out.append("%d %d %d %d %d" % (slot, l0 + g * rep, rep, k0, row[b_srs][0]))
    print("\n".join(out))


if __name__ == "__main__":
    main()
