// Value life cycle: allocation, free, copy, compare, SEQUENCE OF growth and
// DEFAULT components, all driven by the descriptors.
#include "asn1_internal.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <atomic>
#include <math.h>
#include <stdlib.h>

void *
asn1_malloc(size_t size)
{
    return tvk_malloc(size);
}

void *
asn1_mallocz(size_t size)
{
    void *p = asn1_malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

void *
asn1_realloc(void *ptr, size_t size)
{
    return tvk_realloc(ptr, size);
}

void
asn1_free(void *ptr)
{
    tvk_free(ptr);
}

void *
asn1_new_value(const ASN1Type *t)
{
    int64_t size = asn1_value_size(t);
    if (size < 0)
        return nullptr;
    return asn1_mallocz((size_t)size);
}

static inline uint8_t *
at(void *v, uint64_t off)
{
    return static_cast<uint8_t *>(v) + off;
}

static inline const uint8_t *
at(const void *v, uint64_t off)
{
    return static_cast<const uint8_t *>(v) + off;
}

static uint32_t
rd32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void
unsupported(const ASN1Type *t)
{
    // Never produced by the generator.
    TVK_ASSERT(asn1_type_kind(t) <= ASN1_ANY && "unsupported ASN.1 type kind");
}

// Values of these types hold no allocation of their own.
static inline bool
owns_nothing(const ASN1Type *t)
{
    switch (asn1_type_kind(t)) {
    case ASN1_BOOLEAN:
    case ASN1_ENUMERATED:
    case ASN1_NULL:
    case ASN1_REAL:
        return true;
    case ASN1_INTEGER:
        return !(asn1_type_flags(t) & ASN1_F_BIG);
    default:
        return false;
    }
}

// Summary of what a value of a SEQUENCE, SET, CHOICE or in-place TAGGED
// type may own: nothing at all (freeing skips it whole), or, for a SEQUENCE
// or SET, the list of its components that may own memory (freeing visits
// only those). A descriptor without a summary is freed by the plain walk.
struct OwnSummary;

/// A SEQUENCE/SET component that may own memory.
struct OwnComponent {
    uint32_t off;              ///< value offset
    uint32_t flag;             ///< presence flag offset, or UINT32_MAX: always present
    const ASN1Type *type;      ///< its descriptor
    const OwnSummary *summary; ///< SEQUENCE/SET: its summary once found (std::atomic_ref)
};

struct OwnSummary {
    const ASN1Type *type;
    bool owns;            ///< a value may own memory
    uint32_t count;       ///< SEQUENCE/SET: components that may own memory
    OwnComponent comp[1]; ///< those components (count of them)
};

// Room for every SEQUENCE, SET, CHOICE and TAGGED descriptor of all the
// module sets (about 11,100) at a third load.
static Asn1SummaryTable<OwnSummary, 1u << 15> own_table;

static bool type_owns(const ASN1Type *t, uint32_t depth);

static OwnSummary *
own_summary(const ASN1Type *t, uint32_t depth)
{
    if (OwnSummary *s = own_table.find(t))
        return s;
    if (depth > 32) // deeper than any record held in place
        return nullptr;
    uint32_t k = asn1_type_kind(t);
    uint32_t n = (k == ASN1_SEQUENCE || k == ASN1_SET) ? asn1_seq_count(t) : 0;
    // Kept for the life of the process, like the descriptors it sums up.
    OwnSummary *s = static_cast<OwnSummary *>(
            tvk_mallocz(sizeof(OwnSummary) + (size_t)(n ? n - 1 : 0) * sizeof(OwnComponent)));
    if (!s)
        return nullptr;
    s->type = t;
    if (n) {
        const ASN1Component *c = asn1_seq_components(t);
        for (uint32_t i = 0; i < n; i++) {
            const ASN1Type *ct = asn1_comp_type(&c[i]);
            if (!type_owns(ct, depth + 1))
                continue;
            OwnComponent *oc = &s->comp[s->count++];
            oc->off = asn1_comp_offset(&c[i]);
            bool flagged = asn1_comp_presence(&c[i]) == ASN1_C_OPTIONAL ||
                           ((uint32_t)c[i].flags.v & ASN1_C_EXT);
            oc->flag = flagged ? (uint32_t)c[i].aux.v : UINT32_MAX;
            oc->type = ct;
        }
        s->owns = s->count != 0;
    } else if (k == ASN1_CHOICE) {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        for (uint32_t i = 0; i < ci.nroot + ci.next && !s->owns; i++)
            s->owns = type_owns(static_cast<const ASN1Type *>(ci.alts[2 * i].p), depth + 1);
    } else if (k == ASN1_TAGGED) {
        s->owns = (asn1_type_flags(t) & ASN1_F_POINTER) || type_owns(asn1_tagged_ref(t), depth + 1);
    }
    OwnSummary *in = own_table.insert(s);
    if (in != s)
        tvk_free(s); // another thread was first, or no room
    return in;
}

static bool
type_owns(const ASN1Type *t, uint32_t depth)
{
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET:
    case ASN1_CHOICE:
    case ASN1_TAGGED: {
        const OwnSummary *s = own_summary(t, depth);
        return !s || s->owns;
    }
    default:
        return !owns_nothing(t);
    }
}

static void free_seq(const OwnSummary *sum, void *value);

// Frees a SEQUENCE/SET component or element: through its summary (kept in
// *cache once found) when it has one.
static inline void
free_with(const ASN1Type *t, const OwnSummary **cache, void *value)
{
    uint32_t k = asn1_type_kind(t);
    if (k == ASN1_SEQUENCE || k == ASN1_SET) {
        std::atomic_ref<const OwnSummary *> ref(*cache);
        const OwnSummary *s = ref.load(std::memory_order_acquire);
        if (!s && (s = own_summary(t, 0)))
            ref.store(s, std::memory_order_release);
        if (s) {
            free_seq(s, value);
            return;
        }
    }
    asn1_free_contents(t, value);
}

static void
free_seq(const OwnSummary *sum, void *value)
{
    for (uint32_t k = 0; k < sum->count; k++) {
        const OwnComponent *oc = &sum->comp[k];
        if (oc->flag != UINT32_MAX && !rd32(at(value, oc->flag)))
            continue;
        free_with(oc->type, const_cast<const OwnSummary **>(&oc->summary), at(value, oc->off));
    }
}

void
asn1_free_contents(const ASN1Type *t, void *value)
{
    uint32_t f = asn1_type_flags(t);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET: {
        const OwnSummary *sum = own_summary(t, 0);
        if (sum) {
            free_seq(sum, value);
            break;
        }
        const ASN1Component *c = asn1_seq_components(t);
        uint32_t n = asn1_seq_count(t);
        for (uint32_t i = 0; i < n; i++) {
            const ASN1Type *ct = asn1_comp_type(&c[i]);
            // presence first: an absent component's descriptor is not read
            if (asn1_component_present(&c[i], value) && !owns_nothing(ct))
                asn1_free_contents(ct, at(value, asn1_comp_offset(&c[i])));
        }
        break;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        ASN1SeqOf *s = static_cast<ASN1SeqOf *>(value);
        uint64_t esize;
        const ASN1Type *et;
        asn1_seq_of_elem(t, &esize, &et);
        if (s->count && type_owns(et, 0)) {
            // an element SEQUENCE's summary is found once for all elements
            const OwnSummary *es = nullptr;
            for (uint64_t i = 0; i < s->count; i++)
                free_with(et, &es, at(s->elems, i * esize));
        }
        asn1_free(s->elems);
        break;
    }
    case ASN1_CHOICE: {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        uint32_t idx = rd32(at(value, ci.index_off));
        if (idx < ci.nroot + ci.next)
            asn1_free_contents(static_cast<const ASN1Type *>(ci.alts[2 * idx].p),
                               at(value, ci.value_off));
        break;
    }
    case ASN1_INTEGER:
        if (f & ASN1_F_BIG)
            asn1_bigint_free(static_cast<ASN1BigInt *>(value));
        break;
    case ASN1_TAGGED: {
        const ASN1Type *r = asn1_tagged_ref(t);
        if (f & ASN1_F_POINTER) {
            void *p;
            memcpy(&p, value, sizeof p);
            if (p)
                asn1_free_value(r, p);
        } else {
            asn1_free_contents(r, value);
        }
        break;
    }
    case ASN1_ANY: {
        ASN1OpenType *o = static_cast<ASN1OpenType *>(value);
        if (o->type) {
            if (o->value)
                asn1_free_value(o->type, o->value);
        } else {
            asn1_free(o->value);
        }
        break;
    }
    case ASN1_BIT_STRING:
    case ASN1_OCTET_STRING:
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID:
    case ASN1_CHAR_STRING:
        asn1_free(static_cast<ASN1OctetString *>(value)->buf);
        break;
    case ASN1_BOOLEAN:
    case ASN1_ENUMERATED:
    case ASN1_NULL:
    case ASN1_REAL:
        break;
    default:
        unsupported(t);
    }
}

void
asn1_free_value(const ASN1Type *t, void *value)
{
    asn1_free_contents(t, value);
    asn1_free(value);
}

void
asn1_clear_value(const ASN1Type *t, void *value)
{
    asn1_free_contents(t, value);
    int64_t size = asn1_value_size(t);
    if (size > 0)
        memset(value, 0, (size_t)size);
}

static int
copy_bytes(ASN1OctetString *d, const ASN1OctetString *s, uint64_t nbytes)
{
    d->buf = nullptr;
    if (nbytes) {
        d->buf = static_cast<uint8_t *>(asn1_malloc(nbytes));
        if (!d->buf) {
            d->len = 0;
            return -1;
        }
        memcpy(d->buf, s->buf, nbytes);
    }
    d->len = s->len;
    return 0;
}

int
asn1_copy_value(const ASN1Type *t, void *dst, const void *src)
{
    uint32_t f = asn1_type_flags(t);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET: {
        uint32_t n = asn1_seq_count(t);
        const ASN1Component *c = asn1_seq_components(t);
        // Presence flags first, so that a failed copy leaves a value whose
        // present components are all (partly) copied: the rest are zero.
        for (uint32_t i = 0; i < n; i++) {
            uint32_t fl = (uint32_t)c[i].flags.v;
            if (asn1_comp_presence(&c[i]) == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT))
                memcpy(at(dst, c[i].aux.v), at(src, c[i].aux.v), 4);
        }
        for (uint32_t i = 0; i < n; i++) {
            if (!asn1_component_present(&c[i], src))
                continue;
            uint32_t off = asn1_comp_offset(&c[i]);
            if (asn1_copy_value(asn1_comp_type(&c[i]), at(dst, off), at(src, off)))
                return -1;
        }
        return 0;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        ASN1SeqOf *d = static_cast<ASN1SeqOf *>(dst);
        const ASN1SeqOf *s = static_cast<const ASN1SeqOf *>(src);
        uint64_t esize;
        const ASN1Type *et;
        asn1_seq_of_elem(t, &esize, &et);
        d->elems = nullptr;
        d->count = 0;
        if (f & ASN1_F_CAPACITY)
            d->capacity = 0;
        if (!s->count)
            return 0;
        if (esize && s->count > SIZE_MAX / esize)
            return -1;
        d->elems = asn1_mallocz(s->count * esize);
        if (!d->elems)
            return -1;
        d->count = s->count;
        if (f & ASN1_F_CAPACITY)
            d->capacity = s->count;
        for (uint64_t i = 0; i < s->count; i++) {
            if (asn1_copy_value(et, at(d->elems, i * esize), at(s->elems, i * esize)))
                return -1;
        }
        return 0;
    }
    case ASN1_CHOICE: {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        uint32_t idx = rd32(at(src, ci.index_off));
        memcpy(at(dst, ci.index_off), &idx, 4);
        if (idx < ci.nroot + ci.next)
            return asn1_copy_value(static_cast<const ASN1Type *>(ci.alts[2 * idx].p),
                                   at(dst, ci.value_off), at(src, ci.value_off));
        return 0;
    }
    case ASN1_INTEGER:
        if (f & ASN1_F_BIG) {
            ASN1BigInt *d = static_cast<ASN1BigInt *>(dst);
            asn1_bigint_init(d);
            return asn1_bigint_copy(d, static_cast<const ASN1BigInt *>(src));
        }
        memcpy(dst, src, 4);
        return 0;
    case ASN1_BOOLEAN:
    case ASN1_ENUMERATED:
        memcpy(dst, src, 4);
        return 0;
    case ASN1_REAL:
        memcpy(dst, src, 8);
        return 0;
    case ASN1_NULL:
        return 0;
    case ASN1_BIT_STRING: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(src);
        return copy_bytes(static_cast<ASN1OctetString *>(dst), s, (s->len + 7) / 8);
    }
    case ASN1_OCTET_STRING:
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(src);
        return copy_bytes(static_cast<ASN1OctetString *>(dst), s, s->len);
    }
    case ASN1_CHAR_STRING: {
        const ASN1OctetString *s = static_cast<const ASN1OctetString *>(src);
        uint32_t w = asn1_char_width(t[1].v);
        if (s->len > SIZE_MAX / w)
            return -1;
        return copy_bytes(static_cast<ASN1OctetString *>(dst), s, s->len * w);
    }
    case ASN1_TAGGED: {
        const ASN1Type *r = asn1_tagged_ref(t);
        if (!(f & ASN1_F_POINTER))
            return asn1_copy_value(r, dst, src);
        void *p;
        memcpy(&p, src, sizeof p);
        void *q = nullptr;
        if (p) {
            q = asn1_dup_value(r, p);
            if (!q) {
                memcpy(dst, &q, sizeof q);
                return -1;
            }
        }
        memcpy(dst, &q, sizeof q);
        return 0;
    }
    case ASN1_ANY: {
        ASN1OpenType *d = static_cast<ASN1OpenType *>(dst);
        const ASN1OpenType *s = static_cast<const ASN1OpenType *>(src);
        d->type = s->type;
        d->value = nullptr;
        d->len = 0;
        if (s->type) {
            if (s->value) {
                d->value = asn1_dup_value(s->type, s->value);
                if (!d->value)
                    return -1;
            }
            return 0;
        }
        if (s->len) {
            d->value = asn1_malloc(s->len);
            if (!d->value)
                return -1;
            memcpy(d->value, s->value, s->len);
        }
        d->len = s->len;
        return 0;
    }
    default:
        unsupported(t);
        return -1;
    }
}

void *
asn1_dup_value(const ASN1Type *t, const void *src)
{
    void *v = asn1_new_value(t);
    if (!v)
        return nullptr;
    if (asn1_copy_value(t, v, src)) {
        asn1_free_value(t, v);
        return nullptr;
    }
    return v;
}

static int
cmp_u64(uint64_t a, uint64_t b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

static int
cmp_bytes(const uint8_t *a, const uint8_t *b, uint64_t n)
{
    if (!n)
        return 0;
    int r = memcmp(a, b, n);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Rank of a double in the total order: -inf, negatives, -0, +0, positives,
// +inf, NaN.
static int
real_class(double v)
{
    if (isnan(v))
        return 6;
    if (isinf(v))
        return v < 0 ? 0 : 5;
    if (v == 0)
        return signbit(v) ? 2 : 3;
    return v < 0 ? 1 : 4;
}

static bool
int_signed(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    return !((f & ASN1_F_LB) && t[1].v >= 0 && !(f & ASN1_F_EXT));
}

int
asn1_compare_value(const ASN1Type *t, const void *a, const void *b)
{
    uint32_t f = asn1_type_flags(t);
    switch (asn1_type_kind(t)) {
    case ASN1_SEQUENCE:
    case ASN1_SET: {
        uint32_t n = asn1_seq_count(t);
        const ASN1Component *c = asn1_seq_components(t);
        for (uint32_t i = 0; i < n; i++) {
            int pa = asn1_component_present(&c[i], a);
            int pb = asn1_component_present(&c[i], b);
            if (pa != pb)
                return pa ? 1 : -1;
            if (!pa)
                continue;
            uint32_t off = asn1_comp_offset(&c[i]);
            int r = asn1_compare_value(asn1_comp_type(&c[i]), at(a, off), at(b, off));
            if (r)
                return r;
        }
        return 0;
    }
    case ASN1_SEQUENCE_OF:
    case ASN1_SET_OF: {
        const ASN1SeqOf *x = static_cast<const ASN1SeqOf *>(a);
        const ASN1SeqOf *y = static_cast<const ASN1SeqOf *>(b);
        if (x->count != y->count)
            return cmp_u64(x->count, y->count);
        uint64_t esize;
        const ASN1Type *et;
        asn1_seq_of_elem(t, &esize, &et);
        for (uint64_t i = 0; i < x->count; i++) {
            int r = asn1_compare_value(et, at(x->elems, i * esize), at(y->elems, i * esize));
            if (r)
                return r;
        }
        return 0;
    }
    case ASN1_CHOICE: {
        Asn1ChoiceInfo ci;
        asn1_choice_info(t, &ci);
        uint32_t ia = rd32(at(a, ci.index_off));
        uint32_t ib = rd32(at(b, ci.index_off));
        if (ia != ib)
            return ia < ib ? -1 : 1;
        if (ia >= ci.nroot + ci.next)
            return 0;
        return asn1_compare_value(static_cast<const ASN1Type *>(ci.alts[2 * ia].p),
                                  at(a, ci.value_off), at(b, ci.value_off));
    }
    case ASN1_INTEGER:
        if (f & ASN1_F_BIG)
            return asn1_bigint_compare(static_cast<const ASN1BigInt *>(a),
                                       static_cast<const ASN1BigInt *>(b));
        if (int_signed(t)) {
            int32_t x = (int32_t)rd32(a), y = (int32_t)rd32(b);
            return x < y ? -1 : x > y ? 1 : 0;
        } else {
            uint32_t x = rd32(a), y = rd32(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
    case ASN1_BOOLEAN:
    case ASN1_ENUMERATED: {
        int32_t x = (int32_t)rd32(a), y = (int32_t)rd32(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    case ASN1_REAL: {
        double x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        int ca = real_class(x), cb = real_class(y);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 1 || ca == 4)
            return x < y ? -1 : x > y ? 1 : 0;
        return 0;
    }
    case ASN1_NULL:
        return 0;
    case ASN1_BIT_STRING: {
        const ASN1OctetString *x = static_cast<const ASN1OctetString *>(a);
        const ASN1OctetString *y = static_cast<const ASN1OctetString *>(b);
        if (x->len != y->len)
            return cmp_u64(x->len, y->len);
        return cmp_bytes(x->buf, y->buf, (x->len + 7) / 8);
    }
    case ASN1_OCTET_STRING:
    case ASN1_OBJECT_IDENTIFIER:
    case ASN1_RELATIVE_OID: {
        const ASN1OctetString *x = static_cast<const ASN1OctetString *>(a);
        const ASN1OctetString *y = static_cast<const ASN1OctetString *>(b);
        if (x->len != y->len)
            return cmp_u64(x->len, y->len);
        return cmp_bytes(x->buf, y->buf, x->len);
    }
    case ASN1_CHAR_STRING: {
        const ASN1OctetString *x = static_cast<const ASN1OctetString *>(a);
        const ASN1OctetString *y = static_cast<const ASN1OctetString *>(b);
        if (x->len != y->len)
            return cmp_u64(x->len, y->len);
        uint32_t w = asn1_char_width(t[1].v);
        for (uint64_t i = 0; i < x->len; i++) {
            // BMPString and UniversalString hold 16 and 32-bit units.
            uint32_t cx, cy;
            if (w == 1) {
                cx = x->buf[i];
                cy = y->buf[i];
            } else if (w == 2) {
                uint16_t p, q;
                memcpy(&p, x->buf + 2 * i, 2);
                memcpy(&q, y->buf + 2 * i, 2);
                cx = p;
                cy = q;
            } else {
                memcpy(&cx, x->buf + 4 * i, 4);
                memcpy(&cy, y->buf + 4 * i, 4);
            }
            if (cx != cy)
                return cx < cy ? -1 : 1;
        }
        return 0;
    }
    case ASN1_TAGGED: {
        const ASN1Type *r = asn1_tagged_ref(t);
        if (!(f & ASN1_F_POINTER))
            return asn1_compare_value(r, a, b);
        const void *p, *q;
        memcpy(&p, a, sizeof p);
        memcpy(&q, b, sizeof q);
        if (!p || !q)
            return (p != nullptr) - (q != nullptr);
        return asn1_compare_value(r, p, q);
    }
    case ASN1_ANY: {
        const ASN1OpenType *x = static_cast<const ASN1OpenType *>(a);
        const ASN1OpenType *y = static_cast<const ASN1OpenType *>(b);
        if (x->type != y->type)
            return (uintptr_t)x->type < (uintptr_t)y->type ? -1 : 1;
        if (x->type) {
            if (!x->value || !y->value)
                return (x->value != nullptr) - (y->value != nullptr);
            return asn1_compare_value(x->type, x->value, y->value);
        }
        if (x->len != y->len)
            return cmp_u64(x->len, y->len);
        return cmp_bytes(static_cast<const uint8_t *>(x->value),
                         static_cast<const uint8_t *>(y->value), x->len);
    }
    default:
        unsupported(t);
        return 0;
    }
}

int
asn1_seq_of_grow(void **elems, size_t elem_size, uint64_t *capacity, uint64_t wanted, int zero)
{
    uint64_t old = *capacity;
    // Room already there: appending one element at a time stays amortised.
    if (*elems && wanted <= old)
        return 0;
    uint64_t cap = wanted;
    if (cap < 4)
        cap = 4;
    if (old <= UINT64_MAX / 3 && old + old / 2 > cap)
        cap = old + old / 2;
    if (elem_size && cap > SIZE_MAX / elem_size)
        return -1;
    void *p = asn1_realloc(*elems, cap * elem_size);
    if (!p)
        return -1;
    if (zero && cap > old)
        memset(static_cast<uint8_t *>(p) + old * elem_size, 0, (cap - old) * elem_size);
    *elems = p;
    *capacity = cap;
    return 0;
}

const ASN1Type *
asn1_default_needs_copy(const ASN1Type *t)
{
    const ASN1Type *u = t;
    while (asn1_type_kind(u) == ASN1_TAGGED && !(asn1_type_flags(u) & ASN1_F_POINTER))
        u = asn1_tagged_ref(u);
    int k = asn1_type_kind(u);
    if ((k == ASN1_INTEGER && !(asn1_type_flags(u) & ASN1_F_BIG)) || k == ASN1_BOOLEAN ||
        k == ASN1_ENUMERATED)
        return nullptr;
    return t;
}

int
asn1_set_default(void *seq_value, const ASN1Component *c)
{
    const ASN1Type *t = asn1_comp_type(c);
    void *dst = at(seq_value, asn1_comp_offset(c));
    const ASN1Type *ct = asn1_default_needs_copy(t);
    if (!ct) {
        uint32_t v = (uint32_t)c->aux.v;
        memcpy(dst, &v, 4);
        return 0;
    }
    asn1_clear_value(ct, dst);
    if (asn1_copy_value(ct, dst, c->aux.p)) {
        asn1_clear_value(ct, dst);
        return -1;
    }
    return 0;
}

int
asn1_apply_defaults(const ASN1Component *comps, uint32_t count, void *seq_value,
                    const uint8_t *seen)
{
    for (uint32_t i = 0; i < count; i++) {
        if (asn1_comp_presence(&comps[i]) != ASN1_C_DEFAULT || seen[i])
            continue;
        if (asn1_set_default(seq_value, &comps[i]))
            return -1;
    }
    return 0;
}

int
asn1_differs_from_default(const void *seq_value, const ASN1Component *c)
{
    const ASN1Type *t = asn1_comp_type(c);
    const void *v = at(seq_value, asn1_comp_offset(c));
    const ASN1Type *ct = asn1_default_needs_copy(t);
    if (!ct)
        return rd32(v) != (uint32_t)c->aux.v;
    return asn1_compare_value(ct, v, c->aux.p) != 0;
}
