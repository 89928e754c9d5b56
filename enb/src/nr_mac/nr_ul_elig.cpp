// Uplink eligibility of a UE serving cell, UL HARQ bookkeeping, UL carrier
// switching, PUSCH parameters and DRX values (see the header).
#include "enb/nr_mac/nr_ul_elig.h"

#include "common/asn1/nr_rrc.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_cell/nr_l1.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/assert.h"
#include "libcutils/list.h"

#include <string.h>

namespace
{

// The cell of carrier @p ul of @p sc (the serving cell's own cell for a
// normal UL carrier that does not name it).
NrCell *
carrier_cell(const NrUeServCell *sc, const NrUeUlCarrier *ul)
{
    if (ul->cell)
        return ul->cell;
    return ul == &sc->ul ? sc->cell : nullptr;
}

// The UL schedule entry of @p ul for UL slot @p s, or null.
NrUeUlSched *
sched_entry(NrUeUlCarrier *ul, int64_t s, int *idx)
{
    const NrCell *c = ul->cell;
    if (!c || !ul->sched || !ul->sched_index || c->ul_sched_slots_size <= 0)
        return nullptr;
    const int i = (int)nr_mod64(s, c->ul_sched_slots_size);
    const int k = ul->sched_index[i];
    if (k < 0 || k >= ul->ul_active_sched_slots_size || !ul->sched[k].in_use)
        return nullptr;
    if (idx)
        *idx = i;
    return &ul->sched[k];
}

// The UL slots of @p ul that cover @p slot of numerology @p mu: the first
// and how many.
int
covering_slots(const NrUeUlCarrier *ul, int mu, int64_t slot, int64_t *first)
{
    const int ul_mu = ul->cell ? ul->cell->ul_mu : mu;
    if (ul_mu > mu) {
        *first = slot << (ul_mu - mu);
        return 1 << (ul_mu - mu);
    }
    *first = slot >> (mu - ul_mu);
    return 1;
}

// Whether the UL grant of @p sc goes on a common search space: msg3, an
// RRC reconfiguration in progress, or a DL BWP without UE-specific search
// space.
bool
common_search_space(const NrUeCtx *ue, const NrDlBwp *bwp)
{
    return ue->c.state == UE_STATE_RECV_MSG3 || ue->rrc_reconf_pending || !bwp || bwp->n_uss == 0;
}

// Whether DL slot @p slot is a monitoring slot of the UE's UE-specific UL
// search space on @p db.
bool
uss_monitored(const NrUeDlBwp *db, int64_t slot)
{
    const NrDlBwp *bwp = db->dl_bwp;
    for (int k = 0; k < bwp->n_uss && k < NR_UE_MAX_SS; k++) {
        const NrSearchSpace *ss = &bwp->uss[k];
        if (ss->id != bwp->ul_ss_id)
            continue;
        const int p = ss->slot_period > 0 ? ss->slot_period : 1;
        const int d = ss->slot_duration > 0 ? ss->slot_duration : 1;
        return nr_mod64(slot - db->ss_offset[k], p) < d;
    }
    return false;
}

// The resource group (slice) of @p ul has PRBs left in UL slot @p s.
bool
slice_allows(const NrUeUlCarrier *ul, int64_t s)
{
    const NrUlBwp *bwp = ul->cur_ul_bwp ? ul->cur_ul_bwp->ul_bwp : nullptr;
    if (!bwp || !bwp->slice_max_l_crb || ul->slice_index < 0 || ul->slice_index >= bwp->n_slices)
        return true;
    const int j = 1 + (int)nr_mod64(s, NR_UL_ALLOC_SLOT_COUNT);
    return bwp->slice_max_l_crb[ul->slice_index * NR_UL_SLICE_ROW + j] > 0;
}

} // namespace

/* ---- Eligibility ---- */

int
nr_ul_can_sched_ue(NrCell *cell, NrCell *ul_cell, NrUeServCell *sc, int k2)
{
    NrUeCtx *ue = sc->ue_state;
    // 1. The carrier: the UE's PUSCH carrier, or with UL Tx switching its
    // other carrier.
    NrUeUlCarrier *ul = sc->pusch_ul;
    if (!ul || !ue)
        return NR_SCHED_OTR;
    if (carrier_cell(sc, ul) != ul_cell) {
        NrUeUlCarrier *other = ul == &sc->ul ? &sc->sul : &sc->ul;
        if (!ul->ul_tx_switch.activated || !other->enabled || !other->has_pusch ||
            carrier_cell(sc, other) != ul_cell)
            return NR_SCHED_OTR;
        ul = other;
    }

    // 2. The target UL slot, and the same slot in the cell's numerology.
    int64_t k = k2;
    if (const NtnCell *ntn = ul_cell->cell_common.ntn)
        k += (int64_t)ntn->k_offset << ul_cell->ul_mu;
    const int64_t wrap = nr_cell_ul_wrap(ul_cell);
    int64_t target = nr_slot_convert(cell->cur_slot, cell->mu, ul_cell->ul_mu) + k;
    if (target >= wrap)
        target -= wrap;
    const int64_t target_dl = nr_slot_convert(target, ul_cell->ul_mu, cell->mu);

    // 3. Measurement gaps: now, or up to one slot before the target.
    for (const auto &g : ue->meas_gap)
        if (nr_slot_in_window(g, cell->cur_slot, 0) || nr_slot_in_window(g, target_dl, 1))
            return NR_SCHED_GAP;

    // 4. A PUSCH repetition occupies the target.
    if (const NrUeUlSched *e = sched_entry(ul, target, nullptr))
        if (e->pusch && e->pusch_dt && e->pusch_dt->n_rep > 1)
            return NR_SCHED_REP;

    // 6. At the element's periodic UL occasion only a UE that polls there.
    if (sc->sched_elem_index >= 0) {
        const NrSchedElem *el = &sc->cell->sched_elems[sc->sched_elem_index];
        if (el->periodic.offset >= 0 && el->periodic.period &&
            nr_mod64(target, el->periodic.period) == el->periodic.offset)
            return (ue->c.state == UE_STATE_CONNECTED || ue->c.state == UE_STATE_INACTIVE) &&
                                   el->ul_lookahead == k2
                           ? NR_SCHED_OK
                           : NR_SCHED_OTR;
    }

    // 5. The UE.
    if (ue->c.state == UE_STATE_INACTIVE)
        return NR_SCHED_SS;
    // The UE-level UL bit-rate bucket comes with the aggregate bit rate of
    // the UE's PDU sessions; the group limiters alone hold back what the
    // UE reports (nr_ue_handle_ul_mac_ces()).
    if (!slice_allows(ul, target))
        return NR_SCHED_SLC;
    const NrUeDlBwp *db = sc->cur_dl_bwp     ? sc->cur_dl_bwp
                          : sc->dl_bwp_count ? &sc->dl_bwps[0]
                                             : nullptr;
    const NrDlBwp *bwp = db ? db->dl_bwp : nullptr;
    const bool common = common_search_space(ue, bwp);
    if (common && cell != sc->cell)
        return NR_SCHED_SS;
    // A request without a buffer size while a PUSCH is under way: the cell
    // does not grant UEs that have reported no data.
    const bool sr_only = ue->ul_req_state == 1 && ue->n_ul_active > 0;
    if (sr_only)
        return NR_SCHED_DAT;
    if (!common && !uss_monitored(db, cell->cur_slot))
        return NR_SCHED_SS;
    if (ue->c.state != UE_STATE_RECV_MSG3 &&
        !nr_ul_slot_usable(ul_cell, ul_cell->pusch.start_symb, target, ue->half_duplex))
        return NR_SCHED_RB;
    if (ul->ul_tx_switch.activated) {
        // The other carrier of the switching pair may not send in the slot.
        NrUeUlCarrier *other = ul == &sc->ul ? &sc->sul : &sc->ul;
        if (const NrUeUlSched *e =
                    sched_entry(other,
                                nr_slot_convert(target, ul_cell->ul_mu,
                                                other->cell ? other->cell->ul_mu : ul_cell->ul_mu),
                                nullptr))
            if (e->pusch)
                return NR_SCHED_UTS;
    }
    if (!nr_ul_sched_entries_allow(ul, target_dl))
        return NR_SCHED_OTR;
    return nr_ue_drx_is_active(ue, target_dl) ? NR_SCHED_OK : NR_SCHED_DRX;
}

int
nr_ul_sched_entries_allow(NrUeUlCarrier *ul, int64_t slot)
{
    const NrCell *sched_cell = ul->sc ? ul->sc->cell : ul->cell;
    if (!ul->cell || !sched_cell)
        return 1;
    int64_t first;
    const int n = covering_slots(ul, sched_cell->mu, slot, &first);
    const int64_t wrap = nr_cell_ul_wrap(ul->cell);
    for (int i = 0; i < n; i++) {
        const NrUeUlSched *e = sched_entry(ul, nr_mod64(first + i, wrap), nullptr);
        // One PUSCH per UL slot and carrier.
        if (e && e->pusch)
            return 0;
    }
    return 1;
}

/* ---- UL HARQ bookkeeping ---- */

void
nr_ul_sched_entry_release_harq(NrUeUlCarrier *ul, NrUlDataTransfer *dt, int64_t slot, int dec_use)
{
    if (!ul->cell)
        return;
    const int64_t wrap = nr_cell_ul_wrap(ul->cell);
    int idx;
    NrUeUlSched *e = sched_entry(ul, nr_mod64(slot, wrap), &idx);
    if (!e || !e->pusch || e->pusch_dt != dt)
        return;
    e->pusch = 0;
    e->pusch_dt = nullptr;
    // An entry that holds nothing else goes back to the carrier.
    if (dec_use && !e->pucch && !e->srs && !e->srs_ap && !e->sr && !e->csi)
        nr_ue_free_ul_sched(e, idx);
}

void
nr_ul_harq_flush(NrUeServCell *sc, int clear, int count)
{
    if (count > sc->n_ul_harq_process)
        count = sc->n_ul_harq_process;
    // The receptions still waiting for these processes lose them.
    if (sc->ul_harq_refs.next) {
        ListHead *p = sc->ul_harq_refs.next, *n;
        for (; p != &sc->ul_harq_refs; p = n) {
            n = p->next;
            NrUlHarqRef *r = list_entry(p, NrUlHarqRef, link);
            if (r->dt && r->dt >= sc->ul_harq && r->dt < sc->ul_harq + count) {
                list_del_init(&r->link);
                r->dt = nullptr;
            }
        }
    }
    NrUeCtx *ue = sc->ue_state;
    for (int i = 0; i < count; i++) {
        NrUlDataTransfer *dt = &sc->ul_harq[i];
        if (dt->state == UL_DT_NONE)
            continue;
        if (dt->state == UL_DT_WAIT_RX || dt->state == UL_DT_HARQ_MODE_B) {
            NrUeUlCarrier *ul =
                    dt->serv_ul && dt->serv_ul->carrier ? dt->serv_ul->carrier : sc->pusch_ul;
            if (ul && ul->cell) {
                // The reception slot and every further repetition slot.
                int offs[NR_UL_REP_MAX];
                const int n = dt->n_rep > 1 ? nr_ul_rep_offsets(ul->cell, ue ? ue->half_duplex : 0,
                                                                offs, dt->first_slot,
                                                                dt->start_symb, dt->n_rep, 1)
                                            : 1;
                nr_ul_sched_entry_release_harq(ul, dt, dt->rx_slot, 1);
                for (int r = 0; r + 1 < n; r++)
                    nr_ul_sched_entry_release_harq(ul, dt, dt->first_slot + offs[r], 1);
            }
            if (dt->state == UL_DT_WAIT_RX && sc->n_ul_active > 0) {
                sc->n_ul_active--;
                if (ue && ue->n_ul_active > 0)
                    ue->n_ul_active--;
            }
            if (dt->state == UL_DT_HARQ_MODE_B && sc->ul_harq_mode_b_count > 0)
                sc->ul_harq_mode_b_count--;
        }
        // Configured-grant processes are not granted yet: every process
        // with data waits for a new grant.
        if (clear || dt->tb_len <= 0) {
            dt->state = UL_DT_NONE;
            dt->tb_len = 0;
            if (sc->ul_harq_in_use > 0)
                sc->ul_harq_in_use--;
        } else {
            dt->state = UL_DT_WAIT_RETX;
        }
    }
    nr_ue_update_sched_elem(sc);
}

void
nr_ue_switch_ul_carrier(NrUeServCell *sc)
{
    if (!sc->sul.enabled || !sc->ul.enabled)
        return;
    NrUeCtx *ue = sc->ue_state;
    if (sc->pusch_ul != &sc->sul) {
        if (ue)
            nr_ue_ul_tx_switch_deactivate(ue);
        sc->pusch_ul = &sc->sul;
    } else {
        sc->pusch_ul = &sc->ul;
    }
    // The scheduler follows the new carrier's link.
    if (sc->sched_elem_index >= 0)
        sc->cell->sched_elems[sc->sched_elem_index].ul_efficiency = sc->pusch_ul->ul_eff;
    nr_ue_update_sched_elem(sc);
}

/* ---- PUSCH parameters ---- */

void
nr_ul_get_pusch_params(NrPuschParams *out, int dedicated, const NrUeUlCarrier *ul,
                       const NrUlBwp *bwp, const NrPuschTdra *row, int n_symb, int64_t slot)
{
    memset(out, 0, sizeof(*out));
    out->sri = 1;
    out->n_layer = 1;
    if (!dedicated) {
        // 1. Grants before the dedicated configuration: the common setting.
        out->tf_precoding = bwp->msg3_tf_precoding ? 1 : 0;
        out->mcs_table = out->tf_precoding ? NR_MCS_TABLE_TP_64QAM : NR_MCS_TABLE_64QAM;
        out->dmrs_type = 0;
        out->dmrs_add_pos = 2;
        out->n_cdm_no_data = out->tf_precoding || n_symb > 2 ? 2 : 1;
        return;
    }
    // 2. The PUSCH configuration of the BWP.
    out->tf_precoding = bwp->tf_precoding ? 1 : 0;
    out->mcs_table = (uint8_t)nr_get_pusch_mcs_table(
            out->tf_precoding ? bwp->mcs_table_tp : bwp->mcs_table, out->tf_precoding);
    const int mapping_b = row && (row->flags & 1) && bwp->dmrs[1].present ? 1 : 0;
    out->dmrs_type = bwp->dmrs[mapping_b].type;
    out->dmrs_add_pos = bwp->dmrs[mapping_b].add_pos;
    // UL Tx switching may leave the slot one antenna port.
    const int n20 = ul && ul->cell ? 20 << ul->cell->ul_mu : 0;
    const bool one_port = ul && ul->ul_tx_switch.activated && ul->ul_tx_switch.slot_flags &&
                          n20 > 0 && ul->ul_tx_switch.slot_flags[nr_mod64(slot, n20)];
    int rank = 1, tpmi = 0;
    if (!one_port) {
        const int ports = bwp->tx_config ? (bwp->ncb_srs_resources > 0 ? bwp->ncb_srs_resources : 1)
                                         : (bwp->cb_srs_ports > 0 ? bwp->cb_srs_ports : 1);
        if (bwp->n_layer > 0 && bwp->n_layer <= ports) {
            rank = bwp->n_layer;
            if (bwp->tx_config) {
                tpmi = (int)bwp->ncb_sri_bitmap;
            } else if (ports > 1) {
                const NrUlPrecodeEntry *t = nr_get_ul_precode_info_table(
                        ports, out->tf_precoding, bwp->max_rank, bwp->full_power_mode);
                tpmi = nr_get_ul_precode_info_value(t, rank, bwp->tpmi, bwp->codebook_subset) >= 0
                               ? bwp->tpmi
                               : 0;
            }
        } else if (ul && ul->srs_csi.valid && ul->srs_csi.rank >= 1) {
            rank = ul->srs_csi.rank < ports ? ul->srs_csi.rank : ports;
        }
        if (rank > 4)
            rank = 4;
    }
    out->n_layer = (uint8_t)rank;
    out->tpmi = (uint8_t)tpmi;
    out->n_cdm_no_data = out->tf_precoding || rank > 2 ? 2 : 1;
    for (int i = 0; i < rank; i++)
        out->ports[i] = (uint8_t)i;
}

/* ---- DRX ---- */

int
nr_ue_fill_drx_config(NrRrc_DRX_Config *out, NrUeCtx *ue, NrCell *cell)
{
    memset(out, 0, sizeof(*out));
    const NrDrxCfg *d = &cell->drx;
    if (!d->enabled || ue->drx_cycle == 0) {
        ue->drx_in_use = 0;
        return 0;
    }
    const int mu = cell->mu;
    if (!ue->drx_in_use) {
        ue->drx_in_use = 1;
        ue->drx_active_seen = 0;
        ue->drx_short_period = 0;
        if (d->short_cycle_present && d->short_cycle_slots > 0) {
            ue->drx_short_period = (uint16_t)d->short_cycle_slots;
            ue->drx_short_offset = (uint16_t)(ue->drx_offset % d->short_cycle_slots);
        }
    }
    // drx-onDurationTimer: CHOICE {subMilliSeconds (1/32 ms), milliSeconds}.
    if (d->on_duration_sub_ms) {
        out->drx_onDurationTimer.choice = 0;
        out->drx_onDurationTimer.u.subMilliSeconds = d->on_duration_sub_ms;
    } else {
        out->drx_onDurationTimer.choice = 1;
        out->drx_onDurationTimer.u.milliSeconds =
                (uint32_t)(d->on_duration_ms < 0 ? 0 : d->on_duration_ms);
    }
    out->drx_InactivityTimer = d->inactivity_timer;
    out->drx_HARQ_RTT_TimerDL = d->harq_rtt_dl_symb;
    out->drx_HARQ_RTT_TimerUL = d->harq_rtt_ul_symb;
    out->drx_RetransmissionTimerDL = d->retx_timer_dl;
    out->drx_RetransmissionTimerUL = d->retx_timer_ul;
    // drx-LongCycleStartOffset: the cycle's alternative with the offset in
    // ms; the slots of the offset within its ms go to drx-SlotOffset.
    out->drx_LongCycleStartOffset.choice = d->long_cycle;
    out->drx_LongCycleStartOffset.u.ms10 = (uint32_t)(ue->drx_offset >> mu);
    out->drx_SlotOffset = mu <= 5 ? (uint32_t)((ue->drx_offset & ((1 << mu) - 1)) << (5 - mu)) : 0;
    if (d->short_cycle_present) {
        out->shortDRX_present = 1;
        out->shortDRX.drx_ShortCycle = d->short_cycle;
        out->shortDRX.drx_ShortCycleTimer = d->short_cycle_timer;
    }
    return 1;
}

int
nr_ue_drx_is_active(NrUeCtx *ue, int64_t slot)
{
    if (!ue->drx_in_use || ue->drx_cycle == 0 || !ue->cell)
        return 1;
    const NrCell *cell = ue->cell;
    const NrDrxCfg *d = &cell->drx;
    // A scheduling request waiting for its grant, a connection not yet set
    // up, a retransmission pending on a serving cell.
    if (ue->sr_received || ue->c.state != UE_STATE_CONNECTED)
        return 1;
    for (int i = 0; i < ue->n_serv_cells; i++) {
        const NrUeServCell *sc = ue->serv_cells[i];
        for (int h = 0; h < sc->n_dl_harq_process; h++)
            if (sc->dl_harq[h].state == DL_DT_WAIT_RETX)
                return 1;
        for (int h = 0; h < sc->n_ul_harq_process; h++)
            if (sc->ul_harq[h].state == UL_DT_WAIT_RETX)
                return 1;
    }
    // The inactivity timer since the last grant, then the short cycle.
    const int64_t wrap = nr_cell_dl_wrap(cell);
    int64_t since = -1;
    if (ue->drx_active_seen) {
        since = nr_slot_diff(slot, ue->drx_last_active, wrap);
        if (since >= 0 && since <= ((int64_t)d->inactivity_ms << cell->mu))
            return 1;
    }
    const int on = d->on_duration_slots > 0 ? d->on_duration_slots : 1;
    if (ue->drx_short_period && since >= 0 &&
        since <= ((int64_t)d->inactivity_ms << cell->mu) +
                         (int64_t)d->short_cycle_timer * ue->drx_short_period)
        return nr_mod64(slot - ue->drx_short_offset, ue->drx_short_period) < on;
    return nr_mod64(slot - ue->drx_offset, ue->drx_cycle) < on;
}
