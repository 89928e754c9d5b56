// Mixed-radix FFT: plan structure, FFTW as reference for every length class,
// FFT properties, and the vector codelets against their scalar references.
#include "razovi/fft2.h"

#include "fft/fft2_codelets.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

struct PlanDel {
    void operator()(Fft2Plan *p) const
    {
        fft2_end(p);
    }
};
using PlanPtr = std::unique_ptr<Fft2Plan, PlanDel>;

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

// Double-precision FFTW transform (the reference); sign -1 forward.
std::vector<std::complex<double>>
fftw_ref(const cvec &x, bool inverse)
{
    int n = (int)x.size();
    fftw_complex *in = fftw_alloc_complex(n), *out = fftw_alloc_complex(n);
    fftw_plan pl =
            fftw_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
    for (int i = 0; i < n; i++) {
        in[i][0] = x[i].re;
        in[i][1] = x[i].im;
    }
    fftw_execute(pl);
    std::vector<std::complex<double>> y(n);
    for (int i = 0; i < n; i++)
        y[i] = {out[i][0], out[i][1]};
    fftw_destroy_plan(pl);
    fftw_free(in);
    fftw_free(out);
    return y;
}

// Single-precision FFTW transform: the error level a good float FFT reaches.
cvec
fftwf_run(const cvec &x, bool inverse)
{
    int n = (int)x.size();
    fftwf_complex *in = fftwf_alloc_complex(n), *out = fftwf_alloc_complex(n);
    fftwf_plan pl =
            fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_ESTIMATE);
    std::memcpy(in, x.data(), n * sizeof(CFloat));
    fftwf_execute(pl);
    cvec y(n);
    std::memcpy(y.data(), out, n * sizeof(CFloat));
    fftwf_destroy_plan(pl);
    fftwf_free(in);
    fftwf_free(out);
    return y;
}

// ||y - ref|| / ||ref||
double
rel_err(const cvec &y, const std::vector<std::complex<double>> &ref)
{
    double e = 0, s = 0;
    for (size_t i = 0; i < y.size(); i++) {
        std::complex<double> d = std::complex<double>(y[i].re, y[i].im) - ref[i];
        e += std::norm(d);
        s += std::norm(ref[i]);
    }
    return std::sqrt(e / (s > 0 ? s : 1));
}

// Bound on the relative error of a float FFT of length n.
double
err_bound(int n)
{
    return 3e-7 * (2.0 + std::log2((double)n));
}

bool
bits_equal(const cvec &a, const cvec &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(CFloat)) == 0;
}

// Every even 2^a 3^b 5^c 7^d up to max.
std::vector<int>
admissible_sizes(int max)
{
    std::vector<int> v;
    for (int n = 2; n <= max; n += 2) {
        int r = n;
        for (int p : {2, 3, 5, 7})
            while (r % p == 0)
                r /= p;
        if (r == 1)
            v.push_back(n);
    }
    return v;
}

std::vector<int>
stage_list(const Fft2Plan *p)
{
    return std::vector<int>(p->radix, p->radix + p->n_stages);
}

// ---------------------------------------------------------------------------
// Plan structure
// ---------------------------------------------------------------------------

struct FactorCase {
    int n;
    std::vector<int> inplace;
    /// the self-sorting stage list where it is not the in-place one reversed
    std::vector<int> self_sorting = {};
    /// the self-sorting stage lists where they end on a radix-16 stage:
    /// SSE4.1 build, AVX2 build (empty: the lists above)
    std::vector<int> sse4_1 = {};
    std::vector<int> avx2 = {};
};

class FftFactorTest : public ::testing::TestWithParam<FactorCase>
{
};

TEST_P(FftFactorTest, StageOrderAndNumbers)
{
    const FactorCase &c = GetParam();
    PlanPtr ip(fft2_init(c.n, 0));
    PlanPtr ss(fft2_init(c.n, FFT2_SELF_SORTING));
    ASSERT_TRUE(ip && ss);
    EXPECT_EQ(stage_list(ip.get()), c.inplace);
    std::vector<int> rev(c.inplace.rbegin(), c.inplace.rend());
    std::vector<int> want = c.self_sorting.empty() ? rev : c.self_sorting;
#ifdef __AVX2__
    const std::vector<int> &build_list = c.avx2;
#else
    const std::vector<int> &build_list = c.sse4_1;
#endif
    if (!build_list.empty())
        want = build_list;
    EXPECT_EQ(stage_list(ss.get()), want);
    for (const Fft2Plan *p : {ip.get(), ss.get()}) {
        int L = 1;
        for (int k = 0; k < p->n_stages; k++) {
            EXPECT_EQ(p->fft_per_block[k], L);
            EXPECT_EQ(p->nb_blocks[k], c.n / (L * p->radix[k]));
            EXPECT_EQ(p->stride[k], p->self_sorting ? c.n / p->radix[k] : 0);
            L *= p->radix[k];
        }
        EXPECT_EQ(p->twiddle_table, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
        Sizes, FftFactorTest,
        ::testing::Values(FactorCase{2, {2}}, FactorCase{4, {4}}, FactorCase{8, {8}},
                          FactorCase{6, {2, 3}}, FactorCase{12, {4, 3}}, FactorCase{30, {2, 3, 5}},
                          FactorCase{180, {4, 3, 3, 5}}, FactorCase{14, {2, 7}},
                          FactorCase{70, {2, 5, 7}}, FactorCase{210, {2, 3, 5, 7}},
                          FactorCase{64, {8, 8}}, FactorCase{96, {4, 8, 3}},
                          // The AVX2 build runs a radix-4 stage second among
                          // the powers of two from 2048 on.
                          FactorCase{2048, {4, 8, 8, 8}, {}, {8, 16, 16}, {8, 4, 8, 8}},
                          FactorCase{4096, {8, 8, 8, 8}},
                          FactorCase{8192, {2, 8, 8, 8, 8}, {8, 8, 8, 4, 4}},
                          // From 2048 on, self-sorting plans take two radix-4
                          // stages for a radix-2 and a radix-8 one; from 128
                          // on, a radix-16 stage runs first (see
                          // FFT2_RADIX16_POW2_MAX, FFT2_RADIX16_ANY_REST and
                          // FFT2_RADIX16_N_LIMIT).
                          FactorCase{128, {2, 8, 8}, {}, {8, 16}, {8, 16}},
                          FactorCase{256, {4, 8, 8}, {}, {16, 16}},
                          FactorCase{512, {8, 8, 8}, {}, {8, 4, 16}},
                          FactorCase{1024, {2, 8, 8, 8}, {}, {8, 8, 16}, {8, 8, 16}},
                          FactorCase{1536, {8, 8, 8, 3}, {}, {3, 8, 4, 16}},
                          FactorCase{3072, {2, 8, 8, 8, 3}, {3, 8, 8, 4, 4}, {3, 8, 8, 16},
                                     {3, 8, 8, 16}},
                          FactorCase{6144, {4, 8, 8, 8, 3}, {}, {3, 8, 16, 16}, {3, 8, 4, 8, 8}},
                          FactorCase{12288, {8, 8, 8, 8, 3}, {}, {3, 16, 16, 16}},
                          FactorCase{24576, {2, 8, 8, 8, 8, 3}, {3, 8, 8, 8, 4, 4}, {},
                                     {3, 8, 8, 8, 16}}));

TEST(FftPlan, RefusedLengths)
{
    for (int n : {0, -2, -6, 1, 3, 15, 22, 26, 65534, 2 * 11 * 13})
        EXPECT_EQ(fft2_init(n, 0), nullptr) << n;
    EXPECT_EQ(fft2_init(0, FFT2_SELF_SORTING), nullptr);
}

TEST(FftPlan, PermutationTables)
{
    struct {
        int n;
        std::vector<int> perm;
    } cases[] = {{6, {0, 2, 4, 1, 3, 5}},
                 {12, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
                 {16, {0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15}},
                 {8, {0, 1, 2, 3, 4, 5, 6, 7}}};
    for (auto &c : cases) {
        PlanPtr p(fft2_init(c.n, 0));
        ASSERT_TRUE(p);
        const uint16_t *perm = fft2_get_perm16(p.get());
        ASSERT_NE(perm, nullptr);
        EXPECT_EQ(fft2_get_perm32(p.get()), nullptr);
        EXPECT_EQ(std::vector<int>(perm, perm + c.n), c.perm) << c.n;
    }
    PlanPtr ss(fft2_init(12, FFT2_SELF_SORTING));
    EXPECT_EQ(fft2_get_perm16(ss.get()), nullptr);
    EXPECT_EQ(fft2_get_perm32(ss.get()), nullptr);

    PlanPtr w32(fft2_init(12, FFT2_PERM32));
    EXPECT_EQ(fft2_get_perm16(w32.get()), nullptr);
    ASSERT_NE(fft2_get_perm32(w32.get()), nullptr);
    EXPECT_EQ(fft2_get_perm32(w32.get())[1], 4u);

    // 65536 gets 32-bit entries by itself; the table is a permutation.
    PlanPtr big(fft2_init(65536, 0));
    ASSERT_TRUE(big);
    EXPECT_EQ(fft2_get_perm16(big.get()), nullptr);
    const uint32_t *p32 = fft2_get_perm32(big.get());
    ASSERT_NE(p32, nullptr);
    std::vector<char> seen(65536, 0);
    for (int i = 0; i < 65536; i++) {
        ASSERT_LT(p32[i], 65536u);
        seen[p32[i]]++;
    }
    for (char s : seen)
        ASSERT_EQ(s, 1);
}

// The twiddle entries of a self-sorting plan whose last stage has an odd L
// repeat the last butterfly's twiddles in lane 1.
TEST(FftPlan, LastStageTwiddlesOddL)
{
    PlanPtr p(fft2_init(18, FFT2_SELF_SORTING)); // [3, 3, 2], last L = 9
    ASSERT_TRUE(p);
    ASSERT_EQ(stage_list(p.get()), (std::vector<int>{3, 3, 2}));
    const float *e = p->twiddles[2];
    // 5 pairs of one entry each; the last pair is j = 8 in both lanes.
    const float *last = e + 4 * 8;
    double th = 2 * M_PI * 8 / 18;
    EXPECT_FLOAT_EQ(last[0], (float)std::cos(th));
    EXPECT_FLOAT_EQ(last[2], (float)std::cos(th));
    EXPECT_FLOAT_EQ(last[4], -(float)std::sin(th));
    EXPECT_FLOAT_EQ(last[7], (float)std::sin(th));
    // Stage 0 has no entries: stage 1 starts at the block.
    EXPECT_EQ(p->twiddles[0], p->stage_twiddles);
    EXPECT_EQ(p->twiddles[1], p->stage_twiddles);
    // Stage 1 (L = 3): one entry set of 2 per butterfly.
    EXPECT_EQ(p->twiddles[2], p->twiddles[1] + 3 * 2 * 8);
}

// The entries hold W^e = e^(2 pi i e / n) in the build's form: two lanes
// [re0, re0, re1, re1, -im0, im0, -im1, im1]; in the AVX2 build the last
// stage's groups of four butterflies and the pairs of groups of an m = 2
// middle stage are four-lane entries (A of four lanes, then B of four lanes).
TEST(FftPlan, TwiddleEntryForms)
{
    auto w = [](int n, int64_t e, bool im) {
        double th = 2 * M_PI * (double)e / n;
        return im ? (float)std::sin(th) : (float)std::cos(th);
    };
    // Checks the 4 A floats and 4 B floats of the lanes with exponents ex.
    auto check = [&](int n, const float *a, const float *b, std::vector<int64_t> ex) {
        for (size_t l = 0; l < ex.size(); l++) {
            EXPECT_FLOAT_EQ(a[2 * l], w(n, ex[l], false)) << n << " lane " << l;
            EXPECT_FLOAT_EQ(a[2 * l + 1], w(n, ex[l], false)) << n << " lane " << l;
            EXPECT_FLOAT_EQ(b[2 * l], -w(n, ex[l], true)) << n << " lane " << l;
            EXPECT_FLOAT_EQ(b[2 * l + 1], w(n, ex[l], true)) << n << " lane " << l;
        }
    };
    // n = 80: [5, 8, 2]; last stage radix 2, L = 40, m = 1; middle radix 8,
    // L = 5, m = 2.
    PlanPtr p(fft2_init(80, FFT2_SELF_SORTING));
    ASSERT_TRUE(p);
    ASSERT_EQ(stage_list(p.get()), (std::vector<int>{5, 8, 2}));
    const float *last = p->twiddles[2];
    const float *mid = p->twiddles[1];
    // Last stage, butterflies 4 .. 7 (p = 1): exponents 4, 5, 6, 7.
    if (FFT2_QUAD_TWIDDLES) {
        const float *g = last + 1 * 16;
        check(80, g, g + 8, {4, 5, 6, 7});
    } else {
        check(80, last + 2 * 8, last + 2 * 8 + 4, {4, 5});
        check(80, last + 3 * 8, last + 3 * 8 + 4, {6, 7});
    }
    // Middle stage, groups i = 2 and 3 (entries p = 1 .. 7), p = 3: both
    // lanes of group i take W^(3 i m).
    if (FFT2_QUAD_TWIDDLES) {
        const float *g = mid + 2 * 7 * 8 + 2 * 8 * 2; // pair (2, 3), p = 3
        check(80, g, g + 8, {12, 12, 18, 18});
    } else {
        const float *e2 = mid + 2 * 7 * 8 + 2 * 8, *e3 = mid + 3 * 7 * 8 + 2 * 8;
        check(80, e2, e2 + 4, {12, 12});
        check(80, e3, e3 + 4, {18, 18});
    }
    // The odd group 4 keeps the two-lane form in every build.
    const float *e4 = mid + 4 * 7 * 8;
    check(80, e4, e4 + 4, {8, 8});
    // The block size is the same in both forms.
    EXPECT_EQ(p->twiddles[2], p->twiddles[1] + 5 * 7 * 8);

    // n = 4096: [8, 8, 8, 8]; stage 2 (L = 64, m = 8) is a middle stage with
    // wide entries in the AVX2 build (A of the entry twice, then B twice,
    // 16 floats per group and p), two-lane entries otherwise; stage 1
    // (m = 64) has two-lane entries in every build.
    PlanPtr q(fft2_init(4096, FFT2_SELF_SORTING));
    ASSERT_TRUE(q);
    ASSERT_EQ(stage_list(q.get()), (std::vector<int>{8, 8, 8, 8}));
    ASSERT_EQ(q->nb_blocks[2], 8);
    const int per = FFT2_WIDE_MID_TWIDDLES ? 16 : 8; // floats per entry of stage 2
    EXPECT_EQ(q->twiddles[2], q->twiddles[1] + 8 * 7 * 8);
    EXPECT_EQ(q->twiddles[3], q->twiddles[2] + 64 * 7 * per);
    // Group i = 5, p = 3: W^(3 * 5 * 8) in every lane.
    const float *g = q->twiddles[2] + (5 * 7 + 2) * per;
    if (FFT2_WIDE_MID_TWIDDLES)
        check(4096, g, g + 8, {120, 120, 120, 120});
    else
        check(4096, g, g + 4, {120, 120});
    EXPECT_EQ(fft2_wide_mid(8), FFT2_WIDE_MID_TWIDDLES);
    EXPECT_EQ(fft2_wide_mid(4), FFT2_WIDE_MID_TWIDDLES);
    EXPECT_FALSE(fft2_wide_mid(2));
    EXPECT_FALSE(fft2_wide_mid(16));
}

TEST(FftPlanDeathTest, HalfBandwidthRules)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(fft2_init(64, FFT2_HALF_BW_FS), "!half_bw_fs");
    EXPECT_DEATH(fft2_init(12, FFT2_SELF_SORTING | FFT2_HALF_BW_FS),
                 "\\(fft_per_block & \\(VEC_LEN - 1\\)\\) == 0");
    // 2 * 3 * 5: m of stage 0 (radix 5) is 6, L of the last stage (radix 2) 15.
    EXPECT_DEATH(fft2_init(30, FFT2_SELF_SORTING | FFT2_HALF_BW_FS),
                 "\\(fft_per_block & \\(VEC_LEN - 1\\)\\) == 0");
    // [7, 2]: last L = 7 odd.
    EXPECT_DEATH(fft2_init(14, FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE),
                 "\\(fft_per_block & \\(VEC_LEN - 1\\)\\) == 0");
    // A single stage: L = 1 and m = 1.
    EXPECT_DEATH(fft2_init(2, FFT2_SELF_SORTING | FFT2_HALF_BW_FS),
                 "\\(fft_per_block & \\(VEC_LEN - 1\\)\\) == 0");
}

TEST(FftPlan, HalfBandwidthOfdmLengthsAccepted)
{
    for (int n : {128, 256, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 12288, 24576}) {
        PlanPtr f(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS));
        PlanPtr i(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE));
        EXPECT_TRUE(f && i) << n;
    }
}

// ---------------------------------------------------------------------------
// Against FFTW: every length class, every run, both directions.
// ---------------------------------------------------------------------------

enum RunKind {
    RUN_SS,
    RUN_SS_TMP,
    RUN_DIT,
    RUN_DIF
};

// Runs x through the plan in the given run and direction; returns the
// natural-order transform.
cvec
run_plan(const Fft2Plan *p, RunKind run, const cvec &x, int dir)
{
    int n = p->n;
    cvec y(n), src = x, tmp(n);
    switch (run) {
    case RUN_SS:
        fft2_exec(p, y.data(), src.data(), nullptr, dir);
        break;
    case RUN_SS_TMP:
        fft2_exec(p, y.data(), src.data(), tmp.data(), dir);
        break;
    case RUN_DIT:
        fft2_permute(p, y.data(), x.data());
        fft2_exec_dit(p, y.data(), dir);
        break;
    case RUN_DIF: {
        cvec d = x;
        fft2_exec_dif(p, d.data(), dir);
        for (int i = 0; i < n; i++)
            y[i] = p->perm32 ? d[p->perm32[i]] : d[p->perm16[i]];
        break;
    }
    }
    return y;
}

class FftFftwTest : public ::testing::TestWithParam<int>
{
};

TEST_P(FftFftwTest, AllRunsBothDirections)
{
    int n = GetParam();
    cvec x = random_vec(n, 1000u + n);
    auto fwd = fftw_ref(x, false), inv = fftw_ref(x, true);
    double fwf_err = rel_err(fftwf_run(x, false), fwd);
    PlanPtr ss(fft2_init(n, FFT2_SELF_SORTING)),
            ssi(fft2_init(n, FFT2_SELF_SORTING | FFT2_INVERSE));
    PlanPtr ip(fft2_init(n, 0)), ipi(fft2_init(n, FFT2_INVERSE));
    ASSERT_TRUE(ss && ssi && ip && ipi);
    struct {
        const Fft2Plan *p;
        RunKind run;
    } runs[] = {{ss.get(), RUN_SS},  {ss.get(), RUN_SS_TMP}, {ssi.get(), RUN_SS},
                {ip.get(), RUN_DIT}, {ip.get(), RUN_DIF},    {ipi.get(), RUN_DIT},
                {ipi.get(), RUN_DIF}};
    for (auto &r : runs) {
        for (int dir = 0; dir < 2; dir++) {
            bool inverse = (r.p->inverse ^ dir) != 0;
            cvec y = run_plan(r.p, r.run, x, dir);
            double e = rel_err(y, inverse ? inv : fwd);
            EXPECT_LT(e, err_bound(n)) << "n " << n << " run " << r.run << " inverse " << inverse;
            // Within a small factor of FFTW's own single-precision error.
            EXPECT_LT(e, 4 * fwf_err + 1e-7) << "n " << n << " run " << r.run;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllSmall, FftFftwTest, ::testing::ValuesIn(admissible_sizes(1200)));
INSTANTIATE_TEST_SUITE_P(Ofdm, FftFftwTest,
                         ::testing::Values(1536, 2048, 3072, 4096, 6144, 8192, 12288, 24576, 30720,
                                           65536, 2 * 2187, 2 * 3125, 2 * 2401,
                                           2 * 3 * 5 * 7 * 9 * 25));

// Centred frequency order: forward index k holds bin (k + n/2) mod n; an
// inverse run expects that order.
class FftHalfBwTest : public ::testing::TestWithParam<int>
{
};

TEST_P(FftHalfBwTest, CentredOrder)
{
    int n = GetParam();
    cvec x = random_vec(n, 7u * n);
    PlanPtr f(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS));
    PlanPtr i(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE));
    ASSERT_TRUE(f && i);
    auto fwd = fftw_ref(x, false);
    std::vector<std::complex<double>> centred(n);
    for (int k = 0; k < n; k++)
        centred[k] = fwd[(k + n / 2) % n];
    for (bool with_tmp : {false, true}) {
        cvec src = x, y(n), tmp(n);
        fft2_exec(f.get(), y.data(), src.data(), with_tmp ? tmp.data() : nullptr, 0);
        EXPECT_LT(rel_err(y, centred), err_bound(n)) << n;
    }
    // Inverse of a centred spectrum: the natural-order input is X[(k + n/2) mod n].
    cvec natural(n);
    for (int k = 0; k < n; k++)
        natural[(k + n / 2) % n] = x[k];
    auto ref = fftw_ref(natural, true);
    cvec src = x, y(n);
    fft2_exec(i.get(), y.data(), src.data(), nullptr, 0);
    EXPECT_LT(rel_err(y, ref), err_bound(n)) << n;

    // A constant goes to the single bin n/2.
    cvec c(n, CFloat{1.0f, 0.5f}), yc(n);
    fft2_exec(f.get(), yc.data(), c.data(), nullptr, 0);
    for (int k = 0; k < n; k++) {
        float er = k == n / 2 ? (float)n : 0.0f, ei = k == n / 2 ? 0.5f * n : 0.0f;
        EXPECT_NEAR(yc[k].re, er, 1e-4 * n) << k;
        EXPECT_NEAR(yc[k].im, ei, 1e-4 * n) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftHalfBwTest,
                         ::testing::Values(16, 32, 48, 128, 256, 768, 1536, 2048, 3072, 6144, 80,
                                           112, 240));

// ---------------------------------------------------------------------------
// Properties and buffers
// ---------------------------------------------------------------------------

TEST(FftProperties, ImpulseLinearityShift)
{
    for (int n : {6, 60, 384, 1536, 2048}) {
        PlanPtr p(fft2_init(n, FFT2_SELF_SORTING));
        ASSERT_TRUE(p);
        // Impulse at t0: X[k] = e^(-2 pi i k t0 / n).
        int t0 = n / 3 + 1;
        cvec d(n, CFloat{0, 0}), y(n);
        d[t0] = CFloat{1, 0};
        fft2_exec(p.get(), y.data(), d.data(), nullptr, 0);
        for (int k = 0; k < n; k++) {
            double th = -2 * M_PI * (double)((int64_t)k * t0 % n) / n;
            EXPECT_NEAR(y[k].re, std::cos(th), 2e-6 * std::log2(n)) << n << " " << k;
            EXPECT_NEAR(y[k].im, std::sin(th), 2e-6 * std::log2(n)) << n << " " << k;
        }
        // Linearity: F(a x + b z) = a F(x) + b F(z).
        cvec x = random_vec(n, 1), z = random_vec(n, 2), s(n), fx(n), fz(n), fs(n), t(n);
        std::complex<float> a(0.5f, -1.25f), b(2.0f, 0.25f);
        for (int i = 0; i < n; i++) {
            auto v = a * std::complex<float>(x[i].re, x[i].im) +
                     b * std::complex<float>(z[i].re, z[i].im);
            s[i] = CFloat{v.real(), v.imag()};
        }
        t = x;
        fft2_exec(p.get(), fx.data(), t.data(), nullptr, 0);
        t = z;
        fft2_exec(p.get(), fz.data(), t.data(), nullptr, 0);
        fft2_exec(p.get(), fs.data(), s.data(), nullptr, 0);
        double e = 0, en = 0;
        for (int i = 0; i < n; i++) {
            auto v = a * std::complex<float>(fx[i].re, fx[i].im) +
                     b * std::complex<float>(fz[i].re, fz[i].im);
            e += std::norm(v - std::complex<float>(fs[i].re, fs[i].im));
            en += std::norm(v);
        }
        EXPECT_LT(std::sqrt(e / en), err_bound(n)) << n;
        // Shift: x[(t - s) mod n] transforms to X[k] e^(-2 pi i k s / n).
        int sh = 5;
        cvec xs(n), fxs(n);
        for (int i = 0; i < n; i++)
            xs[(i + sh) % n] = x[i];
        fft2_exec(p.get(), fxs.data(), xs.data(), nullptr, 0);
        e = en = 0;
        for (int k = 0; k < n; k++) {
            double th = -2 * M_PI * (double)((int64_t)k * sh % n) / n;
            std::complex<double> v = std::complex<double>(fx[k].re, fx[k].im) *
                                     std::complex<double>(std::cos(th), std::sin(th));
            e += std::norm(v - std::complex<double>(fxs[k].re, fxs[k].im));
            en += std::norm(v);
        }
        EXPECT_LT(std::sqrt(e / en), err_bound(n)) << n;
    }
}

TEST(FftProperties, RoundTripScalesByN)
{
    for (int n : {2, 10, 14, 36, 210, 1536}) {
        cvec x = random_vec(n, 3);
        PlanPtr ss(fft2_init(n, FFT2_SELF_SORTING));
        cvec src = x, f(n), b(n);
        fft2_exec(ss.get(), f.data(), src.data(), nullptr, 0);
        fft2_exec(ss.get(), b.data(), f.data(), nullptr, 1);
        // In place: DIF then DIT in the other direction, no reordering at all.
        PlanPtr ip(fft2_init(n, 0));
        cvec d = x;
        fft2_exec_dif(ip.get(), d.data(), 1);
        fft2_exec_dit(ip.get(), d.data(), 0);
        for (int i = 0; i < n; i++) {
            EXPECT_NEAR(b[i].re, n * x[i].re, 1e-5 * n) << n;
            EXPECT_NEAR(b[i].im, n * x[i].im, 1e-5 * n) << n;
            EXPECT_NEAR(d[i].re, n * x[i].re, 1e-5 * n) << n;
            EXPECT_NEAR(d[i].im, n * x[i].im, 1e-5 * n) << n;
        }
    }
}

TEST(FftProperties, InversePlanWithDirOneRunsForward)
{
    int n = 120;
    cvec x = random_vec(n, 4);
    PlanPtr inv(fft2_init(n, FFT2_SELF_SORTING | FFT2_INVERSE));
    cvec src = x, y(n);
    fft2_exec(inv.get(), y.data(), src.data(), nullptr, 1);
    EXPECT_LT(rel_err(y, fftw_ref(x, false)), err_bound(n));
}

TEST(FftBuffers, SourceOverwrittenOnlyWithoutTmp)
{
    int n = 1536; // 4 stages
    cvec x = random_vec(n, 5);
    PlanPtr p(fft2_init(n, FFT2_SELF_SORTING));
    ASSERT_GE(p->n_stages, 3);
    cvec src = x, y(n), tmp(n);
    fft2_exec(p.get(), y.data(), src.data(), tmp.data(), 0);
    EXPECT_TRUE(bits_equal(src, x));
    cvec y2(n);
    fft2_exec(p.get(), y2.data(), src.data(), nullptr, 0);
    EXPECT_FALSE(bits_equal(src, x));
    EXPECT_TRUE(bits_equal(y, y2));
    // Two stages: src is left alone (src -> dst, then dst in place).
    PlanPtr p2(fft2_init(24, FFT2_SELF_SORTING));
    ASSERT_EQ(p2->n_stages, 2);
    cvec x2 = random_vec(24, 6), s2 = x2, o2(24);
    fft2_exec(p2.get(), o2.data(), s2.data(), nullptr, 0);
    EXPECT_TRUE(bits_equal(s2, x2));
}

// The radix-2 in-place codelet serves both directions.
TEST(FftCodelets, Radix2InplaceFirstBothDirections)
{
    EXPECT_EQ(fft2_codelets[FFT2_FAM_INPLACE_FIRST][3], fft2_codelets[FFT2_FAM_INPLACE_FIRST][10]);
    std::set<Fft2CodeletFn *> distinct;
    int entries = 0;
    for (int f = 0; f < FFT2_NB_FAMILIES; f++) {
        for (int c = 0; c < 16; c++) {
            if (fft2_codelets[f][c]) {
                entries++;
                distinct.insert(fft2_codelets[f][c]);
            }
            EXPECT_EQ(fft2_codelets[f][c] == nullptr, fft2_codelets_ref[f][c] == nullptr);
        }
    }
    // The 59 codelets of the eight families, plus radix 16 in the
    // self-sorting families (5 families, 2 directions; the centred-order
    // families own one direction each): 10 entries, 8 codelets.
    EXPECT_EQ(entries, 78);
    EXPECT_EQ(distinct.size(), 67u);
    for (int f : {FFT2_FAM_INPLACE_FIRST, FFT2_FAM_DIT, FFT2_FAM_DIF})
        EXPECT_EQ(fft2_codelets[f][7], nullptr);
    EXPECT_EQ(fft2_codelets[FFT2_FAM_SS_FIRST_HBW][7], fft2_codelets[FFT2_FAM_SS_FIRST][7]);
    EXPECT_EQ(fft2_codelets[FFT2_FAM_SS_LAST_HBW][14], fft2_codelets[FFT2_FAM_SS_LAST][14]);
    // The centred-order families share their other direction with the plain ones.
    for (int c = 4; c <= 6; c++) {
        EXPECT_EQ(fft2_codelets[FFT2_FAM_SS_FIRST_HBW][c], fft2_codelets[FFT2_FAM_SS_FIRST][c]);
        EXPECT_NE(fft2_codelets[FFT2_FAM_SS_FIRST_HBW][c + 7],
                  fft2_codelets[FFT2_FAM_SS_FIRST][c + 7]);
    }
    for (int c = 1; c <= 3; c++) {
        EXPECT_NE(fft2_codelets[FFT2_FAM_SS_LAST_HBW][c], fft2_codelets[FFT2_FAM_SS_LAST][c]);
        EXPECT_EQ(fft2_codelets[FFT2_FAM_SS_LAST_HBW][c + 7],
                  fft2_codelets[FFT2_FAM_SS_LAST][c + 7]);
    }
}

// The radix-16 stage-0 codelets (L = 1, no twiddles: out[p m + t] is the
// 16-point DFT of in[t + q m] over q), which some builds' plans never select:
// the DFT of each column, and the same bits as the scalar reference, both
// directions, plain and centred order (the inverse centred member negates
// the odd columns).
TEST(FftCodelets, Radix16FirstStageColumnsAreDfts)
{
    const int m = 24, n = 16 * m; // three wide vectors, or twelve pairs, per row
    cvec x = random_vec(n, 1616u);
    for (int fam : {FFT2_FAM_SS_FIRST, FFT2_FAM_SS_FIRST_HBW}) {
        for (int inv = 0; inv < 2; inv++) {
            Fft2CodeletFn *vec = fft2_codelets[fam][7 + 7 * inv];
            Fft2CodeletFn *ref = fft2_codelets_ref[fam][7 + 7 * inv];
            ASSERT_TRUE(vec && ref);
            cvec a(n), b(n);
            vec(nullptr, &a[0].re, 1, m, 16, nullptr, &x[0].re, m);
            ref(nullptr, &b[0].re, 1, m, 16, nullptr, &x[0].re, m);
            EXPECT_TRUE(bits_equal(a, b)) << fam << " " << inv;
            double e = 0, sum = 0;
            for (int t = 0; t < m; t++) {
                double sign = (fam == FFT2_FAM_SS_FIRST_HBW && inv && (t & 1)) ? -1.0 : 1.0;
                for (int p = 0; p < 16; p++) {
                    std::complex<double> y = 0;
                    for (int q = 0; q < 16; q++) {
                        double th = (inv ? 2.0 : -2.0) * M_PI * p * q / 16;
                        y += std::complex<double>(x[t + q * m].re, x[t + q * m].im) *
                             std::complex<double>(std::cos(th), std::sin(th));
                    }
                    y *= sign;
                    const CFloat &o = a[p * m + t];
                    e += std::norm(std::complex<double>(o.re, o.im) - y);
                    sum += std::norm(y);
                }
            }
            EXPECT_LT(std::sqrt(e / sum), err_bound(16)) << fam << " " << inv;
        }
    }
}

// ---------------------------------------------------------------------------
// Vector codelets against the scalar references: identical bits (no fused
// multiply-add, same operation order), also on misaligned buffers.
// ---------------------------------------------------------------------------

class FftRefTest : public ::testing::TestWithParam<int>
{
};

TEST_P(FftRefTest, VectorCodeletsMatchScalarBitForBit)
{
    int n = GetParam();
    cvec x = random_vec(n, 99u + n);
    std::vector<std::pair<int, RunKind>> kinds = {{FFT2_SELF_SORTING, RUN_SS},
                                                  {FFT2_SELF_SORTING, RUN_SS_TMP},
                                                  {FFT2_SELF_SORTING | FFT2_INVERSE, RUN_SS},
                                                  {0, RUN_DIT},
                                                  {0, RUN_DIF}};
    for (auto &k : kinds) {
        PlanPtr p(fft2_init(n, k.first));
        ASSERT_TRUE(p);
        Fft2Plan ref = *p;
        fft2_plan_set_codelets(&ref, fft2_codelets_ref, false);
        for (int dir = 0; dir < 2; dir++) {
            cvec a = run_plan(p.get(), k.second, x, dir);
            cvec b = run_plan(&ref, k.second, x, dir);
            EXPECT_TRUE(bits_equal(a, b))
                    << "n " << n << " flags " << k.first << " run " << k.second << " dir " << dir;
        }
    }
    // Misaligned (8-byte aligned) buffers give the same bits.
    PlanPtr p(fft2_init(n, FFT2_SELF_SORTING));
    std::vector<CFloat> buf(3 * n + 3);
    CFloat *src = buf.data() + 1, *dst = src + n + 1;
    std::memcpy(src, x.data(), n * sizeof(CFloat));
    fft2_exec(p.get(), dst, src, nullptr, 0);
    cvec s2 = x, y2(n);
    fft2_exec(p.get(), y2.data(), s2.data(), nullptr, 0);
    EXPECT_EQ(std::memcmp(dst, y2.data(), n * sizeof(CFloat)), 0);
}

class FftRefHalfBwTest : public ::testing::TestWithParam<int>
{
};

TEST_P(FftRefHalfBwTest, MatchesScalar)
{
    int n = GetParam();
    cvec x = random_vec(n, 5u + n);
    for (int flags : {FFT2_SELF_SORTING | FFT2_HALF_BW_FS,
                      FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE}) {
        PlanPtr p(fft2_init(n, flags));
        Fft2Plan ref = *p;
        fft2_plan_set_codelets(&ref, fft2_codelets_ref, true);
        for (int dir = 0; dir < 2; dir++) {
            cvec a = run_plan(p.get(), RUN_SS, x, dir), b = run_plan(&ref, RUN_SS, x, dir);
            EXPECT_TRUE(bits_equal(a, b)) << n << " " << flags << " dir " << dir;
        }
    }
}

// A centred-order plan run in the other direction gives the bits of the
// plan of that direction.
TEST_P(FftRefHalfBwTest, OtherDirectionMatchesOtherPlan)
{
    int n = GetParam();
    cvec x = random_vec(n, 17u + n);
    PlanPtr fwd(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS));
    PlanPtr inv(fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE));
    ASSERT_TRUE(fwd && inv);
    EXPECT_TRUE(bits_equal(run_plan(fwd.get(), RUN_SS, x, 1), run_plan(inv.get(), RUN_SS, x, 0)))
            << n;
    EXPECT_TRUE(bits_equal(run_plan(inv.get(), RUN_SS, x, 1), run_plan(fwd.get(), RUN_SS, x, 0)))
            << n;
}

// Buffers at every 16-byte placement against a 32-byte boundary (dst, src
// and tmp each on or off it, src as scratch or tmp given) give the bits of
// the scalar reference: the wide vectors' grid follows dst's placement.
TEST_P(FftRefHalfBwTest, BufferPlacementsGiveReferenceBits)
{
    int n = GetParam();
    cvec x = random_vec(n, 23u + n);
    struct Free {
        void operator()(void *q) const
        {
            std::free(q);
        }
    };
    for (int flags : {FFT2_SELF_SORTING | FFT2_HALF_BW_FS,
                      FFT2_SELF_SORTING | FFT2_HALF_BW_FS | FFT2_INVERSE, (int)FFT2_SELF_SORTING}) {
        PlanPtr p(fft2_init(n, flags));
        ASSERT_TRUE(p);
        Fft2Plan ref = *p;
        fft2_plan_set_codelets(&ref, fft2_codelets_ref, (flags & FFT2_HALF_BW_FS) != 0);
        for (int dir = 0; dir < 2; dir++) {
            cvec want = run_plan(&ref, RUN_SS, x, dir);
            for (int place = 0; place < 16; place++) {
                // Three 64-byte aligned blocks; each buffer 0 or 16 bytes in.
                size_t stride = ((size_t)n * sizeof(CFloat) + 64 + 63) / 64 * 64;
                std::unique_ptr<void, Free> mem(std::aligned_alloc(64, 3 * stride));
                ASSERT_TRUE(mem);
                auto at = [&](int k) {
                    size_t off = (place >> k & 1) ? 16 : 0;
                    return reinterpret_cast<CFloat *>(static_cast<char *>(mem.get()) + k * stride +
                                                      off);
                };
                CFloat *dst = at(0), *src = at(1), *tmp = (place & 8) ? at(2) : nullptr;
                std::memcpy(src, x.data(), n * sizeof(CFloat));
                fft2_exec(p.get(), dst, src, tmp, dir);
                EXPECT_EQ(std::memcmp(dst, want.data(), n * sizeof(CFloat)), 0)
                        << "n " << n << " flags " << flags << " dir " << dir << " placement "
                        << place;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FftRefTest,
                         ::testing::Values(2, 4, 6, 8, 10, 12, 14, 16, 18, 24, 32, 36, 48, 70, 80,
                                           96, 128, 210, 256, 384, 512, 1024, 1536, 2048, 3072,
                                           4096, 6144, 12288, 2 * 3 * 3 * 3 * 7, 8 * 125, 16 * 49,
                                           128 * 5 * 7));

INSTANTIATE_TEST_SUITE_P(Sizes, FftRefHalfBwTest,
                         ::testing::Values(16, 32, 48, 64, 80, 96, 112, 128, 240, 256, 384, 512,
                                           768, 1024, 1536, 2048, 3072, 4096, 6144, 12288));

} // namespace
