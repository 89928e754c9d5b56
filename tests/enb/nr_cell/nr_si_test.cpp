// System information of a standalone NR cell: the two SI message lists,
// the refusals of `sib_sched_list`, SIB9 and SIB10 built by the cell, RRC
// timers, UAC barring, connection-establishment failure control and the
// remote SIB update. The encoded SI messages go through tshark; the SIB9
// reference time is checked against python's calendar arithmetic.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "nr_cell_fixture.h"
#include "nr_rrc_pcap.h"
#include "test_program.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/json_parse.h"
#include "enb/nr_cell/nr_si.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

using nr_cell_test::NrCellEnb;

void
no_leak_check()
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

const std::string sa_plmn = ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]";

// SIB2 (cell reselection) in the JSON form of the ASN.1 value.
const std::string sib2_json =
        "{'cellReselectionInfoCommon': {'q-Hyst': 'dB4'}, 'cellReselectionServingFreqInfo':"
        " {'threshServingLowP': 2, 'cellReselectionPriority': 5},"
        " 'intraFreqCellReselectionInfo': {'q-RxLevMin': -70, 's-IntraSearchP': 31,"
        " 't-ReselectionNR': 1, 'deriveSSB-IndexFromCell': true}}";

// An SI message holding the SIBs @p sibs ("name: value" texts).
std::string
si_msg(const std::string &sibs, int periodicity = 16, const std::string &extra = "")
{
    return "{si_periodicity: " + std::to_string(periodicity) + extra +
           ", content: {'message': {'c1': {'systemInformation': {'criticalExtensions':"
           " {'systemInformation': {'sib-TypeAndInfo': [" +
           sibs + "]}}}}}}}";
}

// A standalone cell whose SI keys are @p extra.
std::string
sa_cell(const std::string &extra, const std::string &plmn = sa_plmn)
{
    std::string keys = nr_cell_test::nr_cell_keys;
    const std::string window = " si_window_length: 20,";
    keys.erase(keys.find(window), window.size());
    return "{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " + keys + plmn +
           (extra.empty() ? "" : ", " + extra) + "}";
}

std::string
tshark_msg(const NrSiSegment &s)
{
    return nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", s.buf, (size_t)s.len);
}

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

// The operator's messages and the cell's own: SIB2..14 first in the legacy
// list, SIB15 and later in the release-17 list, SIB9 and SIB10 appended.
TEST_F(NrCellEnb, SiListsAndCellBuiltSibs)
{
    const std::string npn =
            ", plmn_list: [{snpn: [{plmn: '00101', nid_list: [{nid_value: '0123456789'},"
            " {nid_value: 'abcdef0123'}], network_name: ['Lab net', 0]}], reserved: false,"
            " tac: 1}]";
    build(sa_cell("si_window_length: 40, bcch_modification_period_coeff: 8, sib_sched_list: [" +
                          si_msg("{'sib2': " + sib2_json + "}", 16,
                                 ", si_value_tag: 3, area_scope: true") +
                          ", " + si_msg("{'sib15-v1700': {}}", 64) +
                          "], sib9: {si_periodicity: 32, reference_time_info: true},"
                          " sib10: {si_periodicity: 128, si_value_tag: 7}",
                  npn));
    const NrSiConfig *si = &nr_cell(0)->si;
    EXPECT_EQ(nr_si_window_slots[si->si_window_length], 40);
    EXPECT_EQ(si->mod_period_coeff, 2);
    ASSERT_EQ(si->n_sched_sibs, 3);
    ASSERT_EQ(si->n_sched_sibs_r17, 1);
    EXPECT_EQ(nr_si_periodicity_rf[si->sched_sibs[0].si_periodicity], 16);
    EXPECT_EQ(si->sched_sibs[0].value_tag, 3);
    EXPECT_EQ(si->sched_sibs[0].area_scope, 1);
    EXPECT_EQ(nr_si_periodicity_rf[si->sched_sibs[1].si_periodicity], 32);
    EXPECT_NE(si->sched_sibs[1].rebuild_cb, nullptr); // SIB9
    EXPECT_EQ(si->sched_sibs[2].value_tag, 7);        // SIB10
    EXPECT_EQ(si->sched_sibs[2].rebuild_cb, nullptr);
    EXPECT_EQ(nr_si_periodicity_rf[si->sched_sibs_r17[0].si_periodicity], 64);
    for (int i = 0; i < si->n_sched_sibs; i++) {
        ASSERT_EQ(si->sched_sibs[i].nb_segments, 1);
        EXPECT_LE(si->sched_sibs[i].segments[0].len, NR_SI_MAX_LEN);
    }
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    nr_rrc_pcap::expect_in_order(
            tshark_msg(si->sched_sibs[0].segments[0]),
            {"sib2", "q-Hyst: dB4", "cellReselectionPriority: 5", "q-RxLevMin: -140dBm"});
    nr_rrc_pcap::expect_in_order(tshark_msg(si->sched_sibs[1].segments[0]),
                                 {"sib9", "timeInfoUTC", "dayLightSavingTime", "leapSeconds",
                                  "localTimeOffset", "referenceTimeInfo-r16", "refDays-r16",
                                  "refSeconds-r16", "refMilliSeconds-r16"});
    nr_rrc_pcap::expect_in_order(
            tshark_msg(si->sched_sibs[2].segments[0]),
            {"sib10-v1610", "hrnn-List-r16: 2 items", "hrnn-r16: 4c6162206e6574", "Item 1"});
    nr_rrc_pcap::expect_in_order(tshark_msg(si->sched_sibs_r17[0].segments[0]), {"sib15-v1700"});
}

// SIB9 without the reference time; SIB10 is not built without a network
// name; the SIB9 rebuild gives a new encoding of one segment.
TEST_F(NrCellEnb, Sib9WithoutReferenceTimeAndNoSib10)
{
    build(sa_cell("si_window_length: 20, sib9: {si_periodicity: 8}, sib10: {si_periodicity: 8}"));
    NrCell *c = nr_cell(0);
    NrSiConfig *si = &c->si;
    ASSERT_EQ(si->n_sched_sibs, 1);
    EXPECT_EQ(si->n_sched_sibs_r17, 0);
    EXPECT_EQ(si->sib9_reference_time, 0);
    NrBcchMsg *bc = &si->sched_sibs[0];
    bc->rebuild_cb(c, bc, 40);
    ASSERT_EQ(bc->nb_segments, 1);
    const auto *sib9 = &bc->msg->message.u.c1.u.systemInformation.criticalExtensions.u
                                .systemInformation.sib_TypeAndInfo.elems[0]
                                .u.sib9;
    EXPECT_EQ(sib9->timeInfo_present, 1u);
    EXPECT_EQ(sib9->referenceTimeInfo_r16_present, 0u);
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    const std::string v = tshark_msg(bc->segments[0]);
    EXPECT_NE(v.find("timeInfoUTC"), std::string::npos) << v;
    EXPECT_EQ(v.find("referenceTimeInfo-r16"), std::string::npos) << v;
}

// The reference time of SIB9 against python's own conversion of the same
// instant: UTC from 1900 plus the leap seconds, from the GPS epoch.
TEST(NrSib9, ReferenceTimeAgainstPython)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is missing";
    // 2026-12-15 12:34:56.780 UTC, and a day before the GPS epoch's
    // anniversary.
    const int64_t cases[][2] = {{INT64_C(399286769678), 18},
                                {INT64_C(252495360000), 0},
                                {INT64_C(399286769678) + 8640000, 19}};
    for (const auto &c : cases) {
        NrRrc_SIB9 sib9 = {};
        nr_sib9_fill(&sib9, c[0], 1, (int)c[1], -20, 1);
        int st = 0;
        const std::string out = norvex_test::run_command(
                "/usr/bin/python3 -c 'import datetime as d, sys\n"
                "u, l = int(sys.argv[1]), int(sys.argv[2])\n"
                "t = d.datetime(1900, 1, 1) + d.timedelta(milliseconds=10 * u) + "
                "d.timedelta(seconds=l) - d.datetime(1980, 1, 6)\n"
                "print(t.days % 73000, t.seconds, t.microseconds // 1000)' " +
                        std::to_string(c[0]) + " " + std::to_string(c[1]),
                &st);
        const NrRrc_ReferenceTime_r16 &r = sib9.referenceTimeInfo_r16.time_r16;
        EXPECT_EQ(out, std::to_string(r.refDays_r16) + " " + std::to_string(r.refSeconds_r16) +
                               " " + std::to_string(r.refMilliSeconds_r16) + "\n");
        EXPECT_EQ(sib9.timeInfo.leapSeconds, c[1]);
        EXPECT_EQ(sib9.timeInfo.localTimeOffset, -20);
        ASSERT_EQ(sib9.timeInfo.dayLightSavingTime.len, 2u);
        EXPECT_EQ(sib9.timeInfo.dayLightSavingTime.buf[0], 0x40);
        asn1_free_contents(asn1_type_nr_rrc_SIB9, &sib9);
    }
}

struct Refusal {
    const char *name;
    std::string keys;
    int status;
    std::string err;
};

TEST_F(NrCellEnb, SibSchedListRefusals)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    std::string many;
    for (int i = 0; i < 32; i++)
        many += (i ? ", " : "") + si_msg("{'sib3': {}}");
    std::string implicit; // the last of 63 names a second set that does not exist
    for (int i = 0; i < 63; i++)
        implicit += i < 62 ? "1, " : "2";
    const std::string sib1 =
            "{si_periodicity: 16, content: {'message': {'c1': {'systemInformationBlockType1':"
            " {'cellAccessRelatedInfo': {'plmn-IdentityInfoList': [{'plmn-IdentityList':"
            " [{'mcc': [0, 0, 1], 'mnc': [0, 1]}], 'cellIdentity': '000000001',"
            " 'cellReservedForOperatorUse': 'notReserved'}]}}}}}}";
    const Refusal cases[] = {
            {"NoWindow", "sib9: {si_periodicity: 8}", 10, "si_window_length"},
            {"TooMany",
             "si_window_length: 20, sib9: {si_periodicity: 8}, sib_sched_list: [" + many + "]", 10,
             "too many SIBs"},
            {"Sib1", "si_window_length: 20, sib_sched_list: [" + sib1 + "]", 10,
             "sib_sched_list array must not contain SIB1"},
            {"NotC1",
             "si_window_length: 20, sib_sched_list: [{si_periodicity: 8, content: {'message':"
             " {'messageClassExtension': {}}}}]",
             10, "expecting c1 message type"},
            {"NotSi",
             "si_window_length: 20, sib_sched_list: [{si_periodicity: 8, content: {'message':"
             " {'c1': {'systemInformation': {'criticalExtensions': {'criticalExtensionsFuture-r16':"
             " {'criticalExtensionsFuture': {}}}}}}}}]",
             10, "not a system information message"},
            {"Empty", "si_window_length: 20, sib_sched_list: [" + si_msg("") + "]", 10,
             "sib-TypeAndInfo: sequence of length not in range 1 .. 32"},
            {"OnlyR17",
             "si_window_length: 20, sib_sched_list: [" + si_msg("{'sib15-v1700': {}}") + "]", 1,
             "sib_sched_list must contain at least one SIB < 15 so as to broadcast "
             "si-WindowLength parameter\n"},
            {"Sib19Terrestrial", "si_window_length: 20, sib19: {si_periodicity: 8}", 10,
             "'sib19' configuration parameter set in a non NTN cell"},
            {"NoPeriodicity", "si_window_length: 20, sib9: {}", 10, "si_periodicity"},
            {"FirstUacNoSets", "si_window_length: 20, uac_barring_info: {for_common_list: []}", 10,
             "info_set_list is mandatory for a first UAC barring info configuration"},
            {"UacCommonIndex",
             "si_window_length: 20, uac_barring_info: {info_set_list: [{barring_factor: 50,"
             " barring_time: 4, barring_for_access_id: '0000000'}], for_common_list:"
             " [{access_category: 2, info_set_index: 2}]}",
             10, "info_set_index"},
            {"UacBits",
             "si_window_length: 20, uac_barring_info: {info_set_list: [{barring_factor: 50,"
             " barring_time: 4, barring_for_access_id: '00000'}]}",
             10, "barring_for_access_id: expected string of 7 bits"},
            {"UacBoth",
             "si_window_length: 20, uac_barring_info: {info_set_list: [{barring_factor: 50,"
             " barring_time: 4, barring_for_access_id: '0000000'}], per_plmn_list: [{plmn_index: 1,"
             " explicit_barring_list: [{access_category: 1, info_set_index: 1}],"
             " implicit_barring_list: []}]}",
             10, "Only one of explicit_barring_list and implicit_barring_list may be present"},
            {"UacImplicitSize",
             "si_window_length: 20, uac_barring_info: {info_set_list: [{barring_factor: 50,"
             " barring_time: 4, barring_for_access_id: '0000000'}], per_plmn_list: [{plmn_index: 1,"
             " implicit_barring_list: [1, 1]}]}",
             10, "Array of size 63 is expected"},
            {"UacImplicitValue",
             "si_window_length: 20, uac_barring_info: {info_set_list: [{barring_factor: 50,"
             " barring_time: 4, barring_for_access_id: '0000000'}], per_plmn_list:"
             " [{plmn_index: 1, implicit_barring_list: [" +
                     implicit + "]}]}",
             10, "Expected value in range 1-1"},
            {"CefValidity",
             "si_window_length: 20, conn_est_failure_control: {count: 2, offset_validity: '45'}",
             10, "expected values are: \"30\", \"60\", \"120\", \"240\""},
            {"Timer", "si_window_length: 20, timers_and_constants: {t300: 250}", 10, "t300"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT((no_leak_check(), build(sa_cell(r.keys))), testing::ExitedWithCode(r.status),
                    testing::HasSubstr(r.err));
    }
}

// Adding SIB9 to a cell whose only message is a release-17 one gives the
// legacy list its message.
TEST_F(NrCellEnb, Sib9MakesReleaseSeventeenListValid)
{
    build(sa_cell("si_window_length: 20, sib9: {si_periodicity: 8}, sib_sched_list: [" +
                  si_msg("{'sib15-v1700': {}}") + "]"));
    EXPECT_EQ(nr_cell(0)->si.n_sched_sibs, 1);
    EXPECT_EQ(nr_cell(0)->si.n_sched_sibs_r17, 1);
}

// Timers and constants with their defaults and given values, UAC barring
// and connection-establishment failure control.
TEST_F(NrCellEnb, TimersBarringAndFailureControl)
{
    std::string implicit;
    for (int i = 0; i < 63; i++)
        implicit += (i ? ", " : "") + std::to_string(i % 2 + 1);
    build(sa_cell("si_window_length: 20, timers_and_constants: {t300: 400, n310: 20, t311: 3000},"
                  " uac_barring_info: {info_set_list: [{barring_factor: 95, barring_time: 512,"
                  " barring_for_access_id: '1000001', ai3_barring_factor: 5}, {barring_factor: 0,"
                  " barring_time: 4, barring_for_access_id: '0000000'}], for_common_list:"
                  " [{access_category: 63, info_set_index: 2}], per_plmn_list: [{plmn_index: 1,"
                  " implicit_barring_list: [" +
                  implicit +
                  "]}]}, conn_est_failure_control: {count: 3, offset_validity: '240', offset: 7}"));
    const NrSib1Params *s = &nr_cell(0)->si.sib1;
    const uint8_t want[NR_TIMER_COUNT] = {3, 5, 5, 7, 1, 0, 5}; // t300 400, n310 20, t311 3000
    for (int i = 0; i < NR_TIMER_COUNT; i++)
        EXPECT_EQ(s->timers[i], want[i]) << i;
    ASSERT_NE(s->uac, nullptr);
    EXPECT_EQ(s->uac->set_count, 2);
    EXPECT_EQ(s->uac->sets[0].barring_factor, 15);
    EXPECT_EQ(s->uac->sets[0].barring_time, 7);
    EXPECT_EQ(s->uac->sets[0].barring_for_access_id, 0x41);
    EXPECT_EQ(s->uac->sets[0].ai3_barring_factor, 1);
    EXPECT_EQ(s->uac->sets[1].ai3_barring_factor, -1);
    ASSERT_EQ(s->uac->common_count, 1);
    EXPECT_EQ(s->uac->common[0].access_category, 63);
    ASSERT_EQ(s->uac->plmn_count, 1);
    EXPECT_EQ(s->uac->plmn[0].kind, 2);
    EXPECT_EQ(s->uac->plmn[0].implicit_list[62], 1);
    EXPECT_EQ(s->cef.count_m1, 2);
    EXPECT_EQ(s->cef.offset_validity, 3);
    EXPECT_EQ(s->cef.offset, 7);
}

TEST_F(NrCellEnb, TimerDefaultsAndEmptyBarringSet)
{
    build(sa_cell("si_window_length: 20, uac_barring_info: {info_set_list: []},"
                  " conn_est_failure_control: {}"));
    const NrSib1Params *s = &nr_cell(0)->si.sib1;
    // 1000 ms, 1000 ms, 1000 ms, 1, 30000 ms, 1, 1000 ms.
    const uint8_t want[NR_TIMER_COUNT] = {5, 5, 5, 0, 6, 0, 5};
    for (int i = 0; i < NR_TIMER_COUNT; i++)
        EXPECT_EQ(s->timers[i], want[i]) << i;
    ASSERT_NE(s->uac, nullptr);
    EXPECT_EQ(s->uac->barring_disabled, 1);
    EXPECT_EQ(s->cef.count_m1, NR_CEF_ABSENT);
    EXPECT_EQ(s->cef.offset, -1);
}

/* ---- SIB update ---- */

class NrSibSet : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        json_free(req);
        json_parse_ctx_free(rctx);
        NrCellEnb::TearDown();
    }
    // nr_cell_sib_set() with the request text @p text.
    int set(const std::string &text)
    {
        json_free(req);
        json_parse_ctx_free(rctx);
        rctx = json_parse_ctx_new(1);
        req = json_parse(rctx, text.c_str(), "req", 1, 1);
        EXPECT_NE(req, nullptr) << json_parse_ctx_get_error(rctx);
        return req ? nr_cell_sib_set(nr_cell(0), req) : -2;
    }
    std::string error() const
    {
        return json_parse_ctx_get_error(rctx);
    }
    JSONParseContext *rctx = nullptr;
    JSONValue *req = nullptr;
};

TEST_F(NrSibSet, PendingSib1AndSib2Payloads)
{
    build(sa_cell("si_window_length: 20, p_max: 10, sib_sched_list: [" +
                  si_msg("{'sib2': " + sib2_json + "}, {'sib5': {'t-ReselectionEUTRA': 2}}") +
                  "], sib9: {si_periodicity: 8}"));
    NrCell *c = nr_cell(0);
    NrSiConfig *si = &c->si;
    // SIB1: p_max -127 (absent) accepted, -31 refused with nothing changed.
    ASSERT_EQ(set("{sib1: {p_max: -127, timers_and_constants: {t301: 2000}}}"), 0) << error();
    ASSERT_NE(si->sib1_pending, nullptr);
    EXPECT_EQ(si->sib1_pending->p_max[0], -127);
    EXPECT_EQ(si->sib1_pending->timers[NR_TIMER_T301], 7);
    EXPECT_EQ(c->p_max[0], 10); // current value until the boundary
    EXPECT_EQ(c->si_mod_pending, 1);
    const uint32_t b1 = c->si_mod_b1;
    EXPECT_EQ(set("{sib1: {p_max: -31, timers_and_constants: {t301: 100}}}"), -1);
    EXPECT_THAT(error(), testing::HasSubstr("field 'p_max': range is [-30:33] or -127"));
    EXPECT_EQ(si->sib1_pending->p_max[0], -127);
    EXPECT_EQ(si->sib1_pending->timers[NR_TIMER_T301], 7);
    EXPECT_EQ(set("{sib1: {p_max: [1, 2]}}"), -1);
    EXPECT_THAT(error(), testing::HasSubstr("p_max array should have the same size as band array"));
    ASSERT_EQ(set("{sib1: {ss_pbch_block_power: 'auto', conn_est_failure_control: {count: 1,"
                  " offset_validity: '900'}, experimental: {cell_identity: 68719476735}}}"),
              0)
            << error();
    EXPECT_EQ(si->sib1_pending->p_max[0], -127); // kept from the first update
    EXPECT_EQ(si->sib1_pending->ss_pbch_block_power, NR_SSB_POWER_AUTO);
    EXPECT_EQ(si->sib1_pending->cef.offset_validity, 7);
    EXPECT_EQ(si->sib1_pending->cell_identity, INT64_C(68719476735));
    EXPECT_EQ(c->si_mod_b1, b1); // one modification at a time

    // SIB2 three ways, each replacing the pending copy of the message.
    const std::string gser = "{ cellReselectionInfoCommon { q-Hyst dB6 },"
                             " cellReselectionServingFreqInfo { threshServingLowP 3,"
                             " cellReselectionPriority 6 }, intraFreqCellReselectionInfo {"
                             " q-RxLevMin -64, s-IntraSearchP 30, t-ReselectionNR 2,"
                             " deriveSSB-IndexFromCell FALSE } }";
    ASSERT_EQ(set("{sib2: {type: 'gser', payload: '" + gser + "'}}"), 0) << error();
    ASSERT_EQ(si->pending_count, 1);
    EXPECT_EQ(si->pending[0].list, 0);
    EXPECT_EQ(si->pending[0].index, 0);
    auto sib2_of = [](NrRrc_BCCH_DL_SCH_Message *m) {
        return &m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation
                        .sib_TypeAndInfo.elems[0]
                        .u.sib2;
    };
    EXPECT_EQ(sib2_of(si->pending[0].msg)->cellReselectionServingFreqInfo.cellReselectionPriority,
              6u);
    EXPECT_EQ(
            sib2_of(si->sched_sibs[0].msg)->cellReselectionServingFreqInfo.cellReselectionPriority,
            5u);
    // The hexadecimal UPER encoding of the scheduled SIB2 with priority 7.
    NrRrc_SIB2 *s2 = static_cast<NrRrc_SIB2 *>(
            asn1_dup_value(asn1_type_nr_rrc_SIB2, sib2_of(si->sched_sibs[0].msg)));
    s2->cellReselectionServingFreqInfo.cellReselectionPriority = 7;
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_SIB2, s2);
    ASSERT_GT(len, 0);
    std::string hex;
    for (int64_t i = 0; i < len; i++) {
        char h[3];
        snprintf(h, sizeof(h), "%02x", buf[i]);
        hex += h;
    }
    asn1_free(buf);
    asn1_free_value(asn1_type_nr_rrc_SIB2, s2);
    ASSERT_EQ(set("{sib2: {type: 'hex', payload: '" + hex + "'}}"), 0) << error();
    ASSERT_EQ(si->pending_count, 1);
    EXPECT_EQ(sib2_of(si->pending[0].msg)->cellReselectionServingFreqInfo.cellReselectionPriority,
              7u);
    // JER, with SIB5 of the same message in the same request.
    ASSERT_EQ(set("{sib2: {type: 'jer', payload: " + sib2_json +
                  "}, sib5: {type: 'jer', payload: {'t-ReselectionEUTRA': 6}}}"),
              0)
            << error();
    ASSERT_EQ(si->pending_count, 1);
    EXPECT_EQ(sib2_of(si->pending[0].msg)->cellReselectionServingFreqInfo.cellReselectionPriority,
              5u);
    const auto &l = si->pending[0]
                            .msg->message.u.c1.u.systemInformation.criticalExtensions.u
                            .systemInformation.sib_TypeAndInfo;
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.elems[1].u.sib5.t_ReselectionEUTRA, 6u);

    // Refusals leave the pending state as it was.
    NrRrc_BCCH_DL_SCH_Message *before = si->pending[0].msg;
    EXPECT_EQ(set("{sib2: {type: 'jer', payload: " + sib2_json +
                  "}, sib3: {type: 'jer', payload: {}}}"),
              -1);
    EXPECT_THAT(error(),
                testing::HasSubstr("SIB must already be scheduled in the cell to modify it"));
    EXPECT_EQ(si->pending_count, 1);
    EXPECT_EQ(si->pending[0].msg, before);
    EXPECT_EQ(set("{sib2: {type: 'hex', payload: 'zz'}}"), -1);
    EXPECT_EQ(set("{sib2: {type: 'gser', payload: '{ nonsense }'}}"), -1);
    EXPECT_EQ(set("{sib1: {p_max: 5}, sib4: {type: 'jer', payload: {}}}"), -1);
    EXPECT_EQ(si->sib1_pending->p_max[0], -127);
    EXPECT_EQ(si->pending_count, 1);

    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed";
    uint8_t *enc = nullptr;
    const int64_t n =
            asn1_uper_encode(&enc, asn1_type_nr_rrc_BCCH_DL_SCH_Message, si->pending[0].msg);
    ASSERT_GT(n, 0);
    const NrSiSegment seg = {enc, (int32_t)n};
    nr_rrc_pcap::expect_in_order(tshark_msg(seg), {"sib2", "cellReselectionPriority: 5", "sib5",
                                                   "t-ReselectionEUTRA: 6"});
    asn1_free(enc);
}

TEST_F(NrSibSet, DisabledScheduling)
{
    build(sa_cell("si_window_length: 20, sib_enable: false"));
    EXPECT_EQ(set("{sib1: {p_max: 3}}"), -1);
    EXPECT_THAT(error(), testing::HasSubstr("SIB scheduling is disabled"));
    EXPECT_EQ(nr_cell(0)->si.sib1_pending, nullptr);
}

} // namespace

namespace
{

// The cell's SI messages decoded by Erlang's asn1 (a compile of the whole
// BCCH-DL-SCH message: heavy, enb.nr_si_erlang with NORVEX_TEST_HEAVY=1).
class NrSiErlang : public NrCellEnb
{
};

std::string
hex_of(const NrSiSegment &s)
{
    std::string h;
    char b[3];
    for (int i = 0; i < s.len; i++) {
        snprintf(b, sizeof(b), "%02x", s.buf[i]);
        h += b;
    }
    return h;
}

TEST_F(NrSiErlang, SiMessagesDecode)
{
    const char *heavy = getenv("NORVEX_TEST_HEAVY");
    if (!heavy || strcmp(heavy, "1") != 0)
        GTEST_SKIP() << "heavy check: NORVEX_TEST_HEAVY=1";
    const std::string rel = "asn1/RRC-38331/NR-RRC-Definitions.asn";
    const std::string module = norvex_test::data_path(rel);
    if (module.empty())
        NORVEX_SKIP(norvex_test::data_missing(rel));
    const std::string shared = module.substr(0, module.size() - (rel.size() - 5));
    const std::string npn =
            ", plmn_list: [{snpn: [{plmn: '00101', nid_list: [{nid_value: '0123456789'}],"
            " network_name: ['Lab net']}], reserved: false, tac: 1}]";
    build(sa_cell("si_window_length: 40, sib_sched_list: [" +
                          si_msg("{'sib2': " + sib2_json + "}") + ", " +
                          si_msg("{'sib15-v1700': {}}", 64) +
                          "], sib9: {si_periodicity: 32, reference_time_info: true},"
                          " sib10: {si_periodicity: 128}",
                  npn));
    const NrSiConfig *si = &nr_cell(0)->si;
    const std::string in = testing::TempDir() + "nr_si_erl_" + std::to_string(getpid()) + ".txt";
    FILE *f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < si->n_sched_sibs; i++)
        fprintf(f, "%s\n", hex_of(si->sched_sibs[i].segments[0]).c_str());
    fprintf(f, "%s\n", hex_of(si->sched_sibs_r17[0].segments[0]).c_str());
    // The cell's SIB1, which schedules them.
    ASSERT_GT(si->sib1_len, 0);
    fprintf(f, "%s\n", hex_of(NrSiSegment{si->sib1_buf, si->sib1_len}).c_str());
    fclose(f);
    int st = -1;
    const std::string out =
            norvex_test::run_command(std::string("/usr/bin/python3 " NORVEX_SOURCE_DIR
                                                 "/tests/enb/lte_rrc/erlang_decode.py ") +
                                             shared +
                                             " " NORVEX_BIN_DIR "/../tests/erlang_nr_si RRC-38331 "
                                             "NR-RRC-Definitions.asn BCCH-DL-SCH-Message < " +
                                             in + " 2>&1",
                                     &st);
    unlink(in.c_str());
    if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
        NORVEX_SKIP(out.empty() ? std::string("Erlang not found") : out);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    const auto lines = norvex_test::lines_of(out);
    ASSERT_EQ(lines.size(), 5u) << out;
    for (const std::string &l : lines)
        EXPECT_EQ(l.rfind("ok ", 0), 0u) << l;
    EXPECT_NE(lines[0].find("cellReselectionPriority => 5"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("'refDays-r16' =>"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("leapSeconds"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("'hrnn-r16' => <<76,97,98,32,110,101,116>>") /* "Lab net" */,
              std::string::npos)
            << lines[2];
    EXPECT_NE(lines[3].find("'sib15-v1700'"), std::string::npos) << lines[3];
    for (const char *field : {"systemInformationBlockType1", "'npn-IdentityInfoList-r16'",
                              "'schedulingInfoList2-r17'", "'ss-PBCH-BlockPower' =>"})
        EXPECT_NE(lines[4].find(field), std::string::npos) << field << ": " << lines[4];
}

} // namespace
