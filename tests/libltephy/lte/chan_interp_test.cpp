// Channel-estimate interpolation: vector forms against the scalar
// definitions, the edge rules, and the decimated weights measured on a
// frequency-selective channel.
#include "libltephy/chan_interp.h"

#include "kernels_ref.h"

#include <complex>
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <stdio.h>
#include <vector>

namespace
{

std::vector<CFloat>
random_pilots(int n, int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<CFloat> p(n);
    for (auto &x : p)
        x = {u(rng), u(rng)};
    return p;
}

TEST(ChanInterp, FullGridEqualsScalarDefinition)
{
    auto pil = random_pilots(80, 1);
    for (int w = 1; w <= 6; w++)
        for (int n : {1, 2, 3, 7, 12})
            for (int first = 0; first <= w; first++)
                for (int hl = 0; hl < 2; hl++)
                    for (int hr = 0; hr < 2; hr++)
                        for (int extra = 0; extra < w; extra++)
                            for (int off : {0, 1}) {
                                const int total = first + (n - 1) * w + (hr ? 2 * w : extra + 1);
                                if (!hr && extra >= w)
                                    continue;
                                std::vector<CFloat> a(total + 2, {9, 9}), b(total + 2, {9, 9});
                                const CFloat *p = pil.data() + 2 + off;
                                chan_freq_interp(a.data() + off, p, first, w, n, total - off, hl,
                                                 hr);
                                chan_freq_interp_ref(b.data() + off, p, first, w, n, total - off,
                                                     hl, hr);
                                ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(CFloat) * a.size()))
                                        << w << " " << n << " " << first;
                            }
}

TEST(ChanInterp, EdgeRules)
{
    const CFloat pil[6] = {{-5, 5}, {1, 2}, {3, 4}, {5, 0}, {7, -2}, {100, 100}};
    const CFloat *p = pil + 1; // p[-1] and p[4] exist
    CFloat d[20];
    // first 0, holds: output 0 is P[0] exactly; nothing outside the pilots read.
    chan_est_interp_fwd(d, p, 0, 4, 4, 16);
    EXPECT_EQ(d[0].re, 1);
    EXPECT_EQ(d[0].im, 2);
    EXPECT_EQ(d[2].re, 1 + (3 - 1) * 0.5f);
    for (int i = 12; i < 16; i++)
        EXPECT_EQ(d[i].re, 7);
    // n = 1 with holds: everything P[0].
    chan_freq_interp(d, p, 3, 6, 1, 9, 1, 1);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(d[i].re, 1);
    // pos equal to total: intervals written, nothing else.
    for (auto &x : d)
        x = {-1, -1};
    chan_freq_interp(d, p, 0, 4, 3, 8, 1, 1);
    EXPECT_EQ(d[7].re, 3 + (5 - 3) * 0.75f);
    EXPECT_EQ(d[8].re, -1);
    // hold_right 0, two positions after the last pilot, w 4.
    chan_freq_interp(d, p, 0, 4, 4, 15, 1, 0);
    EXPECT_EQ(d[12].re, 7);
    EXPECT_FLOAT_EQ(d[13].re, 7 + (100 - 7) * 0.25f);
    EXPECT_FLOAT_EQ(d[14].re, 7 + (100 - 7) * 0.5f);
    // hold_left 0: the line from P[-1].
    chan_freq_interp(d, p, 2, 4, 2, 7, 0, 1);
    EXPECT_FLOAT_EQ(d[0].re, -5 + (1 + 5) * 0.5f);
    EXPECT_FLOAT_EQ(d[1].re, -5 + (1 + 5) * 0.75f);
}

struct DecimCase {
    int dx, decim;
};

class ChanInterpDecim : public ::testing::TestWithParam<DecimCase>
{
};

TEST_P(ChanInterpDecim, EqualsScalarDefinition)
{
    const int dx = GetParam().dx, dec = GetParam().decim;
    auto pil = random_pilots(80, dx * 10 + dec);
    for (int n : {1, 2, 3, 4, 5, 8, 13})
        for (int first = 0; first <= dx; first++)
            for (int hl = 0; hl < 2; hl++)
                for (int hr = 0; hr < 2; hr++)
                    for (int off : {0, 1}) {
                        const int n_left = (first + dec - 1) / dec;
                        const int total = n_left + (n - 1) * dx / dec + 2;
                        std::vector<CFloat> a(total + 2, {9, 9}), b(total + 2, {9, 9});
                        const CFloat *p = pil.data() + 2 + off;
                        chan_freq_interp_edge_decim(a.data() + off, p, first, dx, n, total, hl, hr,
                                                    dec);
                        chan_freq_interp_edge_decim_ref(b.data() + off, p, first, dx, n, total, hl,
                                                        hr, dec);
                        ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(CFloat) * a.size()))
                                << dx << " " << dec << " " << n << " " << first;
                    }
}

INSTANTIATE_TEST_SUITE_P(Spacings, ChanInterpDecim,
                         ::testing::Values(DecimCase{4, 2}, DecimCase{6, 2}, DecimCase{6, 3},
                                           DecimCase{6, 6}, DecimCase{2, 2}, DecimCase{4, 4},
                                           DecimCase{4, 1}, DecimCase{6, 1}));

TEST(ChanInterpDecimal, FactorOneIsFullGridAndFixedWeights)
{
    auto pil = random_pilots(12, 5);
    const CFloat *p = pil.data() + 1;
    CFloat a[40], b[40];
    chan_freq_interp_edge_decim(a, p, 2, 4, 8, 33, 0, 0, 1);
    chan_freq_interp(b, p, 2, 4, 8, 33, 0, 0);
    EXPECT_EQ(0, memcmp(a, b, sizeof(CFloat) * 33));
    // dx 6, decim 2: weights 1/6, 1/2, 5/6 (first even), 1/4, 7/12, 11/12 (odd).
    const CFloat q[3] = {{0, 0}, {12, -12}, {0, 0}};
    chan_freq_interp_edge_decim(a, q, 0, 6, 2, 3, 1, 1, 2);
    EXPECT_FLOAT_EQ(a[0].re, 12.0f / 6);
    EXPECT_FLOAT_EQ(a[1].re, 12.0f / 2);
    EXPECT_FLOAT_EQ(a[2].re, 12.0f * 5 / 6);
    chan_freq_interp_edge_decim(a, q, 1, 6, 2, 4, 1, 1, 2);
    EXPECT_FLOAT_EQ(a[1].re, 12.0f / 4);
    EXPECT_FLOAT_EQ(a[2].re, 12.0f * 7 / 12);
    EXPECT_FLOAT_EQ(a[3].re, 12.0f * 11 / 12);
    EXPECT_DEATH(chan_freq_interp_edge_decim(a, q, 0, 4, 2, 4, 1, 1, 3),
                 "\\(dx % decim_fact\\) == 0");
}

// The decimated grid for dx = 6, decim_fact = 2, even first pilot: the fixed
// weights (1/6, 1/2, 5/6) against the general rule (1/12, 5/12, 3/4), as the
// error of each output to the mean of the true channel over its two
// subcarriers, on random multipath channels.
TEST(ChanInterpDecimal, FixedWeightsVersusGeneralRuleOnSelectiveChannel)
{
    std::mt19937 rng(44);
    std::normal_distribution<double> g(0, 1);
    const int nsc = 600, first = 0, dx = 6;
    const int n = (nsc - 1 - first) / dx + 1;
    for (double delay_spread_ns : {300.0, 1000.0}) {
        double e_fixed = 0, e_rule = 0, p_ref = 0, e_fixed_odd = 0, e_rule_odd = 0;
        for (int trial = 0; trial < 20; trial++) {
            // Exponential power-delay profile, 12 taps, 15 kHz subcarriers.
            std::vector<std::complex<double>> h(nsc);
            for (int t = 0; t < 12; t++) {
                double tau = delay_spread_ns * 1e-9 * t / 3.0;
                std::complex<double> a(g(rng), g(rng));
                a *= sqrt(exp(-t / 3.0) / 2);
                for (int k = 0; k < nsc; k++)
                    h[k] += a * std::polar(1.0, -2 * M_PI * 15e3 * k * tau);
            }
            std::vector<CFloat> pil(n);
            for (int k = 0; k < n; k++)
                pil[k] = {(float)h[first + k * dx].real(), (float)h[first + k * dx].imag()};
            const int total = (nsc - first) / 2 - 3;
            std::vector<CFloat> out(total);
            chan_freq_interp_edge_decim(out.data(), pil.data(), first, dx, n, total, 1, 1, 2);
            const double rule[3] = {1.0 / 12, 5.0 / 12, 3.0 / 4};
            for (int k = 0; k + 1 < n && 3 * k + 2 < total; k++)
                for (int j = 0; j < 3; j++) {
                    int o = 3 * k + j;
                    auto truth = (h[2 * o] + h[2 * o + 1]) / 2.0;
                    std::complex<double> p0(pil[k].re, pil[k].im), p1(pil[k + 1].re, pil[k + 1].im);
                    auto r = p0 + (p1 - p0) * rule[j];
                    e_fixed += std::norm(std::complex<double>(out[o].re, out[o].im) - truth);
                    e_rule += std::norm(r - truth);
                    p_ref += std::norm(truth);
                    // Against the group's second subcarrier alone, for comparison.
                    e_fixed_odd +=
                            std::norm(std::complex<double>(out[o].re, out[o].im) - h[2 * o + 1]);
                    e_rule_odd += std::norm(r - h[2 * o + 1]);
                }
        }
        const double nmse_fixed = 10 * log10(e_fixed / p_ref),
                     nmse_rule = 10 * log10(e_rule / p_ref);
        printf("decimated dx=6 first even, delay spread %.0f ns: NMSE fixed weights %.2f dB, "
               "general rule %.2f dB\n",
               delay_spread_ns, nmse_fixed, nmse_rule);
        printf("  against the second subcarrier of each pair: fixed %.2f dB, rule %.2f dB\n",
               10 * log10(e_fixed_odd / p_ref), 10 * log10(e_rule_odd / p_ref));
        RecordProperty(("nmse_fixed_db_" + std::to_string((int)delay_spread_ns)).c_str(),
                       std::to_string(nmse_fixed));
        RecordProperty(("nmse_rule_db_" + std::to_string((int)delay_spread_ns)).c_str(),
                       std::to_string(nmse_rule));
        // Both are interpolations of the same pilots: bounded error, and the
        // rule that aims at the group centre is not worse.
        EXPECT_LT(nmse_fixed, -10);
        EXPECT_LE(nmse_rule, nmse_fixed + 0.01);
    }
}

} // namespace
