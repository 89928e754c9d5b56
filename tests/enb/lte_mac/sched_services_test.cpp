// Scheduler support services: common TBS lookup against the TS 36.213 TBS
// table, PHR entries (TS 36.321 6.1.3.6a), measurement gaps, TA, TPC.
#include "enb/lte_mac/sched_services.h"

#include "../../l2/rb/rb_harness.h"
#include "../lte_cell/ue_fixture.h"
#include "mac_cell_fixture.h"
#include "test_util.h"

#include "common/hook/hook_host.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/br_sched.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_drb.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_subframe.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <unistd.h>
#include <vector>

TEST(SchedServices, CommonTbsForLen)
{
    NORVEX_REQUIRE_DATA(path, "3gpp/lte_tbs_1layer_itbs0-26.txt");
    std::vector<std::vector<int>> t;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream is(line);
        int i, x;
        is >> i;
        std::vector<int> row;
        while (is >> x)
            row.push_back(x / 8);
        t.push_back(row);
    }
    ASSERT_EQ(t.size(), 27u);
    // Reference: the smallest size of the 2-RB and 3-RB columns holding len.
    for (int len : {0, 1, 7, 8, 100, 201, 233, 276, 277}) {
        int best = 1 << 30;
        for (int i = 0; i < 27; i++)
            for (int c = 1; c <= 2; c++)
                if (t[i][c] >= len && t[i][c] < best)
                    best = t[i][c];
        int idx = -1, col = -1;
        int r = common_tbs_for_len(&idx, &col, len);
        EXPECT_EQ(r, best) << len;
        EXPECT_EQ(t[idx][1 + col], best) << len;
    }
    int idx = 5, col = 1;
    EXPECT_EQ(common_tbs_for_len(&idx, &col, 278), -1);
    EXPECT_EQ(idx, 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(br_si_tbs_index_for_len(0), 0);
    EXPECT_EQ(br_si_tbs_index_for_len(16), 4);
    EXPECT_EQ(br_si_tbs_index_for_len(217), 31);
    EXPECT_EQ(br_si_tbs_index_for_len(218), -1);
}

TEST(SchedServices, PhrEntries)
{
    struct Case {
        std::vector<uint8_t> bytes;
        int ph, p_cmax, pos;
    };
    const Case cases[] = {
            {{0x45}, 5, PHR_ABSENT, 1},      // virtual: no P_CMAX byte
            {{0x05, 0x3A}, 5, 0x3A, 2},      // real: P_CMAX in the next byte
            {{0x05, 0xFF}, 5, 0x3F, 2},      // the low 6 bits only
            {{}, PHR_ABSENT, PHR_ABSENT, 0}, // at the end
    };
    for (const Case &c : cases) {
        int pos = 0, pc = 0;
        EXPECT_EQ(phr_entry_parse(c.bytes.data(), (int)c.bytes.size(), &pos, &pc), c.ph);
        EXPECT_EQ(pc, c.p_cmax);
        EXPECT_EQ(pos, c.pos);
    }
}

TEST(SchedServices, MeasurementGapRuns)
{
    UeMeasGap gaps[2] = {{1, 40, 0}, {0, 0, 0}};
    // Uplink runs: 7 subframes after a gap start is clear, 6 is inside.
    EXPECT_EQ(ue_meas_gap_collides(gaps, 47, 1, 0, nullptr), 0);
    EXPECT_EQ(ue_meas_gap_collides(gaps, 46, 1, 0, nullptr), 1);
    EXPECT_EQ(ue_meas_gap_collides(gaps, 77, 4, 0, nullptr), 1);  // runs into the next period
    EXPECT_EQ(ue_meas_gap_collides(gaps, 47, 17, 0, nullptr), 0); // above 16: 0
    // Downlink: the gap is 6 subframes.
    EXPECT_EQ(ue_meas_gap_collides(gaps, 46, 1, 1, nullptr), 0);
    gaps[0].active = 0;
    EXPECT_EQ(ue_meas_gap_collides(gaps, 0, 1, 0, nullptr), 0);
}

TEST(SchedServices, TaTpcBitsAndServingCells)
{
    UeTaAccum ta{};
    CellTaStats st{};
    ue_ta_estimate_add(&ta, &st, 6.5f);
    EXPECT_FLOAT_EQ(ta.sum, 4.0f);
    ue_ta_estimate_add(&ta, &st, -1.5f);
    EXPECT_FLOAT_EQ(ta.sum, 2.5f);
    EXPECT_EQ(ta.count, 2);
    EXPECT_DOUBLE_EQ(st.min, -1.5);
    EXPECT_DOUBLE_EQ(st.max, 4.0);
    ta.suspended = 1;
    ue_ta_estimate_add(&ta, &st, 1.0f);
    EXPECT_EQ(ta.count, 2);

    struct Tpc {
        float snr, epre, target, epre_max;
        int code;
        float step;
    };
    // d = 0.2 (target - SNR) while the EPRE is below its maximum, else the
    // (negative) EPRE margin.
    const Tpc tpcs[] = {{0, 0, 10, 10, 3, 3},   {5, 0, 10, 10, 2, 1},   {8, 0, 10, 10, 1, 0},
                        {13, 0, 10, 10, 0, -1}, {0, 12, 10, 10, 0, -1}, {12, 0, 10, 10, 1, 0}};
    for (const Tpc &t : tpcs) {
        float s = t.snr, e = t.epre;
        EXPECT_EQ(ue_tpc_from_snr(&s, &e, t.target, t.epre_max), t.code);
        EXPECT_FLOAT_EQ(s, t.snr + t.step);
    }
    const uint8_t bits[5] = {1, 0, 1, 1, 0};
    EXPECT_EQ(bits_to_uint(bits, 5), 0x16u);
    EXPECT_EQ(diff_tti(5, 10235), 10);
    EXPECT_EQ(diff_tti(10235, 5), -10);

    UECommon ue{};
    UeServCell a{}, b{};
    a.serv_cell_index = 0;
    b.serv_cell_index = 3;
    ue.serv_cells[0] = &a;
    ue.serv_cells[1] = &b;
    ue.serv_cell_count = 2;
    EXPECT_EQ(ue_find_serv_cell(&ue, 3), &b);
    EXPECT_EQ(ue_find_serv_cell(&ue, 1), nullptr);
}

TEST(SchedServices, PucchRepetitionContextAvoidsGaps)
{
    BrPucchRep reps[MAX_BR_PUCCH_REP] = {};
    UeMeasGap gaps[2] = {{1, 40, 0}, {0, 0, 0}};
    // 4 repetitions from 36: last 39, clear of the gap at 40..46.
    BrPucchRep *r = rx_pucch_rep_create_context(reps, gaps, nullptr, 2, 36);
    EXPECT_EQ(r->last_tti, 39);
    // 8 repetitions from 36: 43 lies in the gap, moved back to 39.
    r = rx_pucch_rep_create_context(reps, gaps, nullptr, 3, 36);
    EXPECT_EQ(r, &reps[1]);
    EXPECT_EQ(r->last_tti, 39);
}

TEST(SchedServices, UlMaskUnionAndHoppedStart)
{
    MacCell mc(25);
    LteCell *c = mc.cell;
    c->ul_sf[3].rb_map[0] |= 1u << 5;
    c->ul_sf[4].rb_map[0] |= 1u << 6;
    c->ul_sf[5].rb_map[0] |= 1u << 7;
    uint64_t m[2];
    ul_rb_mask_union(c, m, 3, 2, nullptr);
    EXPECT_EQ(m[0] & 0xFF, 0x60u);
    UlHopAlloc a{2, 0, 3, 4};
    EXPECT_EQ(pusch_hopped_rb_start(c, &a, 1), 25 - 3 - 4);
    EXPECT_EQ(pusch_hopped_rb_start(c, &a, 0), 3);
    c->rb_params.pusch.n_rb_ho = 4;
    UlHopAlloc b{1, 0, 3, 4};
    EXPECT_EQ(pusch_hopped_rb_start(c, &b, 1),
              pusch_rb_map_freq_hopping1(&c->rb_params.pusch, 3, 4, 0));
}

TEST(SchedServices, CellLogLine)
{
    MacCell mc(25);
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    lte_log_set_level(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    char path[] = "/tmp/mac_cell_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(lte_log_open_file(log, path), 0);
    mc.cell->cell_common.log = log;
    mc.cell->cell_common.cell_id = 3;
    lte_cell_log(mc.cell, 0x12, 1234, 1, 0x4601, 0, "snr=%0.1f", 12.5);
    lte_log_printf(log, " prb=%d", 7);
    lte_log_stop(log);
    lte_log_free(log);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path);
    const std::string text = ss.str();
    EXPECT_NE(text.find("snr=12.5 prb=7"), std::string::npos) << text;
    EXPECT_NE(text.find("[PHY]"), std::string::npos) << text;
}

namespace
{

TvkHookPoint g_seen;
uint8_t g_seen_data[8];

int
observe_fn(TvkHookCtx *, TvkHookPoint *pt)
{
    g_seen = *pt;
    memcpy(g_seen_data, pt->data, (size_t)std::min(pt->data_len, 8));
    return 0;
}

int
modify_fn(TvkHookCtx *, TvkHookPoint *pt)
{
    if (pt->copy(pt, pt->data_len + 2) == 0)
        pt->data[pt->data_len - 1] = 0xAB;
    return 0;
}

} // namespace

TEST(SchedServices, MacHookPoints)
{
    TvkHookCtx *ctx = tvk_hook_ctx_new(nullptr);
    ASSERT_NE(ctx, nullptr);
    UECommon ue{};
    ue.type = UE_TYPE_LTE;
    ue.enb_ue_id = 0x123456;
    ue.rnti = 0x4601;
    CellCommon cell{};
    cell.cell_id = 0x21;
    uint8_t pdu[3] = {1, 2, 3};
    // Without hooks nothing happens.
    uint8_t *out = nullptr;
    int out_len = 0;
    EXPECT_EQ(ue_hook_modify_mac(ctx, &ue, &cell, 1234, pdu, 3, &out, &out_len), 0);
    ctx->observe = observe_fn;
    ue_hook_observe_mac(ctx, &ue, &cell, 1234, pdu, 3);
    EXPECT_EQ(g_seen.id, TVK_HOOK_LTE_MAC_PDU);
    EXPECT_EQ(g_seen.data_len, 3);
    EXPECT_EQ(g_seen.max_len, -1);
    EXPECT_EQ(g_seen_data[2], 3);
    int32_t id;
    uint16_t rnti, sfn, cid;
    memcpy(&id, g_seen.info, 4);
    memcpy(&rnti, g_seen.info + 4, 2);
    memcpy(&sfn, g_seen.info + 6, 2);
    memcpy(&cid, g_seen.info + 10, 2);
    EXPECT_EQ(id, 0x123456);
    EXPECT_EQ(rnti, 0x4601);
    EXPECT_EQ(sfn, 123);
    EXPECT_EQ(g_seen.info[8], 4);
    EXPECT_EQ(cid, 0x21);
    ue.type = UE_TYPE_NBIOT;
    ue_hook_observe_mac(ctx, &ue, &cell, 1234, pdu, 3);
    EXPECT_EQ(g_seen.id, TVK_HOOK_NB_MAC_PDU);
    ctx->modify = modify_fn;
    ASSERT_EQ(ue_hook_modify_mac(ctx, &ue, &cell, 1234, pdu, 3, &out, &out_len), 1);
    EXPECT_EQ(out_len, 5);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[4], 0xAB);
    EXPECT_EQ(pdu[2], 3); // the caller's buffer is untouched
    tvk_free(out);
    tvk_hook_ctx_free(ctx);
}

TEST(SchedServices, DlBufferState)
{
    LogCtx *log = lte_log_new(0);
    TimerWheel wheel;
    ASSERT_EQ(lte_timer_wheel_init(&wheel, 256, 0), 0);
    LteUeCtx *ue = static_cast<LteUeCtx *>(calloc(1, sizeof(LteUeCtx)));
    ue->c.type = UE_TYPE_LTE;
    RbsInit in{};
    in.log = log;
    in.clock = &wheel;
    rbs_init(&ue->c.rbs, &in);
    UECommon *u = &ue->c;

    u->state = UE_STATE_SEND_UECRI;
    EXPECT_EQ(ue_get_dl_buffer_state(u), -1);
    const uint8_t id[6] = {1, 2, 3, 4, 5, 6};
    rbs_set_ue_cri(&u->rbs, id);
    EXPECT_EQ(ue_get_dl_buffer_state(u), 7);

    u->state = UE_STATE_CONN_SETUP;
    rbs_clear_ue_cri(&u->rbs);
    EXPECT_EQ(ue_get_dl_buffer_state(u), -1);
    const uint8_t msg[20] = {};
    ASSERT_EQ(rbs_ccch_queue(&u->rbs, msg, 20), 1);
    int n = ue_get_dl_buffer_state(u);
    EXPECT_EQ(n, rbs_ccch_next_size(&u->rbs));
    EXPECT_GT(n, 20);

    u->state = UE_STATE_CONNECTED;
    EXPECT_EQ(ue_get_dl_buffer_state(u), -1);
    u->ta_due = 1;
    EXPECT_EQ(ue_get_dl_buffer_state(u), 0);
    u->ta_due = 0;
    ue->scell_act_mask = 2;
    EXPECT_EQ(ue_get_dl_buffer_state(u), 0);

    rbs_free(&u->rbs);
    free(ue);
    lte_timer_wheel_end(&wheel);
    lte_log_free(log);
}

// An NR UE whose answer went on SRB1 (re-establishment or resume: the old
// context or the re-established cell is set) has no CCCH message in state
// 3: the bytes waiting on its SRB are its DL data. A UE answered on the
// CCCH, or one with nothing queued, has none.
TEST(SchedServices, DlBufferStateOfAnNrUeAnsweredOnSrb1)
{
    LogCtx *log = lte_log_new(0);
    TimerWheel wheel;
    ASSERT_EQ(lte_timer_wheel_init(&wheel, 256, 0), 0);
    auto *nu = static_cast<NrUeCtx *>(calloc(1, sizeof(NrUeCtx)));
    UECommon *u = &nu->c;
    u->type = UE_TYPE_NR;
    u->state = UE_STATE_CONN_SETUP;
    RbsInit in{};
    in.log = log;
    in.clock = &wheel;
    rbs_init(&u->rbs, &in);
    rb_test::Upper up;
    const RbParams p = rb_test::params(MAC_RAT_NR, RB_TYPE_SRB, 1, 1, 1, &up);
    Rb *srb1 = rb_alloc(&u->rbs, &p);
    ASSERT_NE(srb1, nullptr);

    EXPECT_EQ(ue_get_dl_buffer_state(u), -1); // nothing queued
    ASSERT_EQ(rb_send_sdu(srb1, rb_test::packet(rb_test::Bytes(30, 0x5a)), false, 0), 1);
    EXPECT_EQ(ue_get_dl_buffer_state(u), -1); // no SRB1 answer under way
    nu->old_ue = nu;                          // a resume in place
    EXPECT_EQ(ue_get_dl_buffer_state(u), 0);
    nu->old_ue = nullptr;
    nu->reest_old_cell = reinterpret_cast<NrCell *>(nu); // any cell: only its presence counts
    EXPECT_EQ(ue_get_dl_buffer_state(u), 0);
    // A queued CCCH message still comes first.
    const uint8_t msg[12] = {};
    ASSERT_EQ(rbs_ccch_queue(&u->rbs, msg, 12), 1);
    EXPECT_EQ(ue_get_dl_buffer_state(u), rbs_ccch_next_size(&u->rbs));
    nu->reest_old_cell = nullptr;

    rbs_free(&u->rbs);
    free(nu);
    lte_timer_wheel_end(&wheel);
    lte_log_free(log);
}

// The aperiodic-CQI timer: every DL commit re-arms it for now + the primary
// cell's period (a running timer is moved), it makes the request due when it
// fires; a pending request or no period leaves it unarmed.
struct ApCqiTimer : norvex_test::UeRegistryFixture {
};

TEST_F(ApCqiTimer, ReArmedAtEachCallFiresTheRequest)
{
    LteCell *cell = cells[0];
    LteUeCtx *ue = ue_alloc(cell, -1);
    ASSERT_NE(ue, nullptr);
    cell->csi.ap_cqi_period = 0;
    enb->tti = 100;
    ue_restart_ap_cqi_timer(ue);
    EXPECT_FALSE(lte_timer_is_active(&ue->ap_cqi_timer));
    cell->csi.ap_cqi_period = 40;
    ue_restart_ap_cqi_timer(ue); // expiry 140
    EXPECT_TRUE(lte_timer_is_active(&ue->ap_cqi_timer));
    enb->tti = 120;
    ue_restart_ap_cqi_timer(ue);           // moved to 160
    lte_timer_wheel_run(&enb->wheel, 141); // ticks up to 140: the old expiry passes
    EXPECT_EQ(ue->sched.ap_cqi_due, 0);
    EXPECT_TRUE(lte_timer_is_active(&ue->ap_cqi_timer));
    lte_timer_wheel_run(&enb->wheel, 160); // up to 159
    EXPECT_EQ(ue->sched.ap_cqi_due, 0);
    lte_timer_wheel_run(&enb->wheel, 161);
    EXPECT_EQ(ue->sched.ap_cqi_due, 1);
    EXPECT_FALSE(lte_timer_is_active(&ue->ap_cqi_timer));
    // Pending request: not armed again until it was sent.
    enb->tti = 161;
    ue_restart_ap_cqi_timer(ue);
    EXPECT_FALSE(lte_timer_is_active(&ue->ap_cqi_timer));
    // Sent: the next call arms it with the period the cell has now.
    ue->sched.ap_cqi_due = 0;
    cell->csi.ap_cqi_period = 10;
    ue_restart_ap_cqi_timer(ue); // expiry 171
    lte_timer_wheel_run(&enb->wheel, 171);
    EXPECT_EQ(ue->sched.ap_cqi_due, 0);
    lte_timer_wheel_run(&enb->wheel, 172);
    EXPECT_EQ(ue->sched.ap_cqi_due, 1);
    ue->sched.ap_cqi_due = 0;
    enb->tti = 172;
    ue_restart_ap_cqi_timer(ue);
    EXPECT_TRUE(lte_timer_is_active(&ue->ap_cqi_timer));
    // Freeing the UE disarms it.
    ue_free(ue);
    lte_timer_wheel_run(&enb->wheel, 300);
}

/* ---- Half-duplex runs over the map of a bandwidth-reduced UE ---- */

// Uplink: free (0), uplink control (3) and the guard after uplink (5)
// allow; a single uplink subframe (1) refuses a strict run of more than one,
// a repetition (2) any strict run; downlink (4) and its guards (6, 7) refuse.
TEST(SchedServices, HalfDuplexRunsFollowTheMapValues)
{
    LteUeCtx *ue = static_cast<LteUeCtx *>(calloc(1, sizeof(LteUeCtx)));
    LteCell *cell = static_cast<LteCell *>(calloc(1, sizeof(LteCell)));
    ASSERT_NE(ue, nullptr);
    ASSERT_NE(cell, nullptr);
    ue->hdfdd_type = HDFDD_TYPE_B;
    ue->br = 1;
    auto put = [ue](int tti, int v) {
        ue->br_hd_map[tti & 127] = (uint8_t)v;
        ue->br_hd_tti[tti & 127] = (int16_t)tti;
    };
    struct Case {
        int value, count, strict, ul_ok, dl_ok;
    };
    const Case cases[] = {
            {0, 1, 1, 1, 1}, {3, 2, 1, 1, 0}, {5, 3, 1, 1, 0}, {1, 1, 1, 1, 0},
            {1, 2, 1, 0, 0}, {1, 2, 0, 1, 0}, {2, 1, 1, 0, 0}, {2, 3, 0, 1, 0},
            {4, 1, 0, 0, 1}, {6, 1, 0, 0, 1}, {7, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        hdfdd_reset(ue, 0);
        // The value sits in the last subframe of the run, past the wrap of
        // the TTI (10238 + count - 1 modulo 10240).
        const int first = 10238;
        put((first + c.count - 1) % 10240, c.value);
        EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, first, c.count, c.strict), c.ul_ok)
                << c.value << " " << c.count << " " << c.strict;
        EXPECT_EQ(hdfdd_dl_allowed_run(cell, ue, first, c.count), c.dl_ok) << c.value;
        // The single-subframe checks read the same map.
        EXPECT_EQ(hdfdd_ul_allowed(ue, (first + c.count - 1) % 10240), c.value < 4 || c.value == 5);
        EXPECT_EQ(hdfdd_dl_allowed(ue, (first + c.count - 1) % 10240),
                  c.value == 0 || c.value == 4 || c.value == 6);
    }
    // An entry written for another TTI (128 subframes earlier) reads free.
    hdfdd_reset(ue, 0);
    put(40, HDFDD_MAP_DL);
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40 + 128, 1, 1), 1);
    // A run steps over invalid subframes: with only even subframes valid, a
    // downlink entry on an odd one is never met.
    LteSfPattern p = {};
    p.enabled = 1;
    for (int i = 0; i < 40; i += 2)
        p.valid[i] = 1;
    lte_sf_pattern_init(&p);
    hdfdd_reset(ue, 0);
    put(41, HDFDD_MAP_DL);
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40, 4, 1), 0); // every subframe valid
    cell->br.ul_sf.present = cell->br.dl_sf.present = 1;
    cell->br.ul_sf.pat = cell->br.dl_sf.pat = p;
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40, 4, 1), 1);
    put(46, HDFDD_MAP_DL);
    // The fourth valid subframe from 40 is 46.
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40, 4, 1), 0);
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40, 3, 1), 1);
    EXPECT_EQ(hdfdd_dl_allowed_run(cell, ue, 40, 4), 1);
    // Only half-duplex type B UEs follow a map.
    ue->hdfdd_type = HDFDD_TYPE_NONE;
    EXPECT_EQ(hdfdd_ul_allowed_run(cell, ue, 40, 8, 1), 1);
    free(cell);
    free(ue);
}

// HARQ-ACK positions of BR UEs: the offsets 0, -1, -2, +2 in that order;
// a position taken in any repetition subframe is skipped, the one chosen
// is reserved in all of them.
TEST(SchedServices, BrPucchAnPositionTakesTheFirstOffsetFreeInEveryRepetition)
{
    LteCell *cell = static_cast<LteCell *>(calloc(1, sizeof(LteCell)));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(br_pucch_an_position(cell, 100, 10, 0), 0); // no repetitions: nothing kept
    EXPECT_EQ(cell->br_an_ring, nullptr);
    // Offsets 0 and -1 taken in the third of four subframes (102).
    EXPECT_EQ(br_pucch_an_position(cell, 102, 10, 1), 0);
    EXPECT_EQ(br_pucch_an_position(cell, 102, 10, 1), 1);
    EXPECT_EQ(br_pucch_an_position(cell, 100, 10, 4), 2);
    // Resource 12: offsets 0 and -1 free; -2 (position 12) is taken in 102,
    // so +2; then nothing.
    EXPECT_EQ(br_pucch_an_position(cell, 100, 12, 4), 0);
    EXPECT_EQ(br_pucch_an_position(cell, 100, 12, 4), 1);
    EXPECT_EQ(br_pucch_an_position(cell, 100, 12, 4), 3);
    EXPECT_EQ(br_pucch_an_position(cell, 100, 12, 4), -1);
    // 80 TTIs later the ring entries serve new TTIs, empty.
    EXPECT_EQ(br_pucch_an_position(cell, 180, 12, 4), 0);
    // With a BL/CE UL pattern the repetitions step over invalid subframes:
    // 300, 302, 304 with even subframes only; 306 stays free.
    cell->br.ul_sf.present = 1;
    cell->br.ul_sf.pat.enabled = 1;
    for (int i = 0; i < 40; i += 2)
        cell->br.ul_sf.pat.valid[i] = 1;
    lte_sf_pattern_init(&cell->br.ul_sf.pat);
    EXPECT_EQ(br_pucch_an_position(cell, 300, 20, 3), 0);
    EXPECT_EQ(br_pucch_an_position(cell, 306, 20, 1), 0);
    EXPECT_EQ(br_pucch_an_position(cell, 304, 20, 1), 1);
    tvk_free(cell->br_an_ring);
    free(cell);
}

/* ---- SRS results and the QCI check ---- */

struct SrsAndQci : norvex_test::UeRegistryFixture {
};

// An SRS result stores the SNR as an SRS value, adds its TA estimate
// (clamped to the TA command's +-4 steps of 16 Ts) to the UE and to the
// primary cell's statistics, and logs its line at PHY debug level.
TEST_F(SrsAndQci, SrsResultFeedsSnrTaAndLog)
{
    LteCell *cell = cells[0];
    LteUeCtx *ue = ue_alloc(cell, -1);
    ASSERT_NE(ue, nullptr);
    UeServCell *sc = ue->c.serv_cells[0];
    lte_log_set_level(enb->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    capture_log();
    LteUlSrsEntry e = {};
    e.first_rb = 4;
    e.n_rb = 8;
    e.snr = 12.5f;
    e.power = -80.0f;
    e.timing = 6.5f;
    srs_result_handle(sc, &e, 1234);
    EXPECT_FLOAT_EQ(sc->ul_snr_raw, 12.5f);
    EXPECT_FLOAT_EQ(sc->ul_snr, 12.5f - (float)(cell->p_srs_offset_db + 3));
    EXPECT_EQ(sc->ul_eff_valid, 1);
    EXPECT_FLOAT_EQ(ue->ta_accum.sum, 4.0f);
    EXPECT_EQ(ue->ta_accum.count, 1);
    e.timing = -1.5f;
    srs_result_handle(sc, &e, 1235);
    EXPECT_FLOAT_EQ(ue->ta_accum.sum, 2.5f);
    const CellTaStats &st = cell->ta_stats;
    EXPECT_EQ(st.count, 2);
    EXPECT_DOUBLE_EQ(st.min, -1.5);
    EXPECT_DOUBLE_EQ(st.max, 4.0);
    EXPECT_DOUBLE_EQ(st.sum, 2.5);
    EXPECT_DOUBLE_EQ(st.sum2, 16.0 + 2.25);
    int lines = 0;
    for (const std::string &l : log_lines())
        lines += l.find("SRS") != std::string::npos &&
                 l.find("snr=12.5 epre=-80.0 ta=6.5 prb=4:8 symb=13:1") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // A suspended accumulation takes nothing.
    ue->ta_accum.suspended = 1;
    srs_result_handle(sc, &e, 1236);
    EXPECT_EQ(ue->ta_accum.count, 2);
    EXPECT_EQ(st.count, 2);
}

// The QCI check by UE kind: the option accepts everything; an LTE UE needs
// its cell's DRB template, an NR UE its NR cell's 5QI template.
TEST_F(SrsAndQci, QciCheckByUeKind)
{
    LteCell *cell = cells[0];
    LteUeCtx *ue = ue_alloc(cell, -1);
    ASSERT_NE(ue, nullptr);
    LteDrbConfig tmpl[2] = {};
    tmpl[0].qci = 9;
    tmpl[1].qci = 1;
    cell->drb_config = tmpl;
    cell->drb_config_count = 2;
    cell->cell_common.unsupported_qci_fallback = 0;
    EXPECT_EQ(cell_find_qci_config(&ue->c, 9), 0);
    EXPECT_EQ(cell_find_qci_config(&ue->c, 1), 0);
    EXPECT_EQ(cell_find_qci_config(&ue->c, 5), -1);
    cell->cell_common.unsupported_qci_fallback = 1;
    EXPECT_EQ(cell_find_qci_config(&ue->c, 5), 0);
    cell->cell_common.unsupported_qci_fallback = 0;
    cell->drb_config_count = 0;
    EXPECT_EQ(cell_find_qci_config(&ue->c, 9), -1);
    cell->drb_config = nullptr;

    NrCell *nc = static_cast<NrCell *>(calloc(1, sizeof(NrCell)));
    ASSERT_NE(nc, nullptr);
    NrDrbConfig nt[2] = {};
    nt[0].qi = 9;
    nt[1].qi = 83;
    nc->drb_config = nt;
    nc->drb_config_count = 2;
    UECommon nr = {};
    nr.type = UE_TYPE_NR;
    nr.cell_common = &nc->cell_common;
    EXPECT_EQ(cell_find_qci_config(&nr, 83), 0);
    EXPECT_EQ(cell_find_qci_config(&nr, 9), 0);
    EXPECT_EQ(cell_find_qci_config(&nr, 5), -1);
    nc->cell_common.unsupported_qci_fallback = 1;
    EXPECT_EQ(cell_find_qci_config(&nr, 5), 0);
    free(nc);
}
