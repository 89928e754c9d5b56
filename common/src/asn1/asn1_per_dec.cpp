// PER decoder (X.691), aligned and unaligned, driven by the descriptors.
//
// Input comes from peers and from the air: every count is checked against
// what remains of the input, and the memory that one decoding may allocate is
// bounded by a budget proportional to the input length, so that a short
// hostile message cannot make the decoder allocate without limit.
#include "asn1_per_internal.h"

// These functions call each other: decode_seq_of reaches copy_elems, which decodes each element
// through decode_seq_with or decode_item, and those can come back to decode. Functions that return
// int here give 0 on success and -1 on failure with r->error filled in; decode_leaf and
// decode_leaf_op add 1 for "not handled here".
static int decode(PerReader *r, const ASN1Type *t, void *v);
static int decode_seq_with(PerReader *r, const ASN1Type *t, const PerSeqPlan *p, void *v);
static int decode_seq_of(PerReader *r, const ASN1Type *t, void *v, const PerSeqPlan *eplan);
static inline int decode_leaf_op(PerReader *r, const PerSeqOp *op, void *cv);
static inline int decode_item(PerReader *r, const ASN1Type *t, void *v);

// Allocation budget of one decoding: a fixed allowance plus a multiple of the
// input length (decoded records are larger than their encodings).
static const uint64_t PER_BUDGET_BASE = 1u << 20;
// For an input of 100 octets the budget is 1048576 + 100 * 512 = 1099776 octets.
static const uint64_t PER_BUDGET_PER_OCTET = 512;
// Deepest nesting of values (types, open types) accepted.
static const uint32_t PER_MAX_NESTING = 200;

static inline uint8_t *
at(void *v, uint64_t off)
{
    return static_cast<uint8_t *>(v) + off;
}

// Goes through memcpy, as wr32 does, so that a field at an arbitrary offset of a value can be
// accessed without assumptions on its alignment or on the type it is declared with.
static inline uint32_t
rd32(const void *p)
{
    uint32_t x;
    memcpy(&x, p, 4);
    return x;
}

static void
wr32(void *p, uint32_t x)
{
    memcpy(p, &x, 4);
}

// Takes n from the budget, or leaves it as it is and returns false when n is more than what
// remains. Comparing before subtracting matters because the budget is unsigned: it would wrap to a
// huge number instead of going below zero.
static bool
charge(PerReader *r, uint64_t n)
{
    if (n > r->budget)
        return false;
    r->budget -= n;
    return true;
}

// Gives zeroed memory, or null both when the budget refuses n and when the allocation fails;
// callers report the two alike as "not enough memory".
static void *
dalloc(PerReader *r, uint64_t n)
{
    if (!charge(r, n))
        return nullptr;
    return asn1_mallocz((size_t)n);
}

// The octets counted by taken have been moved into the cache, of which nbits bits are still
// unread. With len 10, taken 4 and nbits 5 there are 6 * 8 + 5 = 53 bits left.
static uint64_t
bits_left(const PerReader *r)
{
    return (r->len - r->taken) * 8 + r->nbits;
}

// ---------------------------------------------------------------- copy routines

// Takes count whole octets from a reader on an octet boundary (checked by
// the caller against what is left), copying them to dst when not null.
static void
take_octets(PerReader *r, uint8_t *dst, uint64_t count)
{
    uint64_t at = per_reader_bits(r) / 8;
    if (dst)
        memcpy(dst, r->data + at, (size_t)count);
    // The cache may have held octets read ahead, so the position is computed first and the cache
    // then emptied; stale bits would otherwise be read again after the copied octets.
    r->taken = at + count;
    r->nbits = 0;
    r->cache = 0;
}

// Takes count octets from a reader off the octet boundary (checked by the
// caller against what is left): each octet joins the low bits of one input
// octet with the high bits of the next; the reader then stands after them.
static void
take_octets_unaligned(PerReader *r, uint8_t *dst, uint64_t count)
{
    uint64_t pos = per_reader_bits(r);
    const uint8_t *src = r->data + pos / 8;
    // sh is from 1 to 7 here. With 0, the reader would have to stand on an octet boundary, which
    // is the case of take_octets, and the code below would load an octet past the copied ones.
    uint32_t sh = (uint32_t)(pos % 8);
    uint64_t i = 0;
    // eight at a time while nine input octets remain
    uint64_t avail = r->len - pos / 8;
    // Each round needs src[i + 8] as well as the eight octets loaded, hence the 9. With sh = 3,
    // the eight octets move left by 3 bits and the 3 freed low bits are the top 3 bits of src[i +
    // 8], that is src[i + 8] >> 5. The byte swaps make the shift run in stream order on a
    // little-endian machine.
    for (; i + 9 <= avail && i + 8 <= count; i += 8) {
        uint64_t x;
        memcpy(&x, src + i, 8);
        x = __builtin_bswap64(x);
        uint64_t y = __builtin_bswap64((x << sh) | (uint64_t)(src[i + 8] >> (8 - sh)));
        memcpy(dst + i, &y, 8);
    }
    for (; i < count; i++)
        dst[i] = (uint8_t)((src[i] << sh) | (src[i + 1] >> (8 - sh)));
    // stand at bit pos + 8 count: the rest of its octet in the cache
    uint64_t end = pos + 8 * count;
    // The last octet used is only partly consumed, so it is counted as taken and its unread bits
    // go to the top of the cache, where the next read expects them. From pos 3 with count 2, end
    // is 19: taken becomes 3, nbits 5, and data[2] is shifted left by 59, which drops its 3 used
    // bits.
    r->taken = end / 8 + 1;
    r->nbits = 8 - (uint32_t)(end % 8);
    r->cache = (uint64_t)r->data[end / 8] << (56 + end % 8);
}

// Points at the buffer and length fields of the destination. A buffer grown for an early fragment
// therefore already belongs to the destination if a later fragment fails, and is released with it.
struct OctetSink {
    uint8_t **buf;
    uint64_t *len;
};

// Copy callback for per_read_fragmented and read_sized: first is the number of octets delivered by
// earlier fragments, count the size of this one. The buffer grows to first + count, but only count
// is charged, since the earlier octets were charged in their own calls.
static int
copy_octets(PerReader *r, uint64_t first, uint64_t count, void *ctx)
{
    OctetSink *s = static_cast<OctetSink *>(ctx);
    if (count * 8 > bits_left(r))
        return per_reader_fail(r, "reading after end of stream");
    if (!charge(r, count))
        return per_reader_fail(r, "not enough memory");
    uint8_t *p = static_cast<uint8_t *>(asn1_realloc(*s->buf, (size_t)(first + count)));
    if (!p)
        return per_reader_fail(r, "not enough memory");
    *s->buf = p;
    if (per_reader_bits(r) % 8 == 0) {
        take_octets(r, p + first, count);
        *s->len = first + count;
        return 0;
    }
    take_octets_unaligned(r, p + first, count);
    *s->len = first + count;
    return 0;
}

// The octets of an open type: on an octet boundary and in one fragment they
// are read where they lie in the input, else copied as by copy_octets.
struct OpenSink {
    uint8_t *buf;          ///< copied octets (asn1_malloc)
    uint64_t len;          ///< octets copied
    const uint8_t *direct; ///< the octets in the input or in small, or null
    uint8_t small[256];    ///< a short first fragment off the octet boundary
};

// Every way through this callback charges exactly count, even when nothing is copied, because
// read_open gives the whole total back to the budget afterwards. A path that did not charge would
// make the budget grow with each open type.
static int
open_octets(PerReader *r, uint64_t first, uint64_t count, void *ctx)
{
    OpenSink *s = static_cast<OpenSink *>(ctx);
    uint64_t pos = per_reader_bits(r);
    // Only the first fragment can be used where it lies, since fragments are separated by their
    // length octets in the input. Off the boundary it must also fit in small; a longer one goes to
    // the allocated buffer through copy_octets.
    if (first == 0 && (pos % 8 == 0 || count <= sizeof s->small)) {
        if (count * 8 > bits_left(r))
            return per_reader_fail(r, "reading after end of stream");
        if (!charge(r, count))
            return per_reader_fail(r, "not enough memory");
        if (pos % 8 == 0) {
            s->direct = r->data + pos / 8;
            take_octets(r, nullptr, count);
        } else {
            // off the octet boundary: shifted into the sink's own room
            take_octets_unaligned(r, s->small, count);
            s->direct = s->small;
        }
        return 0;
    }
    // direct can describe a single contiguous run only, so once a second fragment arrives the
    // first is moved to an allocated buffer, and direct is cleared so that read_open takes buf.
    if (s->direct) {
        // a later fragment: the first one goes to the buffer
        uint8_t *p = static_cast<uint8_t *>(asn1_malloc((size_t)first));
        if (!p)
            return per_reader_fail(r, "not enough memory");
        memcpy(p, s->direct, (size_t)first);
        s->buf = p;
        s->len = first;
        s->direct = nullptr;
    }
    OctetSink sink = {&s->buf, &s->len};
    return copy_octets(r, first, count, &sink);
}

// Passes over octets that nobody keeps. Nothing is allocated, so nothing is charged, and reading 8
// bits at a time works on or off an octet boundary.
static int
skip_octets(PerReader *r, uint64_t, uint64_t count, void *)
{
    if (count * 8 > bits_left(r))
        return per_reader_fail(r, "reading after end of stream");
    for (uint64_t i = 0; i < count; i++) {
        uint32_t b;
        if (per_read_bits(r, 8, &b))
            return -1;
    }
    return 0;
}

// Here first, count and s->len are in bits while the buffer is in octets. Only the octets added by
// this call are charged: going from 11 to 20 bits takes the buffer from 2 to 3 octets and charges
// 1.
static int
copy_bits(PerReader *r, uint64_t first, uint64_t count, void *ctx)
{
    ASN1BitString *s = static_cast<ASN1BitString *>(ctx);
    if (count > bits_left(r))
        return per_reader_fail(r, "reading after end of stream");
    uint64_t total = first + count;
    uint64_t old = (first + 7) / 8, need = (total + 7) / 8;
    if (!charge(r, need - old))
        return per_reader_fail(r, "not enough memory");
    uint8_t *p = static_cast<uint8_t *>(asn1_realloc(s->buf, (size_t)need));
    if (!p)
        return per_reader_fail(r, "not enough memory");
    // The loop below only ORs single bits in, so new octets must start at zero; this also leaves
    // the unused low bits of the last octet zero.
    memset(p + old, 0, (size_t)(need - old));
    s->buf = p;
    uint64_t i = first;
    while (i < total) {
        uint32_t b;
        // For 11 bits from 0, the first 8 are stored as one octet and the remaining 3 go one by
        // one to masks 0x80, 0x40 and 0x20 of p[1]. If first is not a multiple of 8, single bits
        // are read up to the next octet boundary.
        if (i % 8 == 0 && total - i >= 8) {
            // a whole new octet (zeroed above)
            if (per_read_bits(r, 8, &b))
                return -1;
            p[i / 8] = (uint8_t)b;
            i += 8;
        } else {
            if (per_read_bits(r, 1, &b))
                return -1;
            if (b)
                p[i / 8] |= (uint8_t)(0x80 >> (i % 8));
            i++;
        }
        s->len = i;
    }
    return 0;
}

struct CharSink {
    ASN1OctetString *s;
    uint32_t width;
    PerAlphabet *ab;
};

static int
copy_chars(PerReader *r, uint64_t first, uint64_t count, void *ctx)
{
    CharSink *c = static_cast<CharSink *>(ctx);
    // Dividing what is left avoids an overflow of count * bits: with 30 bits left and 7 bits per
    // character, 30 / 7 = 4 characters are allowed. When bits is 0 the characters take no input,
    // so this test cannot limit count and the charge below does.
    if (c->ab->bits && count > bits_left(r) / c->ab->bits)
        return per_reader_fail(r, "reading after end of stream");
    uint64_t bytes = (first + count) * c->width;
    if (!charge(r, count * c->width))
        return per_reader_fail(r, "not enough memory");
    uint8_t *p = static_cast<uint8_t *>(asn1_realloc(c->s->buf, (size_t)(bytes ? bytes : 1)));
    if (!p)
        return per_reader_fail(r, "not enough memory");
    c->s->buf = p;
    for (uint64_t i = first; i < first + count; i++) {
        uint32_t code, ch;
        // The position is noted before the read so that the error points at the first bit of the
        // bad character, not after it.
        uint64_t start = per_reader_bits(r);
        if (per_read_bits(r, c->ab->bits, &code))
            return -1;
        if (per_alphabet_char(c->ab, code, &ch)) {
            r->error.bit_pos = (uint32_t)start;
            return per_reader_fail(r, "character outside range");
        }
        if (c->width == 1) {
            p[i] = (uint8_t)ch;
        } else if (c->width == 2) {
            uint16_t h = (uint16_t)ch;
            memcpy(p + 2 * i, &h, 2);
        } else {
            memcpy(p + 4 * i, &ch, 4);
        }
        // The length counts characters, not bytes, and moves on only after a character has been
        // stored.
        c->s->len = i + 1;
    }
    return 0;
}

struct ElemSink {
    ASN1SeqOf *s;
    uint64_t esize;
    const ASN1Type *et;
    bool capacity;
    const PerSeqPlan *plan; ///< summary of a SEQUENCE/SET element type, or null
    PerSeqOp leaf;          ///< a scalar element type's inline form (PerLeaf)
};

static int
copy_elems(PerReader *r, uint64_t first, uint64_t count, void *ctx)
{
    ElemSink *e = static_cast<ElemSink *>(ctx);
    uint64_t total = first + count;
    // Tested before any multiplication by esize, so that total * esize below cannot wrap and give
    // a buffer smaller than the elements written to it.
    if (e->esize && total > SIZE_MAX / e->esize)
        return per_reader_fail(r, "not enough memory");
    // An element of size zero still costs 1. Elements such as NULL take no input either, so
    // without this a large count would cost nothing but time.
    if (!charge(r, count * (e->esize ? e->esize : 1)))
        return per_reader_fail(r, "not enough memory");
    uint64_t bytes = total * e->esize;
    uint8_t *p = static_cast<uint8_t *>(asn1_realloc(e->s->elems, (size_t)(bytes ? bytes : 1)));
    if (!p)
        return per_reader_fail(r, "not enough memory");
    // New elements are zeroed and included in count before any of them is decoded. If one fails
    // halfway, the list handed to asn1_free_value has no uninitialised element. The realloc above
    // may also move the array, so no pointer to an element may be kept from one fragment to the
    // next.
    memset(p + first * e->esize, 0, (size_t)(count * e->esize));
    e->s->elems = p;
    e->s->count = total;
    if (e->capacity)
        e->s->capacity = total;
    for (uint64_t i = first; i < total; i++) {
        void *ev = p + i * e->esize;
        // The quick form is tried first, without touching the path. When it declines, it has
        // consumed nothing, so the general path below starts from the same bit. At the nesting
        // limit both shortcuts are passed by, and decode reports the error.
        if (e->leaf.leaf && r->nesting < PER_MAX_NESTING && decode_leaf_op(r, &e->leaf, ev) == 0)
            continue;
        per_path_push_index(&r->path, (uint32_t)i);
        if (e->plan && r->nesting < PER_MAX_NESTING) {
            // decode_seq_with is called without going through decode, so the level that decode
            // would count is counted here.
            r->nesting++;
            int rc = decode_seq_with(r, e->et, e->plan, ev);
            r->nesting--;
            if (rc)
                return -1;
        } else if (decode_item(r, e->et, ev)) {
            return -1;
        }
        per_path_pop(&r->path);
    }
    return 0;
}

// ---------------------------------------------------------------- helpers

// Reads an open type's octets and decodes them with fn into v.
__attribute__((noinline)) static int
read_open(PerReader *r, const ASN1Type *t, void *v,
          int (*fn)(PerReader *, const ASN1Type *, void *))
{
    OpenSink sink; // small is not cleared: only what is copied in is read
    sink.buf = nullptr;
    sink.len = 0;
    sink.direct = nullptr;
    uint64_t total;
    uint64_t start = per_reader_bits(r);
    if (per_read_fragmented(r, open_octets, &sink, &total)) {
        asn1_free(sink.buf);
        return -1;
    }
    // A null sink.direct and a null sink.buf are thus never handed to the inner reader, and an
    // empty open type is an error reported at its length.
    if (!total) {
        asn1_free(sink.buf);
        r->error.bit_pos = (uint32_t)start;
        return per_reader_fail(r, "unexpected zero length");
    }
    r->budget += total; // the octets are released below
    PerReader inner;
    per_reader_init(&inner, sink.direct ? sink.direct : sink.buf, total, r->aligned);
    // The inner reader continues the outer one: the path gives errors their full name, the chain
    // lets an inner open type find the enclosing sequences, and budget and nesting keep the limits
    // in force across open types. Only the budget has to be copied back, since what was allocated
    // inside stays spent.
    per_path_copy(&inner.path, &r->path);
    inner.chain = r->chain;
    inner.budget = r->budget;
    inner.nesting = r->nesting;
    int rc = fn(&inner, t, v);
    r->budget = inner.budget;
    if (rc)
        r->error = inner.error;
    asn1_free(sink.buf);
    return rc ? -1 : 0;
}

__attribute__((noinline)) static int
skip_open(PerReader *r)
{
    uint64_t total;
    return per_read_fragmented(r, skip_octets, nullptr, &total);
}

// Length or count with its constraint, then the content (mirror of the
// encoder's write_sized).
static int
read_sized(PerReader *r, const Asn1Bounds *b, bool ext, bool align_fixed, bool align_variable,
           PerReadCopyFn *copy, void *ctx, const char *short_msg)
{
    uint64_t ub = b->has_ub ? (uint32_t)b->ub : UINT64_MAX;
    uint64_t lb = (uint32_t)b->lb;
    if (ext) {
        uint32_t bit;
        if (per_read_bits(r, 1, &bit))
            return -1;
        // An extension bit of 1 means a size outside the root constraint, so a general length
        // follows and neither bound applies.
        if (bit)
            return per_read_fragmented(r, copy, ctx, nullptr);
    }
    // A fixed size is not sent at all, so n keeps lb. For a size of 1 to 4 the range is 3, read in
    // 2 bits: bits 10 give n = 1 + 2 = 3. An empty content calls neither the alignment nor copy,
    // and the destination keeps its initial state.
    if (b->has_ub && ub <= 65535) {
        int64_t n = (int64_t)lb;
        if (lb != ub && per_read_constrained(r, (int64_t)lb, (int64_t)ub, &n))
            return -1;
        if (r->aligned && n) {
            bool fixed = lb == ub;
            if (((fixed && align_fixed) || (!fixed && align_variable)) && per_read_align(r))
                return -1;
        }
        return n ? copy(r, 0, (uint64_t)n, ctx) : 0;
    }
    uint64_t total;
    uint64_t start = per_reader_bits(r);
    if (per_read_fragmented(r, copy, ctx, &total))
        return -1;
    // The size is known only after the last fragment, so the lower end is checked once the content
    // has been stored; on failure the content stays with the destination and is freed along with
    // it.
    if (total < lb) {
        r->error.bit_pos = (uint32_t)start;
        return per_reader_fail(r, "%s", short_msg);
    }
    return 0;
}

// Tells how the 32 bits of a lower bound are to be widened. Only a type with a non-negative lower
// bound and no extension marker is unsigned; an extensible one counts as signed because a value
// outside its root may be negative.
static bool
int_signed(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    return !((f & ASN1_F_LB) && t[1].v >= 0 && !(f & ASN1_F_EXT));
}

static int
decode_int32(PerReader *r, const ASN1Type *t, void *v)
{
    uint32_t f = asn1_type_flags(t);
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    int64_t x;
    if (f & ASN1_F_EXT) {
        uint32_t bit;
        if (per_read_bits(r, 1, &bit))
            return -1;
        // Values outside the root are sent as unconstrained integers, and the bounds are not
        // applied to them.
        if (bit) {
            if (per_read_unconstrained(r, &x))
                return -1;
            wr32(v, (uint32_t)x);
            return 0;
        }
    }
    if (b.has_lb && b.has_ub) {
        if (per_read_constrained(r, b.lb, b.ub, &x))
            return -1;
        wr32(v, (uint32_t)x);
        return 0;
    }
    if (b.has_lb) {
        // A lower bound of 3000000000 widens to itself when unsigned, but would become -1294967296
        // when signed, and every value decoded relative to it would be wrong.
        int64_t lb = int_signed(t) ? (int64_t)(int32_t)b.lb : (int64_t)(uint32_t)b.lb;
        if (per_read_semi_constrained(r, lb, &x))
            return -1;
    } else if (per_read_unconstrained(r, &x)) {
        return -1;
    }
    // A type with both bounds has returned above, so has_ub holds here only when there is no lower
    // bound. Such a value is encoded as unconstrained, and the encoding itself does not keep it
    // below the upper end.
    if (b.has_ub && x > (int64_t)(int32_t)b.ub)
        return per_reader_fail(r, "integer < higher end (%d > %d)", (int32_t)x, (int32_t)b.ub);
    wr32(v, (uint32_t)x);
    return 0;
}

static int
read_bigint_bits(PerReader *r, ASN1BigInt *x, uint32_t nbits)
{
    // Comes before the allocation, so the limbs are never more than the remaining input can fill.
    if (nbits > bits_left(r))
        return per_reader_fail(r, "reading after end of stream");
    uint32_t limbs = (nbits + 31) / 32;
    if (!charge(r, (uint64_t)limbs * 4))
        return per_reader_fail(r, "not enough memory");
    uint32_t *p = static_cast<uint32_t *>(asn1_realloc(x->limbs, (size_t)(limbs ? limbs : 1) * 4));
    if (!p)
        return per_reader_fail(r, "not enough memory");
    x->limbs = p;
    x->capacity = limbs ? limbs : 1;
    memset(p, 0, (size_t)x->capacity * 4);
    // Bits come most significant first, while limbs are stored least significant first. With nbits
    // = 40 there are 2 limbs, and the first bit read, i = 39, goes to bit 7 of p[1].
    for (uint32_t i = nbits; i-- > 0;) {
        uint32_t b;
        if (per_read_bits(r, 1, &b))
            return -1;
        p[i / 32] |= b << (i % 32);
    }
    x->count = limbs;
    x->sign = 0;
    // Leading zero limbs are dropped, so that zero has count 0, the form that decode_bigint tests
    // for in its range.
    while (x->count && !x->limbs[x->count - 1])
        x->count--;
    return 0;
}

__attribute__((noinline)) static int
decode_bigint(PerReader *r, const ASN1Type *t, void *v)
{
    uint32_t f = asn1_type_flags(t);
    ASN1BigInt *x = static_cast<ASN1BigInt *>(v);
    // The bounds follow the type word in order, but only those present take a slot: the upper
    // bound is at t[2] after a lower bound and at t[1] without one.
    uint32_t i = 1;
    const ASN1BigInt *lb = (f & ASN1_F_LB) ? static_cast<const ASN1BigInt *>(t[i++].p) : nullptr;
    const ASN1BigInt *ub = (f & ASN1_F_UB) ? static_cast<const ASN1BigInt *>(t[i++].p) : nullptr;
    if (f & ASN1_F_EXT) {
        uint32_t bit;
        if (per_read_bits(r, 1, &bit))
            return -1;
        if (bit)
            return per_read_bigint_signed(r, x);
    }
    if (!lb)
        return per_read_bigint_signed(r, x);
    uint64_t start = per_reader_bits(r);
    int rc = 0;
    ASN1BigInt range;
    asn1_bigint_init(&range);
    // Without an upper bound the value is sent as a length in octets, then the non-negative offset
    // from the lower bound.
    if (!ub) {
        uint32_t n;
        if (per_read_length(r, &n))
            return -1;
        if (!n)
            return per_reader_fail(r, "integer cannot have zero length");
        if (per_read_bigint(r, n, x))
            return -1;
    } else {
        if (asn1_bigint_add(&range, ub, lb, 1))
            return per_reader_fail(r, "not enough memory");
        uint64_t r64;
        bool small = asn1_bigint_get_u64(&range, &r64) == 0;
        // x receives the offset from lb in one of five forms: nothing for a single possible value,
        // the fewest bits that hold the range (unaligned, or up to 254), one aligned octet for
        // 255, two up to 65535, and beyond that a length followed by that many octets. r64 is
        // looked at only when small is true, as it is not meaningful otherwise.
        if (range.count == 0) {
            x->count = 0;
        } else if (!r->aligned || (small && r64 <= 254)) {
            rc = read_bigint_bits(r, x, asn1_bigint_bit_length(&range));
        } else if (small && r64 == 255) {
            rc = per_read_align(r) || read_bigint_bits(r, x, 8) ? -1 : 0;
        } else if (small && r64 <= 65535) {
            rc = per_read_align(r) || read_bigint_bits(r, x, 16) ? -1 : 0;
        } else {
            uint32_t bits = asn1_bigint_bit_length(&range);
            uint32_t rn = bits ? (bits + 7) / 8 : 1;
            uint32_t nb = 0;
            // The field holds the number of octets minus one, in just enough bits for the longest
            // offset. A range of 40 bits has rn = 5, which gives nb = 3; a field of 2 then means 3
            // octets.
            while ((1u << nb) < rn)
                nb++;
            uint32_t n1;
            rc = per_read_bits(r, nb, &n1) || per_read_align(r) || per_read_bigint(r, n1 + 1, x)
                         ? -1
                         : 0;
        }
        // The field can hold more than the range: a range of 5 is read in 3 bits, which can also
        // carry 6 and 7. The test must come before lb is added, while x is still an offset.
        if (!rc && asn1_bigint_compare(x, &range) > 0) {
            r->error.bit_pos = (uint32_t)start;
            rc = per_reader_fail(r, "overflow in constrained whole number");
        }
    }
    asn1_bigint_free(&range);
    if (rc)
        return -1;
    if (asn1_bigint_add(x, x, lb, 0))
        return per_reader_fail(r, "not enough memory");
    return 0;
}

// The value stored is the position in the type's list, not the number attached to the name.
// Additions are numbered after the root: with 4 root values, addition 1 is stored as 5. k is not
// compared with the known additions, so an index beyond them can reach the caller.
static int
decode_enum(PerReader *r, const ASN1Type *t, void *v)
{
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    uint32_t nroot = (uint32_t)t[1].v;
    uint32_t bit = 0;
    if (ext && per_read_bits(r, 1, &bit))
        return -1;
    if (bit) {
        uint32_t k;
        if (per_read_small(r, &k))
            return -1;
        wr32(v, nroot + k);
        return 0;
    }
    int64_t x;
    if (per_read_constrained(r, 0, (int64_t)nroot - 1, &x))
        return -1;
    wr32(v, (uint32_t)x);
    return 0;
}

// Scalar values decoded without the general dispatch (most components of
// the RRC and AP messages). @return 1 when t is not such a scalar.
static inline int
decode_leaf(PerReader *r, const ASN1Type *t, void *v)
{
    // At the limit even a scalar is declined, so that decode_item goes on to decode, the one place
    // that reports the nesting error.
    if (r->nesting >= PER_MAX_NESTING)
        return 1;
    switch (asn1_type_kind(t)) {
    case ASN1_ENUMERATED:
        // Failures are turned into -1 so that 1 keeps its single meaning, a type for the general
        // dispatch.
        return decode_enum(r, t, v) ? -1 : 0;
    case ASN1_BOOLEAN: {
        uint32_t b;
        if (per_read_bits(r, 1, &b))
            return -1;
        wr32(v, b);
        return 0;
    }
    case ASN1_NULL:
        return 0;
    case ASN1_INTEGER:
        if (asn1_type_flags(t) & ASN1_F_BIG)
            return 1;
        return decode_int32(r, t, v) ? -1 : 0;
    default:
        return 1;
    }
}

// A component, element or alternative value.
static inline int
decode_item(PerReader *r, const ASN1Type *t, void *v)
{
    int rc = decode_leaf(r, t, v);
    return rc == 1 ? decode(r, t, v) : rc;
}

// A scalar root component decoded inline (PerLeaf). @return 0 when
// decoded, 1 when it needs the general path (nothing has been read then).
static inline int
decode_leaf_op(PerReader *r, const PerSeqOp *op, void *cv)
{
    switch (op->leaf) {
    case PER_LEAF_NULL:
        return 0;
    case PER_LEAF_BOOL:
        // A lack of input is answered with 1, not with an error: the general path then reads the
        // same bit, fails and reports it with the component's name on the path.
        if (!per_reader_have(r, 1))
            return 1;
        wr32(cv, (uint32_t)per_reader_take(r, 1));
        return 0;
    case PER_LEAF_RANGE: {
        // In the aligned variant a range of 255 or more is sent in octets after padding, which the
        // bit field read below does not handle.
        if (r->aligned && op->b.range > 254)
            return 1;
        uint32_t nb = op->nbits;
        uint32_t off = 0;
        if (nb) {
            if (!per_reader_have(r, nb))
                return 1;
            // The bits are looked at in the top of the cache and taken only once accepted, so the
            // general path can read them again. With range 5 and nbits 3, bits 110 give 6 and are
            // declined. nb = 0 is kept away from here because a shift by 64 is undefined.
            off = (uint32_t)(r->cache >> (64 - nb));
            // an extension bit of 1 has its top bit set: beyond the range
            if (off > op->b.range)
                return 1;
            per_reader_take(r, nb);
        }
        wr32(cv, op->b.lb + off);
        return 0;
    }
    default:
        return 1;
    }
}

// A component of a SEQUENCE or of an extension group, named name, into cv:
// inline when it can be, else with its name on the path.
static inline int
decode_comp(PerReader *r, const PerSeqOp *op, const char *name, void *cv)
{
    int rc;
    // The summary comes from per_seq_plan_child; when temp is set it was made for this call and
    // must be freed after the decoding that uses it. The nesting level is counted here, since
    // decode is bypassed.
    if (op->leaf == PER_LEAF_SEQ && r->nesting < PER_MAX_NESTING) {
        per_path_push_name(&r->path, name);
        PerSeqPlan *temp;
        const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
        r->nesting++;
        rc = cp ? decode_seq_with(r, op->type, cp, cv) : per_reader_fail(r, "not enough memory");
        r->nesting--;
        if (temp)
            per_seq_plan_free(temp);
        // The name is removed on success only, here and in the other branches, so after a failure
        // the path still leads to the component that failed.
        if (!rc)
            per_path_pop(&r->path);
        return rc;
    }
    if (op->leaf == PER_LEAF_SEQOF && r->nesting < PER_MAX_NESTING) {
        per_path_push_name(&r->path, name);
        PerSeqPlan *temp;
        // without a summary (no memory) the list looks its element's up
        const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
        r->nesting++;
        rc = decode_seq_of(r, op->type, cv, cp);
        r->nesting--;
        if (temp)
            per_seq_plan_free(temp);
        if (!rc)
            per_path_pop(&r->path);
        return rc;
    }
    if (op->leaf && r->nesting < PER_MAX_NESTING && decode_leaf_op(r, op, cv) == 0)
        return 0;
    per_path_push_name(&r->path, name);
    rc = decode_item(r, op->type, cv);
    if (!rc)
        per_path_pop(&r->path);
    return rc;
}

// The members of an extension group, from the group's open type: a
// presence bit for each OPTIONAL or DEFAULT member (read at once when the
// input holds them all), stored in its flag (mandatory members are present;
// an absent DEFAULT member stays absent, as an extension addition's presence
// is its flag), then the members whose flag is set.
__attribute__((noinline)) static int
decode_group(PerReader *r, const ASN1Type *, void *ctx)
{
    PerGroup *g = static_cast<PerGroup *>(ctx);
    void *v = const_cast<void *>(g->value);
    const PerSeqOp *ops = g->ops;
    uint32_t nbits = 0;
    for (uint32_t i = 0; i < g->count; i++)
        nbits += ops[i].pres != ASN1_C_MANDATORY;
    // When the bits cannot be taken at once they are read one by one, and per_read_bits then
    // reports a missing one.
    bool at_once = nbits && nbits <= 57 && per_reader_have(r, nbits);
    uint64_t bits = at_once ? per_reader_take(r, nbits) : 0;
    for (uint32_t i = 0; i < g->count; i++) {
        uint32_t pres = ops[i].pres;
        uint32_t bit = 1;
        if (pres != ASN1_C_MANDATORY) {
            // The first member has the highest bit: with nbits = 3 and bits 101, the optional
            // members get 1, 0 and 1. nbits serves as the countdown from here on.
            if (at_once)
                bit = (uint32_t)(bits >> --nbits) & 1;
            else if (per_read_bits(r, 1, &bit))
                return -1;
        }
        wr32(at(v, g->aux[i]), bit);
    }
    // A second pass is needed because the presence bits of the whole group come before its first
    // member.
    for (uint32_t i = 0; i < g->count; i++) {
        if (!rd32(at(v, g->aux[i])))
            continue;
        if (decode_comp(r, &ops[i], ops[i].name, at(v, ops[i].off)))
            return -1;
    }
    return 0;
}

// A single extension addition, from its open type, through its component
// record (passed as the type): as decode() would, without looking the
// summary of a SEQUENCE up again. Its name is on the path already.
static int
decode_addition(PerReader *r, const ASN1Type *opaque, void *cv)
{
    // decode_seq_body passes a PerSeqOp through read_open's type argument. It is turned back here
    // before use and must not be read as an ASN1Type anywhere on the way.
    const PerSeqOp *op = reinterpret_cast<const PerSeqOp *>(opaque);
    if (r->nesting < PER_MAX_NESTING) {
        if (op->leaf == PER_LEAF_SEQ || op->leaf == PER_LEAF_SEQOF) {
            PerSeqPlan *temp;
            const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
            r->nesting++;
            int rc;
            if (op->leaf == PER_LEAF_SEQOF)
                rc = decode_seq_of(r, op->type, cv, cp);
            else
                rc = cp ? decode_seq_with(r, op->type, cp, cv)
                        : per_reader_fail(r, "not enough memory");
            r->nesting--;
            if (temp)
                per_seq_plan_free(temp);
            return rc;
        }
        if (op->leaf && decode_leaf_op(r, op, cv) == 0)
            return 0;
    }
    return decode(r, op->type, cv);
}

static int
decode_seq_body(PerReader *r, const ASN1Type *t, const PerSeqPlan *p, void *v)
{
    uint32_t root = p->root;
    const ASN1Component *c = asn1_seq_components(t);
    uint32_t extbit = 0;
    if (p->ext && per_read_bits(r, 1, &extbit))
        return -1;
    // Presence bits of the root, all read at once when the input holds them:
    // OPTIONAL ones go to their flags, absent DEFAULT ones take the default;
    // the present components are marked for the walk below.
    // Word 0 of the present components' bits stays in a register; the words
    // beyond (more than 64 root components) are kept in memory.
    uint32_t words = (root + 63) / 64;
    // Starts from the mandatory components, to which the presence bits read below are added.
    // present[0] is never written, so word 0 must be taken from present0. Past 256 root components
    // the words are allocated, and everything up to their release below leaves its loop through rc
    // instead of returning.
    uint64_t present0 = words ? p->mand[0] : 0;
    uint64_t local[4];
    uint64_t *present = local;
    if (words > 4) {
        present = static_cast<uint64_t *>(asn1_malloc((size_t)words * 8));
        if (!present)
            return per_reader_fail(r, "not enough memory");
    }
    for (uint32_t k = 1; k < words; k++)
        present[k] = p->mand[k];
    int rc = 0;
    if (p->nopt) {
        uint64_t start = per_reader_bits(r);
        bool at_once = p->nopt <= 57 && per_reader_have(r, p->nopt);
        uint64_t bits = at_once ? per_reader_take(r, p->nopt) : 0;
        if (at_once && p->opt_only) {
            // every bit is an OPTIONAL component's flag
            const PerOptBit *o = p->opt;
            for (uint32_t k = 0, left = p->nopt; k < p->nopt; k++) {
                uint64_t bit = bits >> --left & 1;
                wr32(at(v, o[k].aux), (uint32_t)bit);
                // The first component has the highest of the nopt bits. The shift requires each
                // index to be below 64, which a summary with opt_only set has to guarantee.
                present0 |= bit << o[k].index;
            }
        }
        for (uint32_t k = 0; k < p->nopt && !(at_once && p->opt_only); k++) {
            const PerOptBit *o = &p->opt[k];
            uint32_t bit;
            if (at_once) {
                bit = (uint32_t)(bits >> (p->nopt - 1 - k)) & 1;
            } else if (per_read_bits(r, 1, &bit)) {
                rc = -1;
                break;
            }
            if (o->pres == ASN1_C_OPTIONAL) {
                // An OPTIONAL component records its presence in its flag. A DEFAULT one has no
                // flag to write here: it gets the default value now when absent, or is marked
                // present and decoded by the walk below.
                wr32(at(v, o->aux), bit);
            } else if (!bit && asn1_set_default(v, &c[o->index])) {
                rc = per_reader_fail(r, "not enough memory");
                // where the component's presence bit ended
                r->error.bit_pos = (uint32_t)(start + k + 1);
                break;
            }
            if (o->index < 64)
                present0 |= (uint64_t)bit << o->index;
            else
                present[o->index / 64] |= (uint64_t)bit << (o->index % 64);
        }
    }
    for (uint32_t k = 0; k < words && !rc; k++) {
        // Clearing the lowest set bit each time visits the components in rising order, which is
        // the order of their encodings: m = 1010 in binary gives components 1 and then 3.
        for (uint64_t m = k ? present[k] : present0; m && !rc; m &= m - 1) {
            uint32_t i = 64 * k + (uint32_t)__builtin_ctzll(m);
            const PerSeqOp *op = &p->op[i];
            rc = decode_comp(r, op, op->name, at(v, op->off));
        }
    }
    if (present != local)
        asn1_free(present);
    if (rc || !extbit)
        return rc;
    // extension additions: a slot per single addition or group
    uint32_t nslots;
    uint32_t big;
    if (per_read_bits(r, 1, &big))
        return -1;
    if (!big) {
        // A small count is sent as a 0 bit and 6 bits holding the count minus one, so 000010 means
        // 3 slots and 64 is the most this form can give.
        if (per_read_bits(r, 6, &nslots))
            return -1;
        nslots++;
    } else {
        if (per_read_length(r, &nslots))
            return -1;
        if (!nslots)
            return per_reader_fail(r, "unexpected zero length");
    }
    // Each slot has at least its bitmap bit in the input. Checking this first keeps the bitmap,
    // which is not charged to the budget, in proportion to the input.
    if (nslots > bits_left(r))
        return per_reader_fail(r, "reading after end of stream");
    // the slot bitmap, then the slots in order
    uint64_t bm_start_words = (nslots + 63) / 64;
    uint64_t lbm[4] = {0, 0, 0, 0};
    uint64_t *bm = bm_start_words <= 4
                           ? lbm
                           : static_cast<uint64_t *>(asn1_mallocz((size_t)bm_start_words * 8));
    if (!bm)
        return per_reader_fail(r, "not enough memory");
    for (uint32_t k = 0; k < nslots && !rc; k++) {
        uint32_t bit;
        if (per_read_bits(r, 1, &bit))
            rc = -1;
        else if (bit)
            bm[k / 64] |= 1ull << (k % 64);
    }
    for (uint32_t k = 0; k < nslots && !rc; k++) {
        if (!(bm[k / 64] >> (k % 64) & 1))
            continue;
        // The open type's length makes it possible to step over an unknown addition, after which
        // the slots that follow are read as usual.
        if (k >= p->nslots) { // an addition of a later release
            rc = skip_open(r);
            continue;
        }
        const PerExtSlot *sl = &p->slots[k];
        // first indexes c and p->op alike, since both hold the additions after the root
        // components.
        uint32_t i = sl->first;
        if (!sl->group) {
            wr32(at(v, c[i].aux.v), 1);
            per_path_push_name(&r->path, static_cast<const char *>(c[i].name.p));
            rc = read_open(r, reinterpret_cast<const ASN1Type *>(&p->op[i]), at(v, p->op[i].off),
                           decode_addition);
            if (!rc)
                per_path_pop(&r->path);
        } else {
            // ext_aux starts at the first addition, so its index is i - root, while p->op is
            // indexed by i itself. v travels in the group because decode_group has no other way to
            // reach the enclosing value.
            PerGroup g = {p->ext_aux + (i - root), sl->count, v, p->op + i};
            rc = read_open(r, nullptr, &g, decode_group);
        }
    }
    if (bm != lbm)
        asn1_free(bm);
    return rc;
}

static int
decode_seq_with(PerReader *r, const ASN1Type *t, const PerSeqPlan *p, void *v)
{
    // Puts this sequence on the chain that asn1_get_open_type searches for the type of an
    // ASN1_ANY. The node lives in this frame, so the old chain must be put back before returning,
    // on failure too.
    ASN1SeqChain node = {r->chain, t, v};
    const ASN1SeqChain *saved = r->chain;
    r->chain = &node;
    int rc = decode_seq_body(r, t, p, v);
    r->chain = saved;
    return rc;
}

static int
decode_seq(PerReader *r, const ASN1Type *t, void *v)
{
    PerSeqPlan *temp;
    const PerSeqPlan *p = per_seq_plan(t, &temp);
    if (!p)
        return per_reader_fail(r, "not enough memory");
    int rc = decode_seq_with(r, t, p, v);
    if (temp)
        per_seq_plan_free(temp);
    return rc;
}

// A SEQUENCE OF or SET OF; eplan is its element's summary when the caller
// has it, else null (then it is looked up here).
static int
decode_seq_of(PerReader *r, const ASN1Type *t, void *v, const PerSeqPlan *eplan)
{
    uint32_t f = asn1_type_flags(t);
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    ElemSink sink;
    sink.s = static_cast<ASN1SeqOf *>(v);
    sink.capacity = f & ASN1_F_CAPACITY;
    asn1_seq_of_elem(t, &sink.esize, &sink.et);
    PerSeqPlan *temp = nullptr;
    if (!eplan) {
        uint32_t ek = asn1_type_kind(sink.et);
        // a null summary (no memory) leaves the elements to the general path
        if (ek == ASN1_SEQUENCE || ek == ASN1_SET)
            eplan = per_seq_plan(sink.et, &temp);
    }
    sink.plan = eplan;
    sink.leaf = PerSeqOp{};
    // Without a summary the element may still be a scalar with an inline form. The two composite
    // kinds are then cleared, as decode_leaf_op does not handle them and would be tried in vain
    // for each element.
    if (!sink.plan)
        per_leaf_of(sink.et, &sink.leaf);
    if (sink.leaf.leaf == PER_LEAF_SEQ || sink.leaf.leaf == PER_LEAF_SEQOF)
        sink.leaf.leaf = PER_LEAF_NONE;
    int rc = read_sized(r, &b, f & ASN1_F_EXT, false, false, copy_elems, &sink, "too few elements");
    if (temp)
        per_seq_plan_free(temp);
    return rc;
}

static int
decode_choice(PerReader *r, const ASN1Type *t, void *v)
{
    Asn1ChoiceInfo ci;
    asn1_choice_info(t, &ci);
    uint32_t bit = 0;
    if ((asn1_type_flags(t) & ASN1_F_EXT) && per_read_bits(r, 1, &bit))
        return -1;
    uint32_t idx;
    if (!bit) {
        int64_t x;
        if (per_read_constrained(r, 0, ci.nroot - 1, &x))
            return -1;
        idx = (uint32_t)x;
    } else {
        uint32_t k;
        if (per_read_small(r, &k))
            return -1;
        // Without this test a large k would wrap to a root alternative: with nroot = 3, k =
        // 4294967295 would give index 2.
        if (k > UINT32_MAX - ci.nroot)
            return per_reader_fail(r, "choice value %u out of range", k);
        idx = ci.nroot + k;
    }
    wr32(at(v, ci.index_off), idx);
    // Only an extension can get here, since a root index is below nroot. The index is stored, the
    // value is left untouched and decoding succeeds, so a caller must compare the index with the
    // alternatives it knows before using the value.
    if (idx >= ci.nroot + ci.next)
        return skip_open(r);
    // Each alternative takes two entries, its type and then its name. An extension alternative is
    // wrapped in an open type, a root one is encoded in place.
    const ASN1Type *at_ = static_cast<const ASN1Type *>(ci.alts[2 * idx].p);
    per_path_push_name(&r->path, static_cast<const char *>(ci.alts[2 * idx + 1].p));
    int rc = bit ? read_open(r, at_, at(v, ci.value_off), decode)
                 : decode_item(r, at_, at(v, ci.value_off));
    if (!rc)
        per_path_pop(&r->path);
    return rc;
}

__attribute__((noinline)) static int
decode_chars(PerReader *r, const ASN1Type *t, void *v)
{
    ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
    int64_t kind = t[1].v;
    // These kinds are read as a plain general length and octets, with no alphabet or size
    // constraint applied.
    if (kind > 5) {
        OctetSink sink = {&s->buf, &s->len};
        return per_read_fragmented(r, copy_octets, &sink, nullptr);
    }
    PerAlphabet ab;
    Asn1Bounds b;
    if (per_alphabet_init(&ab, t, r->aligned, &b))
        return per_reader_fail(r, "inconsistent number of ranges");
    CharSink sink = {s, asn1_char_width(kind), &ab};
    // The most bits the string can take decides the alignment, and the limit differs by one: 4
    // characters of 4 bits make 16, which is padded when the size varies but not when it is fixed.
    uint64_t ubits = b.has_ub ? (uint64_t)(uint32_t)b.ub * ab.bits : UINT64_MAX;
    return read_sized(r, &b, asn1_type_flags(t) & ASN1_F_EXT, ubits > 16, ubits >= 16, copy_chars,
                      &sink, "string too short");
}

static int
decode(PerReader *r, const ASN1Type *t, void *v)
{
    // A value entered at depth 199 becomes level 200 and is accepted, one entered at 200 is
    // refused. Each case below must leave through break, so that the level is given back at the
    // end.
    if (++r->nesting > PER_MAX_NESTING) {
        r->nesting--;
        return per_reader_fail(r, "too deeply nested");
    }
    uint32_t f = asn1_type_flags(t);
    int rc;
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        rc = decode_seq(r, t, v);
        break;
    case ASN1_CHOICE:
        rc = decode_choice(r, t, v);
        break;
    case ASN1_ENUMERATED:
        rc = decode_enum(r, t, v);
        break;
    case ASN1_BOOLEAN: {
        uint32_t b;
        rc = per_read_bits(r, 1, &b);
        if (!rc)
            wr32(v, b);
        break;
    }
    case ASN1_NULL:
        rc = 0;
        break;
    case ASN1_INTEGER:
        rc = (f & ASN1_F_BIG) ? decode_bigint(r, t, v) : decode_int32(r, t, v);
        break;
    case ASN1_BIT_STRING: {
        Asn1Bounds b;
        asn1_bounds(t, 1, &b);
        // In the aligned variant a fixed string of up to 16 bits follows without padding, and a
        // variable one is always padded. The octet strings below follow the same rule with a limit
        // of 2 octets.
        rc = read_sized(r, &b, f & ASN1_F_EXT, (uint32_t)b.ub > 16, true, copy_bits, v,
                        "string too short");
        break;
    }
    case ASN1_OCTET_STRING: {
        Asn1Bounds b;
        asn1_bounds(t, 1, &b);
        ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
        OctetSink sink = {&s->buf, &s->len};
        rc = read_sized(r, &b, f & ASN1_F_EXT, (uint32_t)b.ub > 2, true, copy_octets, &sink,
                        "string too short");
        break;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF:
        rc = decode_seq_of(r, t, v, nullptr);
        break;
    case ASN1_CHAR_STRING:
        rc = decode_chars(r, t, v);
        break;
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID: {
        ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
        OctetSink sink = {&s->buf, &s->len};
        rc = per_read_fragmented(r, copy_octets, &sink, nullptr);
        break;
    }
    case ASN1_REAL: {
        // The encoding is collected in a temporary buffer that is freed on success and failure
        // alike; v is written only once the number has been decoded.
        uint8_t *buf = nullptr;
        uint64_t len = 0;
        OctetSink sink = {&buf, &len};
        rc = per_read_fragmented(r, copy_octets, &sink, nullptr);
        double d = 0;
        if (!rc && asn1_real_decode(buf, (size_t)len, &d))
            rc = per_reader_fail(r, "real: error in encoding");
        if (!rc)
            memcpy(v, &d, 8);
        asn1_free(buf);
        break;
    }
    case ASN1_TAGGED: {
        const ASN1Type *ref = asn1_tagged_ref(t);
        if (f & ASN1_F_POINTER) {
            int64_t size = asn1_value_size(ref);
            void *p = size > 0 ? dalloc(r, (uint64_t)size) : nullptr;
            if (!p) {
                rc = per_reader_fail(r, "not enough memory");
                break;
            }
            // The pointer is stored before its target is decoded, so that a failure inside leaves
            // the memory reachable from the value, which asn1_per_decode then frees.
            memcpy(v, &p, sizeof p);
            rc = decode(r, ref, p);
        } else {
            rc = decode(r, ref, v);
        }
        break;
    }
    case ASN1_ANY: {
        ASN1OpenType *o = static_cast<ASN1OpenType *>(v);
        const ASN1Type *ot = asn1_get_open_type(r->chain, t);
        // The type may depend on components decoded earlier, found through the chain. When it is
        // found, the octets are decoded into a new value of that type; otherwise they are kept as
        // they are, with type null and len giving their number.
        if (ot) {
            int64_t size = asn1_value_size(ot);
            void *p = size > 0 ? dalloc(r, (uint64_t)size) : nullptr;
            if (!p) {
                rc = per_reader_fail(r, "not enough memory");
                break;
            }
            o->type = ot;
            o->value = p;
            o->len = 0;
            rc = read_open(r, ot, p, decode);
        } else {
            uint8_t *buf = nullptr;
            uint64_t len = 0;
            OctetSink sink = {&buf, &len};
            rc = per_read_fragmented(r, copy_octets, &sink, nullptr);
            // Done even when the read failed: buf may hold earlier fragments, and storing it in
            // the value hands over its ownership.
            o->type = nullptr;
            o->value = buf;
            o->len = len;
        }
        break;
    }
    default:
        rc = per_reader_fail(r, "unsupported type (%d)", asn1_type_kind(t));
        break;
    }
    r->nesting--;
    return rc;
}

int64_t
asn1_per_decode(void **out, const ASN1Type *t, const uint8_t *data, size_t len, ASN1Error *error,
                int aligned)
{
    *out = nullptr;
    PerReader r;
    per_reader_init(&r, data, len, aligned);
    // Set after per_reader_init, on the outermost reader only; the readers of open types share
    // this amount through read_open.
    r.budget = PER_BUDGET_BASE + PER_BUDGET_PER_OCTET * (uint64_t)len;
    void *v = asn1_new_value(t);
    if (!v) {
        per_reader_fail(&r, "not enough memory");
        if (error)
            *error = r.error;
        return -1;
    }
    if (decode(&r, t, v)) {
        // The partly decoded value is freed here and nowhere deeper, which is why the functions
        // above attach each allocation to the value before they go on.
        asn1_free_value(t, v);
        if (error)
            *error = r.error;
        return -1;
    }
    *out = v;
    // Returns the octets used, rounded up: 13 bits give 2. Input left over is not an error here,
    // so a caller that expects none has to compare the result with len.
    return (int64_t)((per_reader_bits(&r) + 7) / 8);
}

int64_t
asn1_uper_decode(void **out, const ASN1Type *t, const uint8_t *data, size_t len, ASN1Error *error)
{
    return asn1_per_decode(out, t, data, len, error, 0);
}

int64_t
asn1_aper_decode(void **out, const ASN1Type *t, const uint8_t *data, size_t len, ASN1Error *error)
{
    return asn1_per_decode(out, t, data, len, error, 1);
}
