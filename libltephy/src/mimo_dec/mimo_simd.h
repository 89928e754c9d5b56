// Vector primitives of the MIMO detection kernels, one width per build:
// V = 4 lanes in the SSE4.1 build, 8 in the AVX2 build. The float vectors
// are the shared ones (simd/f32.h); this header adds the split-complex
// values and the quad loads of the kernels.
#pragma once

#include "simd/f32.h"

#include "libltephy/mimo_dec.h"

#include <string.h>

namespace mimo_simd
{

using namespace simd::f32;
/// Floats per vector.
constexpr int V = LANES;

} // namespace mimo_simd

/// V complex values in split form: V real parts, then V imaginary parts.
struct alignas(sizeof(float) * mimo_simd::V) CVec {
    float re[mimo_simd::V];
    float im[mimo_simd::V];
};
static_assert(sizeof(CVec) == 8 * mimo_simd::V, "CVec is 2V packed floats");

namespace mimo_simd
{

/// Quads (4 floats) of @p p: quad q in the low 128-bit half, quad q + step
/// in the high one (the SSE4.1 build has only the low one).
static inline Vf
vf_load_quad(const float *p, int q, [[maybe_unused]] int step)
{
#if defined(__AVX2__)
    return _mm256_loadu2_m128(p + 4 * (q + step), p + 4 * q);
#else
    return _mm_loadu_ps(p + 4 * q);
#endif
}
/// Inverse of vf_load_quad().
static inline void
vf_store_quad(float *p, int q, [[maybe_unused]] int step, Vf a)
{
#if defined(__AVX2__)
    _mm_storeu_ps(p + 4 * q, _mm256_castps256_ps128(a));
    _mm_storeu_ps(p + 4 * (q + step), _mm256_extractf128_ps(a, 1));
#else
    _mm_storeu_ps(p + 4 * q, a);
#endif
}

// ---- Complex values in split form ----

struct Cv {
    Vf re, im;
};

static inline Cv
cv_load(const CVec &a)
{
    return Cv{vf_load(a.re), vf_load(a.im)};
}
static inline void
cv_store(CVec &a, Cv v)
{
    vf_store(a.re, v.re);
    vf_store(a.im, v.im);
}
static inline Cv
cv_zero()
{
    return Cv{vf_zero(), vf_zero()};
}
static inline Cv
cv_add(Cv a, Cv b)
{
    return Cv{vf_add(a.re, b.re), vf_add(a.im, b.im)};
}
static inline Cv
cv_sub(Cv a, Cv b)
{
    return Cv{vf_sub(a.re, b.re), vf_sub(a.im, b.im)};
}
/// a * b
static inline Cv
cv_mul(Cv a, Cv b)
{
    return Cv{vf_sub(vf_mul(a.re, b.re), vf_mul(a.im, b.im)),
              vf_add(vf_mul(a.re, b.im), vf_mul(a.im, b.re))};
}
/// conj(a) * b
static inline Cv
cv_mulc(Cv a, Cv b)
{
    return Cv{vf_add(vf_mul(a.re, b.re), vf_mul(a.im, b.im)),
              vf_sub(vf_mul(a.re, b.im), vf_mul(a.im, b.re))};
}
/// a * s, s real
static inline Cv
cv_scale(Cv a, Vf s)
{
    return Cv{vf_mul(a.re, s), vf_mul(a.im, s)};
}
static inline Cv
cv_conj(Cv a)
{
    return Cv{a.re, vf_sub(vf_zero(), a.im)};
}
/// |a|^2
static inline Vf
cv_abs2(Cv a)
{
    return vf_add(vf_mul(a.re, a.re), vf_mul(a.im, a.im));
}

// ---- Interleaved arrays to and from split form ----

/// Splits 4V interleaved floats held as quads (4 floats each) q = 0 .. 3 of
/// each 128-bit half into their four components: the transpose of 4 x 4
/// blocks within each half.
static inline void
vf_transpose4(Vf &a0, Vf &a1, Vf &a2, Vf &a3)
{
    const Vf t0 = vf_unpacklo(a0, a1), t1 = vf_unpackhi(a0, a1);
    const Vf t2 = vf_unpacklo(a2, a3), t3 = vf_unpackhi(a2, a3);
    a0 = vf_shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t0, t2);
    a1 = vf_shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t0, t2);
    a2 = vf_shuffle<_MM_SHUFFLE(1, 0, 1, 0)>(t1, t3);
    a3 = vf_shuffle<_MM_SHUFFLE(3, 2, 3, 2)>(t1, t3);
}

/// V complex values from p[0 .. V - 1] (all valid).
static inline Cv
cv_loadi_full(const float *p)
{
    // V complex values are V / 2 quads: the high half starts V / 4 quads on.
    const Vf t0 = vf_load_quad(p, 0, V / 4), t1 = vf_load_quad(p, 1, V / 4);
    return Cv{vf_shuffle<_MM_SHUFFLE(2, 0, 2, 0)>(t0, t1),
              vf_shuffle<_MM_SHUFFLE(3, 1, 3, 1)>(t0, t1)};
}
static inline void
cv_storei_full(float *p, Cv v)
{
    vf_store_quad(p, 0, V / 4, vf_unpacklo(v.re, v.im));
    vf_store_quad(p, 1, V / 4, vf_unpackhi(v.re, v.im));
}

/// The first @p n (1 .. V) complex values of @p p into lanes 0 .. n - 1,
/// zeros in the others; nothing past p[n - 1] is read.
static inline Cv
cv_loadi(const CFloat *p, int n)
{
    if (n == V)
        return cv_loadi_full(reinterpret_cast<const float *>(p));
    float tmp[2 * V] = {};
    memcpy(tmp, p, sizeof(CFloat) * n);
    return cv_loadi_full(tmp);
}
/// Lanes 0 .. n - 1 of @p v to p[0 .. n - 1].
static inline void
cv_storei(CFloat *p, Cv v, int n)
{
    if (n == V) {
        cv_storei_full(reinterpret_cast<float *>(p), v);
        return;
    }
    float tmp[2 * V];
    cv_storei_full(tmp, v);
    memcpy(p, tmp, sizeof(CFloat) * n);
}
/// The 2n complex values of @p p as n pairs: RE 2k to lane k of @p even, RE
/// 2k + 1 to lane k of @p odd; zeros past lane n - 1.
static inline void
cv_loadi_pairs(const CFloat *p, int n, Cv &even, Cv &odd)
{
    float tmp[4 * V];
    const float *src = reinterpret_cast<const float *>(p);
    if (n < V) {
        memset(tmp, 0, sizeof(tmp));
        memcpy(tmp, p, 2 * sizeof(CFloat) * n);
        src = tmp;
    }
    // One quad per pair: the high half holds pairs 4 .. 7.
    Vf a0 = vf_load_quad(src, 0, 4), a1 = vf_load_quad(src, 1, 4);
    Vf a2 = vf_load_quad(src, 2, 4), a3 = vf_load_quad(src, 3, 4);
    vf_transpose4(a0, a1, a2, a3);
    even = Cv{a0, a1};
    odd = Cv{a2, a3};
}
/// Inverse of cv_loadi_pairs(): 2n complex values to @p p.
static inline void
cv_storei_pairs(CFloat *p, Cv even, Cv odd, int n)
{
    float tmp[4 * V];
    float *dst = n < V ? tmp : reinterpret_cast<float *>(p);
    Vf a0 = even.re, a1 = even.im, a2 = odd.re, a3 = odd.im;
    vf_transpose4(a0, a1, a2, a3);
    vf_store_quad(dst, 0, 4, a0);
    vf_store_quad(dst, 1, 4, a1);
    vf_store_quad(dst, 2, 4, a2);
    vf_store_quad(dst, 3, 4, a3);
    if (n < V)
        memcpy(p, tmp, 2 * sizeof(CFloat) * n);
}

/// Lanes 0 .. n - 1 of @p v to p[0 .. n - 1].
static inline void
vf_storeu_n(float *p, Vf v, int n)
{
    alignas(sizeof(Vf)) float tmp[V];
    vf_store(tmp, v);
    memcpy(p, tmp, sizeof(float) * n);
}
/// The first @p n floats of @p p into lanes 0 .. n - 1, zeros in the others.
static inline Vf
vf_loadu_n(const float *p, int n)
{
    alignas(sizeof(Vf)) float tmp[V] = {};
    memcpy(tmp, p, sizeof(float) * n);
    return vf_load(tmp);
}
/// Lane k of @p v to p[2k] and p[2k + 1], for k < n.
static inline void
vf_storeu_n_twice(float *p, Vf v, int n)
{
    alignas(sizeof(Vf)) float tmp[V];
    vf_store(tmp, v);
    for (int k = 0; k < n; k++) {
        p[2 * k] = tmp[k];
        p[2 * k + 1] = tmp[k];
    }
}

/// Scratch blocks of `CVec` from the calling thread's stack allocator, which
/// aligns to 16 bytes: the bytes to ask for n of them, and the first aligned
/// one of such a block.
static inline size_t
cvec_stack_bytes(size_t n)
{
    return n * sizeof(CVec) + (alignof(CVec) > 16 ? alignof(CVec) - 16 : 0);
}
static inline CVec *
cvec_align(void *raw)
{
    const uintptr_t a = (reinterpret_cast<uintptr_t>(raw) + alignof(CVec) - 1) &
                        ~static_cast<uintptr_t>(alignof(CVec) - 1);
    return reinterpret_cast<CVec *>(a);
}

} // namespace mimo_simd

// ---- Size routines of the Hermitian inverse (mimo_inverse.cpp) ----

void mimo_hermitian_inverse_3(CVec *out, const CVec *in);
void mimo_hermitian_inverse_4(CVec *out, const CVec *in);
void mimo_hermitian_inverse_5(CVec *out, const CVec *in);
void mimo_hermitian_inverse_6(CVec *out, const CVec *in);
void mimo_hermitian_inverse_7(CVec *out, const CVec *in);
void mimo_hermitian_inverse_8(CVec *out, const CVec *in);
