// One OFDM symbol through the FFT, single-threaded: ours against FFTW's
// measured plan, in one process.
//  - "fft/<n>": forward transform of a received symbol (self-sorting plan,
//    centred frequency order), the receive stream's transform;
//  - "fft_inv/<n>": inverse transform of a transmitted symbol (the same with
//    FFT2_INVERSE), the transmit stream's transform;
//  - "fftw/<n>", "fftw_inv/<n>": FFTW's forward and backward plans of n
//    points (FFTW_MEASURE), out of place.
// The cases of one size run next to each other (fft, fftw, fft_inv,
// fftw_inv), so that a change of machine load hits both sides alike; each
// case runs three repetitions and reports their median (with mean and
// spread). The time ratio ours/FFTW of one size is fft/<n>_median over
// fftw/<n>_median.
#include "razovi/fft2.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <random>
#include <stdio.h>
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
bm_fft(benchmark::State &st, int n, bool inverse)
{
    Fft2Plan *p =
            fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS | (inverse ? FFT2_INVERSE : 0));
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
bm_fftw(benchmark::State &st, int n, bool inverse)
{
    fftwf_complex *in = fftwf_alloc_complex(n), *out = fftwf_alloc_complex(n);
    fftwf_plan pl = fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD,
                                      FFTW_MEASURE);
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

int
register_cases()
{
    for (int n : SIZES) {
        for (bool inverse : {false, true}) {
            char ours[32], ref[32];
            snprintf(ours, sizeof ours, "fft%s/%d", inverse ? "_inv" : "", n);
            snprintf(ref, sizeof ref, "fftw%s/%d", inverse ? "_inv" : "", n);
            for (auto *b : {benchmark::RegisterBenchmark(ours, bm_fft, n, inverse),
                            benchmark::RegisterBenchmark(ref, bm_fftw, n, inverse)})
                b->Repetitions(3)->ReportAggregatesOnly(true);
        }
    }
    return 0;
}

const int registered = register_cases();

} // namespace
