// BWP-UplinkCommon of NR cells built from their configuration: the initial
// UL BWP in a SIB1 (BCCH-DL-SCH) and a further UL BWP's bwp-Common in an
// RRCReconfiguration's CellGroupConfig pass the constraint check of the NR
// RRC descriptors, and tshark (nr-rrc) decodes them to the configured
// values. The RIV and SLIV expectations are computed here from the
// formulas of TS 38.214.
#include "enb/nr_rrc/nr_ul_common_build.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_ra_cfg_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;
using nr_ra_test::RaCell;
using nr_rrc_pcap::expect_in_order;

template <typename L>
auto
list_alloc(L &l, size_t n) -> decltype(l.elems)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(sizeof(*l.elems) * n));
    l.count = l.capacity = n;
    return l.elems;
}

bool
have_tshark()
{
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// TS 38.214 5.1.2.1: if (L - 1) <= 7, SLIV = 14 (L - 1) + S, else
// 14 (14 - L + 1) + (14 - 1 - S).
int
sliv(int s, int l)
{
    return l - 1 <= 7 ? 14 * (l - 1) + s : 14 * (14 - l + 1) + (14 - 1 - s);
}

// TS 38.214 6.1.2.2.2 over 275 PRBs (locationAndBandwidth, TS 38.331).
int
riv275(int s, int l)
{
    return l - 1 <= 275 / 2 ? 275 * (l - 1) + s : 275 * (275 - l + 1) + (275 - 1 - s);
}

// Constraint check, UPER encoding and tshark's view of @p v (type @p t,
// freed here) on the dissector @p name; empty after a failure.
std::string
encode_view(const ASN1Type *t, void *v, const char *name)
{
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    const int ok = asn1_check_constraints(t, v, &err);
    EXPECT_EQ(ok, 1) << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, t, v);
    asn1_free_value(t, v);
    EXPECT_GT(len, 0);
    std::string out;
    if (ok == 1 && len > 0)
        out = nr_rrc_pcap::tshark_view(name, buf, (size_t)len);
    asn1_free(buf);
    return out;
}

// A SIB1 whose initialUplinkBWP is the BWP-UplinkCommon of @p b (all
// channels), or of the supplementary uplink when @p sul_target is given.
std::string
sib1_view(const NrCell *c, const NrUlBwp *b, const NrCell *sul_target = nullptr)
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
    band->freqBandIndicatorNR = 78;
    NrRrc_SCS_SpecificCarrier *car =
            list_alloc(sc.downlinkConfigCommon.frequencyInfoDL.scs_SpecificCarrierList, 1);
    car->subcarrierSpacing = 1;
    car->carrierBandwidth = 106;
    sc.downlinkConfigCommon.initialDownlinkBWP.genericParameters.locationAndBandwidth = 28875;
    sc.downlinkConfigCommon.initialDownlinkBWP.genericParameters.subcarrierSpacing = 1;
    sc.downlinkConfigCommon.pcch_Config.nAndPagingFrameOffset.choice = 0;
    NrRrc_UplinkConfigCommonSIB &ul = sul_target ? sc.supplementaryUplink : sc.uplinkConfigCommon;
    sc.uplinkConfigCommon_present = 1;
    sc.supplementaryUplink_present = sul_target != nullptr;
    for (NrRrc_UplinkConfigCommonSIB *u : {&sc.uplinkConfigCommon, &sc.supplementaryUplink}) {
        if (u == &sc.supplementaryUplink && !sul_target)
            continue;
        NrRrc_SCS_SpecificCarrier *uc = list_alloc(u->frequencyInfoUL.scs_SpecificCarrierList, 1);
        uc->subcarrierSpacing = c->ul_mu;
        uc->carrierBandwidth = 106;
        u->timeAlignmentTimerCommon = 7; // infinity
        u->initialUplinkBWP.genericParameters.locationAndBandwidth = 28875;
        u->initialUplinkBWP.genericParameters.subcarrierSpacing = c->ul_mu;
    }
    enb_build_nr_bwp_uplink_common(c, b, &ul.initialUplinkBWP, 1, 1, 1, sul_target);
    sc.ssb_PositionsInBurst.inOneGroup.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    sc.ssb_PositionsInBurst.inOneGroup.buf[0] = 0x80;
    sc.ssb_PositionsInBurst.inOneGroup.len = 8;
    sc.ssb_PeriodicityServingCell = 2;
    sc.ss_PBCH_BlockPower = -10;
    return encode_view(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm, "nr-rrc.bcch.dl.sch");
}

// An RRCReconfiguration whose CellGroupConfig adds the UL BWP @p b with
// its bwp-Common (all channels).
std::string
reconf_view(const NrCell *c, const NrUlBwp *b)
{
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 0;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    NrRrc_UplinkConfig &u = cg->spCellConfig.spCellConfigDedicated.uplinkConfig;
    cg->spCellConfig.spCellConfigDedicated.uplinkConfig_present = 1;
    u.uplinkBWP_ToAddModList_present = 1;
    NrRrc_BWP_Uplink *e = list_alloc(u.uplinkBWP_ToAddModList, 1);
    e->bwp_Id = (uint32_t)b->bwp_id;
    e->bwp_Common_present = 1;
    enb_build_nr_bwp_uplink_common(c, b, &e->bwp_Common, 1, 1, 1, nullptr);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    EXPECT_GT(cg_len, 0);
    if (cg_len <= 0) {
        asn1_free(cg_buf);
        return "";
    }
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.secondaryCellGroup_present = 1;
    ies.secondaryCellGroup.buf = cg_buf;
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    return encode_view(asn1_type_nr_rrc_DL_DCCH_Message, msg, "nr-rrc.dl.dcch");
}

/* ---- Cells built by the base station ---- */

const std::string sa = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

// The fixture's cell keys with @p from replaced by @p to in each pair.
std::string
cell(const std::vector<std::pair<std::string, std::string>> &edits, const std::string &extra = "")
{
    std::string k = nr_cell_test::nr_cell_keys;
    for (const auto &e : edits) {
        const size_t p = k.find(e.first);
        EXPECT_NE(p, std::string::npos) << e.first;
        if (p != std::string::npos)
            k.replace(p, e.first.size(), e.second);
    }
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + k + sa + extra +
           "}";
}

// The PUSCH allocation list of the cell as tshark shows it.
std::vector<std::string>
tdra_lines(const NrCell *c)
{
    const NrHarqTiming &h = c->harq;
    std::vector<std::string> w = {
            "pusch-TimeDomainAllocationList: " + std::to_string(h.n_pusch_tdra) +
            (h.n_pusch_tdra == 1 ? " item" : " items")};
    for (int i = 0; i < h.n_pusch_tdra; i++) {
        const NrPuschTdra &a = h.pusch_tdra[i];
        w.push_back("k2: " + std::to_string(a.k2));
        w.push_back(std::string("mappingType: ") + ((a.flags & 1) ? "typeB" : "typeA"));
        w.push_back("startSymbolAndLength: " + std::to_string(sliv(a.start_symb, a.n_symb)));
    }
    return w;
}

TEST_F(NrCellEnb, UlCommonInSib1)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    // A Msg3-repetition partition, Msg3 repetitions with a list index (n8)
    // and a listed MCS, PUSCH and PUCCH hopping.
    build(cell(
            {{"pusch: {p0_nominal_with_grant: -84,",
              "pusch: {p0_nominal_with_grant: -84, group_hopping: true, msg3_repetition_number: 8,"
              " msg3_repetition_mcs: 6, msg3_repetition_rsrp_threshold: -100,"},
             {"pucch: {p0_nominal: -96,",
              "pucch: {p0_nominal: -96, pucch_group_hopping: 'enable', hopping_id: 77,"}},
            ", prach_feature_preambles_list: [{feature_combination: ['msg3_rep'],"
            " preambles_per_ssb: 8, rsrp_threshold: -90}], feature_priorities: {msg3_rep: 1}"));
    const NrCell *c = nr_cell(0);
    const NrUlBwp *b = &c->ul_bwp[0];
    ASSERT_GE(c->harq.n_pusch_tdra, 1);
    const std::string out = sib1_view(c, b);
    std::vector<std::string> want = {
            "uplinkConfigCommon",
            "locationAndBandwidth: " + std::to_string(riv275(0, 106)),
            "subcarrierSpacing: kHz30",
            "prach-ConfigurationIndex: 159",
            "msg1-FDM: one",
            "msg1-FrequencyStart: " + std::to_string(c->prach.first_rb - b->rb_start),
            "zeroCorrelationZoneConfig: 15",
            "preambleReceivedTargetPower: -110",
            "preambleTransMax: n7",
            "powerRampingStep: dB4",
            "ra-ResponseWindow: sl10",
            "one: n8",
            "ra-ContentionResolutionTimer: sf64",
            "l139: 1",
            "msg1-SubcarrierSpacing: kHz30",
            "restrictedSetConfig: unrestrictedSet",
            "featureCombinationPreamblesList-r17: 1 item",
            "msg3-Repetitions-r17: true",
            "numberOfPreamblesPerSSB-ForThisPartition-r17: 8",
            "rsrp-ThresholdSSB-r17: -91dBm <= SS-RSRP < -90dBm (66)",
            "groupHoppingEnabledTransformPrecoding: enabled",
    };
    for (const std::string &s : tdra_lines(c))
        want.push_back(s);
    for (const char *s :
         {"p0-NominalWithGrant: -84 dBm", "pucch-ConfigCommon", "pucch-ResourceCommon: 0",
          "pucch-GroupHopping: enable", "hoppingId: 77", "p0-nominal: -96 dBm",
          "rsrp-ThresholdMsg3-r17: -101dBm <= SS-RSRP < -100dBm (56)",
          "numberOfMsg3-RepetitionsList-r17: 4 items", "NumberOfMsg3-Repetitions-r17: n8",
          "NumberOfMsg3-Repetitions-r17: n1", "mcs-Msg3-Repetitions-r17: 8 items",
          "mcs-Msg3-Repetitions-r17 item: 6", "mcs-Msg3-Repetitions-r17 item: 0"})
        want.push_back(s);
    expect_in_order(out, want);
    for (const char *absent : {"msgA-ConfigCommon-r16", "totalNumberOfRA-Preambles",
                               "rsrp-ThresholdSSB:", "rsrp-ThresholdSSB-SUL",
                               "msg3-transformPrecoder", "prach-ConfigurationIndex-v1610",
                               "msg3-DeltaPreamble", "pucch-ResourceCommon-RedCap-r17"})
        EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
}

TEST_F(NrCellEnb, UlCommonOfRedcapBwpInReconfiguration)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark not found");
    // UL BWP #1 (RBs 0..50) is the RedCap initial BWP with random-access
    // resources of its own: its common PUCCH resource goes in the RedCap
    // field; a contention-free preamble count comes from reconf_sync_cfra.
    const std::string ss =
            "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";
    build(cell(
            {{"pucch: {p0_nominal: -96,",
              "pucch: {p0_nominal: -96, pucch_group_hopping: 'disable',"}},
            ", reconf_sync_cfra: true, dl_bwp: [{dl_bwp_rb_start: 0, dl_bwp_l_crb: 51,"
            " dl_bwp_access: 'redcap_only', pdcch: {" +
                    ss +
                    "}, pdsch: {}}],"
                    " ul_bwp: [{ul_bwp_rb_start: 0, ul_bwp_l_crb: 51, ul_bwp_access: 'redcap_only',"
                    " pucch: {hopping_id: 5}, pusch: {}, prach: {root_sequence_index: 10,"
                    " msg1_frequency_start: 30, zero_correlation_zone_config: 12}}],"
                    " redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1}"));
    const NrCell *c = nr_cell(0);
    ASSERT_EQ(c->ul_bwp_count, 2);
    const NrUlBwp *b = &c->ul_bwp[1];
    ASSERT_EQ(b->own_prach, 1);
    ASSERT_GE(c->ul_bwp0_pucch_common_index, 0);
    const std::string out = reconf_view(c, b);
    std::vector<std::string> want = {
            "uplinkBWP-ToAddModList: 1 item",
            "bwp-Id: 1",
            "locationAndBandwidth: " + std::to_string(riv275(0, 51)),
            "subcarrierSpacing: kHz30",
            "prach-ConfigurationIndex: 159",
            "msg1-FrequencyStart: 30",
            "zeroCorrelationZoneConfig: 12",
            "ra-ContentionResolutionTimer: sf64",
            "rsrp-ThresholdSSB: SS-RSRP < -156dBm (0)",
            "l139: 10",
            "restrictedSetConfig: unrestrictedSet",
            "pusch-ConfigCommon",
    };
    for (const std::string &s : tdra_lines(c))
        want.push_back(s);
    for (const std::string &s :
         {std::string("pucch-ConfigCommon"), std::string("pucch-GroupHopping: neither"),
          std::string("hoppingId: 5"), std::string("p0-nominal: -96 dBm"),
          "pucch-ResourceCommon-RedCap-r17: " + std::to_string(c->ul_bwp0_pucch_common_index)})
        want.push_back(s);
    expect_in_order(out, want);
    EXPECT_EQ(out.find("pucch-ResourceCommon: "), std::string::npos) << out;
    EXPECT_EQ(out.find("groupHoppingEnabledTransformPrecoding"), std::string::npos) << out;
    // BWP #0 of the same cell keeps pucch-ResourceCommon in SIB1.
    const std::string s1 = sib1_view(c, &c->ul_bwp[0]);
    expect_in_order(s1, {"pucch-ResourceCommon: " + std::to_string(c->ul_bwp0_pucch_common_index),
                         "pucch-GroupHopping: disable"});
    EXPECT_EQ(s1.find("pucch-ResourceCommon-RedCap-r17"), std::string::npos) << s1;
}

/* ---- Random-access records read into a bare cell ---- */

class UlCommonRa : public RaCell
{
  protected:
    void SetUp() override
    {
        RaCell::SetUp();
        skip = !have_tshark();
    }
    bool skip = false;
};

TEST_F(UlCommonRa, PrachIndexAbove255GoesToTheExtension)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    // Index 262 of the unpaired table: format 0 in subframe 2 of odd
    // frames; subframe 2 is UL.
    set_tdd({0, 0, 0, 0, 14, 14, 14, 14, 14, 14});
    cell->prach_config_index = 262;
    prach();
    ASSERT_NE(cell->prach.row, nullptr);
    ASSERT_EQ(cell->prach.is_short, 0);
    const std::string out = sib1_view(cell, &bwps[0]);
    expect_in_order(out, {"prach-ConfigurationIndex: 0", "prach-ConfigurationIndex-v1610: 262",
                          "l839: 1", "restrictedSetConfig: unrestrictedSet"});
    EXPECT_EQ(out.find("msg1-SubcarrierSpacing"), std::string::npos) << out;
}

TEST_F(UlCommonRa, TwoStepRachAndPartitions)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    // Shared ROs with 4 two-step preambles per SSB; a four-step SDT
    // partition and a two-step RedCap partition with its own msgA PUSCH.
    JSONValue *o =
            prach("", ", two_steps_prach: {shared_ro: {cb_preambles_per_ssb_per_sro: 4},"
                      " msga_rsrp_threshold: -90, msgb_response_window: 20,"
                      " msga_pusch: {mcs: 5, time_domain_offset: 4, l_crb: 4, rb_start: 20,"
                      " mapping_type: 'typeB', n_symb: 10, start_symb: 2, dmrs_add_pos: 3,"
                      " dmrs_cdm_group: '1', dmrs_scrambling_id_0: 300,"
                      " data_scrambling_index: 9}},"
                      " prach_feature_preambles_list: ["
                      "{feature_combination: ['sdt'], preambles_per_ssb: 4, rsrp_threshold: -100},"
                      " {feature_combination: ['redcap'], preambles_per_ssb: 4,"
                      " two_steps_prach: {msga_pusch: {mcs: 7, rb_start: 40}}}]");
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    ASSERT_EQ(cell->two_step.enabled, 1);
    ASSERT_EQ(cell->two_step.n_msga, 2);
    const std::string out = sib1_view(cell, &bwps[0]);
    // The dissector reads startPreambleForThisPartition-r17 with the range
    // of an earlier release: the starts are not compared.
    expect_in_order(out, {
                                 "featureCombinationPreamblesList-r17: 1 item",
                                 "smallData-r17: true",
                                 "numberOfPreamblesPerSSB-ForThisPartition-r17: 4",
                                 "rsrp-ThresholdSSB-r17: -101dBm <= SS-RSRP < -100dBm (56)",
                                 "msgA-ConfigCommon-r16",
                                 "msgB-ResponseWindow-r16: sl20",
                                 "msgA-CB-PreamblesPerSSB-PerSharedRO-r16: 4",
                                 "msgA-RSRP-Threshold-r16: -91dBm <= SS-RSRP < -90dBm (66)",
                                 "featureCombinationPreamblesList-r17: 1 item",
                                 "redCap-r17: true",
                                 "separateMsgA-PUSCH-Config-r17",
                                 "msgA-MCS-r16: 7",
                                 "frequencyStartMsgA-PUSCH-r16: 40",
                                 "msgA-PUSCH-Config-r16",
                                 "msgA-MCS-r16: 5",
                                 "nrofSlotsMsgA-PUSCH-r16: 1",
                                 "nrofMsgA-PO-PerSlot-r16: one",
                                 "msgA-PUSCH-TimeDomainOffset-r16: 4",
                                 "startSymbolAndLengthMsgA-PO-r16: " + std::to_string(sliv(2, 10)),
                                 "mappingTypeMsgA-PUSCH-r16: typeB",
                                 "guardBandMsgA-PUSCH-r16: 0",
                                 "frequencyStartMsgA-PUSCH-r16: 20",
                                 "nrofPRBs-PerMsgA-PO-r16: 4",
                                 "nrofMsgA-PO-FDM-r16: one",
                                 "msgA-DMRS-AdditionalPosition-r16: pos3",
                                 "msgA-PUSCH-DMRS-CDM-Group-r16: 1",
                                 "msgA-PUSCH-NrofPorts-r16: 1",
                                 "msgA-ScramblingID0-r16: 300",
                                 "nrofDMRS-Sequences-r16: 1",
                                 "msgA-TransformPrecoder-r16: disabled",
                                 "msgA-DataScramblingIndex-r16: 9",
                         });
    EXPECT_EQ(out.find("msgA-MaxLength-r16"), std::string::npos) << out;
    EXPECT_EQ(out.find("msgA-SSB-SharedRO-MaskIndex-r16"), std::string::npos) << out;
}

TEST_F(UlCommonRa, SupplementaryUplinkPrachEntry)
{
    if (skip)
        NORVEX_SKIP("tshark not found");
    // This cell serves as SUL with two partial PRACH entries; the cell that
    // uses it names entry 1, whose partition is the second one (the first
    // goes with entry 0 only).
    cell->sul_config.type = NR_SUL_SERVE;
    JSONValue *o =
            prach(", sul_prach: [{msg1_frequency_start: 40, root_sequence_index: 20},"
                  " {msg1_fdm: 2, zero_correlation_zone_config: 5, msg1_frequency_start: 60}]",
                  ", prach_feature_preambles_list: ["
                  "{feature_combination: ['sdt'], preambles_per_ssb: 4, sul_prach_index_list: [0],"
                  " sul_prach_only: true},"
                  " {feature_combination: ['redcap'], preambles_per_ssb: 6,"
                  " sul_prach_index_list: [1]}]");
    nr_parse_prach_bwp_extra(cell, &bwps[0], o);
    ASSERT_EQ(cell->prach.sul_prach_count, 2);
    NrCell *user = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    user->sul_config.type = NR_SUL_SOURCE;
    user->sul.prach_index = 1;
    user->sul.prach_rsrp_threshold = 50;
    user->prach.rar_window_idx = 5; // sl20
    const std::string sul = sib1_view(cell, &bwps[0], user);
    expect_in_order(sul, {"supplementaryUplink", "msg1-FDM: two", "msg1-FrequencyStart: 60",
                          "zeroCorrelationZoneConfig: 5", "ra-ResponseWindow: sl20",
                          "rsrp-ThresholdSSB-SUL: -107dBm <= SS-RSRP < -106dBm (50)", "l139: 1",
                          "featureCombinationPreamblesList-r17: 1 item", "redCap-r17: true",
                          "numberOfPreamblesPerSSB-ForThisPartition-r17: 6"});
    EXPECT_EQ(sul.find("smallData-r17"), std::string::npos) << sul;
    // Its own UL: the main PRACH and the partitions that are not SUL-only.
    const std::string nul = sib1_view(cell, &bwps[0]);
    expect_in_order(nul, {"msg1-FDM: one", "ra-ResponseWindow: sl10", "l139: 1",
                          "featureCombinationPreamblesList-r17: 1 item", "redCap-r17: true"});
    EXPECT_EQ(nul.find("smallData-r17"), std::string::npos) << nul;
    EXPECT_EQ(nul.find("rsrp-ThresholdSSB-SUL"), std::string::npos) << nul;
    // A user that names no SUL PRACH entry gets no RACH on the SUL.
    user->sul.prach_index = -1;
    NrRrc_BWP_UplinkCommon ulc;
    memset(&ulc, 0, sizeof(ulc));
    enb_build_nr_bwp_uplink_common(cell, &bwps[0], &ulc, 0, 1, 0, user);
    EXPECT_EQ(ulc.rach_ConfigCommon_present, 0u);
    EXPECT_EQ(ulc.genericParameters.locationAndBandwidth, (uint32_t)riv275(0, 106));
    asn1_free_contents(asn1_type_nr_rrc_BWP_UplinkCommon, &ulc);
    free(user);
}

TEST_F(UlCommonRa, ReleaseSixteenRootSequence)
{
    // A short format with L_RA 571 (30 kHz): the root goes in the
    // release-16 choice, the base field holds a valid l139.
    prach(", l_ra: '571'");
    ASSERT_EQ(cell->prach.l_ra_idx, 2);
    NrRrc_BWP_UplinkCommon ulc;
    memset(&ulc, 0, sizeof(ulc));
    enb_build_nr_bwp_uplink_common(cell, &bwps[0], &ulc, 0, 1, 0, nullptr);
    ASSERT_EQ(ulc.rach_ConfigCommon_present, 1u);
    const NrRrc_RACH_ConfigCommon &r = ulc.rach_ConfigCommon.u.setup;
    EXPECT_EQ(r.prach_RootSequenceIndex_r16_present, 1u);
    EXPECT_EQ(r.prach_RootSequenceIndex_r16.choice, 0u);
    EXPECT_EQ(r.prach_RootSequenceIndex_r16.u.l571, 1u);
    EXPECT_EQ(r.prach_RootSequenceIndex.choice, 1u);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_BWP_UplinkCommon, &ulc, &err), 1)
            << err.path << ": " << err.message;
    asn1_free_contents(asn1_type_nr_rrc_BWP_UplinkCommon, &ulc);
}

} // namespace
