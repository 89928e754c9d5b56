// LTE downlink synchronisation receiver, single thread, on a 20 MHz two-port
// cell (100 RBs at 30.72 MHz) made by the downlink modulator: the tracking
// cost of one subframe once locked, and the search from creation to the lock.
// (The runtime and phy_lib_init() are set up by bench_phy_dl.cpp.)
#include "bench_phy_cell.h"

#include "libcutils/job.h"
#include "libltephy/lte_dl_demod.h"
#include "libltephy/lte_dl_mod.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace
{

const int SF_LEN = 30720;
const int N_SF = 40; // four whole frames: the signal repeats its CRS and sync pattern

struct Capture {
    std::vector<CFloat> s;
    static void write(void *opaque, const CFloat *const *smp, int count, int64_t, int)
    {
        Capture *c = static_cast<Capture *>(opaque);
        for (int i = 0; i < count; i++)
            c->s.push_back(smp ? CFloat{smp[0][i].re + 0.6f * smp[1][i].im,
                                        smp[0][i].im - 0.6f * smp[1][i].re}
                               : CFloat{0, 0});
    }
};

// Antenna 0 + 0.6 e^(-j pi/2) antenna 1 of N_SF subframes.
const std::vector<CFloat> &
signal()
{
    static std::vector<CFloat> sig = [] {
        Capture cap;
        {
            BenchDlCell cell(0, "bench", Capture::write, &cap);
            LteOutput *out = cell.out;
            LteDlMod *mod = cell.mod;
            for (int t = 0; mod && t <= N_SF; t++) {
                LteDlSubframeDesc d{};
                d.frame = (uint16_t)(t / 10);
                d.subframe = (uint8_t)(t % 10);
                d.n_symb_cch = 2;
                d.mib_hi = (uint16_t)(5u << 13 | 1u << 10); // 100 RBs, Ng = 1/2
                lte_dl_mod_subframe(mod, &d);
                lte_output_set_timestamp(out, (int64_t)t * SF_LEN);
                lte_output_subframe(out);
                lte_output_wait(out);
            }
        }
        cap.s.resize((size_t)N_SF * SF_LEN < cap.s.size() ? (size_t)N_SF * SF_LEN : 0);
        return cap.s;
    }();
    return sig;
}

struct Rx {
    int locked = 0, subframes = 0;
    static int cb(void *opaque, LteDlDemodEvent *e)
    {
        Rx *r = static_cast<Rx *>(opaque);
        if (e->kind == LTE_DL_DEMOD_EV_CELLS && e->n_cells > 0)
            e->selected_pci = e->cells[0].pci;
        if (e->kind == LTE_DL_DEMOD_EV_MIB)
            r->locked = 1;
        if (e->kind == LTE_DL_DEMOD_EV_SUBFRAME && !e->skipped)
            r->subframes++;
        return 0;
    }
};

LteDlDemod *
make(Rx *rx)
{
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = 16 * 1920000;
    cfg.rate_factor = 16;
    cfg.n_rx = 1;
    cfg.cp_mode = 0;
    cfg.opaque = rx;
    cfg.event_cb = Rx::cb;
    return lte_dl_demod_init(&cfg);
}

// One 20 MHz subframe of tracking (every subframe measuring timing).
void
dlsync_track(benchmark::State &state)
{
    const auto &sig = signal();
    Rx rx;
    LteDlDemod *d = sig.empty() ? nullptr : make(&rx);
    if (!d) {
        state.SkipWithError("no signal or receiver");
        return;
    }
    size_t pos = 0;
    auto step = [&] {
        const CFloat *p = sig.data() + pos;
        lte_dl_demod_process(d, &p, SF_LEN);
        pos = (pos + SF_LEN) % sig.size();
    };
    for (int i = 0; i < N_SF && !rx.locked; i++)
        step();
    if (!rx.locked) {
        lte_dl_demod_end(d);
        state.SkipWithError("no lock");
        return;
    }
    for (int sf = 0; sf < 10; sf++)
        lte_dl_demod_set_subframe_mode(d, sf, 1, 0);
    for (auto _ : state)
        step();
    state.counters["processed"] = rx.subframes;
    lte_dl_demod_end(d);
}
BENCHMARK(dlsync_track)->Name("lte_dl_demod/20MHz/track_subframe")->Unit(benchmark::kMicrosecond);

// From creation to the lock, fed one subframe at a time.
void
dlsync_search(benchmark::State &state)
{
    const auto &sig = signal();
    if (sig.empty()) {
        state.SkipWithError("no signal");
        return;
    }
    int subframes = 0;
    for (auto _ : state) {
        Rx rx;
        LteDlDemod *d = make(&rx);
        for (int i = 0; i < N_SF && !rx.locked; i++) {
            const CFloat *p = sig.data() + (size_t)i * SF_LEN;
            lte_dl_demod_process(d, &p, SF_LEN);
            subframes++;
        }
        if (!rx.locked)
            state.SkipWithError("no lock");
        lte_dl_demod_end(d);
    }
    state.counters["subframes_to_lock"] =
            benchmark::Counter(subframes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(dlsync_search)->Name("lte_dl_demod/20MHz/search_to_lock")->Unit(benchmark::kMillisecond);

} // namespace
