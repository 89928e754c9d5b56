// LTE uplink demodulator: creation rules, symbol intake, guard-band noise,
// RB measurements, descriptors and events, driven through its input
// operations with frequency-domain symbols built here.
#include "libltephy/lte_ul_demod.h"

#include "libcutils/alloc.h"
#include "libcutils/msg_list.h"
#include "libcutils/stack.h"
#include "libltephy/lte_ul_rs.h"
#include "radio/lte_input.h"

#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{
struct Events {
    std::vector<LteUlDemodEvent> ev;
    static void cb(void *arg, const LteUlDemodEvent *e)
    {
        auto *self = static_cast<Events *>(arg);
        self->ev.push_back(*e);
        if (e->kind == LTE_UL_DEMOD_EV_PRACH)
            lte_ul_demod_free_result(e->prach);
    }
};

struct Fixture {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteUlDemodConfig cfg;
    LteUlDemod *d = nullptr;
    Events events;
    int fft_len;

    Fixture(int rate_mult, int n_ant, int n_rb, int tdd = 0, int prach_config = 3)
    {
        if (!dsu_stack_state())
            dsu_stack_init();
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = rate_mult * 1920000;
        in_cfg.rate_mult = rate_mult;
        in_cfg.n_ant = n_ant;
        in = lte_input_init1(&in_cfg);
        fft_len = rate_mult * 128;
        lte_ul_demod_config_init(&cfg);
        cfg.n_rb_ul = n_rb;
        cfg.n_id = 17;
        cfg.tdd = tdd;
        cfg.uldl_config = 1;
        cfg.special_sf_config = 7;
        cfg.prach_common_count = 1;
        cfg.prach[0] = LtePrachEntry{22, prach_config, 0, 12, 0};
        cfg.event_cb = Events::cb;
        cfg.event_arg = &events;
    }
    bool create()
    {
        d = lte_ul_demod_init(in, &in_cfg, &cfg);
        return d != nullptr;
    }
    ~Fixture()
    {
        lte_ul_demod_end(d);
        lte_input_end(in);
    }
};

TEST(LteUlDemod, ConfigDefaults)
{
    LteUlDemodConfig c;
    lte_ul_demod_config_init(&c);
    EXPECT_EQ(c.sr_threshold_db, -9.0f);
    EXPECT_EQ(c.an_threshold_db, -12.0f);
    EXPECT_EQ(c.auto_adjust_antenna_gain, 1);
    EXPECT_EQ(c.tracking, 0);
    EXPECT_EQ(c.prach_threshold_given, 0);
    EXPECT_FLOAT_EQ(c.dtx_factor[0], 2.3f);
    EXPECT_FLOAT_EQ(c.dtx_factor[7], 2.46f);
}

TEST(LteUlDemod, CreationRules)
{
    {
        Fixture f(4, 2, 25);
        ASSERT_NE(f.in, nullptr);
        ASSERT_TRUE(f.create());
        EXPECT_EQ(lte_ul_demod_get_prach_root_seq_count(f.d, 0), 10); // N_CS 119: 7 per root
    }
    {
        Fixture f(1, 1, 25); // 300 subcarriers do not fit a 128-point FFT
        EXPECT_FALSE(f.create());
    }
    {
        Fixture f(2, 1, 6);
        f.cfg.freq_offset = 15000 * 84; // guard band beyond the FFT edge
        EXPECT_FALSE(f.create());
        f.cfg.freq_offset = 15000 * 83;
        EXPECT_TRUE(f.create());
    }
    for (int count : {0, 4}) {
        Fixture f(4, 1, 25);
        f.cfg.prach_common_count = count;
        EXPECT_FALSE(f.create()) << count;
    }
    {
        Fixture f(4, 1, 25);
        f.cfg.prach_common_count = 2;
        f.cfg.prach[1] = LtePrachEntry{100, 19, 0, 1, 10}; // format 1 next to format 0
        EXPECT_FALSE(f.create());
        f.cfg.prach[1].prach_config_index = 6; // format 0
        EXPECT_TRUE(f.create());
        EXPECT_EQ(lte_ul_demod_get_prach_root_seq_count(f.d, 1), 1);
    }
    {
        Fixture f(4, 1, 25);
        f.cfg.prach[0].prach_config_index = 30; // not available
        EXPECT_FALSE(f.create());
    }
    {
        Fixture f(4, 1, 25);
        f.in_cfg.n_subband = 2;
        EXPECT_FALSE(f.create());
    }
}

// Symbols built here: band value v in the cell's subcarriers, guard value g
// per antenna on the 6 + 6 guard subcarriers, something else elsewhere.
struct SymbolSource {
    int fft_len, n_ant, n_sc, first;
    std::vector<CFloat> rows;
    SymbolSource(int fft, int ant, int n_rb, int sc_offset = 0)
        : fft_len(fft), n_ant(ant), n_sc(12 * n_rb), first(fft / 2 + sc_offset - 6 * n_rb),
          rows((size_t)fft * ant)
    {
    }
    const CFloat *make(const std::vector<float> &guard_amp, float band_amp, int sym)
    {
        for (int a = 0; a < n_ant; a++) {
            CFloat *r = &rows[(size_t)a * fft_len];
            for (int k = 0; k < fft_len; k++)
                r[k] = {100.0f, 0.0f}; // outside everything: must not count
            for (int k = 0; k < n_sc; k++)
                r[first + k] = {band_amp * (float)(1 + (k / 12) % 3), (float)sym};
            for (int k = 4; k <= 9; k++)
                r[first - k] = {guard_amp[a], 0.0f};
            for (int k = 3; k <= 8; k++)
                r[first + n_sc - 1 + k] = {0.0f, guard_amp[a]};
        }
        return rows.data();
    }
};

TEST(LteUlDemod, SymbolIntakeNoiseAndRbMeasurements)
{
    Fixture f(2, 2, 6, 0, 3); // PRACH: FDD configuration 3, subframe 1 of every frame
    ASSERT_TRUE(f.create());
    SymbolSource src(f.fft_len, 2, 6);
    const float fft2 = (float)f.fft_len * f.fft_len;
    std::vector<LteUlRbMeas> meas(6);
    for (int r = 0; r < 6; r++)
        meas[r] = {r, 0};
    LteUlPucchEntry pucch = {};
    pucch.kind = 1;
    pucch.n_pucch23 = 0; // format 2, m = 0: RB 0 in slot 0, RB 5 in slot 1
    LteUlSubframeData sd = {};
    sd.n_pucch = 1;
    sd.pucch = &pucch;
    sd.n_rb_meas = 6;
    sd.rb_meas = meas.data();
    for (int sf : {0, 1}) {
        lte_ul_demod_set_subframe(f.d, 5, sf);
        lte_ul_demod_subframe_start(f.d, &sd);
        lte_ul_demod_decode_prach_start(f.d, 1920 * 2 * sf);
        for (int i = 0; i < 14; i++)
            lte_ul_demod_put_symb(f.d, src.make({1.0f, 10.0f}, 2.0f, i), f.fft_len, i);
        lte_ul_demod_process_subframe(f.d);
        lte_ul_demod_end_subframe(f.d, 1920 * 2 * sf);
        // Antenna 1's guard energy is 100 times antenna 0's: its samples are
        // scaled by 0.01 and the noise is antenna 0's.
        EXPECT_NEAR(lte_ul_demod_get_noise(f.d), 14 * 12 * 1.0 / (14 * 12 * fft2), 1e-9);
        for (int r = 0; r < 6; r++) {
            if (r == 0 || r == 5 || (sf == 1 && r < 6)) {
                // PUCCH edge RBs; in subframe 1 PRACH takes RBs 0..5.
                EXPECT_TRUE(std::isnan(meas[r].result)) << sf << " " << r;
                continue;
            }
            double e = 0;
            for (int i = 0; i < 14; i++) {
                float re = 2.0f * (1 + r % 3), im = (float)i;
                e += 12 * (re * re + im * im) * (1 + 0.01 * 0.01);
            }
            EXPECT_NEAR(meas[r].result, e / (14 * 2 * 12 * fft2), 1e-6 * e / fft2) << r;
        }
        // A format-2 entry without CQI or HARQ-ACK bits decodes nothing: its
        // results stay as marked before the jobs (not received).
        EXPECT_EQ(pucch.ack[0], LTE_UCI_DTX);
        EXPECT_EQ(pucch.detected_res, -1);
        EXPECT_EQ(pucch.snr, -200.0f);
    }
    // Whole-band noise measurement.
    LteUlRbMeas all = {-1, 0};
    LteUlSubframeData sd2 = {};
    sd2.n_rb_meas = 1;
    sd2.rb_meas = &all;
    lte_ul_demod_subframe_start(f.d, &sd2);
    lte_ul_demod_decode_prach_start(f.d, 0);
    for (int i = 0; i < 14; i++)
        lte_ul_demod_put_symb(f.d, src.make({1.0f, 1.0f}, 2.0f, 0), f.fft_len, i);
    lte_ul_demod_process_subframe(f.d);
    lte_ul_demod_end_subframe(f.d, 0);
    double e = 0;
    for (int k = 0; k < 72; k++) {
        float re = 2.0f * (1 + (k / 12) % 3);
        e += re * re;
    }
    EXPECT_NEAR(all.result, e * 14 * 2 / (14 * 2 * 72 * fft2), 1e-6);
}

TEST(LteUlDemod, GainAdjustmentOffAveragesAntennas)
{
    Fixture f(2, 2, 6);
    f.cfg.auto_adjust_antenna_gain = 0;
    ASSERT_TRUE(f.create());
    SymbolSource src(f.fft_len, 2, 6);
    LteUlSubframeData sd = {};
    LteUlRbMeas m = {2, 0};
    sd.n_rb_meas = 1;
    sd.rb_meas = &m;
    lte_ul_demod_subframe_start(f.d, &sd);
    lte_ul_demod_decode_prach_start(f.d, 0);
    for (int i = 0; i < 14; i++)
        lte_ul_demod_put_symb(f.d, src.make({1.0f, 2.0f}, 1.0f, 0), f.fft_len, i);
    lte_ul_demod_process_subframe(f.d);
    lte_ul_demod_end_subframe(f.d, 0);
    const double fft2 = (double)f.fft_len * f.fft_len;
    EXPECT_NEAR(lte_ul_demod_get_noise(f.d), 14 * 12 * (1.0 + 4.0) / (14 * 12 * 2 * fft2), 1e-9);
    EXPECT_NEAR(m.result, 12 * 9.0 * 14 * 2 / (14 * 2 * 12 * fft2), 1e-7); // RB 2: amplitude 3
}

TEST(LteUlDemod, SpecialSubframeMeasuresUpPtsOnly)
{
    Fixture f(2, 1, 6, 1, 3); // TDD UL/DL 1, special configuration 7: 2 UpPTS symbols
    ASSERT_TRUE(f.create());
    SymbolSource src(f.fft_len, 1, 6);
    LteUlRbMeas m = {3, 0};
    LteUlSubframeData sd = {};
    sd.n_rb_meas = 1;
    sd.rb_meas = &m;
    lte_ul_demod_set_subframe(f.d, 0, 1); // subframe 1 is special
    lte_ul_demod_subframe_start(f.d, &sd);
    lte_ul_demod_decode_prach_start(f.d, 0);
    for (int i = 0; i < 14; i++)
        lte_ul_demod_put_symb(f.d, src.make({1.0f}, i >= 12 ? 1.0f : 0.0f, 0), f.fft_len, i);
    lte_ul_demod_process_subframe(f.d);
    lte_ul_demod_end_subframe(f.d, 0);
    const double fft2 = (double)f.fft_len * f.fft_len;
    EXPECT_NEAR(m.result, 12 * 1.0 * 2 / (2 * 12 * fft2), 1e-8); // RB 3: amplitude 1 in UpPTS
}

TEST(LteUlDemod, EventsNumberingAndOneSubframeInFlight)
{
    Fixture f(2, 1, 6);
    ASSERT_TRUE(f.create());
    lte_ul_demod_set_subframe(f.d, 1023, 9);
    LteUlSubframeData idle = {};
    lte_ul_demod_subframe_start(f.d, &idle);
    EXPECT_DEATH(lte_ul_demod_subframe_start(f.d, &idle), "subframe_data == NULL");
    lte_ul_demod_decode_prach_start(f.d, 0);
    for (int i = 0; i < 14; i++)
        lte_ul_demod_put_symb(f.d, nullptr, 0, i);
    lte_ul_demod_process_subframe(f.d);
    EXPECT_EQ(lte_ul_demod_get_noise(f.d), 0.0f); // idle: no noise computation
    lte_ul_demod_end_subframe(f.d, 3840 * 7);
    ASSERT_EQ(f.events.ev.size(), 1u);
    EXPECT_EQ(f.events.ev[0].kind, LTE_UL_DEMOD_EV_SUBFRAME);
    EXPECT_EQ(f.events.ev[0].n_f, 0);
    EXPECT_EQ(f.events.ev[0].n_sf, 0);
    EXPECT_EQ(f.events.ev[0].ts, 3840 * 7);
    EXPECT_DEATH(lte_ul_demod_set_subframe(f.d, 1024, 0), "n_f >= 0 && n_f < 1024");
    EXPECT_DEATH(lte_ul_demod_set_subframe(f.d, 0, 10), "n_sf >= 0 && n_sf < 10");
}

TEST(LteUlDemod, ResampledInputReportsRadioTime)
{
    Fixture f(2, 1, 6);
    f.in_cfg.sample_rate = 5000000; // the input resamples 5 MHz to 3.84 MHz
    lte_input_end(f.in);
    f.in = lte_input_init1(&f.in_cfg);
    ASSERT_NE(f.in, nullptr);
    ASSERT_TRUE(f.create());
    lte_ul_demod_end_subframe(f.d, 3840);
    ASSERT_EQ(f.events.ev.size(), 1u);
    EXPECT_EQ(f.events.ev[0].ts, 5000);
}

TEST(LteUlDemod, BoundedWaitForTheNextDescriptor)
{
    Fixture f(2, 1, 6);
    ASSERT_TRUE(f.create());
    DsuRing *ring = dsu_ring_new(3);
    ASSERT_NE(ring, nullptr);
    LteUlSubframeData slots_data[3] = {};
    LteUlSubframeData *slots[3] = {&slots_data[0], &slots_data[1], &slots_data[2]};
    EXPECT_EQ(lte_ul_demod_take_next(f.d, ring, slots, 1), 0); // stalled MAC: no wait forever
    EXPECT_EQ(lte_ul_demod_get_missed(f.d), 1);
    int idx = -1;
    ASSERT_GT(dsu_ring_write_avail(ring, &idx, 0), 0);
    dsu_ring_write_done(ring, 1);
    EXPECT_EQ(lte_ul_demod_take_next(f.d, ring, slots, 1), 1);
    // Attached: the next subframe's process writes results into it.
    LteUlRbMeas m = {-1, 0};
    slots_data[idx].n_rb_meas = 1;
    slots_data[idx].rb_meas = &m;
    lte_ul_demod_end_subframe(f.d, 0);
    dsu_ring_close(ring);
    EXPECT_EQ(lte_ul_demod_take_next(f.d, ring, slots, 1), -1);
    EXPECT_EQ(lte_ul_demod_get_missed(f.d), 1);
    dsu_ring_free(ring);
}

TEST(LteUlDemod, NotReceivedMarksEveryResult)
{
    LteUlPucchEntry pucch = {};
    LteUlPuschEntry pusch = {};
    uint8_t ack[2] = {0, 0}, ri[1] = {0};
    pusch.n_ack_bits = 2;
    pusch.ack = ack;
    pusch.n_ri_bits = 1;
    pusch.ri = ri;
    pusch.crc_ok[0] = 1;
    pusch.n_cqi_bits = 11;
    pusch.timing_valid = 1;
    LteUlPuschEntry *pp = &pusch;
    LteUlSrsEntry srs = {};
    LteUlRbMeas m = {3, 1.0f};
    LteUlSubframeData sd = {};
    sd.n_pucch = 1;
    sd.pucch = &pucch;
    sd.n_pusch = 1;
    sd.pusch = &pp;
    sd.n_srs = 1;
    sd.srs = &srs;
    sd.n_rb_meas = 1;
    sd.rb_meas = &m;
    lte_ul_subframe_mark_not_received(&sd);
    EXPECT_EQ(pucch.ack[0], LTE_UCI_DTX);
    EXPECT_EQ(pucch.ack[21], LTE_UCI_DTX);
    EXPECT_EQ(pucch.detected_res, -1);
    EXPECT_EQ(ack[0], LTE_UCI_DTX);
    EXPECT_EQ(ack[1], LTE_UCI_DTX);
    EXPECT_EQ(ri[0], LTE_UCI_DTX);
    EXPECT_EQ(pusch.crc_ok[0], 0);
    EXPECT_EQ(pusch.n_cqi_bits, 0);
    EXPECT_EQ(pusch.timing_valid, 0);
    EXPECT_EQ(pusch.snr, -200.0f);
    EXPECT_EQ(srs.snr, -200.0f);
    EXPECT_TRUE(std::isnan(m.result));
}

TEST(LteUlDemod, PrachRbMapAndDisabled)
{
    Fixture f(4, 1, 25, 1, 12); // TDD configuration 12 (format 0, density 4)
    f.cfg.uldl_config = 0;
    f.cfg.prach[0].freq_offset = 2;
    ASSERT_TRUE(f.create());
    bool some = false;
    for (int sf = 0; sf < 20; sf++) {
        std::vector<uint8_t> map(25, 0);
        lte_ul_demod_get_prach_rb_map(f.d, map.data(), sf);
        int n = 0;
        for (int r = 0; r < 25; r++)
            n += map[r];
        EXPECT_EQ(n % 6, 0);
        if (n) {
            some = true;
            EXPECT_EQ(map[2], 1); // first resource at the offset
            EXPECT_EQ(map[1], 0);
        }
    }
    EXPECT_TRUE(some);
    // Muted: symbols arrive as zeros, and the event still comes.
    lte_ul_demod_set_disabled(f.d, 1);
    SymbolSource src(f.fft_len, 1, 25);
    LteUlRbMeas m = {10, 0};
    LteUlSubframeData sd = {};
    sd.n_rb_meas = 1;
    sd.rb_meas = &m;
    lte_ul_demod_subframe_start(f.d, &sd);
    lte_ul_demod_decode_prach_start(f.d, 0);
    for (int i = 0; i < 14; i++)
        lte_ul_demod_put_symb(f.d, src.make({1.0f}, 5.0f, i), f.fft_len, i);
    lte_ul_demod_process_subframe(f.d);
    lte_ul_demod_end_subframe(f.d, 0);
    EXPECT_EQ(m.result, 0.0f);
    EXPECT_EQ(f.events.ev.size(), 1u);
}
} // namespace
