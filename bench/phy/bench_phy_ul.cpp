// LTE uplink: PRACH detection per occasion (format 0, 2 antennas, one root
// with N_CS 13 and 64 roots with N_CS 0) and the uplink demodulator per
// 20 MHz subframe without entry jobs (symbol intake, noise, RB measurements).
#include "bench_phy_cell.h"
#include "libcutils/stack.h"
#include "libltephy/lte_prach.h"
#include "libltephy/lte_ul_demod.h"
#include "radio/lte_input.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

void
stack_ready()
{
    if (!dsu_stack_state())
        dsu_stack_init();
}

std::vector<CFloat>
noise(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1);
    std::vector<CFloat> v(n);
    for (auto &x : v)
        x = {g(rng), g(rng)};
    return v;
}

void
prach_detect(benchmark::State &st)
{
    stack_ready();
    const int zcz = (int)st.range(0), n_ant = 2;
    PrachDecoder *d = prach_decoder_new(PRACH_FMT_0, 0, 0, 0, 1, n_ant, 0, 0);
    PrachConf pc = {PRACH_FMT_0, 0, 0, (uint8_t)zcz, 0, 10};
    PrachSeqSet *set = prach_decode_seq_init(d, &pc, 0, 0);
    const PrachFormatConfig *cfg = prach_decoder_get_config(d);
    const int fl = cfg->prach_fft_len, k_offset = -420;
    auto rows = noise((size_t)n_ant * fl, 7);
    // One preamble (root slot 0, shift 0) on top of the noise.
    std::vector<CFloat> seq(cfg->n_zc), tw(cfg->n_zc);
    for (int k = 0; k < cfg->n_zc; k++)
        tw[k] = {cosf(2 * (float)M_PI * k / cfg->n_zc), -sinf(2 * (float)M_PI * k / cfg->n_zc)};
    prach_gen_freq_seq(seq.data(), prach_decode_seq_get_list(set)->root[0].u, 0, cfg->n_zc,
                       tw.data());
    for (int a = 0; a < n_ant; a++)
        for (int k = 0; k < cfg->n_zc; k++) {
            CFloat &x = rows[(size_t)a * fl + fl / 2 + k_offset + k];
            x.re += 0.1f * seq[k].re;
            x.im += 0.1f * seq[k].im;
        }
    PrachResult res = {};
    for (auto _ : st) {
        PrachGroup *g = prach_group_new(d, nullptr, nullptr, &res);
        prach_group_add(g, set, &res, k_offset, 0, cfg->k_bar);
        prach_group_add_symbols(g, nullptr, 0);
        prach_decode_symb(prach_group_first_node(g), rows.data(), fl, 0, nullptr);
        prach_decoder_deliver(d);
        benchmark::DoNotOptimize(res.n_det);
    }
    st.counters["us_per_occasion"] = benchmark::Counter(
            (double)st.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["roots"] = prach_decode_seq_get_root_count(set);
    prach_decode_seq_free(set);
    prach_decoder_free(d);
}
BENCHMARK(prach_detect)->Name("prach_detect_fmt0_2ant")->ArgName("zcz")->Arg(1)->Arg(0);

void
ul_demod_subframe(benchmark::State &st)
{
    stack_ready();
    const int n_ant = 2, rate_mult = 16;
    LteInputConfig in_cfg;
    LteUlDemodConfig cfg;
    bench_ul_configs(&in_cfg, &cfg, n_ant, rate_mult, 100);
    LteInput *in = lte_input_init1(&in_cfg);
    LteUlDemod *d = lte_ul_demod_init(in, &in_cfg, &cfg);
    if (!d) {
        st.SkipWithError("lte_ul_demod_init");
        lte_input_end(in);
        return;
    }
    const int fft = rate_mult * 128;
    auto rows = noise((size_t)n_ant * fft, 3);
    std::vector<LteUlRbMeas> meas(100);
    LteUlSubframeData sd = {};
    sd.n_rb_meas = 100;
    sd.rb_meas = meas.data();
    for (auto _ : st) {
        for (int r = 0; r < 100; r++)
            meas[r].rb = r;
        lte_ul_demod_set_subframe(d, 0, 0);
        lte_ul_demod_subframe_start(d, &sd);
        lte_ul_demod_decode_prach_start(d, 0);
        for (int i = 0; i < 14; i++)
            lte_ul_demod_put_symb(d, rows.data(), fft, i);
        lte_ul_demod_process_subframe(d);
        lte_ul_demod_end_subframe(d, 0);
        benchmark::DoNotOptimize(meas[50].result);
    }
    st.counters["us_per_subframe"] = benchmark::Counter(
            (double)st.iterations() * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    lte_ul_demod_end(d);
    lte_input_end(in);
}
BENCHMARK(ul_demod_subframe)->Name("lte_ul_demod_subframe_20mhz_2ant");

} // namespace
