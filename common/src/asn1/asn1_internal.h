// Private helpers of the ASN.1 runtime: descriptor body access.
#pragma once

#include "common/asn1.h"

#include <atomic>
#include <string.h>

/// Bounds of an INTEGER, string or SEQUENCE OF body starting at word `first`.
struct Asn1Bounds {
    int64_t lb; ///< lower bound word (sign-extended 32 bits, or a pointer for big INTEGER)
    int64_t ub; ///< upper bound word
    bool has_lb;
    bool has_ub;
    uint32_t next; ///< index of the word after the bounds
};

/// CHOICE body.
struct Asn1ChoiceInfo {
    uint32_t nroot;       ///< root alternatives
    uint32_t next;        ///< extension alternatives
    uint32_t size;        ///< value size (bytes)
    uint32_t index_off;   ///< offset of the 32-bit index
    uint32_t value_off;   ///< offset of the alternative value
    const ASN1Word *alts; ///< (descriptor, name) pairs
};

/// Words of the body of t (between word 0 and the name word).
uint32_t asn1_body_len(const ASN1Type *t);
/// The type's own name, or null when it is not named.
const char *asn1_type_own_name(const ASN1Type *t);
/// The constraint record of t, or null.
const ASN1Word *asn1_type_constraint(const ASN1Type *t);
static inline void
asn1_bounds(const ASN1Type *t, uint32_t first, Asn1Bounds *b)
{
    uint32_t f = asn1_type_flags(t);
    uint32_t i = first;
    b->has_lb = (f & ASN1_F_LB) != 0;
    b->has_ub = (f & ASN1_F_UB) != 0;
    b->lb = b->has_lb ? t[i++].v : 0;
    b->ub = b->has_ub ? t[i++].v : 0;
    b->next = i;
}

static inline void
asn1_choice_info(const ASN1Type *t, Asn1ChoiceInfo *ci)
{
    uint32_t i = 1;
    ci->nroot = (uint32_t)t[i++].v;
    ci->next = (asn1_type_flags(t) & ASN1_F_EXT) ? (uint32_t)t[i++].v : 0;
    ci->size = (uint32_t)t[i++].v;
    ci->index_off = (uint32_t)t[i++].v;
    ci->value_off = (uint32_t)t[i++].v;
    ci->alts = t + i;
}

static inline const ASN1Type *
asn1_tagged_ref(const ASN1Type *t)
{
    return static_cast<const ASN1Type *>(t[1].p);
}

/// Nonzero when component c is present in the SEQUENCE value (mandatory and
/// DEFAULT components always are).
static inline int
asn1_component_present(const ASN1Component *c, const void *seq_value)
{
    uint32_t fl = (uint32_t)c->flags.v;
    uint32_t pres = (fl >> ASN1_C_PRESENCE_SHIFT) & 3;
    if (pres == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT)) {
        const uint8_t *p = static_cast<const uint8_t *>(seq_value) + c->aux.v;
        uint32_t flag;
        memcpy(&flag, p, 4);
        return flag != 0;
    }
    return 1;
}

static inline uint32_t
asn1_comp_offset(const ASN1Component *c)
{
    return (uint32_t)c->flags.v & ASN1_C_OFFSET_MASK;
}

static inline uint32_t
asn1_comp_presence(const ASN1Component *c)
{
    return ((uint32_t)c->flags.v >> ASN1_C_PRESENCE_SHIFT) & 3;
}

static inline const ASN1Type *
asn1_comp_type(const ASN1Component *c)
{
    return static_cast<const ASN1Type *>(c->type.p);
}

/// Element width in bytes of a character string kind.
static inline uint32_t
asn1_char_width(int64_t kind)
{
    return kind == ASN1_BMP_STRING ? 2 : kind == ASN1_UNIVERSAL_STRING ? 4 : 1;
}

/// Character i of a character string whose characters are width bytes
/// wide (1, 2 or 4, host order).
static inline uint32_t
asn1_char_at(const ASN1OctetString *s, uint32_t width, uint64_t i)
{
    if (width == 1)
        return s->buf[i];
    if (width == 2) {
        uint16_t h;
        memcpy(&h, s->buf + 2 * i, 2);
        return h;
    }
    uint32_t c;
    memcpy(&c, s->buf + 4 * i, 4);
    return c;
}

/// Element size word and element type of a SEQUENCE OF.
static inline void
asn1_seq_of_elem(const ASN1Type *t, uint64_t *size, const ASN1Type **elem)
{
    Asn1Bounds b;
    asn1_bounds(t, 1, &b);
    // The lower-bound word is always present in SEQUENCE OF descriptors.
    uint32_t i = 1 + 1 + (b.has_ub ? 1 : 0);
    *size = (uint64_t)t[i].v;
    *elem = static_cast<const ASN1Type *>(t[i + 1].p);
}

/// Summaries worked out once per descriptor (each summary record starts with
/// its descriptor's address) and kept for the life of the process, in a
/// fixed lock-free table keyed by the descriptor's address and filled by
/// compare-and-swap. A descriptor that finds no slot within a few probes has
/// no summary; its users then walk the descriptor itself.
template <class S, uint32_t SLOTS> struct Asn1SummaryTable {
    static const uint32_t PROBES = 16;
    std::atomic<S *> slot[SLOTS];

    static uint32_t hash(const ASN1Type *t)
    {
        uint64_t k = reinterpret_cast<uintptr_t>(t) >> 3;
        return (uint32_t)(k * 0x9E3779B97F4A7C15ull >> 40) & (SLOTS - 1);
    }

    S *find(const ASN1Type *t) const
    {
        uint32_t h = hash(t);
        for (uint32_t i = 0; i < PROBES; i++) {
            S *s = slot[(h + i) & (SLOTS - 1)].load(std::memory_order_acquire);
            if (!s)
                return nullptr;
            if (s->type == t)
                return s;
        }
        return nullptr;
    }

    /// Enters s; @return s, the summary another thread entered first (the
    /// caller then frees s), or null when there is no room.
    S *insert(S *s)
    {
        uint32_t h = hash(s->type);
        for (uint32_t i = 0; i < PROBES; i++) {
            std::atomic<S *> &sl = slot[(h + i) & (SLOTS - 1)];
            S *expected = nullptr;
            if (sl.compare_exchange_strong(expected, s, std::memory_order_acq_rel))
                return s;
            if (expected->type == s->type)
                return expected;
        }
        return nullptr;
    }
};
