/// Access-stratum integrity and ciphering contexts of LTE and NR: EIA0..EIA3
/// (NIA0..NIA3) and EEA0..EEA3 (NEA0..NEA3), TS 33.401 Annex B and TS 33.501
/// Annex D.
///
/// A context is created once per key and algorithm and then used for every
/// PDU; it holds a copy of the key and everything that depends on the key
/// alone (AES key schedule, CMAC subkeys). All working state of a computation
/// lives in the call, so calls on one context may come in any order and from
/// several threads at once. A key or algorithm change is made by creating a
/// new context, switching the users to it and freeing the old one.
///
/// Common inputs: key of 16 bytes (byte 0 holds the most significant bits),
/// COUNT 32 bits, BEARER 5 bits, DIRECTION 0 (uplink) or 1 (downlink), message
/// length in bits (the message occupies ceil(length / 8) bytes, bit 0 is the
/// most significant bit of its first byte). MAC-I is 4 bytes in the standard's
/// bit order; read it big-endian to get the number.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogCtx LogCtx;
typedef struct CryptoIntegrityCtx CryptoIntegrityCtx;
typedef struct CryptoCipherCtx CryptoCipherCtx;

/// Algorithm identities, the same numbering for integrity and ciphering and
/// equal to the 3GPP algorithm identifier values.
enum {
    CRYPTO_ALG_NULL = 0,   ///< EIA0 / EEA0 (NIA0 / NEA0)
    CRYPTO_ALG_SNOW3G = 1, ///< 128-EIA1 / 128-EEA1
    CRYPTO_ALG_AES = 2,    ///< 128-EIA2 (AES-CMAC) / 128-EEA2 (AES-CTR)
    CRYPTO_ALG_ZUC = 3,    ///< 128-EIA3 / 128-EEA3
};

/// Implementation of the AES of algorithm 2.
enum {
    CRYPTO_AES_AUTO = 0,      ///< AES instructions when the processor has them, else libcrypto
    CRYPTO_AES_LIBCRYPTO = 1, ///< OpenSSL libcrypto
    CRYPTO_AES_NI = 2,        ///< AES instructions
};

/// Log option bits of a layer that the trace reads.
enum {
    CRYPTO_LOG_OPT_KEY = 0x0002,    ///< "key": key bytes may be logged
    CRYPTO_LOG_OPT_CRYPTO = 0x0004, ///< "crypto": trace every computation
};

/// Creates an integrity context.
/// @param[in] alg 0..3 (CRYPTO_ALG_*)
/// @param[in] key 16 bytes, copied
/// @return the context, or null for an algorithm outside 0..3 or when memory
///         or the AES set-up fails. Freed with crypto_integrity_free(). Any thread.
CryptoIntegrityCtx *crypto_integrity_new(int alg, const uint8_t *key);

/// crypto_integrity_new() with a chosen AES implementation (CRYPTO_AES_*),
/// for algorithm 2; other algorithms ignore it. CRYPTO_AES_NI on a processor
/// without AES instructions gives null.
CryptoIntegrityCtx *crypto_integrity_new_aes(int alg, const uint8_t *key, int aes_impl);

/// Attaches the trace destination (see crypto_cipher_set_log()). Call before
/// the context is shared with other threads.
void crypto_integrity_set_log(CryptoIntegrityCtx *ctx, LogCtx *log, uint32_t layer);

/// Computes MAC-I.
/// @param[out] mac_i     4 bytes
/// @param[in]  msg       ceil(length / 8) bytes, never written; bits beyond @p length are ignored
/// @param[in]  length    message length in bits, 0 accepted
/// @param[in]  count     COUNT
/// @param[in]  bearer    BEARER (low 5 bits used)
/// @param[in]  direction DIRECTION (low bit used)
void crypto_integrity_compute(const CryptoIntegrityCtx *ctx, uint8_t *mac_i, const uint8_t *msg,
                              uint32_t length, uint32_t count, uint8_t bearer, uint8_t direction);

/// Algorithm of the context (CRYPTO_ALG_*).
int crypto_integrity_alg(const CryptoIntegrityCtx *ctx);

/// AES implementation of an algorithm-2 context (CRYPTO_AES_LIBCRYPTO or
/// CRYPTO_AES_NI), CRYPTO_AES_AUTO for the other algorithms.
int crypto_integrity_aes_impl(const CryptoIntegrityCtx *ctx);

/// Wipes the key material and releases the context; null is accepted.
void crypto_integrity_free(CryptoIntegrityCtx *ctx);

/// Creates a ciphering context.
/// @param[in] alg   0..3 (CRYPTO_ALG_*)
/// @param[in] key   16 bytes, copied
/// @param[in] is_ue non-zero when the owner is the UE side; only chooses the
///                  labels of the trace
/// @return the context, or null for an algorithm outside 0..3 or when memory
///         or the AES set-up fails. Freed with crypto_cipher_free(). Any thread.
CryptoCipherCtx *crypto_cipher_new(int alg, const uint8_t *key, int is_ue);

/// crypto_cipher_new() with a chosen AES implementation (CRYPTO_AES_*), for
/// algorithm 2; other algorithms ignore it. CRYPTO_AES_NI on a processor
/// without AES instructions gives null.
CryptoCipherCtx *crypto_cipher_new_aes(int alg, const uint8_t *key, int is_ue, int aes_impl);

/// Attaches the trace destination: when the layer (at most 52) has the
/// "crypto" option and the debug level, every call is logged on it as one
/// debug message; the key bytes are part of it only with the "key" option.
/// A null log (the default) means no trace. Call before the context is shared
/// with other threads.
void crypto_cipher_set_log(CryptoCipherCtx *ctx, LogCtx *log, uint32_t layer);

/// Ciphers or deciphers (the same operation): dst = src XOR keystream over
/// ceil(length / 8) bytes; EEA0 copies. EEA1 and EEA3 clear the bits of the
/// last byte beyond @p length, EEA2 XORs that byte whole and EEA0 copies it whole.
/// @param[out] dst       ceil(length / 8) bytes; may be @p src itself, not a partial overlap
/// @param[in]  src       input
/// @param[in]  length    length in bits, 0 writes nothing
/// @param[in]  count     COUNT
/// @param[in]  bearer    BEARER (low 5 bits used)
/// @param[in]  direction DIRECTION (low bit used)
void crypto_cipher_apply(const CryptoCipherCtx *ctx, uint8_t *dst, const uint8_t *src,
                         uint32_t length, uint32_t count, uint8_t bearer, uint8_t direction);

/// Algorithm of the context (CRYPTO_ALG_*).
int crypto_cipher_alg(const CryptoCipherCtx *ctx);

/// AES implementation of an algorithm-2 context, as crypto_integrity_aes_impl().
int crypto_cipher_aes_impl(const CryptoCipherCtx *ctx);

/// Wipes the key material and releases the context; null is accepted.
void crypto_cipher_free(CryptoCipherCtx *ctx);

/// Processor feature mask (libcutils/cpu.h) as cached for the choice of the
/// AES implementation: read once, then kept in an atomic word.
uint32_t crypto_cpu_flags(void);

/// Bridge from the trace to the log. Until the log context is reachable from
/// layer 2, the owner of the log installs these operations once at start-up;
/// without them nothing is traced.
typedef struct CryptoLogOps {
    /// Required: level of @p layer (0 none .. 4 debug).
    int (*level)(LogCtx *log, uint32_t layer);
    /// Required: option word of @p layer (CRYPTO_LOG_OPT_* bits).
    uint32_t (*options)(LogCtx *log, uint32_t layer);
    /// Required: writes one debug message of @p layer; @p dir is the log
    /// direction (0 "DL", 1 "UL"); @p text ends with "\n" and holds the
    /// message text followed by its data lines.
    void (*write)(LogCtx *log, uint32_t layer, int dir, const char *text, uint32_t len);
} CryptoLogOps;

/// Installs (or, with null, removes) the log bridge. The table must outlive its use.
void crypto_log_set_ops(const CryptoLogOps *ops);

#ifdef __cplusplus
}
#endif
