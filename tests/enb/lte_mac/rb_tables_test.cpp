// Per-cell RE tables against a resource grid built subcarrier by subcarrier
// from TS 36.211 (CRS 6.10.1.2, PBCH 6.6.4, PSS/SSS 6.11), and the
// distributed VRB-to-PRB mapping against the interleaver of TS 36.211
// 6.2.3.2 built as its matrix, for every bandwidth.
#include "mac_cell_fixture.h"

#include "enb/lte_mac/rb_alloc.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

// REs per RB and slot available to the PDSCH (before the control region),
// normal CP, cell identity 0.
void
ref_grid(int n_rb, int n_ant, bool tdd, char kind, int dwpts, int sf, std::vector<int> slot_re[2])
{
    const int ns = 7;
    int n_sym = kind == 'D' ? 14 : kind == 'S' ? dwpts : 0;
    int n_sc = 12 * n_rb;
    int c_lo = 6 * n_rb - 36, c_hi = c_lo + 72;
    slot_re[0].assign(n_rb, 0);
    slot_re[1].assign(n_rb, 0);
    for (int sym = 0; sym < n_sym; sym++) {
        int slot = sym / ns, l = sym % ns;
        std::vector<bool> taken(n_sc, false);
        // CRS: port 0 (l 0: v 0, l 4: v 3), port 1 (l 0: v 3, l 4: v 0),
        // ports 2 and 3 in l 1 (v 3 (ns mod 2), 3 + 3 (ns mod 2)).
        std::vector<int> vs;
        if (l == 0 || l == ns - 3) {
            vs.push_back(l == 0 ? 0 : 3);
            if (n_ant >= 2)
                vs.push_back(l == 0 ? 3 : 0);
        }
        if (l == 1 && n_ant == 4) {
            int n_s = 2 * sf + slot;
            vs.push_back(3 * (n_s % 2));
            vs.push_back(3 + 3 * (n_s % 2));
        }
        for (int v : vs)
            for (int k = v % 6; k < n_sc; k += 6)
                taken[k] = true;
        bool central = false;
        if (sf == 0 && slot == 1 && l < 4)
            central = true; // PBCH
        if (!tdd && (sf == 0 || sf == 5) && slot == 0 && (l == 5 || l == 6))
            central = true; // SSS, PSS
        if (tdd && (sf == 0 || sf == 5) && slot == 1 && l == 6)
            central = true; // SSS
        if (tdd && (sf == 1 || sf == 6) && sym == 2)
            central = true; // PSS
        if (central)
            for (int k = c_lo; k < c_hi; k++)
                taken[k] = true;
        for (int k = 0; k < n_sc; k++)
            if (!taken[k])
                slot_re[slot][k / 12]++;
    }
}

int
ref_ngap1(int n)
{
    if (n <= 10)
        return (n + 1) / 2;
    if (n == 11)
        return 4;
    if (n <= 19)
        return 8;
    if (n <= 26)
        return 12;
    if (n <= 44)
        return 18;
    if (n <= 63)
        return 27;
    if (n <= 79)
        return 32;
    return 48;
}

int
ref_ngap2(int n)
{
    return n < 50 ? 0 : n <= 63 ? 9 : 16;
}

int
ref_rbg(int n)
{
    return n <= 10 ? 1 : n <= 26 ? 2 : n <= 63 ? 3 : 4;
}

// PRB of distributed VRB v in slot parity @p odd.
int
ref_vrb_to_prb(int n_rb, int gap2, int v, int odd)
{
    int n_gap = gap2 ? ref_ngap2(n_rb) : ref_ngap1(n_rb);
    int nt = gap2 ? 2 * n_gap : 2 * std::min(n_gap, n_rb - n_gap);
    int P = ref_rbg(n_rb);
    int n_row = ((nt + 4 * P - 1) / (4 * P)) * P;
    int n_null = 4 * n_row - nt;
    // Write row by row, nulls in the last n_null/2 rows of columns 1 and 3;
    // read column by column.
    std::vector<std::vector<int>> mat(n_row, std::vector<int>(4, -1));
    int next = 0;
    for (int r = 0; r < n_row; r++)
        for (int c = 0; c < 4; c++) {
            bool null = (c == 1 || c == 3) && r >= n_row - n_null / 2;
            if (!null)
                mat[r][c] = next++;
        }
    std::vector<int> pos(nt, -1);
    int p = 0;
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < n_row; r++)
            if (mat[r][c] >= 0)
                pos[mat[r][c]] = p++;
    int unit = v / nt;
    int t = pos[v % nt];
    if (odd)
        t = (t + nt / 2) % nt;
    t += nt * unit;
    return t < nt / 2 ? t : t + n_gap - nt / 2;
}

} // namespace

TEST(RbTables, ResourceElementsAgainstGrid)
{
    struct Case {
        int n_rb, n_ant;
        bool tdd;
        int dwpts;
    };
    const Case cases[] = {{6, 1, false, 0},  {15, 2, false, 0}, {25, 4, false, 0},
                          {50, 2, false, 0}, {75, 1, false, 0}, {100, 4, false, 0},
                          {25, 2, true, 10}, {15, 1, true, 3},  {27, 4, true, 12}};
    const char *cfg = "DSUUDDSUUD";
    for (const Case &c : cases) {
        MacCell mc(c.n_rb, c.n_rb, c.n_ant, c.tdd, cfg, c.dwpts);
        const LteRbTables &t = mc.cell->rb_tables;
        for (int sf = 0; sf < 10; sf++) {
            char kind = c.tdd ? cfg[sf] : 'D';
            std::vector<int> ref[2];
            ref_grid(c.n_rb, c.n_ant, c.tdd, kind, c.dwpts, sf, ref);
            for (int rb = 0; rb < c.n_rb; rb++)
                ASSERT_EQ(t.re[sf][rb], ref[0][rb] + ref[1][rb])
                        << "n_rb " << c.n_rb << " ant " << c.n_ant << " sf " << sf << " rb " << rb;
            // Per distributed VRB: slot halves through the reference mapping.
            for (int gap = 0; gap < 2; gap++) {
                if (gap && ref_ngap2(c.n_rb) == 0)
                    continue;
                int n_gap = gap ? ref_ngap2(c.n_rb) : ref_ngap1(c.n_rb);
                int n_vrb = gap ? (c.n_rb / (2 * n_gap)) * 2 * n_gap
                                : 2 * std::min(n_gap, c.n_rb - n_gap);
                for (int v = 0; v < n_vrb; v++) {
                    int p0 = ref_vrb_to_prb(c.n_rb, gap, v, 0);
                    int p1 = ref_vrb_to_prb(c.n_rb, gap, v, 1);
                    ASSERT_EQ(t.re[LTE_RE_TABLE_VRB * (gap + 1) + sf][v], ref[0][p0] + ref[1][p1])
                            << "n_rb " << c.n_rb << " gap " << gap << " vrb " << v;
                }
            }
        }
        // Control region: 12 REs per symbol less the CRS of symbols 0 and 1.
        int crs0 = c.n_ant >= 2 ? 4 : 2, crs1 = c.n_ant == 4 ? 4 : 0;
        EXPECT_EQ(t.cch_re[0], 12 - crs0);
        EXPECT_EQ(t.cch_re[1], 24 - crs0 - crs1);
        EXPECT_EQ(t.cch_re[2], 36 - crs0 - crs1);
    }
}

TEST(RbTables, DistributedMappingEveryBandwidth)
{
    for (int n_rb = 6; n_rb <= 110; n_rb++) {
        MacCell mc(n_rb);
        const LteDlBwParams &bw = mc.cell->rb_map.bw;
        for (int gap = 0; gap < 2; gap++) {
            int n_gap = gap ? ref_ngap2(n_rb) : ref_ngap1(n_rb);
            if (n_gap == 0)
                continue;
            int n_vrb = gap ? (n_rb / (2 * n_gap)) * 2 * n_gap : 2 * std::min(n_gap, n_rb - n_gap);
            ASSERT_EQ(gap ? bw.n_vrb_gap2 : bw.n_vrb_gap1, n_vrb) << n_rb;
            for (int v = 0; v < n_vrb; v++)
                for (int odd = 0; odd < 2; odd++)
                    ASSERT_EQ(bw.vrb_to_prb[2 * gap + odd][v], ref_vrb_to_prb(n_rb, gap, v, odd))
                            << "n_rb " << n_rb << " gap " << gap + 1 << " vrb " << v << " odd "
                            << odd;
        }
    }
}

TEST(RbTables, CentralMaskAndSyncBlocking)
{
    for (int n_rb : {6, 15, 25, 50, 75, 100}) {
        MacCell mc(n_rb);
        const uint64_t *cm = mc.cell->rb_tables.central_mask;
        int lo = n_rb / 2 - 3, n = 6 + (n_rb & 1);
        EXPECT_EQ(rb_count_free(cm[0], cm[1]), 128 - n);
        for (int rb = 0; rb < 128; rb++)
            EXPECT_EQ((cm[rb >> 6] >> (rb & 63)) & 1, uint64_t(rb >= lo && rb < lo + n));
        uint64_t m[2] = {0, 0};
        dl_block_sync_rbs(mc.cell, m, 3);
        EXPECT_EQ(m[0] | m[1], 0u);
        dl_block_sync_rbs(mc.cell, m, 5);
        EXPECT_EQ(m[0], cm[0]);
    }
}
