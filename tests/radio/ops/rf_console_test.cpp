// Console commands of the radio against the dummy, loopback and probe
// drivers: expected texts per command line.
#include "ops_fixture.h"

#include "libcutils/thread.h"
#include "radio/trx_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

struct ConsoleCase {
    const char *line;
    const char *expected;
};

// One port, four TX channels (gains 10..13), two RX channels (30, 31).
const ConsoleCase gain_cases[] = {
        {"tx_gain", "Chan Port Gain(dB)\n TX0    0     10.0\n TX1    0     11.0\n"
                    " TX2    0     12.0\n TX3    0     13.0\n"},
        {"tx_gain 10 7", "Invalid channel number, should be from 0 to 3\n"},
        {"tx_gain 10 -1", "Invalid channel number, should be from 0 to 3\n"},
        {"tx_gain 5 0x2", ""},
        {"tx_gain", "Chan Port Gain(dB)\n TX0    0     10.0\n TX1    0     11.0\n"
                    " TX2    0      5.0\n TX3    0     13.0\n"},
        {"tx_gain 20.5", ""},
        {"tx_gain", "Chan Port Gain(dB)\n TX0    0     20.5\n TX1    0     20.5\n"
                    " TX2    0     20.5\n TX3    0     20.5\n"},
        {"rx_gain", "Chan Port Gain(dB)\n RX0    0     30.0\n RX1    0     31.0\n"},
        {"rx_gain 40 1", ""},
        {"rx_gain 40 2", "Invalid channel number, should be from 0 to 1\n"},
        {"rx_gain", "Chan Port Gain(dB)\n RX0    0     30.0\n RX1    0     40.0\n"},
        {"abs_tx_power", "Chan Port Abs TX Power(dB)\n TX0    0      0.0\n TX1    0      0.0\n"
                         " TX2    0      0.0\n TX3    0      0.0\n"},
        {"abs_tx_power 12.5 1", ""},
        {"abs_tx_power 3 4", "Invalid channel number, should be from 0 to 3\n"},
        {"abs_tx_power", "Chan Port Abs TX Power(dB)\n TX0    0      0.0\n TX1    0     12.5\n"
                         " TX2    0      0.0\n TX3    0      0.0\n"},
        {"abs_tx_power -7", ""},
        {"abs_tx_power", "Chan Port Abs TX Power(dB)\n TX0    0     -7.0\n TX1    0     -7.0\n"
                         " TX2    0     -7.0\n TX3    0     -7.0\n"},
        {"!rf rx_ta_offset 16", "RF port 0, RX sample offset: 256\n"},
        {"!rf rx_ta_offset 0.5", "RF port 0, RX sample offset: 8\n"},
};

TEST(RfConsole, GainAndPowerTexts)
{
    for (const char *driver : {"dummy", "loopback"}) {
        OpsHost h(driver, "{}", {{4, 2, 30720000}});
        ASSERT_NE(h.s, nullptr) << driver;
        OpsConsole con(h.s);
        for (const auto &c : gain_cases)
            EXPECT_EQ(con.run(c.line), c.expected) << driver << ": " << c.line;
        EXPECT_EQ(trx_host(h.s)->ports[0].rx_ts_offset, 8);
    }
}

TEST(RfConsole, SyntaxOnBadArguments)
{
    OpsHost h("loopback", "{}", {{1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    const char *lines[] = {
            "tx_gain 1 2 3", "tx_gain abc",      "rx_gain 1e999", "abs_tx_power x 0",
            "!rf",           "!rf rx_ta_offset", "!rf other 3",   "!rf rx_ta_offset z"};
    for (const char *l : lines) {
        std::string out = con.run(l);
        EXPECT_EQ(out.rfind("Syntax: ", 0), 0u) << l << ": " << out;
    }
    EXPECT_NE(con.run("tx_gain 1 2 3").find("Set the analog transmit gain (in dB)."),
              std::string::npos);
    EXPECT_DOUBLE_EQ(trx_get_tx_gain(h.s, 0), 10);
}

TEST(RfConsole, AbsPowerWithoutPorts)
{
    OpsHost h("loopback", "{}", {});
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    EXPECT_EQ(con.run("abs_tx_power 3"), "No channel defined\n");
    EXPECT_EQ(con.run("tx_gain 3 0"), "Invalid channel number, should be from 0 to -1\n");
}

TEST(RfConsole, RfInfoAtOnceWithoutDriverText)
{
    OpsHost h("dummy", "{}", {{2, 1, 1920000}, {1, 1, 3840000}});
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    EXPECT_EQ(con.run("rf_info"), "\nTRX API version 15\n"
                                  " Chan Port Gain(dB)   Freq(MHz)\n"
                                  "  TX0    0     10.0 2680.000000\n"
                                  "  TX1    0     11.0 2680.000000\n"
                                  "  TX2    1     12.0 2700.000000\n"
                                  "  RX0    0     30.0 2560.000000\n"
                                  "  RX1    1     31.0 2580.000000\n");
    EXPECT_FALSE(con.mon->suspended);
    // The calibration of a driver without one does nothing.
    EXPECT_EQ(con.run("rf_cal"), "");
    EXPECT_FALSE(con.mon->suspended);
}

// Waits for the driver thread's result and lets the main thread print it.
std::string
poll_until(OpsHost &h, OpsConsole &con, size_t min_len)
{
    for (int i = 0; i < 500 && con.out.size() < min_len; i++) {
        usleep(2000);
        trx_poll_events(h.s);
    }
    return con.out;
}

TEST(RfConsole, RfInfoThroughDriverThread)
{
    OpsHost h("loopback", "{info: \"lab\"}", {{1, 1, 1920000}});
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    trx_set_rx_ta_offset(h.s, 2.5);
    EXPECT_EQ(con.run("rf_info"), "");
    EXPECT_TRUE(con.mon->suspended);
    int64_t counts[2];
    ASSERT_EQ(trx_get_stats(h.s, counts), 0);
    std::string out = poll_until(h, con, 10);
    char stats[128];
    snprintf(stats, sizeof(stats), "TX underflows=%lld RX overflows=%lld\n", (long long)counts[0],
             (long long)counts[1]);
    EXPECT_EQ(out, std::string("\nTRX API version 15\n"
                               " Chan Port Gain(dB)   Freq(MHz)\n"
                               "  TX0    0     10.0 2680.000000\n"
                               "  RX0    0     30.0 2560.000000\n") +
                           stats +
                           "RX ta offset=2.5\n"
                           "loopback info=lab double=-1\nports=1\n");
    EXPECT_FALSE(con.mon->suspended);
}

TEST(RfConsole, CalibrationThroughDriverThread)
{
    OpsHost h("probe", "{}", {{1, 1, 1920000}}, "../tests/drivers");
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    EXPECT_EQ(con.run("rf_cal"), "");
    EXPECT_TRUE(con.mon->suspended);
    EXPECT_EQ(poll_until(h, con, 1), "VCXO stored: 1234\n");
    EXPECT_FALSE(con.mon->suspended);
    // Two requests before the main thread polls: both texts, in order.
    con.run("rf_info");
    con.run("rf_cal");
    std::string out;
    for (int i = 0; i < 1000 && (out.find("VCXO") == std::string::npos ||
                                 out.find("serial") == std::string::npos);
         i++)
        out = poll_until(h, con, out.size() + 1);
    EXPECT_NE(out.find("probe radio\nserial=42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("VCXO stored: 1234\n"), std::string::npos) << out;
    EXPECT_FALSE(con.mon->suspended);
}

// Unregistering while a driver call runs on its thread waits for the call
// (the thread publishes its text into the registration's record); the
// unprinted text is dropped.
TEST(RfConsole, UnregisterWaitsForARunningDriverCall)
{
    OpsHost h("probe", "{}", {{1, 1, 1920000}}, "../tests/drivers");
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    EXPECT_EQ(con.run("rf_cal"), ""); // the probe's calibration takes 20 ms
    trx_unregister(h.s);
    EXPECT_EQ(trx_host(h.s)->ops_opaque, nullptr);
    usleep(40000);
    trx_poll_events(h.s);
    EXPECT_EQ(con.out, "");
}

int
no_thread(DsuThread **, void *(*)(void *), void *)
{
    return -1;
}

// When the driver call cannot get its thread, the console stays usable
// (nothing suspended) and says what happened.
TEST(RfConsole, FailedThreadStartLeavesInputAlone)
{
    OpsHost h("probe", "{}", {{1, 1, 1920000}}, "../tests/drivers");
    ASSERT_NE(h.s, nullptr);
    OpsConsole con(h.s);
    trx_cmd_set_thread_starter(no_thread);
    std::string out = con.run("rf_info");
    EXPECT_FALSE(con.mon->suspended);
    EXPECT_EQ(out.rfind("\nTRX API version 15\n", 0), 0u) << out;
    EXPECT_EQ(out.find("probe radio"), std::string::npos) << out;
    EXPECT_EQ(con.run("rf_cal"), "Can't start the calibration\n");
    EXPECT_FALSE(con.mon->suspended);
    trx_cmd_set_thread_starter(nullptr);
    // With threads again the call goes through.
    EXPECT_EQ(con.run("rf_cal"), "");
    EXPECT_TRUE(con.mon->suspended);
    EXPECT_EQ(poll_until(h, con, 1), "VCXO stored: 1234\n");
    EXPECT_FALSE(con.mon->suspended);
}

} // namespace
