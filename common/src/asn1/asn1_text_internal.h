// Private helpers shared by the constraint checker and the text forms.
#pragma once

#include "asn1_internal.h"

#include "common/asn1_per.h"
#include "common/asn1_text.h"

/// Deepest nesting of values the text readers accept (their recursion stays
/// far from the end of the stack).
static const uint32_t ASN1_TEXT_MAX_NESTING = 200;

static inline uint8_t *
asn1_at(void *v, uint64_t off)
{
    return static_cast<uint8_t *>(v) + off;
}

static inline const uint8_t *
asn1_at(const void *v, uint64_t off)
{
    return static_cast<const uint8_t *>(v) + off;
}

static inline uint32_t
asn1_rd32(const void *p)
{
    uint32_t x;
    memcpy(&x, p, 4);
    return x;
}

static inline void
asn1_wr32(void *p, uint32_t x)
{
    memcpy(p, &x, 4);
}

/// A 32-bit INTEGER is unsigned when its lower bound is present and not
/// negative and the type is not extensible.
static inline bool
asn1_int_is_signed(const ASN1Type *t)
{
    uint32_t f = asn1_type_flags(t);
    return !((f & ASN1_F_LB) && t[1].v >= 0 && !(f & ASN1_F_EXT));
}

/// Whether the writers show component c: as the PER encoder decides (an
/// OPTIONAL component or extension addition when flagged, a DEFAULT root
/// component when it differs from its default).
static inline bool
asn1_comp_written(const ASN1Component *c, const void *seq_value)
{
    uint32_t fl = (uint32_t)c->flags.v;
    if (fl & ASN1_C_EXT)
        return asn1_component_present(c, seq_value) != 0;
    uint32_t pres = asn1_comp_presence(c);
    if (pres == ASN1_C_OPTIONAL)
        return asn1_component_present(c, seq_value) != 0;
    if (pres == ASN1_C_DEFAULT)
        return asn1_differs_from_default(seq_value, c) != 0;
    return true;
}

/// Marks as seen the absent DEFAULT extension additions whose default is a
/// record to copy: such a copy would sit behind a clear presence flag, where
/// nothing frees it. Their value stays zero, which no one reads while the
/// flag is clear.
static inline void
asn1_skip_ext_defaults(const ASN1Component *c, uint32_t n, uint8_t *seen)
{
    for (uint32_t i = 0; i < n; i++) {
        if (!seen[i] && ((uint32_t)c[i].flags.v & ASN1_C_EXT) &&
            asn1_comp_presence(&c[i]) == ASN1_C_DEFAULT &&
            asn1_default_needs_copy(asn1_comp_type(&c[i])))
            seen[i] = 1;
    }
}

/// The value of a TAGGED type: through its pointer when flagged (null when
/// the pointer is null).
static inline const void *
asn1_tagged_value(const ASN1Type *t, const void *v)
{
    if (!(asn1_type_flags(t) & ASN1_F_POINTER))
        return v;
    const void *p;
    memcpy(&p, v, sizeof p);
    return p;
}

/// Appends the dotted text of the content octets of an object identifier
/// (first subidentifier split into two arcs unless relative).
/// @return 0, or -1 for truncated or oversized subidentifiers.
int asn1_oid_to_text(ASN1Buffer *b, const ASN1OctetString *oid, bool relative);

/// Encodes a value of the contained type of an OCTET STRING in PER (mode
/// ASN1_CONTAINED_UPER or _APER) into the string. @return 0, or -1 with the
/// message in msg.
int asn1_contained_encode(ASN1OctetString *s, const ASN1Type *ct, const void *value, int mode,
                          char *msg, size_t msg_size);
