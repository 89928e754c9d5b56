// DRX active time (against a simulation of the TS 36.321 clause 5.7 timers
// run by the system's Python), the delay to the next on-duration, the
// pending activity of a suspected false SR, the connection release, and the
// RRC values of the dedicated resources decoded by tshark from a DL-DCCH
// capture.
#include "../lte_cell/ue_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/hook/hook_host.h"
#include "common/rnd.h"
#include "enb/lte_cell/cell_keys.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_mac/drx.h"
#include "enb/lte_mac/ue_res.h"
#include "l2/rb.h"

#include <fstream>
#include <sstream>
#include <stdio.h>
#include <string>
#include <vector>

namespace
{

using norvex_test::UeRegistryFixture;

struct DrxFixture : UeRegistryFixture {
    LteUeCtx *ue = nullptr;
    std::vector<uint8_t> sr_map, cqi_map; ///< pools of a test, freed after the UEs

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        enb->rnd = rnd_init(99);
        for (ListHead &h : cells[0]->uci_lists)
            init_list_head(&h);
        ue = ue_alloc(cells[0], -1);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        drx(40, 10, 100);
        ue->drx.configured = 1;
        ue->drx.long_offset = 5;
        ue->res.drx_cycle = 40;
        at(1000);
    }
    void TearDown() override
    {
        free_all_ues();
        lte_cell_res_end(cells[0]);
        rnd_end(enb->rnd);
        enb->rnd = nullptr;
        UeRegistryFixture::TearDown();
    }
    /// FDD DRX of the cell: long cycle, on-duration and inactivity (ms).
    void drx(int cycle, int on, int inact)
    {
        LteCellDrxConfig *d = &cells[0]->mac.drx;
        d->enabled = 1;
        d->long_cycle = cycle;
        for (int i = 0; i < 10; i++) {
            d->on_duration_sf[i] = (uint16_t)on;
            d->inactivity_sf[i] = (uint16_t)inact;
        }
    }
    /// The base station's time @p ms, the cell at TTI ms mod 10240.
    void at(int64_t ms)
    {
        enb->tti = ms;
        cells[0]->clk.sfn = (int32_t)((ms % 10240) / 10);
        cells[0]->clk.sf = (int32_t)(ms % 10);
    }
    bool active(int64_t ms)
    {
        at(ms);
        return drx_is_active(ue, (int)(ms % 10240), DRX_MODE_NORMAL) != 0;
    }
};

TEST_F(DrxFixture, LongCycleOnDurationAndDelay)
{
    for (int64_t t = 10240; t < 10240 + 80; t++) {
        const int p = (int)(t % 40);
        EXPECT_EQ(active(t), p >= 5 && p < 15) << t;
    }
    at(10240 + 20);
    EXPECT_EQ(drx_get_active_delay(&ue->c), 25);
    at(10240 + 7);
    EXPECT_EQ(drx_get_active_delay(&ue->c), 0);
    // Without DRX the UE is always reachable.
    ue->drx.configured = 0;
    at(10240 + 20);
    EXPECT_EQ(drx_get_active_delay(&ue->c), 0);
}

TEST_F(DrxFixture, GrantKeepsActiveForTheInactivityTimer)
{
    const int64_t t = 10240 + 20; // outside the on-duration (offset 5, 10 ms)
    at(t);
    drx_set_activity(&ue->c, 0);
    EXPECT_TRUE(active(t + 100));
    EXPECT_FALSE(active(t + 101));
    EXPECT_TRUE(active(t + 50));
}

TEST_F(DrxFixture, FalseSrGrantLeavesNoTrace)
{
    const int64_t t = 10240 + 20;
    at(t);
    drx_set_activity(&ue->c, 1); // the grant answers an SR outside active time
    EXPECT_TRUE(active(t + 20));
    // Planning ignores the pending activity.
    at(t + 20);
    EXPECT_FALSE(drx_is_active(ue, (int)((t + 20) % 10240), DRX_MODE_PLANNING));
    drx_pending_discard(&ue->c);
    EXPECT_FALSE(active(t + 20));
    for (int k = 0; k < DRX_HISTORY_MAX; k++)
        EXPECT_EQ(ue->drx.hist[k].time, 0);
    // A good PUSCH moves it into the history instead.
    at(t + 40);
    drx_set_activity(&ue->c, 1);
    drx_pending_commit(&ue->c);
    EXPECT_TRUE(active(t + 60));
    EXPECT_TRUE(drx_is_active(ue, (int)((t + 60) % 10240), DRX_MODE_PLANNING));
}

TEST_F(DrxFixture, ShortCycleAfterTheInactivityTimer)
{
    // Short cycle 10 (offset 7 mod 10, on-duration 4) for 2 cycles after
    // the inactivity timer (6 ms) of a grant, then the long cycle again.
    LteCellDrxConfig *d = &cells[0]->mac.drx;
    drx(40, 4, 6);
    d->short_cycle_present = 1;
    d->short_cycle = 10;
    d->short_cycle_timer = 2;
    ue->drx.long_offset = 7;
    ue->drx.short_offset = 7;
    const int64_t t = 10240 + 20;
    at(t);
    drx_set_activity(&ue->c, 0);
    for (int64_t k = t; k < t + 80; k++) {
        bool want;
        if (k <= t + 6)
            want = true;
        else if (k <= t + 6 + 20)
            want = (k - 7) % 10 < 4;
        else
            want = (k - 7) % 40 < 4;
        EXPECT_EQ(active(k), want) << k - t;
    }
    at(t + 11); // (t + 11 - 7) mod 10 = 4: the next short on-duration in 6 ms
    int delay = -1;
    EXPECT_FALSE(drx_is_active_common(&ue->c, (int)((t + 11) % 10240), (int)((t + 11) % 10240),
                                      0, DRX_MODE_PLANNING, 1, &delay));
    EXPECT_EQ(delay, 6);
}

TEST_F(DrxFixture, TddOnDurationCountsPdcchSubframes)
{
    // TDD configuration 1 (D S U U D D S U U D): 6 PDCCH subframes from
    // subframe 0 are subframes 0, 1, 4, 5, 6 and 9: 10 ms.
    LteCellDrxConfig *d = &cells[0]->mac.drx;
    drx_timer_spans(d->on_duration_sf, 6, 1, 1);
    ue->drx.long_offset = 0;
    for (int64_t t = 10240; t < 10240 + 40; t++)
        EXPECT_EQ(active(t), t % 40 < 10) << t;
}

TEST_F(DrxFixture, UlRetransmissionWindowKeepsActive)
{
    // The process count is set only with TTI bundling (8 here); without it
    // (0) the cell's count applies.
    UeServCell *sc = ue->c.serv_cells[0];
    for (int n : {0, 8}) {
        sc->n_ul_harq_process = n;
        sc->ul_harq[2].state = UL_DT_WAIT_RETX;
        sc->ul_harq[2].feedback_tti = 30;
        EXPECT_TRUE(active(10240 + 30)) << n;
        EXPECT_FALSE(active(10240 + 31)) << n;
        sc->ul_harq[2].state = UL_DT_NONE;
        EXPECT_FALSE(active(10240 + 30)) << n;
    }
}

/* ---- Against TS 36.321 5.7 ---- */

// The MAC DRX timers of TS 36.321 5.7 (FDD, every subframe a PDCCH
// subframe), driven per subframe: on-duration started at the cycle's start
// offset, inactivity timer (re)started by a new transmission, short cycle
// used while drxShortCycleTimer runs after the inactivity timer expired.
// Grants are drawn at random in active subframes.
const char *kDrxSim = R"PY(
import random, sys
seed, n, t0, L, S, T, off, od, inact, p = [int(x) for x in sys.argv[1:11]]
p = p / 100.0
rng = random.Random(seed)
odt = it = sct = 0
short_active = False
flags, acts = [], []
for k in range(n):
    t = t0 + k
    if short_active and S and t % S == off % S:
        odt = od
    elif not short_active and t % L == off:
        odt = od
    active = odt > 0 or it > 0
    flags.append('1' if active else '0')
    if active and rng.random() < p:
        acts.append(k)
        it = inact + 1
    if odt > 0:
        odt -= 1
    if it > 0:
        it -= 1
        if it == 0 and S:
            short_active = True
            sct = T * S
    elif short_active:
        sct -= 1
        if sct == 0:
            short_active = False
print(''.join(flags))
print(' '.join(str(a) for a in acts))
)PY";

std::string
run_python(const std::string &script, const std::string &args)
{
    char path[] = "/tmp/drx_sim_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    close(fd);
    std::ofstream(path) << script;
    const std::string cmd = "/usr/bin/python3 " + std::string(path) + " " + args;
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, k);
        pclose(f);
    }
    unlink(path);
    return out;
}

TEST_F(DrxFixture, ActiveTimeMatchesTheMacTimers)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not available");
    struct Case {
        int cycle, short_cycle, short_timer, offset, on, inact, p;
    } cases[] = {
            {40, 0, 0, 5, 10, 20, 10},   // long cycle only
            {80, 0, 0, 33, 4, 3, 30},    // short inactivity, frequent grants
            {160, 0, 0, 100, 20, 60, 2}, // rare grants
    };
    const int64_t t0 = 102400; // a multiple of every cycle
    const int n = 2000;
    for (const Case &c : cases) {
        SCOPED_TRACE("cycle " + std::to_string(c.cycle) + " short " +
                     std::to_string(c.short_cycle));
        LteCellDrxConfig *d = &cells[0]->mac.drx;
        drx(c.cycle, c.on, c.inact);
        d->short_cycle_present = c.short_cycle > 0;
        d->short_cycle = c.short_cycle;
        d->short_cycle_timer = c.short_timer;
        ue->res.drx_cycle = c.cycle;
        ue->drx.long_offset = c.offset;
        ue->drx.short_offset = c.short_cycle ? c.offset % c.short_cycle : 0;
        memset(ue->drx.hist, 0, sizeof(ue->drx.hist));
        ue->drx.pending.time = 0;
        std::ostringstream args;
        args << 7 << " " << n << " " << t0 << " " << c.cycle << " " << c.short_cycle << " "
             << c.short_timer << " " << c.offset << " " << c.on << " " << c.inact << " " << c.p;
        std::istringstream out(run_python(kDrxSim, args.str()));
        std::string flags, acts_line;
        std::getline(out, flags);
        std::getline(out, acts_line);
        ASSERT_EQ(flags.size(), (size_t)n);
        std::vector<int> acts;
        std::istringstream as(acts_line);
        for (int a; as >> a;)
            acts.push_back(a);
        EXPECT_GT(acts.size(), 3u);
        size_t next = 0;
        int mismatches = 0;
        for (int k = 0; k < n; k++) {
            const bool want = flags[(size_t)k] == '1';
            if (active(t0 + k) != want && mismatches++ < 5)
                ADD_FAILURE() << "subframe " << k << " expected " << want;
            if (next < acts.size() && acts[next] == k) {
                drx_set_activity(&ue->c, 0);
                next++;
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
}

/* ---- Connection release and the RRC values, decoded by tshark ---- */

std::vector<std::vector<uint8_t>> g_pdus;

// The DL-DCCH PDUs the base station sends, seen at the RRC hook point.
int
record_pdu(TvkHookCtx *, TvkHookPoint *p)
{
    if (p->id == TVK_HOOK_LTE_RRC && p->info[4] == 5)
        g_pdus.emplace_back(p->data, p->data + p->data_len);
    return 0;
}

struct PduCapture {
    EnbCtx *enb;
    TvkHookCtx *ctx;
    explicit PduCapture(EnbCtx *e) : enb(e), ctx(tvk_hook_ctx_new(nullptr))
    {
        g_pdus.clear();
        ctx->modify = record_pdu;
        enb->data_hook = ctx;
    }
    ~PduCapture()
    {
        enb->data_hook = nullptr;
        tvk_hook_ctx_free(ctx);
    }
};

void
write_pcap(const std::string &path, const std::vector<std::vector<uint8_t>> &pdus)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 147};
    fwrite(gh, 4, 6, f);
    uint32_t ts = 0;
    for (const auto &p : pdus) {
        const uint32_t rh[4] = {ts++, 0, (uint32_t)p.size(), (uint32_t)p.size()};
        fwrite(rh, 4, 4, f);
        fwrite(p.data(), 1, p.size(), f);
    }
    fclose(f);
}

std::string
shell(const std::string &cmd)
{
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, k);
        pclose(f);
    }
    return out;
}

/// The fields of each frame (one line per frame, '|' between fields).
std::vector<std::vector<std::string>>
tshark_fields(const std::string &pcap, const std::vector<std::string> &fields)
{
    std::string cmd = "tshark -r " + pcap +
                      " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"lte-rrc.dl.dcch\",\"0\",\"\",\"0\",\"\"'"
                      " -T fields -E separator='|' -E occurrence=a -E aggregator=','";
    for (const std::string &f : fields)
        cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    std::istringstream is(shell(cmd));
    for (std::string line; std::getline(is, line);) {
        std::vector<std::string> r;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, '|'))
            r.push_back(cell);
        r.resize(fields.size());
        rows.push_back(r);
    }
    return rows;
}

TEST_F(DrxFixture, ReleaseArmsRemovalAfterTheDrxDelay)
{
    PduCapture cap(enb);
    cells[0]->ueo.rrc_cnx_release_ext_wait_time = 0;
    ue->rel.reason = 1;
    at(10240 + 20); // 25 ms before the next on-duration
    enb_send_rrc_connection_release(&ue->c);
    ASSERT_EQ(g_pdus.size(), 1u);
    EXPECT_TRUE(ue->c.removal_timer.active);
    EXPECT_EQ(ue->c.removal_timer.expiry, 10240 + 20 + 25 + 100);
    // A UE that is not connected goes at once, without a message.
    LteUeCtx *idle = ue_alloc(cells[0], -1);
    enb_send_rrc_connection_release(&idle->c);
    EXPECT_EQ(g_pdus.size(), 1u);
    EXPECT_EQ(idle->c.removal_timer.expiry, 10240 + 20);
}

TEST_F(DrxFixture, DedicatedConfigurationAndReleaseDecodeInTshark)
{
    if (shell("command -v tshark").empty())
        NORVEX_SKIP("tshark not installed");
    LteCell *c = cells[0];
    // Pools, CQI, DRX with the long cycle 40, SPS and ACK/NACK repetition.
    sr_map.assign(20 * 2, 0);
    cqi_map.assign(40 * 4, 0);
    c->sr_period = 20;
    c->n1_pucch_sr_count = 2;
    c->sr_map = sr_map.data();
    c->sr_map_size = 40;
    c->cqi_period = c->scell_cqi_lcm_period = 40;
    c->csi.cqi_index_base = 37; // TS 36.213 Table 7.2.2-1A: N_pd 40 starts at 37
    c->cqi_resource_count = 4;
    c->cqi_map = cqi_map.data();
    c->cqi_map_size = 160;
    c->n2_per_rb = 12;
    c->delta_pucch_shift = 1;
    c->ueo.forced_sr_offset = -1;
    c->meas.forced_gap_offset = LTE_MEAS_ABSENT;
    c->ueo.forced_meas_gap_offset = -1;
    LteCellDrxConfig *d = &c->mac.drx;
    d->forced_start_offset = -1;
    d->on_duration_timer = 5;  // psf6
    d->inactivity_timer = 9;   // psf20
    d->retx_timer = 2;         // psf4
    d->long_cycle_index = 3;   // sf40
    c->sps.dl.enabled = 1;
    c->sps.dl.sched_interval = 40; // one occasion per DRX cycle, inside its window
    c->sps.dl.sched_interval_index = 3; // sf40
    c->sps.dl.n_proc = 3;
    for (int i = 0; i < 4; i++)
        c->res.sps_n1_pucch_an[i] = 200 + i;
    c->n1_pucch_an_rep_count = 4;
    c->n1_rep_start = 30;
    c->an_rep_factor = 4; // n4
    c->an_rep_ul_snr_threshold = 10.0f;

    LteUeCtx *u = ue_alloc(c, -1);
    enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
    u->res.sps_cap = 1;
    u->c.serv_cells[0]->ul_snr = 3.0f; // below the threshold: repetition wanted
    ASSERT_EQ(ue_allocate_resources(u), 0);

    LteRrc_DL_DCCH_Message msg;
    memset(&msg, 0, sizeof(msg));
    msg.message.choice = 0;
    msg.message.u.c1.choice = 4; // rrcConnectionReconfiguration
    LteRrc_RRCConnectionReconfiguration *rc = &msg.message.u.c1.u.rrcConnectionReconfiguration;
    rc->rrc_TransactionIdentifier = 1;
    rc->criticalExtensions.choice = 0;
    rc->criticalExtensions.u.c1.choice = 0;
    LteRrc_RRCConnectionReconfiguration_r8_IEs *r8 =
            &rc->criticalExtensions.u.c1.u.rrcConnectionReconfiguration_r8;
    r8->radioResourceConfigDedicated_present = 1;
    LteRrc_RadioResourceConfigDedicated *rr = &r8->radioResourceConfigDedicated;
    rr->physicalConfigDedicated_present = 1;
    rr->physicalConfigDedicated.cqi_ReportConfig_present = 1;
    ue_fill_cqi_report_config(u, &rr->physicalConfigDedicated.cqi_ReportConfig, 1, 0);
    rr->mac_MainConfig_present = 1;
    rr->mac_MainConfig.choice = 0; // explicitValue
    LteRrc_MAC_MainConfig *mac = &rr->mac_MainConfig.u.explicitValue;
    mac->timeAlignmentTimerDedicated = 7; // infinity
    ue_fill_drx_config(u, mac);
    SpsOptions opt = {SPS_OPT_DL, 0};
    enb_set_sps_config(u, rr, &opt);
    EXPECT_EQ(opt.sps_setup, SPS_OPT_DL);
    ue_fill_ack_nack_repetition(u, rr);
    EXPECT_TRUE(u->res.an_rep);

    PduCapture cap(enb);
    enb_send_dl_dcch(&u->c, &msg, 0, 0, 0);
    asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);

    // Two releases: with an extended wait time (never load balancing) and
    // a redirection beyond EARFCN 65535 (v9e0), then a plain one.
    c->ueo.rrc_cnx_release_ext_wait_time = 12;
    u->rel.reason = 1;
    u->rel.cn_eutra_earfcn = 66436; // band 66
    enb_send_rrc_connection_release(&u->c);
    LteUeCtx *u2 = ue_alloc(c, -1);
    enb_set_ue_state(&u2->c, UE_STATE_CONNECTED);
    c->ueo.rrc_cnx_release_ext_wait_time = 0;
    u2->rel.reason = 1;
    u2->rel.cn_eutra_earfcn = 3350;
    enb_send_rrc_connection_release(&u2->c);
    EXPECT_EQ(g_pdus.size(), 3u);

    const std::string pcap = testing::TempDir() + "dedres_" + std::to_string(getpid()) + ".pcap";
    write_pcap(pcap, g_pdus);
    const std::vector<std::string> fields = {
            "lte-rrc.cqi_PUCCH_ResourceIndex", "lte-rrc.cqi_pmi_ConfigIndex",
            "lte-rrc.simultaneousAckNackAndCQI", "lte-rrc.onDurationTimer",
            "lte-rrc.drx_InactivityTimer", "lte-rrc.drx_RetransmissionTimer",
            "lte-rrc.sf40", "lte-rrc.semiPersistSchedC_RNTI",
            "lte-rrc.semiPersistSchedIntervalDL", "lte-rrc.numberOfConfSPS_Processes",
            "lte-rrc.N1PUCCH_AN_PersistentList_item", "lte-rrc.repetitionFactor",
            "lte-rrc.n1PUCCH_AN_Rep", "lte-rrc.releaseCause", "lte-rrc.extendedWaitTime_r10",
            "lte-rrc.eutra", "lte-rrc.eutra_v9e0", "_ws.malformed"};
    const auto rows = tshark_fields(pcap, fields);
    unlink(pcap.c_str());
    ASSERT_EQ(rows.size(), 3u);
    const auto &r = rows[0];
    const UeScRes &s = u->c.serv_cells[0]->res;
    EXPECT_EQ(r[0], std::to_string(s.n2_pucch));
    EXPECT_EQ(r[1], std::to_string(37 + s.cqi_offset));
    EXPECT_EQ(r[2], "1"); // True
    EXPECT_EQ(r[3], "5");
    EXPECT_EQ(r[4], "9");
    EXPECT_EQ(r[5], "2");
    EXPECT_EQ(r[6], std::to_string(u->res.drx_start_offset));
    char rnti[16];
    snprintf(rnti, sizeof rnti, "%04x", u->sps_crnti);
    EXPECT_NE(r[7].find(rnti), std::string::npos) << r[7] << " " << rnti;
    EXPECT_EQ(r[8], "3");
    EXPECT_EQ(r[9], "3");
    EXPECT_EQ(r[10], "200,201,202,203");
    EXPECT_EQ(r[11], "1");
    EXPECT_EQ(r[12], std::to_string(30 + u->res.an_rep_idx));
    EXPECT_EQ(u->an_rep_factor, 4);
    EXPECT_EQ(u->an_rep_res, 30 + u->res.an_rep_idx);
    EXPECT_EQ(r[17], "");
    // First release: extended wait time, so "other" (1), not load balancing.
    EXPECT_EQ(rows[1][13], "1");
    EXPECT_EQ(rows[1][14], "12");
    EXPECT_EQ(rows[1][15], "65535");
    EXPECT_EQ(rows[1][16], "66436");
    EXPECT_EQ(rows[1][17], "");
    // Second: load balancing (0), EARFCN 3350 in the Release-8 field.
    EXPECT_EQ(rows[2][13], "0");
    EXPECT_EQ(rows[2][15], "3350");
    EXPECT_EQ(rows[2][17], "");
}

TEST_F(DrxFixture, FeedbackFormatsDecodeInTshark)
{
    if (shell("command -v tshark").empty())
        NORVEX_SKIP("tshark not installed");
    LteCell *c = cells[0];
    c->n3_pucch_an_count = 8;
    c->n3_start = 10;
    c->ack_nack_feedback_mode_ca = 3;
    c->ack_nack_r13_cbs_determination = 1; // dai
    c->ack_nack_r13_pucch_spatial_bundling = 1;
    c->ack_nack_r13_pusch_spatial_bundling = 1;
    // Release-10 form for a Release-10 UE, Release-13 form above the
    // threshold for a Release-13 UE.
    std::vector<LteUeCtx *> ues;
    PduCapture cap(enb);
    for (int rel : {2, 5}) {
        c->ack_nack_r13_n_scells_threshold = rel == 5 ? 2 : 0;
        LteUeCtx *u = ue_alloc(c, -1);
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        ASSERT_NE(ue_scell_new(u, cells[1], 1), nullptr);
        u->res.as_release = (uint8_t)rel;
        LteRrc_DL_DCCH_Message msg;
        memset(&msg, 0, sizeof(msg));
        msg.message.u.c1.choice = 4;
        auto *r8 = &msg.message.u.c1.u.rrcConnectionReconfiguration.criticalExtensions.u.c1.u
                            .rrcConnectionReconfiguration_r8;
        r8->radioResourceConfigDedicated_present = 1;
        PucchReconfRecord rec = {};
        ASSERT_EQ(pucch_ack_nack_reconf_r10_r13(u, &r8->radioResourceConfigDedicated, &rec), 0);
        enb_send_dl_dcch(&u->c, &msg, 0, 0, 0);
        asn1_free_contents(asn1_type_lte_rrc_DL_DCCH_Message, &msg);
        ues.push_back(u);
    }
    ASSERT_EQ(g_pdus.size(), 2u);
    const std::string pcap = testing::TempDir() + "dedres_fmt_" + std::to_string(getpid()) + ".pcap";
    write_pcap(pcap, g_pdus);
    const auto rows = tshark_fields(pcap, {"lte-rrc.pucch_Format_r10", "lte-rrc.pucch_Format_r13",
                                           "lte-rrc.n3PUCCH_AN_List_r13_item",
                                           "lte-rrc.spatialBundlingPUCCH_r13",
                                           "lte-rrc.codebooksizeDetermination_r13",
                                           "_ws.malformed"});
    unlink(pcap.c_str());
    ASSERT_EQ(rows.size(), 2u);
    auto list = [](const LteUeCtx *u) {
        std::string s;
        for (int i = 0; i < 4; i++)
            s += (i ? "," : "") + std::to_string(u->res.n3_pucch[i] + 10);
        return s;
    };
    EXPECT_EQ(rows[0][0], "0"); // format3-r10
    EXPECT_EQ(rows[0][1], "");
    EXPECT_EQ(rows[0][2], list(ues[0]));
    EXPECT_EQ(rows[0][5], "");
    EXPECT_EQ(rows[1][0], "");
    EXPECT_EQ(rows[1][1], "0"); // format3-r13
    EXPECT_EQ(rows[1][2], list(ues[1]));
    EXPECT_EQ(rows[1][3], "1");
    EXPECT_EQ(rows[1][4], "1"); // dai
    EXPECT_EQ(rows[1][5], "");
}

} // namespace
