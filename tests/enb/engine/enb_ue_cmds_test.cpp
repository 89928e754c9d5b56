// The remote-API UE commands and page_ue on a connected test UE: the
// LoggedMeasurementConfiguration-r10 read back by tshark's lte_rrc
// dissector, the error answers, SCell activation on copies of the masks,
// split-bearer ratios and the paging records with their UE_ID (TS 36.304
// 7.1).
#include "../lte_rrc/rrc_ue_harness.h"
#include "../lte_rrc/rrc_ho_cells.h"

#include "common/json_parse.h"
#include "common/json_write.h"
#include "enb/engine/enb_page_ue.h"
#include "enb/engine/enb_reconf_cmds.h"
#include "enb/lte_cell/cell_phy.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "l2/rb.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_cell/erab.h"
#include "enb/engine/enb_ue_cmds.h"
#include "enb/lte_mac/common_pdsch.h"
#include "l2/pdcp.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <time.h>

using namespace rrc_test;

namespace
{

struct UeCmds : RrcUeHarness {
    // One parse context serves the call() requests of a test. It has to outlive each handler run,
    // because call() reads the text of a reader error back from it.
    JSONParseContext *ctx = nullptr;

    // The base harness goes first, since the loops below need its enb and its cells.
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        ctx = json_parse_ctx_new(1);
        // The base station's cell lists, as the cell creation links them.
        for (ListHead *h : {&enb->cell_list, &enb->lte_cell_list, &enb->nb_cell_list,
                            &enb->nr_cell_list})
            init_list_head(h);
        // A cell is linked twice, through two separate nodes, into the list of all cells and the
        // list of LTE cells. The NB-IoT and NR lists stay empty, so a lookup there finds nothing.
        for (LteCell *c : cells) {
            list_add_tail(&c->cell_common.link, &enb->cell_list);
            list_add_tail(&c->cell_common.kind_link, &enb->lte_cell_list);
        }
    }
    void TearDown() override
    {
        // The list nodes live inside the cells, so they are taken out of the base station's lists
        // while the harness still has both.
        for (LteCell *c : cells) {
            list_del(&c->cell_common.link);
            list_del(&c->cell_common.kind_link);
        }
        json_parse_ctx_free(ctx);
        RrcUeHarness::TearDown();
    }

    // Runs @p handler on the request @p json; returns the error text ("" on
    // success) and the reply through @p reply when asked.
    std::string call(ComHandlerFn *handler, const std::string &json, std::string *reply = nullptr)
    {
        // Zeroed so that a null error_text and an empty pending mask after the handler mean that
        // it reported nothing.
        ComRequest r{};
        r.msg = json_parse_string(ctx, json.c_str());
        r.msg_ctx = ctx;
        EXPECT_NE(r.msg, nullptr) << json;
        // The handler fills this object in place. It is freed at the end of call(), so a caller
        // that wants it gets its JSON text.
        r.reply = json_new_object();
        r.opaque = enb;
        // The handler gets a single call, in its main step. Whatever it leaves in the request when
        // it returns is the complete outcome that the test sees.
        r.state = COM_STATE_MAIN;
        handler(&r, COM_CALL_MAIN);
        // Copied into a string at once, because the handler's text is freed before call() returns.
        std::string err = r.error_text ? r.error_text : "";
        // There are two sources of an error. A text set by the handler wins; without one, bit 0x4
        // of pending tells that the reader stopped on a field, and its text is still in the parse
        // context.
        if (!r.error_text && (r.pending & 0x4)) {
            // The reader's text, as the server takes it: without the
            // position stamp of the parsed request.
            const char *t = json_parse_ctx_get_error(ctx);
            err = t ? t : "";
            // Cuts the position off a reader error. In "<input>:1:20: expecting x" the first colon
            // followed by a space is the one after 20, so "expecting x" remains. A text without
            // such a colon is kept whole.
            if (err.rfind("<input>:", 0) == 0) {
                const size_t at = err.find(": ");
                err = at == std::string::npos ? err : err.substr(at + 2);
            }
            // Runs after the position is gone, since this prefix is only recognised at the very
            // start of the text.
            if (err.rfind("Error: ", 0) == 0)
                err = err.substr(7);
        }
        if (reply) {
            char *t = json_to_string(r.reply, 0);
            *reply = t ? t : "";
            // json_to_string hands over an allocated text, which is released once it has been
            // copied to the reply.
            tvk_free(t);
        }
        tvk_free(r.error_text);
        json_free(r.msg);
        json_free(r.reply);
        return err;
    }
};

// Builds a complete logged-measurement request. The numbers are chosen to be easy to spot in
// hexadecimal: trace_id 1193046 is 0x123456 and the session reference 48879 is 0xbeef. The extra
// text goes in before the closing brace, so it has to start with a comma.
std::string
logged_request(int ue_id, const std::string &extra)
{
    return "{\"ran_ue_id\": " + std::to_string(ue_id) +
           ", \"trace_reference\": {\"plmn\": \"00101\", \"trace_id\": 1193046}, "
           "\"trace_recording_session_ref\": 48879, \"tce_id\": 7" +
           extra + "}";
}

// YYMMDDhhmmss of @p t (UTC) as the hexadecimal text of its BCD octets.
std::string
bcd_time(time_t t)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char s[64];
    // Six fields of two decimal digits give twelve characters, which read as hexadecimal are the
    // BCD octets. tm_year counts from 1900 and tm_mon from 0, so March 2025 (125 and 2) prints as
    // 2503.
    snprintf(s, sizeof s, "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return s;
}

// Makes the comparison independent of how tshark prints octet strings: "12:34:56" and "123456"
// both come out as "123456".
std::string
strip_colons(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
    return s;
}

// Sends one message per case, then decodes them in a single tshark run and compares row i with
// case i. The expected values are positions in the ASN.1 enumerations, not the units of the
// request.
TEST_F(UeCmds, LoggedMeasurementConfigurationDecodedByTshark)
{
    LteUeCtx *ue = connected_ue();
    // The first flag admits the command at all, the next two admit the out_of_coverage and l1
    // types. The refusal test below shows the answers without them.
    ue->c.eutra_caps.logged_meas_idle_r10 = 1;
    ue->c.eutra_caps.logged_meas_idle_ooc_r17 = 1;
    ue->c.eutra_caps.logged_meas_idle_l1_r17 = 1;
    const int id = ue->c.enb_ue_id;
    struct Case {
        std::string extra;
        // Seven columns, empty where the message lacks the field. In the first case 40 minutes is
        // entry 2 of 10, 20, 40, 60, 90, 120 and 5120 ms is entry 2 of 1280, 2560, 5120 and so on.
        // In the third, an RSRP of -100 dBm is sent as -100 + 140 = 40 and 320 ms is
        // time-to-trigger entry 8.
        const char *want; // duration|interval|event|RSRP|RSRQ|hysteresis|time to trigger
    } cases[] = {
            {", \"logging_duration\": 40, \"logging_interval\": 5120", "2|2|||||"},
            {", \"logging_duration\": 120, \"logging_interval\": 61440, \"type\": "
             "\"out_of_coverage\"",
             "5|7|0||||"},
            {", \"logging_duration\": 10, \"logging_interval\": 1280, \"type\": \"l1\", "
             "\"rsrp_threshold\": -100, \"hysteresis\": 3, \"time_to_trigger\": 320",
             "0|0|1|40||3|8"},
            {", \"logging_duration\": 90, \"logging_interval\": 30720, \"type\": \"l1\", "
             "\"rsrq_threshold\": -10, \"hysteresis\": 30, \"time_to_trigger\": 5120",
             "4|5|1||30|30|15"},
    };
    std::vector<Bytes> pdus;
    std::vector<int> ch;
    const time_t before = time(nullptr) + 37; // TAI runs 37 s ahead of UTC
    for (const Case &c : cases) {
        // Emptied per case, so that the size check below proves one message for this request
        // alone.
        rec.dcch.clear();
        ASSERT_EQ(call(enb_com_rrc_logged_meas_config, logged_request(id, c.extra)), "")
                << c.extra;
        ASSERT_EQ(rec.dcch.size(), 1u);
        pdus.push_back(rec.dcch.back());
        ch.push_back(RRC_HOOK_DL_DCCH);
    }
    // Together with the time taken before the loop this brackets the moment at which the messages
    // were built, so the test need not know the exact second.
    const time_t after = time(nullptr) + 37;
    // The order of the field names fixes the columns: f[0] to f[3] are the trace data and the
    // time, f[4] to f[10] the seven values of the case, f[11] the PLMN digits and f[12] the
    // malformed mark.
    const auto rows = tshark(pdus, ch,
                             {"lte-rrc.traceId_r10", "lte-rrc.traceRecordingSessionRef_r10",
                              "lte-rrc.tce_Id_r10", "lte-rrc.absoluteTimeInfo_r10",
                              "lte-rrc.loggingDuration_r10", "lte-rrc.loggingInterval_r10",
                              "lte-rrc.eventType_r17", "lte-rrc.threshold_RSRP",
                              "lte-rrc.threshold_RSRQ", "lte-rrc.hysteresis_r17",
                              "lte-rrc.timeToTrigger_r17", "lte-rrc.MCC_MNC_Digit",
                              "_ws.malformed"});
    // No rows means that tshark could not be run. The handler results and message counts have been
    // checked by then, so only the decoding is skipped.
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), pdus.size());
    for (size_t i = 0; i < rows.size(); i++) {
        std::vector<std::string> f;
        // Split by hand because empty columns count. A row of 13 fields has 12 separators, and the
        // text after the last one is added behind the loop even when it is empty.
        size_t from = 0;
        for (size_t at; (at = rows[i].find('|', from)) != std::string::npos; from = at + 1)
            f.push_back(rows[i].substr(from, at - from));
        f.push_back(rows[i].substr(from));
        ASSERT_EQ(f.size(), 13u) << rows[i];
        EXPECT_EQ(strip_colons(f[0]), "123456") << rows[i];
        EXPECT_EQ(strip_colons(f[1]), "beef") << rows[i];
        EXPECT_EQ(strip_colons(f[2]), "07") << rows[i];
        bool time_ok = false;
        // Tries each second of the bracket, widened by one at both ends, until one matches the
        // text in the message.
        for (time_t t = before - 1; t <= after + 1 && !time_ok; t++)
            time_ok = strip_colons(f[3]) == bcd_time(t);
        EXPECT_TRUE(time_ok) << f[3];
        // Joins columns 4 to 10 with the same separator as the expected text, so that a case is
        // compared in one string.
        std::string rest;
        for (size_t k = 4; k < 11; k++)
            rest += (k > 4 ? "|" : "") + f[k];
        EXPECT_EQ(rest, cases[i].want) << rows[i];
        EXPECT_EQ(f[11], "0,0,1,0,1") << rows[i]; // PLMN 001 01
        EXPECT_EQ(f[12], "") << "malformed: " << rows[i];
    }
    // The UE receives them on SRB1.
    EXPECT_EQ(ue_read_dcch(ue).size(), pdus.size());
}

// Goes through the refusals from the outside in: unknown UE, missing base capability, missing
// capability for the type, then bad fields. The base capability is switched on halfway, since the
// later answers cannot be reached without it.
TEST_F(UeCmds, LoggedMeasurementConfigurationRefusals)
{
    LteUeCtx *ue = connected_ue();
    const int id = ue->c.enb_ue_id;
    const std::string ok = ", \"logging_duration\": 10, \"logging_interval\": 1280";
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config, logged_request(999999, ok)),
              "UE context not found");
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config, logged_request(id, ok)),
              "the UE does not support logged measurement configuration");
    ue->c.eutra_caps.logged_meas_idle_r10 = 1;
    const std::string ooc = ok + ", \"type\": \"out_of_coverage\"";
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config, logged_request(id, ooc)),
              "the UE does not support the configured logged measurement configuration");
    // A well-formed l1 request at a low threshold, so that the missing capability is the reason
    // left for refusing it.
    const std::string l1 = ok + ", \"type\": \"l1\", \"rsrq_threshold\": -20, \"hysteresis\": 0, "
                                "\"time_to_trigger\": 0";
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config, logged_request(id, l1)),
              "the UE does not support the configured logged measurement configuration");
    // 320 ms is an NR interval only.
    const std::string e320 = call(enb_com_rrc_logged_meas_config,
                                  logged_request(id, ", \"logging_duration\": 10, "
                                                     "\"logging_interval\": 320"));
    // Only the field name is looked for, which leaves the list of permitted intervals in the
    // message free to change.
    EXPECT_NE(e320.find("logging_interval"), std::string::npos) << e320;
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config,
                   logged_request(id, ok + ", \"type\": \"l1\", \"hysteresis\": 0")),
              "expecting 'rsrp_threshold' or 'rsrq_threshold' field");
    // One below the lowest RSRP accepted, which makes the reader name the range.
    const std::string range = call(enb_com_rrc_logged_meas_config,
                                   logged_request(id, ok + ", \"type\": \"l1\", "
                                                           "\"rsrp_threshold\": -141"));
    EXPECT_EQ(range, "field 'rsrp_threshold': range is [-140:-43]");
    EXPECT_EQ(call(enb_com_rrc_logged_meas_config,
                   "{\"ran_ue_id\": " + std::to_string(id) + ", \"tce_id\": 1}"),
              "expecting 'trace_reference' field");
    EXPECT_TRUE(rec.dcch.empty()); // nothing was sent
}

// Calls the parameter reader directly, without a UE. Its second argument selects the value lists:
// 1 for NR, 0 for LTE.
TEST_F(UeCmds, NrIntervalListsAndThresholds)
{
    // The NR lists: 320 ms and infinity (0), three threshold kinds.
    JSONParseContext *c = json_parse_ctx_new(1);
    LoggedMeasParams p;
    const char *err = nullptr;
    JSONValue *v = json_parse_string(
            c, "{\"trace_reference\": {\"plmn\": \"00101\", \"trace_id\": 1}, "
               "\"trace_recording_session_ref\": 1, \"tce_id\": 1, \"logging_duration\": 60, "
               "\"logging_interval\": 320, \"type\": \"l1\", \"sinr_threshold\": 81, "
               "\"hysteresis\": 1, \"time_to_trigger\": 40, \"early_meas_indication\": true}");
    // The reader turns units into encoded values: 320 ms is entry 0 of the NR intervals, 60
    // minutes entry 3 of the durations and 40 ms entry 1 of the times to trigger. A SINR of 81
    // becomes 81 + 46 = 127, the top of the coded range.
    ASSERT_EQ(logged_meas_params_read(v, 1, &p, &err), 0);
    EXPECT_EQ(p.logging_interval, 0);
    EXPECT_EQ(p.logging_duration, 3);
    EXPECT_EQ(p.threshold_kind, LOGGED_MEAS_SINR);
    EXPECT_EQ(p.threshold, 81 + 46);
    EXPECT_EQ(p.time_to_trigger, 1);
    EXPECT_EQ(p.early_meas_indication, 1);
    // The same object read against the LTE lists fails on its interval, which shows that the lists
    // really differ by this argument.
    EXPECT_LT(logged_meas_params_read(v, 0, &p, &err), 0); // not an LTE interval
    json_free(v);
    json_parse_ctx_free(c);
}

// Four groups of commands on one UE, each with refusals: RLC drop rate, PDCCH order, split-bearer
// ratio and the two secondary-cell-group commands. The UE state and the bearer forced for one
// group are put back before the next.
TEST_F(UeCmds, RlcDropRatePdcchOrderAndSplitRatio)
{
    LteUeCtx *ue = connected_ue();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    auto drop = [&](const std::string &rest) {
        return call(enb_com_rlc_drop_rate, "{\"ran_ue_id\": " + id + ", " + rest + "}");
    };
    // The percentage is out of range by one. The next two requests are in range and fail on the
    // bearer lookup, where "srb" decides whether the id is looked up among the SRBs or the DRBs.
    EXPECT_EQ(drop("\"rb_id\": 1, \"srb\": true, \"percentage\": 101"),
              "field 'percentage': range is [0:100]");
    EXPECT_EQ(drop("\"rb_id\": 1, \"srb\": false, \"percentage\": 10"), "DRB 1 not found\n");
    EXPECT_EQ(drop("\"rb_id\": 5, \"srb\": true, \"percentage\": 10"), "SRB 5 not found\n");
    EXPECT_EQ(drop("\"rb_id\": 1, \"srb\": true, \"percentage\": 0"), "");
    EXPECT_EQ(call(enb_com_rlc_drop_rate,
                   "{\"ran_ue_id\": 999999, \"rb_id\": 1, \"srb\": true, \"percentage\": 1}"),
              "UE context not found");

    EXPECT_EQ(call(enb_com_pdcch_order_prach, "{\"enb_ue_id\": 999999}"), "UE context not found");
    // The order is only noted in the UE context here; the flag checked next is the visible effect
    // of the command.
    EXPECT_EQ(call(enb_com_pdcch_order_prach, "{\"enb_ue_id\": " + id + "}"), "");
    EXPECT_EQ(ue->pdcch_order_pending, 1);
    // Any other state than connected would do less well here: this one has a UE context that can
    // be found, so the answer comes from the state check and not from the lookup.
    enb_set_ue_state(&ue->c, UE_STATE_RECV_MSG3);
    EXPECT_EQ(call(enb_com_pdcch_order_prach, "{\"enb_ue_id\": " + id + "}"),
              "UE is not in a compatible state");
    enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);

    // Split ratio: no split DRB, then SRB1's entity standing in for the
    // primary leg of a split DRB 1.
    auto ratio = [&](const char *v) {
        // The id 1.9 is deliberate. The answer names DRB 1, so the fraction is dropped and not
        // rounded up to 2.
        return call(enb_com_split_dl_ratio_change, "{\"ran_ue_id\": " + id +
                                                            ", \"drb_id\": 1.9, "
                                                            "\"secondary_path_dl_ratio\": " +
                                                            v + "}");
    };
    EXPECT_EQ(ratio("0.5"), "DRB 1 not found or not split\n");
    // The bearer keeps its id 1 while its type and split type are changed below, and that makes
    // the DRB lookup find it. Its PDCP entity is real, so the ratio can be read back from the
    // configuration.
    Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(rb, nullptr);
    ASSERT_NE(rb->pdcp.entity, nullptr);
    rb->type = RB_TYPE_DRB;
    rb->split_type = RB_SPLIT_PRIMARY;
    PdcpEntity *e = rb->pdcp.entity->entity;
    // -1 is accepted as a value of its own and stored as it is, whereas -0.5 and 1.5 below are
    // refused.
    EXPECT_EQ(ratio("-1"), "");
    EXPECT_EQ(pdcp_get_config(e)->secondary_path_dl_ratio, -1.0f);
    EXPECT_EQ(ratio("0.25"), "");
    EXPECT_EQ(pdcp_get_config(e)->secondary_path_dl_ratio, 0.25f);
    EXPECT_EQ(ratio("-0.5"), "Invalid value for secondary_path_dl_ratio\n");
    EXPECT_EQ(ratio("1.5"), "Invalid value for secondary_path_dl_ratio\n");
    // Two refused requests later the last accepted ratio still stands, so the range is checked
    // before the configuration is written.
    EXPECT_EQ(pdcp_get_config(e)->secondary_path_dl_ratio, 0.25f); // unchanged
    // Undone so that SRB1 is again found as an SRB by whatever uses the UE after this.
    rb->split_type = RB_SPLIT_NONE;
    rb->type = RB_TYPE_SRB;

    // No secondary cell group on this LTE UE.
    EXPECT_EQ(call(enb_com_nr_pscell_change, "{\"enb_ue_id\": " + id + ", \"cell_id\": 1}"),
              "No SCG activated");
    EXPECT_EQ(call(enb_com_mr_dc_scg_release, "{\"ran_ue_id\": " + id + "}"), "No SCG activated");
}

// Walks one SCell through activation and deactivation. What matters is that both arrays of a
// request are checked before the UE's mask changes, and that a new command has to wait until the
// previous control element is done with.
TEST_F(UeCmds, ScellActivationOnCopiesOfTheMasks)
{
    LteUeCtx *ue = connected_ue();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    std::string reply;
    // No SCell: unknown ids are ignored and the lists stay empty.
    EXPECT_EQ(call(enb_com_scells_act_deact, "{\"enb_ue_id\": " + id + ", \"activate\": [2, 7]}",
                   &reply),
              "");
    // The reply lists the SCells the UE has and those that are active. Ids 2 and 7 match no SCell
    // yet, so both lists are empty and no control element is scheduled.
    EXPECT_NE(reply.find("\"scells\":[]"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"activated\":[]"), std::string::npos) << reply;
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);

    // Index 0 belongs to the PCell, hence the check for a positive index. The index is also the
    // bit position in scell_act_mask.
    const int idx = ue_alloc_scell_idx(ue, 0);
    ASSERT_GT(idx, 0);
    // cells[1] carries cell id 2, which is the id the requests below use.
    ASSERT_NE(ue_scell_new(ue, cells[1], idx), nullptr);
    const uint32_t before = ue->scell_act_mask;
    // A bad element of the second array leaves everything as it was.
    enb->enb_type = 1; // macro eNB: cell ids up to 255
    // The activate array is valid and would switch on cell 2, but 256 in the other array fails the
    // request. An unchanged mask therefore shows that nothing is applied until both arrays have
    // been read.
    EXPECT_EQ(call(enb_com_scells_act_deact,
                   "{\"enb_ue_id\": " + id + ", \"activate\": [2], \"deactivate\": [256]}"),
              "array element 0: range is [0:255]");
    EXPECT_EQ(ue->scell_act_mask, before);
    EXPECT_EQ(ue->sched.scell_ce_pending, 0);
    EXPECT_EQ(call(enb_com_scells_act_deact, "{\"enb_ue_id\": " + id + ", \"activate\": [2]}",
                   &reply),
              "");
    EXPECT_NE(reply.find("\"scells\":[2]"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"activated\":[2]"), std::string::npos) << reply;
    EXPECT_EQ(ue->scell_act_mask & (1u << idx), 1u << idx);
    // The pending flag stands for a control element on its way to the UE. While it is set the next
    // request is refused, even though it asks for the opposite change.
    EXPECT_EQ(ue->sched.scell_ce_pending, 1);
    EXPECT_EQ(call(enb_com_scells_act_deact, "{\"enb_ue_id\": " + id + ", \"deactivate\": [2]}"),
              "Activation/Deactivation command is already pending");
    ue->sched.scell_ce_pending = 0; // the UE acknowledged
    EXPECT_EQ(call(enb_com_scells_act_deact, "{\"enb_ue_id\": " + id + ", \"deactivate\": [2]}",
                   &reply),
              "");
    EXPECT_NE(reply.find("\"activated\":[]"), std::string::npos) << reply;
    // Checks the bit of this SCell alone, so the test does not depend on other bits of the mask.
    EXPECT_EQ(ue->scell_act_mask & (1u << idx), 0u);
}

// UE_ID = IMSI mod 1024 (normal, cat0), mod 4096 (NB-IoT), mod 16384 (CE),
// TS 36.304 7.1; the values below were computed with Python integers.
TEST(PageUeId, ImsiModuli)
{
    // 112233 shows the three moduli apart: 109 x 1024 leaves 617, 27 x 4096 leaves 1641 and 6 x
    // 16384 leaves 13929. Fifteen nines give the largest value each time, because 10^15 is a
    // multiple of 16384. Leading zeros do not change the number.
    struct Case {
        const char *imsi;
        int normal, nb, ce;
    } cases[] = {
            {"112233", 617, 1641, 13929},
            {"001010123456789", 277, 277, 277},
            {"999999999999999", 1023, 4095, 16383},
            {"000000", 0, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(page_ue_imsi_ue_id(c.imsi, PAGE_UE_NORMAL), c.normal) << c.imsi;
        EXPECT_EQ(page_ue_imsi_ue_id(c.imsi, PAGE_UE_CAT0), c.normal) << c.imsi;
        EXPECT_EQ(page_ue_imsi_ue_id(c.imsi, PAGE_UE_NB_IOT), c.nb) << c.imsi;
        EXPECT_EQ(page_ue_imsi_ue_id(c.imsi, PAGE_UE_CE), c.ce) << c.imsi;
    }
    // One example for each way to be wrong: 5 digits, 16 digits, a letter, a sign, nothing and a
    // space. Six and fifteen digits are accepted above, so these lengths lie just outside.
    for (const char *bad : {"12345", "1234567890123456", "11223x", "-12345", "", "1234 56"})
        EXPECT_EQ(page_ue_imsi_ue_id(bad, PAGE_UE_NORMAL), -1) << bad;
}

// Pages through the command and then looks into the cells' paging lists, checking which cells got
// a record, under which identity and for which UE_ID.
TEST_F(UeCmds, PageUeQueuesRecordsInTheSelectedLteCells)
{
    // The heads have to point to themselves before a record can be added or the lists walked.
    for (LteCell *c : cells)
        for (ListHead &h : c->paging_lists)
            init_list_head(&h);
    // Gathers the records of one cell from all its lists, so the checks need not know which list a
    // record was put on.
    auto records = [&](int cell) {
        std::vector<PagingRecord *> v;
        for (ListHead &h : cells[cell]->paging_lists) {
            PagingRecord *r;
            list_for_each_entry(r, &h, link) v.push_back(r);
        }
        return v;
    };
    // Id 1 is cells[0]. Id 700 belongs to no cell here and is passed over without an error, so the
    // request still succeeds.
    EXPECT_EQ(call(enb_com_page_ue, "{\"type\": \"normal\", \"cell_id\": [1, 700], \"imsi\": "
                                    "\"112233\", \"cn_domain\": \"ps\"}"),
              "");
    auto r0 = records(0);
    ASSERT_EQ(r0.size(), 1u);
    EXPECT_EQ(r0[0]->ue_id, 617);
    EXPECT_EQ(r0[0]->identity.type, PAGING_ID_IMSI);
    EXPECT_STREQ(r0[0]->identity.u.imsi, "112233");
    EXPECT_EQ(r0[0]->cn_domain, 0);
    EXPECT_TRUE(records(1).empty());
    // T = 32 frames (default cycle rf32), nB = T: PF = UE_ID mod 32.
    EXPECT_EQ(r0[0]->pf, 617 % 32);

    // With both identities given, the S-TMSI is what the UE is paged with, while the UE_ID still
    // comes from the IMSI. The m-tmsi is the largest 32-bit value, which would come out wrong if
    // it were read as a signed number.
    EXPECT_EQ(call(enb_com_page_ue, "{\"type\": \"cat0\", \"cell_id\": [2], \"imsi\": "
                                    "\"001010123456789\", \"cn_domain\": \"cs\", \"s-tmsi\": "
                                    "{\"mmec\": 9, \"m-tmsi\": 4294967295}}"),
              "");
    auto r1 = records(1);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0]->ue_id, 277);
    EXPECT_EQ(r1[0]->identity.type, PAGING_ID_S_TMSI);
    EXPECT_EQ(r1[0]->identity.u.s_tmsi.mmec, 9);
    EXPECT_EQ(r1[0]->identity.u.s_tmsi.m_tmsi, 4294967295u);
    EXPECT_EQ(r1[0]->cn_domain, 1);
    EXPECT_EQ(r1[0]->kind, PAGING_KIND_SECOND);

    // NB-IoT and NR requests leave the LTE cells alone.
    EXPECT_EQ(call(enb_com_page_ue,
                   "{\"type\": \"nb-iot\", \"cell_id\": [1, 2], \"imsi\": \"112233\"}"),
              "");
    EXPECT_EQ(call(enb_com_page_ue,
                   "{\"type\": \"nr\", \"cell_id\": [1, 2], \"5g-s-tmsi\": {\"amf_set_id\": "
                   "1023, \"amf_pointer\": 63, \"5g-tmsi\": 1}}"),
              "");
    // Still one record per cell, those of the two earlier requests, although the ids 1 and 2 were
    // named again.
    EXPECT_EQ(records(0).size(), 1u);
    EXPECT_EQ(records(1).size(), 1u);
    EXPECT_EQ(call(enb_com_page_ue, "{\"type\": \"nr\", \"cell_id\": [1], \"5g-s-tmsi\": 5}"),
              "expecting a 5g-s-tmsi object");
    // 1024 is the first value that no longer fits the 10 bits of an AMF set id.
    EXPECT_EQ(call(enb_com_page_ue, "{\"type\": \"nr\", \"cell_id\": [1], \"5g-s-tmsi\": "
                                    "{\"amf_set_id\": 1024, \"amf_pointer\": 0, \"5g-tmsi\": 0}}"),
              "field 'amf_set_id': range is [0:1023]");
    const std::string t = call(enb_com_page_ue, "{\"type\": \"lte\", \"cell_id\": [1]}");
    EXPECT_NE(t.find("expected values are"), std::string::npos) << t;
    // The records hang on the cells' lists, so they are released here before the fixture takes the
    // cells down.
    for (LteCell *c : cells)
        cell_paging_records_free(c);
}

// Forced reconfigurations: the checks in their order, nothing sent for a
// request without change, the second request refused while the first is
// pending, and the messages read back by tshark's lte_rrc dissector.
TEST_F(UeCmds, RrcCnxReconfChecksAndMessages)
{
    LteUeCtx *ue = connected_ue();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    // The extra text starts with a comma, or is empty for a request that names the UE and asks for
    // nothing.
    auto req = [&](const std::string &extra) { return "{\"enb_ue_id\": " + id + extra + "}"; };
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, "{\"enb_ue_id\": 4711}"), "UE context not found");
    // The UE alone: no error, no message.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req("")), "");
    EXPECT_TRUE(rec.dcch.empty());

    // Refusals before anything is touched.
    cells[0]->delta_pucch_shift = 2;
    // Kept to show that the refused index leaves the UE's resource alone. With the shift at 2 only
    // even indices exist, so 3 is refused although it is within the range.
    const int cqi_res = ue->c.serv_cells[0]->res.cqi_res;
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"pcell_cqi_pucch_res_idx\": 3")),
              "PCell cqi-PUCCH-ResourceIndex is not a multiple of deltaPUCCH-Shift");
    EXPECT_EQ(ue->c.serv_cells[0]->res.cqi_res, cqi_res);
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"pcell_cqi_pucch_res_idx\": 1186")),
              "field 'pcell_cqi_pucch_res_idx': range is [0:1185]");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"meas_config\": {\"measGapConfig\": {\"release\": null}}")),
              "meas_config object cannot contain a gap configuration");
    // The flags hold the changes that wait for a message. Zero here means that no refused request
    // left part of itself behind.
    EXPECT_EQ(ue->manual_change_flags, 0);
    // A cell whose measurements come from its description refuses a given
    // configuration; a disconnected UE refuses everything.
    {
        LteMeasDesc *desc = cells[0]->meas.desc;
        // The check needs a non-null description and nothing more, so the address of a local
        // variable is enough. It is no real description and has to be gone again before anything
        // reads through it.
        cells[0]->meas.desc = reinterpret_cast<LteMeasDesc *>(&desc);
        EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"meas_config\": {}")),
                  "meas_config cannot be used with a cell configured with meas_config_desc");
        cells[0]->meas.desc = desc;
        const auto state = ue->c.state;
        // The state is written directly, without the state-change function, so that nothing but
        // this field differs during the one request and it can be put back.
        ue->c.state = UE_STATE_DISCONNECTED;
        EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 0")),
                  "UE is not in a proper state");
        ue->c.state = state;
        // A UE with a second serving cell keeps its transmission mode.
        const int n_serv = ue->c.serv_cell_count;
        // Only the count is raised; there is no second serving-cell record behind it. It is
        // restored right after the request, before other code walks the serving cells.
        ue->c.serv_cell_count = 2;
        EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 0")),
                  "Transmission mode change is only supported for UEs without CA or EN-DC");
        ue->c.serv_cell_count = n_serv;
        EXPECT_EQ(ue->manual_change_flags, 0);
    }
    EXPECT_EQ(ue->op_meas_config, nullptr);
    // Mode 7 passes the reader's range of 0 to 10 and is then refused by a second check with its
    // own text, while 11 already fails in the reader.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 7")),
              "Invalid transmission mode 7");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 11")),
              "field 'transmission_mode': range is [0:10]");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"eutra_secondary_cell_list\": []")),
              "UE cannot do CA");
    // An E-UTRA SCell list belongs to the master group and an NR one to the secondary group;
    // naming the other group is refused as a mismatch before the UE's abilities come into it.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"cell_group\": \"secondary\", \"eutra_secondary_cell_list\": []")),
              "eutra_secondary_cell_list and cell_group parameters mismatch");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"eutra_secondary_cell_list\": 5")),
              "eutra_secondary_cell_list expected to be an array");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"cell_group\": \"master\", \"nr_secondary_cell_list\": []")),
              "nr_secondary_cell_list and cell_group parameters mismatch");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"nr_secondary_cell_list\": []")),
              "UE should be configured with MR-DC to accept secondary cell group "
              "reconfiguration");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"cell_group\": \"master\", \"dl_bwp_id\": 1")),
              "wrong cell_group parameter for BWP switch");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"cell_group\": \"secondary\", \"meas_config\": {}")),
              "UE should be configured with MR-DC to accept meas_config with cell_group "
              "secondary");
    // One check covers the whole series of refusals, as rec.dcch has not been cleared since the UE
    // connected.
    EXPECT_TRUE(rec.dcch.empty());

    // Accepted: measurement configuration and default transmission mode in
    // one reason-8 message.
    std::vector<Bytes> pdus;
    // Both changes travel together, so one message is expected. The measurement object uses id 3
    // and carrier 1575 because tshark reads these two numbers back at the end.
    ASSERT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"transmission_mode\": 2, \"meas_config\": {\"measObjectToAddModList\": "
                       "[{\"measObjectId\": 3, \"measObject\": {\"measObjectEUTRA\": "
                       "{\"carrierFreq\": 1575, \"allowedMeasBandwidth\": \"mbw25\", "
                       "\"presenceAntennaPort1\": false, \"neighCellConfig\": \"40\"}}}]}")),
              "");
    ASSERT_EQ(rec.dcch.size(), 1u);
    pdus.push_back(rec.dcch.back());
    // Sending consumes the request: the flags are cleared and the UE no longer holds the given
    // configuration as pending. It becomes the current one once the UE has confirmed.
    EXPECT_EQ(ue->manual_change_flags, 0);
    EXPECT_EQ(ue->op_meas_config, nullptr);
    // The UE confirms: the given measurement configuration becomes current.
    auto complete_all = [&] {
        // The UE side has to take in the outstanding messages before it can answer them.
        ue_read_dcch(ue);
        // The slot number in rrc_trans is the transaction identifier that the answer has to carry,
        // from 0 to 3. Slots used for another procedure are left alone.
        for (int t = 0; t < 4; t++) {
            if (ue->c.rrc_trans[t].kind != RRC_TRANS_RECONFIGURATION)
                continue;
            ue_send_dcch(ue, encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                         "{ message c1: rrcConnectionReconfigurationComplete: { "
                                         "rrc-TransactionIdentifier " +
                                                 std::to_string(t) +
                                                 ", criticalExtensions "
                                                 "rrcConnectionReconfigurationComplete-r8: { } } }"));
        }
    };
    complete_all();
    ASSERT_NE(ue->meas_config, nullptr);
    ASSERT_EQ(ue->meas_config->mc.measObjectToAddModList.count, 1u);
    EXPECT_EQ(ue->meas_config->mc.measObjectToAddModList.elems[0].measObjectId, 3u);

    // With every transaction slot taken the message cannot go: the changes
    // stay pending and a second request is refused.
    std::vector<UeRrcTransaction *> busy;
    // Allocates until the function returns null, which leaves no slot for the next
    // reconfiguration.
    while (UeRrcTransaction *t = ue_rrc_transaction_alloc(&ue->c, RRC_TRANS_RECONFIGURATION))
        busy.push_back(t);
    // The request itself succeeds because the change has been recorded. That it could not be sent
    // shows in the refusal of the next one.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 0")), "");
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"transmission_mode\": 0")),
              "Manual RRC reconfiguration already in progress");
    // The slots were taken without any message behind them, so no answer from the UE would ever
    // release them; the test gives them back by hand.
    for (UeRrcTransaction *t : busy) {
        ue_rrc_transaction_free(&ue->c, t);
        t->kind = UE_RRC_TRANS_FREE;
    }
    // The next message takes the pending change.
    rec.dcch.clear();
    // Any slot will do now, so the stored change goes out and the flags are cleared. The empty
    // request further down then succeeds, where the same call was refused while the change was
    // pending.
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_MANUAL);
    EXPECT_EQ(ue->manual_change_flags, 0);
    complete_all();
    EXPECT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req("")), "");

    // A new PCell CQI resource: index 4 (a multiple of 2) at offset 1.
    rec.dcch.clear();
    // Offset 1 exists only if the period is longer than one subframe.
    ASSERT_GT(ue->c.serv_cells[0]->res.cqi_period, 1);
    {
        ASSERT_EQ(call(enb_com_rrc_cnx_reconf,
                       req(", \"pcell_cqi_pucch_res_idx\": 4, \"pcell_cqi_offset\": 1")),
                  "");
        complete_all();
        ASSERT_EQ(rec.dcch.size(), 1u);
        pdus.push_back(rec.dcch.back());
        EXPECT_EQ(ue->c.serv_cells[0]->res.n2_pucch, 4);
        EXPECT_EQ(ue->c.serv_cells[0]->res.cqi_offset, 1);
    }
    // A BR UE whose CQI lies in the cell's BR CQI RBs moves inside them.
    // They follow 1 CQI RB and 1 format 3 RB (indices from 24): 2 RBs of 6
    // resources (deltaPUCCH-Shift 2), laid out over twice the UE's period.
    {
        LteCell *cl = cells[0];
        UeScRes *res = &ue->c.serv_cells[0]->res;
        const int p = res->cqi_period;
        cl->cqi_pucch_n_rb = 1;
        // Together with the CQI RB above it this puts two RBs of 12 indices in front of the BR
        // RBs, hence their first index 24.
        cl->n3_pucch_an_n_rb = 1;
        cl->n2_per_rb = 6;
        cl->br.cqi_pucch_n_rb = 2;
        cl->br.cqi_period_max = 2 * p;
        ASSERT_EQ(cl->br_cqi_map, nullptr);
        // One byte per resource and subframe: 2 RBs x 6 resources = 12 rows, each two UE periods
        // wide.
        cl->br_cqi_map = static_cast<uint8_t *>(tvk_mallocz((size_t)12 * 2 * p));
        ASSERT_NE(cl->br_cqi_map, nullptr);
        // A copy of the normal CQI pool, taken before the UE is moved into the BR pool, to show at
        // the end that the BR path does not write to it.
        const std::vector<uint8_t> others(cl->cqi_map, cl->cqi_map + cl->cqi_map_size);
        ue->br = 1;
        ue->br_cqi_pool = 1;
        // Resource 0 of the BR RBs at offset 0.
        ue_sc_set_uci_occasions(ue->c.serv_cells[0], res->cqi_offset, p, UCI_KIND_CQI, 0);
        res->cqi_res = 0;
        res->cqi_offset = 0;
        res->n2_pucch = 24;
        ue_sc_set_uci_occasions(ue->c.serv_cells[0], 0, p, UCI_KIND_CQI, 1);
        // The map row is two periods wide, so the UE holds two bytes of row 0: subframes 0 and p.
        cl->br_cqi_map[0] = cl->br_cqi_map[p] = 1;
        // Below the BR RBs, and a slot another BR UE holds: refused.
        cl->br_cqi_map[8 * 2 * p + 1] = 1;
        for (const char *r : {", \"pcell_cqi_pucch_res_idx\": 22, \"pcell_cqi_offset\": 1",
                              ", \"pcell_cqi_pucch_res_idx\": 40, \"pcell_cqi_offset\": 1"})
            EXPECT_NE(call(enb_com_rrc_cnx_reconf, req(r)).find("not available"), std::string::npos)
                    << r;
        EXPECT_EQ(res->n2_pucch, 24);
        // Index 38: RB 1 of the BR RBs, second resource (k = 7), offset 1.
        ASSERT_EQ(call(enb_com_rrc_cnx_reconf,
                       req(", \"pcell_cqi_pucch_res_idx\": 38, \"pcell_cqi_offset\": 1")),
                  "");
        complete_all();
        // 38 - 24 = 14 is the second RB at position 2, so the row is 6 + 2 / 2 = 7. With offset 1
        // the resource number becomes 7p + 1, and subframes 1 and p + 1 of row 7 are marked.
        EXPECT_EQ(res->n2_pucch, 38);
        EXPECT_EQ(res->cqi_offset, 1);
        EXPECT_EQ(res->cqi_res, 7 * p + 1);
        EXPECT_EQ(cl->br_cqi_map[0] + cl->br_cqi_map[p], 0) << "the old slot freed";
        EXPECT_EQ(cl->br_cqi_map[7 * 2 * p + 1] + cl->br_cqi_map[7 * 2 * p + 1 + p], 2);
        EXPECT_TRUE(std::equal(others.begin(), others.end(), cl->cqi_map))
                << "the other UEs' pool untouched";
        // The mark set for the imaginary other UE is removed again.
        cl->br_cqi_map[8 * 2 * p + 1] = 0;
    }

    // A dedicated SIB1 with its own tracking area and identity.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(", \"sib1\": {\"tac\": 70000}")),
              "field 'tac': range is [0:65535]");
    EXPECT_EQ(ue->manual_change_flags, 0);
    // The PCell's broadcast SIB1, as a started cell holds it.
    void *bcch = nullptr;
    ASSERT_GE(asn1_gser_decode(&bcch, asn1_type_lte_rrc_BCCH_DL_SCH_Message, ho_test::kSib1,
                               strlen(ho_test::kSib1), nullptr),
              0);
    // The cell only borrows the decoded message for the one request. The request changes fields of
    // this SIB1, so it needs a broadcast SIB1 to start from.
    cells[0]->bcch.msg = static_cast<LteRrc_BCCH_DL_SCH_Message *>(bcch);
    rec.dcch.clear();
    const std::string sib_err = call(enb_com_rrc_cnx_reconf,
                   req(", \"sib1\": {\"tac\": 9029, \"cell_identity\": 19088743}"));
    // Taken off the cell and freed before the result is asserted. A failing assertion leaves the
    // test function, and the cell would then keep a pointer to the message.
    cells[0]->bcch.msg = nullptr;
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, bcch);
    ASSERT_EQ(sib_err, "");
    complete_all();
    ASSERT_EQ(rec.dcch.size(), 1u);
    pdus.push_back(rec.dcch.back());
    EXPECT_EQ(ue->op_sib1, nullptr);

    // An SCell list against the PCell's scell_list.
    LteScellEntry entry = {};
    // The PCell's list gets cells[1] as its one entry. The entry is a local variable, so the list
    // is taken off the cell again before the test ends.
    entry.cell_id = cells[1]->cell_common.cell_id;
    entry.scheduling_cell_id = -1;
    CellCommon *pc = &cells[0]->cell_common;
    pc->scells = &entry;
    pc->scell_count = 1;
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   req(", \"eutra_secondary_cell_list\": [{\"cell_id\": 99}]")),
              "Cell 99 of reconfiguration secondary_cell_list not found in initial scell_list of "
              "the current PCell or PSCell");
    const int32_t ids[1] = {entry.cell_id};
    // A count of -1 gives an error, 1 stores one candidate and 0 is a valid request for no SCells.
    // The stored candidate is 0 because it is a position in the PCell's list, not the cell id.
    EXPECT_EQ(ue_set_scell_list_from_request(ue, ids, -1, nullptr), -1);
    EXPECT_EQ(ue_set_scell_list_from_request(ue, ids, 1, nullptr), 0);
    EXPECT_EQ(ue->scell_cand_count, 1);
    EXPECT_EQ(ue->scell_cand[0], 0);
    EXPECT_EQ(ue_set_scell_list_from_request(ue, ids, 0, nullptr), 0);
    EXPECT_EQ(ue->scell_cand_count, 0);
    pc->scells = nullptr;
    pc->scell_count = 0;

    const auto rows = tshark(pdus, std::vector<int>(pdus.size(), RRC_HOOK_DL_DCCH),
                             {"lte-rrc.measObjectId", "lte-rrc.carrierFreq",
                              "lte-rrc.cqi_PUCCH_ResourceIndex", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), pdus.size());
    // Only the first two columns are compared, with their separators seven characters. The CQI
    // column of this message is left open, and the trailing separator shows that the malformed
    // column is empty.
    EXPECT_EQ(rows[0].substr(0, 7), "3|1575|") << rows[0];
    EXPECT_EQ(rows[0].back(), '|') << rows[0];
    // The second message carries no measurement object, so the first two columns are empty and the
    // new index 4 stands in the third.
    EXPECT_EQ(rows[1], "||4|") << rows[1];
    const auto sib = tshark({pdus[2]}, {RRC_HOOK_DL_DCCH},
                            {"lte-rrc.trackingAreaCode", "lte-rrc.cellIdentity", "_ws.malformed"});
    ASSERT_EQ(sib.size(), 1u);
    // 9029 is 0x2345 and 19088743 is 0x1234567. The cell identity has 28 bits, and tshark shows
    // them left-aligned in four octets, hence the extra 0 at the end.
    EXPECT_EQ(sib[0], "2345|12345670|") << sib[0]; // TAC 9029, identity 0x1234567
}

// Output hook of the monitor. The text is appended, so a command that prints in several pieces is
// collected whole; a single piece is cut at 511 characters. The opaque pointer has to be a
// std::string that outlives the monitor's use of it.
void
mon_capture(void *opaque, const char *format, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, ap);
    *static_cast<std::string *>(opaque) += buf;
}

// The manual cell-group change: its refusals in order, and a change asked
// during an E-RAB set-up queued as a deferred procedure of kind 3.
TEST_F(UeCmds, BearerCgChangeChecksAndQueue)
{
    LteUeCtx *ue = connected_ue();
    // Static, so the table stays in place for as long as the monitor uses it. The row of null
    // pointers marks its end.
    static const MonCmd rows[] = {
            {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)", "x",
             enb_mon_bearer_cg_change, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    // Empties the buffer first, so the text returned belongs to this one command.
    auto con = [&](const std::string &line) {
        out.clear();
        mon_exec(mon, line.c_str());
        return out;
    };
    const std::string id = std::to_string(ue->c.enb_ue_id);
    EXPECT_NE(con("!bearer_cg_change " + id).find("Syntax"), std::string::npos);
    EXPECT_EQ(con("!bearer_cg_change 999999 5"), "UE 999999 not found\n");
    EXPECT_EQ(con("!bearer_cg_change " + id + " 5"),
              "UE " + id + " does not support or cannot activate EN-DC\n");
    // EN-DC needs more than the capability bit: the UE's capabilities have to be complete and its
    // NR security present as well. With the three set, the command gets as far as the handover
    // check.
    ue->c.eutra_caps.en_dc_r15 = 1;
    ue->cap_complete = 1;
    ue->nr_sec_present = 1;
    ue->ho_state = 1;
    EXPECT_EQ(con("!bearer_cg_change " + id + " 5"),
              "A handover or PSCell change is in progress for UE " + id + "\n");
    ue->ho_state = 0;
    EXPECT_EQ(con("!bearer_cg_change " + id + " 5"),
              "UE " + id + " is not associated with ERAB ID 5\n");
    // An E-RAB on a bearer of the UE.
    Erab *e = static_cast<Erab *>(tvk_mallocz(sizeof(Erab)));
    e->type = CN_BEARER_MME;
    e->erab_id = 5;
    e->owner = &ue->c;
    e->drb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(e->drb, nullptr);
    list_add_tail(&e->link, &ue->c.erab_list);
    // An E-RAB that is itself being set up is refused outright. This differs from the case below,
    // where the E-RAB is idle and another procedure of the UE is running, so the request can wait.
    e->proc_state = ERAB_STATE_SETUP;
    EXPECT_EQ(con("!bearer_cg_change " + id + " 5"), "ERAB ID 5 is already being reconfigured\n");
    e->proc_state = ERAB_STATE_IDLE;
    // During an E-RAB set-up: queued with the list, nothing sent.
    rec.dcch.clear();
    ue->cn_bearer_proc_type = CN_BEARER_PROC_ERAB_SETUP;
    EXPECT_EQ(con("!bearer_cg_change " + id + " 5"), "");
    // The entry keeps the E-RAB ids and not pointers, so the bearers can be looked up again when
    // the queue runs.
    CnProcQueueEntry *q = ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->id_count, 1);
    EXPECT_EQ(q->ids[0], 5);
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(e->proc_state, ERAB_STATE_IDLE);
    // The set-up ends: the queue runs and takes the change.
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    // The queue is run by hand here, with the procedure type cleared first, because a procedure
    // still marked as running is what made the request wait.
    enb_ue_run_pending_cn_procs(&ue->c);
    EXPECT_EQ(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE), nullptr);
    mon_destroy(mon);
    list_del(&e->link);
    tvk_free(e);
    // Set back once more, since the change taken from the queue may have marked a procedure of its
    // own.
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
}

// A requested SCell list without the UE's active SCell: the SCell is
// deactivated first, and when the SCell timer finds them all deactivated
// the SCell release goes out (read back by tshark).
TEST_F(UeCmds, ScellListDeactivatesThenReleases)
{
    LteUeCtx *ue = connected_ue();
    // Sets the UE up as if this SCell had been configured and activated earlier: an entry in the
    // PCell's list, a serving-cell record, its bit in the mask and candidate 0, the position in
    // that list.
    LteScellEntry entry = {};
    entry.cell_id = cells[1]->cell_common.cell_id;
    entry.scheduling_cell_id = -1;
    CellCommon *pc = &cells[0]->cell_common;
    pc->scells = &entry;
    pc->scell_count = 1;
    UeServCell *sc = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(sc, nullptr);
    const int idx = sc->serv_cell_index;
    EXPECT_EQ(idx, 1);
    sc->active = 1;
    ue->scell_act_mask = 1u << sc->serv_cell_index;
    ue->scell_cand[0] = 0;
    ue->scell_cand_count = 1;
    rec.dcch.clear();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   "{\"enb_ue_id\": " + id + ", \"eutra_secondary_cell_list\": []}"),
              "");
    EXPECT_EQ(ue->scell_cand_count, 0);
    // The value 2 is the stage between active (1) and idle: the deactivation has been asked for
    // and the SCell timer has yet to finish it. The release may not go out before that, so no
    // message is expected here.
    EXPECT_EQ(sc->active, 2);
    EXPECT_TRUE(ue->sched.scell_ce_pending);
    EXPECT_TRUE(ue->scell_reconf_pending);
    EXPECT_TRUE(rec.dcch.empty());
    // 26 TTIs later the SCell is idle and the release goes.
    advance(30);
    // The SCell went idle and its serving-cell record was released with the
    // message.
    EXPECT_EQ(ue->c.serv_cell_count, 1);
    // The release is a single message, and it left during the 30 TTIs advanced above without a
    // further request.
    ASSERT_EQ(rec.dcch.size(), 1u);
    const auto rows = tshark({rec.dcch.back()}, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.SCellIndex_r10", "_ws.malformed"});
    // The entry is a local variable and GTEST_SKIP below returns from the test, so the cell's
    // pointer to it is dropped first.
    pc->scells = nullptr;
    pc->scell_count = 0;
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    EXPECT_EQ(rows[0], std::to_string(idx) + "|") << rows[0];
}

} // namespace

namespace
{

// The UE side confirms every reconfiguration it was sent.
void
complete_reconfigurations(UeCmds *t, LteUeCtx *ue)
{
    // The messages have to be taken in by the UE side before they are answered. Each open
    // reconfiguration slot then gets a completion carrying its own number, which frees it for
    // later messages.
    t->ue_read_dcch(ue);
    for (int i = 0; i < 4; i++) {
        if (ue->c.rrc_trans[i].kind != RRC_TRANS_RECONFIGURATION)
            continue;
        t->ue_send_dcch(ue,
                        encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                    "{ message c1: rrcConnectionReconfigurationComplete: { "
                                    "rrc-TransactionIdentifier " +
                                            std::to_string(i) +
                                            ", criticalExtensions "
                                            "rrcConnectionReconfigurationComplete-r8: { } } }"));
    }
}

// First configuration index of a period (ms) in the FDD tables of TS 36.213:
// Table 10.1.5-1 (sr-ConfigIndex), Table 7.2.2-1A (cqi-pmi-ConfigIndex),
// Table 8.2-1 (srs-ConfigIndex); -1 when the table has no such period.
int
first_index(const std::vector<std::pair<int, int>> &table, int period)
{
    // An index is the first one of its period plus the offset: a CQI period of 20 starts at 17, so
    // offset 3 is index 20.
    for (const auto &[first, p] : table)
        if (p == period)
            return first;
    return -1;
}
// Pairs of first index and period. Where a period P follows at once, it starts P indices after the
// first: period 5 uses 0 to 4, so period 10 starts at 5.
const std::vector<std::pair<int, int>> kSrTable = {{0, 5},   {5, 10},  {15, 20}, {35, 40},
                                                   {75, 80}, {155, 2}, {157, 1}};
// Period 160 uses 157 to 316. Index 317 is reserved, which is why period 32 starts at 318.
const std::vector<std::pair<int, int>> kCqiTable = {{0, 2},    {2, 5},    {7, 10},    {17, 20},
                                                    {37, 40},  {77, 80},  {157, 160}, {318, 32},
                                                    {350, 64}, {414, 128}};
const std::vector<std::pair<int, int>> kSrsTable = {{0, 2},   {2, 5},   {7, 10},    {17, 20},
                                                    {37, 40}, {77, 80}, {157, 160}, {317, 320}};

// The refusal for a UE that is neither LTE nor NR (an NB-IoT UE): nothing of
// the request is looked at, nothing sent.
TEST_F(UeCmds, RrcCnxReconfRefusesOtherUeTypes)
{
    LteUeCtx *ue = connected_ue();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    // A copy of the resources by value, to compare with after the refusals.
    const UeScRes before = ue->c.serv_cells[0]->res;
    ue->c.type = UE_TYPE_NBIOT;
    // One request of each sort, including the empty one and an index that an LTE UE might be
    // refused for. The same answer to all of them shows that the type is checked before the
    // fields.
    for (const std::string &extra : {std::string(""), std::string(", \"transmission_mode\": 0"),
                                     std::string(", \"pcell_cqi_pucch_res_idx\": 3"),
                                     std::string(", \"eutra_secondary_cell_list\": []"),
                                     std::string(", \"reconf_pucch_srs\": true")})
        EXPECT_EQ(call(enb_com_rrc_cnx_reconf, "{\"enb_ue_id\": " + id + extra + "}"),
                  "Manual RRC Connection Reconfiguration not supported for this UE type")
                << extra;
    ue->c.type = UE_TYPE_LTE;
    EXPECT_EQ(ue->manual_change_flags, 0);
    EXPECT_EQ(ue->c.serv_cells[0]->res.n2_pucch, before.n2_pucch);
    EXPECT_EQ(ue->c.serv_cells[0]->res.cqi_res, before.cqi_res);
    EXPECT_TRUE(rec.dcch.empty());
}

// A new PCell CQI resource: the slot of resource index i at offset o is
// o + (i / 12 x (12 / deltaPUCCH-Shift) + (i mod 12) / deltaPUCCH-Shift) x
// period, recomputed here; the old slot is freed, the new one taken, and
// the message carries i and the cqi-pmi-ConfigIndex of TS 36.213 Table
// 7.2.2-1A. A taken slot, a slot beyond the pool and a Cat-M UE with PUCCH
// format 2 repetitions are refused with nothing touched.
TEST_F(UeCmds, PcellCqiMoveToTheSlotOfTheFormula)
{
    LteUeCtx *ue = connected_ue();
    const std::string id = std::to_string(ue->c.enb_ue_id);
    auto req = [&](int idx, int off) {
        return "{\"enb_ue_id\": " + id + ", \"pcell_cqi_pucch_res_idx\": " + std::to_string(idx) +
               ", \"pcell_cqi_offset\": " + std::to_string(off) + "}";
    };
    LteCell *cl = cells[0];
    UeScRes *res = &ue->c.serv_cells[0]->res;
    const int p = res->cqi_period;
    // The largest offset among the cases is 7, so the period has to be longer for the offsets to
    // be distinct.
    ASSERT_GT(p, 7);
    // The pool is a table with one row per resource; this is the width of a row in subframes. It
    // has to be a multiple of the UE's period, or the occasions would not fit the row a whole
    // number of times.
    const int pool_period = cl->cqi_map_size / cl->cqi_resource_count;
    ASSERT_EQ(pool_period % p, 0);
    const int base = first_index(kCqiTable, p);
    ASSERT_GE(base, 0) << "period " << p;
    // Offsets clear of the UE's SR occasions.
    auto sr_clash = [&](int off) {
        // Steps through the CQI occasions of one row and looks for a subframe that also has an SR.
        // The test on sr_period keeps the remainder from being taken with zero when the UE has no
        // SR.
        for (int t = off; t < pool_period; t += p)
            if (ue->res.sr_period > 0 && t % ue->res.sr_period == ue->res.sr_offset)
                return true;
        return false;
    };
    struct Case {
        int shift, idx, off;
    } cases[] = {{2, 14, 3}, {2, 22, 5}, {3, 9, 2}, {3, 21, 7}, {1, 5, 6}, {4, 4, 1}};
    std::vector<Bytes> pdus;
    std::vector<int> want_idx, want_cfg;
    for (const Case &c : cases) {
        SCOPED_TRACE("deltaPUCCH-Shift " + std::to_string(c.shift) + ", index " +
                     std::to_string(c.idx));
        // Moves on to the next offset, wrapping at the period, until the CQI and the SR no longer
        // meet.
        int off = c.off % p;
        while (sr_clash(off))
            off = (off + 1) % p;
        cl->delta_pucch_shift = c.shift;
        // Has to follow the shift: it is the number of resources per RB, 6 for a shift of 2 and 4
        // for a shift of 3.
        cl->n2_per_rb = 12 / c.shift;
        // Index 14 with shift 2 gives 1 x 6 + 2 / 2 = 7, and index 21 with shift 3 gives 1 x 4 + 9
        // / 3 = 7: different indices can name the same row when the shift differs.
        const int k = (c.idx / 12) * (12 / c.shift) + (c.idx % 12) / c.shift;
        ASSERT_LT(k, cl->cqi_resource_count);
        // The resource number is offset + row x period with the offset below the period, so a
        // division gives the row back. Both are read before the request overwrites them.
        const int old_row = res->cqi_res / p, old_off = res->cqi_offset;
        // The expected map starts from the pool as it is now. Comparing the whole map later also
        // catches a write to any other slot.
        std::vector<uint8_t> want(cl->cqi_map, cl->cqi_map + cl->cqi_map_size);
        for (int t = 0; t < pool_period; t++) {
            if (t % p == old_off)
                want[(size_t)(old_row * pool_period + t)] = 0;
            if (t % p == off)
                want[(size_t)(k * pool_period + t)] = 1;
        }
        rec.dcch.clear();
        ASSERT_EQ(call(enb_com_rrc_cnx_reconf, req(c.idx, off)), "");
        EXPECT_EQ(res->cqi_res, off + k * p);
        EXPECT_EQ(res->cqi_offset, off);
        EXPECT_EQ(res->n2_pucch, c.idx);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), cl->cqi_map))
                << "the old slot freed, the new one taken, nothing else";
        ASSERT_EQ(rec.dcch.size(), 1u);
        pdus.push_back(rec.dcch.back());
        want_idx.push_back(c.idx);
        want_cfg.push_back(base + off);
        // Confirmed in each round, because the six cases share four transaction slots and would
        // run out of them otherwise.
        complete_reconfigurations(this, ue);
        EXPECT_EQ(ue->manual_change_flags, 0);
    }

    // Refusals, each with the UE and the pool as they were.
    const UeScRes kept = *res;
    const std::vector<uint8_t> pool(cl->cqi_map, cl->cqi_map + cl->cqi_map_size);
    auto unchanged = [&] {
        EXPECT_EQ(res->cqi_res, kept.cqi_res);
        EXPECT_EQ(res->cqi_offset, kept.cqi_offset);
        EXPECT_EQ(res->n2_pucch, kept.n2_pucch);
        EXPECT_EQ(ue->manual_change_flags, 0);
        EXPECT_TRUE(std::equal(pool.begin(), pool.end(), cl->cqi_map));
    };
    rec.dcch.clear();
    cl->delta_pucch_shift = 2;
    cl->n2_per_rb = 6;
    // Starts one past the current offset, so the refused requests aim at a slot other than the one
    // the UE holds.
    int free_off = (kept.cqi_offset + 1) % p;
    while (sr_clash(free_off))
        free_off = (free_off + 1) % p;
    // Resource index 16 (k = 8) at a slot another UE holds.
    const int k16 = 8;
    // One occupied subframe is enough to refuse the slot. The byte is restored afterwards so that
    // the same index can be accepted further down.
    uint8_t *other = &cl->cqi_map[(size_t)(k16 * pool_period + free_off)];
    const uint8_t saved = *other;
    *other = 1;
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(16, free_off)),
              "PCell cqi-PUCCH-ResourceIndex 16 not available");
    *other = saved;
    unchanged();
    // Index 24 gives k = 12, beyond the 12 resources of the pool.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(24, free_off)),
              "PCell cqi-PUCCH-ResourceIndex 24 not available");
    unchanged();
    // A Cat-M UE: refused with PUCCH format 2 repetitions (2 in CE mode A),
    // not without them.
    ue->br = 1;
    ue->br_cfg.pucch_rep = 1;
    ue->br_cfg.pucch_rep_f2 = 1;
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(16, free_off)),
              "CQI offset reconfiguration is not supported for Cat-M with PUCCH Format2 "
              "repetitions");
    unchanged();
    // With the repetitions of format 2 gone but pucch_rep still set, the same request is accepted,
    // so it is the format 2 setting that decides.
    ue->br_cfg.pucch_rep_f2 = 0;
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, req(16, free_off)), "");
    EXPECT_EQ(res->n2_pucch, 16);
    // The UE is turned back into a normal one before it confirms, as it was when the test began.
    ue->br_cfg.pucch_rep = 0;
    ue->br = 0;
    complete_reconfigurations(this, ue);
    rec.dcch.clear();

    // Only the messages of the six cases are decoded; the one sent for the Cat-M step was not
    // added to the list.
    const auto rows = tshark(
            pdus, std::vector<int>(pdus.size(), RRC_HOOK_DL_DCCH),
            {"lte-rrc.cqi_PUCCH_ResourceIndex", "lte-rrc.cqi_pmi_ConfigIndex", "_ws.malformed"});
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), pdus.size());
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(rows[i], std::to_string(want_idx[i]) + "|" + std::to_string(want_cfg[i]) + "|");
}

// "reconf_pucch_srs": the UE's SR, CQI and SRS configuration sent again
// (reason 4), read by tshark and checked against the UE's resources and the
// configuration-index tables of TS 36.213.
TEST_F(UeCmds, ReconfPucchSrsSendsTheResumeReconfiguration)
{
    LteUeCtx *ue = connected_ue();
    // The first srs-ConfigIndex of the cell's SRS period, as the cell's
    // start sets it.
    cells[0]->srs_config_index_base = lte_cell_srs_config_index_base(cells[0]->srs_period, 0);
    const std::string id = std::to_string(ue->c.enb_ue_id);
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf, "{\"enb_ue_id\": " + id + ", \"reconf_pucch_srs\": 5}"),
              "field 'reconf_pucch_srs': must be a boolean");
    // False is a valid value and means that nothing is to be sent again.
    EXPECT_EQ(call(enb_com_rrc_cnx_reconf,
                   "{\"enb_ue_id\": " + id + ", \"reconf_pucch_srs\": false}"),
              "");
    EXPECT_TRUE(rec.dcch.empty());
    EXPECT_EQ(
            call(enb_com_rrc_cnx_reconf, "{\"enb_ue_id\": " + id + ", \"reconf_pucch_srs\": true}"),
            "");
    ASSERT_EQ(rec.dcch.size(), 1u);
    // The transaction is looked up while it is still open. After the completion below its slot is
    // free and the number expected in the message could no longer be found.
    int tid = -1;
    for (int i = 0; i < 4; i++)
        if (ue->c.rrc_trans[i].kind == RRC_TRANS_RECONFIGURATION)
            tid = i;
    ASSERT_GE(tid, 0);
    EXPECT_EQ(ue->manual_change_flags, 0);
    const UeScRes *r = &ue->c.serv_cells[0]->res;
    ASSERT_GT(ue->res.sr_period, 0);
    ASSERT_GE(r->srs_slot, 0);
    // Each configuration index is the table's first index for the period plus the UE's offset,
    // worked out here from the test's own tables and not by the cell's code. The empty last column
    // stands for a message that is not malformed.
    const std::string want =
            "4,0|" + std::to_string(tid) + "|" + std::to_string(ue->res.n1_pucch_sr) + "|" +
            std::to_string(first_index(kSrTable, ue->res.sr_period) + ue->res.sr_offset) + "|" +
            std::to_string(r->n2_pucch) + "|" +
            std::to_string(first_index(kCqiTable, r->cqi_period) + r->cqi_offset) + "|" +
            std::to_string(first_index(kSrsTable, cells[0]->srs_period) + r->srs_offset) + "|";
    const auto rows = tshark(rec.dcch, {RRC_HOOK_DL_DCCH},
                             {"lte-rrc.c1", "lte-rrc.rrc_TransactionIdentifier",
                              "lte-rrc.sr_PUCCH_ResourceIndex", "lte-rrc.sr_ConfigIndex",
                              "lte-rrc.cqi_PUCCH_ResourceIndex", "lte-rrc.cqi_pmi_ConfigIndex",
                              "lte-rrc.srs_ConfigIndex", "_ws.malformed"});
    // Done before the skip, so the transaction is closed whether or not tshark can be run.
    complete_reconfigurations(this, ue);
    if (rows.empty())
        GTEST_SKIP() << "tshark is not available";
    ASSERT_EQ(rows.size(), 1u);
    // c1 4: rrcConnectionReconfiguration, then c1 0: its r8 extension.
    EXPECT_EQ(rows[0], want);
}

// "!bearer_cg_change" on an EPC UE whose list mixes an E-RAB on an LTE DRB
// and one on an NR DRB: refused in either order, also while an E-RAB
// procedure runs, with the UE, its E-RABs and its deferred queue untouched
// and nothing sent.
TEST_F(UeCmds, BearerCgChangeRefusesBearersOfDifferentRats)
{
    LteUeCtx *ue = connected_ue();
    // These three let the command past the EN-DC check, so the refusals below come from the
    // bearers.
    ue->c.eutra_caps.en_dc_r15 = 1;
    ue->cap_complete = 1;
    ue->nr_sec_present = 1;
    static const MonCmd rows[] = {
            {"!bearer_cg_change", "RAN_UE_ID (erab_id | pdu_session_id qos_flow_id)", "x",
             enb_mon_bearer_cg_change, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    MonCtx *mon = mon_create(rows, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, enb);
    std::string out;
    mon_set_output_hook(mon, mon_capture, &out);
    // E-RAB 5 on the UE's own (LTE) bearer, E-RAB 6 on a DRB of the NR
    // cell group.
    Rb *lte_drb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(lte_drb, nullptr);
    ASSERT_EQ(lte_drb->rbs->rat, MAC_RAT_LTE);
    // A bearer and its bearer set made by hand with little more than the RAT filled in. They are
    // not linked to the UE and can be reached only through E-RAB 6.
    Rbs *nr_rbs = static_cast<Rbs *>(tvk_mallocz(sizeof(Rbs)));
    nr_rbs->rat = MAC_RAT_NR;
    Rb *nr_drb = static_cast<Rb *>(tvk_mallocz(sizeof(Rb)));
    nr_drb->rbs = nr_rbs;
    nr_drb->type = RB_TYPE_DRB;
    nr_drb->split_type = RB_SPLIT_NONE;
    Erab *e[2];
    for (int i = 0; i < 2; i++) {
        e[i] = static_cast<Erab *>(tvk_mallocz(sizeof(Erab)));
        e[i]->type = CN_BEARER_MME;
        // The ids 5 and 6 used in the command lines below.
        e[i]->erab_id = (uint8_t)(5 + i);
        e[i]->owner = &ue->c;
        e[i]->drb = i == 0 ? lte_drb : nr_drb;
        e[i]->proc_state = ERAB_STATE_IDLE;
        list_add_tail(&e[i]->link, &ue->c.erab_list);
    }
    const std::string id = std::to_string(ue->c.enb_ue_id);
    // With no procedure running a valid change would start at once, and during a set-up it would
    // be queued. Trying both shows that the RATs are compared before that choice is made.
    for (int proc : {CN_BEARER_PROC_NONE, CN_BEARER_PROC_ERAB_SETUP}) {
        ue->cn_bearer_proc_type = proc;
        // The last list names E-RAB 5 twice before 6, so comparing the first two bearers alone
        // would miss the difference.
        for (const char *list : {" 5 6", " 6 5", " 5 5 6"}) {
            SCOPED_TRACE(std::string(list) + " during procedure " + std::to_string(proc));
            out.clear();
            rec.dcch.clear();
            mon_exec(mon, ("!bearer_cg_change " + id + list).c_str());
            EXPECT_EQ(out, "Cannot change CG for bearers of different RATs\n");
            // A queue head whose next pointer is still null has not been used yet and counts as
            // empty, as does a head that points to itself.
            EXPECT_TRUE(!ue->cn_proc_queue.next || list_empty(&ue->cn_proc_queue));
            EXPECT_EQ(ue_find_pending_cn_proc(&ue->c, CN_PROC_KIND_CG_CHANGE), nullptr);
            EXPECT_EQ(ue->cn_bearer_proc_type, proc);
            EXPECT_EQ(e[0]->proc_state, ERAB_STATE_IDLE);
            EXPECT_EQ(e[1]->proc_state, ERAB_STATE_IDLE);
            EXPECT_TRUE(rec.dcch.empty());
        }
    }
    ue->cn_bearer_proc_type = CN_BEARER_PROC_NONE;
    mon_destroy(mon);
    // The E-RABs go first because one of them refers to the hand-made bearer, which in turn refers
    // to its bearer set.
    for (Erab *x : e) {
        list_del(&x->link);
        tvk_free(x);
    }
    tvk_free(nr_drb);
    tvk_free(nr_rbs);
    EXPECT_TRUE(ue_read_dcch(ue).empty());
}

} // namespace
