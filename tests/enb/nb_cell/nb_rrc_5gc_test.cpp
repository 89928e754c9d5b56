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
#include "enb/s1ap/tunnel_cb.h"
#include "l2/pdcp.h"
#include "l2/rb.h"
#include "network/gtpu.h"
#include "network/x2ap.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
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

    // The transaction identifier of a DL-DCCH message's text.
    static std::string tid_of(const std::string &t)
    {
        const size_t k = t.find("rrc-TransactionIdentifier ");
        return k == std::string::npos ? std::string("0") : t.substr(k + 26, 1);
    }

    void reconf_complete(NbUeCtx *ue, const std::string &reconf)
    {
        const Bytes done = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                       "{ message c1: rrcConnectionReconfigurationComplete-r13: { "
                                       "rrc-TransactionIdentifier " +
                                               tid_of(reconf) +
                                               ", criticalExtensions "
                                               "rrcConnectionReconfigurationComplete-r13: { } } }");
        nb_recv_ul_dcch(ue, done.data(), (int)done.size());
    }

    /// The DL-DCCH messages the UE got on SRB1bis beyond the first @p taken.
    std::vector<std::string> new_dcch(NbUeCtx *ue, size_t *taken)
    {
        std::vector<std::string> out;
        const std::vector<Bytes> all = srb1bis(ue);
        for (size_t i = *taken; i < all.size(); i++)
            out.push_back(dl_dcch_text(all[i]));
        *taken = all.size();
        return out;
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
    const auto *edt_session = init.ie<uint32_t>(227, asn1_type_ngap_EDT_Session);
    ASSERT_NE(edt_session, nullptr) << "EDT Session";
    EXPECT_EQ(*edt_session, 0u); // true
    if (have_tshark()) {
        const std::string tree = tshark_tree({init.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("mo-Data"), std::string::npos) << tree;
        EXPECT_NE(tree.find("id-EDT-Session"), std::string::npos) << tree;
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
        EXPECT_EQ(ng_test::NgPdu(ib).ie<uint32_t>(227, asn1_type_ngap_EDT_Session), nullptr)
                << "no EDT Session without early data";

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
        {
            // The capability reaches the AMF as an NB-IoT container.
            const Bytes ci = next_of(44);
            ASSERT_FALSE(ci.empty()) << "UE Radio Capability Info Indication";
            ng_test::NgPdu ind(ci);
            const auto *rc = ind.ie<ASN1OctetString>(117, asn1_type_ngap_UERadioCapability);
            ASSERT_NE(rc, nullptr);
            NbUeCtx *peer = nb_ue_alloc(nb, -1, 0);
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(nb_ue_set_radio_capability(peer, rc->buf, (int)rc->len), 0);
            EXPECT_TRUE(peer->caps_known);
            enb_nbue_free(peer);
        }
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

// The modify request transfer of the tests: QoS flows @p add (5QI 9) added
// or modified, @p release released.
Bytes
modify_transfer(const std::vector<int> &add, const std::vector<int> &release)
{
    using ng_test::grow;
    auto *t = static_cast<Ngap_PDUSessionResourceModifyRequestTransfer *>(
            asn1_new_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer));
    auto *ies = reinterpret_cast<ApIeList *>(&t->protocolIEs);
    if (!add.empty()) {
        auto *l = static_cast<Ngap_QosFlowAddOrModifyRequestList *>(
                ngap_add_ie(ies, 135, asn1_type_ngap_QosFlowAddOrModifyRequestList, 0));
        for (int q : add) {
            auto *it = grow(l);
            it->qosFlowIdentifier = (uint32_t)q;
            it->qosFlowLevelQosParameters_present = 1;
            it->qosFlowLevelQosParameters.qosCharacteristics.choice = 0;
            it->qosFlowLevelQosParameters.qosCharacteristics.u.nonDynamic5QI.fiveQI = 9;
            it->qosFlowLevelQosParameters.allocationAndRetentionPriority.priorityLevelARP = 9;
        }
    }
    if (!release.empty()) {
        auto *l = static_cast<Ngap_QosFlowListWithCause *>(
                ngap_add_ie(ies, 137, asn1_type_ngap_QosFlowListWithCause, 0));
        for (int q : release) {
            auto *it = grow(l);
            it->qosFlowIdentifier = (uint32_t)q;
            it->cause.choice = 2; // nas / normal-release
        }
    }
    uint8_t *buf = nullptr;
    const int64_t n =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, t);
    Bytes b(buf, buf + (n > 0 ? n : 0));
    asn1_free(buf);
    asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyRequestTransfer, t);
    return b;
}

ng_test::AmfPdu
modify_request(int64_t amf_id, int64_t ran_id, int session, const Bytes &transfer, const Bytes &nas)
{
    using ng_test::grow;
    ng_test::AmfPdu p(AP_INITIATING_MESSAGE, 26, asn1_type_ngap_PDUSessionResourceModifyRequest, 0);
    p.ids(amf_id, ran_id);
    auto *l = p.add<Ngap_PDUSessionResourceModifyListModReq>(
            64, asn1_type_ngap_PDUSessionResourceModifyListModReq, 0);
    auto *it = grow(l);
    it->pDUSessionID = (uint32_t)session;
    asn1_set_octet_string_bytes(&it->pDUSessionResourceModifyRequestTransfer, transfer.data(),
                                transfer.size());
    if (!nas.empty()) {
        it->nAS_PDU_present = 1;
        asn1_set_octet_string_bytes(&it->nAS_PDU, nas.data(), nas.size());
    }
    return p;
}

ng_test::AmfPdu
release_command(int64_t amf_id, int64_t ran_id, int session, const Bytes &nas)
{
    using ng_test::grow;
    ng_test::AmfPdu p(AP_INITIATING_MESSAGE, 28, asn1_type_ngap_PDUSessionResourceReleaseCommand,
                      0);
    p.ids(amf_id, ran_id);
    auto *l = p.add<Ngap_PDUSessionResourceToReleaseListRelCmd>(
            79, asn1_type_ngap_PDUSessionResourceToReleaseListRelCmd, 0);
    auto *it = grow(l);
    it->pDUSessionID = (uint32_t)session;
    Ngap_PDUSessionResourceReleaseCommandTransfer t = {};
    t.cause.choice = 2; // nas / normal-release
    uint8_t *buf = nullptr;
    const int64_t n =
            asn1_aper_encode(&buf, asn1_type_ngap_PDUSessionResourceReleaseCommandTransfer, &t);
    it->pDUSessionResourceReleaseCommandTransfer.buf = buf;
    it->pDUSessionResourceReleaseCommandTransfer.len = (uint64_t)(n > 0 ? n : 0);
    if (!nas.empty())
        p.nas(nas);
    return p;
}

// The QFIs a modify response reports as added or modified for @p session.
std::vector<int>
modify_ok(const ng_test::NgPdu &p, int session)
{
    std::vector<int> out;
    const auto *l = p.ie<Ngap_PDUSessionResourceModifyListModRes>(
            65, asn1_type_ngap_PDUSessionResourceModifyListModRes);
    for (uint64_t i = 0; l && i < l->count; i++) {
        if ((int)l->elems[i].pDUSessionID != session)
            continue;
        void *v = nullptr;
        const auto &o = l->elems[i].pDUSessionResourceModifyResponseTransfer;
        if (asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceModifyResponseTransfer, o.buf,
                             o.len, nullptr) <= 0 ||
            !v)
            continue;
        auto *t = static_cast<Ngap_PDUSessionResourceModifyResponseTransfer *>(v);
        for (uint64_t k = 0; k < t->qosFlowAddOrModifyResponseList.count; k++)
            out.push_back((int)t->qosFlowAddOrModifyResponseList.elems[k].qosFlowIdentifier);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyResponseTransfer, t);
    }
    return out;
}

// A connected user-plane UE with PDU session 5 (QFI 1) on DRB 1: set-up
// completion with ng-U-DataTransfer, Initial Context Setup, capabilities,
// reconfiguration and its completion, Initial Context Setup Response.
NbUeCtx *
NbRrc5gcUeWithSession(NbRrc5gc &t, int64_t amf_id, int64_t *ran_id, size_t *taken)
{
    NbUeCtx *ue = t.msg3_ue();
    if (!ue)
        return nullptr;
    t.send_msg3(ue, 0,
                encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB,
                            "{ message c1: rrcConnectionRequest-r13: { criticalExtensions "
                            "later: rrcConnectionRequest-r16: { ue-Identity-r16 randomValue: "
                            "'0123456789AB'H, establishmentCause-r16 mo-Data, cqi-NPDCCH-r16 "
                            "noMeasurements, spare '00000000000'B } } }"));
    t.ccch(ue);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED); // Msg4 acknowledged
    const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                 "{ message c1: rrcConnectionSetupComplete-r13: { "
                                 "rrc-TransactionIdentifier 0, criticalExtensions "
                                 "rrcConnectionSetupComplete-r13: { selectedPLMN-Identity-r13 "
                                 "1, dedicatedInfoNAS-r13 '7E004179000D0100F110'H, "
                                 "nonCriticalExtension { nonCriticalExtension { "
                                 "nonCriticalExtension { ng-U-DataTransfer-r16 true } } } } } }");
    nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
    const Bytes ib = t.next_of(15);
    if (ib.empty())
        return nullptr;
    *ran_id = ng_test::NgPdu(ib).ran_ue_id();
    if (!t.amf_send(nb_initial_context_setup(amf_id, *ran_id, 5, {0x7E, 0x00, 0x43}), false))
        return nullptr;
    std::vector<std::string> out = t.new_dcch(ue, taken);
    if (out.size() != 1 || out[0].find("ueCapabilityEnquiry-r13") == std::string::npos)
        return nullptr;
    const Bytes cap = encode_text(
            asn1_type_lte_rrc_UL_DCCH_Message_NB,
            "{ message c1: ueCapabilityInformation-r13: { rrc-TransactionIdentifier " +
                    NbRrc5gc::tid_of(out[0]) +
                    ", criticalExtensions ueCapabilityInformation-r13: { ue-Capability-r13 { "
                    "accessStratumRelease-r13 rel14, phyLayerParameters-r13 { }, "
                    "rf-Parameters-r13 { supportedBandList-r13 { { band-r13 7 } } } }, "
                    "ue-RadioPagingInfo-r13 { ue-Category-NB-r13 nb1 } } } }");
    nb_recv_ul_dcch(ue, cap.data(), (int)cap.size());
    out = t.new_dcch(ue, taken);
    if (out.size() != 1 || out[0].find("pdu-Session-r16 5") == std::string::npos)
        return nullptr;
    t.reconf_complete(ue, out[0]);
    if (t.next_of(14).empty())
        return nullptr;
    return ue;
}

// PDU Session Resource Release Command for the session of an NB-IoT UE: the
// reconfiguration releases its DRB and carries the NAS PDU; its completion
// answers the AMF, and the session, its DRB and its count in the carrier go.
TEST_F(NbRrc5gc, PduSessionReleaseTakesItsDrb)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000200ll;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
    const int drbs = nb->cell_common.drb_count;

    ASSERT_TRUE(amf_send(release_command(amf, ran, 5, {0x7E, 0x00, 0x43}), false));
    std::vector<std::string> out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("drb-ToReleaseList-r13 { 1 }"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("'7E0043'H"), std::string::npos) << out[0];
    if (have_tshark()) {
        const std::vector<Bytes> all = srb1bis(ue);
        const std::string tree = tshark_tree({all.back()}, "lte_rrc.dl_dcch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_EQ(tree.find("Expert Info"), std::string::npos) << tree;
        EXPECT_NE(tree.find("drb-ToReleaseList-r13: 1 item"), std::string::npos) << tree;
    }
    // Erlang's asn1 reads the same release (heavy: the module's compilation).
    if (const char *heavy = getenv("NORVEX_TEST_HEAVY"); heavy && !strcmp(heavy, "1")) {
        const std::string rel = "asn1/RRC-36331/NBIOT-RRC-Definitions.asn";
        const std::string module = norvex_test::data_path(rel);
        if (module.empty())
            NORVEX_SKIP(norvex_test::data_missing(rel));
        const std::string asn1_root = module.substr(0, module.size() - (rel.size() - 5));
        const std::string in =
                testing::TempDir() + "nb_rel_erl_" + std::to_string(getpid()) + ".txt";
        FILE *f = fopen(in.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "DL-DCCH-Message-NB %s\n", rrc_test::hex(srb1bis(ue).back()).c_str());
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
        EXPECT_EQ(erl.rfind("ok ", 0), 0u) << erl;
        EXPECT_NE(erl.find("'drb-ToReleaseList-r13' => [1]"), std::string::npos) << erl;
    }
    // The AMF hears nothing before the UE completes.
    EXPECT_EQ(pending(), 0u);
    reconf_complete(ue, out[0]);
    const Bytes rb = next_of(28);
    ASSERT_FALSE(rb.empty()) << "PDU Session Resource Release Response";
    ng_test::NgPdu resp(rb);
    EXPECT_EQ(resp.kind(), AP_SUCCESSFUL_OUTCOME);
    const auto *rl = resp.ie<Ngap_PDUSessionResourceReleasedListRelRes>(
            70, asn1_type_ngap_PDUSessionResourceReleasedListRelRes);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(rl->elems[0].pDUSessionID, 5u);
    if (have_tshark()) {
        const std::string tree = tshark_tree({resp.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("PDUSessionResourceReleaseResponse"), std::string::npos) << tree;
    }
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 5), nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
    EXPECT_EQ(nb->cell_common.drb_count, drbs - 1);
}

// PDU Session Resource Modify for an NB-IoT UE: a new QoS flow rides the
// session's one DRB (no DRB of its own, the NAS PDU reaches the UE, the AMF
// hears the flow added) and its downlink packets reach that DRB; releasing
// the flow that holds the DRB hands it to the other one without telling the
// UE; releasing the last flow releases the DRB with the session.
TEST_F(NbRrc5gc, PduSessionModifyKeepsTheSessionOnOneDrb)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000201ll;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    PduSession *s = enb_pdu_session_find(&ue->c, 5);
    ASSERT_NE(s, nullptr);
    Rb *drb = s->flows[1] ? s->flows[1]->drb : nullptr;
    ASSERT_NE(drb, nullptr);

    // 1. QFI 2 added, with a NAS PDU.
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({2}, {}), {0x7E, 0x00, 0x54}),
                         false));
    std::vector<std::string> out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("'7E0054'H"), std::string::npos) << out[0];
    EXPECT_EQ(out[0].find("drb-ToAddModList-r13"), std::string::npos) << out[0];
    EXPECT_EQ(out[0].find("drb-ToReleaseList-r13"), std::string::npos) << out[0];
    reconf_complete(ue, out[0]);
    Bytes mb = next_of(26);
    ASSERT_FALSE(mb.empty()) << "Modify Response";
    {
        ng_test::NgPdu r(mb);
        EXPECT_EQ(modify_ok(r, 5), std::vector<int>{2});
        if (have_tshark()) {
            const std::string tree = tshark_tree({r.bytes}, "ngap");
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        }
    }
    ASSERT_NE(s->flows[2], nullptr);
    EXPECT_EQ(s->flows[2]->drb, nullptr) << "no DRB of its own";
    EXPECT_EQ(s->flows[1]->drb, drb);
    // A downlink packet of QFI 2 goes on the session's DRB.
    {
        int32_t n0 = 0, n1 = 0;
        const int64_t before = pdcp_get_queued_bytes(drb->pdcp.entity->entity, &n0);
        GtpuRxPacket *pk = gtp_u_rx_packet_new(16, 40, 4);
        ASSERT_NE(pk, nullptr);
        memset(pk->pb.data, 0x45, 40);
        pk->pb.len = 40;
        pk->cont.type = GTP_U_CONT_DL;
        pk->cont.qfi = 2;
        lte_enb_send_nr(s, &pk->pb, -1, 0, 0);
        EXPECT_GE(pdcp_get_queued_bytes(drb->pdcp.entity->entity, &n1), before + 40)
                << "QFI 2 on the session's DRB";
        EXPECT_EQ(n1, n0 + 1);
    }

    // 2. QFI 1 (the DRB's holder) released: nothing to tell the UE.
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({}, {1}), {}), false));
    EXPECT_TRUE(new_dcch(ue, &taken).empty());
    mb = next_of(26);
    ASSERT_FALSE(mb.empty()) << "Modify Response at once";
    EXPECT_EQ(s->flows[1], nullptr);
    ASSERT_NE(s->flows[2], nullptr);
    EXPECT_EQ(s->flows[2]->drb, drb) << "the DRB stays with the session";
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), drb);

    // 3. The last flow released: the DRB goes with the session.
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({}, {2}), {}), false));
    out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("drb-ToReleaseList-r13 { 1 }"), std::string::npos) << out[0];
    reconf_complete(ue, out[0]);
    ASSERT_FALSE(next_of(26).empty());
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 5), nullptr);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
}

// A Rel-13 reestablishment of a 5GC NB-IoT UE whose PDU session
// modification is under way, with another one queued behind it and an Xn
// association: at the completion the AMF gets the running modification's
// answer (the session failed, failure-in-radio-interface-procedure), and the
// queued request, the association, the session and its DRB belong to the new
// context, which keeps the UE identifier; the old context goes.
TEST_F(NbRrc5gc, ReestablishmentTakesTheRunningAndQueuedProcedures)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000202ll;
    NbUeCtx *old = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(old, nullptr);
    XNode x = {};
    x.type = X_TYPE_XnAP;
    x.ue_map = lte_hash_map_new(2);
    x.next_ue_id = 9;
    x.out_streams = 2;
    x.next_stream = 1;
    ASSERT_EQ(x_node_alloc_ue_id(&old->l.x2, &x), 0);
    const uint32_t xid = old->l.x2.local_id;

    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({2}, {}), {0x7E, 0x00, 0x54}),
                         false));
    ASSERT_EQ(new_dcch(old, &taken).size(), 1u) << "the modification's reconfiguration";
    ASSERT_EQ(old->l.cn_bearer_proc_type, CN_BEARER_PROC_PDU_SESSION_MODIFY);
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({3}, {}), {}), false));
    ASSERT_TRUE(old->l.cn_proc_queue.next && !list_empty(&old->l.cn_proc_queue)) << "queued";
    EXPECT_EQ(pending(), 0u) << "no answer yet";

    NbUeCtx *n = msg3_ue();
    ASSERT_NE(n, nullptr);
    n->c.cn_5gc = 1;
    n->l.old_cell = &nb->cell_common;
    n->l.old_crnti = old->c.rnti;
    enb_send_rrc_connection_reestablishment_nb(n, 0, nullptr);
    ASSERT_EQ(ccch(n).size(), 1u);
    const int old_id = old->c.enb_ue_id;
    // The receiving cell's set of the PLMN gives the tracking area.
    plmn_5gc[0].tac = 0x77;
    const Bytes cmp = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                  "{ message c1: rrcConnectionReestablishmentComplete-r13: { "
                                  "rrc-TransactionIdentifier 0, criticalExtensions "
                                  "rrcConnectionReestablishmentComplete-r13: { } } }");
    nb_recv_ul_dcch(n, cmp.data(), (int)cmp.size());

    const Bytes mb = next_of(26);
    ASSERT_FALSE(mb.empty()) << "the running modification is answered";
    {
        ng_test::NgPdu r(mb);
        EXPECT_EQ(r.ran_ue_id(), old_id);
        const auto *fl = r.ie<Ngap_PDUSessionResourceFailedToModifyListModRes>(
                54, asn1_type_ngap_PDUSessionResourceFailedToModifyListModRes);
        ASSERT_NE(fl, nullptr);
        ASSERT_EQ(fl->count, 1u);
        EXPECT_EQ(fl->elems[0].pDUSessionID, 5u);
        void *v = nullptr;
        const auto &o = fl->elems[0].pDUSessionResourceModifyUnsuccessfulTransfer;
        ASSERT_GT(asn1_aper_decode(&v, asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer,
                                   o.buf, o.len, nullptr),
                  0);
        auto *t = static_cast<Ngap_PDUSessionResourceModifyUnsuccessfulTransfer *>(v);
        EXPECT_EQ(t->cause.u.radioNetwork, (uint32_t)NGAP_RN_FAILURE_IN_RADIO_INTERFACE_PROCEDURE);
        asn1_free_value(asn1_type_ngap_PDUSessionResourceModifyUnsuccessfulTransfer, t);
        if (have_tshark()) {
            const std::string tree = tshark_tree({r.bytes}, "ngap");
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
            EXPECT_NE(tree.find("failure-in-radio-interface-procedure"), std::string::npos) << tree;
        }
    }
    EXPECT_EQ(n->c.enb_ue_id, old_id);
    EXPECT_EQ(n->l.cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    ASSERT_TRUE(n->l.cn_proc_queue.next && !list_empty(&n->l.cn_proc_queue))
            << "the queued request follows the context";
    EXPECT_EQ(n->l.x2.x_peer, &x);
    EXPECT_EQ(n->l.x2.local_id, xid);
    EXPECT_EQ(old->l.x2.x_peer, nullptr);
    EXPECT_EQ(x_node_find_ue(&x, xid), &n->l.x2);
    PduSession *s = enb_pdu_session_find(&n->c, 5);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->flows[1], nullptr);
    ASSERT_NE(s->flows[1]->drb, nullptr);
    EXPECT_EQ(s->flows[1]->drb->rbs, &n->c.rbs);
    EXPECT_EQ(s->flows[2], nullptr) << "the flow the modification was adding went";
    EXPECT_EQ(n->drb_allowance, 1);
    EXPECT_EQ(n->l.tac_5gc, 0x77);
    advance(1);
    EXPECT_EQ(enb_find_ue(enb, old_id), &n->c) << "the old context went";
    enb_nbue_free(n);
    EXPECT_EQ(x_node_find_ue(&x, xid), nullptr) << "a freed UE leaves the association";
    lte_hash_map_free(x.ue_map);
}

// A 5GC NB-IoT UE released with a redirection, or for a key refresh, asks
// the AMF for the release (before, the EPC path stopped the process on its
// 5GC assertion); a whole-interface NG Reset releases the NB-IoT UEs of the
// AMF like those of the LTE cells.
TEST_F(NbRrc5gc, RedirectionReleaseAndNgResetReachNbIotUes)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000203ll;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    LteRrc_CarrierFreq_NB_r13 cf = {};
    cf.carrierFreq_r13 = 3600;
    NbRedirect r = {&cf, nullptr};
    ASSERT_EQ(nb_ue_release_with_redirect(ue, &r, 0), 0);
    const Bytes rq = next_of(42);
    ASSERT_FALSE(rq.empty()) << "UE Context Release Request";
    {
        ng_test::NgPdu p(rq);
        EXPECT_EQ(p.cause(),
                  std::make_pair((int)NGAP_CAUSE_RADIO_NETWORK, (int)NGAP_RN_REDIRECTION));
        if (have_tshark()) {
            const std::string tree = tshark_tree({p.bytes}, "ngap");
            EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
            EXPECT_NE(tree.find("redirection"), std::string::npos) << tree;
        }
    }

    // A 5GC UE whose PDCP COUNT nears its wrap asks the AMF for a release
    // (release-due-to-ngran-generated-reason).
    {
        int64_t ran3 = -1;
        size_t taken3 = 0;
        NbUeCtx *ue3 = NbRrc5gcUeWithSession(*this, amf + 2, &ran3, &taken3);
        ASSERT_NE(ue3, nullptr);
        Rb *drb = rbs_find_rb(&ue3->c.rbs, RB_TYPE_DRB, 1);
        ASSERT_NE(drb, nullptr);
        nb_ue_pdcp_count_wrap(ue3, drb);
        const Bytes wq = next_of(42);
        ASSERT_FALSE(wq.empty()) << "UE Context Release Request";
        EXPECT_EQ(ng_test::NgPdu(wq).cause(),
                  std::make_pair((int)NGAP_CAUSE_RADIO_NETWORK,
                                 (int)NGAP_RN_RELEASE_DUE_TO_NGRAN_GENERATED_REASON));
    }

    // A second UE, then the AMF resets the whole interface.
    int64_t ran2 = -1;
    size_t taken2 = 0;
    NbUeCtx *ue2 = NbRrc5gcUeWithSession(*this, amf + 1, &ran2, &taken2);
    ASSERT_NE(ue2, nullptr);
    ng_test::AmfPdu reset(AP_INITIATING_MESSAGE, 20, asn1_type_ngap_NGReset, 0);
    auto *c = reset.add<Ngap_Cause>(15, asn1_type_ngap_Cause, 1);
    c->choice = 4;
    c->u.misc = 3;                                                          // om-intervention
    reset.add<Ngap_ResetType>(88, asn1_type_ngap_ResetType, 0)->choice = 0; // nG-Interface
    ASSERT_TRUE(amf_send(reset, false, 0));
    EXPECT_FALSE(next_of(20).empty()) << "NG Reset Acknowledge";
    EXPECT_EQ(ue2->l.amf_ue_id_known, 0);
    EXPECT_EQ(ue2->l.cn_node, nullptr);
    const std::vector<std::string> out = new_dcch(ue2, &taken2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("rrcConnectionRelease-r13"), std::string::npos) << out[0];
}

// A request that arrives while another bearer procedure runs is deferred
// and replayed when that one ends: for an NB-IoT UE the replay was refused,
// and the AMF never got its answer.
TEST_F(NbRrc5gc, DeferredSessionRequestRunsAfterTheRunningOne)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000204ll;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({2}, {}), {0x7E, 0x00, 0x54}),
                         false));
    const std::vector<std::string> out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(amf_send(modify_request(amf, ran, 5, modify_transfer({3}, {}), {}), false));
    EXPECT_EQ(pending(), 0u) << "the second request waits";
    reconf_complete(ue, out[0]);
    Bytes first = next_of(26), second = next_of(26);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty()) << "the deferred request is answered";
    EXPECT_EQ(modify_ok(ng_test::NgPdu(first), 5), std::vector<int>{2});
    EXPECT_EQ(modify_ok(ng_test::NgPdu(second), 5), std::vector<int>{3});
    PduSession *s = enb_pdu_session_find(&ue->c, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s->flows[3], nullptr);
    EXPECT_EQ(ue->l.cn_bearer_proc_type, CN_BEARER_PROC_NONE);
}

// NAS both ways for a connected 5GC NB-IoT UE: ULInformationTransfer-NB
// reaches the AMF in an Uplink NAS Transport (it was dropped), a Downlink NAS
// Transport reaches the UE in DLInformationTransfer-NB.
TEST_F(NbRrc5gc, NasTransferBothWays)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    const int64_t amf = 0x0100000205ll;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, amf, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    const Bytes ul = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                 "{ message c1: ulInformationTransfer-r13: { criticalExtensions "
                                 "ulInformationTransfer-r13: { dedicatedInfoNAS-r13 "
                                 "'7E0043'H } } }");
    nb_recv_ul_dcch(ue, ul.data(), (int)ul.size());
    const Bytes ub = next_of(46);
    ASSERT_FALSE(ub.empty()) << "Uplink NAS Transport";
    ng_test::NgPdu up(ub);
    EXPECT_EQ(rrc_test::hex(up.nas()), "7E0043");
    EXPECT_EQ(up.amf_ue_id(), amf);
    EXPECT_EQ(up.ran_ue_id(), ran);
    if (have_tshark()) {
        const std::string tree = tshark_tree({up.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("UplinkNASTransport"), std::string::npos) << tree;
    }

    ng_test::AmfPdu dl(AP_INITIATING_MESSAGE, 4, asn1_type_ngap_DownlinkNASTransport, 1);
    dl.ids(amf, ran);
    dl.nas({0x7E, 0x00, 0x43});
    ASSERT_TRUE(amf_send(dl, false));
    const std::vector<std::string> out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("dlInformationTransfer-r13"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("'7E0043'H"), std::string::npos) << out[0];
}

// The AMF's answers end the short waits of a 5GC establishment (before, only
// the 150-ms timer did): UE Information Transfer after Retrieve UE
// Information gives the set-up at once, or a reject when an allowed slice is
// not served; a Downlink NAS Transport with End Indication no-further-data
// ends the early data with its NAS PDU, one without it falls back to a
// connection whose NAS follows the set-up's completion; a Connection
// Establishment Indication with DL CP security information answers a
// control-plane reestablishment with the dl-NAS-MAC.
TEST_F(NbRrc5gc, AmfAnswersEndTheWaits)
{
    using ng_test::AmfPdu;
    using ng_test::grow;
    enb->skip_smc_proc = 1;
    const std::string ecr_request =
            std::string("{ message c1: rrcConnectionRequest-r13: { criticalExtensions later: "
                        "rrcConnectionRequest-r16: { ue-Identity-r16 ng-5G-S-TMSI-r16: ") +
            kNg5gSTmsi +
            ", establishmentCause-r16 mo-Signalling, cqi-NPDCCH-r16 noMeasurements, spare "
            "'00000000000'B } } }";
    auto ue_info = [](int sst) {
        AmfPdu p(AP_INITIATING_MESSAGE, 56, asn1_type_ngap_UEInformationTransfer, 1);
        auto *t = p.add<Ngap_FiveG_S_TMSI>(26, asn1_type_ngap_FiveG_S_TMSI, 0);
        const uint8_t set[2] = {0xF0, 0x40}, ptr[1] = {0x14}, tmsi[4] = {0x12, 0x34, 0x56, 0x78};
        asn1_set_bit_string_bytes(&t->aMFSetID, set, 10);
        asn1_set_bit_string_bytes(&t->aMFPointer, ptr, 6);
        asn1_set_octet_string_bytes(&t->fiveG_TMSI, tmsi, 4);
        if (sst >= 0) {
            const CnSnssai sn = {(uint8_t)sst, 0, 0};
            ngap_set_s_nssai(
                    &grow(p.add<Ngap_AllowedNSSAI>(0, asn1_type_ngap_AllowedNSSAI, 1))->s_NSSAI,
                    &sn);
        }
        return p;
    };
    // 1. and 2. Early contention resolution.
    for (const int sst : {1, 7}) {
        SCOPED_TRACE(sst);
        NbUeCtx *ue = msg3_ue();
        ASSERT_NE(ue, nullptr);
        send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, ecr_request));
        ASSERT_EQ(ue->cn_wait, NB_CN_WAIT_UE_INFO);
        ASSERT_FALSE(next_of(55).empty());
        ASSERT_TRUE(amf_send(ue_info(sst), false, 0));
        EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
        const std::vector<Bytes> out = ccch(ue);
        ASSERT_EQ(out.size(), 1u) << "answered at once";
        EXPECT_NE(dl_ccch_text(out[0]).find(sst == 1 ? "rrcConnectionSetup-r13"
                                                     : "rrcConnectionReject-r13"),
                  std::string::npos);
        // A late timer finds nothing to do.
        advance(151);
        EXPECT_TRUE(ccch(ue).empty());
        enb_nbue_free(ue);
    }
    // A UE Information Transfer nobody waits for changes nothing.
    ASSERT_TRUE(amf_send(ue_info(-1), false, 0));

    // 3. and 4. Early data.
    nb->cp_edt_support = 1;
    const std::string edt_request =
            std::string("{ message c1: rrcEarlyDataRequest-r15: { criticalExtensions later: "
                        "rrcEarlyDataRequest-r16: { ng-5G-S-TMSI-r16 ") +
            kNg5gSTmsi + ", establishmentCause-r16 mo-Data, dedicatedInfoNAS-r16 '7E004C'H } } }";
    for (const bool last : {true, false}) {
        SCOPED_TRACE(last ? "no further data" : "no End Indication");
        NbUeCtx *ue = msg3_ue();
        ASSERT_NE(ue, nullptr);
        send_msg3(ue, 0, encode_text(asn1_type_lte_rrc_UL_CCCH_Message_NB, edt_request));
        ASSERT_EQ(ue->cn_wait, NB_CN_WAIT_EDT);
        const Bytes ib = next_of(15);
        ASSERT_FALSE(ib.empty());
        const int64_t ran = ng_test::NgPdu(ib).ran_ue_id();
        AmfPdu dl(AP_INITIATING_MESSAGE, 4, asn1_type_ngap_DownlinkNASTransport, 1);
        dl.ids(last ? 0x0100000301ll : 0x0100000302ll, ran);
        dl.nas({0x7E, 0x00, 0x43});
        if (last)
            *dl.add<uint32_t>(226, asn1_type_ngap_EndIndication, 1) = 0; // no-further-data
        ASSERT_TRUE(amf_send(dl, false));
        EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
        const std::vector<Bytes> out = ccch(ue);
        ASSERT_EQ(out.size(), 1u);
        const std::string t = dl_ccch_text(out[0]);
        if (last) {
            EXPECT_NE(t.find("rrcEarlyDataComplete-r15"), std::string::npos) << t;
            EXPECT_NE(t.find("'7E0043'H"), std::string::npos) << t;
            if (have_tshark()) {
                const std::string tree = tshark_tree(out, "lte_rrc.dl_ccch.nb");
                EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
                EXPECT_NE(tree.find("dedicatedInfoNAS-r15"), std::string::npos) << tree;
            }
            EXPECT_TRUE(ue_is_being_removed(&ue->c)) << "freed 500 ms later";
            continue;
        }
        EXPECT_NE(t.find("rrcConnectionSetup-r13"), std::string::npos) << t;
        EXPECT_TRUE(srb1bis(ue).empty()) << "the NAS PDU waits for the set-up's completion";
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        const Bytes sc = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                     "{ message c1: rrcConnectionSetupComplete-r13: { "
                                     "rrc-TransactionIdentifier 0, criticalExtensions "
                                     "rrcConnectionSetupComplete-r13: { "
                                     "selectedPLMN-Identity-r13 1, dedicatedInfoNAS-r13 "
                                     "'7E0043'H } } }");
        nb_recv_ul_dcch(ue, sc.data(), (int)sc.size());
        bool nas = false;
        for (const Bytes &b : srb1bis(ue)) {
            const std::string d = dl_dcch_text(b);
            nas |= d.find("dlInformationTransfer-r13") != std::string::npos &&
                   d.find("'7E0043'H") != std::string::npos;
        }
        EXPECT_TRUE(nas) << "the NAS PDU after the completion";
        enb_nbue_free(ue);
    }

    // 5. Control-plane reestablishment.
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
    ASSERT_EQ(ue->cn_wait, NB_CN_WAIT_CP_REEST);
    const Bytes rb = next_of(57);
    ASSERT_FALSE(rb.empty());
    AmfPdu cei(AP_INITIATING_MESSAGE, 65, asn1_type_ngap_ConnectionEstablishmentIndication, 1);
    cei.ids(0x0100000303ll, ng_test::NgPdu(rb).ran_ue_id());
    const uint8_t mac[2] = {0xCA, 0xFE};
    asn1_set_bit_string_bytes(&cei.add<Ngap_DL_CP_SecurityInformation>(
                                          212, asn1_type_ngap_DL_CP_SecurityInformation, 1)
                                       ->dl_NAS_MAC,
                              mac, 16);
    ASSERT_TRUE(amf_send(cei, false));
    EXPECT_EQ(ue->cn_wait, NB_CN_WAIT_NONE);
    const std::vector<Bytes> out = ccch(ue);
    ASSERT_EQ(out.size(), 1u);
    const std::string t = dl_ccch_text(out[0]);
    EXPECT_NE(t.find("rrcConnectionReestablishment-r13"), std::string::npos) << t;
    EXPECT_NE(t.find("'CAFE'H"), std::string::npos) << t;
    EXPECT_NE(rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 2), nullptr) << "SRB1bis with the dl-NAS-MAC";
    if (have_tshark()) {
        const std::string tree = tshark_tree(out, "lte_rrc.dl_ccch.nb");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("dl-NAS-MAC"), std::string::npos) << tree;
    }
}

// A PDU session the base station releases itself (the UPF's GTP-U error
// indication): its DRB leaves the NB-IoT UE in one reconfiguration and the
// AMF hears of it in a PDU Session Resource Notify.
TEST_F(NbRrc5gc, SessionReleasedByTheBaseStationIsNotified)
{
    enb->skip_smc_proc = 1;
    int64_t ran = -1;
    size_t taken = 0;
    NbUeCtx *ue = NbRrc5gcUeWithSession(*this, 0x0100000206ll, &ran, &taken);
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(enb_ngap_release_session_local(&ue->l, 5), 1);
    const std::vector<std::string> out = new_dcch(ue, &taken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("drb-ToReleaseList-r13 { 1 }"), std::string::npos) << out[0];
    const Bytes nb_ = next_of(30);
    ASSERT_FALSE(nb_.empty()) << "PDU Session Resource Notify";
    ng_test::NgPdu n(nb_);
    const auto *rl = n.ie<Ngap_PDUSessionResourceReleasedListNot>(
            67, asn1_type_ngap_PDUSessionResourceReleasedListNot);
    ASSERT_NE(rl, nullptr);
    ASSERT_EQ(rl->count, 1u);
    EXPECT_EQ(rl->elems[0].pDUSessionID, 5u);
    if (have_tshark()) {
        const std::string tree = tshark_tree({n.bytes}, "ngap");
        EXPECT_EQ(tree.find("Malformed"), std::string::npos) << tree;
        EXPECT_NE(tree.find("PDUSessionResourceNotify"), std::string::npos) << tree;
    }
    EXPECT_EQ(enb_pdu_session_find(&ue->c, 5), nullptr);
    reconf_complete(ue, out[0]);
    EXPECT_EQ(rbs_find_rb(&ue->c.rbs, RB_TYPE_DRB, 1), nullptr);
    EXPECT_EQ(ue->l.cn_bearer_proc_type, CN_BEARER_PROC_NONE);
}

} // namespace
