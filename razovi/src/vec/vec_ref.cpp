// Scalar references of the vector kernels (tests): plain loops over the
// formulas, compiled without auto-vectorisation.
#include "kernels_ref.h"

#include <xmmintrin.h>

namespace
{

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline CFloat
cadd(CFloat a, CFloat b)
{
    return CFloat{a.re + b.re, a.im + b.im};
}

} // namespace

void
vec_add_ref(float *dst, int32_t n, const float *a, const float *b)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = a[i] + b[i];
}

void
vec_madd_scalar_ref(float *dst, int32_t n, const float *a, const float *b, float x)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = a[i] + x * b[i];
}

void
vec_scale_ref(float *dst, int32_t n, const float *src, float x)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = src[i] * x;
}

void
vec_axby_ref(float *dst, int32_t n, const float *a, const float *b, float x, float y)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = b[i] * y + a[i] * x;
}

void
vec_acc_axby_ref(float *dst, int32_t n, const float *a, const float *b, float x, float y)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = (dst[i] + a[i] * x) + b[i] * y;
}

void
vec_cmul_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = cmul(a[i], b[i]);
}

void
vec_cmul_scalar_ref(CFloat *dst, int32_t n, const CFloat *src, CFloat s)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = cmul(src[i], s);
}

void
vec_cmadd_scalar_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, CFloat s)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = cadd(a[i], cmul(b[i], s));
}

void
vec_cmadd_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = cadd(a[i], cmul(b[i], c[i]));
}

void
vec_cmadd_scaled_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c,
                     float x)
{
    for (int32_t i = 0; i < n; i++) {
        CFloat p = cmul(b[i], c[i]);
        dst[i] = cadd(a[i], CFloat{p.re * x, p.im * x});
    }
}

void
vec_cmul_cmadd_scalar_ref(CFloat *dst, int32_t n, const CFloat *a, const CFloat *b, const CFloat *c,
                          CFloat s)
{
    for (int32_t i = 0; i < n; i++)
        dst[i] = cadd(a[i], cmul(cmul(b[i], c[i]), s));
}

void
vec_f32_to_s16_ref(int16_t *dst, const float *src, int32_t n, float scale)
{
    for (int32_t i = 0; i < n; i++) {
        int32_t r = _mm_cvtss_si32(_mm_set_ss(src[i] * scale));
        dst[i] = (int16_t)(r > 32767 ? 32767 : (r < -32768 ? -32768 : r));
    }
}
