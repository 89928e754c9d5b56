/// Single-precision vectors of the widest register of the build: Vf holds
/// LANES floats (4 in the SSE4.1 build, 8 in the AVX2 build), Vi as many
/// 32-bit integers. Every helper is one IEEE operation per lane, the same in
/// both builds.
#pragma once

#include "simd/isa.h"

namespace simd::f32
{

#ifdef __AVX2__
typedef __m256 Vf;
typedef __m256i Vi;
constexpr int LANES = 8;
#else
typedef __m128 Vf;
typedef __m128i Vi;
constexpr int LANES = 4;
#endif // __AVX2__

/// Aligned load and store (LANES * 4 bytes).
static inline Vf
vf_load(const float *p)
{
    return SIMD_MM(load_ps)(p);
}
static inline void
vf_store(float *p, Vf a)
{
    SIMD_MM(store_ps)(p, a);
}
static inline Vf
vf_loadu(const float *p)
{
    return SIMD_MM(loadu_ps)(p);
}
static inline void
vf_storeu(float *p, Vf a)
{
    SIMD_MM(storeu_ps)(p, a);
}
static inline Vf
vf_set1(float x)
{
    return SIMD_MM(set1_ps)(x);
}
static inline Vf
vf_zero()
{
    return SIMD_MM(setzero_ps)();
}
static inline Vf
vf_add(Vf a, Vf b)
{
    return SIMD_MM(add_ps)(a, b);
}
static inline Vf
vf_sub(Vf a, Vf b)
{
    return SIMD_MM(sub_ps)(a, b);
}
static inline Vf
vf_mul(Vf a, Vf b)
{
    return SIMD_MM(mul_ps)(a, b);
}
static inline Vf
vf_div(Vf a, Vf b)
{
    return SIMD_MM(div_ps)(a, b);
}
static inline Vf
vf_min(Vf a, Vf b)
{
    return SIMD_MM(min_ps)(a, b);
}
static inline Vf
vf_max(Vf a, Vf b)
{
    return SIMD_MM(max_ps)(a, b);
}
static inline Vf
vf_and(Vf a, Vf b)
{
    return SIMD_MM(and_ps)(a, b);
}
/// |a|: the sign bit cleared.
static inline Vf
vf_abs(Vf a)
{
    return SIMD_MM(and_ps)(a, SIMD_CAST_PS(SIMD_MM(set1_epi32)(0x7fffffff)));
}
/// Per 128-bit half, as _mm_unpacklo_ps / _mm_unpackhi_ps.
static inline Vf
vf_unpacklo(Vf a, Vf b)
{
    return SIMD_MM(unpacklo_ps)(a, b);
}
static inline Vf
vf_unpackhi(Vf a, Vf b)
{
    return SIMD_MM(unpackhi_ps)(a, b);
}
/// Per 128-bit half: {a[i0], a[i1], b[i2], b[i3]} with imm = _MM_SHUFFLE(i3, i2, i1, i0).
template <int IMM>
static inline Vf
vf_shuffle(Vf a, Vf b)
{
    return SIMD_MM(shuffle_ps)(a, b, IMM);
}
/// Round to the nearest integer, ties to even.
static inline Vf
vf_round(Vf a)
{
    return SIMD_MM(round_ps)(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
/// All-ones in lanes 0 .. n - 1, zero in the others.
static inline Vf
vf_lane_mask(int n)
{
#ifdef __AVX2__
    const Vi idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
#else
    const Vi idx = _mm_setr_epi32(0, 1, 2, 3);
#endif // __AVX2__
    return SIMD_CAST_PS(SIMD_MM(cmpgt_epi32)(SIMD_MM(set1_epi32)(n), idx));
}
/// Bits of p plus n * 2^23 (integer add), n = the integer value of the lanes of nf.
static inline Vf
vf_add_exponent(Vf p, Vf nf)
{
    const Vi n = SIMD_MM(slli_epi32)(SIMD_MM(cvtps_epi32)(nf), 23);
    return SIMD_CAST_PS(SIMD_MM(add_epi32)(SIMD_CAST_SI(p), n));
}
/// The low 128 bits added to (or, below, the larger taken with) the high
/// ones; the vector itself in the SSE4.1 build.
static inline __m128
vf_fold_halves_add(Vf a)
{
#ifdef __AVX2__
    return _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
#else
    return a;
#endif // __AVX2__
}
static inline __m128
vf_fold_halves_max(Vf a)
{
#ifdef __AVX2__
    return _mm_max_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
#else
    return a;
#endif // __AVX2__
}
/// Sum of the lanes, pairwise.
static inline float
vf_hsum(Vf a)
{
    __m128 s = vf_fold_halves_add(a);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}
/// Largest lane.
static inline float
vf_hmax(Vf a)
{
    __m128 m = vf_fold_halves_max(a);
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
}

static inline Vi
vi_loadu(const int32_t *p)
{
    return SIMD_SI(loadu)((const Vi *)p);
}
static inline void
vi_storeu(int32_t *p, Vi a)
{
    SIMD_SI(storeu)((Vi *)p, a);
}
static inline Vi
vi_set1(int32_t x)
{
    return SIMD_MM(set1_epi32)(x);
}
static inline Vi
vi_min(Vi a, Vi b)
{
    return SIMD_MM(min_epi32)(a, b);
}
/// Float to integer in the current rounding mode (to nearest, ties to even).
static inline Vi
vf_to_vi(Vf a)
{
    return SIMD_MM(cvtps_epi32)(a);
}
static inline Vf
vi_to_vf(Vi a)
{
    return SIMD_MM(cvtepi32_ps)(a);
}

// Interleaved complex samples (re, im) in a float vector, LANES / 2 of them.

/// Each sample's real part in both of its lanes.
static inline Vf
vf_dup_re(Vf a)
{
    return SIMD_MM(moveldup_ps)(a);
}
/// Each sample's imaginary part in both of its lanes.
static inline Vf
vf_dup_im(Vf a)
{
    return SIMD_MM(movehdup_ps)(a);
}
/// The parts of each sample exchanged: (im, re).
static inline Vf
vf_swap_ri(Vf a)
{
#ifdef __AVX2__
    return _mm256_permute_ps(a, 0xB1);
#else
    return _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1));
#endif // __AVX2__
}
/// (1, -1) in every sample.
static inline Vf
vf_alt_sign()
{
#ifdef __AVX2__
    return _mm256_setr_ps(1, -1, 1, -1, 1, -1, 1, -1);
#else
    return _mm_setr_ps(1, -1, 1, -1);
#endif // __AVX2__
}

} // namespace simd::f32
