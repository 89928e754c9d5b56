// Bit and octet string helpers, value printing into the log, values as JSON
// values, and messages decoded from the configuration.
#include "common/asn1_utils.h"

#include "asn1_text_internal.h"

#include "common/json_field.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "libcutils/alloc.h"

#include <stdio.h>
#include <stdlib.h>

// ---------------------------------------------------------------- strings

int
asn1_set_bit_string_int(ASN1BitString *str, int n, uint64_t v)
{
    TVK_ASSERT(n >= 0 && n <= 64);
    uint32_t bytes = ((uint32_t)n + 7) / 8;
    str->buf = static_cast<uint8_t *>(asn1_mallocz(bytes ? bytes : 1));
    str->len = 0;
    if (!str->buf)
        return -1;
    // the n low bits of v, left-aligned in 64 bits
    uint64_t x = n ? v << (64 - n) : 0;
    for (uint32_t i = 0; i < bytes; i++)
        str->buf[i] = (uint8_t)(x >> (56 - 8 * i));
    str->len = (uint64_t)n;
    return 0;
}

int
asn1_set_bit_string_int_rev(ASN1BitString *str, int n, uint64_t v)
{
    TVK_ASSERT(n >= 0 && n <= 64);
    uint64_t r = 0;
    for (int i = 0; i < n; i++)
        r |= ((v >> i) & 1) << (n - 1 - i);
    return asn1_set_bit_string_int(str, n, r);
}

int
asn1_set_bit_string_bytes(ASN1BitString *str, const uint8_t *data, uint64_t n)
{
    uint64_t bytes = (n + 7) / 8;
    str->buf = static_cast<uint8_t *>(asn1_malloc((size_t)(bytes ? bytes : 1)));
    str->len = 0;
    if (!str->buf)
        return -1;
    if (bytes)
        memcpy(str->buf, data, (size_t)bytes);
    // the bits beyond the length are zero in a value
    if (n % 8)
        str->buf[bytes - 1] &= (uint8_t)(0xFF00 >> (n % 8));
    str->len = n;
    return 0;
}

uint64_t
asn1_bit_string_to_int(const ASN1BitString *str)
{
    TVK_ASSERT(str->len <= 64);
    uint64_t v = 0;
    for (uint64_t i = 0; i < str->len; i++)
        v = v << 1 | ((str->buf[i / 8] >> (7 - i % 8)) & 1);
    return v;
}

int
asn1_set_octet_string_int(ASN1OctetString *str, int len, uint64_t v)
{
    TVK_ASSERT(len >= 0 && len <= 8);
    str->buf = static_cast<uint8_t *>(asn1_malloc(len ? (size_t)len : 1));
    str->len = 0;
    if (!str->buf)
        return -1;
    for (int i = 0; i < len; i++)
        str->buf[i] = (uint8_t)(v >> (8 * (len - 1 - i)));
    str->len = (uint64_t)len;
    return 0;
}

int
asn1_set_octet_string_bytes(ASN1OctetString *str, const uint8_t *data, uint64_t len)
{
    str->buf = static_cast<uint8_t *>(asn1_malloc((size_t)(len ? len : 1)));
    str->len = 0;
    if (!str->buf)
        return -1;
    if (len)
        memcpy(str->buf, data, (size_t)len);
    str->len = len;
    return 0;
}

// ---------------------------------------------------------------- output

void
asn1_log_value(LogCtx *log, const ASN1Type *type, const void *value, const ASN1GserOptions *options)
{
    char *text;
    int64_t n = asn1_gser_encode(&text, type, value, options);
    if (n < 0) {
        lte_log_text(log, "asn1_gser_encode error\n");
        return;
    }
    lte_log_text(log, "%*c", 2 * (options ? options->level : 0), ' ');
    lte_log_write_raw(log, text, (size_t)n);
    lte_log_text(log, "\n");
    asn1_free(text);
}

// Values parsed from text point back to their parse context; the context of
// asn1_value_to_json() lives for the parse only.
static void
json_set_ctx(JSONValue *v, JSONParseContext *ctx)
{
    v->ctx = ctx;
    if (v->type == JSON_TYPE_OBJECT) {
        for (int i = 0; i < v->u.object.count; i++)
            json_set_ctx(v->u.object.members[i].value, ctx);
    } else if (v->type == JSON_TYPE_ARRAY) {
        for (int i = 0; i < v->u.array.count; i++)
            json_set_ctx(v->u.array.elems[i], ctx);
    }
}

JSONValue *
asn1_value_to_json(const ASN1Type *type, const void *value)
{
    char *text;
    int64_t n = asn1_jer_encode_default(&text, type, value);
    if (n < 0)
        return nullptr;
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = 0;
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *v = json_parse(ctx, text, "<asn1>", 1, 0);
    if (v)
        json_set_ctx(v, nullptr);
    json_parse_ctx_free(ctx);
    asn1_free(text);
    return v;
}

// ---------------------------------------------------------------- messages

int
asn1_decode_message_json(JSONValue *node, const ASN1Type *type, void **out, int rewrite)
{
    *out = nullptr;
    void *v = nullptr;
    JSONValue *ref = node; // the data reference: "filename" or the node
    const char *content_type = nullptr;
    if (json_get_type(node) == JSON_TYPE_OBJECT) {
        JSONValue *content = json_object_get(node, "content");
        JSONValue *filename = json_object_get(node, "filename");
        if (content && filename) {
            json_error(node, "content and filename are exclusive");
            return -1;
        }
        if (content) {
            json_mark_used(content);
            size_t len;
            char *text = json_to_string(content, &len);
            ASN1Error err;
            int64_t rc = asn1_jer_decode_contained(&v, type, text, len, &err, ASN1_CONTAINED_UPER);
            tvk_free(text);
            if (rc < 0) {
                json_error(content, "error decoding ASN.1 JER: %s", err.message);
                return -1;
            }
            json_object_mark_unsorted(node, "content");
            goto check;
        }
        if (!filename) {
            json_error(node, "missing ASN.1 content or filename");
            return -1;
        }
        if (json_get_string_field_opt(node, "content_type", nullptr, &content_type))
            return -1;
        ref = filename;
    }
    {
        uint8_t *data;
        char *mime = nullptr;
        int n = json_get_data_mime(ref, &data, &mime);
        if (n < 0)
            return -1;
        const char *ct = content_type ? content_type : mime ? mime : "";
        ASN1Error err;
        int rc = 0;
        if (!strcmp(ct, "text/plain")) {
            if (asn1_gser_decode_contained(&v, type, reinterpret_cast<const char *>(data),
                                           (size_t)n, &err, ASN1_CONTAINED_UPER) < 0) {
                json_error(node, "error decoding ASN.1 GSER message at line %d: %s", (int)err.line,
                           err.message);
                rc = -1;
            }
        } else if (!strcmp(ct, "application/json")) {
            if (asn1_jer_decode_contained(&v, type, reinterpret_cast<const char *>(data), (size_t)n,
                                          &err, ASN1_CONTAINED_UPER) < 0) {
                json_error(node, "error decoding ASN.1 JER message at line %d: %s", (int)err.line,
                           err.message);
                rc = -1;
            }
        } else if (!strcmp(ct, "application/octet-stream")) {
            if (asn1_uper_decode(&v, type, data, (size_t)n, &err) < 0) {
                json_error(node, "error decoding ASN.1 PER message at bit %d (%s): %s",
                           (int)err.bit_pos, err.path, err.message);
                rc = -1;
            }
        } else {
            json_error(node, "%s format not supported", ct);
            rc = -1;
        }
        tvk_free(data);
        tvk_free(mime);
        if (rc)
            return -1;
    }
    if (rewrite) {
        JSONValue *inline_value = asn1_value_to_json(type, v);
        if (inline_value) {
            if (json_get_type(node) != JSON_TYPE_OBJECT)
                json_replace(node, json_new_object());
            json_set_ctx(inline_value, node->ctx);
            JSONValue *stored = json_object_set(node, "content", inline_value);
            json_mark_used(stored);
            json_object_mark_unsorted(node, "content");
            json_object_mark_hidden(node, "filename");
            json_object_mark_hidden(node, "content_type");
        }
    }
check:
    ASN1Error err;
    if (!asn1_check_constraints(type, v, &err)) {
        json_error(node, "ASN.1 error %s: %s", err.path, err.message);
        asn1_free_value(type, v);
        return -2;
    }
    *out = v;
    return 0;
}

// ---------------------------------------------------------------- builders

void
asn1_builder_check(const ASN1Type *type, const void *value, const char *what)
{
    ASN1Error err;
    if (asn1_check_constraints(type, value, &err))
        return;
    fprintf(stderr, "%s: ASN.1 error %s: %s\n", what ? what : asn1_get_type_name(type), err.path,
            err.message);
    TVK_ASSERT(!"message built outside its constraints");
}
