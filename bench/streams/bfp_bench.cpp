// Block-floating-point PRB compression and decompression, single thread, at
// 9, 12 and 14 bits. Rate in bytes of float samples (8 per sub-carrier) per
// second: 273 PRBs (one 100 MHz NR symbol) per iteration.
#include "radio/oran.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

constexpr int N_PRB = 273;

std::vector<CFloat>
samples()
{
    std::mt19937 g(5);
    std::normal_distribution<float> n(0, 0.1f);
    std::vector<CFloat> v(12 * N_PRB);
    for (auto &x : v)
        x = {n(g), n(g)};
    return v;
}

void
bfp_compress(benchmark::State &st)
{
    int hdr = ((int)st.range(0) << 4) | 1;
    auto in = samples();
    std::vector<uint8_t> out(oran_prb_size(hdr) * N_PRB);
    for (auto _ : st) {
        oran_compress_prbs(out.data(), in.data(), 0, N_PRB, hdr);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * (int64_t)in.size() * (int64_t)sizeof(CFloat));
}

void
bfp_decompress(benchmark::State &st)
{
    int hdr = ((int)st.range(0) << 4) | 1;
    auto in = samples();
    std::vector<uint8_t> comp(oran_prb_size(hdr) * N_PRB);
    oran_compress_prbs(comp.data(), in.data(), 0, N_PRB, hdr);
    std::vector<CFloat> out(in.size());
    for (auto _ : st) {
        oran_decompress_prbs(out.data(), comp.data(), N_PRB, hdr);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(st.iterations() * (int64_t)out.size() * (int64_t)sizeof(CFloat));
}

} // namespace

BENCHMARK(bfp_compress)->Arg(9)->Arg(12)->Arg(14);
BENCHMARK(bfp_decompress)->Arg(9)->Arg(12)->Arg(14);
