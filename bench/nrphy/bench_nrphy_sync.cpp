// NR downlink-synchronisation receiver: PSS search on noise at 30.72 and
// 122.88 Msps (sync/search, input samples per second; the counter
// "x_realtime" is that rate over the stream rate), and the tracking of a
// locked 15 kHz donor at 30.72 Msps (sync/track, time per tracked burst:
// 20 ms of samples hold one burst of the followed SSB).
#include "libcutils/stack.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_sync.h"
#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string.h>
#include <vector>

namespace
{

struct SyncRx {
    LteInput *in = nullptr;
    NrDemod *d = nullptr;
    int64_t bursts = 0;
    int locked = 0;
    SyncRx(int rate, int mu)
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
        LteInputConfig ic;
        lte_input_stream_config_init(&ic);
        ic.sample_rate = rate * 1920000;
        ic.rate_mult = rate;
        ic.mu = mu;
        ic.n_ant = 1;
        in = lte_input_init1(&ic);
        NrDemodConfig c;
        nr_demod_config_init(&c);
        c.is_uplink = 0;
        c.mu = (uint8_t)mu;
        c.ssb_mu = (uint8_t)mu;
        c.n_rb = 20;
        c.ssb_l = mu == 0 ? 4 : 8;
        c.input = in;
        c.owner = this;
        c.event_cb = cb;
        d = in ? nr_demod_init(&c) : nullptr;
    }
    ~SyncRx()
    {
        if (in)
            lte_input_stop(in);
        nr_demod_end(d);
        if (in)
            lte_input_end(in);
    }
    static void cb(void *o, NrDemodEvent *e)
    {
        SyncRx *r = static_cast<SyncRx *>(o);
        if (e->kind == NR_DEMOD_EV_CANDIDATES && e->cands.found)
            r->locked = 1;
        if (e->kind == NR_DEMOD_EV_BURST && e->ssb.pbch_tried)
            r->bursts++;
    }
    void push(const std::vector<CFloat> &x)
    {
        for (size_t off = 0; off < x.size(); off += 1920) {
            const CFloat *p = x.data() + off;
            lte_input_push_samples(in, &p, (int)std::min<size_t>(1920, x.size() - off));
        }
    }
};

void
search(benchmark::State &state)
{
    const int rate = (int)state.range(0), mu = (int)state.range(1);
    SyncRx r(rate, mu);
    if (!r.d) {
        state.SkipWithError("receiver");
        return;
    }
    std::vector<CFloat> x((size_t)rate * 1920);
    std::mt19937 g(1);
    std::normal_distribution<float> nd(0.0f, 0.01f);
    for (auto &v : x)
        v = CFloat{nd(g), nd(g)};
    for (auto _ : state)
        r.push(x);
    state.SetItemsProcessed(state.iterations() * (int64_t)x.size());
    state.counters["x_realtime"] =
            benchmark::Counter((double)x.size() / (rate * 1920000.0) * (double)state.iterations(),
                               benchmark::Counter::kIsRate);
}

struct Collect {
    std::vector<CFloat> x;
    static void write(void *o, const CFloat *const *s, int count, int64_t ts, int)
    {
        Collect *c = static_cast<Collect *>(o);
        if (ts < 0)
            return;
        if ((int64_t)c->x.size() < ts + count)
            c->x.resize((size_t)(ts + count), CFloat{0, 0});
        memcpy(c->x.data() + ts, s[0], sizeof(CFloat) * (size_t)count);
    }
};

// 15 kHz donor (L 4, SSBs every 10 ms) from our modulator.
std::vector<CFloat>
donor(int rate, int n_ms)
{
    Collect col;
    LteOutputConfig oc{};
    oc.rate_mult = rate;
    oc.sample_rate = rate * 1920000;
    oc.n_ant = 1;
    oc.n_subband = 1;
    oc.write = Collect::write;
    oc.opaque = &col;
    LteOutput *o = lte_output_create_async(&oc);
    NrModConfig c;
    nr_mod_config_init(&c);
    c.stream = o;
    c.n_rb = 25;
    c.n_ant = 1;
    c.pci = 123;
    c.ss_pbch_L = 4;
    c.ssb_bitmap = 0xF;
    c.ssb_count = 1;
    c.ssb_period = 2;
    c.gain = 1.0f;
    NrMod *m = o ? nr_mod_init(&c) : nullptr;
    if (!m) {
        if (o)
            lte_output_end(o);
        return {};
    }
    nr_mod_set_slot(m, 0, 0, 0);
    int64_t ts = 0;
    for (int t = 0; t <= n_ms + 1; t++) {
        uint8_t mib[4] = {0, (uint8_t)(((t / 10) >> 4) << 1), 0x12, 0x34};
        NrSlotDesc sd{};
        sd.n_active_symb = 14;
        sd.mib_present = 1;
        sd.mib = mib;
        nr_mod_slot_start(m, &sd);
        lte_output_set_timestamp(o, ts);
        lte_output_subframe(o);
        lte_output_wait(o);
        ts += nr_mod_get_slot_samples(m, 0, 1);
    }
    nr_mod_end(m);
    lte_output_end(o);
    col.x.resize((size_t)n_ms * 1920 * rate);
    return col.x;
}

void
track(benchmark::State &state)
{
    const int rate = 16;
    SyncRx r(rate, 0);
    phy_lib_init();
    std::vector<CFloat> x = donor(rate, 40);
    if (!r.d || x.empty()) {
        state.SkipWithError("receiver or donor");
        return;
    }
    r.push(x); // search and lock (21 ms), then tracking
    if (!r.locked) {
        state.SkipWithError("no lock");
        return;
    }
    // 20 ms of the donor from a frame boundary: one burst of the followed SSB.
    std::vector<CFloat> period(x.begin() + 20 * 1920 * rate, x.end());
    const int64_t b0 = r.bursts;
    for (auto _ : state)
        r.push(period);
    // Time per iteration = time per tracked burst.
    state.counters["bursts_per_iter"] =
            (double)(r.bursts - b0) / (double)(state.iterations() ? state.iterations() : 1);
}

} // namespace

BENCHMARK(search)->Name("sync/search")->Args({16, 0})->Args({64, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(track)->Name("sync/track")->Unit(benchmark::kMicrosecond);
