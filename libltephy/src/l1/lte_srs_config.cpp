// Cell-specific SRS configuration and the per-TTI SRS tests (TS 36.211
// 5.5.3).
#include "libltephy/lte_srs_config.h"

#include "libcutils/assert.h"

#include <string.h>

// TS 36.211 Tables 5.5.3.2-1 .. 5.5.3.2-4.
const LteSrsBwRow lte_srs_bw_tables[4][8] = {
        {
                // 6 <= N_RB_UL <= 40
                {{36, 1, 12, 3, 4, 3, 4, 1}},
                {{32, 1, 16, 2, 8, 2, 4, 2}},
                {{24, 1, 4, 6, 4, 1, 4, 1}},
                {{20, 1, 4, 5, 4, 1, 4, 1}},
                {{16, 1, 4, 4, 4, 1, 4, 1}},
                {{12, 1, 4, 3, 4, 1, 4, 1}},
                {{8, 1, 4, 2, 4, 1, 4, 1}},
                {{4, 1, 4, 1, 4, 1, 4, 1}},
        },
        {
                // 40 < N_RB_UL <= 60
                {{48, 1, 24, 2, 12, 2, 4, 3}},
                {{48, 1, 16, 3, 8, 2, 4, 2}},
                {{40, 1, 20, 2, 4, 5, 4, 1}},
                {{36, 1, 12, 3, 4, 3, 4, 1}},
                {{32, 1, 16, 2, 8, 2, 4, 2}},
                {{24, 1, 4, 6, 4, 1, 4, 1}},
                {{20, 1, 4, 5, 4, 1, 4, 1}},
                {{16, 1, 4, 4, 4, 1, 4, 1}},
        },
        {
                // 60 < N_RB_UL <= 80
                {{72, 1, 24, 3, 12, 2, 4, 3}},
                {{64, 1, 32, 2, 16, 2, 4, 4}},
                {{60, 1, 20, 3, 4, 5, 4, 1}},
                {{48, 1, 24, 2, 12, 2, 4, 3}},
                {{48, 1, 16, 3, 8, 2, 4, 2}},
                {{40, 1, 20, 2, 4, 5, 4, 1}},
                {{36, 1, 12, 3, 4, 3, 4, 1}},
                {{32, 1, 16, 2, 8, 2, 4, 2}},
        },
        {
                // 80 < N_RB_UL <= 110
                {{96, 1, 48, 2, 24, 2, 4, 6}},
                {{96, 1, 32, 3, 16, 2, 4, 4}},
                {{80, 1, 40, 2, 20, 2, 4, 5}},
                {{72, 1, 24, 3, 12, 2, 4, 3}},
                {{64, 1, 32, 2, 16, 2, 4, 4}},
                {{60, 1, 20, 3, 4, 5, 4, 1}},
                {{48, 1, 24, 2, 12, 2, 4, 3}},
                {{48, 1, 16, 3, 8, 2, 4, 2}},
        },
};

namespace
{
// TS 36.211 Tables 5.5.3.3-1 (FDD) and 5.5.3.3-2 (TDD): T_SFC and the
// Delta_SFC offsets as a bit mask.
struct SrsSubframeConfig {
    uint8_t period;
    uint16_t offsets;
};

constexpr SrsSubframeConfig srs_sf_fdd[15] = {
        {1, 0x001},  {2, 0x001},  {2, 0x002},  {5, 0x001},  {5, 0x002},
        {5, 0x004},  {5, 0x008},  {5, 0x003},  {5, 0x00c},  {10, 0x001},
        {10, 0x002}, {10, 0x004}, {10, 0x008}, {10, 0x15f}, {10, 0x17f},
};

constexpr SrsSubframeConfig srs_sf_tdd[14] = {
        {5, 0x002}, {5, 0x006},  {5, 0x00a},  {5, 0x012},  {5, 0x00e},  {5, 0x016},  {5, 0x01a},
        {5, 0x01e}, {10, 0x046}, {10, 0x04a}, {10, 0x0c2}, {10, 0x146}, {10, 0x24a}, {10, 0x0d2},
};
} // namespace

const LteSrsBwRow *
lte_srs_bw_table(int n_rb_ul)
{
    TVK_ASSERT(n_rb_ul >= 6 && n_rb_ul <= 110);
    const int t = n_rb_ul <= 40 ? 0 : n_rb_ul <= 60 ? 1 : n_rb_ul <= 80 ? 2 : 3;
    return lte_srs_bw_tables[t];
}

void
srs_get_subframe_info(uint8_t *mask, int srs_subframe_config, int tdd)
{
    TVK_ASSERT(srs_subframe_config >= 0);
    SrsSubframeConfig c;
    if (tdd) {
        TVK_ASSERT(srs_subframe_config <= 13);
        c = srs_sf_tdd[srs_subframe_config];
    } else {
        TVK_ASSERT(srs_subframe_config <= 14);
        c = srs_sf_fdd[srs_subframe_config];
    }
    for (int i = 0; i < 10; i++)
        mask[i] = (uint8_t)(c.offsets >> (i % c.period) & 1);
}

int
lte_srs_bw_config_valid(int n_rb_ul, int c_srs)
{
    if (c_srs < 0 || c_srs > 7)
        return 0;
    return n_rb_ul >= lte_srs_bw_table(n_rb_ul)[c_srs].v[0];
}

void
srs_init_config(LteSrsConfig *s, const LteSrsCellSettings *cs, int tdd, int n_rb_ul,
                int uldl_config, const uint8_t *prach_fmt4)
{
    memset(s, 0, sizeof(*s));
    if (!cs->enabled)
        return;
    s->enabled = 1;
    s->tdd = (uint8_t)(tdd ? 1 : 0);
    s->n_rb_ul = n_rb_ul;
    if (tdd) {
        TVK_ASSERT(uldl_config >= 0 && uldl_config <= 6);
        s->n_sp = uldl_config <= 2 || uldl_config == 6 ? 2 : 1;
    }
    s->c_srs = cs->bw_config;
    TVK_ASSERT((unsigned)s->c_srs <= 7);
    s->srs_subframe_config = cs->sf_config;
    s->ack_nack_srs = cs->ack_nack_srs ? 1 : 0;
    s->max_up_pts = tdd && cs->max_up_pts ? 1 : 0;
    srs_get_subframe_info(s->sf_mask, s->srs_subframe_config, tdd);
    const LteSrsBwRow *table = lte_srs_bw_table(n_rb_ul);
    memcpy(s->m_srs_table, table[s->c_srs].v, 8);
    TVK_ASSERT(s->m_srs_table[0] <= n_rb_ul);

    if (!s->max_up_pts)
        return;
    // m_SRS,0^max of each UpPTS: special subframes 1, 6, 11, 16 of the two
    // frames, the second half-frame only with two switch points.
    for (int i = 0; i < 4; i++) {
        const int half = i & 1;
        if (half >= s->n_sp)
            continue;
        const int sf = 10 * (i >> 1) + 5 * half + 1;
        const int n_ra = prach_fmt4 ? prach_fmt4[sf] : 0;
        const int limit = n_rb_ul - 6 * n_ra;
        for (int c = 0; c < 8; c++) {
            if (table[c].v[0] <= limit) {
                s->m_srs0_max[i] = table[c].v[0];
                break;
            }
        }
    }
}

static int
srs_subframe(const LteSrsConfig *s, int subframe)
{
    return s->enabled && s->sf_mask[((subframe % 10) + 10) % 10];
}

int
lte_srs_ack_shortened(const LteSrsConfig *s, int subframe)
{
    return srs_subframe(s, subframe) && s->ack_nack_srs;
}

int
lte_srs_pusch_overlap(const LteSrsConfig *s, const RbAlloc *list, int subframe)
{
    if (!srs_subframe(s, subframe))
        return 0;
    const int m0 = s->m_srs_table[0];
    const int lo = s->n_rb_ul / 2 - m0 / 2, hi = lo + m0;
    for (int i = 0; i < list->n_ranges; i++) {
        const int a = list->ranges[i].start, b = a + list->ranges[i].len;
        if (a < hi && b > lo)
            return 1;
    }
    return 0;
}

int
lte_srs_position(int *bw, const LteSrsConfig *s, const LteSrsUeParams *ue, int sfn, int subframe,
                 int up_pts, int up_pts_sym)
{
    TVK_ASSERT(s->enabled);
    const int n = s->n_rb_ul;
    const int half = subframe >= 5 ? 1 : 0;
    const int n_f = sfn % 1024;
    int m = s->m_srs_table[0];
    int k0;
    if (up_pts) {
        if (s->max_up_pts)
            m = s->m_srs0_max[2 * (n_f % 2) + half];
        k0 = ((n_f % 2) * (2 - s->n_sp) + half) % 2 == 0 ? n - m : 0;
    } else {
        k0 = n / 2 - m / 2;
    }
    TVK_ASSERT(ue->b_srs >= 0 && ue->b_srs <= 3);

    int n_srs = 0;
    if (ue->b_hop < ue->b_srs) {
        if (s->tdd && ue->t_srs == 2) {
            const int pos = up_pts ? up_pts_sym : subframe % 5;
            n_srs = 2 * s->n_sp * n_f + 2 * (s->n_sp - 1) * half + (pos == ue->t_offset ? 1 : 0);
        } else {
            TVK_ASSERT(ue->t_srs > 0);
            n_srs = (10 * n_f + subframe) / ue->t_srs;
        }
    }

    int prod = 1; // product of N_b' for b_hop < b' < b
    for (int b = 1; b <= ue->b_srs; b++) {
        const int m_b = s->m_srs_table[2 * b], n_b_count = s->m_srs_table[2 * b + 1];
        int n_b = 4 * ue->n_rrc / m_b;
        if (b > ue->b_hop) {
            int f_b;
            if (n_b_count & 1) {
                f_b = n_b_count / 2 * (n_srs / prod);
            } else {
                const int r = n_srs % (prod * n_b_count);
                f_b = n_b_count / 2 * (r / prod) + r / (2 * prod);
            }
            n_b += f_b;
            prod *= n_b_count;
        }
        k0 += m_b * (n_b % n_b_count);
    }
    *bw = ue->b_srs ? s->m_srs_table[2 * ue->b_srs] : m;
    return k0;
}
