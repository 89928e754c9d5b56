// PUSCH receive front end: vector kernels, compiled once per build (SSE4.1,
// or AVX2 with its VEX encoding), and their scalar definitions.
#include "kernels_ref.h"

#include "libltephy/nr_pusch_rx.h"
#include "simd/f32.h"

#include <math.h>

// Scalar definition, also used for the tail of the vector version. Each output is sum(conj(h) y) /
// (sum |h|^2 + noise) over the antennas, whose rows lie y_stride and h_stride samples apart. With
// one antenna, h = 2, y = 6 and noise = 1 it gives 12 / 5 = 2.4, where noise = 0 would give 3:
// noise pulls the result towards zero. The denominator must be above zero, as 0 / 0 yields NaN.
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

// Loads RE_PER_V consecutive samples as interleaved (re, im) lanes, the layout that the dup and
// swap steps of the combiner rely on.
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

// Must keep to the same formula as mmse_1layer_combine_ref, because one call mixes both: with
// RE_PER_V = 4 and count = 14, samples 0 to 11 are done here and 12 and 13 by the scalar code.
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
            // Swapping y gives (yi, yr) and the sign turns it into (yi, -yr), so the hi product
            // adds hi yi to the real lane and subtracts hi yr from the imaginary one.
            num = vf_add(num, vf_add(vf_mul(hr, yv), vf_mul(hi, vf_mul(vf_swap_ri(yv), sign))));
            // hr and hi are duplicated over both lanes of a sample, so pw holds the same power
            // twice and one division scales re and im alike.
            pw = vf_add(pw, vf_add(vf_mul(hr, hr), vf_mul(hi, hi)));
        }
        st(x + k, vf_div(num, vf_add(pw, nv)));
    }
    // Only the start pointers advance by k; the strides still separate whole antenna rows.
    if (k < count)
        mmse_1layer_combine_ref(x + k, y + k, y_stride, h + k, h_stride, count - k, n_rx, noise);
}

// ---------------------------------------------------------------------------
// Interference rejection: four RBs per call, one per lane
// ---------------------------------------------------------------------------

void
cholesky_4lane(NrC4 *l, const NrC4 *a, int n)
{
    // Clearing first leaves the upper triangle and the diagonal's imaginary parts at zero. It also
    // means l must not overlap a.
    for (int i = 0; i < n * n; i++)
        l[i] = NrC4{};
    // Goes column by column, since column j needs columns 0 to j - 1 complete. Only the lower
    // triangle of a is read, and only the real part of its diagonal. For a = [4, .; 2, 5]: l00 =
    // 2, l10 = 2 / 2 = 1, l11 = sqrt(5 - 1) = 2.
    for (int j = 0; j < n; j++) {
        float inv[4];
        NrC4 &ljj = l[j * n + j];
        for (int v = 0; v < 4; v++) {
            float d = a[j * n + j].re[v];
            for (int k = 0; k < j; k++) {
                const NrC4 &x = l[j * n + k];
                d -= x.re[v] * x.re[v] + x.im[v] * x.im[v];
            }
            // A pivot that rounding or a singular matrix leaves at or below 1e-30 becomes 1e-15,
            // its square root at the limit, so that sqrtf gets no negative input and the
            // reciprocal stays finite.
            d = d > 1e-30f ? sqrtf(d) : 1e-15f;
            ljj.re[v] = d;
            inv[v] = 1.0f / d;
        }
        for (int i = j + 1; i < n; i++) {
            NrC4 &lij = l[i * n + j];
            for (int v = 0; v < 4; v++) {
                float sr = a[i * n + j].re[v], si = a[i * n + j].im[v];
                for (int k = 0; k < j; k++) {
                    // l_ik conj(l_jk)
                    const NrC4 &x = l[i * n + k], &y = l[j * n + k];
                    sr -= x.re[v] * y.re[v] + x.im[v] * y.im[v];
                    si -= x.im[v] * y.re[v] - x.re[v] * y.im[v];
                }
                lij.re[v] = sr * inv[v];
                lij.im[v] = si * inv[v];
            }
        }
    }
}

// Inverts a lower triangular matrix by forward substitution. The diagonal of l is taken as real
// and must be non-zero, which the pivot floor in cholesky_4lane ensures. For l = [2, 0; 1, 2] the
// result is [0.5, 0; -0.25, 0.5]. out must not overlap l.
void
tri_inverse_4lane(NrC4 *out, const NrC4 *l, int n)
{
    for (int i = 0; i < n * n; i++)
        out[i] = NrC4{};
    // Rows go in ascending order because row i reads rows j to i - 1 of out.
    for (int i = 0; i < n; i++) {
        float inv[4];
        for (int v = 0; v < 4; v++) {
            inv[v] = 1.0f / l[i * n + i].re[v];
            out[i * n + i].re[v] = inv[v];
        }
        // out_ij = -(sum over j <= k < i of l_ik out_kj) / l_ii
        for (int j = 0; j < i; j++)
            for (int v = 0; v < 4; v++) {
                float sr = 0, si = 0;
                // Starts at j because out_kj is zero above the diagonal.
                for (int k = j; k < i; k++) {
                    const NrC4 &x = l[i * n + k], &y = out[k * n + j];
                    sr += x.re[v] * y.re[v] - x.im[v] * y.im[v];
                    si += x.re[v] * y.im[v] + x.im[v] * y.re[v];
                }
                out[i * n + j].re[v] = -sr * inv[v];
                out[i * n + j].im[v] = -si * inv[v];
            }
    }
}

// Multiplies the antenna vector of each RE by its RB's lower triangular matrix, stored row by row
// in w. If w is the inverse Cholesky factor of the noise covariance, the output noise is
// uncorrelated with unit power. out must not overlap in: row i is written before later rows read
// input i.
void
whiten_nrx(CFloat *out, int out_stride, const CFloat *in, int in_stride, const CFloat *w, int n_rb,
           int n_ant)
{
    for (int b = 0; b < n_rb; b++) {
        const CFloat *W = w + (size_t)b * n_ant * n_ant;
        for (int i = 0; i < n_ant; i++) {
            CFloat *o = out + (size_t)i * out_stride + 12 * b;
            const float d = W[i * n_ant + i].re;
            const CFloat *x = in + (size_t)i * in_stride + 12 * b;
            // The diagonal term assigns rather than adds, so out needs no clearing; the loop over
            // j then accumulates onto it.
            for (int k = 0; k < 12; k++)
                o[k] = CFloat{d * x[k].re, d * x[k].im};
            for (int j = 0; j < i; j++) {
                const CFloat c = W[i * n_ant + j];
                const CFloat *y = in + (size_t)j * in_stride + 12 * b;
                for (int k = 0; k < 12; k++) {
                    o[k].re += c.re * y[k].re - c.im * y[k].im;
                    o[k].im += c.re * y[k].im + c.im * y[k].re;
                }
            }
        }
    }
}

// Unrolled form of whiten_nrx for n_ant = 4, with the same matrix layout and result up to
// rounding.
void
whiten_4rx(CFloat *out, int out_stride, const CFloat *in, int in_stride, const CFloat *w, int n_rb)
{
    for (int b = 0; b < n_rb; b++) {
        const CFloat *W = w + (size_t)b * 16;
        const CFloat *y0 = in + 12 * b, *y1 = y0 + in_stride, *y2 = y1 + in_stride,
                     *y3 = y2 + in_stride;
        CFloat *o0 = out + 12 * b, *o1 = o0 + out_stride, *o2 = o1 + out_stride,
               *o3 = o2 + out_stride;
        // Element (i, j) sits at 4 i + j, so the diagonal is 0, 5, 10, 15 and W[9] is row 2,
        // column 1. The entries above the diagonal are not read.
        const float d0 = W[0].re, d1 = W[5].re, d2 = W[10].re, d3 = W[15].re;
        const CFloat w10 = W[4], w20 = W[8], w21 = W[9], w30 = W[12], w31 = W[13], w32 = W[14];
        for (int k = 0; k < 12; k++) {
            const CFloat a = y0[k], c = y1[k], e = y2[k], f = y3[k];
            o0[k] = CFloat{d0 * a.re, d0 * a.im};
            o1[k] = CFloat{w10.re * a.re - w10.im * a.im + d1 * c.re,
                           w10.re * a.im + w10.im * a.re + d1 * c.im};
            o2[k] = CFloat{w20.re * a.re - w20.im * a.im + w21.re * c.re - w21.im * c.im + d2 * e.re,
                           w20.re * a.im + w20.im * a.re + w21.re * c.im + w21.im * c.re + d2 * e.im};
            o3[k] = CFloat{w30.re * a.re - w30.im * a.im + w31.re * c.re - w31.im * c.im +
                                   w32.re * e.re - w32.im * e.im + d3 * f.re,
                           w30.re * a.im + w30.im * a.re + w31.re * c.im + w31.im * c.re +
                                   w32.re * e.im + w32.im * e.re + d3 * f.im};
        }
    }
}
