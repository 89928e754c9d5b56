// PER encoder (X.691), aligned and unaligned, driven by the descriptors.
#include "asn1_internal.h"
#include "asn1_per_internal.h"

#include "common/asn1_per.h"

static int encode(PerWriter *w, const ASN1Type *t, const void *v);
static int encode_seq_body(PerWriter *w, const ASN1Type *t, const PerSeqPlan *p, const void *v);
static inline int encode_leaf_op(PerWriter *w, const PerSeqOp *op, const void *cv);
static inline int encode_item(PerWriter *w, const ASN1Type *t, const void *v);
static int encode_seq_of(PerWriter *w, const ASN1Type *t, const void *v, const PerSeqPlan *eplan);

static inline const uint8_t *
cat(const void *v, uint64_t off)
{
    return static_cast<const uint8_t *>(v) + off;
}

static uint32_t
rd32(const void *p)
{
    uint32_t x;
    memcpy(&x, p, 4);
    return x;
}

// Buffers of the nested writers of open types, kept for one encoding per
// nesting level so that it does not allocate one per open type. Buffers
// that grew beyond SCRATCH_KEEP octets are released after use.
constexpr unsigned SCRATCH_LEVELS = 16;
constexpr uint64_t SCRATCH_KEEP = 16384;

struct PerScratch {
    ASN1Buffer buf[SCRATCH_LEVELS]; ///< the first `made` are set up
    unsigned used;
    unsigned made;
};

// Encodes into a nested writer and writes the result as an open type
// (X.691 11.2): a fragmented octet count and the octets.
__attribute__((noinline)) static int
write_open(PerWriter *w, const ASN1Type *t, const void *v,
           int (*fn)(PerWriter *, const ASN1Type *, const void *))
{
    PerWriter inner;
    per_writer_init(&inner, w->aligned);
    PerScratch *sc = w->scratch;
    inner.scratch = sc;
    bool pooled = sc && sc->used < SCRATCH_LEVELS;
    if (pooled) {
        if (sc->used == sc->made)
            sc->buf[sc->made++] = ASN1Buffer{};
        inner.out = sc->buf[sc->used];
        sc->buf[sc->used++] = ASN1Buffer{};
        inner.out.len = 0;
        inner.out.error = 0;
    }
    // room for a typical open type at once (a failure shows at the first write)
    asn1_buffer_reserve(&inner.out, 256);
    per_path_copy(&inner.path, &w->path);
    int rc = fn(&inner, t, v);
    if (!rc && per_writer_bits(&inner) == 0)
        rc = per_write_bits(&inner, 8, 0);
    if (!rc && per_flush(&inner))
        rc = per_writer_fail(&inner, "not enough memory");
    if (rc) {
        // report the failure at the outer position plus the inner one
        w->error = inner.error;
        w->error.bit_pos += (uint32_t)per_writer_bits(w);
    } else {
        rc = per_write_fragmented(w, per_copy_octets_w, &inner.out, inner.out.len);
    }
    if (pooled && inner.out.capacity <= SCRATCH_KEEP) {
        sc->buf[--sc->used] = inner.out;
    } else {
        if (pooled)
            sc->used--;
        asn1_free(inner.out.data);
    }
    return rc ? -1 : 0;
}

int
per_copy_octets_w(PerWriter *w, uint64_t first, uint64_t count, const void *ctx)
{
    const ASN1Buffer *b = static_cast<const ASN1Buffer *>(ctx);
    if (w->nbits % 8 == 0) {
        // on an octet boundary: the pending octets, then the block
        if (per_flush(w) ||
            (asn1_buffer_append(&w->out, b->data + first, (size_t)count), w->out.error))
            return per_writer_fail(w, "not enough memory");
        return 0;
    }
    // off the octet boundary by s bits: the whole octets of the pending
    // word go out, then each output octet joins the low bits of one input
    // octet with the high bits of the next, eight at a time
    uint32_t s = w->nbits % 8, whole = w->nbits / 8;
    ASN1Buffer *o = &w->out;
    if (asn1_buffer_reserve(o, o->len + whole + count + 8))
        return per_writer_fail(w, "not enough memory");
    uint8_t *d = o->data + o->len;
    for (uint32_t k = 0; k < whole; k++)
        *d++ = (uint8_t)(w->pending >> (24 - 8 * k));
    uint8_t part = (uint8_t)(w->pending >> (24 - 8 * whole));
    const uint8_t *src = b->data + first;
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t x;
        memcpy(&x, src + i, 8);
        x = __builtin_bswap64(x);
        uint64_t y = __builtin_bswap64(((uint64_t)part << 56) | (x >> s));
        memcpy(d, &y, 8);
        d += 8;
        part = (uint8_t)(x << (8 - s));
    }
    for (; i < count; i++) {
        *d++ = (uint8_t)(part | (src[i] >> s));
        part = (uint8_t)(src[i] << (8 - s));
    }
    o->len = (uint64_t)(d - o->data);
    w->pending = (uint32_t)part << 24;
    w->nbits = s;
    return 0;
}

// Length to send of a BIT STRING defined with named bits: trailing 0 bits
// are removed, then 0 bits added up to the lower size bound (X.691 16.2,
// 16.3).
static uint64_t
named_bits_length(const ASN1BitString *s, uint64_t lb)
{
    uint64_t n = 0;
    for (uint64_t i = (s->len + 7) / 8; i > 0; i--) {
        uint32_t byte = s->buf[i - 1];
        if (i * 8 > s->len) // only the bits within the length count
            byte &= 0xFF00u >> (s->len % 8);
        if (byte) {
            n = i * 8 - (uint64_t)__builtin_ctz(byte);
            break;
        }
    }
    return n < lb ? lb : n;
}

static int
copy_bits(PerWriter *w, uint64_t first, uint64_t count, const void *ctx)
{
    const ASN1BitString *s = static_cast<const ASN1BitString *>(ctx);
    uint64_t i = first;
    uint64_t end = first + count;
    // bits beyond the value's length (a named-bit string padded up to its
    // lower bound) are zero
    uint64_t have = end < s->len ? end : s->len;
    if (!(i % 8)) {
        for (; i + 8 <= have; i += 8) {
            if (per_write_bits(w, 8, s->buf[i / 8]))
                return -1;
        }
    }
    for (; i < end; i++) {
        uint32_t bit = i < have ? (s->buf[i / 8] >> (7 - i % 8)) & 1 : 0;
        if (per_write_bits(w, 1, bit))
            return -1;
    }
    return 0;
}

struct CharCtx {
    const ASN1OctetString *s;
    uint32_t width;
    PerAlphabet *ab;
};

static int
copy_chars(PerWriter *w, uint64_t first, uint64_t count, const void *ctx)
{
    const CharCtx *c = static_cast<const CharCtx *>(ctx);
    for (uint64_t i = first; i < first + count; i++) {
        uint32_t ch = per_char_at(c->s, c->width, i);
        uint32_t code;
        if (per_alphabet_code(c->ab, ch, &code))
            return per_writer_fail(w, "%s", "");
        if (per_write_bits(w, c->ab->bits, code))
            return -1;
    }
    return 0;
}

struct SeqOfCtx {
    const ASN1SeqOf *s;
    uint64_t esize;
    const ASN1Type *et;
    const PerSeqPlan *plan; ///< summary of a SEQUENCE/SET element type, or null
    PerSeqOp leaf;          ///< a scalar element type's inline form (PerLeaf)
};

static int
copy_elems(PerWriter *w, uint64_t first, uint64_t count, const void *ctx)
{
    const SeqOfCtx *c = static_cast<const SeqOfCtx *>(ctx);
    for (uint64_t i = first; i < first + count; i++) {
        const void *ev = cat(c->s->elems, i * c->esize);
        if (c->leaf.leaf) {
            int lr = encode_leaf_op(w, &c->leaf, ev);
            if (lr == 0)
                continue;
            if (lr < 0) {
                per_path_push_index(&w->path, (uint32_t)i);
                return per_writer_fail(w, "not enough memory");
            }
        }
        per_path_push_index(&w->path, (uint32_t)i);
        if (c->plan ? encode_seq_body(w, c->et, c->plan, ev) : encode_item(w, c->et, ev))
            return -1;
        per_path_pop(&w->path);
    }
    return 0;
}

// Length or count with its constraint (X.691 11.9 with 16 to 22): the
// extension bit, the constrained or fragmented length and the content.
static int
write_sized(PerWriter *w, const Asn1Bounds *b, bool ext, uint64_t n, bool align_fixed,
            bool align_variable, PerWriteCopyFn *copy, const void *ctx)
{
    uint64_t ub = b->has_ub ? (uint32_t)b->ub : UINT64_MAX;
    uint64_t lb = (uint32_t)b->lb;
    if (ext) {
        bool outside = n < lb || n > ub;
        if (per_write_bits(w, 1, outside))
            return -1;
        if (outside)
            return per_write_fragmented(w, copy, ctx, n);
    }
    if (b->has_ub && ub <= 65535) {
        if (lb != ub) {
            if (n > UINT32_MAX)
                return per_writer_fail(w, "integer outside range (%u %u-%u)", UINT32_MAX,
                                       (uint32_t)lb, (uint32_t)ub);
            if (per_write_constrained(w, (int64_t)lb, (int64_t)ub, (int64_t)n))
                return -1;
        } else if (n != lb) {
            return per_writer_fail(w, "integer outside range (%u %u-%u)", (uint32_t)n, (uint32_t)lb,
                                   (uint32_t)ub);
        }
        if (w->aligned && n) {
            bool fixed = lb == ub;
            if ((fixed && align_fixed) || (!fixed && align_variable)) {
                if (per_write_align(w))
                    return -1;
            }
        }
        return n ? copy(w, 0, n, ctx) : 0;
    }
    if (n < lb)
        return per_writer_fail(w, "%s", "");
    return per_write_fragmented(w, copy, ctx, n);
}

static bool
int_signed(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    return !((f & ASN1_F_LB) && t[1].v >= 0 && !(f & ASN1_F_EXT));
}

static int
write_unconstrained(PerWriter *w, int64_t v)
{
    uint32_t n = 1;
    while (n < 4 && !(v >= -(1ll << (8 * n - 1)) && v < (1ll << (8 * n - 1))))
        n++;
    if (per_write_length(w, n))
        return -1;
    return per_write_bits(w, 8 * n,
                          (uint32_t)(n == 4 ? (uint32_t)v : (uint32_t)v & ((1u << (8 * n)) - 1)));
}

static int
encode_int32(PerWriter *w, const ASN1Type *t, const void *v)
{
    uint32_t f = asn1_type_flags(t);
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    bool sgn = int_signed(t);
    uint32_t raw = rd32(v);
    int64_t x = sgn ? (int64_t)(int32_t)raw : (int64_t)raw;
    int64_t lb = sgn ? (int64_t)(int32_t)b.lb : (int64_t)(uint32_t)b.lb;
    int64_t ub = sgn ? (int64_t)(int32_t)b.ub : (int64_t)(uint32_t)b.ub;
    if (f & ASN1_F_EXT) {
        bool outside = (b.has_lb && x < lb) || (b.has_ub && x > ub);
        if (per_write_bits(w, 1, outside))
            return -1;
        if (outside)
            return write_unconstrained(w, x);
    }
    if (b.has_lb && b.has_ub)
        return per_write_constrained(w, b.lb, b.ub, (int64_t)(int32_t)raw);
    if (b.has_lb) {
        if (x < lb) {
            if (lb < 0)
                return per_writer_fail(w, "integer < lower end (%d < %d)", (int32_t)x, (int32_t)lb);
            return per_writer_fail(w, "integer < lower end (%u < %u)", (uint32_t)x, (uint32_t)lb);
        }
        uint64_t off = (uint64_t)(x - lb);
        uint32_t n = 1;
        while (n < 4 && (off >> (8 * n)))
            n++;
        if (per_write_length(w, n))
            return -1;
        return per_write_bits(w, 8 * n, (uint32_t)off);
    }
    if (b.has_ub && x > ub)
        return per_writer_fail(w, "integer < higher end (%d > %d)", (int32_t)x, (int32_t)ub);
    return write_unconstrained(w, x);
}

// Octets of the magnitude (at least 1).
static uint32_t
bigint_octets(const ASN1BigInt *x)
{
    uint32_t bits = asn1_bigint_bit_length(x);
    return bits ? (bits + 7) / 8 : 1;
}

static int
write_bigint_bits(PerWriter *w, const ASN1BigInt *x, uint32_t nbits)
{
    for (uint32_t i = nbits; i-- > 0;) {
        uint32_t limb = i / 32 < x->count ? x->limbs[i / 32] : 0;
        if (per_write_bits(w, 1, (limb >> (i % 32)) & 1))
            return -1;
    }
    return 0;
}

static int
write_bigint_unconstrained(PerWriter *w, const ASN1BigInt *x)
{
    ASN1BigInt scratch;
    asn1_bigint_init(&scratch);
    uint32_t bits;
    const ASN1BigInt *p = asn1_bigint_to_twos(&scratch, x, &bits);
    if (!p)
        return per_writer_fail(w, "not enough memory");
    bool neg = x->sign && x->count;
    uint32_t n = bits / 8 + 1;
    int rc = per_write_length(w, n);
    for (uint32_t i = n; !rc && i-- > 0;) {
        uint32_t limb = i / 4 < p->count ? p->limbs[i / 4] : (neg ? 0xFFFFFFFFu : 0);
        rc = per_write_bits(w, 8, (limb >> (8 * (i % 4))) & 0xFF);
    }
    asn1_bigint_free(&scratch);
    return rc;
}

static int
encode_bigint(PerWriter *w, const ASN1Type *t, const void *v)
{
    uint32_t f = asn1_type_flags(t);
    const ASN1BigInt *x = static_cast<const ASN1BigInt *>(v);
    uint32_t i = 1;
    const ASN1BigInt *lb = (f & ASN1_F_LB) ? static_cast<const ASN1BigInt *>(t[i++].p) : nullptr;
    const ASN1BigInt *ub = (f & ASN1_F_UB) ? static_cast<const ASN1BigInt *>(t[i++].p) : nullptr;
    bool outside = (lb && asn1_bigint_compare(x, lb) < 0) || (ub && asn1_bigint_compare(x, ub) > 0);
    if (f & ASN1_F_EXT) {
        if (per_write_bits(w, 1, outside))
            return -1;
        if (outside)
            return write_bigint_unconstrained(w, x);
    } else if (outside) {
        return per_writer_fail(w, "integer out of range");
    }
    if (!lb)
        return write_bigint_unconstrained(w, x);
    ASN1BigInt off, range;
    asn1_bigint_init(&off);
    asn1_bigint_init(&range);
    int rc = 0;
    if (asn1_bigint_add(&off, x, lb, 1) || (ub && asn1_bigint_add(&range, ub, lb, 1))) {
        rc = per_writer_fail(w, "not enough memory");
    } else if (!ub) {
        uint32_t n = bigint_octets(&off);
        rc = per_write_length(w, n);
        if (!rc)
            rc = per_write_bigint(w, &off);
    } else {
        uint64_t r64;
        bool small = asn1_bigint_get_u64(&range, &r64) == 0;
        if (range.count == 0) {
            rc = 0;
        } else if (!w->aligned || (small && r64 <= 254)) {
            rc = write_bigint_bits(w, &off, asn1_bigint_bit_length(&range));
        } else if (small && r64 == 255) {
            rc = per_write_align(w) || write_bigint_bits(w, &off, 8) ? -1 : 0;
        } else if (small && r64 <= 65535) {
            rc = per_write_align(w) || write_bigint_bits(w, &off, 16) ? -1 : 0;
        } else {
            uint32_t n = off.count ? bigint_octets(&off) : 1;
            uint32_t rn = bigint_octets(&range);
            uint32_t nb = 0;
            while ((1u << nb) < rn)
                nb++;
            rc = per_write_bits(w, nb, n - 1) || per_write_align(w) ? -1 : 0;
            if (!rc)
                rc = per_write_bigint(w, &off);
        }
    }
    asn1_bigint_free(&off);
    asn1_bigint_free(&range);
    return rc;
}

static int
encode_enum(PerWriter *w, const ASN1Type *t, const void *v)
{
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    uint32_t nroot = (uint32_t)t[1].v;
    uint32_t next = ext ? (uint32_t)t[2].v : 0;
    uint32_t idx = rd32(v);
    if (idx >= nroot + next)
        return per_writer_fail(w, "enumerated value %u out of range", idx);
    if (idx < nroot) {
        if (ext && per_write_bits(w, 1, 0))
            return -1;
        return per_write_constrained(w, 0, nroot - 1, idx);
    }
    if (per_write_bits(w, 1, 1))
        return -1;
    return per_write_small(w, idx - nroot);
}

// Scalar values encoded without the general dispatch (most components of
// the RRC and AP messages). @return 1 when t is not such a scalar.
static inline int
encode_leaf(PerWriter *w, const ASN1Type *t, const void *v)
{
    switch (asn1_type_kind(t)) {
    case ASN1_ENUMERATED:
        return encode_enum(w, t, v) ? -1 : 0;
    case ASN1_BOOLEAN:
        return per_write_bits(w, 1, rd32(v) ? 1 : 0) ? -1 : 0;
    case ASN1_NULL:
        return 0;
    case ASN1_INTEGER:
        if (asn1_type_flags(t) & ASN1_F_BIG)
            return 1;
        return encode_int32(w, t, v) ? -1 : 0;
    default:
        return 1;
    }
}

// A component, element or alternative value.
static inline int
encode_item(PerWriter *w, const ASN1Type *t, const void *v)
{
    int rc = encode_leaf(w, t, v);
    return rc == 1 ? encode(w, t, v) : rc;
}

// A scalar root component coded inline (PerLeaf). @return 0 when written,
// 1 when the value needs the general path, -1 on a buffer failure.
static inline int
encode_leaf_op(PerWriter *w, const PerSeqOp *op, const void *cv)
{
    switch (op->leaf) {
    case PER_LEAF_NULL:
        return 0;
    case PER_LEAF_BOOL:
        return per_write_bits(w, 1, rd32(cv) ? 1 : 0) ? -1 : 0;
    case PER_LEAF_RANGE: {
        uint32_t off = rd32(cv) - op->b.lb;
        if (off > op->b.range || (w->aligned && op->b.range > 254))
            return 1;
        return per_write_bits(w, op->nbits, off) ? -1 : 0;
    }
    default:
        return 1;
    }
}

// A component of a SEQUENCE or of an extension group, named name, from cv:
// inline when it can be, else with its name on the path.
static inline int
encode_comp(PerWriter *w, const PerSeqOp *op, const char *name, const void *cv)
{
    int rc;
    if (op->leaf == PER_LEAF_SEQ) {
        per_path_push_name(&w->path, name);
        PerSeqPlan *temp;
        const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
        rc = cp ? encode_seq_body(w, op->type, cp, cv) : per_writer_fail(w, "not enough memory");
        if (temp)
            per_seq_plan_free(temp);
        if (!rc)
            per_path_pop(&w->path);
        return rc;
    }
    if (op->leaf == PER_LEAF_SEQOF) {
        per_path_push_name(&w->path, name);
        PerSeqPlan *temp;
        // without a summary (no memory) the list looks its element's up
        const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
        rc = encode_seq_of(w, op->type, cv, cp);
        if (temp)
            per_seq_plan_free(temp);
        if (!rc)
            per_path_pop(&w->path);
        return rc;
    }
    if (op->leaf) {
        rc = encode_leaf_op(w, op, cv);
        if (rc == 0)
            return 0;
        if (rc < 0) {
            // report the failure with the component on the path
            per_path_push_name(&w->path, name);
            return per_writer_fail(w, "not enough memory");
        }
    }
    per_path_push_name(&w->path, name);
    rc = encode_item(w, op->type, cv);
    if (!rc)
        per_path_pop(&w->path);
    return rc;
}

// Bits of a run of one-bit fields (presence bits), gathered and written up
// to 32 at a time.
struct BitBatch {
    uint32_t bits = 0, n = 0;
    int push(PerWriter *w, uint32_t bit)
    {
        bits = bits << 1 | bit;
        if (++n < 32)
            return 0;
        const uint32_t all = bits;
        bits = n = 0;
        return per_write_bits(w, 32, all);
    }
    int flush(PerWriter *w)
    {
        return n ? per_write_bits(w, n, bits) : 0;
    }
};

// A single extension addition, into its open type, through its component
// record (passed as the type): as encode() would, without looking the
// summary of a SEQUENCE up again. Its name is on the path already.
static int
encode_addition(PerWriter *w, const ASN1Type *opaque, const void *cv)
{
    const PerSeqOp *op = reinterpret_cast<const PerSeqOp *>(opaque);
    if (op->leaf == PER_LEAF_SEQ || op->leaf == PER_LEAF_SEQOF) {
        PerSeqPlan *temp;
        const PerSeqPlan *cp = per_seq_plan_child(op, &temp);
        int rc;
        if (op->leaf == PER_LEAF_SEQOF)
            rc = encode_seq_of(w, op->type, cv, cp);
        else
            rc = cp ? encode_seq_body(w, op->type, cp, cv)
                    : per_writer_fail(w, "not enough memory");
        if (temp)
            per_seq_plan_free(temp);
        return rc;
    }
    if (op->leaf) {
        int rc = encode_leaf_op(w, op, cv);
        if (rc == 0)
            return 0;
        if (rc < 0)
            return per_writer_fail(w, "not enough memory");
    }
    return encode(w, op->type, cv);
}

// The extension slots of a SEQUENCE with an extension addition present
// (single additions and groups): their count, one presence bit each (a
// group is present when any member is), then the present ones as open
// types.
__attribute__((noinline)) static int
encode_seq_ext(PerWriter *w, const ASN1Type *t, const PerSeqPlan *p, const void *v)
{
    const ASN1Component *c = asn1_seq_components(t);
    uint32_t root = p->root;
    uint32_t slots = p->nslots;
    if (slots <= 64) {
        if (per_write_bits(w, 7, slots - 1))
            return -1;
    } else if (per_write_bits(w, 1, 1) || per_write_length(w, slots)) {
        return -1;
    }
    uint64_t slocal[4] = {0, 0, 0, 0};
    uint64_t *spres = slocal;
    if (slots > 256) {
        spres = static_cast<uint64_t *>(asn1_mallocz((size_t)(slots + 63) / 64 * 8));
        if (!spres)
            return per_writer_fail(w, "not enough memory");
    }
    int rc = 0;
    BitBatch sbits;
    for (uint32_t k = 0; k < slots && !rc; k++) {
        const PerExtSlot *sl = &p->slots[k];
        bool on = false;
        for (uint32_t m = 0; m < sl->count && !on; m++)
            on = rd32(cat(v, p->ext_aux[sl->first - root + m])) != 0;
        if (on)
            spres[k / 64] |= 1ull << (k % 64);
        rc = sbits.push(w, on ? 1 : 0);
    }
    if (!rc)
        rc = sbits.flush(w);
    for (uint32_t k = 0; k < slots && !rc; k++) {
        if (!(spres[k / 64] >> (k % 64) & 1))
            continue;
        const PerExtSlot *sl = &p->slots[k];
        uint32_t i = sl->first;
        if (!sl->group) {
            per_path_push_name(&w->path, static_cast<const char *>(c[i].name.p));
            rc = write_open(w, reinterpret_cast<const ASN1Type *>(&p->op[i]), cat(v, p->op[i].off),
                            encode_addition);
            if (!rc)
                per_path_pop(&w->path);
        } else {
            PerGroup g = {p->ext_aux + (i - root), sl->count, v, p->op + i};
            rc = write_open(w, nullptr, &g, per_encode_group);
        }
    }
    if (spres != slocal)
        asn1_free(spres);
    return rc ? -1 : 0;
}

// Nonzero when an extension addition of the SEQUENCE value v is present.
static inline bool
seq_any_ext(const PerSeqPlan *p, const void *v)
{
    for (uint32_t k = 0; k < p->n - p->root; k++) {
        if (rd32(cat(v, p->ext_aux[k])))
            return true;
    }
    return false;
}

// A SEQUENCE whose presence bits are not all plain OPTIONAL flags (DEFAULT
// components, or more than 64 root components).
__attribute__((noinline)) static int
encode_seq_general(PerWriter *w, const ASN1Type *t, const PerSeqPlan *p, const void *v)
{
    uint32_t root = p->root;
    const ASN1Component *c = asn1_seq_components(t);
    bool any_ext = seq_any_ext(p, v);
    if (p->ext && per_write_bits(w, 1, any_ext))
        return -1;
    // The presence bits of the OPTIONAL and DEFAULT root components (a
    // DEFAULT one is sent when it differs from its default) go out up to 32
    // at a time; the present components are marked for the walk below.
    // Word 0 of the present components' bits stays in a register; the
    // words beyond (more than 64 root components) are kept in memory.
    uint32_t words = (root + 63) / 64;
    uint64_t present0 = words ? p->mand[0] : 0;
    uint64_t local[4];
    uint64_t *present = local;
    if (words > 4) {
        present = static_cast<uint64_t *>(asn1_malloc((size_t)words * 8));
        if (!present)
            return per_writer_fail(w, "not enough memory");
    }
    for (uint32_t k = 1; k < words; k++)
        present[k] = p->mand[k];
    int rc = 0;
    BitBatch pbits;
    for (uint32_t k = 0; k < p->nopt && !rc; k++) {
        const PerOptBit *o = &p->opt[k];
        uint32_t bit = o->pres == ASN1_C_OPTIONAL ? rd32(cat(v, o->aux)) != 0
                                                  : asn1_differs_from_default(v, &c[o->index]) != 0;
        if (o->index < 64)
            present0 |= (uint64_t)bit << o->index;
        else
            present[o->index / 64] |= (uint64_t)bit << (o->index % 64);
        rc = pbits.push(w, bit);
    }
    if (!rc)
        rc = pbits.flush(w);
    for (uint32_t k = 0; k < words && !rc; k++) {
        for (uint64_t m = k ? present[k] : present0; m && !rc; m &= m - 1) {
            uint32_t i = 64 * k + (uint32_t)__builtin_ctzll(m);
            const PerSeqOp *op = &p->op[i];
            rc = encode_comp(w, op, op->name, cat(v, op->off));
        }
    }
    if (present != local)
        asn1_free(present);
    if (rc)
        return -1;
    return any_ext ? encode_seq_ext(w, t, p, v) : 0;
}

// A SEQUENCE or SET value with its summary. Most SEQUENCEs have at most 64
// root components and only OPTIONAL ones among them: their presence bits
// are gathered from the value's flags without a branch and written at once.
// When the last thing written of such a SEQUENCE is a SEQUENCE component
// (the chains of nonCriticalExtension of RRC), that component is coded in
// this same call, in place of a nested one.
static int
encode_seq_body(PerWriter *w, const ASN1Type *t, const PerSeqPlan *p, const void *v)
{
    uint32_t entered = 0; // SEQUENCE components entered in place (on the path)
    for (;;) {
        if (!p->opt_only) {
            if (encode_seq_general(w, t, p, v))
                return -1;
            break;
        }
        bool any_ext = seq_any_ext(p, v);
        uint32_t nopt = p->nopt;
        const PerOptBit *o = p->opt;
        uint64_t bits = p->ext & any_ext;
        uint64_t present = p->mand[0];
        for (uint32_t k = 0; k < nopt; k++) {
            uint64_t bit = rd32(cat(v, o[k].aux)) != 0;
            bits = bits << 1 | bit;
            present |= bit << o[k].index;
        }
        // the extension bit (when extensible) and the presence bits
        uint32_t nb = nopt + p->ext;
        if (nb > 32 && per_write_bits(w, nb - 32, (uint32_t)(bits >> 32)))
            return -1;
        if (per_write_bits(w, nb > 32 ? 32 : nb, (uint32_t)bits))
            return -1;
        const PerSeqOp *last = nullptr;
        for (uint64_t m = present; m; m &= m - 1) {
            const PerSeqOp *op = &p->op[__builtin_ctzll(m)];
            if (!(m & (m - 1)) && !any_ext && op->leaf == PER_LEAF_SEQ) {
                last = op;
                break;
            }
            if (encode_comp(w, op, op->name, cat(v, op->off)))
                return -1;
        }
        if (!last) {
            if (any_ext && encode_seq_ext(w, t, p, v))
                return -1;
            break;
        }
        PerSeqPlan *temp;
        const PerSeqPlan *cp = per_seq_plan_child(last, &temp);
        if (!cp || temp) {
            // no lasting summary: coded as a nested component
            if (temp)
                per_seq_plan_free(temp);
            if (encode_comp(w, last, last->name, cat(v, last->off)))
                return -1;
            break;
        }
        per_path_push_name(&w->path, last->name);
        entered++;
        t = last->type;
        v = cat(v, last->off);
        p = cp;
    }
    w->path.depth -= entered;
    return 0;
}

static int
encode_seq(PerWriter *w, const ASN1Type *t, const void *v)
{
    PerSeqPlan *temp;
    const PerSeqPlan *p = per_seq_plan(t, &temp);
    if (!p)
        return per_writer_fail(w, "not enough memory");
    int rc = encode_seq_body(w, t, p, v);
    if (temp)
        per_seq_plan_free(temp);
    return rc;
}

int
per_encode_group(PerWriter *w, const ASN1Type *, const void *ctx)
{
    const PerGroup *g = static_cast<const PerGroup *>(ctx);
    BitBatch pbits;
    // a presence bit for each OPTIONAL or DEFAULT member, from its flag (an
    // extension addition's presence is its flag, DEFAULT or not)
    for (uint32_t i = 0; i < g->count; i++) {
        if (g->ops[i].pres != ASN1_C_MANDATORY &&
            pbits.push(w, rd32(cat(g->value, g->aux[i])) != 0))
            return -1;
    }
    if (pbits.flush(w))
        return -1;
    for (uint32_t i = 0; i < g->count; i++) {
        if (!rd32(cat(g->value, g->aux[i])))
            continue;
        if (encode_comp(w, &g->ops[i], g->ops[i].name, cat(g->value, g->ops[i].off)))
            return -1;
    }
    return 0;
}

// A SEQUENCE OF or SET OF; eplan is its element's summary when the caller
// has it, else null (then it is looked up here).
static int
encode_seq_of(PerWriter *w, const ASN1Type *t, const void *v, const PerSeqPlan *eplan)
{
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    SeqOfCtx ctx;
    ctx.s = static_cast<const ASN1SeqOf *>(v);
    asn1_seq_of_elem(t, &ctx.esize, &ctx.et);
    PerSeqPlan *temp = nullptr;
    if (!eplan) {
        uint32_t ek = asn1_type_kind(ctx.et);
        // a null summary (no memory) leaves the elements to the general path
        if (ek == ASN1_SEQUENCE || ek == ASN1_SET)
            eplan = per_seq_plan(ctx.et, &temp);
    }
    ctx.plan = eplan;
    ctx.leaf = PerSeqOp{};
    if (!ctx.plan)
        per_leaf_of(ctx.et, &ctx.leaf);
    if (ctx.leaf.leaf == PER_LEAF_SEQ || ctx.leaf.leaf == PER_LEAF_SEQOF)
        ctx.leaf.leaf = PER_LEAF_NONE;
    int rc = write_sized(w, &b, asn1_type_flags(t) & ASN1_F_EXT, ctx.s->count, false, false,
                         copy_elems, &ctx);
    if (temp)
        per_seq_plan_free(temp);
    return rc;
}

static int
encode_choice(PerWriter *w, const ASN1Type *t, const void *v)
{
    Asn1ChoiceInfo ci;
    asn1_choice_info(t, &ci);
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    uint32_t idx = rd32(cat(v, ci.index_off));
    if (idx >= ci.nroot + ci.next)
        return per_writer_fail(w, "choice value %u out of range", idx);
    const ASN1Type *at = static_cast<const ASN1Type *>(ci.alts[2 * idx].p);
    const char *name = static_cast<const char *>(ci.alts[2 * idx + 1].p);
    if (idx < ci.nroot) {
        if (ext && per_write_bits(w, 1, 0))
            return -1;
        if (per_write_constrained(w, 0, ci.nroot - 1, idx))
            return -1;
        per_path_push_name(&w->path, name);
        if (encode_item(w, at, cat(v, ci.value_off)))
            return -1;
        per_path_pop(&w->path);
        return 0;
    }
    if (per_write_bits(w, 1, 1) || per_write_small(w, idx - ci.nroot))
        return -1;
    per_path_push_name(&w->path, name);
    if (write_open(w, at, cat(v, ci.value_off), encode))
        return -1;
    per_path_pop(&w->path);
    return 0;
}

static int
encode_chars(PerWriter *w, const ASN1Type *t, const void *v)
{
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(v);
    int64_t kind = t[1].v;
    if (kind > 5) {
        ASN1Buffer b = {s->buf, s->len, s->len, 0};
        return per_write_fragmented(w, per_copy_octets_w, &b, s->len);
    }
    PerAlphabet ab;
    Asn1Bounds b;
    if (per_alphabet_init(&ab, t, w->aligned, &b))
        return per_writer_fail(w, "%s", "");
    CharCtx ctx = {s, asn1_char_width(kind), &ab};
    bool ext = asn1_type_flags(t) & ASN1_F_EXT;
    uint64_t ubits = b.has_ub ? (uint64_t)(uint32_t)b.ub * ab.bits : UINT64_MAX;
    if (ab.bits == 0) {
        // nothing follows the length
        return write_sized(
                w, &b, ext, s->len, false, false,
                [](PerWriter *, uint64_t, uint64_t, const void *) { return 0; }, &ctx);
    }
    return write_sized(w, &b, ext, s->len, ubits > 16, ubits >= 16, copy_chars, &ctx);
}

static int
encode(PerWriter *w, const ASN1Type *t, const void *v)
{
    uint32_t f = asn1_type_flags(t);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
        return encode_seq(w, t, v);
    case ASN1_CHOICE:
        return encode_choice(w, t, v);
    case ASN1_ENUMERATED:
        return encode_enum(w, t, v);
    case ASN1_BOOLEAN:
        return per_write_bits(w, 1, rd32(v) ? 1 : 0);
    case ASN1_NULL:
        return 0;
    case ASN1_INTEGER:
        return (f & ASN1_F_BIG) ? encode_bigint(w, t, v) : encode_int32(w, t, v);
    case ASN1_BIT_STRING: {
        Asn1Bounds b;
        asn1_bounds(t, 1, &b);
        const ASN1BitString *s = static_cast<const ASN1BitString *>(v);
        uint64_t n = s->len;
        if (f & ASN1_F_NAMED_BITS)
            n = named_bits_length(s, (uint32_t)b.lb);
        return write_sized(w, &b, f & ASN1_F_EXT, n, (uint32_t)b.ub > 16, true, copy_bits, s);
    }
    case ASN1_OCTET_STRING: {
        Asn1Bounds b;
        asn1_bounds(t, 1, &b);
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(v);
        ASN1Buffer buf = {s->buf, s->len, s->len, 0};
        return write_sized(w, &b, f & ASN1_F_EXT, s->len, (uint32_t)b.ub > 2, true,
                           per_copy_octets_w, &buf);
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF:
        return encode_seq_of(w, t, v, nullptr);
    case ASN1_CHAR_STRING:
        return encode_chars(w, t, v);
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(v);
        ASN1Buffer b = {s->buf, s->len, s->len, 0};
        return per_write_fragmented(w, per_copy_octets_w, &b, s->len);
    }
    case ASN1_REAL: {
        double d;
        memcpy(&d, v, 8);
        uint8_t oct[16];
        int n = asn1_real_encode(oct, d);
        ASN1Buffer b = {oct, (uint64_t)n, 16, 0};
        return per_write_fragmented(w, per_copy_octets_w, &b, (uint64_t)n);
    }
    case ASN1_TAGGED: {
        const ASN1Type *r = asn1_tagged_ref(t);
        if (f & ASN1_F_POINTER) {
            const void *p;
            memcpy(&p, v, sizeof p);
            if (!p)
                return per_writer_fail(w, "%s", "");
            return encode(w, r, p);
        }
        return encode(w, r, v);
    }
    case ASN1_ANY: {
        const ASN1OpenType *o = static_cast<const ASN1OpenType *>(v);
        if (o->type) {
            if (!o->value)
                return per_writer_fail(w, "%s", "");
            return write_open(w, o->type, o->value, encode);
        }
        ASN1Buffer b = {static_cast<uint8_t *>(o->value), o->len, o->len, 0};
        return per_write_fragmented(w, per_copy_octets_w, &b, o->len);
    }
    default:
        return per_writer_fail(w, "%s", "");
    }
}

int64_t
asn1_per_encode(uint8_t **out, const ASN1Type *t, const void *value, ASN1Error *error, int aligned)
{
    PerWriter w;
    per_writer_init(&w, aligned);
    PerScratch scratch;
    scratch.used = scratch.made = 0;
    w.scratch = &scratch;
    asn1_buffer_reserve(&w.out, 256); // a failure shows at the first write
    int rc = encode(&w, t, value);
    for (unsigned i = 0; i < scratch.made; i++)
        asn1_free(scratch.buf[i].data);
    if (!rc && per_writer_bits(&w) == 0)
        rc = per_write_bits(&w, 8, 0);
    if (!rc && per_flush(&w))
        rc = per_writer_fail(&w, "not enough memory");
    if (rc) {
        asn1_free(w.out.data);
        *out = nullptr;
        if (error)
            *error = w.error;
        return -1;
    }
    *out = w.out.data;
    return (int64_t)w.out.len;
}

int64_t
asn1_uper_encode(uint8_t **out, const ASN1Type *t, const void *value)
{
    return asn1_per_encode(out, t, value, nullptr, 0);
}

int64_t
asn1_aper_encode(uint8_t **out, const ASN1Type *t, const void *value)
{
    return asn1_per_encode(out, t, value, nullptr, 1);
}

int64_t
asn1_uper_encode2(uint8_t **out, const ASN1Type *t, const void *value, ASN1Error *error)
{
    return asn1_per_encode(out, t, value, error, 0);
}

int64_t
asn1_aper_encode2(uint8_t **out, const ASN1Type *t, const void *value, ASN1Error *error)
{
    return asn1_per_encode(out, t, value, error, 1);
}
