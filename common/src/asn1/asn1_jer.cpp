// JSON form of ASN.1 values, in the manner of the JSON encoding rules
// (ITU-T X.697): writer and reader, driven by the descriptors.
#include "asn1_text_core.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

// ---------------------------------------------------------------- writer

static const char *const hex_lower = "0123456789abcdef";

// An indent of zero or less gives compact output with no line breaks. Otherwise the new line gets
// level * indent spaces, so level 2 with indent 2 gives four.
static void
jw_newline(ASN1TextWriter *w, int level)
{
    if (w->indent <= 0)
        return;
    asn1_buffer_append(&w->b, "\n", 1);
    for (int i = 0; i < level * w->indent; i++)
        asn1_buffer_append(&w->b, " ", 1);
}

// The name goes out as it stands, without escaping, which suits ASN.1 identifiers made of letters,
// digits and hyphens. The space after the colon appears only in indented output.
static void
jw_name(ASN1TextWriter *w, const char *name)
{
    asn1_buffer_append(&w->b, "\"", 1);
    asn1_buffer_puts(&w->b, name);
    asn1_buffer_puts(&w->b, w->indent > 0 ? "\": " : "\":");
}

// Writes 2 * n lowercase digits, high nibble first, so 0xAB becomes ab; n = 0 gives an empty JSON
// string. It serves octet strings, bit strings and the string kinds that jw_chars doesn't write as
// text.
static void
jw_hex(ASN1TextWriter *w, const uint8_t *p, uint64_t n)
{
    asn1_buffer_append(&w->b, "\"", 1);
    for (uint64_t i = 0; i < n; i++) {
        char two[2] = {hex_lower[p[i] >> 4], hex_lower[p[i] & 15]};
        asn1_buffer_append(&w->b, two, 2);
    }
    asn1_buffer_append(&w->b, "\"", 1);
}

// Objects and arrays: members after a newline one level in when indenting.
static void
jw_seq_open(ASN1TextWriter *w, int)
{
    asn1_buffer_append(&w->b, "{", 1);
}

// The comma is written before each item but the first, so no caller has to know which item is the
// last. Arrays use this directly and objects through jw_member.
static void
jw_item(ASN1TextWriter *w, bool first, int level)
{
    if (!first)
        asn1_buffer_append(&w->b, ",", 1);
    jw_newline(w, level + 1);
}

static void
jw_member(ASN1TextWriter *w, const char *name, bool first, int level)
{
    jw_item(w, first, level);
    jw_name(w, name);
}

// With no members written the brace follows the opening one directly, giving {} even in indented
// output. Otherwise it goes on its own line at the object's own level, one less than its members.
static void
jw_seq_close(ASN1TextWriter *w, bool any, int level)
{
    if (any)
        jw_newline(w, level);
    asn1_buffer_append(&w->b, "}", 1);
}

static void
jw_list_open(ASN1TextWriter *w, int)
{
    asn1_buffer_append(&w->b, "[", 1);
}

// As for objects, an empty list stays [] on one line.
static void
jw_list_close(ASN1TextWriter *w, uint64_t count, int level)
{
    if (count)
        jw_newline(w, level);
    asn1_buffer_append(&w->b, "]", 1);
}

// A CHOICE is an object of one member named after the alternative.
static int
jw_choice_open(ASN1TextWriter *w, const char *name, int level)
{
    asn1_buffer_append(&w->b, "{", 1);
    jw_newline(w, level + 1);
    jw_name(w, name);
    return level + 1;
}

static void
jw_choice_close(ASN1TextWriter *w, int level)
{
    jw_newline(w, level);
    asn1_buffer_append(&w->b, "}", 1);
}

static void
jw_enumerated(ASN1TextWriter *w, const char *name)
{
    asn1_buffer_append(&w->b, "\"", 1);
    asn1_buffer_puts(&w->b, name);
    asn1_buffer_append(&w->b, "\"", 1);
}

// True when the size has an upper bound, isn't extensible, and the words at 1 (lower bound) and 2
// (upper bound) are equal, as for SIZE(8). The writer and jr_bit_string both use this test to
// choose between the bare string and the object form, so a change here alters both sides together.
static bool
bits_fixed(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    return (f & ASN1_F_UB) && !(f & ASN1_F_EXT) && t[1].v == t[2].v;
}

// A fixed-size BIT STRING as its hexadecimal octets; any other with its length.
static void
jw_bit_string(ASN1TextWriter *w, const ASN1Type *t, const ASN1BitString *s, int level)
{
    if (bits_fixed(t)) {
        // Rounds up to whole octets: 12 bits take (12 + 7) / 8 = 2.
        jw_hex(w, s->buf, (s->len + 7) / 8);
        return;
    }
    asn1_buffer_append(&w->b, "{", 1);
    jw_newline(w, level + 1);
    jw_name(w, "length");
    asn1_buffer_printf(&w->b, "%llu,", (unsigned long long)s->len);
    jw_newline(w, level + 1);
    jw_name(w, "value");
    jw_hex(w, s->buf, (s->len + 7) / 8);
    jw_newline(w, level);
    asn1_buffer_append(&w->b, "}", 1);
}

// JSON numbers can't express infinities or NaN, so these go out as strings, and jr_real matches
// the same spellings exactly.
static void
jw_real(ASN1TextWriter *w, double d)
{
    // Negative zero also compares equal to 0, so only signbit tells it apart; it is written as a
    // string to keep its sign.
    if (d == 0) {
        asn1_buffer_puts(&w->b, signbit(d) ? "\"-0\"" : "0");
    } else if (isnan(d)) {
        asn1_buffer_puts(&w->b, "\"NaN\"");
    } else if (isinf(d)) {
        asn1_buffer_puts(&w->b, d > 0 ? "\"INF\"" : "\"-INF\"");
    } else {
        asn1_text_write_real_exp(&w->b, d, false);
    }
}

// Returns -1 only for a character above 0x10FFFF, which UTF-8 can't carry and only a four-byte
// kind can hold. The opening quote and earlier characters are then already in the buffer, so the
// caller must act on the result.
static int
jw_chars(ASN1TextWriter *w, const ASN1Type *t, const ASN1OctetString *s)
{
    int64_t sk = t[1].v;
    // Relies on the numeric order of the string kinds: those after ASN1_UTF8_STRING are written as
    // hex octets. jr_chars makes the same comparison, and the two must stay in step.
    if (sk > ASN1_UTF8_STRING) {
        jw_hex(w, s->buf, s->len);
        return 0;
    }
    uint32_t width = asn1_char_width(sk);
    asn1_buffer_append(&w->b, "\"", 1);
    for (uint64_t i = 0; i < s->len; i++) {
        const uint32_t c = asn1_char_at(s, width, i);
        const char *esc = nullptr;
        switch (c) {
        case '"':
            esc = "\\\"";
            break;
        case '\\':
            esc = "\\\\";
            break;
        case 8:
            esc = "\\b";
            break;
        case 9:
            esc = "\\t";
            break;
        case 10:
            esc = "\\n";
            break;
        case 12:
            esc = "\\f";
            break;
        case 13:
            esc = "\\r";
            break;
        default:
            break;
        }
        if (esc) {
            asn1_buffer_puts(&w->b, esc);
        } else if (c < 0x20) {
            asn1_buffer_printf(&w->b, "\\u%04x", c);
        } else if (c < 0x80 || sk == ASN1_UTF8_STRING) {
            // A UTF8String is walked octet by octet, and its octets from 0x80 up are already parts
            // of encoded characters, so they are copied as they are. Encoding them again would
            // turn C3 A9 into four octets.
            uint8_t o = (uint8_t)c;
            asn1_buffer_append(&w->b, &o, 1);
        } else {
            if (c > 0x10FFFF)
                return -1;
            uint8_t u[4];
            // In the other kinds each element is a whole character and is converted here: a
            // BMPString element 0x00E9 becomes C3 A9.
            asn1_buffer_append(&w->b, u, (size_t)asn1_utf8_encode(u, c));
        }
    }
    asn1_buffer_append(&w->b, "\"", 1);
    return 0;
}

// If the conversion fails the buffer is left with an unclosed quote, so a nonzero result means the
// text so far is unusable.
static int
jw_oid(ASN1TextWriter *w, const ASN1OctetString *s, bool relative)
{
    asn1_buffer_append(&w->b, "\"", 1);
    if (asn1_oid_to_text(&w->b, s, relative))
        return -1;
    asn1_buffer_append(&w->b, "\"", 1);
    return 0;
}

// The JSON callbacks for the shared writer, asn1_text_write_value, which walks the descriptor and
// value and calls these for punctuation and leaf values.
static const ASN1TextWriteForm jer_write_form = {
        .seq_open = jw_seq_open,
        .seq_member = jw_member,
        .seq_close = jw_seq_close,
        .list_open = jw_list_open,
        .list_item = jw_item,
        .list_close = jw_list_close,
        .choice_open = jw_choice_open,
        .choice_close = jw_choice_close,
        .true_text = "true",
        .false_text = "false",
        .null_text = "null",
        .enumerated = jw_enumerated,
        .bit_string = jw_bit_string,
        .octets = jw_hex,
        .real = jw_real,
        .chars = jw_chars,
        .oid = jw_oid,
};

// Null options mean the zeroed defaults: compact output, level 0 and no hook. A nonzero o->level
// starts the indentation deeper, for text that will be placed inside other indented text. The
// result code and buffer both go to asn1_text_encode_end, which settles the return value and *out.
int64_t
asn1_jer_encode(char **out, const ASN1Type *type, const void *value, const ASN1JerOptions *options)
{
    static const ASN1JerOptions defaults = {};
    const ASN1JerOptions *o = options ? options : &defaults;
    ASN1TextWriter w = {};
    asn1_buffer_init(&w.b);
    w.form = &jer_write_form;
    w.hook = o->hook;
    w.opaque = o->opaque;
    w.indent = o->indent;
    int rc = asn1_text_write_value(&w, type, value, o->level);
    return asn1_text_encode_end(&w.b, rc, out);
}

int64_t
asn1_jer_encode_default(char **out, const ASN1Type *type, const void *value)
{
    ASN1JerOptions o = {};
    o.indent = 2;
    return asn1_jer_encode(out, type, value, &o);
}

// ---------------------------------------------------------------- reader

namespace
{

// Each token kind has its own field in the reader: ch for J_CHAR, str and slen for J_STRING,
// ts..te for numbers and ident for J_IDENT. The other fields keep what earlier tokens left there,
// so tok must be tested before any of them is used.
enum JerTok {
    J_EOF,
    J_CHAR,   // any other character
    J_STRING, // bytes (UTF-8) in str, NUL-terminated
    J_INT,    // text in ts..te
    J_REAL,
    J_IDENT, // true, false, null and other words
};

// The reader of the core with the string buffer of this form. The reader is
// a local of one decode, never linked nor laid out by offset.
struct JerReader : ASN1TextReader {
    uint8_t *str; // bytes (UTF-8) of the current string token, NUL-terminated
    // slen leaves out the terminating NUL, while scap counts it. Both start at zero with a null
    // str, and jr_put allocates on first use.
    uint64_t slen, scap;
};

} // namespace

static bool
jdigit(int c)
{
    return c >= '0' && c <= '9';
}

// Takes both letter cases, although the writer emits lowercase only; anything else gives -1.
static int
hexval(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Appends n octets to the token buffer and keeps it NUL-terminated. Capacity starts at 64 and
// doubles: with 63 octets stored, one more needs 63 + 1 + 1 = 65, so the buffer grows to 128.
// Growth may move the buffer, so a pointer taken from r->str must not be kept across the reading
// of another token.
static int
jr_put(JerReader *r, const uint8_t *b, size_t n)
{
    if (r->slen + n + 1 > r->scap) {
        uint64_t cap = r->scap ? r->scap * 2 : 64;
        while (cap < r->slen + n + 1)
            cap *= 2;
        uint8_t *q = static_cast<uint8_t *>(asn1_realloc(r->str, (size_t)cap));
        if (!q)
            return asn1_text_fail(r, "not enough memory");
        // Stored only after success, so on failure r->str still owns the old block and the decoder
        // can free it.
        r->str = q;
        r->scap = cap;
    }
    if (n)
        memcpy(r->str + r->slen, b, n);
    r->slen += n;
    r->str[r->slen] = 0;
    return 0;
}

// Four hex digits after a backslash and u.
static int
jr_u4(JerReader *r, uint32_t *out)
{
    // The reader moves on only once all four digits have proved valid.
    if (r->end - r->p < 4)
        return asn1_text_fail(r, "invalid escape code");
    uint32_t x = 0;
    for (int i = 0; i < 4; i++) {
        int d = hexval(r->p[i]);
        if (d < 0)
            return asn1_text_fail(r, "invalid escape code");
        x = x * 16 + (uint32_t)d;
    }
    r->p += 4;
    *out = x;
    return 0;
}

// Entered with r->p on the opening quote; on success r->p is just past the closing one. The
// contents land in r->str with escapes resolved and in UTF-8, replacing the previous string token.
static int
jr_string(JerReader *r)
{
    r->slen = 0;
    // Appending nothing still allocates the buffer and writes the NUL, so an empty string token
    // has a valid r->str with slen 0.
    if (jr_put(r, nullptr, 0))
        return -1;
    r->p++;
    for (;;) {
        if (r->p >= r->end)
            return asn1_text_fail(r, "unterminated string");
        uint8_t c = (uint8_t)*r->p;
        if (c == '"') {
            r->p++;
            return 0;
        }
        if (c == '\\') {
            if (r->p + 1 >= r->end)
                return asn1_text_fail(r, "unterminated string");
            char e = r->p[1];
            r->p += 2;
            uint8_t o;
            switch (e) {
            case '"':
            case '\\':
                o = (uint8_t)e;
                break;
            case 'b':
                o = 8;
                break;
            case 'f':
                o = 12;
                break;
            case 'n':
                o = 10;
                break;
            case 'r':
                o = 13;
                break;
            case 't':
                o = 9;
                break;
            case 'u': {
                uint32_t cp;
                if (jr_u4(r, &cp))
                    return -1;
                // Characters above 0xFFFF come as two escapes, a high surrogate and then a low
                // one. The second escape is consumed only if a backslash and u really follow.
                if (cp >= 0xD800 && cp <= 0xDBFF && r->end - r->p >= 2 && r->p[0] == '\\' &&
                    r->p[1] == 'u') {
                    r->p += 2;
                    uint32_t lo;
                    if (jr_u4(r, &lo))
                        return -1;
                    if (lo < 0xDC00 || lo > 0xDFFF)
                        return asn1_text_fail(r, "invalid surrogate pair");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                uint8_t u[4];
                if (jr_put(r, u, (size_t)asn1_utf8_encode(u, cp)))
                    return -1;
                continue;
            }
            default:
                return asn1_text_fail(r, "invalid escape code");
            }
            if (jr_put(r, &o, 1))
                return -1;
            continue;
        }
        // Raw multi-octet characters are decoded only to check them and find where they end; the
        // original octets are then copied unchanged. This is why jr_chars can decode a token
        // copied from raw text again.
        if (c >= 0x80) {
            const uint8_t *q = reinterpret_cast<const uint8_t *>(r->p), *next;
            if (asn1_utf8_decode(q, (size_t)(r->end - r->p), &next) < 0)
                return asn1_text_fail(r, "invalid UTF-8 code");
            if (jr_put(r, q, (size_t)(next - q)))
                return -1;
            r->p = reinterpret_cast<const char *>(next);
            continue;
        }
        if (c == '\n')
            r->line++;
        if (jr_put(r, &c, 1))
            return -1;
        r->p++;
    }
}

// Skips white space, then classifies the token by its first character. It returns 0 at the end of
// the text as well, with tok set to J_EOF, so callers find a premature end when they test for the
// token they expected.
static int
jr_next(JerReader *r)
{
    while (r->p < r->end) {
        char c = *r->p;
        // Newlines between tokens are counted here and those inside strings in jr_string, which
        // keeps r->line in step with r->p.
        if (c == '\n')
            r->line++;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v')
            break;
        r->p++;
    }
    if (r->p >= r->end) {
        r->tok = J_EOF;
        return 0;
    }
    char c = *r->p;
    if (c == '"') {
        r->tok = J_STRING;
        return jr_string(r);
    }
    if (c == '-' || jdigit(c)) {
        r->ts = r->p;
        if (c == '-') {
            r->p++;
            if (r->p >= r->end || !jdigit(*r->p))
                return asn1_text_fail(r, "invalid number syntax");
        }
        // Starts as an integer and turns into J_REAL once a fraction or exponent is seen, so 12 is
        // J_INT while 12.0 and 1e5 are both J_REAL, and jr_integer refuses them whatever their
        // value. A dot or an exponent must be followed by at least one digit.
        r->tok = J_INT;
        while (r->p < r->end && jdigit(*r->p))
            r->p++;
        if (r->p < r->end && *r->p == '.') {
            r->p++;
            if (r->p >= r->end || !jdigit(*r->p))
                return asn1_text_fail(r, "invalid number syntax");
            while (r->p < r->end && jdigit(*r->p))
                r->p++;
            r->tok = J_REAL;
        }
        if (r->p < r->end && (*r->p == 'e' || *r->p == 'E')) {
            r->p++;
            if (r->p < r->end && (*r->p == '+' || *r->p == '-'))
                r->p++;
            if (r->p >= r->end || !jdigit(*r->p))
                return asn1_text_fail(r, "invalid number syntax");
            while (r->p < r->end && jdigit(*r->p))
                r->p++;
            r->tok = J_REAL;
        }
        r->te = r->p;
        return 0;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        const char *s = r->p;
        while (r->p < r->end && ((*r->p >= 'a' && *r->p <= 'z') || (*r->p >= 'A' && *r->p <= 'Z') ||
                                 jdigit(*r->p) || *r->p == '_'))
            r->p++;
        size_t n = (size_t)(r->p - s);
        // Leaves room for the NUL: 255 characters plus the terminator take 256 bytes of r->ident.
        if (n > 255)
            return asn1_text_fail(r, "identifier too long");
        memcpy(r->ident, s, n);
        r->ident[n] = 0;
        r->tok = J_IDENT;
        return 0;
    }
    // The cast matters where char is signed, since octets from 0x80 up would otherwise be negative
    // and pass this test.
    if ((uint8_t)c >= 0x80)
        return asn1_text_fail(r, "unexpected character");
    r->p++;
    r->tok = J_CHAR;
    r->ch = c;
    return 0;
}

// The test of tok is needed because ch keeps its value from the last J_CHAR while other kinds of
// token are read.
static bool
jr_is(const JerReader *r, char c)
{
    return r->tok == J_CHAR && r->ch == c;
}

// Reads a new token before comparing. Where the token has already been read, callers use jr_is
// instead.
static int
jr_expect(JerReader *r, char c)
{
    if (jr_next(r))
        return -1;
    if (!jr_is(r, c))
        return asn1_text_fail(r, "expecting '%c'", c);
    return 0;
}

// Reads the token after an opening bracket; 1 when it is the closing one,
// else 0 with the reader back before it.
static int
jr_peek_close(JerReader *r, char close)
{
    ASN1TextState st = asn1_text_save(r);
    if (jr_next(r))
        return -1;
    if (jr_is(r, close))
        return 1;
    asn1_text_restore(r, st);
    return 0;
}

// The name token (the current J_STRING) equals name.
static bool
jr_name_is(const JerReader *r, const char *name)
{
    size_t n = strlen(name);
    return r->slen == n && !memcmp(r->str, name, n);
}

// Value of an integer token that must fit 64 bits (saturated).
static int64_t
jr_int64(const JerReader *r)
{
    const char *q = r->ts;
    bool neg = *q == '-';
    if (neg)
        q++;
    uint64_t x = 0;
    for (; q < r->te; q++) {
        x = x * 10 + (uint64_t)(*q - '0');
        // Stopping at 2^40 keeps the multiplication far from overflow however many digits follow.
        // The limit lies well outside the 32-bit ranges that both callers check, so a saturated
        // value is still refused as too large.
        if (x > (1ull << 40)) {
            x = 1ull << 40;
            break;
        }
    }
    return neg ? -(int64_t)x : (int64_t)x;
}

// Once asn1_text_seq_open has succeeded, errors leave the loop with break instead of returning, so
// that asn1_text_seq_close runs on each path and receives the result code.
static int
jr_seq(JerReader *r, const ASN1Type *t, void *v)
{
    if (jr_expect(r, '{'))
        return -1;
    ASN1TextSeq q;
    if (asn1_text_seq_open(r, &q, t, v))
        return -1;
    int rc = jr_peek_close(r, '}');
    if (rc == 0) {
        for (;;) {
            if (jr_next(r)) {
                rc = -1;
                break;
            }
            if (r->tok != J_STRING) {
                rc = asn1_text_fail(r, "expecting sequence/set component name");
                break;
            }
            // The component is looked up while its name is still the current token; reading the
            // value may overwrite r->str. Members are found by name, and a negative index means
            // failure.
            int64_t i = asn1_text_seq_find(r, &q, reinterpret_cast<const char *>(r->str),
                                           (size_t)r->slen);
            if (i < 0 || jr_expect(r, ':') || asn1_text_seq_read(r, &q, (uint32_t)i) ||
                jr_next(r)) {
                rc = -1;
                break;
            }
            if (jr_is(r, '}'))
                break;
            if (!jr_is(r, ',')) {
                rc = asn1_text_fail(r, "expecting ',' or '}'");
                break;
            }
        }
    }
    // jr_peek_close gives 1 for an empty object, which is no error here; asn1_text_seq_close still
    // gets to see that no component was read.
    if (rc > 0)
        rc = 0;
    return asn1_text_seq_close(r, &q, rc);
}

// A closing bracket directly after the opening one is accepted only through jr_peek_close; after a
// comma the loop goes straight to reading another element. Trimming waits until the closing
// bracket has been seen.
static int
jr_seq_of(JerReader *r, const ASN1Type *t, void *v)
{
    ASN1SeqOf *s = static_cast<ASN1SeqOf *>(v);
    if (jr_expect(r, '['))
        return -1;
    int rc = jr_peek_close(r, ']');
    if (rc < 0)
        return -1;
    if (rc == 0) {
        for (;;) {
            if (asn1_text_seq_of_element(r, t, s) || jr_next(r))
                return -1;
            if (jr_is(r, ']'))
                break;
            if (!jr_is(r, ','))
                return asn1_text_fail(r, "expecting ',' or ']'");
        }
    }
    asn1_text_seq_of_trim(t, s);
    return 0;
}

// The object must hold exactly one member: an empty one fails for want of a name, and a comma
// after the value fails the final check for the closing brace.
static int
jr_choice(JerReader *r, const ASN1Type *t, void *v)
{
    if (jr_expect(r, '{') || jr_next(r))
        return -1;
    if (r->tok != J_STRING)
        return asn1_text_fail(r, "expecting choice identifier");
    int64_t i =
            asn1_text_choice_find(r, t, reinterpret_cast<const char *>(r->str), (size_t)r->slen);
    if (i < 0 || jr_expect(r, ':') || asn1_text_choice_value(r, t, v, (uint32_t)i))
        return -1;
    return jr_expect(r, '}');
}

static int
jr_integer(JerReader *r, const ASN1Type *t, void *v)
{
    if (jr_next(r))
        return -1;
    if (r->tok != J_INT)
        return asn1_text_fail(r, "expecting integer value");
    // Big integers must branch off before jr_int64, whose saturation would destroy their value.
    if (asn1_type_flags(t) & ASN1_F_BIG) {
        return asn1_text_bigint(r, static_cast<ASN1BigInt *>(v));
    }
    int64_t x = jr_int64(r);
    // The descriptor decides which 32-bit range applies. The stored word is the same width in both
    // cases, so -1 in a signed type is written as 0xFFFFFFFF.
    if (asn1_int_is_signed(t) ? (x < INT32_MIN || x > INT32_MAX) : (x < 0 || x > UINT32_MAX))
        return asn1_text_fail(r, "integer too large");
    asn1_wr32(v, (uint32_t)x);
    return 0;
}

// Bits of a hex string token: either 2 digits per octet or one per 4 bits.
static int
jr_hex_bits(JerReader *r, const uint8_t *hex, uint64_t ndig, uint64_t nbits, ASN1BitString *s)
{
    uint64_t octets = (nbits + 7) / 8;
    // Twelve bits may come as four digits or three, "abc0" or "abc". As this check precedes the
    // allocation, a huge declared length without matching digits allocates nothing.
    if (ndig != 2 * octets && ndig != (nbits + 3) / 4)
        return asn1_text_fail(r, "invalid string length");
    uint8_t *b = static_cast<uint8_t *>(asn1_mallocz((size_t)octets + 1));
    if (!b)
        return asn1_text_fail(r, "not enough memory");
    for (uint64_t i = 0; i < ndig; i++) {
        int d = hexval(hex[i]);
        if (d < 0) {
            asn1_free(b);
            return asn1_text_fail(r, "invalid hex digit");
        }
        // Even positions fill the high nibble and odd ones the low, in zeroed memory. An odd digit
        // count therefore leaves the last low nibble zero: "abc" gives AB C0.
        b[i / 2] |= (uint8_t)((i & 1) ? d : d << 4);
    }
    // For 12 bits the mask is 0xFF >> 4 = 0x0F, so a last octet C0 passes and CD is refused. Zero
    // bits skip the test, which also keeps octets - 1 from wrapping.
    if (nbits % 8 && (b[octets - 1] & (0xFF >> (nbits % 8)))) {
        asn1_free(b);
        return asn1_text_fail(r, "trailing bits must be zero");
    }
    s->buf = b;
    s->len = nbits;
    return 0;
}

// Accepts a bare hex string only for fixed sizes, taking the bit count from the descriptor. The
// object form is accepted for any type, with its two properties in either order, so the digits are
// converted only once both are known.
static int
jr_bit_string(JerReader *r, const ASN1Type *t, void *v)
{
    ASN1BitString *s = static_cast<ASN1BitString *>(v);
    if (jr_next(r))
        return -1;
    if (r->tok == J_STRING) {
        if (!bits_fixed(t))
            return asn1_text_fail(r, "variable length bit string must be encoded as a JSON object");
        return jr_hex_bits(r, r->str, r->slen, (uint64_t)(uint32_t)t[1].v, s);
    }
    if (!jr_is(r, '{'))
        return asn1_text_fail(r, "expecting bit string value");
    int64_t length = -1;
    uint8_t *hex = nullptr;
    uint64_t ndig = 0;
    int rc = jr_peek_close(r, '}');
    // rc steers the loop: 0 reads another property, 1 means the closing brace was seen, and a
    // negative value is an error.
    while (rc == 0) {
        if (jr_next(r)) {
            rc = -1;
            break;
        }
        if (r->tok != J_STRING) {
            rc = asn1_text_fail(r, "expecting property name");
            break;
        }
        bool is_len = jr_name_is(r, "length");
        if (!is_len && !jr_name_is(r, "value")) {
            rc = asn1_text_fail(r, "unexpected property: '%s'", reinterpret_cast<const char *>(r->str));
            break;
        }
        // length = -1 and a null hex stand for "not seen yet". An empty value still counts as
        // seen, because slen + 1 bytes are allocated.
        if (is_len ? length >= 0 : hex != nullptr) {
            rc = asn1_text_fail(r, "duplicate property");
            break;
        }
        if (jr_expect(r, ':') || jr_next(r)) {
            rc = -1;
            break;
        }
        if (is_len) {
            int64_t x = r->tok == J_INT ? jr_int64(r) : -1;
            if (x < 0 || x > UINT32_MAX) {
                rc = asn1_text_fail(r, "invalid bit string length");
                break;
            }
            length = x;
        } else {
            if (r->tok != J_STRING) {
                rc = asn1_text_fail(r, "expecting string value");
                break;
            }
            hex = static_cast<uint8_t *>(asn1_malloc((size_t)r->slen + 1));
            if (!hex) {
                rc = asn1_text_fail(r, "not enough memory");
                break;
            }
            // Copied because a later property name replaces r->str.
            memcpy(hex, r->str, (size_t)r->slen);
            ndig = r->slen;
        }
        if (jr_next(r)) {
            rc = -1;
            break;
        }
        if (jr_is(r, '}'))
            rc = 1;
        else if (!jr_is(r, ','))
            rc = asn1_text_fail(r, "expecting ',' or '}'");
    }
    if (rc >= 0) {
        if (length < 0)
            rc = asn1_text_fail(r, "invalid bit string length");
        else if (!hex)
            rc = asn1_text_fail(r, "expecting string value");
        else
            rc = jr_hex_bits(r, hex, ndig, (uint64_t)length, s);
    }
    asn1_free(hex);
    return rc;
}

// Octets of the current string token, two hex digits each.
static int
jr_hex_octets(JerReader *r, ASN1OctetString *s)
{
    if (r->slen % 2)
        return asn1_text_fail(r, "invalid octet string");
    uint64_t n = r->slen / 2;
    uint8_t *b = static_cast<uint8_t *>(asn1_malloc((size_t)n + 1));
    if (!b)
        return asn1_text_fail(r, "not enough memory");
    for (uint64_t i = 0; i < n; i++) {
        int hi = hexval(r->str[2 * i]), lo = hexval(r->str[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            asn1_free(b);
            return asn1_text_fail(r, "invalid octet string");
        }
        b[i] = (uint8_t)(hi << 4 | lo);
    }
    s->buf = b;
    s->len = n;
    return 0;
}

// A string token is taken as hex digits whatever the mode. Only another kind of token can start a
// contained value, and then only if the type has a contained type and the mode isn't
// ASN1_CONTAINED_OCTETS.
static int
jr_octet_string(JerReader *r, const ASN1Type *t, void *v)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    ASN1TextState st = asn1_text_save(r);
    if (jr_next(r))
        return -1;
    if (r->tok == J_STRING)
        return jr_hex_octets(r, s);
    const ASN1Type *ct = asn1_get_contained_type(t);
    if (r->mode != ASN1_CONTAINED_OCTETS && ct) {
        // The first token of the contained value, such as its opening brace, has been consumed by
        // the test above, so the reader goes back before the value is read properly.
        asn1_text_restore(r, st);
        return asn1_text_contained(r, ct, s);
    }
    return asn1_text_fail(r, "expecting octet string value");
}

// The quoted forms mirror jw_real and are case-sensitive; any other string is refused, including a
// quoted ordinary number.
static int
jr_real(JerReader *r, const ASN1Type *, void *v)
{
    if (jr_next(r))
        return -1;
    double d;
    if (r->tok == J_STRING && jr_name_is(r, "INF")) {
        d = INFINITY;
    } else if (r->tok == J_STRING && jr_name_is(r, "-INF")) {
        d = -INFINITY;
    } else if (r->tok == J_STRING && jr_name_is(r, "NaN")) {
        d = NAN;
    } else if (r->tok == J_STRING && jr_name_is(r, "-0")) {
        d = -0.0;
    } else if (r->tok == J_INT || r->tok == J_REAL) {
        if (asn1_text_real(r, &d))
            return -1;
    } else {
        return asn1_text_fail(r, "expecting real number");
    }
    memcpy(v, &d, 8);
    return 0;
}

static int
jr_chars(JerReader *r, const ASN1Type *t, void *v)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    if (jr_next(r))
        return -1;
    if (r->tok != J_STRING)
        return asn1_text_fail(r, "expecting character string");
    int64_t sk = t[1].v;
    if (sk > ASN1_UTF8_STRING)
        return jr_hex_octets(r, s);
    if (sk == ASN1_UTF8_STRING) {
        s->buf = static_cast<uint8_t *>(asn1_malloc((size_t)r->slen + 1));
        if (!s->buf)
            return asn1_text_fail(r, "not enough memory");
        // The token is already UTF-8, so it is copied whole, and the length counts octets.
        memcpy(s->buf, r->str, (size_t)r->slen);
        s->len = r->slen;
        return 0;
    }
    uint32_t width = asn1_char_width(sk);
    // at most one character per octet of UTF-8
    s->buf = static_cast<uint8_t *>(asn1_malloc((size_t)(r->slen * width) + 1));
    if (!s->buf)
        return asn1_text_fail(r, "not enough memory");
    const uint8_t *p = r->str, *end = r->str + r->slen;
    uint64_t n = 0;
    while (p < end) {
        int32_t c = asn1_utf8_decode(p, (size_t)(end - p), &p);
        if (c < 0)
            return asn1_text_fail(r, "internal UTF-8 error");
        if (width == 1) {
            s->buf[n] = (uint8_t)c;
        } else if (width == 2) {
            uint16_t h = (uint16_t)c;
            memcpy(s->buf + 2 * n, &h, 2);
        } else {
            uint32_t u = (uint32_t)c;
            memcpy(s->buf + 4 * n, &u, 4);
        }
        // For these kinds the length counts characters, not bytes: a BMPString of two characters
        // has len 2 and uses four bytes of buf.
        n++;
        s->len = n;
    }
    return 0;
}

static int
jr_oid(JerReader *r, const ASN1Type *t, void *v)
{
    bool relative = asn1_type_kind(t) == ASN1_RELATIVE_OID;
    const char *rel = relative ? "relative " : "";
    if (jr_next(r))
        return -1;
    if (r->tok != J_STRING)
        return asn1_text_fail(r, "expecting %sobject identifier string", rel);
    if (asn1_oid_from_text(static_cast<ASN1OctetString *>(v), reinterpret_cast<char *>(r->str),
                           (size_t)r->slen, relative))
        return asn1_text_fail(r, "invalid %sobject identifier", rel);
    return 0;
}

static int
jr_boolean(JerReader *r, const ASN1Type *, void *v)
{
    if (jr_next(r))
        return -1;
    // Checking tok first matters, since ident still holds the last word read when the current
    // token is of another kind.
    bool tr = r->tok == J_IDENT && !strcmp(r->ident, "true");
    bool fa = r->tok == J_IDENT && !strcmp(r->ident, "false");
    if (!tr && !fa)
        return asn1_text_fail(r, "expecting boolean value");
    asn1_wr32(v, tr);
    return 0;
}

static int
jr_null(JerReader *r, const ASN1Type *, void *)
{
    if (jr_next(r))
        return -1;
    if (!(r->tok == J_IDENT && !strcmp(r->ident, "null")))
        return asn1_text_fail(r, "expecting 'null'");
    return 0;
}

static int
jr_enum(JerReader *r, const ASN1Type *t, void *v)
{
    if (jr_next(r))
        return -1;
    if (r->tok != J_STRING)
        return asn1_text_fail(r, "expecting enumerated string");
    const char *name = reinterpret_cast<const char *>(r->str);
    int64_t i = asn1_text_enum_find(t, name, (size_t)r->slen);
    if (i < 0)
        return asn1_text_fail(r, "enumerated '%s' not found", name);
    asn1_wr32(v, (uint32_t)i);
    return 0;
}

// An open type reads the value of the type its table constraint selects.
static int
jr_any(JerReader *r, const ASN1Type *t, void *v)
{
    ASN1OpenType *o = static_cast<ASN1OpenType *>(v);
    const ASN1Type *ot = asn1_get_open_type(r->chain, t);
    if (!ot)
        return asn1_text_fail(r, "any: unknown type");
    // The new value is attached to the open type before its contents are read, so if that reading
    // fails the partly filled value is still reachable through o.
    o->value = asn1_new_value(ot);
    if (!o->value)
        return asn1_text_fail(r, "not enough memory");
    o->type = ot;
    o->len = 0;
    return asn1_text_value(r, ot, o->value);
}

// The core calls these through its own ASN1TextReader type and asn1_text_fn adapts them to
// JerReader, so this table may only be used with a reader that really is a JerReader.
static const ASN1TextForm jer_form = {
        .seq = asn1_text_fn<JerReader, jr_seq>,
        .seq_of = asn1_text_fn<JerReader, jr_seq_of>,
        .choice = asn1_text_fn<JerReader, jr_choice>,
        .integer = asn1_text_fn<JerReader, jr_integer>,
        .boolean = asn1_text_fn<JerReader, jr_boolean>,
        .null = asn1_text_fn<JerReader, jr_null>,
        .enumerated = asn1_text_fn<JerReader, jr_enum>,
        .bit_string = asn1_text_fn<JerReader, jr_bit_string>,
        .octet_string = asn1_text_fn<JerReader, jr_octet_string>,
        .real = asn1_text_fn<JerReader, jr_real>,
        .chars = asn1_text_fn<JerReader, jr_chars>,
        .oid = asn1_text_fn<JerReader, jr_oid>,
        .any = asn1_text_fn<JerReader, jr_any>,
};

// The value, then only white space.
static int
jr_top(ASN1TextReader *base, const ASN1Type *t, void *v)
{
    JerReader *r = static_cast<JerReader *>(base);
    if (asn1_text_value(r, t, v) || jr_next(r))
        return -1;
    if (r->tok != J_EOF)
        return asn1_text_fail(r, "unexpected text after the value");
    return 0;
}

int64_t
asn1_jer_decode_contained(void **out, const ASN1Type *type, const char *text, size_t len,
                          ASN1Error *error, int mode)
{
    ASN1Error local;
    // Zeroing gives the string buffer its empty starting state, on which the first jr_put relies.
    JerReader r = {};
    asn1_text_reader_start(&r, text, len, error, &local, mode, &jer_form);
    *out = nullptr;
    void *v;
    int rc = asn1_text_read_top(&r, type, &v, jr_top);
    // Frees the token buffer on success and failure alike. Decoded values must therefore own
    // copies of their text, as the readers above make, and not point into r.str.
    asn1_free(r.str);
    return asn1_text_decode_end(out, type, v, rc, len);
}

// Uses the mode in which jr_octet_string accepts only hex strings; callers wanting contained
// values read as JSON must use asn1_jer_decode_contained with another mode.
int64_t
asn1_jer_decode(void **out, const ASN1Type *type, const char *text, size_t len, ASN1Error *error)
{
    return asn1_jer_decode_contained(out, type, text, len, error, ASN1_CONTAINED_OCTETS);
}
