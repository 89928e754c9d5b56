// NR uplink receiver on its receive stream, 100 MHz at 30 kHz (273 RBs,
// 122.88 MHz, 4 antennas): receive-thread time of a slot without work
// (ulslot/idle, per slot) and of one millisecond holding one PRACH occasion
// (prach/occasion/<format>, per occasion; subtract two idle slots for the
// occasion's own share).
#include "libcutils/stack.h"
#include "libltephy/nr_dec.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"

#include <benchmark/benchmark.h>
#include <string.h>
#include <vector>

namespace
{
constexpr int k_rate_mult = 64, k_mu = 1, k_n_ant = 4, k_n_rb = 273;
constexpr int k_slot = k_rate_mult * 1920 >> k_mu;

struct Bench {
    LteInput *in = nullptr;
    NrDemod *d = nullptr;
    std::vector<std::vector<CFloat>> x;
    NrPrachOccasion occ{};
    int want_prach = 0;
    int64_t n_prach = 0;

    explicit Bench(int prach_format)
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = k_rate_mult * 1920000;
        ic.rate_mult = k_rate_mult;
        ic.mu = k_mu;
        ic.n_ant = k_n_ant;
        in = lte_input_init1(&ic);
        NrDemodConfig cfg;
        nr_demod_config_init(&cfg);
        cfg.is_uplink = 1;
        cfg.n_ant = k_n_ant;
        cfg.mu = k_mu;
        cfg.n_rb = k_n_rb;
        cfg.input = in;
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
        d = nr_demod_init(&cfg);
        if (!in || !d)
            abort();
        x.assign(k_n_ant, std::vector<CFloat>((size_t)k_slot));
        uint32_t seed = 1;
        for (auto &v : x)
            for (CFloat &c : v) {
                seed = seed * 1664525u + 1013904223u;
                c = {(float)(int16_t)(seed >> 16) / 32768.0f, (float)(int16_t)seed / 32768.0f};
            }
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
    ~Bench()
    {
        lte_input_stop(in);
        NrDemodDrain dr;
        nr_demod_end_slot(d, &dr);
        nr_demod_end(d);
        lte_input_end(in);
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
