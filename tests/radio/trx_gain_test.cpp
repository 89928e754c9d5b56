// Gains, absolute powers, the power meter and the fast logarithm.
#include "host/trx_host.h"

#include "common/json_parse.h"
#include "radio/trx.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct GainHost {
    JSONParseContext *ctx = nullptr;
    JSONValue *cfg = nullptr;
    TrxDriverState *s = nullptr;
    TrxStartParams prm{};
    int events[2] = {0, 0};

    static void on_event(void *opaque, TrxHostEvent *ev)
    {
        static_cast<GainHost *>(opaque)->events[ev->kind & 1]++;
    }

    explicit GainHost(const std::string &json, int tx = 2, int rx = 1, int rate = 1920000)
    {
        ctx = json_parse_ctx_new(0);
        cfg = json_parse(ctx, json.c_str(), "radio.cfg", 1, 1);
        std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
        TrxLoadRequest req{};
        req.prog_path = prog.c_str();
        req.name = "loopback";
        req.event_cb = on_event;
        req.event_opaque = this;
        req.rf_driver = cfg;
        s = trx_driver_load(&req);
        if (!s)
            return;
        trx_params_init(&prm, rx, tx, 1);
        prm.sample_rate[0] = {rate, 1};
        prm.tx_port_channels[0] = tx;
        prm.rx_port_channels[0] = rx;
        for (int i = 0; i < tx; i++)
            prm.tx_gain[i] = 10 + i;
        trx_set_params(s, &prm);
        trx_start(s);
    }
    ~GainHost()
    {
        if (s)
            trx_driver_end(s);
        trx_params_free(&prm);
        json_free(cfg);
        json_parse_ctx_free(ctx);
    }
    int driver_gain_sets()
    {
        int64_t c[2];
        trx_get_stats(s, c);
        return (int)c[0];
    }
};

} // namespace

// Expected values from an independent python evaluation of the chord
// (float32 bits through numpy, math.log2 at the segment ends).
struct FastLogCase {
    float x;
    double log2;
    double db;
};

TEST(TrxFastLog, MatchesChordTable)
{
    static const FastLogCase cases[] = {
            {1.0f, 0.0000000, 0.0000000},         {1.03125f, 0.0437314, 0.1316447},
            {1.5f, 0.5849625, 1.7609126},         {3.0f, 1.5849625, 4.7712126},
            {0.1f, -3.3221937, -10.0007996},      {1e-3f, -9.9664142, -30.0018967},
            {12345.678f, 13.5915970, 40.9147844}, {0.7f, -0.5149163, -1.5500525},
            {2.5f, 1.3219281, 3.9794001},         {0.25f, -2.0000000, -6.0206000},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(trx_fast_log2(c.x), c.log2, 2e-6) << c.x;
        EXPECT_NEAR(trx_fast_db(c.x), c.db, 1e-5) << c.x;
    }
}

TEST(TrxGain, TxGainCappedAndChangesFlagged)
{
    GainHost h("{tx_gain_max: 60}");
    ASSERT_NE(h.s, nullptr);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 0), 10);
    // Output power 0 dBm: the driver allows 60 dB; the gains stay below.
    EXPECT_EQ(trx_set_gain_for_power(h.s, 0, 0, 3), 0);
    EXPECT_DOUBLE_EQ(trx_host(h.s)->ports[0].max_tx_gain, 60);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 0), 10);
    int sets = h.driver_gain_sets();
    trx_set_tx_gain(h.s, 0, 90);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 0), 60);
    EXPECT_EQ(h.driver_gain_sets(), sets + 1);
    trx_poll_events(h.s);
    EXPECT_EQ(h.events[0], 1);
    trx_set_tx_gain(h.s, 0, 60);
    EXPECT_EQ(h.driver_gain_sets(), sets + 1);
    trx_poll_events(h.s);
    EXPECT_EQ(h.events[0], 1);
    // A lower cap than the current gain brings the gain to cap − margin.
    EXPECT_EQ(trx_set_gain_for_power(h.s, 0, 20, 3), 0);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 0), 37);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 1), 11); // 11 < 40: untouched
    EXPECT_EQ(trx_set_gain_for_power(h.s, 0, 200, 0), -1);
    trx_set_rx_gain(h.s, 0, 5);
    trx_poll_events(h.s);
    EXPECT_EQ(h.events[1], 1);
    double g;
    int64_t f;
    int port;
    EXPECT_EQ(trx_rx_channel_info(h.s, 0, &g, &f, &port), 0);
    EXPECT_DOUBLE_EQ(g, 5);
    EXPECT_EQ(trx_tx_channel_info(h.s, 5, &g, &f, &port), -1);
}

TEST(TrxGain, WithoutCapSlotGainForPowerFails)
{
    GainHost h("{}");
    ASSERT_NE(h.s, nullptr);
    EXPECT_EQ(trx_set_gain_for_power(h.s, 0, 0, 0), -1);
}

TEST(TrxPower, AbsoluteTxPower)
{
    GainHost h("{abs_tx_power: 20}");
    ASSERT_NE(h.s, nullptr);
    trx_set_port_power_offset(h.s, 0, 3);
    float v = 1;
    // Nothing stored: the driver's value plus the port offset.
    EXPECT_EQ(trx_get_abs_tx_power(h.s, &v, 0), 0);
    EXPECT_FLOAT_EQ(v, 23);
    EXPECT_EQ(trx_set_abs_tx_power(h.s, 1, 10), 0);
    EXPECT_EQ(trx_get_abs_tx_power(h.s, &v, 1), 0);
    EXPECT_FLOAT_EQ(v, 10);
    // -100 dBm or below counts as unset.
    EXPECT_EQ(trx_set_abs_tx_power(h.s, 1, -100), 0);
    EXPECT_EQ(trx_get_abs_tx_power(h.s, &v, 1), 0);
    EXPECT_FLOAT_EQ(v, 23);
    EXPECT_EQ(trx_set_abs_tx_power(h.s, 2, 10), -1);
    EXPECT_EQ(trx_get_abs_tx_power(h.s, &v, 2), -1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(trx_get_abs_rx_power(h.s, &v, 0), -1);
    EXPECT_EQ(v, 0);

    GainHost n("{}");
    ASSERT_NE(n.s, nullptr);
    v = 5;
    EXPECT_EQ(trx_get_abs_tx_power(n.s, &v, 0), -1);
    EXPECT_EQ(v, 0);
}

TEST(TrxPower, MeterMeanAndPeak)
{
    // One TX channel at 10 dBm full scale, 30.72 MHz.
    GainHost h("{}", 1, 1, 30720000);
    ASSERT_NE(h.s, nullptr);
    trx_set_abs_tx_power(h.s, 0, 10);
    float mean = 0, peak = 0;
    // Arming: nothing counted yet.
    EXPECT_EQ(trx_power_meter_read(h.s, 0, &mean, &peak, 1.0, 0), -1);
    EXPECT_EQ(trx_host(h.s)->ports[0].meter.win_len, 30720);
    EXPECT_EQ(trx_power_meter_read(h.s, 0, &mean, &peak, 1.0, 0), -1);
    // One window at amplitude 0.5 (power 0.25), one at 0.1 (0.01), then
    // as much silence as both.
    std::vector<std::complex<float>> a(30720, {0.5f, 0.0f}), b(30720, {0.0f, 0.1f});
    const void *w[1] = {a.data()};
    TrxWriteMeta meta{};
    trx_write(h.s, 0, w, 30720, 0, &meta, 0);
    w[0] = b.data();
    trx_write(h.s, 30720, w, 30720, 0, &meta, 0);
    meta.flags = TRX_WRITE_FLAG_NO_SAMPLES;
    trx_write(h.s, 61440, w, 61440, 0, &meta, 0);
    EXPECT_EQ(trx_power_meter_read(h.s, 0, &mean, &peak, 1.0, 0), 0);
    // Mean: (0.25 + 0.01) / 4 × 10 = 0.65 → fast dB; peak: 0.25 × 10 = 2.5.
    // Reference values: python chord evaluation (see MatchesChordTable).
    EXPECT_NEAR(mean, trx_fast_db(0.65f), 1e-4);
    EXPECT_NEAR(mean, 10 * std::log10(0.65), 0.01);
    EXPECT_NEAR(peak, 3.9794001, 1e-4);
    EXPECT_EQ(trx_power_meter_read(h.s, 0, &mean, &peak, 1.0, 1), -1);
    EXPECT_EQ(trx_host(h.s)->ports[0].meter.enabled, 0);
}

// A driver's variadic logging front end over host_vlog.
static void
driver_log(TrxDriverState *s, int level, int dir, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    s->host_vlog(s, level, dir, fmt, ap);
    va_end(ap);
}

TEST(TrxLog, AgcReportDriverLogAndInfoText)
{
    char path[] = "/tmp/trx_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    LogCtx *log = lte_log_new(0);
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(lte_log_open_file(log, path), 0);
    lte_log_set_level(log, LOG_LAYER_TRX, LOG_LEVEL_INFO);

    JSONParseContext *ctx = json_parse_ctx_new(0);
    JSONValue *cfg = json_parse(ctx, "{agc_every: 2}", "radio.cfg", 1, 1);
    std::string prog = std::string(NORVEX_BIN_DIR) + "/prog";
    TrxLoadRequest req{};
    req.prog_path = prog.c_str();
    req.name = "loopback";
    req.rf_driver = cfg;
    req.log = log;
    TrxDriverState *s = trx_driver_load(&req);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->host_vlog, nullptr);
    TrxStartParams prm{};
    trx_params_init(&prm, 2, 1, 1);
    prm.sample_rate[0] = {1920000, 1};
    prm.tx_port_channels[0] = 1;
    prm.rx_port_channels[0] = 2;
    prm.rx_gain[0] = 12.5;
    prm.rx_gain[1] = 3;
    ASSERT_EQ(trx_set_params(s, &prm), 0);
    ASSERT_EQ(trx_start(s), 0);
    // The second read reports an AGC change.
    std::vector<std::complex<float>> b0(16), b1(16);
    void *b[2] = {b0.data(), b1.data()};
    for (int i = 0; i < 2; i++) {
        TrxReadMeta meta{};
        int64_t ts;
        ASSERT_EQ(trx_read(s, &ts, b, 16, 0, &meta), 16);
        EXPECT_EQ(meta.flags, TRX_READ_FLAG_META | TRX_READ_FLAG_AGC);
    }
    // The driver's own messages, filtered by the layer's level.
    auto drv_log = [&](int level, int dir, const char *text) {
        driver_log(s, level, dir, "%s\n", text);
    };
    drv_log(LOG_LEVEL_INFO, 1, "driver says hello");
    drv_log(LOG_LEVEL_DEBUG, 0, "driver debug hidden");
    trx_driver_end(s);
    trx_params_free(&prm);
    lte_log_free(log);
    std::ifstream f(path);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_NE(text.find("AGC: rx0=12.5 rx1=3.0"), std::string::npos) << text;
    EXPECT_NE(text.find("driver says hello"), std::string::npos) << text;
    EXPECT_EQ(text.find("driver debug hidden"), std::string::npos) << text;
    // The driver's information text, lines after the first indented.
    EXPECT_NE(text.find("loopback info=(none) double=-1\n        ports=1"), std::string::npos)
            << text;
    json_free(cfg);
    json_parse_ctx_free(ctx);
}
