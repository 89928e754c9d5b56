// MBMS layout of a cell on hand-made areas (the MCE's part): MBSFN map,
// merged SIB2 list, CSA numbering, PMCH ranges, MCCH position and size,
// SIB13 and the `mbms` keys. Expected subframes come from the allocation
// rule of TS 36.331 6.3.7 (MBSFN-SubframeConfig) written out in the test;
// SIB2 and SIB13 are read back by tshark.
#include "enb/lte_cell/mbms_cfg.h"

#include "lte_cell_fixture.h"
#include "test_util.h"

#include "api/mon.h"
#include "common/asn1.h"
#include "common/asn1_per.h"
#include "common/pcap.h"
#include "common/timer.h"
#include "enb/engine/enb_cmd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/enb_tables.h"
#include "enb/lte_cell/sib_update.h"
#include "l2/rlc.h"
#include "libcutils/alloc.h"
#include "nas/rrc_log.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using enb_test::LteCellTest;
using enb_test::si_keys;
using enb_test::sib1_of;

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

bool
has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

MbsfnSfConfig
sf_config(int period_log2, int offset, const char *bits)
{
    MbsfnSfConfig c = {};
    c.period_log2 = (uint8_t)period_log2;
    c.offset = (uint8_t)offset;
    c.four_frames = strlen(bits) == 24;
    for (size_t i = 0; i < strlen(bits); i++)
        if (bits[i] == '1')
            c.bits |= 1u << (31 - i);
    return c;
}

// Independent reading of the allocation: the subframes (frame x 10 + sf) of
// frames 0..31 that configuration @p c allocates in FDD.
std::vector<int>
fdd_subframes(int period, int offset, const std::string &bits)
{
    static const int sfs[6] = {1, 2, 3, 6, 7, 8};
    std::vector<int> out;
    for (int frame = 0; frame < 32; frame++) {
        for (int j = 0; j < (int)bits.size(); j++) {
            if (bits[j] != '1')
                continue;
            const int frame_of_bit = bits.size() == 6 ? 0 : j / 6;
            // The frame carries bit j when it is frame_of_bit frames after
            // a frame with SFN mod period = offset.
            if (((frame - frame_of_bit - offset) % period + period) % period == 0)
                out.push_back(frame * 10 + sfs[j % 6]);
        }
    }
    return out;
}

class MbmsTest : public LteCellTest
{
  protected:
    LteCell *make_mbms(const std::string &extra = "")
    {
        return make(si_keys() +
                    ", mbms: { synchronization_area_id: 1, service_area_id_list: [1, 2],"
                    " sib13_periodicity: 32, notification_config: {"
                    " notification_repetition_coeff: 2, notification_offset: 0,"
                    " notification_sf_index: 1 }" +
                    extra + " }");
    }
    // Gives the cell @p n zeroed areas with one CSA configuration each.
    MbsfnArea *add_areas(int n)
    {
        MbmsCellConfig *mb = cell->mbms;
        mb->areas = static_cast<MbsfnArea *>(tvk_mallocz(sizeof(MbsfnArea) * (size_t)n));
        mb->n_areas = n;
        for (int k = 0; k < n; k++) {
            MbsfnArea *a = &mb->areas[k];
            a->area_id = k + 1;
            a->non_mbsfn_len = 2;
            a->mcch_rep_log2 = 5;
            a->mcch_mod_log2 = 9;
            a->csa_period_log2 = 3; // rf8
        }
        return mb->areas;
    }
    MbmsPmch *add_pmch(MbsfnArea *a, int n)
    {
        a->pmch = static_cast<MbmsPmch *>(tvk_mallocz(sizeof(MbmsPmch) * (size_t)n));
        a->n_pmch = n;
        for (int p = 0; p < n; p++) {
            a->pmch[p].data_mcs = 10;
            a->pmch[p].msp_log2 = 3; // rf8
        }
        return a->pmch;
    }
    void add_sessions(MbmsPmch *p, int n)
    {
        p->sessions = static_cast<PmchSession *>(tvk_mallocz(sizeof(PmchSession) * (size_t)n));
        p->n_sessions = n;
        for (int s = 0; s < n; s++) {
            PmchSession *x = &p->sessions[s];
            const uint8_t plmn[3] = {0x00, 0x10, 0x1F};
            memcpy(x->plmn, plmn, 3);
            x->service_id[2] = (uint8_t)(s + 1);
            x->session_id = s == 0 ? 7 : -1;
            x->lcid = (uint8_t)(s + 1);
        }
    }
    int update(int sib13 = 1, int deferred = 0)
    {
        err[0] = 0;
        return mbms_update_config(cell, sib13, deferred, err, sizeof(err));
    }
    char err[MBMS_ERR_LEN] = {};
};

TEST_F(MbmsTest, OneFrameAllocationEveryFrameAndTheMcchPosition)
{
    ASSERT_NE(make_mbms(), nullptr);
    ASSERT_NE(cell->mbms, nullptr);
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "100000");
    a->n_csa = 1;
    ASSERT_EQ(update(), 0) << err;
    const MbmsCellConfig *mb = cell->mbms;
    const std::vector<int> want = fdd_subframes(1, 0, "100000");
    ASSERT_EQ(want.size(), 32u);
    int n = 0;
    for (int e = 0; e < MBSFN_MAP_SIZE; e++) {
        const bool in = std::find(want.begin(), want.end(), e) != want.end();
        EXPECT_EQ((mb->map[e] & 31) == 1, in) << e;
        if (in) {
            // Numbered within each 8-frame CSA period.
            EXPECT_EQ(mb->map[e] >> 5, (e / 10) % 8) << e;
            n++;
        }
    }
    EXPECT_EQ(n, 32);
    EXPECT_EQ(a->sf_per_csa, 8);
    EXPECT_EQ(a->mcch_offset, 0);
    EXPECT_EQ(a->mcch_sf, 1);
    EXPECT_EQ(a->sf_alloc_info, 0x20); // '100000'B
    EXPECT_EQ(a->mcch_only_tbs, mbms_tbs_bytes(50, 2, 0));
    EXPECT_GT(a->mcch.msg_len, 0);
}

TEST_F(MbmsTest, FourFrameAllocationFollowsThePeriodAndOffset)
{
    ASSERT_NE(make_mbms(), nullptr);
    MbsfnArea *a = add_areas(1);
    const std::string bits = "100000010000001000000100";
    a->csa[0] = sf_config(2, 1, bits.c_str());
    a->n_csa = 1;
    a->csa_period_log2 = 5; // rf32
    ASSERT_EQ(update(), 0) << err;
    const std::vector<int> want = fdd_subframes(4, 1, bits);
    // Frames 1, 2, 3 and 4 (mod 4): subframes 1, 2, 3 and 6.
    EXPECT_NE(std::find(want.begin(), want.end(), 11), want.end());
    EXPECT_NE(std::find(want.begin(), want.end(), 22), want.end());
    EXPECT_NE(std::find(want.begin(), want.end(), 33), want.end());
    EXPECT_NE(std::find(want.begin(), want.end(), 46), want.end());
    for (int e = 0; e < MBSFN_MAP_SIZE; e++)
        EXPECT_EQ((cell->mbms->map[e] & 31) == 1,
                  std::find(want.begin(), want.end(), e) != want.end())
                << e;
    EXPECT_EQ(a->sf_per_csa, 32);
    // The area's first subframe (frame 0, subframe 6) holds the MCCH.
    EXPECT_EQ(a->mcch_offset, 0);
    EXPECT_EQ(a->mcch_sf, 6);
    EXPECT_EQ(a->sf_alloc_info, 0x04);
}

TEST_F(MbmsTest, SubframeClaimedTwiceIsRefusedAndTheOldLayoutKept)
{
    ASSERT_NE(make_mbms(), nullptr);
    MbsfnArea *a = add_areas(2);
    a[0].csa[0] = sf_config(1, 0, "100000"); // even frames, subframe 1
    a[0].n_csa = 1;
    a[1].csa[0] = sf_config(3, 2, "010000"); // frames 2 mod 8, subframe 2
    a[1].n_csa = 1;
    ASSERT_EQ(update(), 0) << err;
    uint16_t before[MBSFN_MAP_SIZE];
    memcpy(before, cell->mbms->map, sizeof(before));
    const int n_sib2 = cell->mbms->n_sib2;
    a[1].csa[0] = sf_config(3, 2, "110000");
    EXPECT_EQ(update(), -1);
    EXPECT_STREQ(err, "subframe 2.1 allocated to area indexes 0 and 1");
    EXPECT_EQ(memcmp(before, cell->mbms->map, sizeof(before)), 0);
    EXPECT_EQ(cell->mbms->n_sib2, n_sib2);
}

TEST_F(MbmsTest, Sib2ListMergesEqualConfigurationsAndHoldsEight)
{
    MbsfnSfConfig list[MBSFN_MAX_SF_CONFIG];
    int n = 0;
    for (int off = 0; off < 8; off++) {
        const MbsfnSfConfig c = sf_config(3, off, "100000");
        ASSERT_EQ(mbsfn_merge_config(list, &n, &c), 0);
    }
    EXPECT_EQ(n, 8);
    const MbsfnSfConfig same = sf_config(3, 5, "000001");
    ASSERT_EQ(mbsfn_merge_config(list, &n, &same), 0);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(list[5].bits, (1u << 31) | (1u << 26));
    const MbsfnSfConfig ninth = sf_config(4, 0, "100000");
    EXPECT_EQ(mbsfn_merge_config(list, &n, &ninth), -1);
    EXPECT_EQ(n, 8);
}

TEST_F(MbmsTest, PmchRangesAndTheirLimit)
{
    ASSERT_NE(make_mbms(), nullptr);
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "110000"); // 2 subframes per frame, 16 per rf8
    a->n_csa = 1;
    MbmsPmch *p = add_pmch(a, 2);
    p[0].sf_per_csa = 6;
    p[1].sf_per_csa = 10;
    p[1].msp_log2 = 4; // rf16
    add_sessions(&p[0], 2);
    add_sessions(&p[1], 1);
    ASSERT_EQ(update(), 0) << err;
    EXPECT_EQ(a->sf_per_csa, 16);
    EXPECT_EQ(p[0].sf_alloc_end, 5);
    EXPECT_EQ(p[1].sf_alloc_end, 15);
    EXPECT_EQ(p[0].sf_per_msp, 6);
    EXPECT_EQ(p[1].sf_per_msp, 20);
    EXPECT_EQ(p[0].tbs[0], mbms_tbs_bytes(50, 2, 0)) << "first subframe: signalling MCS";
    EXPECT_EQ(p[0].tbs[1], mbms_tbs_bytes(50, 10, 0));
    // The MCCH message lists both PMCHs with their ranges and sessions.
    void *v = nullptr;
    ASN1Error e = {};
    ASSERT_GE(asn1_uper_decode(&v, asn1_type_lte_rrc_MCCH_Message, a->mcch.msg,
                               (size_t)a->mcch.msg_len, &e),
              0)
            << e.message;
    auto *m = static_cast<LteRrc_MCCH_Message *>(v);
    const auto &c = m->message.u.c1.u.mbsfnAreaConfiguration_r9;
    EXPECT_EQ(c.commonSF_AllocPeriod_r9, 1u); // rf8
    ASSERT_EQ(c.pmch_InfoList_r9.count, 2u);
    EXPECT_EQ(c.pmch_InfoList_r9.elems[1].pmch_Config_r9.sf_AllocEnd_r9, 15u);
    EXPECT_EQ(c.pmch_InfoList_r9.elems[1].pmch_Config_r9.mch_SchedulingPeriod_r9, 1u); // rf16
    EXPECT_EQ(c.pmch_InfoList_r9.elems[0].mbms_SessionInfoList_r9.count, 2u);
    EXPECT_EQ(c.pmch_InfoList_r9.elems[0].mbms_SessionInfoList_r9.elems[0].sessionId_r9_present,
              1u);
    asn1_free_value(asn1_type_lte_rrc_MCCH_Message, v);

    p[1].sf_per_csa = 11;
    EXPECT_EQ(update(), -1);
    EXPECT_STREQ(err, "MBSFN area 0: too many subframes allocated in PMCH (17, max=16)");
}

// The `mbms` console view of the same layout: subframe counts, the maximum
// PMCH bit rates from the published TBS table and the sessions' queues.
TEST_F(MbmsTest, ConsoleViewOfAreasPmchsAndServices)
{
    NORVEX_REQUIRE_DATA(tbs_path, "3gpp/lte_tbs_1layer_itbs0-26.txt");
    // Bits at 50 PRBs by I_TBS, from the table file.
    std::vector<long> bits50;
    {
        FILE *f = fopen(tbs_path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char line[4096];
        while (fgets(line, sizeof(line), f)) {
            if (line[0] == '#')
                continue;
            char *q = line;
            long v = 0;
            for (int col = 0; col <= 50; col++)
                v = strtol(q, &q, 10);
            bits50.push_back(v);
        }
        fclose(f);
    }
    ASSERT_EQ(bits50.size(), 27u);
    ASSERT_NE(make_mbms(), nullptr);
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "110000");
    a->n_csa = 1;
    MbmsPmch *p = add_pmch(a, 2);
    p[0].sf_per_csa = 6;
    p[1].sf_per_csa = 10;
    p[1].msp_log2 = 4;
    add_sessions(&p[0], 2);
    add_sessions(&p[1], 1);
    ASSERT_EQ(update(), 0) << err;
    // Two packets waiting for the first service.
    PmchSession *x = &p[0].sessions[0];
    ASSERT_GE(x->n_queues, 1);
    const uint8_t data[100] = {};
    ASSERT_EQ(mbms_session_push(x, 0, data, 100), 0);
    ASSERT_EQ(mbms_session_push(x, 0, data, 30), 0);
    // The second service measured 500 bytes in its last period and lost
    // and dropped packets; the cell keeps drop times.
    PmchSession *y = &p[0].sessions[1];
    y->rate_valid = 1;
    y->rate_bytes = 500;
    y->lost = 3;
    y->dropped = 2;
    y->ts_offset = 7;
    cell->mbms->use_precise_timestamp = 1;

    EnbCtx *e = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
    init_list_head(&e->cell_list);
    init_list_head(&e->lte_cell_list);
    init_list_head(&e->nb_cell_list);
    init_list_head(&e->nr_cell_list);
    list_add_tail(&cell->cell_common.kind_link, &e->lte_cell_list);
    MonCtx *mon = mon_create(enb_mon_cmds, 0, "(enb) ", nullptr);
    ASSERT_NE(mon, nullptr);
    mon_set_opaque(mon, e);
    std::string out;
    mon_set_output_hook(
            mon,
            [](void *o, const char *fmt, va_list ap) {
                char buf[512];
                vsnprintf(buf, sizeof(buf), fmt, ap);
                *static_cast<std::string *>(o) += buf;
            },
            &out);
    mon_exec(mon, "mbms");
    mon_destroy(mon);
    list_del(&cell->cell_common.kind_link);
    free(e);

    // Signalling MCS 2 (I_TBS 2), data MCS 10 (I_TBS 9), in bytes.
    const long A = bits50[2] / 8, C = bits50[9] / 8;
    const long mcch = a->mcch.msg_len;
    const long b0 = A + (C - 2) * (6 - 1) - 2 * 2 - 4 - (mcch + 3);
    const long b1 = A + (C - 2) * (20 - 1) - 2 * 1 - 4;
    char want[512];
    snprintf(want, sizeof(want),
             "Cell 0x%x:\nMBSFN area_id=1: sf_count=16\n"
             "  PMCH 0: sf_count=6 max_bitrate=%0.1f kb/s period_overflow=0\n"
             "    Service 0x000001: fifo_len=130 bitrate=N/A\n"
             "    Service 0x000002: fifo_len=0 bitrate=%0.1f kb/s\n"
             "                      packet_missing=3 packet_dropped=2\n"
             "                      last_packet_dropped_time_offset=70ms\n"
             "  PMCH 1: sf_count=20 max_bitrate=%0.1f kb/s period_overflow=0\n"
             "    Service 0x000001: fifo_len=0 bitrate=N/A\n",
             cell->cell_common.cell_id, b0 * 8 / 80.0, 500 * 8 / 80.0, b1 * 8 / 160.0);
    EXPECT_EQ(out, want);
}

TEST_F(MbmsTest, FirstMcchSubframeTooSmall)
{
    ASSERT_NE(make_mbms(), nullptr);
    cell->dl_mod_cfg.n_rb_dl = 6;
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "100000");
    a->n_csa = 1;
    MbmsPmch *p = add_pmch(a, 1);
    p->sf_per_csa = 8;
    add_sessions(p, 3);
    EXPECT_EQ(update(), -1);
    const int tb = mbms_tbs_bytes(6, 2, 0);
    EXPECT_TRUE(
            has(err, "area 0: MCHSI + MCCH are too big to fit in the first MCCH subframe (len="))
            << err;
    EXPECT_TRUE(has(err, "tb_len=" + std::to_string(tb) + ")")) << err;
}

TEST_F(MbmsTest, Sib2AndSib13ReadByTshark)
{
    ASSERT_NE(
            make_mbms(", reserved_mbms_subframes: { sf_alloc: [{ radio_frame_allocation_period: 4,"
                      " radio_frame_allocation_offset: 3, subframe_allocation: '000001' }],"
                      " n_symb_cch: 2 }"),
            nullptr);
    // The reserved subframes alone: in SIB2 from the creation.
    ASSERT_TRUE(cell->bcch.sib2->mbsfn_SubframeConfigList_present);
    EXPECT_EQ(cell->mbms->map[3 * 10 + 8], MBSFN_RESERVED_AREA + 1);
    const uint32_t tag = sib1_of(cell)->systemInfoValueTag;
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "100000");
    a->n_csa = 1;
    a->notif_indicator = 3;
    a->signalling_mcs = 1;
    ASSERT_EQ(update(1, 1), 0) << err;
    // The SIB2 change waits for the boundary; SIB13 is scheduled at once.
    EXPECT_EQ(cell->bcch.sib2->mbsfn_SubframeConfigList.count, 1u);
    EXPECT_EQ(cell->bcch.mod_pending, 1);
    const int n = cell->bcch.n_sched_sibs;
    EXPECT_EQ(sib1_of(cell)->schedulingInfoList.elems[n - 1].sib_MappingInfo.elems[0], 10u);
    for (int f = 1; f <= cell->bcch.mod_apply_frame; f++) {
        cell->clk.hfn = f / 1024;
        cell->clk.sfn = f % 1024;
        lte_cell_si_frame_step(cell);
    }
    EXPECT_EQ(cell->bcch.sib2->mbsfn_SubframeConfigList.count, 2u);
    EXPECT_EQ(sib1_of(cell)->systemInfoValueTag, (tag + 1) % 32);
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    char path[] = "/tmp/mbms_cfg_XXXXXX";
    close(mkstemp(path));
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    ASSERT_NE(w, nullptr);
    for (int k : {0, n - 1}) {
        MacPcapInfo info = {};
        info.direction = 1;
        info.rnti_type = 4;
        info.rnti = 0xFFFF;
        info.usec = (uint32_t)(k + 1) * 1000;
        const BcchSegment &s = cell->bcch.sched_sibs[k].segments[0];
        lte_pcap_write_mac(w, &info, s.data, (int)s.len);
    }
    lte_pcap_close(w);
    const std::string out =
            run(std::string("tshark -r ") + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -V 2>&1");
    unlink(path);
    EXPECT_TRUE(has(out, "mbsfn-SubframeConfigList: 2 items")) << out;
    EXPECT_TRUE(has(out, "radioframeAllocationPeriod: n4")) << out;
    EXPECT_TRUE(has(out, "radioframeAllocationOffset: 3")) << out;
    EXPECT_TRUE(has(out, "oneFrame: 04 [bit length 6")) << out;
    EXPECT_TRUE(has(out, "sib13-v920")) << out;
    EXPECT_TRUE(has(out, "mbsfn-AreaId-r9: 1")) << out;
    EXPECT_TRUE(has(out, "notificationIndicator-r9: 3")) << out;
    EXPECT_TRUE(has(out, "sf-AllocInfo-r9: 80 [bit length 6")) << out;
    EXPECT_TRUE(has(out, "signallingMCS-r9: n7")) << out;
    EXPECT_TRUE(has(out, "notificationRepetitionCoeff-r9: n2")) << out;
}

TEST_F(MbmsTest, KeyErrors)
{
    struct Case {
        const char *mbms, *error;
    } const cases[] = {
            {"synchronization_area_id: 1, service_area_id_list: [70000], sib13_periodicity: 32,"
             " notification_config: { notification_repetition_coeff: 2, notification_offset: 0,"
             " notification_sf_index: 1 }",
             "service area id not in [0,65535] range"},
            {"synchronization_area_id: 1, service_area_id_list: [], sib13_periodicity: 32,"
             " notification_config: { notification_repetition_coeff: 2, notification_offset: 0,"
             " notification_sf_index: 1 }, reserved_mbms_subframes: { sf_alloc: [{"
             " radio_frame_allocation_period: 2, radio_frame_allocation_offset: 0,"
             " subframe_allocation: '100000100000100000100000' }], n_symb_cch: 1 }",
             "with four frame allocation, radio_frame_allocation_period must be >= 4"},
            {"synchronization_area_id: 1, service_area_id_list: [], sib13_periodicity: 32,"
             " notification_config: { notification_repetition_coeff: 2, notification_offset: 0,"
             " notification_sf_index: 1 }, reserved_mbms_subframes: { sf_alloc: [{"
             " radio_frame_allocation_period: 2, radio_frame_allocation_offset: 0,"
             " subframe_allocation: '10000' }], n_symb_cch: 1 }",
             "invalid bit string length"},
    };
    for (const Case &c : cases) {
        const enb_test::Exit e = make_exit(si_keys() + ", mbms: { " + c.mbms + " }");
        EXPECT_EQ(e.status, 10) << e.err;
        EXPECT_TRUE(has(e.err, c.error)) << e.err;
    }
}

} // namespace

namespace
{

// The areas' MCCH and the sessions get transmit-only UM entities (TS 36.322
// 6.2.1.3: one header byte FI(2) E(1) SN(5) with 5-bit SNs).
TEST_F(MbmsTest, McchAndMtchGoThroughUmEntities)
{
    ASSERT_NE(make_mbms(", msp_fifo_size: 4"), nullptr);
    auto *enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
    ASSERT_EQ(lte_timer_wheel_init(&enb->wheel, 64, 0), 0);
    cell->cell_common.enb = enb;
    MbsfnArea *a = add_areas(1);
    a->csa[0] = sf_config(0, 0, "110000");
    a->n_csa = 1;
    MbmsPmch *p = add_pmch(a, 1);
    p->sf_per_csa = 8;
    add_sessions(p, 1);
    ASSERT_EQ(update(0, 0), 0) << err;
    ASSERT_NE(a->mcch_rlc, nullptr);
    PmchSession *s = &p->sessions[0];
    ASSERT_NE(s->rlc, nullptr);
    EXPECT_EQ(s->n_queues, 4);

    uint8_t pdu[512];
    int new_data = 0, poll = 0;
    const int n = rlc_get_pdu(a->mcch_rlc, pdu, sizeof pdu, &new_data, &poll);
    ASSERT_EQ(n, a->mcch.msg_len + 1);
    EXPECT_EQ(pdu[0], 0x00); // FI 00, E 0, SN 0
    EXPECT_EQ(memcmp(pdu + 1, a->mcch.msg, (size_t)a->mcch.msg_len), 0);
    EXPECT_EQ(a->mcch.pending, 0) << "sent once per change";
    EXPECT_LE(rlc_get_pdu(a->mcch_rlc, pdu, sizeof pdu, &new_data, &poll), 0) << "nothing more";

    const uint8_t pkt[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(mbms_session_push(s, 4, pkt, 5), -1);
    EXPECT_EQ(mbms_session_push(s, 0, pkt, MBMS_SDU_MAX + 1), -1);
    ASSERT_EQ(mbms_session_push(s, 0, pkt, 5), 0);
    ASSERT_EQ(mbms_session_push(s, 0, pkt, 3), 0);
    ASSERT_EQ(mbms_session_push(s, 1, pkt, 2), 0); // another period
    // Two SDUs in one PDU: E 1 and one 11-bit LI of 5, then 5 + 3 bytes.
    const int m = rlc_get_pdu(s->rlc, pdu, sizeof pdu, &new_data, &poll);
    ASSERT_EQ(m, 1 + 2 + 8);
    EXPECT_EQ(pdu[0] & 0x20, 0x20) << "E bit";
    EXPECT_EQ(((pdu[1] & 0x7F) << 4) | (pdu[2] >> 4), 5) << "LI";
    EXPECT_LE(rlc_get_pdu(s->rlc, pdu, sizeof pdu, &new_data, &poll), 0)
            << "the next period's queue waits";
    // What the entity took left the queue's byte and memory counts.
    EXPECT_EQ(s->queue_bytes[0], 0);
    EXPECT_EQ(s->queue_bytes[1], 2);
    EXPECT_EQ(s->queued_mem, (int64_t)sizeof(MbmsPacket) + 2);
    s->cur_queue = 1;
    EXPECT_EQ(rlc_get_pdu(s->rlc, pdu, sizeof pdu, &new_data, &poll), 1 + 2);
    EXPECT_EQ(pdu[0] & 0x1F, 1) << "SN 1";
    EXPECT_EQ(s->queue_bytes[1], 0);
    EXPECT_EQ(s->queued_mem, 0);

    mbms_cell_free(cell);
    lte_timer_wheel_end(&enb->wheel);
    cell->cell_common.enb = nullptr;
    free(enb);
}

} // namespace
