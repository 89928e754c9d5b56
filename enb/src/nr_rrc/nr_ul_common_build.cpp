// Cell-level uplink builders of NR RRC (see the header).
#include "enb/nr_rrc/nr_ul_common_build.h"

#include "nr_rrc/nr_asn1_list.h"

#include "enb/nr_cell/nr_start_opts.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "libcutils/assert.h"

#include <stddef.h>
#include <string.h>

namespace
{

// MsgB-ResponseWindow-r16 values, slots.
constexpr int msgb_window_values[10] = {1, 2, 4, 8, 10, 20, 40, 80, 160, 320};

// Zeroed elements of a SEQUENCE OF value, or null.
template <typename L>
auto
list_alloc(L *l, size_t n) -> decltype(l->elems)
{
    return nr_asn1_list_resize(l, n);
}

// The PRACH resources sent in a RACH-ConfigCommon: the main configuration
// of the cell, or its own frequency position and sequence.
struct PrachSource {
    const NrPrachPartial *part; // null: the main configuration
    int sul_idx;                // SUL PRACH list entry, -1 for the normal UL
};

// Whether a preamble partition of the BWP goes with the PRACH @p src.
bool
partition_applies(const NrPrachFeature &f, const PrachSource &src)
{
    if (src.sul_idx < 0)
        return !f.sul_only;
    return ((f.sul_prach_mask[src.sul_idx / 64] >> (src.sul_idx % 64)) & 1) != 0;
}

// One FeatureCombinationPreambles-r17 entry from partition @p f.
void
fill_partition(NrRrc_FeatureCombinationPreambles_r17 *v, const NrPrachFeature &f)
{
    NrRrc_FeatureCombination_r17 &c = v->featureCombination_r17;
    c.redCap_r17_present = (f.mask & NR_FEATURE_REDCAP) != 0;
    c.smallData_r17_present = (f.mask & NR_FEATURE_SDT) != 0;
    c.msg3_Repetitions_r17_present = (f.mask & NR_FEATURE_MSG3_REP) != 0;
    c.eRedCap_r18_present = (f.mask & NR_FEATURE_EREDCAP) != 0;
    v->startPreambleForThisPartition_r17 = f.preamble_start;
    v->numberOfPreamblesPerSSB_ForThisPartition_r17 = f.preambles_per_ssb;
    if (f.rsrp_present) {
        v->rsrp_ThresholdSSB_r17_present = 1;
        v->rsrp_ThresholdSSB_r17 = f.rsrp;
    }
}

// The partitions of @p bwp with (@p two_step set) or without two-step
// random access that go with @p src, into @p list; *@p present is set when
// there is one. Two-step partitions with their own msgA PUSCH resource
// carry it.
template <typename L>
void
build_partitions(L *list, uint32_t *present, const NrCell *cell, const NrUlBwp *bwp,
                 const PrachSource &src, bool two_step)
{
    const NrBwpPrachFeatures &fs = bwp->features;
    int n_pfp = 0;
    for (int i = 0; i < fs.count; i++)
        if ((fs.part[i].two_step != 0) == two_step && partition_applies(fs.part[i], src))
            n_pfp++;
    if (n_pfp == 0 || !list_alloc(list, (size_t)n_pfp))
        return;
    *present = 1;
    int j = 0;
    for (int i = 0; i < fs.count; i++) {
        const NrPrachFeature &f = fs.part[i];
        if ((f.two_step != 0) != two_step || !partition_applies(f, src) || j >= n_pfp)
            continue;
        NrRrc_FeatureCombinationPreambles_r17 *v = &list->elems[j++];
        fill_partition(v, f);
        if (two_step && f.msga_cfg_idx >= 0 && f.msga_cfg_idx != fs.msga_cfg_idx) {
            v->separateMsgA_PUSCH_Config_r17_present = 1;
            nr_build_msga_pusch_resource(&v->separateMsgA_PUSCH_Config_r17,
                                         &cell->two_step.msga[f.msga_cfg_idx], bwp->rb_start);
        }
    }
    if (j != n_pfp)
        tvk_assert_fail("j == n_pfp", __FILE__, __LINE__, __func__);
}

// The contention-based preambles per SSB in the alternative of the SSBs
// per RO (the stored field is the enumeration index or the integer).
void
set_ssb_per_ro(NrRrc_RACH_ConfigCommon_ssb_perRACH_OccasionAndCB_PreamblesPerSSB *s,
               const NrPrachCfg &p)
{
    s->choice = p.ssb_per_ro_idx;
    const uint32_t v = p.cb_preambles_field;
    switch (p.ssb_per_ro_idx) {
    case 0:
        s->u.oneEighth = v;
        break;
    case 1:
        s->u.oneFourth = v;
        break;
    case 2:
        s->u.oneHalf = v;
        break;
    case 3:
        s->u.one = v;
        break;
    case 4:
        s->u.two = v;
        break;
    case 5:
        s->u.four = v;
        break;
    case 6:
        s->u.eight = v;
        break;
    default:
        s->u.sixteen = v;
        break;
    }
}

// RACH-ConfigCommon of @p bwp from @p src.
void
build_rach(NrRrc_RACH_ConfigCommon *r, const NrCell *cell, const NrUlBwp *bwp,
           const PrachSource &src, const NrCell *sul_target)
{
    const NrPrachCfg &p = cell->prach;
    const NrPrachPartial *q = src.part;
    NrRrc_RACH_ConfigGeneric &g = r->rach_ConfigGeneric;
    if (cell->prach_config_index >= 256) {
        g.prach_ConfigurationIndex = 0;
        g.prach_ConfigurationIndex_v1610_present = 1;
        g.prach_ConfigurationIndex_v1610 = cell->prach_config_index;
    } else {
        g.prach_ConfigurationIndex = cell->prach_config_index;
    }
    g.msg1_FDM = q ? q->fdm_idx : p.fdm_idx;
    g.msg1_FrequencyStart = (uint32_t)((q ? q->first_rb : p.first_rb) - bwp->rb_start);
    g.zeroCorrelationZoneConfig = q ? q->zcz : p.zcz;
    g.preambleReceivedTargetPower = p.target_power;
    g.preambleTransMax = p.trans_max_idx;
    g.powerRampingStep = p.ramping_step_idx;
    // The response comes on the DL of the cell that uses this carrier.
    g.ra_ResponseWindow = sul_target ? sul_target->prach.rar_window_idx : p.rar_window_idx;
    if (p.total_preambles != 64) {
        r->totalNumberOfRA_Preambles_present = 1;
        r->totalNumberOfRA_Preambles = p.total_preambles;
    }
    r->ssb_perRACH_OccasionAndCB_PreamblesPerSSB_present = 1;
    set_ssb_per_ro(&r->ssb_perRACH_OccasionAndCB_PreamblesPerSSB, p);
    r->ra_ContentionResolutionTimer = p.cr_timer_idx;
    if (cell->reconf_sync_cfra) {
        // The lowest RSRP value: every SSB qualifies for contention-free access.
        r->rsrp_ThresholdSSB_present = 1;
        r->rsrp_ThresholdSSB = 0;
    }
    const NrCell *sul_user = sul_target                               ? sul_target
                             : cell->sul_config.type == NR_SUL_SOURCE ? cell
                                                                      : nullptr;
    if (sul_user && sul_user->sul.prach_index >= 0) {
        r->rsrp_ThresholdSSB_SUL_present = 1;
        r->rsrp_ThresholdSSB_SUL = sul_user->sul.prach_rsrp_threshold;
    }
    const uint32_t root = q ? q->root_seq_idx : p.root_seq_idx;
    switch (p.l_ra_idx) {
    case 0:
        r->prach_RootSequenceIndex.choice = 0;
        r->prach_RootSequenceIndex.u.l839 = root;
        break;
    case 1:
        r->prach_RootSequenceIndex.choice = 1;
        r->prach_RootSequenceIndex.u.l139 = root;
        break;
    default:
        // The release-16 lengths: the UE takes the extension, the base
        // field only has to be valid.
        r->prach_RootSequenceIndex.choice = 1;
        r->prach_RootSequenceIndex.u.l139 = 0;
        r->prach_RootSequenceIndex_r16_present = 1;
        r->prach_RootSequenceIndex_r16.choice = p.l_ra_idx == 2 ? 0 : 1;
        if (p.l_ra_idx == 2)
            r->prach_RootSequenceIndex_r16.u.l571 = root;
        else
            r->prach_RootSequenceIndex_r16.u.l1151 = root;
        break;
    }
    if (p.is_short) {
        r->msg1_SubcarrierSpacing_present = 1;
        r->msg1_SubcarrierSpacing = p.prach_mu;
    }
    r->restrictedSetConfig = q ? q->restricted_set : p.restricted_set;
    if (bwp->msg3_tf_precoding) {
        r->msg3_transformPrecoder_present = 1;
        r->msg3_transformPrecoder = 0; // enabled
    }
    build_partitions(&r->featureCombinationPreamblesList_r17,
                     &r->featureCombinationPreamblesList_r17_present, cell, bwp, src, false);
}

// msgA-ConfigCommon-r16 of @p bwp (shared ROs of the cell's PRACH).
void
build_msga(NrRrc_MsgA_ConfigCommon_r16 *m, const NrCell *cell, const NrUlBwp *bwp,
           const PrachSource &src)
{
    const NrTwoStepRach &ts = cell->two_step;
    NrRrc_RACH_ConfigCommonTwoStepRA_r16 &t = m->rach_ConfigCommonTwoStepRA_r16;
    NrRrc_RACH_ConfigGenericTwoStepRA_r16 &g = t.rach_ConfigGenericTwoStepRA_r16;
    int w = 0;
    while (w < 9 && msgb_window_values[w] < ts.msgb_window)
        w++;
    g.msgB_ResponseWindow_r16_present = 1;
    g.msgB_ResponseWindow_r16 = (uint32_t)w;
    t.msgA_CB_PreamblesPerSSB_PerSharedRO_r16_present = 1;
    t.msgA_CB_PreamblesPerSSB_PerSharedRO_r16 = ts.cb_per_ssb_per_sro;
    if (ts.ssb_mask_index != 0) {
        t.msgA_SSB_SharedRO_MaskIndex_r16_present = 1;
        t.msgA_SSB_SharedRO_MaskIndex_r16 = ts.ssb_mask_index;
    }
    t.msgA_RSRP_Threshold_r16_present = 1;
    t.msgA_RSRP_Threshold_r16 = ts.msga_rsrp_threshold;
    m->msgA_PUSCH_Config_r16_present = 1;
    nr_build_msga_pusch_resource(&m->msgA_PUSCH_Config_r16, &ts.msga[bwp->features.msga_cfg_idx],
                                 bwp->rb_start);
    build_partitions(&t.featureCombinationPreamblesList_r17,
                     &t.featureCombinationPreamblesList_r17_present, cell, bwp, src, true);
}

// Msg3 repetition fields of @p bwp (values 0..3 are DCI indexes without a
// list).
void
build_msg3_repetitions(NrRrc_BWP_UplinkCommon *out, const NrUlBwp *bwp)
{
    if (bwp->msg3_rep_num == 0)
        return;
    out->rsrp_ThresholdMsg3_r17_present = 1;
    out->rsrp_ThresholdMsg3_r17 = (uint32_t)bwp->msg3_rep_rsrp_threshold;
    if (bwp->msg3_rep_num > 3 && list_alloc(&out->numberOfMsg3_RepetitionsList_r17, 4)) {
        out->numberOfMsg3_RepetitionsList_r17_present = 1;
        out->numberOfMsg3_RepetitionsList_r17.elems[0] = bwp->msg3_rep_num;
    }
    if (bwp->msg3_rep_mcs > 3 && list_alloc(&out->mcs_Msg3_Repetitions_r17, 8)) {
        out->mcs_Msg3_Repetitions_r17_present = 1;
        out->mcs_Msg3_Repetitions_r17.elems[0] = bwp->msg3_rep_mcs;
    }
}

// PUSCH-ConfigCommon of @p bwp: the cell's PUSCH allocation list.
void
build_pusch_common(NrRrc_PUSCH_ConfigCommon *p, const NrCell *cell, const NrUlBwp *bwp)
{
    if (bwp->group_hopping) {
        p->groupHoppingEnabledTransformPrecoding_present = 1;
        p->groupHoppingEnabledTransformPrecoding = 0; // enabled
    }
    const NrHarqTiming &h = cell->harq;
    const int n = h.n_pusch_tdra < NR_PUSCH_TDRA_MAX ? h.n_pusch_tdra : NR_PUSCH_TDRA_MAX;
    if (n > 0 && list_alloc(&p->pusch_TimeDomainAllocationList, (size_t)n)) {
        p->pusch_TimeDomainAllocationList_present = 1;
        for (int i = 0; i < n; i++) {
            const NrPuschTdra &a = h.pusch_tdra[i];
            NrRrc_PUSCH_TimeDomainResourceAllocation &e =
                    p->pusch_TimeDomainAllocationList.elems[i];
            e.k2_present = 1;
            e.k2 = a.k2;
            e.mappingType = a.flags & 1;
            e.startSymbolAndLength = nr_sliv(a.start_symb, a.n_symb);
        }
    }
    p->p0_NominalWithGrant_present = 1;
    p->p0_NominalWithGrant = cell->pusch.p0_nominal_with_grant;
}

// PUCCH-ConfigCommon of @p bwp. The common resource (TS 38.213 Table
// 9.2.1-1 row) is the one the cell places for BWP #0 and for the RedCap
// initial UL BWP.
void
build_pucch_common(NrRrc_PUCCH_ConfigCommon *p, const NrCell *cell, const NrUlBwp *bwp)
{
    const NrRedcap &rc = cell->redcap;
    const bool redcap_initial = bwp->index != 0 && rc.configured && (rc.allow || rc.eredcap) &&
                                bwp->bwp_id == rc.initial_ul_bwp;
    int common = -1;
    if (bwp->index == 0)
        common = bwp->pucch.common_rsc != 255 ? bwp->pucch.common_rsc
                                              : cell->ul_bwp0_pucch_common_index;
    else if (redcap_initial)
        common = cell->ul_bwp0_pucch_common_index;
    if (common >= 0) {
        if (bwp->index != 0) {
            if (!((rc.allow || rc.eredcap) && rc.initial_ul_bwp == bwp->bwp_id))
                tvk_assert_fail("(s->redcap.allowed || s->redcap.eredcap_allowed) && "
                                "s->redcap.initial_ul_bwp_index == ul_bwp->bwp_index",
                                __FILE__, __LINE__, __func__);
            p->pucch_ResourceCommonRedCap_r17_present = 1;
            p->pucch_ResourceCommonRedCap_r17 = (uint32_t)common;
        } else {
            p->pucch_ResourceCommon_present = 1;
            p->pucch_ResourceCommon = (uint32_t)common;
        }
    }
    p->pucch_GroupHopping = bwp->pucch.group_hopping;
    if (bwp->pucch.hopping_id != -1) {
        p->hoppingId_present = 1;
        p->hoppingId = (uint32_t)bwp->pucch.hopping_id;
    }
    p->p0_nominal_present = 1;
    p->p0_nominal = cell->pucch.p0_nominal;
}

} // namespace

void
nr_build_msga_pusch_resource(NrRrc_MsgA_PUSCH_Config_r16 *out, const NrMsgaConfig *m, int bwp_start)
{
    out->msgA_PUSCH_ResourceGroupA_r16_present = 1;
    NrRrc_MsgA_PUSCH_Resource_r16 &r = out->msgA_PUSCH_ResourceGroupA_r16;
    r.msgA_MCS_r16 = m->mcs;
    r.nrofSlotsMsgA_PUSCH_r16 = 1;
    r.nrofMsgA_PO_PerSlot_r16 = 0; // one
    r.msgA_PUSCH_TimeDomainOffset_r16 = m->time_offset;
    r.startSymbolAndLengthMsgA_PO_r16_present = 1;
    r.startSymbolAndLengthMsgA_PO_r16 = nr_sliv(m->mapping_type_b ? m->start_symb : 0, m->n_symb);
    r.mappingTypeMsgA_PUSCH_r16_present = 1;
    r.mappingTypeMsgA_PUSCH_r16 = m->mapping_type_b;
    r.guardBandMsgA_PUSCH_r16 = m->guard_band;
    r.frequencyStartMsgA_PUSCH_r16 = (uint32_t)(m->first_rb - bwp_start);
    r.nrofPRBs_PerMsgA_PO_r16 = m->n_rb;
    r.nrofMsgA_PO_FDM_r16 = m->fdm_idx;
    r.nrofDMRS_Sequences_r16 = 1;
    NrRrc_MsgA_DMRS_Config_r16 &d = r.msgA_DMRS_Config_r16;
    if (m->dmrs_add_pos != 2) {
        d.msgA_DMRS_AdditionalPosition_r16_present = 1;
        d.msgA_DMRS_AdditionalPosition_r16 = m->dmrs_add_pos == 3 ? 2 : m->dmrs_add_pos;
    }
    if (m->dmrs_max_len == 2) {
        d.msgA_MaxLength_r16_present = 1;
        d.msgA_MaxLength_r16 = 0; // len2
    }
    if (m->dmrs_cdm_group <= 1) {
        d.msgA_PUSCH_DMRS_CDM_Group_r16_present = 1;
        d.msgA_PUSCH_DMRS_CDM_Group_r16 = m->dmrs_cdm_group;
    }
    if (m->dmrs_ports_idx <= 1) {
        d.msgA_PUSCH_NrofPorts_r16_present = 1;
        d.msgA_PUSCH_NrofPorts_r16 = m->dmrs_ports_idx;
    }
    if (m->dmrs_scid0 >= 0) {
        d.msgA_ScramblingID0_r16_present = 1;
        d.msgA_ScramblingID0_r16 = (uint32_t)m->dmrs_scid0;
    }
    out->msgA_TransformPrecoder_r16_present = 1;
    out->msgA_TransformPrecoder_r16 = m->tf_precoding ? 0 : 1; // enabled, disabled
    if (m->data_scrambling_idx >= 0) {
        out->msgA_DataScramblingIndex_r16_present = 1;
        out->msgA_DataScramblingIndex_r16 = (uint32_t)m->data_scrambling_idx;
    }
}

void
enb_build_nr_bwp_uplink_common(const NrCell *cell, const NrUlBwp *bwp, NrRrc_BWP_UplinkCommon *out,
                               int with_pucch, int with_prach, int with_pusch,
                               const NrCell *sul_target)
{
    out->genericParameters.locationAndBandwidth =
            nr_bwp_location_and_bandwidth(bwp->rb_start, bwp->rb_count);
    out->genericParameters.subcarrierSpacing = cell->ul_mu;

    // Random access: the SUL PRACH entry named by the cell that uses this
    // carrier, else the BWP's own resources, else the cell's PRACH.
    PrachSource src = {nullptr, -1};
    bool rach = with_prach && (bwp->index == 0 || bwp->has_prach || bwp->own_prach);
    if (rach && sul_target) {
        if (cell->sul_config.type != NR_SUL_SERVE)
            tvk_assert_fail("s->sul_config.type == NR_SUL_TARGET", __FILE__, __LINE__, __func__);
        const int sul_prach_idx = sul_target->sul.prach_index;
        if (sul_prach_idx >= cell->prach.sul_prach_count)
            tvk_assert_fail("sul_prach_idx < s->sul_config.u.target.prach_count", __FILE__,
                            __LINE__, __func__);
        rach = sul_prach_idx >= 0;
        src.part = rach ? &cell->prach.sul_prach[sul_prach_idx] : nullptr;
        src.sul_idx = sul_prach_idx;
    } else if (rach && bwp->own_prach && bwp->prach_partial.present) {
        src.part = &bwp->prach_partial;
    }
    if (rach) {
        out->rach_ConfigCommon_present = 1;
        out->rach_ConfigCommon.choice = 1; // setup
        build_rach(&out->rach_ConfigCommon.u.setup, cell, bwp, src, sul_target);
        if (cell->two_step.enabled && bwp->features.msga_cfg_idx >= 0 &&
            bwp->features.msga_cfg_idx < cell->two_step.n_msga) {
            out->msgA_ConfigCommon_r16_present = 1;
            out->msgA_ConfigCommon_r16.choice = 1;
            build_msga(&out->msgA_ConfigCommon_r16.u.setup, cell, bwp, src);
        }
    }
    build_msg3_repetitions(out, bwp);
    if (with_pusch) {
        out->pusch_ConfigCommon_present = 1;
        out->pusch_ConfigCommon.choice = 1;
        build_pusch_common(&out->pusch_ConfigCommon.u.setup, cell, bwp);
    }
    if (with_pucch) {
        out->pucch_ConfigCommon_present = 1;
        out->pucch_ConfigCommon.choice = 1;
        build_pucch_common(&out->pucch_ConfigCommon.u.setup, cell, bwp);
    }
}
