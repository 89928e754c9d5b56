// Forward FFT of one OFDM symbol (self-sorting plan, centred frequency order,
// complex float), ours as "fft/<n>" and FFTW's measured plan as "fftw/<n>".
// Single-threaded.
#include "razovi/fft2.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <random>
#include <vector>

namespace
{

const int SIZES[] = {128, 256, 512, 1024, 1536, 2048, 3072, 4096, 6144, 12288, 24576};

std::vector<CFloat>
random_vec(int n)
{
    std::mt19937 g(n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<CFloat> v(n);
    for (auto &x : v)
        x = CFloat{u(g), u(g)};
    return v;
}

void
bm_fft(benchmark::State &st)
{
    int n = (int)st.range(0);
    Fft2Plan *p = fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS);
    if (!p) {
        st.SkipWithError("no plan");
        return;
    }
    std::vector<CFloat> in = random_vec(n), out(n), tmp(n);
    for (auto _ : st) {
        fft2_exec(p, out.data(), in.data(), tmp.data(), 0);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
    fft2_end(p);
}

void
bm_fftw(benchmark::State &st)
{
    int n = (int)st.range(0);
    fftwf_complex *in = fftwf_alloc_complex(n), *out = fftwf_alloc_complex(n);
    fftwf_plan pl = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    std::vector<CFloat> x = random_vec(n);
    for (int i = 0; i < n; i++) {
        in[i][0] = x[i].re;
        in[i][1] = x[i].im;
    }
    for (auto _ : st) {
        fftwf_execute(pl);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations() * n);
    fftwf_destroy_plan(pl);
    fftwf_free(in);
    fftwf_free(out);
}

void
sizes(benchmark::internal::Benchmark *b)
{
    for (int n : SIZES)
        b->Arg(n);
}

} // namespace

BENCHMARK(bm_fft)->Name("fft")->Apply(sizes);
BENCHMARK(bm_fftw)->Name("fftw")->Apply(sizes);
