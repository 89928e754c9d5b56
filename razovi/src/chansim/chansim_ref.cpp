// Scalar references of the channel-simulator kernels (tests): plain loops
// over the formulas, compiled without auto-vectorisation.
#include "chansim_int.h"

namespace
{

inline CFloat
cmul(CFloat a, CFloat b)
{
    return CFloat{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

inline CFloat
mac1(CFloat acc, CFloat h, CFloat x, float g)
{
    CFloat p = cmul(h, x);
    return CFloat{acc.re + p.re * g, acc.im + p.im * g};
}

inline CFloat
scale(CFloat a, float w)
{
    return CFloat{a.re * w, a.im * w};
}

inline CFloat
add(CFloat a, CFloat b)
{
    return CFloat{a.re + b.re, a.im + b.im};
}

} // namespace

void
chan_sim_mac_ref(CFloat *out, int32_t n, const CFloat *const h[], const CFloat *const x[],
                 int32_t n_tx, float g)
{
    for (int32_t i = 0; i < n; i++) {
        CFloat acc = out[i];
        for (int32_t k = 0; k < n_tx; k++)
            acc = mac1(acc, h[k][i], x[k][i], g);
        out[i] = acc;
    }
}

void
chan_sim_combine_ref(CFloat *dst, int32_t n, const CFloat *const c[], const float *w, int32_t m)
{
    for (int32_t i = 0; i < n; i++) {
        CFloat acc = scale(c[0][i], w[0]);
        for (int32_t j = 1; j < m; j++)
            acc = add(acc, scale(c[j][i], w[j]));
        dst[i] = acc;
    }
}

void
chan_sim_mac_2x2_ref(CFloat *out0, CFloat *out1, const CFloat *const c[4], const float *corr,
                     const CFloat *x0, const CFloat *x1, int32_t n, float g)
{
    for (int32_t i = 0; i < n; i++) {
        CFloat h[4];
        for (int k = 0; k < 4; k++) {
            if (!corr) {
                h[k] = c[k][i];
                continue;
            }
            CFloat acc = scale(c[0][i], corr[4 * k]);
            for (int j = 1; j <= k; j++)
                acc = add(acc, scale(c[j][i], corr[4 * k + j]));
            h[k] = acc;
        }
        out0[i] = mac1(mac1(out0[i], h[0], x0[i], g), h[2], x1[i], g);
        out1[i] = mac1(mac1(out1[i], h[1], x0[i], g), h[3], x1[i], g);
    }
}
