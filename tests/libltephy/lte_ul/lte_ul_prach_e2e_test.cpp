// A preamble written into time-domain samples from TS 36.211 5.7.3 (own
// Zadoff-Chu and DFT, the standard's k_bar and k_0 placement) and pushed
// through a real receive input: the demodulator's PRACH occasion, long
// symbol and detection produce a kind-1 event with the preamble and timing.
#include "libltephy/lte_ul_demod.h"

#include "libcutils/stack.h"
#include "radio/lte_input.h"

#include <complex>
#include <fstream>
#include <gtest/gtest.h>
#include <math.h>
#include <random>
#include <string>
#include <vector>

namespace
{
using cd = std::complex<double>;

struct Events {
    std::vector<LteUlDemodEvent> ev;
    std::vector<PrachResult> prach;
    static void cb(void *arg, const LteUlDemodEvent *e)
    {
        auto *self = static_cast<Events *>(arg);
        self->ev.push_back(*e);
        if (e->kind == LTE_UL_DEMOD_EV_PRACH) {
            for (int i = 0; i < e->n_prach; i++)
                self->prach.push_back(e->prach[i]);
            lte_ul_demod_free_result(e->prach);
        }
    }
};

int
root_of(int logical)
{
    std::ifstream f(std::string(NORVEX_TEST_DATA_DIR) + "/lte_prach_root_839.txt");
    std::string line;
    while (std::getline(f, line)) {
        int i, v;
        if (!line.empty() && line[0] != '#' && sscanf(line.c_str(), "%d %d", &i, &v) == 2 &&
            i == logical)
            return v;
    }
    return -1;
}

struct E2eCase {
    int n_rb, prach_offset, carrier_offset_hz, delay, preamble;
};

class PrachEndToEnd : public ::testing::TestWithParam<E2eCase>
{
};

TEST_P(PrachEndToEnd, DetectsThroughTheReceiveInput)
{
    const E2eCase &c = GetParam();
    if (!dsu_stack_state())
        dsu_stack_init();
    const int a = 4, fs = a * 1920000, l = 839, ncs = 13, logical = 22;
    int u = root_of(logical);
    if (u < 0)
        GTEST_SKIP() << "data/lte_prach_root_839.txt missing";
    LteInputConfig in_cfg;
    lte_input_stream_config_init(&in_cfg);
    in_cfg.sample_rate = fs;
    in_cfg.rate_mult = a;
    in_cfg.n_ant = 1;
    LteInput *in = lte_input_init1(&in_cfg);
    ASSERT_NE(in, nullptr);
    Events events;
    LteUlDemodConfig cfg;
    lte_ul_demod_config_init(&cfg);
    cfg.n_rb_ul = c.n_rb;
    cfg.freq_offset = c.carrier_offset_hz;
    cfg.prach_common_count = 1;
    cfg.prach[0] = LtePrachEntry{logical, 14, 0, 1, c.prach_offset}; // every subframe, N_CS 13
    cfg.event_cb = Events::cb;
    cfg.event_arg = &events;
    LteUlDemod *d = lte_ul_demod_init(in, &in_cfg, &cfg);
    ASSERT_NE(d, nullptr);
    lte_ul_demod_set_subframe(d, 0, 0);

    // TS 36.211 5.7.3: subcarrier k of the preamble at (k + k_bar + K (k_0 + 1/2)) 1.25 kHz
    // from the cell's centre, k_0 = 12 n_PRB - 6 N_RB, K = 12, k_bar = 7; T_CP 3168 Ts.
    const int fl = 24576 * a / 16, cp = 3168 * a / 16, k0 = 12 * c.prach_offset - 6 * c.n_rb;
    std::vector<cd> x(l), y(l);
    const int v = c.preamble; // cyclic shift v N_CS, all on one root
    for (int n = 0; n < l; n++) {
        long m = (n + v * ncs) % l;
        long k = (long)u * m % (2L * l) * (m + 1) % (2L * l);
        x[n] = std::polar(1.0, -M_PI * (double)k / l);
    }
    for (int k = 0; k < l; k++) {
        cd s = 0;
        for (int n = 0; n < l; n++)
            s += x[n] * std::polar(1.0, -2 * M_PI * (double)((long)n * k % l) / l);
        y[k] = s;
    }
    const int n_sub = 4, total = n_sub * a * 1920;
    std::vector<CFloat> samples(total);
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 0.02);
    for (int i = 0; i < total; i++)
        samples[i] = {(float)g(rng), (float)g(rng)};
    // The preamble in subframe 1 (starting at sample a 1920), delayed.
    const double f_shift = c.carrier_offset_hz;
    for (int i = 0; i < cp + fl; i++) {
        double t = (double)(i - cp) / fs;
        cd s = 0;
        for (int k = 0; k < l; k++) {
            double f = (k + 7 + 12 * (k0 + 0.5)) * 1250.0 + f_shift;
            s += y[k] * std::polar(1.0, 2 * M_PI * f * t);
        }
        s *= 0.3 / l;
        int pos = a * 1920 + c.delay + i;
        samples[pos].re += (float)s.real();
        samples[pos].im += (float)s.imag();
    }
    for (int off = 0; off < total; off += 960) {
        const CFloat *p = samples.data() + off;
        lte_input_push_samples(in, &p, 960);
    }
    lte_input_stop(in);
    // Subframe 1's occasion holds the preamble; the others hold none.
    bool found = false;
    for (size_t i = 0; i < events.ev.size(); i++) {
        if (events.ev[i].kind != LTE_UL_DEMOD_EV_PRACH)
            continue;
        EXPECT_EQ(events.ev[i].n_prach, 1);
        EXPECT_EQ(events.ev[i].n_f, 0);
    }
    for (const PrachResult &r : events.prach) {
        EXPECT_EQ(r.first_prb, c.prach_offset);
        for (int i = 0; i < r.n_det; i++) {
            EXPECT_EQ(r.det[i].preamble, c.preamble);
            EXPECT_NEAR(r.det[i].ta_frac, (double)c.delay / a, 1.0); // units of 16 Ts
            found = true;
        }
    }
    EXPECT_TRUE(found) << events.prach.size() << " PRACH results";
    lte_ul_demod_end(d);
    lte_input_end(in);
}

INSTANTIATE_TEST_SUITE_P(Placements, PrachEndToEnd,
                         ::testing::Values(E2eCase{25, 2, 0, 0, 5}, E2eCase{25, 13, 0, 30, 40},
                                           // Cell below the input's centre: the subcarrier
                                           // offset rounds down.
                                           E2eCase{6, 0, -45000 - 1250, 13, 63},
                                           // 0.8 PRACH subcarrier below a whole one: rounding
                                           // down puts the window 0.2 subcarrier off, rounding
                                           // towards zero 0.8 off.
                                           E2eCase{6, 0, -46000, 13, 63},
                                           E2eCase{6, 0, 46250, 9, 2},
                                           E2eCase{6, 0, 30000, 0, 1}));
} // namespace
