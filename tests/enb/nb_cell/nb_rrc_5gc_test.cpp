// NB-IoT RRC in its 5GC forms, with the test AMF of the NGAP tests over the
// user-space SCTP stack: early contention resolution asks the AMF for the
// UE's information, early data reaches the AMF in an Initial UE Message
// (mo-ExceptionData reported as mo-Data), and a control-plane
// reestablishment with a truncated 5G-S-TMSI is relocated, and a UE with
// user-plane data gets the DRB of its PDU session from an Initial Context
// Setup. The NGAP PDUs are decoded here by the ASN.1 runtime and by tshark's
// NGAP dissector, the NB-IoT RRC messages by tshark's NB-IoT RRC one.
#include "../ngap/ng_test_amf.h"
#include "nb_rrc_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/cevent_ids.h"
#include "common/json.h"
#include "enb/engine/enb_erab_list.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/pdu_session.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace nb_rrc_test;

struct NbRrc5gc : NbRrcT<ng_test::NgTestAmf> {
    void SetUp() override
    {
        NbRrcT<ng_test::NgTestAmf>::SetUp();
        if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
            return;
        // The carrier serves the AMF's PLMN set.
        nb->cell_common.plmn_5gc = &plmn_5gc[0];
        nb->cell_common.plmn_5gc_count = 1;
    }
    void TearDown() override
    {
        if (nb) {
            nb->cell_common.plmn_5gc = nullptr;
            nb->cell_common.plmn_5gc_count = 0;
        }
        NbRrcT<ng_test::NgTestAmf>::TearDown();
    }

    // The next PDU the AMF received with procedure @p code, skipping
    // others; empty when none came.
    Bytes next_of(int code)
    {
        for (int i = 0; i < 20; i++) {
            ng_test::NgPdu p = next();
            if (p.code() < 0)
                break;
            if (p.code() == code)
                return p.bytes;
        }
        return Bytes();
    }
};

// 5G-S-TMSI of the AMF of the tests: set id 0x3C1, pointer 5, 5G-TMSI
// 0x12345678.
const char *const kNg5gSTmsi = "'F04512345678'H";

void
expect_5g_s_tmsi(const ng_test::NgPdu &p)
{
    const auto *t = p.ie<Ngap_FiveG_S_TMSI>(26, asn1_type_ngap_FiveG_S_TMSI);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->aMFSetID.len, 10u);
    EXPECT_EQ(((t->aMFSetID.buf[0] << 8) | t->aMFSetID.buf[1]) >> 6, 0x3C1);
    EXPECT_EQ(t->aMFPointer.buf[0] >> 2, 5);
    ASSERT_EQ(t->fiveG_TMSI.len, 4u);
    EXPECT_EQ(rrc_test::hex(Bytes(t->fiveG_TMSI.buf, t->fiveG_TMSI.buf + 4)), "12345678");
}

TEST_F(NbRrc5gc, EarlyContentionResolutionAsksTheAmf)
{
    NbUeCtx *ue = msg3_ue();
    ASSERT_NE(ue, nullptr);
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          std::string("{ message c1: rrcConnectionRequest-r13: { "
                                      "criticalExtensions later: rrcConnectionRequest-r16: { "
                                      "ue-Identity-r16 ng-5G-S-TMSI-r16: ") +
                                  kNg5gSTmsi +
                                  ", establishmentCause-r16 mo-Signalling, cqi-NPDCCH-r16 "
                                  "noMeasurements, spare '00000000000'B } } }"));
    EXPECT_EQ(ue->c.cn_5gc, 1);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_UE_INFO);
    EXPECT_EQ(ue->c.state, UE_STATE_SEND_UECRI);
    EXPECT_TRUE(ccch(ue).empty());
    const Bytes rb = next_of(55);
    ASSERT_FALSE(rb.empty()) << "Retrieve UE Information";
    ng_test::NgPdu r(rb);
    expect_5g_s_tmsi(r);
    if (have_tshark()) {
        const std::string tree = tshark_tree({r.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("RetrieveUEInformation"), std::string::npos) << tree;
    }
    // No answer: RRCConnectionSetup-NB after 150 ms.
    advance(149);
    EXPECT_TRUE(ccch(ue).empty());
    advance(2);
    const std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(dl_ccch_text(out[0]).find("rrcConnectionSetup-r13"), std::string::npos);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
}

TEST_F(NbRrc5gc, EarlyDataReachesTheAmfAsMoData)
{
    nb->cp_edt_support = 1;
    NbUeCtx *ue = msg3_ue();
    ASSERT_NE(ue, nullptr);
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          std::string("{ message c1: rrcEarlyDataRequest-r15: { "
                                      "criticalExtensions later: rrcEarlyDataRequest-r16: { "
                                      "ng-5G-S-TMSI-r16 ") +
                                  kNg5gSTmsi +
                                  ", establishmentCause-r16 mo-ExceptionData, "
                                  "dedicatedInfoNAS-r16 '7E004C'H } } }"));
    EXPECT_EQ(ue->c.cn_5gc, 1);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_EDT);
    const Bytes ib = next_of(15);
    ASSERT_FALSE(ib.empty()) << "Initial UE Message";
    ng_test::NgPdu init(ib);
    const auto *cause = init.ie<uint32_t>(90, asn1_type_ngap_RRCEstablishmentCause);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(*cause, 4u) << "mo-Data, whatever the UE said";
    const auto *nas = init.ie<ASN1OctetString>(38, asn1_type_ngap_NAS_PDU);
    ASSERT_NE(nas, nullptr);
    EXPECT_EQ(rrc_test::hex(Bytes(nas->buf, nas->buf + nas->len)), "7E004C");
    expect_5g_s_tmsi(init);
    if (have_tshark()) {
        const std::string tree = tshark_tree({init.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("mo-Data"), std::string::npos) << tree;
    }
    // Unanswered: RRCEarlyDataComplete-NB without NAS after 150 ms.
    advance(151);
    const std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(dl_ccch_text(out[0]).find("rrcEarlyDataComplete-r15"), std::string::npos);
}

TEST_F(NbRrc5gc, ControlPlaneReestablishmentIsRelocated)
{
    // The truncated 5G-S-TMSI: set id 0x3C1 and pointer 5 in full (no
    // upper bits from the configuration), then the 24 low bits of the TMSI.
    plmn_ids[0].truncated_5g_s_tmsi = 1;
    plmn_ids[0].amf_set_id_upper_bits_len = 0;
    plmn_ids[0].amf_pointer_upper_bits_len = 0;
    NbUeCtx *ue = msg3_ue();
    ASSERT_NE(ue, nullptr);
    send_msg3(ue, 0,
              encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                          "{ message c1: rrcConnectionReestablishmentRequest-r13: { "
                          "criticalExtensions later: later: "
                          "rrcConnectionReestablishmentRequest-r16: { ue-Identity-r16 { "
                          "truncated5G-S-TMSI-r16 'F045345678'H, ul-NAS-MAC-r16 'BEEF'H, "
                          "ul-NAS-Count-r16 '10101'B }, reestablishmentCause-r16 otherFailure, "
                          "cqi-NPDCCH-r16 noMeasurements, spare '0'B } } }"));
    EXPECT_EQ(ue->c.cn_5gc, 1);
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_CP_REEST);
    EXPECT_EQ(ue->c.state, UE_STATE_SEND_UECRI);
    const Bytes rb = next_of(57);
    ASSERT_FALSE(rb.empty()) << "RAN CP Relocation Indication";
    ng_test::NgPdu r(rb);
    const auto *t = r.ie<Ngap_FiveG_S_TMSI>(26, asn1_type_ngap_FiveG_S_TMSI);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(((t->aMFSetID.buf[0] << 8) | t->aMFSetID.buf[1]) >> 6, 0x3C1);
    EXPECT_EQ(t->aMFPointer.buf[0] >> 2, 5);
    EXPECT_EQ(rrc_test::hex(Bytes(t->fiveG_TMSI.buf, t->fiveG_TMSI.buf + 4)), "00345678");
    const auto *sec =
            r.ie<Ngap_UL_CP_SecurityInformation>(211, asn1_type_ngap_UL_CP_SecurityInformation);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(rrc_test::hex(Bytes(sec->ul_NAS_MAC.buf, sec->ul_NAS_MAC.buf + 2)), "BEEF");
    EXPECT_EQ(sec->ul_NAS_Count.buf[0] >> 3, 0x15);
    EXPECT_NE(r.ie<Ngap_EUTRA_CGI>(25, asn1_type_ngap_EUTRA_CGI), nullptr);
    EXPECT_NE(r.ie<Ngap_TAI>(213, asn1_type_ngap_TAI), nullptr);
    if (have_tshark()) {
        const std::string tree = tshark_tree({r.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("RANCPRelocationIndication"), std::string::npos) << tree;
    }
    // Unanswered: reestablishment reject after 150 ms.
    advance(151);
    const std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(dl_ccch_text(out[0]).find("rrcConnectionReestablishmentReject"), std::string::npos);
}

// The Initial Context Setup Request of the test AMF for the NB-IoT UE:
// PDU session @p session (S-NSSAI SST 1, one non-GBR QoS flow, QFI 1, 5QI
// 9) with @p nas as the UE-level NAS PDU.
ng_test::AmfPdu
nb_initial_context_setup(int64_t amf_id, int64_t ran_id, int session, const Bytes &nas)
{
    using ng_test::AmfPdu;
    using ng_test::grow;
    AmfPdu p(AP_INITIATING_MESSAGE, 14, asn1_type_ngap_InitialContextSetupRequest, 0);
    p.ids(amf_id, ran_id);
    ngap_set_guami(p.add<Ngap_GUAMI>(28, asn1_type_ngap_GUAMI, 0), &ng_test::kGuami);
    const CnSnssai sn = {1, 0, 0};
    ngap_set_s_nssai(&grow(p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 0))->s_NSSAI,
                     &sn);
    auto *ambr =
            p.add<Ngap_UEAggregateMaximumBitRate>(110, asn1_type_ngap_UEAggregateMaximumBitRate, 1);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateDL, 1000000);
    asn1_bigint_set_u64(&ambr->uEAggregateMaximumBitRateUL, 1000000);

    auto *t = static_cast<Ngap_PDUSessionResourceSetupRequestTransfer *>(
            asn1_new_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer));
    auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
    auto *sambr = static_cast<Ngap_PDUSessionAggregateMaximumBitRate *>(
            ngap_add_ie(ies, 130, asn1_type_ngap_PDUSessionAggregateMaximumBitRate, 0));
    asn1_bigint_set_u64(&sambr->pDUSessionAggregateMaximumBitRateDL, 1000000);
    asn1_bigint_set_u64(&sambr->pDUSessionAggregateMaximumBitRateUL, 1000000);
    auto *ul = static_cast<Ngap_UPTransportLayerInformation *>(
            ngap_add_ie(ies, 139, asn1_type_ngap_UPTransportLayerInformation, 0));
    ul->choice = 0;
    const uint8_t upf[4] = {127, 0, 0, 1};
    asn1_set_bit_string_bytes(&ul->u.gTPTunnel.transportLayerAddress, upf, 32);
    asn1_set_octet_string_int(&ul->u.gTPTunnel.gTP_TEID, 4, 0x0B0C0D0E);
    *static_cast<uint32_t *>(ngap_add_ie(ies, 134, asn1_type_ngap_PDUSessionType, 0)) = 0;
    auto *fl = static_cast<Ngap_QosFlowSetupRequestList *>(
            ngap_add_ie(ies, 136, asn1_type_ngap_QosFlowSetupRequestList, 0));
    auto *f = grow(fl);
    f->qosFlowIdentifier = 1;
    f->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
    f->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 9;
    f->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
    uint8_t *buf = nullptr;
    const int64_t n =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceSetupRequestTransfer, t);

    auto *l = p.add<Ngap_PDUSessionResourceSetupListCxtReq>(
            71, asn1_type_ngap_PDUSessionResourceSetupListCxtReq, 0);
    auto *it = grow(l);
    it->pDUSessionID = (uint32_t)session;
    ngap_set_s_nssai(&it->s_NSSAI, &sn);
    asn1_set_octet_string_bytes(&it->pDUSessionResourceSetupRequestTransfer, buf,
                                (size_t)(n > 0 ? n : 0));
    asn1_free(buf);
    auto *sec = p.add<Ngap_UESecurityCapabilities>(119, asn1_type_ngap_UESecurityCapabilities, 0);
    const uint8_t ea[2] = {0xE0, 0x00}, ia[2] = {0xC0, 0x00};
    asn1_set_bit_string_bytes(&sec->nRencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->nRintegrityProtectionAlgorithms, ia, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAencryptionAlgorithms, ea, 16);
    asn1_set_bit_string_bytes(&sec->eUTRAintegrityProtectionAlgorithms, ia, 16);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = (uint8_t)(0x11 * (i + 1));
    asn1_set_bit_string_bytes(p.add<ASN1BitString>(94, asn1_type_ngap_SecurityKey, 0), key, 256);
    p.nas(nas);
    return p;
}

// A UE that reports ng-U-DataTransfer gets its PDU session's DRB: set-up
// completion → Initial UE Message at the AMF → Initial Context Setup with
// PDU session 5 → RRCConnectionReconfiguration-NB with the NAS PDU and a
// DRB for PDU session 5 → its completion → Initial Context Setup Response
// listing the session; the QoS-flow list shows the flow on its DRB. Without
// ng-U-DataTransfer the session fails with cause 51 and no DRB is sent.
TEST_F(NbRrc5gc, PduSessionGetsItsDrb)
{
    enb->skip_smc_proc = 1; // the DL-DCCH stays on SRB1bis, readable here
    struct Case {
        bool user_plane;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.user_plane ? "ng-U-DataTransfer" : "control plane only");
        NbUeCtx *ue = msg3_ue();
        ASSERT_NE(ue, nullptr);
        send_msg3(ue, 0,
                  encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                              "{ message c1: rrcConnectionRequest-r13: { criticalExtensions "
                              "later: rrcConnectionRequest-r16: { ue-Identity-r16 randomValue: "
                              "'0123456789AB'H, establishmentCause-r16 mo-Data, cqi-NPDCCH-r16 "
                              "noMeasurements, spare '00000000000'B } } }"));
        ASSERT_EQ(ue->c.cn_5gc, 1);
        const std::vector<Bytes> setup = ccch(ue);
        ASSERT_EQ(setup.size(), 1u);
        ASSERT_NE(dl_ccch_text(setup[0]).find("rrcConnectionSetup-r13"), std::string::npos);
        const std::string ext = c.user_plane
                                        ? ", nonCriticalExtension { nonCriticalExtension { "
                                          "nonCriticalExtension { ng-U-DataTransfer-r16 true } } }"
                                        : "";
        const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                     "{ message c1: rrcConnectionSetupComplete-r13: { "
                                     "rrc-TransactionIdentifier 0, criticalExtensions "
                                     "rrcConnectionSetupComplete-r13: { selectedPLMN-Identity-r13 "
                                     "1, dedicatedInfoNAS-r13 '7E004179000D0100F110'H" +
                                             ext + " } } }");
        nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
        EXPECT_EQ(ue->drb_allowance, c.user_plane ? 1 : 0);
        const Bytes ib = next_of(15);
        ASSERT_FALSE(ib.empty()) << "Initial UE Message";
        const int64_t ran_id = ng_test::NgPdu(ib).ran_ue_id();
        ASSERT_GE(ran_id, 0);

        const int64_t amf_id = c.user_plane ? 0x0100000123ll : 0x0100000124ll;
        const Bytes reg_accept = {0x7E, 0x00, 0x43}; // a plain 5GMM message without IEs
        const size_t before = srb1bis(ue).size();
        ASSERT_TRUE(amf_send(nb_initial_context_setup(amf_id, ran_id, 5, reg_accept), false));
        // The capabilities first (without multipleDRB: one DRB at most).
        std::vector<Bytes> out = srb1bis(ue);
        ASSERT_EQ(out.size(), before + 1);
        const std::string enq = dl_dcch_text(out.back());
        ASSERT_NE(enq.find("ueCapabilityEnquiry-r13"), std::string::npos) << enq;
        const size_t et = enq.find("rrc-TransactionIdentifier ");
        const Bytes cap = encode_text(
                asn1_type_lte_rrc_UL_DCCH_Message_NB,
                "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier " +
                        std::string(1, enq[et + 26]) +
                        ", criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 { "
                        "accessStratumRelease-r13 rel14, phyLayerParameters-r13 { }, "
                        "rf-Parameters-r13 { supportedBandList-r13 { { band-r13 7 } } } }, "
                        "ue-RadioPagingInfo-r13 { ue-Category-NB-r13 nb1 } } } }");
        nb_recv_ul_dcch(ue, cap.data(), (int)cap.size());
        out = srb1bis(ue);
        ASSERT_EQ(out.size(), before + 2);
        const std::string rc = dl_dcch_text(out.back());
        ASSERT_NE(rc.find("rrcConnectionReconfiguration-r13"), std::string::npos) << rc;
        EXPECT_NE(rc.find("dedicatedInfoNASList-r13 { '7E0043'H }"), std::string::npos) << rc;
        if (have_tshark()) {
            const std::string tree = tshark_tree({out.back()}, "lte_rrc.dl_dcch.nb");
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
            EXPECT_EQ(tree.find("Expert Info"), std::string::npos) << tree;
            if (c.user_plane) {
                EXPECT_NE(tree.find("pdu-Session-r16: 5"), std::string::npos) << tree;
                EXPECT_NE(tree.find("drb-Identity-r13: 1"), std::string::npos) << tree;
            }
        }
        PduSession *s5 = enb_pdu_session_find(&ue->c, 5);
        if (c.user_plane) {
            EXPECT_NE(rc.find("pdu-Session-r16 5"), std::string::npos) << rc;
            ASSERT_NE(s5, nullptr);
            ASSERT_NE(s5->flows[1], nullptr);
            ASSERT_NE(s5->flows[1]->drb, nullptr) << "the flow is on its DRB";
        } else {
            EXPECT_EQ(rc.find("drb-ToAddModList-r13"), std::string::npos) << rc;
        }
        const size_t tid = rc.find("rrc-TransactionIdentifier ");
        ASSERT_NE(tid, std::string::npos);
        const Bytes done = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                       "{ message c1: rrcConnectionReconfigurationComplete-r13: { "
                                       "rrc-TransactionIdentifier " +
                                               std::string(1, rc[tid + 26]) +
                                               ", criticalExtensions "
                                               "rrcConnectionReconfigurationComplete-r13: { } } }");
        nb_recv_ul_dcch(ue, done.data(), (int)done.size());
        const Bytes rb = next_of(14);
        ASSERT_FALSE(rb.empty()) << "Initial Context Setup Response";
        ng_test::NgPdu resp(rb);
        EXPECT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
        if (!c.user_plane) {
            // The session the UE cannot carry is reported as failed.
            const auto *fl = resp.ie<Ngap_PDUSessionResourceFailedToSetupListCxtRes>(
                    55, asn1_type_ngap_PDUSessionResourceFailedToSetupListCxtRes);
            ASSERT_NE(fl, nullptr) << "failed-to-setup list";
            ASSERT_EQ(fl->count, 1u);
            EXPECT_EQ(fl->elems[0].pDUSessionID, 5u);
            EXPECT_EQ(resp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
                              72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes),
                      nullptr);
            continue;
        }
        const auto *sl = resp.ie<Ngap_PDUSessionResourceSetupListCxtRes>(
                72, asn1_type_ngap_PDUSessionResourceSetupListCxtRes);
        ASSERT_NE(sl, nullptr);
        ASSERT_EQ(sl->count, 1u);
        EXPECT_EQ(sl->elems[0].pDUSessionID, 5u);
        if (have_tshark()) {
            const std::string tree = tshark_tree({resp.bytes}, "ngap");
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
            EXPECT_NE(tree.find("InitialContextSetupResponse"), std::string::npos) << tree;
            EXPECT_NE(tree.find("pDUSessionID: 5"), std::string::npos) << tree;
        }
        // The QoS-flow list of the UE: session 5, QFI 1, 5QI 9.
        QosFlowRecordList ql = {};
        ue_collect_qos_flows(&ue->c, &ql);
        ASSERT_EQ(ql.count, 1);
        EXPECT_EQ(ql.rec[0].pdu_session_id, 5);
        EXPECT_EQ(ql.rec[0].qfi, 1);
        EXPECT_EQ(ql.rec[0].five_qi, 9);
        json_free(json_qos_flow_list(&ql));
    }
}

} // namespace
