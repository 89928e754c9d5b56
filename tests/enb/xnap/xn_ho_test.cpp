// XnAP Handover Request at the ng-eNB as target, from the test as Xn
// neighbour: the GUAMI and target-cell checks, and the admission of the PDU
// session's QoS flows one rule at a time. A request with nothing admitted
// is answered with Handover Preparation Failure and the last cause, and no
// context remains; an admitted session goes on to the handover command
// (which fails here: the UE these requests describe has no NR PDCP, so the
// request is refused too; the whole handover is in xn_relay_test.cpp). The
// cell's DRB and GBR limits, the security masks' one-bit shift.
#include "xn_test_peer.h"

#include "../lte_rrc/rrc_ho_cells.h"

#include "enb/lte_rrc/rrc_ho.h"
#include "enb/xnap/xn_ho.h"
#include "common/cevent_ids.h"

using namespace xn_test;

namespace
{

// gbr_info alone decides whether the GBR QoS Flow Information goes into the request, whatever
// five_qi is, so a case can pair a GBR 5QI with no rates (1, false) or a non-GBR one with rates
// (80, true).
struct Flow {
    int qfi;
    int five_qi;
    bool gbr_info;
};

// What varies between requests. The defaults use a configured 5QI, an AMBR and no security
// indication, so a case changes only the fields of the rule it tests.
struct Session {
    int sst = 1;
    uint64_t ambr = 50000000; ///< 0: none
    Flow flow = {1, 9, false}; ///< its one QoS flow
    int integrity = -1; ///< -1 none, 0 required, 1 preferred, 2 not-needed
    // Sent only when integrity is not -1; otherwise it has no effect.
    int max_rate = 1;   ///< 0 bitrate64kbs, 1 max-UE-rate
};

// Fixture with both ends of the handover in one process: cell 0 holds the source UE, whose RRC
// context is real, and cell 1 is the target named in the request. The test itself plays the Xn
// neighbour that sends the request and reads the answer.
struct XnHo : XnPeerAmf {
    ho_test::CellSibs sibs[2];
    // Both cells point into this array, so it must live as long as they can look up a bearer; as a
    // fixture member it outlasts TearDown().
    LteDrbConfig drbs[3] = {}; ///< 5QI 9, 1 and 80

    void SetUp() override
    {
        XnPeerAmf::SetUp();
        // A failed ASSERT or a skip in the base SetUp() returns only from that function, so it has
        // to be checked here before the cells are touched.
        if (IsSkipped() || HasFatalFailure())
            return;
        const int dl[2] = {3350, 3100};
        for (int i = 0; i < 2; i++) {
            ho_test::band7(cells[i], dl[i]);
            sibs[i].install(cells[i], 200 + 10 * i);
            ASSERT_FALSE(HasFatalFailure());
        }
        drbs[0] = drb_tmpl[0];
        drbs[1] = drb_tmpl[1];
        drbs[2] = drb_tmpl[0];
        // A copy of the 5QI 9 template under another number, which makes 80 a configured non-GBR
        // 5QI. 5QI 7 is left out on purpose: the admission test needs one with no entry.
        drbs[2].qci = 80;
        // Done before the Xn Setup below, so the association comes up with the cells in their
        // final state.
        for (LteCell *c : cells) {
            c->drb_config = drbs;
            c->drb_config_count = 3;
        }
        ASSERT_TRUE(xn_setup_as_client());
    }
    void TearDown() override
    {
        // TearDown() also runs when SetUp() stopped early, and then there may be no loop. The UEs
        // go first, while their cells still have their SIBs and the base fixture still stands.
        if (loop)
            free_all_ues();
        for (auto &c : sibs)
            c.remove();
        XnPeerAmf::TearDown();
    }

    /// The HandoverPreparationInformation of a UE of cell 0 towards cell 1.
    Bytes rrc_context()
    {
        // This UE stays attached to cell 0 until TearDown(). target_ues() looks at cell 1 only, so
        // it doesn't disturb the counts.
        LteUeCtx *ue = attach_known(0x123);
        uint8_t *hpi = nullptr;
        const int len = set_as_config(ue, &hpi, cells[1]->cell_common.cell_identity);
        // A zero or negative length gives an empty result, which callers can check with empty().
        Bytes b(hpi, hpi + (len > 0 ? len : 0));
        tvk_free(hpi);
        return b;
    }

    // Encodes a Handover Request with one PDU session and one QoS flow. Everything not taken from
    // the arguments is fixed, so two requests differ only in what the caller changed.
    std::string request(const Bytes &rrc, const Session &s, bool nr_target = false,
                        uint8_t region = ng_test::kGuami.region_id)
    {
        PeerPdu p(AP_INITIATING_MESSAGE, 0, asn1_type_xnap_HandoverRequest);
        *p.add<uint32_t>(73, asn1_type_xnap_NG_RANnodeUEXnAPID) = 77;
        xnap_add_cause(p.ies(), XNAP_CAUSE_RADIO_NETWORK, 1, 1);
        auto *t = p.add<Xnap_Target_CGI>(78, asn1_type_xnap_Target_CGI);
        if (nr_target) {
            t->choice = 0;
            xnap_set_nr_cgi(&t->u.nr, kPlmn, 0x123456789ull);
        } else {
            t->choice = 1;
            xnap_set_eutra_cgi(&t->u.e_utra, kPlmn, cells[1]->cell_common.cell_identity);
        }
        auto *g = p.add<Xnap_GUAMI>(15, asn1_type_xnap_GUAMI);
        ap_set_plmn(&g->plmn_ID, kPlmn);
        set_bit_string(&g->amf_region_id, 8, region);
        set_bit_string(&g->amf_set_id, 10, ng_test::kGuami.set_id);
        set_bit_string(&g->amf_pointer, 6, ng_test::kGuami.pointer);
        auto *c = p.add<Xnap_UEContextInfoHORequest>(83, asn1_type_xnap_UEContextInfoHORequest);
        asn1_bigint_set_u64(&c->ng_c_UE_reference, 0x0100000123ull);
        c->cp_TNL_info_source.choice = 0;
        const uint8_t a[4] = {127, 0, 0, 1};
        asn1_set_bit_string_bytes(&c->cp_TNL_info_source.u.endpointIPAddress, a, 32);
        // In Xn bit order, one place to the right of the internal masks: 0x7000 here stands for
        // 0xE000 there, and 0x6000 for 0xC000.
        const uint8_t ea[2] = {0x70, 0x00}, ia[2] = {0x60, 0x00};
        asn1_set_bit_string_bytes(&c->ueSecurityCapabilities.nr_EncyptionAlgorithms, ea, 16);
        asn1_set_bit_string_bytes(&c->ueSecurityCapabilities.nr_IntegrityProtectionAlgorithms, ia, 16);
        asn1_set_bit_string_bytes(&c->ueSecurityCapabilities.e_utra_EncyptionAlgorithms, ea, 16);
        asn1_set_bit_string_bytes(&c->ueSecurityCapabilities.e_utra_IntegrityProtectionAlgorithms, ia, 16);
        uint8_t key[32];
        for (int i = 0; i < 32; i++)
            key[i] = (uint8_t)(i * 5 + 1);
        asn1_set_bit_string_bytes(&c->securityInformation.key_NG_RAN_Star, key, 256);
        c->securityInformation.ncc = 1;
        // The UE's AMBR is present in every request, so a case with ambr 0 lacks the session's
        // AMBR only.
        asn1_bigint_set_u64(&c->ue_AMBR.dl_UE_AMBR, 100000000);
        asn1_bigint_set_u64(&c->ue_AMBR.ul_UE_AMBR, 50000000);
        auto *it = grow(&c->pduSessionResourcesToBeSetup_List);
        it->pduSessionId = 1;
        set_octet_string(&it->s_NSSAI.sst, 1, (uint32_t)s.sst);
        // Zero leaves the IE out instead of sending a rate of 0.
        if (s.ambr) {
            it->pduSessionAMBR_present = 1;
            asn1_bigint_set_u64(&it->pduSessionAMBR.downlink_session_AMBR, s.ambr);
            asn1_bigint_set_u64(&it->pduSessionAMBR.uplink_session_AMBR, s.ambr);
        }
        it->uL_NG_U_TNLatUPF.choice = 0;
        asn1_set_bit_string_bytes(&it->uL_NG_U_TNLatUPF.u.gtpTunnel.tnl_address, a, 32);
        asn1_set_octet_string_int(&it->uL_NG_U_TNLatUPF.u.gtpTunnel.gtp_teid, 4, 0x01020304);
        // 0 is a real value (required), hence -1 for an absent indication.
        if (s.integrity >= 0) {
            it->securityIndication_present = 1;
            it->securityIndication.integrityProtectionIndication = (uint32_t)s.integrity;
            it->securityIndication.confidentialityProtectionIndication = 1;
            it->securityIndication.maximumIPdatarate_present = 1;
            it->securityIndication.maximumIPdatarate.maxIPrate_UL = (uint32_t)s.max_rate;
        }
        it->pduSessionType = 0;
        for (const Flow &f : {s.flow}) {
            auto *q = grow(&it->qosFlowsToBeSetup_List);
            q->qfi = f.qfi;
            q->qosFlowLevelQoSParameters.qos_characteristics.choice = 0;
            q->qosFlowLevelQoSParameters.qos_characteristics.u.non_dynamic.fiveQI = f.five_qi;
            q->qosFlowLevelQoSParameters.allocationAndRetentionPrio.priorityLevel = 9;
            // Maximum and guaranteed rates are all 1 Mbit/s, which is enough to exceed a cell
            // limit of 0.
            if (f.gbr_info) {
                auto &g2 = q->qosFlowLevelQoSParameters.gBRQoSFlowInfo;
                q->qosFlowLevelQoSParameters.gBRQoSFlowInfo_present = 1;
                asn1_bigint_set_u64(&g2.maxFlowBitRateDL, 1000000);
                asn1_bigint_set_u64(&g2.maxFlowBitRateUL, 1000000);
                asn1_bigint_set_u64(&g2.guaranteedFlowBitRateDL, 1000000);
                asn1_bigint_set_u64(&g2.guaranteedFlowBitRateUL, 1000000);
            }
        }
        asn1_set_octet_string_bytes(&c->rrc_Context, rrc.data(), rrc.size());
        return p.encode();
    }

    int target_ues() const
    {
        int n = 0;
        // The list is circular and its head is no UE: an empty list has next pointing at the head
        // itself, giving 0.
        for (const ListHead *p = cells[1]->cell_common.ue_list.next;
             p != &cells[1]->cell_common.ue_list; p = p->next)
            n++;
        return n;
    }
};

} // namespace

TEST(XnMasks, OneBitShiftOnXn)
{
    EXPECT_EQ(xnap_mask_to_xn(0xE000), 0x7000);
    EXPECT_EQ(xnap_mask_from_xn(0x7000), 0xE000);
    // Steps through the eight combinations of the top three bits, 0 to 0xE000. The low bits stay
    // clear, so the right shift loses nothing. The counter is 32 bits wide because a 16-bit one
    // would wrap before 0x10000 and never end the loop.
    for (uint32_t m = 0; m < 0x10000; m += 0x2000)
        EXPECT_EQ(xnap_mask_from_xn(xnap_mask_to_xn((uint16_t)m)), m) << m;
}

// Each rule of the admission on its own. Refused: Handover Preparation
// Failure with its cause. Admitted: the request goes on to the command.
TEST_F(XnHo, AdmissionRules)
{
    const Bytes rrc = rrc_context();
    ASSERT_FALSE(rrc.empty());
    struct Case {
        const char *what;
        Session s;
        int cause; ///< -1: admitted
    };
    auto flow = [](int qfi, int q, bool gbr) {
        Session x;
        x.flow = {qfi, q, gbr};
        return x;
    };
    // With its pair below: a session AMBR is needed for a non-GBR flow, not for a GBR one.
    Session gbr_only = flow(1, 1, true);
    gbr_only.ambr = 0;
    Session nongbr_no_ambr;
    nongbr_no_ambr.ambr = 0;
    Session i_required;
    // 100 kbit/s, above the 64 kbit/s the UE can protect. The same numbers are refused when
    // integrity is required and admitted when it is only preferred.
    i_required.ambr = 100000;
    i_required.integrity = 0;
    i_required.max_rate = 0;
    Session i_preferred = i_required;
    i_preferred.integrity = 1;
    Session other_slice;
    other_slice.sst = 7;
    const std::vector<Case> cases = {
            {"QFI 0", flow(0, 9, false), XNAP_RN_UNKNOWN_QOS_FLOW_ID},
            {"QFI 64", flow(64, 9, false), XNAP_RN_UNKNOWN_QOS_FLOW_ID},
            {"5QI 1 without GBR", flow(1, 1, false), XNAP_RN_INVALID_QOS_COMBINATION},
            {"5QI 7 not configured", flow(1, 7, false), XNAP_RN_NOT_SUPPORTED_5QI},
            {"5QI 80 with GBR: non-GBR", flow(1, 80, true), -1},
            {"GBR only without AMBR", gbr_only, -1},
            {"non-GBR without AMBR", nongbr_no_ambr, XNAP_RN_UNSPECIFIED},
            {"integrity required, 64 kbit/s", i_required, XNAP_RN_UE_MAX_IP_DATA_RATE},
            {"integrity preferred, 64 kbit/s", i_preferred, -1},
            {"slice", other_slice, XNAP_RN_SLICE_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        // Starts a new capture for each case, so the count of log lines below belongs to this
        // request alone.
        capture_log();
        ASSERT_TRUE(peer_send(request(rrc, c.s))) << c.what;
        XnPdu f = xnext();
        // Admitted and refused requests both end in this message, so its kind can't tell them
        // apart; the log line from the handover command does.
        ASSERT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME) << c.what;
        EXPECT_EQ(f.code(), 0) << c.what;
        const auto *id = f.ie<uint32_t>(73, asn1_type_xnap_NG_RANnodeUEXnAPID);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(*id, 77u);
        const int reached = logged("build_handover_command: invalid content");
        if (c.cause >= 0) {
            EXPECT_EQ(f.cause(), std::make_pair(0, c.cause)) << c.what;
            EXPECT_EQ(reached, 0) << c.what;
        } else {
            EXPECT_EQ(reached, 1) << c.what << ": admitted, on to the command";
        }
        // The condition never holds, so the loop runs for the whole wait and a context still being
        // released is gone before the count.
        run([] { return false; }, 20);
        EXPECT_EQ(target_ues(), 0) << c.what << ": no context left";
    }
    EXPECT_EQ(logged("missing PDU session AMBR"), 0); // the last case's log only
}

// The target cell's limits: with its DRB count at the maximum (counted as
// drb_count_max_reached), or without room for a GBR flow, the flow is
// refused with no-radio-resources-available-in-target-cell, and with it
// the request.
TEST_F(XnHo, CellDrbAndGbrLimits)
{
    const Bytes rrc = rrc_context();
    ASSERT_FALSE(rrc.empty());
    CellCommon *cc = &cells[1]->cell_common;
    const int32_t max = cc->erab_count_max;
    ASSERT_GT(max, 0);
    // The counter accumulates, so the test compares against its value before the request.
    const uint32_t reached = counter(CEV_DRB_COUNT_MAX_REACHED, 1);
    // Lowering the maximum to the current count makes the next DRB one too many without having to
    // fill the cell.
    cc->erab_count_max = cc->drb_count;
    ASSERT_TRUE(peer_send(request(rrc, Session())));
    XnPdu f = xnext();
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)XNAP_RN_NO_RADIO_RESOURCES));
    EXPECT_EQ(counter(CEV_DRB_COUNT_MAX_REACHED, 1), reached + 1);
    // Restored first, so that the next refusal can come only from the GBR limits.
    cc->erab_count_max = max;
    Session gbr;
    gbr.flow = {1, 1, true};
    // With no rate to give, the 1 Mbit/s guaranteed flow can't fit, though its 5QI and GBR
    // information are valid.
    cc->gbr_dl_limit = cc->gbr_ul_limit = 0;
    ASSERT_TRUE(peer_send(request(rrc, gbr)));
    XnPdu g = xnext();
    EXPECT_EQ(g.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(g.cause(), std::make_pair(0, (int)XNAP_RN_NO_RADIO_RESOURCES));
    cc->gbr_dl_limit = cc->gbr_ul_limit = INT32_MAX;
    run([] { return false; }, 20);
    EXPECT_EQ(target_ues(), 0);
    // A refused flow must not leave its rate reserved, or later handovers would find less room.
    EXPECT_EQ(cc->gbr_dl_used, 0);
}

// An unknown GUAMI (unknown-GUAMI-ID) and an NR target cell on an ng-eNB
// association (cell-not-available).
TEST_F(XnHo, GuamiAndTargetCellRefusals)
{
    const Bytes rrc = rrc_context();
    // Only the AMF region differs from the known GUAMI; set ID and pointer still match.
    ASSERT_TRUE(peer_send(request(rrc, Session(), false, 0x42)));
    XnPdu f = xnext();
    EXPECT_EQ(f.kind(), AP_UNSUCCESSFUL_OUTCOME);
    EXPECT_EQ(f.cause(), std::make_pair(0, (int)XNAP_RN_UNKNOWN_GUAMI_ID));
    // The region is back to the known one, leaving the NR target cell as the only reason to
    // refuse.
    ASSERT_TRUE(peer_send(request(rrc, Session(), true)));
    XnPdu f2 = xnext();
    EXPECT_EQ(f2.cause(), std::make_pair(0, (int)XNAP_RN_CELL_NOT_AVAILABLE));
    EXPECT_EQ(target_ues(), 0);
}
