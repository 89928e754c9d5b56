// Value-notation text form: writer and reader, driven by the descriptors.
//
// The text is close to the ASN.1 value notation: { name value, ... } for
// SEQUENCEs, name: value for CHOICEs, 'xx'H and 'bb'B strings, dotted object
// identifiers.
#include "asn1_text_core.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// ---------------------------------------------------------------- shared helpers

int
asn1_oid_to_text(ASN1Buffer *b, const ASN1OctetString *oid, bool relative)
{
    if (!oid->len)
        return -1;
    uint64_t i = 0;
    bool first = true;
    while (i < oid->len) {
        uint64_t sub = 0;
        uint32_t groups = 0;
        for (;;) {
            if (i >= oid->len || ++groups > 9)
                return -1; // truncated, or beyond 63 bits
            uint8_t o = oid->buf[i++];
            sub = (sub << 7) | (o & 0x7F);
            if (!(o & 0x80))
                break;
        }
        if (first && !relative) {
            // X.690 8.19.4: arcs 0 and 1 have at most 40 children, arc 2 takes
            // every larger first subidentifier
            uint64_t a = sub < 80 ? sub / 40 : 2;
            asn1_buffer_printf(b, "%llu.%llu", (unsigned long long)a,
                               (unsigned long long)(sub - 40 * a));
        } else {
            asn1_buffer_printf(b, first ? "%llu" : ".%llu", (unsigned long long)sub);
        }
        first = false;
    }
    return 0;
}

int
asn1_contained_encode(ASN1OctetString *s, const ASN1Type *ct, const void *value, int mode,
                      char *msg, size_t msg_size)
{
    ASN1Error err;
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, ct, value, &err, mode == ASN1_CONTAINED_APER);
    if (n < 0) {
        snprintf(msg, msg_size, "cannot encode the contained value: %s%s%s", err.path,
                 err.path[0] ? ": " : "", err.message[0] ? err.message : "invalid value");
        return -1;
    }
    s->buf = out;
    s->len = (uint64_t)n;
    return 0;
}

// ---------------------------------------------------------------- writer

static void
gw_indent(ASN1TextWriter *w, int level)
{
    for (int i = 0; i < level; i++)
        asn1_buffer_append(&w->b, "  ", 2);
}

static const char *const hex_upper = "0123456789ABCDEF";

static void
gw_hex(ASN1TextWriter *w, const uint8_t *p, uint64_t nibbles)
{
    asn1_buffer_append(&w->b, "'", 1);
    for (uint64_t i = 0; i < nibbles; i++) {
        uint8_t o = p[i / 2];
        char c = hex_upper[(i & 1) ? (o & 15) : (o >> 4)];
        asn1_buffer_append(&w->b, &c, 1);
    }
    asn1_buffer_append(&w->b, "'H", 2);
}

// Braces on their own lines, one component or element per line.
static void
gw_open(ASN1TextWriter *w, int)
{
    asn1_buffer_puts(&w->b, "{\n");
}

static void
gw_item(ASN1TextWriter *w, bool first, int level)
{
    if (!first)
        asn1_buffer_puts(&w->b, ",\n");
    gw_indent(w, level + 1);
}

static void
gw_member(ASN1TextWriter *w, const char *name, bool first, int level)
{
    gw_item(w, first, level);
    asn1_buffer_puts(&w->b, name);
    asn1_buffer_append(&w->b, " ", 1);
}

static void
gw_close(ASN1TextWriter *w, bool any, int level)
{
    if (any)
        asn1_buffer_append(&w->b, "\n", 1);
    gw_indent(w, level);
    asn1_buffer_append(&w->b, "}", 1);
}

static void
gw_list_close(ASN1TextWriter *w, uint64_t count, int level)
{
    gw_close(w, count > 0, level);
}

static int
gw_choice_open(ASN1TextWriter *w, const char *name, int level)
{
    asn1_buffer_puts(&w->b, name);
    asn1_buffer_append(&w->b, ": ", 2);
    return level;
}

static void
gw_choice_close(ASN1TextWriter *, int)
{
}

static void
gw_enumerated(ASN1TextWriter *w, const char *name)
{
    asn1_buffer_puts(&w->b, name);
}

static void
gw_bit_string(ASN1TextWriter *w, const ASN1Type *, const ASN1BitString *s, int)
{
    if (!w->binary_bits && s->len % 4 == 0) {
        gw_hex(w, s->buf, s->len / 4);
        return;
    }
    asn1_buffer_append(&w->b, "'", 1);
    for (uint64_t i = 0; i < s->len; i++) {
        char c = (s->buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        asn1_buffer_append(&w->b, &c, 1);
    }
    asn1_buffer_append(&w->b, "'B", 2);
}

static void
gw_octets(ASN1TextWriter *w, const uint8_t *p, uint64_t len)
{
    gw_hex(w, p, 2 * len);
}

static void
gw_real(ASN1TextWriter *w, double d)
{
    if (d == 0) {
        asn1_buffer_puts(&w->b, signbit(d) ? "-0" : "0");
    } else if (isnan(d)) {
        asn1_buffer_puts(&w->b, "NOT-A-NUMBER");
    } else if (isinf(d)) {
        asn1_buffer_puts(&w->b, d > 0 ? "PLUS-INFINITY" : "MINUS-INFINITY");
    } else {
        asn1_text_write_real_exp(&w->b, d, true);
    }
}

static int
gw_chars(ASN1TextWriter *w, const ASN1Type *t, const ASN1OctetString *s)
{
    int64_t sk = t[1].v;
    uint32_t width = asn1_char_width(sk);
    asn1_buffer_append(&w->b, "\"", 1);
    for (uint64_t i = 0; i < s->len; i++) {
        const uint32_t c = asn1_char_at(s, width, i);
        if (c == '"') {
            asn1_buffer_append(&w->b, "\"\"", 2);
        } else if (sk == ASN1_UTF8_STRING) {
            uint8_t o = (uint8_t)c;
            asn1_buffer_append(&w->b, &o, 1);
        } else {
            if (c >= 0x80000000u)
                return -1;
            uint8_t u[8];
            asn1_buffer_append(&w->b, u, (size_t)asn1_utf8_encode(u, c));
        }
    }
    asn1_buffer_append(&w->b, "\"", 1);
    return 0;
}

static int
gw_oid(ASN1TextWriter *w, const ASN1OctetString *s, bool relative)
{
    return asn1_oid_to_text(&w->b, s, relative);
}

static const ASN1TextWriteForm gser_write_form = {
        .seq_open = gw_open,
        .seq_member = gw_member,
        .seq_close = gw_close,
        .list_open = gw_open,
        .list_item = gw_item,
        .list_close = gw_list_close,
        .choice_open = gw_choice_open,
        .choice_close = gw_choice_close,
        .true_text = "TRUE",
        .false_text = "FALSE",
        .null_text = "NULL",
        .enumerated = gw_enumerated,
        .bit_string = gw_bit_string,
        .octets = gw_octets,
        .real = gw_real,
        .chars = gw_chars,
        .oid = gw_oid,
};

int64_t
asn1_gser_encode(char **out, const ASN1Type *type, const void *value,
                 const ASN1GserOptions *options)
{
    static const ASN1GserOptions defaults = {};
    const ASN1GserOptions *o = options ? options : &defaults;
    ASN1TextWriter w = {};
    asn1_buffer_init(&w.b);
    w.form = &gser_write_form;
    w.hook = o->hook;
    w.opaque = o->opaque;
    w.binary_bits = o->binary_bits;
    int rc = asn1_text_write_value(&w, type, value, o->level);
    return asn1_text_encode_end(&w.b, rc, out);
}

int64_t
asn1_gser_encode_default(char **out, const ASN1Type *type, const void *value)
{
    return asn1_gser_encode(out, type, value, nullptr);
}

// ---------------------------------------------------------------- presence

int
asn1_check_presence(const ASN1Component *comps, uint32_t count, const uint8_t *seen, char *msg,
                    size_t msg_size)
{
    bool missing = false; // a mandatory extension addition was absent
    for (uint32_t i = 0; i < count; i++) {
        uint32_t fl = (uint32_t)comps[i].flags.v;
        uint32_t pres = asn1_comp_presence(&comps[i]);
        const char *name = static_cast<const char *>(comps[i].name.p);
        if (!(fl & ASN1_C_EXT)) {
            if (pres == ASN1_C_MANDATORY && !seen[i]) {
                snprintf(msg, msg_size, "component '%s' must be present", name);
                return -1;
            }
            continue;
        }
        if (!(fl & ASN1_C_GROUP_FIRST)) {
            if (seen[i] && missing) {
                snprintf(msg, msg_size,
                         "extension '%s' cannot be present because a previous mandatory "
                         "extension was absent",
                         name);
                return -1;
            }
            if (!seen[i] && pres == ASN1_C_MANDATORY)
                missing = true;
            continue;
        }
        uint32_t last = i;
        while (last + 1 < count && !((uint32_t)comps[last].flags.v & ASN1_C_GROUP_LAST))
            last++;
        bool given = false, has_mandatory = false;
        for (uint32_t k = i; k <= last; k++) {
            if (seen[k] && missing) {
                snprintf(msg, msg_size,
                         "extension '%s' cannot be present because a previous mandatory "
                         "extension was absent",
                         static_cast<const char *>(comps[k].name.p));
                return -1;
            }
            given = given || seen[k];
            has_mandatory = has_mandatory || asn1_comp_presence(&comps[k]) == ASN1_C_MANDATORY;
        }
        if (given) {
            for (uint32_t k = i; k <= last; k++) {
                if (!seen[k] && asn1_comp_presence(&comps[k]) == ASN1_C_MANDATORY) {
                    snprintf(msg, msg_size, "extension group component '%s' must be present",
                             static_cast<const char *>(comps[k].name.p));
                    return -1;
                }
            }
        } else if (has_mandatory) {
            missing = true;
        }
        i = last;
    }
    return 0;
}

// ---------------------------------------------------------------- reader

namespace
{

enum GserTok {
    G_EOF,
    G_CHAR,   // one of ( ) , . : ; { } -
    G_INT,    // decimal digits
    G_REAL,   // digits with a fraction or an exponent
    G_STRING, // quoted string: code points in cps
    G_BSTRING,
    G_HSTRING, // digits in digits
    G_IDENT,
    G_TRUE,
    G_FALSE,
    G_NULL,
};

// The reader of the core with the token buffers of this form. The reader
// is a local of one decode, never linked nor laid out by offset.
struct GserReader : ASN1TextReader {
    uint32_t *cps; // code points of a quoted string
    uint64_t ncps, cps_cap;
    char *digits; // digits of a 'b'B or 'h'H string
    uint64_t ndigits, digits_cap;
};

} // namespace


static bool
is_letter(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool
is_digit(int c)
{
    return c >= '0' && c <= '9';
}

static int
gr_push_cp(GserReader *r, uint32_t c)
{
    if (r->ncps == r->cps_cap) {
        uint64_t cap = r->cps_cap ? r->cps_cap * 2 : 64;
        uint32_t *n = static_cast<uint32_t *>(asn1_realloc(r->cps, (size_t)cap * 4));
        if (!n)
            return asn1_text_fail(r, "not enough memory");
        r->cps = n;
        r->cps_cap = cap;
    }
    r->cps[r->ncps++] = c;
    return 0;
}

static int
gr_push_digit(GserReader *r, char c)
{
    if (r->ndigits == r->digits_cap) {
        uint64_t cap = r->digits_cap ? r->digits_cap * 2 : 64;
        char *n = static_cast<char *>(asn1_realloc(r->digits, (size_t)cap));
        if (!n)
            return asn1_text_fail(r, "not enough memory");
        r->digits = n;
        r->digits_cap = cap;
    }
    r->digits[r->ndigits++] = c;
    return 0;
}

// White space and comments.
static int
gr_skip(GserReader *r)
{
    for (;;) {
        if (r->p >= r->end)
            return 0;
        char c = *r->p;
        if (c == '\n') {
            r->line++;
            r->p++;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            r->p++;
        } else if (c == '-' && r->p + 1 < r->end && r->p[1] == '-') {
            while (r->p < r->end && *r->p != '\n')
                r->p++;
        } else if (c == '/' && r->p + 1 < r->end && r->p[1] == '*') {
            r->p += 2;
            for (;;) {
                if (r->p + 1 >= r->end) {
                    r->p = r->end;
                    return asn1_text_fail(r, "expecting end of multi-line comment");
                }
                if (r->p[0] == '*' && r->p[1] == '/') {
                    r->p += 2;
                    break;
                }
                if (*r->p == '\n')
                    r->line++;
                r->p++;
            }
        } else {
            return 0;
        }
    }
}

static int
gr_quoted(GserReader *r)
{
    r->ncps = 0;
    r->p++;
    for (;;) {
        if (r->p >= r->end)
            return asn1_text_fail(r, "unterminated string");
        const uint8_t *q = reinterpret_cast<const uint8_t *>(r->p);
        if (*q == '"') {
            if (r->p + 1 < r->end && r->p[1] == '"') {
                r->p += 2;
                if (gr_push_cp(r, '"'))
                    return -1;
                continue;
            }
            r->p++;
            return 0;
        }
        if (*q == '\n')
            r->line++;
        const uint8_t *next;
        int32_t c = asn1_utf8_decode(q, (size_t)(r->end - r->p), &next);
        if (c < 0)
            return asn1_text_fail(r, "invalid UTF-8 code");
        r->p = reinterpret_cast<const char *>(next);
        if (gr_push_cp(r, (uint32_t)c))
            return -1;
    }
}

static int
gr_bhstring(GserReader *r)
{
    r->ndigits = 0;
    r->p++;
    for (;;) {
        if (r->p >= r->end || *r->p == '\n')
            return asn1_text_fail(r, "unexpected end of binary or hexadecimal string");
        char c = *r->p++;
        if (c == '\'')
            break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v')
            continue;
        if (gr_push_digit(r, c))
            return -1;
    }
    char kind = r->p < r->end ? *r->p : 0;
    if (kind != 'B' && kind != 'H')
        return asn1_text_fail(r, "expecting 'B' or 'H'");
    r->p++;
    for (uint64_t i = 0; i < r->ndigits; i++) {
        char c = r->digits[i];
        if (kind == 'B' && c != '0' && c != '1')
            return asn1_text_fail(r, "expecting binary digits");
        if (kind == 'H' && !is_digit(c) && !(c >= 'A' && c <= 'F'))
            return asn1_text_fail(r, "expecting hexadecimal digits");
    }
    r->tok = kind == 'B' ? G_BSTRING : G_HSTRING;
    return 0;
}

// Reads the next token; with int_only a number stops after its digits (the
// arcs of an object identifier).
static int
gr_next(GserReader *r, bool int_only = false)
{
    if (gr_skip(r))
        return -1;
    if (r->p >= r->end) {
        r->tok = G_EOF;
        return 0;
    }
    char c = *r->p;
    if (is_letter(c)) {
        const char *s = r->p;
        while (r->p < r->end && (is_letter(*r->p) || is_digit(*r->p) ||
                                 (*r->p == '-' && !(r->p + 1 < r->end && r->p[1] == '-'))))
            r->p++;
        size_t n = (size_t)(r->p - s);
        if (n > 255)
            return asn1_text_fail(r, "identifier too long");
        memcpy(r->ident, s, n);
        r->ident[n] = 0;
        r->tok = !strcmp(r->ident, "TRUE")    ? G_TRUE
                 : !strcmp(r->ident, "FALSE") ? G_FALSE
                 : !strcmp(r->ident, "NULL")  ? G_NULL
                                              : G_IDENT;
        return 0;
    }
    if (is_digit(c)) {
        r->ts = r->p;
        r->tok = G_INT;
        while (r->p < r->end && is_digit(*r->p))
            r->p++;
        if (!int_only) {
            if (r->p + 1 < r->end && *r->p == '.' && is_digit(r->p[1])) {
                r->tok = G_REAL;
                r->p++;
                while (r->p < r->end && is_digit(*r->p))
                    r->p++;
            }
            if (r->p < r->end && (*r->p == 'E' || *r->p == 'e')) {
                const char *q = r->p + 1;
                if (q < r->end && (*q == '+' || *q == '-'))
                    q++;
                if (q < r->end && is_digit(*q)) {
                    r->tok = G_REAL;
                    r->p = q;
                    while (r->p < r->end && is_digit(*r->p))
                        r->p++;
                }
            }
        }
        r->te = r->p;
        return 0;
    }
    if (c == '"') {
        r->tok = G_STRING;
        return gr_quoted(r);
    }
    if (c == '\'')
        return gr_bhstring(r);
    if (strchr("(),.:;{}-", c)) {
        r->p++;
        r->tok = G_CHAR;
        r->ch = c;
        return 0;
    }
    return asn1_text_fail(r, "unexpected character '%c'", c);
}

static bool
gr_is(const GserReader *r, char c)
{
    return r->tok == G_CHAR && r->ch == c;
}

static int
gr_expect(GserReader *r, int tok, char c = 0)
{
    if (gr_next(r))
        return -1;
    if (r->tok == tok && (tok != G_CHAR || r->ch == c))
        return 0;
    switch (tok) {
    case G_CHAR:
        return asn1_text_fail(r, "expecting '%c'", c);
    case G_TRUE:
        return asn1_text_fail(r, "expecting '%s'", "TRUE");
    case G_FALSE:
        return asn1_text_fail(r, "expecting '%s'", "FALSE");
    case G_NULL:
        return asn1_text_fail(r, "expecting '%s'", "NULL");
    case G_EOF:
        return asn1_text_fail(r, "expecting '%s'", "EOF");
    default:
        return asn1_text_fail(r, "expecting '[unknown token %d]'", tok);
    }
}

// Bits of a binary or hexadecimal string token into a new buffer.
static int
gr_bits(GserReader *r, uint8_t **buf, uint64_t *nbits)
{
    uint64_t per = r->tok == G_BSTRING ? 1 : 4;
    uint64_t n = r->ndigits * per;
    uint8_t *b = static_cast<uint8_t *>(asn1_mallocz((size_t)((n + 7) / 8 + 1)));
    if (!b)
        return asn1_text_fail(r, "not enough memory");
    for (uint64_t i = 0; i < r->ndigits; i++) {
        char c = r->digits[i];
        uint32_t d = is_digit(c) ? (uint32_t)(c - '0') : (uint32_t)(c - 'A' + 10);
        for (uint64_t k = 0; k < per; k++) {
            uint64_t bit = i * per + k;
            if ((d >> (per - 1 - k)) & 1)
                b[bit / 8] |= (uint8_t)(0x80 >> (bit % 8));
        }
    }
    *buf = b;
    *nbits = n;
    return 0;
}

// Octets of a binary or hexadecimal string token (a whole number of octets).
static int
gr_octets(GserReader *r, ASN1OctetString *s)
{
    uint64_t per = r->tok == G_BSTRING ? 1 : 4;
    if ((r->ndigits * per) % 8)
        return asn1_text_fail(r, "number of bits must be multiple of 8");
    uint64_t nbits;
    if (gr_bits(r, &s->buf, &nbits))
        return -1;
    s->len = nbits / 8;
    return 0;
}

static int
gr_seq(GserReader *r, const ASN1Type *t, void *v)
{
    if (gr_expect(r, G_CHAR, '{'))
        return -1;
    ASN1TextSeq q;
    if (asn1_text_seq_open(r, &q, t, v))
        return -1;
    int rc = 0;
    ASN1TextState st = asn1_text_save(r);
    if (gr_next(r)) {
        rc = -1;
    } else if (!gr_is(r, '}')) {
        asn1_text_restore(r, st);
        for (;;) {
            if (gr_next(r)) {
                rc = -1;
                break;
            }
            if (r->tok != G_IDENT) {
                rc = asn1_text_fail(r, "expecting sequence/set component name");
                break;
            }
            int64_t i = asn1_text_seq_find(r, &q, r->ident, strlen(r->ident));
            if (i < 0 || asn1_text_seq_read(r, &q, (uint32_t)i) || gr_next(r)) {
                rc = -1;
                break;
            }
            if (gr_is(r, '}'))
                break;
            if (!gr_is(r, ',')) {
                rc = asn1_text_fail(r, "expecting ',' or '}'");
                break;
            }
        }
    }
    return asn1_text_seq_close(r, &q, rc);
}

static int
gr_seq_of(GserReader *r, const ASN1Type *t, void *v)
{
    ASN1SeqOf *s = static_cast<ASN1SeqOf *>(v);
    if (gr_expect(r, G_CHAR, '{'))
        return -1;
    ASN1TextState st = asn1_text_save(r);
    if (gr_next(r))
        return -1;
    if (!gr_is(r, '}')) {
        asn1_text_restore(r, st);
        for (;;) {
            if (asn1_text_seq_of_element(r, t, s) || gr_next(r))
                return -1;
            if (gr_is(r, '}'))
                break;
            if (!gr_is(r, ','))
                return asn1_text_fail(r, "expecting ',' or '}'");
        }
    }
    asn1_text_seq_of_trim(t, s);
    return 0;
}

static int
gr_choice(GserReader *r, const ASN1Type *t, void *v)
{
    if (gr_next(r))
        return -1;
    if (r->tok != G_IDENT)
        return asn1_text_fail(r, "expecting choice identifier");
    int64_t i = asn1_text_choice_find(r, t, r->ident, strlen(r->ident));
    if (i < 0 || gr_expect(r, G_CHAR, ':'))
        return -1;
    return asn1_text_choice_value(r, t, v, (uint32_t)i);
}

// Magnitude of the integer token, saturated above 2^40.
static uint64_t
gr_small_magnitude(const GserReader *r)
{
    uint64_t x = 0;
    for (const char *q = r->ts; q < r->te; q++) {
        x = x * 10 + (uint64_t)(*q - '0');
        if (x > (1ull << 40))
            return 1ull << 40;
    }
    return x;
}

static int
gr_integer(GserReader *r, const ASN1Type *t, void *v)
{
    if (gr_next(r))
        return -1;
    bool neg = false;
    if (gr_is(r, '-')) {
        neg = true;
        if (gr_next(r))
            return -1;
    }
    if (r->tok != G_INT)
        return asn1_text_fail(r, "expecting integer value");
    if (asn1_type_flags(t) & ASN1_F_BIG) {
        ASN1BigInt *x = static_cast<ASN1BigInt *>(v);
        if (asn1_text_bigint(r, x))
            return -1;
        if (neg && x->count)
            x->sign = 1;
        return 0;
    }
    uint64_t m = gr_small_magnitude(r);
    int64_t x = neg ? -(int64_t)m : (int64_t)m;
    if (asn1_int_is_signed(t) ? (x < INT32_MIN || x > INT32_MAX) : (x < 0 || x > UINT32_MAX))
        return asn1_text_fail(r, "integer too large");
    asn1_wr32(v, (uint32_t)x);
    return 0;
}

static int
gr_real(GserReader *r, const ASN1Type *, void *v)
{
    if (gr_next(r))
        return -1;
    double d;
    if (r->tok == G_IDENT && !strcmp(r->ident, "PLUS-INFINITY")) {
        d = INFINITY;
    } else if (r->tok == G_IDENT && !strcmp(r->ident, "MINUS-INFINITY")) {
        d = -INFINITY;
    } else if (r->tok == G_IDENT && !strcmp(r->ident, "NOT-A-NUMBER")) {
        d = NAN;
    } else {
        bool neg = false;
        if (gr_is(r, '-')) {
            neg = true;
            if (gr_next(r))
                return -1;
        }
        if (r->tok != G_INT && r->tok != G_REAL)
            return asn1_text_fail(r, "expecting real number");
        if (asn1_text_real(r, &d))
            return -1;
        if (neg)
            d = -d;
    }
    memcpy(v, &d, 8);
    return 0;
}

static int
gr_enum(GserReader *r, const ASN1Type *t, void *v)
{
    if (gr_next(r))
        return -1;
    if (r->tok != G_IDENT)
        return asn1_text_fail(r, "expecting enumerated identifier");
    int64_t i = asn1_text_enum_find(t, r->ident, strlen(r->ident));
    if (i < 0)
        return asn1_text_fail(r, "enumerated '%s' not found", r->ident);
    asn1_wr32(v, (uint32_t)i);
    return 0;
}

static int
gr_octet_string(GserReader *r, const ASN1Type *t, void *v)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    ASN1TextState st = asn1_text_save(r);
    if (gr_next(r))
        return -1;
    if (r->tok == G_BSTRING || r->tok == G_HSTRING)
        return gr_octets(r, s);
    if (r->tok == G_STRING) {
        s->buf = static_cast<uint8_t *>(asn1_malloc((size_t)r->ncps + 1));
        if (!s->buf)
            return asn1_text_fail(r, "not enough memory");
        for (uint64_t i = 0; i < r->ncps; i++)
            s->buf[i] = (uint8_t)r->cps[i];
        s->len = r->ncps;
        return 0;
    }
    const ASN1Type *ct = asn1_get_contained_type(t);
    if (r->mode != ASN1_CONTAINED_OCTETS && ct) {
        asn1_text_restore(r, st);
        return asn1_text_contained(r, ct, s);
    }
    return asn1_text_fail(r, "expecting octet string value");
}

static int
gr_chars(GserReader *r, const ASN1Type *t, void *v)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    if (gr_next(r))
        return -1;
    if (r->tok != G_STRING)
        return asn1_text_fail(r, "expecting character string");
    int64_t sk = t[1].v;
    uint32_t width = asn1_char_width(sk);
    uint64_t bytes = sk == ASN1_UTF8_STRING ? r->ncps * 4 : r->ncps * width;
    s->buf = static_cast<uint8_t *>(asn1_malloc((size_t)bytes + 1));
    if (!s->buf)
        return asn1_text_fail(r, "not enough memory");
    uint64_t len = 0;
    for (uint64_t i = 0; i < r->ncps; i++) {
        uint32_t c = r->cps[i];
        if (sk == ASN1_UTF8_STRING) {
            len += (uint64_t)asn1_utf8_encode(s->buf + len, c);
        } else if (width == 1) {
            s->buf[len++] = (uint8_t)c;
        } else if (width == 2) {
            uint16_t h = (uint16_t)c;
            memcpy(s->buf + 2 * len++, &h, 2);
        } else {
            memcpy(s->buf + 4 * len++, &c, 4);
        }
    }
    s->len = len;
    return 0;
}

static int
gr_oid(GserReader *r, const ASN1Type *t, void *v)
{
    bool relative = asn1_type_kind(t) == ASN1_RELATIVE_OID;
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    ASN1Buffer b;
    asn1_buffer_init(&b);
    int rc = 0;
    uint32_t arc = 0;
    uint64_t first = 0;
    for (;;) {
        if (gr_next(r, true)) {
            rc = -1;
            break;
        }
        if (r->tok != G_INT) {
            rc = asn1_text_fail(r, "object identifier: expecting positive integer");
            break;
        }
        uint64_t x = gr_small_magnitude(r);
        // X.690 8.19.4: the first two arcs make one subidentifier; arc 2 may
        // have any number of children
        bool too_large = x > 0x7FFFFFFF || (!relative && arc == 0 && x > 2) ||
                         (!relative && arc == 1 && first < 2 && x > 39);
        if (too_large) {
            rc = asn1_text_fail(r, "object identifier: integer too large");
            break;
        }
        uint64_t sub = x;
        bool emit = true;
        if (!relative && arc == 0) {
            first = x;
            emit = false;
        } else if (!relative && arc == 1) {
            sub = first * 40 + x;
        }
        if (emit) {
            uint8_t tmp[10];
            int k = 0;
            do {
                tmp[k++] = (uint8_t)(sub & 0x7F);
                sub >>= 7;
            } while (sub);
            while (k > 1) {
                uint8_t o = tmp[--k] | 0x80;
                asn1_buffer_append(&b, &o, 1);
            }
            asn1_buffer_append(&b, tmp, 1);
        }
        arc++;
        ASN1TextState st = asn1_text_save(r);
        if (gr_next(r, true)) {
            rc = -1;
            break;
        }
        if (!gr_is(r, '.')) {
            asn1_text_restore(r, st);
            if (!relative && arc < 2)
                rc = asn1_text_fail(r, "expecting '.'");
            break;
        }
    }
    if (!rc && b.error)
        rc = asn1_text_fail(r, "not enough memory");
    if (rc) {
        asn1_free(b.data);
        return -1;
    }
    s->buf = b.data;
    s->len = b.len;
    return 0;
}

static int
gr_any(GserReader *r, const ASN1Type *t, void *v)
{
    ASN1OpenType *o = static_cast<ASN1OpenType *>(v);
    const ASN1Type *ot = asn1_get_open_type(r->chain, t);
    if (ot) {
        o->value = asn1_new_value(ot);
        if (!o->value)
            return asn1_text_fail(r, "not enough memory");
        o->type = ot;
        o->len = 0;
        return asn1_text_value(r, ot, o->value);
    }
    if (gr_next(r))
        return -1;
    if (r->tok != G_HSTRING)
        return asn1_text_fail(r, "any: expecting hex string");
    ASN1OctetString s = {};
    if (gr_octets(r, &s))
        return -1;
    o->type = nullptr;
    o->value = s.buf;
    o->len = s.len;
    return 0;
}

static int
gr_boolean(GserReader *r, const ASN1Type *, void *v)
{
    if (gr_next(r))
        return -1;
    if (r->tok != G_TRUE && r->tok != G_FALSE)
        return asn1_text_fail(r, "expecting boolean value");
    asn1_wr32(v, r->tok == G_TRUE);
    return 0;
}

static int
gr_null(GserReader *r, const ASN1Type *, void *)
{
    return gr_expect(r, G_NULL);
}

static int
gr_bit_string(GserReader *r, const ASN1Type *, void *v)
{
    if (gr_next(r))
        return -1;
    if (r->tok != G_BSTRING && r->tok != G_HSTRING)
        return asn1_text_fail(r, "expecting bit string value");
    ASN1BitString *s = static_cast<ASN1BitString *>(v);
    return gr_bits(r, &s->buf, &s->len);
}

static const ASN1TextForm gser_form = {
        .seq = asn1_text_fn<GserReader, gr_seq>,
        .seq_of = asn1_text_fn<GserReader, gr_seq_of>,
        .choice = asn1_text_fn<GserReader, gr_choice>,
        .integer = asn1_text_fn<GserReader, gr_integer>,
        .boolean = asn1_text_fn<GserReader, gr_boolean>,
        .null = asn1_text_fn<GserReader, gr_null>,
        .enumerated = asn1_text_fn<GserReader, gr_enum>,
        .bit_string = asn1_text_fn<GserReader, gr_bit_string>,
        .octet_string = asn1_text_fn<GserReader, gr_octet_string>,
        .real = asn1_text_fn<GserReader, gr_real>,
        .chars = asn1_text_fn<GserReader, gr_chars>,
        .oid = asn1_text_fn<GserReader, gr_oid>,
        .any = asn1_text_fn<GserReader, gr_any>,
};

// The value, then only white space and comments.
static int
gr_top(ASN1TextReader *base, const ASN1Type *t, void *v)
{
    GserReader *r = static_cast<GserReader *>(base);
    if (asn1_text_value(r, t, v))
        return -1;
    return gr_expect(r, G_EOF);
}

int64_t
asn1_gser_decode_contained(void **out, const ASN1Type *type, const char *text, size_t len,
                           ASN1Error *error, int mode)
{
    ASN1Error local;
    GserReader r = {};
    asn1_text_reader_start(&r, text, len, error, &local, mode, &gser_form);
    *out = nullptr;
    void *v;
    int rc = asn1_text_read_top(&r, type, &v, gr_top);
    asn1_free(r.cps);
    asn1_free(r.digits);
    return asn1_text_decode_end(out, type, v, rc, len);
}

int64_t
asn1_gser_decode(void **out, const ASN1Type *type, const char *text, size_t len, ASN1Error *error)
{
    return asn1_gser_decode_contained(out, type, text, len, error, ASN1_CONTAINED_OCTETS);
}
