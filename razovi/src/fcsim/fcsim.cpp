// Frequency-domain fading simulator.

#include "fcsim_int.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr double kTwoPi = 6.283185307179586;

// Radians wrapped into [-pi, pi] to 2^32 units per turn (truncated).
uint32_t
phase32(double a)
{
    a -= kTwoPi * round(a / kTwoPi);
    int64_t v = (int64_t)(a * (4294967296.0 / kTwoPi));
    return (uint32_t)v;
}

void
phase_ramp(float *re, float *im, int from, int to, double delay_ns, float scs, float gain)
{
    uint32_t phi = phase32(-kTwoPi * scs * delay_ns * 1e-9);
    for (int k = from; k < to; k++) {
        float c, s;
        fcsim_cos_sin((uint32_t)k * phi, &c, &s);
        re[k] = gain * c;
        im[k] = gain * s;
    }
}

void
free_path(FcsimPath *p)
{
    tvk_free(p->coef);
    tvk_free(p->resp_re);
    tvk_free(p->resp_im);
    tvk_free(p->matrix);
    tvk_free(p->phase_i);
    tvk_free(p->phase_q);
    tvk_free(p->step_i);
    tvk_free(p->step_q);
    tvk_free(p->correlation);
}

void
free_paths(FcsimState *s)
{
    for (int i = 0; i < s->n_paths; i++)
        free_path(&s->paths[i]);
    tvk_free(s->paths);
    s->paths = nullptr;
    s->n_paths = 0;
}

float
uniform(RndState *rng)
{
    return (float)(rnd_next_u32(rng) >> 8) * (1.0f / 16777216.0f);
}

int
weights_differ(const CFloat *w, int n)
{
    for (int i = 0; i < n; i++)
        if (w[i].re != 1.0f || w[i].im != 0.0f)
            return 1;
    return 0;
}

void
compute_block(FcsimState *s, int64_t block)
{
    const int nl = s->n_links;
    for (int sy = 0; sy < s->symbols_per_block; sy++) {
        int64_t e = block * s->symbols_per_block + sy;
        for (int p = 0; p < s->n_paths; p++) {
            FcsimPath *pa = &s->paths[p];
            CFloat *c = pa->coef + (size_t)sy * nl;
            int64_t de = e - pa->last_symbol;
            if (pa->type == CHAN_PATH_CONSTANT) {
                double ph = pa->phase + (double)de * pa->step;
                ph -= kTwoPi * round(ph / kTwoPi);
                pa->phase = (float)ph;
                float cr = cosf(pa->phase), ci = sinf(pa->phase);
                for (int l = 0; l < nl; l++) {
                    CFloat m = pa->matrix[l];
                    c[l] = CFloat{m.re * cr - m.im * ci, m.re * ci + m.im * cr};
                }
            } else {
                CFloat g[FCSIM_N_ANTENNA_MAX * FCSIM_N_ANTENNA_MAX];
                uint32_t d32 = (uint32_t)de;
                for (int l = 0; l < nl; l++) {
                    float si = 0, sq = 0;
                    for (int n = 0; n < 8; n++) {
                        int x = l * 8 + n;
                        pa->phase_i[x] += d32 * pa->step_i[x];
                        pa->phase_q[x] += d32 * pa->step_q[x];
                        float cc, ss;
                        fcsim_cos_sin(pa->phase_i[x], &cc, &ss);
                        si += cc;
                        fcsim_cos_sin(pa->phase_q[x], &cc, &ss);
                        sq += cc;
                    }
                    g[l] = CFloat{pa->scale * si, pa->scale * sq};
                }
                if (pa->identity) {
                    memcpy(c, g, sizeof(CFloat) * nl);
                } else {
                    // The factor's rows follow the channel model's link
                    // order; the drawn values are independent, so row m
                    // combines the first m + 1 of them.
                    for (int r = 0; r < s->n_rx; r++) {
                        for (int t = 0; t < s->n_tx; t++) {
                            int m = chan_corr_link(r, t, s->n_rx);
                            const float *lr = pa->correlation + (size_t)m * nl;
                            float hr = 0, hi = 0;
                            for (int j = 0; j <= m; j++) {
                                hr += lr[j] * g[j].re;
                                hi += lr[j] * g[j].im;
                            }
                            c[r * s->n_tx + t] = CFloat{hr, hi};
                        }
                    }
                }
            }
            pa->last_symbol = e;
        }
    }
}

void
reset_wsets(FcsimState *s, int64_t block)
{
    s->n_wsets = 1;
    s->wset_block = block;
    memset(s->sc_wset, 0, sizeof(uint16_t) * s->n_sc);
}

// Set 0 follows the last call's weights.
void
sync_wset0(FcsimState *s)
{
    FcsimWeights *w = &s->wsets[0];
    for (int t = 0; t < s->n_tx; t++)
        w->tx[t] = s->tx_weights_on ? s->tx_weights[t] : CFloat{1, 0};
    for (int r = 0; r < s->n_rx; r++)
        w->rx[r] = s->rx_weights_on ? s->rx_weights[r] : CFloat{1, 0};
    w->on = s->tx_weights_on || s->rx_weights_on;
}

} // namespace

extern "C" {

void
fcsim_cos_sin(uint32_t phase, float *c, float *sn)
{
    uint32_t q = (phase + (1u << 29)) >> 30;
    float x = (float)(int32_t)(phase << 2) * (float)(M_PI / 4 / 2147483648.0);
    float z = x * x;
    float sx = x + x * z * ((-1.9515296e-4f * z + 8.332161e-3f) * z - 0.16666655f);
    float cx = 1.0f - 0.5f * z + z * z * ((2.4433157e-5f * z - 1.3887316e-3f) * z + 0.041666646f);
    switch (q & 3) {
    case 0:
        *c = cx;
        *sn = sx;
        break;
    case 1:
        *c = -sx;
        *sn = cx;
        break;
    case 2:
        *c = -cx;
        *sn = -sx;
        break;
    default:
        *c = sx;
        *sn = -cx;
        break;
    }
}

FcsimState *
fcsim_init(const FcsimConfig *p)
{
    TVK_ASSERT(p->n_tx <= FCSIM_N_ANTENNA_MAX);
    TVK_ASSERT(p->n_rx <= FCSIM_N_ANTENNA_MAX);
    if (p->n_tx < 1 || p->n_rx < 1 || p->n_sc < 1 || p->n_sc > 65535 || p->symbols_per_block < 1)
        return nullptr;
    FcsimState *s = (FcsimState *)tvk_mallocz(sizeof(FcsimState));
    s->ref_count = 1;
    s->n_sc = p->n_sc;
    s->n_tx = p->n_tx;
    s->n_rx = p->n_rx;
    s->n_links = p->n_tx * p->n_rx;
    s->scs = p->scs;
    s->symbol_duration = p->symbol_duration;
    s->symbols_per_block = p->symbols_per_block;
    s->rng = rnd_init((uint32_t)p->seed);
    if (!s->rng) {
        tvk_free(s);
        return nullptr;
    }
    s->tx_weights = (CFloat *)tvk_mallocz(sizeof(CFloat) * s->n_tx);
    s->rx_weights = (CFloat *)tvk_mallocz(sizeof(CFloat) * s->n_rx);
    s->ramp_re = (float *)tvk_malloc(sizeof(float) * s->n_sc);
    s->ramp_im = (float *)tvk_mallocz(sizeof(float) * s->n_sc);
    for (int k = 0; k < s->n_sc; k++)
        s->ramp_re[k] = 1;
    s->max_wsets = 8;
    s->wsets = (FcsimWeights *)tvk_mallocz(sizeof(FcsimWeights) * s->max_wsets);
    s->sc_wset = (uint16_t *)tvk_mallocz(sizeof(uint16_t) * s->n_sc);
    reset_wsets(s, -1);
    sync_wset0(s);
    return s;
}

int
init_rayleigh_path(FcsimState *s, const ChanPath *paths, int count)
{
    free_paths(s);
    if (count <= 0)
        return 0;
    for (int i = 0; i < count; i++)
        if (paths[i].type != CHAN_PATH_CONSTANT && paths[i].type != CHAN_PATH_RAYLEIGH)
            return -1;
    const int nl = s->n_links;
    s->paths = (FcsimPath *)tvk_mallocz(sizeof(FcsimPath) * count);
    s->n_paths = count;
    for (int i = 0; i < count; i++) {
        const ChanPath *cp = &paths[i];
        FcsimPath *p = &s->paths[i];
        p->type = cp->type;
        p->resp_re = (float *)tvk_malloc(sizeof(float) * s->n_sc);
        p->resp_im = (float *)tvk_malloc(sizeof(float) * s->n_sc);
        phase_ramp(p->resp_re, p->resp_im, 0, s->n_sc, cp->delay, s->scs, cp->gain);
        p->coef = (CFloat *)tvk_mallocz(sizeof(CFloat) * nl * s->symbols_per_block);
        p->last_symbol = 0;
        if (cp->type == CHAN_PATH_CONSTANT) {
            p->matrix = (CFloat *)tvk_malloc(sizeof(CFloat) * nl);
            memcpy(p->matrix, cp->matrix, sizeof(CFloat) * nl);
            p->step = (float)(kTwoPi * (cp->freq_shift * 1e9) * s->symbol_duration);
            p->phase = 0;
            continue;
        }
        p->correlation = (float *)tvk_malloc(sizeof(float) * nl * nl);
        p->identity = 1;
        for (int a = 0; a < nl; a++)
            for (int b = 0; b < nl; b++) {
                float v = cp->correlation[a * nl + b].re;
                p->correlation[a * nl + b] = v;
                if (v != (a == b ? 1.0f : 0.0f))
                    p->identity = 0;
            }
        p->phase_i = (uint32_t *)tvk_malloc(sizeof(uint32_t) * 8 * nl);
        p->phase_q = (uint32_t *)tvk_malloc(sizeof(uint32_t) * 8 * nl);
        p->step_i = (uint32_t *)tvk_malloc(sizeof(uint32_t) * 8 * nl);
        p->step_q = (uint32_t *)tvk_malloc(sizeof(uint32_t) * 8 * nl);
        double w = kTwoPi * ((double)cp->doppler * 1e9) * s->symbol_duration;
        for (int l = 0; l < nl; l++) {
            for (int n = 0; n < 8; n++) {
                int x = l * 8 + n;
                p->phase_i[x] = phase32(kTwoPi * uniform(s->rng) - M_PI);
                p->phase_q[x] = phase32(kTwoPi * uniform(s->rng) - M_PI);
                double al = (kTwoPi * uniform(s->rng) + kTwoPi * n) / 32;
                p->step_i[x] = phase32(w * cos(al));
                p->step_q[x] = phase32(w * sin(al));
            }
        }
        p->scale = sqrtf(0.125f / (float)s->n_tx);
    }
    return 0;
}

void
fcsim_end(FcsimState *s)
{
    if (!s)
        return;
    TVK_ASSERT(s->ref_count >= 1);
    if (--s->ref_count > 0)
        return;
    free_paths(s);
    tvk_free(s->ramp_re);
    tvk_free(s->ramp_im);
    tvk_free(s->tx_weights);
    tvk_free(s->rx_weights);
    tvk_free(s->wsets);
    tvk_free(s->sc_wset);
    rnd_end(s->rng);
    tvk_free(s);
}

void
fcsim_update(FcsimState *s, int64_t block)
{
    compute_block(s, block);
    reset_wsets(s, block);
    sync_wset0(s);
    if (s->delay_on)
        phase_ramp(s->ramp_re, s->ramp_im, 0, s->n_sc, s->delay, s->scs, 1.0f);
}

void
fcsim_inst_update(FcsimData *d, int64_t block, int sc_from1, int sc_to1, int sc_from2, int sc_to2)
{
    FcsimState *s = d->sim;
    memcpy(s->tx_weights, d->tx_weights, sizeof(CFloat) * s->n_tx);
    memcpy(s->rx_weights, d->rx_weights, sizeof(CFloat) * s->n_rx);
    s->tx_weights_on = (uint8_t)weights_differ(s->tx_weights, s->n_tx);
    s->rx_weights_on = (uint8_t)weights_differ(s->rx_weights, s->n_rx);
    s->delay = d->delay;
    if (d->delay != 0)
        s->delay_on = 1;
    compute_block(s, block);
    if (block != s->wset_block)
        reset_wsets(s, block);
    sync_wset0(s);
    // This user's own weights on its subcarriers.
    if (s->n_wsets == s->max_wsets && s->max_wsets < 65535) {
        int nm = s->max_wsets * 2 > 65535 ? 65535 : s->max_wsets * 2;
        s->wsets = (FcsimWeights *)tvk_realloc(s->wsets, sizeof(FcsimWeights) * nm);
        s->max_wsets = nm;
    }
    int idx = s->n_wsets < s->max_wsets ? s->n_wsets++ : s->n_wsets - 1;
    s->wsets[idx] = s->wsets[0];
    int from[2] = {sc_from1, sc_from2}, to[2] = {sc_to1, sc_to2};
    for (int j = 0; j < 2; j++) {
        int a = from[j] < 0 ? 0 : from[j], b = to[j] > s->n_sc ? s->n_sc : to[j];
        for (int k = a; k < b; k++)
            s->sc_wset[k] = (uint16_t)idx;
        if (s->delay_on && a < b)
            phase_ramp(s->ramp_re, s->ramp_im, a, b, s->delay, s->scs, 1.0f);
    }
}

void
fcsim_inst_update_all(FcsimData *d, int64_t block)
{
    fcsim_inst_update(d, block, 0, d->sim->n_sc, 0, 0);
}

void
fcsim_apply(const FcsimState *s, CFloat *out, int out_stride, const CFloat *in, int in_stride,
            int count, CFloat gain, int symbol, int f)
{
    if (s->n_paths == 0 || count <= 0 || f < 0 || f + count > s->n_sc || symbol < 0 ||
        symbol >= s->symbols_per_block)
        return;
    FcsimKernel *k = fcsim_kernel_for(s->n_tx);
    constexpr int CHUNK = 64;
    CFloat tin[FCSIM_N_ANTENNA_MAX * CHUNK];
    CFloat gain_r[FCSIM_N_ANTENNA_MAX];
    int i = 0;
    while (i < count) {
        int w = s->sc_wset[f + i];
        int n = 1;
        while (i + n < count && n < CHUNK && s->sc_wset[f + i + n] == w)
            n++;
        const FcsimWeights *ws = &s->wsets[w];
        if (!ws->on) {
            for (int r = 0; r < s->n_rx; r++)
                gain_r[r] = gain;
            k(s, out + i, out_stride, in + i, in_stride, n, gain_r, symbol, f + i);
        } else {
            for (int r = 0; r < s->n_rx; r++)
                gain_r[r] = CFloat{gain.re * ws->rx[r].re - gain.im * ws->rx[r].im,
                                   gain.re * ws->rx[r].im + gain.im * ws->rx[r].re};
            for (int t = 0; t < s->n_tx; t++) {
                CFloat wt = ws->tx[t];
                for (int j = 0; j < n; j++) {
                    CFloat x = in[t * in_stride + i + j];
                    tin[t * CHUNK + j] =
                            CFloat{x.re * wt.re - x.im * wt.im, x.re * wt.im + x.im * wt.re};
                }
            }
            k(s, out + i, out_stride, tin, CHUNK, n, gain_r, symbol, f + i);
        }
        i += n;
    }
}

void
fcsim_apply_block(const FcsimState *s, CFloat *out, int out_stride, int count, int symbol, int f)
{
    if (count <= 0 || f < 0 || f + count > s->n_sc || symbol < 0 || symbol >= s->symbols_per_block)
        return;
    for (int r = 0; r < s->n_rx; r++) {
        for (int t = 0; t < s->n_tx; t++) {
            int l = r * s->n_tx + t;
            CFloat *o = out + (size_t)l * out_stride;
            for (int i = 0; i < count; i++) {
                int kk = f + i;
                float ar = 0, ai = 0;
                for (int p = 0; p < s->n_paths; p++) {
                    const FcsimPath *pa = &s->paths[p];
                    CFloat c = pa->coef[(size_t)symbol * s->n_links + l];
                    float qr = pa->resp_re[kk], qi = pa->resp_im[kk];
                    ar += qr * c.re - qi * c.im;
                    ai += qr * c.im + qi * c.re;
                }
                float mr = s->ramp_re[kk], mi = s->ramp_im[kk];
                float hr = mr * ar - mi * ai, hi = mr * ai + mi * ar;
                const FcsimWeights *ws = &s->wsets[s->sc_wset[kk]];
                if (ws->on) {
                    CFloat wt = ws->tx[t], wr = ws->rx[r];
                    float wre = wt.re * wr.re - wt.im * wr.im, wim = wt.re * wr.im + wt.im * wr.re;
                    float nr = hr * wre - hi * wim;
                    hi = hr * wim + hi * wre;
                    hr = nr;
                }
                o[i] = CFloat{hr, hi};
            }
        }
    }
}

int
fcsim_get_n_tx(const FcsimState *s)
{
    return s->n_tx;
}

int
fcsim_get_n_rx(const FcsimState *s)
{
    return s->n_rx;
}

} // extern "C"
