// XnAP interface management of the ng-eNB on a real network context over
// the user-space SCTP stack: the Xn association opened after the first NG
// setup, Xn Setup in both roles (the association turning ng-eNB, its NR
// list ignored), TAI support, AMF regions (first 16), served cells with
// neighbours and NB-IoT raster offsets, the NG-RAN Node Configuration Update
// both ways, Xn Removal, full and partial Reset and the refusals. What the
// base station sends is decoded here with the ASN.1 runtime and read field
// by field; the NB-IoT offset names are read from the 3GPP module itself.
#include "../ngap/ng_ho_fixture.h"
#include "test_util.h"
#include "xn_test_peer.h"

#include "enb/nr_cell/nr_cell.h"
#include "enb/xnap/enb_xnap.h"

#include <fstream>
#include <regex>
#include <sstream>

using namespace xn_test;

namespace
{

struct XnNet : XnPeerAmf {
};

struct XnNetNb : XnPeerAmf {
    void before_start() override
    {
        with_nb = true;
        XnPeerAmf::before_start();
    }
};

struct XnServer : XnPeerAmf {
    void before_start() override
    {
        with_peer = false;
        XnPeerAmf::before_start();
    }
};

// The same base station with a gNB identity (22 bits) and no NR cell.
struct XnServerGnb : XnServer {
    static constexpr uint32_t kGnbId = 0x2BCDE;
    void before_start() override
    {
        memcpy(xn.gnb_plmn, kPlmn, 3);
        xn.gnb_id_bits = 22;
        xn.gnb_id = kGnbId;
        XnServer::before_start();
    }
};

// ... and one stand-alone NR cell: TDD on band 78, 273 PRBs at 30 kHz, its
// SSB at ARFCN 632256 with an SMTC of sf20 offset 3, two subframes long.
struct XnServerGnbNr : XnServerGnb {
    XnapNrCell nr = {};
    void before_start() override
    {
        nr.pci = 501;
        nr.nr_cell_id = 0x000ABCDE1ull;
        nr.tas = ng_cells[0].tas;
        nr.ta_count = 1;
        nr.dl_arfcn = nr.ul_arfcn = 632628;
        nr.bands[0] = 78;
        nr.band_count = 1;
        nr.nr_scs = 1;
        nr.nrb_dl = nr.nrb_ul = 28; // nrb273
        nr.ssb_arfcn = 632256;
        nr.ssb_scs = 1;
        nr.smtc_choice = 2; // sf20
        nr.smtc_offset = 3;
        nr.smtc_duration = 1; // sf2
        xn.nr_cells = &nr;
        xn.nr_cell_count = 1;
        XnServerGnb::before_start();
    }
};

Bytes
nr_timing(int carrier)
{
    return rrc_test::encode_text(
            asn1_type_nr_rrc_MeasurementTimingConfiguration,
            "{ criticalExtensions c1: measTimingConf: { measTiming { { frequencyAndTiming { "
            "carrierFreq " +
                    std::to_string(carrier) +
                    ", ssbSubcarrierSpacing kHz30, ssb-MeasurementTimingConfiguration { "
                    "periodicityAndOffset sf20: 3, duration sf2 } } } } } }");
}

} // namespace

// After the NG setup the base station opens its Xn association and sends Xn
// Setup Request as ng-eNB with its tracking area, the AMF region and both
// cells; the neighbour's E-UTRA cells are stored (the bw1 one dropped).
TEST_F(XnNet, SetupAfterNgSetupAnnouncesTheNgEnbAndStoresThePeersCells)
{
    XnPdu req = xnext();
    ASSERT_NE(req.pdu, nullptr);
    EXPECT_EQ(req.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(req.code(), 17);
    EXPECT_EQ(req.stream, 0);
    EXPECT_EQ(req.ie_ids(), (std::vector<int>{14, 75, 4, 18}));
    const auto *gid = req.ie<Xnap_GlobalNG_RANNode_ID>(14, asn1_type_xnap_GlobalNG_RANNode_ID);
    ASSERT_NE(gid, nullptr);
    ASSERT_EQ(gid->choice, 1u); // ng-eNB
    EXPECT_EQ(gid->u.ng_eNB.enb_id.choice, 0u); // macro
    EXPECT_EQ(gid->u.ng_eNB.enb_id.u.enb_ID_macro.len, 20u);
    EXPECT_EQ(asn1_bit_string_to_int(&gid->u.ng_eNB.enb_id.u.enb_ID_macro), 0x1A2D0u);
    // One tracking area (both cells share it): kTac, PLMN 00101, SST 1.
    const auto *tai = req.ie<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List);
    ASSERT_NE(tai, nullptr);
    ASSERT_EQ(tai->count, 1u);
    EXPECT_EQ(get_octet_string(&tai->elems[0].tac), ng_test::kTac);
    ASSERT_EQ(tai->elems[0].broadcastPLMNs.count, 1u);
    const auto &bp = tai->elems[0].broadcastPLMNs.elems[0];
    uint8_t plmn[3];
    ap_get_plmn(plmn, &bp.plmn_id);
    EXPECT_EQ(memcmp(plmn, kPlmn, 3), 0);
    ASSERT_EQ(bp.tAISliceSupport_List.count, 1u);
    EXPECT_EQ(get_octet_string(&bp.tAISliceSupport_List.elems[0].sst), 1u);
    EXPECT_EQ(bp.tAISliceSupport_List.elems[0].sd_present, 0u);
    const auto *reg = req.ie<Xnap_AMF_Region_Information>(4, asn1_type_xnap_AMF_Region_Information);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->count, 1u);
    EXPECT_EQ(asn1_bit_string_to_int(&reg->elems[0].amf_region_id), 0x80u);
    const auto *sc = req.ie<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA);
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->count, 2u);
    const Xnap_ServedCellInformation_E_UTRA &c0 = sc->elems[0].served_cell_info_E_UTRA;
    EXPECT_EQ(c0.e_utra_pci, 7);
    EXPECT_EQ(asn1_bit_string_to_int(&c0.e_utra_cgi.e_utra_CI), cells[0]->cell_common.cell_identity);
    EXPECT_EQ(c0.tac.len, 3u);
    EXPECT_EQ(get_octet_string(&c0.tac), ng_test::kTac);
    EXPECT_EQ(c0.ranac_present, 1u);
    EXPECT_EQ(c0.ranac, 7u);
    EXPECT_EQ(sc->elems[1].served_cell_info_E_UTRA.ranac_present, 0u);
    ASSERT_EQ(c0.e_utra_mode_info.choice, 0u);
    EXPECT_EQ(c0.e_utra_mode_info.u.fdd.dl_earfcn, 3350u);
    EXPECT_EQ(c0.e_utra_mode_info.u.fdd.ul_earfcn, 21350u);
    EXPECT_EQ(c0.e_utra_mode_info.u.fdd.dl_e_utraTxBW, 3u); // bw50
    EXPECT_EQ(c0.numberofAntennaPorts, 1u);                 // an2
    const auto *bplmn = static_cast<const Xnap_BPLMN_ID_Info_EUTRA *>(
            xnap_find_ie(reinterpret_cast<const ApIeList *>(&c0.iE_Extensions), 128,
                         asn1_type_xnap_BPLMN_ID_Info_EUTRA));
    ASSERT_NE(bplmn, nullptr);
    ASSERT_EQ(bplmn->count, 1u);
    EXPECT_EQ(asn1_bit_string_to_int(&bplmn->elems[0].e_utraCI), cells[0]->cell_common.cell_identity);
    ASSERT_EQ(sc->elems[0].neighbour_info_E_UTRA_present, 1u);
    ASSERT_EQ(sc->elems[0].neighbour_info_E_UTRA.count, 1u);
    const auto &nb = sc->elems[0].neighbour_info_E_UTRA.elems[0];
    EXPECT_EQ(nb.e_utra_PCI, 3);
    EXPECT_EQ(nb.earfcn, 3350u);
    EXPECT_EQ(get_octet_string(&nb.tac), 0x000202u);
    EXPECT_EQ(sc->elems[1].neighbour_info_E_UTRA_present, 0u);

    ASSERT_TRUE(peer_send(setup_response()));
    XNode *x = xnode();
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->setup_done);
    EXPECT_EQ(x->type, X_TYPE_XnAP_NG_ENB);
    EXPECT_EQ(served_count(x), 1);
    XNode *found = nullptr;
    XServedCell *c = find_xn_connection_by_cell(real_net, &found, kPlmn, 0x1A2E003, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(found, x);
    EXPECT_EQ(c->pci, 3);
    EXPECT_EQ(c->tac, 0x000202);
    EXPECT_EQ(c->band, 7);
    EXPECT_EQ(find_xn_connection_by_cell(real_net, nullptr, kPlmn, 0x1A2E004, 0), nullptr);
    XnNodeId id = {1, {0x00, 0x10, 0x1F}, 1, 0x1A2E0};
    EXPECT_EQ(find_xn_connection_by_node_id(real_net, &id), x);
}

// An NB-IoT anchor carrier goes as FDD bw1 with its raster offsets named
// after the whole value: -5 as minusFive, +7 as seven.
TEST_F(XnNetNb, NbIotRasterOffsetsUseTheNamedWholeValues)
{
    XnPdu req = xnext();
    const auto *sc = req.ie<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA);
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->count, 3u);
    const Xnap_ServedCellInformation_E_UTRA &nb = sc->elems[2].served_cell_info_E_UTRA;
    ASSERT_EQ(nb.e_utra_mode_info.choice, 0u);
    const auto &f = nb.e_utra_mode_info.u.fdd;
    EXPECT_EQ(f.dl_e_utraTxBW, 6u); // bw1
    EXPECT_EQ(f.ul_e_utraTxBW, 6u);
    const ApIeList *fe = reinterpret_cast<const ApIeList *>(&f.iE_Extensions);
    const auto *dl = static_cast<const uint32_t *>(
            xnap_find_ie(fe, 166, asn1_type_xnap_OffsetOfNbiotChannelNumberToEARFCN));
    const auto *ul = static_cast<const uint32_t *>(
            xnap_find_ie(fe, 167, asn1_type_xnap_OffsetOfNbiotChannelNumberToEARFCN));
    ASSERT_NE(dl, nullptr);
    ASSERT_NE(ul, nullptr);
    EXPECT_EQ(*dl, 6u);
    EXPECT_EQ(*ul, 21u);
    EXPECT_EQ(sc->elems[2].neighbour_info_E_UTRA_present, 0u);
}

// Every whole offset -10..9 against the enumeration of the 3GPP module.
TEST(XnapOffsets, WholeOffsetsMatchTheModulesNames)
{
    const std::string path = norvex_test::shared_path("asn1/XnAP-38423/XnAP-IEs.asn");
    if (path.empty())
        GTEST_SKIP() << norvex_test::data_missing("asn1/XnAP-38423/XnAP-IEs.asn");
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const size_t at = text.find("OffsetOfNbiotChannelNumberToEARFCN ::= ENUMERATED");
    ASSERT_NE(at, std::string::npos);
    const size_t open = text.find('{', at), close = text.find("...", open);
    std::vector<std::string> names;
    const std::string body = text.substr(open + 1, close - open - 1);
    std::regex word("[A-Za-z]+");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), word); it != std::sregex_iterator();
         ++it)
        names.push_back(it->str());
    ASSERT_EQ(names.size(), 25u);
    static const char *const ones[] = {"zero", "one", "two",   "three", "four",
                                       "five", "six", "seven", "eight", "nine", "ten"};
    for (int o = -10; o <= 9; o++) {
        std::string want = o < 0 ? std::string("minus") + ones[-o] : ones[o];
        if (o < 0)
            want[5] = (char)toupper(want[5]);
        const int idx = xnap_nb_offset_index(o);
        ASSERT_GE(idx, 0);
        ASSERT_LT(idx, 25);
        EXPECT_EQ(names[(size_t)idx], want) << o;
    }
}

// 20 AMF regions: only the first 16 go into AMF-Region-Information.
TEST_F(XnNet, SetupRequestCarriesTheFirst16AmfRegions)
{
    // The request is built when the association comes up, after this.
    for (int i = 0; i < 20; i++) {
        memcpy(ng.regions[i].plmn, kPlmn, 3);
        ng.regions[i].region_id = (uint8_t)(0x10 + i);
    }
    ng.region_count = 20;
    XnPdu req = xnext();
    const auto *reg = req.ie<Xnap_AMF_Region_Information>(4, asn1_type_xnap_AMF_Region_Information);
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg->count, 16u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(asn1_bit_string_to_int(&reg->elems[i].amf_region_id), (uint64_t)(0x10 + i));
}

// A changed AMF region set (AMF Configuration Update with another GUAMI)
// goes to the set-up peer as NG-RAN Node Configuration Update with the
// added and removed regions; an identical set sends nothing.
TEST_F(XnNet, AmfRegionChangeSendsNodeConfigurationUpdate)
{
    ASSERT_TRUE(xn_setup_as_client());
    auto amf_update = [&](uint8_t region) {
        ng_test::AmfPdu p(AP_INITIATING_MESSAGE, 0, asn1_type_ngap_AMFConfigurationUpdate, 0);
        auto *g = p.add<Ngap_ServedGUAMIList>(96, asn1_type_ngap_ServedGUAMIList, 0);
        CnGuami guami = ng_test::kGuami;
        guami.region_id = region;
        ngap_set_guami(&grow(g)->gUAMI, &guami);
        return amf_send(p, true, 0);
    };
    ASSERT_TRUE(amf_update(0x81));
    next(); // the acknowledge
    XnPdu up = xnext();
    ASSERT_NE(up.pdu, nullptr);
    EXPECT_EQ(up.kind(), AP_INITIATING_MESSAGE);
    EXPECT_EQ(up.code(), 18);
    EXPECT_EQ(up.stream, 0);
    EXPECT_EQ(up.ie_ids(), (std::vector<int>{9, 118, 119}));
    const auto *ch = up.ie<Xnap_ConfigurationUpdateInitiatingNodeChoice>(
            9, asn1_type_xnap_ConfigurationUpdateInitiatingNodeChoice);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->choice, 1u); // ng-eNB
    EXPECT_EQ(ch->u.ng_eNB.count, 0u);
    const auto *add = up.ie<Xnap_AMF_Region_Information>(118, asn1_type_xnap_AMF_Region_Information);
    const auto *del = up.ie<Xnap_AMF_Region_Information>(119, asn1_type_xnap_AMF_Region_Information);
    ASSERT_TRUE(add && del);
    ASSERT_EQ(add->count, 1u);
    ASSERT_EQ(del->count, 1u);
    EXPECT_EQ(asn1_bit_string_to_int(&add->elems[0].amf_region_id), 0x81u);
    EXPECT_EQ(asn1_bit_string_to_int(&del->elems[0].amf_region_id), 0x80u);
    // The same set again: no update.
    const size_t before = peer_side.owner.messages.size();
    ASSERT_TRUE(amf_update(0x81));
    next();
    run([] { return false; }, 200);
    EXPECT_EQ(peer_side.owner.messages.size(), before);
}

// NG-RAN Node Configuration Update from the peer: without the initiating
// node choice a failure (protocol, abstract-syntax-error-ignore-and-notify);
// with the ng-eNB choice the cells are added, modified and deleted and the
// acknowledge answers with the ng-eNB alternative.
TEST_F(XnNet, ReceivedNodeConfigurationUpdate)
{
    ASSERT_TRUE(xn_setup_as_client());
    XNode *x = xnode();
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 18, asn1_type_xnap_NGRANNodeConfigurationUpdate);
        auto *r = p.add<Xnap_AMF_Region_Information>(118, asn1_type_xnap_AMF_Region_Information);
        Xnap_GlobalAMF_Region_Information *g = grow(r);
        ap_set_plmn(&g->plmn_ID, kPlmn);
        set_bit_string(&g->amf_region_id, 8, 0x44);
        ASSERT_TRUE(peer_send(p.encode()));
        XnPdu f = xnext();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(f.code(), 18);
        EXPECT_EQ(f.cause(), std::make_pair(2, 2));
    }
    PeerPdu p(AP_INITIATING_MESSAGE, 18, asn1_type_xnap_NGRANNodeConfigurationUpdate);
    auto *ch = p.add<Xnap_ConfigurationUpdateInitiatingNodeChoice>(
            9, asn1_type_xnap_ConfigurationUpdateInitiatingNodeChoice, 1);
    ch->choice = 1;
    auto *u = static_cast<Xnap_ServedCellsToUpdate_E_UTRA *>(
            xnap_add_ie(reinterpret_cast<ApIeList *>(&ch->u.ng_eNB), 66,
                        asn1_type_xnap_ServedCellsToUpdate_E_UTRA, 1));
    u->served_Cells_ToAdd_E_UTRA_present = 1;
    add_eutra_cell(&u->served_Cells_ToAdd_E_UTRA, 0x1A2E005, 5, 1575, 2);
    add_eutra_cell(&u->served_Cells_ToAdd_E_UTRA, 0x1A2E006, 6, 3360, 6); // bw1: dropped
    u->served_Cells_ToModify_E_UTRA_present = 1;
    Xnap_ServedCells_ToModify_E_UTRA_Item *m = grow(&u->served_Cells_ToModify_E_UTRA);
    xnap_set_eutra_cgi(&m->old_ECGI, kPlmn, 0x1A2E003);
    fill_eutra_cell(&m->served_cell_info_E_UTRA, 0x1A2E013, 13, 6300, 5);
    u->served_Cells_ToDelete_E_UTRA_present = 1;
    xnap_set_eutra_cgi(grow(&u->served_Cells_ToDelete_E_UTRA), kPlmn, 0x1A2E005);
    xnap_set_eutra_cgi(grow(&u->served_Cells_ToDelete_E_UTRA), kPlmn, 0x1A2E0FF); // unknown
    ASSERT_TRUE(peer_send(p.encode()));
    XnPdu ack = xnext();
    EXPECT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(ack.code(), 18);
    const auto *r = ack.ie<Xnap_RespondingNodeTypeConfigUpdateAck>(
            58, asn1_type_xnap_RespondingNodeTypeConfigUpdateAck);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->choice, 0u); // ng-eNB
    EXPECT_EQ(served_count(x), 1);
    XServedCell *c = x_node_find_served_cell(x, kPlmn, 0x1A2E013, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->pci, 13);
    EXPECT_EQ(c->band, 20);
    EXPECT_EQ(x_node_find_served_cell(x, kPlmn, 0x1A2E003, 0), nullptr);
}

// Reset: full, then partial with an unknown pair echoed; a request without
// its type is logged and not answered.
TEST_F(XnNet, ResetFullAndPartial)
{
    capture_log();
    ASSERT_TRUE(xn_setup_as_client());
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 20, asn1_type_xnap_ResetRequest);
        p.add<Xnap_ResetRequestTypeInfo>(56, asn1_type_xnap_ResetRequestTypeInfo)->choice = 0;
        xnap_add_cause(p.ies(), XNAP_CAUSE_MISC, 4, 1);
        ASSERT_TRUE(peer_send(p.encode()));
        XnPdu r = xnext();
        EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
        EXPECT_EQ(r.code(), 20);
        const auto *t = r.ie<Xnap_ResetResponseTypeInfo>(57, asn1_type_xnap_ResetResponseTypeInfo);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->choice, 0u);
    }
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 20, asn1_type_xnap_ResetRequest);
        auto *t = p.add<Xnap_ResetRequestTypeInfo>(56, asn1_type_xnap_ResetRequestTypeInfo);
        t->choice = 1;
        auto *it = grow(&t->u.partialReset.ue_contexts_ToBeReleasedList);
        it->ng_ran_node1UEXnAPID_present = 1;
        it->ng_ran_node1UEXnAPID = 77;
        it->ng_ran_node2UEXnAPID_present = 1;
        it->ng_ran_node2UEXnAPID = 4000000000u;
        xnap_add_cause(p.ies(), XNAP_CAUSE_MISC, 4, 1);
        ASSERT_TRUE(peer_send(p.encode()));
        XnPdu r = xnext();
        const auto *rt = r.ie<Xnap_ResetResponseTypeInfo>(57, asn1_type_xnap_ResetResponseTypeInfo);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(rt->choice, 1u);
        const auto &l = rt->u.partialReset.ue_contexts_AdmittedToBeReleasedList;
        ASSERT_EQ(l.count, 1u);
        EXPECT_EQ(l.elems[0].ng_ran_node1UEXnAPID, 77u);
        EXPECT_EQ(l.elems[0].ng_ran_node2UEXnAPID, 4000000000u);
    }
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 20, asn1_type_xnap_ResetRequest);
        xnap_add_cause(p.ies(), XNAP_CAUSE_MISC, 4, 1);
        const size_t before = peer_side.owner.messages.size();
        ASSERT_TRUE(peer_send(p.encode()));
        run([] { return false; }, 100);
        EXPECT_EQ(peer_side.owner.messages.size(), before);
        EXPECT_EQ(logged("Invalid reset request message"), 1);
    }
    EXPECT_TRUE(xnode()->setup_done);
}

// Xn Removal: another node's identity is refused (misc unspecified); the
// peer's own identity is answered with this node's and clears the set-up.
TEST_F(XnNet, RemovalRefusedForAnotherNodeAndAnsweredForThePeer)
{
    capture_log();
    ASSERT_TRUE(xn_setup_as_client());
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 16, asn1_type_xnap_XnRemovalRequest);
        p.node_id(1, 0x1A2E9, 1);
        ASSERT_TRUE(peer_send(p.encode()));
        XnPdu f = xnext();
        EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
        EXPECT_EQ(f.code(), 16);
        EXPECT_EQ(f.cause(), std::make_pair(3, 4));
        EXPECT_TRUE(xnode()->setup_done);
        EXPECT_EQ(logged("no matching Xn connection found for this NG-RAN Node ID"), 1);
    }
    PeerPdu p(AP_INITIATING_MESSAGE, 16, asn1_type_xnap_XnRemovalRequest);
    p.node_id(1, 0x1A2E0, 1);
    ASSERT_TRUE(peer_send(p.encode()));
    XnPdu r = xnext();
    EXPECT_EQ(r.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(r.code(), 16);
    const auto *g = r.ie<Xnap_GlobalNG_RANNode_ID>(14, asn1_type_xnap_GlobalNG_RANNode_ID);
    ASSERT_NE(g, nullptr);
    XnNodeId id;
    ASSERT_EQ(xnap_get_global_ng_ran_node_id(&id, g), 0);
    EXPECT_EQ(id.kind, 1);
    EXPECT_EQ(id.id, 0x1A2D0u);
    EXPECT_FALSE(xnode()->setup_done);
    EXPECT_EQ(served_count(xnode()), 0);
}

// A response without the node identity: "Invalid Xn setup response" (capital
// I), the association closed; it comes back after its retry delay.
TEST_F(XnNet, ResponseWithoutNodeIdClosesAndReconnects)
{
    capture_log();
    XnPdu req = xnext();
    ASSERT_EQ(req.code(), 17);
    ASSERT_TRUE(peer_send(setup_response(0, false)));
    EXPECT_EQ(logged("Invalid Xn setup response"), 1);
    EXPECT_FALSE(xnode()->setup_done);
    XnPdu again = xnext();
    EXPECT_EQ(again.code(), 17);
    EXPECT_EQ(again.kind(), AP_INITIATING_MESSAGE);
}

// As server: an ng-eNB's request turns the accepted association ng-eNB and
// is answered; its NR list is ignored. A second association from the same
// node gets Xn Setup Failure (misc unspecified); a gNB peer of a base
// station without gNB identity is ended without an answer.
TEST_F(XnServer, SetupAsServerRefusesTheSameNodeTwice)
{
    capture_log();
    const int a = peer_connect();
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 17, asn1_type_xnap_XnSetupRequest);
        // decoded from a request with both lists: the NR one is ignored
        p.node_id(1, 0x1A2E0, 2);
        auto *tai = p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List);
        add_tai(tai);
        auto *r = p.add<Xnap_AMF_Region_Information>(4, asn1_type_xnap_AMF_Region_Information);
        Xnap_GlobalAMF_Region_Information *g = grow(r);
        ap_set_plmn(&g->plmn_ID, kPlmn);
        set_bit_string(&g->amf_region_id, 8, 0x80);
        const Bytes mtc = rrc_test::encode_text(
                asn1_type_nr_rrc_MeasurementTimingConfiguration,
                "{ criticalExtensions c1: measTimingConf: { measTiming { { frequencyAndTiming { "
                "carrierFreq 632256, ssbSubcarrierSpacing kHz30, "
                "ssb-MeasurementTimingConfiguration { periodicityAndOffset sf20: 0, duration sf1 "
                "} } } } } }");
        add_nr_cell(p.add<Xnap_ServedCells_NR>(19, asn1_type_xnap_ServedCells_NR), 0x123456789ull,
                    9, mtc);
        add_eutra_cell(p.add<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA),
                       0x1A2E003, 3, 3350, 3);
        ASSERT_TRUE(peer_send(p.encode(), a));
    }
    size_t cur = 0;
    XnPdu rsp = xnext(a, &cur);
    ASSERT_NE(rsp.pdu, nullptr);
    EXPECT_EQ(rsp.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(rsp.code(), 17);
    EXPECT_EQ(rsp.ie_ids(), (std::vector<int>{14, 75, 4, 18}));
    XNode *x = xnode();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->type, X_TYPE_XnAP_NG_ENB);
    EXPECT_TRUE(x->setup_done);
    EXPECT_EQ(served_count(x), 1);
    EXPECT_NE(x_node_find_served_cell(x, kPlmn, 0x1A2E003, 0), nullptr);

    // The same node on a second association.
    const int b = peer_connect();
    ASSERT_TRUE(peer_send(setup_request(1, 0x1A2E0, 2), b));
    size_t curb = 0;
    XnPdu fail = xnext(b, &curb);
    EXPECT_EQ(fail.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(fail.code(), 17);
    EXPECT_EQ(fail.cause(), std::make_pair(3, 4));
    EXPECT_EQ(logged("Xn connection for same NG-RAN Node ID already setup"), 1);
    EXPECT_TRUE(run([&] { return xowner(b).count(SCTP_EVENT_CLOSED) >= 1; }));

    // A gNB: this base station has no gNB identity.
    const int c = peer_connect();
    ASSERT_TRUE(peer_send(setup_request(0, 0x3FFFFF, 22), c));
    EXPECT_TRUE(run([&] { return xowner(c).count(SCTP_EVENT_CLOSED) >= 1; }));
    size_t curc = 0;
    EXPECT_EQ(xnext(c, &curc).pdu, nullptr);
    EXPECT_TRUE(x->setup_done);
}

// NR served cells read through their MeasurementTimingConfiguration: one
// without frequencyAndTiming or with undecodable octets is not stored.
TEST_F(XnServer, NrServedCellsNeedAUsableTimingConfiguration)
{
    capture_log();
    const Bytes good = rrc_test::encode_text(
            asn1_type_nr_rrc_MeasurementTimingConfiguration,
            "{ criticalExtensions c1: measTimingConf: { measTiming { { frequencyAndTiming { "
            "carrierFreq 632256, ssbSubcarrierSpacing kHz30, ssb-MeasurementTimingConfiguration { "
            "periodicityAndOffset sf20: 3, duration sf2 } } } } } }");
    const Bytes no_timing = rrc_test::encode_text(
            asn1_type_nr_rrc_MeasurementTimingConfiguration,
            "{ criticalExtensions c1: measTimingConf: { measTiming { { physCellId 5 } } } }");
    ASSERT_FALSE(good.empty());
    ASSERT_FALSE(no_timing.empty());
    PeerPdu p(AP_INITIATING_MESSAGE, 17, asn1_type_xnap_XnSetupRequest);
    Xnap_ServedCells_NR l = {};
    add_nr_cell(&l, 0x000000001ull, 1, good);
    add_nr_cell(&l, 0x000000002ull, 2, no_timing);
    add_nr_cell(&l, 0x000000003ull, 3, Bytes{});
    XNode fake = {};
    fake.net = real_net;
    fake.type = X_TYPE_XnAP;
    XServedCell *c = xnap_parse_served_cell_nr(&fake, &l.elems[0].served_cell_info_NR);
    ASSERT_NE(c, nullptr);
    const auto *n = reinterpret_cast<const XnServedCellNr *>(c);
    EXPECT_EQ(c->kind, 1);
    EXPECT_EQ(n->nr_cell_id, 1u);
    EXPECT_EQ(n->dl_arfcn, 632628);
    EXPECT_EQ(n->ul_arfcn, 632628);
    ASSERT_EQ(n->band_count, 1);
    EXPECT_EQ(n->bands[0], 78);
    EXPECT_EQ(n->ssb_arfcn, 632256);
    EXPECT_EQ(n->ssb_scs, 1);      // kHz30
    EXPECT_EQ(n->smtc_choice, 2);  // sf20
    EXPECT_EQ(n->smtc_offset, 3);
    EXPECT_EQ(n->smtc_duration, 1); // sf2
    x_served_cell_free(c);
    EXPECT_EQ(xnap_parse_served_cell_nr(&fake, &l.elems[1].served_cell_info_NR), nullptr);
    EXPECT_EQ(xnap_parse_served_cell_nr(&fake, &l.elems[2].served_cell_info_NR), nullptr);
    EXPECT_EQ(logged("MeasurementTimingConfiguration: ASN1 decode error"), 1);
    asn1_free_contents(asn1_type_xnap_ServedCells_NR, &l);
}

// Both nodes open an association at once and each answers the other's
// request; then the response to ours arrives while the peer's association
// is set up. Both keep the association opened by the smaller identity
// (this ng-eNB announces macro 0x1A2D0): ours when ours is smaller (the
// peer ends its own), else the peer's (ours is ended for good, as any
// second association).
class XnCrossed : public XnPeerAmf
{
  protected:
    void crossed(uint32_t peer_id, bool ours_kept)
    {
        capture_log();
        ASSERT_EQ(xnext().code(), 17) << "our request";
        const int c1 = peer_connect();
        ASSERT_TRUE(peer_send(setup_request(1, peer_id, 1), c1));
        size_t cur1 = 0;
        ASSERT_EQ(xnext(c1, &cur1).kind(), AP_SUCCESSFUL_OUTCOME) << "the peer's request answered";
        ASSERT_TRUE(peer_send(setup_response(peer_id)));
        XNode *ours = nullptr, *theirs = nullptr;
        run([&] {
            ours = theirs = nullptr;
            XNode *x;
            list_for_each_entry(x, &real_net->x_list, link)
            {
                if (x->type != X_TYPE_X2AP)
                    (x->sctp.mode == SCTP_MODE_CLIENT ? ours : theirs) = x;
            }
            return ours_kept || !ours;
        });
        ASSERT_NE(theirs, nullptr);
        EXPECT_TRUE(theirs->setup_done);
        if (ours_kept) {
            ASSERT_NE(ours, nullptr);
            EXPECT_TRUE(ours->setup_done);
            EXPECT_EQ(ours->type, X_TYPE_XnAP_NG_ENB);
            EXPECT_EQ(served_count(ours), 1);
            EXPECT_EQ(xowner(-1).count(SCTP_EVENT_CLOSED), 0);
        } else {
            EXPECT_EQ(ours, nullptr) << "ended";
            EXPECT_TRUE(run([&] { return xowner(-1).count(SCTP_EVENT_CLOSED) >= 1; }));
        }
        EXPECT_EQ(logged("Xn connection for same NG-RAN Node ID already setup"), 1);
        EXPECT_EQ(logged("Xn set up from both sides: keeping the association opened by this node"),
                  ours_kept ? 1 : 0);
    }
};

TEST_F(XnCrossed, OursKeptWhenOurIdentityIsSmaller)
{
    crossed(0x1A2E0, true);
}

TEST_F(XnCrossed, TheirsKeptWhenTheirIdentityIsSmaller)
{
    crossed(0x1A2C0, false);
}

// A gNB peer: the association stays on the gNB side, keeps the NR served
// cells (one whose timing configuration has no SSB timing dropped) and ignores
// the E-UTRA list; the answer names this base station's gNB; the NR cells
// are found for handover decisions and follow the peer's configuration
// updates (added, modified by their old NR-CGI, deleted).
TEST_F(XnServerGnb, GnbPeerKeepsItsNrCells)
{
    capture_log();
    const int a = peer_connect();
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 17, asn1_type_xnap_XnSetupRequest);
        p.node_id(0, 0x3FFFFF, 22);
        add_tai(p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List));
        auto *nl = p.add<Xnap_ServedCells_NR>(19, asn1_type_xnap_ServedCells_NR);
        add_nr_cell(nl, 0x123456789ull, 9, nr_timing(632256));
        // A timing configuration without frequencyAndTiming: not stored.
        add_nr_cell(nl, 0x12345678Aull, 10,
                    rrc_test::encode_text(asn1_type_nr_rrc_MeasurementTimingConfiguration,
                                          "{ criticalExtensions c1: measTimingConf: { "
                                          "measTiming { { physCellId 5 } } } }"));
        add_eutra_cell(p.add<Xnap_ServedCells_E_UTRA>(18, asn1_type_xnap_ServedCells_E_UTRA),
                       0x1A2E003, 3, 3350, 3);
        ASSERT_TRUE(peer_send(p.encode(), a));
    }
    size_t cur = 0;
    XnPdu rsp = xnext(a, &cur);
    ASSERT_NE(rsp.pdu, nullptr);
    EXPECT_EQ(rsp.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(rsp.code(), 17);
    // No NR cell here: no TAI support list, the AMF regions alone.
    EXPECT_EQ(rsp.ie_ids(), (std::vector<int>{14, 4}));
    const auto *gid = rsp.ie<Xnap_GlobalNG_RANNode_ID>(14, asn1_type_xnap_GlobalNG_RANNode_ID);
    ASSERT_NE(gid, nullptr);
    ASSERT_EQ(gid->choice, 0u); // gNB
    ASSERT_EQ(gid->u.gNB.gnb_id.u.gnb_ID.len, 22u);
    EXPECT_EQ(asn1_bit_string_to_int(&gid->u.gNB.gnb_id.u.gnb_ID), kGnbId);
    XNode *x = xnode();
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->setup_done);
    EXPECT_EQ(x->type, X_TYPE_XnAP);
    EXPECT_EQ(served_count(x), 1);
    XNode *found = nullptr;
    XServedCell *c = find_xn_connection_by_cell(real_net, &found, kPlmn, 0x123456789ull, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(found, x);
    EXPECT_EQ(c->pci, 9);
    EXPECT_EQ(reinterpret_cast<const XnServedCellNr *>(c)->ssb_arfcn, 632256);
    EXPECT_EQ(find_xn_connection_by_cell(real_net, &found, kPlmn, 0x1A2E003, 0), nullptr)
            << "the E-UTRA list of a gNB peer is ignored";

    PeerPdu p(AP_INITIATING_MESSAGE, 18, asn1_type_xnap_NGRANNodeConfigurationUpdate);
    auto *ch = p.add<Xnap_ConfigurationUpdateInitiatingNodeChoice>(
            9, asn1_type_xnap_ConfigurationUpdateInitiatingNodeChoice, 1);
    ch->choice = 0; // gNB
    auto *u = static_cast<Xnap_ServedCellsToUpdate_NR *>(
            xnap_add_ie(reinterpret_cast<ApIeList *>(&ch->u.gNB), 68,
                        asn1_type_xnap_ServedCellsToUpdate_NR, 1));
    u->served_Cells_ToAdd_NR_present = 1;
    add_nr_cell(&u->served_Cells_ToAdd_NR, 0x000000021ull, 21, nr_timing(632000));
    add_nr_cell(&u->served_Cells_ToAdd_NR, 0x000000022ull, 22, nr_timing(632100));
    u->served_Cells_ToModify_NR_present = 1;
    Xnap_ServedCells_ToModify_NR_Item *m = grow(&u->served_Cells_ToModify_NR);
    xnap_set_nr_cgi(&m->old_NR_CGI, kPlmn, 0x123456789ull);
    {
        Xnap_ServedCells_NR one = {};
        add_nr_cell(&one, 0x123456799ull, 19, nr_timing(632400));
        m->served_cell_info_NR = one.elems[0].served_cell_info_NR;
        one.elems[0].served_cell_info_NR = {};
        asn1_free_contents(asn1_type_xnap_ServedCells_NR, &one);
    }
    u->served_Cells_ToDelete_NR_present = 1;
    xnap_set_nr_cgi(grow(&u->served_Cells_ToDelete_NR), kPlmn, 0x000000022ull);
    ASSERT_TRUE(peer_send(p.encode(), a));
    XnPdu ack = xnext(a, &cur);
    EXPECT_EQ(ack.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(ack.code(), 18);
    EXPECT_EQ(served_count(x), 2);
    EXPECT_EQ(x_node_find_served_cell(x, kPlmn, 0x123456789ull, 1), nullptr);
    EXPECT_EQ(x_node_find_served_cell(x, kPlmn, 0x000000022ull, 1), nullptr);
    ASSERT_NE(x_node_find_served_cell(x, kPlmn, 0x000000021ull, 1), nullptr);
    XServedCell *mod = x_node_find_served_cell(x, kPlmn, 0x123456799ull, 1);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(mod->pci, 19);
    EXPECT_EQ(reinterpret_cast<const XnServedCellNr *>(mod)->ssb_arfcn, 632400);
}

// The gNB side announces its NR cell: the tracking area, the regions and
// List-of-served-cells-NR, read back by this station's reader and by
// tshark's XnAP and NR RRC dissectors (the timing configuration inside).
TEST_F(XnServerGnbNr, SetupAnnouncesTheNrCells)
{
    const int a = peer_connect();
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 17, asn1_type_xnap_XnSetupRequest);
        p.node_id(0, 0x3FFFFF, 22);
        add_tai(p.add<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List));
        add_nr_cell(p.add<Xnap_ServedCells_NR>(19, asn1_type_xnap_ServedCells_NR), 0x123456789ull,
                    9, nr_timing(632256));
        ASSERT_TRUE(peer_send(p.encode(), a));
    }
    size_t cur = 0;
    XnPdu rsp = xnext(a, &cur);
    ASSERT_NE(rsp.pdu, nullptr);
    EXPECT_EQ(rsp.kind(), AP_SUCCESSFUL_OUTCOME);
    EXPECT_EQ(rsp.ie_ids(), (std::vector<int>{14, 75, 4, 19}));
    const auto *tai = rsp.ie<Xnap_TAISupport_List>(75, asn1_type_xnap_TAISupport_List);
    ASSERT_NE(tai, nullptr);
    ASSERT_EQ(tai->count, 1u);
    EXPECT_EQ(get_octet_string(&tai->elems[0].tac), ng_cells[0].tas[0].tac & 0xFFFFFF);
    const auto *l = rsp.ie<Xnap_ServedCells_NR>(19, asn1_type_xnap_ServedCells_NR);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    XNode fake = {};
    fake.net = real_net;
    fake.type = X_TYPE_XnAP;
    XServedCell *c = xnap_parse_served_cell_nr(&fake, &l->elems[0].served_cell_info_NR);
    ASSERT_NE(c, nullptr);
    const auto *n = reinterpret_cast<const XnServedCellNr *>(c);
    EXPECT_EQ(c->pci, 501);
    EXPECT_EQ(memcmp(c->plmn, kPlmn, 3), 0);
    EXPECT_EQ(n->nr_cell_id, 0x000ABCDE1ull);
    EXPECT_EQ(c->duplex, 1); // TDD
    EXPECT_EQ(n->dl_arfcn, 632628);
    ASSERT_EQ(n->band_count, 1);
    EXPECT_EQ(n->bands[0], 78);
    EXPECT_EQ(n->ssb_arfcn, 632256);
    EXPECT_EQ(n->ssb_scs, 1);
    EXPECT_EQ(n->smtc_choice, 2);
    EXPECT_EQ(n->smtc_offset, 3);
    EXPECT_EQ(n->smtc_duration, 1);
    x_served_cell_free(c);

    const std::string &raw = xowner(a).messages[0];
    const auto rows = ng_ho_test::tshark_frames(
            {{"xnap", Bytes(raw.begin(), raw.end())}},
            {"_ws.malformed", "xnap.nrPCI", "xnap.nrARFCN", "xnap.nr_frequency_band", "xnap.nRNRB",
             "nr-rrc.carrierFreq", "nr-rrc.sf20", "nr-rrc.duration"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the response was not dissected";
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "|501|632628|78|28|632256|3|1");
}

// An NR cell's Xn description: the SMTC window follows the SSB burst (the
// SSB period as sf5..sf160, its offset in subframes, a duration reaching
// the subframe of the last SSB slot) and the carrier width is the NRNRB
// entry of its PRB count (TS 38.423: nrb273 is index 28, nrb106 index 14).
TEST(XnNrCellInfo, SmtcAndBandwidthFromTheCell)
{
    struct Case {
        int mu, tdd, dl_arfcn, ul_arfcn, n_rb_dl, n_rb_ul, ssb_period, ssb_offset, last_slot;
        int want_ul_arfcn, want_nrb_dl, want_nrb_ul, want_choice, want_offset, want_duration;
    };
    const Case cases[] = {
            // TDD 30 kHz, 273 PRBs, SSBs every 20 ms at 5 ms, last in slot 3.
            {1, 1, 632628, 0, 273, 273, 4, 1, 3, 632628, 28, 28, 2, 5, 1},
            // FDD 15 kHz, 106/52 PRBs, SSBs every 160 ms at 15 ms, last in slot 4.
            {0, 0, 396970, 358970, 106, 52, 32, 3, 4, 358970, 14, 8, 5, 15, 4},
    };
    NgTaEntry ta = {};
    ta.tac = 0x000303;
    const NgapNrCell ng = {0x0ABCDE1ull, &ta, 1, -1, {78}, 1, 0};
    for (const Case &k : cases) {
        NrCell *nc = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
        uint8_t slots[40] = {};
        nc->n_id_cell = 501;
        nc->nr_cell_identity = 0x0ABCDE1ull;
        nc->mu = nc->ssb_mu = (uint8_t)k.mu;
        nc->is_tdd = (uint8_t)k.tdd;
        nc->dl_nr_arfcn = k.dl_arfcn;
        nc->ul_nr_arfcn = k.ul_arfcn;
        nc->bands[0] = 78;
        nc->band_count = 1;
        nc->n_rb_dl = (uint16_t)k.n_rb_dl;
        nc->n_rb_ul = (uint16_t)k.n_rb_ul;
        nc->ssb_nr_arfcn = 632256;
        nc->ssb_period = (uint8_t)k.ssb_period;
        nc->ssb_offset = (uint8_t)k.ssb_offset;
        slots[0] = slots[k.last_slot] = 1;
        nc->ssb_slot_map = slots;
        XnapNrCell x;
        enb_xnap_nr_cell_info(&x, nc, &ng);
        tvk_free(nc);
        EXPECT_EQ(x.pci, 501);
        EXPECT_EQ(x.nr_cell_id, 0x0ABCDE1ull);
        EXPECT_EQ(x.tas, &ta);
        EXPECT_EQ(x.dl_arfcn, k.dl_arfcn);
        EXPECT_EQ(x.ul_arfcn, k.want_ul_arfcn);
        EXPECT_EQ(x.nr_scs, k.mu);
        EXPECT_EQ(x.ssb_scs, k.mu);
        EXPECT_EQ(x.nrb_dl, k.want_nrb_dl);
        EXPECT_EQ(x.nrb_ul, k.want_nrb_ul);
        EXPECT_EQ(x.smtc_choice, k.want_choice);
        EXPECT_EQ(x.smtc_offset, k.want_offset);
        EXPECT_EQ(x.smtc_duration, k.want_duration);
    }
}
