// Byte-vector primitives of the coding kernels, one width per build: 16 lanes
// in the SSE4.1 build, 32 in the AVX2 build. Private to the module.
#pragma once

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "coding kernels need -msse4.1 or -mavx2"
#endif

#include <immintrin.h>
#include <stdint.h>

namespace coding_simd
{

#if defined(__AVX2__)
typedef __m256i V;
constexpr int W = 32;
static inline V
v_loadu(const void *p)
{
    return _mm256_loadu_si256((const __m256i *)p);
}
static inline void
v_storeu(void *p, V a)
{
    _mm256_storeu_si256((__m256i *)p, a);
}
static inline V
v_set1(int8_t x)
{
    return _mm256_set1_epi8(x);
}
static inline V
v_zero()
{
    return _mm256_setzero_si256();
}
static inline V
v_adds(V a, V b)
{
    return _mm256_adds_epi8(a, b);
}
static inline V
v_subs(V a, V b)
{
    return _mm256_subs_epi8(a, b);
}
static inline V
v_add(V a, V b)
{
    return _mm256_add_epi8(a, b);
}
static inline V
v_sub(V a, V b)
{
    return _mm256_sub_epi8(a, b);
}
static inline V
v_min(V a, V b)
{
    return _mm256_min_epi8(a, b);
}
static inline V
v_max(V a, V b)
{
    return _mm256_max_epi8(a, b);
}
static inline V
v_xor(V a, V b)
{
    return _mm256_xor_si256(a, b);
}
static inline V
v_andnot(V a, V b)
{
    return _mm256_andnot_si256(a, b);
}
static inline V
v_cmpeq(V a, V b)
{
    return _mm256_cmpeq_epi8(a, b);
}
static inline V
v_cmpgt(V a, V b)
{
    return _mm256_cmpgt_epi8(a, b);
}
static inline uint32_t
v_movemask(V a)
{
    return (uint32_t)_mm256_movemask_epi8(a);
}
#else
typedef __m128i V;
constexpr int W = 16;
static inline V
v_loadu(const void *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}
static inline void
v_storeu(void *p, V a)
{
    _mm_storeu_si128((__m128i *)p, a);
}
static inline V
v_set1(int8_t x)
{
    return _mm_set1_epi8(x);
}
static inline V
v_zero()
{
    return _mm_setzero_si128();
}
static inline V
v_adds(V a, V b)
{
    return _mm_adds_epi8(a, b);
}
static inline V
v_subs(V a, V b)
{
    return _mm_subs_epi8(a, b);
}
static inline V
v_add(V a, V b)
{
    return _mm_add_epi8(a, b);
}
static inline V
v_sub(V a, V b)
{
    return _mm_sub_epi8(a, b);
}
static inline V
v_min(V a, V b)
{
    return _mm_min_epi8(a, b);
}
static inline V
v_max(V a, V b)
{
    return _mm_max_epi8(a, b);
}
static inline V
v_xor(V a, V b)
{
    return _mm_xor_si128(a, b);
}
static inline V
v_andnot(V a, V b)
{
    return _mm_andnot_si128(a, b);
}
static inline V
v_cmpeq(V a, V b)
{
    return _mm_cmpeq_epi8(a, b);
}
static inline V
v_cmpgt(V a, V b)
{
    return _mm_cmpgt_epi8(a, b);
}
static inline uint32_t
v_movemask(V a)
{
    return (uint32_t)_mm_movemask_epi8(a);
}
#endif

} // namespace coding_simd
