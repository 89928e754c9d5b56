// RRCReconfiguration of an NR UE of the 5G core: the DRB setup of a PDU
// session with SRB2 and the session's NAS PDU, queued on SRB1 and read by
// tshark's nr-rrc dissector (DL-DCCH) field by field; the transaction of
// kind 4; the release of a DRB; a reconfiguration with nothing to say; a
// setup whose only DRB cannot be configured.
#include "enb/nr_rrc/nr_rrc_reconf.h"

#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_reconf_fixture.h"

#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/nr_rrc/nr_drb_cfg.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <string.h>

namespace
{

using nr_reconf_test::NrBearerTest;

class NrRrcReconf : public NrBearerTest
{
  protected:
    static void set_nas(PduSession *s, std::vector<uint8_t> nas)
    {
        s->nas_pdu = static_cast<uint8_t *>(tvk_malloc(nas.size()));
        memcpy(s->nas_pdu, nas.data(), nas.size());
        s->nas_pdu_len = (int32_t)nas.size();
    }
};

// PDU session setup of one flow of 5QI 7: the DRB with SDAP and the
// template's PDCP (18-bit SNs for a UE without capability record), SRB2,
// the cell group's RLC bearers of both with their logical channels, the
// NAS PDU; transaction 0 stays of kind 4.
TEST_F(NrRrcReconf, DrbSetupWithSrb2AndNas)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    PduSession *s = session(u, 5, {7});
    // A 5GMM STATUS (cause 111), which tshark's NAS dissector reads whole.
    set_nas(s, {0x7e, 0x00, 0x64, 0x6f});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    EXPECT_EQ(u->c.rrc_trans[0].reason, RRC_RECONF_CN_BEARERS);
    EXPECT_EQ(u->rrc_reconf_pending, 1);
    EXPECT_EQ(s->nas_pdu, nullptr) << "moved into the message";
    ASSERT_NE(s->flows[1]->drb, nullptr);
    const Rb *drb = s->flows[1]->drb;
    const Rb *srb2 = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2);
    ASSERT_NE(srb2, nullptr);
    const auto msgs = srb1_msgs(u);
    ASSERT_EQ(msgs.size(), 1u);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    const std::string out =
            nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", msgs[0].data(), msgs[0].size());
    const std::string lcid = "logicalChannelIdentity: " + std::to_string(drb->lcid);
    const std::string drb_id = "drb-Identity: " + std::to_string(drb->identity);
    nr_rrc_pcap::expect_in_order(out, {"c1: rrcReconfiguration (0)",
                                       "rrc-TransactionIdentifier: 0",
                                       "radioBearerConfig",
                                       "srb-ToAddModList: 1 item",
                                       "srb-Identity: 2",
                                       "drb-ToAddModList: 1 item",
                                       "sdap-Config",
                                       "pdu-Session: 5",
                                       "sdap-HeaderDL: absent (1)",
                                       "sdap-HeaderUL: present (0)",
                                       "defaultDRB: True",
                                       "mappedQoS-FlowsToAdd: 1 item",
                                       "QFI: 1",
                                       drb_id,
                                       "pdcp-Config",
                                       "discardTimer: ms100 (7)",
                                       "pdcp-SN-SizeUL: len18bits (1)",
                                       "pdcp-SN-SizeDL: len18bits (1)",
                                       "headerCompression: notUsed",
                                       "masterCellGroup",
                                       "rlc-BearerToAddModList: 2 items",
                                       lcid,
                                       drb_id,
                                       "rlc-Config: am",
                                       "sn-FieldLength: size18 (1)",
                                       "t-PollRetransmit: ms45",
                                       "pollPDU: p16",
                                       "pollByte: kB25",
                                       "maxRetxThreshold: t8",
                                       "sn-FieldLength: size18 (1)",
                                       "t-Reassembly: ms40",
                                       "t-StatusProhibit: ms20",
                                       "mac-LogicalChannelConfig",
                                       "priority: 7",
                                       "prioritisedBitRate: kBps16",
                                       "bucketSizeDuration: ms50",
                                       "logicalChannelGroup: 2",
                                       "logicalChannelSR-Mask: True",
                                       "logicalChannelIdentity: 2",
                                       "srb-Identity: 2",
                                       "priority: 3",
                                       "dedicatedNAS-MessageList: 1 item"});
    EXPECT_EQ(out.find("outOfOrderDelivery"), std::string::npos) << out;
}

// Release of the session's DRB: its identity in drb-ToReleaseList and its
// logical channel in the cell group's rlc-BearerToReleaseList; the bearer
// itself goes once the core network's procedure settles.
TEST_F(NrRrcReconf, DrbRelease)
{
    build(nr_reconf_test::cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    PduSession *s = session(u, 2, {9});
    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    ASSERT_NE(s->flows[1]->drb, nullptr);
    srb1_msgs(u);
    ue_rrc_transaction_free(&u->c, &u->c.rrc_trans[0]);
    u->c.rrc_trans[0].kind = 0;
    const int lcid = s->flows[1]->drb->lcid, id = s->flows[1]->drb->identity;

    u->cn_bearer_proc_type = CN_BEARER_PROC_PDU_SESSION_RELEASE;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_CN_BEARERS);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    EXPECT_NE(s->flows[1]->drb, nullptr) << "kept until the procedure settles";
    const auto msgs = srb1_msgs(u);
    ASSERT_EQ(msgs.size(), 1u);
    // The session goes: its DRB with it.
    s->state = PDU_SESSION_STATE_FAILED;
    enb_nr_drop_unkept_bearers(u);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_DRB, id), nullptr);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration bytes were not dissected");
    const std::string out =
            nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", msgs[0].data(), msgs[0].size());
    nr_rrc_pcap::expect_in_order(out, {"rrc-TransactionIdentifier: 0", "radioBearerConfig",
                                       "drb-ToReleaseList: 1 item",
                                       "DRB-Identity: " + std::to_string(id), "masterCellGroup",
                                       "rlc-BearerToReleaseList: 1 item",
                                       "LogicalChannelIdentity: " + std::to_string(lcid)});
    EXPECT_EQ(out.find("drb-ToAddModList"), std::string::npos) << out;
    EXPECT_EQ(out.find("srb-ToAddModList"), std::string::npos) << out;
}

// Nothing to say (no reason of its own, a PDU session setup whose only DRB
// cannot be configured): no message, the transaction freed.
TEST_F(NrRrcReconf, NothingSent)
{
    build(nr_reconf_test::cell("unsupported_5qi_fallback: false"));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = setup_ue();
    ASSERT_NE(u, nullptr);
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_NONE);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    EXPECT_TRUE(srb1_msgs(u).empty());

    PduSession *s = session(u, 1, {5});
    u->cn_bearer_proc_type = CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_NONE);
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(s->flows[1]->state, QOS_FLOW_STATE_FAILED);
    EXPECT_EQ(s->flows[1]->failure_cause, NGAP_RN_NOT_SUPPORTED_5QI_VALUE);
    EXPECT_EQ(s->flows[1]->drb, nullptr);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2), nullptr);
    EXPECT_EQ(u->cn_bearer_proc_type, CN_BEARER_PROC_NONE);
    EXPECT_EQ(logged("Not all DRB could be configured"), 1);

    // Of two flows one is configured: sent, and logged.
    PduSession *t = session(u, 2, {5, 9});
    (void)t;
    s->state = PDU_SESSION_STATE_FAILED;
    u->cn_bearer_proc_type = CN_BEARER_PROC_NG_INITIAL_CONTEXT_SETUP;
    enb_send_rrc_reconfiguration(&u->c, RRC_RECONF_INITIAL);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_RECONFIGURATION);
    EXPECT_EQ(srb1_msgs(u).size(), 1u);
    EXPECT_EQ(logged("Not all DRB could be configured"), 2);
    EXPECT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2), nullptr);
}

} // namespace
