// RB and PDCCH allocation: contiguous search on 128-bit maps, the DL growth
// of types 0, 1 and 2 up to 100 RBs, and the PDCCH candidate search (ns per
// call).
#include "mac_cell_fixture.h"

#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/rb_alloc.h"

#include <array>
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace
{

std::vector<std::array<uint64_t, 2>>
random_maps(int n_rb, int count)
{
    std::mt19937 gen(5);
    std::vector<std::array<uint64_t, 2>> maps(count);
    for (auto &m : maps) {
        MacCell::mark_from(m.data(), n_rb);
        for (int k = 0; k < n_rb; k++)
            if (gen() % 3 == 0)
                m[k >> 6] |= uint64_t(1) << (k & 63);
    }
    return maps;
}

void
BM_alloc_contiguous_rbs(benchmark::State &st)
{
    auto maps = random_maps(100, 256);
    size_t i = 0;
    int n = (int)st.range(0);
    for (auto _ : st) {
        const auto &m = maps[i++ & 255];
        benchmark::DoNotOptimize(alloc_contiguous_rbs(m.data(), n, (int)(i & 1), 100));
    }
}
BENCHMARK(BM_alloc_contiguous_rbs)->Arg(1)->Arg(4)->Arg(16);

void
BM_dl_alloc_rbs_ue(benchmark::State &st)
{
    MacCell mc(100);
    int type = (int)st.range(0);
    uint64_t used[2];
    MacCell::mark_from(used, 100);
    DlTbChoice tb{};
    tb.mcs = -1;
    tb.n_cw = 1;
    tb.layers[0] = 1;
    tb.se[0] = 5.0f;
    tb.max_tbs = 1 << 20;
    tb.max_total_tbs = 1 << 20;
    tb.max_rbs = 100;
    tb.needed_bytes = 1 << 20; // grow to the whole band
    LteDlRbAlloc a{};
    int n = 0;
    for (auto _ : st) {
        n = dl_alloc_rbs_ue(mc.cell, &a, &tb, used, -40, 0, type, 0, 0);
        benchmark::DoNotOptimize(n);
    }
    st.counters["rbs"] = n;
}
BENCHMARK(BM_dl_alloc_rbs_ue)->Arg(0)->Arg(1)->Arg(2);

void
BM_pdcch_find_cces(benchmark::State &st)
{
    LteDlAllocState da{};
    da.n_cce = 84;
    int L_log2 = (int)st.range(0);
    uint32_t y = 4578;
    for (auto _ : st) {
        int c = pdcch_find_cces(&da, y, 6, L_log2);
        if (c >= 0)
            pdcch_free(&da, c, L_log2);
        y = y * 39827u % 65537u;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_pdcch_find_cces)->DenseRange(0, 3);

} // namespace
