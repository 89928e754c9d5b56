// Internals of the integrity and ciphering contexts.
#pragma once

#include "l2/crypto.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <stdint.h>

#define CMAC_BLOCK_LEN 16

/// AES-128 of algorithm 2, in one of two forms fixed at creation.
struct CryptoAes {
    int impl;            ///< CRYPTO_AES_LIBCRYPTO or CRYPTO_AES_NI
    uint8_t rk[11][16];  ///< AES instructions: the 11 round keys
    uint8_t k1[16];      ///< CMAC subkey K1 (integrity only)
    uint8_t k2[16];      ///< CMAC subkey K2 (integrity only)
    EVP_CIPHER_CTX *evp; ///< libcrypto: keyed AES-128-ECB (integrity) or -CTR (ciphering)
    /// Serialises the use of @c evp, whose state changes in every call.
    mutable pthread_mutex_t lock;
};

typedef void CryptoIntegrityComputeFn(const CryptoIntegrityCtx *ctx, uint8_t *mac_i,
                                      const uint8_t *msg, uint32_t length, uint32_t count,
                                      uint8_t bearer, uint8_t direction);
typedef void CryptoCipherApplyFn(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src,
                                 uint32_t length, uint32_t count, uint8_t bearer,
                                 uint8_t direction);

struct CryptoIntegrityCtx {
    CryptoIntegrityComputeFn *compute; ///< chosen at creation
    CryptoAes aes;                     ///< algorithm 2 only
    uint8_t key[16];                   ///< the key, for SNOW 3G and ZUC set-up and the trace
    LogCtx *log;                       ///< trace destination, null for none
    uint32_t log_layer;                ///< trace layer index
    int alg;                           ///< CRYPTO_ALG_*
};

struct CryptoCipherCtx {
    CryptoCipherApplyFn *apply; ///< chosen at creation
    CryptoAes aes;              ///< algorithm 2 only
    uint8_t key[16];            ///< the key
    LogCtx *log;                ///< trace destination, null for none
    uint32_t log_layer;         ///< trace layer index
    int is_ue;                  ///< the owner is the UE side (trace labels)
    int alg;                    ///< CRYPTO_ALG_*
};

/// Running state of the bit-granular software AES-CMAC (NIST SP 800-38B).
struct AesCmacCtx {
    uint8_t x[16];        ///< chaining value
    uint8_t block[16];    ///< pending block; the last complete block is always kept here
    int block_len;        ///< valid bits in @c block, 0..128
    const CryptoAes *aes; ///< libcrypto AES of the context
};

// AES instructions (aesni.cpp). Only call them when the processor has them.
void aesni_expand_key(const uint8_t key[16], uint8_t rk[11][16]);
void aesni_cmac_init(const uint8_t rk[11][16], uint8_t k1[16], uint8_t k2[16]);
void aesni_cmac(const CryptoAes *aes, const uint8_t header[8], const uint8_t *msg, uint32_t nbits,
                uint8_t t[16]);
void aesni_ctr_crypt(const uint8_t rk[11][16], const uint8_t t1[16], uint8_t *dst,
                     const uint8_t *src, uint32_t nbytes);

// libcrypto AES (aes.cpp).
int aes_libcrypto_init(CryptoAes *aes, const uint8_t key[16], int ctr);
void aes_libcrypto_end(CryptoAes *aes);
void aes_cmac_double(uint8_t out[16], const uint8_t in[16]);
void aes_cmac_start(AesCmacCtx *tmp_ctx, const CryptoAes *aes);
void aes_cmac_update(AesCmacCtx *tmp_ctx, const uint8_t *data, int64_t nbits);
void aes_cmac_final(AesCmacCtx *tmp_ctx, uint8_t t[16]);
void aes_ctr_crypt(const CryptoAes *aes, const uint8_t t1[16], uint8_t *dst, const uint8_t *src,
                   uint32_t nbytes);

// Trace (crypto_trace.cpp).
/// The log bridge when a call on @p layer of @p log is to be traced, else null.
const CryptoLogOps *crypto_trace_ops(LogCtx *log, uint32_t layer);
void crypto_trace_integrity(const CryptoLogOps *ops, const CryptoIntegrityCtx *ctx, uint8_t *mac_i,
                            const uint8_t *msg, uint32_t length, uint32_t count, uint8_t bearer,
                            uint8_t direction);
void crypto_trace_cipher(const CryptoLogOps *ops, const CryptoCipherCtx *ctx, uint8_t *dst,
                         const uint8_t *src, uint32_t length, uint32_t count, uint8_t bearer,
                         uint8_t direction);
