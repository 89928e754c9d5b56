// Element-wise vector kernels: the widest vectors of this build, single
// elements before the destination is aligned and after the last vector.
#include "razovi/vec.h"

#include "simd/cf32.h"

#include <stdint.h>

namespace
{

using namespace simd::cf;

// Runs f(V{}, i) over [0, n): floats one by one until dst is aligned to the
// vector size, then whole vectors, then the tail one by one.
template <class Fn>
inline void
each_f(const void *dst, int32_t n, Fn &&f)
{
    int32_t i = 0;
    while (i < n && ((uintptr_t)dst + 4 * (uintptr_t)i) % SIMD_BYTES != 0)
        f(F1{}, i++);
    for (; i + FWide::W <= n; i += FWide::W)
        f(FWide{}, i);
    for (; i < n; i++)
        f(F1{}, i);
}

} // namespace

void
vec_add(float *dst, int32_t n, const float *a, const float *b)
{
    each_f(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(dst + i, V::add(V::load(a + i), V::load(b + i)));
    });
}

void
vec_madd_scalar(float *dst, int32_t n, const float *a, const float *b, float x)
{
    each_f(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(dst + i, V::add(V::load(a + i), V::mul(V::set1(x), V::load(b + i))));
    });
}

void
vec_scale(float *dst, int32_t n, const float *src, float x)
{
    each_f(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(dst + i, V::mul(V::load(src + i), V::set1(x)));
    });
}

void
vec_axby(float *dst, int32_t n, const float *a, const float *b, float x, float y)
{
    each_f(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(dst + i,
                 V::add(V::mul(V::load(b + i), V::set1(y)), V::mul(V::load(a + i), V::set1(x))));
    });
}

void
vec_acc_axby(float *dst, int32_t n, const float *a, const float *b, float x, float y)
{
    each_f(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V acc = V::add(V::load(dst + i), V::mul(V::load(a + i), V::set1(x)));
        V::store(dst + i, V::add(acc, V::mul(V::load(b + i), V::set1(y))));
    });
}

void
vec_cmul(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(fp(dst + i), V::cmul(V::load(fp(a + i)), V::load(fp(b + i))));
    });
}

void
vec_cmul_scalar(CFloat *dst, int32_t n, const CFloat *src, CFloat s)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V::store(fp(dst + i), V::cmul(V::load(fp(src + i)), V::splat(s.re, s.im)));
    });
}

void
vec_cmadd_scalar(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, CFloat s)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V p = V::cmul(V::load(fp(b + i)), V::splat(s.re, s.im));
        V::store(fp(dst + i), V::add(V::load(fp(a + i)), p));
    });
}

void
vec_cmadd(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V p = V::cmul(V::load(fp(b + i)), V::load(fp(c + i)));
        V::store(fp(dst + i), V::add(V::load(fp(a + i)), p));
    });
}

void
vec_cmadd_scaled(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c, float x)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V p = V::mulk(V::cmul(V::load(fp(b + i)), V::load(fp(c + i))), x);
        V::store(fp(dst + i), V::add(V::load(fp(a + i)), p));
    });
}

void
vec_cmul_cmadd_scalar(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c,
                      CFloat s)
{
    each_c(dst, n, [&](auto t, int32_t i) {
        using V = decltype(t);
        V p = V::cmul(V::cmul(V::load(fp(b + i)), V::load(fp(c + i))), V::splat(s.re, s.im));
        V::store(fp(dst + i), V::add(V::load(fp(a + i)), p));
    });
}

namespace
{

inline int16_t
f32_to_s16_one(float v, float scale)
{
    // cvtss2si: current rounding mode, 0x80000000 when out of range or NaN.
    int32_t r = _mm_cvtss_si32(_mm_set_ss(v * scale));
    return (int16_t)(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
}

inline void
f32_to_s16_8(int16_t *dst, const float *src, __m128 s)
{
    __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(src), s));
    __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(src + 4), s));
    _mm_store_si128(reinterpret_cast<__m128i *>(dst), _mm_packs_epi32(a, b));
}

} // namespace

void
vec_f32_to_s16(int16_t *dst, const float *src, int32_t n, float scale)
{
    int32_t i = 0;
    while (i < n && ((uintptr_t)(dst + i) & 15) != 0) {
        dst[i] = f32_to_s16_one(src[i], scale);
        i++;
    }
    __m128 s = _mm_set1_ps(scale);
    for (; i + 16 <= n; i += 16) {
#ifdef __AVX2__
        __m256 s8 = _mm256_set1_ps(scale);
        __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + i), s8));
        __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src + i + 8), s8));
        __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + i), p);
#else
        f32_to_s16_8(dst + i, src + i, s);
        f32_to_s16_8(dst + i + 8, src + i + 8, s);
#endif
    }
    if (i + 8 <= n) {
        f32_to_s16_8(dst + i, src + i, s);
        i += 8;
    }
    for (; i < n; i++)
        dst[i] = f32_to_s16_one(src[i], scale);
}
