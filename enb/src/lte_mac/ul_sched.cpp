/// The LTE uplink scheduler: whether an UL candidate may be granted in a TTI
/// (ul_sched_check()) and the PUSCH grant itself (ul_schedule_ues()):
/// process, SPS occasion, slice budget, adaptive retransmission, CQI-only
/// grant, new transmission sized from the need, the power headroom and the
/// link adaptation, placement, control channel, booking and DCI format 0.
#include "enb/lte_mac/ul_sched.h"

#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/dl_ctrl_enc.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_rrc/ue_caps.h"
#include "libcutils/assert.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_l1.h"
#include "libltephy/lte_tbs.h"

#include <math.h>
#include <string.h>

/* ---- Tables ---- */

namespace
{

// I_TBS and modulation of the UL I_MCS 0..28 (TS 36.213 Table 8.6.1-1 and,
// for the 256QAM table, Table 8.6.1-3; row 2 the bandwidth-reduced use of
// Table 8.6.1-1 capped at I_TBS 21 with 16QAM).
const uint8_t k_mcs_tbs[3][29] = {
        {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 10, 11, 12, 13,
         14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 23, 24, 25, 26},
        {0,  2,  4,  6,  8,  10, 11, 12, 13, 14, 16, 17, 18, 19, 20,
         21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 34, 35, 38},
        {0,  2,  4,  5,  6,  8,  10, 10, 12, 14, 16, 17, 18, 19, 20,
         21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21},
};
const uint8_t k_mcs_mod[3][29] = {
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3},
        {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4},
        {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
};
const uint8_t k_tbs_mcs1[35] = {0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  6,
                                7,  8,  9,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                18, 19, 19, 20, 21, 22, 23, 24, 25, 27, 28};
const uint8_t k_tbs_mcs2[22] = {0, 0, 1, 1, 2, 3,  4,  4,  5,  5,  7,
                                7, 8, 8, 9, 9, 10, 11, 12, 13, 14, 15};

// PUSCH widths 2^a 3^b 5^c (TS 36.211 5.3.3) up to 108.
const uint8_t k_pusch_sizes[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 12,  15, 16,
                                 18, 20, 24, 25, 27, 30, 32, 36, 40, 45,  48, 50,
                                 54, 60, 64, 72, 75, 80, 81, 90, 96, 100, 108};

// UL HARQ process of each TDD UL subframe (-1 none), by configuration; in
// configurations 0 and 6 the process rotates with the frame number.
const int8_t k_tdd_ul_proc[7][10] = {
        {-1, -1, 0, 1, 2, -1, -1, 3, 4, 5},     {-1, -1, 0, 1, -1, -1, -1, 2, 3, -1},
        {-1, -1, 0, -1, -1, -1, -1, 1, -1, -1}, {-1, -1, 0, 1, 2, -1, -1, -1, -1, -1},
        {-1, -1, 0, 1, -1, -1, -1, -1, -1, -1}, {-1, -1, 0, -1, -1, -1, -1, -1, -1, -1},
        {-1, -1, 0, 1, 2, -1, -1, 3, 4, -1},
};
// UL HARQ processes of a UE per TDD configuration (TS 36.213 Table 8-1).
const uint8_t k_tdd_ul_nproc[7] = {7, 4, 2, 3, 2, 1, 6};

// Subframes from a PUSCH to its non-adaptive retransmission in TDD: the
// PHICH k_PHICH later (TS 36.213 Table 9.1.2-1), then the PUSCH of that PHICH
// (Table 8-2 and, in configuration 0, n + 7 for I_PHICH 1 and subframes 1
// and 6, clause 8.0). Second table: TTI bundling (clause 8.0, Table 8-2a).
const int8_t k_tdd_retx[7][10] = {
        {0, 0, 11, 11, 13, 0, 0, 11, 11, 13}, {0, 0, 10, 10, 0, 0, 0, 10, 10, 0},
        {0, 0, 10, 0, 0, 0, 0, 10, 0, 0},     {0, 0, 10, 10, 10, 0, 0, 0, 0, 0},
        {0, 0, 10, 10, 0, 0, 0, 0, 0, 0},     {0, 0, 10, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 11, 11, 13, 0, 0, 11, 14, 0},
};
const int8_t k_tdd_retx_bundle[7][10] = {
        {0, 0, 17, 19, 19, 0, 0, 17, 19, 19},
        {0, 0, 11, 14, 0, 0, 0, 11, 14, 0},
        {0},
        {0},
        {0},
        {0},
        {0, 0, 16, 19, 19, 0, 0, 17, 19, 0},
};

inline int
tti_add(int tti, int d)
{
    const int r = (tti + d) % 10240;
    return r < 0 ? r + 10240 : r;
}

inline int
imin(int a, int b)
{
    return a < b ? a : b;
}

inline int
imax(int a, int b)
{
    return a > b ? a : b;
}

} // namespace

int
ul_mcs_to_tbs_index(int table, int mcs)
{
    if (table < 0 || table > 2 || mcs < 0 || mcs > 28)
        return -1;
    return k_mcs_tbs[table][mcs];
}

int
ul_mcs_to_mod(int table, int mcs)
{
    if (table < 0 || table > 2 || mcs < 0 || mcs > 28)
        return 1;
    return k_mcs_mod[table][mcs];
}

int
tbs_index_to_mcs_ul(int table, int tbs_index)
{
    if (tbs_index < 0)
        return 0;
    if (table == UL_MCS_TABLE_256QAM) {
        TVK_ASSERT(tbs_index <= 34);
        return k_tbs_mcs1[tbs_index];
    }
    if (table == UL_MCS_TABLE_BR) {
        TVK_ASSERT(tbs_index <= 21);
        return k_tbs_mcs2[tbs_index];
    }
    if (tbs_index <= 9)
        return tbs_index;
    return tbs_index <= 18 ? tbs_index + 1 : tbs_index + 2;
}

int
ul_next_rv_idx(int rv_idx)
{
    switch (rv_idx & 3) {
    case 0:
        return 2;
    case 2:
        return 3;
    case 3:
        return 1;
    default:
        return 0;
    }
}

int
pusch_size_round_down(int n)
{
    int r = 0;
    for (uint8_t s : k_pusch_sizes)
        if (s <= n)
            r = s;
    return r;
}

int
ul_tb_crc_bytes(int tbs)
{
    if (tbs <= 0)
        return 0;
    int crc = 3;
    if (tbs + 3 > 768)
        crc += 3 * ((tbs + 767) / 765);
    return crc;
}

int
ul_max_tb_len_for_category(int category)
{
    // Maximum UL-SCH transport block bits per TTI (TS 36.306 Tables 4.1-2
    // and 4.1A-2), by UE category.
    static const int32_t bits[] = {1000,   5160,    25456, 51024,  51024, 75376, 51024,
                                   102048, 1497760, 51024, 102048, 51024, 102048};
    if (category < 0 || category >= (int)(sizeof(bits) / sizeof(bits[0])))
        return 51024 / 8;
    return bits[category] / 8;
}

int
ul_tdd_retx_delay(int uldl_config, int sf, int bundling)
{
    if (uldl_config < 0 || uldl_config > 6 || sf < 0 || sf > 9)
        return 0;
    return bundling ? k_tdd_retx_bundle[uldl_config][sf] : k_tdd_retx[uldl_config][sf];
}

int
ul_harq_process_count(const LteCell *cell)
{
    if (cell->is_tdd && cell->uldl_config >= 0 && cell->uldl_config <= 6)
        return k_tdd_ul_nproc[cell->uldl_config];
    return cell->rb_params.ul_harq_procs ? cell->rb_params.ul_harq_procs : 8;
}

int
ul_harq_process_count_sc(const UeServCell *sc)
{
    const int n =
            sc->n_ul_harq_process > 0 ? sc->n_ul_harq_process : ul_harq_process_count(sc->cell);
    return imin(n, LTE_UL_HARQ_MAX);
}

int
ul_max_harq_tx(const LteCell *cell)
{
    return cell->mac.ul_max_harq_tx > 0 ? cell->mac.ul_max_harq_tx : 5;
}

namespace
{

// The frame counter extended beyond 1024 frames of the PUSCH TTI.
int64_t
abs_frame_of(const LteCell *cell, int pusch_tti)
{
    const int64_t cur_frame = (int64_t)cell->clk.hfn * 1024 + cell->tti.dl_tti / 10;
    const int64_t cur_abs = cur_frame * 10 + cell->tti.dl_tti % 10;
    return (cur_abs + diff_tti(pusch_tti, cell->tti.dl_tti)) / 10;
}

} // namespace

int
ul_harq_process_for_tti(const LteCell *cell, const UeServCell *sc, int pusch_tti)
{
    const int n = ul_harq_process_count_sc(sc);
    const LteUeCtx *ue = sc->ue;
    if (ue && ue->ttib && cell->mac.tti_bundling.harq_table_len > 0) {
        const LteCellTtiBundling *b = &cell->mac.tti_bundling;
        const int v = b->harq_table[pusch_tti % b->harq_table_len];
        return v == 0xFF ? -1 : v;
    }
    if (!cell->is_tdd) {
        if (n == 8 || n == 10)
            return pusch_tti % n;
        const int64_t abs_sf = abs_frame_of(cell, pusch_tti) * 10 + pusch_tti % 10;
        return (int)(abs_sf % n);
    }
    const int cfg = cell->uldl_config;
    if (cfg < 0 || cfg > 6)
        return -1;
    int p = k_tdd_ul_proc[cfg][pusch_tti % 10];
    if (p < 0)
        return -1;
    if (cfg == 0 || cfg == 6) {
        p -= (int)(abs_frame_of(cell, pusch_tti) % n);
        if (p < 0)
            p += n;
    }
    return p < n ? p : -1;
}

/* ---- Uplink need ---- */

void
ue_refresh_ul_need(LteUeCtx *ue)
{
    const LteCell *cell = (const LteCell *)ue->c.cell_common;
    // Withheld groups whose buckets came back count again from this TTI.
    ue_ul_release_withheld(ue);
    const bool forced =
            cell->ueo.force_full_bsr || (ue->sched.test_ue && cell->test_mode_type == 1);
    if (forced && ue->c.state == UE_STATE_CONNECTED) {
        ue->ul_need = UL_NEED_FULL;
        return;
    }
    const int v = ue->sched.ul_req_value;
    ue->ul_need = v == 1 ? (cell->pusch_initial_tb_len > 0 ? cell->pusch_initial_tb_len : 125) : v;
}

/* ---- Helpers of a grant ---- */

namespace
{

inline LteUlSubframeAlloc *
ul_sf_of(LteCell *cell, int tti)
{
    return &cell->ul_sf[tti % LTE_UL_SF_RING];
}

// The next UL subframe after @p tti (the next subframe in FDD).
int
next_ul_tti(const LteCell *cell, int tti)
{
    int t = tti_add(tti, 1);
    if (!cell->is_tdd)
        return t;
    for (int i = 0; i < 10 && cell->sf_type[t % 10] != 1; i++)
        t = tti_add(t, 1);
    return t;
}

LteRanSlice *
sc_slice(LteCell *cell, const UeServCell *sc)
{
    const int k = sc->ul_slice - 1;
    return k >= 0 && k < cell->ran_slice_count ? &cell->ran_slices[k] : nullptr;
}

// The slice's PRB budget over the @p n_sf UL subframes from @p tti; a large
// value without a slice.
int
slice_budget(LteCell *cell, const UeServCell *sc, int tti, int n_sf)
{
    LteRanSlice *s = sc_slice(cell, sc);
    if (!s)
        return LTE_RB_MAX;
    int b = LTE_RB_MAX, t = tti;
    for (int i = 0; i < n_sf; i++) {
        b = imin(b, s->ul_max_rb[t % LTE_CELL_RAN_SLICE_UL]);
        t = next_ul_tti(cell, t);
    }
    return b;
}

void
slice_take(LteCell *cell, const UeServCell *sc, int tti, int n_sf, int n)
{
    LteRanSlice *s = sc_slice(cell, sc);
    if (!s)
        return;
    int t = tti;
    for (int i = 0; i < n_sf; i++) {
        uint8_t *v = &s->ul_max_rb[t % LTE_CELL_RAN_SLICE_UL];
        *v = (uint8_t)imax(0, *v - n);
        t = next_ul_tti(cell, t);
    }
}

// Marks the grant's PRBs in every subframe of the grant.
void
mark_grant(LteCell *cell, const UlDataTransfer *p, int first_start)
{
    int t = p->rx_tti;
    for (int i = 0; i < imax(1, p->n_sf); i++) {
        LteUlSubframeAlloc *u = ul_sf_of(cell, t);
        rb_map_set_range(u->rb_map, first_start, p->n_rb);
        if (p->alloc_type == 3)
            rb_map_set_range(u->rb_map, p->rb_start2, p->n_rb2);
        t = next_ul_tti(cell, t);
    }
}

// The RB occupancy of the grant's subframes with the ICIC portion mask.
void
grant_mask(LteCell *cell, const UeServCell *sc, int tti, int n_sf, uint64_t m[2], uint8_t *kind,
           uint64_t portion[2], int *portion_rbs)
{
    ul_rb_mask_union(cell, m, tti, n_sf, nullptr);
    *kind = 0;
    portion[0] = portion[1] = 0;
    *portion_rbs = LTE_RB_MAX;
    const EnbCtx *enb = cell->cell_common.enb;
    const int icic = enb ? enb->icic_ul_mode : 0;
    if (!icic)
        return;
    const bool centre = icic == 2 && sc->icic_edge_mask == 0;
    const uint64_t *pm = centre ? cell->ul_icic_cc_mask_copy : cell->ul_icic_mask_copy;
    *kind = centre ? 1 : 2;
    portion[0] = pm[0];
    portion[1] = pm[1];
    *portion_rbs = cell->ul_icic_rbs[centre ? 1 : 0];
    m[0] |= pm[0];
    m[1] |= pm[1];
}

// PDCCH of a DCI format 0 of the serving cell. @return the CCE or -1
int
alloc_ul_pdcch(LteCell *cell, const UeServCell *sc, int *l_log2, int *dci_size)
{
    const LteUeCtx *ue = sc->ue;
    PdcchUe pu = {};
    pu.y_k = ue->y_k;
    pu.state = ue->c.state;
    pu.n_serv_cells = ue->c.serv_cell_count;
    PdcchServCell ps = {};
    ps.dci_size_0_1a = sc->dci_size_0_1a;
    ps.dci_size_tm = sc->dci_size_0_1a;
    ps.tm = cell->csi.transmission_mode > 0 ? cell->csi.transmission_mode : 1;
    ps.serv_cell_index = sc->serv_cell_index;
    ps.wb_cqi = (uint8_t)(cell->csi.initial_cqi > 0 ? cell->csi.initial_cqi : 7);
    return pdcch_alloc_ue(cell, l_log2, dci_size, &pu, &ps, 1, DCI_FMT_0);
}

// Closed-loop PUSCH power control: the TPC command of the grant.
int
pusch_tpc(const LteCell *cell, LteUeCtx *ue)
{
    if (!cell->dpc)
        return 1;
    float e = cell->dpc_pusch_epre_max - ue->pusch_epre;
    if (e >= 0)
        e = 0.2f * (cell->dpc_pusch_snr_target - ue->pusch_snr);
    int tpc = 1, step = 0;
    if (e >= 2) {
        tpc = 3;
        step = 3;
    } else if (e >= 0.5f) {
        tpc = 2;
        step = 1;
    } else if (e <= -0.5f) {
        tpc = 0;
        step = -1;
    }
    ue->pusch_snr += (float)step;
    ue->pusch_epre += (float)step;
    return tpc;
}

// The resource field of the DCI format 0 of @p p.
uint32_t
dci0_rb_assign(const LteCell *cell, const UlDataTransfer *p, int *ra_type, int *hop_flag)
{
    const LteUlBwParams *bw = &cell->rb_params.ul_bw;
    const int n_ul = cell->ul_demod_cfg.n_rb_ul;
    *ra_type = 0;
    *hop_flag = 0;
    if (p->alloc_type == 3) {
        // Resource allocation type 1 (TS 36.213 8.1.2): the combinatorial
        // index of the two clusters' RBG edges, N = ceil(N_UL / P) + 1.
        const int P = bw->rbg_size > 0 ? bw->rbg_size : 1;
        const int pos[4] = {p->rb_start / P, (p->rb_start + p->n_rb) / P, p->rb_start2 / P,
                            (p->rb_start2 + p->n_rb2 + P - 1) / P};
        *ra_type = 1;
        const LteCombEnc *e = static_cast<const LteCombEnc *>(cell->ul_alloc_encoder);
        const uint64_t r = e ? lte_comb_enc(e, pos) : 0;
        // The hopping flag carries the top bit of a field wider than the RIV.
        if (bw->ra_bits > bw->riv_bits) {
            *hop_flag = (int)((r >> bw->riv_bits) & 1);
        }
        return (uint32_t)(r & ((uint64_t(1) << bw->riv_bits) - 1));
    }
    uint32_t riv = (uint32_t)lte_riv_encode(p->rb_start, p->n_rb, n_ul);
    if (p->alloc_type == 1 || p->alloc_type == 2) {
        const int low = bw->riv_bits - bw->n_ul_hop;
        *hop_flag = 1;
        const uint32_t hb =
                p->alloc_type == 2 ? (1u << bw->n_ul_hop) - 1 : (uint32_t)p->hopping_bits;
        riv = (hb << low) | (riv & ((1u << low) - 1));
    }
    return riv;
}

// Appends the DCI format 0 of @p p to the TTI's DCI list.
void
add_dci0(LteCell *cell, UeServCell *sc, const UlDataTransfer *p, int cce, int l_log2, int dci_size,
         int k, int mcs_field, int ndi, int rnti, int sps_cmd)
{
    LteUeCtx *ue = sc->ue;
    LteDciRecord *d = lte_cell_add_dci(&cell->tti);
    d->cce_index = (uint8_t)cce;
    d->log2_aggr = (uint8_t)l_log2;
    d->rnti = (uint16_t)rnti;
    d->power = (int32_t)lrintf(cell->pdcch_power * 1000.0f);
    d->dci_size = dci_size;
    d->format = LTE_DCI_FORMAT_0;
    d->k2 = k;
    d->sps = (uint8_t)sps_cmd;
    d->ue_id = ue->c.enb_ue_id;
    d->tti = cell->tti.dl_tti;
    d->ue = ue;
    LteDciParams *q = &d->p;
    q->format = LTE_DCI_FORMAT_0;
    q->tdd = cell->is_tdd ? 1 : 0;
    int ra_type = 0, hop = 0;
    if (sps_cmd == 2) {
        q->rb_assign = UL_SPS_RELEASE_ASSIGN;
    } else {
        q->rb_assign = dci0_rb_assign(cell, p, &ra_type, &hop);
    }
    q->alloc_flag = (uint32_t)hop;
    q->ra_type = (uint32_t)ra_type;
    q->ul_mcs[0] = (uint8_t)mcs_field;
    q->ul_ndi[0] = (uint8_t)(ndi & 1);
    q->ul_tpc = (uint32_t)(sps_cmd ? 1 : pusch_tpc(cell, ue));
    q->cs_dmrs = p->cyclic_shift & 7;
    const int ca = lte_dci_ca_class(0, ue->c.serv_cell_count);
    q->csi_width = (uint32_t)ca;
    q->csi_req = p->csi_request & ((1u << ca) - 1);
    q->srs_present = 0;
    q->srs_req = 0;
    if (cell->is_tdd) {
        if (cell->uldl_config == 0) {
            q->ul_index_flag = 1;
            q->ul_index_dai = k == 7 ? 1 : 2;
        } else {
            d->dai_present = 1;
        }
    }
}

// The cyclic shift of a new grant's DMRS.
int
grant_cyclic_shift(const LteCell *cell, int rb_start)
{
    if (!cell->direct_to_cell)
        return cell->cyclic_shift_dci & 7;
    const int n_group = cell->phich_groups > 0 ? cell->phich_groups : 1;
    const int n_sf = cell->dl_mod_cfg.cyclic_prefix == LTE_CP_NORMAL ? 4 : 2;
    const int idx = (rb_start / n_group) % (2 * n_sf);
    if (idx == 0 || idx == n_sf)
        return 0;
    return idx < n_sf ? n_sf - idx : 2 * n_sf - idx;
}

// Link adaptation of the serving cell: the MCS of a new transmission in a
// subframe whose last symbol carries cell SRS when @p shortened.
int
link_adaptation_mcs(const LteCell *cell, const UeServCell *sc, int table, int shortened)
{
    const LteUeCtx *ue = sc->ue;
    int mcs = ul_mcs_from_snr(cell, ue->ttib, table, sc->ul_64qam, 0, shortened,
                              cell->snr_to_mcs_offset + sc->ul_snr_adapt, sc->ul_snr);
    if (cell->ueo.pusch_max_mcs > 0 && mcs > cell->ueo.pusch_max_mcs)
        mcs = cell->ueo.pusch_max_mcs;
    return mcs;
}

inline int
tbs_of(int table, int n, int mcs)
{
    const int i = ul_mcs_to_tbs_index(table, mcs);
    return i < 0 ? 0 : get_transport_block_size_reg(n, i);
}

// Books a grant: bytes, NDI, statistics, process state, masks, slice,
// expected bytes and the recount (steps 10 and 11).
void
book_grant(LteCell *cell, UeServCell *sc, UlDataTransfer *p, int pusch_tti, int n_sf, int mcs,
           int table, int tbs, int csi_req, int pdcch)
{
    LteUeCtx *ue = sc->ue;
    ul_sf_of(cell, pusch_tti)->bytes += tbs + ul_tb_crc_bytes(tbs);
    p->sr_outside_drx = 0;
    if (ue->drx.sr_received) {
        ue->drx.sr_received = 0;
        if (!drx_is_active(ue, cell->tti.dl_tti, DRX_MODE_NORMAL) &&
            cell->mac.drx.false_sr_detection_heuristic)
            p->sr_outside_drx = 1;
    }
    p->ndi ^= 1;
    sched_stat_add(&sc->ul_mcs_stat, mcs);
    p->state = UL_DT_WAIT_RX;
    p->rx_tti = pusch_tti;
    p->n_sf = (uint16_t)n_sf;
    p->pdcch_grant = (uint8_t)pdcch;
    p->n_retx = 0;
    p->rep_count = 0;
    p->csi_request = (uint8_t)csi_req;
    p->abs_tti = cell->cell_common.enb
                         ? cell->cell_common.enb->tti + diff_tti(pusch_tti, cell->tti.dl_tti)
                         : pusch_tti;
    p->mcs = (uint8_t)mcs;
    p->rv_idx = 0;
    p->first_tx = 1;
    p->restart_rv = 0;
    p->tb_len = tbs;
    p->total_rb = (uint8_t)(p->n_rb + (p->alloc_type == 3 ? p->n_rb2 : 0));
    ue_resolve_scells_pusch_uci(sc, p, pusch_tti, n_sf);
    if (tbs > 0) {
        int mod = ul_mcs_to_mod(table, mcs);
        if (table == UL_MCS_TABLE_NORMAL && !sc->ul_64qam && mod > 2)
            mod = 2;
        p->mod = (uint8_t)mod;
        const int floor_bytes = 1;
        const int pending = ue->sched.ul_req_value;
        if (pending > 0) {
            const int left = imax(floor_bytes, pending - imax(0, tbs - 3));
            ue_set_ul_sched_request(ue, left, ue->sched.ul_req_prio);
        }
        rate_avg_add(&ue->sched.ul_rate, tbs);
        drx_set_activity(&ue->c, p->sr_outside_drx);
    } else {
        p->mod = 1;
    }
    // 14. The window in which a retransmission keeps the UE in active time.
    if (ue->drx.configured) {
        p->feedback_tti = ul_phich_tti(cell, pusch_tti);
        p->next_tti = (p->feedback_tti + 1) % 10240;
    }
    const UlHopAlloc a = {p->alloc_type, p->hopping_bits, p->rb_start, p->n_rb};
    mark_grant(cell, p, pusch_hopped_rb_start(cell, &a, 0));
    slice_take(cell, sc, pusch_tti, n_sf, p->total_rb);
    ue_update_ul_dl_harq(sc);
}

} // namespace

int
ul_sf_shortened(const LteCell *cell, int tti)
{
    if (!cell->srs_present || !cell->ulp.srs_ready)
        return 0;
    return cell->ulp.srs.sf_mask[((tti % 10) + 10) % 10] ? 1 : 0;
}

int
ul_harq_ack_bits_due(const LteUeCtx *ue, int pusch_tti)
{
    int blocks = 0, two_cw = 0;
    for (int i = 0; i < ue->c.serv_cell_count; i++) {
        const UeServCell *s = ue->c.serv_cells[i];
        const DlAckSlot *a = &s->ack_slot[pusch_tti % UE_ACK_RING];
        if (a->tti == pusch_tti)
            blocks += a->count;
        const int tm = s->tm;
        two_cw |= tm == 3 || tm == 4 || tm == 8 || tm == 9 || tm == 10;
    }
    return two_cw ? 2 * blocks : blocks;
}

/* ---- Bandwidth-reduced UEs ---- */

namespace
{

// The UL masks hold the TTIs up to 35 subframes ahead: a BR PUSCH must end
// inside them.
constexpr int kBrUlHorizon = 35;

const LteSfPattern *
br_ul_pat(const LteCell *cell)
{
    return cell->br.ul_sf.present ? &cell->br.ul_sf.pat : nullptr;
}

const LteSfPattern *
br_dl_pat(const LteCell *cell, int log2_rmax)
{
    const LteCellBr *b = &cell->br;
    if (cell->is_tdd && log2_rmax > 0 && b->dl_sf_rmax.present)
        return &b->dl_sf_rmax.pat;
    return b->dl_sf.present ? &b->dl_sf.pat : nullptr;
}

inline int
br_next_ul(const LteCell *cell, int t)
{
    return br_ul_next_tti(cell, t);
}

// The TTI @p n repetitions after @p t.
int
br_ul_add(const LteCell *cell, int t, int n)
{
    for (int i = 0; i < n; i++)
        t = br_next_ul(cell, t);
    return t;
}

struct BrUlPlan {
    BrUeSearchSpace ss;
    BrPuschRep rep;  ///< PUSCH repetitions and their DCI field
    int mpdcch_reps; ///< MPDCCH repetitions
    int reps;        ///< PUSCH repetitions
    int ul_index;    ///< UL-index flag kept (one repetition)
    int start;       ///< first PUSCH TTI
    int last;        ///< last PUSCH TTI
};

// Where the PUSCH of a BR UE whose MPDCCH starts now goes. false: no PUSCH
// subframe (or beyond the UL masks the cell keeps).
bool
br_ul_plan(const LteCell *cell, const LteUeCtx *ue, int ul_index_flag, BrUlPlan *pl)
{
    if (br_ue_search_space(cell, ue, &pl->ss) < 0)
        return false;
    const int now = cell->tti.dl_tti;
    pl->mpdcch_reps = 1 << pl->ss.log2_rep;
    br_pusch_rep_choice(cell, ue, pl->ss.common, &pl->rep);
    pl->reps = pl->rep.count;
    pl->ul_index = pl->reps == 1 && ul_index_flag && cell->is_tdd && cell->uldl_config == 0;
    const LteSfPattern *dl = br_dl_pat(cell, pl->ss.log2_rmax);
    const int mpdcch_last = dl ? lte_sf_add_valid(dl, now, pl->mpdcch_reps - 1)
                               : (now + pl->mpdcch_reps - 1) % 10240;
    int s = br_ul_get_rx_tti(cell, mpdcch_last, pl->ul_index);
    if (s < 0)
        return false;
    const LteSfPattern *ul = br_ul_pat(cell);
    if (pl->reps > 1 && ul && !lte_sf_is_valid(ul, s))
        s = br_next_ul(cell, s);
    pl->start = s;
    pl->last = br_ul_add(cell, s, pl->reps - 1);
    return diff_tti(pl->last, now) <= kBrUlHorizon;
}

// The first PRB of the narrowband that holds PRB @p rb, or -1.
int
br_ul_nb_of(const LteCell *cell, int rb, int *first)
{
    const int n_rb =
            cell->ul_demod_cfg.n_rb_ul > 0 ? cell->ul_demod_cfg.n_rb_ul : cell->dl_mod_cfg.n_rb_dl;
    for (int i = 0; i < n_rb / 6; i++) {
        const int f = br_ul_nb_first_prb(cell, i);
        if (rb >= f && rb < f + 6) {
            *first = f;
            return i;
        }
    }
    return -1;
}

// The first steps shared by the BR admission test and the BR grant: CE
// levels, an MPDCCH start now, the PUSCH plan and the half-duplex map over
// its repetitions. @return -1 when they hold, else the code
int
br_ul_start(LteCell *cell, LteUeCtx *ue, int ul_index_flag, BrUlPlan *pl)
{
    // A BR UE in a cell without CE levels (one that came by handover with
    // an M1 category) has no MPDCCH to be granted on.
    if (!cell->br.enabled || cell->br.n_ce_levels <= 0)
        return SCHED_R_UTS;
    if (!br_ue_mpdcch_start_ok(cell, ue))
        return SCHED_R_SS;
    if (!br_ul_plan(cell, ue, ul_index_flag, pl))
        return SCHED_R_OTR;
    if (!hdfdd_ul_allowed_run(cell, ue, pl->start, pl->reps, 1))
        return SCHED_R_HD;
    return -1;
}

// Step 4 and 5 of the BR admission test: SCHED_OK at once for a pending
// retransmission, -1 to go on with the common checks, else the code.
int
br_ul_check(LteCell *cell, UeServCell *sc, int ul_index_flag)
{
    LteUeCtx *ue = sc->ue;
    BrUlPlan pl;
    if (const int r = br_ul_start(cell, ue, ul_index_flag, &pl); r >= 0)
        return r;
    UeMeasGap gaps[2];
    br_ue_meas_gaps(ue, gaps);
    if (ue_meas_gap_collides(gaps, pl.start, pl.reps, 0, nullptr))
        return SCHED_R_GAP;
    // CE mode B: the DCI tells two processes.
    const int n_proc = pl.rep.mode_b ? imin(ul_harq_process_count_sc(sc), 2) : ul_harq_process_count_sc(sc);
    if (n_proc <= 0)
        return SCHED_R_HRQ;
    bool retx = false, free_proc = false;
    for (int h = 0; h < n_proc; h++) {
        const UlDataTransfer *p = &sc->ul_harq[h];
        if (p->state == UL_DT_WAIT_RX) {
            const int n = imax(1, p->n_sf);
            if (n == 1 && p->rx_tti == pl.start)
                return SCHED_R_REP;
            if (pl.ul_index && cell->br.sa0_single_ul_dci &&
                p->rx_tti == (pl.start + 10239) % 10240)
                return SCHED_R_OTR;
            if (n > 1 && diff_tti(p->rx_tti, pl.start) <= 0) {
                // rx_tti is the next repetition expected.
                const int end = br_ul_add(cell, p->rx_tti, imax(0, n - p->rep_count));
                if (diff_tti(pl.start, end) < 0)
                    return SCHED_R_REP;
            }
        } else if (p->state == UL_DT_WAIT_RETX) {
            retx = true;
        } else if (p->state == UL_DT_NONE) {
            free_proc = true;
        }
    }
    if (retx)
        return SCHED_OK;
    return free_proc ? -1 : SCHED_R_HRQ;
}

// The MPDCCH candidate of a DCI for @p ue in the search space @p ss, or null.
BrDlGroupAlloc *
br_ul_mpdcch(LteCell *cell, const LteUeCtx *ue, const BrUeSearchSpace *ss, int *dci_size)
{
    const LteCellBr *b = &cell->br;
    int lv = ue->br_ce_level;
    if (lv >= b->n_ce_levels)
        lv = b->n_ce_levels - 1;
    const LteBrCeLevel *ce = &b->ce[lv];
    MpdcchCss css = {ss->common ? ss->nb : ce->ra_mpdcch_nb, ce->mpdcch_css_ra_al,
                     ce->mpdcch_css_n_rep_abs, ce->ra_mpdcch_rmax, 0};
    MpdcchUe mu = {};
    mu.y_k = ue->y_k;
    mu.state = ue->c.state;
    mu.dedicated = ue->br_cfg.mpdcch;
    mu.css_flag = ss->common;
    mu.nb = ss->nb;
    mu.n_prb = ue->br_cfg.n_prb ? ue->br_cfg.n_prb : ce->mpdcch_n_rb;
    mu.prb_offset = ue->br_cfg.prb_offset;
    mu.tx_type = ue->br_cfg.mpdcch ? ue->br_cfg.tx_type : (uint8_t)ce->mpdcch_tm_type;
    mu.max_rep_log2 = ss->log2_rmax;
    mu.pmi = -1;
    mu.css = &css;
    br_ue_dci_size(cell, ue, ss->common, dci_size);
    return mpdcch_alloc_ue(cell, cell->da.rb_ring, &mu, ce->mpdcch_al > 0 ? ce->mpdcch_al : 8,
                           ss->log2_rep, ce->mpdcch_n_rep, 0);
}

// Marks the PRBs of every repetition in the UL masks and the slices, and
// registers the UCI of every repetition subframe.
void
br_ul_book_reps(LteCell *cell, UeServCell *sc, UlDataTransfer *p, const BrUlPlan *pl)
{
    int t = pl->start;
    for (int i = 1; i < pl->reps; i++) {
        t = br_next_ul(cell, t);
        LteUlSubframeAlloc *u = ul_sf_of(cell, t);
        rb_map_set_range(u->rb_map, p->rb_start, p->n_rb);
        slice_take(cell, sc, t, 1, p->n_rb);
        ue_resolve_scells_pusch_uci(sc, p, t, 1);
    }
}

// The DCI repetition level of the MPDCCH repetitions used.
int
br_ul_dci_sf_rep(const BrUlPlan *pl)
{
    int lvl = 0;
    while (lvl < 3 && (pl->ss.log2_rmax - 3 + lvl) < pl->ss.log2_rep)
        lvl++;
    return pl->ss.log2_rmax >= 3 ? lvl : imin(pl->ss.log2_rep, 3);
}

// The DCI format 6-0A (6-0B in CE mode B) of @p p on the MPDCCH candidate
// @p a; @p mod_override asks the enhanced UE for QPSK.
void
br_ul_set_dci(LteCell *cell, UeServCell *sc, const UlDataTransfer *p, BrDlGroupAlloc *a,
              int dci_size, int nb, int nb_first, const BrUlPlan *pl, int mcs, int mod_override)
{
    LteUeCtx *ue = sc->ue;
    LteDciParams d = {};
    if (pl->rep.mode_b) {
        // No TPC (the UE sends at its maximum power), no CSI request, a
        // 1-bit HARQ process and no redundancy version.
        const int alloc = br_pusch_mode_b_field(p->rb_start - nb_first, p->n_rb);
        TVK_ASSERT(alloc >= 0);
        d.format = LTE_DCI_FORMAT_6_0B;
        d.rb_assign = ((uint32_t)nb << 3) | (uint32_t)alloc;
        d.ul_mcs[0] = (uint8_t)(mcs & 15);
        d.repetitions = (uint32_t)pl->rep.field & 7;
        d.ul_harq_id = (uint32_t)(p - sc->ul_harq) & 1;
        d.ul_ndi[0] = p->ndi & 1;
        d.dci_sf_rep = (uint32_t)br_ul_dci_sf_rep(pl);
        br_dl_group_alloc_set_dci(a, (uint16_t)ue->c.rnti, dci_size, &d, ue->c.enb_ue_id);
        return;
    }
    const int rep_field = pl->rep.field;
    d.format = LTE_DCI_FORMAT_6_0A;
    d.tdd = cell->is_tdd ? 1 : 0;
    d.alloc_flag = 0;
    d.rb_assign =
            ((uint32_t)nb << 5) | (uint32_t)lte_riv_encode(p->rb_start - nb_first, p->n_rb, 6);
    d.ul_mcs[0] = (uint8_t)(mcs & 15);
    d.repetitions = (uint32_t)rep_field;
    d.ul_harq_id = (uint32_t)(p - sc->ul_harq) & 7;
    d.ul_ndi[0] = p->ndi & 1;
    d.ul_rv = p->rv_idx & 3;
    d.ul_tpc = (uint32_t)pusch_tpc(cell, ue);
    d.csi_req = p->csi_request ? 1 : 0;
    d.csi_width = 1;
    d.srs_req = 0;
    d.ext = pl->rep.ext ? 1 : 0;
    d.ext_bit = pl->rep.ext && mod_override ? 1 : 0;
    // DCI subframe repetition number: the MPDCCH repetition level used.
    d.dci_sf_rep = (uint32_t)br_ul_dci_sf_rep(pl);
    if (cell->is_tdd && cell->uldl_config == 0) {
        d.ul_index_flag = 1;
        d.ul_index_dai = pl->ul_index ? 1 : 2;
    }
    br_dl_group_alloc_set_dci(a, (uint16_t)ue->c.rnti, dci_size, &d, ue->c.enb_ue_id);
}

// The uplink grant of a bandwidth-reduced UE (the steps of the normal path
// that differ: PUSCH after the MPDCCH, repetitions, narrowbands, MPDCCH).
int
br_ul_schedule(LteCell *cell, UeServCell *sc, int k, int rb_limit)
{
    LteUeCtx *ue = sc->ue;
    BrUlPlan pl;
    if (const int r = br_ul_start(cell, ue, k == 7, &pl); r >= 0)
        return r;
    // Process: the first waiting for a retransmission, else the first free
    // (CE mode B: the DCI tells two processes).
    UlDataTransfer *p = nullptr;
    const int n_proc = pl.rep.mode_b ? imin(ul_harq_process_count_sc(sc), 2) : ul_harq_process_count_sc(sc);
    int lv = ue->br_ce_level < cell->br.n_ce_levels ? ue->br_ce_level : cell->br.n_ce_levels - 1;
    const bool force_qpsk = lv >= 0 && cell->br.ce[lv].pusch_force_qpsk;
    // The enhanced repetition table comes with the modulation override: a
    // QPSK level asks for QPSK and keeps the efficiency QPSK carries.
    const int mod_override = pl.rep.ext && force_qpsk ? 1 : 0;
    for (int h = 0; h < n_proc && !p; h++) {
        ul_harq_expire_lost(cell, sc, &sc->ul_harq[h]);
        if (sc->ul_harq[h].state == UL_DT_WAIT_RETX)
            p = &sc->ul_harq[h];
    }
    for (int h = 0; h < n_proc && !p; h++)
        if (sc->ul_harq[h].state == UL_DT_NONE)
            p = &sc->ul_harq[h];
    if (!p)
        return SCHED_R_HRQ;
    // Slice budget over every repetition.
    int budget = LTE_RB_MAX;
    for (int i = 0, t = pl.start; i < pl.reps; i++, t = br_next_ul(cell, t))
        budget = imin(budget, slice_budget(cell, sc, t, 1));
    if (budget == 0)
        return SCHED_R_SLC;
    uint64_t m[2];
    ul_rb_mask_union(cell, m, pl.start, 1, nullptr);
    for (int i = 1, t = pl.start; i < pl.reps; i++) {
        t = br_next_ul(cell, t);
        m[0] |= ul_sf_of(cell, t)->rb_map[0];
        m[1] |= ul_sf_of(cell, t)->rb_map[1];
    }
    LteUlSubframeAlloc *u = ul_sf_of(cell, pl.start);
    const int forced = cell->br.forced_pusch_nb;
    int nb = -1, off;
    if (p->state == UL_DT_WAIT_RETX) {
        // A retransmission keeps its PRB offset and count in a narrowband.
        int first = 0;
        if (br_ul_nb_of(cell, p->rb_start, &first) < 0 || p->n_rb > budget)
            return SCHED_R_HRQ;
        off = br_pusch_nb_check(cell, &nb, m, p->rb_start - first, p->n_rb, forced);
        if (off < 0)
            return SCHED_R_HRQ;
        int dci_size = 0;
        BrDlGroupAlloc *a = br_ul_mpdcch(cell, ue, &pl.ss, &dci_size);
        if (!a)
            return SCHED_R_HRQ;
        const int nb_first = br_ul_nb_first_prb(cell, nb);
        p->rb_start = nb_first + off;
        p->state = UL_DT_WAIT_RX;
        p->rx_tti = pl.start;
        p->n_sf = (uint16_t)pl.reps;
        p->rep_count = 0;
        p->pdcch_grant = 1;
        p->rv_idx = cell->ueo.pusch_force_rv0 || p->restart_rv || pl.rep.mode_b
                            ? 0
                            : (uint8_t)ul_next_rv_idx(p->rv_idx);
        p->restart_rv = 0;
        p->abs_tti = cell->cell_common.enb
                             ? cell->cell_common.enb->tti + diff_tti(pl.start, cell->tti.dl_tti)
                             : pl.start;
        ul_sf_of(cell, pl.start)->bytes += p->tb_len + ul_tb_crc_bytes(p->tb_len);
        for (int i = 0, t = pl.start; i < pl.reps; i++, t = br_next_ul(cell, t)) {
            rb_map_set_range(ul_sf_of(cell, t)->rb_map, p->rb_start, p->n_rb);
            slice_take(cell, sc, t, 1, p->n_rb);
            ue_resolve_scells_pusch_uci(sc, p, t, 1);
        }
        br_ul_set_dci(cell, sc, p, a, dci_size, nb, nb_first, &pl, p->mcs, mod_override);
        if (ue->hdfdd_type == HDFDD_TYPE_B) {
            hdfdd_mark_dl(ue, cell, cell->tti.dl_tti, pl.mpdcch_reps);
            hdfdd_mark_ul(ue, cell, pl.start, pl.reps, 0);
        }
        ue_update_ul_dl_harq(sc);
        return SCHED_OK;
    }

    // New transmission: the BR table for UEs with the larger PUSCH
    // transport blocks in their own search space, else the normal table;
    // link adaptation capped at 15.
    BrFeatureFlags ff;
    const bool has_ff = !pl.ss.common && ue_br_feature_flags(&ff, ue, cell);
    const int table = has_ff && ff.br_pusch_nb_max_tbs && !pl.rep.mode_b && !ue->reconf_pending
                              ? UL_MCS_TABLE_BR
                              : UL_MCS_TABLE_NORMAL;
    const int sf = pl.start % 10;
    const bool la = cell->ueo.pusch_mcs[sf] < 0;
    int mcs = la ? link_adaptation_mcs(cell, sc, table, ul_sf_shortened(cell, pl.start))
                 : cell->ueo.pusch_mcs[sf];
    mcs = imin(mcs, 15);
    // While a reconfiguration may change the table the UE reads, MCS 0
    // means the same block in both.
    if (ue->reconf_pending && has_ff && ff.br_pusch_nb_max_tbs && !ff.br_pdsch_pusch_enhancement)
        mcs = 0;
    if (pl.rep.mode_b) {
        mcs = imin(mcs, 10); // CE mode B: QPSK, MCS 0..10
    } else if (mod_override) {
        while (mcs > 0 && ul_mcs_efficiency(table, mcs) > 1.86f)
            mcs--;
    } else if (force_qpsk) {
        mcs = imin(mcs, 10);
    }
    const int64_t left = (int64_t)cell->pusch_max_rate - u->bytes;
    if (left < 1)
        return SCHED_R_OTR;
    const int max_tb =
            ue->ul_max_tb_len > 0 ? ue->ul_max_tb_len : ul_max_tb_len_for_category(ue->ue_category);
    int need = (int)imin(imin(ue->ul_need, (int)imin(left, INT32_MAX)), max_tb);
    int csi_req = 0, n = 0, tbs = 0;
    if (ue->sched.ap_cqi_due && ue->ul_need <= 0) {
        n = 2;
        mcs = 0;
        need = 0;
    }
    if (pl.rep.mode_b && ue->sched.ap_cqi_due && ue->ul_need <= 0)
        return SCHED_R_DAT; // 6-0B carries no CSI request
    int limit = imin(imin(pl.rep.mode_b ? 2 : 6, budget), rb_limit > 0 ? rb_limit : 6);
    if (limit < 1)
        return SCHED_R_RB;
    for (int cnt = 1; cnt <= limit && need > 0; cnt++) {
        n = cnt;
        tbs = tbs_of(table, n, mcs);
        if (tbs >= need)
            break;
    }
    if (need <= 0 && n == 0)
        return SCHED_R_DAT;
    if (need > 0 && tbs > max_tb) {
        while (mcs > 0 && tbs_of(table, n, mcs) > max_tb)
            mcs--;
        tbs = tbs_of(table, n, mcs);
    }
    off = pl.rep.mode_b ? br_pusch_nb_alloc_mode_b(cell, m, &nb, n, u->dir, forced)
                        : br_pusch_nb_alloc(cell, m, &nb, n, u->dir, forced);
    if (off < 0)
        return SCHED_R_RB;
    int dci_size = 0;
    BrDlGroupAlloc *a = br_ul_mpdcch(cell, ue, &pl.ss, &dci_size);
    if (!a)
        return SCHED_R_CCE;
    if (ue->sched.ap_cqi_due && !pl.rep.mode_b) {
        csi_req = 1;
        ue->sched.ap_cqi_due = 0;
    }
    const int nb_first = br_ul_nb_first_prb(cell, nb);
    UlDataTransfer g = *p;
    g.alloc_type = 0;
    g.hopping_bits = 0;
    g.rb_start = nb_first + off;
    g.n_rb = n;
    g.rb_start2 = g.n_rb2 = 0;
    g.mask_kind = 0;
    g.portion_mask[0] = g.portion_mask[1] = 0;
    g.rb_limit = (uint8_t)n;
    g.sps = 0;
    g.cyclic_shift = 0;
    *p = g;
    book_grant(cell, sc, p, pl.start, 1, mcs, table, need <= 0 ? 0 : tbs, csi_req, 1);
    p->n_sf = (uint16_t)pl.reps;
    br_ul_book_reps(cell, sc, p, &pl);
    // The DRX window of a retransmission: from the end of the repetitions.
    if (ue->drx.configured) {
        p->feedback_tti = (pl.start + pl.reps + 3) % 10240;
        p->next_tti = (p->feedback_tti + cell->mac.drx.ul_retx_timer_value) % 10240;
    }
    br_ul_set_dci(cell, sc, p, a, dci_size, nb, nb_first, &pl, mcs, mod_override);
    if (ue->hdfdd_type == HDFDD_TYPE_B) {
        hdfdd_mark_dl(ue, cell, cell->tti.dl_tti, pl.mpdcch_reps);
        hdfdd_mark_ul(ue, cell, pl.start, pl.reps, 0);
    }
    return SCHED_OK;
}

} // namespace

/* ---- Check ---- */

int
ul_sched_check(LteCell *cell, UeServCell *sc, int pusch_tti, int ul_index_flag)
{
    LteUeCtx *ue = sc->ue;
    if (!drx_is_active(ue, cell->tti.dl_tti, DRX_MODE_NORMAL))
        return SCHED_R_DRX;
    const SchedElem *se = sc->sched_elem_idx >= 0 ? &cell->sched_elem[sc->sched_elem_idx] : nullptr;
    if (se && se->ul_sps_offset >= 0 && se->ul_sps_interval > 0 &&
        pusch_tti % se->ul_sps_interval == se->ul_sps_offset)
        return SCHED_OK;
    if (ue->br) {
        const int r = br_ul_check(cell, sc, ul_index_flag);
        if (r >= 0)
            return r;
    } else {
        // Half duplex: the DCI goes out now, the PUSCH follows k subframes
        // later.
        if (!hdfdd_dl_allowed(ue, cell->tti.dl_tti) || !hdfdd_ul_allowed(ue, pusch_tti))
            return SCHED_R_HD;
        if (sc->serv_cell_index != 0 && ue->reconf_pending)
            return SCHED_R_SS;
        // An ACK/NACK repetition goes on the PUCCH alone: no PUSCH in its TTI.
        const UeAckRingEntry *ar = &ue->ack_ring[pusch_tti % UE_ACK_RING];
        if (ar->tti == pusch_tti && ar->rep_idx)
            return SCHED_R_REP;
        const int h = ul_harq_process_for_tti(cell, sc, pusch_tti);
        if (h < 0)
            return SCHED_R_HRQ;
        if (sc->ul_harq[h].state == UL_DT_WAIT_RETX)
            return SCHED_OK;
    }
    if (ue->ul_need > 0) {
        RbBucket *b = &ue->c.rbs.ul_ambr;
        if (b->clock) {
            rb_bucket_refill(b, rb_clock_now(b->clock));
            if (b->level < 0) {
                bool exempt = false;
                for (RbLcg *g = ue->c.rbs.lcg_list; g && !exempt; g = g->next) {
                    if (!g->gbr_active || !g->gbr.clock)
                        continue;
                    rb_bucket_refill(&g->gbr, rb_clock_now(g->gbr.clock));
                    exempt = g->gbr.level >= 0;
                }
                if (!exempt)
                    return SCHED_R_AMB;
            }
        }
    }
    if (slice_budget(cell, sc, pusch_tti, 1) == 0)
        return SCHED_R_SLC;
    if (cell->ueo.force_full_bsr || (ue->sched.test_ue && cell->test_mode_type == 1))
        return SCHED_OK;
    if (ue->ul_need > 0 || ue->sched.ap_cqi_due)
        return ue->sched.ul_req_value == 1 && ue->n_ul_active > 0 ? SCHED_R_OTR : SCHED_OK;
    return SCHED_R_DAT;
}

/* ---- Grant ---- */

void
ul_harq_pusch_lost(LteCell *cell, UeServCell *sc, UlDataTransfer *p, int lost_tti)
{
    if (p->state != UL_DT_WAIT_RX)
        return;
    LteUeCtx *ue = sc->ue;
    p->rep_count = 0;
    if (!ue->br) {
        // Its PHICH time has passed with the subframe: nothing can ask the
        // UE for the block again.
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common,
                   "UL HARQ: PUSCH of TTI %d.%d never received, process freed\n", lost_tti / 10,
                   lost_tti % 10);
        p->state = UL_DT_NONE;
        ue_update_ul_dl_harq(sc);
        return;
    }
    // Without a PHICH a lost PUSCH (or one repetition of it) asks for an
    // adaptive retransmission, as one in a measurement gap does; the
    // transmissions it costs are counted so that a block lost again and
    // again ends.
    p->n_retx++;
    p->first_tx = 0;
    if (p->n_retx >= ul_max_harq_tx(cell)) {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common,
                   "UL HARQ: PUSCH of TTI %d.%d never received, block dropped\n", lost_tti / 10,
                   lost_tti % 10);
        sc->ul_drop++;
        cell->ul_drop++;
        p->tb_len = 0;
        p->state = UL_DT_NONE;
    } else {
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, &cell->cell_common,
                   "UL HARQ: PUSCH of TTI %d.%d never received, retransmission\n", lost_tti / 10,
                   lost_tti % 10);
        p->state = UL_DT_WAIT_RETX;
    }
    ue_update_ul_dl_harq(sc);
}

void
ul_harq_expire_lost(LteCell *cell, UeServCell *sc, UlDataTransfer *p)
{
    if (p->state != UL_DT_WAIT_RX)
        return;
    // A PUSCH is expected at most a few TTIs ahead, and its result comes
    // back before its work list is reused. One far outside that window had
    // its subframe lost on the way (an uplink TTI the engine skipped under
    // load): no result will ever name it, and the process would stay busy.
    const int d = diff_tti(p->rx_tti, cell->tti.dl_tti);
    if (d >= -(LTE_UL_WORK_LISTS + 8) && d <= 64)
        return;
    ul_harq_pusch_lost(cell, sc, p, p->rx_tti);
}

void
ul_harq_expire_lost_all(LteCell *cell, UeServCell *sc)
{
    for (int h = 0; h < ul_harq_process_count_sc(sc); h++)
        ul_harq_expire_lost(cell, sc, &sc->ul_harq[h]);
}

namespace
{

// Step 3: an SPS occasion of the serving cell at the PUSCH TTI.
int
sps_grant(LteCell *cell, UeServCell *sc, int pusch_tti, int k, int n_sf)
{
    LteUeCtx *ue = sc->ue;
    const LteSpsDir *cfg = &cell->sps.ul;
    const int h = ul_harq_process_for_tti(cell, sc, pusch_tti);
    if (h < 0)
        return SCHED_R_HRQ;
    UlDataTransfer *p = &sc->ul_harq[h];
    if (p->state != UL_DT_NONE && p->state != UL_DT_WAIT_RETX)
        return SCHED_R_OTR;
    if (p->state == UL_DT_WAIT_RETX) {
        p->tb_len = 0;
        p->state = UL_DT_NONE;
    }
    int n_rb = cfg->l_crb, mcs = cfg->mcs;
    if (ue->ttib) {
        const LteCellTtiBundling *b = &cell->mac.tti_bundling;
        if (b->l_crb_max > 0)
            n_rb = imin(n_rb, b->l_crb_max);
        if (!ue->ttib_wide)
            n_rb = imin(n_rb, 3);
        if (b->mcs_max > 0)
            mcs = imin(mcs, b->mcs_max);
    }
    int pdcch = 0;
    UlDataTransfer tmp = *p;
    tmp.rb_start = cfg->rb_start;
    tmp.n_rb = n_rb;
    tmp.alloc_type = 0;
    tmp.cyclic_shift = 0;
    static const int k_release[4] = {2, 3, 4, 8};
    const int rnti = ue->sps_crnti ? ue->sps_crnti : ue->c.rnti;
    switch (ue->ul_sps_state) {
    case UL_SPS_ACTIVATION_PENDING: {
        int l_log2 = 0, dci_size = 0;
        const int cce = alloc_ul_pdcch(cell, sc, &l_log2, &dci_size);
        if (cce < 0)
            return SCHED_R_CCE;
        add_dci0(cell, sc, &tmp, cce, l_log2, dci_size, k, mcs, 0, rnti, 1);
        ue_set_sps_ul_state(ue, UL_SPS_ACTIVE);
        ue->ul_sps_empty_count = 0;
        pdcch = 1;
        break;
    }
    case UL_SPS_RELEASE_PENDING: {
        int l_log2 = 0, dci_size = 0;
        const int cce = alloc_ul_pdcch(cell, sc, &l_log2, &dci_size);
        if (cce < 0)
            return SCHED_R_CCE;
        add_dci0(cell, sc, &tmp, cce, l_log2, dci_size, k, 31, 0, rnti, 2);
        ue_set_sps_ul_state(ue, UL_SPS_CONFIGURED);
        return SCHED_R_DAT;
    }
    case UL_SPS_ACTIVE: {
        const int idx = cell->sps.implicit_release_after;
        const int thr = idx >= 0 && idx < 4 ? k_release[idx] : 2;
        if (!ue->ul_sps_release_disabled && ue->ul_sps_empty_count >= thr) {
            ue_set_sps_ul_state(ue, UL_SPS_CONFIGURED);
            return SCHED_R_DAT;
        }
        break;
    }
    default:
        break;
    }
    const int tbs = tbs_of(UL_MCS_TABLE_NORMAL, n_rb, mcs);
    p->sps = 1;
    p->cyclic_shift = 0;
    p->alloc_type = 0;
    p->hopping_bits = 0;
    p->rb_start = cfg->rb_start;
    p->n_rb = n_rb;
    p->rb_start2 = p->n_rb2 = 0;
    p->ndi = 1; // toggled to 0 by the booking
    book_grant(cell, sc, p, pusch_tti, n_sf, mcs, UL_MCS_TABLE_NORMAL, tbs, 0, pdcch);
    return SCHED_OK;
}

// Step 6: an adaptive retransmission of @p p.
int
adaptive_retx(LteCell *cell, UeServCell *sc, UlDataTransfer *p, int pusch_tti, int k, int n_sf,
              int budget)
{
    LteUlSubframeAlloc *u = ul_sf_of(cell, pusch_tti);
    const int bytes = p->tb_len + ul_tb_crc_bytes(p->tb_len);
    if ((int64_t)bytes + u->bytes > cell->pusch_max_rate)
        return SCHED_R_HRQ;
    const int total = p->n_rb + (p->alloc_type == 3 ? p->n_rb2 : 0);
    if (total > budget)
        return SCHED_R_HRQ;
    uint64_t m[2], portion[2];
    uint8_t kind = 0;
    int portion_rbs = 0;
    int start = -1;
    const LteCellUeOptions *o = &cell->ueo;
    const int sf = pusch_tti % 10;
    int hop = cell->rb_params.msg3_hopping[pusch_tti % 40];
    if (o->pusch_fixed_rb_mask[sf]) {
        ul_rb_mask_union(cell, m, pusch_tti, n_sf, nullptr);
        start = o->pusch_fixed_rb_start[sf];
        if (!o->pusch_fixed_rb_forced &&
            !(p->n_rb > 0 && rb_map_range_free(m, start, p->n_rb, 128)))
            start = -1;
        hop = 0;
    } else {
        grant_mask(cell, sc, pusch_tti, n_sf, m, &kind, portion, &portion_rbs);
        start = pusch_alloc_rbs(cell, m, p->n_rb, u->dir, hop, 0);
        if (start < 0 && kind && portion_rbs < p->rb_limit) {
            ul_rb_mask_union(cell, m, pusch_tti, n_sf, nullptr);
            start = pusch_alloc_rbs(cell, m, p->n_rb, u->dir, hop, 0);
            kind = 0;
        }
        p->mask_kind = kind;
        p->portion_mask[0] = portion[0];
        p->portion_mask[1] = portion[1];
    }
    if (start < 0)
        return SCHED_R_HRQ;
    int l_log2 = 0, dci_size = 0;
    const int cce = alloc_ul_pdcch(cell, sc, &l_log2, &dci_size);
    if (cce < 0)
        return SCHED_R_HRQ;
    p->state = UL_DT_WAIT_RX;
    p->rx_tti = pusch_tti;
    p->rep_count = 0;
    p->pdcch_grant = 1;
    p->rb_start = start;
    p->alloc_type = p->alloc_type == 3 ? 3 : hop;
    p->hopping_bits = hop == 1 ? cell->rb_params.pusch_hopping_bits : 0;
    p->rv_idx = (uint8_t)(o->pusch_force_rv0 || p->restart_rv ? 0 : ul_next_rv_idx(p->rv_idx));
    p->restart_rv = 0;
    const int mcs_field = p->rv_idx ? 28 + p->rv_idx : p->mcs;
    const int ndi = p->sps ? 1 : p->ndi;
    const LteUeCtx *ue = sc->ue;
    add_dci0(cell, sc, p, cce, l_log2, dci_size, k, mcs_field, ndi,
             p->sps && ue->sps_crnti ? ue->sps_crnti : ue->c.rnti, 0);
    const UlHopAlloc a = {p->alloc_type, p->hopping_bits, p->rb_start, p->n_rb};
    mark_grant(cell, p, pusch_hopped_rb_start(cell, &a, (p->n_retx + 1) & 1));
    ue_resolve_scells_pusch_uci(sc, p, pusch_tti, n_sf);
    u->bytes += bytes;
    slice_take(cell, sc, pusch_tti, n_sf, total);
    ue_update_ul_dl_harq(sc);
    return SCHED_OK;
}

// Step 9.j: the split of a contiguous allocation in two clusters.
bool
two_cluster_split(const LteCell *cell, UlDataTransfer *p, int start, int n)
{
    const int n_ul = cell->ul_demod_cfg.n_rb_ul;
    const int P = cell->rb_params.ul_bw.rbg_size > 0 ? cell->rb_params.ul_bw.rbg_size : 1;
    const int c = n_ul / 2;
    if (!(start <= c && c < start + n))
        return false;
    int min_start = 0;
    switch (n_ul) {
    case 6:
        min_start = 1;
        break;
    case 25:
        min_start = 4;
        break;
    case 50:
        min_start = 6;
        break;
    case 75:
        min_start = 4;
        break;
    case 100:
        min_start = 16;
        break;
    default:
        break;
    }
    const int s0 = imax(start, min_start);
    const int a = (s0 + P - 1) / P, b = (c + P - 1) / P, e = (start + n) / P;
    if (!(a < b && b + 1 < e))
        return false;
    const int lo_start = a * P, lo_n = b * P - a * P;
    const int hi_start = (b + 1) * P, hi_n = imin(e * P, n_ul) - hi_start;
    if (hi_n <= 0 || pusch_size_round_down(lo_n + hi_n) != lo_n + hi_n)
        return false;
    p->rb_start = lo_start;
    p->n_rb = lo_n;
    p->rb_start2 = hi_start;
    p->n_rb2 = hi_n;
    p->alloc_type = 3;
    return true;
}

} // namespace

int
ul_schedule_ues(LteCell *cell, UeServCell *sc, int k, int rb_limit)
{
    LteUeCtx *ue = sc->ue;
    const LteCellUeOptions *o = &cell->ueo;
    // 1. PUSCH TTI.
    const int pusch_tti = tti_add(cell->tti.dl_tti, k);
    LteUlSubframeAlloc *u = ul_sf_of(cell, pusch_tti);
    const int sf = pusch_tti % 10;
    // Bandwidth-reduced UEs: PUSCH after the MPDCCH, with repetitions.
    if (ue->br)
        return br_ul_schedule(cell, sc, k, rb_limit);

    // 2. HARQ process.
    const bool bundle = ue->ttib != 0;
    const int n_sf = bundle ? 4 : 1;
    const int h = ul_harq_process_for_tti(cell, sc, pusch_tti);
    if (h < 0)
        return bundle ? SCHED_R_REP : SCHED_R_HRQ;

    // 3. SPS occasion.
    const SchedElem *se = sc->sched_elem_idx >= 0 ? &cell->sched_elem[sc->sched_elem_idx] : nullptr;
    if (se && se->ul_sps_offset >= 0 && se->ul_sps_interval > 0 &&
        pusch_tti % se->ul_sps_interval == se->ul_sps_offset)
        return sps_grant(cell, sc, pusch_tti, k, n_sf);

    // 4. Half duplex: every PUSCH subframe of the grant must be an uplink
    // subframe of the UE's switching pattern, and this one a downlink one.
    if (ue->hdfdd_type != HDFDD_TYPE_NONE) {
        if (!hdfdd_dl_allowed(ue, cell->tti.dl_tti))
            return SCHED_R_HD;
        for (int i = 0; i < n_sf; i++)
            if (!hdfdd_ul_allowed(ue, tti_add(pusch_tti, i)))
                return SCHED_R_HD;
    }

    // 5. Slice budget.
    const int budget = slice_budget(cell, sc, pusch_tti, n_sf);
    if (budget == 0)
        return SCHED_R_SLC;

    // 6. Retransmission; 7. busy process.
    UlDataTransfer *p = &sc->ul_harq[h];
    ul_harq_expire_lost(cell, sc, p);
    if (p->state == UL_DT_WAIT_RETX)
        return adaptive_retx(cell, sc, p, pusch_tti, k, n_sf, budget);
    if (p->state != UL_DT_NONE)
        return SCHED_R_HRQ;

    int table = sc->ul_256qam ? UL_MCS_TABLE_256QAM : UL_MCS_TABLE_NORMAL;
    int n = 0, mcs = 0, tbs = 0, start = -1, result = SCHED_OK, csi_req = 0;
    uint64_t m[2] = {0, 0}, portion[2] = {0, 0};
    uint8_t kind = 0;
    int portion_rbs = LTE_RB_MAX;
    int hop = cell->rb_params.msg3_hopping[pusch_tti % 40];
    const int n_ul = cell->ul_demod_cfg.n_rb_ul;

    if (ue->sched.ap_cqi_due && ue->ul_need <= 0) {
        // 8. Aperiodic CQI only.
        n = pusch_size_round_down(2 * imax(1, ue->c.serv_cell_count));
        ul_rb_mask_union(cell, m, pusch_tti, n_sf, nullptr);
        start = alloc_contiguous_rbs(m, n, u->dir, n_ul);
        if (start < 0)
            return SCHED_R_RB;
        hop = 0;
        mcs = 29;
        tbs = 0;
        table = UL_MCS_TABLE_NORMAL;
    } else {
        // 9.a Base MCS.
        const bool la = o->pusch_mcs[sf] < 0;
        const int shortened = ul_sf_shortened(cell, pusch_tti);
        int base = la ? link_adaptation_mcs(cell, sc, table, shortened) : o->pusch_mcs[sf];
        if (!la && table == UL_MCS_TABLE_NORMAL && !sc->ul_64qam) {
            if (!cell->ul_64qam)
                base = imin(base, 24 - 2 * shortened);
            else if (base > 19)
                base = 20;
        }
        // 9.b The 256QAM table and TTI bundling.
        int need = ue->ul_need;
        int phr_rb = sc->phr_max_rb;
        bool one_prb_ok = false;
        if (sc->ul_256qam && ue->reconf_pending) {
            table = UL_MCS_TABLE_NORMAL;
            base = 0;
            need = imin(need, 7);
            if (phr_rb > 0)
                phr_rb = imax(phr_rb, 3);
        } else if (table == UL_MCS_TABLE_256QAM && base == 26) {
            base = 25;
            if (bundle) {
                base = imin(base, cell->mac.tti_bundling.mcs_max);
                one_prb_ok = true;
            }
        } else if (bundle) {
            one_prb_ok = base > 7;
            if (cell->mac.tti_bundling.mcs_max > 0)
                base = imin(base, cell->mac.tti_bundling.mcs_max);
        }
        // 9.c Bytes.
        const int64_t left = (int64_t)cell->pusch_max_rate - u->bytes;
        if (left < 1)
            return SCHED_R_OTR;
        const int max_tb = ue->ul_max_tb_len > 0 ? ue->ul_max_tb_len
                                                 : ul_max_tb_len_for_category(ue->ue_category);
        const bool budget_bound = left < imin(need, max_tb);
        need = (int)imin(imin(need, (int)imin(left, INT32_MAX)), max_tb);

        if (o->pusch_fixed_rb_mask[sf]) {
            // 9.d Fixed allocation.
            n = o->pusch_fixed_l_crb[sf];
            if (n <= 0)
                return SCHED_R_RB;
            start = o->pusch_fixed_rb_start[sf];
            ul_rb_mask_union(cell, m, pusch_tti, n_sf, nullptr);
            if (!o->pusch_fixed_rb_forced && !(n > 0 && rb_map_range_free(m, start, n, 128)))
                return SCHED_R_RB;
            mcs = base;
            if (la && n <= 3 && !sc->ul_64qam && mcs > 20)
                mcs = 20;
            tbs = tbs_of(table, n, mcs);
            hop = 0;
            p->rb_limit = (uint8_t)n;
            kind = 0;
            result = SCHED_OK_FIXED;
        } else {
            // 9.e Portion and width limit.
            grant_mask(cell, sc, pusch_tti, n_sf, m, &kind, portion, &portion_rbs);
            int run_start = 0;
            const int run = get_max_contiguous_rbs1(&run_start, m, LTE_RB_MAP_WORDS);
            int limit = imin(imin(budget, rb_limit > 0 ? rb_limit : LTE_RB_MAX), run);
            const LteRbCellParams *rp = &cell->rb_params;
            if (hop == 1)
                limit = imin(limit, rp->ul_bw.hop_max_len);
            else if (hop == 2)
                limit = imin(limit, imin(rp->pusch.n_rb_sb, rp->ul_bw.hop_max_len));
            if (bundle) {
                if (cell->mac.tti_bundling.l_crb_max > 0)
                    limit = imin(limit, cell->mac.tti_bundling.l_crb_max);
                if (!ue->ttib_wide)
                    limit = imin(limit, 3);
            }
            if (limit < 1)
                return SCHED_R_RB;
            limit = pusch_size_round_down(limit);
            p->rb_limit = (uint8_t)imin(portion_rbs, 255);

            // 9.f Width search.
            const float H = sc->phr_norm_db > 0 ? sc->phr_norm_db : 0.0f;
            for (uint8_t cnt : k_pusch_sizes) {
                if (cnt > limit)
                    break;
                int c_mcs = base;
                bool power_limited = false;
                if (la && phr_rb > 0 && cnt > phr_rb) {
                    const int drop = (int)lrintf(10.0f * log10f((float)cnt) - H);
                    c_mcs = imin(base, imax(0, base - imax(0, drop)));
                    power_limited = true;
                } else if (la && cnt <= 3 && c_mcs >= 21 && !sc->ul_64qam &&
                           table == UL_MCS_TABLE_NORMAL) {
                    c_mcs = 20;
                }
                if (table == UL_MCS_TABLE_256QAM && c_mcs == 26)
                    c_mcs = 25;
                n = cnt;
                mcs = c_mcs;
                tbs = tbs_of(table, n, mcs);
                if (tbs >= need)
                    break;
                if (power_limited && mcs <= cell->pusch_pmax_min_mcs)
                    break;
            }
            // 9.g Oversize.
            if (tbs > max_tb) {
                int itbs = ul_mcs_to_tbs_index(table, mcs);
                const int first_itbs = itbs;
                while (itbs > 0 && get_transport_block_size_reg(n, itbs) > max_tb)
                    itbs--;
                const int lowered = get_transport_block_size_reg(n, itbs);
                const int smaller = pusch_size_round_down(n - 1);
                if (smaller > 0 && get_transport_block_size_reg(smaller, first_itbs) >= lowered) {
                    n = smaller;
                    tbs = get_transport_block_size_reg(n, first_itbs);
                } else {
                    mcs = tbs_index_to_mcs_ul(table, itbs);
                    tbs = lowered;
                }
            }
            // A grant sized by the TTI's byte budget stays inside it.
            if (budget_bound && tbs > need) {
                for (int c2 = pusch_size_round_down(n - 1); c2 > 0;
                     c2 = pusch_size_round_down(c2 - 1)) {
                    const int t2 = tbs_of(table, c2, mcs);
                    if (t2 <= need) {
                        n = c2;
                        tbs = t2;
                        break;
                    }
                }
                if (tbs > need)
                    return SCHED_R_OTR;
            }
            // 9.h Small grants.
            if (one_prb_ok && tbs_of(table, 1, mcs) < need &&
                get_transport_block_size(1, 6) >= need) {
                n = 1;
                mcs = 6;
                tbs = get_transport_block_size(1, 6);
            } else if (n == 1 && ul_mcs_to_tbs_index(table, mcs) == 6) {
                const int lower = mcs - 1;
                const int i = ul_mcs_to_tbs_index(table, lower);
                if (i >= 0 && get_transport_block_size(1, i) > 6) {
                    mcs = lower;
                    tbs = get_transport_block_size(1, i);
                }
            } else if (tbs < 7 && (n == 1 || n == 2)) {
                mcs = n == 1 ? (table == UL_MCS_TABLE_NORMAL ? 4 : 2) : 1;
                tbs = get_transport_block_size(n, ul_mcs_to_tbs_index(table, mcs));
            }
            // 9.i Placement.
            start = pusch_alloc_rbs(cell, m, n, u->dir, hop, 0);
            if (start < 0)
                return SCHED_R_RB;
        }
    }

    // The process's allocation (a copy until the grant is booked).
    UlDataTransfer g = *p;
    g.alloc_type = hop;
    g.hopping_bits = hop == 1 ? cell->rb_params.pusch_hopping_bits : 0;
    g.rb_start = start;
    g.n_rb = n;
    g.rb_start2 = g.n_rb2 = 0;
    g.mask_kind = kind;
    g.portion_mask[0] = portion[0];
    g.portion_mask[1] = portion[1];
    g.sps = 0;
    // 9.j Two clusters.
    if (tbs > 0 && result == SCHED_OK && o->pusch_multi_cluster && hop == 0 && n >= 3 &&
        n_ul <= cell->dl_mod_cfg.n_rb_dl && cell->ul_alloc_encoder &&
        two_cluster_split(cell, &g, start, n))
        tbs = tbs_of(table, g.n_rb + g.n_rb2, mcs);
    // 9.k HARQ-ACK guard: format-3 feedback carries at most 22 bits on the PUSCH.
    if (ue->res.ack_nack_fmt == ACK_NACK_FMT_PUCCH_3 &&
        !cell->ack_nack_r13_pusch_spatial_bundling && ul_harq_ack_bits_due(ue, pusch_tti) > 22)
        return SCHED_R_OTR;
    // 9.l Control channel.
    int l_log2 = 0, dci_size = 0;
    const int cce = alloc_ul_pdcch(cell, sc, &l_log2, &dci_size);
    if (cce < 0)
        return SCHED_R_CCE;

    // 10.-11. Booking.
    if (ue->sched.ap_cqi_due) {
        if (ue->c.serv_cell_count <= 1) {
            csi_req = 1;
        } else {
            csi_req = 2 + ue->ap_cqi_sc_rot;
            ue->ap_cqi_sc_rot = (uint8_t)((ue->ap_cqi_sc_rot + 1) % 2);
        }
        ue->sched.ap_cqi_due = 0;
    }
    // 12. Cyclic shift.
    g.cyclic_shift = (uint8_t)grant_cyclic_shift(cell, g.rb_start);
    *p = g;
    book_grant(cell, sc, p, pusch_tti, n_sf, mcs, table, tbs, csi_req, 1);
    // 13. DCI.
    add_dci0(cell, sc, p, cce, l_log2, dci_size, k, mcs, p->ndi, ue->c.rnti, 0);
    return result;
}
