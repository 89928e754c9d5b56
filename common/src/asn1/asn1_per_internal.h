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
    const ASN1Component *comps;
    uint32_t count;
    const void *value;
};

int per_encode_group(PerWriter *w, const ASN1Type *t, const void *group);
int per_copy_octets_w(PerWriter *w, uint64_t first, uint64_t count, const void *buffer);
