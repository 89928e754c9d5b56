// Polar decoding: SC per code word for PBCH, DCI and UCI sizes, the batched
// PDCCH decoder per candidate, list decoding with L = 8, and the encoder.
#include "coding_bench_init.h"

#include "libcutils/stack.h"
#include "libltephy/bits.h"
#include "libltephy/crc.h"
#include "libltephy/phy_lib.h"
#include "libltephy/polar.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <random>
#include <vector>

namespace
{

struct Shape {
    int k, e, n_max, i_il, n_pc, n_pc_wm, i_bil, crc_type;
};

// Shapes by mother-code length: DCI at N = 128 and 256, PBCH at 512, UCI at
// 1024.
Shape
shape_for(int n_len)
{
    switch (n_len) {
    case 128:
        return {40, 108, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
    case 256:
        return {64, 216, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
    case 1024:
        return {500, 1024, 10, 0, 0, 0, 1, POLAR_CRC_UCI11};
    default:
        return {56, 864, 9, 1, 0, 0, 0, POLAR_CRC_PBCH};
    }
}

// Noisy soft bits of a random code word of shape s (Es/N0 2 dB).
std::vector<int8_t>
noisy_word(const Shape &s, std::mt19937 &rng)
{
    std::vector<uint8_t> blk((s.k + 7) / 8), cw(s.e);
    for (auto &b : blk)
        b = (uint8_t)rng();
    polar_rate_matching_enc(cw.data(), s.e, blk.data(), s.k, s.n_max, s.i_il, s.n_pc, s.n_pc_wm,
                            s.i_bil);
    const double sigma = std::sqrt(0.5 * std::pow(10.0, -0.2));
    std::normal_distribution<double> nd(0.0, sigma);
    std::vector<int8_t> soft(s.e);
    for (int i = 0; i < s.e; i++) {
        const double l = std::round(8.0 * ((cw[i] ? 1.0 : -1.0) + nd(rng)));
        soft[i] = (int8_t)(l > 127 ? 127 : l < -128 ? -128 : l);
    }
    return soft;
}

void
bm_polar_decode(benchmark::State &state, int mode)
{
    coding_bench_init();
    const Shape s = shape_for((int)state.range(0));
    std::mt19937 rng(1);
    const std::vector<int8_t> soft = noisy_word(s, rng);
    std::vector<uint8_t> out((s.k + 7) / 8);
    for (auto _ : state)
        benchmark::DoNotOptimize(polar_decode(out.data(), s.k, soft.data(), s.e, s.n_max, s.i_il,
                                              s.n_pc, s.n_pc_wm, s.i_bil, s.crc_type, mode));
    state.SetItemsProcessed(state.iterations());
}

void
bm_polar_sc(benchmark::State &state)
{
    bm_polar_decode(state, POLAR_DECODE_SC);
}
BENCHMARK(bm_polar_sc)
        ->Name("coding/polar_sc")
        ->Arg(128)
        ->Arg(256)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMicrosecond);

void
bm_polar_scl8(benchmark::State &state)
{
    bm_polar_decode(state, POLAR_DECODE_CA_SCL);
}
BENCHMARK(bm_polar_scl8)
        ->Name("coding/polar_scl8")
        ->Arg(128)
        ->Arg(256)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMicrosecond);

// Sixteen DCI candidates of one aggregation level (E = 108 x AL); the
// counter per_candidate is the time of one candidate.
void
bm_polar_multi16(benchmark::State &state)
{
    coding_bench_init();
    const int e = (int)state.range(0), count = POLAR_MULTI_LANES;
    const Shape s = {64, e, 9, 1, 0, 0, 0, POLAR_CRC_DCI};
    std::mt19937 rng(2);
    std::vector<int8_t> soft((size_t)1728 * count);
    for (int i = 0; i < count; i++) {
        const auto w = noisy_word(s, rng);
        std::copy(w.begin(), w.end(), soft.begin() + (size_t)1728 * i);
    }
    std::vector<int32_t> res(count);
    std::vector<uint8_t> out((size_t)32 * count);
    for (auto _ : state) {
        polar_decode_multi(res.data(), out.data(), 32, s.k, soft.data(), 1728, e, 9, 1, 0, 0, 0,
                           POLAR_CRC_DCI, POLAR_DECODE_SC, count);
        benchmark::DoNotOptimize(res.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["per_candidate"] =
            benchmark::Counter((double)state.iterations() * count,
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(bm_polar_multi16)
        ->Name("coding/polar_multi16")
        ->Arg(108)
        ->Arg(216)
        ->Arg(432)
        ->Arg(864)
        ->Arg(1728)
        ->Unit(benchmark::kMicrosecond);

// The CRC verdict on the decoded bits of each shape (CRC-24C with the RNTI
// for DCI, CRC-24C for PBCH, CRC-11 for UCI at N = 1024).
void
bm_polar_check_crc(benchmark::State &state)
{
    coding_bench_init();
    const Shape s = shape_for((int)state.range(0));
    std::mt19937 rng(3);
    std::vector<uint8_t> blk((s.k + 7) / 8);
    for (auto &b : blk)
        b = (uint8_t)rng();
    for (auto _ : state) {
        benchmark::DoNotOptimize(blk.data());
        benchmark::DoNotOptimize(polar_check_crc(blk.data(), s.k, s.crc_type));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_polar_check_crc)
        ->Name("coding/polar_check_crc")
        ->Arg(128)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kNanosecond);

void
bm_polar_enc(benchmark::State &state)
{
    coding_bench_init();
    const Shape s = shape_for((int)state.range(0));
    std::vector<uint8_t> blk((s.k + 7) / 8, 0x5A), cw(s.e);
    for (auto _ : state) {
        polar_rate_matching_enc(cw.data(), s.e, blk.data(), s.k, s.n_max, s.i_il, s.n_pc, s.n_pc_wm,
                                s.i_bil);
        benchmark::DoNotOptimize(cw.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bm_polar_enc)
        ->Name("coding/polar_enc")
        ->Arg(128)
        ->Arg(512)
        ->Arg(1024)
        ->Unit(benchmark::kMicrosecond);

} // namespace
