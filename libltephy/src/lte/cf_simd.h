// Complex-float vector helpers of the LTE kernels: two complex samples
// (re, im, re, im) per 128-bit vector in both builds (the AVX2 build gets
// the VEX encoding). Private to the module; compiled per build against the
// module's SIMD header, which refuses a build without SSE4.1 or AVX2.
#pragma once

#include "simd/isa.h"

#include "razovi/cfloat.h"

#include <immintrin.h>

namespace cf_simd
{

typedef __m128 V;

/// Two complex samples.
static inline V
ld2(const CFloat *p)
{
    return _mm_loadu_ps(&p->re);
}
/// One complex sample in the low half, zero above.
static inline V
ld1(const CFloat *p)
{
    return _mm_castpd_ps(_mm_load_sd((const double *)(const void *)p));
}
static inline void
st2(CFloat *p, V v)
{
    _mm_storeu_ps(&p->re, v);
}
static inline void
st1(CFloat *p, V v)
{
    _mm_store_sd((double *)(void *)p, _mm_castps_pd(v));
}
static inline V
add(V a, V b)
{
    return _mm_add_ps(a, b);
}
static inline V
sub(V a, V b)
{
    return _mm_sub_ps(a, b);
}
static inline V
mul(V a, V b)
{
    return _mm_mul_ps(a, b);
}
static inline V
set1(float x)
{
    return _mm_set1_ps(x);
}
/// (re, im) pairs swapped: (im, re, im, re).
static inline V
swap_ri(V x)
{
    return _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 3, 0, 1));
}

/// A complex constant kept as duplicated real part and sign-masked
/// duplicated imaginary part, so that a product is two multiplies, a swap and an add.
struct K {
    V re; ///< (r, r, r, r)
    V im; ///< (-i, i, -i, i)
};
static inline K
kconst(CFloat c)
{
    return K{_mm_set1_ps(c.re), _mm_setr_ps(-c.im, c.im, -c.im, c.im)};
}
/// k x x for both samples of x.
static inline V
kmul(K k, V x)
{
    return _mm_add_ps(_mm_mul_ps(x, k.re), _mm_mul_ps(swap_ri(x), k.im));
}

/// a x b per sample.
static inline V
cmul(V a, V b)
{
    V t1 = _mm_mul_ps(_mm_moveldup_ps(a), b);
    V t2 = _mm_mul_ps(_mm_movehdup_ps(a), swap_ri(b));
    return _mm_addsub_ps(t1, t2);
}
/// conj(a) x b per sample.
static inline V
cmulc(V a, V b)
{
    // conj(a) b = (ar br + ai bi, ar bi - ai br)
    V ar = _mm_moveldup_ps(a), ai = _mm_movehdup_ps(a);
    V t1 = _mm_mul_ps(ar, b);                                    // ar br, ar bi
    V t2 = _mm_mul_ps(ai, swap_ri(b));                           // ai bi, ai br
    V r = _mm_addsub_ps(t1, _mm_xor_ps(t2, _mm_set1_ps(-0.0f))); // t1 -(-t2) / t1 + (-t2)
    return r;
}
/// |x|^2 of each sample, duplicated in both lanes of the sample.
static inline V
abs2(V x)
{
    V s = _mm_mul_ps(x, x);
    return _mm_add_ps(s, swap_ri(s));
}
/// (a0, a0, a1, a1) from floats a0 (lane 0) and a1 (lane 2) of a: the
/// per-sample real value duplicated.
static inline V
dup_re(V a)
{
    return _mm_moveldup_ps(a);
}
/// Approximate reciprocal (about 12 bits).
static inline V
rcp(V x)
{
    return _mm_rcp_ps(x);
}
static inline float
rcp1(float x)
{
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

} // namespace cf_simd
