// SRS measurement: timing, SNR, power and the channel capture, driven through
// a fake receive input by the test UE transmitter written from TS 36.211
// 5.5.3 (ul_tx_pucch_model), plus the delay-profile edge cases built here.
#include "ul_tx_pucch_model.h"

#include "libltephy/lte_subframe.h"

#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{
using ul_tx::cd;
using ul_tx::Cell;
using ul_tx::FakeUlInput;
using ul_tx::Grid;
using ul_tx::SrsTx;

#define REQUIRE_TABLES()                \
    do {                                \
        std::string why_;               \
        if (!ul_tx::load_tables(&why_)) \
            GTEST_SKIP() << why_;       \
    } while (0)

Cell
make_cell(int cp_ext, int n_id = 123, int n_rb = 50)
{
    Cell c;
    c.n_rb_ul = n_rb;
    c.n_id = n_id;
    c.cp_ext = cp_ext;
    return c;
}

LteUlSrsEntry
entry(const SrsTx &p)
{
    LteUlSrsEntry e = {};
    e.first_rb = (uint8_t)p.first_rb;
    e.n_rb = (uint8_t)p.m_srs;
    e.symb_from_end = (uint8_t)p.symb_from_end;
    e.comb = (uint8_t)p.comb;
    e.cyclic_shift = (uint8_t)p.cs;
    e.hopping = (uint8_t)p.hopping;
    e.delta_ss = (uint8_t)p.delta_ss;
    e.search_span = 1;
    return e;
}

LteUlSubframeData
one_entry(LteUlSrsEntry *e)
{
    LteUlSubframeData sd = {};
    sd.n_srs = 1;
    sd.srs = e;
    return sd;
}

// On time and noise free, for every cyclic shift and comb, several bandwidths,
// hopping modes and CPs: timing 0, unit power, and a capture equal to the
// channel times the cyclic-shift ramp.
TEST(SrsRx, OnTimeNoiseFree)
{
    REQUIRE_TABLES();
    struct Case {
        int cp_ext, n_ant, first_rb, m_srs, symb_from_end, hopping, delta_ss;
    };
    const Case cases[] = {
            {0, 1, 0, 4, 0, 0, 0},  {0, 2, 2, 8, 0, 1, 0},  {0, 1, 10, 16, 1, 2, 3},
            {1, 2, 4, 12, 0, 2, 5}, {0, 2, 0, 48, 0, 0, 0},
    };
    for (const Case &k : cases) {
        FakeUlInput rx(make_cell(k.cp_ext), k.n_ant, 8);
        ASSERT_NE(rx.d, nullptr);
        rx.gain = {cd(0.6, 0.8), cd(-1, 0)};
        rx.gain.resize((size_t)k.n_ant);
        for (int cs = 0; cs < 8; cs++) {
            const int comb = cs & 1;
            SrsTx p{k.first_rb, k.m_srs, k.symb_from_end, comb, cs, k.hopping, k.delta_ss};
            Grid g(rx.cell);
            ul_tx::srs(g, rx.cell, (3 + cs) % 10, p);
            const int m = 6 * k.m_srs;
            std::vector<CFloat> cap((size_t)m * k.n_ant);
            LteUlSrsEntry e = entry(p);
            e.capture = 1;
            e.capture_buf = cap.data();
            auto sd = one_entry(&e);
            rx.run((3 + cs) % 10, {g}, &sd);
            SCOPED_TRACE(testing::Message() << "m_srs " << k.m_srs << " cs " << cs);
            EXPECT_NEAR(e.timing, 0.0, 1e-3);
            EXPECT_NEAR(e.power, 0.0, 0.1);
            EXPECT_GT(e.snr, 40.0f);
            for (int a = 0; a < k.n_ant; a++)
                for (int n = 0; n < m; n += 7) {
                    cd want = rx.gain[a] * std::polar(1.0, 2 * M_PI * cs * n / 8);
                    const CFloat &c = cap[(size_t)a * m + n];
                    EXPECT_NEAR(c.re, want.real(), 1e-3);
                    EXPECT_NEAR(c.im, want.imag(), 1e-3);
                }
        }
    }
}

// Delays inside the window: whole profile samples (64 / M units of 16 Ts)
// come back exactly, fractions through the parabolic refinement.
TEST(SrsRx, TimingFollowsTheDelay)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 8);
    ASSERT_NE(rx.d, nullptr);
    const SrsTx p{4, 16, 0, 1, 0, 0, 0}; // M = 96: one sample = 2/3 unit; cs 0 wraps the window
    const double unit = 64.0 / 96;
    for (double delay : {-3 * unit, -unit, unit, 2 * unit, 4 * unit}) {
        rx.delay = delay;
        Grid g(rx.cell);
        ul_tx::srs(g, rx.cell, 0, p);
        LteUlSrsEntry e = entry(p);
        auto sd = one_entry(&e);
        rx.run(0, {g}, &sd);
        EXPECT_NEAR(e.timing, delay, 1e-3) << delay;
    }
    for (double delay : {-2.3, -0.4, 0.25, 1.7, 3.1}) {
        rx.delay = delay;
        Grid g(rx.cell);
        ul_tx::srs(g, rx.cell, 0, SrsTx{4, 16, 0, 1, 5, 0, 0});
        LteUlSrsEntry e = entry(SrsTx{4, 16, 0, 1, 5, 0, 0});
        auto sd = one_entry(&e);
        rx.run(0, {g}, &sd);
        // Parabolic refinement on the squared Dirichlet peak: within 0.4 sample.
        EXPECT_NEAR(e.timing, delay, 0.4 * unit) << delay;
    }
}

// Short AWGN sweep over SNR and delay: the SNR estimate and the timing stay
// close to the channel's on average.
TEST(SrsRx, SnrAndTimingOverAwgn)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 2, 8);
    ASSERT_NE(rx.d, nullptr);
    rx.gain = {cd(1, 0), cd(0, -1)};
    const SrsTx p{0, 48, 0, 0, 3, 1, 0};
    for (double snr : {0.0, 10.0, 20.0}) {
        for (double delay : {-1.5, 0.0, 2.2}) {
            rx.noise_sigma = pow(10.0, -snr / 20);
            rx.delay = delay;
            double snr_sum = 0, t_sum = 0, p_sum = 0;
            const int trials = 8;
            for (int t = 0; t < trials; t++) {
                Grid g(rx.cell);
                ul_tx::srs(g, rx.cell, t, p);
                LteUlSrsEntry e = entry(p);
                auto sd = one_entry(&e);
                rx.run(t, {g}, &sd);
                snr_sum += e.snr;
                t_sum += e.timing;
                p_sum += pow(10.0, e.power / 10);
            }
            SCOPED_TRACE(testing::Message() << snr << " dB, delay " << delay);
            EXPECT_NEAR(snr_sum / trials, snr, 1.0);
            EXPECT_NEAR(t_sum / trials, delay, snr >= 10 ? 0.1 : 0.3);
            // Signal plus noise per RE.
            EXPECT_NEAR(10 * log10(p_sum / trials), 10 * log10(1 + pow(10.0, -snr / 10)), 0.3);
        }
    }
}

// A flat delay profile: a single channel value at the first comb subcarrier
// spreads evenly over all delays, so the window holds as much as its
// opposite: signal S, SNR 10 log10(1/8). An all-zero symbol reports -200 dB.
TEST(SrsRx, FlatAndEmptyProfiles)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 8);
    ASSERT_NE(rx.d, nullptr);
    const SrsTx p{6, 8, 0, 0, 2, 0, 0};
    Grid ref(rx.cell);
    ul_tx::srs(ref, rx.cell, 7, p);
    Grid g(rx.cell);
    const int l = 2 * rx.cell.n_symb() - 1, k0 = 12 * p.first_rb;
    g.at(l, k0) = ref.at(l, k0) * 0.5; // h[0] = 0.5, h[k > 0] = 0
    LteUlSrsEntry e = entry(p);
    auto sd = one_entry(&e);
    rx.run(7, {g}, &sd);
    EXPECT_NEAR(e.snr, 10 * log10(1.0 / 8), 0.02);
    Grid empty(rx.cell);
    LteUlSrsEntry z = entry(p);
    auto sd2 = one_entry(&z);
    rx.run(7, {empty}, &sd2);
    EXPECT_EQ(z.snr, -200.0f);
    EXPECT_EQ(z.power, -200.0f);
}

// A wider search span widens the window (and the SNR's noise share): a
// delay beyond the one-shift window is only found with span 2.
TEST(SrsRx, SearchSpanWidensTheWindow)
{
    REQUIRE_TABLES();
    FakeUlInput rx(make_cell(0), 1, 8);
    ASSERT_NE(rx.d, nullptr);
    const SrsTx p{0, 24, 0, 0, 4, 0, 0}; // M = 144, window 18 samples = 8 units
    rx.delay = 6.0;
    for (int span : {1, 2}) {
        Grid g(rx.cell);
        ul_tx::srs(g, rx.cell, 1, p);
        LteUlSrsEntry e = entry(p);
        e.search_span = (uint8_t)span;
        auto sd = one_entry(&e);
        rx.run(1, {g}, &sd);
        if (span == 1) {
            EXPECT_LT(e.timing, 4.5);
        } else {
            EXPECT_NEAR(e.timing, 6.0, 0.2);
        }
    }
}

} // namespace
