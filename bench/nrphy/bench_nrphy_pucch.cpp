// PUCCH reception at the slot end, 100 MHz at 30 kHz (273 RBs, 4 receive
// antennas), on a noise grid: time per record of each format
// (pucch/f0 ... pucch/f4) and of a slot end with 64 mixed records
// (pucch/slot64), all on the calling thread as the receive stream runs it.
#include "nr_bench_ul.h"

#include "libltephy/nr_pucch_rx.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{
constexpr int k_rate_mult = 64, k_mu = 1, k_n_ant = 4, k_n_rb = 273;

struct Bench : nr_bench::UlReceiver {
    std::vector<CFloat> grid;
    std::vector<uint8_t> bits;

    Bench()
    {
        open(k_rate_mult, k_mu, k_n_ant, k_n_rb);
        slot_end_on_grid(grid, k_n_ant, k_n_rb, 1);
        for (int i = 0; i < k_n_ant * 28; i++)
            d->noise[i] = 1.0f;
        bits.resize(256);
    }
};

NrPucchRx
record(int format, uint8_t *bits, int prb)
{
    NrPucchRx p{};
    p.format = format;
    p.second_hop = 1;
    p.start_prb[0] = (uint16_t)prb;
    p.start_prb[1] = (uint16_t)(k_n_rb - 17 - prb);
    p.hopping_id = 321;
    p.hopping_mode = 1;
    p.bits = bits;
    p.dtx_detect = 1;
    switch (format) {
    case 0:
        p.n_symb = 2;
        p.start_symb = 12;
        p.m0 = 3;
        p.n_data_bits = 2;
        break;
    case 1:
        p.n_symb = 14;
        p.m0 = 3;
        p.occ_idx = 1;
        p.n_data_bits = 2;
        break;
    case 2:
        p.n_symb = 2;
        p.start_symb = 12;
        p.f2.n_prb = 16;
        p.f2.rnti = 0x4601;
        p.f2.dmrs_id = 7;
        p.n_data_bits = 64;
        break;
    case 3:
        p.n_symb = 14;
        p.f34.n_prb = 16;
        p.f34.rnti = 0x4601;
        p.n_data_bits = 200;
        break;
    default:
        p.n_symb = 14;
        p.f34.n_prb = 1;
        p.f34.n_sf = 2;
        p.f34.rnti = 0x4601;
        p.n_data_bits = 22;
        break;
    }
    return p;
}

void
pucch_record(benchmark::State &st, int format)
{
    Bench b;
    NrPucchRx p = record(format, b.bits.data(), 10);
    for (auto _ : st) {
        nr_demod_pucch_rx(b.d, &p);
        benchmark::DoNotOptimize(b.bits[0]);
    }
}

const int k_registered = [] {
    static const struct {
        const char *name;
        int format;
    } k_list[] = {{"pucch/f0", 0},
                  {"pucch/f1_14sym", 1},
                  {"pucch/f2_16prb", 2},
                  {"pucch/f3_16prb_14sym", 3},
                  {"pucch/f4", 4}};
    for (const auto &x : k_list)
        benchmark::RegisterBenchmark(x.name, [f = x.format](benchmark::State &st) {
            pucch_record(st, f);
        })->Unit(benchmark::kMicrosecond);
    return 0;
}();

// 24 format 0, 24 format 1, 8 format 2 (4 PRBs), 4 format 3 (4 PRBs) and
// 4 format 4 records in one slot end.
void
pucch_slot64(benchmark::State &st)
{
    Bench b;
    std::vector<NrPucchRx> list;
    std::vector<std::vector<uint8_t>> out(64, std::vector<uint8_t>(64));
    for (int i = 0; i < 64; i++) {
        const int f = i < 24 ? 0 : i < 48 ? 1 : i < 56 ? 2 : i < 60 ? 3 : 4;
        NrPucchRx p = record(f, out[(size_t)i].data(), i);
        if (f == 2) {
            p.f2.n_prb = 4;
            p.n_data_bits = 11;
        } else if (f == 3) {
            p.f34.n_prb = 4;
            p.n_data_bits = 40;
        }
        list.push_back(p);
    }
    for (auto _ : st) {
        nr_demod_pucch_start(b.d, list.data(), (int)list.size());
        nr_demod_slot_complete(b.d);
    }
    st.counters["records"] = benchmark::Counter(64.0 * (double)st.iterations());
}
BENCHMARK(pucch_slot64)->Name("pucch/slot64")->Unit(benchmark::kMicrosecond);
} // namespace
