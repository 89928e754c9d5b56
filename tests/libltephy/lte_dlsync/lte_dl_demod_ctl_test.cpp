// The synchronisation receiver's life: refused configurations, tick events
// while searching, the command queue (restart, TDD configuration, skips),
// the caller's cell choice and the fixed control-region size.
#include "dlsync_fixture.h"

#include "libltephy/phy_lib.h"
#include "radio/lte_input.h"

#include <gtest/gtest.h>

namespace
{

using namespace dlsync_test;

LteDlDemodConfig
config(Recorder &rec, int v, int tdd, int cp_mode)
{
    LteDlDemodConfig cfg;
    lte_dl_demod_config_init(&cfg);
    cfg.sample_rate = v * 1920000;
    cfg.rate_factor = v;
    cfg.n_rx = 1;
    cfg.tdd = tdd;
    cfg.cp_mode = cp_mode;
    cfg.opaque = &rec;
    cfg.event_cb = Recorder::cb;
    return cfg;
}

// Received samples of a cell at its smallest rate (antenna gains of the
// fixture, no impairment).
std::vector<std::vector<CFloat>>
cell_samples(const Cell &c, int f0, int n_sf, int *v)
{
    *v = dl_ref::rate_mult_for(c.n_rb);
    auto tx = transmit(c, f0, n_sf, *v);
    if (tx.empty())
        return {};
    return receive(tx, 1, *v * 1.92e6, Impair{});
}

TEST(DlSyncControl, RefusedConfigurations)
{
    Recorder rec;
    LteDlDemodConfig def;
    lte_dl_demod_config_init(&def);
    EXPECT_EQ(def.cp_mode, -1);
    EXPECT_EQ(def.rate_factor, 0);
    EXPECT_EQ(def.event_cb, nullptr);
    struct {
        int rate, rf, n_rx;
        bool cb, ok;
    } cases[] = {
            {1920000, 1, 1, true, true},    {30720000, 8, 2, true, true}, // resampled 2:1
            {23040000, 16, 1, true, true},  {1920000, 0, 1, true, false},
            {1920000, 1, 0, true, false},   {1920000, 1, 1, false, false},
            {0, 1, 1, true, false},         {13440000, 7, 1, true, false}, // no 7:1 chain
            {21120000, 11, 1, true, false},                                // no 1408-point FFT
    };
    for (const auto &c : cases) {
        LteDlDemodConfig cfg = config(rec, 1, 0, -1);
        cfg.sample_rate = c.rate;
        cfg.rate_factor = c.rf;
        cfg.n_rx = c.n_rx;
        if (!c.cb)
            cfg.event_cb = nullptr;
        DemodPtr d(lte_dl_demod_init(&cfg));
        EXPECT_EQ(d != nullptr, c.ok) << c.rate << " " << c.rf << " " << c.n_rx;
        if (d) {
            EXPECT_EQ(lte_dl_demod_set_tdd_config(d.get(), 7, 0), -1);
            EXPECT_EQ(lte_dl_demod_set_tdd_config(d.get(), 1, -1), -1);
            EXPECT_EQ(lte_dl_demod_set_tdd_config(d.get(), 0, 10), -1);
            EXPECT_EQ(lte_dl_demod_skip_subframe(d.get(), 10), -1);
            EXPECT_EQ(lte_dl_demod_set_tdd_config(d.get(), -1, -1), 0);
            EXPECT_EQ(lte_dl_demod_skip_subframe(d.get(), 9), 0);
        }
    }
    lte_dl_demod_end(nullptr);
}

TEST(DlSyncControl, UpsampledInputStaysInsideTheResamplerBuffers)
{
    // 1.92 MHz in, 7.68 MHz internal: four output samples per input; the
    // chunks shrink so that no block overruns the output buffers (ASan).
    phy_lib_init();
    Cell c;
    c.pci = 9;
    int v = 1;
    auto rx = cell_samples(c, 0, 30, &v);
    ASSERT_FALSE(rx.empty());
    Recorder rec;
    LteDlDemodConfig cfg = config(rec, 4, 0, 0);
    cfg.sample_rate = 1920000;
    DemodPtr d(lte_dl_demod_init(&cfg));
    ASSERT_NE(d, nullptr);
    rec.rx = d.get();
    feed(d.get(), rx, 0, rx[0].size(), 4000);
    int pci = -1;
    EXPECT_EQ(lte_dl_demod_get_lock(d.get(), &pci, nullptr), 1);
    EXPECT_EQ(pci, 9);
    auto sfs = rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
    ASSERT_FALSE(sfs.empty());
    // Times are in input samples.
    for (size_t i = 1; i < sfs.size(); i++)
        EXPECT_NEAR((double)(sfs[i].time - sfs[i - 1].time), 1920.0, 1.0);
    phy_lib_end();
}

TEST(DlSyncControl, OneTickPerMillisecondAtMostOnePerBlock)
{
    phy_lib_init();
    for (int block : {500, 5000}) {
        Recorder rec;
        LteDlDemodConfig cfg = config(rec, 2, 0, -1);
        DemodPtr d(lte_dl_demod_init(&cfg));
        ASSERT_NE(d, nullptr);
        std::vector<std::vector<CFloat>> zeros(1, std::vector<CFloat>(200000, CFloat{0, 0}));
        size_t blocks = 0;
        for (size_t k = 0; k + (size_t)block <= zeros[0].size(); k += (size_t)block, blocks++) {
            size_t before = rec.ev.size();
            feed(d.get(), zeros, k, k + (size_t)block, block);
            EXPECT_LE(rec.ev.size() - before, 1u);
        }
        for (const auto &e : rec.ev)
            EXPECT_EQ(e.kind, LTE_DL_DEMOD_EV_TICK);
        // 3840 samples per ms: every block of 5000 ticks; blocks of 500 tick
        // once per 3840 samples, the remainder carried.
        size_t want = block > 3840 ? blocks : blocks * (size_t)block / 3840;
        EXPECT_EQ(rec.ev.size(), want) << block;
    }
    phy_lib_end();
}

TEST(DlSyncControl, CellListOfferedAgainWhileNoneIsChosen)
{
    phy_lib_init();
    Cell c;
    c.pci = 77;
    int v = 1;
    auto rx = cell_samples(c, 0, 30, &v);
    ASSERT_FALSE(rx.empty());
    Recorder rec;
    rec.refuse = 1;
    LteDlDemodConfig cfg = config(rec, v, 0, 0);
    DemodPtr d(lte_dl_demod_init(&cfg));
    ASSERT_NE(d, nullptr);
    feed(d.get(), rx, 0, rx[0].size(), 1000);
    auto cells = rec.of(LTE_DL_DEMOD_EV_CELLS);
    ASSERT_GE(cells.size(), 2u);
    for (const auto &e : cells) {
        EXPECT_EQ(e.n_cells, 1);
        EXPECT_EQ(e.cells[0].pci, 77);
        EXPECT_EQ(e.selected_pci, -1);
    }
    EXPECT_TRUE(rec.of(LTE_DL_DEMOD_EV_MIB).empty());
    EXPECT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 0);
    // Choosing a PCI that is not on the air never locks either.
    Recorder rec2;
    rec2.want_pci = 78;
    LteDlDemodConfig cfg2 = config(rec2, v, 0, 0);
    DemodPtr d2(lte_dl_demod_init(&cfg2));
    feed(d2.get(), rx, 0, rx[0].size(), 1000);
    EXPECT_TRUE(rec2.of(LTE_DL_DEMOD_EV_MIB).empty());
    phy_lib_end();
}

// Which subframes of the second lock were processed.
std::set<int>
processed_after_second_lock(const Recorder &rec)
{
    std::set<int> sfs;
    int locks = 0;
    for (const auto &e : rec.ev) {
        if (e.kind == LTE_DL_DEMOD_EV_MIB)
            locks++;
        if (e.kind == LTE_DL_DEMOD_EV_SUBFRAME && locks == 2 && !e.skipped)
            sfs.insert(e.subframe);
    }
    return sfs;
}

TEST(DlSyncControl, RestartThenTddConfigurationKeepsTheConfiguration)
{
    // A TDD cell, configuration 1 with special subframe configuration 7.
    phy_lib_init();
    Cell c;
    c.pci = 11;
    c.tdd = 1;
    c.uldl = 1;
    c.ssf = 7;
    int v = 1;
    auto rx = cell_samples(c, 0, 80, &v);
    ASSERT_FALSE(rx.empty());
    const size_t half = 30 * 1920;
    for (int order = 0; order < 2; order++) {
        Recorder rec;
        LteDlDemodConfig cfg = config(rec, v, 1, 0);
        DemodPtr d(lte_dl_demod_init(&cfg));
        ASSERT_NE(d, nullptr);
        rec.rx = d.get();
        feed(d.get(), rx, 0, half, 960);
        ASSERT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 1);
        // Before any configuration only subframes 0 and 5 are processed.
        for (const auto &e : rec.of(LTE_DL_DEMOD_EV_SUBFRAME))
            EXPECT_EQ(e.skipped, e.subframe == 0 || e.subframe == 5 ? 0 : 1) << e.subframe;
        if (order == 0) {
            lte_dl_demod_restart(d.get());
            lte_dl_demod_set_tdd_config(d.get(), 1, 7);
        } else {
            lte_dl_demod_set_tdd_config(d.get(), 1, 7);
            lte_dl_demod_restart(d.get());
        }
        feed(d.get(), rx, half, half + 960, 960);
        // The commands took effect after that block: searching again.
        EXPECT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 0);
        feed(d.get(), rx, half + 960, rx[0].size(), 960);
        ASSERT_EQ(rec.of(LTE_DL_DEMOD_EV_MIB).size(), 2u) << order;
        std::set<int> got = processed_after_second_lock(rec);
        // Configuration 1: D S U U D D S U U D; the special subframes carry
        // DwPTS (10 symbols with configuration 7).
        std::set<int> want = order == 0 ? std::set<int>{0, 1, 4, 5, 6, 9} : std::set<int>{0, 5};
        EXPECT_EQ(got, want) << order;
    }
    phy_lib_end();
}

TEST(DlSyncControl, SpecialSubframesProcessTheirDownlinkPart)
{
    // Configuration 1; special subframe configurations 8 (DwPTS of 11
    // symbols: symbol 11's reference signals are in the guard period) and
    // 4 (12 symbols). A special subframe's reference-signal power matches
    // subframe 0's only when exactly its DwPTS symbols are processed.
    phy_lib_init();
    for (int ssf : {8, 4, 0}) {
        Cell c;
        c.pci = 200 + ssf;
        c.tdd = 1;
        c.uldl = 1;
        c.ssf = ssf;
        int v = 1;
        auto rx = cell_samples(c, 0, 40, &v);
        ASSERT_FALSE(rx.empty());
        Recorder rec;
        LteDlDemodConfig cfg = config(rec, v, 1, 0);
        DemodPtr d(lte_dl_demod_init(&cfg));
        ASSERT_NE(d, nullptr);
        lte_dl_demod_set_tdd_config(d.get(), 1, ssf);
        feed(d.get(), rx, 0, rx[0].size(), 960);
        double s0 = 0, s1 = 0;
        int n0 = 0, n1 = 0;
        for (const auto &e : rec.of(LTE_DL_DEMOD_EV_SUBFRAME)) {
            if (e.skipped)
                continue;
            if (e.subframe == 0) {
                s0 += e.signal_db;
                n0++;
            }
            if (e.subframe == 1 || e.subframe == 6) {
                s1 += e.signal_db;
                n1++;
            }
        }
        ASSERT_GT(n0, 0);
        ASSERT_GT(n1, 0) << ssf;
        EXPECT_NEAR(s1 / n1, s0 / n0, 0.5) << ssf;
    }
    phy_lib_end();
}

TEST(DlSyncControl, BandwidthBeyondTheTrackingTransformIsRefused)
{
    // A 100-RB cell at 30.72 MHz into a receiver of rate factor 8: its MIB
    // decodes but 1201 subcarriers do not fit a 1024-point transform, so it
    // never locks (the cell list is still offered).
    phy_lib_init();
    Cell c;
    c.pci = 17;
    c.n_rb = 100;
    int v = 16;
    auto rx = cell_samples(c, 0, 25, &v);
    ASSERT_FALSE(rx.empty());
    Recorder rec;
    LteDlDemodConfig cfg = config(rec, 8, 0, 0);
    cfg.sample_rate = v * 1920000;
    DemodPtr d(lte_dl_demod_init(&cfg));
    ASSERT_NE(d, nullptr);
    feed(d.get(), rx, 0, rx[0].size(), 7680);
    auto cells = rec.of(LTE_DL_DEMOD_EV_CELLS);
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells[0].cells[0].pci, 17);
    EXPECT_TRUE(rec.of(LTE_DL_DEMOD_EV_MIB).empty());
    EXPECT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 0);
    phy_lib_end();
}

TEST(DlSyncControl, SkipOnceAndFixedControlRegion)
{
    phy_lib_init();
    Cell c;
    c.pci = 123;
    c.n_rb = 25;
    c.cfi = 3;
    int v = 1;
    auto rx = cell_samples(c, 40, 50, &v);
    ASSERT_FALSE(rx.empty());
    for (int fixed : {0, 5, 1}) {
        Recorder rec;
        LteDlDemodConfig cfg = config(rec, v, 0, 0);
        cfg.fixed_cfi = fixed;
        DemodPtr d(lte_dl_demod_init(&cfg));
        ASSERT_NE(d, nullptr);
        feed(d.get(), rx, 0, 25 * 1920 * (size_t)v, 1000);
        ASSERT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 1);
        lte_dl_demod_skip_subframe(d.get(), 3);
        size_t mark = rec.ev.size();
        feed(d.get(), rx, 25 * 1920 * (size_t)v, rx[0].size(), 1000);
        int skipped3 = 0, seen3 = 0;
        for (size_t i = mark; i < rec.ev.size(); i++) {
            const auto &e = rec.ev[i];
            if (e.kind != LTE_DL_DEMOD_EV_SUBFRAME)
                continue;
            if (e.subframe == 3)
                (e.skipped ? skipped3 : seen3)++;
            if (e.skipped) {
                EXPECT_EQ(e.snr_db, 0.0f);
                EXPECT_EQ(e.cfi, 0);
                continue;
            }
            // 25 RBs: 1..3 control symbols; 5 is cut to 3, 1 kept.
            EXPECT_EQ(e.cfi, fixed == 0 ? 3 : (fixed == 5 ? 3 : 1)) << fixed;
        }
        EXPECT_EQ(skipped3, 1);
        EXPECT_GE(seen3, 1);
    }
    phy_lib_end();
}

TEST(DlSyncControl, TimingLoopAfterOneSampleOfDelay)
{
    // At 1.92 MHz the framing starts exact (no decimation) and every
    // subframe measures d = 0 until one extra sample enters the stream:
    // the next measurement sees d = +1, takes 0.2 sample from the phase
    // (the next subframe starts one sample later) and 53 687 x 2^-27
    // sample per subframe from the rate.
    phy_lib_init();
    Cell c;
    c.pci = 31;
    int v = 1;
    auto rx = cell_samples(c, 0, 40, &v);
    ASSERT_FALSE(rx.empty());
    Recorder rec;
    LteDlDemodConfig cfg = config(rec, v, 0, 0);
    DemodPtr d(lte_dl_demod_init(&cfg));
    ASSERT_NE(d, nullptr);
    rec.rx = d.get();
    // An attached receive stream with a chained one: both follow the loop.
    LteInputConfig ic;
    lte_input_stream_config_init(&ic);
    ic.sample_rate = 1920000;
    ic.rate_mult = 1;
    ic.n_ant = 1;
    LteInput *in = lte_input_create_async(&ic), *in2 = lte_input_create_async(&ic);
    ASSERT_TRUE(in && in2);
    lte_input_set_slave(in, in2);
    lte_dl_demod_set_input(d.get(), in);
    const size_t cut = 20 * 1920 + 700;
    feed(d.get(), rx, 0, cut, 640);
    ASSERT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 1);
    auto before = rec.of(LTE_DL_DEMOD_EV_SUBFRAME);
    ASSERT_GE(before.size(), 3u);
    for (const auto &e : before)
        EXPECT_EQ(e.sro_ppm, 0.0f);
    std::vector<std::vector<CFloat>> one(1, std::vector<CFloat>(1, CFloat{0, 0}));
    lte_dl_demod_process(d.get(), std::vector<const CFloat *>{one[0].data()}.data(), 1);
    size_t mark = rec.ev.size();
    feed(d.get(), rx, cut, rx[0].size(), 640);
    std::vector<LteDlDemodEvent> after;
    for (size_t i = mark; i < rec.ev.size(); i++)
        if (rec.ev[i].kind == LTE_DL_DEMOD_EV_SUBFRAME)
            after.push_back(rec.ev[i]);
    ASSERT_GE(after.size(), 3u);
    // The subframe in flight at the cut still uses the old framing.
    size_t j = 0;
    while (j < after.size() && after[j].sro_ppm == 0.0f)
        j++;
    ASSERT_LT(j + 1, after.size());
    const double want = -53687.0 / (double)(1 << 27) / 1.92e6 * 1e9;
    EXPECT_NEAR(after[j].sro_ppm, want, 1e-6);
    EXPECT_EQ(after[j + 1].time - after[j].time, 1921);
    EXPECT_EQ(after[j].time - (j ? after[j - 1].time : before.back().time), 1920);
    // The rate word moved the same way on both streams (the clock is
    // slowed down to follow a later cell).
    double drift = lte_input_get_drift(in);
    EXPECT_LT(drift, 0.0);
    EXPECT_EQ(lte_input_get_drift(in2), drift);
    // A restart while locked: back to the search, the stream's timing reset.
    lte_dl_demod_restart(d.get());
    lte_dl_demod_process(d.get(), std::vector<const CFloat *>{one[0].data()}.data(), 1);
    EXPECT_EQ(lte_dl_demod_get_lock(d.get(), nullptr, nullptr), 0);
    EXPECT_EQ(lte_input_get_drift(in), 0.0);
    d.reset();
    lte_input_end(in);
    lte_input_end(in2);
    phy_lib_end();
}

} // namespace
