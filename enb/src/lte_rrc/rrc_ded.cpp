/// The dedicated radio-resource configuration of a UE: SRB1 of the
/// connection set-up, mac-MainConfig, sps-Config and physicalConfigDedicated
/// of radioResourceConfigDedicated.
#include "enb/lte_rrc/rrc_ded.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/assert.h"

#include <string.h>

void
ue_raise_ext_level(LteUeCtx *ue, int level)
{
    if (ue->res.ext_level < level)
        ue->res.ext_level = (uint8_t)level;
}

/* ---- Signalling bearers ---- */

void
cell_fill_srb2_config(const LteCell *cell, LteRrc_SRB_ToAddMod *srb, int index)
{
    TVK_ASSERT(index == 0 || index == 1);
    const LteSrbRlcConfig *c = &cell->srb_rlc[index];
    srb->srb_Identity = (uint32_t)(index + 1);
    srb->rlc_Config_present = 1;
    const bool is_default = lte_list_t_poll_retransmit.v[c->t_poll_retransmit] == 45 &&
                            lte_list_poll_pdu.v[c->poll_pdu] == 0 &&
                            lte_list_poll_byte.v[c->poll_byte] == 0 &&
                            lte_list_max_retx.v[c->max_retx_threshold] == 4 &&
                            lte_list_t_reordering.v[c->t_reordering] == 35 &&
                            lte_list_t_status_prohibit.v[c->t_status_prohibit] == 0;
    if (is_default) {
        srb->rlc_Config.choice = 1; // defaultValue
        return;
    }
    srb->rlc_Config.choice = 0; // explicitValue
    LteRrc_RLC_Config *rc = &srb->rlc_Config.u.explicitValue;
    rc->choice = 0; // am
    rc->u.am.ul_AM_RLC.t_PollRetransmit = (uint32_t)c->t_poll_retransmit;
    rc->u.am.ul_AM_RLC.pollPDU = (uint32_t)c->poll_pdu;
    rc->u.am.ul_AM_RLC.pollByte = (uint32_t)c->poll_byte;
    rc->u.am.ul_AM_RLC.maxRetxThreshold = (uint32_t)c->max_retx_threshold;
    rc->u.am.dl_AM_RLC.t_Reordering = (uint32_t)c->t_reordering;
    rc->u.am.dl_AM_RLC.t_StatusProhibit = (uint32_t)c->t_status_prohibit;
}

// Delivery confirmation of a tagged SDU of SRB1.
static void
srb_tx_confirm(void *opaque, int32_t tag)
{
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<LteUeCtx *>(opaque)->c, tag);
}

int
ue_build_srb1_setup_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                           UeRrcTransaction *t)
{
    LteCell *cell = rrc_ded_pcell(ue);
    rr->srb_ToAddModList_present = 1;
    LteRrc_SRB_ToAddModList *l = &rr->srb_ToAddModList;
    l->elems = static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(l->elems);
    l->count = l->capacity = 1;
    LteRrc_SRB_ToAddMod *srb = &l->elems[0];
    cell_fill_srb2_config(cell, srb, 0);
    srb->logicalChannelConfig_present = 1;
    srb->logicalChannelConfig.choice = 1; // defaultValue

    int ret = 0;
    if (!rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1)) {
        RbParams rbp;
        // A UE of the 5G core has NR PDCP on its SRBs.
        if (fill_rbp_from_srb_add(&rbp, srb, ue->c.enb->rnd, ue->c.cn_5gc != 0, nullptr) < 0)
            enb_fatal(ue->c.enb, "fill_rbp_from_srb_add");
        rbp.deliver = enb_recv_dcch;
        rbp.deliver_opaque = ue;
        rbp.srb_ack = srb_tx_confirm;
        if (!rb_alloc(&ue->c.rbs, &rbp)) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR, "could not allocate SRB1\n");
            ret = -1;
        }
    }
    ue_rrc_guard_restart(&ue->c);
    ue_build_dedicated_config(ue, rr, t, RRC_DED_SETUP);
    return ret;
}

/* ---- mac-MainConfig ---- */

namespace
{

// Step 1 of the dedicated configuration.
void
build_mac_main_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, int mode)
{
    LteCell *cell = rrc_ded_pcell(ue);
    const LteCellMacConfig *mc = &cell->mac;
    rr->mac_MainConfig_present = 1;
    rr->mac_MainConfig.choice = 0; // explicitValue
    LteRrc_MAC_MainConfig *m = &rr->mac_MainConfig.u.explicitValue;
    m->ul_SCH_Config_present = 1;
    m->ul_SCH_Config.maxHARQ_Tx_present = 1;
    m->ul_SCH_Config.maxHARQ_Tx = (uint32_t)mc->ul_max_harq_tx_index;
    m->ul_SCH_Config.periodicBSR_Timer_present = 1;
    m->ul_SCH_Config.periodicBSR_Timer = (uint32_t)mc->periodic_bsr_timer;
    m->ul_SCH_Config.retxBSR_Timer = (uint32_t)mc->retx_bsr_timer;
    m->ul_SCH_Config.ttiBundling = 0;
    m->drx_Config_present = 1;
    m->drx_Config.choice = 0; // release, unless set up below
    m->timeAlignmentTimerDedicated = (uint32_t)mc->time_alignment_timer_dedicated;
    ue_fill_phr_config(ue, m, mode == RRC_DED_AS_CFG ? ue->phr_mode : 0,
                       mode == RRC_DED_AS_CFG ? ue->phr_mode : 0);

    if (mode == RRC_DED_AS_CFG) {
        if (ue->drx_offset_set)
            ue_fill_drx_config(ue, m);
    } else if (mode == RRC_DED_HO_CMD) {
        if (rrc_ded_drx_allowed(ue)) {
            if (!ue->drx_offset_set)
                ue_set_drx_offset(ue, cell);
            ue_fill_drx_config(ue, m);
        }
    }
    if (mc->sr_prohibit_timer >= 0) {
        m->sr_ProhibitTimer_r9_present = 1;
        m->sr_ProhibitTimer_r9 = (uint32_t)mc->sr_prohibit_timer;
        ue_raise_ext_level(ue, RRC_EXT_V920);
    }
    rrc_ded_fill_mac_r12_r14(ue, m, mode != RRC_DED_AS_CFG);
    if (ue->ttib) {
        m->ul_SCH_Config.ttiBundling = 1;
        if (ue->res.ttib_e_harq) {
            m->e_HARQ_Pattern_r12_present = 1;
            m->e_HARQ_Pattern_r12 = 1;
            ue_raise_ext_level(ue, RRC_EXT_V1250);
        }
    }
}

// Step 2, mode 1: the UE's SPS state.
void
build_sps_state(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr)
{
    if (!ue->sps_crnti)
        return;
    const LteCell *cell = rrc_ded_pcell(ue);
    rr->sps_Config_present = 1;
    LteRrc_SPS_Config *s = &rr->sps_Config;
    s->semiPersistSchedC_RNTI_present = 1;
    s->semiPersistSchedC_RNTI.len = 16;
    s->semiPersistSchedC_RNTI.buf = static_cast<uint8_t *>(asn1_mallocz(2));
    TVK_ASSERT(s->semiPersistSchedC_RNTI.buf);
    s->semiPersistSchedC_RNTI.buf[0] = (uint8_t)(ue->sps_crnti >> 8);
    s->semiPersistSchedC_RNTI.buf[1] = (uint8_t)ue->sps_crnti;
    s->sps_ConfigDL_present = 1;
    if (ue->sched.dl_sps_state >= SPS_STATE_ACTIVE) {
        s->sps_ConfigDL.choice = 1;
        LteRrc_SPS_ConfigDL_setup *d = &s->sps_ConfigDL.u.setup;
        d->semiPersistSchedIntervalDL = (uint32_t)cell->sps.dl.sched_interval_index;
        d->numberOfConfSPS_Processes = (uint32_t)cell->sps.dl.n_proc;
        d->n1PUCCH_AN_PersistentList.elems =
                static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * 4));
        TVK_ASSERT(d->n1PUCCH_AN_PersistentList.elems);
        for (int i = 0; i < 4; i++)
            d->n1PUCCH_AN_PersistentList.elems[i] = (uint32_t)cell->res.sps_n1_pucch_an[i];
        d->n1PUCCH_AN_PersistentList.count = d->n1PUCCH_AN_PersistentList.capacity = 4;
    } else {
        s->sps_ConfigDL.choice = 0;
    }
    s->sps_ConfigUL_present = 1;
    if (ue->ul_sps_state >= SPS_STATE_ACTIVE) {
        s->sps_ConfigUL.choice = 1;
        LteRrc_SPS_ConfigUL_setup *u = &s->sps_ConfigUL.u.setup;
        u->semiPersistSchedIntervalUL = (uint32_t)cell->sps.ul.sched_interval_index;
        u->implicitReleaseAfter = (uint32_t)cell->sps.implicit_release_after;
    } else {
        s->sps_ConfigUL.choice = 0;
    }
}

} // namespace

/* ---- physicalConfigDedicated ---- */

void
rrc_ded_fill_sr_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc)
{
    const LteCell *cell = rrc_ded_pcell(ue);
    const UeRes *r = &ue->res;
    pc->schedulingRequestConfig_present = 1;
    if (r->sr_period <= 0 || r->sr_res < 0) {
        pc->schedulingRequestConfig.choice = 0; // release
        return;
    }
    pc->schedulingRequestConfig.choice = 1;
    LteRrc_SchedulingRequestConfig_setup *s = &pc->schedulingRequestConfig.u.setup;
    s->sr_PUCCH_ResourceIndex = (uint32_t)r->n1_pucch_sr;
    s->sr_ConfigIndex = (uint32_t)(r->sr_offset + r->sr_index_base);
    // dsr-TransMax: n4, n8, n16, n32, n64.
    uint32_t dsr = 0;
    for (int v = 4; v < cell->dsr_trans_max && dsr < 4; v *= 2)
        dsr++;
    s->dsr_TransMax = dsr;
}

void
rrc_ded_fill_srs_config(const UeServCell *sc, LteRrc_SoundingRS_UL_ConfigDedicated *srs)
{
    const LteCell *cell = sc->cell;
    const UeScRes *r = &sc->res;
    if (r->srs_slot < 0) {
        srs->choice = 0; // release
        return;
    }
    srs->choice = 1;
    LteRrc_SoundingRS_UL_ConfigDedicated_setup *s = &srs->u.setup;
    s->srs_Bandwidth = (uint32_t)cell->srs_bandwidth;
    s->srs_HoppingBandwidth = (uint32_t)cell->srs_hopping_bandwidth;
    s->freqDomainPosition = (uint32_t)r->srs_freq_pos;
    s->duration = 1;
    s->srs_ConfigIndex = (uint32_t)(cell->srs_config_index_base + r->srs_offset);
    s->transmissionComb = (uint32_t)r->srs_comb;
    s->cyclicShift = (uint32_t)r->srs_cyclic_shift;
}

void
ue_build_dedicated_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                          UeRrcTransaction *t, int mode)
{
    TVK_ASSERT(mode >= RRC_DED_SETUP && mode <= RRC_DED_HO_CMD);
    LteCell *cell = rrc_ded_pcell(ue);
    build_mac_main_config(ue, rr, mode);
    if (mode == RRC_DED_AS_CFG) {
        build_sps_state(ue, rr);
    } else if (mode == RRC_DED_HO_CMD) {
        SpsOptions opt = {};
        if (ue->sched.dl_sps_state != SPS_STATE_NONE)
            opt.sps_setup |= SPS_OPT_DL;
        if (ue->ul_sps_state != SPS_STATE_NONE)
            opt.sps_setup |= SPS_OPT_UL;
        enb_set_sps_config(ue, rr, &opt);
    }

    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    pc->pdsch_ConfigDedicated_present = 1;
    pc->pdsch_ConfigDedicated.p_a = cell->p_a;
    pc->pusch_ConfigDedicated_present = 1;
    pc->pusch_ConfigDedicated.betaOffset_ACK_Index = (uint32_t)cell->beta_offset_ack_index;
    pc->pusch_ConfigDedicated.betaOffset_RI_Index = (uint32_t)cell->beta_offset_ri_index;
    pc->pusch_ConfigDedicated.betaOffset_CQI_Index = (uint32_t)cell->beta_offset_cqi_index;
    pc->uplinkPowerControlDedicated_present = 1;
    LteRrc_UplinkPowerControlDedicated *pw = &pc->uplinkPowerControlDedicated;
    pw->p0_UE_PUSCH = 0;
    pw->deltaMCS_Enabled = 0;    // en0
    pw->accumulationEnabled = 1; // true
    pw->p0_UE_PUCCH = 0;
    pw->pSRS_Offset = (uint32_t)cell->p_srs_offset;
    pw->filterCoefficient = 4; // fc4
    pc->soundingRS_UL_ConfigDedicated_present = 1;
    rrc_ded_fill_srs_config(ue->c.serv_cells[0], &pc->soundingRS_UL_ConfigDedicated);

    if (mode == RRC_DED_SETUP) {
        pc->cqi_ReportConfig_present = 1;
        ue_fill_cqi_report_config(ue, &pc->cqi_ReportConfig, ue->ded_sc[0].simultaneous_an_cqi, 0);
    } else {
        rrc_ded_fill_phys_mode12(ue, pc, t, mode);
    }
    rrc_ded_fill_sr_config(ue, pc);
    if (ue->br)
        rrc_ded_fill_br_config(ue, pc);
    if (mode == RRC_DED_AS_CFG) {
        if (ue_as_release(ue) < RRC_REL_10)
            pucch3_res_alloc(ue, rr, nullptr);
        else
            pucch_ack_nack_reconf_r10_r13(ue, rr, nullptr);
    }
}
