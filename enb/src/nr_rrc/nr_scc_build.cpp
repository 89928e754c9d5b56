// ServingCellConfig of an NR UE's serving cell and its downlink BWP
// builders (see the header).
#include "enb/nr_rrc/nr_scc_build.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1_utils.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_mac/nr_dci_size.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ul_cfg_build.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Sizes a SEQUENCE OF value to @p n zeroed elements; running out of
// memory is not recoverable here.
template <typename L>
void
list_resize(L *list, size_t n)
{
    TVK_ASSERT(nr_asn1_list_resize(list, n) != nullptr);
}

int
min_int(int a, int b)
{
    return a < b ? a : b;
}

// The UE's DL BWP state of the cell BWP @p bwp_id, or null when the UE may
// not use that BWP.
NrUeDlBwp *
find_dl_bwp(NrUeServCell *sc, int bwp_id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if (sc->dl_bwps[i].dl_bwp->bwp_id == bwp_id)
            return &sc->dl_bwps[i];
    return nullptr;
}

// The initial DL BWP of the UE's kind: BWP 0, or for a RedCap UE the cell's
// RedCap initial BWP.
bool
is_ue_initial_bwp(const NrUeServCell *sc, const NrDlBwp *b)
{
    const NrCell *cell = sc->cell;
    if (sc->ue_state->redcap_type != 0 && cell->redcap.configured)
        return b->bwp_id == cell->redcap.initial_dl_bwp;
    return b->bwp_id == 0;
}

// DMRS-DownlinkConfig of one mapping type.
void
build_dmrs(NrRrc_DMRS_DownlinkConfig *o, const NrPdschDmrs *d, bool ptrs, bool low_papr)
{
    if (d->type == 1) {
        o->dmrs_Type_present = 1;
        o->dmrs_Type = 0; // type2
    }
    // pos2 is the field's absence; pos3 is the third value.
    if (d->add_pos != 2) {
        o->dmrs_AdditionalPosition_present = 1;
        o->dmrs_AdditionalPosition = d->add_pos == 3 ? 2u : d->add_pos;
    }
    if (d->max_len == 2) {
        o->maxLength_present = 1;
        o->maxLength = 0; // len2
    }
    if (d->scid[0] >= 0) {
        o->scramblingID0_present = 1;
        o->scramblingID0 = (uint32_t)d->scid[0];
    }
    if (d->scid[1] >= 0) {
        o->scramblingID1_present = 1;
        o->scramblingID1 = (uint32_t)d->scid[1];
    }
    if (ptrs) {
        o->phaseTrackingRS_present = 1;
        o->phaseTrackingRS.choice = 1;
        NrRrc_PTRS_DownlinkConfig *p = &o->phaseTrackingRS.u.setup;
        p->frequencyDensity_present = 1;
        list_resize(&p->frequencyDensity, 2);
        for (int i = 0; i < 2; i++)
            p->frequencyDensity.elems[i] = d->ptrs_freq_density[i];
        p->timeDensity_present = 1;
        list_resize(&p->timeDensity, 3);
        for (int i = 0; i < 3; i++)
            p->timeDensity.elems[i] = d->ptrs_time_density[i];
        p->epre_Ratio_present = 1;
        p->epre_Ratio = d->ptrs_epre_ratio;
        p->resourceElementOffset_present = 1;
        p->resourceElementOffset = d->ptrs_re_offset;
    }
    if (low_papr) {
        o->dmrs_Downlink_r16_present = 1;
        o->dmrs_Downlink_r16 = 0; // enabled
    }
}

void
build_rm_group(NrRrc_RateMatchPatternGroup *g, const NrRateMatchRef *refs, int n)
{
    list_resize(g, (size_t)n);
    for (int i = 0; i < n; i++) {
        g->elems[i].choice = refs[i].bwp_level ? 1u : 0u;
        g->elems[i].u.cellLevel = refs[i].id; // both choices hold the id alike
    }
}

// pdsch-TimeDomainAllocationList-r16 for TDRA-based repetition: the cell's
// common list, then the same entries again with the repetition number.
void
build_tdra_repetition(NrRrc_PDSCH_Config *out, const NrCell *cell, int n_rep)
{
    const NrHarqTiming *h = &cell->harq;
    out->pdsch_TimeDomainAllocationList_r16_present = 1;
    out->pdsch_TimeDomainAllocationList_r16.choice = 1;
    auto *l = &out->pdsch_TimeDomainAllocationList_r16.u.setup;
    list_resize(l, (size_t)(2 * h->n_pdsch_tdra));
    for (int k = 0; k < 2 * h->n_pdsch_tdra; k++) {
        const NrPdschTdra *a = &h->pdsch_tdra[k % h->n_pdsch_tdra];
        NrRrc_PDSCH_TimeDomainResourceAllocation_r16 *e = &l->elems[k];
        e->k0_r16_present = a->k0 != 0;
        e->k0_r16 = a->k0;
        e->mappingType_r16 = a->mapping_type;
        e->startSymbolAndLength_r16 = nr_sliv(a->start_symb, a->n_symb);
        if (k >= h->n_pdsch_tdra) {
            e->repetitionNumber_r16_present = 1;
            e->repetitionNumber_r16 = (uint32_t)n_rep;
        }
    }
    out->repetitionSchemeConfig_r16_present = 1;
    out->repetitionSchemeConfig_r16.choice = 1;
    auto &rs = out->repetitionSchemeConfig_r16.u.setup;
    rs.choice = 1; // slotBased-r16
    rs.u.slotBased_r16.choice = 1;
    rs.u.slotBased_r16.u.setup.tciMapping_r16 = 0;          // cyclicMapping
    rs.u.slotBased_r16.u.setup.sequenceOffsetForRV_r16 = 1; // RV offset 1
}

// TCI states of the PDSCH from the cell's list; an SSB reference without
// index takes the serving cell's pathloss SSB.
void
build_tci_states(NrRrc_PDSCH_Config *out, const NrUeServCell *sc)
{
    const NrPdschCell *pc = &sc->cell->pdsch;
    if (pc->n_tci <= 0)
        return;
    out->tci_StatesToAddModList_present = 1;
    list_resize(&out->tci_StatesToAddModList, (size_t)pc->n_tci);
    for (int i = 0; i < pc->n_tci; i++) {
        const NrTciState *t = &pc->tci[i];
        NrRrc_TCI_State *e = &out->tci_StatesToAddModList.elems[i];
        e->tci_StateId = t->id;
        auto fill = [sc](NrRrc_QCL_Info *q, const NrTciQcl *c) {
            if (c->ref == 1) {
                q->referenceSignal.choice = 1; // ssb
                q->referenceSignal.u.ssb =
                        c->index >= 0 ? (uint32_t)c->index : (uint32_t)sc->pathloss_ssb;
            } else {
                q->referenceSignal.choice = 0; // csi-rs
                q->referenceSignal.u.csi_rs = (uint32_t)c->index;
            }
            q->qcl_Type = c->type;
        };
        fill(&e->qcl_Type1, &t->qcl[0]);
        if (t->qcl[1].present) {
            e->qcl_Type2_present = 1;
            fill(&e->qcl_Type2, &t->qcl[1]);
        }
    }
}

// rateMatchPatternToAddModList entries of @p n patterns.
template <typename L>
void
build_rm_patterns(L *l, uint32_t *present, const NrRateMatchPattern *p, int n, int with_scs)
{
    if (n <= 0)
        return;
    list_resize(l, (size_t)n);
    for (int i = 0; i < n; i++)
        TVK_ASSERT(nr_rate_match_pattern_build(&l->elems[i], &p[i], with_scs) == 0);
    *present = 1;
}

// lte-CRS-ToMatchAround of a carrier shared with an LTE cell.
void
build_lte_crs(NrRrc_ServingCellConfig *out, const NrLteCrsConfig *crs)
{
    out->lte_CRS_ToMatchAround_present = 1;
    out->lte_CRS_ToMatchAround.choice = 1;
    NrRrc_RateMatchPatternLTE_CRS *r = &out->lte_CRS_ToMatchAround.u.setup;
    r->carrierFreqDL = crs->carrier_freq_dl;
    r->carrierBandwidthDL = crs->bw_idx;
    r->nrofCRS_Ports = crs->n_ports == 4 ? 2u : crs->n_ports == 2 ? 1u : 0u;
    r->v_Shift = crs->v_shift;
    if (crs->n_mbsfn <= 0)
        return;
    r->mbsfn_SubframeConfigList_present = 1;
    list_resize(&r->mbsfn_SubframeConfigList, (size_t)crs->n_mbsfn);
    for (int i = 0; i < crs->n_mbsfn; i++) {
        const NrLteMbsfnConfig *m = &crs->mbsfn[i];
        NrRrc_EUTRA_MBSFN_SubframeConfig *e = &r->mbsfn_SubframeConfigList.elems[i];
        e->radioframeAllocationPeriod = m->period_exp;
        e->radioframeAllocationOffset = m->offset;
        e->subframeAllocation1.choice = m->four_frames ? 1u : 0u;
        TVK_ASSERT(asn1_set_bit_string_int(&e->subframeAllocation1.u.oneFrame,
                                           m->four_frames ? 24 : 6, m->alloc1) == 0);
        if (m->has_alloc2) {
            e->subframeAllocation2_present = 1;
            e->subframeAllocation2.choice = m->four_frames ? 1u : 0u;
            TVK_ASSERT(asn1_set_bit_string_int(&e->subframeAllocation2.u.oneFrame,
                                               m->four_frames ? 8 : 2, m->alloc2) == 0);
        }
    }
}

} // namespace

void
nr_ue_serving_cell_mo(const NrCell *cell, const NrUeCtx *ue, int *present, int *mo_id)
{
    *present = 0;
    *mo_id = 0;
    if (ue->cell == cell) {
        *present = 1;
        *mo_id = 1;
        return;
    }
    // Other cells: the UE's measurement object on the cell's SSB frequency.
    if (const int id =
                nr_meas_config_find_ssb_object(nr_ue_current_meas_config(ue), cell->ssb_nr_arfcn)) {
        *present = 1;
        *mo_id = id;
    }
}

void
nr_build_ncd_ssb(NrRrc_BWP_DownlinkDedicated *out, const NrCell *cell, const NrUeCtx *ue,
                 int ssb_idx)
{
    (void)ue;
    if (ssb_idx <= 0 || ssb_idx >= cell->ssb_list_count)
        return;
    out->nonCellDefiningSSB_r17_present = 1;
    out->nonCellDefiningSSB_r17.absoluteFrequencySSB_r17 =
            (uint32_t)cell->ssb_list[ssb_idx].nr_arfcn;
    // The cell's NCD-SSBs follow its cell-defining SSB; their measurement
    // objects come after the PCell's (1). Without such a list, the UE's own
    // object on that frequency would be named: the UE keeps none yet.
    if (cell->ssb_list_count >= 2) {
        out->servingCellMO_r17_present = 1;
        out->servingCellMO_r17 = (uint32_t)(ssb_idx - 1 + 2);
    }
}

void
nr_build_pdsch_config(NrRrc_PDSCH_Config *out, NrUeCtx *ue, NrUeServCell *sc, NrUeDlBwp *bwp,
                      int force)
{
    const NrCell *cell = sc->cell;
    const NrPdschBwp *p = &bwp->dl_bwp->pdsch;
    NrUeScCaps caps;
    nr_ue_sc_caps(ue, sc->band, &caps);

    // Scrambling, interleaving, resource allocation.
    if (p->data_scid >= 0) {
        out->dataScramblingIdentityPDSCH_present = 1;
        out->dataScramblingIdentityPDSCH = (uint32_t)p->data_scid;
    }
    if (p->vrb_to_prb_interleaver) {
        out->vrb_ToPRB_Interleaver_present = 1;
        out->vrb_ToPRB_Interleaver = p->vrb_to_prb_interleaver == 4 ? 1u : 0u;
    }
    out->resourceAllocation = p->ra_type;
    out->rbg_Size = p->rbg_size;

    // MCS table chosen for the UE; qam64 is the field's absence.
    const int table = nr_ue_mcs_table(cell, sc->band, p->mcs_table, ue, 0, 0);
    if (table == NR_SC_MCS_QAM256 || table == NR_SC_MCS_QAM64_LOW_SE) {
        out->mcs_Table_present = 1;
        out->mcs_Table = table == NR_SC_MCS_QAM256 ? 0u : 1u;
    } else if (table == NR_SC_MCS_QAM1024) {
        out->mcs_Table_r17_present = 1;
        out->mcs_Table_r17 = 0; // qam1024
    }
    bwp->mcs_table = (uint8_t)table;
    nr_sc_update_dl_peak_tb(0, sc);

    // PRB bundling: a size of 2 is the field's absence.
    if (p->prb_bundling_dynamic) {
        out->prb_BundlingType.choice = 1;
        auto &d = out->prb_BundlingType.u.dynamicBundling;
        if (p->prb_bundling_set1 != 0) {
            d.bundleSizeSet1_present = 1;
            static constexpr uint32_t kSet1[5] = {0, 0, 1, 2, 3}; // n4 wideband n2-wb n4-wb
            d.bundleSizeSet1 = kSet1[p->prb_bundling_set1 < 5 ? p->prb_bundling_set1 : 2];
        }
        if (p->prb_bundling_set2 > 0) {
            d.bundleSizeSet2_present = 1;
            d.bundleSizeSet2 = p->prb_bundling_set2 == 1 ? 0u : 1u; // n4, wideband
        }
    } else {
        out->prb_BundlingType.choice = 0;
        auto &s = out->prb_BundlingType.u.staticBundling;
        if (p->prb_bundling_static != 0) {
            s.bundleSize_present = 1;
            s.bundleSize = p->prb_bundling_static == 1 ? 0u : 1u; // n4, wideband
        }
    }

    // Rate-match pattern groups.
    if (p->n_rm_group[0] > 0) {
        out->rateMatchPatternGroup1_present = 1;
        build_rm_group(&out->rateMatchPatternGroup1, p->rm_group[0], p->n_rm_group[0]);
    }
    if (p->n_rm_group[1] > 0) {
        out->rateMatchPatternGroup2_present = 1;
        build_rm_group(&out->rateMatchPatternGroup2, p->rm_group[1], p->n_rm_group[1]);
    }

    // Repetition.
    int n_rep = 0;
    const int kind = nr_ue_pdsch_repetition_kind(
            sc->band, p->aggregation_factor > 1 ? p->aggregation_factor : 0,
            p->repetition_idx == 255 ? -1 : p->repetition_idx, ue, &n_rep);
    if (kind == NR_PDSCH_REP_SLOT_AGGREGATION) {
        out->pdsch_AggregationFactor_present = 1;
        out->pdsch_AggregationFactor = p->aggregation_factor == 8   ? 2u
                                       : p->aggregation_factor == 4 ? 1u
                                                                    : 0u;
    } else if (kind == NR_PDSCH_REP_TDRA && cell->harq.n_pdsch_tdra > 0) {
        build_tdra_repetition(out, cell, n_rep);
    }

    // Layers.
    const int sc_layers = sc->max_layers ? sc->max_layers : 1;
    if (p->max_mimo_layers_r16 && caps.max_mimo_layers_r16 && cell->pdsch.max_mimo_layers &&
        sc->max_layers) {
        out->maxMIMO_Layers_r16_present = 1;
        out->maxMIMO_Layers_r16.choice = 1;
        out->maxMIMO_Layers_r16.u.setup = (uint32_t)min_int(p->max_mimo_layers_r16, sc_layers);
    }
    if (sc->n_dl_harq_process == 32) {
        out->harq_ProcessNumberSizeDCI_1_1_r17_present = 1;
        out->harq_ProcessNumberSizeDCI_1_1_r17 = 5;
    }
    // More than four layers take two codewords.
    int layers = min_int(sc_layers, cell->n_antenna_dl);
    if (cell->pdsch.max_mimo_layers)
        layers = min_int(layers, cell->pdsch.max_mimo_layers);
    if (layers > 4) {
        out->maxNrofCodeWordsScheduledByDCI_present = 1;
        out->maxNrofCodeWordsScheduledByDCI = 1; // n2
    }

    // DMRS of mapping types A then B.
    for (int t = 0; t < 2; t++) {
        const NrPdschDmrs *d = &p->dmrs[t];
        if (!d->present)
            continue;
        const bool ptrs = d->ptrs_present && caps.ptrs;
        const bool low_papr = d->low_papr && caps.dmrs_dl_r16;
        if (!force && !ptrs && !low_papr)
            continue;
        NrRrc_SetupRelease_DMRS_DownlinkConfig *sr =
                t == 0 ? &out->dmrs_DownlinkForPDSCH_MappingTypeA
                       : &out->dmrs_DownlinkForPDSCH_MappingTypeB;
        if (t == 0)
            out->dmrs_DownlinkForPDSCH_MappingTypeA_present = 1;
        else
            out->dmrs_DownlinkForPDSCH_MappingTypeB_present = 1;
        sr->choice = 1;
        build_dmrs(&sr->u.setup, d, ptrs, low_papr);
    }

    // TCI states and the BWP's rate-match patterns.
    build_tci_states(out, sc);
    build_rm_patterns(&out->rateMatchPatternToAddModList,
                      &out->rateMatchPatternToAddModList_present, p->rm, p->n_rm, 0);
}

void
enb_build_nr_bwp_downlink_dedicated(NrUeServCell *sc, NrUeDlBwp *bwp,
                                    NrRrc_BWP_DownlinkDedicated *out)
{
    NrUeCtx *ue = sc->ue_state;
    const NrCell *cell = sc->cell;
    const NrDlBwp *b = bwp->dl_bwp;
    NrUeScCaps caps;
    nr_ue_sc_caps(ue, sc->band, &caps);

    // 1. PDCCH-Config: the BWP's dedicated CORESETs and UE-specific search
    // spaces with the UE's offsets.
    out->pdcch_Config_present = 1;
    out->pdcch_Config.choice = 1;
    NrRrc_PDCCH_Config *pc = &out->pdcch_Config.u.setup;
    int coreset_count = 0;
    for (int i = 0; i < cell->coreset_count; i++) {
        const NrCoreset *c = &cell->coresets[i];
        coreset_count += c->bwp_id == b->bwp_id && !c->common && c->id != 0;
    }
    if (coreset_count > 0) {
        list_resize(&pc->controlResourceSetToAddModList, (size_t)coreset_count);
        int j = 0;
        for (int i = 0; i < cell->coreset_count; i++) {
            const NrCoreset *c = &cell->coresets[i];
            if (c->bwp_id != b->bwp_id || c->common || c->id == 0)
                continue;
            nr_build_coreset(&pc->controlResourceSetToAddModList.elems[j++], c, b->rb_start, cell);
        }
        TVK_ASSERT(j == coreset_count);
        pc->controlResourceSetToAddModList_present = 1;
    }
    if (b->n_uss > 0) {
        list_resize(&pc->searchSpacesToAddModList, b->n_uss);
        for (int i = 0; i < b->n_uss; i++)
            nr_build_search_space(&pc->searchSpacesToAddModList.elems[i], &b->uss[i],
                                  i < NR_UE_MAX_SS ? bwp->ss_offset[i] : 0);
        pc->searchSpacesToAddModList_present = 1;
    }

    // 2, 3, 6. PDSCH-Config with its TCI states and rate-match patterns.
    out->pdsch_Config_present = 1;
    out->pdsch_Config.choice = 1;
    nr_build_pdsch_config(&out->pdsch_Config.u.setup, ue, sc, bwp, 1);

    // 4. ZP-CSI-RS resources.
    // The cell's ZP-CSI-RS resources and sets reach the UE with the CSI-RS
    // resource-mapping filler of the CSI configuration, not shared yet.

    // 5. Radio link monitoring on the PCell's pathloss SSB.
    if (sc->serv_cell_index == 0 && caps.ssb_rlm) {
        out->radioLinkMonitoringConfig_present = 1;
        out->radioLinkMonitoringConfig.choice = 1;
        NrRrc_RadioLinkMonitoringConfig *r = &out->radioLinkMonitoringConfig.u.setup;
        r->failureDetectionResourcesToAddModList_present = 1;
        list_resize(&r->failureDetectionResourcesToAddModList, 1);
        NrRrc_RadioLinkMonitoringRS *rs = &r->failureDetectionResourcesToAddModList.elems[0];
        rs->radioLinkMonitoringRS_Id = 0;
        rs->purpose = 1; // rlf
        rs->detectionResource.choice = 0;
        rs->detectionResource.u.ssb_Index = sc->pathloss_ssb;
    }

    // 7. A RedCap UE on a BWP with its own SSB.
    if (ue->redcap_type != 0 && caps.ncd_ssb && b->ssb_idx > 0)
        nr_build_ncd_ssb(out, cell, ue, b->ssb_idx);
}

void
enb_build_nr_serving_cell_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out,
                                 NrRrc_CellGroupConfig *cgc, int reason, int full, int ul_chans)
{
    NrUeCtx *ue = sc->ue_state;
    const NrCell *cell = sc->cell;
    bool dci_changed = false;

    // 1. PDCCH and PDSCH serving-cell configurations.
    out->pdcch_ServingCellConfig_present = 1;
    out->pdcch_ServingCellConfig.choice = 1;
    enb_build_nr_pdsch_serv_cell_config(sc, out);

    // 2. The initial DL BWP.
    if (!cell->initial_dl_bwp_disabled) {
        out->initialDownlinkBWP_present = 1;
        enb_build_nr_bwp_downlink_dedicated(sc, &sc->dl_bwps[0], &out->initialDownlinkBWP);
    }

    // 3. The further DL BWPs, identified by their position in the UE's list.
    if (sc->dl_bwp_count > 1) {
        auto *l = &out->downlinkBWP_ToAddModList;
        list_resize(l, (size_t)(sc->dl_bwp_count - 1));
        for (int i = 1; i < sc->dl_bwp_count; i++) {
            NrRrc_BWP_Downlink *e = &l->elems[i - 1];
            e->bwp_Id = (uint32_t)i;
            e->bwp_Common_present = 1;
            enb_build_nr_bwp_downlink_common(cell, sc->dl_bwps[i].dl_bwp, &e->bwp_Common, 0);
            e->bwp_Dedicated_present = 1;
            enb_build_nr_bwp_downlink_dedicated(sc, &sc->dl_bwps[i], &e->bwp_Dedicated);
        }
        out->downlinkBWP_ToAddModList_present = 1;
    }

    // 4. The first active DL BWP (an SCell being added keeps its own).
    if (full) {
        if (sc->serv_cell_index == 0) {
            NrUeDlBwp *first = find_dl_bwp(sc, cell->first_active_dl_bwp);
            if (first && first != sc->cur_dl_bwp) {
                sc->cur_dl_bwp = first;
                dci_changed = true;
            }
        }
        out->firstActiveDownlinkBWP_Id_present = 1;
        out->firstActiveDownlinkBWP_Id = sc->cur_dl_bwp->index;
    }

    // 5. BWP inactivity timer and default DL BWP.
    if (cell->bwp_inactivity_timer != 255) {
        out->bwp_InactivityTimer_present = 1;
        out->bwp_InactivityTimer = cell->bwp_inactivity_timer;
    }
    const NrUeDlBwp *def = find_dl_bwp(sc, cell->default_dl_bwp);
    if (def && !is_ue_initial_bwp(sc, def->dl_bwp)) {
        out->defaultDownlinkBWP_Id_present = 1;
        out->defaultDownlinkBWP_Id = def->index;
    }

    // 6. Uplink carriers.
    if (ul_chans && sc->ul.enabled && sc->ul.ul_bwp_count > 0) {
        int changed = 0;
        out->uplinkConfig_present = 1;
        enb_build_nr_uplink_config(&sc->ul, &out->uplinkConfig, cgc, reason, full, ul_chans,
                                   &changed);
        // UL Tx switching of the PCell's normal UL (spCellConfig and this
        // UplinkConfig are present already).
        if (cgc && sc == ue->serv_cells[0])
            nr_ue_apply_cell_ul_option(ue, &out->uplinkConfig, cgc);
        if (sc->sul.enabled && sc->sul.ul_bwp_count > 0) {
            out->supplementaryUplink_present = 1;
            enb_build_nr_uplink_config(&sc->sul, &out->supplementaryUplink, cgc, reason, full,
                                       ul_chans, &changed);
        }
        dci_changed = dci_changed || changed;
    }

    // 7. CSI.
    enb_build_nr_csi_meas_config(sc, out);

    // 8. Measurement object of the serving cell.
    int mo_present = 0, mo_id = 0;
    nr_ue_serving_cell_mo(cell, ue, &mo_present, &mo_id);
    if (mo_present) {
        out->servingCellMO_present = 1;
        out->servingCellMO = (uint32_t)mo_id;
    }

    // 9. LTE CRS of a carrier shared with an LTE cell.
    if (cell->lte_crs.configured) {
        build_lte_crs(out, &cell->lte_crs);
        sc->lte_crs_rate_match = 1;
    }

    // 10. The cell's rate-match patterns.
    build_rm_patterns(&out->rateMatchPatternToAddModList,
                      &out->rateMatchPatternToAddModList_present, cell->cell_rate_match_pattern,
                      cell->cell_rate_match_count, 1);

    // 11. DCI sizes.
    if (dci_changed || reason == 2) {
        nr_ue_compute_dci_sizes(sc);
    }
}
