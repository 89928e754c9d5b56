// LDPC decoder throughput on one thread: one code block per iteration with
// the iteration count forced (the CRC never passes), for BG1 and BG2 at
// Z = 384 and code rates of about 1/3, 1/2, 2/3 and 0.9 (the rows processed
// follow the parity received). Counters: information Mbit/s per core; the
// time column is microseconds per code block. The row kernels alone are
// measured per degree at Z = 384.
#include "coding/ldpc_kernels.h"
#include "coding_bench_init.h"

#include "libcutils/alloc.h"
#include "libcutils/stack.h"
#include "libltephy/ldpc.h"
#include "libltephy/ldpc_dec.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{

// Args: base graph, rate x 100, iterations.
void
bm_ldpc_dec(benchmark::State &state)
{
    coding_bench_init();
    const int bg = (int)state.range(0), its = (int)state.range(2);
    const double rate = (double)state.range(1) / 100.0;
    const int ils = 1, j = 7, z = 384;
    const LdpcBaseGraph *g = ldpc_get_base_graph(bg);
    const int kb = g->n_cols - g->n_rows, k = kb * z;
    const int n_bytes = k / 8;
    int n_rows = (int)std::ceil((k / rate + 2 * z - k) / z);
    n_rows = n_rows < 4 ? 4 : n_rows > g->n_rows ? g->n_rows : n_rows;
    std::mt19937 rng(1);
    std::vector<uint8_t> cw(g->n_cols * z, 0);
    for (int i = 0; i < k; i++)
        cw[i] = rng() & 1;
    ldpc_encode(cw.data(), bg, ils, j, g->n_rows);
    int8_t *soft = static_cast<int8_t *>(tvk_malloc((size_t)g->n_cols * z + 64));
    std::normal_distribution<double> nd(0.0, 5.0);
    for (int i = 0; i < g->n_cols * z; i++) {
        const double v = (cw[i] ? -8.0 : 8.0) + nd(rng);
        soft[i] = i < 2 * z || i >= (kb + n_rows) * z
                          ? 0
                          : (int8_t)std::lround(std::fmax(-127, std::fmin(127, v)));
    }
    std::vector<uint8_t> out(n_bytes);
    int count = 0;
    const LdpcDecConfig cfg = {bg, ils, j, LDPC_CHECK_CRC16, its, 0, 0};
    for (auto _ : state) {
        // CRC-16 over random information: never passes, so every run takes
        // the forced number of iterations.
        ldpc_decode(out.data(), &count, n_bytes, soft, n_rows, &cfg);
        benchmark::DoNotOptimize(out.data());
    }
    tvk_free(soft);
    state.counters["Mbit/s"] = benchmark::Counter((double)k * (double)state.iterations() / 1e6,
                                                  benchmark::Counter::kIsRate);
    state.counters["rows"] = n_rows;
}

void
ldpc_args(benchmark::internal::Benchmark *b)
{
    for (int its : {5, 8})
        for (int bg : {0, 1})
            for (int r : {33, 50, 67, 90})
                b->Args({bg, r, its});
}

// Args: degree, variant. One ldpc_row_update call.
void
bm_ldpc_row(benchmark::State &state)
{
    coding_bench_init();
    const int d = (int)state.range(0), var = (int)state.range(1), z = 384;
    std::mt19937 rng(2);
    std::vector<int8_t> post(68 * z + 64), msg(19 * LDPC_MAX_ZC);
    for (auto &x : post)
        x = (int8_t)((int)(rng() % 61) - 30);
    for (auto &x : msg)
        x = (int8_t)((int)(rng() % 21) - 10);
    std::vector<uint8_t> cols(d);
    std::vector<uint16_t> sh(d);
    for (int q = 0; q < d; q++) {
        cols[q] = (uint8_t)(3 * q);
        sh[q] = (uint16_t)(rng() % z);
    }
    for (auto _ : state) {
        ldpc_row_update[var * LDPC_ROW_DEGREES + d - 2](post.data(), msg.data(), cols.data(),
                                                        sh.data(), z);
        benchmark::DoNotOptimize(post.data());
    }
    state.counters["edges/s"] = benchmark::Counter((double)d * z * (double)state.iterations(),
                                                   benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(bm_ldpc_dec)
        ->Name("coding/ldpc_dec")
        ->Apply(ldpc_args)
        ->ArgNames({"bg", "rate_pct", "its"})
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_ldpc_row)
        ->Name("coding/ldpc_row")
        ->ArgsProduct({{3, 4, 5, 6, 7, 8, 9, 10, 19}, {0, 1}})
        ->ArgNames({"d", "variant"})
        ->Unit(benchmark::kNanosecond);
