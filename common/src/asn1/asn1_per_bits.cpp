// PER bit stream (X.691 10 and 11): bit writer and reader, constrained whole
// numbers, length determinants, normally small numbers, fragmentation.
#include "asn1_per_internal.h"

#include "common/asn1_per.h"

#include <stdarg.h>
#include <stdio.h>

void
per_path_format(const PerPath *p, char *buf, size_t size)
{
    ASN1Buffer b;
    asn1_buffer_init(&b);
    uint32_t first = 0;
    if (p->depth > PER_PATH_RING) {
        asn1_buffer_puts(&b, "(...)");
        first = p->depth - PER_PATH_RING;
    }
    for (uint32_t i = first; i < p->depth; i++) {
        const PerPathEntry *e = &p->entry[i % PER_PATH_RING];
        if (e->kind == 1) {
            asn1_buffer_printf(&b, "[%u]", e->index);
        } else {
            if (i > first || first)
                asn1_buffer_puts(&b, ".");
            asn1_buffer_puts(&b, e->name ? e->name : "?");
        }
    }
    size_t n = b.error ? 0 : (size_t)b.len;
    if (n >= size)
        n = size - 1;
    if (n)
        memcpy(buf, b.data, n);
    buf[n] = 0;
    asn1_free(b.data);
}

static void
error_init(ASN1Error *e)
{
    e->line = 1;
    e->bit_pos = 0;
    e->path[0] = 0;
    e->message[0] = 0;
}

static void
error_set(ASN1Error *e, uint64_t bitpos, const PerPath *path, const char *fmt, va_list ap)
{
    e->bit_pos = (uint32_t)bitpos;
    per_path_format(path, e->path, sizeof e->path);
    vsnprintf(e->message, sizeof e->message, fmt, ap);
}

// ---------------------------------------------------------------- writer

void
per_writer_init(PerWriter *w, int aligned)
{
    asn1_buffer_init(&w->out);
    w->nbits = 0;
    w->pending = 0;
    w->aligned = aligned ? 1 : 0;
    w->path.depth = 0;
    error_init(&w->error);
    w->scratch = nullptr;
}

int
per_writer_fail(PerWriter *w, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_set(&w->error, per_writer_bits(w), &w->path, fmt, ap);
    va_end(ap);
    return -1;
}

static int
flush_word(PerWriter *w)
{
    ASN1Buffer *o = &w->out;
    if (o->len + 4 <= o->capacity && !o->error) {
        uint8_t *d = o->data + o->len;
        d[0] = (uint8_t)(w->pending >> 24);
        d[1] = (uint8_t)(w->pending >> 16);
        d[2] = (uint8_t)(w->pending >> 8);
        d[3] = (uint8_t)w->pending;
        o->len += 4;
        w->pending = 0;
        w->nbits = 0;
        return 0;
    }
    uint8_t b[4] = {(uint8_t)(w->pending >> 24), (uint8_t)(w->pending >> 16),
                    (uint8_t)(w->pending >> 8), (uint8_t)w->pending};
    asn1_buffer_append(&w->out, b, 4);
    w->pending = 0;
    w->nbits = 0;
    return w->out.error ? per_writer_fail(w, "not enough memory") : 0;
}

int
per_write_bits_flush(PerWriter *w, uint32_t n, uint32_t v)
{
    if (n == 0)
        return 0;
    uint32_t room = 32 - w->nbits;
    if (n < room) {
        w->pending |= v << (room - n);
        w->nbits += n;
        return 0;
    }
    // fill the word, flush it, keep the rest
    uint32_t rest = n - room;
    w->pending |= rest ? (uint32_t)(v >> rest) : v;
    if (flush_word(w))
        return -1;
    if (rest) {
        w->pending = v << (32 - rest);
        w->nbits = rest;
    }
    return 0;
}

int
per_write_align(PerWriter *w)
{
    uint32_t r = w->nbits % 8;
    return r ? per_write_bits(w, 8 - r, 0) : 0;
}

int
per_flush(PerWriter *w)
{
    uint32_t n = (w->nbits + 7) / 8;
    uint8_t b[4] = {(uint8_t)(w->pending >> 24), (uint8_t)(w->pending >> 16),
                    (uint8_t)(w->pending >> 8), (uint8_t)w->pending};
    if (n)
        asn1_buffer_append(&w->out, b, n);
    w->pending = 0;
    w->nbits = 0;
    return w->out.error ? -1 : 0;
}

static uint32_t
bit_count(uint64_t v)
{
    return v ? 64 - (uint32_t)__builtin_clzll(v) : 0;
}

static uint32_t
octet_count(uint64_t v)
{
    uint32_t n = 1;
    while (n < 8 && (v >> (8 * n)))
        n++;
    return n;
}

int
per_write_constrained_slow(PerWriter *w, int64_t lb, int64_t ub, int64_t v)
{
    uint32_t l = (uint32_t)lb, u = (uint32_t)ub, x = (uint32_t)v;
    bool outside = lb < 0 ? ((int32_t)x < (int32_t)l || (int32_t)x > (int32_t)u) : (x < l || x > u);
    if (outside) {
        if (lb < 0)
            return per_writer_fail(w, "integer outside range (%d %d-%d)", (int32_t)x, (int32_t)l,
                                   (int32_t)u);
        return per_writer_fail(w, "integer outside range (%u %u-%u)", x, l, u);
    }
    uint32_t range = u - l;
    uint32_t off = x - l;
    if (range == 0)
        return 0;
    if (!w->aligned || range <= 254)
        return per_write_bits(w, bit_count(range), off);
    if (range == 255) {
        if (per_write_align(w))
            return -1;
        return per_write_bits(w, 8, off);
    }
    if (range <= 65535) {
        if (per_write_align(w))
            return -1;
        return per_write_bits(w, 16, off);
    }
    uint32_t n = octet_count(off);
    if (per_write_bits(w, 2, n - 1) || per_write_align(w))
        return -1;
    return per_write_bits(w, 8 * n, n == 4 ? off : off & ((1u << (8 * n)) - 1));
}

int
per_write_length(PerWriter *w, uint32_t n)
{
    if (w->aligned && per_write_align(w))
        return -1;
    if (n < 128)
        return per_write_bits(w, 8, n);
    if (n < 16384)
        return per_write_bits(w, 16, 0x8000u | n);
    return per_writer_fail(w, "fragmentation is not supported (%u)", n);
}

int
per_write_small(PerWriter *w, uint32_t n)
{
    if (n < 64)
        return per_write_bits(w, 7, n);
    uint32_t k = octet_count(n);
    if (per_write_bits(w, 1, 1) || per_write_length(w, k))
        return -1;
    return per_write_bits(w, 8 * k, n);
}

int
per_write_fragmented(PerWriter *w, PerWriteCopyFn *copy, const void *src, uint64_t n)
{
    uint64_t pos = 0;
    while (n - pos > 16383) {
        uint64_t m = (n - pos) / 16384;
        if (m > 4)
            m = 4;
        if (w->aligned && per_write_align(w))
            return -1;
        if (per_write_bits(w, 8, 0xC0u | (uint32_t)m) || copy(w, pos, m * 16384, src))
            return -1;
        pos += m * 16384;
    }
    uint32_t rest = (uint32_t)(n - pos);
    if (per_write_length(w, rest))
        return -1;
    return rest ? copy(w, pos, rest, src) : 0;
}

int
per_write_bigint(PerWriter *w, const ASN1BigInt *x)
{
    if (!x->count)
        return per_write_bits(w, 8, 0);
    uint32_t top = x->limbs[x->count - 1];
    uint32_t n = octet_count(top);
    if (per_write_bits(w, 8 * n, top))
        return -1;
    for (uint32_t i = x->count - 1; i-- > 0;) {
        if (per_write_bits(w, 32, x->limbs[i]))
            return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- reader

void
per_reader_init(PerReader *r, const uint8_t *data, uint64_t len, int aligned)
{
    r->data = data;
    r->len = len;
    r->taken = 0;
    r->nbits = 0;
    r->cache = 0;
    r->aligned = aligned ? 1 : 0;
    r->chain = nullptr;
    r->path.depth = 0;
    error_init(&r->error);
    r->budget = UINT64_MAX;
    r->nesting = 0;
}

static int reader_fail_at(PerReader *r, uint64_t pos, const char *fmt, ...)
        __attribute__((format(printf, 3, 4)));

static int
reader_fail_at(PerReader *r, uint64_t pos, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_set(&r->error, pos, &r->path, fmt, ap);
    va_end(ap);
    return -1;
}

int
per_reader_fail(PerReader *r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_set(&r->error, per_reader_bits(r), &r->path, fmt, ap);
    va_end(ap);
    return -1;
}

int
per_read_bits_refill(PerReader *r, uint32_t n, uint32_t *out)
{
    if (n == 0) {
        *out = 0;
        return 0;
    }
    uint64_t start = per_reader_bits(r);
    if (r->nbits + (r->len - r->taken) * 8 < n)
        return reader_fail_at(r, start, "reading after end of stream");
    if (n > 32) {
        // only the last 32 bits are kept
        uint32_t skip;
        if (per_read_bits_refill(r, n - 32, &skip))
            return -1;
        n = 32;
    }
    if (r->nbits < n)
        per_reader_fill(r);
    *out = (uint32_t)per_reader_take(r, n);
    return 0;
}

int
per_read_align(PerReader *r)
{
    uint32_t skip = (uint32_t)(per_reader_bits(r) % 8);
    uint32_t v;
    return skip ? per_read_bits(r, 8 - skip, &v) : 0;
}

int
per_read_constrained_slow(PerReader *r, int64_t lb, int64_t ub, int64_t *out)
{
    uint32_t range = (uint32_t)ub - (uint32_t)lb;
    uint32_t off = 0;
    uint64_t start = per_reader_bits(r);
    if (range == 0) {
        off = 0;
    } else if (!r->aligned || range <= 254) {
        if (per_read_bits(r, bit_count(range), &off))
            return -1;
    } else if (range == 255) {
        if (per_read_align(r) || per_read_bits(r, 8, &off))
            return -1;
    } else if (range <= 65535) {
        if (per_read_align(r) || per_read_bits(r, 16, &off))
            return -1;
    } else {
        uint32_t n;
        if (per_read_bits(r, 2, &n) || per_read_align(r) || per_read_bits(r, 8 * (n + 1), &off))
            return -1;
    }
    if (off > range)
        return reader_fail_at(r, start, "overflow in constrained whole number");
    uint32_t v = (uint32_t)lb + off;
    *out = lb < 0 ? (int64_t)(int32_t)v : (int64_t)v;
    return 0;
}

int
per_read_length(PerReader *r, uint32_t *out)
{
    if (r->aligned && per_read_align(r))
        return -1;
    uint32_t b;
    if (per_read_bits(r, 8, &b))
        return -1;
    if (b < 128) {
        *out = b;
        return 0;
    }
    if (b < 192) {
        uint32_t lo;
        if (per_read_bits(r, 8, &lo))
            return -1;
        *out = ((b & 0x3F) << 8) | lo;
        return 0;
    }
    return per_reader_fail(r, "fragmentation is not supported");
}

int
per_read_fragmented(PerReader *r, PerReadCopyFn *copy, void *dst, uint64_t *total)
{
    uint64_t pos = 0;
    for (;;) {
        if (r->aligned && per_read_align(r))
            return -1;
        uint64_t start = per_reader_bits(r);
        uint32_t b;
        if (per_read_bits(r, 8, &b))
            return -1;
        uint32_t n;
        bool more = false;
        if (b < 128) {
            n = b;
        } else if (b < 192) {
            uint32_t lo;
            if (per_read_bits(r, 8, &lo))
                return -1;
            n = ((b & 0x3F) << 8) | lo;
        } else {
            uint32_t m = b & 0x3F;
            if (m < 1 || m > 4)
                return reader_fail_at(r, start, "invalid number of fragments");
            n = m * 16384;
            more = true;
        }
        if (pos + n > UINT32_MAX)
            return per_reader_fail(r, "not enough memory");
        if (n && copy(r, pos, n, dst))
            return -1;
        pos += n;
        if (!more)
            break;
    }
    if (total)
        *total = pos;
    return 0;
}

int
per_read_semi_constrained(PerReader *r, int64_t lb, int64_t *out)
{
    uint32_t n;
    if (per_read_length(r, &n))
        return -1;
    if (n < 1 || n > 4)
        return per_reader_fail(r, "invalid unconstrainted length (%u)", n);
    uint64_t start = per_reader_bits(r);
    uint32_t v;
    if (per_read_bits(r, 8 * n, &v))
        return -1;
    if (n > 1 && !(v >> (8 * (n - 1))))
        return reader_fail_at(r, start, "integer encoding not canonical");
    int64_t res = lb + (int64_t)v;
    int64_t max = lb >= 0 ? (int64_t)UINT32_MAX : (int64_t)INT32_MAX;
    if (res > max)
        return reader_fail_at(r, start, "32 bit integer overflow");
    *out = res;
    return 0;
}

int
per_read_unconstrained(PerReader *r, int64_t *out)
{
    uint32_t n;
    if (per_read_length(r, &n))
        return -1;
    if (n < 1 || n > 4)
        return per_reader_fail(r, "invalid unconstrainted length (%u)", n);
    uint64_t start = per_reader_bits(r);
    uint32_t v;
    if (per_read_bits(r, 8 * n, &v))
        return -1;
    if (n > 1) {
        uint32_t top9 = v >> (8 * n - 9);
        if (top9 == 0 || top9 == 0x1FF)
            return reader_fail_at(r, start, "non canonical encoding of integer");
    }
    uint32_t shift = 32 - 8 * n;
    *out = shift == 32 ? 0 : (int64_t)((int32_t)(v << shift) >> shift);
    if (n == 4)
        *out = (int32_t)v;
    return 0;
}

int
per_read_small(PerReader *r, uint32_t *out)
{
    uint32_t b;
    if (per_read_bits(r, 1, &b))
        return -1;
    if (!b)
        return per_read_bits(r, 6, out);
    int64_t v;
    if (per_read_semi_constrained(r, 0, &v))
        return -1;
    *out = (uint32_t)v;
    return 0;
}

static int
bigint_reserve(PerReader *r, ASN1BigInt *x, uint32_t limbs)
{
    if (limbs > x->capacity) {
        if ((uint64_t)limbs * 4 > r->budget)
            return per_reader_fail(r, "not enough memory");
        uint32_t *p = static_cast<uint32_t *>(asn1_realloc(x->limbs, (size_t)limbs * 4));
        if (!p)
            return per_reader_fail(r, "not enough memory");
        r->budget -= (uint64_t)(limbs - x->capacity) * 4;
        x->limbs = p;
        x->capacity = limbs;
    }
    return 0;
}

int
per_read_bigint(PerReader *r, uint32_t octets, ASN1BigInt *out)
{
    if ((uint64_t)octets * 8 > r->nbits + (r->len - r->taken) * 8)
        return per_reader_fail(r, "reading after end of stream");
    uint32_t limbs = (octets + 3) / 4;
    if (bigint_reserve(r, out, limbs))
        return -1;
    memset(out->limbs, 0, (size_t)limbs * 4);
    for (uint32_t i = 0; i < octets; i++) {
        uint32_t b;
        if (per_read_bits(r, 8, &b))
            return -1;
        uint32_t k = octets - 1 - i;
        out->limbs[k / 4] |= b << (8 * (k % 4));
    }
    out->count = limbs;
    out->sign = 0;
    while (out->count && !out->limbs[out->count - 1])
        out->count--;
    return 0;
}

int
per_read_bigint_signed(PerReader *r, ASN1BigInt *out)
{
    uint32_t n;
    if (per_read_length(r, &n))
        return -1;
    if (n == 0)
        return per_reader_fail(r, "integer cannot have zero length");
    uint64_t start = per_reader_bits(r);
    if (per_read_bigint(r, n, out))
        return -1;
    // sign-extend the top limb from the first octet's top bit
    uint32_t limbs = (n + 3) / 4;
    uint32_t first_bit = (8 * n - 1) % 32;
    uint32_t top = 0;
    // recompute the top limb including leading zeros: the count may have shrunk
    if (bigint_reserve(r, out, limbs))
        return -1;
    for (uint32_t i = out->count; i < limbs; i++)
        out->limbs[i] = 0;
    top = out->limbs[limbs - 1];
    if (top >> first_bit & 1) {
        if (first_bit < 31)
            out->limbs[limbs - 1] = top | ~((2u << first_bit) - 1);
        out->count = limbs;
        asn1_bigint_from_twos(out);
    } else {
        out->sign = 0;
    }
    (void)start;
    return 0;
}
