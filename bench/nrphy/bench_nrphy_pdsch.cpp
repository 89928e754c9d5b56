// PDSCH of the NR modulator against the 500 us slot of 30 kHz:
// pdsch/encode/<pool threads>: one encode job of a 273-PRB, 4-layer 256QAM
// record (reserved-RE map, DMRS and PT-RS layout, LDPC of both halves of
// the slot's bits on the pool), per slot;
// pdsch/map/<antennas>: one symbol of that record mapped and precoded onto
// 1, 2, 4 or 8 antennas, per symbol callback.
#include "nr_bench_carrier.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

constexpr int N_RB = 273;

// A carrier of 273 RBs at 30 kHz on its own stream (8 antennas) and pool.
struct Carrier : nr_bench::Carrier {
    Carrier(int threads, int n_ant) : nr_bench::Carrier("benchpdsch", threads, N_RB, n_ant, 8) {}
};

// The record: all RBs, symbols 2..13, DMRS at 2 and 11, 256QAM at about
// rate 0.75.
struct Record {
    NrRbRange range{0, N_RB};
    std::vector<uint8_t> tb;
    std::vector<CFloat> w;
    NrPdschDesc d{};
    Record(int n_layer, int n_ant)
    {
        int bits = N_RB * 12 * 11 * 8 * n_layer * 3 / 4;
        int c = (bits + 24 + 8423) / 8424;
        int tbs = 8 * c * ((bits + 24 + 8 * c - 1) / (8 * c)) - 24;
        tb.resize((size_t)tbs / 8 + 3);
        std::mt19937 rng(1);
        for (auto &b : tb)
            b = (uint8_t)rng();
        w.resize((size_t)8 * 8);
        for (int a = 0; a < n_ant; a++)
            for (int j = 0; j < n_layer; j++)
                w[a * 8 + j] = CFloat{(float)((a + j) % 3) - 1.0f, 0.5f};
        d.rb_alloc = &range;
        d.n_ranges = 1;
        d.start_symb = 2;
        d.n_symb = 12;
        d.n_codeword = 1;
        d.cw[0] = NrPdschCw{(uint32_t)(tbs / 8), tb.data(), 0, 4, 0, 0, 0};
        d.n_layer = (uint8_t)n_layer;
        for (int j = 0; j < n_layer; j++)
            d.dmrs_ports[j] = (uint8_t)j;
        d.rnti = 0x4601;
        d.data_scrambling_id = 1;
        d.dmrs_type_a_pos = 0;
        d.dmrs_add_pos = 1;
        d.dmrs_len = 1;
        d.dmrs_cdm_groups = 2;
        d.ptrs_power = 1.0f;
        d.precoding = w.data();
        d.precoding_stride = 8;
        d.amplitude = 0.5f;
    }
};

void
encode(benchmark::State &st)
{
    Carrier c((int)st.range(0), 4);
    Record r(4, 4);
    for (auto _ : st) {
        NrPschState s;
        if (nr_psch_encode_start(c.mod, &s, &r.d, nullptr, 0) != 0)
            abort();
        benchmark::DoNotOptimize(s.cw[0].idx);
        nr_psch_free(&s);
    }
    st.counters["slot_us"] = 500;
}
BENCHMARK(encode)
        ->Name("pdsch/encode")
        ->Arg(1)
        ->Arg(4)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();

void
map(benchmark::State &st)
{
    const int n_ant = (int)st.range(0);
    const int v = n_ant < 4 ? n_ant : 4;
    Carrier c(1, n_ant);
    Record r(v, n_ant);
    NrPschState s;
    if (nr_psch_encode_start(c.mod, &s, &r.d, nullptr, 0) != 0)
        abort();
    std::vector<CFloat> buf((size_t)n_ant * 12 * N_RB);
    int l = 2;
    for (auto _ : st) {
        // Data symbols and the DMRS symbols in turn, as the stream asks for them.
        nr_psch_add_data(c.mod, &s, buf.data(), 12 * N_RB, l, CFloat{1.0f, 0.0f});
        benchmark::DoNotOptimize(buf.data());
        l = l == 13 ? 2 : l + 1;
    }
    nr_psch_free(&s);
    st.counters["slot_us"] = 500;
}
BENCHMARK(map)->Name("pdsch/map")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

} // namespace
