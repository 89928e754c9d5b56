// Shared internals of the polar encoder and decoders. Private to the module.
#pragma once

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "polar kernels need -msse4.1 or -mavx2"
#endif

#include "libltephy/polar.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

enum {
    POLAR_IL_NB_BUCKETS = 5,
};

/// The K positions of the input-bit interleaver in order (Pi(0), Pi(1),
/// ...), from a constant table; K at most 164.
const uint8_t *polar_il_positions_of(int k);

/// rank[i]: the place of bit index i in the reliability sequence for n = 10
/// (1024 entries); for a smaller n the sequence's order is the same.
const uint16_t *polar_rank10(void);

namespace polar_detail
{

/// For each 8-bit mask, the byte shuffle that moves the bytes whose mask bit
/// is set to the front, in order.
struct CompactTable {
    uint8_t idx[256][8];
    constexpr CompactTable() : idx()
    {
        for (int m = 0; m < 256; m++) {
            int j = 0;
            for (int b = 0; b < 8; b++)
                if (m & (1 << b))
                    idx[m][j++] = (uint8_t)b;
            for (; j < 8; j++)
                idx[m][j] = 0x80;
        }
    }
};
inline constexpr CompactTable compact_table;

/// Largest channel magnitude for which 2^n of them summed still fit in 16
/// bits: inputs are clamped to it so that no leaf value can overflow.
static inline int
chan_limit(int n)
{
    const int lim = 32767 >> n;
    return lim > 127 ? 127 : lim;
}

/// Widens, negates and clamps N soft bits into decoder values (positive for 0).
static inline void
chan_load(int16_t *dst, const int8_t *src, int len, int n)
{
    const int lim = chan_limit(n);
    const __m128i hi = _mm_set1_epi16((int16_t)lim), lo = _mm_set1_epi16((int16_t)-lim);
    int i = 0;
#if defined(__AVX2__)
    const __m256i hi2 = _mm256_set1_epi16((int16_t)lim), lo2 = _mm256_set1_epi16((int16_t)-lim);
    for (; i + 16 <= len; i += 16) {
        __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *)(src + i)));
        v = _mm256_sub_epi16(_mm256_setzero_si256(), v);
        v = _mm256_min_epi16(_mm256_max_epi16(v, lo2), hi2);
        _mm256_storeu_si256((__m256i *)(dst + i), v);
    }
#endif
    for (; i + 8 <= len; i += 8) {
        __m128i v = _mm_cvtepi8_epi16(_mm_loadl_epi64((const __m128i *)(src + i)));
        v = _mm_sub_epi16(_mm_setzero_si128(), v);
        v = _mm_min_epi16(_mm_max_epi16(v, lo), hi);
        _mm_storeu_si128((__m128i *)(dst + i), v);
    }
    for (; i < len; i++) {
        int v = -src[i];
        dst[i] = (int16_t)(v > lim ? lim : v < -lim ? -lim : v);
    }
}

static inline int16_t
f_scalar(int16_t a, int16_t b)
{
    const int aa = a < 0 ? -a : a, ab = b < 0 ? -b : b;
    const int m = aa < ab ? aa : ab;
    return (int16_t)(((a ^ b) < 0) ? -m : m);
}

static inline int16_t
g_scalar(int16_t a, int16_t b, int16_t s)
{
    return (int16_t)(s ? b - a : b + a);
}

/// Loads @p len (1, 2, 4 or 8) values into the low lanes; the other lanes
/// are 0.
static inline __m128i
load_lanes(const int16_t *p, int len)
{
    switch (len) {
    case 1:
        return _mm_cvtsi32_si128((uint16_t)p[0]);
    case 2: {
        int32_t x;
        memcpy(&x, p, sizeof(x));
        return _mm_cvtsi32_si128(x);
    }
    case 4:
        return _mm_loadl_epi64((const __m128i *)p);
    default:
        return _mm_loadu_si128((const __m128i *)p);
    }
}

/// Stores the low @p len (1, 2, 4 or 8) lanes.
static inline void
store_lanes(int16_t *p, __m128i v, int len)
{
    switch (len) {
    case 1:
        p[0] = (int16_t)_mm_cvtsi128_si32(v);
        break;
    case 2: {
        const int32_t x = _mm_cvtsi128_si32(v);
        memcpy(p, &x, sizeof(x));
        break;
    }
    case 4:
        _mm_storel_epi64((__m128i *)p, v);
        break;
    default:
        _mm_storeu_si128((__m128i *)p, v);
        break;
    }
}

static inline __m128i
f_vec(__m128i a, __m128i b)
{
    const __m128i m = _mm_min_epi16(_mm_abs_epi16(a), _mm_abs_epi16(b));
    const __m128i s = _mm_srai_epi16(_mm_xor_si128(a, b), 15);
    return _mm_sub_epi16(_mm_xor_si128(m, s), s);
}

static inline __m128i
g_vec(__m128i a, __m128i b, __m128i s)
{
    return _mm_add_epi16(b, _mm_sub_epi16(_mm_xor_si128(a, s), s));
}

#if defined(__AVX2__)
static inline __m256i
f_vec256(__m256i a, __m256i b)
{
    const __m256i m = _mm256_min_epi16(_mm256_abs_epi16(a), _mm256_abs_epi16(b));
    const __m256i s = _mm256_srai_epi16(_mm256_xor_si256(a, b), 15);
    return _mm256_sub_epi16(_mm256_xor_si256(m, s), s);
}

static inline __m256i
g_vec256(__m256i a, __m256i b, __m256i s)
{
    return _mm256_add_epi16(b, _mm256_sub_epi16(_mm256_xor_si256(a, s), s));
}
#endif

/// dst[k] = f(src[k], src[k + half]) for k < half (half a power of two).
static inline void
f_level(int16_t *dst, const int16_t *src, int half)
{
#if defined(__AVX2__)
    if (half >= 16) {
        for (int k = 0; k < half; k += 16) {
            const __m256i a = _mm256_loadu_si256((const __m256i *)(src + k));
            const __m256i b = _mm256_loadu_si256((const __m256i *)(src + half + k));
            _mm256_storeu_si256((__m256i *)(dst + k), f_vec256(a, b));
        }
        return;
    }
#endif
    if (half >= 8) {
        for (int k = 0; k < half; k += 8) {
            const __m128i a = _mm_loadu_si128((const __m128i *)(src + k));
            const __m128i b = _mm_loadu_si128((const __m128i *)(src + half + k));
            _mm_storeu_si128((__m128i *)(dst + k), f_vec(a, b));
        }
        return;
    }
    if (half == 1) {
        dst[0] = f_scalar(src[0], src[1]);
        return;
    }
    store_lanes(dst, f_vec(load_lanes(src, half), load_lanes(src + half, half)), half);
}

/// dst[k] = g(src[k], src[k + half], ps[k]) for k < half (ps 0 or -1).
static inline void
g_level(int16_t *dst, const int16_t *src, const int16_t *ps, int half)
{
#if defined(__AVX2__)
    if (half >= 16) {
        for (int k = 0; k < half; k += 16) {
            const __m256i a = _mm256_loadu_si256((const __m256i *)(src + k));
            const __m256i b = _mm256_loadu_si256((const __m256i *)(src + half + k));
            const __m256i s = _mm256_loadu_si256((const __m256i *)(ps + k));
            _mm256_storeu_si256((__m256i *)(dst + k), g_vec256(a, b, s));
        }
        return;
    }
#endif
    if (half >= 8) {
        for (int k = 0; k < half; k += 8) {
            const __m128i a = _mm_loadu_si128((const __m128i *)(src + k));
            const __m128i b = _mm_loadu_si128((const __m128i *)(src + half + k));
            const __m128i s = _mm_loadu_si128((const __m128i *)(ps + k));
            _mm_storeu_si128((__m128i *)(dst + k), g_vec(a, b, s));
        }
        return;
    }
    if (half == 1) {
        dst[0] = g_scalar(src[0], src[1], ps[0]);
        return;
    }
    store_lanes(dst,
                g_vec(load_lanes(src, half), load_lanes(src + half, half), load_lanes(ps, half)),
                half);
}

/// g with all partial sums 0 (the left child all frozen): dst[k] = src[k] +
/// src[k + half] for k < half (half a power of two).
static inline void
add_level(int16_t *dst, const int16_t *src, int half)
{
#if defined(__AVX2__)
    if (half >= 16) {
        for (int k = 0; k < half; k += 16)
            _mm256_storeu_si256(
                    (__m256i *)(dst + k),
                    _mm256_add_epi16(_mm256_loadu_si256((const __m256i *)(src + k)),
                                     _mm256_loadu_si256((const __m256i *)(src + half + k))));
        return;
    }
#endif
    if (half >= 8) {
        for (int k = 0; k < half; k += 8)
            _mm_storeu_si128((__m128i *)(dst + k),
                             _mm_add_epi16(_mm_loadu_si128((const __m128i *)(src + k)),
                                           _mm_loadu_si128((const __m128i *)(src + half + k))));
        return;
    }
    store_lanes(dst, _mm_add_epi16(load_lanes(src, half), load_lanes(src + half, half)), half);
}

/// a[k] ^= b[k] for k < len (partial sums; len a power of two).
static inline void
xor_level(int16_t *a, const int16_t *b, int len)
{
#if defined(__AVX2__)
    if (len >= 16) {
        for (int k = 0; k < len; k += 16) {
            const __m256i x = _mm256_loadu_si256((const __m256i *)(a + k));
            const __m256i y = _mm256_loadu_si256((const __m256i *)(b + k));
            _mm256_storeu_si256((__m256i *)(a + k), _mm256_xor_si256(x, y));
        }
        return;
    }
#endif
    if (len >= 8) {
        for (int k = 0; k < len; k += 8) {
            const __m128i x = _mm_loadu_si128((const __m128i *)(a + k));
            const __m128i y = _mm_loadu_si128((const __m128i *)(b + k));
            _mm_storeu_si128((__m128i *)(a + k), _mm_xor_si128(x, y));
        }
        return;
    }
    if (len == 1) {
        a[0] = (int16_t)(a[0] ^ b[0]);
        return;
    }
    store_lanes(a, _mm_xor_si128(load_lanes(a, len), load_lanes(b, len)), len);
}

/// Collects the decided bits at the non-zero positions of @p sel (after the
/// parity checks were cleared), reorders them when input-interleaved, packs
/// them into @p out and returns the CRC verdict. @p tmp holds N bytes; @p bits
/// is overwritten when input-interleaved.
int32_t collect_and_check(uint8_t *out, int k, uint8_t *bits, int len, const uint8_t *sel, int i_il,
                          int crc_type, uint8_t *tmp);

/// Clears the parity-check positions of @p sel.
static inline void
clear_pc(uint8_t *sel, const int32_t *pc_pos, int n_pc)
{
    for (int i = 0; i < n_pc; i++)
        sel[pc_pos[i]] = 0;
}

} // namespace polar_detail
