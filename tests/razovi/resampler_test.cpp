// Polyphase resampler: every kernel (scalar, fixed-ratio, any-ratio,
// two-channel) against a direct double-precision evaluation of the
// resampler formula, for random prototypes and random input splits; skips;
// creation rules.
#include "razovi/resampler.h"

#include "resamp/resampler_int.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

struct Del {
    void operator()(Resampler *r) const
    {
        resampler_end(r);
    }
};
using RPtr = std::unique_ptr<Resampler, Del>;

cvec
random_vec(int n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    cvec v(n);
    for (auto &x : v)
        x = CFloat{u(g), u(g)};
    return v;
}

std::vector<float>
random_proto(int n, unsigned seed)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> p(n);
    for (auto &x : p)
        x = u(g);
    return p;
}

// y[k] = sum_r x[floor(k M / L) + r] proto[(L - 1 - (k M mod L)) + r L]
CFloat
formula(const cvec &x, const std::vector<float> &proto, int T, int M, int L, int64_t k)
{
    int64_t w = k * M / L, F = k * M % L;
    double re = 0, im = 0;
    for (int r = 0; r < T; r++) {
        double c = proto[(L - 1 - F) + (int64_t)r * L];
        re += x[w + r].re * c;
        im += x[w + r].im * c;
    }
    return CFloat{(float)re, (float)im};
}

// Feeds x to every channel in pieces of the given sizes; returns channel
// outputs (all channels must agree) and checks the channels agree.
cvec
run_pieces(Resampler *r, const cvec &x, const std::vector<int> &pieces, int channels)
{
    std::vector<cvec> out(channels);
    int off = 0;
    for (int p : pieces) {
        std::vector<cvec> buf(channels, cvec((size_t)p * r->up / r->down + 4 * r->up + 200));
        std::vector<CFloat *> op(channels);
        std::vector<const CFloat *> ip(channels, x.data());
        for (int c = 0; c < channels; c++)
            op[c] = buf[c].data();
        int k = resampler_process(r, op.data(), ip.data(), off, p);
        EXPECT_LE(k, p * r->up / r->down + 64);
        for (int c = 0; c < channels; c++)
            out[c].insert(out[c].end(), buf[c].begin(), buf[c].begin() + k);
        off += p;
    }
    for (int c = 1; c < channels; c++)
        EXPECT_EQ(std::memcmp(out[c].data(), out[0].data(), out[0].size() * sizeof(CFloat)), 0);
    return out[0];
}

std::vector<int>
random_split(int total, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<int> v;
    int choices[] = {1, 2, 3, 7, 16, 100, 1000, 1500};
    while (total > 0) {
        int p = choices[g() % 8];
        p = std::min(p, total);
        v.push_back(p);
        total -= p;
    }
    return v;
}

struct Case {
    int M, L, T, channels, flags;
};

std::string
case_name(const ::testing::TestParamInfo<Case> &i)
{
    const Case &c = i.param;
    char buf[64];
    snprintf(buf, sizeof buf, "M%d_L%d_T%d_ch%d_f%d", c.M, c.L, c.T, c.channels, c.flags);
    return buf;
}

class ResamplerFormulaTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(ResamplerFormulaTest, MatchesFormulaForAnySplit)
{
    const Case &c = GetParam();
    std::vector<float> proto = random_proto(c.T * c.L, 31u * c.M + c.L + c.T);
    RPtr r(resampler_new(proto.data(), c.T, c.M, c.L, c.flags, c.channels));
    ASSERT_TRUE(r);
    const int n_in = 3000;
    cvec x = random_vec(n_in, 5u + c.M * 7 + c.L);
    cvec whole = run_pieces(r.get(), x, {n_in}, c.channels);

    // The formula counts the leading zeros of a zero history as input.
    int z = (c.flags & RESAMPLER_ZERO_HISTORY) ? c.T + 1 : 0;
    cvec xz(z, CFloat{0, 0});
    xz.insert(xz.end(), x.begin(), x.end());
    // Nearly every complete window gives an output (less one batch or cycle).
    int64_t complete = ((int64_t)(n_in + z - c.T) * c.L) / c.M;
    EXPECT_GE((int64_t)whole.size(), complete - 2 * c.L - 64);
    double tol = 0;
    for (float v : proto)
        tol += std::fabs(v);
    tol *= 4e-7 * std::sqrt(2.0);
    for (size_t k = 0; k < whole.size(); k++) {
        CFloat want = formula(xz, proto, c.T, c.M, c.L, (int64_t)k);
        ASSERT_NEAR(whole[k].re, want.re, tol) << "k " << k;
        ASSERT_NEAR(whole[k].im, want.im, tol) << "k " << k;
    }

    // Any split gives the same samples in the same order.
    for (unsigned seed : {1u, 2u}) {
        RPtr r2(resampler_new(proto.data(), c.T, c.M, c.L, c.flags, c.channels));
        cvec split = run_pieces(r2.get(), x, random_split(n_in, seed), c.channels);
        ASSERT_EQ(split.size(), whole.size());
        EXPECT_EQ(std::memcmp(split.data(), whole.data(), whole.size() * sizeof(CFloat)), 0);
    }
}

std::vector<Case>
formula_cases()
{
    std::vector<Case> v;
    const int ratios[][2] = {{1, 1},   {1, 2}, {1, 4}, {2, 1}, {5, 6},   {3, 2}, {3, 4},
                             {15, 14}, {7, 6}, {4, 3}, {3, 5}, {25, 16}, {1, 3}};
    for (auto &rt : ratios) {
        for (int T : {8, 10, 16, 24, 32}) {
            v.push_back({rt[0], rt[1], T, 1, 0});
            v.push_back({rt[0], rt[1], T, 1, RESAMPLER_FORCE_SCALAR});
        }
        v.push_back({rt[0], rt[1], 10, 2, 0});
        v.push_back({rt[0], rt[1], 16, 3, RESAMPLER_ZERO_HISTORY});
        v.push_back({rt[0], rt[1], 12, 1, 0}); // no unrolled kernel for 12 taps
    }
    // Scalar only: 2L < M, and L >= 50 (one pair per batch).
    v.push_back({3, 1, 16, 1, 0});
    v.push_back({8, 3, 10, 2, 0});
    v.push_back({1, 64, 8, 1, RESAMPLER_ZERO_HISTORY});
    v.push_back({101, 50, 8, 1, 0});
    v.push_back({640, 768, 10, 2, 0});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, ResamplerFormulaTest, ::testing::ValuesIn(formula_cases()),
                         case_name);

// After a skip the outputs continue the formula over the stream in which the
// held and skipped samples are zeros: also when the skip stops inside a cycle
// of a fixed-ratio kernel.
class ResamplerSkipTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(ResamplerSkipTest, ContinuesThePhaseSequence)
{
    const Case &c = GetParam();
    std::vector<float> proto = random_proto(c.T * c.L, 3u + c.L);
    for (int skip_n : {0, 1, 5, 13, 37, 400}) {
        RPtr r(resampler_new(proto.data(), c.T, c.M, c.L, c.flags, 1));
        ASSERT_TRUE(r);
        const int A = 517, B = 900;
        cvec a = random_vec(A, 11), b = random_vec(B, 12);
        cvec out1 = run_pieces(r.get(), a, {A}, 1);
        int held = r->held;
        int skipped = resampler_out_count(r.get(), skip_n);
        EXPECT_LT(r->held, RESAMPLER_HISTORY_LEN);
        cvec out2 = run_pieces(r.get(), b, {B}, 1);
        cvec xs(a.begin(), a.end() - held);
        xs.insert(xs.end(), held + skip_n, CFloat{0, 0});
        xs.insert(xs.end(), b.begin(), b.end());
        double tol = 0;
        for (float v : proto)
            tol += std::fabs(v);
        tol *= 1e-6;
        for (size_t k = 0; k < out2.size(); k++) {
            CFloat want = formula(xs, proto, c.T, c.M, c.L, (int64_t)(out1.size() + skipped + k));
            ASSERT_NEAR(out2[k].re, want.re, tol) << "skip " << skip_n << " k " << k;
            ASSERT_NEAR(out2[k].im, want.im, tol) << "skip " << skip_n << " k " << k;
        }
        EXPECT_GT(out2.size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ResamplerSkipTest,
                         ::testing::Values(Case{3, 4, 10, 1, 0}, Case{5, 6, 16, 1, 0},
                                           Case{15, 14, 8, 1, 0}, Case{4, 3, 10, 1, 0},
                                           Case{3, 4, 10, 1, RESAMPLER_FORCE_SCALAR},
                                           Case{2, 1, 16, 1, 0}, Case{3, 1, 16, 1, 0}),
                         case_name);

TEST(Resampler, CreationRules)
{
    std::vector<float> p(2048 * 4, 0.01f);
    EXPECT_EQ(resampler_new(p.data(), 8, 1, 1, 0, 0), nullptr);
    EXPECT_EQ(resampler_new(p.data(), 0, 1, 1, 0, 1), nullptr);
    EXPECT_EQ(resampler_new(p.data(), 8, 0, 1, 0, 1), nullptr);
    EXPECT_EQ(resampler_new(p.data(), 8, 1, 0, 0, 1), nullptr);
    // A batch needing more than the history could never run.
    RPtr ok(resampler_new(p.data(), 1023, 1, 1, RESAMPLER_FORCE_SCALAR, 1));
    EXPECT_TRUE(ok);
    EXPECT_EQ(resampler_new(p.data(), 1024, 1, 1, RESAMPLER_FORCE_SCALAR, 1), nullptr);
    EXPECT_EQ(resampler_new(p.data(), 2048, 1, 4, 0, 1), nullptr);
    EXPECT_EQ(resampler_init(3, 10, 3, 4, 0, 1, 0.4f, 0.0f, 5.0f, 1.0f), nullptr);

    // Kernel selection.
    RPtr fixed2(resampler_new(p.data(), 10, 3, 4, 0, 2));
    EXPECT_NE(fixed2->group_adv, nullptr);
    EXPECT_EQ(fixed2->kernel2, nullptr);
    RPtr any2(resampler_new(p.data(), 10, 4, 3, 0, 2));
    EXPECT_NE(any2->kernel2, nullptr);
    RPtr any1(resampler_new(p.data(), 10, 4, 3, 0, 1));
    EXPECT_EQ(any1->kernel2, nullptr);
    RPtr low(resampler_new(p.data(), 16, 3, 1, 0, 1)); // 2L < M
    EXPECT_EQ(low->group_adv, nullptr);
    EXPECT_EQ(low->batch_req, 19);
    RPtr forced(resampler_new(p.data(), 10, 3, 4, RESAMPLER_FORCE_SCALAR, 1));
    EXPECT_EQ(forced->group_adv, nullptr);
}

TEST(Resampler, OutputTiming)
{
    std::vector<float> proto = random_proto(8 * 4, 1);
    // Interpolate by 4 with 8 taps: 4 outputs per input once 8 are held.
    RPtr up4(resampler_new(proto.data(), 8, 1, 4, 0, 1));
    cvec x = random_vec(40, 2), out(400);
    CFloat *op[1] = {out.data()};
    const CFloat *ip[1] = {x.data()};
    EXPECT_EQ(resampler_process(up4.get(), op, ip, 0, 7), 0);
    EXPECT_EQ(resampler_process(up4.get(), op, ip, 7, 1), 4);
    EXPECT_EQ(resampler_process(up4.get(), op, ip, 8, 1), 4);
    // Decimate by 2 with 16 taps: first pair at 18 held, 4 consumed per pair.
    std::vector<float> p16 = random_proto(16, 3);
    RPtr dn2(resampler_new(p16.data(), 16, 2, 1, 0, 1));
    EXPECT_EQ(resampler_process(dn2.get(), op, ip, 0, 17), 0);
    EXPECT_EQ(resampler_process(dn2.get(), op, ip, 17, 1), 2);
    EXPECT_EQ(dn2->held, 14);
    // M = L = 1, no zero history: pairs, the first once T + 1 have arrived.
    RPtr one(resampler_new(p16.data(), 16, 1, 1, RESAMPLER_FORCE_SCALAR, 1));
    EXPECT_EQ(resampler_process(one.get(), op, ip, 0, 16), 0);
    EXPECT_EQ(resampler_process(one.get(), op, ip, 16, 1), 2);
    // n = 0 changes nothing.
    int held = one->held;
    EXPECT_EQ(resampler_process(one.get(), op, ip, 0, 0), 0);
    EXPECT_EQ(resampler_process(one.get(), op, ip, 0, -3), 0);
    EXPECT_EQ(one->held, held);
    // A skip of nothing returns what the held samples allow and zeroes them.
    RPtr s(resampler_new(p16.data(), 16, 1, 1, RESAMPLER_FORCE_SCALAR, 1));
    EXPECT_EQ(resampler_process(s.get(), op, ip, 0, 10), 0);
    EXPECT_EQ(resampler_out_count(s.get(), 0), 0);
    EXPECT_EQ(s->held, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(s->history[0][i].re, 0.0f);
    EXPECT_EQ(resampler_out_count(s.get(), 20), 14);
}

TEST(Resampler, DesignedFilterPassesDcWithGain)
{
    for (int type : {RESAMPLER_FILTER_SINC, RESAMPLER_FILTER_RRC}) {
        RPtr r(resampler_init(type, 10, 3, 4, 0, 1, 0.4f, 0.25f, 5.48128f, 0.5f));
        ASSERT_TRUE(r);
        cvec x(2000, CFloat{1.0f, -1.0f}), out(3000);
        CFloat *op[1] = {out.data()};
        const CFloat *ip[1] = {x.data()};
        int k = resampler_process(r.get(), op, ip, 0, 2000);
        ASSERT_GT(k, 2000);
        for (int i = 0; i < k; i++) {
            EXPECT_NEAR(out[i].re, 0.5f, 0.01f) << i;
            EXPECT_NEAR(out[i].im, -0.5f, 0.01f) << i;
        }
    }
}

} // namespace
