// Integrity and ciphering contexts: EIA0..3 and EEA0..3 with the input
// mapping of TS 33.401 Annex B (also NIA/NEA of TS 33.501 Annex D).
#include "l2/crypto.h"

#include "security/byte_order.h"
#include "security/crypto_internal.h"

#include "l2/snow3g.h"
#include "l2/zuc.h"
#include "libcutils/alloc.h"
#include "libcutils/cpu.h"

#include <atomic>
#include <openssl/crypto.h>
#include <string.h>

namespace
{

// Feature mask of the processor, 0 until first read; bit 31 marks it filled.
std::atomic<uint32_t> crypto_cpu_flags_cache{0};

constexpr uint32_t CPU_FLAGS_FILLED = 0x80000000u;

// The 8 bytes that 128-EIA2 puts before the message and 128-EEA2 at the
// start of the counter block: COUNT, BEARER << 3 | DIRECTION << 2, zeros.
void
aes_header(uint8_t h[8], uint32_t count, uint8_t bearer, uint8_t direction)
{
    sec_store_be32(h, count);
    h[4] = (uint8_t)((bearer & 0x1f) << 3 | (direction & 1) << 2);
    h[5] = h[6] = h[7] = 0;
}

CryptoIntegrityComputeFn eia0_compute, eia1_compute, eia2_compute, eia2_compute_aesni, eia3_compute;
CryptoCipherApplyFn eea0_apply, eea1_apply, eea2_apply, eea2_apply_aesni, eea3_apply;

void
eia0_compute(const CryptoIntegrityCtx *, uint8_t *mac_i, const uint8_t *, uint32_t, uint32_t,
             uint8_t, uint8_t)
{
    memset(mac_i, 0, 4);
}

void
eia1_compute(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg, uint32_t length,
             uint32_t count, uint8_t bearer, uint8_t direction)
{
    snow3g_f9(mac_i, ctx->key, count, (uint32_t)(bearer & 0x1f) << 27, direction & 1, msg, length);
}

void
eia2_compute(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg, uint32_t length,
             uint32_t count, uint8_t bearer, uint8_t direction)
{
    uint8_t h[8], t[16];
    aes_header(h, count, bearer, direction);
    AesCmacCtx tmp_ctx;
    pthread_mutex_lock(&ctx->aes.lock);
    aes_cmac_start(&tmp_ctx, &ctx->aes);
    aes_cmac_update(&tmp_ctx, h, 64);
    aes_cmac_update(&tmp_ctx, msg, length);
    aes_cmac_final(&tmp_ctx, t);
    pthread_mutex_unlock(&ctx->aes.lock);
    memcpy(mac_i, t, 4);
}

void
eia2_compute_aesni(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg,
                   uint32_t length, uint32_t count, uint8_t bearer, uint8_t direction)
{
    uint8_t h[8], t[16];
    aes_header(h, count, bearer, direction);
    aesni_cmac(&ctx->aes, h, msg, length, t);
    memcpy(mac_i, t, 4);
}

void
eia3_compute(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg, uint32_t length,
             uint32_t count, uint8_t bearer, uint8_t direction)
{
    sec_store_be32(mac_i, zuc_eia3(ctx->key, count, bearer & 0x1f, direction & 1, msg, length));
}

void
eea0_apply(const CryptoCipherCtx *, uint8_t *dst, const uint8_t *src, uint32_t length, uint32_t,
           uint8_t, uint8_t)
{
    const size_t n = ((size_t)length + 7) / 8;
    if (n && dst != src)
        memmove(dst, src, n);
}

void
eea1_apply(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src, uint32_t length,
           uint32_t count, uint8_t bearer, uint8_t direction)
{
    snow3g_f8(ctx->key, count, bearer & 0x1f, direction & 1, dst, src, length);
}

void
eea2_apply(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src, uint32_t length,
           uint32_t count, uint8_t bearer, uint8_t direction)
{
    const uint32_t n = (uint32_t)(((uint64_t)length + 7) / 8);
    if (n == 0)
        return;
    uint8_t t1[16] = {};
    aes_header(t1, count, bearer, direction);
    pthread_mutex_lock(&ctx->aes.lock);
    aes_ctr_crypt(&ctx->aes, t1, dst, src, n);
    pthread_mutex_unlock(&ctx->aes.lock);
}

void
eea2_apply_aesni(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src, uint32_t length,
                 uint32_t count, uint8_t bearer, uint8_t direction)
{
    const uint32_t n = (uint32_t)(((uint64_t)length + 7) / 8);
    if (n == 0)
        return;
    uint8_t t1[16] = {};
    aes_header(t1, count, bearer, direction);
    aesni_ctr_crypt(ctx->aes.rk, t1, dst, src, n);
}

void
eea3_apply(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src, uint32_t length,
           uint32_t count, uint8_t bearer, uint8_t direction)
{
    zuc_eea3(ctx->key, count, bearer & 0x1f, direction & 1, src, length, dst);
}

// Resolves CRYPTO_AES_AUTO; -1 when the request cannot be met.
int
crypto_aes_choose(int aes_impl)
{
    const bool has_aesni = (crypto_cpu_flags() & TVK_CPU_AES) != 0;
    switch (aes_impl) {
    case CRYPTO_AES_AUTO:
        return has_aesni ? CRYPTO_AES_NI : CRYPTO_AES_LIBCRYPTO;
    case CRYPTO_AES_LIBCRYPTO:
        return CRYPTO_AES_LIBCRYPTO;
    case CRYPTO_AES_NI:
        return has_aesni ? CRYPTO_AES_NI : -1;
    default:
        return -1;
    }
}

// Prepares the AES state of an algorithm-2 context. 0 or -1.
int
crypto_aes_init(CryptoAes *aes, const uint8_t key[16], int aes_impl, bool integrity)
{
    const int impl = crypto_aes_choose(aes_impl);
    if (impl == CRYPTO_AES_NI) {
        aes->impl = CRYPTO_AES_NI;
        aesni_expand_key(key, aes->rk);
        if (integrity)
            aesni_cmac_init(aes->rk, aes->k1, aes->k2);
        return 0;
    }
    if (impl == CRYPTO_AES_LIBCRYPTO)
        return aes_libcrypto_init(aes, key, !integrity);
    return -1;
}

} // namespace

uint32_t
crypto_cpu_flags(void)
{
    uint32_t f = crypto_cpu_flags_cache.load(std::memory_order_relaxed);
    if (f == 0) {
        // Concurrent first callers may each query; they store the same value.
        f = tvk_get_cpu_flags() | CPU_FLAGS_FILLED;
        crypto_cpu_flags_cache.store(f, std::memory_order_relaxed);
    }
    return f & ~CPU_FLAGS_FILLED;
}

CryptoIntegrityCtx *
crypto_integrity_new_aes(int alg, const uint8_t *key, int aes_impl)
{
    static CryptoIntegrityComputeFn *const ops[4] = {eia0_compute, eia1_compute, eia2_compute,
                                                     eia3_compute};
    if (alg < 0 || alg > 3)
        return nullptr;
    CryptoIntegrityCtx *ctx = tvk_new<CryptoIntegrityCtx>();
    if (!ctx)
        return nullptr;
    ctx->alg = alg;
    ctx->compute = ops[alg];
    memcpy(ctx->key, key, 16);
    if (alg == CRYPTO_ALG_AES) {
        if (crypto_aes_init(&ctx->aes, key, aes_impl, true) < 0) {
            OPENSSL_cleanse(ctx, sizeof(*ctx));
            tvk_free(ctx);
            return nullptr;
        }
        if (ctx->aes.impl == CRYPTO_AES_NI)
            ctx->compute = eia2_compute_aesni;
    }
    return ctx;
}

CryptoIntegrityCtx *
crypto_integrity_new(int alg, const uint8_t *key)
{
    return crypto_integrity_new_aes(alg, key, CRYPTO_AES_AUTO);
}

void
crypto_integrity_set_log(CryptoIntegrityCtx *ctx, LogCtx *log, uint32_t layer)
{
    ctx->log = log;
    ctx->log_layer = layer;
}

void
crypto_integrity_compute(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg,
                         uint32_t length, uint32_t count, uint8_t bearer, uint8_t direction)
{
    const CryptoLogOps *ops = ctx->log ? crypto_trace_ops(ctx->log, ctx->log_layer) : nullptr;
    if (ops)
        crypto_trace_integrity(ops, ctx, mac_i, msg, length, count, bearer, direction);
    else
        ctx->compute(ctx, mac_i, msg, length, count, bearer, direction);
}

int
crypto_integrity_alg(const CryptoIntegrityCtx *ctx)
{
    return ctx->alg;
}

int
crypto_integrity_aes_impl(const CryptoIntegrityCtx *ctx)
{
    return ctx->alg == CRYPTO_ALG_AES ? ctx->aes.impl : CRYPTO_AES_AUTO;
}

void
crypto_integrity_free(CryptoIntegrityCtx *ctx)
{
    if (!ctx)
        return;
    if (ctx->alg == CRYPTO_ALG_AES)
        aes_libcrypto_end(&ctx->aes);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    tvk_free(ctx);
}

CryptoCipherCtx *
crypto_cipher_new_aes(int alg, const uint8_t *key, int is_ue, int aes_impl)
{
    static CryptoCipherApplyFn *const ops[4] = {eea0_apply, eea1_apply, eea2_apply, eea3_apply};
    if (alg < 0 || alg > 3)
        return nullptr;
    CryptoCipherCtx *ctx = tvk_new<CryptoCipherCtx>();
    if (!ctx)
        return nullptr;
    ctx->alg = alg;
    ctx->is_ue = is_ue;
    ctx->apply = ops[alg];
    memcpy(ctx->key, key, 16);
    if (alg == CRYPTO_ALG_AES) {
        if (crypto_aes_init(&ctx->aes, key, aes_impl, false) < 0) {
            OPENSSL_cleanse(ctx, sizeof(*ctx));
            tvk_free(ctx);
            return nullptr;
        }
        if (ctx->aes.impl == CRYPTO_AES_NI)
            ctx->apply = eea2_apply_aesni;
    }
    return ctx;
}

CryptoCipherCtx *
crypto_cipher_new(int alg, const uint8_t *key, int is_ue)
{
    return crypto_cipher_new_aes(alg, key, is_ue, CRYPTO_AES_AUTO);
}

void
crypto_cipher_set_log(CryptoCipherCtx *ctx, LogCtx *log, uint32_t layer)
{
    ctx->log = log;
    ctx->log_layer = layer;
}

void
crypto_cipher_apply(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src, uint32_t length,
                    uint32_t count, uint8_t bearer, uint8_t direction)
{
    const CryptoLogOps *ops = ctx->log ? crypto_trace_ops(ctx->log, ctx->log_layer) : nullptr;
    if (ops)
        crypto_trace_cipher(ops, ctx, dst, src, length, count, bearer, direction);
    else
        ctx->apply(ctx, dst, src, length, count, bearer, direction);
}

int
crypto_cipher_alg(const CryptoCipherCtx *ctx)
{
    return ctx->alg;
}

int
crypto_cipher_aes_impl(const CryptoCipherCtx *ctx)
{
    return ctx->alg == CRYPTO_ALG_AES ? ctx->aes.impl : CRYPTO_AES_AUTO;
}

void
crypto_cipher_free(CryptoCipherCtx *ctx)
{
    if (!ctx)
        return;
    if (ctx->alg == CRYPTO_ALG_AES)
        aes_libcrypto_end(&ctx->aes);
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    tvk_free(ctx);
}
