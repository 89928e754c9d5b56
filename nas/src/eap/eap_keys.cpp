// Keys and MACs of EAP-AKA (RFC 4187 7, 10.15) and EAP-AKA' (RFC 5448 3.3,
// 3.4; TS 33.402 A.2), over the digests and PRFs of layer 2.
#include "eap_internal.h"

#include "l2/crypto_hash.h"
#include "l2/crypto_kdf.h"
#include "libcutils/alloc.h"

#include <openssl/crypto.h>
#include <string.h>

namespace
{

// Computes the MAC with its field zeroed, as the sender did, and returns 0 on a match. The packet
// is changed: those 16 octets stay zero afterwards, so decode or copy it first if they matter. A
// position of -1, meaning no AT_MAC was found, fails at once. In a 28-octet packet, 12 is the last
// valid position.
int
check_mac(int digest, const uint8_t *key, int key_len, uint8_t *packet, int len, int mac_pos)
{
    if (!packet || mac_pos < 0 || len < 0 || mac_pos > len - 16)
        return -1;
    uint8_t got[16], want[16];
    memcpy(got, packet + mac_pos, 16);
    memset(packet + mac_pos, 0, 16);
    if (digest == CRYPTO_DIGEST_SHA256)
        eap_hmac_sha256(want, key, key_len, packet, len);
    else
        eap_hmac_sha1(want, key, key_len, packet, len);
    // constant time: the comparison must not tell how many octets matched
    const int r = CRYPTO_memcmp(got, want, 16) == 0 ? 0 : -1;
    OPENSSL_cleanse(want, sizeof want);
    return r;
}

// Keeps the first 16 octets of the HMAC, out of 20 for SHA-1 or 32 for SHA-256. The digest goes to
// a local buffer first because eap_encode_msg passes an out pointer that lies inside data.
void
hmac16(uint8_t out[16], int digest, const uint8_t *key, int key_len, const uint8_t *data, int len)
{
    uint8_t md[64];
    if (crypto_hmac(md, digest, key, key_len, data, len) < 16)
        memset(md, 0, sizeof md);
    memcpy(out, md, 16);
    OPENSSL_cleanse(md, sizeof md);
}

} // namespace

void
eap_hmac_sha1(uint8_t out[16], const uint8_t *key, int key_len, const uint8_t *data, int len)
{
    hmac16(out, CRYPTO_DIGEST_SHA1, key, key_len, data, len);
}

void
eap_hmac_sha256(uint8_t out[16], const uint8_t *key, int key_len, const uint8_t *data, int len)
{
    hmac16(out, CRYPTO_DIGEST_SHA256, key, key_len, data, len);
}

int
eap_aka_check_mac(const uint8_t *key, int key_len, uint8_t *packet, int len, int mac_pos)
{
    return check_mac(CRYPTO_DIGEST_SHA1, key, key_len, packet, len, mac_pos);
}

int
eap_aka_prime_check_mac(const uint8_t *key, int key_len, uint8_t *packet, int len, int mac_pos)
{
    return check_mac(CRYPTO_DIGEST_SHA256, key, key_len, packet, len, mac_pos);
}

// Hashes identity, IK and CK into a master key and expands it to 96 octets, from which K_aut and
// MSK are cut. IK comes before CK in the arguments here, while the AKA' functions take CK first;
// both are 16-octet arrays, so a swap would compile.
void
eap_aka_derive_keys(const uint8_t *identity, int identity_len, const uint8_t ik[16],
                    const uint8_t ck[16], LogCtx *log, uint8_t k_aut[16], uint8_t msk[64])
{
    if (identity_len < 0)
        identity_len = 0;
    // MK = SHA1(Identity | IK | CK)
    const int n = identity_len + 32;
    uint8_t small[256];
    // Identities of up to 224 octets fit the stack buffer with the two keys; longer ones use the
    // heap.
    uint8_t *s = n <= (int)sizeof small ? small : static_cast<uint8_t *>(tvk_malloc((size_t)n));
    uint8_t mk[20], keys[96];
    if (!s) {
        memset(k_aut, 0, 16);
        memset(msk, 0, 64);
        return;
    }
    if (identity_len)
        memcpy(s, identity, (size_t)identity_len);
    memcpy(s + identity_len, ik, 16);
    memcpy(s + identity_len + 16, ck, 16);
    crypto_sha1(mk, s, n);
    // The buffer holds IK and CK, so it is wiped before it is released or reused.
    OPENSSL_cleanse(s, (size_t)n);
    if (s != small)
        tvk_free(s);
    // K_encr (16), K_aut (16), MSK (64); EMSK is not kept
    crypto_fips186_2_prf(keys, sizeof keys, mk);
    memcpy(k_aut, keys + 16, 16);
    memcpy(msk, keys + 32, 64);

    if (log && log->level[LOG_LAYER_NAS] >= LOG_LEVEL_DEBUG &&
        lte_log_start(log, LOG_LAYER_NAS, LOG_LEVEL_DEBUG)) {
        // Keys are logged by length only; their octets follow below, and only
        // with the layer's "key" option.
        lte_log_printf(log, "Compute AKA keys\n");
        lte_log_printf(log, "Input parameters:\n");
        // The identity is not zero-terminated, so the precision bounds the read, and at most 255
        // octets are printed.
        lte_log_printf(log, "identity=%.*s\n", identity_len > 255 ? 255 : identity_len,
                       identity ? (const char *)identity : "");
        lte_log_printf(log, "IK=(%d octets)\n", 16);
        lte_log_printf(log, "CK=(%d octets)\n", 16);
        lte_log_printf(log, "Output parameters:\n");
        lte_log_printf(log, "MSK=(%d octets)\n", 64);
        lte_log_printf(log, "K_AUT=(%d octets)\n", 16);
        lte_log_stop(log);
        lte_log_bytes(log, LOG_LAYER_NAS, -1, "IK", ik, 16);
        lte_log_bytes(log, LOG_LAYER_NAS, -1, "CK", ck, 16);
        lte_log_bytes(log, LOG_LAYER_NAS, -1, "MSK", msk, 32);
        lte_log_bytes(log, LOG_LAYER_NAS, -1, "K_AUT", k_aut, 16);
    }
    OPENSSL_cleanse(mk, sizeof mk);
    OPENSSL_cleanse(keys, sizeof keys);
}

// Keys the KDF with CK followed by IK and binds the result to the network name and the concealed
// sequence number. The first half of the output is CK' and the second half IK'.
void
eap_aka_prime_derive_ck_ik(const uint8_t ck[16], const uint8_t ik[16], const uint8_t sqn_xor_ak[6],
                           const uint8_t *net_name, int name_len, uint8_t ck_p[16],
                           uint8_t ik_p[16])
{
    uint8_t key[32], out[32];
    memcpy(key, ck, 16);
    memcpy(key + 16, ik, 16);
    crypto_kdf(out, key, 32, 0x20, 2, net_name, name_len, sqn_xor_ak, 6);
    memcpy(ck_p, out, 16);
    memcpy(ik_p, out + 16, 16);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(out, sizeof out);
}

// Expands IK' and CK' over the label and identity. K_encr, K_re and MSK are skipped, as only K_aut
// and EMSK are returned.
void
eap_aka_prime_derive_keys(const uint8_t *identity, int identity_len, const uint8_t ck_p[16],
                          const uint8_t ik_p[16], uint8_t k_aut[32], uint8_t emsk[64])
{
    static const char label[] = "EAP-AKA'";
    // The terminating zero is not part of the hashed label, which leaves 8 octets.
    const int label_len = (int)sizeof label - 1;
    if (identity_len < 0)
        identity_len = 0;
    const int n = label_len + identity_len;
    uint8_t *s = static_cast<uint8_t *>(tvk_malloc((size_t)n));
    uint8_t key[32], mk[224];
    if (!s) {
        memset(k_aut, 0, 32);
        memset(emsk, 0, 64);
        return;
    }
    memcpy(s, label, (size_t)label_len);
    if (identity_len)
        memcpy(s + label_len, identity, (size_t)identity_len);
    // IK' comes first here, the reverse of the CK and IK order used to derive the pair. Swapping
    // them would give keys the peer does not share.
    memcpy(key, ik_p, 16);
    memcpy(key + 16, ck_p, 16);
    crypto_prf_prime(mk, sizeof mk, key, 32, s, n);
    tvk_free(s);
    // The layout is K_encr 16, K_aut 32, K_re 32, MSK 64 and EMSK 64, so K_aut starts at 16 and
    // EMSK at 16 + 32 + 32 + 64 = 144.
    memcpy(k_aut, mk + 16, 32);
    memcpy(emsk, mk + 144, 64);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(mk, sizeof mk);
}
