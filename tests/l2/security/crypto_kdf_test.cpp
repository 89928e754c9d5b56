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
        // A record of an ng-eNB target with an EARFCN below 65536 on 3 octets
        // follows a reading of A.12 that the EARFCN rule of A.5 replaces: its
        // value is the 3-octet one, ours is not.
        if (fc == 0x71 && freq < 65536 && num(r, "L1") == 3) {
            EXPECT_NE(to_hex(out, 32), r.at("OUTPUT"));
            n++;
            continue;
        }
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
    // generic form: EARFCN-DL 65535 takes 2 bytes, 65536 takes 3, for an
    // eNB and an ng-eNB target alike; the ARFCN of a gNB target always takes 3.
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
                          {1, 65535, {0x00, 0xff, 0xff}, 0x70},
                          {2, 100, {0x00, 0x64}, 0x71},
                          {2, 65535, {0xff, 0xff}, 0x71},
                          {2, 65536, {0x01, 0x00, 0x00}, 0x71}};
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

// K_NG-RAN* of both targets (TS 33.501 A.11 gNB: FC 0x70, NR-ARFCN on 3
// octets; A.12 ng-eNB: FC 0x71, EARFCN on 2 octets, 3 above 65535) against
// python3's hmac/hashlib building the KDF input itself, over the frequency
// borders and random keys. Also the value of a peer test suite that differs
// from A.11 (PCI 32, frequency 561): python shows it is the gNB derivation
// with the frequency on 2 octets, not an ng-eNB one.
TEST(Kdf, TargetKeysAgreeWithPython)
{
    FILE *probe = fopen("/usr/bin/python3", "r");
    if (!probe)
        NORVEX_SKIP("/usr/bin/python3 not present");
    fclose(probe);
    struct Case {
        int gnb;
        uint16_t pci;
        uint32_t freq;
        std::vector<uint8_t> key;
    };
    std::vector<Case> cases;
    std::mt19937 rng(7);
    const uint32_t earfcns[] = {0, 561, 3350, 65535, 65536, 262143};
    const uint32_t arfcns[] = {0, 561, 65535, 65536, 632628, 3279165};
    for (int gnb = 0; gnb < 2; gnb++)
        for (uint32_t f : gnb ? arfcns : earfcns) {
            Case c{gnb, (uint16_t)(rng() % 1008), f, std::vector<uint8_t>(32)};
            for (auto &b : c.key)
                b = (uint8_t)rng();
            cases.push_back(c);
        }
    const std::vector<uint8_t> peer_key =
            hex("c4c7bc798ab94e3d354cd6608e79aa92f5569df46519507850051e36f018ca5f");
    cases.push_back({1, 32, 561, peer_key});
    cases.push_back({0, 32, 561, peer_key});

    // The derivations as TS 33.220 B.2.0 and TS 33.501 A.11/A.12 write them.
    std::string script = "import hmac,hashlib,sys\n"
                         "def kdf(k,fc,ps):\n"
                         "  s=bytes([fc])\n"
                         "  for p in ps: s+=p+len(p).to_bytes(2,'big')\n"
                         "  return hmac.new(k,s,hashlib.sha256).hexdigest()\n"
                         "def target(k,gnb,pci,f):\n"
                         "  n=3 if gnb or f>65535 else 2\n"
                         "  return kdf(k,0x70 if gnb else 0x71,[pci.to_bytes(2,'big'),"
                         "f.to_bytes(n,'big')])\n";
    for (const Case &c : cases)
        script += "print(target(bytes.fromhex('" + to_hex(c.key) + "')," +
                  std::to_string(c.gnb) + "," + std::to_string(c.pci) + "," +
                  std::to_string(c.freq) + "))\n";
    // The peer's value: FC 0x70 with the frequency on 2 octets.
    script += "print(kdf(bytes.fromhex('" + to_hex(peer_key) +
              "'),0x70,[(32).to_bytes(2,'big'),(561).to_bytes(2,'big')]))\n";
    const std::string file = testing::TempDir() + "kng_check_" + std::to_string(getpid()) + ".py";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(script.c_str(), f);
    fclose(f);
    FILE *p = popen(("/usr/bin/python3 " + file).c_str(), "r");
    ASSERT_TRUE(p);
    std::vector<std::string> got;
    char line[128];
    while (fgets(line, sizeof(line), p)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        got.push_back(l);
    }
    EXPECT_EQ(pclose(p), 0);
    remove(file.c_str());
    ASSERT_EQ(got.size(), cases.size() + 1);
    std::string ours_peer_gnb, ours_peer_ng_enb;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::to_string(c.gnb) + " " + std::to_string(c.freq));
        uint8_t out[32];
        if (c.gnb)
            derive_kng_ran_star_gnb(out, c.key.data(), c.pci, c.freq);
        else
            derive_kng_ran_star_ng_enb(out, c.key.data(), c.pci, c.freq);
        EXPECT_EQ(to_hex(out, 32), got[i]);
        if (i == cases.size() - 2)
            ours_peer_gnb = to_hex(out, 32);
        if (i == cases.size() - 1)
            ours_peer_ng_enb = to_hex(out, 32);
    }
    const std::string peer = "82fe5b109099321225a953633c4fec579051652b77f472b33840127bdfa7a655";
    EXPECT_EQ(got.back(), peer);
    EXPECT_NE(ours_peer_gnb, peer);
    EXPECT_NE(ours_peer_ng_enb, peer);
}
