// Time-domain channel simulator, single thread: "rtf" is the real-time
// factor, simulated seconds per second of processing (above 1: faster than
// the port's sample rate). Channels as the base station builds them from a
// "channel_dl" object: 20 MHz LTE (30.72 MHz) 2 x 2 EPA and 100 MHz NR
// (122.88 MHz) 4 x 4 TDL, with noise on every receive antenna; one call per
// millisecond of samples.
#include "common/json.h"
#include "common/json_parse.h"
#include "razovi/chansim.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <vector>

namespace
{

struct Case {
    const char *name;
    const char *channel; // the "channel_dl" object
    int n_tx, n_rx;
    int rate; // Hz
};

const Case cases[] = {
        {"epa5_2x2_20MHz", R"({"type": "epa", "freq_doppler": 5})", 2, 2, 30720000},
        {"epa70_2x2_medium_20MHz",
         R"({"type": "epa", "freq_doppler": 70, "mimo_correlation": "medium"})", 2, 2, 30720000},
        {"tdla30_10_4x4_100MHz", R"({"type": "tdla30", "freq_doppler": 10})", 4, 4, 122880000},
        {"tdlc300_100_4x4_medium_100MHz",
         R"({"type": "tdlc300", "freq_doppler": 100, "mimo_correlation": "medium"})", 4, 4,
         122880000},
};

void
bm_chansim(benchmark::State &st, const Case &c)
{
    JSONParseContext *ctx = json_parse_ctx_new(1);
    JSONValue *v = json_parse_string(ctx, c.channel);
    ChanPath *paths = nullptr;
    int max_paths = 6 * (23040000 / c.rate > 1 ? 23040000 / c.rate : 1);
    int np = v ? chan_paths_parse_checked(&paths, v, c.n_tx, c.n_rx, c.rate, max_paths, 0) : -1;
    ChanSimConfig cfg{1.0f, c.n_tx, c.n_rx, 0};
    ChanSim *s = chan_sim_init(&cfg);
    if (np < 0 || !s || chan_sim_set_paths(s, paths, np) != 0) {
        st.SkipWithError("channel set-up failed");
    } else {
        for (int r = 0; r < c.n_rx; r++)
            chan_sim_set_noise(s, r, 1, -30.0f);
        const int count = c.rate / 1000;
        const int ring = count + chan_sim_get_max_delay(s);
        std::vector<std::vector<CFloat>> in(c.n_tx, std::vector<CFloat>(ring)),
                out(c.n_rx, std::vector<CFloat>(count));
        for (int t = 0; t < c.n_tx; t++)
            for (int i = 0; i < ring; i++)
                in[t][i] = CFloat{0.1f * (float)((i * 7 + t) % 13 - 6), 0.05f * (float)(i % 5 - 2)};
        std::vector<const CFloat *> ip;
        std::vector<CFloat *> op;
        for (auto &x : in)
            ip.push_back(x.data());
        for (auto &x : out)
            op.push_back(x.data());
        int pos = 0;
        for (auto _ : st) {
            chan_sim_apply(s, op.data(), 0, ip.data(), pos, ring, 1.0f, count, 1);
            pos = (pos + count) % ring;
            benchmark::DoNotOptimize(out[0][count - 1]);
        }
        st.SetItemsProcessed(st.iterations() * (int64_t)count);
        st.counters["rtf"] =
                benchmark::Counter((double)st.iterations() * 1e-3, benchmark::Counter::kIsRate);
        st.counters["paths"] = np;
    }
    chan_sim_end(s);
    chan_paths_free(paths, np > 0 ? np : 0);
    json_free(v);
    json_parse_ctx_free(ctx);
}

struct Reg {
    Reg()
    {
        for (const Case &c : cases) {
            char name[96];
            snprintf(name, sizeof name, "chansim/%s", c.name);
            benchmark::RegisterBenchmark(name, bm_chansim, c)->Unit(benchmark::kMillisecond);
        }
    }
} reg;

} // namespace
