// LTE PUSCH reception per 20 MHz subframe: one PUSCH of 100 RBs in 64QAM
// (I_MCS 28) with HARQ-ACK, RI and CQI, received on 2 antennas at high SNR,
// through the uplink demodulator's symbol intake and entry job, on the
// benchmark's thread and on a pool of 4 workers. The turbo-decoding share is
// the time of decoding the same transport block's soft bits alone (same pool)
// over the time of the whole subframe.
#include "bench_phy_cell.h"
#include "ul_tx_model.h"

#include "libcutils/alloc.h"
#include "libcutils/job.h"
#include "libcutils/stack.h"
#include "libltephy/lte_harq.h"
#include "libltephy/lte_tb.h"
#include "libltephy/lte_tbs.h"
#include "libltephy/lte_ul_demod.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace
{

constexpr int N_RB = 100, N_ANT = 2, RATE_MULT = 16, FFT = RATE_MULT * 128;

void
no_events(void *, const LteUlDemodEvent *e)
{
    if (e->kind == LTE_UL_DEMOD_EV_PRACH)
        lte_ul_demod_free_result(e->prach);
}

int
cqi_size(void *)
{
    return 20;
}

// The received symbols of one subframe: 14 x N_ANT rows of FFT bins.
struct Signal {
    std::vector<CFloat> rows;
    pusch_tx::Pusch p;
    int g = 0;
};

const Signal &
signal()
{
    static Signal s = [] {
        Signal r;
        std::mt19937 rng(7);
        pusch_tx::Cell cell;
        cell.n_rb_ul = N_RB;
        cell.n_id = 77;
        r.p.n_sf = 2;
        r.p.ranges = {{0, N_RB}};
        r.p.mod = 3;
        r.p.tb.resize(get_transport_block_size(N_RB, 26));
        for (auto &b : r.p.tb)
            b = (uint8_t)rng();
        r.p.ack = {1, 0};
        r.p.ri = {1};
        r.p.cqi.assign(20, 1);
        pusch_tx::PuschInfo info;
        const auto grid = pusch_tx::build_pusch(cell, r.p, &info);
        r.g = info.g;
        const int n_sc = 12 * N_RB, first = FFT / 2 - n_sc / 2;
        std::normal_distribution<double> g(0, 0.02);
        const std::complex<double> gain[2] = {{0.9, 0.2}, {-0.3, 0.8}};
        r.rows.assign((size_t)14 * N_ANT * FFT, CFloat{0, 0});
        for (int t = 0; t < 14; t++)
            for (int a = 0; a < N_ANT; a++)
                for (int k = 0; k < n_sc; k++) {
                    const auto v = grid[(size_t)t * n_sc + k] * gain[a] +
                                   std::complex<double>(g(rng), g(rng));
                    r.rows[((size_t)t * N_ANT + a) * FFT + first + k] = {(float)v.real(),
                                                                         (float)v.imag()};
                }
        return r;
    }();
    return s;
}

void
pusch_subframe(benchmark::State &st)
{
    if (!dsu_stack_state())
        dsu_stack_init();
    phy_lib_init();
    const int threads = (int)st.range(0);
    DsuThreadPoolParams pp{};
    pp.nb_threads = threads;
    snprintf(pp.name, sizeof(pp.name), "pusch");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    LteInputConfig in_cfg;
    LteUlDemodConfig cfg;
    bench_ul_configs(&in_cfg, &cfg, N_ANT, RATE_MULT, N_RB);
    cfg.n_id = 77;
    cfg.event_cb = no_events;
    LteInput *in = lte_input_init1(&in_cfg);
    cfg.pool = pool;
    LteUlDemod *d = lte_ul_demod_init(in, &in_cfg, &cfg);
    const Signal &sig = signal();
    if (!d || !pool) {
        st.SkipWithError("lte_ul_demod_init");
    } else {
        LteHarqProcess *h = lte_harq_process_new(pool);
        std::vector<uint8_t> tb(sig.p.tb.size()), ack(2), ri(1);
        RbRange range = {0, N_RB};
        LteUlPuschEntry e = {};
        e.rb_alloc[0] = {&range, 1, N_RB};
        e.rb_alloc[1] = e.rb_alloc[0];
        e.harq = h;
        e.tb_buf = tb.data();
        e.cw[0] = {(int32_t)sig.p.tb.size(), 0, 3, 1};
        e.n_codeword = 1;
        e.rnti = (uint16_t)sig.p.rnti;
        e.beta_ack = (uint8_t)sig.p.beta_ack;
        e.beta_ri = (uint8_t)sig.p.beta_ri;
        e.beta_cqi = (uint8_t)sig.p.beta_cqi;
        e.init_n_rb[0] = N_RB;
        e.n_ack_bits = 2;
        e.ack = ack.data();
        e.n_ri_bits = 1;
        e.ri = ri.data();
        e.cqi_size = cqi_size;
        e.n_cqi_bits_pre_ri = 20;
        e.max_turbo_iter = 4;
        LteUlPuschEntry *list[1] = {&e};
        LteUlSubframeData sd = {};
        sd.n_pusch = 1;
        sd.pusch = list;
        int ok = 0, n = 0;
        for (auto _ : st) {
            lte_ul_demod_set_subframe(d, 0, sig.p.n_sf);
            lte_ul_demod_subframe_start(d, &sd);
            lte_ul_demod_decode_prach_start(d, 0);
            for (int i = 0; i < 14; i++)
                lte_ul_demod_put_symb(d, sig.rows.data() + (size_t)i * N_ANT * FFT, FFT, i);
            lte_ul_demod_process_subframe(d);
            lte_ul_demod_end_subframe(d, 0);
            ok += e.crc_ok[0];
            n++;
            tvk_free(e.cqi);
            e.cqi = nullptr;
        }
        st.counters["us_per_subframe"] =
                benchmark::Counter((double)st.iterations() * 1e-6,
                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        st.counters["crc_ok"] = n ? (double)ok / n : 0;

        // The turbo decoding alone: the same block's coded bits as saturated soft values.
        std::vector<uint8_t> src(sig.p.tb);
        src.resize(src.size() + 3);
        std::vector<uint8_t> coded(sig.g);
        LteTbEncodeParams tp = {};
        tp.src_bits = 8 * (int)sig.p.tb.size();
        tp.dst_bits = sig.g;
        tp.nl_qm = 6;
        lte_transport_block_encode(coded.data(), src.data(), &tp);
        std::vector<int8_t> soft(sig.g);
        for (int i = 0; i < sig.g; i++)
            soft[i] = coded[i] ? 28 : -28;
        std::vector<uint8_t> out(sig.p.tb.size() + 3);
        LteHarqParams hp = {8 * (int32_t)sig.p.tb.size(), sig.g, 6, 0, 0, 1, 8};
        const int reps = 20;
        const auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; r++)
            lte_harq_process_decode(h, out.data(), soft.data(), &hp);
        const double turbo_us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                        .count() /
                reps;
        st.counters["turbo_us"] = turbo_us;
        st.counters["turbo_share"] = benchmark::Counter(
                turbo_us * 1e-6 * (double)st.iterations(),
                benchmark::Counter::kIsRate); // turbo time over the measured time
        lte_harq_process_unref(h);
    }
    lte_ul_demod_end(d);
    lte_input_end(in);
    dsu_thread_pool_free(pool);
}
BENCHMARK(pusch_subframe)
        ->Name("lte_pusch_rx_20mhz_64qam_2ant")
        ->ArgName("threads")
        ->Arg(0)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);

} // namespace
