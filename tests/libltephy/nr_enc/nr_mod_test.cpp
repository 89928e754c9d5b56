// NR downlink modulator: configuration defaults, creation and its refusals,
// the registration on the transmit stream, the SSB tables (SSS and PBCH
// scrambling against TS 38.211 formulas written here), the settings and the
// slot sample counts.
#include "libcutils/job.h"
#include "libltephy/nr_enc.h"
#include "libltephy/phy_lib.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace
{

struct PoolDel {
    void operator()(DsuThreadPool *p) const
    {
        dsu_thread_pool_free(p);
    }
};
struct OutDel {
    void operator()(LteOutput *o) const
    {
        lte_output_end(o);
    }
};
struct ModDel {
    void operator()(NrMod *m) const
    {
        nr_mod_end(m);
    }
};
using ModPtr = std::unique_ptr<NrMod, ModDel>;

void
null_write(void *, const CFloat *const *, int, int64_t, int)
{
}

class NrModTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        phy_lib_init();
    }
    static void TearDownTestSuite()
    {
        phy_lib_end();
    }
};

// A stream and its pool.
struct Stream {
    std::unique_ptr<DsuThreadPool, PoolDel> pool;
    std::unique_ptr<LteOutput, OutDel> out;
    Stream(int rate_mult, int mu, int n_ant, int n_subband = 1)
    {
        DsuThreadPoolParams p{};
        p.nb_threads = 1;
        snprintf(p.name, sizeof(p.name), "nrmodtest");
        pool.reset(dsu_thread_pool_new(&p));
        LteOutputConfig c{};
        c.rate_mult = rate_mult;
        c.mu = mu;
        c.sample_rate = rate_mult * 1920000;
        c.n_ant = n_ant;
        c.n_subband = n_subband;
        c.pool = pool.get();
        c.write = null_write;
        out.reset(lte_output_create_async(&c));
    }
};

NrModConfig
base_config(LteOutput *out, int mu, int n_rb)
{
    NrModConfig c;
    nr_mod_config_init(&c);
    c.stream = out;
    c.mu = (uint8_t)mu;
    c.ssb_mu = (uint8_t)mu;
    c.n_rb = n_rb;
    c.ss_pbch_L = mu == 0 ? 4 : 8;
    return c;
}

TEST_F(NrModTest, ConfigDefaults)
{
    NrModConfig c;
    memset(&c, 0x5a, sizeof(c));
    nr_mod_config_init(&c);
    EXPECT_EQ(c.is_uplink, 0);
    EXPECT_EQ(c.n_ant, 1);
    EXPECT_EQ(c.pci, 0);
    EXPECT_EQ(c.n_rb, 100);
    EXPECT_EQ(c.mu, 0);
    EXPECT_EQ(c.gain, 1.0f);
    EXPECT_EQ(c.rf_freq, 0);
    EXPECT_EQ(c.carrier_offset, 0);
    EXPECT_EQ(c.stream, nullptr);
    EXPECT_EQ(c.ssb_mu, 0);
    EXPECT_EQ(c.ss_pbch_L, 8);
    EXPECT_EQ(c.ssb_case_c, 0);
    EXPECT_EQ(c.narrow_ssb, 0);
    EXPECT_EQ(c.ssb_bitmap, 1u);
    EXPECT_EQ(c.ssb_period, 1);
    EXPECT_EQ(c.ssb_offset, 0);
    for (int i = 0; i < NR_MOD_MAX_SSB_POS; i++)
        EXPECT_EQ(c.ssb_carrier_offset[i], 0);
    EXPECT_EQ(c.ssb_count, 0);
    EXPECT_EQ(c.pss_amplitude, 1.0f);
    EXPECT_EQ(c.ssb_amplitude, 1.0f);
}

// Creation refusals and acceptances on a 30 kHz, 4-antenna stream.
struct CreateCase {
    const char *what;
    int rate_mult, stream_mu, stream_ant, n_subband;
    int mu, n_rb, n_ant, ssb_mu;
    bool ok;
};

TEST_F(NrModTest, CreateChecks)
{
    const CreateCase cases[] = {
            {"n_rb 10", 32, 1, 4, 1, 1, 10, 1, 1, false},
            {"n_rb 11", 32, 1, 4, 1, 1, 11, 1, 1, true},
            {"n_rb 275", 64, 1, 4, 1, 1, 275, 1, 1, true},
            {"n_rb 276", 64, 1, 4, 1, 1, 276, 1, 1, false},
            {"stream numerology other than mu", 32, 0, 4, 1, 1, 51, 1, 1, false},
            {"more antennas than the stream", 32, 1, 2, 1, 1, 51, 4, 1, false},
            {"no antenna", 32, 1, 2, 1, 1, 51, 0, 1, false},
            {"stream narrower than the carrier", 16, 1, 4, 1, 1, 273, 1, 1, false},
            {"rate 3 with a 30 kHz SSB", 3, 0, 1, 1, 0, 11, 1, 1, false},
            {"rate 4 with a 30 kHz SSB", 4, 0, 1, 1, 0, 11, 1, 1, true},
            {"SSB at another mu on a multi-carrier stream", 8, 0, 1, 2, 0, 25, 1, 1, false},
            {"SSB at the same mu on a multi-carrier stream", 8, 0, 1, 2, 0, 25, 1, 0, true},
            {"8 antennas", 32, 1, 8, 1, 1, 51, 8, 1, true},
            {"64 candidates at 30 kHz", 32, 1, 1, 1, 1, 51, 1, 1, false},
            {"carrier offset beyond the FFT", 32, 1, 1, 1, 1, 51, 1, 1, false},
    };
    for (const CreateCase &k : cases) {
        SCOPED_TRACE(k.what);
        Stream st(k.rate_mult, k.stream_mu, k.stream_ant, k.n_subband);
        ASSERT_TRUE(st.out);
        NrModConfig c = base_config(st.out.get(), k.mu, k.n_rb);
        c.ssb_mu = (uint8_t)k.ssb_mu;
        c.ss_pbch_L = k.ssb_mu == 0 ? 4 : 8;
        if (strstr(k.what, "64 candidates"))
            c.ss_pbch_L = 64;
        if (strstr(k.what, "carrier offset"))
            c.carrier_offset = 1024 - 300;
        c.n_ant = k.n_ant;
        ModPtr m(nr_mod_init(&c));
        EXPECT_EQ(m != nullptr, k.ok);
        if (m) {
            EXPECT_EQ(m->n_carriers, 12 * k.n_rb);
            EXPECT_EQ(m->ssb_stream >= 0, k.ssb_mu != k.mu);
        }
        // lte_output_end() checks that nothing is left registered.
    }
}

TEST_F(NrModTest, DerivedSizes)
{
    Stream st(32, 1, 2); // 61.44 MHz, 30 kHz
    ASSERT_TRUE(st.out);
    NrModConfig c = base_config(st.out.get(), 1, 106);
    c.rf_freq = 3500000000LL + 1234;
    c.n_ant = 2;
    ModPtr m(nr_mod_init(&c));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fs, 61440000);
    EXPECT_EQ(m->fft_len, 2048);
    EXPECT_EQ(m->cp_len, 144);
    EXPECT_EQ(m->cp_extra, 32);
    EXPECT_EQ(m->symb_stride % 8, 0);
    EXPECT_GE(m->symb_stride, 2048 + 144);
    EXPECT_EQ(m->slots_per_sf, 2);
    int64_t want = (-(int64_t)c.rf_freq) % 61440000;
    if (want < 0)
        want += 61440000;
    EXPECT_EQ(m->phase_step, want);
    EXPECT_EQ(m->ssb_re_count, 240);
    EXPECT_EQ(m->ssb_fft_len, 2048);
    EXPECT_FLOAT_EQ(m->ssb_amp_factor, 1.0f);
    // Identity SSB precoding.
    for (int i = 0; i < 8 * 2; i++) {
        EXPECT_EQ(m->ssb_precoding[i].re, 1.0f);
        EXPECT_EQ(m->ssb_precoding[i].im, 0.0f);
    }
    // The carrier's sub-carriers are the stream's active ones.
    EXPECT_EQ(lte_output_get_min_symbols(st.out.get()), 12 * 106);
}

// d_SSS of TS 38.211 7.4.2.3 and the PBCH Gold sequence of 7.3.3.1 (c_init =
// N_ID), both written here from the standard's recursions.
TEST_F(NrModTest, SssAndPbchScrambling)
{
    Stream st(32, 1, 1);
    ASSERT_TRUE(st.out);
    for (int pci : {0, 1, 17, 335, 1007}) {
        SCOPED_TRACE(pci);
        NrModConfig c = base_config(st.out.get(), 1, 51);
        c.pci = (uint16_t)pci;
        ModPtr m(nr_mod_init(&c));
        ASSERT_TRUE(m);
        int x0[127 + 7] = {1, 0, 0, 0, 0, 0, 0}, x1[127 + 7] = {1, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 127; i++) {
            x0[i + 7] = (x0[i + 4] + x0[i]) % 2;
            x1[i + 7] = (x1[i + 1] + x1[i]) % 2;
        }
        int n1 = pci / 3, n2 = pci % 3;
        int m0 = 15 * (n1 / 112) + 5 * n2, m1 = n1 % 112;
        for (int n = 0; n < 127; n++) {
            float d = (float)((1 - 2 * x0[(n + m0) % 127]) * (1 - 2 * x1[(n + m1) % 127]));
            ASSERT_EQ(m->sss[n].re, d) << n;
            ASSERT_EQ(m->sss[n].im, 0.0f);
        }
        // Gold sequence, Nc = 1600.
        const int len = NR_PBCH_SCRAMBLE_LEN;
        std::vector<int> a(len + 1600 + 31), b(len + 1600 + 31);
        a[0] = 1;
        for (int i = 0; i < 31; i++)
            b[i] = (pci >> i) & 1;
        for (int i = 0; i + 31 < (int)a.size(); i++) {
            a[i + 31] = (a[i + 3] + a[i]) % 2;
            b[i + 31] = (b[i + 3] + b[i + 2] + b[i + 1] + b[i]) % 2;
        }
        for (int i = 0; i < len; i++)
            ASSERT_EQ(m->pbch_scramble[i], (a[i + 1600] + b[i + 1600]) % 2) << i;
    }
}

TEST_F(NrModTest, SsbPrecodingRows)
{
    Stream st(32, 1, 4);
    ASSERT_TRUE(st.out);
    NrModConfig c = base_config(st.out.get(), 1, 51);
    c.n_ant = 4;
    ModPtr m(nr_mod_init(&c));
    ASSERT_TRUE(m);
    CFloat w[4] = {{0.5f, 0.0f}, {0.0f, 0.5f}, {-0.5f, 0.0f}, {0.0f, -0.5f}};
    nr_mod_set_ssb_precoding(m.get(), 7, w);
    for (int a = 0; a < 4; a++) {
        EXPECT_EQ(m->ssb_precoding[7 * 4 + a].re, w[a].re);
        EXPECT_EQ(m->ssb_precoding[7 * 4 + a].im, w[a].im);
        EXPECT_EQ(m->ssb_precoding[6 * 4 + a].re, 1.0f); // other rows untouched
    }
    EXPECT_DEATH(nr_mod_set_ssb_precoding(m.get(), 8, w), "ssb_index");
}

TEST_F(NrModTest, BlankRangesReplace)
{
    Stream st(32, 1, 1);
    ASSERT_TRUE(st.out);
    NrModConfig c = base_config(st.out.get(), 1, 51);
    ModPtr m(nr_mod_init(&c));
    ASSERT_TRUE(m);
    NrBlankRange r1[2] = {{0, 12}, {100, 6}};
    ASSERT_EQ(nr_mod_set_blank_ranges(m.get(), r1, 2), 0);
    ASSERT_EQ(m->n_blank, 2);
    NrBlankRange r2[1] = {{300, 24}};
    ASSERT_EQ(nr_mod_set_blank_ranges(m.get(), r2, 1), 0);
    ASSERT_EQ(m->n_blank, 1);
    EXPECT_EQ(m->blank[0].first, 300);
    EXPECT_EQ(m->blank[0].count, 24);
    ASSERT_EQ(nr_mod_set_blank_ranges(m.get(), nullptr, 0), 0);
    EXPECT_EQ(m->n_blank, 0);
}

TEST_F(NrModTest, GainByActiveSubcarriers)
{
    Stream st(32, 1, 1);
    ASSERT_TRUE(st.out);
    NrModConfig c1 = base_config(st.out.get(), 1, 51);
    c1.carrier_offset = -400;
    c1.gain = 2.0f;
    NrModConfig c2 = base_config(st.out.get(), 1, 24);
    c2.carrier_offset = 400;
    c2.ssb_count = 0;
    ModPtr m1(nr_mod_init(&c1)), m2(nr_mod_init(&c2));
    ASSERT_TRUE(m1 && m2);
    // Before the stream starts: the carrier's own sub-carriers.
    EXPECT_FLOAT_EQ(m1->amp, 2.0f / std::sqrt(612.0f));
    nr_mod_set_gain(m1.get(), 3.0f);
    EXPECT_FLOAT_EQ(m1->amp, 3.0f / std::sqrt(612.0f));
    // The stream's start counts both carriers and calls the gain callback.
    lte_output_start(st.out.get());
    EXPECT_FLOAT_EQ(m1->amp, 2.0f / std::sqrt(612.0f + 288.0f));
    EXPECT_FLOAT_EQ(m2->amp, 1.0f / std::sqrt(612.0f + 288.0f));
}

TEST_F(NrModTest, SlotSamples)
{
    struct Case {
        int mu, rate_mult, first, count, want;
    };
    // Symbols of 2192 samples at 61.44 MHz, mu 1; 32 extra per half subframe.
    const Case cases[] = {
            {1, 32, 0, 1, 14 * 2192 + 32},        {1, 32, 1, 1, 14 * 2192 + 32},
            {1, 32, 0, 2, 28 * 2192 + 64},        {0, 32, 0, 1, 14 * (4096 + 288) + 64},
            {2, 32, 0, 1, 14 * (1024 + 72) + 32}, {2, 32, 1, 1, 14 * (1024 + 72)},
            {2, 32, 0, 4, 56 * (1024 + 72) + 64},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "mu " << k.mu << " first " << k.first);
        Stream st(k.rate_mult, k.mu, 1);
        ASSERT_TRUE(st.out);
        NrModConfig c = base_config(st.out.get(), k.mu, 24);
        c.ss_pbch_L = 4;
        c.ssb_mu = 0;
        c.ssb_count = 0;
        if (k.mu != 0) {
            c.ssb_mu = (uint8_t)k.mu;
            c.ss_pbch_L = 8;
        }
        if (k.mu == 2) {
            // No SSB pattern at 60 kHz: the SSB runs at 30 kHz on this single-carrier stream.
            c.ssb_mu = 1;
        }
        ModPtr m(nr_mod_init(&c));
        ASSERT_TRUE(m);
        EXPECT_EQ(nr_mod_get_slot_samples(m.get(), k.first, k.count), k.want);
    }
}

TEST_F(NrModTest, TimeAdvancesAndWraps)
{
    Stream st(32, 1, 1);
    ASSERT_TRUE(st.out);
    NrModConfig c = base_config(st.out.get(), 1, 51);
    ModPtr m(nr_mod_init(&c));
    ASSERT_TRUE(m);
    nr_mod_set_slot(m.get(), 1023, 9, 1);
    nr_mod_free_slot_cb(m.get());
    EXPECT_EQ(m->sfn, 0);
    EXPECT_EQ(m->subframe, 0);
    EXPECT_EQ(m->slot, 0);
    nr_mod_free_slot_cb(m.get());
    EXPECT_EQ(m->slot, 1);
    nr_mod_free_slot_cb(m.get());
    EXPECT_EQ(m->subframe, 1);
    EXPECT_EQ(m->slot, 0);
}

} // namespace
