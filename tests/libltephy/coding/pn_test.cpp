// Gold sequence and scramblers against the shift registers of TS 36.211 7.2.
#include "libltephy/pn.h"

#include "libltephy/bits.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

// c(0..len-1) straight from the definition, Nc = 1600.
std::vector<uint8_t>
gold_serial(uint32_t c_init, size_t len)
{
    const size_t total = 1600 + len + 31;
    std::vector<uint8_t> x1(total), x2(total), c(len);
    x1[0] = 1;
    for (int i = 0; i < 31; i++)
        x2[i] = (c_init >> i) & 1;
    for (size_t n = 0; n + 31 < total; n++) {
        x1[n + 31] = x1[n + 3] ^ x1[n];
        x2[n + 31] = x2[n + 3] ^ x2[n + 2] ^ x2[n + 1] ^ x2[n];
    }
    for (size_t n = 0; n < len; n++)
        c[n] = x1[n + 1600] ^ x2[n + 1600];
    return c;
}

class PnTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        lte_pn_init_tables();
    }
};

// Words computed with numpy from the definition by tests/libltephy/data/gold_ref.py:
// c(n)..c(n+31), c(n) in the most significant bit.
TEST_F(PnTest, MatchesNumpyReference)
{
    static const struct {
        uint32_t c_init, n, word;
    } cases[] = {
            {0x00000000, 0, 0x021A127A},      {0x00000001, 0, 0x02830374},
            {0x7FFFFFFF, 0, 0xFD0BF38E},      {0x12345678, 0, 0xD2E1DE79},
            {0x00001234, 15, 0x3E1FC070},     {0x00001234, 64, 0xB1A8BA4D},
            {0x000001F7, 4095, 0xD1DAB03B},   {0x000001F7, 4096, 0xA3B56077},
            {0x05A5A5A5, 123457, 0x963B0E78}, {0x00000001, 1000000, 0xCDE3CDDD},
    };
    for (const auto &c : cases) {
        uint8_t bits[32];
        lte_gen_pn_bits_at(bits, 32, c.c_init, c.n);
        uint32_t w = 0;
        for (uint8_t b : bits)
            w = (w << 1) | b;
        EXPECT_EQ(w, c.word) << std::hex << c.c_init << std::dec << " at " << c.n;
    }
}

TEST_F(PnTest, AnyStartEqualsSerialRegisters)
{
    const size_t len = 70000;
    for (uint32_t c_init : {0u, 1u, 0x1234u, 0x7FFFFFFFu, 0x2AAAAAAAu}) {
        const std::vector<uint8_t> ref = gold_serial(c_init, len);
        std::vector<uint8_t> all(len);
        lte_gen_pn_bits(all.data(), (int)len, c_init);
        ASSERT_EQ(all, ref) << c_init;
        for (uint32_t pos : {0u, 1u, 7u, 15u, 16u, 17u, 63u, 64u, 4095u, 4096u, 65535u, 69000u})
            for (int count : {0, 1, 15, 16, 17, 33, 1000}) {
                if (pos + count > len)
                    continue;
                std::vector<uint8_t> got(count + 1, 0xEE);
                lte_gen_pn_bits_at(got.data(), count, c_init, pos);
                ASSERT_EQ(got[count], 0xEE) << "wrote past the end";
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, ref.begin() + pos))
                        << "c_init " << c_init << " pos " << pos << " count " << count;
            }
    }
}

TEST_F(PnTest, StateAtLargePositionsMatchesStepping)
{
    // Positions near the 32-bit limit: the sequence from pos + d equals the
    // sequence from pos, shifted by d.
    for (uint32_t pos : {1u << 20, 0x7FFFFFFFu, 0xFFFFF000u}) {
        std::vector<uint8_t> a(2048), b(1024);
        lte_gen_pn_bits_at(a.data(), 2048, 99, pos);
        for (uint32_t d : {1u, 13u, 64u, 1000u}) {
            lte_gen_pn_bits_at(b.data(), 1024, 99, pos + d);
            EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + d)) << pos << "+" << d;
        }
    }
}

TEST_F(PnTest, ZeroCinitIsRegisterX1)
{
    // With x2 all zero, c(n) = x1(n + 1600).
    const std::vector<uint8_t> ref = gold_serial(0, 500);
    std::vector<uint8_t> x1(2100 + 31);
    x1[0] = 1;
    for (size_t n = 0; n + 31 < x1.size(); n++)
        x1[n + 31] = x1[n + 3] ^ x1[n];
    std::vector<uint8_t> got(500);
    lte_gen_pn_bits(got.data(), 500, 0);
    for (int n = 0; n < 500; n++)
        ASSERT_EQ(got[n], x1[n + 1600]) << n;
}

TEST_F(PnTest, PackedGenerators)
{
    const uint32_t c_init = 0x1ABCDE;
    const std::vector<uint8_t> c = gold_serial(c_init, 8 * 40 + 64);
    for (int count : {0, 1, 2, 3, 39}) {
        std::vector<uint8_t> got(count + 1, 0xEE);
        lte_gen_pn_bytes(got.data(), count, c_init);
        for (int k = 0; k < count; k++) {
            unsigned v = 0;
            for (int i = 0; i < 8; i++)
                v |= (unsigned)c[8 * k + i] << i;
            ASSERT_EQ(got[k], v) << k;
        }
        EXPECT_EQ(got[count], 0xEE);
    }

    std::mt19937 rng(3);
    std::vector<uint8_t> src(41), dst(41, 0xEE);
    for (auto &b : src)
        b = (uint8_t)rng();
    for (uint32_t pos : {0u, 3u, 8u, 21u}) {
        for (int count : {1, 2, 7, 40}) {
            lte_scramble_bytes_at(dst.data(), src.data(), count, c_init, pos);
            for (int k = 0; k < count; k++) {
                unsigned v = 0;
                for (int j = 0; j < 8; j++)
                    v |= (unsigned)c[pos + 8 * k + j] << (7 - j);
                ASSERT_EQ(dst[k], src[k] ^ v) << pos << " " << k;
            }
            EXPECT_EQ(dst[count], 0xEE) << "wrote past the end";
            dst.assign(41, 0xEE);
        }
    }
}

struct SymbolCase {
    int qm;
    uint32_t pos;
    int count;
};

class PnSymbolTest : public ::testing::TestWithParam<SymbolCase>
{
  protected:
    static void SetUpTestSuite()
    {
        lte_pn_init_tables();
    }
};

TEST_P(PnSymbolTest, ScramblesEachSymbolMostSignificantBitFirst)
{
    const SymbolCase p = GetParam();
    const uint32_t c_init = 0x3C0FFEE;
    const std::vector<uint8_t> c = gold_serial(c_init, p.pos + p.qm * (p.count + 1));
    const int bps = p.qm == 10 ? 2 : 1;
    std::mt19937 rng(p.qm * 1000 + p.count);
    std::vector<uint8_t> src(bps * (p.count + 1)), dst(src.size(), 0xEE);
    for (auto &b : src)
        b = (uint8_t)rng();
    lte_scramble_symbols_at(dst.data(), src.data(), p.count, c_init, p.pos, p.qm);
    for (int k = 0; k < p.count; k++) {
        uint32_t v = 0;
        for (int j = 0; j < p.qm; j++)
            v |= (uint32_t)c[p.pos + p.qm * k + j] << (p.qm - 1 - j);
        if (bps == 1) {
            ASSERT_EQ(dst[k], (uint8_t)(src[k] ^ v)) << k;
        } else {
            const uint32_t s = src[2 * k] | (src[2 * k + 1] << 8);
            const uint32_t d = dst[2 * k] | (dst[2 * k + 1] << 8);
            ASSERT_EQ(d, s ^ v) << k;
            ASSERT_EQ(d >> 10, s >> 10) << "bits above Qm changed";
        }
    }
    for (size_t i = bps * p.count; i < dst.size(); i++)
        EXPECT_EQ(dst[i], 0xEE) << "wrote past the end";

    // In place, twice, restores the input.
    std::vector<uint8_t> again = src;
    lte_scramble_symbols_at(again.data(), again.data(), p.count, c_init, p.pos, p.qm);
    lte_scramble_symbols_at(again.data(), again.data(), p.count, c_init, p.pos, p.qm);
    EXPECT_EQ(again, src);
}

INSTANTIATE_TEST_SUITE_P(All, PnSymbolTest,
                         ::testing::Values(SymbolCase{1, 5, 37}, SymbolCase{2, 0, 9},
                                           SymbolCase{2, 3, 100}, SymbolCase{4, 17, 7},
                                           SymbolCase{4, 0, 64}, SymbolCase{6, 11, 21},
                                           SymbolCase{6, 0, 8}, SymbolCase{8, 9, 13},
                                           SymbolCase{10, 1, 17}, SymbolCase{10, 800, 0},
                                           SymbolCase{10, 0, 8}));

TEST(PnSymbolDeathTest, RejectsUnknownModulationOrder)
{
    lte_pn_init_tables();
    uint8_t b[4] = {};
    EXPECT_DEATH(lte_scramble_symbols_at(b, b, 4, 1, 0, 3), "qm");
}

TEST_F(PnTest, BitScramblingAndSoftDescrambling)
{
    const uint32_t c_init = 0x55AA;
    const std::vector<uint8_t> c = gold_serial(c_init, 3000);
    std::mt19937 rng(11);
    for (uint32_t pos : {0u, 1u, 100u}) {
        for (int count : {0, 1, 15, 16, 17, 31, 1025, 2500}) {
            std::vector<uint8_t> bits(count + 1), out(count + 1, 0xEE);
            for (auto &b : bits)
                b = rng() & 1;
            lte_scramble_bits_at(out.data(), bits.data(), count, c_init, pos);
            for (int i = 0; i < count; i++)
                ASSERT_EQ(out[i], bits[i] ^ c[pos + i]) << pos << " " << i;
            EXPECT_EQ(out[count], 0xEE);

            std::vector<int8_t> soft(count + 1), soft_out(count + 1, 0x5A);
            for (auto &s : soft)
                s = (int8_t)rng();
            soft[0] = -128;
            lte_descramble_llr_at(soft_out.data(), soft.data(), count, c_init, pos);
            for (int i = 0; i < count; i++) {
                const int8_t want = c[pos + i] ? (int8_t)(uint8_t)(0u - (uint8_t)soft[i]) : soft[i];
                ASSERT_EQ(soft_out[i], want) << pos << " " << i;
            }
            EXPECT_EQ(soft_out[count], 0x5A);
        }
    }
    std::vector<uint8_t> a(100, 1), b(100);
    lte_scramble_bits(b.data(), a.data(), 100, c_init);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(b[i], 1 ^ c[i]);
    std::vector<int8_t> s(100, 5);
    lte_descramble_llr(s.data(), s.data(), 100, c_init);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(s[i], c[i] ? -5 : 5);
}

} // namespace
