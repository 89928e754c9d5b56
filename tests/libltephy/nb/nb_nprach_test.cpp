// NPRACH detection of the NB-IoT uplink demodulator: preambles of formats 0,
// 1 and 2 synthesised from TS 36.211 10.1.6 (hopping pattern included) by the
// test transmitter, pushed through a real receive stream: start
// sub-carrier, timing over the CP range, a short AWGN sweep, false alarms
// on noise alone, and the disabled switch.
#include "nb_ue_tx.h"

#include "libcutils/stack.h"
#include "libltephy/nb_ul_demod.h"
#include "libltephy/phy_lib.h"

#include <gtest/gtest.h>

namespace
{

using nb_tx::cd;

class NbNprachTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
        if (!dsu_stack_state())
            dsu_stack_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

constexpr int OCC_SF = 8; // the occasion starts in subframe 8 of frame 0

struct Rig {
    LteInputConfig in_cfg;
    LteInput *in = nullptr;
    LteNbUlDemod *d = nullptr;
    LteNbUlDemodConfig cfg;
    std::vector<NbUlResultSlot> sf;
    std::vector<std::vector<NbNprachDetection>> det;
    std::vector<NbNprachDetection> found;
    size_t next = 0;
    int n_ant = 1;

    Rig()
    {
        lte_nbul_demod_config_init(&cfg);
    }
    ~Rig()
    {
        if (d)
            lte_nbul_demod_end(d);
        if (in)
            lte_input_end(in);
    }
    bool open(int ant, const LteNbNprachResource &r)
    {
        n_ant = ant;
        cfg.n_nprach = 1;
        cfg.nprach[0] = r;
        lte_input_stream_config_init(&in_cfg);
        in_cfg.sample_rate = 1920000;
        in_cfg.rate_mult = 1;
        in_cfg.n_ant = ant;
        in = lte_input_init1(&in_cfg);
        if (!in)
            return false;
        d = lte_nbul_demod_init(in, &in_cfg, &cfg);
        return d != nullptr;
    }
    static void on_done(void *opaque, int, int, int64_t)
    {
        Rig *r = static_cast<Rig *>(opaque);
        NbUlResultSlot &x = r->sf[r->next - 1];
        for (int i = 0; i < x.n_nprach; i++)
            r->found.push_back(x.nprach[i]);
        r->attach();
    }
    void attach()
    {
        if (next >= sf.size())
            return;
        lte_nbul_demod_subframe_start(d, &sf[next++]);
    }
    // Pushes @p sig (per antenna) placed at the occasion start.
    void push(const std::vector<std::vector<cd>> &sig, int n_sub)
    {
        sf.resize(n_sub);
        det.assign(n_sub, std::vector<NbNprachDetection>(NB_NPRACH_MAX_DET));
        for (int t = 0; t < n_sub; t++) {
            sf[t] = NbUlResultSlot{};
            sf[t].subframe = (uint8_t)(t % 10);
            sf[t].nprach = det[t].data();
            sf[t].nprach_capacity = NB_NPRACH_MAX_DET;
            sf[t].done = on_done;
            sf[t].done_opaque = this;
        }
        lte_nbul_demod_set_subframe(d, 0, 0);
        attach();
        size_t len = (size_t)n_sub * 1920;
        std::vector<std::vector<CFloat>> buf(n_ant, std::vector<CFloat>(len, CFloat{0, 0}));
        for (int a = 0; a < n_ant; a++)
            for (size_t i = 0; i < sig[a].size() && OCC_SF * 1920 + i < len; i++)
                buf[a][OCC_SF * 1920 + i] =
                        CFloat{(float)sig[a][i].real(), (float)sig[a][i].imag()};
        for (size_t off = 0; off < len; off += 960) {
            const CFloat *p[NB_UL_MAX_ANT];
            for (int a = 0; a < n_ant; a++)
                p[a] = buf[a].data() + off;
            lte_input_push_samples(in, p, 960);
        }
        lte_input_stop(in);
    }
};

LteNbNprachResource
resource(int format, int n_rep, int n_sc, int sc_offset)
{
    LteNbNprachResource r{};
    r.format = format;
    r.period = 80;
    r.start = OCC_SF;
    r.n_rep = n_rep;
    r.n_sc = n_sc;
    r.sc_offset = sc_offset;
    return r;
}

// Subframes covering the occasion and the hand-over of its detections.
int
occasion_subframes(int format, int n_rep)
{
    int len = format == 0 ? 128 + 5 * 512 : format == 1 ? 6 * 512 : 4 * 1536;
    int gaps = (n_rep - 1) / (format == 2 ? 16 : 64); // 40 ms each
    return OCC_SF + ((format == 2 ? 6 : 4) * n_rep * len) / 1920 + 40 * gaps + 4;
}

std::vector<std::vector<cd>>
with_noise(std::vector<cd> s, int n_ant, int total, double snr_db, int seed, double amp)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    double sigma = snr_db > 200 ? 0.0 : amp / std::sqrt(std::pow(10.0, snr_db / 10.0) * 2.0);
    std::vector<std::vector<cd>> out(n_ant);
    s.resize(total, 0.0);
    for (int a = 0; a < n_ant; a++) {
        cd rot = std::polar(1.0, 0.4 + 2.1 * a);
        out[a].resize(total);
        for (int i = 0; i < total; i++)
            out[a][i] = s[i] * rot + cd(sigma * g(rng), sigma * g(rng));
    }
    return out;
}

TEST_F(NbNprachTest, DetectsStartSubcarrierAndTiming)
{
    struct Case {
        int format, n_rep, n_sc, sc_offset, n_init, delay, n_ant;
    } cases[] = {
            {0, 1, 12, 0, 0, 0, 1},
            {0, 1, 12, 0, 7, 37, 1},
            {0, 2, 12, 12, 11, 100, 2},
            {1, 1, 12, 24, 4, 300, 1},
            {1, 4, 24, 0, 17, 450, 1},
            {0, 4, 36, 12, 30, 5, 2},
            {2, 1, 36, 0, 0, 0, 1},
            {2, 1, 36, 36, 20, 777, 1},
            {2, 2, 72, 0, 53, 1400, 2},
            // Long occasions with the 40 ms gaps (after 64 / 16 repetitions).
            {0, 128, 12, 0, 6, 10, 1},
            {2, 32, 36, 0, 30, 100, 1},
    };
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 77;
        ASSERT_TRUE(rig.open(c.n_ant, resource(c.format, c.n_rep, c.n_sc, c.sc_offset)));
        nb_tx::Nprach p;
        p.n_id = 77;
        p.format = c.format;
        p.n_rep = c.n_rep;
        p.sc_offset = c.sc_offset;
        p.n_init = c.n_init;
        const double amp = 0.01;
        int n_sub = occasion_subframes(c.format, c.n_rep);
        rig.push(with_noise(nb_tx::nprach_signal(p, c.delay, amp), c.n_ant, (n_sub - OCC_SF) * 1920,
                            20.0, c.n_init, amp),
                 n_sub);
        ASSERT_EQ(rig.found.size(), 1u) << c.format << " " << c.n_init;
        const NbNprachDetection &d = rig.found[0];
        EXPECT_EQ(d.n_init, c.n_init);
        EXPECT_EQ(d.cfg_id, 0);
        EXPECT_EQ(d.frame, 0);
        EXPECT_EQ(d.subframe, OCC_SF);
        EXPECT_NEAR(d.ta, c.delay, 1) << c.format << " " << c.n_init;
        EXPECT_GT(d.snr, 15.0f);
    }
}

TEST_F(NbNprachTest, TimingWrapsIntoTheConfiguredRange)
{
    // Range [offset, offset + one symbol): a delay beyond its end comes back
    // one symbol earlier.
    struct Case {
        int format, offset, delay, want;
    } cases[] = {{1, -200, 500, -12}, {1, -200, 100, 100}, {2, -500, 1400, -136}};
    for (const Case &c : cases) {
        Rig rig;
        LteNbNprachResource r = resource(c.format, 1, c.format == 2 ? 36 : 12, 0);
        r.ta_offset = c.offset;
        ASSERT_TRUE(rig.open(1, r));
        nb_tx::Nprach p;
        p.format = c.format;
        p.n_init = 3;
        const double amp = 0.01;
        int n_sub = occasion_subframes(c.format, 1);
        rig.push(with_noise(nb_tx::nprach_signal(p, c.delay, amp), 1, (n_sub - OCC_SF) * 1920, 20.0,
                            1, amp),
                 n_sub);
        ASSERT_EQ(rig.found.size(), 1u);
        EXPECT_NEAR(rig.found[0].ta, c.want, 1) << c.format << " " << c.delay;
    }
}

TEST_F(NbNprachTest, CarrierOffsetFromTheStreamCentre)
{
    struct Case {
        int f, format, n_rep, n_init, delay;
    } cases[] = {{37500, 0, 2, 9, 40},
                 {-52500, 2, 1, 25, 300},
                 {3750 * 7, 1, 1, 2, 200},
                 {102500, 0, 1, 11, 60},
                 {1000, 2, 1, 7, 500}};
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.freq_offset = c.f;
        rig.cfg.n_id_ncell = 250;
        ASSERT_TRUE(rig.open(1, resource(c.format, c.n_rep, c.format == 2 ? 36 : 12, 0)));
        nb_tx::Nprach p;
        p.n_id = 250;
        p.format = c.format;
        p.n_rep = c.n_rep;
        p.n_init = c.n_init;
        const double amp = 0.01;
        int n_sub = occasion_subframes(c.format, c.n_rep);
        auto sig = with_noise(nb_tx::nprach_signal(p, c.delay, amp), 1, (n_sub - OCC_SF) * 1920,
                              20.0, 3, amp);
        for (size_t n = 0; n < sig[0].size(); n++)
            sig[0][n] *= std::polar(1.0, 2 * M_PI * c.f * (double)(OCC_SF * 1920 + (int64_t)n) /
                                                 1920000.0);
        rig.push(sig, n_sub);
        ASSERT_EQ(rig.found.size(), 1u) << c.f;
        EXPECT_EQ(rig.found[0].n_init, c.n_init);
        EXPECT_NEAR(rig.found[0].ta, c.delay, 1) << c.f;
    }
}

TEST_F(NbNprachTest, AwgnSweepAndFalseAlarms)
{
    // Per-sample SNR: detection with a few repetitions at low SNR, none on
    // noise alone or on silence.
    struct Case {
        int format, n_rep;
        double snr_db;
        bool send;
    } cases[] = {{0, 1, -11.0, true}, {0, 4, -20.0, true}, {0, 8, -24.0, true}, {2, 2, -20.0, true},
                 {0, 1, 0.0, false},  {0, 4, 0.0, false},  {2, 1, 0.0, false}};
    int seed = 1;
    for (const Case &c : cases) {
        Rig rig;
        rig.cfg.n_id_ncell = 3;
        ASSERT_TRUE(rig.open(1, resource(c.format, c.n_rep, c.format == 2 ? 36 : 12, 0)));
        nb_tx::Nprach p;
        p.n_id = 3;
        p.format = c.format;
        p.n_rep = c.n_rep;
        p.n_init = 5;
        const double amp = 0.01;
        int n_sub = occasion_subframes(c.format, c.n_rep);
        std::vector<cd> sig = nb_tx::nprach_signal(p, 20, c.send ? amp : 0.0);
        rig.push(with_noise(sig, 1, (n_sub - OCC_SF) * 1920, c.snr_db, seed++, amp), n_sub);
        if (c.send) {
            ASSERT_EQ(rig.found.size(), 1u) << c.n_rep << " " << c.snr_db;
            EXPECT_EQ(rig.found[0].n_init, 5);
            EXPECT_NEAR(rig.found[0].ta, 20, 3);
        } else {
            EXPECT_TRUE(rig.found.empty()) << c.n_rep;
        }
    }
    // Silence: every candidate has the same (zero) energy.
    Rig rig;
    ASSERT_TRUE(rig.open(1, resource(0, 1, 12, 0)));
    int n_sub = occasion_subframes(0, 1);
    rig.push({std::vector<cd>((n_sub - OCC_SF) * 1920, 0.0)}, n_sub);
    EXPECT_TRUE(rig.found.empty());
}

TEST_F(NbNprachTest, DisabledReportsNothingAndBadResourcesAreRefused)
{
    Rig rig;
    ASSERT_TRUE(rig.open(1, resource(1, 1, 12, 0)));
    lte_nbul_demod_set_disabled(rig.d, 1);
    nb_tx::Nprach p;
    p.format = 1;
    const double amp = 0.01;
    int n_sub = occasion_subframes(1, 1);
    rig.push(with_noise(nb_tx::nprach_signal(p, 0, amp), 1, (n_sub - OCC_SF) * 1920, 300, 1, amp),
             n_sub);
    EXPECT_TRUE(rig.found.empty());

    LteNbNprachResource bad[] = {resource(3, 1, 12, 0), resource(0, 0, 12, 0),
                                 resource(0, 1, 13, 0), resource(0, 1, 24, 36),
                                 resource(2, 1, 12, 0), resource(2, 1, 72, 108)};
    for (const LteNbNprachResource &r : bad) {
        Rig x;
        EXPECT_FALSE(x.open(1, r));
    }
    Rig off;
    off.cfg.freq_offset = 900000; // beyond the 1.92 MHz stream
    EXPECT_FALSE(off.open(1, resource(0, 1, 12, 0)));
}

} // namespace
