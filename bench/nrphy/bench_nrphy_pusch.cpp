// PUSCH receive front end, per slot and per stage: preparation (job split,
// RE maps, reference sequences), stage A (DMRS estimation and
// measurements), stage B (PT-RS phase tracking; its entries carry PT-RS in
// every symbol on every second RB), stage C (equalisation, demapping; with
// transform precoding the equalisation into the DFT blocks), the inverse
// DFT and stage D (demapping of the transform-precoded symbols), for
// {273, 106, 51} PRBs x {1, 2, 4} layers x {2, 4, 8} receive antennas,
// transform precoding off and on (1 layer; the inverse DFT and stage D only
// with it), on 1 and 4 workers (transform precoding on 270, 100 and 50
// PRBs); stages A and C also with interference rejection (pusch/stage_a_irc,
// pusch/stage_c_irc). One PUSCH of 14 symbols, DMRS in symbols 2 and 11, on a
// random grid.
#include "nr_bench_pusch.h"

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

struct Setup {
    int n_prb, layers, n_ant, tp, workers, ptrs;
    std::vector<CFloat> grid;
    NrRbRange range;
    NrPuschDesc d;
    NrPuschRxSlot slot;
    NrPuschRx *rx = nullptr;

    explicit Setup(const benchmark::State &st, int with_ptrs = 0)
        : n_prb((int)st.range(0)), layers((int)st.range(1)), n_ant((int)st.range(2)),
          tp((int)st.range(3)), workers((int)st.range(4)), ptrs(with_ptrs)
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        const int n_rb = 273, stride = 12 * n_rb;
        nr_bench::pusch_noise_grid(grid, n_ant, stride);
        NrPuschRxConfig cfg;
        nr_pusch_rx_config_init(&cfg);
        cfg.n_ant = n_ant;
        cfg.n_rb = n_rb;
        cfg.pool = nr_bench::pusch_pool(workers);
        rx = nr_pusch_rx_new(&cfg);
        // Transform precoding takes 2^a 3^b 5^c PRBs: the largest such count
        // not above the asked one (270, 100, 50).
        if (tp)
            while (nr_get_dft_size_idx(n_prb) < 0)
                n_prb--;
        range = NrRbRange{0, (uint16_t)n_prb};
        nr_bench::pusch_desc_init(&d, &range, layers, 3);
        d.transform_precoding = (uint8_t)tp;
        if (ptrs) {
            d.ptrs_present = 1;
            d.ptrs_time_density = 1;
            d.ptrs_freq_density = 2;
        }
        nr_bench::pusch_slot_init(&slot, grid.data(), stride);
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

// The cases of args() with (tp = 1) or without (tp = 0) transform precoding.
template <int Tp>
void
args_tp(benchmark::internal::Benchmark *b)
{
    for (int workers : {1, 4})
        for (int n_prb : {273, 106, 51})
            for (int layers : {1, 2, 4})
                for (int n_ant : {2, 4, 8}) {
                    if ((Tp && layers > 1) || layers > n_ant)
                        continue;
                    b->Args({n_prb, layers, n_ant, Tp, workers});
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
run_stage_a(benchmark::State &st, int irc)
{
    Setup s(st);
    s.d.irc = irc;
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
stage_a(benchmark::State &st)
{
    run_stage_a(st, 0);
}

void
stage_b(benchmark::State &st)
{
    Setup s(st, 1);
    for (auto _ : st) {
        st.PauseTiming();
        // Stage B ends the measurements that stage A began: both per slot.
        if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
            st.SkipWithError("prepare failed");
            break;
        }
        nr_pusch_rx_stage_a(s.rx);
        st.ResumeTiming();
        nr_pusch_rx_stage_b(s.rx);
    }
}

// Prepares the slot and runs the stages before the one measured.
bool
ready_for(benchmark::State &st, Setup &s, int upto)
{
    if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
        st.SkipWithError("prepare failed");
        return false;
    }
    nr_pusch_rx_stage_a(s.rx);
    if (upto >= 1)
        nr_pusch_rx_stage_c(s.rx);
    if (upto >= 2)
        nr_pusch_rx_stage_idft(s.rx);
    return true;
}

void
stage_c(benchmark::State &st)
{
    Setup s(st);
    if (!ready_for(st, s, 0))
        return;
    for (auto _ : st)
        nr_pusch_rx_stage_c(s.rx);
}

void
stage_idft(benchmark::State &st)
{
    Setup s(st);
    if (!ready_for(st, s, 1))
        return;
    for (auto _ : st) {
        nr_pusch_rx_stage_idft(s.rx);
        // The transform works in place: its input again for the next run.
        st.PauseTiming();
        nr_pusch_rx_stage_c(s.rx);
        st.ResumeTiming();
    }
}

void
stage_d(benchmark::State &st)
{
    Setup s(st);
    if (!ready_for(st, s, 2))
        return;
    for (auto _ : st)
        nr_pusch_rx_stage_d(s.rx);
}

// Interference rejection: covariance, whitening matrices and whitened
// estimates in stage A; whitened received values in stage C (CP-OFDM, 1 and
// 2 layers).
void
args_irc(benchmark::internal::Benchmark *b)
{
    for (int workers : {1, 4})
        for (int n_prb : {273, 106})
            for (int layers : {1, 2})
                for (int n_ant : {2, 4, 8})
                    b->Args({n_prb, layers, n_ant, 0, workers});
    b->ArgNames({"prb", "layers", "rx", "tp", "workers"})->Unit(benchmark::kMicrosecond);
}

void
stage_a_irc(benchmark::State &st)
{
    run_stage_a(st, 1);
}

void
stage_c_irc(benchmark::State &st)
{
    Setup s(st);
    s.d.irc = 1;
    if (!ready_for(st, s, 0))
        return;
    for (auto _ : st)
        nr_pusch_rx_stage_c(s.rx);
}

} // namespace

BENCHMARK(prepare)->Name("pusch/prepare")->Apply(args);
BENCHMARK(stage_a)->Name("pusch/stage_a")->Apply(args);
BENCHMARK(stage_b)->Name("pusch/stage_b")->Apply(args_tp<0>);
BENCHMARK(stage_c)->Name("pusch/stage_c")->Apply(args);
BENCHMARK(stage_idft)->Name("pusch/idft")->Apply(args_tp<1>);
BENCHMARK(stage_d)->Name("pusch/stage_d")->Apply(args_tp<1>);
BENCHMARK(stage_a_irc)->Name("pusch/stage_a_irc")->Apply(args_irc);
BENCHMARK(stage_c_irc)->Name("pusch/stage_c_irc")->Apply(args_irc);
