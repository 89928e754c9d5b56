// LTE PHY kernels: cmat_apply for 1..4 inputs x 1..4 outputs, MRC and the
// two-layer MMSE detector for 2 and 4 antennas. Items are resource elements
// (one complex sample per output stream), so the rate reads as ns per RE.
#include "libltephy/lte_dl_common.h"
#include "libltephy/rx_combine.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

constexpr int N_RE = 1200; // one 100-PRB symbol

std::vector<CFloat>
rnd(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<CFloat> v(n);
    for (auto &x : v)
        x = {u(rng), u(rng)};
    return v;
}

void
cmat(benchmark::State &st)
{
    const int cols = (int)st.range(0), rows = (int)st.range(1);
    auto src = rnd((size_t)cols * N_RE, 1), m = rnd(16, 2);
    std::vector<CFloat> dst((size_t)rows * N_RE);
    for (auto _ : st) {
        cmat_apply(dst.data(), N_RE, src.data(), N_RE, N_RE, rows, cols, m.data(), 4);
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetItemsProcessed(st.iterations() * N_RE);
    st.counters["ns_per_re"] =
            benchmark::Counter((double)st.iterations() * N_RE,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(cmat)
        ->Name("cmat_apply")
        ->ArgNames({"in", "out"})
        ->ArgsProduct({{1, 2, 3, 4}, {1, 2, 3, 4}});

void
mrc(benchmark::State &st)
{
    const int nr = (int)st.range(0);
    auto y = rnd((size_t)nr * N_RE, 3), h = rnd((size_t)nr * N_RE, 4);
    std::vector<CFloat> d(N_RE);
    std::vector<float> g(N_RE);
    for (auto _ : st) {
        mrc_combine(d.data(), g.data(), y.data(), N_RE, h.data(), N_RE, N_RE, nr);
        benchmark::DoNotOptimize(d.data());
    }
    st.SetItemsProcessed(st.iterations() * N_RE);
    st.counters["ns_per_re"] =
            benchmark::Counter((double)st.iterations() * N_RE,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(mrc)->Name("mrc_combine")->ArgName("rx")->Arg(2)->Arg(4);

void
mmse(benchmark::State &st)
{
    const int nr = (int)st.range(0);
    auto y = rnd((size_t)nr * N_RE, 5), h = rnd((size_t)2 * nr * N_RE, 6);
    std::vector<CFloat> d(2 * N_RE);
    std::vector<float> g(2 * N_RE);
    for (auto _ : st) {
        mmse_detect_2layer(d.data(), g.data(), N_RE, 0, y.data(), N_RE, 2.8f, 0.05f, 1.0f, h.data(),
                           N_RE, N_RE, nr, 2);
        benchmark::DoNotOptimize(d.data());
    }
    st.SetItemsProcessed(st.iterations() * N_RE);
    st.counters["ns_per_re"] =
            benchmark::Counter((double)st.iterations() * N_RE,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(mmse)->Name("mmse_detect_2layer")->ArgName("rx")->Arg(2)->Arg(4);

} // namespace
