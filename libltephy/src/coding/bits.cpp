// Vector kernels of the bit and soft-bit helpers. Element-wise soft-bit
// arithmetic runs at the build's full width; the byte shuffles of unpacking
// and packing use 16-byte vectors in both builds.
#include "libltephy/bits.h"

#include "simd/i8.h"

#include "libcutils/assert.h"

#include <string.h>

using namespace simd::i8;

namespace
{

// Two packed bytes to 16 lane masks (0x00 / 0xFF), the first byte's bit 7 first.
inline __m128i
unpack16_mask(uint32_t two)
{
    const __m128i bcast =
            _mm_shuffle_epi8(_mm_cvtsi32_si128((int)two),
                             _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const __m128i bit = _mm_setr_epi8((char)0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1, (char)0x80, 0x40,
                                      0x20, 0x10, 8, 4, 2, 1);
    return _mm_cmpeq_epi8(_mm_and_si128(bcast, bit), bit);
}

inline uint32_t
load2(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
}

inline int8_t
sat8(int v)
{
    return (int8_t)(v > 127 ? 127 : v < -128 ? -128 : v);
}

template <bool MASK>
void
unpack_bits(uint8_t *dst, const uint8_t *src, int n)
{
    const __m128i one = _mm_set1_epi8(1);
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        __m128i m = unpack16_mask(load2(src + k));
        if (!MASK)
            m = _mm_and_si128(m, one);
        _mm_storeu_si128((__m128i *)(dst + 8 * k), m);
    }
    if (k < n) {
        __m128i m = unpack16_mask(src[k]);
        if (!MASK)
            m = _mm_and_si128(m, one);
        _mm_storel_epi64((__m128i *)(dst + 8 * k), m);
    }
}

} // namespace

void
lte_unpack_bits(uint8_t *dst, const uint8_t *src, int n)
{
    unpack_bits<false>(dst, src, n);
}

void
lte_unpack_bits_mask(uint8_t *dst, const uint8_t *src, int n)
{
    unpack_bits<true>(dst, src, n);
}

void
lte_bit_transpose(uint8_t *dst, const uint8_t *src, int stride, int n, int nstreams)
{
    TVK_ASSERT(nstreams >= 1 && nstreams <= 8);
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        __m128i acc = _mm_setzero_si128();
        for (int s = 0; s < nstreams; s++) {
            const __m128i m = unpack16_mask(load2(src + (long)s * stride + k));
            acc = _mm_or_si128(acc, _mm_and_si128(m, _mm_set1_epi8((char)(1 << s))));
        }
        _mm_storeu_si128((__m128i *)(dst + 8 * k), acc);
    }
    if (k < n) {
        __m128i acc = _mm_setzero_si128();
        for (int s = 0; s < nstreams; s++) {
            const __m128i m = unpack16_mask(src[(long)s * stride + k]);
            acc = _mm_or_si128(acc, _mm_and_si128(m, _mm_set1_epi8((char)(1 << s))));
        }
        _mm_storel_epi64((__m128i *)(dst + 8 * k), acc);
    }
}

void
lte_pack_bits(uint8_t *dst, const uint8_t *src, int n)
{
    // Reversing each half puts the first bit of a byte in the sign-mask's bit 7.
    const __m128i rev = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m128i zero = _mm_setzero_si128();
    int i = 0, k = 0;
    // In place, output byte k is written after input bytes 8k..8k+15 were read.
    for (; i + 16 <= n; i += 16, k += 2) {
        const __m128i v = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(src + i)), rev);
        const uint32_t m = ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
        dst[k] = (uint8_t)m;
        dst[k + 1] = (uint8_t)(m >> 8);
    }
    if (i < n) {
        unsigned v = 0;
        for (int b = 0; i + b < n && b < 8; b++)
            v |= (src[i + b] != 0 ? 1u : 0u) << (7 - b);
        const int i2 = i + 8;
        dst[k] = (uint8_t)v;
        if (i2 < n) {
            v = 0;
            for (int b = 0; i2 + b < n; b++)
                v |= (src[i2 + b] != 0 ? 1u : 0u) << (7 - b);
            dst[k + 1] = (uint8_t)v;
        }
    }
}

namespace
{

template <bool NONZERO>
int
count_errors(const int8_t *soft, const uint8_t *ref, int n)
{
    const V zero = v_zero(), minus1 = v_set1(-1);
    int e = 0, i = 0;
    for (; i + W <= n; i += W) {
        const V s = v_loadu(soft + i);
        const V hard = v_cmpgt(s, minus1);
        const V ref0 = v_cmpeq(v_loadu(ref + i), zero);
        V err = v_cmpeq(hard, ref0);
        if (NONZERO)
            err = v_andnot(v_cmpeq(s, zero), err);
        e += __builtin_popcount(v_movemask(err));
    }
    for (; i < n; i++)
        e += (!NONZERO || soft[i] != 0) && (soft[i] >= 0) != (ref[i] != 0);
    return e;
}

} // namespace

int
lte_count_bit_errors(const int8_t *soft, const uint8_t *ref, int n)
{
    return count_errors<false>(soft, ref, n);
}

int
lte_count_bit_errors_nonzero(const int8_t *soft, const uint8_t *ref, int n)
{
    return count_errors<true>(soft, ref, n);
}

void
lte_bit_slice_extract(uint8_t *dst, const uint8_t *src, int len, int plane)
{
    TVK_ASSERT(plane >= 0 && plane < 8);
    // A 16-bit shift moves bits across bytes; the mask keeps each byte's own.
    const __m128i one = _mm_set1_epi8(1), cnt = _mm_cvtsi32_si128(plane);
    int i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m128i v = _mm_loadu_si128((const __m128i *)(src + i));
        _mm_storeu_si128((__m128i *)(dst + i), _mm_and_si128(_mm_srl_epi16(v, cnt), one));
    }
    for (; i < len; i++)
        dst[i] = (src[i] >> plane) & 1;
}

void
llr_clamp(int8_t *dst, const int8_t *src, int n, int lo, int hi)
{
    const int8_t l = sat8(lo), h = sat8(hi);
    const V vl = v_set1(l), vh = v_set1(h);
    int i = 0;
    for (; i + W <= n; i += W)
        v_storeu(dst + i, v_min(v_max(v_loadu(src + i), vl), vh));
    for (; i < n; i++) {
        const int8_t v = src[i] < l ? l : src[i];
        dst[i] = v > h ? h : v;
    }
}

void
llr_add_sat(int8_t *dst, const int8_t *src, int n)
{
    int i = 0;
    for (; i + W <= n; i += W)
        v_storeu(dst + i, v_adds(v_loadu(dst + i), v_loadu(src + i)));
    for (; i < n; i++)
        dst[i] = sat8(dst[i] + src[i]);
}

void
llr_sub_sat(int8_t *dst, const int8_t *src, int n)
{
    int i = 0;
    for (; i + W <= n; i += W)
        v_storeu(dst + i, v_subs(v_loadu(dst + i), v_loadu(src + i)));
    for (; i < n; i++)
        dst[i] = sat8(dst[i] - src[i]);
}

void
llr_negate_by_bits(int8_t *dst, const int8_t *src, const uint8_t *bits, int n)
{
    // ((0 - b) XOR s) + b is s for b = 0 and the two's complement -s for b = 1.
    const V zero = v_zero();
    int i = 0;
    for (; i + W <= n; i += W) {
        const V b = v_loadu(bits + i);
        v_storeu(dst + i, v_add(v_xor(v_loadu(src + i), v_sub(zero, b)), b));
    }
    for (; i < n; i++) {
        const uint8_t b = bits[i];
        dst[i] = (int8_t)(uint8_t)((((uint8_t)(0u - b)) ^ (uint8_t)src[i]) + b);
    }
}

void
llr_add_circ(int8_t *buf, int len, int pos, const int8_t *src, int n)
{
    if (len <= 0 || n <= 0)
        return;
    pos %= len;
    if (pos < 0)
        pos += len;
    while (n > 0) {
        const int run = n < len - pos ? n : len - pos;
        llr_add_sat(buf + pos, src, run);
        src += run;
        n -= run;
        pos = 0;
    }
}

void
circ_buf_read(uint8_t *dst, const uint8_t *buf, int pos, int len, int n)
{
    if (len <= 0 || n <= 0)
        return;
    pos %= len;
    if (pos < 0)
        pos += len;
    while (n > 0) {
        const int run = n < len - pos ? n : len - pos;
        memcpy(dst, buf + pos, (size_t)run);
        dst += run;
        n -= run;
        pos = 0;
    }
}

void
circ_buf_write(uint8_t *buf, int pos, int len, const uint8_t *src, int n)
{
    if (len <= 0 || n <= 0)
        return;
    pos %= len;
    if (pos < 0)
        pos += len;
    while (n > 0) {
        const int run = n < len - pos ? n : len - pos;
        memcpy(buf + pos, src, (size_t)run);
        src += run;
        n -= run;
        pos = 0;
    }
}
