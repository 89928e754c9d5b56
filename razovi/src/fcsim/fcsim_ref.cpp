// Scalar reference of the frequency-domain apply kernels.

#include "fcsim_int.h"

// Adds to out, for count bins and each r, the path sum of response times coefficient row times
// input, scaled by ramp and gain; out must hold valid values beforehand.
void
fcsim_apply_ref(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
                int count, const CFloat *gain_r, int symbol, int f)
{
    int n_tx = s->n_tx;
    for (int i = 0; i < count; i++) {
        // Only the response and ramp tables use the absolute bin k; in and out start at bin f, so
        // i = 0 is their first sample.
        int k = f + i;
        for (int r = 0; r < s->n_rx; r++) {
            float ar = 0, ai = 0;
            for (int p = 0; p < s->n_paths; p++) {
                const FcsimPath *pa = &s->paths[p];
                // Row r is contiguous within the symbol's block: with n_tx = 2, r = 1 starts at
                // offset 2.
                const CFloat *c = pa->coef + (size_t)symbol * s->n_links + r * n_tx;
                float sr = 0, si = 0;
                for (int t = 0; t < n_tx; t++) {
                    CFloat x = in[t * in_stride + i];
                    sr += c[t].re * x.re - c[t].im * x.im;
                    si += c[t].re * x.im + c[t].im * x.re;
                }
                float qr = pa->resp_re[k], qi = pa->resp_im[k];
                ar += qr * sr - qi * si;
                ai += qr * si + qi * sr;
            }
            float mr = s->ramp_re[k], mi = s->ramp_im[k];
            float tr = mr * ar - mi * ai, ti = mr * ai + mi * ar;
            CFloat g = gain_r[r];
            out[r * out_stride + i].re += g.re * tr - g.im * ti;
            out[r * out_stride + i].im += g.re * ti + g.im * tr;
        }
    }
}
