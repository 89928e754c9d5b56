// DRX timer spans against a subframe-by-subframe walk, rate-average windows,
// the PDCP KPI up-calls of a bearer and the bearer log lines.
#include "rb_harness.h"

#include "libcutils/job.h"

#include <math.h>
#include <mutex>

using namespace rb_test;

namespace
{

// TS 36.211 Table 4.2-2, written out again for the walk.
const char *const kTdd[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD", "DSUUUDDDDD",
                             "DSUUDDDDDD", "DSUDDDDDDD", "DSUUUDSUUD"};

// Subframes from @p start up to the @p count-th D or S subframe, walking
// frame after frame.
int
walk(int cfg, int start, int count)
{
    int n = 0, k = start;
    while (true) {
        n++;
        if (kTdd[cfg][k % 10] != 'U' && --count == 0)
            return n;
        k++;
    }
}

TEST(DrxSpans, TddAgainstWalk)
{
    for (int cfg = 0; cfg < 7; cfg++) {
        for (int c : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 40, 200, 2560}) {
            uint16_t spans[10];
            drx_timer_spans(spans, c, 1, cfg);
            for (int i = 0; i < 10; i++)
                ASSERT_EQ(spans[i], walk(cfg, i, c)) << "cfg " << cfg << " c " << c << " i " << i;
        }
    }
}

TEST(DrxSpans, EdgeCases)
{
    struct Case {
        int count, tdd, cfg;
        std::vector<int> want;
    } cases[] = {
            {1, 1, 1, {1, 1, 3, 2, 1, 1, 1, 3, 2, 1}},
            {4, 1, 0, {7, 10, 10, 9, 8, 7, 10, 10, 9, 8}},
            {8, 0, 3, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
            {0, 1, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        uint16_t spans[10];
        drx_timer_spans(spans, c.count, c.tdd, c.cfg);
        EXPECT_EQ(std::vector<int>(spans, spans + 10), c.want) << c.count << " " << c.cfg;
    }
}

int64_t
fake_clock(void *opaque)
{
    return *static_cast<int64_t *>(opaque);
}

TEST(RateAvg, WindowWeights)
{
    struct Case {
        int n, used;
    } cases[] = {{99, 99}, {1, 1}, {256, 256}, {1000, 256}, {0, 1}};
    for (const Case &c : cases) {
        RateAvgWindow w;
        RateAvgClock clk{};
        double r = rate_avg_window_init(&w, &clk, c.n);
        ASSERT_GT(r, 0);
        ASSERT_EQ(w.n, c.used);
        // After N + 1 units a sample keeps one percent of its weight.
        EXPECT_NEAR(pow(r, c.used + 1), 0.01, 1e-12);
        EXPECT_FLOAT_EQ(w.new_ratio, (float)(1 - r));
        EXPECT_EQ(w.weight[0], 1.0f);
        EXPECT_EQ(w.weight[c.used], 0.0f);
        for (int k = 1; k < c.used; k++)
            EXPECT_NEAR(w.weight[k], pow(r, k), 1e-6) << k;
        rate_avg_window_free(&w);
    }
    RateAvgWindow w;
    double r = rate_avg_window_init(&w, nullptr, 99);
    EXPECT_NEAR(r, pow(0.01, 1.0 / 100), 1e-15);
    EXPECT_EQ(w.weight[99], 0.0f);
    rate_avg_window_free(&w);
}

TEST(RateAvg, DecaysAndForgets)
{
    int64_t now = 1000;
    RateAvgClock clk{fake_clock, &now, 0};
    RateAvgWindow w;
    double r = rate_avg_window_init(&w, &clk, 9);
    RateAvg a;
    timer_entry_copy(&a, &w);
    EXPECT_EQ(a.last, 1000);
    EXPECT_EQ(a.avg, 0);
    // A steady 100 per unit converges to 100.
    for (int i = 0; i < 2000; i++) {
        now++;
        rate_avg_add(&a, 100);
    }
    EXPECT_NEAR(a.avg, 100, 0.01);
    now += 3;
    rate_avg_add(&a, 0);
    EXPECT_NEAR(a.avg, 100 * pow(r, 3), 1e-3);
    now += 9; // N units of silence: forgotten
    rate_avg_add(&a, 50);
    EXPECT_NEAR(a.avg, 50 * (1 - r), 1e-6);
    rate_avg_window_free(&w);
}

struct KpiLog {
    std::vector<PdcpKpiRecord> recs;
    static void stats(void *o, const PdcpKpiRecord *r)
    {
        static_cast<KpiLog *>(o)->recs.push_back(*r);
    }
    int count(int kind) const
    {
        int n = 0;
        for (const PdcpKpiRecord &r : recs)
            n += r.kind == kind;
        return n;
    }
};

int64_t
wheel_us(void *opaque)
{
    return static_cast<TimerWheel *>(opaque)->tick * 1000;
}

// With a KPI owner the bearer forwards RLC's transmit notifications and
// receive activity (hold time from the KPI block) to PDCP: a burst received
// over a few milliseconds becomes one report of its bytes.
TEST(RbKpi, BurstsReported)
{
    Pair pr(MAC_RAT_NR);
    Upper up_enb, up_ue;
    KpiLog ke, ku;
    RbParams pe = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
    RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_ue);
    RbParams plain = pe;
    for (auto [p, k] : {std::pair{&pe, &ke}, std::pair{&pu, &ku}}) {
        p->pdcp.kpi.time = wheel_us;
        p->pdcp.kpi.time_opaque = &pr.wheel;
        p->pdcp.kpi.update_stats = KpiLog::stats;
        p->pdcp.kpi.stats_opaque = k;
        p->pdcp.kpi.time_offset = 10; // hold time, ms
    }
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    plain.lcid = 5;
    plain.identity = 2;
    Rb *bp = rb_alloc(&pr.enb, &plain);
    ASSERT_TRUE(be && bu && bp);
    EXPECT_TRUE(be->rlc.params.ops.tx_notify && be->rlc.params.ops.rx_activity);
    EXPECT_EQ(be->rlc.params.ops.rx_activity_hold_ms, 10);
    EXPECT_FALSE(bp->rlc.params.ops.tx_notify || bp->rlc.params.ops.rx_activity);
    int64_t bytes = 0;
    for (int ms = 0; ms < 5; ms++) {
        Bytes b = pattern(ms, 700);
        // The SDU whose arrival opens the burst is counted before it opens.
        if (ms > 0)
            bytes += (int64_t)b.size();
        ASSERT_EQ(rb_send_sdu(be, packet(b), false, 0), 1);
        pr.run(1);
    }
    pr.run(30);
    ASSERT_EQ(up_ue.sdus.size(), 5u);
    ASSERT_EQ(ku.count(2), 1);
    for (const PdcpKpiRecord &r : ku.recs) {
        if (r.kind == 2) {
            EXPECT_EQ(r.volume, bytes);
        }
    }
    EXPECT_GT(ke.count(0), 0); // waiting times of the transmitted SDUs
}

TEST(RbLog, RlcPduTraceAndMacLines)
{
    TestLog tl;
    ASSERT_TRUE(tl.log && tl.log->file);
    Pair pr(MAC_RAT_LTE);
    pr.enb.init.log = pr.ue.init.log = tl.log;
    pr.ue.init.log_id = 12;
    Upper up_enb, up_ue;
    RbParams pe = params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 3, 5, &up_enb);
    RbParams pu = params(MAC_RAT_LTE, RB_TYPE_DRB, 2, 3, 5, &up_ue);
    Rb *be = rb_alloc(&pr.enb, &pe);
    Rb *bu = rb_alloc(&pr.ue, &pu);
    ASSERT_TRUE(be && bu);
    ASSERT_EQ(rb_send_sdu(be, packet(pattern(1, 20)), false, 0), 1);
    pr.run(2);
    EXPECT_EQ(tl.take(), ""); // RLC layer below info
    lte_log_set_level(tl.log, LOG_LAYER_RLC, LOG_LEVEL_INFO);
    lte_log_set_level(tl.log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    ASSERT_EQ(rb_send_sdu(be, packet(pattern(2, 20)), false, 0), 1);
    pr.run(2);
    std::string t = tl.take();
    EXPECT_NE(t.find("DRB2 D/C=1 RF=0 P="), std::string::npos) << t;
    EXPECT_NE(t.find("SN=1"), std::string::npos) << t;
    rbs_log(&pr.ue, LOG_LEVEL_INFO, "hello %d\n", 5);
    // A downlink PDU received by the UE: timing advance command, 2 bytes on
    // LCID 1, padding.
    uint8_t pdu[7] = {0x3d, 0x21, 0x02, 0x1f, 0x05, 0xaa, 0xbb};
    rbs_log_mac_pdu(&pr.ue, 0, pdu, 7, 0);
    t = tl.take();
    EXPECT_NE(t.find("hello 5"), std::string::npos) << t;
    EXPECT_NE(t.find("] DL 000c "), std::string::npos) << t;
    EXPECT_NE(t.find(" TA:5 LCID:1 len=2 PAD:len=0 \n"), std::string::npos) << t;
    EXPECT_NE(t.find("3d 21 02 1f 05 aa bb"), std::string::npos) << t;
    pr.enb.init.log = pr.ue.init.log = nullptr;
}

} // namespace

namespace
{

struct LockedUpper {
    std::mutex m;
    Upper u;
    static void deliver(void *o, PacketBuf *first)
    {
        auto *l = static_cast<LockedUpper *>(o);
        std::lock_guard<std::mutex> g(l->m);
        Upper::deliver(&l->u, first);
    }
};

// An asynchronous PDCP entity of a UE bearer: received PDUs are processed on
// the set's worker pool, t-Reordering and notifications on the set's task
// scheduler; what arrives is intact and in order.
TEST(RbAsync, ReceiveOnWorkerPool)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 2;
    snprintf(pp.name, sizeof(pp.name), "rbtest");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_TRUE(pool);
    LteTaskScheduler sched{};
    ASSERT_EQ(lte_task_sched_init(&sched, 0), 0);
    {
        Pair pr(MAC_RAT_NR);
        pr.ue.init.task_sched = &sched;
        pr.ue.init.pool = pool;
        Upper up_enb;
        LockedUpper up_ue;
        RbParams pe = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, &up_enb);
        RbParams pu = params(MAC_RAT_NR, RB_TYPE_DRB, 1, 4, 5, nullptr);
        pu.async_pdcp = 1;
        pu.deliver = LockedUpper::deliver;
        pu.deliver_opaque = &up_ue;
        Rb *be = rb_alloc(&pr.enb, &pe);
        Rb *bu = rb_alloc(&pr.ue, &pu);
        ASSERT_TRUE(be && bu);
        PdcpEntity *e = bu->pdcp.entity->entity;
        EXPECT_EQ(pdcp_get_config(e)->async, 1);
        EXPECT_EQ(pdcp_get_config(e)->task_sched, &sched);
        EXPECT_TRUE(e->t_reordering_task);
        std::vector<Bytes> dl;
        for (int i = 0; i < 60; i++) {
            dl.push_back(pattern(i, 100 + i * 37 % 1200));
            ASSERT_EQ(rb_send_sdu(be, packet(dl.back()), false, 0), 1);
        }
        // The clock here runs far faster than real time: each tick lets the
        // receive jobs finish, as real PDCP processing takes microseconds
        // against t-Reordering's milliseconds.
        PdcpConfig c = *pdcp_get_config(e);
        for (int t = 0; t < 400; t++) {
            pr.pump_once(&pr.enb, &pr.ue, 6);
            pr.pump_once(&pr.ue, &pr.enb);
            pdcp_set_callbacks(e, &c); // waits for the receive jobs
            lte_timer_wheel_run(&pr.wheel, pr.wheel.tick + 1);
            lte_task_sched_run(&sched, pr.wheel.tick);
        }
        pdcp_set_callbacks(e, &c);
        std::lock_guard<std::mutex> g(up_ue.m);
        EXPECT_EQ(up_ue.u.sdus, dl);
    }
    lte_task_sched_end(&sched);
    dsu_thread_pool_free(pool);
}

} // namespace
