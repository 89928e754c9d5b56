// Scalar versions of the MIMO detection kernels, one problem at a time, with
// the kernels' arithmetic in the same order. For tests.
#include "kernels_ref.h"
#include "mimo_dec/mimo_simd.h"

#include "libcutils/assert.h"

#include <math.h>
#include <string.h>

namespace
{

struct Cf {
    float re, im;
};

inline Cf
cadd(Cf a, Cf b)
{
    return Cf{a.re + b.re, a.im + b.im};
}
inline Cf
csub(Cf a, Cf b)
{
    return Cf{a.re - b.re, a.im - b.im};
}
inline Cf
cmul(Cf a, Cf b)
{
    return Cf{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
/// conj(a) * b
inline Cf
cmulc(Cf a, Cf b)
{
    return Cf{a.re * b.re + a.im * b.im, a.re * b.im - a.im * b.re};
}
inline Cf
cconj(Cf a)
{
    return Cf{a.re, 0.0f - a.im};
}
inline float
cabs2(Cf a)
{
    return a.re * a.re + a.im * a.im;
}
inline Cf
cf(CFloat a)
{
    return Cf{a.re, a.im};
}

void
inverse_2x2(Cf *out, int os, const Cf *in, int is)
{
    const float a = in[0].re, d = in[is + 1].re;
    const Cf b = in[1];
    const float delta = a * d - (b.re * b.re + b.im * b.im);
    const float r = 1.0f / delta;
    out[0] = Cf{d * r, 0.0f};
    out[os + 1] = Cf{a * r, 0.0f};
    const float nr = 0.0f - r;
    out[1] = Cf{b.re * nr, b.im * nr};
    out[os] = cconj(out[1]);
}

/// The inverse of the n x n Hermitian matrix @p in (row-major) into @p out.
void
inverse(Cf *out, const Cf *in, int n)
{
    if (n == 1) {
        out[0] = Cf{1.0f / in[0].re, 0.0f};
        return;
    }
    if (n == 2) {
        inverse_2x2(out, 2, in, 2);
        return;
    }
    const int k = (n + 1) / 2, m = n - k;
    Cf ainv[16], a[16] = {}, x[16], s[16], sinv[16], u[16];
    if (k == 2) {
        inverse_2x2(ainv, 2, in, n);
    } else {
        for (int i = 0; i < k; i++)
            for (int j = 0; j < k; j++)
                a[i * k + j] = in[i * n + j];
        inverse(ainv, a, k);
    }
    for (int i = 0; i < m; i++)
        for (int j = 0; j < k; j++) {
            Cf acc = cmul(in[(k + i) * n], ainv[j]);
            for (int t = 1; t < k; t++)
                acc = cadd(acc, cmul(in[(k + i) * n + t], ainv[t * k + j]));
            x[i * k + j] = acc;
        }
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++) {
            Cf xb = cmul(x[i * k], in[k + j]);
            for (int t = 1; t < k; t++)
                xb = cadd(xb, cmul(x[i * k + t], in[t * n + k + j]));
            s[i * m + j] = csub(in[(k + i) * n + k + j], xb);
        }
    if (m == 1)
        sinv[0] = Cf{1.0f / s[0].re, 0.0f};
    else if (m == 2)
        inverse_2x2(sinv, 2, s, 2);
    else
        inverse(sinv, s, m);
    for (int i = 0; i < k; i++)
        for (int j = 0; j < m; j++) {
            Cf acc = cmulc(x[i], sinv[j]);
            for (int t = 1; t < m; t++)
                acc = cadd(acc, cmulc(x[t * k + i], sinv[t * m + j]));
            u[i * m + j] = csub(Cf{0.0f, 0.0f}, acc);
        }
    for (int i = 0; i < k; i++)
        for (int j = 0; j < k; j++) {
            Cf ux = cmul(u[i * m], x[j]);
            for (int t = 1; t < m; t++)
                ux = cadd(ux, cmul(u[i * m + t], x[t * k + j]));
            out[i * n + j] = csub(ainv[i * k + j], ux);
        }
    for (int i = 0; i < k; i++)
        for (int j = 0; j < m; j++) {
            out[i * n + k + j] = u[i * m + j];
            out[(k + j) * n + i] = cconj(u[i * m + j]);
        }
    for (int i = 0; i < m; i++)
        for (int j = 0; j < m; j++)
            out[(k + i) * n + k + j] = sinv[i * m + j];
}

/// One RE: Gram matrix, inverse and weights of channel @p h (n_rx x L).
void
mmse_prepare(Cf *gi, float *w, const Cf *h, int L, int n_rx, float sigma2, float cw)
{
    Cf g[64] = {};
    for (int l = 0; l < L; l++) {
        float d = sigma2;
        for (int r = 0; r < n_rx; r++)
            d = d + cabs2(h[r * L + l]);
        g[l * L + l] = Cf{d, 0.0f};
        for (int m = l + 1; m < L; m++) {
            Cf acc{0.0f, 0.0f};
            for (int r = 0; r < n_rx; r++)
                acc = cadd(acc, cmulc(h[r * L + l], h[r * L + m]));
            g[l * L + m] = acc;
            g[m * L + l] = cconj(acc);
        }
    }
    inverse(gi, g, L);
    for (int l = 0; l < L; l++)
        w[l] = cw / gi[l * L + l].re;
}

void
mmse_filter(Cf *x, const Cf *gi, const Cf *h, const Cf *y, int L, int n_rx, float inv_e)
{
    Cf z[8];
    for (int l = 0; l < L; l++) {
        Cf acc{0.0f, 0.0f};
        for (int r = 0; r < n_rx; r++)
            acc = cadd(acc, cmulc(h[r * L + l], y[r]));
        z[l] = acc;
    }
    for (int l = 0; l < L; l++) {
        const float d = gi[l * L + l].re;
        Cf acc{z[l].re * d, z[l].im * d};
        for (int m = 0; m < L; m++)
            if (m != l)
                acc = cadd(acc, cmul(gi[l * L + m], z[m]));
        x[l] = Cf{acc.re * inv_e, acc.im * inv_e};
    }
}

void
mmse_ref(bool pair, CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
         int h_stride, float weight_scale, float noise, float h_scale, const CFloat *y,
         int y_stride, int count)
{
    TVK_ASSERT(L >= 3 && L <= 8);
    TVK_ASSERT(n_rx >= 1 && n_rx <= MAX_ANT);
    const float inv_e = 1.0f / h_scale;
    const float sigma2 = inv_e * inv_e * noise;
    const float cw = weight_scale / (sigma2 + sigma2);
    const int per = pair ? 2 : 1;
    for (int i = 0; i < count; i++) {
        Cf h[64], gi[64], yv[8], xv[8];
        float wv[8];
        for (int r = 0; r < n_rx; r++)
            for (int l = 0; l < L; l++)
                h[r * L + l] = cf(H[(size_t)(r * L + l) * h_stride + i]);
        mmse_prepare(gi, wv, h, L, n_rx, sigma2, cw);
        for (int e = per * i; e < per * i + per; e++) {
            for (int r = 0; r < n_rx; r++)
                yv[r] = cf(y[(size_t)r * y_stride + e]);
            mmse_filter(xv, gi, h, yv, L, n_rx, inv_e);
            for (int l = 0; l < L; l++) {
                x[(size_t)l * out_stride + e] = CFloat{xv[l].re, xv[l].im};
                w[(size_t)l * out_stride + e] = wv[l];
            }
        }
    }
}

} // namespace

void
mimo_hermitian_inverse_ref(CVec *out, const CVec *in, int n)
{
    TVK_ASSERT(n >= 1 && n <= 8);
    for (int lane = 0; lane < mimo_simd::V; lane++) {
        Cf a[64], b[64];
        for (int e = 0; e < n * n; e++)
            a[e] = Cf{in[e].re[lane], in[e].im[lane]};
        inverse(b, a, n);
        for (int e = 0; e < n * n; e++) {
            out[e].re[lane] = b[e].re;
            out[e].im[lane] = b[e].im;
        }
    }
}

void
mimo_mmse_equalize_ref(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                       int h_stride, float weight_scale, float noise, float h_scale,
                       const CFloat *y, int y_stride, int count)
{
    mmse_ref(false, x, w, out_stride, L, n_rx, H, h_stride, weight_scale, noise, h_scale, y,
             y_stride, count);
}

void
mimo_mmse_equalize_pair_ref(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                            int h_stride, float weight_scale, float noise, float h_scale,
                            const CFloat *y, int y_stride, int count)
{
    mmse_ref(true, x, w, out_stride, L, n_rx, H, h_stride, weight_scale, noise, h_scale, y,
             y_stride, count);
}

void
mimo_compute_sinr_1tx_ref(float *sinr, const CFloat *H, int stride, int n_rx, int count,
                          float noise)
{
    const float den = noise + 1e-8f;
    for (int i = 0; i < count; i++) {
        float acc = 0.0f;
        for (int r = 0; r < n_rx; r++)
            acc = acc + cabs2(cf(H[(size_t)r * stride + i]));
        sinr[i] = acc / den;
    }
}

void
mimo_compute_sinr_ref(float *sinr, const CFloat *H, int stride, int n_rx, int n_tx, int count,
                      float noise)
{
    if (n_tx == 1) {
        mimo_compute_sinr_1tx_ref(sinr, H, stride, n_rx, count, noise);
        return;
    }
    TVK_ASSERT(n_tx <= MAX_ANT && n_rx <= MAX_ANT);
    for (int i = 0; i < count; i++) {
        Cf h[64], g[64] = {}, gi[64], wm[64], tm[64];
        for (int r = 0; r < n_rx; r++)
            for (int t = 0; t < n_tx; t++)
                h[r * n_tx + t] = cf(H[(size_t)(r * n_tx + t) * stride + i]);
        for (int t = 0; t < n_tx; t++) {
            float d = noise;
            for (int r = 0; r < n_rx; r++)
                d = d + cabs2(h[r * n_tx + t]);
            g[t * n_tx + t] = Cf{d, 0.0f};
            for (int u = t + 1; u < n_tx; u++) {
                Cf acc{0.0f, 0.0f};
                for (int r = 0; r < n_rx; r++)
                    acc = cadd(acc, cmulc(h[r * n_tx + t], h[r * n_tx + u]));
                g[t * n_tx + u] = acc;
                g[u * n_tx + t] = cconj(acc);
            }
        }
        inverse(gi, g, n_tx);
        for (int k = 0; k < n_tx; k++)
            for (int r = 0; r < n_rx; r++) {
                Cf acc{0.0f, 0.0f};
                for (int t = 0; t < n_tx; t++)
                    acc = cadd(acc, cmulc(h[r * n_tx + t], gi[k * n_tx + t]));
                wm[k * n_rx + r] = acc;
            }
        for (int k = 0; k < n_tx; k++)
            for (int j = 0; j < n_tx; j++) {
                Cf acc{0.0f, 0.0f};
                for (int r = 0; r < n_rx; r++)
                    acc = cadd(acc, cmul(wm[k * n_rx + r], h[r * n_tx + j]));
                tm[k * n_tx + j] = acc;
            }
        for (int k = 0; k < n_tx; k++) {
            float wp = 0.0f;
            for (int r = 0; r < n_rx; r++)
                wp = wp + cabs2(wm[k * n_rx + r]);
            float den = noise * wp;
            for (int j = 0; j < n_tx; j++)
                if (j != k)
                    den = den + cabs2(tm[k * n_tx + j]);
            sinr[(size_t)k * stride + i] = cabs2(tm[k * n_tx + k]) / den;
        }
    }
}

float
mimo_compute_eesm_ref(const float *sinr, int stride, int n_layers, int count, float beta)
{
    const float a = -1.0f / beta;
    float sum = 0.0f;
    for (int l = 0; l < n_layers; l++)
        for (int i = 0; i < count; i++) {
            float t = sinr[(size_t)l * stride + i] * a;
            t = t < -88.0f ? -88.0f : (t > 87.0f ? 87.0f : t);
            t = t * 1.442695f;
            const float nf = nearbyintf(t);
            const float f = t - nf;
            const float p = (0.23842894f * f + 0.703448f) * f + 1.0004431f;
            uint32_t bits;
            memcpy(&bits, &p, sizeof(bits));
            bits += (uint32_t)((int32_t)nf * (1 << 23));
            float term;
            memcpy(&term, &bits, sizeof(term));
            sum = sum + term;
        }
    const float mean = sum / (float)(n_layers * count);
    return (float)(-(double)beta * log((double)mean));
}

float
mimo_compute_precoded_power_ref(const CFloat *H, int stride, int n_rx, int n_ports, int count,
                                const CFloat *W, int n_layers)
{
    float sum = 0.0f;
    for (int i = 0; i < count; i++)
        for (int r = 0; r < n_rx; r++)
            for (int l = 0; l < n_layers; l++) {
                Cf e{0.0f, 0.0f};
                for (int p = 0; p < n_ports; p++)
                    e = cadd(e, cmul(cf(H[(size_t)(r * n_ports + p) * stride + i]),
                                     cf(W[p * n_layers + l])));
                sum = sum + cabs2(e);
            }
    return sum;
}
