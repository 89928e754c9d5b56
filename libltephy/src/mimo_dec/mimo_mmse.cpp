// Joint linear MMSE detection of 3 to 8 layers, V resource elements (or V
// pairs of them) per step, one routine per layer count and form.
#include "mimo_dec/mimo_simd.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"

using namespace mimo_simd;

namespace
{

/// Constants of one call: inv_e = 1/e, sigma2 = noise / e^2, c' = c / (2 sigma2).
struct MmseConst {
    Vf inv_e, sigma2, cw;
};

inline MmseConst
mmse_const(float weight_scale, float noise, float h_scale)
{
    const float inv_e = 1.0f / h_scale;
    const float sigma2 = inv_e * inv_e * noise;
    const float cw = weight_scale / (sigma2 + sigma2);
    return MmseConst{vf_set1(inv_e), vf_set1(sigma2), vf_set1(cw)};
}

/// The n_rx x L channel of @p n REs (or pairs) from entry @p i of each row.
template <int L>
inline __attribute__((always_inline)) void
load_channel(CVec *h, int n_rx, const CFloat *H, int h_stride, int i, int n)
{
    for (int r = 0; r < n_rx; r++)
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            cv_store(h[r * L + l], cv_loadi(H + (size_t)(r * L + l) * h_stride + i, n));
}

/// G = H^H H + sigma2 I, both triangles. Antenna by antenna, so that each
/// channel value is loaded once; every sum still runs over r in increasing
/// order from sigma2 (diagonal) or 0.
template <int L>
inline __attribute__((always_inline)) void
gram(CVec *g, const CVec *h, int n_rx, Vf sigma2)
{
    constexpr int NU = L * (L - 1) / 2;
    Vf d[L];
    Cv u[NU];
#pragma GCC unroll 8
    for (int l = 0; l < L; l++)
        d[l] = sigma2;
#pragma GCC unroll 32
    for (int k = 0; k < NU; k++)
        u[k] = cv_zero();
    for (int r = 0; r < n_rx; r++) {
        Cv hr[L];
#pragma GCC unroll 8
        for (int l = 0; l < L; l++) {
            hr[l] = cv_load(h[r * L + l]);
            d[l] = vf_add(d[l], cv_abs2(hr[l]));
        }
        int k = 0;
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
#pragma GCC unroll 8
            for (int m = l + 1; m < L; m++, k++)
                u[k] = cv_add(u[k], cv_mulc(hr[l], hr[m]));
    }
    int k = 0;
#pragma GCC unroll 8
    for (int l = 0; l < L; l++) {
        cv_store(g[l * L + l], Cv{d[l], vf_zero()});
#pragma GCC unroll 8
        for (int m = l + 1; m < L; m++, k++) {
            cv_store(g[l * L + m], u[k]);
            cv_store(g[m * L + l], cv_conj(u[k]));
        }
    }
}

template <int L>
inline __attribute__((always_inline)) void
inverse(CVec *out, const CVec *in)
{
    if constexpr (L == 3)
        mimo_hermitian_inverse_3(out, in);
    else if constexpr (L == 4)
        mimo_hermitian_inverse_4(out, in);
    else if constexpr (L == 5)
        mimo_hermitian_inverse_5(out, in);
    else if constexpr (L == 6)
        mimo_hermitian_inverse_6(out, in);
    else if constexpr (L == 7)
        mimo_hermitian_inverse_7(out, in);
    else
        mimo_hermitian_inverse_8(out, in);
}

/// x = inv_e G^-1 H^H y for one set of V received vectors.
template <int L>
inline __attribute__((always_inline)) void
filter(Cv *x, const CVec *gi, const CVec *h, const Cv *y, int n_rx, Vf inv_e)
{
    Cv z[L];
#pragma GCC unroll 8
    for (int l = 0; l < L; l++)
        z[l] = cv_zero();
    for (int r = 0; r < n_rx; r++) {
        const Cv yr = y[r];
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            z[l] = cv_add(z[l], cv_mulc(cv_load(h[r * L + l]), yr));
    }
#pragma GCC unroll 8
    for (int l = 0; l < L; l++) {
        Cv acc = cv_scale(z[l], vf_load(gi[l * L + l].re));
#pragma GCC unroll 8
        for (int m = 0; m < L; m++) {
            if (m != l)
                acc = cv_add(acc, cv_mul(cv_load(gi[l * L + m]), z[m]));
        }
        x[l] = cv_scale(acc, inv_e);
    }
}

template <int L>
void
mmse_re(CFloat *x, float *w, int out_stride, int n_rx, const CFloat *H, int h_stride,
        float weight_scale, float noise, float h_scale, const CFloat *y, int y_stride, int count)
{
    const MmseConst k = mmse_const(weight_scale, noise, h_scale);
    CVec h[MAX_ANT * L], g[L * L], gi[L * L];
    for (int i = 0; i < count; i += V) {
        const int n = count - i < V ? count - i : V;
        load_channel<L>(h, n_rx, H, h_stride, i, n);
        gram<L>(g, h, n_rx, k.sigma2);
        inverse<L>(gi, g);
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            vf_storeu_n(w + (size_t)l * out_stride + i, vf_div(k.cw, vf_load(gi[l * L + l].re)), n);
        Cv yv[MAX_ANT];
        for (int r = 0; r < n_rx; r++)
            yv[r] = cv_loadi(y + (size_t)r * y_stride + i, n);
        Cv xv[L];
        filter<L>(xv, gi, h, yv, n_rx, k.inv_e);
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            cv_storei(x + (size_t)l * out_stride + i, xv[l], n);
    }
}

template <int L>
void
mmse_pair(CFloat *x, float *w, int out_stride, int n_rx, const CFloat *H, int h_stride,
          float weight_scale, float noise, float h_scale, const CFloat *y, int y_stride, int count)
{
    const MmseConst k = mmse_const(weight_scale, noise, h_scale);
    void *g_raw = dsu_stack_malloc(cvec_stack_bytes(L * L));
    void *gi_raw = dsu_stack_malloc(cvec_stack_bytes(L * L));
    void *h_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_rx * L));
    CVec *g = cvec_align(g_raw), *gi = cvec_align(gi_raw), *h = cvec_align(h_raw);
    for (int i = 0; i < count; i += V) {
        const int n = count - i < V ? count - i : V;
        load_channel<L>(h, n_rx, H, h_stride, i, n);
        gram<L>(g, h, n_rx, k.sigma2);
        inverse<L>(gi, g);
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            vf_storeu_n_twice(w + (size_t)l * out_stride + 2 * i,
                              vf_div(k.cw, vf_load(gi[l * L + l].re)), n);
        Cv ye[MAX_ANT], yo[MAX_ANT];
        for (int r = 0; r < n_rx; r++)
            cv_loadi_pairs(y + (size_t)r * y_stride + 2 * i, n, ye[r], yo[r]);
        Cv xe[L], xo[L];
        filter<L>(xe, gi, h, ye, n_rx, k.inv_e);
        filter<L>(xo, gi, h, yo, n_rx, k.inv_e);
#pragma GCC unroll 8
        for (int l = 0; l < L; l++)
            cv_storei_pairs(x + (size_t)l * out_stride + 2 * i, xe[l], xo[l], n);
    }
    dsu_stack_free(h_raw);
    dsu_stack_free(gi_raw);
    dsu_stack_free(g_raw);
}

typedef void MmseFn(CFloat *x, float *w, int out_stride, int n_rx, const CFloat *H, int h_stride,
                    float weight_scale, float noise, float h_scale, const CFloat *y, int y_stride,
                    int count);

const MmseFn *const mmse_re_fns[6] = {mmse_re<3>, mmse_re<4>, mmse_re<5>,
                                      mmse_re<6>, mmse_re<7>, mmse_re<8>};
const MmseFn *const mmse_pair_fns[6] = {mmse_pair<3>, mmse_pair<4>, mmse_pair<5>,
                                        mmse_pair<6>, mmse_pair<7>, mmse_pair<8>};

} // namespace

void
mimo_mmse_equalize(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                   int h_stride, float weight_scale, float noise, float h_scale, const CFloat *y,
                   int y_stride, int count)
{
    TVK_ASSERT(L >= 3 && L <= 8);
    // The channel and received values of one step live in fixed scratch.
    TVK_ASSERT(n_rx >= 1 && n_rx <= MAX_ANT);
    mmse_re_fns[L - 3](x, w, out_stride, n_rx, H, h_stride, weight_scale, noise, h_scale, y,
                       y_stride, count);
}

void
mimo_mmse_equalize_pair(CFloat *x, float *w, int out_stride, int L, int n_rx, const CFloat *H,
                        int h_stride, float weight_scale, float noise, float h_scale,
                        const CFloat *y, int y_stride, int count)
{
    TVK_ASSERT(L >= 3 && L <= 8);
    TVK_ASSERT(n_rx >= 1 && n_rx <= MAX_ANT);
    mmse_pair_fns[L - 3](x, w, out_stride, n_rx, H, h_stride, weight_scale, noise, h_scale, y,
                         y_stride, count);
}
