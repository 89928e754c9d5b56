/// Scheduler support services (see sched_services.h).
#include "enb/lte_mac/sched_services.h"

#include "common/hook/hook_host.h"
#include "common/log.h"
#include "common/pcap.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/thread.h"
#include "libltephy/lte_subframe.h"
#include "libltephy/lte_tbs.h"

#include <stdarg.h>
#include <string.h>
#include <sys/time.h>

namespace
{

inline int
pos_mod(int a, int m)
{
    int r = a % m;
    return r < 0 ? r + m : r;
}

/// Common TBS by length: TBS index (7 bits) and bit 7 for the 3-RB column.
uint8_t g_common_tbs[278];
/// BR SI size index by length.
int8_t g_br_si_idx[218];
uint32_t g_tables_once;

const uint8_t k_br_si_sizes[32] = {5,   7,   9,   15,  17,  18,  22,  26,  28,  32, 35,
                                   37,  41,  42,  49,  61,  69,  75,  79,  87,  97, 105,
                                   113, 125, 133, 141, 153, 161, 173, 185, 201, 217};

void
common_tbs_tables_init(void *, void *)
{
    for (int len = 0; len <= 277; len++) {
        int best = 0x7FFFFFFF;
        uint8_t entry = 0;
        for (int i = 0; i <= 26; i++)
            for (int col = 0; col < 2; col++) {
                int x = get_transport_block_size(2 + col, i);
                // On equal sizes the 3-RB entry wins (visited second).
                if (x >= len && (x < best || (x == best && col == 1))) {
                    best = x;
                    entry = (uint8_t)(i | (col << 7));
                }
            }
        g_common_tbs[len] = entry;
    }
    for (int len = 0; len <= 217; len++)
        for (int k = 0; k < 32; k++)
            if (k_br_si_sizes[k] >= len) {
                g_br_si_idx[len] = (int8_t)k;
                break;
            }
}

/// The TTI reached @p n valid subframes after @p t (every subframe without
/// a pattern).
inline int
add_valid(const LteSfPattern *p, int t, int n)
{
    return p ? lte_sf_add_valid(p, t, n) : pos_mod(t + n, 10240);
}

} // namespace

int
diff_tti(int a, int b)
{
    return pos_mod(a - b + 5120, 10240) - 5120;
}

int
ue_meas_gap_collides(const UeMeasGap gaps[2], int first_tti, int count, int downlink,
                     const LteSfPattern *dl_valid)
{
    if (count > 16)
        return 0;
    for (int k = 0; k < 2; k++) {
        const UeMeasGap *g = &gaps[k];
        if (!g->active || g->period <= 0)
            continue;
        int span, f;
        if (downlink) {
            span = pos_mod(add_valid(dl_valid, first_tti, count - 1) - first_tti, 10240);
            f = 6;
        } else {
            span = count - 1;
            f = 7;
        }
        if (span >= g->period)
            return 1;
        int a = pos_mod(first_tti + g->period - g->offset, g->period);
        int e = a + span;
        if (e >= g->period)
            e -= g->period;
        if (e < a || a < f)
            return 1;
    }
    return 0;
}

void
ul_rb_mask_union(const LteCell *cell, uint64_t mask[2], int first_tti, int count,
                 const LteSfPattern *ul_valid)
{
    int t = first_tti;
    mask[0] = cell->ul_sf[t % LTE_UL_SF_RING].rb_map[0];
    mask[1] = cell->ul_sf[t % LTE_UL_SF_RING].rb_map[1];
    for (int k = 1; k < count; k++) {
        if (cell->is_tdd) {
            int d = 1;
            while (d < 10 && cell->sf_type[(t + d) % 10] != 1)
                d++;
            t = (t + d) % 10240;
        } else {
            t = add_valid(ul_valid, t, 1);
        }
        mask[0] |= cell->ul_sf[t % LTE_UL_SF_RING].rb_map[0];
        mask[1] |= cell->ul_sf[t % LTE_UL_SF_RING].rb_map[1];
    }
}

int
pusch_hopped_rb_start(const LteCell *cell, const UlHopAlloc *a, int parity)
{
    const LteRbCellParams *p = &cell->rb_params;
    bool inter = p->pusch.hopping_mode == 0;
    if (a->type == 1)
        return inter && (parity & 1)
                       ? pusch_rb_map_freq_hopping1(&p->pusch, a->rb_start, a->n_rb, a->hop_bits)
                       : a->rb_start;
    if (a->type == 2)
        return inter && p->pusch.n_sb <= 1 && (parity & 1)
                       ? cell->ul_demod_cfg.n_rb_ul - a->rb_start - a->n_rb
                       : a->rb_start;
    return a->rb_start;
}

int
common_tbs_for_len(int *tbs_index, int *col_bit, int len)
{
    dsu_once(&g_tables_once, common_tbs_tables_init, nullptr, nullptr);
    if (len < 0 || len > 277) {
        *tbs_index = 0;
        *col_bit = 0;
        return -1;
    }
    uint8_t e = g_common_tbs[len];
    *tbs_index = e & 0x7F;
    *col_bit = e >> 7;
    return get_transport_block_size(2 + *col_bit, *tbs_index);
}

int
br_si_tbs_index_for_len(int len)
{
    dsu_once(&g_tables_once, common_tbs_tables_init, nullptr, nullptr);
    if (len < 0 || len > 217)
        return -1;
    return g_br_si_idx[len];
}

int
phr_entry_parse(const uint8_t *buf, int len, int *pos, int *p_cmax)
{
    if (*pos >= len) {
        *p_cmax = PHR_ABSENT;
        return PHR_ABSENT;
    }
    uint8_t b = buf[*pos];
    if (b & 0x40) {
        *p_cmax = PHR_ABSENT;
        *pos += 1;
    } else if (*pos + 1 < len) {
        *p_cmax = buf[*pos + 1] & 0x3F;
        *pos += 2;
    } else {
        *p_cmax = PHR_ABSENT;
        *pos += 1;
    }
    return b & 0x3F;
}

UeServCell *
ue_find_serv_cell(UECommon *ue, int index)
{
    for (int k = 0; k < ue->serv_cell_count; k++) {
        UeServCell *sc = ue->serv_cells[k];
        if (!sc)
            continue;
        if (sc->serv_cell_index == index)
            return sc;
        if (sc->serv_cell_index > index)
            break;
    }
    return nullptr;
}

void
ue_ta_estimate_add(UeTaAccum *ue, CellTaStats *stats, float ta)
{
    if (ue->suspended)
        return;
    float v = ta < -4 ? -4 : ta > 4 ? 4 : ta;
    ue->sum += v;
    ue->count++;
    if (!stats)
        return;
    if (stats->count == 0 || v < stats->min)
        stats->min = v;
    if (stats->count == 0 || v > stats->max)
        stats->max = v;
    stats->sum += v;
    stats->sum2 += (double)v * v;
    stats->count++;
}

void
ue_restart_ap_cqi_timer(LteUeCtx *ue)
{
    const LteCell *cell = reinterpret_cast<const LteCell *>(ue->c.cell_common);
    if (!cell || cell->csi.ap_cqi_period <= 0 || ue->sched.ap_cqi_due || !ue->c.enb)
        return;
    // Re-armed at every call: the expiry is always now + the period of the
    // UE's primary cell (a running timer is moved).
    lte_timer_start(&ue->ap_cqi_timer, ue->c.enb->tti + cell->csi.ap_cqi_period);
}

void
ue_ap_cqi_timer_cb(void *opaque, Timer *)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(opaque);
    ue->sched.ap_cqi_due = 1;
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        if (ue->c.serv_cells[i])
            ue_update_sched_elem(ue->c.serv_cells[i]);
}

int
ue_tpc_from_snr(float *snr_est, float *epre_est, float snr_target, float epre_max)
{
    float d = epre_max - *epre_est;
    if (d >= 0)
        d = 0.2f * (snr_target - *snr_est);
    float step;
    int code;
    if (d >= 2) {
        step = 3;
        code = 3;
    } else if (d >= 0.5f) {
        step = 1;
        code = 2;
    } else if (d <= -0.5f) {
        step = -1;
        code = 0;
    } else {
        return 1;
    }
    *snr_est += step;
    *epre_est += step;
    return code;
}

BrPucchRep *
rx_pucch_rep_create_context(BrPucchRep reps[MAX_BR_PUCCH_REP], const UeMeasGap gaps[2],
                            const LteSfPattern *ul_valid, int rep_idx, int ul_tti)
{
    static const uint8_t k_reps[16] = {1, 2, 4, 8, 4, 8, 16, 32, 1, 2, 4, 8, 12, 16, 24, 32};
    int r = k_reps[rep_idx & 15];
    int i = 0;
    while (i < MAX_BR_PUCCH_REP && reps[i].active)
        i++;
    TVK_ASSERT(i < MAX_BR_PUCCH_REP);
    BrPucchRep *pr = &reps[i];
    pr->active = 1;
    pr->first_tti = ul_tti;
    pr->last_tti = r == 1 ? ul_tti : add_valid(ul_valid, ul_tti, r - 1);
    for (;;) {
        bool in_gap = false;
        for (int k = 0; k < 2 && gaps; k++)
            if (gaps[k].active && gaps[k].period > 0 &&
                pos_mod(pr->last_tti + gaps[k].period - gaps[k].offset, gaps[k].period) <= 6)
                in_gap = true;
        if (!in_gap)
            break;
        pr->last_tti = pos_mod(pr->last_tti - 1, 10240);
    }
    TVK_ASSERT(diff_tti(pr->last_tti, ul_tti) >= 0);
    return pr;
}

uint32_t
bits_to_uint(const uint8_t *bits, int count)
{
    uint32_t r = 0;
    for (int i = 0; i < count; i++)
        r |= (uint32_t)(bits[i] & 1) << (count - 1 - i);
    return r;
}

void
get_time_sec_usec(uint32_t *sec, uint32_t *usec)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = (uint32_t)tv.tv_sec;
    *usec = (uint32_t)tv.tv_usec;
}

void
lte_cell_pcap_info_init(const LteCell *cell, MacPcapInfo *info, int direction)
{
    memset(info, 0, sizeof(*info));
    const EnbCtx *enb = cell->cell_common.enb;
    if (enb && enb->internal_time_ref == 1) {
        const int64_t us = enb->tick * 125;
        info->sec = (uint32_t)(us / 1000000);
        info->usec = (uint32_t)(us % 1000000);
    } else {
        get_time_sec_usec(&info->sec, &info->usec);
    }
    info->radio_type = cell->is_tdd ? 1 : 0;
    info->direction = (uint8_t)direction;
}

void
lte_cell_log(const LteCell *cell, int ue_id, int tti, int dir, int rnti, int channel,
             const char *format, ...)
{
    LogCtx *log = cell->cell_common.log;
    int cell_id = cell->cell_common.cell_id;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_ids(log, ue_id, dir, cell_id);
    lte_log_set_phy_ids(log, cell_id, rnti, tti, channel);
    va_list ap;
    va_start(ap, format);
    lte_vlog(log, format, ap);
    va_end(ap);
}

static void
mac_hook_point(TvkHookPoint *pt, const UECommon *ue, const CellCommon *cell, int tti,
               uint8_t *payload, int len)
{
    hook_point_init(pt, ue->type == UE_TYPE_LTE ? TVK_HOOK_LTE_MAC_PDU : TVK_HOOK_NB_MAC_PDU,
                    payload, len, -1);
    int32_t id = ue->enb_ue_id;
    uint16_t rnti = ue->rnti;
    uint16_t sfn = (uint16_t)(pos_mod(tti, 10240) / 10);
    uint8_t sf = (uint8_t)(pos_mod(tti, 10240) % 10);
    uint16_t cell_id = cell ? cell->cell_id : 0;
    memcpy(pt->info + 0, &id, 4);
    memcpy(pt->info + 4, &rnti, 2);
    memcpy(pt->info + 6, &sfn, 2);
    memcpy(pt->info + 8, &sf, 1);
    memcpy(pt->info + 10, &cell_id, 2);
}

void
ue_hook_observe_mac(TvkHookCtx *ctx, const UECommon *ue, const CellCommon *cell, int tti,
                    uint8_t *payload, int len)
{
    if (!ctx || !ctx->observe)
        return;
    TvkHookPoint pt;
    mac_hook_point(&pt, ue, cell, tti, payload, len);
    ctx->observe(ctx, &pt);
    if (hook_point_data_is_copy(&pt))
        tvk_free(pt.data); // an observer has no business copying; nothing leaks
}

int
ue_hook_modify_mac(TvkHookCtx *ctx, const UECommon *ue, const CellCommon *cell, int tti,
                   uint8_t *payload, int len, uint8_t **out, int *out_len)
{
    if (!ctx || !ctx->modify)
        return 0;
    TvkHookPoint pt;
    mac_hook_point(&pt, ue, cell, tti, payload, len);
    ctx->modify(ctx, &pt);
    if (!hook_point_data_is_copy(&pt))
        return 0;
    *out = pt.data;
    *out_len = pt.data_len;
    return 1;
}

int
ue_get_dl_buffer_state(UECommon *ue)
{
    Rbs *r = &ue->rbs;
    switch (ue->state) {
    case UE_STATE_SEND_UECRI:
        return rbs_ue_cri_pending(r, nullptr) ? 7 : -1;
    case UE_STATE_CONN_SETUP: {
        const int n = rbs_ccch_next_size(r);
        // An NR UE answered on SRB1 (RRCReestablishment, RRCResume) has no
        // CCCH message: its signalling radio bearer's data is what waits.
        if (n < 0 && ue->type == UE_TYPE_NR) {
            const NrUeCtx *nu = nr_ue(ue);
            if ((nu->reest_old_cell || nu->old_ue) && rbs_get_tx_buffer_size(r, 0) > 0)
                return 0;
        }
        return n;
    }
    default:
        break;
    }
    if (rbs_select_lc(r, 0, 0) >= 0 || ue->ta_due)
        return 0;
    if (ue->type == UE_TYPE_LTE && lte_ue(ue)->scell_act_mask)
        return 0;
    if (ue->type == UE_TYPE_NR && ue->nr_sub_state == 2) {
        int n = rbs_ccch_next_size(r);
        if (n > 0 && rbs_ue_cri_pending(r, nullptr))
            n -= 7;
        return n;
    }
    return -1;
}

/* ---- HARQ-ACK resource positions of bandwidth-reduced UEs ---- */

int
br_pucch_an_position(LteCell *cell, int tti, int resource, int count)
{
    static constexpr int k_offset[4] = {0, -1, -2, 2};
    if (count <= 0)
        return 0;
    if (!cell->br_an_ring) {
        cell->br_an_ring = static_cast<uint8_t *>(
                tvk_mallocz((size_t)BR_AN_RING_LEN * (size_t)BR_AN_POSITIONS));
        if (!cell->br_an_ring)
            return -1;
        for (int k = 0; k < BR_AN_RING_LEN; k++)
            cell->br_an_ring_tti[k] = -1;
    }
    const LteSfPattern *ul = cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
    // The entry of TTI t, emptied when it last served another TTI.
    auto entry = [cell](int t) {
        const int k = t % BR_AN_RING_LEN;
        uint8_t *e = cell->br_an_ring + (size_t)k * BR_AN_POSITIONS;
        if (cell->br_an_ring_tti[k] != t) {
            memset(e, 0, BR_AN_POSITIONS);
            cell->br_an_ring_tti[k] = (int16_t)t;
        }
        return e;
    };
    for (int i = 0; i < 4; i++) {
        const int p = resource + 2 + k_offset[i];
        if (p < 0 || p >= BR_AN_POSITIONS)
            continue;
        bool free_all = true;
        for (int r = 0; r < count && free_all; r++)
            free_all = entry(add_valid(ul, tti, r))[p] == 0;
        if (!free_all)
            continue;
        for (int r = 0; r < count; r++)
            entry(add_valid(ul, tti, r))[p] = 1;
        return i;
    }
    return -1;
}

/* ---- Power headroom, SRS and withheld uplink data ---- */

int
ue_handle_phr(LteUeCtx *ue, UeServCell *sc, const UeServCell *rx_sc, int n_prb, int ph, int p_cmax)
{
    (void)ue;
    if (ph == PHR_ABSENT)
        return -1;
    if (!sc || !sc->cell)
        return 0;
    if (p_cmax == PHR_ABSENT)
        ue_set_phr(sc, 1, ph, PHR_ABSENT);
    else if (sc == rx_sc)
        ue_set_phr(sc, n_prb, ph, p_cmax);
    return 0;
}

void
srs_result_handle(UeServCell *sc, const LteUlSrsEntry *e, int ul_tti)
{
    LteUeCtx *ue = sc->ue;
    const LteCell *cell = sc->cell;
    const LogCtx *log = cell->cell_common.log;
    if (log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
        constexpr int kLogChannelSrs = 3;
        const int n_sym = cell->ul_demod_cfg.cp_ext ? 12 : 14;
        const int sym = n_sym - 1 - e->symb_from_end;
        lte_cell_log(cell, ue->c.enb_ue_id, ul_tti, 1, ue->c.rnti, kLogChannelSrs,
                     "snr=%0.1f epre=%0.1f ta=%0.1f prb=%d:%d symb=%d:%d", e->snr, e->power,
                     e->timing, e->first_rb, e->n_rb, sym, 1);
        lte_log_stop(cell->cell_common.log);
    }
    ue_ul_snr_update(sc, e->snr, e->n_rb > 0 ? e->n_rb : 1, 1);
    LteCell *pcell = ue->c.serv_cells[0] ? ue->c.serv_cells[0]->cell : nullptr;
    ue_ta_estimate_add(&ue->ta_accum, pcell ? &pcell->ta_stats : nullptr, e->timing);
}

void
ue_ul_release_withheld(LteUeCtx *ue)
{
    if (ue->ul_lcg_withheld)
        ue_ul_lcg_release_withheld(ue);
}
