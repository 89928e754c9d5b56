// Costs of the UE registry on the main thread: a UE allocated and freed in a
// cell holding n others, and the lookups by RNTI and by base-station
// identifier among n UEs.
#include "common/cevent.h"
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <vector>

namespace
{

// A base station with one cell, built zeroed with the registry maps, holding
// n UEs.
struct Registry {
    EnbCtx *enb;
    LteCell *cell;
    RaPreambleTable preambles;
    std::vector<LteUeCtx *> ues;

    explicit Registry(int n)
    {
        enb = static_cast<EnbCtx *>(calloc(1, sizeof(EnbCtx)));
        enb->log = lte_log_new(0);
        lte_timer_wheel_init(&enb->wheel, 1024, 0);
        enb->ue_id_map = lte_hash_map_new(6);
        enb->erab_map = lte_hash_map_new(6);
        cell = tvk_new<LteCell>();
        CellCommon *c = &cell->cell_common;
        c->enb = enb;
        c->log = enb->log;
        init_list_head(&c->ue_list);
        c->rnti_map = lte_hash_map_new(6);
        c->ue_ctx_count_max = c->ue_count_max = c->erab_count_max = 1 << 20;
        c->test_mode_rnti = CELL_NO_TEST_RNTI;
        cevent_init(&c->counters, CEVENT_TYPE_ENB_CELL);
        cell->dl_mod_cfg.n_rb_dl = cell->ul_demod_cfg.n_rb_ul = 100;
        ra_preamble_table_init(&preambles, 12, 52);
        cell->ra_preambles = &preambles;
        for (int i = 0; i < n; i++)
            ues.push_back(ue_alloc(cell, -1));
    }
    ~Registry()
    {
        for (LteUeCtx *ue : ues)
            ue_free(ue);
        cell_common_end(&cell->cell_common);
        lte_hash_map_free(enb->ue_id_map);
        lte_hash_map_free(enb->erab_map);
        lte_timer_wheel_end(&enb->wheel);
        lte_log_free(enb->log);
        free(enb);
    }
};

void
bm_ue_alloc_free(benchmark::State &state)
{
    Registry r((int)state.range(0));
    for (auto _ : state) {
        LteUeCtx *ue = ue_alloc(r.cell, -1);
        benchmark::DoNotOptimize(ue);
        ue_free(ue);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_ue_alloc_free)->Name("ue/alloc_free")->Arg(0)->Arg(100)->Arg(1000);

void
bm_ue_find_by_rnti(benchmark::State &state)
{
    Registry r((int)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const LteUeCtx *ue = r.ues[i++ % r.ues.size()];
        benchmark::DoNotOptimize(cell_find_ue_by_rnti(&r.cell->cell_common, ue->c.rnti));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_ue_find_by_rnti)->Name("ue/find_by_rnti")->Arg(10)->Arg(1000);

void
bm_ue_find_by_id(benchmark::State &state)
{
    Registry r((int)state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const LteUeCtx *ue = r.ues[i++ % r.ues.size()];
        benchmark::DoNotOptimize(enb_find_ue(r.enb, ue->c.enb_ue_id));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_ue_find_by_id)->Name("ue/find_by_id")->Arg(10)->Arg(1000);

} // namespace
