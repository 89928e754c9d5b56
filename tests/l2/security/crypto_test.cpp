// Integrity and ciphering contexts: 3GPP test sets for every algorithm, both
// AES implementations, OpenSSL as an independent AES-CTR and AES-CMAC
// reference, and the debug trace.
#include "l2/crypto.h"

#include "vectors.h"

#include "libcutils/cpu.h"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <random>
#include <thread>

using namespace sec_test;

namespace
{

struct IntegrityFree {
    void operator()(CryptoIntegrityCtx *c) const
    {
        crypto_integrity_free(c);
    }
};
struct CipherFree {
    void operator()(CryptoCipherCtx *c) const
    {
        crypto_cipher_free(c);
    }
};
using IntegrityPtr = std::unique_ptr<CryptoIntegrityCtx, IntegrityFree>;
using CipherPtr = std::unique_ptr<CryptoCipherCtx, CipherFree>;

bool
have_aesni()
{
    return (tvk_get_cpu_flags() & TVK_CPU_AES) != 0;
}

// The AES implementations to run for algorithm 2 on this processor.
std::vector<int>
aes_impls()
{
    std::vector<int> v = {CRYPTO_AES_LIBCRYPTO};
    if (have_aesni())
        v.push_back(CRYPTO_AES_NI);
    return v;
}

const char *
impl_name(int impl)
{
    return impl == CRYPTO_AES_NI ? "aesni" : "libcrypto";
}

std::vector<uint8_t>
cipher(const CryptoCipherCtx *c, const std::vector<uint8_t> &in, uint32_t len, uint32_t count,
       uint8_t bearer, uint8_t dir)
{
    std::vector<uint8_t> out(in.size());
    crypto_cipher_apply(c, out.data(), in.data(), len, count, bearer, dir);
    return out;
}

std::string
mac_hex(const CryptoIntegrityCtx *c, const std::vector<uint8_t> &msg, uint32_t len, uint32_t count,
        uint8_t bearer, uint8_t dir)
{
    uint8_t m[4];
    crypto_integrity_compute(c, m, msg.data(), len, count, bearer, dir);
    return to_hex(m, 4);
}

// One official or computed set of a ciphering algorithm through a context,
// for each AES implementation where it applies.
void
check_cipher_record(int alg, const Record &r, const std::string &expect_key)
{
    const auto key = hex(r.at("KEY")), pt = hex(r.at("PLAINTEXT"));
    std::string expect = r.at(expect_key);
    const uint32_t len = num(r, "LENGTH", 10);
    for (int impl : alg == CRYPTO_ALG_AES ? aes_impls() : std::vector<int>{CRYPTO_AES_AUTO}) {
        SCOPED_TRACE(impl_name(impl));
        CipherPtr c(crypto_cipher_new_aes(alg, key.data(), 0, impl));
        ASSERT_TRUE(c);
        const auto ct = cipher(c.get(), pt, len, num(r, "COUNT"), (uint8_t)num(r, "BEARER"),
                               (uint8_t)num(r, "DIRECTION"));
        EXPECT_EQ(to_hex(ct), expect);
    }
}

void
check_integrity_record(int alg, const Record &r)
{
    const auto key = hex(r.at("KEY")), msg = hex(r.at("MESSAGE"));
    for (int impl : alg == CRYPTO_ALG_AES ? aes_impls() : std::vector<int>{CRYPTO_AES_AUTO}) {
        SCOPED_TRACE(impl_name(impl));
        IntegrityPtr c(crypto_integrity_new_aes(alg, key.data(), impl));
        ASSERT_TRUE(c);
        EXPECT_EQ(mac_hex(c.get(), msg, num(r, "LENGTH", 10), num(r, "COUNT"),
                          (uint8_t)num(r, "BEARER"), (uint8_t)num(r, "DIRECTION")),
                  r.at("MAC"));
    }
}

struct VectorFile {
    const char *file;
    int alg;
    bool integrity;
};

class CryptoOfficialSets : public ::testing::TestWithParam<VectorFile>
{
};

} // namespace

TEST_P(CryptoOfficialSets, EveryRecordMatches)
{
    const VectorFile vf = GetParam();
    NORVEX_REQUIRE_DATA(path, rel(vf.file));
    const auto recs = read_records(path);
    ASSERT_GE(recs.size(), 4u);
    for (const Record &r : recs) {
        SCOPED_TRACE(r.at("SET"));
        if (vf.integrity) {
            check_integrity_record(vf.alg, r);
        } else {
            // EEA2 XORs the last byte whole: the published ciphertext has its
            // bits beyond LENGTH cleared, the computed field has them whole.
            const bool whole =
                    vf.alg == CRYPTO_ALG_AES && r.count("COMPUTED_CIPHERTEXT_WHOLE_LAST_BYTE");
            check_cipher_record(vf.alg, r,
                                whole ? "COMPUTED_CIPHERTEXT_WHOLE_LAST_BYTE" : "CIPHERTEXT");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, CryptoOfficialSets,
                         ::testing::Values(VectorFile{"eea1.txt", CRYPTO_ALG_SNOW3G, false},
                                           VectorFile{"eea2.txt", CRYPTO_ALG_AES, false},
                                           VectorFile{"eea3.txt", CRYPTO_ALG_ZUC, false},
                                           VectorFile{"eia1.txt", CRYPTO_ALG_SNOW3G, true},
                                           VectorFile{"eia2.txt", CRYPTO_ALG_AES, true},
                                           VectorFile{"eia3.txt", CRYPTO_ALG_ZUC, true}));

TEST(Crypto, BorderLengthSets)
{
    NORVEX_REQUIRE_DATA(path, rel("computed_edge_cases.txt"));
    const auto recs = read_records(path);
    int n = 0;
    for (const Record &r : recs) {
        const std::string set = r.at("SET");
        SCOPED_TRACE(set);
        const int alg = set[12] - '0'; // "COMPUTED-EEAx-..." or "COMPUTED-EIAx-..."
        if (set.rfind("COMPUTED-EEA", 0) == 0) {
            check_cipher_record(alg, r,
                                alg == CRYPTO_ALG_AES ? "CIPHERTEXT_WHOLE_LAST_BYTE"
                                                      : "CIPHERTEXT_MASKED");
            n++;
        } else if (set.rfind("COMPUTED-EIA", 0) == 0) {
            check_integrity_record(alg, r);
            n++;
        }
    }
    EXPECT_EQ(n, 6 * 19);
}

TEST(Crypto, ShortMacInputs)
{
    // The integrity input of shortMAC-I: COUNT, BEARER and DIRECTION all ones.
    NORVEX_REQUIRE_DATA(path, rel("kdf.txt"));
    const auto recs = read_records(path);
    int n = 0;
    for (const Record &r : recs) {
        if (!r.count("ALGORITHM"))
            continue;
        SCOPED_TRACE(r.at("SET"));
        check_integrity_record((int)num(r, "ALGORITHM", 10), r);
        n++;
    }
    EXPECT_EQ(n, 3);
}

TEST(Crypto, UnknownAlgorithmGivesNoContext)
{
    const uint8_t key[16] = {};
    for (int alg : {-1, 4, 7}) {
        EXPECT_EQ(crypto_integrity_new(alg, key), nullptr) << alg;
        EXPECT_EQ(crypto_cipher_new(alg, key, 0), nullptr) << alg;
    }
    EXPECT_EQ(crypto_cipher_new_aes(CRYPTO_ALG_AES, key, 0, 9), nullptr);
    crypto_integrity_free(nullptr);
    crypto_cipher_free(nullptr);
}

TEST(Crypto, NullAlgorithms)
{
    const uint8_t key[16] = {1, 2, 3};
    IntegrityPtr i(crypto_integrity_new(CRYPTO_ALG_NULL, key));
    CipherPtr c(crypto_cipher_new(CRYPTO_ALG_NULL, key, 0));
    ASSERT_TRUE(i && c);
    const std::vector<uint8_t> msg = {0xde, 0xad, 0xbe, 0xef, 0xff};
    EXPECT_EQ(mac_hex(i.get(), msg, 37, 0xffffffff, 31, 1), "00000000");
    std::vector<uint8_t> out(msg.size() + 1, 0x55);
    crypto_cipher_apply(c.get(), out.data(), msg.data(), 33, 1, 2, 0);
    EXPECT_EQ(to_hex(out), "deadbeefff55") << "EEA0 copies ceil(LENGTH/8) bytes, last one whole";
    std::vector<uint8_t> same = msg;
    crypto_cipher_apply(c.get(), same.data(), same.data(), 40, 1, 2, 0);
    EXPECT_EQ(same, msg);
}

TEST(Crypto, AutoChoiceFollowsProcessor)
{
    const uint8_t key[16] = {9};
    IntegrityPtr i(crypto_integrity_new(CRYPTO_ALG_AES, key));
    CipherPtr c(crypto_cipher_new(CRYPTO_ALG_AES, key, 1));
    ASSERT_TRUE(i && c);
    const int expect = have_aesni() ? CRYPTO_AES_NI : CRYPTO_AES_LIBCRYPTO;
    EXPECT_EQ(crypto_integrity_aes_impl(i.get()), expect);
    EXPECT_EQ(crypto_cipher_aes_impl(c.get()), expect);
    EXPECT_EQ(crypto_cpu_flags(), tvk_get_cpu_flags());
    if (!have_aesni()) {
        EXPECT_EQ(crypto_cipher_new_aes(CRYPTO_ALG_AES, key, 0, CRYPTO_AES_NI), nullptr);
    }
}

namespace
{

// OpenSSL as an independent reference: AES-128-CTR and AES-CMAC over the
// byte-aligned 128-EEA2 / 128-EIA2 inputs.
std::vector<uint8_t>
openssl_ctr(const uint8_t key[16], const uint8_t iv[16], const std::vector<uint8_t> &in)
{
    std::vector<uint8_t> out(in.size() + 16);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex2(c, EVP_aes_128_ctr(), key, iv, nullptr);
    EVP_EncryptUpdate(c, out.data(), &l1, in.data(), (int)in.size());
    EVP_EncryptFinal_ex(c, out.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    out.resize((size_t)(l1 + l2));
    return out;
}

std::vector<uint8_t>
openssl_cmac(const uint8_t key[16], const std::vector<uint8_t> &in)
{
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
    char cipher_name[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher_name, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(c, key, 16, params);
    EVP_MAC_update(c, in.data(), in.size());
    std::vector<uint8_t> out(16);
    size_t outl = 0;
    EVP_MAC_final(c, out.data(), &outl, out.size());
    EVP_MAC_CTX_free(c);
    EVP_MAC_free(mac);
    return out;
}

} // namespace

TEST(Crypto, Eea2Eia2AgreeWithOpenSsl)
{
    std::mt19937 rng(11);
    uint8_t key[16];
    for (auto &b : key)
        b = (uint8_t)rng();
    for (int impl : aes_impls()) {
        SCOPED_TRACE(impl_name(impl));
        CipherPtr c(crypto_cipher_new_aes(CRYPTO_ALG_AES, key, 0, impl));
        IntegrityPtr i(crypto_integrity_new_aes(CRYPTO_ALG_AES, key, impl));
        ASSERT_TRUE(c && i);
        for (size_t nbytes : {0, 1, 8, 15, 16, 17, 63, 64, 65, 100, 1500, 9000}) {
            SCOPED_TRACE(nbytes);
            std::vector<uint8_t> msg(nbytes);
            for (auto &b : msg)
                b = (uint8_t)rng();
            const uint32_t count = rng();
            const uint8_t bearer = rng() & 31, dir = rng() & 1;
            uint8_t hdr[16] = {(uint8_t)(count >> 24), (uint8_t)(count >> 16),
                               (uint8_t)(count >> 8), (uint8_t)count,
                               (uint8_t)(bearer << 3 | dir << 2)};
            EXPECT_EQ(cipher(c.get(), msg, (uint32_t)nbytes * 8, count, bearer, dir),
                      openssl_ctr(key, hdr, msg));
            std::vector<uint8_t> m(hdr, hdr + 8);
            m.insert(m.end(), msg.begin(), msg.end());
            EXPECT_EQ(mac_hex(i.get(), msg, (uint32_t)nbytes * 8, count, bearer, dir),
                      to_hex(openssl_cmac(key, m).data(), 4));
        }
    }
}

TEST(Crypto, AesImplementationsAgree)
{
    if (!have_aesni())
        GTEST_SKIP() << "processor without AES instructions: one implementation only";
    std::mt19937 rng(13);
    uint8_t key[16];
    for (auto &b : key)
        b = (uint8_t)rng();
    IntegrityPtr i_sw(crypto_integrity_new_aes(CRYPTO_ALG_AES, key, CRYPTO_AES_LIBCRYPTO));
    IntegrityPtr i_ni(crypto_integrity_new_aes(CRYPTO_ALG_AES, key, CRYPTO_AES_NI));
    CipherPtr c_sw(crypto_cipher_new_aes(CRYPTO_ALG_AES, key, 0, CRYPTO_AES_LIBCRYPTO));
    CipherPtr c_ni(crypto_cipher_new_aes(CRYPTO_ALG_AES, key, 0, CRYPTO_AES_NI));
    ASSERT_TRUE(i_sw && i_ni && c_sw && c_ni);
    std::vector<uint8_t> msg(1200);
    for (auto &b : msg)
        b = (uint8_t)rng();
    for (uint32_t len : {0u,   1u,   7u,   63u,  64u,  65u,  127u, 128u,  129u,  191u, 192u,
                         193u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u, 4095u, 9599u}) {
        SCOPED_TRACE(len);
        const uint32_t count = rng();
        const uint8_t bearer = rng() & 31, dir = rng() & 1;
        EXPECT_EQ(mac_hex(i_sw.get(), msg, len, count, bearer, dir),
                  mac_hex(i_ni.get(), msg, len, count, bearer, dir));
        EXPECT_EQ(cipher(c_sw.get(), msg, len, count, bearer, dir),
                  cipher(c_ni.get(), msg, len, count, bearer, dir));
    }
}

namespace
{

struct AlgCase {
    int alg;
    int impl;
};

class CryptoEveryAlgorithm : public ::testing::TestWithParam<AlgCase>
{
};

std::vector<AlgCase>
every_algorithm()
{
    std::vector<AlgCase> v = {{CRYPTO_ALG_SNOW3G, CRYPTO_AES_AUTO},
                              {CRYPTO_ALG_AES, CRYPTO_AES_LIBCRYPTO},
                              {CRYPTO_ALG_ZUC, CRYPTO_AES_AUTO}};
    if (have_aesni())
        v.push_back({CRYPTO_ALG_AES, CRYPTO_AES_NI});
    return v;
}

} // namespace

TEST_P(CryptoEveryAlgorithm, RoundTripInPlaceAndIgnoredTailBits)
{
    const AlgCase ac = GetParam();
    std::mt19937 rng(17 + ac.alg);
    uint8_t key[16];
    for (auto &b : key)
        b = (uint8_t)rng();
    CipherPtr c(crypto_cipher_new_aes(ac.alg, key, 0, ac.impl));
    IntegrityPtr i(crypto_integrity_new_aes(ac.alg, key, ac.impl));
    ASSERT_TRUE(c && i);
    for (uint32_t len : {0u, 1u, 9u, 63u, 64u, 65u, 129u, 12000u, 12003u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> pt((len + 7) / 8);
        for (auto &b : pt)
            b = (uint8_t)rng();
        const std::vector<uint8_t> ct = cipher(c.get(), pt, len, 77, 4, 1);
        std::vector<uint8_t> inplace = pt;
        crypto_cipher_apply(c.get(), inplace.data(), inplace.data(), len, 77, 4, 1);
        EXPECT_EQ(inplace, ct);
        std::vector<uint8_t> back = cipher(c.get(), ct, len, 77, 4, 1);
        std::vector<uint8_t> expect = pt;
        if (len % 8 && ac.alg != CRYPTO_ALG_AES) {
            // EEA1 and EEA3 clear the bits beyond LENGTH; EEA2 keeps the byte whole.
            EXPECT_EQ(ct.back() & (0xff >> (len % 8)), 0);
            expect.back() &= (uint8_t)(0xff00 >> (len % 8));
        }
        EXPECT_EQ(back, expect);

        const std::string mac = mac_hex(i.get(), pt, len, 77, 4, 1);
        if (len % 8) {
            std::vector<uint8_t> f = pt;
            f.back() ^= (uint8_t)(0xff >> (len % 8));
            EXPECT_EQ(mac_hex(i.get(), f, len, 77, 4, 1), mac);
        }
        if (len) {
            std::vector<uint8_t> f = pt;
            f[0] ^= 0x80;
            EXPECT_NE(mac_hex(i.get(), f, len, 77, 4, 1), mac);
        }
        // Every input takes part.
        EXPECT_NE(mac_hex(i.get(), pt, len, 78, 4, 1), mac);
        EXPECT_NE(mac_hex(i.get(), pt, len, 77, 5, 1), mac);
        EXPECT_NE(mac_hex(i.get(), pt, len, 77, 4, 0), mac);
    }
}

TEST_P(CryptoEveryAlgorithm, SharedBetweenThreads)
{
    // Contexts keep no state between calls and may be used by several threads at once.
    const AlgCase ac = GetParam();
    uint8_t key[16] = {0x42};
    CipherPtr c(crypto_cipher_new_aes(ac.alg, key, 0, ac.impl));
    IntegrityPtr i(crypto_integrity_new_aes(ac.alg, key, ac.impl));
    ASSERT_TRUE(c && i);
    std::vector<uint8_t> pt(1500, 0x5a);
    std::vector<std::vector<uint8_t>> want(4);
    std::vector<std::string> want_mac(4);
    for (uint32_t t = 0; t < 4; t++) {
        want[t] = cipher(c.get(), pt, 12000, t, 1, 0);
        want_mac[t] = mac_hex(i.get(), pt, 12000, t, 1, 0);
    }
    std::vector<int> bad(4, 0);
    std::vector<std::thread> th;
    for (uint32_t t = 0; t < 4; t++)
        th.emplace_back([&, t] {
            for (int k = 0; k < 200; k++)
                if (cipher(c.get(), pt, 12000, t, 1, 0) != want[t] ||
                    mac_hex(i.get(), pt, 12000, t, 1, 0) != want_mac[t])
                    bad[t]++;
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CryptoEveryAlgorithm, ::testing::ValuesIn(every_algorithm()),
                         [](const ::testing::TestParamInfo<AlgCase> &p) {
                             return std::string("alg") + std::to_string(p.param.alg) + "_" +
                                    (p.param.alg == CRYPTO_ALG_AES ? impl_name(p.param.impl)
                                                                   : "sw");
                         });

// ---- Trace ----

namespace
{

struct FakeLog {
    int level = 4;
    uint32_t options = CRYPTO_LOG_OPT_CRYPTO;
    std::vector<std::string> msgs;
    std::vector<int> dirs;
    std::vector<uint32_t> layers;
};

FakeLog *
fake(LogCtx *l)
{
    return reinterpret_cast<FakeLog *>(l);
}

LogCtx *
as_log(FakeLog *f)
{
    return reinterpret_cast<LogCtx *>(f);
}

const CryptoLogOps fake_ops = {
        [](LogCtx *l, uint32_t) { return fake(l)->level; },
        [](LogCtx *l, uint32_t) { return fake(l)->options; },
        [](LogCtx *l, uint32_t layer, int dir, const char *text, uint32_t len) {
            fake(l)->msgs.emplace_back(text, len);
            fake(l)->dirs.push_back(dir);
            fake(l)->layers.push_back(layer);
        },
};

class CryptoTrace : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        crypto_log_set_ops(&fake_ops);
    }
    void TearDown() override
    {
        crypto_log_set_ops(nullptr);
    }
};

const uint8_t TRACE_KEY[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const char TRACE_KEY_HEX[] = "00112233445566778899aabbccddeeff";

} // namespace

TEST_F(CryptoTrace, CipherLabelsFollowSideAndDirection)
{
    FakeLog log;
    CipherPtr enb(crypto_cipher_new(CRYPTO_ALG_ZUC, TRACE_KEY, 0));
    CipherPtr ue(crypto_cipher_new(CRYPTO_ALG_ZUC, TRACE_KEY, 1));
    crypto_cipher_set_log(enb.get(), as_log(&log), 3);
    crypto_cipher_set_log(ue.get(), as_log(&log), 3);
    const std::vector<uint8_t> pt = {0x01, 0x02, 0x03};
    const auto dl = cipher(enb.get(), pt, 24, 0x10, 2, 1);   // base station sends
    const auto ul = cipher(enb.get(), dl, 24, 0x10, 2, 0);   // base station receives
    const auto ue_ul = cipher(ue.get(), pt, 24, 0x10, 2, 0); // UE sends
    ASSERT_EQ(log.msgs.size(), 3u);
    EXPECT_EQ(log.msgs[0], "Ciphering: count=0x00000010 bearer=0x2 len=24\n"
                           "        Plain: 010203\n"
                           "        Crypt: " +
                                   to_hex(dl) + "\n");
    EXPECT_EQ(log.dirs[0], 0) << "DOWNLINK logs as DL";
    EXPECT_EQ(log.msgs[1], "Ciphering: count=0x00000010 bearer=0x2 len=24\n"
                           "        Crypt: " +
                                   to_hex(dl) +
                                   "\n"
                                   "        Plain: " +
                                   to_hex(ul) + "\n");
    EXPECT_EQ(log.dirs[1], 1) << "UPLINK logs as UL";
    EXPECT_NE(log.msgs[2].find("        Plain: 010203\n"), std::string::npos);
    EXPECT_EQ(log.layers[0], 3u);
}

TEST_F(CryptoTrace, KeyOnlyWithKeyOption)
{
    FakeLog log;
    IntegrityPtr i(crypto_integrity_new(CRYPTO_ALG_SNOW3G, TRACE_KEY));
    crypto_integrity_set_log(i.get(), as_log(&log), 3);
    const std::vector<uint8_t> msg = {0xab, 0xcd};
    const std::string mac = mac_hex(i.get(), msg, 16, 5, 1, 0);
    log.options |= CRYPTO_LOG_OPT_KEY;
    mac_hex(i.get(), msg, 16, 5, 1, 0);
    ASSERT_EQ(log.msgs.size(), 2u);
    EXPECT_EQ(log.msgs[0], "Integrity: count=0x00000005 bearer=0x1 len=16\n"
                           "        Message: abcd\n"
                           "        T: " +
                                   mac + "\n");
    EXPECT_EQ(log.msgs[0].find(TRACE_KEY_HEX), std::string::npos) << "key logged without option";
    EXPECT_EQ(log.msgs[1], std::string("Integrity: count=0x00000005 bearer=0x1 len=16\n"
                                       "        Key: ") +
                                   TRACE_KEY_HEX + "\n        Message: abcd\n        T: " + mac +
                                   "\n");

    CipherPtr c(crypto_cipher_new(CRYPTO_ALG_SNOW3G, TRACE_KEY, 0));
    crypto_cipher_set_log(c.get(), as_log(&log), 3);
    log.options = CRYPTO_LOG_OPT_CRYPTO;
    cipher(c.get(), msg, 16, 5, 1, 1);
    ASSERT_EQ(log.msgs.size(), 3u);
    EXPECT_EQ(log.msgs[2].find(TRACE_KEY_HEX), std::string::npos);
}

TEST_F(CryptoTrace, SilentUnlessCryptoOptionDebugLevelAndValidLayer)
{
    FakeLog log;
    IntegrityPtr i(crypto_integrity_new(CRYPTO_ALG_ZUC, TRACE_KEY));
    const std::vector<uint8_t> msg = {1, 2, 3, 4};
    const std::string mac = mac_hex(i.get(), msg, 32, 1, 1, 1);
    crypto_integrity_set_log(i.get(), as_log(&log), 3);
    log.level = 3;
    EXPECT_EQ(mac_hex(i.get(), msg, 32, 1, 1, 1), mac);
    log.level = 4;
    log.options = CRYPTO_LOG_OPT_KEY;
    EXPECT_EQ(mac_hex(i.get(), msg, 32, 1, 1, 1), mac);
    log.options = CRYPTO_LOG_OPT_CRYPTO;
    crypto_integrity_set_log(i.get(), as_log(&log), 53);
    EXPECT_EQ(mac_hex(i.get(), msg, 32, 1, 1, 1), mac);
    EXPECT_TRUE(log.msgs.empty());
    crypto_integrity_set_log(i.get(), as_log(&log), 52);
    EXPECT_EQ(mac_hex(i.get(), msg, 32, 1, 1, 1), mac) << "trace changes no result";
    EXPECT_EQ(log.msgs.size(), 1u);
    crypto_log_set_ops(nullptr);
    EXPECT_EQ(mac_hex(i.get(), msg, 32, 1, 1, 1), mac);
    EXPECT_EQ(log.msgs.size(), 1u);
}
