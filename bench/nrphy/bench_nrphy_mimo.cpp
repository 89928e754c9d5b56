// Batched MIMO detection: Hermitian inversion per matrix, MMSE equalisation
// per resource element (RE) for 3 to 8 layers on 4 and 8 receive antennas,
// post-MMSE SINR per RE, EESM per call, and a whole 4-layer slot on a pool.
//
// The slot figures assume 100 MHz at 30 kHz: 273 PRBs = 3276 subcarriers, 12
// PUSCH data symbols, 500 us per slot.
#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libltephy/mimo_dec.h"
#include "libltephy/phy_lib.h"

#include <benchmark/benchmark.h>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

namespace
{

const int runtime_ready = [] {
    char prog[] = "bench_nrphy", opt[] = "-m", val[] = "libc";
    char *argv[] = {prog, opt, val, nullptr};
    int r = tvk_alloc_option_parse(prog, 3, argv, "m:", 'm');
    phy_lib_init();
    return r;
}();

constexpr int SLOT_SC = 273 * 12; // subcarriers of 273 PRBs
constexpr int SLOT_SYMB = 12;     // data symbols of a slot

std::vector<CFloat>
rnd(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.7071f);
    std::vector<CFloat> v(n);
    for (auto &x : v)
        x = {g(rng), g(rng)};
    return v;
}

/// ns per item and the derived us per slot of SLOT_SC x SLOT_SYMB REs.
void
per_re_counters(benchmark::State &st, double items)
{
    st.SetItemsProcessed((int64_t)items);
    st.counters["ns_per_re"] =
            benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.counters["us_per_slot"] =
            benchmark::Counter(items / ((double)SLOT_SC * SLOT_SYMB * 1e6),
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void
inverse(benchmark::State &st)
{
    const int n = (int)st.range(0), v = mimo_cvec_lanes();
    const int batches = 64;
    const size_t bytes = mimo_cvec_bytes() * n * n * batches;
    float *in = static_cast<float *>(aligned_alloc(64, bytes));
    float *out = static_cast<float *>(aligned_alloc(64, bytes));
    // M M^H + n I in every lane: well conditioned.
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 0.7071f);
    for (int b = 0; b < batches; b++)
        for (int lane = 0; lane < v; lane++) {
            std::vector<float> mre(n * n), mim(n * n);
            for (int k = 0; k < n * n; k++) {
                mre[k] = g(rng);
                mim[k] = g(rng);
            }
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    float re = i == j ? (float)n : 0.0f, im = 0.0f;
                    for (int k = 0; k < n; k++) {
                        re += mre[i * n + k] * mre[j * n + k] + mim[i * n + k] * mim[j * n + k];
                        im += mim[i * n + k] * mre[j * n + k] - mre[i * n + k] * mim[j * n + k];
                    }
                    float *e = in + ((size_t)b * n * n + i * n + j) * 2 * v;
                    e[lane] = re;
                    e[v + lane] = i == j ? 0.0f : im;
                }
        }
    for (auto _ : st) {
        for (int b = 0; b < batches; b++)
            mimo_hermitian_inverse(reinterpret_cast<CVec *>(out + (size_t)b * n * n * 2 * v),
                                   reinterpret_cast<const CVec *>(in + (size_t)b * n * n * 2 * v),
                                   n);
        benchmark::DoNotOptimize(out[0]);
    }
    const double items = (double)st.iterations() * batches * v;
    st.SetItemsProcessed((int64_t)items);
    st.counters["ns_per_matrix"] =
            benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    free(in);
    free(out);
}

/// Inputs and outputs of one symbol of the slot.
struct MmseSymbol {
    int L, n_rx, pair, count; // count: channel values (REs, or pairs)
    std::vector<CFloat> h, y, x;
    std::vector<float> w;
    MmseSymbol(int l, int nrx, int pr)
        : L(l), n_rx(nrx), pair(pr), count(pr ? SLOT_SC / 2 : SLOT_SC),
          h(rnd((size_t)nrx * l * count, 2)), y(rnd((size_t)nrx * SLOT_SC, 3)),
          x((size_t)l * SLOT_SC), w((size_t)l * SLOT_SC)
    {
    }
    void run()
    {
        if (pair)
            mimo_mmse_equalize_pair(x.data(), w.data(), SLOT_SC, L, n_rx, h.data(), count, 2.8f,
                                    0.05f, 1.0f, y.data(), SLOT_SC, count);
        else
            mimo_mmse_equalize(x.data(), w.data(), SLOT_SC, L, n_rx, h.data(), count, 2.8f, 0.05f,
                               1.0f, y.data(), SLOT_SC, count);
    }
};

void
mmse(benchmark::State &st, int L, int n_rx, int pair)
{
    MmseSymbol s(L, n_rx, pair);
    for (auto _ : st) {
        s.run();
        benchmark::DoNotOptimize(s.x.data());
    }
    per_re_counters(st, (double)st.iterations() * SLOT_SC);
}

/// mimo/mmse/<L>x<n_rx> and mimo/mmse_pair/<L>x<n_rx>.
const int mmse_registered = [] {
    for (int pair = 0; pair <= 1; pair++)
        for (int L = 3; L <= 8; L++)
            for (int n_rx : {4, 8}) {
                char name[64];
                snprintf(name, sizeof(name), "mimo/%s/%dx%d", pair ? "mmse_pair" : "mmse", L, n_rx);
                benchmark::RegisterBenchmark(
                        name, [=](benchmark::State &st) { mmse(st, L, n_rx, pair); });
            }
    return 0;
}();

void
symbol_job(DsuJob *, void *opaque, int index)
{
    static_cast<MmseSymbol *>(opaque)[index].run();
}

/// A whole slot of 4 layers on 4 antennas: its 12 symbols spread over a pool
/// of range(0) workers, the per-RE form.
void
mmse_slot_pool(benchmark::State &st)
{
    DsuThreadPoolParams pp = {};
    pp.nb_threads = (int)st.range(0);
    snprintf(pp.name, sizeof(pp.name), "mimo");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    std::vector<MmseSymbol> symb;
    symb.reserve(SLOT_SYMB);
    for (int k = 0; k < SLOT_SYMB; k++)
        symb.emplace_back(4, 4, 0);
    for (auto _ : st)
        dsu_parallel_for(pool, SLOT_SYMB, symbol_job, symb.data());
    per_re_counters(st, (double)st.iterations() * SLOT_SC * SLOT_SYMB);
    dsu_thread_pool_free(pool);
}

/// Post-MMSE SINR of L layers on 8 receive antennas, one symbol.
void
sinr(benchmark::State &st)
{
    const int L = (int)st.range(0), n_rx = 8;
    auto h = rnd((size_t)n_rx * L * SLOT_SC, 4);
    std::vector<float> s((size_t)L * SLOT_SC);
    for (auto _ : st) {
        mimo_compute_sinr(s.data(), h.data(), SLOT_SC, n_rx, L, SLOT_SC, 0.05f);
        benchmark::DoNotOptimize(s.data());
    }
    per_re_counters(st, (double)st.iterations() * SLOT_SC);
}

/// One EESM call over 2 layers of one 273-PRB symbol.
void
eesm(benchmark::State &st)
{
    std::mt19937 rng(5);
    std::exponential_distribution<float> ex(0.1f);
    std::vector<float> s(2 * SLOT_SC);
    for (float &v : s)
        v = ex(rng);
    for (auto _ : st)
        benchmark::DoNotOptimize(mimo_compute_eesm(s.data(), SLOT_SC, 2, SLOT_SC, 4.0f));
    st.SetItemsProcessed(st.iterations());
}

} // namespace

BENCHMARK(inverse)->Name("mimo/inverse")->DenseRange(1, 8);
BENCHMARK(mmse_slot_pool)->Name("mimo/mmse_slot_pool/4x4")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(sinr)->Name("mimo/sinr")->DenseRange(2, 8);
BENCHMARK(eesm)->Name("mimo/eesm");
