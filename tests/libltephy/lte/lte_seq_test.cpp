// Zadoff-Chu sequences, twiddles, primes, rotation, WUS and the Gold-byte
// cache, checked against formulas written here.
#include "libltephy/lte_seq.h"

#include "libcutils/alloc.h"
#include "libltephy/pn.h"

#include <complex>
#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{
using cd = std::complex<double>;

cd
zc_formula(int n, long u, long m)
{
    // exp(-j pi u m (m + 1) / n) with the phase reduced exactly.
    long k = ((u % n + n) % n) * ((m * (m + 1)) % (2L * n)) % (2L * n);
    return std::polar(1.0, -M_PI * (double)k / n);
}

TEST(ZadoffChu, MatchesFormulaForLongSequences)
{
    for (int n : {63, 139, 839, 1151}) {
        for (int u : {1, 25, n - 1, n + 3, -7}) {
            std::vector<CFloat> x(n);
            zadoff_chu_seq(x.data(), n, u);
            double err = 0;
            for (int m = 0; m < n; m++)
                err = std::max(err, std::abs(cd(x[m].re, x[m].im) - zc_formula(n, u, m)));
            EXPECT_LT(err, 2e-6) << "n=" << n << " u=" << u;
        }
    }
}

TEST(ZadoffChu, EdgeCases)
{
    std::vector<CFloat> x(139), y(139);
    zadoff_chu_seq(x.data(), 139, 1);
    EXPECT_FLOAT_EQ(x[0].re, 1.0f);
    EXPECT_FLOAT_EQ(x[0].im, 0.0f);
    EXPECT_NEAR(x[1].re, cos(-2 * M_PI / 139), 1e-6);
    EXPECT_NEAR(x[1].im, sin(-2 * M_PI / 139), 1e-6);
    EXPECT_EQ(x[138].re, x[0].re);
    EXPECT_EQ(x[138].im, x[0].im);
    // Roots are taken modulo n.
    zadoff_chu_seq(x.data(), 139, 5);
    zadoff_chu_seq(y.data(), 139, 5 + 2 * 139);
    EXPECT_EQ(0, memcmp(x.data(), y.data(), sizeof(CFloat) * 139));
    zadoff_chu_seq(y.data(), 139, 5 - 139);
    EXPECT_EQ(0, memcmp(x.data(), y.data(), sizeof(CFloat) * 139));
}

TEST(ZadoffChu, EvenLengthAborts)
{
    CFloat x[4];
    EXPECT_DEATH(zadoff_chu_seq(x, 4, 1), "\\(n & 1\\) != 0");
}

TEST(ZadoffChu, AutoAndCrossCorrelation)
{
    // Prime length: zero cyclic autocorrelation off lag 0, and |cross
    // correlation| = sqrt(n) between two roots at every lag.
    const int n = 139;
    std::vector<CFloat> a(n), b(n);
    zadoff_chu_seq(a.data(), n, 7);
    zadoff_chu_seq(b.data(), n, 29);
    for (int lag = 0; lag < n; lag++) {
        cd ac = 0, xc = 0;
        for (int m = 0; m < n; m++) {
            cd am(a[m].re, a[m].im);
            cd al(a[(m + lag) % n].re, a[(m + lag) % n].im);
            cd bl(b[(m + lag) % n].re, b[(m + lag) % n].im);
            ac += am * std::conj(al);
            xc += am * std::conj(bl);
        }
        if (lag == 0)
            EXPECT_NEAR(std::abs(ac), n, 1e-3);
        else
            EXPECT_LT(std::abs(ac), 1e-3) << lag;
        EXPECT_NEAR(std::abs(xc), sqrt((double)n), 1e-3) << lag;
    }
}

TEST(ZadoffChu, FromTwiddleTableEqualsDirect)
{
    for (int n : {139, 839}) {
        std::vector<CFloat> tw(n), x(n), y(n);
        lte_twiddle_gen(tw.data(), n, n, 1);
        for (int u : {1, 13, n - 2}) {
            zadoff_chu_seq(x.data(), n, u);
            lte_zc_from_twiddle(y.data(), n, u, tw.data());
            for (int m = 0; m < n; m++) {
                EXPECT_NEAR(x[m].re, y[m].re, 1e-6);
                EXPECT_NEAR(x[m].im, y[m].im, 1e-6);
            }
        }
    }
}

TEST(Twiddle, Tables)
{
    std::vector<CFloat> t(12), u(5);
    dft_twiddle_gen(t.data(), 12);
    lte_twiddle_gen(u.data(), 12, 5, 1);
    for (int k = 0; k < 12; k++) {
        EXPECT_NEAR(t[k].re, cos(2 * M_PI * k / 12), 1e-7);
        EXPECT_NEAR(t[k].im, sin(2 * M_PI * k / 12), 1e-7);
    }
    for (int k = 0; k < 5; k++) {
        EXPECT_NEAR(u[k].re, cos(2 * M_PI * k / 12), 1e-7);
        EXPECT_NEAR(u[k].im, -sin(2 * M_PI * k / 12), 1e-7);
    }
}

TEST(Primes, SieveAndPrevious)
{
    const int N = 5000;
    std::vector<bool> comp(N + 1, false);
    comp[0] = comp[1] = true;
    for (int i = 2; i * i <= N; i++)
        if (!comp[i])
            for (int j = i * i; j <= N; j += i)
                comp[j] = true;
    for (int x = -3; x <= N; x++)
        ASSERT_EQ(lte_is_prime(x), x >= 0 && !comp[x]) << x;
    EXPECT_TRUE(lte_is_prime(3));
    EXPECT_EQ(lte_prev_prime(139), 137);
    EXPECT_EQ(lte_prev_prime(3), 2);
    EXPECT_EQ(lte_prev_prime(2), 0);
    EXPECT_EQ(lte_prev_prime(4), 3);
    EXPECT_EQ(lte_prev_prime(12 * 100), 1193);
}

TEST(PhaseRotate, PairsGiveQuarterTurns)
{
    const CFloat in[4] = {{1, 0}, {1, 0}, {1, 0}, {0.5f, 2}};
    const uint8_t bits[8] = {0, 0, 0, 1, 1, 0, 1, 1};
    CFloat out[4];
    lte_phase_rotate(out, 4, in, bits);
    EXPECT_EQ(out[0].re, 1);
    EXPECT_EQ(out[0].im, 0);
    EXPECT_EQ(out[1].re, -1);
    EXPECT_EQ(out[2].re, 0);
    EXPECT_EQ(out[2].im, 1);
    // (0.5 + 2j) (-j) = 2 - 0.5j
    EXPECT_EQ(out[3].re, 2);
    EXPECT_EQ(out[3].im, -0.5f);
}

TEST(Wus, SequenceRecord)
{
    LteWusSeq s;
    lte_wus_seq_init(&s, 200);
    const int u = 200 % 126 + 3;
    for (int m = 0; m < 132; m++) {
        cd e = zc_formula(131, u, m % 131);
        EXPECT_NEAR(s.zc[m].re, e.real(), 2e-6);
        EXPECT_NEAR(s.zc[m].im, e.imag(), 2e-6);
    }
    for (int k = 0; k < 66; k++) {
        EXPECT_NEAR(s.ramp[k].re, cos(2 * M_PI * k / 66), 1e-7);
        EXPECT_NEAR(s.ramp[k].im, sin(2 * M_PI * k / 66), 1e-7);
    }
}

TEST(PnCache, FillAndFree)
{
    lte_pn_init_tables();
    LtePnCache c = {140, (LtePnCacheSlot *)tvk_mallocz(sizeof(LtePnCacheSlot) * UV_C_INIT_COUNT)};
    ASSERT_NE(c.entries, nullptr);
    for (uint32_t ci : {0u, 37u, 1117u}) {
        ASSERT_EQ(0, lte_pn_cache_fill(&c, ci));
        ASSERT_EQ(0, lte_pn_cache_fill(&c, ci)); // refill replaces the buffer
        std::vector<uint8_t> bits(140 * 8);
        lte_gen_pn_bits(bits.data(), 140 * 8, ci);
        for (int k = 0; k < 140; k++)
            for (int i = 0; i < 8; i++)
                ASSERT_EQ((c.entries[ci].bytes[k] >> i) & 1, bits[8 * k + i]);
    }
    EXPECT_EQ(c.entries[1].bytes, nullptr);
    lte_pn_cache_free(&c);
    EXPECT_EQ(c.entries, nullptr);
    lte_pn_cache_free(&c);
}

} // namespace
