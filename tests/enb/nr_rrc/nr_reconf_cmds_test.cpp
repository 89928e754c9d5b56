// The remote-API `rrc_cnx_reconf` on a connected NR UE of a standalone cell
// whose DL and UL BWPs are #0, #1 (RedCap only) and #2: the refusals with
// their texts and nothing sent; a given MeasConfig sent once in an
// RRCReconfiguration read by tshark's nr-rrc dissector and stored when the
// UE confirms; the RRC-based BWP switch naming the cell's BWP #2, which a
// normal UE knows as its BWP 1 (the RedCap-only BWP is not in its list).
#include "../nr_cell/nr_rrc_pcap.h"
#include "nr_reconf_fixture.h"
#include "test_util.h"

#include "api/com.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/json_parse.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/nr_rrc/nr_meas.h"
#include "l2/pdcp.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

const std::string kSs =
        "css: {n_candidates: [0, 0, 1, 0, 0]}, uss: {n_candidates: [0, 2, 1, 0, 0]}";

std::string
dl_bwp(int start, int len, const char *access)
{
    return "{dl_bwp_rb_start: " + std::to_string(start) + ", dl_bwp_l_crb: " + std::to_string(len) +
           ", dl_bwp_access: '" + access + "', pdcch: {" + kSs + "}, pdsch: {}}";
}

std::string
ul_bwp(int start, int len, const char *access, const std::string &more = "")
{
    return "{ul_bwp_rb_start: " + std::to_string(start) + ", ul_bwp_l_crb: " + std::to_string(len) +
           ", ul_bwp_access: '" + access + "', pucch: {}, pusch: {}" + more + "}";
}

const std::string kBwps =
        "dl_bwp: [" + dl_bwp(0, 51, "redcap_only") + ", " + dl_bwp(51, 51, "all_ue") +
        "], ul_bwp: [" + ul_bwp(0, 51, "redcap_only", ", prach: {root_sequence_index: 10}") + ", " +
        ul_bwp(51, 51, "all_ue") + "], redcap_ue: {initial_dl_bwp_id: 1, initial_ul_bwp_id: 1}";

// One NR measurement object on SSB ARFCN 640000 (30 kHz).
const std::string kMeasObject =
        "\"measObjectToAddModList\": [{\"measObjectId\": 2, \"measObject\": {\"measObjectNR\": "
        "{\"ssbFrequency\": 640000, \"ssbSubcarrierSpacing\": \"kHz30\", "
        "\"referenceSignalConfig\": {}, \"quantityConfigIndex\": 1, \"offsetMO\": {}}}}]";

class NrReconfCmds : public nr_reconf_test::NrBearerTest
{
  protected:
    void SetUp() override
    {
        NrBearerTest::SetUp();
        build(nr_reconf_test::cell(kBwps));
        ctx = json_parse_ctx_new(1);
        u = setup_ue();
        ASSERT_NE(u, nullptr);
        id = std::to_string(u->c.enb_ue_id);
    }
    void TearDown() override
    {
        json_parse_ctx_free(ctx);
        NrBearerTest::TearDown();
    }
    // `rrc_cnx_reconf` for the UE with @p extra members: the error text, ""
    // when accepted.
    std::string call(const std::string &extra)
    {
        const std::string json = "{\"enb_ue_id\": " + id + extra + "}";
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.msg_ctx = ctx;
        EXPECT_NE(r.msg, nullptr) << json;
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_com_rrc_cnx_reconf(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        if (!r.error_text && (r.pending & 0x4))
            err = "reader error";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    }
    void complete(int tid)
    {
        void *v = nullptr;
        ASN1Error e = {};
        const std::string text =
                "{ message c1: rrcReconfigurationComplete: { rrc-TransactionIdentifier " +
                std::to_string(tid) + ", criticalExtensions rrcReconfigurationComplete: { } } }";
        ASSERT_GE(asn1_gser_decode(&v, asn1_type_nr_rrc_UL_DCCH_Message, text.c_str(), text.size(),
                                   &e),
                  0);
        uint8_t *buf = nullptr;
        const int64_t n = asn1_uper_encode(&buf, asn1_type_nr_rrc_UL_DCCH_Message, v);
        asn1_free_value(asn1_type_nr_rrc_UL_DCCH_Message, v);
        ASSERT_GT(n, 0);
        Rb *rb = rbs_find_rb(&u->c.rbs, RB_TYPE_SRB, 1);
        ASSERT_NE(rb, nullptr);
        rb->deliver(rb->deliver_opaque, pdcp_packet_new(buf, (int)n));
        asn1_free(buf);
    }
    std::string view(const Bytes &m)
    {
        return nr_rrc_pcap::tshark_view("nr-rrc.dl.dcch", m.data(), m.size());
    }
    JSONParseContext *ctx = nullptr;
    NrUeCtx *u = nullptr;
    std::string id;
};

// Refusals in the order the request is read; none sends anything or leaves
// a pending change behind.
TEST_F(NrReconfCmds, RefusalsSendNothing)
{
    NrUeServCell *pc = u->serv_cells[0];
    const struct {
        const char *what;
        std::string extra;
        std::string error;
    } cases[] = {
            {"nothing asked", "", ""},
            {"a gap in the configuration",
             ", \"meas_config\": {" + kMeasObject + ", \"measGapConfig\": {}}",
             "meas_config object cannot contain a gap configuration"},
            {"secondary without SCG", ", \"cell_group\": \"secondary\", \"meas_config\": {}",
             "UE should be configured with MR-DC to accept meas_config with cell_group "
             "secondary"},
            {"bad cell group", ", \"cell_group\": \"other\", \"dl_bwp_id\": 2",
             "field 'cell_group': expecting 'master' or 'secondary'"},
            {"SCell list of an absent SCG",
             ", \"cell_group\": \"secondary\", \"nr_secondary_cell_list\": []",
             "UE should be configured with MR-DC to accept secondary cell group "
             "reconfiguration"},
            {"BWP of an absent SCG", ", \"cell_group\": \"secondary\", \"dl_bwp_id\": 2",
             "UE should be configured with MR-DC to accept secondary cell group "
             "reconfiguration"},
            {"unknown DL BWP", ", \"dl_bwp_id\": 5", "DL BWP #5 does not exist"},
            {"RedCap DL BWP", ", \"dl_bwp_id\": 1", "DL BWP #1 is not suitable for this UE"},
            {"unknown UL BWP", ", \"dl_bwp_id\": 2, \"ul_bwp_id\": 7", "UL BWP #7 does not exist"},
            {"RedCap UL BWP", ", \"ul_bwp_id\": 1", "UL BWP #1 is not suitable for this UE"},
            {"unknown SCell", ", \"bwp_scell_id\": 9, \"dl_bwp_id\": 2",
             "Cell 9 is not present among UE secondary cells"},
            {"BWP id out of range", ", \"dl_bwp_id\": 10", "reader error"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(call(k.extra), k.error);
        EXPECT_TRUE(srb1_msgs(u).empty());
        EXPECT_EQ(u->pending_reconf.flags, 0);
        EXPECT_EQ(u->op_meas_config, nullptr);
    }
    pc->bwp_switch_state = 1;
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"), "BWP switch already in progress");
    pc->bwp_switch_state = 0;
    NrCell *cell = cell0();
    ASSERT_EQ(cell->allow_rrc_bwp_switch, 1) << "a normal dedicated BWP allows it";
    cell->allow_rrc_bwp_switch = 0;
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"),
              "NR cell should allow RRC-based BWP switch for PCell BWP switch");
    cell->allow_rrc_bwp_switch = 1;
    EXPECT_EQ(pc->cur_dl_bwp->dl_bwp->bwp_id, 0);
    EXPECT_TRUE(srb1_msgs(u).empty());
    EXPECT_EQ(u->c.rrc_trans[0].kind, 0);
}

// The given MeasConfig goes in one message and becomes the stored
// configuration at the completion; while it waits for a free transaction a
// second request is refused.
TEST_F(NrReconfCmds, MeasConfigSentAndStored)
{
    std::vector<UeRrcTransaction *> busy;
    while (UeRrcTransaction *t = ue_rrc_transaction_alloc(&u->c, RRC_TRANS_RECONFIGURATION))
        busy.push_back(t);
    EXPECT_EQ(call(", \"meas_config\": {" + kMeasObject + "}"), "");
    EXPECT_TRUE(srb1_msgs(u).empty()) << "no transaction slot";
    EXPECT_EQ(call(", \"dl_bwp_id\": 2"), "Manual RRC reconfiguration already in progress");
    for (UeRrcTransaction *t : busy) {
        ue_rrc_transaction_free(&u->c, t);
        t->kind = 0;
    }
    u->pending_reconf.flags = 0;
    EXPECT_EQ(call(", \"meas_config\": {" + kMeasObject + "}"), "");
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(u->pending_reconf.flags, 0) << "taken by the message";
    EXPECT_EQ(u->op_meas_config, nullptr);
    int tid = -1;
    for (int t = 0; t < 4; t++)
        if (u->c.rrc_trans[t].kind == RRC_TRANS_RECONFIGURATION)
            tid = t;
    ASSERT_GE(tid, 0);
    complete(tid);
    ASSERT_NE(u->meas_config, nullptr);
    ASSERT_EQ(u->meas_config->mc.measObjectToAddModList.count, 1u);
    EXPECT_EQ(u->meas_config->mc.measObjectToAddModList.elems[0].measObjectId, 2u);
    EXPECT_EQ(u->meas_given, 1);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    nr_rrc_pcap::expect_in_order(view(m[0]), {"rrcReconfiguration", "measConfig", "measObjectId: 2",
                                              "ssbFrequency: 640000", "quantityConfigIndex: 1"});
}

// The RRC-based switch to the cell's BWP #2 in both directions: one
// RRCReconfiguration whose masterCellGroup names the UE's BWP 1, and the
// UE's active BWPs follow.
TEST_F(NrReconfCmds, BwpSwitchByRrc)
{
    NrUeServCell *pc = u->serv_cells[0];
    ASSERT_EQ(pc->dl_bwp_count, 2) << "#0 and #2: the RedCap-only BWP is not the UE's";
    EXPECT_EQ(call(", \"cell_group\": \"master\", \"dl_bwp_id\": 2, \"ul_bwp_id\": 2"), "");
    const auto m = srb1_msgs(u);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(pc->cur_dl_bwp->dl_bwp->bwp_id, 2);
    EXPECT_EQ(pc->ul.cur_ul_bwp->ul_bwp->bwp_id, 2);
    EXPECT_EQ(u->pending_reconf.flags, 0);
    if (!nr_reconf_test::have_tshark())
        NORVEX_SKIP("tshark not found: the RRCReconfiguration was not dissected");
    nr_rrc_pcap::expect_in_order(view(m[0]), {"masterCellGroup", "firstActiveDownlinkBWP-Id: 1",
                                              "firstActiveUplinkBWP-Id: 1"});
}

} // namespace
