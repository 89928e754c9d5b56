// The cell scheduler of a TTI: candidate lists with their sort at 10 to 1500
// elements, and a whole TTI (preparation and scheduler pass) with 0 to 500
// full-buffer UEs on the real DL and UL data paths: time per TTI (the
// benchmark's time, the maps' reset excluded), candidates visited, grants,
// and heap allocations per TTI in the steady state (counted by interposing
// the C library's allocator; the growth of a warm-up is reported apart).
// The same TTI with uplink reception (mac_tti_ul) adds the uplink work list
// of the next uplink TTI, the results of the last one and the PHICH.
#include "heap_calls.h"
#include "sched_fixture.h"
#include "sched_real_fixture.h"

#include "enb/engine/subframe.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "libcutils/ref_pool.h"
#include "libcutils/stack.h"
#include "libltephy/lte_ul_demod.h"

#include <benchmark/benchmark.h>
#include <random>

namespace
{

void
fill_cell(SchedCell &t, int n, std::mt19937 &g)
{
    for (int i = 0; i < n; i++) {
        LteUeCtx *ue = t.add_ue(UE_STATE_CONNECTED, 0.5f + (float)(g() % 8), 1.0f);
        t.give_dl_data(ue, (int)(g() % 4));
        ue_set_ul_sched_request(ue, 5, (int)(g() % 4));
        ue->sched.dl_rate.avg = (double)(g() % 10000);
        ue->sched.ul_rate.avg = (double)(g() % 10000);
    }
}

void
BM_build_sched_list(benchmark::State &st)
{
    const int n = (int)st.range(0);
    SchedCell t(100, 2000);
    std::mt19937 g(1);
    fill_cell(t, n, g);
    SchedCandidate *dl, *ul;
    int nd, nu, cc[2];
    uint64_t edge[2];
    for (auto _ : st) {
        ue_build_sched_list(t.cell, true, true, 4, &dl, &nd, &ul, &nu, cc, edge);
        benchmark::DoNotOptimize(dl);
    }
    st.counters["candidates"] = nd + nu;
}
BENCHMARK(BM_build_sched_list)->Arg(10)->Arg(100)->Arg(500)->Arg(1500);

// TTIs run before the measured ones.
constexpr int kWarmupTtis = 2000;

// Tops the UEs' UL requests up again once half used.
void
refill_ul_requests(RealSchedCell &t)
{
    for (LteUeCtx *ue : t.ues)
        if (ue->sched.ul_req_value < 50000)
            ue_set_ul_sched_request(ue, 100000, ue->sched.ul_req_prio);
}

// n test UEs with full DL buffers (forced DL scheduling, every block
// acknowledged) and a large UL request each, at random CQIs and SNRs.
void
full_buffer_ues(RealSchedCell &t, int n)
{
    LteCell *c = t.cell;
    c->cell_common.ue_count_max = 2000;
    c->ueo.force_dl_schedule = 1;
    c->test_mode_type = 2;
    c->test_dl_error = 0;
    std::mt19937 g(2);
    for (int i = 0; i < n; i++) {
        LteUeCtx *ue = t.real_ue(5 + (int)(g() % 11), 5.0f + (float)(g() % 25));
        ue->sched.test_ue = 1;
        ue->sched.dl_rate.avg = (double)(g() % 10000);
        ue->sched.ul_rate.avg = (double)(g() % 10000);
        ue_set_ul_sched_request(ue, 100000, (int)(g() % 4));
    }
}

// A whole TTI through the real DL and UL data paths. Full buffer: the DL
// path is forced on every UE, each block acknowledged by the test-UE
// feedback; every UE keeps a large UL request, its PUSCH freed once due.
void
BM_mac_scheduler_schedule(benchmark::State &st)
{
    const int n = (int)st.range(0);
    RealSchedCell t(100, LOG_LEVEL_NONE);
    LteCell *c = t.cell;
    full_buffer_ues(t, n);
    SchedTtiRecord rec;
    int tti = 0;
    // One TTI; the scheduler pass alone runs with the heap counter on.
    auto prepare = [&]() {
        t.next_tti(tti);
        t.ul_received(tti);
        refill_ul_requests(t);
        c->da.n_cce = 40;
        memset(&rec, 0, sizeof(rec));
    };
    auto schedule = [&]() {
        counting = true;
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        counting = false;
    };
    // Warm-up: the candidate buffers, the DCI list, the nodes' arrays and
    // the transport-block pool grow to the working set of this UE count
    // (every HARQ process of every UE holds its last block); counted apart.
    heap_calls = 0;
    for (int k = 0; k < kWarmupTtis; k++) {
        prepare();
        schedule();
        tti = (tti + 1) % 10240;
    }
    const long warmup_heap = heap_calls;
    long ttis = 0;
    double served = 0;
    const double visited0 =
            c->sched.stat[0][SCHED_STAT_VISITED].sum + c->sched.stat[1][SCHED_STAT_VISITED].sum;
    heap_calls = 0;
    for (auto _ : st) {
        st.PauseTiming();
        prepare();
        st.ResumeTiming();
        schedule();
        ttis++;
        served += c->tti.dci_count;
        tti = (tti + 1) % 10240;
    }
    const double visited = c->sched.stat[0][SCHED_STAT_VISITED].sum +
                           c->sched.stat[1][SCHED_STAT_VISITED].sum - visited0;
    st.counters["visited_per_tti"] = visited / (double)(ttis ? ttis : 1);
    st.counters["grants_per_tti"] = served / (double)(ttis ? ttis : 1);
    st.counters["heap_per_tti"] = (double)heap_calls / (double)(ttis ? ttis : 1);
    st.counters["heap_warmup"] = (double)warmup_heap;
    TvkRefPoolStats ps;
    tvk_ref_pool_stats(c->tb_pool, &ps);
    st.counters["tb_blocks"] = (double)ps.heap_blocks;
    st.counters["tb_held"] = (double)ps.outstanding;
}
BENCHMARK(BM_mac_scheduler_schedule)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(500);


// What the demodulator writes for a correct reception (not timed, not
// counted): every PUSCH decoded as padding with HARQ-ACK bits ACK, every
// PUCCH found on its first resource with ACK.
void
ul_results_ok(LteUlSubframeData *sd)
{
    for (int i = 0; i < sd->n_pusch; i++) {
        LteUlPuschEntry *e = sd->pusch[i];
        e->crc_ok[0] = 1;
        e->snr = 20.0f;
        e->signal_power = -80.0f;
        if (e->tb_buf && e->cw[0].tb_len > 0)
            e->tb_buf[0] = 31;
        for (int k = 0; k < e->n_ack_bits; k++)
            e->ack[k] = 1;
        e->n_cqi_bits = 0;
    }
    for (int i = 0; i < sd->n_pucch; i++) {
        sd->pucch[i].detected_res = 0;
        sd->pucch[i].ack[0] = sd->pucch[i].ack[1] = 1;
        sd->pucch[i].snr = 10.0f;
    }
}

// A whole TTI with uplink reception: the uplink work list of TTI + 1
// prepared, the results of TTI - 1 handled (a correct reception of every
// entry) and the list emptied for reuse, the PHICH, the scheduling
// preparation and the scheduler pass, with the same full-buffer UEs as
// above. Counted and timed: all of it but the maps' reset and the results'
// filling.
void
BM_mac_tti_ul(benchmark::State &st)
{
    const int n = (int)st.range(0);
    // The uplink preparation takes its scratch from the thread's stack.
    if (!dsu_stack_state())
        dsu_stack_init();
    RealSchedCell t(100, LOG_LEVEL_NONE);
    LteCell *c = t.cell;
    full_buffer_ues(t, n);
    LteUlSubframeData lists[5] = {};
    int prepared[5] = {-1, -1, -1, -1, -1};
    SchedTtiRecord rec;
    int tti = 0;
    long pusch = 0;
    auto prepare = [&]() {
        t.next_tti(tti);
        refill_ul_requests(t);
        c->da.n_cce = 40;
        memset(&rec, 0, sizeof(rec));
        const int prev = (tti + 10239) % 10240;
        if (prepared[prev % 5] == prev)
            ul_results_ok(&lists[prev % 5]);
    };
    auto run = [&]() {
        counting = true;
        const int next = (tti + 1) % 10240;
        rx_pucch_pusch_prepare(c, next, &lists[next % 5]);
        prepared[next % 5] = next;
        const int prev = (tti + 10239) % 10240;
        LteUlSubframeData *sd = &lists[prev % 5];
        if (prepared[prev % 5] == prev) {
            pusch += sd->n_pusch;
            cell_pusch_results(c, sd);
            rx_pucch_results(c, prev, sd, 1);
            lte_ul_work_list_reset(sd);
            prepared[prev % 5] = -1;
        }
        cell_tx_phich(c);
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        counting = false;
        tti = (tti + 1) % 10240;
    };
    heap_calls = 0;
    for (int k = 0; k < kWarmupTtis; k++) {
        prepare();
        run();
    }
    const long warmup_heap = heap_calls;
    long ttis = 0;
    pusch = 0;
    heap_calls = 0;
    for (auto _ : st) {
        st.PauseTiming();
        prepare();
        st.ResumeTiming();
        run();
        ttis++;
    }
    st.counters["pusch_per_tti"] = (double)pusch / (double)(ttis ? ttis : 1);
    st.counters["heap_per_tti"] = (double)heap_calls / (double)(ttis ? ttis : 1);
    st.counters["heap_warmup"] = (double)warmup_heap;
    for (int k = 0; k < 5; k++) {
        if (prepared[k] >= 0) {
            lte_ul_subframe_mark_not_received(&lists[k]);
            cell_pusch_results(c, &lists[k]);
            rx_pucch_results(c, prepared[k], &lists[k], 0);
        }
        lte_ul_work_list_clear(&lists[k]);
    }
    rx_pucch_states_free(c);
}
BENCHMARK(BM_mac_tti_ul)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

} // namespace
