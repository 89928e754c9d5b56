// Link-quality metrics of MIMO channels: post-MMSE SINR per layer and RE,
// single-layer combining SINR, exponential effective SINR mapping and the
// received power through a precoder.
#include "mimo_dec/mimo_simd.h"

#include "libcutils/assert.h"
#include "libcutils/stack.h"

#include <math.h>

using namespace mimo_simd;

void
mimo_compute_sinr_1tx(float *sinr, const CFloat *H, int stride, int n_rx, int count, float noise)
{
    // The guard keeps a noiseless estimate finite.
    const Vf den = vf_set1(noise + 1e-8f);
    for (int i = 0; i < count; i += V) {
        const int n = count - i < V ? count - i : V;
        Vf acc = vf_zero();
        for (int r = 0; r < n_rx; r++)
            acc = vf_add(acc, cv_abs2(cv_loadi(H + (size_t)r * stride + i, n)));
        vf_storeu_n(sinr + i, vf_div(acc, den), n);
    }
}

void
mimo_compute_sinr(float *sinr, const CFloat *H, int stride, int n_rx, int n_tx, int count,
                  float noise)
{
    if (n_tx == 1) {
        mimo_compute_sinr_1tx(sinr, H, stride, n_rx, count, noise);
        return;
    }
    TVK_ASSERT(n_tx <= MAX_ANT && n_rx <= MAX_ANT);
    void *h_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_rx * n_tx));
    void *g_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_tx * n_tx));
    void *gi_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_tx * n_tx));
    void *w_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_tx * n_rx));
    void *t_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_tx * n_tx));
    CVec *h = cvec_align(h_raw), *g = cvec_align(g_raw), *gi = cvec_align(gi_raw);
    CVec *wm = cvec_align(w_raw), *tm = cvec_align(t_raw);
    const Vf nv = vf_set1(noise);

    for (int i = 0; i < count; i += V) {
        const int n = count - i < V ? count - i : V;
        for (int r = 0; r < n_rx; r++)
            for (int t = 0; t < n_tx; t++)
                cv_store(h[r * n_tx + t], cv_loadi(H + (size_t)(r * n_tx + t) * stride + i, n));
        // G = H^H H + noise I
        for (int t = 0; t < n_tx; t++) {
            Vf d = nv;
            for (int r = 0; r < n_rx; r++)
                d = vf_add(d, cv_abs2(cv_load(h[r * n_tx + t])));
            cv_store(g[t * n_tx + t], Cv{d, vf_zero()});
            for (int u = t + 1; u < n_tx; u++) {
                Cv acc = cv_zero();
                for (int r = 0; r < n_rx; r++)
                    acc = cv_add(acc, cv_mulc(cv_load(h[r * n_tx + t]), cv_load(h[r * n_tx + u])));
                cv_store(g[t * n_tx + u], acc);
                cv_store(g[u * n_tx + t], cv_conj(acc));
            }
        }
        mimo_hermitian_inverse(gi, g, n_tx);
        // W = G^-1 H^H
        for (int k = 0; k < n_tx; k++) {
            for (int r = 0; r < n_rx; r++) {
                Cv acc = cv_zero();
                for (int t = 0; t < n_tx; t++)
                    acc = cv_add(acc, cv_mulc(cv_load(h[r * n_tx + t]), cv_load(gi[k * n_tx + t])));
                cv_store(wm[k * n_rx + r], acc);
            }
        }
        // T = W H
        for (int k = 0; k < n_tx; k++) {
            for (int j = 0; j < n_tx; j++) {
                Cv acc = cv_zero();
                for (int r = 0; r < n_rx; r++)
                    acc = cv_add(acc, cv_mul(cv_load(wm[k * n_rx + r]), cv_load(h[r * n_tx + j])));
                cv_store(tm[k * n_tx + j], acc);
            }
        }
        for (int k = 0; k < n_tx; k++) {
            Vf wp = vf_zero();
            for (int r = 0; r < n_rx; r++)
                wp = vf_add(wp, cv_abs2(cv_load(wm[k * n_rx + r])));
            Vf den = vf_mul(nv, wp);
            for (int j = 0; j < n_tx; j++) {
                if (j != k)
                    den = vf_add(den, cv_abs2(cv_load(tm[k * n_tx + j])));
            }
            const Vf s = vf_div(cv_abs2(cv_load(tm[k * n_tx + k])), den);
            vf_storeu_n(sinr + (size_t)k * stride + i, s, n);
        }
    }
    dsu_stack_free(t_raw);
    dsu_stack_free(w_raw);
    dsu_stack_free(gi_raw);
    dsu_stack_free(g_raw);
    dsu_stack_free(h_raw);
}

namespace
{

/// p 2^n ~ exp(s a): range reduction to a power of two and a quadratic on
/// the fraction, the power added to the exponent field of p.
inline Vf
eesm_term(Vf s, Vf a)
{
    Vf t = vf_min(vf_max(vf_mul(s, a), vf_set1(-88.0f)), vf_set1(87.0f));
    t = vf_mul(t, vf_set1(1.442695f));
    const Vf nf = vf_round(t);
    const Vf f = vf_sub(t, nf);
    const Vf p = vf_add(vf_mul(vf_add(vf_mul(vf_set1(0.23842894f), f), vf_set1(0.703448f)), f),
                        vf_set1(1.0004431f));
    return vf_add_exponent(p, nf);
}

} // namespace

float
mimo_compute_eesm(const float *sinr, int stride, int n_layers, int count, float beta)
{
    const Vf a = vf_set1(-1.0f / beta);
    Vf acc = vf_zero();
    for (int l = 0; l < n_layers; l++) {
        const float *row = sinr + (size_t)l * stride;
        int i = 0;
        for (; i + V <= count; i += V)
            acc = vf_add(acc, eesm_term(vf_loadu(row + i), a));
        if (i < count) {
            const int n = count - i;
            acc = vf_add(acc, vf_and(eesm_term(vf_loadu_n(row + i, n), a), vf_lane_mask(n)));
        }
    }
    const float mean = vf_hsum(acc) / (float)(n_layers * count);
    return (float)(-(double)beta * log((double)mean));
}

float
mimo_compute_precoded_power(const CFloat *H, int stride, int n_rx, int n_ports, int count,
                            const CFloat *W, int n_layers)
{
    void *e_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_rx * n_layers));
    void *h_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_rx * n_ports));
    void *w_raw = dsu_stack_malloc(cvec_stack_bytes((size_t)n_ports * n_layers));
    CVec *he = cvec_align(e_raw), *h = cvec_align(h_raw), *wb = cvec_align(w_raw);
    for (int k = 0; k < n_ports * n_layers; k++)
        cv_store(wb[k], Cv{vf_set1(W[k].re), vf_set1(W[k].im)});

    Vf acc = vf_zero();
    for (int i = 0; i < count; i += V) {
        const int n = count - i < V ? count - i : V;
        for (int r = 0; r < n_rx; r++)
            for (int p = 0; p < n_ports; p++)
                cv_store(h[r * n_ports + p],
                         cv_loadi(H + (size_t)(r * n_ports + p) * stride + i, n));
        for (int r = 0; r < n_rx; r++) {
            for (int l = 0; l < n_layers; l++) {
                Cv e = cv_zero();
                for (int p = 0; p < n_ports; p++)
                    e = cv_add(e,
                               cv_mul(cv_load(h[r * n_ports + p]), cv_load(wb[p * n_layers + l])));
                cv_store(he[r * n_layers + l], e);
                acc = vf_add(acc, cv_abs2(e));
            }
        }
    }
    dsu_stack_free(w_raw);
    dsu_stack_free(h_raw);
    dsu_stack_free(e_raw);
    return vf_hsum(acc);
}
