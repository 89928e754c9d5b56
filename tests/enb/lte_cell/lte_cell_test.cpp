// LTE cell creation: the record and its defaults, the configuration errors
// with their messages and exit statuses, and the RRC-level keys.
#include "lte_cell_fixture.h"

#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "common/asn1_utils.h"
#include "enb/lte_cell/enb_ctx.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>

namespace
{

using enb_test::Exit;
using enb_test::LteCellTest;
using enb_test::si_data;
using enb_test::si_keys;
using enb_test::sib1_of;
using enb_test::sib3_text;

TEST_F(LteCellTest, DefaultCellRecord)
{
    LteCell *c = make(si_keys());
    ASSERT_NE(c, nullptr);
    const CellCommon *cm = &c->cell_common;
    EXPECT_EQ(cm->type, CELL_TYPE_LTE);
    EXPECT_NE(cm->rnti_map, nullptr);
    EXPECT_EQ(c->sched_elem_capacity, 10);
    EXPECT_EQ(c->sched_elem_count, 0);
    EXPECT_EQ(cm->cell_id, 1);
    EXPECT_EQ(cm->plmn_count, 1);
    EXPECT_EQ(cm->dl_earfcn, 3350);
    EXPECT_EQ(cm->band, 7);
    EXPECT_EQ(cm->test_mode_rnti, -1);
    EXPECT_EQ(cm->p_max, -127);

    // SIB2 (rf128, modificationPeriodCoeff n4) sits in the first message.
    ASSERT_EQ(c->bcch.n_sched_sibs, 1);
    ASSERT_NE(c->bcch.sib2, nullptr);
    EXPECT_EQ(cm->default_paging_cycle, 2);
    EXPECT_EQ(c->bcch.mod_period, 128 * 4);
    EXPECT_EQ(c->bcch.sched_sibs[0].si_periodicity, 1); // rf16
    EXPECT_EQ(c->bcch.sched_sibs[0].refresh_pending, 1);
    EXPECT_EQ(c->bcch.nb_segments, 1);
    EXPECT_EQ(c->bcch.sched_sibs[0].nb_segments, 1);
    EXPECT_GT(c->bcch.sched_sibs[0].segments[0].len, 0);

    // SIB1 from keys: SIB3 listed as SIB-Type 0, SIB2 never listed.
    const LteRrc_SystemInformationBlockType1 *s = sib1_of(c);
    ASSERT_EQ(s->schedulingInfoList.count, 1u);
    ASSERT_EQ(s->schedulingInfoList.elems[0].sib_MappingInfo.count, 1u);
    EXPECT_EQ(s->schedulingInfoList.elems[0].sib_MappingInfo.elems[0], 0u);
    EXPECT_EQ(s->si_WindowLength, 6u); // ms40
    EXPECT_EQ(s->systemInfoValueTag, 5u);
    EXPECT_EQ(s->cellSelectionInfo.q_RxLevMin, -70);
    EXPECT_EQ(s->cellAccessRelatedInfo.intraFreqReselection, 0u); // allowed
    EXPECT_EQ(s->cellAccessRelatedInfo.cellBarred, 1u);           // notBarred
    EXPECT_EQ(s->freqBandIndicator, 7u);
    EXPECT_EQ(s->tdd_Config_present, 0u);

    // Default FDD offsets of a 40 ms window on 50 RBs.
    ASSERT_EQ(c->sib_sfn_offset_count, 4);
    EXPECT_EQ(c->sib_sfn_offset[1], 10);
    EXPECT_EQ(c->sib_enable, 1);
    EXPECT_EQ(c->pws_max_segment_len, 32);
    EXPECT_EQ(c->pws_si_periodicity, 1);   // rf16
    EXPECT_EQ(c->sib16_si_periodicity, 2); // rf32

    // Bearers: SRB RLC defaults (indexes of 60 ms, infinity, infinity, 32,
    // 45 ms, 0 ms) and the one QCI 9 template.
    for (const LteSrbRlcConfig &r : c->srb_rlc) {
        EXPECT_EQ(r.t_poll_retransmit, 11);
        EXPECT_EQ(r.poll_pdu, 7);
        EXPECT_EQ(r.poll_byte, 14);
        EXPECT_EQ(r.max_retx_threshold, 7);
        EXPECT_EQ(r.t_reordering, 9);
        EXPECT_EQ(r.t_status_prohibit, 0);
    }
    ASSERT_EQ(c->drb_config_count, 1);
    EXPECT_EQ(c->drb_config[0].qci, 9);
    EXPECT_EQ(c->drb_config[0].rlc_mode, 0);
    EXPECT_EQ(c->drb_config[0].t_poll_retransmit, 15); // 80 ms
    EXPECT_EQ(c->drb_config[0].prioritised_bit_rate, 1);
    EXPECT_EQ(c->rrc_redirect_after_eps_fallback, -1);
    EXPECT_EQ(c->ue_assist_power_pref_prohibit, -1);
    EXPECT_FLOAT_EQ(c->gbr_dl_ratio, 0.8f);
    EXPECT_FLOAT_EQ(cm->gbr_init_ul_bits_per_re, 2.0f);
    EXPECT_EQ(cm->unsupported_qci_fallback, 1);

    // Capacity: 50 RBs x 1 antenna x 96 (DL), 50 x 1 x 69 (UL).
    EXPECT_EQ(c->dl_capacity_share, 50 * 96);
    EXPECT_EQ(c->ul_capacity_share, 50 * 69);
    // RBs 50 and above are outside the cell.
    EXPECT_EQ(c->dl_rb_mask[0], ~UINT64_C(0) << 50);
    EXPECT_EQ(c->dl_rb_mask[1], ~UINT64_C(0));
}

struct ErrorCase {
    const char *name;
    std::string cell_keys;
    std::string root_keys;
    int status;
    const char *message; ///< found in standard error
};

void
PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string
sched(const std::string &elems)
{
    return "[" + elems + "]";
}

// An explicit SIB1 listing three SI messages.
const std::string sib1_three =
        "sib1: { filename: \"data:text/plain,{ message c1: systemInformationBlockType1: {"
        " cellAccessRelatedInfo { plmn-IdentityList { { plmn-Identity { mcc { 0, 0, 1 },"
        " mnc { 0, 1 } }, cellReservedForOperatorUse notReserved } }, trackingAreaCode '0001'H,"
        " cellIdentity '0000001'H, cellBarred notBarred, intraFreqReselection allowed,"
        " csg-Indication FALSE }, cellSelectionInfo { q-RxLevMin -70 }, freqBandIndicator 7,"
        " schedulingInfoList { { si-Periodicity rf16, sib-MappingInfo { } },"
        " { si-Periodicity rf32, sib-MappingInfo { sibType3 } },"
        " { si-Periodicity rf64, sib-MappingInfo { sibType3 } } },"
        " si-WindowLength ms20, systemInfoValueTag 3 } }\" }, ";

// The system-information keys of a cell with 5GC PLMNs, whose bearers also
// need an NR PDCP configuration.
std::string
si_keys_5gc()
{
    std::string k = si_keys();
    return k.substr(0, k.size() - 2) + ", nr_pdcp_config: {} }]";
}

// Root members of a base station with an EPC and a 5G core.
const std::string core_5gc = "mme_list: [{ mme_addr: '127.0.1.100' }],"
                             " amf_list: [{ amf_addr: '127.0.1.101' }],";

const std::string drb_qci9_only = "drb_config: [" + enb_test::drb_qci9 + "]";
const std::string sys_keys_no_list = "si_window_length: 40, si_value_tag: 5,"
                                     " intra_freq_reselection: true, q_rx_lev_min: -70, ";

std::vector<ErrorCase>
error_cases()
{
    const std::string sib23 = "{ filename: 'sib23.asn', si_periodicity: 16 }";
    const std::string sib3 = "{ " + si_data(sib3_text) + ", si_periodicity: 32 }";
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += (i ? ", " : "") + sib23;
    // One SI message of six SIB9 each with a 48-byte home eNB name: more
    // than the common PDSCH carries.
    std::string big_sibs;
    for (int i = 0; i < 6; i++)
        big_sibs +=
                std::string(i ? ", " : "") + "sib9: { hnb-Name '" + std::string(96, 'A') + "'H }";
    const std::string big = "{ " + si_data(big_sibs) + ", si_periodicity: 64 }";
    const std::string tdd = "dl_earfcn: 38000, uldl_config: 2, sp_config: 7, ";
    return {
            {"sib2_only_in_later_message",
             sys_keys_no_list + "sib_sched_list: " + sched(sib3 + ", " + sib23) + ", " +
                     drb_qci9_only,
             "", 1, "SIB2 not found\n"},
            {"explicit_sib1_count",
             sib1_three + "sib_sched_list: " + sched(sib23 + ", " + sib3) + ", " + drb_qci9_only,
             "", 10, "expecting 3 elements"},
            {"nine_messages",
             sys_keys_no_list + "sib_sched_list: " + sched(nine) + ", " + drb_qci9_only, "", 10,
             "invalid array length"},
            {"tdd_short_window", tdd + si_keys() + ", si_window_length: 2", "", 1,
             "si_WindowLength must be >= 5 ms for TDD\n"},
            {"sib1_not_c1",
             "sib1: { filename: \"data:text/plain,{ message messageClassExtension: {} }\" },"
             " sib_sched_list: [" +
                     sib23 + "], " + drb_qci9_only,
             "", 1, "sib1: expecting c1 message type\n"},
            {"sib1_holding_si",
             "sib1: { " + si_data(sib3_text) + " }, sib_sched_list: [" + sib23 + "], " +
                     drb_qci9_only,
             "", 1, "sib1: expecting sib1 content\n"},
            {"future_critical_extension",
             sys_keys_no_list + "sib_sched_list: [" + sib23 +
                     ", { filename: \"data:text/plain,"
                     "{ message c1: systemInformation: { criticalExtensions"
                     " criticalExtensionsFuture-r15: criticalExtensionsFuture: { } } }\","
                     " si_periodicity: 16 }], " +
                     drb_qci9_only,
             "", 10, "not a system information message"},
            {"offset_outside_window", si_keys() + ", sib_sfn_offset: [0, 40]", "", 10,
             "test.cfg:1: array element 1: range is [0:39]\n"},
            {"window_not_in_list", si_keys() + ", si_window_length: 30", "", 10,
             "field 'si_window_length': expected values are: 1 2 5 10 15 20 40\n"},
            {"periodicity_not_in_list",
             sys_keys_no_list +
                     "sib_sched_list: [{ filename: 'sib23.asn', si_periodicity: 24 }], " +
                     drb_qci9_only,
             "", 10, "field 'si_periodicity': expected values are: 8 16 32 64 128 256 512\n"},
            {"sib1_too_long",
             [] {
                 // A given SIB1 whose innermost late extension carries 300
                 // octets: beyond what the common PDSCH carries.
                 std::string s = sib1_three;
                 s.replace(s.find(" si-WindowLength ms20"), 0,
                           " nonCriticalExtension { lateNonCriticalExtension {"
                           " nonCriticalExtension { nonCriticalExtension { nonCriticalExtension {"
                           " nonCriticalExtension { lateNonCriticalExtension '" +
                                   std::string(600, 'A') + "'H } } } } } },");
                 return s;
             }() + "sib_sched_list: [{ filename: 'sib23.asn' }, " +
                     sib3 + ", " + sib3 + "], " + drb_qci9_only,
             "", 10, "SIB1 is too long (3"},
            {"drb_file_missing",
             sys_keys_no_list + "sib_sched_list: [" + sib23 + "], drb_config: 'no_such_drb.cfg'",
             "", 10, "no_such_drb.cfg: could not read file"},
            {"t304_not_in_list", si_keys() + ", t304: 300", "", 1, "invalid t304 value\n"},
            {"no_qci9",
             sys_keys_no_list + "sib_sched_list: [" + sib23 + "], drb_config: [" +
                     [] {
                         std::string d = enb_test::drb_qci9;
                         d.replace(d.find("qci: 9"), 6, "qci: 7");
                         return d;
                     }() +
                     "]",
             "", 10, "At least QCI = 9 must be defined"},
            {"duplicate_qci",
             sys_keys_no_list + "sib_sched_list: [" + sib23 + "], drb_config: [" +
                     enb_test::drb_qci9 + ", " + enb_test::drb_qci9 + "]",
             "", 10, "duplicate QCI definition"},
            {"drb_not_array", sys_keys_no_list + "sib_sched_list: [" + sib23 + "], drb_config: 7",
             "", 10, "Array of DRB configuration expected"},
            {"si_message_too_long",
             sys_keys_no_list + "sib_sched_list: [" + sib23 + ", " + big + "], " + drb_qci9_only,
             "", 10, "SI message is too long"},
            {"sib1_in_list",
             sys_keys_no_list +
                     "sib_sched_list: [{ filename: \"data:text/plain,"
                     "{ message c1: systemInformationBlockType1: { cellAccessRelatedInfo {"
                     " plmn-IdentityList { { plmn-Identity { mcc { 0, 0, 1 }, mnc { 0, 1 } },"
                     " cellReservedForOperatorUse notReserved } }, trackingAreaCode '0001'H, "
                     "cellIdentity '0000001'H,"
                     " cellBarred notBarred, intraFreqReselection allowed, csg-Indication FALSE },"
                     " cellSelectionInfo { q-RxLevMin -70 }, freqBandIndicator 7,"
                     " schedulingInfoList { { si-Periodicity rf16, sib-MappingInfo { } } },"
                     " si-WindowLength ms20, systemInfoValueTag 3 } }\","
                     " si_periodicity: 16 }], " +
                     drb_qci9_only,
             "", 10, "sib_sched_list array must not contain SIB1"},
            {"pws_segment_too_long", si_keys() + ", pws_max_segment_len: 300", "", 10,
             "does not fit in a system information message"},
            {"ran_slicing_duplicate",
             si_keys_5gc() + ", plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101', reserved: false }], "
                             "tac: 1 }], ran_slicing: ["
                             "{ sst: 1, sd: 5 }, { sst: 2 }, { sst: 1, sd: 5 }]",
             core_5gc, 10, "S-NSSAI already defined"},
    };
}

class LteCellErrorTest : public LteCellTest, public testing::WithParamInterface<ErrorCase>
{
};

TEST_P(LteCellErrorTest, EndsWithMessage)
{
    const ErrorCase &c = GetParam();
    const Exit e =
            c.root_keys.empty() ? make_exit(c.cell_keys) : make_exit(c.cell_keys, c.root_keys);
    EXPECT_EQ(e.status, c.status) << e.err;
    EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, LteCellErrorTest, testing::ValuesIn(error_cases()),
                         [](const testing::TestParamInfo<ErrorCase> &i) { return i.param.name; });

TEST_F(LteCellTest, TddWindowOfFiveAndLongPwsSegmentAccepted)
{
    LteCell *c = make("dl_earfcn: 38000, uldl_config: 2, sp_config: 7, " + si_keys() +
                      ", si_window_length: 5, pws_max_segment_len: 200");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->is_tdd, 1);
    ASSERT_EQ(c->sib_sfn_offset_count, 1);
    EXPECT_EQ(c->sib_sfn_offset[0], 0);
    EXPECT_EQ(c->pws_max_segment_len, 200);
}

TEST_F(LteCellTest, ExplicitSib1KeepsItsSchedulingInfo)
{
    const std::string sib3 = "{ " + si_data(sib3_text) + " }";
    LteCell *c = make(sib1_three + "sib_sched_list: [{ filename: 'sib23.asn' }, " + sib3 + ", " +
                      sib3 + "], " + drb_qci9_only);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->bcch.n_sched_sibs, 3);
    EXPECT_EQ(c->bcch.sched_sibs[2].si_periodicity, 3); // rf64 from SIB1
    const auto *s = sib1_of(c);
    EXPECT_EQ(s->schedulingInfoList.count, 3u);
    EXPECT_EQ(s->si_WindowLength, 5u);
    EXPECT_EQ(s->systemInfoValueTag, 3u);
    // The cell's identity replaces the given one: 0x1A2D0 << 8 | 1.
    EXPECT_EQ(asn1_bit_string_to_int(&s->cellAccessRelatedInfo.cellIdentity), 0x1A2D001u);
}

TEST_F(LteCellTest, RrcKeys)
{
    // DRB templates from a file, relative to the configuration.
    char dir[] = "/tmp/ltecell_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string drb_file = std::string(dir) + "/drb.cfg";
    {
        std::ofstream f(drb_file);
        f << "[" << enb_test::drb_qci9
          << ", { qci: 1, rlc_config: { ul_um: { sn_FieldLength: 10 }, dl_um: {"
             " sn_FieldLength: 10, t_Reordering: 50 } }, pdcp_config: { discardTimer: 100,"
             " pdcp_SN_Size: 12, headerCompression: { maxCID: 15, profile0x0001: true,"
             " profile0x0002: true, profile0x0004: false } }, logical_channel_config: {"
             " priority: 7, prioritisedBitRate: 0, bucketSizeDuration: 100,"
             " logicalChannelGroup: 1 } }]";
    }
    std::string keys = si_keys();
    keys.replace(keys.find("drb_config"), std::string::npos, "drb_config: '" + drb_file + "'");
    LteCell *c =
            make(keys + ", srb_config: [{ id: 2, t_PollRetransmit: 45, pollPDU: 4,"
                        " maxRetxThreshold: 8, t_StatusProhibit: 2400 }],"
                        " ue_assistance_information: { power_preference: { prohibit_timer: '-1' },"
                        " overheating_assistance: { prohibit_timer: '0.5' } },"
                        " rrc_redirect: [ { plmn: '00102', lac: 77, filename: \"data:text/plain,"
                        "eutra: 3350\" }, \"data:text/plain,eutra: 100\" ],"
                        " rrc_redirect_after_eps_fallback: 1,"
                        " idle_mode_mobility_control: { info: \"data:text/plain,"
                        "{ t320 min10 }\" }, gbr_ul_ratio: 0.5, ignore_ue_as_release: true");
    ASSERT_NE(c, nullptr);
    // SRB1 keeps its defaults; SRB2 takes the given values.
    EXPECT_EQ(c->srb_rlc[0].t_poll_retransmit, 11);
    EXPECT_EQ(c->srb_rlc[1].t_poll_retransmit, 8); // 45 ms
    EXPECT_EQ(c->srb_rlc[1].poll_pdu, 0);
    EXPECT_EQ(c->srb_rlc[1].poll_byte, 14);
    EXPECT_EQ(c->srb_rlc[1].max_retx_threshold, 5);
    EXPECT_EQ(c->srb_rlc[1].t_status_prohibit, 61);
    ASSERT_EQ(c->drb_config_count, 2);
    const LteDrbConfig *um = &c->drb_config[1];
    EXPECT_EQ(um->qci, 1);
    EXPECT_EQ(um->rlc_mode, 1);
    EXPECT_EQ(um->pdcp_sn_size, 1);
    EXPECT_EQ(um->t_reordering, 10);
    EXPECT_EQ(um->rohc, 1);
    EXPECT_EQ(um->max_cid, 15);
    EXPECT_EQ(um->ir_period, 25);
    EXPECT_EQ(c->ue_assist_power_pref_prohibit, -1);
    EXPECT_EQ(c->ue_assist_overheating_prohibit, 1);
    ASSERT_EQ(c->rrc_redirect_count, 2);
    EXPECT_EQ(c->rrc_redirect[0].has_plmn_lac, 1);
    EXPECT_EQ(c->rrc_redirect[0].lac, 77);
    EXPECT_EQ(c->rrc_redirect[0].plmn[0], 0x00);
    EXPECT_EQ(c->rrc_redirect[0].plmn[1], 0x10);
    EXPECT_EQ(c->rrc_redirect[0].plmn[2], 0x2F);
    EXPECT_EQ(c->rrc_redirect[0].target->choice, 0u); // eutra
    EXPECT_EQ(c->rrc_redirect[1].has_plmn_lac, 0);
    EXPECT_EQ(c->rrc_redirect_after_eps_fallback, 1);
    ASSERT_NE(c->idle_mode_mobility, nullptr);
    EXPECT_EQ(c->idle_mode_mobility_v9e0, nullptr);
    EXPECT_FLOAT_EQ(c->gbr_ul_ratio, 0.5f);
    EXPECT_EQ(c->cell_common.ignore_ue_as_release, 1);
    unlink(drb_file.c_str());
    rmdir(dir);
}

TEST_F(LteCellTest, RanSlicesOfA5gcCell)
{
    LteCell *c = make(
            si_keys_5gc() +
                    ", plmn_list_5gc: [{ plmn_ids: [{ plmn: '00101', reserved: false }], tac: 1 }],"
                    " ran_slicing: [{ sst: 1, dl_max_l_crb: 10 }, { sst: 1, sd: 3 }]",
            core_5gc);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->ran_slice_count, 2);
    EXPECT_EQ(c->ran_slices[0].dl_max_l_crb, 10);
    EXPECT_EQ(c->ran_slices[0].ul_max_l_crb, 50);
    EXPECT_EQ(c->ran_slices[0].dl_max_rb[127], 10);
    EXPECT_EQ(c->ran_slices[1].snssai.sd, 3u);
}

TEST_F(LteCellTest, PagingCycleOfEachCellAndCapacityShares)
{
    // A second SI file whose SIB2 pages every 32 frames: each cell keeps its
    // own cycle (the base station takes the smallest), the capacity shares add up.
    std::ifstream in(NORVEX_SOURCE_DIR "/config/sib23.asn");
    std::stringstream text;
    text << in.rdbuf();
    std::string sib = text.str();
    ASSERT_NE(sib.find("defaultPagingCycle rf128"), std::string::npos);
    sib.replace(sib.find("defaultPagingCycle rf128"), 24, "defaultPagingCycle rf32");
    char path[] = "/tmp/ltecell_sib_XXXXXX.asn";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, sib.data(), sib.size()), (ssize_t)sib.size());
    close(fd);

    parse(si_keys(), "mme_list: [{ mme_addr: '127.0.1.100' }],");
    cfg = enb_parse_config(root);
    auto *enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
    LteCell *a = lte_cell_init(enb, cfg, &cfg->cells[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->cell_common.enb, enb);
    EXPECT_EQ(a->cell_common.default_paging_cycle, 2); // rf128
    enb->lte_cell_count = 1;
    EXPECT_EQ(enb->dl_capacity, 50u * 96);
    EXPECT_EQ(enb->ul_capacity, 50u * 69);

    enb_config_free(cfg);
    cfg = nullptr;
    parse(si_keys("[{ filename: '" + std::string(path) + "', si_periodicity: 16 }]"),
          "mme_list: [{ mme_addr: '127.0.1.100' }],");
    cfg = enb_parse_config(root);
    cell = lte_cell_init(enb, cfg, &cfg->cells[0]);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->cell_common.default_paging_cycle, 0); // rf32
    EXPECT_EQ(cell->bcch.mod_period, 32 * 4);
    EXPECT_EQ(enb->dl_capacity, 2u * 50 * 96);
    lte_cell_end(a);
    free(enb);
    unlink(path);
}

// The shipped configuration: its cell is built and every system-information
// and bearer key of it is read.
TEST_F(LteCellTest, ShippedConfiguration)
{
    ctx = json_parse_ctx_new(1);
    root = json_read_file(ctx, NORVEX_SOURCE_DIR "/config/enb-default.cfg");
    ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
    JSONValue *defaults = json_object_get(root, "cell_default");
    JSONValue *cells = json_object_get(root, "cell_list");
    for (int i = 0; i < json_array_length(cells); i++)
        json_merge_linked(json_array_get(cells, i), defaults);
    cfg = enb_parse_config(root);
    cell = lte_cell_init(nullptr, cfg, &cfg->cells[0]);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->bcch.n_sched_sibs, 1);
    EXPECT_EQ(cell->drb_config_count, 1);
    EXPECT_LE(cell->bcch.sched_sibs[0].segments[0].len, SI_MAX_LEN);
    // The inline SI message is the one of config/sib23.asn.
    std::ifstream in(NORVEX_SOURCE_DIR "/config/sib23.asn");
    std::stringstream text;
    text << in.rdbuf();
    const std::string gser = text.str();
    void *file_msg = nullptr;
    ASSERT_GT(asn1_gser_decode(&file_msg, asn1_type_lte_rrc_BCCH_DL_SCH_Message, gser.data(),
                               gser.size(), nullptr),
              0);
    EXPECT_EQ(asn1_compare_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, file_msg,
                                 cell->bcch.sched_sibs[0].msg),
              0);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, file_msg);
    testing::internal::CaptureStderr();
    json_check_unused(root, 0);
    const std::string unused = testing::internal::GetCapturedStderr();
    for (const char *key : {"si_window_length", "si_value_tag", "intra_freq_reselection",
                            "q_rx_lev_min", "sib_sched_list", "drb_config", "qci", "rlc_config",
                            "pdcp_config", "logical_channel_config", "content", "si_periodicity"})
        EXPECT_EQ(unused.find(std::string("'") + key + "'"), std::string::npos) << unused;
}

// A given SIB1 without the extension list, SI messages that need it: SIB1 is
// kept as given until a message is added; the list then has one entry per
// scheduled message.
TEST_F(LteCellTest, GivenSib1WithoutExtensionList)
{
    const std::string si30 = "{ " + si_data("sib30-v1700: { }") + " }";
    LteCell *c = make(sib1_three + "sib_sched_list: [{ filename: 'sib23.asn' }, " + si30 + ", " +
                      si30 + "], " + drb_qci9_only);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->bcch.sched_info_v12j0, nullptr);
    EXPECT_EQ(c->bcch.sched_info_v12j0->count, 3u);
    EXPECT_EQ(sib1_of(c)->nonCriticalExtension_present, 0u);
    bcch_add_sched_sib(nullptr, &c->br_map_update, &c->bcch, 2, 20);
    ASSERT_EQ(c->bcch.sched_info_v12j0->count, 4u);
    EXPECT_EQ(c->bcch.sched_info_v12j0->elems[0].sib_MappingInfo_v12j0_present, 0u);
    EXPECT_EQ(c->bcch.sched_info_v12j0->elems[3].sib_MappingInfo_v12j0.elems[0], 4u);
    // The encoded SIB1 carries the list in its late extension.
    void *v = nullptr;
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, c->bcch.segments[0].data,
                               (size_t)c->bcch.segments[0].len, nullptr),
              0);
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(v);
    EXPECT_EQ(m->message.u.c1.u.systemInformationBlockType1.nonCriticalExtension
                      .lateNonCriticalExtension_present,
              1u);
    EXPECT_EQ(m->message.u.c1.u.systemInformationBlockType1.schedulingInfoList.count, 4u);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);
}

TEST_F(LteCellTest, LimitsAndQamOptions)
{
    LteCell *c = make(si_keys());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cell_common.ue_count_max, 500);
    EXPECT_EQ(c->cell_common.ue_ctx_count_max, 1500);
    EXPECT_EQ(c->cell_common.erab_count_max, 1500);
    EXPECT_EQ(c->ul_64qam, 0); // enable64QAM FALSE in the SI file
    EXPECT_EQ(c->t304, 5);     // 1000 ms
    lte_cell_end(cell);
    cell = nullptr;
    enb_config_free(cfg);
    cfg = nullptr;

    c = make(si_keys() +
             ", ue_count_max: 20, dl_1024qam: true, ul_64qam: true, pdcch_fill: true, t304: 50");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cell_common.ue_ctx_count_max, 60);
    EXPECT_EQ(c->t304, 0);
    EXPECT_EQ(c->dl_256qam, 1);
    EXPECT_EQ(c->pdcch_fill, 1);
    EXPECT_EQ(c->dl_capacity_share, 50 * 160);
    EXPECT_EQ(c->ul_capacity_share, 50 * 96);
    // SIB2 as sent follows ul_64qam.
    void *v = nullptr;
    const BcchSegment &seg = c->bcch.sched_sibs[0].segments[0];
    ASSERT_GT(asn1_uper_decode(&v, asn1_type_lte_rrc_BCCH_DL_SCH_Message, seg.data, (size_t)seg.len,
                               nullptr),
              0);
    auto *m = static_cast<LteRrc_BCCH_DL_SCH_Message *>(v);
    const auto &rr = m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation_r8
                             .sib_TypeAndInfo.elems[0]
                             .u.sib2.radioResourceConfigCommon;
    EXPECT_EQ(rr.pusch_ConfigCommon.pusch_ConfigBasic.enable64QAM, 1u);
    EXPECT_EQ(rr.pusch_ConfigCommon_v1270_present, 1u);
    asn1_free_value(asn1_type_lte_rrc_BCCH_DL_SCH_Message, v);
}

} // namespace
