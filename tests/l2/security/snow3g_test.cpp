// SNOW 3G generator, f8 and f9 against the ETSI/SAGE test data (TS 35.217).
#include "l2/snow3g.h"

#include "vectors.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>

using namespace sec_test;

TEST(Snow3g, KeystreamMatchesPublishedSets)
{
    NORVEX_REQUIRE_DATA(path, rel("snow3g_keystream.txt"));
    const auto recs = read_records(path);
    ASSERT_EQ(recs.size(), 4u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const uint32_t k[4] = {num(r, "K0"), num(r, "K1"), num(r, "K2"), num(r, "K3")};
        const uint32_t iv[4] = {num(r, "IV0"), num(r, "IV1"), num(r, "IV2"), num(r, "IV3")};
        Snow3gState st;
        snow3g_init(&st, k, iv);
        // Every listed Zn is checked, the later ones after running the generator on.
        int checked = 0;
        for (int n = 1; n <= 2500; n++) {
            const uint32_t z = snow3g_gen_word(&st);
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

TEST(Snow3g, F8MatchesUea2Sets)
{
    NORVEX_REQUIRE_DATA(path, rel("eea1.txt"));
    const auto recs = read_records(path);
    ASSERT_GE(recs.size(), 5u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT")),
                   ct = hex(r.at("CIPHERTEXT"));
        const uint32_t len = num(r, "LENGTH", 10);
        std::vector<uint8_t> out(pt.size());
        snow3g_f8(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"), out.data(),
                  pt.data(), len);
        EXPECT_EQ(to_hex(out), to_hex(ct));
        // In place, and back again.
        std::vector<uint8_t> buf = ct;
        snow3g_f8(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"), buf.data(),
                  buf.data(), len);
        EXPECT_EQ(to_hex(buf), to_hex(pt));
    }
}

TEST(Snow3g, F9MatchesUia2Sets)
{
    NORVEX_REQUIRE_DATA(path, rel("uia2.txt"));
    const auto recs = read_records(path);
    ASSERT_GE(recs.size(), 6u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), msg = hex(r.at("MESSAGE"));
        uint8_t mac[4];
        snow3g_f9(mac, key.data(), num(r, "COUNT"), num(r, "FRESH"), num(r, "DIRECTION"),
                  msg.data(), num(r, "LENGTH", 10));
        EXPECT_EQ(to_hex(mac, 4), r.at("MAC"));
    }
}

TEST(Snow3g, BorderLengths)
{
    NORVEX_REQUIRE_DATA(path, rel("computed_edge_cases.txt"));
    const auto recs = read_records(path);
    const auto f8 = select(recs, "COMPUTED-EEA1-"), f9 = select(recs, "COMPUTED-UIA2-");
    ASSERT_FALSE(f8.empty());
    ASSERT_FALSE(f9.empty());
    for (const Record &r : f8) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT"));
        std::vector<uint8_t> out(pt.size() + 1, 0xee);
        snow3g_f8(key.data(), num(r, "COUNT"), num(r, "BEARER"), num(r, "DIRECTION"), out.data(),
                  pt.data(), num(r, "LENGTH", 10));
        EXPECT_EQ(out.back(), 0xee) << "wrote beyond ceil(LENGTH/8)";
        out.pop_back();
        EXPECT_EQ(to_hex(out), r.at("CIPHERTEXT_MASKED"));
    }
    for (const Record &r : f9) {
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), msg = hex(r.at("MESSAGE"));
        uint8_t mac[4];
        snow3g_f9(mac, key.data(), num(r, "COUNT"), num(r, "FRESH"), num(r, "DIRECTION"),
                  msg.data(), num(r, "LENGTH", 10));
        EXPECT_EQ(to_hex(mac, 4), r.at("MAC"));
    }
}

// Properties that need no reference data.
TEST(Snow3g, PartialByteAndRoundTrip)
{
    const uint8_t key[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                             0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
    std::mt19937 rng(7);
    for (uint32_t len : {1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 1500u * 8 + 3}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> pt((len + 7) / 8);
        for (auto &b : pt)
            b = (uint8_t)rng();
        std::vector<uint8_t> ct(pt.size()), back(pt.size());
        snow3g_f8(key, 0x1234, 5, 1, ct.data(), pt.data(), len);
        if (len % 8) {
            EXPECT_EQ(ct.back() & (0xff >> (len % 8)), 0) << "bits beyond LENGTH not cleared";
        }
        snow3g_f8(key, 0x1234, 5, 1, back.data(), ct.data(), len);
        std::vector<uint8_t> masked = pt;
        if (len % 8)
            masked.back() &= (uint8_t)(0xff00 >> (len % 8));
        EXPECT_EQ(back, masked);

        // The MAC ignores the bits beyond LENGTH.
        uint8_t m1[4], m2[4];
        snow3g_f9(m1, key, 0x1234, 0x5678, 0, pt.data(), len);
        std::vector<uint8_t> flipped = pt;
        if (len % 8)
            flipped.back() ^= (uint8_t)(0xff >> (len % 8));
        snow3g_f9(m2, key, 0x1234, 0x5678, 0, flipped.data(), len);
        EXPECT_EQ(to_hex(m1, 4), to_hex(m2, 4));
    }
}
