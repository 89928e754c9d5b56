// AES-128 with the AES instructions: key expansion (FIPS 197), CMAC (NIST SP
// 800-38B) over the 128-EIA2 input and CTR (NIST SP 800-38A) for 128-EEA2.
// The functions carry their own target attribute: the SSE4.1 build of the
// program has no -maes, and the choice is made at run time.
#include "security/crypto_internal.h"

#include <immintrin.h>
#include <string.h>

#define AESNI_TARGET __attribute__((target("aes,sse4.1")))

namespace
{

AESNI_TARGET inline __m128i
aesni_expand_step(__m128i key, __m128i assist)
{
    assist = _mm_shuffle_epi32(assist, 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

struct AesniKeys {
    __m128i k[11];
};

AESNI_TARGET inline void
aesni_load_keys(AesniKeys *ks, const uint8_t rk[11][16])
{
    for (int i = 0; i < 11; i++)
        ks->k[i] = _mm_loadu_si128((const __m128i *)rk[i]);
}

AESNI_TARGET inline __m128i
aesni_encrypt(const AesniKeys *ks, __m128i b)
{
    b = _mm_xor_si128(b, ks->k[0]);
    for (int i = 1; i < 10; i++)
        b = _mm_aesenc_si128(b, ks->k[i]);
    return _mm_aesenclast_si128(b, ks->k[10]);
}

// Completes a last CMAC block of @p bits (0..127) valid bits with a single 1
// bit and zeros, then XORs K2; a block of 128 bits takes K1 instead.
inline void
cmac_complete(uint8_t blk[16], uint32_t bits, const uint8_t k1[16], const uint8_t k2[16])
{
    if (bits == 128) {
        for (int i = 0; i < 16; i++)
            blk[i] ^= k1[i];
        return;
    }
    const uint32_t byte = bits / 8;
    blk[byte] = (uint8_t)((blk[byte] & (0xff00u >> (bits & 7))) | (0x80u >> (bits & 7)));
    memset(blk + byte + 1, 0, 15 - byte);
    for (int i = 0; i < 16; i++)
        blk[i] ^= k2[i];
}

} // namespace

AESNI_TARGET void
aesni_expand_key(const uint8_t key[16], uint8_t rk[11][16])
{
    __m128i k[11];
    k[0] = _mm_loadu_si128((const __m128i *)key);
    // Round constants 01 02 04 08 10 20 40 80 1b 36.
    k[1] = aesni_expand_step(k[0], _mm_aeskeygenassist_si128(k[0], 0x01));
    k[2] = aesni_expand_step(k[1], _mm_aeskeygenassist_si128(k[1], 0x02));
    k[3] = aesni_expand_step(k[2], _mm_aeskeygenassist_si128(k[2], 0x04));
    k[4] = aesni_expand_step(k[3], _mm_aeskeygenassist_si128(k[3], 0x08));
    k[5] = aesni_expand_step(k[4], _mm_aeskeygenassist_si128(k[4], 0x10));
    k[6] = aesni_expand_step(k[5], _mm_aeskeygenassist_si128(k[5], 0x20));
    k[7] = aesni_expand_step(k[6], _mm_aeskeygenassist_si128(k[6], 0x40));
    k[8] = aesni_expand_step(k[7], _mm_aeskeygenassist_si128(k[7], 0x80));
    k[9] = aesni_expand_step(k[8], _mm_aeskeygenassist_si128(k[8], 0x1b));
    k[10] = aesni_expand_step(k[9], _mm_aeskeygenassist_si128(k[9], 0x36));
    for (int i = 0; i < 11; i++)
        _mm_storeu_si128((__m128i *)rk[i], k[i]);
    // Leave no copy of the key schedule in registers that outlive the call.
    for (int i = 0; i < 11; i++)
        k[i] = _mm_setzero_si128();
    __asm__ volatile("" : : "m"(k) : "memory");
}

AESNI_TARGET void
aesni_cmac_init(const uint8_t rk[11][16], uint8_t k1[16], uint8_t k2[16])
{
    AesniKeys ks;
    aesni_load_keys(&ks, rk);
    uint8_t l[16];
    _mm_storeu_si128((__m128i *)l, aesni_encrypt(&ks, _mm_setzero_si128()));
    aes_cmac_double(k1, l);
    aes_cmac_double(k2, k1);
    memset(l, 0, sizeof(l));
    __asm__ volatile("" : : "m"(l) : "memory");
}

AESNI_TARGET void
aesni_cmac(const CryptoAes *aes, const uint8_t header[8], const uint8_t *msg, uint32_t nbits,
           uint8_t t[16])
{
    AesniKeys ks;
    aesni_load_keys(&ks, aes->rk);
    alignas(16) uint8_t blk[16];
    memcpy(blk, header, 8);
    if (nbits <= 64) {
        // Header and message in one block.
        memset(blk + 8, 0, 8);
        if (nbits)
            memcpy(blk + 8, msg, (nbits + 7) / 8);
        cmac_complete(blk, nbits + 64, aes->k1, aes->k2);
        _mm_storeu_si128((__m128i *)t, aesni_encrypt(&ks, _mm_load_si128((const __m128i *)blk)));
        return;
    }
    memcpy(blk + 8, msg, 8);
    __m128i x = aesni_encrypt(&ks, _mm_load_si128((const __m128i *)blk));
    const uint8_t *p = msg + 8;
    uint32_t left = nbits - 64;
    while (left > 128) {
        x = aesni_encrypt(&ks, _mm_xor_si128(x, _mm_loadu_si128((const __m128i *)p)));
        p += 16;
        left -= 128;
    }
    memset(blk, 0, 16);
    memcpy(blk, p, (left + 7) / 8);
    cmac_complete(blk, left, aes->k1, aes->k2);
    x = aesni_encrypt(&ks, _mm_xor_si128(x, _mm_load_si128((const __m128i *)blk)));
    _mm_storeu_si128((__m128i *)t, x);
}

AESNI_TARGET void
aesni_ctr_crypt(const uint8_t rk[11][16], const uint8_t t1[16], uint8_t *dst, const uint8_t *src,
                uint32_t nbytes)
{
    AesniKeys ks;
    aesni_load_keys(&ks, rk);
    // Bytes 0..7 of the counter block stay fixed; bytes 8..15 are a 64-bit
    // big-endian counter incremented modulo 2^64.
    uint64_t fixed, ctr_be;
    memcpy(&fixed, t1, 8);
    memcpy(&ctr_be, t1 + 8, 8);
    uint64_t ctr = __builtin_bswap64(ctr_be);

    uint32_t i = 0;
    for (; i + 64 <= nbytes; i += 64) {
        __m128i b0 = _mm_set_epi64x((long long)__builtin_bswap64(ctr), (long long)fixed);
        __m128i b1 = _mm_set_epi64x((long long)__builtin_bswap64(ctr + 1), (long long)fixed);
        __m128i b2 = _mm_set_epi64x((long long)__builtin_bswap64(ctr + 2), (long long)fixed);
        __m128i b3 = _mm_set_epi64x((long long)__builtin_bswap64(ctr + 3), (long long)fixed);
        ctr += 4;
        b0 = _mm_xor_si128(b0, ks.k[0]);
        b1 = _mm_xor_si128(b1, ks.k[0]);
        b2 = _mm_xor_si128(b2, ks.k[0]);
        b3 = _mm_xor_si128(b3, ks.k[0]);
        for (int r = 1; r < 10; r++) {
            b0 = _mm_aesenc_si128(b0, ks.k[r]);
            b1 = _mm_aesenc_si128(b1, ks.k[r]);
            b2 = _mm_aesenc_si128(b2, ks.k[r]);
            b3 = _mm_aesenc_si128(b3, ks.k[r]);
        }
        b0 = _mm_aesenclast_si128(b0, ks.k[10]);
        b1 = _mm_aesenclast_si128(b1, ks.k[10]);
        b2 = _mm_aesenclast_si128(b2, ks.k[10]);
        b3 = _mm_aesenclast_si128(b3, ks.k[10]);
        const __m128i *in = (const __m128i *)(src + i);
        __m128i *out = (__m128i *)(dst + i);
        _mm_storeu_si128(out, _mm_xor_si128(b0, _mm_loadu_si128(in)));
        _mm_storeu_si128(out + 1, _mm_xor_si128(b1, _mm_loadu_si128(in + 1)));
        _mm_storeu_si128(out + 2, _mm_xor_si128(b2, _mm_loadu_si128(in + 2)));
        _mm_storeu_si128(out + 3, _mm_xor_si128(b3, _mm_loadu_si128(in + 3)));
    }
    for (; i + 16 <= nbytes; i += 16) {
        __m128i b = _mm_set_epi64x((long long)__builtin_bswap64(ctr++), (long long)fixed);
        b = aesni_encrypt(&ks, b);
        _mm_storeu_si128((__m128i *)(dst + i),
                         _mm_xor_si128(b, _mm_loadu_si128((const __m128i *)(src + i))));
    }
    if (i < nbytes) {
        alignas(16) uint8_t tail[16] = {};
        memcpy(tail, src + i, nbytes - i);
        __m128i b = _mm_set_epi64x((long long)__builtin_bswap64(ctr), (long long)fixed);
        b = _mm_xor_si128(aesni_encrypt(&ks, b), _mm_load_si128((const __m128i *)tail));
        _mm_store_si128((__m128i *)tail, b);
        memcpy(dst + i, tail, nbytes - i);
    }
}
