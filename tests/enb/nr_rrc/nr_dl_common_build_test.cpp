// BWP-DownlinkCommon, ControlResourceSet, SearchSpace and
// TDD-UL-DL-ConfigCommon built from real cells: inside SIB1 and inside a
// CellGroupConfig of an RRCReconfiguration they pass the constraint check
// and tshark decodes them; the coded fields match TS 38.214 / TS 38.331
// definitions computed here.
#include "enb/nr_rrc/nr_dl_common_build.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"

#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include <string>
#include <utility>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;
using nr_rrc_pcap::expect_in_order;

template <typename L>
auto *
list_alloc(L &l, size_t n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(sizeof(*l.elems) * n));
    l.count = n;
    l.capacity = n;
    return l.elems;
}

bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// (start, length) of a resource indication value over n units
// (TS 38.214 5.1.2.2.2 with n = 275 PRBs, 5.1.2.1 with n = 14 symbols),
// decoded from its two forms.
std::pair<int, int>
riv_decode(uint32_t v, int n)
{
    const int a = (int)v / n, b = (int)v % n;
    if (a + 1 + b <= n)
        return {b, a + 1};
    return {n - 1 - b, n - a + 1};
}

// A bit string as '0'/'1' characters, first bit first.
std::string
bits(const ASN1BitString &b)
{
    std::string s;
    for (uint64_t i = 0; i < b.len; i++)
        s += (b.buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// frequencyDomainResources (TS 38.331 ControlResourceSet): bit k is the
// k-th group of 6 RBs of the BWP, the groups starting at the first common RB
// 6 x ceil(BWP start / 6); a group is set when its 6 RBs are in the CORESET.
std::string
expected_freq_bits(const NrCoreset &c, int bwp_start)
{
    std::string s(45, '0');
    const int first_rb = 6 * ((bwp_start + 5) / 6);
    for (int k = 0; k < 45; k++) {
        const int lo = first_rb + 6 * k;
        for (int r = 0; r < c.n_ranges; r++)
            if (lo >= c.ranges[r].start && lo + 6 <= c.ranges[r].start + c.ranges[r].len)
                s[k] = '1';
    }
    return s;
}

// monitoringSymbolsWithinSlot: the most significant of 14 bits is symbol 0.
std::string
expected_symbols(int first_symb)
{
    std::string s(14, '0');
    s[first_symb] = '1';
    return s;
}

// tshark groups the bits of a bit string by 4 and 8: "1111 1111  0000 ...".
std::string
tshark_bits(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (i && i % 8 == 0)
            out += "  ";
        else if (i && i % 4 == 0)
            out += ' ';
        out += s[i];
    }
    return out;
}

const char *const kScs[] = {"kHz15", "kHz30", "kHz60", "kHz120"};

// Checks of the built value against the cell that tshark output must show
// in order, for one BWP-DownlinkCommon.
void
check_bwp_common(const NrCell *cell, const NrDlBwp *bwp, const NrRrc_BWP_DownlinkCommon &v,
                 std::vector<std::string> *want)
{
    const auto loc = riv_decode(v.genericParameters.locationAndBandwidth, 275);
    EXPECT_EQ(loc.first, bwp->rb_start);
    EXPECT_EQ(loc.second, bwp->rb_count);
    EXPECT_EQ(v.genericParameters.subcarrierSpacing, cell->mu);
    want->push_back("locationAndBandwidth: " +
                    std::to_string(v.genericParameters.locationAndBandwidth));
    want->push_back(std::string("subcarrierSpacing: ") + kScs[cell->mu]);
    ASSERT_EQ(v.pdcch_ConfigCommon.choice, 1u);
    const NrRrc_PDCCH_ConfigCommon &pc = v.pdcch_ConfigCommon.u.setup;
    if (pc.commonControlResourceSet_present) {
        const NrRrc_ControlResourceSet &cs = pc.commonControlResourceSet;
        const NrCoreset *c = nullptr;
        for (int i = 0; i < cell->coreset_count; i++)
            if (cell->coresets[i].id == cs.controlResourceSetId)
                c = &cell->coresets[i];
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->bwp_id, bwp->bwp_id);
        const std::string fd = expected_freq_bits(*c, bwp->rb_start);
        EXPECT_EQ(bits(cs.frequencyDomainResources), fd);
        want->push_back("controlResourceSetId: " + std::to_string(c->id));
        want->push_back("frequencyDomainResources: ");
        want->push_back(tshark_bits(fd));
        want->push_back("duration: " + std::to_string(c->duration));
    }
    ASSERT_EQ(pc.commonSearchSpaceList.count, (uint64_t)bwp->n_css);
    for (int i = 0; i < bwp->n_css; i++) {
        const NrSearchSpace &ss = bwp->css[i];
        const NrRrc_SearchSpace &e = pc.commonSearchSpaceList.elems[i];
        EXPECT_EQ(bits(e.monitoringSymbolsWithinSlot), expected_symbols(ss.start_symb));
        want->push_back("searchSpaceId: " + std::to_string(ss.id));
        want->push_back("controlResourceSetId: " + std::to_string(ss.coreset_id));
        want->push_back("sl1: NULL");
        want->push_back(tshark_bits(expected_symbols(ss.start_symb)));
        want->push_back("aggregationLevel4: n" + std::to_string(ss.n_candidates[2]));
        want->push_back("dci-Format0-0-AndFormat1-0");
    }
}

void
check_tdra(const NrCell *cell, const NrRrc_BWP_DownlinkCommon &v, std::vector<std::string> *want)
{
    const NrHarqTiming &h = cell->harq;
    ASSERT_EQ(v.pdsch_ConfigCommon_present, 1u);
    const auto &l = v.pdsch_ConfigCommon.u.setup.pdsch_TimeDomainAllocationList;
    ASSERT_EQ(l.count, (uint64_t)h.n_pdsch_tdra);
    for (int i = 0; i < h.n_pdsch_tdra; i++) {
        const auto sl = riv_decode(l.elems[i].startSymbolAndLength, 14);
        EXPECT_EQ(sl.first, h.pdsch_tdra[i].start_symb) << i;
        EXPECT_EQ(sl.second, h.pdsch_tdra[i].n_symb) << i;
        EXPECT_EQ(l.elems[i].k0_present, h.pdsch_tdra[i].k0 != 0);
        want->push_back(std::string("mappingType: ") +
                        (h.pdsch_tdra[i].mapping_type ? "typeB" : "typeA"));
        want->push_back("startSymbolAndLength: " + std::to_string(l.elems[i].startSymbolAndLength));
    }
}

void
check_tdd(const NrCell *cell, const NrRrc_TDD_UL_DL_ConfigCommon &t, std::vector<std::string> *want)
{
    static const char *const per[] = {"ms0p5", "ms0p625", "ms1", "ms1p25",
                                      "ms2",   "ms2p5",   "ms5", "ms10"};
    want->push_back(std::string("referenceSubcarrierSpacing: ") + kScs[cell->tdd.ref_mu]);
    const NrTddPattern *p[2] = {&cell->tdd.p1, &cell->tdd.p2};
    const NrRrc_TDD_UL_DL_Pattern *o[2] = {&t.pattern1, &t.pattern2};
    EXPECT_EQ(t.pattern2_present, cell->tdd.has_p2);
    for (int k = 0; k < 1 + cell->tdd.has_p2; k++) {
        want->push_back(std::string("dl-UL-TransmissionPeriodicity: ") +
                        per[o[k]->dl_UL_TransmissionPeriodicity]);
        want->push_back("nrofDownlinkSlots: " + std::to_string(p[k]->n_dl_slots));
        want->push_back("nrofDownlinkSymbols: " + std::to_string(p[k]->n_dl_symbs));
        want->push_back("nrofUplinkSlots: " + std::to_string(p[k]->n_ul_slots));
        want->push_back("nrofUplinkSymbols: " + std::to_string(p[k]->n_ul_symbs));
        if (p[k]->period_idx > 7)
            want->push_back(std::string("dl-UL-TransmissionPeriodicity-v1530: ") +
                            (p[k]->period_idx == 8 ? "ms3" : "ms4"));
    }
}

// Encodes @p v of type @p t after the constraint check.
std::vector<uint8_t>
encode(const ASN1Type *t, void *v)
{
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(t, v, &err), 1) << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, t, v);
    EXPECT_GT(len, 0);
    std::vector<uint8_t> out;
    if (len > 0)
        out.assign(buf, buf + len);
    asn1_free(buf);
    return out;
}

// A SIB1 around the initial DL BWP and the TDD pattern of the cell.
NrRrc_BCCH_DL_SCH_Message *
sib1_with(const NrCell *c)
{
    auto *bm = static_cast<NrRrc_BCCH_DL_SCH_Message *>(
            asn1_new_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message));
    bm->message.choice = 0;
    bm->message.u.c1.choice = 1;
    NrRrc_SIB1 &s1 = bm->message.u.c1.u.systemInformationBlockType1;
    NrRrc_PLMN_IdentityInfo *pi = list_alloc(s1.cellAccessRelatedInfo.plmn_IdentityInfoList, 1);
    NrRrc_PLMN_Identity *plmn = list_alloc(pi->plmn_IdentityList, 1);
    plmn->mcc_present = 1;
    uint32_t *mcc = list_alloc(plmn->mcc, 3);
    mcc[0] = 0, mcc[1] = 0, mcc[2] = 1;
    uint32_t *mnc = list_alloc(plmn->mnc, 2);
    mnc[0] = 0, mnc[1] = 1;
    pi->cellIdentity.buf = static_cast<uint8_t *>(asn1_mallocz(5));
    pi->cellIdentity.len = 36;
    pi->cellReservedForOperatorUse = 1;
    s1.servingCellConfigCommon_present = 1;
    NrRrc_ServingCellConfigCommonSIB &sc = s1.servingCellConfigCommon;
    NrRrc_NR_MultiBandInfo *band =
            list_alloc(sc.downlinkConfigCommon.frequencyInfoDL.frequencyBandList, 1);
    band->freqBandIndicatorNR_present = 1;
    band->freqBandIndicatorNR = c->bands[0];
    NrRrc_SCS_SpecificCarrier *car =
            list_alloc(sc.downlinkConfigCommon.frequencyInfoDL.scs_SpecificCarrierList, 1);
    car->subcarrierSpacing = c->mu;
    car->carrierBandwidth = c->n_rb_dl;
    enb_build_nr_bwp_downlink_common(c, &c->dl_bwp[0], &sc.downlinkConfigCommon.initialDownlinkBWP,
                                     1);
    NrRrc_PCCH_Config &pc = sc.downlinkConfigCommon.pcch_Config;
    pc.defaultPagingCycle = c->paging.log2_t - 5u;
    pc.nAndPagingFrameOffset.choice = c->paging.log2_t - c->paging.log2_n;
    pc.ns = 2u - c->paging.log2_ns;
    sc.ssb_PositionsInBurst.inOneGroup.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    sc.ssb_PositionsInBurst.inOneGroup.buf[0] = 0x80;
    sc.ssb_PositionsInBurst.inOneGroup.len = 8;
    sc.ssb_PeriodicityServingCell = 2;
    sc.ss_PBCH_BlockPower = -10;
    sc.tdd_UL_DL_ConfigurationCommon_present = 1;
    nr_build_tdd_ul_dl_config_common(c, &sc.tdd_UL_DL_ConfigurationCommon);
    return bm;
}

// The fixture's cell with @p extra keys (each followed by a comma), and
// @p tdd in place of its TDD pattern when given.
std::string
cell_cfg(const std::string &extra, const std::string &tdd = "")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    if (!tdd.empty()) {
        const size_t at = keys.find("tdd_ul_dl_config:");
        EXPECT_NE(at, std::string::npos);
        keys = keys.substr(0, at) + tdd;
    }
    return "{cell_id: 5, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + extra + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}";
}

/* ---- SIB1 ---- */

struct SibCase {
    const char *name;
    std::string tdd;
};

class NrDlCommonSib : public NrCellEnb, public testing::WithParamInterface<SibCase>
{
};

// SIB1's initial DL BWP (SIB mode): the SI and paging roles, no
// controlResourceSetZero / searchSpaceZero, the common CORESET inside
// CORESET#0, the common allocations; and the TDD pattern(s).
TEST_P(NrDlCommonSib, InitialBwpInSib1)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    build(cell_cfg("", GetParam().tdd));
    const NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->coreset0_configured);
    auto *bm = sib1_with(c);
    const NrRrc_ServingCellConfigCommonSIB &sc =
            bm->message.u.c1.u.systemInformationBlockType1.servingCellConfigCommon;
    const NrRrc_BWP_DownlinkCommon &v = sc.downlinkConfigCommon.initialDownlinkBWP;
    const NrDlBwp *b = &c->dl_bwp[0];
    std::vector<std::string> want;
    check_bwp_common(c, b, v, &want);
    const NrRrc_PDCCH_ConfigCommon &pc = v.pdcch_ConfigCommon.u.setup;
    EXPECT_FALSE(pc.controlResourceSetZero_present);
    EXPECT_FALSE(pc.searchSpaceZero_present);
    EXPECT_TRUE(pc.commonControlResourceSet_present);
    want.push_back("searchSpaceSIB1: 0");
    want.push_back("searchSpaceOtherSystemInformation: " + std::to_string(b->other_si_ss_id));
    want.push_back("pagingSearchSpace: " + std::to_string(b->paging_ss_id));
    want.push_back("ra-SearchSpace: " + std::to_string(b->rar_ss_id));
    check_tdra(c, v, &want);
    check_tdd(c, sc.tdd_UL_DL_ConfigurationCommon, &want);
    const std::vector<uint8_t> pdu = encode(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    ASSERT_FALSE(pdu.empty());
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", pdu.data(), pdu.size());
    expect_in_order(out, want);
    EXPECT_EQ(out.find("controlResourceSetZero"), std::string::npos);
    EXPECT_EQ(out.find("searchSpaceZero"), std::string::npos);
    EXPECT_EQ(out.find("pei-ConfigBWP-r17"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
        Cells, NrDlCommonSib,
        testing::Values(
                SibCase{"Defaults", ""},
                // A 3 ms + 2 ms pattern pair: the 3 ms period goes to the
                // extension.
                SibCase{"TwoPatterns",
                        "tdd_ul_dl_config: {pattern1: {period: 3, dl_slots: 4, dl_symbols: 6,"
                        " ul_slots: 1, ul_symbols: 2}, pattern2: {period: 2, dl_slots: 2,"
                        " dl_symbols: 0, ul_slots: 1, ul_symbols: 4}}"}),
        [](const testing::TestParamInfo<SibCase> &i) { return std::string(i.param.name); });

/* ---- Paging early indication and small data ---- */

// PEI with two paging occasions per frame on given occasions 2 and 5 of
// the DDDSU pattern at 30 kHz: PDCCH occasion t is slot 5 (t / 4) +
// (t mod 4), so the POs start in slots 2 and 6, and each PEI occasion's
// first PDCCH occasion is that slot in symbols: 28 and 84. SDT uses the RA
// search space.
TEST_F(NrCellEnb, PagingEarlyIndicationAndSdt)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    build(cell_cfg("paging: {ns: 2, first_pdcch_mo_of_po: [2, 5], pei_frame_offset: 1,"
                   " pei_n_subgroups: 2, n_po_per_pei: 1},"
                   " rrc_inactive: {ran_paging_cycle: 128, sdt: {ul_data_volume_threshold: 1000,"
                   " t319a: 1000}}, prach_feature_preambles_list: [{feature_combination: ['sdt'],"
                   " preambles_per_ssb: 4}], feature_priorities: {sdt: 1}, "));
    const NrCell *c = nr_cell(0);
    const NrDlBwp *b = &c->dl_bwp[0];
    ASSERT_GT(b->paging_ss_id, 0);
    ASSERT_EQ(c->tdd.p1.period_slots, 5);
    auto *bm = sib1_with(c);
    const NrRrc_PDCCH_ConfigCommon &pc =
            bm->message.u.c1.u.systemInformationBlockType1.servingCellConfigCommon
                    .downlinkConfigCommon.initialDownlinkBWP.pdcch_ConfigCommon.u.setup;
    ASSERT_TRUE(pc.commonSearchSpaceListExt2_r17_present);
    ASSERT_EQ(pc.commonSearchSpaceListExt2_r17.count, (uint64_t)b->n_css);
    ASSERT_TRUE(pc.pei_ConfigBWP_r17_present);
    const auto &mo = pc.pei_ConfigBWP_r17.firstPDCCH_MonitoringOccasionOfPEI_O_r17;
    // 30 kHz, N = T: sCS30KHZoneT-SCS15KHZhalfT.
    EXPECT_EQ(mo.choice, 1u);
    const auto &l = mo.u.sCS30KHZoneT_SCS15KHZhalfT;
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.elems[0], 28u);
    EXPECT_EQ(l.elems[1], 84u);
    ASSERT_TRUE(pc.sdt_SearchSpace_r17_present);
    const NrSearchSpace *pg = nullptr;
    for (int i = 0; i < b->n_css; i++)
        if (b->css[i].id == b->paging_ss_id)
            pg = &b->css[i];
    ASSERT_NE(pg, nullptr);
    std::vector<std::string> want = {
            "sdt-SearchSpace-r17",
            "existingSearchSpace: " + std::to_string(b->rar_ss_id),
            "commonSearchSpaceListExt2-r17",
            "dci-Format2-7-r17",
            "aggregationLevel4-r17: n" + std::to_string(pg->pei_n_candidates[0]),
            "aggregationLevel8-r17: n" + std::to_string(pg->pei_n_candidates[1]),
            "aggregationLevel16-r17: n" + std::to_string(pg->pei_n_candidates[2]),
            "pei-ConfigBWP-r17",
            "pei-SearchSpace-r17: " + std::to_string(b->paging_ss_id),
            "sCS30KHZoneT-SCS15KHZhalfT: 2 items",
            "Item 0",
            ": 28",
            "Item 1",
            ": 84"};
    const std::vector<uint8_t> pdu = encode(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    ASSERT_FALSE(pdu.empty());
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", pdu.data(), pdu.size());
    expect_in_order(out, want);

    // The same paging search space in a BWP that is not initial: its DCI
    // 2_7 entry, but no pei-ConfigBWP-r17 (present in initial BWPs only).
    NrDlBwp other = *b;
    other.bwp_id = 1;
    auto *bw = static_cast<NrRrc_BWP_DownlinkCommon *>(
            asn1_new_value(asn1_type_nr_rrc_BWP_DownlinkCommon));
    enb_build_nr_bwp_downlink_common(c, &other, bw, 0);
    const NrRrc_PDCCH_ConfigCommon &po = bw->pdcch_ConfigCommon.u.setup;
    EXPECT_TRUE(po.commonSearchSpaceListExt2_r17_present);
    EXPECT_FALSE(po.pei_ConfigBWP_r17_present);
    asn1_free_value(asn1_type_nr_rrc_BWP_DownlinkCommon, bw);
}

/* ---- CellGroupConfig ---- */

// BWP #0 in spCellConfigCommon (not SIB mode: controlResourceSetZero and
// searchSpaceZero of the cell) and BWP #1 in downlinkBWP-ToAddModList with
// its own interleaved common CORESET outside CORESET#0 (shift index other
// than the PCI, DMRS scrambling, TCI states); the UE search space of BWP #1
// with a slot offset.
TEST_F(NrCellEnb, DlBwpsInCellGroupConfig)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    build(cell_cfg("dl_bwp: [{dl_bwp_rb_start: 51, dl_bwp_l_crb: 51, pdcch: {common_coreset:"
                   " {rb_start: 3, l_crb: 24, duration: 2, interleaved: true, reg_bundle_size: 6,"
                   " interleaver_size: 2, shift_index: 7, dmrs_scid: 99,"
                   " tci_states_pdcch: [1, 2]}, css: {n_candidates: [0, 0, 2, 1, 0]},"
                   " uss: {n_candidates: [0, 2, 8, 0, 0], slot_period: 5, slot_duration: 2}},"
                   " pdsch: {}}],"
                   " ul_bwp: [{ul_bwp_rb_start: 51, ul_bwp_l_crb: 51, pucch: {}, pusch: {}}], "));
    const NrCell *c = nr_cell(0);
    ASSERT_EQ(c->dl_bwp_count, 2);
    const NrDlBwp *b0 = &c->dl_bwp[0], *b1 = &c->dl_bwp[1];
    ASSERT_GE(b1->common_coreset_idx, 0);
    ASSERT_EQ(b1->n_uss, 1);
    const NrCoreset &cc = c->coresets[b1->common_coreset_idx];

    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 1;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.reconfigurationWithSync_present = 1;
    NrRrc_ReconfigurationWithSync &rs = cg->spCellConfig.reconfigurationWithSync;
    rs.newUE_Identity = 0x4601;
    rs.t304 = 3;
    rs.spCellConfigCommon_present = 1;
    NrRrc_ServingCellConfigCommon &scc = rs.spCellConfigCommon;
    scc.downlinkConfigCommon_present = 1;
    scc.downlinkConfigCommon.initialDownlinkBWP_present = 1;
    NrRrc_BWP_DownlinkCommon &v0 = scc.downlinkConfigCommon.initialDownlinkBWP;
    enb_build_nr_bwp_downlink_common(c, b0, &v0, 0);
    scc.tdd_UL_DL_ConfigurationCommon_present = 1;
    nr_build_tdd_ul_dl_config_common(c, &scc.tdd_UL_DL_ConfigurationCommon);
    scc.dmrs_TypeA_Position = 0;
    scc.ss_PBCH_BlockPower = -10;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    NrRrc_ServingCellConfig &sd = cg->spCellConfig.spCellConfigDedicated;
    sd.downlinkBWP_ToAddModList_present = 1;
    NrRrc_BWP_Downlink *d1 = list_alloc(sd.downlinkBWP_ToAddModList, 1);
    d1->bwp_Id = 1;
    d1->bwp_Common_present = 1;
    enb_build_nr_bwp_downlink_common(c, b1, &d1->bwp_Common, 0);
    d1->bwp_Dedicated_present = 1;
    d1->bwp_Dedicated.pdcch_Config_present = 1;
    d1->bwp_Dedicated.pdcch_Config.choice = 1;
    NrRrc_PDCCH_Config &pd = d1->bwp_Dedicated.pdcch_Config.u.setup;
    pd.searchSpacesToAddModList_present = 1;
    NrRrc_SearchSpace *uss = list_alloc(pd.searchSpacesToAddModList, 1);
    nr_build_search_space(uss, &b1->uss[0], 3);

    // BWP #0: CORESET#0 and search space #0 of the cell.
    const NrRrc_PDCCH_ConfigCommon &p0 = v0.pdcch_ConfigCommon.u.setup;
    EXPECT_TRUE(p0.controlResourceSetZero_present);
    EXPECT_EQ(p0.controlResourceSetZero, c->coreset0_idx);
    EXPECT_TRUE(p0.searchSpaceZero_present);
    EXPECT_EQ(p0.searchSpaceZero, (uint32_t)c->search_space0_index);
    // BWP #1: its own common CORESET, no SI roles.
    const NrRrc_PDCCH_ConfigCommon &p1 = d1->bwp_Common.pdcch_ConfigCommon.u.setup;
    EXPECT_FALSE(p1.controlResourceSetZero_present);
    EXPECT_FALSE(p1.searchSpaceSIB1_present);
    EXPECT_FALSE(p1.pagingSearchSpace_present);
    ASSERT_TRUE(p1.commonControlResourceSet_present);
    EXPECT_EQ(p1.commonControlResourceSet.controlResourceSetId, cc.id);

    std::vector<std::string> want;
    check_bwp_common(c, b0, v0, &want);
    want.push_back("searchSpaceSIB1: 0");
    check_tdra(c, v0, &want);
    check_tdd(c, scc.tdd_UL_DL_ConfigurationCommon, &want);
    check_bwp_common(c, b1, d1->bwp_Common, &want);
    check_tdra(c, d1->bwp_Common, &want);
    // The UE search space: period 5 with offset 3, two slots, 8 candidates
    // at level 4 (n8), UE formats 0-1 / 1-1.
    const std::string us = expected_symbols(b1->uss[0].start_symb);
    EXPECT_EQ(bits(uss->monitoringSymbolsWithinSlot), us);
    EXPECT_EQ(uss->nrofCandidates.aggregationLevel4, 7u);
    for (const std::string &s :
         {"searchSpaceId: " + std::to_string(b1->uss[0].id), std::string("sl5: 3"),
          std::string("duration: 2"), tshark_bits(us), std::string("aggregationLevel4: n8"),
          std::string("dci-Formats: formats0-1-And-1-1")})
        want.push_back(s);

    const std::vector<uint8_t> cgb = encode(asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_FALSE(cgb.empty());
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz(cgb.size()));
    memcpy(ies.secondaryCellGroup.buf, cgb.data(), cgb.size());
    ies.secondaryCellGroup.len = cgb.size();
    const std::vector<uint8_t> pdu = encode(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_FALSE(pdu.empty());
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", pdu.data(), pdu.size());
    expect_in_order(out, want);
    // CORESET#0 and search space #0 of BWP #0 around its common CORESET.
    expect_in_order(out, {"initialDownlinkBWP",
                          "controlResourceSetZero: " + std::to_string(c->coreset0_idx),
                          "commonControlResourceSet",
                          "searchSpaceZero: " + std::to_string(c->search_space0_index),
                          "commonSearchSpaceList", "downlinkBWP-ToAddModList"});
    // The interleaved CORESET of BWP #1 with its optional fields.
    expect_in_order(out, {"controlResourceSetId: " + std::to_string(cc.id), "interleaved",
                          "reg-BundleSize: n6", "interleaverSize: n2", "shiftIndex: 7",
                          "precoderGranularity: sameAsREG-bundle", "tci-StatesPDCCH-ToAddList",
                          "TCI-StateId: 1", "TCI-StateId: 2", "pdcch-DMRS-ScramblingID: 99"});
}

// With the initial DL BWP disabled, its pdsch-ConfigCommon is left out;
// the other BWPs keep theirs.
TEST_F(NrCellEnb, InitialBwpDisabledHasNoCommonPdsch)
{
    build(cell_cfg("initial_dl_bwp_disabled: true, dl_bwp: [{dl_bwp_rb_start: 51,"
                   " dl_bwp_l_crb: 51, pdcch: {common_coreset: {rb_start: 3, l_crb: 24},"
                   " css: {n_candidates: [0, 0, 2, 1, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}},"
                   " pdsch: {}}],"
                   " ul_bwp: [{ul_bwp_rb_start: 51, ul_bwp_l_crb: 51, pucch: {}, pusch: {}}], "));
    const NrCell *c = nr_cell(0);
    ASSERT_TRUE(c->initial_dl_bwp_disabled);
    ASSERT_EQ(c->dl_bwp_count, 2);
    for (int sib = 0; sib < 2; sib++)
        for (int b = 0; b < 2; b++) {
            NrRrc_BWP_DownlinkCommon v = {};
            enb_build_nr_bwp_downlink_common(c, &c->dl_bwp[b], &v, sib);
            EXPECT_EQ(v.pdsch_ConfigCommon_present, b == 1 ? 1u : 0u) << b;
            EXPECT_EQ(v.pdcch_ConfigCommon.u.setup.controlResourceSetZero_present,
                      !sib && b == 0 ? 1u : 0u);
            ASN1Error err;
            memset(&err, 0, sizeof(err));
            EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_BWP_DownlinkCommon, &v, &err), 1)
                    << err.path << ": " << err.message;
            asn1_free_contents(asn1_type_nr_rrc_BWP_DownlinkCommon, &v);
        }
}

/* ---- Fillers on their own ---- */

// A CORESET of 48 PRBs from carrier RB 13 in a BWP from RB 3: the groups
// count from RB 6, so the CORESET takes groups 1 to 8. Two ranges give two
// runs of bits.
TEST(NrDlCommonBuild, FrequencyDomainResources)
{
    struct Case {
        int bwp_start;
        std::vector<std::pair<int, int>> ranges;
        std::string first_bits;
    } cases[] = {
            {3, {{13, 48}}, "011111111000"},
            {0, {{0, 12}, {36, 6}}, "110000100000"},
            {51, {{54, 24}}, "111100000000"},
    };
    for (const Case &k : cases) {
        NrCoreset cs = {};
        cs.id = 2;
        cs.duration = 1;
        cs.dmrs_scid = -1;
        cs.shift_index = 17;
        for (const auto &r : k.ranges)
            cs.ranges[cs.n_ranges++] = {(int16_t)r.first, (int16_t)r.second};
        auto cell = std::make_unique<NrCell>();
        cell->n_id_cell = 17;
        NrRrc_ControlResourceSet v = {};
        nr_build_coreset(&v, &cs, k.bwp_start, cell.get());
        const std::string b = bits(v.frequencyDomainResources);
        EXPECT_EQ(b.size(), 45u);
        EXPECT_EQ(b.substr(0, 12), k.first_bits) << k.bwp_start;
        EXPECT_EQ(b.find('1', 12), std::string::npos);
        EXPECT_EQ(v.cce_REG_MappingType.choice, 1u); // nonInterleaved
        EXPECT_FALSE(v.pdcch_DMRS_ScramblingID_present);
        EXPECT_FALSE(v.tci_StatesPDCCH_ToAddList_present);
        asn1_free_contents(asn1_type_nr_rrc_ControlResourceSet, &v);
    }
}

// Period choice and offset, duration, symbols and candidates of a search
// space; shiftIndex equal to the PCI is left out.
TEST(NrDlCommonBuild, SearchSpaceFields)
{
    struct Case {
        uint8_t period_idx;
        int16_t duration;
        uint8_t start;
        uint8_t al4;
        uint8_t common, dci11;
        int offset;
    } cases[] = {
            {0, 1, 0, 8, 1, 0, 0},     // sl1, "10000000000000", n8
            {2, 3, 2, 4, 0, 1, 3},     // sl4 offset 3, duration 3
            {14, 1, 1, 0, 0, 0, 2559}, // sl2560
    };
    for (const Case &k : cases) {
        NrSearchSpace ss = {};
        ss.id = 5;
        ss.coreset_id = 1;
        ss.slot_period_idx = k.period_idx;
        ss.slot_duration = k.duration;
        ss.start_symb = k.start;
        ss.n_candidates[2] = k.al4;
        ss.common = k.common;
        ss.dci_0_1_and_1_1 = k.dci11;
        NrRrc_SearchSpace v = {};
        nr_build_search_space(&v, &ss, k.offset);
        EXPECT_EQ(v.monitoringSlotPeriodicityAndOffset.choice, k.period_idx);
        if (k.period_idx == 2) {
            EXPECT_EQ(v.monitoringSlotPeriodicityAndOffset.u.sl4, (uint32_t)k.offset);
        }
        if (k.period_idx == 14) {
            EXPECT_EQ(v.monitoringSlotPeriodicityAndOffset.u.sl2560, (uint32_t)k.offset);
        }
        EXPECT_EQ(v.duration_present, k.duration > 1);
        EXPECT_EQ(bits(v.monitoringSymbolsWithinSlot), expected_symbols(k.start));
        EXPECT_EQ(v.nrofCandidates.aggregationLevel4, k.al4 == 8 ? 7u : k.al4);
        EXPECT_EQ(v.searchSpaceType.choice, k.common ? 0u : 1u);
        if (!k.common) {
            EXPECT_EQ(v.searchSpaceType.u.ue_Specific.dci_Formats, k.dci11);
        }
        ASN1Error err;
        memset(&err, 0, sizeof(err));
        EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_SearchSpace, &v, &err), 1)
                << err.path << ": " << err.message;
        asn1_free_contents(asn1_type_nr_rrc_SearchSpace, &v);
    }
}

// Interleaved mapping: interleaverSize n3, and no shiftIndex when it is the
// PCI.
TEST(NrDlCommonBuild, InterleavedCoresetWithThePciShift)
{
    NrCoreset cs = {};
    cs.interleaved = 1;
    cs.reg_bundle_size = 6;
    cs.interleaver_size = 3;
    cs.shift_index = 17;
    cs.dmrs_scid = -1;
    auto cell = std::make_unique<NrCell>();
    cell->n_id_cell = 17;
    NrRrc_ControlResourceSet v = {};
    nr_build_coreset(&v, &cs, 0, cell.get());
    EXPECT_EQ(v.cce_REG_MappingType.choice, 0u);
    EXPECT_EQ(v.cce_REG_MappingType.u.interleaved.reg_BundleSize, 2u);  // n6
    EXPECT_EQ(v.cce_REG_MappingType.u.interleaved.interleaverSize, 1u); // n3
    EXPECT_FALSE(v.cce_REG_MappingType.u.interleaved.shiftIndex_present);
    asn1_free_contents(asn1_type_nr_rrc_ControlResourceSet, &v);
}

} // namespace
