/// Digests, HMACs and pseudo-random functions of the EAP authentication
/// methods: SHA-1, HMAC over SHA-1, MD5 and SHA-2 (RFC 2104), PRF' of
/// EAP-AKA' (RFC 5448 3.4, over HMAC-SHA-256) and the FIPS 186-2 (change
/// notice 1) pseudo-random function that EAP-AKA uses (RFC 4187 7).
///
/// Reentrant; any thread. Digests come from libcrypto's EVP interface; the
/// FIPS 186-2 function needs the bare SHA-1 compression function, which EVP
/// does not offer, so that step is computed here (FIPS 180-4 6.1.2).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Digest identifiers of crypto_hmac().
enum {
    CRYPTO_DIGEST_SHA1 = 0,
    CRYPTO_DIGEST_MD5 = 1,
    CRYPTO_DIGEST_SHA256 = 2,
    CRYPTO_DIGEST_SHA384 = 3,
    CRYPTO_DIGEST_SHA512 = 4,
};

/// SHA-1 of @p len octets. @param[out] out 20 octets
void crypto_sha1(uint8_t out[20], const uint8_t *data, int len);

/// HMAC of @p data under @p key with the digest @p digest (CRYPTO_DIGEST_*).
/// @param[out] out as many octets as the digest gives (at most 64)
/// @return the digest length in octets, or -1 for an unknown digest or a
///   failure of libcrypto (@p out untouched)
int crypto_hmac(uint8_t *out, int digest, const uint8_t *key, int key_len, const uint8_t *data,
                int data_len);

/// PRF'(K, S) of RFC 5448 3.4: T1 | T2 | ... with Ti = HMAC-SHA-256(K,
/// Ti-1 | S | i) (T0 empty), cut to @p out_len octets (at most 255 x 32).
/// @return 0, or -1 for a length out of range
int crypto_prf_prime(uint8_t *out, int out_len, const uint8_t *key, int key_len, const uint8_t *s,
                     int s_len);

/// The pseudo-random function of FIPS 186-2 change notice 1 (3.1, with the
/// SHA-1 based G of 3.3 and no XSEED), as RFC 4187 7 uses it: from the
/// 160-bit XKEY, 40 octets per round (two G outputs) until @p out_len
/// octets are written.
void crypto_fips186_2_prf(uint8_t *out, int out_len, const uint8_t xkey[20]);

#ifdef __cplusplus
}
#endif
