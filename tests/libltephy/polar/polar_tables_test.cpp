// Polar start-up tables against the 3GPP tables, the mother-code length and
// the frozen sets of the NR channels.
#include "polar_test_util.h"
#include "test_util.h"

#include "libltephy/crc.h"
#include "libltephy/polar.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <numeric>
#include <set>
#include <sstream>

namespace
{

class PolarTables : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

std::vector<int>
load_column(const std::string &path)
{
    std::ifstream f(path);
    std::vector<int> v;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        int i, x;
        ss >> i >> x;
        v.push_back(x);
    }
    return v;
}

TEST_F(PolarTables, ReliabilitySequenceMatchesTable)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/nr_polar_reliability_q1024.txt");
    const std::vector<int> q = load_column(path);
    ASSERT_EQ(q.size(), 1024u);
    for (int n = 5; n <= 10; n++) {
        const uint16_t *t = polar_reliability_seq(n);
        ASSERT_NE(t, nullptr) << n;
        std::vector<int> want;
        for (int x : q)
            if (x < (1 << n))
                want.push_back(x);
        ASSERT_EQ(want.size(), (size_t)(1 << n));
        for (int i = 0; i < (1 << n); i++)
            ASSERT_EQ(t[i], want[i]) << "n=" << n << " i=" << i;
    }
    EXPECT_EQ(polar_reliability_seq(4), nullptr);
    EXPECT_EQ(polar_reliability_seq(11), nullptr);
}

TEST_F(PolarTables, InterleaverPatternsMatchTables)
{
    NORVEX_REQUIRE_DATA(il_path, "3gpp/nr_polar_input_interleaver_164.txt");
    NORVEX_REQUIRE_DATA(sb_path, "3gpp/nr_polar_subblock_interleaver_32.txt");
    const std::vector<int> il = load_column(il_path), sb = load_column(sb_path);
    ASSERT_EQ(il.size(), 164u);
    ASSERT_EQ(sb.size(), 32u);
    for (int i = 0; i < 164; i++)
        EXPECT_EQ(polar_il_pattern_max()[i], il[i]) << i;
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(polar_subblock_pattern()[i], sb[i]) << i;
    for (int b : {32, 48, 64, 96, 128}) {
        const uint8_t *r = polar_il_pattern_reduced(b);
        ASSERT_NE(r, nullptr) << b;
        std::vector<int> want;
        for (int x : il)
            if (x >= 164 - b)
                want.push_back(x - (164 - b));
        ASSERT_EQ(want.size(), (size_t)b);
        for (int i = 0; i < b; i++)
            EXPECT_EQ(r[i], want[i]) << "bucket " << b << " i=" << i;
    }
    EXPECT_EQ(polar_il_pattern_reduced(50), nullptr);
}

TEST_F(PolarTables, RowWeightsAndTriangularSizes)
{
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(polar_row_weight(i), __builtin_popcount(i));
    EXPECT_EQ(polar_tri_size(0), 1);
    EXPECT_EQ(polar_tri_size(1), 1);
    EXPECT_EQ(polar_tri_size(2), 2);
    EXPECT_EQ(polar_tri_size(8256), 128);
    EXPECT_EQ(polar_tri_size(8257), 129);
    for (int e = 1; e <= 9000; e++) {
        const int t = polar_tri_size(e);
        ASSERT_GE(t * (t + 1) / 2, e) << e;
        ASSERT_LT((t - 1) * t / 2, e) << e;
    }
}

struct NCase {
    int k, e, n_max, n;
};

class PolarGetN : public ::testing::TestWithParam<NCase>
{
};

TEST_P(PolarGetN, MotherCodeExponent)
{
    const NCase c = GetParam();
    EXPECT_EQ(polar_get_n(c.k, c.e, c.n_max), c.n);
}

INSTANTIATE_TEST_SUITE_P(Cases, PolarGetN,
                         ::testing::Values(NCase{56, 864, 9, 9},  // PBCH
                                           NCase{36, 108, 9, 7},  // DCI AL1
                                           NCase{20, 130, 10, 7}, // the c - 1 rule
                                           NCase{1, 100, 10, 5},  // K = 1: n_min
                                           NCase{18, 40, 10, 6},  // UCI shortening
                                           NCase{88, 1728, 9, 9}, // AL16: n_max
                                           NCase{400, 3000, 10, 10}, NCase{164, 1, 9, 5}, // E = 1
                                           NCase{81, 144, 10, 8},   // 8E = 9*128 but 16K = 9E
                                           NCase{80, 144, 10, 7})); // 16K < 9E

// Positions that rate matching pre-freezes, from the definition.
std::set<int>
prefrozen(int n, int k, int e)
{
    const int len = 1 << n, blk = len / 32;
    const uint8_t *p = polar_subblock_pattern();
    std::set<int> f;
    if (e >= len)
        return f;
    if (16 * k > 7 * e) {
        for (int m = e; m < len; m++)
            f.insert(p[m / blk] * blk + m % blk);
    } else {
        for (int m = 0; m < len - e; m++)
            f.insert(p[m / blk] * blk + m % blk);
        const int t = 4 * e >= 3 * len ? (3 * len - 2 * e + 3) / 4 : (9 * len - 4 * e + 15) / 16;
        for (int i = 0; i < t; i++)
            f.insert(i);
    }
    return f;
}

class PolarSelect : public ::testing::TestWithParam<polar_test::Params>
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
        polar_init();
    }
};

// The information set is the K + n_pc most reliable positions outside the
// pre-frozen ones; the parity checks sit where the construction puts them.
TEST_P(PolarSelect, FrozenSetOfChannel)
{
    const polar_test::Params p = GetParam();
    const int n = polar_get_n(p.k, p.e, p.n_max), len = 1 << n;
    std::vector<uint8_t> sel(len), mark(len);
    int32_t pc[3] = {-1, -1, -1};
    build_select_table(sel.data(), pc, mark.data(), n, p.k, p.n_pc, p.n_pc_wm, p.e);

    const std::set<int> pf = prefrozen(n, p.k, p.e);
    const uint16_t *q = polar_reliability_seq(n);
    std::vector<int> accepted;
    for (int i = len - 1; i >= 0 && (int)accepted.size() < p.k + p.n_pc; i--)
        if (!pf.count(q[i]))
            accepted.push_back(q[i]);
    for (int i = 0; i < len; i++) {
        const bool in = std::find(accepted.begin(), accepted.end(), i) != accepted.end();
        ASSERT_EQ(sel[i], in ? 0xff : 0) << i;
        ASSERT_EQ(mark[i] == 0, pf.count(i) == 1) << i;
    }
    if (p.n_pc > 0) {
        std::vector<int> want(accepted.begin() + p.k + p.n_pc_wm, accepted.end());
        if (p.n_pc_wm) {
            int w = 10;
            for (int i = 0; i < p.k; i++)
                w = std::min(w, __builtin_popcount(accepted[i]));
            for (int i = 0; i < p.k; i++)
                if (__builtin_popcount(accepted[i]) == w) {
                    want.push_back(accepted[i]);
                    break;
                }
        }
        std::sort(want.begin(), want.end());
        ASSERT_EQ((int)want.size(), p.n_pc);
        for (int i = 0; i < p.n_pc; i++)
            EXPECT_EQ(pc[i], want[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Channels, PolarSelect, ::testing::ValuesIn(polar_test::channel_params()),
                         [](const auto &tp_info) { return std::string(tp_info.param.name); });

TEST_F(PolarTables, PuncturingAndShorteningEdgeCases)
{
    // K = 36, E = 108: N = 128, puncturing; J(0..19) and 0..41 are frozen.
    std::vector<uint8_t> sel(128), mark(128);
    int32_t pc[3];
    build_select_table(sel.data(), pc, mark.data(), 7, 36, 0, 0, 108);
    const uint8_t *p = polar_subblock_pattern();
    int frozen = 0;
    for (int i = 0; i < 128; i++)
        frozen += mark[i] == 0;
    std::set<int> want;
    for (int m = 0; m < 20; m++)
        want.insert(p[m / 4] * 4 + m % 4);
    for (int i = 0; i < 42; i++)
        want.insert(i);
    EXPECT_EQ(frozen, (int)want.size());
    for (int i : want)
        EXPECT_EQ(mark[i], 0) << i;
    EXPECT_EQ(std::count(sel.begin(), sel.end(), 0xff), 36);

    // K = 18, E = 40, n_max = 10: N = 64, shortening of J(40..63).
    sel.assign(64, 0);
    mark.assign(64, 0);
    build_select_table(sel.data(), pc, mark.data(), 6, 18, 0, 0, 40);
    for (int m = 0; m < 64; m++)
        EXPECT_EQ(mark[p[m / 2] * 2 + m % 2], m < 40 ? 1 : 0) << m;

    // E = N: nothing pre-frozen.
    build_select_table(sel.data(), pc, mark.data(), 6, 18, 0, 0, 64);
    EXPECT_EQ(std::count(mark.begin(), mark.end(), 1), 64);
}

using PolarTablesDeathTest = PolarTables;

TEST_F(PolarTablesDeathTest, RejectsImpossibleSizes)
{
    std::vector<uint8_t> sel(64), mark(64);
    int32_t pc[3];
    // 50 bits cannot fit into the 40 positions left by shortening.
    EXPECT_DEATH(build_select_table(sel.data(), pc, mark.data(), 6, 50, 0, 0, 40), "accepted");
    EXPECT_DEATH(build_select_table(sel.data(), pc, mark.data(), 6, 18, 3, 2, 64), "n_pc_wm");
    std::vector<uint8_t> in(32), out(400);
    EXPECT_DEATH(polar_rate_matching_enc(out.data(), 400, in.data(), 165, 9, 1, 0, 0, 0),
                 "K_IL_MAX");
}

} // namespace
