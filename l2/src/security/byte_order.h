// Big-endian loads and stores used by the security algorithms.
#pragma once

#include <stdint.h>
#include <string.h>

static inline uint32_t
sec_load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline uint64_t
sec_load_be64(const uint8_t *p)
{
    return (uint64_t)sec_load_be32(p) << 32 | sec_load_be32(p + 4);
}

static inline void
sec_store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/// Reads up to 4 bytes big-endian into the top of a word; missing bytes read 0.
static inline uint32_t
sec_load_be32_partial(const uint8_t *p, uint32_t nbytes)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < nbytes; i++)
        v |= (uint32_t)p[i] << (24 - 8 * i);
    return v;
}

/// Reads up to 8 bytes big-endian into the top of a 64-bit word.
static inline uint64_t
sec_load_be64_partial(const uint8_t *p, uint32_t nbytes)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < nbytes; i++)
        v |= (uint64_t)p[i] << (56 - 8 * i);
    return v;
}

/// Mask keeping the first @p bits (1..7) of a byte, or the whole byte for 0.
static inline uint8_t
sec_last_byte_mask(uint32_t length)
{
    uint32_t r = length & 7;
    return r ? (uint8_t)(0xff00u >> r) : 0xff;
}

/// XORs the leading @p n (0..4) bytes of the big-endian word @p z into dst from src.
static inline void
sec_xor_be32_partial(uint8_t *dst, const uint8_t *src, uint32_t z, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        dst[i] = src[i] ^ (uint8_t)(z >> (24 - 8 * i));
}
