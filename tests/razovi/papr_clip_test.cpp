// PAPR clipper: allowance layout and emission mask, threshold, the clipping
// and limiting passes against their scalar references, and the effect on a
// random OFDM symbol measured with FFTW.
#include "razovi/papr_clip.h"

#include "papr/papr_clip_int.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

struct Aligned {
    CFloat *p;
    explicit Aligned(size_t n)
    {
        p = static_cast<CFloat *>(std::aligned_alloc(32, ((n * sizeof(CFloat) + 31) / 32) * 32));
        std::memset(p, 0, n * sizeof(CFloat));
    }
    ~Aligned()
    {
        std::free(p);
    }
};

PaprClipParams
params(int n, int n_sc)
{
    PaprClipParams p{};
    p.a_max = 6.0f;
    p.evm_max = 0.08f;
    p.inband_offset = 0.0f;
    p.gain = 1.0f;
    p.fft_len = n;
    p.oversampling = 4;
    p.n_sc = n_sc;
    return p;
}

TEST(PaprClip, AllowanceLayout)
{
    PaprClipParams p = params(2048, 1200);
    p.n_points = 2;
    p.points[0] = {1.0f, -20.0f};
    p.points[1] = {5.0f, -40.0f};
    PaprClip *c = papr_clip_init(&p);
    ASSERT_NE(c, nullptr);
    float e = 1.5275252f * 0.08f;
    float v_in = e * e;
    EXPECT_EQ(c->allowance[1024], 0.0f);
    for (int k = 424; k <= 1624; k++) {
        if (k != 1024) {
            ASSERT_FLOAT_EQ(c->allowance[k], v_in) << k;
        }
    }
    EXPECT_NEAR(c->allowance[423], 0.01f, 1e-7); // 15 kHz: -20 dB
    EXPECT_NEAR(c->allowance[1625], 0.01f, 1e-7);
    EXPECT_NEAR(c->allowance[424 - 200], 1e-3f, 1e-8); // 3 MHz: -30 dB
    EXPECT_NEAR(c->allowance[1624 + 200], 1e-3f, 1e-8);
    EXPECT_NEAR(c->allowance[0], 1e-4f, 1e-9); // 6.36 MHz: -40 dB
    EXPECT_NEAR(c->threshold, std::sqrt(8192.0) * std::pow(10.0, 6.0 / 20), 1e-2);
    papr_clip_end(c);

    // No points: 0 dB out of band, scaled by g^2.
    p.n_points = 0;
    p.gain = 0.5f;
    c = papr_clip_init(&p);
    EXPECT_NEAR(c->allowance[0], 0.25f, 1e-6);
    EXPECT_NEAR(c->allowance[500], v_in * 0.25f, 1e-7);
    papr_clip_end(c);

    // The mask follows the carrier's subcarrier spacing.
    p = params(2048, 1200);
    p.n_points = 2;
    p.points[0] = {0.015f, -10.0f};
    p.points[1] = {0.045f, -30.0f};
    p.scs_khz = 30.0f;
    c = papr_clip_init(&p);
    EXPECT_NEAR(c->allowance[423], 0.01f, 1e-6); // 30 kHz: half-way, -20 dB
    EXPECT_NEAR(c->allowance[422], 1e-3f, 1e-7); // 60 kHz: beyond the last point
    papr_clip_end(c);
}

TEST(PaprClip, RefusedParameters)
{
    PaprClipParams p = params(2048, 2048);
    EXPECT_EQ(papr_clip_init(&p), nullptr); // n_sc >= n
    p = params(2047, 1200);
    EXPECT_EQ(papr_clip_init(&p), nullptr);
    p = params(2048, 1200);
    p.n_points = 9;
    EXPECT_EQ(papr_clip_init(&p), nullptr);
    p = params(2048, 1200);
    p.oversampling = 0;
    EXPECT_EQ(papr_clip_init(&p), nullptr);
    p = params(22, 12); // no plan for 4 * 22 = 8 * 11 points
    EXPECT_EQ(papr_clip_init(&p), nullptr);
}

TEST(PaprClip, PassesMatchScalarReferences)
{
    std::mt19937 g(1);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    for (int n : {2, 4, 64, 1000}) {
        Aligned a(n), b(n), src(n);
        std::vector<float> allow(n);
        std::vector<uint8_t> mask(n);
        for (int i = 0; i < n; i++) {
            a.p[i] = b.p[i] = CFloat{3 * nd(g), 3 * nd(g)};
            src.p[i] = CFloat{nd(g), nd(g)};
            allow[i] = (i % 5 == 0) ? 0.0f : std::fabs(nd(g)) * 0.5f;
            mask[i] = i % 7 == 0;
        }
        papr_clip_peaks(a.p, n, 2.5f);
        papr_clip_peaks_ref(b.p, n, 2.5f);
        ASSERT_EQ(std::memcmp(a.p, b.p, n * sizeof(CFloat)), 0) << n;
        for (int i = 0; i < n; i++)
            ASSERT_LE(std::hypot(a.p[i].re, a.p[i].im), 2.5f * 1.001f);
        papr_clip_limit(a.p, src.p, mask.data(), allow.data(), n, 0.5f);
        papr_clip_limit_ref(b.p, src.p, mask.data(), allow.data(), n, 0.5f);
        ASSERT_EQ(std::memcmp(a.p, b.p, n * sizeof(CFloat)), 0) << n;
    }
}

// Peak-to-average power ratio of the 4x oversampled time signal (FFTW).
double
papr_db(const CFloat *bins, int n)
{
    int N = 4 * n, h = n / 2;
    fftwf_complex *in = fftwf_alloc_complex(N), *out = fftwf_alloc_complex(N);
    std::memset(in, 0, N * sizeof(fftwf_complex));
    for (int i = 0; i < h; i++) {
        in[i][0] = bins[h + i].re;
        in[i][1] = bins[h + i].im;
        in[N - h + i][0] = bins[i].re;
        in[N - h + i][1] = bins[i].im;
    }
    fftwf_plan pl = fftwf_plan_dft_1d(N, in, out, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(pl);
    double peak = 0, sum = 0;
    for (int i = 0; i < N; i++) {
        double p = (double)out[i][0] * out[i][0] + (double)out[i][1] * out[i][1];
        peak = std::max(peak, p);
        sum += p;
    }
    fftwf_destroy_plan(pl);
    fftwf_free(in);
    fftwf_free(out);
    return 10 * std::log10(peak / (sum / N));
}

TEST(PaprClip, ClipsRandomSymbolWithinBudgets)
{
    const int n = 2048, n_sc = 1200;
    PaprClipParams p = params(n, n_sc);
    p.a_max = 3.0f; // peaks above 3 dB of the rms of a unit-power symbol
    p.n_points = 1;
    p.points[0] = {0.5f, -30.0f};
    // Unit-power QPSK bins: the oversampled time signal has rms sqrt(n_sc),
    // which the clipper's nominal amplitude sqrt(N) g matches.
    p.gain = std::sqrt((float)n_sc / (4.0f * n));
    PaprClip *c = papr_clip_init(&p);
    ASSERT_NE(c, nullptr);
    Aligned src(n), dst(n), work(4 * n);
    std::vector<uint8_t> mask(n, 0);
    mask[100 + n / 2] = 1;
    std::mt19937 g(5);
    const float qpsk = 0.70710677f;
    for (int d = 1; d <= n_sc / 2; d++) {
        for (int k : {n / 2 + d, n / 2 - d})
            src.p[k] = CFloat{(g() & 1) ? qpsk : -qpsk, (g() & 1) ? qpsk : -qpsk};
    }
    double before = papr_db(src.p, n);
    papr_clip_process(c, dst.p, src.p, mask.data(), work.p);
    double after = papr_db(dst.p, n);
    EXPECT_LT(after, before - 1.0) << before << " -> " << after;
    for (int k = 0; k < n; k++) {
        double er = dst.p[k].re - src.p[k].re, ei = dst.p[k].im - src.p[k].im;
        double w = mask[k] ? 0.0 : c->allowance[k];
        EXPECT_LE(er * er + ei * ei, w * 1.002 + 1e-12) << k;
    }
    EXPECT_EQ(dst.p[n / 2].re, src.p[n / 2].re);
    EXPECT_EQ(dst.p[n / 2 + 100].re, src.p[n / 2 + 100].re);
    EXPECT_EQ(dst.p[n / 2 + 100].im, src.p[n / 2 + 100].im);

    // Far below the threshold: unchanged up to the rounding of two FFTs.
    PaprClipParams q = p;
    q.a_max = 40.0f;
    PaprClip *c2 = papr_clip_init(&q);
    papr_clip_process(c2, dst.p, src.p, mask.data(), work.p);
    for (int k = 0; k < n; k++) {
        EXPECT_NEAR(dst.p[k].re, src.p[k].re, 1e-5 * qpsk + 1e-9) << k;
        EXPECT_NEAR(dst.p[k].im, src.p[k].im, 1e-5 * qpsk + 1e-9) << k;
    }
    papr_clip_end(c2);
    papr_clip_end(c);
}

} // namespace
