// NR uplink receiver on its receive stream, 100 MHz at 30 kHz (273 RBs,
// 122.88 MHz, 4 antennas): receive-thread time of a slot without work
// (ulslot/idle, per slot) and of one millisecond holding one PRACH occasion
// (prach/occasion/<format>, per occasion; subtract two idle slots for the
// occasion's own share).
#include "nr_bench_ul.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <vector>

namespace
{
constexpr int k_rate_mult = 64, k_mu = 1, k_n_ant = 4, k_n_rb = 273;
constexpr int k_slot = k_rate_mult * 1920 >> k_mu;

struct Bench : nr_bench::UlReceiver {
    std::vector<std::vector<CFloat>> x;
    NrPrachOccasion occ{};
    int want_prach = 0;
    int64_t n_prach = 0;

    explicit Bench(int prach_format)
    {
        open(k_rate_mult, k_mu, k_n_ant, k_n_rb, [&](NrDemodConfig &cfg) {
            cfg.owner = this;
            cfg.event_cb = &Bench::cb;
            if (prach_format >= 0) {
                cfg.prach_config_count = 1;
                cfg.prach_config[0].format = (uint8_t)prach_format;
                cfg.prach_config[0].prach_mu = prach_format >= PRACH_FMT_A1 ? k_mu : 0;
                cfg.prach_config[0].prach_n_zc_index = prach_format >= PRACH_FMT_A1 ? 1 : 0;
                cfg.prach_config[0].zcz_config = 8;
                cfg.prach_config[0].root_sequence_index = 5;
            }
        });
        x.assign(k_n_ant, std::vector<CFloat>((size_t)k_slot));
        uint32_t seed = 1;
        for (auto &v : x)
            seed = nr_bench::ul_noise_fill(v.data(), v.size(), seed);
        occ.first_rb = 10;
        occ.start_symb = prach_format >= PRACH_FMT_A1 ? 2 : 0;
    }
    static void cb(void *o, NrDemodEvent *e)
    {
        Bench *b = static_cast<Bench *>(o);
        // One occasion at the start of every subframe (even slots).
        if (e->kind == NR_DEMOD_EV_SLOT && b->want_prach && (e->slot.slot & 1) == 0)
            nr_demod_prach_start(b->d, &b->occ, 1, 0);
        if (e->kind == NR_DEMOD_EV_PRACH)
            b->n_prach += e->list.count;
    }
    void push_slot()
    {
        const CFloat *p[k_n_ant];
        for (int a = 0; a < k_n_ant; a++)
            p[a] = x[(size_t)a].data();
        lte_input_push_samples(in, p, k_slot);
    }
};

void
ul_slot_idle(benchmark::State &st)
{
    Bench b(-1);
    for (int i = 0; i < 4; i++)
        b.push_slot();
    for (auto _ : st)
        b.push_slot();
    st.counters["slots"] = benchmark::Counter((double)st.iterations());
}
BENCHMARK(ul_slot_idle)->Name("ulslot/idle")->Unit(benchmark::kMicrosecond);

void
prach_occasion(benchmark::State &st)
{
    Bench b((int)st.range(0));
    for (int i = 0; i < 4; i++)
        b.push_slot();
    b.want_prach = 1;
    for (auto _ : st) {
        b.push_slot();
        b.push_slot();
    }
    st.counters["occasions"] = benchmark::Counter((double)b.n_prach);
}
BENCHMARK(prach_occasion)
        ->Name("prach/occasion")
        ->ArgName("format")
        ->Arg(PRACH_FMT_0)
        ->Arg(PRACH_FMT_A1 + 6)
        ->Unit(benchmark::kMicrosecond);
} // namespace
