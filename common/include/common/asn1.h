/// ASN.1 runtime: type descriptors, value records and the value life cycle.
///
/// Every ASN.1 type is described by a constant descriptor, an array of 64-bit
/// words (ASN1Word) generated from the 3GPP modules (tools/asn1gen). Values
/// are plain records laid out as the descriptor says; the generated headers
/// common/asn1/<set>.h give them C types. This header is plain C as well, so
/// that the generated C data can include it.
///
/// Descriptor word 0 (a 32-bit value, sign-extended): kind in bits 27 to 31,
/// flags in bits 0 to 26 (ASN1_F_*). The body that follows depends on the kind.
/// All functions are reentrant; a value tree is owned by one thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// One descriptor word: a number or a pointer (a descriptor, a name, a
/// constant record), so that the tables are constant data with no start-up
/// code.
typedef union ASN1Word {
    int64_t v;     ///< number (sign-extended 32-bit values for bounds and flags)
    const void *p; ///< pointer
} ASN1Word;

/// A descriptor is an array of words; functions take its first word.
typedef ASN1Word ASN1Type;

/// Descriptor kinds (word 0, bits 27 to 31).
enum {
    ASN1_SEQUENCE = 0,
    ASN1_SEQUENCE_OF = 1,
    ASN1_SET = 2,
    ASN1_SET_OF = 3,
    ASN1_CHOICE = 4,
    ASN1_INTEGER = 5,
    ASN1_BOOLEAN = 6,
    ASN1_BIT_STRING = 7,
    ASN1_OCTET_STRING = 8,
    ASN1_ENUMERATED = 9,
    ASN1_NULL = 10,
    ASN1_TAGGED = 11,
    ASN1_OBJECT_IDENTIFIER = 12,
    ASN1_RELATIVE_OID = 13,
    ASN1_REAL = 14,
    ASN1_CHAR_STRING = 15,
    ASN1_ANY = 16,
    ASN1_OBJECT_CLASS = 17,
};

/// Flags of word 0.
#define ASN1_F_TAG_MASK   0xFFFFFu   ///< tag number of the outermost tag
#define ASN1_F_CONTEXT    (1u << 20) ///< context-specific tag (clear: universal)
#define ASN1_F_CONSTRAINT (1u << 21) ///< a constraint record follows the body
#define ASN1_F_BIG        (1u << 22) ///< INTEGER: ASN1BigInt value and bounds
#define ASN1_F_CAPACITY   (1u << 22) ///< SEQUENCE_OF: value has a capacity word
#define ASN1_F_NAMED_BITS (1u << 22) ///< BIT_STRING: defined with named bits (X.680 22.7)
#define ASN1_F_UB         (1u << 23) ///< upper bound present
#define ASN1_F_LB         (1u << 24) ///< lower bound present
#define ASN1_F_POINTER    (1u << 24) ///< TAGGED: value held through a pointer
#define ASN1_F_EXT        (1u << 25) ///< extensible
#define ASN1_F_EXPLICIT   (1u << 25) ///< TAGGED: explicit tag
#define ASN1_F_NAMED      (1u << 26) ///< the type's name follows the body

/// Component record word 1 (ASN1Component.flags).
#define ASN1_C_OFFSET_MASK    0x7FFFFFFu
#define ASN1_C_PRESENCE_SHIFT 27
#define ASN1_C_MANDATORY      0u
#define ASN1_C_OPTIONAL       1u
#define ASN1_C_DEFAULT        2u
#define ASN1_C_EXT            (1u << 29) ///< extension addition
#define ASN1_C_GROUP_FIRST    (1u << 30) ///< first member of an extension group
#define ASN1_C_GROUP_LAST     (1u << 31) ///< last member of an extension group

/// Character string kinds (CHAR_STRING body word 1).
enum {
    ASN1_NUMERIC_STRING = 0,
    ASN1_PRINTABLE_STRING = 1,
    ASN1_VISIBLE_STRING = 2,
    ASN1_IA5_STRING = 3,
    ASN1_BMP_STRING = 4,
    ASN1_UNIVERSAL_STRING = 5,
    ASN1_UTF8_STRING = 6,
    ASN1_GENERAL_STRING = 7,
    ASN1_GRAPHIC_STRING = 8,
    ASN1_TELETEX_STRING = 9,
    ASN1_VIDEOTEX_STRING = 10,
};

/// Class field flags (OBJECT_CLASS field record word 1).
#define ASN1_FIELD_VALUE    1u ///< value field (0: type field)
#define ASN1_FIELD_OPTIONAL 8u
#define ASN1_FIELD_DEFAULT  16u

/// Component of a SEQUENCE/SET descriptor: four words.
typedef struct ASN1Component {
    ASN1Word flags; ///< offset (bytes), presence, extension and group bits
    ASN1Word type;  ///< component descriptor
    ASN1Word aux;   ///< presence-flag offset, DEFAULT value or pointer to it, or 0
    ASN1Word name;  ///< ASN.1 identifier
} ASN1Component;

/// BIT STRING value: bit 0 is the most significant bit of buf[0]; bits of
/// the last byte beyond len are zero.
typedef struct ASN1BitString {
    uint8_t *buf; ///< bytes, owned by the value
    uint64_t len; ///< length in bits
} ASN1BitString;

/// OCTET STRING value; also character strings (len counts characters of the
/// string kind's width) and object identifiers (content octets).
typedef struct ASN1OctetString {
    uint8_t *buf; ///< bytes, owned by the value
    uint64_t len; ///< length in octets (characters for strings)
} ASN1OctetString;

/// SEQUENCE OF value (generic form of the generated typed records).
typedef struct ASN1SeqOf {
    void *elems;       ///< element array, contiguous
    uint64_t count;    ///< elements in use
    uint64_t capacity; ///< elements allocated
} ASN1SeqOf;

/// Unbounded INTEGER: sign and magnitude.
typedef struct ASN1BigInt {
    uint32_t *limbs;   ///< magnitude, 32-bit limbs, least significant first
    uint32_t count;    ///< limbs in use, no leading zero limb (0 for zero)
    uint32_t capacity; ///< limbs allocated
    uint32_t sign;     ///< 1: negative
} ASN1BigInt;

/// Open type (ANY) value.
typedef struct ASN1OpenType {
    const ASN1Type *type; ///< contained type, or null when unknown
    void *value;          ///< value of type (owned), or the raw octets
    uint64_t len;         ///< 0 with a type, else the octet count
} ASN1OpenType;

/// Growable byte buffer of the runtime (encoders and text writers).
typedef struct ASN1Buffer {
    uint8_t *data;     ///< bytes (asn1_malloc)
    uint64_t len;      ///< bytes used
    uint64_t capacity; ///< bytes allocated
    uint32_t error;    ///< set by a failed growth; later appends are dropped
} ASN1Buffer;

/// Error report of the codecs, created by the caller.
typedef struct ASN1Error {
    uint32_t line;     ///< failing line of the text forms (1 at the start)
    uint32_t bit_pos;  ///< PER: bits written or consumed when the error arose
    char path[256];    ///< component path, NUL-terminated
    char message[256]; ///< message, NUL-terminated
} ASN1Error;

/// A node of the chain of SEQUENCE/SET values under construction, innermost
/// first (open-type resolution while decoding).
typedef struct ASN1SeqChain {
    const struct ASN1SeqChain *prev; ///< enclosing node, or null
    const ASN1Type *type;            ///< SEQUENCE/SET descriptor
    const void *value;               ///< its value record
} ASN1SeqChain;

// ---------------------------------------------------------------- descriptors

/// Kind of a descriptor (bits 27 to 31 of word 0).
static inline int
asn1_type_kind(const ASN1Type *t)
{
    return (int)(((uint32_t)t[0].v) >> 27);
}

/// Flags of a descriptor (bits 0 to 26 of word 0).
static inline uint32_t
asn1_type_flags(const ASN1Type *t)
{
    return (uint32_t)t[0].v & 0x7FFFFFFu;
}

/// Size of a value record of type t in bytes, or -1 for an unsupported kind.
int64_t asn1_value_size(const ASN1Type *t);

/// Printable name: the type's own name when it is named, else (following
/// TAGGED references) the string-kind or kind name; "?" for ANY and unknown
/// kinds.
const char *asn1_get_type_name(const ASN1Type *t);

/// Contained type of a BIT STRING or OCTET STRING with a contents
/// constraint, else null.
const ASN1Type *asn1_get_contained_type(const ASN1Type *t);

/// Resolves the type of an open type t (ANY with a table constraint) from the
/// chain of enclosing SEQUENCE values. Null when it cannot be resolved
/// (no constraint, no or several matching objects, object without the field).
const ASN1Type *asn1_get_open_type(const ASN1SeqChain *chain, const ASN1Type *t);

/// Body of a SEQUENCE/SET: component count, value size, components.
static inline uint32_t
asn1_seq_count(const ASN1Type *t)
{
    return (uint32_t)t[1].v;
}

static inline const ASN1Component *
asn1_seq_components(const ASN1Type *t)
{
    return (const ASN1Component *)(const void *)(t + 3);
}

// ---------------------------------------------------------------- allocation

void *asn1_malloc(size_t size);
void *asn1_mallocz(size_t size);
void *asn1_realloc(void *ptr, size_t size);
void asn1_free(void *ptr);

// ---------------------------------------------------------------- value trees

/// New zeroed value of type t; null when the size is negative or on failure.
void *asn1_new_value(const ASN1Type *t);
/// Frees what the record points to, recursively; the record stays (with stale
/// pointers, except big-integer limbs, which are reset).
void asn1_free_contents(const ASN1Type *t, void *value);
/// asn1_free_contents() and then the record itself (not null).
void asn1_free_value(const ASN1Type *t, void *value);
/// asn1_free_contents() and then zeroes the record for reuse.
void asn1_clear_value(const ASN1Type *t, void *value);
/// Deep copy of src into the zeroed record dst. @return 0, nonzero on an
/// allocation failure (dst then holds a partial copy that asn1_free_contents
/// accepts).
int asn1_copy_value(const ASN1Type *t, void *dst, const void *src);
/// New deep copy of src; null on failure.
void *asn1_dup_value(const ASN1Type *t, const void *src);
/// Total order of values of type t: 0 when equal, else negative or positive.
int asn1_compare_value(const ASN1Type *t, const void *a, const void *b);
/// Grows a SEQUENCE OF array to hold at least @p wanted elements: nothing
/// when it already does, else the new capacity is the largest of wanted, 4
/// and 1.5 times the old one; the added elements are zeroed when @p zero is
/// set. @return 0, or -1 (overflow or allocation failure; the old array
/// stays valid).
int asn1_seq_of_grow(void **elems, size_t elem_size, uint64_t *capacity, uint64_t wanted, int zero);

/// Type whose value record must be copied for a DEFAULT component of type t,
/// or null when the default is the 32-bit auxiliary word (INTEGER without the
/// big flag, BOOLEAN, ENUMERATED, or a direct TAGGED reference to one).
const ASN1Type *asn1_default_needs_copy(const ASN1Type *t);
/// Writes the default of component c into the SEQUENCE value. @return 0 or -1.
int asn1_set_default(void *seq_value, const ASN1Component *c);
/// Sets the default of every DEFAULT component whose seen flag is 0.
/// @return 0 or -1.
int asn1_apply_defaults(const ASN1Component *comps, uint32_t count, void *seq_value,
                        const uint8_t *seen);
/// Nonzero when component c of the SEQUENCE value differs from its default.
int asn1_differs_from_default(const void *seq_value, const ASN1Component *c);

// ---------------------------------------------------------------- big integers

void asn1_bigint_init(ASN1BigInt *x);
void asn1_bigint_free(ASN1BigInt *x);
int asn1_bigint_set_u32(ASN1BigInt *x, uint32_t v);
int asn1_bigint_set_u64(ASN1BigInt *x, uint64_t v);
int asn1_bigint_set_i64(ASN1BigInt *x, int64_t v);
int asn1_bigint_copy(ASN1BigInt *x, const ASN1BigInt *y);
/// -1 when out of range (out saturated by sign), else 0.
int asn1_bigint_get_i64(const ASN1BigInt *x, int64_t *out);
/// -1 for a negative value (out 0) or one above 64 bits (out UINT64_MAX).
int asn1_bigint_get_u64(const ASN1BigInt *x, uint64_t *out);
/// -1 when out of range (out INT32_MAX or INT32_MIN).
int asn1_bigint_get_i32(const ASN1BigInt *x, int32_t *out);
int asn1_bigint_compare(const ASN1BigInt *x, const ASN1BigInt *y);
int asn1_bigint_compare_int(const ASN1BigInt *x, int32_t v);
/// r = x + y, or x - y when negate is 1; r may be x or y. @return 0 or -1.
int asn1_bigint_add(ASN1BigInt *r, const ASN1BigInt *x, const ASN1BigInt *y, int negate);
/// Divides the magnitude by d in place. @return the remainder.
uint32_t asn1_bigint_div_small(ASN1BigInt *x, uint32_t d);
/// Bits of the magnitude (0 for zero).
uint32_t asn1_bigint_bit_length(const ASN1BigInt *x);
/// Reads an optional "-" and decimal digits, advancing *text. @return 0 or -1.
int asn1_bigint_from_decimal(ASN1BigInt *x, const char **text);
/// Decimal text of x inside a new block (*block, freed with asn1_free).
/// @return the text start, or null on allocation failure.
char *asn1_bigint_to_decimal(const ASN1BigInt *x, char **block, size_t *len);
/// Reinterprets the limbs as two's complement and converts to sign and
/// magnitude.
void asn1_bigint_from_twos(ASN1BigInt *x);
/// Two's complement pattern: x itself when not negative, else built in
/// scratch; *bits receives the bit length. Null on allocation failure.
const ASN1BigInt *asn1_bigint_to_twos(ASN1BigInt *scratch, const ASN1BigInt *x, uint32_t *bits);

// ---------------------------------------------------------------- REAL, UTF-8, OID

/// X.690 content octets of v into buf (at least 16 bytes). @return the count.
int asn1_real_encode(uint8_t *buf, double v);
/// @return 0 and *out, or -1 for a bad encoding.
int asn1_real_decode(const uint8_t *buf, size_t len, double *out);
/// UTF-8 form of a code point (1 to 4 bytes). @return the byte count.
int asn1_utf8_encode(uint8_t *buf, uint32_t c);
/// @return the code point and *next, or -1 for bad UTF-8.
int32_t asn1_utf8_decode(const uint8_t *text, size_t len, const uint8_t **next);
/// Parses dotted arcs into content octets (out->buf allocated).
/// @return 0 or -1.
int asn1_oid_from_text(ASN1OctetString *out, const char *text, size_t len, int relative);

// ---------------------------------------------------------------- buffer

void asn1_buffer_init(ASN1Buffer *b);
/// Ensures room for @p need bytes in total. @return 0 or -1 (error flag set).
int asn1_buffer_reserve(ASN1Buffer *b, uint64_t need);
void asn1_buffer_append(ASN1Buffer *b, const void *data, size_t len);
void asn1_buffer_puts(ASN1Buffer *b, const char *s);
void asn1_buffer_printf(ASN1Buffer *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif
