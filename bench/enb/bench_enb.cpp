// The per-subframe processing of a base station with one or four 20 MHz
// LTE cells and their common channels only (no UE): µs per phase-0 call of
// enb_subframe_process, with its mean, 99th percentile and maximum as
// counters. The downlink jobs of the ports run on their own pools and are
// waited for outside the measured time.
#include "enb_test_config.h"

#include "common/json_parse.h"
#include "enb/engine/rf_port_params.h"
#include "enb/engine/engine.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_output.h"
#include "radio/trx.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string>
#include <time.h>
#include <vector>

namespace
{

const char *kCellKeys =
        "n_antenna_dl: 1, cyclic_prefix: 'normal', cipher_algo_pref: [], integ_algo_pref: [],"
        " pdsch_dedicated: {}, root_sequence_index: 1, tac: 1, plmn_list: ['00101'], n_rb_dl: 100,"
        NORVEX_TEST_CELL_SI_KEYS;

// A base station on the dummy radio with @p n_cells cells of 100 RBs, one
// RF port each.
struct Station {
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    EnbRfSetup rf = {};
    TrxDriverState *trx = nullptr;
    EnbCtx *enb = nullptr;

    bool build(int n_cells)
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        std::string cells, ports;
        for (int i = 0; i < n_cells; i++) {
            char c[160];
            snprintf(c, sizeof(c), "%s{cell_id: %d, rf_port: %d, n_id_cell: %d, dl_earfcn: %d}",
                     i ? "," : "", i + 1, i, 10 + i, 2850 + 166 * i);
            cells += c;
            ports += i ? ",{}" : "{}";
        }
        const std::string text = std::string("{gtp_addr: '10.0.0.1', mme_addr: '10.0.0.2', enb_id: "
                                             "1, tx_gain: 1, rx_gain: 2, rf_driver: {name: "
                                             "'dummy'}, cell_default: {") +
                                 kCellKeys + "}, cell_list: [" + cells + "], rf_ports: [" + ports +
                                 "]}";
        ctx = json_parse_ctx_new(1);
        root = json_parse(ctx, text.c_str(), "bench.cfg", 1, 1);
        if (!root)
            return false;
        JSONValue *d = json_object_get(root, "cell_default");
        JSONValue *cl = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cl); i++)
            json_merge_linked(json_array_get(cl, i), d);
        cfg = enb_parse_config(root);
        enb_rf_ports_place(&rf, cfg);
        enb_rf_ports_params_init(&rf, cfg);
        enb_rf_ports_read_gains(&rf, cfg);
        TrxLoadRequest req = {};
        const std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        req.prog_path = prog.c_str();
        req.name = "dummy";
        req.rf_driver = json_object_get(root, "rf_driver");
        trx = trx_driver_load(&req);
        if (!trx)
            return false;
        enb_rf_ports_radio_setup(&rf, cfg, trx, 1);
        for (int p = 0; p < cfg->rf_port_count; p++) {
            DsuThreadPoolParams pp = {};
            pp.nb_threads = 1;
            snprintf(pp.name, sizeof(pp.name), "DL#%02d", p);
            cfg->rf_ports[p].dl_pool = dsu_thread_pool_new(&pp);
            snprintf(pp.name, sizeof(pp.name), "UL#%02d", p);
            cfg->rf_ports[p].ul_pool = dsu_thread_pool_new(&pp);
        }
        cfg->prog_path = "/tmp/norvex-bench-enb";
        enb = lte_enb_init(trx, &rf.params, cfg);
        return enb && trx_start(trx) >= 0;
    }
    void wait_ports()
    {
        for (int p = 0; p < enb->rf_port_count; p++) {
            RfPort *port = &enb->rf_ports[p];
            if (port->jobs_ready)
                dsu_job_list_wait(&port->dl_jobs, 0);
            if (port->output)
                lte_output_wait(port->output);
        }
    }
    ~Station()
    {
        if (enb)
            wait_ports();
        lte_enb_end(enb);
        if (trx)
            trx_driver_end(trx);
        trx_params_free(&rf.params);
        enb_rf_ports_work_free(&rf);
        if (cfg)
            for (int p = 0; p < cfg->rf_port_count; p++) {
                dsu_thread_pool_free(cfg->rf_ports[p].dl_pool);
                dsu_thread_pool_free(cfg->rf_ports[p].ul_pool);
            }
        enb_config_free(cfg);
        json_free(root);
        json_parse_ctx_free(ctx);
    }
};

double
now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec * 1e-3;
}

void
BM_enb_subframe_process(benchmark::State &st)
{
    phy_lib_init();
    {
        Station s;
        if (!s.build((int)st.range(0))) {
            st.SkipWithError("base station set-up failed");
            phy_lib_end();
            return;
        }
        std::vector<double> us;
        us.reserve(1 << 16);
        for (auto _ : st) {
            s.wait_ports();
            const double t0 = now_us();
            enb_subframe_process(s.enb, 0);
            const double dt = now_us() - t0;
            st.SetIterationTime(dt * 1e-6);
            us.push_back(dt);
        }
        if (!us.empty()) {
            std::sort(us.begin(), us.end());
            double sum = 0;
            for (double v : us)
                sum += v;
            st.counters["mean_us"] = sum / (double)us.size();
            st.counters["p99_us"] = us[std::min(us.size() - 1, (size_t)(0.99 * (double)us.size()))];
            st.counters["max_us"] = us.back();
        }
    }
    phy_lib_end();
}
BENCHMARK(BM_enb_subframe_process)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The engine's own costs on a one-cell base station: an event posted on the
// engine queue and handled (a PRACH event without detections: allocation,
// queue, handler), and a preamble that becomes a UE (classification, UE
// allocation, response list; the UE is freed outside the measured time).
void
BM_enb_event_roundtrip(benchmark::State &st)
{
    phy_lib_init();
    {
        Station s;
        if (!s.build(1)) {
            st.SkipWithError("base station set-up failed");
            phy_lib_end();
            return;
        }
        LteCell *cell = s.enb->lte_cells[0];
        for (auto _ : st) {
            EnbEvent *ev = cell_job_new(cell, ENB_EVENT_LTE);
            ev->payload.rx.sub_kind = ENB_RX_PRACH;
            ev->payload.rx.ptr = tvk_mallocz(sizeof(PrachResult));
            ev->payload.rx.count = 1;
            lte_deadline_queue_push(&s.enb->queue, &ev->item);
            lte_deadline_queue_wait(&s.enb->queue, 0, nullptr);
        }
    }
    phy_lib_end();
}
BENCHMARK(BM_enb_event_roundtrip)->Unit(benchmark::kMicrosecond);

void
BM_enb_prach_to_ue(benchmark::State &st)
{
    phy_lib_init();
    {
        Station s;
        if (!s.build(1)) {
            st.SkipWithError("base station set-up failed");
            phy_lib_end();
            return;
        }
        LteCell *cell = s.enb->lte_cells[0];
        PrachResult res = {};
        res.first_prb = 2;
        res.n_det = 1;
        res.det[0].preamble = 7;
        res.det[0].ta = 10;
        for (auto _ : st) {
            enb_prach_process(cell, 100, 1, &res, 1);
            st.PauseTiming();
            while (!list_empty(&cell->ra_list))
                ue_free(container_of(cell->ra_list.next, LteUeCtx, ra_link));
            st.ResumeTiming();
        }
    }
    phy_lib_end();
}
BENCHMARK(BM_enb_prach_to_ue)->Unit(benchmark::kMicrosecond);

} // namespace
