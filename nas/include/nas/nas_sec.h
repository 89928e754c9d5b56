/// NAS security context of one UE, for either end of the link: the NAS keys
/// derived from K_ASME / K_AMF, the NAS COUNTs of both directions, and the
/// protection and unprotection of EPS (TS 24.301 9.1) and 5GS (TS 24.501
/// 9.1) NAS messages with their security headers. The algorithms are the
/// access-stratum ones (l2/crypto.h). Not thread-safe: one owner per context.
///
/// Directions: the network side sends downlink (1) and receives uplink (0);
/// the UE side the reverse. BEARER is `conn_id`: 0 for EPS, 1 or 2 for the
/// 5GS access type (TS 33.501 6.4.3.1: 0x01 3GPP access, 0x02 non-3GPP access).
/// All out octets come from asn1_malloc() and belong to the caller.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LogCtx LogCtx;
typedef struct CryptoIntegrityCtx CryptoIntegrityCtx;
typedef struct CryptoCipherCtx CryptoCipherCtx;

typedef struct NasSecCtx {
    uint8_t role;      ///< 1 the UE side, 0 the network side; also the receiving direction
    uint8_t conn_id;   ///< 0 EPS; 1 or 2 5GS; the BEARER of every computation
    uint8_t available; ///< 1 once keys are set with a key set identifier other than 7
    uint8_t ksi;       ///< NAS key set identifier, 7 for none
    LogCtx *log;       ///< where the algorithm contexts trace (NAS layer)
    uint8_t k_nas_int[16];
    uint8_t k_nas_enc[16];
    uint32_t enc_alg;  ///< 0..3
    uint32_t int_alg;  ///< 0..3
    uint32_t tx_count; ///< NAS COUNT of the next message sent (24 bits)
    uint32_t rx_count; ///< NAS COUNT of the last message received, 0xFFFFFF before the first
    CryptoIntegrityCtx *integrity; ///< none: every MAC is 0
    CryptoCipherCtx *cipher;       ///< none: data stays in clear
} NasSecCtx;

/// A saved copy of a context's state and 32 octets of caller key material.
typedef struct NasSecSnapshot {
    uint8_t role;
    uint8_t available;
    uint8_t ksi;
    uint8_t pad;
    uint32_t enc_alg;
    uint32_t int_alg;
    uint8_t key[32];
} NasSecSnapshot;

/// Security header types (TS 24.301 9.3.1, TS 24.501 9.3.1).
enum {
    NAS_SHT_PLAIN = 0,
    NAS_SHT_INTEGRITY = 1,
    NAS_SHT_INTEGRITY_CIPHERED = 2,
    NAS_SHT_INTEGRITY_NEW_CTX = 3,
    NAS_SHT_INTEGRITY_CIPHERED_NEW_CTX = 4,
    NAS_SHT_INTEGRITY_PARTIALLY_CIPHERED = 5,
    NAS_SHT_SERVICE_REQUEST = 12,
};

/// A context without keys (`available` 0, `ksi` 7, counts 0).
/// @param role   1 UE side, 0 network side
/// @param is_5gs BEARER 1 (or 2 with @p second_id) instead of 0
/// @return the context, or null without memory
NasSecCtx *nas_sec_ctx_new(int role, int is_5gs, int second_id, LogCtx *log);

/// Derives K_NASenc and K_NASint from the 32-octet @p key (TS 33.401 A.7 with
/// FC 0x15, TS 33.501 A.8 with FC 0x69) and makes the algorithm contexts.
/// @param reset_counts tx_count 0 and rx_count 0xFFFFFF
/// @param cipher_opt   the ciphering context's side flag (crypto_cipher_new())
/// @return 0, or -1 (an algorithm outside 0..3: that context is then none)
int nas_sec_ctx_set_keys(NasSecCtx *ctx, int enc_alg, int int_alg, const uint8_t key[32], int ksi,
                         int reset_counts, int cipher_opt);

/// Protects a plain NAS message with the header type @p sht (1 to 5). Type
/// 0, or a context without keys, gives a copy and leaves tx_count alone.
/// @return the length of *@p out, or -1 without memory
int nas_sec_protect(NasSecCtx *ctx, uint8_t **out, const uint8_t *msg, int len, int sht,
                    int is_5gs);

/// Removes the security header of a received PDU, checking the MAC.
/// @param[out] mac_ok   1 when the MAC verified (callers must test it: an
///                      integrity-protected message with a wrong MAC is still
///                      handed back in clear)
/// @param[out] ciphered 1 for header types 2, 4 and 5 (may be null)
/// @return the length of the NAS message in *@p out; -1 a header type this
///         side never receives (or 5GS type 5, or above 5); -2 too short;
///         -3 a ciphered message whose MAC did not verify
int nas_sec_unprotect(NasSecCtx *ctx, uint8_t **out, const uint8_t *pdu, int len, int *mac_ok,
                      int *ciphered);

/// 1 when the PDU has header type @p sht and a right MAC (rx_count then
/// follows it), else 0.
int nas_sec_verify_mac(NasSecCtx *ctx, const uint8_t *pdu, int len, int sht);

/// Ciphers (or, with @p received, deciphers) a bare payload with the COUNT
/// and direction of that way; a copy without keys or cipher.
/// @return @p len, or -1 without memory
int nas_sec_cipher_payload(NasSecCtx *ctx, uint8_t **out, const uint8_t *data, int len,
                           int received);

/// The 4-octet EPS SERVICE REQUEST (TS 24.301 8.2.25) with KSI, the 5 low
/// bits of tx_count and the short MAC; steps tx_count. @return 4, or -1
int nas_sec_build_service_request(NasSecCtx *ctx, uint8_t **out);

/// MAC over the first 28 bits of @p data (COUNT tx_count, BEARER 0,
/// DIRECTION 0); steps tx_count. @return the MAC (0 without integrity)
uint32_t nas_sec_compute_mac28(NasSecCtx *ctx, const uint8_t *data);

/// Checks the 28-bit MAC of a message carrying the 5-bit sequence number
/// @p sn: its high 16 bits must equal @p expected_hi; on a match rx_count
/// follows, *@p lo gets the low 16 bits and the result is 1; else 0 and
/// nothing changes.
int nas_sec_verify_mac28(NasSecCtx *ctx, const uint8_t *data, int sn, uint16_t expected_hi,
                         uint16_t *lo);

/// tx_count - 1 (0 becomes 0xFFFFFF).
void nas_sec_tx_count_dec(NasSecCtx *ctx);

/// Replaces *@p snap (the old one is wiped and freed) by a copy of the
/// context's state with @p key_material. @return 0, or -1 without memory
int nas_sec_ctx_snapshot(NasSecSnapshot **snap, const NasSecCtx *ctx,
                         const uint8_t key_material[32]);
/// Wipes and frees *@p snap and clears the reference; null accepted.
void nas_sec_snapshot_free(NasSecSnapshot **snap);

/// Wipes the keys and frees the algorithm contexts and the record; null accepted.
void nas_sec_ctx_free(NasSecCtx *ctx);

#ifdef __cplusplus
}
#endif
