// AES-128 of OpenSSL libcrypto (EVP interface) for processors without AES
// instructions: bit-granular CMAC (NIST SP 800-38B) and CTR (NIST SP 800-38A).
#include "security/crypto_internal.h"

#include "libcutils/assert.h"

#include <openssl/crypto.h>
#include <string.h>

namespace
{

// One AES-128 block with the keyed ECB context; the caller holds the lock.
void
aes_encrypt_block(const CryptoAes *aes, uint8_t out[16], const uint8_t in[16])
{
    int outl = 0;
    const int ok = EVP_EncryptUpdate(aes->evp, out, &outl, in, 16);
    TVK_ASSERT(ok == 1 && outl == 16);
}

void
xor16(uint8_t *d, const uint8_t *s)
{
    for (int i = 0; i < 16; i++)
        d[i] ^= s[i];
}

} // namespace

int
aes_libcrypto_init(CryptoAes *aes, const uint8_t key[16], int ctr)
{
    aes->impl = CRYPTO_AES_LIBCRYPTO;
    aes->evp = EVP_CIPHER_CTX_new();
    if (!aes->evp)
        return -1;
    if (EVP_EncryptInit_ex2(aes->evp, ctr ? EVP_aes_128_ctr() : EVP_aes_128_ecb(), key, nullptr,
                            nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(aes->evp, 0) != 1) {
        EVP_CIPHER_CTX_free(aes->evp);
        aes->evp = nullptr;
        return -1;
    }
    pthread_mutex_init(&aes->lock, nullptr);
    if (!ctr) {
        // CMAC subkeys from L = AES(K, 0^128).
        uint8_t l[16] = {};
        aes_encrypt_block(aes, l, l);
        aes_cmac_double(aes->k1, l);
        aes_cmac_double(aes->k2, aes->k1);
        OPENSSL_cleanse(l, sizeof(l));
    }
    return 0;
}

void
aes_libcrypto_end(CryptoAes *aes)
{
    if (aes->impl != CRYPTO_AES_LIBCRYPTO || !aes->evp)
        return;
    // EVP_CIPHER_CTX_free cleanses the key schedule it holds.
    EVP_CIPHER_CTX_free(aes->evp);
    aes->evp = nullptr;
    pthread_mutex_destroy(&aes->lock);
}

void
aes_cmac_double(uint8_t out[16], const uint8_t in[16])
{
    const uint8_t carry = in[0] >> 7;
    for (int i = 0; i < 15; i++)
        out[i] = (uint8_t)(in[i] << 1 | in[i + 1] >> 7);
    out[15] = (uint8_t)(in[15] << 1) ^ (carry ? 0x87 : 0);
}

void
aes_cmac_start(AesCmacCtx *tmp_ctx, const CryptoAes *aes)
{
    memset(tmp_ctx->x, 0, sizeof(tmp_ctx->x));
    memset(tmp_ctx->block, 0, sizeof(tmp_ctx->block));
    tmp_ctx->block_len = 0;
    tmp_ctx->aes = aes;
}

void
aes_cmac_update(AesCmacCtx *tmp_ctx, const uint8_t *data, int64_t nbits)
{
    if (nbits <= 0)
        return;
    if (tmp_ctx->block_len != 0) {
        TVK_ASSERT((tmp_ctx->block_len & 7) == 0);
        const int room = CMAC_BLOCK_LEN * 8 - tmp_ctx->block_len;
        const int take = nbits < room ? (int)nbits : room;
        memcpy(tmp_ctx->block + tmp_ctx->block_len / 8, data, (size_t)(take + 7) / 8);
        tmp_ctx->block_len += take;
        nbits -= take;
        data += take / 8;
        if (nbits == 0)
            return;
        TVK_ASSERT(tmp_ctx->block_len == CMAC_BLOCK_LEN * 8);
        xor16(tmp_ctx->x, tmp_ctx->block);
        aes_encrypt_block(tmp_ctx->aes, tmp_ctx->x, tmp_ctx->x);
        tmp_ctx->block_len = 0;
    }
    // Full blocks, keeping the last one (complete or not) pending.
    while (nbits > CMAC_BLOCK_LEN * 8) {
        xor16(tmp_ctx->x, data);
        aes_encrypt_block(tmp_ctx->aes, tmp_ctx->x, tmp_ctx->x);
        data += CMAC_BLOCK_LEN;
        nbits -= CMAC_BLOCK_LEN * 8;
    }
    memset(tmp_ctx->block, 0, sizeof(tmp_ctx->block));
    memcpy(tmp_ctx->block, data, (size_t)(nbits + 7) / 8);
    tmp_ctx->block_len = (int)nbits;
}

void
aes_cmac_final(AesCmacCtx *tmp_ctx, uint8_t t[16])
{
    uint8_t *blk = tmp_ctx->block;
    const int bits = tmp_ctx->block_len;
    if (bits == CMAC_BLOCK_LEN * 8) {
        xor16(blk, tmp_ctx->aes->k1);
    } else {
        const int byte = bits / 8;
        memset(blk + byte + 1, 0, (size_t)(CMAC_BLOCK_LEN - 1 - byte));
        blk[byte] = (uint8_t)((blk[byte] & (0xff00u >> (bits & 7))) | (0x80u >> (bits & 7)));
        xor16(blk, tmp_ctx->aes->k2);
    }
    xor16(tmp_ctx->x, blk);
    aes_encrypt_block(tmp_ctx->aes, t, tmp_ctx->x);
    OPENSSL_cleanse(tmp_ctx, sizeof(*tmp_ctx));
}

void
aes_ctr_crypt(const CryptoAes *aes, const uint8_t t1[16], uint8_t *dst, const uint8_t *src,
              uint32_t nbytes)
{
    // The libcrypto counter runs over all 128 bits, this one over the low 64:
    // they differ only after 2^64 blocks, far beyond any PDU.
    int outl = 0;
    const int ok = EVP_EncryptInit_ex2(aes->evp, nullptr, nullptr, t1, nullptr) == 1 &&
                   EVP_EncryptUpdate(aes->evp, dst, &outl, src, (int)nbytes) == 1;
    TVK_ASSERT(ok && outl == (int)nbytes);
}
