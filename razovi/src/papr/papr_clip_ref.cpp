// Scalar references of the clipper's passes (tests).
#include "papr/papr_clip_int.h"

#include <immintrin.h>

namespace
{

inline float
rsqrt1(float x)
{
    return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}

inline float
rcp1(float x)
{
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

} // namespace

void
papr_clip_peaks_ref(CFloat *x, int n, float threshold)
{
    float thr2 = threshold * threshold;
    for (int i = 0; i < n; i++) {
        float re = x[i].re, im = x[i].im;
        float p = re * re + im * im;
        if (p > thr2) {
            float r = rsqrt1(p);
            x[i] = CFloat{re * threshold * r, im * threshold * r};
        }
    }
}

void
papr_clip_limit_ref(CFloat *dst, const CFloat *src, const uint8_t *mask, const float *allowance,
                    int n, float inv_n)
{
    for (int k = 0; k < n; k++) {
        float dr = dst[k].re * inv_n, di = dst[k].im * inv_n;
        float er = dr - src[k].re, ei = di - src[k].im;
        float w = mask[k] ? 0.0f : allowance[k];
        float e = er * er + ei * ei;
        if (w < e) {
            float f = rsqrt1(rcp1(w) * e);
            dst[k] = CFloat{src[k].re + er * f, src[k].im + ei * f};
        } else {
            dst[k] = CFloat{dr, di};
        }
    }
}
