// Asynchronous mode: receive processing as jobs on a worker pool, t-Reordering
// and status-report handling through the task scheduler.
#include "pdcp_harness.h"

#include "libcutils/job.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace pdcp_test;

namespace
{

/// A sink for deliveries from worker threads.
struct AsyncSink {
    std::mutex m;
    Sink s;
};

void
async_deliver(void *opaque, PacketBuf *first)
{
    auto *a = static_cast<AsyncSink *>(opaque);
    std::lock_guard<std::mutex> g(a->m);
    sink_deliver(&a->s, first);
}

struct Runtime {
    DsuThreadPool *pool = nullptr;
    LteTaskScheduler sched{};
    int64_t tick = 0;
    Runtime()
    {
        DsuThreadPoolParams p{};
        p.nb_threads = 3;
        snprintf(p.name, sizeof(p.name), "pdcp");
        pool = dsu_thread_pool_new(&p);
        lte_task_sched_init(&sched, 0);
    }
    ~Runtime()
    {
        lte_task_sched_end(&sched);
        dsu_thread_pool_free(pool);
    }
    void run(int ticks)
    {
        for (int i = 0; i < ticks; i++)
            lte_task_sched_run(&sched, ++tick);
    }
};

/// Waits for the entity's receive and transmit jobs.
void
wait_jobs(PdcpEntity *e)
{
    PdcpConfig c = e->config;
    pdcp_set_callbacks(e, &c);
}

TEST(PdcpAsync, LossyReorderingLinkOnWorkerPool)
{
    Runtime rt;
    Wheel wh;
    Sink txs;
    AsyncSink rxs;
    PdcpConfig ct = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    PdcpConfig cr = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    attach(ct, txs);
    cr.deliver = async_deliver;
    cr.deliver_opaque = &rxs;
    cr.async = 1;
    cr.thread_pool = rt.pool;
    cr.task_sched = &rt.sched;
    cr.t_reordering = 30;
    for (PdcpConfig *c : {&ct, &cr})
        c->maci_present = 1;
    PdcpEntity *tx = pdcp_init(&ct);
    PdcpEntity *rx = pdcp_init(&cr);
    ASSERT_TRUE(tx && rx);
    ASSERT_NE(rx->t_reordering_task, nullptr);
    Keys keys(2, 2);
    pdcp_set_security(tx, keys.cipher, keys.integrity);
    pdcp_set_security(rx, keys.cipher, keys.integrity);
    std::mt19937 rng(77);
    std::vector<Bytes> expected;
    std::vector<Bytes> batch;
    const int n = 3000;
    for (int i = 0; i < n; i++) {
        Bytes sdu(1 + rng() % 200);
        for (auto &b : sdu)
            b = (uint8_t)rng();
        pdcp_tx_sdu(tx, packet(sdu), -1, 0, i);
        bool lost = rng() % 100 < 3;
        if (!lost)
            expected.push_back(sdu);
        for (const Bytes &pdu : drain(tx))
            if (!lost)
                batch.push_back(pdu);
        if (batch.size() >= 8 || i == n - 1) {
            std::shuffle(batch.begin(), batch.end(), rng);
            for (const Bytes &pdu : batch)
                pdcp_rx_rlc_sdu(rx, packet(pdu), 0);
            pdcp_rx_flush(rx);
            batch.clear();
            rt.run(1);
            // A receiver more than half the SN space behind the sender with a
            // gap open cannot place the PDUs (TS 38.323 5.2.2.1): RLC's
            // window keeps a real sender from running that far ahead.
            if (rt.tick % 8 == 0)
                wait_jobs(rx);
        }
    }
    // Let every t-Reordering run out.
    for (int i = 0; i < 20; i++) {
        wait_jobs(rx);
        rt.run(10);
    }
    wait_jobs(rx);
    {
        std::lock_guard<std::mutex> g(rxs.m);
        ASSERT_EQ(rxs.s.sdus.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
            ASSERT_EQ(rxs.s.sdus[i], expected[i]) << i;
        int most = 0;
        for (int b : rxs.s.batch_sizes)
            most = std::max(most, b);
        EXPECT_GT(most, 1) << "a job delivers its SDUs in one call";
    }
    pdcp_release(tx);
    pdcp_release(rx);
    rt.run(2); // tasks still holding the entity let it go
}

TEST(PdcpAsync, StatusReportJobOwnsTheFifo)
{
    Runtime rt;
    Wheel wh;
    Sink txs;
    PdcpConfig c = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    attach(c, txs);
    c.async = 1;
    c.thread_pool = rt.pool;
    c.task_sched = &rt.sched;
    PdcpEntity *e = pdcp_init(&c);
    for (int i = 0; i < 5; i++)
        pdcp_tx_sdu(e, packet(Bytes{(uint8_t)i}), -1, 0, i);
    drain(e, false);
    pdcp_reestablish_or_recover_am_drb(e, 1);
    EXPECT_EQ(e->retx_packets.count, 5);
    // FMC 3: COUNTs 0..2 are acknowledged.
    pdcp_rx_rlc_sdu(e, packet(Bytes{0x00, 0, 0, 0, 3}), 0);
    pdcp_rx_flush(e);
    wait_jobs(e);
    rt.run(1); // the report's task hands the FIFO to a job
    wait_jobs(e);
    EXPECT_EQ(e->recv_status_report.jobs, 1);
    EXPECT_EQ(pdcp_has_data(e), 0);
    pdcp_tx_sdu(e, packet(Bytes{9}), -1, 0, 9);
    EXPECT_EQ(e->recv_status_report.tx_packets.count, 1);
    uint8_t *d;
    uintptr_t h;
    EXPECT_EQ(pdcp_build_pdu(e, &d, &h, 1), 0);
    rt.run(1); // the final task gives the FIFO back
    EXPECT_EQ(e->recv_status_report.jobs, 0);
    EXPECT_EQ(txs.has_data, 1);
    auto pdus = drain(e);
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_EQ(pdus[0], (Bytes{0x80, 3, 3}));
    EXPECT_EQ(pdus[1], (Bytes{0x80, 4, 4}));
    EXPECT_EQ(pdus[2], (Bytes{0x80, 5, 9}));
    pdcp_release(e);
    rt.run(2);
}

TEST(PdcpAsync, NotificationsRunAsTasks)
{
    Runtime rt;
    Wheel wh;
    Sink txs, rxs;
    PdcpConfig ct = make_config(PDCP_RAT_NR, PDCP_MODE_SRB, 12, 0, &wh.w);
    PdcpConfig cr = make_config(PDCP_RAT_NR, PDCP_MODE_SRB, 12, 1, &wh.w);
    attach(ct, txs);
    attach(cr, rxs);
    cr.async = 1;
    cr.thread_pool = rt.pool;
    cr.task_sched = &rt.sched;
    PdcpEntity *tx = pdcp_init(&ct);
    PdcpEntity *rx = pdcp_init(&cr);
    Keys keys(3, 3);
    pdcp_set_security(tx, keys.cipher, keys.integrity);
    pdcp_set_security(rx, keys.cipher, keys.integrity);
    pdcp_tx_sdu(tx, packet(Bytes{1, 2, 3}), -1, 0, 0);
    auto pdus = drain(tx);
    pdus[0][3] ^= 0x10;
    pdcp_rx_rlc_sdu(rx, packet(pdus[0]), 0);
    pdcp_rx_flush(rx);
    wait_jobs(rx);
    EXPECT_EQ(rxs.integrity_failures, 0) << "not on the worker thread";
    rt.run(1);
    EXPECT_EQ(rxs.integrity_failures, 1);
    // The entity ends while a notification is still queued: it runs as a no-op.
    pdcp_rx_rlc_sdu(rx, packet(pdus[0]), 0);
    pdcp_rx_flush(rx);
    pdcp_release(rx);
    rt.run(2);
    EXPECT_EQ(rxs.integrity_failures, 1);
    pdcp_release(tx);
}

// A t-Reordering expiry that fires while received PDUs wait for the worker
// belongs to the instance those PDUs stop: it must not end the instance they
// start (which would skip a COUNT still on its way).
TEST(PdcpAsync, StaleExpiryLeavesTheNewTimerAlone)
{
    Runtime rt;
    DsuThreadPoolParams pp{};
    pp.nb_threads = 1;
    snprintf(pp.name, sizeof(pp.name), "pdcp1");
    DsuThreadPool *one = dsu_thread_pool_new(&pp);
    ASSERT_TRUE(one);
    Wheel wh;
    Sink txs;
    AsyncSink rxs;
    PdcpConfig ct = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    PdcpConfig cr = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    attach(ct, txs);
    cr.deliver = async_deliver;
    cr.deliver_opaque = &rxs;
    cr.async = 1;
    cr.thread_pool = one;
    cr.task_sched = &rt.sched;
    cr.t_reordering = 20;
    PdcpEntity *tx = pdcp_init(&ct);
    PdcpEntity *rx = pdcp_init(&cr);
    ASSERT_TRUE(tx && rx);
    std::vector<Bytes> sdus, pdus;
    for (int i = 0; i < 4; i++) {
        sdus.push_back(Bytes{(uint8_t)(0x40 + i), (uint8_t)i});
        pdcp_tx_sdu(tx, packet(sdus.back()), -1, 0, i);
        for (const Bytes &pdu : drain(tx))
            pdus.push_back(pdu);
    }
    ASSERT_EQ(pdus.size(), 4u);
    auto delivered = [&] {
        std::lock_guard<std::mutex> g(rxs.m);
        return rxs.s.sdus;
    };
    // COUNT 1 opens a gap: t-Reordering runs.
    pdcp_rx_rlc_sdu(rx, packet(pdus[1]), 0);
    pdcp_rx_flush(rx);
    wait_jobs(rx);
    EXPECT_EQ(std::atomic_ref<int>(rx->t_reordering_pending).load(), 1);
    // The worker is busy while COUNTs 0 and 3 arrive (0 closes the gap and
    // stops the timer, 3 opens a new gap and starts it again) and while the
    // first instance's time runs out.
    std::atomic<int> state{0};
    DsuJobList block;
    dsu_job_list_init(&block, one, 0);
    dsu_job_list_add1(
            &block, nullptr,
            [](DsuJob *, void *o, int) {
                auto *st = static_cast<std::atomic<int> *>(o);
                st->store(1);
                while (st->load() == 1)
                    usleep(100);
            },
            &state, DSU_JOB_PRIO_NORMAL);
    while (state.load() == 0)
        usleep(100);
    pdcp_rx_rlc_sdu(rx, packet(pdus[0]), 0);
    pdcp_rx_rlc_sdu(rx, packet(pdus[3]), 0);
    pdcp_rx_flush(rx);
    rt.run(25);
    state.store(2);
    dsu_job_list_wait_all(&block);
    wait_jobs(rx);
    EXPECT_EQ(delivered(), (std::vector<Bytes>{sdus[0], sdus[1]}));
    EXPECT_EQ(std::atomic_ref<int>(rx->t_reordering_pending).load(), 1);
    // COUNT 2 arrives within the new instance's time.
    pdcp_rx_rlc_sdu(rx, packet(pdus[2]), 0);
    pdcp_rx_flush(rx);
    wait_jobs(rx);
    EXPECT_EQ(delivered(), sdus);
    pdcp_release(tx);
    pdcp_release(rx);
    rt.run(2);
    dsu_thread_pool_free(one);
}

// Deciphering stops (security_active cleared by the bearer layer) while a
// batch of ciphered PDUs waits for the worker: the batch was handed over under
// the old state and is deciphered under it, never read half-way by the job.
TEST(PdcpAsync, SecurityOffWaitsForQueuedReceiveJobs)
{
    Runtime rt;
    DsuThreadPoolParams pp{};
    pp.nb_threads = 1;
    snprintf(pp.name, sizeof(pp.name), "pdcp1");
    DsuThreadPool *one = dsu_thread_pool_new(&pp);
    ASSERT_TRUE(one);
    Wheel wh;
    Sink txs;
    AsyncSink rxs;
    PdcpConfig ct = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 0, &wh.w);
    PdcpConfig cr = make_config(PDCP_RAT_NR, PDCP_MODE_DRB_RLC_AM, 12, 1, &wh.w);
    attach(ct, txs);
    cr.deliver = async_deliver;
    cr.deliver_opaque = &rxs;
    cr.async = 1;
    cr.thread_pool = one;
    cr.task_sched = &rt.sched;
    PdcpEntity *tx = pdcp_init(&ct);
    PdcpEntity *rx = pdcp_init(&cr);
    ASSERT_TRUE(tx && rx);
    Keys keys(2, -1);
    pdcp_set_security(tx, keys.cipher, nullptr);
    pdcp_set_security(rx, keys.cipher, nullptr);
    std::vector<Bytes> sdus, pdus;
    for (int i = 0; i < 16; i++) {
        sdus.push_back(Bytes(40, (uint8_t)(0x20 + i)));
        pdcp_tx_sdu(tx, packet(sdus.back()), -1, 0, i);
        for (const Bytes &pdu : drain(tx))
            pdus.push_back(pdu);
    }
    ASSERT_EQ(pdus.size(), sdus.size());
    ASSERT_NE(Bytes(pdus[0].begin() + 2, pdus[0].end()), sdus[0]) << "ciphered on the air";
    // The only worker is held while the batch is queued; another thread lets
    // it go a little later, when the bearer layer is already switching
    // deciphering off.
    std::atomic<int> state{0};
    DsuJobList block;
    dsu_job_list_init(&block, one, 0);
    dsu_job_list_add1(
            &block, nullptr,
            [](DsuJob *, void *o, int) {
                auto *st = static_cast<std::atomic<int> *>(o);
                st->store(1);
                while (st->load() == 1)
                    usleep(100);
            },
            &state, DSU_JOB_PRIO_NORMAL);
    while (state.load() == 0)
        usleep(100);
    for (const Bytes &pdu : pdus)
        pdcp_rx_rlc_sdu(rx, packet(pdu), 0);
    pdcp_rx_flush(rx);
    std::thread release([&] {
        usleep(20000);
        state.store(2);
    });
    pdcp_set_security_active(rx, 0);
    release.join();
    dsu_job_list_wait_all(&block);
    wait_jobs(rx);
    {
        std::lock_guard<std::mutex> g(rxs.m);
        EXPECT_EQ(rxs.s.sdus, sdus);
    }
    EXPECT_EQ(rx->security_active, 0u);
    pdcp_release(tx);
    pdcp_release(rx);
    rt.run(2);
    dsu_thread_pool_free(one);
}

} // namespace
