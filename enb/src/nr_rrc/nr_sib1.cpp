// SIB1 of a standalone NR cell, built from the cell's configuration and its
// current SIB1 parameters (`NrCell::si`), and the run-time additions of SI
// messages to its scheduling information.
#include "enb/nr_rrc/nr_sib1.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/band.h"
#include "enb/engine/enb_cn.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_rrc_build.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "enb/nr_rrc/nr_ul_common_build.h"
#include "libcutils/alloc.h"
#include "network/network.h"

#include <string.h>

namespace
{

// The same type descriptor creates and frees the SIB1 message; the two have to match.
const ASN1Type *const kMsgType = asn1_type_nr_rrc_BCCH_DL_SCH_Message;

// sib-TypeAndInfo choices of SIB6, SIB7 and SIB8: no value tag.
bool
is_warning_sib(int t)
{
    // The choice index counts from SIB2 as 0, which puts SIB6 at 4 and SIB8 at 6.
    return t >= 4 && t <= 6;
}

// Does not return, which is why the builders below use new list elements and bit strings without
// checking for failure.
[[noreturn]] void
sib1_oom(void)
{
    config_error_exit("NR SIB1: out of memory");
}

// Appends an element and returns it for filling in. Builders rely on it never returning null.
template <typename L>
auto *
list_add(L &l)
{
    auto *e = nr_asn1_list_add(&l);
    if (!e)
        sib1_oom();
    return e;
}

void
bits(ASN1BitString *s, int n, uint64_t v)
{
    if (asn1_set_bit_string_int(s, n, v) < 0)
        sib1_oom();
}

void
plmn_id(NrRrc_PLMN_Identity *id, const uint8_t plmn[3])
{
    if (nr_asn1_set_plmn_identity(id, plmn) < 0)
        sib1_oom();
}

// Valid for a message whose choices select SIB1, as nr_build_sib1 sets them. It reads the union
// without checking.
NrRrc_SIB1 *
sib1_of(NrRrc_BCCH_DL_SCH_Message *m)
{
    return &m->message.u.c1.u.systemInformationBlockType1;
}

// The counterpart for SI messages, again without checking the choices: pass it a message from a
// scheduling entry, not SIB1.
NrRrc_SystemInformation_IEs *
si_ies(NrRrc_BCCH_DL_SCH_Message *m)
{
    return &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation;
}

// NS-Pmax entries of the cell's bands into @p list (one NR-MultiBandInfo
// per band); the additionalSpectrumEmission-v1760 values into @p ext.
void
fill_band_list(NrRrc_MultiFrequencyBandListNR_SIB *list, const NrCell *cell, bool ns_pmax,
               NrRrc_MultiFrequencyBandListNR_SIB_v1760 *ext, int *ext_created)
{
    // One entry per band in the cell's own order. The index also selects the band's maximum power
    // and spectrum emission values, so those arrays must stay parallel to `bands`.
    for (int i = 0; i < cell->band_count; i++) {
        NrRrc_NR_MultiBandInfo *b = list_add(*list);
        b->freqBandIndicatorNR_present = 1;
        b->freqBandIndicatorNR = cell->bands[i];
        // An FDD downlink list stops here, because the power limits of an FDD cell go into its
        // uplink band list.
        if (!ns_pmax)
            continue;
        const int ase = cell->additional_spectrum_emission[i] == NR_ASE_ABSENT
                                ? -1
                                : cell->additional_spectrum_emission[i];
        // The helper reports through `ext_created` whether it made the extension list. Callers
        // start it at 0 and set the v1760 presence flag from it afterwards.
        if (nr_sib1_add_ns_pmax(cell->p_max[i], ase, b, ext, ext_created, i, cell->band_count) < 0)
            sib1_oom();
    }
}

void
fill_carrier(NrRrc_SCS_SpecificCarrier *c, int mu, int n_rb)
{
    // The carrier starts exactly at point A. This agrees with ul_point_a, which returns the lower
    // edge of the carrier; a different offset here would need a matching change there.
    c->offsetToCarrier = 0;
    c->subcarrierSpacing = (uint32_t)mu;
    c->carrierBandwidth = (uint32_t)n_rb;
}

// NR-ARFCN of point A of an UL carrier: its centre minus half its width.
uint32_t
ul_point_a(const NrCell *c)
{
    // Half the carrier width in Hz: 106 PRBs at 30 kHz give 106 * 12 * 30000 / 2 = 19080000, so
    // point A lies 19.08 MHz below the centre.
    const int64_t half = (int64_t)c->n_rb_ul * 12 * (15000 << c->ul_mu) / 2;
    return (uint32_t)nr_freq_to_arfcn(c->ul_freq - half);
}

void
fill_uplink(NrRrc_ServingCellConfigCommonSIB *sc, const NrCell *cell)
{
    NrRrc_UplinkConfigCommonSIB *u = &sc->uplinkConfigCommon;
    NrRrc_FrequencyInfoUL_SIB *f = &u->frequencyInfoUL;
    sc->uplinkConfigCommon_present = 1;
    // An FDD uplink has its own frequency and band list. In TDD both are those of the downlink, so
    // the fields are left out and the power limits go with the downlink list.
    if (!cell->is_tdd) {
        int ext_created = 0;
        f->frequencyBandList_present = 1;
        fill_band_list(&f->frequencyBandList, cell, true,
                       &sc->uplinkConfigCommon_v1760.frequencyInfoUL_v1760.frequencyBandList_v1760,
                       &ext_created);
        sc->uplinkConfigCommon_v1760_present = ext_created ? 1 : 0;
        f->absoluteFrequencyPointA_present = 1;
        f->absoluteFrequencyPointA = ul_point_a(cell);
    }
    fill_carrier(list_add(f->scs_SpecificCarrierList), cell->ul_mu, cell->n_rb_ul);
    // The carrier-level limit is that of the first band; limits of the other bands are carried in
    // the band list.
    if (cell->p_max[0] != CELL_P_MAX_ABSENT) {
        f->p_Max_present = 1;
        f->p_Max = cell->p_max[0];
    }
    if (cell->params && cell->params->ul_frequency_shift_7p5_khz) {
        f->frequencyShift7p5khz_present = 1;
        f->frequencyShift7p5khz = 0; // true
    }
    enb_build_nr_bwp_uplink_common(cell, &cell->ul_bwp[0], &u->initialUplinkBWP, 1, 1, 1, nullptr);
    u->timeAlignmentTimerCommon = 7; // infinity
}

// supplementaryUplink of a cell using @p sul as its SUL carrier.
void
fill_sul(NrRrc_UplinkConfigCommonSIB *u, const NrCell *cell, const NrCell *sul)
{
    NrRrc_FrequencyInfoUL_SIB *f = &u->frequencyInfoUL;
    f->frequencyBandList_present = 1;
    NrRrc_NR_MultiBandInfo *b = list_add(f->frequencyBandList);
    b->freqBandIndicatorNR_present = 1;
    // The SUL band may be configured on its own; 0 means that the first band of the SUL cell is
    // used.
    b->freqBandIndicatorNR = sul->sul_config.band ? sul->sul_config.band : sul->bands[0];
    const int ase = sul->sul_config.additional_spectrum_emission == NR_ASE_ABSENT
                            ? -1
                            : sul->sul_config.additional_spectrum_emission;
    // No power limit is passed, since it goes into `p_Max` below. No extension list is passed
    // either, so the emission value is held to the 0 to 7 range of the basic field.
    if (nr_sib1_add_ns_pmax(NR_NO_PMAX, ase > 7 ? 7 : ase, b, nullptr, nullptr, 0, 1) < 0)
        sib1_oom();
    f->absoluteFrequencyPointA_present = 1;
    // Point A, width, power limit and frequency shift all come from the SUL cell, not from the
    // cell whose SIB1 this is.
    f->absoluteFrequencyPointA = ul_point_a(sul);
    fill_carrier(list_add(f->scs_SpecificCarrierList), sul->ul_mu, sul->n_rb_ul);
    if (sul->sul_config.p_max != CELL_P_MAX_ABSENT) {
        f->p_Max_present = 1;
        f->p_Max = sul->sul_config.p_max;
    }
    if (sul->params && sul->params->ul_frequency_shift_7p5_khz) {
        f->frequencyShift7p5khz_present = 1;
        f->frequencyShift7p5khz = 0;
    }
    // The RACH of the SUL PRACH entry the cell names, if any.
    enb_build_nr_bwp_uplink_common(sul, &sul->ul_bwp[0], &u->initialUplinkBWP, 1, 1, 1, cell);
    u->timeAlignmentTimerCommon = 7;
}

// Turns paging parameters held as base-2 logarithms into enumerated indexes. With T = 128 frames
// (`log2_t` 7), N = 64 (`log2_n` 6) and 4 occasions per frame (`log2_ns` 2), the cycle index is 2,
// the N choice is 1 (halfT) and `ns` is 0.
void
fill_pcch(NrRrc_PCCH_Config *pc, const NrCell *cell)
{
    const NrPagingCfg *p = &cell->paging;
    pc->defaultPagingCycle = (uint32_t)(p->log2_t - 5);
    pc->nAndPagingFrameOffset.choice = (uint32_t)(p->log2_t - p->log2_n);
    // Choice 0, one paging frame in every frame, has no offset. The other alternatives are all
    // written through the `halfT` member of the union.
    if (pc->nAndPagingFrameOffset.choice != 0)
        pc->nAndPagingFrameOffset.u.halfT = p->pf_offset;
    pc->ns = (uint32_t)(2 - p->log2_ns);
    if (p->first_mo_given) {
        pc->firstPDCCH_MonitoringOccasionOfPO_present = 1;
        auto *fm = &pc->firstPDCCH_MonitoringOccasionOfPO;
        // The alternatives are ordered so that doubling the subcarrier spacing or halving N moves
        // one step on. With `mu` 1, `log2_t` 7 and `log2_n` 6 the choice is 1 + 7 - 6 = 2.
        fm->choice = (uint32_t)(cell->mu + p->log2_t - p->log2_n);
        // Every alternative is a list of integers of the same layout.
        auto &l = fm->u.sCS15KHZoneT;
        // One entry per paging occasion, 1 << `log2_ns` of them, bounded by the size of the
        // configured array.
        for (int i = 0; i < (1 << p->log2_ns) && i < NR_PAGING_MAX_PO; i++)
            *list_add(l) = (uint32_t)p->first_mo[i];
    }
}

// ssb-PositionsInBurst from the transmitted SSB positions.
void
fill_ssb_positions(NrRrc_ServingCellConfigCommonSIB_ssb_PositionsInBurst *s, const NrCell *cell)
{
    // SSB 0 is the lowest bit of the cell's bitmap but the leftmost bit of the field. SSBs 0 and 2
    // are 0x05 in the bitmap and 0xA0 in the field.
    const int l = cell->ssb_l;
    if (l <= 8) {
        uint32_t g = 0;
        for (int i = 0; i < l; i++)
            if ((cell->ssb_bitmap >> i) & 1)
                g |= 0x80u >> i;
        bits(&s->inOneGroup, 8, g);
        return;
    }
    // With 64 positions the field is split into a pattern within a group of 8 and a mask of the
    // groups in use. SSBs 0 and 8 give pattern 0x80 and groups 0xC0. The UE applies the one
    // pattern to every group present, so the bitmap must repeat the same pattern in each group it
    // uses.
    uint32_t g = 0, groups = 0;
    for (int i = 0; i < 64; i++)
        if ((cell->ssb_bitmap >> i) & 1) {
            g |= 0x80u >> (i & 7);
            groups |= 0x80u >> (i >> 3);
        }
    bits(&s->inOneGroup, 8, g);
    s->groupPresence_present = 1;
    bits(&s->groupPresence, 8, groups);
}

// Index of rf8 .. rf512 of an SSB period in 5 ms units.
uint32_t
ssb_period_index(int period_5ms)
{
    // Smallest index whose period is not shorter than the given one: 1 gives 0 (5 ms), 4 gives 2
    // (20 ms), and 32 or more gives 5 (160 ms).
    uint32_t i = 0;
    while (i < 5 && (1 << i) < period_5ms)
        i++;
    return i;
}

// Fills the common cell configuration, downlink first. The offset to point A converts carrier PRBs
// to the fixed unit of the field: `ssb_prb_start` 10 gives 20 at `mu` 1 in FR1, and 10 * 8 / 4 =
// 20 at `mu` 3 in FR2.
void
fill_serving_cell(NrRrc_ServingCellConfigCommonSIB *sc, const NrCell *cell)
{
    NrRrc_DownlinkConfigCommonSIB *dl = &sc->downlinkConfigCommon;
    NrRrc_FrequencyInfoDL_SIB *f = &dl->frequencyInfoDL;
    int ext_created = 0;
    // Power limits belong in this list for TDD alone; fill_uplink writes them for FDD.
    fill_band_list(&f->frequencyBandList, cell, cell->is_tdd != 0,
                   &sc->downlinkConfigCommon_v1760.frequencyInfoDL_v1760.frequencyBandList_v1760,
                   &ext_created);
    sc->downlinkConfigCommon_v1760_present = ext_created ? 1 : 0;
    // 15 kHz PRBs in FR1, 60 kHz PRBs in FR2.
    f->offsetToPointA = cell->fr2 ? (uint32_t)((cell->ssb_prb_start << cell->mu) / 4)
                                  : (uint32_t)(cell->ssb_prb_start << cell->mu);
    fill_carrier(list_add(f->scs_SpecificCarrierList), cell->mu, cell->n_rb_dl);
    enb_build_nr_bwp_downlink_common(cell, &cell->dl_bwp[0], &dl->initialDownlinkBWP, 1);
    dl->bcch_Config.modificationPeriodCoeff = cell->si.mod_period_coeff;
    fill_pcch(&dl->pcch_Config, cell);
    const NrPagingCfg *p = &cell->paging;
    // A negative frame offset means that paging early indication is not configured.
    if (p->pei_frame_offset >= 0) {
        dl->pei_Config_r17_present = 1;
        NrRrc_PEI_Config_r17 *pei = &dl->pei_Config_r17;
        pei->po_NumPerPEI_r17 = p->pei_po_per_pei;
        pei->payloadSizeDCI_2_7_r17 = p->pei_bits;
        pei->pei_FrameOffset_r17 = (uint32_t)p->pei_frame_offset;
        // `pei_subgroups` is a logarithm, so 2 means 4 subgroups. Giving the same number for both
        // fields makes all subgroups UE-ID based, with none left for assignment by the core
        // network.
        pei->subgroupConfig_r17.subgroupsNumPerPO_r17 = 1u << p->pei_subgroups;
        pei->subgroupConfig_r17.subgroupsNumForUEID_r17_present = 1;
        pei->subgroupConfig_r17.subgroupsNumForUEID_r17 = 1u << p->pei_subgroups;
    }
    const NrRedcap *rc = &cell->redcap;
    // BWP id 0 means that RedCap UEs use the ordinary initial BWP, so there is nothing to add. An
    // id that matches no BWP also leaves the field out.
    if (rc->configured && rc->initial_dl_bwp != 0) {
        if (const NrDlBwp *b = nr_cell_dl_bwp_by_id(cell, rc->initial_dl_bwp)) {
            dl->initialDownlinkBWP_RedCap_r17_present = 1;
            enb_build_nr_bwp_downlink_common(cell, b, &dl->initialDownlinkBWP_RedCap_r17, 1);
        }
    }
    if (nr_cell_has_uplink(cell)) {
        fill_uplink(sc, cell);
        // Nested in the uplink branch, so a downlink-only cell announces no RedCap uplink BWP.
        if (rc->configured && rc->initial_ul_bwp != 0) {
            if (const NrUlBwp *b = nr_cell_ul_bwp_by_id(cell, rc->initial_ul_bwp)) {
                sc->uplinkConfigCommon_v1700_present = 1;
                sc->uplinkConfigCommon_v1700.initialUplinkBWP_RedCap_r17_present = 1;
                enb_build_nr_bwp_uplink_common(
                        cell, b, &sc->uplinkConfigCommon_v1700.initialUplinkBWP_RedCap_r17, 1, 1, 1,
                        nullptr);
            }
        }
    }
    if (cell->sul_config.type == NR_SUL_SOURCE && cell->links.sul_cell) {
        sc->supplementaryUplink_present = 1;
        fill_sul(&sc->supplementaryUplink, cell, cell->links.sul_cell);
    }
    // Index 1 is n25600, which the UE already assumes in FR1 when the field is missing, so it is
    // not sent. A negative index means not configured.
    if (!cell->fr2 && cell->tdd.n_ta_offset_idx >= 0 && cell->tdd.n_ta_offset_idx != 1) {
        sc->n_TimingAdvanceOffset_present = 1;
        sc->n_TimingAdvanceOffset = (uint32_t)cell->tdd.n_ta_offset_idx;
    }
    fill_ssb_positions(&sc->ssb_PositionsInBurst, cell);
    sc->ssb_PeriodicityServingCell = ssb_period_index(cell->ssb_period);
    if (cell->is_tdd) {
        sc->tdd_UL_DL_ConfigurationCommon_present = 1;
        nr_build_tdd_ul_dl_config_common(cell, &sc->tdd_UL_DL_ConfigurationCommon);
    }
    sc->ss_PBCH_BlockPower = cell->ss_pbch_block_power;
    if (cell->high_speed_meas_flag) {
        sc->highSpeedConfig_r16_present = 1;
        sc->highSpeedConfig_r16.highSpeedMeasFlag_r16_present = 1;
        sc->highSpeedConfig_r16.highSpeedMeasFlag_r16 = 0; // true
    }
}

void
fill_cat_list(NrRrc_UAC_BarringPerCatList *l, const NrUacCatEntry *e, int n)
{
    for (int i = 0; i < n; i++) {
        NrRrc_UAC_BarringPerCat *c = list_add(*l);
        c->accessCategory = e[i].access_category;
        c->uac_barringInfoSetIndex = e[i].info_set_index;
    }
}

void
fill_uac(NrRrc_SIB1 *s, NrRrc_SIB1_v1700_IEs *v17, const NrUacBarring *u)
{
    NrRrc_SIB1_uac_BarringInfo *b = &s->uac_BarringInfo;
    s->uac_BarringInfo_present = 1;
    // The common and per-PLMN lists are optional and independent of each other, while the list of
    // information sets that both refer to is always written.
    if (u->common_count > 0) {
        b->uac_BarringForCommon_present = 1;
        fill_cat_list(&b->uac_BarringForCommon, u->common, u->common_count);
    }
    if (u->plmn_count > 0) {
        b->uac_BarringPerPLMN_List_present = 1;
        for (int i = 0; i < u->plmn_count; i++) {
            const NrUacPlmn *p = &u->plmn[i];
            NrRrc_UAC_BarringPerPLMN *e = list_add(b->uac_BarringPerPLMN_List);
            e->plmn_IdentityIndex = p->plmn_index;
            // Kind 1 lists the barred categories explicitly and kind 2 has one entry per category.
            // With any other kind the PLMN entry carries just its index.
            if (p->kind == 1) {
                e->uac_ACBarringListType_present = 1;
                e->uac_ACBarringListType.choice = 1;
                fill_cat_list(&e->uac_ACBarringListType.u.uac_ExplicitACBarringList,
                              p->explicit_list, p->count);
            } else if (p->kind == 2) {
                e->uac_ACBarringListType_present = 1;
                e->uac_ACBarringListType.choice = 0;
                // Entries of the implicit list carry no category number; their position stands for
                // it. The whole list has to be written, or later entries would apply to the wrong
                // categories.
                for (int k = 0; k < NR_UAC_MAX_CATS; k++)
                    *list_add(e->uac_ACBarringListType.u.uac_ImplicitACBarringList) =
                            p->implicit_list[k];
            }
        }
    }
    bool ai3 = false;
    for (int i = 0; i < u->set_count; i++) {
        NrRrc_UAC_BarringInfoSet *e = list_add(b->uac_BarringInfoSetList);
        e->uac_BarringFactor = u->sets[i].barring_factor;
        e->uac_BarringTime = u->sets[i].barring_time;
        bits(&e->uac_BarringForAccessIdentity, 7, u->sets[i].barring_for_access_id);
        // One set with a factor for access identity 3 is enough to require the release-17 list.
        ai3 = ai3 || u->sets[i].ai3_barring_factor >= 0;
    }
    if (!ai3)
        return;
    v17->uac_BarringInfo_v1700_present = 1;
    // This list is matched to the first one by position, so sets without a factor still get an
    // empty entry. With 3 sets where the second has a factor, the list has 3 entries and the first
    // and third hold nothing.
    for (int i = 0; i < u->set_count; i++) {
        NrRrc_UAC_BarringInfoSet_v1700 *e =
                list_add(v17->uac_BarringInfo_v1700.uac_BarringInfoSetList_v1700);
        if (u->sets[i].ai3_barring_factor >= 0) {
            e->uac_BarringFactorForAI3_r17_present = 1;
            e->uac_BarringFactorForAI3_r17 = (uint32_t)u->sets[i].ai3_barring_factor;
        }
    }
}

void
add_sched_info(NrRrc_SI_SchedulingInfo *si, const NrBcchMsg *bc)
{
    NrRrc_SchedulingInfo *e = list_add(si->schedulingInfoList);
    e->si_BroadcastStatus = 0; // broadcasting
    e->si_Periodicity = bc->si_periodicity;
    // An SI message that has no content yet is still scheduled, with an empty mapping, so its
    // place in the list is kept.
    if (!bc->msg)
        return;
    const auto &l = si_ies(bc->msg)->sib_TypeAndInfo;
    // The mapping is read from the message itself, so SIB1 announces exactly the SIBs that the
    // message carries, in the same order.
    for (uint64_t k = 0; k < l.count; k++) {
        const int t = (int)l.elems[k].choice;
        NrRrc_SIB_TypeInfo *ti = list_add(e->sib_MappingInfo);
        ti->type = (uint32_t)t;
        if (!is_warning_sib(t)) {
            ti->valueTag_present = 1;
            // The tag is kept per SI message: a change to one SIB changes the tag of all SIBs sent
            // with it.
            ti->valueTag = bc->value_tag;
        }
        if (bc->area_scope) {
            ti->areaScope_present = 1;
            ti->areaScope = 0; // true
        }
    }
}

void
add_sched_info2(NrRrc_SI_SchedulingInfo_v1700 *si, const NrBcchMsg *bc, uint32_t position)
{
    NrRrc_SchedulingInfo2_r17 *e = list_add(si->schedulingInfoList2_r17);
    e->si_BroadcastStatus_r17 = 0;
    // The window position is explicit in this list, whereas in the legacy list it follows from the
    // order of the entries. The caller must pass positions that continue after the legacy
    // messages.
    e->si_WindowPosition_r17 = position;
    e->si_Periodicity_r17 = bc->si_periodicity;
    if (!bc->msg)
        return;
    const auto &l = si_ies(bc->msg)->sib_TypeAndInfo;
    for (uint64_t k = 0; k < l.count; k++) {
        const int t = (int)l.elems[k].choice;
        // The release-17 mapping numbers its types from SIB15, so SIB15 becomes 0 and SIB19
        // becomes 4. Older types have no value here and are skipped.
        if (t < NR_SIB_TYPE_SIB15)
            continue;
        NrRrc_SIB_TypeInfo_v1700 *ti = list_add(e->sib_MappingInfo_r17);
        ti->sibType_r17.choice = 0;
        ti->sibType_r17.u.type1_r17 = (uint32_t)(t - NR_SIB_TYPE_SIB15);
        ti->valueTag_r17_present = 1;
        ti->valueTag_r17 = bc->value_tag;
        if (bc->area_scope) {
            ti->areaScope_r17_present = 1;
            ti->areaScope_r17 = 0;
        }
    }
}

// Release-16 to release-18 fields and the extension chain.
void
fill_extensions(NrRrc_SIB1 *s, const NrCell *cell, bool barred)
{
    // The extension levels are nested structures, reachable whether or not they are marked
    // present. This function sets the fields; mark_extension_chain sets the level flags
    // afterwards, without which nothing written here would be encoded.
    NrRrc_SIB1_v1610_IEs *v16 = &s->nonCriticalExtension;
    NrRrc_SIB1_v1630_IEs *v1630 = &v16->nonCriticalExtension;
    NrRrc_SIB1_v1700_IEs *v17 = &v1630->nonCriticalExtension;
    NrRrc_SIB1_v1740_IEs *v1740 = &v17->nonCriticalExtension;
    NrRrc_SIB1_v1800_IEs *v18 = &v1740->nonCriticalExtension;
    // May be null, as each use below allows for.
    const NrCellParams *p = cell->params;
    const CellCommon *cm = &cell->cell_common;
    if (p && p->idle_mode_measurement_eutra) {
        v16->idleModeMeasurementsEUTRA_r16_present = 1;
        v16->idleModeMeasurementsEUTRA_r16 = 0; // true
    }
    if (p && p->idle_mode_measurement_nr) {
        v16->idleModeMeasurementsNR_r16_present = 1;
        v16->idleModeMeasurementsNR_r16 = 0;
    }
    if (p && p->hsdn) {
        v17->hsdn_Cell_r17_present = 1;
        v17->hsdn_Cell_r17 = 0;
    }
    const NrSdt *sdt = &cell->rrc_inactive.sdt;
    if (cell->rrc_inactive.present && sdt->present) {
        NrRrc_SDT_ConfigCommonSIB_r17 *c = &v17->sdt_ConfigCommon_r17;
        v17->sdt_ConfigCommon_r17_present = 1;
        if (sdt->rsrp_threshold != NR_RSRP_ABSENT) {
            c->sdt_RSRP_Threshold_r17_present = 1;
            c->sdt_RSRP_Threshold_r17 = sdt->rsrp_threshold;
        }
        if (sdt->lc_sr_delay_idx > 0) {
            // Index 0 means no delay timer, so configured values are one above the enumerated
            // ones: 1 is sent as 0.
            c->sdt_LogicalChannelSR_DelayTimer_r17_present = 1;
            c->sdt_LogicalChannelSR_DelayTimer_r17 = sdt->lc_sr_delay_idx - 1u;
        }
        c->sdt_DataVolumeThreshold_r17 = sdt->ul_data_volume_idx;
        c->t319a_r17 = sdt->t319a_idx;
    }
    const NrRedcap *rc = &cell->redcap;
    if (rc->configured) {
        NrRrc_RedCap_ConfigCommonSIB_r17 *r = &v17->redCap_ConfigCommon_r17;
        v17->redCap_ConfigCommon_r17_present = 1;
        if (rc->half_duplex) {
            r->halfDuplexRedCapAllowed_r17_present = 1;
            r->halfDuplexRedCapAllowed_r17 = 0;
        }
        // A RedCap UE may camp when the cell itself is not barred, RedCap is allowed and its
        // number of receive branches is allowed. For an allowed cell with `allow_1rx` 0 and
        // `allow_2rx` 1, the fields are 0 for one branch and 1 for two.
        r->cellBarredRedCap_r17_present = 1;
        // barred (0) or notBarred (1)
        r->cellBarredRedCap_r17.cellBarredRedCap1Rx_r17 =
                barred || !rc->allow || !rc->allow_1rx ? 0 : 1;
        r->cellBarredRedCap_r17.cellBarredRedCap2Rx_r17 =
                barred || !rc->allow || !rc->allow_2rx ? 0 : 1;
        v17->intraFreqReselectionRedCap_r17_present = 1;
        // The field counts the other way round from the configuration flag: 0 is allowed and 1 is
        // notAllowed.
        v17->intraFreqReselectionRedCap_r17 = cell->intra_freq_reselection ? 0 : 1;
        // eRedCap is looked at inside the RedCap branch, so it takes effect on a cell with RedCap
        // configured.
        if (rc->eredcap) {
            v18->eRedCap_ConfigCommon_r18_present = 1;
            auto *e = &v18->eRedCap_ConfigCommon_r18.cellBarred_eRedCap_r18;
            e->cellBarred_eRedCap1Rx_r18 = barred || !rc->eredcap_allow_1rx ? 0 : 1;
            e->cellBarred_eRedCap2Rx_r18 = barred || !rc->eredcap_allow_2rx ? 0 : 1;
            v18->intraFreqReselection_eRedCap_r18_present = 1;
            v18->intraFreqReselection_eRedCap_r18 = cell->intra_freq_reselection ? 0 : 1;
        }
    }
    // RedCap, SDT, Msg3 repetition, eRedCap.
    const int8_t *fp = cell->feature_prio;
    // Negative means no priority for the feature. The fourth entry is not tested here because its
    // field is in the release-18 extension, handled below.
    if (fp[0] >= 0 || fp[1] >= 0 || fp[2] >= 0) {
        auto *f = &v17->featurePriorities_r17;
        v17->featurePriorities_r17_present = 1;
        if (fp[0] >= 0) {
            f->redCapPriority_r17_present = 1;
            f->redCapPriority_r17 = (uint32_t)fp[0];
        }
        if (fp[2] >= 0) {
            f->msg3_Repetitions_Priority_r17_present = 1;
            f->msg3_Repetitions_Priority_r17 = (uint32_t)fp[2];
        }
        if (fp[1] >= 0) {
            f->sdt_Priority_r17_present = 1;
            f->sdt_Priority_r17 = (uint32_t)fp[1];
        }
    }
    if (fp[3] >= 0) {
        v18->featurePriorities_v1800_present = 1;
        v18->featurePriorities_v1800.eRedCapPriority_r18_present = 1;
        v18->featurePriorities_v1800.eRedCapPriority_r18 = (uint32_t)fp[3];
    }
    // The NTN barring field repeats the cell's barring state: 0 is barred and 1 is notBarred.
    if (cm->ntn_band || cm->ntn) {
        v17->cellBarredNTN_r17_present = 1;
        v17->cellBarredNTN_r17 = barred ? 0 : 1;
    }
    // A UE in extended DRX finds its paging hyperframe from the hyper SFN, so that field goes
    // together with the two permissions.
    if (cell->paging.edrx) {
        v17->hyperSFN_r17_present = 1;
        bits(&v17->hyperSFN_r17, 10, 0);
        v17->eDRX_AllowedIdle_r17_present = 1;
        v17->eDRX_AllowedIdle_r17 = 0;
        v17->eDRX_AllowedInactive_r17_present = 1;
        v17->eDRX_AllowedInactive_r17 = 0;
    }
}

// Marks every extension level up to the highest one holding a field.
void
mark_extension_chain(NrRrc_SIB1 *s)
{
    // Works from the innermost level outwards, each level being present if it holds a field or if
    // the next one is present. A release-18 field alone therefore marks all five levels, even
    // empty ones. A new optional field must be added to the test of its level, or it is lost
    // whenever nothing else marks that level.
    NrRrc_SIB1_v1610_IEs *v16 = &s->nonCriticalExtension;
    NrRrc_SIB1_v1630_IEs *v1630 = &v16->nonCriticalExtension;
    NrRrc_SIB1_v1700_IEs *v17 = &v1630->nonCriticalExtension;
    NrRrc_SIB1_v1740_IEs *v1740 = &v17->nonCriticalExtension;
    NrRrc_SIB1_v1800_IEs *v18 = &v1740->nonCriticalExtension;
    const bool l18 =
            v18->featurePriorities_v1800_present || v18->eRedCap_ConfigCommon_r18_present ||
            v18->intraFreqReselection_eRedCap_r18_present || v18->si_SchedulingInfo_v1800_present;
    const bool l1740 = l18 || v1740->si_SchedulingInfo_v1740_present;
    const bool l17 = l1740 || v17->hsdn_Cell_r17_present || v17->uac_BarringInfo_v1700_present ||
                     v17->sdt_ConfigCommon_r17_present || v17->redCap_ConfigCommon_r17_present ||
                     v17->featurePriorities_r17_present || v17->si_SchedulingInfo_v1700_present ||
                     v17->hyperSFN_r17_present || v17->eDRX_AllowedIdle_r17_present ||
                     v17->eDRX_AllowedInactive_r17_present ||
                     v17->intraFreqReselectionRedCap_r17_present || v17->cellBarredNTN_r17_present;
    const bool l1630 = l17 || v1630->uac_BarringInfo_v1630_present;
    const bool l16 = l1630 || v16->idleModeMeasurementsEUTRA_r16_present ||
                     v16->idleModeMeasurementsNR_r16_present ||
                     v16->posSI_SchedulingInfo_r16_present;
    // The flags are assigned rather than just raised, so the function can run again after a field
    // is added at run time.
    s->nonCriticalExtension_present = l16;
    v16->nonCriticalExtension_present = l1630;
    v1630->nonCriticalExtension_present = l17;
    v17->nonCriticalExtension_present = l1740;
    v1740->nonCriticalExtension_present = l18;
}

// si-WindowPosition of every release-17 message: after the legacy ones.
void
renumber_r17(NrRrc_SIB1 *s, int n_legacy)
{
    // With 2 legacy messages the release-17 entries get positions 3, 4 and so on. Two messages
    // with the same position would share an SI window.
    auto &l = s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                      .si_SchedulingInfo_v1700.schedulingInfoList2_r17;
    for (uint64_t i = 0; i < l.count; i++)
        l.elems[i].si_WindowPosition_r17 = (uint32_t)(n_legacy + i + 1);
}

NrBcchMsg *
append_msg(NrBcchMsg **list, int32_t *count)
{
    // Growing may move the array, so pointers to earlier entries of the same list are invalid
    // after this call.
    auto *l =
            static_cast<NrBcchMsg *>(tvk_realloc(*list, sizeof(NrBcchMsg) * (size_t)(*count + 1)));
    if (!l)
        sib1_oom();
    *list = l;
    NrBcchMsg *bc = &l[(*count)++];
    // The added memory is not initialised, and a null `msg` is what marks an entry without
    // content.
    memset(bc, 0, sizeof(*bc));
    return bc;
}

} // namespace

int
nr_sib1_cell_barred(const NrCell *cell)
{
    const CellCommon *cm = &cell->cell_common;
    // Value 2 makes barring follow the core network: the cell is barred while no AMF serves it.
    // Any other non-zero value bars it permanently.
    if (cm->cell_barred == 2)
        return enb_cn_cell_is_served(cm, CN_TYPE_AMF) ? 0 : 1;
    return cm->cell_barred ? 1 : 0;
}

void
nr_sib1_cn_barring_update(NrCell *cell)
{
    const NrSiConfig *si = &cell->si;
    // There is nothing to do unless barring is automatic and the SIB1 on air shows it
    // (`sib1_barred` not negative). A modification that is already pending will pick up the new
    // state when it rebuilds SIB1, so no second one is requested.
    if (!cell->sa || !cell->sib_enable || cell->cell_common.cell_barred != 2 || !si->sib1_msg ||
        si->sib1_barred < 0 || cell->si_mod_pending)
        return;
    // The next boundary rebuilds SIB1 with the barring the AMFs now give.
    if (nr_sib1_cell_barred(cell) != si->sib1_barred)
        nr_trigger_si_modification(cell);
}

void
nr_build_cell_access_info(NrRrc_CellAccessRelatedInfo *info, int ntn, uint64_t cell_identity,
                          const PlmnInfo *plmn_list, int plmn_count)
{
    for (int i = 0; i < plmn_count; i++) {
        const PlmnInfo *g = &plmn_list[i];
        const uint32_t reserved = g->reserved ? 0 : 1; // reserved, notReserved
        // Public groups go to the ordinary PLMN list and non-public ones to the release-16 list.
        // An entry stands for a whole group, whose identities share tracking area, RAN area, cell
        // identity and reserved flag.
        if (!g->npn) {
            NrRrc_PLMN_IdentityInfo *pi = list_add(info->plmn_IdentityInfoList);
            for (int k = 0; k < g->id_count; k++)
                plmn_id(list_add(pi->plmn_IdentityList), g->ids[k].plmn);
            // NTN cells use the release-17 list of tracking areas, here with a single entry, in
            // place of the single code.
            if (ntn) {
                pi->trackingAreaList_r17_present = 1;
                bits(list_add(pi->trackingAreaList_r17), 24, (uint32_t)g->tac);
            } else {
                pi->trackingAreaCode_present = 1;
                bits(&pi->trackingAreaCode, 24, (uint32_t)g->tac);
            }
            if (g->ranac >= 0) {
                pi->ranac_present = 1;
                pi->ranac = (uint32_t)g->ranac;
            }
            bits(&pi->cellIdentity, 36, cell_identity);
            pi->cellReservedForOperatorUse = reserved;
            continue;
        }
        info->npn_IdentityInfoList_r16_present = 1;
        NrRrc_NPN_IdentityInfo_r16 *ni = list_add(info->npn_IdentityInfoList_r16);
        for (int k = 0; k < g->id_count; k++) {
            const PlmnIdentity *id = &g->ids[k];
            NrRrc_NPN_Identity_r16 *n = list_add(ni->npn_IdentityList_r16);
            // A network identifier makes the entry a standalone non-public network. Without one it
            // is a public-network integrated one, described by its CAG identities.
            if (id->nid_count > 0) {
                n->choice = 1; // snpn
                plmn_id(&n->u.snpn_r16.plmn_Identity_r16, id->plmn);
                for (int j = 0; j < id->nid_count && j < PLMN_INFO_MAX_NPN_IDS; j++)
                    bits(list_add(n->u.snpn_r16.nid_List_r16), 44, id->nids[j]);
            } else {
                n->choice = 0; // pni-npn
                plmn_id(&n->u.pni_npn_r16.plmn_Identity_r16, id->plmn);
                for (int j = 0; j < id->cag_id_count && j < PLMN_INFO_MAX_NPN_IDS; j++)
                    bits(&list_add(n->u.pni_npn_r16.cag_IdentityList_r16)->cag_Identity_r16, 32,
                         id->cag_ids[j]);
            }
        }
        bits(&ni->trackingAreaCode_r16, 24, (uint32_t)g->tac);
        if (g->ranac >= 0) {
            ni->ranac_r16_present = 1;
            ni->ranac_r16 = (uint32_t)g->ranac;
        }
        bits(&ni->cellIdentity_r16, 36, cell_identity);
        ni->cellReservedForOperatorUse_r16 = reserved;
    }
    // The ordinary list is mandatory and cannot be empty, so a cell with non-public groups alone
    // puts the first identity of its first group there. The test also covers a group without
    // identities, for which nothing can be added.
    if (info->plmn_IdentityInfoList.count == 0 && plmn_count > 0 && plmn_list[0].id_count > 0) {
        NrRrc_PLMN_IdentityInfo *pi = list_add(info->plmn_IdentityInfoList);
        plmn_id(list_add(pi->plmn_IdentityList), plmn_list[0].ids[0].plmn);
        pi->trackingAreaCode_present = 1;
        bits(&pi->trackingAreaCode, 24, (uint32_t)plmn_list[0].tac);
        bits(&pi->cellIdentity, 36, cell_identity);
        pi->cellReservedForOperatorUse = 1;
    }
}

void
nr_build_sib1(NrCell *cell)
{
    NrSiConfig *si = &cell->si;
    const NrSib1Params *sp = &si->sib1;
    const CellCommon *cm = &cell->cell_common;
    // A record without its BWP configuration (a partial cell) has no SIB1.
    if (cell->dl_bwp_count <= 0)
        return;
    // The new message is built separately and replaces the old one at the end, so the cell's
    // current SIB1 stays in place throughout.
    auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(asn1_new_value(kMsgType));
    if (!m)
        sib1_oom();
    m->message.choice = 0;
    m->message.u.c1.choice = 1;
    NrRrc_SIB1 *s = sib1_of(m);
    NrRrc_SIB1_v1700_IEs *v17 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    // Evaluated once, so the flags written into SIB1 and the state saved in `sib1_barred` agree
    // even if the answer depends on the AMF connections.
    const bool barred = nr_sib1_cell_barred(cell) != 0;

    // Cell selection.
    s->cellSelectionInfo_present = 1;
    NrRrc_SIB1_cellSelectionInfo *cs = &s->cellSelectionInfo;
    cs->q_RxLevMin = cell->q_rx_lev_min;
    if (cell->delta_rx_lev_min) {
        cs->q_RxLevMinOffset_present = 1;
        cs->q_RxLevMinOffset = cell->delta_rx_lev_min;
    }
    if (cell->sul_config.type == NR_SUL_SOURCE && cell->sul.q_rx_lev_min != 0) {
        cs->q_RxLevMinSUL_present = 1;
        cs->q_RxLevMinSUL = cell->sul.q_rx_lev_min;
    }
    // 0 means that no quality threshold is configured. The offset refers to that threshold, so it
    // is looked at only when there is one.
    if (cell->q_qual_min) {
        cs->q_QualMin_present = 1;
        cs->q_QualMin = cell->q_qual_min;
        if (cell->delta_qual_min) {
            cs->q_QualMinOffset_present = 1;
            cs->q_QualMinOffset = cell->delta_qual_min;
        }
    }

    // Access.
    nr_build_cell_access_info(&s->cellAccessRelatedInfo, cm->ntn_band || cm->ntn,
                              cell->nr_cell_identity, cell->plmn_list, cell->plmn_count);
    // The configured value is the count minus one, which is also the enumerated index: 0 is n1. A
    // negative value turns the feature off.
    if (sp->cef.count_m1 >= 0) {
        s->connEstFailureControl_present = 1;
        s->connEstFailureControl.connEstFailCount = (uint32_t)sp->cef.count_m1;
        s->connEstFailureControl.connEstFailOffsetValidity = (uint32_t)sp->cef.offset_validity;
        if (sp->cef.offset >= 0) {
            s->connEstFailureControl.connEstFailOffset_present = 1;
            s->connEstFailureControl.connEstFailOffset = (uint32_t)sp->cef.offset;
        }
    }

    // SI scheduling: the legacy list, then the release-17 list.
    if (si->n_sched_sibs > 0) {
        s->si_SchedulingInfo_present = 1;
        for (int i = 0; i < si->n_sched_sibs; i++)
            add_sched_info(&s->si_SchedulingInfo, &si->sched_sibs[i]);
        // A single window length applies to all SI messages of the cell.
        s->si_SchedulingInfo.si_WindowLength = si->si_window_length;
    }
    // Positions follow on from the legacy list: with 2 legacy messages the first release-17 one
    // gets position 3. renumber_r17 keeps the same rule at run time.
    if (si->n_sched_sibs_r17 > 0) {
        v17->si_SchedulingInfo_v1700_present = 1;
        for (int i = 0; i < si->n_sched_sibs_r17; i++)
            add_sched_info2(&v17->si_SchedulingInfo_v1700, &si->sched_sibs_r17[i],
                            (uint32_t)(si->n_sched_sibs + i + 1));
    }

    s->servingCellConfigCommon_present = 1;
    fill_serving_cell(&s->servingCellConfigCommon, cell);

    if (sp->ims_emergency_support) {
        s->ims_EmergencySupport_present = 1;
        s->ims_EmergencySupport = 0; // true
    }
    if (sp->ecall_over_ims_support) {
        s->eCallOverIMS_Support_present = 1;
        s->eCallOverIMS_Support = 0;
    }
    s->ue_TimersAndConstants_present = 1;
    NrRrc_UE_TimersAndConstants *t = &s->ue_TimersAndConstants;
    t->t300 = sp->timers[NR_TIMER_T300];
    t->t301 = sp->timers[NR_TIMER_T301];
    // This field ends at index 6 (2000 ms), so longer configured timers are sent as that value
    // rather than failing to encode.
    t->t310 = sp->timers[NR_TIMER_T310] > 6 ? 6u : sp->timers[NR_TIMER_T310];
    t->n310 = sp->timers[NR_TIMER_N310];
    t->t311 = sp->timers[NR_TIMER_T311];
    t->n311 = sp->timers[NR_TIMER_N311];
    t->t319 = sp->timers[NR_TIMER_T319];
    // Barring entries refer to information sets and that list may not be empty, so without a set
    // the whole element is left out.
    if (sp->uac && sp->uac->set_count > 0)
        fill_uac(s, v17, sp->uac);
    if (cell->rrc_inactive.present && cell->rrc_inactive.full_resume_id) {
        s->useFullResumeID_present = 1;
        s->useFullResumeID = 0;
    }
    fill_extensions(s, cell, barred);
    // Must come after every step that writes an extension field: the release-17 scheduling list,
    // access barring and fill_extensions.
    mark_extension_chain(s);
    // Remembers the barring state just when SIB1 contains a field that depends on it. Otherwise -1
    // tells nr_sib1_cn_barring_update that a change of AMF state needs no new SIB1.
    si->sib1_barred =
            (int8_t)(v17->cellBarredNTN_r17_present || v17->redCap_ConfigCommon_r17_present ? barred
                                                                                            : -1);

    // The old message is released once the new one is complete. Pointers into the previous SIB1
    // are invalid from here on.
    if (si->sib1_msg)
        asn1_free_value(kMsgType, si->sib1_msg);
    si->sib1_msg = m;
    nr_sib1_reencode(cell);
    // Modification period in frames, the coefficient times the paging cycle: coefficient index 0
    // and `log2_t` 7 give 2 * 128 = 256.
    cell->si_mod_period = (2 << si->mod_period_coeff) << cell->paging.log2_t;
}

int
nr_build_dedicated_sib1(const NrCell *cell, const PlmnInfo *plmn_list, int plmn_count,
                        uint64_t cell_identity, uint8_t **out)
{
    *out = nullptr;
    const NrSiConfig *si = &cell->si;
    if (!si->sib1_msg)
        return -1;
    // Works on a copy, so the broadcast SIB1 keeps its own identities while the UE receives
    // others.
    NrRrc_SIB1 s;
    memset(&s, 0, sizeof(s));
    if (asn1_copy_value(asn1_type_nr_rrc_SIB1, &s,
                        &si->sib1_msg->message.u.c1.u.systemInformationBlockType1) < 0)
        return -1;
    // The identities the UE is to take for this cell: the given PLMN list,
    // or the cell's own with another cell identity.
    if (plmn_count > 0 || cell_identity != cell->nr_cell_identity) {
        const CellCommon *cm = &cell->cell_common;
        // The list builder appends, so the copied identities must be cleared first or the UE would
        // see both sets.
        asn1_clear_value(asn1_type_nr_rrc_CellAccessRelatedInfo, &s.cellAccessRelatedInfo);
        if (plmn_count > 0)
            nr_build_cell_access_info(&s.cellAccessRelatedInfo, cm->ntn_band || cm->ntn,
                                      cell_identity, plmn_list, plmn_count);
        else
            nr_build_cell_access_info(&s.cellAccessRelatedInfo, cm->ntn_band || cm->ntn,
                                      cell_identity, cell->plmn_list, cell->plmn_count);
    }
    uint8_t *buf = nullptr;
    const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_SIB1, &s);
    asn1_free_contents(asn1_type_nr_rrc_SIB1, &s);
    // The copy is already released at this point, so just the encoder's buffer is left to free.
    // The caller gets -1 and a null `out`.
    if (n <= 0) {
        asn1_free(buf);
        return -1;
    }
    *out = static_cast<uint8_t *>(tvk_malloc((size_t)n));
    if (*out)
        memcpy(*out, buf, (size_t)n);
    asn1_free(buf);
    // On success the length is returned and the caller owns the buffer, which came from tvk_malloc
    // rather than from the ASN.1 allocator. A failed allocation is reported as -1.
    return *out ? (int)n : -1;
}

NrBcchMsg *
nr_sib1_add_sib_mapping(NrCell *cell, int si_periodicity, int sib_type)
{
    NrSiConfig *si = &cell->si;
    // SIB1 must have been built, since the mapping is added to the existing message instead of
    // rebuilding it.
    TVK_ASSERT(si->sib1_msg);
    NrRrc_SIB1 *s = sib1_of(si->sib1_msg);
    NrRrc_SIB1_v1700_IEs *v17 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension;
    NrBcchMsg *bc;
    if (sib_type >= NR_SIB_TYPE_SIB15) {
        // 1. Release-17 list.
        bc = append_msg(&si->sched_sibs_r17, &si->n_sched_sibs_r17);
        // The cell's list and the one in SIB1 grow together, so entry i of one describes entry i
        // of the other.
        auto &l = v17->si_SchedulingInfo_v1700.schedulingInfoList2_r17;
        NrRrc_SchedulingInfo2_r17 *e = list_add(l);
        e->si_BroadcastStatus_r17 = 0;
        e->si_Periodicity_r17 = (uint32_t)si_periodicity;
        NrRrc_SIB_TypeInfo_v1700 *ti = list_add(e->sib_MappingInfo_r17);
        ti->sibType_r17.choice = 0;
        ti->sibType_r17.u.type1_r17 = (uint32_t)(sib_type - NR_SIB_TYPE_SIB15);
        v17->si_SchedulingInfo_v1700_present = 1;
        // Gives the added message its window: with 2 legacy messages and one earlier release-17
        // message it gets position 4.
        renumber_r17(s, si->n_sched_sibs);
    } else {
        // 2. Legacy list.
        bc = append_msg(&si->sched_sibs, &si->n_sched_sibs);
        NrRrc_SchedulingInfo *e = list_add(s->si_SchedulingInfo.schedulingInfoList);
        e->si_BroadcastStatus = 0;
        e->si_Periodicity = (uint32_t)si_periodicity;
        list_add(e->sib_MappingInfo)->type = (uint32_t)sib_type;
        s->si_SchedulingInfo_present = 1;
        s->si_SchedulingInfo.si_WindowLength = si->si_window_length;
        // A new legacy message takes the next window, so all release-17 messages move back by one.
        // Going from 2 to 3 legacy messages shifts the first of them from position 3 to 4.
        renumber_r17(s, si->n_sched_sibs);
    }
    // The field just added may be the first one at its level, in which case the levels above it
    // have to be marked present before encoding.
    mark_extension_chain(s);
    bc->si_periodicity = (uint8_t)si_periodicity;
    bc->msg = nr_sib_new(sib_type);
    // 3. SIB1 on air next.
    nr_sib1_reencode(cell);
    // The entry stays owned by the cell's list, and the pointer is good until the next message is
    // added to the same list.
    return bc;
}
