// Turbo decoder: vector kernels against the scalar reference of the same
// arithmetic, noiseless and early-stop behaviour for every block size.
#include "libltephy/turbo_dec.h"

#include "kernels_ref.h"

#include "libltephy/crc.h"
#include "libltephy/phy_lib.h"
#include "libltephy/turbo.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

class TurboDecTest : public ::testing::Test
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

// One encoded block: K information bits (the last 24 a CRC of the chosen
// kind) and the three encoder streams.
struct Block {
    int k_idx = 0, k = 0;
    std::vector<uint8_t> bits; // K / 8 packed
    std::vector<uint8_t> d[3]; // K + 4 each, 0 or 1
};

Block
make_block(int k_idx, std::mt19937 &rng, int crc_sel)
{
    Block b;
    b.k_idx = k_idx;
    b.k = lte_turbo_k[k_idx];
    const int nb = b.k / 8;
    b.bits.resize(nb);
    for (auto &x : b.bits)
        x = (uint8_t)rng();
    if (crc_sel == LTE_TURBO_CRC24A || crc_sel == LTE_TURBO_CRC24B) {
        const uint32_t c = crc_sel == LTE_TURBO_CRC24A ? lte_crc24a(b.bits.data(), nb - 3)
                                                       : lte_crc24b(b.bits.data(), nb - 3);
        b.bits[nb - 3] = (uint8_t)(c >> 16);
        b.bits[nb - 2] = (uint8_t)(c >> 8);
        b.bits[nb - 1] = (uint8_t)c;
    }
    for (auto &d : b.d)
        d.resize(b.k + 4);
    lte_turbo_enc_par(b.d[0].data(), b.d[1].data(), b.d[2].data(), b.bits.data(), k_idx);
    return b;
}

// Soft values: +amp for 1, -amp for 0, plus Gaussian noise, clamped to the
// decoder's range.
std::vector<int8_t>
soft(const std::vector<uint8_t> &bits, double amp, double sigma, std::mt19937 &rng)
{
    std::normal_distribution<double> n(0.0, sigma);
    std::vector<int8_t> out(bits.size());
    for (size_t i = 0; i < bits.size(); i++) {
        double v = (bits[i] ? amp : -amp) + (sigma > 0 ? n(rng) : 0.0);
        const double lim = (double)(int)LTE_TURBO_DEC_LLR_MAX;
        v = v > lim ? lim : v < -lim ? -lim : v;
        out[i] = (int8_t)std::lround(v);
    }
    return out;
}

struct Decoded {
    int ret = 0, its = 0;
    std::vector<uint8_t> out;
};

Decoded
decode(const std::vector<int8_t> s[3], int k_idx, int crc_sel, int max_its, bool ref)
{
    Decoded d;
    d.out.assign(lte_turbo_k[k_idx] / 8, 0xA5);
    auto fn = ref ? lte_turbo_dec_par_ref : lte_turbo_dec_par;
    d.ret = fn(d.out.data(), &d.its, s[0].data(), s[1].data(), s[2].data(), k_idx, crc_sel,
               max_its);
    return d;
}

std::vector<int>
all_k_idx()
{
    std::vector<int> v;
    for (int i = 0; i < LTE_TURBO_NB_SIZES; i++)
        v.push_back(i);
    return v;
}

// ---- Constituent decoder: every size, ordinary and saturating inputs ----

class TurboConstituentTest : public TurboDecTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(TurboConstituentTest, KernelEqualsReference)
{
    const int k_idx = GetParam(), k = lte_turbo_k[k_idx];
    std::mt19937 rng(1000 + k_idx);
    for (int kind = 0; kind < 4; kind++) {
        std::vector<int8_t> la(k), lp(k), a1(k), a2(k);
        int8_t be[8];
        for (int i = 0; i < k; i++) {
            if (kind == 0) { // moderate noise around +-20
                la[i] = (int8_t)((rng() & 1 ? 20 : -20) + (int)(rng() % 31) - 15);
                lp[i] = (int8_t)((rng() & 1 ? 12 : -12) + (int)(rng() % 41) - 20);
            } else if (kind == 1) { // full range: saturation everywhere
                la[i] = (int8_t)rng();
                lp[i] = (int8_t)rng();
            } else if (kind == 2) { // long runs of strong agreement, metrics at the rails
                la[i] = (int8_t)((i / 37) & 1 ? 127 : -128);
                lp[i] = (int8_t)((i / 11) & 1 ? 90 : -100);
            } else { // almost no information: many ties, paths slow to merge
                la[i] = (int8_t)((int)(rng() % 5) - 2);
                lp[i] = (int8_t)((int)(rng() % 3) - 1);
            }
        }
        be[0] = 0;
        for (int s = 1; s < 8; s++)
            be[s] = (int8_t)(kind == 1 ? (int)(rng() % 256) - 128 : -(int)(rng() % 60));
        lte_turbo_constituent(a1.data(), la.data(), lp.data(), be, k_idx);
        lte_turbo_constituent_ref(a2.data(), la.data(), lp.data(), be, k_idx);
        for (int i = 0; i < k; i++)
            ASSERT_EQ(a1[i], a2[i]) << "K " << k << " kind " << kind << " position " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(AllSizes, TurboConstituentTest, ::testing::ValuesIn(all_k_idx()));

// ---- Whole decoder at fixed half-iteration counts ----

TEST_F(TurboDecTest, FixedIterationsEqualReferenceForEverySize)
{
    std::mt19937 rng(7);
    for (int k_idx = 0; k_idx < LTE_TURBO_NB_SIZES; k_idx++) {
        const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24A);
        // Noise heavy enough that the decisions keep moving between passes.
        std::vector<int8_t> s[3];
        for (int j = 0; j < 3; j++)
            s[j] = soft(b.d[j], 6.0, 9.0, rng);
        for (int max_its : {5, 8}) {
            const Decoded f = decode(s, k_idx, LTE_TURBO_CRC_NONE, max_its, false);
            const Decoded r = decode(s, k_idx, LTE_TURBO_CRC_NONE, max_its, true);
            ASSERT_EQ(f.ret, -1);
            ASSERT_EQ(f.its, max_its);
            ASSERT_EQ(r.its, max_its);
            ASSERT_EQ(f.out, r.out) << "K " << b.k << " half-iterations " << max_its;
        }
    }
}

TEST_F(TurboDecTest, EveryIterationCountEqualsReference)
{
    std::mt19937 rng(8);
    // Both schedules, the first windowed size (36 + 64 training steps), one
    // window of exactly 100 steps, and the largest size.
    for (int k : {40, 1008, 1024, 1600, 6144}) {
        const int k_idx = lte_turbo_get_k_idx(k);
        const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24A);
        std::vector<int8_t> s[3];
        for (int j = 0; j < 3; j++)
            s[j] = soft(b.d[j], 5.0, 10.0, rng);
        for (int max_its = 0; max_its <= 9; max_its++) {
            const Decoded f = decode(s, k_idx, LTE_TURBO_CRC_NONE, max_its, false);
            const Decoded r = decode(s, k_idx, LTE_TURBO_CRC_NONE, max_its, true);
            EXPECT_EQ(f.its, max_its < 1 ? 1 : max_its);
            ASSERT_EQ(f.out, r.out) << "K " << k << " half-iterations " << max_its;
        }
    }
}

// ---- Noiseless blocks, early stop, CRC selection ----

TEST_F(TurboDecTest, NoiselessBlockDecodesInOneHalfIterationForEverySize)
{
    std::mt19937 rng(11);
    for (int k_idx = 0; k_idx < LTE_TURBO_NB_SIZES; k_idx++) {
        const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24A);
        std::vector<int8_t> s[3];
        for (int j = 0; j < 3; j++)
            s[j] = soft(b.d[j], LTE_TURBO_DEC_LLR_MAX, 0.0, rng);
        const std::vector<int8_t> keep[3] = {s[0], s[1], s[2]};
        const Decoded f = decode(s, k_idx, LTE_TURBO_CRC24A, 6, false);
        ASSERT_EQ(f.ret, 0) << "K " << b.k;
        ASSERT_EQ(f.its, 1) << "K " << b.k;
        ASSERT_EQ(f.out, b.bits) << "K " << b.k;
        for (int j = 0; j < 3; j++)
            ASSERT_EQ(s[j], keep[j]) << "inputs modified, K " << b.k;
    }
}

TEST_F(TurboDecTest, EarlyStopAtTheFirstMatchingCrc)
{
    std::mt19937 rng(12);
    int multi = 0;
    for (int k : {104, 512, 1056, 3136, 6144}) {
        const int k_idx = lte_turbo_get_k_idx(k);
        for (int trial = 0; trial < 12; trial++) {
            const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24B);
            std::vector<int8_t> s[3];
            for (int j = 0; j < 3; j++)
                s[j] = soft(b.d[j], 4.0, 4.0, rng); // about 1.8 dB Eb/N0
            const Decoded f = decode(s, k_idx, LTE_TURBO_CRC24B, 12, false);
            const Decoded r = decode(s, k_idx, LTE_TURBO_CRC24B, 12, true);
            ASSERT_EQ(f.ret, r.ret);
            ASSERT_EQ(f.its, r.its);
            ASSERT_EQ(f.out, r.out);
            if (f.ret != 0)
                continue;
            EXPECT_EQ(f.out, b.bits);
            if (f.its > 1) {
                multi++;
                // One half-iteration fewer is not enough.
                const Decoded g = decode(s, k_idx, LTE_TURBO_CRC24B, f.its - 1, false);
                EXPECT_EQ(g.ret, -1);
                EXPECT_EQ(g.its, f.its - 1);
            }
            // The same block checked with the other CRC never matches.
            const Decoded w = decode(s, k_idx, LTE_TURBO_CRC24A, 6, false);
            EXPECT_EQ(w.ret, -1);
            EXPECT_EQ(w.its, 6);
            // Without a check every allowed half-iteration runs, and the
            // result is -1 even with the right bits.
            const Decoded n = decode(s, k_idx, 2, 7, false);
            EXPECT_EQ(n.ret, -1);
            EXPECT_EQ(n.its, 7);
        }
    }
    EXPECT_GT(multi, 10); // the noise made most blocks iterate
}

TEST_F(TurboDecTest, MaximumOfSixRunsEachConstituentAtMostThreeTimes)
{
    std::mt19937 rng(13);
    const int k_idx = lte_turbo_get_k_idx(2048);
    const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24A);
    std::vector<int8_t> s[3];
    for (int j = 0; j < 3; j++)
        s[j] = soft(b.d[j], 1.0, 12.0, rng); // hopeless
    const Decoded f = decode(s, k_idx, LTE_TURBO_CRC24A, 6, false);
    EXPECT_EQ(f.ret, -1);
    EXPECT_EQ(f.its, 6);
    const Decoded one = decode(s, k_idx, LTE_TURBO_CRC24A, -3, false);
    EXPECT_EQ(one.its, 1);
}

// The outputs of a fixed set of noisy blocks, hashed: the same number in
// the SSE4.1 and the AVX2 test executables.
TEST_F(TurboDecTest, OutputDigestIsTheSameInBothBuilds)
{
    std::mt19937 rng(2024);
    uint64_t h = 1469598103934665603ull;
    for (int k : {40, 328, 1008, 1024, 1600, 4032, 6144}) {
        const int k_idx = lte_turbo_get_k_idx(k);
        const Block b = make_block(k_idx, rng, LTE_TURBO_CRC24A);
        std::vector<int8_t> s[3];
        for (int j = 0; j < 3; j++)
            s[j] = soft(b.d[j], 5.0, 9.0, rng);
        const Decoded f = decode(s, k_idx, LTE_TURBO_CRC_NONE, 6, false);
        for (uint8_t x : f.out)
            h = (h ^ x) * 1099511628211ull;
        std::vector<int8_t> app(k);
        int8_t be[8] = {0, -3, -5, -7, -9, -11, -13, -15};
        lte_turbo_constituent(app.data(), s[0].data(), s[1].data(), be, k_idx);
        for (int8_t x : app)
            h = (h ^ (uint8_t)x) * 1099511628211ull;
    }
    EXPECT_EQ(h, 0xb43d5432a1bf1b23ull) << std::hex << h;
}

} // namespace
