// An NB-IoT UE on the EPC holds an MME context like an LTE UE: once its
// Initial UE Message went out its NAS messages travel in Uplink NAS
// Transport, its release goes through a UE Context Release Request, and a
// NAS PDU delivered on request is reported with NAS Delivery Indication
// (TS 36.413 8.6.2.3, 8.3.2, 8.6.2.5).
#include "../nb_cell/nb_rrc_fixture.h"
#include "attach_fixture.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_release.h"
#include "network/s1ap.h"

#include <gtest/gtest.h>

using rrc_test::Bytes;
using rrc_test::encode_text;

namespace
{

using NbS1 = nb_rrc_test::NbRrcT<s1_test::S1TestMme>;

constexpr int kUplinkNas = 13, kReleaseRequest = 18, kNasDeliveryIndication = 57;
constexpr int64_t kMmeUeId = 4711;

// The MME learns of the UE: a Downlink NAS Transport gives its MME UE S1AP ID.
void
known_to_mme(NbS1 *t, NbUeCtx *ue)
{
    s1_test::MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(kMmeUeId, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    ASSERT_TRUE(t->mme_send(dl, false));
    ASSERT_TRUE(t->run([&] { return ue->l.mme_ue_id_known != 0; }, 2000));
}

} // namespace

TEST_F(NbS1, UplinkNasAndReleaseGoThroughTheMme)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    EXPECT_EQ(ue->l.cn_ctx, 1) << "the MME may hold a context from the Initial UE Message on";
    known_to_mme(this, ue);

    const Bytes ul = encode_text(asn1_type_lte_rrc_UL_DCCH_Message_NB,
                                 "{ message c1: ulInformationTransfer-r13: { criticalExtensions "
                                 "ulInformationTransfer-r13: { dedicatedInfoNAS-r13 '074A'H } } }");
    nb_recv_ul_dcch(ue, ul.data(), (int)ul.size());
    s1_test::Pdu nas = next();
    ASSERT_EQ(nas.code(), kUplinkNas);
    EXPECT_EQ(nas.nas(), (Bytes{0x07, 0x4A}));
    EXPECT_EQ(nas.mme_ue_id(), kMmeUeId);

    // The release asks the MME first; the radio connection stays until its
    // command.
    srb1bis(ue);
    EXPECT_EQ(enb_trig_connection_release(&ue->c, S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          S1AP_CAUSE_RN_USER_INACTIVITY),
              1);
    s1_test::Pdu req = next();
    ASSERT_EQ(req.code(), kReleaseRequest);
    EXPECT_EQ(req.mme_ue_id(), kMmeUeId);
    EXPECT_EQ(req.enb_ue_id(), ue->c.enb_ue_id);
    EXPECT_EQ(req.cause(), std::make_pair((int)S1AP_CAUSE_GROUP_RADIO_NETWORK,
                                          (int)S1AP_CAUSE_RN_USER_INACTIVITY));
    EXPECT_TRUE(lte_timer_is_active(&ue->c.release_timer));
    for (const Bytes &b : srb1bis(ue))
        EXPECT_EQ(dl_dcch_text(b).find("rrcConnectionRelease"), std::string::npos);

    // tshark reads both PDUs: procedure, both identities, the cause.
    const auto rows = attach_test::tshark_capture(
            {{"s1ap", nas.bytes}, {"s1ap", req.bytes}},
            {"s1ap.procedureCode", "s1ap.MME_UE_S1AP_ID", "s1ap.ENB_UE_S1AP_ID",
             "s1ap.radioNetwork", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDUs were not checked";
    ASSERT_EQ(rows.size(), 2u);
    const std::string ids = "|" + std::to_string(kMmeUeId) + "|" + std::to_string(ue->c.enb_ue_id);
    EXPECT_EQ(rows[0], "13" + ids + "||");
    EXPECT_EQ(rows[1], "18" + ids + "|20|");
}

TEST_F(NbS1, DeliveredNasPduIsReported)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    known_to_mme(this, ue);
    // RLC reports the delivery of a NAS PDU sent with a delivery request.
    ue_rrc_tx_cnf_cb(&ue->c, 2);
    s1_test::Pdu ind = next();
    ASSERT_EQ(ind.code(), kNasDeliveryIndication);
    EXPECT_EQ(ind.mme_ue_id(), kMmeUeId);
    EXPECT_EQ(ind.enb_ue_id(), ue->c.enb_ue_id);
    const auto rows = attach_test::tshark_capture(
            {{"s1ap", ind.bytes}},
            {"s1ap.procedureCode", "s1ap.MME_UE_S1AP_ID", "s1ap.ENB_UE_S1AP_ID", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not installed: the PDU was not checked";
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "57|" + std::to_string(kMmeUeId) + "|" + std::to_string(ue->c.enb_ue_id) + "|");
}
