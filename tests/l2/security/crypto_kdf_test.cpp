// HMAC-SHA-256 against RFC 4231 and the 3GPP KDF derivations against values
// computed with python3 hmac/hashlib from the published formulas.
#include "l2/crypto_kdf.h"

#include "vectors.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

using namespace sec_test;

namespace
{

const std::vector<Record> &
kdf_records(const std::string &path)
{
    static std::vector<Record> recs = read_records(path);
    return recs;
}

const Record *
find_set(const std::vector<Record> &recs, const std::string &name)
{
    for (const Record &r : recs)
        if (r.at("SET") == name)
            return &r;
    return nullptr;
}

} // namespace

TEST(Hmac, Rfc4231AndKeyLengthBorders)
{
    NORVEX_REQUIRE_DATA(path, rel("kdf.txt"));
    int n = 0;
    for (const Record &r : kdf_records(path)) {
        if (!r.count("HMAC_SHA256"))
            continue;
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY")), data = hex(r.at("DATA"));
        uint8_t out[32];
        hmac_sha256(out, key.data(), (int)key.size(), data.data(), (int)data.size());
        EXPECT_EQ(to_hex(out, 32), r.at("HMAC_SHA256"));
        n++;
    }
    EXPECT_EQ(n, 9) << "7 RFC 4231 cases and the 64/65-byte key borders";
}

TEST(Hmac, IncrementalEqualsOneShot)
{
    std::mt19937 rng(1);
    std::vector<uint8_t> key(100), data(300);
    for (auto &b : key)
        b = (uint8_t)rng();
    for (auto &b : data)
        b = (uint8_t)rng();
    for (int klen : {0, 1, 32, 64, 65, 100}) {
        uint8_t one[32], inc[32];
        hmac_sha256(one, key.data(), klen, data.data(), 300);
        HmacSha256Ctx ctx;
        hmac_sha256_init(&ctx, key.data(), klen);
        hmac_sha256_update(&ctx, data.data(), 1);
        hmac_sha256_update(&ctx, data.data() + 1, 0);
        hmac_sha256_update(&ctx, data.data() + 1, 200);
        hmac_sha256_update(&ctx, data.data() + 201, 99);
        hmac_sha256_final(&ctx, inc);
        EXPECT_EQ(to_hex(one, 32), to_hex(inc, 32)) << klen;
    }
}

// Every KDF record (computed and peer values) through crypto_kdf with its
// own parameters.
TEST(Kdf, EveryRecordThroughGenericKdf)
{
    NORVEX_REQUIRE_DATA(path, rel("kdf.txt"));
    int n = 0;
    for (const Record &r : kdf_records(path)) {
        if (!r.count("FC") || !r.count("OUTPUT"))
            continue;
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY"));
        const uint8_t fc = (uint8_t)num(r, "FC");
        uint8_t out[32];
        std::vector<uint8_t> p0, p1;
        if (r.count("P1")) {
            p0 = hex(r.at("P0"));
            p1 = hex(r.at("P1"));
            EXPECT_EQ(num(r, "L0"), p0.size());
            EXPECT_EQ(num(r, "L1"), p1.size());
            crypto_kdf(out, key.data(), (int)key.size(), fc, 2, p0.data(), (int)p0.size(),
                       p1.data(), (int)p1.size());
        } else if (r.count("P0")) {
            p0 = hex(r.at("P0"));
            crypto_kdf(out, key.data(), (int)key.size(), fc, 1, p0.data(), (int)p0.size());
        } else {
            crypto_kdf(out, key.data(), (int)key.size(), fc, 0);
            uint8_t neg[32];
            crypto_kdf(neg, key.data(), (int)key.size(), fc, -1);
            EXPECT_EQ(to_hex(neg, 32), to_hex(out, 32)) << "negative count: FC alone";
        }
        EXPECT_EQ(to_hex(out, 32), r.at("OUTPUT"));
        n++;
    }
    EXPECT_GE(n, 70);
}

TEST(Kdf, TargetCellDerivations)
{
    NORVEX_REQUIRE_DATA(path, rel("kdf.txt"));
    int n = 0;
    for (const Record &r : kdf_records(path)) {
        if (!r.count("FC") || !r.count("P1"))
            continue;
        const uint32_t fc = num(r, "FC");
        if (fc != 0x13 && fc != 0x70 && fc != 0x71)
            continue;
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY"));
        const uint16_t pci = (uint16_t)num(r, "P0");
        const uint32_t freq = num(r, "P1");
        uint8_t out[32];
        if (fc == 0x13)
            derive_kenb_star(out, key.data(), pci, freq);
        else if (fc == 0x70)
            derive_kng_ran_star_gnb(out, key.data(), pci, freq);
        else
            derive_kng_ran_star_ng_enb(out, key.data(), pci, freq);
        EXPECT_EQ(to_hex(out, 32), r.at("OUTPUT"));
        n++;
    }
    EXPECT_GE(n, 12);
}

TEST(Kdf, AlgorithmKeys)
{
    NORVEX_REQUIRE_DATA(path, rel("kdf.txt"));
    int n = 0;
    for (const Record &r : kdf_records(path)) {
        if (!r.count("KEY128"))
            continue;
        SCOPED_TRACE(r.at("SET"));
        const auto key = hex(r.at("KEY"));
        const int rat = num(r, "FC") == 0x69 ? CRYPTO_RAT_NR : CRYPTO_RAT_LTE;
        uint8_t out[16];
        derive_algorithm_key(out, key.data(), rat, (uint8_t)num(r, "P0"), (uint8_t)num(r, "P1"));
        EXPECT_EQ(to_hex(out, 16), r.at("KEY128"));
        n++;
    }
    EXPECT_EQ(n, 48);
    // The same K_eNB and algorithm give different RRC and UP integrity keys.
    const Record *rrc = find_set(kdf_records(path), "COMPUTED-ALGKEY-LTE-RRC-int-ALG2");
    const Record *up = find_set(kdf_records(path), "COMPUTED-ALGKEY-LTE-UP-int-ALG2");
    ASSERT_TRUE(rrc && up);
    EXPECT_NE(rrc->at("KEY128"), up->at("KEY128"));
}

TEST(Kdf, FrequencyEncodingBorders)
{
    // The input string S itself, checked by hashing it through crypto_kdf's
    // generic form: EARFCN-DL 65535 takes 2 bytes, 65536 takes 3; K_NG-RAN*
    // always takes 3.
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)i;
    struct Case {
        int kind;
        uint32_t freq;
        std::vector<uint8_t> p1;
        uint8_t fc;
    };
    const Case cases[] = {{0, 100, {0x00, 0x64}, 0x13},
                          {0, 65535, {0xff, 0xff}, 0x13},
                          {0, 65536, {0x01, 0x00, 0x00}, 0x13},
                          {1, 100, {0x00, 0x00, 0x64}, 0x70},
                          {2, 100, {0x00, 0x00, 0x64}, 0x71}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.freq);
        uint8_t got[32], want[32];
        const uint8_t pci[2] = {0x01, 0x2c};
        if (c.kind == 0)
            derive_kenb_star(got, key, 300, c.freq);
        else if (c.kind == 1)
            derive_kng_ran_star_gnb(got, key, 300, c.freq);
        else
            derive_kng_ran_star_ng_enb(got, key, 300, c.freq);
        crypto_kdf(want, key, 32, c.fc, 2, pci, 2, c.p1.data(), (int)c.p1.size());
        EXPECT_EQ(to_hex(got, 32), to_hex(want, 32));
    }
}

// The same formula computed by python3's hmac and hashlib, on random inputs.
TEST(Kdf, AgreesWithPythonHmac)
{
    FILE *probe = fopen("/usr/bin/python3", "r");
    if (!probe)
        NORVEX_SKIP("/usr/bin/python3 not present");
    fclose(probe);
    std::mt19937 rng(99);
    std::string script = "import hmac,hashlib\n";
    std::vector<std::string> expect;
    for (int k = 0; k < 8; k++) {
        std::vector<uint8_t> key(32 + (k == 7 ? 40 : 0)), p0(1 + rng() % 40), p1(1 + rng() % 3);
        for (auto &b : key)
            b = (uint8_t)rng();
        for (auto &b : p0)
            b = (uint8_t)rng();
        for (auto &b : p1)
            b = (uint8_t)rng();
        const uint8_t fc = (uint8_t)rng();
        uint8_t out[32];
        crypto_kdf(out, key.data(), (int)key.size(), fc, 2, p0.data(), (int)p0.size(), p1.data(),
                   (int)p1.size());
        expect.push_back(to_hex(out, 32));
        char s[64];
        snprintf(s, sizeof(s), "%02x", fc);
        script += "k=bytes.fromhex('" + to_hex(key) + "')\n";
        script += "s=bytes.fromhex('" + std::string(s) + "')\n";
        for (const auto *p : {&p0, &p1})
            script += "p=bytes.fromhex('" + to_hex(*p) + "'); s+=p+len(p).to_bytes(2,'big')\n";
        script += "print(hmac.new(k,s,hashlib.sha256).hexdigest())\n";
    }
    // One file per process: both processor variants of the test run at once.
    const std::string file = testing::TempDir() + "kdf_check_" + std::to_string(getpid()) + ".py";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("/usr/bin/python3 " + file).c_str(), "r");
    ASSERT_TRUE(p);
    char line[128];
    size_t i = 0;
    while (fgets(line, sizeof(line), p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        ASSERT_LT(i, expect.size());
        EXPECT_EQ(l, expect[i]) << "case " << i;
        i++;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(i, expect.size());
    remove(file.c_str());
}
