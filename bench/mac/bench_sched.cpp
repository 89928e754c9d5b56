// The cell scheduler of a TTI: candidate lists with their sort at 10 to 1500
// elements, and a whole TTI (preparation and scheduler pass) with 0 to 500
// full-buffer UEs: time per TTI (the benchmark's time), candidates visited
// and heap allocations per TTI after the first (counted by interposing the
// C library's allocator; the first TTI's growth is reported apart).
#include "enb/engine/subframe.h"
#include "heap_calls.h"
#include "sched_fixture.h"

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

// Full-buffer data paths: one CCE and a few RBs per grant.
int
dl_full(LteCell *cell, UeServCell *, SchedTtiRecord *rec)
{
    LteDlAllocState *da = &cell->da;
    int c = 0;
    while (c < da->n_cce && da->cce_map[c])
        c++;
    if (c == da->n_cce)
        return SCHED_R_CCE;
    da->cce_map[c] = 1;
    da->used_cce++;
    int got = 0;
    for (int rb = 0; rb < cell->dl_mod_cfg.n_rb_dl && got < rec->dl_rb_cap; rb++)
        if (!(da->rb_map[rb >> 6] >> (rb & 63) & 1)) {
            da->rb_map[rb >> 6] |= uint64_t(1) << (rb & 63);
            got++;
        }
    return got ? SCHED_OK : SCHED_R_RB;
}

int
ul_full(LteCell *cell, UeServCell *, int ul_delay, int cap)
{
    LteDlAllocState *da = &cell->da;
    if (da->used_cce >= da->n_cce)
        return SCHED_R_CCE;
    da->cce_map[da->used_cce++] = 1;
    LteUlSubframeAlloc *u = &cell->ul_sf[(cell->tti.dl_tti + ul_delay) % LTE_UL_SF_RING];
    int got = 0;
    for (int rb = 0; rb < cell->ul_demod_cfg.n_rb_ul && got < cap; rb++)
        if (!(u->rb_map[rb >> 6] >> (rb & 63) & 1)) {
            u->rb_map[rb >> 6] |= uint64_t(1) << (rb & 63);
            got++;
        }
    return got ? SCHED_OK : SCHED_R_RB;
}

void
BM_mac_scheduler_schedule(benchmark::State &st)
{
    const int n = (int)st.range(0);
    SchedCell t(100, 2000);
    std::mt19937 g(2);
    fill_cell(t, n, g);
    SchedDlUeFn *const saved_dl = mac_sched_dl_ue_fn;
    SchedUlUeFn *const saved_ul = mac_sched_ul_ue_fn;
    mac_sched_dl_ue_fn = dl_full;
    mac_sched_ul_ue_fn = ul_full;
    LteCell *c = t.cell;
    SchedTtiRecord rec;
    int tti = 0;
    double visited = 0;
    long ttis = 0, first_tti_heap = 0;
    heap_calls = 0;
    for (auto _ : st) {
        c->tti.dl_tti = tti;
        tti = (tti + 1) % 10240;
        MacCell::mark_from(c->da.rb_map, c->dl_mod_cfg.n_rb_dl);
        MacCell::mark_from(c->ul_sf[(tti + 3) % LTE_UL_SF_RING].rb_map, c->ul_demod_cfg.n_rb_ul);
        memset(c->da.cce_map, 0, sizeof(c->da.cce_map));
        c->da.used_cce = 0;
        c->da.n_cce = 40;
        memset(&rec, 0, sizeof(rec));
        // The first TTI sizes the candidate buffers: counted apart.
        counting = true;
        mbms_pmch_process(c, &rec);
        mac_scheduler_schedule(c, &rec);
        counting = false;
        if (ttis++ == 0) {
            first_tti_heap = heap_calls;
            heap_calls = 0;
        }
    }
    visited = c->sched.stat[0][SCHED_STAT_VISITED].sum + c->sched.stat[1][SCHED_STAT_VISITED].sum;
    st.counters["visited_per_tti"] = visited / (double)(ttis ? ttis : 1);
    st.counters["heap_per_tti"] = (double)heap_calls / (double)(ttis > 1 ? ttis - 1 : 1);
    st.counters["heap_first_tti"] = (double)first_tti_heap;
    mac_sched_dl_ue_fn = saved_dl;
    mac_sched_ul_ue_fn = saved_ul;
}
BENCHMARK(BM_mac_scheduler_schedule)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

} // namespace
