/// The SCell lists of carrier aggregation: SCellToAddMod-r10 and
/// SCellToAddModExt-r13 entries with their common and dedicated radio
/// configuration, and the MBSFN subframe lists.
#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/engine/engine.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/rrc_ded.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr int EARFCN_MAX_R8 = 65535;   ///< ARFCN-ValueEUTRA; larger values go in v9e0/v1090
constexpr int EARFCN_MAX_R13 = 262143; ///< ARFCN-ValueEUTRA-r9

// The SCell record of @p cell in the PCell's list, or null.
const LteScellEntry *
scell_entry(const LteUeCtx *ue, const LteCell *cell)
{
    const CellCommon *p = &rrc_ded_pcell(ue)->cell_common;
    for (int i = 0; i < p->scell_count; i++)
        if (p->scells[i].cell_id == cell->cell_common.cell_id)
            return &p->scells[i];
    return nullptr;
}

// Whether the UE's uplink is configured on the SCell.
bool
scell_has_ul(const LteUeCtx *ue, const UeServCell *sc)
{
    const LteScellEntry *e = scell_entry(ue, sc->cell);
    return rrc_ded_sc_has_ul(sc) && (!e || e->ul_allowed);
}

// The EARFCN to signal for the UE; a carrier of a band the UE supports
// only under another number is converted by the band restriction, which
// keeps it here.
int
ue_earfcn(const LteUeCtx *, int earfcn)
{
    return earfcn;
}

uint32_t
ports_to_asn1(int ports)
{
    switch (ports) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    default:
        TVK_ASSERT(!"invalid antenna port count");
        return 0;
    }
}

} // namespace

/* ---- MBSFN ---- */

void
fill_mbsfn_subframe_config_list(LteRrc_MBSFN_SubframeConfig *list, const MbsfnSubframeRecord *rec,
                                int n)
{
    for (int i = 0; i < n; i++) {
        LteRrc_MBSFN_SubframeConfig *e = &list[i];
        e->radioframeAllocationPeriod = (uint32_t)rec[i].period;
        e->radioframeAllocationOffset = (uint32_t)rec[i].offset;
        const int nbits = rec[i].four_frames ? 24 : 6;
        ASN1BitString *b = &e->subframeAllocation.u.oneFrame;
        e->subframeAllocation.choice = rec[i].four_frames ? 1 : 0;
        asn1_free(b->buf);
        b->buf = static_cast<uint8_t *>(asn1_mallocz(3));
        TVK_ASSERT(b->buf);
        const uint32_t v = rec[i].pattern;
        b->buf[0] = (uint8_t)(v >> 24);
        b->buf[1] = (uint8_t)(v >> 16);
        b->buf[2] = (uint8_t)(v >> 8);
        if (nbits == 6)
            b->buf[0] &= 0xFC;
        b->len = (uint64_t)nbits;
    }
}

/* ---- Common configuration ---- */

void
cell_build_scell_common_config(LteUeCtx *ue, const LteCell *cell, int ul,
                               LteRrc_RadioResourceConfigCommonSCell_r10 *c)
{
    const LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    auto *dl = &c->nonUL_Configuration_r10;
    const int bw = lte_bandwidth_to_index(cell->dl_mod_cfg.n_rb_dl);
    TVK_ASSERT(bw >= 0);
    dl->dl_Bandwidth_r10 = (uint32_t)bw;
    dl->antennaInfoCommon_r10.antennaPortsCount = ports_to_asn1(cell->csi.n_antenna_dl);
    if (sib2 && sib2->mbsfn_SubframeConfigList_present && sib2->mbsfn_SubframeConfigList.count) {
        dl->mbsfn_SubframeConfigList_r10_present = 1;
        const int r =
                asn1_copy_value(asn1_type_lte_rrc_MBSFN_SubframeConfigList,
                                &dl->mbsfn_SubframeConfigList_r10, &sib2->mbsfn_SubframeConfigList);
        TVK_ASSERT(r == 0);
    }
    dl->phich_Config_r10.phich_Duration = (uint32_t)cell->dl_mod_cfg.phich_duration;
    dl->phich_Config_r10.phich_Resource = (uint32_t)cell->dl_mod_cfg.phich_resource;
    if (sib2) {
        dl->pdsch_ConfigCommon_r10 = sib2->radioResourceConfigCommon.pdsch_ConfigCommon;
    }
    if (cell->is_tdd) {
        dl->tdd_Config_r10_present = 1;
        dl->tdd_Config_r10.subframeAssignment = (uint32_t)cell->uldl_config;
        dl->tdd_Config_r10.specialSubframePatterns =
                (uint32_t)(cell->dl_mod_cfg.special_sf_config < 9
                                   ? cell->dl_mod_cfg.special_sf_config
                                   : 8);
        if (cell->dl_mod_cfg.special_sf_config >= 9) {
            c->tdd_Config_v1130_present = 1;
            c->tdd_Config_v1130.specialSubframePatterns_v1130 =
                    (uint32_t)(cell->dl_mod_cfg.special_sf_config - 9);
            ue_raise_ext_level(ue, RRC_EXT_V1130);
        }
    }
    if (!ul || !sib2)
        return;
    c->ul_Configuration_r10_present = 1;
    auto *u = &c->ul_Configuration_r10;
    const auto *fi = &sib2->freqInfo;
    if (fi->ul_CarrierFreq_present) {
        const int earfcn = ue_earfcn(ue, cell->cell_common.ul_earfcn);
        u->ul_FreqInfo_r10.ul_CarrierFreq_r10_present = 1;
        if (earfcn > EARFCN_MAX_R8 - 1) {
            u->ul_FreqInfo_r10.ul_CarrierFreq_r10 = EARFCN_MAX_R8;
            c->ul_CarrierFreq_v1090_present = 1;
            c->ul_CarrierFreq_v1090 = (uint32_t)earfcn;
        } else {
            u->ul_FreqInfo_r10.ul_CarrierFreq_r10 = (uint32_t)earfcn;
        }
    }
    if (cell->ul_demod_cfg.n_rb_ul != cell->dl_mod_cfg.n_rb_dl) {
        u->ul_FreqInfo_r10.ul_Bandwidth_r10_present = 1;
        u->ul_FreqInfo_r10.ul_Bandwidth_r10 =
                (uint32_t)lte_bandwidth_to_index(cell->ul_demod_cfg.n_rb_ul);
    }
    u->ul_FreqInfo_r10.additionalSpectrumEmissionSCell_r10 = fi->additionalSpectrumEmission;
    if (cell->cell_common.p_max != CELL_P_MAX_ABSENT) {
        u->p_Max_r10_present = 1;
        u->p_Max_r10 = cell->cell_common.p_max;
    }
    const auto *rc = &sib2->radioResourceConfigCommon;
    u->uplinkPowerControlCommonSCell_r10.p0_NominalPUSCH_r10 =
            rc->uplinkPowerControlCommon.p0_NominalPUSCH;
    u->uplinkPowerControlCommonSCell_r10.alpha_r10 = rc->uplinkPowerControlCommon.alpha;
    int r = asn1_copy_value(asn1_type_lte_rrc_SoundingRS_UL_ConfigCommon,
                            &u->soundingRS_UL_ConfigCommon_r10, &rc->soundingRS_UL_ConfigCommon);
    TVK_ASSERT(r == 0);
    u->ul_CyclicPrefixLength_r10 = rc->ul_CyclicPrefixLength;
    if (cell->is_tdd) {
        u->prach_ConfigSCell_r10_present = 1;
        u->prach_ConfigSCell_r10.prach_ConfigIndex_r10 = (uint32_t)cell->prach_config_index;
    }
    r = asn1_copy_value(asn1_type_lte_rrc_PUSCH_ConfigCommon, &u->pusch_ConfigCommon_r10,
                        &rc->pusch_ConfigCommon);
    TVK_ASSERT(r == 0);
}

/* ---- Dedicated configuration ---- */

void
ue_build_scell_dedicated_config(LteUeCtx *ue, UeServCell *sc,
                                LteRrc_RadioResourceConfigDedicatedSCell_r10 *c, int full)
{
    const LteCell *cell = sc->cell;
    UeScDed &d = rrc_ded_sc(ue, sc);
    const int tm = sc->tm > 0 ? sc->tm : (cell->csi.n_antenna_dl > 1 ? 2 : 1);
    const bool ul = scell_has_ul(ue, sc);
    c->physicalConfigDedicatedSCell_r10_present = 1;
    LteRrc_PhysicalConfigDedicatedSCell_r10 *p = &c->physicalConfigDedicatedSCell_r10;
    p->ul_Configuration_r10_present = 1;
    auto *u = &p->ul_Configuration_r10;

    // CQI table of the SCell's DL level: the 256QAM table (Release 12) or
    // the 1024QAM one (Release 15), as for the PCell.
    if (d.dl_qam_level == 1) {
        p->cqi_ReportConfigSCell_v1250_present = 1;
        p->cqi_ReportConfigSCell_v1250.altCQI_Table_r12_present = 1;
        p->cqi_ReportConfigSCell_v1250.altCQI_Table_r12 = 0; // allSubframes
        ue_raise_ext_level(ue, RRC_EXT_V1250);
    } else if (d.dl_qam_level == 2) {
        p->cqi_ReportConfigSCell_r15_present = 1;
        p->cqi_ReportConfigSCell_r15.altCQI_Table_1024QAM_r15_present = 1;
        p->cqi_ReportConfigSCell_r15.altCQI_Table_1024QAM_r15 = 0; // allSubframes
        ue_raise_ext_level(ue, RRC_EXT_V1510);
    }
    u->cqi_ReportConfigSCell_r10_present = 1;
    LteRrc_CQI_ReportConfigSCell_r10 *q = &u->cqi_ReportConfigSCell_r10;
    if (sc->res.ap_cqi_mode >= 0) {
        q->cqi_ReportModeAperiodic_r10_present = 1;
        q->cqi_ReportModeAperiodic_r10 = (uint32_t)sc->res.ap_cqi_mode;
    }
    q->nomPDSCH_RS_EPRE_Offset_r10 = 0;
    q->cqi_ReportPeriodicSCell_r10_present = 1;
    ue_build_cqi_periodic_r10(ue->br, &ue->res.ext_level, sc, &q->cqi_ReportPeriodicSCell_r10,
                              d.simultaneous_an_cqi);
    if (tm > 7 && cell->csi.cbsr_opt_len > 0) {
        q->pmi_RI_Report_r10_present = 1;
        q->pmi_RI_Report_r10 = 0; // setup
    }
    const uint8_t *alt = sc->res.alt_tbs;
    if (alt[0]) {
        p->pdsch_ConfigDedicated_v1280_present = 1;
        p->pdsch_ConfigDedicated_v1280.tbsIndexAlt_r12_present = 1;
        p->pdsch_ConfigDedicated_v1280.tbsIndexAlt_r12 = alt[0] == 1 ? 0 : 1; // a26, a33
        ue_raise_ext_level(ue, RRC_EXT_V1250);
    }
    if (alt[1]) {
        p->pdsch_ConfigDedicatedSCell_v1430_present = 1;
        p->pdsch_ConfigDedicatedSCell_v1430.tbsIndexAlt2_r14_present = 1;
        p->pdsch_ConfigDedicatedSCell_v1430.tbsIndexAlt2_r14 = 0; // b33
        ue_raise_ext_level(ue, RRC_EXT_V1430);
    }
    if (alt[2]) {
        p->pdsch_ConfigDedicated_v1530_present = 1;
        p->pdsch_ConfigDedicated_v1530.tbs_IndexAlt3_r15_present = 1;
        p->pdsch_ConfigDedicated_v1530.tbs_IndexAlt3_r15 = 0; // a37
        ue_raise_ext_level(ue, RRC_EXT_V1510);
    }
    if (ul) {
        u->soundingRS_UL_ConfigDedicated_r10_present = 1;
        rrc_ded_fill_srs_config(sc, &u->soundingRS_UL_ConfigDedicated_r10);
        u->soundingRS_UL_ConfigDedicated_v1020_present = 1;
        u->soundingRS_UL_ConfigDedicated_v1020.srs_AntennaPort_r10 = 0; // an1
        u->soundingRS_UL_ConfigDedicatedAperiodic_r10_present = 1;
        u->soundingRS_UL_ConfigDedicatedAperiodic_r10.choice = 0; // release
    }
    if (!full)
        return;

    p->nonUL_Configuration_r10_present = 1;
    auto *n = &p->nonUL_Configuration_r10;
    n->antennaInfo_r10_present = 1;
    ue_build_ant_info_r10(cell, &n->antennaInfo_r10, tm);
    if (tm == 10 && ue_as_release(ue) > RRC_REL_10) {
        ue_build_csi_rs_config_r11_scell(cell, p);
        ue_raise_ext_level(ue, RRC_EXT_V1130);
    } else {
        n->csi_RS_Config_r10_present =
                (uint32_t)ue_build_csi_rs_config_r10(cell, 0, &n->csi_RS_Config_r10);
    }
    n->crossCarrierSchedulingConfig_r10_present = 1;
    auto *cc = &n->crossCarrierSchedulingConfig_r10.schedulingCellInfo_r10;
    // Signal what the addition resolved for this SCell, not what its list
    // entry asked for: cross-carrier scheduling is dropped without the UE's
    // capability, without a serving scheduling cell and above index 7.
    const auto &ca = ue->scell_ca[sc->serv_cell_index];
    if (sc->cross_carrier && ca.sched_cell_idx >= 0) {
        cc->choice = 1; // other
        cc->u.other_r10.schedulingCellId_r10 = (uint32_t)ca.sched_cell_idx;
        cc->u.other_r10.pdsch_Start_r10 = ca.pdsch_start;
    } else {
        cc->choice = 0; // own
        cc->u.own_r10.cif_Presence_r10 = ca.sched_other;
    }
    n->pdsch_ConfigDedicated_r10_present = 1;
    n->pdsch_ConfigDedicated_r10.p_a = cell->p_a;
    if (!ul)
        return;
    u->antennaInfoUL_r10_present = 1;
    u->antennaInfoUL_r10.transmissionModeUL_r10_present = 1;
    u->antennaInfoUL_r10.transmissionModeUL_r10 = 0; // tm1
    u->pusch_ConfigDedicatedSCell_r10_present = 1;
    if (sc->ul_256qam) {
        p->pusch_ConfigDedicated_v1430_present = 1;
        p->pusch_ConfigDedicated_v1430.enable256QAM_r14_present = 1;
        p->pusch_ConfigDedicated_v1430.enable256QAM_r14.choice = 1;
        p->pusch_ConfigDedicated_v1430.enable256QAM_r14.u.setup.choice = 1;
        p->pusch_ConfigDedicated_v1430.enable256QAM_r14.u.setup.u.tpc_SubframeSet_NotConfigured_r14
                .dci_Format0_r14 = 1;
        p->pusch_ConfigDedicated_v1430.enable256QAM_r14.u.setup.u.tpc_SubframeSet_NotConfigured_r14
                .dci_Format4_r14 = 1;
        ue_raise_ext_level(ue, RRC_EXT_V1430);
    }
    u->uplinkPowerControlDedicatedSCell_r10_present = 1;
    auto *pw = &u->uplinkPowerControlDedicatedSCell_r10;
    pw->p0_UE_PUSCH_r10 = 0;
    pw->deltaMCS_Enabled_r10 = 0;    // en0
    pw->accumulationEnabled_r10 = 1; // true
    pw->pSRS_Offset_r10 = (uint32_t)cell->p_srs_offset;
    pw->filterCoefficient_r10 = 4;        // fc4
    pw->pathlossReferenceLinking_r10 = 1; // sCell
}

/* ---- Entries and lists ---- */

void
ue_build_scell_add_entry(LteUeCtx *ue, UeServCell *sc, LteRrc_SCellToAddMod_r10 *e, int full)
{
    const LteCell *cell = sc->cell;
    e->sCellIndex_r10 = (uint32_t)sc->serv_cell_index;
    if (full) {
        e->cellIdentification_r10_present = 1;
        e->cellIdentification_r10.physCellId_r10 = cell->dl_mod_cfg.n_id_cell;
        const int earfcn = ue_earfcn(ue, cell->cell_common.dl_earfcn);
        if (earfcn > EARFCN_MAX_R8 - 1) {
            e->cellIdentification_r10.dl_CarrierFreq_r10 = EARFCN_MAX_R8;
            e->dl_CarrierFreq_v1090_present = 1;
            e->dl_CarrierFreq_v1090 = (uint32_t)earfcn;
        } else {
            e->cellIdentification_r10.dl_CarrierFreq_r10 = (uint32_t)earfcn;
        }
        e->radioResourceConfigCommonSCell_r10_present = 1;
        cell_build_scell_common_config(ue, cell, scell_has_ul(ue, sc),
                                       &e->radioResourceConfigCommonSCell_r10);
        const int tm = sc->tm;
        if ((tm == 3 || tm == 4) && rrc_ded_sc(ue, sc).layer_class == 2) {
            e->antennaInfoDedicatedSCell_v10i0_present = 1;
            e->antennaInfoDedicatedSCell_v10i0.maxLayersMIMO_r10_present = 1;
            e->antennaInfoDedicatedSCell_v10i0.maxLayersMIMO_r10 = (uint32_t)max_layers_to_asn1(4);
        }
    }
    e->radioResourceConfigDedicatedSCell_r10_present = 1;
    ue_build_scell_dedicated_config(ue, sc, &e->radioResourceConfigDedicatedSCell_r10, full);
}

void
ue_build_scell_add_entry_ext(LteUeCtx *ue, UeServCell *sc, LteRrc_SCellToAddModExt_r13 *e, int full)
{
    const LteCell *cell = sc->cell;
    e->sCellIndex_r13 = (uint32_t)sc->serv_cell_index;
    if (full) {
        e->cellIdentification_r13_present = 1;
        e->cellIdentification_r13.physCellId_r13 = cell->dl_mod_cfg.n_id_cell;
        const int earfcn = ue_earfcn(ue, cell->cell_common.dl_earfcn);
        e->cellIdentification_r13.dl_CarrierFreq_r13 =
                (uint32_t)(earfcn > EARFCN_MAX_R13 ? EARFCN_MAX_R13 : earfcn);
        e->radioResourceConfigCommonSCell_r13_present = 1;
        cell_build_scell_common_config(ue, cell, scell_has_ul(ue, sc),
                                       &e->radioResourceConfigCommonSCell_r13);
        const int tm = sc->tm;
        if ((tm == 3 || tm == 4) && rrc_ded_sc(ue, sc).layer_class == 2) {
            e->antennaInfoDedicatedSCell_r13_present = 1;
            e->antennaInfoDedicatedSCell_r13.maxLayersMIMO_r10_present = 1;
            e->antennaInfoDedicatedSCell_r13.maxLayersMIMO_r10 = (uint32_t)max_layers_to_asn1(4);
        }
    }
    e->radioResourceConfigDedicatedSCell_r13_present = 1;
    ue_build_scell_dedicated_config(ue, sc, &e->radioResourceConfigDedicatedSCell_r13, full);
}

void
ue_build_scell_add_list(LteUeCtx *ue, UeServCell *const *scells, int count,
                        LteRrc_RRCConnectionReconfiguration_v1020_IEs *v1020, int full)
{
    int n10 = 0, n13 = 0;
    for (int i = 0; i < count; i++) {
        if (n10 < 4 && scells[i]->serv_cell_index <= 7)
            n10++;
        else
            n13++;
    }
    const bool activated = rrc_ded_pcell(ue)->cell_common.scells_activation == 1 &&
                           ue->c.eutra_caps.direct_scell_act_r15;
    LteRrc_SCellToAddModList_r10 *l10 = &v1020->sCellToAddModList_r10;
    LteRrc_SCellToAddModListExt_r13 *l13 = &v1020->nonCriticalExtension.nonCriticalExtension
                                                    .nonCriticalExtension.sCellToAddModListExt_r13;
    if (n10) {
        v1020->sCellToAddModList_r10_present = 1;
        l10->elems = static_cast<LteRrc_SCellToAddMod_r10 *>(
                asn1_mallocz(sizeof(LteRrc_SCellToAddMod_r10) * (size_t)n10));
        TVK_ASSERT(l10->elems);
        l10->count = l10->capacity = (uint64_t)n10;
        ue_raise_ext_level(ue, RRC_EXT_V1020);
    }
    if (n13) {
        v1020->nonCriticalExtension_present = 1;
        v1020->nonCriticalExtension.nonCriticalExtension_present = 1;
        v1020->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
        auto *v1310 = &v1020->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
        v1310->sCellToAddModListExt_r13_present = 1;
        l13->elems = static_cast<LteRrc_SCellToAddModExt_r13 *>(
                asn1_mallocz(sizeof(LteRrc_SCellToAddModExt_r13) * (size_t)n13));
        TVK_ASSERT(l13->elems);
        l13->count = l13->capacity = (uint64_t)n13;
        ue_raise_ext_level(ue, RRC_EXT_V1310);
        if (activated) {
            v1310->nonCriticalExtension_present = 1;
            auto *v1430 = &v1310->nonCriticalExtension;
            v1430->sCellToAddModListExt_v1430_present = 1;
            auto *lx = &v1430->sCellToAddModListExt_v1430;
            lx->elems = static_cast<LteRrc_SCellToAddModExt_v1430 *>(
                    asn1_mallocz(sizeof(LteRrc_SCellToAddModExt_v1430) * (size_t)n13));
            TVK_ASSERT(lx->elems);
            lx->count = lx->capacity = (uint64_t)n13;
            for (int i = 0; i < n13; i++) {
                lx->elems[i].sCellState_r15_present = 1;
                lx->elems[i].sCellState_r15 = 0; // activated
            }
            ue_raise_ext_level(ue, RRC_EXT_V1430);
        }
    }
    int i10 = 0, i13 = 0;
    for (int i = 0; i < count; i++) {
        UeServCell *sc = scells[i];
        if (i10 < n10 && sc->serv_cell_index <= 7) {
            LteRrc_SCellToAddMod_r10 *e = &l10->elems[i10++];
            ue_build_scell_add_entry(ue, sc, e, full);
            if (activated) {
                e->sCellState_r15_present = 1;
                e->sCellState_r15 = 0; // activated
                ue_raise_ext_level(ue, RRC_EXT_V1510);
            }
        } else {
            ue_build_scell_add_entry_ext(ue, sc, &l13->elems[i13++], full);
        }
    }
    TVK_ASSERT(i10 == n10 && i13 == n13);
}
