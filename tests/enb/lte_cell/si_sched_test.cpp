// System-information scheduling: which message is due when (checked against
// an independent enumeration of TS 36.331 5.2.1.2), refresh callbacks and
// segment advance, and the operations on the scheduled list.
#include "lte_cell_fixture.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/bcch.h"
#include "nas/rrc_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::si_data;
using enb_test::si_keys;
using enb_test::sib1_of;
using enb_test::sib3_text;

std::string
sib3_msg(int rf)
{
    return "{ " + si_data(sib3_text) + ", si_periodicity: " + std::to_string(rf) + " }";
}

std::string
sched_list(const std::vector<int> &rf)
{
    std::string s = "[{ filename: 'sib23.asn', si_periodicity: " + std::to_string(rf[0]) + " }";
    for (size_t i = 1; i < rf.size(); i++)
        s += ", " + sib3_msg(rf[i]);
    return s + "]";
}

struct DueCase {
    const char *name;
    int window_ms;
    std::vector<int> periods_rf;
    std::string extra; ///< more cell keys (offsets, bandwidth)
};

void
PrintTo(const DueCase &c, std::ostream *os)
{
    *os << c.name;
}

class SiDueTest : public LteCellTest, public testing::WithParamInterface<DueCase>
{
};

// Every due instant over a whole SFN cycle equals the python enumeration.
TEST_P(SiDueTest, MatchesWindowRule)
{
    const DueCase &p = GetParam();
    std::string keys = si_keys(sched_list(p.periods_rf)) + ", " + p.extra;
    keys.replace(keys.find("si_window_length: 40"), 20,
                 "si_window_length: " + std::to_string(p.window_ms));
    LteCell *c = make(keys);
    ASSERT_NE(c, nullptr);
    char path[] = "/tmp/si_due_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *f = fdopen(fd, "w");
    int count = 0;
    for (int t = 0; t < 10240; t++) {
        int j = -1;
        SchedSib *s = bcch_get_due_sib(c, &c->bcch, t, p.window_ms, c->sib_sfn_offset,
                                       c->sib_sfn_offset_count, &j);
        if (s) {
            fprintf(f, "%d %d %d\n", t, (int)(s - c->bcch.sched_sibs), j);
            count++;
        }
    }
    fclose(f);
    ASSERT_GT(count, 0);
    std::string offsets, periods;
    for (int i = 0; i < c->sib_sfn_offset_count; i++)
        offsets += (i ? "," : "") + std::to_string(c->sib_sfn_offset[i]);
    for (size_t i = 0; i < p.periods_rf.size(); i++)
        periods += (i ? "," : "") + std::to_string(p.periods_rf[i]);
    const std::string cmd = "/usr/bin/python3 " NORVEX_TEST_DATA_DIR "/si_window_due.py " +
                            std::to_string(p.window_ms) + " " + offsets + " " + periods + " " +
                            path + " 2>&1";
    FILE *pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[512] = {};
    const size_t n = fread(out, 1, sizeof out - 1, pipe);
    const int rc = pclose(pipe);
    unlink(path);
    if (n == 0 && rc != 0)
        GTEST_SKIP() << "python3 did not run: " << cmd;
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(std::string(out), "OK " + std::to_string(count) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
        Windows, SiDueTest,
        testing::Values(DueCase{"w20_fdd", 20, {16, 16, 64}, "n_rb_dl: 50"},
                        DueCase{"w40_own_offsets", 40, {8, 16}, "sib_sfn_offset: [3, 17, 39]"},
                        DueCase{"w5_six_rbs", 5, {8, 8, 32}, "n_rb_dl: 6"},
                        DueCase{"w1", 1, {8, 16, 32, 512}, "n_rb_dl: 25"}),
        [](const testing::TestParamInfo<DueCase> &i) { return i.param.name; });

TEST_F(LteCellTest, SecondMessageOfRf16In20msWindow)
{
    std::string keys = si_keys(sched_list({16, 16}));
    keys.replace(keys.find("si_window_length: 40"), 20, "si_window_length: 20");
    LteCell *c = make(keys);
    ASSERT_NE(c, nullptr);
    std::vector<int> at;
    for (int t = 0; t < 160; t++) {
        SchedSib *s = bcch_get_due_sib(c, &c->bcch, t, 20, c->sib_sfn_offset,
                                       c->sib_sfn_offset_count, nullptr);
        if (s == &c->bcch.sched_sibs[1])
            at.push_back(t);
    }
    EXPECT_EQ(at, (std::vector<int>{20, 25, 30, 35}));
}

struct RefreshCall {
    int t, ms_left, period, window, n_minus1, segment;
};
std::vector<RefreshCall> calls;
int now;

void
record_cb(LteCell *, SchedSib *s, int ms_left, int period, int window, int n_minus1)
{
    calls.push_back({now, ms_left, period, window, n_minus1, s->cur_segment});
}

TEST_F(LteCellTest, RefreshCallbacksAndSegments)
{
    std::string keys = si_keys(sched_list({16, 16}));
    keys.replace(keys.find("si_window_length: 40"), 20, "si_window_length: 20");
    LteCell *c = make(keys);
    ASSERT_NE(c, nullptr);
    SchedSib *s = &c->bcch.sched_sibs[1];
    s->refresh_cb = record_cb;
    calls.clear();
    for (now = 0; now < 160; now++)
        bcch_get_due_sib(c, &c->bcch, now, 20, c->sib_sfn_offset, c->sib_sfn_offset_count, nullptr);
    // Only at the first offset of the window: 20 ms into the period, 20 ms left.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].t, 20);
    EXPECT_EQ(calls[0].ms_left, 20);
    EXPECT_EQ(calls[0].period, 160);
    EXPECT_EQ(calls[0].window, 20);
    EXPECT_EQ(calls[0].n_minus1, 3);
    // A pending refresh is honoured at a later offset, once.
    calls.clear();
    s->refresh_pending = 1;
    for (now = 180; now < 320; now++)
        bcch_get_due_sib(c, &c->bcch, now, 20, c->sib_sfn_offset, c->sib_sfn_offset_count, nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].t, 180);
    EXPECT_EQ(calls[0].ms_left, 20);

    // A three-segment warning message: 1, 2, 0, 1 ... one segment per window,
    // repeated at every offset of the window.
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB11);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, s->msg);
    s->msg = m;
    for (int i = 1; i < 3; i++)
        s->segments = static_cast<BcchSegment *>(
                asn1_realloc(s->segments, sizeof(BcchSegment) * (size_t)(i + 1))),
        s->segments[i] = {nullptr, 0}, s->nb_segments++;
    s->cur_segment = 0;
    s->refresh_cb = bcch_segment_advance_cb;
    std::vector<int> sent;
    for (int t = 0; t < 4 * 160; t++) {
        SchedSib *due = bcch_get_due_sib(c, &c->bcch, t, 20, c->sib_sfn_offset,
                                         c->sib_sfn_offset_count, nullptr);
        if (due == s)
            sent.push_back(due->cur_segment);
    }
    EXPECT_EQ(sent, (std::vector<int>{1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST(SiSched, DefaultOffsetsAndWindowLengths)
{
    struct Row {
        int w, tdd, rb;
        std::vector<int32_t> offs;
    };
    const Row rows[] = {
            {1, 0, 50, {0}},
            {2, 0, 6, {0, 1}},
            {2, 1, 50, {}},
            {5, 0, 50, {0, 4}},
            {5, 1, 25, {0}},
            {5, 0, 6, {1, 2, 3}},
            {10, 0, 100, {0, 4, 5, 9}},
            {10, 1, 50, {0, 5}},
            {10, 0, 6, {2, 3, 7, 8}},
            {15, 1, 50, {0, 5, 10}},
            {15, 0, 6, {2, 3, 8, 13}},
            {20, 0, 15, {0, 5, 10, 15}},
            {20, 0, 6, {3, 8, 13, 18}},
            {40, 1, 75, {0, 10, 20, 30}},
            {40, 0, 6, {8, 18, 28, 38}},
            {3, 0, 50, {}},
    };
    for (const Row &r : rows) {
        int32_t out[4] = {};
        const int n = bcch_default_sfn_offsets(r.w, r.tdd, r.rb, out);
        EXPECT_EQ(std::vector<int32_t>(out, out + n), r.offs) << r.w << " " << r.tdd << " " << r.rb;
    }
    const int ms[] = {1, 2, 5, 10, 15, 20, 40};
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(si_window_length_index(ms[i]), i);
        EXPECT_EQ(si_window_length_ms(i), ms[i]);
    }
    EXPECT_EQ(si_window_length_index(30), -1);
    EXPECT_EQ(si_periodicity_ms(0), 80);
    EXPECT_EQ(si_periodicity_ms(6), 5120);
}

// The v12j0 list inside SIB1's late extension, decoded independently.
std::vector<std::vector<uint32_t>>
v12j0_of(LteCell *c)
{
    const auto *v890 = &sib1_of(c)->nonCriticalExtension;
    std::vector<std::vector<uint32_t>> r;
    if (!v890->lateNonCriticalExtension_present)
        return r;
    void *v = nullptr;
    EXPECT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs,
                               v890->lateNonCriticalExtension.buf,
                               v890->lateNonCriticalExtension.len, nullptr),
              0);
    auto *v8h0 = static_cast<LteRrc_SystemInformationBlockType1_v8h0_IEs *>(v);
    const auto &l = v8h0->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                            .nonCriticalExtension.nonCriticalExtension.schedulingInfoList_v12j0;
    for (uint64_t i = 0; i < l.count; i++)
        r.emplace_back(l.elems[i].sib_MappingInfo_v12j0.elems,
                       l.elems[i].sib_MappingInfo_v12j0.elems +
                               l.elems[i].sib_MappingInfo_v12j0.count);
    asn1_free_value(asn1_type_lte_rrc_SystemInformationBlockType1_v8h0_IEs, v);
    return r;
}

std::vector<uint32_t>
mapping(LteCell *c, int k)
{
    const auto &m = sib1_of(c)->schedulingInfoList.elems[k].sib_MappingInfo;
    return std::vector<uint32_t>(m.elems, m.elems + m.count);
}

TEST_F(LteCellTest, AddAndDeleteWithoutExtensionList)
{
    LteCell *c = make(si_keys());
    ASSERT_NE(c, nullptr);
    // Without the v12j0 list a SIB-Type of 16 or above goes into the legacy
    // list as it is.
    SchedSib *s = bcch_add_sched_sib(nullptr, &c->br_map_update, &c->bcch, 3, 20);
    ASSERT_EQ(c->bcch.n_sched_sibs, 2);
    EXPECT_EQ(s, &c->bcch.sched_sibs[1]);
    EXPECT_EQ(s->msg, nullptr);
    EXPECT_EQ(s->si_periodicity, 3);
    EXPECT_EQ(mapping(c, 1), (std::vector<uint32_t>{20}));
    EXPECT_EQ(sib1_of(c)->schedulingInfoList.elems[1].si_Periodicity, 3u);
    EXPECT_EQ(c->br_map_update, 0);
    // The re-encoded SIB1 decodes with the new entry.
    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, c->bcch.segments[0].data,
                               (size_t)c->bcch.segments[0].len, nullptr),
              0);
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(v);
    EXPECT_EQ(m->message.u.c1.u.systemInformationBlockType1.schedulingInfoList.count, 2u);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);

    // Warning messages: SIB10 (type 7), SIB11 (8), SIB12 (9).
    for (int type : {7, 8, 9}) {
        SchedSib *w = bcch_add_sched_sib(nullptr, &c->br_map_update, &c->bcch, 1, type);
        w->msg = bcch_new_si_msg(type + 1);
    }
    ASSERT_EQ(c->bcch.n_sched_sibs, 5);
    bcch_del_pws_sibs(c, &c->bcch, 1);
    ASSERT_EQ(c->bcch.n_sched_sibs, 3);
    EXPECT_EQ(mapping(c, 2), (std::vector<uint32_t>{9}));
    bcch_del_pws_sibs(c, &c->bcch, 2);
    ASSERT_EQ(c->bcch.n_sched_sibs, 2);
    EXPECT_EQ(sib1_of(c)->schedulingInfoList.count, 2u);
}

TEST_F(LteCellTest, ExtensionListKeptInStep)
{
    // A SIB above position 26 (SIB30) asks for the v12j0 list.
    const std::string list = "[{ filename: 'sib23.asn', si_periodicity: 16 }, { " +
                             si_data("sib24-v1530: { t-ReselectionNR-r15 1 }, sib30-v1700: { }") +
                             ", si_periodicity: 32 }]";
    LteCell *c = make(si_keys(list));
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->bcch.sched_info_v12j0, nullptr);
    // SIB24 (position 20) and SIB30 (27) go to the extension list as 3 and 10.
    EXPECT_EQ(mapping(c, 0), (std::vector<uint32_t>{0}));
    EXPECT_EQ(mapping(c, 1), (std::vector<uint32_t>{}));
    EXPECT_EQ(v12j0_of(c), (std::vector<std::vector<uint32_t>>{{}, {3, 10}}));

    // SIB25 (type 20) joins the extension list as 4; SIB14 (type 11) the
    // legacy one.
    bcch_add_sched_sib(nullptr, &c->br_map_update, &c->bcch, 2, 20);
    bcch_add_sched_sib(nullptr, &c->br_map_update, &c->bcch, 2, 11);
    EXPECT_EQ(mapping(c, 2), (std::vector<uint32_t>{}));
    EXPECT_EQ(mapping(c, 3), (std::vector<uint32_t>{11}));
    EXPECT_EQ(v12j0_of(c), (std::vector<std::vector<uint32_t>>{{}, {3, 10}, {4}, {}}));

    // Deleting entry 0 moves the others one place down in both lists.
    bcch_del_sched_sib(nullptr, &c->br_map_update, &c->bcch, 0);
    bcch_update_msg(nullptr, &c->bcch);
    ASSERT_EQ(c->bcch.n_sched_sibs, 3);
    EXPECT_EQ(mapping(c, 2), (std::vector<uint32_t>{11}));
    EXPECT_EQ(v12j0_of(c), (std::vector<std::vector<uint32_t>>{{3, 10}, {4}, {}}));
}

TEST_F(LteCellTest, FindSibForUpdate)
{
    LteCell *c = make(si_keys());
    ASSERT_NE(c, nullptr);
    SibUpdate *q = nullptr;
    void *sib = nullptr;
    EXPECT_EQ(bcch_find_sib_for_update(&c->bcch, 5, &q, &sib), nullptr);
    SibUpdate *u = bcch_find_sib_for_update(&c->bcch, 1, &q, &sib);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(q, nullptr);
    EXPECT_NE(u->msg, c->bcch.sched_sibs[0].msg);
    EXPECT_EQ(sib, asn1_find_ext_member(u->msg, 1, nullptr));
    // A second change builds on the queued one.
    auto *sib3 = static_cast<LteRrc_SystemInformationBlockType3 *>(sib);
    sib3->cellReselectionServingFreqInfo.cellReselectionPriority = 2;
    list_add(&u->link, &c->bcch.pending_updates);
    SibUpdate *u2 = bcch_find_sib_for_update(&c->bcch, 1, &q, &sib);
    ASSERT_NE(u2, nullptr);
    EXPECT_EQ(q, u);
    EXPECT_EQ(static_cast<LteRrc_SystemInformationBlockType3 *>(sib)
                      ->cellReselectionServingFreqInfo.cellReselectionPriority,
              2u);
    bcch_sib_update_free(u2);
}

TEST_F(LteCellTest, BandwidthReducedScheduling)
{
    LteCell *c = make(si_keys());
    ASSERT_NE(c, nullptr);
    BcchSched *br = &c->bcch_br;
    br->msg = static_cast<LteRrc_BCCH_DL_SCH_Message *>(
            asn1_dup_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, c->bcch.msg));
    ASSERT_NE(br->msg, nullptr);
    auto *v890 = &br->msg->message.u.c1.u.systemInformationBlockType1.nonCriticalExtension;
    br->msg->message.u.c1.u.systemInformationBlockType1.nonCriticalExtension_present = 1;
    v890->nonCriticalExtension_present = 1;
    v890->nonCriticalExtension.nonCriticalExtension_present = 1;
    v890->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension_present = 1;
    v890->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
            .nonCriticalExtension_present = 1;
    auto *v1310 = &v890->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                           .nonCriticalExtension;
    v1310->bandwidthReducedAccessRelatedInfo_r13_present = 1;
    v1310->bandwidthReducedAccessRelatedInfo_r13.startSymbolBR_r13 = 1;
    auto &list = v1310->bandwidthReducedAccessRelatedInfo_r13.schedulingInfoList_BR_r13;
    list.elems = static_cast<LteRrc_SchedulingInfo_BR_r13 *>(asn1_mallocz(sizeof(*list.elems)));
    list.count = list.capacity = 1;
    list.elems[0].si_Narrowband_r13 = 4;
    v1310->bandwidthReducedAccessRelatedInfo_r13.schedulingInfoList_BR_r13_present = 1;
    br->sched_sibs = static_cast<SchedSib *>(asn1_mallocz(sizeof(SchedSib)));
    br->n_sched_sibs = 1;
    br->sched_sibs[0].msg = bcch_new_si_msg(1);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, br->sched_sibs[0].msg);
    br->sched_sibs[0].msg = static_cast<LteRrc_BCCH_DL_SCH_Message *>(
            asn1_dup_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, c->bcch.sched_sibs[0].msg));
    br->sib2 = nullptr;
    br->sched_sibs[0].si_periodicity = 1;
    auto *si = &br->msg->message.u.c1.u.systemInformationBlockType1.schedulingInfoList;
    si->count = 1;

    // A 27-byte message takes si-TBS 2 (32 bytes) on the first message's
    // narrowband; the BR map must be rebuilt.
    c->br_map_update = 0;
    SchedSib *s = bcch_add_sched_sib(nullptr, &c->br_map_update, br, 1, 2);
    EXPECT_EQ(c->br_map_update, 1);
    s->msg = bcch_new_si_msg(7);
    bcch_add_segment(nullptr, &s->nb_segments, &s->segments, s->msg);
    asn1_free(s->segments[0].data);
    s->segments[0].data = static_cast<uint8_t *>(asn1_mallocz(27));
    s->segments[0].len = 27;
    EXPECT_EQ(bcch_br_add_sched_info(c, br, s, 5), 0);
    EXPECT_EQ(s->si_narrowband, 3);
    EXPECT_EQ(s->si_tbs, 2);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.elems[1].si_Narrowband_r13, 4u);
    EXPECT_EQ(list.elems[1].si_TBS_r13, 2u);

    // 118 bytes fit no 6-PRB transport block.
    s = bcch_add_sched_sib(nullptr, &c->br_map_update, br, 1, 2);
    s->msg = bcch_new_si_msg(7);
    bcch_add_segment(nullptr, &s->nb_segments, &s->segments, s->msg);
    s->segments[0].len = 118;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bcch_br_add_sched_info(c, br, s, 5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "BR: SIB scheduling too big (118 bytes)\n");
    // The caller removes the refused entry with its BR scheduling info.
    bcch_del_sched_sib(nullptr, &c->br_map_update, br, 2);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(br->n_sched_sibs, 2);
    s = bcch_add_sched_sib(nullptr, &c->br_map_update, br, 1, 2);
    s->msg = bcch_new_si_msg(7);
    bcch_add_segment(nullptr, &s->nb_segments, &s->segments, s->msg);
    // A SIB1-BR beyond its TBS limit (26 bytes at index 0) is refused.
    auto &plmns = br->msg->message.u.c1.u.systemInformationBlockType1.cellAccessRelatedInfo
                          .plmn_IdentityList;
    plmns.elems = static_cast<LteRrc_PLMN_IdentityInfo *>(
            asn1_realloc(plmns.elems, 6 * sizeof(*plmns.elems)));
    for (uint64_t i = plmns.count; i < 6; i++) {
        plmns.elems[i] = {};
        const uint8_t plmn[3] = {0x00, 0x10, (uint8_t)(0x20 | i)};
        asn1_mcc_mnc_set(&plmns.elems[i].plmn_Identity, plmn);
    }
    plmns.count = plmns.capacity = 6;
    testing::internal::CaptureStderr();
    EXPECT_EQ(bcch_br_add_sched_info(c, br, s, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("BR SIB1 is too large ("),
              std::string::npos);
    EXPECT_GT(br->segments[0].len, 26);
}

TEST(SiSched, BrMessageSizeCheck)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    JSONValue *node = json_parse(ctx, "{ a: 1 }", "t.cfg", 1, 1);
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB11 - 2); // SIB9
    EXPECT_EQ(bcch_check_br_msg_size(node, m), 0);
    auto *sib9 = &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                          .sib_TypeAndInfo.elems[0]
                          .u.sib9;
    sib9->lateNonCriticalExtension_present = 1;
    std::vector<uint8_t> big(130, 0x55);
    asn1_set_octet_string_bytes(&sib9->lateNonCriticalExtension, big.data(), big.size());
    EXPECT_EQ(bcch_check_br_msg_size(node, m), -1);
    EXPECT_NE(std::string(json_get_error(node)).find("BCCH-DL-SCH-BR too big ("),
              std::string::npos);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, m);
    json_free(node);
    json_parse_ctx_free(ctx);
}

TEST(SiSched, EncodingFailureStops)
{
    // sib-TypeAndInfo has no alternative 40: the encoder refuses it.
    LteRrc_BCCH_DL_SCH_Message *m = bcch_new_si_msg(SIB_POS_SIB11 - 2);
    int32_t n = 0;
    BcchSegment *segs = nullptr;
    EXPECT_GT(bcch_add_segment(nullptr, &n, &segs, m), 0);
    EXPECT_EQ(n, 1);
    m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8.sib_TypeAndInfo
            .elems[0]
            .choice = 40;
    const enb_test::Exit e = enb_test::run_child([&] { bcch_add_segment(nullptr, &n, &segs, m); });
    EXPECT_EQ(e.status, 1000 + SIGABRT);
    EXPECT_EQ(e.err.rfind("ASN1 encoding error: ", 0), 0u) << e.err;
    asn1_free(segs[0].data);
    asn1_free(segs);
    m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8.sib_TypeAndInfo
            .elems[0]
            .choice = SIB_POS_SIB11 - 2;
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, m);
}

TEST(SiSched, McchOncePerChange)
{
    uint8_t msg[3] = {1, 2, 3}, buf[8] = {};
    MbsfnMcch a = {1, msg, 3, buf};
    RlcSduRef *h = reinterpret_cast<RlcSduRef *>(&a);
    const uint8_t *data = nullptr;
    EXPECT_EQ(mcch_next_sdu(&a, &h, &data), 3);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(data, buf);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(a.pending, 0);
    EXPECT_EQ(mcch_next_sdu(&a, &h, &data), 0);
}

} // namespace
