/// The processor build every vector helper is compiled for, and the spelling
/// of its intrinsics.
///
/// The helpers of this folder are private to the modules built once per
/// processor variant (target norvex_simd, linked PRIVATE): the SSE4.1 build
/// gets 128-bit vectors, the AVX2 build 256-bit ones. A helper whose two forms
/// differ only in the width of the intrinsic is written once through
/// SIMD_MM() and SIMD_SI(), so both builds run the same operation per lane.
#pragma once

#if !defined(__SSE4_1__) && !defined(__AVX2__)
#error "vector kernels need -msse4.1 or -mavx2"
#endif

#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __AVX2__
/// The widest intrinsic of this build: SIMD_MM(add_ps) is _mm256_add_ps.
#define SIMD_MM(op) _mm256_##op
/// Whole-register integer intrinsics: SIMD_SI(xor) is _mm256_xor_si256.
#define SIMD_SI(op) _mm256_##op##_si256
/// Reinterpretations between the float and the integer register.
#define SIMD_CAST_PS(x) _mm256_castsi256_ps(x)
#define SIMD_CAST_SI(x) _mm256_castps_si256(x)
#else
#define SIMD_MM(op) _mm_##op
#define SIMD_SI(op) _mm_##op##_si128
#define SIMD_CAST_PS(x) _mm_castsi128_ps(x)
#define SIMD_CAST_SI(x) _mm_castps_si128(x)
#endif // __AVX2__

namespace simd
{

/// Bytes of the widest vector of this build.
#ifdef __AVX2__
constexpr size_t BYTES = 32;
#else
constexpr size_t BYTES = 16;
#endif

} // namespace simd
