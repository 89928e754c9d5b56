// Cell-level downlink RRC builders of an NR cell (see the header).
#include "enb/nr_rrc/nr_dl_common_build.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1_utils.h"
#include "libcutils/assert.h"
#include "libltephy/lte_tbs.h"

#include <string.h>

namespace
{

constexpr int kRivPrbs = 275;       // locationAndBandwidth is coded over 275 PRBs
constexpr int kFreqDomainBits = 45; // frequencyDomainResources
constexpr int kSymbsPerSlot = 14;

// Sizes a SEQUENCE OF value to @p n zeroed elements; running out of
// memory is not recoverable here.
template <typename L>
void
list_resize(L *list, size_t n)
{
    TVK_ASSERT(nr_asn1_list_resize(list, n) != nullptr);
}

// nrofCandidates value of a candidate count: n0 .. n6, then n8.
uint32_t
n_candidates_value(int n)
{
    return n == 8 ? 7u : (uint32_t)n;
}

// reg-BundleSize / interleaverSize value of 2, 3 or 6: n2, n3, n6.
uint32_t
n236_value(int n)
{
    TVK_ASSERT(n == 2 || n == 3 || n == 6);
    return n == 2 ? 0u : n == 3 ? 1u : 2u;
}

const NrSearchSpace *
find_css(const NrDlBwp *bwp, int id)
{
    for (int i = 0; i < bwp->n_css; i++)
        if (bwp->css[i].id == id)
            return &bwp->css[i];
    return nullptr;
}

bool
is_redcap_initial(const NrCell *cell, const NrDlBwp *bwp)
{
    return cell->redcap.configured && bwp->bwp_id == cell->redcap.initial_dl_bwp;
}

// The initial BWP or the RedCap initial BWP.
bool
is_initial(const NrCell *cell, const NrDlBwp *bwp)
{
    return bwp->bwp_id == 0 || is_redcap_initial(cell, bwp);
}

// First CORESET of the cell defined for this BWP as common (CORESET#0 aside).
const NrCoreset *
common_coreset(const NrCell *cell, const NrDlBwp *bwp)
{
    for (int i = 0; i < cell->coreset_count; i++) {
        const NrCoreset *c = &cell->coresets[i];
        if (c->bwp_id == bwp->bwp_id && c->common && c->id != 0)
            return c;
    }
    return nullptr;
}

// Paging early indication: the DCI 2_7 entry of the paging search space in
// commonSearchSpaceListExt2-r17 and pei-ConfigBWP-r17.
void
build_pei(const NrCell *cell, const NrDlBwp *bwp, NrRrc_PDCCH_ConfigCommon *pc)
{
    const NrPagingCfg *pg = &cell->paging;
    if (bwp->paging_ss_id < 0)
        return;
    if (bwp->n_css > 0) {
        auto *l = &pc->commonSearchSpaceListExt2_r17;
        list_resize(l, (size_t)bwp->n_css);
        for (int i = 0; i < bwp->n_css; i++) {
            const NrSearchSpace *ss = &bwp->css[i];
            if (ss->id != bwp->paging_ss_id)
                continue;
            NrRrc_SearchSpaceExt_v1700 *e = &l->elems[i];
            e->searchSpaceType_r17_present = 1;
            auto &c = e->searchSpaceType_r17.common_r17;
            c.dci_Format2_7_r17_present = 1;
            auto &n = c.dci_Format2_7_r17.nrofCandidates_PEI_r17;
            n.aggregationLevel4_r17_present = 1;
            n.aggregationLevel4_r17 = n_candidates_value(ss->pei_n_candidates[0]);
            n.aggregationLevel8_r17_present = 1;
            n.aggregationLevel8_r17 = n_candidates_value(ss->pei_n_candidates[1]);
            n.aggregationLevel16_r17_present = 1;
            n.aggregationLevel16_r17 = n_candidates_value(ss->pei_n_candidates[2]);
        }
        pc->commonSearchSpaceListExt2_r17_present = 1;
    }

    // pei-ConfigBWP-r17 exists only in the initial BWPs that page.
    if (!is_initial(cell, bwp))
        return;
    // First PDCCH monitoring occasion of each PEI occasion of a paging
    // frame, in symbols from the frame start: the first slot of its paging
    // occasion, plus the first CORESET#0 symbol when paging uses search
    // space #0.
    auto *p = &pc->pei_ConfigBWP_r17;
    pc->pei_ConfigBWP_r17_present = 1;
    p->pei_SearchSpace_r17 = (uint32_t)bwp->paging_ss_id;
    auto *mo = &p->firstPDCCH_MonitoringOccasionOfPEI_O_r17;
    mo->choice = (uint32_t)(cell->mu + pg->log2_t - pg->log2_n);
    const int shift = pg->log2_ns - pg->pei_po_per_pei;
    const int n_pei = 1 << (shift > 0 ? shift : 0);
    int offset = 0;
    if (pg->on_ss0 && cell->nz_ssb_index_count > 0)
        offset = cell->ss0_symb[cell->ssb_index_list[0]];
    // Every choice is a list of integers of the same layout.
    auto *l = &mo->u.sCS15KHZoneT;
    list_resize(l, (size_t)n_pei);
    for (int i = 0; i < n_pei; i++)
        l->elems[i] = (uint32_t)(pg->po_first_slot[i] * kSymbsPerSlot + offset);
}

} // namespace

uint32_t
nr_bwp_location_and_bandwidth(int rb_start, int rb_count)
{
    return (uint32_t)lte_riv_encode(rb_start, rb_count, kRivPrbs);
}

uint32_t
nr_sliv(int start_symb, int n_symb)
{
    return (uint32_t)lte_riv_encode(start_symb, n_symb, kSymbsPerSlot);
}

void
nr_build_coreset(NrRrc_ControlResourceSet *out, const NrCoreset *c, int bwp_start,
                 const NrCell *cell)
{
    out->controlResourceSetId = c->id;
    // One bit per 6-RB group from the first group of the BWP.
    const int origin = (bwp_start + 5) / 6 * 6;
    uint64_t groups = 0; // bit g: group g (the first bit of the string)
    for (int r = 0; r < c->n_ranges; r++) {
        const int first = (c->ranges[r].start - origin) / 6;
        for (int g = first; g < first + c->ranges[r].len / 6; g++)
            if (g >= 0 && g < kFreqDomainBits)
                groups |= UINT64_C(1) << g;
    }
    TVK_ASSERT(asn1_set_bit_string_int_rev(&out->frequencyDomainResources, kFreqDomainBits,
                                           groups) == 0);
    out->duration = c->duration;
    if (c->interleaved) {
        out->cce_REG_MappingType.choice = 0;
        auto &il = out->cce_REG_MappingType.u.interleaved;
        il.reg_BundleSize = n236_value(c->reg_bundle_size);
        il.interleaverSize = n236_value(c->interleaver_size);
        if (c->shift_index != cell->n_id_cell) {
            il.shiftIndex_present = 1;
            il.shiftIndex = (uint32_t)c->shift_index;
        }
    } else {
        out->cce_REG_MappingType.choice = 1;
    }
    out->precoderGranularity = c->precoder_granularity;
    if (c->dmrs_scid >= 0) {
        out->pdcch_DMRS_ScramblingID_present = 1;
        out->pdcch_DMRS_ScramblingID = (uint32_t)c->dmrs_scid;
    }
    if (c->n_tci > 0) {
        auto *l = &out->tci_StatesPDCCH_ToAddList;
        list_resize(l, c->n_tci);
        for (int i = 0; i < c->n_tci; i++)
            l->elems[i] = c->tci[i];
        out->tci_StatesPDCCH_ToAddList_present = 1;
    }
}

void
nr_build_search_space(NrRrc_SearchSpace *out, const NrSearchSpace *ss, int slot_offset)
{
    out->searchSpaceId = ss->id;
    out->controlResourceSetId_present = 1;
    out->controlResourceSetId = ss->coreset_id;
    // The period choice follows the order 1, 2, 4, 5, 8 ... 2560 slots; every
    // choice but sl1 carries the offset as its only value.
    out->monitoringSlotPeriodicityAndOffset_present = 1;
    auto &po = out->monitoringSlotPeriodicityAndOffset;
    po.choice = ss->slot_period_idx;
    if (ss->slot_period_idx > 0) {
        const uint32_t off = (uint32_t)slot_offset;
        memcpy(&po.u, &off, sizeof(off));
    }
    if (ss->slot_duration > 1) {
        out->duration_present = 1;
        out->duration = (uint32_t)ss->slot_duration;
    }
    out->monitoringSymbolsWithinSlot_present = 1;
    TVK_ASSERT(asn1_set_bit_string_int_rev(&out->monitoringSymbolsWithinSlot, kSymbsPerSlot,
                                           UINT64_C(1) << ss->start_symb) == 0);
    out->nrofCandidates_present = 1;
    auto &nc = out->nrofCandidates;
    nc.aggregationLevel1 = n_candidates_value(ss->n_candidates[0]);
    nc.aggregationLevel2 = n_candidates_value(ss->n_candidates[1]);
    nc.aggregationLevel4 = n_candidates_value(ss->n_candidates[2]);
    nc.aggregationLevel8 = n_candidates_value(ss->n_candidates[3]);
    nc.aggregationLevel16 = n_candidates_value(ss->n_candidates[4]);
    out->searchSpaceType_present = 1;
    if (ss->common) {
        out->searchSpaceType.choice = 0;
        out->searchSpaceType.u.common.dci_Format0_0_AndFormat1_0_present = 1;
    } else {
        out->searchSpaceType.choice = 1;
        out->searchSpaceType.u.ue_Specific.dci_Formats = ss->dci_0_1_and_1_1 ? 1u : 0u;
    }
}

void
enb_build_nr_bwp_downlink_common(const NrCell *cell, const NrDlBwp *dl_bwp,
                                 NrRrc_BWP_DownlinkCommon *out, int sib)
{
    // 1. Generic parameters.
    out->genericParameters.locationAndBandwidth =
            nr_bwp_location_and_bandwidth(dl_bwp->rb_start, dl_bwp->rb_count);
    out->genericParameters.subcarrierSpacing = cell->mu;

    // 2. Common CORESET and common search spaces.
    out->pdcch_ConfigCommon_present = 1;
    out->pdcch_ConfigCommon.choice = 1;
    NrRrc_PDCCH_ConfigCommon *pc = &out->pdcch_ConfigCommon.u.setup;
    if (const NrCoreset *c = common_coreset(cell, dl_bwp)) {
        pc->commonControlResourceSet_present = 1;
        nr_build_coreset(&pc->commonControlResourceSet, c, dl_bwp->rb_start, cell);
    }
    if (dl_bwp->n_css > 0) {
        auto *l = &pc->commonSearchSpaceList;
        list_resize(l, dl_bwp->n_css);
        for (int i = 0; i < dl_bwp->n_css; i++)
            nr_build_search_space(&l->elems[i], &dl_bwp->css[i], 0);
        pc->commonSearchSpaceList_present = 1;
    }
    const bool has_ra_ss = dl_bwp->rar_ss_id > 0 && find_css(dl_bwp, dl_bwp->rar_ss_id);
    if (has_ra_ss) {
        pc->ra_SearchSpace_present = 1;
        pc->ra_SearchSpace = (uint32_t)dl_bwp->rar_ss_id;
    }

    // 3. System information, paging and MBS on the initial BWPs of a cell
    // with CORESET#0.
    const bool redcap_initial = cell->redcap.allow && is_redcap_initial(cell, dl_bwp);
    if (cell->coreset0_configured && (dl_bwp->bwp_id == 0 || redcap_initial)) {
        pc->searchSpaceSIB1_present = 1;
        pc->searchSpaceSIB1 = 0;
        pc->searchSpaceOtherSystemInformation_present = 1;
        pc->searchSpaceOtherSystemInformation = (uint32_t)dl_bwp->other_si_ss_id;
        if (dl_bwp->paging_ss_id >= 0) {
            pc->pagingSearchSpace_present = 1;
            pc->pagingSearchSpace = (uint32_t)dl_bwp->paging_ss_id;
        } else {
            TVK_ASSERT(dl_bwp->coreset0_not_included);
        }
        if (cell->mbs.enabled && dl_bwp->bwp_id == 0) {
            pc->searchSpaceMCCH_r17_present = 1;
            pc->searchSpaceMCCH_r17 = (uint32_t)dl_bwp->mcch_ss_id;
            if (dl_bwp->mtch_ss_id != dl_bwp->mcch_ss_id) {
                pc->searchSpaceMTCH_r17_present = 1;
                pc->searchSpaceMTCH_r17 = (uint32_t)dl_bwp->mtch_ss_id;
            }
        }
        if (!sib && dl_bwp->bwp_id == 0) {
            pc->controlResourceSetZero_present = 1;
            pc->controlResourceSetZero = cell->coreset0_idx;
            pc->searchSpaceZero_present = 1;
            pc->searchSpaceZero = (uint32_t)cell->search_space0_index;
        }
    }

    // 4. Paging early indication.
    if (cell->paging.pei_frame_offset >= 0)
        build_pei(cell, dl_bwp, pc);

    // 5. Small data over the RA search space.
    const NrRrcInactive *ri = &cell->rrc_inactive;
    if (is_initial(cell, dl_bwp) && ri->present && ri->sdt.present && has_ra_ss) {
        pc->sdt_SearchSpace_r17_present = 1;
        pc->sdt_SearchSpace_r17.choice = 1;
        pc->sdt_SearchSpace_r17.u.existingSearchSpace = (uint32_t)dl_bwp->rar_ss_id;
    }

    // 6. Common PDSCH time-domain allocations.
    if (is_initial(cell, dl_bwp) && cell->initial_dl_bwp_disabled)
        return;
    out->pdsch_ConfigCommon_present = 1;
    out->pdsch_ConfigCommon.choice = 1;
    const NrHarqTiming *h = &cell->harq;
    if (h->n_pdsch_tdra > 0) {
        NrRrc_PDSCH_ConfigCommon *pd = &out->pdsch_ConfigCommon.u.setup;
        auto *l = &pd->pdsch_TimeDomainAllocationList;
        list_resize(l, (size_t)h->n_pdsch_tdra);
        for (int i = 0; i < h->n_pdsch_tdra; i++) {
            const NrPdschTdra *a = &h->pdsch_tdra[i];
            NrRrc_PDSCH_TimeDomainResourceAllocation *e = &l->elems[i];
            e->k0_present = a->k0 != 0;
            e->k0 = a->k0;
            e->mappingType = a->mapping_type;
            e->startSymbolAndLength = nr_sliv(a->start_symb, a->n_symb);
        }
        pd->pdsch_TimeDomainAllocationList_present = 1;
    }
}

void
nr_build_tdd_ul_dl_config_common(const NrCell *cell, NrRrc_TDD_UL_DL_ConfigCommon *out)
{
    const NrCellTdd *t = &cell->tdd;
    auto fill = [](NrRrc_TDD_UL_DL_Pattern *o, const NrTddPattern *p) {
        // 3 ms and 4 ms (indexes 8, 9) go to the extension.
        o->dl_UL_TransmissionPeriodicity = p->period_idx < 7 ? p->period_idx : 7;
        if (p->period_idx > 7) {
            o->dl_UL_TransmissionPeriodicity_v1530_present = 1;
            o->dl_UL_TransmissionPeriodicity_v1530 = (uint32_t)(p->period_idx - 8);
        }
        o->nrofDownlinkSlots = p->n_dl_slots;
        o->nrofDownlinkSymbols = p->n_dl_symbs;
        o->nrofUplinkSlots = p->n_ul_slots;
        o->nrofUplinkSymbols = p->n_ul_symbs;
    };
    out->referenceSubcarrierSpacing = t->ref_mu;
    fill(&out->pattern1, &t->p1);
    if (t->has_p2) {
        out->pattern2_present = 1;
        fill(&out->pattern2, &t->p2);
    }
}
