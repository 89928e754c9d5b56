/// The primitives of SUCI concealment (TS 33.501 Annex C.3): AES-128 in
/// counter mode, the ANSI X9.63 key derivation function over SHA-256, and the
/// two key agreements, X25519 (RFC 7748, profile A) and ECDH on secp256r1 with
/// compressed points (profile B). All on OpenSSL's EVP interfaces; reentrant.
/// Key material handed in is never logged; temporaries holding secrets are
/// wiped before return.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// AES-128 in counter mode with the 128-bit big-endian increment of the
/// whole counter block (for the lengths used here only the low 32 bits ever
/// change, as NIST SP 800-38A B.1 with m = 32 asks).
/// @param[out] out   @p len octets; may be @p in itself
/// @return 0, or -1 when the cipher cannot be set up
int aes128_ctr(const uint8_t key[16], const uint8_t icb[16], const uint8_t *in, size_t len,
               uint8_t *out);

/// ANSI X9.63 KDF with SHA-256: out = Hash(Z || counter || SharedInfo) for
/// counter = 1, 2, ... (32-bit big-endian), truncated to @p out_len octets.
/// @return 0, or -1 when the digest cannot be computed
int ansi_x963_kdf(const uint8_t *secret, size_t secret_len, const uint8_t *shared_info,
                  size_t shared_info_len, uint8_t *out, size_t out_len);

/// P-256 public key of a 32-octet private key, in compressed form (33
/// octets: 0x02 or 0x03 then X), and, when @p peer_pub is given (33 octets,
/// compressed), the ECDH shared secret (the X coordinate, 32 octets).
/// @return 0, or -1 (a private key of 0 or not below the group order, a peer
///         key that is not a point of the curve)
int generate_secp256r1_ec_keys(const uint8_t priv[32], uint8_t pub[33], const uint8_t *peer_pub,
                               uint8_t secret[32]);

/// X25519 public key of a 32-octet private key and the shared secret with
/// the peer's 32-octet public key.
/// @return 0, or -1 when a key cannot be made or the shared secret is all
///         zero (a peer key of small order)
int x25519_keys(const uint8_t priv[32], uint8_t pub[32], const uint8_t peer_pub[32],
                uint8_t secret[32]);

#ifdef __cplusplus
}
#endif
