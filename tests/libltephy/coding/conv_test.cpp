// Tail-biting convolutional code and Viterbi decoder: a literal TS 36.212
// 5.1.3.1 / 5.1.4.2 encoder and rate matcher, round trips with and without
// noise, and the vector trellis against its scalar reference.
#include "libltephy/conv.h"

#include "kernels_ref.h"

#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

class ConvTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

const int GEN[3][7] = {{1, 0, 1, 1, 0, 1, 1}, {1, 1, 1, 1, 0, 0, 1}, {1, 1, 1, 0, 1, 0, 1}};
const int CONV_PERM[32] = {1, 17, 9, 25, 5, 21, 13, 29, 3, 19, 11, 27, 7, 23, 15, 31,
                           0, 16, 8, 24, 4, 20, 12, 28, 2, 18, 10, 26, 6, 22, 14, 30};

std::vector<int>
bits_of(const std::vector<uint8_t> &p, int k)
{
    std::vector<int> c(k);
    for (int i = 0; i < k; i++)
        c[i] = (p[i / 8] >> (7 - i % 8)) & 1;
    return c;
}

// d(i)_k = sum over j of g_i(j) c((k - j) mod K), TS 36.212 5.1.3.1.
std::vector<int>
ref_encode(const std::vector<int> &c, int g)
{
    const int k = (int)c.size();
    std::vector<int> d(k);
    for (int n = 0; n < k; n++) {
        int v = 0;
        for (int j = 0; j < 7; j++)
            v ^= GEN[g][j] & c[((n - j) % k + k) % k];
        d[n] = v;
    }
    return d;
}

// TS 36.212 5.1.4.2: sub-block interleaving with <NULL> dummies, bit
// collection and selection e_k = w_(k mod Kw) skipping <NULL>.
std::vector<int>
ref_rate_match(const std::vector<int> &c, int e)
{
    const int k = (int)c.size(), rows = (k + 31) / 32, nd = 32 * rows - k;
    std::vector<int> w;
    for (int g = 0; g < 3; g++) {
        const std::vector<int> d = ref_encode(c, g);
        std::vector<int> y(nd, -1);
        y.insert(y.end(), d.begin(), d.end());
        for (int col = 0; col < 32; col++)
            for (int r = 0; r < rows; r++)
                w.push_back(y[r * 32 + CONV_PERM[col]]);
    }
    std::vector<int> out;
    for (int j = 0; (int)out.size() < e; j++)
        if (w[j % w.size()] >= 0)
            out.push_back(w[j % w.size()]);
    return out;
}

const int KS[] = {6, 7, 8, 15, 16, 17, 31, 40, 57, 64, 80, 81, 100};

std::vector<uint8_t>
random_payload(std::mt19937 &rng, int k)
{
    std::vector<uint8_t> p((k + 7) / 8);
    for (auto &b : p)
        b = (uint8_t)rng();
    if (k % 8)
        p.back() &= (uint8_t)(0xFF << (8 - k % 8));
    return p;
}

TEST_F(ConvTest, EncoderAndRateMatchingMatchStandard)
{
    std::mt19937 rng(1);
    for (int k : KS) {
        const std::vector<uint8_t> p = random_payload(rng, k);
        const std::vector<int> c = bits_of(p, k);
        std::vector<uint8_t> d(3 * k);
        lte_conv_enc(d.data(), d.data() + k, d.data() + 2 * k, p.data(), k);
        for (int g = 0; g < 3; g++) {
            const std::vector<int> ref = ref_encode(c, g);
            for (int i = 0; i < k; i++)
                ASSERT_EQ(d[g * k + i], ref[i]) << "K " << k << " stream " << g << " bit " << i;
        }
        for (int e : {1, 2 * k + 5, 3 * k, 3 * k + 17, 5 * k}) {
            const std::vector<int> ref = ref_rate_match(c, e);
            std::vector<uint8_t> out(e + 1, 0xEE);
            lte_conv_encode_rm(out.data(), e, p.data(), k);
            ASSERT_EQ(out[e], 0xEE);
            for (int t = 0; t < e; t++)
                ASSERT_EQ(out[t], ref[t]) << "K " << k << " E " << e << " t " << t;
        }
    }
}

TEST_F(ConvTest, EncoderRejectsShortPayload)
{
    uint8_t p[1] = {}, d[15];
    EXPECT_DEATH(lte_conv_enc(d, d + 5, d + 10, p, 5), "n_bits >= 6");
}

std::vector<int8_t>
modulate(const std::vector<uint8_t> &coded, int amp)
{
    std::vector<int8_t> s(coded.size());
    for (size_t i = 0; i < coded.size(); i++)
        s[i] = (int8_t)(coded[i] ? amp : -amp);
    return s;
}

TEST_F(ConvTest, NoiselessRoundTrip)
{
    std::mt19937 rng(2);
    for (int k : KS)
        for (int e : {3 * k, 3 * k + 17, 2 * k + 5, 5 * k}) {
            for (int trial = 0; trial < 4; trial++) {
                const std::vector<uint8_t> p = random_payload(rng, k);
                std::vector<uint8_t> coded(e);
                lte_conv_encode_rm(coded.data(), e, p.data(), k);
                const std::vector<int8_t> soft = modulate(coded, 6);
                std::vector<uint8_t> out(p.size() + 1, 0xEE);
                // Padding bits must come back 0 even from a dirty buffer.
                lte_conv_decode_rm(out.data(), k, soft.data(), e);
                ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), p)
                        << "K " << k << " E " << e;
                ASSERT_EQ(out.back(), 0xEE);
            }
        }
}

TEST_F(ConvTest, NoisyRoundTrip)
{
    // Gaussian noise of sigma 3 on +-6 (about 6 dB per coded bit): at rate
    // 1/3 every block decodes.
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 3.0);
    int ok = 0, total = 0;
    for (int k : KS)
        for (int trial = 0; trial < 20; trial++) {
            const int e = 3 * k;
            const std::vector<uint8_t> p = random_payload(rng, k);
            std::vector<uint8_t> coded(e);
            lte_conv_encode_rm(coded.data(), e, p.data(), k);
            std::vector<int8_t> soft(e);
            for (int i = 0; i < e; i++) {
                const double v = (coded[i] ? 6 : -6) + noise(rng);
                soft[i] = (int8_t)std::max(-7.0, std::min(7.0, std::round(v)));
            }
            std::vector<uint8_t> out(p.size());
            lte_conv_decode_rm(out.data(), k, soft.data(), e);
            ok += out == p;
            total++;
        }
    EXPECT_EQ(ok, total);
}

TEST_F(ConvTest, RepetitionsSaturateThenClamp)
{
    std::mt19937 rng(4);
    const int k = 40, e = 5 * k;
    const std::vector<uint8_t> p = random_payload(rng, k);
    std::vector<uint8_t> coded(e);
    lte_conv_encode_rm(coded.data(), e, p.data(), k);
    // Large values: the sums saturate at +-127 before the clamp to -7..7,
    // and the copies of a position agree, so nothing cancels.
    std::vector<int8_t> soft = modulate(coded, 100);
    std::vector<uint8_t> out(p.size());
    lte_conv_decode_rm(out.data(), k, soft.data(), e);
    EXPECT_EQ(out, p);
    // Values outside -7..7 with E <= 3K are clamped too.
    soft = modulate(std::vector<uint8_t>(coded.begin(), coded.begin() + 3 * k), 90);
    lte_conv_decode_rm(out.data(), k, soft.data(), 3 * k);
    EXPECT_EQ(out, p);
}

TEST_F(ConvTest, VectorTrellisEqualsReference)
{
    std::mt19937 rng(5);
    for (int steps : {1, 2, 17, 200}) {
        std::vector<int8_t> groups(4 * steps);
        for (auto &g : groups)
            g = (int8_t)((int)(rng() % 15) - 7);
        std::vector<int8_t> m1(64), m2;
        for (auto &m : m1)
            m = (int8_t)rng(); // start far from normalised, to exercise saturation
        m2 = m1;
        std::vector<uint8_t> d1(64 * steps), d2(64 * steps);
        lte_viterbi_acs(m1.data(), d1.data(), groups.data(), steps);
        lte_viterbi_acs_ref(m2.data(), d2.data(), groups.data(), steps);
        ASSERT_EQ(m1, m2) << steps;
        ASSERT_EQ(d1, d2) << steps;
        EXPECT_EQ(m1[0], 0);
    }
}

TEST_F(ConvTest, TracebackFollowsDecisions)
{
    // Rows that always choose the predecessor with bit 5 set emit ones.
    std::vector<uint8_t> dec(64 * 10, 0xFF);
    uint8_t out[2] = {0x55, 0x55};
    EXPECT_EQ(lte_viterbi_traceback(out, dec.data(), 10, 0), 63);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0xC0);
    std::fill(dec.begin(), dec.end(), 0);
    EXPECT_EQ(lte_viterbi_traceback(out, dec.data(), 10, 63), 0);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x00);
}

} // namespace
