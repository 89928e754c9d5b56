// PUSCH receive front end, per slot: preparation (job split, RE maps,
// reference sequences), stage A (DMRS estimation and measurements) and
// stage C (equalisation, demapping; with transform precoding also the
// inverse DFT and stage D), for {273, 106, 51} PRBs x {1, 2, 4} layers x
// {2, 4, 8} receive antennas, transform precoding off and on (1 layer), on
// 1 and 4 workers (transform precoding on 270, 100 and 50 PRBs). One PUSCH of 14 symbols, DMRS in symbols 2 and 11, on a
// random grid.
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_seq.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string.h>
#include <vector>

namespace
{

DsuThreadPool *
pool_of(int workers)
{
    static DsuThreadPool *p4 = [] {
        DsuThreadPoolParams pp;
        memset(&pp, 0, sizeof(pp));
        pp.nb_threads = 4;
        strcpy(pp.name, "bpsch");
        return dsu_thread_pool_new(&pp);
    }();
    return workers > 1 ? p4 : nullptr;
}

struct Setup {
    int n_prb, layers, n_ant, tp, workers;
    std::vector<CFloat> grid;
    NrRbRange range;
    NrPuschDesc d;
    NrPuschRxSlot slot;
    NrPuschRx *rx = nullptr;

    explicit Setup(const benchmark::State &st)
        : n_prb((int)st.range(0)), layers((int)st.range(1)), n_ant((int)st.range(2)),
          tp((int)st.range(3)), workers((int)st.range(4))
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        const int n_rb = 273, stride = 12 * n_rb;
        grid.resize((size_t)14 * n_ant * stride);
        std::mt19937 rng(5);
        std::normal_distribution<float> g(0.0f, 0.7071f);
        for (auto &v : grid)
            v = CFloat{g(rng), g(rng)};
        NrPuschRxConfig cfg;
        nr_pusch_rx_config_init(&cfg);
        cfg.n_ant = n_ant;
        cfg.n_rb = n_rb;
        cfg.pool = pool_of(workers);
        rx = nr_pusch_rx_new(&cfg);
        // Transform precoding takes 2^a 3^b 5^c PRBs: the largest such count
        // not above the asked one (270, 100, 50).
        if (tp)
            while (nr_get_dft_size_idx(n_prb) < 0)
                n_prb--;
        range = NrRbRange{0, (uint16_t)n_prb};
        memset(&d, 0, sizeof(d));
        d.rb_alloc = &range;
        d.n_ranges = 1;
        d.n_prb = (uint16_t)n_prb;
        d.n_symb = 14;
        d.n_codeword = 1;
        d.n_layer = (uint8_t)layers;
        d.cw[0].mod = 3;
        d.rnti = 0x1234;
        d.dmrs_add_pos = 1;
        d.dmrs_max_len = 1;
        d.n_cdm_groups_no_data = 2;
        static const uint8_t ports[4] = {0, 1, 2, 3};
        memcpy(d.dmrs_ports, ports, 4);
        d.transform_precoding = (uint8_t)tp;
        memset(&slot, 0, sizeof(slot));
        slot.grid = grid.data();
        slot.ant_stride = stride;
        for (auto &r : slot.rot)
            r = CFloat{1, 0};
    }
    ~Setup()
    {
        nr_pusch_rx_free(rx);
    }
};

void
args(benchmark::internal::Benchmark *b)
{
    for (int workers : {1, 4})
        for (int n_prb : {273, 106, 51})
            for (int layers : {1, 2, 4})
                for (int n_ant : {2, 4, 8})
                    for (int tp : {0, 1}) {
                        if (tp && layers > 1)
                            continue;
                        if (layers > n_ant)
                            continue;
                        b->Args({n_prb, layers, n_ant, tp, workers});
                    }
    b->ArgNames({"prb", "layers", "rx", "tp", "workers"})->Unit(benchmark::kMicrosecond);
}

void
prepare(benchmark::State &st)
{
    Setup s(st);
    for (auto _ : st) {
        if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
            st.SkipWithError("prepare failed");
            break;
        }
        nr_pusch_rx_release(s.rx);
    }
}

void
stage_a(benchmark::State &st)
{
    Setup s(st);
    if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
        st.SkipWithError("prepare failed");
        return;
    }
    for (auto _ : st) {
        nr_pusch_rx_stage_a(s.rx);
        st.PauseTiming();
        // Next slot: the stage counter is armed by the preparation.
        nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1);
        st.ResumeTiming();
    }
}

void
stage_c(benchmark::State &st)
{
    Setup s(st);
    if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
        st.SkipWithError("prepare failed");
        return;
    }
    nr_pusch_rx_stage_a(s.rx);
    for (auto _ : st)
        nr_pusch_rx_stage_cd(s.rx);
}

} // namespace

BENCHMARK(prepare)->Name("pusch/prepare")->Apply(args);
BENCHMARK(stage_a)->Name("pusch/stage_a")->Apply(args);
BENCHMARK(stage_c)->Name("pusch/stage_c")->Apply(args);
