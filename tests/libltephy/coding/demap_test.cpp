// Soft demappers against brute-force max-log over the constellations of
// TS 38.211 5.1 (= TS 36.211 7.1), and the QAM error measure.
#include "libltephy/demap.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

// One axis of square QAM: the amplitude of bits (b0, b2, b4, ...) of
// TS 38.211 5.1.3-5.1.7, e.g. 16QAM (1 - 2 b0)(2 - (1 - 2 b2)).
double
axis_level(const int *b, int levels)
{
    double a = 1.0;
    for (int l = levels - 1; l >= 1; l--)
        a = (double)(1 << (levels - l)) - (1 - 2 * b[l]) * a;
    return (1 - 2 * b[0]) * a;
}

struct Point {
    double re, im;
    int bits[10];
};

// The constellation of Q_m = 2 levels bits per symbol, normalised.
std::vector<Point>
constellation(int qm)
{
    const int levels = qm / 2;
    const double norm = std::sqrt(2.0 * ((1 << (2 * levels)) - 1) / 3.0);
    std::vector<Point> pts;
    for (int v = 0; v < (1 << qm); v++) {
        Point p{};
        int bre[5] = {}, bim[5] = {};
        for (int i = 0; i < qm; i++) {
            p.bits[i] = (v >> (qm - 1 - i)) & 1;
            int *axis = i % 2 ? bim : bre;
            axis[i / 2] = p.bits[i];
        }
        p.re = axis_level(bre, levels) / norm;
        p.im = axis_level(bim, levels) / norm;
        pts.push_back(p);
    }
    return pts;
}

// min |y - s|^2 over s with bit i = 0, minus the same over bit i = 1.
double
maxlog(const std::vector<Point> &pts, double re, double im, int i)
{
    double d[2] = {1e30, 1e30};
    for (const Point &p : pts) {
        const double e = (re - p.re) * (re - p.re) + (im - p.im) * (im - p.im);
        d[p.bits[i]] = std::min(d[p.bits[i]], e);
    }
    return d[0] - d[1];
}

void
demap_weighted(int code, int8_t *out, const CFloat *s, const float *w, int n)
{
    switch (code) {
    case SOFT_DEMAP_QPSK:
        soft_demap_qpsk(out, s, w, n, -2.828427f);
        break;
    case SOFT_DEMAP_16QAM:
        soft_demap_16qam(out, s, w, n);
        break;
    case SOFT_DEMAP_64QAM:
        soft_demap_64qam(out, s, w, n);
        break;
    case SOFT_DEMAP_256QAM:
        soft_demap_256qam(out, s, w, n);
        break;
    default:
        soft_demap_1024qam(out, s, w, n);
        break;
    }
}

void
demap_scaled(int code, int8_t *out, const CFloat *s, float scale, int n)
{
    switch (code) {
    case SOFT_DEMAP_QPSK:
        soft_demap_qpsk_scale(out, s, n, -scale);
        break;
    case SOFT_DEMAP_16QAM:
        soft_demap_16qam_scale(out, s, n, scale);
        break;
    case SOFT_DEMAP_64QAM:
        soft_demap_64qam_scale(out, s, n, scale);
        break;
    default:
        soft_demap_256qam_scale(out, s, n, scale);
        break;
    }
}

// Decision boundaries of bit i on its axis (un-normalised units): midpoints
// between adjacent levels whose bit i differs.
std::vector<int>
boundaries(const std::vector<Point> &pts, int i, double norm)
{
    std::vector<int> b;
    const int levels_n = 1 << (int)std::lround(std::log2(std::sqrt((double)pts.size())));
    for (int a = -levels_n + 1; a + 2 <= levels_n - 1; a += 2) {
        int bit_a = -1, bit_b = -1;
        for (const Point &p : pts) {
            const double x = (i % 2 ? p.im : p.re) * norm;
            if (std::lround(x) == a)
                bit_a = p.bits[i];
            if (std::lround(x) == a + 2)
                bit_b = p.bits[i];
        }
        if (bit_a != bit_b)
            b.push_back(a + 1);
    }
    return b;
}

class DemapTest : public ::testing::TestWithParam<int>
{
};

// Near each decision boundary of a bit the demapper is max-log exactly
// (times the weight); everywhere its hard decision is max-log's.
TEST_P(DemapTest, MatchesMaxLog)
{
    const int code = GetParam(), qm = soft_demap_bits_per_symbol[code];
    const std::vector<Point> pts = constellation(qm);
    const int side = 1 << (qm / 2);
    const double norm = std::sqrt(2.0 * (side * side - 1) / 3.0);
    std::mt19937 rng(code);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);

    for (int i = 0; i < qm; i++) {
        std::vector<CFloat> sym;
        for (int b : boundaries(pts, i, norm))
            for (int t = 0; t < 20; t++) {
                const float x = (float)((b + 0.95 * unit(rng)) / norm);
                const float o = (float)(side * unit(rng) / norm);
                sym.push_back(i % 2 ? CFloat{o, x} : CFloat{x, o});
            }
        ASSERT_FALSE(sym.empty());
        const int n = (int)sym.size();
        for (float weight : {1.0f, 7.5f, 40.0f}) {
            std::vector<float> w(n, weight);
            std::vector<int8_t> out(qm * n + 1, 99), sc(qm * n + 1, 99);
            demap_weighted(code, out.data(), sym.data(), w.data(), n);
            EXPECT_EQ(out[qm * n], 99);
            if (code != SOFT_DEMAP_1024QAM) {
                demap_scaled(code, sc.data(), sym.data(), weight, n);
                ASSERT_EQ(sc, out) << "one-scale member differs";
            }
            for (int k = 0; k < n; k++) {
                const double ref = weight * maxlog(pts, sym[k].re, sym[k].im, i);
                const double want = std::max(-128.0, std::min(127.0, std::nearbyint(ref)));
                ASSERT_NEAR(out[qm * k + i], want, 1.0)
                        << "bit " << i << " symbol " << sym[k].re << "," << sym[k].im;
            }
        }
    }

    // Anywhere, beyond the outermost points too: max-log's hard decision.
    std::vector<CFloat> sym(999);
    for (auto &s : sym)
        s = {(float)(1.3 * unit(rng)), (float)(1.3 * unit(rng))};
    std::vector<float> w(sym.size(), 10.0f);
    std::vector<int8_t> out(qm * sym.size());
    demap_weighted(code, out.data(), sym.data(), w.data(), (int)sym.size());
    for (size_t k = 0; k < sym.size(); k++)
        for (int i = 0; i < qm; i++) {
            const double ref = maxlog(pts, sym[k].re, sym[k].im, i);
            // Away from the boundaries the folded value may be as small as
            // half of max-log's, never of the other sign.
            const int8_t o = out[qm * k + i];
            if (o != 0 || std::fabs(10.0 * ref) >= 3.0) {
                ASSERT_EQ(o > 0, ref > 0) << k << " bit " << i << " ref " << 10.0 * ref;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(All, DemapTest, ::testing::Values(1, 2, 3, 4, 5));

TEST(Demap, Pi2BpskAlternatesAxes)
{
    const double r = 1.0 / std::sqrt(2.0);
    // Symbol k carries b in (1 - 2b)(1 + j) e^(j pi (k mod 2) / 2) / sqrt 2.
    std::vector<CFloat> sym;
    std::vector<int> bits;
    std::mt19937 rng(8);
    for (int k = 0; k < 37; k++) {
        const int b = rng() & 1;
        const double a = (1 - 2 * b) * r;
        sym.push_back(k % 2 ? CFloat{(float)-a, (float)a} : CFloat{(float)a, (float)a});
        bits.push_back(b);
    }
    std::vector<float> w(sym.size(), 1.0f);
    std::vector<int8_t> out(sym.size()), out1(sym.size()), sc(sym.size());
    soft_demap_pi2bpsk(out.data(), sym.data(), w.data(), (int)sym.size(), 0, -2.828427f);
    soft_demap_pi2bpsk_scale(sc.data(), sym.data(), (int)sym.size(), 0, -1.0f);
    for (size_t k = 0; k < sym.size(); k++) {
        EXPECT_EQ(out[k], bits[k] ? 4 : -4) << k;
        EXPECT_EQ(sc[k], out[k]) << k;
    }
    // Parity 1 swaps the two formulas: these symbols then carry no sum.
    soft_demap_pi2bpsk(out1.data(), sym.data(), w.data(), (int)sym.size(), 1, -2.828427f);
    for (size_t k = 0; k < sym.size(); k++)
        EXPECT_EQ(out1[k], 0) << k;
}

TEST(Demap, WeightEdgeCases)
{
    const float r = (float)(1.0 / std::sqrt(2.0));
    const CFloat s[2] = {{r, r}, {r, r}};
    const float w[2] = {1.0f, 100.0f};
    int8_t out[4];
    soft_demap_qpsk(out, s, w, 2, -2.828427f);
    EXPECT_EQ(out[0], -2);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], -128);
    EXPECT_EQ(out[3], -128);
    // A zero weight gives no information; an infinite one keeps its sign.
    const CFloat q[2] = {{0.9f, -0.3f}, {-0.2f, 0.7f}};
    const float w2[2] = {0.0f, INFINITY};
    int8_t o16[8];
    soft_demap_16qam(o16, q, w2, 2);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(o16[i], 0);
    EXPECT_EQ(o16[4], 127);  // -c re, re < 0
    EXPECT_EQ(o16[5], -128); // -c im, im > 0
}

TEST(Evm, MeasuresDistanceToNearestPoint)
{
    for (int order = 1; order <= 5; order++) {
        const std::vector<Point> pts = constellation(2 * order);
        std::vector<CFloat> sym;
        for (const Point &p : pts)
            sym.push_back({(float)p.re, (float)p.im});
        EXPECT_NEAR(qam_evm(sym.data(), (int)sym.size(), order), 0.0f, 1e-4f) << order;
        std::vector<float> v(sym.size());
        qam_evm_values(v.data(), sym.data(), (int)sym.size(), order);
        for (float x : v)
            EXPECT_NEAR(x, 0.0f, 1e-5f);
        // Random symbols against a brute-force nearest point (clamped to the
        // outermost level, i.e. the true nearest constellation point).
        std::mt19937 rng(order);
        std::uniform_real_distribution<double> u(-1.5, 1.5);
        std::vector<CFloat> r(200);
        for (auto &s : r)
            s = {(float)u(rng), (float)u(rng)};
        double total = 0;
        std::vector<float> each(r.size());
        qam_evm_values(each.data(), r.data(), (int)r.size(), order);
        for (size_t k = 0; k < r.size(); k++) {
            double best = 1e30;
            for (const Point &p : pts)
                best = std::min(best, (r[k].re - p.re) * (r[k].re - p.re) +
                                              (r[k].im - p.im) * (r[k].im - p.im));
            EXPECT_NEAR(each[k], best, 1e-4 + 1e-4 * best) << order << " " << k;
            total += best;
        }
        EXPECT_NEAR(qam_evm(r.data(), (int)r.size(), order), total, 1e-3 * total) << order;
    }
    // A 16QAM point moved by 0.1 along one axis adds 0.01.
    const CFloat moved = {(float)(1.0 / std::sqrt(10.0) + 0.1), (float)(3.0 / std::sqrt(10.0))};
    EXPECT_NEAR(qam_evm(&moved, 1, 2), 0.01f, 1e-5f);
    EXPECT_EQ(qam_evm(&moved, 0, 2), 0.0f);
}

} // namespace
