// Signal helpers: the lane-structured kernels against their scalar
// references (identical bits), against double-precision truth, and the
// integer and bit-string services against plain bit-by-bit models.
#include "razovi/sigutil.h"

#include "kernels_ref.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

using cvec = std::vector<CFloat>;

const int LENGTHS[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 13, 15, 16, 17, 31, 33, 257, 1000};

cvec
random_vec(int n, unsigned seed, float amp = 1.0f)
{
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-amp, amp);
    cvec v(n);
    for (auto &x : v)
        x = CFloat{u(g), u(g)};
    return v;
}

bool
same_bits(const void *a, const void *b, size_t n)
{
    return std::memcmp(a, b, n) == 0;
}

TEST(FreqShift, MatchesReferenceEveryLengthAndOffset)
{
    for (int n : LENGTHS) {
        for (int off = 0; off < 4; off++) {
            cvec src = random_vec(n + 4, n + 1), d1(n + 4, CFloat{7, 7}), d2(n + 4, CFloat{7, 7});
            const CFloat *s = src.data() + off;
            CFloat *a = d1.data() + off, *b = d2.data() + off;
            freq_shift(a, s, n, 0.0123f, -1.1f);
            const CFloat *sp[1] = {s};
            CFloat *bp[1] = {b};
            freq_shift_multi_ref(bp, sp, n, 1, 0.0123f, -1.1f);
            ASSERT_TRUE(same_bits(d1.data(), d2.data(), d1.size() * sizeof(CFloat)))
                    << n << " " << off;
        }
    }
}

TEST(FreqShift, AgainstExactRotation)
{
    int n = 4000;
    cvec x = random_vec(n, 3), y(n);
    float step = 0.37f, ph0 = 0.5f;
    freq_shift(y.data(), x.data(), n, step, ph0);
    for (int k = 0; k < n; k++) {
        std::complex<double> r = std::complex<double>(x[k].re, x[k].im) *
                                 std::polar(1.0, (double)ph0 + (double)k * (double)step);
        ASSERT_NEAR(y[k].re, r.real(), 2e-4) << k;
        ASSERT_NEAR(y[k].im, r.imag(), 2e-4) << k;
    }
}

TEST(FreqShift, ZeroStepIsConstantFactorAndInPlace)
{
    cvec x = random_vec(11, 4), y = x;
    freq_shift(y.data(), y.data(), 11, 0.0f, 1.0f); // in place
    float s, c;
    sincosf(1.0f, &s, &c);
    for (int k = 0; k < 11; k++) {
        EXPECT_NEAR(y[k].re, x[k].re * c - x[k].im * s, 1e-6);
        EXPECT_NEAR(y[k].im, x[k].re * s + x[k].im * c, 1e-6);
    }
}

TEST(FreqShift, ToneMovesToDc)
{
    int n = 1024;
    double f = 0.05; // cycles per sample
    cvec x(n), y(n);
    for (int k = 0; k < n; k++)
        x[k] = CFloat{(float)std::cos(2 * M_PI * f * k), (float)std::sin(2 * M_PI * f * k)};
    freq_shift(y.data(), x.data(), n, (float)(-2 * M_PI * f), 0.0f);
    for (int k = 0; k < n; k++) {
        EXPECT_NEAR(y[k].re, 1.0f, 1e-3) << k;
        EXPECT_NEAR(y[k].im, 0.0f, 1e-3) << k;
    }
}

TEST(FreqShift, MultiGivesEveryVectorTheSameFactors)
{
    for (int n : {1, 3, 5, 64, 67}) {
        std::vector<cvec> src, dst, single;
        for (int v = 0; v < 5; v++) {
            src.push_back(random_vec(n, 10 + v));
            dst.emplace_back(n);
            single.emplace_back(n);
        }
        const CFloat *sp[5];
        CFloat *dp[5];
        for (int v = 0; v < 5; v++) {
            sp[v] = src[v].data();
            dp[v] = dst[v].data();
        }
        freq_shift_multi(dp, sp, n, 5, -0.2f, 0.3f);
        for (int v = 0; v < 5; v++) {
            freq_shift(single[v].data(), src[v].data(), n, -0.2f, 0.3f);
            EXPECT_TRUE(same_bits(dst[v].data(), single[v].data(), n * sizeof(CFloat)))
                    << n << " " << v;
        }
    }
}

TEST(Sums, EnergyDotAndPowerMatchReferences)
{
    for (int n : LENGTHS) {
        for (int off = 0; off < 3; off++) {
            cvec buf = random_vec(n + 3, 100 + n, 1.6f), buf2 = random_vec(n + 3, 200 + n);
            const CFloat *x = buf.data() + off, *z = buf2.data() + off;
            float e = vec_energy(x, n), er = vec_energy_ref(x, n);
            EXPECT_TRUE(same_bits(&e, &er, sizeof e)) << n;
            CFloat d = vec_cdot(x, z, n), dr = vec_cdot_ref(x, z, n);
            EXPECT_TRUE(same_bits(&d, &dr, sizeof d)) << n;

            std::vector<float> acc(n + 8, 0.25f), accr(n + 8, 0.25f);
            vec_acc_power(acc.data() + off, x, n);
            vec_acc_power_ref(accr.data() + off, x, n);
            EXPECT_EQ(acc, accr) << n;

            PowerStats s{1.0, 0.5f, 0.25f, 3, 4}, sr = s;
            vec_power_stats(&s, x, n);
            vec_power_stats_ref(&sr, x, n);
            EXPECT_TRUE(same_bits(&s, &sr, sizeof s)) << n;
            EXPECT_EQ(s.n_samples, 4 + n);

            // Double-precision truth.
            double te = 0;
            std::complex<double> td = 0;
            for (int k = 0; k < n; k++) {
                te += (double)x[k].re * x[k].re + (double)x[k].im * x[k].im;
                td += std::complex<double>(x[k].re, x[k].im) *
                      std::conj(std::complex<double>(z[k].re, z[k].im));
            }
            EXPECT_NEAR(e, te, 1e-5 * (1 + te));
            EXPECT_NEAR(d.re, td.real(), 1e-5 * (1 + n));
            EXPECT_NEAR(d.im, td.imag(), 1e-5 * (1 + n));
            EXPECT_NEAR(s.power_sum, 1.0 + te, 1e-5 * (1 + te));
        }
    }
}

TEST(Sums, SelfDotIsEnergy)
{
    cvec a = random_vec(37, 5);
    CFloat d = vec_cdot(a.data(), a.data(), 37);
    EXPECT_EQ(d.im, 0.0f);
    EXPECT_NEAR(d.re, vec_energy(a.data(), 37), 1e-5);
}

TEST(Sums, PowerStatsSaturationAndPeaks)
{
    cvec x = {{1.5f, -1.5f}, {1.0f, -1.0f}, {0.1f, 0.2f}, {-0.5f, 1.25f}, {0.0f, 0.0f}};
    PowerStats s{};
    vec_power_stats(&s, x.data(), 5);
    EXPECT_EQ(s.sat_count, 3); // both parts of the first, the 1.25; exactly 1.0 is not counted
    EXPECT_EQ(s.n_samples, 5);
    EXPECT_FLOAT_EQ(s.max_power, 4.5f);
    EXPECT_FLOAT_EQ(s.max_amplitude, 1.5f);
    EXPECT_NEAR(s.power_sum, 4.5 + 2.0 + 0.05 + 0.25 + 1.5625, 1e-6);
    // Folding in more keeps the old peaks.
    cvec small = {{0.1f, 0.1f}};
    vec_power_stats(&s, small.data(), 1);
    EXPECT_FLOAT_EQ(s.max_power, 4.5f);
    EXPECT_EQ(s.n_samples, 6);
}

TEST(Integers, GcdLcm)
{
    EXPECT_EQ(gcd(12, 18), 6);
    EXPECT_EQ(gcd(7, 0), 7);
    EXPECT_EQ(gcd(0, 9), 9);
    EXPECT_EQ(gcd(30720, 1536), 1536);
    EXPECT_EQ(lcm(4, 6), 12);
    EXPECT_EQ(lcm(50000, 60000), 300000);
    EXPECT_EQ(lcm(7, 0), 0);
    EXPECT_EQ(lcm(0, 7), 0);
    EXPECT_EQ(lcm(0, 0), 0);
    EXPECT_EQ(gcd(INT32_MIN, -1), -1); // no trap
}

TEST(Formats, SampleFormatBits)
{
    EXPECT_EQ(sample_format_bits(0), 0);
    EXPECT_EQ(sample_format_bits(1), 32);
    EXPECT_EQ(sample_format_bits(2), 64);
    for (int f = 3; f < 32; f++)
        EXPECT_EQ(sample_format_bits(f), 0);
    EXPECT_EQ(sample_format_bits(-1), 0);
}

// Bit-by-bit model, MSB first.
int
getbit(const std::vector<uint8_t> &b, uint64_t o)
{
    return (b[o >> 3] >> (7 - (o & 7))) & 1;
}
void
setbit(std::vector<uint8_t> &b, uint64_t o, int v)
{
    uint8_t m = (uint8_t)(1u << (7 - (o & 7)));
    b[o >> 3] = (uint8_t)(v ? (b[o >> 3] | m) : (b[o >> 3] & ~m));
}

TEST(Bits, CopyMatchesBitByBitModel)
{
    std::mt19937 g(77);
    for (int iter = 0; iter < 3000; iter++) {
        uint64_t n_bits = g() % 300, sb = g() % 70, db = g() % 70;
        if (iter % 7 == 0)
            db = (sb & 7) + 8 * (g() % 4); // same bit phase
        // Buffers hold exactly the bytes the ranges touch: ASan flags any
        // access outside them.
        size_t src_len = n_bits ? (sb + n_bits + 7) / 8 : 1;
        size_t dst_len = n_bits ? (db + n_bits + 7) / 8 : 1;
        std::vector<uint8_t> src(src_len), dst(dst_len);
        for (auto &x : src)
            x = (uint8_t)g();
        for (auto &x : dst)
            x = (uint8_t)g();
        std::vector<uint8_t> want = dst;
        for (uint64_t i = 0; i < n_bits; i++)
            setbit(want, db + i, getbit(src, sb + i));
        bit_copy(dst.data(), src.data(), db, sb, n_bits);
        ASSERT_EQ(dst, want) << "n " << n_bits << " sb " << sb << " db " << db;
    }
}

TEST(Bits, CopyExamples)
{
    std::vector<uint8_t> src = {0xFF, 0x04}, dst = {0x00, 0x00, 0x00};
    // 3 bits from source offset 5 (1,1,1) to destination offset 13: bits 13..15.
    bit_copy(dst.data(), src.data(), 13, 5, 3);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x00, 0x07, 0x00}));
    // n_bits = 0 changes nothing.
    bit_copy(dst.data(), src.data(), 0, 0, 0);
    EXPECT_EQ(dst, (std::vector<uint8_t>{0x00, 0x07, 0x00}));
}

TEST(Bits, SetOnes)
{
    std::vector<uint8_t> b = {0x00, 0x02, 0x55};
    bit_set_ones(b.data(), 13);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xFF, 0xFA, 0x55}));
    bit_set_ones(b.data(), 0);
    EXPECT_EQ(b, (std::vector<uint8_t>{0xFF, 0xFA, 0x55}));
    std::vector<uint8_t> c(2, 0);
    bit_set_ones(c.data(), 16);
    EXPECT_EQ(c, (std::vector<uint8_t>{0xFF, 0xFF}));
}

TEST(Bits, XorBytes)
{
    for (uint32_t len : {0u, 1u, 31u, 32u, 33u, 100u}) {
        std::vector<uint8_t> a(len), b(len), d(len);
        for (uint32_t i = 0; i < len; i++) {
            a[i] = (uint8_t)(i * 7 + 1);
            b[i] = (uint8_t)(i * 13 + 5);
        }
        xor_bytes(d.data(), a.data(), b.data(), len);
        for (uint32_t i = 0; i < len; i++)
            ASSERT_EQ(d[i], (uint8_t)(a[i] ^ b[i]));
        // In place.
        std::vector<uint8_t> a2 = a;
        xor_bytes(a2.data(), a2.data(), b.data(), len);
        EXPECT_EQ(a2, d);
    }
}

} // namespace
