// Radio statistics: users and resets, measurement windows, snapshots to
// JSON, the console trace lines and their option words.
#include "ops_fixture.h"

#include "common/json_write.h"
#include "libcutils/alloc.h"
#include "radio/trx_ops.h"

#include <functional>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <vector>

namespace
{

// Writes blocks on every TX channel of @p port and reads them back; the
// sample at timestamp t has amplitude amp(t).
void
io(TrxDriverState *s, int port, int tx, int rx, int blocks, int n, int64_t *ts,
   const std::function<float(int64_t)> &amp)
{
    std::vector<std::vector<TrxComplex>> tb((size_t)tx, std::vector<TrxComplex>((size_t)n));
    std::vector<std::vector<TrxComplex>> rb((size_t)rx, std::vector<TrxComplex>((size_t)n));
    std::vector<const void *> tp;
    std::vector<void *> rp;
    for (auto &b : tb)
        tp.push_back(b.data());
    for (auto &b : rb)
        rp.push_back(b.data());
    for (int k = 0; k < blocks; k++) {
        for (auto &b : tb)
            for (int i = 0; i < n; i++)
                b[(size_t)i] = {amp(*ts + i), 0};
        TrxWriteMeta wm{};
        trx_write(s, *ts, tp.data(), n, port, &wm, 0);
        TrxReadMeta rm{};
        int64_t rts = 0;
        trx_read(s, &rts, rp.data(), n, port, &rm);
        *ts += n;
    }
}

std::string
to_text(JSONValue *v)
{
    size_t len = 0;
    char *t = json_to_string(v, &len);
    std::string s(t, len);
    tvk_free(t);
    return s;
}

struct Lines {
    std::string text;
    static void printer(void *opaque, const char *fmt, ...)
    {
        char buf[4096];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
        static_cast<Lines *>(opaque)->text += buf;
    }
};

TEST(RfStats, EnableResetsEveryPortAndCountsUsers)
{
    OpsHost h("loopback", "{}", {{1, 1, 1920000}, {1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    TrxHostBlock *b = trx_host(h.s);
    EXPECT_EQ(trx_stats_enable(h.s, 0, 3), 0);
    EXPECT_EQ(trx_stats_enable(h.s, TRX_STATS_SAMPLES, 0), 0);
    EXPECT_EQ(trx_stats_enable(h.s, TRX_STATS_SAMPLES, 2), 1);
    EXPECT_EQ(b->ports[0].stats_enabled, 0);
    EXPECT_EQ(b->ports[1].stats_enabled, 1);
    int64_t ts = 0;
    io(h.s, 1, 1, 1, 2, 100, &ts, [](int64_t) { return 0.5f; });
    EXPECT_EQ(b->ports[1].stats.rx_samples, 200);
    EXPECT_EQ(b->ports[1].stats.tx_pwr[1].n_samples, 200);
    // Samples for port 0 only: port 1's block is reset too.
    EXPECT_EQ(trx_stats_enable(h.s, TRX_STATS_SAMPLES | TRX_STATS_TIMING, 1), 1);
    EXPECT_EQ(b->ports[1].stats.rx_samples, 0);
    EXPECT_EQ(b->ports[1].stats.tx_pwr[1].n_samples, 0);
    EXPECT_EQ(b->ports[0].stats_enabled, 2);
    EXPECT_EQ(b->ports[1].stats_enabled, 1);
    trx_stats_disable(h.s, TRX_STATS_SAMPLES | TRX_STATS_TIMING, 3);
    EXPECT_EQ(b->ports[0].stats_enabled, 0);
    EXPECT_EQ(b->ports[1].stats_enabled, 0);
    trx_stats_disable(h.s, TRX_STATS_SAMPLES, 3); // never below zero
    EXPECT_EQ(b->ports[1].stats.samples, 0);
}

TEST(RfStats, SubscriberJsonAfterSecondUpdate)
{
    OpsHost h("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    TrxStatsSubscriber *sub = nullptr;
    trx_stats_sub_update(h.s, &sub, TRX_STATS_TIMING);
    ASSERT_NE(sub, nullptr);
    JSONValue *o = json_new_object();
    trx_stats_to_json(h.s, sub, o);
    EXPECT_EQ(to_text(o), "{}");
    int64_t ts = 0;
    io(h.s, 0, 1, 1, 3, 500, &ts, [](int64_t) { return 0.25f; });
    trx_stats_sub_update(h.s, &sub, TRX_STATS_TIMING);
    trx_stats_to_json(h.s, sub, o);
    std::string t = to_text(o);
    EXPECT_NE(t.find("\"rf\":{\"rx_sample_rate\":"), std::string::npos) << t;
    EXPECT_NE(t.find("\"rx_count\":1500,\"tx_count\":1500"), std::string::npos) << t;
    EXPECT_EQ(t.find("\"samples\""), std::string::npos) << t;
    json_free(o);
    // Adding a kind enables (and resets) instead of taking a snapshot.
    trx_stats_sub_update(h.s, &sub, TRX_STATS_TIMING | TRX_STATS_SAMPLES);
    o = json_new_object();
    trx_stats_to_json(h.s, sub, o);
    EXPECT_EQ(to_text(o), "{}");
    json_free(o);
    trx_stats_sub_update(h.s, &sub, 0);
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(trx_host(h.s)->ports[0].stats_enabled, 0);
}

// Windows with period 100, end1 30, start2 50, length2 20 (origin 0):
// positions 0..29 and 50..69 are measured. Inside them the signal has
// amplitude 0.5, outside 1.0: only the window samples count.
TEST(RfStats, RxMeasurementWindows)
{
    OpsHost h("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    trx_set_rx_stats_windows(h.s, 0, 100, 0, 30, 50, 20);
    TrxStatsSubscriber *sub = nullptr;
    trx_stats_sub_update(h.s, &sub, TRX_STATS_SAMPLES);
    int64_t ts = 0;
    auto amp = [](int64_t t) {
        int64_t p = t % 100;
        return p < 30 || (p >= 50 && p < 70) ? 0.5f : 1.0f;
    };
    io(h.s, 0, 1, 1, 10, 77, &ts, amp); // blocks cut windows anywhere
    trx_stats_sub_update(h.s, &sub, TRX_STATS_SAMPLES);
    JSONValue *o = json_new_object();
    trx_stats_to_json(h.s, sub, o);
    std::string t = to_text(o);
    // 770 samples: 7 whole periods (350) and 70 more, of which 50 inside.
    EXPECT_NE(t.find("\"rx\":[{\"rms\":-6,\"max\":-6,\"rms_dbm\":-6,\"sat\":0,\"count\":400}]"),
              std::string::npos)
            << t;
    EXPECT_NE(t.find("\"tx\":[{\"rms\":"), std::string::npos) << t;
    json_free(o);
    // An origin and a second window given from another origin.
    trx_set_rx_stats_windows(h.s, 0, 100, 10, 5, 95, 10);
    EXPECT_EQ(trx_host(h.s)->ports[0].stats.win_start2, 85u);
    EXPECT_EQ(trx_host(h.s)->ports[0].stats.win_end2, 95u);
    trx_set_rx_stats_windows(h.s, 0, 100, 0, 5, 40, 0);
    EXPECT_EQ(trx_host(h.s)->ports[0].stats.win_start2, 100u);
    trx_stats_sub_update(h.s, &sub, 0);
}

TEST(RfStats, TraceOptionWords)
{
    struct C {
        std::vector<const char *> words;
        int cpu, spl;
        uint32_t flags, mask;
        int dbm, pos;
    } cases[] = {
            {{"cpu"}, 1, 0, TRX_STATS_TIMING, UINT32_MAX, 0, 1},
            {{"cpu", "rf_ports=0"}, 1, 0, TRX_STATS_TIMING, 1, 0, 2},
            {{"cpu", "rf_ports=1,0x3", "rf_ports=33"}, 1, 0, TRX_STATS_TIMING, 2, 0, 3},
            {{"spl", "rf_ports=1", "dbm"}, 0, 1, TRX_STATS_SAMPLES, 2, 1, 3},
            {{"spl", "dbm", "other"}, 0, 1, TRX_STATS_SAMPLES, UINT32_MAX, 1, 2},
            {{"other"}, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        TrxTraceOptions o{};
        int pos = 0;
        std::vector<char *> argv;
        for (const char *w : c.words)
            argv.push_back(const_cast<char *>(w));
        int argc = (int)argv.size();
        EXPECT_EQ(trx_trace_parse_cpu(&o, &pos, argc, argv.data()), c.cpu);
        EXPECT_EQ(trx_trace_parse_spl(&o, &pos, argc, argv.data()), c.spl);
        EXPECT_EQ(o.flags, c.flags) << c.words[0];
        EXPECT_EQ(o.port_mask, c.mask) << c.words[0];
        EXPECT_EQ(o.dbm, c.dbm) << c.words[0];
        EXPECT_EQ(pos, c.pos) << c.words[0];
    }
}

TEST(RfStats, TraceSamplesOfOnePortInDbm)
{
    OpsHost h("loopback", "{abs_tx_power: 20}", {{1, 1, 1920000}, {1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    Lines l;
    TrxTraceOptions o{};
    char w0[] = "spl", w1[] = "rf_ports=1", w2[] = "dbm";
    char *argv[] = {w0, w1, w2};
    int pos = 0;
    ASSERT_EQ(trx_trace_parse_spl(&o, &pos, 3, argv), 1);
    trx_trace_start(h.s, o.flags, o.port_mask, Lines::printer, &l);
    int64_t t0 = 0, t1 = 0;
    io(h.s, 0, 1, 1, 2, 100, &t0, [](int64_t) { return 1.0f; });
    io(h.s, 1, 1, 1, 2, 100, &t1, [](int64_t t) { return t % 2 ? 0.5f : -0.5f; });
    trx_trace_print(h.s, o.dbm);
    EXPECT_EQ(l.text, "\n--P1/TX 2--  dBm --P1/RX 2-- \n"
                      "  RMS   MAX  SAT   RMS   MAX \n"
                      " 14.0  14.0    0  -6.0  -6.0 \n");
    // Silence: no TX level; RX samples of zero peak are "empty".
    l.text.clear();
    io(h.s, 1, 1, 1, 1, 100, &t1, [](int64_t) { return 0.0f; });
    trx_trace_print(h.s, 0);
    EXPECT_EQ(l.text, "    -     -    0     - empty \n");
    // Nothing moved: no samples at all.
    l.text.clear();
    trx_trace_print(h.s, 0);
    EXPECT_EQ(l.text, "    -     -    0     -     - \n");
    trx_trace_stop(h.s);
    EXPECT_EQ(trx_host(h.s)->ports[1].stats_enabled, 0);
}

TEST(RfStats, TraceSaturationCounted)
{
    OpsHost h("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    Lines l;
    trx_trace_start(h.s, TRX_STATS_SAMPLES, 1, Lines::printer, &l);
    int64_t ts = 0;
    io(h.s, 0, 1, 1, 1, 10, &ts, [](int64_t t) { return t < 3 ? 1.5f : 0.5f; });
    trx_trace_print(h.s, 0);
    // RMS of 3 × 2.25 + 7 × 0.25 over 10 = 0.85 → -0.7 dB; peak 2.25 → 3.5 dB.
    EXPECT_NE(l.text.find("\n -0.7   3.5    3  -0.7   3.5 \n"), std::string::npos) << l.text;
    trx_trace_stop(h.s);
}

TEST(RfStats, TraceTimingLines)
{
    OpsHost h("loopback", "{overflow_every: 4}", {{1, 1, 1920000}, {1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    Lines l;
    trx_trace_start(h.s, TRX_STATS_TIMING, 1, Lines::printer, &l);
    int64_t ts = 0;
    io(h.s, 0, 1, 1, 12, 192, &ts, [](int64_t) { return 0.1f; });
    trx_trace_print(h.s, 0);
    const std::string header = "\n-Proc- --RX---------- --TX----------  --TX/RX diff (ms)--- "
                               "--Err----\n   CPU    MS/s    CPU    MS/s    CPU   min/ avg/ max "
                               "sigma    U    O\n";
    ASSERT_EQ(l.text.substr(0, header.size()), header);
    std::string line = l.text.substr(header.size());
    float proc, rx_rate, rx_cpu, tx_rate, tx_cpu, dmin, davg, dmax, dsd;
    int u = -1, o = -1, end = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%f%% %f %f%% %f %f%%  %f/%f/%f \u00b1%f %d %d%n", &proc,
                     &rx_rate, &rx_cpu, &tx_rate, &tx_cpu, &dmin, &davg, &dmax, &dsd, &u, &o, &end),
              11)
            << line;
    EXPECT_EQ(line.substr((size_t)end), "\n");
    EXPECT_EQ(u, 0);
    EXPECT_EQ(o, 3); // every fourth of 12 reads
    EXPECT_LE(dmin, davg);
    EXPECT_LE(davg, dmax);
    // The error totals were taken; the header comes again after ten lines.
    for (int i = 0; i < 9; i++) {
        l.text.clear();
        trx_trace_print(h.s, 0);
        EXPECT_EQ(l.text.find("-Proc-"), std::string::npos) << i;
        EXPECT_NE(l.text.find("±0.00    0    0\n"), std::string::npos) << l.text;
    }
    l.text.clear();
    trx_trace_print(h.s, 0);
    EXPECT_EQ(l.text.rfind(header, 0), 0u) << l.text;
    trx_trace_stop(h.s);
}

} // namespace
