// NB-IoT RRC in its 5GC forms, with the test AMF of the NGAP tests over the
// user-space SCTP stack: early contention resolution asks the AMF for the
// UE's information, early data reaches the AMF in an Initial UE Message
// (mo-ExceptionData reported as mo-Data), and a control-plane
// reestablishment with a truncated 5G-S-TMSI is relocated. The NGAP PDUs
// are decoded here by the ASN.1 runtime and by tshark's NGAP dissector.
#include "nb_rrc_fixture.h"

#include "../ngap/ng_test_amf.h"

#include "common/asn1/lte_rrc.h"
#include "common/asn1/ngap.h"
#include "common/cevent_ids.h"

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

} // namespace
