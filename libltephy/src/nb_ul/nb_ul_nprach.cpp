// NPRACH detection of the NB-IoT uplink demodulator (TS 36.211 10.1.6,
// preamble formats 0 and 1): symbol groups gathered from a 3.75 kHz view of
// the receive stream, energy along the hopping pattern of every start
// sub-carrier, and the timing from the phase steps of the 1- and
// 6-sub-carrier hops.
#include "nb_ul/nb_ul_priv.h"

#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/pn.h"

#include <atomic>
#include <math.h>
#include <string.h>

using nb_ul::NprachRes;

namespace
{

constexpr int SYMB_PER_GROUP = 5;
constexpr int GROUPS_PER_REP = 4;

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
// a 40 ms gap follows every 64 repetitions.
int64_t
group_start(const LteNbUlDemod *s, const NprachRes *r, int g)
{
    int64_t gap = (int64_t)(g / (64 * GROUPS_PER_REP)) * 40 * 1920 * s->rate_mult;
    return (int64_t)g * r->group_len + gap;
}

// Sub-carrier (0..11 inside the set) of group g for start sub-carrier n0.
void
hop_pattern(const LteNbUlDemod *s, int *out, int n_groups, int n0)
{
    out[0] = n0 % 12;
    for (int i = 1; i < n_groups; i++) {
        int p = out[i - 1];
        switch (i % 4) {
        case 0:
            out[i] = (out[0] + s->nprach_f[i / 4]) % 12;
            break;
        case 2:
            out[i] = p < 6 ? p + 6 : p - 6;
            break;
        default:
            out[i] = (p % 2 == 0) ? p + 1 : p - 1;
            break;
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
    const int n_sc = r->cfg.n_sc, n_ant = s->n_ant, ng = r->n_groups;
    int *pat = tvk_new_array<int>((size_t)ng);
    float *e = tvk_new_array<float>((size_t)n_sc);
    float *c1 = tvk_new_array<float>((size_t)2 * n_sc),
          *c6 = tvk_new_array<float>((size_t)2 * n_sc);
    r->n_det = 0;
    if (!pat || !e || !c1 || !c6)
        goto out;
    for (int c = 0; c < n_sc; c++) {
        hop_pattern(s, pat, ng, c);
        int base = 12 * (c / 12);
        float en = 0.0f, a1r = 0.0f, a1i = 0.0f, a6r = 0.0f, a6i = 0.0f;
        for (int g = 0; g < ng; g++)
            for (int a = 0; a < n_ant; a++) {
                const CFloat y = r->y[((size_t)g * n_ant + a) * n_sc + base + pat[g]];
                en += y.re * y.re + y.im * y.im;
                if (g == 0)
                    continue;
                int h = pat[g] - pat[g - 1];
                if (h != 1 && h != -1 && h != 6 && h != -6)
                    continue;
                const CFloat p = r->y[((size_t)(g - 1) * n_ant + a) * n_sc + base + pat[g - 1]];
                // y conj(p), conjugated for a downward hop: every term then
                // turns by the phase of an upward hop.
                float vr = y.re * p.re + y.im * p.im, vi = y.im * p.re - y.re * p.im;
                if (h < 0)
                    vi = -vi;
                if (h == 1 || h == -1) {
                    a1r += vr;
                    a1i += vi;
                } else {
                    a6r += vr;
                    a6i += vi;
                }
            }
        e[c] = en;
        c1[2 * c] = a1r;
        c1[2 * c + 1] = a1i;
        c6[2 * c] = a6r;
        c6[2 * c + 1] = a6i;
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
        const float range = 512.0f; // one 3.75 kHz symbol at 1.92 MHz
        float fft = (float)(512 * s->rate_mult);
        for (int c = 0; c < n_sc && r->n_det < NB_NPRACH_MAX_DET; c++) {
            if (!(e[c] > lim))
                continue;
            // Coarse timing from the 1-sub-carrier steps (ambiguity 512), refined
            // by the 6-sub-carrier steps (ambiguity 512 / 6).
            float t1 = -carg(c1[2 * c], c1[2 * c + 1]) * range / (2.0f * (float)M_PI);
            float t = t1;
            if (c6[2 * c] != 0.0f || c6[2 * c + 1] != 0.0f) {
                float amb = range / 6.0f;
                float t6 = -carg(c6[2 * c], c6[2 * c + 1]) * amb / (2.0f * (float)M_PI);
                t = t6 + amb * roundf((t1 - t6) / amb);
            }
            float off = (float)r->cfg.ta_offset;
            t = off + fmodf(fmodf(t - off, range) + range, range);
            NbNprachDetection &dd = r->det[r->n_det++];
            dd.n_init = (uint8_t)c;
            dd.cfg_id = (uint8_t)res_idx;
            dd.ta = (int16_t)lrintf(t);
            dd.frame = (uint16_t)r->occ_f;
            dd.subframe = (uint8_t)r->occ_sf;
            dd.snr = e_min > 0.0f ? 10.0f * log10f(e[c] / e_min) : 200.0f;
            dd.power = 10.0f * log10f(e[c] / ((float)(r->cfg.n_rep * n_ant * SYMB_PER_GROUP *
                                                      SYMB_PER_GROUP * GROUPS_PER_REP) *
                                              fft * fft));
        }
    }
out:
    tvk_free(pat);
    tvk_free(e);
    tvk_free(c1);
    tvk_free(c6);
}

} // namespace

int
nb_nprach_init(LteNbUlDemod *s)
{
    s->n_nprach = s->cfg.n_nprach;
    if (s->n_nprach == 0)
        return 0;
    if (s->cfg.freq_offset % 3750 != 0)
        return -1;
    for (int i = 0; i < s->n_nprach; i++) {
        const LteNbNprachResource &c = s->cfg.nprach[i];
        if ((c.format != 0 && c.format != 1) || c.period < 40 || c.period > 2560 || c.start < 0 ||
            c.start >= c.period || c.n_rep < 1 || c.n_rep > 128 ||
            (c.n_sc != 12 && c.n_sc != 24 && c.n_sc != 36 && c.n_sc != 48) || c.sc_offset < 0 ||
            c.sc_offset + c.n_sc > 48)
            return -1;
    }
    // Bins of the 48 sub-carriers must lie inside the 3.75 kHz transform.
    int n = 512 * s->rate_mult, first = n / 2 - 24 + s->cfg.freq_offset / 3750;
    if (first < 0 || first + 48 > n)
        return -1;
    // Random hops (TS 36.211 10.1.6.1): f(-1) = 0,
    // f(t) = (f(t-1) + (sum_n c(10t + 1 + n) 2^n, n < 9) mod 11 + 1) mod 12.
    uint8_t c[10 * 129 + 10];
    lte_gen_pn_bits(c, (int)sizeof(c), s->cfg.n_id_ncell);
    int f = 0;
    for (int t = 0; t < 129; t++) {
        int v = 0;
        for (int q = 0; q < 9; q++)
            v |= c[10 * t + 1 + q] << q;
        f = (f + v % 11 + 1) % 12;
        s->nprach_f[t] = (uint8_t)f;
    }
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        r->cfg = s->cfg.nprach[i];
        r->cp = (r->cfg.format == 0 ? 128 : 512) * s->rate_mult;
        r->group_len = r->cp + SYMB_PER_GROUP * 512 * s->rate_mult;
        r->n_groups = GROUPS_PER_REP * r->cfg.n_rep;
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

void
nb_nprach_subframe_start(LteNbUlDemod *s)
{
    const int64_t sf_len = 1920 * s->rate_mult;
    int n = 512 * s->rate_mult;
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        if (!r->active && (10 * s->n_f + s->n_sf) % r->cfg.period == r->cfg.start &&
            !std::atomic_ref<int32_t>(r->ready).load(std::memory_order_acquire)) {
            r->active = 1;
            r->occ_ts = s->ts;
            r->occ_f = s->n_f;
            r->occ_sf = s->n_sf;
            r->next_reg = 0;
            std::atomic_ref<int32_t>(r->received).store(0, std::memory_order_relaxed);
            memset(r->y, 0, (size_t)r->n_groups * s->n_ant * r->cfg.n_sc * sizeof(CFloat));
        }
        if (!r->active)
            continue;
        // Register the groups whose prefix starts in this subframe.
        int first_bin = n / 2 - 24 + s->cfg.freq_offset / 3750 + r->cfg.sc_offset;
        while (r->next_reg < r->n_groups) {
            int64_t start = r->occ_ts + group_start(s, r, r->next_reg);
            if (start >= s->ts + sf_len)
                break;
            int64_t value = ((int64_t)i << 16) | r->next_reg;
            lte_input_add_symbol(s->reg, s->nprach_stream, start + r->cp, 0, SYMB_PER_GROUP, value,
                                 first_bin - n / 2, r->cfg.n_sc);
            r->next_reg++;
        }
    }
}

void
nb_ul_long_symbol(void *opaque, CFloat *buf, int stride, int64_t value, int, LteInputDemod *)
{
    LteNbUlDemod *s = static_cast<LteNbUlDemod *>(opaque);
    if (value & nb_ul::NB_UL_TAG_375) {
        // A symbol of the 3.75 kHz NPUSCH slot in progress.
        int l = (int)(value & 7);
        int first = 512 * s->rate_mult / 2 - 24 + s->cfg.freq_offset / 3750;
        for (int a = 0; a < s->n_ant; a++)
            for (int k = 0; k < 48; k++) {
                if (!buf || s->disabled) {
                    s->buf375[l][a][k] = nb_ul::Cx{0.0f, 0.0f};
                    continue;
                }
                const CFloat v = buf[(size_t)a * stride + first + k];
                s->buf375[l][a][k] = nb_ul::Cx{v.re, v.im};
            }
        std::atomic_ref<int32_t>(s->slot375_got).fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    int i = (int)(value >> 16), g = (int)(value & 0xFFFF);
    if (i < 0 || i >= s->n_nprach)
        return;
    NprachRes *r = &s->nprach[i];
    if (g >= r->n_groups)
        return;
    int n = 512 * s->rate_mult, n_sc = r->cfg.n_sc;
    int first_bin = n / 2 - 24 + s->cfg.freq_offset / 3750 + r->cfg.sc_offset;
    CFloat *dst = r->y + (size_t)g * s->n_ant * n_sc;
    memset(dst, 0, (size_t)s->n_ant * n_sc * sizeof(CFloat));
    if (buf && !s->disabled) {
        // Coherent sum of the five symbols of the group.
        for (int q = 0; q < SYMB_PER_GROUP; q++)
            for (int a = 0; a < s->n_ant; a++) {
                const CFloat *row = buf + (size_t)(q * s->n_ant + a) * stride + first_bin;
                for (int k = 0; k < n_sc; k++) {
                    dst[a * n_sc + k].re += row[k].re;
                    dst[a * n_sc + k].im += row[k].im;
                }
            }
    }
    int got = std::atomic_ref<int32_t>(r->received).fetch_add(1, std::memory_order_acq_rel) + 1;
    if (got == r->n_groups) {
        detect(s, r, i);
        r->active = 0;
        std::atomic_ref<int32_t>(r->ready).store(1, std::memory_order_release);
    }
}

void
nb_nprach_subframe_end(LteNbUlDemod *s, NbUlSubframeDesc *d)
{
    if (d)
        d->n_nprach = 0;
    for (int i = 0; i < s->n_nprach; i++) {
        NprachRes *r = &s->nprach[i];
        if (!std::atomic_ref<int32_t>(r->ready).load(std::memory_order_acquire))
            continue;
        if (!d)
            continue; // kept for the next description
        if (d->nprach && !s->disabled)
            for (int k = 0; k < r->n_det && d->n_nprach < d->nprach_capacity; k++)
                d->nprach[d->n_nprach++] = r->det[k];
        std::atomic_ref<int32_t>(r->ready).store(0, std::memory_order_release);
    }
}
