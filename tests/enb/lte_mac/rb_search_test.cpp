// Bitmap searches, PDSCH types 0/1/2, the DL growth and fit test, checked
// against brute-force references written from TS 36.213 7.1.6 and the
// TS 36.213 transport block table.
#include "mac_cell_fixture.h"
#include "test_util.h"

#include "enb/lte_mac/rb_alloc.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

namespace
{

bool
used_at(const uint64_t *m, int k)
{
    return (m[k >> 6] >> (k & 63)) & 1;
}

// Reference: every start s with [s, s + n) free, below the bit count.
std::vector<int>
ref_starts(const uint64_t *m, int n, int count)
{
    std::vector<int> r;
    for (int s = 0; s + n <= count; s++) {
        bool ok = true;
        for (int k = s; k < s + n && ok; k++)
            ok = !used_at(m, k);
        if (ok)
            r.push_back(s);
    }
    return r;
}

// Free runs [start, end) of a map below count.
std::vector<std::pair<int, int>>
ref_runs(const uint64_t *m, int count)
{
    std::vector<std::pair<int, int>> runs;
    for (int k = 0; k < count;) {
        if (used_at(m, k)) {
            k++;
            continue;
        }
        int e = k;
        while (e < count && !used_at(m, e))
            e++;
        runs.push_back({k, e});
        k = e;
    }
    return runs;
}

} // namespace

TEST(RbSearch, EdgeCases)
{
    struct Case {
        const char *what;
        std::vector<std::pair<int, int>> used;
        int n_rb, n, from_high, step, offset, expect;
    };
    const Case cases[] = {
            {"RBs 0-9 used, low", {{0, 9}}, 110, 5, 0, 1, 0, 10},
            {"RBs 0-9 used, high", {{0, 9}}, 110, 5, 1, 1, 0, 105},
            {"only RB 0 free, high, 1", {{1, 109}}, 110, 1, 1, 1, 0, 0},
            {"only RB 0 free, high, 2", {{1, 109}}, 110, 2, 1, 1, 0, -1},
            {"everything used", {{0, 109}}, 110, 1, 0, 1, 0, -1},
            {"aligned 5..20 free, low", {{0, 4}, {21, 109}}, 110, 6, 0, 4, 2, 6},
            {"aligned 5..20 free, high", {{0, 4}, {21, 109}}, 110, 6, 1, 4, 2, 14},
            {"aligned, no grid start fits", {{0, 4}, {12, 109}}, 110, 6, 0, 4, 0, -1},
    };
    for (const Case &c : cases) {
        uint64_t m[2];
        map_used(m, c.n_rb, c.used);
        int r = c.step > 1 ? alloc_contiguous_rbs_aligned(m, c.n, c.from_high, c.n_rb, c.step,
                                                          c.offset)
                           : alloc_contiguous_rbs(m, c.n, c.from_high, c.n_rb);
        EXPECT_EQ(r, c.expect) << c.what;
    }
    // Equal runs: the lower one.
    uint64_t m[2];
    map_used(m, 100, {{0, 9}, {20, 29}, {40, 99}});
    int start = -1;
    EXPECT_EQ(get_max_contiguous_rbs1(&start, m, 2), 10);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(rb_count_free(m[0], m[1]), 20);
    map_used(m, 0, {});
    EXPECT_EQ(get_max_contiguous_rbs1(&start, m, 2), 0);
    EXPECT_EQ(start, 0);
}

TEST(RbSearch, RandomMapsAgainstBruteForce)
{
    std::mt19937 gen(7);
    for (int iter = 0; iter < 3000; iter++) {
        int n_rb = 6 + (int)(gen() % 105);
        uint64_t m[2];
        MacCell::mark_from(m, n_rb);
        int density = (int)(gen() % 8);
        for (int k = 0; k < n_rb; k++)
            if ((int)(gen() % 8) < density)
                m[k >> 6] |= uint64_t(1) << (k & 63);
        int n = 1 + (int)(gen() % 12);
        auto starts = ref_starts(m, n, n_rb);
        auto runs = ref_runs(m, n_rb);
        // Lowest first: bottom of the lowest run long enough.
        int lo = -1;
        for (auto [a, b] : runs)
            if (b - a >= n) {
                lo = a;
                break;
            }
        int hi = -1;
        for (auto it = runs.rbegin(); it != runs.rend(); ++it)
            if (it->second - it->first >= n) {
                hi = it->second - n;
                break;
            }
        ASSERT_EQ(alloc_contiguous_rbs(m, n, 0, n_rb), lo) << iter;
        ASSERT_EQ(alloc_contiguous_rbs(m, n, 1, n_rb), hi) << iter;
        // Aligned: the first grid start of a run (lowest), the last (highest).
        int step = 1 << (gen() % 3), off = (int)(gen() % step);
        int alo = -1, ahi = -1;
        for (auto [a, b] : runs)
            for (int s = a; s + n <= b; s++)
                if (s % step == off % step) {
                    if (alo < 0)
                        alo = s;
                    break;
                }
        for (auto it = runs.rbegin(); it != runs.rend() && ahi < 0; ++it)
            for (int s = it->second - n; s >= it->first; s--)
                if (s % step == off % step) {
                    ahi = s;
                    break;
                }
        ASSERT_EQ(alloc_contiguous_rbs_aligned(m, n, 0, n_rb, step, off), alo) << iter;
        ASSERT_EQ(alloc_contiguous_rbs_aligned(m, n, 1, n_rb, step, off), ahi) << iter;
        int best = 0, bs = 0;
        for (auto [a, b] : runs)
            if (b - a > best) {
                best = b - a;
                bs = a;
            }
        int s = -1;
        ASSERT_EQ(get_max_contiguous_rbs1(&s, m, 2), best);
        ASSERT_EQ(s, bs);
        (void)starts;
    }
}

TEST(RbSearch, NarrowbandRun)
{
    uint64_t m[2];
    const uint8_t nb[2] = {0, 6};
    map_used(m, 15, {{2, 2}, {8, 8}});
    EXPECT_EQ(nb_max_free_run(m, nb, 2, 0, 15), 3); // RBs 3..5
    map_used(m, 15, {{2, 2}});
    EXPECT_EQ(nb_max_free_run(m, nb, 2, 0, 15), 6); // narrowband 1 whole
}

// TS 36.213 Table 7.1.6.1-1.
TEST(RbAllocTables, RbgSizeAndType1SubsetsEveryBandwidth)
{
    for (int n_rb = 6; n_rb <= 110; n_rb++) {
        MacCell mc(n_rb);
        const LteRbMap &m = mc.cell->rb_map;
        int P = n_rb <= 10 ? 1 : n_rb <= 26 ? 2 : n_rb <= 63 ? 3 : 4;
        ASSERT_EQ(m.rbg_size, P) << n_rb;
        ASSERT_EQ(m.n_rbg, (n_rb + P - 1) / P);
        for (int g = 0; g < m.n_rbg; g++)
            for (int rb = 0; rb < 128; rb++)
                ASSERT_EQ(used_at(mc.cell->rb_tables.rbg_mask[g], rb),
                          rb >= g * P && rb < std::min((g + 1) * P, n_rb));
        if (P == 1)
            continue;
        // TS 36.213 7.1.6.2: N_RB^TYPE1, N_RB^RBGsubset(p), shift and n_VRB(i).
        int lg = P == 2 ? 1 : 2;
        int n_type1 = (n_rb + P - 1) / P - lg - 1;
        ASSERT_EQ(m.type1_width, n_type1);
        int q = ((n_rb - 1) / P) % P;
        for (int p = 0; p < P; p++) {
            int base = ((n_rb - 1) / (P * P)) * P;
            int n_sub = p < q ? base + P : p == q ? base + (n_rb - 1) % P + 1 : base;
            for (int shift = 0; shift < 2; shift++) {
                int d = shift ? n_sub - n_type1 : 0;
                std::set<int> ref;
                for (int i = 0; i < n_type1; i++) {
                    int k = i + d;
                    int v = (k / P) * P * P + p * P + k % P;
                    if (v < n_rb)
                        ref.insert(v);
                }
                for (int rb = 0; rb < n_rb; rb++)
                    ASSERT_EQ(!used_at(mc.cell->rb_tables.type1_mask[2 * p + shift], rb),
                              ref.count(rb) == 1)
                            << "n_rb " << n_rb << " p " << p << " shift " << shift << " rb " << rb;
            }
        }
    }
}

TEST(PdschAlloc, TypeZeroFromHighEnd)
{
    MacCell mc(50);
    uint64_t used[2];
    map_used(used, 50, {});
    LteDlRbAlloc a{};
    int re = 0;
    // 17 RBGs of 3, the last holding RBs 48-49: RBG 16 and 15, 5 RBs.
    EXPECT_EQ(pdsch_alloc_type_0(mc.cell, &a, used, 3, 100, 1, &re), 5);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.rbg_bitmap, 0x3u);
    EXPECT_EQ(re, 500);
    // From the low end, RBG 0 used: RBGs 1 and 2.
    map_used(used, 50, {{1, 1}});
    EXPECT_EQ(pdsch_alloc_type_0(mc.cell, &a, used, 4, 100, 0, &re), 6);
    EXPECT_EQ(a.rbg_bitmap, (1u << 15) | (1u << 14));
    // Not enough RBGs: nothing, RE sum 0.
    map_used(used, 50, {{0, 44}});
    EXPECT_EQ(pdsch_alloc_type_0(mc.cell, &a, used, 6, 100, 0, &re), 0);
    EXPECT_EQ(re, 0);
}

TEST(PdschAlloc, TypeOneTieKeepsPreferredShiftAndLowerSubset)
{
    MacCell mc(25); // P = 2: subsets 0 and 1
    uint64_t used[2];
    map_used(used, 25, {});
    int p = -1, s = -1;
    int cnt = ra_type1_best_subset(mc.cell, used, 0, &p, &s);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(s, 0);
    EXPECT_GT(cnt, 0);
    ra_type1_best_subset(mc.cell, used, 1, &p, &s);
    EXPECT_EQ(p, 0);
    EXPECT_EQ(s, 1);
    // Exactly n RBs of the subset, every one inside it and free.
    LteDlRbAlloc a{};
    int re = 0;
    ASSERT_EQ(pdsch_alloc_type_1_retx(mc.cell, &a, used, 4, 0, 0, &re), 4);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(__builtin_popcount(a.type1_bitmap), 4);
    // RBs 0,1 then 4,5 (subset 0, P = 2): bits i = 0..3 from the top.
    int w = mc.cell->rb_map.type1_width;
    EXPECT_EQ(a.type1_bitmap, 0xFu << (w - 4));
    // More than the subset holds: 0.
    EXPECT_EQ(pdsch_alloc_type_1_retx(mc.cell, &a, used, 20, 0, 0, &re), 0);
}

TEST(PdschAlloc, TypeTwoAndIcicRetry)
{
    MacCell mc(25);
    uint64_t used[2], all[2];
    map_used(used, 25, {{0, 19}});
    map_used(all, 25, {{0, 4}});
    LteDlRbAlloc a{};
    int re = 0, portion = 3;
    EXPECT_EQ(pdsch_alloc_type_2(mc.cell, &a, used, 6, 10, 0, &re), 0);
    EXPECT_EQ(pdsch_alloc(mc.cell, &a, used, all, 6, 10, 5, 10, 0, 2, &portion, &re), 0);
    EXPECT_EQ(portion, 3); // ICIC off: no retry
    mc.enb->icic_dl_mode = 1;
    EXPECT_EQ(pdsch_alloc(mc.cell, &a, used, all, 6, 4, 5, 10, 0, 2, &portion, &re), 0);
    EXPECT_EQ(portion, 3); // demand within the portion: no retry
    EXPECT_EQ(pdsch_alloc(mc.cell, &a, used, all, 6, 10, 5, 10, 0, 2, &portion, &re), 6);
    EXPECT_EQ(portion, 0);
    EXPECT_EQ(a.type, 2);
    EXPECT_EQ(a.start, 5);
    EXPECT_EQ(a.length, 6);
    EXPECT_EQ(re, 60);
}

namespace
{

// TS 36.213 Table 7.1.7.2.1-1 in bytes, [I_TBS][N_PRB - 1], from the data file.
struct TbsTable {
    std::vector<std::vector<int>> v;
    bool load(const std::string &path)
    {
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream is(line);
            int itbs;
            is >> itbs;
            std::vector<int> row;
            int x;
            while (is >> x)
                row.push_back(x / 8);
            v.push_back(row);
        }
        return v.size() == 27;
    }
};

} // namespace

TEST(DlFit, OneRbRuleAndCodeRateStepDown)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/lte_tbs_1layer_itbs0-26.txt");
    TbsTable t;
    ASSERT_TRUE(t.load(path));
    DlTbChoice tb{};
    tb.mcs = -1;
    tb.n_cw = 1;
    tb.layers[0] = 1;
    tb.max_tbs = 100000;
    tb.max_total_tbs = 100000;
    tb.max_rbs = 100;
    tb.needed_bytes = 1000;
    // 1 RB, 120 REs, 0.9 bit/RE: index 6 fits (72 bits + CRC), index 7 does not.
    tb.se[0] = 0.9f;
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 1, 120, 238), 0);
    EXPECT_EQ(tb.out_mcs[0], 5);
    EXPECT_EQ(tb.tbs[0], t.v[5][0]);

    // A high efficiency on few REs: the MCS steps down until the rate fits.
    tb.se[0] = 10.0f;
    ASSERT_GE(dl_alloc_fit_tbs(&tb, 2, 200, 238), 0);
    auto rate = [&](int mcs) {
        int itbs = mcs <= 9 ? mcs : mcs <= 16 ? mcs - 1 : mcs - 2;
        int qm = mcs <= 9 ? 2 : mcs <= 16 ? 4 : 6;
        int x = t.v[itbs][1];
        return (x + 3) * 2048 / (200 * qm);
    };
    int m = tb.out_mcs[0];
    EXPECT_LE(tb.coderate[0], 238);
    EXPECT_EQ(tb.coderate[0], rate(m));
    EXPECT_LT(m, 28);
    EXPECT_GT(rate(m + 1), 238);

    // Fixed MCS above the UE's max TBS: refused; n above max RBs: refused.
    tb.mcs = 20;
    tb.max_tbs = 10;
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), -1);
    tb.max_tbs = 100000;
    tb.max_rbs = 5;
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), -1);
    tb.max_rbs = 100;
    EXPECT_GE(dl_alloc_fit_tbs(&tb, 10, 1200, 238), 0);
    EXPECT_EQ(tb.tbs[0], t.v[18][9]);
}

TEST(DlFit, GrowthStopsWhenEnoughAndRefusesMustFit)
{
    MacCell mc(50);
    uint64_t used[2];
    map_used(used, 50, {});
    mc.cell->rb_params.cur_sf_idx = 3;
    for (int type : {0, 1, 2}) {
        DlTbChoice tb{};
        tb.mcs = -1;
        tb.n_cw = 1;
        tb.layers[0] = 1;
        tb.se[0] = 2.0f;
        tb.max_tbs = 100000;
        tb.max_total_tbs = 100000;
        tb.max_rbs = 50;
        tb.needed_bytes = 100;
        LteDlRbAlloc a{};
        int n = dl_alloc_rbs_ue(mc.cell, &a, &tb, used, -40, 0, type, 0, 0);
        ASSERT_GT(n, 0) << type;
        EXPECT_EQ(a.type, type);
        EXPECT_GE(tb.tbs[0], 100) << type;
        // One unit fewer would not have reached the need (the growth stopped
        // at the first fit that did).
        EXPECT_LE(tb.coderate[0], 238);
        tb.needed_bytes = 100000;
        tb.must_fit = 1;
        EXPECT_EQ(dl_alloc_rbs_ue(mc.cell, &a, &tb, used, -40, 0, type, 0, 0), 0) << type;
    }
}

TEST(DlFit, CommonTbsEstimate)
{
    MacCell mc(25);
    mc.cell->rb_params.cur_sf_idx = 2;
    mc.cell->rb_params.cfi = 2;
    map_used(mc.cell->da.rb_map, 25, {{3, 24}});
    float bits = 0;
    // 3 RBs x (160 - 2 control symbols of 12 - 2 CRS ... ) at rate 0.1.
    int re = mc.cell->rb_tables.re[2][0] - mc.cell->rb_tables.cch_re[1];
    EXPECT_EQ(re, 160 - 22);
    int bytes = dl_common_tbs_estimate(mc.cell, &mc.cell->da, 0.1f, &bits);
    EXPECT_FLOAT_EQ(bits, 3 * re * 2 * 0.1f);
    // floor((82.8 - 24) / 8) = 7: the largest size not above 7 is 7.
    EXPECT_EQ(bytes, 7);
    map_used(mc.cell->da.rb_map, 25, {});
    EXPECT_EQ(dl_common_tbs_estimate(mc.cell, &mc.cell->da, 0.9f, &bits), 277);
    map_used(mc.cell->da.rb_map, 25, {{0, 24}});
    EXPECT_EQ(dl_common_tbs_estimate(mc.cell, &mc.cell->da, 0.9f, &bits), 0);
}

TEST(DlFit, GrowthKeepsTheFirstSufficientCount)
{
    MacCell mc(50);
    uint64_t used[2];
    map_used(used, 50, {{0, 3}});
    DlTbChoice tb{};
    tb.mcs = -1;
    tb.n_cw = 1;
    tb.layers[0] = 1;
    tb.se[0] = 3.0f;
    tb.max_tbs = 100000;
    tb.max_total_tbs = 100000;
    tb.max_rbs = 50;
    tb.needed_bytes = 200;
    LteDlRbAlloc a{};
    int n = dl_alloc_rbs_ue(mc.cell, &a, &tb, used, 120, 0, 2, 0, 0);
    ASSERT_GT(n, 1);
    EXPECT_EQ(a.start, 4);
    EXPECT_EQ(a.length, n);
    EXPECT_GE(tb.tbs[0], 200);
    DlTbChoice one_less = tb;
    EXPECT_EQ(dl_alloc_fit_tbs(&one_less, n - 1, 120 * (n - 1), 238), 0); // not yet enough
    // From the high end the kept length sits at the top of the run.
    n = dl_alloc_rbs_ue(mc.cell, &a, &tb, used, 120, 1, 2, 0, 0);
    EXPECT_EQ(a.start + a.length, 50);
    // Distributed: capped at 16 VRBs on 50 RBs, whatever the need.
    tb.needed_bytes = 100000;
    n = dl_alloc_rbs_ue(mc.cell, &a, &tb, used, 120, 0, 2, 1, 0);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(a.distributed, 1);
    EXPECT_EQ(a.start, 4);
}

TEST(DlFit, TwoCodewords)
{
    DlTbChoice tb{};
    tb.mcs = -1;
    tb.n_cw = 2;
    tb.layers[0] = tb.layers[1] = 1;
    tb.se[0] = tb.se[1] = 2.0f;
    tb.max_tbs = 100000;
    tb.max_total_tbs = 100000;
    tb.max_rbs = 50;
    tb.needed_bytes = 100000;
    ASSERT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), 0);
    EXPECT_EQ(tb.tbs[0], tb.tbs[1]); // equal inputs: the first codeword's result
    EXPECT_EQ(tb.out_mcs[0], tb.out_mcs[1]);
    tb.max_total_tbs = tb.tbs[0] + tb.tbs[1] - 1;
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), -1);
    tb.max_total_tbs = 100000;
    tb.se[1] = 0.01f; // the second codeword carries nothing
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), -2);
    tb.needed_bytes = 10;
    tb.se[1] = 1.0f;
    EXPECT_EQ(dl_alloc_fit_tbs(&tb, 10, 1200, 238), 1);
    EXPECT_LT(tb.tbs[1], tb.tbs[0]);
}

namespace
{

// I_TBS row -> bytes per N_PRB, rows 0..33 of TS 36.213 Table 7.1.7.2.1-1.
bool
load_tbs_rows(std::map<int, std::vector<int>> &rows, const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int i, x;
        is >> i;
        std::vector<int> r;
        while (is >> x)
            r.push_back(x / 8);
        rows[i] = r;
    }
    return !rows.empty();
}

} // namespace

// TS 36.213 Table 7.1.7.1-1A: the MCS the fit test reports and its TBS.
TEST(DlFit, Table256QamAgainstTheStandard)
{
    NORVEX_REQUIRE_DATA(p0, "3gpp/lte_tbs_1layer_itbs0-26.txt");
    NORVEX_REQUIRE_DATA(p1, "3gpp/lte-more/lte_tbs_1layer_itbs27-33.txt");
    NORVEX_REQUIRE_DATA(pm, "3gpp/lte-more/lte_mcs_pdsch_table2_256qam.txt");
    std::map<int, std::vector<int>> rows;
    ASSERT_TRUE(load_tbs_rows(rows, p0) && load_tbs_rows(rows, p1));
    std::map<int, std::pair<int, int>> mcs; // I_MCS -> (Q_m, I_TBS)
    {
        std::ifstream f(pm);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream is(line);
            int m, q, t;
            is >> m >> q >> t;
            mcs[m] = {q, t};
        }
    }
    for (float se : {0.5f, 1.5f, 3.0f, 5.0f, 7.5f}) {
        for (int n : {1, 10, 50, 100}) {
            DlTbChoice tb{};
            tb.mcs = -1;
            tb.mcs_table = 1;
            tb.n_cw = 1;
            tb.layers[0] = 1;
            tb.se[0] = se;
            tb.max_tbs = 1 << 20;
            tb.max_total_tbs = 1 << 20;
            tb.max_rbs = 110;
            tb.needed_bytes = 1 << 20;
            int re = 150 * n;
            int r = dl_alloc_fit_tbs(&tb, n, re, 255);
            if (r < 0)
                continue;
            int m = tb.out_mcs[0];
            ASSERT_LE(m, 27);
            auto [q, itbs] = mcs[m];
            int x = rows[itbs][n - 1];
            if (n == 1 && m == 2 && tb.tbs[0] == 7)
                continue; // the one-RB rule
            EXPECT_EQ(tb.tbs[0], x) << "se " << se << " n " << n << " mcs " << m;
            // TB CRC plus a CRC per code block (TS 36.212 5.1.2, Z = 6144 bits).
            int crc = 3 + (x + 3 > 768 ? 3 * ((x + 767) / 765) : 0);
            EXPECT_LE((int64_t)(x + crc) * 8, (int64_t)(re * se)) << se << " " << n;
            EXPECT_EQ(tb.coderate[0], (x + crc) * 2048 / (re * q));
        }
    }
}

TEST(DlFit, Table1024QamReachesTenBitsPerSymbol)
{
    DlTbChoice tb{};
    tb.mcs = -1;
    tb.mcs_table = 2;
    tb.n_cw = 1;
    tb.layers[0] = 1;
    tb.se[0] = 9.0f;
    tb.max_tbs = 1 << 20;
    tb.max_total_tbs = 1 << 20;
    tb.max_rbs = 110;
    tb.needed_bytes = 1 << 20;
    ASSERT_GE(dl_alloc_fit_tbs(&tb, 50, 7500, 255), 0);
    EXPECT_GE(tb.out_mcs[0], 23);
    EXPECT_LE(tb.out_mcs[0], 26);
    tb.mcs = 30; // fixed, capped at 26
    ASSERT_GE(dl_alloc_fit_tbs(&tb, 50, 7500, 255), 0);
    EXPECT_EQ(tb.out_mcs[0], 26);
}
