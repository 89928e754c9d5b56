// Doppler IIR cascade against its transfer function, CIC interpolators
// against the direct convolution of N boxcars and the vector stage against its
// scalar reference, and the chain's independence from how requests are cut.
#include "razovi/fading_blocks.h"

#include "fading/fading_int.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

// The classical Doppler spectrum's seven biquads (b1, b2, a1, a2).
const float DOPPLER[7][4] = {
        {0.9832322f, 0.13953808f, -0.60134822f, 0.48938674f},
        {-0.58056307f, 0.99977165f, -0.42846078f, 0.24612477f},
        {-0.50498098f, 0.99986529f, -0.63050157f, 0.93502188f},
        {0.20534423f, 0.98691529f, -0.09635103f, -0.06082883f},
        {1.2667005f, 0.93699896f, -0.64949214f, 0.80427853f},
        {-0.60545731f, 0.9999882f, -0.61939961f, 0.99895173f},
        {-0.29077223f, 0.9983297f, -0.62124139f, 0.98111826f},
};

TEST(IirFilter, ImpulseResponseMatchesTransferFunction)
{
    const float k = 0.01996994f;
    IirFilter *f = iir_filter_new(&DOPPLER[0][0], 7, k);
    ASSERT_NE(f, nullptr);
    const int n = 1 << 16;
    cvec x(n, CFloat{0, 0}), y(n);
    x[0] = CFloat{1.0f, 0.5f};
    iir_filter_process(f, y.data(), x.data(), n);
    for (double fr : {0.0, 0.05, 0.1, 0.15, 0.19, 0.21, 0.3, 0.45}) {
        std::complex<double> z = std::polar(1.0, -2 * M_PI * fr), h = k;
        for (auto &s : DOPPLER)
            h *= (1.0 + (double)s[0] * z + (double)s[1] * z * z) /
                 (1.0 + (double)s[2] * z + (double)s[3] * z * z);
        std::complex<double> dft = 0, zk = 1;
        for (int i = 0; i < n; i++) {
            dft += std::complex<double>(y[i].re, y[i].im) * zk;
            zk *= z;
        }
        std::complex<double> want = h * std::complex<double>(1.0, 0.5);
        EXPECT_NEAR(std::abs(dft - want), 0.0, 1e-3 * (1 + std::abs(want))) << fr;
    }
    // Pass band up to 0.2 of the rate, stop band beyond.
    auto mag = [&](double fr) {
        std::complex<double> z = std::polar(1.0, -2 * M_PI * fr), h = k;
        for (auto &s : DOPPLER)
            h *= (1.0 + (double)s[0] * z + (double)s[1] * z * z) /
                 (1.0 + (double)s[2] * z + (double)s[3] * z * z);
        return std::abs(h);
    };
    EXPECT_GT(mag(0.15), 10 * mag(0.3));
    iir_filter_free(f);
    EXPECT_EQ(iir_filter_new(&DOPPLER[0][0], 0, 1.0f), nullptr);
    EXPECT_EQ(iir_filter_new(&DOPPLER[0][0], 17, 1.0f), nullptr);
}

TEST(IirFilter, InPlaceAndSplitsAgree)
{
    IirFilter *a = iir_filter_new(&DOPPLER[0][0], 7, 1.0f),
              *b = iir_filter_new(&DOPPLER[0][0], 7, 1.0f);
    std::mt19937 g(1);
    std::normal_distribution<float> nd;
    cvec x(1000), y(1000), z(1000);
    for (auto &v : x)
        v = CFloat{nd(g), nd(g)};
    iir_filter_process(a, y.data(), x.data(), 1000);
    z = x;
    iir_filter_process(b, z.data(), z.data(), 300);
    iir_filter_process(b, z.data() + 300, z.data() + 300, 700);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(y[i].re, z[i].re);
        ASSERT_EQ(y[i].im, z[i].im);
    }
    iir_filter_free(a);
    iir_filter_free(b);
}

TEST(CicInterp, ShiftScaleAndRules)
{
    CicInterp *c = cic_interp_new(10, 4, 1, 1.5f);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->shift, 10);
    EXPECT_FLOAT_EQ(c->scale, 1.5f * 1024.0f / 1000.0f);
    cic_interp_free(c);
    EXPECT_EQ(cic_interp_new(1, 4, 1, 1.0f), nullptr);    // l = 0
    EXPECT_EQ(cic_interp_new(2000, 4, 1, 1.0f), nullptr); // l = 33
    EXPECT_EQ(cic_interp_new(0, 4, 1, 1.0f), nullptr);
    EXPECT_EQ(cic_interp_new(4, 4, 0, 1.0f), nullptr);
}

// Output before the shift = input (zero-stuffed) convolved with N boxcars of
// length R; the stage shifts with rounding and scales.
TEST(CicInterp, MatchesBoxcarConvolution)
{
    for (int R : {2, 5, 10, 71}) {
        const int N = 4, C = 2, nin = 40;
        CicInterp *c = cic_interp_new(R, N, C, 1.0f);
        ASSERT_NE(c, nullptr);
        std::mt19937 g(R);
        std::uniform_int_distribution<int> u(-20000, 20000);
        std::vector<cvec> in(C, cvec(nin));
        for (auto &row : in)
            for (auto &v : row)
                v = CFloat{(float)u(g), (float)u(g)};
        int nout = nin * R;
        std::vector<cvec> out(C, cvec(nout));
        CFloat *op[C] = {out[0].data(), out[1].data()};
        const CFloat *ip[C] = {in[0].data(), in[1].data()};
        // In two uneven calls: the countdown carries the partial input.
        int used1 = 0, used2 = 0;
        int got = cic_interp_run(c, op, 7, ip, nin, &used1);
        EXPECT_EQ(got, 7);
        CFloat *op2[C] = {op[0] + 7, op[1] + 7};
        const CFloat *ip2[C] = {ip[0] + used1, ip[1] + used1};
        got += cic_interp_run(c, op2, nout - 7, ip2, nin - used1, &used2);
        EXPECT_EQ(got, nout);
        EXPECT_EQ(used1 + used2, nin);
        // Kernel: N-fold boxcar convolution, length N (R - 1) + 1.
        std::vector<int64_t> kern(1, 1);
        for (int k = 0; k < N; k++) {
            std::vector<int64_t> nk(kern.size() + R - 1, 0);
            for (size_t i = 0; i < kern.size(); i++)
                for (int j = 0; j < R; j++)
                    nk[i + j] += kern[i];
            kern = nk;
        }
        for (int ch = 0; ch < C; ch++) {
            for (int t = 0; t < nout; t++) {
                for (int part = 0; part < 2; part++) {
                    // Zero-stuffed input convolved with the kernel; input i
                    // first shows at output i R.
                    int64_t acc = 0;
                    for (int i = 0; i < nin; i++) {
                        int64_t idx = (int64_t)t - (int64_t)i * R;
                        if (idx >= 0 && idx < (int64_t)kern.size())
                            acc += (int64_t)(part ? in[ch][i].im : in[ch][i].re) * kern[idx];
                    }
                    int64_t shifted = (acc + ((int64_t)1 << (c->shift - 1))) >> c->shift;
                    float want = (float)shifted * c->scale;
                    float have = part ? out[ch][t].im : out[ch][t].re;
                    ASSERT_EQ(have, want) << "R " << R << " t " << t;
                }
            }
        }
        cic_interp_free(c);
    }
}

// The vector stage against the scalar reference, bit for bit: channel counts
// that leave a single-channel tail in the wide build, orders with and without
// the register path, factors of the fading chains, values from fading levels
// and up to 2^30 in magnitude (the outputs of a CIC stay within its inputs),
// requests cut unevenly.
TEST(CicInterp, VectorStageMatchesReference)
{
    struct Case {
        int R, N, C;
    } cases[] = {{10, 4, 1}, {71, 4, 2}, {794, 4, 3}, {2, 4, 8}, {5, 3, 5}, {37, 5, 16}, {4, 2, 1}};
    for (const Case &k : cases) {
        CicInterp *a = cic_interp_new(k.R, k.N, k.C, 0.37f);
        CicInterp *b = cic_interp_new(k.R, k.N, k.C, 0.37f);
        ASSERT_TRUE(a && b);
        std::mt19937 g(k.R * 100 + k.C);
        std::normal_distribution<float> nd(0.0f, 16000.0f);
        const int nin = 300;
        std::vector<cvec> in(k.C, cvec(nin));
        for (auto &row : in)
            for (int i = 0; i < nin; i++)
                row[i] =
                        i % 97 == 13 ? CFloat{1073741824.0f, -1073741760.0f} : CFloat{nd(g), nd(g)};
        const int nout = nin * k.R - 3;
        std::vector<cvec> ya(k.C, cvec(nout)), yb(k.C, cvec(nout));
        int used_a = 0, used_b = 0, off = 0, step = 0;
        const int cuts[] = {1, 1000, 3, 77, 4096, 2};
        while (off < nout) {
            int n = std::min(cuts[step++ % 6], nout - off);
            std::vector<CFloat *> oa, ob;
            std::vector<const CFloat *> ia, ib;
            for (int c = 0; c < k.C; c++) {
                oa.push_back(ya[c].data() + off);
                ob.push_back(yb[c].data() + off);
                ia.push_back(in[c].data() + used_a);
                ib.push_back(in[c].data() + used_b);
            }
            int ua = 0, ub = 0;
            ASSERT_EQ(cic_interp_run(a, oa.data(), n, ia.data(), nin - used_a, &ua), n);
            ASSERT_EQ(cic_interp_run_ref(b, ob.data(), n, ib.data(), nin - used_b, &ub), n);
            used_a += ua;
            used_b += ub;
            ASSERT_EQ(used_a, used_b);
            off += n;
        }
        for (int c = 0; c < k.C; c++)
            for (int i = 0; i < nout; i++) {
                ASSERT_EQ(ya[c][i].re, yb[c][i].re) << k.R << " " << k.N << " " << c << " " << i;
                ASSERT_EQ(ya[c][i].im, yb[c][i].im) << k.R << " " << k.N << " " << c << " " << i;
            }
        cic_interp_free(a);
        cic_interp_free(b);
    }
}

// Skipping outputs leaves the state running them leaves: stages of several
// orders and factors skipped over uneven counts, then compared by their next
// outputs; a chain of three stages skipped then pulled against one pulled
// throughout.
TEST(CicInterp, SkipLeavesTheStateOfRun)
{
    struct Case {
        int R, N, C;
    } cases[] = {{10, 4, 2}, {794, 4, 1}, {5, 3, 3}, {37, 5, 2}, {2, 2, 1}};
    for (const Case &k : cases) {
        CicInterp *a = cic_interp_new(k.R, k.N, k.C, 1.0f);
        CicInterp *b = cic_interp_new(k.R, k.N, k.C, 1.0f);
        ASSERT_TRUE(a && b);
        std::mt19937 g(k.R);
        std::normal_distribution<float> nd(0.0f, 16000.0f);
        const int nin = 50;
        std::vector<cvec> in(k.C, cvec(nin));
        for (auto &row : in)
            for (auto &v : row)
                v = CFloat{nd(g), nd(g)};
        std::vector<const CFloat *> ip;
        for (auto &row : in)
            ip.push_back(row.data());
        const int skip = 20 * k.R + 3;
        std::vector<cvec> tmp(k.C, cvec(skip)), ya(k.C, cvec(k.R * 10)), yb(k.C, cvec(k.R * 10));
        std::vector<CFloat *> tp, pa, pb;
        for (int c = 0; c < k.C; c++) {
            tp.push_back(tmp[c].data());
            pa.push_back(ya[c].data());
            pb.push_back(yb[c].data());
        }
        int ua = 0, ub = 0, ua2 = 0, ub2 = 0;
        ASSERT_EQ(cic_interp_run(a, tp.data(), skip, ip.data(), nin, &ua), skip);
        ASSERT_EQ(cic_interp_skip(b, skip, ip.data(), nin, &ub), skip);
        ASSERT_EQ(ua, ub);
        EXPECT_EQ(a->countdown, b->countdown);
        for (int i = 0; i < k.N * a->parts; i++)
            ASSERT_EQ(a->integ[i], b->integ[i]) << k.R << " " << i;
        std::vector<const CFloat *> ia, ib;
        for (auto &row : in) {
            ia.push_back(row.data() + ua);
            ib.push_back(row.data() + ub);
        }
        const int more = k.R * 10;
        ASSERT_EQ(cic_interp_run(a, pa.data(), more, ia.data(), nin - ua, &ua2), more);
        ASSERT_EQ(cic_interp_run(b, pb.data(), more, ib.data(), nin - ub, &ub2), more);
        for (int c = 0; c < k.C; c++)
            for (int i = 0; i < more; i++)
                ASSERT_EQ(ya[c][i].re, yb[c][i].re) << k.R << " " << i;
        cic_interp_free(a);
        cic_interp_free(b);
    }
}

struct Src {
    int calls = 0;
    float level = 1000.0f;
};

int
src_fn(void *opaque, CFloat *const rows[], int max)
{
    Src *s = static_cast<Src *>(opaque);
    int n = max - (s->calls++ % 3); // varying block sizes
    for (int i = 0; i < n; i++) {
        rows[0][i] = CFloat{s->level, -s->level};
        rows[1][i] = CFloat{(float)(i % 17), 0.0f};
    }
    return n;
}

TEST(CicChain, PullsAreIndependentOfCutsAndKeepDcGain)
{
    const int factors[3] = {10, 7, 3};
    Src s1, s2;
    CicChain *a = cic_chain_new(3, factors, 4, src_fn, &s1, 64, 0.5f, 2);
    CicChain *b = cic_chain_new(3, factors, 4, src_fn, &s2, 64, 0.5f, 2);
    ASSERT_TRUE(a && b);
    const int n = 20000;
    cvec x0(n), x1(n), y0(n), y1(n);
    CFloat *xa[2] = {x0.data(), x1.data()};
    EXPECT_EQ(cic_chain_pull(a, xa, n), n);
    int off = 0, cuts[] = {1, 7, 1000, 333, 4096};
    for (int i = 0; off < n; i++) {
        int k = std::min(cuts[i % 5], n - off);
        CFloat *yb[2] = {y0.data() + off, y1.data() + off};
        EXPECT_EQ(cic_chain_pull(b, yb, k), k);
        off += k;
    }
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(x0[i].re, y0[i].re) << i;
        ASSERT_EQ(x1[i].re, y1[i].re) << i;
    }
    // A constant input settles at input times the last-stage gain.
    for (int i = n - 100; i < n; i++) {
        EXPECT_NEAR(x0[i].re, 500.0f, 2.0f);
        EXPECT_NEAR(x0[i].im, -500.0f, 2.0f);
    }
    cic_chain_free(a);
    cic_chain_free(b);
    // Skipped, then pulled: the outputs of a chain pulled throughout.
    Src s3, s4;
    CicChain *c = cic_chain_new(3, factors, 4, src_fn, &s3, 64, 0.5f, 2);
    CicChain *d = cic_chain_new(3, factors, 4, src_fn, &s4, 64, 0.5f, 2);
    ASSERT_TRUE(c && d);
    const int lead = 12345;
    cvec t0(lead), t1(lead);
    CFloat *tc[2] = {t0.data(), t1.data()};
    EXPECT_EQ(cic_chain_pull(c, tc, lead), lead);
    EXPECT_EQ(cic_chain_skip(d, lead), lead);
    CFloat *xc[2] = {x0.data(), x1.data()}, *yd[2] = {y0.data(), y1.data()};
    EXPECT_EQ(cic_chain_pull(c, xc, 3000), 3000);
    EXPECT_EQ(cic_chain_pull(d, yd, 3000), 3000);
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(x0[i].re, y0[i].re) << i;
        ASSERT_EQ(x1[i].re, y1[i].re) << i;
    }
    cic_chain_free(c);
    cic_chain_free(d);
    EXPECT_EQ(cic_chain_new(5, factors, 4, src_fn, &s1, 64, 1.0f, 2), nullptr);
    EXPECT_EQ(cic_chain_new(0, factors, 4, src_fn, &s1, 64, 1.0f, 2), nullptr);
    const int bad[1] = {0};
    EXPECT_EQ(cic_chain_new(1, bad, 4, src_fn, &s1, 64, 1.0f, 2), nullptr);
}

} // namespace
