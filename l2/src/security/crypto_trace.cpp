// Debug trace of the integrity and ciphering contexts: one message per call
// on the attached layer when its "crypto" option and the debug level are set.
#include "security/crypto_internal.h"

#include "libcutils/alloc.h"

#include <atomic>
#include <openssl/crypto.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

constexpr uint32_t LOG_LAYER_MAX = 52;
constexpr int LOG_LEVEL_DEBUG = 4;
constexpr int LOG_DIR_DL = 0;
constexpr int LOG_DIR_UL = 1;

std::atomic<const CryptoLogOps *> crypto_log_ops{nullptr};

// A text buffer sized for the whole message at the start.
struct TraceText {
    char *buf;
    size_t cap;
    size_t len;
};

void text_printf(TraceText *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void
text_printf(TraceText *t, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(t->buf + t->len, t->cap - t->len, fmt, ap);
    va_end(ap);
    if (n > 0)
        t->len += ((size_t)n < t->cap - t->len) ? (size_t)n : t->cap - t->len - 1;
}

void
text_hex(TraceText *t, const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n && t->len + 2 < t->cap; i++) {
        t->buf[t->len++] = digits[p[i] >> 4];
        t->buf[t->len++] = digits[p[i] & 15];
    }
    t->buf[t->len] = 0;
}

// Allocates room for the fixed lines plus @p hex_bytes bytes in hex.
bool
text_open(TraceText *t, size_t hex_bytes)
{
    t->cap = 256 + 2 * hex_bytes;
    t->len = 0;
    t->buf = static_cast<char *>(tvk_malloc(t->cap));
    if (!t->buf)
        return false;
    t->buf[0] = 0;
    return true;
}

void
text_key(TraceText *t, const CryptoLogOps *ops, LogCtx *log, uint32_t layer, const uint8_t key[16])
{
    // Key bytes reach the log only with the layer's "key" option.
    if (!(ops->options(log, layer) & CRYPTO_LOG_OPT_KEY))
        return;
    text_printf(t, "        Key: ");
    text_hex(t, key, 16);
    text_printf(t, "\n");
}

void
text_write(TraceText *t, const CryptoLogOps *ops, LogCtx *log, uint32_t layer, uint8_t direction)
{
    ops->write(log, layer, (direction & 1) ? LOG_DIR_DL : LOG_DIR_UL, t->buf, (uint32_t)t->len);
    // The message may have held the key.
    OPENSSL_cleanse(t->buf, t->cap);
    tvk_free(t->buf);
}

} // namespace

void
crypto_log_set_ops(const CryptoLogOps *ops)
{
    crypto_log_ops.store(ops, std::memory_order_release);
}

const CryptoLogOps *
crypto_trace_ops(LogCtx *log, uint32_t layer)
{
    const CryptoLogOps *ops = crypto_log_ops.load(std::memory_order_acquire);
    if (!log || !ops || layer > LOG_LAYER_MAX)
        return nullptr;
    if ((ops->options(log, layer) & CRYPTO_LOG_OPT_CRYPTO) &&
        ops->level(log, layer) >= LOG_LEVEL_DEBUG)
        return ops;
    return nullptr;
}

void
crypto_trace_integrity(const CryptoLogOps *ops, const CryptoIntegrityCtx *ctx, uint8_t *mac_i,
                       const uint8_t *msg, uint32_t length, uint32_t count, uint8_t bearer,
                       uint8_t direction)
{
    const size_t n = ((size_t)length + 7) / 8;
    TraceText t;
    if (!text_open(&t, n + 16)) {
        ctx->compute(ctx, mac_i, msg, length, count, bearer, direction);
        return;
    }
    text_printf(&t, "Integrity: count=0x%08x bearer=0x%x len=%d\n", count, bearer, (int)length);
    text_key(&t, ops, ctx->log, ctx->log_layer, ctx->key);
    text_printf(&t, "        Message: ");
    text_hex(&t, msg, n);
    text_printf(&t, "\n");
    ctx->compute(ctx, mac_i, msg, length, count, bearer, direction);
    text_printf(&t, "        T: %02x%02x%02x%02x\n", mac_i[0], mac_i[1], mac_i[2], mac_i[3]);
    text_write(&t, ops, ctx->log, ctx->log_layer, direction);
}

void
crypto_trace_cipher(const CryptoLogOps *ops, const CryptoCipherCtx *ctx, uint8_t *dst,
                    const uint8_t *src, uint32_t length, uint32_t count, uint8_t bearer,
                    uint8_t direction)
{
    const size_t n = ((size_t)length + 7) / 8;
    TraceText t;
    if (!text_open(&t, 2 * n + 16)) {
        ctx->apply(ctx, dst, src, length, count, bearer, direction);
        return;
    }
    // The source is the plaintext when this side transmits in DIRECTION.
    const bool tx = ctx->is_ue ? (direction & 1) == 0 : (direction & 1) == 1;
    const char *src_label = tx ? "Plain" : "Crypt";
    const char *dst_label = tx ? "Crypt" : "Plain";
    text_printf(&t, "Ciphering: count=0x%08x bearer=0x%x len=%d\n", count, bearer, (int)length);
    text_key(&t, ops, ctx->log, ctx->log_layer, ctx->key);
    // The source is printed before the call: deciphering may be in place.
    text_printf(&t, "        %s: ", src_label);
    text_hex(&t, src, n);
    text_printf(&t, "\n");
    ctx->apply(ctx, dst, src, length, count, bearer, direction);
    text_printf(&t, "        %s: ", dst_label);
    text_hex(&t, dst, n);
    text_printf(&t, "\n");
    text_write(&t, ops, ctx->log, ctx->log_layer, direction);
}
