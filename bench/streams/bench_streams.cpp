// Transmit and receive sample streams, single thread: one iteration is one
// millisecond of samples for one antenna (LTE 20 MHz at 30.72 Msample/s,
// NR 100 MHz at 30 kHz and 122.88 Msample/s).
#include "libcutils/alloc.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

// The runtime library as the program has it (stack allocator of the thread).
const int runtime_ready = [] {
    char prog[] = "bench_streams", opt[] = "-m", val[] = "libc";
    char *argv[] = {prog, opt, val, nullptr};
    return tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
}();

struct Shape {
    int rate_mult, mu, n_sc;
};

constexpr Shape lte20{16, 0, 1200};
constexpr Shape nr100{64, 1, 3276};

void
put(void *opaque, LteOutputBuf *b, int, int, LteOutputMod *)
{
    const std::vector<CFloat> *v = static_cast<const std::vector<CFloat> *>(opaque);
    int n = (int)v->size();
    lte_output_put_sc(b->buf + b->stride / 2 - n / 2, b->stride, v->data(), n, n, b->first,
                      CFloat{1, 0}, nullptr, 1);
}

void
sink(void *, const CFloat *const *s, int count, int64_t, int)
{
    if (s)
        benchmark::DoNotOptimize(s[0][count - 1]);
}

LteOutputSlot
slot_layout(const Shape &sh, int slot)
{
    LteOutputSlot sl{};
    int C = sh.rate_mult >> sh.mu;
    sl.n_symb = 14;
    for (int l = 0; l < 14; l++) {
        int g = slot * 14 + l;
        sl.cp_len[l] = 9 * C + ((g == 0 || g == (7 << sh.mu)) ? sh.rate_mult : 0);
    }
    sl.n_active_symb = 14;
    return sl;
}

void
bench_tx(benchmark::State &state, Shape sh)
{
    std::vector<CFloat> v((size_t)sh.n_sc);
    for (int k = 0; k < sh.n_sc; k++)
        v[k] = CFloat{(k & 1) ? 0.7f : -0.7f, (k & 2) ? 0.7f : -0.7f};
    LteOutputConfig c{};
    c.rate_mult = sh.rate_mult;
    c.mu = sh.mu;
    c.sample_rate = sh.rate_mult * 1920000;
    c.n_ant = 1;
    c.n_subband = 1;
    c.write = sink;
    LteOutput *o = lte_output_create_async(&c);
    LteOutputModDesc d{&v, nullptr, put, nullptr, 0};
    LteOutputMod *m = lte_output_add_mod(o, &d);
    int slots = 1 << sh.mu;
    int64_t ts = 0;
    for (auto _ : state) {
        for (int s = 0; s < slots; s++) {
            LteOutputSlot sl = slot_layout(sh, s);
            lte_output_mod_set_subframe(m, &sl);
            lte_output_set_timestamp(o, ts);
            lte_output_subframe(o);
            for (int l = 0; l < 14; l++)
                ts += (sh.rate_mult >> sh.mu) * 128 + sl.cp_len[l];
        }
    }
    state.SetItemsProcessed(state.iterations() * sh.rate_mult * 1920);
    lte_output_remove_mod(m);
    lte_output_end(o);
}

void
symbol_cb(void *, CFloat *buf, int, int)
{
    if (buf)
        benchmark::DoNotOptimize(buf[0]);
}

void
bench_rx(benchmark::State &state, Shape sh)
{
    LteInputConfig c;
    lte_input_stream_config_init(&c);
    c.rate_mult = sh.rate_mult;
    c.mu = sh.mu;
    c.sample_rate = sh.rate_mult * 1920000;
    c.n_ant = 1;
    LteInput *in = lte_input_create_async(&c);
    LteInputDemodDesc d{};
    d.symbol_cb = symbol_cb;
    d.n_sc = sh.n_sc;
    d.first_sc = -sh.n_sc / 2;
    lte_input_add_demod(in, &d);
    int n = sh.rate_mult * 1920;
    std::vector<CFloat> x((size_t)n);
    for (int i = 0; i < n; i++)
        x[i] = CFloat{(float)(((uint32_t)i * 7919u) % 211u) / 211.0f - 0.5f,
                      (float)(((uint32_t)i * 104729u) % 97u) / 97.0f - 0.5f};
    const CFloat *p = x.data();
    benchmark::DoNotOptimize(runtime_ready);
    for (auto _ : state)
        lte_input_push_samples(in, &p, n);
    state.SetItemsProcessed(state.iterations() * n);
    lte_input_end(in);
}

} // namespace

BENCHMARK_CAPTURE(bench_tx, lte20_30 .72, lte20)
        ->Name("streams/tx_30.72")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bench_tx, nr100_122 .88, nr100)
        ->Name("streams/tx_122.88")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bench_rx, lte20_30 .72, lte20)
        ->Name("streams/rx_30.72")
        ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bench_rx, nr100_122 .88, nr100)
        ->Name("streams/rx_122.88")
        ->Unit(benchmark::kMicrosecond);
