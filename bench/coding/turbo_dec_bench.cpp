// Turbo decoder throughput: one code block per iteration on one thread,
// with the number of half-iterations forced (no CRC check). Counters:
// information bits per second (Mbit/s per core); the time column is the
// microseconds per code block.
#include "coding_bench_init.h"

#include "libcutils/stack.h"
#include "libltephy/phy_lib.h"
#include "libltephy/turbo.h"
#include "libltephy/turbo_dec.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

// Args: K, half-iterations.
void
bm_turbo_dec(benchmark::State &state)
{
    coding_bench_init();
    const int k = (int)state.range(0), its = (int)state.range(1);
    const int k_idx = lte_turbo_get_k_idx(k);
    std::mt19937 rng(1);
    std::vector<uint8_t> bits(k / 8), d[3];
    for (auto &b : bits)
        b = (uint8_t)rng();
    for (auto &x : d)
        x.resize(k + 4);
    lte_turbo_enc_par(d[0].data(), d[1].data(), d[2].data(), bits.data(), k_idx);
    std::normal_distribution<double> n(0.0, 4.0);
    std::vector<int8_t> s[3];
    for (int j = 0; j < 3; j++) {
        s[j].resize(k + 4);
        for (int i = 0; i < k + 4; i++) {
            double v = (d[j][i] ? 4.0 : -4.0) + n(rng);
            s[j][i] = (int8_t)(v > 28 ? 28 : v < -28 ? -28 : v);
        }
    }
    std::vector<uint8_t> out(k / 8);
    int count = 0;
    for (auto _ : state) {
        lte_turbo_dec_par(out.data(), &count, s[0].data(), s[1].data(), s[2].data(), k_idx,
                          LTE_TURBO_CRC_NONE, its);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Mbit/s"] = benchmark::Counter((double)k * (double)state.iterations() / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void
turbo_args(benchmark::internal::Benchmark *b)
{
    for (int its : {4, 8})
        for (int k : {6144, 3136, 1024, 512, 40})
            b->Args({k, its});
}

} // namespace

BENCHMARK(bm_turbo_dec)
        ->Name("coding/turbo_dec")
        ->Apply(turbo_args)
        ->ArgNames({"K", "half_its"})
        ->Unit(benchmark::kMicrosecond);
