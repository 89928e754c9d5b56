// The main-thread time the statistics readers take from the engine: one
// main-phase step of ue_get with statistics (one cell of 500 UEs) and one
// tick of the ue status display over the same UEs (µs).
#include "common/json_parse.h"
#include "common/timer.h"
#include "enb/engine/enb_stats.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"

#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <vector>

namespace
{

void
sink(void *opaque, const char *, va_list)
{
    ++*static_cast<int64_t *>(opaque);
}

void
no_tick(void *, Timer *)
{
}

// One LTE cell with @p n connected UEs of one serving cell each.
struct StatsStation {
    EnbCtx *enb = nullptr;
    LteCell *cell = nullptr;
    LteCell *cells[1] = {};
    std::vector<LteUeCtx *> ues;
    int64_t printed = 0;

    explicit StatsStation(int n)
    {
        enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
        init_list_head(&enb->cell_list);
        init_list_head(&enb->lte_cell_list);
        init_list_head(&enb->nb_cell_list);
        init_list_head(&enb->nr_cell_list);
        lte_timer_wheel_init(&enb->wheel, 1024, 0);
        lte_timer_init(&enb->wheel, &enb->status_timer, no_tick, enb);
        cell = static_cast<LteCell *>(tvk_mallocz(sizeof(LteCell)));
        cell->cell_common.type = CELL_TYPE_LTE;
        cell->cell_common.cell_id = 1;
        cell->cell_common.enb = enb;
        init_list_head(&cell->cell_common.ue_list);
        list_add_tail(&cell->cell_common.link, &enb->cell_list);
        list_add_tail(&cell->cell_common.kind_link, &enb->lte_cell_list);
        cells[0] = cell;
        enb->lte_cells = cells;
        enb->lte_cell_count = 1;
        for (int i = 0; i < n; i++) {
            LteUeCtx *u = static_cast<LteUeCtx *>(tvk_mallocz(sizeof(LteUeCtx)));
            u->c.type = UE_TYPE_LTE;
            u->c.state = UE_STATE_CONNECTED;
            u->c.enb = enb;
            u->c.enb_ue_id = i + 1;
            u->c.rnti = (uint16_t)(100 + i);
            init_list_head(&u->c.erab_list);
            UeServCell *sc = static_cast<UeServCell *>(tvk_mallocz(sizeof(UeServCell)));
            sc->cell = cell;
            sc->ue = u;
            sc->active = 1;
            sc->wb_cqi = 12;
            sc->ul_crc_ok = 1;
            u->c.serv_cells[0] = sc;
            u->c.serv_cell_count = 1;
            UeCellStats *st = ue_cell_stats_of(&u->c, 0);
            st->dl_tx = 100;
            st->dl_bytes = 100000;
            st->dl_mcs = {10, 20, 1500, 0, 100};
            list_add_tail(&u->c.link, &cell->cell_common.ue_list);
            ues.push_back(u);
        }
        StatusDisplay *d = enb_status_display(enb);
        d->print = sink;
        d->print_opaque = &printed;
        d->p.ue.ue_id = -1;
        d->p.ue.cell_id = -1;
        enb->status_type = DISPLAY_UE;
        enb->status_period = 2000;
    }
    ~StatsStation()
    {
        lte_timer_stop(&enb->status_timer);
        for (LteUeCtx *u : ues) {
            tvk_free(u->c.serv_cells[0]);
            tvk_free(u);
        }
        tvk_free(cell);
        lte_timer_wheel_end(&enb->wheel);
        tvk_free(enb);
    }
};

void
BM_ue_get_main_step(benchmark::State &state)
{
    StatsStation s((int)state.range(0));
    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *msg = json_parse_string(ctx, "{\"message\":\"ue_get\",\"stats\":true}");
    for (auto _ : state) {
        ComRequest req = {};
        UeGetState st = {};
        req.msg = msg;
        req.msg_ctx = ctx;
        req.reply = json_new_object();
        req.priv = &st;
        req.opaque = s.enb;
        req.state = COM_STATE_MAIN;
        enb_ue_get(&req, COM_CALL_MAIN); // one cell: the stall the engine sees
        state.PauseTiming();
        enb_ue_get(&req, COM_CALL_RELEASE);
        json_free(req.reply);
        state.ResumeTiming();
    }
    json_free(msg);
    json_parse_ctx_free(ctx);
}
BENCHMARK(BM_ue_get_main_step)->Arg(500)->Unit(benchmark::kMicrosecond);

void
BM_display_ue_tick(benchmark::State &state)
{
    StatsStation s((int)state.range(0));
    for (auto _ : state)
        enb_status_display_tick(s.enb);
    state.counters["prints"] =
            benchmark::Counter((double)s.printed, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_display_ue_tick)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
