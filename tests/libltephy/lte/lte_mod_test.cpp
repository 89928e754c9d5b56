// Constellation tables against the TS 36.211 7.1 / TS 38.211 5.1 definitions
// written here, and the packed and index mappers against the bit mapper.
#include "libltephy/lte_mod.h"

#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <vector>

namespace
{

// One axis of the square constellation of q bits per symbol from its q/2
// bits c0, c1, ... (TS 38.211 5.1.3 to 5.1.7 nesting).
double
axis(const int *c, int half)
{
    // 2^(half-1) - (1-2c1)(2^(half-2) - (1-2c2)(...)), times (1-2c0).
    double v = 1;
    for (int i = half - 1; i >= 1; i--)
        v = (1 << (half - i)) - (1 - 2 * c[i]) * v;
    return (1 - 2 * c[0]) * v;
}

double
norm(int q)
{
    switch (q) {
    case 2:
        return sqrt(2.0);
    case 4:
        return sqrt(10.0);
    case 6:
        return sqrt(42.0);
    case 8:
        return sqrt(170.0);
    default:
        return sqrt(682.0);
    }
}

struct ModCase {
    int mod, q;
};

class ModTables : public ::testing::TestWithParam<ModCase>
{
  protected:
    void SetUp() override
    {
        lte_mod_tables_init(&t);
    }
    LteModTables t;
};

TEST_P(ModTables, BitMapperMatchesDefinitionAndUnitPower)
{
    const int q = GetParam().q, mod = GetParam().mod;
    const int half = q / 2;
    double pw = 0;
    std::vector<uint8_t> bits(q);
    for (int idx = 0; idx < (1 << q); idx++) {
        for (int b = 0; b < q; b++)
            bits[b] = (uint8_t)((idx >> (q - 1 - b)) & 1);
        int cr[5], ci[5];
        for (int i = 0; i < half; i++) {
            cr[i] = bits[2 * i];
            ci[i] = bits[2 * i + 1];
        }
        double re = axis(cr, half) / norm(q), im = axis(ci, half) / norm(q);
        CFloat s;
        lte_mod_map(&t, &s, bits.data(), 1, mod);
        ASSERT_NEAR(s.re, re, 1e-6) << idx;
        ASSERT_NEAR(s.im, im, 1e-6) << idx;
        pw += re * re + im * im;
        CFloat p;
        if (q == 10) {
            uint16_t i16 = (uint16_t)idx;
            lte_mod_map_index(&t, &p, &i16, 1, mod);
        } else {
            uint8_t i8 = (uint8_t)idx;
            lte_mod_map_index(&t, &p, &i8, 1, mod);
        }
        ASSERT_EQ(p.re, s.re);
        ASSERT_EQ(p.im, s.im);
    }
    EXPECT_NEAR(pw / (1 << q), 1.0, 1e-6);
}

TEST_P(ModTables, PackedMapperEqualsBitMapperAtAnyStart)
{
    const int q = GetParam().q, mod = GetParam().mod;
    std::mt19937 rng(q);
    const int total = 41;
    std::vector<uint8_t> bits(total * q), packed((total * q + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++) {
        bits[i] = (uint8_t)(rng() & 1);
        packed[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
    }
    std::vector<CFloat> ref(total), got(total);
    lte_mod_map(&t, ref.data(), bits.data(), total, mod);
    for (int first = 0; first < 9; first++)
        for (int n : {0, 1, 3, 4, 5, 13, total - first}) {
            if (first + n > total)
                continue;
            // Exactly sized copy: the mapper reads no byte beyond its bits.
            const int nbytes = ((first + n) * q + 7) / 8;
            std::vector<uint8_t> exact(packed.begin(), packed.begin() + nbytes);
            lte_mod_map_packed(&t, got.data(), exact.data(), first, n, mod);
            for (int i = 0; i < n; i++) {
                ASSERT_EQ(got[i].re, ref[first + i].re) << first << " " << n << " " << i;
                ASSERT_EQ(got[i].im, ref[first + i].im);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Orders, ModTables,
                         ::testing::Values(ModCase{LTE_MOD_QPSK, 2}, ModCase{LTE_MOD_16QAM, 4},
                                           ModCase{LTE_MOD_64QAM, 6}, ModCase{LTE_MOD_256QAM, 8},
                                           ModCase{LTE_MOD_1024QAM, 10}));

TEST(ModMap, EdgeCasesAndBpsk)
{
    LteModTables t;
    lte_mod_tables_init(&t);
    const uint8_t b01[2] = {0, 1}, b0000[4] = {0, 0, 0, 0}, b1s[6] = {1, 1, 1, 1, 1, 1};
    CFloat s;
    lte_mod_map(&t, &s, b01, 1, LTE_MOD_QPSK);
    EXPECT_NEAR(s.re, 0.7071068, 1e-6);
    EXPECT_NEAR(s.im, -0.7071068, 1e-6);
    lte_mod_map(&t, &s, b0000, 1, LTE_MOD_16QAM);
    EXPECT_NEAR(s.re, 0.3162278, 1e-6);
    EXPECT_NEAR(s.im, 0.3162278, 1e-6);
    lte_mod_map(&t, &s, b1s, 1, LTE_MOD_64QAM);
    EXPECT_NEAR(s.re, -7 / sqrt(42.0), 1e-6);
    EXPECT_NEAR(s.im, -7 / sqrt(42.0), 1e-6);
    // BPSK (TS 36.211 7.1.1): (1 - 2b)(1 + j) / sqrt(2).
    const uint8_t bp[5] = {0, 1, 1, 0, 1};
    CFloat o[5];
    lte_mod_map(&t, o, bp, 5, LTE_MOD_BPSK);
    for (int i = 0; i < 5; i++) {
        EXPECT_NEAR(o[i].re, (1 - 2 * bp[i]) / sqrt(2.0), 1e-7);
        EXPECT_EQ(o[i].im, o[i].re);
    }
    // The fixed-order forms equal the general one.
    std::vector<uint8_t> bits(6 * 7);
    for (size_t i = 0; i < bits.size(); i++)
        bits[i] = (uint8_t)((i * 7 + 3) % 5 < 2);
    CFloat a[7], b[7];
    lte_mod_map(&t, a, bits.data(), 7, LTE_MOD_64QAM);
    lte_mod_map_64qam(&t, b, bits.data(), 7);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    lte_mod_map(&t, a, bits.data(), 7, LTE_MOD_16QAM);
    lte_mod_map_16qam(&t, b, bits.data(), 7);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    lte_mod_map(&t, a, bits.data(), 7, LTE_MOD_QPSK);
    lte_mod_map_qpsk(&t, b, bits.data(), 7);
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    // 64QAM packed from symbol 1 reads the second 6-bit field.
    const uint8_t pk[3] = {0x03, 0xF0, 0x00}; // fields 000000 111111 000000 000000
    lte_mod_map_packed(&t, &s, pk, 1, 1, LTE_MOD_64QAM);
    EXPECT_NEAR(s.re, -7 / sqrt(42.0), 1e-6);
}

TEST(ModMap, BadCodesAbort)
{
    LteModTables t;
    lte_mod_tables_init(&t);
    uint8_t bits[12] = {0};
    CFloat s;
    EXPECT_DEATH(lte_mod_map(&t, &s, bits, 1, 6), "");
    EXPECT_DEATH(lte_mod_map_packed(&t, &s, bits, 0, 1, LTE_MOD_BPSK), "");
}

} // namespace
