// SRS reception at the slot end, 100 MHz at 30 kHz (273 RBs), on a random
// grid: time per record of a 4-port SRS over 272 RBs with the rank, TPMI
// and CQI search, on 4 and 8 receive antennas (srs/record/4ant, /8ant), and
// of a slot end with 16 such records (srs/slot16/4ant, /8ant), all on the
// calling thread as the receive stream runs it.
#include "nr_bench_ul.h"

#include "libltephy/nr_srs_rx.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <vector>

namespace
{
constexpr int k_rate_mult = 64, k_mu = 1, k_n_rb = 273;

struct SrsBench : nr_bench::UlReceiver {
    std::vector<CFloat> grid;

    explicit SrsBench(int n_ant)
    {
        open(k_rate_mult, k_mu, n_ant, k_n_rb);
        slot_end_on_grid(grid, n_ant, k_n_rb, 5);
    }
};

NrSrsRx
record(int i)
{
    NrSrsRx r{};
    r.n_ports = 4;
    r.comb = 2;
    r.comb_offset = (uint8_t)(i % 2);
    r.cyclic_shift = (uint8_t)(i % 8);
    r.start_symb = (uint8_t)(13 - (i / 2) % 4);
    r.n_symb = 1;
    r.hopping_mode = 1;
    r.seq_id = (uint16_t)(100 + i);
    r.start_prb = 0;
    r.l_crb = 272;
    r.first_rank = 1;
    r.max_rank = 4;
    r.cqi_table = 1;
    return r;
}

void
srs_record(benchmark::State &st, int n_ant)
{
    SrsBench b(n_ant);
    NrSrsRx r = record(0);
    for (auto _ : st) {
        nr_demod_srs(b.d, &r);
        benchmark::DoNotOptimize(r.cqi);
    }
}

void
srs_slot16(benchmark::State &st, int n_ant)
{
    SrsBench b(n_ant);
    std::vector<NrSrsRx> list;
    for (int i = 0; i < 16; i++)
        list.push_back(record(i));
    for (auto _ : st) {
        nr_demod_srs_start(b.d, list.data(), (int)list.size());
        nr_demod_slot_complete(b.d);
    }
    st.counters["records"] = benchmark::Counter(16.0 * (double)st.iterations());
}

const int k_registered = [] {
    for (int n_ant : {4, 8}) {
        char rec[32], slot[32];
        snprintf(rec, sizeof(rec), "srs/record/%dant", n_ant);
        snprintf(slot, sizeof(slot), "srs/slot16/%dant", n_ant);
        benchmark::RegisterBenchmark(rec, [n_ant](benchmark::State &st) {
            srs_record(st, n_ant);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(slot, [n_ant](benchmark::State &st) {
            srs_slot16(st, n_ant);
        })->Unit(benchmark::kMicrosecond);
    }
    return 0;
}();
} // namespace
