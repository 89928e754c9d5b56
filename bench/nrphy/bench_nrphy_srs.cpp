// SRS reception at the slot end, 100 MHz at 30 kHz (273 RBs), on a random
// grid: time per record of a 4-port SRS over 272 RBs with the rank, TPMI
// and CQI search, on 4 and 8 receive antennas (srs/record/4ant, /8ant), and
// of a slot end with 16 such records (srs/slot16/4ant, /8ant), all on the
// calling thread as the receive stream runs it.
#include "../../libltephy/src/nr_dec/nr_dec_internal.h"

#include "libcutils/stack.h"
#include "libltephy/nr_srs_rx.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <vector>

namespace
{
constexpr int k_rate_mult = 64, k_mu = 1, k_n_rb = 273;

struct SrsBench {
    LteInput *in = nullptr;
    NrDemod *d = nullptr;
    std::vector<CFloat> grid;

    explicit SrsBench(int n_ant)
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = k_rate_mult * 1920000;
        ic.rate_mult = k_rate_mult;
        ic.mu = k_mu;
        ic.n_ant = n_ant;
        in = lte_input_init1(&ic);
        NrDemodConfig cfg;
        nr_demod_config_init(&cfg);
        cfg.is_uplink = 1;
        cfg.n_ant = n_ant;
        cfg.mu = k_mu;
        cfg.n_rb = k_n_rb;
        cfg.input = in;
        d = nr_demod_init(&cfg);
        if (!in || !d)
            abort();
        const int n_sc = 12 * k_n_rb;
        grid.resize((size_t)14 * n_ant * n_sc);
        uint32_t seed = 5;
        for (CFloat &c : grid) {
            seed = seed * 1664525u + 1013904223u;
            c = {(float)(int16_t)(seed >> 16) / 32768.0f, (float)(int16_t)seed / 32768.0f};
        }
        nr_demod_set_pos(d, 1, 3, 1);
        d->grid = grid.data();
        d->ant_stride = n_sc;
        d->missing_mask = 0;
        for (int l = 0; l < 14; l++)
            d->rot[l] = CFloat{1.0f, 0.0f};
    }
    ~SrsBench()
    {
        d->grid = nullptr;
        lte_input_stop(in);
        NrDemodDrain dr;
        nr_demod_end_slot(d, &dr);
        nr_demod_end(d);
        lte_input_end(in);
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
