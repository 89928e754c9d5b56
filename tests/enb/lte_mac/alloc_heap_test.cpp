// Heap calls of the resource-block and PDCCH allocators and of a whole
// scheduler TTI on the real data paths, counted by the program's allocator
// front end (tvk_alloc_thread_calls): it counts whichever heap is in use and
// works under the sanitizers, where the C library's allocator cannot be
// interposed.
#include "mac_cell_fixture.h"
#include "sched_real_fixture.h"

#include "enb/engine/subframe.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "libltephy/lte_ul_demod.h"
#include "libcutils/alloc.h"
#include "libcutils/alloc_stats.h"
#include "libcutils/ref_pool.h"

#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace
{

struct HeapCalls {
    uint64_t allocs = 0, frees = 0;
};

// Heap calls the calling thread makes in @p fn.
HeapCalls
heap_calls_of(const std::function<void()> &fn)
{
    uint64_t a0, f0, a1, f1;
    tvk_alloc_thread_calls(&a0, &f0);
    fn();
    tvk_alloc_thread_calls(&a1, &f1);
    return {a1 - a0, f1 - f0};
}

// The counter itself counts: one block made and freed is one of each.
TEST(AllocHeap, CounterSeesTheHeap)
{
    HeapCalls h = heap_calls_of([] {
        void *p = tvk_malloc(100);
        p = tvk_realloc(p, 200);
        tvk_free(p);
        tvk_free(nullptr);
    });
    EXPECT_EQ(h.allocs, 2u);
    EXPECT_EQ(h.frees, 1u);
}

// Every allocator, with inputs that make it work (a result is checked, so a
// call that did nothing would not pass), asks the heap for nothing.
TEST(AllocHeap, AllocatorsTouchNoHeap)
{
    MacCell mc(50);
    LteCell *c = mc.cell;
    c->rb_params.cur_sf_idx = 3;
    c->rb_params.cfi = 2;
    uint64_t used[2], all[2];
    map_used(used, 50, {{0, 9}});
    map_used(all, 50, {});
    struct Case {
        const char *name;
        std::function<int()> run;
        int expect_min; // the result must be at least this
    };
    const Case cases[] = {
            {"get_max_contiguous_rbs1",
             [&] {
                 int start = -1;
                 return get_max_contiguous_rbs1(&start, used, 2);
             },
             40},
            {"alloc_contiguous_rbs", [&] { return alloc_contiguous_rbs(used, 5, 0, 128); }, 10},
            {"alloc_contiguous_rbs_aligned",
             [&] { return alloc_contiguous_rbs_aligned(used, 5, 0, 128, 4, 2); }, 10},
            {"rb_count_free", [&] { return rb_count_free(used[0], used[1]); }, 40},
            {"pdsch_alloc type 0",
             [&] {
                 LteDlRbAlloc a{};
                 int re = 0, portion = 3;
                 return pdsch_alloc(c, &a, used, all, 6, 10, 5, 120, 0, 0, &portion, &re);
             },
             6},
            {"dl_alloc_rbs_ue types 0, 1, 2",
             [&] {
                 int sum = 0;
                 for (int type : {0, 1, 2}) {
                     DlTbChoice tb{};
                     tb.mcs = -1;
                     tb.n_cw = 1;
                     tb.layers[0] = 1;
                     tb.se[0] = 2.0f;
                     tb.max_tbs = 100000;
                     tb.max_total_tbs = 100000;
                     tb.max_rbs = 50;
                     tb.needed_bytes = 2000;
                     LteDlRbAlloc a{};
                     const int n = dl_alloc_rbs_ue(c, &a, &tb, used, -40, 0, type, 0, 0);
                     if (n <= 0)
                         return -1;
                     sum += n;
                 }
                 return sum;
             },
             3},
            {"dl_common_tbs_estimate",
             [&] {
                 float bits = 0;
                 map_used(c->da.rb_map, 50, {});
                 return dl_common_tbs_estimate(c, &c->da, 0.5f, &bits);
             },
             100},
            {"pdcch_find_cces, pdcch_free",
             [&] {
                 memset(c->da.cce_map, 0, sizeof(c->da.cce_map));
                 c->da.n_cce = 40;
                 c->da.used_cce = 0;
                 const int cce = pdcch_find_cces(&c->da, 4578, 6, 1);
                 if (cce >= 0)
                     pdcch_free(&c->da, cce, 1);
                 return cce;
             },
             0},
            {"pdcch_alloc_ue",
             [&] {
                 uint32_t y_k[10];
                 for (uint32_t &y : y_k)
                     y = 4578;
                 PdcchUe ue{y_k, UE_STATE_CONNECTED, 0, 0, 1};
                 PdcchServCell sc{};
                 sc.dci_size_0_1a = 27;
                 sc.dci_size_tm = 43;
                 sc.tm = 1;
                 sc.wb_cqi = 10;
                 c->pdcch_format = 1;
                 memset(c->da.cce_map, 0, sizeof(c->da.cce_map));
                 c->da.n_cce = 40;
                 c->da.used_cce = 0;
                 int L = -1, size = -1;
                 return pdcch_alloc_ue(c, &L, &size, &ue, &sc, 0, DCI_FMT_1) >= 0 ? size : -1;
             },
             27},
            {"ul_mcs_from_snr", [&] { return ul_mcs_from_snr(c, 0, 0, 1, 1, 0, 0, 15.0f); }, 1},
            {"common_tbs_for_len",
             [&] {
                 int idx = -1, col = -1;
                 return common_tbs_for_len(&idx, &col, 100);
             },
             0},
    };
    for (const Case &k : cases) {
        int r = -1000;
        HeapCalls h = heap_calls_of([&] { r = k.run(); });
        EXPECT_GE(r, k.expect_min) << k.name;
        EXPECT_EQ(h.allocs, 0u) << k.name;
        EXPECT_EQ(h.frees, 0u) << k.name;
    }
}

TEST(AllocHeap, Msg3GrantTouchesNoHeap)
{
    MacCell mc(6);
    LteCell *c = mc.cell;
    c->pusch_msg3_mcs = 0;
    for (int k = 0; k < 32; k++)
        c->ul_sf[k].dir = 0;
    Msg3Grant g{};
    g.dl_sf = 100;
    int grant = -1;
    HeapCalls h = heap_calls_of([&] { grant = msg3_grant_alloc(c, &g); });
    EXPECT_GT(grant, 0);
    EXPECT_EQ(g.n_rb, 4);
    EXPECT_EQ(h.allocs, 0u);
    EXPECT_EQ(h.frees, 0u);
}

// A full-buffer cell on the real DL and UL data paths: once the candidate
// buffers, the DCI list, the subframe nodes and the transport-block pool
// have grown to the working set (every UE served once, each HARQ process
// holding its last block), a TTI (subframe node, preparation, scheduler
// pass, node given back as the port job does) asks the heap for nothing,
// while it keeps granting.
TEST(AllocHeap, SchedulerTtiSteadyStateTouchesNoHeap)
{
    RealSchedCell t(50, LOG_LEVEL_NONE);
    LteCell *c = t.cell;
    c->cell_common.ue_count_max = 100;
    c->ueo.force_dl_schedule = 1;
    c->test_mode_type = 2;
    c->test_dl_error = 0;
    std::mt19937 g(3);
    const int n_ue = 8;
    for (int i = 0; i < n_ue; i++) {
        LteUeCtx *ue = t.real_ue(9 + (int)(g() % 4), 15.0f + (float)(g() % 10));
        ue->sched.test_ue = 1;
        ue_set_ul_sched_request(ue, 100000, (int)(g() % 4));
    }
    int tti = 0;
    double grants = 0;
    auto one_tti = [&]() {
        t.next_tti(tti);
        t.ul_received(tti);
        for (LteUeCtx *ue : t.ues)
            if (ue->sched.ul_req_value < 50000)
                ue_set_ul_sched_request(ue, 100000, ue->sched.ul_req_prio);
        c->da.n_cce = 40;
        SchedTtiRecord rec;
        memset(&rec, 0, sizeof(rec));
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        grants += c->tti.dci_count;
        tti = (tti + 1) % 10240;
    };
    for (int k = 0; k < 400; k++)
        one_tti();
    TvkRefPoolStats before;
    tvk_ref_pool_stats(c->tb_pool, &before);
    const int64_t nodes_before = lte_dl_sf_node_pool_made(c->dl_node_pool);
    ASSERT_GT(before.heap_blocks, 0) << "the DL blocks come from the pool";
    grants = 0;
    const int measured = 400;
    HeapCalls h = heap_calls_of([&] {
        for (int k = 0; k < measured; k++)
            one_tti();
    });
    EXPECT_GT(grants, measured) << "the cell keeps granting";
    EXPECT_EQ(h.allocs, 0u);
    EXPECT_EQ(h.frees, 0u);
    TvkRefPoolStats after;
    tvk_ref_pool_stats(c->tb_pool, &after);
    EXPECT_EQ(after.heap_blocks, before.heap_blocks);
    EXPECT_GT(after.reused, before.reused);
    EXPECT_EQ(lte_dl_sf_node_pool_made(c->dl_node_pool), nodes_before);
}


// What the demodulator writes for a list received without error: every
// PUSCH decoded (a MAC PDU of padding only, HARQ-ACK bits ACK, a CQI
// report when one is asked), every PUCCH found on its first resource with
// ACK, every measurement a number.
void
demod_ok(LteUlSubframeData *sd)
{
    for (int i = 0; i < sd->n_pusch; i++) {
        LteUlPuschEntry *e = sd->pusch[i];
        e->crc_ok[0] = 1;
        e->snr = 20.0f;
        e->signal_power = -80.0f;
        if (e->tb_buf && e->cw[0].tb_len > 0)
            e->tb_buf[0] = 31; // one padding subheader
        for (int k = 0; k < e->n_ack_bits; k++)
            e->ack[k] = 1;
        for (int k = 0; k < e->n_ri_bits; k++)
            e->ri[k] = 0;
        e->n_cqi_bits = e->cqi_size ? e->cqi_size(e) : e->n_cqi_bits_pre_ri;
        if (e->n_cqi_bits > 0) {
            if (!e->cqi || e->cqi_cap < e->n_cqi_bits)
                e->cqi = static_cast<uint8_t *>(tvk_malloc((size_t)e->n_cqi_bits));
            memset(e->cqi, 1, (size_t)e->n_cqi_bits);
        }
    }
    for (int i = 0; i < sd->n_pucch; i++) {
        LteUlPucchEntry *e = &sd->pucch[i];
        e->detected_res = 0;
        e->ack[0] = e->ack[1] = 1;
        e->snr = 10.0f;
        e->power = -20.0f;
    }
    for (int i = 0; i < sd->n_rb_meas; i++)
        sd->rb_meas[i].result = 1e-6f;
}

// A full-buffer cell in both directions on the real paths of a TTI: the
// uplink work list of the next uplink TTI prepared (PUSCH reception records
// with their PRB ranges, transport block and UCI buffers; PUCCH and SRS
// entries with their state records), the results of the previous one
// handled (the demodulator's part filled in as for a correct reception),
// the PHICH, the scheduling preparation and the scheduler pass. Once the
// lists, their kept records and the pools have grown, a TTI asks the heap
// for nothing while UEs keep being granted and their PUSCHs received.
TEST(AllocHeap, UplinkTtiSteadyStateTouchesNoHeap)
{
    RealSchedCell t(50, LOG_LEVEL_NONE);
    LteCell *c = t.cell;
    c->cell_common.ue_count_max = 100;
    c->ueo.force_dl_schedule = 1;
    c->test_mode_type = 2;
    c->test_dl_error = 0;
    std::mt19937 g(5);
    const int n_ue = 8;
    for (int i = 0; i < n_ue; i++) {
        LteUeCtx *ue = t.real_ue(9 + (int)(g() % 4), 15.0f + (float)(g() % 10));
        ue->sched.test_ue = 1;
        ue_set_ul_sched_request(ue, 100000, (int)(g() % 4));
    }
    LteUlSubframeData lists[5] = {};
    int prepared[5] = {-1, -1, -1, -1, -1};
    int tti = 0;
    int64_t pusch_rx = 0, pucch_rx = 0, ul_grants = 0;
    auto one_tti = [&]() {
        t.next_tti(tti);
        // Step C: the list of the next uplink TTI.
        const int next = (tti + 1) % 10240;
        LteUlSubframeData *sd = &lists[next % 5];
        rx_pucch_pusch_prepare(c, next, sd);
        prepared[next % 5] = next;
        // Step D: the results of the previous one.
        const int prev = (tti + 10239) % 10240;
        LteUlSubframeData *rd = &lists[prev % 5];
        if (prepared[prev % 5] == prev) {
            demod_ok(rd);
            pusch_rx += rd->n_pusch;
            pucch_rx += rd->n_pucch;
            cell_pusch_results(c, rd);
            rx_pucch_results(c, prev, rd, 1);
            lte_ul_work_list_reset(rd);
            prepared[prev % 5] = -1;
        }
        // Step E, then the scheduler.
        cell_tx_phich(c);
        for (LteUeCtx *ue : t.ues)
            if (ue->sched.ul_req_value < 50000)
                ue_set_ul_sched_request(ue, 100000, ue->sched.ul_req_prio);
        c->da.n_cce = 40;
        SchedTtiRecord rec;
        memset(&rec, 0, sizeof(rec));
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        for (int k = 0; k < c->tti.dci_count; k++)
            ul_grants += c->tti.dci[k].format == LTE_DCI_FORMAT_0;
        tti = (tti + 1) % 10240;
    };
    for (int k = 0; k < 400; k++)
        one_tti();
    ASSERT_GT(pusch_rx, 0) << "the warm-up received PUSCHs";
    pusch_rx = pucch_rx = ul_grants = 0;
    const int measured = 400;
    HeapCalls h = heap_calls_of([&] {
        for (int k = 0; k < measured; k++)
            one_tti();
    });
    EXPECT_GT(ul_grants, measured / 2) << "UEs keep being granted";
    EXPECT_GT(pusch_rx, measured / 2) << "and their PUSCHs received";
    EXPECT_EQ(h.allocs, 0u);
    EXPECT_EQ(h.frees, 0u);
    // The lists still out are taken back as the cell's end does.
    for (int k = 0; k < 5; k++) {
        if (prepared[k] >= 0) {
            lte_ul_subframe_mark_not_received(&lists[k]);
            cell_pusch_results(c, &lists[k]);
            rx_pucch_results(c, prepared[k], &lists[k], 0);
        }
        lte_ul_work_list_clear(&lists[k]);
    }
    rx_pucch_states_free(c);
    for (LteUeCtx *ue : t.ues)
        ue_sc_pusch_states_detach(ue->c.serv_cells[0]);
}

} // namespace
