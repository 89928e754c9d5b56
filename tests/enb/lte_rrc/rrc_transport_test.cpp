// RRC message transport: DL-DCCH on SRB1/SRB2 with the PDCP sizes,
// segmentation, the hook's replacements, transaction slots, and tshark's
// decoding of every DL-CCCH and DL-DCCH PDU the base station sends.
#include "rrc_ue_harness.h"

#include "../lte_cell/child_exit.h"

#include "common/json_parse.h"
#include "enb/lte_cell/enb_config.h"

#include <signal.h>

using namespace rrc_test;

namespace
{

// An RRCConnectionReconfiguration (transaction @p tid) whose encoding is
// exactly @p target bytes, made by growing a NAS PDU in it.
Bytes
reconf_of_size(int target, int tid = 0)
{
    for (int nas = target - 40; nas <= target; nas++) {
        const std::string text =
                "{ message c1: rrcConnectionReconfiguration: { rrc-TransactionIdentifier " +
                std::to_string(tid) +
                ", criticalExtensions c1: rrcConnectionReconfiguration-r8: { dedicatedInfoNASList { '" +
                hex(Bytes((size_t)nas, 0x5A)) + "'H } } } }";
        Bytes b = encode_text(asn1_type_lte_rrc_DL_DCCH_Message, text);
        if ((int)b.size() == target)
            return b;
        if ((int)b.size() > target)
            break;
    }
    ADD_FAILURE() << "no reconfiguration of " << target << " bytes";
    return {};
}

// Sends an encoded DL-DCCH PDU through enb_send_dl_dcch().
int
send_pdu(UECommon *ue, const Bytes &pdu, int prefer_srb2 = 0, int tag = 0)
{
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, pdu.data(), pdu.size(), nullptr) <
        0)
        return -100;
    const int r = enb_send_dl_dcch(ue, static_cast<LteRrc_DL_DCCH_Message *>(v), 0, prefer_srb2,
                                   tag);
    asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, v);
    return r;
}

struct Segment {
    int number;
    int last;
    Bytes data;
};

// The segment fields of a dlDedicatedMessageSegment-r16 PDU.
Segment
segment_of(const Bytes &pdu)
{
    Segment s{-1, -1, {}};
    void *v = nullptr;
    if (asn1_uper_decode(&v, asn1_type_lte_rrc_DL_DCCH_Message, pdu.data(), pdu.size(), nullptr) <
        0)
        return s;
    auto *m = static_cast<LteRrc_DL_DCCH_Message *>(v);
    if (m->message.choice == 0 && m->message.u.c1.choice == 13) {
        const auto &ies = m->message.u.c1.u.dlDedicatedMessageSegment_r16.criticalExtensions.u
                                  .dlDedicatedMessageSegment_r16;
        s.number = (int)ies.segmentNumber_r16;
        s.last = (int)ies.rrc_MessageSegmentType_r16;
        s.data.assign(ies.rrc_MessageSegmentContainer_r16.buf,
                      ies.rrc_MessageSegmentContainer_r16.buf + ies.rrc_MessageSegmentContainer_r16.len);
    }
    asn1_free_value(asn1_type_lte_rrc_DL_DCCH_Message, v);
    return s;
}

struct RrcTransport : RrcUeHarness {
    LteUeCtx *ue = nullptr;
    void SetUp() override
    {
        RrcUeHarness::SetUp();
        ue = msg3_ue();
        send_ccch(ue, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(3)));
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        ue_create_srb1();
        rec = DlRecord();
    }
    // The SDUs queued on the base station's SRB @p id, taken off as RLC
    // PDUs and given to the UE side.
    std::vector<Bytes> sent()
    {
        return ue_read_dcch(ue);
    }
};

} // namespace

TEST_F(RrcTransport, PduOnSrb1IsTheSduPlusFiveWithRlcHeader)
{
    const Bytes nas(100, 0x11);
    ASSERT_EQ(enb_send_dl_information_transfer(&ue->c, nas.data(), (int)nas.size(), 0), 0);
    Rb *rb = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(rec.dcch.size(), 1u);
    const size_t sdu = rec.dcch[0].size();
    // One AM PDU: 2-byte RLC header, 1-byte PDCP header, the SDU, 4-byte MAC-I.
    uint8_t buf[4000];
    int nd = 0, poll = 0;
    const int n = rlc_get_pdu(rb->rlc.entity, buf, (int)sizeof(buf), &nd, &poll);
    EXPECT_EQ(n, (int)(2 + sdu + 5));
    const std::string t = decode_text(asn1_type_lte_rrc_DL_DCCH_Message, rec.dcch[0]);
    EXPECT_NE(t.find("dlInformationTransfer"), std::string::npos) << t;
    EXPECT_NE(t.find(hex(nas)), std::string::npos);
    EXPECT_EQ(counter(CEV_RRC_DL_INFORMATION_TRANSFER), 1u);
}

TEST_F(RrcTransport, Srb2IsPreferredWhenPresentAndAsked)
{
    // SRB2 from its default configuration.
    LteRrc_SRB_ToAddMod srb;
    memset(&srb, 0, sizeof(srb));
    srb.srb_Identity = 2;
    srb.rlc_Config_present = 1;
    srb.rlc_Config.choice = 1;
    srb.logicalChannelConfig_present = 1;
    srb.logicalChannelConfig.choice = 1;
    RbParams p{};
    ASSERT_EQ(fill_rbp_from_srb_add(&p, &srb, nullptr, false, nullptr), 0);
    Rb *srb2 = rb_alloc(&ue->c.rbs, &p);
    ASSERT_NE(srb2, nullptr);
    Rb *srb1 = rbs_find_rb(&ue->c.rbs, RB_TYPE_SRB, 1);
    const Bytes pdu = reconf_of_size(200);
    ASSERT_EQ(send_pdu(&ue->c, pdu, 1), 0);
    EXPECT_TRUE(rb_has_data(srb2, false));
    EXPECT_FALSE(rb_has_data(srb1, false));
    ASSERT_EQ(send_pdu(&ue->c, pdu, 0), 0);
    EXPECT_TRUE(rb_has_data(srb1, false));
}

TEST_F(RrcTransport, SegmentationAtTheLteLimit)
{
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    // 8188 bytes: whole.
    const Bytes whole = reconf_of_size(8188);
    ASSERT_EQ(send_pdu(&ue->c, whole), 0);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], whole);
    // 8189 bytes: 8184 + 5 in two segments on SRB1, the tag on the last.
    const Bytes big = reconf_of_size(8189);
    ASSERT_EQ(send_pdu(&ue->c, big), 0);
    got = sent();
    ASSERT_EQ(got.size(), 2u);
    Bytes joined;
    for (int i = 0; i < 2; i++) {
        const Segment s = segment_of(got[(size_t)i]);
        EXPECT_EQ(s.number, i);
        EXPECT_EQ(s.last, i == 1 ? 1 : 0); // notLastSegment, lastSegment
        joined.insert(joined.end(), s.data.begin(), s.data.end());
    }
    EXPECT_EQ(segment_of(got[0]).data.size(), 8184u);
    EXPECT_EQ(segment_of(got[1]).data.size(), 5u);
    EXPECT_EQ(joined, big);
    EXPECT_EQ(counter(CEV_RRC_DL_DEDICATED_MESSAGE_SEGMENT), 2u);
    // Without the capability the message goes whole to PDCP, which refuses
    // an SDU above its limit; nothing is segmented.
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 0;
    rec = DlRecord();
    send_pdu(&ue->c, big);
    ASSERT_EQ(rec.dcch.size(), 1u);
    EXPECT_EQ(rec.dcch[0], big);
    got = sent();
    EXPECT_LE(got.size(), 1u);
    for (const Bytes &b : got)
        EXPECT_EQ(b, big);
}

TEST_F(RrcTransport, ConfiguredSegmentSizeAndTooManySegments)
{
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    enb->rrc_dl_ded_msg_seg_size = 1000;
    struct Case {
        int len, segments;
    };
    for (const Case k : {Case{1004, 1}, Case{1005, 2}, Case{3500, 4}, Case{5000, 5}}) {
        const Bytes pdu = reconf_of_size(k.len);
        ASSERT_EQ(send_pdu(&ue->c, pdu), 0);
        const auto got = sent();
        ASSERT_EQ(got.size(), (size_t)k.segments) << k.len;
        if (k.segments == 1) {
            EXPECT_EQ(got[0], pdu);
            continue;
        }
        Bytes joined;
        for (size_t i = 0; i < got.size(); i++) {
            const Segment s = segment_of(got[i]);
            EXPECT_EQ(s.number, (int)i);
            EXPECT_EQ((int)s.data.size(), i + 1 < got.size() ? 1000 : k.len - 1000 * (int)i);
            joined.insert(joined.end(), s.data.begin(), s.data.end());
        }
        EXPECT_EQ(joined, pdu);
    }
    // Six segments: dropped with the line, and the reconfiguration gives its slot back.
    UeRrcTransaction *t = ue_rrc_trans_take(&ue->c, RRC_TRANS_RECONFIGURATION);
    ASSERT_NE(t, nullptr);
    const int tid = t->id;
    capture_log();
    EXPECT_LT(send_pdu(&ue->c, reconf_of_size(5001, tid)), 0);
    EXPECT_EQ(logged("cannot split DL DCCH message in 6 segments"), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ue->c.rrc_trans[tid].kind, RRC_TRANS_NONE);
}

TEST_F(RrcTransport, OnlyReconfigurationAndResumeAreSplit)
{
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    enb->rrc_dl_ded_msg_seg_size = 100;
    const Bytes nas(400, 0x22);
    ASSERT_EQ(enb_send_dl_information_transfer(&ue->c, nas.data(), (int)nas.size(), 0), 0);
    const auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(decode_text(asn1_type_lte_rrc_DL_DCCH_Message, got[0]).find("dlInformationTransfer"),
              std::string::npos);
}

TEST_F(RrcTransport, HookReplacementsUpToTheMaximum)
{
    const Bytes first = reconf_of_size(300);
    const Bytes longer = reconf_of_size(600);
    rec.replace_dcch = longer;
    ASSERT_EQ(send_pdu(&ue->c, first), 0);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], longer);
    // Above 8188 bytes (LTE PDCP): refused, the original goes out, an error line.
    rec.replace_dcch = Bytes(8189, 0);
    capture_log();
    ASSERT_EQ(send_pdu(&ue->c, first), 0);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(logged("hook: RRC PDU of 8189 bytes refused (maximum 8188)"), 1);
}

TEST_F(RrcTransport, FourTransactionSlots)
{
    UECommon *c = &ue->c;
    // The setup holds slot 0; three more, then none.
    EXPECT_EQ(c->rrc_trans[0].kind, RRC_TRANS_SETUP);
    for (int i = 1; i < 4; i++) {
        UeRrcTransaction *t = ue_rrc_trans_take(c, RRC_TRANS_UE_CAP_ENQUIRY);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->id, i);
        EXPECT_GT(t->start_time, 0);
    }
    EXPECT_EQ(ue_rrc_trans_take(c, RRC_TRANS_SECURITY_MODE), nullptr);
    // A response naming a slot of another kind is ignored; the slot stays.
    EXPECT_EQ(ue_rrc_trans_match(c, RRC_TRANS_SECURITY_MODE, 2), nullptr);
    EXPECT_EQ(c->rrc_trans[2].kind, RRC_TRANS_UE_CAP_ENQUIRY);
    EXPECT_EQ(ue_rrc_trans_match(c, RRC_TRANS_UE_CAP_ENQUIRY, 4), nullptr);
    EXPECT_EQ(ue_rrc_trans_match(c, RRC_TRANS_UE_CAP_ENQUIRY, -1), nullptr);
    UeRrcTransaction *t = ue_rrc_trans_match(c, RRC_TRANS_UE_CAP_ENQUIRY, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(c->rrc_trans[2].kind, RRC_TRANS_NONE);
    EXPECT_EQ(ue_rrc_trans_take(c, RRC_TRANS_SECURITY_MODE), &c->rrc_trans[2]);
}

TEST_F(RrcTransport, FilterConsumptionLeavesBothMasks)
{
    CellCommon *cc = &cells[0]->cell_common;
    RrcProcFilter &f = cells[0]->ueo.rrc_procedure_filter;
    f.reject_mask = RRC_PROC_REESTABLISHMENT_REQUEST | RRC_PROC_SCG_FAILURE_INFO;
    f.ttl[1] = 1;
    f.ttl[3] = -1; // unlimited
    EXPECT_EQ(cell_procedure_filter_take(cc, RRC_PROC_REESTABLISHMENT_REQUEST, 0), 0);
    EXPECT_EQ(cell_procedure_filter_take(cc, RRC_PROC_REESTABLISHMENT_REQUEST, 1), 1);
    EXPECT_EQ(cell_procedure_filter_take(cc, RRC_PROC_REESTABLISHMENT_REQUEST, 1), 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cell_procedure_filter_take(cc, RRC_PROC_SCG_FAILURE_INFO, 1), 1);
    EXPECT_EQ(f.reject_mask, RRC_PROC_SCG_FAILURE_INFO);
}

TEST_F(RrcTransport, TsharkDecodesEveryDlPdu)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not installed");
    // DL-CCCH: the setup of SetUp, a reject with every extension.
    std::vector<Bytes> pdus;
    std::vector<int> channels;
    LteCellUeOptions &o = cells[0]->ueo;
    o.rrc_cnx_reject_ext_wait_time = 100;
    o.rrc_cnx_reject_deprio_type = 1;
    o.rrc_cnx_reject_deprio_timer = 1;
    o.rrc_procedure_filter.reject_mask = RRC_PROC_CONNECTION_REQUEST;
    RrcUeHarness::rec = DlRecord();
    LteUeCtx *other = msg3_ue();
    send_ccch(other, encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(4)));
    // DL-DCCH: information transfer, a release, segments.
    const Bytes nas(50, 0x33);
    enb_send_dl_information_transfer(&ue->c, nas.data(), (int)nas.size(), 1);
    ASSERT_EQ(sent().size(), 1u);
    ue->c.eutra_caps.dl_ded_msg_seg_r16 = 1;
    enb->rrc_dl_ded_msg_seg_size = 1000;
    const Bytes big = reconf_of_size(2500);
    ASSERT_EQ(send_pdu(&ue->c, big), 0);
    const auto segs = sent();
    ASSERT_EQ(segs.size(), 3u);
    pdus = rec.all;
    channels = rec.order;
    pdus.insert(pdus.end(), segs.begin(), segs.end());
    channels.insert(channels.end(), segs.size(), RRC_HOOK_DL_DCCH);
    Bytes joined;
    for (const Bytes &s : segs) {
        const Bytes d = segment_of(s).data;
        joined.insert(joined.end(), d.begin(), d.end());
    }
    pdus.push_back(joined);
    channels.push_back(RRC_HOOK_DL_DCCH);
    const auto rows = tshark(pdus, channels,
                             {"lte-rrc.waitTime", "lte-rrc.extendedWaitTime_r10",
                              "lte-rrc.deprioritisationType_r11", "lte-rrc.segmentNumber_r16",
                              "lte-rrc.dedicatedInfoNAS", "_ws.malformed"});
    ASSERT_EQ(rows.size(), pdus.size());
    for (const std::string &r : rows)
        EXPECT_EQ(r.substr(r.rfind('|') + 1), "") << r;
    EXPECT_EQ(rows[0].substr(0, 8), "5|100|0|") << rows[0]; // the reject (frequency)
    EXPECT_NE(rows[1].find(hex(nas).substr(0, 10)), std::string::npos) << rows[1];
    for (int i = 0; i < 3; i++)
        EXPECT_NE(rows[rows.size() - 4 + (size_t)i].find("|" + std::to_string(i) + "|"),
                  std::string::npos);
    // The reassembled message decodes as the original reconfiguration.
    const auto orig = tshark({big}, {RRC_HOOK_DL_DCCH}, {"lte-rrc.DedicatedInfoNAS", "_ws.malformed"});
    ASSERT_EQ(orig.size(), 1u);
    const auto again = tshark({joined}, {RRC_HOOK_DL_DCCH}, {"lte-rrc.DedicatedInfoNAS", "_ws.malformed"});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(orig[0], again[0]);
    EXPECT_EQ(orig[0].substr(0, 10), "5a5a5a5a5a") << orig[0];
}

TEST_F(RrcTransport, EncodingFailureStopsWithTheTypeAndPath)
{
    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.u.c1.choice = 99; // no such alternative
    const enb_test::Exit e = enb_test::run_child([&] { enb_send_dl_dcch(&ue->c, &msg, 0, 0, 0); });
    EXPECT_EQ(e.status, 1000 + SIGABRT);
    EXPECT_EQ(e.err.rfind("ASN1 encoding error: DL-DCCH-Message: ", 0), 0u) << e.err;
    EXPECT_EQ(e.err.back(), '\n');
}

namespace
{
std::vector<std::pair<int, Bytes>> g_observed;
int
observe_rrc(TvkHookCtx *, TvkHookPoint *p)
{
    int32_t ue_id;
    memcpy(&ue_id, p->info, 4);
    if (p->id == TVK_HOOK_LTE_RRC && p->max_len == 0 && ue_id >= 0)
        g_observed.emplace_back(p->info[4], Bytes(p->data, p->data + p->data_len));
    return 0;
}
} // namespace

TEST_F(RrcTransport, ReceivedPdusAreShownToTheObserveHook)
{
    g_observed.clear();
    hook->observe = observe_rrc;
    LteUeCtx *other = msg3_ue();
    const Bytes req = encode_text(asn1_type_lte_rrc_UL_CCCH_Message, conn_request_text(2));
    send_ccch(other, req);
    const Bytes ul = encode_text(asn1_type_lte_rrc_UL_DCCH_Message,
                                 "{ message c1: ulInformationTransfer: { criticalExtensions c1: "
                                 "ulInformationTransfer-r8: { dedicatedInfoType dedicatedInfoNAS: "
                                 "'0102'H } } }");
    ue_send_dcch(ue, ul);
    hook->observe = nullptr;
    ASSERT_EQ(g_observed.size(), 2u);
    EXPECT_EQ(g_observed[0].first, RRC_HOOK_UL_CCCH);
    EXPECT_EQ(g_observed[0].second, req);
    EXPECT_EQ(g_observed[1].first, RRC_HOOK_UL_DCCH);
    EXPECT_EQ(g_observed[1].second, ul);
    EXPECT_EQ(counter(CEV_RRC_UL_INFORMATION_TRANSFER), 1u);
}

TEST(RrcProcedureFilterKeys, ActionsTtlAndNames)
{
    struct Case {
        const char *text;
        int rat;
        int ret;
        uint8_t ignore, reject;
        int ttl0, ttl1;
    };
    const Case cases[] = {
            {"{ rrc_procedure_filter: { rrc_connection_request: { action: 'ignore', ttl: 2 },"
             " rrc_connection_reestablishment_request: 'reject', early_data_request: 'treat' } }",
             0, 0, 1, 2, 2, -1},
            {"{ rrc_procedure_filter: { rrc_setup_request: 'reject', scg_failure_information:"
             " { action: 'ignore' } } }",
             1, 0, 8, 1, -1, -1},
            // The LTE names mean nothing to an NR cell.
            {"{ rrc_procedure_filter: { rrc_connection_request: 'reject' } }", 1, 0, 0, 0, -1, -1},
            {"{ rrc_procedure_filter: { rrc_connection_request: { action: 'ignore', ttl: 0 } } }",
             0, -1, 0, 0, -1, -1},
            {"{ rrc_procedure_filter: { rrc_connection_request: 'drop' } }", 0, -1, 0, 0, -1, -1},
            {"{}", 0, 0, 0, 0, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        JSONParseContext *ctx = json_parse_ctx_new(1);
        JSONValue *v = json_parse(ctx, k.text, "t.cfg", 1, 1);
        ASSERT_NE(v, nullptr) << json_parse_ctx_get_error(ctx);
        RrcProcFilter f{};
        for (int32_t &t : f.ttl)
            t = -1;
        EXPECT_EQ(parse_rrc_procedure_filter(&f, v, k.rat), k.ret);
        if (k.ret == 0) {
            EXPECT_EQ(f.ignore_mask, k.ignore);
            EXPECT_EQ(f.reject_mask, k.reject);
            EXPECT_EQ(f.ttl[0], k.ttl0);
            EXPECT_EQ(f.ttl[1], k.ttl1);
        }
        json_free(v);
        json_parse_ctx_free(ctx);
    }
}
