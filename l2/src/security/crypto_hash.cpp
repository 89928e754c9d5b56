// SHA-1, HMACs and the PRFs of the EAP methods on libcrypto's EVP.
#include "l2/crypto_hash.h"

#include "l2/crypto_kdf.h"
#include "libcutils/assert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

namespace
{

const char *
digest_name(int digest)
{
    switch (digest) {
    case CRYPTO_DIGEST_SHA1:
        return "SHA1";
    case CRYPTO_DIGEST_MD5:
        return "MD5";
    case CRYPTO_DIGEST_SHA256:
        return "SHA256";
    case CRYPTO_DIGEST_SHA384:
        return "SHA384";
    case CRYPTO_DIGEST_SHA512:
        return "SHA512";
    default:
        return nullptr;
    }
}

inline uint32_t
rol(uint32_t x, int n)
{
    return x << n | x >> (32 - n);
}

/// The SHA-1 compression function over one 64-octet block (FIPS 180-4
/// 6.1.2), starting from the initial hash value: G(t, c) of FIPS 186-2 3.3.
void
sha1_compress(uint8_t out[20], const uint8_t block[64])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    uint32_t w[80];
    for (int t = 0; t < 16; t++)
        w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
               (uint32_t)block[4 * t + 2] << 8 | block[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t tmp = rol(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = tmp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    for (int i = 0; i < 5; i++) {
        out[4 * i] = (uint8_t)(h[i] >> 24);
        out[4 * i + 1] = (uint8_t)(h[i] >> 16);
        out[4 * i + 2] = (uint8_t)(h[i] >> 8);
        out[4 * i + 3] = (uint8_t)h[i];
    }
    OPENSSL_cleanse(w, sizeof(w));
}

} // namespace

void
crypto_sha1(uint8_t out[20], const uint8_t *data, int len)
{
    unsigned outl = 0;
    const int ok = EVP_Digest(data, len > 0 ? (size_t)len : 0, out, &outl, EVP_sha1(), nullptr);
    TVK_ASSERT(ok == 1 && outl == 20);
}

int
crypto_hmac(uint8_t *out, int digest, const uint8_t *key, int key_len, const uint8_t *data,
            int data_len)
{
    const char *name = digest_name(digest);
    if (!name || key_len < 0 || data_len < 0)
        return -1;
    uint8_t md[EVP_MAX_MD_SIZE];
    size_t n = 0;
    static const uint8_t empty[1] = {0};
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, name, nullptr, key_len ? key : empty, (size_t)key_len,
                   data_len ? data : empty, (size_t)data_len, md, sizeof md, &n))
        return -1;
    memcpy(out, md, n);
    OPENSSL_cleanse(md, sizeof md);
    return (int)n;
}

int
crypto_prf_prime(uint8_t *out, int out_len, const uint8_t *key, int key_len, const uint8_t *s,
                 int s_len)
{
    if (out_len < 0 || out_len > 255 * 32 || s_len < 0)
        return -1;
    uint8_t t[32];
    for (int i = 1, done = 0; done < out_len; i++) {
        HmacSha256Ctx h;
        hmac_sha256_init(&h, key, key_len);
        if (i > 1)
            hmac_sha256_update(&h, t, 32);
        hmac_sha256_update(&h, s, s_len);
        const uint8_t counter = (uint8_t)i;
        hmac_sha256_update(&h, &counter, 1);
        hmac_sha256_final(&h, t);
        const int n = out_len - done < 32 ? out_len - done : 32;
        memcpy(out + done, t, (size_t)n);
        done += n;
    }
    OPENSSL_cleanse(t, sizeof t);
    return 0;
}

void
crypto_fips186_2_prf(uint8_t *out, int out_len, const uint8_t xkey_in[20])
{
    uint8_t xkey[20], block[64], w[20];
    memcpy(xkey, xkey_in, 20);
    int done = 0;
    while (done < out_len) {
        for (int i = 0; i < 2 && done < out_len; i++) {
            // w_i = G(t, XVAL) with XVAL = XKEY (no XSEED), padded with zeros
            memset(block, 0, sizeof block);
            memcpy(block, xkey, 20);
            sha1_compress(w, block);
            const int n = out_len - done < 20 ? out_len - done : 20;
            memcpy(out + done, w, (size_t)n);
            done += n;
            // XKEY = (1 + XKEY + w_i) mod 2^160
            unsigned carry = 1;
            for (int k = 19; k >= 0; k--) {
                carry += (unsigned)xkey[k] + w[k];
                xkey[k] = (uint8_t)carry;
                carry >>= 8;
            }
        }
    }
    OPENSSL_cleanse(xkey, sizeof xkey);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(w, sizeof w);
}
