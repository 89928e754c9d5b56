// Subframe maps of an NB-IoT carrier: the DL subframe map with its
// usable-subframe index tables, the UL occupancy map with the NPRACH
// resources, the NPDCCH search spaces and the NPDCCH, NPDSCH and NPUSCH
// searches and marks.
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_sched.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <stdlib.h>
#include <string.h>

const int nb_n_sf_table[8] = {1, 2, 3, 4, 5, 6, 8, 10};
const int nb_npdsch_n_rep_table[16] = {1,   2,   4,   8,   16,  32,   64,   128,
                                       192, 256, 384, 512, 768, 1024, 1536, 2048};

// TS 36.213 Table 16.4.1.5.1-1 (NPDSCH), I_TBS 0..13 by I_SF 0..7, bits.
const int16_t nb_npdsch_tbs_bits[14][8] = {
        {16, 32, 56, 88, 120, 152, 208, 256},         {24, 56, 88, 144, 176, 208, 256, 344},
        {32, 72, 144, 176, 208, 256, 328, 424},       {40, 104, 176, 208, 256, 328, 440, 568},
        {56, 120, 208, 256, 328, 408, 552, 680},      {72, 144, 224, 328, 424, 504, 680, 872},
        {88, 176, 256, 392, 504, 600, 808, 1032},     {104, 224, 328, 472, 584, 680, 968, 1224},
        {120, 256, 392, 536, 680, 808, 1096, 1352},   {136, 296, 456, 616, 776, 936, 1256, 1544},
        {144, 328, 504, 680, 872, 1032, 1384, 1736},  {176, 376, 584, 776, 1000, 1192, 1608, 2024},
        {208, 440, 680, 904, 1128, 1352, 1800, 2280}, {224, 488, 744, 1032, 1256, 1544, 2024, 2536},
};

// TS 36.213 Table 16.5.1.2-2 (NPUSCH), I_TBS 0..13 by I_RU 0..7, bits.
const int16_t nb_npusch_tbs_bits[14][8] = {
        {16, 32, 56, 88, 120, 152, 208, 256},
        {24, 56, 88, 144, 176, 208, 256, 344},
        {32, 72, 144, 176, 208, 256, 328, 424},
        {40, 104, 176, 208, 256, 328, 440, 568},
        {56, 120, 208, 256, 328, 408, 552, 680},
        {72, 144, 224, 328, 424, 504, 680, 872},
        {88, 176, 256, 392, 504, 600, 808, 1000},
        {104, 224, 328, 472, 584, 712, 1000, 1224},
        {120, 256, 392, 536, 680, 808, 1096, 1384},
        {136, 296, 456, 616, 776, 936, 1256, 1544},
        {144, 328, 504, 680, 872, 1000, 1384, 1736},
        {176, 376, 584, 776, 1000, 1192, 1608, 2024},
        {208, 440, 680, 1000, 1128, 1352, 1800, 2280},
        {224, 488, 744, 1032, 1256, 1544, 2024, 2536},
};

namespace
{

constexpr uint64_t MASK48 = (1ull << 48) - 1;

inline uint8_t *
dl_map(NbCell *c)
{
    return c->dl_sf_alloc;
}

inline NbUlFrameAlloc *
ul_frame(NbCell *c, int pos)
{
    return &c->ul_sf_alloc[(pos / 10) % NB_UL_FRAMES];
}

inline uint64_t
dilate48(uint64_t m)
{
    return (m | m << 1 | m >> 1) & MASK48;
}

inline int
gap_applies(const NbCell *c, int rmax)
{
    return c->dl_gap_threshold != NB_DL_GAP_NONE && c->dl_gap_threshold <= rmax;
}

// 15 kHz mask of a 48-bit 3.75 kHz mask.
inline uint16_t
to_sc15(uint64_t m)
{
    uint16_t r = 0;
    for (int i = 0; i < 12; i++)
        if ((m >> (4 * i)) & 0xf)
            r |= (uint16_t)(1u << i);
    return r;
}

// The 3.75 kHz NPRACH bits of 15 kHz subcarriers first .. first + w - 1.
inline uint64_t
nprach_bits_of_group(int first, int w)
{
    return (((1ull << (4 * w)) - 1) << (4 * first)) & MASK48;
}

} // namespace

int
nb_in_dl_gap(const NbCell *c, int p)
{
    if (c->dl_gap_threshold == NB_DL_GAP_NONE || c->dl_gap_period == 0)
        return 0;
    return (p & (c->dl_gap_period - 1)) < c->dl_gap_duration;
}

/* ---- Index tables ---- */

int
nb_sf_index(const NbCell *c, int v, int p)
{
    // Any non-negative position: whole circles add one circle's count.
    const int w = c->wrap_dl_sf[v];
    return c->sf_pos_to_idx[v][p % NB_SF_CIRCLE] + (p / NB_SF_CIRCLE) * w;
}

int
nb_sf_pos(const NbCell *c, int v, int i)
{
    const int w = c->wrap_dl_sf[v];
    if (w <= 0)
        return -1;
    return c->sf_idx_to_pos[v][i % w] + (i / w) * NB_SF_CIRCLE;
}

int
nb_sf_next_usable(const NbCell *c, int p, int gap)
{
    int q = p;
    for (int n = 0; n < NB_SF_CIRCLE; n++) {
        q = q + 1 == NB_SF_CIRCLE ? 0 : q + 1;
        if (c->dl_sf_alloc[q] <= NB_DL_SF_USABLE_MAX && !(gap && nb_in_dl_gap(c, q)))
            return q;
    }
    TVK_ASSERT(!"no usable NB-IoT DL subframe");
    return p;
}

void
nb_sf_alloc_mark_nprach(NbUlFrameAlloc *ul, int n_sf)
{
    TVK_ASSERT((n_sf & 1) == 0);
    NbUlFrameAlloc *f = &ul[(n_sf / 10) % NB_UL_FRAMES];
    const int sf = n_sf % 10;
    const uint64_t m = f->nprach_mask[sf] | f->nprach_mask[sf + 1];
    if (m)
        f->slot_mask[sf / 2] |= dilate48(m);
    for (int k = 0; k < 2; k++)
        f->sc15_mask[sf + k] |= to_sc15(dilate48(f->nprach_mask[sf + k]));
}

void
nb_sf_tables_free(NbCell *c)
{
    tvk_free(c->dl_sf_alloc);
    c->dl_sf_alloc = nullptr;
    for (int v = 0; v < NB_SF_CLASSES; v++) {
        tvk_free(c->sf_pos_to_idx[v]);
        tvk_free(c->sf_idx_to_pos[v]);
        c->sf_pos_to_idx[v] = nullptr;
        c->sf_idx_to_pos[v] = nullptr;
    }
    tvk_free(c->ul_sf_alloc);
    c->ul_sf_alloc = nullptr;
    tvk_free(c->sched);
    c->sched = nullptr;
}

static void
ss_params_init(NbCell *c)
{
    static const int g2[8] = {3, 4, 8, 16, 32, 64, 96, 128}; // 2 x G
    const int n = c->n_ce_levels;
    for (int i = 0; i < c->n_npdcch_ss; i++) {
        NbSearchSpace *ss = &c->npdcch_ss_tab[i];
        if (i < n) {
            const NbCeLevel *l = &c->ce_levels[i];
            ss->period = l->css_ra_period;
            ss->offset = l->css_ra_offset;
            ss->rmax_exp = (int8_t)l->css_ra_rmax_idx;
            continue;
        }
        const int set = (i - n) / n;
        const NbCeLevel *l = &c->ce_levels[(i - n) % n];
        const int m = l->npdcch_uss_n_rep_max < 0 ? 0 : l->npdcch_uss_n_rep_max;
        const int rmax = 1 << m;
        int g = l->npdcch_uss_start_sf < 0 ? 0 : l->npdcch_uss_start_sf;
        int t = g2[g] * rmax / 2;
        if (set == 0)
            while (t < rmax + 4 && g < 7)
                t = g2[++g] * rmax / 2;
        ss->period = t;
        ss->offset = t * (l->npdcch_uss_offset < 0 ? 0 : l->npdcch_uss_offset) / 8;
        ss->rmax_exp = (int8_t)m;
    }
}

void
nb_sf_tables_init(NbCell *c)
{
    nb_sf_tables_free(c);
    c->dl_sf_alloc = static_cast<uint8_t *>(tvk_mallocz(NB_SF_CIRCLE));
    c->ul_sf_alloc =
            static_cast<NbUlFrameAlloc *>(tvk_mallocz(sizeof(NbUlFrameAlloc) * NB_UL_FRAMES));
    c->sched = static_cast<NbSchedState *>(tvk_mallocz(sizeof(NbSchedState)));
    TVK_ASSERT(c->dl_sf_alloc && c->ul_sf_alloc && c->sched);
    nb_sched_init(c);

    // Class of each position of the circle (bit c: class c).
    uint8_t *cls = static_cast<uint8_t *>(tvk_mallocz(NB_SF_CIRCLE));
    TVK_ASSERT(cls != NULL);
    const int has_gap = c->dl_gap_threshold != NB_DL_GAP_NONE;
    for (int k = 0; k < NB_SF_CIRCLE; k++) {
        const int sfn = (k / 10) % 1024, sf = k % 10, cycle = k / NB_SF_CYCLE;
        uint8_t b = 0;
        if (c->dl_sf_valid[(sfn % 4) * 10 + sf])
            b |= 8;
        if (nb_dl_sf_usable(c, sfn, sf)) {
            b |= 4;
            const int si = !c->is_nac && c->sched_sibs && nb_si_subframe_test(c, cycle, sfn, sf);
            if (!si) {
                b |= 1;
                if (!has_gap || !nb_in_dl_gap(c, k))
                    b |= 2;
            } else {
                c->dl_sf_alloc[k] = NB_DL_SF_SI;
            }
        } else {
            c->dl_sf_alloc[k] = NB_DL_SF_INVALID;
        }
        cls[k] = b;
    }
    for (int v = 0; v < NB_SF_CLASSES; v++) {
        c->sf_pos_to_idx[v] =
                static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * NB_SF_TABLE_LEN));
        c->sf_idx_to_pos[v] =
                static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * NB_SF_TABLE_LEN));
        TVK_ASSERT(c->sf_pos_to_idx[v] && c->sf_idx_to_pos[v]);
        int n = 0;
        for (int k = 0; k < NB_SF_TABLE_LEN; k++) {
            if (k == NB_SF_CIRCLE)
                c->wrap_dl_sf[v] = n;
            c->sf_pos_to_idx[v][k] = (uint16_t)n;
            if (cls[k % NB_SF_CIRCLE] & (1 << v))
                c->sf_idx_to_pos[v][n++] = (uint16_t)k;
        }
    }
    tvk_free(cls);

    // NPRACH part of the UL map.
    c->nprach_support = !c->is_nac || c->nac_has_nprach;
    if (c->nprach_support) {
        for (int l = 0; l < NB_SF_CIRCLE; l++) {
            uint64_t m = 0;
            for (int r = 0; r < c->n_nprach_res && r < NB_MAX_CE_RECORDS; r++) {
                const NbNprachLevel *res = &c->nprach[r];
                const NbCeLevel *lv = &c->ce_levels[r];
                if (res->period <= 0)
                    continue;
                const int d = ((l - res->start_time) % res->period + res->period) % res->period;
                if (d >= lv->nprach_duration)
                    continue;
                const int fmt2 = res->nprach_format == 2;
                if ((fmt2 ? res->n_rep >= 32 : res->n_rep >= 128) && lv->nprach_gap_period) {
                    const int cyc = lv->nprach_gap_period + 600, t = d * 15;
                    const int gs = t / cyc * cyc + lv->nprach_gap_period;
                    if (t >= gs && t + 15 <= gs + 600)
                        continue;
                }
                const int n_sc = fmt2 ? res->n_sc / 3 : res->n_sc;
                const int off = fmt2 ? res->sc_offset / 3 : res->sc_offset;
                if (n_sc > 0)
                    m |= (((n_sc >= 64 ? ~0ull : (1ull << n_sc) - 1)) << off) & MASK48;
            }
            ul_frame(c, l)->nprach_mask[l % 10] = m;
        }
        for (int l = 0; l < NB_SF_CIRCLE; l += 2)
            nb_sf_alloc_mark_nprach(c->ul_sf_alloc, l);
    }
    ss_params_init(c);
}

void
nb_sf_map_cleanup(NbCell *c, int k)
{
    const int p = nb_pos_add(k, -1);
    if (c->dl_sf_alloc[p] <= NB_DL_SF_USABLE_MAX)
        c->dl_sf_alloc[p] = NB_DL_SF_EMPTY;
    if ((k & 1) == 0) {
        const int q = nb_pos_add(k, -2);
        NbUlFrameAlloc *f = ul_frame(c, q);
        const int sf = q % 10;
        f->slot_mask[sf / 2] = 0;
        f->sc15_mask[sf] = 0;
        f->sc15_mask[sf + 1] = 0;
        nb_sf_alloc_mark_nprach(c->ul_sf_alloc, q);
    }
}

void
nb_ss_refresh(NbCell *c, int k)
{
    for (int i = 0; i < c->n_npdcch_ss; i++) {
        NbSearchSpace *ss = &c->npdcch_ss_tab[i];
        if (ss->period > 0)
            npdcch_ss_candidates(c, k, ss->period, ss->offset, ss->rmax_exp, 0, ss);
    }
}

/* ---- NPDCCH ---- */

int
npdcch_check(NbCell *c, int p, int r, int gap)
{
    const uint8_t *m = dl_map(c);
    if (r < 0)
        return m[p] == NB_DL_SF_EMPTY || m[p] == NB_DL_SF_NPDCCH1 ? p : -1;
    if (m[p] != NB_DL_SF_EMPTY)
        return -1;
    int q = p;
    for (int i = 1; i < (1 << r); i++) {
        q = nb_sf_next_usable(c, q, gap);
        if (m[q] != NB_DL_SF_EMPTY)
            return -1;
    }
    return q;
}

void
npdcch_mark(NbCell *c, int p, int r, int gap)
{
    uint8_t *m = dl_map(c);
    if (r < 0) {
        if (m[p] == NB_DL_SF_EMPTY)
            m[p] = NB_DL_SF_NPDCCH1;
        else if (m[p] == NB_DL_SF_NPDCCH1)
            m[p] = NB_DL_SF_NPDCCH;
        else
            abort();
        return;
    }
    int k = p;
    for (int i = 0; i < (1 << r); i++) {
        if (i)
            k = nb_sf_next_usable(c, k, gap);
        TVK_ASSERT(c->dl_sf_alloc[k] == NB_DL_SF_EMPTY);
        m[k] = NB_DL_SF_NPDCCH;
    }
}

void
npdcch_ss_candidates(NbCell *c, int p, int period, int offset, int m, int f, NbSearchSpace *ss)
{
    memset(ss->cand, 0, sizeof(ss->cand));
    ss->any = 0;
    if (c->dl_sf_alloc[p] > NB_DL_SF_USABLE_MAX)
        return;
    const int rmax = 1 << m;
    const int g = gap_applies(c, rmax);
    if (g && nb_in_dl_gap(c, p))
        return;
    const int v = g ? 1 : 0;
    const int cp = p % NB_SF_CYCLE, base = p - cp;
    if (cp < offset || period <= 0 || c->wrap_dl_sf[v] <= 0)
        return;
    const int k0 = base + offset + period * ((cp - offset) / period);
    const int ip = nb_sf_index(c, v, p), ik0 = nb_sf_index(c, v, k0);
    const int d = ip - ik0;
    if (d >= rmax)
        return;
    int next = k0 + period;
    if (base + NB_SF_CYCLE <= k0 + period)
        next = base + NB_SF_CYCLE + offset;
    const int e0 = m - 3 > 0 ? m - 3 : 0;
    for (int e = e0; e <= m; e++) {
        const int r = 1 << e;
        const int end = f == 0 ? nb_sf_pos(c, v, ik0 + rmax - 1) : nb_sf_pos(c, v, ip + r - 1);
        if (end + 5 <= next && d % r == 0) {
            ss->cand[e - e0] = 1;
            ss->any = 1;
        }
    }
    ss->rep_phase = (uint8_t)(d % 4);
    const int q = ss->rep_phase ? nb_sf_pos(c, v, ip - ss->rep_phase) % NB_SF_CIRCLE : p;
    ss->phase_sf = (uint8_t)(q % 10);
    ss->period_start = k0;
}

int
next_npdcch_candidate(NbCell *c, int p, int period, int offset, int e, int m, int *rep_phase,
                      int *phase_sf)
{
    const int rmax = 1 << m, r = 1 << e;
    const int g = gap_applies(c, rmax);
    const int v = g ? 1 : 0;
    const int e0 = m - 3 > 0 ? m - 3 : 0;
    int q = p;
    int loop;
    for (loop = 0; loop < 32; loop++) {
        NbSearchSpace t;
        memset(&t, 0, sizeof(t));
        npdcch_ss_candidates(c, q, period, offset, m, 1, &t);
        if (e >= e0 && t.cand[e - e0]) {
            if (rep_phase)
                *rep_phase = t.rep_phase;
            if (phase_sf)
                *phase_sf = t.phase_sf;
            return q;
        }
        // The next position to try.
        int x = nb_pos_add(q, 1);
        if (g && nb_in_dl_gap(c, x))
            x = nb_pos_add(x - (x & (c->dl_gap_period - 1)), c->dl_gap_duration);
        int cp = x % NB_SF_CYCLE;
        const int base = x - cp;
        if (cp < offset) {
            x = base + offset;
            cp = offset;
        }
        const int k0 = base + offset + period * ((cp - offset) / period);
        int next = k0 + period;
        if (base + NB_SF_CYCLE <= k0 + period)
            next = base + NB_SF_CYCLE + offset;
        next = nb_sf_pos(c, v, nb_sf_index(c, v, next));
        const int ik0 = nb_sf_index(c, v, k0);
        int d = nb_sf_index(c, v, x) - ik0;
        int cand = -1;
        if (d < rmax) {
            d = (d + r - 1) / r * r;
            if (d + r <= rmax) {
                const int end = nb_sf_pos(c, v, ik0 + d + r - 1);
                if (end + 5 <= next)
                    cand = nb_sf_pos(c, v, ik0 + d);
            }
        }
        q = (cand >= 0 ? cand : next) % NB_SF_CIRCLE;
    }
    TVK_ASSERT(loop < 32);
    return -1;
}

/* ---- NPDSCH ---- */

int
npdsch_alloc(NbCell *c, int *i_sf, int *start, int n_plus5, int i_rep, int i_sf_min, int i_sf_want,
             int k0, int deadline, int gap)
{
    const uint8_t *m = dl_map(c);
    const int v = gap ? 1 : 0;
    int p = nb_pos_add(n_plus5, 0);
    int guard = 0;
    while (m[p] == NB_DL_SF_INVALID && ++guard < NB_SF_CIRCLE)
        p = nb_pos_add(p, 1);
    for (int i = 0; i < k0; i++) {
        p = nb_pos_add(p, 1);
        guard = 0;
        while (m[p] == NB_DL_SF_INVALID && ++guard < NB_SF_CIRCLE)
            p = nb_pos_add(p, 1);
    }
    if (m[p] > NB_DL_SF_USABLE_MAX || (gap && nb_in_dl_gap(c, p)))
        p = nb_sf_next_usable(c, p, gap);
    if (m[p] != NB_DL_SF_EMPTY)
        return -1;
    if (deadline >= 0 && nb_pos_diff(p, deadline) > 0)
        return -1;
    const int n_rep = nb_npdsch_n_rep_table[i_rep];
    const int want = nb_n_sf_table[i_sf_want] * n_rep;
    int count = 0, q = p;
    while (count < want) {
        if (m[q] != NB_DL_SF_EMPTY || (deadline >= 0 && nb_pos_diff(q, deadline) >= 0))
            break;
        if (++count < want)
            q = nb_sf_next_usable(c, q, gap);
    }
    const int ach = count / n_rep;
    if (ach < nb_n_sf_table[i_sf_min])
        return -1;
    int s = 0;
    while (s < 7 && nb_n_sf_table[s + 1] <= ach)
        s++;
    *start = p;
    *i_sf = s;
    const int n = nb_n_sf_table[s] * n_rep;
    const int w = c->wrap_dl_sf[v];
    TVK_ASSERT((n - 1) < w);
    return nb_sf_pos(c, v, (nb_sf_index(c, v, p) + n - 1) % w) % NB_SF_CIRCLE;
}

void
npdsch_mark(NbCell *c, int start, int i_rep, int i_sf, int gap)
{
    const int n = nb_n_sf_table[i_sf] * nb_npdsch_n_rep_table[i_rep];
    int k = start;
    for (int i = 0; i < n; i++) {
        if (i)
            k = nb_sf_next_usable(c, k, gap);
        TVK_ASSERT(c->dl_sf_alloc[k] == NB_DL_SF_EMPTY);
        c->dl_sf_alloc[k] = NB_DL_SF_NPDSCH;
    }
}

/* ---- NPUSCH ---- */

int
npusch_sc_group_free(int mask, int n_sc_ru_idx, int range_mask)
{
    const int taken = (mask | ~range_mask) & 0xfff;
    switch (n_sc_ru_idx) {
    case 0:
        return taken != 0xfff;
    case 1:
        for (int g = 0; g < 12; g += 3)
            if (!((taken >> g) & 7))
                return 1;
        return 0;
    case 2:
        return !(taken & 0x3f) || !(taken & 0xfc0);
    default:
        return taken == 0;
    }
}

namespace
{

// Lowest free group of @p taken, -1 when none.
int
lowest_group(int taken, int w, int range_mask)
{
    taken = (taken | ~range_mask) & 0xfff;
    const int gm = (1 << w) - 1;
    for (int g = 0; g + w <= 12; g += w)
        if (!((taken >> g) & gm))
            return g;
    return -1;
}

// The span length of I_RU @p i.
inline int
span_15k(int i, int x, int idx, int an)
{
    return an ? 2 << x : nb_n_sf_table[i] << (x + 3 - idx);
}

inline int
span_3k75(int i, int x, int an)
{
    return an ? 4 << x : (nb_n_sf_table[i] * 16) << x;
}

constexpr int UL_SCAN_MAX = 4 * NB_SF_CIRCLE / 10;

} // namespace

int
npusch_search_15k(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last,
                  int n_sc_ru_idx, int an, int sc_lo, int sc_hi)
{
    static const int width[4] = {1, 3, 6, 12};
    const int w = width[n_sc_ru_idx];
    const int range = ((1 << (sc_hi + 1)) - 1) & ~((1 << sc_lo) - 1);
    if (an)
        first = last = 0;
    if (last < first) {
        *end = nb_pos_add(s, -1);
        return -1;
    }
    // Pass 1.
    if (n_sc_ru_idx != 3) {
        int run = 0, run_np = 0, n = 0, best = -1, best_sc = -1, best_end = -1;
        int pos = s, stopped = 0;
        for (int i = first; i <= last && !stopped; i++) {
            const int len = span_15k(i, x, n_sc_ru_idx, an);
            while (n < len) {
                const NbUlFrameAlloc *f = ul_frame(c, pos);
                const int mk = f->sc15_mask[pos % 10];
                if (!f->nprach_mask[pos % 10])
                    run_np |= mk;
                if (!npusch_sc_group_free(run | mk, n_sc_ru_idx, range)) {
                    stopped = 1;
                    break;
                }
                run |= mk;
                n++;
                const int last_pos = pos;
                pos = nb_pos_add(pos, 1 + (n % 256 == 0 ? 40 : 0));
                if (n == len) {
                    best = i;
                    best_sc = n_sc_ru_idx == 0 ? lowest_group(run, 1, range)
                                               : lowest_group(run, w, range);
                    best_end = last_pos;
                }
            }
        }
        if (best >= 0) {
            *i_ru = best;
            *end = best_end;
            return best_sc;
        }
        if (!npusch_sc_group_free(run_np, n_sc_ru_idx, range))
            return -1;
    }
    // Pass 2: group by group, NPRACH subframes postponed.
    for (int g = 0; g + w <= 12; g += w) {
        const int gm = ((1 << w) - 1) << g;
        if ((gm & range) != gm)
            continue;
        const uint64_t gnp = nprach_bits_of_group(g, w);
        int n = 0, pos = s, done = -1, done_end = -1, steps = 0;
        const int len_last = span_15k(last, x, n_sc_ru_idx, an);
        int i = first;
        while (n < len_last && steps++ < UL_SCAN_MAX) {
            const NbUlFrameAlloc *f = ul_frame(c, pos);
            if (f->nprach_mask[pos % 10] & gnp) {
                pos = nb_pos_add(pos, 1);
                continue;
            }
            if (f->sc15_mask[pos % 10] & gm)
                break;
            n++;
            while (i <= last && n == span_15k(i, x, n_sc_ru_idx, an)) {
                done = i++;
                done_end = pos;
            }
            pos = nb_pos_add(pos, 1 + (n % 256 == 0 ? 40 : 0));
        }
        if (done >= first) {
            *i_ru = done;
            *end = done_end;
            return g;
        }
    }
    return -1;
}

int
npusch_search_3k75(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last, int an,
                   int sc_lo, int sc_hi)
{
    if (s & 1)
        return -1;
    const uint64_t range = (((sc_hi >= 63 ? ~0ull : (2ull << sc_hi) - 1)) & ~((1ull << sc_lo) - 1));
    if (an)
        first = last = 0;
    if (last < first) {
        *end = nb_pos_add(s, -1);
        return -1;
    }
    auto lowest = [&](uint64_t taken) {
        const uint64_t free_ = ~taken & range;
        return free_ ? __builtin_ctzll(free_) : -1;
    };
    // Pass 1.
    uint64_t run = 0, run_np = 0;
    int n = 0, best = -1, best_sc = -1, best_end = -1, pos = s, stopped = 0;
    for (int i = first; i <= last && !stopped; i++) {
        const int len = span_3k75(i, x, an);
        while (n < len) {
            const NbUlFrameAlloc *f = ul_frame(c, pos);
            const uint64_t mk = f->slot_mask[(pos % 10) / 2];
            if (!f->nprach_mask[pos % 10] && !f->nprach_mask[pos % 10 + 1])
                run_np |= mk;
            if (!(~(run | mk) & range)) {
                stopped = 1;
                break;
            }
            run |= mk;
            n++;
            const int last_pos = pos + 1;
            pos = nb_pos_add(pos, 2 + (n % 128 == 0 ? 40 : 0));
            if (n == len) {
                best = i;
                best_sc = lowest(run);
                best_end = nb_pos_add(last_pos, 0);
            }
        }
    }
    if (best >= 0) {
        *i_ru = best;
        *end = best_end;
        return best_sc;
    }
    if (!(~run_np & range))
        return -1;
    // Pass 2.
    for (int sc = sc_lo; sc <= sc_hi; sc++) {
        const uint64_t b = 1ull << sc;
        int k = 0, q = s, done = -1, done_end = -1, steps = 0, i = first;
        const int len_last = span_3k75(last, x, an);
        while (k < len_last && steps++ < UL_SCAN_MAX) {
            const NbUlFrameAlloc *f = ul_frame(c, q);
            if ((f->nprach_mask[q % 10] | f->nprach_mask[q % 10 + 1]) & b) {
                q = nb_pos_add(q, 2);
                continue;
            }
            if (f->slot_mask[(q % 10) / 2] & b)
                break;
            k++;
            while (i <= last && k == span_3k75(i, x, an)) {
                done = i++;
                done_end = nb_pos_add(q, 1);
            }
            q = nb_pos_add(q, 2 + (k % 128 == 0 ? 40 : 0));
        }
        if (done >= first) {
            *i_ru = done;
            *end = done_end;
            return sc;
        }
    }
    return -1;
}

int
npusch_alloc(NbCell *c, int *i_ru, int *end, int s, int x, int first, int last, int sc15k,
             int n_sc_ru_idx)
{
    if (sc15k)
        return npusch_search_15k(c, i_ru, end, s, x, first, last, n_sc_ru_idx, 0, 0, 11);
    TVK_ASSERT(n_sc_ru_idx == 0);
    const int g = c->ul_edge_guard;
    return npusch_search_3k75(c, i_ru, end, s, x, first, last, 0, g, 47 - g);
}

void
npusch_mark_internal(NbCell *c, int s, int x, int i_ru, int sc15k, int n_sc_ru_idx, int first_sc,
                     int an)
{
    if (sc15k) {
        static const int width[4] = {1, 3, 6, 12};
        const int w = width[n_sc_ru_idx];
        const int len = span_15k(i_ru, x, n_sc_ru_idx, an);
        const uint64_t gnp = nprach_bits_of_group(first_sc, w);
        int lo = 4 * first_sc - 2, hi = 4 * (first_sc + w) + 1;
        if (lo < 0)
            lo = 0;
        if (hi > 47)
            hi = 47;
        const uint64_t sm = ((2ull << hi) - 1) & ~((1ull << lo) - 1);
        const uint16_t gm = (uint16_t)(((1 << w) - 1) << first_sc);
        int n = 0, pos = s, steps = 0;
        while (n < len && steps++ < UL_SCAN_MAX) {
            NbUlFrameAlloc *f = ul_frame(c, pos);
            if (f->nprach_mask[pos % 10] & gnp) {
                pos = nb_pos_add(pos, 1);
                continue;
            }
            f->sc15_mask[pos % 10] |= gm;
            f->slot_mask[(pos % 10) / 2] |= sm;
            n++;
            pos = nb_pos_add(pos, 1 + (n % 256 == 0 ? 40 : 0));
        }
        return;
    }
    TVK_ASSERT(n_sc_ru_idx == 0);
    TVK_ASSERT((s & 1) == 0);
    const int len = span_3k75(i_ru, x, an);
    const uint64_t b = 1ull << first_sc;
    const int q15 = first_sc / 4;
    uint16_t m15 = (uint16_t)(1u << q15);
    if (first_sc % 4 == 0 && q15 > 0)
        m15 |= (uint16_t)(1u << (q15 - 1));
    if (first_sc % 4 == 3 && q15 < 11)
        m15 |= (uint16_t)(1u << (q15 + 1));
    int k = 0, q = s, steps = 0;
    while (k < len && steps++ < UL_SCAN_MAX) {
        NbUlFrameAlloc *f = ul_frame(c, q);
        if ((f->nprach_mask[q % 10] | f->nprach_mask[q % 10 + 1]) & b) {
            q = nb_pos_add(q, 2);
            continue;
        }
        f->slot_mask[(q % 10) / 2] |= b;
        f->sc15_mask[q % 10] |= m15;
        f->sc15_mask[q % 10 + 1] |= m15;
        k++;
        q = nb_pos_add(q, 2 + (k % 128 == 0 ? 40 : 0));
    }
}
