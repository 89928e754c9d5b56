// Apply kernels of the frequency-domain simulator: four subcarriers at a
// time, with the transmit-antenna loop unrolled for 1, 2 and 4 antennas.
// Per subcarrier the operations are those of the scalar reference, in the
// same order.

#include "fcsim_int.h"

namespace
{

template <int NT>
void
apply_n(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
        int count, const CFloat *gain_r, int symbol, int f)
{
    const int n_tx = NT > 0 ? NT : s->n_tx;
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const int k = f + i;
        for (int r = 0; r < s->n_rx; r++) {
            float ar[4] = {0, 0, 0, 0}, ai[4] = {0, 0, 0, 0};
            for (int p = 0; p < s->n_paths; p++) {
                const FcsimPath *pa = &s->paths[p];
                const CFloat *c = pa->coef + (size_t)symbol * s->n_links + r * n_tx;
                float sr[4] = {0, 0, 0, 0}, si[4] = {0, 0, 0, 0};
                for (int t = 0; t < n_tx; t++) {
                    const CFloat *x = in + t * in_stride + i;
                    const float cr = c[t].re, ci = c[t].im;
                    for (int j = 0; j < 4; j++) {
                        sr[j] += cr * x[j].re - ci * x[j].im;
                        si[j] += cr * x[j].im + ci * x[j].re;
                    }
                }
                for (int j = 0; j < 4; j++) {
                    float qr = pa->resp_re[k + j], qi = pa->resp_im[k + j];
                    ar[j] += qr * sr[j] - qi * si[j];
                    ai[j] += qr * si[j] + qi * sr[j];
                }
            }
            const CFloat g = gain_r[r];
            CFloat *o = out + r * out_stride + i;
            for (int j = 0; j < 4; j++) {
                float mr = s->ramp_re[k + j], mi = s->ramp_im[k + j];
                float tr = mr * ar[j] - mi * ai[j], ti = mr * ai[j] + mi * ar[j];
                o[j].re += g.re * tr - g.im * ti;
                o[j].im += g.re * ti + g.im * tr;
            }
        }
    }
    if (i < count)
        fcsim_apply_ref(s, out + i, out_stride, in + i, in_stride, count - i, gain_r, symbol,
                        f + i);
}

} // namespace

void
fcsim_apply_k1(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
               int count, const CFloat *gain_r, int symbol, int f)
{
    apply_n<1>(s, out, out_stride, in, in_stride, count, gain_r, symbol, f);
}

void
fcsim_apply_k2(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
               int count, const CFloat *gain_r, int symbol, int f)
{
    apply_n<2>(s, out, out_stride, in, in_stride, count, gain_r, symbol, f);
}

void
fcsim_apply_k4(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
               int count, const CFloat *gain_r, int symbol, int f)
{
    apply_n<4>(s, out, out_stride, in, in_stride, count, gain_r, symbol, f);
}

void
fcsim_apply_kn(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
               int count, const CFloat *gain_r, int symbol, int f)
{
    apply_n<0>(s, out, out_stride, in, in_stride, count, gain_r, symbol, f);
}

FcsimKernel *
fcsim_kernel_for(int n_tx)
{
    return n_tx == 1   ? fcsim_apply_k1
           : n_tx == 2 ? fcsim_apply_k2
           : n_tx == 4 ? fcsim_apply_k4
                       : fcsim_apply_kn;
}
