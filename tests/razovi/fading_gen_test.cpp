// Fading-process generator: interpolation plans, power and Doppler band of
// the generated processes (periodogram with FFTW), independence from how
// reads are cut, and mixing before the interpolation against mixing after it.
#include "razovi/fading_gen.h"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

TEST(FadingGen, InterpolationPlans)
{
    FadingFactors f;
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH, 0.25f, 1.0f, &f), 0);
    EXPECT_EQ(f.up2, 1);
    EXPECT_EQ(f.cic_factor, 1);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH, 0.1f, 1.0f, &f), 0);
    EXPECT_EQ(f.up2, 2);
    EXPECT_EQ(f.cic_factor, 1);
    EXPECT_FLOAT_EQ(f.gain_k, 0.01996994f);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH, 0.01f, 2.0f, &f), 0);
    EXPECT_EQ(f.up2, 2);
    EXPECT_EQ(f.cic_factor, 10);
    EXPECT_EQ(f.n_cic, 1);
    EXPECT_EQ(f.cic[0], 10);
    EXPECT_FLOAT_EQ(f.gain_k, 319.51904f);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH, 2e-5f, 1.0f, &f), 0);
    EXPECT_EQ(f.cic_factor, 5000);
    EXPECT_EQ(f.n_cic, 2);
    EXPECT_EQ(f.cic[0], 71);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH, 0.0f, 1.0f, &f), 0);
    EXPECT_EQ(f.up2, 2);
    EXPECT_EQ(f.cic_factor, 500000000);
    EXPECT_EQ(f.n_cic, 3);
    EXPECT_EQ(f.cic[0], 794);

    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH_GAUSS, 0.02f, 1.0f, &f), 0); // b 0.01
    EXPECT_EQ(f.up2, 4);
    EXPECT_EQ(f.taps, 128);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH_GAUSS, 0.03f, 1.0f, &f), 0); // b 0.015
    EXPECT_EQ(f.up2, 2);
    EXPECT_EQ(f.taps, 64);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH_GAUSS, 0.002f, 1.0f, &f), 0); // b 0.001
    EXPECT_EQ(f.up2, 1);
    EXPECT_EQ(f.cic_factor, 30);
    EXPECT_NEAR(f.b, 0.03f, 1e-6);
    ASSERT_EQ(fading_gen_factors(CHAN_PATH_RAYLEIGH_GAUSS, 0.0f, 1.0f, &f), 0);
    EXPECT_EQ(f.cic_factor, 1000000064);
    EXPECT_EQ(f.n_cic, 3);
    EXPECT_EQ(f.cic[0], 1000);
    EXPECT_EQ(fading_gen_factors(CHAN_PATH_CONSTANT, 0.1f, 1.0f, &f), -1);
}

struct Spectrum {
    double power;
    double inband; // fraction of the power below `edge` (cycles per sample)
};

Spectrum
measure(FadingGen *g, int n_links, int n, double edge)
{
    std::vector<cvec> rows(n_links, cvec(n));
    for (int off = 0; off < n; off += 1024) {
        std::vector<CFloat *> p(n_links);
        for (int l = 0; l < n_links; l++)
            p[l] = rows[l].data() + off;
        EXPECT_EQ(fading_gen_read(g, p.data(), 1024), 1024);
    }
    fftw_complex *buf = fftw_alloc_complex(n);
    fftw_plan pl = fftw_plan_dft_1d(n, buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
    double total = 0, in = 0;
    for (int l = 0; l < n_links; l++) {
        for (int i = 0; i < n; i++) {
            buf[i][0] = rows[l][i].re;
            buf[i][1] = rows[l][i].im;
        }
        fftw_execute(pl);
        for (int k = 0; k < n; k++) {
            double f = (k < n / 2 ? k : k - n) / (double)n;
            double p = buf[k][0] * buf[k][0] + buf[k][1] * buf[k][1];
            total += p;
            if (std::fabs(f) <= edge)
                in += p;
        }
    }
    fftw_destroy_plan(pl);
    fftw_free(buf);
    return Spectrum{total / ((double)n * n * n_links), in / total};
}

TEST(FadingGen, ClassicalPowerAndDopplerBand)
{
    RndState *rng = rnd_init(3);
    struct {
        float h;
        double edge; // realised band edge 0.2 / M
    } cases[] = {{0.25f, 0.2}, {0.1f, 0.1}, {0.01f, 0.01}};
    for (auto &c : cases) {
        FadingGen *g = fading_gen_new(rng, CHAN_PATH_RAYLEIGH, c.h, 0.5f, 2);
        ASSERT_NE(g, nullptr) << c.h;
        Spectrum s = measure(g, 2, 1 << 16, 1.3 * c.edge);
        EXPECT_NEAR(s.power, 0.25, 0.25 * 0.3) << c.h;
        EXPECT_GT(s.inband, 0.97) << c.h;
        fading_gen_free(g);
    }
    rnd_end(rng);
}

// The classical spectrum's power is the path gain squared through every
// interpolation plan: resampler alone, one CIC stage of 2, 5 and 10. Without
// the chain's droop compensation the CIC plans lose 0.19 to 0.26 dB; the
// estimate over 16 links and 2^19 .. 2^21 samples each (the slowly decaying
// correlation of the classical spectrum leaves a standard error of a few
// hundredths of a dB) stays within 0.08 dB.
TEST(FadingGen, ClassicalPowerIsTheGainSquared)
{
    const int nl = 16, n = 1024;
    const float g = 0.8f;
    struct {
        float h;
        int blocks;
    } cases[] = {{0.1f, 256}, {0.05f, 512}, {0.02f, 1024}, {0.01f, 2048}};
    RndState *rng = rnd_init(8);
    for (auto &c : cases) {
        FadingGen *gen = fading_gen_new(rng, CHAN_PATH_RAYLEIGH, c.h, g, nl);
        ASSERT_NE(gen, nullptr);
        std::vector<cvec> rows(nl, cvec(n));
        std::vector<CFloat *> p;
        for (auto &r : rows)
            p.push_back(r.data());
        double acc = 0;
        for (int b = 0; b < c.blocks; b++) {
            ASSERT_EQ(fading_gen_read(gen, p.data(), n), n);
            for (auto &r : rows)
                for (const CFloat &v : r)
                    acc += (double)v.re * v.re + (double)v.im * v.im;
        }
        double db = 10.0 * std::log10(acc / ((double)c.blocks * n * nl) / (g * g));
        EXPECT_NEAR(db, 0.0, 0.08) << c.h;
        fading_gen_free(gen);
    }
    rnd_end(rng);
}

TEST(FadingGen, GaussianPowerAndBand)
{
    RndState *rng = rnd_init(4);
    for (float h : {0.06f, 0.03f, 0.02f, 0.004f}) {
        FadingGen *g = fading_gen_new(rng, CHAN_PATH_RAYLEIGH_GAUSS, h, 1.0f, 1);
        ASSERT_NE(g, nullptr) << h;
        // Nearly all the power lies within 1.5 h of DC.
        Spectrum s = measure(g, 1, 1 << 16, 1.5 * h);
        EXPECT_NEAR(s.power, 1.0, 0.3) << h;
        EXPECT_GT(s.inband, 0.97) << h;
        fading_gen_free(g);
    }
    rnd_end(rng);
}

// Mixing the processes at the chain's source equals mixing its outputs up to
// the chain's integer rounding (one part in 16000 of the level): the same
// white noise (same seed) goes through linear stages either way. Without a
// chain the generator leaves the mixing to its caller.
TEST(FadingGen, MixingBeforeTheChainMatchesMixingAfter)
{
    const int nl = 3, n = 1024;
    const float L[nl * nl] = {1.0f, 0, 0, 0.6f, 0.8f, 0, -0.3f, 0.5f, 0.81240384f};
    for (int type : {CHAN_PATH_RAYLEIGH, CHAN_PATH_RAYLEIGH_GAUSS}) {
        for (float h : {0.01f, 2e-4f}) {
            RndState *r1 = rnd_init(21), *r2 = rnd_init(21);
            FadingGen *a = fading_gen_new(r1, type, h, 0.7f, nl);
            FadingGen *b = fading_gen_new_mixed(r2, type, h, 0.7f, nl, L);
            ASSERT_TRUE(a && b);
            EXPECT_FALSE(fading_gen_is_mixed(a));
            EXPECT_TRUE(fading_gen_is_mixed(b));
            std::vector<cvec> x(nl, cvec(n)), y(nl, cvec(n));
            CFloat *px[nl] = {x[0].data(), x[1].data(), x[2].data()};
            CFloat *py[nl] = {y[0].data(), y[1].data(), y[2].data()};
            double worst = 0, level = 0;
            for (int rep = 0; rep < 20; rep++) {
                ASSERT_EQ(fading_gen_read(a, px, n), n);
                ASSERT_EQ(fading_gen_read(b, py, n), n);
                for (int k = 0; k < nl; k++)
                    for (int i = 0; i < n; i++) {
                        double re = 0, im = 0;
                        for (int j = 0; j <= k; j++) {
                            re += L[k * nl + j] * x[j][i].re;
                            im += L[k * nl + j] * x[j][i].im;
                        }
                        worst = std::max(worst, std::hypot(y[k][i].re - re, y[k][i].im - im));
                        level += std::hypot(re, im) / (20.0 * nl * n);
                    }
            }
            EXPECT_GT(level, 0.1) << type << " " << h;
            EXPECT_LT(worst, 2e-4) << type << " " << h;
            fading_gen_free(a);
            fading_gen_free(b);
            rnd_end(r1);
            rnd_end(r2);
        }
    }
    RndState *rng = rnd_init(1);
    FadingGen *c = fading_gen_new_mixed(rng, CHAN_PATH_RAYLEIGH, 0.25f, 1.0f, nl, L);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(fading_gen_is_mixed(c));
    fading_gen_free(c);
    rnd_end(rng);
}

TEST(FadingGen, ReadsIndependentOfCuts)
{
    RndState *r1 = rnd_init(9), *r2 = rnd_init(9);
    FadingGen *a = fading_gen_new(r1, CHAN_PATH_RAYLEIGH, 0.01f, 1.0f, 1);
    FadingGen *b = fading_gen_new(r2, CHAN_PATH_RAYLEIGH, 0.01f, 1.0f, 1);
    cvec x(5000), y(5000);
    CFloat *px[1] = {x.data()};
    for (int off = 0; off < 5000; off += 1000) {
        px[0] = x.data() + off;
        fading_gen_read(a, px, 1000);
    }
    int cuts[] = {1, 7, 1024, 300, 999};
    for (int off = 0, i = 0; off < 5000; i++) {
        int k = std::min(cuts[i % 5], 5000 - off);
        CFloat *py[1] = {y.data() + off};
        fading_gen_read(b, py, k);
        off += k;
    }
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(x[i].re, y[i].re) << i;
    CFloat *p0[1] = {x.data()};
    EXPECT_EQ(fading_gen_read(a, p0, 1025), -1);
    fading_gen_free(a);
    fading_gen_free(b);
    rnd_end(r1);
    rnd_end(r2);
    EXPECT_EQ(fading_gen_new(nullptr, CHAN_PATH_CONSTANT, 0.1f, 1.0f, 1), nullptr);
}

} // namespace
