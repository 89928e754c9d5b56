// Remote-API messages of the radio, over a WebSocket connection: gains,
// output power, TX powers, the driver's "trx" messages and events, and the
// radio statistics of "stats".
#include "ops_fixture.h"
#include "ws_client.h"

#include "radio/trx_ops.h"

#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{

struct Remote {
    OpsHost h;
    OpsServer srv;
    WsClient c;
    bool ok = false;

    Remote(const std::string &name, const std::string &json, const std::vector<OpsPort> &ports,
           const std::string &dir = "")
        : h(name, json, ports, dir)
    {
        if (!h.s)
            return;
        TrxDriverState *s = h.s;
        if (!srv.start(s, [s](ComServer *com) { trx_register_remote(com, s); }))
            return;
        ok = c.open(com_get_port(srv.com), true);
    }
};

// Writes @p blocks blocks of @p n samples of amplitude @p a on every TX
// channel of port 0 and reads them back.
void
radio_io(TrxDriverState *s, int tx, int rx, int blocks, int n, float a, int64_t *ts)
{
    std::vector<std::vector<TrxComplex>> txb((size_t)tx, std::vector<TrxComplex>((size_t)n));
    std::vector<std::vector<TrxComplex>> rxb((size_t)rx, std::vector<TrxComplex>((size_t)n));
    std::vector<const void *> tp;
    std::vector<void *> rp;
    for (auto &b : txb) {
        for (auto &x : b)
            x = {a, 0};
        tp.push_back(b.data());
    }
    for (auto &b : rxb)
        rp.push_back(b.data());
    for (int k = 0; k < blocks; k++) {
        TrxWriteMeta wm{};
        trx_write(s, *ts, tp.data(), n, 0, &wm, 0);
        TrxReadMeta rm{};
        int64_t rts = 0;
        trx_read(s, &rts, rp.data(), n, 0, &rm);
        *ts += n;
    }
}

TEST(RfRemote, GainsAndOffsets)
{
    Remote r("loopback", "{}", {{3, 2, 30720000}});
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"rf\",\"tx_gain\":[1,2]}");
    EXPECT_NE(json_member(rep, "error").find("expecting 3 value(s)"), std::string::npos) << rep;
    EXPECT_EQ(json_member(rep, "tx_gain"), "[10,11,12]") << rep;
    EXPECT_EQ(json_member(rep, "rx_gain"), "[30,31]") << rep;
    EXPECT_NE(json_member(rep, "rf_info").find("loopback info="), std::string::npos) << rep;

    rep = r.c.call("{\"message\":\"rf_gain\",\"tx_gain\":7,\"tx_channel_index\":1,"
                   "\"rx_gain\":[40,41],\"rx_ta_offset\":16}");
    EXPECT_EQ(json_member(rep, "error"), "(none)") << rep;
    EXPECT_EQ(json_member(rep, "tx_gain"), "[10,7,12]") << rep;
    EXPECT_EQ(json_member(rep, "rx_gain"), "[40,41]") << rep;
    EXPECT_EQ(json_member(rep, "rx_ta_offset"), "16") << rep;
    EXPECT_EQ(trx_host(r.h.s)->ports[0].rx_ts_offset, 256);

    rep = r.c.call("{\"message\":\"rf\",\"tx_gain\":5}");
    EXPECT_EQ(json_member(rep, "tx_gain"), "[5,5,5]") << rep;
    rep = r.c.call("{\"message\":\"rf\",\"tx_channel_index\":3,\"tx_gain\":1}");
    EXPECT_NE(json_member(rep, "error"), "(none)") << rep;
    rep = r.c.call("{\"message\":\"rf\",\"rx_channel_index\":0}");
    EXPECT_NE(json_member(rep, "error").find("rx_gain"), std::string::npos) << rep;
}

TEST(RfRemote, PowerMeterAndTxPower)
{
    Remote r("loopback", "{abs_tx_power: 20}", {{2, 1, 1920000}});
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"rf_power\"}");
    EXPECT_EQ(json_member(rep, "rf_ports"), "[null]") << rep;
    int64_t ts = 0;
    radio_io(r.h.s, 2, 1, 4, 1920, 0.5f, &ts);
    rep = r.c.call("{\"message\":\"rf_power\",\"peak_sampling_time\":1}");
    // Two channels of mean energy 0.25 at 20 dBm for 0 dBFS: 10 log10(0.5) + 20.
    const double expect = 10 * log10(2 * 0.25) + 20;
    const double rounded = round(expect * 10) / 10;
    char want[64];
    snprintf(want, sizeof(want), "[{\"power\":%.15g,\"peak\":%.15g}]", rounded, rounded);
    EXPECT_EQ(json_member(rep, "rf_ports"), want) << rep;
    rep = r.c.call("{\"message\":\"rf_power\",\"disable\":true}");
    EXPECT_EQ(json_member(rep, "rf_ports"), "(none)") << rep;
    rep = r.c.call("{\"message\":\"rf_power\",\"disable\":3}");
    EXPECT_NE(json_member(rep, "error"), "(none)") << rep;

    rep = r.c.call("{\"message\":\"tx_power\"}");
    EXPECT_EQ(json_member(rep, "samples"),
              "[{\"tx_gain\":10,\"abs_tx_power\":20},{\"tx_gain\":11,\"abs_tx_power\":20}]")
            << rep;
}

TEST(RfRemote, TrxWithoutDriverHandler)
{
    Remote r("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"trx\",\"mode\":\"echo\"}");
    EXPECT_EQ(json_member(rep, "error"), "\"API not available with your TRX driver\"") << rep;
}

TEST(RfRemote, TrxDriverMessages)
{
    Remote r("probe", "{}", {{1, 1, 1920000}}, "../tests/drivers");
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"trx\",\"mode\":\"echo\",\"x\":3}");
    EXPECT_EQ(json_member(rep, "y"), "6") << rep;
    EXPECT_EQ(json_member(rep, "s"), "\"probe\"") << rep;
    EXPECT_EQ(json_member(rep, "get_result"), "0") << rep;
    EXPECT_EQ(json_member(rep, "type_result"), "-2") << rep;
    rep = r.c.call("{\"message\":\"trx\",\"mode\":\"echo\"}");
    EXPECT_EQ(json_member(rep, "get_result"), "-1") << rep;

    // Finished later from a driver thread, before the time-out.
    int64_t t0 = ops_now_ms();
    rep = r.c.call("{\"message\":\"trx\",\"mode\":\"later\",\"delay\":50}");
    EXPECT_EQ(json_member(rep, "done"), "\"later\"") << rep;
    EXPECT_EQ(json_member(rep, "timeout"), "(none)") << rep;
    EXPECT_GE(ops_now_ms() - t0, 45);

    // Only the time-out: the reply says so, the callback then ends it.
    rep = r.c.call("{\"message\":\"trx\",\"mode\":\"expire\"}");
    EXPECT_EQ(json_member(rep, "timeout"), "true") << rep;

    // Neither finished nor a time-out: 1000 ms, then the warning.
    t0 = ops_now_ms();
    rep = r.c.call("{\"message\":\"trx\",\"mode\":\"lost\"}");
    EXPECT_EQ(json_member(rep, "warning"), "\"TRX driver internal error\"") << rep;
    EXPECT_EQ(json_member(rep, "timeout"), "true") << rep;
    EXPECT_GE(ops_now_ms() - t0, 950);
}

TEST(RfRemote, TrxEventToListeners)
{
    Remote r("probe", "{}", {{1, 1, 1920000}}, "../tests/drivers");
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"trx\",\"mode\":\"event\"}");
    EXPECT_EQ(json_member(rep, "listeners"), "0") << rep;
    rep = r.c.call("{\"message\":\"register\",\"register\":\"trx\"}");
    EXPECT_EQ(json_member(rep, "error"), "(none)") << rep;
    ASSERT_TRUE(r.c.send_text("{\"message\":\"trx\",\"mode\":\"event\"}"));
    std::string a = r.c.message(), b = r.c.message();
    std::string reply = a.find("listeners") != std::string::npos ? a : b;
    std::string ev = a.find("listeners") != std::string::npos ? b : a;
    EXPECT_EQ(json_member(reply, "listeners"), "1") << reply;
    EXPECT_EQ(json_member(ev, "message"), "\"trx\"") << ev;
    EXPECT_EQ(json_member(ev, "note"), "\"hello\"") << ev;
}

TEST(RfRemote, StatisticsPerConnection)
{
    Remote r("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_TRUE(r.ok);
    std::string rep = r.c.call("{\"message\":\"stats\",\"rf\":true,\"samples\":true}");
    // A new subscriber has no snapshot yet.
    EXPECT_EQ(json_member(rep, "rf"), "(none)") << rep;
    EXPECT_EQ(json_member(rep, "tx_channels"), "[{\"gain\":10,\"freq\":2680,\"port\":0}]") << rep;
    EXPECT_EQ(json_member(rep, "rx_channels"), "[{\"gain\":30,\"freq\":2560,\"port\":0}]") << rep;
    EXPECT_EQ(trx_atomic_load(&trx_host(r.h.s)->ports[0].stats_enabled), 2);
    int64_t ts = 0;
    radio_io(r.h.s, 1, 1, 10, 1000, 0.5f, &ts);
    rep = r.c.call("{\"message\":\"stats\",\"rf\":true,\"samples\":true}");
    std::string rf = json_member(rep, "rf");
    EXPECT_NE(rf.find("\"rx_count\":10000"), std::string::npos) << rep;
    EXPECT_NE(rf.find("\"tx_count\":10000"), std::string::npos) << rep;
    // |0.5|^2: -6.0 dBFS, no saturation.
    EXPECT_EQ(json_member(rep, "samples"),
              "{\"tx\":[{\"rms\":-6,\"max\":-6,\"rms_dbm\":-6,\"sat\":0,\"count\":10000}],"
              "\"rx\":[{\"rms\":-6,\"max\":-6,\"rms_dbm\":-6,\"sat\":0,\"count\":10000}]}")
            << rep;
    // Without options the subscriber goes, and so does the measurement.
    rep = r.c.call("{\"message\":\"stats\"}");
    EXPECT_EQ(json_member(rep, "rf"), "(none)") << rep;
    EXPECT_EQ(trx_atomic_load(&trx_host(r.h.s)->ports[0].stats_enabled), 0);
    rep = r.c.call("{\"message\":\"stats\",\"rf\":\"yes\"}");
    EXPECT_NE(json_member(rep, "error"), "(none)") << rep;
    // A subscriber is released with its connection.
    rep = r.c.call("{\"message\":\"stats\",\"samples\":true}");
    EXPECT_EQ(trx_atomic_load(&trx_host(r.h.s)->ports[0].stats_enabled), 1);
    r.c.close_now();
    for (int i = 0; i < 200 && trx_atomic_load(&trx_host(r.h.s)->ports[0].stats_enabled); i++)
        usleep(5000);
    EXPECT_EQ(trx_atomic_load(&trx_host(r.h.s)->ports[0].stats_enabled), 0);
}

} // namespace
