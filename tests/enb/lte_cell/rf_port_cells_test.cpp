// The RF port's side of its cells: transmit and receive streams made by the
// first cell and checked against every further cell (in order, with their
// texts), the latency rule, the handler choice and the RX timestamp offset.
#include "child_exit.h"

#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/rf_port.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <string>
#include <vector>

using enb_test::Exit;
using enb_test::run_child;

namespace
{

class RfPortCells : public testing::Test
{
  protected:
    void SetUp() override
    {
        memset(&port, 0, sizeof port);
        port.index = 0;
        port.sample_rate = 1920000;
        port.rate_mult = 1;
        port.n_subband = 1;
        memset(tdd, 0, sizeof tdd);
        cfg = static_cast<EnbConfig *>(calloc(1, sizeof(EnbConfig)));
    }
    void TearDown() override
    {
        rf_port_streams_end(&port);
        free(cfg);
    }
    void dl(int n_ant, int cp = 0, int mu = 0, int is_tdd = 0)
    {
        rf_port_dl_out_state_init(&port, n_ant, cp, mu, is_tdd, tdd, 0.0f, cfg);
    }
    void ul(int n_ant, int cp = 0, int mu = 0, int prach = 1, int fmt = 0, int ta = 0)
    {
        rf_port_ul_in_state_init(&port, n_ant, cp, mu, prach, fmt, 0, 0, cfg, nullptr, ta, nullptr);
    }
    RfPort port;
    RfPortTddConfig tdd[2];
    EnbConfig *cfg = nullptr;
};

} // namespace

TEST_F(RfPortCells, TwoCellsShareThePortStreams)
{
    dl(2);
    ASSERT_NE(port.output, nullptr);
    LteOutput *out = port.output;
    EXPECT_EQ(port.n_dl_ant, 2);
    EXPECT_EQ(port.scs, 15000);
    dl(2);
    EXPECT_EQ(port.output, out);
    EXPECT_EQ(port.n_dl_ant, 2);
    ul(2);
    ASSERT_NE(port.input, nullptr);
    LteInput *in = port.input;
    // A cell without PRACH passes the preamble-format check.
    ul(2, 0, 0, 0);
    EXPECT_EQ(port.input, in);
    // Without a radio host the stream is pushed by the port's read loop.
    EXPECT_EQ(port.handler_kind, RF_PORT_HANDLER_RX);
}

TEST_F(RfPortCells, DownlinkChecksInOrder)
{
    struct Case {
        const char *name;
        int n_ant, cp, mu, tdd, tdd_start;
        const char *err;
    };
    // The first cell: 1 antenna, normal CP, TDD with DL burst start 56.
    const Case cases[] = {
            {"antennas first", 2, 1, 0, 0, 56,
             "n_antenna_dl must be the same for all cells on the same RF port\n"},
            {"cyclic prefix", 1, 1, 0, 1, 56,
             "DL cyclic_prefix must be the same for all cells on the same RF port\n"},
            {"FDD on a TDD port", 1, 0, 0, 0, 56,
             "all cells must be TDD or FDD on the same RF port\n"},
            {"TDD pattern", 1, 0, 0, 1, 42,
             "all cells must have same TDD configuration on the same RF port\n"},
            {"subcarrier spacing", 1, 0, 1, 1, 56,
             "all cells must have the subcarrier spacing on the same RF port\n"},
    };
    tdd[0] = {70, 1, {56, 0}, {38, 0}};
    tdd[1] = {70, 1, {26, 0}, {30, 0}};
    dl(1, 0, 0, 1);
    ASSERT_NE(port.output, nullptr);
    EXPECT_EQ(port.tdd[0].start[0], 56);
    // The TDD sample value: sample rate x 4 / 7.68 MHz.
    EXPECT_EQ(port.tdd_samples, 1);
    for (const Case &c : cases) {
        RfPortTddConfig t[2] = {tdd[0], tdd[1]};
        t[0].start[0] = c.tdd_start;
        const Exit e = run_child([&] {
            rf_port_dl_out_state_init(&port, c.n_ant, c.cp, c.mu, c.tdd, t, 0.0f, cfg);
        });
        EXPECT_EQ(e.status, 1) << c.name;
        EXPECT_EQ(e.err, c.err) << c.name;
    }
}

TEST_F(RfPortCells, UplinkChecksInOrder)
{
    struct Case {
        const char *name;
        int n_ant, cp, mu, prach, fmt, ta;
        const char *err;
    };
    const Case cases[] = {
            {"antennas first", 2, 1, 0, 1, 0, 0,
             "n_antenna_ul must be the same for all cells on the same RF port\n"},
            {"cyclic prefix", 1, 1, 0, 1, 0, 0,
             "UL cyclic_prefix must be the same for all cells on the same RF port\n"},
            {"subcarrier spacing", 1, 0, 1, 1, 0, 0,
             "all cells must be have the subcarrier spacing on the same RF port\n"},
            {"preamble format", 1, 0, 0, 1, 1, 0,
             "preamble format must be the same for all cells on the same RF port\n"},
            {"timing advance", 1, 0, 0, 1, 0, 39,
             "UL timing advance offset must be the same for all cells on the same RF port\n"},
    };
    dl(1);
    ul(1);
    ASSERT_NE(port.input, nullptr);
    for (const Case &c : cases) {
        const Exit e = run_child([&] { ul(c.n_ant, c.cp, c.mu, c.prach, c.fmt, c.ta); });
        EXPECT_EQ(e.status, 1) << c.name;
        EXPECT_EQ(e.err, c.err) << c.name;
    }
}

TEST_F(RfPortCells, PrachCellOnAPortWithoutPrach)
{
    dl(1);
    ul(1, 0, 0, 0);
    const Exit e = run_child([&] { ul(1, 0, 0, 1); });
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "preamble format must be the same for all cells on the same RF port\n");
}

TEST_F(RfPortCells, StreamsThatCannotBeCreated)
{
    // More than 16 antennas x streams are refused by the streams.
    Exit e = run_child([&] { dl(17); });
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "Could not initialize DL output\n");
    e = run_child([&] { ul(17); });
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "Could not initialize UL input\n");
}

TEST_F(RfPortCells, LatencyRule)
{
    port.sample_rate = 23040000;
    testing::internal::CaptureStdout();
    EXPECT_EQ(rf_port_adjust_latency(&port, 3), 2);
    EXPECT_EQ(rf_port_adjust_latency(&port, 4), 3);
    EXPECT_EQ(rf_port_adjust_latency(&port, 2), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Warning: latency on rf port 0 adjusted to 4000us\n"
                   "Warning: latency on rf port 0 adjusted to 4000us\n");
    // (latency - 1) subframes of samples.
    EXPECT_EQ(port.tx_sample_offset, 3 * 23040);
}

// Symbol starts summed symbol by symbol from the cyclic-prefix lengths of
// the LTE and NR numerologies (the first symbol of each half subframe has
// the longer normal prefix), against the port's conversion.
TEST_F(RfPortCells, SymbolsToSamples)
{
    struct Case {
        int rate, mu, cp;
        int n_u, cp_first, cp_other;
    } cases[] = {
            {30720000, 0, 0, 2048, 160, 144}, {1920000, 0, 0, 128, 10, 9},
            {61440000, 1, 0, 2048, 176, 144}, {122880000, 2, 0, 2048, 208, 144},
            {30720000, 0, 1, 2048, 512, 512}, {23040000, 0, 0, 1536, 120, 108},
    };
    for (const Case &c : cases) {
        port.sample_rate = c.rate;
        port.dl_mu = c.mu;
        port.dl_cp = c.cp;
        const int per_half = (c.cp ? 6 : 7) << c.mu;
        int64_t pos = 0;
        for (int l = 0; l <= 4 * per_half; l++) {
            ASSERT_EQ(rf_port_symbols_to_samples(&port, l), pos)
                    << "rate " << c.rate << " mu " << c.mu << " cp " << c.cp << " symbol " << l;
            pos += c.n_u + (l % per_half == 0 ? c.cp_first : c.cp_other);
        }
        EXPECT_EQ(rf_port_symbols_to_samples(&port, -per_half), -(c.rate / 2000));
    }
}

TEST_F(RfPortCells, TransmitWindowsInSamples)
{
    port.sample_rate = 30720000;
    port.dl_mu = 0;
    port.dl_cp = 0;
    RfPortTxWindows w;
    EXPECT_EQ(rf_port_tx_windows(&port, &w), -1) << "no windows";
    // A 10 ms period; a subframe from symbol 0 and half a subframe from
    // symbol 70, taken relative to a sample offset of 1000.
    port.win_period = 140;
    port.win_count = 2;
    port.win_start[0] = 0;
    port.win_len[0] = 14;
    port.win_start[1] = 70;
    port.win_len[1] = 7;
    port.win_sample_offset = 1000;
    ASSERT_EQ(rf_port_tx_windows(&port, &w), 0);
    EXPECT_EQ(w.period, 307200u);
    EXPECT_EQ(w.start[0], 307200u - 1000u) << "a negative start wraps into the period";
    EXPECT_EQ(w.len[0], 30720);
    EXPECT_EQ(w.start[1], 153600u - 1000u);
    EXPECT_EQ(w.len[1], 15360);
    // A window beyond the count is zero; a start past the period wraps.
    port.win_count = 1;
    port.win_start[0] = 141;
    port.win_sample_offset = 0;
    ASSERT_EQ(rf_port_tx_windows(&port, &w), 0);
    EXPECT_EQ(w.start[0], 2208u);
    EXPECT_EQ(w.start[1], 0u);
    EXPECT_EQ(w.len[1], 0);
    port.win_period = 0;
    EXPECT_EQ(rf_port_tx_windows(&port, &w), -1) << "no period";
}

TEST_F(RfPortCells, RxTimestampOffset)
{
    // The receive delay counted at 1.92 MHz, at the port's rate, plus the
    // TDD timing-advance offset (624 Ts = 39 samples at 1.92 MHz).
    port.sample_rate = 7680000;
    port.rate_mult = 4;
    cfg->rx_ta_offset = 2.3;
    dl(1);
    const int ta = (int)lrint(39.0 * 7680000 / 1920000);
    ul(1, 0, 0, 1, 0, ta);
    EXPECT_EQ(port.ta_offset, 156);
    EXPECT_EQ(port.rx_ts_offset, (int64_t)lrint(7680000 * 2.3 / 1920000) + 156);
}

namespace
{

// The strongest bin of every symbol the port's receive stream transforms.
struct PeakDemod {
    int fft_len = 0;
    std::vector<int> peaks;
    static void symbol(void *opaque, CFloat *buf, int, int)
    {
        PeakDemod *d = static_cast<PeakDemod *>(opaque);
        if (!buf)
            return;
        int best = 0;
        float best_p = -1;
        for (int k = 0; k < d->fft_len; k++) {
            const float p = buf[k].re * buf[k].re + buf[k].im * buf[k].im;
            if (p > best_p) {
                best_p = p;
                best = k;
            }
        }
        d->peaks.push_back(best - d->fft_len / 2);
    }
};

} // namespace

// A tone received 15 kHz (one sub-carrier) above the port's centre: the
// port's `ul_freq_shift` moves it back by the shift, in whole sub-carriers.
TEST_F(RfPortCells, UplinkFrequencyShiftMovesTheReceivedCarrier)
{
    struct Case {
        double shift_hz;
        int bin;
    };
    const Case cases[] = {{0, 1}, {15000, 0}, {30000, -1}, {-15000, 2}};
    for (const Case &c : cases) {
        rf_port_streams_end(&port);
        port.ul_freq_shift = c.shift_hz;
        ul(1, 0, 0, 0);
        ASSERT_NE(port.input, nullptr);
        LteInputInfo info;
        lte_input_get_info(port.input, &info);
        PeakDemod dm;
        dm.fft_len = info.fft_len;
        LteInputDemodDesc dd = {};
        dd.opaque = &dm;
        dd.symbol_cb = PeakDemod::symbol;
        dd.first_sc = -info.fft_len / 2;
        dd.n_sc = info.fft_len;
        LteInputDemod *reg = lte_input_add_demod(port.input, &dd);
        ASSERT_NE(reg, nullptr);
        // 6 ms of a unit tone at +15 kHz, pushed 1 ms at a time.
        const int spms = port.sample_rate / 1000;
        std::vector<CFloat> tone((size_t)spms);
        long n = 0;
        for (int ms = 0; ms < 6; ms++) {
            for (int i = 0; i < spms; i++, n++) {
                const double ph = 2.0 * M_PI * 15000.0 * (double)n / port.sample_rate;
                tone[(size_t)i] = CFloat{(float)cos(ph), (float)sin(ph)};
            }
            const CFloat *bufs[1] = {tone.data()};
            lte_input_push_samples(port.input, bufs, spms);
        }
        lte_input_stop(port.input);
        lte_input_remove_demod(reg);
        // The correction applies from the next subframe: the later symbols
        // all carry the tone on the expected bin.
        ASSERT_GE(dm.peaks.size(), 40u) << c.shift_hz;
        for (size_t i = 28; i < dm.peaks.size(); i++)
            EXPECT_EQ(dm.peaks[i], c.bin) << "shift " << c.shift_hz << " symbol " << i;
    }
}
