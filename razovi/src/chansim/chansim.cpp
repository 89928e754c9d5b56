// Time-domain channel simulator: paths read from the transmit history rings,
// frequency offsets, high-speed-train Doppler and noise, piece by piece.
#include "razovi/chansim.h"

#include "chansim_int.h"

#include "libcutils/alloc.h"
#include "libcutils/thread.h"
#include "razovi/sigutil.h"
#include "razovi/vec.h"

#include <math.h>
#include <string.h>

namespace
{

constexpr float TWO_PI = 6.28318530717958647692f;

// Brings a phase back into [-pi, pi].
inline float
wrap_phase(float ph)
{
    return ph - TWO_PI * roundf(ph / TWO_PI);
}

void
free_path(ChanSimPath *p)
{
    tvk_free(p->matrix);
    tvk_free(p->scaled_matrix);
    tvk_free(p->correlation);
    fading_gen_free(p->gen);
}

void
free_paths(ChanSim *s)
{
    for (int i = 0; i < s->n_paths; i++)
        free_path(&s->paths[i]);
    tvk_free(s->paths);
    s->paths = nullptr;
    s->n_paths = 0;
}

// Rows 8 KiB apart would all fall on the same cache sets, and the kernels
// touch every row at the same position: one cache line of padding spreads
// them.
constexpr int ROW_STRIDE = CHAN_SIM_PIECE + 8;

CFloat **
new_rows(int n_rows)
{
    CFloat **rows = tvk_new_array<CFloat *>((size_t)n_rows);
    if (!rows)
        return nullptr;
    rows[0] = tvk_new_array<CFloat>((size_t)n_rows * ROW_STRIDE);
    if (!rows[0]) {
        tvk_free(rows);
        return nullptr;
    }
    for (int i = 1; i < n_rows; i++)
        rows[i] = rows[0] + (size_t)i * ROW_STRIDE;
    return rows;
}

void
free_rows(CFloat **rows)
{
    if (rows)
        tvk_free(rows[0]);
    tvk_free(rows);
}

void
scale_matrix(ChanSimPath *p, int n_links)
{
    for (int l = 0; l < n_links; l++)
        p->scaled_matrix[l] = CFloat{p->matrix[l].re * p->gain, p->matrix[l].im * p->gain};
}

int
fill_constant(ChanSim *s, ChanSimPath *p, const ChanPath *src)
{
    p->matrix = tvk_new_array<CFloat>((size_t)s->n_links);
    p->scaled_matrix = tvk_new_array<CFloat>((size_t)s->n_links);
    if (!p->matrix || !p->scaled_matrix)
        return -1;
    memcpy(p->matrix, src->matrix, sizeof(CFloat) * s->n_links);
    scale_matrix(p, s->n_links);
    p->freq = TWO_PI * src->freq_shift;
    p->phase = 0.0f;
    return 0;
}

int
fill_rayleigh(ChanSim *s, ChanSimPath *p, const ChanPath *src)
{
    const int nl = s->n_links;
    p->correlation = tvk_new_array<float>((size_t)nl * nl);
    if (!p->correlation)
        return -1;
    int identity = 1;
    for (int i = 0; i < nl; i++) {
        for (int j = 0; j < nl; j++) {
            CFloat v = src->correlation[(size_t)i * nl + j];
            if (v.im != 0.0f)
                return -1;
            p->correlation[(size_t)i * nl + j] = v.re;
            if (v.re != (i == j ? 1.0f : 0.0f))
                identity = 0;
        }
    }
    p->identity = identity;
    // A generator with a CIC chain correlates its processes at its low
    // source rate; the interpolation is linear, so the links get the same
    // correlated processes for almost no work per sample.
    p->gen = fading_gen_new_mixed(s->rng, p->type, src->doppler, p->gain, nl,
                                  identity ? nullptr : p->correlation);
    if (!p->gen)
        return -1;
    p->mixed = fading_gen_is_mixed(p->gen) ? 1 : 0;
    return 0;
}

// Noise or zeros into out[r][off .. off + n - 1].
void
write_noise(ChanSim *s, CFloat *const out[], int off, int n)
{
    const int idx = dsu_thread_index();
    GaussPool **pool =
            idx >= 0 && idx < CHAN_SIM_MAX_THREADS ? &s->noise_pools[idx] : &s->noise_pools[0];
    for (int r = 0; r < s->n_rx; r++) {
        float *o = &out[r][off].re;
        const ChanSimRx *rx = &s->rx[r];
        if (!rx->noise_on) {
            memset(o, 0, sizeof(CFloat) * n);
            continue;
        }
        if (!*pool && s->seed == 0)
            *pool = gauss_pool_new(0);
        if (*pool) {
            gauss_pool_read_scaled(*pool, o, 2 * n, rx->noise_amplitude);
        } else {
            rnd_fill_gaussian(s->rng, o, 2 * (size_t)n);
            vec_scale(o, 2 * n, o, rx->noise_amplitude);
        }
    }
}

// A Rayleigh path on a chunk of a part: inputs from ring position start,
// outputs from off.
void
rayleigh_chunk(ChanSim *s, ChanSimPath *p, CFloat *const out[], int off, const CFloat *const in[],
               int start, int len, float gain)
{
    fading_gen_read(p->gen, s->coef, len);
    const int n_tx = s->n_tx, n_rx = s->n_rx, nl = s->n_links;
    const bool plain = p->identity || p->mixed;
    // Link (r, t) is driven by row t * n_rx + r of the correlation factor,
    // the link order of the channel models; row k combines the first k + 1
    // independent processes.
    if (n_tx == 2 && n_rx == 2) {
        chan_sim_mac_2x2(out[0] + off, out[1] + off, s->coef, plain ? nullptr : p->correlation,
                         in[0] + start, in[1] + start, len, gain);
        return;
    }
    const CFloat *h[CHAN_SIM_MAX_ANTENNAS], *x[CHAN_SIM_MAX_ANTENNAS];
    for (int t = 0; t < n_tx; t++)
        x[t] = in[t] + start;
    if (plain && n_tx <= 4) {
        // Every receive antenna in one sweep over the inputs.
        const CFloat *links[CHAN_SIM_MAX_ANTENNAS * 4];
        for (int r = 0; r < n_rx; r++)
            for (int t = 0; t < n_tx; t++)
                links[r * n_tx + t] = s->coef[chan_corr_link(r, t, n_rx)];
        chan_sim_mac_rows(out, off, n_rx, links, x, n_tx, len, gain);
        return;
    }
    for (int r = 0; r < n_rx; r++) {
        for (int t = 0; t < n_tx; t++) {
            int k = chan_corr_link(r, t, n_rx);
            if (plain) {
                h[t] = s->coef[k];
            } else {
                chan_sim_combine(s->scratch[t], len, s->coef, p->correlation + (size_t)k * nl,
                                 k + 1);
                h[t] = s->scratch[t];
            }
        }
        chan_sim_mac(out[r] + off, len, h, x, n_tx, gain);
    }
}

// Samples of a Rayleigh part handled at a time: the coefficients of 16 links
// written by the generator then stay in the first-level cache for the
// kernels that read them.
constexpr int RAYLEIGH_CHUNK = 256;

// A Rayleigh path on one contiguous part, chunk by chunk (the generator's
// output does not depend on how its reads are cut).
void
rayleigh_part(ChanSim *s, ChanSimPath *p, CFloat *const out[], int off, const CFloat *const in[],
              int start, int len, float gain)
{
    for (int done = 0; done < len; done += RAYLEIGH_CHUNK) {
        int n = len - done < RAYLEIGH_CHUNK ? len - done : RAYLEIGH_CHUNK;
        rayleigh_chunk(s, p, out, off + done, in, start + done, n, gain);
    }
}

void
constant_part(ChanSim *s, ChanSimPath *p, CFloat *const out[], int off, const CFloat *const in[],
              int start, int len, float gain)
{
    const int n_tx = s->n_tx;
    const CFloat *x[CHAN_SIM_MAX_ANTENNAS];
    for (int t = 0; t < n_tx; t++)
        x[t] = in[t] + start;
    if (p->freq != 0.0f) {
        freq_shift_multi(s->coef, x, len, n_tx, p->freq, p->phase);
        for (int t = 0; t < n_tx; t++)
            x[t] = s->coef[t];
        p->phase = wrap_phase(p->phase + (float)len * p->freq);
    }
    for (int r = 0; r < s->n_rx; r++) {
        for (int t = 0; t < n_tx; t++) {
            CFloat m = p->scaled_matrix[r * n_tx + t];
            CFloat c{m.re * gain, m.im * gain};
            if (c.re != 0.0f || c.im != 0.0f)
                vec_cmadd_scalar(out[r] + off, len, out[r] + off, x[t], c);
        }
    }
}

void
apply_piece(ChanSim *s, CFloat *const out[], int off, const CFloat *const in[], int in_pos,
            int ring_len, float gain, int n, int overwrite)
{
    if (overwrite)
        write_noise(s, out, off, n);
    for (int pi = 0; pi < s->n_paths; pi++) {
        ChanSimPath *p = &s->paths[pi];
        int start = (int)(((int64_t)in_pos - p->delay) % ring_len);
        if (start < 0)
            start += ring_len;
        for (int done = 0; done < n;) {
            int len = n - done < ring_len - start ? n - done : ring_len - start;
            if (p->type == CHAN_PATH_CONSTANT)
                constant_part(s, p, out, off + done, in, start, len, gain);
            else
                rayleigh_part(s, p, out, off + done, in, start, len, gain);
            done += len;
            start = 0;
        }
    }
    if (!overwrite)
        return;
    for (int r = 0; r < s->n_rx; r++) {
        ChanSimRx *rx = &s->rx[r];
        if (rx->freq != 0.0f) {
            freq_shift(out[r] + off, out[r] + off, n, rx->freq, rx->phase);
            rx->phase = wrap_phase(rx->phase + (float)n * rx->freq);
        }
    }
    if (s->hst_on) {
        // TS 36.104 Annex B.3: cos(theta(t)) over the cycle of two half
        // periods Ds / v, sampled once per piece.
        const float T = s->hst_half_period, t = s->hst_time, D = s->hst_dmin;
        float h = t <= T ? 0.5f * T - t : t - 1.5f * T;
        s->hst_time = fmodf(t + (float)n, 2.0f * T);
        float den = sqrtf(D * D + h * h);
        float f = den > 0.0f ? s->hst_max_freq * h / den : 0.0f;
        for (int r = 0; r < s->n_rx; r++)
            s->rx[r].freq = f;
    }
}

} // namespace

ChanSim *
chan_sim_init(const ChanSimConfig *cfg)
{
    if (cfg->n_tx < 1 || cfg->n_rx < 1 || cfg->n_tx > CHAN_SIM_MAX_ANTENNAS ||
        cfg->n_rx > CHAN_SIM_MAX_ANTENNAS)
        return nullptr;
    ChanSim *s = tvk_new<ChanSim>();
    if (!s)
        return nullptr;
    s->ref_amplitude = cfg->ref_amplitude;
    s->n_tx = cfg->n_tx;
    s->n_rx = cfg->n_rx;
    s->n_links = cfg->n_tx * cfg->n_rx;
    s->seed = cfg->seed;
    s->rx = tvk_new_array<ChanSimRx>((size_t)s->n_rx);
    s->rng = rnd_init((uint32_t)cfg->seed);
    s->coef = new_rows(s->n_links);
    s->scratch = new_rows(s->n_tx);
    s->paths = tvk_new_array<ChanSimPath>(1);
    if (!s->rx || !s->rng || !s->coef || !s->scratch || !s->paths)
        goto fail;
    {
        ChanSimPath *p = &s->paths[0];
        s->n_paths = 1;
        p->owner = s;
        p->type = CHAN_PATH_CONSTANT;
        p->gain = 1.0f;
        p->matrix = tvk_new_array<CFloat>((size_t)s->n_links);
        p->scaled_matrix = tvk_new_array<CFloat>((size_t)s->n_links);
        if (!p->matrix || !p->scaled_matrix)
            goto fail;
        for (int i = 0; i < s->n_rx && i < s->n_tx; i++)
            p->matrix[i * s->n_tx + i] = CFloat{1.0f, 0.0f};
        scale_matrix(p, s->n_links);
    }
    return s;
fail:
    chan_sim_end(s);
    return nullptr;
}

void
chan_sim_end(ChanSim *s)
{
    if (!s)
        return;
    free_paths(s);
    for (GaussPool *&pool : s->noise_pools)
        gauss_pool_free(pool);
    free_rows(s->scratch);
    free_rows(s->coef);
    rnd_end(s->rng);
    tvk_free(s->rx);
    tvk_free(s);
}

int
chan_sim_set_paths(ChanSim *s, const ChanPath *paths, int count)
{
    if (count < 0 || count > CHAN_SIM_MAX_PATHS || (count > 0 && !paths))
        return -1;
    for (int i = 0; i < count; i++) {
        const ChanPath *p = &paths[i];
        if (p->delay < 0 || p->type < CHAN_PATH_CONSTANT || p->type > CHAN_PATH_RAYLEIGH_GAUSS)
            return -1;
        if (p->type == CHAN_PATH_CONSTANT ? !p->matrix : !p->correlation)
            return -1;
    }
    free_paths(s);
    if (count == 0)
        return 0;
    s->paths = tvk_new_array<ChanSimPath>((size_t)count);
    if (!s->paths)
        return -1;
    for (int i = 0; i < count; i++) {
        ChanSimPath *p = &s->paths[i];
        s->n_paths = i + 1;
        p->owner = s;
        p->type = paths[i].type;
        p->delay = paths[i].delay;
        p->gain = paths[i].gain;
        int rc = p->type == CHAN_PATH_CONSTANT ? fill_constant(s, p, &paths[i])
                                               : fill_rayleigh(s, p, &paths[i]);
        if (rc < 0) {
            free_paths(s);
            return -1;
        }
    }
    return 0;
}

int
chan_sim_update_paths(ChanSim *s, const ChanPath *paths, int count)
{
    if (count != s->n_paths)
        return -1;
    for (int i = 0; i < count; i++)
        if (paths[i].delay < 0)
            return -1;
    for (int i = 0; i < count; i++) {
        ChanSimPath *p = &s->paths[i];
        p->delay = paths[i].delay;
        if (p->type == CHAN_PATH_CONSTANT) {
            p->gain = paths[i].gain;
            scale_matrix(p, s->n_links);
        }
    }
    return 0;
}

void
chan_sim_set_noise(ChanSim *s, int r, int on, float level_db)
{
    if (r < 0 || r >= s->n_rx)
        return;
    ChanSimRx *rx = &s->rx[r];
    float a = 0.0f;
    if (on)
        a = (float)(sqrt(0.5 * pow(10.0, level_db / 10.0)) * s->ref_amplitude);
    if (a > 1e-10f) {
        rx->noise_on = 1;
        rx->noise_amplitude = a;
    } else {
        rx->noise_on = 0;
        rx->noise_amplitude = 0.0f;
    }
}

void
chan_sim_set_doppler(ChanSim *s, int r, float freq)
{
    if (r >= 0 && r < s->n_rx)
        s->rx[r].freq = TWO_PI * freq;
}

float
chan_sim_get_doppler(const ChanSim *s, int r)
{
    return r >= 0 && r < s->n_rx ? s->rx[r].freq / TWO_PI : 0.0f;
}

int
chan_sim_set_hst(ChanSim *s, int on, float half_period, float dmin, float max_doppler)
{
    if (on && !(half_period > 0.0f && isfinite(half_period)))
        return -1;
    s->hst_on = on ? 1 : 0;
    if (on) {
        s->hst_half_period = half_period;
        s->hst_dmin = dmin;
        s->hst_max_freq = TWO_PI * max_doppler;
    }
    return 0;
}

int
chan_sim_get_max_delay(const ChanSim *s)
{
    int d = 0;
    for (int i = 0; i < s->n_paths; i++)
        if (s->paths[i].delay > d)
            d = s->paths[i].delay;
    return d;
}

bool
chan_sim_is_passthrough(const ChanSim *s)
{
    if (s->hst_on)
        return false;
    for (int i = 0; i < s->n_paths; i++) {
        const ChanSimPath *p = &s->paths[i];
        if (p->type != CHAN_PATH_CONSTANT || p->delay != 0 || p->freq != 0.0f)
            return false;
    }
    for (int r = 0; r < s->n_rx; r++)
        if (s->rx[r].freq != 0.0f)
            return false;
    return true;
}

void
chan_sim_apply(ChanSim *s, CFloat *const out[], int out_offset, const CFloat *const in[],
               int in_pos, int ring_len, float gain, int count, int overwrite)
{
    if (count <= 0 || ring_len <= 0)
        return;
    in_pos %= ring_len;
    if (in_pos < 0)
        in_pos += ring_len;
    while (count > 0) {
        int n = count < CHAN_SIM_PIECE ? count : CHAN_SIM_PIECE;
        apply_piece(s, out, out_offset, in, in_pos, ring_len, gain, n, overwrite);
        out_offset += n;
        in_pos = (int)(((int64_t)in_pos + n) % ring_len);
        count -= n;
    }
}
