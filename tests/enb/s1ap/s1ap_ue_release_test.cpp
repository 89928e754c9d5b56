// Releases of UEs decided on the S1 side. Reset from the test MME (TS 36.413
// 8.7.1): a reset of the whole interface releases every UE the association
// serves, LTE and NB-IoT, and forgets their MME UE S1AP IDs; a reset of part
// of it releases the UEs its items name (by eNB UE S1AP ID, or by MME UE S1AP
// ID on this association) and echoes the items in the acknowledge. An E-RAB
// setup for an NB-IoT UE without free DRB identities releases it.
#include "s1_test_mme.h"
#include "../nb_cell/nb_rrc_fixture.h"

#include "enb/lte_cell/lte_cell.h"

#include <string>
#include <vector>

using namespace s1_test;
using rrc_test::Bytes;

namespace
{

constexpr int kReset = 14, kIeResetType = 92, kIeCause = 2, kIeConnItem = 91,
              kIeConnListResAck = 93;

/// A Reset of the whole interface, or of the UEs of @p items
/// {MME UE S1AP ID or -1, eNB UE S1AP ID or -1}, with radio-network cause @p rn.
MmePdu
reset(bool all, const std::vector<std::pair<int64_t, int64_t>> &items, uint32_t rn)
{
    MmePdu p(AP_INITIATING_MESSAGE, kReset, asn1_type_s1ap_Reset, 0);
    auto *c = p.add<S1ap_Cause>(kIeCause, asn1_type_s1ap_Cause, 1);
    c->choice = 0;
    c->u.radioNetwork = rn;
    auto *rt = p.add<S1ap_ResetType>(kIeResetType, asn1_type_s1ap_ResetType, 0);
    if (all) {
        rt->choice = 0;
        rt->u.s1_Interface = 0; // reset-all
        return p;
    }
    rt->choice = 1;
    auto *l = reinterpret_cast<ApIeList *>(&rt->u.partOfS1_Interface);
    for (const auto &i : items) {
        auto *it = static_cast<S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                s1ap_add_ie(l, kIeConnItem, asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, 0));
        it->mME_UE_S1AP_ID_present = i.first >= 0;
        it->mME_UE_S1AP_ID = (uint32_t)(i.first >= 0 ? i.first : 0);
        it->eNB_UE_S1AP_ID_present = i.second >= 0;
        it->eNB_UE_S1AP_ID = (uint32_t)(i.second >= 0 ? i.second : 0);
    }
    return p;
}

/// The RRCConnectionRelease messages among @p dcch, as text.
std::vector<std::string>
releases(const std::vector<Bytes> &dcch)
{
    std::vector<std::string> out;
    for (const Bytes &b : dcch) {
        const std::string t = rrc_test::decode_text(asn1_type_lte_rrc_DL_DCCH_Message, b);
        if (t.find("rrcConnectionRelease") != std::string::npos)
            out.push_back(t);
    }
    return out;
}

struct S1apReset : S1TestMme {
};

} // namespace

TEST_F(S1apReset, WholeInterfaceReleasesEveryUeOfTheAssociation)
{
    LteUeCtx *a = attach_known(0x301);
    LteUeCtx *b = attach_known(0x302);
    rec = rrc_test::DlRecord();
    ASSERT_TRUE(mme_send(reset(true, {}, 0), true));
    Pdu ack = next();
    EXPECT_EQ(ack.kind(), 1);
    EXPECT_EQ(ack.code(), kReset);
    EXPECT_EQ(ack.stream, 0);
    EXPECT_TRUE(ack.ie_list().empty()); // no list for a reset of everything
    for (LteUeCtx *ue : {a, b}) {
        EXPECT_EQ(ue->mme_ue_id_known, 0);
        EXPECT_TRUE(ue_is_being_removed(&ue->c));
    }
    EXPECT_EQ(releases(rec.dcch).size(), 2u);
    EXPECT_EQ(pending(), 0u);
}

TEST_F(S1apReset, PartOfTheInterfaceReleasesTheNamedUesAndEchoesTheItems)
{
    LteUeCtx *by_enb = attach_known(0x311);
    LteUeCtx *by_mme = attach_known(0x312);
    LteUeCtx *kept = attach_known(0x313);
    rec = rrc_test::DlRecord();
    // load-balancing-tau-required: the releases carry loadBalancingTAUrequired.
    const std::vector<std::pair<int64_t, int64_t>> items = {
            {0x311, by_enb->c.enb_ue_id}, {0x312, -1}, {-1, 0xFFFFF}};
    ASSERT_TRUE(mme_send(reset(false, items, 22), true));
    Pdu ack = next();
    EXPECT_EQ(ack.kind(), 1);
    EXPECT_EQ(ack.code(), kReset);
    EXPECT_EQ(ack.stream, 0);
    const auto *l = ack.ie<ApIeList>(kIeConnListResAck,
                                     asn1_type_s1ap_UE_associatedLogicalS1_ConnectionListResAck);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, items.size());
    for (size_t i = 0; i < items.size(); i++) {
        const auto *it = static_cast<const S1ap_UE_associatedLogicalS1_ConnectionItem *>(
                s1ap_get_ie_at(l, kIeConnItem,
                               asn1_type_s1ap_UE_associatedLogicalS1_ConnectionItem, (int)i));
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->mME_UE_S1AP_ID_present != 0, items[i].first >= 0);
        if (items[i].first >= 0) {
            EXPECT_EQ(it->mME_UE_S1AP_ID, (uint32_t)items[i].first);
        }
        EXPECT_EQ(it->eNB_UE_S1AP_ID_present != 0, items[i].second >= 0);
        if (items[i].second >= 0) {
            EXPECT_EQ(it->eNB_UE_S1AP_ID, (uint32_t)items[i].second);
        }
    }
    for (LteUeCtx *ue : {by_enb, by_mme}) {
        EXPECT_EQ(ue->mme_ue_id_known, 0);
        EXPECT_TRUE(ue_is_being_removed(&ue->c));
    }
    EXPECT_EQ(kept->mme_ue_id_known, 1);
    EXPECT_FALSE(ue_is_being_removed(&kept->c));
    const std::vector<std::string> rel = releases(rec.dcch);
    ASSERT_EQ(rel.size(), 2u);
    for (const std::string &t : rel)
        EXPECT_NE(t.find("releaseCause loadBalancingTAUrequired"), std::string::npos) << t;
}

namespace
{

using NbReset = nb_rrc_test::NbRrcT<S1TestMme>;

} // namespace

// The UEs of an NB-IoT carrier served by the association are released too.
TEST_F(NbReset, WholeInterfaceReleasesTheNbIotUes)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    ASSERT_EQ(ue->l.cn_node, node());
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x321, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    ASSERT_TRUE(mme_send(dl, false));
    ASSERT_EQ(ue->l.mme_ue_id_known, 1);
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED); // its Msg4 acknowledged
    ASSERT_TRUE(mme_send(reset(true, {}, 0), true));
    EXPECT_EQ(next().code(), kReset);
    EXPECT_EQ(ue->l.mme_ue_id_known, 0);
    bool released = false;
    for (const Bytes &b : srb1bis(ue))
        released |= dl_dcch_text(b).find("rrcConnectionRelease-r13") != std::string::npos;
    EXPECT_TRUE(released);
}

// An E-RAB Setup Request for an NB-IoT UE without free DRB identities:
// every item fails with interaction-with-other-procedure, the RRC log
// gives the NB-IoT line (no intra-cell handover) and the UE's release is
// asked of the MME, which holds its context.
TEST_F(NbReset, DrbIdentitiesExhaustedReleaseTheNbIotUe)
{
    NbUeCtx *ue = connected_ue();
    ASSERT_NE(ue, nullptr);
    MmePdu dl(AP_INITIATING_MESSAGE, 11, asn1_type_s1ap_DownlinkNASTransport, 1);
    dl.ids(0x331, ue->c.enb_ue_id).nas({0x07, 0x55, 0x01});
    ASSERT_TRUE(mme_send(dl, false));
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    ue->c.rbs.drb_mask = 0xFFFFFFFFu; // every identity in use
    MmePdu p(AP_INITIATING_MESSAGE, 5, asn1_type_s1ap_E_RABSetupRequest, 0);
    p.ids(0x331, ue->c.enb_ue_id);
    auto *list = reinterpret_cast<ApIeList *>(p.add<S1ap_E_RABToBeSetupListBearerSUReq>(
            16, asn1_type_s1ap_E_RABToBeSetupListBearerSUReq, 0));
    auto *it = static_cast<S1ap_E_RABToBeSetupItemBearerSUReq *>(
            s1ap_add_ie(list, 17, asn1_type_s1ap_E_RABToBeSetupItemBearerSUReq, 0));
    it->e_RAB_ID = 5;
    it->e_RABlevelQoSParameters.qCI = 9;
    it->e_RABlevelQoSParameters.allocationRetentionPriority.priorityLevel = 9;
    const uint8_t addr[4] = {127, 0, 0, 9};
    asn1_set_bit_string_bytes(&it->transportLayerAddress, addr, 32);
    asn1_set_octet_string_int(&it->gTP_TEID, 4, 0x1005u);
    const uint8_t nas[3] = {0x27, 0x01, 0x05};
    asn1_set_octet_string_bytes(&it->nAS_PDU, nas, 3);
    capture_log();
    ASSERT_TRUE(mme_send(p, true));
    Pdu r = next();
    ASSERT_EQ(r.code(), 5);
    const auto *failed = r.ie<ApIeList>(29, asn1_type_s1ap_E_RABList);
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(failed->count, 1u);
    const auto *item = static_cast<const S1ap_E_RABItem *>(
            s1ap_get_ie_at(failed, 35, asn1_type_s1ap_E_RABItem, 0));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->e_RAB_ID, 5);
    EXPECT_EQ(item->cause.choice, 0u);
    EXPECT_EQ(item->cause.u.radioNetwork, 29u); // interaction-with-other-procedure
    EXPECT_EQ(logged("no more unused DRB id left, release connection"), 1);
    for (const std::string &l : log_lines())
        EXPECT_EQ(l.find("trigger an intra cell HO"), std::string::npos) << l;
    Pdu req = next();
    ASSERT_EQ(req.code(), 18) << "UE Context Release Request";
    EXPECT_EQ(req.mme_ue_id(), 0x331);
    EXPECT_EQ(req.cause(), std::make_pair(0, 3)); // release-due-to-eutran-generated-reason
    for (const Bytes &b : srb1bis(ue))
        EXPECT_EQ(dl_dcch_text(b).find("rrcConnectionRelease-r13"), std::string::npos)
                << "the radio connection waits for the MME's command";
    EXPECT_TRUE(lte_timer_is_active(&ue->c.release_timer));
}
