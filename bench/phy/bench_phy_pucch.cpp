// LTE uplink PUCCH: one 20 MHz subframe (100 RBs, 2 antennas) with 50
// format-1 entries (scheduling request and 1a/1b HARQ-ACK, one to four
// resources each), received by the demodulator's entry jobs on the calling
// thread; the symbols are delivered once, so a run is the noise floor plus
// the 50 PUCCH jobs.
#include "bench_phy_cell.h"
#include "libcutils/stack.h"
#include "libltephy/lte_ul_demod.h"
#include "libltephy/pn.h"
#include "radio/lte_input.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

void
pucch_format1_50(benchmark::State &st)
{
    if (!dsu_stack_state())
        dsu_stack_init();
    lte_pn_init_tables();
    const int n_ant = 2, rate_mult = 16;
    LteInputConfig in_cfg;
    LteUlDemodConfig cfg;
    bench_ul_configs(&in_cfg, &cfg, n_ant, rate_mult, 100);
    cfg.n_id = 211;
    cfg.auto_adjust_antenna_gain = 0;
    LteInput *in = lte_input_init1(&in_cfg);
    LteUlDemod *d = in ? lte_ul_demod_init(in, &in_cfg, &cfg) : nullptr;
    if (!d) {
        st.SkipWithError("lte_ul_demod_init");
        lte_input_end(in);
        return;
    }
    const int fft = rate_mult * 128;
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0, 1);
    std::vector<CFloat> rows((size_t)n_ant * fft);
    lte_ul_demod_set_subframe(d, 1, 0);
    LteUlSubframeData idle = {};
    lte_ul_demod_subframe_start(d, &idle);
    lte_ul_demod_decode_prach_start(d, 0);
    for (int i = 0; i < 14; i++) {
        for (auto &x : rows)
            x = {g(rng), g(rng)};
        lte_ul_demod_put_symb(d, rows.data(), fft, i);
    }
    lte_ul_demod_process_subframe(d);
    lte_ul_demod_end_subframe(d, 0);

    std::vector<LteUlPucchEntry> entries(50);
    for (int i = 0; i < 50; i++) {
        LteUlPucchEntry &e = entries[(size_t)i];
        e = {};
        e.kind = 0;
        e.delta_shift = 2;
        e.n_rb_2 = 2;
        e.n_cs_1 = 0;
        e.n_res1 = (uint8_t)(1 + i % 4);
        for (int r = 0; r < e.n_res1; r++) {
            e.n_pucch1[r] = (uint16_t)((4 * i + r) % 180);
            e.res1_kind[r] = i % 3;
        }
    }
    LteUlSubframeData sd = {};
    sd.n_pucch = 50;
    sd.pucch = entries.data();
    int sf = 0;
    for (auto _ : st) {
        lte_ul_demod_set_subframe(d, 1, sf);
        sf = (sf + 1) % 10;
        lte_ul_demod_subframe_start(d, &sd);
        lte_ul_demod_process_subframe(d);
        lte_ul_demod_end_subframe(d, 0);
        benchmark::DoNotOptimize(entries[49].detected_res);
    }
    st.counters["us_per_subframe"] =
            benchmark::Counter((double)st.iterations() * 1e-6,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    lte_ul_demod_end(d);
    lte_input_end(in);
}
BENCHMARK(pucch_format1_50)->Name("lte_pucch_format1_50_entries_20mhz_2ant");

} // namespace
