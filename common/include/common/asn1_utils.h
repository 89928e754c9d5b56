/// Convenience layer of the ASN.1 runtime: setters and getters of BIT STRING
/// and OCTET STRING fields, printing values into the log, turning values into
/// JSON values, decoding messages that the configuration gives, and the
/// constraint check that message builders run in debug builds.
///
/// The setters allocate with asn1_malloc() and overwrite the field without
/// freeing an earlier buffer: use them on empty fields. The value tree frees
/// the buffers (asn1_free_value()).
#pragma once

#include "common/asn1.h"
#include "common/asn1_text.h"
#include "common/json.h"
#include "common/log.h"
#include "libcutils/assert.h"

#ifdef __cplusplus
extern "C" {
#endif

/// BIT STRING of n bits (n <= 64) from the n low bits of v, the most
/// significant first: (n + 7) / 8 octets, the last bits at the top of the
/// last octet. @return 0, or -1 when out of memory.
int asn1_set_bit_string_int(ASN1BitString *str, int n, uint64_t v);
/// As asn1_set_bit_string_int(), with bit 0 of v as the first bit.
int asn1_set_bit_string_int_rev(ASN1BitString *str, int n, uint64_t v);
/// BIT STRING of n bits from (n + 7) / 8 bytes of data (copied).
int asn1_set_bit_string_bytes(ASN1BitString *str, const uint8_t *data, uint64_t n);
/// A BIT STRING of at most 64 bits as a number, the first bit most
/// significant.
uint64_t asn1_bit_string_to_int(const ASN1BitString *str);
/// OCTET STRING of len octets (len <= 8) from v in big-endian order.
int asn1_set_octet_string_int(ASN1OctetString *str, int len, uint64_t v);
/// OCTET STRING holding a copy of len octets of data.
int asn1_set_octet_string_bytes(ASN1OctetString *str, const uint8_t *data, uint64_t len);

/// BIT STRING of n <= 32 bits from v (bit 0 of the string is bit n - 1 of v).
static inline int
set_bit_string(ASN1BitString *str, int n, uint32_t v)
{
    TVK_ASSERT(n <= 32);
    return asn1_set_bit_string_int(str, n, v);
}

/// A BIT STRING of at most 32 bits as a number (the bits 1011 give 11).
static inline uint32_t
get_bit_string(const ASN1BitString *str)
{
    TVK_ASSERT(str->len <= 32);
    return (uint32_t)asn1_bit_string_to_int(str);
}

/// OCTET STRING of l <= 4 octets from v, big-endian.
static inline int
set_octet_string(ASN1OctetString *str, int l, uint32_t v)
{
    TVK_ASSERT(l <= 4);
    return asn1_set_octet_string_int(str, l, v);
}

/// An OCTET STRING of at most 4 octets as a big-endian number (0 when empty).
static inline uint32_t
get_octet_string(const ASN1OctetString *str)
{
    TVK_ASSERT(str->len <= 4);
    uint32_t v = 0;
    for (uint64_t i = 0; i < str->len; i++)
        v = v << 8 | str->buf[i];
    return v;
}

/// Prints the value in value notation into the log output being written (a
/// data printer's output): 2 x level spaces (one at level 0), the text, and
/// one more line feed; "asn1_gser_encode error" when it cannot be printed.
/// Null options are the defaults.
void asn1_log_value(LogCtx *log, const ASN1Type *type, const void *value,
                    const ASN1GserOptions *options);

/// The value as a new JSON value (owned by the caller), or null on failure.
JSONValue *asn1_value_to_json(const ASN1Type *type, const void *value);

/// Decodes a value of type from a configuration node: an object with
/// "content" (the value in JSON form) or "filename" (a file or data: URL
/// whose content type, or the member "content_type", selects value notation
/// "text/plain", JSON "application/json" or unaligned PER
/// "application/octet-stream"), or such a file name or data URL itself.
/// Contained values are taken in unaligned PER. With rewrite, the node is
/// changed to show the value inline ("content") in later configuration
/// output. Errors are recorded on the node (json_error).
/// @return 0 with *out a new value tree, -1 when it cannot be decoded, -2
/// when it decoded but violates its constraints (*out null).
int asn1_decode_message_json(JSONValue *node, const ASN1Type *type, void **out, int rewrite);

/// Debug builds: stops the program when value violates the constraints of
/// type, printing "ASN.1 error <path>: <message>" and what was built. Message
/// builders call it through ASN1_BUILDER_CHECK before encoding, so that a
/// wrong value cannot pass silently.
void asn1_builder_check(const ASN1Type *type, const void *value, const char *what);

#ifdef NDEBUG
#define ASN1_BUILDER_CHECK(type, value, what) ((void)0)
#else
#define ASN1_BUILDER_CHECK(type, value, what) asn1_builder_check((type), (value), (what))
#endif

#ifdef __cplusplus
}
#endif
