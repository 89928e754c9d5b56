// Scheduling rules of LTE-M UEs that depend only on the cell: MPDCCH
// starts (TS 36.213 9.1.5), the PUSCH start after the MPDCCH (TS 36.213 8.0
// and Table 8-2), the PRB search within a narrowband and the paging block.
#include "enb/lte_mac/br_sched.h"

#include "common/log.h"
#include "libcutils/assert.h"

#include <string.h>
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/lte_mac/sched_services.h"

namespace
{

constexpr int kLogChanMpdcch = 10; // the EPDCCH column of the PHY log

// PUSCH delay k of TDD UL/DL configurations by subframe, 0 where none
// (TS 36.213 Table 8-2).
constexpr int k_tdd_pusch_delay[7][10] = {
        {4, 6, 0, 0, 0, 4, 6, 0, 0, 0}, {0, 6, 0, 0, 4, 0, 6, 0, 0, 4},
        {0, 0, 0, 4, 0, 0, 0, 0, 4, 0}, {4, 0, 0, 0, 0, 0, 0, 0, 4, 4},
        {0, 0, 0, 0, 0, 0, 0, 0, 4, 4}, {0, 0, 0, 0, 0, 0, 0, 0, 4, 0},
        {7, 7, 0, 0, 0, 7, 7, 0, 0, 5}};

bool
free_run(const uint64_t *mask, int first, int count)
{
    for (int r = first; r < first + count; r++)
        if ((mask[r >> 6] >> (r & 63)) & 1)
            return false;
    return true;
}

} // namespace

bool
br_mpdcch_start_ok_at(const LteCell *cell, int tti, int g_rmax, int log2_step, int log2_rmax)
{
    const LteCellBr *b = &cell->br;
    const int sf = tti % 10;
    if (cell->dl_bw.n_nb <= 2 && (sf == 0 || sf == 5))
        return false;
    const LteSfPattern *pat = nullptr;
    if (cell->is_tdd && log2_rmax > 0 && b->dl_sf_rmax.present)
        pat = &b->dl_sf_rmax.pat;
    else if (b->dl_sf.present)
        pat = &b->dl_sf.pat;
    if (!lte_sf_is_valid(pat, tti))
        return false;
    if (cell->is_tdd && cell->sf_type[sf] == 2 && !lte_epdcch_sf_class(cell->dwpts_len, 0, 0))
        return false;
    if (g_rmax <= 1)
        return true;
    const int f = tti - tti % g_rmax;
    if (f + g_rmax > 10240)
        return false;
    const int r_max = 1 << log2_rmax;
    const int last = lte_sf_add_valid(pat, f, r_max - 1);
    if ((last - f + 10240) % 10240 >= g_rmax) {
        LogCtx *log = cell->cell_common.log;
        if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_cell_log(cell, -1, tti, 0, -1, kLogChanMpdcch,
                         "Absolute MPDCCH period (rMax*G = %d) between TTI [%d;%d]too small to fit "
                         "MPDCCH for r_max=%d with chosen BL/CE DL subframe bitmap\n",
                         g_rmax, f, f + g_rmax - 1, r_max);
            lte_log_stop(log);
        }
        return false;
    }
    int l = 0;
    for (int u = f; u < tti; u++)
        l += lte_sf_is_valid(pat, u);
    return l < r_max && l % (1 << log2_step) == 0;
}

bool
br_mpdcch_start_ok(const LteCell *cell, int g_rmax, int log2_step, int log2_rmax)
{
    return br_mpdcch_start_ok_at(cell, cell->tti.dl_tti, g_rmax, log2_step, log2_rmax);
}

int
br_ul_get_rx_tti(const LteCell *cell, int tti_last, int ul_index)
{
    int t = tti_last;
    int k;
    if (!cell->is_tdd) {
        k = cell->harq_delay > 0 ? cell->harq_delay : 4;
    } else {
        const int *d = k_tdd_pusch_delay[cell->uldl_config % 7];
        int n = 0;
        while (d[t % 10] == 0 && n++ < 10)
            t++;
        k = d[t % 10];
        if (ul_index) {
            const LteCell *s = cell;
            TVK_ASSERT(s->uldl_config == 0);
            if (k != 6)
                return -1;
            k = 7;
        }
        if (k == 0)
            return -1;
    }
    return (t + k) % 10240;
}

int
br_nb_find_free(const uint64_t *mask, int nb_first_prb, int count, int from_top, int aligned)
{
    if (count < 1 || count > 6)
        return ALLOC_CRB_BR_FAILURE;
    const int step = aligned ? count : 1;
    const int last = aligned ? (6 / count - 1) * count : 6 - count;
    if (from_top) {
        for (int o = last; o >= 0; o -= step)
            if (free_run(mask, nb_first_prb + o, count))
                return o;
    } else {
        for (int o = 0; o <= last; o += step)
            if (free_run(mask, nb_first_prb + o, count))
                return o;
    }
    return ALLOC_CRB_BR_FAILURE;
}

int
br_paging_tbs(int len)
{
    static constexpr int sizes[8] = {5, 7, 9, 15, 17, 18, 22, 26};
    for (int s : sizes)
        if (s >= len)
            return s;
    return -1;
}

/* ---- Half-duplex map of bandwidth-reduced UEs ---- */

namespace
{

// Entries are tagged with their TTI: an entry written for another TTI (128
// or more subframes ago) reads as free, so the map needs no clean-up pass.
void
map_set(LteUeCtx *ue, int tti, int v)
{
    tti = (tti % 10240 + 10240) % 10240;
    ue->br_hd_map[tti & 127] = (uint8_t)v;
    ue->br_hd_tti[tti & 127] = (int16_t)tti;
}

void
guard(LteUeCtx *ue, int tti, int mine, int other)
{
    const int v = hdfdd_map_get(ue, tti);
    if (v == HDFDD_MAP_FREE)
        map_set(ue, tti, mine);
    else if (v == other)
        map_set(ue, tti, HDFDD_MAP_GUARD_BOTH);
}

} // namespace

int
hdfdd_map_get(const LteUeCtx *ue, int tti)
{
    tti = (tti % 10240 + 10240) % 10240;
    return ue->br_hd_tti[tti & 127] == tti ? (int)ue->br_hd_map[tti & 127] : (int)HDFDD_MAP_FREE;
}

void
hdfdd_mark_ul(LteUeCtx *ue, const LteCell *cell, int tti, int count, int control)
{
    const LteSfPattern *ul = cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
    const int v = control ? HDFDD_MAP_UL_CTRL : count > 1 ? HDFDD_MAP_UL_REP : HDFDD_MAP_UL_SINGLE;
    int t = lte_sf_add_valid(ul, tti, 0);
    for (int i = 0; i < count; i++) {
        map_set(ue, t, v);
        guard(ue, t - 1, HDFDD_MAP_GUARD_UL, HDFDD_MAP_GUARD_DL);
        guard(ue, t + 1, HDFDD_MAP_GUARD_UL, HDFDD_MAP_GUARD_DL);
        t = lte_sf_add_valid(ul, t, 1);
    }
}

void
hdfdd_mark_dl(LteUeCtx *ue, const LteCell *cell, int tti, int count)
{
    const LteSfPattern *dl = cell->br.dl_sf.present ? &cell->br.dl_sf.pat : nullptr;
    int t = lte_sf_add_valid(dl, tti, 0);
    for (int i = 0; i < count; i++) {
        map_set(ue, t, HDFDD_MAP_DL);
        guard(ue, t - 1, HDFDD_MAP_GUARD_DL, HDFDD_MAP_GUARD_UL);
        guard(ue, t + 1, HDFDD_MAP_GUARD_DL, HDFDD_MAP_GUARD_UL);
        t = lte_sf_add_valid(dl, t, 1);
    }
}

void
hdfdd_reset(LteUeCtx *ue, int)
{
    memset(ue->br_hd_map, 0, sizeof ue->br_hd_map);
    memset(ue->br_hd_tti, 0xff, sizeof ue->br_hd_tti);
}

bool
hdfdd_br_ul_allowed(const LteUeCtx *ue, int tti)
{
    const LteUeCtx *r = ue;
    TVK_ASSERT(r->hdfdd_type == HDFDD_TYPE_B);
    const int v = hdfdd_map_get(ue, tti);
    return v < HDFDD_MAP_DL || v == HDFDD_MAP_GUARD_UL;
}

bool
hdfdd_br_dl_allowed(const LteUeCtx *ue, int tti)
{
    const LteUeCtx *r = ue;
    TVK_ASSERT(r->hdfdd_type == HDFDD_TYPE_B);
    const int v = hdfdd_map_get(ue, tti);
    return v == HDFDD_MAP_FREE || v == HDFDD_MAP_DL || v == HDFDD_MAP_GUARD_DL;
}
