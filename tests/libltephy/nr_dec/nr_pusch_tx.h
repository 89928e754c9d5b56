// Test UE of the PUSCH tests, written here from TS 38.211 (6.3.1
// scrambling with the UCI placeholders, modulation, layer mapping, transform
// precoding; 6.4.1.1 DMRS sequence, positions, covers and amplitude; 6.4.1.2
// PT-RS), the LTE CRS positions of a carrier shared with an LTE cell
// (TS 36.211 6.10.1.2), a flat channel per antenna and port, AWGN, and the
// receiver configuration these tests share.
#pragma once

#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_slot_desc.h"
#include "libltephy/nr_tb.h"
#include "../../support/test_util.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace nrpusch_test
{
using cf = std::complex<double>;

// The defaults of nr_pusch_rx_config_init() must be set first, since only the fields written
// afterwards are overridden. 61.44 MHz over 2048 useful samples gives the 30 kHz spacing of mu =
// 1. Air::add() reads the same timing fields to place the carrier phase, so transmitter and
// receiver have to be given the same config.
inline NrPuschRxConfig
base_cfg(int n_ant, int n_rb, DsuThreadPool *pool = nullptr)
{
    NrPuschRxConfig c;
    nr_pusch_rx_config_init(&c);
    c.n_ant = n_ant;
    c.n_rb = n_rb;
    c.mu = 1;
    c.sample_rate = 61440000;
    c.symb_len = 2048 + 144;
    c.cp_extra = 64;
    c.pool = pool;
    return c;
}


// Radio frame and subframe of every received slot (make_slot()).
inline constexpr int k_frame = 5, k_subframe = 3;

// LTE cell-specific reference signals, TS 36.211 6.10.1.2 (normal cyclic
// prefix), of an LTE carrier sharing the NR carrier at 15 kHz: LTE subframe
// symbol l is NR slot symbol l; LTE subcarrier k = 0 .. 12 N - 1 (the LTE DC
// is no subcarrier) sits at NR subcarrier centre - 6 N + k below the DC and
// one further up above it. Ports 0 and 1 use symbols 0 and N_symb - 3 = 4 of
// each LTE slot, ports 2 and 3 symbol 1; k = 6 m + (v + v_shift) mod 6 with
// v of Table 6.10.1.2 (n_s parity from the LTE slot). Nothing in an MBSFN
// subframe of the bitmap. True when NR subcarrier sc of symbol l is a CRS RE.
inline bool
lte_crs_at(const NrLteCrs &crs, int l, int sc)
{
    // The mask of 31 makes the bitmap repeat every 32 frames. With k_frame = 5 and k_subframe = 3
    // the bit tested is bit 3 of entry 5.
    if (!crs.present || ((crs.mbsfn[k_frame & 31] >> k_subframe) & 1))
        return false;
    // Example with n = 25 and c = 300: lo = 150, so sc 150 gives k = 0, sc 299 gives k = 149, sc
    // 300 is the DC and returns false, and sc 301 gives k = 150.
    const int n = crs.n_rb, c = crs.center_sc, lo = c - 6 * n;
    int k;
    if (sc >= lo && sc < c)
        k = sc - lo;
    else if (sc > c && sc <= c + 6 * n)
        k = sc - lo - 1;
    else
        return false;
    const int ls = l % 7, ns = l / 7;
    for (int p = 0; p < crs.n_ports; p++) {
        int v;
        if (p == 0 || p == 1) {
            if (ls != 0 && ls != 4)
                continue;
            // Port 0 has v = 0 in symbol 0 and 3 in symbol 4, and port 1 has them the other way
            // round, so the two ports never share an RE.
            v = ((p == 0) == (ls == 0)) ? 0 : 3;
        } else {
            if (ls != 1)
                continue;
            v = 3 * (ns % 2) + (p == 3 ? 3 : 0);
        }
        if (k % 6 == (v + crs.v_shift) % 6)
            return true;
    }
    return false;
}

// Gold sequence of n bits built from two length-31 shift registers. x1 has a fixed start and x2
// starts from bits 0 to 30 of c_init, so bit 31 has no effect. The first 1600 outputs are dropped.
inline std::vector<uint8_t>
gold(uint32_t c_init, int n)
{
    const int nc = 1600, len = n + nc + 31;
    std::vector<uint8_t> x1((size_t)len), x2((size_t)len), c((size_t)n);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[(size_t)i] = (c_init >> i) & 1;
    // Each step writes entry i + 31, so the bound i + 31 < len fills both registers exactly to
    // their end. The 31 spare entries in len keep the reads at i + nc in range for every output
    // bit.
    for (int i = 0; i + 31 < len; i++) {
        x1[(size_t)i + 31] = (x1[(size_t)i + 3] + x1[(size_t)i]) & 1;
        x2[(size_t)i + 31] = (x2[(size_t)i + 3] + x2[(size_t)i + 2] + x2[(size_t)i + 1] + x2[(size_t)i]) & 1;
    }
    for (int i = 0; i < n; i++)
        c[(size_t)i] = (x1[(size_t)i + nc] + x2[(size_t)i + nc]) & 1;
    return c;
}

// One antenna port: its CDM group (lambda), the subcarrier offset of its comb (delta), and the
// cover weights. build_ue() indexes wf by the frequency position inside a pair and wt by the
// symbol inside a one- or two-symbol DMRS occasion.
struct PortRow {
    int lambda, delta;
    int wf[2];
    int wt[2];
};

// Fills out so that the index equals the port number, which needs out to be empty on entry. It
// fails with why set when the data file is not found, and with why left untouched when fewer than
// 8 (type 1) or 12 (type 2) rows were accepted.
inline bool
load_ports(int type, std::vector<PortRow> &out, std::string &why)
{
    const std::string rel =
        type == 0 ? "3gpp/nr/nr_pusch_dmrs_type1_ports.txt" : "3gpp/nr/nr_pusch_dmrs_type2_ports.txt";
    const std::string p = norvex_test::data_path(rel);
    if (p.empty()) {
        why = norvex_test::data_missing(rel);
        return false;
    }
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream s(line);
        int port;
        PortRow r;
        std::string w[6];
        // A data row needs all nine columns: a missing one leaves its string empty and std::stoi
        // throws. Columns w[2] and w[3] are read only to reach the time weights in w[4] and w[5].
        s >> port >> r.lambda >> r.delta >> w[0] >> w[1] >> w[2] >> w[3] >> w[4] >> w[5];
        r.wf[0] = std::stoi(w[0]);
        // An imaginary weight has no place in the integer field and becomes 0, so build_ue() would
        // send nothing on the second RE of each pair for such a port.
        r.wf[1] = (w[1] == "j" || w[1] == "-j") ? 0 : std::stoi(w[1]);
        r.wt[0] = std::stoi(w[4]);
        r.wt[1] = std::stoi(w[5]);
        // Rows are accepted only in port order from 0; a repeated or out-of-order port number is
        // skipped, which keeps the index equal to the port.
        if (port == (int)out.size())
            out.push_back(r);
    }
    return out.size() >= (type == 0 ? 8u : 12u);
}

// DMRS positions, TS 38.211 Tables 6.4.1.1.3-3 and -4 (no hopping) and
// 6.4.1.1.3-6 (intra-slot hopping, single symbol; additional positions
// beyond pos1 count as pos1). Hops of floor(nsym / 2) and the rest; the first
// hop of mapping type A counts from the slot start (l0 = 2: 2, and 6 with pos1
// in a 7-symbol hop; l0 = 3: 3), every other hop from its own start (0, and 4
// with pos1 in a hop of 5 symbols or more).
inline std::vector<int>
dmrs_positions(bool type_b, int start, int nsym, int l0a, int add, int len, bool hop)
{
    std::vector<int> r;
    if (hop) {
        // Example for mapping type A with start = 0, nsym = 14, l0a = 2 and add = 1: h = 7, and
        // the result is 2, 6 for the first hop and 7, 11 for the second. build_ue() splits its
        // hops at the same start + nsym / 2, and the two must stay equal.
        const int h = nsym / 2;
        if (type_b) {
            r.push_back(start);
            if (h >= 5 && add > 0)
                r.push_back(start + 4);
        } else {
            r.push_back(l0a);
            if (h >= 7 && add > 0 && l0a == 2)
                r.push_back(6);
        }
        r.push_back(start + h);
        if (nsym - h >= 5 && add > 0)
            r.push_back(start + h + 4);
        return r;
    }
    if (!type_b) {
        // For mapping type A the duration counts from the slot start, not from the first allocated
        // symbol. The returned values are first symbols only; build_ue() extends each one by len.
        const int ld = start + nsym;
        r.push_back(l0a);
        if (len == 2) {
            if (add > 0 && ld >= 10)
                r.push_back(ld >= 13 ? 10 : 8);
            return r;
        }
        if (add == 0 || ld < 8)
            return r;
        // With ld of 8 or 9 there is room for just one additional position, so add values above 1
        // give the same result as 1.
        if (ld <= 9) {
            r.push_back(7);
        } else if (ld <= 12 && !(ld == 12 && add == 3)) {
            // ld = 12 with add = 3 is kept out of this branch and takes the last table row, which
            // ends at symbol 11.
            if (add == 1)
                r.push_back(9);
            else {
                r.push_back(6);
                r.push_back(9);
            }
        } else {
            static const int row[3][3] = {{11, 0, 0}, {7, 11, 0}, {5, 8, 11}};
            // The row is add - 1, so add must lie in 1 to 3. With l0a = 2 and ld = 14, add = 1
            // gives {2, 11}, add = 2 gives {2, 7, 11} and add = 3 gives {2, 5, 8, 11}.
            for (int i = 0; i < add; i++)
                r.push_back(row[add - 1][i]);
        }
        return r;
    }
    r.push_back(start);
    if (len == 2) {
        // All offsets of mapping type B are relative to the first allocated symbol. A two-symbol
        // DMRS with nsym = 12 and start = 2 gives first symbols 2 and 11.
        if (add > 0 && nsym >= 8)
            r.push_back(start + (nsym <= 9 ? 5 : nsym <= 11 ? 7 : 9));
        return r;
    }
    if (add == 0 || nsym < 5)
        return r;
    if (nsym <= 7) {
        r.push_back(start + 4);
    } else if (nsym <= 9) {
        if (add >= 2)
            r.push_back(start + 3);
        r.push_back(start + 6);
    } else if (add == 3) {
        for (int x : {3, 6, 9})
            r.push_back(start + x);
    } else {
        // With add = 2 the middle position goes halfway to the last: offsets 0, 4, 8 for 10 or 11
        // symbols, and 0, 5, 10 for longer allocations.
        const int far = nsym <= 11 ? 8 : 10;
        if (add == 2)
            r.push_back(start + (nsym <= 11 ? 4 : 5));
        r.push_back(start + far);
    }
    return r;
}

// TS 38.211 5.1 modulation mappers.
inline cf
modulate(const uint8_t *b, int mod, int i)
{
    // Bit 0 maps to +1 and bit 1 to -1. The nested products below build the amplitude levels from
    // these signs: for 64QAM with b[2] = b[4] = 1 the real part is 4 + (2 + 1) = 7, before
    // division by sqrt(42) for unit mean power.
    auto s = [&](int k) { return 1.0 - 2.0 * b[k]; };
    switch (mod) {
    case 0:
        // pi/2-BPSK turns every odd symbol by 90 degrees, so i must be the running symbol index
        // within the codeword.
        return std::polar(1.0, M_PI / 2 * (i % 2)) * cf(s(0), s(0)) / std::sqrt(2.0);
    case 1:
        return cf(s(0), s(1)) / std::sqrt(2.0);
    case 2:
        return cf(s(0) * (2 - s(2)), s(1) * (2 - s(3))) / std::sqrt(10.0);
    case 3:
        return cf(s(0) * (4 - s(2) * (2 - s(4))), s(1) * (4 - s(3) * (2 - s(5)))) / std::sqrt(42.0);
    default:
        return cf(s(0) * (8 - s(2) * (4 - s(4) * (2 - s(6)))),
                  s(1) * (8 - s(3) * (4 - s(5) * (2 - s(7))))) /
               std::sqrt(170.0);
    }
}

// Zadoff-Chu based low-PAPR sequence of 6 n_prb points, n_prb >= 6
// (TS 38.211 5.2.2.1).
inline std::vector<cf>
low_papr_long(int m_zc, int u, int v)
{
    auto is_prime = [](int x) {
        for (int d = 2; d * d <= x; d++)
            if (x % d == 0)
                return false;
        return x > 1;
    };
    // Finds the largest prime below m_zc. The search has no lower stop, so m_zc must be at least
    // 3. For m_zc = 36 it tries 35, 34, 33 and 32 and ends at 31.
    int nzc = m_zc - 1;
    while (!is_prime(nzc))
        nzc--;
    const double qb = (double)nzc * (u + 1) / 31.0;
    // Example with m_zc = 36, u = 7 and v = 0: qb = 31 * 8 / 31 = 8, so q = 8. A v of 1 would move
    // the root by one, up or down by the parity of floor(2 qb).
    const int q = (int)std::floor(qb + 0.5) + v * (((int)std::floor(2 * qb)) % 2 ? -1 : 1);
    std::vector<cf> r((size_t)m_zc);
    for (int n = 0; n < m_zc; n++) {
        // The prime-length sequence is extended cyclically: for 36 points and nzc = 31, points 31
        // to 35 repeat points 0 to 4.
        const int m = n % nzc;
        r[(size_t)n] = std::polar(1.0, -M_PI * q * m * (m + 1) / nzc);
    }
    return r;
}

// Direct O(n^2) transform for any length; sign -1 is the forward direction. Scaling by 1 / sqrt(n)
// keeps the power, so precoded symbols have the same mean power as the modulated ones.
inline std::vector<cf>
dft(const std::vector<cf> &x, int sign)
{
    const int n = (int)x.size();
    std::vector<cf> y((size_t)n);
    for (int k = 0; k < n; k++) {
        cf s = 0;
        // k * t is formed in 64 bits and reduced modulo n before the conversion, which keeps the
        // angle below one turn and the phase accurate for large blocks.
        for (int t = 0; t < n; t++)
            s += x[(size_t)t] * std::polar(1.0, sign * 2 * M_PI * (double)((int64_t)k * t % n) / n);
        y[(size_t)k] = s / std::sqrt((double)n);
    }
    return y;
}

// Declared ahead because the fill callback in UeCfg takes a Ue, while Ue itself holds a UeCfg by
// value.
struct Ue;

// Transmit settings of one UE, read both by build_ue() for the signal and by ue_desc() for the
// receiver's description of it. Changing a field between the two calls makes them disagree.
struct UeCfg {
    std::vector<NrRbRange> ranges;
    int start = 0, nsym = 14;
    bool type_b = false;
    int l0a = 2;
    int add = 1, len = 1, type = 0, n_cdm = 2;
    // Each entry is an index into the table from load_ports(), and the number of entries is the
    // number of layers.
    std::vector<int> ports{0};
    // mod indexes the bits-per-symbol table {1, 2, 4, 6, 8}, so 0 is pi/2-BPSK and 4 is 256QAM.
    // Both codewords use the same value.
    int mod = 1, n_cw = 1;
    bool tp = false, pi2 = false;
    int ptrs_l = 0, ptrs_k = 2; // 0: no PT-RS
    // build_ue() places PT-RS at four fixed positions of the DFT block, while the RE count
    // subtracts groups * samp. The product must therefore stay 4 whenever PT-RS is used with
    // transform precoding.
    int tp_ptrs_groups = 2, tp_ptrs_samp = 2;
    // RB offset added to the second hop; 0 means no hopping, and also selects the non-hopping DMRS
    // positions.
    int hop = 0;
    uint16_t rnti = 0x4601, nid = 511;
    uint16_t dmrs_id[2] = {1001, 77};
    int n_scid = 0;
    bool cdm_scr = false;
    int bwp_start = 0;
    uint16_t lowpapr_id = 7;
    std::vector<NrRmPattern> rm; // RBs (absolute) and symbols without PUSCH data
    // Zero-power CSI-RS of CDM type FD2 in every RB: subcarriers k, k + 1 of
    // symbol l (TS 38.211 7.4.1.5.3, k' = 0, 1), as (k, l) pairs.
    std::vector<std::pair<int, int>> csi_fd2;
    // Passed to the receiver only. The transmitter leaves out REs by csi_fd2, so both members have
    // to describe the same resources.
    std::vector<NrCsiRsDesc> csi_desc;
    // LTE carrier sharing the NR carrier: its CRS REs carry no PUSCH data.
    NrLteCrs lte_crs{};
    // Codeword bits: when set, fills codeword q's g bits and their UCI
    // placeholder marks (0 bit, 1 placeholder x, 2 repetition placeholder y);
    // otherwise the bits are random.
    std::function<void(const Ue &ue, int q, int g, std::vector<uint8_t> &bits,
                       std::vector<uint8_t> &ph)>
            fill;
};

// The caller sets c; build_ue() derives everything else from it. bits holds the codeword before
// scrambling, and layer_syms the symbols in mapping order, before any DFT, for comparison with the
// receiver's output.
struct Ue {
    UeCfg c;
    int n_prb = 0;
    std::vector<int> dmrs_first;                   // first symbol of each occasion
    std::vector<int> is_dmrs = std::vector<int>(14);
    std::vector<int> is_ptrs = std::vector<int>(14);
    std::vector<int> re_per_symb = std::vector<int>(14); // data REs per symbol
    int total_re = 0;
    std::vector<std::vector<uint8_t>> bits;        // per codeword
    std::vector<std::vector<cf>> layer_syms;       // modulated symbols of each layer
    // tx[port index][symbol][subcarrier of the carrier]
    std::vector<std::vector<std::vector<cf>>> tx;
};

inline int
rb_at(const UeCfg &c, int i) // allocated RB i, first hop
{
    // Walks the ranges and takes each count off i. With ranges (start 3, count 2) and (start 10,
    // count 4), i = 3 becomes 1 in the second range and returns RB 11. An index past the
    // allocation ends at -1.
    for (const NrRbRange &r : c.ranges) {
        if (i < r.count)
            return r.start + i;
        i -= r.count;
    }
    return -1;
}

inline uint32_t
dmrs_c_init(int n_s, int l, int nid, int nbar, int lam_half)
{
    // The product can pass 32 bits, hence the 64-bit arithmetic before the reduction modulo 2^31.
    // For n_s = 0, l = 11, nid = 1001 and nbar = 0, 12 * 2003 * 2^17 + 2002 = 3150448594 wraps to
    // 1002964946.
    const uint64_t a = ((uint64_t)(14 * n_s + l + 1) * (uint64_t)(2 * nid + 1)) << 17;
    return (uint32_t)((a + ((uint64_t)lam_half << 17) + 2 * (uint64_t)nid + nbar) % (1ull << 31));
}

// Works in a fixed order: DMRS and PT-RS symbols, data RE count, codewords sized from that count,
// then the grid. The count and the grid loop share is_data(), which is what makes the number of
// symbols match the number of places. rng is used only when no fill callback is set.
inline void
build_ue(Ue &ue, const std::vector<PortRow> &ports, int n_rb_carrier, int n_s, std::mt19937 &rng)
{
    UeCfg &c = ue.c;
    const int L = (int)c.ports.size();
    ue.n_prb = 0;
    for (auto &r : c.ranges)
        ue.n_prb += r.count;
    const int n_prb = ue.n_prb, n_sc = 12 * n_rb_carrier;
    ue.dmrs_first = dmrs_positions(c.type_b, c.start, c.nsym, c.l0a, c.add, c.len, c.hop != 0);
    std::fill(ue.is_dmrs.begin(), ue.is_dmrs.end(), 0);
    std::fill(ue.is_ptrs.begin(), ue.is_ptrs.end(), 0);
    for (int d : ue.dmrs_first)
        for (int k = 0; k < c.len; k++)
            ue.is_dmrs[(size_t)d + k] = 1;
    // PT-RS symbols, TS 38.211 6.4.1.2.2.1.
    if (c.ptrs_l) {
        // lref is the symbol the spacing counts from, and i the step. A DMRS symbol found since
        // the last candidate becomes the new reference, with i back at 1. With DMRS at 2 and 11,
        // nsym = 14 and ptrs_l = 2, the PT-RS symbols are 0, 4, 6, 8, 10 and 13.
        int i = 0, lref = 0;
        while (lref + i * c.ptrs_l <= c.nsym - 1) {
            const int l = lref + i * c.ptrs_l;
            int last = -1;
            // The scan starts one symbol after the previous candidate, so a reference DMRS symbol
            // is not found again and the loop moves on.
            for (int m = std::max(lref + (i - 1) * c.ptrs_l + 1, lref); m <= l; m++)
                if (ue.is_dmrs[(size_t)(c.start + m)])
                    last = m;
            if (last >= 0) {
                i = 1;
                lref = last;
                continue;
            }
            ue.is_ptrs[(size_t)(c.start + l)] = 1;
            i++;
        }
    }
    // The first PT-RS RB depends on the RNTI. For RNTI 0x4601 = 17921 and ptrs_k = 2, an
    // allocation of 10 RBs gives 17921 % 2 = 1 and one of 11 RBs gives 17921 % 1 = 0. It is
    // computed even without PT-RS, so ptrs_k must not be 0.
    const int k_ref_rb = (n_prb % c.ptrs_k == 0) ? c.rnti % c.ptrs_k : c.rnti % (n_prb % c.ptrs_k);
    auto hop_of = [&](int l) { return (c.hop && l >= c.start + c.nsym / 2) ? c.hop : 0; };
    // Data REs of each symbol in mapping order.
    auto is_data = [&](int l, int i, int k) {
        // Takes the symbol, the index of the RB within the allocation and the subcarrier within
        // the RB. The answer holds for all ports together, so an RE used by one port's PT-RS
        // carries no data on any layer.
        if (ue.is_dmrs[(size_t)l]) {
            if (c.tp)
                return false;
            // CDM group of the subcarrier: type 1 alternates 0, 1, and type 2 takes pairs, so k =
            // 0 to 5 gives 0, 0, 1, 1, 2, 2. Groups from n_cdm upwards still carry data in a DMRS
            // symbol.
            const int lam = c.type == 0 ? k % 2 : (k % 6) / 2;
            if (lam < c.n_cdm && (c.type == 0 ? true : true))
                return false;
        }
        if (!c.tp && ue.is_ptrs[(size_t)l] && i >= k_ref_rb && (i - k_ref_rb) % c.ptrs_k == 0 && k == 0)
            return false; // port 0, offset 00: k_ref^RE = 0
        for (const auto &kl : c.csi_fd2)
            if (l == kl.second && (k == kl.first || k == kl.first + 1))
                return false;
        if (!c.tp && lte_crs_at(c.lte_crs, l, 12 * (rb_at(c, i) + hop_of(l)) + k))
            return false;
        for (const NrRmPattern &p : c.rm) {
            const int rb = rb_at(c, i);
            // The mask is read from the top of 16 bits: symbol 0 is bit 15 and symbol 2 is bit 13.
            if (rb >= p.first_rb && rb < p.first_rb + p.n_rb && ((p.symb_mask >> (15 - l)) & 1))
                return false;
        }
        return true;
    };
    int total_re = 0;
    std::vector<int> re_per_symb(14);
    for (int l = c.start; l < c.start + c.nsym; l++) {
        int n = 0;
        for (int i = 0; i < n_prb; i++)
            for (int k = 0; k < 12; k++)
                n += is_data(l, i, k);
        // With transform precoding PT-RS samples replace data at the DFT input instead of taking
        // REs, so is_data() does not see them and they come off the count here.
        if (c.tp && !ue.is_dmrs[(size_t)l] && ue.is_ptrs[(size_t)l])
            n -= c.tp_ptrs_groups * c.tp_ptrs_samp;
        re_per_symb[(size_t)l] = n;
        total_re += n;
    }
    // Stored before the codewords are made, because the fill callback receives ue and may need the
    // RE counts.
    ue.re_per_symb = re_per_symb;
    ue.total_re = total_re;
    // Codewords: bits, scrambling, modulation, layer mapping.
    static const int QM[5] = {1, 2, 4, 6, 8};
    const int qm = QM[c.mod];
    std::vector<std::vector<cf>> layer((size_t)L);
    ue.bits.assign((size_t)c.n_cw, {});
    int lay0 = 0;
    for (int q = 0; q < c.n_cw; q++) {
        // Splits the layers with the smaller share first: five layers on two codewords give 2 and
        // 3. TbSource::fill() uses the same formula and has to follow any change here.
        const int Lc = (L + q) / c.n_cw;
        const int g = qm * Lc * total_re;
        std::vector<uint8_t> &b = ue.bits[(size_t)q];
        std::vector<uint8_t> ph((size_t)g, 0);
        b.resize((size_t)g);
        if (c.fill) {
            c.fill(ue, q, g, b, ph);
        } else {
            for (auto &x : b)
                x = (uint8_t)(rng() & 1);
        }
        const std::vector<uint8_t> cs = gold(((uint32_t)c.rnti << 15) + ((uint32_t)q << 14) + c.nid, g);
        std::vector<uint8_t> s((size_t)g);
        // Placeholders are set after scrambling: mark 1 sends a plain 1, and mark 2 repeats the
        // previous scrambled bit. The loop must run in rising order so that s[i - 1] is already
        // final; at i = 0 there is nothing to repeat and 0 is sent.
        for (int i = 0; i < g; i++) {
            if (ph[(size_t)i] == 1)
                s[(size_t)i] = 1;
            else if (ph[(size_t)i] == 2)
                s[(size_t)i] = i > 0 ? s[(size_t)i - 1] : 0;
            else
                s[(size_t)i] = b[(size_t)i] ^ cs[(size_t)i];
        }
        for (int i = 0; i < g / qm; i++) {
            // i counts modulation symbols over the whole codeword. It gives the pi/2-BPSK rotation
            // here and the round-robin choice of layer below.
            const cf d = modulate(&s[(size_t)i * qm], c.mod, i);
            layer[(size_t)(lay0 + i % Lc)].push_back(d);
        }
        lay0 += Lc;
    }
    // Resource grid of each port.
    const float a_sqrt = 1.0f;
    (void)a_sqrt;
    // A DMRS RE is raised by the number of CDM groups without data, as an amplitude of 1, sqrt(2)
    // or sqrt(3). n_cdm must therefore be 1 to 3.
    static const double BETA[3] = {1.0, std::sqrt(2.0), std::sqrt(3.0)};
    const double beta = c.tp ? 1.0 : BETA[c.n_cdm - 1];
    ue.tx.assign((size_t)L, std::vector<std::vector<cf>>(14, std::vector<cf>((size_t)n_sc)));
    // Read position in each layer, carried across all symbols so the grid takes data in the order
    // in which the REs were counted.
    std::vector<size_t> pos((size_t)L, 0);
    for (int l = c.start; l < c.start + c.nsym; l++) {
        const int h = hop_of(l);
        if (ue.is_dmrs[(size_t)l]) {
            int g = 0, lp = 0;
            // Finds the DMRS occasion that holds this symbol; lp, 0 or 1 within it, selects the
            // time cover weight.
            for (size_t o = 0; o < ue.dmrs_first.size(); o++)
                if (l >= ue.dmrs_first[o] && l < ue.dmrs_first[o] + c.len) {
                    g = (int)o;
                    lp = l - ue.dmrs_first[o];
                }
            (void)g;
            for (int p = 0; p < L; p++) {
                const PortRow &pr = ports[(size_t)c.ports[(size_t)p]];
                if (c.tp) {
                    std::vector<cf> r;
                    const int m = 6 * n_prb;
                    if (c.pi2) {
                        const std::vector<uint8_t> cb =
                            gold(dmrs_c_init(n_s, l, c.dmrs_id[c.n_scid], c.n_scid, 0), m);
                        std::vector<cf> x((size_t)m);
                        for (int i = 0; i < m; i++)
                            x[(size_t)i] = std::polar(1.0, M_PI / 2 * (i % 2)) *
                                           cf(1 - 2.0 * cb[(size_t)i], 1 - 2.0 * cb[(size_t)i]) / std::sqrt(2.0);
                        r = dft(x, -1);
                    } else {
                        r = low_papr_long(m, c.lowpapr_id % 30, 0);
                    }
                    // The low-PAPR DMRS sits on the even subcarriers, six points per RB, with no
                    // cover weights. r runs over allocated RBs rather than carrier position, so
                    // gaps between ranges do not skip points.
                    for (int i = 0; i < n_prb; i++)
                        for (int kk = 0; kk < 6; kk++)
                            ue.tx[(size_t)p][(size_t)l][(size_t)(12 * (rb_at(c, i) + h) + 2 * kk)] =
                                r[(size_t)(6 * i + kk)];
                    continue;
                }
                const int lam = pr.lambda;
                // With CDM-group scrambling, group 1 swaps to the other scrambling identity:
                // n_scid = 0 then uses dmrs_id[1] for lambda = 1.
                const int nbar = (c.cdm_scr && lam == 1) ? 1 - c.n_scid : c.n_scid;
                const int per_rb = c.type == 0 ? 6 : 4;
                const int n_rb_seq = n_rb_carrier;
                // The sequence is generated for the whole carrier, two bits per DMRS RE, and
                // indexed by frequency position. A split or shifted allocation thus reads the same
                // values at the same RB.
                const std::vector<uint8_t> cb = gold(
                    dmrs_c_init(n_s, l, c.dmrs_id[nbar], nbar, c.cdm_scr ? lam / 2 : 0), 2 * per_rb * n_rb_seq);
                for (int i = 0; i < n_prb; i++) {
                    const int rb = rb_at(c, i) + h;
                    for (int k = 0; k < 12; k++) {
                        // Sequence positions count from the start of the bandwidth part, while the
                        // grid index below uses the absolute RB.
                        const int kr = 12 * (rb - c.bwp_start) + k;
                        int n, kp;
                        if (c.type == 0) {
                            if ((kr - pr.delta) % 2 != 0 || kr < pr.delta)
                                continue;
                            // Example with delta = 1 and kr = 7: n = 6 / 4 = 1 and kp = (6 % 4) /
                            // 2 = 1, so idx = 3 and the RE takes sequence bits 6 and 7.
                            n = (kr - pr.delta) / 4;
                            kp = ((kr - pr.delta) % 4) / 2;
                        } else {
                            const int rr = (kr - pr.delta) % 6;
                            // The test kr < delta is needed because the remainder of a negative
                            // number is not above 1 and would pass as a DMRS RE.
                            if (kr < pr.delta || rr > 1)
                                continue;
                            n = (kr - pr.delta) / 6;
                            kp = rr;
                        }
                        const int idx = 2 * n + kp;
                        const cf rv = cf(1 - 2.0 * cb[(size_t)(2 * idx)], 1 - 2.0 * cb[(size_t)(2 * idx + 1)]) /
                                      std::sqrt(2.0);
                        ue.tx[(size_t)p][(size_t)l][(size_t)(12 * rb + k)] =
                            beta * (double)pr.wf[kp] * (double)pr.wt[lp] * rv;
                    }
                }
            }
            // A DMRS symbol is complete here under transform precoding. Otherwise it goes on to
            // the data loop, which fills the CDM groups not reserved for DMRS.
            if (c.tp)
                continue;
        }
        if (c.tp) {
            // One DFT block of 12 n_prb: data, with PT-RS groups inserted.
            const int m = 12 * n_prb;
            std::vector<cf> blk((size_t)m);
            // For 10 RBs, m = 120, and the two groups land on samples 29, 30 and 89, 90, around
            // one and three quarters of the block.
            std::vector<int> ptrs_pos;
            if (ue.is_ptrs[(size_t)l]) {
                // TS 38.211 Table 6.4.1.2.2.2-1, 2 groups of 2 samples.
                for (int s : {1, 3})
                    for (int k = 0; k < 2; k++)
                        ptrs_pos.push_back(s * (m / 4) + k - 1);
            }
            for (int i = 0; i < m; i++) {
                if (std::find(ptrs_pos.begin(), ptrs_pos.end(), i) != ptrs_pos.end())
                    blk[(size_t)i] = cf(1, 1) / std::sqrt(2.0);
                else
                    blk[(size_t)i] = layer[0][pos[0]++];
            }
            const std::vector<cf> f = dft(blk, -1);
            for (int i = 0; i < n_prb; i++)
                for (int k = 0; k < 12; k++)
                    ue.tx[0][(size_t)l][(size_t)(12 * (rb_at(c, i) + h) + k)] = f[(size_t)(12 * i + k)];
            continue;
        }
        for (int i = 0; i < n_prb; i++)
            for (int k = 0; k < 12; k++) {
                const int sc = 12 * (rb_at(c, i) + h) + k;
                if (!is_data(l, i, k)) {
                    // is_data() does not tell why an RE is not data, so the PT-RS condition is
                    // tested again. Only port index 0 is written; the other ports stay zero on
                    // that RE.
                    if (!ue.is_dmrs[(size_t)l] && ue.is_ptrs[(size_t)l] && k == 0 && i >= k_ref_rb &&
                        (i - k_ref_rb) % c.ptrs_k == 0)
                        ue.tx[0][(size_t)l][(size_t)sc] = cf(0.7, 0.7); // PT-RS of port 0
                    continue;
                }
                // Layer p goes straight to port p without precoding, and all positions advance
                // together.
                for (int p = 0; p < L; p++)
                    ue.tx[(size_t)p][(size_t)l][(size_t)sc] = layer[(size_t)p][pos[(size_t)p]++];
            }
    }
    // Each layer must be used up exactly; a mismatch means that counting and mapping disagree.
    // ASSERT_EQ returns from the function on failure, so this function must stay void, and
    // layer_syms is then not updated.
    for (int p = 0; p < L; p++)
        ASSERT_EQ(pos[(size_t)p], layer[(size_t)p].size());
    ue.layer_syms = layer;
}

// The descriptor borrows the RB ranges, CSI-RS, LTE CRS and rate-matching arrays from ue.c, so ue
// must outlive it and those members must not change meanwhile. build_ue() has to run first because
// it sets n_prb.
inline NrPuschDesc
ue_desc(const Ue &ue)
{
    const UeCfg &c = ue.c;
    NrPuschDesc d;
    memset(&d, 0, sizeof(d));
    d.rb_alloc = c.ranges.data();
    d.n_ranges = (uint16_t)c.ranges.size();
    d.n_prb = (uint16_t)ue.n_prb;
    d.freq_hop_offset = (int16_t)c.hop;
    d.start_symb = (uint8_t)c.start;
    d.n_symb = (uint8_t)c.nsym;
    d.n_codeword = (uint8_t)c.n_cw;
    d.n_layer = (uint8_t)c.ports.size();
    d.cw[0].mod = d.cw[1].mod = (uint8_t)c.mod;
    d.rnti = c.rnti;
    d.data_scrambling_id = c.nid;
    d.mapping_type_b = c.type_b;
    // The descriptor holds the type A position as an offset: l0a of 2 becomes 0 and 3 becomes 1.
    d.dmrs_type_a_pos = (uint8_t)(c.l0a - 2);
    d.dmrs_add_pos = (uint8_t)c.add;
    d.dmrs_config_type = (uint8_t)c.type;
    d.n_scid = (uint8_t)c.n_scid;
    d.dmrs_cdm_scrambling = c.cdm_scr;
    d.dmrs_scrambling_id[0] = c.dmrs_id[0];
    d.dmrs_scrambling_id[1] = c.dmrs_id[1];
    // With transform precoding no DMRS symbol carries data, so both type 1 groups are reported as
    // empty whatever n_cdm says.
    d.n_cdm_groups_no_data = (uint8_t)(c.tp ? 2 : c.n_cdm);
    d.dmrs_max_len = (uint8_t)c.len;
    for (size_t p = 0; p < c.ports.size(); p++)
        d.dmrs_ports[p] = (uint8_t)c.ports[p];
    d.bwp_start = (uint16_t)c.bwp_start;
    d.ptrs_present = c.ptrs_l != 0;
    d.ptrs_time_density = (uint8_t)c.ptrs_l;
    d.ptrs_freq_density = (uint8_t)c.ptrs_k;
    d.ptrs_n_groups = (uint8_t)c.tp_ptrs_groups;
    d.ptrs_n_samp = (uint8_t)c.tp_ptrs_samp;
    d.transform_precoding = c.tp;
    d.pi2_bpsk = c.pi2;
    d.lowpapr_id = c.lowpapr_id;
    d.n_csi_rs = (int32_t)c.csi_desc.size();
    d.csi_rs = c.csi_desc.empty() ? nullptr : c.csi_desc.data();
    d.lte_crs_present = c.lte_crs.present;
    d.lte_crs_flag = c.lte_crs.present;
    d.lte_crs = c.lte_crs.present ? &c.lte_crs : nullptr;
    d.n_rm_pattern = (int32_t)c.rm.size();
    d.rm_pattern = c.rm.empty() ? nullptr : c.rm.data();
    return d;
}

// Received grid: every UE through its channel, plus AWGN.
struct Channel {
    // The second index is the position in UeCfg::ports, not the port number.
    std::vector<std::vector<cf>> g; // [ant][port] flat gain
    double delay = 0;               // fraction of the useful symbol
    double cfo_hz = 0;
};

// Resource grid of one slot, stored as symbol, then antenna, then subcarrier. add() sums into it,
// so several UEs can share the REs; noise() is meant to be called once after them.
struct Air {
    int n_ant, n_rb;
    std::vector<CFloat> grid;
    Air(int a, int rb) : n_ant(a), n_rb(rb), grid((size_t)14 * a * 12 * rb) {}
    int stride() const
    {
        return 12 * n_rb;
    }
    void add(const Ue &ue, const Channel &ch, const NrPuschRxConfig &cfg, int slot)
    {
        const int L = (int)ue.tx.size();
        for (int l = 0; l < 14; l++) {
            const int n = 14 * slot + l;
            // Time of the symbol in samples from the subframe start. The longer cyclic prefix
            // counts once for the first 7 * 2^mu symbols and twice after that, so with mu = 1 it
            // steps at n = 14, the start of slot 1.
            const double t = (double)cfg.symb_len * n + cfg.cp_extra * (n >= 7 * (1 << cfg.mu) ? 2 : 1);
            const cf rot = std::polar(1.0, 2 * M_PI * ch.cfo_hz * t / cfg.sample_rate);
            for (int a = 0; a < n_ant; a++)
                for (int k = 0; k < stride(); k++) {
                    cf s = 0;
                    for (int p = 0; p < L; p++)
                        s += ch.g[(size_t)a][(size_t)p] * ue.tx[(size_t)p][(size_t)l][(size_t)k];
                    // A delay is a phase slope over frequency: with delay = 0.01, subcarrier 100
                    // is turned by one full circle relative to subcarrier 0. rot adds the
                    // frequency offset as one phase per symbol, without leakage between
                    // subcarriers.
                    s *= std::polar(1.0, -2 * M_PI * k * ch.delay) * rot;
                    CFloat &o = grid[(size_t)(l * n_ant + a) * stride() + k];
                    o.re += (float)s.real();
                    o.im += (float)s.imag();
                }
        }
    }
    void noise(double var, std::mt19937 &rng)
    {
        // var is the power of the complex noise, so each of the two components gets half of it.
        std::normal_distribution<double> nd(0.0, std::sqrt(var / 2));
        for (auto &v : grid) {
            v.re += (float)nd(rng);
            v.im += (float)nd(rng);
        }
    }
};

// Well-conditioned channel: columns of a DFT matrix with random phases.
inline Channel
orth_channel(int n_ant, int L, int first_col, std::mt19937 &rng)
{
    Channel ch;
    std::uniform_real_distribution<double> ph(0, 2 * M_PI);
    ch.g.assign((size_t)n_ant, std::vector<cf>((size_t)L));
    // When first_col + L fits in n_ant, the columns are those of an n_ant-point DFT and are
    // orthogonal; UEs with separate column ranges then stay orthogonal as well. With fewer
    // antennas this is impossible, and a random phase is added to each element instead.
    const int n = std::max(n_ant, first_col + L);
    for (int a = 0; a < n_ant; a++)
        for (int p = 0; p < L; p++)
            ch.g[(size_t)a][(size_t)p] =
                std::polar(1.0, 2 * M_PI * a * (first_col + p) / n + ph(rng) * (n_ant < first_col + L));
    for (int p = 0; p < L; p++) {
        // One phase per port turns the whole column and leaves the orthogonality unchanged.
        const cf c = std::polar(1.0, ph(rng));
        for (int a = 0; a < n_ant; a++)
            ch.g[(size_t)a][(size_t)p] *= c;
    }
    return ch;
}

// The slot points into air.grid, so air must outlive it. slot should equal the number given to
// Air::add(), and the rotations are set to 1 to leave the grid unrotated.
inline NrPuschRxSlot
make_slot(const Air &air, int slot)
{
    NrPuschRxSlot s{};
    s.frame = k_frame;
    s.subframe = k_subframe;
    s.slot = slot;
    s.grid = air.grid.data();
    s.ant_stride = air.stride();
    for (auto &r : s.rot)
        r = CFloat{1, 0};
    return s;
}

// Transport blocks of the test UE: codeword q carries a block of about
// g / 16 bytes (rate 1/2), base graph 2 up to 478 bytes, LDPC-encoded in
// redundancy version rv.
struct TbSource {
    std::vector<std::vector<uint8_t>> tb{2}; // payload and 3 bytes for the CRC
    // The flag is 1 for base graph 2 and 0 for base graph 1, and goes to the encoder as it is.
    int bg2[2] = {1, 1};
    int rv = 0;
    uint32_t seed = 1;
    // A size whose code blocks are whole bytes (TS 38.212 5.2.2: B + 24 C a
    // multiple of 8 C, as every size of the TBS tables is).
    static int bytes_for(int g)
    {
        // Starts at g / 16 bytes, clamped to 4 to 8000, and steps down to the first size that
        // fits. For g = 32000, a = 2000 gives two code blocks and 16072 % 16 = 8, so it is
        // refused; a = 1999 gives 16064 % 16 = 0 and is returned.
        int a = std::max(4, std::min(g / 16, 8000));
        for (;; a--) {
            const int b = 8 * a + (a > 478 ? 24 : 16), kcb = a <= 478 ? 3840 : 8448;
            if (b <= kcb)
                return a;
            const int c = (b + kcb - 24 - 1) / (kcb - 24);
            if ((b + 24 * c) % (8 * c) == 0)
                return a;
        }
    }
    // Has no placeholder argument, so it needs a small wrapper to serve as UeCfg::fill. All g bits
    // are then scrambled normally.
    void fill(const Ue &ue, int q, int g, std::vector<uint8_t> &bits)
    {
        const UeCfg &c = ue.c;
        static const int QM[5] = {1, 2, 4, 6, 8};
        const int lc = ((int)c.ports.size() + q) / c.n_cw;
        const int a = bytes_for(g);
        // A fresh generator from seed and q repeats the same payload on each call, so sending
        // another rv of the same block needs only rv changed, provided g stays the same.
        std::mt19937 rng(seed + (uint32_t)q);
        tb[(size_t)q].assign((size_t)a + 3, 0);
        for (int i = 0; i < a; i++)
            tb[(size_t)q][(size_t)i] = (uint8_t)rng();
        bg2[q] = a <= 478 ? 1 : 0;
        // The encoder works on a copy, so tb keeps the generated payload for the comparison after
        // decoding.
        std::vector<uint8_t> t = tb[(size_t)q];
        NrTbEncParams ep;
        std::memset(&ep, 0, sizeof(ep));
        ep.bg = (uint8_t)bg2[q];
        ep.n_layers = (uint8_t)lc;
        ep.qm = (uint8_t)QM[c.mod];
        ep.rv = (uint8_t)rv;
        bits.resize((size_t)g);
        nr_tb_enc(bits.data(), g, t.data(), a, &ep);
    }
    std::vector<uint8_t> payload(int q) const
    {
        // Drops the three bytes reserved for the CRC. fill() must have run for codeword q, since
        // an empty tb[q] has no three bytes to remove.
        return std::vector<uint8_t>(tb[(size_t)q].begin(), tb[(size_t)q].end() - 3);
    }
};

} // namespace nrpusch_test
