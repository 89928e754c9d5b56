// PUSCH decoding: UCI decoding per payload size (uci/decode/<K>, clean soft
// bits of E = 4 K, at least 32) and, per slot, the decode stage (LDPC with
// the default 5 iterations on random soft bits: every block runs them all)
// and the whole chain from preparation to decoding (pusch/slot), for
// {273, 106} PRBs x {1, 2, 4} layers x {QPSK, 64QAM, 256QAM} x {2, 4}
// receive antennas on 1, 4 and 8 workers, and with one layer also with
// PT-RS (every symbol, every second RB: stage B) and with transform
// precoding (270 and 100 PRBs: the inverse DFT and stage D). The counter
// "its" is the mean LDPC iterations per code block; pusch/slot gives each
// stage's time per slot as counters (prep, A, B, C, idft, D, decode, µs).
// pusch/latency runs the receiver on its receive stream (a carrier of 273
// RBs, one PUSCH per slot) over the same matrix without the variants and
// reports the time from the hand-over of a slot's last symbol to its
// kind-7 event, p50/p99/max over 1000 slots, and the LDPC iterations.
#include "nr_bench_pusch.h"
#include "nr_bench_ul.h"

#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nr_dec.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_seq.h"
#include "libltephy/nr_uci_dec.h"
#include "libltephy/phy_lib.h"
#include "libltephy/rm.h"
#include "radio/lte_input.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <random>
#include <string.h>
#include <vector>

namespace
{

void
init_once()
{
    static bool done = [] {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        return true;
    }();
    (void)done;
}

// The largest size up to @p a bytes whose code blocks are whole bytes
// (B + 24 C a multiple of 8 C, TS 38.212 5.2.2), as the TBS tables give.
int
valid_tb_bytes(int a)
{
    for (;; a--) {
        const int b = 8 * a + (a > 478 ? 24 : 16), kcb = a <= 478 ? 3840 : 8448;
        if (b <= kcb)
            return a;
        const int c = (b + kcb - 25) / (kcb - 24);
        if ((b + 24 * c) % (8 * c) == 0)
            return a;
    }
}

void
uci_decode(benchmark::State &st)
{
    init_once();
    const int k = (int)st.range(0);
    const int e = k * 4 < 32 ? 32 : k * 4;
    static RmDecodeTable *rm = rm_decode_init();
    NrUciDec d;
    d.rm = rm;
    memcpy(d.dtx_thr, nr_uci_dtx_thr_default, sizeof(d.dtx_thr));
    d.polar_decoder = 0;
    std::mt19937 rng(1);
    std::vector<int8_t> soft((size_t)e);
    for (auto &v : soft)
        v = (int8_t)((int)(rng() % 41) - 20);
    std::vector<uint8_t> out((size_t)k);
    for (auto _ : st) {
        decode_uci_polar(&d, out.data(), k, soft.data(), e, 1, 1);
        benchmark::DoNotOptimize(out.data());
    }
}

// Variants of a case: plain, with PT-RS, with transform precoding.
enum { k_plain = 0, k_ptrs = 1, k_tp = 2 };

struct Setup {
    int n_prb, layers, mod, n_ant, workers, variant;
    std::vector<CFloat> grid;
    std::vector<uint8_t> data;
    NrRbRange range;
    NrPuschDesc d;
    NrPuschRxSlot slot;
    NrPuschRx *rx = nullptr;
    NrHarqBuf *harq = nullptr;

    explicit Setup(const benchmark::State &st)
        : n_prb((int)st.range(0)), layers((int)st.range(1)), mod((int)st.range(2)),
          n_ant((int)st.range(3)), workers((int)st.range(4)), variant((int)st.range(5))
    {
        init_once();
        const int n_rb = 273, stride = 12 * n_rb;
        nr_bench::pusch_noise_grid(grid, n_ant, stride);
        NrPuschRxConfig cfg;
        nr_pusch_rx_config_init(&cfg);
        cfg.n_ant = n_ant;
        cfg.n_rb = n_rb;
        cfg.pool = nr_bench::pusch_pool(workers);
        rx = nr_pusch_rx_new(&cfg);
        harq = nr_harq_buf_new(0, 0);
        // Transform precoding takes 2^a 3^b 5^c PRBs: the largest such count
        // not above the asked one.
        if (variant == k_tp)
            while (nr_get_dft_size_idx(n_prb) < 0)
                n_prb--;
        range = NrRbRange{0, (uint16_t)n_prb};
        nr_bench::pusch_desc_init(&d, &range, layers, mod);
        if (variant == k_tp)
            d.transform_precoding = 1;
        if (variant == k_ptrs) {
            d.ptrs_present = 1;
            d.ptrs_time_density = 1;
            d.ptrs_freq_density = 2;
        }
        // Rate 1/2 over 12 data symbols, a size with whole-byte code blocks.
        static const int QM[5] = {1, 2, 4, 6, 8};
        const int g_bits = 12 * 12 * n_prb * layers * QM[mod];
        const int a = valid_tb_bytes(g_bits / 16);
        data.resize((size_t)a + 3);
        d.cw[0].tb_len = a;
        d.cw[0].data = data.data();
        d.cw[0].ldpc_bg2 = a <= 478 ? 1 : 0;
        d.cw[0].harq_buf = harq;
        d.cw[0].harq_clear = 1;
        nr_bench::pusch_slot_init(&slot, grid.data(), stride);
    }
    ~Setup()
    {
        nr_pusch_rx_free(rx);
        nr_harq_buf_unref(harq);
    }
    void its_counter(benchmark::State &st)
    {
        LteHarqResult r[2];
        nr_pusch_rx_get_dec_stats(rx, 0, r);
        st.counters["its"] = r[0].count ? (double)r[0].total_its / r[0].count : 0.0;
    }
};

void
args(benchmark::internal::Benchmark *b)
{
    for (int workers : {1, 4, 8})
        for (int n_prb : {273, 106})
            for (int layers : {1, 2, 4})
                for (int mod : {1, 3, 4})
                    for (int n_ant : {2, 4})
                        for (int variant : {k_plain, k_ptrs, k_tp}) {
                            if (layers > n_ant || (variant != k_plain && layers > 1))
                                continue;
                            b->Args({n_prb, layers, mod, n_ant, workers, variant});
                        }
    b->ArgNames({"prb", "layers", "mod", "rx", "workers", "var"})
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
}

void
decode(benchmark::State &st)
{
    Setup s(st);
    if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
        st.SkipWithError("prepare failed");
        return;
    }
    nr_pusch_rx_run(s.rx);
    for (auto _ : st)
        nr_pusch_rx_decode(s.rx);
    s.its_counter(st);
}

void
slot(benchmark::State &st)
{
    Setup s(st);
    // Time of each stage, summed over the slots run.
    enum { PREP, A, B, C, IDFT, D, DEC, N_STAGE };
    static const char *const names[N_STAGE] = {"prep_us", "A_us", "B_us", "C_us",
                                               "idft_us", "D_us", "decode_us"};
    double sum[N_STAGE] = {};
    using clock = std::chrono::steady_clock;
    for (auto _ : st) {
        clock::time_point t[N_STAGE + 1];
        t[0] = clock::now();
        if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
            st.SkipWithError("prepare failed");
            break;
        }
        t[1] = clock::now();
        nr_pusch_rx_stage_a(s.rx);
        t[2] = clock::now();
        nr_pusch_rx_stage_b(s.rx);
        t[3] = clock::now();
        nr_pusch_rx_stage_c(s.rx);
        t[4] = clock::now();
        nr_pusch_rx_stage_idft(s.rx);
        t[5] = clock::now();
        nr_pusch_rx_stage_d(s.rx);
        t[6] = clock::now();
        nr_pusch_rx_decode(s.rx);
        t[7] = clock::now();
        st.PauseTiming();
        for (int i = 0; i < N_STAGE; i++)
            sum[i] += std::chrono::duration<double, std::micro>(t[i + 1] - t[i]).count();
        s.its_counter(st);
        nr_pusch_rx_release(s.rx);
        st.ResumeTiming();
    }
    for (int i = 0; i < N_STAGE; i++)
        st.counters[names[i]] = benchmark::Counter(sum[i], benchmark::Counter::kAvgIterations);
}

// The receiver on its stream: 122.88 MHz, 30 kHz, 273 RBs, 2 or 4 antennas.
constexpr int k_rate_mult = 64, k_mu = 1, k_max_ant = 4, k_n_rb = 273;
constexpr int k_slot = k_rate_mult * 1920 >> k_mu;
constexpr int k_last_symb = (4096 + 288); // the last symbol's samples
constexpr int k_ring = 16;                // slots remembered

struct StreamBench : nr_bench::UlReceiver {
    int n_ant;
    std::vector<std::vector<CFloat>> x;
    NrRbRange range{0, 273};
    NrPuschDesc desc[4];
    std::vector<uint8_t> data[4];
    NrHarqBuf *harq[4] = {};
    int n_desc = 0, next = 0;
    int64_t desc_slot[4] = {};  // slot each record was handed in for
    int64_t pushed = 0;         // slots pushed
    std::chrono::steady_clock::time_point t_last[k_ring]; // per slot: its last symbol pushed
    std::vector<double> lat;
    LteHarqResult its{};

    StreamBench(int workers, int n_prb, int layers, int mod, int ant) : n_ant(ant)
    {
        init_once();
        open(k_rate_mult, k_mu, n_ant, k_n_rb, [&](NrDemodConfig &cfg) {
            cfg.owner = this;
            cfg.event_cb = &StreamBench::cb;
            cfg.pool = nr_bench::pusch_pool(workers);
        });
        x.assign((size_t)n_ant, std::vector<CFloat>((size_t)k_slot));
        uint32_t seed = 1;
        for (auto &v : x)
            seed = nr_bench::ul_noise_fill(v.data(), v.size(), seed);
        // A ring of records: one is handed in per slot, returned two slots later.
        static const int QM[5] = {1, 2, 4, 6, 8};
        range = NrRbRange{0, (uint16_t)n_prb};
        const int a = valid_tb_bytes(12 * 12 * n_prb * layers * QM[mod] / 16);
        n_desc = 4;
        for (int i = 0; i < n_desc; i++) {
            NrPuschDesc &p = desc[i];
            nr_bench::pusch_desc_init(&p, &range, layers, mod);
            data[i].resize((size_t)a + 3);
            harq[i] = nr_harq_buf_new(0, 0);
            p.cw[0].tb_len = a;
            p.cw[0].ldpc_bg2 = a <= 478 ? 1 : 0;
            p.cw[0].data = data[i].data();
            p.cw[0].harq_buf = harq[i];
            p.cw[0].harq_clear = 1;
        }
    }
    static void cb(void *o, NrDemodEvent *e)
    {
        StreamBench *b = static_cast<StreamBench *>(o);
        if (e->kind == NR_DEMOD_EV_SLOT) {
            b->desc_slot[b->next] = e->slot.pos / k_slot;
            nr_demod_psch_start(b->d, &b->desc[b->next], 1);
            b->next = (b->next + 1) % b->n_desc;
        }
        if (e->kind == NR_DEMOD_EV_PUSCH && e->list.count > 0) {
            const NrPuschDesc *p = static_cast<const NrPuschDesc *>(e->list.list);
            const int64_t n = b->desc_slot[p - b->desc];
            // Only slots whose last symbol was timed (not the warm-up).
            if (n < b->pushed && n >= b->pushed - k_ring && n >= 4)
                b->lat.push_back(std::chrono::duration<double, std::micro>(
                                         std::chrono::steady_clock::now() - b->t_last[n % k_ring])
                                         .count());
            b->its.total_its += p->dec_result[0].total_its;
            b->its.count += p->dec_result[0].count;
        }
    }
    void push_slot()
    {
        const CFloat *p[k_max_ant];
        for (int a = 0; a < n_ant; a++)
            p[a] = x[(size_t)a].data();
        lte_input_push_samples(in, p, k_slot - k_last_symb);
        for (int a = 0; a < n_ant; a++)
            p[a] = x[(size_t)a].data() + k_slot - k_last_symb;
        t_last[pushed % k_ring] = std::chrono::steady_clock::now();
        pushed++;
        lte_input_push_samples(in, p, k_last_symb);
    }
    ~StreamBench()
    {
        // The stream stops before the records' buffers go.
        close();
        for (int i = 0; i < n_desc; i++)
            nr_harq_buf_unref(harq[i]);
    }
};

void
latency(benchmark::State &st)
{
    StreamBench b((int)st.range(4), (int)st.range(0), (int)st.range(1), (int)st.range(2),
                  (int)st.range(3));
    for (int i = 0; i < 4; i++)
        b.push_slot();
    b.lat.clear();
    b.its = LteHarqResult{};
    for (auto _ : st)
        b.push_slot();
    // The last slots' events come at the end: they count too.
    lte_input_stop(b.in);
    std::vector<double> v = b.lat;
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
        st.counters["p50_us"] = v[v.size() / 2];
        st.counters["p99_us"] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
        st.counters["max_us"] = v.back();
        st.counters["slots"] = (double)v.size();
    }
    st.counters["its"] = b.its.count ? (double)b.its.total_its / b.its.count : 0.0;
}

// The matrix of pusch/slot without its variants, on the stream.
void
latency_args(benchmark::internal::Benchmark *b)
{
    for (int workers : {1, 4, 8})
        for (int n_prb : {273, 106})
            for (int layers : {1, 2, 4})
                for (int mod : {1, 3, 4})
                    for (int n_ant : {2, 4}) {
                        if (layers > n_ant)
                            continue;
                        b->Args({n_prb, layers, mod, n_ant, workers});
                    }
    b->ArgNames({"prb", "layers", "mod", "rx", "workers"})
            ->Iterations(1000)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
}

} // namespace

BENCHMARK(uci_decode)
        ->Name("uci/decode")
        ->Arg(1)
        ->Arg(2)
        ->Arg(7)
        ->Arg(11)
        ->Arg(12)
        ->Arg(20)
        ->Arg(64)
        ->Arg(200)
        ->Arg(500)
        ->Arg(1013)
        ->Arg(1706)
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(decode)->Name("pusch/decode")->Apply(args);
BENCHMARK(slot)->Name("pusch/slot")->Apply(args);
BENCHMARK(latency)->Name("pusch/latency")->Apply(latency_args);
