// CellGroupConfig delta (see nr_cgc.h): a configuration built from scratch
// says only what it contains, while the UE keeps every SetupRelease field
// and every list entry it was given until they are released. Against the
// UE's previous configuration, each field the old one set up and the new
// one lacks is released, and every old list entry is put in the matching
// release list, so that the UE's lists become exactly the new ones (the
// UE applies a release list before the add/modify list).
#include "nr_rrc/nr_asn1_list.h"

#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr uint32_t kRelease = 0; // SetupRelease choices
constexpr uint32_t kSetup = 1;
constexpr uint32_t kFalse = 0; // BOOLEAN

// A SetupRelease field set up in the old configuration and absent from the
// new one is released.
template <typename T>
void
rel(uint32_t &np, T &nv, uint32_t op, const T &ov)
{
    // The old choice counts only when the old field is present, and an old release left the UE
    // with nothing to undo. A new field that is already there, as setup or as release, stands, so
    // no setup value already built is overwritten. Old setup with nothing new gives present 1 and
    // choice 0; old setup with new setup changes nothing.
    if (op && ov.choice == kSetup && !np) {
        np = 1;
        nv.choice = kRelease;
    }
}

// The same, with @p deeper applied to the two setup values when both are
// set up.
template <typename T, typename F>
void
rel_or(uint32_t &np, T &nv, uint32_t op, const T &ov, F deeper)
{
    // Leaving here also keeps the code below from reading the setup arm of a choice that does not
    // hold one.
    if (!op || ov.choice != kSetup)
        return;
    // A nested field can be released only through a new setup that carries it, hence the descent.
    // When the new value is itself a release, neither branch acts, since that already removes the
    // nested fields with it.
    if (np && nv.choice == kSetup)
        deeper(nv.u.setup, ov.u.setup);
    else if (!np) {
        np = 1;
        nv.choice = kRelease;
    }
}

// Every entry of the old add/modify list @p al goes to the release list
// @p rl of the new value, by its identity, in the old order.
template <typename RL, typename AL, typename F>
void
rel_list(uint32_t &rp, RL &rl, uint32_t ap, const AL &al, F id)
{
    // An empty old list must not mark the release list present: these RRC lists have a minimum
    // size of one entry, so a present but empty one could not be encoded.
    if (!ap || al.count == 0)
        return;
    rp = 1;
    // Identities are appended after those the release list already holds, without looking for
    // duplicates or for entries the new add/modify list repeats. With old identities 0 and 1 and
    // new identity 1, the release list gets 0 and 1, and the add list then brings 1 back with only
    // its new content.
    for (uint64_t i = 0; i < al.count; i++) {
        // Growing the list can replace its element array, so this pointer is good only until the
        // next append.
        auto *e = nr_asn1_list_add(&rl);
        TVK_ASSERT(e);
        *e = id(al.elems[i]);
    }
}

// An optional BOOLEAN the UE keeps: TRUE in the old value and absent from
// the new one is sent FALSE.
void
rel_bool(uint32_t &np, uint32_t &nv, uint32_t op, uint32_t ov)
{
    // Absence of such a field means "unchanged" to the UE, so going back to FALSE has to be said.
    // An old FALSE needs nothing, and a value the new configuration gives itself is kept.
    if (op && ov != kFalse && !np) {
        np = 1;
        nv = kFalse;
    }
}

// Takes pointers to the new and old parent and the field name, from which the name of its presence
// flag is pasted. Code that holds references passes their addresses, as the lambdas below do.
#define REL(n, o, f)            rel((n)->f##_present, (n)->f, (o)->f##_present, (o)->f)
#define REL_OR(n, o, f, deeper) rel_or((n)->f##_present, (n)->f, (o)->f##_present, (o)->f, deeper)
// The add list is read from the old value and the release list written in the new one; idf names
// the identity member inside an add entry. The new add list is not consulted.
#define REL_LIST(n, o, add, relf, idf)                                     \
    rel_list((n)->relf##_present, (n)->relf, (o)->add##_present, (o)->add, \
             [](const auto &e) { return (uint32_t)e.idf; })
#define REL_ID_LIST(n, o, add, relf)                                       \
    rel_list((n)->relf##_present, (n)->relf, (o)->add##_present, (o)->add, \
             [](const auto &e) { return (uint32_t)e; })
// For optional BOOLEAN fields only: they have no setup or release choice, so REL does not fit
// them.
#define REL_BOOL(n, o, f) rel_bool((n)->f##_present, (n)->f, (o)->f##_present, (o)->f)

/* ---- MAC and physical cell group ---- */

void
mac_delta(NrRrc_MAC_CellGroupConfig *n, const NrRrc_MAC_CellGroupConfig *o)
{
    REL(n, o, drx_Config);
    if (o->schedulingRequestConfig_present) {
        // This group is no SetupRelease field, so it cannot be released as a whole; it is made
        // present to carry the release list. If the old cell had SR resources and the new one has
        // sr_period 0, build_sr_config adds nothing and the message holds just a release of
        // identity 0.
        n->schedulingRequestConfig_present = 1;
        REL_LIST(&n->schedulingRequestConfig, &o->schedulingRequestConfig,
                 schedulingRequestToAddModList, schedulingRequestToReleaseList,
                 schedulingRequestId);
    }
    if (o->tag_Config_present) {
        // Same pattern as the scheduling requests: the group has to be present for its release
        // list to be encoded.
        n->tag_Config_present = 1;
        REL_LIST(&n->tag_Config, &o->tag_Config, tag_ToAddModList, tag_ToReleaseList, tag_Id);
    }
    // With PHR set up on both sides the new setup replaces only what it names, so the two nested
    // MPE reporting fields are checked on their own. If the new value has no PHR, the whole field
    // is released instead.
    REL_OR(n, o, phr_Config, [](NrRrc_PHR_Config &nn, const NrRrc_PHR_Config &oo) {
        REL(&nn, &oo, mpe_Reporting_FR2_r16);
        REL(&nn, &oo, mpe_Reporting_FR2_r17);
    });
    REL_BOOL(n, o, csi_Mask);
    // build_common leaves this timer out for an SCG or when the cell's index is 16 ("none"). This
    // release is then what stops a supervision the UE got earlier.
    REL(n, o, dataInactivityTimer);
    REL(n, o, drx_ConfigSecondaryGroup_r16);
    REL(n, o, drx_ConfigSL_r17);
    REL(n, o, drx_ConfigExt_v1700);
    // Covers a move from a non-terrestrial cell with a changing K_offset to a cell without one,
    // where build_common adds no reporting configuration.
    REL(n, o, tar_Config_r17);
    REL_LIST(n, o, g_RNTI_ConfigToAddModList_r17, g_RNTI_ConfigToReleaseList_r17,
             mbs_RNTI_SpecificConfigId_r17);
    REL_LIST(n, o, g_CS_RNTI_ConfigToAddModList_r17, g_CS_RNTI_ConfigToReleaseList_r17,
             mbs_RNTI_SpecificConfigId_r17);
    REL_BOOL(n, o, allowCSI_SRS_Tx_MulticastDRX_Active_r17);
    REL(n, o, drx_ConfigExt2_v1800);
    REL_LIST(n, o, dsr_ConfigToAddModList_r18, dsr_ConfigToReleaseList_r18, lcg_Id_r18);
    REL(n, o, tar_Config_r18);
}

// Fields here are released whole or left as newly built, without a nested comparison. mac_delta
// and this function expect their parent to be marked present by the caller.
void
phys_delta(NrRrc_PhysicalCellGroupConfig *n, const NrRrc_PhysicalCellGroupConfig *o)
{
    REL(n, o, cs_RNTI);
    REL(n, o, pdcch_BlindDetection);
    REL(n, o, pdcch_BlindDetection2_r16);
    REL(n, o, pdcch_BlindDetection3_r16);
    REL(n, o, pdcch_BlindDetection4_r17);
    REL(n, o, pdcch_BlindDetectionCA_CombIndicator_r16);
    REL(n, o, pdcch_BlindDetectionCA_CombIndicator_r17);
    REL(n, o, pdsch_HARQ_ACK_CodebookList_r16);
    REL(n, o, dcp_Config_r16);
    REL(n, o, multicastConfig_r17);
    REL(n, o, cellDTRX_DCI_config_r18);
    REL_LIST(n, o, pdsch_HARQ_ACK_EnhType3ToAddModList_r17,
             pdsch_HARQ_ACK_EnhType3ToReleaseList_r17, pdsch_HARQ_ACK_EnhType3Index_r17);
    // The primary and secondary lists use the same identity member but are separate lists, so each
    // old list must go to its own release list.
    REL_LIST(n, o, pdsch_HARQ_ACK_EnhType3SecondaryToAddModList_r17,
             pdsch_HARQ_ACK_EnhType3SecondaryToReleaseList_r17, pdsch_HARQ_ACK_EnhType3Index_r17);
}

/* ---- Uplink ---- */

void
dmrs_ul_delta(NrRrc_DMRS_UplinkConfig &n, const NrRrc_DMRS_UplinkConfig &o)
{
    REL(&n, &o, phaseTrackingRS);
    // The transform precoding group is not a SetupRelease field. Its nested field is compared only
    // when both sides have the group; a group missing from the new value is not created just to
    // carry a release.
    if (o.transformPrecodingEnabled_present && n.transformPrecodingEnabled_present)
        REL(&n.transformPrecodingEnabled, &o.transformPrecodingEnabled,
            dmrs_UplinkTransformPrecoding_r16);
}

// Runs only when PUSCH is set up on both sides, through REL_OR in bwp_ul_delta. The four DMRS
// fields have the same type, so they share one nested comparison.
void
pusch_delta(NrRrc_PUSCH_Config &n, const NrRrc_PUSCH_Config &o)
{
    REL_OR(&n, &o, dmrs_UplinkForPUSCH_MappingTypeA, dmrs_ul_delta);
    REL_OR(&n, &o, dmrs_UplinkForPUSCH_MappingTypeB, dmrs_ul_delta);
    REL_OR(&n, &o, dmrs_UplinkForPUSCH_MappingTypeA_DCI_0_2_r16, dmrs_ul_delta);
    REL_OR(&n, &o, dmrs_UplinkForPUSCH_MappingTypeB_DCI_0_2_r16, dmrs_ul_delta);
    if (o.pusch_PowerControl_present) {
        // Power control has no release choice of its own, so it is made present even if the new
        // value lacks it, as the carrier of the two release lists.
        n.pusch_PowerControl_present = 1;
        REL_LIST(&n.pusch_PowerControl, &o.pusch_PowerControl, pathlossReferenceRSToAddModList,
                 pathlossReferenceRSToReleaseList, pusch_PathlossReferenceRS_Id);
        REL_LIST(&n.pusch_PowerControl, &o.pusch_PowerControl, sri_PUSCH_MappingToAddModList,
                 sri_PUSCH_MappingToReleaseList, sri_PUSCH_PowerControlId);
    }
    // The allocation lists are SetupRelease fields: a new list replaces the old one as a whole, so
    // REL is enough and no entry is released by identity.
    REL(&n, &o, pusch_TimeDomainAllocationList);
    REL(&n, &o, pusch_TimeDomainAllocationListDCI_0_1_r16);
    REL(&n, &o, pusch_TimeDomainAllocationListDCI_0_2_r16);
    REL(&n, &o, pusch_TimeDomainAllocationListForMultiPUSCH_r16);
    REL(&n, &o, uci_OnPUSCH);
    REL(&n, &o, uci_OnPUSCH_ListDCI_0_1_r16);
    REL(&n, &o, uci_OnPUSCH_ListDCI_0_2_r16);
    REL(&n, &o, minimumSchedulingOffsetK2_r16);
    REL(&n, &o, minimumSchedulingOffsetK2_r17);
    REL(&n, &o, betaOffsetsCrossPri0_r17);
    REL(&n, &o, betaOffsetsCrossPri1_r17);
    REL(&n, &o, betaOffsetsCrossPri0DCI_0_2_r17);
    REL(&n, &o, betaOffsetsCrossPri1DCI_0_2_r17);
    REL_LIST(&n, &o, mpe_ResourcePoolToAddModList_r17, mpe_ResourcePoolToReleaseList_r17,
             mpe_ResourceId_r17);
    REL(&n, &o, dmrs_BundlingPUSCH_Config_r17);
    REL(&n, &o, pusch_ConfigDCI_0_3_r18);
    REL(&n, &o, codebookTypeUL_r18);
}

void
pucch_delta(NrRrc_PUCCH_Config &n, const NrRrc_PUCCH_Config &o)
{
    // The release is done by the call inside the assertion, so TVK_ASSERT has to evaluate its
    // argument in every build. A result other than 0 counts as failure.
    TVK_ASSERT(nr_rrc_pucch_config_release(&n, &o) == 0);
}

// The new BWP may have been made present by uplink_delta just for this call. The REL_OR fields are
// then absent and released whole, without their nested comparison.
void
bwp_ul_delta(NrRrc_BWP_UplinkDedicated *n, const NrRrc_BWP_UplinkDedicated *o)
{
    REL_OR(n, o, pucch_Config, pucch_delta);
    REL_OR(n, o, pucch_ConfigMulticast1_r17, pucch_delta);
    REL_OR(n, o, pucch_ConfigMulticast2_r17, pucch_delta);
    REL_OR(n, o, pusch_Config, pusch_delta);
    // The single configured grant has nested SetupRelease fields and is compared inside. The
    // grants of the add/modify list further down are released by index and added again complete,
    // so they need no such look.
    REL_OR(n, o, configuredGrantConfig,
           [](NrRrc_ConfiguredGrantConfig &nn, const NrRrc_ConfiguredGrantConfig &oo) {
               REL(&nn, &oo, uci_OnPUSCH);
               REL(&nn, &oo, cg_betaOffsetsCrossPri0_r17);
               REL(&nn, &oo, cg_betaOffsetsCrossPri1_r17);
           });
    REL(n, o, srs_Config);
    REL(n, o, beamFailureRecoveryConfig);
    REL(n, o, sl_PUCCH_Config_r16);
    REL(n, o, pucch_ConfigurationList_r16);
    REL(n, o, lbt_FailureRecoveryConfig_r16);
    REL(n, o, pucch_ConfigurationListMulticast1_r17);
    REL(n, o, pucch_ConfigurationListMulticast2_r17);
    REL_LIST(n, o, configuredGrantConfigToAddModList_r16, configuredGrantConfigToReleaseList_r16,
             configuredGrantConfigIndex_r16);
    REL_LIST(n, o, pathlossReferenceRSToAddModList_r17, pathlossReferenceRSToReleaseList_r17,
             pathlossReferenceRS_Id_r17);
}

void
uplink_delta(NrRrc_UplinkConfig *n, const NrRrc_UplinkConfig *o)
{
    // The initial BWP is not in the add/modify list and so cannot be released by bwp_Id: its
    // fields are compared one by one. The further BWPs below are released and added again, which
    // drops their old content without a comparison.
    if (o->initialUplinkBWP_present) {
        n->initialUplinkBWP_present = 1;
        bwp_ul_delta(&n->initialUplinkBWP, &o->initialUplinkBWP);
    }
    REL_LIST(n, o, uplinkBWP_ToAddModList, uplinkBWP_ToReleaseList, bwp_Id);
    REL(n, o, pusch_ServingCellConfig);
    REL(n, o, carrierSwitching);
    REL(n, o, uplinkTxSwitching_r16);
    REL(n, o, srs_PosTx_Hopping_r18);
}

/* ---- Downlink and the serving cell ---- */

void
pdcch_delta(NrRrc_PDCCH_Config &n, const NrRrc_PDCCH_Config &o)
{
    // As for PUCCH, the work happens inside the assertion and must return 0.
    TVK_ASSERT(nr_rrc_pdcch_config_release(&n, &o) == 0);
}

void
pdsch_delta(NrRrc_PDSCH_Config &n, const NrRrc_PDSCH_Config &o)
{
    TVK_ASSERT(nr_rrc_pdsch_config_release(&n, &o) == 0);
}

void
bwp_dl_delta(NrRrc_BWP_DownlinkDedicated *n, const NrRrc_BWP_DownlinkDedicated *o)
{
    REL_OR(n, o, pdcch_Config, pdcch_delta);
    REL_OR(n, o, pdsch_Config, pdsch_delta);
    REL(n, o, sps_Config);
    // If both sides monitor the radio link, the old detection resources are released by identity
    // inside the new setup, which can add its own again. If only the old side does, the whole
    // field is released.
    REL_OR(n, o, radioLinkMonitoringConfig,
           [](NrRrc_RadioLinkMonitoringConfig &nn, const NrRrc_RadioLinkMonitoringConfig &oo) {
               REL_LIST(&nn, &oo, failureDetectionResourcesToAddModList,
                        failureDetectionResourcesToReleaseList, radioLinkMonitoringRS_Id);
           });
    REL_LIST(n, o, sps_ConfigToAddModList_r16, sps_ConfigToReleaseList_r16, sps_ConfigIndex_r16);
    REL(n, o, sl_PDCCH_Config_r16);
    REL(n, o, sl_V2X_PDCCH_Config_r16);
    REL(n, o, beamFailureRecoverySpCellConfig_r17);
    // The multicast SPS entries are identified by sps_ConfigIndex_r16 too, but their release list
    // lies inside the multicast setup and is separate from the unicast one below.
    REL_OR(n, o, cfr_ConfigMulticast_r17,
           [](NrRrc_CFR_ConfigMulticast_r17 &nn, const NrRrc_CFR_ConfigMulticast_r17 &oo) {
               REL_LIST(&nn, &oo, sps_ConfigMulticastToAddModList_r17,
                        sps_ConfigMulticastToReleaseList_r17, sps_ConfigIndex_r16);
           });
    REL_LIST(n, o, dl_PPW_PreConfigToAddModList_r17, dl_PPW_PreConfigToReleaseList_r17,
             dl_PPW_ID_r17);
    REL(n, o, tci_InDCI_r18);
}

// The new value may be an empty setup made by serving_cell_delta. The message then carries no new
// CSI entries, only the release lists and the releases of the trigger state lists.
void
csi_meas_delta(NrRrc_CSI_MeasConfig &n, const NrRrc_CSI_MeasConfig &o)
{
    REL_LIST(&n, &o, nzp_CSI_RS_ResourceToAddModList, nzp_CSI_RS_ResourceToReleaseList,
             nzp_CSI_RS_ResourceId);
    REL_LIST(&n, &o, nzp_CSI_RS_ResourceSetToAddModList, nzp_CSI_RS_ResourceSetToReleaseList,
             nzp_CSI_ResourceSetId);
    REL_LIST(&n, &o, csi_IM_ResourceToAddModList, csi_IM_ResourceToReleaseList, csi_IM_ResourceId);
    REL_LIST(&n, &o, csi_IM_ResourceSetToAddModList, csi_IM_ResourceSetToReleaseList,
             csi_IM_ResourceSetId);
    REL_LIST(&n, &o, csi_SSB_ResourceSetToAddModList, csi_SSB_ResourceSetToReleaseList,
             csi_SSB_ResourceSetId);
    REL_LIST(&n, &o, csi_ResourceConfigToAddModList, csi_ResourceConfigToReleaseList,
             csi_ResourceConfigId);
    REL_LIST(&n, &o, csi_ReportConfigToAddModList, csi_ReportConfigToReleaseList, reportConfigId);
    n.reportTriggerSize_present = 0;
    // The trigger state lists are SetupRelease fields and are replaced or released whole, unlike
    // the resource and report lists around them, which go by identity.
    REL(&n, &o, aperiodicTriggerStateList);
    REL(&n, &o, semiPersistentOnPUSCH_TriggerStateList);
    REL_LIST(&n, &o, sCellActivationRS_ConfigToAddModList_r17,
             sCellActivationRS_ConfigToReleaseList_r17, scellActivationRS_Id_r17);
    REL_LIST(&n, &o, ltm_CSI_ReportConfigToAddModList_r18, ltm_CSI_ReportConfigToReleaseList_r18,
             ltm_CSI_ReportConfigId_r18);
}

// Used for the SpCell's dedicated configuration. SCells do not pass through here: nr_cgc_delta
// releases them by index, which drops their configuration with them.
void
serving_cell_delta(NrRrc_ServingCellConfig *n, const NrRrc_ServingCellConfig *o)
{
    // 1. The initial DL BWP and the further ones.
    if (o->initialDownlinkBWP_present) {
        n->initialDownlinkBWP_present = 1;
        bwp_dl_delta(&n->initialDownlinkBWP, &o->initialDownlinkBWP);
    }
    REL_LIST(n, o, downlinkBWP_ToAddModList, downlinkBWP_ToReleaseList, bwp_Id);

    // 2. The uplink carriers.
    if (o->uplinkConfig_present) {
        n->uplinkConfig_present = 1;
        uplink_delta(&n->uplinkConfig, &o->uplinkConfig);
    }
    if (o->supplementaryUplink_present) {
        // A supplementary uplink on both sides is compared like the normal one. If the new value
        // lacks it, a flag of its own releases the carrier, so there is no need to create an empty
        // uplink for release lists.
        if (n->supplementaryUplink_present)
            uplink_delta(&n->supplementaryUplink, &o->supplementaryUplink);
        else {
            n->supplementaryUplinkRelease_r16_present = 1;
            n->supplementaryUplinkRelease_r16 = 0; // true
        }
    }

    // 3. PDCCH, PDSCH and CSI of the serving cell.
    REL_OR(n, o, pdcch_ServingCellConfig,
           [](NrRrc_PDCCH_ServingCellConfig &nn, const NrRrc_PDCCH_ServingCellConfig &oo) {
               REL(&nn, &oo, slotFormatIndicator);
               REL(&nn, &oo, availabilityIndicator_r16);
           });
    // Unlike REL_OR, a missing new value is not released whole: it becomes a setup that holds only
    // the releases and resets below. An explicit release in the new value is respected, because
    // the inner block needs a setup.
    if (o->pdsch_ServingCellConfig_present && o->pdsch_ServingCellConfig.choice == kSetup) {
        if (!n->pdsch_ServingCellConfig_present) {
            n->pdsch_ServingCellConfig_present = 1;
            n->pdsch_ServingCellConfig.choice = kSetup;
        }
        if (n->pdsch_ServingCellConfig.choice == kSetup) {
            NrRrc_PDSCH_ServingCellConfig *nn = &n->pdsch_ServingCellConfig.u.setup;
            const NrRrc_PDSCH_ServingCellConfig *oo = &o->pdsch_ServingCellConfig.u.setup;
            REL(nn, oo, codeBlockGroupTransmission);
            // A plain integer has no release choice, so a value has to be sent in its place. With
            // 4 layers in the old value and none given in the new one, 1 is sent; a layer count in
            // the new value is kept.
            if (oo->maxMIMO_Layers_present && !nn->maxMIMO_Layers_present) {
                nn->maxMIMO_Layers_present = 1;
                nn->maxMIMO_Layers = 1;
            }
            REL_BOOL(nn, oo, processingType2Enabled);
            REL(nn, oo, pdsch_CodeBlockGroupTransmissionList_r16);
            REL(nn, oo, downlinkHARQ_FeedbackDisabled_r17);
        }
    }
    // CSI is treated like PDSCH above: when the new value has none, an empty setup is created and
    // each old list is released by identity through csi_meas_delta, rather than the field as a
    // whole.
    if (o->csi_MeasConfig_present && o->csi_MeasConfig.choice == kSetup) {
        if (!n->csi_MeasConfig_present) {
            n->csi_MeasConfig_present = 1;
            n->csi_MeasConfig.choice = kSetup;
        }
        if (n->csi_MeasConfig.choice == kSetup)
            csi_meas_delta(n->csi_MeasConfig.u.setup, o->csi_MeasConfig.u.setup);
    }

    // 4. Rate matching, dormancy, channel access and the rest.
    REL(n, o, lte_CRS_ToMatchAround);
    REL_LIST(n, o, rateMatchPatternToAddModList, rateMatchPatternToReleaseList, rateMatchPatternId);
    REL(n, o, dormantBWP_Config_r16);
    REL(n, o, channelAccessConfig_r16);
    REL(n, o, nr_dl_PRS_PDC_Info_r17);
    REL(n, o, semiStaticChannelAccessConfigUE_r17);
    // The additional PCI and uplink power control entries live inside this setup. They are
    // released by identity only if the new value sets it up too; otherwise the release of the
    // field covers them.
    REL_OR(n, o, mimoParam_r17, [](NrRrc_MIMOParam_r17 &nn, const NrRrc_MIMOParam_r17 &oo) {
        REL_LIST(&nn, &oo, additionalPCI_ToAddModList_r17, additionalPCI_ToReleaseList_r17,
                 additionalPCIIndex_r17);
        REL_LIST(&nn, &oo, uplink_PowerControlToAddModList_r17,
                 uplink_PowerControlToReleaseList_r17, ul_powercontrolId_r17);
    });
    REL(n, o, lte_NeighCellsCRS_AssistInfoList_r17);
    REL(n, o, lte_CRS_PatternList1_r16);
    REL(n, o, lte_CRS_PatternList2_r16);
    REL(n, o, lte_CRS_PatternList3_r18);
    REL(n, o, lte_CRS_PatternList4_r18);
    REL_LIST(n, o, mc_DCI_SetOfCellsToAddModList_r18, mc_DCI_SetOfCellsToReleaseList_r18,
             setOfCellsId_r18);
    REL_OR(n, o, mimoParam_v1850, [](NrRrc_MIMOParam_v1850 &nn, const NrRrc_MIMOParam_v1850 &oo) {
        REL_LIST(&nn, &oo, additionalTDDConfig_perPCI_ToAddModList_r18,
                 additionalTDDConfig_perPCI_ToReleaseList_r18, additionalTDDConfig_Index_r18);
    });
    REL(n, o, cellDTX_DRX_Config_r18);
}

void
spcell_delta(NrRrc_SpCellConfig *n, const NrRrc_SpCellConfig *o)
{
    // 1. The rate matching the old common configuration gave.
    if (o->reconfigurationWithSync_present &&
        o->reconfigurationWithSync.spCellConfigCommon_present &&
        n->reconfigurationWithSync_present &&
        n->reconfigurationWithSync.spCellConfigCommon_present) {
        // The common configuration travels only in a reconfiguration with sync, so both sides must
        // have one: the old to know what was given, the new to carry the releases. These fields
        // are separate from those of the same name in the dedicated configuration, which
        // serving_cell_delta handles.
        NrRrc_ServingCellConfigCommon *nc = &n->reconfigurationWithSync.spCellConfigCommon;
        const NrRrc_ServingCellConfigCommon *oc = &o->reconfigurationWithSync.spCellConfigCommon;
        REL(nc, oc, lte_CRS_ToMatchAround);
        REL_LIST(nc, oc, rateMatchPatternToAddModList, rateMatchPatternToReleaseList,
                 rateMatchPatternId);
    }
    // 2. Timers, deactivated SCG and the dedicated configuration.
    REL(n, o, rlf_TimersAndConstants);
    REL(n, o, deactivatedSCG_Config_r17);
    if (o->spCellConfigDedicated_present) {
        // The dedicated configuration has no release choice, so it is made present to carry the
        // releases of its fields.
        n->spCellConfigDedicated_present = 1;
        serving_cell_delta(&n->spCellConfigDedicated, &o->spCellConfigDedicated);
    }
}

} // namespace

// Changes the new value in place and only reads the old one. Call it once, after the new value is
// complete: a field still missing is taken as one to release, and a second call would append the
// list identities again. enb_build_nr_cgc does so after build_common, with with_spcell 0 for
// NR_CGC_REEST, which leaves the SpCell as built.
void
nr_cgc_delta(NrRrc_CellGroupConfig *nw, const NrRrc_CellGroupConfig *old, int with_spcell)
{
    // 1. MAC and physical cell group.
    if (old->mac_CellGroupConfig_present) {
        // build_common has already marked both cell groups present; setting the flag here keeps
        // the releases encoded for a new value built without them.
        nw->mac_CellGroupConfig_present = 1;
        mac_delta(&nw->mac_CellGroupConfig, &old->mac_CellGroupConfig);
    }
    if (old->physicalCellGroupConfig_present) {
        nw->physicalCellGroupConfig_present = 1;
        phys_delta(&nw->physicalCellGroupConfig, &old->physicalCellGroupConfig);
    }
    // 2. The SpCell.
    if (with_spcell && old->spCellConfig_present) {
        nw->spCellConfig_present = 1;
        spcell_delta(&nw->spCellConfig, &old->spCellConfig);
    }
    // 3. SCells and the other lists; the RLC bearer lists are the caller's.
    REL_LIST(nw, old, sCellToAddModList, sCellToReleaseList, sCellIndex);
    REL_LIST(nw, old, uu_RelayRLC_ChannelToAddModList_r17, uu_RelayRLC_ChannelToReleaseList_r17,
             uu_RelayRLC_ChannelID_r17);
    REL_LIST(nw, old, iab_ResourceConfigToAddModList_r17, iab_ResourceConfigToReleaseList_r17,
             iab_ResourceConfigID_r17);
    // These top-level fields are released regardless of with_spcell, as are the lists above, since
    // they lie outside the SpCell.
    REL(nw, old, ncr_FwdConfig_r18);
    REL(nw, old, autonomousDenialParameters_r18);
    REL(nw, old, uplinkTxSwitchingMoreBands_r18);
}
