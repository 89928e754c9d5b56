// The primitives of SUCI concealment on OpenSSL 3's EVP interfaces.
#include "l2/crypto_ecies.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string.h>

int
aes128_ctr(const uint8_t key[16], const uint8_t icb[16], const uint8_t *in, size_t len,
           uint8_t *out)
{
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (!c)
        return -1;
    int ok = EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, icb) == 1;
    size_t done = 0;
    // EVP takes int lengths: feed large inputs in pieces.
    while (ok && done < len) {
        int chunk = len - done > (1u << 30) ? (1 << 30) : (int)(len - done);
        int outl = 0;
        ok = EVP_EncryptUpdate(c, out + done, &outl, in + done, chunk) == 1 && outl == chunk;
        done += (size_t)chunk;
    }
    EVP_CIPHER_CTX_free(c);
    return ok ? 0 : -1;
}

int
ansi_x963_kdf(const uint8_t *secret, size_t secret_len, const uint8_t *shared_info,
              size_t shared_info_len, uint8_t *out, size_t out_len)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md)
        return -1;
    uint8_t block[32];
    int ok = 1;
    for (uint32_t counter = 1; ok && out_len > 0; counter++) {
        uint8_t c[4] = {(uint8_t)(counter >> 24), (uint8_t)(counter >> 16), (uint8_t)(counter >> 8),
                        (uint8_t)counter};
        unsigned int n = 0;
        ok = EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
             EVP_DigestUpdate(md, secret, secret_len) == 1 && EVP_DigestUpdate(md, c, 4) == 1 &&
             (shared_info_len == 0 || EVP_DigestUpdate(md, shared_info, shared_info_len) == 1) &&
             EVP_DigestFinal_ex(md, block, &n) == 1 && n == 32;
        if (!ok)
            break;
        size_t take = out_len < 32 ? out_len : 32;
        memcpy(out, block, take);
        out += take;
        out_len -= take;
    }
    OPENSSL_cleanse(block, sizeof(block));
    EVP_MD_CTX_free(md);
    return ok ? 0 : -1;
}

// An EVP key of the named group from a private scalar (with its public
// point) or from a public point alone.
static EVP_PKEY *
p256_pkey(const BIGNUM *priv, const uint8_t *pub, size_t pub_len)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (!bld)
        return nullptr;
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len) != 1 ||
        (priv && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
        goto done;
    params = OSSL_PARAM_BLD_to_param(bld);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1)
        pkey = nullptr;
done:
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// Shared secret of two EVP keys; @p len is the expected length.
static int
pkey_derive(EVP_PKEY *own, EVP_PKEY *peer, uint8_t *secret, size_t len)
{
    EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    size_t n = len;
    int ok = dctx && EVP_PKEY_derive_init(dctx) == 1 && EVP_PKEY_derive_set_peer(dctx, peer) == 1 &&
             EVP_PKEY_derive(dctx, secret, &n) == 1 && n == len;
    EVP_PKEY_CTX_free(dctx);
    return ok ? 0 : -1;
}

int
generate_secp256r1_ec_keys(const uint8_t priv[32], uint8_t pub[33], const uint8_t *peer_pub,
                           uint8_t secret[32])
{
    int ret = -1;
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    BN_CTX *bn = BN_CTX_new();
    BIGNUM *d = BN_bin2bn(priv, 32, nullptr);
    EC_POINT *q = group ? EC_POINT_new(group) : nullptr;
    EVP_PKEY *own = nullptr, *peer = nullptr;
    if (!group || !bn || !d || !q)
        goto done;
    // The private scalar must lie in [1, n - 1].
    if (BN_is_zero(d) || BN_cmp(d, EC_GROUP_get0_order(group)) >= 0)
        goto done;
    if (EC_POINT_mul(group, q, d, nullptr, nullptr, bn) != 1 ||
        EC_POINT_point2oct(group, q, POINT_CONVERSION_COMPRESSED, pub, 33, bn) != 33)
        goto done;
    if (!peer_pub) {
        ret = 0;
        goto done;
    }
    own = p256_pkey(d, pub, 33);
    peer = p256_pkey(nullptr, peer_pub, 33);
    if (own && peer && pkey_derive(own, peer, secret, 32) == 0)
        ret = 0;
done:
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    EC_POINT_free(q);
    BN_clear_free(d);
    BN_CTX_free(bn);
    EC_GROUP_free(group);
    return ret;
}

int
x25519_keys(const uint8_t priv[32], uint8_t pub[32], const uint8_t peer_pub[32],
            uint8_t secret[32])
{
    int ret = -1;
    EVP_PKEY *own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub, 32);
    size_t n = 32;
    if (own && peer && EVP_PKEY_get_raw_public_key(own, pub, &n) == 1 && n == 32 &&
        pkey_derive(own, peer, secret, 32) == 0)
        ret = 0;
    EVP_PKEY_free(peer);
    EVP_PKEY_free(own);
    return ret;
}
