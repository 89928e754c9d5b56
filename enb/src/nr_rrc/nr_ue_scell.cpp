// Serving cells of an NR UE: creation with their HARQ processes, PDCCH
// hashing tables, BWP and UL carrier states and CSI state; release; the BWP
// lookups, serving-cell indices, SCell order and slice indexes (see the
// header).
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_mac/nr_dci_size.h"
#include "enb/nr_mac/nr_dl_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/rb.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_harq.h"

#include <math.h>
#include <string.h>

namespace
{

// DL HARQ process counts by the cell's `n_harq_process` index.
constexpr int kDlHarqCounts[8] = {2, 4, 6, 8, 10, 12, 16, 32};
constexpr int kDlHarqDefaultIdx = 6; // 16

bool
is_redcap(const NrUeCtx *ue)
{
    return ue->redcap_type != 0;
}

// One BWP list of a UE kind: a normal UE skips the BWPs reserved for RedCap
// UEs, a RedCap UE those reserved for normal UEs and takes the cell's RedCap
// initial BWP first. @return the number of entries written to @p out.
template <typename Bwp>
int
usable_bwps(const Bwp *list, int count, bool redcap, int redcap_initial_id, int reserved_normal,
            int reserved_redcap, const Bwp **out, int max)
{
    int n = 0;
    if (redcap)
        for (int i = 0; i < count && n < max; i++)
            if ((int)list[i].bwp_id == redcap_initial_id && list[i].access != reserved_normal)
                out[n++] = &list[i];
    for (int i = 0; i < count && n < max; i++) {
        const Bwp *b = &list[i];
        if (redcap ? b->access == reserved_normal : b->access == reserved_redcap)
            continue;
        if (redcap && n > 0 && b == out[0])
            continue;
        out[n++] = b;
    }
    return n;
}

void
set_ul_bwps(NrUeUlCarrier *ul, bool redcap)
{
    const NrCell *c = ul->cell;
    const NrUlBwp *bwps[NR_UE_MAX_UL_BWP];
    const int n =
            usable_bwps(c->ul_bwp, c->ul_bwp_count, redcap, c->redcap.initial_ul_bwp,
                        NR_UL_BWP_ACCESS_NORMAL, NR_UL_BWP_ACCESS_REDCAP, bwps, NR_UE_MAX_UL_BWP);
    memset(ul->ul_bwps, 0, sizeof(ul->ul_bwps));
    for (int i = 0; i < n; i++) {
        NrUeUlBwp *b = &ul->ul_bwps[i];
        b->ul_bwp = bwps[i];
        b->carrier = ul;
        b->index = (uint8_t)i;
        init_list_head(&b->pucch_rsc_list);
        for (int k = 0; k < 8; k++)
            b->short_an_rsc[k] = b->long_an_rsc[k] = -1;
    }
    ul->ul_bwp_count = (uint8_t)n;
    TVK_ASSERT(ul->ul_bwp_count >= 1);
    ul->cur_ul_bwp = &ul->ul_bwps[0];
}

// Occurrences of a period of @p period slots over @p count slots of the UL
// schedule cycle; a period above 80 slots counts as 80.
int
period_occurrences(int count, int period)
{
    const int p = period < 80 ? period : 80;
    return p > 0 ? (count + p - 1) / p : 0;
}

// Whether a UE of the kind @p redcap may use the cell UL BWP @p b.
bool
ul_bwp_usable(const NrUlBwp *b, bool redcap)
{
    return redcap ? b->access != NR_UL_BWP_ACCESS_NORMAL : b->access != NR_UL_BWP_ACCESS_REDCAP;
}

// PUSCH transmissions of one grant on a cell UL BWP: its repetition or
// aggregation factor.
int
pusch_tx_per_grant(const NrUlBwp *b)
{
    static constexpr int kAggregation[4] = {1, 2, 4, 8};
    static constexpr int kTdraRep[12] = {1, 2, 3, 4, 7, 8, 12, 16, 20, 24, 28, 32};
    int n = kAggregation[b->aggregation_factor & 3];
    if (b->tdra_rep_num > 0 && b->tdra_rep_num < 12 && kTdraRep[b->tdra_rep_num] > n)
        n = kTdraRep[b->tdra_rep_num];
    return n;
}

// Slots the demodulator needs between a PUSCH and its result: the UL slot
// work is prepared two slots ahead and its results come back within the
// next slot.
constexpr int kUlProcessingSlots = 3;

// UL schedule entries a carrier on @p cell needs at most: the slots of one
// UL schedule cycle that can hold something for the UE at the same time
// (periodic CSI, SR and SRS occasions, and the PUSCHs in flight).
int
ul_sched_entry_count(const NrCell *cell, bool redcap)
{
    const int count = cell->ul_sched_slots_size;
    // Periodic CSI reports of the cell, once for the cell and once for each
    // of its SCell entries (an SCell's reports go on the PCell's PUCCH and
    // its periods are those of the cell), and SR.
    int b = 0;
    for (int i = 0; i < cell->csi.n_report; i++)
        if (cell->csi.report[i].periodic)
            b += period_occurrences(count, cell->csi.report[i].period) *
                 (cell->cell_common.scell_count + 1);
    if (cell->sr_period)
        b += period_occurrences(count, cell->sr_period);
    // Periodic SRS of every UL BWP, and the longest PUSCH of one grant.
    int e = 1;
    for (int i = 0; i < cell->ul_bwp_count; i++) {
        const NrUlBwp *bw = &cell->ul_bwp[i];
        const NrBwpSrs &srs = bw->srs;
        for (int r = 0; r < srs.n_res; r++)
            if (srs.res[r].res_type == NR_SRS_PERIODIC && srs.res[r].period)
                b += period_occurrences(count, srs.res[r].period);
        for (int r = 0; r < srs.srs_auto_set_count; r++)
            if (srs.auto_sets[r].res_type == NR_SRS_PERIODIC && srs.auto_sets[r].period)
                b += period_occurrences(count, srs.auto_sets[r].period);
        if (ul_bwp_usable(bw, redcap)) {
            const int n = pusch_tx_per_grant(bw);
            e = n > e ? n : e;
        }
    }
    // HARQ mode B lets any number of PUSCHs be in flight: the whole cycle.
    if (cell->pusch.harq_mode_b != 0)
        return count;
    // HARQ processes and the longest UL scheduling delay.
    const int l =
            kDlHarqCounts[cell->pdsch.n_harq_idx < 8 ? cell->pdsch.n_harq_idx : kDlHarqDefaultIdx] +
            (cell->pusch.n_harq_process == 32 ? 32 : 16);
    int t = cell->harq.k2_max;
    if (cell->cell_common.ntn)
        t += cell->cell_common.ntn->k_offset << cell->ul_mu;
    int a = kUlProcessingSlots + e * (l < t ? l : t) - 2;
    const int shift = (int)cell->mu - (int)cell->ul_mu;
    a = shift >= 0 ? a << shift : a >> -shift;
    const int bound = (shift >= 0 ? 1 << shift : 0) + b + a + 4;
    return bound < count ? bound : count;
}

} // namespace

float
nr_ue_scell_ul_init(NrUeServCell *sc, const NrUeUlChanMap *ul_chan, int srs_only, int sul)
{
    NrCell *ns = sc->cell;
    NrUeCtx *ue = sc->ue_state;
    const bool redcap = is_redcap(ue);
    NrUeUlCarrier *ul;

    // 1. Carrier and channels.
    if (sul) {
        TVK_ASSERT(ns->sul_config.type == NR_SUL_SOURCE);
        TVK_ASSERT(ul_chan);
        ul = &sc->sul;
        ul->cell = ns->links.sul_cell;
        TVK_ASSERT(ul->cell);
        ul->has_pusch = ul_chan->pusch != 0;
        if (ul_chan->pusch == 1)
            sc->pusch_ul = ul;
        if (ul_chan->pucch == 1) {
            ul->has_pucch = 1;
            sc->pucch_ul = ul;
        }
        ul->has_srs = ul_chan->srs != 0;
        ul->enabled = ul->has_pusch || ul->has_pucch || ul->has_srs;
    } else {
        TVK_ASSERT(!ul_chan || ns->sul_config.type == NR_SUL_SOURCE);
        ul = &sc->ul;
        ul->cell = ns;
        if (srs_only) {
            ul->has_srs = 1;
            ul->srs_only = 1;
        } else if (ul_chan) {
            if (ul_chan->pusch != 1) {
                ul->has_pusch = 1;
                sc->pusch_ul = ul;
            }
            if (ul_chan->pucch == 0) {
                ul->has_pucch = 1;
                sc->pucch_ul = ul;
            }
            ul->has_srs = ul_chan->srs != 1;
        } else {
            ul->has_pusch = ul->has_pucch = ul->has_srs = 1;
            sc->pucch_ul = sc->pusch_ul = ul;
        }
    }
    ul->sc = sc;
    const NrCell *uc = ul->cell;

    // 2, 3. The UL schedule entries and their index by slot of the cycle.
    const int count = uc->ul_sched_slots_size;
    if (count > 0) {
        ul->sched_index = static_cast<int16_t *>(tvk_malloc(sizeof(int16_t) * (size_t)count));
        TVK_ASSERT(ul->sched_index);
        for (int i = 0; i < count; i++)
            ul->sched_index[i] = -1;
        const int n = ul_sched_entry_count(uc, redcap);
        ul->ul_active_sched_slots_size = (uint16_t)(n > 0 ? n : 1);
        ul->sched = static_cast<NrUeUlSched *>(
                tvk_mallocz(sizeof(NrUeUlSched) * ul->ul_active_sched_slots_size));
        TVK_ASSERT(ul->sched);
    }

    // 4. Link-adaptation seeds: no SNR measured yet, the carrier starts at
    // 0 dB without offset; no power headroom yet.
    ul->snr = 0;
    ul->snr_offset = 0;
    ul->phr_valid = 0;
    ul->phr_pcmax = NR_PHR_ABSENT;

    // 5. UL BWP states of the UE's kind.
    set_ul_bwps(ul, redcap);

    // 6. The UE's power class on the band (23 dBm when the band is not
    // listed).
    NrUeScCaps caps;
    nr_ue_sc_caps(ue, sc->band, &caps);
    ul->max_ul_power = caps.power_class;

    // 7. Initial UL efficiency, also the UL metric of the scheduled element.
    ul->ul_eff = nr_ul_estimate_efficiency(ul, ul->ul_bwps[0].ul_bwp->tf_precoding);
    if (sc->sched_elem_index >= 0 && ns->sched_elems)
        ns->sched_elems[sc->sched_elem_index].ul_efficiency = ul->ul_eff;
    return ul->ul_eff;
}

namespace
{

// An SCell without UL still carries SRS for antenna switching when the
// PCell switches SRS carriers and both cells have the same SRS period.
bool
srs_only_carrier(const NrUeServCell *sc)
{
    const NrUeCtx *ue = sc->ue_state;
    if (ue->n_serv_cells < 1 || !ue->serv_cells[0])
        return false;
    const NrCell *c = sc->cell, *pc = ue->serv_cells[0]->cell;
    if (c->ul_bwp_count < 1 || pc->ul_bwp_count < 1)
        return false;
    bool ant_sw = c->srs.ant_switching != 0;
    const NrBwpSrs &s = c->ul_bwp[0].srs;
    for (int i = 0; i < s.n_sets && !ant_sw; i++)
        ant_sw = s.sets[i].usage == NR_SRS_USAGE_ANTENNA_SWITCHING;
    return ant_sw && pc->ul_bwp[0].srs.carrier_switching &&
           s.alloc.period == pc->ul_bwp[0].srs.alloc.period;
}

void
free_ul_carrier(NrUeUlCarrier *ul)
{
    // Entries still linked into the cell's per-slot lists leave them.
    nr_ue_free_ul_carrier_sched(ul);
    tvk_free(ul->sched);
    ul->sched = nullptr;
    ul->ul_active_sched_slots_size = 0;
    tvk_free(ul->sched_index);
    ul->sched_index = nullptr;
    tvk_free(ul->ul_tx_switch.slot_flags);
    ul->ul_tx_switch.slot_flags = nullptr;
}

// Smallest position in @p list of the S-NSSAIs of the UE's PDU sessions,
// -1 without match.
int
min_slice_index(const LteSnssaiList *list, UECommon *ue)
{
    int best = -1;
    ListHead *head = &ue->erab_list;
    if (!head->next)
        return -1;
    for (ListHead *p = head->next; p != head; p = p->next) {
        const PduSession *s = container_of(p, PduSession, link);
        if (s->type != CN_BEARER_AMF)
            continue;
        const int i = lte_snssai_list_find(list, &s->snssai);
        if (i >= 0 && (best < 0 || i < best))
            best = i;
    }
    return best;
}

} // namespace

/* ---- Serving-cell indices ---- */

int
nr_ue_alloc_scell_idx(NrUeCtx *ue, uint32_t excluded)
{
    const uint32_t taken = ue->scell_idx_alloc_bmp | excluded;
    for (int i = 0; i < NR_UE_SERV_CELL_IDX; i++) {
        if (!(taken & (1u << i))) {
            ue->scell_idx_alloc_bmp |= 1u << i;
            return i;
        }
    }
    return -1;
}

/* ---- BWP states ---- */

void
nr_ue_scell_set_bwps(NrUeServCell *sc)
{
    const NrCell *c = sc->cell;
    const bool redcap = is_redcap(sc->ue_state);
    const NrDlBwp *bwps[NR_UE_MAX_DL_BWP];
    const int n = usable_bwps(c->dl_bwp, c->dl_bwp_count, redcap, c->redcap.initial_dl_bwp,
                              NR_BWP_ACCESS_NORMAL, NR_BWP_ACCESS_REDCAP, bwps, NR_UE_MAX_DL_BWP);
    memset(sc->dl_bwps, 0, sizeof(sc->dl_bwps));
    for (int i = 0; i < n; i++) {
        sc->dl_bwps[i].dl_bwp = bwps[i];
        sc->dl_bwps[i].index = (uint8_t)i;
    }
    sc->dl_bwp_count = (uint8_t)n;
    TVK_ASSERT(sc->dl_bwp_count >= 1);
    sc->cur_dl_bwp = &sc->dl_bwps[0];
    if (sc->ul.cell && sc->ul.ul_bwp_count)
        set_ul_bwps(&sc->ul, redcap);
    if (sc->sul.cell && sc->sul.ul_bwp_count)
        set_ul_bwps(&sc->sul, redcap);
}

NrUeUlBwp *
nr_sc_get_ul_bwp(NrUeUlCarrier *ul, int bwp_id)
{
    for (int i = 0; i < ul->ul_bwp_count; i++)
        if (ul->ul_bwps[i].ul_bwp->bwp_id == bwp_id)
            return &ul->ul_bwps[i];
    const NrUeCtx *ue = ul->sc->ue_state;
    enb_fatal(ue->c.enb, "UL BWP idx %d not suitable for %s UE", bwp_id,
              is_redcap(ue) ? "RedCap" : "normal");
}

NrUeDlBwp *
nr_sc_get_dl_bwp(NrUeServCell *sc, int bwp_id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if (sc->dl_bwps[i].dl_bwp->bwp_id == bwp_id)
            return &sc->dl_bwps[i];
    const NrUeCtx *ue = sc->ue_state;
    enb_fatal(ue->c.enb, "DL BWP idx %d not suitable for %s UE", bwp_id,
              is_redcap(ue) ? "RedCap" : "normal");
}

/* ---- CSI state ---- */

void
nr_ue_reset_csi_state(NrUeServCell *sc)
{
    const NrCell *cell = sc->cell;
    // The report list stays: only the CSI-derived state is reset.
    const int fcqi = cell->ue_opts.forced_cqi, fri = cell->ue_opts.forced_ri;
    sc->cqi = (uint8_t)(fcqi >= 0 && fcqi <= 15 ? fcqi : cell->pdsch.initial_cqi);
    sc->rank = (uint8_t)(fri >= 1 && fri <= 8 ? fri : 1);
    sc->last_csi = nullptr;
    sc->cqi_offset = 0;
    for (float &o : sc->cqi_offset_by_cqi)
        o = NAN;
    sc->dl_eff_avg = cell->cell_common.gbr_init_dl_bits_per_re;
    sc->dl_eff_avg_valid = 0;
    const int layers = sc->rank < cell->n_antenna_dl ? sc->rank : cell->n_antenna_dl;
    sc->dl_eff = (float)layers * nr_ue_dl_cqi_efficiency(sc, -1, nullptr);
    if (sc->sched_elem_index >= 0)
        cell->sched_elems[sc->sched_elem_index].dl_efficiency = sc->dl_eff;
}

/* ---- Creation and release ---- */

NrUeServCell *
nr_ue_scell_new(NrUeCtx *ue, NrCell *cell, int serv_cell_index, int has_ul,
                const NrUeUlChanMap *ul_chan)
{
    // 1. The record.
    NrUeServCell *sc = tvk_new<NrUeServCell>();
    if (!sc)
        return nullptr;
    sc->cell = cell;
    sc->serv_cell_index = serv_cell_index;
    sc->ue_state = ue;
    sc->band = (int16_t)(cell->band_count ? cell->bands[0] : 0);
    sc->p_max = cell->band_count ? cell->p_max[0] : (int8_t)CELL_P_MAX_ABSENT;
    sc->ns_value =
            cell->band_count ? cell->additional_spectrum_emission[0] : (uint8_t)NR_ASE_ABSENT;
    init_list_head(&sc->ul_harq_refs);
    init_list_head(&sc->csi_reports);
    sc->sched_elem_index = -1;
    sc->bwp_switch_dl_target = sc->bwp_switch_ul_target = -1;
    // No MCS cap of the UE's own until its configuration gives one.
    sc->dl_mcs_cap = -1;

    // 2. DL HARQ processes: the cell's count, at most what the UE supports
    // on the band (32, else 16).
    sc->n_dl_harq_process = nr_ue_dl_harq_count(cell, sc->band, ue);
    const size_t ant_len = 64 * (size_t)(cell->n_antenna_dl ? cell->n_antenna_dl : 1);
    for (int i = 0; i < sc->n_dl_harq_process; i++) {
        NrDlDataTransfer *d = &sc->dl_harq[i];
        d->state = DL_DT_FREE;
        d->harq_id = (uint8_t)i;
        d->ant_buf = static_cast<uint8_t *>(tvk_mallocz(ant_len));
        if (!d->ant_buf)
            goto fail;
    }

    // 3. UL HARQ processes, each with its soft buffer.
    sc->n_ul_harq_process =
            cell->pusch.n_harq_process == 32 ? nr_ue_ul_harq_count(sc->band, ue) : 16;
    for (int i = 0; i < sc->n_ul_harq_process; i++) {
        NrUlDataTransfer *u = &sc->ul_harq[i];
        u->state = UL_DT_NONE;
        u->ap_csi_trigger = 255;
        u->harq_buf = nr_harq_buf_new(1, ue->c.enb->vrb_enabled);
        if (!u->harq_buf)
            goto fail;
    }

    // 5. Y(p, n) of every slot of a frame, from Y(p, -1) = C-RNTI.
    {
        const int n_slots = 10 << cell->mu;
        for (int p = 0; p < 3; p++) {
            sc->y_p[p] = static_cast<int32_t *>(tvk_malloc(sizeof(int32_t) * (size_t)n_slots));
            if (!sc->y_p[p])
                goto fail;
            nr_pdcch_hash_sequence(sc->y_p[p], n_slots, p, ue->c.rnti);
        }
    }

    // 6. DL BWP states of the UE's kind.
    nr_ue_scell_set_bwps(sc);

    // 7. CSI state.
    nr_ue_reset_csi_state(sc);

    // 8. SSB of the pathloss reference; the normal UL carrier.
    sc->pathloss_ssb = cell->nz_ssb_index_count > 0 ? cell->ssb_index_list[0] : 0;
    sc->ul.enabled = (uint8_t)(has_ul ? 1 : 0);
    sc->ul.cell = cell;
    sc->ul.sc = sc;
    sc->sul.sc = sc;

    if (has_ul) {
        // 9. UL carriers: the normal UL, and the SUL of a SUL source cell.
        nr_ue_scell_ul_init(sc, ul_chan, 0, 0);
        if (cell->sul_config.type == NR_SUL_SOURCE) {
            TVK_ASSERT(ul_chan);
            nr_ue_scell_ul_init(sc, ul_chan, 0, 1);
        }
        TVK_ASSERT(sc->pucch_ul && sc->pusch_ul);
        if (sc->pucch_ul == &sc->sul && sc->sul.cell->ul_mu < cell->mu)
            sc->sul_pucch_lower_mu = 1;
    } else if (srs_only_carrier(sc)) {
        // 10. SRS carrier switching onto a cell without UL.
        sc->ul.enabled = 1;
        nr_ue_scell_ul_init(sc, nullptr, 1, 0);
    }

    // 11. Slice indexes.
    nr_ue_update_slice_index(sc);
    nr_ue_compute_dci_sizes(sc);
    return sc;

fail:
    nr_ue_scell_free2(sc, 0);
    return nullptr;
}

void
nr_ue_scell_free2(NrUeServCell *sc, int detach)
{
    NrUeCtx *ue = sc->ue_state;
    nr_sched_elem_del(sc);
    // Its processes still queued for a PDSCH leave the cell's slot lists.
    nr_dl_unlink_serv_cell(sc->cell, sc);
    sc->state = 0;
    if (sc->ul.ul_tx_switch.activated || sc->sul.ul_tx_switch.activated)
        nr_ue_ul_tx_switch_deactivate(ue);
    // With detach, an SCell's references in the PCell's CSI state go.
    if (detach && ue->n_serv_cells > 0 && ue->serv_cells[0] && ue->serv_cells[0] != sc)
        nr_ue_csi_detach_scell(ue->serv_cells[0], sc);

    // Its serving-cell index.
    if (sc->serv_cell_index >= 0 && sc->serv_cell_index < NR_UE_SERV_CELL_IDX)
        ue->scell_idx_alloc_bmp &= ~(1u << sc->serv_cell_index);

    // Records pointing at its UL HARQ processes.
    if (sc->ul_harq_refs.next) {
        while (!list_empty(&sc->ul_harq_refs)) {
            NrUlHarqRef *r = list_first_entry(&sc->ul_harq_refs, NrUlHarqRef, link);
            list_del_init(&r->link);
            r->dt = nullptr;
        }
    }

    // DL HARQ processes.
    for (NrDlDataTransfer &d : sc->dl_harq) {
        tvk_free(d.ant_buf);
        d.ant_buf = nullptr;
        for (int c = 0; c < 2; c++) {
            tvk_free(d.cw[c].tb);
            d.cw[c].tb = nullptr;
        }
    }

    // UL schedule entries of both carriers.
    free_ul_carrier(&sc->ul);
    free_ul_carrier(&sc->sul);

    // UL HARQ processes.
    TVK_ASSERT(sc->ue_state->n_ul_active >= sc->n_ul_active);
    ue->n_ul_active = (int16_t)(ue->n_ul_active - sc->n_ul_active);
    sc->n_ul_active = 0;
    for (NrUlDataTransfer &u : sc->ul_harq) {
        if (u.harq_buf)
            nr_harq_buf_unref(u.harq_buf);
        u.harq_buf = nullptr;
        tvk_free(u.rb_alloc.ranges);
        u.rb_alloc.ranges = nullptr;
    }

    for (int32_t *&y : sc->y_p) {
        tvk_free(y);
        y = nullptr;
    }
    nr_ue_free_csi(sc);
    tvk_free(sc);
}

/* ---- SCell order ---- */

void
nr_ue_sort_scells(NrUeCtx *ue)
{
    const int n = ue->n_serv_cells;
    if (n <= 2)
        return;
    // Insertion sort of positions 1..n-1 (at most 15 SCells).
    for (int i = 2; i < n; i++) {
        NrUeServCell *x = ue->serv_cells[i];
        int j = i - 1;
        while (j >= 1 && (ue->serv_cells[j]->sort_key > x->sort_key ||
                          (ue->serv_cells[j]->sort_key == x->sort_key &&
                           ue->serv_cells[j]->serv_cell_index > x->serv_cell_index))) {
            ue->serv_cells[j + 1] = ue->serv_cells[j];
            j--;
        }
        ue->serv_cells[j + 1] = x;
    }
    for (int i = 1; i < n; i++)
        ue->serv_cells[i]->table_pos = i;
}

/* ---- Slice indexes ---- */

void
nr_ue_update_slice_index(NrUeServCell *sc)
{
    NrUeCtx *ue = sc->ue_state;
    // A secondary cell group carries the sessions of its master.
    UECommon *owner = ue->mrdc_type == MRDC_TYPE_SCG && ue->other_cg_ue ? ue->other_cg_ue : &ue->c;
    const int dl = min_slice_index(&sc->cell->ran_slicing, owner);
    sc->dl_slice_index = dl;
    sc->ul.slice_index = dl;
    sc->sul.slice_index = sc->sul.enabled && sc->sul.cell
                                  ? min_slice_index(&sc->sul.cell->ran_slicing, owner)
                                  : -1;
}

void
nr_ue_update_slice_indexes(NrUeCtx *ue)
{
    for (int i = 0; i < ue->n_serv_cells; i++)
        nr_ue_update_slice_index(ue->serv_cells[i]);
    if (NrUeCtx *p = nr_mrdc_scg(ue)) {
        for (int i = 0; i < p->n_serv_cells; i++)
            nr_ue_update_slice_index(p->serv_cells[i]);
    }
}

NrUeServCell *
nr_ue_serv_cell_by_index(NrUeCtx *ue, int idx)
{
    for (int i = 0; i < ue->n_serv_cells; i++)
        if (ue->serv_cells[i] && ue->serv_cells[i]->serv_cell_index == idx)
            return ue->serv_cells[i];
    return nullptr;
}

/* ---- UL Tx switching ---- */

namespace
{

// The UL Tx switching carrier number of @p ul (its cell's role: 0 first
// carrier, 1 second), -1 when the carrier has no switching configured.
int
tx_switch_number(const NrUeUlCarrier *ul)
{
    if (!ul->cell || !ul->ul_tx_switch.configured)
        return -1;
    return ul->cell->ul_tx_switch.role;
}

// Slots of 20 ms on the carrier's UL numerology.
int
tx_switch_slots(const NrUeUlCarrier *ul)
{
    const int n = 20 << ul->cell->ul_mu;
    return n < NR_PDSCH_SLOTS ? n : NR_PDSCH_SLOTS;
}

// Whether slot @p i of 20 ms is a UL slot of the second carrier @p ul.
bool
tx_switch_ul_slot(const NrUeUlCarrier *ul, int i)
{
    return ul->cell->ul_tx_switch.carrier2_slot[i] != 0;
}

// The carrier's slot flags, zeroed (a new array at each activation), and
// the carrier marked activated.
uint8_t *
tx_switch_new_flags(NrUeUlCarrier *ul, int n)
{
    tvk_free(ul->ul_tx_switch.slot_flags);
    ul->ul_tx_switch.slot_flags = static_cast<uint8_t *>(tvk_mallocz((size_t)n));
    TVK_ASSERT(ul->ul_tx_switch.slot_flags);
    ul->ul_tx_switch.activated = 1;
    return ul->ul_tx_switch.slot_flags;
}

// The second carrier: bit 0 in every slot it does not send in; with a
// switching period on it, bit 2 on the first slot of each UL run and bit 1
// on its last.
void
tx_switch_build_second(NrUeUlCarrier *b)
{
    const int n = tx_switch_slots(b);
    uint8_t *f = tx_switch_new_flags(b, n);
    const bool period = b->cell->ul_tx_switch.period_location != 0;
    for (int i = 0; i < n; i++) {
        if (!tx_switch_ul_slot(b, i)) {
            f[i] |= NR_UL_TX_SWITCH_OTHER;
            continue;
        }
        if (!period)
            continue;
        if (!tx_switch_ul_slot(b, (i + n - 1) % n))
            f[i] |= NR_UL_TX_SWITCH_AT_START;
        if (!tx_switch_ul_slot(b, (i + 1) % n))
            f[i] |= NR_UL_TX_SWITCH_AT_END;
    }
}

} // namespace

NrUeUlCarrier *
nr_ue_ul_tx_switch_carrier(NrUeCtx *ue, int number, int second)
{
    if (ue->n_serv_cells < 1 || !ue->serv_cells[0])
        return nullptr;
    NrUeServCell *pc = ue->serv_cells[0];
    // A SUL pair of the PCell switches between its own two carriers; the
    // second carrier of a number is then looked for in the other cells.
    const bool sul_pair =
            pc->sul.enabled && pc->ul.ul_tx_switch.configured && pc->sul.ul_tx_switch.configured;
    if (sul_pair && !second) {
        if (tx_switch_number(&pc->ul) == number)
            return &pc->ul;
        return tx_switch_number(&pc->sul) == number ? &pc->sul : nullptr;
    }
    int skip = sul_pair ? 0 : (second ? 1 : 0);
    for (int i = sul_pair ? 1 : 0; i < ue->n_serv_cells; i++) {
        NrUeUlCarrier *ul = &ue->serv_cells[i]->ul;
        if (tx_switch_number(ul) != number)
            continue;
        if (skip-- == 0)
            return ul;
    }
    return nullptr;
}

void
nr_ue_ul_tx_switch_activate(NrUeCtx *ue)
{
    // 1. Both carriers, neither activated yet.
    NrUeUlCarrier *a = nr_ue_ul_tx_switch_carrier(ue, 0, 0);
    NrUeUlCarrier *b = nr_ue_ul_tx_switch_carrier(ue, 1, 0);
    if (!a || !b || a->ul_tx_switch.activated || b->ul_tx_switch.activated)
        return;

    // 2. The first carrier steps aside (bit 0) in every slot that overlaps
    // a UL slot of the second; with a switching period on it, the period
    // goes at the end of the slot before and at the start of the slot after.
    const int mu_a = a->cell->ul_mu, mu_b = b->cell->ul_mu;
    const int na = tx_switch_slots(a), nb = tx_switch_slots(b);
    uint8_t *fa = tx_switch_new_flags(a, na);
    const int k = mu_b > mu_a ? mu_b - mu_a : 0;
    const bool period = a->cell->ul_tx_switch.period_location != 0;
    for (int i = 0; i < na; i++) {
        const int64_t base = nr_slot_convert(i, mu_a, mu_b);
        for (int j = 0; j <= k; j++) {
            if (!tx_switch_ul_slot(b, (int)((base + j) % nb)))
                continue;
            fa[i] |= NR_UL_TX_SWITCH_OTHER;
            if (period && j == 0)
                fa[(i + na - 1) % na] |= NR_UL_TX_SWITCH_AT_END;
            if (period && j == k)
                fa[(i + 1) % na] |= NR_UL_TX_SWITCH_AT_START;
        }
    }

    // 3. The second carrier, and another one of the same number.
    tx_switch_build_second(b);
    NrUeUlCarrier *b2 = nr_ue_ul_tx_switch_carrier(ue, 1, 1);
    if (b2 && b2 != b)
        tx_switch_build_second(b2);

    // 4.
    ue_mac_log(&ue->c, LOG_LEVEL_INFO, nullptr, "activating UL Tx Switching\n");
}

/* ---- SCell list of the operator, SCell reconfiguration and activation ---- */

namespace
{

// The SCell activation timer (ms): the new bitmap is in force at the UE
// this long after the acknowledgement of its MAC CE.
constexpr int kScellActDelayMs = 25;
// A waiting SCell reconfiguration is looked at again after this long (ms).
constexpr int kScellReconfRetryMs = 50;
// `activation` of a cell's UL Tx switching that leaves it to the operator.
constexpr int kUlTxSwitchByOperator = 2;

bool
scells_active(const NrUeCtx *ue)
{
    if (ue->scell_applied_mask != 0)
        return true;
    for (int i = 1; i < ue->n_serv_cells; i++)
        if (ue->serv_cells[i]->state != 0)
            return true;
    return false;
}

// The SCell reconfiguration (reason 10) goes: on the UE's own SRB3, else
// through the UE that carries its messages (itself, or its master).
void
send_scell_reconf(NrUeCtx *ue)
{
    ue->scell_reconf_wait = 0;
    UECommon *sender = &ue->c;
    if (ue->mrdc_type == MRDC_TYPE_SCG && ue->other_cg_ue &&
        !rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 3))
        sender = ue->other_cg_ue;
    enb_send_rrc_reconfiguration(sender, RRC_RECONF_SCELL);
}

// The SCell reconfiguration is due: it waits while one already waits; with
// SCells in use they are deactivated first (the activation timer sends it
// once the bitmap in force is empty); otherwise it goes now.
void
scell_reconf_step(NrUeCtx *ue)
{
    if (ue->c.state == UE_STATE_DISCONNECTED)
        return;
    if (ue->scell_reconf_wait) {
        lte_timer_start(&ue->scell_reconf_timer, ue->c.enb->wheel.tick + kScellReconfRetryMs);
        return;
    }
    if (scells_active(ue)) {
        ue->scell_reconf_wait = 1;
        nr_ue_deactivate_all_scells(ue);
        return;
    }
    send_scell_reconf(ue);
}

void
scell_reconf_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    // A change already sent leaves nothing to do.
    if (ue->scell_release_req || ue->scell_reconf_wait)
        scell_reconf_step(ue);
}

// Enables an SCell: it is scheduled from now on.
void
scell_enable(NrUeCtx *ue, NrUeServCell *sc)
{
    if (sc->state == 1)
        return;
    if (sc->cell != ue->serv_cells[0]->cell)
        ue_mac_log(&ue->c, LOG_LEVEL_INFO, &sc->cell->cell_common, "enabling scell %d\n",
                   sc->serv_cell_index);
    sc->state = 1;
    if (sc->sched_elem_index < 0)
        nr_sched_elem_add(sc);
    // A serving cell that switches its UL Tx with another starts switching,
    // unless its cell leaves the activation to the operator.
    const bool switching = sc->ul.ul_tx_switch.configured || sc->sul.ul_tx_switch.configured;
    if (switching && sc->cell->ul_tx_switch.activation != kUlTxSwitchByOperator)
        nr_ue_ul_tx_switch_activate(ue);
}

void
scell_act_timer_cb(void *opaque, Timer *)
{
    NrUeCtx *ue = static_cast<NrUeCtx *>(opaque);
    if (ue->c.state == UE_STATE_DISCONNECTED)
        return;
    for (int i = 1; i < ue->n_serv_cells; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        if (ue->scell_applied_mask & (1u << sc->serv_cell_index)) {
            scell_enable(ue, sc);
        } else if (sc->state == 2) {
            // Deactivated: the UL Tx switching it took part in stops.
            sc->state = 0;
            if (sc->ul.ul_tx_switch.activated || sc->sul.ul_tx_switch.activated)
                nr_ue_ul_tx_switch_deactivate(ue);
        }
    }
    if (ue->scell_reconf_wait && ue->scell_applied_mask == 0)
        send_scell_reconf(ue);
}

void
bind_scell_timers(NrUeCtx *ue)
{
    if (ue->scell_timers_bound)
        return;
    TimerWheel *w = &ue->c.enb->wheel;
    lte_timer_init(w, &ue->scell_reconf_timer, scell_reconf_timer_cb, ue);
    lte_timer_init(w, &ue->scell_act_timer, scell_act_timer_cb, ue);
    ue->scell_timers_bound = 1;
}

// The entry of the PCell cell's `scell_list` for @p cell, -1 when none.
int
scell_entry_of(const NrUeCtx *ue, const NrCell *cell)
{
    const NrCell *pc = ue->serv_cells[0]->cell;
    for (int i = 0; i < pc->links.scell_count; i++)
        if (pc->links.scells[i] == cell)
            return i;
    return -1;
}

} // namespace

int
nr_ue_scell_cand_allowed(const NrUeCtx *ue, int entry)
{
    if (!ue->reconf_scell_list_set)
        return 1;
    for (int i = 0; i < ue->reconf_scell_count; i++)
        if (ue->reconf_scells[i] == entry)
            return 1;
    return 0;
}

int
nr_ue_scell_kept(const NrUeCtx *ue, const NrUeServCell *sc)
{
    if (!ue->reconf_scell_list_set)
        return 1;
    const int e = scell_entry_of(ue, sc->cell);
    return e >= 0 && nr_ue_scell_cand_allowed(ue, e);
}

void
nr_ue_start_scell_reconf(NrUeCtx *ue)
{
    bind_scell_timers(ue);
    ue->scell_release_req = 1;
    scell_reconf_step(ue);
}

void
nr_ue_deactivate_all_scells(NrUeCtx *ue)
{
    ue->scell_activation_mask = 0;
    ue->scell_activation_pending = 1;
    if (ue->n_serv_cells > 0)
        nr_ue_update_sched_elem(ue->serv_cells[0]);
}

void
nr_ue_apply_scell_activation(NrUeCtx *ue, uint32_t bitmap)
{
    bind_scell_timers(ue);
    for (int i = 1; i < ue->n_serv_cells; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        if (bitmap & (1u << sc->serv_cell_index))
            continue;
        nr_sched_elem_del(sc);
        if (sc->state == 1) {
            ue_mac_log(&ue->c, LOG_LEVEL_INFO, &sc->cell->cell_common, "disabling scell %d\n",
                       sc->serv_cell_index);
            sc->state = 2;
        }
        // What the SCell had in flight is discarded.
        nr_dl_unlink_serv_cell(sc->cell, sc);
        for (int h = 0; h < sc->n_dl_harq_process; h++)
            sc->dl_harq[h].state = DL_DT_FREE;
        nr_ul_harq_flush(sc, 1, sc->n_ul_harq_process);
    }
    ue->scell_applied_mask = bitmap;
    lte_timer_start(&ue->scell_act_timer, ue->c.enb->wheel.tick + kScellActDelayMs);
}
