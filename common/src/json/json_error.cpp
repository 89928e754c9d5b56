// Errors and warnings recorded against values, in their parse context.
#include "common/json.h"
#include "libcutils/assert.h"

#include <stdio.h>
#include <stdlib.h>

enum {
    JSON_EXIT_CONFIG = 10
};

// "%s:%d: " for a value with a file, else @p nofile, then the message.
static void
json_format_at(TvkBuf *b, const JSONValue *v, const char *nofile, const char *fmt, va_list ap)
{
    b->len = 0;
    if (v && v->file)
        tvk_buf_printf(b, "%s:%u: ", v->file->name, v->line);
    else if (nofile)
        tvk_buf_puts(b, nofile);
    tvk_buf_vprintf(b, fmt, ap);
}

// A value without a context cannot record anything: its errors go straight to
// standard error when they are meant to be printed.
static void
json_print_orphan(const JSONValue *v, const char *fmt, va_list ap)
{
    TvkBuf b;
    tvk_buf_init_empty(&b);
    json_format_at(&b, v, "Error: ", fmt, ap);
    fprintf(stderr, "%.*s\n", (int)b.len, reinterpret_cast<const char *>(b.data));
    tvk_buf_free(&b);
}

void
json_verror(const JSONValue *v, const char *fmt, va_list ap)
{
    if (!v || !v->ctx)
        return;
    json_format_at(&v->ctx->error, v, "Error: ", fmt, ap);
}

void
json_error(const JSONValue *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    json_verror(v, fmt, ap);
    va_end(ap);
}

void
json_error_append(const JSONValue *v, const char *fmt, ...)
{
    if (!v || !v->ctx)
        return;
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(&v->ctx->error, fmt, ap);
    va_end(ap);
}

void
json_warning(const JSONValue *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (v && v->ctx) {
        json_format_at(&v->ctx->error, v, NULL, fmt, ap);
        if (v->ctx->warnings)
            fprintf(stderr, "Warning: %s\n", json_parse_ctx_get_error(v->ctx));
    }
    va_end(ap);
}

void
json_error_print(const JSONValue *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (v && v->ctx) {
        json_verror(v, fmt, ap);
        fprintf(stderr, "%s\n", json_parse_ctx_get_error(v->ctx));
    } else {
        json_print_orphan(v, fmt, ap);
    }
    va_end(ap);
}

void
json_fatal(const JSONValue *v)
{
    const char *e = v ? json_parse_ctx_get_error(v->ctx) : NULL;
    fprintf(stderr, "%s\n", e ? e : "Error: invalid configuration");
    exit(JSON_EXIT_CONFIG);
}

void
json_error_fatal(const JSONValue *v, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (v && v->ctx) {
        json_verror(v, fmt, ap);
        va_end(ap);
        json_fatal(v);
    }
    json_print_orphan(v, fmt, ap);
    va_end(ap);
    exit(JSON_EXIT_CONFIG);
}

void
json_parse_ctx_error(JSONParseContext *ctx, const char *fmt, ...)
{
    if (!ctx)
        return;
    va_list ap;
    va_start(ap, fmt);
    json_format_at(&ctx->error, NULL, "Error: ", fmt, ap);
    va_end(ap);
}

void
json_parse_ctx_fatal(JSONParseContext *ctx)
{
    const char *e = json_parse_ctx_get_error(ctx);
    fprintf(stderr, "%s\n", e ? e : "Error: invalid configuration");
    exit(JSON_EXIT_CONFIG);
}

void
json_set_error_context(const JSONValue *v, const char *fmt, ...)
{
    if (!v || !v->ctx)
        return;
    TvkBuf *b = &v->ctx->error_ctx;
    b->len = 0;
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    tvk_buf_vprintf(b, fmt, ap);
    va_end(ap);
}

void
json_clear_error_context(const JSONValue *v)
{
    if (v && v->ctx)
        v->ctx->error_ctx.len = 0;
}

const char *
json_parse_ctx_get_error(JSONParseContext *ctx)
{
    if (!ctx || ctx->error.len == 0)
        return NULL;
    TvkBuf *b = &ctx->error;
    uint32_t len = b->len;
    // The suffix is written past the stored length, so that the next error
    // replaces it.
    if (ctx->error_ctx.len) {
        tvk_buf_puts(b, " (");
        tvk_buf_append(b, ctx->error_ctx.data, ctx->error_ctx.len);
        tvk_buf_putc(b, ')');
    }
    int ok = tvk_buf_putc(b, 0) >= 0;
    b->len = len;
    return ok ? reinterpret_cast<const char *>(b->data) : "Error: out of memory";
}

const char *
json_get_error(const JSONValue *v)
{
    return v ? json_parse_ctx_get_error(v->ctx) : NULL;
}
