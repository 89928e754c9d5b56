// Frequency interpolation of channel estimates between pilots (full and
// decimated grid). Real and imaginary parts are interpolated independently.
#include "libltephy/chan_interp.h"

#include "simd/cf32.h"
#include "kernels_ref.h"

#include "libcutils/assert.h"

using namespace simd::cf::p2;

namespace
{

// Row w (2..6) holds m / w for m < w; row 1 is the copy of a spacing of 1.
const float interp_w[7][6] = {
        {0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {0, 1.0f / 2, 0, 0, 0, 0},
        {0, 1.0f / 3, 2.0f / 3, 0, 0, 0},
        {0, 1.0f / 4, 2.0f / 4, 3.0f / 4, 0, 0},
        {0, 1.0f / 5, 2.0f / 5, 3.0f / 5, 4.0f / 5, 0},
        {0, 1.0f / 6, 2.0f / 6, 3.0f / 6, 4.0f / 6, 5.0f / 6},
};

inline CFloat
lerp(CFloat a, CFloat b, float x)
{
    return CFloat{a.re + (b.re - a.re) * x, a.im + (b.im - a.im) * x};
}

// Fixed weights of the decimated grid with decim_fact 2: [dx == 6][g].
const float fixed4[2][2] = {{1.0f / 8, 5.0f / 8}, {3.0f / 8, 7.0f / 8}};
const float fixed6[2][3] = {{1.0f / 6, 1.0f / 2, 5.0f / 6}, {1.0f / 4, 7.0f / 12, 11.0f / 12}};

void
left_edge(CFloat *dst, const CFloat *p, int first, int w, int hold_left)
{
    for (int j = 0; j < first; j++)
        dst[j] = hold_left ? p[0] : lerp(p[-1], p[0], interp_w[w][w - first + j]);
}

// Positions after the last pilot; returns without writing when pos >= total.
void
right_edge(CFloat *dst, const CFloat *p, int pos, int w, int n, int total, int hold_right)
{
    if (pos >= total)
        return;
    dst[pos] = p[n - 1];
    for (int i = 1; pos + i < total; i++)
        dst[pos + i] = hold_right ? p[n - 1] : lerp(p[n - 1], p[n], interp_w[w][i]);
}

template <bool VEC>
void
freq_interp(CFloat *dst, const CFloat *p, int first, int w, int n, int total, int hold_left,
            int hold_right)
{
    TVK_ASSERT(w >= 1 && w <= 6);
    TVK_ASSERT(hold_left || first <= w);
    left_edge(dst, p, first, w, hold_left);
    CFloat *d = dst + first;
    if (VEC && (w == 4 || w == 6 || w == 2)) {
        // Weight pairs {0, 1/w}, {2/w, 3/w}, ...
        V wv[3];
        for (int q = 0; q < w / 2; q++)
            wv[q] = _mm_setr_ps(interp_w[w][2 * q], interp_w[w][2 * q], interp_w[w][2 * q + 1],
                                interp_w[w][2 * q + 1]);
        for (int k = 0; k + 1 < n; k++, d += w) {
            V a = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k]));
            V b = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k + 1]));
            V diff = sub(b, a);
            for (int q = 0; q < w / 2; q++)
                st2(d + 2 * q, add(a, mul(diff, wv[q])));
        }
    } else {
        for (int k = 0; k + 1 < n; k++, d += w)
            for (int m = 0; m < w; m++)
                d[m] = w == 1 ? p[k] : lerp(p[k], p[k + 1], interp_w[w][m]);
    }
    right_edge(dst, p, first + (n - 1) * w, w, n, total, hold_right);
}

template <bool VEC>
void
decim_interp(CFloat *dst, const CFloat *p, int first, int dx, int n, int total, int hold_left,
             int hold_right, int decim_fact)
{
    if (decim_fact == 1) {
        freq_interp<VEC>(dst, p, first, dx, n, total, hold_left, hold_right);
        return;
    }
    TVK_ASSERT((dx % decim_fact) == 0);
    const int f = dx / decim_fact;
    const int n_left = (first + decim_fact - 1) / decim_fact;
    const int g = first % decim_fact;
    const float c = (float)(decim_fact - 1) / 2.0f + (float)g;
    const float inv_dx = 1.0f / (float)dx;
    if (!hold_left && n_left > 0)
        TVK_ASSERT(dx <= 6 && first <= dx);
    for (int j = 0; j < n_left; j++)
        dst[j] = hold_left ? p[0] : lerp(p[-1], p[0], interp_w[dx][dx - first + j * decim_fact]);

    CFloat *d = dst + n_left;
    const float *fw = nullptr;
    if (decim_fact == 2 && dx == 4)
        fw = fixed4[g ? 1 : 0];
    else if (decim_fact == 2 && dx == 6)
        fw = fixed6[g ? 1 : 0];
    if (VEC && fw && dx == 4) {
        const V wv = _mm_setr_ps(fw[0], fw[0], fw[1], fw[1]);
        for (int k = 0; k + 1 < n; k++, d += 2) {
            V a = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k]));
            V b = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k + 1]));
            st2(d, add(a, mul(sub(b, a), wv)));
        }
    } else if (VEC && fw && dx == 6) {
        // Two intervals (six outputs) per step, then an odd interval alone.
        const V w01 = _mm_setr_ps(fw[0], fw[0], fw[1], fw[1]);
        const V w20 = _mm_setr_ps(fw[2], fw[2], fw[0], fw[0]);
        const V w12 = _mm_setr_ps(fw[1], fw[1], fw[2], fw[2]);
        int k = 0;
        for (; k + 2 < n; k += 2, d += 6) {
            V p0 = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k]));
            V p1 = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k + 1]));
            V p2 = _mm_castpd_ps(_mm_load1_pd((const double *)(const void *)&p[k + 2]));
            V d0 = sub(p1, p0), d1 = sub(p2, p1);
            // Outputs: k:w0 k:w1 | k:w2 k+1:w0 | k+1:w1 k+1:w2
            st2(d, add(p0, mul(d0, w01)));
            V lo = _mm_shuffle_ps(p0, p1, _MM_SHUFFLE(1, 0, 1, 0));
            V dd = _mm_shuffle_ps(d0, d1, _MM_SHUFFLE(1, 0, 1, 0));
            st2(d + 2, add(lo, mul(dd, w20)));
            st2(d + 4, add(p1, mul(d1, w12)));
        }
        for (; k + 1 < n; k++, d += 3)
            for (int j = 0; j < 3; j++)
                d[j] = lerp(p[k], p[k + 1], fw[j]);
    } else {
        for (int k = 0; k + 1 < n; k++, d += f)
            for (int j = 0; j < f; j++)
                d[j] = lerp(p[k], p[k + 1], fw ? fw[j] : ((float)(j * decim_fact) + c) * inv_dx);
    }

    const int n_tail = n_left + (n - 1) * f;
    for (int j = 0; n_tail + j < total; j++)
        dst[n_tail + j] = hold_right ? p[n - 1]
                                     : lerp(p[n - 1], p[n], ((float)(j * decim_fact) + c) * inv_dx);
}

} // namespace

void
chan_freq_interp(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total,
                 int hold_left, int hold_right)
{
    freq_interp<true>(dst, pilots, first, w, n, total, hold_left, hold_right);
}

void
chan_est_interp_fwd(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total)
{
    freq_interp<true>(dst, pilots, first, w, n, total, 1, 1);
}

void
chan_freq_interp_edge_decim(CFloat *dst, const CFloat *pilots, int first, int dx, int n, int total,
                            int hold_left, int hold_right, int decim_fact)
{
    decim_interp<true>(dst, pilots, first, dx, n, total, hold_left, hold_right, decim_fact);
}

void
chan_freq_interp_ref(CFloat *dst, const CFloat *pilots, int first, int w, int n, int total,
                     int hold_left, int hold_right)
{
    freq_interp<false>(dst, pilots, first, w, n, total, hold_left, hold_right);
}

void
chan_freq_interp_edge_decim_ref(CFloat *dst, const CFloat *pilots, int first, int dx, int n,
                                int total, int hold_left, int hold_right, int decim_fact)
{
    decim_interp<false>(dst, pilots, first, dx, n, total, hold_left, hold_right, decim_fact);
}
