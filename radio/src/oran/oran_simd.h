/// Vector helpers of the PRB codecs: 24 floats (one PRB) as six 128-bit or
/// three 256-bit vectors, compiled once per processor build.
#pragma once

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "the PRB codecs need -msse4.1 or -mavx2"
#endif

#include <immintrin.h>
#include <stdint.h>

namespace oran_simd
{

#ifdef __AVX2__
constexpr int W = 8;
using VF = __m256;
using VI = __m256i;
static inline VF
load(const float *p)
{
    return _mm256_loadu_ps(p);
}
static inline void
store(float *p, VF v)
{
    _mm256_storeu_ps(p, v);
}
static inline void
storei(int32_t *p, VI v)
{
    _mm256_storeu_si256((__m256i *)p, v);
}
static inline VI
loadi(const int32_t *p)
{
    return _mm256_loadu_si256((const __m256i *)p);
}
static inline VF
set1(float x)
{
    return _mm256_set1_ps(x);
}
static inline VI
set1i(int32_t x)
{
    return _mm256_set1_epi32(x);
}
static inline VF
vabs(VF v)
{
    return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
}
static inline VF
vmax(VF a, VF b)
{
    return _mm256_max_ps(a, b);
}
static inline VF
vmin(VF a, VF b)
{
    return _mm256_min_ps(a, b);
}
static inline VF
vmul(VF a, VF b)
{
    return _mm256_mul_ps(a, b);
}
static inline VI
cvt(VF v)
{
    return _mm256_cvtps_epi32(v);
}
static inline VF
cvtf(VI v)
{
    return _mm256_cvtepi32_ps(v);
}
static inline VI
vmini(VI a, VI b)
{
    return _mm256_min_epi32(a, b);
}
static inline float
hmax(VF v)
{
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
#else
constexpr int W = 4;
using VF = __m128;
using VI = __m128i;
static inline VF
load(const float *p)
{
    return _mm_loadu_ps(p);
}
static inline void
store(float *p, VF v)
{
    _mm_storeu_ps(p, v);
}
static inline void
storei(int32_t *p, VI v)
{
    _mm_storeu_si128((__m128i *)p, v);
}
static inline VI
loadi(const int32_t *p)
{
    return _mm_loadu_si128((const __m128i *)p);
}
static inline VF
set1(float x)
{
    return _mm_set1_ps(x);
}
static inline VI
set1i(int32_t x)
{
    return _mm_set1_epi32(x);
}
static inline VF
vabs(VF v)
{
    return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
}
static inline VF
vmax(VF a, VF b)
{
    return _mm_max_ps(a, b);
}
static inline VF
vmin(VF a, VF b)
{
    return _mm_min_ps(a, b);
}
static inline VF
vmul(VF a, VF b)
{
    return _mm_mul_ps(a, b);
}
static inline VI
cvt(VF v)
{
    return _mm_cvtps_epi32(v);
}
static inline VF
cvtf(VI v)
{
    return _mm_cvtepi32_ps(v);
}
static inline VI
vmini(VI a, VI b)
{
    return _mm_min_epi32(a, b);
}
static inline float
hmax(VF m)
{
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}
#endif

/// Vectors per PRB.
constexpr int NV = 24 / W;

} // namespace oran_simd
