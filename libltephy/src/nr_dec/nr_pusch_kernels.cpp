// PUSCH receive front end: vector kernels, compiled once per build (SSE4.1,
// or AVX2 with its VEX encoding), and their scalar definitions.
#include "kernels_ref.h"

#include "libltephy/nr_pusch_rx.h"
#include "simd/f32.h"

void
mmse_1layer_combine_ref(CFloat *x, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                        int count, int n_rx, float noise)
{
    for (int k = 0; k < count; k++) {
        float re = 0, im = 0, p = 0;
        for (int r = 0; r < n_rx; r++) {
            const CFloat hv = h[(size_t)r * h_stride + k], yv = y[(size_t)r * y_stride + k];
            re += hv.re * yv.re + hv.im * yv.im;
            im += hv.re * yv.im - hv.im * yv.re;
            p += hv.re * hv.re + hv.im * hv.im;
        }
        const float d = p + noise;
        x[k] = CFloat{re / d, im / d};
    }
}

using namespace simd::f32;

// Resource elements (complex samples) per vector.
constexpr int RE_PER_V = LANES / 2;

static inline Vf
ld(const CFloat *p)
{
    return vf_loadu(&p->re);
}
static inline void
st(CFloat *p, Vf v)
{
    vf_storeu(&p->re, v);
}

void
mmse_1layer_combine(CFloat *x, const CFloat *y, int y_stride, const CFloat *h, int h_stride,
                    int count, int n_rx, float noise)
{
    const Vf sign = vf_alt_sign(), nv = vf_set1(noise);
    int k = 0;
    for (; k + RE_PER_V <= count; k += RE_PER_V) {
        // conj(h) y = (hr yr + hi yi) + j (hr yi - hi yr), lanes (re, im).
        Vf num = vf_zero(), pw = vf_zero();
        for (int r = 0; r < n_rx; r++) {
            const Vf hv = ld(h + (size_t)r * h_stride + k), yv = ld(y + (size_t)r * y_stride + k);
            const Vf hr = vf_dup_re(hv), hi = vf_dup_im(hv);
            num = vf_add(num, vf_add(vf_mul(hr, yv), vf_mul(hi, vf_mul(vf_swap_ri(yv), sign))));
            pw = vf_add(pw, vf_add(vf_mul(hr, hr), vf_mul(hi, hi)));
        }
        st(x + k, vf_div(num, vf_add(pw, nv)));
    }
    if (k < count)
        mmse_1layer_combine_ref(x + k, y + k, y_stride, h + k, h_stride, count - k, n_rx, noise);
}
