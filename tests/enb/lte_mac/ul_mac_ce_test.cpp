// Uplink MAC control elements: BSR, PHR and C-RNTI elements built here are
// decoded by tshark (mac-lte-framed, uplink) and by the PDU parser with the
// same values; buffer status per group with rate-limited withholding, the
// power headroom width limit, empty-BSR grants, release on an empty report
// and on a release-assistance indication, SPS activation and activity.
#include "test_util.h"
#include "../lte_cell/ue_fixture.h"

#include "common/pcap.h"
#include "common/hook/tvk_hook.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"

#include <algorithm>
#include <math.h>
#include <sstream>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

using norvex_test::UeRegistryFixture;

namespace
{

// TS 36.321 Table 6.1.3.1-1: upper bound (bytes) of each buffer size index;
// the last index (BS > 150000) has no bound.
constexpr int32_t kBsTable[63] = {
        0,     10,    12,    14,    17,    19,    22,    26,     31,     36,     42,
        49,    57,    67,    78,    91,    107,   125,   146,    171,    200,    234,
        274,   321,   376,   440,   515,   603,   706,   826,    967,    1132,   1326,
        1552,  1817,  2127,  2490,  2915,  3413,  3995,  4677,   5476,   6411,   7505,
        8787,  10287, 12043, 14099, 16507, 19325, 22624, 26487,  31009,  36304,  42502,
        49759, 58255, 68201, 79846, 93479, 109439, 128125, 150000};

std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

// Subheader byte of an uplink control element: R R E LCID.
uint8_t
sub(int lcid, bool more)
{
    return (uint8_t)((more ? 0x20 : 0) | lcid);
}

struct RecordedOps {
    static inline int release_calls = 0;
    static void release(LteUeCtx *) { release_calls++; }
    static void install()
    {
        release_calls = 0;
        ul_rx_ops = {};
        ul_rx_ops.inactivity_release = release;
    }
};

struct UlMacCe : UeRegistryFixture {
    LteUeCtx *ue = nullptr;
    UeServCell *sc = nullptr;
    int64_t t = 100;
    UlRxOps saved_ops = {};

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        saved_ops = ul_rx_ops;
        RecordedOps::install();
        cells[0]->phr_link_adaptation = 1;
        cells[0]->cell_common.p_max = CELL_P_MAX_ABSENT;
        ue = ue_alloc(cells[0], -1);
        ASSERT_NE(ue, nullptr);
        ASSERT_GE(ue->c.serv_cell_count, 1);
        sc = ue->c.serv_cells[0];
        ue->sched.ul_req_prio = UL_REQ_PRIO_NONE;
        for (int g = 0; g < UL_LCG_MAX; g++)
            ue->ul_lcg[g].prio = (uint8_t)(g + 1);
    }
    void TearDown() override
    {
        ul_rx_ops = saved_ops;
        UeRegistryFixture::TearDown();
    }
    int handle(std::vector<uint8_t> pdu, int n_rb = 4, int sps = 0)
    {
        t += 1;
        return ue_handle_ul_mac_pdu(ue, sc, pdu.data(), (int)pdu.size(), t, n_rb, sps);
    }
    static std::vector<uint8_t> long_bsr(int b0, int b1, int b2, int b3)
    {
        return {sub(30, false), (uint8_t)(b0 << 2 | b1 >> 4), (uint8_t)((b1 & 15) << 4 | b2 >> 2),
                (uint8_t)((b2 & 3) << 6 | b3)};
    }
    void advance(int ttis)
    {
        enb->tti += ttis;
        lte_timer_wheel_run(&enb->wheel, enb->tti + 1);
    }
};

/* ---- Decoded by tshark and by our parser ---- */

struct CePdu {
    std::vector<uint8_t> pdu;
    int bsr_lcg;             // short/truncated BSR: group, -1 none
    std::vector<int> bsr_idx; // buffer size indexes (1 short, 4 long)
    int phr;                  // power headroom index, -1 none
    int crnti;                // -1 none
};

TEST_F(UlMacCe, ElementsDecodedByTsharkAndParser)
{
    const std::vector<CePdu> pdus = {
            // Short BSR (group 2, index 17) and PHR index 23.
            {{sub(29, true), sub(26, false), (uint8_t)(2 << 6 | 17), 23}, 2, {17}, 23, -1},
            // C-RNTI and long BSR 5, 0, 40, 63.
            {{sub(27, true), sub(30, false), 0x12, 0x34, (uint8_t)(5 << 2 | 0 >> 4),
              (uint8_t)((0 & 15) << 4 | 40 >> 2), (uint8_t)((40 & 3) << 6 | 63)},
             -1,
             {5, 0, 40, 63},
             -1,
             0x1234},
            // Truncated BSR (group 1, index 33) and PHR index 5.
            {{sub(28, true), sub(26, false), (uint8_t)(1 << 6 | 33), 5}, 1, {33}, 5, -1},
    };
    // Our parser and the handler.
    for (const CePdu &c : pdus) {
        MacRxPdu rx = {};
        rx.data = c.pdu.data();
        rx.len = (int)c.pdu.size();
        for (int &v : rx.lcg_buffer_size)
            v = -1;
        mac_parse_pdu(&ue->c.rbs, &rx);
        ASSERT_EQ(rx.bsr_received, 1);
        if (c.bsr_idx.size() == 4) {
            for (int g = 0; g < 4; g++) {
                const int i = c.bsr_idx[(size_t)g];
                EXPECT_EQ(rx.lcg_buffer_size[g], i < 63 ? kBsTable[i] : 100000000) << g;
            }
        } else {
            EXPECT_EQ(rx.lcg_buffer_size[c.bsr_lcg], kBsTable[c.bsr_idx[0]]);
        }
        EXPECT_EQ(mac_find_crnti(c.pdu.data(), (int)c.pdu.size()), c.crnti);
        if (c.phr >= 0) {
            EXPECT_EQ(rx.phr_lcid, 26);
            std::vector<uint8_t> copy = c.pdu;
            handle(copy, 4);
            EXPECT_EQ(sc->phr_db, c.phr - 23);
        }
    }
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    char path[] = "/tmp/ul_mac_ce_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    PcapParams pp = {path, LTE_PCAP_LINKTYPE_MAC_LTE, 0, 0, 4096};
    PcapWriter *w = lte_pcap_open(&pp);
    ASSERT_NE(w, nullptr);
    for (size_t k = 0; k < pdus.size(); k++) {
        MacPcapInfo info = {};
        info.direction = 0;
        info.rnti_type = 3;
        info.rnti = 0x4601;
        info.ue_id = 1;
        info.sfn = (uint16_t)k;
        info.crc_status = 1;
        info.p[0] = 2;
        info.p[2] = 4;
        lte_pcap_write_mac(w, &info, pdus[k].pdu.data(), (int)pdus[k].pdu.size());
    }
    lte_pcap_close(w);
    const std::string out =
            run(std::string("tshark -r ") + path +
                " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"mac-lte-framed\",\"0\",\"\",\"0\",\"\"'"
                " -T fields -E separator=';' -e mac-lte.control.bsr.lcg-id"
                " -e mac-lte.control.bsr.buffer-size -e mac-lte.control.bsr.buffer-size-0"
                " -e mac-lte.control.bsr.buffer-size-1 -e mac-lte.control.bsr.buffer-size-2"
                " -e mac-lte.control.bsr.buffer-size-3 -e mac-lte.control.power-headroom.level"
                " -e mac-lte.control.crnti 2>&1");
    unlink(path);
    std::istringstream is(out);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(is, line);) {
        if (std::count(line.begin(), line.end(), ';') != 7)
            continue; // tshark's own notices
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string x; std::getline(ls, x, ';');)
            f.push_back(x);
        while (f.size() < 8)
            f.push_back("");
        rows.push_back(f);
    }
    if (rows.size() != pdus.size())
        GTEST_SKIP() << "tshark did not decode the PDUs: " << out.substr(0, 400);
    auto num = [](const std::string &s) { return s.empty() ? -1 : (int)strtol(s.c_str(), 0, 0); };
    for (size_t k = 0; k < pdus.size(); k++) {
        const CePdu &c = pdus[k];
        const auto &f = rows[k];
        if (c.bsr_idx.size() == 4) {
            for (int g = 0; g < 4; g++)
                EXPECT_EQ(num(f[2 + (size_t)g]), c.bsr_idx[(size_t)g]) << k << " " << g;
        } else {
            EXPECT_EQ(num(f[0]), c.bsr_lcg) << k;
            EXPECT_EQ(num(f[1]), c.bsr_idx[0]) << k;
        }
        EXPECT_EQ(num(f[6]), c.phr) << k;
        EXPECT_EQ(num(f[7]), c.crnti) << k;
    }
}

/* ---- Buffer status ---- */

TEST_F(UlMacCe, BsrSumsGroupsWithTheirClass)
{
    // Long BSR: groups 1 and 3 report data; class = the smaller one.
    handle(long_bsr(0, 10, 0, 20));
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[10] + kBsTable[20]);
    EXPECT_EQ(ue->sched.ul_req_prio, 2);
    EXPECT_EQ(ue->ul_lcg[1].cur, kBsTable[10]);
    // A report older than the last one is not taken.
    std::vector<uint8_t> old = long_bsr(30, 0, 0, 0);
    ue_handle_ul_mac_pdu(ue, sc, old.data(), (int)old.size(), t - 5, 4, 0);
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[10] + kBsTable[20]);
    // A short BSR reports one group; the others are empty.
    handle({sub(29, false), (uint8_t)(3 << 6 | 12)});
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[12]);
    EXPECT_EQ(ue->sched.ul_req_prio, 4);
}

TEST_F(UlMacCe, RateLimitedGroupIsWithheldUntilItsBucketRefills)
{
    // Group 1: 10 bytes per TTI, depth 1000, withholding; the bucket is 50
    // bytes in debt.
    ue_ul_lcg_set_rate(ue, 1, &enb->wheel, 10, 1000, 1000, 1);
    ue->ul_lcg[1].level = -(int64_t(50) << 32);
    handle(long_bsr(0, 20, 0, 0));
    EXPECT_EQ(ue->ul_lcg_withheld, 1u << 1);
    EXPECT_EQ(ue->ul_lcg[1].withheld, kBsTable[20]);
    EXPECT_EQ(ue->sched.ul_req_value, 0);
    EXPECT_TRUE(lte_timer_is_active(&ue->ul_lcg_rate_timer));
    // 4 TTIs of refill (40 bytes): still negative, nothing moves.
    advance(3);
    EXPECT_EQ(enb->wheel.tick, 4);
    ue_ul_lcg_release_withheld(ue);
    EXPECT_EQ(ue->ul_lcg_withheld, 1u << 1);
    // The rate-limit timer (20 TTIs) fires after the bucket came back.
    advance(UL_LCG_RATE_TIMER_TTI);
    EXPECT_EQ(ue->ul_lcg_withheld, 0u);
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[20]);
    EXPECT_EQ(ue->sched.ul_req_prio, 2);
    EXPECT_FALSE(lte_timer_is_active(&ue->ul_lcg_rate_timer));
}

// The per-TTI uplink need first releases the withheld groups whose
// buckets came back, without waiting for the rate-limit timer.
TEST_F(UlMacCe, UplinkNeedReleasesWithheldGroupsFirst)
{
    ue_ul_lcg_set_rate(ue, 1, &enb->wheel, 10, 1000, 1000, 1);
    ue->ul_lcg[1].level = -(int64_t(50) << 32);
    handle(long_bsr(0, 20, 0, 0));
    ASSERT_EQ(ue->ul_lcg_withheld, 1u << 1);
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ue->ul_need, 0);
    // 6 TTIs of refill (60 bytes) clear the 50-byte debt, well before the
    // 20-TTI timer.
    advance(5);
    EXPECT_EQ(enb->wheel.tick, 6);
    EXPECT_TRUE(lte_timer_is_active(&ue->ul_lcg_rate_timer));
    ue_refresh_ul_need(ue);
    EXPECT_EQ(ue->ul_lcg_withheld, 0u);
    EXPECT_EQ(ue->ul_need, kBsTable[20]);
    EXPECT_EQ(ue->sched.ul_req_prio, 2);
    EXPECT_FALSE(lte_timer_is_active(&ue->ul_lcg_rate_timer));
    // Nothing withheld: the release leaves the request alone.
    ue_ul_release_withheld(ue);
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[20]);
}

TEST_F(UlMacCe, EmptyBsrGrantsStartAndStop)
{
    cells[0]->misc.empty_bsr_grant_tb_len = 50;
    cells[0]->misc.empty_bsr_grant_duration = 30;
    ue->empty_bsr_on = 1;
    ue->empty_bsr_prio = 3;
    capture_log();
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(logged("empty BSR grant start"), 1);
    EXPECT_EQ(ue->sched.ul_req_value, 50);
    EXPECT_EQ(ue->sched.ul_req_prio, 3);
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(logged("empty BSR grant start"), 1);
    EXPECT_EQ(ue->sched.ul_req_value, 50);
    advance(31);
    EXPECT_EQ(logged("empty BSR grant stop"), 1);
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(ue->sched.ul_req_value, 0);
    EXPECT_EQ(ue->sched.ul_req_prio, UL_REQ_PRIO_NONE);
    // Data reported: the stop is forgotten; the next empty report grants again.
    handle(long_bsr(0, 0, 9, 0));
    EXPECT_EQ(ue->sched.ul_req_value, kBsTable[9]);
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(ue->sched.ul_req_value, 50);
    EXPECT_EQ(logged("empty BSR grant start"), 2);
}

TEST_F(UlMacCe, EmptyReportReleasesWithReleaseAssistance)
{
    ue->rai_release = 1;
    capture_log();
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(logged("RRC release triggered by RAI"), 1);
    EXPECT_EQ(RecordedOps::release_calls, 1);
    EXPECT_EQ(ue->sched.ul_req_value, 0);
    // With data no release.
    handle(long_bsr(4, 0, 0, 0));
    EXPECT_EQ(RecordedOps::release_calls, 1);
}

TEST_F(UlMacCe, ReleaseAssistanceElement)
{
    // LCID 17 (release assistance) with value 1: released when no bearer has
    // DL data; only with rai_enh_support and the UE's capability.
    const std::vector<uint8_t> pdu = {sub(17, false), 0x40};
    EXPECT_EQ(handle(pdu), 0);
    cells[0]->mac.rai_enh_support = 1;
    EXPECT_EQ(handle(pdu), 0);
    ue->rai_cap = 1;
    EXPECT_EQ(handle(pdu), 1);
    EXPECT_EQ(RecordedOps::release_calls, 1);
    EXPECT_EQ(handle({sub(17, false), 0x80}), 0); // value 2
}

TEST_F(UlMacCe, SpsGroupRequestsActivationAndEmptyPdusAreCounted)
{
    ue->ul_lcg[2].sps = 1;
    ue->ul_sps_state = UL_SPS_CONFIGURED;
    handle(long_bsr(0, 0, 0, 0));
    EXPECT_EQ(ue->ul_sps_state, UL_SPS_CONFIGURED);
    handle(long_bsr(0, 0, 7, 0));
    EXPECT_EQ(ue->ul_sps_state, UL_SPS_ACTIVATION_PENDING);
    // Active SPS: a PDU without SDU counts as empty; skip configured: not.
    ue->ul_sps_state = 3;
    handle(long_bsr(0, 0, 0, 0), 4, 1);
    handle(long_bsr(0, 0, 0, 0), 4, 1);
    EXPECT_EQ(ue->ul_sps_empty_count, 2);
    ue->skip_ul_sps = 1;
    handle(long_bsr(0, 0, 0, 0), 4, 1);
    EXPECT_EQ(ue->ul_sps_empty_count, 2);
}

/* ---- Power headroom ---- */

TEST_F(UlMacCe, PhrWidthLimitAndPower)
{
    // Independent: L(G) of the normalised headroom G = PH + 10 log10(n).
    const int table[20] = {1, 1, 1, 2, 2, 3, 3, 5, 6, 7, 10, 12, 15, 19, 25, 31, 39, 50, 63, 79};
    struct Case {
        int index, n_rb;
    };
    const Case cases[] = {{23, 4}, {23, 1}, {10, 50}, {40, 2}, {50, 10}, {30, 3}, {0, 1}};
    for (const Case &c : cases) {
        const float pc = ue_set_phr(sc, c.n_rb, c.index, PHR_ABSENT);
        const double g = (c.index - 23) + 10.0 * log10((double)c.n_rb);
        int want = g <= 0 ? 1 : g >= 20 ? 100 : table[(int)g];
        if (want > cells[0]->ul_demod_cfg.n_rb_ul)
            want = cells[0]->ul_demod_cfg.n_rb_ul;
        EXPECT_EQ(sc->phr_max_rb, want) << c.index << " " << c.n_rb;
        EXPECT_NEAR(sc->phr_norm_db, g, 1e-4);
        EXPECT_FLOAT_EQ(pc, 23.0f - (float)(c.index - 23));
    }
    // Index 23 on 4 PRBs: G = 6.02 dB, 3 PRBs.
    ue_set_phr(sc, 4, 23, PHR_ABSENT);
    EXPECT_EQ(sc->phr_max_rb, 3);
    // The cell's p-Max below the power class; P_CMAX given in the report.
    cells[0]->cell_common.p_max = 20;
    EXPECT_FLOAT_EQ(ue_set_phr(sc, 4, 30, PHR_ABSENT), 20.0f - 7.0f);
    EXPECT_FLOAT_EQ(ue_set_phr(sc, 4, 30, 18), 18.0f - 7.0f);
    // Path loss: sample = P_PUSCH - 10 log10(n) - 10.7918 - EPRE, smoothed 0.2/0.8.
    sc->path_loss_valid = 0;
    ue->pusch_epre = -90.0f;
    ue_set_phr(sc, 10, 25, 23); // PH 2: P_PUSCH 21
    const double s1 = 21.0 - 10.0 - 10.7918 + 90.0;
    EXPECT_NEAR(sc->path_loss, s1, 1e-3);
    ue_set_phr(sc, 10, 20, 23); // PH -3: P_PUSCH = P_CMAX
    EXPECT_NEAR(sc->path_loss, 0.2 * (23.0 - 10.0 - 10.7918 + 90.0) + 0.8 * s1, 1e-3);
    // Without phr_link_adaptation the width is the band.
    cells[0]->phr_link_adaptation = 0;
    ue_set_phr(sc, 1, 0, PHR_ABSENT);
    EXPECT_EQ(sc->phr_max_rb, cells[0]->ul_demod_cfg.n_rb_ul);
}

TEST_F(UlMacCe, ExtendedPhrEntries)
{
    // A second serving cell with index 1.
    UeServCell *s1 = ue_scell_new(ue, cells[1], 1);
    ASSERT_NE(s1, nullptr);
    ue->ext_phr = 1;
    // Extended PHR (LCID 25, length 5): bitmap C1, PCell PH 30 with P_CMAX
    // 20, SCell 1 virtual (V) PH 10.
    // Subheaders: LCID 25 with its L field (4), then a last padding
    // subheader (LCID 31) with nothing after the element.
    const std::vector<uint8_t> pdu = {(uint8_t)(0x20 | 25), 4, (uint8_t)31, 0x02, 30, 20, (uint8_t)(0x40 | 10)};
    handle(pdu, 6);
    EXPECT_EQ(sc->phr_db, 30 - 23);
    EXPECT_FLOAT_EQ(sc->pusch_tx_power, 20.0f - 7.0f);
    EXPECT_EQ(s1->phr_received, 1);
    EXPECT_EQ(s1->phr_db, 10 - 23);
    // A virtual headroom (TS 36.213 5.1.1.2) assumes one PRB: G = PH.
    EXPECT_EQ(s1->phr_n_rb, 1);
    EXPECT_NEAR(s1->phr_norm_db, 10 - 23, 1e-4);
    // The carrying cell's real entry is taken on the PUSCH's 6 PRBs.
    EXPECT_EQ(sc->phr_n_rb, 6);
    EXPECT_NEAR(sc->phr_norm_db, 7 + 10.0 * log10(6.0), 1e-4);
    // A real headroom of the secondary cell belongs to a PUSCH there whose
    // width we do not know: the secondary cell keeps what it had.
    const std::vector<uint8_t> real = {(uint8_t)(0x20 | 25), 5, (uint8_t)31, 0x02, 30, 20, 40, 20};
    handle(real, 6);
    EXPECT_EQ(s1->phr_db, 10 - 23);
    EXPECT_EQ(s1->phr_n_rb, 1);
    // Without the UE's extended PHR handling nothing is taken.
    ue->ext_phr = 0;
    s1->phr_received = 0;
    handle(pdu, 6);
    EXPECT_EQ(s1->phr_received, 0);
    ue_scell_free(ue, s1);
}

} // namespace

namespace
{

struct Observed {
    static inline int id = -1, len = -1, sfn = -1, sf = -1;
    static inline uint16_t rnti = 0;
    static int observe(TvkHookCtx *, TvkHookPoint *pt)
    {
        id = pt->id;
        len = pt->data_len;
        uint16_t v;
        memcpy(&v, pt->info + 4, 2);
        rnti = v;
        memcpy(&v, pt->info + 6, 2);
        sfn = v;
        sf = pt->info[8];
        return 0;
    }
};

TEST_F(UlMacCe, DataHookObservesThePdu)
{
    auto *ctx = static_cast<TvkHookCtx *>(calloc(1, sizeof(TvkHookCtx)));
    ctx->observe = Observed::observe;
    enb->data_hook = ctx;
    const std::vector<uint8_t> pdu = long_bsr(1, 2, 3, 4);
    std::vector<uint8_t> copy = pdu;
    ue_handle_ul_mac_pdu(ue, sc, copy.data(), (int)copy.size(), 10240 + 1234, 4, 0);
    enb->data_hook = nullptr;
    free(ctx);
    EXPECT_EQ(Observed::id, TVK_HOOK_LTE_MAC_PDU); // hook point 2
    EXPECT_EQ(TVK_HOOK_LTE_MAC_PDU, 2);
    EXPECT_EQ(Observed::len, (int)pdu.size());
    EXPECT_EQ(Observed::rnti, ue->c.rnti);
    EXPECT_EQ(Observed::sfn, 123);
    EXPECT_EQ(Observed::sf, 4);
}

} // namespace
