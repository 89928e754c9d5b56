// Link-level BLER model: the table's structure, row selection against the
// segmentation rules of TS 38.212 5.2.2 (CRC length, code-block count)
// written out here, the Gaussian error probability against std::erfc, and
// the channel-estimate subsampling.
#include "libltephy/nr_bler_model.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace
{

TEST(NrBlerModel, TableGroupsAndClasses)
{
    const int first[6] = {0, 0, 9, 15, 24, 31}, last[6] = {0, 8, 14, 23, 30, 35};
    for (int mod = 1; mod <= 5; mod++)
        for (int r = first[mod]; r <= last[mod]; r++) {
            const NrBlerModelRow &row = nr_bler_model_table[r];
            EXPECT_EQ(row.qm, 2 * mod) << r;
            if (r > first[mod]) {
                EXPECT_GT(row.rate, nr_bler_model_table[r - 1].rate) << r;
            }
            for (int l = 0; l < 4; l++) {
                // 256QAM and 1024QAM rows hold class 3 only.
                const bool used = mod <= 3 || l == 3;
                EXPECT_EQ(row.mu[l] > 0, used) << r << "/" << l;
                EXPECT_EQ(row.sigma[l] > 0, used) << r << "/" << l;
            }
        }
    // Spot values of the calibration.
    EXPECT_FLOAT_EQ(nr_bler_model_table[6].mu[3], 0.8502f);
    EXPECT_FLOAT_EQ(nr_bler_model_table[23].sigma[1], 77.43f);
    EXPECT_FLOAT_EQ(nr_bler_model_table[35].beta, 539.4f);
}

// Row choice written out: bits B' and per-block K' from the CRC and
// segmentation rules, then the nearest rate of the group.
struct RowCase {
    int a, bg2, mod, tx, n_re;
    int row, l, c;
};

TEST(NrBlerModel, RowSelection)
{
    const RowCase cases[] = {
            // A = 478 bytes: CRC-16, B = 480 = one BG2 block; 479: CRC-24, two.
            {478, 1, 2, 0, 2000, -1, 2, 1},
            {479, 1, 2, 0, 2000, -1, 2, 2},
            // BG1 blocks hold 1056 bytes: 1053 + 3 -> one, 1054 -> two.
            {1053, 0, 3, 0, 5000, -1, 3, 1},
            {1054, 0, 3, 0, 5000, -1, 3, 2},
            // Classes of BG2 up to 64QAM: K' < 85 bits, < 201, else.
            {8, 1, 1, 0, 100, -1, 0, 1},
            {9, 1, 1, 0, 100, -1, 1, 1},
            {23, 1, 1, 0, 100, -1, 1, 1},
            {24, 1, 1, 0, 100, -1, 2, 1},
            {24, 1, 4, 0, 100, -1, 3, 1},
            {24, 1, 5, 0, 100, -1, 3, 1},
            {24, 0, 1, 0, 100, -1, 3, 1},
            // Rates: 816 bits / (2 x 1000) = 0.408 -> 0.4385; halved by a
            // second transmission -> 0.1885; a third and later divide by 3.
            {100, 1, 1, 0, 1000, 7, 2, 1},
            {100, 1, 1, 1, 1000, 5, 2, 1},
            {100, 1, 1, 5, 1000, 4, 2, 1},
            // 64QAM 0.65: 8 (3000 + 3 + 3 x 4) bits over 6 x 6171 REs.
            {3000, 0, 3, 0, 6171, 20, 3, 3},
            // pi/2-BPSK has no group: row 0.
            {10, 1, 0, 0, 100, 0, 1, 1},
    };
    for (const RowCase &t : cases) {
        int l = -1, c = -1;
        const int row = nr_bler_model_row(&l, &c, t.a, t.bg2, t.mod, t.tx, t.n_re);
        EXPECT_EQ(l, t.l) << "A=" << t.a;
        EXPECT_EQ(c, t.c) << "A=" << t.a;
        if (t.row >= 0) {
            EXPECT_EQ(row, t.row) << "A=" << t.a;
        }
        if (t.mod >= 1) {
            const int g0[6] = {0, 0, 9, 15, 24, 31}, g1[6] = {0, 8, 14, 23, 30, 35};
            EXPECT_GE(row, g0[t.mod]);
            EXPECT_LE(row, g1[t.mod]);
        }
    }
}

TEST(NrBlerModel, ProbabilityIsGaussian)
{
    for (int row : {3, 13, 20, 28, 34}) {
        const int l = 3;
        const NrBlerModelRow &r = nr_bler_model_table[row];
        EXPECT_NEAR(nr_bler_model(row, l, 1, r.mu[l]), 0.5, 1e-6);
        EXPECT_NEAR(nr_bler_model(row, l, 3, r.mu[l]), 1 - 0.125, 1e-6);
        EXPECT_LT(nr_bler_model(row, l, 1, r.mu[l] + 8 * r.sigma[l]), 1e-9);
        EXPECT_NEAR(nr_bler_model(row, l, 1, r.mu[l] - 8 * r.sigma[l]), 1.0, 1e-9);
        for (double z : {-1.3, 0.4, 2.0}) {
            const double x = r.mu[l] + z * r.sigma[l];
            const double p = 0.5 * std::erfc(z / std::sqrt(2.0));
            EXPECT_NEAR(nr_bler_model(row, l, 1, (float)x), p, 1e-4) << row;
            EXPECT_NEAR(nr_bler_model(row, l, 4, (float)x), 1 - std::pow(1 - p, 4), 1e-4) << row;
        }
    }
}

TEST(NrBlerModel, Subsample)
{
    struct Case {
        int m, n;
    };
    for (Case t : {Case{60, 5}, Case{30, 5}, Case{7, 3}, Case{3276, 273}, Case{10, 10}}) {
        const int count = 3, in_stride = t.m + 4, out_stride = t.n + 2;
        std::vector<CFloat> in((size_t)count * in_stride),
                out((size_t)count * out_stride, CFloat{-1, -1});
        for (size_t i = 0; i < in.size(); i++)
            in[i] = CFloat{(float)i, -(float)i};
        h_subsample(out.data(), out_stride, t.n, in.data(), in_stride, t.m, count);
        for (int v = 0; v < count; v++) {
            for (int k = 0; k < t.n; k++) {
                const int idx = (int)((int64_t)k * t.m / t.n);
                EXPECT_EQ(out[(size_t)(v * out_stride + k)].re,
                          in[(size_t)(v * in_stride + idx)].re)
                        << t.m << "->" << t.n << " k=" << k;
            }
            EXPECT_EQ(out[(size_t)(v * out_stride + t.n)].re, -1); // nothing past n
        }
    }
}

} // namespace
