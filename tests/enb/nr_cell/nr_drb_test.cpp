// Bearer templates of the NR cells: the value lists against the ENUMERATED
// types of the TS 38.331 ASN.1 module (read here from its text), the SRB
// defaults, the DRB template reader with its edge cases, the shared PDCP,
// split and 5QI readers against TS 23.501 Table 5.7.4-1, and the templates
// of the shipped configuration carried in an RRCReconfiguration built by
// the bearer writers, UPER-encoded and decoded by Wireshark (tshark).
#include "enb/nr_cell/nr_drb.h"

#include "../lte_cell/child_exit.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/json_field.h"
#include "common/json_parse.h"
#include "l2/rb_rrc.h"
#include "libcutils/alloc.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

/* ---- helpers ---- */

struct Json {
    JSONParseContext *ctx;
    JSONValue *v;
    explicit Json(const std::string &text)
    {
        ctx = json_parse_ctx_new(1);
        v = json_parse(ctx, text.c_str(), "drb.cfg", 1, 1);
        EXPECT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
    }
    ~Json()
    {
        json_free(v);
        json_parse_ctx_free(ctx);
    }
    std::string err() const
    {
        return json_parse_ctx_get_error(ctx);
    }
};

// A DRB template with AM RLC; @p pdcp, @p rlc and @p extra replace parts.
std::string
drb(int qi, const std::string &pdcp_extra = "", const std::string &rlc = "",
    const std::string &extra = "")
{
    return "{qci: " + std::to_string(qi) +
           ", pdcp_config: {discardTimer: 100, pdcp_SN_SizeUL: 18, pdcp_SN_SizeDL: 12,"
           " statusReportRequired: true, outOfOrderDelivery: false" +
           pdcp_extra + "}, rlc_config: " +
           (rlc.empty() ? "{ul_am: {sn_FieldLength: 18, t_PollRetransmit: 45, pollPDU: 64,"
                          " pollByte: 500, maxRetxThreshold: 32}, dl_am: {sn_FieldLength: 12,"
                          " t_Reassembly: 35, t_StatusProhibit: 10}}"
                        : rlc) +
           ", logical_channel_config: {priority: 13, prioritisedBitRate: 8,"
           " bucketSizeDuration: 100, logicalChannelGroup: 3}" +
           extra + "}";
}

struct Templates {
    NrDrbConfig *t = nullptr;
    int n = 0;
    ~Templates()
    {
        tvk_free(t);
    }
};

// Reads every element of the array @p text in a child; the exit status and
// the error text.
enb_test::Exit
read_in_child(const std::string &text, int sa)
{
    return enb_test::run_child([&] {
        Json j(text);
        Templates t;
        for (int i = 0; i < json_array_length(j.v); i++)
            nr_parse_drb_config(&t.t, &t.n, json_array_get(j.v, i), sa);
    });
}

/* ---- TS 38.331 ENUMERATED lists from the ASN.1 text ---- */

std::string
asn1_text()
{
    const std::string p = norvex_test::data_path("asn1/RRC-38331/NR-RRC-Definitions.asn");
    if (p.empty())
        return "";
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    // Comments out.
    return std::regex_replace(ss.str(), std::regex("--[^\n]*"), "");
}

// Items of the first "<name> ... ENUMERATED {...}" after @p anchor.
std::vector<std::string>
enum_items(const std::string &text, const std::string &anchor, const std::string &name)
{
    size_t from = anchor.empty() ? 0 : text.find(anchor);
    if (from == std::string::npos)
        return {};
    std::regex re("(^|[\\s,{])" + name + "\\s+(::=\\s*)?ENUMERATED\\s*\\{([^}]*)\\}");
    std::smatch m;
    std::string rest = text.substr(from);
    if (!std::regex_search(rest, m, re))
        return {};
    std::vector<std::string> items;
    std::stringstream s(m[3].str());
    std::string it;
    while (std::getline(s, it, ',')) {
        it = std::regex_replace(it, std::regex("\\s+"), "");
        if (!it.empty() && it != "..." && it.rfind("spare", 0) != 0)
            items.push_back(it);
    }
    return items;
}

// The number an item spells in the unit of the lists: ms45 -> 45, p64 -> 64,
// kB25 -> 25, mB8 -> 8000 (kB), t8 -> 8, kBps16 -> 16, b400 -> 400,
// ms0dot5 -> 0.5, size18 -> 18, len12bits -> 12; infinity -> @p inf.
double
spelled(std::string item, double inf)
{
    item = std::regex_replace(item, std::regex("-v1610$|-r1[0-9]$"), "");
    if (item == "infinity")
        return inf;
    std::smatch m;
    if (!std::regex_match(item, m, std::regex("([a-zA-Z]+?)([0-9]+)(dot([0-9]+))?(bits)?")))
        return NAN;
    double v = std::stod(m[2].str() + (m[4].matched ? "." + m[4].str() : ""));
    if (m[1].str() == "mB")
        v *= 1000;
    return v;
}

struct ListCase {
    const char *name;   ///< the item list's name in the module
    const char *anchor; ///< the type it lies in ("" for a type assignment)
    const int32_t *values;
    int count;
    double inf; ///< our value of "infinity"
};

TEST(NrDrbLists, MatchTheEnumerationsOfTs38331)
{
    const std::string text = asn1_text();
    if (text.empty())
        NORVEX_SKIP(norvex_test::data_missing("asn1/RRC-38331/NR-RRC-Definitions.asn"));
    const ListCase cases[] = {
            {"T-PollRetransmit", "", rrc_nr_t_poll_retransmit, 63, NAN},
            {"PollPDU", "", rrc_nr_poll_pdu, 24, 0},
            {"PollByte", "", rrc_nr_poll_byte_kb, 44, 0},
            {"maxRetxThreshold", "UL-AM-RLC ::=", rrc_max_retx, 8, NAN},
            {"T-Reassembly", "", rrc_nr_t_reassembly, 31, NAN},
            {"T-ReassemblyExt-r17", "", rrc_nr_t_reassembly_ext_r17, 8, NAN},
            {"T-StatusProhibit", "", rrc_t_status_prohibit, 62, NAN},
            {"discardTimer", "PDCP-Config ::=", rrc_nr_discard_timer, 16, 0},
            {"t-Reordering", "PDCP-Config ::=", rrc_nr_pdcp_t_reordering, 36, NAN},
            {"prioritisedBitRate", "LogicalChannelConfig ::=", rrc_nr_pbr, 16, -1},
            {"bucketSizeDuration", "LogicalChannelConfig ::=", rrc_nr_bucket, 9, NAN},
            {"UL-DataSplitThreshold", "", nr_list_ul_data_split_threshold, 24, -1},
            {"t-Reordering-r17", "MRB-PDCP-ConfigBroadcast-r17 ::=", rrc_nr_mrb_t_reordering, 8,
             NAN},
    };
    for (const ListCase &c : cases) {
        const std::vector<std::string> items = enum_items(text, c.anchor, c.name);
        ASSERT_EQ((int)items.size(), c.count) << c.name;
        for (int i = 0; i < c.count; i++)
            EXPECT_EQ(spelled(items[i], c.inf), (double)c.values[i])
                    << c.name << " index " << i << ": " << items[i];
    }
    // The one extension of the discard timer, the Rel-16 extension values
    // of the discard timer and the sequence-number sizes of the keys.
    EXPECT_EQ(enum_items(text, "", "DiscardTimerExt2-r17"), std::vector<std::string>{"ms2000"});
    EXPECT_EQ(spelled(enum_items(text, "", "DiscardTimerExt2-r17")[0], 0), NR_DISCARD_TIMER_EXT);
    const std::vector<std::string> ext16 = enum_items(text, "", "DiscardTimerExt-r16");
    ASSERT_EQ(ext16.size(), 6u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(spelled(ext16[i], NAN), rrc_nr_discard_timer_ext_r16[i]) << ext16[i];
    EXPECT_EQ(enum_items(text, "", "SN-FieldLengthAM"),
              (std::vector<std::string>{"size12", "size18"}));
    EXPECT_EQ(enum_items(text, "", "SN-FieldLengthUM"),
              (std::vector<std::string>{"size6", "size12"}));
    EXPECT_EQ(enum_items(text, "PDCP-Config ::=", "pdcp-SN-SizeUL"),
              (std::vector<std::string>{"len12bits", "len18bits"}));
}

/* ---- SRB templates ---- */

TEST(NrSrbConfig, DefaultsAndOverrides)
{
    NrSrbConfig s[3];
    for (auto &x : s)
        nr_srb_config_defaults(&x);
    // TS 38.331 9.2.1 default RLC values of SRBs.
    EXPECT_EQ(rrc_nr_t_poll_retransmit[s[0].t_poll_retransmit], 45);
    EXPECT_EQ(rrc_nr_poll_pdu[s[0].poll_pdu], 0);
    EXPECT_EQ(rrc_nr_poll_byte_kb[s[0].poll_byte], 0);
    EXPECT_EQ(rrc_max_retx[s[0].max_retx_threshold], 8);
    EXPECT_EQ(rrc_nr_t_reassembly[s[0].t_reassembly], 35);
    EXPECT_EQ(s[0].t_reassembly_ext, -1);
    EXPECT_EQ(rrc_t_status_prohibit[s[0].t_status_prohibit], 0);

    Json j("[{id: 2, t_PollRetransmit: 4000, pollPDU: 65536, pollByte: 40000,"
           " maxRetxThreshold: 32, t_Reassembly: 220, t_StatusProhibit: 2400, sdt_allowed: true},"
           " {id: 3, t_Reassembly: 200}]");
    nr_parse_srb_config(s, json_array_get(j.v, 0));
    nr_parse_srb_config(s, json_array_get(j.v, 1));
    EXPECT_EQ(rrc_nr_t_poll_retransmit[s[1].t_poll_retransmit], 4000);
    EXPECT_EQ(rrc_nr_poll_pdu[s[1].poll_pdu], 65536);
    EXPECT_EQ(rrc_nr_poll_byte_kb[s[1].poll_byte], 40000);
    EXPECT_EQ(rrc_max_retx[s[1].max_retx_threshold], 32);
    EXPECT_EQ(s[1].t_reassembly, 30); // 200 ms with the extension
    EXPECT_EQ(rrc_nr_t_reassembly_ext_r17[s[1].t_reassembly_ext], 220);
    EXPECT_EQ(rrc_t_status_prohibit[s[1].t_status_prohibit], 2400);
    EXPECT_EQ(s[1].sdt_allowed, 1);
    EXPECT_EQ(rrc_nr_t_reassembly[s[2].t_reassembly], 200);
    EXPECT_EQ(s[2].t_reassembly_ext, -1);

    struct Bad {
        const char *entry;
        const char *err;
    } const bad[] = {
            {"{id: 1, t_PollRetransmit: 4}",
             "drb.cfg:1: do not use v1610 extension for t_PollRetransmit field"},
            {"{id: 4}", "field 'id': range is [1:3]"},
            {"{id: 1, maxRetxThreshold: 5}",
             "field 'maxRetxThreshold': expected values are: 1 2 3 4 6 8 16 32"},
            {"{id: 1, t_Reassembly: 230}", "field 't_Reassembly': expected values are: 210 220"},
    };
    for (const Bad &b : bad) {
        const enb_test::Exit e = enb_test::run_child([&] {
            Json k(b.entry);
            NrSrbConfig t[3];
            nr_parse_srb_config(t, k.v);
        });
        EXPECT_EQ(e.status, 10) << b.entry;
        EXPECT_NE(e.err.find(b.err), std::string::npos) << b.entry << ": " << e.err;
    }
}

/* ---- DRB templates ---- */

TEST(NrDrbConfig, TemplateValues)
{
    Json j("[" + drb(9, ", t_Reordering: 100") + "," +
           drb(5,
               ", discardTimer: 2000, headerCompression: {maxCID: 15, profile0x0001: true,"
               " profile0x0002: false, profile0x0004: true, ir_period: 7},"
               " discardTimerExt_r16: 0.5, sn_GapReport_r18: true",
               "{ul_am: {sn_FieldLength: 12, t_PollRetransmit: 4000, t_PollRetransmit_v1610: 3,"
               " pollPDU: 0, pollByte: 0, maxRetxThreshold: 1}, dl_am: {sn_FieldLength: 18,"
               " t_Reassembly: 220, t_StatusProhibit: 2400, t_StatusProhibit_v1610: 1}}",
               ", nr_dc_split: {type: 'scg', ul_data_threshold: 6553600,"
               " secondary_path_dl_ratio: 0.25}, use_for_en_dc: false, need_sps: 'both',"
               " tx_fifo_size: 1000, \"5qi_qos\": {priority_level: 3, averaging_window: 100}") +
           "," + drb(1, "", "{dl_um: {sn_FieldLength: 12, t_Reassembly: 1100}}") + "," +
           drb(2, "", "{ul_um: {sn_FieldLength: 6}, dl_um: {sn_FieldLength: 6, t_Reassembly: 0}}") +
           "," + drb(3, "", "{ul_um: {sn_FieldLength: 12}}") + "]");
    Templates t;
    for (int i = 0; i < json_array_length(j.v); i++)
        nr_parse_drb_config(&t.t, &t.n, json_array_get(j.v, i), 1);
    ASSERT_EQ(t.n, 5);

    const NrDrbConfig &a = t.t[0];
    EXPECT_EQ(a.qi, 9);
    EXPECT_EQ(a.use_for_mr_dc_scg, 1); // use_for_en_dc defaults to true
    EXPECT_EQ(rrc_nr_discard_timer[a.pdcp.discard_timer], 100);
    EXPECT_EQ(a.pdcp.discard_timer_ext, 0);
    EXPECT_EQ(a.pdcp.sn_size_ul, 1);
    EXPECT_EQ(a.pdcp.sn_size_dl, 0);
    EXPECT_EQ(a.pdcp.rohc, 0);
    EXPECT_EQ(a.force_ipv4_zero_udp_checksum, 1);
    EXPECT_EQ(a.ir_period, 25);
    EXPECT_EQ(a.pdcp.t_reordering_present, 1);
    EXPECT_EQ(rrc_nr_pdcp_t_reordering[a.pdcp.t_reordering], 100);
    EXPECT_EQ(a.pdcp.discard_timer_ext_r16, -1);
    EXPECT_EQ(a.split.type, 0);
    EXPECT_EQ(nr_list_ul_data_split_threshold[a.split.ul_data_threshold], -1);
    EXPECT_EQ(a.split.secondary_path_dl_ratio, -1);
    EXPECT_EQ(a.rlc_mode, NR_RLC_AM);
    EXPECT_EQ(a.ul_sn_size, 1);
    EXPECT_EQ(rrc_nr_t_poll_retransmit[a.t_poll_retransmit], 45);
    EXPECT_EQ(a.t_poll_retransmit_v1610, -1);
    EXPECT_EQ(rrc_nr_poll_pdu[a.poll_pdu], 64);
    EXPECT_EQ(rrc_nr_poll_byte_kb[a.poll_byte], 500);
    EXPECT_EQ(rrc_max_retx[a.max_retx_threshold], 32);
    EXPECT_EQ(a.dl_sn_size, 0);
    EXPECT_EQ(rrc_nr_t_reassembly[a.t_reassembly], 35);
    EXPECT_EQ(a.t_reassembly_ext, -1);
    EXPECT_EQ(rrc_t_status_prohibit[a.t_status_prohibit], 10);
    EXPECT_EQ(a.priority, 13);
    EXPECT_EQ(rrc_nr_pbr[a.prioritised_bit_rate], 8);
    EXPECT_EQ(rrc_nr_bucket[a.bucket_size_duration], 100);
    EXPECT_EQ(a.logical_channel_group, 3);
    EXPECT_EQ(a.qos.priority_level, 90); // TS 23.501: 5QI 9
    EXPECT_EQ(a.qos.averaging_window, 0);
    EXPECT_EQ(a.tx_fifo_size, 10485760);
    EXPECT_EQ(a.need_sps, 0);

    const NrDrbConfig &b = t.t[1];
    // 2000 ms: the base index of 1500 ms with the extension.
    EXPECT_EQ(b.pdcp.discard_timer, 14);
    EXPECT_EQ(rrc_nr_discard_timer[b.pdcp.discard_timer], 1500);
    EXPECT_EQ(b.pdcp.discard_timer_ext, 2000);
    EXPECT_EQ(b.pdcp.rohc, 1);
    EXPECT_EQ(b.pdcp.max_cid, 15);
    EXPECT_EQ(b.pdcp.profile_0001, 1);
    EXPECT_EQ(b.pdcp.profile_0002, 0);
    EXPECT_EQ(b.pdcp.profile_0004, 1);
    EXPECT_EQ(b.ir_period, 7);
    EXPECT_EQ(b.pdcp.discard_timer_ext_r16, 0);
    EXPECT_EQ(b.pdcp.sn_gap_report_r18, 1);
    EXPECT_EQ(b.split.type, 2);
    EXPECT_EQ(nr_list_ul_data_split_threshold[b.split.ul_data_threshold], 6553600);
    EXPECT_FLOAT_EQ(b.split.secondary_path_dl_ratio, 0.25f);
    EXPECT_EQ(b.use_for_mr_dc_scg, 0);
    EXPECT_EQ(rrc_nr_t_poll_retransmit[b.t_poll_retransmit], 4000);
    EXPECT_EQ(b.t_poll_retransmit_v1610, 2); // 3 ms
    EXPECT_EQ(rrc_nr_poll_pdu[b.poll_pdu], 0);
    EXPECT_EQ(rrc_nr_poll_byte_kb[b.poll_byte], 0);
    // 220 ms: base 30 (200 ms), extension 1.
    EXPECT_EQ(b.t_reassembly, 30);
    EXPECT_EQ(b.t_reassembly_ext, 1);
    EXPECT_EQ(rrc_t_status_prohibit[b.t_status_prohibit], 2400);
    EXPECT_EQ(b.t_status_prohibit_v1610, 0);
    EXPECT_EQ(b.qos.priority_level, 3);
    EXPECT_EQ(b.qos.averaging_window, 100);
    EXPECT_EQ(b.tx_fifo_size, 1000);
    EXPECT_EQ(b.need_sps, 3);

    // RLC modes from the direction objects present.
    EXPECT_EQ(t.t[2].rlc_mode, NR_RLC_UM_DL);
    EXPECT_EQ(t.t[2].dl_sn_size, 1);
    EXPECT_EQ(t.t[2].t_reassembly, 30);
    EXPECT_EQ(rrc_nr_t_reassembly_ext_r17[t.t[2].t_reassembly_ext], 1100);
    EXPECT_EQ(t.t[3].rlc_mode, NR_RLC_UM_BI);
    EXPECT_EQ(t.t[3].ul_sn_size, 0);
    EXPECT_EQ(t.t[3].t_reassembly, 0);
    EXPECT_EQ(t.t[4].rlc_mode, NR_RLC_UM_UL);
    EXPECT_EQ(t.t[4].ul_sn_size, 1);
}

TEST(NrDrbConfig, Refusals)
{
    struct Case {
        const char *name;
        std::string text;
        int sa;
        const char *err;
    } const cases[] = {
            {"discard 1000", "[" + drb(9, ", discardTimer: 1000") + "]", 1,
             "field 'discardTimer': expected values are: 10 20 30 40 50 60 75 100 150 200 250 "
             "300 500 750 1500 0"},
            {"discard 3000", "[" + drb(9, ", discardTimer: 3000") + "]", 1,
             "field 'discardTimer': expected values are: 2000"},
            {"duplicate", "[" + drb(9) + "," + drb(9) + "]", 1, "duplicate QCI/5QI definition"},
            {"no RLC direction", "[" + drb(9, "", "{}") + "]", 1,
             "expecting ul_am, ul_um or dl_um field"},
            {"ul_am without dl_am", "[" + drb(9, "", "{ul_am: {}}") + "]", 1,
             "expecting 'dl_am' field"},
            {"t_Reassembly 205",
             "[" + drb(9, "", "{dl_um: {sn_FieldLength: 6, t_Reassembly: 205}}") + "]", 1,
             "field 't_Reassembly': expected values are: 0 5 10"},
            {"5QI 200 without QoS in an SA cell", "[" + drb(200) + "]", 1,
             "expecting '5qi_qos' field"},
            {"priority level", "[" + drb(200, "", "", ", \"5qi_qos\": {priority_level: 128}") + "]",
             1, "field 'priority_level': range is [1:127]"},
            {"logical channel group",
             "[" +
                     drb(9).replace(drb(9).find("logicalChannelGroup: 3"), 22,
                                    "logicalChannelGroup: 8") +
                     "]",
             1, "field 'logicalChannelGroup': range is [0:7]"},
            {"split type", "[" + drb(9, "", "", ", nr_dc_split: {type: 'both'}") + "]", 1,
             "expected values are: \"mcg\", \"scg\""},
            {"SN size", "[" + drb(9, ", pdcp_SN_SizeUL: 15") + "]", 1,
             "expected values are: \"12\", \"18\""},
    };
    for (const Case &c : cases) {
        const enb_test::Exit e = read_in_child(c.text, c.sa);
        EXPECT_EQ(e.status, 10) << c.name << ": " << e.err;
        EXPECT_NE(e.err.find(c.err), std::string::npos) << c.name << ": " << e.err;
    }
    // Without SIB1 a 5QI without standardized values is taken with zeros.
    Json j("[" + drb(200) + "," + drb(201, "", "", ", \"5qi_qos\": {priority_level: 128}") + "]");
    Templates t;
    for (int i = 0; i < 2; i++)
        nr_parse_drb_config(&t.t, &t.n, json_array_get(j.v, i), 0);
    ASSERT_EQ(t.n, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(t.t[i].qos.priority_level, 0);
        EXPECT_EQ(t.t[i].qos.averaging_window, 0);
    }
}

// TS 23.501 Table 5.7.4-1, default priority level and averaging window of
// the standardized 5QIs, written out here.
TEST(Nr5qiQos, StandardizedValues)
{
    struct Row {
        int qi, priority, window;
    } const rows[] = {
            {1, 20, 2000},  {2, 40, 2000},  {3, 30, 2000},  {4, 50, 2000},  {65, 7, 2000},
            {66, 20, 2000}, {67, 15, 2000}, {71, 56, 2000}, {72, 56, 2000}, {73, 56, 2000},
            {74, 56, 2000}, {76, 56, 2000}, {5, 10, 0},     {6, 60, 0},     {7, 70, 0},
            {8, 80, 0},     {9, 90, 0},     {10, 90, 0},    {69, 5, 0},     {70, 55, 0},
            {79, 65, 0},    {80, 68, 0},    {82, 19, 2000}, {83, 22, 2000}, {84, 24, 2000},
            {85, 21, 2000}, {86, 18, 2000}, {87, 25, 2000}, {88, 25, 2000}, {89, 25, 2000},
            {90, 25, 2000},
    };
    int found = 0;
    for (int qi = 0; qi < 256; qi++) {
        Nr5qiQos q{};
        const Row *r = nullptr;
        for (const Row &x : rows)
            if (x.qi == qi)
                r = &x;
        EXPECT_EQ(nr_5qi_std_qos(&q, qi), r ? 0 : -1) << qi;
        if (!r)
            continue;
        found++;
        EXPECT_EQ(q.priority_level, r->priority) << qi;
        EXPECT_EQ(q.averaging_window, r->window) << qi;
    }
    EXPECT_EQ(found, 31);
}

TEST(NrSharedReaders, PdcpAndSplit)
{
    Json j("{pdcp: {discardTimer: 0, pdcp_SN_SizeUL: 12, pdcp_SN_SizeDL: 12,"
           " statusReportRequired: false, outOfOrderDelivery: true, sn_GapReport_r18: true,"
           " restrict_to_ng_enb: true, headerCompression: null},"
           " bad: {discardTimer: 0, pdcp_SN_SizeUL: 12, pdcp_SN_SizeDL: 12,"
           " statusReportRequired: false}, split: {type: 'mcg'}}");
    NrPdcpTemplate p;
    uint8_t fz = 0, restrict_ng = 0;
    int32_t ir = 0;
    ASSERT_EQ(nr_parse_pdcp_config(json_object_get(j.v, "pdcp"), &p, &fz, &ir, &restrict_ng), 0)
            << j.err();
    EXPECT_EQ(rrc_nr_discard_timer[p.discard_timer], 0);
    EXPECT_EQ(p.rohc, 0);
    EXPECT_EQ(fz, 1);
    EXPECT_EQ(ir, 25);
    EXPECT_EQ(p.out_of_order_delivery, 1);
    EXPECT_EQ(p.sn_gap_report_r18, 0); // only read without out-of-order delivery
    EXPECT_EQ(restrict_ng, 1);
    EXPECT_EQ(nr_parse_pdcp_config(json_object_get(j.v, "bad"), &p, &fz, &ir, nullptr), -1);
    EXPECT_NE(j.err().find("expecting 'outOfOrderDelivery' field"), std::string::npos) << j.err();

    NrDcSplit s;
    ASSERT_EQ(nr_parse_dc_split(&s, j.v, "split"), 0);
    EXPECT_EQ(s.type, 1);
    EXPECT_EQ(nr_list_ul_data_split_threshold[s.ul_data_threshold], -1);
    EXPECT_EQ(s.secondary_path_dl_ratio, -1);
    ASSERT_EQ(nr_parse_dc_split(&s, j.v, "absent"), 0);
    EXPECT_EQ(s.type, 0);
}

/* ---- the shipped templates on the air interface ---- */

struct BearerSet {
    TimerWheel wheel{};
    Rbs rbs{};
    BearerSet()
    {
        lte_timer_wheel_init(&wheel, 256, 0);
        RbsInit in{};
        in.rat = MAC_RAT_NR;
        in.clock = &wheel;
        rbs_init(&rbs, &in);
    }
    ~BearerSet()
    {
        rbs_free(&rbs);
        lte_timer_wheel_end(&wheel);
    }
};

// The RRC entries of a template, enumerations copied by index.
void
template_to_rrc(const NrDrbConfig &t, int drb_id, int lcid, NrRrc_DRB_ToAddMod *d,
                NrRrc_RLC_BearerConfig *c)
{
    d->cnAssociation_present = 1;
    d->cnAssociation.choice = 1;
    d->cnAssociation.u.sdap_Config.pdu_Session = 1;
    d->cnAssociation.u.sdap_Config.sdap_HeaderDL = 1;
    d->cnAssociation.u.sdap_Config.sdap_HeaderUL = 1;
    d->cnAssociation.u.sdap_Config.defaultDRB = t.qi == 9;
    d->drb_Identity = (uint32_t)drb_id;
    d->pdcp_Config_present = 1;
    NrRrc_PDCP_Config &pc = d->pdcp_Config;
    pc.drb_present = 1;
    pc.drb.discardTimer_present = 1;
    pc.drb.discardTimer = (uint32_t)t.pdcp.discard_timer;
    pc.drb.pdcp_SN_SizeUL_present = pc.drb.pdcp_SN_SizeDL_present = 1;
    pc.drb.pdcp_SN_SizeUL = t.pdcp.sn_size_ul;
    pc.drb.pdcp_SN_SizeDL = t.pdcp.sn_size_dl;
    if (t.pdcp.rohc) {
        pc.drb.headerCompression.choice = 1;
        auto &r = pc.drb.headerCompression.u.rohc;
        r.maxCID = (uint32_t)t.pdcp.max_cid;
        r.profiles.profile0x0001 = t.pdcp.profile_0001;
        r.profiles.profile0x0002 = t.pdcp.profile_0002;
        r.profiles.profile0x0004 = t.pdcp.profile_0004;
    }
    pc.drb.statusReportRequired_present = t.pdcp.status_report_required;
    pc.drb.outOfOrderDelivery_present = t.pdcp.out_of_order_delivery;
    pc.t_Reordering_present = t.pdcp.t_reordering_present;
    pc.t_Reordering = (uint32_t)t.pdcp.t_reordering;

    c->logicalChannelIdentity = (uint32_t)lcid;
    c->servedRadioBearer_present = 1;
    c->servedRadioBearer.choice = 1;
    c->servedRadioBearer.u.drb_Identity = (uint32_t)drb_id;
    c->rlc_Config_present = 1;
    c->rlc_Config.choice = t.rlc_mode;
    if (t.rlc_mode == NR_RLC_AM) {
        NrRrc_UL_AM_RLC &ul = c->rlc_Config.u.am.ul_AM_RLC;
        NrRrc_DL_AM_RLC &dl = c->rlc_Config.u.am.dl_AM_RLC;
        ul.sn_FieldLength_present = dl.sn_FieldLength_present = 1;
        ul.sn_FieldLength = t.ul_sn_size;
        dl.sn_FieldLength = t.dl_sn_size;
        ul.t_PollRetransmit = (uint32_t)t.t_poll_retransmit;
        ul.pollPDU = (uint32_t)t.poll_pdu;
        ul.pollByte = (uint32_t)t.poll_byte;
        ul.maxRetxThreshold = (uint32_t)t.max_retx_threshold;
        dl.t_Reassembly = (uint32_t)t.t_reassembly;
        dl.t_StatusProhibit = (uint32_t)t.t_status_prohibit;
    } else if (t.rlc_mode == NR_RLC_UM_BI) {
        auto &bi = c->rlc_Config.u.um_Bi_Directional;
        bi.ul_UM_RLC.sn_FieldLength_present = bi.dl_UM_RLC.sn_FieldLength_present = 1;
        bi.ul_UM_RLC.sn_FieldLength = t.ul_sn_size;
        bi.dl_UM_RLC.sn_FieldLength = t.dl_sn_size;
        bi.dl_UM_RLC.t_Reassembly = (uint32_t)t.t_reassembly;
    }
    c->mac_LogicalChannelConfig_present = 1;
    auto &u = c->mac_LogicalChannelConfig.ul_SpecificParameters;
    c->mac_LogicalChannelConfig.ul_SpecificParameters_present = 1;
    u.priority = t.priority;
    u.prioritisedBitRate = (uint32_t)t.prioritised_bit_rate;
    u.bucketSizeDuration = (uint32_t)t.bucket_size_duration;
    u.logicalChannelGroup_present = 1;
    u.logicalChannelGroup = t.logical_channel_group;
    u.schedulingRequestID_present = 1;
    u.schedulingRequestID = 0;
}

void
put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

// A pcap of one exported PDU for the dissector @p name.
void
write_pcap(const std::string &path, const char *name, const uint8_t *pdu, size_t len)
{
    std::vector<uint8_t> f, r;
    put32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    put32(f, 252); // exported PDUs
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    put32(f, 0);
    put32(f, 0);
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// The display name of a configured value as tshark prints it.
std::string
ms(const JSONValue *o, const char *key, const char *prefix = "ms")
{
    int v = json_get_int_fatal(o, key);
    if (v == 0 && strcmp(prefix, "ms") != 0)
        return "infinity";
    return prefix + std::to_string(v);
}

TEST(NrDrbConfig, ShippedTemplatesDecodedByTshark)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    JSONParseContext *ctx = json_parse_ctx_new(1);
    const std::string cfg = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";
    JSONValue *root = json_read_file(ctx, cfg.c_str());
    ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
    JSONValue *cell = json_array_get(json_object_get(root, "nr_cell_list"), 0);
    JSONValue *list = json_object_get(cell, "drb_config");
    ASSERT_NE(list, nullptr);
    Templates t;
    for (int i = 0; i < json_array_length(list); i++)
        nr_parse_drb_config(&t.t, &t.n, json_array_get(list, i), 1);
    ASSERT_GE(t.n, 1);

    // Each template through the bearer readers and writers into an
    // RRCReconfiguration: DRBs in radioBearerConfig, RLC bearers in the
    // secondary cell group.
    BearerSet set;
    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    ies.radioBearerConfig_present = 1;
    ies.radioBearerConfig.drb_ToAddModList_present = 1;
    auto &dl = ies.radioBearerConfig.drb_ToAddModList;
    dl.elems = static_cast<decltype(dl.elems)>(asn1_mallocz(sizeof(*dl.elems) * (size_t)t.n));
    dl.count = dl.capacity = (uint64_t)t.n;
    cg->cellGroupId = 1;
    cg->rlc_BearerToAddModList_present = 1;
    auto &bl = cg->rlc_BearerToAddModList;
    bl.elems = static_cast<decltype(bl.elems)>(asn1_mallocz(sizeof(*bl.elems) * (size_t)t.n));
    bl.count = bl.capacity = (uint64_t)t.n;
    for (int i = 0; i < t.n; i++) {
        auto *d = static_cast<NrRrc_DRB_ToAddMod *>(asn1_new_value(asn1_type_nr_rrc_DRB_ToAddMod));
        auto *c = static_cast<NrRrc_RLC_BearerConfig *>(
                asn1_new_value(asn1_type_nr_rrc_RLC_BearerConfig));
        template_to_rrc(t.t[i], i + 1, i + 4, d, c);
        DrbFillArgs a{};
        a.tx_fifo_size = t.t[i].tx_fifo_size;
        a.ir_period = t.t[i].ir_period;
        a.force_ipv4_zero_udp_checksum = t.t[i].force_ipv4_zero_udp_checksum;
        RbParams p;
        ASSERT_EQ(fill_rbp_from_drb_add_nr(&p, d, &a, c, &set.rbs, false), 0) << i;
        Rb *rb = rb_alloc(&set.rbs, &p);
        ASSERT_NE(rb, nullptr);
        fill_nr_rlc_bearer_config_from_rb_params(&bl.elems[i], rb);
        dl.elems[i].drb_Identity = d->drb_Identity;
        dl.elems[i].cnAssociation_present = 1;
        dl.elems[i].cnAssociation = d->cnAssociation;
        dl.elems[i].pdcp_Config_present = 1;
        int level = 0;
        fill_nr_pdcp_from_rb_params(&dl.elems[i].pdcp_Config, rb->pdcp.entity, &level);
        d->cnAssociation_present = 0; // moved
        asn1_free_value(asn1_type_nr_rrc_DRB_ToAddMod, d);
        asn1_free_value(asn1_type_nr_rrc_RLC_BearerConfig, c);
    }
    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_GT(cg_len, 0);
    ies.secondaryCellGroup_present = 1;
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_GT(len, 0);
    char dir[] = "/tmp/norvex_nrdrb_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/drb.pcap";
    write_pcap(pcap, "nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    int st = 0;
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;

    // The configured values of every template, in the dissector's names, in
    // order: the RLC bearers (secondary cell group) come after the DRBs.
    std::vector<std::string> want;
    for (int i = 0; i < json_array_length(list); i++) {
        const JSONValue *e = json_array_get(list, i);
        const JSONValue *pc = json_object_get(e, "pdcp_config");
        const int dt = json_get_int_fatal(pc, "discardTimer");
        want.push_back("drb-Identity: " + std::to_string(i + 1));
        want.push_back("discardTimer: " + (dt ? "ms" + std::to_string(dt) : "infinity"));
        want.push_back("pdcp-SN-SizeUL: len" +
                       std::to_string(json_get_int_fatal(pc, "pdcp_SN_SizeUL")) + "bits");
        want.push_back("pdcp-SN-SizeDL: len" +
                       std::to_string(json_get_int_fatal(pc, "pdcp_SN_SizeDL")) + "bits");
        const JSONValue *hc = json_object_get(pc, "headerCompression");
        if (hc) {
            // maxCID 15 is the DEFAULT of the IE and so not encoded.
            want.push_back("headerCompression: rohc");
            const int max_cid = json_get_int_fatal(hc, "maxCID");
            if (max_cid != 15)
                want.push_back("maxCID: " + std::to_string(max_cid));
            for (const char *prof : {"profile0x0001", "profile0x0002"})
                want.push_back(std::string(prof) + ": " +
                               (json_get_bool_fatal(hc, prof) ? "True" : "False"));
        } else
            want.push_back("notUsed: NULL");
        if (json_get_bool_fatal(pc, "statusReportRequired"))
            want.push_back("statusReportRequired: true");
        if (json_object_get(pc, "t_Reordering"))
            want.push_back("t-Reordering: " + ms(pc, "t_Reordering"));
    }
    for (int i = 0; i < json_array_length(list); i++) {
        const JSONValue *e = json_array_get(list, i);
        const JSONValue *rlc = json_object_get(e, "rlc_config");
        const JSONValue *lc = json_object_get(e, "logical_channel_config");
        want.push_back("logicalChannelIdentity: " + std::to_string(i + 4));
        if (const JSONValue *ul = json_object_get(rlc, "ul_am")) {
            const JSONValue *dla = json_object_get(rlc, "dl_am");
            want.push_back("sn-FieldLength: size" +
                           std::to_string(json_get_int_fatal(ul, "sn_FieldLength")));
            want.push_back("t-PollRetransmit: " + ms(ul, "t_PollRetransmit"));
            want.push_back("pollPDU: " + ms(ul, "pollPDU", "p"));
            want.push_back("pollByte: " + ms(ul, "pollByte", "kB"));
            want.push_back("maxRetxThreshold: " + ms(ul, "maxRetxThreshold", "t"));
            want.push_back("sn-FieldLength: size" +
                           std::to_string(json_get_int_fatal(dla, "sn_FieldLength")));
            want.push_back("t-Reassembly: " + ms(dla, "t_Reassembly"));
            want.push_back("t-StatusProhibit: " + ms(dla, "t_StatusProhibit"));
        } else {
            const JSONValue *ul_um = json_object_get(rlc, "ul_um");
            const JSONValue *dl_um = json_object_get(rlc, "dl_um");
            want.push_back("sn-FieldLength: size" +
                           std::to_string(json_get_int_fatal(ul_um, "sn_FieldLength")));
            want.push_back("sn-FieldLength: size" +
                           std::to_string(json_get_int_fatal(dl_um, "sn_FieldLength")));
            want.push_back("t-Reassembly: " + ms(dl_um, "t_Reassembly"));
        }
        want.push_back("priority: " + std::to_string(json_get_int_fatal(lc, "priority")));
        const int pbr = json_get_int_fatal(lc, "prioritisedBitRate");
        want.push_back("prioritisedBitRate: " +
                       (pbr < 0 ? std::string("infinity") : "kBps" + std::to_string(pbr)));
        want.push_back("bucketSizeDuration: " + ms(lc, "bucketSizeDuration"));
        want.push_back("logicalChannelGroup: " +
                       std::to_string(json_get_int_fatal(lc, "logicalChannelGroup")));
    }
    json_free(root);
    json_parse_ctx_free(ctx);
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = out.find(w, at);
        ASSERT_NE(p, std::string::npos) << "'" << w << "' missing after offset " << at << "\n"
                                        << out;
        at = p + w.size();
    }
}

} // namespace
