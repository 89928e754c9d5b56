// UE-level uplink builders of NR RRC (see the header).
#include "enb/nr_rrc/nr_ul_cfg_build.h"

#include "nr_rrc/nr_asn1_list.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "enb/nr_rrc/nr_ul_common_build.h"
#include "libcutils/assert.h"

#include <stddef.h>
#include <string.h>

namespace
{

// SR periods of SchedulingRequestResourceConfig, slots, from sl1 (choice 2).
constexpr int sr_periods[13] = {1, 2, 4, 5, 8, 10, 16, 20, 40, 80, 160, 320, 640};

// The first TDRA repetition index (20 repetitions) that only
// numberOfRepetitionsExt-r17 can carry.
constexpr int kRepIndexExtFirst = 8;

// Resizes an ASN.1 list to n entries and returns its element array. Callers treat a null result as
// a failed allocation and leave the optional field out, which is why most presence flags are set
// only after this call.
template <typename L>
auto
list_alloc(L *l, size_t n) -> decltype(l->elems)
{
    return nr_asn1_list_resize(l, n);
}

// The cell that carries this uplink. For a SUL carrier it can differ from ul->sc->cell, the
// serving cell, so radio parameters such as the PUCCH pool and PUSCH settings are read from here,
// while HARQ timing and DCI formats are read from the serving cell.
const NrCell *
carrier_cell(const NrUeUlCarrier *ul)
{
    return ul->cell;
}

// The cell whose supplementary uplink the carrier is, or null for a
// normal UL carrier.
const NrCell *
sul_target_of(const NrUeUlCarrier *ul)
{
    // The test compares addresses: each serving cell embeds both its carriers, so the carrier is
    // the SUL exactly when it is the sul member of its own serving cell.
    return ul == &ul->sc->sul ? ul->sc->cell : nullptr;
}

/* ---- PUCCH-Config ---- */

// One PUCCH-Resource appended to @p list.
template <typename L>
bool
add_pucch_resource(L *list, const NrCell *cell, const NrUlBwp *w, const NrPucchRsc *r, int id,
                   bool *long_fmt)
{
    // A false return means the list could not grow, and the caller then stops building. The
    // long_fmt flag is only ever raised here, never cleared, so one flag can collect the result
    // over a whole series of calls.
    NrRrc_PUCCH_Resource *e = nr_asn1_list_add(list);
    if (!e)
        return false;
    // The cell-wide format 4 OCC length is passed as a flag because the resource itself stores
    // only its OCC index. The BWP start is passed so that the pool's PRB numbers can be made
    // relative to the BWP.
    if (nr_build_pucch_resource(cell->pucch.f4.occ_len == 4, w->rb_start, e, r, id))
        *long_fmt = true;
    return true;
}

// PUCCH-FormatConfig of the cell's long format (2, 3 or 4).
void
fill_long_format(NrRrc_PUCCH_FormatConfig *f, const NrPucchCellCfg &p, bool *pi2bpsk)
{
    // One cell uses a single long format, so one switch covers all long resources of the UE. The
    // pi2bpsk output is written only when pi/2-BPSK is turned on, so the caller must initialise it
    // to false.
    switch (p.long_format) {
    case 2:
        f->maxCodeRate_present = 1;
        f->maxCodeRate = p.f2.max_code_rate;
        break;
    case 3:
        f->maxCodeRate_present = 1;
        f->maxCodeRate = p.f3.max_code_rate;
        if (p.f3.add_dmrs) {
            // The ENUMERATED fields used here have a single value, encoded as 0. Presence is what
            // turns the feature on, so a disabled feature is expressed by leaving the field out,
            // not by writing another value.
            f->additionalDMRS_present = 1;
            f->additionalDMRS = 0; // true
        }
        if (p.f3.bpsk) {
            f->pi2BPSK_present = 1;
            f->pi2BPSK = 0; // enabled
            *pi2bpsk = true;
        }
        break;
    // Any value other than 2 or 3 is handled as format 4, matching the selection of the target
    // field in build_pucch_config.
    default:
        f->maxCodeRate_present = 1;
        f->maxCodeRate = p.f4.max_code_rate;
        if (p.f4.add_dmrs) {
            f->additionalDMRS_present = 1;
            f->additionalDMRS = 0;
        }
        if (p.f4.bpsk) {
            f->pi2BPSK_present = 1;
            f->pi2BPSK = 0;
            *pi2bpsk = true;
        }
        break;
    }
    if (p.simultaneous_harq_ack_csi) {
        f->simultaneousHARQ_ACK_CSI_present = 1;
        f->simultaneousHARQ_ACK_CSI = 0; // true
    }
}

// The SR resource's periodicityAndOffset: the choice of its period with
// the slot offset.
void
set_sr_period(NrRrc_SchedulingRequestResourceConfig_periodicityAndOffset *p, int period, int offset)
{
    int k = 0;
    // The search stops at the last index even without a match, so the assertion below reads inside
    // the table and catches a period that is not listed. For example, a period of 20 slots gives k
    // = 7, choice 9 and the sl20 member.
    while (k < 12 && sr_periods[k] != period)
        k++;
    TVK_ASSERT(sr_periods[k] == period);
    p->choice = (uint32_t)(k + 2);
    const uint32_t o = (uint32_t)offset;
    switch (k) {
    case 0:
        // With a period of one slot there is no offset to choose, so this member takes a constant
        // and the offset argument is ignored.
        p->u.sl1 = 0;
        break;
    case 1:
        p->u.sl2 = o;
        break;
    case 2:
        p->u.sl4 = o;
        break;
    case 3:
        p->u.sl5 = o;
        break;
    case 4:
        p->u.sl8 = o;
        break;
    case 5:
        p->u.sl10 = o;
        break;
    case 6:
        p->u.sl16 = o;
        break;
    case 7:
        p->u.sl20 = o;
        break;
    case 8:
        p->u.sl40 = o;
        break;
    case 9:
        p->u.sl80 = o;
        break;
    case 10:
        p->u.sl160 = o;
        break;
    case 11:
        p->u.sl320 = o;
        break;
    default:
        p->u.sl640 = o;
        break;
    }
}

// PUCCH-Config of the UE UL BWP @p b: its HARQ-ACK resource sets, every
// PUCCH resource of the UE, the format settings, the HARQ-ACK timing list
// and its SR resource.
void
build_pucch_config(NrRrc_PUCCH_Config *p, NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    // The carrier's cell supplies the resource pool, indexed by the cell's BWP index, while the
    // UE's BWP supplies the indexes into that pool. The ids sent to the UE are numbered separately
    // from the pool positions.
    const NrCell *cell = carrier_cell(ul);
    const NrUlBwp *w = b->ul_bwp;
    const NrBwpPucch &bp = w->pucch;
    const NrPucchPool &pool = cell->pucch_pool[w->index];
    const int n_short = bp.ue_short_pucch_an_rsc_count;
    const int n_long = bp.ue_long_pucch_an_rsc_count;

    // Resource set 0 holds the short HARQ-ACK resources (ids 0 .. S - 1),
    // set 1 the long ones (S .. S + L - 1).
    const int n_sets = n_long ? 2 : 1;
    // Without short resources no set is sent at all, even if long ones exist, since set 0 must
    // hold the short ones. With 8 short and 4 long resources, set 0 lists ids 0 to 7 and set 1
    // lists ids 8 to 11.
    if (n_short > 0 && list_alloc(&p->resourceSetToAddModList, (size_t)n_sets)) {
        p->resourceSetToAddModList_present = 1;
        for (int s = 0; s < n_sets; s++) {
            NrRrc_PUCCH_ResourceSet &rs = p->resourceSetToAddModList.elems[s];
            rs.pucch_ResourceSetId = (uint32_t)s;
            const int first = s ? n_short : 0, n = s ? n_long : n_short;
            uint32_t *ids = list_alloc(&rs.resourceList, (size_t)n);
            for (int k = 0; ids && k < n; k++)
                ids[k] = (uint32_t)(first + k);
        }
    }

    // The HARQ-ACK resources with ids 0 .. S + L - 1, then the UE's
    // periodic resources (SR, CSI) with their own ids.
    bool long_fmt = false;
    // The loop must number the resources in the same order as the sets above: short first, then
    // long. If the order differed, a set would point at a resource of the wrong format. Here k is
    // the id sent to the UE and idx the position in the cell's pool.
    for (int k = 0; k < n_short + n_long; k++) {
        const int idx = k < n_short ? b->short_an_rsc[k] : b->long_an_rsc[k - n_short];
        // A UE must hold an assigned pool entry for each of its HARQ-ACK resources; a negative or
        // too large index stops here instead of reading outside the pool.
        TVK_ASSERT(idx >= 0 && idx < pool.n_rsc);
        if (!add_pucch_resource(&p->resourceToAddModList, cell, w, &pool.rsc[idx], k, &long_fmt))
            return;
    }
    // A null next pointer marks a list head that was never initialised, which is treated like an
    // empty list. Otherwise the walk ends when it comes back to the head, as the list is circular.
    if (b->pucch_rsc_list.next) {
        for (ListHead *it = b->pucch_rsc_list.next; it != &b->pucch_rsc_list; it = it->next) {
            const NrUePucchRsc *r = list_entry(it, NrUePucchRsc, link);
            if (!add_pucch_resource(&p->resourceToAddModList, cell, w, &r->rsc, r->id, &long_fmt))
                return;
        }
    }
    // Set once after both loops, so the flag reflects HARQ-ACK and periodic resources together. If
    // an append fails, the function has already returned and this flag is not set here.
    p->resourceToAddModList_present = p->resourceToAddModList.count > 0;

    // Formats.
    const NrPucchCellCfg &pc = cell->pucch;
    // Format 1 is set up with an empty configuration: the choice alone tells the UE that the
    // format is in use, and none of the optional settings are sent.
    if (pc.short_f1) {
        p->format1_present = 1;
        p->format1.choice = 1; // setup
    }
    bool pi2bpsk = false;
    // The long format is configured only if at least one resource added above has format 2, 3 or
    // 4. The field and its presence flag are picked by the same condition and must stay in step,
    // or the flag would announce a different format than the one filled.
    if (long_fmt) {
        NrRrc_SetupRelease_PUCCH_FormatConfig *f = pc.long_format == 2   ? &p->format2
                                                   : pc.long_format == 3 ? &p->format3
                                                                         : &p->format4;
        uint32_t *present = pc.long_format == 2   ? &p->format2_present
                            : pc.long_format == 3 ? &p->format3_present
                                                  : &p->format4_present;
        *present = 1;
        f->choice = 1;
        fill_long_format(&f->u.setup, pc, &pi2bpsk);
    }
    // The low-PAPR DMRS goes with pi/2-BPSK, so both the cell setting and the modulation chosen in
    // fill_long_format are needed. For format 2 the flag stays false and the field is never sent.
    if (pc.dmrs_tf_precoding && pi2bpsk) {
        p->dmrs_UplinkTransformPrecodingPUCCH_r16_present = 1;
        p->dmrs_UplinkTransformPrecodingPUCCH_r16 = 0; // enabled
    }

    // All periodic CSI reports on one resource.
    const NrUePucchRsc *shared = static_cast<const NrUePucchRsc *>(b->shared_csi_rsc);
    // The list holds a single id that refers to a resource in resourceToAddModList, so the shared
    // CSI resource must be among the UE's periodic resources added above.
    if (shared && list_alloc(&p->multi_CSI_PUCCH_ResourceList, 1)) {
        p->multi_CSI_PUCCH_ResourceList_present = 1;
        p->multi_CSI_PUCCH_ResourceList.elems[0] = shared->id;
    }

    // HARQ-ACK timing: the PCell's k1 list with the values its SCells
    // added. A PUCCH on a SUL of lower numerology counts in the cell's DL
    // slots as well: the cell keeps no list of its own for that case.
    const NrHarqTiming &h = ul->sc->cell->harq;
    // The larger of the two counts is used because the values added for SCells extend the same
    // dl_ack array. With 4 base values and an extended count of 6, all 6 are sent. The UE gets the
    // timing as a position in this list, so the order must not change.
    const int n_ack = h.n_dl_ack_ext > h.n_dl_ack ? h.n_dl_ack_ext : h.n_dl_ack;
    if (n_ack > 0 && list_alloc(&p->dl_DataToUL_ACK, (size_t)n_ack)) {
        p->dl_DataToUL_ACK_present = 1;
        for (int k = 0; k < n_ack; k++)
            p->dl_DataToUL_ACK.elems[k] = h.dl_ack[k];
    }

    // The SR resource (schedulingRequestId 0 of the MAC configuration).
    const NrUePucchRsc *sr = static_cast<const NrUePucchRsc *>(b->sr_rsc);
    // A UE BWP without an SR resource is valid; the configuration then simply carries no
    // scheduling request entry.
    if (sr) {
        NrRrc_SchedulingRequestResourceConfig *s =
                list_alloc(&p->schedulingRequestResourceToAddModList, 1);
        if (!s)
            return;
        p->schedulingRequestResourceToAddModList_present = 1;
        s->schedulingRequestResourceId = 1;
        // This id ties the resource to the MAC scheduling request configuration. If the MAC side
        // used another id, the UE would find no PUCCH resource for its request.
        s->schedulingRequestID = 0;
        s->periodicityAndOffset_present = 1;
        set_sr_period(&s->periodicityAndOffset, sr->rsc.period, sr->rsc.slot_offset);
        s->resource_present = 1;
        // Refers to the PUCCH resource by the id it was given in resourceToAddModList, not by its
        // pool index.
        s->resource = sr->id;
    }
}

/* ---- PUSCH-Config ---- */

// BetaOffsets of one set (all seven indexes).
void
fill_beta(NrRrc_BetaOffsets *o, const NrBetaOffsets &b)
{
    // All seven indexes are sent because which one applies depends on the number of HARQ-ACK or
    // CSI bits: ACK has three size ranges, and each CSI part has two.
    o->betaOffsetACK_Index1_present = 1;
    o->betaOffsetACK_Index1 = b.ack[0];
    o->betaOffsetACK_Index2_present = 1;
    o->betaOffsetACK_Index2 = b.ack[1];
    o->betaOffsetACK_Index3_present = 1;
    o->betaOffsetACK_Index3 = b.ack[2];
    o->betaOffsetCSI_Part1_Index1_present = 1;
    o->betaOffsetCSI_Part1_Index1 = b.csi1[0];
    o->betaOffsetCSI_Part1_Index2_present = 1;
    o->betaOffsetCSI_Part1_Index2 = b.csi1[1];
    o->betaOffsetCSI_Part2_Index1_present = 1;
    o->betaOffsetCSI_Part2_Index1 = b.csi2[0];
    o->betaOffsetCSI_Part2_Index2_present = 1;
    o->betaOffsetCSI_Part2_Index2 = b.csi2[1];
}

// pusch-PowerControl, frequency hopping and uci-OnPUSCH of @p b.
void
build_pusch_power_uci(NrRrc_PUSCH_Config *p, NrUeUlCarrier *ul, const NrUeUlBwp *b)
{
    const NrCell *cell = carrier_cell(ul);
    const NrUlBwp *w = b->ul_bwp;
    const NrPuschCellCfg &c = cell->pusch;

    // This runs after nr_build_pusch_config on the same structure and writes a separate group of
    // fields: power control, frequency hopping and UCI multiplexing.
    p->pusch_PowerControl_present = 1;
    NrRrc_PUSCH_PowerControl &pc = p->pusch_PowerControl;
    pc.msg3_Alpha_present = 1;
    pc.msg3_Alpha = c.msg3_alpha;
    // The nominal power without grant is needed only for configured-grant PUSCH, so it is sent
    // only when the BWP has a configured grant enabled.
    if (w->cg_config.enabled) {
        pc.p0_NominalWithoutGrant_present = 1;
        pc.p0_NominalWithoutGrant = w->cg_config.p0_nominal;
    }
    // One alpha set, one pathloss reference and one SRI mapping are created, all with id 0. The
    // SRI mapping below refers to the other two by these ids, so a change of either id must be
    // made in both places.
    if (NrRrc_P0_PUSCH_AlphaSet *a = list_alloc(&pc.p0_AlphaSets, 1)) {
        pc.p0_AlphaSets_present = 1;
        a->p0_PUSCH_AlphaSetId = 0;
        a->p0_present = 1;
        // This value is an offset to the nominal power, so 0 leaves the nominal power of the cell
        // unchanged for the UE.
        a->p0 = 0;
        a->alpha_present = 1;
        a->alpha = c.alpha;
    }
    if (NrRrc_PUSCH_PathlossReferenceRS *r = list_alloc(&pc.pathlossReferenceRSToAddModList, 1)) {
        pc.pathlossReferenceRSToAddModList_present = 1;
        r->pusch_PathlossReferenceRS_Id = 0;
        r->referenceSignal.choice = 0; // ssb-Index
        r->referenceSignal.u.ssb_Index = ul->sc->pathloss_ssb;
    }
    if (NrRrc_SRI_PUSCH_PowerControl *s = list_alloc(&pc.sri_PUSCH_MappingToAddModList, 1)) {
        pc.sri_PUSCH_MappingToAddModList_present = 1;
        s->sri_PUSCH_PowerControlId = 0;
        s->sri_PUSCH_PathlossReferenceRS_Id = 0;
        s->sri_P0_PUSCH_AlphaSetId = 0;
        s->sri_PUSCH_ClosedLoopIndex = 0; // i0
    }

    // Intra-slot hopping with the cell's offsets (at most 2 in a BWP below
    // 50 PRBs, else 4).
    if (c.freq_hopping) {
        p->frequencyHopping_present = 1;
        p->frequencyHopping = 0; // intraSlot
        int n = c.n_freq_hopping_offsets;
        // The limit follows from the DCI: below 50 PRBs one bit selects the offset, from 50 PRBs
        // on two bits do. A BWP of 48 PRBs with four configured offsets gets the first two, one of
        // 50 PRBs gets all four.
        const int max = w->rb_count < 50 ? 2 : 4;
        if (n > max)
            n = max;
        if (n > 0 && list_alloc(&p->frequencyHoppingOffsetLists, (size_t)n)) {
            p->frequencyHoppingOffsetLists_present = 1;
            for (int k = 0; k < n; k++)
                p->frequencyHoppingOffsetLists.elems[k] = c.freq_hopping_offsets[k];
        }
    }

    p->uci_OnPUSCH_present = 1;
    p->uci_OnPUSCH.choice = 1;
    NrRrc_UCI_OnPUSCH &u = p->uci_OnPUSCH.u.setup;
    u.betaOffsets_present = 1;
    // With dynamic offsets, a field in the DCI selects one of four sets, so all four must be
    // filled. In the semi-static case only the first set of the BWP is used.
    if (w->dynamic_beta_offsets) {
        u.betaOffsets.choice = 0;
        if (list_alloc(&u.betaOffsets.u.dynamic, 4))
            for (int k = 0; k < 4; k++)
                fill_beta(&u.betaOffsets.u.dynamic.elems[k], w->beta[k]);
    } else {
        u.betaOffsets.choice = 1;
        fill_beta(&u.betaOffsets.u.semiStatic, w->beta[0]);
    }
    u.scaling = w->uci_scaling;
}

// DMRS-UplinkConfig of one mapping type.
void
build_dmrs_ul(NrRrc_DMRS_UplinkConfig *o, const NrPuschDmrs &d, int tf_precoding)
{
    // Fields are sent only where they differ from the value the UE assumes when they are absent:
    // type 1, additional position pos2 and a maximum length of one symbol.
    if (d.type) {
        o->dmrs_Type_present = 1;
        o->dmrs_Type = 0; // type2
    }
    // pos2 is the default, pos3 the third value.
    if (d.add_pos != 2) {
        o->dmrs_AdditionalPosition_present = 1;
        // The field has no code for the default pos2, so the values after it move down by one:
        // add_pos 0 is sent as 0, 1 as 1 and 3 as 2.
        o->dmrs_AdditionalPosition = d.add_pos == 3 ? 2 : d.add_pos;
    }
    if (d.max_len == 2) {
        o->maxLength_present = 1;
        o->maxLength = 0; // len2
    }
    // The phase-tracking RS goes with the UE's PT-RS capability, which the
    // UE has not reported: a UE without capability record gets none.
    if (tf_precoding) {
        o->transformPrecodingEnabled_present = 1;
        NrRrc_DMRS_UplinkConfig_transformPrecodingEnabled &e = o->transformPrecodingEnabled;
        // A negative identity means not configured. The field is then left out and the UE uses the
        // physical cell identity instead; 0 is a valid identity and is sent.
        if (d.n_id_rs >= 0) {
            e.nPUSCH_Identity_present = 1;
            e.nPUSCH_Identity = (uint32_t)d.n_id_rs;
        }
        if (d.group_hopping_disabled) {
            e.sequenceGroupHopping_present = 1;
            e.sequenceGroupHopping = 0; // disabled
        }
        if (d.sequence_hopping) {
            e.sequenceHopping_present = 1;
            e.sequenceHopping = 0; // enabled
        }
        // pi/2-BPSK scrambling identities go with tp-pi2BPSK, which needs
        // the UE's capability as well.
    } else {
        o->transformPrecodingDisabled_present = 1;
        NrRrc_DMRS_UplinkConfig_transformPrecodingDisabled &e = o->transformPrecodingDisabled;
        // Here too a negative value means not configured, and the two scrambling identities are
        // handled independently, so one can be sent without the other.
        if (d.scid[0] >= 0) {
            e.scramblingID0_present = 1;
            e.scramblingID0 = (uint32_t)d.scid[0];
        }
        if (d.scid[1] >= 0) {
            e.scramblingID1_present = 1;
            e.scramblingID1 = (uint32_t)d.scid[1];
        }
        if (d.low_papr) {
            e.dmrs_Uplink_r16_present = 1;
            e.dmrs_Uplink_r16 = 0; // enabled
        }
    }
}

// Whether a search space of a DL BWP of @p cell monitors DCI 0_1 and 1_1.
bool
cell_has_dci_0_1(const NrCell *cell)
{
    // All DL BWPs are searched, not just the active one, so the result does not change when the UE
    // switches BWP. One matching search space is enough.
    for (int i = 0; i < cell->dl_bwp_count; i++) {
        const NrDlBwp &d = cell->dl_bwp[i];
        for (int k = 0; k < d.n_uss; k++)
            if (d.uss[k].dci_0_1_and_1_1)
                return true;
    }
    return false;
}

// The TDRA-repetition form of the PUSCH allocation list: the cell's
// entries with one repetition, then the extended entries made for TDRA
// repetition with the BWP's repetition index.
void
build_tdra_repetition(NrRrc_PUSCH_Config *p, const NrCell *cell, const NrUlBwp *w)
{
    // Set before the table check, so repetition type A is announced even when there is no extended
    // table. In that case no separate allocation list is sent for DCI 0_1.
    p->pusch_RepTypeIndicatorDCI_0_1_r16_present = 1;
    p->pusch_RepTypeIndicatorDCI_0_1_r16 = 0; // pusch-RepTypeA
    const NrHarqTiming &h = cell->harq;
    if (!h.use_ext_table || !h.pusch_tdra_ext || h.n_pusch_tdra_ext <= 0)
        return;
    // The DCI signals a row by its position, so the base entries come first and keep their
    // indexes. With 4 base and 2 extended entries, rows 0 to 3 come from pusch_tdra and rows 4 and
    // 5 from entries 0 and 1 of pusch_tdra_ext.
    const int n = h.n_pusch_tdra + h.n_pusch_tdra_ext;
    p->pusch_TimeDomainAllocationListDCI_0_1_r16_present = 1;
    p->pusch_TimeDomainAllocationListDCI_0_1_r16.choice = 1; // setup
    auto &list = p->pusch_TimeDomainAllocationListDCI_0_1_r16.u.setup;
    if (!list_alloc(&list, (size_t)n))
        return;
    for (int k = 0; k < n; k++) {
        const bool ext = k >= h.n_pusch_tdra;
        const NrPuschTdra &a = ext ? h.pusch_tdra_ext[k - h.n_pusch_tdra] : h.pusch_tdra[k];
        auto &e = list.elems[k];
        e.k2_r16_present = 1;
        e.k2_r16 = a.k2;
        // Each row has one allocation, so a DCI that selects it schedules a single PUSCH and its
        // repetitions.
        auto *pa = list_alloc(&e.puschAllocationList_r16, 1);
        if (!pa)
            return;
        pa->mappingType_r16_present = 1;
        // Bit 0 of flags is the mapping type, 0 for type A and 1 for type B. The bits from 4 up
        // are read separately below to find the entries made for repetition.
        pa->mappingType_r16 = a.flags & 1;
        pa->startSymbolAndLength_r16_present = 1;
        pa->startSymbolAndLength_r16 = nr_sliv(a.start_symb, a.n_symb);
        int rep = 0; // n1
        // Base entries and extended entries with another marker keep index 0, one repetition. The
        // BWP's repetition index applies only to extended entries whose upper flag bits equal 1.
        if (ext && (a.flags >> 4) == 1)
            rep = w->tdra_rep_num;
        pa->numberOfRepetitions_r16_present = 1;
        // The release-16 field ends at index 7 and is still sent with its largest value when the
        // extension takes over. An index of 9 gives 7 in the release-16 field and 9 in the
        // extension, while an index of 3 uses only the release-16 field.
        if (rep >= kRepIndexExtFirst) {
            pa->numberOfRepetitions_r16 = 7;
            pa->numberOfRepetitionsExt_r17_present = 1;
            pa->numberOfRepetitionsExt_r17 = (uint32_t)rep;
        } else {
            pa->numberOfRepetitions_r16 = (uint32_t)rep;
        }
    }
}

// The PUSCH-Config of @p b rebuilt into the BWP-UplinkDedicated @p d.
void
set_pusch_config(NrRrc_BWP_UplinkDedicated *d, NrUeUlCarrier *ul, NrUeUlBwp *b)
{
    // A rebuild writes into an entry that holds no PUSCH-Config yet.
    TVK_ASSERT(!d->pusch_Config_present);
    // The first call below also updates the MCS tables and the sent flag stored in the UE BWP, so
    // it must run whenever the field is sent: nr_rebuild_pusch_configs relies on that state to
    // detect later changes.
    d->pusch_Config_present = 1;
    d->pusch_Config.choice = 1; // setup
    NrRrc_PUSCH_Config *p = &d->pusch_Config.u.setup;
    nr_build_pusch_config(ul, b, p);
    build_pusch_power_uci(p, ul, b);
}

/* ---- SRS-Config ---- */

// SRS-PeriodicityAndOffset of a periodic or semi-persistent resource.
void
set_srs_period(NrRrc_SRS_PeriodicityAndOffset *p, int period_idx, int offset)
{
    p->choice = (uint32_t)period_idx;
    const uint32_t o = (uint32_t)offset;
    // The table maps a period index to its choice member and must stay in the order of the choice,
    // as the same index is also written to choice. Entry 0 is null because a period of one slot
    // has no offset, so that index is handled separately below.
    uint32_t *slot[NR_SRS_PERIOD_COUNT] = {
            nullptr,     &p->u.sl2,   &p->u.sl4,   &p->u.sl5,    &p->u.sl8,   &p->u.sl10,
            &p->u.sl16,  &p->u.sl20,  &p->u.sl32,  &p->u.sl40,   &p->u.sl64,  &p->u.sl80,
            &p->u.sl160, &p->u.sl320, &p->u.sl640, &p->u.sl1280, &p->u.sl2560};
    TVK_ASSERT(period_idx >= 0 && period_idx < NR_SRS_PERIOD_COUNT);
    if (period_idx == 0)
        p->u.sl1 = 0;
    else
        *slot[period_idx] = o;
}

// The settings of the cell set a UE set comes from.
struct SrsSetCfg {
    // Holds the power-control values common to the two kinds of cell set, so nr_build_srs_config
    // need not know which kind a UE set came from.
    uint8_t alpha_given, alpha, power_present;
    int16_t p0;
};

// The field cell_set indexes a different table depending on srs_auto: the automatically made sets
// or the explicitly configured ones. The matching count is asserted in each case, since an index
// that is valid for one table may lie outside the other.
SrsSetCfg
srs_set_cfg(const NrUeUlBwp *b, const NrUeSrsResourceSet &s)
{
    const NrBwpSrs &c = b->ul_bwp->srs;
    SrsSetCfg r = {};
    if (b->srs_auto) {
        TVK_ASSERT(s.cell_set < c.srs_auto_set_count);
        const NrSrsAutoSet &a = c.auto_sets[s.cell_set];
        r = {a.alpha_given, a.alpha, a.power_present, a.p0};
    } else {
        TVK_ASSERT(s.cell_set < c.n_sets);
        const NrSrsResourceSet &e = c.sets[s.cell_set];
        r = {e.alpha_given, e.alpha, e.power_present, e.p0};
    }
    return r;
}

// One SRS-Resource of UE resource @p idx.
void
fill_srs_resource(NrRrc_SRS_Resource *o, const NrUeUlBwp *b, int idx)
{
    const NrUeSrsResource &r = static_cast<const NrUeSrsResource *>(b->srs_resources)[idx];
    // The UE resource holds what was assigned to this UE, such as comb offset, cyclic shift, start
    // symbol and slot offset. The cell template holds what its users share, such as comb size,
    // bandwidth, hopping and period. The encoded resource needs both.
    const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(b, &r);
    TVK_ASSERT(t);
    // The id is the position in the UE's resource array. The resource lists of the SRS sets refer
    // to these ids, so reordering the array would make the sets point at other resources.
    o->srs_ResourceId = (uint32_t)idx;
    o->nrofSRS_Ports = r.ports;
    // Index 0 is comb 2 and the other value comb 4. The choice and the member filled below must
    // agree, as the encoder reads only the chosen member.
    o->transmissionComb.choice = t->comb_idx;
    if (t->comb_idx == 0) {
        o->transmissionComb.u.n2.combOffset_n2 = r.comb_offset;
        o->transmissionComb.u.n2.cyclicShift_n2 = r.cyclic_shift;
    } else {
        o->transmissionComb.u.n4.combOffset_n4 = r.comb_offset;
        o->transmissionComb.u.n4.cyclicShift_n4 = r.cyclic_shift;
    }
    // Start positions count from the slot end; the release-15 field stops at
    // 5, the release-16 one carries the others.
    o->resourceMapping.startPosition = r.start_symb > 5 ? 5 : r.start_symb;
    o->resourceMapping.nrofSymbols = t->n_symb_idx;
    o->resourceMapping.repetitionFactor = t->rep_idx;
    if (r.start_symb > 5) {
        o->resourceMapping_r16_present = 1;
        o->resourceMapping_r16.startPosition_r16 = r.start_symb;
        o->resourceMapping_r16.nrofSymbols_r16 = t->n_symb_idx;
        o->resourceMapping_r16.repetitionFactor_r16 = t->rep_idx;
    }
    o->freqDomainPosition = r.freq_pos;
    o->freqDomainShift = t->n_shift;
    o->freqHopping.c_SRS = t->c_srs;
    o->freqHopping.b_SRS = t->b_srs;
    o->freqHopping.b_hop = t->b_hop;
    o->groupOrSequenceHopping = t->hopping;
    o->resourceType.choice = t->res_type;
    // Only periodic and semi-persistent resources have a period. An aperiodic one needs just the
    // choice, because its timing comes from the trigger and the slot offset of its set.
    if (t->res_type == NR_SRS_PERIODIC)
        set_srs_period(&o->resourceType.u.periodic.periodicityAndOffset_p, t->period_idx,
                       r.slot_offset);
    else if (t->res_type == NR_SRS_SEMI_PERSISTENT)
        set_srs_period(&o->resourceType.u.semi_persistent.periodicityAndOffset_sp, t->period_idx,
                       r.slot_offset);
    o->sequenceId = t->n_id;
}

} // namespace

// Writes the UE's SRS resources and, unless the reason says otherwise, its resource sets into a
// dedicated BWP entry. If the UE has neither, the entry is left untouched. The serving cell
// supplies only the pathloss reference, as the resources and sets hang on the UE BWP.
void
nr_build_srs_config(int reason, NrUeServCell *sc, NrUeUlBwp *b, NrRrc_BWP_UplinkDedicated *out)
{
    const int n_rsc = b->ue_srs_resource_count, n_sets = b->ue_srs_resource_set_count;
    if (n_rsc == 0 && n_sets == 0)
        return;
    out->srs_Config_present = 1;
    out->srs_Config.choice = 1; // setup
    NrRrc_SRS_Config &c = out->srs_Config.u.setup;
    if (n_rsc > 0 && list_alloc(&c.srs_ResourceToAddModList, (size_t)n_rsc)) {
        c.srs_ResourceToAddModList_present = 1;
        for (int k = 0; k < n_rsc; k++)
            fill_srs_resource(&c.srs_ResourceToAddModList.elems[k], b, k);
    }
    // A rebuild after the SRS was re-placed keeps the UE's sets.
    if (reason == 4 || reason == 12 || reason == 17 || n_sets == 0 ||
        !list_alloc(&c.srs_ResourceSetToAddModList, (size_t)n_sets))
        return;
    c.srs_ResourceSetToAddModList_present = 1;
    const NrUeSrsResourceSet *sets = static_cast<const NrUeSrsResourceSet *>(b->srs_sets);
    for (int k = 0; k < n_sets; k++) {
        const NrUeSrsResourceSet &s = sets[k];
        NrRrc_SRS_ResourceSet &o = c.srs_ResourceSetToAddModList.elems[k];
        o.srs_ResourceSetId = (uint32_t)s.set_id;
        // The ids copied here are positions in the UE's resource array, the same numbering that
        // fill_srs_resource gives to each resource.
        if (s.n_rsc > 0 && list_alloc(&o.srs_ResourceIdList, s.n_rsc)) {
            o.srs_ResourceIdList_present = 1;
            for (int j = 0; j < s.n_rsc; j++)
                o.srs_ResourceIdList.elems[j] = s.rsc[j];
        }
        o.resourceType.choice = s.res_type;
        if (s.res_type == NR_SRS_APERIODIC) {
            auto &a = o.resourceType.u.aperiodic;
            a.aperiodicSRS_ResourceTrigger = s.ap_trigger;
            // An offset of 0 is what the UE assumes when the field is absent, so only other values
            // are sent.
            if (s.slot_offset) {
                a.slotOffset_present = 1;
                a.slotOffset = s.slot_offset;
            }
        }
        o.usage = s.usage;
        const SrsSetCfg cfg = srs_set_cfg(b, s);
        if (cfg.alpha != 7) { // absent means alpha 1
            o.alpha_present = 1;
            o.alpha = cfg.alpha;
        }
        if (cfg.power_present) {
            o.p0_present = 1;
            o.p0 = cfg.p0;
        }
        // The pathloss reference is sent for every set and uses the same SSB as the PUSCH power
        // control, so both follow one downlink measurement.
        o.pathlossReferenceRS_present = 1;
        o.pathlossReferenceRS.choice = 0; // ssb-Index
        o.pathlossReferenceRS.u.ssb_Index = sc->pathloss_ssb;
    }
}

// Converts one PUCCH resource of the cell to its RRC form under the given id, and returns nonzero
// for formats 2 to 4. build_pucch_config uses that result to decide whether the long format needs
// its own settings.
int
nr_build_pucch_resource(int occ_len4, int bwp_start, NrRrc_PUCCH_Resource *out, const NrPucchRsc *r,
                        int id)
{
    out->pucch_ResourceId = (uint32_t)id;
    // Pool PRBs are counted on the same scale as bwp_start, while the UE expects them relative to
    // its BWP. PRB 30 in a BWP starting at 24 is sent as 6. A PRB below bwp_start would wrap to a
    // huge unsigned value, so the resource must lie within the BWP.
    out->startingPRB = (uint32_t)(r->prb[0] - bwp_start);
    // The second PRB is read only with hopping, so prb[1] needs no meaning for a resource that
    // does not hop.
    if (r->hopping) {
        out->intraSlotFrequencyHopping_present = 1;
        out->intraSlotFrequencyHopping = 0; // enabled
        out->secondHopPRB_present = 1;
        out->secondHopPRB = (uint32_t)(r->prb[1] - bwp_start);
    }
    NrRrc_PUCCH_Resource_format &f = out->format;
    f.choice = r->format;
    switch (r->format) {
    case 0:
        f.u.format0.initialCyclicShift = r->initial_cs;
        f.u.format0.nrofSymbols = r->n_symb;
        f.u.format0.startingSymbolIndex = r->start_symb;
        break;
    case 1:
        f.u.format1.initialCyclicShift = r->initial_cs;
        f.u.format1.nrofSymbols = r->n_symb;
        f.u.format1.startingSymbolIndex = r->start_symb;
        f.u.format1.timeDomainOCC = r->occ_idx;
        break;
    case 2:
        f.u.format2.nrofPRBs = r->n_prb;
        f.u.format2.nrofSymbols = r->n_symb;
        f.u.format2.startingSymbolIndex = r->start_symb;
        break;
    case 3:
        f.u.format3.nrofPRBs = r->n_prb;
        f.u.format3.nrofSymbols = r->n_symb;
        f.u.format3.startingSymbolIndex = r->start_symb;
        break;
    default:
        // The default branch also catches format values that do not exist, so the assertion stops
        // them before they are encoded. Format 4 has no PRB count because it always occupies one
        // PRB.
        TVK_ASSERT(r->format == 4);
        f.u.format4.nrofSymbols = r->n_symb;
        f.u.format4.occ_Length = occ_len4 ? 1 : 0; // n4, n2
        f.u.format4.occ_Index = r->occ_idx;
        f.u.format4.startingSymbolIndex = r->start_symb;
        break;
    }
    return r->format >= 2;
}

// Fills the PUSCH-Config fields other than power control, hopping and UCI, which
// build_pusch_power_uci adds. It also changes the UE BWP: the MCS tables chosen here and the sent
// flag are stored in it, so a call is not free of side effects.
void
nr_build_pusch_config(NrUeUlCarrier *ul, NrUeUlBwp *b, NrRrc_PUSCH_Config *out)
{
    const NrCell *cell = carrier_cell(ul);
    const NrUlBwp *w = b->ul_bwp;
    NrUeServCell *sc = ul->sc;
    const NrUeCtx *ue = sc->ue_state;

    if (w->data_scid >= 0) {
        out->dataScramblingIdentityPUSCH_present = 1;
        out->dataScramblingIdentityPUSCH = (uint32_t)w->data_scid;
    }
    // txConfig only matters to DCI 0_1.
    if (cell_has_dci_0_1(sc->cell)) {
        out->txConfig_present = 1;
        if (w->tx_config == 0) {
            out->txConfig = 0; // codebook
            out->codebookSubset_present = 1;
            out->codebookSubset = w->codebook_subset;
            out->maxRank_present = 1;
            // The UE BWP's SRS layer limit bounds the rank. A value of 0 means that no limit was
            // set, and the rank then falls back to one layer.
            out->maxRank = b->srs_max_layers ? b->srs_max_layers : 1;
        } else {
            out->txConfig = 1; // nonCodebook
        }
        // Zero means off and the modes count from 1, while the field counts from 0, so mode 1 is
        // sent as 0.
        if (w->full_power_mode) {
            out->ul_FullPowerTransmission_r16_present = 1;
            out->ul_FullPowerTransmission_r16 = (uint32_t)(w->full_power_mode - 1);
        }
    }
    out->resourceAllocation = w->ra_type;
    // Without the field the UE uses RBG size configuration 1, so it is sent only for the other
    // one.
    if (w->rbg_size) {
        out->rbg_Size_present = 1;
        out->rbg_Size = 0; // config2
    }

    // MCS tables narrowed to what the UE supports; qam64 is the default of
    // both fields.
    b->mcs_table = (uint8_t)nr_ue_mcs_table(cell, sc->band, w->mcs_table, ue, 1, 0);
    b->mcs_table_tp = (uint8_t)nr_ue_mcs_table(cell, sc->band, w->mcs_table_tp, ue, 1, 0);
    if (b->mcs_table == NR_SC_MCS_QAM256 || b->mcs_table == NR_SC_MCS_QAM64_LOW_SE) {
        out->mcs_Table_present = 1;
        out->mcs_Table = b->mcs_table == NR_SC_MCS_QAM256 ? 0 : 1;
    }
    if (b->mcs_table_tp == NR_SC_MCS_QAM256 || b->mcs_table_tp == NR_SC_MCS_QAM64_LOW_SE) {
        out->mcs_TableTransformPrecoder_present = 1;
        out->mcs_TableTransformPrecoder = b->mcs_table_tp == NR_SC_MCS_QAM256 ? 0 : 1;
    }
    b->pusch_cfg_sent = 1;
    // Without the field the UE follows msg3-transformPrecoder.
    if (w->tf_precoding != w->msg3_tf_precoding) {
        out->transformPrecoder_present = 1;
        out->transformPrecoder = w->tf_precoding ? 0 : 1; // enabled, disabled
    }
    // tp-pi2BPSK needs the UE's pi/2-BPSK capability, which the UE has not
    // reported: a UE without capability record does not get it.

    // Repetition.
    int avail_slot = 0;
    // The helper reports which form of repetition applies to this UE and, through avail_slot,
    // whether available-slot counting may be used. The two forms exclude each other: a fixed
    // factor for the BWP, or a repetition count in each row of the allocation list.
    const int rep = nr_ue_pusch_repetition_kind(sc->band, w, ue, &avail_slot);
    if (rep == NR_PUSCH_REP_MULTI_SLOT && w->aggregation_factor > 0) {
        out->pusch_AggregationFactor_present = 1;
        // A factor of 0 means no slot aggregation, so the stored values count from 1: 1 is sent as
        // 0 (n2), 2 as 1 (n4) and 3 as 2 (n8).
        out->pusch_AggregationFactor = (uint32_t)(w->aggregation_factor - 1); // n2, n4, n8
    } else if (rep == NR_PUSCH_REP_TYPE_A || rep == NR_PUSCH_REP_TYPE_A_32) {
        build_tdra_repetition(out, cell, w);
    }
    // Counting available slots has a meaning only together with repetition, so the UE's support
    // and the cell setting are not enough on their own.
    if (rep != NR_PUSCH_REP_NONE && avail_slot && w->available_slot_counting) {
        out->availableSlotCounting_r17_present = 1;
        out->availableSlotCounting_r17 = 0; // enabled
    }
    // Thirty-two HARQ processes need five bits in the DCI to be addressed, as 2 to the power of 5
    // is 32. Otherwise the field is left out and the default size applies.
    if (sc->n_ul_harq_process == 32) {
        out->harq_ProcessNumberSizeDCI_0_1_r17_present = 1;
        out->harq_ProcessNumberSizeDCI_0_1_r17 = 5;
    }

    // DMRS of each mapping type the BWP configures.
    if (w->dmrs[0].present) {
        out->dmrs_UplinkForPUSCH_MappingTypeA_present = 1;
        out->dmrs_UplinkForPUSCH_MappingTypeA.choice = 1;
        build_dmrs_ul(&out->dmrs_UplinkForPUSCH_MappingTypeA.u.setup, w->dmrs[0], w->tf_precoding);
    }
    if (w->dmrs[1].present) {
        out->dmrs_UplinkForPUSCH_MappingTypeB_present = 1;
        out->dmrs_UplinkForPUSCH_MappingTypeB.choice = 1;
        build_dmrs_ul(&out->dmrs_UplinkForPUSCH_MappingTypeB.u.setup, w->dmrs[1], w->tf_precoding);
    }
}

// Fills the dedicated part of one uplink BWP, for the initial BWP and further ones alike. PUSCH
// and PUCCH follow the caller's flags, while SRS is written whenever the UE BWP has any. With
// PUSCH requested, the entry must not hold a PUSCH-Config yet, or set_pusch_config asserts.
void
enb_build_nr_bwp_uplink_dedicated(NrUeUlCarrier *ul, NrUeUlBwp *b, NrRrc_BWP_UplinkDedicated *out,
                                  int reason, int with_pucch, int with_pusch)
{
    if (with_pusch)
        set_pusch_config(out, ul, b);
    if (with_pucch) {
        out->pucch_Config_present = 1;
        out->pucch_Config.choice = 1;
        build_pucch_config(&out->pucch_Config.u.setup, ul, b);
    }
    nr_build_srs_config(reason, ul->sc, b, out);
}

// Builds the whole UplinkConfig of one carrier, either the normal uplink or the SUL. Besides
// filling the message it can move the UE to another current BWP and raises dci_changed when it
// does, so the caller must pass the carrier's live state.
void
enb_build_nr_uplink_config(NrUeUlCarrier *ul, NrRrc_UplinkConfig *out, NrRrc_CellGroupConfig *cgc,
                           int reason, int full, int channels, int *dci_changed)
{
    (void)cgc;
    const NrCell *cell = carrier_cell(ul);
    // The channel levels are cumulative: each higher level adds one channel to those below, first
    // PUSCH, then PUCCH, then PRACH. PUSCH and PUCCH also need the UE carrier to have them, while
    // PRACH depends on the level alone.
    const int with_pusch = channels >= NR_UL_CFG_CHAN_PUSCH && ul->has_pusch;
    const int with_pucch = channels >= NR_UL_CFG_CHAN_PUSCH_PUCCH && ul->has_pucch;
    const int with_prach = channels >= NR_UL_CFG_CHAN_ALL;

    // 1. The initial BWP.
    if (ul->ul_bwp_count > 0 && !cell->initial_ul_bwp_disabled) {
        out->initialUplinkBWP_present = 1;
        enb_build_nr_bwp_uplink_dedicated(ul, &ul->ul_bwps[0], &out->initialUplinkBWP, reason,
                                          with_pucch, with_pusch);
    }

    // 2. Further BWPs, identified by their position in the UE's list.
    if (ul->ul_bwp_count > 1 &&
        list_alloc(&out->uplinkBWP_ToAddModList, (size_t)(ul->ul_bwp_count - 1))) {
        out->uplinkBWP_ToAddModList_present = 1;
        for (int i = 1; i < ul->ul_bwp_count; i++) {
            NrUeUlBwp *b = &ul->ul_bwps[i];
            // The list leaves out the initial BWP, so BWP 1 goes to element 0 and BWP 2 to element
            // 1, while bwp_Id keeps the position in the UE's list.
            NrRrc_BWP_Uplink &e = out->uplinkBWP_ToAddModList.elems[i - 1];
            e.bwp_Id = (uint32_t)i;
            e.bwp_Common_present = 1;
            enb_build_nr_bwp_uplink_common(cell, b->ul_bwp, &e.bwp_Common, with_pucch, with_prach,
                                           with_pusch, sul_target_of(ul));
            e.bwp_Dedicated_present = 1;
            enb_build_nr_bwp_uplink_dedicated(ul, b, &e.bwp_Dedicated, reason, with_pucch,
                                              with_pusch);
        }
    }

    // 3. The first active BWP. An SCell being added keeps its current BWP.
    if (full) {
        const bool scell = ul->sc->table_pos != 0;
        if (!scell) {
            for (int i = 0; i < ul->ul_bwp_count; i++) {
                NrUeUlBwp *b = &ul->ul_bwps[i];
                // A BWP that is already current is skipped, so dci_changed is raised only on a
                // real switch. The flag is never cleared here, which lets a caller collect it over
                // several carriers.
                if (b->ul_bwp->index != cell->first_active_ul_bwp || b == ul->cur_ul_bwp)
                    continue;
                ul->cur_ul_bwp = b;
                if (dci_changed)
                    *dci_changed = 1;
            }
        }
        // If the UE has no current BWP, neither from before nor from the search above, the field
        // is left out.
        if (ul->cur_ul_bwp) {
            out->firstActiveUplinkBWP_Id_present = 1;
            out->firstActiveUplinkBWP_Id = ul->cur_ul_bwp->index;
        }
    }

    // 4. The serving cell's PUSCH settings.
    if (with_pusch)
        enb_build_nr_pusch_serv_cell_config(ul, out);

    // 5. SRS carrier switching from the PCell's normal UL.
    if (ul->srs_only) {
        out->carrierSwitching_present = 1;
        out->carrierSwitching.choice = 1;
        NrRrc_SRS_CarrierSwitching &s = out->carrierSwitching.u.setup;
        s.srs_SwitchFromServCellIndex_present = 1;
        s.srs_SwitchFromServCellIndex = (uint32_t)ul->sc->ue_state->serv_cells[0]->serv_cell_index;
        s.srs_SwitchFromCarrier = 1; // nUL
    }

    // 6. The cell's optional UL BWP features a UE may support come with the
    // UE's capabilities, which are not kept yet.
}

// Finds the dedicated entry of a BWP in a ServingCellConfig or creates it, so that SRS and PUSCH
// rebuilds for the same BWP share one entry. It returns null only if the list cannot grow.
NrRrc_BWP_UplinkDedicated *
nr_uplink_bwp_entry(NrRrc_ServingCellConfig *scc, int bwp_id, int sul, int initial)
{
    NrRrc_UplinkConfig *u = sul ? &scc->supplementaryUplink : &scc->uplinkConfig;
    // The carrier is marked present at once, before an entry is found or added. Callers should
    // therefore ask only for a BWP they are going to fill, or an empty uplink configuration may be
    // sent.
    if (sul)
        scc->supplementaryUplink_present = 1;
    else
        scc->uplinkConfig_present = 1;
    // The initial BWP has its own field and no list entry, so bwp_id is not looked at in this
    // case.
    if (initial) {
        u->initialUplinkBWP_present = 1;
        return &u->initialUplinkBWP;
    }
    for (uint64_t k = 0; k < u->uplinkBWP_ToAddModList.count; k++) {
        NrRrc_BWP_Uplink &e = u->uplinkBWP_ToAddModList.elems[k];
        if ((int)e.bwp_Id == bwp_id) {
            e.bwp_Dedicated_present = 1;
            return &e.bwp_Dedicated;
        }
    }
    NrRrc_BWP_Uplink *e = nr_asn1_list_add(&u->uplinkBWP_ToAddModList);
    if (!e)
        return nullptr;
    u->uplinkBWP_ToAddModList_present = 1;
    // A new entry gets only its id and the dedicated part. The common part stays unset, as this
    // changes a BWP the UE already has.
    e->bwp_Id = (uint32_t)bwp_id;
    e->bwp_Dedicated_present = 1;
    return &e->bwp_Dedicated;
}

// Sends the SRS configuration of all the UE's uplink BWPs again, on the normal uplink and the SUL.
// The reason is passed on and decides in nr_build_srs_config whether the resource sets are
// included.
void
nr_rebuild_srs_configs(int reason, NrUeServCell *sc, NrRrc_ServingCellConfig *scc)
{
    // The array order matters: the loop index is also passed to nr_uplink_bwp_entry as the SUL
    // flag, so the normal uplink must be entry 0 and the SUL entry 1.
    NrUeUlCarrier *carriers[2] = {&sc->ul, &sc->sul};
    for (int c = 0; c < 2; c++) {
        NrUeUlCarrier *ul = carriers[c];
        if (!ul->enabled || !ul->has_srs)
            continue;
        for (int i = 0; i < ul->ul_bwp_count; i++) {
            NrUeUlBwp *b = &ul->ul_bwps[i];
            // Checked before the entry is requested, because nr_uplink_bwp_entry would create one
            // and mark it present even with nothing to put in it.
            if (!b->ue_srs_resource_count && !b->ue_srs_resource_set_count)
                continue;
            if (i == 0 && ul->cell->initial_ul_bwp_disabled)
                continue;
            NrRrc_BWP_UplinkDedicated *d = nr_uplink_bwp_entry(scc, i, c, i == 0);
            if (d)
                nr_build_srs_config(reason, sc, b, d);
        }
    }
}

// Sends the PUSCH-Config again where it no longer matches the UE's state, or everywhere if force
// is set. The ul argument serves only to reach the serving cell; both of its carriers are checked,
// each on its own.
void
nr_rebuild_pusch_configs(NrUeUlCarrier *ul, NrRrc_ServingCellConfig *scc, int *out, int force)
{
    NrUeServCell *sc = ul->sc;
    NrUeUlCarrier *carriers[2] = {&sc->ul, &sc->sul};
    for (int c = 0; c < 2; c++) {
        NrUeUlCarrier *u = carriers[c];
        if (!u->enabled || !u->has_pusch)
            continue;
        bool changed = force != 0;
        for (int i = 0; i < u->ul_bwp_count && !changed; i++) {
            NrUeUlBwp *b = &u->ul_bwps[i];
            const NrUlBwp *w = b->ul_bwp;
            const NrCell *cell = carrier_cell(u);
            // A configuration is out of date if it was never sent or if either MCS table would now
            // come out differently, for instance after the UE context changed. The comparison must
            // use the same arguments as nr_build_pusch_config, or it would report changes that do
            // not exist.
            changed = !b->pusch_cfg_sent ||
                      b->mcs_table !=
                              nr_ue_mcs_table(cell, sc->band, w->mcs_table, sc->ue_state, 1, 0) ||
                      b->mcs_table_tp !=
                              nr_ue_mcs_table(cell, sc->band, w->mcs_table_tp, sc->ue_state, 1, 0);
        }
        if (!changed)
            continue;
        NrRrc_UplinkConfig *uc = c ? &scc->supplementaryUplink : &scc->uplinkConfig;
        // One changed BWP is enough to rebuild all BWPs of the carrier. Each rebuild stores the
        // new tables, so a later call without force finds no difference for the BWPs written here.
        for (int i = 0; i < u->ul_bwp_count; i++) {
            if (i == 0 && u->cell->initial_ul_bwp_disabled)
                continue;
            NrRrc_BWP_UplinkDedicated *d = nr_uplink_bwp_entry(scc, i, c, i == 0);
            // The target entry may already exist from an SRS rebuild, which is fine, but it must
            // not hold a PUSCH-Config. This limits a ServingCellConfig to one PUSCH rebuild per
            // BWP.
            if (d)
                set_pusch_config(d, u, &u->ul_bwps[i]);
        }
        enb_build_nr_pusch_serv_cell_config(u, uc);
        // The flag is only raised, never cleared, so the caller initialises it and can use it over
        // several calls to learn whether anything was written.
        if (out)
            *out = 1;
    }
    (void)ul;
}
