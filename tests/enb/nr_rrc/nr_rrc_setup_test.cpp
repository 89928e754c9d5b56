// RRCSetup of an NR UE made by nr_ue_alloc1() in an in-process standalone
// cell: the DL-CCCH bytes queued on SRB0 read by tshark's nr-rrc dissector
// with the masterCellGroup opened, field by field against the cell's
// configuration (SRB1 and its RLC bearer, the MAC and physical cell group,
// the SpCell's BWPs, the SR resource placed for the UE); the transaction,
// SRB1 in the bearer set, the state, the inactivity timer (0 arms none).
#include "enb/nr_rrc/nr_rrc_setup.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/log.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "l2/mac_pdu.h"
#include "l2/rb.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// A standalone TDD cell with SR every 10 slots and @p extra keys.
std::string
sa_cell(const std::string &extra = "")
{
    std::string keys = nr_cell_test::nr_cell_keys;
    const std::string no_sr = " sr_period: 0,";
    keys.replace(keys.find(no_sr), no_sr.size(), " sr_period: 10,");
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys +
           ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

class NrRrcSetup : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        log = lte_log_new(0);
        log_file = open_memstream(&log_buf, &log_size);
        log->file = log_file;
    }
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        NrCellEnb::TearDown();
        log->file = nullptr;
        fclose(log_file);
        free(log_buf);
        lte_log_free(log);
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    // A UE waiting for its msg3 with its periodic resources placed, as the
    // setup request finds it.
    NrUeCtx *msg3_ue()
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        ues.push_back(u);
        u->c.log = log;
        enb_set_ue_state(&u->c, UE_STATE_RECV_MSG3);
        EXPECT_EQ(nr_ue_allocate_periodic_csi(u), 0);
        return u;
    }
    std::vector<uint8_t> srb0(NrUeCtx *u)
    {
        uint8_t b[4096];
        const int n = rbs_ccch_pop(&u->c.rbs, b, (int)sizeof(b));
        return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
    }
    std::vector<NrUeCtx *> ues;
    LogCtx *log = nullptr;
    FILE *log_file = nullptr;
    char *log_buf = nullptr;
    size_t log_size = 0;
};

// RRCSetup on SRB0: one message, transaction 0 of kind 3, SRB1 created,
// state 3 with the contention-resolution identity pending, the inactivity
// timer armed at now + the cell's 10 s. tshark reads SRB1 with the default
// RLC configuration (no rlc-Config) and the logical channel of the SRB1
// bearer, then the master cell group.
TEST_F(NrRrcSetup, RrcSetupOnSrb0)
{
    build(sa_cell());
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = msg3_ue();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->inactivity_timer, 10000);
    enb_send_rrc_setup_nr(u);
    EXPECT_EQ(u->c.state, UE_STATE_CONN_SETUP);
    EXPECT_EQ(u->c.rbs.uecri_pending, 1);
    EXPECT_EQ(u->c.rrc_trans[0].kind, RRC_TRANS_SETUP);
    EXPECT_NE(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1), nullptr);
    EXPECT_EQ(rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 2), nullptr);
    ASSERT_TRUE(lte_timer_is_active(&u->c.inactivity_timer));
    EXPECT_EQ(u->c.inactivity_timer.expiry, enb->tti + 10000);
    const std::vector<uint8_t> dl = srb0(u);
    ASSERT_FALSE(dl.empty());
    EXPECT_TRUE(srb0(u).empty()) << "one message";
    if (!have_tshark())
        NORVEX_SKIP("tshark not found: the RRCSetup bytes were not dissected");
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.ccch", dl.data(), dl.size());
    nr_rrc_pcap::expect_in_order(out, {"c1: rrcSetup (1)",
                                       "rrc-TransactionIdentifier: 0",
                                       "radioBearerConfig",
                                       "srb-ToAddModList: 1 item",
                                       "srb-Identity: 1",
                                       "masterCellGroup",
                                       "cellGroupId: 0",
                                       "rlc-BearerToAddModList: 1 item",
                                       "logicalChannelIdentity: 1",
                                       "srb-Identity: 1",
                                       "mac-LogicalChannelConfig",
                                       "priority: 1",
                                       "prioritisedBitRate: infinity (15)",
                                       "bucketSizeDuration: ms5 (0)",
                                       "logicalChannelGroup: 0",
                                       "schedulingRequestID: 0",
                                       "logicalChannelSR-Mask: False",
                                       "logicalChannelSR-DelayTimerApplied: False",
                                       "mac-CellGroupConfig",
                                       "schedulingRequestId: 0",
                                       "sr-TransMax: n64 (4)",
                                       "bsr-Config",
                                       "tag-Config",
                                       "phr-Config",
                                       "phr-PeriodicTimer: sf500 (5)",
                                       "phr-ProhibitTimer: sf200 (5)",
                                       "phr-Tx-PowerFactorChange: dB3 (1)",
                                       "physicalCellGroupConfig",
                                       "spCellConfig",
                                       "spCellConfigDedicated",
                                       "initialDownlinkBWP",
                                       "schedulingRequestResourceToAddModList"});
    EXPECT_EQ(out.find("rlc-Config"), std::string::npos) << out;
    // The SR resource of the UE lies in the UL slot of the DDDSU pattern.
    const size_t sr = out.find("periodicityAndOffset: sl10 (7)");
    ASSERT_NE(sr, std::string::npos) << out;
    const size_t off = out.find("sl10: ", sr);
    ASSERT_NE(off, std::string::npos) << out;
    EXPECT_EQ(atoi(out.c_str() + off + 6) % 5, 4) << out;
    EXPECT_EQ(out.find("dataInactivityTimer"), std::string::npos) << out;
}

// The cell's explicit SRB configuration is signalled whole; a UE without
// inactivity limit gets no timer.
TEST_F(NrRrcSetup, ExplicitSrbAndNoInactivityTimer)
{
    build(sa_cell("explicit_srb_config: true"));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = msg3_ue();
    ASSERT_NE(u, nullptr);
    u->inactivity_timer = 0;
    enb_send_rrc_setup_nr(u);
    EXPECT_FALSE(lte_timer_is_active(&u->c.inactivity_timer));
    const std::vector<uint8_t> dl = srb0(u);
    ASSERT_FALSE(dl.empty());
    if (!have_tshark())
        NORVEX_SKIP("tshark not found: the RRCSetup bytes were not dissected");
    const std::string out = nr_rrc_pcap::tshark_view("nr-rrc.dl.ccch", dl.data(), dl.size());
    nr_rrc_pcap::expect_in_order(
            out, {"rlc-BearerToAddModList: 1 item", "logicalChannelIdentity: 1", "rlc-Config: am",
                  "ul-AM-RLC", "sn-FieldLength: size12 (0)", "t-PollRetransmit: ms45",
                  "pollPDU: infinity", "pollByte: infinity", "maxRetxThreshold: t8", "dl-AM-RLC",
                  "sn-FieldLength: size12 (0)", "t-Reassembly: ms35", "t-StatusProhibit: ms0",
                  "mac-LogicalChannelConfig"});
}

} // namespace
