// NB-IoT RRC on an anchor carrier made from the shipped configuration, with
// the test MME of the S1AP tests: UE allocation, the UL-CCCH requests and
// their refusals, the DL-CCCH answers (decoded here by the ASN.1 runtime and
// by tshark's NB-IoT dissector), early contention resolution with its
// 150-ms guard, and the set-up completion ending in an Initial UE Message at
// the MME.
#include "nb_rrc_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1_utils.h"
#include "common/cevent_ids.h"
#include "common/json.h"
#include "common/json_parse.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_security.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace
{

using rrc_test::Bytes;
using rrc_test::decode_text;
using rrc_test::encode_text;
using rrc_test::flat;
using namespace nb_rrc_test;

using NbRrc = nb_rrc_test::NbRrcT<s1_test::S1TestMme>;

TEST_F(NbRrc, AllocationTakesRntisAboveTheRaRntis)
{
    NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->c.type, UE_TYPE_NBIOT);
    EXPECT_EQ(ue->c.state, UE_STATE_DISCONNECTED);
    EXPECT_GE(ue->c.rnti, 257 + 256 * nb->n_nac_nprach);
    EXPECT_LE(ue->c.rnti, 0xFFF3);
    EXPECT_EQ(enb_find_ue(enb, ue->c.enb_ue_id), &ue->c);
    EXPECT_EQ(ue->as_release, 5);
    EXPECT_EQ(ue->power_class, 23);
    EXPECT_EQ(ue->sched_carrier, nb);
    NbUeCtx *given = nb_ue_alloc(nb, 4000, 1);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->c.rnti, 4000);
    const int id = given->c.enb_ue_id;
    enb_nbue_free(given);
    EXPECT_EQ(enb_find_ue(enb, id), nullptr);
    EXPECT_EQ(nb->cell_common.ue_ctx_count, 1);
}

TEST_F(NbRrc, DataVolumeEstimate)
{
    // Upper bounds of TS 36.321 Table 6.1.3.1-1 plus 3 bytes, at least 11.
    const struct {
        uint8_t index;
        int bytes;
    } rows[] = {{0, 11}, {1, 13}, {5, 39}, {13, 771}, {15, 2051}};
    const Bytes msg = encode_text(
            asn1_type_lte_rrc_UL_CCCH_Message_NB,
            conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, false));
    for (const auto &r : rows) {
        NbUeCtx *ue = msg3_ue();
        send_msg3(ue, (uint8_t)(0x30 | r.index), msg);
        EXPECT_EQ(ue->ul_buffer_estimate, r.bytes) << "index " << (int)r.index;
        EXPECT_EQ(ue->ul_data_pending, 1);
    }
}

TEST_F(NbRrc, MalformedAndUnsupportedRequestsGetNoAnswer)
{
    // Fewer than 6 octets after the report: a decode error, not an abort.
    NbUeCtx *ue = msg3_ue();
    const uint8_t short_sdu[] = {0x00, 0x50, 0x12, 0x34};
    enb_recv_rrc_connection_request_nb(ue, short_sdu, (int)sizeof short_sdu);
    EXPECT_EQ(counter(CEV_CCCH_ASN1_DECODE_ERROR), 1);
    EXPECT_TRUE(ccch(ue).empty());
    EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);

    // RRCConnectionResumeRequest-NB is not served.
    capture_log();
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          "{ message c1: rrcConnectionResumeRequest-r13: { "
                          "criticalExtensions rrcConnectionResumeRequest-r13: { "
                          "resumeID-r13 '0123456789'H, shortResumeMAC-I-r13 '0000'H, "
                          "resumeCause-r13 mo-Data, earlyContentionResolution-r14 FALSE, "
                          "cqi-NPDCCH-r14 noMeasurements, anr-InfoAvailable-r16 FALSE, "
                          "spare '000'B } } }"));
    EXPECT_EQ(counter(CEV_CCCH_UNKNOWN_MESSAGE), 1);
    EXPECT_EQ(logged("CCCH: invalid/unsupported message"), 1);
    EXPECT_TRUE(ccch(ue).empty());

    // Not waiting for a Msg3 any more: ignored without decoding.
    enb_set_ue_state(&ue->c, UE_STATE_CONN_SETUP);
    send_msg3(ue, 0, Bytes{0xFF, 0xFF});
    EXPECT_EQ(counter(CEV_CCCH_ASN1_DECODE_ERROR), 1);
}

TEST_F(NbRrc, RefusalsAnswerWithRejects)
{
    struct Row {
        const char *name;
        std::string text;
        const char *log;
        int counter;
        const char *answer;
    };
    const Row rows[] = {
            {"5GC request without 5GC PLMN",
             "{ message c1: rrcConnectionRequest-r13: { criticalExtensions later: "
             "rrcConnectionRequest-r16: { ue-Identity-r16 randomValue: '0123456789AB'H, "
             "establishmentCause-r16 mo-Data, cqi-NPDCCH-r16 noMeasurements, spare '00000000000'B "
             "} } }",
             "RRC connection request: Invalid choice", CEV_RRC_CONNECTION_REJECT_CHOICE,
             "rrcConnectionReject-r13"},
            {"Rel-13 reestablishment without a match",
             "{ message c1: rrcConnectionReestablishmentRequest-r13: { criticalExtensions "
             "rrcConnectionReestablishmentRequest-r13: { ue-Identity-r13 { c-RNTI '1234'H, "
             "physCellId 7, shortMAC-I 'ABCD'H }, reestablishmentCause-r13 otherFailure, "
             "cqi-NPDCCH-r14 noMeasurements, earlyContentionResolution-r14 FALSE, "
             "spare '00000000000000000000'B } } }",
             "RRC connection reestablishment request: No matching UE",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_NO_MATCH,
             "rrcConnectionReestablishmentReject-r13"},
            {"CP reestablishment without cp-Reestablishment in SIB2-NB",
             "{ message c1: rrcConnectionReestablishmentRequest-r13: { criticalExtensions "
             "later: rrcConnectionReestablishmentRequest-r14: { ue-Identity-r14 { s-TMSI-r14 { "
             "mmec '01'H, m-TMSI '12345678'H }, ul-NAS-MAC-r14 '0102'H, ul-NAS-Count-r14 '00011'B "
             "}, reestablishmentCause-r14 otherFailure, cqi-NPDCCH-r14 noMeasurements, "
             "earlyContentionResolution-r14 FALSE, spare '0'B } } }",
             "RRC connection reestablishment request: Invalid choice",
             CEV_RRC_CONNECTION_REESTABLISHMENT_REJECT_CHOICE,
             "rrcConnectionReestablishmentReject-r13"},
            {"early data without EDT",
             "{ message c1: rrcEarlyDataRequest-r15: { criticalExtensions "
             "rrcEarlyDataRequest-r15: { s-TMSI-r15 { mmec '01'H, m-TMSI '12345678'H }, "
             "establishmentCause-r15 mo-Data, dedicatedInfoNAS-r15 '0102'H } } }",
             nullptr, -1, "rrcConnectionReject-r13"},
    };
    std::vector<Bytes> answers;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        NbUeCtx *ue = msg3_ue();
        const int64_t before = r.counter >= 0 ? counter(r.counter) : 0;
        capture_log();
        send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, r.text));
        if (r.log) {
            EXPECT_EQ(logged(r.log), 1);
        }
        if (r.counter >= 0) {
            EXPECT_EQ(counter(r.counter), before + 1);
        }
        std::vector<Bytes> out = ccch(ue);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NE(dl_ccch_text(out[0]).find(r.answer), std::string::npos) << dl_ccch_text(out[0]);
        EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
        // Freed 500 ms after the answer.
        EXPECT_TRUE(ue_is_being_removed(&ue->c));
        answers.push_back(out[0]);
    }
    const int id = nb_ue(list_first_entry(&nb->cell_common.ue_list, UECommon, link))->c.enb_ue_id;
    advance(499);
    EXPECT_NE(enb_find_ue_by_id(enb, id, true, false), nullptr);
    advance(2);
    EXPECT_EQ(enb_find_ue_by_id(enb, id, true, false), nullptr);
    EXPECT_TRUE(list_empty(&nb->cell_common.ue_list));

    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed: the answers were not dissected";
    const std::string tree = tshark_tree(answers, "lte_rrc.dl_ccch.nb");
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    EXPECT_NE(tree.find("rrcConnectionReject-r13"), std::string::npos) << tree;
    EXPECT_NE(tree.find("extendedWaitTime-r13: 10"), std::string::npos) << tree;
    EXPECT_NE(tree.find("rrcConnectionReestablishmentReject"), std::string::npos) << tree;
}

TEST_F(NbRrc, SetupAndCompletionReachTheMme)
{
    NbUeCtx *ue = msg3_ue();
    const Bytes msg = encode_text(
            asn1_type_lte_rrc_UL_CCCH_Message_NB,
            conn_request_nb_text("randomValue: '0123456789'H", "mo-Signalling", false, false));
    send_msg3(ue, 0x25, msg);
    EXPECT_EQ(memcmp(ue->c.rbs.ue_cri, msg.data(), 6), 0);
    EXPECT_EQ(ue->c.state, UE_STATE_CONN_SETUP);
    EXPECT_TRUE(ue->c.rbs.uecri_pending);
    EXPECT_EQ(ue->c.counted, 1);
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REQUEST_NB), 1);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    const std::string setup = dl_ccch_text(out[0]);
    EXPECT_NE(setup.find("rrcConnectionSetup-r13"), std::string::npos) << setup;
    EXPECT_NE(setup.find("srb-ToAddModList-r13"), std::string::npos) << setup;
    EXPECT_NE(setup.find("npdcch-ConfigDedicated-r13"), std::string::npos) << setup;
    // SRB1 with PDCP and SRB1bis without, both on their logical channels.
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    Rb *srb1b = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2);
    ASSERT_NE(srb1, nullptr);
    ASSERT_NE(srb1b, nullptr);
    EXPECT_EQ(srb1->lcid, 1);
    EXPECT_EQ(srb1b->lcid, 3);
    EXPECT_TRUE(srb1b->no_pdcp);

    // A second Msg3 is not decoded.
    send_msg3(ue, 0, msg);
    EXPECT_TRUE(ccch(ue).empty());

    nb_recv_ul_dcch(
            ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText).data(),
            (int)encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText).size());
    s1_test::Pdu init = next();
    ASSERT_EQ(init.code(), 12) << "Initial UE Message";
    EXPECT_EQ(init.enb_ue_id(), ue->c.enb_ue_id);
    const auto *cause = init.ie<uint32_t>(134, asn1_type_s1ap_RRC_Establishment_Cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, 3u); // mo-Signalling
    EXPECT_EQ(rrc_test::hex(init.nas()),
              "0741720BF600F110000201030003E605F07000001000050215D011D1");
    EXPECT_EQ(ue->l.cn_node, node());

    // The same transaction again finds nothing to complete.
    const Bytes again = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText);
    nb_recv_ul_dcch(ue, again.data(), (int)again.size());
    EXPECT_FALSE(run([&] { return received() > seen; }, 300));

    // A selected PLMN beyond the cell's list finds no MME: the connection
    // is released and nothing reaches the MME.
    NbUeCtx *far = msg3_ue();
    send_msg3(far, 0, msg);
    ASSERT_EQ(ccch(far).size(), 1u);
    enb_set_ue_state(&far->c, UE_STATE_CONNECTED); // Msg4 acknowledged
    char bad_plmn[512];
    snprintf(bad_plmn, sizeof bad_plmn,
             "{ message c1: rrcConnectionSetupComplete-r13: { rrc-TransactionIdentifier 0, "
             "criticalExtensions rrcConnectionSetupComplete-r13: { selectedPLMN-Identity-r13 %d, "
             "dedicatedInfoNAS-r13 '0741'H } } }",
             nb->cell_common.plmn_count + 1);
    capture_log();
    const Bytes far_sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, bad_plmn);
    nb_recv_ul_dcch(far, far_sc.data(), (int)far_sc.size());
    EXPECT_EQ(logged("No CN connection found"), 1);
    bool released = false;
    for (const Bytes &b : srb1bis(far))
        released |= dl_dcch_text(b).find("rrcConnectionRelease-r13") != std::string::npos;
    EXPECT_TRUE(released) << "RRCConnectionRelease-NB";
    EXPECT_FALSE(run([&] { return received() > seen; }, 300));

    if (have_tshark()) {
        const std::string tree = tshark_tree(out, "lte_rrc.dl_ccch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("rrcConnectionSetup-r13"), std::string::npos) << tree;
        EXPECT_NE(tree.find("npdcch-NumRepetitions-r13"), std::string::npos) << tree;
    }
}

TEST_F(NbRrc, EarlyContentionResolutionWaitsForTheMme)
{
    NbUeCtx *ue = msg3_ue();
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          conn_request_nb_text("s-TMSI: { mmec '01'H, m-TMSI '12345678'H }",
                                               "mo-Data", true, false)));
    EXPECT_EQ(ue->c.state, UE_STATE_SEND_UECRI);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_UE_INFO);
    EXPECT_EQ(ue->uecri_pending, 1);
    EXPECT_TRUE(ccch(ue).empty());
    s1_test::Pdu r = next();
    EXPECT_EQ(r.code(), 58) << "Retrieve UE Information";
    // No answer: the set-up leaves 150 ms after the request.
    advance(149);
    EXPECT_TRUE(ccch(ue).empty());
    advance(2);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(dl_ccch_text(out[0]).find("rrcConnectionSetup-r13"), std::string::npos);

    // Without earlyContentionResolution-r14 the set-up is immediate and
    // nothing goes to the MME.
    NbUeCtx *ue2 = msg3_ue();
    send_msg3(ue2, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          conn_request_nb_text("s-TMSI: { mmec '01'H, m-TMSI '12345679'H }",
                                               "mo-Data", false, false)));
    EXPECT_EQ(ccch(ue2).size(), 1u);
    EXPECT_FALSE(run([&] { return received() > seen; }, 300));
}

TEST_F(NbRrc, CarrierChoiceFollowsMultiCarrierSupport)
{
    ASSERT_EQ(nb->ue_max, 0) << "anchor_ue_max defaults to 0";
    // A carrier whose NRS follows its UEs.
    nac->nrs_always_on = 0;
    nb_nac_nrs_switch(nac, 0);
    ASSERT_EQ(nac->nrs_state, 0);
    // With multi-carrier support the UE leaves the anchor.
    NbUeCtx *mc = msg3_ue();
    send_msg3(mc, 0,
              encode_text(
                      asn1_type_lte_rrc_UL_CCCH_Message_NB,
                      conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, true)));
    EXPECT_EQ(mc->nac, nac);
    EXPECT_EQ(nac->cell_common.ue_count, 1);
    std::vector<Bytes> a = ccch(mc);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(dl_ccch_text(a[0]).find("carrierConfigDedicated-r13"), std::string::npos);
    // Without it the UE stays.
    NbUeCtx *sc = msg3_ue();
    send_msg3(sc, 0,
              encode_text(
                      asn1_type_lte_rrc_UL_CCCH_Message_NB,
                      conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, false)));
    EXPECT_EQ(sc->nac, nullptr);
    std::vector<Bytes> b = ccch(sc);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(dl_ccch_text(b[0]).find("carrierConfigDedicated-r13"), std::string::npos);
    // Preamble on the non-anchor carrier without multi-carrier support: rejected.
    NbUeCtx *bad = msg3_ue();
    bad->sched_carrier = nac;
    capture_log();
    send_msg3(bad, 0,
              encode_text(
                      asn1_type_lte_rrc_UL_CCCH_Message_NB,
                      conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, false)));
    EXPECT_EQ(logged("UE performed NPRACH on non-anchor carrier but does not advertise "
                     "multi-carrier support"),
              1);
    std::vector<Bytes> c = ccch(bad);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NE(dl_ccch_text(c[0]).find("rrcConnectionReject-r13"), std::string::npos);
    bad->sched_carrier = nb;
    // The last UE of the carrier gives its count back and switches its NRS
    // off; with nrs_always_on the NRS stays.
    EXPECT_NE(nac->nrs_state, 0) << "the carrier's first UE switched its NRS on";
    enb_nbue_free(mc);
    EXPECT_EQ(nac->cell_common.ue_count, 0);
    EXPECT_EQ(nac->nrs_state, 0);
    nac->nrs_always_on = 1;
    NbUeCtx *mc2 = msg3_ue();
    send_msg3(mc2, 0,
              encode_text(
                      asn1_type_lte_rrc_UL_CCCH_Message_NB,
                      conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, true)));
    ASSERT_EQ(mc2->nac, nac);
    nb_nac_nrs_switch(nac, 1);
    const int on = nac->nrs_state;
    EXPECT_NE(on, 0);
    enb_nbue_free(mc2);
    EXPECT_EQ(nac->cell_common.ue_count, 0);
    EXPECT_EQ(nac->nrs_state, on) << "nrs_always_on keeps the carrier active";

    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed: the answer was not dissected";
    const std::string tree = tshark_tree(a, "lte_rrc.dl_ccch.nb");
    EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
    std::ostringstream f;
    f << "carrierFreq-r13: " << nac->cell_common.dl_earfcn;
    EXPECT_NE(tree.find(f.str()), std::string::npos) << tree;
}

TEST_F(NbRrc, DrxOffsetsAreSpread)
{
    nb->drx_enabled = 1;
    nb->drx_cycle = 0; // 256 subframes
    // The UE's NPDCCH period (TS 36.213 16.6): T = G x Rmax with the
    // smallest configured-or-larger G that leaves 4 subframes after Rmax.
    const NbCeLevel *l = &nb->ce_levels[0];
    const double g[8] = {1.5, 2, 4, 8, 16, 32, 48, 64};
    const int r = 1 << (l->npdcch_uss_n_rep_max < 0 ? 0 : l->npdcch_uss_n_rep_max);
    int gi = l->npdcch_uss_start_sf < 0 ? 0 : l->npdcch_uss_start_sf;
    while (gi < 7 && g[gi] * r < r + 4)
        gi++;
    const int t = (int)(g[gi] * r);
    const int step = std::max(1, t);
    for (int k = 0; k < 3; k++) {
        NbUeCtx *ue = msg3_ue();
        send_msg3(ue, 0,
                  encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                              conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false,
                                                   false)));
        EXPECT_EQ(ue->drx_offset, (k * step) % 256) << "UE " << k;
        std::vector<Bytes> out = ccch(ue);
        ASSERT_EQ(out.size(), 1u);
        const std::string txt = dl_ccch_text(out[0]);
        EXPECT_NE(txt.find("drx-StartOffset-r13 " + std::to_string((k * step) % 256)),
                  std::string::npos)
                << txt;
    }
}

TEST_F(NbRrc, EarlyDataEndsWithEarlyDataComplete)
{
    nb->cp_edt_support = 1;
    const std::string edt =
            "{ message c1: rrcEarlyDataRequest-r15: { criticalExtensions "
            "rrcEarlyDataRequest-r15: { s-TMSI-r15 { mmec '01'H, m-TMSI '12345678'H }, "
            "establishmentCause-r15 mo-ExceptionData, dedicatedInfoNAS-r15 '27A1B2C3D4050102'H } } "
            "}";
    NbUeCtx *ue = msg3_ue();
    send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, edt));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_EDT);
    EXPECT_EQ(ue->c.state, UE_STATE_SEND_UECRI);
    s1_test::Pdu init = next();
    ASSERT_EQ(init.code(), 12);
    EXPECT_EQ(rrc_test::hex(init.nas()), "27A1B2C3D4050102");
    const auto *cause = init.ie<uint32_t>(134, asn1_type_s1ap_RRC_Establishment_Cause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, 7u); // mo-ExceptionData
    const auto *stmsi = init.ie<S1ap_S_TMSI>(96, asn1_type_s1ap_S_TMSI);
    ASSERT_NE(stmsi, nullptr);
    EXPECT_EQ(stmsi->mMEC.buf[0], 0x01);
    const auto *edt_session = init.ie<uint32_t>(281, asn1_type_s1ap_EDT_Session);
    ASSERT_NE(edt_session, nullptr) << "EDT Session";
    EXPECT_EQ(*edt_session, 0u); // true
    if (have_tshark()) {
        const std::string tree = tshark_tree({init.bytes}, "s1ap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("id-EDT-Session"), std::string::npos) << tree;
    }

    // The MME answers with the last NAS PDU.
    s1_test::MmePdu dl(0, 11, asn1_type_s1ap_DownlinkNASTransport, 0);
    dl.ids(77, ue->c.enb_ue_id).nas(Bytes{0x07, 0x46}); // Detach accept
    dl.enumerated(280, asn1_type_s1ap_EndIndication, 0, 1);
    ASSERT_TRUE(mme_send(dl, false));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    const std::string txt = dl_ccch_text(out[0]);
    EXPECT_NE(txt.find("rrcEarlyDataComplete-r15"), std::string::npos) << txt;
    EXPECT_NE(txt.find("dedicatedInfoNAS-r15 '0746'H"), std::string::npos) << txt;
    EXPECT_TRUE(ue_is_being_removed(&ue->c));

    // Without an answer the UE gets RRCEarlyDataComplete-NB without NAS.
    NbUeCtx *ue2 = msg3_ue();
    send_msg3(ue2, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, edt));
    next();
    advance(151);
    std::vector<Bytes> out2 = ccch(ue2);
    ASSERT_EQ(out2.size(), 1u);
    const std::string txt2 = dl_ccch_text(out2[0]);
    EXPECT_NE(txt2.find("rrcEarlyDataComplete-r15"), std::string::npos) << txt2;
    EXPECT_EQ(txt2.find("dedicatedInfoNAS-r15"), std::string::npos) << txt2;

    // Answered without End Indication: a connection, the NAS after its set-up.
    NbUeCtx *ue3 = msg3_ue();
    send_msg3(ue3, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, edt));
    next();
    s1_test::MmePdu dl3(0, 11, asn1_type_s1ap_DownlinkNASTransport, 0);
    dl3.ids(78, ue3->c.enb_ue_id).nas(Bytes{0x07, 0x46});
    ASSERT_TRUE(mme_send(dl3, false));
    std::vector<Bytes> out3 = ccch(ue3);
    ASSERT_EQ(out3.size(), 1u);
    EXPECT_NE(dl_ccch_text(out3[0]).find("rrcConnectionSetup-r13"), std::string::npos);
    EXPECT_TRUE(srb1bis(ue3).empty()) << "the NAS PDU waits for the set-up completion";

    if (have_tshark()) {
        const std::string tree = tshark_tree({out[0], out2[0], out3[0]}, "lte_rrc.dl_ccch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("rrcEarlyDataComplete-r15"), std::string::npos) << tree;
    }
}

TEST_F(NbRrc, ReleaseAndCapabilityEnquiry)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    // Four transaction slots: the fifth enquiry fails.
    capture_log();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(enb_send_ue_capability_enquiry_nb(ue), 0);
    EXPECT_EQ(enb_send_ue_capability_enquiry_nb(ue), -1);
    EXPECT_EQ(logged("Could not send UE capability enquiry"), 1);
    // Release reason 1 without wait times: loadBalancingTAUrequired.
    ue->l.rel.reason = 1;
    enb_send_rrc_connection_release_nb(ue);
    ue->l.rel.reason = 0;
    enb_send_rrc_connection_release_nb(ue);
    std::vector<Bytes> out = srb1bis(ue);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_NE(dl_dcch_text(out[0]).find("ueCapabilityEnquiry-r13"), std::string::npos);
    EXPECT_NE(dl_dcch_text(out[4]).find("releaseCause-r13 loadBalancingTAUrequired"),
              std::string::npos)
            << dl_dcch_text(out[4]);
    EXPECT_NE(dl_dcch_text(out[5]).find("releaseCause-r13 other"), std::string::npos);
    EXPECT_GE(counter(CEV_RRC_CONNECTION_RELEASE_NB), 2);
    if (have_tshark()) {
        const std::string tree = tshark_tree(out, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("loadBalancingTAUrequired"), std::string::npos) << tree;
    }
}

TEST_F(NbRrc, CapabilitiesFromTheCoreNetwork)
{
    NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
    ASSERT_NE(ue, nullptr);
    const Bytes cap = encode_text(
            asn1_type_lte_rrc_UE_Capability_NB_r13,
            "{ accessStratumRelease-r13 rel14, multipleDRB-r13 supported, pdcp-Parameters-r13 { "
            "supportedROHC-Profiles-r13 { profile0x0002 FALSE, profile0x0003 FALSE, "
            "profile0x0004 TRUE, profile0x0006 FALSE, profile0x0102 FALSE, profile0x0103 FALSE, "
            "profile0x0104 FALSE }, maxNumberROHC-ContextSessions-r13 cs2 }, "
            "phyLayerParameters-r13 { multiCarrier-r13 supported }, rf-Parameters-r13 { "
            "supportedBandList-r13 { { band-r13 1 } } } }");
    ASSERT_FALSE(cap.empty());
    const Bytes container =
            encode_text(asn1_type_lte_rrc_UERadioAccessCapabilityInformation_NB,
                        "{ criticalExtensions c1: ueRadioAccessCapabilityInformation-r13: { "
                        "ue-RadioAccessCapabilityInfo-r13 '" +
                                rrc_test::hex(cap) + "'H } }");
    ASSERT_EQ(nb_ue_set_radio_capability(ue, container.data(), (int)container.size()), 0);
    EXPECT_EQ(ue->as_release, 6);
    EXPECT_TRUE(ue->caps_known);
    EXPECT_TRUE(ue->cap_flags & NB_CAP_MULTIPLE_DRB);
    EXPECT_TRUE(ue->cap_flags & NB_CAP_ROHC_0004);
    EXPECT_FALSE(ue->cap_flags & NB_CAP_ROHC_0002);
    EXPECT_EQ(ue->rohc_max_sessions, 2);
    EXPECT_TRUE(ue->multi_carrier);
    // ignore_ue_as_release: every UE is taken as the latest release.
    nb->cell_common.ignore_ue_as_release = 1;
    ASSERT_EQ(nb_ue_set_radio_capability(ue, container.data(), (int)container.size()), 0);
    EXPECT_EQ(ue->as_release, 10);
    // Bytes that do not decode.
    const uint8_t junk[] = {0xFF};
    EXPECT_EQ(nb_ue_set_radio_capability(ue, junk, 0), -1);
}

// VarShortMAC-Input in unaligned PER: cellIdentity (28 bits), physCellId
// (9 bits), c-RNTI (16 bits), padded to 7 octets.
Bytes
short_mac_input(uint32_t cell, int pci, int crnti)
{
    uint64_t v = ((uint64_t)cell << 25) | ((uint64_t)pci << 16) | (uint64_t)crnti;
    v <<= 3;
    Bytes b(7);
    for (int i = 0; i < 7; i++)
        b[(size_t)i] = (uint8_t)(v >> (48 - 8 * i));
    return b;
}

TEST_F(NbRrc, Rel13ReestablishmentTakesOverTheOldUe)
{
    if (!rrc_test::have_python())
        NORVEX_SKIP("/usr/bin/python3 with hmac, or openssl, not available");
    const Bytes key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                       0x67, 0x89, 0xab, 0xcd, 0xef, 0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5,
                       0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
    NbUeCtx *old = connected_ue();
    ASSERT_NE(old, nullptr);
    enb_set_ue_state(&old->c, UE_STATE_CONNECTED);
    memcpy(old->l.k_enb, key.data(), 32);
    old->l.ncc = 2;
    old->l.cipher_algo = 0;
    old->l.integ_algo = 2;
    rbs_set_security(&old->c.rbs, 0, 2, old->l.k_enb);
    old->l.security_active = 1;
    const int old_id = old->c.enb_ue_id;
    // The MME asked for the location at every serving-cell change; the
    // last report named another cell.
    old->l.cn_ctx = 1;
    old->l.mme_ue_id = 0x77;
    old->l.mme_ue_id_known = 1;
    old->l.loc_report_on_change = 1;
    old->l.loc_report_cell = 0x1234;

    // The UE's shortMAC-I: EIA2 with K_RRCint (the last 16 bytes of
    // KDF(K_eNB, 0x15, 0x04, 0x02)), COUNT, BEARER and DIRECTION all ones.
    const Bytes k = rrc_test::py_kdf(key, 0x15, {{0x04}, {0x02}});
    ASSERT_EQ(k.size(), 32u);
    const uint16_t smac =
            (uint16_t)rrc_test::eia2(Bytes(k.begin() + 16, k.end()), 0xFFFFFFFFu, 31, 1,
                                     short_mac_input(nb->cell_common.cell_identity & 0xFFFFFFF,
                                                     nb->n_id_ncell, old->c.rnti));
    char req[512];
    snprintf(req, sizeof req,
             "{ message c1: rrcConnectionReestablishmentRequest-r13: { criticalExtensions "
             "rrcConnectionReestablishmentRequest-r13: { ue-Identity-r13 { c-RNTI '%04X'H, "
             "physCellId %d, shortMAC-I '%04X'H }, reestablishmentCause-r13 otherFailure, "
             "cqi-NPDCCH-r14 noMeasurements, earlyContentionResolution-r14 FALSE, "
             "spare '00000000000000000000'B } } }",
             old->c.rnti, nb->n_id_ncell, smac);
    NbUeCtx *n = msg3_ue();
    send_msg3(n, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, req));
    std::vector<Bytes> out = ccch(n);
    ASSERT_EQ(out.size(), 1u);
    const std::string txt = dl_ccch_text(out[0]);
    EXPECT_NE(txt.find("rrcConnectionReestablishment-r13"), std::string::npos) << txt;
    EXPECT_NE(txt.find("nextHopChainingCount-r13 2"), std::string::npos) << txt;
    EXPECT_TRUE(n->l.security_active);
    EXPECT_EQ(n->l.old_crnti, old->c.rnti);
    // The old UE stays until the completion.
    EXPECT_EQ(enb_find_ue(enb, old_id), &old->c);

    const Bytes cmp = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                  "{ message c1: rrcConnectionReestablishmentComplete-r13: { "
                                  "rrc-TransactionIdentifier 0, criticalExtensions "
                                  "rrcConnectionReestablishmentComplete-r13: { } } }");
    old->l.amf_ue_id = 0x1234567;
    old->l.amf_ue_id_known = 1;
    nb_recv_ul_dcch(n, cmp.data(), (int)cmp.size());
    EXPECT_EQ(n->c.enb_ue_id, old_id);
    EXPECT_EQ(n->l.cn_node, node());
    EXPECT_EQ(n->l.amf_ue_id, 0x1234567u);
    EXPECT_EQ(n->l.amf_ue_id_known, 1);
    s1_test::Pdu loc = next();
    ASSERT_EQ(loc.code(), 33) << "Location Report";
    EXPECT_EQ(loc.mme_ue_id(), 0x77);
    EXPECT_EQ(n->l.loc_report_cell, (int32_t)(nb->cell_common.cell_identity & 0xFFFFFFF));
    EXPECT_TRUE(ue_is_being_removed(&old->c));
    advance(1);
    EXPECT_EQ(enb_find_ue(enb, old_id), &n->c);
    bool enquiry = false;
    for (const UeRrcTransaction &t : n->c.rrc_trans)
        enquiry |= t.kind == RRC_TRANS_UE_CAP_ENQUIRY;
    EXPECT_TRUE(enquiry) << "the capabilities are asked for";

    // A second completion finds no transaction.
    const int64_t drops = counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS);
    nb_recv_ul_dcch(n, cmp.data(), (int)cmp.size());
    EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS), drops);
}

// The failure table of the UL-DCCH: each refusal's text (and counter),
// and what becomes of the UEs.
TEST_F(NbRrc, UlDcchRefusals)
{
    auto send = [&](NbUeCtx *ue, const std::string &text) {
        const Bytes b = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, text);
        nb_recv_ul_dcch(ue, b.data(), (int)b.size());
    };
    auto set_up = [&]() {
        NbUeCtx *ue = msg3_ue();
        send_msg3(ue, 0,
                  encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                              conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false,
                                                   false)));
        EXPECT_EQ(ccch(ue).size(), 1u);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        return ue;
    };
    const std::string ul_nas = "{ message c1: ulInformationTransfer-r13: { criticalExtensions "
                               "ulInformationTransfer-r13: { dedicatedInfoNAS-r13 '0741'H } } }";

    // Unsupported alternative.
    NbUeCtx *a = set_up();
    capture_log();
    const int64_t unknown = counter(CEV_DCCH_UNKNOWN_MESSAGE);
    send(a, "{ message c1: rrcConnectionResumeComplete-r13: { rrc-TransactionIdentifier 0, "
            "criticalExtensions rrcConnectionResumeComplete-r13: { } } }");
    EXPECT_EQ(logged("DCCH: invalid/unsupported message"), 1);
    EXPECT_EQ(counter(CEV_DCCH_UNKNOWN_MESSAGE), unknown + 1);

    // UL NAS before the core network knows the UE.
    capture_log();
    send(a, ul_nas);
    EXPECT_EQ(logged("No S1AP connection; ignore UL Information Transfer message"), 1);
    EXPECT_FALSE(run([&] { return received() > seen; }, 200)) << "nothing to the MME";

    // A release under way.
    ue_schedule_free(&a->c, NB_UE_FREE_DELAY_MS);
    capture_log();
    send(a, ul_nas);
    EXPECT_EQ(logged("Ignore UL message during connection release procedure"), 1);

    // Reestablishment completions that fail: the new UE is released.
    struct Row {
        const char *name;
        bool old_exists;
        bool other_plmn;
        bool two_reconf_failures;
        const char *ext; ///< criticalExtensions of the completion
        const char *log;
    };
    const Row rows[] = {
            {"old UE gone", false, false, false, "rrcConnectionReestablishmentComplete-r13: { }",
             "RRC connection reestablishment complete: No matching UE"},
            {"wrong alternative", true, false, false, "criticalExtensionsFuture: { }",
             "RRC connection reestablishment complete: Invalid choice"},
            {"other PLMN", true, true, false, "rrcConnectionReestablishmentComplete-r13: { }",
             "RRC connection reestablishment complete: source and target cells do not belong to "
             "the same PLMN"},
            {"second reconfiguration failure", true, false, true,
             "rrcConnectionReestablishmentComplete-r13: { }",
             "RRC connection reestablishment complete: 2 consecutive reconfiguration failures; "
             "release connection"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        NbUeCtx *old = r.old_exists ? connected_ue() : nullptr;
        if (old) {
            enb_set_ue_state(&old->c, UE_STATE_CONNECTED);
            old->l.mme_ue_id = 0x55;
            old->l.mme_ue_id_known = 1;
            if (r.other_plmn)
                memset(old->l.plmn, 0x99, 3);
            old->l.reest_reconf_failure = r.two_reconf_failures;
        }
        NbUeCtx *n = msg3_ue();
        n->l.old_cell = &nb->cell_common;
        n->l.old_crnti = old ? old->c.rnti : 0x1234;
        n->l.reest_reconf_failure = r.two_reconf_failures;
        enb_send_rrc_connection_reestablishment_nb(n, 0, nullptr);
        ASSERT_EQ(ccch(n).size(), 1u);
        enb_set_ue_state(&n->c, UE_STATE_CONNECTED);
        const int64_t drops = counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS);
        capture_log();
        send(n, std::string("{ message c1: rrcConnectionReestablishmentComplete-r13: { "
                            "rrc-TransactionIdentifier 0, criticalExtensions ") +
                        r.ext + " } }");
        EXPECT_EQ(logged(r.log), 1);
        EXPECT_EQ(counter(CEV_RRC_CONNECTION_REESTABLISHMENT_COMPLETE_DROPS), drops + 1);
        EXPECT_TRUE(ue_is_being_removed(&n->c)) << "the new UE is released";
        if (r.other_plmn || r.two_reconf_failures) {
            // The old context is released through the MME
            // (failure-in-radio-interface-procedure).
            EXPECT_EQ(old->c.state, UE_STATE_DISCONNECTED);
            s1_test::Pdu rq = next();
            ASSERT_EQ(rq.code(), 18) << "UE Context Release Request";
            EXPECT_EQ(rq.mme_ue_id(), 0x55);
            EXPECT_EQ(rq.cause(), std::make_pair(0, 26));
        }
    }

    // NAS in the set-up completion of an early data fallback: not
    // forwarded, the deferred DL-DCCH messages leave.
    NbUeCtx *f = set_up();
    f->edt = 1;
    ue_defer_dl_dcch(&f->c);
    ASSERT_EQ(ue_queue_dl_dcch(&f->c, Bytes{0x07, 0x62}.data(), 2, 0), 0);
    EXPECT_TRUE(srb1bis(f).empty()) << "deferred";
    capture_log();
    send(f, kSetupCompleteText);
    EXPECT_EQ(logged("NAS message not expected in RRC Connection Setup Complete after CP-EDT "
                     "fallback"),
              1);
    bool dl_nas = false;
    for (const Bytes &b : srb1bis(f))
        dl_nas |= dl_dcch_text(b).find("dlInformationTransfer-r13") != std::string::npos;
    EXPECT_TRUE(dl_nas) << "the deferred NAS PDU left";
    EXPECT_FALSE(run([&] { return received() > seen; }, 200)) << "no Initial UE Message";
}

TEST_F(NbRrc, UeInformationTransferEndsTheWait)
{
    NbUeCtx *ue = msg3_ue();
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          conn_request_nb_text("s-TMSI: { mmec '01'H, m-TMSI '12345678'H }",
                                               "mo-Data", true, false)));
    ASSERT_EQ(ue->cn_wait, NB_CN_WAIT_UE_INFO);
    ASSERT_EQ(next().code(), 58);
    auto info = [&](uint32_t m_tmsi) {
        s1_test::MmePdu p(0, 59, asn1_type_s1ap_UEInformationTransfer, 1);
        auto *st = p.add<S1ap_S_TMSI>(96, asn1_type_s1ap_S_TMSI, 0);
        const uint8_t mmec = 0x01;
        const uint8_t t[4] = {(uint8_t)(m_tmsi >> 24), (uint8_t)(m_tmsi >> 16),
                              (uint8_t)(m_tmsi >> 8), (uint8_t)m_tmsi};
        asn1_set_octet_string_bytes(&st->mMEC, &mmec, 1);
        asn1_set_octet_string_bytes(&st->m_TMSI, t, 4);
        return p;
    };
    // Another S-TMSI changes nothing.
    ASSERT_TRUE(mme_send(info(0x12345679), false));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_UE_INFO);
    EXPECT_TRUE(ccch(ue).empty());
    ASSERT_TRUE(mme_send(info(0x12345678), false));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(dl_ccch_text(out[0]).find("rrcConnectionSetup-r13"), std::string::npos);
    // The timer no longer fires a second answer.
    advance(200);
    EXPECT_TRUE(ccch(ue).empty());
}

TEST_F(NbRrc, ControlPlaneReestablishment)
{
    ASSERT_NE(nb->sib2, nullptr);
    nb->sib2->cp_Reestablishment_r14_present = 1;
    const std::string req =
            "{ message c1: rrcConnectionReestablishmentRequest-r13: { criticalExtensions "
            "later: rrcConnectionReestablishmentRequest-r14: { ue-Identity-r14 { s-TMSI-r14 { "
            "mmec '01'H, m-TMSI '12345678'H }, ul-NAS-MAC-r14 '0102'H, ul-NAS-Count-r14 '00011'B "
            "}, reestablishmentCause-r14 otherFailure, cqi-NPDCCH-r14 noMeasurements, "
            "earlyContentionResolution-r14 TRUE, spare '0'B } } }";
    NbUeCtx *ue = msg3_ue();
    send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, req));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_CP_REEST);
    EXPECT_EQ(ue->c.state, UE_STATE_SEND_UECRI);
    s1_test::Pdu rel = next();
    ASSERT_EQ(rel.code(), 60) << "eNB CP Relocation Indication";
    const auto *sec =
            rel.ie<S1ap_UL_CP_SecurityInformation>(254, asn1_type_s1ap_UL_CP_SecurityInformation);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->ul_NAS_MAC.buf[0], 0x01);
    EXPECT_EQ(sec->ul_NAS_MAC.buf[1], 0x02);

    // The MME answers with the DL CP security information.
    s1_test::MmePdu cei(0, 54, asn1_type_s1ap_ConnectionEstablishmentIndication, 1);
    cei.ids(90, ue->c.enb_ue_id);
    auto *dl = cei.add<S1ap_DL_CP_SecurityInformation>(253,
                                                       asn1_type_s1ap_DL_CP_SecurityInformation, 1);
    set_bit_string(&dl->dl_NAS_MAC, 16, 0xA55A);
    ASSERT_TRUE(mme_send(cei, false));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    const std::string txt = dl_ccch_text(out[0]);
    EXPECT_NE(txt.find("rrcConnectionReestablishment-r13"), std::string::npos) << txt;
    EXPECT_NE(txt.find("dl-NAS-MAC 'A55A'H"), std::string::npos) << txt;
    // SRB1bis comes with a reestablishment that carries a dl-NAS-MAC.
    EXPECT_NE(rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2), nullptr);

    // Unanswered: a reestablishment reject after 150 ms.
    NbUeCtx *ue2 = msg3_ue();
    send_msg3(ue2, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, req));
    next();
    advance(151);
    std::vector<Bytes> out2 = ccch(ue2);
    ASSERT_EQ(out2.size(), 1u);
    EXPECT_NE(dl_ccch_text(out2[0]).find("rrcConnectionReestablishmentReject"), std::string::npos);
    if (have_tshark()) {
        const std::string tree = tshark_tree({out[0], out2[0]}, "lte_rrc.dl_ccch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("dl-NAS-MAC"), std::string::npos) << tree;
    }
}

TEST_F(NbRrc, ReleaseWithRedirection)
{
    NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(nb_ue_release_with_redirect(ue, nullptr, 0), -1) << "the cell has no entry";
    LteRrc_CarrierFreq_NB_r13 cf = {};
    cf.carrierFreq_r13 = 3600;
    NbRedirect r = {&cf, nullptr};
    EXPECT_EQ(nb_ue_release_with_redirect(ue, &r, 0), 0);
    ASSERT_NE(ue->redirect, nullptr);
    EXPECT_EQ(static_cast<LteRrc_CarrierFreq_NB_r13 *>(ue->redirect->carrier)->carrierFreq_r13,
              3600u);
    // The record the UE holds is kept.
    NbRedirect *held = ue->redirect;
    EXPECT_EQ(nb_ue_release_with_redirect(ue, held, 0), 0);
    EXPECT_EQ(ue->redirect, held);
}

TEST_F(NbRrc, MalformedPdusAreCountedAndDropped)
{
    // Random octets and truncations of a valid request on the UL-CCCH, then
    // on the UL-DCCH of a connected UE: every one decodes or is counted as a
    // decode error, and nothing else happens to the base station.
    RndState *rnd = rnd_init(99);
    const Bytes good = encode_text(
            asn1_type_lte_rrc_UL_CCCH_Message_NB,
            conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, false));
    int64_t errors = counter(CEV_CCCH_ASN1_DECODE_ERROR);
    for (int i = 0; i < 60; i++) {
        NbUeCtx *ue = msg3_ue();
        Bytes sdu;
        if (i < (int)good.size()) {
            sdu.assign(good.begin(), good.begin() + i);
        } else {
            sdu.resize(1 + rnd_next_u32(rnd) % 24);
            for (uint8_t &b : sdu)
                b = (uint8_t)rnd_next_u32(rnd);
        }
        const int64_t before = counter(CEV_CCCH_ASN1_DECODE_ERROR);
        send_msg3(ue, 0, sdu);
        if (counter(CEV_CCCH_ASN1_DECODE_ERROR) > before) {
            EXPECT_TRUE(ccch(ue).empty());
            EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
        }
        enb_nbue_free(ue);
    }
    EXPECT_GT(counter(CEV_CCCH_ASN1_DECODE_ERROR), errors);

    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    errors = counter(CEV_DCCH_ASN1_DECODE_ERROR);
    for (int i = 0; i < 60; i++) {
        Bytes pdu(1 + rnd_next_u32(rnd) % 40);
        for (uint8_t &b : pdu)
            b = (uint8_t)rnd_next_u32(rnd);
        nb_recv_ul_dcch(ue, pdu.data(), (int)pdu.size());
    }
    EXPECT_GT(counter(CEV_DCCH_ASN1_DECODE_ERROR), errors);
    rnd_end(rnd);
}

TEST_F(NbRrc, PdcpCountWrap)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    capture_log();
    nb_ue_pdcp_count_wrap(ue, srb1);
    EXPECT_EQ(logged("KeNB key refresh procedure for SRB1"), 1);
    // A test UE is replaced.
    NbUeCtx *t = nb_test_ue_alloc(nb);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->c.state, UE_STATE_CONNECTED);
    EXPECT_TRUE(t->test_ue);
    const int n = nb->cell_common.ue_ctx_count;
    Rb *tb = rbs_find_rb(&t->c.rbs, RB_TYPE_SRB, 1);
    Rb fake = {};
    fake.type = RB_TYPE_DRB;
    fake.identity = 1;
    nb_ue_pdcp_count_wrap(t, tb ? tb : &fake);
    EXPECT_EQ(logged("PDCP count almost wrapping, create a new test UE"), 1);
    EXPECT_EQ(nb->cell_common.ue_ctx_count, n);
}

TEST_F(NbRrc, ReconfigurationCarriesTheNasOfAControlPlaneUe)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    ASSERT_EQ(ue->drb_allowance, 0) << "no up-CIoT-EPS-Optimisation: control plane only";
    // An initial context set-up naming one E-RAB with a NAS PDU.
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    Erab *e = enb_erab_alloc(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    e->proc_state = ERAB_STATE_SETUP;
    e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(2));
    e->nas_pdu[0] = 0x07;
    e->nas_pdu[1] = 0x46;
    e->nas_pdu_len = 2;
    const size_t before = srb1bis(ue).size();
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    std::vector<Bytes> out = srb1bis(ue);
    ASSERT_EQ(out.size(), before + 1);
    const std::string txt = dl_dcch_text(out.back());
    EXPECT_NE(txt.find("rrcConnectionReconfiguration-r13"), std::string::npos) << txt;
    EXPECT_NE(txt.find("dedicatedInfoNASList-r13 { '0746'H }"), std::string::npos) << txt;
    EXPECT_EQ(txt.find("drb-ToAddModList-r13"), std::string::npos) << txt;
    EXPECT_EQ(e->proc_state, ERAB_STATE_FAILED);
    EXPECT_EQ(e->release_cause, 41);
    EXPECT_EQ(e->nas_pdu, nullptr);

    // Nothing left to say: no message, the transaction slot comes back.
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    EXPECT_EQ(srb1bis(ue).size(), before + 1);
    int reconf_slots = 0;
    for (const UeRrcTransaction &t : ue->c.rrc_trans)
        reconf_slots += t.kind == RRC_TRANS_RECONFIGURATION;
    EXPECT_EQ(reconf_slots, 1) << "only the sent reconfiguration waits";
    if (have_tshark()) {
        const std::string tree = tshark_tree({out.back()}, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("dedicatedInfoNASList-r13"), std::string::npos) << tree;
    }
}

// The UE's answer to the UECapabilityEnquiry-NB of transaction @p tid.
Bytes
nb_cap_info(int tid)
{
    return encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                       "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier " +
                               std::to_string(tid) +
                               ", criticalExtensions ueCapabilityInformation-r13: { "
                               "ue-Capability-r13 { accessStratumRelease-r13 rel14, "
                               "multipleDRB-r13 supported, phyLayerParameters-r13 { }, "
                               "rf-Parameters-r13 { "
                               "supportedBandList-r13 { { band-r13 7 } } } }, "
                               "ue-RadioPagingInfo-r13 { ue-Category-NB-r13 nb1 } } } }");
}

int
cap_enquiry_tid(const std::string &text)
{
    const size_t i = text.find("rrc-TransactionIdentifier ");
    return i == std::string::npos ? -1 : text[i + 26] - '0';
}

TEST_F(NbRrc, RemoteCapabilityEnquiryGetsTheNbMessage)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    JSONParseContext *jctx = json_parse_ctx_new(1);
    auto request = [&](const std::string &json) {
        auto *r = new ComRequest{};
        r->msg = json_parse_string(jctx, json.c_str());
        r->reply = json_new_object();
        r->opaque = enb;
        r->state = COM_STATE_MAIN;
        return r;
    };
    auto release = [](ComRequest *r) {
        json_free(r->msg);
        json_free(r->reply);
        tvk_free(r->error_text);
        delete r;
    };
    const std::string id = std::to_string(ue->c.enb_ue_id);
    const size_t before = srb1bis(ue).size();
    ComRequest *r = request("{\"ran_ue_id\": " + id + ", \"payload\": true, \"text\": true}");
    enb_com_rrc_ue_cap_enquiry(r, COM_CALL_MAIN);
    EXPECT_EQ(r->error_text, nullptr);
    EXPECT_EQ(ue->c.caps_request, r);
    // One request at a time.
    ComRequest *second = request("{\"ran_ue_id\": " + id + "}");
    enb_com_rrc_ue_cap_enquiry(second, COM_CALL_MAIN);
    ASSERT_NE(second->error_text, nullptr);
    EXPECT_STREQ(second->error_text, "UE context not in compatible state");
    release(second);
    std::vector<Bytes> out = srb1bis(ue);
    ASSERT_EQ(out.size(), before + 1);
    const int tid = cap_enquiry_tid(dl_dcch_text(out.back()));
    ASSERT_GE(tid, 0) << dl_dcch_text(out.back());

    // The answer goes to the requester: octets and text, not the UE context.
    const Bytes answer = nb_cap_info(tid);
    nb_recv_ul_dcch(ue, answer.data(), (int)answer.size());
    EXPECT_EQ(ue->c.caps_request, nullptr);
    EXPECT_NE(r->pending & 0x2, 0);
    EXPECT_FALSE(ue->caps_known);
    int ran_ue_id = -1;
    EXPECT_EQ(json_get_int_value(json_object_get(r->reply, "ran_ue_id"), &ran_ue_id), 0);
    EXPECT_EQ(ran_ue_id, ue->c.enb_ue_id);
    const char *payload = json_get_string(json_object_get(r->reply, "payload"));
    ASSERT_NE(payload, nullptr);
    std::string got = payload;
    for (char &ch : got)
        ch = (char)toupper(ch);
    EXPECT_EQ(got, rrc_test::hex(answer));
    const char *text = json_get_string(json_object_get(r->reply, "text"));
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("ueCapabilityInformation-r13"), std::string::npos) << text;
    release(r);

    // The set-up chain's enquiry: its answer is parsed and the slot returns.
    ASSERT_EQ(enb_send_ue_capability_enquiry_nb(ue), 0);
    const Bytes own = nb_cap_info(cap_enquiry_tid(dl_dcch_text(srb1bis(ue).back())));
    nb_recv_ul_dcch(ue, own.data(), (int)own.size());
    EXPECT_TRUE(ue->caps_known);
    EXPECT_EQ(ue->as_release, 6);
    for (const UeRrcTransaction &t : ue->c.rrc_trans)
        EXPECT_NE(t.kind, RRC_TRANS_UE_CAP_ENQUIRY);

    // A request whose client went away: the UE forgets it, and the answer
    // is still not taken as the capabilities.
    ComRequest *gone = request("{\"ran_ue_id\": " + id + "}");
    enb_com_rrc_ue_cap_enquiry(gone, COM_CALL_MAIN);
    ASSERT_EQ(ue->c.caps_request, gone);
    enb_com_rrc_ue_cap_enquiry(gone, COM_CALL_END);
    EXPECT_EQ(ue->c.caps_request, nullptr);
    release(gone);
    ue->caps_known = 0;
    const Bytes late = nb_cap_info(cap_enquiry_tid(dl_dcch_text(srb1bis(ue).back())));
    nb_recv_ul_dcch(ue, late.data(), (int)late.size());
    EXPECT_FALSE(ue->caps_known);
    json_parse_ctx_free(jctx);
}

TEST_F(NbRrc, EnhancedPhrAcceptsMsg3OnLcid13)
{
    const Bytes req = encode_text(
            asn1_type_lte_rrc_UL_CCCH_Message_NB,
            conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, false));
    // UL-SCH PDU: one last subheader for LCID 13, the report octet (PH in
    // the top four bits, DV index 5 in the low four), then the message.
    Bytes pdu{0x0D, 0x95};
    pdu.insert(pdu.end(), req.begin(), req.end());
    for (int enhanced = 0; enhanced < 2; enhanced++) {
        SCOPED_TRACE(enhanced);
        nb->sib2->enhancedPHR_r15_present = (uint32_t)enhanced;
        NbUeCtx *ue = msg3_ue();
        ASSERT_NE(ue, nullptr);
        MacRxPdu rx{};
        rx.data = pdu.data();
        rx.len = (int)pdu.size();
        mac_parse_pdu(&ue->c.rbs, &rx);
        const std::vector<Bytes> answer = ccch(ue);
        if (!enhanced) {
            // Without it LCID 13 is not a CCCH: nothing reaches the RRC.
            EXPECT_TRUE(answer.empty());
            EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
            continue;
        }
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_NE(dl_ccch_text(answer[0]).find("rrcConnectionSetup-r13"), std::string::npos);
        EXPECT_EQ(ue->ul_buffer_estimate, 39);
    }
    nb->sib2->enhancedPHR_r15_present = 0;
}

// Our NB-IoT RRC PDUs of every kind, each with its message type: the
// requests the UE side encodes here, and every answer the base station
// builds. tshark dissects them; with NORVEX_TEST_HEAVY=1 Erlang's asn1,
// compiled from the 3GPP modules, decodes each one and re-encodes it to the
// same octets.
TEST_F(NbRrc, PdusDecodeWithTsharkAndErlang)
{
    std::vector<std::pair<std::string, Bytes>> pdus;
    auto add = [&](const char *type, const Bytes &b) { pdus.emplace_back(type, b); };
    const char *ul_ccch = "UL-CCCH-Message-NB", *dl_ccch = "DL-CCCH-Message-NB";
    const char *ul_dcch = "UL-DCCH-Message-NB", *dl_dcch = "DL-DCCH-Message-NB";

    // Connection request with an S-TMSI: RRCConnectionSetup-NB.
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                                  conn_request_nb_text("s-TMSI: { mmec '01'H, m-TMSI '12345678'H }",
                                                       "mo-Signalling", false, true));
    add(ul_ccch, req);
    NbUeCtx *ue = msg3_ue();
    ASSERT_NE(ue, nullptr);
    send_msg3(ue, 0, req);
    std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    add(dl_ccch, out[0]);
    // Its completion, then the DL-DCCH messages of the connected UE.
    const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText);
    add(ul_dcch, sc);
    nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
    ASSERT_EQ(next().code(), 12);
    const size_t first = srb1bis(ue).size();
    ASSERT_EQ(enb_send_ue_capability_enquiry_nb(ue), 0);
    enb_send_ue_information_request_nb(ue, 0x43);
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_S1_INITIAL_CONTEXT_SETUP;
    Erab *e = enb_erab_alloc(&ue->c, 5);
    ASSERT_NE(e, nullptr);
    e->proc_state = ERAB_STATE_SETUP;
    // NAS PDUs: plain EMM Tracking Area Update Complete (TS 24.301).
    e->nas_pdu = static_cast<uint8_t *>(tvk_malloc(2));
    e->nas_pdu[0] = 0x07;
    e->nas_pdu[1] = 0x4A;
    e->nas_pdu_len = 2;
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_INITIAL);
    ue->l.cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    LteRrc_CarrierFreq_NB_r13 cf = {};
    cf.carrierFreq_r13 = 3600;
    ue->redirect = static_cast<NbRedirect *>(tvk_mallocz(sizeof(NbRedirect)));
    ue->redirect->carrier = asn1_dup_value(asn1_type_lte_rrc_CarrierFreq_NB_r13, &cf);
    enb_send_rrc_connection_release_nb(ue);
    out = srb1bis(ue);
    ASSERT_EQ(out.size(), first + 4);
    for (size_t i = first; i < out.size(); i++)
        add(dl_dcch, out[i]);

    // Rejects, reestablishment and early data answers.
    NbUeCtx *rej = msg3_ue();
    enb_send_rrc_connection_reject_nb(rej);
    NbUeCtx *rrej = msg3_ue();
    enb_send_rrc_connection_reestablishment_reject_nb(rrej);
    NbUeCtx *reest = msg3_ue();
    const uint8_t dl_nas_mac[2] = {0xAB, 0xCD};
    enb_send_rrc_connection_reestablishment_nb(reest, 3, dl_nas_mac);
    NbUeCtx *edt = msg3_ue();
    const uint8_t nas[] = {0x07, 0x4A};
    enb_send_rrc_early_data_complete_nb(edt, nas, (int)sizeof nas);
    for (NbUeCtx *u : {rej, rrej, reest, edt}) {
        out = ccch(u);
        ASSERT_EQ(out.size(), 1u);
        add(dl_ccch, out[0]);
    }
    add(ul_ccch, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                             "{ message c1: rrcEarlyDataRequest-r15: { criticalExtensions "
                             "rrcEarlyDataRequest-r15: { s-TMSI-r15 { mmec '01'H, m-TMSI "
                             "'12345678'H }, establishmentCause-r15 mo-ExceptionData, "
                             "dedicatedInfoNAS-r15 '074A'H } } }"));
    add(ul_ccch, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                             "{ message c1: rrcConnectionReestablishmentRequest-r13: { "
                             "criticalExtensions rrcConnectionReestablishmentRequest-r13: { "
                             "ue-Identity-r13 { c-RNTI '1234'H, physCellId 7, shortMAC-I "
                             "'BEEF'H }, reestablishmentCause-r13 otherFailure, "
                             "cqi-NPDCCH-r14 noMeasurements, earlyContentionResolution-r14 "
                             "FALSE, spare '00000'H } } }"));
    ASSERT_EQ(pdus.size(), 13u);
    for (const auto &p : pdus)
        ASSERT_FALSE(p.second.empty()) << p.first;

    if (have_tshark()) {
        const struct {
            const char *type, *proto;
        } kinds[] = {{ul_ccch, "lte_rrc.ul_ccch.nb"},
                     {dl_ccch, "lte_rrc.dl_ccch.nb"},
                     {ul_dcch, "lte_rrc.ul_dcch.nb"},
                     {dl_dcch, "lte_rrc.dl_dcch.nb"}};
        std::string all;
        for (const auto &k : kinds) {
            std::vector<Bytes> group;
            for (const auto &p : pdus)
                if (p.first == k.type)
                    group.push_back(p.second);
            const std::string tree = tshark_tree(group, k.proto);
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
            EXPECT_EQ(tree.find("Expert Info (Error"), std::string::npos) << tree;
            all += tree;
        }
        for (const char *field :
             {"rrcConnectionSetup-r13", "srb-ToAddModList-r13", "rrcConnectionReject-r13",
              "rrcConnectionReestablishmentReject-r8", "rrcConnectionReestablishment-r13",
              "nextHopChainingCount-r13: 3", "rrcEarlyDataComplete-r15",
              "ueCapabilityEnquiry-r13", "ueInformationRequest-r16",
              "rrcConnectionReconfiguration-r13", "rrcConnectionRelease-r13",
              "carrierFreq-r13: 3600", "rrcEarlyDataRequest-r15",
              "rrcConnectionReestablishmentRequest-r13", "rrcConnectionSetupComplete-r13"})
            EXPECT_NE(all.find(field), std::string::npos) << field;
    }

    const char *heavy = getenv("NORVEX_TEST_HEAVY");
    if (!heavy || strcmp(heavy, "1") != 0)
        return;
    const std::string rel = "asn1/RRC-36331/NBIOT-RRC-Definitions.asn";
    const std::string module = norvex_test::data_path(rel);
    if (module.empty())
        NORVEX_SKIP(norvex_test::data_missing(rel));
    const std::string asn1_root = module.substr(0, module.size() - (rel.size() - 5));
    const std::string in = testing::TempDir() + "nb_rrc_erl_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const auto &p : pdus)
        fprintf(f, "%s %s\n", p.first.c_str(), rrc_test::hex(p.second).c_str());
    fclose(f);
    int st = -1;
    const std::string erl = norvex_test::run_command(
            std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR
                        "/tests/enb/nb_cell/nb_rrc_erlang.py ") +
                    asn1_root + " " NORVEX_BIN_DIR "/../tests/erlang_nb_rrc < " + in + " 2>&1",
            &st);
    unlink(in.c_str());
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        NORVEX_SKIP(erl.empty() ? std::string("Erlang not found") : erl);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << erl;
    const auto lines = norvex_test::lines_of(erl);
    ASSERT_EQ(lines.size(), pdus.size()) << erl;
    for (const std::string &l : lines)
        EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
    // The fields the answers must carry, as Erlang reads them.
    auto has = [&](size_t i, const char *what) {
        EXPECT_NE(lines[i].find(what), std::string::npos) << what << " in " << lines[i];
    };
    has(1, "'srb-ToAddModList-r13'");
    has(1, "'carrierConfigDedicated-r13'"); // moved to the non-anchor carrier
    has(1, "'mac-MainConfig-r13'");
    has(1, "'npdcch-ConfigDedicated-r13'");
    has(3, "ueCapabilityEnquiry-r13");
    has(4, "'rlf-ReportReq-r16' => true");
    has(5, "'dedicatedInfoNASList-r13' => [<<7,74>>]");
    has(6, "'redirectedCarrierInfo-r13' => #{'carrierFreq-r13' => 3600");
    has(7, "'extendedWaitTime-r13' => 10");
    has(8, "rrcConnectionReestablishmentReject-r8");
    has(9, "'nextHopChainingCount-r13' => 3");
    has(9, "'dl-NAS-MAC' => <<171,205>>");
    has(10, "'dedicatedInfoNAS-r15' => <<7,74>>");
    has(11, "'establishmentCause-r15' => 'mo-ExceptionData'");
}

// Every truncation, every single-bit flip and an all-ones octet at every
// position of @p b.
std::vector<Bytes>
mutations(const Bytes &b)
{
    std::vector<Bytes> out;
    for (size_t k = 0; k < b.size(); k++)
        out.emplace_back(b.begin(), b.begin() + (long)k);
    for (size_t bit = 0; bit < 8 * b.size(); bit++) {
        Bytes m = b;
        m[bit / 8] ^= (uint8_t)(0x80 >> (bit % 8));
        out.push_back(m);
    }
    for (size_t i = 0; i < b.size(); i++) {
        Bytes m = b;
        m[i] = 0xFF;
        out.push_back(m);
    }
    return out;
}

bool
decodes(const ASN1Type *type, const Bytes &b)
{
    void *v = nullptr;
    const bool ok = asn1_uper_decode(&v, type, b.data(), b.size(), nullptr) >= 0;
    if (v)
        asn1_free_value(type, v);
    return ok;
}

// Malformed Msg3 and UL-DCCH PDUs from the air: each one that does not
// decode (or, for a Msg3, is shorter than the 6 octets of the identity) is
// counted once and gets no answer; the others are served or refused. Run
// under ASan this also shows that no mutation reads or writes out of bounds.
TEST_F(NbRrc, MutatedPdusAreCountedAndDropped)
{
    nb->cp_edt_support = 1;
    const std::vector<std::string> ccch_texts = {
            conn_request_nb_text("randomValue: '0123456789'H", "mo-Data", false, true),
            conn_request_nb_text("s-TMSI: { mmec '01'H, m-TMSI '12345678'H }", "mt-Access",
                                 true, false),
            "{ message c1: rrcEarlyDataRequest-r15: { criticalExtensions "
            "rrcEarlyDataRequest-r15: { s-TMSI-r15 { mmec '01'H, m-TMSI '12345678'H }, "
            "establishmentCause-r15 mo-Data, dedicatedInfoNAS-r15 '074A'H } } }",
            "{ message c1: rrcConnectionReestablishmentRequest-r13: { criticalExtensions "
            "rrcConnectionReestablishmentRequest-r13: { ue-Identity-r13 { c-RNTI '1234'H, "
            "physCellId 7, shortMAC-I 'BEEF'H }, reestablishmentCause-r13 otherFailure, "
            "cqi-NPDCCH-r14 noMeasurements, earlyContentionResolution-r14 FALSE, "
            "spare '00000'H } } }"};
    int inputs = 0;
    for (const std::string &t : ccch_texts) {
        const Bytes base = encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, t);
        ASSERT_FALSE(base.empty()) << t;
        for (const Bytes &m : mutations(base)) {
            NbUeCtx *ue = msg3_ue();
            ASSERT_NE(ue, nullptr);
            const int64_t before = counter(CEV_CCCH_ASN1_DECODE_ERROR);
            send_msg3(ue, 0x05, m);
            const bool bad =
                    m.size() < 6 || !decodes(asn1_type_lte_rrc_UL_CCCH_Message_NB, m);
            EXPECT_EQ(counter(CEV_CCCH_ASN1_DECODE_ERROR) - before, bad ? 1 : 0)
                    << rrc_test::hex(m);
            const std::vector<Bytes> answers = ccch(ue);
            if (bad) {
                EXPECT_TRUE(answers.empty()) << rrc_test::hex(m);
                EXPECT_EQ(ue->c.state, UE_STATE_RECV_MSG3);
            }
            EXPECT_LE(answers.size(), 1u);
            enb_nbue_free(ue);
            inputs++;
        }
    }
    const std::vector<std::string> dcch_texts = {
            kSetupCompleteText,
            "{ message c1: ulInformationTransfer-r13: { criticalExtensions "
            "ulInformationTransfer-r13: { dedicatedInfoNAS-r13 '074A'H } } }",
            "{ message c1: rrcConnectionReconfigurationComplete-r13: { "
            "rrc-TransactionIdentifier 1, criticalExtensions "
            "rrcConnectionReconfigurationComplete-r13: { } } }",
            "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier 1, "
            "criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 { "
            "accessStratumRelease-r13 rel13, phyLayerParameters-r13 { }, rf-Parameters-r13 { "
            "supportedBandList-r13 { { band-r13 7 } } } }, ue-RadioPagingInfo-r13 { } } } }"};
    for (const std::string &t : dcch_texts) {
        const Bytes base = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, t);
        ASSERT_FALSE(base.empty()) << t;
        // A connected UE; the MME's earlier PDUs (retrievals, early data,
        // uplink NAS of the mutations) are skipped up to its Initial UE
        // Message.
        NbUeCtx *ue = msg3_ue();
        ASSERT_NE(ue, nullptr);
        send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, ccch_texts[0]));
        ASSERT_EQ(ccch(ue).size(), 1u);
        const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB, kSetupCompleteText);
        nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
        bool init = false;
        for (int i = 0; i < 1000 && !init; i++) {
            s1_test::Pdu p = next();
            init = p.code() == 12;
            if (p.code() < 0)
                break;
        }
        ASSERT_TRUE(init);
        for (const Bytes &m : mutations(base)) {
            const int64_t before = counter(CEV_DCCH_ASN1_DECODE_ERROR);
            nb_recv_ul_dcch(ue, m.data(), (int)m.size());
            EXPECT_EQ(counter(CEV_DCCH_ASN1_DECODE_ERROR) - before,
                      decodes(asn1_type_lte_rrc_UL_DCCH_Message_NB, m) ? 0 : 1)
                    << rrc_test::hex(m);
            inputs++;
        }
        enb_nbue_free(ue);
    }
    EXPECT_GT(inputs, 700);
}

// The data-inactivity timer of a UE that supports it: the configured value,
// none by default (the key's 0), release after a reestablishment.
TEST_F(NbRrc, DataInactivityTimerOfCapableUes)
{
    struct Row {
        int32_t setting; // index in s1 .. s180 order, NB_DATA_INACT_NONE
        int reason;
        const char *want; // in the reconfiguration, null: none sent
    } rows[] = {
            {NB_DATA_INACT_NONE, RRC_RECONF_INITIAL, nullptr},
            {5, RRC_RECONF_INITIAL, "dataInactivityTimerConfig-r14 setup: { dataInactivityTimer-r14 s10 }"},
            {NB_DATA_INACT_NONE, RRC_RECONF_REESTABLISHMENT, "dataInactivityTimerConfig-r14 release: NULL"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.setting);
        nb->data_inactivity_timer = r.setting;
        NbUeCtx *ue = connected_ue();
        ASSERT_NE(ue, nullptr);
        ue->caps_known = 1;
        ue->cap_flags |= NB_CAP_DATA_INACT_MON;
        const size_t before = srb1bis(ue).size();
        enb_send_rrc_reconfiguration(&ue->c, r.reason);
        const std::vector<Bytes> out = srb1bis(ue);
        if (!r.want) {
            EXPECT_EQ(out.size(), before);
        } else {
            ASSERT_EQ(out.size(), before + 1);
            const std::string t = dl_dcch_text(out.back());
            EXPECT_NE(t.find(r.want), std::string::npos) << t;
        }
        // The dedicated resources of a reestablishment carry the same.
        NbUeCtx *re = msg3_ue();
        re->caps_known = 1;
        re->cap_flags |= NB_CAP_DATA_INACT_MON;
        enb_send_rrc_connection_reestablishment_nb(re, 1, nullptr);
        const std::vector<Bytes> cc = ccch(re);
        ASSERT_EQ(cc.size(), 1u);
        const std::string t = dl_ccch_text(cc[0]);
        EXPECT_EQ(t.find("dataInactivityTimerConfig-r14") != std::string::npos,
                  r.setting != NB_DATA_INACT_NONE)
                << t;
        enb_nbue_free(re);
        enb_nbue_free(ue);
    }
}

// A data-hook plug-in that replaces a DL-DCCH message: up to 1600 bytes the
// replacement leaves, a longer one is refused and the original is sent.
TEST_F(NbRrc, HookReplacementLongerThanTheMaximumIsDropped)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    rec.replace_dcch.assign(1601, 0xAA);
    ASSERT_EQ(enb_send_ue_capability_enquiry_nb(ue), 0);
    std::vector<Bytes> out = srb1bis(ue);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(dl_dcch_text(out.back()).find("ueCapabilityEnquiry-r13"), std::string::npos);
    rec.replace_dcch.assign(1600, 0xBB);
    ASSERT_EQ(enb_send_ue_capability_enquiry_nb(ue), 0);
    out = srb1bis(ue);
    EXPECT_EQ(out.back(), Bytes(1600, 0xBB));
    rec.replace_dcch.clear();
}

// Every C-RNTI of the range taken: no UE, "not enough RNTI"; the RA-RNTIs
// below the range are never handed out.
TEST_F(NbRrc, NoRntiLeftCreatesNoUe)
{
    const int first = 257 + 256 * nb->n_nac_nprach;
    std::vector<int> taken;
    for (int r = first; r <= 0xFFF3; r++) {
        rnti_mark_used(&enb->rnti, r);
        taken.push_back(r);
    }
    capture_log();
    const int before = nb->cell_common.ue_ctx_count;
    EXPECT_EQ(nb_ue_alloc(nb, -1, 0), nullptr);
    EXPECT_EQ(logged("not enough RNTI"), 1);
    EXPECT_EQ(nb->cell_common.ue_ctx_count, before);
    for (int r : taken)
        rnti_free(&enb->rnti, r);
    NbUeCtx *ue = nb_ue_alloc(nb, -1, 0);
    ASSERT_NE(ue, nullptr);
    EXPECT_GE(ue->c.rnti, first);
}

} // namespace
