// NPRACH detection of the NB-IoT uplink demodulator (TS 36.211 10.1.6,
// preamble formats 0 and 1 at 3.75 kHz, format 2 at 1.25 kHz): symbol groups
// gathered from a view of the receive stream at the preamble's sub-carrier
// spacing, energy along the hopping pattern of every start sub-carrier, and
// the timing from the phase steps of the fixed hops (1 and 6 sub-carriers;
// format 2: 1, 3 and 18).
#include "nb_ul/nb_ul_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/pn.h"

#include <atomic>
#include <math.h>
#include <stdlib.h>
#include <string.h>

using nb_ul::NprachRes;

namespace
{

// Default detection threshold by repetitions x antennas.
float
default_threshold(int n)
{
    if (n <= 1)
        return 89.125f;
    if (n == 2)
        return 35.481f;
    if (n <= 4)
        return 17.783f;
    return powf(10.0f, (10.1f - 10.0f * log10f((float)n) / 3.0f) / 10.0f);
}

// Start of group g's prefix, relative to the occasion start (internal samples):
// a 40 ms gap follows every 64 repetitions (format 2: every 16).
int64_t
group_start(const LteNbUlDemod *s, const NprachRes *r, int g)
{
    int per_gap = (r->cfg.format == 2 ? 16 : 64) * r->gpr;
    int64_t gap = (int64_t)(g / per_gap) * 40 * 1920 * s->rate_mult;
    return (int64_t)g * r->group_len + gap;
}

// Sub-carrier (inside its hopping set) of group g for start sub-carrier n0.
void
hop_pattern(const LteNbUlDemod *s, const NprachRes *r, int *out, int n0)
{
    const int set = r->set, gpr = r->gpr;
    const uint8_t *f = s->nprach_f[set == 36];
    out[0] = n0 % set;
    for (int i = 1; i < r->n_groups; i++) {
        int p = out[i - 1], j = i % gpr;
        if (j == 0) {
            out[i] = (out[0] + f[i / gpr]) % set;
        } else if (gpr == 4) {
            if (j == 2)
                out[i] = p < 6 ? p + 6 : p - 6;
            else
                out[i] = (p % 2 == 0) ? p + 1 : p - 1;
        } else {
            if (j == 1 || j == 5)
                out[i] = (p % 2 == 0) ? p + 1 : p - 1;
            else if (j == 2 || j == 4)
                out[i] = ((p / 3) % 2 == 0) ? p + 3 : p - 3;
            else
                out[i] = p < 18 ? p + 18 : p - 18;
        }
    }
}

inline float
carg(float re, float im)
{
    return atan2f(im, re);
}

void
detect(LteNbUlDemod *s, NprachRes *r, int res_idx)
{
    // Hop classes whose phase steps measure the timing, coarsest first.
    const int hops4[2] = {1, 6}, hops6[3] = {1, 3, 18};
    const int *hops = r->gpr == 4 ? hops4 : hops6;
    const int n_hops = r->gpr == 4 ? 2 : 3;
    const int n_sc = r->cfg.n_sc, n_ant = s->n_ant, ng = r->n_groups;
    int *pat = tvk_new_array<int>((size_t)ng);
    float *e = tvk_new_array<float>((size_t)n_sc);
    float *corr = tvk_new_array<float>((size_t)2 * 3 * n_sc);
    r->n_det = 0;
    if (!pat || !e || !corr)
        goto out;
    for (int c = 0; c < n_sc; c++) {
        hop_pattern(s, r, pat, c);
        int base = r->set * (c / r->set);
        float en = 0.0f, acc[3][2] = {};
        for (int g = 0; g < ng; g++)
            for (int a = 0; a < n_ant; a++) {
                const CFloat y = r->y[((size_t)g * n_ant + a) * n_sc + base + pat[g]];
                en += y.re * y.re + y.im * y.im;
                if (g == 0)
                    continue;
                int h = pat[g] - pat[g - 1], cls = -1;
                for (int q = 0; q < n_hops; q++)
                    if (h == hops[q] || h == -hops[q])
                        cls = q;
                if (cls < 0)
                    continue;
                const CFloat p = r->y[((size_t)(g - 1) * n_ant + a) * n_sc + base + pat[g - 1]];
                // y conj(p), conjugated for a downward hop: every term then
                // turns by the phase of an upward hop.
                float vr = y.re * p.re + y.im * p.im, vi = y.im * p.re - y.re * p.im;
                acc[cls][0] += vr;
                acc[cls][1] += h < 0 ? -vi : vi;
            }
        e[c] = en;
        for (int q = 0; q < 3; q++) {
            corr[(c * 3 + q) * 2] = acc[q][0];
            corr[(c * 3 + q) * 2 + 1] = acc[q][1];
        }
    }
    {
        float e_min = e[0], e_max = e[0];
        for (int c = 1; c < n_sc; c++) {
            e_min = e[c] < e_min ? e[c] : e_min;
            e_max = e[c] > e_max ? e[c] : e_max;
        }
        float lim = r->thr * e_min;
        if (r->level * e_max > lim)
            lim = r->level * e_max;
        // One symbol at 1.92 MHz: the unambiguous range of a 1-sub-carrier step.
        const float range = r->cfg.format == 2 ? 1536.0f : 512.0f;
        float fft = (float)r->n_fft;
        for (int c = 0; c < n_sc && r->n_det < NB_NPRACH_MAX_DET; c++) {
            if (!(e[c] > lim))
                continue;
            // Coarse timing from the 1-sub-carrier steps, refined by the
            // larger steps (ambiguity range / hop), each unwrapped to the
            // multiple of its ambiguity nearest to the coarser value.
            float t = 0.0f;
            for (int q = 0; q < n_hops; q++) {
                float re = corr[(c * 3 + q) * 2], im = corr[(c * 3 + q) * 2 + 1];
                if (re == 0.0f && im == 0.0f)
                    continue;
                float amb = range / (float)hops[q];
                float tq = -carg(re, im) * amb / (2.0f * (float)M_PI);
                t = q == 0 ? tq : tq + amb * roundf((t - tq) / amb);
            }
            // Rounded to whole samples, then wrapped into [offset, offset + range).
            int ti = (int)lrintf(t) - r->cfg.ta_offset, ir = (int)range;
            ti = ((ti % ir) + ir) % ir + r->cfg.ta_offset;
            NbNprachDetection &dd = r->det[r->n_det++];
            dd.n_init = (uint8_t)c;
            dd.cfg_id = (uint8_t)res_idx;
            dd.ta = (int16_t)ti;
            dd.frame = (uint16_t)r->occ_f;
            dd.subframe = (uint8_t)r->occ_sf;
            dd.snr = e_min > 0.0f ? 10.0f * log10f(e[c] / e_min) : 200.0f;
            dd.power =
                    10.0f *
                    log10f(e[c] / ((float)(r->cfg.n_rep * n_ant * r->n_symb * r->n_symb * r->gpr) *
                                   fft * fft));
        }
    }
out:
    tvk_free(pat);
    tvk_free(e);
    tvk_free(corr);
}

} // namespace

CFloat
nb_ul_carrier_derot(const LteNbUlDemod *s, int64_t t)
{
    int64_t fs = s->fs, p = (int64_t)((__int128)s->cfg.freq_offset * t % fs);
    double th = -2.0 * M_PI * (double)p / (double)fs;
    return CFloat{(float)cos(th), (float)sin(th)};
}

int
nb_nprach_init(LteNbUlDemod *s)
{
    s->nprach_stream2 = -1;
    s->n_nprach = s->cfg.n_nprach;
    if (s->n_nprach == 0)
        return 0;
    bool any2 = false;
    for (int i = 0; i < s->n_nprach; i++) {
        const LteNbNprachResource &c = s->cfg.nprach[i];
        bool f2 = c.format == 2;
        int set = f2 ? 36 : 12, total = f2 ? 144 : 48;
        if (c.format < 0 || c.format > 2 || c.period < 40 || c.period > 10240 || c.start < 0 ||
            c.start >= c.period || c.n_rep < 1 || c.n_rep > 128 || c.n_sc < set ||
            c.n_sc % set != 0 || c.sc_offset < 0 || c.sc_offset + c.n_sc > total)
            return -1;
        any2 = any2 || f2;
    }
    // The carrier's bins must lie inside each view.
    const int rm = s->rate_mult;
    if (!s->grid375 || (any2 && abs(s->base125) + 144 > 768 * rm))
        return -1;
    // Random hops (TS 36.211 10.1.6.1): f(-1) = 0, f(t) = (f(t-1) +
    // (sum_n c(10t + 1 + n) 2^n, n < 9) mod (N - 1) + 1) mod N, N the set size.
    uint8_t c[10 * 129 + 10];
    lte_gen_pn_bits(c, (int)sizeof(c), s->cfg.n_id_ncell);
    for (int k = 0; k < 2; k++) {
        const int n = k ? 36 : 12;
        int f = 0;
        for (int t = 0; t < 129; t++) {
            int v = 0;
            for (int q = 0; q < 9; q++)
                v |= c[10 * t + 1 + q] << q;
            f = (f + v % (n - 1) + 1) % n;
            s->nprach_f[k][t] = (uint8_t)f;
        }
    }
    if (any2)
        s->nprach_stream2 = lte_input_add_stream(s->reg, NB_NPRACH_STREAM2_ID, 1536 * rm, s->n_ant,
                                                 3, 1, s->frac125, 0);
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        r->cfg = s->cfg.nprach[i];
        bool f2 = r->cfg.format == 2;
        r->n_fft = (f2 ? 1536 : 512) * rm;
        r->n_symb = f2 ? 3 : 5;
        r->gpr = f2 ? 6 : 4;
        r->set = f2 ? 36 : 12;
        r->cp = (r->cfg.format == 0 ? 128 : r->cfg.format == 1 ? 512 : 1536) * rm;
        r->group_len = r->cp + r->n_symb * r->n_fft;
        r->n_groups = r->gpr * r->cfg.n_rep;
        r->stream = f2 ? s->nprach_stream2 : s->nprach_stream;
        // Sub-carrier j of the view at (j - total / 2 + 1/2) x spacing from the
        // carrier centre: bin N / 2 + j - total / 2 + offset / spacing.
        r->first_bin = r->n_fft / 2 + (f2 ? s->base125 : s->base375) + r->cfg.sc_offset;
        r->thr = r->cfg.threshold_db != 0.0f ? powf(10.0f, r->cfg.threshold_db / 10.0f)
                                             : default_threshold(r->cfg.n_rep * s->n_ant);
        r->level = r->cfg.level_db > 0.0f ? powf(10.0f, -r->cfg.level_db / 10.0f) : 0.0f;
        r->y = tvk_new_array<CFloat>((size_t)r->n_groups * s->n_ant * r->cfg.n_sc);
        if (!r->y)
            return -1;
    }
    return 0;
}

void
nb_nprach_end(LteNbUlDemod *s)
{
    for (int i = 0; i < s->n_nprach; i++) {
        tvk_free(s->nprach[i].y);
        s->nprach[i].y = nullptr;
    }
}

namespace
{

// Occasions starting in the subframe (n_f, n_sf) that begins at sample time
// ts, and the symbol groups whose prefix starts in it.
void
nprach_register(LteNbUlDemod *s, int64_t ts, int n_f, int n_sf)
{
    const int64_t sf_len = 1920 * s->rate_mult;
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        // An occasion ends on the receive side (last group, then its
        // detections handed over): it sets ready before it clears active.
        bool active = std::atomic_ref<int32_t>(r->active).load(std::memory_order_acquire) != 0;
        if (!active && (10 * n_f + n_sf) % r->cfg.period == r->cfg.start &&
            !std::atomic_ref<int32_t>(r->ready).load(std::memory_order_acquire)) {
            r->occ_ts = ts;
            r->occ_f = n_f;
            r->occ_sf = n_sf;
            r->next_reg = 0;
            std::atomic_ref<int32_t>(r->received).store(0, std::memory_order_relaxed);
            memset(r->y, 0, (size_t)r->n_groups * s->n_ant * r->cfg.n_sc * sizeof(CFloat));
            std::atomic_ref<int32_t>(r->active).store(1, std::memory_order_release);
            active = true;
        }
        if (!active)
            continue;
        // Register the groups whose prefix starts in this subframe.
        while (r->next_reg < r->n_groups) {
            int64_t start = r->occ_ts + group_start(s, r, r->next_reg);
            if (start >= ts + sf_len)
                break;
            int64_t value = ((int64_t)i << 16) | r->next_reg;
            lte_input_add_symbol(s->reg, r->stream, start + r->cp, 0, r->n_symb, value,
                                 r->first_bin - r->n_fft / 2, r->cfg.n_sc);
            r->next_reg++;
        }
    }
}

} // namespace

void
nb_nprach_subframe_start(LteNbUlDemod *s)
{
    if (!s->nprach_ahead)
        nprach_register(s, s->ts, s->n_f, s->n_sf);
}

void
nb_nprach_announce(LteNbUlDemod *s, int64_t ts, int n_f, int n_sf)
{
    if (!s->nprach_ahead || ts <= s->nprach_announced_ts)
        return;
    s->nprach_announced_ts = ts;
    nprach_register(s, ts, n_f, n_sf);
}

void
nb_ul_long_symbol(void *opaque, CFloat *buf, int stride, int64_t value, int, LteInputDemod *)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    if (value & nb_ul::NB_UL_TAG_375) {
        // Symbol l of the 3.75 kHz NPUSCH slot number id, into the buffer
        // of the slot's parity.
        int l = (int)(value & 7), id = (int)((value >> 8) & 0xFFFF), b = id & 1;
        if (l >= 7 ||
            std::atomic_ref<int32_t>(s->slot375_id[id & 3]).load(std::memory_order_acquire) != id)
            return;
        int first = 512 * s->rate_mult / 2 + s->base375;
        CFloat rot = nb_ul_carrier_derot(s, s->slot375_ts[id & 3] +
                                                    (int64_t)(528 * l + 16) * s->rate_mult);
        std::atomic_ref<int32_t>(s->sym375_id[b][l]).store(-1, std::memory_order_relaxed);
        for (int a = 0; a < s->n_ant; a++)
            for (int k = 0; k < 48; k++) {
                if (!buf || __atomic_load_n(&s->disabled, __ATOMIC_RELAXED)) {
                    s->buf375[b][l][a][k] = nb_ul::Cx{0.0f, 0.0f};
                    continue;
                }
                const CFloat v = buf[(size_t)a * stride + first + k];
                s->buf375[b][l][a][k] =
                        nb_ul::Cx{v.re * rot.re - v.im * rot.im, v.re * rot.im + v.im * rot.re};
            }
        std::atomic_ref<int32_t>(s->sym375_id[b][l]).store(id, std::memory_order_release);
        return;
    }
    int i = (int)(value >> 16), g = (int)(value & 0xFFFF);
    if (i < 0 || i >= s->n_nprach)
        return;
    NprachRes *r = &s->nprach[i];
    if (g >= r->n_groups)
        return;
    const int n_sc = r->cfg.n_sc, first_bin = r->first_bin;
    CFloat *dst = r->y + (size_t)g * s->n_ant * n_sc;
    memset(dst, 0, (size_t)s->n_ant * n_sc * sizeof(CFloat));
    if (buf && !__atomic_load_n(&s->disabled, __ATOMIC_RELAXED)) {
        // Coherent sum of the symbols of the group (the carrier offset is a
        // whole number of sub-carriers: its phase does not move inside the
        // group), then the carrier's phase at the group's first symbol removed.
        CFloat rot = nb_ul_carrier_derot(s, r->occ_ts + group_start(s, r, g) + r->cp);
        for (int q = 0; q < r->n_symb; q++)
            for (int a = 0; a < s->n_ant; a++) {
                const CFloat *row = buf + (size_t)(q * s->n_ant + a) * stride + first_bin;
                for (int k = 0; k < n_sc; k++) {
                    dst[a * n_sc + k].re += row[k].re * rot.re - row[k].im * rot.im;
                    dst[a * n_sc + k].im += row[k].re * rot.im + row[k].im * rot.re;
                }
            }
    }
    int got = std::atomic_ref<int32_t>(r->received).fetch_add(1, std::memory_order_acq_rel) + 1;
    if (got == r->n_groups) {
        detect(s, r, i);
        std::atomic_ref<int32_t>(r->ready).store(1, std::memory_order_release);
        std::atomic_ref<int32_t>(r->active).store(0, std::memory_order_release);
    }
}

void
nb_nprach_subframe_end(LteNbUlDemod *s, NbUlResultSlot *d)
{
    if (d)
        d->n_nprach = 0;
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        if (!std::atomic_ref<int32_t>(r->ready).load(std::memory_order_acquire))
            continue;
        if (!d)
            continue; // kept for the next description
        if (d->nprach && !__atomic_load_n(&s->disabled, __ATOMIC_RELAXED))
            for (int k = 0; k < r->n_det && d->n_nprach < d->nprach_capacity; k++)
                d->nprach[d->n_nprach++] = r->det[k];
        std::atomic_ref<int32_t>(r->ready).store(0, std::memory_order_release);
    }
}
