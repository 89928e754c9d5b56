/// Element-wise kernels on float and complex-float vectors.
///
/// n is a count (n >= 0) of floats for the real kernels and of complex
/// samples for the complex ones; n = 0 does nothing. The destination may be
/// the same array as a source; any other overlap is not allowed. No alignment
/// beyond that of a float is required. Complex products are
/// (ar br - ai bi, ar bi + ai br) in single precision with separate multiplies
/// and adds, and sums are evaluated in the order written, so results are the
/// same in every processor build. No allocation, no state: any thread.
#pragma once

#include "razovi/cfloat.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// dst[i] = a[i] + b[i]
void vec_add(float *dst, int32_t n, const float *a, const float *b);
/// dst[i] = a[i] + x * b[i]
void vec_madd_scalar(float *dst, int32_t n, const float *a, const float *b, float x);
/// dst[i] = src[i] * x
void vec_scale(float *dst, int32_t n, const float *src, float x);
/// dst[i] = b[i] * y + a[i] * x
void vec_axby(float *dst, int32_t n, const float *a, const float *b, float x, float y);
/// dst[i] = (dst[i] + a[i] * x) + b[i] * y
void vec_acc_axby(float *dst, int32_t n, const float *a, const float *b, float x, float y);

/// dst[i] = a[i] * b[i]
void vec_cmul(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b);
/// dst[i] = src[i] * s
void vec_cmul_scalar(CFloat *dst, int32_t n, const CFloat *src, CFloat s);
/// dst[i] = a[i] + b[i] * s
void vec_cmadd_scalar(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, CFloat s);
/// dst[i] = a[i] + b[i] * c[i]
void vec_cmadd(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c);
/// dst[i] = a[i] + (b[i] * c[i]) * x
void vec_cmadd_scaled(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c,
                      float x);
/// dst[i] = a[i] + (b[i] * c[i]) * s
void vec_cmul_cmadd_scalar(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b,
                           const CFloat *c, CFloat s);

/// dst[i] = src[i] * scale, rounded with the current rounding mode (nearest,
/// ties to even) and saturated to [-32768, 32767]; a scaled value of
/// magnitude 2^31 or more, or NaN, gives -32768. Note the argument order.
void vec_f32_to_s16(int16_t *dst, const float *src, int32_t n, float scale);

#ifdef __cplusplus
}
#endif
