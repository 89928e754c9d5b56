// UE information requests (TS 36.331 5.6.5) on a connected test UE, read
// back by tshark's lte_rrc dissector; the operator's error answers; the
// COUNT-wrap key refresh and the reset of the bearers' handover marks.
#include "rrc_ue_harness.h"

#include "api/mon.h"
#include "common/json_parse.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/rrc_ue_info.h"
#include "enb/s1ap/pdu_session.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"

#include <stdarg.h>
#include <stdio.h>

using namespace rrc_test;

namespace
{

// Exercises UE information requests, the handling of a PDCP COUNT near its wrap and the clearing
// of forwarding marks, on a UE brought only part of the way to a full connection. connected()
// sends the connection request, forces the connected state and sets the security flag directly, so
// no setup complete goes up, no MME is chosen and no security mode exchange runs. It empties
// rec.dcch last, so the tests count from zero the PDUs that the hook records during sending.
// Outcomes are read from return codes, error texts, log lines and the release state.
struct RrcUeInfo : RrcUeHarness {
    LteUeCtx *connected(bool security)
    {
        LteUeCtx *ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue_create_srb1();
        ue->security_active = security ? 1 : 0;
        rec.dcch.clear();
        return ue;
    }
};

// Each refusal breaks one condition while the other holds: first connected without security, then
// secured but stopped. Returning the same context to connected lets the last call through, so the
// single recorded PDU is its own.
TEST_F(RrcUeInfo, RequestOnlyWhenConnectedWithSecurity)
{
    LteUeCtx *ue = connected(false);
    EXPECT_EQ(enb_send_ue_information_request(&ue->c, 0x1f), -1);
    ue->security_active = 1;
    enb_set_ue_state(&ue->c, UE_STATE_STOPPED);
    EXPECT_EQ(enb_send_ue_information_request(&ue->c, 0x1f), -1);
    EXPECT_TRUE(rec.dcch.empty());
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
    EXPECT_EQ(enb_send_ue_information_request(&ue->c, 0x1f), 0);
    EXPECT_EQ(rec.dcch.size(), 1u);
}

TEST_F(RrcUeInfo, RequestFieldsByBitsAndRachSupport)
{
    LteUeCtx *ue = connected(true);
    // An empty column in the wanted text is an absent field. The two r9 fields are booleans, 0 for
    // false and 1 for true; the later ones can only say true, which tshark prints as 0. Bits 0x24
    // thus give "0|0|0|||0||0": RACH and RLF false, logged and idle-mode measurements requested,
    // the others absent, transaction 0.
    struct Case {
        int bits;
        uint8_t rach_cap;
        // tshark fields: rach, rlf, logMeas, connEst, mobHist, idleMeas, coarseLoc
        const char *want;
    } cases[] = {
            {0x01, 0, "0|0||||||0"},             // no RACH-report support: false
            {0x01, 1, "1|0||||||0"},             // supported: true
            {0x1f, 0, "0|1|0|0|0|||0"},          // up to mobility history (v1250)
            {0x80, 1, "0|0|||||0|0"},            // coarse location: all extensions
            {0x24, 0, "0|0|0|||0||0"},           // logged measurements, idle-mode measurements
    };
    std::vector<Bytes> pdus;
    std::vector<int> ch;
    for (const Case &c : cases) {
        // Asking for the RACH report takes both bit 0x01 and this capability, so it is set before
        // each send: 0x01 yields 0 without it and 1 with it, while 0x80 yields 0 even with it.
        ue->c.eutra_caps.rach_report_r9 = c.rach_cap;
        ASSERT_EQ(enb_send_ue_information_request(&ue->c, c.bits), 0);
        pdus.push_back(rec.dcch.back());
        ch.push_back(RRC_HOOK_DL_DCCH);
    }
    const auto rows = tshark(pdus, ch,
                             {"lte-rrc.rach_ReportReq_r9", "lte-rrc.rlf_ReportReq_r9",
                              "lte-rrc.logMeasReportReq_r10", "lte-rrc.connEstFailReportReq_r11",
                              "lte-rrc.mobilityHistoryReportReq_r12",
                              "lte-rrc.idleModeMeasurementReq_r15",
                              "lte-rrc.coarseLocationReq_r17", "lte-rrc.rrc_TransactionIdentifier",
                              "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    // Must hold before the loop, which uses the row number to index cases.
    ASSERT_EQ(rows.size(), pdus.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // The last two columns: transaction 0, no malformed mark.
        std::string want = cases[i].want;
        // The separator before the empty malformed column is still printed, so 0x01 without RACH
        // support must read "0|0||||||0|".
        EXPECT_EQ(rows[i], want + "|") << "bits " << cases[i].bits;
    }
    // The UE receives them on SRB1.
    pump(ue);
    // pump_once passes over SRB0, so the connection setup is not among these SDUs and the count is
    // that of the five requests.
    EXPECT_EQ(ue_read_dcch(ue).size(), pdus.size());
}

// Appends, because one command may print in several pieces; a piece longer than 1023 characters is
// cut.
void
capture(void *opaque, const char *format, va_list ap)
{
    char buf[1024];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

TEST_F(RrcUeInfo, ConsoleAndRemoteCommands)
{
    LteUeCtx *ue = connected(false);
    const std::string id = std::to_string(ue->c.enb_ue_id);
    static const MonCmd rows[] = {
            {"rrc_ue_info_req", "eNB_UE_ID req_mask", "send RRC UE Information Request",
             enb_mon_rrc_ue_info_req, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, capture, &out);
    // Hides the harness's shell helper of the same name inside this test. Clearing the text first
    // keeps each result to one command.
    auto run = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };
    EXPECT_NE(run("rrc_ue_info_req").find("Syntax"), std::string::npos);
    EXPECT_EQ(run("rrc_ue_info_req 999999 1"), "UE context not found\n");
    EXPECT_EQ(run("rrc_ue_info_req " + id + " 0x3"), "Invalid UE state\n");
    EXPECT_TRUE(rec.dcch.empty());
    ue->security_active = 1;
    EXPECT_EQ(run("rrc_ue_info_req " + id + " 0x1f"), "");
    EXPECT_EQ(rec.dcch.size(), 1u);
    mon_destroy(mon);

    JSONParseContext *ctx = json_parse_ctx_new(1);
    // The error text is copied before it is freed, and the request's message and reply are freed
    // here, so each call leaves only the returned string.
    auto call = [&](const std::string &json) {
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.reply = json_new_object();
        r.opaque = enb;
        r.state = COM_STATE_MAIN;
        enb_msg_rrc_ue_info_req(&r, COM_CALL_MAIN);
        std::string err = r.error_text ? r.error_text : "";
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    };
    EXPECT_EQ(call("{\"enb_ue_id\": 999999, \"req_mask\": 1}"), "UE context not found");
    EXPECT_EQ(call("{\"enb_ue_id\": " + id + ", \"req_mask\": 2}"), "");
    // One PDU from the console command and one from the remote call; the refused calls added none.
    EXPECT_EQ(rec.dcch.size(), 2u);
    ue->security_active = 0;
    EXPECT_EQ(call("{\"enb_ue_id\": " + id + ", \"req_mask\": 2}"), "Invalid UE state");
    json_parse_ctx_free(ctx);
}

// A bearer on the UE whose PDCP reports its COUNT close to wrapping.
TEST_F(RrcUeInfo, CountWrapLogsTheRefreshAndReleases)
{
    LteUeCtx *ue = connected(true);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    capture_log();
    // The callback is called directly, so no traffic has to drive the COUNT up to its limit.
    ue_pdcp_count_wrap_cb(&ue->c, srb1, &ue->c.rbs);
    EXPECT_EQ(logged("KeNB key refresh procedure for SRB1"), 1);
    // The UE has no core-network context: released locally.
    EXPECT_TRUE(ue->c.released || ue_is_being_removed(&ue->c));
    // Once releasing, a second notification does nothing.
    capture_log();
    ue_pdcp_count_wrap_cb(&ue->c, srb1, &ue->c.rbs);
    EXPECT_EQ(logged("KeNB key refresh procedure for SRB1"), 0);
}

TEST_F(RrcUeInfo, CountWrapDuringHandoverIsIgnored)
{
    LteUeCtx *ue = connected(true);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    // The only difference from the releasing case above: with a handover pending, the same call
    // must neither log nor release.
    ue->ho_state = HO_TARGET_WAITING;
    capture_log();
    ue_pdcp_count_wrap_cb(&ue->c, srb1, &ue->c.rbs);
    EXPECT_EQ(logged("KeNB key refresh procedure for SRB1"), 0);
    EXPECT_FALSE(ue->c.released || ue_is_being_removed(&ue->c));
}

TEST_F(RrcUeInfo, CountWrapOnNrPdcpReleases)
{
    LteUeCtx *ue = connected(true);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(srb1, nullptr);
    const uint8_t rat = srb1->params.pdcp.rat;
    // The bearer was set up with LTE PDCP, so the NR setting lasts just for the callback and is
    // put back before teardown handles the bearer.
    srb1->params.pdcp.rat = PDCP_RAT_NR;
    capture_log();
    ue_pdcp_count_wrap_cb(&ue->c, srb1, &ue->c.rbs);
    srb1->params.pdcp.rat = rat;
    EXPECT_EQ(logged("NR PDCP count for SRB1 almost wrapping, release connection"), 1);
    EXPECT_TRUE(ue->c.released || ue_is_being_removed(&ue->c));
}

TEST_F(RrcUeInfo, ResetBearerFlagsClearsForwardingMarks)
{
    LteUeCtx *ue = connected(true);
    Erab *e = new_cn_bearer_mme(5, &ue->c.erab_list);
    ASSERT_NE(e, nullptr);
    e->fw_active = 1;
    // Session and flow live on the stack and share the UE's bearer list with the allocated E-RAB,
    // so one reset has to handle both kinds. The type selects the per-flow marks, and the flow
    // sits in the slot of its QFI, 3.
    PduSession s = {};
    s.type = CN_BEARER_AMF;
    QosFlow f = {};
    f.qfi = 3;
    f.fw_dl = f.fw_own = f.fw_ul = f.ho_failed = 1;
    s.flows[3] = &f;
    list_add_tail(&s.link, &ue->c.erab_list);
    ue_reset_bearer_flags(&ue->c);
    EXPECT_EQ(e->fw_active, 0);
    EXPECT_EQ(f.fw_dl + f.fw_own + f.fw_ul + f.ho_failed, 0);
    // Has to come off the list before the test returns, or freeing the UE in TearDown would walk
    // into a dead stack object.
    list_del(&s.link);
    enb_erab_free(nullptr, e);
}

} // namespace
