// FIR prototype design: Kaiser window, windowed sinc, root-raised cosine.
#include "razovi/filter_design.h"

#include "libcutils/alloc.h"
#include "razovi/fft2.h"

#include <math.h>

namespace
{

// Modified Bessel function of order 0 by its power series, single-precision
// terms, stopping after the first term below 1e-21 of the sum.
float
bessel_i0(float x)
{
    float term = 1.0f, sum = 1.0f;
    float h = x * 0.5f;
    for (int k = 1;; k++) {
        float q = h / (float)k;
        term = term * (q * q);
        sum = sum + term;
        if ((double)term < 1e-21 * (double)sum)
            break;
    }
    return sum;
}

} // namespace

float
kaiser_beta(float a)
{
    if (a < 21.0f)
        return 0.0f;
    if (a < 50.0f) {
        float d = a - 21.0f;
        return (float)(0.5842 * pow((double)d, 0.4) + 0.07886 * (double)d);
    }
    return (float)(0.112 * ((double)a - 8.7));
}

void
kaiser_window(float *w, int n, float beta)
{
    if (n <= 0)
        return;
    float inv = 1.0f / bessel_i0(beta);
    if (n & 1)
        w[(n - 1) / 2] = 1.0f;
    // i counts half-samples from the centre.
    for (int i = (n & 1) ? 2 : 1; i <= n - 1; i += 2) {
        float r = (float)i / (float)(n - 1);
        float arg = (float)((double)beta * sqrt(1.0 - (double)r * (double)r));
        float v = bessel_i0(arg) * inv;
        w[(n - 1 - i) / 2] = v;
        w[(n - 1 + i) / 2] = v;
    }
}

void
design_lowpass_sinc(float *h, int n, float fc, float beta)
{
    if (n <= 0)
        return;
    kaiser_window(h, n, beta);
    double w = 2.0 * M_PI * (double)fc;
    float sum = 0.0f;
    int k0 = 0;
    if (n & 1) {
        int c = (n - 1) / 2;
        h[c] *= 2.0f * fc;
        sum = h[c];
        k0 = 1;
    }
    for (int k = k0;; k++) {
        int lo, hi;
        double t;
        if (n & 1) {
            lo = (n - 1) / 2 - k;
            hi = (n - 1) / 2 + k;
            t = k;
        } else {
            lo = n / 2 - 1 - k;
            hi = n / 2 + k;
            t = k + 0.5;
        }
        if (lo < 0)
            break;
        float s = (float)(sin(w * t) / (M_PI * t));
        h[lo] *= s;
        h[hi] *= s;
        sum = sum + 2.0f * h[lo];
    }
    float inv = 1.0f / sum;
    for (int i = 0; i < n; i++)
        h[i] *= inv;
}

int
design_freq_sampled(float *h, int n, const float *amp, int x, float beta)
{
    if (n <= 0)
        return 0;
    if (x < 2 || (x & 1))
        return -1;
    CFloat *spec = static_cast<CFloat *>(tvk_malloc((size_t)x * sizeof(CFloat)));
    CFloat *res = static_cast<CFloat *>(tvk_malloc((size_t)x * sizeof(CFloat)));
    float *win = static_cast<float *>(tvk_malloc((size_t)n * sizeof(float)));
    Fft2Plan *plan = (spec && res && win) ? fft2_init(x, FFT2_INVERSE) : nullptr;
    if (!plan) {
        tvk_free(spec);
        tvk_free(res);
        tvk_free(win);
        return -1;
    }
    for (int i = 0; i <= x / 2; i++)
        spec[i] = CFloat{amp[i], 0.0f};
    for (int j = 1; j < x / 2; j++)
        spec[x - j] = spec[j];
    fft2_permute(plan, res, spec);
    fft2_exec_dit(plan, res, 0);
    fft2_end(plan);

    int nw, b;
    if (n & 1) {
        nw = n;
        b = (n - 1) / 2;
    } else {
        nw = n - 1;
        b = (n - 2) / 2;
        h[n - 1] = 0.0f;
    }
    kaiser_window(win, nw, beta);
    float s = (float)(0.5 / sqrt((double)x));
    for (int i = 0; i < nw; i++) {
        int64_t idx = (((int64_t)x - b + i) % x + x) % x;
        h[i] = res[idx].re * s * win[i];
    }
    tvk_free(spec);
    tvk_free(res);
    tvk_free(win);
    return 0;
}

int
design_root_raised_cosine(float *h, int n, float fc, float alpha, float beta)
{
    const int X = 2048;
    float *amp = static_cast<float *>(tvk_malloc((X / 2 + 1) * sizeof(float)));
    if (!amp)
        return -1;
    float f_lo = (1.0f - alpha) * fc, f_hi = (1.0f + alpha) * fc;
    for (int i = 0; i <= X / 2; i++) {
        float f = (float)i / (float)X;
        if (f <= f_lo) {
            amp[i] = 1.0f;
        } else if (f >= f_hi) {
            amp[i] = 0.0f;
        } else {
            double c = cos(M_PI * ((double)f - (double)f_lo) / (2.0 * (double)alpha * (double)fc));
            amp[i] = sqrtf((float)((1.0 + c) / 2.0));
        }
    }
    int ret = design_freq_sampled(h, n, amp, X, beta);
    tvk_free(amp);
    if (ret < 0)
        return -1;
    float sum = 0.0f;
    for (int i = 0; i < n; i++)
        sum += h[i];
    for (int i = 0; i < n; i++)
        h[i] = h[i] / sum;
    return 0;
}
