// Throughput of the channel-coding kernels.
//
// The peers these kernels are compared with cannot run here, so their times
// on this machine are derived: our time at the commit the comparison was
// made against (13dee3b3, built aside and run in turn with the current
// build, AVX2, one core, the least CPU time of six runs under the same load)
// divided by the ratio ours/peer measured then. December 2026, AVX2:
//
//   case                       then      ratio      peer          now
//   crc24a/1056 (8448 bits)    980 ns    0.89/0.21  210 ns        98 ns
//   ldpc_dec bg:0 r90 its:5    74.9 us   1.06-1.09  68.7-70.7 us  50.8 us
//   nr_tb_enc_1cb (1 block)    29.2 us   3.8-7.7    3.8-7.7 us    2.2-2.5 us
//   nr_tb_enc/8 (256QAM)       56.0 us   1.11       50.4 us       7.0 us
//   polar_sc/1024 (K 500)      11.1 us   2.1 (a)    5.3 us        2.7 us (h)
//   polar_sc/512 (K 56)        5.16 us   4.7 (a)    1.10 us       0.88 us (h)
//   polar_sc/256 (K 64)        2.70 us   2.1-4.7 (b) 0.57-1.29 us  0.67 us (h)
//   polar_sc/128 (K 40)        1.45 us   2.1-4.7 (b) 0.31-0.69 us  0.39 us (h)
//   polar_scl8/1024            120 us    2.26       53.2 us       31.8 us (h)
//   polar_scl8/512             15.3 us   2.26 (i)   6.77 us       4.5 us (h)
//   polar_scl8/256             14.9 us   2.26 (i)   6.59 us       4.3 us (h)
//   polar_scl8/128             8.8 us    2.26 (i)   3.89 us       2.6 us (h)
//   turbo_dec K 6144, 8 its    35.2 us   0.91-1.05  33.5-38.7 us  29.5 us (c)
//     per half-iteration       4.43 us   1.11       3.99 us       3.49 us (c)
//   turbo_dec K 3136, per h-i  2.68 us   1.11 (d)   2.41 us       2.02 us (c)
//   turbo_dec K 1024, 8 its    8.89 us   1.29       6.89 us       7.76 us (c)
//   turbo_dec K 512, 8 its     20.8 us   3.66       5.68 us       19.5 us (c)
//   zuc_eea3/1500              6.19 us   1.10       5.63 us       5.07 us
//
// (a) the comparison gave 2.1-4.7 over the SC shapes without naming them;
// the low end is taken for the densest code (N 1024, K 500) and the high
// end for the sparsest (N 512, K 56). (b) not attributed: both ends shown.
// (c) turbo rows timed again in one later run (least CPU time of five
// interleaved runs, load about 30 on 8 CPUs, all times higher than above). (d) the comparison gave no
// ratio for K 3136; the K 6144 one is assumed.
// (e) polar rows of December 16: then x (now / then of one run of both
// builds, least CPU time of five interleaved runs, load about 14); no ratio
// was given for list decoding at N below 1024.
// (f) turbo rows of December 16, later: 13dee3b3 -> now, two runs (least
// CPU time of five interleaved runs on one core, loads about 20 and 28),
// ratio to the peer: K 512 19.5 -> 4.5 / 19.5 -> 3.9 us (0.85 / 0.74;
// blocks of 256 bits and more are decoded whole in the 16 lanes, exactly),
// K 1024 8.64 -> 7.49 / 7.83 -> 7.01 us (1.12 / 1.15), K 3136 per
// half-iteration 2.35 -> 1.70 / 2.14 -> 1.86 us (0.80 / 0.96), K 6144 per
// half-iteration 4.13 -> 3.55 / 3.90 -> 3.14 us (0.95 / 0.89).
// (g) polar rows of December 16, last: the CRC-11 verdict by the 24-bit
// machinery and one constant input-interleaver table; against the (e)
// build, least CPU time of three interleaved rounds of five on one core,
// two runs: SC 1024 2.77 -> 2.64 / 2.73 -> 2.51 us, 512 0.89 -> 0.84 /
// 0.86 -> 0.86 us, 256 0.68 -> 0.65 / 0.68 -> 0.68 us, 128 0.395 -> 0.375 /
// 0.392 -> 0.375 us; list decoding unchanged within noise (1024 45.6 ->
// 45.7 / 45.6 -> 46.6 us).
// (h) polar rows of December 16, list decoding: the paths' candidates
// ranked at once, one path's frozen nodes and the levels above the first
// split computed once for all lanes, bits packed for all paths at once;
// results bit-identical. d437969a (built aside) -> now, least CPU time of
// five interleaved runs on one core, two runs (load about 20; the second
// slower on unchanged SC code too): AVX2 list decoding 1024 46.7 -> 31.8 /
// 59.2 -> 36.5 us, 512 7.60 -> 4.49 / 11.0 -> 5.42 us, 256 6.45 -> 4.35 /
// 9.43 -> 4.91 us, 128 3.91 -> 2.58 / 5.45 -> 2.98 us; SSE4.1 build 1024
// 66.8 -> 48.4 / 67.5 -> 47.8 us, 512 11.5 -> 7.27 / 11.3 -> 7.09 us, 256
// 9.77 -> 6.86 / 8.54 -> 6.61 us, 128 5.56 -> 4.10 / 5.57 -> 3.94 us. SC
// rows: the unchanged decoder in the first run.
// (i) the comparison gave no ratio for list decoding below N 1024: the one
// at 1024 is assumed.
// The per-half-iteration turbo time is (8 its - 4 its) / 4. ZUC was timed
// through security/eea3/1500 of bench_l2, the same call as zuc_eea3 here.
#include "libltephy/bits.h"
#include "libltephy/conv.h"
#include "libltephy/crc.h"
#include "libltephy/demap.h"
#include "libltephy/lte_tb.h"
#include "libcutils/job.h"
#include "libltephy/nr_tb.h"
#include "libltephy/phy_lib.h"
#include "libltephy/pn.h"
#include "libltephy/rm.h"
#include "libltephy/turbo.h"
#include "kernels_ref.h"
#include "l2/zuc.h"

#include <benchmark/benchmark.h>
#include <vector>

namespace
{

struct PhyLibOnce {
    PhyLibOnce()
    {
        phy_lib_init();
    }
};

void
ensure_init()
{
    static PhyLibOnce once;
}

// The byte CRCs over a fixed pattern; argument: length in bytes.
template <uint32_t (*Crc)(const uint8_t *, int)>
void
bm_crc_bytes(benchmark::State &state)
{
    ensure_init();
    const int n = (int)state.range(0);
    std::vector<uint8_t> buf(n);
    for (int i = 0; i < n; i++)
        buf[i] = (uint8_t)(i * 37 + 11);
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc(buf.data(), n));
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(bm_crc_bytes<lte_crc24a>)->Name("coding/crc24a")->Arg(1024)->Arg(1056)->Arg(8192);
BENCHMARK(bm_crc_bytes<lte_crc24b>)->Name("coding/crc24b")->Arg(1056);

// The bit-string CRCs; argument: length in bits.
void
bm_crc_bits(benchmark::State &state, uint32_t (*fn)(const uint8_t *, int))
{
    ensure_init();
    const int n = (int)state.range(0);
    std::vector<uint8_t> buf((n + 7) / 8);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (uint8_t)(i * 37 + 11);
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(buf.data(), n));
    state.SetBytesProcessed(state.iterations() * (int64_t)buf.size());
}
BENCHMARK_CAPTURE(bm_crc_bits, crc16, lte_crc16)->Name("coding/crc16")->Arg(8448)->Arg(8451);

uint32_t
crc24c_zero(const uint8_t *p, int n)
{
    return lte_crc24c(p, n, 0);
}
BENCHMARK_CAPTURE(bm_crc_bits, crc24c, crc24c_zero)->Name("coding/crc24c")->Arg(164)->Arg(8448);

// 128-EEA3 over one packet of the given bytes (key set-up and keystream),
// in place.
void
bm_zuc_eea3(benchmark::State &state)
{
    static const uint8_t key[16] = {0x17, 0x3d, 0x14, 0xba, 0x50, 0x03, 0x73, 0x1d,
                                    0x7a, 0x60, 0x04, 0x94, 0x70, 0xf0, 0x0a, 0x29};
    const int n = (int)state.range(0);
    std::vector<uint8_t> buf(n, 0x5a);
    uint32_t count = 0;
    for (auto _ : state) {
        zuc_eea3(key, count++, 3, 1, buf.data(), (uint32_t)n * 8, buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(bm_zuc_eea3)->Name("coding/zuc_eea3")->Arg(1500);

// Gold scrambling of one-bit-per-byte data; items are bits.
void
bm_scramble_bits(benchmark::State &state)
{
    ensure_init();
    const int n = (int)state.range(0);
    std::vector<uint8_t> src(n, 1), dst(n);
    for (auto _ : state) {
        lte_scramble_bits_at(dst.data(), src.data(), n, 0x1234567, 100);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(bm_scramble_bits)->Name("coding/scramble_bits")->Arg(1024)->Arg(75376);

// Gold scrambling of packed data; items are bits.
void
bm_scramble_bytes(benchmark::State &state)
{
    ensure_init();
    const int n = (int)state.range(0);
    std::vector<uint8_t> src(n / 8, 0x5A), dst(n / 8);
    for (auto _ : state) {
        lte_scramble_bytes_at(dst.data(), src.data(), n / 8, 0x1234567, 0);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(bm_scramble_bytes)->Name("coding/scramble_bytes")->Arg(75376);

// Soft-bit descrambling; items are soft bits.
void
bm_descramble_llr(benchmark::State &state)
{
    ensure_init();
    const int n = (int)state.range(0);
    std::vector<int8_t> src(n, 17), dst(n);
    for (auto _ : state) {
        lte_descramble_llr_at(dst.data(), src.data(), n, 0x1234567, 100);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(bm_descramble_llr)->Name("coding/descramble_llr")->Arg(1024)->Arg(75376);

void
bm_gen_pn_start(benchmark::State &state)
{
    ensure_init();
    uint32_t pos = 0;
    LtePnState st;
    for (auto _ : state) {
        lte_pn_state_at(&st, 0x1234567, pos += 7919);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(bm_gen_pn_start)->Name("coding/pn_state_at");

// Turbo encoding and rate matching of a whole transport block (13 code blocks
// of 5824 bits); items are transport-block bits.
void
bm_lte_tb_encode(benchmark::State &state)
{
    ensure_init();
    const int a = (int)state.range(0);
    std::vector<uint8_t> tb(a / 8 + 3), out;
    for (size_t i = 0; i < tb.size(); i++)
        tb[i] = (uint8_t)(i * 131 + 7);
    const LteTbEncodeParams p = {a, 86400, 12, 0, 0};
    out.resize(p.dst_bits);
    for (auto _ : state) {
        lte_transport_block_encode(out.data(), tb.data(), &p);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * a);
}
BENCHMARK(bm_lte_tb_encode)->Name("coding/lte_tb_encode")->Arg(75376);

// One turbo code block: the sixteen-window encoder against the byte-table
// one; items are input bits. Argument: K.
template <void (*Enc)(uint8_t *, uint8_t *, uint8_t *, const uint8_t *, int)>
void
bm_turbo_enc(benchmark::State &state)
{
    ensure_init();
    const int k = (int)state.range(0);
    const int k_idx = lte_turbo_get_k_idx(k);
    std::vector<uint8_t> src(k / 8), d0(k + 4), d1(k + 4), d2(k + 4);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)(i * 73 + 5);
    for (auto _ : state) {
        Enc(d0.data(), d1.data(), d2.data(), src.data(), k_idx);
        benchmark::DoNotOptimize(d2.data());
    }
    state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(bm_turbo_enc<lte_turbo_enc_par>)->Name("coding/turbo_enc")->Arg(1024)->Arg(6144);
BENCHMARK(bm_turbo_enc<lte_turbo_enc_par_ref>)->Name("coding/turbo_enc_bytes")->Arg(1024)->Arg(6144);

// Weighted demappers; items are symbols. Argument: modulation code 0..5.
void
bm_demap(benchmark::State &state)
{
    ensure_init();
    const int code = (int)state.range(0), n = 1200;
    std::vector<CFloat> sym(n);
    std::vector<float> w(n, 3.0f);
    for (int i = 0; i < n; i++)
        sym[i] = {(float)((i * 37) % 19) / 19.0f - 0.5f, (float)((i * 11) % 23) / 23.0f - 0.5f};
    std::vector<int8_t> out(10 * n);
    for (auto _ : state) {
        switch (code) {
        case 0:
            soft_demap_pi2bpsk(out.data(), sym.data(), w.data(), n, 0, -2.828427f);
            break;
        case 1:
            soft_demap_qpsk(out.data(), sym.data(), w.data(), n, -2.828427f);
            break;
        case 2:
            soft_demap_16qam(out.data(), sym.data(), w.data(), n);
            break;
        case 3:
            soft_demap_64qam(out.data(), sym.data(), w.data(), n);
            break;
        case 4:
            soft_demap_256qam(out.data(), sym.data(), w.data(), n);
            break;
        default:
            soft_demap_1024qam(out.data(), sym.data(), w.data(), n);
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(bm_demap)->Name("coding/demap")->DenseRange(0, 5);

// De-rate matching and Viterbi decoding of K bits from 3K soft bits.
void
bm_viterbi(benchmark::State &state)
{
    ensure_init();
    const int k = (int)state.range(0), e = 3 * k;
    std::vector<uint8_t> payload((k + 7) / 8, 0xA5), coded(e), out(payload.size());
    lte_conv_encode_rm(coded.data(), e, payload.data(), k);
    std::vector<int8_t> soft(e);
    for (int i = 0; i < e; i++)
        soft[i] = (int8_t)(coded[i] ? 5 : -5);
    for (auto _ : state) {
        lte_conv_decode_rm(out.data(), k, soft.data(), e);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(bm_viterbi)
        ->Name("coding/viterbi")
        ->Arg(40)
        ->Arg(57)
        ->Arg(70)
        ->Unit(benchmark::kMicrosecond);

// Reed-Muller maximum-likelihood decoding of O bits from 32 soft values.
void
bm_rm_decode(benchmark::State &state)
{
    const int o = (int)state.range(0);
    RmDecodeTable *t = rm_decode_init();
    std::vector<int8_t> soft(32);
    for (int i = 0; i < 32; i++)
        soft[i] = (int8_t)((i * 5) % 15 - 7);
    std::vector<uint8_t> out(13);
    for (auto _ : state) {
        rm_decode32(t, out.data(), o, soft.data(), o > 11 ? 20 : 32);
        benchmark::DoNotOptimize(out.data());
    }
    rm_decode_end(t);
}
BENCHMARK(bm_rm_decode)->Name("coding/rm_decode")->Arg(11)->Arg(13)->Unit(benchmark::kMicrosecond);

// NR LDPC encoding, rate matching and bit interleaving of a transport block
// of @p a bytes into @p g bits, packed symbols; items are transport-block
// bits. Argument: Qm.
void
nr_tb_enc_case(benchmark::State &state, int a, int g)
{
    ensure_init();
    std::vector<uint8_t> tb(a + 3), out(g);
    for (size_t i = 0; i < tb.size(); i++)
        tb[i] = (uint8_t)(i * 29 + 3);
    NrTbEncParams p = {};
    p.n_layers = 1;
    p.qm = (uint8_t)state.range(0);
    p.packed_symbols = 1;
    for (auto _ : state) {
        nr_tb_enc(out.data(), g, tb.data(), a, &p);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 8 * a);
}

// Eight BG1 code blocks (Zc = 384).
void
bm_nr_tb_enc(benchmark::State &state)
{
    nr_tb_enc_case(state, 8421, 96000);
}
BENCHMARK(bm_nr_tb_enc)->Name("coding/nr_tb_enc")->Arg(2)->Arg(6)->Arg(8);

// One BG1 code block (Zc = 384, no code-block CRC).
void
bm_nr_tb_enc_1cb(benchmark::State &state)
{
    nr_tb_enc_case(state, 1053, 12000);
}
BENCHMARK(bm_nr_tb_enc_1cb)->Name("coding/nr_tb_enc_1cb")->Arg(2)->Arg(6)->Arg(8);

// One 100 MHz slot at 30 kHz (273 RBs, 12 data symbols, 4 layers, 256QAM):
// a transport block of 100032 bytes in 95 code blocks, its jobs on the
// calling thread (argument 0) or on a pool of 1 or 4 workers; real time.
void
bm_nr_tb_enc_slot(benchmark::State &state)
{
    ensure_init();
    const int a = 100032, g = 273 * 12 * 12 * 4 * 8; // a + 3 a multiple of C = 95
    std::vector<uint8_t> tb(a + 3), out(g / 8);
    for (size_t i = 0; i < tb.size(); i++)
        tb[i] = (uint8_t)(i * 29 + 3);
    DsuThreadPool *pool = nullptr;
    if (state.range(0) > 0) {
        DsuThreadPoolParams pp = {};
        pp.nb_threads = (int)state.range(0);
        snprintf(pp.name, sizeof(pp.name), "nrtb");
        pool = dsu_thread_pool_new(&pp);
    }
    NrTbEncParams p = {};
    p.n_layers = 4;
    p.qm = 8;
    p.packed_symbols = 1;
    p.pool = pool;
    for (auto _ : state) {
        nr_tb_enc(out.data(), g, tb.data(), a, &p);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 8 * a);
    if (pool)
        dsu_thread_pool_free(pool);
}
BENCHMARK(bm_nr_tb_enc_slot)
        ->Name("coding/nr_tb_enc_slot")
        ->Arg(0)
        ->Arg(1)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace
