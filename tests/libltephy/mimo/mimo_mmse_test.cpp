// MMSE equalisation of 3 to 8 layers: vector kernels against their scalar
// versions over the count set with misaligned buffers, the closed-form
// cases, the pair form, the scratch it takes, and numpy's MMSE estimate and
// post-MMSE SINR.
#include "kernels_ref.h"
#include "mimo_test_util.h"

#include <cmath>
#include <gtest/gtest.h>
#include <stdio.h>

using namespace mimo_test;

namespace
{

class MimoMmseTest : public ::testing::Test
{
  protected:
    MxcsrScope csr_;
};

using MimoMmseDeathTest = MimoMmseTest;

typedef void MmseFn(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                    int h_stride, float weight_scale, float noise, float h_scale, const CFloat *y,
                    int y_stride, int count);

/// Inputs and outputs of one call, in guarded, misaligned buffers.
struct Case {
    int L, n_rx, count, per; // per: REs per channel value (2 for the pair form)
    int h_stride, y_stride, out_stride;
    Guarded H, y, x, w;
    Case(int l, int nrx, int cnt, int per_, int offset)
        : L(l), n_rx(nrx), count(cnt), per(per_), h_stride(cnt + 3), y_stride(per_ * cnt + 5),
          out_stride(per_ * cnt + 2), H(2 * (size_t)(cnt + 3) * l * nrx, offset),
          y(2 * (size_t)(per_ * cnt + 5) * nrx, offset + 1),
          x(2 * (size_t)(per_ * cnt + 2) * l, offset + 2),
          w((size_t)(per_ * cnt + 2) * l, offset + 3)
    {
    }
    CFloat &h(int r, int l, int i)
    {
        return H.c()[(size_t)(r * L + l) * h_stride + i];
    }
    CFloat &yv(int r, int e)
    {
        return y.c()[(size_t)r * y_stride + e];
    }
    CFloat &xv(int l, int e)
    {
        return x.c()[(size_t)l * out_stride + e];
    }
    float &wv(int l, int e)
    {
        return w.f()[(size_t)l * out_stride + e];
    }
    void fill_random(std::mt19937 &rng)
    {
        for (int r = 0; r < n_rx; r++)
            for (int l = 0; l < L; l++)
                for (int i = 0; i < count; i++) {
                    const cf v = crandn(rng);
                    h(r, l, i) = CFloat{v.real(), v.imag()};
                }
        for (int r = 0; r < n_rx; r++)
            for (int e = 0; e < per * count; e++) {
                const cf v = crandn(rng);
                yv(r, e) = CFloat{v.real(), v.imag()};
            }
    }
    void run(MmseFn *fn, float c, float noise, float e)
    {
        fn(x.c(), w.f(), out_stride, L, n_rx, H.c(), h_stride, c, noise, e, y.c(), y_stride, count);
    }
    /// Whether exactly the count (or 2 count) entries of every output row
    /// were written and nothing else.
    bool writes_exact() const
    {
        return only_rows(x, 2 * out_stride, 2 * per * count) &&
               only_rows(w, out_stride, per * count);
    }
    static bool only_rows(const Guarded &g, int stride, int len)
    {
        return g.untouched_except([&](ptrdiff_t k) { return k % stride < len; });
    }
};

TEST_F(MimoMmseTest, KernelsMatchScalarVersions)
{
    std::mt19937 rng(21);
    for (int per = 1; per <= 2; per++) {
        MmseFn *fn = per == 1 ? mimo_mmse_equalize : mimo_mmse_equalize_pair;
        MmseFn *ref = per == 1 ? mimo_mmse_equalize_ref : mimo_mmse_equalize_pair_ref;
        for (int L = 3; L <= 8; L++)
            for (int n_rx = 1; n_rx <= 8; n_rx++)
                for (int count : kernel_counts()) {
                    const int offset = (L + n_rx + count) % 4;
                    Case k(L, n_rx, count, per, offset), r(L, n_rx, count, per, offset);
                    k.fill_random(rng);
                    for (int rr = 0; rr < n_rx; rr++) {
                        for (int l = 0; l < L; l++)
                            for (int i = 0; i < count; i++)
                                r.h(rr, l, i) = k.h(rr, l, i);
                        for (int e = 0; e < per * count; e++)
                            r.yv(rr, e) = k.yv(rr, e);
                    }
                    // Noise well above the smallest eigenvalues of a rank-deficient
                    // H^H H keeps the comparison about indexing, not conditioning.
                    k.run(fn, 2.8f, 0.5f, 1.0f);
                    r.run(ref, 2.8f, 0.5f, 1.0f);
                    SCOPED_TRACE(testing::Message() << "pair " << (per == 2) << " L " << L
                                                    << " n_rx " << n_rx << " count " << count);
                    ASSERT_TRUE(k.writes_exact());
                    ASSERT_TRUE(r.writes_exact());
                    for (int l = 0; l < L; l++)
                        for (int e = 0; e < per * count; e++) {
                            const cf xk(k.xv(l, e).re, k.xv(l, e).im);
                            const cf xr(r.xv(l, e).re, r.xv(l, e).im);
                            ASSERT_LE(std::abs(xk - xr), 1e-4f * std::max(1.0f, std::abs(xr)))
                                    << l << " " << e;
                            ASSERT_NEAR(k.wv(l, e), r.wv(l, e), 1e-4f * r.wv(l, e))
                                    << l << " " << e;
                        }
                }
    }
}

TEST_F(MimoMmseTest, IdentityChannelScalesBySigma)
{
    std::mt19937 rng(22);
    const float noise = 0.3f, c = 2.8f;
    for (int per = 1; per <= 2; per++)
        for (int L = 3; L <= 8; L++) {
            const int count = 2 * lanes() + 3;
            Case k(L, L, count, per, 1);
            k.fill_random(rng);
            for (int r = 0; r < L; r++)
                for (int l = 0; l < L; l++)
                    for (int i = 0; i < count; i++)
                        k.h(r, l, i) = CFloat{r == l ? 1.0f : 0.0f, 0.0f};
            k.run(per == 1 ? mimo_mmse_equalize : mimo_mmse_equalize_pair, c, noise, 1.0f);
            for (int l = 0; l < L; l++)
                for (int e = 0; e < per * count; e++) {
                    const cf want = cf(k.yv(l, e).re, k.yv(l, e).im) / (1.0f + noise);
                    ASSERT_LE(std::abs(cf(k.xv(l, e).re, k.xv(l, e).im) - want), 1e-6f)
                            << per << " " << L << " " << l << " " << e;
                    ASSERT_NEAR(k.wv(l, e), c / (2 * noise) * (1 + noise), 1e-5f);
                }
        }
}

TEST_F(MimoMmseTest, ChannelScaleIsUndone)
{
    std::mt19937 rng(23);
    const float e = 2.5f;
    for (int per = 1; per <= 2; per++)
        for (int L = 3; L <= 8; L++) {
            const int count = 3 * lanes() + 1;
            Case a(L, 8, count, per, 0), b(L, 8, count, per, 2);
            a.fill_random(rng);
            for (int r = 0; r < 8; r++) {
                for (int l = 0; l < L; l++)
                    for (int i = 0; i < count; i++)
                        b.h(r, l, i) = CFloat{a.h(r, l, i).re / e, a.h(r, l, i).im / e};
                for (int k = 0; k < per * count; k++)
                    b.yv(r, k) = a.yv(r, k);
            }
            MmseFn *fn = per == 1 ? mimo_mmse_equalize : mimo_mmse_equalize_pair;
            a.run(fn, 2.8f, 0.1f, 1.0f);
            b.run(fn, 2.8f, 0.1f, e);
            for (int l = 0; l < L; l++)
                for (int k = 0; k < per * count; k++) {
                    const cf xa(a.xv(l, k).re, a.xv(l, k).im), xb(b.xv(l, k).re, b.xv(l, k).im);
                    ASSERT_LE(std::abs(xa - xb), 1e-4f * std::max(1.0f, std::abs(xa)));
                    ASSERT_NEAR(a.wv(l, k), b.wv(l, k), 1e-4f * a.wv(l, k));
                }
        }
}

// The pair form is the per-RE form with the channel repeated on both REs of
// each pair: one weight per pair, one filter, two symbols.
TEST_F(MimoMmseTest, PairsShareFilterAndWeight)
{
    std::mt19937 rng(24);
    for (int L = 3; L <= 8; L++) {
        const int count = 2 * lanes() + 1;
        Case p(L, 8, count, 2, 1), s(L, 8, 2 * count, 1, 3);
        p.fill_random(rng);
        for (int r = 0; r < 8; r++) {
            for (int l = 0; l < L; l++)
                for (int i = 0; i < count; i++)
                    s.h(r, l, 2 * i) = s.h(r, l, 2 * i + 1) = p.h(r, l, i);
            for (int k = 0; k < 2 * count; k++)
                s.yv(r, k) = p.yv(r, k);
        }
        p.run(mimo_mmse_equalize_pair, 2.8f, 0.2f, 1.0f);
        s.run(mimo_mmse_equalize, 2.8f, 0.2f, 1.0f);
        for (int l = 0; l < L; l++)
            for (int i = 0; i < count; i++) {
                ASSERT_EQ(p.wv(l, 2 * i), p.wv(l, 2 * i + 1));
                EXPECT_NE(p.xv(l, 2 * i).re, p.xv(l, 2 * i + 1).re);
                for (int k = 2 * i; k < 2 * i + 2; k++) {
                    const cf xp(p.xv(l, k).re, p.xv(l, k).im), xs(s.xv(l, k).re, s.xv(l, k).im);
                    ASSERT_LE(std::abs(xp - xs), 1e-5f * std::max(1.0f, std::abs(xs)));
                    ASSERT_NEAR(p.wv(l, k), s.wv(l, k), 1e-5f * s.wv(l, k));
                }
            }
    }
}

TEST_F(MimoMmseTest, BadLaneLeavesTheOthers)
{
    std::mt19937 rng(25);
    const int L = 4, count = 2 * lanes();
    for (int per = 1; per <= 2; per++) {
        MmseFn *fn = per == 1 ? mimo_mmse_equalize : mimo_mmse_equalize_pair;
        Case a(L, 4, count, per, 0), b(L, 4, count, per, 0);
        a.fill_random(rng);
        for (int r = 0; r < 4; r++) {
            for (int l = 0; l < L; l++)
                for (int i = 0; i < count; i++)
                    b.h(r, l, i) = a.h(r, l, i);
            for (int k = 0; k < per * count; k++)
                b.yv(r, k) = a.yv(r, k);
        }
        b.h(2, 1, 1) = CFloat{NAN, 0.0f};
        a.run(fn, 2.8f, 0.1f, 1.0f);
        b.run(fn, 2.8f, 0.1f, 1.0f);
        for (int l = 0; l < L; l++)
            for (int k = 0; k < per * count; k++) {
                if (k / per == 1) {
                    EXPECT_TRUE(std::isnan(b.xv(l, k).re)) << l << " " << k;
                    continue;
                }
                ASSERT_EQ(memcmp(&a.xv(l, k), &b.xv(l, k), sizeof(CFloat)), 0) << l << " " << k;
                ASSERT_EQ(a.wv(l, k), b.wv(l, k));
            }
    }
}

TEST_F(MimoMmseTest, PairFormTakesThreeScratchBlocksPerCall)
{
    std::mt19937 rng(26);
    for (int L : {3, 8})
        for (int n_rx : {1, 8})
            for (int count : {0, 1, 257}) {
                Case k(L, n_rx, count, 2, 0);
                k.fill_random(rng);
                const uint32_t depth =
                        stack_depth_of([&] { k.run(mimo_mmse_equalize_pair, 2.8f, 0.1f, 1.0f); });
                EXPECT_EQ(depth, cvec_blocks({L * L, L * L, n_rx * L}))
                        << "L " << L << " n_rx " << n_rx << " count " << count;
                if (count == 0) {
                    EXPECT_TRUE(k.writes_exact());
                }
                // The per-RE form takes none.
                EXPECT_EQ(stack_depth_of([&] { k.run(mimo_mmse_equalize, 2.8f, 0.1f, 1.0f); }), 0u);
            }
}

// x = (H^H H + s2 I)^-1 H^H y and the post-MMSE SINR written with numpy in
// double precision, at condition numbers 10 and 1000 of the Gram matrix:
// the equaliser's symbols, its weights against (c/2)(1 + SINR), and
// mimo_compute_sinr() on the same channels.
TEST_F(MimoMmseTest, AgreesWithNumpyMmseAndSinr)
{
    std::string why;
    const std::string script = numpy_script(why);
    if (script.empty())
        NORVEX_SKIP(why);
    const int count = 4 * lanes() + 3;
    const float noise = 1e-4f, c = 2.8f;
    TempDir dir;
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "/usr/bin/python3 %s mmse %d %g %d %s", script.c_str(), count,
             (double)noise, 200, dir.path().c_str());
    int st = 0;
    norvex_test::run_command(cmd, &st);
    ASSERT_EQ(st, 0) << cmd;
    for (int cond : {10, 1000}) {
        for (int L = 3; L <= 8; L++) {
            std::vector<int> rx_counts = {L};
            if (L != 8)
                rx_counts.push_back(8);
            for (int n_rx : rx_counts) {
                const std::string sfx = "_" + std::to_string(cond) + "_" + std::to_string(L) + "_" +
                                        std::to_string(n_rx);
                const auto hm = read_bin<cf>(dir.path() + "/H" + sfx + ".c64");
                const auto ym = read_bin<cf>(dir.path() + "/y" + sfx + ".c64");
                const auto xr = read_bin<cd>(dir.path() + "/x" + sfx + ".c128");
                const auto sr = read_bin<double>(dir.path() + "/sinr" + sfx + ".f64");
                ASSERT_EQ(hm.size(), (size_t)count * n_rx * L);
                ASSERT_EQ(xr.size(), (size_t)count * L);
                Case k(L, n_rx, count, 1, 1);
                for (int i = 0; i < count; i++)
                    for (int r = 0; r < n_rx; r++) {
                        for (int l = 0; l < L; l++) {
                            const cf v = hm[((size_t)i * n_rx + r) * L + l];
                            k.h(r, l, i) = CFloat{v.real(), v.imag()};
                        }
                        const cf v = ym[(size_t)i * n_rx + r];
                        k.yv(r, i) = CFloat{v.real(), v.imag()};
                    }
                k.run(mimo_mmse_equalize, c, noise, 1.0f);
                std::vector<float> sinr((size_t)L * k.h_stride);
                mimo_compute_sinr(sinr.data(), k.H.c(), k.h_stride, n_rx, L, count, noise);
                double ex = 0, ew = 0, es = 0;
                for (int i = 0; i < count; i++) {
                    double scale = 0;
                    for (int l = 0; l < L; l++)
                        scale = std::max(scale, std::abs(xr[(size_t)i * L + l]));
                    for (int l = 0; l < L; l++) {
                        const cd got(k.xv(l, i).re, k.xv(l, i).im);
                        ex = std::max(ex, std::abs(got - xr[(size_t)i * L + l]) / scale);
                        const double wr = c / 2 * (1 + sr[(size_t)i * L + l]);
                        ew = std::max(ew, std::abs(k.wv(l, i) - wr) / wr);
                        const double srl = sr[(size_t)i * L + l];
                        es = std::max(es,
                                      std::abs(sinr[(size_t)l * k.h_stride + i] - srl) / (1 + srl));
                    }
                }
                printf("[ mmse ] L %d n_rx %d cond %-5d  x rel. error %.2e  weight rel. error "
                       "%.2e  SINR rel. error %.2e\n",
                       L, n_rx, cond, ex, ew, es);
                EXPECT_LT(es, 1e-6 * L * cond) << "L " << L << " n_rx " << n_rx;
                EXPECT_LT(ex, 1e-6 * L * cond) << "L " << L << " n_rx " << n_rx;
                EXPECT_LT(ew, 1e-6 * L * cond) << "L " << L << " n_rx " << n_rx;
            }
        }
    }
}

TEST_F(MimoMmseDeathTest, LayerCountOutsideThreeToEightStops)
{
    Case k(8, 1, 1, 2, 0);
    k.L = 2;
    EXPECT_DEATH(k.run(mimo_mmse_equalize, 2.8f, 0.1f, 1.0f), "L >= 3 && L <= 8");
    EXPECT_DEATH(k.run(mimo_mmse_equalize_pair, 2.8f, 0.1f, 1.0f), "L >= 3 && L <= 8");
    k.L = 9;
    EXPECT_DEATH(k.run(mimo_mmse_equalize, 2.8f, 0.1f, 1.0f), "L >= 3 && L <= 8");
    k.L = 3;
    k.n_rx = 9;
    EXPECT_DEATH(k.run(mimo_mmse_equalize, 2.8f, 0.1f, 1.0f), "n_rx >= 1 && n_rx <= MAX_ANT");
}

} // namespace
