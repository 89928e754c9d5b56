// NR UE contexts: creation and release, the C-RNTI range, the scheduling
// classes of a serving cell's element, the superseded context, power
// headroom entries, UL Tx switching deactivation and the cell's scheduled
// elements (see the header).
#include "enb/nr_rrc/nr_ue.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/ngap/ng_ho.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_ansf.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ho.h"
#include "enb/nr_rrc/nr_mrdc.h"
#include "enb/nr_rrc/nr_pdu_session.h"
#include "enb/nr_rrc/nr_rrc_ccch.h"
#include "enb/nr_rrc/nr_rrc_dcch.h"
#include "enb/nr_rrc/nr_rrc_release.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <initializer_list>
#include <string.h>

static_assert(std::is_standard_layout_v<NrUeCtx>);
static_assert(offsetof(NrUeCtx, c) == 0);

namespace
{

constexpr int kSchedElemInitialCapacity = 16;
constexpr int kNoRateLimit = 0x7fffffff;

// The UL carrier state the preamble came on.
NrUeUlCarrier *
ra_carrier(NrUeServCell *pcell, int ul_on_sul)
{
    return ul_on_sul ? &pcell->sul : &pcell->ul;
}

// The UL channel map of the PCell of a UE in a cell with a supplementary UL:
// a UE that made its random access on the SUL uses the cell's map for it.
bool
pcell_ul_chan(const NrCell *cell, int ul_on_sul, NrUeUlChanMap *map)
{
    if (cell->sul_config.type != NR_SUL_SOURCE)
        return false;
    const NrSulChannels &c = ul_on_sul ? cell->sul.channels_prach_on_sul : cell->sul.channels;
    map->pucch = c.pucch;
    map->pusch = c.pusch;
    map->srs = c.srs;
    return true;
}

// A UE whose preamble came in a RedCap-only initial BWP is a RedCap UE from
// the start (eRedCap when the cell does not admit RedCap UEs): its DRB limit,
// capability limits and BWP states are those of its kind. Its CSI and PUCCH
// resources are made afterwards, for the BWPs of its kind.
void
apply_ra_redcap(NrUeCtx *ue)
{
    nr_ue_set_redcap_type(
            ue, ue->cell->redcap.allow ? NR_REDCAP_KIND_REDCAP : NR_REDCAP_KIND_EREDCAP, 1);
}

void
ue_disconnect_timer_cb(void *opaque, Timer *)
{
    enb_set_ue_state(&static_cast<NrUeCtx *>(opaque)->c, UE_STATE_DISCONNECTED);
}

// Releases the secondary-cell-group partner of a master UE. A partner that
// is the source of a handover takes the waiting target's link to it along.
void
free_scg_partner(NrUeCtx *ue)
{
    UECommon *p = ue->other_cg_ue;
    ue->other_cg_ue = nullptr;
    ue->mrdc_type = MRDC_TYPE_NONE;
    if (!p)
        return;
    if (p->type == UE_TYPE_NR) {
        NrUeCtx *np = nr_ue(p);
        if (np->ho_state == HO_SOURCE_ONGOING && np->ho_other_cell) {
            UECommon *t = cell_find_ue_by_rnti(np->ho_other_cell, np->ho_other_rnti);
            if (t && t->type == UE_TYPE_NR) {
                NrUeCtx *nt = nr_ue(t);
                if (nt->ho_state == HO_TARGET_WAITING && nt->mrdc_type == MRDC_TYPE_SCG &&
                    nt->other_cg_ue && nt->other_cg_ue->type == UE_TYPE_NR) {
                    nt->other_cg_ue = nullptr;
                    nt->mrdc_type = MRDC_TYPE_NONE;
                }
            }
        }
        nr_ue_free(np);
    } else if (p->type == UE_TYPE_LTE) {
        ue_free(lte_ue(p));
    }
}

// An SCG context's partner forgets it.
void
unlink_from_master(NrUeCtx *ue)
{
    UECommon *p = ue->other_cg_ue;
    if (!p)
        return;
    if (p->type == UE_TYPE_NR) {
        NrUeCtx *np = nr_ue(p);
        if (np->other_cg_ue == &ue->c) {
            np->other_cg_ue = nullptr;
            np->mrdc_type = MRDC_TYPE_NONE;
        }
    } else if (p->mrdc_peer == &ue->c) {
        p->mrdc_peer = nullptr;
        p->mrdc_master = 0;
    }
    ue->other_cg_ue = nullptr;
}

// DL urgent; an SCell Activation/Deactivation command due counts as a
// pending control element of the PCell.
bool
dl_forced(const NrUeCtx *ue, const NrUeServCell *sc)
{
    const bool scell_ce = ue->n_serv_cells > 0 && sc == ue->serv_cells[0] &&
                          (ue->scell_activation_pending || sc->dl_scell_ad_pending);
    return ue->dl_first || ue->dl_urgent || ue->dl_ce_pending || scell_ce || sc->immediate_dl;
}

// The class a BWP switch in progress gives one direction of @p sc: while
// switching, 2 when the switch has a target in this direction (@p own) and
// 0 when it has one only in the other (@p other); 0 while the switch is
// requested or pending. -1 when the switch decides nothing.
int
bwp_switch_class(const NrUeServCell *sc, int own, int other)
{
    switch (sc->bwp_switch_state) {
    case 3:
        if (own >= 0)
            return 2;
        return other >= 0 ? 0 : -1;
    case 1:
    case 2:
    case 4:
    case 5:
        return 0;
    default:
        return -1;
    }
}

int
dl_class(const NrUeCtx *ue, const NrUeServCell *sc)
{
    const int state = ue->c.state;
    if ((state != UE_STATE_SEND_UECRI && state != UE_STATE_CONN_SETUP &&
         state != UE_STATE_CONNECTED) ||
        ue->dl_hold)
        return 0;
    if (sc->ul_harq_mode_b_count > 0)
        return 2;
    if (sc->follows_pcell_bwp_switch)
        return 0;
    if (const int c = bwp_switch_class(sc, sc->bwp_switch_dl_target, sc->bwp_switch_ul_target);
        c >= 0)
        return c;
    if (ue->dl_suspend_state == 2)
        return 0;
    if (dl_forced(ue, sc))
        return 2;
    switch (state) {
    case UE_STATE_SEND_UECRI:
        return sc->ul_harq_in_use > 0 ? 0 : 4;
    case UE_STATE_CONN_SETUP:
        return ue->reest_old_cell || ue->old_ue ? 1 : 5;
    default:
        return ue->cell->ue_opts.force_dl_schedule ? 3 : 1;
    }
}

int
ul_class(const NrUeCtx *ue, const NrUeServCell *sc)
{
    const int state = ue->c.state;
    if (!sc->pusch_ul || sc->ul_off)
        return 0;
    if (state != UE_STATE_RECV_MSG3 && state != UE_STATE_CONNECTED &&
        !(state == UE_STATE_INACTIVE && ue->inactive_cg_sdt))
        return 0;
    if (ue->dl_first || (ue->dl_hold && sc->serv_cell_index != 0))
        return 0;
    if (sc->dl_harq_retx_count > 0)
        return 2;
    if (sc->follows_pcell_bwp_switch)
        return 0;
    if (const int c = bwp_switch_class(sc, sc->bwp_switch_ul_target, sc->bwp_switch_dl_target);
        c >= 0)
        return c;
    if (sc->second_switch_flag == 1 || ue->dl_suspend_state == 2 || state == UE_STATE_RECV_MSG3)
        return 0;
    const NrCell *cell = ue->cell;
    if (cell->ue_opts.force_full_bsr ||
        (ue->full_grant && cell->test_mode.type == NR_TEST_MODE_PUSCH))
        return 3;
    if (ue->ul_req_state == 1)
        return ue->n_ul_active == 0 ? 1 : 0;
    if (ue->ul_req_state != 0)
        return 1;
    return sc->ul_need || ue->ul_buffer_total != 0 ? 1 : 0;
}

} // namespace

/* ---- RNTIs ---- */

int
nr_alloc_rnti(NrCell *cell)
{
    // MSGB-RNTIs take the values up to 2 x 17920 in a cell with msgA PUSCH.
    const int first = cell->two_step.n_msga > 0 ? NR_RNTI_MIN_MSGA : NR_RNTI_MIN;
    return cell_rnti_alloc(&cell->cell_common, first, NR_RNTI_MAX);
}

/* ---- Creation ---- */

NrUeCtx *
nr_ue_alloc1(NrCell *cell, int rnti, UECommon *other_cg_ue, int ul_on_sul, int ul_bwp_idx)
{
    CellCommon *cm = &cell->cell_common;
    EnbCtx *enb = cm->enb;

    // 1. Room in the cell.
    if (cm->ue_ctx_count + 1 > cm->ue_ctx_count_max)
        return nullptr;

    // 2. C-RNTI.
    if (rnti < 0) {
        rnti = nr_alloc_rnti(cell);
        if (rnti < 0)
            return nullptr;
    } else {
        rnti_mark_used(&enb->rnti, rnti);
    }

    // 3. The record.
    NrUeCtx *ue = tvk_new<NrUeCtx>();
    if (!ue) {
        if (rnti != cm->test_mode_rnti)
            rnti_free(&enb->rnti, rnti);
        return nullptr;
    }
    ue->c.type = UE_TYPE_NR;
    ue->redcap_type = 0;
    ue->dl_cap_limit.max_prb = ue->ul_cap_limit.max_prb = NR_UE_CAP_MAX_PRB;
    ue->dl_cap_limit.max_rate = ue->ul_cap_limit.max_rate = kNoRateLimit;

    // 4. MR-DC role and the PCell's serving-cell index. A secondary cell
    // group's indices differ from those its master uses.
    uint32_t excluded = 0;
    if (other_cg_ue) {
        ue->other_cg_ue = other_cg_ue;
        ue->mrdc_type = MRDC_TYPE_SCG;
        if (other_cg_ue->type == UE_TYPE_NR)
            excluded = nr_ue(other_cg_ue)->scell_idx_alloc_bmp;
        else if (other_cg_ue->type == UE_TYPE_LTE)
            excluded = lte_ue(other_cg_ue)->serv_cell_idx_mask;
    }
    const int pcell_idx = nr_ue_alloc_scell_idx(ue, excluded);
    if (pcell_idx < 0) {
        if (rnti != cm->test_mode_rnti)
            rnti_free(&enb->rnti, rnti);
        tvk_free(ue);
        return nullptr;
    }
    TVK_ASSERT(other_cg_ue || pcell_idx == 0);
    const int base = cm->forced_scells_index_start;
    if (base > 1)
        for (int i = 0; i < base && i < NR_UE_SERV_CELL_IDX; i++)
            ue->scell_idx_alloc_bmp |= 1u << i;

    // 5. The common head.
    ue_alloc_common(&ue->c, enb, cm, rnti);
    ue->cell = cell;
    ue->nr_capable = 1;
    ue->caps_first = 7;
    ue->caps.release = 7;
    lte_timer_init(&enb->wheel, &ue->disconnect_timer, ue_disconnect_timer_cb, ue);
    nr_ue_ul_req_init(ue);

    // 6. Radio bearers; the SRB0 SDUs of the UE (its msg3's CCCH message)
    // go to the RRC.
    RbsInit params;
    ue_rbs_params_init(&params, enb, &ue->c);
    if (cell->redcap.allow)
        params.mac_flags |= MAC_FLAG_REDCAP;
    if (cell->redcap.eredcap)
        params.mac_flags |= MAC_FLAG_EREDCAP;
    params.ccch_cb = enb_recv_ccch_nr;
    rbs_init(&ue->c.rbs, &params);

    // 7. User-inactivity supervision.
    ue->inactivity_timer = cell->inactivity_timer;

    // Rate averages of the scheduling metric.
    ue->dl_rate = tvk_new<RateAvg>();
    ue->ul_rate = tvk_new<RateAvg>();
    if (!ue->dl_rate || !ue->ul_rate) {
        nr_ue_free(ue);
        return nullptr;
    }
    timer_entry_copy(ue->dl_rate, &enb->sched_rate_window);
    timer_entry_copy(ue->ul_rate, &enb->sched_rate_window);

    // 8. PCell.
    NrUeUlChanMap map;
    const bool has_map = pcell_ul_chan(cell, ul_on_sul, &map);
    NrUeServCell *pcell = nr_ue_scell_new(ue, cell, pcell_idx, 1, has_map ? &map : nullptr);
    if (!pcell) {
        nr_ue_free(ue);
        return nullptr;
    }
    pcell->table_pos = 0;
    ue->serv_cells[0] = pcell;
    ue->n_serv_cells = 1;

    // 9. Active BWPs: those of the preamble. The DL BWP is the one with the
    // identity of the preamble's UL BWP.
    ue->ul_on_sul = (uint8_t)(ul_on_sul ? 1 : 0);
    const NrCell *ul_cell = ul_on_sul ? cell->links.sul_cell : cell;
    TVK_ASSERT(ul_cell && ul_bwp_idx >= 0 && ul_bwp_idx < ul_cell->ul_bwp_count);
    const int bwp_id = ul_cell->ul_bwp[ul_bwp_idx].bwp_id;
    int dl_bwp_idx = -1;
    for (int i = 0; i < cell->dl_bwp_count && dl_bwp_idx < 0; i++)
        if (cell->dl_bwp[i].bwp_id == bwp_id)
            dl_bwp_idx = i;
    TVK_ASSERT(dl_bwp_idx >= 0);
    if (cell->dl_bwp[dl_bwp_idx].access == NR_BWP_ACCESS_REDCAP)
        apply_ra_redcap(ue);
    pcell->cur_dl_bwp = nr_sc_get_dl_bwp(pcell, bwp_id);
    NrUeUlCarrier *carrier = ra_carrier(pcell, ul_on_sul);
    carrier->cur_ul_bwp = nr_sc_get_ul_bwp(carrier, bwp_id);

    // 10. The PCell's PUCCH HARQ-ACK resources.
    nr_pucch_an_alloc_ue_init(pcell);
    // The PCell's CSI reports and aperiodic trigger states.
    nr_ue_init_pcell_csi(ue, pcell);

    // 11. HARQ-ACK slot frame ring: one entry per UL slot a HARQ-ACK can be
    // due in, over the scheduling offset of a non-terrestrial cell.
    int n_an = NR_UE_AN_RING;
    if (cm->ntn) {
        const int d = cm->ntn->k_offset << cell->mu;
        n_an = NR_UE_AN_RING * ((d + NR_UE_AN_RING - 1) / NR_UE_AN_RING + 1);
    }
    ue->ue_an_alloc_idx = static_cast<int8_t *>(tvk_malloc((size_t)n_an));
    if (!ue->ue_an_alloc_idx) {
        nr_ue_free(ue);
        return nullptr;
    }
    memset(ue->ue_an_alloc_idx, 0xff, (size_t)n_an);
    ue->ue_an_alloc_idx_count = (uint16_t)n_an;

    // 12. The PCell is active from the start and schedulable through its
    // element. Its periodic CSI and the capability checks of the serving
    // cells come with the UE's capabilities, not here yet.
    pcell->state = 1;
    nr_sched_elem_add(pcell);

    // 13. Timers: the disconnection timer is bound above; the UE's other
    // timers come with the procedures that arm them.
    return ue;
}

/* ---- Release ---- */

void
nr_ue_free(NrUeCtx *ue)
{
    // 0. A handover it takes part in: a source takes its target along.
    nr_ue_ho_free(ue);

    // 1. RRC transactions.
    for (UeRrcTransaction &t : ue->c.rrc_trans)
        ue_rrc_transaction_free(&ue->c, &t);

    // 2. A master's secondary-cell-group partner; an SCG context takes its
    // bearers out of its master's flows before they go.
    if (ue->mrdc_type == MRDC_TYPE_MCG)
        free_scg_partner(ue);
    else if (ue->mrdc_type == MRDC_TYPE_SCG)
        nr_mrdc_scg_forget_bearers(ue);

    // 3. The common head: timers, bearers, queued DL-DCCH, PDU sessions, the
    // RNTI, the cell's UE list.
    nr_ue_pdu_sessions_free(ue);
    ue_free_common(&ue->c);

    // 4. PUCCH-based periodic resources and the SRS.
    nr_ue_scell_free_pucch(ue);

    // 5. The RRC-inactive record with its timers.
    nr_ue_rrc_inactive_free(ue);

    // 6. The superseded context.
    nr_ue_drop_old_ctx(ue);

    // 7. HARQ-ACK slot frames.
    tvk_free(ue->ansf);
    ue->ansf = nullptr;
    tvk_free(ue->ue_an_alloc_idx);
    ue->ue_an_alloc_idx = nullptr;

    // 8. Serving cells, SCells first.
    while (ue->n_serv_cells > 0) {
        const int i = --ue->n_serv_cells;
        nr_ue_scell_free2(ue->serv_cells[i], 0);
        ue->serv_cells[i] = nullptr;
    }

    // 9. No UL reception may be outstanding.
    const NrUeCtx *r = ue;
    TVK_ASSERT(r->n_ul_active == 0);

    // 10. What the UL-DCCH handling keeps: the UL segments.
    nr_ue_dcch_free(ue);
    nr_free_asn1_msg(nr_ue_get_meas_config_ref(ue));
    if (ue->op_meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, ue->op_meas_config);
    ue->op_meas_config = nullptr;
    tvk_free(ue->op_sib1);
    ue->op_sib1 = nullptr;
    nr_ue_caps_free(ue);
    nr_ue_release_info_free(ue);
    // What the handovers carry along: the visited cells, the restrictions.
    ue_ng_ho_free(&ue->c);
    ue_free_ngap_mobility_restriction(&ue->c);

    // 11. The dedicated preamble, in the cell the UE made its access on.
    if (ue->ra_cf_preamble) {
        NrCell *pc =
                ue->ul_on_sul && ue->cell->links.sul_cell ? ue->cell->links.sul_cell : ue->cell;
        nr_ra_preamble_free(ue, &pc->prach.cf_table);
    }

    // 12. Waiting lists of the random-access responses.
    if (ue->ra_link.next)
        list_del_init(&ue->ra_link);
    if (ue->msgb_link.next)
        list_del_init(&ue->msgb_link);

    // 13. Timers (a timer never started is left alone).
    for (Timer *t :
         {&ue->deferred_msg_timer, &ue->reloc_timer, &ue->scell_deact_timer, &ue->disconnect_timer,
          &ue->scell_act_timer, &ue->bitrate_bwp_timer, &ue->ul_grant_guard_timer,
          &ue->release_pref_timer, &ue->bwp_inactivity_timer, &ue->scell_reconf_timer})
        lte_timer_stop(t);
    nr_ue_ul_req_end(ue);

    // 14. The back link of the partner of a secondary cell group.
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        unlink_from_master(ue);

    // 15. The record. An empty cell keeps no state to reset yet.
    tvk_free(ue->dl_rate);
    tvk_free(ue->ul_rate);
    tvk_free(ue);
}

void
nr_ue_drop_old_ctx(NrUeCtx *ue)
{
    NrUeCtx *old = ue->old_ue;
    ue->old_ue = nullptr;
    if (old && old != ue) {
        if (old->old_ue == ue)
            old->old_ue = nullptr;
        nr_ue_free(old);
    }
    if (ue->n_serv_cells > 0)
        nr_ue_update_sched_elem(ue->serv_cells[0]);
}

/* ---- Scheduling classes ---- */

void
nr_ue_update_sched_elem(NrUeServCell *sc)
{
    if (sc->sched_elem_index < 0)
        return;
    NrSchedElem *e = &sc->cell->sched_elems[sc->sched_elem_index];
    const NrUeCtx *ue = sc->ue_state;
    e->dl_state = (uint8_t)dl_class(ue, sc);
    e->ul_state = (uint8_t)ul_class(ue, sc);
}

void
nr_ue_update_sched_elems(NrUeCtx *ue)
{
    for (int i = 0; i < ue->n_serv_cells; i++)
        nr_ue_update_sched_elem(ue->serv_cells[i]);
}

/* ---- Power headroom, identities, UL Tx switching ---- */

int
nr_ue_handle_phr(NrUeCtx *, NrUeServCell *sc, NrUeServCell *rx_sc, int ph_type, int ph, int pcmax)
{
    if (ph == NR_PHR_ABSENT)
        return -1;
    // An entry with P-CMAX belongs to the cell whose report it is.
    if (pcmax != NR_PHR_ABSENT && sc != rx_sc)
        return 0;
    NrUeUlCarrier *ul = sc->pusch_ul ? sc->pusch_ul : &sc->ul;
    ul->phr_valid = 1;
    ul->phr_type = (uint8_t)(pcmax == NR_PHR_ABSENT ? 1 : ph_type);
    ul->phr_ph = ph;
    ul->phr_pcmax = pcmax;
    return 0;
}

uint64_t
nr_5g_s_tmsi_pack(int amf_set_id, int amf_pointer, uint32_t tmsi)
{
    return ((uint64_t)(amf_set_id & 0x3ff) << 38) | ((uint64_t)(amf_pointer & 0x3f) << 32) | tmsi;
}

void
nr_ue_ul_tx_switch_deactivate(NrUeCtx *ue)
{
    if (ue->n_serv_cells < 2)
        return;
    NrUeUlCarrier *const pair[3] = {&ue->serv_cells[0]->ul, &ue->serv_cells[1]->ul,
                                    &ue->serv_cells[1]->sul};
    bool was_active = false;
    for (NrUeUlCarrier *ul : pair) {
        was_active = was_active || ul->ul_tx_switch.activated;
        ul->ul_tx_switch.activated = 0;
        tvk_free(ul->ul_tx_switch.slot_flags);
        ul->ul_tx_switch.slot_flags = nullptr;
    }
    // The UL HARQ slot marks of the second cell follow from its own
    // schedule entries, kept per slot: nothing else to rebuild.
    if (was_active)
        ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, nullptr, "deactivating UL Tx Switching\n");
}

/* ---- Scheduled elements ---- */

int
nr_sched_elem_add(NrUeServCell *sc)
{
    NrCell *cell = sc->cell;
    NrUeCtx *ue = sc->ue_state;
    TVK_ASSERT(sc->sched_elem_index < 0);
    if (cell->sched_elem_count >= cell->sched_elem_capacity) {
        const int cap = cell->sched_elem_capacity ? cell->sched_elem_capacity * 2
                                                  : kSchedElemInitialCapacity;
        NrSchedElem *a = static_cast<NrSchedElem *>(
                tvk_realloc(cell->sched_elems, sizeof(NrSchedElem) * (size_t)cap));
        TVK_ASSERT(a);
        cell->sched_elems = a;
        cell->sched_elem_capacity = cap;
    }
    const int i = cell->sched_elem_count++;
    NrSchedElem *e = &cell->sched_elems[i];
    memset(e, 0, sizeof(*e));
    e->kind = NR_SCHED_ELEM_UE;
    e->half_duplex = ue->half_duplex;
    e->rbs = &ue->c.rbs;
    e->dl_average = ue->dl_rate;
    e->ul_average = ue->ul_rate;
    e->dl_efficiency = sc->dl_eff;
    e->ul_efficiency = sc->pusch_ul ? sc->pusch_ul->ul_eff : 0;
    e->ul_lookahead = -1;
    e->gap[0].offset = e->gap[1].offset = -1;
    e->periodic.offset = -1;
    e->ul_req_prio = ue->ul_prio; // the UE's pending request, 254 none
    e->owner = sc;
    sc->sched_elem_index = i;
    nr_ue_update_sched_elem(sc);
    return i;
}

void
nr_sched_elem_del(NrUeServCell *sc)
{
    const int i = sc->sched_elem_index;
    if (i < 0)
        return;
    NrCell *s = sc->cell;
    TVK_ASSERT(s->sched_elem_count > 0);
    const int last = s->sched_elem_count - 1;
    if (i != last) {
        NrSchedElem *m = &s->sched_elems[i];
        *m = s->sched_elems[last];
        // UE serving cells are the only owners of elements so far.
        TVK_ASSERT(m->kind == NR_SCHED_ELEM_UE);
        static_cast<NrUeServCell *>(m->owner)->sched_elem_index = i;
    }
    s->sched_elem_count = last;
    sc->sched_elem_index = -1;
}

/* ---- Cell ---- */

void
nr_cell_ue_end(NrCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    while (cm->ue_list.next && !list_empty(&cm->ue_list)) {
        NrUeCtx *ue = nr_ue(list_first_entry(&cm->ue_list, UECommon, link));
        TVK_ASSERT(ue->c.type == UE_TYPE_NR);
        // The cell receives nothing any more: no UL reception is awaited.
        for (int i = 0; i < ue->n_serv_cells; i++)
            ue->serv_cells[i]->n_ul_active = 0;
        ue->n_ul_active = 0;
        nr_ue_free(ue);
    }
    tvk_free(cell->sched_elems);
    cell->sched_elems = nullptr;
    cell->sched_elem_count = cell->sched_elem_capacity = 0;
}
