// SHA-1, the HMACs of every digest, PRF' and the FIPS 186-2 PRF against
// published values: FIPS 180 (SHA-1 of "abc"), RFC 2202 and RFC 4231 test
// case 1, the FIPS 186-2 Appendix 3.1 example, and PRF' (RFC 5448 3.4)
// against python3 hmac: T1 | T2 with Ti = HMAC-SHA-256("key", Ti-1 | "abc" | i).
#include "l2/crypto_hash.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

std::string
to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(CryptoHash, Sha1AndHmacs)
{
    uint8_t out[64];
    crypto_sha1(out, (const uint8_t *)"abc", 3);
    EXPECT_EQ(to_hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::vector<uint8_t> key(20, 0x0b);
    const uint8_t *data = (const uint8_t *)"Hi There";
    struct Case {
        int digest, key_len;
        const char *mac;
    } cases[] = {
            {CRYPTO_DIGEST_MD5, 16, "9294727a3638bb1c13f48ef8158bfc9d"},
            {CRYPTO_DIGEST_SHA1, 20, "b617318655057264e28bc0b6fb378c8ef146be00"},
            {CRYPTO_DIGEST_SHA256, 20,
             "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
            {CRYPTO_DIGEST_SHA384, 20,
             "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
             "faea9ea9076ede7f4af152e8b2fa9cb6"},
            {CRYPTO_DIGEST_SHA512, 20,
             "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
             "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.digest);
        const int n = crypto_hmac(out, c.digest, key.data(), c.key_len, data, 8);
        ASSERT_EQ(n, (int)strlen(c.mac) / 2);
        EXPECT_EQ(to_hex(out, (size_t)n), c.mac);
    }
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(crypto_hmac(out, 9, key.data(), 20, data, 8), -1);
    EXPECT_EQ(out[0], 0xEE);
    // an empty key and empty data are HMACs too
    EXPECT_EQ(crypto_hmac(out, CRYPTO_DIGEST_SHA256, nullptr, 0, nullptr, 0), 32);
}

TEST(CryptoHash, PrfPrimeAndFips186Prf)
{
    uint8_t out[64];
    ASSERT_EQ(crypto_prf_prime(out, 40, (const uint8_t *)"key", 3, (const uint8_t *)"abc", 3), 0);
    EXPECT_EQ(to_hex(out, 40), "aeced48beccc36d5098dc668892d557be7ee9670c68f9d097b637dd6bcf08e94"
                               "8a2454ce288fccbb");
    EXPECT_EQ(crypto_prf_prime(out, 255 * 32 + 1, (const uint8_t *)"k", 1, nullptr, 0), -1);
    const uint8_t xkey[20] = {0xbd, 0x02, 0x9b, 0xbe, 0x7f, 0x51, 0x96, 0x0b, 0xcf, 0x9e,
                              0xdb, 0x2b, 0x61, 0xf0, 0x6f, 0x0f, 0xeb, 0x5a, 0x38, 0xb6};
    crypto_fips186_2_prf(out, 40, xkey);
    EXPECT_EQ(to_hex(out, 40), "2070b3223dba372fde1c0ffc7b2e3b498b260614"
                               "3c6c18bacb0f6c55babb13788e20d737a3275116");
    // a shorter output is a prefix of the longer one
    uint8_t part[7];
    crypto_fips186_2_prf(part, 7, xkey);
    EXPECT_EQ(to_hex(part, 7), to_hex(out, 7));
}

} // namespace
