/// RRC connection reconfiguration of a connected LTE UE: the entry by
/// reason, the message built in a transaction slot, its sending.
#include "enb/lte_rrc/rrc_reconf.h"

#include "rrc_ded_priv.h"
#include "rrc_priv.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/log.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "enb/lte_rrc/rrc_drb.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_rrc_reconf.h"
#include "enb/nr_rrc/nr_sn_reconf.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/erab_mgmt.h"
#include "enb/s1ap/s1ap_ue.h"
#include "l2/rb.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "nas/nas_print.h"

#include <string.h>

namespace
{

enum {
    DL_DCCH_C1_RRC_RECONFIGURATION = 4,
    /// More NAS PDUs than this go to dedicatedInfoNASList-r15 for a UE
    /// that supports 15 DRBs (dedicatedInfoNASList holds up to 11).
    NAS_LIST_R8_MAX = 11,
    NAS_LIST_MAX = 15,
    SRB2_ID = 2,
    SRB_INDEX_SRB2 = 1,
    UE_OPT_MEAS_GAP = 0, ///< per-UE option of the measurement gap
    UE_OPT_RSTD_GAP = 1, ///< per-UE option of the positioning (RSTD) gap
};

// RRCConnectionReconfiguration-v1510-IEs of the extension chain.
LteRrc_RRCConnectionReconfiguration_v1510_IEs *
reconf_v1510(LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    auto *v920 = &r8->nonCriticalExtension.nonCriticalExtension;
    auto *v1250 = &v920->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    return &v1250->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
}

LteCell *
ue_pcell(LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

void
trans_free(LteUeCtx *ue, UeRrcTransaction *t)
{
    ue_rrc_transaction_free(&ue->c, t);
    t->kind = RRC_TRANS_NONE;
    t->reason = 0;
}

// Delivery confirmation of a tagged SDU of SRB2.
void
srb2_tx_confirm(void *opaque, int32_t tag)
{
    if (tag > 0)
        ue_rrc_tx_cnf_cb(&static_cast<LteUeCtx *>(opaque)->c, tag);
}

// SRB2 in the message and in the UE's bearer set.
void
add_srb2(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr)
{
    UECommon *c = &ue->c;
    rr->srb_ToAddModList_present = 1;
    LteRrc_SRB_ToAddModList *l = &rr->srb_ToAddModList;
    l->elems = static_cast<LteRrc_SRB_ToAddMod *>(asn1_mallocz(sizeof(LteRrc_SRB_ToAddMod)));
    TVK_ASSERT(l->elems);
    l->count = l->capacity = 1;
    LteRrc_SRB_ToAddMod *srb = &l->elems[0];
    cell_fill_srb2_config(ue_pcell(ue), srb, SRB_INDEX_SRB2);
    srb->logicalChannelConfig_present = 1;
    srb->logicalChannelConfig.choice = 1; // defaultValue
    RbParams rbp;
    if (fill_rbp_from_srb_add(&rbp, srb, c->enb->rnd, c->cn_5gc != 0, nullptr) < 0)
        enb_fatal(c->enb, "fill_rbp_from_srb_add");
    rbp.deliver = enb_recv_dcch;
    rbp.deliver_opaque = ue;
    rbp.srb_ack = srb2_tx_confirm;
    if (!rb_alloc(&c->rbs, &rbp))
        ue_rrc_log(c, LOG_LEVEL_ERROR, "could not allocate SRB2\n");
}

// The aperiodic CQI mode of the PCell for transmission mode @p tm.
void
set_ap_cqi_mode(LteUeCtx *ue, UeServCell *sc, int tm)
{
    const LteCellCsiConfig *k = &sc->cell->csi;
    if (ue->br)
        sc->res.ap_cqi_mode = 1;
    else if (tm > 6 && k->ap_cqi_rm_opt >= 0)
        sc->res.ap_cqi_mode = k->ap_cqi_rm_opt;
    else
        sc->res.ap_cqi_mode = k->ap_cqi_rm;
}

void
fill_ul_256qam_setup(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc)
{
    pc->pusch_ConfigDedicated_v1430_present = 1;
    pc->pusch_ConfigDedicated_v1430.enable256QAM_r14_present = 1;
    LteRrc_Enable256QAM_r14 *e = &pc->pusch_ConfigDedicated_v1430.enable256QAM_r14;
    e->choice = 1;         // setup
    e->u.setup.choice = 1; // tpc-SubframeSet-NotConfigured-r14
    e->u.setup.u.tpc_SubframeSet_NotConfigured_r14.dci_Format0_r14 = 1;
    e->u.setup.u.tpc_SubframeSet_NotConfigured_r14.dci_Format4_r14 = 1;
    ue_raise_ext_level(ue, RRC_EXT_V1430);
}

void release_marked(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                    UeServCell *const *marked, int n);

// A new pending measurement configuration in the slot and its delta as the
// message's measConfig; after a handover, reason 2 replaces the whole
// configuration the UE brought.
void
build_meas_delta(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                 int reason)
{
    if (r8->measConfig_present) {
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &r8->measConfig);
        memset(&r8->measConfig, 0, sizeof(r8->measConfig));
        r8->measConfig_present = 0;
    }
    UeMeasConfig *rec = nullptr;
    int has = 0;
    if (reason == RRC_RECONF_REESTABLISHMENT && ue->meas_from_ho && ue->meas_config) {
        enb_build_meas_config_reset(ue, &r8->measConfig, &rec, &ue->meas_config->mc);
        has = rec != nullptr;
    } else {
        rec = enb_build_pending_meas_config(ue, &r8->measConfig, &has);
    }
    if (!rec)
        return;
    if (t->pending.value && t->pending.type)
        asn1_free_value(t->pending.type, t->pending.value);
    t->pending.type = asn1_type_lte_rrc_MeasConfig;
    t->pending.value = rec;
    if (has) {
        r8->measConfig_present = 1;
    } else {
        asn1_free_contents(asn1_type_lte_rrc_MeasConfig, &r8->measConfig);
        memset(&r8->measConfig, 0, sizeof(r8->measConfig));
    }
}

// Step A: the measurement configuration, when the PCell has one.
void
build_meas_step(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                int reason)
{
    const LteCell *cell = ue_pcell(ue);
    if (cell->meas.meas_config) {
        if (ue->manual_meas_config && !cell->meas.desc)
            return;
        ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
    } else if (!cell->meas.desc) {
        return;
    }
    build_meas_delta(ue, t, r8, reason);
}

// Step 1: the full physical and MAC configuration of reasons 1 and 2.
void
build_full_config(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
                  int reason)
{
    UECommon *c = &ue->c;
    UeServCell *sc = c->serv_cells[0];
    LteCell *cell = sc->cell;
    UeScDed &d = rrc_ded_sc(ue, sc);
    const UeEutraCaps *caps = &c->eutra_caps;
    RrcReconfOptions *o = &t->options;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    r8->radioResourceConfigDedicated_present = 1;
    if (ue->security_active && !rbs_find_rb(&c->rbs, RB_TYPE_SRB, SRB2_ID))
        add_srb2(ue, rr);

    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;

    // Transmission mode.
    const int tm = ue_get_cell_tm(c, cell);
    const int tm_eff = tm ? tm : (cell->csi.n_antenna_dl > 1 ? 2 : 1);
    if (tm) {
        o->tm_changed = 1;
        o->tm = (uint8_t)tm;
        ue_set_transmission_mode(ue, sc, tm);
        ue_build_antenna_info(ue, pc, tm);
        if (ue_as_release(ue) >= RRC_REL_10 && (tm == 3 || tm == 4) &&
            ue_get_mimo_layer_class(sc) == 2)
            ue_build_max_layers_ext(c->enb, r8, 4);
    }
    // Simultaneous ACK/NACK and CQI (every UE supports it on format 2).
    if (cell->csi.simultaneous_ack_nack_and_cqi) {
        d.simultaneous_an_cqi = 1;
        o->an_cqi[0] = o->an_cqi[1] = 1;
    }
    // Aperiodic CQI.
    if (cell->csi.ap_cqi_period > 0 && ue_ap_cqi_supported(c, cell, tm_eff)) {
        set_ap_cqi_mode(ue, sc, tm_eff);
        o->ap_cqi[0] = o->ap_cqi[1] = 1;
    }
    // DL modulation level.
    d.dl_qam_level = (uint8_t)ue_get_dl_qam_level(ue, sc);
    o->dl_qam_level = d.dl_qam_level;
    o->dl_qam_changed = 1;
    if (d.dl_qam_level)
        ue->reconf_apply_phys = 1;
    // CQI reporting and the alternative tables.
    ue_build_cqi_config(ue, pc, tm_eff, 0, ue_get_mimo_layer_class(sc), d.dl_qam_level, 1);
    ue_update_alt_cqi_tables(caps->alt_tbs_indices_r12, caps->alt_tbs_index_r14, sc,
                             d.dl_qam_level);
    ue_fill_alt_tbs_index_config(ue, pc, 0);
    // UL 256QAM.
    sc->ul_256qam = (uint8_t)ue_get_ul_256qam(ue, sc);
    if (sc->ul_256qam) {
        fill_ul_256qam_setup(ue, pc);
        ue->reconf_apply_phys = 1;
    }
    // Coverage-enhancement options.
    if (ue->br && ue_as_release(ue) >= RRC_REL_14) {
        uint32_t ce = 0;
        ue_get_ce_options(&ce, ue, cell);
        if (ce) {
            ue_fill_ce_options(&ue->res.ext_level, pc, ce);
            o->ce_options = ce;
            o->ce_changed = 1;
            ue->reconf_apply_phys = 1;
        }
    }
    // CSI-RS.
    if (ue_as_release(ue) >= RRC_REL_10) {
        const bool cell_has = cell->csi.nzp_count > 0 || cell->csi.zp_count > 1;
        if (tm == 10 && ue_as_release(ue) > RRC_REL_10) {
            ue_build_csi_rs_config_r11(cell, pc);
            ue_raise_ext_level(ue, RRC_EXT_V1130);
        } else if (cell_has) {
            pc->csi_RS_Config_r10_present =
                    (uint32_t)ue_build_csi_rs_config_r10(cell, 0, &pc->csi_RS_Config_r10);
            if (pc->csi_RS_Config_r10_present)
                ue_raise_ext_level(ue, RRC_EXT_V1020);
        }
        o->csi_rs_changed = 1;
        o->csi_rs_cell = cell_has;
    }
    // MAC: only the items that change; no mac-MainConfig without one.
    LteRrc_MAC_MainConfig *m = &rr->mac_MainConfig.u.explicitValue;
    if (rrc_ded_drx_allowed(ue)) {
        if (!ue->drx_offset_set)
            ue_set_drx_offset(ue, cell);
        ue_fill_drx_config(ue, m);
    }
    rrc_ded_fill_mac_r12_r14(ue, m, true);
    o->rai_activated = (uint8_t)m->rai_Activation_r14_present;
    if (m->drx_Config_present || m->skipUplinkTx_r14_present ||
        m->dataInactivityTimerConfig_r14_present || m->logicalChannelSR_Config_r12_present ||
        m->rai_Activation_r14_present) {
        rr->mac_MainConfig_present = 1;
        rr->mac_MainConfig.choice = 0; // explicitValue
        m->timeAlignmentTimerDedicated = (uint32_t)cell->mac.time_alignment_timer_dedicated;
    }
    // PUCCH resources and SCells.
    PucchReconfRecord rec = {};
    if (ue_as_release(ue) < RRC_REL_10) {
        pucch3_res_alloc(ue, rr, &rec);
    } else {
        ue_update_scell_candidates(ue);
        const int added = ue_scell_add(ue, r8);
        pucch_ack_nack_reconf_r10_r13(ue, rr, &rec);
        if (added > 0) {
            pusch_ap_cqi_reconf(ue, rr);
            ue_update_phr_config(ue, rr, &o->phr_changed, 0);
            ue_refresh_serv_cells_tm(ue);
        }
    }
    // otherConfig-r9, and for a re-establishment the SPS of every DRB.
    if (reason == RRC_RECONF_REESTABLISHMENT) {
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (e->type == CN_BEARER_MME && e->drb)
                o->sps_setup |= cell_find_qci_drb_config(cell, e->qci)
                                        ? cell_find_qci_drb_config(cell, e->qci)->need_sps & 3
                                        : 0;
        }
    }
    auto *v920 = &r8->nonCriticalExtension.nonCriticalExtension;
    if (ue_build_other_config(cell, ue, &v920->otherConfig_r9,
                              reason == RRC_RECONF_REESTABLISHMENT)) {
        v920->otherConfig_r9_present = 1;
        ue_raise_ext_level(ue, RRC_EXT_V920);
    }
}

// Step 5: reason 4, the resources of a UE back from the stopped state.
void
build_resume_config(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    UECommon *c = &ue->c;
    UeServCell *sc = c->serv_cells[0];
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    r8->radioResourceConfigDedicated_present = 1;
    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    rrc_ded_fill_sr_config(ue, pc);
    const int tm = sc->tm > 0 ? sc->tm : (sc->cell->csi.n_antenna_dl > 1 ? 2 : 1);
    UeScDed &d = rrc_ded_sc(ue, sc);
    ue_build_cqi_config(ue, pc, tm, 0, d.layer_class, d.dl_qam_level, 1);
    pc->soundingRS_UL_ConfigDedicated_present = 1;
    rrc_ded_fill_srs_config(sc, &pc->soundingRS_UL_ConfigDedicated);
    if (c->serv_cell_count > 1) {
        rrc_reconf_set_ext_chain(r8, RRC_EXT_V1020);
        ue_build_scell_add_list(ue, c->serv_cells + 1, c->serv_cell_count - 1,
                                &r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension,
                                1);
        ue_raise_ext_level(ue, RRC_EXT_V1020);
    }
}

// Step 7: reason 8, the UE's pending manual changes (transmission mode,
// CQI reporting). Measurement and SIB1 changes come with their request.
void
build_manual_config(LteUeCtx *ue, UeRrcTransaction *t,
                    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    UECommon *c = &ue->c;
    const uint32_t flags = ue->manual_change_flags;
    t->options.manual_flags = flags;
    // The pending changes are taken by this message: a new request may come.
    ue->manual_change_flags = 0;
    if ((flags & UE_MANUAL_MEAS) && ue->op_meas_config) {
        // The measConfig of the request replaces the current one, with the
        // measurement gap of the UE.
        auto *given = static_cast<LteRrc_MeasConfig *>(ue->op_meas_config);
        ue->op_meas_config = nullptr;
        UeMeasConfig *m = ue_meas_config_new();
        if (m && asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &m->mc, given) == 0) {
            ue_set_feature_flag(c, UE_OPT_MEAS_GAP, 2);
            ue_fill_meas_gap_config(ue, &m->mc);
            if (asn1_copy_value(asn1_type_lte_rrc_MeasConfig, &r8->measConfig, &m->mc) == 0)
                r8->measConfig_present = 1;
            if (t->pending.value && t->pending.type)
                asn1_free_value(t->pending.type, t->pending.value);
            t->pending.type = asn1_type_lte_rrc_MeasConfig;
            t->pending.value = m;
            ue->manual_meas_config = 1;
        } else {
            ue_meas_config_free(m);
        }
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, given);
    }
    if ((flags & UE_MANUAL_SIB1_DED) && ue->op_sib1) {
        // systemInformationBlockType1Dedicated-r11 of the v1130 extension.
        auto *v920 = &r8->nonCriticalExtension.nonCriticalExtension;
        auto *v1130 = &v920->nonCriticalExtension.nonCriticalExtension;
        if (asn1_set_octet_string_bytes(&v1130->systemInformationBlockType1Dedicated_r11,
                                        ue->op_sib1, (uint64_t)ue->op_sib1_len) == 0) {
            v1130->systemInformationBlockType1Dedicated_r11_present = 1;
            ue_raise_ext_level(ue, RRC_EXT_V1130);
        }
    }
    tvk_free(ue->op_sib1);
    ue->op_sib1 = nullptr;
    ue->op_sib1_len = 0;
    if (!(flags & (UE_MANUAL_CQI | UE_MANUAL_TM)))
        return;
    UeServCell *sc = c->serv_cells[0];
    LteCell *cell = sc->cell;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    r8->radioResourceConfigDedicated_present = 1;
    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    int tm = sc->tm > 0 ? sc->tm : (cell->csi.n_antenna_dl > 1 ? 2 : 1);
    if ((flags & UE_MANUAL_TM) && ue->manual_tm == 0) {
        // Modes 0 to 2: the default antenna configuration of the cell.
        tm = cell->csi.n_antenna_dl > 1 ? 2 : 1;
        t->options.tm_changed = 1;
        t->options.tm = (uint8_t)tm;
        ue_set_transmission_mode(ue, sc, tm);
        pc->antennaInfo_present = 1;
        pc->antennaInfo.choice = 1; // defaultValue
    } else if ((flags & UE_MANUAL_TM) && ue->manual_tm >= 1 && ue->manual_tm <= 10) {
        tm = ue->manual_tm;
        t->options.tm_changed = 1;
        t->options.tm = (uint8_t)tm;
        ue_set_transmission_mode(ue, sc, tm);
        ue_build_antenna_info(ue, pc, tm);
        if (ue_as_release(ue) >= RRC_REL_10 && (tm == 3 || tm == 4) &&
            ue_get_mimo_layer_class(sc) == 2)
            ue_build_max_layers_ext(c->enb, r8, 4);
        if (cell->csi.ap_cqi_period > 0 && ue_ap_cqi_supported(c, cell, tm)) {
            set_ap_cqi_mode(ue, sc, tm);
            t->options.ap_cqi[0] = t->options.ap_cqi[1] = 1;
        }
    }
    UeScDed &d = rrc_ded_sc(ue, sc);
    ue_build_cqi_config(ue, pc, tm, 0, ue_get_mimo_layer_class(sc), d.dl_qam_level, 1);
}

// Whether an SCell may go now: deactivated, no HARQ process in progress.
bool
scell_idle(const UeServCell *sc)
{
    if (sc->active != 0 || sc->n_ul_active > 0)
        return false;
    for (int i = 0; i < sc->n_dl_harq_process && i < LTE_DL_HARQ_MAX; i++)
        if (sc->dl_harq[i].state != DL_DT_FREE)
            return false;
    return true;
}

// Whether the SCell's cell is still among the UE's SCell candidates.
bool
scell_is_candidate(const LteUeCtx *ue, const UeServCell *sc)
{
    const CellCommon *p = &ue->c.serv_cells[0]->cell->cell_common;
    for (int i = 0; i < ue->scell_cand_count; i++) {
        const int k = ue->scell_cand[i];
        if (k >= 0 && k < p->scell_count && p->scells[k].cell_id == sc->cell->cell_common.cell_id)
            return true;
    }
    return false;
}

// Step 8: reason 10, SCells that are no longer candidates are released.
// Indices above 7, and those found once the Release 10 list holds 4, go to
// the Release 13 list.
void
build_scell_release(LteUeCtx *ue, UeRrcTransaction *t,
                    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    UECommon *c = &ue->c;
    if (!ue->scell_reconf_pending)
        return;
    UeServCell *marked[UE_SERV_CELL_MAX];
    int n = 0;
    for (int i = 1; i < c->serv_cell_count; i++) {
        UeServCell *sc = c->serv_cells[i];
        if (scell_is_candidate(ue, sc))
            continue;
        if (!scell_idle(sc)) {
            ue_rrc_log(c, LOG_LEVEL_WARN, "Cannot release SCells\n");
            ue_scells_activate_all(ue);
            ue->scell_reconf_pending = 0;
            return;
        }
        marked[n++] = sc;
    }
    ue->scell_reconf_pending = 0;
    if (n > 0)
        release_marked(ue, r8, marked, n);
    const int added = ue_scell_add(ue, r8);
    if (n == 0 && added == 0) {
        ue_scells_activate_all(ue);
        return;
    }
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    r8->radioResourceConfigDedicated_present = 1;
    rr->physicalConfigDedicated_present = 1;
    PucchReconfRecord rec = {};
    pucch_ack_nack_reconf_r10_r13(ue, rr, &rec);
    pusch_ap_cqi_reconf(ue, rr);
    ue_update_phr_config(ue, rr, &t->options.phr_changed, 0);
    ue_refresh_serv_cells_tm(ue);
    t->options.scell_changed = 1;
    if (ue->meas_config)
        build_meas_delta(ue, t, r8, RRC_RECONF_SCELL);
}

// The SCells of @p marked leave the UE: indices above 7, and those found
// once the Release 10 list holds 4, go to the Release 13 list.
void
release_marked(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
               UeServCell *const *marked, int n)
{
    UECommon *c = &ue->c;
    rrc_reconf_set_ext_chain(r8, RRC_EXT_V1020);
    auto *v1020 = &r8->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    auto *v1310 = &v1020->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    int n10 = 0, n13 = 0;
    for (int i = 0; i < n; i++)
        (marked[i]->serv_cell_index > 7 || n10 == 4 ? n13 : n10)++;
    uint32_t *l10 =
            n10 ? static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n10)) : nullptr;
    uint32_t *l13 =
            n13 ? static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n13)) : nullptr;
    int f10 = 0, f13 = 0;
    for (int i = 0; i < n; i++) {
        const int idx = marked[i]->serv_cell_index;
        if (idx > 7 || f10 == 4)
            l13[f13++] = (uint32_t)idx;
        else
            l10[f10++] = (uint32_t)idx;
        ue_scell_free(ue, marked[i]);
    }
    TVK_ASSERT(f10 == n10 && f13 == n13);
    if (n10) {
        v1020->sCellToReleaseList_r10_present = 1;
        v1020->sCellToReleaseList_r10.elems = l10;
        v1020->sCellToReleaseList_r10.count = v1020->sCellToReleaseList_r10.capacity =
                (uint64_t)n10;
        ue_raise_ext_level(ue, RRC_EXT_V1020);
    }
    if (n13) {
        v1310->sCellToReleaseListExt_r13_present = 1;
        v1310->sCellToReleaseListExt_r13.elems = l13;
        v1310->sCellToReleaseListExt_r13.count = v1310->sCellToReleaseListExt_r13.capacity =
                (uint64_t)n13;
        ue_raise_ext_level(ue, RRC_EXT_V1310);
    }
    if (c->serv_cell_count <= 1)
        lte_timer_stop(&ue->scell_act_timer);
}

// The E-RABs whose NAS PDU goes with the message.
bool
erab_has_nas(const Erab *e)
{
    return e->type == CN_BEARER_MME && e->proc_state == ERAB_STATE_SETUP && e->nas_pdu &&
           e->nas_pdu_len > 0;
}

// Moves a NAS PDU into an element of a dedicatedInfoNASList.
void
nas_move(LteUeCtx *ue, ASN1OctetString *dst, uint8_t **pdu, int32_t *len)
{
    UECommon *c = &ue->c;
    nas_log_pdu(c->log, c->enb_ue_id, 0, *pdu, *len);
    dst->buf = static_cast<uint8_t *>(asn1_malloc((size_t)*len));
    TVK_ASSERT(dst->buf);
    memcpy(dst->buf, *pdu, (size_t)*len);
    dst->len = (uint64_t)*len;
    tvk_free(*pdu);
    *pdu = nullptr;
    *len = 0;
}

// Step B, second half: the NAS PDUs of the bearers of the running procedure.
void
add_nas_pdus(LteUeCtx *ue, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    UECommon *c = &ue->c;
    // The fields holding the PDUs, in message order.
    uint8_t **slots[NAS_LIST_MAX + 1];
    int32_t *lens[NAS_LIST_MAX + 1];
    int n = 0;
    Erab *e;
    if (c->cn_5gc) {
        n = ue_5gc_nas_pdu_slots(ue, slots, lens, NAS_LIST_MAX + 1);
    } else {
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (erab_has_nas(e) && n < NAS_LIST_MAX + 1) {
                slots[n] = &e->nas_pdu;
                lens[n++] = &e->nas_pdu_len;
            }
        }
    }
    if (n == 0)
        return;
    if (n > NAS_LIST_MAX) {
        ue_rrc_log(c, LOG_LEVEL_ERROR, "%d NAS PDUs: only %d fit the message\n", n, NAS_LIST_MAX);
        n = NAS_LIST_MAX;
    }
    ASN1OctetString *elems =
            static_cast<ASN1OctetString *>(asn1_mallocz((size_t)n * sizeof(ASN1OctetString)));
    TVK_ASSERT(elems);
    for (int i = 0; i < n; i++)
        nas_move(ue, &elems[i], slots[i], lens[i]);
    if (n > NAS_LIST_R8_MAX && c->max_drb_count >= 15) {
        rrc_reconf_set_ext_chain_v1530(r8);
        auto *v1530 = &reconf_v1510(r8)->nonCriticalExtension;
        v1530->dedicatedInfoNASList_r15_present = 1;
        v1530->dedicatedInfoNASList_r15.elems = elems;
        v1530->dedicatedInfoNASList_r15.count = v1530->dedicatedInfoNASList_r15.capacity =
                (uint64_t)n;
    } else {
        if (n > NAS_LIST_R8_MAX) {
            // The Release 8 list holds 11: the rest cannot be sent.
            ue_rrc_log(c, LOG_LEVEL_ERROR, "%d NAS PDUs: only %d fit the message\n", n,
                       NAS_LIST_R8_MAX);
            for (int i = NAS_LIST_R8_MAX; i < n; i++)
                asn1_free(elems[i].buf);
            n = NAS_LIST_R8_MAX;
        }
        r8->dedicatedInfoNASList_present = 1;
        r8->dedicatedInfoNASList.elems = elems;
        r8->dedicatedInfoNASList.count = r8->dedicatedInfoNASList.capacity = (uint64_t)n;
    }
}

// Whether a reconfiguration of @p reason carries the secondary node's NR
// measurement configuration: the first configurations of the SCG (reasons
// 1 and 2, the bearers of a peer not started yet, the MR-DC set-up) and the
// SCG measurement change itself.
bool
scg_meas_reason(const LteUeCtx *ue, const UECommon *peer, int reason)
{
    switch (reason) {
    case RRC_RECONF_INITIAL:
    case RRC_RECONF_REESTABLISHMENT:
    case RRC_RECONF_SCG_MEAS:
        return true;
    case RRC_RECONF_CN_BEARERS:
        return peer->state == UE_STATE_STOPPED;
    case RRC_RECONF_DRB_CG_CHANGE:
        return ue->cn_bearer_proc_type == CN_BEARER_PROC_MR_DC_SETUP;
    default:
        return false;
    }
}

// The secondary node's NR measurement configuration into @p mc: what the
// peer's NR cell configures, as the delta against what the peer holds. The
// new record waits in the slot's second pending configuration and becomes
// the peer's once the UE completes. A fixed NR `meas_config` turns the LTE
// measurement gap on and the LTE measConfig is rebuilt for it; SCells the
// CellGroupConfig adds are linked to their objects.
// @return 1 when @p mc is to be sent
int
build_scg_meas(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
               int reason, NrUeCtx *peer, NrRrc_CellGroupConfig *cgc, NrRrc_MeasConfig *mc)
{
    if (!nr_cell_has_meas_config(peer->cell, NR_MEAS_HAS_EXPLICIT | NR_MEAS_HAS_DESC) ||
        !nr_ue_meas_enabled(peer))
        return 0;
    if (nr_cell_has_meas_config(peer->cell, NR_MEAS_HAS_EXPLICIT))
        ue_set_feature_flag(&ue->c, UE_OPT_MEAS_GAP, 2);
    NrUeMeasConfig *rec = nr_ue_meas_config_new();
    if (!rec)
        return 0;
    nr_ue_build_meas_config(peer, rec);
    const int send = nr_ue_meas_config_delta(peer, mc, &rec->mc);
    if (cgc)
        nr_cgc_link_scell_meas_objects(peer, cgc, &rec->mc);
    if (t->pending2.value && t->pending2.type)
        asn1_free_value(t->pending2.type, t->pending2.value);
    t->pending2.type = asn1_type_nr_rrc_MeasConfig;
    t->pending2.value = rec;
    t->pending2_nr = 1;
    t->options.nr_meas_pending = 1;
    const LteCell *pcell = ue_pcell(ue);
    if (ue->c.feature[UE_OPT_MEAS_GAP].current == 2 &&
        (pcell->meas.desc || pcell->meas.meas_config))
        build_meas_delta(ue, t, r8, reason);
    return send;
}

// Step F for an EPC UE with an NR secondary cell group: the NR radio-bearer
// configuration of the secondary node, the SCG's RRCReconfiguration in
// nr-Config-r15 (its CellGroupConfig and NR measurement configuration, or
// the release), and the SK counter of a new S-KgNB. The NR values are freed
// here.
void
build_nr_part(LteUeCtx *ue, UeRrcTransaction *t, LteRrc_RRCConnectionReconfiguration_r8_IEs *r8,
              int reason, NrRrc_RadioBearerConfig *rbc2, NrRrc_CellGroupConfig *cgc, int sk_needed,
              const NrRrc_MeasConfig *given_meas = nullptr)
{
    UECommon *c = &ue->c;
    UECommon *peer = ue_get_nr_peer(c);
    NrRrc_MeasConfig nr_meas;
    memset(&nr_meas, 0, sizeof(nr_meas));
    bool meas = false;
    if (!given_meas && !t->options.nr_release && peer && peer->type == UE_TYPE_NR &&
        scg_meas_reason(ue, peer, reason))
        meas = build_scg_meas(ue, t, r8, reason, nr_ue(peer), cgc, &nr_meas) != 0;
    // The operator's measurement configuration of the node replaces the
    // built one.
    const NrRrc_MeasConfig *sn_meas = given_meas ? given_meas : meas ? &nr_meas : nullptr;
    if (!rbc2 && !cgc && !sn_meas && !t->options.nr_release && !sk_needed)
        return;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    rrc_reconf_set_ext_chain_v1530(r8);
    auto *v1510 = reconf_v1510(r8);
    if (rbc2) {
        uint8_t *buf = nullptr;
        const int n = rrc_encode_pdu(c->enb, &buf, asn1_type_nr_rrc_RadioBearerConfig, rbc2);
        v1510->nr_RadioBearerConfig2_r15_present = 1;
        v1510->nr_RadioBearerConfig2_r15.buf = buf;
        v1510->nr_RadioBearerConfig2_r15.len = (uint64_t)n;
        asn1_free_value(asn1_type_nr_rrc_RadioBearerConfig, rbc2);
    }
    if (t->options.nr_release) {
        v1510->nr_Config_r15_present = 1;
        v1510->nr_Config_r15.choice = 0; // release
        if (cgc)
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        if (peer)
            enb_set_ue_state(peer, UE_STATE_DISCONNECTED);
        // The power headroom reports return to the LTE cell group's form.
        if (ue_update_phr_config(ue, rr, &t->options.phr_changed, 1))
            r8->radioResourceConfigDedicated_present = 1;
    } else if (cgc || sn_meas) {
        uint8_t *cg = nullptr;
        int cg_len = 0;
        if (cgc) {
            cg_len = rrc_encode_pdu(c->enb, &cg, asn1_type_nr_rrc_CellGroupConfig, cgc);
            asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cgc);
        }
        uint8_t *sn = nullptr;
        const int sn_len = nr_build_sn_rrc_reconfiguration(c->log, &sn, cg, cg_len, sn_meas);
        asn1_free(cg);
        v1510->nr_Config_r15_present = 1;
        v1510->nr_Config_r15.choice = 1; // setup
        auto *su = &v1510->nr_Config_r15.u.setup;
        su->endc_ReleaseAndAdd_r15 = 0;
        su->nr_SecondaryCellGroupConfig_r15_present = 1;
        su->nr_SecondaryCellGroupConfig_r15.buf = sn;
        su->nr_SecondaryCellGroupConfig_r15.len = (uint64_t)sn_len;
        const int pmax = ue_pcell(ue)->nr_p_max_eutra;
        if (pmax != CELL_P_MAX_ABSENT) {
            su->p_MaxEUTRA_r15_present = 1;
            su->p_MaxEUTRA_r15 = pmax;
        }
        t->options.nr_config_sent = 1;
        // A new secondary cell group: the UE reports the power headroom of
        // both cell groups.
        const bool setup = reason == RRC_RECONF_INITIAL || reason == RRC_RECONF_REESTABLISHMENT ||
                           (reason == RRC_RECONF_DRB_CG_CHANGE &&
                            ue->cn_bearer_proc_type == CN_BEARER_PROC_MR_DC_SETUP);
        if (setup) {
            LteRrc_MAC_MainConfig *m = &rr->mac_MainConfig.u.explicitValue;
            if (!rr->mac_MainConfig_present || rr->mac_MainConfig.choice != 0) {
                rr->mac_MainConfig_present = 1;
                rr->mac_MainConfig.choice = 0; // explicitValue
                m->timeAlignmentTimerDedicated =
                        (uint32_t)ue_pcell(ue)->mac.time_alignment_timer_dedicated;
            }
            ue_fill_phr_config(ue, m, UE_PHR_DC, ue->phr_mode);
            ue->phr_mode = UE_PHR_DC;
            ue->mac_cfg_changed = 1;
            t->options.phr_changed = 1;
            r8->radioResourceConfigDedicated_present = 1;
        }
    }
    asn1_free_contents(asn1_type_nr_rrc_MeasConfig, &nr_meas);
    if (sk_needed) {
        v1510->sk_Counter_r15_present = 1;
        v1510->sk_Counter_r15 = (uint32_t)(ue->sk_counter & 0xFFFF);
        ue->sk_counter = (ue->sk_counter + 1) & 0xFFFF;
    }
}

// Reason 8 of a UE with an NR secondary node: what the operator asked of
// the node (the first active BWPs of a serving cell, a measurement
// configuration) goes in nr-Config-r15. The given measurement
// configuration becomes the node's at once: the node has no completion of
// its own.
void
build_manual_nr_part(LteUeCtx *ue, UeRrcTransaction *t,
                     LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, int reason)
{
    UECommon *peer = ue_get_nr_peer(&ue->c);
    if (!peer || peer->type != UE_TYPE_NR)
        return;
    NrUeCtx *nu = nr_ue(peer);
    const uint8_t flags = nu->pending_reconf.flags;
    NrRrc_CellGroupConfig *cgc = nullptr;
    if (flags & (NR_PENDING_RECONF_FIRST_BWP | NR_PENDING_RECONF_PDSCH_SC))
        cgc = enb_build_nr_cgc(nu, 0, NR_CGC_PENDING, nullptr);
    // The request is carried out: further manual requests are taken.
    nu->pending_reconf.flags = 0;
    NrUeMeasConfig *rec = nullptr;
    if ((flags & NR_PENDING_RECONF_MEAS) && nu->op_meas_config) {
        rec = nr_ue_meas_config_new();
        TVK_ASSERT(rec);
        TVK_ASSERT(asn1_copy_value(asn1_type_nr_rrc_MeasConfig, &rec->mc, nu->op_meas_config) == 0);
    }
    if (nu->op_meas_config)
        asn1_free_value(asn1_type_nr_rrc_MeasConfig, nu->op_meas_config);
    nu->op_meas_config = nullptr;
    if (!cgc && !rec)
        return;
    build_nr_part(ue, t, r8, reason, nullptr, cgc, 0, rec ? &rec->mc : nullptr);
    if (rec) {
        nr_free_asn1_msg(&nu->meas_config);
        nu->meas_config = rec;
        nu->meas_given = 1;
    }
}

// Reason 10 of a UE with an NR secondary node marked for an SCell change:
// the node's cell group of reason 10 goes in nr-Config-r15.
void
build_scell_nr_part(LteUeCtx *ue, UeRrcTransaction *t,
                    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, int reason)
{
    UECommon *peer = ue_get_nr_peer(&ue->c);
    if (!peer || peer->type != UE_TYPE_NR || !nr_ue(peer)->scell_release_req)
        return;
    NrUeCtx *nu = nr_ue(peer);
    nu->scell_release_req = 0;
    if (NrRrc_CellGroupConfig *cgc = enb_build_nr_cgc(nu, 0, NR_CGC_SCELL_CHANGE, nullptr)) {
        t->options.nr_scell_change = 1;
        build_nr_part(ue, t, r8, reason, nullptr, cgc, 0);
    }
}

// The bearers of the running core-network procedure could not be
// configured: the procedure is answered and the next deferred one starts.
void
answer_bearer_failure(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    switch (ue->cn_bearer_proc_type) {
    case CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP:
        if (ue->cn_node) {
            S1apErrorReport r;
            memset(&r, 0, sizeof(r));
            const uint32_t enb_id = (uint32_t)c->enb_ue_id;
            r.enb_ue_id = &enb_id;
            r.mme_ue_id = ue->mme_ue_id_known ? &ue->mme_ue_id : nullptr;
            r.cause_group = S1AP_CAUSE_GROUP_RADIO_NETWORK;
            r.cause_value = S1AP_CAUSE_RN_RADIO_RESOURCES_NOT_AVAILABLE;
            enb_send_s1ap_initial_context_setup_failure(ue->cn_node, (uint16_t)c->cn_stream, &r);
        }
        break;
    case CN_BEARER_PROC_ERAB_SETUP:
        enb_send_s1ap_erab_setup_response(c);
        break;
    case CN_BEARER_PROC_PDU_SESSION_SETUP:
        // The sessions the UE never hears of fail (a modification whose
        // reconfiguration is not sent is answered by its handler).
        enb_ngap_abort_pdu_session_setup(ue, 1);
        break;
    default:
        break;
    }
    enb_ue_run_pending_cn_procs(c);
}

// Whether the built message says anything (reason 2 is always sent).
bool
has_content(const LteRrc_RRCConnectionReconfiguration_r8_IEs *r8, int reason)
{
    return r8->measConfig_present || r8->mobilityControlInfo_present ||
           r8->dedicatedInfoNASList_present || r8->radioResourceConfigDedicated_present ||
           r8->securityConfigHO_present || r8->nonCriticalExtension_present ||
           reason == RRC_RECONF_REESTABLISHMENT;
}

bool
ics_running(const LteUeCtx *ue)
{
    return ue->cn_bearer_proc_type == CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP ||
           ue->cn_bearer_proc_type == CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
}

} // namespace

void
rrc_reconf_undeliverable(UECommon *c, int reason)
{
    if (c->type != UE_TYPE_LTE)
        return;
    LteUeCtx *ue = lte_ue(c);
    const int proc = ue->cn_bearer_proc_type;
    const bool waits = (reason == RRC_RECONF_CN_BEARERS && proc != CN_BEARER_PROC_NONE) ||
                       (reason == RRC_RECONF_INITIAL && ics_running(ue));
    if (!waits)
        return;
    if (proc == CN_BEARER_PROC_ERAB_SETUP) {
        // The UE never hears of the new bearers: they go, and the answer
        // reports their E-RABs as failed.
        Erab *e;
        list_for_each_entry(e, &c->erab_list, link)
        {
            if (e->type != CN_BEARER_MME || e->proc_state != ERAB_STATE_SETUP)
                continue;
            erab_free_drbs(c, e);
            e->proc_state = ERAB_STATE_FAILED;
            e->release_cause = S1AP_CAUSE_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE;
        }
    }
    ue_rrc_log(c, LOG_LEVEL_ERROR,
               "RRC reconfiguration (reason %d) not sent: bearers not configured\n", reason);
    answer_bearer_failure(ue);
}

void
rrc_reconf_set_ext_chain_v1530(LteRrc_RRCConnectionReconfiguration_r8_IEs *r8)
{
    rrc_reconf_set_ext_chain(r8, RRC_EXT_V1510);
    reconf_v1510(r8)->nonCriticalExtension_present = 1;
}

void
enb_send_rrc_connection_reconfiguration3(LteUeCtx *ue, UeRrcTransaction *t, int reason)
{
    UECommon *c = &ue->c;
    TVK_ASSERT(t->kind == RRC_TRANS_RECONFIGURATION);
    t->reason = reason;
    tvk_free(t->options.drb_cg_changes);
    memset(&t->options, 0, sizeof(t->options));
    ue->res.ext_level = 0;

    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = DL_DCCH_C1_RRC_RECONFIGURATION;
    LteRrc_RRCConnectionReconfiguration *m = &msg.message.u.c1.u.rrcConnectionReconfiguration;
    m->rrc_TransactionIdentifier = t->id;
    m->criticalExtensions.choice = 0;
    m->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8 =
            &m->criticalExtensions.u.c1.u.rrcConnectionReconfiguration_r8;

    // Measurements, SCells, E-CID, MR-DC and manual changes are built by
    // their own procedures; a cell without them has nothing to add here.
    bool bearers = false;
    switch (reason) {
    case RRC_RECONF_INITIAL:
    case RRC_RECONF_REESTABLISHMENT:
        build_full_config(ue, t, r8, reason);
        build_meas_step(ue, t, r8, reason);
        bearers = true;
        break;
    case RRC_RECONF_CN_BEARERS:
        if ((ue->cn_bearer_proc_type == CN_BEARER_PROC_ERAB_SETUP ||
             ue->cn_bearer_proc_type == CN_BEARER_PROC_PDU_SESSION_SETUP) &&
            !ue_has_active_bearer(c))
            build_meas_step(ue, t, r8, reason);
        bearers = true;
        break;
    case RRC_RECONF_MEAS_GAP:
    case RRC_RECONF_RSTD_GAP:
        build_meas_delta(ue, t, r8, reason);
        break;
    case RRC_RECONF_ECID:
        if (ue_pcell(ue)->meas.desc)
            build_meas_delta(ue, t, r8, reason);
        break;
    case RRC_RECONF_RESUME:
        build_resume_config(ue, r8);
        break;
    case RRC_RECONF_SCELL:
        build_scell_release(ue, t, r8);
        build_scell_nr_part(ue, t, r8, reason);
        break;
    case RRC_RECONF_MANUAL:
        build_manual_config(ue, t, r8);
        build_manual_nr_part(ue, t, r8, reason);
        break;
    case RRC_RECONF_SCG_FAILURE: {
        // The secondary cell group recovered in place.
        void *rbc2, *cgc;
        int sk_needed;
        if (enb_build_scg_recovery_bearers(ue, &rbc2, &cgc, &sk_needed) == 0)
            build_nr_part(ue, t, r8, reason, static_cast<NrRrc_RadioBearerConfig *>(rbc2),
                          static_cast<NrRrc_CellGroupConfig *>(cgc), sk_needed);
        break;
    }
    case RRC_RECONF_SCG_MEAS:
        // A new NR measurement configuration of the SCG, then the LTE
        // measConfig delta (the gaps it asks for are the master's).
        if (ue_get_nr_peer(c))
            build_nr_part(ue, t, r8, reason, nullptr, nullptr, 0);
        if (ue_pcell(ue)->meas.desc || ue_pcell(ue)->meas.meas_config)
            build_meas_delta(ue, t, r8, reason);
        break;
    case RRC_RECONF_NONE:
    case RRC_RECONF_SCG_CGC:
    case RRC_RECONF_PSCELL_CHANGE:
        break;
    default: // 3, 5, 13 and unknown values: the bearer lists
        bearers = true;
        break;
    }

    if (bearers) {
        void *rbc1, *rbc2, *cgc;
        int sk_needed;
        if (enb_add_del_drb_config(ue, t, reason, r8, &rbc1, &rbc2, &cgc, &sk_needed) < 0) {
            ue_rrc_log(c, LOG_LEVEL_ERROR,
                       "RRC reconfiguration (reason %d): bearers not configured\n", reason);
            asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
            trans_free(ue, t);
            answer_bearer_failure(ue);
            return;
        }
        add_nas_pdus(ue, r8);
        // The MR-DC bearer moves change what the EN-DC B1 measures.
        const int proc = ue->cn_bearer_proc_type;
        if (reason == RRC_RECONF_DRB_CG_CHANGE &&
            (proc == CN_BEARER_PROC_MR_DC_SETUP || proc == CN_BEARER_PROC_MR_DC_RELEASE)) {
            const LteMeasDesc *d = ue_pcell(ue)->meas.desc;
            if (d && d->en_dc_b1.present) {
                if (d->en_dc_b1.gaps_required)
                    ue_set_feature_flag(c, UE_OPT_MEAS_GAP,
                                        proc == CN_BEARER_PROC_MR_DC_SETUP ? 1 : 2);
                build_meas_delta(ue, t, r8, reason);
            }
        }
        if (rbc2 || cgc || t->options.nr_release)
            build_nr_part(ue, t, r8, reason, static_cast<NrRrc_RadioBearerConfig *>(rbc2),
                          static_cast<NrRrc_CellGroupConfig *>(cgc), sk_needed);
        if (rbc1) {
            // The NR PDCP and SDAP of a 5GC UE's DRBs (TS 36.331 5.3.10.3).
            rrc_reconf_set_ext_chain_v1530(r8);
            auto *v1510 = reconf_v1510(r8);
            if (ue_encode_rbc_5gc(rbc1, &v1510->nr_RadioBearerConfig1_r15) == 0)
                v1510->nr_RadioBearerConfig1_r15_present = 1;
        }
        rrc_sps_settle(&t->options.sps_setup, &t->options.sps_release);
        SpsOptions opt = {t->options.sps_setup, t->options.sps_release};
        enb_set_sps_config(ue, &r8->radioResourceConfigDedicated, &opt);
        if (r8->radioResourceConfigDedicated.sps_Config_present)
            r8->radioResourceConfigDedicated_present = 1;
    }
    rrc_reconf_set_ext_chain(r8, ue->res.ext_level);

    if (!has_content(r8, reason)) {
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
        trans_free(ue, t);
        // A gap switched off with nothing to say is off at once.
        if (reason == RRC_RECONF_MEAS_GAP && c->feature[UE_OPT_MEAS_GAP].current == 1)
            ue_set_feature_flag(c, UE_OPT_MEAS_GAP, 0);
        if (reason == RRC_RECONF_RSTD_GAP && c->feature[UE_OPT_RSTD_GAP].current == 1) {
            ue_set_feature_flag(c, UE_OPT_RSTD_GAP, 0);
            ue_stop_rstd_gap(c);
        }
        return;
    }
    ue_rrc_guard_restart(c);
    enb_send_dl_dcch(c, &msg, 0, 0, RRC_CONFIRM_NONE);
    if (ics_running(ue))
        ue_flush_dl_dcch_queue(c, true);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
}

void
enb_send_rrc_reconfiguration(UECommon *ue, int reason)
{
    UeRrcTransaction *t = ue_rrc_transaction_alloc(ue, RRC_TRANS_RECONFIGURATION);
    if (!t) {
        ue_rrc_log(ue, LOG_LEVEL_ERROR, "Could not send RRC reconfiguration\n");
        return;
    }
    switch (ue->type) {
    case UE_TYPE_LTE:
        enb_send_rrc_connection_reconfiguration3(lte_ue(ue), t, reason);
        break;
    case UE_TYPE_NBIOT:
        enb_send_rrc_connection_reconfiguration_nb(nb_ue(ue), t, reason);
        break;
    case UE_TYPE_NR:
        enb_send_rrc_reconfiguration_nr(nr_ue(ue), t, reason);
        break;
    default:
        t->kind = RRC_TRANS_NONE;
        t->reason = 0;
        break;
    }
}

void
ue_resend_rrc_reconfiguration(UECommon *ue)
{
    int reason = ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT
                         ? (int)lte_ue(ue)->reason_after_security
                         : 0;
    if (reason == 0)
        reason = RRC_RECONF_INITIAL;
    enb_send_rrc_reconfiguration(ue, reason);
}

void
ue_resume_rrc_reconfiguration(LteUeCtx *ue)
{
    UECommon *c = &ue->c;
    for (int i = 0; i < c->serv_cell_count; i++)
        ue_sc_init_cqi(c->serv_cells[i]);
    if (c->gbr_dl_bitrate > 0)
        ue_update_dl_gbr_load(c);
    UeRrcTransaction *t = ue_find_rrc_reconf_transaction(c, RRC_RECONF_RESUME);
    if (t) {
        ue_rrc_transaction_free(c, t);
    } else {
        t = ue_rrc_transaction_alloc(c, RRC_TRANS_RECONFIGURATION);
        if (!t)
            return;
    }
    enb_send_rrc_connection_reconfiguration3(ue, t, RRC_RECONF_RESUME);
}
