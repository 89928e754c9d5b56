// CRCs against a bit-serial shift register written from TS 36.212 5.1.1.
#include "libltephy/crc.h"

#include "libcutils/cpu.h"
#include "libltephy/phy_lib.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace
{

struct CrcKind {
    const char *name;
    uint32_t poly;
    int l;
};

const CrcKind KINDS[] = {
        {"24A", LTE_CRC24A_POLY, 24}, {"24B", LTE_CRC24B_POLY, 24}, {"24C", LTE_CRC24C_POLY, 24},
        {"16", LTE_CRC16_POLY, 16},   {"11", LTE_CRC11_POLY, 11},   {"8", LTE_CRC8_POLY, 8},
        {"6", LTE_CRC6_POLY, 6},
};

// The division of TS 36.212 5.1.1: the parity bits are the remainder of
// a(D) D^L by g(D); bit i of the string is bit 7 - i % 8 of byte i / 8.
uint32_t
crc_serial(const uint8_t *data, int nbits, uint32_t poly, int l, uint32_t init = 0)
{
    const uint32_t mask = (1u << l) - 1;
    uint32_t r = init;
    for (int i = 0; i < nbits; i++) {
        const uint32_t in = (data[i / 8] >> (7 - i % 8)) & 1;
        const uint32_t fb = ((r >> (l - 1)) & 1) ^ in;
        r = (r << 1) & mask;
        if (fb)
            r ^= poly & mask;
    }
    return r;
}

// Any CRC through the routine under test, whole bytes for 24A and 24B.
uint32_t
crc_call(const CrcKind &k, const uint8_t *data, int nbits, uint32_t init = 0)
{
    switch (k.poly) {
    case LTE_CRC24A_POLY:
        return lte_crc24a(data, nbits / 8);
    case LTE_CRC24B_POLY:
        return lte_crc24b(data, nbits / 8);
    case LTE_CRC24C_POLY:
        return lte_crc24c(data, nbits, init);
    case LTE_CRC16_POLY:
        return lte_crc16(data, nbits);
    case LTE_CRC11_POLY:
        return lte_crc11(data, nbits);
    case LTE_CRC8_POLY:
        return lte_crc8(data, nbits);
    default:
        return lte_crc6(data, nbits);
    }
}

bool
bytes_only(const CrcKind &k)
{
    return k.poly == LTE_CRC24A_POLY || k.poly == LTE_CRC24B_POLY;
}

class CrcTest : public ::testing::TestWithParam<CrcKind>
{
  protected:
    static void SetUpTestSuite()
    {
        lte_crc_init();
    }
};

// The check value of each CRC over the nine ASCII bytes "123456789". 24A,
// 24B, 16 and 8 are the published catalogue values of CRC-24/LTE-A,
// CRC-24/LTE-B, CRC-16/XMODEM and CRC-8/LTE; 24C, 11 and 6 come from a
// bit-serial python division of the same bytes.
TEST_P(CrcTest, CheckValue)
{
    static const struct {
        uint32_t poly, check;
    } checks[] = {{LTE_CRC24A_POLY, 0xCDE703}, {LTE_CRC24B_POLY, 0x23EF52},
                  {LTE_CRC24C_POLY, 0xF48279}, {LTE_CRC16_POLY, 0x31C3},
                  {LTE_CRC11_POLY, 0x5CA},     {LTE_CRC8_POLY, 0xEA},
                  {LTE_CRC6_POLY, 0x15}};
    const CrcKind &k = GetParam();
    const uint8_t msg[] = "123456789";
    for (const auto &c : checks)
        if (c.poly == k.poly) {
            EXPECT_EQ(crc_call(k, msg, 72), c.check) << k.name;
        }
}

TEST_P(CrcTest, MatchesSerialDivisionForEveryLengthAndAlignment)
{
    const CrcKind &k = GetParam();
    std::mt19937 rng(k.poly);
    std::vector<uint8_t> buf(300);
    for (auto &b : buf)
        b = (uint8_t)rng();
    const int step = bytes_only(k) ? 8 : 1;
    for (int off = 0; off < 4; off++)
        for (int nbits = 0; nbits <= 8 * 260; nbits += (nbits < 300 ? step : 8 * 7 + step)) {
            // Garbage after the last bit must not count.
            const uint8_t *p = buf.data() + off;
            ASSERT_EQ(crc_call(k, p, nbits), crc_serial(p, nbits, k.poly, k.l))
                    << k.name << " bits " << nbits << " offset " << off;
        }
}

TEST_P(CrcTest, AppendedParityGivesZeroRemainder)
{
    const CrcKind &k = GetParam();
    std::mt19937 rng(k.l);
    for (int nbits : {8, 40, 64, 96, 1000}) {
        for (int extra = 0; extra < (bytes_only(k) ? 1 : 8); extra++) {
            const int n = nbits + extra;
            std::vector<uint8_t> buf((n + k.l + 7) / 8 + 1, 0);
            for (int i = 0; i < n; i++)
                buf[i / 8] |= (uint8_t)((rng() & 1) << (7 - i % 8));
            const uint32_t p = crc_call(k, buf.data(), n);
            for (int j = 0; j < k.l; j++) {
                const int i = n + j;
                buf[i / 8] |= (uint8_t)(((p >> (k.l - 1 - j)) & 1) << (7 - i % 8));
            }
            EXPECT_EQ(crc_call(k, buf.data(), n + k.l), 0u) << k.name << " bits " << n;
        }
    }
}

// Every byte length up to 1100 bytes at 32 start offsets (the folded path
// starts at 16 bytes and moves four 16-byte blocks per step), every bit length
// of the bit-string CRCs at two offsets, and one long block, against the
// shift register run once over the buffer: its state after n bits is the CRC
// of the first n bits.
void
check_long_lengths(const CrcKind &k, uint32_t init)
{
    std::mt19937 rng(k.poly ^ init);
    std::vector<uint8_t> buf(1100 + 40);
    for (auto &b : buf)
        b = (uint8_t)rng();
    const uint32_t mask = (1u << k.l) - 1;
    for (int off = 0; off < 32; off++) {
        const uint8_t *p = buf.data() + off;
        uint32_t r = init;
        for (int n = 0; n <= 8 * 1100; n++) {
            if (n % 8 == 0 || (!bytes_only(k) && off < 2)) {
                ASSERT_EQ(crc_call(k, p, n, init), r)
                        << k.name << " bits " << n << " offset " << off;
            }
            const uint32_t in = (p[n / 8] >> (7 - n % 8)) & 1;
            const uint32_t fb = ((r >> (k.l - 1)) & 1) ^ in;
            r = (r << 1) & mask;
            if (fb)
                r ^= k.poly & mask;
        }
    }
    std::vector<uint8_t> big(100003);
    for (auto &b : big)
        b = (uint8_t)rng();
    EXPECT_EQ(crc_call(k, big.data() + 3, 8 * 100000, init),
              crc_serial(big.data() + 3, 8 * 100000, k.poly, k.l, init))
            << k.name;
}

TEST_P(CrcTest, LongBlocksMatchSerialForEveryLengthAndOffset)
{
    check_long_lengths(GetParam(), 0);
    if (GetParam().poly == LTE_CRC24C_POLY)
        check_long_lengths(GetParam(), LTE_CRC24C_INIT_ONES);
}

// Without carry-less multiplication (only the SSE4.1 build may meet such a
// processor) the tables give the same remainders.
TEST_P(CrcTest, TablePathWithoutCarrylessMultiply)
{
#if defined(__PCLMUL__)
    GTEST_SKIP() << "this build always folds with PCLMULQDQ";
#else
    const uint32_t saved = phy_lib_cpu_flags();
    phy_lib_set_cpu_flags(saved & ~(uint32_t)TVK_CPU_PCLMULQDQ);
    lte_crc_init();
    check_long_lengths(GetParam(), 0);
    phy_lib_set_cpu_flags(saved);
    lte_crc_init();
#endif
}

TEST_P(CrcTest, EmptyInputGivesZero)
{
    const uint8_t b = 0xFF;
    EXPECT_EQ(crc_call(GetParam(), &b, 0), 0u);
    EXPECT_EQ(crc_call(GetParam(), &b, -5), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, CrcTest, ::testing::ValuesIn(KINDS),
                         [](const auto &p) { return std::string("crc") + p.param.name; });

TEST(Crc24c, InitialValueStandsForLeadingOnes)
{
    lte_crc_init();
    const uint8_t ones[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(lte_crc24c(ones, 24, 0), LTE_CRC24C_INIT_ONES);

    std::mt19937 rng(7);
    for (int nbits : {0, 1, 7, 8, 21, 40, 140, 164}) {
        std::vector<uint8_t> data(32), with_ones(35, 0xFF);
        for (auto &b : data)
            b = (uint8_t)rng();
        memcpy(with_ones.data() + 3, data.data(), data.size());
        EXPECT_EQ(lte_crc24c(data.data(), nbits, LTE_CRC24C_INIT_ONES),
                  lte_crc24c(with_ones.data(), nbits + 24, 0))
                << nbits;
        EXPECT_EQ(lte_crc24c(data.data(), nbits, LTE_CRC24C_INIT_ONES),
                  crc_serial(data.data(), nbits, LTE_CRC24C_POLY, 24, LTE_CRC24C_INIT_ONES));
    }
}

} // namespace
