/// ASN.1 values as text: the constraint checker, the value-notation form
/// (close to the ASN.1 value notation of X.680, for logs, traces and values
/// written by hand in the configuration) and the JSON form (in the manner of
/// the JSON encoding rules of X.697, for the remote API and the
/// configuration).
///
/// Writers return a new buffer (freed with asn1_free()) holding the text and
/// a final line feed. Readers build a new value tree (freed with
/// asn1_free_value()); they read exactly one value, and anything but white
/// space (and, in value notation, comments) after it is an error. All
/// functions are reentrant.
#pragma once

#include "common/asn1.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Per-value hook of the writers: called for every value before the built-in
/// printing. A result of 0 or more is the length of a text the hook allocated
/// with asn1_malloc() into *text, printed instead (and freed by the writer);
/// a negative result lets the writer print the value itself.
typedef int ASN1PrintHookFn(void *opaque, char **text, const ASN1Type *type, const void *value,
                            int level);

/// Options of the value-notation writer (all zero for the defaults).
typedef struct ASN1GserOptions {
    void *opaque;          ///< handed to the hook
    ASN1PrintHookFn *hook; ///< null: no hook
    int32_t level;         ///< indentation depth of the first nested lines
    int32_t binary_bits;   ///< 1: every BIT STRING in binary
} ASN1GserOptions;

/// Options of the JSON writer (all zero for the defaults, which are compact).
typedef struct ASN1JerOptions {
    void *opaque;          ///< handed to the hook
    ASN1PrintHookFn *hook; ///< null: no hook
    int32_t level;         ///< starting nesting level
    int32_t indent;        ///< spaces per level; 0: everything on one line
} ASN1JerOptions;

/// How the readers take an OCTET STRING whose type has a contents constraint.
enum {
    ASN1_CONTAINED_OCTETS = 0, ///< octets only
    ASN1_CONTAINED_UPER = 1,   ///< also the contained value, stored in UPER
    ASN1_CONTAINED_APER = 2,   ///< also the contained value, stored in APER
};

/// Checks value against the constraints of its descriptor (sizes, ranges,
/// permitted alphabets, CHOICE and ENUMERATED indexes, UTF-8). Constraints of
/// extensible types are not checked at their own level; presence and the
/// contents of open types are not checked.
/// @return 1 when the value passes; 0 on the first violation, with the path
/// and message in *error when error is not null.
int asn1_check_constraints(const ASN1Type *type, const void *value, ASN1Error *error);

/// Value-notation text of value. @return its length with *out a new buffer,
/// or -1 with *out null (a value that cannot be printed, or no memory).
int64_t asn1_gser_encode(char **out, const ASN1Type *type, const void *value,
                         const ASN1GserOptions *options);
int64_t asn1_gser_encode_default(char **out, const ASN1Type *type, const void *value);
/// Reads one value in value notation. @return the length of the text with
/// *out a new value tree, or -1 with *out null and the failing line and
/// message in *error (when not null).
int64_t asn1_gser_decode(void **out, const ASN1Type *type, const char *text, size_t len,
                         ASN1Error *error);
/// As asn1_gser_decode(); mode ASN1_CONTAINED_* says how OCTET STRINGs with a
/// contents constraint may be given.
int64_t asn1_gser_decode_contained(void **out, const ASN1Type *type, const char *text, size_t len,
                                   ASN1Error *error, int mode);
/// After the components of a SEQUENCE have been read: seen[i] says whether
/// component i was given. Checks that mandatory components were, and the
/// rules of extension additions. @return 0, or -1 with the message in msg.
int asn1_check_presence(const ASN1Component *comps, uint32_t count, const uint8_t *seen, char *msg,
                        size_t msg_size);

/// JSON text of value. @return its length with *out a new buffer, or -1.
int64_t asn1_jer_encode(char **out, const ASN1Type *type, const void *value,
                        const ASN1JerOptions *options);
/// asn1_jer_encode() with an indentation of 2.
int64_t asn1_jer_encode_default(char **out, const ASN1Type *type, const void *value);
/// Reads one value in JSON form. @return the length of the text with *out a
/// new value tree, or -1 with *out null and the failing line and message in
/// *error (when not null).
int64_t asn1_jer_decode_contained(void **out, const ASN1Type *type, const char *text, size_t len,
                                  ASN1Error *error, int mode);
/// asn1_jer_decode_contained() with ASN1_CONTAINED_OCTETS.
int64_t asn1_jer_decode(void **out, const ASN1Type *type, const char *text, size_t len,
                        ASN1Error *error);

#ifdef __cplusplus
}
#endif
