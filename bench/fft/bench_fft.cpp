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
//  - "ratio/<n>": the four transforms of one size interleaved in short
//    batches, round after round, on a shared (loaded) machine: counters
//    fwd and inv are the medians over the rounds of the time ratio ours/FFTW
//    of neighbouring batches, fft_ns, fftw_ns, fft_inv_ns and fftw_inv_ns
//    the medians of the batch times per transform, fwd_min and inv_min the
//    ratios of the fastest batches. Run alone with
//    --benchmark_filter=ratio, pinned to one core (taskset).
//  - "fwd_sse2", "inv_sse2" in ratio/<n>: the same ratios against FFTW
//    restricted to its SSE2 codelets, the peer of the SSE4.1 build: on a
//    processor with AVX, FFTW's measured plans run its AVX codelets (four
//    complex samples per vector, where the SSE4.1 build carries two). The
//    restricted plan is FFTW's measured plan with each AVX codelet replaced
//    by its SSE2 twin: the wisdom of the measured plan, exported as text,
//    with the codelet names changed, is imported and planned from with
//    FFTW_WISDOM_ONLY (the counters are absent when FFTW plans nothing from
//    it); fftw_sse2_ns and fftw_sse2_inv_ns are its batch times.
// Every buffer, ours and FFTW's, starts on a 64-byte boundary: a buffer that
// happened to start 16 bytes off a 32-byte boundary splits every other wide
// access across two cache lines and moved a ratio by several per cent from
// run to run.
// FFTW's measured plans differ from run to run on a loaded machine, and so
// do the ratios: with NORVEX_FFTW_WISDOM=<file> the plans of the first run
// are saved to the file and every later run imports them, so that runs
// (and builds) compare against the same FFTW plans.
#include "razovi/fft2.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fftw3.h>
#include <new>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Allocator of 64-byte aligned blocks for the transform buffers.
template <typename T>
struct Aligned64 {
    using value_type = T;
    Aligned64() = default;
    template <typename U>
    Aligned64(const Aligned64<U> &)
    {
    }
    T *allocate(size_t n)
    {
        void *p = aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t)
    {
        free(p);
    }
    template <typename U>
    bool operator==(const Aligned64<U> &) const
    {
        return true;
    }
};

using Buf = std::vector<CFloat, Aligned64<CFloat>>;

const int SIZES[] = {128, 256, 512, 1024, 1536, 2048, 3072, 4096, 6144, 12288, 24576};

Buf
random_vec(int n)
{
    std::mt19937 g(n);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Buf v(n);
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
    Buf in = random_vec(n), out(n), tmp(n);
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
    Buf x = random_vec(n);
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

double
median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// One transform of either library, run in batches.
struct Side {
    Fft2Plan *ours = nullptr;
    fftwf_plan theirs = nullptr;
    Buf in, out, tmp;

    void run() const
    {
        if (ours)
            fft2_exec(ours, const_cast<CFloat *>(out.data()), const_cast<CFloat *>(in.data()),
                      const_cast<CFloat *>(tmp.data()), 0);
        else
            fftwf_execute(theirs);
    }
    // Nanoseconds per transform over a batch of reps.
    double batch(int reps) const
    {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; r++) {
            run();
            benchmark::ClobberMemory();
        }
        auto t1 = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
    }
};

// FFTW's plan of n points in direction sign with its SSE2 codelets in place
// of its AVX ones (see above), or null. The wisdom FFTW held is restored.
fftwf_plan
plan_sse2(int n, fftwf_complex *in, fftwf_complex *out, int sign)
{
    fftwf_plan measured = fftwf_plan_dft_1d(n, in, out, sign, FFTW_MEASURE);
    if (!measured)
        return nullptr;
    fftwf_destroy_plan(measured);
    char *text = fftwf_export_wisdom_to_string();
    if (!text)
        return nullptr;
    std::string orig(text), sse2;
    free(text);
    const std::string from = "_avx ", to = "_sse2 ";
    size_t changed = 0;
    for (size_t i = 0; i < orig.size();) {
        if (orig.compare(i, from.size(), from) == 0) {
            sse2 += to;
            i += from.size();
            changed++;
        } else {
            sse2 += orig[i++];
        }
    }
    fftwf_plan p = nullptr;
    if (changed > 0) {
        fftwf_forget_wisdom();
        if (fftwf_import_wisdom_from_string(sse2.c_str()))
            p = fftwf_plan_dft_1d(n, in, out, sign, FFTW_MEASURE | FFTW_WISDOM_ONLY);
        fftwf_forget_wisdom();
        fftwf_import_wisdom_from_string(orig.c_str());
    }
    // A plan that still names an AVX codelet is not the SSE2 peer.
    if (p) {
        char *desc = fftwf_sprint_plan(p);
        bool avx = desc && strstr(desc, "_avx") != nullptr;
        free(desc);
        if (avx) {
            fftwf_destroy_plan(p);
            p = nullptr;
        }
    }
    return p;
}

void
bm_ratio(benchmark::State &st, int n)
{
    Side s[6]; // fft, fftw, fft_inv, fftw_inv, fftw_sse2, fftw_sse2_inv
    for (int k = 0; k < 6; k++) {
        if (k >= 4) {
            s[k].in = random_vec(n);
            s[k].out.resize(n);
            auto *in = reinterpret_cast<fftwf_complex *>(s[k].in.data());
            auto *out = reinterpret_cast<fftwf_complex *>(s[k].out.data());
            Buf keep = s[k].in;
            s[k].theirs = plan_sse2(n, in, out, k == 5 ? FFTW_BACKWARD : FFTW_FORWARD);
            s[k].in = keep;
            continue;
        }
        bool inverse = k >= 2;
        s[k].in = random_vec(n);
        s[k].out.resize(n);
        s[k].tmp.resize(n);
        if (k % 2 == 0) {
            s[k].ours = fft2_init(n, FFT2_SELF_SORTING | FFT2_HALF_BW_FS |
                                             (inverse ? FFT2_INVERSE : 0));
        } else {
            auto *in = reinterpret_cast<fftwf_complex *>(s[k].in.data());
            auto *out = reinterpret_cast<fftwf_complex *>(s[k].out.data());
            Buf keep = s[k].in;
            s[k].theirs = fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD,
                                            FFTW_MEASURE);
            s[k].in = keep;
        }
    }
    if (!s[0].ours || !s[2].ours) {
        st.SkipWithError("no plan");
        return;
    }
    // About 30 us per batch: short enough that most batches see no other
    // process, long enough for the clock.
    int reps = std::max(1, 30000 / n);
    bool sse2 = s[4].theirs && s[5].theirs;
    int sides = sse2 ? 6 : 4;
    for (int k = 0; k < sides; k++)
        s[k].batch(reps);
    std::vector<double> t[6], rf, ri, rf2, ri2;
    for (auto _ : st) {
        double b[6];
        for (int k = 0; k < sides; k++) {
            b[k] = s[k].batch(reps);
            t[k].push_back(b[k]);
        }
        rf.push_back(b[0] / b[1]);
        ri.push_back(b[2] / b[3]);
        if (sse2) {
            rf2.push_back(b[0] / b[4]);
            ri2.push_back(b[2] / b[5]);
        }
    }
    st.counters["fwd"] = median(rf);
    st.counters["inv"] = median(ri);
    if (sse2) {
        st.counters["fwd_sse2"] = median(rf2);
        st.counters["inv_sse2"] = median(ri2);
        st.counters["fftw_sse2_ns"] = median(t[4]);
        st.counters["fftw_sse2_inv_ns"] = median(t[5]);
    }
    // Ratios of the fastest batches: the least disturbed ones.
    st.counters["fwd_min"] = *std::min_element(t[0].begin(), t[0].end()) /
                             *std::min_element(t[1].begin(), t[1].end());
    st.counters["inv_min"] = *std::min_element(t[2].begin(), t[2].end()) /
                             *std::min_element(t[3].begin(), t[3].end());
    st.counters["fft_ns"] = median(t[0]);
    st.counters["fftw_ns"] = median(t[1]);
    st.counters["fft_inv_ns"] = median(t[2]);
    st.counters["fftw_inv_ns"] = median(t[3]);
    for (int k = 0; k < 4; k += 2)
        fft2_end(s[k].ours);
    for (int k = 1; k < 6; k++)
        if (k != 2 && s[k].theirs)
            fftwf_destroy_plan(s[k].theirs);
}

// Imports the wisdom file named by NORVEX_FFTW_WISDOM, if any; at exit,
// writes it when it did not exist.
void
load_wisdom()
{
    static const char *path = getenv("NORVEX_FFTW_WISDOM");
    if (!path || !*path)
        return;
    if (fftwf_import_wisdom_from_filename(path))
        return;
    atexit([] {
        if (!fftwf_export_wisdom_to_filename(path))
            fprintf(stderr, "cannot write FFTW wisdom to %s\n", path);
    });
}

int
register_cases()
{
    load_wisdom();
    for (int n : SIZES)
        benchmark::RegisterBenchmark(("ratio/" + std::to_string(n)).c_str(), bm_ratio, n)
                ->Iterations(1000)
                ->Unit(benchmark::kMicrosecond);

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
