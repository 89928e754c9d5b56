// Private helpers shared by the PER encoder and decoder.
#pragma once

#include "asn1_internal.h"

#include "common/asn1_per.h"

/// Permitted alphabet of a known-multiplier string (X.691 30.5).
struct PerAlphabet {
    const ASN1Word *ranges; ///< (first, last) pairs
    uint32_t nranges;
    uint64_t size; ///< characters in the alphabet
    uint32_t bits; ///< bits per character
    bool use_code; ///< characters written as their own codes
};

/// Fills ab and the size bounds of the CHAR_STRING t. @return -1 when the
/// string has no alphabet range.
int per_alphabet_init(PerAlphabet *ab, const ASN1Type *t, int aligned, Asn1Bounds *b);
/// Code of character c (its value, or its index in the alphabet).
/// @return -1 for a character outside the alphabet (index form only).
int per_alphabet_code(const PerAlphabet *ab, uint32_t c, uint32_t *code);
/// Character of a code. @return -1 for an index beyond the alphabet.
int per_alphabet_char(const PerAlphabet *ab, uint32_t code, uint32_t *c);
/// Character i of a string of element width `width`.
uint32_t per_char_at(const ASN1OctetString *s, uint32_t width, uint64_t i);

/// The members of an extension addition group, coded as one SEQUENCE.
struct PerGroup {
    const uint32_t *aux; ///< the members' presence-flag offsets (count of them)
    uint32_t count;
    const void *value;
    const struct PerSeqOp *ops; ///< the members' summaries (count of them)
};

int per_encode_group(PerWriter *w, const ASN1Type *t, const void *group);
int per_copy_octets_w(PerWriter *w, uint64_t first, uint64_t count, const void *buffer);

/// How the SEQUENCE walks code a root component: scalars inline, without
/// the general dispatch and without a path entry (a value outside the
/// inline case takes the general path, which reports errors as before), and
/// SEQUENCE/SET components through the component's own summary.
enum PerLeaf : uint8_t {
    PER_LEAF_NONE = 0, ///< any other type: the general path
    PER_LEAF_NULL,     ///< NULL: nothing
    PER_LEAF_BOOL,     ///< BOOLEAN: one bit
    PER_LEAF_RANGE,    ///< ENUMERATED root item or 32-bit INTEGER within both
                       ///< bounds: an optional 0 extension bit and the offset
                       ///< from lb in a bit field (inline in APER only when
                       ///< the range is at most 254)
    PER_LEAF_SEQ,      ///< SEQUENCE or SET: its summary, found once
    PER_LEAF_SEQOF,    ///< SEQUENCE OF or SET OF a SEQUENCE or SET: the
                       ///< element's summary, found once
};

struct PerSeqPlan;

/// One component of a SEQUENCE, as the PER walks read it.
struct PerSeqOp {
    uint32_t off;  ///< value offset
    uint8_t pres;  ///< ASN1_C_MANDATORY, ASN1_C_OPTIONAL or ASN1_C_DEFAULT
    uint8_t leaf;  ///< PerLeaf
    uint8_t nbits; ///< leaf bit field, extension bit included
    uint8_t ext;   ///< the leaf starts with an extension bit
    union {
        struct {
            uint32_t lb;    ///< lower bound (low 32 bits)
            uint32_t range; ///< largest offset from lb
        } b;                ///< PER_LEAF_RANGE
        /// PER_LEAF_SEQ: the component's summary, PER_LEAF_SEQOF: its
        /// element's, once found, else null (read and set through
        /// std::atomic_ref)
        const PerSeqPlan *child;
    };
    const ASN1Type *type;
    const char *name; ///< the component's name (for the path)
};

/// Summary of a SEQUENCE or SET descriptor for the PER walks: its components
/// in one compact array, with the scalar ones decoded from their
/// descriptors, and the presence-flag offsets of the extension additions.
/// Made once per descriptor and kept for the life of the process.
/// An extension slot of a SEQUENCE: one addition, or one group of them.
struct PerExtSlot {
    uint32_t first; ///< its first component's index
    uint16_t count; ///< its components
    uint16_t group; ///< 1: a group (coded as a SEQUENCE of its members)
};

/// A root component with a presence bit (OPTIONAL or DEFAULT).
struct PerOptBit {
    uint32_t aux;   ///< OPTIONAL: presence flag offset
    uint16_t index; ///< component index
    uint8_t pres;   ///< ASN1_C_OPTIONAL or ASN1_C_DEFAULT
    uint8_t pad;
};

struct PerSeqPlan {
    const ASN1Type *type;
    uint32_t n;              ///< components
    uint32_t root;           ///< root components (the extension additions follow)
    uint32_t nopt;           ///< OPTIONAL and DEFAULT root components (presence bits)
    uint32_t ext;            ///< the SEQUENCE is extensible
    uint32_t opt_only;       ///< at most 64 root components, none DEFAULT, and at
                             ///< most 64 bits with the extension bit: the presence
                             ///< bits are flags read straight from the value
    const uint64_t *mand;    ///< mandatory root components, a bit each (root / 64 words,
                             ///< rounded up, at least one)
    const PerOptBit *opt;    ///< the nopt root components with a presence bit
    const PerSeqOp *op;      ///< the n components, the root first
    uint32_t nslots;         ///< extension slots
    const PerExtSlot *slots; ///< the extension slots in order
    const uint32_t *ext_aux; ///< presence-flag offsets of the n - root additions
};

/// Sets op's leaf fields (leaf, nbits, ext, b or child) for a value of type t.
void per_leaf_of(const ASN1Type *t, PerSeqOp *op);

/// Slow path of per_seq_plan_child: the first use.
const PerSeqPlan *per_seq_plan_find_child(const PerSeqOp *op, PerSeqPlan **temp);

/// The summary of a SEQUENCE/SET component (PER_LEAF_SEQ), or of the
/// element of a SEQUENCE OF component (PER_LEAF_SEQOF): found once and then
/// kept in the component's record. @see per_seq_plan for temp.
static inline const PerSeqPlan *
per_seq_plan_child(const PerSeqOp *op, PerSeqPlan **temp)
{
    // the summaries are made writable and shared read-only; only this
    // pointer is set, once
    std::atomic_ref<const PerSeqPlan *> child(const_cast<PerSeqOp *>(op)->child);
    const PerSeqPlan *p = child.load(std::memory_order_acquire);
    if (p) {
        *temp = nullptr;
        return p;
    }
    return per_seq_plan_find_child(op, temp);
}

/// The summary of SEQUENCE/SET t, or null when it cannot be allocated. When
/// the table has no room for it, the summary is made for this one walk and
/// *temp is set: the caller frees it with per_seq_plan_free.
const PerSeqPlan *per_seq_plan(const ASN1Type *t, PerSeqPlan **temp);
void per_seq_plan_free(PerSeqPlan *temp);

/// Fills the reader's cache with as many whole octets of the input as it has
/// room for (the cache holds fewer than 64 bits on entry).
static inline void
per_reader_fill(PerReader *r)
{
    uint64_t left = r->len - r->taken;
    if (left >= 8) {
        uint64_t word;
        memcpy(&word, r->data + r->taken, 8);
        word = __builtin_bswap64(word);
        uint32_t k = (64 - r->nbits) / 8;
        uint32_t filled = r->nbits + 8 * k;
        uint64_t c = r->cache | (word >> r->nbits);
        if (filled < 64)
            c &= ~((1ull << (64 - filled)) - 1);
        r->cache = c;
        r->nbits = filled;
        r->taken += k;
    } else {
        while (r->nbits <= 56 && r->taken < r->len) {
            r->cache |= (uint64_t)r->data[r->taken++] << (56 - r->nbits);
            r->nbits += 8;
        }
    }
}

/// Makes at least n bits (at most 57) ready in the reader's cache when the
/// input still holds them. @return false when it does not.
static inline bool
per_reader_have(PerReader *r, uint32_t n)
{
    if (r->nbits >= n)
        return true;
    per_reader_fill(r);
    return r->nbits >= n;
}

/// Takes n bits (1 to 57) that per_reader_have has made ready.
static inline uint64_t
per_reader_take(PerReader *r, uint32_t n)
{
    uint64_t x = r->cache >> (64 - n);
    r->cache = n == 64 ? 0 : r->cache << n;
    r->nbits -= n;
    return x;
}
