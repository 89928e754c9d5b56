// Constraint checker: walks a value like the encoder and reports the first
// value outside its descriptor's constraints, with the component path.
#include "asn1_text_internal.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

struct Checker {
    PerPath path;
    ASN1Error *error;
};

} // namespace

__attribute__((format(printf, 2, 3))) static int
check_fail(Checker *k, const char *fmt, ...)
{
    if (k->error) {
        ASN1Error *e = k->error;
        e->line = 1;
        e->bit_pos = 0;
        per_path_format(&k->path, e->path, sizeof e->path);
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(e->message, sizeof e->message, fmt, ap);
        va_end(ap);
    }
    return 0;
}

static int check(Checker *k, const ASN1Type *t, const void *v);

static int
check_seq(Checker *k, const ASN1Type *t, const void *v)
{
    uint32_t n = asn1_seq_count(t);
    const ASN1Component *c = asn1_seq_components(t);
    for (uint32_t i = 0; i < n; i++) {
        if (!asn1_component_present(&c[i], v))
            continue;
        per_path_push_name(&k->path, static_cast<const char *>(c[i].name.p));
        if (!check(k, asn1_comp_type(&c[i]), asn1_at(v, asn1_comp_offset(&c[i]))))
            return 0;
        per_path_pop(&k->path);
    }
    return 1;
}

static int
check_seq_of(Checker *k, const ASN1Type *t, const void *v)
{
    const ASN1SeqOf *s = static_cast<const ASN1SeqOf *>(v);
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    if (!(asn1_type_flags(t) & ASN1_F_EXT)) {
        uint64_t lb = (uint32_t)b.lb, ub = b.has_ub ? (uint32_t)b.ub : UINT32_MAX;
        if (s->count < lb || s->count > ub)
            return check_fail(k, "sequence of length not in range %u .. %u", (uint32_t)lb,
                              (uint32_t)ub);
    }
    uint64_t esize;
    const ASN1Type *et;
    asn1_seq_of_elem(t, &esize, &et);
    for (uint64_t i = 0; i < s->count; i++) {
        per_path_push_index(&k->path, (uint32_t)i);
        if (!check(k, et, asn1_at(s->elems, i * esize)))
            return 0;
        per_path_pop(&k->path);
    }
    return 1;
}

static int
check_int(Checker *k, const ASN1Type *t, const void *v)
{
    uint32_t f = asn1_type_flags(t);
    if (f & ASN1_F_EXT)
        return 1;
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    uint32_t raw = asn1_rd32(v);
    if (f & ASN1_F_BIG) {
        const ASN1BigInt *x = static_cast<const ASN1BigInt *>(v);
        const ASN1BigInt *lb = static_cast<const ASN1BigInt *>(t[1].p);
        const ASN1BigInt *ub = static_cast<const ASN1BigInt *>(t[b.has_lb ? 2 : 1].p);
        if ((b.has_lb && asn1_bigint_compare(x, lb) < 0) ||
            (b.has_ub && asn1_bigint_compare(x, ub) > 0))
            return check_fail(k, "large integer not in range");
        return 1;
    }
    if (b.has_lb && b.lb >= 0) {
        uint32_t lb = (uint32_t)b.lb, ub = b.has_ub ? (uint32_t)b.ub : UINT32_MAX;
        if (raw < lb || raw > ub)
            return check_fail(k, "integer range is %u .. %u", lb, ub);
    } else if (b.has_lb) {
        int32_t x = (int32_t)raw, lb = (int32_t)b.lb, ub = b.has_ub ? (int32_t)b.ub : INT32_MAX;
        if (x < lb || x > ub)
            return check_fail(k, "integer range is %d .. %d", lb, ub);
    } else if (b.has_ub) {
        if ((int32_t)raw > (int32_t)b.ub)
            return check_fail(k, "integer range is %d .. %d", INT32_MIN, (int32_t)b.ub);
    }
    return 1;
}

static int
check_string_len(Checker *k, const ASN1Type *t, uint64_t len, uint32_t first_bound, const char *fmt)
{
    if (asn1_type_flags(t) & ASN1_F_EXT)
        return 1;
    Asn1Bounds b;
    asn1_bounds(t, first_bound, &b);
    uint64_t lb = (uint32_t)b.lb, ub = b.has_ub ? (uint32_t)b.ub : UINT32_MAX;
    if (len < lb || len > ub) {
        uint32_t shown = len > UINT32_MAX ? UINT32_MAX : (uint32_t)len;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        return check_fail(k, fmt, shown, (uint32_t)lb, (uint32_t)ub);
#pragma GCC diagnostic pop
    }
    return 1;
}

static int
check_chars(Checker *k, const ASN1Type *t, const ASN1OctetString *s)
{
    int64_t sk = t[1].v;
    if (sk == ASN1_UTF8_STRING) {
        const uint8_t *p = s->buf, *end = s->buf + s->len;
        while (p < end) {
            if (asn1_utf8_decode(p, (size_t)(end - p), &p) < 0)
                return check_fail(k, "invalid UTF-8 code");
        }
        return 1;
    }
    if (sk < 0 || sk > ASN1_UNIVERSAL_STRING)
        return 1;
    if (!check_string_len(k, t, s->len, 2, "char string length (%u) not in range %u .. %u"))
        return 0;
    Asn1Bounds b;
    asn1_bounds(t, 2, &b);
    uint32_t nranges = (uint32_t)t[b.next].v;
    const ASN1Word *ranges = t + b.next + 1;
    uint32_t width = asn1_char_width(sk);
    for (uint64_t i = 0; i < s->len; i++) {
        const uint32_t c = asn1_char_at(s, width, i);
        bool ok = false;
        for (uint32_t r = 0; r < nranges && !ok; r++)
            ok = c >= (uint64_t)ranges[2 * r].v && c <= (uint64_t)ranges[2 * r + 1].v;
        if (!ok)
            return check_fail(k, "character at position %u is not allowed", (uint32_t)i);
    }
    return 1;
}

static int
check(Checker *k, const ASN1Type *t, const void *v)
{
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        return check_seq(k, t, v);
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF:
        return check_seq_of(k, t, v);
    case ASN1_CHOICE: {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        uint32_t idx = asn1_rd32(asn1_at(v, ci.index_off));
        uint32_t n = ci.nroot + ci.next;
        if (idx >= n)
            return check_fail(k, "invalid choice index (%d) range: %u .. %u", (int32_t)idx, 0u,
                              n - 1);
        per_path_push_name(&k->path, static_cast<const char *>(ci.alts[2 * idx + 1].p));
        if (!check(k, static_cast<const ASN1Type *>(ci.alts[2 * idx].p), asn1_at(v, ci.value_off)))
            return 0;
        per_path_pop(&k->path);
        return 1;
    }
    case ASN1_INTEGER:
        return check_int(k, t, v);
    case ASN1_BIT_STRING:
        return check_string_len(k, t, static_cast<const ASN1BitString *>(v)->len, 1,
                                "bit/octet string length (%u) not in range %u .. %u");
    case ASN1_OCTET_STRING:
        return check_string_len(k, t, static_cast<const ASN1OctetString *>(v)->len, 1,
                                "bit/octet string length (%u) not in range %u .. %u");
    case ASN1_ENUMERATED: {
        uint32_t n = (uint32_t)t[1].v + ((asn1_type_flags(t) & ASN1_F_EXT) ? (uint32_t)t[2].v : 0);
        if (asn1_rd32(v) >= n)
            return check_fail(k, "invalid enumerated value");
        return 1;
    }
    case ASN1_CHAR_STRING:
        return check_chars(k, t, static_cast<const ASN1OctetString *>(v));
    case ASN1_TAGGED: {
        const void *p = asn1_tagged_value(t, v);
        // a missing pointed value is left to the encoder, which refuses it
        return p ? check(k, asn1_tagged_ref(t), p) : 1;
    }
    case ASN1_BOOLEAN:
    case ASN1_NULL:
    case ASN1_REAL:
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID:
    case ASN1_ANY:
        return 1;
    default:
        return check_fail(k, "unsupported type (%d)", asn1_type_kind(t));
    }
}

int
asn1_check_constraints(const ASN1Type *type, const void *value, ASN1Error *error)
{
    Checker k;
    k.path.depth = 0;
    k.error = error;
    if (error) {
        error->line = 1;
        error->bit_pos = 0;
        error->path[0] = 0;
        error->message[0] = 0;
    }
    return check(&k, type, value);
}
