// PUSCH decoding: UCI decoding per payload size (uci/decode/<K>, clean soft
// bits of E = 4 K, at least 32) and, per slot, the decode stage (LDPC with
// the default 5 iterations on random soft bits: every block runs them all)
// and the whole chain from preparation to decoding (pusch/slot), for
// {273, 106} PRBs x {1, 2, 4} layers x {QPSK, 64QAM, 256QAM} x {2, 4}
// receive antennas on 1, 4 and 8 workers. The counter "its" is the mean
// LDPC iterations per code block.
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/nr_harq.h"
#include "libltephy/nr_pusch_rx.h"
#include "libltephy/nr_uci_dec.h"
#include "libltephy/phy_lib.h"
#include "libltephy/rm.h"

#include <benchmark/benchmark.h>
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

DsuThreadPool *
pool_of(int workers)
{
    static DsuThreadPool *pools[9] = {};
    if (workers <= 1)
        return nullptr;
    if (!pools[workers]) {
        DsuThreadPoolParams pp;
        memset(&pp, 0, sizeof(pp));
        pp.nb_threads = workers;
        snprintf(pp.name, sizeof(pp.name), "bdec%d", workers);
        pools[workers] = dsu_thread_pool_new(&pp);
    }
    return pools[workers];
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

struct Setup {
    int n_prb, layers, mod, n_ant, workers;
    std::vector<CFloat> grid;
    std::vector<uint8_t> data;
    NrRbRange range;
    NrPuschDesc d;
    NrPuschRxSlot slot;
    NrPuschRx *rx = nullptr;
    NrHarqBuf *harq = nullptr;

    explicit Setup(const benchmark::State &st)
        : n_prb((int)st.range(0)), layers((int)st.range(1)), mod((int)st.range(2)),
          n_ant((int)st.range(3)), workers((int)st.range(4))
    {
        init_once();
        const int n_rb = 273, stride = 12 * n_rb;
        grid.resize((size_t)14 * n_ant * stride);
        std::mt19937 rng(5);
        std::normal_distribution<float> g(0.0f, 0.7071f);
        for (auto &v : grid)
            v = CFloat{g(rng), g(rng)};
        NrPuschRxConfig cfg;
        nr_pusch_rx_config_init(&cfg);
        cfg.n_ant = n_ant;
        cfg.n_rb = n_rb;
        cfg.pool = pool_of(workers);
        rx = nr_pusch_rx_new(&cfg);
        harq = nr_harq_buf_new(0, 0);
        range = NrRbRange{0, (uint16_t)n_prb};
        memset(&d, 0, sizeof(d));
        d.rb_alloc = &range;
        d.n_ranges = 1;
        d.n_prb = (uint16_t)n_prb;
        d.n_symb = 14;
        d.n_codeword = 1;
        d.n_layer = (uint8_t)layers;
        d.cw[0].mod = (uint8_t)mod;
        d.rnti = 0x1234;
        d.dmrs_add_pos = 1;
        d.dmrs_max_len = 1;
        d.n_cdm_groups_no_data = 2;
        static const uint8_t ports[4] = {0, 1, 2, 3};
        memcpy(d.dmrs_ports, ports, 4);
        // Rate 1/2 over 12 data symbols, a size with whole-byte code blocks.
        static const int QM[5] = {1, 2, 4, 6, 8};
        const int g_bits = 12 * 12 * n_prb * layers * QM[mod];
        int a = g_bits / 16;
        for (;; a--) {
            const int b = 8 * a + (a > 478 ? 24 : 16), kcb = a <= 478 ? 3840 : 8448;
            if (b <= kcb)
                break;
            const int c = (b + kcb - 25) / (kcb - 24);
            if ((b + 24 * c) % (8 * c) == 0)
                break;
        }
        data.resize((size_t)a + 3);
        d.cw[0].tb_len = a;
        d.cw[0].data = data.data();
        d.cw[0].ldpc_bg2 = a <= 478 ? 1 : 0;
        d.cw[0].harq_buf = harq;
        d.cw[0].harq_clear = 1;
        memset(&slot, 0, sizeof(slot));
        slot.grid = grid.data();
        slot.ant_stride = stride;
        for (auto &r : slot.rot)
            r = CFloat{1, 0};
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
                    for (int n_ant : {2, 4}) {
                        if (layers > n_ant)
                            continue;
                        b->Args({n_prb, layers, mod, n_ant, workers});
                    }
    b->ArgNames({"prb", "layers", "mod", "rx", "workers"})->Unit(benchmark::kMicrosecond)->UseRealTime();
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
    for (auto _ : st) {
        if (nr_pusch_rx_prepare(s.rx, &s.slot, &s.d, 1) < 0) {
            st.SkipWithError("prepare failed");
            break;
        }
        nr_pusch_rx_run(s.rx);
        nr_pusch_rx_decode(s.rx);
        st.PauseTiming();
        s.its_counter(st);
        nr_pusch_rx_release(s.rx);
        st.ResumeTiming();
    }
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
