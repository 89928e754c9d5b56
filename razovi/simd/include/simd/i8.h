/// Vectors of signed bytes, the lanes of the channel-coding kernels: V holds
/// W bytes (16 in the SSE4.1 build, 32 in the AVX2 build); V16 is 16 bytes in
/// both builds, V2 two independent 16-byte halves side by side.
#pragma once

#include "simd/isa.h"

namespace simd::i8
{

#ifdef __AVX2__
typedef __m256i V;
constexpr int W = 32;
#else
typedef __m128i V;
constexpr int W = 16;
#endif // __AVX2__

static inline V
v_loadu(const void *p)
{
    return SIMD_SI(loadu)((const V *)p);
}
static inline void
v_storeu(void *p, V a)
{
    SIMD_SI(storeu)((V *)p, a);
}
static inline V
v_set1(int8_t x)
{
    return SIMD_MM(set1_epi8)(x);
}
static inline V
v_zero()
{
    return SIMD_SI(setzero)();
}
static inline V
v_adds(V a, V b)
{
    return SIMD_MM(adds_epi8)(a, b);
}
static inline V
v_subs(V a, V b)
{
    return SIMD_MM(subs_epi8)(a, b);
}
static inline V
v_add(V a, V b)
{
    return SIMD_MM(add_epi8)(a, b);
}
static inline V
v_sub(V a, V b)
{
    return SIMD_MM(sub_epi8)(a, b);
}
static inline V
v_min(V a, V b)
{
    return SIMD_MM(min_epi8)(a, b);
}
static inline V
v_max(V a, V b)
{
    return SIMD_MM(max_epi8)(a, b);
}
static inline V
v_xor(V a, V b)
{
    return SIMD_SI(xor)(a, b);
}
/// ~a & b
static inline V
v_andnot(V a, V b)
{
    return SIMD_SI(andnot)(a, b);
}
static inline V
v_cmpeq(V a, V b)
{
    return SIMD_MM(cmpeq_epi8)(a, b);
}
static inline V
v_cmpgt(V a, V b)
{
    return SIMD_MM(cmpgt_epi8)(a, b);
}
static inline uint32_t
v_movemask(V a)
{
    return (uint32_t)SIMD_MM(movemask_epi8)(a);
}
/// |a| as an unsigned byte (|-128| = 128).
static inline V
v_abs(V a)
{
    return SIMD_MM(abs_epi8)(a);
}
static inline V
v_minu(V a, V b)
{
    return SIMD_MM(min_epu8)(a, b);
}
/// Unsigned saturating a - b.
static inline V
v_subsu(V a, V b)
{
    return SIMD_MM(subs_epu8)(a, b);
}
static inline V
v_or(V a, V b)
{
    return SIMD_SI(or)(a, b);
}
/// Byte i: b[i] where bit 7 of mask[i] is set, else a[i].
static inline V
v_blendv(V a, V b, V mask)
{
    return SIMD_MM(blendv_epi8)(a, b, mask);
}
/// The same 16-byte table in every 16-lane group.
static inline V
v_table16(const void *p)
{
#ifdef __AVX2__
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)p));
#else
    return _mm_loadu_si128((const __m128i *)p);
#endif // __AVX2__
}
/// Byte i: table[idx[i]] within each 16-lane group (idx 0..15).
static inline V
v_lookup16(V table, V idx)
{
    return SIMD_MM(shuffle_epi8)(table, idx);
}

// ---- 16-byte vectors, the same in both builds ----

typedef __m128i V16;
static inline V16
v16_loadu(const void *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}
static inline V16
v16_load32(const void *p)
{
    return _mm_cvtsi32_si128(*(const int32_t *)p);
}
static inline void
v16_storeu(void *p, V16 a)
{
    _mm_storeu_si128((__m128i *)p, a);
}
static inline V16
v16_const(const int8_t (&c)[16])
{
    return _mm_loadu_si128((const __m128i *)c);
}
static inline V16
v16_set1(int8_t x)
{
    return _mm_set1_epi8(x);
}
static inline V16
v16_zero()
{
    return _mm_setzero_si128();
}
static inline V16
v16_adds(V16 a, V16 b)
{
    return _mm_adds_epi8(a, b);
}
static inline V16
v16_subs(V16 a, V16 b)
{
    return _mm_subs_epi8(a, b);
}
static inline V16
v16_max(V16 a, V16 b)
{
    return _mm_max_epi8(a, b);
}
static inline V16
v16_min(V16 a, V16 b)
{
    return _mm_min_epi8(a, b);
}
static inline V16
v16_and(V16 a, V16 b)
{
    return _mm_and_si128(a, b);
}
/// ~a & b
static inline V16
v16_andnot(V16 a, V16 b)
{
    return _mm_andnot_si128(a, b);
}
static inline V16
v16_or(V16 a, V16 b)
{
    return _mm_or_si128(a, b);
}
/// Byte i of the result: a[idx[i]], or 0 when bit 7 of idx[i] is set.
static inline V16
v16_shuffle(V16 a, V16 idx)
{
    return _mm_shuffle_epi8(a, idx);
}
/// Byte i: b[i] where bit 7 of mask[i] is set, else a[i].
static inline V16
v16_blendv(V16 a, V16 b, V16 mask)
{
    return _mm_blendv_epi8(a, b, mask);
}
static inline V16
v16_cmpgt(V16 a, V16 b)
{
    return _mm_cmpgt_epi8(a, b);
}
static inline V16
v16_cmpeq(V16 a, V16 b)
{
    return _mm_cmpeq_epi8(a, b);
}
static inline uint32_t
v16_movemask(V16 a)
{
    return (uint32_t)_mm_movemask_epi8(a);
}
static inline V16
v16_unpacklo8(V16 a, V16 b)
{
    return _mm_unpacklo_epi8(a, b);
}
static inline V16
v16_unpackhi8(V16 a, V16 b)
{
    return _mm_unpackhi_epi8(a, b);
}
static inline V16
v16_unpacklo16(V16 a, V16 b)
{
    return _mm_unpacklo_epi16(a, b);
}
static inline V16
v16_unpackhi16(V16 a, V16 b)
{
    return _mm_unpackhi_epi16(a, b);
}
static inline V16
v16_unpacklo32(V16 a, V16 b)
{
    return _mm_unpacklo_epi32(a, b);
}
static inline V16
v16_unpackhi32(V16 a, V16 b)
{
    return _mm_unpackhi_epi32(a, b);
}
static inline V16
v16_unpacklo64(V16 a, V16 b)
{
    return _mm_unpacklo_epi64(a, b);
}
static inline V16
v16_unpackhi64(V16 a, V16 b)
{
    return _mm_unpackhi_epi64(a, b);
}
/// 16 x 16 byte transpose: v[r] byte c becomes v[c] byte r.
static inline void
v16_transpose16(V16 v[16])
{
    V16 a[16], b[16], c[16];
    for (int i = 0; i < 8; i++) {
        a[i] = v16_unpacklo8(v[2 * i], v[2 * i + 1]);     // rows 2i, 2i+1; columns 0..7
        a[i + 8] = v16_unpackhi8(v[2 * i], v[2 * i + 1]); // columns 8..15
    }
    for (int h = 0; h < 2; h++) {
        for (int j = 0; j < 4; j++) {
            // b[4 g + j]: rows 4j..4j+3 of columns 4g..4g+3
            b[8 * h + j] = v16_unpacklo16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
            b[8 * h + 4 + j] = v16_unpackhi16(a[8 * h + 2 * j], a[8 * h + 2 * j + 1]);
        }
    }
    for (int g = 0; g < 4; g++) {
        c[4 * g] = v16_unpacklo32(b[4 * g], b[4 * g + 1]);     // rows 0..7, columns 4g, 4g+1
        c[4 * g + 1] = v16_unpackhi32(b[4 * g], b[4 * g + 1]); // rows 0..7, columns 4g+2, 4g+3
        c[4 * g + 2] = v16_unpacklo32(b[4 * g + 2], b[4 * g + 3]);
        c[4 * g + 3] = v16_unpackhi32(b[4 * g + 2], b[4 * g + 3]);
    }
    for (int g = 0; g < 4; g++) {
        v[4 * g] = v16_unpacklo64(c[4 * g], c[4 * g + 2]);
        v[4 * g + 1] = v16_unpackhi64(c[4 * g], c[4 * g + 2]);
        v[4 * g + 2] = v16_unpacklo64(c[4 * g + 1], c[4 * g + 3]);
        v[4 * g + 3] = v16_unpackhi64(c[4 * g + 1], c[4 * g + 3]);
    }
}
/// Each 64-bit half shifted right by N bits.
template <int N>
static inline V16
v16_srli64(V16 a)
{
    return _mm_srli_epi64(a, N);
}
static inline int
v16_byte0(V16 a)
{
    return (int8_t)_mm_cvtsi128_si32(a);
}
static inline int
v16_byte8(V16 a)
{
    return (int8_t)_mm_extract_epi8(a, 8);
}

// ---- Pairs of 16-byte halves ----
// Two independent 16-lane computations side by side: one 256-bit register in
// the AVX2 build, two 128-bit registers in the SSE4.1 build. Byte-wise
// operations act on both halves alike, so both builds give identical results.

#if defined(__AVX2__)
typedef __m256i V2;
static inline V2
v2_load2(const void *lo, const void *hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(v16_loadu(lo)), v16_loadu(hi), 1);
}
static inline void
v2_store2(void *lo, void *hi, V2 a)
{
    v16_storeu(lo, _mm256_castsi256_si128(a));
    v16_storeu(hi, _mm256_extracti128_si256(a, 1));
}
static inline V2
v2_loadu(const void *p)
{
    return _mm256_loadu_si256((const __m256i *)p);
}
static inline void
v2_storeu(void *p, V2 a)
{
    _mm256_storeu_si256((__m256i *)p, a);
}
static inline V2
v2_make(V16 lo, V16 hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
static inline V2
v2_zero()
{
    return _mm256_setzero_si256();
}
static inline V2
v2_adds(V2 a, V2 b)
{
    return _mm256_adds_epi8(a, b);
}
static inline V2
v2_subs(V2 a, V2 b)
{
    return _mm256_subs_epi8(a, b);
}
static inline V2
v2_max(V2 a, V2 b)
{
    return _mm256_max_epi8(a, b);
}
static inline V2
v2_min(V2 a, V2 b)
{
    return _mm256_min_epi8(a, b);
}
static inline V2
v2_and(V2 a, V2 b)
{
    return _mm256_and_si256(a, b);
}
static inline V2
v2_cmpeq(V2 a, V2 b)
{
    return _mm256_cmpeq_epi8(a, b);
}
/// Bit i: the top bit of byte i of the low half; bit 16 + i: of the high half.
static inline uint32_t
v2_movemask(V2 a)
{
    return (uint32_t)_mm256_movemask_epi8(a);
}
static inline V2
v2_or(V2 a, V2 b)
{
    return _mm256_or_si256(a, b);
}
/// Per half: byte i of the result is the half's byte idx[i] (0 for bit 7).
static inline V2
v2_shuffle(V2 a, V2 idx)
{
    return _mm256_shuffle_epi8(a, idx);
}
/// The halves exchanged.
static inline V2
v2_swap(V2 a)
{
    return _mm256_permute4x64_epi64(a, 0x4E);
}
/// Low half of a, high half of b.
static inline V2
v2_blend_hi(V2 a, V2 b)
{
    return _mm256_blend_epi32(a, b, 0xF0);
}
#else
typedef struct {
    V16 lo, hi;
} V2;
static inline V2
v2_load2(const void *lo, const void *hi)
{
    return V2{v16_loadu(lo), v16_loadu(hi)};
}
static inline void
v2_store2(void *lo, void *hi, V2 a)
{
    v16_storeu(lo, a.lo);
    v16_storeu(hi, a.hi);
}
static inline V2
v2_loadu(const void *p)
{
    return V2{v16_loadu(p), v16_loadu((const uint8_t *)p + 16)};
}
static inline void
v2_storeu(void *p, V2 a)
{
    v16_storeu(p, a.lo);
    v16_storeu((uint8_t *)p + 16, a.hi);
}
static inline V2
v2_make(V16 lo, V16 hi)
{
    return V2{lo, hi};
}
static inline V2
v2_zero()
{
    return V2{v16_zero(), v16_zero()};
}
static inline V2
v2_adds(V2 a, V2 b)
{
    return V2{v16_adds(a.lo, b.lo), v16_adds(a.hi, b.hi)};
}
static inline V2
v2_subs(V2 a, V2 b)
{
    return V2{v16_subs(a.lo, b.lo), v16_subs(a.hi, b.hi)};
}
static inline V2
v2_max(V2 a, V2 b)
{
    return V2{v16_max(a.lo, b.lo), v16_max(a.hi, b.hi)};
}
static inline V2
v2_min(V2 a, V2 b)
{
    return V2{v16_min(a.lo, b.lo), v16_min(a.hi, b.hi)};
}
static inline V2
v2_and(V2 a, V2 b)
{
    return V2{v16_and(a.lo, b.lo), v16_and(a.hi, b.hi)};
}
static inline V2
v2_cmpeq(V2 a, V2 b)
{
    return V2{v16_cmpeq(a.lo, b.lo), v16_cmpeq(a.hi, b.hi)};
}
static inline uint32_t
v2_movemask(V2 a)
{
    return v16_movemask(a.lo) | v16_movemask(a.hi) << 16;
}
static inline V2
v2_or(V2 a, V2 b)
{
    return V2{v16_or(a.lo, b.lo), v16_or(a.hi, b.hi)};
}
static inline V2
v2_shuffle(V2 a, V2 idx)
{
    return V2{v16_shuffle(a.lo, idx.lo), v16_shuffle(a.hi, idx.hi)};
}
static inline V2
v2_swap(V2 a)
{
    return V2{a.hi, a.lo};
}
static inline V2
v2_blend_hi(V2 a, V2 b)
{
    return V2{a.lo, b.hi};
}
#endif

} // namespace simd::i8
