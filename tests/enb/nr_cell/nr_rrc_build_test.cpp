// RRC record builders from cell data: PLMN identities against the TS 24.008
// TBCD form (nr_plmn_tbcd.py), release deltas, the SIB1 NS-Pmax list and
// the UE-assistance configuration placed in complete messages, UPER-encoded
// and read back by tshark.
#include "enb/nr_cell/nr_rrc_build.h"

#include "nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_sdt_cfg.h"
#include "libcutils/alloc.h"
#include "network/ap.h"

#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

template <typename L>
auto *
list_alloc(L &l, int n)
{
    l.elems = static_cast<decltype(l.elems)>(asn1_mallocz(sizeof(l.elems[0]) * (size_t)n));
    l.count = (uint64_t)n;
    l.capacity = (uint64_t)n;
    return l.elems;
}

template <typename L>
std::string
digits(const L &l)
{
    std::string s;
    for (uint64_t i = 0; i < l.count; i++)
        s += (char)('0' + l.elems[i]);
    return s;
}

template <typename L>
std::vector<uint32_t>
ids(const L &l)
{
    return std::vector<uint32_t>(l.elems, l.elems + l.count);
}

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// A CellGroupConfig with the given dedicated SpCell configuration, carried
// in an RRCReconfiguration (with the v1530 extension chain of @p ext when
// given), UPER-encoded and shown by tshark.
std::string
reconf_view(NrRrc_CellGroupConfig *cg, const NrRrc_RRCReconfiguration_v1530_IEs *ext,
            const std::vector<std::string> &erl_want = {}, bool ext_groups = false)
{
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    if (ext) {
        ies.nonCriticalExtension_present = 1;
        EXPECT_EQ(asn1_copy_value(asn1_type_nr_rrc_RRCReconfiguration_v1530_IEs,
                                  &ies.nonCriticalExtension, ext),
                  0);
    }
    if (cg) {
        EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
                << err.path << ": " << err.message;
        uint8_t *cg_buf = nullptr;
        const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
        EXPECT_GT(cg_len, 0);
        if (cg_len > 0) {
            nr_rrc_pcap::erlang_round_trip("CellGroupConfig", cg_buf, (size_t)cg_len, erl_want,
                                           ext_groups);
            auto &v1530 = ies.nonCriticalExtension;
            ies.nonCriticalExtension_present = 1;
            v1530.masterCellGroup_present = 1;
            v1530.masterCellGroup.buf = cg_buf;
            v1530.masterCellGroup.len = (uint64_t)cg_len;
        }
    }
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_DL_DCCH_Message, msg, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    EXPECT_GT(len, 0);
    if (len > 0)
        nr_rrc_pcap::erlang_round_trip("DL-DCCH-Message", buf, (size_t)len,
                                       cg ? std::vector<std::string>{} : erl_want);
    // decoded again by our runtime: the same value
    void *back = nullptr;
    EXPECT_GT(asn1_uper_decode(&back, asn1_type_nr_rrc_DL_DCCH_Message, buf, (size_t)len, nullptr),
              0);
    if (back) {
        EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_DL_DCCH_Message, back, msg), 0);
        asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, back);
    }
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    std::string out;
    if (len > 0 && have_tshark())
        out = nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    return out;
}

NrRrc_CellGroupConfig *
new_cg()
{
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    return cg;
}

void
fill_pucch_resource(NrRrc_PUCCH_Resource &r, int id)
{
    r.pucch_ResourceId = (uint32_t)id;
    r.startingPRB = (uint32_t)id;
    r.format.choice = 1; // format1
    r.format.u.format1.initialCyclicShift = 0;
    r.format.u.format1.nrofSymbols = 4;
    r.format.u.format1.startingSymbolIndex = 10;
    r.format.u.format1.timeDomainOCC = 0;
}

} // namespace

TEST(NrRrcBuild, PlmnIdentityExamples)
{
    struct {
        uint8_t b[3];
        const char *mcc, *mnc;
    } cases[] = {{{0x20, 0x81, 0x5F}, "208", "15"}, {{0x31, 0x01, 0x23}, "310", "123"}};
    for (const auto &c : cases) {
        NrRrc_PLMN_Identity id;
        memset(&id, 0, sizeof(id));
        ASSERT_EQ(nr_asn1_set_plmn_identity(&id, c.b), 0);
        EXPECT_EQ(id.mcc_present, 1u);
        EXPECT_EQ(digits(id.mcc), c.mcc);
        EXPECT_EQ(digits(id.mnc), c.mnc);
        // again on a filled value: replaced
        ASSERT_EQ(nr_asn1_set_plmn_identity(&id, c.b), 0);
        EXPECT_EQ(digits(id.mnc), c.mnc);
        asn1_free_contents(asn1_type_nr_rrc_PLMN_Identity, &id);
    }
}

// Every PLMN of the list: the base station's BCD form gives back the digits;
// with a two-digit MNC the TBCD octets of TS 24.008 reach that form through
// the protocol conversion.
TEST(NrRrcBuild, PlmnIdentityAgainstPythonModel)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    const std::string script =
            std::string(NORVEX_SOURCE_DIR) + "/tests/enb/nr_cell/nr_plmn_tbcd.py";
    int st = -1;
    const std::string out = norvex_test::run_command("/usr/bin/python3 '" + script + "'", &st);
    ASSERT_EQ(st, 0) << out;
    std::istringstream in(out);
    std::string mcc, mnc, own, tbcd;
    int n = 0;
    auto bytes = [](const std::string &hex, uint8_t *b) {
        for (int i = 0; i < 3; i++)
            b[i] = (uint8_t)std::stoi(hex.substr(2 * i, 2), nullptr, 16);
    };
    while (in >> mcc >> mnc >> own >> tbcd) {
        uint8_t plmn[3], oct[3];
        bytes(own, plmn);
        bytes(tbcd, oct);
        NrRrc_PLMN_Identity id;
        memset(&id, 0, sizeof(id));
        ASSERT_EQ(nr_asn1_set_plmn_identity(&id, plmn), 0);
        EXPECT_EQ(digits(id.mcc), mcc) << own;
        EXPECT_EQ(digits(id.mnc), mnc) << own;
        asn1_free_contents(asn1_type_nr_rrc_PLMN_Identity, &id);
        if (mnc.size() == 2) {
            ASN1OctetString s{oct, 3};
            uint8_t conv[3];
            ap_get_plmn(conv, &s);
            EXPECT_EQ(memcmp(conv, plmn, 3), 0) << tbcd;
        }
        n++;
    }
    EXPECT_EQ(n, 2000 + 2 * 1100);
}

TEST(NrRrcBuild, IdListAndIntegerPairs)
{
    NrRrc_ZP_CSI_RS_ResourceSet set;
    memset(&set, 0, sizeof(set));
    const uint32_t v[] = {4, 7, 9};
    ASSERT_EQ(nr_asn1_set_id_list(&set.zp_CSI_RS_ResourceSetId,
                                  reinterpret_cast<ASN1SeqOf *>(&set.zp_CSI_RS_ResourceIdList), 3,
                                  v, 3),
              0);
    EXPECT_EQ(set.zp_CSI_RS_ResourceSetId, 3u);
    EXPECT_EQ(ids(set.zp_CSI_RS_ResourceIdList), (std::vector<uint32_t>{4, 7, 9}));
    asn1_free_contents(asn1_type_nr_rrc_ZP_CSI_RS_ResourceSet, &set);

    struct Pair {
        uint32_t a, b;
    };
    ASN1SeqOf l{};
    const uint8_t p[] = {1, 2, 3, 4};
    EXPECT_EQ(nr_asn1_set_int_pairs(&l, p, 0), 0);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(nr_asn1_set_int_pairs(&l, p, 2), 1);
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(static_cast<Pair *>(l.elems)[1].a, 3u);
    EXPECT_EQ(static_cast<Pair *>(l.elems)[1].b, 4u);
    asn1_free(l.elems);
}

TEST(NrRrcBuild, PucchConfigReleaseDelta)
{
    NrRrc_PUCCH_Config old, nw;
    memset(&old, 0, sizeof(old));
    memset(&nw, 0, sizeof(nw));
    old.format2_present = 1;
    old.format2.choice = 1;
    old.format1_present = 1;
    old.format1.choice = 1;
    old.resourceToAddModList_present = 1;
    fill_pucch_resource(list_alloc(old.resourceToAddModList, 2)[0], 0);
    fill_pucch_resource(old.resourceToAddModList.elems[1], 5);
    old.resourceSetToAddModList_present = 1;
    NrRrc_PUCCH_ResourceSet *rs = list_alloc(old.resourceSetToAddModList, 1);
    rs->pucch_ResourceSetId = 0;
    list_alloc(rs->resourceList, 1)[0] = 0;
    old.schedulingRequestResourceToAddModList_present = 1;
    NrRrc_SchedulingRequestResourceConfig *sr =
            list_alloc(old.schedulingRequestResourceToAddModList, 1);
    sr->schedulingRequestResourceId = 1;

    nw.format1_present = 1;
    nw.format1.choice = 1;
    nw.resourceToAddModList_present = 1;
    fill_pucch_resource(list_alloc(nw.resourceToAddModList, 1)[0], 0);
    ASSERT_EQ(nr_rrc_pucch_config_release(&nw, &old), 0);
    EXPECT_EQ(nw.format2_present, 1u);
    EXPECT_EQ(nw.format2.choice, 0u); // release
    EXPECT_EQ(nw.format1.choice, 1u); // still set up
    EXPECT_EQ(nw.format3_present, 0u);
    EXPECT_EQ(ids(nw.resourceToReleaseList), (std::vector<uint32_t>{0, 5}));
    EXPECT_EQ(ids(nw.resourceSetToReleaseList), (std::vector<uint32_t>{0}));
    EXPECT_EQ(ids(nw.schedulingRequestResourceToReleaseList), (std::vector<uint32_t>{1}));
    // twice: no duplicates
    ASSERT_EQ(nr_rrc_pucch_config_release(&nw, &old), 0);
    EXPECT_EQ(nw.resourceToReleaseList.count, 2u);
    asn1_free_contents(asn1_type_nr_rrc_PUCCH_Config, &old);

    NrRrc_CellGroupConfig *cg = new_cg();
    auto &ul = cg->spCellConfig.spCellConfigDedicated;
    ul.uplinkConfig_present = 1;
    ul.uplinkConfig.initialUplinkBWP_present = 1;
    auto &bwp = ul.uplinkConfig.initialUplinkBWP;
    bwp.pucch_Config_present = 1;
    bwp.pucch_Config.choice = 1;
    bwp.pucch_Config.u.setup = nw; // owned by the message from here
    const std::string out = reconf_view(
            cg, nullptr,
            {"resourceToReleaseList => [0,5]", "format2 => {release,'NULL'}",
             "resourceSetToReleaseList => [0]", "schedulingRequestResourceToReleaseList => [1]"});
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is missing";
    nr_rrc_pcap::expect_in_order(out, {"resourceToReleaseList: 2 items", "PUCCH-ResourceId: 0",
                                       "PUCCH-ResourceId: 5", "format2: release",
                                       "schedulingRequestResourceToReleaseList"});
}

TEST(NrRrcBuild, PdcchAndPdschReleaseDelta)
{
    NrRrc_PDCCH_Config oc, nc;
    memset(&oc, 0, sizeof(oc));
    memset(&nc, 0, sizeof(nc));
    oc.searchSpacesToAddModList_present = 1;
    NrRrc_SearchSpace *ss = list_alloc(oc.searchSpacesToAddModList, 1);
    ss->searchSpaceId = 3;
    oc.controlResourceSetToAddModListSizeExt_v1610_present = 1;
    NrRrc_ControlResourceSet *cs = list_alloc(oc.controlResourceSetToAddModListSizeExt_v1610, 2);
    for (int i = 0; i < 2; i++) {
        cs[i].frequencyDomainResources.buf = static_cast<uint8_t *>(asn1_mallocz(6));
        cs[i].frequencyDomainResources.buf[0] = 0xF0;
        cs[i].frequencyDomainResources.len = 45;
        cs[i].duration = 1;
        cs[i].cce_REG_MappingType.choice = 1; // nonInterleaved
    }
    cs[0].controlResourceSetId = 2;
    cs[1].controlResourceSetId = 0;
    cs[1].controlResourceSetId_v1610_present = 1;
    cs[1].controlResourceSetId_v1610 = 14;
    oc.tpc_PUSCH_present = 1;
    oc.tpc_PUSCH.choice = 1;
    ASSERT_EQ(nr_rrc_pdcch_config_release(&nc, &oc), 0);
    EXPECT_EQ(ids(nc.searchSpacesToReleaseList), (std::vector<uint32_t>{3}));
    EXPECT_EQ(ids(nc.controlResourceSetToReleaseListSizeExt_r16), (std::vector<uint32_t>{2, 14}));
    EXPECT_EQ(nc.controlResourceSetToReleaseList_present, 0u);
    EXPECT_EQ(nc.tpc_PUSCH_present, 1u);
    EXPECT_EQ(nc.tpc_PUSCH.choice, 0u);
    asn1_free_contents(asn1_type_nr_rrc_PDCCH_Config, &oc);

    NrRrc_PDSCH_Config op, np;
    memset(&op, 0, sizeof(op));
    memset(&np, 0, sizeof(np));
    op.dmrs_DownlinkForPDSCH_MappingTypeA_present = 1;
    op.dmrs_DownlinkForPDSCH_MappingTypeA.choice = 1;
    op.tci_StatesToAddModList_present = 1;
    NrRrc_TCI_State *tci = list_alloc(op.tci_StatesToAddModList, 2);
    tci[0].tci_StateId = 3;
    tci[1].tci_StateId = 4;
    ASSERT_EQ(nr_rrc_pdsch_config_release(&np, &op), 0);
    EXPECT_EQ(np.dmrs_DownlinkForPDSCH_MappingTypeA.choice, 0u);
    EXPECT_EQ(np.dmrs_DownlinkForPDSCH_MappingTypeA_present, 1u);
    EXPECT_EQ(ids(np.tci_StatesToReleaseList), (std::vector<uint32_t>{3, 4}));
    asn1_free_contents(asn1_type_nr_rrc_PDSCH_Config, &op);

    NrRrc_CellGroupConfig *cg = new_cg();
    auto &sc = cg->spCellConfig.spCellConfigDedicated;
    sc.initialDownlinkBWP_present = 1;
    sc.initialDownlinkBWP.pdcch_Config_present = 1;
    sc.initialDownlinkBWP.pdcch_Config.choice = 1;
    sc.initialDownlinkBWP.pdcch_Config.u.setup = nc;
    sc.initialDownlinkBWP.pdsch_Config_present = 1;
    sc.initialDownlinkBWP.pdsch_Config.choice = 1;
    sc.initialDownlinkBWP.pdsch_Config.u.setup = np;
    const std::string out =
            reconf_view(cg, nullptr,
                        {"'controlResourceSetToReleaseListSizeExt-r16' => [2,14]",
                         "searchSpacesToReleaseList => [3]", "'tpc-PUSCH' => {release,'NULL'}",
                         "'dmrs-DownlinkForPDSCH-MappingTypeA' => {release,'NULL'}",
                         "'tci-StatesToReleaseList' => [3,4]"},
                        true);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is missing";
    nr_rrc_pcap::expect_in_order(
            out,
            {"searchSpacesToReleaseList: 1 item", "SearchSpaceId: 3", "tpc-PUSCH: release",
             "controlResourceSetToReleaseListSizeExt-r16: 2 items", "ControlResourceSetId-r16: 14",
             "dmrs-DownlinkForPDSCH-MappingTypeA: release", "tci-StatesToReleaseList: 2 items"});
}

TEST(NrRrcBuild, Sib1NsPmaxList)
{
    auto *bm = static_cast<NrRrc_BCCH_DL_SCH_Message *>(
            asn1_new_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message));
    bm->message.choice = 0;
    bm->message.u.c1.choice = 1;
    NrRrc_SIB1 &s1 = bm->message.u.c1.u.systemInformationBlockType1;
    NrRrc_PLMN_IdentityInfo *pi = list_alloc(s1.cellAccessRelatedInfo.plmn_IdentityInfoList, 1);
    const uint8_t plmns[2][3] = {{0x20, 0x81, 0x5F}, {0x31, 0x01, 0x23}};
    NrRrc_PLMN_Identity *plmn = list_alloc(pi->plmn_IdentityList, 2);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(nr_asn1_set_plmn_identity(&plmn[i], plmns[i]), 0);
    pi->cellIdentity.buf = static_cast<uint8_t *>(asn1_mallocz(5));
    pi->cellIdentity.len = 36;
    pi->cellReservedForOperatorUse = 1;
    s1.servingCellConfigCommon_present = 1;
    NrRrc_ServingCellConfigCommonSIB &sc = s1.servingCellConfigCommon;
    NrRrc_NR_MultiBandInfo *band =
            list_alloc(sc.downlinkConfigCommon.frequencyInfoDL.frequencyBandList, 3);
    const int bands[3] = {78, 77, 79};
    NrRrc_MultiFrequencyBandListNR_SIB_v1760 *ext =
            &sc.downlinkConfigCommon_v1760.frequencyInfoDL_v1760.frequencyBandList_v1760;
    int created = 0;
    // band 0: a power alone adds nothing; band 1: 20 dBm and emission 12;
    // band 2: emission 3, no power
    const int pmax[3] = {10, 20, NR_NO_PMAX}, em[3] = {-1, 12, 3};
    for (int i = 0; i < 3; i++) {
        band[i].freqBandIndicatorNR_present = 1;
        band[i].freqBandIndicatorNR = (uint32_t)bands[i];
        ASSERT_EQ(nr_sib1_add_ns_pmax(pmax[i], em[i], &band[i], ext, &created, i, 3), 0);
    }
    EXPECT_EQ(band[0].nr_NS_PmaxList_present, 0u);
    EXPECT_EQ(nr_sib1_add_ns_pmax(NR_NO_PMAX, 40, &band[0], ext, &created, 0, 3), -1);
    EXPECT_EQ(band[0].nr_NS_PmaxList.count, 0u);
    ASSERT_EQ(band[1].nr_NS_PmaxList.count, 1u);
    EXPECT_EQ(band[1].nr_NS_PmaxList.elems[0].additionalPmax_present, 1u);
    EXPECT_EQ(band[1].nr_NS_PmaxList.elems[0].additionalPmax, 20);
    EXPECT_EQ(band[1].nr_NS_PmaxList.elems[0].additionalSpectrumEmission, 7u);
    EXPECT_EQ(band[2].nr_NS_PmaxList.elems[0].additionalPmax_present, 0u);
    EXPECT_EQ(band[2].nr_NS_PmaxList.elems[0].additionalSpectrumEmission, 3u);
    ASSERT_EQ(created, 1);
    ASSERT_EQ(ext->count, 3u);
    ASSERT_EQ(ext->elems[1].nr_NS_PmaxList_v1760.count, 1u);
    EXPECT_EQ(ext->elems[1].nr_NS_PmaxList_v1760.elems[0].additionalSpectrumEmission_v1760, 12u);
    EXPECT_EQ(ext->elems[0].nr_NS_PmaxList_v1760_present, 0u);
    sc.downlinkConfigCommon_v1760_present = 1;

    NrRrc_SCS_SpecificCarrier *car =
            list_alloc(sc.downlinkConfigCommon.frequencyInfoDL.scs_SpecificCarrierList, 1);
    car->subcarrierSpacing = 1;
    car->carrierBandwidth = 106;
    sc.downlinkConfigCommon.initialDownlinkBWP.genericParameters.locationAndBandwidth = 1099;
    sc.downlinkConfigCommon.initialDownlinkBWP.genericParameters.subcarrierSpacing = 1;
    sc.downlinkConfigCommon.pcch_Config.defaultPagingCycle = 2;
    sc.ssb_PositionsInBurst.inOneGroup.buf = static_cast<uint8_t *>(asn1_mallocz(1));
    sc.ssb_PositionsInBurst.inOneGroup.buf[0] = 0x80;
    sc.ssb_PositionsInBurst.inOneGroup.len = 8;
    sc.ssb_PeriodicityServingCell = 2;
    sc.ss_PBCH_BlockPower = -10;
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm, &err), 1)
            << err.path << ": " << err.message;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    ASSERT_GT(len, 0);
    nr_rrc_pcap::erlang_round_trip(
            "BCCH-DL-SCH-Message", buf, (size_t)len,
            {"'plmn-IdentityList' => [#{mcc => [2,0,8],mnc => [1,5]},"
             "#{mcc => [3,1,0],mnc => [1,2,3]}]",
             "freqBandIndicatorNR => 77,'nr-NS-PmaxList' => [#{additionalPmax => 20,"
             "additionalSpectrumEmission => 7}]",
             "freqBandIndicatorNR => 79,'nr-NS-PmaxList' => "
             "[#{additionalSpectrumEmission => 3}]",
             "'frequencyBandList-v1760' => [#{},#{'nr-NS-PmaxList-v1760' => [#{'"
             "additionalSpectrumEmission-v1760' => 12}]},#{}]"},
            true);
    void *back = nullptr;
    EXPECT_GT(asn1_uper_decode(&back, asn1_type_nr_rrc_BCCH_DL_SCH_Message, buf, (size_t)len,
                               nullptr),
              0);
    if (back) {
        EXPECT_EQ(asn1_compare_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, back, bm), 0);
        // the extension (newer than tshark's dissector) read back
        const auto &e =
                static_cast<NrRrc_BCCH_DL_SCH_Message *>(back)
                        ->message.u.c1.u.systemInformationBlockType1.servingCellConfigCommon
                        .downlinkConfigCommon_v1760.frequencyInfoDL_v1760.frequencyBandList_v1760;
        EXPECT_EQ(e.count, 3u);
        if (e.count == 3 && e.elems[1].nr_NS_PmaxList_v1760.count == 1)
            EXPECT_EQ(e.elems[1].nr_NS_PmaxList_v1760.elems[0].additionalSpectrumEmission_v1760,
                      12u);
        else
            ADD_FAILURE() << "no v1760 entry for band 1";
        asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, back);
    }
    asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, bm);
    if (!have_tshark()) {
        asn1_free(buf);
        GTEST_SKIP() << "tshark is missing";
    }
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", buf, (size_t)len);
    asn1_free(buf);
    nr_rrc_pcap::expect_in_order(
            out, {"MCC-MNC-Digit: 2", "MCC-MNC-Digit: 0", "MCC-MNC-Digit: 8", "mnc: 2 items",
                  "MCC-MNC-Digit: 1", "MCC-MNC-Digit: 5", "MCC-MNC-Digit: 3", "MCC-MNC-Digit: 1",
                  "MCC-MNC-Digit: 0", "mnc: 3 items", "MCC-MNC-Digit: 1", "MCC-MNC-Digit: 2",
                  "MCC-MNC-Digit: 3", "freqBandIndicatorNR: 78", "freqBandIndicatorNR: 77",
                  "additionalPmax: 20", "additionalSpectrumEmission: 7", "freqBandIndicatorNR: 79",
                  "additionalSpectrumEmission: 3"});
    // the power goes with band 77 only
    const size_t b79 = out.find("freqBandIndicatorNR: 79");
    ASSERT_NE(b79, std::string::npos);
    EXPECT_EQ(out.find("additionalPmax", b79), std::string::npos);
    EXPECT_EQ(out.find("additionalPmax"), out.rfind("additionalPmax"));
}

TEST(NrRrcBuild, UeAssistanceConfig)
{
    NrUeAssistCfg cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.overheating_prohibit = 2; // s1
    cfg.max_cc_prohibit = 3;      // s2
    cfg.max_bw_prohibit = NR_UAI_NOT_REQUESTED;
    cfg.max_mimo_layer_prohibit = NR_UAI_NOT_REQUESTED;
    cfg.release_pref_prohibit = 14; // infinity
    cfg.rrm_meas_relaxation = 255;

    NrRrc_RRCReconfiguration_v1530_IEs ies;
    memset(&ies, 0, sizeof(ies));
    ASSERT_EQ(nr_build_ue_assistance_config(&cfg, &ies, 0), 0);
    EXPECT_EQ(ies.otherConfig_present, 1u);
    const auto &o1610 =
            ies.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension.otherConfig_v1610;
    EXPECT_EQ(o1610.maxBW_PreferenceConfig_r16_present, 0u);
    EXPECT_EQ(o1610.maxCC_PreferenceConfig_r16.u.setup.maxCC_PreferenceProhibitTimer_r16, 3u);
    // nothing in v1700: its container stays absent
    EXPECT_EQ(ies.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                      .nonCriticalExtension_present,
              0u);

    NrRrc_RRCReconfiguration_v1530_IEs full;
    memset(&full, 0, sizeof(full));
    ASSERT_EQ(nr_build_ue_assistance_config(&cfg, &full, 1), 0);
    const auto &f1610 =
            full.nonCriticalExtension.nonCriticalExtension.nonCriticalExtension.otherConfig_v1610;
    EXPECT_EQ(f1610.maxBW_PreferenceConfig_r16_present, 1u);
    EXPECT_EQ(f1610.maxBW_PreferenceConfig_r16.choice, 0u);

    NrRrc_RRCReconfiguration_v1530_IEs none;
    memset(&none, 0, sizeof(none));
    NrUeAssistCfg off;
    memset(&off, 0, sizeof(off));
    off.overheating_prohibit = off.max_cc_prohibit = off.max_bw_prohibit =
            off.max_mimo_layer_prohibit = NR_UAI_NOT_REQUESTED;
    off.release_pref_prohibit = 255;
    off.rrm_meas_relaxation = 255;
    ASSERT_EQ(nr_build_ue_assistance_config(&off, &none, 0), 0);
    EXPECT_EQ(none.otherConfig_present, 0u);
    EXPECT_EQ(none.nonCriticalExtension_present, 0u);

    const std::string out =
            reconf_view(nullptr, &full,
                        {"overheatingIndicationProhibitTimer => s1",
                         "'maxBW-PreferenceConfig-r16' => {release,'NULL'}",
                         "'maxCC-PreferenceProhibitTimer-r16' => s2",
                         "'releasePreferenceProhibitTimer-r16' => infinity",
                         "'rrm-MeasRelaxationReportingConfig-r17' => {release,'NULL'}"});
    if (!have_tshark())
        GTEST_SKIP() << "tshark is missing";
    nr_rrc_pcap::expect_in_order(out, {"otherConfig", "overheatingIndicationProhibitTimer: s1",
                                       "maxBW-PreferenceConfig-r16: release",
                                       "maxCC-PreferenceProhibitTimer-r16: s2",
                                       "maxMIMO-LayerPreferenceConfig-r16: release",
                                       "releasePreferenceProhibitTimer-r16: infinity",
                                       "rrm-MeasRelaxationReportingConfig-r17: release"});
}

TEST(NrRrcBuild, InactiveTimers)
{
    NrInactiveTimers t;
    nr_rrc_inactive_timers(&t, 2, -1, 3, -1, 1);
    EXPECT_EQ(t.ran_paging_cycle_idx, 2);
    EXPECT_EQ(t.t380_idx, 3);
    // min(30 x 6000, 2 x 10 x 2^7)
    EXPECT_EQ(t.rna_update_limit, 2 * 10 * 128);
    nr_rrc_inactive_timers(&t, 2, 1, -1, 0, 99);
    EXPECT_EQ(t.ran_paging_cycle_idx, 1);
    EXPECT_EQ(t.t380_idx, 0);
    EXPECT_EQ(t.rna_update_limit, 5 * 6000); // below 100 x 10 x 64
    nr_rrc_inactive_timers(&t, 3, 2, 1, 4, 0);
    EXPECT_EQ(t.ran_paging_cycle_idx, 2);
    EXPECT_EQ(t.t380_idx, 1);
}

TEST(NrRrcBuild, PhysicalCellGroupConfig)
{
    auto *cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    ASSERT_NE(cell, nullptr);
    NrRrc_CellGroupConfig *cg = new_cg();
    cg->physicalCellGroupConfig_present = 1;
    nr_fill_phys_cell_group_config(&cg->physicalCellGroupConfig, cell, 23, 1);
    EXPECT_EQ(cg->physicalCellGroupConfig.p_NR_FR1, 23);
    NrRrc_PhysicalCellGroupConfig semi;
    memset(&semi, 0, sizeof(semi));
    cell->pdsch_harq_ack_codebook = 1;
    cell->fr2 = 1;
    nr_fill_phys_cell_group_config(&semi, cell, 23, 0);
    EXPECT_EQ(semi.p_NR_FR1_present, 0u);
    EXPECT_EQ(semi.pdsch_HARQ_ACK_Codebook, 0u);
    EXPECT_EQ(semi.harq_ACK_SpatialBundlingPUCCH_present, 0u);
    cell->fr2 = 0;
    memset(&semi, 0, sizeof(semi));
    nr_fill_phys_cell_group_config(&semi, cell, NR_NO_PMAX, 0);
    EXPECT_EQ(semi.p_NR_FR1_present, 0u);
    free(cell);
    const std::string out = reconf_view(cg, nullptr,
                                        {"'p-NR-FR1' => 23", "'pdsch-HARQ-ACK-Codebook' => dynamic",
                                         "'harq-ACK-SpatialBundlingPUCCH' => true",
                                         "'harq-ACK-SpatialBundlingPUSCH' => true"});
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is missing";
    nr_rrc_pcap::expect_in_order(out,
                                 {"physicalCellGroupConfig", "harq-ACK-SpatialBundlingPUCCH: true",
                                  "harq-ACK-SpatialBundlingPUSCH: true", "p-NR-FR1: 23",
                                  "pdsch-HARQ-ACK-Codebook: dynamic"});
}

// The SDT configuration release leaves no count behind its freed arrays.
TEST(NrRrcBuild, SdtConfigurationRelease)
{
    auto *cell = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    ASSERT_NE(cell, nullptr);
    NrRrcInactive *r = &cell->rrc_inactive;
    r->rna_cells = static_cast<NrRnaCells *>(tvk_mallocz(2 * sizeof(NrRnaCells)));
    r->rna_cells_count = 2;
    r->rna_ranac = static_cast<NrRnaRanac *>(tvk_mallocz(sizeof(NrRnaRanac)));
    r->rna_ranac_count = 1;
    r->sdt.cg.pusch_ssb = static_cast<int16_t *>(tvk_mallocz(4 * sizeof(int16_t)));
    r->sdt.cg.pusch_per_period = 4;
    nr_rrc_inactive_free(cell);
    EXPECT_EQ(r->rna_cells, nullptr);
    EXPECT_EQ(r->rna_cells_count, 0);
    EXPECT_EQ(r->rna_ranac_count, 0);
    EXPECT_EQ(r->sdt.cg.pusch_ssb, nullptr);
    EXPECT_EQ(r->sdt.cg.pusch_per_period, 0);
    nr_rrc_inactive_free(cell); // twice: nothing left to free
    free(cell);
}
