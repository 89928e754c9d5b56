// Receive combining and detection kernels: vector forms against the scalar
// definitions over odd lengths and misaligned buffers, and against the
// linear algebra written here in double.
#include "libltephy/rx_combine.h"

#include "kernels_ref.h"

#include <complex>
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <vector>

namespace
{
using cd = std::complex<double>;

cd
c(CFloat x)
{
    return cd(x.re, x.im);
}

std::vector<CFloat>
rnd(int n, int seed, float lo = -1, float hi = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<CFloat> v(n);
    for (auto &x : v)
        x = {u(rng), u(rng)};
    return v;
}

const int LENS[] = {0, 1, 2, 3, 5, 7, 12, 13, 257};

void
expect_close(const CFloat *a, const CFloat *b, int n, float tol)
{
    for (int i = 0; i < n; i++) {
        ASSERT_NEAR(a[i].re, b[i].re, tol * (1 + fabsf(b[i].re))) << i;
        ASSERT_NEAR(a[i].im, b[i].im, tol * (1 + fabsf(b[i].im))) << i;
    }
}

TEST(ExtractDataRe, EqualsScalarAndEdgeCases)
{
    std::mt19937 rng(3);
    const int S = 300;
    auto src = rnd(8 * S, 1);
    std::vector<float> srcf(8 * S);
    for (int i = 0; i < 8 * S; i++)
        srcf[i] = src[i].re;
    for (int ns : {1, 2, 3, 4, 8})
        for (int n : LENS) {
            std::vector<uint8_t> mask(n + 1);
            for (auto &m : mask)
                m = (uint8_t)(rng() % 3 == 0);
            std::vector<CFloat> a(8 * S), b(8 * S);
            std::vector<float> af(8 * S), bf(8 * S);
            int ma = extract_data_re(a.data() + 1, S, src.data() + 1, S, mask.data(), n, ns);
            int mb = extract_data_re_ref(b.data() + 1, S, src.data() + 1, S, mask.data(), n, ns);
            ASSERT_EQ(ma, mb);
            ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(CFloat) * a.size()));
            int fa = extract_data_re_f32(af.data(), S, srcf.data(), S, mask.data(), n, ns);
            int fb = extract_data_re_f32_ref(bf.data(), S, srcf.data(), S, mask.data(), n, ns);
            ASSERT_EQ(fa, ma);
            ASSERT_EQ(fb, ma);
            ASSERT_EQ(0, memcmp(af.data(), bf.data(), sizeof(float) * af.size()));
            int zeros = 0;
            for (int i = 0; i < n; i++)
                zeros += mask[i] == 0;
            ASSERT_EQ(ma, zeros);
        }
    const CFloat s[8] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}};
    const uint8_t m[4] = {0, 1, 1, 0}, z[3] = {0, 0, 0};
    CFloat d[8];
    ASSERT_EQ(2, extract_data_re(d, 4, s, 4, m, 4, 2));
    EXPECT_EQ(d[0].re, 0);
    EXPECT_EQ(d[1].re, 3);
    EXPECT_EQ(d[4].re, 10);
    EXPECT_EQ(d[5].re, 13);
    EXPECT_EQ(3, extract_data_re(d, 4, s, 4, z, 3, 1));
}

TEST(MrcCombine, EqualsScalarAndDefinition)
{
    for (int nr : {1, 2, 3, 4})
        for (int n : LENS)
            for (int off : {0, 1}) {
                const int S = 260;
                auto y = rnd(nr * S + 2, nr * 7 + n), h = rnd(nr * S + 2, nr * 11 + n);
                std::vector<CFloat> a(n + 2), b(n + 2);
                std::vector<float> ga(n + 2), gb(n + 2);
                mrc_combine(a.data() + off, ga.data() + off, y.data() + off, S, h.data() + off, S,
                            n, nr);
                mrc_combine_ref(b.data() + off, gb.data() + off, y.data() + off, S, h.data() + off,
                                S, n, nr);
                expect_close(a.data(), b.data(), n + 2, 1e-5f);
                for (int i = 0; i < n; i++) {
                    ASSERT_NEAR(ga[off + i], gb[off + i], 1e-5 * (1 + gb[off + i]));
                    cd num = 0;
                    double den = 0;
                    for (int r = 0; r < nr; r++) {
                        num += std::conj(c(h[off + r * S + i])) * c(y[off + r * S + i]);
                        den += std::norm(c(h[off + r * S + i]));
                    }
                    // About 12 bits of reciprocal.
                    ASSERT_NEAR(std::abs(c(a[off + i]) - num / den), 0,
                                1e-3 * std::abs(num / den) + 1e-6);
                    ASSERT_NEAR(gb[off + i], den, 1e-5 * den);
                }
            }
}

TEST(Mmse2Layer, EqualsScalarAndDefinition)
{
    const float nv = 0.05f, gs = 2.8f;
    for (int nr : {1, 2, 4, 8})
        for (int n : LENS)
            for (int off : {0, 1}) {
                const int S = 260, LS = 300;
                auto y = rnd(nr * S + 2, nr + 3 * n), h = rnd(2 * nr * S + 2, nr + 5 * n);
                std::vector<CFloat> a(2 * LS), b(2 * LS);
                std::vector<float> ga(2 * LS), gb(2 * LS);
                mmse_detect_2layer(a.data(), ga.data(), LS, off, y.data() + off, S, gs, nv, 1.0f,
                                   h.data() + off, S, n, nr, 2);
                mmse_detect_2layer_ref(b.data(), gb.data(), LS, off, y.data() + off, S, gs, nv,
                                       1.0f, h.data() + off, S, n, nr, 2);
                expect_close(a.data(), b.data(), 2 * LS, 1e-4f);
                for (int i = 0; i < 2 * LS; i++)
                    ASSERT_NEAR(
                            ga[i], gb[i],
                            1e-3 * (1 + fabsf(gb[i]))); // reciprocal estimate of a rounded input
                // (H^H H + nv I)^-1 H^H y in double.
                for (int i = 0; i < n; i++) {
                    cd A = nv, B = nv, T = 0, u0 = 0, u1 = 0;
                    for (int r = 0; r < nr; r++) {
                        cd h0 = c(h[off + 2 * r * S + i]), h1 = c(h[off + (2 * r + 1) * S + i]);
                        cd yy = c(y[off + r * S + i]);
                        A += std::norm(h0);
                        B += std::norm(h1);
                        T += std::conj(h0) * h1;
                        u0 += std::conj(h0) * yy;
                        u1 += std::conj(h1) * yy;
                    }
                    cd det = A * B - std::norm(T);
                    cd x0 = (B * u0 - T * u1) / det, x1 = (A * u1 - std::conj(T) * u0) / det;
                    ASSERT_NEAR(std::abs(c(b[off + i]) - x0), 0, 2e-3 * (1 + std::abs(x0)));
                    ASSERT_NEAR(std::abs(c(b[LS + off + i]) - x1), 0, 2e-3 * (1 + std::abs(x1)));
                    double g0 = gs / (2 * nv) / (B.real() / det.real());
                    ASSERT_NEAR(gb[off + i], g0, 2e-3 * g0);
                }
            }
}

TEST(Mmse2Layer, OrthogonalUnitChannels)
{
    const float nv = 0.1f, gs = 2.8f;
    // Antenna 0 sees layer 0 only, antenna 1 layer 1 only.
    const CFloat h[4] = {{1, 0}, {0, 0}, {0, 0}, {1, 0}};
    const CFloat y[2] = {{0.5f, -0.25f}, {-1, 2}};
    CFloat d[2];
    float g[2];
    mmse_detect_2layer(d, g, 1, 0, y, 1, gs, nv, 1.0f, h, 1, 1, 2, 2);
    EXPECT_NEAR(d[0].re, 0.5 / 1.1, 1e-3);
    EXPECT_NEAR(d[0].im, -0.25 / 1.1, 1e-3);
    EXPECT_NEAR(d[1].re, -1 / 1.1, 1e-3);
    EXPECT_NEAR(d[1].im, 2 / 1.1, 1e-3);
    EXPECT_NEAR(g[0], gs * 1.1 / (2 * nv), 1e-2);
    EXPECT_NEAR(g[1], gs * 1.1 / (2 * nv), 1e-2);
    EXPECT_DEATH(mmse_detect_2layer(d, g, 1, 0, y, 1, gs, nv, 1.0f, h, 1, 1, 2, 1), "mode == 2");
}

TEST(ChanApplyPrecoding, EqualsScalarAndDefinition)
{
    for (int np : {1, 2, 3, 4, 8})
        for (int nl : {1, 2, 3, 4})
            for (int nr : {1, 2})
                for (int n : {0, 1, 3, 12, 13}) {
                    const int S = 20;
                    auto h = rnd(nr * np * S + 1, np * 100 + nl), w = rnd(np * nl, np + nl);
                    std::vector<CFloat> a(nr * nl * S + 1), b(nr * nl * S + 1);
                    chan_apply_precoding(a.data() + 1, S, h.data() + 1, S, w.data(), nl, n, nr, np,
                                         nl);
                    chan_apply_precoding_ref(b.data() + 1, S, h.data() + 1, S, w.data(), nl, n, nr,
                                             np, nl);
                    expect_close(a.data(), b.data(), (int)a.size(), 1e-5f);
                    for (int r = 0; r < nr; r++)
                        for (int l = 0; l < nl; l++)
                            for (int k = 0; k < n; k++) {
                                cd s = 0;
                                for (int p = 0; p < np; p++)
                                    s += c(h[1 + (r * np + p) * S + k]) * c(w[p * nl + l]);
                                ASSERT_NEAR(std::abs(c(b[1 + (r * nl + l) * S + k]) - s), 0, 1e-5);
                            }
                }
}

TEST(SoftDemapWeighted, EqualsScalarAndClamps)
{
    auto sym = rnd(300, 9, -3, 3);
    std::vector<float> w(300);
    for (int i = 0; i < 300; i++)
        w[i] = 0.5f + (float)(i % 7);
    const int bits[6] = {1, 2, 4, 6, 8, 10};
    for (int mod = 0; mod < 6; mod++)
        for (int n : LENS) {
            std::vector<int8_t> a(n * 10 + 1, 99), b(n * 10 + 1, 99);
            soft_demap_weighted(a.data(), sym.data() + 1, w.data(), n, mod, 1);
            soft_demap_weighted_ref(b.data(), sym.data() + 1, w.data(), n, mod, 1);
            ASSERT_EQ(a, b);
            for (int i = 0; i < n * bits[mod]; i++)
                ASSERT_TRUE(a[i] >= -28 && a[i] <= 28);
            ASSERT_EQ(a[n * bits[mod]], 99);
        }
    // QPSK: a positive soft bit stands for bit 1 (negative components).
    const CFloat s[1] = {{-0.7f, 0.7f}};
    const float one[1] = {1};
    int8_t o[2];
    soft_demap_weighted(o, s, one, 1, 1, 0);
    EXPECT_GT(o[0], 0);
    EXPECT_LT(o[1], 0);
    EXPECT_DEATH(soft_demap_weighted(o, s, one, 1, 6, 0), "");
}

TEST(LayerInterleave, EqualsScalarAndOrder)
{
    auto src = rnd(4 * 300, 4);
    std::vector<float> srcf(4 * 300);
    for (int i = 0; i < 4 * 300; i++)
        srcf[i] = src[i].im;
    for (int nl = 1; nl <= 4; nl++)
        for (int n : LENS) {
            std::vector<CFloat> a(4 * n + 1), b(4 * n + 1);
            std::vector<float> af(4 * n + 1), bf(4 * n + 1);
            layer_interleave(a.data() + 1, src.data() + 1, 300, n, nl);
            layer_interleave_ref(b.data() + 1, src.data() + 1, 300, n, nl);
            ASSERT_EQ(0, memcmp(a.data(), b.data(), sizeof(CFloat) * a.size()));
            layer_interleave_f32(af.data(), srcf.data(), 300, n, nl);
            layer_interleave_f32_ref(bf.data(), srcf.data(), 300, n, nl);
            ASSERT_EQ(af, bf);
        }
    const CFloat l3[6] = {{0, 0}, {1, 0}, {10, 0}, {11, 0}, {20, 0}, {21, 0}};
    CFloat d[6];
    layer_interleave(d, l3, 2, 2, 3);
    const float exp[6] = {0, 10, 20, 1, 11, 21};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(d[i].re, exp[i]);
    EXPECT_DEATH(layer_interleave(d, l3, 2, 2, 5), "");
}

// SFBC encoder of TS 36.211 6.3.4.3 for one pair (x0, x1) on ports (pa, pb):
// RE 0: pa sends x0, pb sends -conj(x1); RE 1: pa sends x1, pb sends conj(x0).
TEST(DecodeCellsTxDiv, SfbcAndFstdRoundTrip)
{
    std::mt19937 rng(8);
    for (int np : {2, 4})
        for (int nr : {1, 2})
            for (int phase : {0, 1, 2, 3, -1, -2}) {
                const int n = 12;
                auto x = rnd(n, np * 10 + nr), hh = rnd(np * nr * n, np + nr + 20);
                std::vector<CFloat> y(nr * n), h(np * nr * n);
                // Flat channel per pair (the decoder uses the pair's first RE).
                for (int s = 0; s < np * nr; s++)
                    for (int i = 0; i < n; i++)
                        h[s * n + i] = hh[s * n + (i & ~1)];
                for (int q = 0; q < n / 2; q++) {
                    int pa = 0, pb = 1;
                    if (np == 4) {
                        int sel = phase >= 0 ? ((phase ^ (2 * q)) >> 1) & 1 : phase & 1;
                        pa = sel ? 1 : 0;
                        pb = sel ? 3 : 2;
                    }
                    cd x0 = c(x[2 * q]), x1 = c(x[2 * q + 1]);
                    for (int r = 0; r < nr; r++) {
                        cd ha = c(h[(r * np + pa) * n + 2 * q]),
                           hb = c(h[(r * np + pb) * n + 2 * q]);
                        cd y0 = ha * x0 - hb * std::conj(x1), y1 = ha * x1 + hb * std::conj(x0);
                        y[r * n + 2 * q] = {(float)y0.real(), (float)y0.imag()};
                        y[r * n + 2 * q + 1] = {(float)y1.real(), (float)y1.imag()};
                    }
                }
                std::vector<uint8_t> mask(n, 0);
                CFloat d[12], e[12];
                float g[12], ge[12];
                ASSERT_EQ(n, decode_cells_tx_div(d, g, y.data(), n, h.data(), n, mask.data(), n, np,
                                                 phase, nr));
                ASSERT_EQ(n, decode_cells_tx_div_ref(e, ge, y.data(), n, h.data(), n, mask.data(),
                                                     n, np, phase, nr));
                expect_close(d, e, n, 1e-6f);
                for (int i = 0; i < n; i++)
                    ASSERT_NEAR(std::abs(c(d[i]) - c(x[i])), 0, 1e-4) << np << " " << phase;
            }
}

TEST(DecodeCellsTxDiv, MaskOnePortAndLimits)
{
    // 2 ports, one antenna, h0 = 1, h1 = 0: x0 = y0, x1 = y1, gain 1.
    const CFloat y[2] = {{0.3f, -0.2f}, {1, 2}}, h[4] = {{1, 0}, {1, 0}, {0, 0}, {0, 0}};
    const uint8_t m0[2] = {0, 0};
    CFloat d[2];
    float g[2];
    ASSERT_EQ(2, decode_cells_tx_div(d, g, y, 2, h, 2, m0, 2, 2, 0, 1));
    EXPECT_FLOAT_EQ(d[0].re, 0.3f);
    EXPECT_FLOAT_EQ(d[1].im, 2);
    EXPECT_EQ(g[0], 1);
    // One port with reserved REs: MRC over the extracted data REs.
    auto yy = rnd(24, 1), hh = rnd(24, 2);
    const uint8_t mask[12] = {1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1};
    CFloat a[12], b[12];
    float ga[12], gb[12];
    int m = decode_cells_tx_div(a, ga, yy.data(), 12, hh.data(), 12, mask, 12, 1, 0, 2);
    ASSERT_EQ(m, 7);
    ASSERT_EQ(m, decode_cells_tx_div_ref(b, gb, yy.data(), 12, hh.data(), 12, mask, 12, 1, 0, 2));
    expect_close(a, b, m, 1e-5f);
    int k = 0;
    for (int i = 0; i < 12; i++) {
        if (mask[i])
            continue;
        cd num = std::conj(c(hh[i])) * c(yy[i]) + std::conj(c(hh[12 + i])) * c(yy[12 + i]);
        double den = std::norm(c(hh[i])) + std::norm(c(hh[12 + i]));
        EXPECT_NEAR(std::abs(c(a[k]) - num / den), 0, 1e-3 * std::abs(num / den));
        k++;
    }
    EXPECT_DEATH(decode_cells_tx_div(a, ga, yy.data(), 13, hh.data(), 13, mask, 13, 1, 0, 1),
                 "n <= N_SC_RB");
    EXPECT_DEATH(decode_cells_tx_div(a, ga, yy.data(), 12, hh.data(), 12, mask, 12, 3, 0, 1), "");
}

} // namespace

namespace
{

TEST(MrcCombine, ZeroChannelGivesZeroNotNan)
{
    const CFloat y[6] = {{1, 1}, {2, 2}, {3, 3}, {1, 1}, {2, 2}, {3, 3}};
    const CFloat h[6] = {};
    CFloat a[3], b[3];
    float ga[3], gb[3];
    mrc_combine(a, ga, y, 3, h, 3, 3, 2);
    mrc_combine_ref(b, gb, y, 3, h, 3, 3, 2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a[i].re, 0);
        EXPECT_EQ(a[i].im, 0);
        EXPECT_EQ(b[i].re, 0);
        EXPECT_EQ(ga[i], 0);
    }
}

} // namespace
