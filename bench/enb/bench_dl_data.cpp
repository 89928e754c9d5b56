// DL scheduling of a TTI with the DL data path: the scheduling preparation
// and the cell scheduler with dl_schedule_ue for 1, 10, 100 and 500
// full-buffer DL UEs on 100 RBs (each UE a test UE whose blocks are
// acknowledged at their feedback TTI). Reports the time of a TTI (mean as
// the benchmark's time, p99 and max as counters) and heap calls per TTI
// (the C library's allocator interposed; the subframe node the engine makes
// is outside the measured region).
#include "heap_calls.h"
#include "sched_fixture.h"

#include "enb/engine/subframe.h"
#include "enb/engine/tti.h"
#include "enb/lte_mac/dl_data.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <random>
#include <vector>

namespace
{

void
BM_dl_data_tti(benchmark::State &st)
{
    const int n = (int)st.range(0);
    SchedCell t(100, 2000);
    TimerWheel wheel{};
    lte_timer_wheel_init(&wheel, 256, 0);
    LteCell *c = t.cell;
    c->rb_params.cfi = 3;
    c->n_symb_cch = 3;
    c->n_cce[3] = 87;
    c->cqi_adapt_retx = 0.3f;
    c->cqi_adapt_prod = 0.03f;
    c->cqi_adapt_amp = 2.0f;
    c->mac.dl_max_harq_tx = 4;
    c->test_mode_type = 2;
    c->test_dl_error = 0;
    c->ueo.force_dl_schedule = 1;
    for (int i = 0; i < 20; i++)
        c->ueo.pdsch_mcs[i] = -1;
    std::mt19937 g(3);
    for (int i = 0; i < n; i++) {
        LteUeCtx *ue = t.add_ue(UE_STATE_CONNECTED, 0.5f + (float)(g() % 8), 1.0f);
        RbsInit in{};
        in.clock = &wheel;
        rbs_init(&ue->c.rbs, &in);
        UeServCell *sc = ue->c.serv_cells[0];
        sc->forced_cqi = 3 + (int)(g() % 13);
        sc->forced_pmi = -1;
        sc_dl_init(sc);
        ue->ue_category = 4;
        ue->sched.test_ue = 1;
        ue_update_sched_elem(sc);
        ue->sched.dl_rate.avg = (double)(g() % 10000);
    }
    SchedTtiRecord rec;
    std::vector<double> us;
    int tti = 0;
    long ttis = 0, first_heap = 0;
    double sched = 0;
    heap_calls = 0;
    for (auto _ : st) {
        c->tti.dl_tti = tti;
        c->rb_params.cur_sf_idx = tti % 10;
        tti = (tti + 1) % 10240;
        LteDlSfNode *node = static_cast<LteDlSfNode *>(tvk_mallocz(sizeof(LteDlSfNode)));
        c->tti.node = node;
        c->tti.dci_count = 0;
        MacCell::mark_from(c->da.rb_map, c->dl_mod_cfg.n_rb_dl);
        memset(c->da.cce_map, 0, sizeof(c->da.cce_map));
        c->da.used_cce = 0;
        c->da.n_cce = 87;
        memset(&rec, 0, sizeof(rec));
        counting = true;
        const auto t0 = std::chrono::steady_clock::now();
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        const auto t1 = std::chrono::steady_clock::now();
        counting = false;
        const double s = std::chrono::duration<double>(t1 - t0).count();
        st.SetIterationTime(s);
        us.push_back(s * 1e6);
        sched += c->sched.dl_sched_count;
        if (ttis++ == 0) {
            first_heap = heap_calls;
            heap_calls = 0;
        }
        lte_dl_sf_node_free(node);
        c->tti.node = nullptr;
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        st.counters["p99_us"] = us[std::min(us.size() - 1, (size_t)(0.99 * (double)us.size()))];
        st.counters["max_us"] = us.back();
    }
    st.counters["ues_per_tti"] = sched / (double)(ttis ? ttis : 1);
    st.counters["heap_per_tti"] = (double)heap_calls / (double)(ttis > 1 ? ttis - 1 : 1);
    st.counters["heap_first_tti"] = (double)first_heap;
    for (LteUeCtx *ue : t.ues) {
        ue_harq_reset(ue, 1);
        rbs_free(&ue->c.rbs);
    }
    tvk_free(c->tti.dci);
    c->tti.dci = nullptr;
    lte_timer_wheel_end(&wheel);
}
BENCHMARK(BM_dl_data_tti)
        ->Arg(1)
        ->Arg(10)
        ->Arg(100)
        ->Arg(500)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace
