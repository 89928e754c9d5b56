// HMAC-SHA-256 on the SHA-256 of libcrypto, and the 3GPP key derivations.
#include "l2/crypto_kdf.h"

#include "libcutils/assert.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <string.h>

namespace
{

constexpr int HMAC_BLOCK = 64;

void
sha256(uint8_t out[32], const uint8_t *data, size_t len)
{
    unsigned outl = 0;
    const int ok = EVP_Digest(data, len, out, &outl, EVP_sha256(), nullptr);
    TVK_ASSERT(ok == 1 && outl == 32);
}

void
kdf_put_length(HmacSha256Ctx *ctx, int len)
{
    const uint8_t l[2] = {(uint8_t)(len >> 8), (uint8_t)len};
    hmac_sha256_update(ctx, l, 2);
}

} // namespace

void
hmac_sha256_init(HmacSha256Ctx *ctx, const uint8_t *key, int key_len)
{
    memset(ctx->key_block, 0, sizeof(ctx->key_block));
    if (key_len > HMAC_BLOCK)
        sha256(ctx->key_block, key, (size_t)key_len);
    else if (key_len > 0)
        memcpy(ctx->key_block, key, (size_t)key_len);

    uint8_t ipad[HMAC_BLOCK];
    for (int i = 0; i < HMAC_BLOCK; i++)
        ipad[i] = ctx->key_block[i] ^ 0x36;
    ctx->inner = EVP_MD_CTX_new();
    // Without memory for a digest context nothing sensible can be returned:
    // the callers have no failure path.
    TVK_ASSERT(ctx->inner != nullptr);
    const int ok = EVP_DigestInit_ex(ctx->inner, EVP_sha256(), nullptr) == 1 &&
                   EVP_DigestUpdate(ctx->inner, ipad, HMAC_BLOCK) == 1;
    TVK_ASSERT(ok);
    OPENSSL_cleanse(ipad, sizeof(ipad));
}

void
hmac_sha256_update(HmacSha256Ctx *ctx, const uint8_t *data, int len)
{
    if (len <= 0)
        return;
    const int ok = EVP_DigestUpdate(ctx->inner, data, (size_t)len);
    TVK_ASSERT(ok == 1);
}

void
hmac_sha256_final(HmacSha256Ctx *ctx, uint8_t out[32])
{
    uint8_t outer[HMAC_BLOCK + 32];
    unsigned outl = 0;
    const int ok = EVP_DigestFinal_ex(ctx->inner, outer + HMAC_BLOCK, &outl);
    TVK_ASSERT(ok == 1 && outl == 32);
    EVP_MD_CTX_free(ctx->inner);
    ctx->inner = nullptr;
    for (int i = 0; i < HMAC_BLOCK; i++)
        outer[i] = ctx->key_block[i] ^ 0x5c;
    sha256(out, outer, sizeof(outer));
    OPENSSL_cleanse(outer, sizeof(outer));
    OPENSSL_cleanse(ctx->key_block, sizeof(ctx->key_block));
}

void
hmac_sha256(uint8_t out[32], const uint8_t *key, int key_len, const uint8_t *data, int data_len)
{
    HmacSha256Ctx ctx;
    hmac_sha256_init(&ctx, key, key_len);
    hmac_sha256_update(&ctx, data, data_len);
    hmac_sha256_final(&ctx, out);
}

void
crypto_kdf(uint8_t out[32], const uint8_t *key, int key_len, uint8_t fc, int n, ...)
{
    HmacSha256Ctx ctx;
    hmac_sha256_init(&ctx, key, key_len);
    hmac_sha256_update(&ctx, &fc, 1);
    va_list ap;
    va_start(ap, n);
    for (int i = 0; i < n; i++) {
        const uint8_t *p = va_arg(ap, const uint8_t *);
        const int len = va_arg(ap, int);
        hmac_sha256_update(&ctx, p, len);
        kdf_put_length(&ctx, len);
    }
    va_end(ap);
    hmac_sha256_final(&ctx, out);
}

namespace
{

// The target-cell derivations: PCI on 2 bytes, the frequency on 2 or 3.
void
derive_target_key(uint8_t out[32], const uint8_t key[32], uint8_t fc, uint16_t pci, uint32_t freq,
                  int freq_len)
{
    const uint8_t p0[2] = {(uint8_t)(pci >> 8), (uint8_t)pci};
    const uint8_t f3[3] = {(uint8_t)(freq >> 16), (uint8_t)(freq >> 8), (uint8_t)freq};
    crypto_kdf(out, key, 32, fc, 2, p0, 2, f3 + (3 - freq_len), freq_len);
}

} // namespace

void
derive_kenb_star(uint8_t out[32], const uint8_t key[32], uint16_t pci, uint32_t earfcn_dl)
{
    derive_target_key(out, key, 0x13, pci, earfcn_dl, earfcn_dl < 65536 ? 2 : 3);
}

void
derive_kng_ran_star_gnb(uint8_t out[32], const uint8_t key[32], uint16_t pci, uint32_t arfcn_dl)
{
    derive_target_key(out, key, 0x70, pci, arfcn_dl, 3);
}

void
derive_kng_ran_star_ng_enb(uint8_t out[32], const uint8_t key[32], uint16_t pci, uint32_t earfcn_dl)
{
    // An EARFCN as in K_eNB*: 2 octets up to 65535, 3 above.
    derive_target_key(out, key, 0x71, pci, earfcn_dl, earfcn_dl < 65536 ? 2 : 3);
}

void
derive_algorithm_key(uint8_t out[16], const uint8_t key[32], int rat, uint8_t distinguisher,
                     uint8_t alg)
{
    uint8_t full[32];
    crypto_kdf(full, key, 32, rat == CRYPTO_RAT_NR ? 0x69 : 0x15, 2, &distinguisher, 1, &alg, 1);
    memcpy(out, full + 16, 16);
    OPENSSL_cleanse(full, sizeof(full));
}
