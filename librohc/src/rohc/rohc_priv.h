/// Helpers shared by the ROHC compressor and decompressor.
#pragma once

#include <stdint.h>

/// Lengths of the uncompressed headers.
enum {
    ROHC_IPV4_HLEN = 20,
    ROHC_IPV6_HLEN = 40,
    ROHC_UDP_HLEN = 8,
    ROHC_RTP_HLEN = 12,
};

/// Packet types (RFC 3095 5.2).
enum {
    ROHC_PT_PADDING = 0xE0,
    ROHC_PT_ADD_CID = 0xE0,
    ROHC_PT_FEEDBACK = 0xF0,
    ROHC_PT_IR_DYN = 0xF8,
    ROHC_PT_IR = 0xFC,
};

static inline uint16_t
rohc_get16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t
rohc_get32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline void
rohc_set16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void
rohc_set32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/// Interpretation offset p of W-LSB (RFC 3095 4.5.1) for an SN of k bits.
static inline int32_t
rohc_sn_p(int rtp, int k)
{
    if (k == 4)
        return rtp ? 1 : -1;
    if (k > 4)
        return (int32_t)((1u << (k - 5)) - 1);
    return 0;
}

/// Interpretation offset for a timestamp of k bits.
static inline int64_t
rohc_ts_p(int k)
{
    return k >= 2 ? ((int64_t)1 << (k - 2)) - 1 : 0;
}

/// True when @p v, coded in its k least significant bits, decodes back to v
/// around reference @p r with offset @p p (arithmetic modulo 2^width).
static inline bool
rohc_lsb_fits(uint32_t v, uint32_t r, int64_t p, int k, int width)
{
    if (k >= width)
        return true;
    uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    uint32_t delta = (uint32_t)(v - (r - (uint32_t)p)) & mask;
    return delta < (1u << k);
}

/// Decodes k received bits around reference @p r with offset @p p (modulo 2^width).
static inline uint32_t
rohc_lsb_decode(uint32_t bits, int k, uint32_t r, int64_t p, int width)
{
    uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
    if (k >= width)
        return bits & mask;
    uint32_t kmask = (1u << k) - 1;
    uint32_t low = r - (uint32_t)p;
    return (low + ((bits - low) & kmask)) & mask;
}

/// Bounded output cursor: a write past the capacity sets the error flag and
/// writes nothing.
struct RohcWriter {
    uint8_t *out;
    int cap;
    int pos;
    bool err;

    void put8(uint32_t v)
    {
        if (pos >= cap) {
            err = true;
            return;
        }
        out[pos++] = (uint8_t)v;
    }
    void put16(uint32_t v)
    {
        put8(v >> 8);
        put8(v);
    }
    void put32(uint32_t v)
    {
        put16(v >> 16);
        put16(v);
    }
    void put(const uint8_t *p, int n)
    {
        if (n < 0 || n > cap - pos) {
            err = true;
            return;
        }
        for (int i = 0; i < n; i++)
            out[pos + i] = p[i];
        pos += n;
    }
    /// SDVL of exactly @p nbytes octets (1..4) holding the low bits of @p v.
    void sdvl_n(uint32_t v, int nbytes)
    {
        switch (nbytes) {
        case 1:
            put8(v & 0x7F);
            break;
        case 2:
            put16(0x8000 | (v & 0x3FFF));
            break;
        case 3:
            put8(0xC0 | ((v >> 16) & 0x1F));
            put16(v);
            break;
        default:
            put32(0xE0000000u | (v & 0x1FFFFFFF));
            break;
        }
    }
};

/// Bounded input cursor: a read past the end sets the error flag and yields 0.
struct RohcReader {
    const uint8_t *in;
    int len;
    int pos;
    bool err;

    uint32_t get8()
    {
        if (pos >= len) {
            err = true;
            return 0;
        }
        return in[pos++];
    }
    uint32_t get16()
    {
        uint32_t a = get8();
        return (a << 8) | get8();
    }
    uint32_t get32()
    {
        uint32_t a = get16();
        return (a << 16) | get16();
    }
    void get(uint8_t *p, int n)
    {
        if (n < 0 || n > len - pos) {
            err = true;
            return;
        }
        for (int i = 0; i < n; i++)
            p[i] = in[pos + i];
        pos += n;
    }
    int left() const
    {
        return len - pos;
    }
};
