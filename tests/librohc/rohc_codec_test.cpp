// CRCs, SDVL and CID coding against values derived from RFC 3095 directly.
#include "librohc/rohc.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <vector>

namespace
{

/// Bit-serial CRC of RFC 3095 5.9: bits enter least significant first; the
/// feedback taps are the polynomial's terms below x^width.
uint8_t
crc_bitwise(int width, std::initializer_list<int> terms, const std::vector<uint8_t> &data,
            uint8_t init)
{
    uint32_t taps = 0;
    for (int t : terms)
        if (t < width)
            taps |= 1u << (width - 1 - t); // reflected register: x^t sits at bit width-1-t
    uint32_t crc = init;
    for (uint8_t octet : data) {
        for (int b = 0; b < 8; b++) {
            uint32_t fb = (crc ^ (octet >> b)) & 1;
            crc >>= 1;
            if (fb)
                crc ^= taps;
        }
    }
    return (uint8_t)crc;
}

TEST(RohcCrc, TablesMatchBitSerialPolynomials)
{
    std::mt19937 rng(3);
    for (int len = 0; len < 70; len++) {
        std::vector<uint8_t> d(len);
        for (auto &x : d)
            x = (uint8_t)rng();
        const int n = (int)d.size();
        EXPECT_EQ(rohc_crc8(d.data(), n, 0xFF), crc_bitwise(8, {0, 1, 2, 8}, d, 0xFF));
        EXPECT_EQ(rohc_crc7(d.data(), n, 0x7F), crc_bitwise(7, {0, 1, 2, 3, 6, 7}, d, 0x7F));
        EXPECT_EQ(rohc_crc3(d.data(), n, 0x07), crc_bitwise(3, {0, 1, 3}, d, 0x07));
        if (n > 0) {
            // Running CRCs continue where the previous part stopped.
            int h = n / 2;
            EXPECT_EQ(rohc_crc7(d.data() + h, n - h, rohc_crc7(d.data(), h, 0x7F)),
                      rohc_crc7(d.data(), n, 0x7F));
            // The IR CRC counts the CRC octet as zero.
            std::vector<uint8_t> z = d;
            int at = (int)(rng() % n);
            z[at] = 0;
            EXPECT_EQ(rohc_crc8_ir(d.data(), n, at), crc_bitwise(8, {0, 1, 2, 8}, z, 0xFF));
        }
    }
}

struct SdvlCase {
    uint32_t value;
    std::vector<uint8_t> bytes; ///< empty: not codable
};

class RohcSdvl : public ::testing::TestWithParam<SdvlCase>
{
};

TEST_P(RohcSdvl, EncodesAndDecodes)
{
    const SdvlCase &c = GetParam();
    uint8_t buf[8] = {};
    int pos = 1;
    int rc = rohc_sdvl_put(buf, &pos, (int)sizeof(buf), c.value);
    if (c.bytes.empty()) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(pos, 1);
        return;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(pos, 1 + (int)c.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(buf + 1, buf + pos), c.bytes);
    int rpos = 1;
    uint32_t v = 0;
    ASSERT_EQ(rohc_sdvl_get(buf, &rpos, pos, &v), 0);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(rpos, pos);
    // Truncated input and a full output are refused.
    rpos = 1;
    EXPECT_EQ(rohc_sdvl_get(buf, &rpos, pos - 1, &v), -1);
    int wpos = 1;
    EXPECT_EQ(rohc_sdvl_put(buf, &wpos, pos - 1, c.value), -1);
}

INSTANTIATE_TEST_SUITE_P(Values, RohcSdvl,
                         ::testing::Values(SdvlCase{0, {0x00}}, SdvlCase{127, {0x7F}},
                                           SdvlCase{128, {0x80, 0x80}},
                                           SdvlCase{0x3FFF, {0xBF, 0xFF}},
                                           SdvlCase{0x4000, {0xC0, 0x40, 0x00}},
                                           SdvlCase{0x1FFFFF, {0xDF, 0xFF, 0xFF}},
                                           SdvlCase{0x200000, {0xE0, 0x20, 0x00, 0x00}},
                                           SdvlCase{0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
                                           SdvlCase{0x20000000, {}}));

struct CidCase {
    int cid;
    int large;
    std::vector<uint8_t> bytes; ///< empty: refused
};

class RohcCid : public ::testing::TestWithParam<CidCase>
{
};

TEST_P(RohcCid, TypeOctetAndCid)
{
    const CidCase &c = GetParam();
    uint8_t buf[4];
    int pos = 0;
    int rc = rohc_put_type_cid(buf, &pos, (int)sizeof(buf), 0xF8, c.cid, c.large);
    if (c.bytes.empty()) {
        EXPECT_EQ(rc, -1);
        return;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + pos), c.bytes);
    pos = 0;
    EXPECT_EQ(rohc_put_type_cid(buf, &pos, (int)c.bytes.size() - 1, 0xF8, c.cid, c.large), -1);
}

INSTANTIATE_TEST_SUITE_P(Cids, RohcCid,
                         ::testing::Values(CidCase{0, 0, {0xF8}}, CidCase{5, 0, {0xE5, 0xF8}},
                                           CidCase{15, 0, {0xEF, 0xF8}}, CidCase{16, 0, {}},
                                           CidCase{0, 1, {0xF8, 0x00}},
                                           CidCase{127, 1, {0xF8, 0x7F}},
                                           CidCase{300, 1, {0xF8, 0x81, 0x2C}},
                                           CidCase{16383, 1, {0xF8, 0xBF, 0xFF}},
                                           CidCase{16384, 1, {}}));

TEST(RohcIpChecksum, Rfc1071Example)
{
    // RFC 1071 3: the words 0001 f203 f4f5 f6f7 sum to ddf2 (checksum 220d).
    const uint8_t d[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(rohc_ip_checksum(d, 8, 0), 0x220D);
    const uint8_t odd[] = {0x12, 0x34, 0x56};
    EXPECT_EQ(rohc_ip_checksum(odd, 3, 0), (uint16_t) ~(0x1234 + 0x5600));
}

} // namespace
