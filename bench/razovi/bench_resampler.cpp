// Resampler throughput, single thread, input samples per second, for the
// ratios the sample streams use: "resampler/<M>_<L>_<T>" (down M, up L, T
// taps per phase; 3_4 is 23.04 to 30.72 MHz, 4_3 the way back).
#include "razovi/resampler.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace
{

void
bm_resampler(benchmark::State &st, int M, int L, int T, int channels)
{
    Resampler *r = resampler_init(RESAMPLER_FILTER_SINC, T, M, L, 0, channels, 0.44f, 0.0f,
                                  5.48128f, 1.0f);
    if (!r) {
        st.SkipWithError("no resampler");
        return;
    }
    const int n = 1024;
    std::vector<std::vector<CFloat>> in(channels, std::vector<CFloat>(n, CFloat{0.1f, -0.2f}));
    std::vector<std::vector<CFloat>> out(channels,
                                         std::vector<CFloat>((size_t)n * L / M + 4 * L + 64));
    std::vector<const CFloat *> ip(channels);
    std::vector<CFloat *> op(channels);
    for (int c = 0; c < channels; c++) {
        ip[c] = in[c].data();
        op[c] = out[c].data();
    }
    for (auto _ : st) {
        int k = resampler_process(r, op.data(), ip.data(), 0, n);
        benchmark::DoNotOptimize(k);
    }
    st.SetItemsProcessed(st.iterations() * n * channels);
    resampler_end(r);
}

struct Reg {
    Reg()
    {
        const int cfg[][4] = {{3, 4, 10, 1}, {4, 3, 10, 1},   {4, 3, 10, 2},
                              {5, 6, 10, 1}, {2, 1, 16, 1},   {3, 1, 16, 1},
                              {1, 4, 32, 1}, {15, 14, 10, 1}, {3, 4, 12, 1}};
        for (auto &c : cfg) {
            char name[64];
            snprintf(name, sizeof name, "resampler/%d_%d_%d%s", c[0], c[1], c[2],
                     c[3] == 2 ? "_2ch" : "");
            benchmark::RegisterBenchmark(name, bm_resampler, c[0], c[1], c[2], c[3]);
        }
    }
} reg;

} // namespace
