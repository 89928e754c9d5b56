// CellGroupConfig of an NR UE (see the header): the reason branches, the
// common part (MAC and physical cell group, SpCell with its dedicated
// serving-cell configuration), the RLC bearer of an SRB and the SCell
// activation state after a configuration.
#include "enb/nr_rrc/nr_cgc.h"

#include "nr_rrc/nr_asn1_list.h"

#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_mac/nr_ul_elig.h"
#include "enb/nr_rrc/nr_scc_build.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// SCell activation policies of the cell (`scells_activation`).
enum {
    SCELL_ACT_MAC_CE = 0, // "mac_ce" and "always"
    SCELL_ACT_DIRECT = 1,
    SCELL_ACT_OFF = 2,
};

// RLF-TimersAndConstants: the cell's t310 indexes above this one (2000 ms)
// are sent to an MCG UE.
constexpr int kT310MaxSilent = 6;

// Index of the "none" entry of data_inactivity_timer (last of its list).
constexpr int kDataInactivityNone = 16;

// A scheduling-request prohibit timer extension index that is not set.
constexpr int kNoSrProhibitExt = NR_SR_PROHIBIT_NONE;

// SetupRelease choice of a setup.
constexpr uint32_t kSetup = 1;

// failureType-r15 synchReconfigFailureSCG of an SCG failure report.
constexpr uint8_t kSynchReconfigFailureScg = 3;

template <typename L>
void
list_resize(L *list, size_t n)
{
    TVK_ASSERT(nr_asn1_list_resize(list, n) != nullptr);
}

bool
is_scg(const NrUeCtx *ue)
{
    return ue->mrdc_type == MRDC_TYPE_SCG;
}

bool
cell_codebook_dynamic(const NrUeCtx *ue)
{
    return ue->cell->pdsch_harq_ack_codebook == 0;
}

// An SCG recovery needs the full configuration after a failed
// synchronisation of the SCG (failure type synchReconfigFailureSCG), as the
// master recorded it.
int
scg_needs_full_config(const NrUeCtx *ue)
{
    const UECommon *m = ue->other_cg_ue;
    if (m && m->type == UE_TYPE_LTE) {
        const LteUeCtx *l = reinterpret_cast<const LteUeCtx *>(m);
        return l->scg_failure_seen && l->scg_failure_type == kSynchReconfigFailureScg;
    }
    return 0;
}

// The UE keeps its PSCell alone; the SCell deactivation timer stops.
void
drop_scells(NrUeCtx *ue)
{
    while (ue->n_serv_cells > 1) {
        const int i = --ue->n_serv_cells;
        nr_ue_scell_release_csi_pucch(ue, ue->serv_cells[i]);
        nr_ue_scell_free2(ue->serv_cells[i], 1);
        ue->serv_cells[i] = nullptr;
    }
    lte_timer_stop(&ue->scell_deact_timer);
}

// Step 3.1: one scheduling request configuration (identity 0) when the
// cell has SR resources.
void
build_sr_config(NrRrc_MAC_CellGroupConfig *mac, const NrCell *cell)
{
    if (cell->sr_period == 0)
        return;
    const NrMacCfg *m = &cell->mac;
    mac->schedulingRequestConfig_present = 1;
    NrRrc_SchedulingRequestConfig *src = &mac->schedulingRequestConfig;
    src->schedulingRequestToAddModList_present = 1;
    list_resize(&src->schedulingRequestToAddModList, 1);
    NrRrc_SchedulingRequestToAddMod *sr = &src->schedulingRequestToAddModList.elems[0];
    sr->schedulingRequestId = 0;
    if (m->sr_prohibit_timer != 0) {
        // index 0 is "no timer": ms1 is index 1
        sr->sr_ProhibitTimer_present = 1;
        sr->sr_ProhibitTimer = (uint32_t)(m->sr_prohibit_timer - 1);
    }
    sr->sr_TransMax = m->sr_trans_max;
    if (m->sr_prohibit_timer_ext != kNoSrProhibitExt) {
        mac->schedulingRequestConfig_v1700_present = 1;
        NrRrc_SchedulingRequestConfig_v1700 *v = &mac->schedulingRequestConfig_v1700;
        v->schedulingRequestToAddModListExt_v1700_present = 1;
        list_resize(&v->schedulingRequestToAddModListExt_v1700, 1);
        NrRrc_SchedulingRequestToAddModExt_v1700 *e =
                &v->schedulingRequestToAddModListExt_v1700.elems[0];
        e->sr_ProhibitTimer_v1700_present = 1;
        e->sr_ProhibitTimer_v1700 = m->sr_prohibit_timer_ext;
    }
}

// Step 3: the common part.
void
build_common(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, int reason)
{
    NrCell *cell = ue->cell;
    const NrMacCfg *m = &cell->mac;
    NrUeServCell *pcell = ue->serv_cells[0];
    TVK_ASSERT(pcell);

    // 1. MAC cell group and scheduling request.
    cgc->mac_CellGroupConfig_present = 1;
    NrRrc_MAC_CellGroupConfig *mac = &cgc->mac_CellGroupConfig;
    build_sr_config(mac, cell);

    // 2. DRX, PHR and enhanced skip of the uplink.
    if (nr_ue_fill_drx_config(&mac->drx_Config.u.setup, ue, cell)) {
        mac->drx_Config_present = 1;
        mac->drx_Config.choice = kSetup;
    }
    nr_build_phr_config(mac, ue, cell, reason == NR_CGC_RESUME);
    nr_fill_enhanced_skip_ul(mac, ue);

    // 3. Timing-advance reporting of a non-terrestrial cell whose K_offset
    // changes.
    const NtnCell *ntn = cell->cell_common.ntn;
    if (ntn && ntn->dynamic_k_offset) {
        mac->tar_Config_r17_present = 1;
        mac->tar_Config_r17.choice = kSetup;
        NrRrc_TAR_Config_r17 *tar = &mac->tar_Config_r17.u.setup;
        tar->offsetThresholdTA_r17_present = 1;
        tar->offsetThresholdTA_r17 = 0;
        tar->timingAdvanceSR_r17_present = 1;
        tar->timingAdvanceSR_r17 = 0; // enabled
    }

    // 4. Buffer status reporting.
    mac->bsr_Config_present = 1;
    mac->bsr_Config.periodicBSR_Timer = m->periodic_bsr_timer;
    mac->bsr_Config.retxBSR_Timer = m->retx_bsr_timer;
    if (m->lc_sr_delay_timer > 0) {
        // index 0 is "none": sf20 is index 1
        mac->bsr_Config.logicalChannelSR_DelayTimer_present = 1;
        mac->bsr_Config.logicalChannelSR_DelayTimer = (uint32_t)(m->lc_sr_delay_timer - 1);
    }

    // 5. One timing-advance group.
    mac->tag_Config_present = 1;
    mac->tag_Config.tag_ToAddModList_present = 1;
    list_resize(&mac->tag_Config.tag_ToAddModList, 1);
    NrRrc_TAG *tag = &mac->tag_Config.tag_ToAddModList.elems[0];
    tag->tag_Id = 0;
    tag->timeAlignmentTimer = m->time_alignment_timer_dedicated;

    // 6. Data inactivity supervision of the master cell group.
    if (!is_scg(ue) && m->data_inactivity_timer < kDataInactivityNone) {
        mac->dataInactivityTimer_present = 1;
        mac->dataInactivityTimer.choice = kSetup;
        mac->dataInactivityTimer.u.setup = m->data_inactivity_timer;
    }

    // 7. Physical cell group.
    cgc->physicalCellGroupConfig_present = 1;
    nr_build_physical_cell_group_config(ue, &cgc->physicalCellGroupConfig);

    // 8. SpCell: its index in an SCG, the radio-link-failure timers (an MCG
    // UE takes those of SIB1 unless they are long).
    cgc->spCellConfig_present = 1;
    NrRrc_SpCellConfig *sp = &cgc->spCellConfig;
    if (is_scg(ue)) {
        sp->servCellIndex_present = 1;
        sp->servCellIndex = (uint32_t)pcell->serv_cell_index;
    }
    const uint8_t *t = cell->si.sib1.timers;
    if (is_scg(ue) || t[NR_TIMER_T310] > kT310MaxSilent) {
        sp->rlf_TimersAndConstants_present = 1;
        sp->rlf_TimersAndConstants.choice = kSetup;
        NrRrc_RLF_TimersAndConstants *r = &sp->rlf_TimersAndConstants.u.setup;
        r->t310 = t[NR_TIMER_T310];
        r->n310 = t[NR_TIMER_N310];
        r->n311 = t[NR_TIMER_N311];
        r->t311_present = 1;
        r->t311 = t[NR_TIMER_T311];
    }

    // 9. The dedicated configuration of the SpCell, in full for the
    // configurations that replace the UE's.
    const int full = sp->reconfigurationWithSync_present || reason == NR_CGC_SETUP ||
                     reason == NR_CGC_RESUME_OTHER;
    sp->spCellConfigDedicated_present = 1;
    enb_build_nr_serving_cell_config(pcell, &sp->spCellConfigDedicated, cgc, reason, full, 3);
}

} // namespace

NrRrc_CellGroupConfig *
enb_build_nr_cgc(NrUeCtx *ue, int n_rlc, int reason, const NrRrc_CellGroupConfig *old)
{
    // 1. The value, its cell group and the RLC bearer lists of the caller.
    auto *cgc =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    TVK_ASSERT(cgc);
    cgc->cellGroupId = is_scg(ue) ? 1 : 0;
    if (n_rlc > 0) {
        cgc->rlc_BearerToAddModList_present = 1;
        list_resize(&cgc->rlc_BearerToAddModList, (size_t)n_rlc);
    } else if (n_rlc < 0) {
        cgc->rlc_BearerToReleaseList_present = 1;
        list_resize(&cgc->rlc_BearerToReleaseList, (size_t)-n_rlc);
    }

    // 2. By reason.
    switch (reason) {
    case NR_CGC_COMMON:
        break;
    case NR_CGC_BEARERS:
        if (ue->cn_bearer_proc_type == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP)
            return nr_cgc_rebuild_caps(cgc, ue);
        [[fallthrough]];
    case NR_CGC_QUEUED_BEARERS:
        if (rbs_count_drbs(&ue->c.rbs) > 0)
            return cgc;
        [[fallthrough]];
    case NR_CGC_SETUP:
        if (is_scg(ue))
            enb_build_nr_reconf_with_sync(cgc, ue, reason, 1);
        break;
    case NR_CGC_REEST:
    case NR_CGC_RESUME_OTHER:
        // An SCG set up with the old one as reference synchronises to its
        // PSCell; an MCG UE gets the SCells it can have.
        if (is_scg(ue) && reason == NR_CGC_REEST)
            enb_build_nr_reconf_with_sync(cgc, ue, reason, 1);
        else if (cell_codebook_dynamic(ue) && enb_build_nr_scell_add(ue, cgc, reason, 0) > 0)
            ue->rrc_reconf_pending = 1;
        break;
    case NR_CGC_HO:
    case NR_CGC_PSCELL_CHANGE:
    case NR_CGC_FULL:
        enb_build_nr_reconf_with_sync(cgc, ue, reason, 1);
        break;
    case NR_CGC_SCG_RECOVERY: {
        TVK_ASSERT(ue->mrdc_type == MRDC_TYPE_SCG);
        // After a failed synchronisation of the SCG it restarts from its
        // PSCell alone, with the common configuration; otherwise it keeps
        // its SCells and synchronises without it.
        const int with_common = scg_needs_full_config(ue);
        if (with_common)
            drop_scells(ue);
        enb_build_nr_reconf_with_sync(cgc, ue, reason, with_common);
        nr_ue_update_sched_elems(ue);
        break;
    }
    case NR_CGC_RLC_ONLY_6:
    case NR_CGC_RLC_ONLY_7:
    case NR_CGC_RLC_ONLY_9:
    case NR_CGC_RLC_ONLY_14:
        return cgc;
    case NR_CGC_PERIODIC:
    case NR_CGC_PERIODIC_IDX:
        return nr_cgc_rebuild_periodic(cgc, ue, reason);
    case NR_CGC_PENDING:
        return nr_cgc_rebuild_pending(cgc, ue);
    case NR_CGC_SCELL_CHANGE:
        return nr_cgc_rebuild_scell_release(cgc, ue);
    case NR_CGC_RESUME:
        return nr_cgc_rebuild_resume(cgc, ue);
    default:
        // Reasons beyond the builder's: the value as it is.
        return cgc;
    }

    // 3. The common part.
    build_common(cgc, ue, reason);

    // 4. What the UE keeps of its previous configuration and the new one
    // lacks is released (an SCG set up anew keeps its SpCell).
    if (old && (reason == NR_CGC_REEST || reason == NR_CGC_HO || reason == NR_CGC_PSCELL_CHANGE))
        nr_cgc_delta(cgc, old, reason != NR_CGC_REEST);

    // 5. An SCG UE waits for the completion of its configuration.
    if (is_scg(ue) && reason != NR_CGC_COMMON && reason != NR_CGC_FULL)
        enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    return cgc;
}

/* ---- RLC bearer of an SRB ---- */

void
nr_build_srb_rlc_bearer(const NrCell *cell, NrRrc_RLC_BearerConfig *out, int srb_index,
                        int explicit_cfg)
{
    TVK_ASSERT(srb_index >= 0 && srb_index <= 2);
    // 1. Logical channel and bearer.
    memset(out, 0, sizeof(*out));
    out->logicalChannelIdentity = (uint32_t)(srb_index + 1);
    out->servedRadioBearer_present = 1;
    out->servedRadioBearer.choice = 0; // srb-Identity
    out->servedRadioBearer.u.srb_Identity = (uint32_t)(srb_index + 1);

    // 2. The RLC configuration, when it is not the UE's default one.
    const NrSrbConfig *s = &cell->srb_config[srb_index];
    NrSrbConfig d;
    nr_srb_config_defaults(&d);
    const bool differs =
            s->t_poll_retransmit != d.t_poll_retransmit || s->poll_pdu != d.poll_pdu ||
            s->poll_byte != d.poll_byte || s->max_retx_threshold != d.max_retx_threshold ||
            s->t_reassembly != d.t_reassembly || s->t_status_prohibit != d.t_status_prohibit;
    const bool ext = s->t_reassembly_ext >= 0;
    if (explicit_cfg || cell->explicit_srb_config || differs || ext) {
        out->rlc_Config_present = 1;
        out->rlc_Config.choice = 0; // am
        NrRrc_RLC_Config_am *am = &out->rlc_Config.u.am;
        am->ul_AM_RLC.sn_FieldLength_present = 1;
        am->ul_AM_RLC.sn_FieldLength = 0; // size12
        am->ul_AM_RLC.t_PollRetransmit = (uint32_t)s->t_poll_retransmit;
        am->ul_AM_RLC.pollPDU = (uint32_t)s->poll_pdu;
        am->ul_AM_RLC.pollByte = (uint32_t)s->poll_byte;
        am->ul_AM_RLC.maxRetxThreshold = (uint32_t)s->max_retx_threshold;
        am->dl_AM_RLC.sn_FieldLength_present = 1;
        am->dl_AM_RLC.sn_FieldLength = 0; // size12
        am->dl_AM_RLC.t_Reassembly = (uint32_t)s->t_reassembly;
        am->dl_AM_RLC.t_StatusProhibit = (uint32_t)s->t_status_prohibit;
        if (ext) {
            out->rlc_Config_v1700_present = 1;
            out->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17_present = 1;
            out->rlc_Config_v1700.dl_AM_RLC_v1700.t_ReassemblyExt_r17 =
                    (uint32_t)s->t_reassembly_ext;
        }
    }

    // 3. The logical channel: SRB2 below SRB1 and SRB3, SR identity 0.
    out->mac_LogicalChannelConfig_present = 1;
    NrRrc_LogicalChannelConfig *lc = &out->mac_LogicalChannelConfig;
    lc->ul_SpecificParameters_present = 1;
    NrRrc_LogicalChannelConfig_ul_SpecificParameters *ul = &lc->ul_SpecificParameters;
    ul->priority = srb_index == 1 ? 3 : 1;
    ul->prioritisedBitRate = 15; // infinity
    ul->bucketSizeDuration = 0;  // ms5
    ul->logicalChannelGroup_present = 1;
    ul->logicalChannelGroup = 0;
    ul->schedulingRequestID_present = 1;
    ul->schedulingRequestID = 0;
    ul->logicalChannelSR_Mask = 0;
    ul->logicalChannelSR_DelayTimerApplied = 0;

    // 4. With some UL HARQ processes in mode B, SRBs keep to mode A ones.
    const int64_t mode_b = cell->pusch.harq_mode_b;
    if (mode_b != 0 && mode_b != NR_HARQ_MODE_B_ALL && (mode_b & 0xffffffff) != 0xffffffff) {
        ul->allowedHARQ_mode_r17_present = 1;
        ul->allowedHARQ_mode_r17 = 0; // harqModeA
    }
}

/* ---- SCell activation ---- */

void
nr_ue_scell_activation_update(NrUeCtx *ue, int resume)
{
    // 1. Nothing to activate.
    const int policy = ue->cell->cell_common.scells_activation;
    if (ue->n_serv_cells <= 1 || policy == SCELL_ACT_OFF)
        return;
    // 2. Every SCell.
    uint32_t mask = 0;
    for (int i = 1; i < ue->n_serv_cells; i++)
        mask |= 1u << ue->serv_cells[i]->serv_cell_index;
    ue->scell_activation_mask = mask;
    // 3. Direct activation (the SCells active with their configuration)
    // needs the UE's capability and the MAC's SCell activation timer, which
    // is not built yet: such a UE is activated by MAC CE too.
    if (policy == SCELL_ACT_DIRECT && nr_ue_direct_scell_activation(ue, resume))
        ue_rrc_log(&ue->c, LOG_LEVEL_DEBUG, "direct SCell activation: by MAC CE\n");
    // 4. Activation by MAC CE.
    ue->scell_activation_pending = 1;
    nr_ue_update_sched_elem(ue->serv_cells[0]);
}
