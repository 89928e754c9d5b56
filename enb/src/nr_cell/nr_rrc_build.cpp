// RRC record builders from cell data (see the header).
#include "enb/nr_cell/nr_rrc_build.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/assert.h"

#include <string.h>

/* ---- Small fillers ---- */

namespace
{

// Appends v to a SEQUENCE OF INTEGER value.
template <typename L>
int
seq_push(L *list, uint32_t v)
{
    if (list->count >= list->capacity &&
        asn1_seq_of_grow(reinterpret_cast<void **>(&list->elems), sizeof(list->elems[0]),
                         &list->capacity, list->count + 1, 1))
        return -1;
    list->elems[list->count++] = v;
    return 0;
}

// Replaces the digits of an MCC or MNC value.
template <typename L>
int
set_digits(L *list, const uint8_t *d, int n)
{
    list->count = 0;
    for (int i = 0; i < n; i++)
        if (seq_push(list, d[i]))
            return -1;
    return 0;
}

} // namespace

int
nr_asn1_set_plmn_identity(NrRrc_PLMN_Identity *id, const uint8_t plmn[3])
{
    const uint8_t mcc[3] = {(uint8_t)(plmn[0] >> 4), (uint8_t)(plmn[0] & 15),
                            (uint8_t)(plmn[1] >> 4)};
    const uint8_t mnc[3] = {(uint8_t)(plmn[1] & 15), (uint8_t)(plmn[2] >> 4),
                            (uint8_t)(plmn[2] & 15)};
    id->mcc_present = 1;
    if (set_digits(&id->mcc, mcc, 3))
        return -1;
    return set_digits(&id->mnc, mnc, (plmn[2] & 15) == 0xF ? 2 : 3);
}

int
nr_asn1_set_id_list(uint32_t *id_field, ASN1SeqOf *list, uint32_t id, const uint32_t *vals, int n)
{
    *id_field = id;
    struct U32List {
        uint32_t *elems;
        uint64_t count;
        uint64_t capacity;
    };
    static_assert(sizeof(U32List) == sizeof(ASN1SeqOf));
    U32List *l = reinterpret_cast<U32List *>(list);
    for (int i = 0; i < n; i++)
        if (seq_push(l, vals[i]))
            return -1;
    return 0;
}

int
nr_asn1_set_int_pairs(ASN1SeqOf *list, const uint8_t *pairs, int n)
{
    if (n <= 0)
        return 0;
    struct Pair {
        uint32_t a, b;
    };
    if (asn1_seq_of_grow(&list->elems, sizeof(Pair), &list->capacity, list->count + (uint64_t)n, 1))
        return -1;
    Pair *e = static_cast<Pair *>(list->elems);
    for (int i = 0; i < n; i++) {
        e[list->count].a = pairs[2 * i];
        e[list->count].b = pairs[2 * i + 1];
        list->count++;
    }
    return 1;
}

/* ---- Release deltas ---- */

namespace
{

// Adds id to a release list (once) and marks it present.
template <typename L>
int
rel_add(uint32_t *present, L *list, uint32_t id)
{
    *present = 1;
    for (uint64_t i = 0; i < list->count; i++)
        if (list->elems[i] == id)
            return 0;
    return seq_push(list, id);
}

} // namespace

// A SetupRelease field set up before and not now: release it.
#define REL_SR(f)                                                         \
    do {                                                                  \
        if (old->f##_present && old->f.choice == 1 && !nw->f##_present) { \
            nw->f##_present = 1;                                          \
            nw->f.choice = 0;                                             \
            nw->f.u.release = 0;                                          \
        }                                                                 \
    } while (0)

// Every element of the add/modify list of old goes to the release list.
#define REL_LIST(add, rel, ID)                                             \
    do {                                                                   \
        if (old->add##_present)                                            \
            for (uint64_t i_ = 0; i_ < old->add.count; i_++) {             \
                const auto &e = old->add.elems[i_];                        \
                (void)e;                                                   \
                if (rel_add(&nw->rel##_present, &nw->rel, (uint32_t)(ID))) \
                    return -1;                                             \
            }                                                              \
    } while (0)

int
nr_rrc_pdcch_config_release(NrRrc_PDCCH_Config *nw, const NrRrc_PDCCH_Config *old)
{
    REL_LIST(controlResourceSetToAddModList, controlResourceSetToReleaseList,
             e.controlResourceSetId);
    REL_LIST(searchSpacesToAddModList, searchSpacesToReleaseList, e.searchSpaceId);
    REL_LIST(controlResourceSetToAddModListSizeExt_v1610,
             controlResourceSetToReleaseListSizeExt_r16,
             e.controlResourceSetId_v1610_present ? e.controlResourceSetId_v1610
                                                  : e.controlResourceSetId);
    REL_SR(downlinkPreemption);
    REL_SR(tpc_PUSCH);
    REL_SR(tpc_PUCCH);
    REL_SR(tpc_SRS);
    REL_SR(uplinkCancellation_r16);
    return 0;
}

int
nr_rrc_pdsch_config_release(NrRrc_PDSCH_Config *nw, const NrRrc_PDSCH_Config *old)
{
    REL_LIST(tci_StatesToAddModList, tci_StatesToReleaseList, e.tci_StateId);
    REL_LIST(rateMatchPatternToAddModList, rateMatchPatternToReleaseList, e.rateMatchPatternId);
    REL_LIST(zp_CSI_RS_ResourceToAddModList, zp_CSI_RS_ResourceToReleaseList,
             e.zp_CSI_RS_ResourceId);
    REL_LIST(aperiodic_ZP_CSI_RS_ResourceSetsToAddModList,
             aperiodic_ZP_CSI_RS_ResourceSetsToReleaseList, e.zp_CSI_RS_ResourceSetId);
    REL_LIST(sp_ZP_CSI_RS_ResourceSetsToAddModList, sp_ZP_CSI_RS_ResourceSetsToReleaseList,
             e.zp_CSI_RS_ResourceSetId);
    REL_LIST(aperiodicZP_CSI_RS_ResourceSetsToAddModListDCI_1_2_r16,
             aperiodicZP_CSI_RS_ResourceSetsToReleaseListDCI_1_2_r16, e.zp_CSI_RS_ResourceSetId);
    REL_SR(dmrs_DownlinkForPDSCH_MappingTypeA);
    REL_SR(dmrs_DownlinkForPDSCH_MappingTypeB);
    REL_SR(pdsch_TimeDomainAllocationList);
    REL_SR(p_ZP_CSI_RS_ResourceSet);
    REL_SR(maxMIMO_Layers_r16);
    REL_SR(minimumSchedulingOffsetK0_r16);
    REL_SR(dmrs_DownlinkForPDSCH_MappingTypeA_DCI_1_2_r16);
    REL_SR(dmrs_DownlinkForPDSCH_MappingTypeB_DCI_1_2_r16);
    REL_SR(pdsch_TimeDomainAllocationListDCI_1_2_r16);
    REL_SR(pdsch_TimeDomainAllocationList_r16);
    REL_SR(repetitionSchemeConfig_r16);
    REL_SR(repetitionSchemeConfig_v1630);
    REL_SR(dummy);
    REL_SR(minimumSchedulingOffsetK0_r17);
    REL_SR(pdsch_TimeDomainAllocationListForMultiPDSCH_r17);
    REL_SR(advancedReceiver_MU_MIMO_r18);
    REL_SR(pdsch_ConfigDCI_1_3_r18);
    REL_SR(pdsch_ConfigDCI_1_3_v1860);
    return 0;
}

int
nr_rrc_pucch_config_release(NrRrc_PUCCH_Config *nw, const NrRrc_PUCCH_Config *old)
{
    REL_SR(format1);
    REL_SR(format2);
    REL_SR(format3);
    REL_SR(format4);
    REL_SR(dl_DataToUL_ACK_r16);
    REL_SR(ul_AccessConfigListDCI_1_1_r16);
    REL_SR(dl_DataToUL_ACK_DCI_1_2_r16);
    REL_SR(sps_PUCCH_AN_List_r16);
    REL_SR(format0_r17);
    REL_SR(format2Ext_r17);
    REL_SR(format3Ext_r17);
    REL_SR(format4Ext_r17);
    REL_SR(ul_AccessConfigListDCI_1_2_r17);
    REL_SR(dl_DataToUL_ACK_r17);
    REL_SR(dl_DataToUL_ACK_DCI_1_2_r17);
    REL_SR(ul_AccessConfigListDCI_1_1_r17);
    REL_SR(dmrs_BundlingPUCCH_Config_r17);
    REL_SR(dl_DataToUL_ACK_v1700);
    REL_SR(dl_DataToUL_ACK_MulticastDCI_Format4_1_r17);
    REL_SR(sps_PUCCH_AN_ListMulticast_r17);
    REL_LIST(resourceSetToAddModList, resourceSetToReleaseList, e.pucch_ResourceSetId);
    REL_LIST(resourceToAddModList, resourceToReleaseList, e.pucch_ResourceId);
    REL_LIST(schedulingRequestResourceToAddModList, schedulingRequestResourceToReleaseList,
             e.schedulingRequestResourceId);
    REL_LIST(spatialRelationInfoToAddModList, spatialRelationInfoToReleaseList,
             e.pucch_SpatialRelationInfoId);
    REL_LIST(spatialRelationInfoToAddModListSizeExt_v1610,
             spatialRelationInfoToReleaseListSizeExt_v1610, e.pucch_SpatialRelationInfoId);
    if (old->spatialRelationInfoToAddModListExt_v1610_present)
        for (uint64_t i = 0; i < old->spatialRelationInfoToAddModListExt_v1610.count; i++) {
            const auto &e = old->spatialRelationInfoToAddModListExt_v1610.elems[i];
            if (e.pucch_SpatialRelationInfoId_v1610_present &&
                rel_add(&nw->spatialRelationInfoToReleaseListExt_v1610_present,
                        &nw->spatialRelationInfoToReleaseListExt_v1610,
                        e.pucch_SpatialRelationInfoId_v1610))
                return -1;
        }
    REL_LIST(resourceGroupToAddModList_r16, resourceGroupToReleaseList_r16,
             e.pucch_ResourceGroupId_r16);
    REL_LIST(powerControlSetInfoToAddModList_r17, powerControlSetInfoToReleaseList_r17,
             e.pucch_PowerControlSetInfoId_r17);
    return 0;
}

#undef REL_SR
#undef REL_LIST

/* ---- SIB1 NS-Pmax list ---- */

int
nr_sib1_add_ns_pmax(int pmax, int emission, NrRrc_NR_MultiBandInfo *band,
                    NrRrc_MultiFrequencyBandListNR_SIB_v1760 *ext, int *ext_created, int band_idx,
                    int n_bands)
{
    if (emission < 0 && (pmax == NR_NO_PMAX || band_idx == 0))
        return 0;
    if (emission > 39) // above additionalSpectrumEmission-v1760
        return -1;
    NrRrc_NR_NS_PmaxList *l = &band->nr_NS_PmaxList;
    if (l->count >= l->capacity &&
        asn1_seq_of_grow(reinterpret_cast<void **>(&l->elems), sizeof(l->elems[0]), &l->capacity,
                         l->count + 1, 1))
        return -1;
    NrRrc_NR_NS_PmaxValue *v = &l->elems[l->count++];
    band->nr_NS_PmaxList_present = 1;
    if (pmax != NR_NO_PMAX && band_idx != 0) {
        v->additionalPmax_present = 1;
        v->additionalPmax = pmax;
    }
    const int value = emission < 0 ? 0 : emission;
    v->additionalSpectrumEmission = (uint32_t)(value > 7 ? 7 : value);
    if (value <= 7 || !ext)
        return 0;
    if (band_idx < 0 || band_idx >= n_bands)
        return -1;
    if (!*ext_created) {
        if (asn1_seq_of_grow(reinterpret_cast<void **>(&ext->elems), sizeof(ext->elems[0]),
                             &ext->capacity, (uint64_t)n_bands, 1))
            return -1;
        ext->count = (uint64_t)n_bands;
        *ext_created = 1;
    }
    // one v1760 entry per NS-Pmax value of the band, the new one last
    NrRrc_NR_MultiBandInfo_v1760 *b = &ext->elems[band_idx];
    NrRrc_NR_NS_PmaxList_v1760 *x = &b->nr_NS_PmaxList_v1760;
    if (asn1_seq_of_grow(reinterpret_cast<void **>(&x->elems), sizeof(x->elems[0]), &x->capacity,
                         l->count, 1))
        return -1;
    while (x->count < l->count)
        memset(&x->elems[x->count++], 0, sizeof(x->elems[0]));
    b->nr_NS_PmaxList_v1760_present = 1;
    x->elems[l->count - 1].additionalSpectrumEmission_v1760_present = 1;
    x->elems[l->count - 1].additionalSpectrumEmission_v1760 = (uint32_t)value;
    return 0;
}

/* ---- UE assistance ---- */

namespace
{

// Sets up (index >= 0) or, in a full configuration, releases a SetupRelease
// item. Returns 1 when the item is now present.
template <typename SR, typename F>
int
ue_assist_item(uint32_t *present, SR *item, int idx, int full_config, F fill)
{
    if (idx >= 0) {
        *present = 1;
        item->choice = 1;
        fill(&item->u.setup, idx);
        return 1;
    }
    if (full_config) {
        *present = 1;
        item->choice = 0;
        item->u.release = 0;
        return 1;
    }
    return 0;
}

} // namespace

int
nr_build_ue_assistance_config(const NrUeAssistCfg *cfg, NrRrc_RRCReconfiguration_v1530_IEs *ies,
                              int full_config)
{
    NrRrc_RRCReconfiguration_v1540_IEs *v1540 = &ies->nonCriticalExtension;
    NrRrc_RRCReconfiguration_v1560_IEs *v1560 = &v1540->nonCriticalExtension;
    NrRrc_RRCReconfiguration_v1610_IEs *v1610 = &v1560->nonCriticalExtension;
    NrRrc_RRCReconfiguration_v1700_IEs *v1700 = &v1610->nonCriticalExtension;
    NrRrc_OtherConfig_v1540 *o1540 = &v1540->otherConfig_v1540;
    NrRrc_OtherConfig_v1610 *o1610 = &v1610->otherConfig_v1610;
    NrRrc_OtherConfig_v1700 *o1700 = &v1700->otherConfig_v1700;

    int n1540 = ue_assist_item(&o1540->overheatingAssistanceConfig_present,
                               &o1540->overheatingAssistanceConfig, cfg->overheating_prohibit,
                               full_config, [](NrRrc_OverheatingAssistanceConfig *s, int i) {
                                   s->overheatingIndicationProhibitTimer = (uint32_t)i;
                               });
    int n1610 = 0;
    n1610 += ue_assist_item(&o1610->maxCC_PreferenceConfig_r16_present,
                            &o1610->maxCC_PreferenceConfig_r16, cfg->max_cc_prohibit, full_config,
                            [](NrRrc_MaxCC_PreferenceConfig_r16 *s, int i) {
                                s->maxCC_PreferenceProhibitTimer_r16 = (uint32_t)i;
                            });
    n1610 += ue_assist_item(&o1610->maxBW_PreferenceConfig_r16_present,
                            &o1610->maxBW_PreferenceConfig_r16, cfg->max_bw_prohibit, full_config,
                            [](NrRrc_MaxBW_PreferenceConfig_r16 *s, int i) {
                                s->maxBW_PreferenceProhibitTimer_r16 = (uint32_t)i;
                            });
    n1610 += ue_assist_item(&o1610->maxMIMO_LayerPreferenceConfig_r16_present,
                            &o1610->maxMIMO_LayerPreferenceConfig_r16, cfg->max_mimo_layer_prohibit,
                            full_config, [](NrRrc_MaxMIMO_LayerPreferenceConfig_r16 *s, int i) {
                                s->maxMIMO_LayerPreferenceProhibitTimer_r16 = (uint32_t)i;
                            });
    n1610 += ue_assist_item(&o1610->releasePreferenceConfig_r16_present,
                            &o1610->releasePreferenceConfig_r16,
                            cfg->release_pref_prohibit == 255 ? -1 : cfg->release_pref_prohibit,
                            full_config, [](NrRrc_ReleasePreferenceConfig_r16 *s, int i) {
                                s->releasePreferenceProhibitTimer_r16 = (uint32_t)i;
                            });
    const int s_delta = cfg->s_search_delta_p, t_delta = cfg->t_search_delta_p;
    int n1700 = ue_assist_item(
            &o1700->rrm_MeasRelaxationReportingConfig_r17_present,
            &o1700->rrm_MeasRelaxationReportingConfig_r17, cfg->rrm_meas_relaxation == 255 ? -1 : 0,
            full_config, [s_delta, t_delta](NrRrc_RRM_MeasRelaxationReportingConfig_r17 *s, int) {
                s->s_SearchDeltaP_Stationary_r17 = (uint32_t)s_delta;
                s->t_SearchDeltaP_Stationary_r17 = (uint32_t)t_delta;
            });
    // containers present from the innermost one used outwards
    if (n1700) {
        v1700->otherConfig_v1700_present = 1;
        v1610->nonCriticalExtension_present = 1;
    }
    if (n1610)
        v1610->otherConfig_v1610_present = 1;
    if (n1610 || n1700) {
        v1560->nonCriticalExtension_present = 1;
        v1540->nonCriticalExtension_present = 1;
    }
    if (n1540)
        v1540->otherConfig_v1540_present = 1;
    if (n1540 || n1610 || n1700) {
        ies->nonCriticalExtension_present = 1;
        ies->otherConfig_present = 1;
    }
    return 0;
}

/* ---- PhysicalCellGroupConfig ---- */

void
nr_fill_phys_cell_group_config(NrRrc_PhysicalCellGroupConfig *p, const NrCell *cell, int ue_p_max,
                               int any_bundling)
{
    if (ue_p_max != NR_NO_PMAX && !cell->fr2) {
        p->p_NR_FR1_present = 1;
        p->p_NR_FR1 = ue_p_max;
    }
    // pdsch-HARQ-ACK-Codebook: semiStatic (0), dynamic (1)
    p->pdsch_HARQ_ACK_Codebook = cell->pdsch_harq_ack_codebook == 1 ? 0 : 1;
    if (any_bundling) {
        p->harq_ACK_SpatialBundlingPUCCH_present = 1;
        p->harq_ACK_SpatialBundlingPUCCH = 0; // true
        p->harq_ACK_SpatialBundlingPUSCH_present = 1;
        p->harq_ACK_SpatialBundlingPUSCH = 0;
    }
}

void
nr_build_physical_cell_group_config(const NrUeCtx *ue, NrRrc_PhysicalCellGroupConfig *p)
{
    const NrUeServCell *pcell = ue->serv_cells[0];
    TVK_ASSERT(pcell);
    int bundling = 0;
    for (int i = 0; i < ue->n_serv_cells && !bundling; i++) {
        const NrUeServCell *sc = ue->serv_cells[i];
        for (int k = 0; sc && k < sc->dl_bwp_count; k++)
            bundling |= sc->dl_bwps[k].harq_ack_bundling;
    }
    nr_fill_phys_cell_group_config(p, pcell->cell, pcell->p_max, bundling);
}

/* ---- RRC inactive ---- */

void
nr_rrc_inactive_timers(NrInactiveTimers *out, int cell_cycle_idx, int ue_cycle_idx,
                       int cell_t380_idx, int ue_t380_idx, int n_cycles_minus_1)
{
    static const int t380_min[] = {5, 10, 20, 30, 60, 120, 360, 720};
    int cycle = cell_cycle_idx;
    if (ue_cycle_idx >= 0 && (cycle < 0 || ue_cycle_idx < cycle))
        cycle = ue_cycle_idx;
    if (cycle < 0)
        cycle = 0;
    int t380 = ue_t380_idx;
    if (cell_t380_idx >= 0 && (t380 < 0 || cell_t380_idx < t380))
        t380 = cell_t380_idx;
    if (t380 > 7)
        t380 = -1;
    out->ran_paging_cycle_idx = cycle;
    out->t380_idx = t380;
    int64_t limit = (int64_t)(n_cycles_minus_1 + 1) * 10 * ((int64_t)1 << (cycle + 5));
    if (t380 >= 0 && (int64_t)t380_min[t380] * 6000 < limit)
        limit = (int64_t)t380_min[t380] * 6000;
    out->rna_update_limit = limit;
}
