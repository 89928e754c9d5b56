// REAL content octets (X.690 8.5), UTF-8, object identifiers and the growable
// byte buffer of the ASN.1 runtime.
#include "asn1_internal.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

int
asn1_real_encode(uint8_t *buf, double v)
{
    if (v == 0) {
        if (signbit(v)) {
            buf[0] = 0x43;
            return 1;
        }
        return 0;
    }
    if (isnan(v)) {
        buf[0] = 0x42;
        return 1;
    }
    if (isinf(v)) {
        buf[0] = v < 0 ? 0x41 : 0x40;
        return 1;
    }
    uint64_t bits;
    memcpy(&bits, &v, 8);
    bool neg = bits >> 63;
    int bexp = (int)((bits >> 52) & 0x7FF);
    uint64_t mant = bits & ((1ull << 52) - 1);
    int exp;
    if (bexp) {
        mant |= 1ull << 52;
        exp = bexp - 1075;
    } else {
        exp = -1074;
    }
    while (!(mant & 1)) {
        mant >>= 1;
        exp++;
    }
    int n = 0;
    if (exp >= -128 && exp <= 127) {
        buf[n++] = neg ? 0xC0 : 0x80;
        buf[n++] = (uint8_t)exp;
    } else {
        buf[n++] = neg ? 0xC1 : 0x81;
        buf[n++] = (uint8_t)((uint16_t)exp >> 8);
        buf[n++] = (uint8_t)exp;
    }
    int len = 1;
    while (len < 8 && (mant >> (8 * len)))
        len++;
    for (int i = len - 1; i >= 0; i--)
        buf[n++] = (uint8_t)(mant >> (8 * i));
    return n;
}

int
asn1_real_decode(const uint8_t *buf, size_t len, double *out)
{
    if (!len) {
        *out = 0;
        return 0;
    }
    uint8_t f = buf[0];
    if (f >= 0x40 && f <= 0x43) {
        static const double special[] = {INFINITY, -INFINITY, NAN, -0.0};
        *out = special[f - 0x40];
        return len == 1 ? 0 : -1;
    }
    if (f & 0x80) {
        int base_bits;
        switch ((f >> 4) & 3) {
        case 0:
            base_bits = 1;
            break;
        case 1:
            base_bits = 3;
            break;
        case 2:
            base_bits = 4;
            break;
        default:
            return -1;
        }
        int scale = (f >> 2) & 3;
        size_t pos = 1;
        size_t elen = (f & 3) + 1;
        if ((f & 3) == 3) {
            if (pos >= len)
                return -1;
            elen = buf[pos++];
        }
        if (elen > 4 || elen > len - pos)
            return -1;
        int64_t e = 0;
        if (elen) {
            e = (int8_t)buf[pos];
            for (size_t i = 1; i < elen; i++)
                e = e * 256 + buf[pos + i];
        }
        pos += elen;
        double m = 0;
        for (; pos < len; pos++)
            m = m * 256 + buf[pos];
        double r = ldexp(m, (int)(scale + base_bits * e));
        *out = (f & 0x40) ? -r : r;
        return 0;
    }
    if (f & 0x40)
        return -1;
    // Decimal (ISO 6093) forms.
    size_t n = len - 1;
    if (n > 62)
        return -1;
    char tmp[64];
    memcpy(tmp, buf + 1, n);
    tmp[n] = 0;
    for (size_t i = 0; i < n; i++) {
        if (tmp[i] == ',')
            tmp[i] = '.';
    }
    char *end;
    double r = strtod(tmp, &end);
    if (end == tmp || isinf(r))
        return -1;
    *out = r;
    return 0;
}

int
asn1_utf8_encode(uint8_t *buf, uint32_t c)
{
    if (c < 0x80) {
        buf[0] = (uint8_t)c;
        return 1;
    }
    if (c < 0x800) {
        buf[0] = (uint8_t)(0xC0 | (c >> 6));
        buf[1] = (uint8_t)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        buf[0] = (uint8_t)(0xE0 | (c >> 12));
        buf[1] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
        buf[2] = (uint8_t)(0x80 | (c & 0x3F));
        return 3;
    }
    buf[0] = (uint8_t)(0xF0 | ((c >> 18) & 0x07));
    buf[1] = (uint8_t)(0x80 | ((c >> 12) & 0x3F));
    buf[2] = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
    buf[3] = (uint8_t)(0x80 | (c & 0x3F));
    return 4;
}

int32_t
asn1_utf8_decode(const uint8_t *text, size_t len, const uint8_t **next)
{
    if (!len)
        return -1;
    uint8_t b = text[0];
    uint32_t c;
    size_t n;
    uint32_t min;
    if (b < 0x80) {
        *next = text + 1;
        return b;
    } else if (b < 0xC0 || b >= 0xF8) {
        return -1;
    } else if (b < 0xE0) {
        n = 2;
        c = b & 0x1F;
        min = 0x80;
    } else if (b < 0xF0) {
        n = 3;
        c = b & 0x0F;
        min = 0x800;
    } else {
        n = 4;
        c = b & 0x07;
        min = 0x10000;
    }
    if (n > len)
        return -1;
    for (size_t i = 1; i < n; i++) {
        if ((text[i] & 0xC0) != 0x80)
            return -1;
        c = (c << 6) | (text[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF)
        return -1;
    *next = text + n;
    return (int32_t)c;
}

static bool
is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends one subidentifier in base 128 to buf (room checked by the caller).
static size_t
put_subid(uint8_t *buf, uint64_t v)
{
    uint8_t tmp[10];
    size_t n = 0;
    do {
        tmp[n++] = (uint8_t)(v & 0x7F);
        v >>= 7;
    } while (v);
    for (size_t i = 0; i < n; i++)
        buf[i] = (uint8_t)(tmp[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

int
asn1_oid_from_text(ASN1OctetString *out, const char *text, size_t len, int relative)
{
    out->buf = nullptr;
    out->len = 0;
    // At most one arc per two characters, ten octets each.
    size_t cap = (len / 2 + 2) * 10;
    uint8_t *buf = static_cast<uint8_t *>(asn1_malloc(cap));
    if (!buf)
        return -1;
    size_t i = 0, n = 0;
    uint64_t first = 0;
    int arcs = 0;
    for (;;) {
        while (i < len && is_space(text[i]))
            i++;
        if (i >= len || text[i] < '0' || text[i] > '9')
            goto fail;
        uint64_t v = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') {
            if (v > (UINT64_MAX - 9) / 10)
                goto fail;
            v = v * 10 + (uint64_t)(text[i++] - '0');
        }
        while (i < len && is_space(text[i]))
            i++;
        if (!relative && arcs == 0) {
            if (v > 2)
                goto fail;
            first = v;
        } else if (!relative && arcs == 1) {
            if (v > 39)
                goto fail;
            n += put_subid(buf + n, first * 40 + v);
        } else {
            n += put_subid(buf + n, v);
        }
        arcs++;
        if (i >= len)
            break;
        if (text[i] != '.')
            goto fail;
        i++;
    }
    if (!relative && arcs < 2)
        goto fail;
    out->buf = buf;
    out->len = n;
    return 0;
fail:
    asn1_free(buf);
    return -1;
}

void
asn1_buffer_init(ASN1Buffer *b)
{
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
    b->error = 0;
}

int
asn1_buffer_reserve(ASN1Buffer *b, uint64_t need)
{
    if (b->error)
        return -1;
    if (need <= b->capacity)
        return 0;
    uint64_t cap = need;
    if (cap < 16)
        cap = 16;
    if (b->capacity + b->capacity / 2 > cap)
        cap = b->capacity + b->capacity / 2;
    uint8_t *p =
            cap > SIZE_MAX ? nullptr : static_cast<uint8_t *>(asn1_realloc(b->data, (size_t)cap));
    if (!p) {
        b->error = 1;
        return -1;
    }
    b->data = p;
    b->capacity = cap;
    return 0;
}

void
asn1_buffer_append(ASN1Buffer *b, const void *data, size_t len)
{
    if (asn1_buffer_reserve(b, b->len + len))
        return;
    if (len)
        memcpy(b->data + b->len, data, len);
    b->len += len;
}

void
asn1_buffer_puts(ASN1Buffer *b, const char *s)
{
    asn1_buffer_append(b, s, strlen(s));
}

void
asn1_buffer_printf(ASN1Buffer *b, const char *fmt, ...)
{
    if (asn1_buffer_reserve(b, b->len + 512))
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(reinterpret_cast<char *>(b->data + b->len), b->capacity - b->len, fmt, ap);
    va_end(ap);
    if (n < 0) {
        b->error = 1;
        return;
    }
    if ((uint64_t)n >= b->capacity - b->len) {
        if (asn1_buffer_reserve(b, b->len + (uint64_t)n + 1))
            return;
        va_start(ap, fmt);
        vsnprintf(reinterpret_cast<char *>(b->data + b->len), b->capacity - b->len, fmt, ap);
        va_end(ap);
    }
    b->len += (uint64_t)n;
}
