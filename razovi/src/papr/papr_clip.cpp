// PAPR clipper: four-times oversampled clipping between a DIF and a DIT FFT,
// then a per-bin limit on the error vector.
#include "razovi/papr_clip.h"

#include "papr/papr_clip_int.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

namespace
{

// 10^(x/10) as e^(0.2302585 x), single precision.
inline float
db_to_power(float x)
{
    return expf(0.2302585f * x);
}

float
mask_level(const PaprClipParams *p, float f)
{
    int np = p->n_points;
    if (np <= 0)
        return 0.0f;
    const PaprMaskPoint *pt = p->points;
    if (f <= pt[0].offset_mhz)
        return pt[0].level_db;
    for (int j = 0; j + 1 < np; j++)
        if (pt[j + 1].offset_mhz >= f)
            return pt[j].level_db + (f - pt[j].offset_mhz) /
                                            (pt[j + 1].offset_mhz - pt[j].offset_mhz) *
                                            (pt[j + 1].level_db - pt[j].level_db);
    return pt[np - 1].level_db;
}

} // namespace

PaprClip *
papr_clip_init(const PaprClipParams *p)
{
    int n = p->fft_len;
    if (n <= 0 || (n & 1) || p->oversampling < 1 || p->n_sc < 0 || p->n_sc >= n ||
        p->n_points < 0 || p->n_points > PAPR_CLIP_MAX_POINTS ||
        (int64_t)n * p->oversampling > INT32_MAX)
        return nullptr;
    PaprClip *c = tvk_new<PaprClip>();
    if (!c)
        return nullptr;
    c->fft_len = n;
    c->n_sc = p->n_sc;
    c->os_len = n * p->oversampling;
    c->plan = fft2_init(c->os_len, 0);
    c->allowance = tvk_new_array<float>((size_t)n);
    if (!c->plan || !c->allowance) {
        papr_clip_end(c);
        return nullptr;
    }
    int h = n / 2, s = p->n_sc / 2;
    float g2 = p->gain * p->gain;
    c->allowance[h] = 0.0f;
    float e = 1.5275252f * p->evm_max;
    float v_in = e * e * db_to_power(p->inband_offset) * g2;
    for (int d = 1; d <= s; d++)
        c->allowance[h + d] = c->allowance[h - d] = v_in;
    // Each bin is one subcarrier of the carrier's spacing.
    double scs_mhz = (p->scs_khz > 0.0f ? (double)p->scs_khz : 15.0) * 1e-3;
    for (int i = s + 1; i <= h; i++) {
        float f = (float)((double)(i - s) * scs_mhz);
        float v = db_to_power(mask_level(p, f)) * g2;
        c->allowance[h - i] = v;
        if (h + i < n)
            c->allowance[h + i] = v;
    }
    c->threshold = sqrtf((float)c->os_len) * p->gain * db_to_power(0.5f * p->a_max);
    return c;
}

void
papr_clip_end(PaprClip *c)
{
    TVK_ASSERT(c != nullptr);
    if (c->plan)
        fft2_end(c->plan);
    tvk_free(c->allowance);
    tvk_free(c);
}

void
papr_clip_process(const PaprClip *c, CFloat *dst, const CFloat *src, const uint8_t *mask,
                  CFloat *work)
{
    const int n = c->fft_len, N = c->os_len, h = n / 2;
    memcpy(work, src + h, (size_t)h * sizeof(CFloat));
    memset(work + h, 0, (size_t)(N - n) * sizeof(CFloat));
    memcpy(work + N - h, src, (size_t)h * sizeof(CFloat));
    fft2_exec_dif(c->plan, work, 1);
    papr_clip_peaks(work, N, c->threshold);
    fft2_exec_dit(c->plan, work, 0);
    memcpy(dst + h, work, (size_t)h * sizeof(CFloat));
    memcpy(dst, work + N - h, (size_t)h * sizeof(CFloat));
    papr_clip_limit(dst, src, mask, c->allowance, n, 1.0f / (float)N);
}

// Two samples per vector: p = re^2 + im^2 per sample, duplicated into both
// lanes of the sample.
static inline __m128
power2(__m128 x)
{
    __m128 sq = _mm_mul_ps(x, x);
    return _mm_add_ps(sq, _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1)));
}

void
papr_clip_peaks(CFloat *x, int n, float threshold)
{
    const __m128 thr = _mm_set1_ps(threshold);
    const __m128 thr2 = _mm_set1_ps(threshold * threshold);
    for (int i = 0; i + 2 <= n; i += 2) {
        __m128 v = _mm_load_ps(&x[i].re);
        __m128 p = power2(v);
        __m128 big = _mm_cmpgt_ps(p, thr2);
        __m128 clipped = _mm_mul_ps(_mm_mul_ps(v, thr), _mm_rsqrt_ps(p));
        _mm_store_ps(&x[i].re, _mm_or_ps(_mm_and_ps(big, clipped), _mm_andnot_ps(big, v)));
    }
}

void
papr_clip_limit(CFloat *dst, const CFloat *src, const uint8_t *mask, const float *allowance, int n,
                float inv_n)
{
    const __m128 scale = _mm_set1_ps(inv_n);
    for (int k = 0; k + 2 <= n; k += 2) {
        __m128 d = _mm_mul_ps(_mm_load_ps(&dst[k].re), scale);
        __m128 a = _mm_load_ps(&src[k].re);
        float w0 = mask[k] ? 0.0f : allowance[k], w1 = mask[k + 1] ? 0.0f : allowance[k + 1];
        __m128 w = _mm_setr_ps(w0, w0, w1, w1);
        __m128 err = _mm_sub_ps(d, a);
        __m128 e = power2(err);
        __m128 over = _mm_cmplt_ps(w, e);
        __m128 f = _mm_rsqrt_ps(_mm_mul_ps(_mm_rcp_ps(w), e));
        __m128 lim = _mm_add_ps(a, _mm_mul_ps(err, f));
        _mm_store_ps(&dst[k].re, _mm_or_ps(_mm_and_ps(over, lim), _mm_andnot_ps(over, d)));
    }
}
