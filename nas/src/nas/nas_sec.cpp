// NAS security context: key derivation, protection and unprotection of EPS
// and 5GS NAS messages, NAS COUNT tracking.
#include "nas/nas_sec.h"

#include "common/asn1.h"
#include "common/log.h"
#include "l2/crypto.h"
#include "l2/crypto_kdf.h"

#include <string.h>

static const uint32_t COUNT_MASK = 0xFFFFFF;

// Comparison whose time does not depend on where the octets differ.
static int
ct_memcmp(const uint8_t *a, const uint8_t *b, size_t n)
{
    volatile uint8_t acc = 0;
    for (size_t i = 0; i < n; i++)
        acc = (uint8_t)(acc | (a[i] ^ b[i]));
    return acc != 0;
}

NasSecCtx *
nas_sec_ctx_new(int role, int is_5gs, int second_id, LogCtx *log)
{
    NasSecCtx *ctx = static_cast<NasSecCtx *>(asn1_mallocz(sizeof(NasSecCtx)));
    if (!ctx)
        return nullptr;
    ctx->role = role ? 1 : 0;
    ctx->conn_id = !is_5gs ? 0 : second_id ? 2 : 1;
    ctx->ksi = 7;
    ctx->log = log;
    return ctx;
}

// K_NASenc / K_NASint: the last 16 octets of KDF(key, FC, type distinguisher, algorithm).
static void
derive_alg_key(uint8_t out[16], const NasSecCtx *ctx, const uint8_t key[32], uint8_t type,
               uint8_t alg)
{
    uint8_t full[32];
    uint8_t p0 = type, p1 = alg;
    crypto_kdf(full, key, 32, ctx->conn_id ? 0x69 : 0x15, 2, &p0, 1, &p1, 1);
    memcpy(out, full + 16, 16);
    explicit_bzero(full, sizeof(full));
}

int
nas_sec_ctx_set_keys(NasSecCtx *ctx, int enc_alg, int int_alg, const uint8_t key[32], int ksi,
                     int reset_counts, int cipher_opt)
{
    ctx->enc_alg = (uint32_t)enc_alg;
    ctx->int_alg = (uint32_t)int_alg;
    if (reset_counts) {
        ctx->tx_count = 0;
        ctx->rx_count = COUNT_MASK;
    }
    crypto_cipher_free(ctx->cipher);
    ctx->cipher = nullptr;
    explicit_bzero(ctx->k_nas_enc, sizeof(ctx->k_nas_enc));
    if (enc_alg != 0) {
        if (enc_alg < 0 || enc_alg > 3)
            return -1;
        derive_alg_key(ctx->k_nas_enc, ctx, key, 0x01, (uint8_t)enc_alg);
        ctx->cipher = crypto_cipher_new(enc_alg, ctx->k_nas_enc, cipher_opt);
        if (!ctx->cipher)
            return -1;
        crypto_cipher_set_log(ctx->cipher, ctx->log, LOG_LAYER_NAS);
    }
    crypto_integrity_free(ctx->integrity);
    ctx->integrity = nullptr;
    explicit_bzero(ctx->k_nas_int, sizeof(ctx->k_nas_int));
    if (int_alg != 0) {
        if (int_alg < 0 || int_alg > 3)
            return -1;
        derive_alg_key(ctx->k_nas_int, ctx, key, 0x02, (uint8_t)int_alg);
        ctx->integrity = crypto_integrity_new(int_alg, ctx->k_nas_int);
        if (!ctx->integrity)
            return -1;
        crypto_integrity_set_log(ctx->integrity, ctx->log, LOG_LAYER_NAS);
    }
    ctx->ksi = (uint8_t)ksi;
    ctx->available = ksi != 7;
    return 0;
}

static uint8_t
send_dir(const NasSecCtx *ctx)
{
    return ctx->role ? 0 : 1;
}

// MAC over @p len octets (0 without an integrity context).
static void
compute_mac(const NasSecCtx *ctx, uint8_t mac[4], const uint8_t *data, uint32_t bits,
            uint32_t count, uint8_t bearer, uint8_t dir)
{
    if (!ctx->integrity) {
        memset(mac, 0, 4);
        return;
    }
    crypto_integrity_compute(ctx->integrity, mac, data, bits, count, bearer, dir);
}

// The NAS COUNT of a received sequence number of log2(window) bits.
static uint32_t
estimate_count(uint32_t rx_count, uint32_t sn, uint32_t window)
{
    uint32_t c = (rx_count & ~(window - 1)) | (sn & (window - 1));
    if (c <= rx_count)
        c = (c + window) & COUNT_MASK;
    return c;
}

// Where the partially ciphered container of a message lies; 0 when the
// message is to stay in clear.
static int
partial_container(const uint8_t *msg, int len, int *off, int *clen)
{
    if (len < 6)
        return 0;
    if (len > 6 && msg[3] == 0x78) {
        int l = msg[4] << 8 | msg[5];
        if (6 + l > len)
            return 0;
        *off = 6;
        *clen = l;
        return 1;
    }
    if (msg[3] == 0x67) {
        int l = msg[4];
        if (5 + l > len)
            return 0;
        *off = 5;
        *clen = l;
        return 1;
    }
    return 0;
}

static int
copy_out(uint8_t **out, const uint8_t *data, int len)
{
    *out = static_cast<uint8_t *>(asn1_malloc(len > 0 ? (size_t)len : 1));
    if (!*out)
        return -1;
    if (len > 0)
        memcpy(*out, data, (size_t)len);
    return len;
}

int
nas_sec_protect(NasSecCtx *ctx, uint8_t **out, const uint8_t *msg, int len, int sht, int is_5gs)
{
    if (!ctx->available || sht == 0)
        return copy_out(out, msg, len);
    int hdr = is_5gs ? 7 : 6;
    uint8_t *p = static_cast<uint8_t *>(asn1_malloc((size_t)(hdr + len)));
    if (!p)
        return -1;
    if (is_5gs) {
        p[0] = 0x7E;
        p[1] = (uint8_t)(sht & 0xF);
    } else {
        p[0] = (uint8_t)(sht << 4 | 0x7);
    }
    p[hdr - 1] = (uint8_t)ctx->tx_count;
    uint8_t *body = p + hdr;
    memcpy(body, msg, (size_t)len);
    uint8_t dir = send_dir(ctx);
    if (ctx->cipher && (sht == 2 || sht == 4)) {
        crypto_cipher_apply(ctx->cipher, body, body, (uint32_t)len * 8, ctx->tx_count,
                            ctx->conn_id, dir);
    } else if (ctx->cipher && sht == 5) {
        int off, clen;
        if (partial_container(body, len, &off, &clen) && clen > 0)
            crypto_cipher_apply(ctx->cipher, body + off, body + off, (uint32_t)clen * 8,
                                ctx->tx_count, ctx->conn_id, dir);
    }
    compute_mac(ctx, p + hdr - 5, p + hdr - 1, (uint32_t)(len + 1) * 8, ctx->tx_count,
                ctx->conn_id, dir);
    ctx->tx_count = (ctx->tx_count + 1) & COUNT_MASK;
    *out = p;
    return hdr + len;
}

int
nas_sec_unprotect(NasSecCtx *ctx, uint8_t **out, const uint8_t *pdu, int len, int *mac_ok,
                  int *ciphered)
{
    *out = nullptr;
    *mac_ok = 0;
    if (ciphered)
        *ciphered = 0;
    if (len < 2)
        return -2;
    int is_5gs = 0, sht = 0;
    if (pdu[0] == 0x7E) {
        if (len == 2)
            return -2;
        is_5gs = 1;
        sht = pdu[1] & 0xF;
    } else if ((pdu[0] & 0xF) == 0x7) {
        sht = pdu[0] >> 4;
    }
    uint8_t rx_dir = ctx->role;
    if (!is_5gs && sht >= 12) {
        // SERVICE REQUEST: KSI and 5-bit sequence number, 16-bit short MAC.
        if (ctx->role == 1)
            return -1;
        if (len < 4)
            return -2;
        if (ctx->available) {
            uint32_t count = estimate_count(ctx->rx_count, pdu[1] & 0x1F, 32);
            uint8_t mac[4];
            compute_mac(ctx, mac, pdu, 16, count, ctx->conn_id, rx_dir);
            if (ct_memcmp(mac + 2, pdu + 2, 2) == 0) {
                ctx->rx_count = count;
                *mac_ok = 1;
            }
        }
        return copy_out(out, pdu, len);
    }
    if (sht == 0)
        return copy_out(out, pdu, len);
    if (len < (is_5gs ? 9 : 8))
        return -2;
    int hdr = is_5gs ? 7 : 6;
    if (sht == 3) {
        if (ctx->role == 0)
            return -1;
        return copy_out(out, pdu + hdr, len - hdr);
    }
    if ((sht == 4 && ctx->role == 1) || (is_5gs && sht == 5) || sht > 5)
        return -1;
    uint32_t count = estimate_count(ctx->rx_count, pdu[hdr - 1], 256);
    if (ctx->available) {
        uint8_t mac[4];
        compute_mac(ctx, mac, pdu + hdr - 1, (uint32_t)(len - hdr + 1) * 8, count, ctx->conn_id,
                    rx_dir);
        if (ct_memcmp(mac, pdu + hdr - 5, 4) == 0) {
            *mac_ok = 1;
            ctx->rx_count = count;
        }
    }
    if (!*mac_ok && (sht == 2 || sht == 4))
        return -3;
    int n = copy_out(out, pdu + hdr, len - hdr);
    if (n < 0)
        return n;
    if (sht == 1)
        return n;
    if (ciphered)
        *ciphered = 1;
    if (!ctx->cipher)
        return n;
    if (sht == 2 || sht == 4) {
        crypto_cipher_apply(ctx->cipher, *out, *out, (uint32_t)n * 8, ctx->rx_count, ctx->conn_id,
                            rx_dir);
    } else if (*mac_ok) {
        int off, clen;
        if (partial_container(*out, n, &off, &clen) && clen > 0)
            crypto_cipher_apply(ctx->cipher, *out + off, *out + off, (uint32_t)clen * 8,
                                ctx->rx_count, ctx->conn_id, rx_dir);
    }
    return n;
}

int
nas_sec_verify_mac(NasSecCtx *ctx, const uint8_t *pdu, int len, int sht)
{
    int hdr, got;
    if (len >= 10 && pdu[0] == 0x7E) {
        hdr = 7;
        got = pdu[1] & 0xF;
    } else if (len >= 8 && (pdu[0] & 0xF) == 0x7) {
        hdr = 6;
        got = pdu[0] >> 4;
    } else {
        return 0;
    }
    if (got != sht || !ctx->available)
        return 0;
    uint32_t count = estimate_count(ctx->rx_count, pdu[hdr - 1], 256);
    uint8_t mac[4];
    compute_mac(ctx, mac, pdu + hdr - 1, (uint32_t)(len - hdr + 1) * 8, count, ctx->conn_id,
                ctx->role);
    if (ct_memcmp(mac, pdu + hdr - 5, 4) != 0)
        return 0;
    ctx->rx_count = count;
    return 1;
}

int
nas_sec_cipher_payload(NasSecCtx *ctx, uint8_t **out, const uint8_t *data, int len, int received)
{
    int n = copy_out(out, data, len);
    if (n <= 0 || !ctx->available || !ctx->cipher)
        return n;
    uint32_t count = received ? ctx->rx_count : ctx->tx_count;
    uint8_t dir = received ? ctx->role : send_dir(ctx);
    crypto_cipher_apply(ctx->cipher, *out, *out, (uint32_t)n * 8, count, ctx->conn_id, dir);
    return n;
}

int
nas_sec_build_service_request(NasSecCtx *ctx, uint8_t **out)
{
    uint8_t *p = static_cast<uint8_t *>(asn1_malloc(4));
    if (!p)
        return -1;
    p[0] = 0xC7;
    p[1] = (uint8_t)((ctx->ksi & 7) << 5 | (ctx->tx_count & 0x1F));
    uint8_t mac[4];
    compute_mac(ctx, mac, p, 16, ctx->tx_count, 0, send_dir(ctx));
    p[2] = mac[2];
    p[3] = mac[3];
    ctx->tx_count = (ctx->tx_count + 1) & COUNT_MASK;
    *out = p;
    return 4;
}

static uint32_t
mac28(const NasSecCtx *ctx, const uint8_t *data, uint32_t count)
{
    uint8_t mac[4];
    compute_mac(ctx, mac, data, 28, count, 0, 0);
    return (uint32_t)mac[0] << 24 | (uint32_t)mac[1] << 16 | (uint32_t)mac[2] << 8 | mac[3];
}

uint32_t
nas_sec_compute_mac28(NasSecCtx *ctx, const uint8_t *data)
{
    uint32_t m = mac28(ctx, data, ctx->tx_count);
    ctx->tx_count = (ctx->tx_count + 1) & COUNT_MASK;
    return m;
}

int
nas_sec_verify_mac28(NasSecCtx *ctx, const uint8_t *data, int sn, uint16_t expected_hi,
                     uint16_t *lo)
{
    uint32_t count = estimate_count(ctx->rx_count, (uint32_t)sn, 32);
    uint32_t m = mac28(ctx, data, count);
    // Constant-time comparison of the high 16 bits.
    uint8_t a[2] = {(uint8_t)(m >> 24), (uint8_t)(m >> 16)};
    uint8_t b[2] = {(uint8_t)(expected_hi >> 8), (uint8_t)expected_hi};
    if (ct_memcmp(a, b, 2) != 0)
        return 0;
    ctx->rx_count = count;
    *lo = (uint16_t)m;
    return 1;
}

void
nas_sec_tx_count_dec(NasSecCtx *ctx)
{
    ctx->tx_count = (ctx->tx_count - 1) & COUNT_MASK;
}

int
nas_sec_ctx_snapshot(NasSecSnapshot **snap, const NasSecCtx *ctx, const uint8_t key_material[32])
{
    nas_sec_snapshot_free(snap);
    NasSecSnapshot *s = static_cast<NasSecSnapshot *>(asn1_mallocz(sizeof(NasSecSnapshot)));
    if (!s)
        return -1;
    s->role = ctx->role;
    s->available = ctx->available;
    s->ksi = ctx->ksi;
    s->enc_alg = ctx->enc_alg;
    s->int_alg = ctx->int_alg;
    memcpy(s->key, key_material, sizeof(s->key));
    *snap = s;
    return 0;
}

void
nas_sec_snapshot_free(NasSecSnapshot **snap)
{
    if (!*snap)
        return;
    explicit_bzero(*snap, sizeof(**snap));
    asn1_free(*snap);
    *snap = nullptr;
}

void
nas_sec_ctx_free(NasSecCtx *ctx)
{
    if (!ctx)
        return;
    crypto_cipher_free(ctx->cipher);
    crypto_integrity_free(ctx->integrity);
    explicit_bzero(ctx, sizeof(*ctx));
    asn1_free(ctx);
}
static_assert(sizeof(NasSecSnapshot) == 44, "snapshot layout");
