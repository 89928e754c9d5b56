// UCI channel coding and the DCI code word: the one- and two-bit patterns
// against TS 38.212 Tables 5.3.3.1-1 and 5.3.3.2-1 (typed here), every
// Reed-Muller and polar code word decoded back with the built decoders, the
// segmentation rule, and the DCI CRC against a bitwise CRC-24C written here.
#include "libltephy/nr_enc.h"
#include "libltephy/phy_lib.h"
#include "libltephy/polar.h"
#include "libltephy/rm.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

class NrUciEncTest : public ::testing::Test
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

std::vector<int8_t>
soft_of(const uint8_t *bits, int n)
{
    std::vector<int8_t> s((size_t)n);
    for (int i = 0; i < n; i++)
        s[i] = bits[i] ? 100 : -100;
    return s;
}

int
bit_at(const uint8_t *packed, int i)
{
    return (packed[i >> 3] >> (7 - (i & 7))) & 1;
}

// TS 38.212 Table 5.3.3.1-1 (x = 1, y = c0 here) and Table 5.3.3.2-1.
std::vector<uint8_t>
pattern_1(int c0, int qm)
{
    switch (qm) {
    case 1:
        return {(uint8_t)c0};
    case 2:
        return {(uint8_t)c0, (uint8_t)c0};
    case 4:
        return {(uint8_t)c0, (uint8_t)c0, 1, 1};
    case 6:
        return {(uint8_t)c0, (uint8_t)c0, 1, 1, 1, 1};
    default:
        return {(uint8_t)c0, (uint8_t)c0, 1, 1, 1, 1, 1, 1};
    }
}

std::vector<uint8_t>
pattern_2(int c0, int c1, int qm)
{
    uint8_t c2 = (uint8_t)(c0 ^ c1);
    uint8_t a = (uint8_t)c0, b = (uint8_t)c1;
    if (qm == 1)
        return {a, b, c2};
    if (qm == 2)
        return {a, b, c2, a, b, c2};
    std::vector<uint8_t> x(qm - 2, 1), r;
    for (auto grp : {std::vector<uint8_t>{a, b}, std::vector<uint8_t>{c2, a},
                     std::vector<uint8_t>{b, c2}}) {
        r.insert(r.end(), grp.begin(), grp.end());
        r.insert(r.end(), x.begin(), x.end());
    }
    return r;
}

TEST_F(NrUciEncTest, OneAndTwoBitPatterns)
{
    for (int qm : {1, 2, 4, 6, 8})
        for (int v = 0; v < 4; v++)
            for (int e : {qm * 3, qm * 7 + 1, 37}) {
                uint8_t in[2] = {(uint8_t)(v & 1), (uint8_t)(v >> 1)};
                std::vector<uint8_t> out((size_t)e, 0xAA);
                nr_encode_uci_polar(out.data(), e, in, 1, qm);
                auto p1 = pattern_1(in[0], qm);
                for (int i = 0; i < e; i++)
                    ASSERT_EQ(out[i], p1[i % p1.size()]) << "A=1 qm " << qm << " e " << e;
                nr_encode_uci_polar(out.data(), e, in, 2, qm);
                auto p2 = pattern_2(in[0], in[1], qm);
                for (int i = 0; i < e; i++)
                    ASSERT_EQ(out[i], p2[i % p2.size()]) << "A=2 qm " << qm << " e " << e;
            }
}

TEST_F(NrUciEncTest, ReedMullerWordsDecodeBack)
{
    RmDecodeTable *t = rm_decode_init();
    ASSERT_NE(t, nullptr);
    std::mt19937 rng(7);
    for (int a = 3; a <= 11; a++)
        for (int e : {20, 32, 48, 97}) {
            for (int trial = 0; trial < 4; trial++) {
                uint8_t in[11], dec[11];
                for (int i = 0; i < a; i++)
                    in[i] = (uint8_t)(rng() & 1);
                std::vector<uint8_t> out((size_t)e);
                nr_encode_uci_polar(out.data(), e, in, a, 2);
                // Independent of the encoder: the first 32 bits are the
                // basis combination, then the word repeats.
                for (int i = 0; i < e; i++) {
                    int b = 0;
                    for (int n = 0; n < a; n++)
                        b ^= in[n] & rm_basis[i % 32][n];
                    ASSERT_EQ(out[i], b) << a << " " << e;
                }
                auto soft = soft_of(out.data(), e);
                if (e >= 32) {
                    rm_decode(t, dec, a, soft.data(), e, 0);
                    for (int i = 0; i < a; i++)
                        ASSERT_EQ(dec[i], in[i]) << "A " << a << " E " << e;
                }
            }
        }
    rm_decode_end(t);
}

// Polar UCI: every segment decodes with its CRC; the segmentation rule.
struct PolarCase {
    int a, e;
    int segments;
};

TEST_F(NrUciEncTest, PolarWordsDecodeBackWithSegmentation)
{
    const PolarCase cases[] = {
            {12, 40, 1},     {19, 250, 1},   {19, 60, 1},    {20, 64, 1},     {64, 300, 1},
            {359, 2000, 1},  {360, 1088, 2}, {360, 1087, 1}, {500, 1501, 2},  {1013, 2100, 2},
            {1013, 3001, 2}, {1706, 4000, 2}, {800, 1087, 1}, {200, 8192, 1},
    };
    std::mt19937 rng(11);
    for (const PolarCase &c : cases) {
        std::vector<uint8_t> in((size_t)c.a), out((size_t)c.e, 0x55);
        for (auto &b : in)
            b = (uint8_t)(rng() & 1);
        nr_encode_uci_polar(out.data(), c.e, in.data(), c.a, 2);
        const int a2 = c.segments == 2 ? (c.a + 1) / 2 : c.a;
        const int e2 = c.e / c.segments;
        const int lead = c.segments * a2 - c.a;
        const int crc_len = a2 <= 19 ? 6 : 11;
        const int k = a2 + crc_len;
        const int n_pc = a2 <= 19 ? 3 : 0;
        const int n_pc_wm = (a2 <= 19 && c.e / c.segments - a2 - 3 > 192) ? 1 : 0;
        for (int r = 0; r < c.segments; r++) {
            auto soft = soft_of(out.data() + r * e2, e2);
            std::vector<uint8_t> dec((size_t)(k + 7) / 8);
            int rc = polar_decode(dec.data(), k, soft.data(), e2, 10, 0, n_pc, n_pc_wm, 1,
                                  crc_len == 6 ? POLAR_CRC_UCI6 : POLAR_CRC_UCI11, POLAR_DECODE_SC);
            ASSERT_GE(rc, 0) << "A " << c.a << " E " << c.e << " segment " << r;
            for (int i = 0; i < a2; i++) {
                int src = r * a2 + i - lead;
                int want = src < 0 ? 0 : in[src];
                ASSERT_EQ(bit_at(dec.data(), i), want) << c.a << " " << c.e << " " << i;
            }
        }
        if (c.segments == 2 && (c.e & 1)) {
            EXPECT_EQ(out[c.e - 1], 0) << "odd E leaves its last bit 0";
        }
    }
}

// CRC-24C with 24 leading ones (bitwise, generator of TS 38.212 5.1).
uint32_t
crc24c_dci(const std::vector<int> &bits)
{
    const uint32_t poly = 0x1B2B117;
    uint32_t reg = 0;
    std::vector<int> all(24, 1);
    all.insert(all.end(), bits.begin(), bits.end());
    all.insert(all.end(), 24, 0);
    for (int b : all) {
        reg = (reg << 1) | (uint32_t)b;
        if (reg & (1u << 24))
            reg ^= poly;
    }
    return reg & 0xFFFFFF;
}

TEST_F(NrUciEncTest, DciCodeWordsDecodeWithTheRnti)
{
    std::mt19937 rng(5);
    for (int a : {12, 24, 39, 41, 57, 100, 128})
        for (int log2_al = 0; log2_al <= 4; log2_al++) {
            const int e = 108 << log2_al;
            if (e < a + 24 + 16)
                continue; // no aggregation level that small for this size
            uint8_t payload[16] = {};
            std::vector<int> bits((size_t)a);
            for (int i = 0; i < a; i++) {
                bits[i] = (int)(rng() & 1);
                payload[i >> 3] |= (uint8_t)(bits[i] << (7 - (i & 7)));
            }
            uint16_t rnti = (uint16_t)rng();
            std::vector<uint8_t> out((size_t)e);
            nr_pdcch_encode_dci(out.data(), e, payload, a, rnti);
            auto soft = soft_of(out.data(), e);
            const int k = a + 24;
            std::vector<uint8_t> dec((size_t)(k + 7) / 8);
            int rc = polar_decode(dec.data(), k, soft.data(), e, 9, 1, 0, 0, 0, POLAR_CRC_DCI,
                                  POLAR_DECODE_SC);
            ASSERT_EQ(rc, rnti) << "A " << a << " AL " << (1 << log2_al);
            for (int i = 0; i < a; i++)
                ASSERT_EQ(bit_at(dec.data(), i), bits[i]);
            uint32_t crc = 0;
            for (int i = 0; i < 24; i++)
                crc = (crc << 1) | (uint32_t)bit_at(dec.data(), a + i);
            EXPECT_EQ(crc, crc24c_dci(bits) ^ rnti);
        }
}

} // namespace
