/// HMAC-SHA-256 (RFC 2104) and the 3GPP key derivation function (TS 33.220
/// Annex B) with the derivations the base station makes itself: K_eNB*
/// (TS 33.401 A.5), K_NG-RAN* (TS 33.501 A.11, A.12) and the AS algorithm
/// keys (TS 33.401 A.7, TS 33.501 A.8).
///
/// All functions are reentrant and may be called from any thread. Keys given
/// to the derivations are 32 bytes; every derivation writes 32 bytes, except
/// the algorithm keys, which keep 16. Multi-byte numbers are big-endian.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct evp_md_ctx_st;

/// Working state of one HMAC-SHA-256 computation, on the caller's stack.
typedef struct HmacSha256Ctx {
    uint8_t key_block[64];       ///< the key padded with zeros (or its digest when longer)
    struct evp_md_ctx_st *inner; ///< inner SHA-256 (libcrypto), owned until final
} HmacSha256Ctx;

/// Starts an HMAC: a key of up to 64 bytes is padded with zeros, a longer
/// one is replaced by its SHA-256 digest. Must be followed by
/// hmac_sha256_final(), which releases the state.
void hmac_sha256_init(HmacSha256Ctx *ctx, const uint8_t *key, int key_len);

/// Feeds @p len message bytes (0 accepted).
void hmac_sha256_update(HmacSha256Ctx *ctx, const uint8_t *data, int len);

/// Writes the 32-byte HMAC and wipes the state.
void hmac_sha256_final(HmacSha256Ctx *ctx, uint8_t out[32]);

/// HMAC-SHA-256 of @p data under @p key.
/// @param[out] out     32 bytes
/// @param[in]  key     key_len bytes (any length)
/// @param[in]  data    data_len bytes
void hmac_sha256(uint8_t out[32], const uint8_t *key, int key_len, const uint8_t *data,
                 int data_len);

/// The 3GPP KDF: out = HMAC-SHA-256(key, S) with S = FC || P0 || L0 || ... ||
/// Pn-1 || Ln-1, each Li the length of Pi in bytes as 2 bytes big-endian (its
/// low 16 bits). A count of 0 or less gives S = FC.
/// @param[out] out     32 bytes
/// @param[in]  key     key_len bytes
/// @param[in]  fc      function code
/// @param[in]  n       parameter count, followed by n pairs
///                     (const uint8_t *param, int param_len)
void crypto_kdf(uint8_t out[32], const uint8_t *key, int key_len, uint8_t fc, int n, ...);

/// K_eNB* of TS 33.401 A.5: FC 0x13, PCI (2 bytes), EARFCN-DL (2 bytes below
/// 65536, else 3 bytes).
void derive_kenb_star(uint8_t out[32], const uint8_t key[32], uint16_t pci, uint32_t earfcn_dl);

/// K_NG-RAN* for a target gNB, TS 33.501 A.11: FC 0x70, PCI (2 bytes),
/// ARFCN-DL (3 bytes).
void derive_kng_ran_star_gnb(uint8_t out[32], const uint8_t key[32], uint16_t pci,
                             uint32_t arfcn_dl);

/// K_NG-RAN* for a target ng-eNB, TS 33.501 A.12: FC 0x71, PCI (2 bytes),
/// EARFCN-DL (2 bytes below 65536, else 3 bytes, as in K_eNB*).
void derive_kng_ran_star_ng_enb(uint8_t out[32], const uint8_t key[32], uint16_t pci,
                                uint32_t earfcn_dl);

/// Radio access type of derive_algorithm_key().
enum {
    CRYPTO_RAT_LTE = 0, ///< FC 0x15 (TS 33.401 A.7)
    CRYPTO_RAT_NR = 1,  ///< FC 0x69 (TS 33.501 A.8)
};

/// Algorithm type distinguishers.
enum {
    CRYPTO_KEY_NAS_ENC = 0x01,
    CRYPTO_KEY_NAS_INT = 0x02,
    CRYPTO_KEY_RRC_ENC = 0x03,
    CRYPTO_KEY_RRC_INT = 0x04,
    CRYPTO_KEY_UP_ENC = 0x05,
    CRYPTO_KEY_UP_INT = 0x06,
};

/// An algorithm key: the last 16 bytes of KDF(key, FC, distinguisher,
/// algorithm identity).
/// @param[out] out           16 bytes
/// @param[in]  key           K_eNB or K_gNB (K_ASME or K_AMF for NAS keys), 32 bytes
/// @param[in]  rat           CRYPTO_RAT_LTE or CRYPTO_RAT_NR
/// @param[in]  distinguisher CRYPTO_KEY_*
/// @param[in]  alg           algorithm identity 0..3
void derive_algorithm_key(uint8_t out[16], const uint8_t key[32], int rat, uint8_t distinguisher,
                          uint8_t alg);

#ifdef __cplusplus
}
#endif
