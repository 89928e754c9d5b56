// Helpers shared by the NAS IE printers.
#pragma once

#include "nas/nas_print.h"

#include <stdint.h>

namespace nas_internal
{

/// The octets of an IE value: the V array (@p n its fixed length, 1 for a
/// half octet) or the octet string of an LV IE.
inline const uint8_t *
ie_octets(const NasIeDesc *ie, const void *value, int *n)
{
    if (ie->format == NAS_IE_FORMAT_V) {
        *n = ie->len_min > 0 ? ie->len_min : 1;
        return static_cast<const uint8_t *>(value);
    }
    const ASN1OctetString *s = static_cast<const ASN1OctetString *>(value);
    *n = (int)s->len;
    return s->buf;
}

/// Bit @p b of @p v, numbered 8 (MSB) to 1.
inline int
bit(uint32_t v, int b)
{
    return (int)((v >> (b - 1)) & 1);
}

inline uint32_t
be16(const uint8_t *p)
{
    return (uint32_t)p[0] << 8 | p[1];
}

inline uint32_t
be24(const uint8_t *p)
{
    return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}

inline uint32_t
be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/// "%02x" per octet, continuing the line.
inline void
print_hex(NasPrintCtx *ctx, const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++)
        nas_print_raw(ctx, "%02x", p[i]);
}

/// " %02x" per octet, continuing the line.
inline void
print_hex_spaced(NasPrintCtx *ctx, const uint8_t *p, int n)
{
    for (int i = 0; i < n; i++)
        nas_print_raw(ctx, " %02x", p[i]);
}

} // namespace nas_internal
