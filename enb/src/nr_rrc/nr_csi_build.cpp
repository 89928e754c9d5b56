// CSI configuration of an NR UE (see the header).
#include "enb/nr_rrc/nr_csi_build.h"

#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ue_svc.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Report periods of CSI-ReportPeriodicityAndOffset, slots.
constexpr int report_periods[10] = {4, 5, 8, 10, 16, 20, 40, 80, 160, 320};
// Resource periods of CSI-ResourcePeriodicityAndOffset, slots.
constexpr int resource_periods[13] = {4, 5, 8, 10, 16, 20, 32, 40, 64, 80, 160, 320, 640};

// Resizes the list to n elements and returns its element array, or null when that fails. Most
// callers treat null as out of memory. The size is absolute, so a caller that appends must pass
// the old count plus the new one, as enb_build_nr_csi_pcell_report_configs does.
template <typename L>
auto
list_alloc(L *l, size_t n) -> decltype(l->elems)
{
    return nr_asn1_list_resize(l, n);
}

// Decides both cqi_FormatIndicator and cqi_Table in enb_build_nr_csi_report_config, so the two
// fields appear together or not at all. A new quantity that carries a CQI has to be added here.
bool
has_cqi(int q)
{
    return q == NR_CSI_RQ_CRI_RI_PMI_CQI || q == NR_CSI_RQ_CRI_RI_I1_CQI ||
           q == NR_CSI_RQ_CRI_RI_CQI || q == NR_CSI_RQ_CRI_RI_LI_PMI_CQI;
}

bool
is_redcap(const NrUeCtx *ue)
{
    return ue->redcap_type != 0;
}

// Whether a BWP with access restriction @p access admits @p ue.
bool
access_admits(const NrUeCtx *ue, int access, int reserved_normal, int reserved_redcap)
{
    // Each kind of UE is refused only by a BWP reserved for the other kind, so an unrestricted BWP
    // admits both. The reserved values are parameters because DL and UL BWPs have separate access
    // constants.
    return is_redcap(ue) ? access != reserved_normal : access != reserved_redcap;
}

// The UE's DL BWP index of the cell BWP @p bwp_id, -1 when the UE has none.
int
ue_dl_bwp_index(const NrUeServCell *sc, int bwp_id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if (sc->dl_bwps[i].dl_bwp && sc->dl_bwps[i].dl_bwp->bwp_id == bwp_id)
            return i;
    return -1;
}

// Callers use the pointer they just tested right after this call, with no second check, so they
// depend on the assertion not returning.
void
csi_oom()
{
    tvk_assert_fail("out of memory", __FILE__, __LINE__, __func__);
}

// Expiry of an aperiodic trigger state's timer: the state is due and the
// next UL grant of the serving cell requests it.
void
ap_csi_timer_cb(void *opaque, Timer *)
{
    // The opaque pointer is the trigger state that nr_ue_init_pcell_csi registered with the timer.
    // It points into the ap_csi_triggers array, so the array must not be moved or freed while a
    // timer runs.
    NrUeApCsiTrigger *t = static_cast<NrUeApCsiTrigger *>(opaque);
    NrUeServCell *sc = t->sc;
    t->state = NR_UE_CSI_APERIODIC_TRIGGER;
    // One bit per trigger state, at its index: the state with index 2 sets 0x4. Several expired
    // states can therefore be pending at once.
    sc->ap_csi_pending_mask |= 1u << t->index;
    nr_ue_update_sched_elem(sc);
}

/* ---- Bit strings ---- */

void
bits(ASN1BitString *s, int n, uint64_t v)
{
    if (asn1_set_bit_string_int(s, n, v) < 0)
        csi_oom();
}

// A bit string of @p n bits whose bit i (the i-th from the first) is bit
// i % 64 of word i / 64 of @p w.
void
bits_long(ASN1BitString *s, int n, const uint64_t *w)
{
    // 32 bytes hold the 256 bits that the assertion below allows. The buffer starts zeroed because
    // the loop only sets bits.
    uint8_t data[32] = {};
    TVK_ASSERT(n <= 256);
    // The bit order turns round here: the words count from the least significant bit, the bit
    // string from the most significant bit of each byte. Bit 0 becomes 0x80 of data[0], and bit 9
    // becomes 0x40 of data[1].
    for (int i = 0; i < n; i++)
        if ((w[i / 64] >> (i % 64)) & 1)
            data[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    if (asn1_set_bit_string_bytes(s, data, (uint64_t)n) < 0)
        csi_oom();
}

/* ---- Resources ---- */

void
fill_rs_map(NrRrc_CSI_RS_ResourceMapping *o, const NrCsiRsMap &m)
{
    // Bit string length of each frequency allocation alternative, indexed by its choice value. The
    // order must stay that of the ASN.1 choice.
    static const int bitmap_bits[4] = {4, 12, 3, 6};
    o->frequencyDomainAllocation.choice = m.freq_alloc;
    // The bitmap is written through row1 whichever alternative was chosen, which relies on all of
    // them being bit strings at the same place in the union. The mask keeps the table index within
    // its four entries.
    bits(&o->frequencyDomainAllocation.u.row1, bitmap_bits[m.freq_alloc & 3], m.bitmap);
    o->nrofPorts = m.n_port_code;
    o->firstOFDMSymbolInTimeDomain = m.first_symb;
    // Zero stands for no second symbol, and the optional field is then left out.
    if (m.first_symb2) {
        o->firstOFDMSymbolInTimeDomain2_present = 1;
        o->firstOFDMSymbolInTimeDomain2 = m.first_symb2;
    }
    o->cdm_Type = m.cdm_type;
    o->density.choice = m.density;
    // Only the density of one half says which PRBs are used, the even or the odd ones; for the
    // other densities odd_prbs is ignored.
    if (m.density == 0)
        o->density.u.dot5 = m.odd_prbs; // evenPRBs, oddPRBs
    o->freqBand.startingRB = m.rb_start;
    o->freqBand.nrofRBs = m.l_crb;
}

void
set_resource_period(NrRrc_CSI_ResourcePeriodicityAndOffset *p, int period, int offset)
{
    int k = 0;
    // The position in the table is the choice value: a period of 20 slots stops at k = 5. The scan
    // ends at the last entry at the latest, so a period that is not in the table, such as 30,
    // leaves k = 12 and trips the assertion.
    while (k < 12 && resource_periods[k] != period)
        k++;
    TVK_ASSERT(resource_periods[k] == period);
    p->choice = (uint32_t)k;
    // Every alternative is an INTEGER offset at the same place.
    p->u.slots4 = (uint32_t)offset;
}

void
build_nzp(NrRrc_CSI_MeasConfig *mc, const NrCsiCfg &c)
{
    // With no resources configured the list stays absent, rather than being sent empty.
    if (c.n_nzp <= 0 || !list_alloc(&mc->nzp_CSI_RS_ResourceToAddModList, (size_t)c.n_nzp))
        return;
    mc->nzp_CSI_RS_ResourceToAddModList_present = 1;
    for (int i = 0; i < c.n_nzp; i++) {
        const NrNzpCsiRs &r = c.nzp[i];
        NrRrc_NZP_CSI_RS_Resource &o = mc->nzp_CSI_RS_ResourceToAddModList.elems[i];
        o.nzp_CSI_RS_ResourceId = (uint32_t)r.id;
        fill_rs_map(&o.resourceMapping, r.map);
        o.powerControlOffset = r.power_control_offset;
        // 255 marks a resource without a configured offset to the SS power; the field is then
        // omitted.
        if (r.ss_offset_idx != 255) {
            o.powerControlOffsetSS_present = 1;
            o.powerControlOffsetSS = r.ss_offset_idx;
        }
        o.scramblingID = r.scrambling_id;
        // Only a periodic resource carries its timing and its QCL reference here. An aperiodic one
        // gets its TCI state through the trigger state instead, in nr_build_ap_csi_trigger_states.
        // A negative qcl_id means that no reference is configured.
        if (r.periodic) {
            o.periodicityAndOffset_present = 1;
            set_resource_period(&o.periodicityAndOffset, r.period, r.offset);
            if (r.qcl_id >= 0) {
                o.qcl_InfoPeriodicCSI_RS_present = 1;
                o.qcl_InfoPeriodicCSI_RS = (uint32_t)r.qcl_id;
            }
        }
    }
}

void
build_nzp_sets(NrRrc_CSI_MeasConfig *mc, const NrCsiCfg &c)
{
    if (c.n_nzp_set <= 0 ||
        !list_alloc(&mc->nzp_CSI_RS_ResourceSetToAddModList, (size_t)c.n_nzp_set))
        return;
    mc->nzp_CSI_RS_ResourceSetToAddModList_present = 1;
    for (int i = 0; i < c.n_nzp_set; i++) {
        const NrNzpCsiRsSet &s = c.nzp_set[i];
        NrRrc_NZP_CSI_RS_ResourceSet &o = mc->nzp_CSI_RS_ResourceSetToAddModList.elems[i];
        o.nzp_CSI_ResourceSetId = (uint32_t)s.id;
        if (!list_alloc(&o.nzp_CSI_RS_Resources, s.n_rsc))
            csi_oom();
        // The set holds positions in the cell's nzp array, while the message needs resource
        // identifiers, so each entry is translated. If rsc[k] is 3 and nzp[3].id is 7, then 7 is
        // sent. The other set and configuration references in this namespace follow the same
        // scheme.
        for (int k = 0; k < s.n_rsc; k++)
            o.nzp_CSI_RS_Resources.elems[k] = (uint32_t)c.nzp[s.rsc[k]].id;
        if (s.repetition) {
            o.repetition_present = 1;
            o.repetition = 0; // on
        }
        if (s.trs_info) {
            o.trs_Info_present = 1;
            o.trs_Info = 0; // true
        }
    }
}

void
build_im(NrRrc_CSI_MeasConfig *mc, const NrCsiCfg &c)
{
    if (c.n_im > 0 && list_alloc(&mc->csi_IM_ResourceToAddModList, (size_t)c.n_im)) {
        mc->csi_IM_ResourceToAddModList_present = 1;
        for (int i = 0; i < c.n_im; i++) {
            const NrCsiIm &r = c.im[i];
            NrRrc_CSI_IM_Resource &o = mc->csi_IM_ResourceToAddModList.elems[i];
            o.csi_IM_ResourceId = (uint32_t)r.id;
            o.csi_IM_ResourceElementPattern_present = 1;
            o.csi_IM_ResourceElementPattern.choice = r.pattern;
            if (r.pattern == 0) {
                // The field counts the even subcarriers, so the subcarrier number is halved:
                // subcarrier 6 is sent as 3.
                o.csi_IM_ResourceElementPattern.u.pattern0.subcarrierLocation_p0 = r.sc_loc / 2u;
                o.csi_IM_ResourceElementPattern.u.pattern0.symbolLocation_p0 = r.symb_loc;
            } else if (r.pattern == 1) {
                // This pattern starts on every fourth subcarrier, so the value is a quarter of the
                // subcarrier number: 8 is sent as 2.
                o.csi_IM_ResourceElementPattern.u.pattern1.subcarrierLocation_p1 = r.sc_loc / 4u;
                o.csi_IM_ResourceElementPattern.u.pattern1.symbolLocation_p1 = r.symb_loc;
            } else {
                tvk_assert_fail("csi_im->pattern <= 1", __FILE__, __LINE__, __func__);
            }
            o.freqBand_present = 1;
            o.freqBand.startingRB = r.rb_start;
            o.freqBand.nrofRBs = r.l_crb;
            // A period of zero means that the resource has no periodicity of its own, and the
            // field stays absent. Any other value must be in resource_periods, or
            // set_resource_period asserts.
            if (r.period > 0) {
                o.periodicityAndOffset_present = 1;
                set_resource_period(&o.periodicityAndOffset, r.period, r.offset);
            }
        }
    }
    if (c.n_im_set > 0 && list_alloc(&mc->csi_IM_ResourceSetToAddModList, (size_t)c.n_im_set)) {
        mc->csi_IM_ResourceSetToAddModList_present = 1;
        for (int i = 0; i < c.n_im_set; i++) {
            const NrCsiImSet &s = c.im_set[i];
            NrRrc_CSI_IM_ResourceSet &o = mc->csi_IM_ResourceSetToAddModList.elems[i];
            o.csi_IM_ResourceSetId = (uint32_t)s.id;
            if (!list_alloc(&o.csi_IM_Resources, s.n_rsc))
                csi_oom();
            for (int k = 0; k < s.n_rsc; k++)
                o.csi_IM_Resources.elems[k] = (uint32_t)c.im[s.rsc[k]].id;
        }
    }
    if (c.n_ssb_set > 0 && list_alloc(&mc->csi_SSB_ResourceSetToAddModList, (size_t)c.n_ssb_set)) {
        mc->csi_SSB_ResourceSetToAddModList_present = 1;
        for (int i = 0; i < c.n_ssb_set; i++) {
            const NrCsiSsbSet &s = c.ssb_set[i];
            NrRrc_CSI_SSB_ResourceSet &o = mc->csi_SSB_ResourceSetToAddModList.elems[i];
            o.csi_SSB_ResourceSetId = (uint32_t)s.id;
            if (!list_alloc(&o.csi_SSB_ResourceList, s.n_ssb))
                csi_oom();
            for (int k = 0; k < s.n_ssb; k++)
                o.csi_SSB_ResourceList.elems[k] = s.ssb[k];
        }
    }
}

// The cell DL BWP of @p bwp_id, or null.
const NrDlBwp *
cell_dl_bwp(const NrCell *cell, int bwp_id)
{
    // Searches by identifier because a BWP's position in the cell's array need not equal its
    // bwp_id.
    for (int i = 0; i < cell->dl_bwp_count; i++)
        if (cell->dl_bwp[i].bwp_id == bwp_id)
            return &cell->dl_bwp[i];
    return nullptr;
}

// CSI-ResourceConfigs of the BWPs the UE may use.
void
build_rsc_cfgs(NrRrc_CSI_MeasConfig *mc, const NrUeServCell *sc)
{
    const NrCell *cell = sc->cell;
    const NrCsiCfg &c = cell->csi;
    const NrUeCtx *ue = sc->ue_state;
    for (int i = 0; i < c.n_rsc_cfg; i++) {
        const NrCsiRscCfg &r = c.rsc_cfg[i];
        const NrDlBwp *bwp = cell_dl_bwp(cell, r.bwp_id);
        // Two filters apply: the BWP must exist in the cell and admit this kind of UE, and the UE
        // must also have been given it. A resource configuration that fails either one is skipped
        // without an error.
        if (!bwp || !access_admits(ue, bwp->access, NR_BWP_ACCESS_NORMAL, NR_BWP_ACCESS_REDCAP))
            continue;
        const int ue_bwp = ue_dl_bwp_index(sc, r.bwp_id);
        if (ue_bwp < 0)
            continue;
        // Elements are added one at a time because the filters above make the final count unknown
        // in advance.
        NrRrc_CSI_ResourceConfig *o = nr_asn1_list_add(&mc->csi_ResourceConfigToAddModList);
        if (!o)
            csi_oom();
        o->csi_ResourceConfigId = (uint32_t)r.id;
        // NZP CSI-RS and SSB sets share one alternative of the choice and may both be present.
        // CSI-IM is the other alternative, so an im_set is used only when the configuration has
        // neither of the first two; a configuration with no set at all asserts.
        if (r.nzp_set >= 0 || r.ssb_set >= 0) {
            o->csi_RS_ResourceSetList.choice = 0; // nzp-CSI-RS-SSB
            auto &l = o->csi_RS_ResourceSetList.u.nzp_CSI_RS_SSB;
            if (r.nzp_set >= 0) {
                if (!list_alloc(&l.nzp_CSI_RS_ResourceSetList, 1))
                    csi_oom();
                l.nzp_CSI_RS_ResourceSetList_present = 1;
                l.nzp_CSI_RS_ResourceSetList.elems[0] = (uint32_t)c.nzp_set[r.nzp_set].id;
            }
            if (r.ssb_set >= 0) {
                if (!list_alloc(&l.csi_SSB_ResourceSetList, 1))
                    csi_oom();
                l.csi_SSB_ResourceSetList_present = 1;
                l.csi_SSB_ResourceSetList.elems[0] = (uint32_t)c.ssb_set[r.ssb_set].id;
            }
        } else {
            if (r.im_set < 0)
                tvk_assert_fail("csi_rsc->csi_im_set_rsc_count > 0", __FILE__, __LINE__, __func__);
            o->csi_RS_ResourceSetList.choice = 1; // csi-IM-ResourceSetList
            auto &l = o->csi_RS_ResourceSetList.u.csi_IM_ResourceSetList;
            if (!list_alloc(&l, 1))
                csi_oom();
            l.elems[0] = (uint32_t)c.im_set[r.im_set].id;
        }
        // The UE's own BWP position is sent, not the cell's bwp_id. If the UE's only BWP is the
        // cell's BWP 2, the value is 0.
        o->bwp_Id = (uint32_t)ue_bwp;
        o->resourceType = r.type;
    }
    // When the filters rejected every configuration, the list has no elements and must be marked
    // absent.
    mc->csi_ResourceConfigToAddModList_present = mc->csi_ResourceConfigToAddModList.count > 0;
}

// The UE UL BWP index of cell UL BWP index @p ul_bwp_index on the PCell's
// PUCCH carrier.
int
ue_ul_bwp_of(const NrUeServCell *pcell, int ul_bwp_index)
{
    // PUCCH may be on a carrier other than the PCell's normal uplink. The pointer is followed when
    // it is set, otherwise the PCell's own uplink is searched.
    const NrUeUlCarrier *ul = pcell->pucch_ul ? pcell->pucch_ul : &pcell->ul;
    for (int i = 0; i < ul->ul_bwp_count; i++)
        if (ul->ul_bwps[i].ul_bwp && ul->ul_bwps[i].ul_bwp->index == ul_bwp_index)
            return i;
    return -1;
}

// codebookConfig of report configuration @p crc.
void
build_codebook(NrRrc_CodebookConfig *o, const NrCsiReport *crc)
{
    struct Pair {
        uint8_t n1, n2;
    };
    // The n1-n2 alternatives of moreThanTwo, in their order.
    static const Pair pairs[13] = {{2, 1}, {2, 2}, {4, 1},  {3, 2}, {6, 1}, {4, 2}, {8, 1},
                                   {4, 3}, {6, 2}, {12, 1}, {4, 4}, {8, 2}, {16, 1}};
    o->codebookType.choice = 0; // type1
    auto &t1 = o->codebookType.u.type1;
    t1.subType.choice = 0; // typeI-SinglePanel
    t1.codebookMode = crc->cb.mode;
    auto &sp = t1.subType.u.typeI_SinglePanel;
    // Two antenna ports use a fixed restriction of 6 bits and no n1-n2 pair. Every other port
    // count takes the second alternative, so crc must then hold a pair from the table above.
    if (crc->n_ports == 2) {
        sp.nrOfAntennaPorts.choice = 0; // two
        bits_long(&sp.nrOfAntennaPorts.u.two.twoTX_CodebookSubsetRestriction, 6,
                  crc->cb.subset_restriction);
    } else {
        sp.nrOfAntennaPorts.choice = 1; // moreThanTwo
        auto &m = sp.nrOfAntennaPorts.u.moreThanTwo;
        int k = 0;
        // The position of the pair is the choice value, so the table must keep its order. For n1 =
        // 4 and n2 = 2 the search stops at k = 5. An unknown pair ends at the last entry and trips
        // the assertion, unless it equals that entry.
        while (k < 12 && !(pairs[k].n1 == crc->cb.n1 && pairs[k].n2 == crc->cb.n2))
            k++;
        TVK_ASSERT(pairs[k].n1 == crc->cb.n1 && pairs[k].n2 == crc->cb.n2);
        m.n1_n2.choice = (uint32_t)k;
        // Every alternative is a bit string at the same place, of the
        // codebook's size.
        bits_long(&m.n1_n2.u.two_one_TypeI_SinglePanel_Restriction, crc->codebook_size,
                  crc->cb.subset_restriction);
        // The i2 restriction is sent only for the quantity that reports i1 without a full PMI.
        if (crc->quantity == NR_CSI_RQ_CRI_RI_I1_CQI) {
            m.typeI_SinglePanel_codebookSubsetRestriction_i2_present = 1;
            bits(&m.typeI_SinglePanel_codebookSubsetRestriction_i2, 16, crc->subset_restriction_i2);
        }
    }
    bits(&sp.typeI_SinglePanel_ri_Restriction, 8, crc->cb.ri_restriction);
}

// One rank's port list of a non-PMI port indication into @p list (its
// first @p rank entries of @p ports); @p present set when the rank has one.
template <typename L>
void
rank_ports(L *list, uint32_t *present, const int8_t *ports, int rank)
{
    // A negative first port means that the rank is not given for this resource. The list is then
    // neither allocated nor marked present.
    if (ports[0] < 0)
        return;
    if (!list_alloc(list, (size_t)rank))
        csi_oom();
    *present = 1;
    for (int k = 0; k < rank; k++)
        list->elems[k] = (uint32_t)ports[k];
}

void
rank1_port(uint32_t *v, uint32_t *present, const int8_t *ports)
{
    // Rank 1 has a single port, which is a plain integer in the message and not a list, hence a
    // function apart from rank_ports. The negative marker has the same meaning.
    if (ports[0] < 0)
        return;
    *present = 1;
    *v = (uint32_t)ports[0];
}

// non-PMI-PortIndication: one PortIndexFor8Ranks per NZP CSI-RS resource
// of the channel-measurement set, with the ranks whose list is given.
void
build_non_pmi(NrRrc_CSI_ReportConfig_non_PMI_PortIndication *out, uint32_t *present,
              const NrCsiReport *crc)
{
    const int n = crc->non_pmi_n_rsc;
    if (n <= 0 || !crc->non_pmi_ports)
        return;
    if (!list_alloc(out, (size_t)n))
        csi_oom();
    *present = 1;
    for (int i = 0; i < n; i++) {
        // The ports are one flat array: eight ranks per resource, each with
        // NR_CSI_NON_PMI_RANK_LEN entries, whatever the number of ports. For resource 1 and rank 3
        // the offset is 8 + 2 = 10 such blocks.
        const int8_t *p = &crc->non_pmi_ports[(size_t)i * 8 * NR_CSI_NON_PMI_RANK_LEN];
        // Ranks count from 1, while the blocks of a resource count from 0.
        auto r = [&](int rank) { return p + NR_CSI_NON_PMI_RANK_LEN * (rank - 1); };
        NrRrc_PortIndexFor8Ranks &e = out->elems[i];
        // The alternatives run from the most ports to the fewest, so 8 ports is choice 0 and 1
        // port is choice 3. A single port leaves nothing to indicate, and no list follows.
        switch (crc->n_ports) {
        case 1:
            e.choice = 3; // portIndex1
            break;
        case 2: {
            e.choice = 2;
            auto &x = e.u.portIndex2;
            rank1_port(&x.rank1_2, &x.rank1_2_present, r(1));
            rank_ports(&x.rank2_2, &x.rank2_2_present, r(2), 2);
            break;
        }
        case 4: {
            e.choice = 1;
            auto &x = e.u.portIndex4;
            rank1_port(&x.rank1_4, &x.rank1_4_present, r(1));
            rank_ports(&x.rank2_4, &x.rank2_4_present, r(2), 2);
            rank_ports(&x.rank3_4, &x.rank3_4_present, r(3), 3);
            rank_ports(&x.rank4_4, &x.rank4_4_present, r(4), 4);
            break;
        }
        default: {
            TVK_ASSERT(crc->n_ports == 8);
            e.choice = 0;
            auto &x = e.u.portIndex8;
            rank1_port(&x.rank1_8, &x.rank1_8_present, r(1));
            rank_ports(&x.rank2_8, &x.rank2_8_present, r(2), 2);
            rank_ports(&x.rank3_8, &x.rank3_8_present, r(3), 3);
            rank_ports(&x.rank4_8, &x.rank4_8_present, r(4), 4);
            rank_ports(&x.rank5_8, &x.rank5_8_present, r(5), 5);
            rank_ports(&x.rank6_8, &x.rank6_8_present, r(6), 6);
            rank_ports(&x.rank7_8, &x.rank7_8_present, r(7), 7);
            rank_ports(&x.rank8_8, &x.rank8_8_present, r(8), 8);
            break;
        }
        }
    }
}

} // namespace

/* ---- Reports of a UE ---- */

NrUeCsiReport *
nr_ue_add_csi_report_config(NrUeCtx *ue, NrUeServCell *owner, NrUeServCell *sc,
                            const NrCsiReport *crc)
{
    // Takes the lowest free identifier of the owner: with csi_report_ids at binary 1011 the new
    // report gets 2. Identifiers given back by nr_ue_csi_detach_scell are therefore used again.
    // Running out of them is an assertion failure, not an error return.
    int id = -1;
    for (int i = 0; i < NR_UE_CSI_REPORT_MAX && id < 0; i++)
        if (!((owner->csi_report_ids >> i) & 1))
            id = i;
    if (!(id >= 0))
        tvk_assert_fail("id >= 0", __FILE__, __LINE__, __func__);
    NrUeCsiReport *r = tvk_new<NrUeCsiReport>();
    if (!r)
        csi_oom();
    // The report keeps a pointer into the cell's CSI configuration, so that configuration must
    // outlive it. The owner holds the list and the identifiers, while sc is the cell being
    // measured; for an SCell's report the two differ.
    r->crc = crc;
    r->sc = sc;
    r->id = (uint8_t)id;
    // No uplink BWP is chosen yet. A periodic report needs a valid index here before
    // enb_build_nr_csi_report_config can describe it.
    r->ul_bwp_index = -1;
    // The CQI table as configured (1..4), narrowed to the UE's PDSCH MCS
    // tables on the band: CQI tables 1..4 go with MCS tables 0..3.
    r->cqi_table = crc->cqi_table ? (uint8_t)nr_ue_mcs_table(sc->cell, sc->band, crc->cqi_table - 1,
                                                             ue, 0, 0)
                                  : 0;
    list_add_tail(&r->link, &owner->csi_reports);
    // Marks the identifier as taken. The constant is 64 bits wide so that the shift stays valid
    // for identifiers above 31.
    owner->csi_report_ids |= UINT64_C(1) << id;
    return r;
}

int
nr_ue_can_report_csi(const NrUeCtx *ue, const NrCsiReport *crc)
{
    // An aperiodic report is sent on a granted PUSCH and needs no PUCCH, so no BWP condition
    // applies to it.
    if (!crc->periodic)
        return 1;
    // A periodic report goes on PUCCH of its UL BWP, which must admit the
    // UE on the PCell's UL cell.
    const NrUeServCell *pc = ue->serv_cells[0];
    // Falls back to the UE's own cell when there is no PCell entry, or when it has no PUCCH
    // carrier with a cell set.
    const NrCell *ul_cell =
            pc && pc->pucch_ul && pc->pucch_ul->cell ? pc->pucch_ul->cell : ue->cell;
    for (int i = 0; i < ul_cell->ul_bwp_count; i++) {
        const NrUlBwp &b = ul_cell->ul_bwp[i];
        if (b.bwp_id == crc->ul_bwp_id)
            return access_admits(ue, b.access, NR_UL_BWP_ACCESS_NORMAL, NR_UL_BWP_ACCESS_REDCAP);
    }
    // The report's uplink BWP does not exist on the cell that carries PUCCH, so the report cannot
    // be used.
    return 0;
}

void
nr_ue_init_pcell_csi(NrUeCtx *ue, NrUeServCell *pcell)
{
    const NrCell *cell = pcell->cell;
    const NrCsiCfg &c = cell->csi;
    EnbCtx *enb = cell->cell_common.enb;

    // 1. One trigger state per aperiodic report configuration of the cell,
    // for a PCell that has none yet.
    TVK_ASSERT(!pcell->ap_csi_triggers && list_empty(&pcell->csi_reports));
    pcell->ap_csi_trigger_count = c.n_aperiodic_report;
    if (c.n_aperiodic_report > 0) {
        // The memory must be zeroed: a trigger state whose timer is never initialised keeps a null
        // wheel, which nr_ue_free_csi tests before it stops the timer.
        pcell->ap_csi_triggers = static_cast<NrUeApCsiTrigger *>(
                tvk_mallocz(sizeof(NrUeApCsiTrigger) * (size_t)c.n_aperiodic_report));
        if (!pcell->ap_csi_triggers)
            csi_oom();
    }

    // 2. The reports the UE may use, in configuration order.
    int j = 0;
    for (int i = 0; i < c.n_report; i++) {
        const NrCsiReport *crc = &c.report[i];
        if (!nr_ue_can_report_csi(ue, crc))
            continue;
        NrUeCsiReport *r = nr_ue_add_csi_report_config(ue, pcell, pcell, crc);
        // A periodic report joins no trigger state. It exists in the list from here on, but is
        // left out of the message until it has a PUCCH resource.
        if (crc->periodic)
            continue;
        TVK_ASSERT(j < pcell->ap_csi_trigger_count);
        NrUeApCsiTrigger *t = &pcell->ap_csi_triggers[j];
        // The index is both the position in the array and the bit in ap_csi_pending_mask. It
        // advances only for aperiodic reports, so it can differ from the report's identifier: a
        // periodic report followed by an aperiodic one gives the latter identifier 1 and trigger
        // index 0.
        t->index = j++;
        t->sc = pcell;
        t->reports[0] = r;
        t->associated_reports_count = 1;
        t->pending = 0;
        t->state = NR_UE_CSI_APERIODIC_IDLE;
        if (enb)
            lte_timer_init(&enb->wheel, &t->timer, ap_csi_timer_cb, t);
    }

    // 3. Every aperiodic report configuration has its trigger state.
    if (j != pcell->ap_csi_trigger_count)
        tvk_assert_fail("j == sc->ap_csi_trigger_count", __FILE__, __LINE__, __func__);
}

void
nr_ue_free_csi(NrUeServCell *sc)
{
    // Timers are stopped before the array is freed, since each one lies inside an element and its
    // callback would use that element.
    for (int i = 0; sc->ap_csi_triggers && i < sc->ap_csi_trigger_count; i++)
        if (sc->ap_csi_triggers[i].timer.wheel)
            lte_timer_stop(&sc->ap_csi_triggers[i].timer);
    tvk_free(sc->ap_csi_triggers);
    sc->ap_csi_triggers = nullptr;
    sc->ap_csi_trigger_count = 0;
    sc->ap_csi_pending_mask = 0;
    // A null next pointer means that the list head was never initialised. Walking such a list
    // would follow the null pointer.
    if (!sc->csi_reports.next)
        return;
    while (!list_empty(&sc->csi_reports)) {
        NrUeCsiReport *r = list_first_entry(&sc->csi_reports, NrUeCsiReport, link);
        list_del(&r->link);
        tvk_free(r);
    }
    sc->csi_report_ids = 0;
}

void
nr_ue_csi_detach_scell(NrUeServCell *pcell, NrUeServCell *sc)
{
    // The trigger states are cleared before the reports are freed, because this loop reads the sc
    // of each report and must leave no pointer to a freed one.
    for (int i = 0; pcell->ap_csi_triggers && i < pcell->ap_csi_trigger_count; i++) {
        NrUeApCsiTrigger *t = &pcell->ap_csi_triggers[i];
        // The array is compacted in place, with n the next position to write. It never passes k,
        // so no entry is overwritten before it is read: removing B from A, B, C leaves A, C and n
        // = 2.
        int n = 0, removed = 0;
        for (int k = 0; k < t->associated_reports_count; k++) {
            if (t->reports[k]->sc == sc)
                removed++;
            else
                t->reports[n++] = t->reports[k];
        }
        if (!removed)
            continue;
        t->associated_reports_count = n;
        // The stamp advances each time the set of reports in the state changes, as it also does
        // when scell_csi_reports adds one.
        t->stamp++;
        // The first report of a state is the PCell's own, placed there by nr_ue_init_pcell_csi, so
        // detaching an SCell cannot empty it. Calling this with the PCell itself as sc would break
        // that rule.
        if (!(t->associated_reports_count != 0))
            tvk_assert_fail("cat->associated_reports_count != 0", __FILE__, __LINE__, __func__);
    }
    if (!pcell->csi_reports.next)
        return;
    for (ListHead *it = pcell->csi_reports.next, *nx; it != &pcell->csi_reports; it = nx) {
        // The next element is read first because the current one may be freed below.
        nx = it->next;
        NrUeCsiReport *r = list_entry(it, NrUeCsiReport, link);
        if (r->sc != sc)
            continue;
        pcell->csi_report_ids &= ~(UINT64_C(1) << r->id);
        list_del(&r->link);
        tvk_free(r);
    }
}

/* ---- CSI-MeasConfig ---- */

void
enb_build_nr_csi_report_config(NrUeCtx *ue, const NrUeCsiReport *r, NrRrc_CSI_ReportConfig *out)
{
    const NrCsiReport *crc = r->crc;
    const NrCell *cell = r->sc->cell;
    // Resource configuration indices refer to the measured cell, which for an SCell's report is
    // not the PCell. Timing and PUCCH values further down come from the PCell, which carries the
    // report.
    const NrCsiCfg &c = cell->csi;
    NrUeServCell *pcell = ue->serv_cells[0];

    out->reportConfigId = r->id;
    // The carrier is given only when the measured cell is not the one whose configuration holds
    // the report; its absence means the PCell.
    if (r->sc != pcell) {
        out->carrier_present = 1;
        out->carrier = (uint32_t)r->sc->serv_cell_index;
    }
    out->resourcesForChannelMeasurement = (uint32_t)c.rsc_cfg[crc->cm_cfg].id;
    if (crc->im_cfg >= 0) {
        out->csi_IM_ResourcesForInterference_present = 1;
        out->csi_IM_ResourcesForInterference = (uint32_t)c.rsc_cfg[crc->im_cfg].id;
    }
    if (crc->nzp_im_cfg >= 0) {
        out->nzp_CSI_RS_ResourcesForInterference_present = 1;
        out->nzp_CSI_RS_ResourcesForInterference = (uint32_t)c.rsc_cfg[crc->nzp_im_cfg].id;
    }

    if (crc->periodic) {
        // A periodic report must already have its PUCCH resource. The filter in
        // enb_build_nr_csi_pcell_report_configs keeps out those without one; another caller has to
        // ensure it.
        TVK_ASSERT(r->rsc);
        out->reportConfigType.choice = 0; // periodic
        auto &p = out->reportConfigType.u.periodic;
        int k = 0;
        // As with the resource periods, the table position is the choice value: 20 slots gives k =
        // 5, and a period that is not listed trips the assertion. This table is shorter and has no
        // 32 or 64, so the two are not interchangeable.
        while (k < 9 && report_periods[k] != crc->period)
            k++;
        TVK_ASSERT(report_periods[k] == crc->period);
        p.reportSlotConfig.choice = (uint32_t)k;
        // Every alternative is an INTEGER offset at the same place.
        p.reportSlotConfig.u.slots4 = (uint32_t)r->rsc->rsc.slot_offset;
        NrRrc_PUCCH_CSI_Resource *e = list_alloc(&p.pucch_CSI_ResourceList, 1);
        if (!e)
            csi_oom();
        // The report stores the cell's index of the BWP, while the message needs its position
        // among the UE's uplink BWPs.
        const int ul_bwp = ue_ul_bwp_of(pcell, r->ul_bwp_index);
        TVK_ASSERT(ul_bwp >= 0);
        e->uplinkBandwidthPartId = (uint32_t)ul_bwp;
        e->pucch_Resource = r->rsc->id;
    } else {
        out->reportConfigType.choice = 3; // aperiodic
        auto &a = out->reportConfigType.u.aperiodic;
        // One offset per PUSCH allocation that a DCI 0_1 can pick.
        const NrHarqTiming &h = pcell->cell->harq;
        // The list gets at least one entry even when the cell has no PUSCH time allocation table.
        const int n = h.n_pusch_tdra > 0 ? h.n_pusch_tdra : 1;
        if (!list_alloc(&a.reportSlotOffsetList, (size_t)n))
            csi_oom();
        // The second condition matters only in that case: it stops the loop from reading an
        // allocation that does not exist.
        for (int k = 0; k < n && k < h.n_pusch_tdra; k++)
            a.reportSlotOffsetList.elems[k] = h.pusch_tdra[k].k2;
    }

    out->reportQuantity.choice = crc->quantity;
    out->reportFreqConfiguration_present = 1;
    if (has_cqi(crc->quantity)) {
        out->reportFreqConfiguration.cqi_FormatIndicator_present = 1;
        out->reportFreqConfiguration.cqi_FormatIndicator = 0; // widebandCQI
    }
    if (nr_csi_report_has_pmi(crc->quantity)) {
        out->reportFreqConfiguration.pmi_FormatIndicator_present = 1;
        out->reportFreqConfiguration.pmi_FormatIndicator = 0; // widebandPMI
    }
    out->timeRestrictionForChannelMeasurements = 1;      // notConfigured
    out->timeRestrictionForInterferenceMeasurements = 1; // notConfigured
    if (crc->has_codebook) {
        out->codebookConfig_present = 1;
        build_codebook(&out->codebookConfig, crc);
    }
    out->groupBasedBeamReporting.choice = 1; // disabled
    // The value was already narrowed to the UE's MCS tables when the report was created, so it is
    // taken from r and not from the cell's crc.
    if (has_cqi(crc->quantity)) {
        out->cqi_Table_present = 1;
        out->cqi_Table = r->cqi_table;
    }
    out->subbandSize = crc->subband_size;
    if (crc->non_pmi_port_indication)
        build_non_pmi(&out->non_PMI_PortIndication, &out->non_PMI_PortIndication_present, crc);
}

void
nr_build_ap_csi_trigger_states(NrUeCtx *ue, NrRrc_CSI_MeasConfig *mc)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    const int n = pcell->ap_csi_trigger_count;
    if (n <= 0)
        return;
    mc->aperiodicTriggerStateList_present = 1;
    mc->aperiodicTriggerStateList.choice = 1; // setup
    auto &list = mc->aperiodicTriggerStateList.u.setup;
    if (!list_alloc(&list, (size_t)n))
        csi_oom();
    for (int i = 0; i < n; i++) {
        const NrUeApCsiTrigger &t = pcell->ap_csi_triggers[i];
        auto &ri = list.elems[i].associatedReportConfigInfoList;
        // The states are written in array order, so a state's position in the message equals its
        // index and its bit in the pending mask.
        if (!list_alloc(&ri, (size_t)t.associated_reports_count))
            csi_oom();
        for (int k = 0; k < t.associated_reports_count; k++) {
            const NrUeCsiReport *r = t.reports[k];
            // Looked up for each report, since one state can mix reports that measure the PCell
            // and SCells, each with its own resource tables.
            const NrCsiCfg &c = r->sc->cell->csi;
            const NrCsiRscCfg &cm = c.rsc_cfg[r->crc->cm_cfg];
            NrRrc_CSI_AssociatedReportConfigInfo &e = ri.elems[k];
            e.reportConfigId = r->id;
            // The first (only) set of the channel-measurement configuration.
            if (cm.nzp_set >= 0) {
                e.resourcesForChannel.choice = 0;
                auto &z = e.resourcesForChannel.u.nzp_CSI_RS;
                // Counts from 1 within the resource configuration's set list. It is fixed because
                // build_rsc_cfgs puts a single set in each list.
                z.resourceSet = 1;
                if (cm.type == 0) {
                    // Aperiodic CSI-RS: one TCI state per resource of the set.
                    const NrNzpCsiRsSet &s = c.nzp_set[cm.nzp_set];
                    if (!list_alloc(&z.qcl_info, s.n_rsc))
                        csi_oom();
                    z.qcl_info_present = 1;
                    for (int q = 0; q < s.n_rsc; q++) {
                        const int id = c.nzp[s.rsc[q]].qcl_id;
                        // A resource without a QCL reference still needs an entry, as the list
                        // runs parallel to the resources of the set; it gets TCI state 0.
                        z.qcl_info.elems[q] = (uint32_t)(id >= 0 ? id : 0);
                    }
                }
            } else {
                e.resourcesForChannel.choice = 1;
                e.resourcesForChannel.u.csi_SSB_ResourceSet = 1;
            }
            // The interference fields must match those of the report configuration, so they follow
            // the same im_cfg and nzp_im_cfg tests. The value 1 is again the first set, not an
            // identifier.
            if (r->crc->im_cfg >= 0) {
                e.csi_IM_ResourcesForInterference_present = 1;
                e.csi_IM_ResourcesForInterference = 1;
            }
            if (r->crc->nzp_im_cfg >= 0) {
                e.nzp_CSI_RS_ResourcesForInterference_present = 1;
                e.nzp_CSI_RS_ResourcesForInterference = 1;
            }
        }
    }
}

int
enb_build_nr_csi_pcell_report_configs(NrUeCtx *ue, NrRrc_ServingCellConfig *out, int periodic_only,
                                      int first_pos)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    // The caller must have chosen the setup alternative already, since this function only adds to
    // it.
    TVK_ASSERT(out->csi_MeasConfig_present && out->csi_MeasConfig.choice == 1);
    NrRrc_CSI_MeasConfig *mc = &out->csi_MeasConfig.u.setup;
    if (!pcell->csi_reports.next)
        return 0;

    // One predicate serves both the counting pass and the filling pass. If they differed, the
    // allocated size would not match the reports written, which the check after the second loop
    // catches.
    auto qualifies = [&](const NrUeCsiReport *r) {
        // first_pos leaves out reports of cells placed earlier in the serving cell table, so that
        // a caller can describe only the later ones; 0 accepts every position.
        if (r->sc->table_pos < first_pos || !nr_ue_can_report_csi(ue, r->crc))
            return false;
        return r->crc->periodic ? r->rsc != nullptr : !periodic_only;
    };
    int crc_conf_count = 0;
    for (ListHead *it = pcell->csi_reports.next; it != &pcell->csi_reports; it = it->next)
        if (qualifies(list_entry(it, NrUeCsiReport, link)))
            crc_conf_count++;
    if (crc_conf_count == 0)
        return 0;
    // Reports may be in the list already, so new ones go after them. With 2 present and 3 that
    // qualify, the list grows to 5 and elements 2 to 4 are filled.
    const size_t base = mc->csi_ReportConfigToAddModList.count;
    if (!list_alloc(&mc->csi_ReportConfigToAddModList, base + (size_t)crc_conf_count))
        csi_oom();
    mc->csi_ReportConfigToAddModList_present = 1;
    int j = 0;
    for (ListHead *it = pcell->csi_reports.next; it != &pcell->csi_reports; it = it->next) {
        const NrUeCsiReport *r = list_entry(it, NrUeCsiReport, link);
        if (qualifies(r) && j < crc_conf_count)
            enb_build_nr_csi_report_config(ue, r,
                                           &mc->csi_ReportConfigToAddModList.elems[base + j++]);
    }
    if (j != crc_conf_count)
        tvk_assert_fail("j == crc_conf_count", __FILE__, __LINE__, __func__);
    // The trigger states name reports by identifier, so they are written only when aperiodic
    // reports are included. They cover every state of the PCell, whatever first_pos is. Note that
    // the earlier return skips them when no report qualifies.
    if (!periodic_only)
        nr_build_ap_csi_trigger_states(ue, mc);
    return j;
}

void
enb_build_nr_csi_meas_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out)
{
    const NrCsiCfg &c = sc->cell->csi;
    // A cell without NZP resources, sets or resource configurations gets no CSI configuration at
    // all, even if it has CSI-IM or SSB sets.
    if (c.n_nzp <= 0 && c.n_nzp_set <= 0 && c.n_rsc_cfg <= 0)
        return;
    out->csi_MeasConfig_present = 1;
    out->csi_MeasConfig.choice = 1; // setup
    NrRrc_CSI_MeasConfig *mc = &out->csi_MeasConfig.u.setup;
    // Identifiers are resolved from the cell's tables and not from the lists just built, so these
    // four calls do not depend on each other's output.
    build_nzp(mc, c);
    build_nzp_sets(mc, c);
    build_im(mc, c);
    build_rsc_cfgs(mc, sc);
    NrUeCtx *ue = sc->ue_state;
    // All reports, those on SCells included, belong to the PCell. An SCell's configuration
    // therefore holds only its measurement resources, and its reports point to it through the
    // carrier field.
    if (ue->serv_cells[0] == sc)
        enb_build_nr_csi_pcell_report_configs(ue, out, 0, 0);
}
