// NR uplink receiver: configuration defaults, set-up rules on the receive
// stream, derived numerology and the PRACH detector it builds.
#include "../../../libltephy/src/nr_dec/nr_dec_internal.h"
#include "nr_demod_fixture.h"

#include "libcutils/job.h"

#include <string.h>

using nrdec_test::Rx;

TEST(NrDemodSetup, ConfigDefaults)
{
    NrDemodConfig c;
    memset(&c, 0x5a, sizeof(c));
    nr_demod_config_init(&c);
    EXPECT_EQ(c.is_uplink, 0);
    EXPECT_EQ(c.n_ant, 1);
    EXPECT_EQ(c.mu, 0);
    EXPECT_EQ(c.n_rb, 0);
    EXPECT_EQ(c.sync_capture_ms, 20);
    EXPECT_EQ(c.sync_freq_hyp_count, 15);
    EXPECT_EQ(c.dc_carrier_correction, 1);
    EXPECT_EQ(c.input, nullptr);
    EXPECT_EQ(c.prach_config_count, 0);
    EXPECT_EQ(c.pool, nullptr);
    EXPECT_EQ(c.event_cb, nullptr);
    const float dtx[9] = {2.3f, 2.7f, 2.9f, 3.2f, 4.4f, 5.4f, 2.07f, 2.11f, 2.54f};
    for (int i = 0; i < 9; i++)
        EXPECT_FLOAT_EQ(c.uci_dtx_thr[i], dtx[i]) << i;
    EXPECT_FLOAT_EQ(c.pucch0_dtx_thr_db[0], -4.0f);
    EXPECT_FLOAT_EQ(c.pucch0_dtx_thr_db[1], -5.3f);
    EXPECT_FLOAT_EQ(c.pucch1_dtx_thr_db, -12.0f);
    EXPECT_EQ(c.prach_threshold_set, 0);
    EXPECT_EQ(c.prach_detect_threshold, 0.0f);
}

TEST(NrDemodSetup, NumerologyMismatchLeavesStreamUntouched)
{
    Rx r(4, 1, 1, 24);
    r.cfg.mu = 0;
    EXPECT_FALSE(r.create());
    // Nothing registered: samples pass without a single callback.
    r.push(4 * 1920 * 3);
    EXPECT_TRUE(r.ev.empty());
}

TEST(NrDemodSetup, DerivedNumerologyAndDcIndex)
{
    struct Case {
        int rate_mult, mu, n_rb, sc_offset, dc_corr, dc_index;
    } cases[] = {
            {8, 0, 52, 0, 1, 312},   // centred: n_sc / 2
            {8, 0, 52, 100, 1, 212}, // carrier above the centre
            {8, 0, 52, 0, 0, -1},    // correction off
            {8, 1, 24, 200, 1, -1},  // the stream's DC lies below the carrier
            {8, 1, 24, -145, 1, -1}, // and above it
            {8, 1, 24, -143, 1, 287},
    };
    for (const Case &c : cases) {
        Rx r(c.rate_mult, c.mu, 1, c.n_rb);
        r.cfg.subcarrier_offset = c.sc_offset;
        r.cfg.dc_carrier_correction = (uint8_t)c.dc_corr;
        ASSERT_TRUE(r.create());
        NrDemodStatus st;
        nr_demod_get_status(r.d, &st);
        EXPECT_EQ(st.dc_index, c.dc_index) << c.sc_offset << " " << c.dc_corr;
        EXPECT_EQ(st.fft_len, (c.rate_mult >> c.mu) * 128);
        EXPECT_EQ(st.sample_rate_num, c.rate_mult);
        EXPECT_FLOAT_EQ(st.power_scale, 1.0f / (float)(st.fft_len * st.fft_len));
        EXPECT_FLOAT_EQ(st.amp_scale, 1.0f / (float)st.fft_len);
        EXPECT_EQ(st.prach_stream_index, -1);
    }
}

TEST(NrDemodSetup, RunsAsOneJobOnThePool)
{
    DsuThreadPoolParams pp{};
    pp.nb_threads = 2;
    strcpy(pp.name, "nrul");
    DsuThreadPool *pool = dsu_thread_pool_new(&pp);
    ASSERT_NE(pool, nullptr);
    {
        Rx r(4, 1, 2, 24);
        r.cfg.pool = pool;
        ASSERT_TRUE(r.create());
        r.push(4 * 1920 * 2);
        EXPECT_FALSE(r.of_kind(NR_DEMOD_EV_SLOT).empty());
    }
    dsu_thread_pool_free(pool);
}

static PrachConf
prach_conf(int format, int prach_mu, int zc_idx, int root)
{
    PrachConf p{};
    p.format = (uint8_t)format;
    p.prach_mu = (uint8_t)prach_mu;
    p.prach_n_zc_index = (uint8_t)zc_idx;
    p.zcz_config = 1;
    p.root_sequence_index = (uint16_t)root;
    return p;
}

TEST(NrDemodSetup, PrachDetectorAndRootCounts)
{
    Rx r(4, 1, 1, 24);
    r.cfg.prach_config_count = 2;
    r.cfg.prach_config[0] = prach_conf(PRACH_FMT_0, 0, 0, 22);
    r.cfg.prach_config[1] = prach_conf(PRACH_FMT_0, 0, 0, 100);
    r.cfg.prach_config[1].zcz_config = 12; // N_CS 119 at L 839: 7 preambles per root
    ASSERT_TRUE(r.create());
    NrDemodStatus st;
    nr_demod_get_status(r.d, &st);
    EXPECT_GE(st.prach_stream_index, 0);
    // TS 38.211 Table 6.3.3.1-5, unrestricted: N_CS 13 gives 64 shifts per root, 119 gives 7.
    EXPECT_EQ(nr_demod_get_prach_root_seq_count(r.d, 0), 1);
    EXPECT_EQ(nr_demod_get_prach_root_seq_count(r.d, 1), 10);
}

TEST(NrDemodSetup, HalfBuiltReceiverFreesWhatItBuilt)
{
    // A second configuration that differs in its first three bytes ends the
    // set-up after the tables and the detector were built; the leak checker
    // of the sanitiser build sees whatever is left.
    for (int field = 0; field < 3; field++) {
        Rx r(4, 1, 1, 24);
        r.cfg.prach_config_count = 2;
        r.cfg.prach_config[0] = prach_conf(PRACH_FMT_A1, 1, 1, 1);
        r.cfg.prach_config[1] = r.cfg.prach_config[0];
        if (field == 0)
            r.cfg.prach_config[1].format = PRACH_FMT_A1 + 6;
        else if (field == 1)
            r.cfg.prach_config[1].prach_mu = 0;
        else
            r.cfg.prach_config[1].prach_n_zc_index = 0;
        EXPECT_FALSE(r.create()) << field;
        r.push(4 * 1920);
        EXPECT_TRUE(r.ev.empty());
    }
}

TEST(NrDemodSetupDeath, RootCountIndexOutOfRange)
{
    Rx r(4, 1, 1, 24);
    ASSERT_TRUE(r.create());
    EXPECT_DEATH(nr_demod_get_prach_root_seq_count(r.d, 0),
                 "config_idx >= 0 && config_idx < s->config.prach_config_count");
}

TEST(NrDemodSetup, Split72StreamHasUnitScalesAndNoRotation)
{
    if (!dsu_stack_state())
        dsu_stack_init();
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.rate_mult = 8;
    ic.sample_rate = 8 * 1920000;
    ic.mu = 1;
    ic.n_ant = 1;
    ic.slot_fifo_count = 4;
    ic.s72_enabled = 1;
    ic.oran.ecpri.ud_comp_hdr = 0x91;
    memset(ic.oran.ecpri.ul_port_map, 0xFF, 16);
    memset(ic.oran.ecpri.ul_port_rev, 0xFF, 16);
    memset(ic.oran.ecpri.prach_port_map, 0xFF, 16);
    memset(ic.oran.ecpri.prach_port_rev, 0xFF, 16);
    ic.oran.ecpri.ul_port_map[0] = ic.oran.ecpri.ul_port_rev[0] = 0;
    ic.oran.max_pdu_size = 9000;
    // Nothing is sent in this test: the packet callbacks only have to exist.
    ic.oran.alloc_packet = [](void *, TrxPacketDesc *, int) -> void * { return nullptr; };
    ic.oran.send_packets = [](void *, TrxPacketDesc *, int) {};
    LteInput *in = lte_input_create_async(&ic);
    ASSERT_NE(in, nullptr);
    NrDemodConfig cfg;
    nr_demod_config_init(&cfg);
    cfg.is_uplink = 1;
    cfg.mu = 1;
    cfg.n_rb = 24;
    cfg.ref_freq = 3500000000LL + 12345;
    cfg.input = in;
    NrDemod *d = nr_demod_init(&cfg);
    ASSERT_NE(d, nullptr);
    NrDemodStatus st;
    nr_demod_get_status(d, &st);
    EXPECT_EQ(st.power_scale, 1.0f);
    EXPECT_EQ(st.amp_scale, 1.0f);
    for (int slot = 0; slot < 2; slot++) {
        nr_demod_set_pos(d, 0, 0, slot);
        nr_demod_slot_start(d, 0, nullptr, 512);
        for (int l = 0; l < 14; l++) {
            float re, im;
            nr_demod_get_symbol_rot(d, l, &re, &im);
            EXPECT_EQ(re, 1.0f);
            EXPECT_EQ(im, 0.0f);
        }
    }
    nr_demod_end(d);
    lte_input_end(in);
}
