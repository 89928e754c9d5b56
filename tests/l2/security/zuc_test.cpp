// ZUC generator, 128-EEA3 and 128-EIA3 against the ETSI/SAGE test data (TS 35.223).
#include "l2/zuc.h"

#include "vectors.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using namespace sec_test;

TEST(Zuc, KeystreamAndStateMatchPublishedSets)
{
    NORVEX_REQUIRE_DATA(path, rel("zuc_keystream.txt"));
    const auto recs = read_records(path);
    ASSERT_EQ(recs.size(), 4u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), iv = hex(r.at("IV"));
        ZucState st;
        zuc_init(key.data(), iv.data(), &st);
        // The LFSR after the initialisation rounds (the first working-round
        // step is still to come).
        std::istringstream cells(r.at("LFSR_AFTER_INIT"));
        for (unsigned i = 0; i < 16; i++) {
            std::string c;
            cells >> c;
            EXPECT_EQ(zuc_lfsr_cell(&st, i), (uint32_t)std::stoul(c, nullptr, 16)) << "s" << i;
        }
        int checked = 0;
        for (int n = 1; n <= 2000; n++) {
            const uint32_t z = zuc_gen_word(&st);
            char name[16];
            snprintf(name, sizeof(name), "Z%d", n);
            auto it = r.find(name);
            if (it != r.end()) {
                EXPECT_EQ(z, (uint32_t)std::stoul(it->second, nullptr, 16)) << "z" << n;
                checked++;
            }
        }
        EXPECT_GE(checked, 2);
    }
}

TEST(Zuc, Eea3MatchesPublishedSets)
{
    NORVEX_REQUIRE_DATA(path, rel("eea3.txt"));
    const auto recs = read_records(path);
    ASSERT_EQ(recs.size(), 5u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT")),
                   ct = hex(r.at("CIPHERTEXT"));
        std::vector<uint8_t> out(pt.size());
        zuc_eea3(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"), pt.data(),
                 num(r, "LENGTH", 10), out.data());
        EXPECT_EQ(to_hex(out), to_hex(ct));
    }
}

TEST(Zuc, Eia3MatchesPublishedSets)
{
    NORVEX_REQUIRE_DATA(path, rel("eia3.txt"));
    const auto recs = read_records(path);
    ASSERT_EQ(recs.size(), 5u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), msg = hex(r.at("MESSAGE"));
        EXPECT_EQ(zuc_eia3(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"),
                           msg.data(), num(r, "LENGTH", 10)),
                  num(r, "MAC"));
    }
}

TEST(Zuc, BorderLengths)
{
    NORVEX_REQUIRE_DATA(path, rel("computed_edge_cases.txt"));
    const auto recs = read_records(path);
    const auto eea = select(recs, "COMPUTED-EEA3-"), eia = select(recs, "COMPUTED-EIA3-");
    ASSERT_FALSE(eea.empty());
    ASSERT_FALSE(eia.empty());
    for (const Record &r : eea) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT"));
        std::vector<uint8_t> out(pt.size() + 1, 0xee);
        zuc_eea3(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"), pt.data(),
                 num(r, "LENGTH", 10), out.data());
        EXPECT_EQ(out.back(), 0xee) << "wrote beyond ceil(LENGTH/8)";
        out.pop_back();
        EXPECT_EQ(to_hex(out), r.at("CIPHERTEXT_MASKED"));
    }
    for (const Record &r : eia) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), msg = hex(r.at("MESSAGE"));
        EXPECT_EQ(zuc_eia3(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"),
                           msg.data(), num(r, "LENGTH", 10)),
                  num(r, "MAC"));
    }
}

// EIA3 evaluated bit by bit from its definition, as an independent reference.
static uint32_t
eia3_by_definition(const uint8_t key[16], uint32_t count, uint32_t bearer, uint32_t dir,
                   const uint8_t *msg, uint32_t len)
{
    uint8_t iv[16] = {};
    iv[0] = (uint8_t)(count >> 24);
    iv[1] = (uint8_t)(count >> 16);
    iv[2] = (uint8_t)(count >> 8);
    iv[3] = (uint8_t)count;
    iv[4] = (uint8_t)(bearer << 3);
    iv[8] = iv[0] ^ (uint8_t)(dir << 7);
    iv[9] = iv[1];
    iv[10] = iv[2];
    iv[11] = iv[3];
    iv[12] = iv[4];
    iv[14] = (uint8_t)(dir << 7);
    ZucState st;
    zuc_init(key, iv, &st);
    const uint32_t nwords = (len + 31) / 32 + 2;
    std::vector<uint32_t> z(nwords);
    for (auto &w : z)
        w = zuc_gen_word(&st);
    auto word_at = [&](uint32_t i) {
        const uint64_t w = (uint64_t)z[i / 32] << 32 | (i / 32 + 1 < nwords ? z[i / 32 + 1] : 0);
        return (uint32_t)(w >> (32 - i % 32));
    };
    uint32_t t = 0;
    for (uint32_t i = 0; i < len; i++)
        if (msg[i / 8] & (0x80 >> (i % 8)))
            t ^= word_at(i);
    return t ^ word_at(len) ^ z[nwords - 1];
}

TEST(Zuc, Eia3AgreesWithBitwiseDefinition)
{
    std::mt19937 rng(3);
    uint8_t key[16];
    for (auto &b : key)
        b = (uint8_t)rng();
    std::vector<uint8_t> msg(300);
    for (auto &b : msg)
        b = (uint8_t)rng();
    for (uint32_t len : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 95u, 96u, 97u, 1000u, 2399u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(zuc_eia3(key, 0xa94059da, 0x0a, 1, msg.data(), len),
                  eia3_by_definition(key, 0xa94059da, 0x0a, 1, msg.data(), len));
        // Bits beyond LENGTH do not count.
        if (len % 8) {
            std::vector<uint8_t> f = msg;
            f[len / 8] ^= (uint8_t)(0xff >> (len % 8));
            EXPECT_EQ(zuc_eia3(key, 0xa94059da, 0x0a, 1, f.data(), len),
                      zuc_eia3(key, 0xa94059da, 0x0a, 1, msg.data(), len));
        }
    }
}

TEST(Zuc, Eea3PartialByteAndRoundTrip)
{
    const uint8_t key[16] = {0x17, 0x3d, 0x14, 0xba, 0x50, 0x03, 0x73, 0x1d,
                             0x7a, 0x60, 0x04, 0x94, 0x70, 0xf0, 0x0a, 0x29};
    std::mt19937 rng(5);
    for (uint32_t len : {1u, 7u, 31u, 32u, 33u, 1500u * 8 + 5}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> pt((len + 7) / 8);
        for (auto &b : pt)
            b = (uint8_t)rng();
        std::vector<uint8_t> ct(pt.size()), back = pt;
        zuc_eea3(key, 0x66035492, 0xf, 0, pt.data(), len, ct.data());
        if (len % 8) {
            EXPECT_EQ(ct.back() & (0xff >> (len % 8)), 0);
        }
        zuc_eea3(key, 0x66035492, 0xf, 0, ct.data(), len, ct.data()); // in place
        if (len % 8)
            back.back() &= (uint8_t)(0xff00 >> (len % 8));
        EXPECT_EQ(ct, back);
    }
}

// EEA3 in whole 64-byte runs and word by word must give the keystream of
// zuc_gen_word(), which the published sets check over 2000 words.
TEST(Zuc, Eea3KeystreamEqualsWordGenerator)
{
    const uint8_t key[16] = {0x4d, 0x32, 0x0b, 0xfa, 0xd4, 0xc2, 0x85, 0xbf,
                             0xd6, 0xb8, 0xbd, 0x00, 0xf3, 0x9d, 0x8b, 0x41};
    const uint32_t count = 0x12345678, bearer = 0x1f, dir = 1;
    for (uint32_t nbytes : {1u, 63u, 64u, 65u, 127u, 128u, 131u, 1500u, 9000u}) {
        SCOPED_TRACE(nbytes);
        std::vector<uint8_t> zeros(nbytes, 0), ks(nbytes);
        zuc_eea3(key, count, bearer, dir, zeros.data(), nbytes * 8, ks.data());
        uint8_t iv[16] = {0x12, 0x34, 0x56, 0x78, (uint8_t)(bearer << 3 | dir << 2), 0, 0, 0};
        for (int i = 0; i < 8; i++)
            iv[8 + i] = iv[i];
        ZucState st;
        zuc_init(key, iv, &st);
        std::vector<uint8_t> want(nbytes);
        for (uint32_t i = 0; i < nbytes; i += 4) {
            const uint32_t z = zuc_gen_word(&st);
            for (uint32_t j = 0; j < 4 && i + j < nbytes; j++)
                want[i + j] = (uint8_t)(z >> (24 - 8 * j));
        }
        ASSERT_EQ(ks, want);
    }
}
