// PRACH of an NR cell: the occasions of each UL slot handed to the
// demodulator with the RA-RNTI and first SSB of each (TS 38.321 5.1.3,
// TS 38.213 8.1), and the handling of its detections: timing advance, event
// counters, log, data hook, filters, contention-free resumption, or a new
// UE armed for its random-access response (see the header).
#include "common/cevent.h"
#include "common/hook/hook_host.h"
#include "common/log.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr int kLogDirUl = 1;
constexpr int kRaRntiPerFreq = 14 * 80; ///< RA-RNTI step of f_id (TS 38.321 5.1.3)

// PRACH resources of one UL BWP: the main configuration's, or a BWP's own
// frequency position and sequence on the main time pattern.
struct RachRsc {
    int bwp_idx;
    int first_rb;
    int fdm_idx;
    int seq_idx;
};

// Position (rank) of the first SSB mapped to RO @p ro of one configuration
// period (f + o x FDM count) in frame @p frame; -1 when no SSB maps to it.
int
first_ssb(const NrCell *cell, const RachRsc &r, int frame, int ro)
{
    const NrPrachCfg *p = &cell->prach;
    const int n_ssb = cell->nz_ssb_index_count;
    if (n_ssb <= 0)
        return 0;
    if (r.fdm_idx == p->fdm_idx) {
        // The association period runs over 2^assoc_exp configuration
        // periods from frame 0 (TS 38.213 8.1).
        const int x = p->row->x ? p->row->x : 1;
        const int period = (frame / x) & ((1 << p->assoc_exp) - 1);
        const int ro_per_period = p->n_occ << p->fdm_idx;
        int n = 0;
        return nr_prach_ro_ssb(cell, period * ro_per_period + ro, &n);
    }
    // A BWP with another FDM count: SSBs per RO (N = P / R) in RO order.
    return (int)(((int64_t)ro * p->ssb_per_ro / p->ro_per_ssb) % n_ssb);
}

// Entry of the cell's two-step RO table for RO @p ro, -1 when the RO
// carries no two-step preamble.
int
msga_ro(const NrCell *cell, int ro)
{
    const NrTwoStepRach *ts = &cell->two_step;
    if (!ts->enabled || !ts->ro)
        return -1;
    for (int i = 0; i < ts->ro_count; i++)
        if (ts->ro[i].ro == ro)
            return i;
    return -1;
}

bool
ue_waits_for_response(const NrUeCtx *ue)
{
    return ue->ra_link.next && ue->ra_link.next != &ue->ra_link;
}

// How one preamble is classified (TS 38.321 5.1.1 preamble groups).
struct Verdict {
    int group;        ///< SSB group of the preamble within the RO
    int index;        ///< preamble index within its SSB group
    int ssb_index;    ///< SSB the preamble came from
    int two_step;     ///< a msgA preamble
    int msga_idx;     ///< its msgA configuration
    int feature_idx;  ///< matching entry of the BWP's feature list, -1 none
    uint8_t features; ///< NR_FEATURE_* of that entry
    int cf;           ///< a dedicated (contention-free) preamble
    NrUeCtx *holder;  ///< the UE holding it, may be none
    int cf_slot;      ///< its entry in the dedicated-preamble table
};

void
classify(const NrCell *cell, const NrPrachOccDesc *desc, int preamble, Verdict *v)
{
    const NrPrachCfg *p = &cell->prach;
    memset(v, 0, sizeof(*v));
    v->msga_idx = -1;
    v->feature_idx = -1;
    v->cf_slot = -1;
    const int n = p->preambles_per_ssb > 0 ? p->preambles_per_ssb : 64;
    v->group = preamble / n;
    v->index = preamble % n;
    const int n_ssb = cell->nz_ssb_index_count;
    int pos = desc->first_ssb;
    if (p->ssb_per_ro > 1 && n_ssb > 0)
        pos = (pos + v->group) % n_ssb;
    v->ssb_index = n_ssb > 0 && pos < NR_MAX_SSB ? cell->ssb_index_list[pos] : 0;

    const NrUlBwp *bwp = &cell->ul_bwp[desc->bwp_idx];
    const NrTwoStepRach *ts = &cell->two_step;
    const int ts_off = v->index - ts->first_preamble;
    if (ts->enabled && desc->msga_ro >= 0 && ts_off >= 0 && ts_off < ts->cb_per_ssb_per_sro) {
        v->two_step = 1;
        v->msga_idx = bwp->features.msga_cfg_idx;
        TVK_ASSERT(v->msga_idx >= 0 && "two-step preamble in a BWP without msgA");
        return;
    }
    for (int i = 0; i < bwp->features.count; i++) {
        const NrPrachFeature *f = &bwp->features.part[i];
        if (v->index < f->preamble_start || v->index >= f->preamble_start + f->preambles_per_ssb)
            continue;
        const bool applies =
                desc->sul_idx < 0
                        ? !f->sul_only
                        : (f->sul_prach_mask[desc->sul_idx / 64] >> (desc->sul_idx % 64)) & 1;
        if (!applies)
            continue;
        v->feature_idx = i;
        v->features = f->mask;
        if (f->two_step) {
            v->two_step = 1;
            v->msga_idx = f->msga_cfg_idx;
        }
        return;
    }
    // Outside the contention-based and feature partitions: a dedicated
    // preamble when the cell's table holds it.
    RaPreambleTable *t = const_cast<RaPreambleTable *>(&p->cf_table);
    v->holder = nr_ra_preamble_find_ue(t, v->index, &v->cf_slot);
    v->cf = v->cf_slot >= 0;
}

void
log_detection(NrCell *cell, const NrPrachOccasion *occ, const NrPrachOccDesc *desc,
              const PrachDetection *det, int ta, int lts, const Verdict *v)
{
    CellCommon *cm = &cell->cell_common;
    LogCtx *log = cm->log;
    if (!log || log->level[LOG_LAYER_PHY] < LOG_LEVEL_INFO)
        return;
    const NrPrachCfg *p = &cell->prach;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_INFO);
    lte_log_set_ids(log, -1, kLogDirUl, cm->cell_id);
    lte_log_set_phy_ids_nr(log, cm->cell_id, -1, desc->frame, desc->slot, NR_PRACH_LOG_CHANNEL);
    lte_log_printf(log, "sequence_index=%d ta=%d prb=%d:%d", det->preamble, ta, occ->res.first_prb,
                   p->n_rb);
    if (p->is_short)
        lte_log_printf(log, " symb=%d:%d", occ->start_symb, p->n_symb);
    if (desc->sul_idx >= 0)
        lte_log_printf(log, " sul_index=%d", desc->sul_idx);
    if (desc->bwp_idx != 0)
        lte_log_printf(log, " bwp_index=%d", desc->bwp_idx);
    if (v->two_step)
        lte_log_printf(log, " two_steps=1");
    if (v->feature_idx >= 0)
        lte_log_printf(log, " prach_feature_index=%d", v->feature_idx);
    if (v->cf)
        lte_log_printf(log, " cf=1");
    if (cell->nz_ssb_index_count > 1)
        lte_log_printf(log, " ssb_index=%d", v->ssb_index);
    if (det->freq_valid)
        lte_log_printf(log, " freq_shift=%0.1f", det->freq_offset);
    if (lts)
        lte_log_printf(log, " lts_symb=%d", lts);
    lte_log_printf(log, " snr=%0.1f p=%0.1f", det->peak_to_mean, det->power + cm->rx_epre_offset);
    if (cell->ue_opts.rach_ignore_count > 0)
        lte_log_printf(log, " (ignored due to rach_ignore_count)");
    lte_log_printf(log, "\n");
    lte_log_stop(log);
}

void
observe_hook(NrCell *cell, const NrPrachOccDesc *desc, int preamble)
{
    CellCommon *cm = &cell->cell_common;
    TvkHookCtx *ctx = cm->enb ? cm->enb->data_hook : nullptr;
    if (!ctx || !ctx->observe)
        return;
    TvkHookPoint pt;
    hook_point_init(&pt, TVK_HOOK_NR_PRACH, nullptr, 0, 0);
    pt.info[0] = (uint8_t)preamble;
    const uint16_t frame = desc->frame;
    memcpy(&pt.info[2], &frame, 2);
    pt.info[4] = desc->slot;
    const uint16_t id = cm->cell_id;
    memcpy(&pt.info[6], &id, 2);
    ctx->observe(ctx, &pt);
}

// A dedicated preamble: @return the UE that resumes, or none (dropped).
NrUeCtx *
contention_free(NrCell *cell, const PrachDetection *det, const Verdict *v)
{
    NrPrachCfg *p = &cell->prach;
    const bool accepted = cell->reconf_sync_cfra ||
                          (p->pdcch_order.configured && p->pdcch_order.preamble_type == 3);
    NrUeCtx *ue = v->holder;
    if (!accepted || !ue)
        return nullptr;
    if (ue->c.state != UE_STATE_STOPPED || ue->ra_cf_preamble != v->index) {
        // The holder has moved on: its preamble, and the detected one's
        // entry, go back to the table.
        nr_ra_preamble_free(ue, &p->cf_table);
        if (p->cf_table.nr_ue[v->cf_slot] == ue)
            p->cf_table.nr_ue[v->cf_slot] = nullptr;
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
        return nullptr;
    }
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, &cell->cell_common,
               "Contention free preamble %d: Resuming ue_id=0x%04x\n", det->preamble,
               ue->c.enb_ue_id);
    // Its pending uplink requests go; flushing its UL HARQ processes is not
    // done yet.
    ue->ul_req_state = 0;
    return ue;
}

} // namespace

int
nr_ul_prach_occasions(const NrCell *cell, int64_t slot, NrPrachOccasion **list)
{
    *list = nullptr;
    const NrPrachCfg *p = &cell->prach;
    if (!p->row || !p->occ || !p->slot_index || cell->prach_ul_bwp < 0)
        return 0;
    const int spf = 10 << cell->ul_mu;
    const int frame = (int)((slot / spf) % 1024), sl = (int)(slot % spf);
    // n_SFN mod x = y (TS 38.211 Tables 6.3.3.2-2 to -4); y = 1 or 2 for a
    // row of two frames.
    const int x = p->row->x ? p->row->x : 1;
    if (p->row->y == 255 ? frame % x != 1 && frame % x != 2 : frame % x != p->row->y)
        return 0;
    const NrPrachSlotIndex *si = &p->slot_index[(frame % 2) * spf + sl];
    if (si->count <= 0)
        return 0;

    // The PRACH BWP, then every BWP with its own resources. The SUL PRACH
    // resources of a cell serving as SUL are not searched yet.
    RachRsc rsc[1 + NR_MAX_UL_BWP];
    int n_rsc = 0, max = 0;
    rsc[n_rsc++] = {cell->prach_ul_bwp, p->first_rb, p->fdm_idx, 0};
    for (int b = 0; b < cell->ul_bwp_count && b < NR_MAX_UL_BWP; b++) {
        const NrUlBwp *u = &cell->ul_bwp[b];
        if (b == cell->prach_ul_bwp || !u->own_prach || !u->prach_partial.present)
            continue;
        const NrPrachPartial *pp = &u->prach_partial;
        rsc[n_rsc++] = {b, pp->first_rb, pp->fdm_idx, pp->seq_idx};
    }
    for (int r = 0; r < n_rsc; r++)
        max += si->count << rsc[r].fdm_idx;

    // One block: the occasions, then their descriptors.
    const size_t occ_bytes = sizeof(NrPrachOccasion) * (size_t)max;
    static_assert(sizeof(NrPrachOccasion) % alignof(NrPrachOccDesc) == 0, "descriptor alignment");
    uint8_t *block =
            static_cast<uint8_t *>(tvk_mallocz(occ_bytes + sizeof(NrPrachOccDesc) * (size_t)max));
    if (!block)
        return 0;
    NrPrachOccasion *occ = reinterpret_cast<NrPrachOccasion *>(block);
    NrPrachOccDesc *descs = reinterpret_cast<NrPrachOccDesc *>(block + occ_bytes);
    int n = 0;
    for (int r = 0; r < n_rsc; r++) {
        const RachRsc &rr = rsc[r];
        for (int i = si->first; i < si->first + si->count; i++) {
            const NrRachOccasion *o = &p->occ[i];
            for (int k = 0; k < (1 << rr.fdm_idx); k++) {
                const int ro = k + ((int)o->index << rr.fdm_idx);
                const int ssb = first_ssb(cell, rr, frame, ro);
                // No UE sends on an RO that no SSB maps to.
                if (ssb < 0)
                    continue;
                NrPrachOccasion *e = &occ[n];
                NrPrachOccDesc *d = &descs[n];
                e->first_rb = (uint16_t)(rr.first_rb + k * p->n_rb);
                e->start_symb = o->slot_symb;
                e->config_idx = (uint8_t)rr.seq_idx;
                e->b_choice = o->b_format;
                e->owner_ref = d;
                d->frame = (uint16_t)frame;
                d->slot = (uint8_t)sl;
                d->sul_idx = -1;
                // RA-RNTI = 1 + s_id + 14 t_id + 14 x 80 f_id (normal UL):
                // the occasion's start counts s_id + 14 t_id from the frame.
                d->ra_rnti = (uint16_t)(1 + o->start_symb + kRaRntiPerFreq * k);
                d->msga_ro = (int16_t)(r == 0 || cell->ul_bwp[rr.bwp_idx].features.msga_cfg_idx >= 0
                                               ? msga_ro(cell, ro)
                                               : -1);
                d->first_ssb = (uint8_t)ssb;
                d->bwp_idx = (uint8_t)rr.bwp_idx;
                n++;
            }
        }
    }
    if (n == 0) {
        tvk_free(block);
        return 0;
    }
    *list = occ;
    return n;
}

void
nr_demod_handle_prach_decoded(NrCell *cell, const NrPrachOccasion *occ, const PrachDetection *det)
{
    const NrPrachOccDesc *desc = static_cast<const NrPrachOccDesc *>(occ->owner_ref);
    TVK_ASSERT(desc);
    CellCommon *cm = &cell->cell_common;
    const NrPrachCfg *p = &cell->prach;
    NtnCell *ntn = cm->ntn;

    // 1. Timing advance, with the cell's large time shift (PRACH symbols
    // of 128 TA units at the PRACH numerology).
    int ta = det->ta;
    int lts = 0;
    if (ntn && ntn->large_time_shift) {
        lts = ntn->large_time_shift_value;
        const int dm = cell->ul_mu - p->prach_mu;
        ta += dm >= 0 ? (lts * 128) << dm : (lts * 128) >> -dm;
    }
    // 2. The console has no PRACH trace.
    // 3. Counters of the cell and of every set above it.
    for (CEventCounters *c = &cm->counters; c; c = c->next)
        cevent_inc(c, CEV_PRACH);
    cell->prach_detections++;
    // 4, 5, 6. Classification, log, data hook.
    Verdict v;
    classify(cell, desc, det->preamble, &v);
    log_detection(cell, occ, desc, det, ta, lts, &v);
    observe_hook(cell, desc, det->preamble);

    // 7. Filters.
    if (cell->prach_ignore_next) {
        cell->prach_ignore_next = 0;
        return;
    }
    if (cell->ue_opts.rach_ignore_count > 0) {
        cell->ue_opts.rach_ignore_count--;
        return;
    }
    if (ntn && ntn->lfs_enabled && ntn->lfs.state == 1 && det->freq_valid) {
        const NtnPrachReception r = {det->ta, det->preamble, det->freq_offset};
        const int uspf = 10 << cell->ul_mu;
        ntn_freq_shift_accumulate(cm, &ntn->lfs, desc->frame * uspf + desc->slot, &r, uspf);
        return;
    }

    // 8. A dedicated preamble resumes its UE, or goes no further.
    NrUeCtx *ue = nullptr;
    if (v.cf) {
        ue = contention_free(cell, det, &v);
        if (!ue)
            return;
    } else if (v.two_step) {
        // 9, 10. Two-step random access (msgA PUSCH, msgB) is not supported
        // yet: no UE is made for a msgA preamble.
        LogCtx *log = cm->log;
        if (log && log->level[LOG_LAYER_MAC] >= LOG_LEVEL_DEBUG) {
            lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
            lte_log_set_ids(log, -1, kLogDirUl, cm->cell_id);
            lte_log_printf(log, "two-step preamble %d dropped: msgA is not received\n",
                           det->preamble);
            lte_log_stop(log);
        }
        return;
    } else {
        // 9. A new UE on the normal UL carrier, in the occasion's BWP.
        ue = nr_ue_alloc1(cell, -1, nullptr, 0, desc->bwp_idx);
        if (!ue)
            return;
        if (v.features & NR_FEATURE_REDCAP) {
            ue->redcap_type = NR_RA_REDCAP;
            ue->ra_redcap_kind = NR_RA_REDCAP;
        }
        if (v.features & NR_FEATURE_EREDCAP) {
            ue->redcap_type = NR_RA_EREDCAP;
            ue->ra_redcap_kind = NR_RA_EREDCAP;
        }
        ue->ra_sdt = (v.features & NR_FEATURE_SDT) != 0;
        ue->ra_msg3_rep = (v.features & NR_FEATURE_MSG3_REP) != 0;
    }
    ue->ra_rnti = desc->ra_rnti;
    ue->ra_zero = 0;
    ue->ra_rapid = det->preamble;
    ue->ra_ta = (int16_t)ta;
    ue->ra_ssb_index = (uint8_t)v.ssb_index;

    // 11. Four-step random access: the UE waits for its response, whose
    // window counts from the end of the preamble (plus k_mac on a
    // satellite), in DL slots of the UE's cell.
    NrCell *ue_cell = ue->cell ? ue->cell : cell;
    enb_set_ue_state(&ue->c, UE_STATE_RA);
    if (!ue_waits_for_response(ue))
        list_add_tail(&ue->ra_link, &ue_cell->ra_wait_list);
    const int spf = 10 << cell->ul_mu;
    const int64_t ul_wrap = nr_cell_ul_wrap(cell);
    const int64_t end = ((int64_t)desc->frame * spf + desc->slot + p->duration_slots) % ul_wrap;
    int64_t ref;
    if (cell->direct_to_cell) {
        // One preamble per occasion: the next detection is not another UE.
        cell->prach_ignore_next = 1;
        ref = (int64_t)p->row->x * spf + end;
    } else {
        ref = ((int64_t)(ntn ? ntn->k_mac : 0) << cell->ul_mu) + end;
    }
    const int d = ue_cell->mu - cell->ul_mu;
    ref = d >= 0 ? ref << d : ref >> -d;
    ue->ra_ref_slot = (int32_t)(ref % nr_cell_dl_wrap(ue_cell));
}
