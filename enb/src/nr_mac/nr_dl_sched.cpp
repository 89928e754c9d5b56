// Downlink UE scheduling of an NR cell (see the header).
#include "enb/nr_mac/nr_dl_sched.h"

#include "common/hook/hook_host.h"
#include "common/hook/tvk_hook.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_sched_svc.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_common_pdsch.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "l2/mac_pdu.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_tbs.h"

#include <string.h>

namespace
{

// Slots a freed process waits before its reuse, by numerology.
constexpr uint8_t kReuseGuard[7] = {1, 1, 2, 2, 2, 6, 13};

// The largest effective code rate of a new transmission, x 2048.
constexpr int kMaxCodeRate = 1944;

int
slot_in20(const NrCell *cell, int64_t slot)
{
    const int64_t n = (int64_t)20 << cell->mu;
    return (int)(((slot % n) + n) % n);
}

bool
ue_in_access(const NrUeCtx *ue)
{
    return ue->c.state == UE_STATE_RA || ue->c.state == UE_STATE_RECV_MSG3 ||
           ue->c.state == UE_STATE_SEND_UECRI || ue->c.state == UE_STATE_CONN_SETUP;
}

// The PDSCH MCS table (NR_MCS_TABLE_*) of a BWP's `mcs_table` setting.
int
mcs_table_of_bwp(const NrDlBwp *b)
{
    static const uint8_t kTables[4] = {NR_MCS_TABLE_64QAM, NR_MCS_TABLE_256QAM,
                                       NR_MCS_TABLE_64QAM_LOW_SE, NR_MCS_TABLE_1024QAM};
    return b && b->pdsch.mcs_table < 4 ? (int)kTables[b->pdsch.mcs_table] : (int)NR_MCS_TABLE_64QAM;
}

// The search space of the UE's DCIs on @p b: the random-access one on the
// access variant (contention resolution goes with the random-access
// response's), else the BWP's DL search space.
const NrSearchSpace *
dl_search_space(const NrDlBwp *b, bool access, int *idx)
{
    *idx = 0;
    if (!b)
        return nullptr;
    const int id = access ? b->rar_ss_id : b->dl_ss_id;
    for (int i = 0; i < b->n_uss && !access; i++)
        if (b->uss[i].id == id) {
            *idx = i;
            return &b->uss[i];
        }
    for (int i = 0; i < b->n_css; i++)
        if (b->css[i].id == id)
            return &b->css[i];
    return nullptr;
}

// The UL cell of the UE's HARQ-ACK.
NrCell *
pucch_cell_of(NrCell *cell, const NrUeServCell *sc)
{
    const NrUeServCell *pcell = sc->ue_state->serv_cells[0];
    const NrUeUlCarrier *u = pcell ? pcell->pucch_ul : nullptr;
    return u && u->cell ? u->cell : cell;
}

// HARQ-ACK timing of a PDSCH in @p pdsch_slot: the UL slot of the PUCCH
// cell and k1. @return 0, or NR_SCHED_AN when the slot carries no PDSCH
// with HARQ-ACK or k1 is out of the fallback DCI's range.
int
an_timing(NrCell *cell, const NrUeServCell *sc, bool fallback, int64_t pdsch_slot, int64_t *an_slot,
          int *k1)
{
    NrCell *pc = pucch_cell_of(cell, sc);
    const int64_t s = nr_ansf_convert_slot(cell->mu, pdsch_slot, pc->ul_mu);
    const int64_t n = (int64_t)20 << pc->ul_mu;
    const NrSlotTiming *st = &pc->harq.slot[(int)(((s % n) + n) % n)];
    if (st->k1 < 0 || (fallback && st->k1 > 8))
        return NR_SCHED_AN;
    *k1 = st->k1;
    *an_slot = (s + st->k1) % nr_cell_ul_wrap(pc);
    return 0;
}

int
ansf_pdsch_count(const NrAnSlotFrame *f)
{
    int n = 0;
    for (int k = 0; k < f->pdcch_mon_count; k++)
        n += f->occ[k].n_pdsch;
    return n;
}

// The UE's dedicated short-format HARQ-ACK resources of the active UL BWP
// of its PUCCH carrier, and its count.
const NrUeUlBwp *
pucch_bwp_of(const NrUeServCell *sc)
{
    const NrUeServCell *pcell = sc->ue_state->serv_cells[0];
    const NrUeUlCarrier *u = pcell ? pcell->pucch_ul : nullptr;
    return u ? u->cur_ul_bwp : nullptr;
}

// The resource usage of UL slot @p slot in the PUCCH pool of the UE's UL
// BWP @p ub of cell @p pc, and the pool's resource count; null without one.
uint8_t *
dedicated_an_row(NrCell *pc, const NrUeUlBwp *ub, int64_t slot, int *n_rsc)
{
    if (!ub || !ub->ul_bwp)
        return nullptr;
    const int bi = (int)(ub->ul_bwp - pc->ul_bwp);
    if (bi < 0 || bi >= pc->ul_bwp_count)
        return nullptr;
    NrPucchPool *pool = &pc->pucch_pool[bi];
    if (!pool->usage || pool->n_rsc <= 0)
        return nullptr;
    *n_rsc = pool->n_rsc;
    return pool->usage + (size_t)(slot % NR_PUCCH_USAGE_SLOTS) * (size_t)pool->n_rsc;
}

// A free short-format resource of the UE in UL slot @p slot of the PUCCH
// cell @p pc: the first of the UE's subset not in use in the slot, marked
// used. @return its position in the subset, or -1
int
pick_dedicated_an(NrCell *pc, const NrUeUlBwp *ub, int64_t slot, int *rsc, bool long_set)
{
    int n_rsc = 0;
    uint8_t *row = dedicated_an_row(pc, ub, slot, &n_rsc);
    if (!row)
        return -1;
    const int32_t *set = long_set ? ub->long_an_rsc : ub->short_an_rsc;
    for (int k = 0; k < 8; k++) {
        const int r = set[k];
        if (r < 0 || r >= n_rsc || row[r])
            continue;
        row[r] = 1;
        *rsc = r;
        return k;
    }
    return -1;
}

// RBs of @p n_re_prb REs each that carry @p bytes (with the 24-bit CRC) at
// MCS @p mcs of @p mt on @p layers layers: at least 1.
int
rbs_for_bytes(const NrMcsTable *mt, int mcs, int bytes, int layers, int n_re_prb)
{
    const int64_t num = ((int64_t)8 * bytes + 24) * 2048;
    const int64_t den = (int64_t)mt->qm[mcs] * mt->rate[mcs] * layers * n_re_prb;
    const int n = den > 0 ? (int)((num + den - 1) / den) : INT32_MAX;
    return n < 1 ? 1 : n;
}

// Whether a CCCH message of @p bytes fits, at the highest MCS of @p mt, a
// PDSCH over the whole window of @p win_len RBs (within the UE's own RB
// maximum), whatever else the slot holds.
bool
ccch_can_fit(const NrUeCtx *ue, const NrMcsTable *mt, int bytes, int layers, int n_re_prb,
             int win_len)
{
    int cap = win_len;
    if (ue->dl_cap_limit.max_prb > 0 && ue->dl_cap_limit.max_prb < cap)
        cap = ue->dl_cap_limit.max_prb;
    return rbs_for_bytes(mt, mt->last, bytes, layers, n_re_prb) <= cap;
}

// Gives back resource @p rsc of the UE's dedicated HARQ-ACK sets taken in
// UL slot @p slot by pick_dedicated_an() for a PDSCH that was then refused.
void
release_dedicated_an(NrCell *pc, const NrUeUlBwp *ub, int64_t slot, int rsc)
{
    int n_rsc = 0;
    uint8_t *row = dedicated_an_row(pc, ub, slot, &n_rsc);
    if (row && rsc >= 0 && rsc < n_rsc)
        row[rsc] = 0;
}

// Gives back a common HARQ-ACK resource taken for a PDSCH that was then
// refused.
void
release_common_an(NrCell *pc, NrAnSlotFrame *f, int64_t slot)
{
    NrUlAllocSlot *e = nr_ul_alloc_slot(pc, slot);
    const NrPucchPool *pool = &pc->pucch_pool[0];
    const int p = f->pucch_rsc - pool->common_start;
    if (p >= 0 && p < 16 && ((e->an_common.used >> p) & 1)) {
        e->an_common.used = (uint16_t)(e->an_common.used & ~(1u << p));
        e->an_common.n_free++;
    }
    f->pucch_rsc = -1;
}

// Offers the MAC PDU to the data-hook plug-in (point 12), which may read
// or replace it within its TB size.
void
mac_hook(NrCell *cell, NrUeCtx *ue, uint8_t *pdu, int len)
{
    CellCommon *cm = &cell->cell_common;
    TvkHookCtx *ctx = cm->enb ? cm->enb->data_hook : nullptr;
    if (!ctx || !ctx->modify)
        return;
    TvkHookPoint p;
    hook_point_init(&p, TVK_HOOK_NR_MAC, pdu, len, len);
    const uint16_t sfn = cell->dl_sfn, cell_id = (uint16_t)cm->cell_id, r = ue->c.rnti;
    p.info[0] = 0; // downlink
    memcpy(p.info + 2, &sfn, 2);
    p.info[4] = cell->dl_slot;
    memcpy(p.info + 6, &cell_id, 2);
    memcpy(p.info + 8, &r, 2);
    ctx->modify(ctx, &p);
    if (p.data != pdu) {
        if (p.data && p.data_len > 0 && p.data_len <= len) {
            memcpy(pdu, p.data, (size_t)p.data_len);
            if (p.data_len < len) {
                // The rest of the TB becomes padding.
                pdu[p.data_len] = 63;
                memset(pdu + p.data_len + 1, 0, (size_t)(len - p.data_len - 1));
            }
        }
        if (hook_point_data_is_copy(&p))
            tvk_free(p.data);
    }
}

// The SCell Activation/Deactivation command the UE asks for (its bitmap to
// signal, made pending by the RRC, the operator or the deactivation of a
// reconfiguration) goes in the next new transport block of the PCell: the
// PCell takes it over, the latest bitmap replacing one not sent yet.
void
take_scell_command(NrUeServCell *sc)
{
    NrUeCtx *ue = sc->ue_state;
    // The UE's first serving cell: the PCell, or the PSCell of an SCG
    // (whose index may not be 0).
    if (ue->n_serv_cells < 1 || sc != ue->serv_cells[0] || !ue->scell_activation_pending)
        return;
    ue->scell_activation_pending = 0;
    sc->dl_scell_ad_pending = 1;
    sc->dl_scell_ad_mask = ue->scell_activation_mask;
}

} // namespace

/* ---- Pieces ---- */

int
nr_dl_ta_command_index(int ta, int step)
{
    if (step == 0)
        return 31;
    // Rounded to the nearest, halves away from zero.
    const int q = ta >= 0 ? (ta + step / 2) / step : -((-ta + step / 2) / step);
    const int i = q + 31;
    return i < 0 ? 0 : i > 63 ? 63 : i;
}

int
nr_dl_mcs_from_eff(int table, float eff, int mcs_cap)
{
    const NrMcsTable *t = &nr_mcs_tables[table];
    int last = t->last;
    if (mcs_cap >= 0 && mcs_cap < last)
        last = mcs_cap;
    int mcs = 0;
    for (int m = 0; m <= last; m++)
        if ((float)t->qm[m] * (float)t->rate[m] / 2048.0f <= eff)
            mcs = m;
    return mcs;
}

int
nr_dl_tb_len(int table, int mcs, int n_re, int n_layer, int *bg2)
{
    const NrMcsTable *t = &nr_mcs_tables[table];
    *bg2 = 0;
    if (mcs < 0 || mcs > t->last || n_re <= 0)
        return 0;
    const int64_t n_info = (int64_t)n_re * t->rate[mcs] * t->qm[mcs] * n_layer;
    return nr_get_tb_len2(bg2, nullptr, n_info, 11, t->rate[mcs]);
}

int
nr_dl_limit_code_rate(int table, int mcs, int n_re, int n_layer, int *tb_len)
{
    const NrMcsTable *t = &nr_mcs_tables[table];
    const int qm = t->qm[mcs];
    int bg2;
    while (mcs > 0 && t->qm[mcs - 1] == qm &&
           (int64_t)8 * *tb_len * 2048 > (int64_t)kMaxCodeRate * n_re * qm * n_layer) {
        mcs--;
        *tb_len = nr_dl_tb_len(table, mcs, n_re, n_layer, &bg2);
    }
    return mcs;
}

int
nr_dl_harq_reusable(int mu, int64_t slot, int64_t last_tx_slot, int64_t wrap)
{
    const int guard = kReuseGuard[mu >= 0 && mu < 7 ? mu : 0];
    int64_t d = (slot - last_tx_slot) % wrap;
    if (d < 0)
        d += wrap;
    return d > guard;
}

NrUeDlBwp *
nr_dl_sched_bwp(NrUeServCell *sc)
{
    const NrUeCtx *ue = sc->ue_state;
    if (sc->dl_bwp_count > 0 && (ue_in_access(ue) || ue->rrc_inactive))
        return &sc->dl_bwps[0];
    return sc->cur_dl_bwp;
}

int
nr_dl_uses_access_variant(const NrUeServCell *sc)
{
    return nr_ue_get_dl_bwp_variant(sc->ue_state, sc->cell, sc->cur_dl_bwp) ==
                           NR_DL_BWP_VARIANT_ACCESS
                   ? 1
                   : 0;
}

void
nr_dl_unlink_serv_cell(NrCell *cell, NrUeServCell *sc)
{
    for (NrDlDataTransfer *&head : cell->dl_tx_list)
        for (NrDlDataTransfer **p = &head; *p;) {
            if ((*p)->sc == sc)
                *p = (*p)->tx_next;
            else
                p = &(*p)->tx_next;
        }
}

/* ---- Eligibility ---- */

int
nr_dl_can_sched_ue(NrCell *cell, NrUeServCell *sc)
{
    NrUeCtx *ue = sc->ue_state;
    const bool access = nr_dl_uses_access_variant(sc);
    NrUeDlBwp *ub = nr_dl_sched_bwp(sc);
    if (!ub || !ub->dl_bwp)
        return NR_SCHED_OTR;
    const NrDlBwp *b = ub->dl_bwp;
    // 1. A PDCCH monitoring occasion (the access variant only from the PCell).
    if (access && sc->serv_cell_index != 0)
        return NR_SCHED_SS;
    int ss_idx;
    const NrSearchSpace *ss = dl_search_space(b, access, &ss_idx);
    if (!ss)
        return NR_SCHED_SS;
    if (ss->slot_period > 1) {
        const int off = ss->common ? 0 : ub->ss_offset[ss_idx];
        int64_t d = (cell->cur_slot - off) % ss->slot_period;
        if (d < 0)
            d += ss->slot_period;
        if (d >= (ss->slot_duration > 0 ? ss->slot_duration : 1))
            return NR_SCHED_SS;
    }
    const int64_t pdsch_slot = (cell->cur_slot + cell->pdsch.k0) % nr_cell_dl_wrap(cell);
    // 2. A PDSCH aggregation still running in the slot.
    if (b->pdsch.aggregation_factor > 1)
        for (int i = 0; i < sc->n_dl_harq_process; i++) {
            const NrDlDataTransfer *d = &sc->dl_harq[i];
            if (d->state == DL_DT_WAIT_TX && d->n_rep > 1 && d->wait_slot == pdsch_slot)
                return NR_SCHED_REP;
        }
    // 3. Resource groups (slices) come with PDU sessions.
    // 4. HARQ-ACK slot.
    const bool fallback = access || !sc->dci.has_1_1;
    int64_t an_slot;
    int k1;
    if (an_timing(cell, sc, fallback, pdsch_slot, &an_slot, &k1))
        return NR_SCHED_AN;
    NrCell *pc = pucch_cell_of(cell, sc);
    // 5. The frame of that slot.
    const int pos = (int)(an_slot % ue->ue_an_alloc_idx_count);
    const NrAnSlotFrame *f = nr_ue_get_ansf(ue, pos);
    if (f) {
        if (f->closed)
            return NR_SCHED_AN;
        if (pc->is_tdd && pc->pdsch_harq_ack_max > 0 &&
            ansf_pdsch_count(f) >= pc->pdsch_harq_ack_max)
            return NR_SCHED_AN;
        if (access && ansf_pdsch_count(f) > 0)
            return NR_SCHED_AN;
    }
    // 6. A PUCCH resource of the kind needed.
    if (!f || f->pucch_rsc < 0) {
        if (access) {
            if (nr_ul_alloc_slot(pc, an_slot)->an_common.n_free == 0)
                return NR_SCHED_AN;
        } else if (!pucch_bwp_of(sc)) {
            return NR_SCHED_AN;
        }
    }
    // 7. DRX.
    if (!nr_ue_in_drx_on_duration(cell, ue, cell->cur_slot))
        return NR_SCHED_DRX;
    // 8. Measurement gaps: the current slot, and the HARQ-ACK slot with the
    // slot after a window.
    for (int g = 0; g < 2; g++) {
        const int64_t a = nr_ansf_convert_slot(pc->ul_mu, an_slot, cell->mu);
        if (nr_ue_in_meas_gap(ue, g, cell->cur_slot) || nr_ue_in_meas_gap(ue, g, a) ||
            nr_ue_in_meas_gap(ue, g, a - 1))
            return NR_SCHED_GAP;
    }
    // 9. A periodic CSI report the HARQ-ACK may not join.
    if (!pc->simultaneous_sr_csi && !access && ue->serv_cells[0] &&
        nr_ue_get_periodic_csi_reports(ue->serv_cells[0], an_slot, nullptr))
        return NR_SCHED_CSI;
    return NR_SCHED_OK;
}

/* ---- Scheduling ---- */

int
nr_dl_schedule_ue(NrCell *cell, NrUeServCell *sc, int max_rb)
{
    NrUeCtx *ue = sc->ue_state;
    Rbs *rbs = &ue->c.rbs;
    const int64_t wrap = nr_cell_dl_wrap(cell);
    const bool access = nr_dl_uses_access_variant(sc);
    const bool state3 = ue->c.state == UE_STATE_CONN_SETUP;

    // 1. HARQ process: a retransmission first, else a free one for new data.
    NrDlDataTransfer *d = nullptr;
    for (int i = 0; i < sc->n_dl_harq_process && !d; i++)
        if (sc->dl_harq[i].state == DL_DT_WAIT_RETX)
            d = &sc->dl_harq[i];
    const bool retx = d != nullptr;
    int bytes = 0;
    take_scell_command(sc);
    if (!retx) {
        const int ccch = rbs_ccch_pending(rbs) ? rbs_ccch_next_size(rbs) : -1;
        if (ccch > 0) {
            bytes = ccch;
        } else {
            bytes = rbs_get_tx_buffer_size(rbs, 1);
            if (rbs_ue_cri_pending(rbs, nullptr))
                bytes += 7;
        }
        // A control element due is something to send on its own.
        if (bytes <= 0 && !ue->dl_first && !sc->dl_scell_ad_pending &&
            !(cell->test_mode.type != NR_TEST_MODE_NONE && !state3))
            return NR_SCHED_DAT;
        if (bytes < 0)
            bytes = 0;
        // 2. A random-access order is sent as a PDCCH order once the cell
        // has its order settings (preamble mode, SSB and PRACH mask).
        for (int i = 0; i < sc->n_dl_harq_process && !d; i++) {
            NrDlDataTransfer *c = &sc->dl_harq[i];
            if (c->state != DL_DT_FREE)
                continue;
            if (c->reuse_guard &&
                !nr_dl_harq_reusable(cell->mu, cell->cur_slot, c->last_tx_slot, wrap))
                continue;
            d = c;
        }
        if (!d)
            return NR_SCHED_HRQ;
    }

    // 3. Slot and time-domain allocation.
    NrUeDlBwp *ub = nr_dl_sched_bwp(sc);
    if (!ub || !ub->dl_bwp)
        return NR_SCHED_OTR;
    const NrDlBwp *b = ub->dl_bwp;
    const bool fallback = access || !sc->dci.has_1_1;
    const int64_t pdsch_slot = (cell->cur_slot + cell->pdsch.k0) % wrap;
    const NrSlotTiming *st = &cell->harq.slot[slot_in20(cell, pdsch_slot)];
    if (st->pdsch_tdra == NR_TDRA_NONE || st->pdsch_tdra >= cell->harq.n_pdsch_tdra)
        return NR_SCHED_OTR;
    const int tdra_idx = st->pdsch_tdra;
    const NrPdschTdra *row = &cell->harq.pdsch_tdra[tdra_idx];
    const int mb = row->mapping_type;
    NrPdschDmrsChoice dm;
    NrPdschLayerLimits lim;
    memset(&lim, 0, sizeof(lim));
    lim.n_layer_fixed = b->pdsch.n_layer;
    lim.cfg_max_layers = b->pdsch.max_mimo_layers_r16;
    lim.ue_max_layers = sc->max_layers;
    lim.cell_n_ant = cell->n_antenna_dl;
    lim.fixed_rank = sc->rank;
    nr_pdsch_dmrs_choose(&dm, fallback ? (int)NR_DCI_KIND_FALLBACK : (int)NR_DCI_FMT_1_1,
                         &b->pdsch.dmrs[mb], row->n_symb, mb, b->pdsch.two_codewords ? 2 : 1, &lim);
    int n_re_prb =
            nr_get_n_re_per_prb(row->start_symb, row->n_symb, mb, cell->dmrs_type_a_pos, dm.add_pos,
                                dm.dmrs_len, dm.dmrs_type, dm.n_cdm_no_data, 0, 0, 0);
    if (!access) {
        static const uint8_t kXOverhead[4] = {0, 6, 12, 18};
        n_re_prb -= kXOverhead[cell->pdsch.x_overhead_idx & 3];
    }
    if (n_re_prb > NR_COMMON_PDSCH_MAX_RE)
        n_re_prb = NR_COMMON_PDSCH_MAX_RE;
    if (n_re_prb <= 0)
        return NR_SCHED_OTR;

    // 5. PRB map of the slot, with everything outside the BWP (or, for the
    // fallback DCI in the common search space, outside the CORESET#0 window)
    // marked used.
    int ss_idx;
    const NrSearchSpace *ss = dl_search_space(b, access, &ss_idx);
    if (!ss)
        return NR_SCHED_SS;
    NrDlAllocSlot *e = nr_dl_alloc_slot(cell, pdsch_slot);
    uint64_t map[NR_PRB_BITMAP_WORDS];
    int win_start = b->rb_start, win_len = b->rb_count;
    if (ss->common) {
        nr_common_pdsch_window(map, &win_start, &win_len, cell, b, &cell->coresets[ss->coreset_idx],
                               pdsch_slot);
    } else {
        memcpy(map, e->prb, sizeof(map));
        nr_prb_window_mark(map, b->rb_start, b->rb_count, NR_PRB_BITMAP_WORDS * 64);
    }
    // 6. Contiguous allocation (type 1) on every path here; a UE on the
    // initial BWP is refused in a slot already fixed to interleaved mapping.
    if (e->vrb_interleaver > 0)
        return NR_SCHED_RB;
    int fixed_start = -1, fixed_len = 0;
    const int s20 = slot_in20(cell, pdsch_slot);
    if (!access && b->pdsch.fixed_rb_enabled && b->pdsch.fixed_rb_mask[s20]) {
        fixed_start = b->rb_start + b->pdsch.fixed_rb_start[s20];
        fixed_len = b->pdsch.fixed_rb_len[s20];
    }

    // 9. Codewords, layers and MCS.
    const int table = fallback ? NR_MCS_TABLE_64QAM : mcs_table_of_bwp(b);
    const NrMcsTable *mt = &nr_mcs_tables[table];
    int n_layer = fallback ? 1 : dm.n_layer;
    if (n_layer < 1)
        n_layer = 1;
    int n_cw = n_layer > 4 ? 2 : 1;
    int mcs;
    if (retx) {
        n_cw = d->n_cw;
        n_layer = d->n_layer;
        TVK_ASSERT(n_cw == 2 || n_layer <= 4);
        TVK_ASSERT(d->cw[0].tb_len != 0 && "dldt->tb[0].tb_len != 0");
        mcs = d->cw[0].mcs;
    } else if (!state3 && b->pdsch.mcs[s20] >= 0) {
        mcs = b->pdsch.mcs[s20] <= mt->last ? b->pdsch.mcs[s20] : mt->last;
    } else {
        mcs = nr_dl_mcs_from_eff(table, sc->dl_eff, sc->dl_mcs_cap);
    }
    // Codeword split of the layers (two codewords carry floor / ceil).
    const int layers_cw0 = n_cw == 2 ? n_layer / 2 : n_layer;

    // 7. RB count.
    int limit = max_rb;
    if (ue->dl_cap_limit.max_prb > 0 && ue->dl_cap_limit.max_prb < limit)
        limit = ue->dl_cap_limit.max_prb;
    int n_rb;
    if (fixed_start >= 0) {
        if (!nr_prb_range_is_free(map, fixed_start, fixed_len) || fixed_len > limit ||
            fixed_len <= 0)
            return NR_SCHED_RB;
        n_rb = fixed_len;
    } else if (retx) {
        n_rb = d->n_rb;
    } else {
        if (sc->dl_ta_pending && sc->serv_cell_index == 0)
            bytes += 2;
        if (sc->dl_scell_ad_pending)
            bytes += sc->dl_scell_ad_mask < 256 ? 2 : 5;
        if (sc->dl_max_tb_len > 0 && bytes > sc->dl_max_tb_len)
            bytes = sc->dl_max_tb_len;
        n_rb = rbs_for_bytes(mt, mcs, bytes, layers_cw0, n_re_prb);
    }
    int run_start;
    const int run = get_max_contiguous_rbs1(&run_start, map, NR_PRB_BITMAP_WORDS);
    if (fixed_start < 0) {
        // Control messages go whole: a CCCH message with its identity does
        // not fit a smaller TB. One too long for the RBs there are goes at a
        // higher MCS of the table when one carries it there.
        const bool whole = !retx && rbs_ccch_pending(rbs);
        const int room = limit < run ? limit : run;
        if (whole && n_rb > room && room > 0) {
            int m = mcs, need = n_rb;
            while (need > room && m < mt->last)
                need = rbs_for_bytes(mt, ++m, bytes, layers_cw0, n_re_prb);
            if (need <= room) {
                mcs = m;
                n_rb = need;
            }
        }
        if (whole && n_rb > room && !ccch_can_fit(ue, mt, bytes, layers_cw0, n_re_prb, win_len)) {
            // Not even the whole window at the highest MCS: the message can
            // never be sent, and the UE would wait for it until a timer ends
            // its context. It goes now; the UE starts its access again.
            if (!ue_is_being_removed(&ue->c)) {
                ue_mac_log(&ue->c, LOG_LEVEL_INFO, &cell->cell_common,
                           "CCCH message of %d bytes does not fit the PDSCH (%d RBs): UE "
                           "released\n",
                           bytes, win_len);
                ue_schedule_free(&ue->c, 0);
            }
            return NR_SCHED_RB;
        }
        if (n_rb > limit || n_rb > run) {
            if (retx || whole || limit <= 0 || run <= 0) {
                if (n_rb > limit && limit == ue->dl_cap_limit.max_prb)
                    sc->dl_rb_limited++;
                return NR_SCHED_RB;
            }
            n_rb = limit < run ? limit : run;
        }
    }
    const int first = fixed_start >= 0 ? fixed_start
                                       : alloc_contiguous_rbs(map, n_rb, cell->dl_dir,
                                                              NR_PRB_BITMAP_WORDS * 64);
    if (first < 0)
        return NR_SCHED_RB;

    // 8. REs of the allocation (the rate-matching and CSI-RS resources of
    // the slot are not subtracted: the cell schedules none over UE data).
    const int n_re = n_re_prb * n_rb;

    // 10. TB size and code rate.
    int bg2 = 0;
    int tb_len = nr_dl_tb_len(table, mcs, n_re, layers_cw0, &bg2);
    if (!retx) {
        while (sc->dl_max_tb_len > 0 && tb_len > sc->dl_max_tb_len && mcs > 0) {
            mcs--;
            tb_len = nr_dl_tb_len(table, mcs, n_re, layers_cw0, &bg2);
        }
        TVK_ASSERT(mcs >= 0 && "mcs >= 0");
        mcs = nr_dl_limit_code_rate(table, mcs, n_re, layers_cw0, &tb_len);
        tb_len = nr_dl_tb_len(table, mcs, n_re, layers_cw0, &bg2);
        if (tb_len <= 0 || tb_len < (rbs_ccch_pending(rbs) ? bytes : 1))
            return NR_SCHED_RB;
    }
    int dci_mcs = mcs;
    if (retx && (tb_len != d->cw[0].tb_len || bg2 != d->bg2[0] || cell->alternate_retx_scheme)) {
        // The UE takes the TB size of the first transmission from the
        // reserved index of the modulation order.
        int pos = 0;
        const int qm = mt->qm[mcs];
        for (int q = 2; q < qm; q += 2)
            pos++;
        dci_mcs = mt->last + 1 + pos;
        tb_len = d->cw[0].tb_len;
        bg2 = d->bg2[0];
    }

    // 11. PDCCH candidate, HARQ-ACK frame and PUCCH resource.
    const int al = access ? (b->rar_al_index < 5 ? b->rar_al_index : 2)
                          : (b->al_index < 5 ? b->al_index : 2);
    const int format = fallback ? (int)NR_DCI_FMT_1_0 : (int)NR_DCI_FMT_1_1;
    NrPdcchAlloc *a = nr_ue_pdcch_alloc(cell, sc, ss, al, format);
    if (!a)
        return NR_SCHED_CCE;
    int64_t an_slot;
    int k1;
    if (an_timing(cell, sc, fallback, pdsch_slot, &an_slot, &k1)) {
        nr_pdcch_alloc_free(cell, a);
        return NR_SCHED_AN;
    }
    NrCell *pc = pucch_cell_of(cell, sc);
    const int pos = (int)(an_slot % ue->ue_an_alloc_idx_count);
    const bool had_frame = nr_ue_get_ansf(ue, pos) != nullptr;
    NrAnSlotFrame *f = nr_ue_find_or_create_ansf(ue, pos);
    // The dedicated resources this PDSCH takes, given back with the frame's
    // fields when it is refused after them.
    int short_taken = -1, long_taken = -1;
    const uint8_t pri0 = f->pri, pool0 = f->pucch_pool;
    auto refuse = [&](int code, bool an_taken) {
        if (an_taken && access)
            release_common_an(pc, f, an_slot);
        if (long_taken >= 0) {
            release_dedicated_an(pc, pucch_bwp_of(sc), an_slot, long_taken);
            f->pucch_rsc_long = -1;
        }
        if (short_taken >= 0) {
            release_dedicated_an(pc, pucch_bwp_of(sc), an_slot, short_taken);
            f->pucch_rsc = -1;
            f->pucch_pool = pool0;
        }
        f->pri = pri0;
        if (!had_frame)
            nr_ue_release_ansf(ue, pos);
        nr_pdcch_alloc_free(cell, a);
        return code;
    };
    if (f->closed)
        return refuse(NR_SCHED_AN, false);
    int timing_idx;
    if (fallback) {
        timing_idx = k1 - 1; // DCI 1_0: k1 of {1, ..., 8}
    } else {
        int i = 0;
        while (i < cell->harq.n_dl_ack && cell->harq.dl_ack[i] != k1)
            i++;
        TVK_ASSERT(i < cell->harq.n_dl_ack && "i < k1_set_len");
        timing_idx = i;
    }
    bool an_taken = false;
    if (f->pucch_rsc < 0) {
        int rsc = -1;
        if (access) {
            const NrCoreset *c = &cell->coresets[a->coreset_idx];
            const int parity = c->n_cce > 0 ? (2 * a->cce_index) / c->n_cce : 0;
            if (nr_ue_pick_pucch_an_rsc(pc, &pc->pucch_pool[0], ue, an_slot, parity & 1, &rsc) < 0)
                return refuse(NR_SCHED_AN, false);
        } else {
            const int k = pick_dedicated_an(pc, pucch_bwp_of(sc), an_slot, &rsc, false);
            if (k < 0)
                return refuse(NR_SCHED_AN, false);
            short_taken = rsc;
            f->pucch_pool = NR_AN_POOL_SHORT;
            f->pucch_rsc = (int16_t)rsc;
            f->pri = (uint8_t)k;
        }
        an_taken = true;
    } else if (access) {
        return refuse(NR_SCHED_AN, false);
    }
    // More than two PDSCHs towards the slot, or a periodic CSI report the
    // HARQ-ACK joins, need the long-format set; the last DCI's indicator
    // names the resource the UE takes.
    if (!access && f->pucch_rsc_long < 0 &&
        (ansf_pdsch_count(f) >= 2 ||
         (pc->simultaneous_sr_csi && ue->serv_cells[0] &&
          nr_ue_get_periodic_csi_reports(ue->serv_cells[0], an_slot, nullptr)))) {
        int rsc = -1;
        const int k = pick_dedicated_an(pc, pucch_bwp_of(sc), an_slot, &rsc, true);
        if (k < 0)
            return refuse(NR_SCHED_AN, an_taken);
        long_taken = rsc;
        f->pucch_rsc_long = (int16_t)rsc;
        f->pri = (uint8_t)k;
    }
    NrAnOccasion *occ = nr_ue_ansf_add_pdcch_mo(cell->mu, cell->cur_slot, ue, an_slot);
    const int sci = sc->serv_cell_index & (NR_UE_SERV_CELL_IDX - 1);
    if (!occ || occ->dl_harq[sci] >= 0)
        return refuse(NR_SCHED_OTR, an_taken);
    occ->dl_harq[sci] = (int8_t)d->harq_id;
    occ->n_pdsch++;

    // 12. A new transmission: its TB and MAC PDU.
    const int qm = mt->qm[mcs];
    if (!retx) {
        d->n_cw = (uint8_t)n_cw;
        d->n_layer = (uint8_t)n_layer;
        for (int q = 0; q < n_cw; q++) {
            tvk_ref_clear(reinterpret_cast<void **>(&d->cw[q].tb));
            d->cw[q].ndi ^= 1;
            d->cw[q].tb_len = tb_len;
            d->cw[q].mcs = (uint8_t)mcs;
            d->cw[q].mod = (uint8_t)(qm / 2);
            d->cw[q].code_rate = (int16_t)mt->rate[mcs];
            d->cw[q].rv_idx = 0;
            d->cw[q].n_retx = 0;
            d->bg2[q] = (uint8_t)bg2;
            d->retx_mark[q] = 0;
            d->ack_info[q] = {};
            d->cw[q].tb = static_cast<uint8_t *>(tvk_ref_alloc((size_t)tb_len + 3));
            TVK_ASSERT(d->cw[q].tb);
        }
        uint8_t *pdu = static_cast<uint8_t *>(tvk_ref_data(d->cw[0].tb));
        MacDlPduReq req;
        memset(&req, 0, sizeof(req));
        req.koffset = -1;
        req.log_cell = (int32_t)cell->cell_common.cell_id;
        int ta_index = -1;
        if (sc->serv_cell_index == 0 && sc->dl_ta_pending) {
            const UeTaAccum *t = &ue->ta_accum;
            const int est = t->count > 0 ? (int)(t->sum / (float)t->count) : 0;
            ta_index = nr_dl_ta_command_index(est, 1);
        }
        if (sc->dl_scell_ad_pending) {
            req.scell_ad = 1;
            req.scell_ad_mask = sc->dl_scell_ad_mask;
        }
        add_logical_channels_nr(rbs, pdu, tb_len, ta_index, &req);
        if (req.ta_sent)
            sc->dl_ta_pending = 0;
        // The block that carries the SCell command puts its bitmap in force
        // when acknowledged (nr_ue_apply_dl_harq_ack()).
        d->scell_ad_sent = req.scell_ad_sent;
        if (req.scell_ad_sent) {
            sc->dl_scell_ad_pending = 0;
            d->ack_info[0].scell_ce = 1;
            d->ack_info[0].scell_ce_bmp = req.scell_ad_mask;
            // No longer urgent for the command.
            nr_ue_update_sched_elem(sc);
        }
        mac_hook(cell, ue, pdu, tb_len);
        if (ue->dl_rate)
            rate_avg_add(ue->dl_rate, tb_len);
        sched_stat_add(&sc->dl_mcs_stat, mcs);
    } else {
        for (int q = 0; q < n_cw; q++)
            d->cw[q].n_retx++;
    }

    // 13. Bookkeeping: the PRBs, the process, the DCI.
    nr_prb_mark(e->prb, first, n_rb);
    e->vrb_interleaver = 0;
    tvk_free(d->rb_alloc.ranges);
    d->rb_alloc.ranges = static_cast<NrRbRange *>(tvk_malloc(sizeof(NrRbRange)));
    TVK_ASSERT(d->rb_alloc.ranges);
    d->rb_alloc.ranges[0] = NrRbRange{(uint16_t)first, (uint16_t)n_rb};
    d->rb_alloc.n_ranges = 1;
    d->rb_alloc.n_prb = (uint16_t)n_rb;
    TVK_ASSERT(d->rb_alloc.n_ranges >= 1 && "rb_alloc->n_ranges >= 1");
    d->sc = sc;
    d->ra_type = 1;
    d->rb_start = (uint16_t)(first - win_start);
    d->n_rb = (uint16_t)n_rb;
    d->vrb_interleaved = 0;
    d->mapping_type_b = (uint8_t)mb;
    d->start_symb = row->start_symb;
    d->n_symb = row->n_symb;
    d->tdra_idx = (uint8_t)tdra_idx;
    d->n_rep = 1;
    d->cur_rep = 0;
    d->k0 = cell->pdsch.k0;
    d->k1 = (uint8_t)k1;
    d->harq_timing_idx = (uint8_t)timing_idx;
    d->an_slot = an_slot;
    d->pucch_rsc = f->pucch_rsc;
    d->pri = f->pri;
    d->no_harq_ack = (uint8_t)((cell->pdsch.harq_disabled >> d->harq_id) & 1);
    d->mcs_table = (uint8_t)table;
    d->dci_format = (uint8_t)format;
    d->bwp_index = ub->index;
    d->dmrs_type = dm.dmrs_type;
    d->dmrs_add_pos = dm.add_pos;
    d->dmrs_len = dm.dmrs_len;
    d->dmrs_cdm_groups = dm.n_cdm_no_data;
    d->dmrs_scid = fallback ? -1 : dm.scid;
    memcpy(d->dmrs_ports, dm.ports, sizeof(d->dmrs_ports));
    d->ant_port_value = 0;
    if (!fallback) {
        d->ant_port_value =
                (int16_t)find_dl_dci_ant_port(dm.dmrs_type, b->pdsch.dmrs[mb].max_len, dm.dmrs_len,
                                              dm.n_cdm_no_data, n_layer, dm.ports);
        TVK_ASSERT(d->ant_port_value >= 0 && "dci_ant_port >= 0");
    }
    d->state = DL_DT_WAIT_TX;
    d->wait_slot = (int32_t)pdsch_slot;
    // The HARQ-ACK slot gets the UE's PUCCH reception (or its UCI on the
    // PUSCH of that slot) on the PCell's PUCCH carrier.
    if (!d->no_harq_ack) {
        NrUeServCell *pcell = ue->serv_cells[0];
        nr_ue_mark_ul_sched(pcell->pucch_ul ? pcell->pucch_ul : &pcell->ul, an_slot, nullptr,
                            NR_UL_SCHED_PUCCH);
    }
    NrDlDataTransfer **head = &cell->dl_tx_list[pdsch_slot & (NR_DL_TX_MAP - 1)];
    d->tx_next = *head;
    *head = d;

    nr_dci_ue_init(cell, sc, a, format);
    uint32_t *v = a->value;
    const int riv_n = ss->common || sc->dci.fallback ? win_len : b->rb_count;
    v[NR_DCI_F_FREQ] = (uint32_t)lte_riv_encode(d->rb_start, n_rb, riv_n);
    v[NR_DCI_F_TDRA] = (uint32_t)tdra_idx;
    v[NR_DCI_F_MCS] = (uint32_t)dci_mcs;
    v[NR_DCI_F_NDI] = d->cw[0].ndi;
    v[NR_DCI_F_RV] = d->cw[0].rv_idx;
    if (n_cw == 2) {
        v[NR_DCI_F_MCS2] = (uint32_t)dci_mcs;
        v[NR_DCI_F_NDI2] = d->cw[1].ndi;
        v[NR_DCI_F_RV2] = d->cw[1].rv_idx;
    } else if (a->width[NR_DCI_F_MCS2]) {
        // TB 2 disabled: MCS 26 with RV 1 (TS 38.214 5.1.3).
        v[NR_DCI_F_MCS2] = 26;
        v[NR_DCI_F_RV2] = 1;
    }
    v[NR_DCI_F_HARQ] = d->harq_id;
    v[NR_DCI_F_TPC] = 1; // 0 dB
    v[NR_DCI_F_PUCCH_RSC] = f->pri;
    v[NR_DCI_F_HARQ_TIMING] = (uint32_t)timing_idx;
    v[NR_DCI_F_ANT_PORTS] = d->ant_port_value > 0 ? (uint32_t)d->ant_port_value : 0;
    a->k0 = cell->pdsch.k0;
    a->an_slot = an_slot;
    a->harq_id = d->harq_id;
    a->no_harq_ack = d->no_harq_ack;
    if (a->common)
        a->ssb_index = ue->ra_ssb_index;
    return fixed_start >= 0 ? NR_SCHED_OK_FULL : NR_SCHED_OK;
}
